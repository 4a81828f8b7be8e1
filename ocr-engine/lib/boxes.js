'use strict';
// From the detector's probability map to text boxes (differentiable
// binarisation post-processing): threshold the map, take each connected
// region, fit the smallest rotated rectangle around it, keep it when the mean
// probability inside is high enough, grow it by the unclip ratio, and bring it
// back to page coordinates. Then the reading order.

const MAX_CANDIDATES = 1000;
const MIN_SIDE = 3;

// Convex hull (monotone chain) of [x, y] points, counter-clockwise.
function convexHull(points) {
  const pts = points.slice().sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  if (pts.length <= 2) return pts;
  const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  const lower = [], upper = [];
  for (const p of pts) {
    while (lower.length >= 2 && cross(lower[lower.length - 2], lower[lower.length - 1], p) <= 0) lower.pop();
    lower.push(p);
  }
  for (let i = pts.length - 1; i >= 0; i--) {
    const p = pts[i];
    while (upper.length >= 2 && cross(upper[upper.length - 2], upper[upper.length - 1], p) <= 0) upper.pop();
    upper.push(p);
  }
  lower.pop();
  upper.pop();
  return lower.concat(upper);
}

// The smallest rectangle around the hull: one of its sides lies on a hull edge.
// Answers { cx, cy, w, h, ux, uy } with (ux, uy) the unit vector along w.
function minAreaRect(hull) {
  if (hull.length === 1) return { cx: hull[0][0], cy: hull[0][1], w: 0, h: 0, ux: 1, uy: 0 };
  let best = null;
  for (let i = 0; i < hull.length; i++) {
    const a = hull[i], b = hull[(i + 1) % hull.length];
    let ux = b[0] - a[0], uy = b[1] - a[1];
    const len = Math.hypot(ux, uy);
    if (len === 0) continue;
    ux /= len;
    uy /= len;
    let minU = Infinity, maxU = -Infinity, minV = Infinity, maxV = -Infinity;
    for (const p of hull) {
      const u = p[0] * ux + p[1] * uy, v = -p[0] * uy + p[1] * ux;
      if (u < minU) minU = u;
      if (u > maxU) maxU = u;
      if (v < minV) minV = v;
      if (v > maxV) maxV = v;
    }
    const area = (maxU - minU) * (maxV - minV);
    if (!best || area < best.area) {
      const cu = (minU + maxU) / 2, cv = (minV + maxV) / 2;
      best = { area, cx: cu * ux - cv * uy, cy: cu * uy + cv * ux, w: maxU - minU, h: maxV - minV, ux, uy };
    }
  }
  return best;
}

// The rectangle's corners ordered top left, top right, bottom right, bottom left.
function rectCorners(r) {
  const hw = r.w / 2, hh = r.h / 2;
  const ax = r.ux * hw, ay = r.uy * hw, bx = -r.uy * hh, by = r.ux * hh;
  const pts = [
    [r.cx - ax - bx, r.cy - ay - by],
    [r.cx + ax - bx, r.cy + ay - by],
    [r.cx + ax + bx, r.cy + ay + by],
    [r.cx - ax + bx, r.cy - ay + by],
  ];
  return orderCorners(pts);
}

function orderCorners(pts) {
  const s = pts.slice().sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const [tl, bl] = s[0][1] <= s[1][1] ? [s[0], s[1]] : [s[1], s[0]];
  const [tr, br] = s[2][1] <= s[3][1] ? [s[2], s[3]] : [s[3], s[2]];
  return [tl, tr, br, bl];
}

// Mean probability over the pixels whose centres lie inside the convex quad.
function meanInside(prob, W, H, quad) {
  let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
  for (const p of quad) {
    minX = Math.min(minX, p[0]);
    maxX = Math.max(maxX, p[0]);
    minY = Math.min(minY, p[1]);
    maxY = Math.max(maxY, p[1]);
  }
  const x0 = Math.max(0, Math.floor(minX)), x1 = Math.min(W - 1, Math.ceil(maxX));
  const y0 = Math.max(0, Math.floor(minY)), y1 = Math.min(H - 1, Math.ceil(maxY));
  const edges = quad.map((p, i) => {
    const q = quad[(i + 1) % 4];
    return [p[0], p[1], q[0] - p[0], q[1] - p[1]];
  });
  // The corners run clockwise on screen (y down): inside means every cross product ≥ 0.
  let sum = 0, n = 0;
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      let inside = true;
      for (const [px, py, dx, dy] of edges) {
        if (dx * (y - py) - dy * (x - px) < -0.5) {
          inside = false;
          break;
        }
      }
      if (inside) {
        sum += prob[y * W + x];
        n++;
      }
    }
  }
  return n ? sum / n : 0;
}

