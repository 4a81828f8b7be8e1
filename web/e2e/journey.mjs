// A new user's journey through the real window: import a TXT with the
// automatic rule, find the book in the library, edit and save a chapter,
// reorder two chapters and undo that by restoring a snapshot, split a chapter
// by hand, export EPUB (to the folder the page offers), AZW3 and PDF, and find
// the EPUB on the LAN share.
// Each step checks what the page shows and, through `kordo invoke`, what
// the library holds.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  run, ready, find, click, choose, count, waitText, waitMessage, typeInto, field, confirmBox, escapeDialog, By, Key,
} from './harness.mjs';

const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'journey.txt');
const TITLES = ['第一章 初到青石镇', '第二章 夜雨听风', '第三章 旧书铺', '第四章 渡口', '第五章 归途'];

function check(cond, message) {
  if (!cond) throw new Error(message);
}

/**
 * Checks that no point of the controls (their centre and corners, scrolled
 * into view) lies under an error note.
 */
async function controlsClearOfNotes(driver, selectors) {
  const covered = await driver.executeScript((list) => {
    const out = [];
    for (const css of list) {
      for (const el of document.querySelectorAll(css)) {
        el.scrollIntoView({ block: 'nearest' });
        const r = el.getBoundingClientRect();
        const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 2, r.top + 2], [r.right - 2, r.top + 2],
          [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2]];
        for (const [x, y] of points) {
          if (document.elementFromPoint(x, y)?.closest('[data-test="error-notes"]')) out.push(`${css} at ${Math.round(x)},${Math.round(y)}`);
        }
      }
    }
    return out;
  }, selectors);
  check(covered.length === 0, `error notes cover the page's controls: ${covered.join('; ')}`);
}

async function rows(driver) {
  return driver.findElements(By.css('[data-test="chapter-row"]'));
}

async function rowTitles(driver) {
  return driver.executeScript(() =>
    [...document.querySelectorAll('[data-test="chapter-row"] .title')].map((e) => e.textContent.trim()));
}

