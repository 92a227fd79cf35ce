// The file manager window against a real server and a temporary folder: windows and
// their keys, views and stored settings, the path bar and folder tree, selection,
// item operations through the menus and dialogs, copy and move with name clashes,
// dragging between windows, the upload queue (batches, parts, retries, cancelling),
// the task center window, a folder of 10,000 entries, and a phone-size page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

function tempDir(files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-fm-'));
  for (const [name, body] of Object.entries(files)) {
    const p = path.join(dir, name);
    if (body === null) fs.mkdirSync(p, { recursive: true });
    else { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, body); }
  }
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function open(options = {}) {
  const context = await h.newContext(env.browser, env.server, Object.assign({ reducedMotion: 'reduce' }, options));
  const page = await h.newPage(context);
  page.bad = [];
  page.on('response', (res) => { if (res.status() >= 400) page.bad.push(`${res.request().method()} ${new URL(res.url()).pathname} ${res.status()}`); });
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded && window.VornaFilesRuntime);
  // Requests the page sends, with their bodies, for the assertions on what travelled.
  page.sent = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.includes('/api/files/') && !u.pathname.includes('/api/tasks')) return;
    let body = null;
    try { body = JSON.parse(req.postData() || 'null'); } catch (_) { body = req.postData(); }
    page.sent.push({ method: req.method(), path: u.pathname.replace(/^.*\/api/, ''), query: u.search, body });
  });
  return { context, page };
}

async function openAt(page, dir) {
  assert.equal(await page.evaluate((d) => fmOpenAt(d), dir), true);
  await page.waitForFunction((d) => [...document.querySelectorAll('.fm-panel [data-fm-id="fmPathInput"]')].some((i) => i.value === d), dir);
  return page.evaluate((d) => {
    const s = [...document.querySelectorAll('.fm-panel')].find((p) => p.querySelector('[data-fm-id="fmPathInput"]').value === d);
    return s.getAttribute('data-fm-window-id');
  }, dir);
}
// Features this build lacks answer 404; nothing of the file manager may.
const errs = (page) => {
  const missing = page.bad.filter((b) => / 404$/.test(b));
  assert.deepEqual(missing.filter((b) => /\/api\/(files|tasks)\b|\/(js|css)\//.test(b)), []);
  return page.consoleErrors.filter((e) => !/status of 404/.test(e));
};
const panel = (id) => `.fm-panel[data-fm-window-id="${id}"]`;
const rowSel = (id, name) => `${panel(id)} .fm-row[data-path$="/${name}"]`;
async function rowNames(page, id) {
  return page.$$eval(`${panel(id)} .fm-row:not(.fm-head) .fm-name`, (els) => els.map((e) => e.textContent));
}
async function waitRows(page, id, names) {
  await h.poll(async () => JSON.stringify(await rowNames(page, id)) === JSON.stringify(names), { what: `rows ${names}` }).catch(async (e) => {
    throw new Error(`${e.message}; rows are ${JSON.stringify(await rowNames(page, id))}`);
  });
}
async function toastSeen(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('body > .toast')].some((e) => e.textContent === t), text);
}
async function menuItem(page, label) {
  await page.locator('.ctx-menu .ctx-item', { has: page.locator(`.ctx-label:text-is("${label}")`) }).first().click();
}
async function dialog(page, title) {
  const d = page.locator('.dlg-card', { has: page.locator(`.dlg-head h3:text-is("${title}")`) });
  await d.waitFor();
  return d;
}

