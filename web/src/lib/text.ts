// Counting as the program counts: every CJK ideograph, kana or hangul
// syllable is one word, and every run of Latin letters or digits is one.

function isSingle(c: number): boolean {
  return (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0x3040 && c <= 0x30ff) || (c >= 0xac00 && c <= 0xd7af) || (c >= 0x20000 && c <= 0x2a6df);
}

const LETTER = /[\p{L}\p{N}]/u;

export function countWords(text: string): number {
  let count = 0;
  let inRun = false;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (isSingle(c)) {
      count++;
      inRun = false;
      continue;
    }
    const word = c < 0x80 ? /[A-Za-z0-9]/.test(ch) : c >= 0xaa && LETTER.test(ch);
    if (word) {
      if (!inRun) count++;
      inRun = true;
    } else {
      inRun = false;
    }
  }
  return count;
}

/** Reading time in minutes at 400 words a minute, at least one. */
export function readingMinutes(words: number): number {
  return Math.max(1, Math.round(words / 400));
}

export function formatCount(n: number): string {
  return n.toLocaleString('zh-CN');
}

export function formatWords(n: number): string {
  return n >= 10000 ? `${(n / 10000).toFixed(1)} 万字` : `${n.toLocaleString('zh-CN')} 字`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function formatTime(iso: string | null | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString('zh-CN', { hour12: false });
}

/** A title cut to `max` characters with "…", for headings and labels. */
export function shortTitle(title: string, max = 60): string {
  const chars = Array.from(title.trim());
  return chars.length <= max ? chars.join('') : `${chars.slice(0, max).join('').trimEnd()}…`;
}

/**
 * A file name from a book title: characters that file systems refuse become
 * "_", and the name stays well inside the 255-byte limit of a file name.
 */
export function fileNameFromTitle(title: string, extension: string, maxBytes = 180): string {
  const clean = title.replace(/[\\/:*?"<>|\x00-\x1f\x7f]/g, '_').trim().replace(/^\.+/, '') || '未命名';
  const encoder = new TextEncoder();
  let base = '';
  let bytes = 0;
  for (const ch of clean) {
    const n = encoder.encode(ch).length;
    if (bytes + n > maxBytes) break;
    base += ch;
    bytes += n;
  }
  return `${base.trimEnd() || '未命名'}.${extension}`;
}

/** The longest book title the program stores, in characters. */
export const MAX_TITLE_CHARS = 200;

/** Why a book title cannot be stored, or null when it can. */
export function titleProblem(title: string): string | null {
  const t = title.trim();
  if (!t) return '书名不能为空';
  if ([...t].length > MAX_TITLE_CHARS) return `书名太长：最多 ${MAX_TITLE_CHARS} 个字`;
  return null;
}

/**
 * A title typed or pasted into a field, held to `max` characters: the text
 * kept and how many characters were cut off its end (0 when none), so that
 * the field can say so instead of cutting without a word.
 */
export function clampTitle(text: string, max = MAX_TITLE_CHARS): { value: string; cut: number } {
  const chars = [...text];
  if (chars.length <= max) return { value: text, cut: 0 };
  return { value: chars.slice(0, max).join(''), cut: chars.length - max };
}

/** What a title field says after cutting `cut` characters off what was typed or pasted. */
export function titleCutNote(cut: number, max = MAX_TITLE_CHARS): string {
  return `书名最多 ${max} 个字，超出的 ${cut} 个字没有填入。`;
}
