// The remote link from a first start (no local password), the peer's refusals during a
// takeover, the lost-link overlay's retry with and without a password, and logout.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna, REMOTE_LINK } = require('./lib/setup');

const PEER_PASSWORD = 'PeerVorna2026';
const RELOGIN = '远端会话已失效，请重新输入远端地址与管理密码。';

const env = useVorna({ a: {}, b: { setupPassword: PEER_PASSWORD } }, { requires: [REMOTE_LINK] });

function overlayView(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.hasAttribute('hidden') && !el.classList.contains('hidden');
    };
    const badge = document.getElementById('remoteFloat');
    return {
      overlay: shown('remoteLostOverlay'),
      msg: document.getElementById('remoteLostMsg').textContent,
      pwdBlock: shown('remoteLostPwdWrap'),
      address: document.getElementById('remoteLostAddress').value,
      password: document.getElementById('remoteLostPassword').value,
      err: document.getElementById('remoteLostErr').textContent,
      badge: shown('remoteFloat'),
      badgeLost: badge.classList.contains('is-disconnected'),
      badgeText: badge.querySelector('.remote-float-text').textContent,
      remote: window.VornaRemote,
      takeover: window.VornaRemoteTakeover,
      focus: document.activeElement && document.activeElement.id,
    };
  });
}

// Keeps the body of every reconnect reply in the tab's session storage before the page
// sees it: the page reloads on a successful reconnect, after which the browser no longer
// gives out that reply's body. `reconnectReplies(page)` answers them in order.
function keepReconnectReplies(context) {
  return context.addInitScript(() => {
    const send = window.fetch;
    window.fetch = async function (input) {
      const res = await send.apply(this, arguments);
      const url = typeof input === 'string' ? input : input.url;
      if (!/\/api\/remote\/reconnect$/.test(url)) return res;
      const text = await res.text();
      const kept = JSON.parse(sessionStorage.getItem('e2e-reconnect-replies') || '[]');
      kept.push(JSON.parse(text));
      sessionStorage.setItem('e2e-reconnect-replies', JSON.stringify(kept));
      return new Response(text, { status: res.status, statusText: res.statusText, headers: res.headers });
    };
  });
}
const reconnectReplies = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem('e2e-reconnect-replies') || '[]'));

const envelope = (status, code, msg) => ({
  status, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code, msg, data: null }),
});

