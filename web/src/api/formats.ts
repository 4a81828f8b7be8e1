// The import and export formats the program offers. A format whose commands
// land later joins by one entry here; the import and export pages are built
// from these lists.
import { invoke } from '../shell/core';
import type { DocumentPreview, EpubExportOptions, ExportPayload, ImportOptions, ImportPayload, TaskResult } from './types';
import { exportEpub, exportTxt } from './commands';

/** A document format read through its own preview and commit commands. */
export interface DocumentImportFormat {
  id: string;
  label: string;
  extensions: string[];
  /** Imports through the split rule editor (plain text) rather than a document preview. */
  splitsText?: boolean;
  preview?: (sourcePath: string) => Promise<DocumentPreview>;
  /** `taskId` names the import so that it can be cancelled (cancelTask); `importAnyway`: the user has seen the preview's doubt. */
  commit?: (sourcePath: string, options: ImportOptions, taskId?: string, importAnyway?: boolean) => Promise<TaskResult<ImportPayload>>;
}

function documentFormat(id: string, label: string, extensions: string[]): DocumentImportFormat {
  return {
    id,
    label,
    extensions,
    preview: (sourcePath) => invoke<DocumentPreview>(`import_${id}_preview`, { sourcePath }),
    commit: (sourcePath, options, taskId, importAnyway = false) =>
      invoke<TaskResult<ImportPayload>>(`import_${id}_commit`, { sourcePath, options, importAnyway, taskId: taskId ?? null }),
  };
}

/** What `import_pdf_check` finds in a PDF before it is read as text. */
export interface PdfCheck {
  pageCount: number;
  textPages: number;
  charCount: number;
  imageCount: number;
  hasTextLayer: boolean;
  isScanned: boolean;
  encrypted: boolean;
  isLongStrip: boolean;
  sampleText: string;
  message: string;
}

export const importPdfCheck = (sourcePath: string) => invoke<PdfCheck>('import_pdf_check', { sourcePath });

/** A PDF without a text layer: it can be read by the local OCR engine instead. */
export class ScannedPdfError extends Error {
  constructor(readonly check: PdfCheck) {
    // The check's own sentence already says what the file is and what to do.
    super(check.message || '这是扫描版 PDF，没有文字层：可以用本地 OCR 识别文字后导入，或把页面按漫画导入。');
  }
}

/**
 * The scanned file's hint as the page offers it: once the page no longer
 * offers the pages as a comic (the OCR run gave an outline), neither does the hint.
 */
export function scannedHint(message: string, comicOffered: boolean): string {
  return comicOffered ? message : message.replace(/[，,]?\s*或(?:作为|把页面按)漫画(?:图片)?导入/, '');
}

// A PDF is checked first: a scanned, encrypted or comic-strip file has no text
// to import, and the check says which it is.
function pdfFormat(): DocumentImportFormat {
  const base = documentFormat('pdf', 'PDF（文字层）', ['pdf']);
  return {
    ...base,
    preview: async (sourcePath) => {
      const check = await importPdfCheck(sourcePath);
      if (check.encrypted) throw new Error('这个 PDF 已加密，无法导入，请先解除加密。');
      if (check.isScanned) throw new ScannedPdfError(check);
      if (check.isLongStrip) throw new Error(check.message || '这是长条漫画，请按漫画导入。');
      return base.preview!(sourcePath);
    },
  };
}

export const IMPORT_FORMATS: DocumentImportFormat[] = [
  { id: 'txt', label: 'TXT 文本', extensions: ['txt'], splitsText: true },
  documentFormat('html', 'HTML 网页', ['html', 'htm', 'xhtml']),
  documentFormat('epub', 'EPUB 电子书', ['epub']),
  documentFormat('docx', 'Word 文档', ['docx']),
  documentFormat('mobi', 'MOBI 电子书', ['mobi', 'prc', 'azw3']),
  pdfFormat(),
  documentFormat('comic', '漫画（ZIP 或图片）', ['zip', 'jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif']),
];

/** The heading of the box that asks before a doubtfully read file is imported. */
export function doubtHeading(formatId: string): string {
  if (formatId === 'html') return '这个网页的文字可能有乱码';
  if (formatId === 'epub') return '这本书的文字可能有乱码';
  if (formatId === 'txt') return '这个文件可能不是文本';
  return '这个文件的文字可能有乱码';
}

export function importFormatOf(path: string): DocumentImportFormat | undefined {
  const ext = path.split('.').pop()?.toLowerCase() ?? '';
  return IMPORT_FORMATS.find((f) => f.extensions.includes(ext));
}

export interface ExportFormat {
  id: string;
  label: string;
  extension: string;
  /** The EPUB options panel applies to it. */
  epubOptions?: boolean;
  /** Vertical layout, indent and extra CSS apply to it (AZW3). */
  kindleOptions?: boolean;
  /** `taskId` names the task so that it can be cancelled (cancelTask). */
  run: (bookId: string, outPath: string, options: EpubExportOptions, taskId?: string) => Promise<TaskResult<ExportPayload>>;
}

export const EXPORT_FORMATS: ExportFormat[] = [
  { id: 'epub', label: 'EPUB 3', extension: 'epub', epubOptions: true, run: exportEpub },
  {
    id: 'azw3', label: 'AZW3（Kindle）', extension: 'azw3', kindleOptions: true,
    run: (bookId, outPath, o, taskId) => invoke<TaskResult<ExportPayload>>('export_azw3', {
      bookId, outPath, options: { vertical: o.vertical, forceIndent: o.forceIndent, extraCss: o.extraCss }, taskId: taskId ?? null,
    }),
  },
  {
    id: 'mobi', label: 'MOBI（旧版 Kindle）', extension: 'mobi',
    run: (bookId, outPath, _o, taskId) => invoke<TaskResult<ExportPayload>>('export_mobi', { bookId, outPath, taskId: taskId ?? null }),
  },
  { id: 'txt', label: 'TXT 文本', extension: 'txt', run: (bookId, outPath, _o, taskId) => exportTxt(bookId, outPath, taskId) },
  {
    id: 'pdf', label: 'PDF', extension: 'pdf',
    run: (bookId, outPath, _o, taskId) => invoke<TaskResult<ExportPayload>>('export_pdf', { bookId, outPath, taskId: taskId ?? null }),
  },
];
