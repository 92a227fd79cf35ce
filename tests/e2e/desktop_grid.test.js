// The desktop grid and its icons: slots of the five icon sizes, collisions, screens that
// shrink, auto-arrange, icon art (folder previews, image fallbacks), selection, renaming,
// folders and folder windows, pins and deleting.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { layoutStore, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

// A 1280 x 720 stage: the page less the 48 px taskbar.
async function signedIn({ initial = null, viewport = { width: 1280, height: 768 } } = {}) {
  const context = await h.newContext(env.browser, env.server, { viewport, reducedMotion: 'reduce' });
  const store = await layoutStore(context, initial);
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page, store };
}

const link = (id, name, x, y, extra = {}) => Object.assign({
  id, type: 'custom-icon', name, links: [{ id: 'l', name: 'l', url: 'https://' + id + '.test', openMode: 'in-app' }],
  position: { x, y }, parentId: null,
}, extra);

function icons(page) {
  return page.$$eval('#desktopIcons .desktop-icon', (els) => els.map((e) => ({
    id: e.dataset.itemId, x: parseFloat(e.style.left), y: parseFloat(e.style.top), label: e.querySelector('.desktop-icon-label').textContent,
  })));
}

function addFolders(page, n) {
  return page.evaluate((count) => {
    const ids = [];
    for (let i = 0; i < count; i++) ids.push(Desktop.createFolder());
    document.activeElement.blur();
    return ids;
  }, n);
}

test('medium icons on 1280 x 720: 11 columns and 6 rows filled column by column; extra-small: 15 x 8', async () => {
  const { context, page } = await signedIn();
  const bounds = await page.evaluate(() => Desktop.rootGridBounds());
  assert.deepEqual(bounds, { maxColumn: 10, maxRow: 5, lastRowCompressed: false, maxX: 1158, maxY: 592 });
  // The nine applications fill the first column, then the second.
  const apps = await icons(page);
  assert.deepEqual(apps.map((i) => [i.x, i.y]), [[18, 22], [18, 136], [18, 250], [18, 364], [18, 478], [18, 592], [132, 22], [132, 136], [132, 250]]);
  // New folders take the first free slots until all 66 are used; the 67th lies beyond.
  await addFolders(page, 58);
  const all = await icons(page);
  const slots = new Set(all.slice(0, 66).map((i) => `${i.x}:${i.y}`));
  assert.equal(slots.size, 66);
  const xs = [...new Set(all.slice(0, 66).map((i) => i.x))].sort((a, b) => a - b);
  assert.deepEqual(xs, [18, 132, 246, 360, 474, 588, 702, 816, 930, 1044, 1158]);
  assert.deepEqual([all[66].x, all[66].y], [1272, 22]);
  assert.equal(all[9].label, '新建文件夹');
  assert.equal(all[10].label, '新建文件夹 1');
  // A compressed last row at a height of 690.
  await page.setViewportSize({ width: 1280, height: 738 });
  assert.deepEqual(await page.evaluate(() => Desktop.rootGridBounds()), { maxColumn: 10, maxRow: 5, lastRowCompressed: true, maxX: 1158, maxY: 582 });
  await page.setViewportSize({ width: 1280, height: 768 });
  // Switching the size snaps every icon to the new grid.
  await page.evaluate(() => Desktop.setIconSize('xsmall'));
  assert.equal(await page.getAttribute('#desktopPage', 'data-icon-size'), 'xsmall');
  assert.equal(await page.$eval('#desktopPage', (el) => el.style.getPropertyValue('--desktop-cell')), '69px');
  const snapped = await icons(page);
  assert.deepEqual(snapped.slice(0, 3).map((i) => [i.x, i.y]), [[18, 22], [18, 110], [18, 286]]);
  await context.close();
  // Extra-small icons from the start: 15 columns and 8 rows.
  const next = await signedIn({ initial: { icon_size: 'xsmall', items: {}, order: { root: [] } } });
  const xs2 = await next.page.evaluate(() => Desktop.rootGridBounds());
  assert.deepEqual([xs2.maxColumn + 1, xs2.maxRow + 1, xs2.maxX, xs2.maxY], [15, 8, 1124, 638]);
  const small = await icons(next.page);
  assert.deepEqual(small.map((i) => [i.x, i.y]), [[18, 22], [18, 110], [18, 198], [18, 286], [18, 374], [18, 462], [18, 550], [18, 638], [97, 22]]);
  await h.screenshot(next.page, 'desktop-grid-xsmall');
  await next.context.close();
});

