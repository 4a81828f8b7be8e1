// The local OCR road: the engine's status, installation and removal, the
// checkpoint cache of a scanned PDF, the OCR preview and commit, and the DOCX
// export of the recognised text.
import { invoke } from '../shell/core';
import type { PhasePlan } from '../lib/progress';
import type { DocumentPreview, ImportOptions, ImportPayload, SplitRule, TaskResult } from './types';

export interface OcrEngineStatus {
  installed: boolean;
  engineDir: string;
  executablePath: string | null;
  version: string | null;
  packageUrl: string;
}

/** Recognition language ("zh-hans", "zh-hant", "ja", "en") and text direction ("auto", "horizontal", "vertical"). */
export interface OcrOptions {
  language?: string | null;
  layout?: string | null;
}

export interface OcrCacheStatus {
  exists: boolean;
  complete: boolean;
  completedPages: number;
  totalPages: number;
}

export const OCR_LANGUAGES = [
  { value: 'zh-hans', label: '简体中文' },
  { value: 'zh-hant', label: '繁体中文' },
  { value: 'ja', label: '日文' },
  { value: 'en', label: '英文' },
];

export const OCR_LAYOUTS = [
  { value: 'auto', label: '自动判断' },
  { value: 'horizontal', label: '横排' },
  { value: 'vertical', label: '竖排（从右到左）' },
];

export const getOcrStatus = () => invoke<OcrEngineStatus>('get_ocr_status', {});
/** `taskId` names the installation so that it can be cancelled before the old engine is replaced. */
export const installOcrEngine = (url?: string | null, taskId?: string) =>
  invoke<OcrEngineStatus>('install_ocr_engine', { url: url ?? null, taskId: taskId ?? null });
export const installOcrEngineLocal = (zipPath: string, taskId?: string) =>
  invoke<OcrEngineStatus>('install_ocr_engine_local', { zipPath, taskId: taskId ?? null });
export const removeOcrEngine = () => invoke<OcrEngineStatus>('remove_ocr_engine', {});

export const checkOcrCache = (sourcePath: string, ocrOptions: OcrOptions) =>
  invoke<OcrCacheStatus>('check_ocr_cache', { sourcePath, ocrOptions });

/** `taskId` names the run so that it can be cancelled (cancelTask); the pages finished keep their checkpoints. */
export const importPdfOcrPreview = (sourcePath: string, ocrOptions: OcrOptions, splitRule: SplitRule | null, forceRerun = false,
  taskId?: string) =>
  invoke<DocumentPreview>('import_pdf_ocr_preview', { sourcePath, ocrOptions, splitRule, forceRerun, taskId: taskId ?? null });

export const importPdfOcrCommit = (sourcePath: string, options: ImportOptions, ocrOptions: OcrOptions, taskId?: string) =>
  invoke<TaskResult<ImportPayload>>('import_pdf_ocr_commit', { sourcePath, options, ocrOptions, taskId: taskId ?? null });

/** Answers the written path. */
export const exportOcrDocx = (sourcePath: string, ocrOptions: OcrOptions, outPath: string) =>
  invoke<string>('export_ocr_docx', { sourcePath, ocrOptions, outPath });

/**
 * The bar of an OCR run: rendering the pages, recognising them (the long
 * part), splitting the text; a commit then writes the book. Each of these
 * phases counts from 0 again, so each gets its own stretch of the one bar.
 */
export const OCR_PHASES: PhasePlan = {
  render: [0, 20],
  ocr: [20, 92],
  split: [92, 95],
  parse: [95, 97],
  write: [97, 100],
};
