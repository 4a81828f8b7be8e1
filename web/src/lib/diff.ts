import type { DiffLine } from '../api/types';

/** A row of a folded diff: a line, or a run of unchanged lines left out. */
export type DiffRow = { gap: number } | { line: DiffLine };

/** The most rows one chapter's diff draws. */
export const MAX_DIFF_ROWS = 2000;

/**
 * A line diff with each unchanged run folded down to `context` lines on
 * either side of a change, cut at `limit` rows.
 */
export function foldDiff(lines: readonly DiffLine[], context = 2, limit = MAX_DIFF_ROWS): DiffRow[] {
  const keep = new Uint8Array(lines.length);
  lines.forEach((l, k) => {
    if (l.op === '=') return;
    for (let j = Math.max(0, k - context); j <= Math.min(lines.length - 1, k + context); j++) keep[j] = 1;
  });
  const out: DiffRow[] = [];
  let gap = 0;
  for (let k = 0; k < lines.length && out.length < limit; k++) {
    if (keep[k]) {
      if (gap) out.push({ gap });
      gap = 0;
      out.push({ line: lines[k] });
    } else {
      gap++;
    }
  }
  if (gap && out.length < limit) out.push({ gap });
  return out.slice(0, limit);
}
