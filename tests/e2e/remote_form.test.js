// The remote login form's checks and failures (tip line, or the three-layer error
// block), and which refusals during a takeover count as a lost link.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna, REMOTE_LINK } = require('./lib/setup');

const PEER_PASSWORD = 'PeerVorna2026';

const env = useVorna({ a: { setupPassword: h.PASSWORD }, b: { setupPassword: PEER_PASSWORD } }, { requires: [REMOTE_LINK] });

function formView(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.hasAttribute('hidden') && !el.classList.contains('hidden');
    };
    return {
      tip: document.getElementById('remoteTip').textContent,
      block: shown('remoteError'),
      title: document.getElementById('remoteErrorTitle').textContent,
      hints: shown('remoteErrorHints') ? [...document.querySelectorAll('#remoteErrorHints li')].map((li) => li.textContent) : null,
      detailShown: shown('remoteErrorDetailWrap'),
      detailOpen: document.getElementById('remoteErrorDetailWrap').open,
      detail: document.getElementById('remoteErrorDetail').textContent,
      summary: document.querySelector('#remoteErrorDetailWrap summary').textContent,
      button: document.getElementById('btnRemoteSubmit').textContent,
      buttonEnabled: !document.getElementById('btnRemoteSubmit').disabled,
    };
  });
}

