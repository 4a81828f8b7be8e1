// Printing a book on a local printer without a dialog, and the printer list.
import { invoke } from '../shell/core';

export interface PrinterInfo {
  name: string;
  isDefault: boolean;
  /** 就绪, 已暂停, 错误, 卡纸, 缺纸, 脱机, 正在打印 or 可用. */
  status: string;
}

export interface PrintOptionsInput {
  /** Null or blank: the system's default printer. */
  printerName: string | null;
  paperSize: 'A4' | 'A5' | 'B5' | 'Letter';
  orientation: 'portrait' | 'landscape';
  copies: number;
  duplex: 'one_sided' | 'two_sided_long_edge' | 'two_sided_short_edge';
  colorMode: 'color' | 'grayscale';
  margins: 'normal' | 'narrow' | 'wide';
  /** For example "1-5, 8"; null or blank prints every page. */
  pageRanges: string | null;
  headerFooter: boolean;
}

export const listPrinters = () => invoke<PrinterInfo[]>('list_printers');

/** Prints the book (found by id, or by the export at `path`), else the PDF at `path`; answers the sentence to show. */
export const printBook = (path: string, bookId: string | null, options: PrintOptionsInput) =>
  invoke<string>('print_book', { path, bookId, options });
