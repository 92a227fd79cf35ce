// The desktop model: loading the layout with the wallpaper and fnOS lists, adopting and
// normalising a stored layout, the system icons, debounced saves, the retry sequence
// (Playwright clock) and a refused layout that is reloaded instead of retried.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { JSON_TYPE, layoutStore, noLayoutStore, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const APPS = ['proxy', 'terminal', 'files', 'share', 'web', 'tunnel', 'docker', 'system', 'vra-apps'];

async function signedIn({ initial = null, clock = false, fnos = false, viewport = { width: 1280, height: 768 }, before = null } = {}) {
  const context = await h.newContext(env.browser, env.server, { viewport, reducedMotion: 'reduce' });
  const store = await layoutStore(context, initial);
  const page = await h.newPage(context);
  if (fnos) {
    await page.route(/\/@admin\/api\/session$/, async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.data.fnos_supported = true;
      await route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify(body) });
    });
  }
  if (before) await before(page, store);
  if (clock) await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  if (clock) await h.pauseClock(page);
  return { context, page, store };
}

// Waits until the page has made `count` saves and has none in flight.
async function settled(page, store, count) {
  await h.poll(() => store.posts.length === count, { what: `${count} saves` });
  await page.waitForFunction(() => !Desktop.persistInFlight);
  return store.posts.length;
}

// The first load adds the system icons to an empty layout and saves them once.
async function firstSave(page, store) {
  await page.clock.runFor(400);
  return settled(page, store, 1);
}

test('after login the layout, the wallpapers and the fnOS apps are read side by side; the last two may be absent', async () => {
  const seen = [];
  let release;
  const { context, page, store } = await signedIn({
    fnos: true,
    before: async (pg, st) => {
      st.gate = new Promise((resolve) => { release = resolve; });
      pg.on('request', (req) => {
        const m = req.url().match(/\/@admin\/api\/(desktop|wallpapers|fnos-apps)$/);
        // The first save (a POST of the same route) may follow before the checks.
        if (m && req.method() === 'GET') {
          seen.push(m[1]);
          if (seen.includes('wallpapers') && seen.includes('fnos-apps') && seen.includes('desktop')) release();
        }
      });
    },
  });
  // The layout answered only once the other two had been asked for.
  assert.deepEqual(seen.slice().sort(), ['desktop', 'fnos-apps', 'wallpapers']);
  assert.equal(store.gets, 1);
  const got = await page.evaluate(() => ({
    error: Desktop.wallpaperError, loadError: Desktop.loadError, fnos: Desktop.fnosApps,
    icons: [...document.querySelectorAll('.desktop-icon')].map((b) => b.dataset.itemId),
  }));
  // This build has the wallpaper library: its list reads without an error.
  assert.equal(got.error, '');
  assert.equal(got.loadError, null);
  assert.equal(got.fnos, null);
  // With fnOS on this host its application joins the nine others.
  assert.deepEqual(got.icons, APPS.concat(['fnos-apps']).map((a) => 'system-app:' + a));
  await context.close();
});

test('a failed load changes nothing, is announced, and the next load succeeds', async () => {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  let fail = true;
  await context.route(/\/@admin\/api\/desktop$/, (route) => (fail
    ? route.fulfill({ status: 500, contentType: JSON_TYPE, body: JSON.stringify({ code: 500, msg: 'disk' }) })
    : route.fallback()));
  const page = await h.newPage(context);
  await page.addInitScript(() => {
    window.__loadErrors = [];
    window.addEventListener('desktop:load-error', (e) => window.__loadErrors.push(e.detail.error.message));
  });
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.__loadErrors.length === 1);
  const before = await page.evaluate(() => ({ loaded: Desktop.loaded, icons: document.querySelectorAll('.desktop-icon').length }));
  assert.deepEqual(before, { loaded: false, icons: 0 });
  assert.ok(page.consoleErrors.some((e) => e.startsWith('[desktop] 读取桌面配置失败')));
  // A change made meanwhile waits for the first successful load.
  await page.evaluate(() => Desktop.saveWindowGeometry('early', { left: 1, top: 2, width: 300, height: 200 }));
  fail = false;
  await page.evaluate(() => Desktop.reload());
  assert.equal(await page.evaluate(() => Desktop.loaded), true);
  assert.deepEqual(await page.evaluate(() => Desktop.config.windows.early), { left: 1, top: 2, width: 300, height: 200, maximized: false, snap: '' });
  assert.equal(await page.evaluate(() => document.querySelectorAll('.desktop-icon').length), 9);
  await context.close();
});

