// The shared page helpers and the settings service, driven in the real page with
// replies shaped by request interception (the server is only the page's origin here).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const JSON_TYPE = 'application/json; charset=utf-8';

async function openPage({ clock = false } = {}) {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  if (clock) await page.clock.install();
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  if (clock) await h.pauseClock(page);
  return { context, page };
}

test('esc, shellQuote, $, setHidden', async () => {
  const { context, page } = await openPage();
  const got = await page.evaluate(() => ({
    esc: [esc('<a href="x">Tom & Jerry\'s</a>'), esc(null), esc(undefined), esc(0), esc(false)],
    quote: [shellQuote('/home/a b'), shellQuote('say "hi"'), shellQuote(''), shellQuote(null)],
    dollar: $('loginPage') === document.getElementById('loginPage'),
    hidden: (() => {
      const el = document.createElement('div');
      const states = [];
      setHidden(el, true);
      states.push([el.hidden, el.classList.contains('hidden')]);
      el.removeAttribute('hidden');
      setHidden(el, false);
      states.push([el.hidden, el.classList.contains('hidden')]);
      el.classList.add('hidden');
      setHidden(el, false);
      states.push([el.hidden, el.classList.contains('hidden')]);
      return states;
    })(),
  }));
  assert.deepEqual(got.esc, ['&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;', '', '', '0', 'false']);
  assert.deepEqual(got.quote, ['"/home/a b"', '"say \\"hi\\""', '""', '""']);
  assert.equal(got.dollar, true);
  assert.deepEqual(got.hidden, [[true, true], [false, false], [false, false]]);
  await context.close();
});

test('toast: classes, kind, removed after 2.2 s', async () => {
  const { context, page } = await openPage({ clock: true });
  await page.evaluate(() => { toast('已保存'); toast('出错了', 'error'); toast('注意', 'warning'); });
  assert.deepEqual(await h.toastTexts(page), [
    { text: '已保存', cls: 'toast success' }, { text: '出错了', cls: 'toast error' }, { text: '注意', cls: 'toast warning' },
  ]);
  await page.clock.runFor(2100);
  assert.equal((await h.toastTexts(page)).length, 3);
  await page.clock.runFor(200);
  assert.equal((await h.toastTexts(page)).length, 0);
  await context.close();
});

test('copyText: clipboard in a secure context, text-area fallback otherwise', async () => {
  const { context, page } = await openPage();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
  assert.equal(await page.evaluate(() => copyText('第一段 text')), true);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '第一段 text');
  const fallback = await page.evaluate(async () => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    const before = document.querySelectorAll('textarea').length;
    const ok = await copyText('fallback text');
    return { ok, leftovers: document.querySelectorAll('textarea').length - before };
  });
  assert.deepEqual(fallback, { ok: true, leftovers: 0 });
  await context.close();
});

test('dialogHost: the window holding a panel, the active window, or none', async () => {
  const { context, page } = await openPage();
  const got = await page.evaluate(() => {
    const none = [dialogHost('panel-system'), dialogHost()];
    const w1 = document.createElement('div');
    w1.className = 'desktop-window';
    const w2 = document.createElement('div');
    w2.className = 'desktop-window is-active';
    document.body.append(w1, w2);
    w1.appendChild(document.getElementById('panel-system'));
    return { none, panel: dialogHost('panel-system') === w1, active: dialogHost() === w2, missing: dialogHost('no-such-panel') };
  });
  assert.deepEqual(got, { none: [null, null], panel: true, active: true, missing: null });
  await context.close();
});

