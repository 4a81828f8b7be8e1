import type { DiffLine, ToolsChapterReport } from '../../api';

/** Whether a fetched entry is the one the preview shows: the same text, the same outcome. */
const sameOutcome = (a: ToolsChapterReport, b: ToolsChapterReport) =>
  a.title === b.title && a.changes === b.changes && a.removedLines === b.removedLines &&
  a.inlineHits === b.inlineHits && a.charsBefore === b.charsBefore && a.charsAfter === b.charsAfter;

/**
 * The diff lines of a preview's chapter. A whole-book preview carries the
 * lines of its first changed chapters only (a whole book's lines would make
 * one answer of tens of megabytes); the others are fetched by `fetchLines`
 * when first asked for and kept in the entry, so that a preview kept for a
 * later visit has them. Asks that meet one fetch share it; a failed fetch
 * is tried again at the next ask. `fetchLines` answers the chapter's entry
 * as the tool gives it now, or null for a chapter that no longer exists; a
 * chapter changed since the preview is said, since the row's figures would
 * not be those of the lines shown.
 */
export function chapterDiffs(fetchLines: (chapterId: string) => Promise<ToolsChapterReport | null>) {
  const running = new WeakMap<ToolsChapterReport, Promise<DiffLine[]>>();
  return (entry: ToolsChapterReport): Promise<DiffLine[]> => {
    if (entry.diff.length) return Promise.resolve(entry.diff);
    let p = running.get(entry);
    if (!p) {
      p = fetchLines(entry.chapterId).then(
        (fresh) => {
          running.delete(entry);
          if (!fresh) throw { code: 'gone', message: '该章节已不存在，请重新预览' };
          if (!sameOutcome(fresh, entry)) throw { code: 'changed', message: '该章节已更改，请重新预览' };
          entry.diff = fresh.diff;
          return fresh.diff;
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
