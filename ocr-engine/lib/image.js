'use strict';
// Page images: bounded decoding of PNG and JPEG, and the few geometric
// operations the engine needs (crops along a rotated rectangle, quarter
// turns). An image is { w, h, c, data }: c = 1 (grey) or 3 (RGB) 8-bit
// samples a pixel, rows top to bottom, no padding. A grey page stays grey, so
// every step past the decoding handles a third of the samples.

const fs = require('node:fs');
const zlib = require('node:zlib');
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

// Width, height and colour components from the JPEG frame header, or null.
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
    if (sof) return { h: buf.readUInt16BE(i + 5), w: buf.readUInt16BE(i + 7), components: buf[i + 9] };
    i += 2 + len;
  }
  return null;
}

// Pixels with an alpha channel over white paper: scans with one are paper.
// RGBA (or grey and alpha when `grey`) samples in, grey or RGB out.
function overWhite(data, n, inCh, outCh) {
  const out = new Uint8Array(n * outCh);
  const colours = inCh - 1;
  for (let i = 0, s = 0, d = 0; i < n; i++, s += inCh, d += outCh) {
    const a = data[s + colours];
    for (let c = 0; c < outCh; c++) {
      const v = data[s + (colours === 1 ? 0 : c)];
      out[d + c] = a === 255 ? v : Math.round((v * a + 255 * (255 - a)) / 255);
    }
  }
  return out;
}