test('api: envelope data, error fields, non-JSON replies', async () => {
  const { context, page } = await openPage();
  await page.route('**/api/t/**', (route) => {
    const p = new URL(route.request().url()).pathname.replace(/^.*\/api/, '');
    const replies = {
      '/t/ok': [200, JSON.stringify({ code: 0, data: { a: 1 } })],
      '/t/hints': [502, JSON.stringify({ code: 4002, msg: '连接失败', hints: ['检查地址'], detail: 'dial tcp: refused' })],
      '/t/nohints': [400, JSON.stringify({ code: 400, msg: 'bad', hints: [] })],
      '/t/html': [500, '<html>oops</html>'],
      '/t/nomsg': [500, JSON.stringify({ code: 500 })],
    };
    const [status, body] = replies[p];
    return route.fulfill({ status, body, contentType: JSON_TYPE });
  });
  const got = await page.evaluate(async () => {
    const fail = (p) => api(p).then(() => null, (e) => ({ msg: e.message, status: e.status, code: e.code, hints: e.hints, detail: e.detail }));
    const sent = {};
    const realFetch = window.fetch;
    window.fetch = (url, opts) => { sent.url = url; sent.opts = opts; return realFetch(url, opts); };
    const ok = await api('/t/ok', 'POST', { x: 1 });
    const json = { url: sent.url, method: sent.opts.method, ct: sent.opts.headers['Content-Type'], body: sent.opts.body, cred: sent.opts.credentials };
    const form = new FormData();
    form.append('f', 'v');
    await api('/t/ok', 'POST', form);
    window.fetch = realFetch;
    return {
      ok, sent: json, form: { same: sent.opts.body === form, ct: sent.opts.headers['Content-Type'] },
      hints: await fail('/t/hints'), nohints: await fail('/t/nohints'), html: await fail('/t/html'), nomsg: await fail('/t/nomsg'),
    };
  });
  assert.deepEqual(got.ok, { a: 1 });
  assert.deepEqual(got.sent, { url: '/@admin/api/t/ok', method: 'POST', ct: 'application/json', body: '{"x":1}', cred: 'same-origin' });
  // A form goes as it is; the browser sets its multipart type.
  assert.deepEqual(got.form, { same: true, ct: undefined });
  assert.deepEqual(got.hints, { msg: '连接失败', status: 502, code: 4002, hints: ['检查地址'], detail: 'dial tcp: refused' });
  assert.deepEqual(got.nohints, { msg: 'bad', status: 400, code: 400, hints: undefined, detail: undefined });
  assert.deepEqual(got.html, { msg: '请求失败', status: 500, code: undefined, hints: undefined, detail: undefined });
  assert.equal(got.nomsg.msg, '请求失败');
  await context.close();
});

test('settings: normalising server replies', async () => {
  const { context, page } = await openPage();
  const cases = [
    [{ window_opacity_active: 0.05 }, 0.2],
    [{ window_opacity_active: 1.7 }, 1],
    [{ window_opacity_active: 0.876 }, 0.88],
    [{ window_opacity_active: '0.5' }, 0.5],
    [{ window_opacity_active: 0 }, 1],
    [{ window_opacity_active: 'abc' }, 1],
    [{ window_opacity_active: null }, 1],
  ];
  let reply = null;
  await page.route('**/api/settings', (route) => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { settings: reply } }) }));
  for (const [settings, want] of cases) {
    reply = settings;
    const got = await page.evaluate(() => VornaSettings.load());
    assert.equal(got.window_opacity_active, want, JSON.stringify(settings));
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--window-opacity-active')), String(want));
  }
  reply = { version: 7, desktop_icon_open_mode: 'triple', app_icon_set: 'v9', guide_management_page: 'yes', window_opacity_inactive: 0.333 };
  assert.deepEqual(await page.evaluate(() => VornaSettings.load()), {
    version: 1, desktop_icon_open_mode: 'double', app_icon_set: 'v2', guide_management_page: true, window_opacity_active: 1, window_opacity_inactive: 0.33,
  });
  // Invalid patch values keep the field as it was; previewOnly sends nothing.
  const after = await page.evaluate(() => VornaSettings.update({ app_icon_set: 'v4', desktop_icon_open_mode: 'x', window_opacity_inactive: -1 }, { previewOnly: true }));
  assert.equal(after.app_icon_set, 'v4');
  assert.equal(after.desktop_icon_open_mode, 'double');
  assert.equal(after.window_opacity_inactive, 0.33);
  await context.close();
});

test('settings: load failures (500 keeps defaults, 401 goes to the caller)', async () => {
  const { context, page } = await openPage();
  let status = 500;
  await page.route('**/api/settings', (route) => route.fulfill({ status, contentType: JSON_TYPE, body: JSON.stringify({ code: status, msg: status === 500 ? '读取失败' : '未授权' }) }));
  const r500 = await page.evaluate(() => {
    const ev = [];
    window.addEventListener('vorna:settingschange', (e) => ev.push([e.detail.reason, e.detail.error]));
    return VornaSettings.load().then((s) => ({ s, ev, loaded: VornaSettings.isLoaded(), err: VornaSettings.lastError() }));
  });
  assert.deepEqual(r500.s, await page.evaluate(() => VornaSettings.defaults));
  assert.deepEqual(r500.ev, [['error', '读取失败']]);
  assert.equal(r500.loaded, true);
  assert.equal(r500.err, '读取失败');
  status = 401;
  const r401 = await page.evaluate(() => VornaSettings.load().then(() => 'resolved', (e) => e.status));
  assert.equal(r401, 401);
  await context.close();
});

