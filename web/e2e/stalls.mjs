// How long the page's event loop is held, step by step, on a long novel in
// the real window: the journey `responsive` checks it and the benchmark
// `bench/window_stalls_bench.sh` measures it. The page keeps a heartbeat (a
// timer every 10 ms); the longest gap between two beats around a step is the
// longest time the page could not answer, which a user feels as a frozen
// window. Each step is paired with a trivial one just before it (the page
// left idle for a second), whose longest gap is what the machine's load
// alone costs the page at that moment.
//
// The steps: the import preview and a change of its rule, a split of one
// chapter and the editor that follows, a whole-book clean-up preview (one
// kept while the user opens another book, for when they come back) and its
// apply.
import fs from 'node:fs';
import path from 'node:path';
import {
  ready, find, click, count, waitText, waitMessage, typeInto, field, confirmBox,
} from './harness.mjs';

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const HEARTBEAT = `
  if (window.__kordoBeat) return;
  const beat = { longest: 0, last: performance.now(), gaps: [] };
  window.__kordoBeat = beat;
  const tick = () => {
    const now = performance.now();
    beat.longest = Math.max(beat.longest, now - beat.last);
    if (now - beat.last > 60) beat.gaps.push([Math.round(beat.last), Math.round(now - beat.last)]);
    beat.last = now;
    setTimeout(tick, 10);
  };
  setTimeout(tick, 10);`;

/** The longest gap of the heartbeat while `act` runs and `settle` ms after it. */
async function longestGap(driver, act, settle) {
  await driver.executeScript(() => {
    window.__kordoBeat.longest = 0;
    window.__kordoBeat.gaps = [];
    performance.clearMarks();
    performance.clearMeasures();
    window.__kordoBeat.last = performance.now();
  });
  await act();
  await new Promise((r) => setTimeout(r, settle));
  const seen = await driver.executeScript(() => ({
    longest: window.__kordoBeat.longest,
    gaps: window.__kordoBeat.gaps,
    marks: performance.getEntries().filter((e) => e.name.startsWith('kordo:'))
      .map((e) => `${e.name}@${Math.round(e.startTime)}+${Math.round(e.duration)}`),
  }));
  return { ...seen, longest: Math.round(seen.longest) };
}

/**
 * The novel's journey on a book of `chapters` chapters. `judge(step)` hears
 * of each step as { what, longest, trivial } (milliseconds) once it is
 * measured; answers the steps.
 */
