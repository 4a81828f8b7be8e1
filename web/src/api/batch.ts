// Batch TXT import: many text files previewed together and committed into one
// book or one book per file.
import { invoke } from '../shell/core';
import type { TaskResult } from './types';

export type BatchMode = 'merge' | 'separate';

export interface BatchItem {
  sourcePath: string;
  fileName: string;
  bytes: number;
  encoding: string | null;
  encodingLabel: string | null;
  encodingConfidence: number;
  words: number;
  status: 'ready' | 'no-chapters' | 'encoding-error' | string;
  errorCode: string | null;
  error: string | null;
  chapterTitle: string;
}

export interface BatchPreview {
  items: BatchItem[];
  mode: BatchMode;
  bookTitle: string | null;
  totalWords: number;
  estimatedBooks: number;
  warnings: string[];
}

export interface BatchCommitItem {
  sourcePath: string;
  chapterTitle: string;
  encodingOverride?: string | null;
  included?: boolean;
}

export interface BatchCommitOptions {
  items: BatchCommitItem[];
  mode: BatchMode;
  createBook?: boolean;
  bookId?: string | null;
  bookTitle?: string | null;
  author?: string | null;
  globalEncoding?: string | null;
}

export interface BatchPayload {
  bookId: string | null;
  bookIds: string[];
  bookTitle: string | null;
  booksCount: number;
  chapters: number;
  skipped: number;
  words: number;
}

export const batchTxtPreview = (paths: string[], mode: BatchMode, encodingOverrides: Record<string, string>,
  globalEncoding: string | null) =>
  invoke<BatchPreview>('batch_txt_preview', { paths, mode, encodingOverrides, globalEncoding });
export const batchTxtCommit = (options: BatchCommitOptions) =>
  invoke<TaskResult<BatchPayload>>('batch_txt_commit', { options });

/** Encodings the user may force, by their WHATWG labels. */
export const BATCH_ENCODINGS: { value: string; label: string }[] = [
  { value: 'utf-8', label: 'UTF-8' },
  { value: 'gb18030', label: 'GB18030 / GBK' },
  { value: 'big5', label: 'Big5' },
  { value: 'utf-16le', label: 'UTF-16LE' },
  { value: 'utf-16be', label: 'UTF-16BE' },
  { value: 'shift_jis', label: 'Shift_JIS' },
  { value: 'euc-kr', label: 'EUC-KR' },
];
