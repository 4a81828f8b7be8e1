import { describe, expect, it } from 'vitest';
import { keepPreview, recallToolsPage, rememberToolsPage, runningPreview, type ToolsSettings } from '../src/pages/tools/toolsMemory';
import type { ToolsReport } from '../src/api';

const settings = (indent: string): ToolsSettings => ({ kind: 'addIndent', options: { kind: 'addIndent', indent } as never, scope: 'book', picked: [] });
const report = (n: number): ToolsReport => ({ chapters: [], affectedChapters: n, totalChanges: n });

function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe('a clean-up preview outlives its page', () => {
  it('keeps a preview that comes after the user left, and offers a running one to a page that comes back', async () => {
    const answer = later<ToolsReport>();
    keepPreview('b1', settings('　　'), 't1', answer.promise);
    // The page is left before the answer comes.
    rememberToolsPage('b1', { ...settings('　　'), report: null, bookUpdatedAt: 't1' });
    expect(runningPreview('b1', settings('　　'))).toBe(answer.promise);
    expect(runningPreview('b1', settings('　'))).toBeNull(); // other settings: not this preview
    answer.resolve(report(3));
    await answer.promise;
    expect(recallToolsPage('b1', 't1')?.report?.affectedChapters).toBe(3);
    expect(runningPreview('b1', settings('　　'))).toBeNull();
    // A book changed since then drops it.
    expect(recallToolsPage('b1', 't2')?.report).toBeNull();
  });

  it('drops an answer when the page was left with other settings, and a failed preview leaves nothing', async () => {
    const answer = later<ToolsReport>();
    keepPreview('b2', settings('　　'), 't1', answer.promise);
    rememberToolsPage('b2', { ...settings('　'), report: null, bookUpdatedAt: 't1' });
    answer.resolve(report(1));
    await answer.promise;
    expect(recallToolsPage('b2', 't1')).toMatchObject({ options: { indent: '　' }, report: null });

    const failed = later<ToolsReport>();
    keepPreview('b3', settings('　'), 't1', failed.promise);
    failed.reject({ code: 'cancelled', message: '已取消' });
    await failed.promise.catch(() => undefined);
    expect(runningPreview('b3', settings('　'))).toBeNull();
    expect(recallToolsPage('b3', 't1')).toBeUndefined();
  });
});
