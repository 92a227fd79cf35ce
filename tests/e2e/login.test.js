// Login page in a new browser: focus, wrong password, right password with Enter,
// logout; the lock-out answer on a server of its own (it blocks the client for minutes).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');

// Each test starts a server of its own: the lock-out blocks the client for minutes.
const env = useVorna();

test('login: focus, wrong password, Enter with the right one, logout', async () => {
  const server = await h.startVorna({ setupPassword: h.PASSWORD });
  try {
    const context = await h.newContext(env.browser, server);
    const page = await h.newPage(context);
    await page.goto(server.admin);
    await h.waitSurface(page, 'loginPage');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'loginPassword');
    assert.equal(await page.getAttribute('#loginPassword', 'placeholder'), '请输入管理密码');
    assert.equal(await page.textContent('#btnLogin'), '登 录');
    assert.equal(await page.isVisible('#loginRemote'), false);

    const wrong = page.waitForResponse((r) => r.url().endsWith('/api/login'));
    await page.fill('#loginPassword', 'not-the-password1');
    await page.click('#btnLogin');
    assert.equal((await wrong).status(), 401);
    await h.poll(async () => (await page.textContent('#loginTip')) === '密码错误', { what: 'loginTip 密码错误' });
    assert.equal(await h.surface(page), 'loginPage');
    // A refused login is not a lost session: no notice.
    assert.equal((await h.toastTexts(page)).length, 0);

    await page.fill('#loginPassword', h.PASSWORD);
    await page.press('#loginPassword', 'Enter');
    await h.waitSurface(page, h.SIGNED_IN);
    assert.equal(await page.inputValue('#loginPassword'), '');
    assert.equal(await page.textContent('#loginTip'), '');

    // The start menu holds the logout; it reloads into the login page.
    assert.equal(await h.surface(page), 'desktopPage');
    await page.click('#taskbarStartButton');
    assert.equal(await page.isVisible('#taskbarStartMenu'), true);
    await Promise.all([page.waitForEvent('load'), page.click('#taskbarStartMenu [data-taskbar-action="logout"]')]);
    await h.waitSurface(page, 'loginPage');
    const session = await page.evaluate(() => api('/session'));
    assert.equal(session.logged_in, false);
    await h.screenshot(page, 'login-after-logout');
    assert.deepEqual(context.foreign, []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('login: repeated wrong passwords end in the 429 answer, shown as is', async () => {
  const server = await h.startVorna({ setupPassword: h.PASSWORD });
  try {
    const context = await h.newContext(env.browser, server);
    const page = await h.newPage(context);
    await page.goto(server.admin);
    await h.waitSurface(page, 'loginPage');
    let last = null;
    for (let i = 0; i < 7 && (!last || last.status !== 429); i++) {
      const resp = page.waitForResponse((r) => r.url().endsWith('/api/login'));
      await page.fill('#loginPassword', `wrong-password-${i}`);
      await page.press('#loginPassword', 'Enter');
      const r = await resp;
      last = { status: r.status(), body: await r.json() };
    }
    assert.equal(last.status, 429);
    // Either the lock-out ("失败次数过多，请 N 秒后再试") or the rate limit answers first.
    assert.match(last.body.msg, /^(失败次数过多，请 \d+ 秒后再试|请求过于频繁，请稍后再试)$/);
    await h.poll(async () => (await page.textContent('#loginTip')) === last.body.msg, { what: 'loginTip shows the 429 text' });
    assert.equal(await h.surface(page), 'loginPage');
    await h.screenshot(page, 'login-locked-out');
    await context.close();
  } finally {
    await server.stop();
  }
});