test('remote form: checks, failures with and without hints', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const context = await h.newContext(env.browser, env.a);
  const page = await h.newPage(context);
  await page.goto(env.a.admin);
  await h.waitSurface(page, 'loginPage');
  await page.click('#btnRemoteConnect');
  const connects = () => context.requests.filter((r) => r.url.endsWith('/api/remote/connect')).length;
  assert.equal(await page.getAttribute('#remoteAddress', 'placeholder'), '192.168.1.5:19188 或 https://nas.example.com');
  assert.equal(await page.inputValue('#remoteAddress'), '', 'nothing remembered yet');

  // Checks in the page: nothing is sent.
  await page.click('#btnRemoteSubmit');
  assert.equal((await formView(page)).tip, '请填写远程登录地址');
  await page.fill('#remoteAddress', '   ');
  await page.click('#btnRemoteSubmit');
  assert.equal((await formView(page)).tip, '请填写远程登录地址');
  await page.fill('#remoteAddress', `127.0.0.1:${env.b.port}`);
  await page.click('#btnRemoteSubmit');
  assert.equal((await formView(page)).tip, '请填写远程登录密码');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'remotePassword');
  assert.equal(connects(), 0);

  async function connect(address, password) {
    await page.fill('#remoteAddress', address);
    await page.fill('#remotePassword', password);
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/remote/connect'));
    await page.click('#btnRemoteSubmit');
    const res = await answer;
    const body = await res.json();
    await h.poll(async () => (await formView(page)).buttonEnabled, { what: 'connect button back' });
    return { status: res.status(), body, view: await formView(page) };
  }

  // A failure without hints or detail: the tip line only.
  let r = await connect(`127.0.0.1:${env.b.port}`, '   ');
  assert.equal(r.status, 400);
  assert.equal(r.view.tip, r.body.msg);
  assert.equal(r.view.block, false);
  assert.equal(r.view.button, '连 接');

  // Nobody listens there: title, hint list and the folded technical detail.
  const closed = await new Promise((resolve) => {
    const srv = require('node:net').createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
  r = await connect(`127.0.0.1:${closed}`, PEER_PASSWORD);
  assert.equal(r.status, 502);
  assert.ok(r.body.hints.length > 0);
  assert.equal(r.view.tip, '');
  assert.equal(r.view.block, true);
  assert.equal(r.view.title, r.body.msg);
  assert.deepEqual(r.view.hints, r.body.hints);
  assert.equal(r.view.detailShown, true);
  assert.equal(r.view.detailOpen, false);
  assert.equal(r.view.summary, '技术细节');
  assert.equal(r.view.detail, r.body.detail);
  assert.ok(r.view.detail.startsWith('已尝试：'), r.view.detail);
  await h.screenshot(page, 'remote-form-error');

  // A wrong peer password: hints but no detail, so the folded block stays away.
  r = await connect(`127.0.0.1:${env.b.port}`, 'not-the-password1');
  assert.equal(r.status, 401);
  assert.equal(r.view.title, '密码错误');
  assert.deepEqual(r.view.hints, r.body.hints);
  assert.equal(r.view.detailShown, false);

  // Back to the local form: the remote password is gone and the block cleared.
  assert.equal(await page.textContent('#backFromRemote'), '返回本地登录');
  await page.click('text=返回本地登录');
  assert.equal(await page.isVisible('#loginLocal'), true);
  assert.equal(await page.isVisible('#loginRemote'), false);
  assert.equal(await page.inputValue('#remotePassword'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
  await page.click('#btnRemoteConnect');
  assert.equal((await formView(page)).block, false);
  assert.equal(await page.inputValue('#remoteAddress'), `127.0.0.1:${env.b.port}`, 'the typed address stays in the form');
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna_remote_last')), null, 'only a successful connect is remembered');
  assert.deepEqual(context.foreign, []);
  await context.close();
});

test('during a takeover: which refusals count as a lost link', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const context = await h.newContext(env.browser, env.a);
  const page = await h.newPage(context);
  await page.goto(env.a.admin);
  await h.waitSurface(page, 'loginPage');
  await page.click('#btnRemoteConnect');
  await page.fill('#remoteAddress', `127.0.0.1:${env.b.port}`);
  await page.fill('#remotePassword', PEER_PASSWORD);
  const loaded = page.waitForEvent('load');
  await page.click('#btnRemoteSubmit');
  await loaded;
  await h.waitSurface(page, h.SIGNED_IN);
  const overlayShown = () => page.evaluate(() => !document.getElementById('remoteLostOverlay').hasAttribute('hidden'));

  // The peer refuses the desktop's first calls: the overlay asks for its password and the
  // local login page stays closed.
  await page.route('**/@admin/api/settings', (route) => route.fulfill({
    status: 401, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 401, msg: '未授权' }),
  }));
  await page.reload();
  await h.poll(overlayShown, { what: 'overlay after a refused start' });
  assert.equal(await page.evaluate(() => document.getElementById('remoteLostPwdWrap').hasAttribute('hidden')), false);
  assert.equal(await page.isVisible('#loginPage'), false);
  await page.unroute('**/@admin/api/settings');
  await page.reload();
  await h.waitSurface(page, h.SIGNED_IN);
  assert.equal(await overlayShown(), false);

  const cases = [
    // [path, status, code, lost link?]
    ['/system/hostname', 403, 403, false],
    ['/system/swap', 403, 403, false],
    ['/files/list', 500, 500, false],
    ['/remote/status', 401, 401, false],
  ];
  // The desktop's load failure counts only when it is the disconnect reply.
  const loadError = (error) => page.evaluate((e) => window.dispatchEvent(new CustomEvent('desktop:load-error', { detail: { error: e } })), error);
  await loadError({ status: 500, message: '远程连接已断开' });
  await loadError({ status: 502, message: '网关错误' });
  assert.equal(await overlayShown(), false);
  for (const [p, status, code, lost] of cases) {
    await page.route(`**/@admin/api${p}`, (route) => route.fulfill({
      status, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code, msg: 'refused' }),
    }));
    const got = await page.evaluate((path) => api(path).then(() => null, (e) => e.status), p);
    await page.unroute(`**/@admin/api${p}`);
    assert.equal(got, status, p);
    assert.equal(await overlayShown(), lost, `${p} ${status}`);
    assert.ok(h.SIGNED_IN.includes(await h.surface(page)), `${p} ${status}: still signed in`);
  }
  const pwdBlockShown = () => page.evaluate(() => !document.getElementById('remoteLostPwdWrap').hasAttribute('hidden'));
  await loadError({ status: 502, message: '远程连接已断开，请重新连接' });
  assert.equal(await overlayShown(), true);
  assert.equal(await pwdBlockShown(), false);
  assert.equal(await page.textContent('#remoteLostMsg'), '远程连接已断开，请重新连接');

  // A refused token then asks for the password in the same overlay.
  await page.route('**/@admin/api/files/list', (route) => route.fulfill({
    status: 403, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 403, msg: 'refused' }),
  }));
  assert.equal(await page.evaluate(() => api('/files/list').then(() => null, (e) => e.status)), 403);
  assert.equal(await pwdBlockShown(), true);
  assert.equal(await page.textContent('#remoteLostMsg'), '远端会话已失效，请重新输入远端地址与管理密码。');
  assert.ok(h.SIGNED_IN.includes(await h.surface(page)));
  assert.deepEqual(context.foreign, []);
  await context.close();
});