await run('journey', async ({ driver, dir, invoke, shot, holdAt, release, waitHeld }) => {
  await ready(driver);

  // ---------------------------------------------------------- import
  await click(driver, '[data-nav="import"]');
  await shot('import-empty');
  // A file holding only a byte order mark has nothing to import: the preview says so.
  const bomOnly = path.join(dir, 'empty.txt');
  fs.writeFileSync(bomOnly, '\ufeff');
  await typeInto(driver, field('import-path'), bomOnly);
  await find(driver, '[data-test="txt-empty"]');
  check(!(await (await find(driver, '[data-test="import-commit"]')).isEnabled()), 'an empty file cannot be imported');
  await typeInto(driver, field('import-path'), fixture);
  await waitText(driver, '共 5 章');
  const encoding = await (await find(driver, '[data-test="encoding"]')).getText();
  check(/utf-?8/i.test(encoding), `encoding shown as ${encoding}`);
  for (const t of TITLES) await waitText(driver, t);
  await typeInto(driver, field('import-title'), '青石镇记');
  await shot('import-preview');
  await click(driver, '[data-test="import-commit"]');
  const result = await find(driver, '[data-test="import-result"]', 30000);
  check((await result.getText()).includes('已导入 5 章'), `import result: ${await result.getText()}`);

  // A second click cannot import the same book again.
  check(!(await (await find(driver, '[data-test="import-commit"]')).isEnabled()), 'import disabled after success');
  const books = invoke('list_books');
  check(books.length === 1 && books[0].title === '青石镇记', `library after import: ${JSON.stringify(books)}`);
  const bookId = books[0].id;
  check(invoke('list_chapters', { bookId }).length === 5, 'five chapters stored');

  // ---------------------------------------------------------- library
  await click(driver, '[data-nav="library"]');
  const card = await find(driver, `[data-test="book"][data-book-id="${bookId}"]`);
  await driver.wait(async () => (await card.findElement(By.css('[data-test="book-chapters"]')).getText()) === '5 章', 10000,
    'the card shows five chapters');
  check((await card.getText()).includes('青石镇记'), 'the card shows the title');
  await shot('library');

  // ---------------------------------------------------------- edit and save
  await card.findElement(By.css('[data-test="open-book"]')).click();
  await driver.wait(async () => (await rows(driver)).length === 5, 15000, 'the tree shows five chapters');
  await driver.wait(async () => JSON.stringify(await rowTitles(driver)) === JSON.stringify(TITLES), 10000,
    'the tree lists the chapters in order');
  await (await rows(driver))[1].click();
  await driver.wait(async () => (await (await find(driver, field('chapter-title'))).getAttribute('value')) === TITLES[1], 10000,
    'the second chapter opens');
  const body = await find(driver, '[data-test="chapter-body"]');
  await body.click();
  // Each chord in its own call: the driver lets go of the modifier only at the end of a call.
  await body.sendKeys(Key.chord(Key.CONTROL, Key.END));
  await body.sendKeys(Key.ENTER, 'After the rain, lamps were lit in town.');
  await waitText(driver, '未保存');
  await body.sendKeys(Key.chord(Key.CONTROL, 's'));
  await driver.wait(async () => (await (await find(driver, '[data-test="save-chapter"]')).getText()).trim() === '保存', 10000,
    'the save mark goes away');
  const chapterId = invoke('list_chapters', { bookId })[1].id;
  check(invoke('get_chapter', { chapterId }).contentText.includes('After the rain, lamps were lit in town.'), 'the edit is stored');
  await shot('editor');

  // ---------------------------------------------------------- snapshot, reorder, restore
  await click(driver, '[data-test="book-tools"]');
  await choose(driver, '[data-test="cmd-snapshots"]');
  await typeInto(driver, field('snapshot-reason'), '调整顺序之前');
  // The dialog may still be zooming in on a busy machine: the click goes to the button itself.
  await choose(driver, '[data-test="take-snapshot"]');
  await find(driver, '[data-test="snapshot"]');
  await escapeDialog(driver);

  // Drag the third chapter above the second.
  const [, second, third] = await rows(driver);
  const actions = driver.actions({ async: true });
  await actions.move({ origin: third }).press().move({ origin: third, y: -8 }).move({ origin: second, y: -12 }).release().perform();
  const swapped = [TITLES[0], TITLES[2], TITLES[1], TITLES[3], TITLES[4]];
  await driver.wait(async () => JSON.stringify(invoke('list_chapters', { bookId }).map((c) => c.title)) === JSON.stringify(swapped),
    10000, 'the library holds the new order');
  await driver.wait(async () => JSON.stringify(await rowTitles(driver)) === JSON.stringify(swapped), 10000, 'the tree shows the new order');
  await shot('editor-reordered');

  await click(driver, '[data-test="book-tools"]');
  await choose(driver, '[data-test="cmd-snapshots"]');
  await choose(driver, '[data-test="restore-snapshot"]');
  await confirmBox(driver);
  await waitMessage(driver, '已恢复');
  const restored = invoke('list_chapters', { bookId }).map((c) => c.title);
  check(JSON.stringify(restored) === JSON.stringify(TITLES), `after the restore: ${restored}`);
  await escapeDialog(driver);
  await driver.wait(async () => JSON.stringify(await rowTitles(driver)) === JSON.stringify(TITLES), 10000, 'the tree shows the old order');
  check(invoke('get_chapter', { chapterId }).contentText.includes('After the rain'), 'the saved edit was in the snapshot');

  // ---------------------------------------------------------- typography and templates
  await click(driver, '[data-test="tab-typography"]');
  const previewBox = await find(driver, '[data-test="typography-preview"]');
  await driver.wait(async () => (await previewBox.getText()).includes('After the rain'), 10000, 'the preview shows the chapter');
  await shot('editor-typography');
  await click(driver, '[data-test="tab-templates"]');
  await find(driver, '[data-test="template"]');
  await shot('editor-templates');

  // ---------------------------------------------------------- the book's other pages
  for (const [nav, mark, name] of [['book-info', 'book-info', 'book-info'], ['split', 'split-page', 'split'], ['tools', 'tools-page', 'tools']]) {
    await click(driver, `[data-nav="${nav}"]`);
    await find(driver, `[data-test="${mark}"]`);
    await new Promise((r) => setTimeout(r, 600));
    await shot(name);
  }
  check((await (await find(driver, '[data-test="tools-page"]')).getText()).includes('合并错误换行'), 'the tools are listed');
  await click(driver, '[data-test="tools-preview"]');
  const summary = await find(driver, '[data-test="tools-summary"]', 30000);
  check((await summary.getText()).includes('检查了 5 个章节'), `tools preview: ${await summary.getText()}`);

  // ---------------------------------------------------------- split a chapter by hand at its fourth line
  // The opening keeps the chapter's title: it is that chapter's own start.
  const chapterThree = invoke('list_chapters', { bookId })[2];
  await driver.executeScript((h) => { window.location.hash = h; }, `#/book/${bookId}/split?chapter=${chapterThree.id}`);
  await click(driver, '[data-test="split-manual"]');
  await click(driver, '[data-test="chapter-lines"] [data-line="3"]');
  const opening = await find(driver, '[data-test="opening-piece"]');
  check((await opening.getText()).includes(`保留原标题“${TITLES[2]}”`), `the opening piece: ${await opening.getText()}`);
  // The picked line is the title as it stands; a title of its own leaves the
  // whole line at the top of the new chapter, and the page says so first.
  const role = () => driver.executeScript(() => document.querySelector('[data-test="cut-role"]')?.dataset.role ?? null);
  check((await role()) === 'title', `the line's role: ${await role()}`);
  await typeInto(driver, '[data-test="cut-point"] input', '旧书铺里');
  await driver.wait(async () => (await role()) === 'body', 10000, 'the line stays in the text');
  await shot('split-by-hand');
  await click(driver, '[data-test="split-commit"]');
  await confirmBox(driver);
  await waitMessage(driver, '已拆分为 2 个章节', 30000);
  const split = invoke('list_chapters', { bookId });
  const afterSplit = split.map((c) => c.title);
  check(afterSplit.length === 6 && afterSplit[2] === TITLES[2] && afterSplit[3] === '旧书铺里' && !afterSplit.includes('前言'),
    `after the split: ${afterSplit}`);
  const cutText = invoke('get_chapter', { chapterId: split[3].id }).contentText;
  check(cutText.startsWith('这是第三章的第4段。'), `the picked line opens the new chapter: ${cutText.slice(0, 40)}`);

  // ---------------------------------------------------------- export
  // Saved where the page offers: the program's exports folder, which the LAN share lists.
  await click(driver, '[data-nav="export"]');
  const target = path.join(invoke('app_info').exportsDir, '青石镇记.epub');
  await driver.wait(async () => (await (await find(driver, field('export-path-input'))).getAttribute('value')) === target, 10000,
    'the page offers the exports folder');
  // A failure stays on screen, in words, until the user closes it.
  await typeInto(driver, field('export-path-input'), '/proc/kordo-none/x.epub');
  await click(driver, '[data-test="export-run"]');
  const note = await find(driver, '[data-test="error-note"]', 30000);
  await new Promise((r) => setTimeout(r, 4000));
  check(await note.isDisplayed(), 'the error is still shown after 4 s');
  // In the lower corner, clear of the title bar's buttons.
  const [rect, high] = await Promise.all([note.getRect(), driver.executeScript(() => window.innerHeight)]);
  check(rect.y > high / 2, `the error shows low in the window (${rect.y} of ${high})`);
  // Three failures stack up, and none of the page's controls lies under them.
  for (const bad of ['relative.epub', '/proc/kordo-none/y/z.epub']) {
    await typeInto(driver, field('export-path-input'), bad);
    await click(driver, '[data-test="export-run"]');
  }
  await driver.wait(async () => (await count(driver, '[data-test="error-note"]')) >= 2, 30000, 'the errors stack up');
  await controlsClearOfNotes(driver, ['[data-test="export-browse"]', field('export-path-input'), '[data-test="export-run"]']);
  await shot('export-error');
  while ((await count(driver, '[data-test="error-note-close"]')) > 0) await click(driver, '[data-test="error-note-close"]');
  await driver.wait(async () => (await count(driver, '[data-test="error-note"]')) === 0, 10000,
    'the errors go when closed');
  // Back to the place offered.
  await typeInto(driver, field('export-path-input'), target);
  await click(driver, '[data-test="export-run"]');
  const done = await find(driver, '[data-test="export-result"]', 60000);
  check((await done.getText()).includes('已生成'), `export result: ${await done.getText()}`);
  // With an error still shown, the result's buttons stay clear of it wherever the page is scrolled to.
  await typeInto(driver, field('export-path-input'), 'relative.epub');
  await click(driver, '[data-test="export-run"]');
  await find(driver, '[data-test="error-note"]', 30000);
  await typeInto(driver, field('export-path-input'), target);
  await controlsClearOfNotes(driver, ['[data-test="export-open-file"]', '[data-test="export-open-folder"]', '[data-test="export-browse"]']);
  await click(driver, '[data-test="error-note-close"]');
  check(fs.existsSync(target) && fs.readFileSync(target).subarray(0, 2).toString() === 'PK', 'the EPUB file is written');
  await driver.wait(async () => {
    for (const e of await driver.findElements(By.css('[data-test="export-path"]'))) if ((await e.getText()) === target) return true;
    return false;
  }, 10000, 'the export list shows the file');
  const preflight = await find(driver, '[data-test="preflight-title"]', 20000);
  check((await preflight.getText()).includes('书名：青石镇记'), `preflight: ${await preflight.getText()}`);
  await shot('export');
  // The same book for a Kindle.
  await click(driver, '[data-test="format-azw3"]');
  const azw3 = path.join(dir, 'out', 'kindle.azw3');
  await typeInto(driver, field('export-path-input'), azw3);
  await click(driver, '[data-test="export-run"]');
  await waitText(driver, '已生成 AZW3', 60000);
  check(fs.existsSync(azw3) && fs.readFileSync(azw3).subarray(60, 68).toString() === 'BOOKMOBI', 'the AZW3 file is written');
  check(invoke('list_exports', { limit: 10 }).some((e) => e.path === target && e.format === 'epub'), 'the export is recorded');
  // And as a PDF, with the print settings below.
  await click(driver, '[data-test="format-pdf"]');
  const pdf = path.join(dir, 'out', 'book.pdf');
  await typeInto(driver, field('export-path-input'), pdf);
  await click(driver, '[data-test="export-run"]');
  await waitText(driver, '已生成 PDF', 120000);
  check(fs.existsSync(pdf) && fs.readFileSync(pdf).subarray(0, 5).toString() === '%PDF-', 'the PDF file is written');
  await find(driver, '[data-test="print-run"]');
  await shot('export-pdf');

  // ---------------------------------------------------------- an HTML page as a second book
  await click(driver, '[data-nav="import"]');
  await typeInto(driver, field('import-path'), path.join(path.dirname(fixture), 'notes.html'));
  await waitText(driver, '共 2 章');
  await waitText(driver, '第二篇 夜航');
  await click(driver, '[data-test="import-commit"]');
  await find(driver, '[data-test="import-result"]', 30000);
  const htmlBook = invoke('list_books').find((b) => b.title === '渡口札记');
  check(htmlBook && htmlBook.author === '林远', 'the HTML book is in the library with its author');
  check(invoke('list_chapters', { bookId: htmlBook.id }).length === 2, 'two chapters from the HTML page: its title opens the first');

  // ---------------------------------------------------------- two TXT files as one book
  await click(driver, '[data-test="to-batch"]');
  const secondTxt = path.join(dir, 'out', 'second.txt');
  fs.copyFileSync(fixture, secondTxt);
  await typeInto(driver, field('batch-paths'), fixture);
  // A file that is gone is told in words, not by an error number.
  const goneTxt = path.join(dir, 'out', 'gone.txt');
  await (await find(driver, field('batch-paths'))).sendKeys(Key.END, Key.ENTER, secondTxt, Key.ENTER, goneTxt, Key.TAB);
  await click(driver, '[data-test="batch-preview"]');
  await find(driver, '[data-test="batch-table"]', 30000);
  const readError = await (await find(driver, '[data-test="batch-error"]')).getText();
  check(readError === '读取失败：文件不存在或已被移动', `the missing file's row: ${readError}`);
  await typeInto(driver, field('batch-title'), 'Batch');
  await click(driver, '[data-test="batch-commit"]');
  const batchDone = await find(driver, '[data-test="batch-result"]', 60000);
  check((await batchDone.getText()).includes('章'), `batch result: ${await batchDone.getText()}`);
  await shot('batch');
  check(invoke('list_books').some((b) => b.title === 'Batch'), 'the batch book is in the library');

  await click(driver, '[data-nav="settings"]');
  await find(driver, '[data-test="app-version"]');
  await shot('settings');

  // ---------------------------------------------------------- push
  // The LAN server starts only when asked, on a port nobody else uses.
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const p = probe.address().port;
      probe.close(() => resolve(p));
    });
  });
  invoke('save_push_settings', { settings: { httpAutoStart: false, httpPort: port } });
  // While the page's read of the settings is slow, it shows no defaults and
  // neither saves nor starts anything.
  holdAt('get_push_settings');
  await click(driver, '[data-test="open-push-settings"]');
  await find(driver, '[data-test="push-page"]');
  await waitHeld('get_push_settings');
  await find(driver, '[data-test="push-settings-loading"]');
  const early = await find(driver, '[data-test="lan-start"]');
  check(await early.getAttribute('disabled') !== null, 'the LAN start waits for the settings');
  check((await driver.findElements(By.css('[data-test="save-push-settings"]'))).length === 0, 'no save before the settings are read');
  release();
  await typeInto(driver, '[data-test="push-settings"] input[placeholder="name@kindle.com"]', 'reader@kindle.com');
  // Another process saves a field meanwhile: the page's save keeps it.
  invoke('save_push_settings', { settings: { httpAutoStart: false, httpPort: port, smtpHost: 'smtp.elsewhere.test' } });
  await click(driver, '[data-test="save-push-settings"]');
  await driver.wait(() => invoke('get_push_settings').kindleEmail === 'reader@kindle.com', 10000, 'the Kindle address is saved');
  const saved = invoke('get_push_settings');
  check(saved.httpPort === port && saved.smtpHost === 'smtp.elsewhere.test', `the page saved only its change: ${JSON.stringify(saved)}`);
  await click(driver, '[data-test="lan-start"]');
  const lanUrl = await find(driver, '[data-test="lan-url"]', 20000);
  // The address carries this start's random code; without it nothing is served.
  const shown = await lanUrl.getText();
  const code = new RegExp(`:${port}/([a-z0-9]{16})/$`).exec(shown);
  check(code, `LAN address: ${shown}`);
  const page = await (await fetch(`http://127.0.0.1:${port}/${code[1]}/`)).text();
  check(page.includes('<b>青石镇记.epub</b>'), 'a phone sees the exported book');
  check((await fetch(`http://127.0.0.1:${port}/`)).status === 404, 'the bare address lists nothing');
  await shot('push');
  await click(driver, '[data-test="lan-stop"]');
  await find(driver, '[data-test="lan-start"]');
});
