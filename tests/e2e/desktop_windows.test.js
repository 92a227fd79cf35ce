// The window manager and the window adapters: snapping by dragging, maximising,
// geometry kept in the desktop layout (and back after a reload), stacking and focus,
// the state events, placement rules, resizing, closing with hooks, the animations'
// timers, and the adapters' panel, dynamic and "not available yet" windows.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { layoutStore, noLayoutStore, rect, dragTitle, openTestWindow, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

// The window layer is the page minus the 48 px taskbar.
const W = 1280;
const H = 800 - 48;

async function signedIn(options = {}, { store = false, absent = false } = {}) {
  const context = await h.newContext(env.browser, env.server, Object.assign({ reducedMotion: 'reduce' }, options));
  if (absent) await noLayoutStore(context);
  const layout = store ? await layoutStore(context) : null;
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page, layout };
}

test('dragging snaps to quarters and halves, maximises at the top edge, minimises at the bottom', async () => {
  const { context, page } = await signedIn();
  await openTestWindow(page, 'snap');
  const start = await rect(page, 'snap');
  assert.deepEqual([start.width, start.height], [760, 520]);
  assert.deepEqual([start.left, start.top], [Math.round((W - 760) / 2), Math.round(Math.max(12, (H - 520) / 2 - 24))]);

  // While the pointer rests in the corner a preview shows the target.
  const bar = await page.locator('.desktop-window[data-window-id="snap"] .desktop-window-titlebar').boundingBox();
  await page.mouse.move(bar.x + 90, bar.y + 20);
  await page.mouse.down();
  await page.mouse.move(2, 2, { steps: 8 });
  await page.waitForSelector('.desktop-window-snap-preview[data-snap="top-left"]');
  const preview = await page.locator('.desktop-window-snap-preview').boundingBox();
  assert.deepEqual([preview.x, preview.y, preview.width, preview.height].map(Math.round), [0, 0, W / 2, H / 2]);
  assert.equal(await page.evaluate(() => document.querySelector('.desktop-window[data-window-id="snap"]').classList.contains('is-dragging')), true);
  await page.mouse.up();
  let r = await rect(page, 'snap');
  assert.deepEqual([r.left, r.top, r.width, r.height, r.snap], [0, 0, W / 2, H / 2, 'top-left']);
  assert.deepEqual(r.normal, { left: start.left, top: start.top, width: 760, height: 520 }, 'the normal rectangle stays');
  assert.equal(await page.$('.desktop-window-snap-preview'), null);

  await dragTitle(page, 'snap', W - 2, H / 2);
  r = await rect(page, 'snap');
  assert.deepEqual([r.left, r.top, r.width, r.height, r.snap], [W / 2, 0, W / 2, H, 'right']);

  // The top edge away from the corners maximises; the element keeps its normal rectangle.
  await dragTitle(page, 'snap', 640, 2);
  r = await rect(page, 'snap');
  assert.equal(r.maximized, true);
  assert.equal(r.snap, null);
  assert.deepEqual(r.box, { left: 0, top: 0, width: W, height: H });
  const inline = await page.$eval('.desktop-window[data-window-id="snap"]', (el) => [el.style.left, el.style.width]);
  assert.deepEqual(inline, [`${start.left}px`, '760px']);
  assert.equal(await page.getAttribute('.desktop-window[data-window-id="snap"] [data-action="maximize"]', 'title'), '还原');
  await h.screenshot(page, 'desktop-window-maximized');

  // Dragging a maximised window brings back its normal size with the grip at the same
  // fraction of its width.
  await dragTitle(page, 'snap', 640, 300, { from: { x: 640, y: 20 } });
  r = await rect(page, 'snap');
  assert.equal(r.maximized, false);
  assert.equal(r.width, 760);
  assert.equal(r.left, 640 - 380);

  // A cancelled pointer puts a maximised window back as it was, announcing it again.
  await page.evaluate(() => WindowManager.get('snap').toggleMaximize());
  await page.evaluate(() => { window.__max = []; window.addEventListener('window:statechange', (e) => window.__max.push(e.detail.type)); });
  await page.mouse.move(640, 20);
  await page.mouse.down();
  await page.mouse.move(640, 200, { steps: 6 });
  await page.waitForFunction(() => !WindowManager.get('snap').isMaximized());
  await page.evaluate(() => {
    document.querySelector('[data-window-id="snap"] .desktop-window-titlebar')
      .dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true }));
  });
  await page.mouse.up();
  r = await rect(page, 'snap');
  assert.equal(r.maximized, true);
  assert.deepEqual(await page.evaluate(() => window.__max.filter((t) => t !== 'focus')), ['unmaximize', 'maximize']);
  await page.evaluate(() => WindowManager.get('snap').toggleMaximize());

  // The bottom edge minimises, after the window returned to its normal rectangle.
  const bar2 = await page.locator('.desktop-window[data-window-id="snap"] .desktop-window-titlebar').boundingBox();
  await page.mouse.move(bar2.x + 90, bar2.y + 20);
  await page.mouse.down();
  await page.mouse.move(600, H - 1, { steps: 8 });
  await page.waitForSelector('.desktop-window-snap-preview[data-snap="minimize"]');
  assert.equal(await page.textContent('.desktop-window-snap-preview'), '松开鼠标最小化');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => WindowManager.get('snap').isMinimized()), true);
  await page.evaluate(() => WindowManager.restore('snap'));
  r = await rect(page, 'snap');
  // (its normal rectangle kept inside the layer: at most H − 520 from the top)
  assert.deepEqual([r.left, r.top, r.snap, r.maximized], [260, Math.min(300 - 20, H - 520), null, false]);
  await context.close();
});