test('windows, views, stored settings, path bar, tree and selection', async () => {
  const dir = tempDir({ 'b.txt': 'bb', 'a.txt': 'a', '.hidden': 'h', 'sub/x/y.txt': 'y', 'sub/x/z.txt': 'z' });
  fs.symlinkSync(path.join(dir, 'sub'), path.join(dir, 'sub', 'x', 'loop'));
  const { context, page } = await open();
  await page.evaluate(() => localStorage.setItem('vorna.files.tree.v1', JSON.stringify({ width: 500 })));
  await page.reload();
  await page.waitForFunction(() => window.Desktop && Desktop.loaded && window.VornaFilesRuntime);

  // Launching the app twice opens two windows; opening one folder twice quickly, one.
  await page.evaluate(() => { DesktopWindows.open('files', {}); DesktopWindows.open('files', {}); });
  await page.waitForFunction(() => document.querySelectorAll('.desktop-window[data-app-id="files"]').length === 2);
  const ids = await page.$$eval('.desktop-window[data-app-id="files"]', (els) => els.map((e) => e.getAttribute('data-window-id')));
  assert.notEqual(ids[0], ids[1]);
  assert.match(ids[0], /^files:new:/);
  const both = await page.evaluate((d) => Promise.all([fmOpenAt(d), fmOpenAt(d)]), dir);
  assert.deepEqual(both, [true, true]);
  assert.equal(await page.locator('.desktop-window[data-app-id="files"]').count(), 3);
  const id = await openAt(page, dir);
  assert.match(id, /^files:[0-9a-z]+$/);
  await waitRows(page, id, ['sub', '.hidden', 'a.txt', 'b.txt']);
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmStatusText"]`), `4 项 · ${dir}`);
  assert.equal(await page.getAttribute(`${panel(id)} [data-fm-id="fmSideResizer"]`, 'aria-valuenow'), '420', 'a stored 500 reads back as 420');

  // Sort by size descending keeps folders first; the choice is stored.
  await page.click(`${panel(id)} .fm-head [data-sort="size"]`);
  await page.click(`${panel(id)} .fm-head [data-sort="size"]`);
  await waitRows(page, id, ['sub', 'b.txt', 'a.txt', '.hidden']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vorna.files.sort.v1'))), { field: 'size', direction: 'desc' });
  // Hidden entries off: the status still counts them.
  await page.click(`${panel(id)} [data-fm-id="fmList"]`, { button: 'right', position: { x: 300, y: 300 } });
  await menuItem(page, '隐藏隐藏文件');
  await waitRows(page, id, ['sub', 'b.txt', 'a.txt']);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna.files.hidden.v1')), '0');
  await page.click(`${panel(id)} [data-fm-id="fmViewGrid"]`);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna.files.view.v1')), 'grid');
  assert.equal(await page.$eval(`${panel(id)} [data-fm-id="fmList"]`, (e) => e.classList.contains('fm-grid')), true);
  assert.equal(await page.$eval(`${panel(ids[0])} [data-fm-id="fmList"]`, (e) => e.classList.contains('fm-grid')), false, 'other windows keep their view');
  await page.click(`${panel(id)} [data-fm-id="fmViewList"]`);

  // Selection: plain, Ctrl and Shift clicks; a rubber band of 4 px changes nothing; Ctrl+A.
  await page.click(`${rowSel(id, 'a.txt')} .fm-name`);
  await page.click(`${rowSel(id, 'sub')} .fm-name`, { modifiers: ['Shift'] });
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmSelText"]`), '已选 3 项');
  await page.click(`${rowSel(id, 'a.txt')} .fm-name`);
  const box = await page.locator(`${rowSel(id, 'b.txt')} .fm-col-time`).boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(box.x + 9, box.y + 9, { steps: 3 });
  await page.mouse.up();
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmSelText"]`), '已选 1 项 2 B', 'the click after a tiny band selects the row');
  // A real band from below the rows up over two of them.
  const last = await page.locator(`${rowSel(id, 'a.txt')}`).boundingBox();
  await page.mouse.move(last.x + 200, last.y + last.height + 40);
  await page.mouse.down();
  await page.mouse.move(last.x + 220, last.y - 10, { steps: 6 });
  await page.mouse.up();
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmSelText"]`), '已选 2 项');
  await page.keyboard.press('Control+a');
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmSelText"]`), '已选 3 项');
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmSelectAll"]`), '不选');
  // Delete inside the path field edits the field and deletes nothing.
  await page.click(`${panel(id)} [data-fm-id="fmPathInput"]`);
  await page.keyboard.press('End');
  await page.keyboard.press('Delete');
  await h.delay(200);
  assert.equal(await page.locator('.dlg-card').count(), 0);

  // Path bar: typing a path and Enter; "上级目录" back.
  await page.fill(`${panel(id)} [data-fm-id="fmPathInput"]`, path.join(dir, 'sub', 'x'));
  await page.press(`${panel(id)} [data-fm-id="fmPathInput"]`, 'Enter');
  await waitRows(page, id, ['loop', 'z.txt', 'y.txt']);
  // The tree reveals the folder; expanding the link back to an ancestor reports a cycle.
  await page.waitForSelector(`${panel(id)} .fm-tree-row.is-active[data-tree-path="${path.join(dir, 'sub', 'x')}"]`);
  await page.click(`${panel(id)} .fm-tree-row.is-active .fm-tree-twisty`);
  await page.click(`${panel(id)} .fm-tree-row[data-tree-path="${path.join(dir, 'sub', 'x', 'loop')}"] .fm-tree-twisty`);
  await page.waitForSelector(`${panel(id)} .fm-tree-state.error:text("目录加载失败：目录链接形成了循环")`);
  await page.click(`${panel(id)} [data-fm-id="fmUpBtn"]`);
  await waitRows(page, id, ['x']);
  // A tree row lists its folder.
  await page.click(`${panel(id)} .fm-tree-row[data-tree-path="${dir}"] .fm-tree-label`);
  await waitRows(page, id, ['sub', 'b.txt', 'a.txt']);
  await h.screenshot(page, 'files-window');
  assert.deepEqual(errs(page), []);
  await context.close();
});

test('item operations: new, rename, permissions, compress, extract, delete', async () => {
  const dir = tempDir({ 'doc.txt': 'hello' });
  const { context, page } = await open();
  const id = await openAt(page, dir);
  await waitRows(page, id, ['doc.txt']);

  await page.click(`${panel(id)} [data-fm-id="fmAddBtn"]`);
  await page.click(`${panel(id)} [data-fm-id="fmMkdirBtn"]`);
  let d = await dialog(page, '新建目录');
  await d.locator('.dlg-input').fill('folder');
  await d.locator('.dlg-input').press('Enter');
  await toastSeen(page, '目录已创建');
  await waitRows(page, id, ['folder', 'doc.txt']);
  assert.ok(fs.statSync(path.join(dir, 'folder')).isDirectory());

  await page.click(`${panel(id)} [data-fm-id="fmList"]`, { button: 'right', position: { x: 300, y: 300 } });
  await menuItem(page, '新建文件');
  d = await dialog(page, '新建文件');
  await d.locator('.dlg-input').fill('new.md');
  await d.locator('.dlg-input').press('Enter');
  await waitRows(page, id, ['folder', 'doc.txt', 'new.md']);

  await page.click(`${rowSel(id, 'new.md')} .fm-name`);
  await page.keyboard.press('F2');
  d = await dialog(page, '重命名');
  await d.locator('.dlg-input').fill('notes.md');
  await d.locator('.dlg-input').press('Enter');
  await waitRows(page, id, ['folder', 'doc.txt', 'notes.md']);

  // Permissions: three octal digits shown and sent, and a chosen owner applied.
  const me = os.userInfo().username;
  await page.click(`${rowSel(id, 'doc.txt')} .fm-name`, { button: 'right' });
  await menuItem(page, '权限');
  d = await dialog(page, '设置权限');
  const mode = d.locator('.fm-chmod-mode');
  assert.match(await mode.inputValue(), /^[0-7]{3}$/);
  await mode.fill('7a49');
  assert.equal(await mode.inputValue(), '74');
  assert.deepEqual(await d.locator('.fm-chmod-box').evaluateAll((b) => b.map((x) => x.checked)), [true, true, true, true, false, false, false, false, false]);
  await d.locator('.fm-chmod-box').nth(8).check();
  assert.equal(await mode.inputValue(), '741');
  await page.waitForFunction(() => document.querySelectorAll('.fm-chmod-owner option').length > 1);
  await d.locator('.fm-chmod-owner').selectOption(me);
  await d.locator('button:text-is("确定")').click();
  await toastSeen(page, '权限已修改');
  const chmod = page.sent.find((r) => r.path === '/files/chmod');
  assert.deepEqual(chmod.body, { path: path.join(dir, 'doc.txt'), mode: '741', owner: me, recursive: false });
  assert.equal(fs.statSync(path.join(dir, 'doc.txt')).mode & 0o777, 0o741);
  fs.chmodSync(path.join(dir, 'doc.txt'), 0o644);

  // Compress a file, then extract it (a double click on the archive opens the dialog).
  await page.click(`${rowSel(id, 'doc.txt')} .fm-name`, { button: 'right' });
  await menuItem(page, '压缩');
  d = await dialog(page, '压缩');
  assert.equal(await d.locator('input[name="name"]').inputValue(), 'doc');
  await d.locator('button:text-is("压缩")').click();
  await toastSeen(page, '已创建压缩包：doc.zip');
  await waitRows(page, id, ['folder', 'doc.txt', 'doc.zip', 'notes.md']);
  await page.dblclick(`${rowSel(id, 'doc.zip')} .fm-name`);
  d = await dialog(page, '解压 doc.zip');
  assert.equal(await d.locator('input[name="dest"]').inputValue(), path.join(dir, 'doc'));
  await d.locator('button:text-is("解压")').click();
  await h.poll(() => fs.existsSync(path.join(dir, 'doc', 'doc.txt')), { what: 'extracted file' });
  await waitRows(page, id, ['doc', 'folder', 'doc.txt', 'doc.zip', 'notes.md']);

  // Properties, then delete two entries with the Delete key.
  await page.click(`${rowSel(id, 'doc.txt')} .fm-name`, { button: 'right' });
  await menuItem(page, '属性');
  d = await dialog(page, '属性');
  assert.match(await d.textContent(), /大小5 B（5 字节）/);
  await d.locator('button:text-is("关闭")').click();
  await page.click(`${rowSel(id, 'doc.zip')} .fm-name`);
  await page.click(`${rowSel(id, 'notes.md')} .fm-name`, { modifiers: ['Control'] });
  await page.keyboard.press('Delete');
  d = await dialog(page, '删除');
  assert.match(await d.textContent(), /确定删除 2 项 ？此操作不可恢复。/);
  await d.locator('button:text-is("删除")').click();
  await waitRows(page, id, ['doc', 'folder', 'doc.txt']);
  assert.equal(fs.existsSync(path.join(dir, 'notes.md')), false);
  assert.deepEqual(errs(page), []);
  await context.close();
});

test('copy and move with clashes, and dragging between two windows', async () => {
  const src = tempDir({ 'a.txt': 'A1', 'b.txt': 'B1', 'c.txt': 'C1' });
  const dst = tempDir({ 'a.txt': 'A2', 'b.txt': 'B2' });
  const { context, page } = await open();
  const s = await openAt(page, src);
  await waitRows(page, s, ['a.txt', 'b.txt', 'c.txt']);

  // Cut two entries and paste into the same folder: "跳过" for all sends nothing.
  await page.click(`${rowSel(s, 'a.txt')} .fm-name`);
  await page.click(`${rowSel(s, 'b.txt')} .fm-name`, { modifiers: ['Shift'] });
  await page.keyboard.press('Control+x');
  assert.equal(await page.isVisible(`${panel(s)} [data-fm-id="fmPaste"]`), true);
  await page.keyboard.press('Control+v');
  let d = await dialog(page, '遇到相同文件名操作策略');
  await d.locator('.fm-conflict-all-box').check();
  await d.locator('button:text-is("跳过")').click();
  await toastSeen(page, '跳过 2 项');
  assert.equal(page.sent.filter((r) => r.path === '/files/transfer').length, 0);
  assert.deepEqual((await page.evaluate(() => VornaFilesRuntime.clipboard())).paths.length, 2, 'the clipboard stays');

  // Two clashes with "保留两者" for all: one request for the rest with skip, one with keep.
  const t = await openAt(page, dst);
  // Side by side, so both lists can be reached. Through each window's own geometry: a
  // page resize (a window announces its opening with one) puts a window back where
  // that geometry says.
  await page.evaluate(([a, b]) => {
    for (const [id, left] of [[a, 0], [b, 640]]) {
      const w = WindowManager.get(id);
      const rect = { left, top: 0, width: 620, height: w.getRect().height };
      w.applyRect(rect);
      w.normalRect = rect;
    }
  }, [s, t]);
  // Resizes from the openings still on their way change nothing now.
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  await page.click(`${panel(s)} [data-fm-id="fmSelectAll"]`);
  await page.keyboard.press('Control+c');
  await page.click(`${panel(t)} [data-fm-id="fmPaste"]`);
  d = await dialog(page, '遇到相同文件名操作策略');
  assert.equal(await d.locator('.fm-conflict-all').isVisible(), true);
  await d.locator('.fm-conflict-all-box').check();
  await d.locator('button:text-is("保留两者")').click();
  await toastSeen(page, '已复制 3 项');
  const sent = page.sent.filter((r) => r.path === '/files/transfer').map((r) => r.body);
  assert.deepEqual(sent, [
    { operation: 'copy', conflict: 'skip', paths: [path.join(src, 'c.txt')], dest_dir: dst },
    { operation: 'copy', conflict: 'keep', paths: [path.join(src, 'a.txt'), path.join(src, 'b.txt')], dest_dir: dst },
  ]);
  await h.poll(async () => (await rowNames(page, t)).length === 5, { what: 'five entries in the target' });
  assert.equal((await rowNames(page, t)).length, 5);
  // The task center holds a finished copy task (it learns the end at its next poll).
  const copyTasks = () => page.evaluate(() => TaskCenter.tasks().filter((x) => x.kind === 'copy').map((x) => x.state));
  await h.poll(async () => (await copyTasks()).every((x) => x !== 'running'), { what: 'the copy task finished' });
  assert.deepEqual(await copyTasks(), ['success']);

  // Drag c.txt from the source window onto the target window with Shift: a move.
  await page.click(`${rowSel(s, 'c.txt')} .fm-name`);
  // The drag itself as the browser delivers it: the source row's dragstart fills the
  // data, the target list takes dragover and drop (with Shift held).
  const over = await page.evaluate(([rs, list]) => {
    const row = document.querySelector(rs);
    const target = document.querySelector(list);
    const dt = new DataTransfer();
    row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: dt }));
    const r = target.getBoundingClientRect();
    const at = { clientX: r.left + 200, clientY: r.bottom - 30, bubbles: true, cancelable: true, dataTransfer: dt, shiftKey: true };
    const ev = new DragEvent('dragover', at);
    target.dispatchEvent(ev);
    const state = { accepted: ev.defaultPrevented, marked: target.classList.contains('dragover'), effect: dt.dropEffect, types: [...dt.types] };
    target.dispatchEvent(new DragEvent('drop', at));
    row.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: dt }));
    return state;
  }, [`${rowSel(s, 'c.txt')}`, `${panel(t)} [data-fm-id="fmList"]`]);
  delete over.effect; // a constructed DataTransfer keeps "none"
  assert.deepEqual(over, { accepted: true, marked: true, types: ['application/x-vorna-files', 'text/plain'] });
  d = await dialog(page, '遇到相同文件名操作策略');
  assert.equal(await d.locator('.fm-conflict-all').isVisible(), false, 'one clash hides the apply-to-all box');
  await d.locator('button:text-is("替换")').click();
  await waitRows(page, s, ['a.txt', 'b.txt']);
  const move = page.sent.filter((r) => r.path === '/files/transfer').pop().body;
  assert.deepEqual(move, { operation: 'move', conflict: 'replace', paths: [path.join(src, 'c.txt')], dest_dir: dst });
  assert.equal(fs.readFileSync(path.join(dst, 'c.txt'), 'utf8'), 'C1');
  await h.screenshot(page, 'files-two-windows');
  assert.deepEqual(errs(page), []);
  await context.close();
});

