import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const api = vi.hoisted(() => ({
  cancelTask: vi.fn(async () => true),
  checkOcrCache: vi.fn(),
  importPdfOcrPreview: vi.fn(),
  OCR_PHASES: undefined,
  errorMessage: (e: unknown) => String((e as { message?: string }).message ?? e),
}));
vi.mock('../src/api', () => api);
vi.mock('../src/shell/event', () => ({ listen: vi.fn(), TASK_DONE: 'task://done', TASK_PROGRESS: 'task://progress' }));
vi.mock('../src/shell/core', () => ({ inShell: () => false }));

import { useOcrRun } from '../src/pages/import/ocrRun';

const partial = { exists: true, complete: false, completedPages: 3, totalPages: 10 };

function panel() {
  const previews: unknown[] = [];
  const run = useOcrRun(
    { sourcePath: () => '/scans/杜若洲.pdf', options: () => ({ language: 'zh-hans', layout: 'auto' }), rule: () => null },
    (doc) => previews.push(doc),
  );
  return { run, previews };
}

describe('OCR run', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    vi.clearAllMocks();
    api.checkOcrCache.mockResolvedValue(partial);
  });

  it('says what the next run does: go on from the pages kept, or start again when the cache is to be ignored', async () => {
    const { run } = panel();
    expect(run.cacheHint.value).toBe('');
    await run.loadCache();
    expect(run.cacheHint.value).toBe('已识别 3/10 页，将从断点继续');
    run.forceRerun.value = true;
    expect(run.cacheHint.value).toContain('从第 1 页重新识别');
    expect(run.cacheHint.value).not.toContain('断点');
    api.checkOcrCache.mockResolvedValue({ ...partial, complete: true, completedPages: 10 });
    run.forceRerun.value = false;
    await run.loadCache();
    expect(run.cacheHint.value).toBe('已识别全部 10 页，可直接使用缓存');
  });

  it.each([
    ['is cancelled', { code: 'cancelled', message: '已取消' }, '已取消识别，已完成的页面已保存，下次可继续。'],
    ['fails', { code: 'import', message: 'OCR 引擎意外退出' }, 'OCR 引擎意外退出'],
  ])('a forced run that %s leaves the box unticked, so the next run goes on from its pages', async (_, error, shown) => {
    const { run, previews } = panel();
    run.forceRerun.value = true;
    api.importPdfOcrPreview.mockRejectedValueOnce(error);
    await run.run();
    expect(api.importPdfOcrPreview.mock.calls[0][3]).toBe(true);
    expect(run.runError.value).toBe(shown);
    expect(run.forceRerun.value).toBe(false);
    await vi.waitFor(() => expect(run.cacheHint.value).toBe('已识别 3/10 页，将从断点继续'));

    api.importPdfOcrPreview.mockResolvedValueOnce({ chapters: [] });
    await run.run();
    expect(api.importPdfOcrPreview.mock.calls[1][3]).toBe(false);
    expect(previews).toEqual([null, { chapters: [] }]);
    expect(run.recognised.value).toBe(true);
  });

  it('a new outline for another rule keeps the box as the user left it', async () => {
    const { run } = panel();
    run.forceRerun.value = true;
    api.importPdfOcrPreview.mockResolvedValueOnce({ chapters: [] });
    await run.run(false);
    expect(api.importPdfOcrPreview.mock.calls[0][3]).toBe(false);
    expect(run.forceRerun.value).toBe(true);
  });
});
