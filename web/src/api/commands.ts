// One typed function per command of the program. Pages call these, never the
// bridge, so that every use of a command is one search away.
import { invoke } from '../shell/core';
import type {
  AppInfo, Book, BookAsset, BookPatch, Chapter, ChapterLinesPage, ChapterLine, ChapterSearchHit, ChapterSummary,
  ChapterTreeNode, EpubExportOptions, ExportPayload, ExportRecord, ImportOptions, ImportPayload, ManualCutPoint,
  MergeChaptersResult, NewBook, SnapshotInfo, SplitAtCursorResult, SplitCommitOptions, SplitPreview, SplitRule,
  TaskResult, TemplateItem, ToolsReport, ToolsRequest, TxtPreview, Typography,
  ChangelogResult, UpdateApplyResult, UpdateCheckResult, UpdateSettings, UpdateSettingsPatch,
} from './types';

// ---------------------------------------------------------------- application

export const appInfo = () => invoke<AppInfo>('app_info');
export const getSettings = () => invoke<Record<string, unknown>>('get_settings');
export const setSetting = (key: string, value: unknown) => invoke<null>('set_setting', { key, value });
export const openDataDir = () => invoke<string>('open_data_dir');
export const openExportsDir = () => invoke<string>('open_exports_dir');
export const openLogsDir = () => invoke<string>('open_logs_dir');
export const openAppDir = () => invoke<string>('open_app_dir');
/** Opens a file or folder with the desktop, or (reveal) its containing folder. */
export const openPath = (target: string) => invoke<null>('open_path', { target });

// ---------------------------------------------------------------- books

export const listBooks = () => invoke<Book[]>('list_books');
export const getBook = (bookId: string) => invoke<Book | null>('get_book', { bookId });
export const createBook = (input: NewBook) => invoke<Book>('create_book', { input });
export const updateBook = (bookId: string, patch: BookPatch) => invoke<Book>('update_book', { bookId, patch });
export const deleteBook = (bookId: string) => invoke<null>('delete_book', { bookId });
export const estimateReadingTime = (bookId: string) => invoke<number>('estimate_reading_time', { bookId });

export const setCover = (bookId: string, imagePath: string) => invoke<Book>('set_cover', { bookId, imagePath });
/** Downloads a picture from an http(s) address as the cover. */
export const setCoverFromUrl = (bookId: string, url: string) => invoke<Book>('set_cover_from_url', { bookId, url });
export const readAsset = (bookId: string, assetId: string) =>
  invoke<[string, number[]] | null>('read_asset', { bookId, assetId });
export const listBookAssets = (bookId: string) => invoke<BookAsset[]>('list_book_assets', { bookId });
export const deleteBookAsset = (bookId: string, assetId: string) =>
  invoke<null>('delete_book_asset', { bookId, assetId });
export const saveChapterImage = (bookId: string, imagePath: string) =>
  invoke<BookAsset>('save_chapter_image', { bookId, imagePath });
/** A picture pasted or dropped into the editor, as its bytes. */
export const saveChapterImageBytes = (bookId: string, bytes: Uint8Array) =>
  invoke<BookAsset>('save_chapter_image_bytes', { bookId, bytes: Array.from(bytes) });

export const listTemplates = () => invoke<TemplateItem[]>('list_templates');
export const applyTemplate = (bookId: string, templateId: string, typography?: Typography | null, extraCss?: string) =>
  invoke<Book>('apply_template', { input: { bookId, templateId, typography: typography ?? null, extraCss } });

export const createBookSnapshot = (bookId: string, reason: string) =>
  invoke<SnapshotInfo>('create_book_snapshot', { bookId, reason });
export const restoreBookSnapshot = (snapshotId: string) =>
  invoke<ChapterSummary[]>('restore_book_snapshot', { snapshotId });
export const applyBookDropCap = (bookId: string, enable: boolean) =>
  invoke<number>('apply_book_drop_cap', { bookId, enable });

// ---------------------------------------------------------------- chapters

