// Dragging desktop icons and folder-window items with the mouse: merging two icons into
// a folder, inserting among the others, moving to free slots, into and out of folders,
// reordering inside a folder, and the drops that do nothing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { layoutStore, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const APPS = ['proxy', 'terminal', 'files', 'share', 'web', 'tunnel', 'docker', 'system', 'vra-apps'];

const link = (id, x, y, extra = {}) => Object.assign({
  id, type: 'custom-icon', name: id.toUpperCase(), links: [{ id: 'l', name: 'l', url: 'https://' + id + '.test', openMode: 'in-app' }],
  position: { x, y }, parentId: null,
}, extra);

// a, b, c, d down the first column; folder f (k1, k2, k3) at the top of the third; the
// applications hidden so that only these icons are drawn.
function layout(extra = {}) {
  const items = {
    a: link('a', 18, 22), b: link('b', 18, 136), c: link('c', 18, 250), d: link('d', 18, 364),
    f: { id: 'f', type: 'folder', name: '收藏', color: '#d29922', position: { x: 246, y: 22 }, parentId: null },
    k1: link('k1', 0, 0, { parentId: 'f' }), k2: link('k2', 0, 0, { parentId: 'f' }), k3: link('k3', 0, 0, { parentId: 'f' }),
  };
  APPS.forEach((a) => { items['system-app:' + a] = { id: 'system-app:' + a, type: 'system-app', appId: a, hidden: true, position: { x: 0, y: 0 }, parentId: null }; });
  return Object.assign({ items, order: { root: ['a', 'b', 'c', 'd', 'f'], f: ['k1', 'k2', 'k3'] } }, extra);
}

async function signedIn(initial = layout()) {
  const context = await h.newContext(env.browser, env.server, { viewport: { width: 1280, height: 768 }, reducedMotion: 'reduce' });
  const store = await layoutStore(context, initial);
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page, store };
}

// The centre of an icon's cell on the page (the icon layer starts at the page's corner).
const centre = (x, y) => ({ x: x + 52, y: y + 52 });

async function drag(page, from, to, { release = true, steps = 12 } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  if (release) await page.mouse.up();
}

const model = (page) => page.evaluate(() => JSON.parse(JSON.stringify(Desktop.config)));
const at = (c, id) => [c.items[id].position.x, c.items[id].position.y];

test('dropping an icon on another icon\'s centre makes a folder of both and starts renaming it', async () => {
  const { context, page } = await signedIn();
  await drag(page, centre(18, 250), centre(18, 136), { release: false });
  // While held: the ghost follows the pointer, the target shows the merge.
  const held = await page.evaluate(() => ({
    ghost: !!document.querySelector('body > .desktop-drag-ghost'), source: document.querySelector('[data-item-id="c"]').classList.contains('is-drag-source'),
    target: document.querySelector('.desktop-icon[data-item-id="b"]').className, preview: Desktop.dropPreview,
  }));
  assert.deepEqual(held, {
    ghost: true, source: true, target: 'desktop-icon is-drop-target is-merge-preview', preview: { kind: 'merge', valid: true, targetId: 'b' },
  });
  await h.screenshot(page, 'desktop-drag-merge');
  await page.mouse.up();
  const c = await model(page);
  const folder = Object.values(c.items).find((i) => i.type === 'folder' && i.id !== 'f');
  assert.equal(folder.name, '新建文件夹');
  assert.deepEqual(c.order[folder.id], ['c', 'b']);
  assert.deepEqual([c.items.b.parentId, c.items.c.parentId], [folder.id, folder.id]);
  assert.deepEqual(c.order.root.filter((id) => !id.startsWith('system-app:')), ['a', folder.id, 'd', 'f']);
  assert.deepEqual(at(c, folder.id), [18, 136]);
  assert.equal(await page.inputValue(`.desktop-icon[data-item-id="${folder.id}"] .desktop-icon-rename`), '新建文件夹');
  assert.equal(await page.$('.desktop-drag-ghost'), null);
  await page.keyboard.press('Enter');
  // A second merge takes the next name.
  await drag(page, centre(18, 364), centre(18, 22));
  const names = Object.values((await model(page)).items).filter((i) => i.type === 'folder').map((i) => i.name).sort();
  assert.deepEqual(names, ['收藏', '新建文件夹', '新建文件夹 1']);
  await context.close();
});

