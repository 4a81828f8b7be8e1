// Records as the program's commands write and read them (camelCase keys).

export interface AppInfo {
  version: string;
  dataDir: string;
  dbFile: string;
  exportsDir: string;
  appDir: string;
  portable: boolean;
  company: string;
  website: string;
  isNative?: boolean;
}

export interface Typography {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  indentEm: number;
  marginTop: number;
  marginBottom: number;
  marginLeft: number;
  marginRight: number;
  textAlign: string;
  darkMode: boolean;
  vertical: boolean;
  forceIndent: boolean;
}

export interface Book {
  id: string;
  title: string;
  author: string;
  description: string;
  language: string;
  identifier: string;
  isbn: string | null;
  publisher: string | null;
  pubdate: string | null;
  subject: string | null;
  category: string | null;
  rights: string | null;
  source: string | null;
  coverage: string | null;
  relation: string | null;
  format: string | null;
  contributor: string | null;
  seriesName: string | null;
  seriesPosition: number | null;
  status: string;
  readingMinutes: number;
  wordCount: number;
  coverAssetId: string | null;
  thumbnailAssetId: string | null;
  templateId: string | null;
  extraCss: string;
  typography: Typography;
  createdAt: string;
  updatedAt: string;
}

export interface NewBook {
  title: string;
  author?: string;
  description?: string;
  language?: string;
  category?: string;
  seriesName?: string;
  seriesPosition?: number | null;
  templateId?: string;
}

/** The fields update_book takes; absent keys stay as they are. */
export type BookPatch = Partial<Omit<Book, 'id' | 'status' | 'readingMinutes' | 'wordCount' | 'coverAssetId' |
  'thumbnailAssetId' | 'createdAt' | 'updatedAt'>>;