test('collisions, a shrinking window and auto-arrange', async () => {
  const initial = {
    items: {
      a: link('a', 'A', 18, 22), b: link('b', 'B', 20, 30), c: link('c', 'C', 1158, 136), d: link('d', 'D', 360, 250),
    },
    order: { root: ['a', 'b', 'c', 'd'] },
  };
  const { context, page } = await signedIn({ initial });
  const pos = () => page.evaluate(() => Object.fromEntries(['a', 'b', 'c', 'd'].map((k) => [k, [Desktop.config.items[k].position.x, Desktop.config.items[k].position.y]])));
  let p = await pos();
  // b shares a's slot: a keeps it, b takes the first free slot from its own index (1).
  assert.deepEqual(p.a, [18, 22]);
  assert.deepEqual(p.b, [18, 136]);
  assert.deepEqual(p.c, [1158, 136]);
  // The window shrinks: c lies right of the last column and moves to the first free slot
  // from its index; widening again does not bring it back.
  await page.setViewportSize({ width: 900, height: 768 });
  await page.waitForFunction(() => Desktop.config.items.c.position.x < 900);
  p = await pos();
  assert.deepEqual(p.c, [18, 250]);
  await page.setViewportSize({ width: 1280, height: 768 });
  // The icons are laid out again once the layer is as wide as the page.
  await page.waitForFunction(() => Desktop.iconLayer.style.minWidth === '1280px');
  assert.deepEqual((await pos()).c, [18, 250]);
  // Auto-arrange compacts in visual order; deleting closes the gap.
  await page.evaluate(() => Desktop.toggleAutoArrange());
  const order = await page.evaluate(() => Desktop.config.order.root.slice(0, 4));
  assert.deepEqual(order, ['a', 'b', 'c', 'system-app:proxy']);
  const arranged = await icons(page);
  assert.deepEqual(arranged.slice(0, 7).map((i) => [i.x, i.y]), [[18, 22], [18, 136], [18, 250], [18, 364], [18, 478], [18, 592], [132, 22]]);
  await page.evaluate(() => Desktop.deleteItem('b'));
  const after = await icons(page);
  assert.deepEqual(after.slice(0, 2).map((i) => [i.id, i.x, i.y]), [['a', 18, 22], ['c', 18, 136]]);
  assert.equal(after.find((i) => i.id === 'd').x, 132);
  await context.close();
});

test('新建文件夹 names, renaming in place, Escape, and the selection', async () => {
  const { context, page } = await signedIn();
  await page.click('#desktop', { button: 'right', position: { x: 700, y: 400 } });
  await page.click('.ctx-item:has-text("新建文件夹")');
  const input = '.desktop-icon .desktop-icon-rename';
  await page.waitForSelector(input);
  assert.equal(await page.$eval(input, (el) => [el.value, el === document.activeElement, el.selectionEnd - el.selectionStart, el.maxLength, el.getAttribute('aria-label')].join('|')),
    '新建文件夹|true|5|200|重命名');
  await page.keyboard.press('Escape');
  assert.equal(await page.$(input), null);
  const first = (await icons(page)).find((i) => i.label === '新建文件夹');
  assert.ok(first);
  const second = await page.evaluate(() => Desktop.createFolder());
  await page.waitForSelector(input);
  assert.equal(await page.inputValue(input), '新建文件夹 1');
  await page.fill(input, '  照片  ');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate((id) => Desktop.config.items[id].name, second), '照片');
  // An empty name or Escape restores the label.
  await page.evaluate((id) => Desktop.beginRename(id), second);
  await page.fill(input, '   ');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent(`.desktop-icon[data-item-id="${second}"] .desktop-icon-label`), '照片');
  await page.focus(`.desktop-icon[data-item-id="${second}"]`);
  await page.keyboard.press('F2');
  await page.fill(input, '别的');
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent(`.desktop-icon[data-item-id="${second}"] .desktop-icon-label`), '照片');
  // System icons are never renamed.
  assert.equal(await page.evaluate(() => Desktop.beginRename('system-app:files')), false);
  // Selection: click, Ctrl-click, a press on empty desktop.
  await page.click('.desktop-icon[data-item-id="system-app:files"]');
  await page.click('.desktop-icon[data-item-id="system-app:web"]', { modifiers: ['Control'] });
  const sel = () => page.$$eval('.desktop-icon.selected', (els) => els.map((e) => e.dataset.itemId + ':' + e.getAttribute('aria-selected')));
  assert.deepEqual(await sel(), ['system-app:files:true', 'system-app:web:true']);
  await page.mouse.click(900, 600);
  assert.deepEqual(await sel(), []);
  await context.close();
});

