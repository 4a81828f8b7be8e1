'use strict';
// The recognition road for one page: detection (DB) on the page scaled to at
// most maxSideLen (and DET_MAX_SIDE), a crop per box, the direction classifier on the crops, then
// recognition in batches of similar width with CTC decoding over the keys.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const ort = require('onnxruntime-node');
const { readImage, cropQuad, rotate90, rotate180, toPlanar } = require('./image');
const { boxesFromMap } = require('./boxes');

const DET_MEAN = [0.485, 0.456, 0.406];
const DET_STD = [0.229, 0.224, 0.225];
// The models were trained on BGR images: plane 0 is blue.
const BGR = [2, 1, 0];
const HALF = [0.5, 0.5, 0.5];
const REC_H = 48;
const REC_MIN_W = 320;
const REC_MAX_W = 3200;
// Lines per recognition run: three are as fast per line as more, and the
// runtime's working memory grows with the batch.
const REC_BATCH = 3;
const CLS_W = 192;
const CLS_BATCH = 16;
// The detector never sees a page larger than this: its working memory grows
// with the pixels (about 1.3 GB at 2048, under 600 MB at 1024), and at this
// size the text of a page rendered for reading is still well over ten pixels
// high. Recognition always works on crops of the full-size page.
const DET_MAX_SIDE = 1024;

const DEFAULTS = {
  models: null,
  det: 'ch_PP-OCRv4_det_infer.onnx',
  cls: 'ch_ppocr_mobile_v2.0_cls_infer.onnx',
  rec: 'rec_ch_PP-OCRv4_infer.onnx',
  keys: 'dict_chinese.txt',
  maxSideLen: 1024,
  boxScoreThresh: 0.5,
  boxThresh: 0.3,
  unClipRatio: 1.6,
  doAngle: true,
  mostAngle: true,
  numThread: 0,
  // Spinning threads: "auto" (when the machine is quiet), "on" or "off".
  spin: 'auto',
};

// --name=value arguments over the defaults; unknown names are an error.
function parseArgs(argv, here) {
  const o = { ...DEFAULTS };
  for (const arg of argv) {
    const m = /^--([A-Za-z]+)=(.*)$/s.exec(arg);
    if (!m || !(m[1] in DEFAULTS)) throw new Error(`未知参数：${arg}`);
    const [, name, value] = m;
    const def = DEFAULTS[name];
    if (typeof def === 'boolean') {
      o[name] = !(value === '0' || value.toLowerCase() === 'false');
    } else if (typeof def === 'number') {
      const v = Number(value);
      if (!Number.isFinite(v) || v < 0) throw new Error(`参数值无效：${arg}`);
      o[name] = v;
    } else {
      o[name] = value;
    }
  }
  // Relative model folders resolve against the working folder, as given; the
  // default is the folder beside the program.
  o.models = o.models ? path.resolve(o.models) : path.join(here, 'models');
  if (!(o.maxSideLen >= 32)) o.maxSideLen = DEFAULTS.maxSideLen;
  if (!['auto', 'on', 'off'].includes(o.spin)) throw new Error(`参数值无效：--spin=${o.spin}`);
  return o;
}

function loadKeys(file) {
  const text = fs.readFileSync(file, 'utf8');
  const keys = text.split(/\r?\n/);
  if (keys.length && keys[keys.length - 1] === '') keys.pop();
  // Index 0 of the model's output is the CTC blank; the last one a space.
  return ['', ...keys, ' '];
}

const isIdeograph = (ch) => {
  const c = ch.codePointAt(0);
  return (c >= 0x3400 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0x20000 && c <= 0x3134f);
};

// Blank runs of columns in the crop at least `minRun` wide, between inked
// columns, as [start, end) pairs: a column is blank when none of its pixels is
// darker than the middle of the crop's grey range.
function blankRuns(crop, minRun) {
  const { w, h, data } = crop;
  let lo = 255, hi = 0;
  const grey = new Uint8Array(w * h);
  for (let i = 0; i < w * h; i++) {
    const g = (data[i * 4] * 299 + data[i * 4 + 1] * 587 + data[i * 4 + 2] * 114) / 1000;
    grey[i] = g;
    if (g < lo) lo = g;
    if (g > hi) hi = g;
  }
  if (hi - lo < 64) return [];
  const mid = (lo + hi) / 2;
  const runs = [];
  let start = -1, inked = false;
  for (let x = 0; x < w; x++) {
    let blank = true;
    for (let y = 0; y < h && blank; y++) if (grey[y * w + x] < mid) blank = false;
    if (blank && start < 0) start = x;
    if (!blank) {
      if (start >= 0 && inked && x - start >= minRun) runs.push([start, x]);
      start = -1;
      inked = true;
    }
  }
  return runs;
}

