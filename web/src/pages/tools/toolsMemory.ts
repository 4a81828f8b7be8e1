import { markRaw } from 'vue';
import type { ToolKind, ToolOptions, ToolsReport } from '../../api';

/** What the clean-up page shows for a book, kept while the user visits other pages. */
export interface ToolsPageState {
  kind: ToolKind;
  options: ToolOptions;
  scope: 'book' | 'selected';
  picked: string[];
  report: ToolsReport | null;
  /** The book's change time the preview was made at: a later change drops the preview. */
  bookUpdatedAt: string;
}

export type ToolsSettings = Omit<ToolsPageState, 'report' | 'bookUpdatedAt'>;

const remembered = new Map<string, ToolsPageState>();
// A preview still running, by book: its answer is kept even when the page
// was left before it came, and a page that comes back shows it when it comes.
const running = new Map<string, { settings: string; answer: Promise<ToolsReport> }>();

/** The settings as one text: two previews with the same text show the same thing. */
export function settingsKey(s: ToolsSettings): string {
  return JSON.stringify([s.kind, s.options, s.scope, s.picked]);
}

export function recallToolsPage(bookId: string, bookUpdatedAt: string): ToolsPageState | undefined {
  const s = remembered.get(bookId);
  if (s && s.bookUpdatedAt !== bookUpdatedAt) s.report = null;
  return s;
}

export function rememberToolsPage(bookId: string, state: ToolsPageState) {
  remembered.set(bookId, state);
}

/**
 * Keeps the answer of a preview for the book once it comes, whether or not
 * its page is still open, unless the page was left with other settings
 * meanwhile.
 */
export function keepPreview(bookId: string, settings: ToolsSettings, bookUpdatedAt: string, answer: Promise<ToolsReport>) {
  const entry = { settings: settingsKey(settings), answer };
  running.set(bookId, entry);
  const done = () => {
    if (running.get(bookId) === entry) running.delete(bookId);
  };
  answer.then((report) => {
    done();
    const now = remembered.get(bookId);
    if (now && settingsKey(now) !== entry.settings) return;
    remembered.set(bookId, { ...settings, report: markRaw(report), bookUpdatedAt });
  }, done);
}

/** The preview of the book still running with these settings, if any. */
export function runningPreview(bookId: string, settings: ToolsSettings): Promise<ToolsReport> | null {
  const r = running.get(bookId);
  return r && r.settings === settingsKey(settings) ? r.answer : null;
}
