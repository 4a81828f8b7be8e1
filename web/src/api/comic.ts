// Comic pages taken from picked files (archives, pictures or the pictures of
// a scanned PDF) and committed as a book of pages.
import { invoke } from '../shell/core';
import type { ImportOptions, ImportPayload, TaskResult } from './types';

export interface ComicSource {
  name: string;
  mime: string;
  ext: string;
  dataUrl: string;
}

export const extractComicSources = (sourcePaths: string[]) =>
  invoke<ComicSource[]>('extract_comic_sources', { sourcePaths });

export const importComicSlicesCommit = (defaultTitle: string, sources: ComicSource[], options: ImportOptions) =>
  invoke<TaskResult<ImportPayload>>('import_comic_slices_commit', {
    defaultTitle,
    slices: sources.map((s) => ({ name: s.name, mime: s.mime, ext: s.ext, dataBase64: s.dataUrl.slice(s.dataUrl.indexOf(',') + 1) })),
    options,
  });
