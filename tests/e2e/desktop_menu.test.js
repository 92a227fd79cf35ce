// The application and menu registries, the desktop's context menu (placement, submenus,
// keys) and the icon sets of the built-in applications (switching, fallbacks, the
// generated pictures).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { JSON_TYPE, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const menuLabels = (page, sel = '.ctx-menu:not(.ctx-submenu)') => page.$$eval(`${sel} > *`, (els) => els.map((e) => {
  if (e.classList.contains('ctx-sep')) return '---';
  const check = e.querySelector(':scope > .ctx-check').textContent;
  return (check ? check + ' ' : '') + e.querySelector(':scope > .ctx-label').textContent + (e.disabled ? ' (disabled)' : '');
}));

async function signedIn(options = {}) {
  const context = await h.newContext(env.browser, env.server, Object.assign({ reducedMotion: 'reduce' }, options));
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page };
}

test('AppRegistry: the ten applications in order, duplicates and missing names refused, Chinese collation', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  // A host with fnOS keeps the tenth application.
  await page.route(/\/@admin\/api\/session$/, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.data.fnos_supported = true;
    await route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify(body) });
  });
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  const got = await page.evaluate(() => {
    const out = { list: AppRegistry.list().map((a) => [a.id, a.name, a.order]) };
    const sys = AppRegistry.get('docker');
    out.docker = { type: sys.type, color: sys.color, window: sys.window, frozen: Object.isFrozen(sys), menu: sys.contextMenu.order };
    out.icon = AppRegistry.get('files').icon;
    out.fnosIcon = AppRegistry.get('fnos-apps').icon;
    const err = (f) => { try { f(); return null; } catch (e) { return e.message; } };
    out.dup = err(() => AppRegistry.register({ id: 'proxy', name: 'again' }));
    out.noName = err(() => AppRegistry.register({ id: 'x' }));
    out.noId = err(() => AppRegistry.register({ name: 'x' }));
    AppRegistry.register({ id: 'zz-b', name: '北京', order: 5 });
    AppRegistry.register({ id: 'zz-a', name: '安徽', order: 5 });
    out.collated = AppRegistry.list().slice(0, 2).map((a) => a.name);
    out.removed = [AppRegistry.unregister('zz-a'), AppRegistry.unregister('zz-b'), AppRegistry.unregister('zz-b')];
    out.defaults = (() => { const r = AppRegistry.register({ id: 'zz-c', name: 'c' }); AppRegistry.unregister('zz-c'); return [r.type, r.order, r.color]; })();
    return out;
  });
  assert.deepEqual(got.list, [
    ['proxy', '服务路由', 10], ['terminal', '本地终端', 20], ['files', '文件管理', 30], ['share', '外链分享', 40],
    ['web', '静态站点', 50], ['tunnel', '组网穿透', 60], ['docker', 'Docker管理', 70], ['system', '系统管理', 80],
    ['vra-apps', '应用中心', 85], ['fnos-apps', '肥牛应用', 90],
  ]);
  assert.deepEqual(got.docker, {
    type: 'system', color: '#2496ed', window: { width: 1200, height: 780, minWidth: 760, minHeight: 520 }, frozen: true, menu: 25,
  });
  assert.match(got.icon, /^<img class="app-icon-image desktop-icon-image" src="icons\/apps\/v2\/files\.webp"/);
  assert.match(got.fnosIcon, /src="icons\/apps\/fnlogo\.webp"/);
  assert.equal(got.dup, 'Duplicate desktop app: proxy');
  assert.equal(got.noName, 'Desktop app requires id and name');
  assert.equal(got.noId, 'Desktop app requires id and name');
  assert.deepEqual(got.collated, ['安徽', '北京']);
  assert.deepEqual(got.removed, [true, true, false]);
  assert.deepEqual(got.defaults, ['system', 100, '#58a6ff']);
  await context.close();
});

