// Desktop links: the link status detector (at most four probes in flight, shared probes,
// lifetimes under the Playwright clock, the detector's own reasons), opening a custom
// icon's first reachable link in a window with its fallback panel, the custom icon editor
// (checks, links, upload, automatic icons, a late answer dropped) and fnOS shortcuts
// against a fake fnOS list. The probe route is answered by the tests themselves (requests
// wait until a test answers them) and the page's clock is paused, so no real time-out
// races a held request.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { JSON_TYPE, layoutStore, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const PROBE = /\/@admin\/api\/desktop\/links\/probe$/;

function envelope(data) {
  return { status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data }) };
}
function failure(status, msg) {
  return { status, contentType: JSON_TYPE, body: JSON.stringify({ code: status, msg }) };
}

// The probe route as the test answers it: every request waits in `held` until answered.
async function heldProbes(page) {
  const p = { held: [], seen: [] };
  await page.route(PROBE, (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    p.seen.push(body);
    p.held.push({ route, body });
  });
  p.answer = async (url, reply) => {
    const i = p.held.findIndex((x) => x.body.url === url);
    if (i < 0) throw new Error(`no held probe for ${url}`);
    const [x] = p.held.splice(i, 1);
    await x.route.fulfill(reply);
  };
  p.drop = async () => {
    for (const x of p.held.splice(0)) await x.route.abort().catch(() => {});
  };
  return p;
}

// The probe route answered from a table by address (default: reachable).
async function probeTable(page, table) {
  const seen = [];
  await page.route(PROBE, async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    seen.push(body);
    const data = table[body.url] || { status: 'reachable', result: 'reachable', reason: 'http-response', httpStatus: 200 };
    await route.fulfill(envelope(data));
  });
  return seen;
}

async function signedIn({ initial = null, fnos = null, before = null } = {}) {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  const store = await layoutStore(context, initial);
  const page = await h.newPage(context);
  const fake = { list: fnos, one: {} };
  if (fnos) {
    await page.route(/\/@admin\/api\/session$/, async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.data.fnos_supported = true;
      await route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify(body) });
    });
    // The fnOS subsystem is faked: its list and its per-application records.
    await page.route(/\/@admin\/api\/fnos-apps(\/[^?]*)?$/, async (route) => {
      const m = new URL(route.request().url()).pathname.match(/\/fnos-apps\/(.+)$/);
      if (!m) return route.fulfill(envelope(fake.list));
      const id = decodeURIComponent(m[1]);
      const app = fake.one[id] !== undefined ? fake.one[id] : (fake.list.apps || []).find((a) => a.id === id);
      if (!app) return route.fulfill(failure(404, 'fnOS application not found'));
      return route.fulfill(envelope(app));
    });
  }
  if (before) await before(page, store);
  await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  await h.pauseClock(page);
  return { context, page, store, fake };
}

function customIcon(id, links, extra = {}) {
  return Object.assign({
    id, type: 'custom-icon', appId: '', name: id, icon: '', color: '#58a6ff', imageMode: 'default', imageUrl: '',
    imageAsset: '', autoIconAsset: '', autoIconSource: '', position: { x: 18, y: 22 }, parentId: null, hidden: false,
    metadata: {},
    links: links.map((l, i) => Object.assign({ id: `link-${i + 1}`, name: `链接 ${i + 1}`, openMode: 'in-app' }, l)),
  }, extra);
}

function layoutWith(items) {
  const order = { root: items.map((it) => it.id) };
  const map = {};
  items.forEach((it, i) => { map[it.id] = Object.assign({}, it, { position: { x: 18, y: 22 + 110 * i } }); });
  return { version: 11, icon_size: 'medium', items: map, order, windows: {}, pins: [] };
}