test('settings: a change during a save is sent right after; a failed save after a newer change keeps it', async () => {
  const { context, page } = await openPage({ clock: true });
  const bodies = [];
  const held = [];
  let failNext = false;
  await page.route('**/api/settings', async (route) => {
    if (route.request().method() !== 'POST') {
      return route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { settings: {} } }) });
    }
    const sent = JSON.parse(route.request().postData()).settings;
    bodies.push(sent);
    if (failNext) {
      failNext = false;
      held.push(() => route.fulfill({ status: 500, contentType: JSON_TYPE, body: JSON.stringify({ code: 500, msg: '写入失败' }) }));
      return undefined;
    }
    held.push(() => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { settings: sent } }) }));
    return undefined;
  });
  await page.evaluate(() => VornaSettings.load());
  // Counts the saves the server confirmed: the value shown changes before that, at once.
  await page.evaluate(() => {
    window.__saved = 0;
    window.addEventListener('vorna:settingschange', (e) => { if (e.detail.reason === 'saved') window.__saved++; });
  });
  await page.evaluate(() => { window.__p1 = VornaSettings.update({ window_opacity_active: 0.6 }, { immediate: true }); });
  await h.poll(() => held.length === 1, { what: 'first save' });
  await page.evaluate(() => { VornaSettings.update({ window_opacity_active: 0.4 }, { immediate: true }); });
  assert.equal(bodies.length, 1, 'one save at a time');
  held.shift()();
  await page.evaluate(() => window.__p1);
  await page.clock.runFor(10);
  await h.poll(() => held.length === 1, { what: 'queued save' });
  assert.equal(bodies[1].window_opacity_active, 0.4);
  held.shift()();
  await h.poll(async () => (await page.evaluate(() => window.__saved)) === 2, { what: 'confirmed 0.4' });
  assert.equal(await page.evaluate(() => VornaSettings.get().window_opacity_active), 0.4);

  // Failing save while a newer change is waiting: the newer change stays and is saved.
  failNext = true;
  await page.evaluate(() => { window.__p2 = VornaSettings.update({ window_opacity_active: 0.3 }, { immediate: true }).catch((e) => e.message); });
  await h.poll(() => held.length === 1, { what: 'failing save' });
  await page.evaluate(() => { VornaSettings.update({ window_opacity_active: 0.9 }); });
  held.shift()();
  assert.equal(await page.evaluate(() => window.__p2), '写入失败');
  assert.equal(await page.evaluate(() => VornaSettings.get().window_opacity_active), 0.9);
  await page.clock.runFor(400);
  await h.poll(() => held.length === 1, { what: 'save of the newer change' });
  assert.equal(bodies[bodies.length - 1].window_opacity_active, 0.9);
  held.shift()();
  await h.poll(async () => (await page.evaluate(() => VornaSettings.lastError())) === '', { what: 'error cleared' });
  await context.close();
});

test('GrabScroll: drag scrolls, a button does not start, 3 px is a click', async () => {
  const { context, page } = await openPage();
  await page.evaluate(() => {
    const panel = document.createElement('div');
    panel.id = 'gsPanel';
    panel.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;overflow:auto;background:#fff;z-index:5000';
    panel.innerHTML = '<div style="width:1200px;height:1200px;position:relative"><button id="gsBtn" style="position:absolute;left:10px;top:10px">按钮</button></div>';
    document.body.appendChild(panel);
    window.__gs = { moved: [], ends: [] };
    GrabScroll.configure(panel, {
      resolve: () => ({ v: panel }),
      onMoved: () => window.__gs.moved.push(true),
      onEnd: (moved) => window.__gs.ends.push(moved),
    });
    panel.addEventListener('pointerdown', (e) => GrabScroll.begin(panel, e));
    panel.addEventListener('pointermove', (e) => GrabScroll.move(e));
    panel.addEventListener('pointerup', (e) => { window.__gs.ret = GrabScroll.end(e); });
  });
  await page.mouse.move(150, 150);
  await page.mouse.down();
  await page.mouse.move(148, 149);
  await page.mouse.up();
  let st = await page.evaluate(() => ({ ...window.__gs, active: GrabScroll.active() }));
  assert.deepEqual(st, { moved: [], ends: [false], ret: false, active: false });
  await page.evaluate(() => { gsPanel.scrollTop = 0; gsPanel.scrollLeft = 0; });

  await page.mouse.move(150, 150);
  await page.mouse.down();
  await page.mouse.move(100, 60, { steps: 5 });
  await page.mouse.up();
  st = await page.evaluate(() => ({ ...window.__gs, top: gsPanel.scrollTop, left: gsPanel.scrollLeft }));
  assert.deepEqual(st.moved, [true]);
  assert.deepEqual(st.ends, [false, true]);
  assert.equal(st.ret, true);
  assert.equal(st.top, 90);
  assert.equal(st.left, 50);
  await page.evaluate(() => { gsPanel.scrollTop = 0; gsPanel.scrollLeft = 0; });

  await page.mouse.move(20, 20);
  await page.mouse.down();
  await page.mouse.move(10, 10, { steps: 3 });
  await page.mouse.up();
  st = await page.evaluate(() => ({ ends: window.__gs.ends.length, active: GrabScroll.active() }));
  assert.deepEqual(st, { ends: 2, active: false });
  await context.close();
});