test('dropping a little below a neighbour inserts after it; the icons between shift along the used slots', async () => {
  const { context, page } = await signedIn();
  // 45 px below a's centre: outside the merge radius (31.2), inside the insertion radius (88.92).
  const to = { x: 70, y: 74 + 45 };
  await drag(page, centre(18, 364), to, { release: false });
  assert.deepEqual(await page.evaluate(() => Desktop.dropPreview), { kind: 'root-insert', valid: true, index: 1 });
  const shifted = await page.$$eval('.desktop-icon', (els) => Object.fromEntries(els.map((e) => [e.dataset.itemId, e.style.transform])));
  assert.deepEqual([shifted.a, shifted.b, shifted.c], ['', 'translate(0px, 114px)', 'translate(0px, 114px)']);
  assert.deepEqual(await page.$eval('.desktop-insert-placeholder', (el) => [el.style.left, el.style.top, el.getAttribute('aria-hidden')]), ['18px', '136px', 'true']);
  await page.mouse.up();
  const c = await model(page);
  assert.deepEqual(['a', 'd', 'b', 'c'].map((id) => at(c, id)), [[18, 22], [18, 136], [18, 250], [18, 364]]);
  assert.deepEqual(c.order.root.slice(0, 4), ['a', 'd', 'b', 'c']);
  assert.equal(await page.$('.desktop-insert-placeholder'), null);
  await context.close();
});

test('a press that moves under 4 px is a click; an empty slot far from the others takes the icon', async () => {
  const { context, page, store } = await signedIn();
  const from = centre(18, 22);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 3, from.y + 3);
  assert.equal(await page.evaluate(() => Desktop.dragState), null);
  await page.mouse.up();
  assert.equal(await page.getAttribute('.desktop-icon[data-item-id="a"]', 'class'), 'desktop-icon selected');
  assert.deepEqual(at(await model(page), 'a'), [18, 22]);
  // The centre of an empty slot away from every icon.
  await drag(page, from, centre(702, 364));
  const c = await model(page);
  assert.deepEqual(at(c, 'a'), [702, 364]);
  await h.poll(() => store.desktop && store.desktop.items.a.position.x === 702, { what: 'the move saved' });
  // A drop on the taskbar does nothing.
  await drag(page, centre(702, 364), { x: 640, y: 744 }, { release: false });
  assert.deepEqual(await page.evaluate(() => Desktop.dropPreview), { kind: 'invalid', reason: 'outside-drop-zone', valid: false });
  assert.equal(await page.evaluate(() => document.getElementById('desktop').classList.contains('is-drop-invalid')), true);
  await page.mouse.up();
  assert.deepEqual(at(await model(page), 'a'), [702, 364]);
  // A folder onto another folder or onto an icon: nothing.
  await drag(page, centre(246, 22), centre(18, 136));
  assert.deepEqual(at(await model(page), 'f'), [246, 22]);
  assert.equal((await model(page)).items.b.parentId, null);
  await context.close();
});