test('first start: take over a peer without a local password; refusals and retries', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const context = await h.newContext(env.browser, env.a);
  await keepReconnectReplies(context);
  const page = await h.newPage(context);
  await page.goto(env.a.admin);
  await h.waitSurface(page, 'welcomePage');

  // The first-run choice opens the remote form; its back link returns to the first-run page.
  await page.click('text=登录远程设备');
  await h.waitSurface(page, 'loginPage');
  assert.equal(await page.isVisible('#loginRemote'), true);
  await page.fill('#remotePassword', 'typed');
  // On a first start the way back is named for where it leads.
  assert.equal(await page.textContent('#backFromRemote'), '返回欢迎页');
  await page.click('#backFromRemote');
  await h.waitSurface(page, 'welcomePage');
  await page.click('text=登录远程设备');
  await h.waitSurface(page, 'loginPage');
  assert.equal(await page.inputValue('#remotePassword'), '');

  const address = `127.0.0.1:${env.b.port}`;
  await page.fill('#remoteAddress', address);
  await page.fill('#remotePassword', PEER_PASSWORD);
  let loaded = page.waitForEvent('load');
  await page.press('#remotePassword', 'Enter');
  await loaded;
  await h.waitSurface(page, h.SIGNED_IN);
  const session = await page.evaluate(() => api('/session'));
  assert.equal(session.need_setup, true, 'no local password was set');
  assert.equal(session.remote.address, env.b.url);
  assert.equal((await overlayView(page)).badge, true);

  // A refused token on an admin call: the overlay asks for the password, never the local login.
  await page.route('**/@admin/api/settings', (route) => route.fulfill(envelope(401, 401, '未授权')));
  const refused = await page.evaluate(() => api('/settings').then(() => null, (e) => e.status));
  assert.equal(refused, 401);
  let view = await overlayView(page);
  assert.equal(view.overlay, true);
  assert.equal(view.pwdBlock, true);
  assert.equal(view.msg, RELOGIN);
  assert.equal(view.address, address);
  assert.equal(view.badgeLost, true);
  assert.equal(view.badgeText, '远程连接已断开');
  assert.equal(view.remote, null);
  assert.equal(view.takeover, true);
  assert.ok(h.SIGNED_IN.includes(await h.surface(page)), 'the local login page stays closed');
  assert.deepEqual((await h.toastTexts(page)).map((x) => x.text), []);
  await page.unroute('**/@admin/api/settings');

  // A second lost-link event while the user types keeps the password block and the typing.
  const typedAddress = `${address}/`;
  await page.fill('#remoteLostAddress', typedAddress);
  await page.fill('#remoteLostPassword', 'half-typed');
  await page.route('**/@admin/api/backends', (route) => route.fulfill(envelope(502, 4001, '远程连接已断开，请重新连接')));
  await page.evaluate(() => api('/backends').catch(() => null));
  await page.unroute('**/@admin/api/backends');
  view = await overlayView(page);
  assert.equal(view.overlay, true);
  assert.equal(view.pwdBlock, true);
  assert.equal(view.address, typedAddress);
  assert.equal(view.password, 'half-typed');
  assert.equal(view.msg, '远程连接已断开，请重新连接');
  assert.equal(view.focus, 'remoteLostPassword');

  // Retry without a password: the takeover still lives and the peer answers, so the page reloads.
  await page.fill('#remoteLostPassword', '');
  let reconnect = page.waitForResponse((r) => r.url().endsWith('/api/remote/reconnect'));
  loaded = page.waitForEvent('load');
  await page.click('#btnRemoteRetry');
  let res = await reconnect;
  assert.equal(res.status(), 200);
  assert.deepEqual(JSON.parse(res.request().postData()), { address: typedAddress });
  await loaded;
  assert.equal((await reconnectReplies(page)).pop().data.reused, true);
  await h.waitSurface(page, h.SIGNED_IN);
  view = await overlayView(page);
  assert.equal(view.overlay, false);
  assert.equal(view.badge, true);
  assert.equal(view.badgeLost, false);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna_remote_last')), typedAddress);

  // The takeover session ends on this instance behind the page's back: the next call gets
  // the disconnect reply, and a retry without a password is told to bring one.
  const cookie = (await context.cookies(env.a.url)).map((c) => `${c.name}=${c.value}`).join('; ');
  const ended = await fetch(`${env.a.url}/@admin/api/remote/disconnect`, { method: 'POST', headers: { Cookie: cookie } });
  assert.equal(ended.status, 200);
  await page.evaluate(() => api('/settings').catch(() => null));
  view = await overlayView(page);
  assert.equal(view.overlay, true);
  assert.equal(view.pwdBlock, false);
  assert.equal(view.msg, '远程连接已断开，请重新连接');
  reconnect = page.waitForResponse((r) => r.url().endsWith('/api/remote/reconnect'));
  await page.click('#btnRemoteRetry');
  res = await reconnect;
  assert.equal(res.status(), 401);
  const refusal = (await res.json()).msg;
  await h.poll(async () => (await overlayView(page)).err === refusal, { what: 'reconnect refusal in the overlay' });
  view = await overlayView(page);
  assert.equal(view.pwdBlock, true);
  assert.equal(view.msg, RELOGIN);
  assert.equal(view.address, typedAddress);
  assert.equal(await page.textContent('#btnRemoteRetry'), '重新尝试连接');
  assert.equal(await page.isEnabled('#btnRemoteRetry'), true);
  await h.screenshot(page, 'remote-overlay-password');

  // A reconnect that fails with hints: message and hints in the error line, detail as its tooltip.
  const closed = await new Promise((resolve) => {
    const srv = require('node:net').createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
  await page.fill('#remoteLostAddress', `127.0.0.1:${closed}`);
  await page.fill('#remoteLostPassword', PEER_PASSWORD);
  reconnect = page.waitForResponse((r) => r.url().endsWith('/api/remote/reconnect'));
  await page.click('#btnRemoteRetry');
  res = await reconnect;
  assert.equal(res.status(), 502);
  const failure = await res.json();
  const expected = [failure.msg, ...failure.hints.map((x) => `· ${x}`)].join('\n');
  await h.poll(async () => (await overlayView(page)).err === expected, { what: 'reconnect failure with hints' });
  assert.equal(await page.getAttribute('#remoteLostErr', 'title'), failure.detail);
  assert.equal((await overlayView(page)).pwdBlock, true);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna_remote_last')), typedAddress, 'a failed reconnect is not remembered');
  await page.fill('#remoteLostAddress', typedAddress);

  // With the password: a new takeover, and the page reloads into it.
  await page.fill('#remoteLostPassword', `  ${PEER_PASSWORD}  `);
  reconnect = page.waitForResponse((r) => r.url().endsWith('/api/remote/reconnect'));
  loaded = page.waitForEvent('load');
  await page.press('#remoteLostPassword', 'Enter');
  res = await reconnect;
  assert.equal(res.status(), 200);
  assert.deepEqual(JSON.parse(res.request().postData()), { password: PEER_PASSWORD, address: typedAddress });
  await loaded;
  assert.equal((await reconnectReplies(page)).pop().data.reused, false);
  await h.waitSurface(page, h.SIGNED_IN);
  view = await overlayView(page);
  assert.equal(view.overlay, false);
  assert.equal(view.badgeLost, false);
  assert.equal(view.remote.address, env.b.url);

  // Logout during a takeover ends it on both sides and returns to this instance's first start:
  // the logout (forwarded to the peer) is answered before the link is cut.
  const order = [];
  const path = (r) => new URL(r.url()).pathname;
  page.on('request', (r) => order.push(`send ${path(r)}`));
  page.on('response', (r) => order.push(`answer ${r.status()} ${path(r)}`));
  loaded = page.waitForEvent('load');
  await page.evaluate(() => { doLogout(); });
  await loaded;
  const logoutAnswered = order.indexOf('answer 200 /@admin/api/logout');
  const disconnectSent = order.indexOf('send /@admin/api/remote/disconnect');
  assert.ok(logoutAnswered >= 0 && disconnectSent > logoutAnswered, order.join('\n'));
  await h.waitSurface(page, 'welcomePage');
  view = await overlayView(page);
  assert.equal(view.badge, false);
  assert.equal(view.remote, null);
  assert.equal(view.takeover, false);
  assert.deepEqual(context.foreign, []);
  await context.close();
});
