// A chapter that names pictures on a web server (written so by whoever shares
// the library) opens in the editor and its typography preview without a
// single request to that server: its place says the picture was not shown.
// A picture written into the page itself is shown.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { run, ready, find, click, count } from './harness.mjs';

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const DOT = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==';

await run('pictures', async ({ driver, dir, invoke }) => {
  const heard = [];
  const server = http.createServer((req, res) => {
    heard.push(`${req.method} ${req.url}`);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const remote = `http://127.0.0.1:${server.address().port}`;
    await ready(driver);
    const txt = path.join(dir, 'b.txt');
    fs.writeFileSync(txt, '第1章 开始\n　　正文一段。\n');
    const bookId = invoke('import_txt_commit', { sourcePath: txt, options: { createBook: true, bookTitle: '书', rule: { kind: 'auto' } } }).payload.bookId;
    const chapterId = invoke('list_chapters', { bookId })[0].id;
    invoke('save_chapter', {
      chapterId,
      contentHtml: `<p>正文一段。</p><img src="${remote}/pixel.png?opened"><img src="//127.0.0.1:${server.address().port}/p2.png"><img src="${DOT}">`,
    });

    await driver.executeScript(`location.hash = '#/book/${bookId}/editor'`);
    await click(driver, `[data-chapter-id="${chapterId}"]`, 60000);
    await find(driver, '[data-test="chapter-body"]', 30000);
    await driver.wait(async () => (await count(driver, '[data-test="chapter-body"] img')) === 3, 30000, 'the chapter opens');
    await click(driver, '[data-test="tab-typography"]');
    await driver.wait(async () => (await count(driver, '[data-test="typography-preview"] img')) === 3, 30000, 'the preview shows it');
    const shown = async () => driver.executeScript(() =>
      [...document.querySelectorAll('[data-test="chapter-body"] img, [data-test="typography-preview"] img')]
        .map((i) => (i.getAttribute('src') ? 'shown' : i.alt)));
    await driver.wait(async () => (await shown()).every((s) => s !== ''), 15000, 'every picture is shown or said');
    const pictures = await shown();
    check(pictures.length === 6, `three pictures in the editor and three in the preview: ${JSON.stringify(pictures)}`);
    check(pictures.filter((s) => s === 'shown').length === 2, `the page's own picture is shown: ${JSON.stringify(pictures)}`);
    check(pictures.filter((s) => s.startsWith('未显示的外部图片')).length === 4, `the others say why not: ${JSON.stringify(pictures)}`);
    // Long enough for any request the page would have made.
    await new Promise((r) => setTimeout(r, 1500));
    check(heard.length === 0, `the server heard of the book: ${JSON.stringify(heard)}`);

    // The page's own policy takes pictures from the program only: not even
    // from the web port of this computer, which a made-up local name such as
    // asset.localhost reaches. Listening there needs the right to; without
    // it this part is left out.
    const local = [];
    const web = http.createServer((req, res) => {
      local.push(`${req.headers.host} ${req.method} ${req.url}`);
      res.end();
    });
    const listening = await new Promise((resolve) => {
      web.once('error', () => resolve(false));
      web.listen(80, '127.0.0.1', () => resolve(true));
    });
    if (listening) {
      try {
        await driver.executeScript(() => {
          for (const src of ['http://asset.localhost/p.png', 'http://127.0.0.1/p.png']) {
            const img = document.createElement('img');
            img.src = src;
            document.body.appendChild(img);
          }
        });
        await new Promise((r) => setTimeout(r, 1500));
        check(local.length === 0, `this computer's web port was asked for a picture: ${JSON.stringify(local)}`);
      } finally {
        web.close();
      }
    } else {
      console.log('pictures: port 80 cannot be listened on here; the page policy check on it is left out');
    }
  } finally {
    server.close();
  }
});
