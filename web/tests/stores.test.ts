import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

// The stores talk to the program only through api/; here api/ is a fake.
const api = vi.hoisted(() => ({
  applyChapterTree: vi.fn(),
  createBookSnapshot: vi.fn(),
  setSetting: vi.fn(async () => null),
  getSettings: vi.fn(async () => ({})),
}));
vi.mock('../src/api', () => api);
// Events reach the stores through the shell: here a fake that keeps the listeners.
const shell = vi.hoisted(() => ({ listeners: new Map<string, (e: { payload: unknown }) => void>() }));
vi.mock('../src/shell/event', () => ({
  listen: vi.fn(async (name: string, handler: (e: { payload: unknown }) => void) => {
    shell.listeners.set(name, handler);
    return () => shell.listeners.delete(name);
  }),
}));
vi.mock('../src/shell/core', () => ({ inShell: vi.fn(() => true), invoke: vi.fn() }));

import { useBookStore } from '../src/stores/book';
import { usePrefsStore } from '../src/stores/prefs';
import type { ChapterSummary } from '../src/api/types';

const chapter = (id: string, sortNo: number, level = 1): ChapterSummary => ({
  id, bookId: 'b', parentId: null, level, sortNo, title: id, wordCount: 1, hasImage: false, updatedAt: '',
});

describe('book store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    vi.clearAllMocks();
  });

  it('shows a move at once and then the order the program answered', async () => {
    const store = useBookStore();
    store.book = { id: 'b' } as never;
    store.setChapters([chapter('a', 1), chapter('b', 2), chapter('c', 3)]);
    api.applyChapterTree.mockImplementation(async (_id: string, nodes: { id: string }[]) =>
      nodes.map((n, k) => chapter(n.id, k + 1)));
    await store.move('c', 'a');
    expect(api.applyChapterTree).toHaveBeenCalledWith('b', [
      { id: 'c', parentId: null, level: 1 }, { id: 'a', parentId: null, level: 1 }, { id: 'b', parentId: null, level: 1 },
    ]);
    expect(store.chapters.map((c) => c.id)).toEqual(['c', 'a', 'b']);
  });

  it('puts the old order back when the program refuses a move', async () => {
    const store = useBookStore();
    store.book = { id: 'b' } as never;
    store.setChapters([chapter('a', 1), chapter('b', 2)]);
    api.applyChapterTree.mockRejectedValue({ code: 'validation', message: '章节数量不匹配，请刷新后重试' });
    await expect(store.move('b', 'a')).rejects.toMatchObject({ code: 'validation' });
    expect(store.chapters.map((c) => c.id)).toEqual(['a', 'b']);
  });

  it('drops selected chapters that no longer exist', () => {
    const store = useBookStore();
    store.setChapters([chapter('a', 1), chapter('b', 2)]);
    store.selected = new Set(['a', 'b']);
    store.current = 'b';
    store.setChapters([chapter('a', 1)]);
    expect([...store.selected]).toEqual(['a']);
    expect(store.current).toBe('a');
  });
});

describe('snapshots the front end remembers', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it('keeps the newest five of a book, newest first, in the settings', async () => {
    const prefs = usePrefsStore();
    for (let k = 1; k <= 7; k++) {
      await prefs.rememberSnapshot({ id: `s${k}`, bookId: 'b', reason: '', createdAt: `2026-01-0${k}` });
    }
    expect(prefs.snapshotsOf('b').map((s) => s.id)).toEqual(['s7', 's6', 's5', 's4', 's3']);
    expect(api.setSetting).toHaveBeenLastCalledWith('ui.snapshots.b', prefs.snapshotsOf('b'));
    expect(prefs.snapshotsOf('other')).toEqual([]);
  });

  it('remembers the restore point an edit kept for itself', async () => {
    const prefs = usePrefsStore();
    await prefs.followSnapshots();
    const info = { id: 's9', bookId: 'b', reason: '拆分“甲”之前', createdAt: '2026-01-09' };
    shell.listeners.get('book://snapshot')?.({ payload: info });
    await Promise.resolve();
    expect(prefs.snapshotsOf('b')[0]).toEqual(info);
  });
});
