import type { AppError } from '../shell/core';

/** An error as the pages show it: a plain sentence, and the technical part apart. */
export interface ErrorWords {
  text: string;
  detail: string;
}

// A last bracketed part that carries machine words: a library's code and text,
// an errno ("(os error 2)"), an English message.
const TRAILING_DETAIL = /\s*[（(]([^（()）]*[A-Za-z][^（()）]*)[）)]\s*$/;

/** Splits a failure into what the user reads and what goes under "详情". */
export function errorWords(error: unknown): ErrorWords {
  let message: string;
  let code = '';
  if (typeof error === 'string') message = error;
  else if (error && typeof error === 'object' && 'message' in error) {
    message = String((error as AppError).message);
    if ('code' in error) code = String((error as AppError).code ?? '');
  } else if (error instanceof Error) message = error.message;
  else message = String(error);

  const details: string[] = [];
  let text = message.trim();
  const m = TRAILING_DETAIL.exec(text);
  if (m && m.index > 0) {
    details.push(m[1].trim());
    text = text.slice(0, m.index).replace(/[：:，,]\s*$/, '');
  }
  if (!text) text = '操作失败';
  if (code && !/^[\u4e00-\u9fff]/.test(code)) details.push(`错误代码：${code}`);
  return { text, detail: details.join('\n') };
}
