// Starts our own program under a private Xvfb with WebKit's WebDriver, in a
// temporary folder holding a copy of the program (so the run has its own
// library), and hands a driven session to a journey.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import wd from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const { By, until, WebDriver, Key } = wd;
const { Executor, HttpClient } = http;

export { By, until, Key };

const children = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself and writes its number to fd 3.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true,
    });
    children.push(x);
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    x.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + out.trim());
      }
    });
    x.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

async function waitForServer(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('WebKitWebDriver did not answer');
}

export function stopAll() {
  for (const c of children.reverse()) {
    try { process.kill(-c.pid, 'SIGTERM'); } catch { /* gone */ }
  }
  children.length = 0;
}

/**
 * A fresh program copy and a WebDriver session on its window.
 * Answers { driver, dir, app, invoke(name, args), shot(name) }.
 */
export async function launch(kordoBinary, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kordo-e2e-${name}-`));
  for (const d of ['app', 'run', 'home', 'out']) fs.mkdirSync(path.join(dir, d), { recursive: true, mode: 0o700 });
  const app = path.join(dir, 'app', 'kordo');
  fs.copyFileSync(kordoBinary, app);
  fs.chmodSync(app, 0o755);
  // The window lives in a module the windowed start loads from beside the program.
  const windowModule = path.join(path.dirname(kordoBinary), 'kordo-window.so');
  fs.copyFileSync(windowModule, path.join(dir, 'app', 'kordo-window.so'));

  const display = await startXvfb();
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    DISPLAY: display,
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    HOME: path.join(dir, 'home'),
    LANG: 'C.UTF-8',
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    ASAN_OPTIONS: 'detect_leaks=0',
    UBSAN_OPTIONS: 'print_stacktrace=1',
    KORDO_AUTOMATION: '1',
    // The window's long tasks wait at the points this file names (see holdAt).
    KORDO_HOLD_FILE: path.join(dir, 'hold'),
  };
  // WebKit's sandbox cannot run as root; the product never turns it off.
  if (process.getuid && process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';

  const port = await freePort();
  const log = fs.openSync(path.join(dir, 'driver.log'), 'a');
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', log, log], detached: true, cwd: dir });
  children.push(driverProc);
  await waitForServer(port, 20000);

  const caps = new Map(Object.entries({
    'webkitgtk:browserOptions': { binary: app, args: [] },
  }));
  const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
  const driver = await WebDriver.createSession(executor, caps);
  await driver.manage().setTimeouts({ implicit: 0, script: 30000 });

  const invokeOnce = (cmd, args = {}) => {
    // Arguments go through standard input: a long chapter is larger than one command-line argument may be.
    const r = spawnSync(app, ['invoke', cmd, '-'], {
      env: { ...env, KORDO_AUTOMATION: '' }, encoding: 'utf8', input: JSON.stringify(args), maxBuffer: 1 << 28,
    });
    if (r.status !== 0) throw new Error(`kordo invoke ${cmd} failed: ${r.stdout} ${r.stderr}`);
    return JSON.parse(r.stdout);
  };
  // The window may hold the library's write lock for a moment; a start that
  // meets it is tried again.
  const invoke = (cmd, args = {}) => {
    for (let attempt = 0; ; attempt++) {
      try {
        return invokeOnce(cmd, args);
      } catch (e) {
        if (attempt >= 20 || !String(e.message).includes('database is locked')) throw e;
        spawnSync('sleep', ['0.25']);
      }
    }
  };

  const shotsDir = process.env.KORDO_E2E_SHOTS || path.join(dir, 'shots');
  fs.mkdirSync(shotsDir, { recursive: true });
  const shot = async (file) => {
    // Let the page paint what it shows now before the picture is taken.
    await new Promise((r) => setTimeout(r, 400));
    await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const png = await driver.takeScreenshot();
    fs.writeFileSync(path.join(shotsDir, `${file}.png`), Buffer.from(png, 'base64'));
  };

  // Holding a long task of the window at named points, so that a journey acts
  // at a known moment (a cancel while it writes) instead of racing it: the
  // task waits at each point the hold file names until the file no longer does.
  const holdFile = path.join(dir, 'hold');
  const heldFile = `${holdFile}.held`;
  const holdAt = (...points) => {
    fs.rmSync(heldFile, { force: true });
    fs.writeFileSync(`${holdFile}.part`, points.join('\n'));
    fs.renameSync(`${holdFile}.part`, holdFile);
  };
  const release = () => fs.rmSync(holdFile, { force: true });
  const waitHeld = async (point, ms = 120000) => {
    const until = Date.now() + ms;
    for (;;) {
      if (fs.existsSync(heldFile) && fs.readFileSync(heldFile, 'utf8') === point) return;
      if (Date.now() > until) throw new Error(`the task never reached ${point}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  return { driver, dir, app, invoke, shot, display, holdAt, release, waitHeld };
}

