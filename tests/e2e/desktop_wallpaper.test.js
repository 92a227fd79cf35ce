// The wallpaper on the desktop and its settings pages, the other desktop settings pages
// of the system window, the window overview, and the daily tip: rotation on the page's
// clock, the disabled rotation controls with one user wallpaper, the opacity slider's
// preview and save, the theme choice, the overview grid and its exits, the shake of a
// single window, and the tip at most once per day in one of two tabs.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, openTestWindow } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

// A small opaque PNG of one colour.
function png(w, h2, [r, g, b]) {
  const crcTable = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h2, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3).map((_, i) => [r, g, b][i % 3])]);
  const raw = Buffer.concat(Array.from({ length: h2 }, () => row));
  return Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'binary'), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function userFolder() { return path.join(env.server.dataDir, 'wallpapers'); }
function putWallpapers(names) {
  fs.mkdirSync(userFolder(), { recursive: true });
  for (const f of fs.readdirSync(userFolder())) {
    if (/\.png$/.test(f)) fs.rmSync(path.join(userFolder(), f));
  }
  names.forEach((n, i) => fs.writeFileSync(path.join(userFolder(), n), png(64, 36, [40 * i, 120, 200])));
}

async function desktopPage(options = {}) {
  const context = await h.newContext(env.browser, env.server, Object.assign({ reducedMotion: 'reduce' }, options));
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page };
}

async function refreshLibrary(page) {
  return page.evaluate(() => Desktop.refreshWallpapers().then((s) => s.items.filter((w) => w.source === 'user').map((w) => w.id)));
}

test('built-ins are served, the default wallpaper shows, and the library answers under the admin API', async () => {
  const res = await fetch(`${env.server.url}/@admin/wallpapers/.thumb/wallpaper-4_1256.webp`);
  assert.equal(res.status, 200);
  assert.equal((await res.arrayBuffer()).byteLength > 0, true);
  const { context, page } = await desktopPage();
  const bg = await page.evaluate(() => getComputedStyle(document.getElementById('desktopPage')).getPropertyValue('--desktop-wallpaper'));
  assert.match(bg, /wallpapers\/wallpaper-4_1\.webp/);
  const st = await page.evaluate(() => Desktop.wallpaperState());
  assert.deepEqual(st.items.slice(0, 6).map((w) => w.id), ['wallpaper-1', 'wallpaper-2', 'wallpaper-3', 'wallpaper-4', 'wallpaper-5', 'wallpaper-6']);
  assert.equal(st.rotation_minutes, 30);
  await context.close();
});