// Boxes on a W × H probability map, in the coordinates of a page of
// pageW × pageH pixels. Each box is { points: [[x, y] × 4], score }.
function boxesFromMap(prob, W, H, pageW, pageH, opts) {
  const thresh = opts.thresh ?? 0.3;
  const boxThresh = opts.boxScoreThresh ?? 0.5;
  const unclip = opts.unClipRatio ?? 1.6;
  const n = W * H;
  // The pixels over the threshold not yet taken into a region: the scan
  // leaps from one to the next.
  const open = new Uint8Array(n);
  for (let i = 0; i < n; i++) open[i] = prob[i] > thresh ? 1 : 0;
  const stack = new Int32Array(n);
  const rowMin = new Int32Array(H), rowMax = new Int32Array(H);
  const boxes = [];
  for (let start = open.indexOf(1); start >= 0 && boxes.length < MAX_CANDIDATES; start = open.indexOf(1, start + 1)) {
    // Flood fill (8-neighbours), keeping each row's leftmost and rightmost pixel:
    // the hull of those is the hull of the region.
    // The scan meets a region first in its top row, so rows only grow downwards.
    const top = (start - (start % W)) / W;
    let bottom = top, size = 0, sp = 0;
    rowMin[top] = W;
    rowMax[top] = -1;
    stack[sp++] = start;
    open[start] = 0;
    while (sp > 0) {
      const i = stack[--sp];
      const x = i % W, y = (i - x) / W;
      size++;
      for (; bottom < y; ) {
        bottom++;
        rowMin[bottom] = W;
        rowMax[bottom] = -1;
      }
      if (x < rowMin[y]) rowMin[y] = x;
      if (x > rowMax[y]) rowMax[y] = x;
      for (let dy = -1; dy <= 1; dy++) {
        const yy = y + dy;
        if (yy < 0 || yy >= H) continue;
        for (let dx = -1; dx <= 1; dx++) {
          const xx = x + dx;
          if (xx < 0 || xx >= W) continue;
          const j = yy * W + xx;
          if (open[j] === 1) {
            open[j] = 0;
            stack[sp++] = j;
          }
        }
      }
    }
    if (size < 4) continue;
    const pts = [];
    for (let r = top; r <= bottom; r++) {
      if (rowMax[r] < 0) continue;
      pts.push([rowMin[r], r]);
      if (rowMax[r] !== rowMin[r]) pts.push([rowMax[r], r]);
    }
    const rect = minAreaRect(convexHull(pts));
    if (Math.min(rect.w, rect.h) < MIN_SIDE) continue;
    const score = meanInside(prob, W, H, rectCorners(rect));
    if (score < boxThresh) continue;
    // Growing a w × h rectangle by d on every side is what offsetting its
    // outline by d gives, up to the rounded corners that the final fit drops.
    const d = (rect.w * rect.h * unclip) / (2 * (rect.w + rect.h));
    const grown = { ...rect, w: rect.w + 2 * d, h: rect.h + 2 * d };
    if (Math.min(grown.w, grown.h) < MIN_SIDE + 2) continue;
    const sx = pageW / W, sy = pageH / H;
    const points = rectCorners(grown).map(([x, y]) => [
      Math.round(Math.min(Math.max(x * sx, 0), pageW)),
      Math.round(Math.min(Math.max(y * sy, 0), pageH)),
    ]);
    const bw = Math.hypot(points[1][0] - points[0][0], points[1][1] - points[0][1]);
    const bh = Math.hypot(points[3][0] - points[0][0], points[3][1] - points[0][1]);
    if (bw <= 3 || bh <= 3) continue;
    boxes.push({ points, score });
  }
  return sortReadingOrder(boxes);
}

// Top to bottom; boxes on one line (their tops closer than half the smaller
// height) left to right.
function sortReadingOrder(boxes) {
  const key = (b) => b.points[0];
  const height = (b) => Math.max(1, b.points[3][1] - b.points[0][1]);
  const out = boxes.slice().sort((a, b) => key(a)[1] - key(b)[1] || key(a)[0] - key(b)[0]);
  for (let i = 0; i < out.length - 1; i++) {
    for (let j = i; j >= 0; j--) {
      const a = out[j], b = out[j + 1];
      const tol = 0.5 * Math.min(height(a), height(b));
      if (Math.abs(key(b)[1] - key(a)[1]) < tol && key(b)[0] < key(a)[0]) {
        out[j] = b;
        out[j + 1] = a;
      } else {
        break;
      }
    }
  }
  return out;
}

module.exports = { boxesFromMap, convexHull, minAreaRect, rectCorners, sortReadingOrder };
