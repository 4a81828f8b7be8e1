// Comic pages taken from picked files (archives, pictures or the pictures of
// a scanned PDF) and committed as a book of pages. The pictures stay on the
// back end's side as page files: only their names travel, however large they are.
import { invoke } from '../shell/core';
import type { ImportOptions, ImportPayload, TaskResult } from './types';
import type { PhasePlan } from '../lib/progress';

export interface ComicSourcePage {
  name: string;
  mime: string;
  ext: string;
  /** The page file, as the back end named it. */
  file: string;
  size: number;
}

export interface ComicSources {
  pages: ComicSourcePage[];
  /** A picture left out, each with its reason. */
  warnings: string[];
}

/**
 * Takes the pictures out of the picked files as page files, under the task
 * `taskId`: it sends 「第 N/M 页」 as it goes and stops when cancelled.
 */
export const extractComicSources = (sourcePaths: string[], taskId: string) =>
  invoke<ComicSources>('extract_comic_sources', { sourcePaths, pageFiles: true, taskId });

export const importComicSlicesCommit = (defaultTitle: string, pages: ComicSourcePage[], options: ImportOptions, taskId: string) =>
  invoke<TaskResult<ImportPayload>>('import_comic_slices_commit', {
    defaultTitle,
    slices: pages.map((p) => ({ name: p.name, mime: p.mime, ext: p.ext, file: p.file })),
    options,
    taskId,
  });

/**
 * One bar over the extraction (「第 N/M 页」), the commit's check of the
 * pages and its own two steps: each of them counts from 0 again.
 */
export const COMIC_PHASES: PhasePlan = {
  extract: [0, 80],
  check: [80, 92],
  parse: [92, 95],
  write: [95, 100],
};

/** The commit's result with the pictures the extraction left out named first. */
export function withExtractionWarnings(r: TaskResult<ImportPayload>, sources: ComicSources): TaskResult<ImportPayload> {
  if (!sources.warnings.length) return r;
  return { ...r, payload: { ...r.payload, warnings: [...sources.warnings, ...(r.payload.warnings ?? [])] } };
}