export interface Chapter {
  id: string;
  bookId: string;
  parentId: string | null;
  level: number;
  sortNo: number;
  title: string;
  contentHtml: string;
  contentText: string;
  wordCount: number;
  checksum: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ChapterSummary {
  id: string;
  bookId: string;
  parentId: string | null;
  level: number;
  sortNo: number;
  title: string;
  wordCount: number;
  hasImage: boolean;
  updatedAt: string;
}

export interface ChapterTreeNode {
  id: string;
  parentId: string | null;
  level: number;
}

export interface ChapterSearchHit {
  id: string;
  bookId: string;
  bookTitle: string | null;
  title: string;
  level: number;
  sortNo: number;
  wordCount: number;
  snippet: string;
}

export interface SnapshotInfo {
  id: string;
  bookId: string;
  reason: string;
  createdAt: string;
}

export interface MergeChaptersResult {
  mergedChapter: Chapter;
  chapters: ChapterSummary[];
}

export interface SplitAtCursorResult {
  updatedChapter: Chapter;
  createdChapter: Chapter;
  chapters: ChapterSummary[];
}

export interface BookAsset {
  id: string;
  relPath: string;
  mime: string;
  bytes: number;
  kind: string;
  createdAt: string;
}

export interface TemplateItem {
  id: string;
  name: string;
  description: string;
  isBuiltin: boolean;
  typography: Typography;
  extraCss: string;
}

export interface ExportRecord {
  id: string;
  bookId: string;
  format: string;
  path: string;
  bytes: number;
  status: string;
  createdAt: string;
  bookTitle: string | null;
  /** Written by the program on this computer: the push page offers only these. */
  madeHere: boolean;
}

// ---------------------------------------------------------------- splitting

export type NumeralKind = 'chinese' | 'arabic' | 'roman' | 'any';

export type SplitRule =
  | { kind: 'auto'; ignoreQuotes?: boolean; keepHeading?: boolean }
  | {
      kind: 'smart';
      prefix: string;
      suffix: string;
      numeral?: NumeralKind;
      onlyHeadingLine?: boolean;
      ignoreQuotes?: boolean;
      keepHeading?: boolean;
      subSuffix?: string | null;
    }
  | { kind: 'fixedChars'; maxChars: number; keepParagraph?: boolean }
  | { kind: 'feature'; pattern: string; ignoreCase?: boolean }
  | {
      kind: 'delimiter';
      mode?: string;
      value: string;
      onlyStandaloneLine?: boolean;
      ignoreQuotes?: boolean;
      keepDelimiterAsHeading?: boolean;
      fallbackToSingleChapter?: boolean;
    };

export type SplitRuleKind = SplitRule['kind'];

export interface SplitCandidate {
  title: string;
  start: number;
  end: number;
  chars: number;
  hasHeading: boolean;
  headingLine: string;
  level: number;
  lineIndex: number | null;
  contextBefore: string[];
  contextAfter: string[];
}

export interface SplitPreview {
  chapterId: string;
  chapterTitle: string;
  headings: string[];
  candidates: SplitCandidate[];
  totalChars: number;
  totalWords: number;
  totalLines: number;
  noMatch: boolean;
  warning: string | null;
}

export interface SplitCommitOptions {
  deleteSource?: boolean;
  insertBefore?: boolean;
}

export interface ManualCutPoint {
  lineIndex: number;
  title: string;
  level?: number;
  keepHeading?: boolean;
}

export interface ChapterLine {
  lineIndex: number;
  text: string;
}

export interface ChapterLinesPage {
  totalLines: number;
  startLine: number;
  lines: ChapterLine[];
}

// ---------------------------------------------------------------- clean-up tools

export type WatermarkMode = 'line' | 'contains' | 'regex';

export interface WatermarkField {
  id: string;
  text: string;
  enabled: boolean;
  mode: WatermarkMode;
}

export type ToolOptions =
  | { kind: 'fixWrap'; endPunct: string; noMergePrefix: string }
  | { kind: 'removeBlankLines'; collapse: boolean }
  | { kind: 'insertBlankLines'; count: number }
  | { kind: 'addIndent'; indent: string }
  | { kind: 'removeIndent' }
  | { kind: 'removeFeatureLines'; pattern: string; ignoreCase: boolean }
  | {
      kind: 'removeWatermark';
      fields: WatermarkField[];
      ignoreCase: boolean;
      fullWidthInsensitive: boolean;
      keepHeading: boolean;
      collapseBlank: boolean;
    };

export type ToolKind = ToolOptions['kind'];

export interface ToolsRequest {
  scope: 'book' | 'selected' | 'chapter';
  chapterIds: string[];
  bookId: string | null;
  options: ToolOptions;
}

export interface DiffLine {
  op: '=' | '-' | '+';
  text: string;
}

export interface ToolsChapterReport {
  chapterId: string;
  title: string;
  changes: number;
  removedLines: number;
  inlineHits: number;
  charsBefore: number;
  charsAfter: number;
  /** Empty when the answer left this chapter's lines out (`diffLimit`): a real diff lists every line. */
  diff: DiffLine[];
}

export interface ToolsReport {
  chapters: ToolsChapterReport[];
  affectedChapters: number;
  totalChanges: number;
  /** tools_apply asked for a snapshot: the one taken before the changes it wrote. */
  snapshot?: SnapshotInfo;
}

// ---------------------------------------------------------------- import and export

export interface DecodedTextInfo {
  encoding: string;
  label: string;
  confidence: number;
  chars: number;
  hasBom: boolean;
  isTraditional: boolean;
}

export interface PreviewChapter {
  title: string;
  chars: number;
  preview: string;
  level: number;
}

export interface TxtPreview {
  sourcePath: string;
  fileName: string;
  encoding: DecodedTextInfo;
  totalChars: number;
  totalWords: number;
  chapterCount: number;
  chapters: PreviewChapter[];
  detectedTitles: string[];
  /** Why the text looks wrong (binary data, an unsure encoding); the commit then asks first. */
  warning: string | null;
}

/** The preview of a document format (HTML today; EPUB, DOCX, MOBI … share it). */
export interface DocumentPreview {
  sourcePath: string;
  fileName: string;
  kind: string;
  title: string | null;
  author: string | null;
  language: string | null;
  description: string | null;
  publisher: string | null;
  date: string | null;
  isbn: string | null;
  chapterCount: number;
  totalWords: number;
  images: number;
  chapters: PreviewChapter[];
  warnings: string[];
  /** Text read doubtfully (a part in another encoding): the commit needs `importAnyway`. */
  doubt?: string | null;
}

export interface ImportOptions {
  bookId?: string | null;
  createBook?: boolean;
  bookTitle?: string | null;
  author?: string | null;
  rule?: SplitRule | null;
  append?: boolean;
}

export interface TaskResult<P> {
  taskId: string;
  message: string;
  payload: P;
}

export interface ImportPayload {
  bookId: string;
  bookTitle: string;
  chapters: number;
  words: number;
  images?: number;
  kind?: string;
  /** What the import left out (pictures that are none, unreadable files), when anything. */
  warnings?: string[];
}

export interface ExportPayload {
  bytes: number;
  chapters?: number;
  path: string;
  warnings?: string[];
}

export interface EpubExportOptions {
  format?: 'epub' | 'epub_apple' | 'epub_font';
  includeCoverPage?: boolean;
  includeNcx?: boolean;
  vertical?: boolean;
  allowFontOverride?: boolean;
  extraCss?: string;
  embedFonts?: boolean;
  forceIndent?: boolean | null;
}

export type { TaskProgress } from '../shell/event';

// ---------------------------------------------------------------- updates

export interface UpdateSettings {
  autoCheck: boolean;
  autoDownload: boolean;
  baseUrl: string;
  currentVersion: string;
  lastCheckedAt: string | null;
  lastVersion: string | null;
}

export interface UpdateSettingsPatch {
  autoCheck?: boolean;
  autoDownload?: boolean;
  baseUrl?: string;
}

export interface ChangedFile {
  path: string;
  sha256: string;
  size: number;
  reason: 'new' | 'changed' | 'same';
}

export interface UpdateCheckResult {
  currentVersion: string;
  latestVersion: string;
  hasUpdate: boolean;
  notes: string;
  pubDate: string;
  changedFiles: number;
  totalBytes: number;
  files: ChangedFile[];
  baseUrl: string;
  manifestUrl: string;
  checkedAt: string;
}

export interface UpdateApplyResult {
  version: string;
  replaced: string[];
  skipped: string[];
  pendingRestart: boolean;
  applierScript: string | null;
  message: string;
}

export interface ChangelogEntry {
  version: string;
  date: string;
  summary: string;
  items: string[];
}

export interface ChangelogResult {
  currentVersion: string;
  sourceUrl: string;
  entries: ChangelogEntry[];
  error: string | null;
}
