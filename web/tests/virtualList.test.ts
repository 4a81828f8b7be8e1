import { describe, expect, it } from 'vitest';
import { rowsInView, rowTops } from '../src/lib/virtualList';
import { foldDiff } from '../src/lib/diff';
import type { DiffLine } from '../src/api/types';

describe('virtual list', () => {
  // Rows of 10 px, the third one opened to 100 px.
  const tops = rowTops([10, 10, 100, 10, 10, 10]);

  it('places rows one after another', () => {
    expect(tops).toEqual([0, 10, 20, 120, 130, 140, 150]);
    expect(rowTops([])).toEqual([0]);
  });

  it.each([
    ['the top of the list', 0, 15, 0, { first: 0, last: 2 }],
    ['inside a tall row', 50, 20, 0, { first: 2, last: 3 }],
    ['a band that starts on a row border', 20, 100, 0, { first: 2, last: 3 }],
    ['the overscan on both sides', 50, 20, 35, { first: 1, last: 3 }],
    ['scrolled past the end', 1000, 50, 0, { first: 5, last: 6 }],
    ['a view of no height', 0, 0, 0, { first: 0, last: 1 }],
  ])('finds the rows in view: %s', (_name, scrollTop, height, overscan, want) => {
    expect(rowsInView(tops, scrollTop, height, overscan)).toEqual(want);
  });

  it('draws nothing for an empty list', () => {
    expect(rowsInView(rowTops([]), 0, 500)).toEqual({ first: 0, last: 0 });
  });

  it('draws only a window of a long list', () => {
    const many = rowTops(new Array(3000).fill(36));
    const r = rowsInView(many, 36 * 1500, 720, 400);
    expect(r.last - r.first).toBeLessThan(50);
    expect(r.first).toBeLessThanOrEqual(1500);
    expect(r.last).toBeGreaterThan(1500 + 720 / 36);
  });
});

describe('folded diff', () => {
  const lines = (spec: string): DiffLine[] => spec.split('').map((op, k) => ({ op: op as DiffLine['op'], text: String(k) }));
  const show = (rows: ReturnType<typeof foldDiff>) => rows.map((r) => ('gap' in r ? `(${r.gap})` : r.line.op)).join('');

  it.each([
    ['keeps context around a change and folds the rest', '======-+======', 2, '(4)==-+==(4)'],
    ['no change folds to one gap', '=====', 2, '(5)'],
    ['changes close together share their context', '=-===+=', 2, '=-===+='],
    ['a line between two contexts folds alone', '=-===+=', 1, '=-=(1)=+='],
  ])('%s', (_name, spec, context, want) => {
    expect(show(foldDiff(lines(spec), context))).toBe(want);
  });

  it('stops at its row limit', () => {
    expect(foldDiff(lines('-'.repeat(50)), 2, 10)).toHaveLength(10);
  });
});
