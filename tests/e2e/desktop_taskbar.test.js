// The taskbar: pins and windows merged into task buttons, pinning from the taskbar, the
// context menus and their placement, the task-queue badge, the clock (Playwright clock),
// show desktop after the double-click interval, and the start menu's head and actions.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { layoutStore, signIn, openTestWindow } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

async function signedIn({ initial = null, clock = null, viewport = { width: 1280, height: 768 } } = {}) {
  const context = await h.newContext(env.browser, env.server, { viewport, reducedMotion: 'reduce', timezoneId: 'Asia/Shanghai' });
  const store = await layoutStore(context, initial);
  const page = await h.newPage(context);
  if (clock) await page.clock.install({ time: clock });
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  if (clock) await h.pauseClock(page);
  return { context, page, store };
}

const tasks = (page) => page.$$eval('#taskbarRunning .taskbar-task', (els) => els.map((e) => ({
  win: e.dataset.windowId || '', pin: e.dataset.pinKey || '', cls: e.className, label: (e.querySelector('.taskbar-task-label') || {}).textContent || '',
  aria: e.getAttribute('aria-label'),
})));

function openAppWindow(page, id, appId, title) {
  return page.evaluate(([wid, app, t]) => {
    const content = document.createElement('div');
    content.textContent = t;
    WindowManager.open({ id: wid, appId: app, title: t, content });
  }, [id, appId, title]);
}

const menuLabels = (page) => page.$$eval('.taskbar-context-menu > *', (els) => els.map((e) => (e.classList.contains('taskbar-context-separator')
  ? '---' : e.querySelector('.taskbar-context-label').textContent + (e.disabled ? ' (disabled)' : ''))));

test('pins and windows: a pin carries the first window of its application; further windows get their own buttons', async () => {
  const initial = {
    pins: ['app:files', 'item:x', 'app:nope', 'fnos-app:photos'],
    items: { x: { id: 'x', type: 'custom-icon', name: '路由器', color: '#112233', links: [{ url: 'https://r.test' }], position: { x: 246, y: 22 } } },
    order: { root: ['x'] },
  };
  const { context, page } = await signedIn({ initial });
  let t = await tasks(page);
  // The unregistered application's pin is skipped; the fnOS pin without an item stays bare.
  assert.deepEqual(t.map((e) => [e.win, e.pin, e.label]), [['', 'app:files', ''], ['', 'item:x', ''], ['', 'fnos-app:photos', '']]);
  assert.match(await page.$eval('.taskbar-task[data-pin-key="item:x"] .taskbar-task-icon', (el) => el.innerHTML), /<svg/);
  assert.equal(await page.getAttribute('.taskbar-task[data-pin-key="fnos-app:photos"]', 'title'), 'photos');
  await openAppWindow(page, 'files:a', 'files', '文件 A');
  await openAppWindow(page, 'files:b', 'files', '文件 B');
  t = await tasks(page);
  assert.deepEqual(t.map((e) => [e.win, e.pin, e.label]), [
    ['files:a', 'app:files', '文件 A'], ['', 'item:x', ''], ['', 'fnos-app:photos', ''], ['files:b', 'app:files', '文件 B'],
  ]);
  assert.match(t[3].cls, /is-pinned/);
  assert.match(t[3].cls, /is-active/);
  // A click toggles a window; minimised buttons say so.
  await page.click('.taskbar-task[data-window-id="files:b"]');
  t = await tasks(page);
  assert.equal(t[3].aria, '文件 B - 已最小化');
  // A pinned button without a window opens its item: the custom icon's link window.
  await page.click('.taskbar-task[data-pin-key="item:x"]');
  await page.waitForFunction(() => WindowManager.has('link:x:link-1'));
  await page.evaluate(() => WindowManager.close('link:x:link-1'));
  await page.waitForFunction(() => !WindowManager.has('link:x:link-1'));
  // A pin of an application focuses its open window instead of launching again.
  await page.evaluate(() => WindowManager.close('files:a'));
  await page.waitForFunction(() => !WindowManager.has('files:a'));
  t = await tasks(page);
  assert.deepEqual(t.map((e) => e.win), ['files:b', '', '']);
  await h.screenshot(page, 'desktop-taskbar-pins');
  await context.close();
});

