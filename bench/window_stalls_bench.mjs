// The window's longest stalls on a long novel (web/e2e/stalls.mjs), measured
// and printed, never judged: run by window_stalls_bench.sh.
//
//   node bench/window_stalls_bench.mjs PATH-TO-KORDO CHAPTERS
import fs from 'node:fs';
import path from 'node:path';
import { run } from '../web/e2e/harness.mjs';
import { novelStalls } from '../web/e2e/stalls.mjs';

const chapters = Number(process.argv[3] ?? 1500);

await run(`stalls-${chapters}`, async (ctx) => {
  const steps = await novelStalls(ctx, chapters);
  // The program's own event loop: its longest call and delivery, as it logged them.
  const log = fs.readFileSync(path.join(ctx.dir, 'driver.log'), 'utf8');
  const loop = ['call', 'delivery'].map((kind) =>
    (log.match(new RegExp(`kordo-loop: longest ${kind} .*`, 'g')) ?? []).at(-1) ?? `no ${kind} measured`);
  console.log(`\n${chapters} chapters: the longest stall of the page, step by step (a trivial step just before it)`);
  for (const s of steps) console.log(`  ${String(s.longest).padStart(6)} ms  (${String(s.trivial).padStart(4)} ms)  ${s.what}`);
  console.log(`  the program's event loop: ${loop.join('; ')}`);
});
