import { describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({ invoke: vi.fn(async (..._args: unknown[]) => ({})) }));
vi.mock('../src/shell/core', () => shell);

import { importComicSlicesCommit, withExtractionWarnings, type ComicSources } from '../src/api/comic';

const sources: ComicSources = {
  pages: [{ name: 'pdf-img-0001.png', mime: 'image/png', ext: 'png', file: `${'a'.repeat(32)}/0001.png`, size: 123456789 }],
  warnings: ['图片已跳过：第 2 张内嵌图片（PNG 图片有 20000 × 20000 像素，超过 1 亿像素的上限）'],
};

describe('comic pages', () => {
  it('hands the pages back by their files, never their bytes', async () => {
    await importComicSlicesCommit('扫描', sources.pages, { createBook: true });
    expect(shell.invoke).toHaveBeenCalledWith('import_comic_slices_commit', {
      defaultTitle: '扫描',
      slices: [{ name: 'pdf-img-0001.png', mime: 'image/png', ext: 'png', file: `${'a'.repeat(32)}/0001.png` }],
      options: { createBook: true },
    });
  });

  it('names what the extraction left out before what the commit left out', () => {
    const r = { taskId: 't', message: '导入完成', payload: { bookId: 'b', bookTitle: '扫描', chapters: 1, words: 0, warnings: ['图片读取失败'] } };
    expect(withExtractionWarnings(r, sources).payload.warnings).toEqual([sources.warnings[0], '图片读取失败']);
    const bare = { ...r, payload: { ...r.payload, warnings: undefined } };
    expect(withExtractionWarnings(bare, sources).payload.warnings).toEqual(sources.warnings);
    expect(withExtractionWarnings(r, { pages: [], warnings: [] })).toBe(r);
  });
});