function png() {
  const crcTable = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable.push(c >>> 0);
  }
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(2, 0);
  ihdr.writeUInt32BE(2, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((2 * 4 + 1) * 2, 0x7f);
  raw[0] = 0;
  raw[9] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// New tabs are recorded instead of opened.
function recordTabs(page) {
  return page.evaluate(() => {
    window.__tabs = [];
    window.open = (url, target, features) => { window.__tabs.push([url, target, features]); return null; };
  });
}

const REACHABLE = { status: 'reachable', result: 'reachable', reason: 'http-response', httpStatus: 200 };
const FAILED = { status: 'failed', result: 'failed', reason: 'request-error' };

test('the detector keeps at most four probes in flight, shares probes of one address and keeps verdicts for their lifetime', async () => {
  let probes;
  const { context, page } = await signedIn({ before: async (pg) => { probes = await heldProbes(pg); } });
  const urls = [1, 2, 3, 4, 5].map((n) => `http://host${n}.vorna.test/`);
  await page.evaluate((list) => {
    // The page's own record of the probe requests it sends, known as soon as it sends them.
    window.__fetches = [];
    const send = window.fetch;
    window.fetch = function (url, init) {
      if (String(url).includes('/desktop/links/probe')) window.__fetches.push(JSON.parse(init.body).url);
      return send.apply(this, arguments);
    };
    window.__done = [];
    window.__events = [];
    window.addEventListener('desktop:link-status', (e) => window.__events.push(e.detail.url));
    list.forEach((u) => DesktopLinks.detect(u).then((e) => window.__done.push(e)));
  }, urls);
  // The fifth waits: the page has sent four requests, and they are the first four.
  assert.deepEqual(await page.evaluate(() => window.__fetches), urls.slice(0, 4));
  await h.poll(() => probes.held.length === 4, { timeout: 30000, what: 'four probes in flight' });
  assert.deepEqual(probes.seen.map((b) => b.url), urls.slice(0, 4));
  assert.equal(probes.seen[0].parentOrigin, new URL(env.server.url).origin);

  await probes.answer(urls[1], envelope(REACHABLE));
  await h.poll(() => probes.seen.length === 5, { timeout: 30000, what: 'the fifth probe' });
  assert.equal(probes.seen[4].url, urls[4]);
  assert.equal(probes.held.length, 4);
  for (const u of [urls[0], urls[2], urls[3], urls[4]]) await probes.answer(u, envelope(FAILED));
  await page.waitForFunction(() => window.__done.length === 5);
  const done = await page.evaluate(() => window.__done);
  const second = done.find((e) => e.url === urls[1]);
  assert.equal(second.result, 'reachable');
  assert.equal(second.status, 'reachable');
  assert.equal(second.httpStatus, 200);
  assert.equal(second.frameBlocked, false);
  assert.equal(second.fresh, true);
  assert.equal((await page.evaluate(() => window.__events)).length, 5);

  // Blanks and a fragment: one probe and one entry, keyed without the fragment.
  const before = probes.seen.length;
  await page.evaluate(() => {
    window.__pair = [];
    DesktopLinks.detect('  http://same.vorna.test/a?b=1#frag ').then((e) => window.__pair.push(e));
    DesktopLinks.detect('http://same.vorna.test/a?b=1').then((e) => window.__pair.push(e));
  });
  await h.poll(() => probes.held.length === 1, { timeout: 30000, what: 'the shared probe' });
  assert.equal((await page.evaluate(() => window.__fetches)).length, before + 1);
  await probes.answer('http://same.vorna.test/a?b=1', envelope(REACHABLE));
  await page.waitForFunction(() => window.__pair.length === 2);
  const pair = await page.evaluate(() => window.__pair);
  assert.deepEqual(pair.map((e) => e.url), ['http://same.vorna.test/a?b=1', 'http://same.vorna.test/a?b=1']);

  // Unusable addresses resolve null without a request.
  const nulls = await page.evaluate(() => Promise.all(['ftp://x.test/', 'http://u:p@x.test/', '', '   ', 'javascript:1']
    .map((u) => DesktopLinks.detect(u))));
  assert.deepEqual(nulls, [null, null, null, null, null]);
  assert.equal((await page.evaluate(() => window.__fetches)).length, before + 1);

  // Lifetimes: failed 30 s, reachable 120 s (page clock).
  assert.equal(await page.evaluate((u) => DesktopLinks.getStatus(u).result, urls[0]), 'failed');
  await page.clock.runFor(29000);
  assert.notEqual(await page.evaluate((u) => DesktopLinks.getStatus(u), urls[0]), null);
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate((u) => DesktopLinks.getStatus(u), urls[0]), null);
  assert.notEqual(await page.evaluate((u) => DesktopLinks.getStatus(u), urls[1]), null, 'reachable is kept');
  await page.evaluate((u) => { window.__again = DesktopLinks.detect(u); }, urls[1]);
  assert.equal((await page.evaluate(() => window.__again)).result, 'reachable', 'served from memory');
  await page.clock.runFor(90000);
  assert.equal(await page.evaluate((u) => DesktopLinks.getStatus(u), urls[1]), null);
  await page.evaluate((u) => { DesktopLinks.detect(u); }, urls[0]);
  await h.poll(() => probes.held.length === 1, { timeout: 30000, what: 'a new probe of the expired address' });
  await probes.answer(urls[0], failure(401, '未登录'));
  await page.waitForFunction((u) => DesktopLinks.getStatus(u), urls[0]);
  const unauthorized = await page.evaluate((u) => DesktopLinks.getStatus(u), urls[0]);
  assert.deepEqual([unauthorized.result, unauthorized.reason], ['unknown', 'unauthorized']);

  // remove while a probe runs: the probe's promise resolves null, nothing is stored or announced.
  await page.evaluate(() => {
    window.__events = [];
    window.__removed = 'pending';
    DesktopLinks.detect('http://gone.vorna.test/').then((e) => { window.__removed = e; });
  });
  await h.poll(() => probes.held.length === 1, { timeout: 30000, what: 'the probe to remove' });
  await page.evaluate(() => DesktopLinks.remove('http://gone.vorna.test/'));
  await probes.answer('http://gone.vorna.test/', envelope(REACHABLE));
  await page.waitForFunction(() => window.__removed !== 'pending');
  assert.equal(await page.evaluate(() => window.__removed), null);
  assert.equal(await page.evaluate(() => DesktopLinks.getStatus('http://gone.vorna.test/')), null);
  assert.deepEqual(await page.evaluate(() => window.__events), []);

  // A probe that does not answer in 4.5 s is given up as a time-out (page clock).
  await page.evaluate(() => { window.__slow = 'pending'; DesktopLinks.detect('http://slow.vorna.test/').then((e) => { window.__slow = e; }); });
  await h.poll(() => probes.held.length === 1, { timeout: 30000, what: 'the slow probe' });
  await page.clock.runFor(4500);
  await page.waitForFunction(() => window.__slow !== 'pending');
  const slow = await page.evaluate(() => window.__slow);
  assert.deepEqual([slow.result, slow.reason], ['unknown', 'timeout']);
  await probes.drop();

  // A route answer that is not a probe record.
  await page.evaluate(() => { window.__bad = 'pending'; DesktopLinks.detect('http://odd.vorna.test/').then((e) => { window.__bad = e; }); });
  await h.poll(() => probes.held.length === 1, { timeout: 30000, what: 'the odd probe' });
  await probes.answer('http://odd.vorna.test/', envelope({ result: 'maybe' }));
  await page.waitForFunction(() => window.__bad !== 'pending');
  assert.equal(await page.evaluate(() => window.__bad.reason), 'invalid-response');

  const hosts = await page.evaluate(() => ['172.31.0.1', '172.32.0.1', '[fd00::1]', '256.1.1.1', 'localhost', 'a.localhost',
    '10.1.2.3', '127.0.0.1', '169.254.1.1', '192.168.0.1', '::1', 'fe80::1', 'fe800::1', 'fc00::', 'example.com', '']
    .map((x) => DesktopLinks.classifyHost(x)));
  assert.deepEqual(hosts, ['local', 'public', 'local', 'public', 'local', 'local', 'local', 'local', 'local', 'local',
    'local', 'local', 'public', 'local', 'public', 'public']);
  assert.equal(await page.evaluate(() => DesktopLinks.isPrivateHost('http://192.168.1.5:8080/x')), true);
  assert.equal(await page.evaluate(() => DesktopLinks.isPrivateHost('https://example.com/')), false);
  assert.deepEqual(page.consoleErrors.filter((e) => /desktop-links/.test(e)), []);
  await context.close();
});

