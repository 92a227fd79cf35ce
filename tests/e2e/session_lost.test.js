// A session that ends on the server while the page is open: many failing calls give
// one notice and the login page; refusals that are not about the session keep it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let server;
let browser;
test.before(async () => {
  server = await h.startVorna({ setupPassword: h.PASSWORD });
  browser = await h.launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('session ended elsewhere: ten parallel calls, one notice, the login page', async () => {
  const context = await h.newContext(browser, server);
  const page = await h.newPage(context);
  // Notices stay until the clock moves, so counting them does not race their removal.
  await page.clock.install();
  await h.login(page, server);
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
  const cookies = await context.cookies(server.url);
  const header = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  const out = await fetch(`${server.url}/@admin/api/logout`, { method: 'POST', headers: { Cookie: header } });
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