test('DesktopMenuRegistry: checks, filters, application menus and separator rules', async () => {
  const { context, page } = await signedIn();
  const got = await page.evaluate(() => {
    const R = DesktopMenuRegistry;
    const err = (f) => { try { f(); return null; } catch (e) { return e.message; } };
    const out = {};
    out.errors = [
      err(() => R.register({ target: 'item', items: [] })),
      err(() => R.register({ id: 't', items: [] })),
      err(() => R.register({ id: 't', target: 'window', items: [] })),
      err(() => R.register({ id: 't', target: 'item' })),
      err(() => R.register({ id: 'system.item', target: 'item', items: [] })),
    ];
    out.same = MenuRegistry === R;
    R.register({ id: 't.files', target: 'item', appId: 'files', items: [{ label: '只属于文件', order: 1 }] });
    R.register({ id: 't.late', target: '*', order: 100, items: [{ label: '最后' }] });
    R.register({
      id: 't.seps', target: 'desktop', order: 200,
      items: [{ separator: true }, { label: '', order: 1 }, { label: () => null, order: 2 }, { separator: true, order: 3 }, { separator: true, order: 4 }],
    });
    const item = (appId) => ({ id: 'system-app:' + appId, type: 'system-app', appId });
    const labels = (list) => list.map((e) => (e.separator ? '---' : e.label));
    const ctx = (appId) => ({ desktop: Desktop, item: item(appId), definition: Desktop.definitionFor(item(appId)) });
    out.files = labels(R.resolve('item', ctx('files')));
    out.web = labels(R.resolve('item', ctx('web')));
    // An application menu record of order 25 sits between order 0 and order 100.
    out.terminal = labels(R.resolve('item', ctx('terminal')));
    out.desktop = labels(R.resolve('desktop', { desktop: Desktop }));
    // A custom icon's alternative links, in link order, named or by address.
    const custom = { id: 'custom-icon:x', type: 'custom-icon', name: '链接', parentId: 'folder:1',
      links: [{ url: 'https://a.test' }, { name: '乙', url: 'https://b.test' }, { name: '空', url: '' }, { url: 'https://c.test' }] };
    const menu = R.resolve('item', { desktop: Desktop, item: custom, definition: Desktop.definitionFor(custom) });
    out.custom = labels(menu);
    out.backups = labels(menu.find((e) => e.label === '备用链接').children);
    out.danger = menu.find((e) => e.label === '删除').danger;
    out.listed = R.list('item').map((e) => e.id);
    ['t.files', 't.late', 't.seps'].forEach((id) => R.unregister(id));
    return out;
  });
  assert.deepEqual(got.errors, [
    'Desktop menu contribution requires id', 'Unsupported desktop menu target: undefined', 'Unsupported desktop menu target: window',
    'Desktop menu contribution requires items', 'Duplicate desktop menu contribution: system.item',
  ]);
  assert.equal(got.same, true);
  assert.ok(got.files.includes('只属于文件') && !got.web.includes('只属于文件'));
  assert.deepEqual(got.terminal, ['打开', '固定到任务栏', '---', '移除', '---', '新建终端', '---', '最后']);
  assert.deepEqual(got.desktop.slice(-3), ['启用桌面监控', '---', '最后'], 'no trailing or doubled separators');
  assert.deepEqual(got.listed, ['system.item', 't.files', 't.late']);
  assert.deepEqual(got.custom, ['打开', '编辑图标', '重命名', '固定到任务栏', '移出文件夹', '备用链接', '---', '删除', '---', '最后']);
  assert.deepEqual(got.backups, ['https://a.test', '乙', 'https://c.test']);
  assert.equal(got.danger, true);
  await context.close();
});