test('a custom icon opens its first reachable in-app link in a window, and a new-tab first link at once', async () => {
  const lan = 'http://lan.vorna.test/';
  const pub = 'http://public.vorna.test/';
  const icons = [
    customIcon('ci', [{ url: lan }, { url: pub }]),
    customIcon('none', [{ url: 'http://down1.vorna.test/' }, { url: 'http://down2.vorna.test/' }]),
    customIcon('tab', [{ url: 'https://tab.vorna.test/x', openMode: 'new-tab' }, { url: pub }]),
  ];
  let seen;
  const { context, page } = await signedIn({
    initial: layoutWith(icons),
    before: async (pg) => {
      seen = await probeTable(pg, {
        [lan]: FAILED, 'http://down1.vorna.test/': FAILED, 'http://down2.vorna.test/': FAILED,
      });
      await pg.route(/^http:\/\/public\.vorna\.test\//, (route) =>
        route.fulfill({ status: 200, contentType: 'text/html', body: '<h1>public</h1>' }));
    },
  });
  // The addresses of every custom icon are probed in the background after the load.
  await page.clock.runFor(10);
  await h.poll(() => seen.length >= 4, { timeout: 30000, what: 'background probes' });

  await page.evaluate(() => Desktop.open('ci'));
  await page.waitForFunction(() => WindowManager.has('link:ci:link-2'));
  assert.equal(await page.evaluate(() => WindowManager.has('link:ci:link-1')), false);
  const win = '.desktop-window[data-window-id="link:ci:link-2"]';
  assert.equal(await page.getAttribute(`${win} iframe.desktop-link-frame`, 'src'), pub);
  assert.equal(await page.getAttribute(`${win} iframe.desktop-link-frame`, 'allow'),
    'accelerometer; autoplay; camera; clipboard-read; clipboard-write; display-capture; encrypted-media; fullscreen; ' +
    'geolocation; gyroscope; microphone; midi; payment; picture-in-picture; publickey-credentials-get; screen-wake-lock; ' +
    'storage-access; web-share; xr-spatial-tracking');
  assert.equal(await page.getAttribute(`${win} iframe`, 'referrerpolicy'), 'strict-origin-when-cross-origin');
  assert.equal(await page.getAttribute(win, 'data-window-kind'), 'link');
  assert.equal(await page.locator(`${win} .desktop-window-title-label`).textContent(), 'ci');
  await page.frameLocator(`${win} iframe`).locator('h1').waitFor();
  assert.equal(await page.isHidden(`${win} .desktop-link-fallback`), true);

  // A second open restores the one window.
  await page.evaluate(() => Desktop.open('ci'));
  assert.equal(await page.locator('.desktop-window[data-window-id^="link:ci:"]').count(), 1);

  // Nothing answers: the first link opens.
  await page.evaluate(() => Desktop.open('none'));
  await page.waitForFunction(() => WindowManager.has('link:none:link-1'));

  // A first link in new-tab mode opens a tab without probing.
  const before = seen.length;
  await recordTabs(page);
  await page.evaluate(() => Desktop.open('tab'));
  assert.deepEqual(await page.evaluate(() => window.__tabs), [['https://tab.vorna.test/x', '_blank', 'noopener']]);
  assert.equal(seen.slice(before).some((b) => b.url === 'https://tab.vorna.test/x'), false);
  assert.equal(await page.evaluate(() => WindowManager.has('link:tab:link-1')), false);

  // Addresses the link check refuses never open.
  const refused = await page.evaluate(() => ['ftp://x.test/', 'http://u:p@x.test/', '//evil.test/', 'javascript:alert(1)', 'x.test']
    .map((u) => Desktop.resolveCustomLinkURL(u)));
  assert.deepEqual(refused, ['', '', '', '', '']);
  await h.screenshot(page, 'desktop-link-window');
  await context.close();
});

