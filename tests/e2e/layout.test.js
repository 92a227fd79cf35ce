// The admin front-end at a phone's width (390 px) and on a desktop (1280 px): no page,
// window or dialog is wider than the screen, the header and tabs keep their labels on
// one line, long backend names and addresses wrap in the table, and the table's badges
// and headings stay on one line. Screenshots of each surface are kept.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');

const PHONE = { width: 390, height: 844 };
const LONG_ID = 'media-library-backend-with-a-very-long-identifier';
const LONG_NAME = '家庭影音库服务（客厅与书房共用的长名称）MediaLibraryServer';

let closed = 0;
const env = useVorna({ fresh: {}, server: { setupPassword: h.PASSWORD } }, {
  async prepare({ server }) {
    closed = await h.closedPort();
    const admin = await adminClient(server);
    await admin('/backends', 'POST', {
      id: LONG_ID, name: LONG_NAME, type: 'tcp', enabled: true, is_default: true,
      address: `127.0.0.1:${closed}/a/very/long/base/path/that/keeps/going/and/going/further`,
      domains: ['a-really-long-domain-name-for-the-layout-check.example.test'],
    });
    await admin('/backends', 'POST', { id: 'app2', type: 'tcp', address: `127.0.0.1:${closed}`, enabled: false });
  },
});

async function fits(page, what) {
  const o = await h.overflow(page);
  assert.deepEqual(o.elements, [], `${what}: elements beyond the screen`);
  assert.equal(o.pageScrolls, false, `${what}: the page scrolls sideways`);
  await h.screenshot(page, `layout-${what}`);
}

test('phone: first-run pages fit the screen', async () => {
  const context = await h.newContext(env.browser, env.fresh, { viewport: PHONE });
  const page = await h.newPage(context);
  await page.goto(env.fresh.admin);
  await h.waitSurface(page, 'welcomePage');
  await fits(page, 'welcome-390');
  await page.click('#welcomeLocal');
  await h.waitSurface(page, 'setupPage');
  await fits(page, 'setup-390');
  await page.evaluate(() => welcomeToRemote());
  await fits(page, 'remote-form-390');
  await context.close();
});

test('phone: login, workspace, backends table, dialogs and the lost-link overlay fit the screen', async () => {
  const context = await h.newContext(env.browser, env.server, { viewport: PHONE });
  const page = await h.newPage(context);
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  await fits(page, 'login-390');
  await h.login(page, env.server);
  await fits(page, 'desktop-390');
  await page.evaluate(() => openDesktopApp('proxy'));
  await page.waitForSelector(`.desktop-window[data-window-id="proxy"] #backendTable tr[data-backend-id="${LONG_ID}"]`);
  await fits(page, 'backends-window-390');

  // The tab workspace, where a page has no desktop windows: header buttons and tab labels
  // keep to one line; the tab row scrolls instead of wrapping.
  await page.evaluate(() => WindowManager.close('proxy'));
  await page.waitForSelector('.desktop-window', { state: 'detached' });
  await page.evaluate(() => { window.DesktopWindows = null; openDesktopApp('proxy'); });
  await h.waitSurface(page, 'mainPage');
  await page.waitForSelector(`#backendTable tr[data-backend-id="${LONG_ID}"]`);
  const header = await h.lineCount(page, '#mainPage .main-header .btn');
  assert.ok(header.every((n) => n === 1), `header buttons: ${header}`);
  const tabs = await h.lineCount(page, '#mainPage .tab:not(.hidden)');
  assert.ok(tabs.every((n) => n === 1), `tabs: ${tabs}`);
  const tops = await page.$$eval('#mainPage .tab:not(.hidden)', (els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().top))).size);
  assert.equal(tops, 1, 'all tabs on one row');

  // Every cell of the long row, its buttons included, stays inside the card.
  const cells = await page.$$eval(`#backendTable tr[data-backend-id="${LONG_ID}"] td, #backendTable tr[data-backend-id="${LONG_ID}"] button`, (els) => {
    const card = els[0].closest('.proxy-card').getBoundingClientRect();
    return els.map((e) => ({ text: e.textContent.slice(0, 20), right: e.getBoundingClientRect().right, card: card.right }));
  });
  for (const c of cells) assert.ok(c.right <= c.card + 0.5, JSON.stringify(c));
  assert.equal(await page.isVisible(`#backendTable tr[data-backend-id="${LONG_ID}"] button[data-act="delete"]`), true);
  await fits(page, 'backends-390');

  await page.evaluate(() => { showChangePwd(); });
  await page.waitForSelector('.dlg-overlay .dlg-card');
  await fits(page, 'dialog-password-390');
  await page.keyboard.press('Escape');
  await page.evaluate(() => { Dialog.alert(`${'很长的提示信息'.repeat(12)} ${'x'.repeat(90)}`, '提示'); });
  await page.waitForSelector('.dlg-overlay .dlg-card');
  await fits(page, 'dialog-alert-390');
  await page.keyboard.press('Escape');
  await page.evaluate(() => showRemoteLostOverlay('与远端设备的连接已中断', { needPassword: true, address: 'https://nas.example.test:19188' }));
  await fits(page, 'remote-overlay-390');
  assert.deepEqual(context.foreign, []);
  await context.close();
});

test('desktop: badges and headings on one line, the default backend marked, a styled toolbar', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await page.evaluate(() => openDesktopApp('proxy'));
  await page.waitForSelector(`#backendTable tr[data-backend-id="${LONG_ID}"]`);
  const heads = await h.lineCount(page, '#backendTable thead th');
  assert.deepEqual(heads, Array(8).fill(1), 'column headings');
  const badges = await h.lineCount(page, '#backendTable .proxy-status');
  assert.deepEqual(badges, [1, 1], 'status badges');
  // The default backend carries a visible mark besides its filled button; others do not.
  assert.equal(await page.isVisible(`#backendTable tr[data-backend-id="${LONG_ID}"] .proxy-default-mark`), true);
  assert.equal(await page.textContent(`#backendTable tr[data-backend-id="${LONG_ID}"] .proxy-default-mark`), '默认');
  assert.equal(await page.$('#backendTable tr[data-backend-id="app2"] .proxy-default-mark'), null);
  // The drop-down of the toolbar is drawn like the buttons beside it.
  const select = await page.$eval('#rootAccessMode', (el) => {
    const cs = getComputedStyle(el);
    return { appearance: cs.appearance, radius: cs.borderTopLeftRadius };
  });
  assert.deepEqual(select, { appearance: 'none', radius: '8px' });
  await fits(page, 'backends-1280');
  await context.close();
});