export async function novelStalls({ driver, dir, invoke, holdAt, release, waitHeld }, chapters, judge = () => undefined) {
  // A novel: chapters of about 2,000 characters, their paragraphs indented.
  const para = '　　山路蜿蜒，云雾在松林间缓缓流动，远处的钟声一下一下敲在心上，他停下脚步回头望去。';
  const lines = [];
  for (let k = 1; k <= chapters; k++) lines.push(`第${k}章 风起${k}`, ...Array(50).fill(para), '');
  const txt = path.join(dir, 'novel.txt');
  fs.writeFileSync(txt, lines.join('\n'));

  await ready(driver);
  await driver.executeScript(HEARTBEAT);
  const steps = [];
  /** Measures a trivial step, then `act` and `settle` ms after it. */
  const stall = async (what, act, settle = 1000) => {
    const trivial = (await longestGap(driver, async () => undefined, 1000)).longest;
    const seen = await longestGap(driver, act, settle);
    // Where the page was held (start and length of each gap over 60 ms) and the page's own marks.
    console.log(`    gaps ${JSON.stringify(seen.gaps)} marks ${seen.marks.join(' ')}`);
    console.log(`  longest stall of the page: ${what}: ${seen.longest} ms (a trivial step just before: ${trivial} ms)`);
    const step = { what, longest: seen.longest, trivial };
    steps.push(step);
    judge(step);
  };

  // ---------------------------------------------------------- import preview, and another rule
  await click(driver, '[data-nav="import"]');
  await stall('the import preview of the novel', async () => {
    await typeInto(driver, field('import-path'), txt);
    await waitText(driver, `共 ${chapters} 章`, 300000);
  });
  check((await count(driver, '[data-test="outline-row"]')) < 100, 'the outline draws only the rows in view');
  await stall('another chapter rule', async () => {
    await click(driver, '[data-test="rule-smart"]');
    await driver.wait(() => driver.executeScript(() => !document.body.innerText.includes('正在分析')), 300000,
      'the outline follows the rule');
    await waitText(driver, `共 ${chapters} 章`, 300000);
  });
  await click(driver, '[data-test="rule-auto"]');
  await waitText(driver, `共 ${chapters} 章`, 300000);

  // A title pasted past its 200 characters is cut, and the field says so.
  const titleField = await typeInto(driver, field('import-title'), '长'.repeat(205));
  await waitText(driver, '书名最多 200 个字，超出的');
  check([...await titleField.getAttribute('value')].length === 200, 'the title keeps 200 characters');
  await typeInto(driver, field('import-title'), '长篇');
  check((await count(driver, '[data-test="title-cut"]')) === 0, 'the note goes once the title fits');
  await click(driver, '[data-test="import-commit"]');
  await find(driver, '[data-test="import-result"]', 300000);
  const bookId = invoke('list_books').find((b) => b.title === '长篇').id;
  const stored = invoke('list_chapters', { bookId });
  check(stored.length === chapters, `${chapters} chapters stored, got ${stored.length}`);

  // ---------------------------------------------------------- a split, and the editor after it
  // As a user goes: the book opens in the editor, whose tools lead to the split page.
  const third = stored[2];
  await click(driver, '[data-nav="library"]');
  await click(driver, `[data-test="book"][data-book-id="${bookId}"] [data-test="open-book"]`, 20000);
  await find(driver, `[data-chapter-id="${third.id}"]`, 60000);
  await driver.executeScript(`location.hash = '#/book/${bookId}/split?chapter=${third.id}'`);
  await click(driver, '[data-test="split-manual"]');
  await click(driver, '[data-line="9"]');
  await stall('a split and the editor after it', async () => {
    await click(driver, '[data-test="split-commit"]');
    await confirmBox(driver);
    await find(driver, '[data-test="editor-page"]', 120000);
    await driver.wait(async () => (await count(driver, '[data-test="chapter-row"]')) > 0, 60000, 'the tree shows');
    await waitText(driver, `${chapters + 1} 章`, 60000);
    await driver.wait(async () => (await (await find(driver, '[data-test="chapter-body"]')).getText()).includes('山路'), 60000,
      'the editor shows the new chapter');
  });

  // ---------------------------------------------------------- a whole-book clean-up preview
  await driver.executeScript(`location.hash = '#/book/${bookId}/tools'`);
  // The import took the paragraphs' indents away: putting them back changes every chapter.
  await click(driver, '[data-test="tool-addIndent"]');
  await stall('a whole-book clean-up preview', async () => {
    await click(driver, '[data-test="tools-preview"]');
    await waitText(driver, `检查了 ${chapters + 1} 个章节`, 600000);
    await find(driver, '[data-test="diff"]', 30000);
  });
  // Further down the list, a chapter's lines come when it is opened.
  await driver.executeScript(`document.querySelector('[data-test="diff-list"]').scrollTop = 1e9`);
  const last = stored[chapters - 1].id;
  await click(driver, `[data-test="diff-chapter"][data-chapter-id="${last}"]`);
  await driver.wait(() => driver.executeScript((id) =>
    document.querySelector(`.item[data-chapter-id="${id}"] [data-test="diff"]`)?.textContent.includes('山路') ?? false, last),
  60000, 'the last chapter shows its lines when opened');

  // Another book is opened while a preview runs; the preview ends meanwhile
  // and shows when the user comes back, without a new run.
  const otherTxt = path.join(dir, 'other.txt');
  fs.writeFileSync(otherTxt, '第1章 另一本\n　　别的书，别的故事。\n');
  const otherId = invoke('import_txt_commit', { sourcePath: otherTxt, options: { createBook: true, bookTitle: '另一本书', rule: { kind: 'auto' } } }).payload.bookId;
  await click(driver, '[data-test="tool-removeIndent"]');
  holdAt('tools_preview.answer');
  await click(driver, '[data-test="tools-preview"]');
  await waitHeld('tools_preview.answer', 600000);
  await stall('opening another book while a preview ends', async () => {
    await click(driver, '[data-nav="library"]');
    await click(driver, `[data-test="book"][data-book-id="${otherId}"] [data-test="open-book"]`, 20000);
    await waitText(driver, '别的书，别的故事。', 30000);
    release();
    await driver.wait(async () => (await count(driver, '[data-test="task"]')) === 0, 600000, 'the preview ends');
  });
  await driver.executeScript(`location.hash = '#/book/${bookId}/tools'`);
  await waitText(driver, `检查了 ${chapters + 1} 个章节`, 30000);
  check((await count(driver, '[data-test="task"]')) === 0, 'the preview kept is shown without a new run');

  // ---------------------------------------------------------- the apply
  await click(driver, '[data-test="tool-addIndent"]');
  await click(driver, '[data-test="tools-preview"]');
  await waitText(driver, `检查了 ${chapters + 1} 个章节`, 600000);
  await stall('a whole-book apply', async () => {
    await click(driver, '[data-test="tools-apply"]');
    await confirmBox(driver);
    await waitMessage(driver, `已修改 ${chapters + 1} 个章节`, 600000);
  });
  check(invoke('get_chapter', { chapterId: stored[chapters - 1].id }).contentText.includes('\u3000\u3000山路'), 'the apply is stored');
  return steps;
}