// ---------------------------------------------------------------- page helpers

/** The first element matching `css` once it shows, within `ms`. */
export async function find(driver, css, ms = 15000) {
  const el = await driver.wait(until.elementLocated(By.css(css)), ms, `no element ${css}`);
  await driver.wait(until.elementIsVisible(el), ms, `element ${css} stays hidden`);
  return el;
}

// Why the element cannot take a click now ('' when it can): the point at its
// centre must belong to it, not to a dialog or an overlay still fading out.
const BLOCKER = `
  const el = arguments[0];
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'it has no size';
  const atCentre = () => {
    const s = el.getBoundingClientRect();
    const top = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
    return top && (top === el || el.contains(top)) ? null : top;
  };
  // Out of view, or under the fixed title bar: brought to the middle first,
  // as a click would scroll it.
  let top = atCentre();
  if (top !== null) {
    el.scrollIntoView({ block: 'center', inline: 'center' });
    top = atCentre();
  }
  if (top === null) return '';
  if (!top) return 'it is out of view';
  return 'covered by ' + top.tagName.toLowerCase() + (top.className ? '.' + String(top.className).trim().split(/\\s+/).join('.') : '');`;

/** Waits until the element takes a click (shown, enabled, nothing above it). */
export async function clickable(driver, el, what = 'the element', ms = 15000) {
  let why = '';
  await driver.wait(async () => {
    why = (await el.isEnabled()) ? await driver.executeScript(BLOCKER, el) : 'it is disabled';
    return why === '';
  }, ms).catch((e) => {
    throw e.name === 'TimeoutError' ? new Error(`${what} never took a click: ${why}`) : e;
  });
  return el;
}

export async function click(driver, css, ms) {
  const el = await find(driver, css, ms);
  await clickable(driver, el, css, ms);
  await el.click();
  return el;
}

/** Waits until no dialog, drawer or message box shows or is still fading out. */
export async function overlaysGone(driver, ms = 15000) {
  await driver.wait(() => driver.executeScript(() => {
    const open = [...document.querySelectorAll('.el-overlay, .el-message-box, .el-dialog, .el-drawer')]
      .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
    const leaving = document.querySelector('[class*="-leave-active"], [class*="-enter-active"]');
    return open.length === 0 && !leaving;
  }), ms, 'a dialog stays open or never finishes fading');
}

/** Closes the open dialog with Escape and waits until it is gone from the page. */
export async function escapeDialog(driver) {
  await driver.findElement(By.css('body')).sendKeys(Key.ESCAPE);
  await overlaysGone(driver);
}

/** Clicks a menu entry once it shows; menus slide in, so the click goes to the element itself. */
export async function choose(driver, css, ms) {
  const el = await find(driver, css, ms);
  await driver.executeScript('arguments[0].click()', el);
  return el;
}

/** How many elements match `css` now. Counted inside the page: the driver's own
 *  search fails when a match is being taken out of the page as it looks. */
export function count(driver, css) {
  return driver.executeScript((c) => document.querySelectorAll(c).length, css);
}

/** Waits until the page's text holds `text`. Asked inside the page: on a long
 *  page the driver's own text reading takes seconds on a busy machine. */
export async function waitText(driver, text, ms = 20000) {
  await driver.wait(() => driver.executeScript((t) => document.body.innerText.includes(t), text), ms,
    `the page never showed “${text}”`);
}

