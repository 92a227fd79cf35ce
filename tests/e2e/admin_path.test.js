// The admin-path dialog: local checks, the move to a new base path, the page and its
// addresses under the new path, and the old path answering 404. Also the password dialog.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');

const env = useVorna({ server: { setupPassword: h.PASSWORD }, account: { setupPassword: h.PASSWORD } });

async function dialogError(page) {
  return page.textContent('.dlg-overlay .dlg-foot-message');
}

test('change password dialog: mismatch sends nothing, a refusal stays, success closes with a notice', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await page.evaluate(() => { window.__pwd = showChangePwd(); });
  await page.waitForSelector('.dlg-overlay');
  assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '修改管理密码');
  const inputs = await page.$$('.dlg-overlay input[type=password]');
  assert.equal(inputs.length, 3);
  assert.deepEqual(await page.$$eval('.dlg-overlay input', (els) => els.map((e) => e.placeholder)), ['请输入原密码', '输入新密码', '再次输入新密码']);
  await inputs[0].fill(h.PASSWORD);
  await inputs[1].fill('NewPass2026a');
  await inputs[2].fill('NewPass2026b');
  await page.click('.dlg-overlay .dlg-foot button:has-text("保存")');
  await h.poll(async () => (await dialogError(page)) === '两次输入的密码不一致', { what: 'mismatch message' });
  assert.equal(context.requests.filter((r) => r.url.endsWith('/api/password')).length, 0);
  assert.equal(await page.isVisible('.dlg-overlay'), true);
  // Escape closes the form with no answer.
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__pwd), null);

  // A wrong old password: the server's message in the dialog, which stays open.
  await page.evaluate(() => { window.__pwd = showChangePwd(); });
  await page.waitForSelector('.dlg-overlay');
  let fields = await page.$$('.dlg-overlay input[type=password]');
  await fields[0].fill('not-the-old-one1');
  await fields[1].fill('NewPass2026a');
  await fields[2].fill('NewPass2026a');
  await page.click('.dlg-overlay .dlg-foot button:has-text("保存")');
  await h.poll(async () => (await dialogError(page)) === '原密码错误，请重新输入', { what: 'old password refused' });
  assert.equal(await page.isVisible('.dlg-overlay'), true);

  // The right one (with blanks around it, which the form trims): closed with a notice.
  await fields[0].fill(`  ${h.PASSWORD} `);
  await page.click('.dlg-overlay .dlg-foot button:has-text("保存")');
  assert.deepEqual(await page.evaluate(() => window.__pwd), { old_password: h.PASSWORD, password: 'NewPass2026a', confirm: 'NewPass2026a' });
  assert.equal(await page.$('.dlg-overlay'), null);
  assert.ok((await h.toastTexts(page)).some((t) => t.text === '密码已更新'));
  // Put the password back for the other tests of this file.
  await page.evaluate((pw) => api('/password', 'POST', { old_password: 'NewPass2026a', password: pw }), h.PASSWORD);
  fields = null;
  await context.close();
});

test('admin path: local checks, move to /desk-console, old path 404', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  assert.equal(await page.evaluate(() => VornaAdminURL('/api/x')), '/@admin/api/x');

  await page.evaluate(() => { showChangeAdminPath(); });
  await page.waitForSelector('.dlg-overlay');
  assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '修改后台访问路径');
  const input = page.locator('.dlg-overlay input.dlg-input');
  assert.equal(await input.inputValue(), '@admin');
  assert.equal(await input.getAttribute('placeholder'), 'vorna-console');
  const ok = page.locator('.dlg-overlay .dlg-foot button:has-text("确定")');

  const local = [
    ['abc/d', '后台访问路径至少需要 6 个字符'],
    ['my-desk/../x', '只能使用英文字母、数字和 @ . _ ~ -，且不能包含 . 或 .. 路径段'],
    ['desk console', '只能使用英文字母、数字和 @ . _ ~ -，且不能包含 . 或 .. 路径段'],
  ];
  for (const [value, msg] of local) {
    await input.fill(value);
    await ok.click();
    await h.poll(async () => (await dialogError(page)) === msg, { what: `local check for ${value}` });
  }
  assert.equal(context.requests.filter((r) => r.url.endsWith('/api/admin-path')).length, 0);

  // What passes the local checks is sent trimmed and without its slashes; a refusal
  // from the server stays in the dialog.
  const sentBodies = [];
  await page.route('**/api/admin-path', (route) => {
    sentBodies.push(JSON.parse(route.request().postData()));
    return route.fulfill({ status: 400, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 400, msg: '后台访问路径与系统入口 /apps 冲突' }) });
  });
  for (const value of ['abc/de', ' /ops-console/ ']) {
    await input.fill(value);
    await ok.click();
    await h.poll(async () => (await dialogError(page)) === '后台访问路径与系统入口 /apps 冲突', { what: `server refusal for ${value}` });
  }
  assert.deepEqual(sentBodies, [{ admin_base_path: '/abc/de' }, { admin_base_path: '/ops-console' }]);
  assert.equal(await page.isVisible('.dlg-overlay'), true);
  await page.unroute('**/api/admin-path');

  await input.fill(' /desk-console/ ');
  assert.equal(await page.textContent('.dlg-overlay .dlg-field-warning'), '请牢记，修改后将使用新的 /desk-console 访问后台');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/admin-path'));
  await Promise.all([
    page.waitForURL(`${env.server.url}/desk-console/`),
    ok.click(),
  ]);
  assert.deepEqual(JSON.parse((await sent).postData()), { admin_base_path: '/desk-console' });
  await h.waitSurface(page, h.SIGNED_IN);
  assert.equal(await page.evaluate(() => VORNA_ADMIN_BASE), '/desk-console');
  assert.equal(await page.evaluate(() => VornaAdminURL('/@admin/icons/a.svg')), '/desk-console/icons/a.svg');
  assert.equal(await page.evaluate(() => API), '/desk-console/api');
  const old = await fetch(`${env.server.url}/@admin/`);
  assert.equal(old.status, 404);
  await h.screenshot(page, 'admin-path-moved');
  assert.deepEqual(context.foreign, []);
  await context.close();
});

