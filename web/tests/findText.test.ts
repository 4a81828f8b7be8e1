import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { findInDoc } from '../src/pages/editor/findText';

const schema = getSchema([StarterKit]);
const p = (...parts: (string | [string, string])[]) =>
  schema.node('paragraph', null, parts.map((x) =>
    typeof x === 'string' ? schema.text(x) : schema.text(x[0], [schema.marks[x[1]].create()])));
const doc = schema.node('doc', null, [p('第一段，雨夜。'), p('灯下', ['读书', 'bold'], '的人。'), p('雨夜又来。')]);
const textAt = (r: { from: number; to: number } | null) => (r ? doc.textBetween(r.from, r.to) : null);

describe('finding text in the chapter', () => {
  it('answers document positions that select exactly the match', () => {
    expect(textAt(findInDoc(doc, '雨夜'))).toBe('雨夜');
    expect(textAt(findInDoc(doc, '下读书的'))).toBe('下读书的'); // across marks
  });

  it('goes on from a position and wraps to the first match', () => {
    const first = findInDoc(doc, '雨夜')!;
    const second = findInDoc(doc, '雨夜', first.to)!;
    expect(second.from).toBeGreaterThan(first.from);
    expect(textAt(second)).toBe('雨夜');
    expect(findInDoc(doc, '雨夜', second.to)).toEqual(first);
  });

  it('finds nothing for an absent or empty text, nor across paragraphs', () => {
    expect(findInDoc(doc, '晴天')).toBeNull();
    expect(findInDoc(doc, '')).toBeNull();
    expect(findInDoc(doc, '。灯下')).toBeNull();
  });
});