// Undoes the PNG row filters of `raw` (each row a filter byte and `stride`
// samples, `bpp` bytes a pixel) into `out`.
function unfilter(raw, out, stride, h, bpp) {
  for (let y = 0; y < h; y++) {
    const s = y * (stride + 1) + 1, d = y * stride, p = d - stride;
    const type = raw[s - 1];
    if (type === 0 || (type === 2 && y === 0)) {
      out.set(raw.subarray(s, s + stride), d);
    } else if (type === 1) {
      for (let i = 0; i < stride; i++) out[d + i] = raw[s + i] + (i >= bpp ? out[d + i - bpp] : 0);
    } else if (type === 2) {
      for (let i = 0; i < stride; i++) out[d + i] = raw[s + i] + out[p + i];
    } else if (type === 3) {
      for (let i = 0; i < stride; i++) {
        const left = i >= bpp ? out[d + i - bpp] : 0, up = y > 0 ? out[p + i] : 0;
        out[d + i] = raw[s + i] + ((left + up) >> 1);
      }
    } else if (type === 4) {
      for (let i = 0; i < stride; i++) {
        const a = i >= bpp ? out[d + i - bpp] : 0, b = y > 0 ? out[p + i] : 0;
        const c = i >= bpp && y > 0 ? out[p + i - bpp] : 0;
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        out[d + i] = raw[s + i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
      }
    } else {
      throw new ImageError(203, `PNG 图片解码失败：未知的行过滤方式 ${type}`);
    }
  }
}

// The common PNG of a page (8-bit grey or RGB, with or without alpha, not
// interlaced, no transparent colour) read with the system's zlib; null for
// any other, which the general decoder reads.
function decodePlainPng(buf) {
  let pos = 8, head = null;
  const data = [];
  while (pos + 12 <= buf.length) {
    const len = buf.readUInt32BE(pos), type = buf.toString('latin1', pos + 4, pos + 8);
    const start = pos + 8;
    if (start + len + 4 > buf.length) return null;
    if (type === 'IHDR' && len >= 13) {
      head = { w: buf.readUInt32BE(start), h: buf.readUInt32BE(start + 4), depth: buf[start + 8],
               colour: buf[start + 9], interlace: buf[start + 12] };
    } else if (type === 'IDAT') {
      data.push(buf.subarray(start, start + len));
    } else if (type === 'tRNS') {
      return null;
    } else if (type === 'IEND') {
      break;
    }
    pos = start + len + 4;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 };
  if (!head || head.depth !== 8 || head.interlace !== 0 || !(head.colour in channels) || !data.length) return null;
  const { w, h } = head, bpp = channels[head.colour];
  checkSize(w, h);
  const stride = w * bpp, size = (stride + 1) * h;
  let raw;
  try {
    raw = zlib.inflateSync(Buffer.concat(data), { maxOutputLength: size });
  } catch (e) {
    throw new ImageError(203, `PNG 图片解码失败：${e.message}`);
  }
  if (raw.length < size) throw new ImageError(203, 'PNG 图片解码失败：图像数据不完整');
  const pixels = new Uint8Array(stride * h);
  unfilter(raw, pixels, stride, h, bpp);
  if (bpp === 1 || bpp === 3) return { w, h, c: bpp, data: pixels };
  return { w, h, c: bpp - 1, data: overWhite(pixels, w * h, bpp, bpp - 1) };
}

function decodeImage(buf) {
  if (buf.length >= 24 && buf.readUInt32BE(0) === 0x89504e47 && buf.readUInt32BE(12) === 0x49484452) {
    checkSize(buf.readUInt32BE(16), buf.readUInt32BE(20));
    const plain = decodePlainPng(buf);
    if (plain) return plain;
    let png;
    try {
      png = PNG.sync.read(buf);
    } catch (e) {
      throw new ImageError(203, `PNG 图片解码失败：${e.message}`);
    }
    const c = png.color ? 3 : 1;
    return { w: png.width, h: png.height, c, data: overWhite(png.data, png.width * png.height, 4, c) };
  }
  if (buf.length >= 4 && buf[0] === 0xff && buf[1] === 0xd8) {
    const size = jpegSize(buf);
    if (!size) throw new ImageError(203, 'JPEG 图片缺少尺寸信息');
    checkSize(size.w, size.h);
    let img;
    try {
      img = jpeg.decode(buf, { useTArray: true, formatAsRGBA: false, maxResolutionInMP: MAX_PIXELS / 1e6,
                               maxMemoryUsageInMB: 1024 });
    } catch (e) {
      throw new ImageError(203, `JPEG 图片解码失败：${e.message}`);
    }
    if (size.components !== 1) return { w: img.width, h: img.height, c: 3, data: img.data };
    const n = img.width * img.height, grey = new Uint8Array(n);
    for (let i = 0; i < n; i++) grey[i] = img.data[i * 3];
    return { w: img.width, h: img.height, c: 1, data: grey };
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
  const C = img.c;
  const out = new Uint8Array(w * h * C);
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
      const a = (y0 * W + x0) * C, b = (y0 * W + x1) * C, c = (y1 * W + x0) * C, d = (y1 * W + x1) * C;
      for (let k = 0; k < C; k++) {
        const top = src[a + k] + (src[b + k] - src[a + k]) * fx;
        const bottom = src[c + k] + (src[d + k] - src[c + k]) * fx;
        out[o + k] = top + (bottom - top) * fy + 0.5;
      }
      o += C;
    }
  }
  return { w, h, c: C, data: out };
}

// A quarter turn counter-clockwise: a vertical column reads left to right after it.
function rotate90(img) {
  const { w, h, c: C, data } = img;
  const out = new Uint8Array(data.length);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const s = (y * w + x) * C, d = ((w - 1 - x) * h + y) * C;
      for (let k = 0; k < C; k++) out[d + k] = data[s + k];
    }
  }
  return { w: h, h: w, c: C, data: out };
}

function rotate180(img) {
  const { w, h, c: C, data } = img;
  const out = new Uint8Array(data.length);
  const n = w * h;
  for (let i = 0; i < n; i++) {
    const s = i * C, d = (n - 1 - i) * C;
    for (let k = 0; k < C; k++) out[d + k] = data[s + k];
  }
  return { w, h, c: C, data: out };
}