test('pinning from the task button menu; the menus of the bar and of show desktop; Escape order', async () => {
  const { context, page, store } = await signedIn();
  await openAppWindow(page, 'terminal', 'terminal', '本地终端');
  await openTestWindow(page, 'plain');
  const t = await tasks(page);
  assert.deepEqual(t.map((e) => [e.win, e.pin, /is-pinned/.test(e.cls)]), [['terminal', 'app:terminal', true], ['plain', '', false]]);
  await page.click('.taskbar-task[data-window-id="terminal"]', { button: 'right' });
  assert.deepEqual(await menuLabels(page), ['固定到任务栏', '---', '关闭窗口']);
  await page.click('.taskbar-context-action:has-text("固定到任务栏")');
  assert.deepEqual(await page.evaluate(() => Desktop.config.pins), ['app:terminal']);
  // Saves are gathered for a moment: an unpin within it would leave no save of the pin.
  await h.poll(() => store.posts.some((p) => p.pins.includes('app:terminal')), { what: 'the pin saved' });
  await page.click('.taskbar-task[data-window-id="plain"]', { button: 'right' });
  assert.deepEqual(await menuLabels(page), ['关闭窗口']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.taskbar-context-menu'), null);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.windowId), 'plain');
  // Unpinning, and closing through the menu.
  await page.click('.taskbar-task[data-window-id="terminal"]', { button: 'right' });
  await page.click('.taskbar-context-action:has-text("取消固定")');
  assert.deepEqual(await page.evaluate(() => Desktop.config.pins), []);
  await h.poll(() => store.desktop && Array.isArray(store.desktop.pins) && store.desktop.pins.length === 0, { what: 'the unpin saved' });
  await page.click('.taskbar-task[data-window-id="plain"]', { button: 'right' });
  await page.click('.taskbar-context-action:has-text("关闭窗口")');
  await page.waitForFunction(() => !WindowManager.has('plain'));
  // Show desktop's menu; hiding the desktop icons.
  await page.click('#taskbarShowDesktop', { button: 'right' });
  assert.deepEqual(await menuLabels(page), ['最小化所有窗口', '隐藏桌面图标']);
  assert.equal(await page.$eval('.taskbar-context-menu', (el) => el.className), 'taskbar-context-menu taskbar-tray-context-menu');
  await page.click('.taskbar-context-action:has-text("隐藏桌面图标")');
  assert.equal(await page.evaluate(() => document.getElementById('desktopIcons').classList.contains('is-hidden')), true);
  await page.click('#taskbarShowDesktop', { button: 'right' });
  await page.click('.taskbar-context-action:has-text("最小化所有窗口")');
  await page.click('#taskbarShowDesktop', { button: 'right' });
  assert.deepEqual(await menuLabels(page), ['还原所有窗口', '还原桌面图标']);
  await page.click('.taskbar-context-action:has-text("还原桌面图标")');
  assert.equal(await page.evaluate(() => document.getElementById('desktopIcons').classList.contains('is-hidden')), false);
  // The bar's menu, opened at the bottom-right corner: 6 px inside the page.
  await page.mouse.click(1279, 767, { button: 'right' });
  assert.deepEqual(await menuLabels(page), ['进程管理', '端口管理', '资源监控', '---', '主题样式', '桌面背景']);
  const box = await page.locator('.taskbar-context-menu').boundingBox();
  assert.equal(Math.round(box.x + box.width), 1280 - 6);
  assert.equal(Math.round(box.y + box.height), 768 - 6 - 50);
  assert.equal(await page.$$eval('.taskbar-context-menu .taskbar-context-icon svg', (els) => els.length), 5);
  await h.screenshot(page, 'desktop-taskbar-menu');
  // Escape closes the context menu first, then the start menu.
  await page.click('#taskbarStartButton');
  assert.equal(await page.evaluate(() => Taskbar.isStartOpen()), true);
  await page.click('#taskbarStartButton', { button: 'right' });
  assert.equal(await page.evaluate(() => Taskbar.isStartOpen()), false);
  await page.click('#taskbarStartButton');
  await page.evaluate(() => Taskbar.openContextMenu(document.getElementById('taskbarStartButton'), 20, 700, [{ label: 'x', run() {} }]));
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.taskbar-context-menu'), null);
  // The browser's own menu never opens on the page.
  const prevented = await page.evaluate(() => {
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.querySelector('#taskbarClock').dispatchEvent(ev);
    const other = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(other);
    return [ev.defaultPrevented, other.defaultPrevented];
  });
  assert.deepEqual(prevented, [true, true]);
  await context.close();
});

test('task queue: "99+" above 99, hidden at 0, the count in the title', async () => {
  const { context, page } = await signedIn();
  const state = (n, open = false) => page.evaluate(([count, isOpen]) => {
    window.TaskCenter = { summary: () => ({ activeCount: count }), isOpen: () => isOpen, toggle: () => { window.__toggled = (window.__toggled || 0) + 1; } };
    window.dispatchEvent(new CustomEvent('taskcenter:update'));
    const b = document.getElementById('taskbarTransfers');
    const badge = document.getElementById('taskbarTransfersBadge');
    return { badge: badge.textContent, hidden: badge.classList.contains('hidden'), title: b.title, pressed: b.getAttribute('aria-pressed'), cls: b.className };
  }, [n, open]);
  const hundred = await state(100);
  assert.deepEqual([hundred.badge, hundred.hidden, hundred.title], ['99+', false, '任务队列，100 个进行中']);
  assert.match(hundred.cls, /is-active/);
  const three = await state(3);
  assert.deepEqual([three.badge, three.title], ['3', '任务队列，3 个进行中']);
  const none = await state(0, true);
  assert.deepEqual([none.hidden, none.title, none.pressed], [true, '关闭任务队列', 'true']);
  await page.click('#taskbarTransfers');
  assert.equal(await page.evaluate(() => window.__toggled), 1);
  await context.close();
});

test('the clock shows HH:MM:SS and ticks each second; show desktop acts after 220 ms', async () => {
  const { context, page } = await signedIn({ clock: new Date('2026-03-09T23:59:58+08:00') });
  await page.clock.setSystemTime(new Date('2026-03-09T23:59:58.000+08:00'));
  await page.clock.runFor(1000);
  const read = () => page.evaluate(() => {
    const c = document.getElementById('taskbarClock');
    return [c.querySelector('strong').textContent, c.querySelector('span').textContent, c.getAttribute('datetime')];
  });
  let c = await read();
  assert.equal(c[0], '23:59:59');
  assert.equal(c[2], '2026-03-09T15:59:59.000Z');
  assert.match(c[1], /03.09.*周一/);
  await page.clock.runFor(1000);
  c = await read();
  assert.equal(c[0], '00:00:00');
  assert.match(c[1], /03.10.*周二/);
  await page.clock.runFor(3000);
  assert.equal((await read())[0], '00:00:03');
  // Show desktop: a single click acts after the double-click interval.
  await openTestWindow(page, 'w1');
  await openTestWindow(page, 'w2');
  await page.clock.runFor(500);
  await page.click('#taskbarShowDesktop');
  await page.clock.runFor(219);
  assert.equal(await page.evaluate(() => WindowManager.snapshot().some((w) => w.minimized)), false);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => WindowManager.snapshot().every((w) => w.minimized)), true);
  assert.equal(await page.getAttribute('#taskbarShowDesktop', 'aria-pressed'), 'true');
  // Two clicks inside the interval are a double click: the held-back single click never
  // acts, the window overview opens instead; Escape leaves it and one click restores all.
  await page.click('#taskbarShowDesktop');
  await page.clock.runFor(100);
  await page.click('#taskbarShowDesktop');
  await page.clock.runFor(400);
  assert.notEqual(await page.evaluate(() => WindowManager.overviewState), 'IDLE');
  assert.equal(await page.getAttribute('#taskbarShowDesktop', 'aria-pressed'), 'true');
  await page.keyboard.press('Escape');
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => WindowManager.snapshot().every((w) => w.minimized)), true);
  await page.click('#taskbarShowDesktop');
  await page.clock.runFor(220);
  assert.equal(await page.evaluate(() => WindowManager.snapshot().some((w) => w.minimized)), false);
  assert.equal(await page.getAttribute('#taskbarShowDesktop', 'aria-pressed'), 'false');
  // Show desktop, open a new window and minimise it by hand: the next click restores every window.
  await page.click('#taskbarShowDesktop');
  await page.clock.runFor(220);
  await openTestWindow(page, 'w3');
  await page.evaluate(() => WindowManager.minimize('w3'));
  await page.clock.runFor(500);
  await page.click('#taskbarShowDesktop');
  await page.clock.runFor(220);
  assert.equal(await page.evaluate(() => WindowManager.snapshot().filter((w) => w.minimized).length), 0);
  // A right click cancels a pending single click.
  await page.click('#taskbarShowDesktop');
  await page.click('#taskbarShowDesktop', { button: 'right' });
  await page.clock.runFor(400);
  assert.equal(await page.evaluate(() => WindowManager.snapshot().some((w) => w.minimized)), false);
  await context.close();
});

