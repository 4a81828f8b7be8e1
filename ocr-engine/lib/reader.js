'use strict';
// Recognition of text-line crops, each in a worker thread of its own: a
// crop scaled to the recogniser's height, one line a run, CTC decoding over
// the keys. Each worker's runtime session has one thread, so that the lines
// of a page are read side by side, one a core, and no runtime thread ever
// waits on another (on a busy machine the runtime's threads, waiting for
// each other after every step of the network, kept two cores barely busier
// than one). One line a run costs less than a batch of lines of similar
// width: a batch's working memory outgrows the processor's caches.

const { parentPort, workerData, Worker } = require('node:worker_threads');
const path = require('node:path');
const { toPlanar } = require('./image');

// The models were trained on BGR images: plane 0 is blue.
const BGR = [2, 1, 0];
const HALF = [0.5, 0.5, 0.5];
const REC_H = 48;
const REC_MIN_W = 320;
const REC_MAX_W = 3200;
const PAD_GROUP = 3;

const isIdeograph = (ch) => {
  const c = ch.codePointAt(0);
  return (c >= 0x3400 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0x20000 && c <= 0x3134f);
};

// Blank runs of columns in the crop between inked columns, as [start, end)
// pairs: a column is blank when none of its pixels is darker than the middle
// of the crop's grey range.
function blankRuns(crop) {
  const { w, h, c, data } = crop;
  let lo = 255, hi = 0;
  const grey = c === 1 ? data : new Uint8Array(w * h);
  for (let i = 0; i < w * h; i++) {
    const g = c === 1 ? data[i] : (data[i * 3] * 299 + data[i * 3 + 1] * 587 + data[i * 3 + 2] * 114) / 1000;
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
      if (start >= 0 && inked) runs.push([start, x]);
      start = -1;
      inked = true;
    }
  }
  return runs;
}