// Writes the image, resized bilinearly to tw × th, into `out` (planar float,
// channels in `order` of R=0, G=1, B=2) as (v / 255 - mean[c]) / std[c],
// starting at `offset`, each plane `stride` wide (the columns past tw keep
// what `out` holds). A grey image is sampled once for its three planes.
// Shrinking by more than two averages blocks first, so thin strokes survive.
function toPlanar(img, tw, th, out, offset, stride, planeSize, order, mean, std) {
  let src = img;
  const fx0 = img.w / tw, fy0 = img.h / th;
  if (fx0 >= 2 || fy0 >= 2) src = shrink(img, Math.max(1, Math.floor(fx0)), Math.max(1, Math.floor(fy0)));
  const W = src.w, H = src.h, C = src.c, data = src.data;
  const sxs = new Float32Array(tw), x0s = new Int32Array(tw), x1s = new Int32Array(tw);
  for (let x = 0; x < tw; x++) {
    let s = (x + 0.5) * (W / tw) - 0.5;
    if (s < 0) s = 0;
    if (s > W - 1) s = W - 1;
    const x0 = Math.floor(s);
    x0s[x] = x0 * C;
    x1s[x] = Math.min(x0 + 1, W - 1) * C;
    sxs[x] = s - x0;
  }
  const scale = [], bias = [];
  for (let c = 0; c < 3; c++) {
    scale.push(1 / (255 * std[c]));
    bias.push(-mean[c] / std[c]);
  }
  const [s0, s1, s2] = scale, [b0, b1, b2] = bias;
  for (let y = 0; y < th; y++) {
    let sy = (y + 0.5) * (H / th) - 0.5;
    if (sy < 0) sy = 0;
    if (sy > H - 1) sy = H - 1;
    const y0 = Math.floor(sy), y1 = Math.min(y0 + 1, H - 1), fy = sy - y0;
    const r0 = y0 * W * C, r1 = y1 * W * C;
    const base = offset + y * stride;
    if (C === 1) {
      for (let x = 0; x < tw; x++) {
        const a = r0 + x0s[x], b = r0 + x1s[x], cc = r1 + x0s[x], d = r1 + x1s[x];
        const fx = sxs[x];
        const top = data[a] + (data[b] - data[a]) * fx;
        const v = top + (data[cc] + (data[d] - data[cc]) * fx - top) * fy;
        out[base + x] = v * s0 + b0;
        out[base + planeSize + x] = v * s1 + b1;
        out[base + 2 * planeSize + x] = v * s2 + b2;
      }
      continue;
    }
    for (let c = 0; c < 3; c++) {
      const k = order[c];
      const row = base + c * planeSize;
      const sc = scale[c], bi = bias[c];
      for (let x = 0; x < tw; x++) {
        const a = r0 + x0s[x] + k, b = r0 + x1s[x] + k, cc = r1 + x0s[x] + k, d = r1 + x1s[x] + k;
        const fx = sxs[x];
        const top = data[a] + (data[b] - data[a]) * fx;
        const bottom = data[cc] + (data[d] - data[cc]) * fx;
        out[row + x] = (top + (bottom - top) * fy) * sc + bi;
      }
    }
  }
}

// Averages fx × fy blocks.
function shrink(img, fx, fy) {
  const C = img.c;
  const w = Math.max(1, Math.floor(img.w / fx)), h = Math.max(1, Math.floor(img.h / fy));
  const out = new Uint8Array(w * h * C);
  const sum = new Uint32Array(w * C);
  const W = img.w, data = img.data, n = fx * fy;
  for (let y = 0; y < h; y++) {
    sum.fill(0);
    for (let dy = 0; dy < fy; dy++) {
      const row = (y * fy + dy) * W * C;
      for (let x = 0; x < w; x++) {
        let p = row + x * fx * C;
        for (let dx = 0; dx < fx; dx++) {
          for (let k = 0; k < C; k++) sum[x * C + k] += data[p++];
        }
      }
    }
    const o = y * w * C;
    for (let i = 0; i < w * C; i++) out[o + i] = sum[i] / n;
  }
  return { w, h, c: C, data: out };
}

module.exports = { ImageError, readImage, decodeImage, cropQuad, rotate90, rotate180, toPlanar };