test('a stored layout is adopted and repaired: parents, nesting, repeated ids, image addresses, pins, fnOS icons', async () => {
  const initial = {
    version: 11, icon_size: 'LARGE', auto_arrange: 'yes', wallpaper: 'wallpaper-9', wallpaper_id: '', wallpaper_rotation_minutes: 5000,
    pins: ['app:files', ' app:files ', '', 'item:gone', 'item:link'],
    items: {
      link: { id: 'link', type: 'custom-icon', name: 'L', parentId: 'note', position: { x: 'a', y: 132 },
        imageMode: 'URL', imageUrl: 'http://elsewhere:9/@admin/api/desktop/assets/aa.png?v=2#frag',
        links: [{ id: 'a', name: 'A', url: ' https://a.test ', openMode: 'weird' }] },
      note: { id: 'note', type: 'external-link', name: 'N', position: { x: 132, y: 22 }, links: [{ url: 'https://x' }] },
      f1: { id: 'f1', type: 'folder', name: 'F1', position: { x: 18, y: 250 } },
      f2: { id: 'f2', type: 'folder', name: 'F2', parentId: 'f1', position: { x: 18, y: 364 } },
      kid: { id: 'kid', type: 'custom-icon', name: 'K', parentId: 'f1', position: { x: 0, y: 0 }, links: [{ url: 'https://k.test' }],
        imageMode: 'auto', autoIconAsset: 'nothex.png', autoIconSource: 'x'.repeat(70), imageAsset: 'stale.png' },
      'system-app:fnos-apps': { id: 'system-app:fnos-apps', type: 'system-app', appId: 'fnos-apps', position: { x: 18, y: 478 } },
      'system-app:window-overview': { id: 'system-app:window-overview', type: 'system-app', appId: 'window-overview', position: { x: 246, y: 22 } },
    },
    order: { root: ['kid', 'note', 'link', 'f1', 'f2', 'system-app:fnos-apps', 'note'], f1: ['f2', 'kid', 'kid'], bogus: 'x' },
    windows: { ok: { left: 1, top: 2, width: 3, height: 4, snap: 'left' }, zero: { left: 1, top: 1, width: 0, height: 5 } },
  };
  const { context, page, store } = await signedIn({ initial });
  const c = await page.evaluate(() => JSON.parse(JSON.stringify(Desktop.config)));
  assert.equal(c.icon_size, 'medium');
  assert.equal(c.auto_arrange, false);
  assert.deepEqual([c.wallpaper, c.wallpaper_id, c.wallpaper_source, c.wallpaper_rotation_minutes], ['wallpaper-4', 'wallpaper-4', 'builtin', 1440]);
  // A custom icon's parent is not a folder: it goes to the desktop; a folder inside a folder too.
  assert.equal(c.items.link.parentId, null);
  assert.equal(c.items.f2.parentId, null);
  assert.equal(c.items.kid.parentId, 'f1');
  assert.deepEqual(c.order.f1, ['kid']);
  assert.ok(!('bogus' in c.order));
  const root = c.order.root;
  assert.deepEqual(root.filter((id) => !id.startsWith('system-app:')), ['note', 'f1', 'link', 'f2']);
  // The image address loses host, port and fragment; the link is cleaned up.
  assert.equal(c.items.link.imageMode, 'url');
  assert.equal(c.items.link.imageUrl, '/@admin/api/desktop/assets/aa.png?v=2');
  assert.deepEqual(c.items.link.links, [{ id: 'a', name: 'A', url: 'https://a.test', openMode: 'in-app' }]);
  assert.deepEqual(c.items.note.links, []);
  assert.deepEqual([c.items.kid.autoIconAsset, c.items.kid.autoIconSource, c.items.kid.imageAsset], ['', '', '']);
  // Pins: trimmed, once, only of existing items; window entries need a size.
  assert.deepEqual(c.pins, ['app:files', 'item:link']);
  assert.deepEqual(Object.keys(c.windows), ['ok']);
  // Without fnOS on this host its icon goes; the overview never has one.
  assert.ok(!c.items['system-app:fnos-apps'] && !c.items['system-app:window-overview']);
  for (const a of APPS) assert.equal(c.items['system-app:' + a].type, 'system-app');
  // The repairs are saved, with system icons reduced to their place.
  await settled(page, store, 1);
  const sent = store.posts[0];
  assert.equal(sent.version, 11);
  assert.deepEqual(Object.keys(sent.items['system-app:files']).sort(), ['appId', 'hidden', 'id', 'parentId', 'position', 'type']);
  assert.ok(!('system_apps' in sent));
  assert.ok(!('createdAt' in sent.items.link));
  await context.close();
});