test('window geometry survives a reload through the desktop layout', async () => {
  const { context, page, layout } = await signedIn({}, { store: true });
  assert.equal(await page.evaluate(() => Desktop.layoutStored), true);
  await page.evaluate(() => openDesktopApp('proxy'));
  await dragTitle(page, 'proxy', 2, 2);
  await page.evaluate(() => openDesktopApp('docker'));
  await dragTitle(page, 'docker', 700, 200);
  const moved = await rect(page, 'docker');
  await h.poll(() => {
    const w = layout.desktop && layout.desktop.windows;
    return w && w.proxy && w.proxy.snap === 'top-left' && w.docker && w.docker.left === moved.left;
  }, { what: 'the geometry saved' });
  assert.deepEqual(layout.desktop.windows.docker, {
    left: moved.left, top: moved.top, width: moved.width, height: moved.height, maximized: false, snap: '',
  });
  await page.reload();
  await h.waitSurface(page, 'desktopPage');
  await page.waitForFunction(() => Desktop.loaded);
  await page.evaluate(() => { openDesktopApp('proxy'); openDesktopApp('docker'); });
  const proxy = await rect(page, 'proxy');
  assert.deepEqual([proxy.left, proxy.top, proxy.width, proxy.height, proxy.snap], [0, 0, W / 2, H / 2, 'top-left']);
  const docker = await rect(page, 'docker');
  assert.deepEqual([docker.left, docker.top, docker.width, docker.height], [moved.left, moved.top, moved.width, moved.height]);
  await context.close();
});

test('without a layout store on the server the geometry is kept for the life of the page', async () => {
  const { context, page } = await signedIn({}, { absent: true });
  assert.equal(await page.evaluate(() => Desktop.layoutStored), false);
  await openTestWindow(page, 'mem');
  await dragTitle(page, 'mem', 300, 200);
  const moved = await rect(page, 'mem');
  await page.evaluate(() => WindowManager.close('mem'));
  await openTestWindow(page, 'mem');
  const again = await rect(page, 'mem');
  assert.deepEqual([again.left, again.top], [moved.left, moved.top]);
  // A press that moves less than 3 px moves and saves nothing.
  const before = await page.evaluate(() => JSON.stringify(Desktop.config.windows.mem));
  const bar = await page.locator('.desktop-window[data-window-id="mem"] .desktop-window-titlebar').boundingBox();
  await page.mouse.move(bar.x + 90, bar.y + 20);
  await page.mouse.down();
  await page.mouse.move(bar.x + 92, bar.y + 21);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => JSON.stringify(Desktop.config.windows.mem)), before);
  const still = await rect(page, 'mem');
  assert.deepEqual([still.left, still.top], [moved.left, moved.top]);
  await context.close();
});

