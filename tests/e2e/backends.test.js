// The backends manager window: the empty table, adding, editing, toggling, choosing the
// default, deleting, the TLS box that follows the address, the unix-socket address, the
// port prefill and clearing the browser's data.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');


const env = useVorna({ server: { setupPassword: h.PASSWORD } }, { requires: [{ path: '/backends', feature: 'backends API' }] });

function rowIds(page) {
  return page.$$eval('#backendTable tbody tr[data-backend-id]', (rows) => rows.map((r) => r.getAttribute('data-backend-id')));
}

function rowCell(page, id, label) {
  return page.$eval(`#backendTable tr[data-backend-id="${id}"] td[data-label="${label}"]`, (td) => td.textContent.trim());
}

async function clickRow(page, id, act) {
  await page.click(`#backendTable tr[data-backend-id="${id}"] button[data-act="${act}"]`);
}

async function expectToast(page, text) {
  await h.poll(async () => (await h.toastTexts(page)).some((t) => t.text === text), { what: `toast ${text}` });
}

async function dialogButton(page, text) {
  await page.waitForSelector('.dlg-overlay .dlg-foot button');
  await page.click(`.dlg-overlay .dlg-foot button:text-is("${text}")`);
}

// A signed-in page with the window open, its clock paused, and a port that nothing
// listens on (detection fails at once and changes nothing).
async function openWindow() {
  const closed = await h.closedPort();
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.clock.install();
  await h.login(page, env.server);
  await page.evaluate(() => openDesktopApp('proxy'));
  await page.waitForSelector('#backendTable');
  await h.pauseClock(page);
  return { closed, context, page };
}

test('backends window: list, add, edit, toggle, default, delete, prefill, clear', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { closed, context, page } = await openWindow();

  // Empty.
  assert.equal(await page.$eval('#backendTable tbody', (b) => b.textContent.trim()), '暂无后端，请在下方添加');

  // The TLS box follows a typed scheme, once per change.
  await page.fill('#f_address', `https://127.0.0.1:${closed}`);
  assert.equal(await page.isChecked('#f_skip_tls_verify'), true);
  await page.fill('#f_address', `127.0.0.1:${closed}`);
  assert.equal(await page.isChecked('#f_skip_tls_verify'), false);
  await page.fill('#f_address', `https://127.0.0.1:${closed}`);
  await page.click('#advancedSection summary');
  await page.uncheck('#f_skip_tls_verify');
  await page.fill('#f_address', `https://127.0.0.1:${closed}/x`);
  assert.equal(await page.isChecked('#f_skip_tls_verify'), false);
  await page.fill('#f_address', `127.0.0.1:${closed}`);
  await page.fill('#f_address', `https://127.0.0.1:${closed}`);
  assert.equal(await page.isChecked('#f_skip_tls_verify'), true);

  // Missing id: an alert and nothing sent.
  await page.click('#btnSaveBackend');
  await page.waitForSelector('.dlg-overlay .dlg-msg:text-is("入口标识和地址不能为空")');
  await dialogButton(page, '确定');

  // Add a tcp backend.
  await page.fill('#f_id', 'app1');
  await page.fill('#f_address', ` 127.0.0.1:${closed} `);
  await page.click('#btnSaveBackend');
  await expectToast(page, '保存成功');
  await h.poll(async () => (await rowIds(page)).includes('app1'), { what: 'row app1' });
  assert.equal(await rowCell(page, 'app1', '地址'), `http://127.0.0.1:${closed}`);
  assert.equal(await rowCell(page, 'app1', '状态'), '启用');
  assert.equal(await page.inputValue('#f_id'), '');

  // A socket path becomes a unix backend even though the type field says tcp.
  await page.fill('#f_id', 'sock');
  await page.selectOption('#f_type', 'tcp');
  await page.fill('#f_address', '/run/app.sock');
  await page.click('#btnSaveBackend');
  await h.poll(async () => (await rowIds(page)).includes('sock'), { what: 'row sock' });
  assert.equal(await rowCell(page, 'sock', '类型'), 'Unix Socket');
  const stored = await page.evaluate(() => api('/backends'));
  const sock = stored.backends.find((b) => b.id === 'sock');
  assert.equal(sock.type, 'unix');
  assert.equal(sock.scheme, undefined);

  // Editing a backend with only skip_tls_verify opens the advanced section.
  await page.evaluate((port) => api('/backends', 'POST', {
    id: 'tls', type: 'tcp', address: `https://127.0.0.1:${port}/media`, skip_tls_verify: true, enabled: true,
  }), closed);
  await page.evaluate(() => loadMain());
  await h.poll(async () => (await rowIds(page)).includes('tls'), { what: 'row tls' });
  await clickRow(page, 'tls', 'edit');
  assert.equal(await page.$eval('#advancedSection', (d) => d.open), true);
  assert.equal(await page.$eval('#editTitle', (e) => e.textContent), '编辑后端: tls');
  assert.equal(await page.isDisabled('#f_id'), true);
  assert.equal(await page.inputValue('#f_address'), `https://127.0.0.1:${closed}/media`);
  await page.fill('#f_name', 'Media');
  await page.click('#btnSaveBackend');
  await expectToast(page, '保存成功');
  await h.poll(async () => (await rowCell(page, 'tls', '名称')) === 'Media', { what: 'renamed tls' });
  assert.equal(await page.$eval('#advancedSection', (d) => d.open), false);

  // Toggle, default.
  await clickRow(page, 'app1', 'toggle');
  await expectToast(page, '已停用');
  await h.poll(async () => (await rowCell(page, 'app1', '状态')) === '停用', { what: 'app1 disabled' });
  await clickRow(page, 'sock', 'default');
  await expectToast(page, '已设为默认后端');
  await h.poll(async () => page.$eval('#backendTable tr[data-backend-id="sock"] button[data-act="default"]',
    (b) => b.classList.contains('is-default')), { what: 'sock default' });

  // Delete with confirmation.
  await clickRow(page, 'app1', 'delete');
  await page.waitForSelector('.dlg-overlay .dlg-msg:text-is("确定删除后端 app1 ？此操作不可恢复。")');
  await dialogButton(page, '删除');
  await expectToast(page, '删除成功');
  await h.poll(async () => !(await rowIds(page)).includes('app1'), { what: 'app1 gone' });

  // Prefill picks the next free id; bad ports are refused.
  for (const id of ['port-8080', 'PORT-8080-2']) {
    await page.evaluate((bid) => api('/backends', 'POST', { id: bid, type: 'unix', address: `/run/${bid}.sock` }), id);
  }
  await page.evaluate(() => loadMain());
  await h.poll(async () => (await rowIds(page)).includes('PORT-8080-2'), { what: 'port rows' });
  assert.equal(await page.evaluate(() => vornaPrefillRoute({ port: 0 })), false);
  assert.equal(await page.evaluate(() => vornaPrefillRoute({ port: 70000 })), false);
  assert.equal(await page.evaluate(() => vornaPrefillRoute({ port: 8080 })), true);
  assert.equal(await page.inputValue('#f_id'), 'port-8080-3');
  assert.equal(await page.inputValue('#f_name'), 'Port 8080');
  assert.equal(await page.inputValue('#f_address'), 'http://127.0.0.1:8080');
  await expectToast(page, '已预填代理路由，请核对后手动保存');
  assert.equal(await page.evaluate(() => vornaLocateRoute('sock')), true);
  assert.equal(await page.evaluate(() => vornaLocateRoute('nope')), false);
  await h.screenshot(page, 'backends-window');

  // Clearing the browser's data reloads the page.
  await page.evaluate(() => { localStorage.setItem('vorna_probe', '1'); sessionStorage.setItem('vorna_probe', '1'); });
  await page.click('button:text-is("清理缓存")');
  await page.waitForSelector('.dlg-overlay .dlg-msg');
  const reloaded = page.waitForEvent('load');
  await dialogButton(page, '清理');
  await expectToast(page, '浏览器数据已清理，正在重新加载');
  await page.clock.runFor(400);
  await reloaded;
  assert.equal(await page.evaluate(() => localStorage.getItem('vorna_probe')), null);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vorna_probe')), null);

  assert.deepEqual(context.foreign, []);
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
  await context.close();
});

