// How the forms treat the keyboard and impatient clicks: a button whose request runs is
// busy (a double click sends one request), an empty password is refused in the page,
// error lines go when the user types again, and Tab stays inside an open dialog.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');

const env = useVorna({ fresh: {}, server: { setupPassword: h.PASSWORD } });

const calls = (context, suffix, method = 'POST') =>
  context.requests.filter((r) => r.method === method && new URL(r.url).pathname.endsWith(suffix)).length;

test('setup: a double click sends one request; the error line goes on input', async () => {
  const context = await h.newContext(env.browser, env.fresh);
  await h.logToasts(context);
  const page = await h.newPage(context);
  await page.goto(env.fresh.admin);
  await h.waitSurface(page, 'welcomePage');
  await page.click('#welcomeLocal');
  await page.fill('#setupPwd1', h.PASSWORD);
  await page.fill('#setupPwd2', 'different1');
  await page.click('#btnSetup');
  assert.equal(await page.textContent('#setupTip'), '两次输入的密码不一致');
  await page.fill('#setupPwd2', h.PASSWORD);
  assert.equal(await page.textContent('#setupTip'), '');

  await page.dblclick('#btnSetup');
  await h.waitSurface(page, h.SIGNED_IN);
  assert.equal(calls(context, '/api/setup'), 1);
  assert.deepEqual((await h.shownToasts(page)).map((t) => t.text), ['初始化成功']);
  await context.close();
});

test('login: an empty password sends nothing; a double click sends one request', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');

  await page.press('#loginPassword', 'Enter');
  await page.click('#btnLogin');
  assert.equal(await page.textContent('#loginTip'), '请输入管理密码');
  assert.equal(calls(context, '/api/login'), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
  await page.type('#loginPassword', 'x');
  assert.equal(await page.textContent('#loginTip'), '');

  // A refused password: its message stays until the user types again.
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/login'));
  await page.press('#loginPassword', 'Enter');
  assert.equal((await refused).status(), 401);
  await h.poll(async () => (await page.textContent('#loginTip')) === '密码错误', { what: '密码错误' });
  await page.fill('#loginPassword', h.PASSWORD);
  assert.equal(await page.textContent('#loginTip'), '');

  await page.dblclick('#btnLogin');
  await h.waitSurface(page, h.SIGNED_IN);
  assert.equal(calls(context, '/api/login'), 2);
  assert.equal(await page.isDisabled('#btnLogin'), false, 'the button is free again');
  await context.close();
});

test('dialogs hold the keyboard: Tab cycles inside, the focus returns on close', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await page.focus('#taskbarStartButton');
  await page.evaluate(() => { showChangePwd(); });
  await page.waitForSelector('.dlg-overlay .dlg-card');
  await h.poll(() => page.evaluate(() => !!document.activeElement.closest('.dlg-card')), { what: 'focus in the dialog' });

  const where = () => page.evaluate(() => {
    const el = document.activeElement;
    return { inside: !!el.closest('.dlg-card'), label: el.textContent || el.placeholder || el.className };
  });
  const seen = new Set();
  for (let i = 0; i < 9; i++) {
    await page.keyboard.press('Tab');
    const w = await where();
    assert.ok(w.inside, `Tab ${i + 1} left the dialog for ${w.label}`);
    seen.add(w.label);
  }
  // The close button, three fields, 取消 and 保存: all reached, nothing else.
  assert.equal(seen.size, 6, [...seen].join(' | '));
  for (let i = 0; i < 9; i++) {
    await page.keyboard.press('Shift+Tab');
    assert.ok((await where()).inside, `Shift+Tab ${i + 1} left the dialog`);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.dlg-overlay'), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'taskbarStartButton');

  // The lost-link overlay holds Tab the same way.
  await page.evaluate(() => showRemoteLostOverlay('与远端设备的连接已中断', { needPassword: true, address: '127.0.0.1:1' }));
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.getElementById('remoteLostOverlay').contains(document.activeElement)), `overlay Tab ${i + 1}`);
  }
  await context.close();
});

test('backends form: a double click on 保存 sends one request', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await page.evaluate(() => openDesktopApp('proxy'));
  const port = await h.closedPort();
  await page.fill('#f_id', 'twice');
  await page.fill('#f_address', `127.0.0.1:${port}`);
  await page.dblclick('#btnSaveBackend');
  await h.poll(async () => (await h.toastTexts(page)).some((t) => t.text === '保存成功'), { what: '保存成功' });
  await h.poll(() => page.isEnabled('#btnSaveBackend'), { what: 'the button free again' });
  // The browser's request events may trail the page on a busy machine.
  await h.poll(() => calls(context, '/api/backends') >= 1, { what: 'the save request seen' });
  assert.equal(calls(context, '/api/backends'), 1);
  assert.equal((await h.toastTexts(page)).filter((t) => t.text === '保存成功').length, 1);
  await context.close();
});
