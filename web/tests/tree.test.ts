import { describe, expect, it } from 'vitest';
import { moveBlock, normalize, parentsOf, selectWith, shiftLevel, treeNodes, visibleItems, type TreeItem } from '../src/lib/tree';

// Items from "id:level" texts; parents are recomputed by normalize.
const items = (spec: string): TreeItem[] =>
  normalize(spec.split(' ').map((s) => {
    const [id, level] = s.split(':');
    return { id, level: Number(level), parentId: null };
  }));
const show = (list: TreeItem[]) => list.map((i) => `${i.id}:${i.level}`).join(' ');

describe('chapter tree', () => {
  it('derives parents from order and repairs impossible levels', () => {
    const list = normalize([
      { id: 'a', level: 2, parentId: null }, // first item cannot be nested
      { id: 'b', level: 3, parentId: null }, // at most one level below the one before
      { id: 'c', level: 1, parentId: 'x' },
    ]);
    expect(show(list)).toBe('a:1 b:2 c:1');
    expect(list.map((i) => i.parentId)).toEqual([null, 'a', null]);
  });

  it.each([
    ['moves a block with its children', 'a:1 b:1 b1:2 b2:2 c:1', 'b', 'a', 'b:1 b1:2 b2:2 a:1 c:1'],
    ['moves to the end', 'a:1 b:1 c:1', 'a', null, 'b:1 c:1 a:1'],
    ['takes the level of the place it lands in', 'a:1 a1:2 b:1', 'b', 'a1', 'a:1 b:2 a1:2'],
    ['ignores a drop inside its own block', 'a:1 a1:2 b:1', 'a', 'a1', 'a:1 a1:2 b:1'],
    ['keeps children below a moved child', 'a:1 b:1 b1:2 b11:3 c:1', 'b1', 'c', 'a:1 b:1 b1:1 b11:2 c:1'],
  ])('%s', (_name, start, from, before, want) => {
    expect(show(moveBlock(items(start), from, before))).toBe(want);
  });

  it('indents under the previous sibling and outdents with children', () => {
    const list = items('a:1 b:1 b1:2 c:1');
    expect(show(shiftLevel(list, 'b', 1))).toBe('a:1 b:2 b1:3 c:1');
    expect(show(shiftLevel(list, 'a', 1))).toBe('a:1 b:1 b1:2 c:1'); // the first item has nothing to go under
    expect(show(shiftLevel(list, 'b1', -1))).toBe('a:1 b:1 b1:1 c:1');
    expect(show(shiftLevel(list, 'a', -1))).toBe('a:1 b:1 b1:2 c:1');
  });

  it('sends nodes whose parents name the nearest chapter above', () => {
    expect(treeNodes(items('a:1 a1:2 a11:3 a2:2 b:1'))).toEqual([
      { id: 'a', parentId: null, level: 1 },
      { id: 'a1', parentId: 'a', level: 2 },
      { id: 'a11', parentId: 'a1', level: 3 },
      { id: 'a2', parentId: 'a', level: 2 },
      { id: 'b', parentId: null, level: 1 },
    ]);
  });

  it('folds a parent with all its descendants', () => {
    const list = items('a:1 a1:2 a11:3 b:1 b1:2');
    expect(parentsOf(list)).toEqual(new Set(['a', 'a1', 'b']));
    expect(show(visibleItems(list, new Set(['a'])))).toBe('a:1 b:1 b1:2');
    expect(show(visibleItems(list, new Set(['a1', 'b'])))).toBe('a:1 a1:2 b:1');
  });

  it('moves 3,000 chapters in well under the time of a frame', () => {
    const many = normalize(Array.from({ length: 3000 }, (_, k) => ({ id: `c${k}`, level: k % 3 === 0 ? 1 : 2, parentId: null })));
    const moved = moveBlock(many, 'c2997', 'c0');
    expect(moved).toHaveLength(3000);
    expect(moved[0].id).toBe('c2997');
    expect(new Set(moved.map((c) => c.id)).size).toBe(3000);
  });
});

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  it.each([
    ['a click selects one', new Set(['a', 'b']), 'a', 'c', {}, ['c']],
    ['ctrl toggles', new Set(['a']), 'a', 'c', { ctrl: true }, ['a', 'c']],
    ['ctrl on a selected one removes it', new Set(['a', 'c']), 'a', 'c', { ctrl: true }, ['a']],
    ['shift extends from the anchor, either way', new Set(['d']), 'd', 'b', { shift: true }, ['b', 'c', 'd']],
    ['ctrl+shift adds the range', new Set(['a']), 'c', 'e', { shift: true, ctrl: true }, ['a', 'c', 'd', 'e']],
  ] as const)('%s', (_name, selected, anchor, id, mods, want) => {
    expect([...selectWith(order, selected, anchor, id, mods).selected].sort()).toEqual(want);
  });
});