test('backends form: a taken id asks before replacing, a bad address is caught, Enter saves', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { closed, context, page } = await openWindow();
  const posts = () => context.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/backends')).length;

  // Enter in a field saves the form.
  await page.fill('#f_id', 'keep');
  await page.fill('#f_address', `127.0.0.1:${closed}`);
  await page.check('#f_default');
  await page.press('#f_address', 'Enter');
  await expectToast(page, '保存成功');
  await h.poll(async () => (await rowIds(page)).includes('keep'), { what: 'row keep' });
  assert.equal(posts(), 1);

  // An address the form can tell is wrong: an alert, nothing sent.
  for (const bad of ['not a host::', 'ftp://127.0.0.1:21', 'http://', 'user:pw@127.0.0.1:80']) {
    await page.fill('#f_id', 'bad');
    await page.fill('#f_address', bad);
    await page.click('#btnSaveBackend');
    await page.waitForSelector('.dlg-overlay .dlg-msg:text-is("地址格式不正确，示例：127.0.0.1:8080 或 https://nas.local:8443/panel")');
    await dialogButton(page, '确定');
  }
  assert.equal(posts(), 1);

  // A new backend under a taken id: the administrator is asked; cancelling sends nothing.
  await page.fill('#f_id', 'keep');
  await page.fill('#f_address', `127.0.0.1:${closed}/other`);
  await page.click('#btnSaveBackend');
  await page.waitForSelector('.dlg-overlay .dlg-msg:text-is("入口标识 keep 已存在。保存将替换这个后端的全部设置，并取消它的默认后端标记，确定继续？")');
  assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '替换后端');
  await dialogButton(page, '取消');
  await page.clock.runFor(50);
  assert.equal(posts(), 1);
  const kept = (await page.evaluate(() => api('/backends'))).backends.find((b) => b.id === 'keep');
  assert.equal(kept.is_default, true);
  assert.equal(kept.base_path || '', '');

  // Confirmed, it replaces.
  await page.click('#btnSaveBackend');
  await page.waitForSelector('.dlg-overlay .dlg-msg');
  await dialogButton(page, '替换');
  await expectToast(page, '保存成功');
  // The toast of the first save may still show on a slow machine: wait for the
  // replacement itself, then check it was sent once.
  const replaced = await h.poll(async () => {
    const b = (await page.evaluate(() => api('/backends'))).backends.find((x) => x.id === 'keep');
    return b && b.base_path === '/other' ? b : false;
  }, { what: 'the replaced backend' });
  assert.equal(replaced.base_path, '/other');
  assert.equal(posts(), 2);
  assert.deepEqual(context.foreign, []);
  await context.close();
});