test('upload queue: batches, parts with retries, cancelling, and the task center window', async () => {
  const dir = tempDir({});
  const { context, page } = await open();
  const id = await openAt(page, dir);
  await page.waitForSelector(`${panel(id)} .fm-empty`);

  // 30 files of 100 KB: two batch requests of 24 and 6.
  const files = [];
  for (let i = 0; i < 30; i++) files.push({ name: `f${String(i).padStart(2, '0')}.bin`, mimeType: 'application/octet-stream', buffer: Buffer.alloc(100 * 1024, i) });
  await page.setInputFiles(`${panel(id)} [data-fm-id="fmFileInput"]`, files);
  await page.waitForFunction((p) => document.querySelector(p + ' [data-fm-id="fmStatusText"]').textContent.startsWith('上传完成 · 成功 30 个'), panel(id));
  // Two workers send them side by side, so either may arrive first.
  const batches = page.sent.filter((r) => r.path === '/files/upload/batch').map((r) => r.body.files.map((f) => f.name))
    .sort((a, b) => b.length - a.length);
  assert.deepEqual(batches.map((b) => b.length), [24, 6]);
  assert.deepEqual([batches[0][0], batches[0][23], batches[1][0], batches[1][5]], ['f00.bin', 'f23.bin', 'f24.bin', 'f29.bin']);
  assert.equal(fs.readdirSync(dir).length, 30);
  assert.ok(fs.readFileSync(path.join(dir, 'f29.bin')).equals(Buffer.alloc(100 * 1024, 29)));

  // 5 MiB + 1 byte: two parts and a finish; the second part fails twice, then passes.
  let partTries = 0;
  await context.route(/\/api\/files\/upload$/, async (route) => {
    const body = route.request().postDataBuffer() || Buffer.alloc(0);
    if (/name="part_no"\r\n\r\n1\r\n/.test(body.toString('latin1')) && ++partTries <= 2) {
      await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 500, msg: 'try again' }) });
      return;
    }
    await route.continue();
  });
  page.sent.length = 0;
  const big = Buffer.alloc(5 * 1024 * 1024 + 1, 7);
  big[big.length - 1] = 9;
  await page.setInputFiles(`${panel(id)} [data-fm-id="fmFileInput"]`, [{ name: 'big.bin', mimeType: 'application/octet-stream', buffer: big }], { timeout: 60000 });
  await toastSeen(page, '上传成功：big.bin');
  const parts = page.sent.filter((r) => r.path === '/files/upload').length;
  assert.equal(parts, 4, 'part 0 once, part 1 three times');
  assert.equal(page.sent.filter((r) => r.path === '/files/upload/finish').length, 1);
  assert.equal(page.sent.filter((r) => r.path === '/files/upload/batch').length, 0);
  assert.ok(fs.readFileSync(path.join(dir, 'big.bin')).equals(big));
  await context.unroute(/\/api\/files\/upload$/);

  // Cancelling from the task center window: the first part is held until the cancel.
  let release;
  const held = new Promise((r) => { release = r; });
  await context.route(/\/api\/files\/upload$/, async (route) => { await held; await route.continue(); });
  await page.click('#taskbarTransfers');
  await page.waitForSelector('.desktop-window[data-window-id="task-center"] .task-center');
  await page.setInputFiles(`${panel(id)} [data-fm-id="fmFileInput"]`, [{ name: 'huge.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(6 * 1024 * 1024, 1) }], { timeout: 60000 });
  const cancelBtn = page.locator('.task-center-item[data-kind="upload"][data-state="running"] [data-task-action="cancel"]');
  await cancelBtn.waitFor();
  assert.equal(await page.textContent('.task-center-item[data-kind="upload"][data-state="running"] .task-center-item-title'), '上传 1 个文件');
  await cancelBtn.click();
  release();
  await page.waitForFunction((p) => document.querySelector(p + ' [data-fm-id="fmStatusText"]').textContent.startsWith('上传已取消'), panel(id));
  await page.waitForFunction(() => TaskCenter.tasks().some((t) => t.kind === 'upload' && t.state === 'canceled'));
  await page.click('.task-center-tab[data-task-filter="failed"]');
  await page.waitForSelector('.task-center-item[data-state="canceled"]');
  assert.equal(fs.existsSync(path.join(dir, 'huge.bin')), false);
  await h.screenshot(page, 'files-task-center');
  await context.unroute(/\/api\/files\/upload$/);
  // The routed failures, and the server's answer to cancelling a session whose parts
  // never all arrived (it drops the session and says it was incomplete).
  assert.deepEqual(page.bad.filter((b) => /\/api\/(files|tasks)\b/.test(b)), ['POST /@admin/api/files/upload 500', 'POST /@admin/api/files/upload 500', 'POST /@admin/api/files/upload/finish 400']);
  assert.deepEqual(errs(page).filter((e) => !/status of (500|400)/.test(e)), []);
  await context.close();
});

test('a folder of 10,000 entries opens and scrolls', async () => {
  const dir = tempDir({});
  for (let i = 0; i < 10000; i++) fs.writeFileSync(path.join(dir, `file-${String(i).padStart(5, '0')}.txt`), '');
  const { context, page } = await open();
  const listing = await page.evaluate(async (d) => {
    const t = performance.now();
    await api('/files/list?path=' + encodeURIComponent(d));
    return Math.round(performance.now() - t);
  }, dir);
  // From the call to the first frame painted with rows, measured in the page.
  const firstPaint = await page.evaluate(async (d) => {
    const t = performance.now();
    await fmOpenAt(d);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return document.querySelector('.fm-row[data-path$="file-00000.txt"]') ? Math.round(performance.now() - t) : -1;
  }, dir);
  assert.ok(firstPaint > 0);
  const id = await openAt(page, dir);
  console.log(`# 10,000 entries: the listing alone takes ${listing} ms; first rows painted after ${firstPaint} ms`);
  // The rest arrives between frames; the page keeps answering while it does.
  const answer = await page.evaluate(() => new Promise((r) => { const s = performance.now(); setTimeout(() => r(performance.now() - s), 0); }));
  console.log(`# while the rest is added, a timer waits ${Math.round(answer)} ms`);
  await page.waitForFunction((p) => document.querySelectorAll(p + ' .fm-row:not(.fm-head)').length === 10000, panel(id), { timeout: 60000 });
  await page.$eval(`${panel(id)} [data-fm-id="fmList"]`, (l) => { l.scrollTop = l.scrollHeight; });
  await page.waitForFunction((p) => {
    const l = document.querySelector(p + ' [data-fm-id="fmList"]');
    const r = l.getBoundingClientRect();
    const row = document.elementFromPoint(r.left + 200, r.bottom - 10);
    return row && row.closest('.fm-row') && row.closest('.fm-row').getAttribute('data-path').endsWith('file-09999.txt');
  }, panel(id));
  await page.keyboard.press('Control+a');
  assert.equal(await page.textContent(`${panel(id)} [data-fm-id="fmSelText"]`), '已选 10000 项');
  await context.close();
});

test('phone width: the window fits and works', async () => {
  const dir = tempDir({ 'a.txt': 'a', 'folder/b.txt': 'b' });
  const { context, page } = await open({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const id = await openAt(page, dir);
  await waitRows(page, id, ['folder', 'a.txt']);
  const box = await page.locator(`.desktop-window[data-window-id="${id}"]`).boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 391, `window ${JSON.stringify(box)}`);
  const list = await page.locator(`${panel(id)} [data-fm-id="fmList"]`).boundingBox();
  assert.ok(list.width > 300, `list ${list.width}px wide`);
  await page.dblclick(`${rowSel(id, 'folder')} .fm-name`);
  await waitRows(page, id, ['b.txt']);
  await h.screenshot(page, 'files-phone');
  await context.close();
});

test('directory picker: browse, refuse a blank name, create, choose', async () => {
  const dir = tempDir({ 'one/deep': null, 'two': null, 'file.txt': 'x' });
  const { context, page } = await open();
  const result = page.evaluate((d) => DirectoryPicker.open({ initialPath: d }), dir);
  const d = await dialog(page, '选择目录');
  await page.waitForFunction(() => document.querySelector('.dp-status').textContent === '2 个子目录');
  assert.deepEqual(await d.locator('.dp-row .fm-name').allTextContents(), ['one', 'two']);
  await d.locator('.dp-row:has-text("one")').click();
  await page.waitForFunction(() => document.querySelector('.dp-status').textContent === '1 个子目录');
  await d.locator('.dp-row:has-text("deep")').click();
  await page.waitForSelector('.dp-list .fm-empty:text("当前目录没有子目录，可直接选择当前目录")');
  // A folder that cannot be listed leaves the shown one as the choice.
  await d.locator('.dp-path').fill(path.join(dir, 'file.txt'));
  await d.locator('.dp-path').press('Enter');
  await page.waitForSelector('.dp-list .fm-empty:text("无法读取该目录")');
  await d.locator('button:text-is("新建文件夹")').click();
  let p = await dialog(page, '新建文件夹');
  await p.locator('.dlg-input').fill('   ');
  await p.locator('button:text-is("创建")').click();
  await page.waitForSelector('.dp-status.error:text("文件夹名称不能为空")');
  assert.equal(page.sent.filter((r) => r.path === '/files/mkdir').length, 0);
  await d.locator('button:text-is("新建文件夹")').click();
  p = await dialog(page, '新建文件夹');
  await p.locator('.dlg-input').fill('made');
  await p.locator('button:text-is("创建")').click();
  await page.waitForSelector('.dp-status:text("已创建文件夹：made")');
  assert.ok(fs.statSync(path.join(dir, 'one', 'deep', 'made')).isDirectory());
  await d.locator('button:text-is("选择当前目录")').click();
  assert.deepEqual(await result, { status: 'selected', path: path.join(dir, 'one', 'deep') });
  await context.close();
});

const SIZES = [
  { name: '1280', options: {} },
  { name: '390', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true } },
];

test('directory picker: names take the free width and keep the full name as a tooltip, at both widths', async () => {
  const long = 'Quarterly reports of the northern offices';
  const dir = tempDir({ Documents: null, Downloads: null, [long]: null });
  for (const size of SIZES) {
    const { context, page } = await open(size.options);
    const result = page.evaluate((d) => DirectoryPicker.open({ initialPath: d }), dir);
    const d = await dialog(page, '选择目录');
    await page.waitForFunction(() => document.querySelector('.dp-status').textContent === '3 个子目录');
    const cells = await d.locator('.dp-row:not(.dp-head) .fm-name').evaluateAll((els) => els.map((e) => ({
      text: e.textContent, title: e.title, width: e.clientWidth, cut: e.scrollWidth > e.clientWidth,
    })));
    assert.deepEqual(cells.map((c) => [c.text, c.title]), [['Documents', 'Documents'], ['Downloads', 'Downloads'], [long, long]]);
    assert.deepEqual(cells.slice(0, 2).map((c) => c.cut), [false, false], `${size.name}: short names shown whole ${JSON.stringify(cells)}`);
    // The name column takes what the row leaves after the icon and the fixed columns.
    const row = await d.locator('.dp-row:not(.dp-head)').first().boundingBox();
    assert.ok(cells[0].width >= row.width * (size.name === '390' ? 0.55 : 0.3), `${size.name}: name column ${cells[0].width}px of a ${row.width}px row`);
    // The header's cells line up with the rows' cells, and its titles are whole.
    const head = await d.locator('.dp-list .fm-row').evaluateAll((rows) => rows.slice(0, 2).map((r) => {
      const n = r.querySelector('.fm-name');
      return { left: Math.round(n.getBoundingClientRect().left), text: n.textContent, cut: n.scrollWidth > n.clientWidth };
    }));
    assert.deepEqual(head.map((x) => x.text), ['目录名', 'Documents']);
    assert.equal(head[0].left, head[1].left);
    assert.equal(head[0].cut, false);
    await h.screenshot(page, `files-directory-picker-${size.name}`);
    await d.locator('button:text-is("取消")').click();
    assert.equal((await result).status, 'cancelled');
    await context.close();
  }
});

test('extract: the proposed folder does not exist yet, and a refused target keeps the dialog with the reason', async () => {
  for (const size of SIZES) {
    const dir = tempDir({ 'Code/old.txt': 'old', 'Code (1)/x': 'x', 'src/main.c': 'int main;' });
    const made = require('node:child_process').spawnSync('zip', ['-qr', path.join(dir, 'Code.zip'), 'src'], { cwd: dir });
    assert.equal(made.status, 0, String(made.stderr));
    fs.rmSync(path.join(dir, 'src'), { recursive: true });
    const { context, page } = await open(size.options);
    const id = await openAt(page, dir);
    await waitRows(page, id, ['Code', 'Code (1)', 'Code.zip']);
    await page.dblclick(`${rowSel(id, 'Code.zip')} .fm-name`);
    const d = await dialog(page, '解压 Code.zip');
    const dest = d.locator('input[name="dest"]');
    assert.equal(await dest.inputValue(), path.join(dir, 'Code (2)'));
    // The folder that exists and holds files is refused: the dialog stays with the reason.
    await dest.fill(path.join(dir, 'Code'));
    await d.locator('button:text-is("解压")').click();
    await h.poll(() => d.locator('.dlg-form-error').textContent().then((t) => t === '解压目标目录非空，请选择一个空目录'), { what: 'the refusal in the dialog' });
    assert.equal(await d.isVisible(), true);
    assert.deepEqual(fs.readdirSync(path.join(dir, 'Code')), ['old.txt']);
    await h.screenshot(page, `files-extract-refused-${size.name}`);
    // Typing clears the reason; another folder then succeeds and closes the dialog.
    await dest.fill(path.join(dir, 'Code (2)'));
    assert.equal(await d.locator('.dlg-form-error').textContent(), '');
    await d.locator('button:text-is("解压")').click();
    await toastSeen(page, '已解压到：' + path.join(dir, 'Code (2)'));
    await d.waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(path.join(dir, 'Code (2)', 'src', 'main.c'), 'utf8'), 'int main;');
    await waitRows(page, id, ['Code', 'Code (1)', 'Code (2)', 'Code.zip']);
    await context.close();
  }
});