test('the server writes empty lists as null: they read as empty and the folder keeps its child', async () => {
  const initial = {
    version: 11, pins: null, windows: null,
    items: {
      f: { id: 'f', type: 'folder', name: 'F', links: null, metadata: null, position: { x: 18, y: 22 }, parentId: null },
      k: { id: 'k', type: 'custom-icon', name: 'K', links: null, position: { x: 0, y: 0 }, parentId: 'f' },
    },
    order: { root: null, f: null },
  };
  const { context, page, store } = await signedIn({ initial });
  const c = await page.evaluate(() => JSON.parse(JSON.stringify(Desktop.config)));
  assert.deepEqual(c.pins, []);
  assert.deepEqual(c.windows, {});
  assert.deepEqual(c.order.f, ['k']);
  assert.deepEqual(c.order.root, ['f'].concat(APPS.map((a) => 'system-app:' + a)));
  assert.deepEqual(c.items.k.links, []);
  assert.equal(await page.$eval('.desktop-icon[data-item-id="f"] .folder-preview', (el) => el.className), 'folder-preview count-1');
  await h.poll(() => store.posts.length >= 1, { what: 'the repaired layout saved' });
  assert.deepEqual(store.posts[0].order.f, ['k']);
  // (the lists this build's server lacks answer 404)
  assert.deepEqual(page.consoleErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
  await context.close();
});

test('a page under another admin base rebases stored image addresses', async () => {
  const initial = {
    items: { a: { id: 'a', type: 'custom-icon', name: 'A', imageMode: 'url', imageUrl: 'https://h:1/@admin/api/desktop/assets/b.png?x=1',
      links: [{ url: 'https://a.test' }], position: { x: 18, y: 22 } } },
    order: { root: ['a'] },
  };
  const { context, page } = await signedIn({ initial });
  const url = await page.evaluate(() => {
    window.VORNA_ADMIN_BASE = '/panel';
    Desktop.mutate(() => {});
    return Desktop.config.items.a.imageUrl;
  });
  assert.equal(url, '/panel/api/desktop/assets/b.png?x=1');
  await context.close();
});

test('ten changes within 320 ms are one save; a change during a save is exactly one more', async () => {
  const { context, page, store } = await signedIn({ clock: true });
  await firstSave(page, store);
  for (let i = 0; i < 10; i++) {
    await page.evaluate((n) => Desktop.mutate((c) => { c.pins.push('app:p' + n); }), i);
    await page.clock.runFor(30);
  }
  assert.equal(store.posts.length, 1);
  await page.clock.runFor(320);
  await settled(page, store, 2);
  assert.equal(store.posts[1].pins.length, 10);
  // Hold the next POST in flight while another change comes.
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  await context.route(/\/@admin\/api\/desktop$/, async (route) => {
    if (route.request().method() === 'POST' && store.posts.length === 2) await held;
    await route.fallback();
  });
  await page.evaluate(() => Desktop.mutate((c) => { c.auto_arrange = true; }));
  await page.clock.runFor(320);
  await page.waitForFunction(() => !!Desktop.persistInFlight);
  await page.evaluate(() => Desktop.mutate((c) => { c.pins = []; }));
  await page.clock.runFor(1000);
  letGo();
  await settled(page, store, 3);
  await page.clock.runFor(320);
  await settled(page, store, 4);
  assert.deepEqual(store.posts[3].pins, []);
  await page.clock.runFor(5000);
  assert.equal(store.posts.length, 4);
  await context.close();
});

test('failing saves retry after 1, 2, 4, 8, 16 and 30 s; a new change restarts the sequence', async () => {
  const { context, page, store } = await signedIn({ clock: true });
  const base = await firstSave(page, store);
  store.respond = () => ({ status: 500, msg: 'disk full' });
  await page.evaluate(() => Desktop.mutate((c) => { c.pins.push('app:files'); }));
  await page.clock.runFor(320);
  await settled(page, store, base + 1);
  const waits = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
  for (let i = 0; i < waits.length; i++) {
    await page.waitForFunction(() => !!Desktop.persistRetryTimer);
    await page.clock.runFor(waits[i] - 1);
    assert.equal(store.posts.length, base + 1 + i, `nothing before ${waits[i]} ms`);
    await page.clock.runFor(1);
    await settled(page, store, base + 2 + i);
  }
  assert.ok(page.consoleErrors.some((e) => e.startsWith('[desktop] 保存桌面配置失败')));
  // A change cancels the waiting retry and saves 320 ms later; the sequence starts again.
  const n = store.posts.length;
  await page.waitForFunction(() => !!Desktop.persistRetryTimer);
  await page.evaluate(() => Desktop.mutate((c) => { c.pins.push('app:web'); }));
  assert.equal(await page.evaluate(() => Desktop.persistRetryTimer), null);
  await page.clock.runFor(320);
  await settled(page, store, n + 1);
  await page.waitForFunction(() => !!Desktop.persistRetryTimer);
  await page.clock.runFor(1000);
  await settled(page, store, n + 2);
  // Success ends the retries; the change was never lost.
  store.respond = null;
  await page.waitForFunction(() => !!Desktop.persistRetryTimer);
  await page.clock.runFor(2000);
  await settled(page, store, n + 3);
  assert.deepEqual(store.desktop.pins, ['app:files', 'app:web']);
  await page.clock.runFor(60000);
  assert.equal(store.posts.length, n + 3);
  await context.close();
});

test('a layout the server refuses (400) is not retried: the page says so and reloads the stored layout', async () => {
  const initial = { pins: ['app:terminal'], items: {}, order: { root: [] } };
  const { context, page, store } = await signedIn({ clock: true, initial });
  await firstSave(page, store);
  const gets = store.gets;
  store.respond = () => ({ status: 400, msg: 'invalid desktop config: desktop item "x" has no name' });
  await page.evaluate(() => Desktop.mutate((c) => { c.pins = ['app:files']; }));
  await page.clock.runFor(320);
  await settled(page, store, 2);
  await h.poll(() => store.gets === gets + 1, { what: 'the reload' });
  await page.waitForFunction(() => !Desktop.loading);
  const toasts = await h.toastTexts(page);
  assert.ok(toasts.some((t) => t.text.includes('invalid desktop config: desktop item "x" has no name') && t.text.includes('已重新载入')), JSON.stringify(toasts));
  assert.deepEqual(await page.evaluate(() => Desktop.config.pins), ['app:terminal']);
  assert.equal(await page.evaluate(() => Desktop.persistRetryTimer), null);
  await page.clock.runFor(120000);
  assert.equal(store.posts.length, 2);
  await context.close();
});

test('without a layout store the desktop keeps its layout in memory and tries no saves', async () => {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  await noLayoutStore(context);
  const page = await h.newPage(context);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && /\/api\/desktop$/.test(r.url())) posts.push(r.url()); });
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  assert.equal(await page.evaluate(() => Desktop.layoutStored), false);
  await page.evaluate(() => Desktop.createFolder());
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !Desktop.persistInFlight && !Desktop.persistTimer);
  assert.deepEqual(posts, []);
  assert.equal(await page.evaluate(() => Object.values(Desktop.config.items).filter((i) => i.type === 'folder').length), 1);
  await context.close();
});