test('a frame-blocked site shows the fallback panel with a way out; an unreachable one after 12 s only', async () => {
  const blocked = 'https://blocked.vorna.test/app';
  const down = 'http://down.vorna.test/';
  let probes;
  const { context, page } = await signedIn({
    initial: layoutWith([customIcon('blk', [{ url: blocked }]), customIcon('dn', [{ url: down }])]),
    before: async (pg) => {
      probes = await heldProbes(pg);
      // The framed sites never answer, so their frames never load.
      await pg.route(/^https?:\/\/(blocked|down)\.vorna\.test\//, () => {});
    },
  });
  await page.clock.runFor(10);
  await h.poll(() => probes.held.length === 2, { timeout: 30000, what: 'background probes' });
  await probes.answer(blocked, envelope(Object.assign({}, REACHABLE, { frameBlocked: true })));
  await probes.answer(down, envelope(FAILED));

  await page.evaluate(() => Desktop.open('blk'));
  const win = '.desktop-window[data-window-id="link:blk:link-1"]';
  await page.waitForSelector(`${win} .desktop-link-fallback:not([hidden])`);
  const panel = page.locator(`${win} .desktop-link-fallback`);
  assert.equal(await panel.getAttribute('role'), 'alert');
  assert.equal(await panel.locator('h3').textContent(), '此页面无法在应用内打开');
  assert.equal(await panel.locator('.desktop-link-fallback-message').textContent(), '该网站限制了在应用内嵌入显示，请使用浏览器继续访问。');
  assert.equal(await panel.locator('code').textContent(), blocked);
  assert.equal(await page.getAttribute(`${win} iframe`, 'aria-hidden'), 'true');
  assert.match(await page.getAttribute(`${win} iframe`, 'class'), /is-covered/);
  await h.screenshot(page, 'desktop-link-frame-blocked');
  await recordTabs(page);
  await panel.getByRole('button', { name: '在浏览器中打开' }).click();
  assert.deepEqual(await page.evaluate(() => window.__tabs), [[blocked, '_blank', 'noopener']]);

  // "重新尝试" forgets the verdict and asks again.
  await panel.getByRole('button', { name: '重新尝试' }).click();
  assert.equal(await panel.isHidden(), true);
  await h.poll(() => probes.held.length === 1, { timeout: 30000, what: 'the probe after retrying' });
  await probes.answer(blocked, envelope(Object.assign({}, REACHABLE, { frameBlocked: true })));
  await page.waitForSelector(`${win} .desktop-link-fallback:not([hidden])`);

  // An unreachable site: no panel before the 12 s have passed, the network message after.
  await page.evaluate(() => Desktop.open('dn'));
  const dwin = '.desktop-window[data-window-id="link:dn:link-1"]';
  await page.waitForSelector(dwin);
  await page.clock.runFor(11000);
  assert.equal(await page.isHidden(`${dwin} .desktop-link-fallback`), true);
  await page.clock.runFor(1000);
  await page.waitForSelector(`${dwin} .desktop-link-fallback:not([hidden])`);
  assert.equal(await page.locator(`${dwin} .desktop-link-fallback-message`).textContent(),
    '暂时无法连接到该网站，请检查网络后再试，或使用浏览器继续访问。');
  await context.close();
});

test('the custom icon editor checks its fields, keeps one to five links, uploads and fetches icons, and creates the icon', async () => {
  const { context, page, store } = await signedIn({
    before: async (pg) => {
      await probeTable(pg, {});
      await pg.route(/\/@admin\/api\/desktop\/icon\/import$/, async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.urls[0] === 'https://noicon.vorna.test/') return route.fulfill(failure(404, 'no usable website icon found'));
        return route.fulfill(envelope({ asset: 'abcdefabcdefabcdefabcdefabcdef01.png', url: '/@admin/api/desktop/assets/abcdefabcdefabcdefabcdefabcdef01.png' }));
      });
    },
  });
  await page.evaluate(() => Desktop.createCustomIcon());
  const id = 'custom-icon-editor:new';
  const win = `.desktop-window[data-window-id="${id}"]`;
  await page.waitForSelector(win);
  assert.equal(await page.getAttribute(win, 'data-window-kind'), 'icon-editor');
  assert.equal(await page.locator(`${win} .desktop-window-title-label`).textContent(), '新建自定义图标');
  await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('icon-editor-name'));
  assert.equal(await page.inputValue(`${win} .icon-editor-name`), '自定义图标');
  const error = page.locator(`${win} .icon-editor-error`);
  const save = page.locator(`${win} .icon-editor-footer button`, { hasText: '保存' });

  await save.click();
  assert.equal(await error.textContent(), '默认链接不能为空');
  const url0 = page.locator(`${win} .icon-editor-link-url`).first();
  for (const bad of ['ftp://x.test/', '/not/an/app', 'http://u:p@x.test/']) {
    await url0.fill(bad);
    await save.click();
    assert.equal(await error.textContent(), '链接必须以 http、https 或 / 开头', bad);
  }
  await page.fill(`${win} .icon-editor-name`, '  ');
  await save.click();
  assert.equal(await error.textContent(), '名称不能为空');
  await page.fill(`${win} .icon-editor-name`, '家庭影院');

  // One to five links: a sixth cannot be added, the last cannot be removed.
  const add = page.locator(`${win} .icon-editor-add-link`);
  for (let i = 0; i < 4; i++) await add.click();
  assert.equal(await page.locator(`${win} .icon-editor-link`).count(), 5);
  assert.equal(await add.isDisabled(), true);
  for (let i = 0; i < 6; i++) await page.locator(`${win} .icon-editor-link-remove`).first().click();
  assert.equal(await page.locator(`${win} .icon-editor-link`).count(), 1);
  await add.click();
  await page.locator(`${win} .icon-editor-link-url`).nth(0).fill('http://192.168.1.20:8096/');
  await page.locator(`${win} .icon-editor-link-url`).nth(1).fill('https://media.vorna.test/');
  await page.locator(`${win} .icon-editor-link-mode`).nth(1).selectOption('new-tab');

  // Upload: the real desktop image route stores the picture.
  await page.getByRole('tab', { name: '自定义' }).click();
  await save.click();
  assert.equal(await error.textContent(), '请先上传图片或点击自动获取');
  await page.setInputFiles(`${win} .icon-editor-file`, { name: 'i.png', mimeType: 'image/png', buffer: png() });
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '已上传', `${win} .icon-editor-upload-status`);
  assert.match(await page.getAttribute(`${win} .icon-editor-upload-status`, 'class'), /is-success/);

  // Fetch: the links' addresses go to the icon import.
  const imported = page.waitForRequest(/\/desktop\/icon\/import$/);
  await page.click(`${win} .icon-editor-fetch`);
  const req = await imported;
  assert.deepEqual(JSON.parse(req.postData()).urls, ['http://192.168.1.20:8096/', 'https://media.vorna.test/']);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '已获取并保存', `${win} .icon-editor-fetch-status`);

  // An image address with another scheme is refused.
  await page.getByRole('tab', { name: '图片 URL' }).click();
  await page.fill(`${win} .icon-editor-image-url`, 'ftp://x.test/i.png');
  await save.click();
  assert.equal(await error.textContent(), '图片地址必须以 http、https 开头，或使用 / 开头的相对路径');
  await page.fill(`${win} .icon-editor-image-url`, 'icons/apps/v2/files.webp');
  await h.screenshot(page, 'desktop-icon-editor');
  await save.click();
  await page.waitForFunction((wid) => !WindowManager.has(wid), id);

  const item = await page.evaluate(() => Object.values(Desktop.config.items).find((it) => it.name === '家庭影院'));
  assert.ok(item, 'the icon exists');
  assert.equal(item.type, 'custom-icon');
  assert.equal(item.imageMode, 'url');
  assert.equal(item.imageUrl, '/@admin/icons/apps/v2/files.webp');
  // Ids stay with their links: the one left after the removals was the fifth.
  assert.deepEqual(item.links.map((l) => [l.id, l.url, l.openMode]),
    [['link-5', 'http://192.168.1.20:8096/', 'in-app'], ['link-2', 'https://media.vorna.test/', 'new-tab']]);
  // The server accepts what the editor accepted.
  await page.clock.runFor(400);
  await h.poll(() => store.posts.some((d) => d.items && d.items[item.id]), { timeout: 30000, what: 'the saved icon' });
  const client = await require('./lib/setup').adminClient(env.server);
  const saved = store.posts[store.posts.length - 1];
  await client('/desktop', 'POST', { desktop: saved });

  // Editing: one window per icon; Escape closes the colour popover first, then the editor.
  await page.evaluate((iid) => { Desktop.editCustomIcon(iid); Desktop.editCustomIcon(iid); }, item.id);
  const ewin = `.desktop-window[data-window-id="custom-icon-editor:${item.id}"]`;
  await page.waitForSelector(ewin);
  assert.equal(await page.locator('.desktop-window[data-window-id^="custom-icon-editor:"]').count(), 1);
  await page.getByRole('tab', { name: '颜色' }).click();
  await page.click(`${ewin} .icon-editor-swatch`);
  await page.waitForSelector(`${ewin} .icon-editor-color-popover`);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator(`${ewin} .icon-editor-color-popover`).count(), 0);
  assert.equal(await page.evaluate((wid) => WindowManager.has(wid), `custom-icon-editor:${item.id}`), true);
  await page.keyboard.press('Escape');
  await page.waitForFunction((wid) => !WindowManager.has(wid), `custom-icon-editor:${item.id}`);
  await context.close();
});

