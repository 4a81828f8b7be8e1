// The chapter tree as the editor holds it: one flat list in book order, each
// entry with its level. Parents follow from the order: a chapter's parent is
// the nearest earlier chapter one level up. Moves take a chapter with its
// descendants (its block).

export interface TreeItem {
  id: string;
  level: number;
  parentId: string | null;
}

/** End (exclusive) of the block that starts at `index`: the item and its descendants. */
export function blockEnd<T extends TreeItem>(items: readonly T[], index: number): number {
  const level = items[index].level;
  let end = index + 1;
  while (end < items.length && items[end].level > level) end++;
  return end;
}

/**
 * Levels made consistent: the first item is level 1 and no item is more than
 * one level below the item before it; parents are recomputed from the order.
 */
export function normalize<T extends TreeItem>(items: readonly T[]): T[] {
  const out: T[] = [];
  const lastAt: (string | null)[] = [];
  let prev = 0;
  for (const item of items) {
    const level = Math.max(1, Math.min(item.level, prev + 1));
    const parentId = level > 1 ? lastAt[level - 1] ?? null : null;
    lastAt[level] = item.id;
    lastAt.length = level + 1;
    prev = level;
    out.push(item.level === level && item.parentId === parentId ? item : { ...item, level, parentId });
  }
  return out;
}

/**
 * Moves the block of `fromId` so that it lands before the item `beforeId`
 * (null: at the end), taking the level of the place it lands in. Answers the
 * list unchanged when the target lies inside the block itself.
 */
export function moveBlock<T extends TreeItem>(items: readonly T[], fromId: string, beforeId: string | null): T[] {
  const from = items.findIndex((i) => i.id === fromId);
  if (from < 0) return [...items];
  const end = blockEnd(items, from);
  const block = items.slice(from, end);
  if (beforeId !== null && block.some((i) => i.id === beforeId)) return [...items];
  const rest = [...items.slice(0, from), ...items.slice(end)];
  let at = beforeId === null ? rest.length : rest.findIndex((i) => i.id === beforeId);
  if (at < 0) at = rest.length;
  // The block takes the level of the item it lands before (or of the one
  // above when it lands last); its descendants keep their depth below it.
  const anchor = at < rest.length ? rest[at] : rest[at - 1];
  const target = anchor ? anchor.level : 1;
  const shift = target - block[0].level;
  const moved = block.map((i) => ({ ...i, level: i.level + shift }));
  return normalize([...rest.slice(0, at), ...moved, ...rest.slice(at)]);
}

/** Indents (+1) or outdents (-1) the block of `id`. */
export function shiftLevel<T extends TreeItem>(items: readonly T[], id: string, delta: 1 | -1): T[] {
  const from = items.findIndex((i) => i.id === id);
  if (from < 0) return [...items];
  const end = blockEnd(items, from);
  const level = items[from].level + delta;
  if (level < 1) return [...items];
  if (delta > 0 && (from === 0 || items[from - 1].level < items[from].level)) return [...items];
  const out = items.map((i, k) => (k >= from && k < end ? { ...i, level: i.level + delta } : i));
  return normalize(out);
}

/** The nodes apply_chapter_tree takes, in order. */
export function treeNodes(items: readonly TreeItem[]): { id: string; parentId: string | null; level: number }[] {
  return normalize(items).map((i) => ({ id: i.id, parentId: i.parentId, level: i.level }));
}

/** Items shown when the blocks of `collapsed` ids are folded. */
export function visibleItems<T extends TreeItem>(items: readonly T[], collapsed: ReadonlySet<string>): T[] {
  if (collapsed.size === 0) return items as T[];
  const out: T[] = [];
  let hideBelow = Infinity;
  for (const item of items) {
    if (item.level > hideBelow) continue;
    hideBelow = Infinity;
    out.push(item);
    if (collapsed.has(item.id)) hideBelow = item.level;
  }
  return out;
}

/** Ids that have children (can fold). */
export function parentsOf(items: readonly TreeItem[]): Set<string> {
  const out = new Set<string>();
  for (let k = 0; k + 1 < items.length; k++) {
    if (items[k + 1].level > items[k].level) out.add(items[k].id);
  }
  return out;
}

/**
 * Selection with the usual modifiers: plain click selects one, Ctrl toggles,
 * Shift extends from the anchor over the visible order.
 */
export function selectWith(
  order: readonly string[],
  selected: ReadonlySet<string>,
  anchor: string | null,
  id: string,
  mods: { ctrl?: boolean; shift?: boolean },
): { selected: Set<string>; anchor: string } {
  if (mods.shift && anchor !== null) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a < b ? [a, b] : [b, a];
      const next = mods.ctrl ? new Set(selected) : new Set<string>();
      for (let k = lo; k <= hi; k++) next.add(order[k]);
      return { selected: next, anchor };
    }
  }
  if (mods.ctrl) {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return { selected: next, anchor: id };
  }
  return { selected: new Set([id]), anchor: id };
}
