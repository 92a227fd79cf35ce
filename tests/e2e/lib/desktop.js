// Helpers of the desktop shell's browser tests: a desktop layout store kept by the test
// (so window geometry can survive a reload whether or not this build's server stores
// the layout), colour probes that resolve design tokens to sRGB, and window geometry.
'use strict';

const test = require('node:test');
const h = require('./harness');

const JSON_TYPE = 'application/json; charset=utf-8';

// One session per instance for a whole test file: the server lets only a few logins
// through in a row, and most desktop tests only need to be signed in.
const sessions = new Map();
function sessionCookies(server, password = h.PASSWORD) {
  if (!sessions.has(server.url)) {
    sessions.set(server.url, (async () => {
      const res = await fetch(`${server.url}/@admin/api/login`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password }),
      });
      if (res.status !== 200) throw new Error(`login failed: ${res.status} ${await res.text()}`);
      return res.headers.getSetCookie().map((c) => {
        const pair = c.split(';')[0];
        const i = pair.indexOf('=');
        return { name: pair.slice(0, i), value: pair.slice(i + 1), url: server.url };
      });
    })());
  }
  return sessions.get(server.url);
}

// One signed-in page for all the tests of a system-window file (1600 x 1000, reduced
// motion, the page clock paused once the desktop has loaded), closed after the file's
// last test. Answers a function that resolves with { context, page }; `toasts` records
// the toasts shown (harness.logToasts).
function sharedSystemPage(env, { toasts = false } = {}) {
  let shared = null;
  test.after(async () => { if (shared) await (await shared).context.close(); });
  return () => {
    if (!shared) {
      shared = (async () => {
        const context = await h.newContext(env.browser, env.server, { viewport: { width: 1600, height: 1000 }, reducedMotion: 'reduce' });
        if (toasts) await h.logToasts(context);
        const page = await h.newPage(context);
        await page.clock.install();
        await signIn(context, page, env.server);
        await page.waitForFunction(() => typeof openSystemModuleWindow === 'function' && window.Desktop && Desktop.loaded);
        await h.pauseClock(page);
        return { context, page };
      })();
    }
    return shared;
  };
}

// Opens the admin page of `server` in `page` with the file's shared session.
async function signIn(context, page, server) {
  await context.addCookies(await sessionCookies(server));
  await page.goto(server.admin);
  await h.waitSurface(page, 'desktopPage');
}

// The link probe of the layouts the tests store: every address is "unknown", so custom
// icons in a test's layout never make the server probe hosts outside the machine. A
// test that cares answers the route itself (page routes come first).
const PROBE_UNKNOWN = JSON.stringify({ code: 0, data: { status: 'unknown', result: 'unknown', reason: 'timeout' } });

// Answers GET and POST of the layout route from memory. `store.posts` records what the
// page sent; `store.desktop` is what the next GET answers; `store.gets` counts the
// reads (link probes get "unknown", above). `store.respond(desktop, n)` may answer the n-th POST with a failure
// ({status, msg}) instead of storing it; `store.gate`, a promise, holds GETs back
// until it settles.
async function layoutStore(context, initial = null, { respond = null } = {}) {
  const store = { desktop: initial, posts: [], gets: 0, respond, gate: null };
  await context.route(/\/@admin\/api\/desktop\/links\/probe$/, (route) =>
    route.fulfill({ status: 200, contentType: JSON_TYPE, body: PROBE_UNKNOWN }));
  await context.route(/\/@admin\/api\/desktop$/, async (route) => {
    const req = route.request();
    if (req.method() === 'POST') {
      const body = JSON.parse(req.postData() || '{}');
      store.posts.push(body.desktop);
      const fail = store.respond ? store.respond(body.desktop, store.posts.length) : null;
      if (fail) {
        await route.fulfill({ status: fail.status, contentType: JSON_TYPE, body: JSON.stringify({ code: fail.status, msg: fail.msg || 'failed' }) });
        return;
      }
      store.desktop = body.desktop;
    } else {
      store.gets++;
      if (store.gate) await store.gate;
    }
    const desktop = store.desktop || { version: 11, icon_size: 'medium', items: {}, order: { root: [] }, windows: {}, pins: [] };
    await route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { desktop } }) });
  });
  return store;
}

// A server without the layout store: its route answers 404.
async function noLayoutStore(context) {
  await context.route(/\/@admin\/api\/desktop$/, (route) =>
    route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' }));
}

// The sRGB value [r, g, b, a] of any colour expression (a token, a mix), through a
// canvas, whatever notation the browser computes.
function colorOf(page, expr, el = null) {
  return page.evaluate(([value, selector]) => {
    const host = selector ? document.querySelector(selector) : document.body;
    const probe = document.createElement('span');
    probe.style.color = value;
    host.appendChild(probe);
    const css = getComputedStyle(probe).color;
    probe.remove();
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const ctx = c.getContext('2d');
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    // rgb()/rgba() text is exact; other notations (colour mixes) go through the pixel.
    const m = css.match(/rgba?\(([^)]+)\)/);
    if (m) {
      const p = m[1].split(',').map((x) => Number(x.trim()));
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    return [d[0], d[1], d[2], Math.round((d[3] / 255) * 100) / 100];
  }, [expr, el]);
}

function rect(page, id) {
  return page.evaluate((wid) => {
    const w = WindowManager.get(wid);
    if (!w) return null;
    const el = w.element;
    const box = el.getBoundingClientRect();
    return {
      left: el.offsetLeft, top: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight,
      box: { left: Math.round(box.left), top: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) },
      snap: el.getAttribute('data-snap'), maximized: el.classList.contains('is-maximized'),
      normal: w.normalRect,
    };
  }, id);
}

// Drags a window by its title bar to (x, y) in page coordinates.
async function dragTitle(page, id, x, y, { steps = 8, from = null } = {}) {
  const bar = page.locator(`.desktop-window[data-window-id="${id}"] .desktop-window-titlebar`);
  const box = await bar.boundingBox();
  const start = from || { x: box.x + 90, y: box.y + box.height / 2 };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps });
  await page.mouse.up();
}

// Opens a plain test window and answers its id.
function openTestWindow(page, id, options = {}) {
  return page.evaluate(([wid, opts]) => {
    const content = document.createElement('div');
    content.className = 'test-content';
    content.textContent = wid;
    WindowManager.open(Object.assign({ id: wid, title: wid, content }, opts));
    return wid;
  }, [id, options]);
}

module.exports = {
  JSON_TYPE, layoutStore, noLayoutStore, signIn, sharedSystemPage, sessionCookies, colorOf, rect, dragTitle, openTestWindow };