test('stacking, focus after closing, and window:statechange on the window and the document', async () => {
  const { context, page } = await signedIn();
  await page.evaluate(() => {
    window.__events = [];
    window.addEventListener('window:statechange', (e) => window.__events.push(['window', e.detail]));
    document.addEventListener('window:statechange', (e) => window.__events.push(['document', e.detail]));
  });
  for (const id of ['a', 'b', 'c']) await openTestWindow(page, id);
  const open = await page.evaluate(() => window.__events.find((e) => e[0] === 'window' && e[1].type === 'open' && e[1].id === 'a'));
  const detail = open[1];
  assert.deepEqual(Object.keys(detail).sort(), ['activeId', 'id', 'overviewActive', 'overviewState', 'type', 'window', 'windows']);
  assert.deepEqual(Object.keys(detail.window).sort(), ['active', 'appId', 'color', 'folderId', 'icon', 'id', 'itemId', 'kind',
    'maximized', 'minimized', 'normalRect', 'snap', 'title', 'zIndex']);
  assert.equal(detail.window.kind, 'app');
  assert.equal(detail.overviewState, 'IDLE');
  const same = await page.evaluate(() => {
    const w = window.__events.filter((e) => e[0] === 'window').map((e) => e[1]);
    const d = window.__events.filter((e) => e[0] === 'document').map((e) => e[1]);
    return w.length === d.length && w.every((x, i) => x === d[i]);
  });
  assert.equal(same, true, 'the same detail reaches both');
  assert.deepEqual(await page.evaluate(() => WindowManager.snapshot().map((s) => [s.id, s.zIndex, s.active])),
    [['a', 101, false], ['b', 102, false], ['c', 103, true]]);

  await page.evaluate(() => { WindowManager.focus('b'); WindowManager.focus('a'); });
  assert.equal(await page.evaluate(() => WindowManager.activeId), 'a');
  await page.click('.desktop-window[data-window-id="a"] [data-action="close"]');
  await page.waitForFunction(() => !WindowManager.has('a'));
  assert.equal(await page.evaluate(() => WindowManager.activeId), 'b', 'the next highest is focused');
  const closeEv = await page.evaluate(() => window.__events.filter((e) => e[0] === 'window' && e[1].type === 'close').map((e) => [e[1].id, e[1].window.id, e[1].windows.length]));
  assert.deepEqual(closeEv, [['a', 'a', 2]]);
  // The taskbar follows: one button per window, the active one pressed.
  assert.deepEqual(await page.$$eval('#taskbarRunning .taskbar-task', (els) => els.map((e) => [e.dataset.windowId, e.getAttribute('aria-pressed')])),
    [['b', 'true'], ['c', 'false']]);
  await page.evaluate(() => WindowManager.closeAll());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'taskbarStartButton');
  const focusNull = await page.evaluate(() => window.__events.filter((e) => e[0] === 'window').slice(-1)[0][1]);
  assert.equal(focusNull.activeId, null);

  // Minimise, the taskbar toggle and minimizeAll.
  await openTestWindow(page, 'm1');
  await openTestWindow(page, 'm2');
  await page.click('.desktop-window[data-window-id="m2"] [data-action="minimize"]');
  assert.equal(await page.getAttribute('.desktop-window[data-window-id="m2"]', 'aria-hidden'), 'true');
  assert.equal(await page.evaluate(() => WindowManager.activeId), 'm1');
  assert.equal(await page.getAttribute('.taskbar-task[data-window-id="m2"]', 'aria-label'), 'm2 - 已最小化');
  await page.click('.taskbar-task[data-window-id="m2"]');
  assert.equal(await page.evaluate(() => WindowManager.activeId), 'm2');
  await page.click('.taskbar-task[data-window-id="m2"]');
  assert.equal(await page.evaluate(() => WindowManager.get('m2').isMinimized()), true);
  assert.deepEqual(await page.evaluate(() => WindowManager.minimizeAll()), ['m1']);
  assert.equal(await page.evaluate(() => WindowManager.restoreAll().id), 'm2');
  await context.close();
});

