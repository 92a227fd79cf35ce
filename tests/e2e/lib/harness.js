// Shared pieces of the browser tests: a Vorna instance per test file (fresh data
// directory, free loopback port), headless Chromium through playwright-core, request
// logging, screenshots of each flow's end state, and small polling helpers.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..', '..');
// Screenshots of each flow's end state: test output, kept out of the source tree.
const ARTIFACTS = process.env.VORNA_E2E_ARTIFACTS || path.join(ROOT, 'build', 'test-output', 'e2e');
const VERSION = '2.7.122';
const PASSWORD = 'Vorna2026pass';

function playwright() {
  try {
    return require(path.join(ROOT, 'node_modules', 'playwright-core'));
  } catch (e) {
    throw new Error('playwright-core is missing: run scripts/install-deps (npm ci)');
  }
}

// Debian's headless shell first: the same engine without the full browser's windowing
// layers, about half the processor time per page on a small machine.
function chromiumPath() {
  const candidates = [process.env.VORNA_E2E_CHROMIUM, '/usr/lib/chromium/chromium-headless-shell',
    '/usr/lib/chromium/chromium', '/usr/bin/chromium'];
  for (const c of candidates) {
    if (c && fs.existsSync(c)) return c;
  }
  throw new Error('chromium is missing: install Debian\'s chromium package (scripts/install-deps)');
}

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

function delay(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls fn (in node, real time) until it returns a truthy value.
async function poll(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await delay(interval);
  }
}

function vornaBinary() {
  const bin = process.env.VORNA_BIN || path.join(ROOT, 'build', 'vorna');
  if (!fs.existsSync(bin)) throw new Error(`Vorna binary not found at ${bin} (set VORNA_BIN or build it)`);
  return path.resolve(bin);
}

// Starts one Vorna process on a free loopback port with its own data directory;
// `args` are further command-line flags.
async function startVorna({ setupPassword, env, args = [] } = {}) {
  const bin = vornaBinary();
  const port = await freePort();
  // One folder per instance: its data directory and its own runtime directory, so the
  // single-instance locks of parallel instances (and of any other Vorna) never meet.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-'));
  const dataDir = path.join(root, 'data');
  const runDir = path.join(root, 'run');
  fs.mkdirSync(dataDir);
  fs.mkdirSync(runDir, { mode: 0o700 });
  const logPath = path.join(root, 'stdout.log');
  const out = fs.openSync(logPath, 'a');
  const child = spawn(bin, ['-addr', `127.0.0.1:${port}`, '-data', dataDir, ...args], {
    stdio: ['ignore', out, out],
    // No remote tips source: tests never reach the internet.
    env: Object.assign({}, process.env, { DISPLAY: '', WAYLAND_DISPLAY: '', XDG_RUNTIME_DIR: runDir, VORNA_TIPS_URL: 'off' }, env || {}),
  });
  fs.closeSync(out);
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const url = `http://127.0.0.1:${port}`;
  const server = {
    url,
    port,
    dataDir,
    child,
    admin: `${url}/@admin/`,
    log: () => { try { return fs.readFileSync(logPath, 'utf8'); } catch (_) { return ''; } },
    async stop() {
      if (exited === null) {
        child.kill('SIGTERM');
        const t0 = Date.now();
        while (exited === null && Date.now() - t0 < 10000) await delay(50);
        if (exited === null) child.kill('SIGKILL');
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  try {
    await poll(async () => {
      if (exited) throw new Error(`vorna exited early (${JSON.stringify(exited)}):\n${server.log()}`);
      const res = await fetch(`${url}/@admin/api/session`);
      return res.status === 200;
    }, { timeout: 20000, what: 'vorna to answer /@admin/api/session' });
  } catch (e) {
    await server.stop();
    throw e;
  }
  if (setupPassword) {
    const res = await fetch(`${url}/@admin/api/setup`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: setupPassword }),
    });
    if (res.status !== 200) {
      const text = await res.text();
      await server.stop();
      throw new Error(`setup failed: ${res.status} ${text}`);
    }
  }
  return server;
}

// Which server features this binary has; tests of missing ones are skipped with a reason.
async function probe(server, pathName, method = 'GET') {
  const res = await fetch(`${server.url}/@admin/api${pathName}`, { method });
  let body = {};
  try { body = await res.json(); } catch (_) { body = {}; }
  return { status: res.status, body };
}

const LAUNCH_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-dev-shm-usage',
];

async function launchBrowser() {
  const { chromium } = playwright();
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: LAUNCH_ARGS });
}

