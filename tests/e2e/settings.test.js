// The browser settings service against the server: one save for a burst of changes,
// the style properties, the change events, and the roll-back after a failed save.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

function cssVar(page, name) {
  return page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
}

test('settings: a burst is saved once, events and roll-back after a 500', async (t) => {
  const probe = await h.probe(env.server, '/settings');
  if (probe.status === 404) {
    t.skip('this server build has no settings API yet');
    return;
  }
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.clock.install();
  await h.login(page, env.server);
  await h.pauseClock(page);
  assert.equal(await page.evaluate(() => VornaSettings.isLoaded()), true);
  assert.equal(await cssVar(page, '--window-opacity-active'), '1');
  assert.equal(await cssVar(page, '--window-opacity-inactive'), '0.85');

  const posts = () => context.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/settings')).length;
  await page.evaluate(() => {
    window.__events = [];
    window.addEventListener('vorna:settingschange', (e) => window.__events.push(e.detail.reason));
  });

  // Four changes within 300 ms.
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/settings'));
  for (let i = 0; i < 4; i++) {
    await page.evaluate(() => { VornaSettings.update({ window_opacity_active: 0.5 }); });
    await page.clock.runFor(90);
  }
  assert.equal(posts(), 0);
  assert.equal(await cssVar(page, '--window-opacity-active'), '0.5');
  await page.clock.runFor(400);
  await saved;
  await h.poll(async () => (await page.evaluate(() => window.__events)).includes('saved'), { what: 'saved event' });
  await page.clock.runFor(1000);
  assert.equal(posts(), 1);
  assert.deepEqual(await page.evaluate(() => window.__events), ['preview', 'saved']);
  assert.equal(await page.evaluate(() => VornaSettings.get().window_opacity_active), 0.5);
  const stored = await page.evaluate(() => api('/settings'));
  assert.equal(stored.settings.window_opacity_active, 0.5);

  // A forced 500: the confirmed value comes back.
  await page.route('**/api/settings', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 500, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 500, msg: '写入失败' }) })
    : route.continue()));
  await page.evaluate(() => { window.__events = []; });
  const failed = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/settings'));
  await page.evaluate(() => { VornaSettings.update({ window_opacity_active: 0.7 }); });
  assert.equal(await cssVar(page, '--window-opacity-active'), '0.7');
  await page.clock.runFor(400);
  assert.equal((await failed).status(), 500);
  await h.poll(async () => (await page.evaluate(() => window.__events)).includes('error'), { what: 'error event' });
  assert.equal(await cssVar(page, '--window-opacity-active'), '0.5');
  assert.equal(await page.evaluate(() => VornaSettings.lastError()), '写入失败');
  assert.deepEqual(await page.evaluate(() => window.__events), ['preview', 'error']);
  await h.screenshot(page, 'settings-rolled-back');
  await context.close();
});
