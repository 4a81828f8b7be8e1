// A big book in the real window: 3,000 chapters in a virtualised tree (only
// the rows in view exist; the last chapter is reachable and can be moved to
// the top), and a 50,000-character chapter that opens, takes an edit and
// saves. Times are printed for the record; they are not asserted. Then a
// clean-up of the whole book: cancelled while it writes (nothing changes),
// then applied while the user opens the library, which answers within a
// second as the bar moves. The task is held at named points while the journey
// acts, so the outcome does not depend on the machine's speed.
// No command runs on the window's event loop (the aim: no call holds it for
// 50 ms, which bench/window_stalls_bench.sh measures). Last, a whole-book
// preview leaves the library and another book's editor usable.
import fs from 'node:fs';
import path from 'node:path';
import { run, ready, find, click, count, waitText, waitMessage, confirmBox, Key } from './harness.mjs';
import { previewLeavesWindowUsable } from './previewStays.mjs';

function check(cond, message) {
  if (!cond) throw new Error(message);
}

await run('bigbook', async (ctx) => {
  const { driver, dir, invoke, shot, holdAt, release, waitHeld } = ctx;
  // 3,000 chapters imported through the program itself; the first is then
  // saved with 50,000 characters.
  const para = '山路蜿蜒，云雾在松林间缓缓流动，远处的钟声一下一下敲在心上。';
  const lines = [];
  for (let k = 1; k <= 3000; k++) lines.push(`第${k}章 短章${k}`, ...Array(6).fill(`　　${para}`), '');
  const txt = path.join(dir, 'big.txt');
  fs.writeFileSync(txt, lines.join('\n'));
  const imported = invoke('import_txt_commit', { sourcePath: txt, options: { createBook: true, bookTitle: '大书', rule: { kind: 'auto' } } });
  const bookId = imported.payload.bookId;
  const chapters = invoke('list_chapters', { bookId });
  check(chapters.length === 3000, `3000 chapters, got ${chapters.length}`);
  const long = Array.from({ length: Math.ceil(50000 / para.length) }, (_, k) => `<p>${k + 1}. ${para}</p>`).join('');
  const saved = invoke('save_chapter', { chapterId: chapters[0].id, title: '第1章 长篇', contentHtml: long });
  check(saved.contentText.length >= 50000, `a 50,000-character chapter (${saved.contentText.length})`);

  await ready(driver);
  await driver.executeScript(`location.hash = '#/book/${bookId}/editor'`);
  const t0 = Date.now();
  await driver.wait(async () => (await count(driver, '[data-test="chapter-row"]')) > 0, 30000, 'the tree shows');
  await driver.wait(async () => (await (await find(driver, '[data-test="chapter-body"]')).getText()).length > 40000, 30000,
    'the long chapter opens');
  console.log(`  open the book and its 50,000-character first chapter: ${Date.now() - t0} ms`);
  const rendered = await count(driver, '[data-test="chapter-row"]');
  check(rendered < 120, `only the rows in view exist (${rendered})`);
  await waitText(driver, '3000 章');

  // Edit and save the long chapter.
  const body = await find(driver, '[data-test="chapter-body"]');
  await body.click();
  await body.sendKeys(Key.chord(Key.CONTROL, Key.END));
  await body.sendKeys(Key.ENTER, 'The end.');
  const t1 = Date.now();
  await body.sendKeys(Key.chord(Key.CONTROL, 's'));
  await driver.wait(async () => (await (await find(driver, '[data-test="save-chapter"]')).getText()).trim() === '保存', 20000, 'saved');
  console.log(`  save the 50,000-character chapter: ${Date.now() - t1} ms`);
  check(invoke('get_chapter', { chapterId: chapters[0].id }).contentText.includes('The end.'), 'the long chapter is saved');
  await shot('bigbook-editor');

  // The last chapter is reachable at the bottom of the list and moves up one place.
  await driver.executeScript(`document.querySelector('[data-test="chapter-tree"]').scrollTop = 1e9`);
  await (await find(driver, `[data-chapter-id="${chapters[2999].id}"]`)).click();
  await click(driver, '[data-test="move-up"]');
  await driver.wait(async () => invoke('list_chapters', { bookId })[2998].id === chapters[2999].id, 90000, 'moved up one place');

  await driver.executeScript(`document.querySelector('[data-test="chapter-tree"]').scrollTop = 0`);
  const first = await find(driver, `[data-chapter-id="${chapters[0].id}"]`);
  const t2 = Date.now();
  // Drag the second chapter above the first: a reorder of the whole 3,000-chapter tree.
  const second = await find(driver, `[data-chapter-id="${chapters[1].id}"]`);
  await driver.actions({ async: true }).move({ origin: second }).press().move({ origin: second, y: -8 })
    .move({ origin: first, y: -12 }).release().perform();
  // Each look at the library starts a program: on a busy machine that alone takes seconds.
  await driver.wait(async () => invoke('list_chapters', { bookId })[0].id === chapters[1].id, 90000, 'the drag is stored');
  console.log(`  reorder by drag in a 3,000-chapter tree (stored and read back): ${Date.now() - t2} ms`);
  await shot('bigbook-tree');
  const measures = await driver.executeScript(() =>
    performance.getEntriesByType('measure').filter((m) => m.name.startsWith('kordo:')).map((m) => `${m.name} ${Math.round(m.duration)} ms`));
  console.log(`  in the page: ${measures.join(', ')}`);

  // ---------------------------------------------------------- a clean-up of the whole book
  // The import took the paragraphs' indents away: putting them back changes all 3,000 chapters.
  // The window's task is held at named points while the journey acts, so a
  // fast machine cannot finish it first.
  const sample = chapters[2000].id;
  const indented = () => invoke('get_chapter', { chapterId: sample }).contentText.includes('\u3000\u3000山路');
  const stamps = () => invoke('list_chapters', { bookId }).map((c) => `${c.id} ${c.updatedAt}`).join('\n');
  await driver.executeScript(`location.hash = '#/book/${bookId}/tools'`);
  await click(driver, '[data-test="tool-addIndent"]');
  await click(driver, '[data-test="tools-preview"]');
  await waitText(driver, '检查了 3000 个章节', 120000);
  const apply = async () => {
    await click(driver, '[data-test="tools-apply"]');
    await confirmBox(driver);
    // The task shows at once, its snapshot first, with its cancel button.
    return find(driver, '[data-test="task-cancel"]', 120000);
  };
  const percent = () => driver.executeScript(() =>
    document.querySelector('[data-test="task-bar"]')?.getAttribute('data-percent') ?? null);
  const barAt = (value, what) => driver.wait(async () => (await percent()) === value, 30000, what);
  // Every value the bar of a task shows, in order: one task has one bar that only moves forward.
  await driver.executeScript(() => {
    window.__kordoBars = [];
    new MutationObserver(() => {
      const bar = document.querySelector('[data-test="task-bar"]');
      const shown = bar ? `${bar.closest('[data-task-id]').dataset.taskId} ${bar.getAttribute('data-percent')}` : null;
      if (shown && window.__kordoBars.at(-1) !== shown) window.__kordoBars.push(shown);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-percent'] });
  });
  const barsWentForward = async (what) => {
    const seen = await driver.executeScript(() => window.__kordoBars.splice(0));
    const last = new Map();
    for (const entry of seen) {
      const [task, value] = entry.split(' ');
      check(!(Number(value) < (last.get(task) ?? 0)), `${what}: the bar went back (${seen.join(', ')})`);
      last.set(task, Number(value));
    }
    check(seen.length > 0, `${what}: a bar showed`);
  };

  // 取消 pressed while the new texts are being written: the book stays as it was.
  const before = stamps();
  holdAt('tools_apply.first_step');
  const cancel = await apply();
  await waitHeld('tools_apply.first_step');
  await cancel.click();
  release();
  await waitMessage(driver, '已取消清理', 60000);
  check(!indented(), 'a cancelled clean-up changed nothing');
  check(stamps() === before, 'no chapter of the book was written by the cancelled clean-up');

  // Applied while the user opens the library, which answers within a second as the bar moves.
  holdAt('tools_apply.first_step', 'tools_apply.last_step');
  await apply();
  await waitHeld('tools_apply.first_step');
  // Cleaning every chapter took the first half of the bar; writing goes on from there.
  await barAt('50', 'the bar shows the writing begun');
  // The clean-up waits at its hold point until released: a library that
  // waited for it would never show. The time is printed for the record (the
  // aim is one second; a loaded test machine takes longer).
  const t3 = Date.now();
  await click(driver, '[data-nav="library"]');
  await find(driver, `[data-test="book"][data-book-id="${bookId}"]`, 60000);
  console.log(`  the library opens during the clean-up: ${Date.now() - t3} ms`);
  check((await count(driver, '[data-test="task-cancel"]')) > 0, 'the clean-up still runs');
  holdAt('tools_apply.last_step');
  await waitHeld('tools_apply.last_step');
  await barAt('100', 'the bar moves on to every chapter written');
  check(!indented(), 'nothing shows before the last step');
  release();
  await driver.wait(async () => (await percent()) === null, 180000, 'the clean-up ends');
  check(indented(), 'the clean-up is stored');
  await barsWentForward('a clean-up from the snapshot to the last chapter written');

  // The program logs each new longest stretch of its event loop (less the
  // time it only waited for a processor): a call is where a command body
  // would show if one ran on the loop, and a whole-book clean-up there holds
  // it for many seconds. A shell call takes a few milliseconds, more while
  // the X server and the machine are busy, so the check leaves room for that.
  const log = fs.readFileSync(path.join(dir, 'driver.log'), 'utf8');
  const longest = (kind) => (log.match(new RegExp(`kordo-loop: longest ${kind} .*`, 'g')) ?? []).at(-1);
  for (const kind of ['call', 'delivery']) console.log(`  event loop: ${longest(kind) ?? `no ${kind} measured`}`);
  const call = longest('call');
  check(call, 'the event loop reports its longest call');
  const held = Number(call.match(/call ([\d.]+) ms/)[1]);
  check(held < 2000, `no command runs on the event loop (${call})`);

  await previewLeavesWindowUsable(ctx, bookId, 3000);
});
