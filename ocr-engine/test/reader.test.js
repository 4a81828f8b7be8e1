'use strict';
// The spaces a line's reading gets from the gaps of its crop, on crops drawn
// here: a character is a block of ink, and the recogniser's reading is given
// as the characters with the columns at which they were read.
const test = require('node:test');
const assert = require('node:assert');
const { spaceWideGaps } = require('../lib/reader');

// A grey crop `h` high with a block of ink per character of `layout`; the
// blank columns before each character are given by `gapBefore(i, ch)`.
// Characters in `unseen` are drawn but not read (a space the recogniser
// wrote is read with no ink of its own).
function line(layout, { h = 24, glyph = 8, gapBefore }) {
  const cols = [];
  const chars = [], steps = [];
  let x = 4;
  [...layout].forEach((ch, i) => {
    if (ch === ' ') {
      chars.push(' ');
      steps.push(x);
      return;
    }
    if (i > 0) x += gapBefore(i, ch);
    cols.push([x, x + glyph]);
    chars.push(ch);
    steps.push(x + glyph / 2);
    x += glyph;
  });
  const w = x + 4;
  const data = new Uint8Array(w * h).fill(235);
  for (const [a, b] of cols) {
    for (let y = 6; y < h - 6; y++) for (let c = a; c < b; c++) data[y * w + c] = 30;
  }
  return { chars, steps, crop: { w, h, c: 1, data } };
}

const read = ({ chars, steps, crop }) => spaceWideGaps(chars, steps, crop, (s) => s);

test('a space goes where the crop shows a gap wider than its letters\' own, and nowhere else', () => {
  // Words whose letters stand 2 columns apart: a word space of 8 columns is
  // one; a line of ideographs takes only a gap over half the line's height.
  const cases = [
    // [reading as drawn, gap between letters, gap between words, the text]
    ['the|following|terms', 2, 8, 'the following terms'],
    ['rights,|we|need', 2, 7, 'rights, we need'],
    ['Windows|95', 2, 9, 'Windows 95'],
    // Letters set loosely, as in a Latin name within Chinese text: their
    // gaps are the line's letter gap, however wide, and take no space.
    ['UDP', 5, 0, 'UDP'],
    // Leader dots stand apart but are not words.
    ['....', 9, 0, '....'],
    // Figures stand as far apart as words where a narrow one leaves room
    // beside it: a number, a time, an address take no space.
    ['Port|3731|1', 2, 8, 'Port 37311'],
    ['meet|at|4|:24', 2, 8, 'meet at 4:24'],
    // Ideographs a little apart stay together; a wide gap is a space.
    ['第一章|山中', 3, 14, '第一章 山中'],
    ['第一章山中', 6, 0, '第一章山中'],
    // An ideograph and a Latin word: CJK text takes no word space.
    ['用|shell|来', 2, 8, '用shell来'],
  ];
  for (const [drawn, letterGap, wordGap, want] of cases) {
    const layout = drawn.replaceAll('|', '');
    const breaks = new Set();
    let k = 0;
    for (const ch of drawn) {
      if (ch === '|') breaks.add(k);
      else k++;
    }
    const got = read(line(layout, { gapBefore: (i) => (breaks.has(i) ? wordGap : letterGap) }));
    assert.strictEqual(got, want, drawn);
  }
});

test('a space the recogniser wrote is kept and not doubled', () => {
  const l = line('of each', { gapBefore: (i) => (i === 3 ? 8 : 2) });
  assert.strictEqual(read(l), 'of each');
});

test('a crop with no contrast or a single character gets no space', () => {
  const flat = line('abcd', { gapBefore: (i) => (i === 2 ? 10 : 2) });
  flat.crop.data.fill(200);
  assert.strictEqual(read(flat), 'abcd');
  const one = line('a', { gapBefore: () => 0 });
  assert.strictEqual(read(one), 'a');
});
