// A novel of 1,500 chapters in the real window: every answer that carries or
// changes the whole book leaves the page answering (the steps and how they
// are measured: stalls.mjs). The check is that the window never freezes:
// a page that works through the whole book on its event loop holds it for
// seconds. The goal itself (no stall over 200 ms on a quiet machine, and how
// stalls grow with a longer book) is measured by bench/window_stalls_bench.sh
// on a Release build; here the sanitizer build shares a loaded machine, whose
// load alone delays the page's timers, so each step's limit leaves room for
// that: at least FLOOR_MS, and more when a trivial step just before it shows
// the machine slower than that.
import { run } from './harness.mjs';
import { novelStalls } from './stalls.mjs';

const CHAPTERS = 1500;
const FLOOR_MS = 4000;
const TRIVIAL_TIMES = 10;

await run('responsive', async (ctx) => {
  const steps = await novelStalls(ctx, CHAPTERS, ({ what, longest, trivial }) => {
    const limit = Math.max(FLOOR_MS, TRIVIAL_TIMES * trivial);
    if (longest >= limit) throw new Error(`${what}: the page stalls for ${longest} ms (limit ${limit} ms)`);
  });
  console.log(`  stalls: ${steps.map((s) => `${s.what} ${s.longest} ms (trivial ${s.trivial} ms)`).join(', ')}`);
});
