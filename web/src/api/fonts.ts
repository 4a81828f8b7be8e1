// The installed-font list and the export preflight.
import { invoke } from '../shell/core';
import type { EpubExportOptions } from './types';

export interface SystemFont {
  family: string;
  file: string;
  path: string;
  format: 'ttf' | 'ttc' | 'otf';
}

export interface PreflightItem {
  level: 'pass' | 'warn' | 'error';
  code: string;
  message: string;
}

export const listSystemFonts = (refresh = false) => invoke<SystemFont[]>('list_system_fonts', { refresh });
export const exportPreflight = (bookId: string, options: EpubExportOptions | null) =>
  invoke<PreflightItem[]>('export_preflight', { bookId, options });