test('rotation follows the stored time on the page clock; a built-in pauses it', async () => {
  putWallpapers(['a.png', 'b.png', 'c.png']);
  const { context, page } = await desktopPage();
  const ids = await refreshLibrary(page);
  assert.equal(ids.length, 3);
  await page.clock.install();
  await page.reload();
  await page.waitForFunction(() => Desktop.loaded);
  await h.pauseClock(page);
  await page.evaluate((id) => { Desktop.setWallpaper(id); Desktop.setWallpaperRotation(true, 5); }, ids[0]);
  const current = () => page.evaluate(() => Desktop.wallpaper());
  await page.clock.runFor(5 * 60000 - 1000);
  assert.equal(await current(), ids[0]);
  await page.clock.runFor(2000);
  const second = await current();
  assert.notEqual(second, ids[0]);
  assert.ok(ids.includes(second));
  const stamp = await page.evaluate(() => Desktop.config.wallpaper_last_rotated_at);
  assert.match(stamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  await page.clock.runFor(5 * 60000 + 1000);
  assert.notEqual(await current(), second);
  // A built-in selected: no timer runs.
  await page.evaluate(() => Desktop.setWallpaper('wallpaper-2'));
  assert.equal(await page.evaluate(() => Desktop.wallpaperRotationTimer), null);
  await page.clock.runFor(30 * 60000);
  assert.equal(await current(), 'wallpaper-2');
  // A manual rotation needs a user wallpaper.
  assert.equal(await page.evaluate(() => Desktop.rotateWallpaper(false)), false);
  await context.close();
});

test('wallpaper page: one user wallpaper disables rotation; choosing and refreshing', async () => {
  putWallpapers(['only.png']);
  const { context, page } = await desktopPage();
  const ids = await refreshLibrary(page);
  assert.equal(ids.length, 1);
  await page.evaluate(() => Desktop.setWallpaperRotation(false, 30));
  await page.evaluate(() => openSystemSettings('appearance', 'wallpaper'));
  await page.waitForSelector('.system-wallpaper-option.active');
  assert.equal(await page.evaluate(() => location.hash), '#system/appearance/wallpaper');
  await page.click(`[data-system-wallpaper="${ids[0]}"]`);
  await page.waitForSelector(`.system-wallpaper-option[data-system-wallpaper="${ids[0]}"].active`);
  assert.equal(await page.evaluate(() => Desktop.config.wallpaper_source), 'user');
  const controls = await page.evaluate(() => ({
    toggle: document.querySelector('[data-system-wallpaper-rotation]').disabled,
    presets: [...document.querySelectorAll('[data-system-wallpaper-minutes]')].every((b) => b.disabled),
    custom: document.querySelector('[data-system-wallpaper-custom-minutes]').disabled,
    rotate: document.querySelector('[data-system-wallpaper-action="rotate"]').disabled,
    note: document.querySelector('[data-system-rotation-note]').textContent,
    badge: document.querySelector('[data-system-rotation-badge]').textContent,
  }));
  assert.deepEqual(controls, { toggle: true, presets: true, custom: true, rotate: true,
    note: '至少需要 2 张用户壁纸才能启用定时随机轮换。', badge: '已关闭' });
  assert.match(await page.textContent('.system-status-strip'), /壁纸库可用内置 6 张，用户 1 张/);
  await page.click('[data-system-wallpaper-action="refresh"]');
  await page.waitForSelector('.toast', { timeout: 10000 });
  assert.match(await page.textContent('.toast'), /^刷新完成：扫描 1 个文件，新增 0 张，复用 1 张缩略图，生成 0 张，移除 0 张，无效 0 张。$/);
  // The preview of a user wallpaper comes from the thumbnail route.
  assert.match(await page.getAttribute(`[data-system-wallpaper="${ids[0]}"] img`, 'src'), /\/api\/wallpapers\/thumbnails\/user-[0-9a-f]{16}$/);
  await h.screenshot(page, 'desktop-wallpaper-page');
  await context.close();
});

test('the selected user wallpaper deleted: after a refresh the desktop shows the default again', async () => {
  putWallpapers(['x.png', 'y.png']);
  const { context, page } = await desktopPage();
  const ids = await refreshLibrary(page);
  await page.evaluate((id) => Desktop.setWallpaper(id), ids[0]);
  await page.waitForFunction((id) => Desktop.persistDirty === false && !Desktop.persistInFlight, ids[0]);
  putWallpapers(['y.png']);
  await refreshLibrary(page);
  assert.equal(await page.evaluate(() => Desktop.wallpaper()), 'wallpaper-4');
  const res = await page.evaluate(() => api('/desktop'));
  assert.equal(res.desktop.wallpaper_id, 'wallpaper-4');
  await context.close();
});

test('theme and settings pages: 星空蓝 sets the theme; the opacity slider previews at once and saves on release', async () => {
  const { context, page } = await desktopPage();
  await page.evaluate(() => openSystemSettings('theme', 'mode'));
  await page.waitForSelector('[data-system-theme="blue"]');
  await page.click('[data-system-theme="blue"]');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'blue');
  await page.waitForSelector('[data-system-theme="blue"].active[aria-pressed="true"]');
  assert.match(await page.textContent('.system-status-strip'), /选择主题：星空蓝，当前生效：星空蓝/);

  await page.click('[data-system-main="settings"]');
  const slider = '[data-system-setting-opacity="window_opacity_inactive"]';
  await page.waitForSelector(slider);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && /\/api\/settings$/.test(r.url())) posts.push(JSON.parse(r.postData())); });
  await page.$eval(slider, (el) => { el.value = '35'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--window-opacity-inactive').trim()), '0.35');
  assert.equal(await page.textContent('.system-opacity-row:nth-of-type(2) output'), '35%');
  assert.equal(await page.textContent('[data-system-settings-status]'), '正在预览，松开滑块后自动保存');
  assert.equal(posts.length, 0);
  await page.$eval(slider, (el) => el.dispatchEvent(new Event('change', { bubbles: true })));
  await page.waitForFunction(() => document.querySelector('[data-system-settings-status]').textContent === '已自动保存');
  assert.equal(posts.length, 1);
  assert.equal(posts[0].settings.window_opacity_inactive, 0.35);
  await page.evaluate(() => VornaTheme.setMode('dark'));
  await context.close();
});

