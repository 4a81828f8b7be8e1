'use strict';
// The recognition road for one page: detection (DB) on the page scaled to at
// most maxSideLen (and DET_MAX_SIDE), a crop per box, the direction
// classifier on the crops, then recognition of the lines side by side in the
// readers' worker threads (reader.js).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const ort = require('onnxruntime-node');
const { readImage, cropQuad, rotate90, rotate180, toPlanar } = require('./image');
const { boxesFromMap } = require('./boxes');
const { Readers, spaceWideGaps, BGR, HALF, REC_H } = require('./reader');

const DET_MEAN = [0.485, 0.456, 0.406];
const DET_STD = [0.229, 0.224, 0.225];
// The classifier sees a line as the recogniser does, cut at this width.
const CLS_W = 192;
const CLS_BATCH = 16;
// Readers at most: each holds a session of the recogniser (about 60 MB).
const MAX_READERS = 4;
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
    // page (past 800 MB over a long book). The detector and the classifier
    // run with one thread per core this process may run on (the runtime's
    // own default counts the machine's cores, and its spinning threads slow
    // to a third when a CPU mask or a busy machine leaves fewer); the
    // recogniser runs as that many readers of one thread each (reader.js).
    // The runtime's threads wait for work by spinning only on a quiet
    // machine: there it made a page about 40 % faster, while on a machine
    // that has other work to do (a build, a second engine) spinning threads
    // took the cores from each other: a page took eight times as long, at six
    // times the CPU time. How idle the cores are at the engine's start decides.
    const spin = opts.spin === 'on' || (opts.spin === 'auto' && (await idleShare(250)) >= 0.5);
    const spinning = spin ? '1' : '0';
    const so = {
      graphOptimizationLevel: 'all', executionMode: 'sequential', logSeverityLevel: 3, enableMemPattern: false,
      extra: { session: { intra_op: { allow_spinning: spinning }, inter_op: { allow_spinning: spinning } } },
    };
    const threads = opts.numThread > 0 ? Math.floor(opts.numThread) : os.availableParallelism();
    so.intraOpNumThreads = threads;
    const model = (name) => path.join(opts.models, name);
    const e = new Engine();
    e.opts = opts;
    // The readers load their models in their threads while this one loads the detector's.
    const readers = Readers.create(Math.min(threads, MAX_READERS), model(opts.rec), loadKeys(model(opts.keys)),
                                   { ...so, intraOpNumThreads: 1 });
    readers.catch(() => {});
    e.det = await ort.InferenceSession.create(model(opts.det), so);
    e.cls = opts.doAngle && opts.cls && fs.existsSync(model(opts.cls))
      ? await ort.InferenceSession.create(model(opts.cls), so) : null;
    e.readers = await readers;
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

  // 180° turns by the classifier, for every crop or by majority (mostAngle):
  // a majority is known once more than half the crops voted one way, and
  // the crops past it are not classified.
  async classify(crops) {
    const turned = new Array(crops.length).fill(false);
    let up = 0, down = 0;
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
        if (turned[s + i]) down++;
        else up++;
      });
      if (this.opts.mostAngle && (2 * up >= crops.length || 2 * down > crops.length)) break;
    }
    if (this.opts.mostAngle && crops.length) turned.fill(down * 2 > crops.length);
    return turned;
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
    const texts = await this.readers.read(crops);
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