test('items leave a folder window onto the desktop, reorder inside it, and enter folders', async () => {
  const initial = layout();
  initial.items.g = { id: 'g', type: 'folder', name: '单个', position: { x: 132, y: 22 }, parentId: null };
  initial.items.solo = link('solo', 0, 0, { parentId: 'g' });
  initial.order.root.push('g');
  initial.order.g = ['solo'];
  const { context, page } = await signedIn(initial);
  await page.evaluate(() => FolderWindow.open('f'));
  const win = '.desktop-window[data-window-id="folder:f"]';
  await page.waitForSelector(`${win} .folder-item`);
  const box = async (id) => {
    const b = await page.locator(`${win} .folder-item[data-item-id="${id}"]`).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2, left: b.x + 8, right: b.x + b.width - 8 };
  };
  // k3 onto the left half of k1: before it.
  const k1 = await box('k1');
  await drag(page, await box('k3'), { x: k1.left, y: k1.y }, { release: false });
  assert.deepEqual(await page.evaluate(() => Desktop.dropPreview), { kind: 'reorder-folder', valid: true, targetId: 'k1', containerId: 'f', before: true });
  assert.notEqual(await page.$(`${win} .folder-insert-placeholder`), null);
  await page.mouse.up();
  assert.deepEqual((await model(page)).order.f, ['k3', 'k1', 'k2']);
  // An item onto its own folder's icon: nothing.
  await drag(page, await box('k2'), centre(246, 22));
  assert.deepEqual((await model(page)).order.f, ['k3', 'k1', 'k2']);
  // Out onto free desktop space: to the slot under the point.
  await drag(page, await box('k1'), { x: 1100, y: 650 });
  let c = await model(page);
  assert.equal(c.items.k1.parentId, null);
  assert.deepEqual(at(c, 'k1'), [1044, 592]);
  assert.deepEqual(c.order.f, ['k3', 'k2']);
  assert.ok(c.order.root.includes('k1'));
  // In the gap beside k1, over a slot k1 takes: the nearest free slot.
  await drag(page, await box('k2'), { x: 1039, y: 650 });
  c = await model(page);
  assert.equal(c.items.k2.parentId, null);
  assert.deepEqual(at(c, 'k2'), [930, 592]);
  // Onto a desktop icon: nothing.
  await drag(page, await box('k3'), centre(18, 22));
  assert.equal((await model(page)).items.k3.parentId, 'f');
  // Into another folder through its icon, and back through its window.
  await drag(page, await box('k3'), centre(132, 22));
  c = await model(page);
  assert.deepEqual([c.items.k3.parentId, c.order.g], ['g', ['solo', 'k3']]);
  assert.equal(await page.textContent(`${win} .folder-window-empty`), '文件夹为空');
  assert.equal(await page.$eval('.desktop-icon[data-item-id="f"] .folder-preview', (el) => el.className), 'folder-preview empty');
  // A desktop icon dropped on an open folder window moves into that folder.
  await drag(page, centre(18, 136), { x: 640, y: 400 });
  c = await model(page);
  assert.deepEqual([c.items.b.parentId, c.order.f], ['f', ['b']]);
  await h.screenshot(page, 'desktop-drag-folder');
  await context.close();
});

test('a resize of the browser window during a drag ends it without a drop', async () => {
  const { context, page } = await signedIn();
  await drag(page, centre(18, 22), centre(702, 364), { release: false });
  assert.ok(await page.$('.desktop-drag-ghost'));
  await page.setViewportSize({ width: 1200, height: 768 });
  await page.waitForFunction(() => !Desktop.dragState);
  assert.equal(await page.$('.desktop-drag-ghost'), null);
  await page.mouse.up();
  assert.deepEqual(at(await model(page), 'a'), [18, 22]);
  await context.close();
});

test('with auto-arrange on, dropping on an icon merges and dropping in the grid reorders', async () => {
  const initial = layout({ auto_arrange: true });
  const { context, page } = await signedIn(initial);
  const c0 = await model(page);
  assert.deepEqual(c0.order.root.slice(0, 5), ['a', 'b', 'c', 'd', 'f']);
  // a dropped far down the first column: after the others.
  await drag(page, centre(18, 22), centre(18, 592));
  const c = await model(page);
  assert.deepEqual(c.order.root.slice(0, 5), ['b', 'c', 'd', 'f', 'a']);
  assert.deepEqual(['b', 'c', 'd', 'f', 'a'].map((id) => at(c, id)), [[18, 22], [18, 136], [18, 250], [18, 364], [18, 478]]);
  // On an icon's centre: a folder of both, which takes the target's place.
  await drag(page, centre(18, 22), centre(18, 136));
  const m = await model(page);
  const folder = m.order.root[0];
  assert.deepEqual(m.order[folder], ['b', 'c']);
  assert.deepEqual(m.order.root.slice(0, 4), [folder, 'd', 'f', 'a']);
  assert.deepEqual([folder, 'd', 'f', 'a'].map((id) => at(m, id)), [[18, 22], [18, 136], [18, 250], [18, 364]]);
  await context.close();
});
