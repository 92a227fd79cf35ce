// The remote link in the browser: instance A's page takes over instance B, shows the
// badge, notices within one heartbeat that B went away, and goes back to the remote
// form with the last address filled in. Both instances run on loopback.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna, REMOTE_LINK } = require('./lib/setup');

const PEER_PASSWORD = 'PeerVorna2026';

const env = useVorna({ a: { setupPassword: h.PASSWORD }, b: { setupPassword: PEER_PASSWORD } }, { requires: [REMOTE_LINK] });

// Changes a setting on the peer through its own link login, so the page can tell
// whether it reads the peer's data or its own.
async function setPeerOpacity(server, password, value) {
  const login = await fetch(`${server.url}/@admin/api/link/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password, client_name: 'e2e', client_version: h.VERSION }),
  });
  assert.equal(login.status, 200, await login.clone().text());
  const { data } = await login.json();
  const res = await fetch(`${server.url}/@admin/api/settings`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${data.token}` },
    body: JSON.stringify({ settings: { window_opacity_active: value } }),
  });
  assert.equal(res.status, 200, await res.clone().text());
}

function remoteView(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.hasAttribute('hidden') && !el.classList.contains('hidden');
    };
    const badge = document.getElementById('remoteFloat');
    return {
      badge: shown('remoteFloat'),
      badgeText: badge.querySelector('.remote-float-text').textContent,
      badgeLost: badge.classList.contains('is-disconnected'),
      bodyRemote: document.body.classList.contains('is-remote'),
      overlay: shown('remoteLostOverlay'),
      overlayMsg: document.getElementById('remoteLostMsg').textContent,
      pwdBlock: shown('remoteLostPwdWrap'),
      remote: window.VornaRemote,
      takeover: window.VornaRemoteTakeover,
      origin: VornaPublicOrigin(),
    };
  });
}

