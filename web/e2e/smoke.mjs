// The window shows the real front end: the library page with its own texts.
import { run, ready, waitText, bodyText } from './harness.mjs';

await run('smoke', async ({ driver, shot }) => {
  await ready(driver);
  await waitText(driver, '书库中还没有书籍');
  const text = await bodyText(driver);
  for (const t of ['书库', '导入', '设置', '新建书籍']) {
    if (!text.includes(t)) throw new Error(`missing “${t}” in: ${text}`);
  }
  await shot('library-empty');
});
