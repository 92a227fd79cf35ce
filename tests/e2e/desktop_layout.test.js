// The desktop shell's layout at a phone's width and on a desktop: taskbar height and
// task labels, windows and dialogs inside the screen, title-bar height at the narrow
// breakpoint, and the start menu's keys.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { openTestWindow, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

async function signedIn(viewport) {
  const context = await h.newContext(env.browser, env.server, { viewport, reducedMotion: 'reduce' });
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page };
}

const taskbar = (page) => page.evaluate(() => {
  const bar = document.getElementById('desktopTaskbar').getBoundingClientRect();
  const labels = [...document.querySelectorAll('.taskbar-task-label')].map((l) => getComputedStyle(l).display);
  const task = document.querySelector('.taskbar-task');
  return {
    height: Math.round(bar.height), bottom: Math.round(bar.bottom), labels,
    taskWidth: task ? Math.round(task.getBoundingClientRect().width) : 0,
    startLabel: getComputedStyle(document.getElementById('taskbarStartLabel')).display,
    titlebar: (() => { const t = document.querySelector('.desktop-window-titlebar'); return t ? Math.round(t.getBoundingClientRect().height) : 0; })(),
  };
});

test('phone (430 px): a 44 px taskbar with icon-only tasks; windows and dialogs fit the screen', async () => {
  const { context, page } = await signedIn({ width: 430, height: 860 });
  await page.evaluate(() => { openDesktopApp('proxy'); openDesktopApp('terminal'); });
  const t = await taskbar(page);
  assert.equal(t.height, 44);
  assert.equal(t.bottom, 860);
  assert.deepEqual(t.labels, ['none', 'none']);
  assert.ok(t.taskWidth <= 96, `task button ${t.taskWidth}`);
  assert.equal(t.startLabel, 'none');
  assert.equal(t.titlebar, 40);
  const o = await h.overflow(page);
  assert.deepEqual(o.elements, []);
  assert.equal(o.pageScrolls, false);
  await h.screenshot(page, 'desktop-430');
  // A window dialog starts right below the 40 px title bar.
  await page.evaluate(() => { Dialog.confirm('确认？', { host: 'terminal' }); });
  const [bar, overlay] = await Promise.all([
    page.locator('.desktop-window[data-window-id="terminal"] .desktop-window-titlebar').boundingBox(),
    page.locator('.dlg-overlay-window').boundingBox(),
  ]);
  assert.equal(overlay.y, bar.y + 40);
  assert.deepEqual((await h.overflow(page)).elements, []);
  await h.screenshot(page, 'desktop-dialog-430');
  await context.close();
});

test('desktop (1280 px): a 48 px taskbar with labelled tasks; the start menu and its keys', async () => {
  const { context, page } = await signedIn({ width: 1280, height: 800 });
  await openTestWindow(page, 'labelled');
  const t = await taskbar(page);
  assert.equal(t.height, 48);
  assert.deepEqual(t.labels, ['block']);
  assert.equal(t.titlebar, 42);
  assert.equal(await page.textContent('.taskbar-task-label'), 'labelled');

  await page.click('#taskbarStartButton');
  assert.equal(await page.getAttribute('#taskbarStartButton', 'aria-expanded'), 'true');
  const rows = await page.$$eval('#taskbarStartMenu .taskbar-start-app', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['服务路由', '本地终端', '文件管理', '外链分享', '静态站点', '组网穿透', 'Docker管理', '系统管理', '应用中心']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.appId), 'proxy');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.taskbarAction), 'logout');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.appId), 'proxy');
  const menu = await page.locator('#taskbarStartMenu').boundingBox();
  assert.deepEqual([Math.round(menu.x), Math.round(menu.width)], [8, 220]);
  assert.equal(Math.round(menu.y + menu.height), 800 - 48 - 8);
  await h.screenshot(page, 'desktop-start-menu-1280');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#taskbarStartMenu'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'taskbarStartButton');
  // A row launches its application.
  await page.click('#taskbarStartButton');
  await page.click('.taskbar-start-app[data-app-id="files"]');
  await page.waitForSelector('.desktop-window[data-window-id^="files"]');
  assert.equal(await page.isVisible('#taskbarStartMenu'), false);
  // Show desktop minimises every window and brings the same ones back (each once the
  // double-click interval has passed).
  await page.click('#taskbarShowDesktop');
  await page.waitForFunction(() => WindowManager.snapshot().every((w) => w.minimized));
  await page.click('#taskbarShowDesktop');
  await page.waitForFunction(() => !WindowManager.snapshot().some((w) => w.minimized));
  const o = await h.overflow(page);
  assert.deepEqual(o.elements, []);
  await h.screenshot(page, 'desktop-1280');
  await context.close();
});