// The settings page's "账户与安全" card reaches both dialogs, at both widths, on an
// instance of its own (the base path moves twice).
test('account card on the settings page: a new password signs other sessions out; a new base path moves the page', async () => {
  const server = env.account;
  const sizes = [
    { name: '1280', options: {}, from: '/@admin', to: 'desk-settings', password: 'Settings2026a' },
    { name: '390', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }, from: '/desk-settings', to: 'phone-console', password: h.PASSWORD },
  ];
  let current = h.PASSWORD;
  for (const size of sizes) {
    const other = await adminClient(server, current, size.from);
    const context = await h.newContext(env.browser, server, size.options);
    const page = await h.newPage(context);
    await page.goto(`${server.url}${size.from}/`);
    await h.waitSurface(page, 'loginPage');
    await page.fill('#loginPassword', current);
    await page.press('#loginPassword', 'Enter');
    await h.waitSurface(page, h.SIGNED_IN);
    await page.waitForFunction(() => window.Desktop && Desktop.loaded);
    await page.evaluate(() => openSystemSettings('settings', 'system'));
    const card = page.locator('.system-card', { has: page.locator('h3:text-is("账户与安全")') });
    await card.scrollIntoViewIfNeeded();
    assert.deepEqual(await card.locator('button').allTextContents(), ['修改管理密码', '修改后台访问路径']);
    await h.screenshot(page, `settings-account-${size.name}`);

    await card.locator('button:text-is("修改管理密码")').click();
    await page.waitForSelector('.dlg-overlay');
    assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '修改管理密码');
    const fields = page.locator('.dlg-overlay input[type=password]');
    await fields.nth(0).fill(current);
    await fields.nth(1).fill(size.password);
    await fields.nth(2).fill(size.password);
    await page.click('.dlg-overlay .dlg-foot button:has-text("保存")');
    await h.poll(async () => (await h.toastTexts(page)).some((t) => t.text === '密码已更新'), { what: 'password notice' });
    current = size.password;
    // The other session is signed out; this page's own goes on.
    await assert.rejects(other('/settings'), /: 401 /);
    assert.ok(await page.evaluate(() => api('/settings').then(() => true)));

    await card.locator('button:text-is("修改后台访问路径")').click();
    await page.waitForSelector('.dlg-overlay');
    const input = page.locator('.dlg-overlay input.dlg-input');
    assert.equal(await input.inputValue(), size.from.slice(1));
    const ok = page.locator('.dlg-overlay .dlg-foot button:has-text("确定")');
    await input.fill('short');
    await ok.click();
    await h.poll(async () => (await dialogError(page)) === '后台访问路径至少需要 6 个字符', { what: 'too short' });
    await input.fill(size.to);
    await Promise.all([page.waitForURL(`${server.url}/${size.to}/`), ok.click()]);
    await h.waitSurface(page, h.SIGNED_IN);
    assert.equal(await page.evaluate(() => VORNA_ADMIN_BASE), `/${size.to}`);
    assert.deepEqual(context.foreign, []);
    await context.close();
  }
});