test('about dialog and the workspace tabs and menu', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  // The tab workspace is what a page without desktop windows shows.
  await page.evaluate(() => { window.DesktopWindows = null; openDesktopApp('proxy'); });
  await h.waitSurface(page, 'mainPage');
  // This build has no fnOS tree: its tab, menu entry and panel stay hidden.
  assert.equal(await page.isVisible('#tab-fnos-apps'), false);
  assert.equal(await page.evaluate(() => VornaRuntime.fnosSupported), false);
  // A 401 from the login endpoint is a wrong password, not a lost session.
  await page.route('**/api/login', (route) => route.fulfill({ status: 401, contentType: JSON_TYPE, body: JSON.stringify({ code: 401, msg: '密码错误' }) }));
  assert.equal(await page.evaluate(() => api('/login', 'POST', { password: 'x' }).catch((e) => e.status)), 401);
  assert.equal(await h.surface(page), 'mainPage');
  assert.equal((await h.toastTexts(page)).length, 0);
  await page.click('#btnAbout');
  await page.waitForSelector('.dlg-overlay');
  assert.equal(await page.textContent('.dlg-head h3 b'), 'Vorna');
  const about = await page.textContent('.dlg-body');
  for (const m of ['服务路由', '本地终端', '文件管理', '外链分享', '静态站点', 'Docker 管理', '组网穿透']) assert.ok(about.includes(m), m);
  assert.deepEqual(await page.$$eval('.dlg-foot button', (els) => els.map((e) => e.textContent)), ['关闭']);
  await h.screenshot(page, 'about-dialog');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.dlg-overlay'), null);

  await page.click('#tab-share');
  assert.equal(await page.getAttribute('#tab-share', 'class'), 'tab active');
  assert.equal(await page.isVisible('#panel-share'), true);
  assert.equal(await page.isVisible('#panel-proxy'), false);
  await page.click('#mainMenuBtn');
  assert.equal(await page.isVisible('#mainMenu'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#mainMenu'), false);
  await page.click('#mainMenuBtn');
  await page.click('#mainPage .main-menu-item[data-tab="web"]');
  assert.equal(await page.isVisible('#mainMenu'), false);
  assert.equal(await page.isVisible('#panel-web'), true);
  await page.click('#mainMenuBtn');
  await page.click('.panels');
  assert.equal(await page.isVisible('#mainMenu'), false);

  const max = await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'maxBtn';
    document.getElementById('panel-terminal').appendChild(b);
    toggleMaximize('panel-terminal', 'maxBtn');
    const on = [document.getElementById('panel-terminal').classList.contains('panel-maximized'), document.body.classList.contains('panel-maximized'), b.className, b.title, b.textContent, b.getAttribute('aria-pressed')];
    exitMaximize();
    const off = [document.getElementById('panel-terminal').classList.contains('panel-maximized'), document.body.classList.contains('panel-maximized'), b.title];
    return { on, off };
  });
  assert.deepEqual(max, { on: [true, true, 'maxed', '恢复', '恢复', 'true'], off: [false, false, '最大化'] });
  await context.close();
});

test('boot: a failed session request leaves every surface hidden and shows the error', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.route('**/api/session', (route) => route.fulfill({ status: 500, contentType: JSON_TYPE, body: JSON.stringify({ code: 500, msg: '服务暂不可用' }) }));
  await page.goto(env.server.admin);
  await h.poll(async () => (await h.toastTexts(page)).length === 1, { what: 'error notice' });
  assert.deepEqual(await h.toastTexts(page), [{ text: '服务暂不可用', cls: 'toast error' }]);
  assert.equal(await h.surface(page), '');
  await context.close();
});

test('without desktop windows, openDesktopApp falls back to the tab workspace', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  // A page whose window adapters are missing (a failed script) keeps the tab workspace.
  await page.evaluate(() => { window.DesktopWindows = undefined; });
  const got = await page.evaluate(() => {
    const entered = [];
    window.shInit = () => entered.push('share');
    window.fmInit = (opts) => entered.push(['files', opts && opts.path]);
    const opened = openDesktopApp('share');
    const viaWindow = openDesktopWindow('files');
    switchTab('files', { path: '/srv' });
    return { opened, viaWindow, entered, files: !document.getElementById('panel-files').hidden, share: !document.getElementById('panel-share').hidden };
  });
  assert.deepEqual(got, { opened: false, viaWindow: false, entered: ['share', ['files', '/srv']], files: true, share: false });
  assert.equal(await h.surface(page), 'mainPage');
  await context.close();
});