test('removing a link and adding one gives distinct ids; a late automatic icon for old links is dropped', async () => {
  const icon = customIcon('auto1', [{ url: 'http://a.vorna.test/' }], { imageMode: 'auto' });
  const held = [];
  const { context, page } = await signedIn({
    initial: layoutWith([icon]),
    before: async (pg) => {
      await probeTable(pg, {});
      await pg.route(/\/@admin\/api\/desktop\/icon\/resolve$/, (route) => {
        held.push({ route, urls: JSON.parse(route.request().postData()).urls });
      });
    },
  });
  await page.evaluate(() => Desktop.queueAutoIconResolution('auto1', Desktop.config.items.auto1.links));
  await h.poll(() => held.length === 1, { timeout: 30000, what: 'the first look-up' });

  // The links change through the editor while the look-up runs.
  await page.evaluate(() => Desktop.editCustomIcon('auto1'));
  const win = '.desktop-window[data-window-id="custom-icon-editor:auto1"]';
  await page.waitForSelector(win);
  await page.click(`${win} .icon-editor-add-link`);
  await page.locator(`${win} .icon-editor-link-url`).nth(1).fill('http://c.vorna.test/');
  await page.locator(`${win} .icon-editor-link-remove`).first().click();
  await page.click(`${win} .icon-editor-add-link`);
  await page.locator(`${win} .icon-editor-link-url`).nth(0).fill('http://b.vorna.test/');
  await page.locator(`${win} .icon-editor-link-url`).nth(1).fill('http://d.vorna.test/');
  await page.click(`${win} .icon-editor-footer button:has-text("保存")`);
  await page.waitForFunction(() => !WindowManager.has('custom-icon-editor:auto1'));
  const links = await page.evaluate(() => Desktop.config.items.auto1.links.map((l) => l.id));
  assert.equal(new Set(links).size, 2, `distinct ids: ${links}`);

  const oldAsset = 'a'.repeat(64) + '.png';
  const newAsset = 'b'.repeat(64) + '.png';
  await held[0].route.fulfill(envelope({ icons: [{ url: 'http://a.vorna.test/', asset: oldAsset, source: 'old' }] }));
  await h.poll(() => held.length === 2, { timeout: 30000, what: 'the look-up for the new links' });
  assert.deepEqual(held[1].urls, ['http://b.vorna.test/', 'http://d.vorna.test/']);
  assert.equal(await page.evaluate(() => Desktop.config.items.auto1.autoIconAsset), '', 'the late answer is dropped');
  await held[1].route.fulfill(envelope({ icons: [{ url: 'http://b.vorna.test/', asset: newAsset, source: 'http://b.vorna.test/favicon.ico' }] }));
  await page.waitForFunction((a) => Desktop.config.items.auto1.autoIconAsset === a, newAsset);
  assert.equal(await page.evaluate(() => Desktop.config.items.auto1.autoIconSource), 'http://b.vorna.test/favicon.ico');
  await context.close();
});