test('placement: the cascade repeats after six, bottom-right, stored records checked and shrunk', async () => {
  const { context, page } = await signedIn();
  const rects = [];
  for (let i = 0; i < 7; i++) {
    await openTestWindow(page, `cascade-${i}`, { window: { width: 400, height: 300 } });
    rects.push(await rect(page, `cascade-${i}`));
  }
  assert.equal(rects[1].left - rects[0].left, 22);
  assert.equal(rects[5].top - rects[0].top, 110);
  assert.deepEqual([rects[6].left, rects[6].top], [rects[0].left, rects[0].top]);
  await page.evaluate(() => WindowManager.closeAll());

  await openTestWindow(page, 'corner', { window: { width: 400, height: 300, placement: 'bottom-right' } });
  let r = await rect(page, 'corner');
  assert.deepEqual([r.left, r.top], [W - 400 - 16, H - 300 - 16]);

  await page.evaluate(() => {
    Desktop.saveWindowGeometry('zero', { left: 5, top: 5, width: 0, height: 300 });
    Desktop.saveWindowGeometry('huge', { left: 500, top: 10, width: 3000, height: 400 });
    Desktop.saveWindowGeometry('fixed', { left: 5, top: 5, width: 500, height: 300, maximized: true, snap: 'left' });
  });
  await openTestWindow(page, 'zero', { window: { width: 400, height: 300 } });
  r = await rect(page, 'zero');
  assert.deepEqual([r.width, r.left], [400, (W - 400) / 2 + 22], 'a record without a width is ignored');
  await openTestWindow(page, 'huge');
  r = await rect(page, 'huge');
  assert.deepEqual([r.width, r.left], [W - 16, 16]);

  // A window that cannot be maximised ignores stored states, edges and double clicks.
  await openTestWindow(page, 'fixed', { window: { maximizable: false, minimizable: false } });
  r = await rect(page, 'fixed');
  assert.deepEqual([r.maximized, r.snap, r.left, r.width], [false, null, 5, 500]);
  assert.deepEqual(await page.$$eval('.desktop-window[data-window-id="fixed"] .desktop-window-controls button', (els) => els.map((e) => e.dataset.action)), ['close']);
  await page.dblclick('.desktop-window[data-window-id="fixed"] .desktop-window-title');
  assert.equal((await rect(page, 'fixed')).maximized, false);
  const bar = await page.locator('.desktop-window[data-window-id="fixed"] .desktop-window-titlebar').boundingBox();
  await page.mouse.move(bar.x + 60, bar.y + 20);
  await page.mouse.down();
  await page.mouse.move(640, 2, { steps: 6 });
  await page.mouse.move(640, H - 1, { steps: 6 });
  assert.equal(await page.$('.desktop-window-snap-preview'), null);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => WindowManager.get('fixed').isMinimized()), false);
  // The title-bar double click toggles maximising for the others.
  await page.dblclick('.desktop-window[data-window-id="huge"] .desktop-window-title');
  assert.equal((await rect(page, 'huge')).maximized, true);
  assert.equal(await page.getAttribute('.desktop-window[data-window-id="huge"] [data-action="maximize"]', 'aria-pressed'), 'true');
  await context.close();
});

test('resizing: a snapped window starts from its snapped rectangle and ends unsnapped; edges stay inside', async () => {
  const { context, page } = await signedIn();
  await openTestWindow(page, 'rs', { window: { minWidth: 300, minHeight: 240 } });
  await dragTitle(page, 'rs', 2, H / 2);
  assert.equal((await rect(page, 'rs')).snap, 'left');
  const handle = await page.locator('.desktop-window[data-window-id="rs"] .desktop-window-resize-e').boundingBox();
  await page.mouse.move(handle.x + 3, handle.y + 50);
  await page.mouse.down();
  await page.mouse.move(handle.x + 103, handle.y + 50, { steps: 4 });
  await page.mouse.up();
  let r = await rect(page, 'rs');
  // Released, the rectangle is clamped like any other: at most 16 px less than the layer.
  assert.deepEqual([r.left, r.top, r.width, r.height, r.snap], [0, 0, W / 2 + 100, H - 16, null]);
  assert.deepEqual(r.normal, { left: 0, top: 0, width: W / 2 + 100, height: H - 16 });
  // The west edge cannot pass the minimum width; the corner grip resizes both ways.
  const west = await page.locator('.desktop-window[data-window-id="rs"] .desktop-window-resize-w').boundingBox();
  await page.mouse.move(west.x + 3, west.y + 50);
  await page.mouse.down();
  await page.mouse.move(west.x + 1200, west.y + 50, { steps: 4 });
  await page.mouse.up();
  r = await rect(page, 'rs');
  assert.equal(r.width, 300);
  assert.equal(r.left + r.width, W / 2 + 100);
  assert.equal(await page.$$eval('.desktop-window[data-window-id="rs"] .desktop-window-resize', (els) => els.map((e) => e.dataset.direction).join()), 'n,e,s,w,ne,nw,se,sw');
  await context.close();
});

