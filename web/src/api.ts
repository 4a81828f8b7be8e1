// Typed wrappers of the program's commands used by the pages.
import { invoke } from './shell/core';

export interface AppInfo {
  version: string;
  dataDir: string;
  dbFile: string;
  exportsDir: string;
  appDir: string;
  portable: boolean;
  company: string;
  website: string;
  [marker: string]: unknown;
}

export interface Book {
  id: string;
  title: string;
  author?: string | null;
  wordCount?: number;
  updatedAt: string;
  [field: string]: unknown;
}

export const appInfo = () => invoke<AppInfo>('app_info');
export const listBooks = () => invoke<Book[]>('list_books');
export const openDataDir = () => invoke<string>('open_data_dir');
export const openExportsDir = () => invoke<string>('open_exports_dir');
export const openLogsDir = () => invoke<string>('open_logs_dir');
export const openAppDir = () => invoke<string>('open_app_dir');
export const openPathInDesktop = (target: string) => invoke<null>('open_path', { target });