// CJK radicals and punctuation, kana, ideographs, full-width forms: text
// that takes no spaces between its characters.
const isWide = (ch) => {
  const c = ch.codePointAt(0);
  return (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
    (c >= 0xff00 && c <= 0xffef) || (c >= 0x20000 && c <= 0x3134f);
};
const isLetter = (ch) => /\p{L}/u.test(ch) && !isWide(ch);
const isDigit = (ch) => /\p{N}/u.test(ch) && !isWide(ch);
// Where a Latin line may take a word space: between letters, a letter and a
// digit, after a closing mark before a letter, before an opening mark. Not
// between digits nor around a stop or a colon within them: figures are set
// as wide as each other, and a narrow one ("1") stands as far from the next
// as words do ("37311", "4:24", "127.0.0.1").
const wordBreak = (p, q) => {
  const word = (ch) => isLetter(ch) || isDigit(ch);
  return (word(p) && word(q) && !(isDigit(p) && isDigit(q))) || (/[,.;:!?)\]}”’"']/u.test(p) && isLetter(q)) ||
    (word(p) && /[(\[{“‘"']/u.test(q));
};

// Joins the characters, with a space where the crop shows one and the
// recogniser wrote none: between two ideographs, a blank gap wider than half
// the line's height (a heading such as "第一章　山中" needs it); between
// Latin words, a blank gap well wider than the gaps between the line's Latin
// letters and than a fifth of the line's height (the recogniser often runs
// the words of a line at 150 dpi together: a word space there is a quarter
// of the line's height or more, a gap between letters a sixth at most).
// Only characters that are not CJK take a word space (wordBreak), and a row
// of leader dots none.
// `xOf(step)` maps a decoding step to its column in the crop.
function spaceWideGaps(chars, steps, crop, xOf) {
  if (chars.length < 2 || crop.w <= crop.h) return chars.join('');
  const runs = blankRuns(crop);
  const n = chars.length;
  // The widest blank run between each character and the one before it.
  const gaps = new Array(n).fill(0);
  const latin = new Array(n).fill(false);
  const latinGaps = [];
  for (let i = 1, r = 0; i < n; i++) {
    const p = chars[i - 1], q = chars[i];
    latin[i] = wordBreak(p, q);
    const a = xOf(steps[i - 1]), b = xOf(steps[i]);
    while (r < runs.length && runs[r][0] + runs[r][1] <= 2 * a) r++;
    for (let k = r; k < runs.length && runs[k][0] + runs[k][1] < 2 * b; k++) {
      const width = runs[k][1] - runs[k][0];
      gaps[i] = Math.max(gaps[i], width);
      if (latin[i]) latinGaps.push(width);
    }
  }
  // The letters' own gap: the median run between Latin characters that may
  // take a space, as most of them are between the letters of a word.
  latinGaps.sort((x, y) => x - y);
  const letterGap = latinGaps.length ? latinGaps[latinGaps.length >> 1] : 0;
  const wordGap = Math.max(0.2 * crop.h, 2.5 * letterGap);
  let out = chars[0];
  for (let i = 1; i < n; i++) {
    const gap = isIdeograph(chars[i - 1]) && isIdeograph(chars[i]) ? gaps[i] >= 0.55 * crop.h
      : latin[i] && gaps[i] >= wordGap;
    out += (gap ? ' ' : '') + chars[i];
  }
  return out;
}

// Greedy CTC: the best class per step, repeats merged, blanks dropped; the
// characters with the steps at which they were read.
function ctcDecode(keys, data, base, T, C) {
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
    if (best !== 0 && best !== prev && best < keys.length) {
      chars.push(keys[best]);
      steps.push(t);
      sum += bestP;
    }
    prev = best;
  }
  return { chars, steps, score: chars.length ? sum / chars.length : 0 };
}

// The recogniser's input width for a crop: its width at the recogniser's
// height, within the model's bounds.
const inputWidth = (c) => Math.min(REC_MAX_W, Math.max(1, Math.ceil((REC_H * c.w) / c.h)));

// The recogniser's input width for a line padded to the widest of `group`.
const paddedWidth = (group) => Math.min(REC_MAX_W, Math.ceil(REC_H * Math.max(REC_MIN_W / REC_H, ...group.map((c) => c.w / c.h))));

// One line, padded on the right to W.
async function readLine(ort, session, keys, c, W) {
  const w = inputWidth(c);
  // Zero is the middle grey after normalisation: the padding the model was trained with.
  const input = new Float32Array(3 * REC_H * W);
  toPlanar(c, w, REC_H, input, 0, W, REC_H * W, BGR, HALF, HALF);
  const out = await session.run({ [session.inputNames[0]]: new ort.Tensor('float32', input, [1, 3, REC_H, W]) });
  const t = out[session.outputNames[0]];
  const [, T, C] = t.dims;
  const { chars, steps, score } = ctcDecode(keys, t.data, 0, T, C);
  const xOf = (step) => ((step + 0.5) * (W / T) * c.w) / w;
  return { text: spaceWideGaps(chars, steps, c, xOf), score };
}

// The worker's side: one session, crops in, texts out.
async function serve() {
  const ort = require('onnxruntime-node');
  const { model, keys, options } = workerData;
  let session;
  try {
    session = await ort.InferenceSession.create(model, options);
  } catch (e) {
    parentPort.postMessage({ error: e && e.message ? e.message : String(e) });
    return;
  }
  parentPort.postMessage({ ready: true });
  parentPort.on('message', async ({ id, crops, widths }) => {
    const results = [];
    for (let i = 0; i < crops.length; i++) results.push(await readLine(ort, session, keys, crops[i], widths[i]));
    parentPort.postMessage({ id, results });
  });
}

// The page's side: `count` workers, each given its share of a page's lines
// at once (the longest first, each to the least loaded worker), so that a
// worker never waits for the page's thread, busy with the next page.
class Readers {
  static async create(count, model, keys, options) {
    const r = new Readers();
    r.pending = new Map();
    r.next = 0;
    r.workers = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
      const w = new Worker(path.join(__dirname, 'reader.js'), { workerData: { model, keys, options } });
      w.once('message', (m) => (m.ready ? resolve(w) : reject(new Error(m.error))));
      w.once('error', reject);
    })));
    for (const w of r.workers) {
      w.on('message', ({ id, results }) => {
        const job = r.pending.get(id);
        if (job) job(results);
      });
      // A worker that fails or ends is a fault of the engine, not of a page:
      // the engine ends rather than wait for it, and the program starts another.
      w.on('error', (e) => {
        process.stderr.write(`kordo-ocr: 识别线程出错：${e && e.message ? e.message : String(e)}\n`);
        process.exit(1);
      });
      w.on('exit', (code) => {
        process.stderr.write(`kordo-ocr: 识别线程意外退出（${code}）\n`);
        process.exit(1);
      });
      w.unref();
    }
    return r;
  }

  async read(crops) {
    // Each line is padded as when lines were read three at a time: to the
    // widest of its three in the order of their widths. How far the padding
    // runs past a line changes how its last characters are read (a note's
    // mark, a closing bracket), and the layout of scanned pages was measured
    // on those readings.
    const byRatio = crops.map((c, i) => i).sort((a, b) => crops[a].w / crops[a].h - crops[b].w / crops[b].h);
    const widths = new Array(crops.length);
    for (let s = 0; s < byRatio.length; s += PAD_GROUP) {
      const group = byRatio.slice(s, s + PAD_GROUP);
      const W = paddedWidth(group.map((i) => crops[i]));
      for (const i of group) widths[i] = W;
    }
    const n = this.workers.length;
    const shares = Array.from({ length: n }, () => ({ load: 0, idx: [] }));
    for (const i of byRatio.slice().sort((a, b) => widths[b] - widths[a])) {
      let s = shares[0];
      for (const t of shares) if (t.load < s.load) s = t;
      s.idx.push(i);
      s.load += widths[i];
    }
    const results = new Array(crops.length);
    // Workers keep the engine alive only while they read: an idle one does
    // not hold it up when its input ends.
    if (this.pending.size === 0) for (const w of this.workers) w.ref();
    await Promise.all(shares.filter((s) => s.idx.length).map((s, k) => new Promise((resolve) => {
      const id = this.next++;
      this.pending.set(id, (got) => {
        this.pending.delete(id);
        if (this.pending.size === 0) for (const w of this.workers) w.unref();
        s.idx.forEach((ci, j) => (results[ci] = got[j]));
        resolve();
      });
      const share = s.idx.map((i) => crops[i]);
      this.workers[k].postMessage({ id, crops: share, widths: s.idx.map((i) => widths[i]) },
                                  share.map((c) => c.data.buffer));
    })));
    return results;
  }
}

if (parentPort && workerData && workerData.model) serve();

module.exports = { Readers, spaceWideGaps, BGR, HALF, REC_H };
