// Finds text in a ProseMirror document: the positions of the first match at
// or after `from`, searching within text blocks.
import type { Node as PMNode } from '@tiptap/pm/model';

export function findInDoc(doc: PMNode, query: string, from = 0): { from: number; to: number } | null {
  const q = query.toLowerCase();
  if (!q) return null;
  let found: { from: number; to: number } | null = null;
  let wrapped: { from: number; to: number } | null = null;
  doc.descendants((node, pos) => {
    if (found) return false;
    if (!node.isTextblock) return true;
    // Text of the block with the document position of each character.
    let text = '';
    const at: number[] = [];
    node.forEach((child, offset) => {
      if (child.isText) {
        for (let k = 0; k < child.text!.length; k++) {
          at.push(pos + 1 + offset + k);
        }
        text += child.text;
      }
    });
    const lower = text.toLowerCase();
    let k = lower.indexOf(q);
    while (k >= 0) {
      const hit = { from: at[k], to: at[k + q.length - 1] + 1 };
      if (hit.from >= from) {
        found = hit;
        return false;
      }
      if (!wrapped) wrapped = hit;
      k = lower.indexOf(q, k + 1);
    }
    return false;
  });
  return found ?? wrapped;
}