test('connect from the login page, lose the peer, back to the remote form', async (t) => {
  if (env.skip) return t.skip(env.skip);
  await setPeerOpacity(env.b, PEER_PASSWORD, 0.5);
  const context = await h.newContext(env.browser, env.a);
  const page = await h.newPage(context);
  await page.clock.install();
  await page.goto(env.a.admin);
  await h.waitSurface(page, 'loginPage');

  // Outside a takeover: no badge, and public links point at this instance.
  let view = await remoteView(page);
  assert.equal(view.badge, false);
  assert.equal(view.bodyRemote, false);
  assert.equal(view.remote, null);
  assert.equal(view.origin, env.a.url);
  assert.equal(await page.isVisible('#btnRemoteConnect'), true);

  await page.click('text=连接其他设备');
  assert.equal(await page.isVisible('#loginRemote'), true);
  assert.equal(await page.isVisible('#loginLocal'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'remoteAddress');

  const address = `127.0.0.1:${env.b.port}`;
  await page.fill('#remoteAddress', address);
  await page.press('#remoteAddress', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'remotePassword');
  await page.fill('#remotePassword', PEER_PASSWORD);
  // The notice lives only until the reload; keep its text where the reload cannot lose it.
  await page.evaluate(() => new MutationObserver((records) => {
    for (const rec of records) {
      for (const n of rec.addedNodes) {
        if (n.classList && n.classList.contains('toast')) sessionStorage.setItem('e2e_toast', `${n.className}|${n.textContent}`);
      }
    }
  }).observe(document.body, { childList: true }));
  // The answer is read on its way to the page: the page reloads as soon as it has it,
  // and a busy machine may not fetch the body of a navigated-away response in time.
  let connectRes = null;
  await page.route(/\/api\/remote\/connect$/, async (route) => {
    const res = await route.fetch();
    connectRes = { status: res.status(), body: await res.json() };
    await route.fulfill({ response: res });
  });
  const reloadedIntoPeer = page.waitForEvent('load');
  await page.click('#btnRemoteSubmit');
  await h.poll(() => connectRes, { what: 'the connect answer' });
  assert.equal(connectRes.status, 200);
  assert.equal(connectRes.body.data.address, env.b.url);

  // The page reloads into the peer's desktop without a local login.
  await reloadedIntoPeer;
  assert.equal(await page.evaluate(() => sessionStorage.getItem('e2e_toast')), `toast success|已连接 ${env.b.url}`);
  await h.waitSurface(page, h.SIGNED_IN);
  await h.poll(async () => (await remoteView(page)).badge, { what: 'takeover badge' });
  view = await remoteView(page);
  assert.equal(view.badgeText, '远程连接中');
  // The badge names the device being managed.
  assert.equal(await page.textContent('#remoteFloat .remote-float-target'), `127.0.0.1:${env.b.port}`);
  assert.equal(await page.isVisible('#remoteFloat .remote-float-target'), true);
  assert.equal(view.badgeLost, false);
  assert.equal(view.bodyRemote, true);
  assert.equal(view.takeover, true);
  assert.equal(view.remote.address, env.b.url);
  assert.equal(view.origin, env.b.url);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna_remote_last')), address);
  // The settings the page shows are the peer's.
  assert.equal(await page.evaluate(() => VornaSettings.get().window_opacity_active), 0.5);

  // On a phone the badge stays on the screen, above the desktop.
  assert.equal(await h.surface(page), 'desktopPage');
  await page.setViewportSize({ width: 390, height: 844 });
  const badgeBox = await page.locator('#remoteFloat').boundingBox();
  assert.ok(badgeBox.y >= 0 && badgeBox.x >= 0 && badgeBox.x + badgeBox.width <= 390, JSON.stringify(badgeBox));
  await h.screenshot(page, 'remote-badge-390');
  await page.setViewportSize({ width: 1280, height: 800 });

  // The badge can be dragged and goes back to its place on a plain click.
  const box = await page.locator('#remoteFloat').boundingBox();
  await page.mouse.move(box.x + 10, box.y + 8);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, box.y + 200, { steps: 4 });
  await page.mouse.up();
  const dragged = await page.locator('#remoteFloat').boundingBox();
  assert.ok(Math.abs(dragged.x - (box.x + 50)) <= 1 && Math.abs(dragged.y - (box.y + 192)) <= 1, JSON.stringify({ box, dragged }));
  await page.mouse.move(dragged.x + 10, dragged.y + 8);
  await page.mouse.down();
  await page.mouse.up();
  const back = await page.locator('#remoteFloat').boundingBox();
  assert.ok(Math.abs(back.x - box.x) <= 1 && Math.abs(back.y - box.y) <= 1, JSON.stringify({ box, back }));

  // The peer goes away; the next heartbeat, at most 15 s of page time later,
  // notices, unless another request of the desktop to the peer does first
  // (a busy machine runs the desktop's own timers late). A heartbeat
  // answered while the clock is being moved sets its next timer only after
  // the move, so the clock is stepped until the page shows the loss. The
  // heartbeat's answer is then asked for again (the server tells the same
  // while the peer stays away).
  await h.pauseClock(page);
  await env.b.stop();
  await page.clock.runFor(15000);
  await h.poll(async () => {
    if ((await remoteView(page)).overlay) return true;
    await page.clock.runFor(1000);
    return false;
  }, { what: 'the heartbeat that notices the peer is gone', timeout: 30000 });
  const ping = { data: await page.evaluate(() => fetch(API + '/remote/ping', { credentials: 'same-origin' })
    .then((r) => r.json()).then((b) => b.data)) };
  assert.equal(ping.data.ok, false);
  assert.equal(ping.data.reason, 'unreachable');
  await h.poll(async () => (await remoteView(page)).overlay, { what: 'lost-link overlay' });
  view = await remoteView(page);
  assert.equal(await page.textContent('#remoteLostTitle'), '远程连接已断开');
  // The text of the answer that noticed: the heartbeat's, or the lost link's
  // answer to any other request.
  assert.ok([ping.data.message, '远程连接已断开，请重新连接'].includes(view.overlayMsg), view.overlayMsg);
  assert.equal(view.badgeText, view.overlayMsg);
  assert.equal(view.badgeLost, true);
  assert.equal(view.bodyRemote, true);
  assert.equal(view.pwdBlock, false);
  assert.equal(view.remote, null);
  assert.equal(view.takeover, true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btnRemoteRetry');
  // No Escape out of it.
  await page.keyboard.press('Escape');
  assert.equal((await remoteView(page)).overlay, true);
  await h.screenshot(page, 'remote-lost-overlay');

  // Back to the login page: the remote form, with the last address.
  const reloaded = page.waitForEvent('load');
  await page.click('text=返回登录页面');
  await reloaded;
  await h.waitSurface(page, 'loginPage');
  assert.equal(await page.isVisible('#loginRemote'), true);
  assert.equal(await page.isVisible('#loginLocal'), false);
  assert.equal(await page.inputValue('#remoteAddress'), address);
  assert.equal(await page.inputValue('#remotePassword'), '');
  view = await remoteView(page);
  assert.equal(view.badge, false);
  assert.equal(view.bodyRemote, false);
  assert.equal(view.overlay, false);
  assert.equal(view.origin, env.a.url);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vorna_remote_back_to_login')), null);
  const status = await page.evaluate(() => api('/remote/status'));
  assert.equal(status.remote, null);
  await h.screenshot(page, 'remote-back-to-login');

  // Only once: the next start opens the local form again.
  await page.reload();
  await h.waitSurface(page, 'loginPage');
  assert.equal(await page.isVisible('#loginLocal'), true);
  assert.equal(await page.isVisible('#loginRemote'), false);
  assert.deepEqual(context.foreign, []);
  await context.close();
});
