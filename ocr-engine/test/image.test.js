'use strict';
// Page images as the engine reads them: every PNG the general decoder reads
// gives the same pixels through the quick road, grey pages stay grey, and the
// geometric steps treat grey and colour alike.
const test = require('node:test');
const assert = require('node:assert');
const { PNG } = require('pngjs');
const { decodeImage, cropQuad, rotate90, rotate180, toPlanar, ImageError } = require('../lib/image');

// A w × h RGBA picture with gradients, edges and (when `alpha`) transparency.
function picture(w, h, { grey = false, alpha = false } = {}) {
  const data = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const r = (x * 37 + y * 11) & 255, g = (x * x + 3 * y) & 255, b = ((x ^ y) * 5) & 255;
      data[i] = r;
      data[i + 1] = grey ? r : g;
      data[i + 2] = grey ? r : b;
      data[i + 3] = alpha ? (x * 255) / (w - 1) : 255;
    }
  }
  return data;
}

// The pixels the general decoder gives, over white, as grey or RGB samples.
function expected(buf) {
  const png = PNG.sync.read(buf);
  const c = png.color ? 3 : 1;
  const out = new Uint8Array(png.width * png.height * c);
  for (let i = 0; i < png.width * png.height; i++) {
    const a = png.data[i * 4 + 3];
    for (let k = 0; k < c; k++) {
      const v = png.data[i * 4 + k];
      out[i * c + k] = a === 255 ? v : Math.round((v * a + 255 * (255 - a)) / 255);
    }
  }
  return { c, data: out };
}

test('every kind of PNG gives the pixels the general decoder gives, grey ones as grey', () => {
  const w = 37, h = 23;
  // Colour types 0, 2, 4 and 6 at 8 bits with every row filter, and 16 bits,
  // which only the general decoder reads.
  const cases = [
    { colorType: 0, grey: true }, { colorType: 2 }, { colorType: 4, grey: true, alpha: true },
    { colorType: 6, alpha: true }, { colorType: 2, bitDepth: 16 },
  ];
  for (const filterType of [0, 1, 2, 3, 4, -1]) {
    for (const { colorType, grey, alpha, bitDepth = 8 } of cases) {
      const png = new PNG({ width: w, height: h, colorType, bitDepth, filterType, inputHasAlpha: true });
      png.data = picture(w, h, { grey, alpha });
      let buf = PNG.sync.write(png, { colorType, bitDepth, filterType, inputHasAlpha: true });
      const want = expected(buf);
      const got = decodeImage(buf);
      const what = `colour type ${colorType}, ${bitDepth} bits, filter ${filterType}`;
      assert.deepStrictEqual([got.w, got.h, got.c], [w, h, grey ? 1 : 3], what);
      assert.deepStrictEqual(Buffer.from(got.data), Buffer.from(want.data), what);
      // Cut short inside the image data: an error, never a half page.
      const idat = buf.indexOf('IDAT');
      buf = Buffer.concat([buf.subarray(0, idat + 4 + 40), Buffer.from('\0\0\0\0IEND\xaeB`\x82', 'latin1')]);
      buf.writeUInt32BE(40, idat - 4);
      assert.throws(() => decodeImage(buf), (e) => e instanceof ImageError && e.code === 203, what);
    }
  }
});

test('a grey image and its colour copy crop, turn and scale to the same planes', () => {
  const w = 30, h = 12;
  const rgba = picture(w, h, { grey: true });
  const grey = { w, h, c: 1, data: new Uint8Array(w * h) };
  const rgb = { w, h, c: 3, data: new Uint8Array(w * h * 3) };
  for (let i = 0; i < w * h; i++) {
    grey.data[i] = rgba[i * 4];
    for (let k = 0; k < 3; k++) rgb.data[i * 3 + k] = rgba[i * 4];
  }
  const planes = (img, tw, th) => {
    const out = new Float32Array(3 * th * (tw + 2));
    toPlanar(img, tw, th, out, 0, tw + 2, th * (tw + 2), [2, 1, 0], [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]);
    return out;
  };
  const quad = [[3.5, 1.2], [26.4, 2.8], [25.9, 10.1], [3.1, 8.7]];
  const steps = [
    (img) => cropQuad(img, quad, 20, 7),
    (img) => rotate90(cropQuad(img, quad, 20, 7)),
    (img) => rotate180(img),
    (img) => img,
  ];
  for (const [k, step] of steps.entries()) {
    const a = step(grey), b = step(rgb);
    assert.deepStrictEqual([a.w, a.h, a.c, b.c], [b.w, b.h, 1, 3], `step ${k}`);
    for (const [tw, th] of [[a.w, a.h], [7, 5], [2 * a.w, 3 * a.h]]) {
      assert.deepStrictEqual(planes(a, tw, th), planes(b, tw, th), `step ${k} at ${tw} × ${th}`);
    }
  }
});