// Joins the characters, with a space where a wide blank gap of the crop (more
// than half the line's height) falls between two ideographs: the recogniser
// writes none there, and a heading such as "第一章　山中" needs it.
// `xOf(step)` maps a decoding step to its column in the crop.
function spaceWideGaps(chars, steps, crop, xOf) {
  if (chars.length < 2 || crop.w <= crop.h) return chars.join('');
  const runs = blankRuns(crop, 0.55 * crop.h);
  let out = chars[0];
  for (let i = 1; i < chars.length; i++) {
    const a = xOf(steps[i - 1]), b = xOf(steps[i]);
    const gap = isIdeograph(chars[i - 1]) && isIdeograph(chars[i]) &&
      runs.some(([s, e]) => (s + e) / 2 > a && (s + e) / 2 < b);
    out += (gap ? ' ' : '') + chars[i];
  }
  return out;
}

// The share of the machine's processor time that went unused over `ms`
// milliseconds (0 to 1).
async function idleShare(ms) {
  const total = () => os.cpus().reduce((a, c) => {
    const t = c.times;
    a.idle += t.idle;
    a.all += t.user + t.nice + t.sys + t.idle + t.irq;
    return a;
  }, { idle: 0, all: 0 });
  const before = total();
  await new Promise((resolve) => setTimeout(resolve, ms));
  const after = total();
  const all = after.all - before.all;
  return all > 0 ? (after.idle - before.idle) / all : 1;
}

class Engine {
  static async create(opts) {
    // No memory pattern: it plans one block per input shape, and every page
    // brings new line widths, so the runtime's arena kept growing page by
    // page (past 800 MB over a long book). One thread per core this process
    // may run on: the runtime's own default counts the machine's cores, and
    // its spinning threads slow to a third when a CPU mask or a busy
    // machine leaves fewer.
    // The runtime's threads wait for work by spinning only on a quiet
    // machine: there it makes recognition about 40 % faster (a dense page in
    // 1.3 s instead of 2.1 s on 8 cores), while on a machine that has other
    // work to do (a build, a second engine) spinning threads took the cores
    // from each other: a page's recognition took eight times as long, at six
    // times the CPU time. How idle the cores are at the engine's start decides.
    const spin = opts.spin === 'on' || (opts.spin === 'auto' && (await idleShare(250)) >= 0.5);
    const spinning = spin ? '1' : '0';
    const so = {
      graphOptimizationLevel: 'all', executionMode: 'sequential', logSeverityLevel: 3, enableMemPattern: false,
      extra: { session: { intra_op: { allow_spinning: spinning }, inter_op: { allow_spinning: spinning } } },
    };
    so.intraOpNumThreads = opts.numThread > 0 ? Math.floor(opts.numThread) : os.availableParallelism();
    const model = (name) => path.join(opts.models, name);
    const e = new Engine();
    e.opts = opts;
    e.det = await ort.InferenceSession.create(model(opts.det), so);
    e.rec = await ort.InferenceSession.create(model(opts.rec), so);
    e.cls = opts.doAngle && opts.cls && fs.existsSync(model(opts.cls))
      ? await ort.InferenceSession.create(model(opts.cls), so) : null;
    e.keys = loadKeys(model(opts.keys));
    return e;
  }

  describe() {
    const o = this.opts;
    return `kordo-ocr 1.0.0 ready: det=${o.det} cls=${this.cls ? o.cls : '-'} rec=${o.rec} keys=${o.keys} ` +
      `maxSideLen=${o.maxSideLen}`;
  }

  async detect(img) {
    const scale = Math.min(1, Math.min(this.opts.maxSideLen, DET_MAX_SIDE) / Math.max(img.w, img.h));
    const round32 = (v) => Math.max(32, Math.round((v * scale) / 32) * 32);
    const W = round32(img.w), H = round32(img.h);
    const input = new Float32Array(3 * W * H);
    toPlanar(img, W, H, input, 0, W, W * H, BGR, DET_MEAN, DET_STD);
    const out = await this.det.run({ [this.det.inputNames[0]]: new ort.Tensor('float32', input, [1, 3, H, W]) });
    const map = out[this.det.outputNames[0]];
    const [, , mh, mw] = map.dims;
    return boxesFromMap(map.data, mw, mh, img.w, img.h, {
      thresh: this.opts.boxThresh, boxScoreThresh: this.opts.boxScoreThresh, unClipRatio: this.opts.unClipRatio,
    });
  }