test('folder previews, a folder window, and deleting a folder frees its children onto free slots', async () => {
  const kids = ['k1', 'k2', 'k3', 'k4', 'k5', 'k6'];
  const items = { f: { id: 'f', type: 'folder', name: '收藏', color: '#d29922', position: { x: 246, y: 22 } } };
  kids.forEach((k, i) => { items[k] = link(k, k.toUpperCase(), 0, 0, { parentId: 'f', color: ['#111111', '#222222', '#333333'][i % 3] }); });
  const { context, page, store } = await signedIn({ initial: { items, order: { root: ['f'], f: kids } } });
  const preview = await page.$eval('.desktop-icon[data-item-id="f"] .folder-preview', (el) => ({
    cls: el.className, cells: [...el.children].map((c) => c.className + '|' + c.textContent),
  }));
  assert.equal(preview.cls, 'folder-preview count-more');
  assert.deepEqual(preview.cells, ['folder-cell|', 'folder-cell|', 'folder-cell|', 'folder-cell more|+3']);
  // The window lists the children in folder order; opening again restores it.
  await page.dblclick('.desktop-icon[data-item-id="f"]');
  const win = '.desktop-window[data-window-id="folder:f"]';
  await page.waitForSelector(`${win} .folder-window-grid`);
  assert.deepEqual(await page.$$eval(`${win} .folder-item`, (els) => els.map((e) => e.dataset.itemId)), kids);
  assert.equal(await page.textContent(`${win} .desktop-window-title-label`), '收藏');
  assert.equal(await page.evaluate(() => WindowManager.get('folder:f').definition.kind), 'folder');
  await page.evaluate(() => WindowManager.minimize('folder:f'));
  await page.evaluate(() => FolderWindow.open('f'));
  assert.equal(await page.evaluate(() => [WindowManager.snapshot().length, WindowManager.get('folder:f').isMinimized()].join()), '1,false');
  await h.screenshot(page, 'desktop-folder-window');
  // Renaming the folder renames its window; a rename box in the window survives a change.
  await page.evaluate(() => Desktop.renameItem('f', '相册'));
  assert.equal(await page.textContent(`${win} .desktop-window-title-label`), '相册');
  await page.click(`${win} .folder-item[data-item-id="k2"]`);
  await page.keyboard.press('F2');
  await page.waitForSelector(`${win} .folder-item-rename`);
  await page.evaluate(() => Desktop.mutate((c) => { c.pins.push('app:files'); }, { render: false }));
  assert.notEqual(await page.$(`${win} .folder-item-rename`), null);
  await page.fill(`${win} .folder-item-rename`, '第二');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent(`${win} .folder-item[data-item-id="k2"] .folder-item-label`), '第二');
  // All children hidden: "文件夹为空".
  await page.evaluate(() => Desktop.mutate((c) => { ['k1', 'k2', 'k3', 'k4', 'k5', 'k6'].forEach((k) => { c.items[k].hidden = true; }); }));
  assert.equal(await page.textContent(`${win} .folder-window-empty`), '文件夹为空');
  assert.equal(await page.$eval('.desktop-icon[data-item-id="f"] .folder-preview', (el) => el.className), 'folder-preview empty');
  await page.evaluate(() => Desktop.mutate((c) => { ['k1', 'k2', 'k3', 'k4', 'k5', 'k6'].forEach((k) => { c.items[k].hidden = false; }); }));
  // Deleting: the confirmation with the folder's art, then the children on the first
  // free slots in folder order, the folder's window closed.
  await page.click('.desktop-icon[data-item-id="f"]', { button: 'right' });
  await page.click('.ctx-item:has-text("删除")');
  await page.waitForSelector('.dlg-card .dlg-preview');
  assert.equal(await page.textContent('.dlg-card .dlg-description'), '删除后文件夹不再保留，内部项目会恢复到桌面。');
  await page.click('.dlg-card button:has-text("删除")');
  await page.waitForFunction(() => !Desktop.config.items.f);
  const free = await page.evaluate(() => ['k1', 'k2', 'k3', 'k4', 'k5', 'k6'].map((k) => {
    const it = Desktop.config.items[k];
    return [it.parentId, it.position.x, it.position.y];
  }));
  // (the applications took the slots from index 1 on; the folder keeps its slot until
  // its children are placed)
  assert.deepEqual(free, [[null, 18, 22], [null, 132, 478], [null, 132, 592], [null, 246, 136], [null, 246, 250], [null, 246, 364]]);
  await page.waitForFunction(() => !WindowManager.has('folder:f'));
  await h.poll(() => store.desktop && !store.desktop.items.f, { what: 'the deletion saved' });
  await context.close();
});