test('closing: a refusing onBeforeClose keeps the window; a failing onClose still removes it', async () => {
  const { context, page } = await signedIn();
  const got = await page.evaluate(async () => {
    const out = {};
    const content = document.createElement('div');
    let allow = false;
    const calls = [];
    WindowManager.open({
      id: 'guarded', content,
      onBeforeClose: (w, reason) => { calls.push(['before', reason]); return Promise.resolve(allow); },
      onClose: (w, reason) => { calls.push(['close', reason]); },
    });
    await WindowManager.close('guarded');
    out.kept = WindowManager.has('guarded');
    allow = true;
    await WindowManager.close('guarded', 'test');
    out.gone = !WindowManager.has('guarded');
    out.calls = calls;
    WindowManager.open({ id: 'failing', content: document.createElement('div'), onClose: () => Promise.reject(new Error('hook failed')) });
    out.error = await WindowManager.close('failing').then(() => null, (e) => e.message);
    out.failingGone = !WindowManager.has('failing') && !document.querySelector('[data-window-id="failing"]');
    const err = (f) => { try { f(); return null; } catch (e) { return e.message; } };
    out.errors = [err(() => WindowManager.open({})), err(() => WindowManager.open({ id: 'nothing' }))];
    out.registered = WindowManager.has('nothing');
    // Opening an id that is open restores it and ignores the new definition.
    WindowManager.open({ id: 'once', title: 'first', content: document.createElement('div') });
    WindowManager.get('once').minimize();
    const again = WindowManager.open({ id: 'once', title: 'second', content: document.createElement('div') });
    out.reopened = [again.definition.title, again.isMinimized()];
    return out;
  });
  assert.deepEqual(got, {
    kept: true, gone: true, calls: [['before', 'api'], ['before', 'test'], ['close', 'test']],
    error: 'hook failed', failingGone: true,
    errors: ['Window requires id', 'Window content is required: nothing'], registered: false,
    reopened: ['first', false],
  });
  await context.close();
});

test('animation timers: opening, minimising, restoring and closing (Playwright clock)', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  // Signed in with real timers first; the clock then starts with a fresh page load.
  await signIn(context, page, env.server);
  await page.clock.install();
  await page.reload();
  await h.waitSurface(page, h.SIGNED_IN);
  await page.waitForFunction(() => Desktop.loaded);
  await h.pauseClock(page);
  const classes = () => page.$eval('.desktop-window[data-window-id="anim"]', (el) => [...el.classList].filter((c) => c.startsWith('is-')).sort().join(' '));
  await openTestWindow(page, 'anim');
  assert.equal(await classes(), 'is-active is-opening');
  await page.clock.runFor(419);
  assert.equal(await classes(), 'is-active is-opening');
  await page.clock.runFor(1);
  assert.equal(await classes(), 'is-active');
  await page.evaluate(() => WindowManager.minimize('anim'));
  assert.equal(await classes(), 'is-minimizing');
  assert.equal(await page.evaluate(() => WindowManager.get('anim').isMinimized()), true);
  await page.clock.runFor(340);
  assert.equal(await classes(), 'is-minimized');
  await page.evaluate(() => WindowManager.restore('anim'));
  assert.equal(await classes(), 'is-active is-restoring');
  await page.clock.runFor(400);
  assert.equal(await classes(), 'is-active');
  // Without an animation end the close waits at most 420 ms.
  await page.evaluate(() => {
    WindowManager.get('anim').element.style.animation = 'none';
    window.__closed = WindowManager.close('anim').then(() => !WindowManager.has('anim'));
  });
  assert.equal(await page.evaluate(() => !!document.querySelector('.desktop-window.is-closing')), true);
  await page.clock.runFor(419);
  assert.equal(await page.evaluate(() => WindowManager.has('anim')), true);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__closed), true);
  await context.close();
});