test('fnOS shortcuts: sending twice reports a duplicate; an uninstalled application marks its shortcut missing', async () => {
  const photos = {
    id: 'photos', name: '相册', version: '1.0', iconUrl: '/@admin/api/fnos-apps/photos/icon', accessType: 'socket',
    openMode: 'in-app', scheme: 'http', port: 0, url: '/app/photos/', available: true, status: 'running', capabilities: [], error: '',
  };
  const music = Object.assign({}, photos, { id: 'trim.music', name: '音乐', url: '', iconUrl: '' });
  const { context, page, store, fake } = await signedIn({
    fnos: { apps: [photos, music] },
    before: async (pg) => { await probeTable(pg, {}); },
  });
  const first = await page.evaluate((app) => Desktop.createFnosAppShortcut(app), photos);
  assert.equal(first.created, true);
  assert.equal(first.id, 'custom-icon:fnos:photos');
  const again = await page.evaluate((app) => Desktop.createFnosAppShortcut(Object.assign({}, app, { name: '照片' })), photos);
  assert.deepEqual([again.created, again.duplicate, again.id], [false, true, 'custom-icon:fnos:photos']);
  let item = await page.evaluate(() => Desktop.config.items['custom-icon:fnos:photos']);
  assert.equal(item.name, '照片', 'the duplicate refreshed the first');
  assert.deepEqual(item.links, [{ id: 'primary', name: '默认链接', url: '/app/photos/', openMode: 'in-app' }]);
  assert.deepEqual([item.imageMode, item.imageUrl, item.color], ['url', '/@admin/api/fnos-apps/photos/icon', '#0ea5e9']);
  const m = await page.evaluate((app) => Desktop.createFnosAppShortcut(app), music);
  assert.equal(m.item.links[0].url, '/app/music/');
  assert.equal(await page.evaluate(() => Desktop.createFnosAppShortcut({ id: '../x' }).error), '应用标识无效');

  // Opening reads the application again and opens its window.
  await page.evaluate(() => Desktop.open('custom-icon:fnos:photos'));
  await page.waitForFunction(() => WindowManager.has('fnos-app-window:photos'));
  assert.equal(await page.getAttribute('.desktop-window[data-window-id="fnos-app-window:photos"] iframe.desktop-link-frame', 'src'), '/app/photos/');

  // The user renames the shortcut: the name no longer follows, the icon still does.
  await page.evaluate(() => Desktop.renameItem('custom-icon:fnos:photos', '我的相册'));
  await page.clock.runFor(400);
  await h.poll(() => store.posts.some((d) => d.items && d.items['custom-icon:fnos:photos']), { timeout: 30000, what: 'the saved shortcut' });
  fake.list = { apps: [Object.assign({}, photos, { name: '新相册', iconUrl: '/@admin/api/fnos-apps/photos/icon2' }), music] };
  await page.evaluate(() => Desktop.reload());
  item = await page.evaluate(() => Desktop.config.items['custom-icon:fnos:photos']);
  assert.deepEqual([item.name, item.imageUrl], ['我的相册', '/@admin/api/fnos-apps/photos/icon2']);

  // Uninstalled: the next list read marks the binding missing; name, icon and links stay.
  await page.clock.runFor(400);
  await page.waitForFunction(() => !Desktop.persistInFlight);
  fake.list = { apps: [music] };
  await page.evaluate(() => Desktop.reload());
  item = await page.evaluate(() => Desktop.config.items['custom-icon:fnos:photos']);
  assert.equal(item.metadata.fnos.status, 'missing');
  assert.equal(item.metadata.fnos.available, false);
  assert.equal(item.metadata.fnos.error, '应用已卸载或当前不可用');
  assert.equal(item.name, '我的相册');
  assert.equal(item.links[0].url, '/app/photos/');

  // Opening it now shows why.
  await page.evaluate(() => WindowManager.close('fnos-app-window:photos'));
  await page.evaluate(() => { Desktop.open('custom-icon:fnos:photos'); });
  await page.waitForSelector('.dlg-card');
  assert.equal(await page.locator('.dlg-card h3').textContent(), '无法打开应用');
  assert.equal(await page.locator('.dlg-card .dlg-msg').textContent(), 'fnOS application not found');
  await context.close();
});

