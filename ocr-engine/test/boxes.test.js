'use strict';
// The detector's post-processing and the image bounds, on maps and files made here.
const test = require('node:test');
const assert = require('node:assert');
const { boxesFromMap, convexHull, minAreaRect, sortReadingOrder } = require('../lib/boxes');
const { decodeImage, ImageError } = require('../lib/image');

// A W × H map with the given filled rectangles [x0, y0, x1, y1) at probability p.
function map(W, H, rects, p = 0.9) {
  const m = new Float32Array(W * H);
  for (const [x0, y0, x1, y1] of rects) {
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) m[y * W + x] = p;
  }
  return m;
}

test('the smallest rectangle around a tilted one is that rectangle', () => {
  const pts = [];
  const a = Math.PI / 8;
  for (const [u, v] of [[0, 0], [40, 0], [40, 10], [0, 10], [20, 5], [13, 2]]) {
    pts.push([u * Math.cos(a) - v * Math.sin(a), u * Math.sin(a) + v * Math.cos(a)]);
  }
  const r = minAreaRect(convexHull(pts));
  const [w, h] = [Math.max(r.w, r.h), Math.min(r.w, r.h)];
  assert.ok(Math.abs(w - 40) < 1e-6 && Math.abs(h - 10) < 1e-6, `${r.w} × ${r.h}`);
});

test('regions become boxes grown by the unclip ratio, in page coordinates and reading order', () => {
  // Two lines, the second with two words; a speck too small to be text; a faint region.
  const W = 200, H = 100;
  const m = map(W, H, [[120, 50, 180, 60], [20, 10, 180, 22], [20, 50, 100, 60], [5, 90, 7, 92]]);
  for (let y = 70; y < 80; y++) for (let x = 20; x < 100; x++) m[y * W + x] = 0.35;
  const boxes = boxesFromMap(m, W, H, 400, 200, { thresh: 0.3, boxScoreThresh: 0.5, unClipRatio: 1.5 });
  assert.strictEqual(boxes.length, 3);
  const lefts = boxes.map((b) => b.points[0]);
  assert.deepStrictEqual(lefts.map(([x]) => x < 100), [true, true, false]);
  assert.ok(lefts[0][1] < lefts[1][1]);
  // 160 × 12 pixels (centres 159 × 11 apart) grown by d = 159·11·1.5 / (2·170) ≈ 7.7 on each side, then doubled.
  const [tl, tr, br, bl] = boxes[0].points;
  assert.ok(Math.abs(tr[0] - tl[0] - 2 * (159 + 2 * 7.72)) <= 2, JSON.stringify(boxes[0].points));
  assert.ok(Math.abs(bl[1] - tl[1] - 2 * (11 + 2 * 7.72)) <= 2, JSON.stringify(boxes[0].points));
  assert.deepStrictEqual([br[0] > bl[0], br[1] > tr[1]], [true, true]);
  assert.ok(boxes[0].score > 0.8);
});

test('boxes on one line read left to right even when the right one sits a little higher', () => {
  const box = (x, y) => ({ points: [[x, y], [x + 50, y], [x + 50, y + 20], [x, y + 20]] });
  const order = sortReadingOrder([box(100, 10), box(0, 14), box(0, 60)]).map((b) => b.points[0]);
  assert.deepStrictEqual(order, [[0, 14], [100, 10], [0, 60]]);
});

test('images beyond the bounds or in no known format are refused before decoding', () => {
  const png = (w, h) => {
    const b = Buffer.alloc(64);
    b.writeUInt32BE(0x89504e47, 0);
    b.writeUInt32BE(0x0d0a1a0a, 4);
    b.writeUInt32BE(13, 8);
    b.writeUInt32BE(0x49484452, 12);
    b.writeUInt32BE(w, 16);
    b.writeUInt32BE(h, 20);
    return b;
  };
  for (const [buf, text] of [[png(20000, 20000), '图片尺寸过大'], [png(0, 10), '图片尺寸无效'],
                             [png(100, 100), 'PNG 图片解码失败'], [Buffer.from('plain text'), '不支持的图片格式']]) {
    assert.throws(() => decodeImage(buf), (e) => e instanceof ImageError && e.code === 203 && e.message.includes(text));
  }
});
