import { describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({ invoke: vi.fn(async (..._args: unknown[]) => ({})) }));
vi.mock('../src/shell/core', () => shell);

import { extractComicSources, importComicSlicesCommit, withExtractionWarnings, type ComicSources } from '../src/api/comic';
import { scannedHint } from '../src/api/formats';

const sources: ComicSources = {
  pages: [{ name: 'pdf-img-0001.png', mime: 'image/png', ext: 'png', file: `${'a'.repeat(32)}/0001.png`, size: 123456789 }],
  warnings: ['图片已跳过：第 2 张内嵌图片（PNG 图片有 20000 × 20000 像素，超过 1 亿像素的上限）'],
};

describe('comic pages', () => {
  it('asks for page files under the task, and hands the pages back by their files, never their bytes', async () => {
    await extractComicSources(['/扫描.pdf'], 'task-1');
    expect(shell.invoke).toHaveBeenCalledWith('extract_comic_sources', { sourcePaths: ['/扫描.pdf'], pageFiles: true, taskId: 'task-1' });
    await importComicSlicesCommit('扫描', sources.pages, { createBook: true }, 'task-1');
    expect(shell.invoke).toHaveBeenCalledWith('import_comic_slices_commit', {
      defaultTitle: '扫描',
      slices: [{ name: 'pdf-img-0001.png', mime: 'image/png', ext: 'png', file: `${'a'.repeat(32)}/0001.png` }],
      options: { createBook: true },
      taskId: 'task-1',
    });
  });

  it('offers the pages as a comic in the scanned hint only while the page does', () => {
    const check = '未检测到文字层（共约 2 页，含 2 处图像对象），判定为纯扫描版 PDF，可使用本地 OCR 识别或作为漫画图片导入。';
    const fallback = '这是扫描版 PDF，没有文字层：可以用本地 OCR 识别文字后导入，或把页面按漫画导入。';
    expect(scannedHint(check, true)).toBe(check);
    expect(scannedHint(check, false)).toBe('未检测到文字层（共约 2 页，含 2 处图像对象），判定为纯扫描版 PDF，可使用本地 OCR 识别。');
    expect(scannedHint(fallback, false)).toBe('这是扫描版 PDF，没有文字层：可以用本地 OCR 识别文字后导入。');
  });

  it('names what the extraction left out before what the commit left out', () => {
    const r = { taskId: 't', message: '导入完成', payload: { bookId: 'b', bookTitle: '扫描', chapters: 1, words: 0, warnings: ['图片读取失败'] } };
    expect(withExtractionWarnings(r, sources).payload.warnings).toEqual([sources.warnings[0], '图片读取失败']);
    const bare = { ...r, payload: { ...r.payload, warnings: undefined } };
    expect(withExtractionWarnings(bare, sources).payload.warnings).toEqual(sources.warnings);
    expect(withExtractionWarnings(r, { pages: [], warnings: [] })).toBe(r);
  });
});