test('VRA shortcuts start their application first and ask before starting one the user stopped; filesystem shortcuts are made once', async () => {
  const apps = {
    run: { id: 'run', name: '运行中', status: 'running', listen: 'socket', openPath: 'web' },
    port: { id: 'portapp', name: '端口应用', status: 'running', listen: 'port', port: 8123, openPath: '/ui', openMode: '' },
    stopped: { id: 'stopped', name: '已停的', status: 'stopped', manualStopped: true, listen: 'socket' },
    crashed: { id: 'crashed', name: '崩溃的', status: 'exited', manualStopped: false, listen: 'socket' },
    cfg: { id: 'cfg', name: '待配置', status: 'waitingConfig', listen: 'socket' },
  };
  const posts = [];
  const icons = ['run', 'portapp', 'stopped', 'crashed', 'cfg'].map((id) =>
    customIcon(`custom-icon:vra:${id}`, [{ id: 'primary', url: `/apps/${id}/`, openMode: id === 'portapp' ? 'new-tab' : 'in-app' }],
      { metadata: { vra: { appId: id, openMode: 'in-app' } } }));
  const { context, page } = await signedIn({
    initial: layoutWith(icons),
    before: async (pg) => {
      await probeTable(pg, {});
      await pg.route(/\/@admin\/api\/vra-apps\/([^/]+)(\/[a-z-]+)?$/, async (route) => {
        const m = new URL(route.request().url()).pathname.match(/\/vra-apps\/([^/]+)(\/[a-z-]+)?$/);
        const id = decodeURIComponent(m[1]);
        const app = Object.values(apps).find((a) => a.id === id);
        if (route.request().method() === 'POST') {
          posts.push(`${id}${m[2]}`);
          const state = Object.assign({}, app, { status: 'running' });
          return route.fulfill(envelope(m[2] === '/ensure-running' ? { state, manualStopped: false } : state));
        }
        return route.fulfill(envelope(app));
      });
    },
  });
  // A running socket application opens in a window at its proxy path.
  await page.evaluate(() => Desktop.open('custom-icon:vra:run'));
  await page.waitForFunction(() => WindowManager.has('link:custom-icon:vra:run:primary'));
  assert.equal(await page.getAttribute('.desktop-window[data-window-id="link:custom-icon:vra:run:primary"] iframe', 'src'),
    `${env.server.url}/apps/run/web`);

  // A port application opens at this page's host name with its port, over plain HTTP.
  await recordTabs(page);
  await page.evaluate(() => Desktop.open('custom-icon:vra:portapp'));
  await page.waitForFunction(() => window.__tabs.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__tabs), [['http://127.0.0.1:8123/ui', '_blank', 'noopener']]);

  // Stopped in the app center: the shortcut asks; "取消" starts nothing.
  await page.evaluate(() => { Desktop.open('custom-icon:vra:stopped'); });
  await page.waitForSelector('.dlg-card');
  assert.equal(await page.locator('.dlg-card h3').textContent(), '应用已停止');
  assert.equal(await page.locator('.dlg-card .dlg-msg').textContent(), '「已停的」已被停止，因此不会在打开时自动启动。');
  assert.deepEqual(await page.locator('.dlg-card .dlg-foot button').allTextContents(), ['取消', '前往应用中心', '立即启动并打开']);
  await page.click('.dlg-card .dlg-foot button:has-text("取消")');
  await page.waitForSelector('.dlg-card', { state: 'detached' });
  assert.deepEqual(posts, []);

  // A crashed application is started on demand, then opened.
  await page.evaluate(() => Desktop.open('custom-icon:vra:crashed'));
  await page.waitForFunction(() => WindowManager.has('link:custom-icon:vra:crashed:primary'));
  assert.deepEqual(posts, ['crashed/ensure-running']);

  // Waiting for its configuration: it says so.
  await page.evaluate(() => { Desktop.open('custom-icon:vra:cfg'); });
  await page.waitForSelector('.dlg-card');
  assert.equal(await page.locator('.dlg-card h3').textContent(), '应用待配置');
  await page.click('.dlg-card .dlg-foot button');

  // Changing the first link's open mode in the editor hands the mode to the user.
  await page.evaluate(() => Desktop.editCustomIcon('custom-icon:vra:run'));
  const win = '.desktop-window[data-window-id="custom-icon-editor:custom-icon:vra:run"]';
  await page.waitForSelector(win);
  await page.locator(`${win} .icon-editor-link-mode`).first().selectOption('new-tab');
  await page.click(`${win} .icon-editor-footer button:has-text("保存")`);
  await page.waitForFunction(() => !WindowManager.has('custom-icon-editor:custom-icon:vra:run'));
  assert.equal(await page.evaluate(() => Desktop.config.items['custom-icon:vra:run'].metadata.vra.openMode), null);

  // Filesystem shortcuts: one per target; names from the path.
  const made = await page.evaluate(() => [
    Desktop.createFilesystemShortcut({ targetPath: '/srv/media/', isDir: true }),
    Desktop.createFilesystemShortcut({ targetPath: '/srv/media', targetType: 'folder' }),
    Desktop.createFilesystemShortcut({ targetPath: '/', isDir: true }),
    Desktop.createFilesystemShortcut({ targetPath: 'C:\\', isDir: true }),
    Desktop.createFilesystemShortcut({ targetPath: '  ' }),
  ].map((r) => ({ created: r.created, duplicate: !!r.duplicate, name: r.item ? r.item.name : '', error: r.error || '' })));
  assert.deepEqual(made, [
    { created: true, duplicate: false, name: 'media', error: '' },
    { created: false, duplicate: true, name: 'media', error: '' },
    { created: true, duplicate: false, name: '文件夹', error: '' },
    { created: true, duplicate: false, name: 'C:', error: '' },
    { created: false, duplicate: false, name: '', error: '快捷方式目标路径无效' },
  ]);
  await context.close();
});
