// A session that ends on the server while the page is open: many failing calls give
// one notice and the login page; refusals that are not about the session keep it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

test('session ended elsewhere: ten parallel calls, one notice, the login page', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  // Notices stay until the clock moves, so counting them does not race their removal.
  await page.clock.install();
  await h.login(page, env.server);
  await h.pauseClock(page);

  // A 403 from the host-name page is a refused operation, not a lost session.
  await page.route('**/api/system/hostname', (route) => route.fulfill({
    status: 403, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 403, msg: '没有权限修改主机名' }),
  }));
  const refused = await page.evaluate(() => api('/system/hostname', 'POST', { hostname: 'x' }).then(() => null, (e) => ({ msg: e.message, status: e.status, code: e.code })));
  assert.deepEqual(refused, { msg: '没有权限修改主机名', status: 403, code: 403 });
  assert.ok(h.SIGNED_IN.includes(await h.surface(page)));
  assert.equal((await h.toastTexts(page)).length, 0);

  // Log the same session out from outside the page (another client with its cookie).
  const cookies = await context.cookies(env.server.url);
  const header = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  const out = await fetch(`${env.server.url}/@admin/api/logout`, { method: 'POST', headers: { Cookie: header } });
  assert.equal(out.status, 200);

  const results = await page.evaluate(() => Promise.all(Array.from({ length: 10 }, () =>
    api('/settings').then(() => 'ok', (e) => e.status))));
  assert.deepEqual(results, Array(10).fill(401));
  await h.waitSurface(page, 'loginPage');
  const toasts = await h.toastTexts(page);
  assert.deepEqual(toasts.map((t) => t.text), ['登录状态已失效，请重新登录']);
  assert.ok(toasts[0].cls.includes('error'));
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'loginPassword');

  // The notice goes after 2.2 s; a later loss (after 3 s) may show it again.
  await page.clock.runFor(2300);
  assert.equal((await h.toastTexts(page)).length, 0);
  await h.screenshot(page, 'session-lost-login');
  await context.close();
});

test('session lost during a window action: one notice, the login page, no dialog before or after login', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.clock.install();
  await h.login(page, env.server);
  await h.pauseClock(page);
  await page.evaluate(() => openDesktopApp('proxy'));
  const port = await h.closedPort();
  await page.evaluate((p) => api('/backends', 'POST', { id: 'lost', type: 'tcp', address: `127.0.0.1:${p}` }), port);
  await page.evaluate(() => loadMain());
  await page.waitForSelector('#backendTable tr[data-backend-id="lost"]');
  // A dialog of the session is open when it ends.
  await page.evaluate(() => { showAbout(); });
  await page.waitForSelector('.dlg-overlay');

  const cookies = await context.cookies(env.server.url);
  const out = await fetch(`${env.server.url}/@admin/api/logout`, {
    method: 'POST', headers: { Cookie: cookies.map((c) => `${c.name}=${c.value}`).join('; ') },
  });
  assert.equal(out.status, 200);

  // The row's "默认" button behind the dialog is what the user reaches for.
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/default'));
  await page.evaluate(() => document.querySelector('#backendTable tr[data-backend-id="lost"] button[data-act="default"]').click());
  assert.equal((await refused).status(), 401);
  await h.waitSurface(page, 'loginPage');
  await page.clock.runFor(100);
  assert.deepEqual((await h.toastTexts(page)).map((t) => t.text), ['登录状态已失效，请重新登录']);
  assert.equal(await page.$('.dlg-overlay'), null, 'no dialog over the login card');

  await page.fill('#loginPassword', h.PASSWORD);
  await page.press('#loginPassword', 'Enter');
  await h.waitSurface(page, h.SIGNED_IN);
  await page.clock.runFor(100);
  assert.equal(await page.$('.dlg-overlay'), null, 'no dialog after logging in again');
  await h.screenshot(page, 'session-lost-window-action');
  await context.close();
});
