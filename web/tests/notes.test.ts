import { describe, expect, it } from 'vitest';
import { addNote, stackNotes, type ErrorNote } from '../src/lib/notes';

const note = (id: number, text: string, detail = '') => ({ id, title: '操作失败', text, detail });
const texts = (list: ErrorNote[]) => list.map((n) => `${n.text}×${n.times}`).join(' ');

describe('error notes', () => {
  it('shows the newest three and counts the rest', () => {
    let list: ErrorNote[] = [];
    for (const [k, t] of ['a', 'b', 'c', 'd', 'e'].entries()) list = addNote(list, note(k, t));
    const { shown, more } = stackNotes(list);
    expect(shown.map((n) => n.text)).toEqual(['c', 'd', 'e']);
    expect(more).toBe(2);
    // Closing a shown note brings back the newest of the hidden ones.
    const after = stackNotes(list.filter((n) => n.text !== 'e'));
    expect(after.shown.map((n) => n.text)).toEqual(['b', 'c', 'd']);
    expect(after.more).toBe(1);
    expect(stackNotes(list.slice(0, 2))).toEqual({ shown: list.slice(0, 2), more: 0 });
  });

  it('folds the same failure into its open note, which becomes the newest', () => {
    let list: ErrorNote[] = [];
    list = addNote(list, note(1, 'a'));
    list = addNote(list, note(2, 'b'));
    list = addNote(list, note(3, 'a'));
    expect(texts(list)).toBe('b×1 a×2');
    expect(list[1].id).toBe(1); // the note the user sees keeps its identity
    // Another detail or title is another failure.
    list = addNote(list, note(4, 'a', 'os error 2'));
    list = addNote(list, { ...note(5, 'a'), title: '保存失败' });
    expect(texts(list)).toBe('b×1 a×2 a×1 a×1');
  });
});
