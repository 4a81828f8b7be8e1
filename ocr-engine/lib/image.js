'use strict';
// Page images: bounded decoding of PNG and JPEG into RGBA, and the few
// geometric operations the engine needs (crops along a rotated rectangle,
// quarter turns). Pixels are 8-bit RGBA, rows top to bottom, no padding.

const fs = require('node:fs');
const { PNG } = require('pngjs');
const jpeg = require('jpeg-js');

// A page rendered for recognition is a few million pixels; anything far beyond
// that is no page and would only exhaust memory.
const MAX_PIXELS = 60e6;
const MAX_SIDE = 30000;
const MAX_FILE_BYTES = 256 * 1024 * 1024;

class ImageError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function checkSize(w, h) {
  if (!(w > 0 && h > 0)) throw new ImageError(203, '图片尺寸无效');
  if (w > MAX_SIDE || h > MAX_SIDE || w * h > MAX_PIXELS) {
    throw new ImageError(203, `图片尺寸过大（${w}×${h}）`);
  }
}

// Width and height from the JPEG frame header, or null.
function jpegSize(buf) {
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) {
      i++;
      continue;
    }
    const marker = buf[i + 1];
    if (marker === 0xff) {
      i++;
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    const len = buf.readUInt16BE(i + 2);
    const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (sof) return { h: buf.readUInt16BE(i + 5), w: buf.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  return null;
}

// Transparent pixels become white: scans with an alpha channel are paper.
function flattenAlpha(data) {
  for (let i = 0; i < data.length; i += 4) {
    const a = data[i + 3];
    if (a === 255) continue;
    for (let c = 0; c < 3; c++) data[i + c] = Math.round((data[i + c] * a + 255 * (255 - a)) / 255);
    data[i + 3] = 255;
  }
}

function decodeImage(buf) {
  if (buf.length >= 24 && buf.readUInt32BE(0) === 0x89504e47 && buf.readUInt32BE(12) === 0x49484452) {
    checkSize(buf.readUInt32BE(16), buf.readUInt32BE(20));
    let png;
    try {
      png = PNG.sync.read(buf);
    } catch (e) {
      throw new ImageError(203, `PNG 图片解码失败：${e.message}`);
    }
    flattenAlpha(png.data);
    return { w: png.width, h: png.height, data: png.data };
  }
  if (buf.length >= 4 && buf[0] === 0xff && buf[1] === 0xd8) {
    const size = jpegSize(buf);
    if (!size) throw new ImageError(203, 'JPEG 图片缺少尺寸信息');
    checkSize(size.w, size.h);
    let img;
    try {
      img = jpeg.decode(buf, { useTArray: true, formatAsRGBA: true, maxResolutionInMP: MAX_PIXELS / 1e6,
                               maxMemoryUsageInMB: 1024 });
    } catch (e) {
      throw new ImageError(203, `JPEG 图片解码失败：${e.message}`);
    }
    return { w: img.width, h: img.height, data: img.data };
  }
  throw new ImageError(203, '不支持的图片格式（仅支持 PNG 和 JPEG）');
}

function readImage(path) {
  let st;
  try {
    st = fs.statSync(path);
  } catch (e) {
    throw new ImageError(200, `图片文件不存在：${path}`);
  }
  if (!st.isFile()) throw new ImageError(202, `不是图片文件：${path}`);
  if (st.size > MAX_FILE_BYTES) throw new ImageError(203, '图片文件过大');
  let buf;
  try {
    buf = fs.readFileSync(path);
  } catch (e) {
    throw new ImageError(202, `无法读取图片：${e.message}`);
  }
  return decodeImage(buf);
}

// The crop of the rectangle p0 (top left), p1 (top right), p3 (bottom left),
// sampled bilinearly into a w × h image; outside the page the edge repeats.
function cropQuad(img, quad, w, h) {
  const [p0, p1, , p3] = quad;
  const out = new Uint8Array(w * h * 4);
  const ux = (p1[0] - p0[0]) / w, uy = (p1[1] - p0[1]) / w;
  const vx = (p3[0] - p0[0]) / h, vy = (p3[1] - p0[1]) / h;
  const W = img.w, H = img.h, src = img.data;
  let o = 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let sx = p0[0] + (x + 0.5) * ux + (y + 0.5) * vx - 0.5;
      let sy = p0[1] + (x + 0.5) * uy + (y + 0.5) * vy - 0.5;
      sx = sx < 0 ? 0 : sx > W - 1 ? W - 1 : sx;
      sy = sy < 0 ? 0 : sy > H - 1 ? H - 1 : sy;
      const x0 = Math.floor(sx), y0 = Math.floor(sy);
      const x1 = x0 + 1 < W ? x0 + 1 : x0, y1 = y0 + 1 < H ? y0 + 1 : y0;
      const fx = sx - x0, fy = sy - y0;
      const a = (y0 * W + x0) * 4, b = (y0 * W + x1) * 4, c = (y1 * W + x0) * 4, d = (y1 * W + x1) * 4;
      for (let k = 0; k < 3; k++) {
        const top = src[a + k] + (src[b + k] - src[a + k]) * fx;
        const bottom = src[c + k] + (src[d + k] - src[c + k]) * fx;
        out[o + k] = top + (bottom - top) * fy + 0.5;
      }
      out[o + 3] = 255;
      o += 4;
    }
  }
  return { w, h, data: out };
}