test('background menu: entries, the icon-size submenu, keys, and the 6 px margin at the corner', async () => {
  const { context, page } = await signedIn();
  await page.mouse.click(700, 420, { button: 'right' });
  await page.waitForSelector('.ctx-menu');
  assert.deepEqual(await menuLabels(page), [
    '新建文件夹', '新建自定义图标', '---', '刷新', '自动排列图标', '图标大小', '主题样式', '桌面背景', '✓ 启用桌面监控',
  ]);
  assert.equal(await page.$eval('.ctx-menu', (m) => [m.getAttribute('role'), m.className].join(' ')), 'menu ctx-menu desktop-menu');
  assert.equal(await page.getAttribute('[data-menu-id="desktop-monitor-toggle"]', 'aria-checked'), 'true');
  // The first row has the focus; the arrows move through enabled rows, wrapping.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '新建文件夹');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '✓启用桌面监控');
  await page.keyboard.press('Home');
  for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.ctx-label').textContent), '图标大小');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await menuLabels(page, '.ctx-submenu'), ['超小', '小', '✓ 中', '大', '特大']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '超小');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.isVisible('.ctx-submenu'), false);
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.ctx-label').textContent), '图标大小');
  await page.keyboard.press('ArrowRight');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.$('.ctx-menu'), null, 'choosing closes the menu');
  assert.equal(await page.getAttribute('#desktopPage', 'data-icon-size'), 'large');
  assert.equal(await page.$eval('#desktopPage', (el) => getComputedStyle(el).getPropertyValue('--desktop-cell').trim()), '120px');
  await page.mouse.click(700, 420, { button: 'right' });
  await page.hover('.ctx-item:has-text("图标大小")');
  assert.deepEqual(await menuLabels(page, '.ctx-submenu'), ['超小', '小', '中', '✓ 大', '特大']);
  // The submenu opens at the row's right edge − 2 px, 5 px above it.
  const [row, sub] = await Promise.all([page.locator('.ctx-item:has-text("图标大小")').first().boundingBox(), page.locator('.ctx-submenu').boundingBox()]);
  assert.equal(Math.round(sub.x), Math.round(row.x + row.width - 2));
  assert.equal(Math.round(sub.y), Math.round(row.y - 5));
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.ctx-menu'), null);

  // Near the bottom-right corner the menu is pulled inside with a 6 px margin.
  const vp = page.viewportSize();
  await page.mouse.click(vp.width - 3, vp.height - 60, { button: 'right' });
  const box = await page.locator('.ctx-menu:not(.ctx-submenu)').boundingBox();
  assert.ok(Math.abs(box.x + box.width - (vp.width - 6)) <= 1, JSON.stringify(box));
  assert.ok(box.y + box.height <= vp.height - 6 + 1, JSON.stringify(box));
  // A press outside closes it; so does Tab.
  await page.mouse.click(300, 300);
  assert.equal(await page.$('.ctx-menu'), null);
  await page.evaluate(() => Desktop.openBackgroundMenu(5000, 5000));
  const corner = await page.locator('.ctx-menu:not(.ctx-submenu)').boundingBox();
  assert.ok(Math.abs(corner.x + corner.width - (vp.width - 6)) <= 1, JSON.stringify(corner));
  assert.ok(Math.abs(corner.y + corner.height - (vp.height - 6)) <= 1, JSON.stringify(corner));
  await page.keyboard.press('Tab');
  assert.equal(await page.$('.ctx-menu'), null);

  // The monitor switch toggles and the menu shows it.
  await page.mouse.click(700, 420, { button: 'right' });
  await page.click('[data-menu-id="desktop-monitor-toggle"]');
  assert.equal(await page.evaluate(() => Desktop.isMonitorEnabled()), false);
  await page.mouse.click(700, 420, { button: 'right' });
  assert.equal(await page.getAttribute('[data-menu-id="desktop-monitor-toggle"]', 'data-checked'), 'false');
  await h.screenshot(page, 'desktop-background-menu');
  await page.keyboard.press('Escape');
  // No menu on the system monitor; the browser's own menu is suppressed there too.
  const prevented = await page.evaluate(() => {
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    document.getElementById('desktopSystemMonitor').dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(prevented, true);
  assert.equal(await page.$('.ctx-menu'), null);
  await context.close();
});

test('icon menu: the application entry is disabled until its window is open; a failing action is logged', async () => {
  const { context, page } = await signedIn();
  await page.click('.desktop-icon[data-item-id="system-app:terminal"]', { button: 'right' });
  assert.deepEqual(await menuLabels(page), ['打开', '固定到任务栏', '---', '移除', '---', '新建终端 (disabled)']);
  await page.keyboard.press('Escape');
  await page.evaluate(() => openDesktopApp('terminal'));
  await page.click('.desktop-icon[data-item-id="system-app:terminal"]', { button: 'right' });
  assert.deepEqual((await menuLabels(page)).slice(-1), ['新建终端']);
  // Windows announce their opening as a page resize; the desktop's size did not change, so
  // the menu just opened stays.
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  await h.delay(400);
  assert.deepEqual((await menuLabels(page)).slice(-1), ['新建终端']);
  // The module's function is called only when the page defines it.
  await page.evaluate(() => { window.newTerminal = () => { throw new Error('boom'); }; });
  await page.click('.ctx-item:has-text("新建终端")');
  assert.equal(await page.$('.ctx-menu'), null);
  assert.ok(page.consoleErrors.some((e) => e.startsWith('[desktop-menu]')), page.consoleErrors.join('\n'));
  // 打开 launches; 移除 hides the icon; the start menu offers it back.
  await page.evaluate(() => WindowManager.close('terminal'));
  await page.click('.desktop-icon[data-item-id="system-app:web"]', { button: 'right' });
  await page.click('.ctx-item:has-text("移除")');
  assert.equal(await page.$('.desktop-icon[data-item-id="system-app:web"]'), null);
  await page.click('#taskbarStartButton');
  await page.click('.taskbar-start-restore[data-desktop-restore="web"]');
  assert.notEqual(await page.$('.desktop-icon[data-item-id="system-app:web"]'), null);
  await page.keyboard.press('Escape');
  await page.dblclick('.desktop-icon[data-item-id="system-app:share"]');
  await page.waitForSelector('.desktop-window[data-window-id="share"]');
  await context.close();
});

test('AppIcons: normalise, addresses, markup, switching sets, pinned previews, fallbacks', async () => {
  const { context, page } = await signedIn();
  const got = await page.evaluate(() => ({
    norm: [AppIcons.normalize(' V3 '), AppIcons.normalize('v7'), AppIcons.normalize(null)],
    selected: AppIcons.selected(),
    url: [AppIcons.url('files'), AppIcons.url('system', 'V5'), AppIcons.url('fnos-apps'), AppIcons.fallbackURL('web')],
    unknown: AppIcons.markup('unknown'),
    list: AppIcons.list().map((e) => e.file),
    pinned: AppIcons.markup('docker', 'x', 'v6'),
    escaped: AppIcons.markup('web', 'a"b'),
  }));
  assert.deepEqual(got.norm, ['v3', 'v1', 'v1']);
  assert.equal(got.selected, 'v2');
  assert.deepEqual(got.url, ['icons/apps/v2/files.webp', 'icons/apps/v5/system-status.webp', '', 'icons/apps/v1/web.webp']);
  assert.equal(got.unknown, '');
  assert.deepEqual(got.list, ['app-store.webp', 'proxy.webp', 'terminal.webp', 'files.webp', 'share.webp', 'web.webp',
    'tunnel.webp', 'docker.webp', 'system-status.webp']);
  assert.equal(got.pinned, '<img class="app-icon-image x" src="icons/apps/v6/docker.webp" alt="" title="Docker 管理" loading="eager" ' +
    'decoding="async" draggable="false" data-app-icon="docker" data-icon-set="v6" data-fallback-src="icons/apps/v1/docker.webp" data-icon-set-pinned="1">');
  assert.match(got.escaped, /class="app-icon-image a&quot;b"/);

  // Switching: unpinned pictures follow, a pinned preview keeps its set, one event.
  const switched = await page.evaluate(() => {
    const preview = document.createElement('div');
    preview.innerHTML = AppIcons.markup('docker', 'preview', 'v3');
    document.body.appendChild(preview);
    const events = [];
    window.addEventListener('vorna:appiconschange', (e) => events.push(e.detail));
    const same = AppIcons.setSelected('v2');
    const next = AppIcons.setSelected('v4');
    return {
      same, next, events,
      desktop: document.querySelector('.desktop-icon[data-item-id="system-app:files"] img').getAttribute('src'),
      preview: preview.querySelector('img').getAttribute('src'),
    };
  });
  assert.deepEqual(switched, {
    same: 'v2', next: 'v4', events: [{ set: 'v4', previous: 'v2' }],
    desktop: 'icons/apps/v4/files.webp', preview: 'icons/apps/v3/docker.webp',
  });

  // A missing v5 file falls back to v1; when that fails too, the glyph replaces the image.
  const missing = (route) => route.fulfill({ status: 404, body: '' });
  await page.route(/\/icons\/apps\/v5\/(files|terminal)\.webp$/, missing);
  await page.route(/\/icons\/apps\/v1\/terminal\.webp$/, missing);
  await page.evaluate(() => AppIcons.setSelected('v5'));
  const img = '.desktop-icon[data-item-id="system-app:files"] .desktop-icon-art';
  await page.waitForFunction((sel) => {
    const i = document.querySelector(sel + ' img');
    return i && i.dataset.appIconFallback === '1' && i.complete && i.naturalWidth > 0;
  }, img);
  assert.equal(await page.getAttribute(`${img} img`, 'src'), 'icons/apps/v1/files.webp');
  await page.waitForSelector('.desktop-icon[data-item-id="system-app:terminal"] .app-icon-fallback svg');
  await h.screenshot(page, 'desktop-icon-fallbacks');
  await context.close();
});

test('the generated pictures: six sets of nine WebP images at their sizes, and the fnOS placeholder', async () => {
  const size = (buf) => {
    // RIFF....WEBP, then a VP8 / VP8L / VP8X chunk.
    assert.equal(buf.toString('ascii', 0, 4), 'RIFF');
    assert.equal(buf.toString('ascii', 8, 12), 'WEBP');
    const kind = buf.toString('ascii', 12, 16);
    if (kind === 'VP8X') return [1 + buf.readUIntLE(24, 3), 1 + buf.readUIntLE(27, 3)];
    if (kind === 'VP8L') {
      const b = buf.readUInt32LE(21);
      return [1 + (b & 0x3fff), 1 + ((b >> 14) & 0x3fff)];
    }
    return [buf.readUInt16LE(26) & 0x3fff, buf.readUInt16LE(28) & 0x3fff];
  };
  const files = ['app-store', 'docker', 'files', 'proxy', 'share', 'system-status', 'terminal', 'tunnel', 'web'];
  for (const set of ['v1', 'v2', 'v3', 'v4', 'v5', 'v6']) {
    for (const f of files) {
      const res = await fetch(`${env.server.admin}icons/apps/${set}/${f}.webp`);
      assert.equal(res.status, 200, `${set}/${f}`);
      assert.match(res.headers.get('content-type'), /^image\/webp/);
      const px = set === 'v3' ? 512 : 256;
      assert.deepEqual(size(Buffer.from(await res.arrayBuffer())), [px, px], `${set}/${f}`);
    }
  }
  const logo = await fetch(`${env.server.admin}icons/apps/fnlogo.webp`);
  assert.deepEqual(size(Buffer.from(await logo.arrayBuffer())), [1254, 1254]);
});
