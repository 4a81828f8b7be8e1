// The comic import of a scanned PDF in the real window: one task from the
// first page taken out to the book written, with 「第 N/M 页」, a bar that only
// moves forward and 取消, which leaves no book and no page file behind.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, ready, find, click, waitText, waitMessage, typeInto, field } from './harness.mjs';

// Two JPEG pages without text, written by another tool (see the fixture's README).
const scan = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'epub-core', 'tests', 'fixtures', 'pdf', 'scanned.pdf');

function check(cond, message) {
  if (!cond) throw new Error(message);
}

/** The extractions' folders the program keeps under its data folder. */
function pageFolders(home) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      if (e.name === 'comic-sources') found.push(...fs.readdirSync(path.join(d, e.name)));
      else walk(path.join(d, e.name));
    }
  };
  walk(home);
  return found;
}

await run('comic', async ({ driver, dir, invoke, holdAt, release, waitHeld }) => {
  await ready(driver);
  const pdf = path.join(dir, 'out', '扫描画册.pdf');
  fs.copyFileSync(scan, pdf);
  await click(driver, '[data-nav="import"]');
  await typeInto(driver, field('import-path'), pdf);
  await find(driver, '[data-test="import-scanned"]', 30000);

  // Every value the bar shows, in order.
  await driver.executeScript(() => {
    window.__kordoBars = [];
    new MutationObserver(() => {
      const bar = document.querySelector('[data-test="task-bar"]');
      const shown = bar?.getAttribute('data-percent');
      if (shown != null && window.__kordoBars.at(-1) !== shown) window.__kordoBars.push(shown);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-percent'] });
  });
  const percent = () => driver.executeScript(() =>
    document.querySelector('[data-test="task-bar"]')?.getAttribute('data-percent') ?? null);

  // Held with one of the two pages taken out: the bar and its words show it, and 取消 stops it.
  holdAt('extract_comic_sources.page');
  await click(driver, '[data-test="pdf-as-comic"]');
  await waitHeld('extract_comic_sources.page');
  await waitText(driver, '第 1/2 页');
  await driver.wait(async () => (await percent()) === '40', 10000, 'the bar shows one page of two taken out');
  await click(driver, '[data-test="task-cancel"]');
  release();
  await waitMessage(driver, '已取消导入', 60000);
  check(invoke('list_books').length === 0, 'a cancelled comic import makes no book');
  check(pageFolders(path.join(dir, 'home')).length === 0, 'a cancelled extraction leaves no page file');

  // Run to its end: the pages become a book and the bar went only forward.
  await driver.executeScript(() => { window.__kordoBars = []; });
  await click(driver, '[data-test="pdf-as-comic"]');
  await waitMessage(driver, '已导入 2 页', 60000);
  const books = invoke('list_books');
  check(books.length === 1 && books[0].title === '扫描画册', `the comic book is in the library: ${JSON.stringify(books.map((b) => b.title))}`);
  check(pageFolders(path.join(dir, 'home')).length === 0, 'the commit spent its page files');
  const bars = (await driver.executeScript(() => window.__kordoBars)).map(Number);
  check(bars.length > 0, 'a bar showed');
  check(bars.every((v, i) => i === 0 || v >= bars[i - 1]), `the bar went only forward: ${bars.join(', ')}`);
});