test('adapters: panels move into windows and back, modules not in this build say so, hooks are guarded', async () => {
  const { context, page } = await signedIn();
  // A module this build does not have: an honest body, replaced once the module exists.
  // Every module of this build is present, so one is made to look absent.
  assert.equal(await page.evaluate(() => DesktopWindows.register('tunnel', { elementId: 'panel-tunnel', ready: () => false })), true);
  assert.equal(await page.evaluate(() => !!DesktopWindows.open('tunnel')), true);
  assert.equal(await page.textContent('.desktop-window[data-window-id="tunnel"] .app-unavailable-text'), '该功能尚未提供，当前版本暂不能使用此应用。');
  assert.equal(await page.textContent('.desktop-window[data-window-id="tunnel"] .desktop-window-title-label'), '组网穿透');
  await h.screenshot(page, 'desktop-window-unavailable');
  await page.evaluate(() => WindowManager.close('tunnel'));
  const docker = await page.evaluate(() => {
    const calls = window.__dockerCalls = [];
    window.dockerInit = () => calls.push('init');
    window.dockerLeave = () => calls.push('leave');
    window.dockerResize = () => calls.push('resize');
    document.getElementById('panel-docker').innerHTML = '<input id="dockerProbe">';
    const w = DesktopWindows.open('docker');
    document.getElementById('dockerProbe').value = 'kept';
    return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r({
      calls: calls.slice(), fixed: w.body.classList.contains('desktop-window-body-fixed'), inWindow: !!w.body.querySelector('#panel-docker'),
    }))));
  });
  assert.deepEqual(docker.calls.slice(0, 2), ['init', 'resize']);
  assert.deepEqual([docker.fixed, docker.inWindow], [true, true]);
  await page.evaluate(() => WindowManager.close('docker'));
  const back = await page.evaluate(() => {
    const p = document.getElementById('panel-docker');
    return { home: !!p.closest('#mainPage .panels'), hidden: p.hidden, left: window.__dockerCalls.includes('leave') };
  });
  assert.deepEqual(back, { home: true, hidden: true, left: true });
  await page.evaluate(() => DesktopWindows.open('docker'));
  assert.equal(await page.inputValue('#dockerProbe'), 'kept', 'the same panel with its state');

  // An application the host does not have cannot open a window; the core uses the workspace.
  assert.deepEqual(await page.evaluate(() => [DesktopWindows.canOpen('fnos-apps'), DesktopWindows.open('fnos-apps')]), [false, null]);
  // A throwing start function is logged with the adapter's tag; the window stays.
  const guarded = await page.evaluate(() => {
    AppRegistry.register({ id: 't-app', name: '测试' });
    DesktopWindows.register('t-app', {
      windowId: (app, opts) => opts.windowId || 't-app',
      content: () => document.createElement('div'),
      init: () => { throw new Error('start failed'); },
    });
    const a = DesktopWindows.open('t-app', { windowId: 't-app:1' });
    const b = DesktopWindows.open('t-app', { windowId: 't-app:2' });
    return { a: a.id, b: b.id, open: [WindowManager.has('t-app:1'), WindowManager.has('t-app:2')], bad: DesktopWindows.register('x', {}) };
  });
  assert.deepEqual(guarded, { a: 't-app:1', b: 't-app:2', open: [true, true], bad: false });
  assert.ok(page.consoleErrors.some((e) => e.startsWith('[desktop-window:t-app:init]')), page.consoleErrors.join('\n'));
  // Window buttons: an iframe adds refresh and open-in-tab before the others.
  await page.evaluate(() => {
    const f = document.createElement('iframe');
    f.src = 'about:blank';
    WindowManager.open({ id: 'framed', content: f });
  });
  assert.deepEqual(await page.$$eval('.desktop-window[data-window-id="framed"] .desktop-window-controls button', (els) => els.map((e) => [e.dataset.action, e.title])),
    [['refresh', '刷新网页'], ['open-external', '在新标签页中打开'], ['minimize', '最小化'], ['maximize', '最大化'], ['close', '关闭']]);
  await context.close();
});