test('icon art: images by mode, a broken image falls back once, fnOS glyphs, unsafe markup dropped', async () => {
  const initial = {
    items: {
      up: link('up', 'Up', 18, 22, { imageMode: 'upload', imageAsset: '0123456789abcdef0123456789abcdef.png' }),
      auto: link('auto', 'Auto', 18, 136, { imageMode: 'auto', autoIconAsset: 'a'.repeat(64) + '.png' }),
      bound: link('bound', 'Bound', 18, 250, { metadata: { fnos: { appId: 'photos', followApp: true, syncName: true, syncIcon: true } } }),
      legacy: { id: 'legacy', type: 'app', name: 'Legacy', icon: '<svg onload="window.__pwned=1"><path d="M1 1"/></svg><script>window.__pwned=2</script>', position: { x: 18, y: 364 } },
      shortcut: { id: 'shortcut', type: 'filesystem-shortcut', name: 'etc', position: { x: 18, y: 478 }, metadata: { targetPath: '/etc', targetType: 'folder' } },
    },
    order: { root: ['up', 'auto', 'bound', 'legacy', 'shortcut'] },
  };
  const context = await h.newContext(env.browser, env.server, { viewport: { width: 1280, height: 768 } });
  await layoutStore(context, initial);
  let assetHits = 0;
  await context.route(/\/api\/desktop\/assets\//, (route) => { assetHits++; return route.fulfill({ status: 404, body: '' }); });
  await context.route(/\/api\/icons\//, (route) => route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>' }));
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  const art = (id) => page.$eval(`.desktop-icon[data-item-id="${id}"] .desktop-icon-art`, (el) => el.innerHTML);
  await page.waitForSelector('.desktop-icon[data-item-id="up"] .desktop-icon-art.is-image-fallback svg');
  assert.equal(assetHits, 1);
  assert.match(await art('auto'), /<img class="desktop-icon-image" src="\/@admin\/api\/icons\/a{64}\.png" alt="" loading="lazy" decoding="async" draggable="false" referrerpolicy="no-referrer"/);
  assert.match(await art('bound'), /<rect x="4" y="4" width="7"/);
  const legacy = await art('legacy');
  assert.ok(!/onload|script/.test(legacy), legacy);
  assert.match(legacy, /<path d="M1 1">/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(await art('shortcut'), /M9\.5 16l4-4/);
  // The fallback is not retried until the next drawing.
  await page.waitForTimeout(200);
  assert.equal(assetHits, 1);
  assert.equal(await page.evaluate(() => typeof DesktopFolderGlyph === 'string' && DesktopFolderGlyph.startsWith('<svg')), true);
  await context.close();
});

test('pins through the icon menu; Enter, Delete and the menu key on an icon', async () => {
  const initial = { items: { x: link('x', 'X', 246, 22) }, order: { root: ['x'] } };
  const { context, page } = await signedIn({ initial });
  await page.click('.desktop-icon[data-item-id="x"]', { button: 'right' });
  await page.click('.ctx-item:has-text("固定到任务栏")');
  await page.click('.desktop-icon[data-item-id="system-app:files"]', { button: 'right' });
  await page.click('.ctx-item:has-text("固定到任务栏")');
  assert.deepEqual(await page.evaluate(() => Desktop.config.pins), ['item:x', 'app:files']);
  assert.deepEqual(await page.$$eval('#taskbarRunning .taskbar-task', (els) => els.map((e) => e.dataset.pinKey)), ['item:x', 'app:files']);
  await page.click('.desktop-icon[data-item-id="x"]', { button: 'right' });
  assert.ok(await page.$('.ctx-item:has-text("从任务栏取消固定")'));
  await page.keyboard.press('Escape');
  // Keys: the menu key opens the icon's menu at the icon; Delete asks; Enter opens.
  await page.focus('.desktop-icon[data-item-id="x"]');
  await page.keyboard.press('Shift+F10');
  await page.waitForSelector('.ctx-menu');
  await page.keyboard.press('Escape');
  await page.focus('.desktop-icon[data-item-id="x"]');
  await page.keyboard.press('Delete');
  await page.waitForSelector('.dlg-card:has-text("是否删除自定义桌面图标？")');
  await page.click('.dlg-card button:has-text("删除")');
  await page.waitForFunction(() => !Desktop.config.items.x);
  assert.deepEqual(await page.evaluate(() => Desktop.config.pins), ['app:files']);
  await page.focus('.desktop-icon[data-item-id="system-app:share"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.desktop-window[data-window-id="share"]');
  await context.close();
});

test('single-click mode opens on one click but not after a drag', async () => {
  const { context, page } = await signedIn();
  await page.evaluate(() => { VornaSettings.get = () => ({ desktop_icon_open_mode: 'single' }); });
  const box = await page.locator('.desktop-icon[data-item-id="system-app:terminal"]').boundingBox();
  await page.mouse.move(box.x + 50, box.y + 40);
  await page.mouse.down();
  await page.mouse.move(box.x + 50, box.y + 100, { steps: 5 });
  await page.mouse.move(box.x + 50, box.y + 45, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => WindowManager.has('terminal')), false);
  await page.waitForTimeout(1100);
  await page.click('.desktop-icon[data-item-id="system-app:terminal"]');
  await page.waitForSelector('.desktop-window[data-window-id="terminal"]');
  await context.close();
});
