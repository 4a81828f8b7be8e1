// A list of rows of different heights where only the rows in view are drawn.
// Heights are guessed until a row has been drawn and measured; the guess of a
// row that was never drawn is all that stands in for it.

/** Where each row starts: tops[k] for row k, tops[n] the whole height. */
export function rowTops(heights: readonly number[]): number[] {
  const tops = new Array<number>(heights.length + 1);
  tops[0] = 0;
  for (let k = 0; k < heights.length; k++) tops[k + 1] = tops[k] + Math.max(0, heights[k]);
  return tops;
}

/**
 * The rows [first, last) that meet the band from `scrollTop` to
 * `scrollTop + viewHeight`, widened by `overscan` pixels on each side.
 */
export function rowsInView(tops: readonly number[], scrollTop: number, viewHeight: number, overscan = 0): { first: number; last: number } {
  const n = tops.length - 1;
  if (n <= 0) return { first: 0, last: 0 };
  const from = Math.max(0, scrollTop - overscan);
  const to = Math.max(from, scrollTop + Math.max(0, viewHeight) + overscan);
  // The first row whose bottom lies below `from`.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > from) hi = mid;
    else lo = mid + 1;
  }
  const first = Math.min(lo, n - 1);
  let last = first;
  while (last < n && tops[last] < to) last++;
  return { first, last: Math.max(last, first + 1) };
}

