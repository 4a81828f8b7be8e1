// Comic pages taken from picked files (archives, pictures or the pictures of
// a scanned PDF) and committed as a book of pages. The pictures stay on the
// back end's side as page files: only their names travel, however large they are.
import { invoke } from '../shell/core';
import type { ImportOptions, ImportPayload, TaskResult } from './types';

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

export const extractComicSources = (sourcePaths: string[]) =>
  invoke<ComicSources>('extract_comic_sources', { sourcePaths });

export const importComicSlicesCommit = (defaultTitle: string, pages: ComicSourcePage[], options: ImportOptions) =>
  invoke<TaskResult<ImportPayload>>('import_comic_slices_commit', {
    defaultTitle,
    slices: pages.map((p) => ({ name: p.name, mime: p.mime, ext: p.ext, file: p.file })),
    options,
  });

/** The commit's result with the pictures the extraction left out named first. */
export function withExtractionWarnings(r: TaskResult<ImportPayload>, sources: ComicSources): TaskResult<ImportPayload> {
  if (!sources.warnings.length) return r;
  return { ...r, payload: { ...r.payload, warnings: [...sources.warnings, ...(r.payload.warnings ?? [])] } };
}
