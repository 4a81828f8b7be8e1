// The window shows the real front end: the library page with its own texts,
// and a library of many books that fetches the covers of the cards in view.
import fs from 'node:fs';
import path from 'node:path';
import { run, ready, waitText, bodyText, find } from './harness.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==';
const BOOKS = 60;

await run('smoke', async ({ driver, shot, dir, invoke }) => {
  await ready(driver);
  await waitText(driver, '书库中还没有书籍');
  const text = await bodyText(driver);
  for (const t of ['书库', '导入', '设置', '新建书籍']) {
    if (!text.includes(t)) throw new Error(`missing “${t}” in: ${text}`);
  }
  await shot('library-empty');

  // Every book has a cover; the first card shows it, the last card is far
  // out of view and shows its drawn cover until it is scrolled to.
  const png = path.join(dir, 'cover.png');
  fs.writeFileSync(png, Buffer.from(PNG, 'base64'));
  const ids = [];
  for (let i = 1; i <= BOOKS; i++) {
    const book = invoke('create_book', { input: { title: `第${i}本` } });
    invoke('set_cover', { bookId: book.id, imagePath: png });
    ids.push(book.id);
  }
  await driver.navigate().refresh();
  await ready(driver);
  const card = (id) => `[data-test="book"][data-book-id="${id}"]`;
  const shows = (id) => driver.executeScript((css) => {
    const img = document.querySelector(`${css} .cover img`);
    return !!img && img.complete && img.naturalWidth > 0;
  }, card(id));
  // The list comes after the page is up: on a busy machine, some time after.
  const listed = () => driver.executeScript(() => [...document.querySelectorAll('[data-test="book"]')].map((c) => c.dataset.bookId));
  let cards = [];
  await driver.wait(async () => (cards = await listed()).length === BOOKS, 20000)
    .catch(() => { throw new Error(`the library shows ${cards.length} of ${BOOKS} books`); });
  const [first, last] = [cards[0], cards[cards.length - 1]];
  await driver.wait(() => shows(first), 20000, 'the first card shows its cover');
  const fetched = await driver.executeScript(() => document.querySelectorAll('[data-test="book"] .cover img').length);
  if (fetched >= BOOKS || (await shows(last))) throw new Error(`every cover was fetched at once (${fetched} of ${BOOKS})`);
  await driver.executeScript((el) => el.scrollIntoView(), await find(driver, card(last)));
  await driver.wait(() => shows(last), 20000, 'the last card shows its cover once scrolled to');
});
