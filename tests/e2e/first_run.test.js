// First start of a fresh server: welcome page, setup with its checks, the version on
// the page, and the boot globals for the admin base path the server fills in.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');

const env = useVorna({ server: {} });

test('fresh server: welcome, setup checks, then the signed-in page', async () => {
  const context = await h.newContext(env.browser, env.server);
  await h.logToasts(context);
  const page = await h.newPage(context);
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'welcomePage');
  assert.equal(await page.textContent('#welcomePage .brand-line'), '首次使用，请选择下一步');
  assert.equal(await page.evaluate(() => document.body.dataset.version), h.VERSION);
  assert.equal(await page.title(), 'Vorna');

  await page.click('text=本地初始化密码');
  await h.waitSurface(page, 'setupPage');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'setupPwd1');

  // Two different passwords: a message and no request.
  const setupCalls = () => context.requests.filter((r) => r.url.endsWith('/api/setup')).length;
  await page.fill('#setupPwd1', 'Vorna2026pass');
  await page.fill('#setupPwd2', 'Vorna2026pasz');
  await page.click('#btnSetup');
  assert.equal(await page.textContent('#setupTip'), '两次输入的密码不一致');
  assert.equal(setupCalls(), 0);

  // A password the server refuses: its message in the same line.
  await page.fill('#setupPwd1', 'short');
  await page.fill('#setupPwd2', 'short');
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/setup'));
  await page.press('#setupPwd2', 'Enter');
  const refusedBody = await (await refused).json();
  await h.poll(async () => (await page.textContent('#setupTip')) === refusedBody.msg, { what: 'server message in setupTip' });
  assert.ok(refusedBody.msg.length > 0);
  assert.equal(await h.surface(page), 'setupPage');

  await page.fill('#setupPwd1', h.PASSWORD);
  await page.fill('#setupPwd2', h.PASSWORD);
  await page.click('#btnSetup');
  await h.waitSurface(page, h.SIGNED_IN);
  const toasts = await h.shownToasts(page);
  assert.ok(toasts.some((t) => t.text === '初始化成功' && t.cls.includes('success')), JSON.stringify(toasts));
  assert.equal(await page.inputValue('#setupPwd1'), '');
  assert.equal(await page.inputValue('#setupPwd2'), '');
  assert.equal(await page.textContent('#setupTip'), '');
  await h.screenshot(page, 'first-run-signed-in');
  assert.deepEqual(context.foreign, []);
  await context.close();
});

test('a second browser after setup gets the login page, not the welcome page', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  await context.close();
});

test('boot globals follow the base path the server fills in', async () => {
  const cases = [
    { raw: '"/@admin"', base: '/@admin', urls: { '/api/x': '/@admin/api/x', 'api': '/@admin/api' } },
    { raw: '"/desk-console/"', base: '/desk-console', urls: { '/@admin/icons/a.svg': '/desk-console/icons/a.svg', 'api': '/desk-console/api', '': '/desk-console' } },
    { raw: '123', base: '/@admin', urls: { '/api/x': '/@admin/api/x' } },
    { raw: 'null', base: '/@admin', urls: {} },
    { raw: '"desk-console"', base: '/@admin', urls: {} },
    { raw: '"///"', base: '/@admin', urls: {} },
  ];
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  for (const c of cases) {
    await page.route('**/@admin/', async (route) => {
      const res = await route.fetch();
      let body = await res.text();
      assert.ok(body.includes('var raw = "/@admin";'), 'served page carries the quoted base path');
      body = body.replace('var raw = "/@admin";', `var raw = ${c.raw};`);
      await route.fulfill({ response: res, body });
    });
    await page.goto(env.server.admin);
    const got = await page.evaluate((urls) => ({
      base: window.VORNA_ADMIN_BASE,
      api: window.API,
      urls: Object.fromEntries(Object.keys(urls).map((k) => [k, window.VornaAdminURL(k)])),
      none: window.VornaAdminURL(),
    }), c.urls);
    assert.equal(got.base, c.base, c.raw);
    assert.equal(got.api, c.base + '/api', c.raw);
    assert.deepEqual(got.urls, c.urls, c.raw);
    assert.equal(got.none, c.base);
    await page.unroute('**/@admin/');
  }
  await context.close();
});