test('hiding and restoring a system icon; an unregistered application cannot be restored', async () => {
  const { context, page } = await signedIn();
  const slot = await page.evaluate(() => ({ ...Desktop.config.items['system-app:web'].position }));
  assert.equal(await page.evaluate(() => Desktop.removeSystemItem('web')), true);
  assert.equal(await page.evaluate(() => Desktop.removeSystemItem('system-app:web')), false);
  assert.equal(await page.$('.desktop-icon[data-item-id="system-app:web"]'), null);
  assert.equal(await page.evaluate(() => Desktop.config.order.root.includes('system-app:web')), true);
  // Its slot is taken meanwhile: restoring puts it on the nearest free slot.
  const other = await page.evaluate((p) => {
    const id = Desktop.createFolder();
    Desktop.mutate((c) => { c.items[id].position = { x: p.x, y: p.y }; });
    return id;
  }, slot);
  assert.equal(await page.evaluate(() => Desktop.restoreSystemItem('web')), true);
  const got = await page.evaluate((id) => [Desktop.config.items['system-app:web'].position, Desktop.config.items[id].position], other);
  assert.deepEqual(got[1], slot);
  assert.notDeepEqual(got[0], slot);
  assert.equal(await page.evaluate(() => Desktop.restoreSystemItem('nope')), false);
  await page.waitForSelector('.dlg-card:has-text("应用或快捷方式已失效，无法恢复到桌面。")');
  await context.close();
});