// [columns, rows] once the windows' centres line up in 3 columns and 2 rows, else null.
function gridOf(list) {
  const c = list.map((id) => {
    const r = WindowManager.get(id).element.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  });
  const cols = new Set(c.map((t) => t.x)).size;
  const rows = new Set(c.map((t) => t.y)).size;
  return cols === 3 && rows === 2 ? [cols, rows] : null;
}

test('window overview: five windows in a 3×2 grid, Escape leaves, a tile click raises its window; one window shakes', async () => {
  const { context, page } = await desktopPage();
  const ids = ['w1', 'w2', 'w3', 'w4', 'w5'];
  for (const id of ids) await openTestWindow(page, id, { window: { width: 600, height: 400 } });
  const states = await page.evaluate(() => {
    window.__ov = [];
    window.addEventListener('window:statechange', (e) => { if (/^overview-/.test(e.detail.type)) window.__ov.push(e.detail.type); });
  });
  void states;
  // A double click on an empty spot of the desktop.
  await page.mouse.dblclick(1100, 420);
  await page.waitForFunction(() => WindowManager.overviewState === 'ACTIVE', null, { timeout: 5000 });
  // The tiles settle into three columns and two rows (measured once the transitions end).
  const grid = await h.poll(() => page.evaluate(gridOf, ids), { timeout: 5000, what: 'a 3×2 grid of tiles' });
  assert.deepEqual(grid, [3, 2]);
  assert.equal(await page.evaluate(() => document.getElementById('desktopWindows').classList.contains('is-window-overview')), true);
  await h.screenshot(page, 'desktop-window-overview');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => WindowManager.overviewState === 'IDLE', null, { timeout: 5000 });
  assert.equal(await page.evaluate(() => document.querySelectorAll('.desktop-window.is-overview').length), 0);
  assert.equal(await page.evaluate(() => !!document.querySelector('.desktop-window-overview-backdrop')), false);

  // Again, and pick the first window by its tile.
  await page.evaluate(() => WindowManager.enterOverview());
  await page.waitForFunction(() => WindowManager.overviewState === 'ACTIVE', null, { timeout: 5000 });
  await h.poll(() => page.evaluate(gridOf, ids), { timeout: 5000, what: 'the tiles to settle again' });
  const first = await page.evaluate(() => {
    const r = WindowManager.get('w1').element.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.click(first.x, first.y);
  await page.waitForFunction(() => WindowManager.overviewState === 'IDLE', null, { timeout: 5000 });
  const top = await page.evaluate(() => {
    const all = [...WindowManager.windows.values()];
    return { active: WindowManager.activeId, top: all.sort((a, b) => b.zIndex - a.zIndex)[0].id };
  });
  assert.deepEqual(top, { active: 'w1', top: 'w1' });
  assert.deepEqual(await page.evaluate(() => window.__ov), ['overview-open', 'overview-ready', 'overview-close',
    'overview-open', 'overview-ready', 'overview-close']);

  // One window: it shakes and the overview stays idle.
  for (const id of ids.slice(1)) await page.evaluate((w) => WindowManager.close(w), id);
  await page.waitForFunction(() => WindowManager.windows.size === 1);
  assert.equal(await page.evaluate(() => WindowManager.enterOverview()), false);
  assert.equal(await page.evaluate(() => WindowManager.get('w1').element.classList.contains('is-overview-single-window-shake')), true);
  assert.equal(await page.evaluate(() => WindowManager.overviewState), 'IDLE');
  await page.evaluate(() => WindowManager.closeAll());
  await context.close();
});

test('a double click that starts on the desktop and ends on a window selects nothing there', async () => {
  const { context, page } = await desktopPage();
  await openTestWindow(page, 'text', { window: { width: 500, height: 300 } });
  const box = await page.evaluate(() => {
    const r = WindowManager.get('text').element.querySelector('.test-content').getBoundingClientRect();
    return { x: r.left + 12, y: r.top + 10 };
  });
  // The first click just outside the window, the second (a native double click) on its text.
  const outside = { x: box.x - 40, y: box.y };
  assert.equal(await page.evaluate(([x, y]) => !document.elementFromPoint(x, y).closest('.desktop-window'), [outside.x, outside.y]), true);
  await page.mouse.click(outside.x, outside.y);
  // The browser counts the press on the text as the second of a double click.
  await page.mouse.move(box.x, box.y);
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
  await new Promise((r) => setTimeout(r, 120));
  assert.equal(await page.evaluate(() => String(window.getSelection())), '');
  await page.evaluate(() => WindowManager.closeAll());
  await context.close();
});

test('daily tip: one notice per day, in one of two tabs opened together', async () => {
  const context = await h.newContext(env.browser, env.server, { dailyTips: true, reducedMotion: 'reduce' });
  const tips = [];
  await context.route(/\/@admin\/api\/tips$/, async (route) => {
    tips.push(Date.now());
    const res = await route.fetch();
    assert.equal(res.headers()['cache-control'], 'no-store');
    await route.fulfill({ response: res });
  });
  // Every notice that appears is recorded as it is inserted (it leaves again after 5 s).
  await context.addInitScript(() => {
    window.__tips = [];
    new MutationObserver((list) => list.forEach((m) => m.addedNodes.forEach((n) => {
      if (n.nodeType === 1 && n.classList.contains('daily-tip-notice')) {
        window.__tips.push({
          role: n.getAttribute('role'), label: n.getAttribute('aria-label'), live: n.getAttribute('aria-live'),
          text: n.querySelector('.daily-tip-content').textContent, close: n.querySelector('.daily-tip-close').title,
        });
      }
    }))).observe(document, { childList: true, subtree: true });
  });
  const a = await h.newPage(context);
  const b = await h.newPage(context);
  await Promise.all([signIn(context, a, env.server), signIn(context, b, env.server)]);
  const seen = await h.poll(async () => {
    const counts = [await a.evaluate(() => window.__tips.length), await b.evaluate(() => window.__tips.length)];
    return counts[0] + counts[1] > 0 ? counts : null;
  }, { timeout: 20000, what: 'the tip notice' });
  await new Promise((r) => setTimeout(r, 4000));
  const counts = [await a.evaluate(() => window.__tips.length), await b.evaluate(() => window.__tips.length)];
  assert.deepEqual(counts.slice().sort(), [0, 1], JSON.stringify(seen));
  const info = (await (counts[0] ? a : b).evaluate(() => window.__tips))[0];
  assert.deepEqual([info.role, info.label, info.live, info.close], ['status', '每日提示', 'polite', '关闭提示']);
  assert.ok(info.text.length > 0);
  // A later page load on the same day shows none.
  const c = await h.newPage(context);
  await signIn(context, c, env.server);
  await c.waitForFunction(() => Desktop.loaded);
  await new Promise((r) => setTimeout(r, 3600));
  assert.equal(await c.evaluate(() => window.__tips.length), 0);
  assert.equal(tips.length, 1);
  await context.close();
});
