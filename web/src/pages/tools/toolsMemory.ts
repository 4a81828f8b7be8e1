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

const remembered = new Map<string, ToolsPageState>();

export function recallToolsPage(bookId: string, bookUpdatedAt: string): ToolsPageState | undefined {
  const s = remembered.get(bookId);
  if (s && s.bookUpdatedAt !== bookUpdatedAt) s.report = null;
  return s;
}

export function rememberToolsPage(bookId: string, state: ToolsPageState) {
  remembered.set(bookId, state);
}