test('start menu: "Vorna" with the version, applications, "关于 Vorna" and "退出登录"', async () => {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  await layoutStore(context);
  const page = await h.newPage(context);
  // Its own login: this test ends the session.
  await h.login(page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  await page.click('#taskbarStartButton');
  assert.equal(await page.textContent('.taskbar-start-name'), 'Vorna');
  assert.equal(await page.textContent('.taskbar-start-version'), 'v' + h.VERSION.replace(/^v/i, ''));
  const versions = await page.evaluate(() => ['1.2.3', 'V2.0', ''].map((v) => {
    document.body.setAttribute('data-version', v);
    Taskbar.renderStartMenu();
    const el = document.querySelector('.taskbar-start-version');
    return el ? el.textContent : null;
  }));
  assert.deepEqual(versions, ['v1.2.3', 'V2.0', null]);
  // A hidden application icon gets a restore button.
  await page.evaluate(() => Desktop.removeSystemItem('docker'));
  assert.deepEqual(await page.$$eval('.taskbar-start-restore', (els) => els.map((e) => e.dataset.desktopRestore)), ['docker']);
  await page.click('.taskbar-start-action[data-taskbar-action="about"]');
  await page.waitForSelector('.dlg-card .about-desc');
  assert.equal(await page.evaluate(() => Taskbar.isStartOpen()), false);
  await page.keyboard.press('Escape');
  await page.click('#taskbarStartButton');
  await page.click('.taskbar-start-action:has-text("退出登录")');
  await h.waitSurface(page, 'loginPage');
  await context.close();
});

test('the task center window is laid out like the other windows, at both widths', async () => {
  const sizes = [
    { name: '1280', viewport: { width: 1280, height: 800 } },
    { name: '390', viewport: { width: 390, height: 844 }, mobile: { isMobile: true, hasTouch: true } },
  ];
  for (const size of sizes) {
    const context = await h.newContext(env.browser, env.server, Object.assign({ viewport: size.viewport, reducedMotion: 'reduce' }, size.mobile || {}));
    await layoutStore(context);
    const page = await h.newPage(context);
    await signIn(context, page, env.server);
    await page.waitForFunction(() => Desktop.loaded);
    await page.evaluate(async () => {
      await TaskCenter.clear();
      const up = await TaskCenter.create({ kind: 'upload', title: '上传 3 个文件', subtitle: '/srv/media/holiday-videos', total: 300 * 1048576, unit: 'bytes' });
      await TaskCenter.update(up.id, { state: 'running', current: 120 * 1048576, percent: 40 });
      const cp = await TaskCenter.create({ kind: 'copy', title: '复制 12 项', subtitle: '/home/me/Documents', total: 12 });
      await TaskCenter.finish(cp.id, 'success', { current: 12 });
      const mv = await TaskCenter.create({ kind: 'move', title: '移动 2 项', subtitle: '/home/me/Downloads', total: 2 });
      await TaskCenter.finish(mv.id, 'failed', { current: 1, error: '目标目录不可写' });
    });
    await page.click('#taskbarTransfers');
    const W = '.desktop-window[data-window-id="task-center"]';
    await page.waitForSelector(`${W} .task-center-item`);
    await page.click(`${W} .task-center-tab[data-task-filter="all"]`);
    await h.poll(() => page.locator(`${W} .task-center-item`).count().then((n) => n === 3), { what: 'three tasks' });
    const shape = await page.evaluate((sel) => {
      const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height, r: r.right, b: r.bottom }; };
      const win = document.querySelector(sel);
      const body = win.querySelector('.desktop-window-body');
      const tabs = [...win.querySelectorAll('.task-center-tab')].map((t) => ({ tab: box(t), count: box(t.querySelector('.task-center-tab-count')), bg: getComputedStyle(t).backgroundColor, border: getComputedStyle(t).borderTopStyle }));
      const items = [...win.querySelectorAll('.task-center-item')].map((it) => ({
        item: box(it), icon: box(it.querySelector('.task-center-kind-icon')), main: box(it.querySelector('.task-center-main')),
        action: box(it.querySelector('.task-center-item-actions button')), bar: box(it.querySelector('.task-center-progress-bar')),
        fill: box(it.querySelector('.task-center-progress-fill')), state: it.dataset.state,
      }));
      const svgs = [...win.querySelectorAll('.task-center svg')].map((s) => box(s)).filter((b) => b.w > 0);
      const titleIcon = getComputedStyle(win.querySelector('.desktop-window-title-icon svg path'));
      return { body: box(body), panel: box(win.querySelector('.task-center')), list: box(win.querySelector('.task-center-list')), tabs, items, svgs, vw: innerWidth,
        titleIcon: { fill: titleIcon.fill, stroke: titleIcon.stroke } };
    }, W);
    const where = `${size.name}: ${JSON.stringify(shape)}`;
    // The panel fills the window; the tabs sit in one row, each with its count beside its label.
    assert.ok(Math.abs(shape.panel.h - shape.body.h) <= 1 && Math.abs(shape.panel.w - shape.body.w) <= 1, where);
    assert.ok(shape.body.x >= 0 && shape.body.r <= shape.vw + 0.5, where);
    assert.equal(new Set(shape.tabs.map((t) => Math.round(t.tab.y))).size, 1, where);
    for (const t of shape.tabs) {
      assert.ok(t.tab.h <= 36, where);
      assert.ok(t.count.y >= t.tab.y && t.count.b <= t.tab.b && t.count.r <= t.tab.r + 0.5, where);
      assert.equal(t.border, 'none', where);
    }
    // The title bar's icon is drawn as lines, not as filled black shapes.
    assert.equal(shape.titleIcon.fill, 'none', where);
    assert.notEqual(shape.titleIcon.stroke, 'none', where);
    // Every icon is icon-sized (a bare SVG is 300 × 150).
    assert.ok(shape.svgs.length >= 10 && shape.svgs.every((b) => b.w <= 20 && b.h <= 20), where);
    // Each task is a card: the kind icon left of the text, the action at the right edge,
    // and a bar filled to its share.
    for (const it of shape.items) {
      assert.ok(it.icon.r <= it.main.x && it.main.r <= it.action.x && it.action.r <= it.item.r, where);
      assert.ok(it.bar.h >= 4 && it.bar.h <= 10, where);
    }
    const running = shape.items.find((it) => it.state === 'running');
    assert.ok(Math.abs(running.fill.w - running.bar.w * 0.4) <= 2, where);
    assert.ok(shape.items.find((it) => it.state === 'success').fill.w >= shape.items[0].bar.w - 1, where);
    assert.equal(await page.textContent(`${W} .task-center-item[data-state="failed"] .task-center-error`), '目标目录不可写');
    await h.screenshot(page, `desktop-task-center-${size.name}`);
    await page.evaluate(async () => {
      for (const t of TaskCenter.tasks()) if (t.state === 'running') await TaskCenter.cancel(t.id);
      await TaskCenter.clear();
    });
    await context.close();
  }
});