export const listChapters = (bookId: string) => invoke<ChapterSummary[]>('list_chapters', { bookId });
export const getChapter = (chapterId: string) => invoke<Chapter | null>('get_chapter', { chapterId });
export const saveChapter = (chapterId: string, contentHtml: string, title?: string | null) =>
  invoke<Chapter>('save_chapter', { chapterId, title: title ?? null, contentHtml });
export const createChapter = (input: { bookId: string; title: string; contentHtml: string; parentId?: string | null; afterId?: string | null }) =>
  invoke<Chapter>('create_chapter', { input });
export const moveChapter = (chapterId: string, direction: 'up' | 'down') =>
  invoke<ChapterSummary[]>('move_chapter', { chapterId, direction });
export const setChapterLevel = (chapterId: string, parentId: string | null, level: number) =>
  invoke<ChapterSummary[]>('set_chapter_level', { chapterId, parentId, level });
export const reorderChapters = (bookId: string) => invoke<ChapterSummary[]>('reorder_chapters', { bookId });
export const applyChapterTree = (bookId: string, nodes: ChapterTreeNode[]) =>
  invoke<ChapterSummary[]>('apply_chapter_tree', { bookId, nodes });
export const searchChapters = (query: string, limit = 50) =>
  invoke<ChapterSearchHit[]>('search_chapters', { query, limit });

/*
 * The deletes, merges and splits below take an optional `snapshotReason`: the
 * program takes a snapshot of the book first and keeps it (pushing out the
 * oldest) only once the edit is written and changed something, telling the
 * page by "book://snapshot"; an edit that fails or finds nothing to do leaves
 * the book's snapshots as they were, and one whose snapshot cannot be saved
 * is not made (its error says why).
 */
export const deleteChapter = (chapterId: string, snapshotReason?: string) =>
  invoke<null>('delete_chapter', { chapterId, snapshotReason: snapshotReason ?? null });
export const batchDeleteChapters = (bookId: string, chapterIds: string[], snapshotReason?: string) =>
  invoke<ChapterSummary[]>('batch_delete_chapters', { bookId, chapterIds, snapshotReason: snapshotReason ?? null });
export const deleteEmptyChapters = (bookId: string, snapshotReason?: string) =>
  invoke<number>('delete_empty_chapters', { bookId, snapshotReason: snapshotReason ?? null });
export const dedupeDuplicateChapters = (bookId: string, snapshotReason?: string) =>
  invoke<number>('dedupe_duplicate_chapters', { bookId, snapshotReason: snapshotReason ?? null });
export const mergeChapters = (bookId: string, chapterIds: string[], keepTitlesAsParagraph: boolean, snapshotReason?: string) =>
  invoke<MergeChaptersResult>('merge_chapters', { bookId, chapterIds, keepTitlesAsParagraph, snapshotReason: snapshotReason ?? null });
export const splitChapterAtCursor = (chapterId: string, beforeHtml: string, afterHtml: string, newTitle: string, snapshotReason?: string) =>
  invoke<SplitAtCursorResult>('split_chapter_at_cursor', { chapterId, beforeHtml, afterHtml, newTitle, snapshotReason: snapshotReason ?? null });
export const mergeBookToSingleChapter = (bookId: string, snapshotReason?: string) =>
  invoke<Chapter>('merge_book_to_single_chapter', { bookId, snapshotReason: snapshotReason ?? null });

// ---------------------------------------------------------------- editor text helpers

export const countTextWords = (text: string) => invoke<number>('count_text_words', { text });
export const htmlToPlainText = (html: string) => invoke<string>('html_to_plain_text', { html });
export const renderTextToHtml = (text: string) => invoke<string>('render_text_to_html', { text });

// ---------------------------------------------------------------- splitting

export const splitPreview = (chapterId: string, rule: SplitRule) =>
  invoke<SplitPreview>('split_preview', { chapterId, rule });
