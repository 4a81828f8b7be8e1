import { describe, expect, it } from 'vitest';
import { chapterDiffs } from '../src/pages/tools/chapterDiffs';
import type { DiffLine, ToolsChapterReport } from '../src/api';

const entry = (id: string, diff: DiffLine[] = []): ToolsChapterReport =>
  ({ chapterId: id, title: id, changes: 1, removedLines: 0, inlineHits: 0, charsBefore: 1, charsAfter: 1, diff });
const lines: DiffLine[] = [{ op: '-', text: '甲' }, { op: '+', text: '　　甲' }];

describe('the diff lines of a preview chapter', () => {
  it('uses the lines the answer carried, fetches the others once and keeps them in the entry', async () => {
    const asked: string[] = [];
    let answer: (l: ToolsChapterReport | null) => void = () => undefined;
    const diffOf = chapterDiffs((id) => {
      asked.push(id);
      return new Promise((r) => (answer = r));
    });
    expect(await diffOf(entry('c1', lines))).toBe(lines);
    const c2 = entry('c2');
    const first = diffOf(c2);
    const second = diffOf(c2);
    answer(entry('c2', lines));
    expect(await first).toBe(lines);
    expect(await second).toBe(lines);
    expect(c2.diff).toBe(lines); // a preview kept for later has them
    expect(await diffOf(c2)).toBe(lines);
    expect(asked).toEqual(['c2']);
  });

  it('tries a failed fetch again, and says so when the chapter is gone or changed', async () => {
    let fail = true;
    const diffOf = chapterDiffs(async (id) => {
      if (fail) throw { code: 'db', message: '数据库操作失败：busy' };
      if (id === 'gone') return null;
      return id === 'edited' ? { ...entry(id, lines), charsBefore: 7, changes: 3 } : entry(id, lines);
    });
    const c = entry('c');
    await expect(diffOf(c)).rejects.toMatchObject({ code: 'db' });
    fail = false;
    expect(await diffOf(c)).toBe(lines);
    await expect(diffOf(entry('gone'))).rejects.toMatchObject({ message: '该章节已不存在，请重新预览' });
    const edited = entry('edited');
    await expect(diffOf(edited)).rejects.toMatchObject({ message: '该章节已更改，请重新预览' });
    expect(edited.diff).toEqual([]); // the row keeps no lines that its figures do not describe
  });
});