// Pop-up messages stay three seconds: a wait that reads the page now and then
// can miss one. The page keeps every message it shows from `ready` on.
const RECORD_MESSAGES = `
  if (window.__kordoMessages) return;
  window.__kordoMessages = [];
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) {
      if (n.nodeType !== 1) continue;
      for (const m of [n, ...n.querySelectorAll('.el-message')]) if (m.matches('.el-message')) window.__kordoMessages.push(m);
    }
  }).observe(document.body, { childList: true, subtree: true });`;

/** Waits for a pop-up message holding `text`, shown since the last such wait. */
export async function waitMessage(driver, text, ms = 20000) {
  await driver.wait(() => driver.executeScript((t) => {
    const list = window.__kordoMessages ?? [];
    const at = list.findIndex((m) => m.textContent.includes(t));
    if (at < 0) return false;
    list.splice(0, at + 1);
    return true;
  }, text), ms, `no message “${text}” showed`);
}

/** Waits for the application to be mounted and the start-up cover gone. */
export async function ready(driver, ms = 30000) {
  await find(driver, '[data-nav="library"]', ms);
  await driver.wait(async () => (await count(driver, '#boot-cover')) === 0, ms,
    'the start-up cover stays');
  await driver.executeScript(RECORD_MESSAGES);
}

export async function bodyText(driver) {
  return driver.findElement(By.css('body')).getText();
}

/** A text field by its data-test name (on the input itself or around it). */
export const field = (name) =>
  `input[data-test="${name}"], textarea[data-test="${name}"], [data-test="${name}"] input, [data-test="${name}"] textarea`;

/** Clears a text field, types into it and leaves it (so that it reports a change). */
export async function typeInto(driver, css, text) {
  const el = await find(driver, css);
  await el.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await el.sendKeys(Key.BACK_SPACE, text, Key.TAB);
  return el;
}

/** Presses the primary button of the open confirmation box. */
export async function confirmBox(driver) {
  await click(driver, '.el-message-box__btns .el-button--primary');
  // The box fades out; a box already gone from the page counts as closed.
  // Asked inside the page: handles to a box that is being removed go stale.
  await driver.wait(() => driver.executeScript(() =>
    [...document.querySelectorAll('.el-message-box')].every((e) => e.getClientRects().length === 0)),
  15000, 'the confirmation box stays open');
}

/** Runs a journey; failures print the program's log and leave a screenshot. */
export async function run(name, journey) {
  const kordo = process.argv[2];
  if (!kordo) {
    console.error('usage: node journey.mjs PATH-TO-KORDO');
    process.exit(2);
  }
  for (const tool of ['Xvfb', 'WebKitWebDriver']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      // Both come from scripts/install-deps.sh: a missing one is a fault of the set-up.
      console.error(`${name}: ${tool} is not installed (scripts/install-deps.sh installs it)`);
      process.exit(1);
    }
  }
  // WebKit ends the WebDriver session when the window's page process dies
  // (the window itself starts the page again, see web-process-terminated):
  // on a loaded machine that happens now and then in WebKit itself. A journey
  // that loses its session so runs once more from the start, in a fresh copy;
  // a page that dies each time still fails, and the log says why it ended.
  const sessionLost = (e) => /page crash or hang|invalid session id/i.test(String(e?.message ?? e));
  let failed = false;
  for (let attempt = 1; ; attempt++) {
    let ctx;
    let error;
    try {
      ctx = await launch(kordo, name);
      await journey(ctx);
      console.log(`${name}: ok`);
    } catch (e) {
      error = e;
    }
    const retry = error !== undefined && attempt === 1 && sessionLost(error);
    if (error !== undefined) {
      console.error(`${name}: ${retry ? 'the page process was lost; once more from the start' : 'FAILED'}\n`, error);
      if (ctx) {
        await ctx.shot('failure').catch(() => undefined);
        try { console.error(fs.readFileSync(path.join(ctx.dir, 'driver.log'), 'utf8').slice(-4000)); } catch { /* none */ }
        console.error(`screenshots and logs are kept in ${ctx.dir}`);
      }
    }
    if (ctx) await ctx.driver.quit().catch(() => undefined);
    stopAll();
    if (ctx && error === undefined && !process.env.KORDO_E2E_KEEP) fs.rmSync(ctx.dir, { recursive: true, force: true });
    if (retry) continue;
    failed = error !== undefined;
    break;
  }
  process.exit(failed ? 1 : 0);
}