export const splitCommit = (chapterId: string, rule: SplitRule, options?: SplitCommitOptions, snapshotReason?: string) =>
  invoke<Chapter[]>('split_commit', { chapterId, rule, options: options ?? null, snapshotReason: snapshotReason ?? null });
export const splitCommitPoints = (chapterId: string, points: ManualCutPoint[], options?: SplitCommitOptions, snapshotReason?: string) =>
  invoke<Chapter[]>('split_commit_points', { chapterId, points, options: options ?? null, snapshotReason: snapshotReason ?? null });
export const getChapterLines = (chapterId: string, startLine: number, limit: number) =>
  invoke<ChapterLinesPage>('get_chapter_lines', { chapterId, startLine, limit });
export const searchChapterLines = (chapterId: string, query: string, limit = 200) =>
  invoke<ChapterLine[]>('search_chapter_lines', { chapterId, query, limit });

// ---------------------------------------------------------------- clean-up tools

// `diffLimit`: only that many changed chapters carry their diff lines, the
// other entries an empty `diff` (null: every entry carries it). The page
// reads only the counts of an apply, so an apply answers none by default.
export const toolsPreview = (req: ToolsRequest, taskId?: string, diffLimit: number | null = null) =>
  invoke<ToolsReport>('tools_preview', { req, taskId: taskId ?? null, diffLimit });
/**
 * Applies a clean-up. With `snapshotReason` the program takes a snapshot of the
 * book first, within the same task, and keeps it only when the apply wrote
 * something (answered as `snapshot`): a cancelled or failed apply leaves the
 * book's snapshots as they were.
 */
export const toolsApply = (req: ToolsRequest, taskId?: string, snapshotReason?: string, diffLimit: number | null = 0) =>
  invoke<ToolsReport>('tools_apply', { req, taskId: taskId ?? null, snapshotReason: snapshotReason ?? null, diffLimit });

// ---------------------------------------------------------------- long tasks

/** Asks the running task to stop; false when no such task runs (any more). */
export const cancelTask = (taskId: string) => invoke<boolean>('cancel_task', { taskId });

// ---------------------------------------------------------------- import

export const importTxtPreview = (sourcePath: string, rule: SplitRule | null) =>
  invoke<TxtPreview>('import_txt_preview', { sourcePath, rule });
/** `importAnyway`: the user has seen the preview's warning and imports all the same. */
export const importTxtCommit = (sourcePath: string, options: ImportOptions, importAnyway = false, taskId?: string) =>
  invoke<TaskResult<ImportPayload>>('import_txt_commit', { sourcePath, options, importAnyway, taskId: taskId ?? null });

// ---------------------------------------------------------------- export

export const exportEpub = (bookId: string, outPath: string, options: EpubExportOptions, taskId?: string) =>
  invoke<TaskResult<ExportPayload>>('export_epub', { bookId, outPath, options, taskId: taskId ?? null });
export const exportTxt = (bookId: string, outPath: string, taskId?: string) =>
  invoke<TaskResult<ExportPayload>>('export_txt', { bookId, outPath, taskId: taskId ?? null });
export const listExports = (limit = 100) => invoke<ExportRecord[]>('list_exports', { limit });

// ---------------------------------------------------------------- updates

export const updateSettings = (patch?: UpdateSettingsPatch) =>
  invoke<UpdateSettings>('update_settings', patch ? { patch } : {});
export const checkUpdate = (baseUrl?: string) => invoke<UpdateCheckResult>('check_update', baseUrl ? { baseUrl } : {});
export const applyUpdate = (baseUrl?: string) => invoke<UpdateApplyResult>('apply_update', baseUrl ? { baseUrl } : {});
/** Starts the pending update script; the program ends shortly after. */
export const restartUpdate = () => invoke<null>('restart_update');
export const openUpdateManifest = (baseUrl?: string) =>
  invoke<null>('open_update_manifest', baseUrl ? { baseUrl } : {});
export const getChangelog = (limit?: number, locale?: string) =>
  invoke<ChangelogResult>('get_changelog', { limit: limit ?? null, locale: locale ?? null });