// A quarter turn counter-clockwise: a vertical column reads left to right after it.
function rotate90(img) {
  const { w, h, data } = img;
  const out = new Uint8Array(data.length);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const s = (y * w + x) * 4, d = ((w - 1 - x) * h + y) * 4;
      out[d] = data[s];
      out[d + 1] = data[s + 1];
      out[d + 2] = data[s + 2];
      out[d + 3] = 255;
    }
  }
  return { w: h, h: w, data: out };
}

function rotate180(img) {
  const { w, h, data } = img;
  const out = new Uint8Array(data.length);
  const n = w * h;
  for (let i = 0; i < n; i++) {
    const s = i * 4, d = (n - 1 - i) * 4;
    out[d] = data[s];
    out[d + 1] = data[s + 1];
    out[d + 2] = data[s + 2];
    out[d + 3] = 255;
  }
  return { w, h, data: out };
}

// Writes the image, resized bilinearly to tw × th, into `out` (planar float,
// channels in `order` of R=0, G=1, B=2) as (v / 255 - mean[c]) / std[c],
// starting at `offset`, each plane `stride` wide (the columns past tw keep
// what `out` holds). Shrinking by more than two averages blocks first, so
// thin strokes survive.
function toPlanar(img, tw, th, out, offset, stride, planeSize, order, mean, std) {
  let src = img;
  const fx0 = img.w / tw, fy0 = img.h / th;
  if (fx0 >= 2 || fy0 >= 2) src = shrink(img, Math.max(1, Math.floor(fx0)), Math.max(1, Math.floor(fy0)));
  const W = src.w, H = src.h, data = src.data;
  const sxs = new Float32Array(tw), x0s = new Int32Array(tw), x1s = new Int32Array(tw);
  for (let x = 0; x < tw; x++) {
    let s = (x + 0.5) * (W / tw) - 0.5;
    if (s < 0) s = 0;
    if (s > W - 1) s = W - 1;
    x0s[x] = Math.floor(s);
    x1s[x] = Math.min(x0s[x] + 1, W - 1);
    sxs[x] = s - x0s[x];
  }
  const scale = [], bias = [];
  for (let c = 0; c < 3; c++) {
    scale.push(1 / (255 * std[c]));
    bias.push(-mean[c] / std[c]);
  }
  for (let y = 0; y < th; y++) {
    let sy = (y + 0.5) * (H / th) - 0.5;
    if (sy < 0) sy = 0;
    if (sy > H - 1) sy = H - 1;
    const y0 = Math.floor(sy), y1 = Math.min(y0 + 1, H - 1), fy = sy - y0;
    const r0 = y0 * W * 4, r1 = y1 * W * 4;
    for (let c = 0; c < 3; c++) {
      const k = order[c];
      const base = offset + c * planeSize + y * stride;
      const sc = scale[c], bi = bias[c];
      for (let x = 0; x < tw; x++) {
        const a = r0 + x0s[x] * 4 + k, b = r0 + x1s[x] * 4 + k, cc = r1 + x0s[x] * 4 + k, d = r1 + x1s[x] * 4 + k;
        const fx = sxs[x];
        const top = data[a] + (data[b] - data[a]) * fx;
        const bottom = data[cc] + (data[d] - data[cc]) * fx;
        out[base + x] = (top + (bottom - top) * fy) * sc + bi;
      }
    }
  }
}

// Averages fx × fy blocks.
function shrink(img, fx, fy) {
  const w = Math.max(1, Math.floor(img.w / fx)), h = Math.max(1, Math.floor(img.h / fy));
  const out = new Uint8Array(w * h * 4);
  const sum = new Uint32Array(w * 3);
  const W = img.w, data = img.data, n = fx * fy;
  for (let y = 0; y < h; y++) {
    sum.fill(0);
    for (let dy = 0; dy < fy; dy++) {
      const row = (y * fy + dy) * W * 4;
      for (let x = 0; x < w; x++) {
        let p = row + x * fx * 4;
        for (let dx = 0; dx < fx; dx++, p += 4) {
          sum[x * 3] += data[p];
          sum[x * 3 + 1] += data[p + 1];
          sum[x * 3 + 2] += data[p + 2];
        }
      }
    }
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 4;
      out[o] = sum[x * 3] / n;
      out[o + 1] = sum[x * 3 + 1] / n;
      out[o + 2] = sum[x * 3 + 2] / n;
      out[o + 3] = 255;
    }
  }
  return { w, h, data: out };
}

module.exports = { ImageError, readImage, decodeImage, cropQuad, rotate90, rotate180, toPlanar };