// A new context (a fresh browser profile: no cookies, no storage) with a request log
// and a record of every request to a host other than the server's own.
// The daily tip is kept away (marked as just shown) unless `dailyTips: true`: its notice
// would otherwise cover the top of the page in tests about something else.
async function newContext(browser, server, options = {}) {
  const { dailyTips, ...contextOptions } = options;
  const context = await browser.newContext(Object.assign({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' }, contextOptions));
  if (!dailyTips) {
    await context.addInitScript(() => {
      try { window.localStorage.setItem('vorna-daily-tip-last-shown-v1', String(Date.now())); } catch (_) { /* opaque origin */ }
    });
  }
  const own = new URL(server.url).origin;
  context.requests = [];
  context.foreign = [];
  context.on('request', (req) => context.requests.push({ url: req.url(), method: req.method() }));
  await context.route((url) => {
    const u = url instanceof URL ? url : new URL(url);
    if (u.protocol === 'data:' || u.protocol === 'blob:') return false;
    return u.origin !== own && !(options.allowOrigins || []).includes(u.origin);
  }, (route) => {
    context.foreign.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  return context;
}

async function newPage(context) {
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') page.consoleErrors.push(msg.text()); });
  page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// Which of the page's surfaces is showing.
function surface(page) {
  return page.evaluate(() => {
    const ids = ['welcomePage', 'setupPage', 'loginPage', 'desktopPage', 'mainPage'];
    const shown = ids.filter((id) => {
      const el = document.getElementById(id);
      return el && !el.hasAttribute('hidden') && !el.classList.contains('hidden');
    });
    return shown.join(',');
  });
}

async function waitSurface(page, wanted, timeout = 30000) {
  const list = Array.isArray(wanted) ? wanted : [wanted];
  let seen = '';
  try {
    return await poll(async () => {
      seen = await surface(page);
      return list.includes(seen) ? seen : false;
    }, { timeout, what: `surface ${list.join('|')}` });
  } catch (e) {
    // Say what was showing instead, with any message the page gave.
    const said = await page.evaluate(() => [...document.querySelectorAll('.tip, .toast, [id$="Tip"]')]
      .map((el) => el.textContent.trim()).filter(Boolean).join(' | ')).catch(() => '');
    throw new Error(`${e.message}; showing "${seen}"${said ? `; page says: ${said}` : ''}`);
  }
}

// The desktop page, or the tab workspace while the desktop shell is not present.
const SIGNED_IN = ['desktopPage', 'mainPage'];

async function login(page, server, password = PASSWORD) {
  await page.goto(server.admin);
  await waitSurface(page, 'loginPage');
  await page.fill('#loginPassword', password);
  await page.press('#loginPassword', 'Enter');
  await waitSurface(page, SIGNED_IN);
}

// After clock.install() the page's time still flows; from here on only runFor moves it.
// On a loaded machine the page's time may pass the chosen instant before the pause
// reaches it; then it is chosen again, further ahead.
async function pauseClock(page) {
  for (let ahead = 1000; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (ahead >= 16000 || !/to the past/.test(String(e && e.message))) throw e;
    }
  }
}

// Visible elements that reach past the sides of the viewport, except inside a container
// that scrolls or clips sideways (a tab row may scroll), and whether the page itself
// scrolls sideways. Empty lists and false mean the page fits the screen.
function overflow(page) {
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const clipped = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const ox = getComputedStyle(p).overflowX;
        if (ox === 'auto' || ox === 'scroll' || ox === 'hidden' || ox === 'clip') return true;
      }
      return false;
    };
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      if (!el.getClientRects().length) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || (r.right <= vw + 0.5 && r.left >= -0.5)) continue;
      if (!clipped(el)) out.push(`${name(el)} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return { elements: out, pageScrolls: document.documentElement.scrollWidth > vw };
  });
}

// How many lines of text an element's contents take.
function lineCount(page, selector) {
  return page.$$eval(selector, (els) => els.map((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return tops.size;
  }));
}

function toastTexts(page) {
  return page.$$eval('body > .toast', (els) => els.map((e) => ({ text: e.textContent, cls: e.className })));
}

// Records every notice as it is inserted, so a test can check one that has already left
// again (a notice stays 2.2 s of real time, less than a loaded machine may take to look).
// Call before the page loads; `shownToasts(page)` answers them in order, as toastTexts does.
function logToasts(context) {
  return context.addInitScript(() => {
    window.__vornaToasts = [];
    new MutationObserver((list) => list.forEach((m) => m.addedNodes.forEach((n) => {
      if (n.nodeType === 1 && n.parentNode === document.body && n.classList.contains('toast')) {
        window.__vornaToasts.push({ text: n.textContent, cls: n.className });
      }
    }))).observe(document, { childList: true, subtree: true });
  });
}

function shownToasts(page) {
  return page.evaluate(() => window.__vornaToasts || []);
}

module.exports = {
  ROOT,
  ARTIFACTS,
  VERSION,
  PASSWORD,
  SIGNED_IN,
  playwright,
  startVorna,
  // A loopback port that nothing listens on once it resolves: a backend that is down.
  closedPort: freePort,
  probe,
  launchBrowser,
  newContext,
  newPage,
  screenshot,
  surface,
  waitSurface,
  login,
  toastTexts,
  logToasts,
  shownToasts,
  overflow,
  lineCount,
  pauseClock,
  poll,
  delay,
};