  // 180° turns by the classifier, for every crop or by majority (mostAngle).
  async classify(crops) {
    const turned = new Array(crops.length).fill(false);
    for (let s = 0; s < crops.length; s += CLS_BATCH) {
      const batch = crops.slice(s, s + CLS_BATCH);
      const input = new Float32Array(batch.length * 3 * REC_H * CLS_W);
      batch.forEach((c, i) => {
        const w = Math.min(CLS_W, Math.max(1, Math.ceil((REC_H * c.w) / c.h)));
        toPlanar(c, w, REC_H, input, i * 3 * REC_H * CLS_W, CLS_W, REC_H * CLS_W, BGR, HALF, HALF);
      });
      const out = await this.cls.run({
        [this.cls.inputNames[0]]: new ort.Tensor('float32', input, [batch.length, 3, REC_H, CLS_W]),
      });
      const p = out[this.cls.outputNames[0]].data;
      batch.forEach((_, i) => {
        turned[s + i] = p[i * 2 + 1] > p[i * 2] && p[i * 2 + 1] > 0.9;
      });
    }
    if (this.opts.mostAngle && crops.length) {
      const votes = turned.filter(Boolean).length;
      turned.fill(votes * 2 > crops.length);
    }
    return turned;
  }

  async recognize(crops) {
    const order = crops.map((c, i) => i).sort((a, b) => crops[a].w / crops[a].h - crops[b].w / crops[b].h);
    const results = new Array(crops.length);
    for (let s = 0; s < order.length; s += REC_BATCH) {
      const idx = order.slice(s, s + REC_BATCH);
      let maxRatio = REC_MIN_W / REC_H;
      for (const i of idx) maxRatio = Math.max(maxRatio, crops[i].w / crops[i].h);
      const W = Math.min(REC_MAX_W, Math.ceil(REC_H * maxRatio));
      // Zero is the middle grey after normalisation: the padding the model was trained with.
      const input = new Float32Array(idx.length * 3 * REC_H * W);
      idx.forEach((ci, k) => {
        const c = crops[ci];
        const w = Math.min(W, Math.max(1, Math.ceil((REC_H * c.w) / c.h)));
        toPlanar(c, w, REC_H, input, k * 3 * REC_H * W, W, REC_H * W, BGR, HALF, HALF);
      });
      const out = await this.rec.run({
        [this.rec.inputNames[0]]: new ort.Tensor('float32', input, [idx.length, 3, REC_H, W]),
      });
      const t = out[this.rec.outputNames[0]];
      const [, T, C] = t.dims;
      idx.forEach((ci, k) => {
        const c = crops[ci];
        const { chars, steps, score } = this.ctcDecode(t.data, k * T * C, T, C);
        const w = Math.min(W, Math.max(1, Math.ceil((REC_H * c.w) / c.h)));
        const xOf = (step) => ((step + 0.5) * (W / T) * c.w) / w;
        results[ci] = { text: spaceWideGaps(chars, steps, c, xOf), score };
      });
    }
    return results;
  }

  // Greedy CTC: the best class per step, repeats merged, blanks dropped; the
  // characters with the steps at which they were read.
  ctcDecode(data, base, T, C) {
    const chars = [], steps = [];
    let sum = 0, prev = -1;
    for (let t = 0; t < T; t++) {
      let best = 0, bestP = -Infinity;
      const row = base + t * C;
      for (let c = 0; c < C; c++) {
        const v = data[row + c];
        if (v > bestP) {
          bestP = v;
          best = c;
        }
      }
      if (best !== 0 && best !== prev && best < this.keys.length) {
        chars.push(this.keys[best]);
        steps.push(t);
        sum += bestP;
      }
      prev = best;
    }
    return { chars, steps, score: chars.length ? sum / chars.length : 0 };
  }

  // The reply for one request: { code, data }.
  async run(imagePath) {
    const img = readImage(imagePath);
    const boxes = await this.detect(img);
    if (!boxes.length) return { code: 101, data: '未识别到文字' };
    let crops = boxes.map((b) => {
      const [p0, p1, p2, p3] = b.points;
      const w = Math.max(1, Math.round(Math.max(Math.hypot(p1[0] - p0[0], p1[1] - p0[1]),
                                                Math.hypot(p2[0] - p3[0], p2[1] - p3[1]))));
      const h = Math.max(1, Math.round(Math.max(Math.hypot(p3[0] - p0[0], p3[1] - p0[1]),
                                                Math.hypot(p2[0] - p1[0], p2[1] - p1[1]))));
      const crop = cropQuad(img, b.points, w, h);
      // A tall crop is a vertical column: turned, it reads left to right.
      return h >= 1.5 * w ? rotate90(crop) : crop;
    });
    if (this.cls) {
      const turned = await this.classify(crops);
      crops = crops.map((c, i) => (turned[i] ? rotate180(c) : c));
    }
    const texts = await this.recognize(crops);
    const data = [];
    boxes.forEach((b, i) => {
      const { text, score } = texts[i];
      if (!text.trim()) return;
      data.push({ box: b.points, score: Math.round(score * 1e4) / 1e4, text });
    });
    if (!data.length) return { code: 101, data: '未识别到文字' };
    return { code: 100, data };
  }
}

module.exports = { Engine, parseArgs, spaceWideGaps, DEFAULTS };
