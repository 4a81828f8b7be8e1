import type { DiffLine, ToolsChapterReport } from '../../api';

/**
 * The diff lines of a preview's chapter. A whole-book preview carries the
 * lines of its first changed chapters only (a whole book's lines would make
 * one answer of tens of megabytes); the others are fetched by `fetchLines`
 * when first asked for and kept in the entry, so that a preview kept for a
 * later visit has them. Asks that meet one fetch share it; a failed fetch
 * is tried again at the next ask. `fetchLines` answers null for a chapter
 * that no longer exists.
 */
export function chapterDiffs(fetchLines: (chapterId: string) => Promise<DiffLine[] | null>) {
  const running = new WeakMap<ToolsChapterReport, Promise<DiffLine[]>>();
  return (entry: ToolsChapterReport): Promise<DiffLine[]> => {
    if (entry.diff.length) return Promise.resolve(entry.diff);
    let p = running.get(entry);
    if (!p) {
      p = fetchLines(entry.chapterId).then(
        (lines) => {
          running.delete(entry);
          if (!lines) throw { code: 'gone', message: '该章节已不存在，请重新预览' };
          entry.diff = lines;
          return lines;
        },
        (e) => {
          running.delete(entry);
          throw e;
        },
      );
      running.set(entry, p);
    }
    return p;
  };
}
