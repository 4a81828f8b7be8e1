// A whole-book clean-up preview of a big book leaves the window usable: while
// it shows, the library and another book's editor open at once, and the
// preview draws only the chapters in view.
import fs from 'node:fs';
import path from 'node:path';
import { click, count, find, waitText } from './harness.mjs';

function check(cond, message) {
  if (!cond) throw new Error(message);
}

/**
 * Runs on the tools page of `bookId` (a book of `chapters` chapters whose
 * paragraphs are indented): previews removing the indents of the whole book,
 * then opens the library and another book's editor.
 */
export async function previewLeavesWindowUsable({ driver, dir, invoke }, bookId, chapters) {
  const txt = path.join(dir, 'other.txt');
  fs.writeFileSync(txt, '第1章 另一本\n　　别的书，别的故事。\n');
  const other = invoke('import_txt_commit', { sourcePath: txt, options: { createBook: true, bookTitle: '另一本书', rule: { kind: 'auto' } } });
  const otherId = other.payload.bookId;
  const otherChapter = invoke('list_chapters', { bookId: otherId })[0].id;

  await driver.executeScript(`location.hash = '#/book/${bookId}/tools'`);
  await click(driver, '[data-test="tool-removeIndent"]');
  const t0 = Date.now();
  await click(driver, '[data-test="tools-preview"]');
  await waitText(driver, `检查了 ${chapters} 个章节`, 120000);
  await find(driver, '[data-test="diff"]', 20000);
  const measures = await driver.executeScript(() =>
    performance.getEntriesByType('measure').filter((m) => m.name.startsWith('kordo:preview')).map((m) => `${m.name} ${Math.round(m.duration)} ms`));
  console.log(`  whole-book preview shown: ${Date.now() - t0} ms (in the page: ${measures.join(', ')})`);
  const drawn = await count(driver, '[data-test="diff-chapter"]');
  check(drawn > 0 && drawn < 100, `only the chapters in view are drawn (${drawn} of ${chapters})`);

  // The window answers while a whole-book preview is shown. The time is
  // printed for the record: the aim is two seconds on a quiet machine, and
  // how long the page is held is what the journey `responsive` checks and
  // bench/window_stalls_bench.sh measures.
  const t1 = Date.now();
  await click(driver, '[data-nav="library"]', 60000);
  await click(driver, `[data-test="book"][data-book-id="${otherId}"] [data-test="open-book"]`, 60000);
  await find(driver, `[data-chapter-id="${otherChapter}"]`, 60000);
  await waitText(driver, '别的书，别的故事。', 60000);
  console.log(`  the library and another book's editor open after the preview: ${Date.now() - t1} ms`);

  // Back on the tools page, the preview is there again without a new run.
  await click(driver, '[data-nav="library"]');
  await click(driver, `[data-test="book"][data-book-id="${bookId}"] [data-test="open-book"]`);
  await click(driver, `[data-nav="tools"][href*="${bookId}"]`, 30000);
  await waitText(driver, `检查了 ${chapters} 个章节`, 10000);
  check((await count(driver, '[data-test="diff-chapter"]')) < 100, 'the returning preview draws only what is in view');
}
