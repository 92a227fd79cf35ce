// The app centre window against a stand-in of the VRA admin API kept by the test (its
// answers have the admin API's shapes): installing a package file with and without its
// wizard, the duplicate and mismatch refusals, settings that never resend a stored
// password, upgrades that ask for new settings, opening applications, uninstalling,
// the shortcut of a stopped application, the 30-second reload rule, and package texts
// that are markup shown as text, at desktop and phone widths.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, layoutStore } = require('./lib/desktop');
const { fakeStore, openAppCentre } = require('./lib/store');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const JSON_TYPE = 'application/json; charset=utf-8';
const P = '#panel-vra-apps';
const BAD = '<img src=x onerror=alert(1)>';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

function stateOf(pkg, extra = {}) {
  return Object.assign({
    schema: 1, id: pkg.id, version: pkg.version, name: pkg.name, runtime: pkg.runtime, listen: pkg.listen,
    openPath: '/', healthPath: '/health', enabled: true, status: 'running',
    installedAt: '2026-12-01T08:00:00Z', updatedAt: '2026-12-02T09:30:00.5Z',
  }, pkg.openMode ? { openMode: pkg.openMode } : {}, pkg.listen === 'port' ? { port: 18080 } : {},
  pkg.wizard ? { hasWizard: true } : {}, extra);
}

// The packages the test offers as files, by file name: the inspect answer of each.
const PACKAGES = {
  'plain.vra': { id: 'plain.app', version: '1.0.0', name: BAD, runtime: 'native', listen: 'socket', fileCount: 7, requiresConfig: false },
  'port.vra': { id: 'port.app', version: '2.0.0', name: '端口应用', runtime: 'docker', listen: 'port', fileCount: 3, requiresConfig: false },
  'wiz.vra': {
    id: 'wiz.app', version: '1.0.0', name: '向导应用', runtime: 'native', listen: 'socket', fileCount: 5, requiresConfig: true,
    wizard: {
      install: true, config: true, missingFields: ['admin_pass'], portField: 'port', bindings: { port: '服务访问端口' },
      steps: [
        { stepTitle: '网络', items: [{ type: 'number', field: 'port', label: '端口', initValue: 8080, required: true }] },
        { stepTitle: '账号', items: [
          { type: 'text', field: 'admin_user', label: '管理员', initValue: 'admin', required: true },
          { type: 'password', field: 'admin_pass', label: '管理员密码', required: true },
        ] },
      ],
    },
  },
  'wiz-2.vra': {
    id: 'wiz.app', version: '2.0.0', name: '向导应用', runtime: 'native', listen: 'socket', fileCount: 6, requiresConfig: false,
    wizard: { install: true, config: true, missingFields: [], steps: [{ items: [{ type: 'text', field: 'token', label: '令牌' }] }] },
  },
  'other.vra': { id: 'b', version: '1.0.0', name: 'B', runtime: 'native', listen: 'socket', fileCount: 1, requiresConfig: false },
};

const CONFIG_VIEW = {
  id: 'wiz.app', view: 'config',
  steps: [{ items: [
    { type: 'text', field: 'admin_user', label: '管理员', initValue: 'admin', required: true },
    { type: 'password', field: 'admin_pass', label: '管理员密码', required: true, initValue: '__MASKED__' },
  ] }],
  values: { admin_user: 'root', admin_pass: '__MASKED__' },
};

// Splits a multipart body into { name: { filename, text } }.
function parts(req) {
  const type = req.headers()['content-type'] || '';
  const m = type.match(/boundary=(?:"([^"]+)"|([^;]+))/);
  const out = {};
  if (!m) return out;
  const raw = (req.postDataBuffer() || Buffer.alloc(0)).toString('latin1');
  for (const chunk of raw.split('--' + (m[1] || m[2]))) {
    const end = chunk.indexOf('\r\n\r\n');
    if (end < 0) continue;
    const head = chunk.slice(0, end);
    const name = (head.match(/name="([^"]*)"/) || [])[1];
    if (!name) continue;
    const filename = (head.match(/filename="([^"]*)"/) || [])[1];
    out[name] = { filename, text: Buffer.from(chunk.slice(end + 4).replace(/\r\n$/, ''), 'latin1').toString('utf8') };
  }
  return out;
}

// The stand-in admin API: `api.apps` (id -> State), `api.calls` ("METHOD /path" with a
// parsed body), and `api.next` hooks that may answer one route differently.
async function fakeAPI(context) {
  const api = { apps: {}, calls: [], hooks: {} };
  const send = (route, status, body) => route.fulfill({ status, contentType: JSON_TYPE, body: JSON.stringify(body) });
  const ok = (route, data) => send(route, 200, { code: 0, data });
  const fail = (route, status, msg) => send(route, status, { code: status, msg });
  await context.route(/\/@admin\/api\/vra-apps(\/.*)?$/, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const rest = url.pathname.replace(/^.*\/@admin\/api\/vra-apps/, '');
    const method = req.method();
    const multipart = /multipart\//.test(req.headers()['content-type'] || '');
    const body = multipart ? parts(req) : (req.postData() ? JSON.parse(req.postData()) : undefined);
    const call = { method, path: rest + url.search, body };
    api.calls.push(call);
    const hook = api.hooks[`${method} ${rest}`];
    if (hook) return hook(route, call, { ok, fail });
    if (rest === '' && method === 'GET') return ok(route, Object.values(api.apps));
    if (rest === '/inspect') {
      const pkg = PACKAGES[body.package.filename];
      return pkg ? ok(route, pkg) : fail(route, 400, 'invalid VRA package: bad');
    }
    if (rest === '/install' || rest === '/upgrade') {
      const pkg = PACKAGES[body.package.filename];
      const values = body.config ? JSON.parse(body.config.text) : null;
      call.values = values;
      if (rest === '/install' && api.apps[pkg.id]) return fail(route, 409, '应用标识已经重复存在，请先删除原来的应用再安装');
      const waiting = rest === '/install' && pkg.requiresConfig && !values;
      const state = stateOf(pkg, waiting ? { status: 'waitingConfig' } : {});
      api.apps[pkg.id] = state;
      return ok(route, rest === '/upgrade' ? Object.assign({ requiresReconfig: false, reconfigFields: [] }, state) : state);
    }
    const m = rest.match(/^\/([^/]+)(?:\/([a-z-]+))?$/);
    const app = m && api.apps[decodeURIComponent(m[1])];
    if (!app) return fail(route, 404, 'VRA application is not installed');
    const action = m[2] || '';
    if (!action && method === 'GET') return ok(route, app);
    if (action === 'start' || action === 'restart') { app.status = 'running'; app.manualStopped = false; return ok(route, app); }
    if (action === 'stop') { app.status = 'stopped'; app.manualStopped = true; return ok(route, app); }
    if (action === 'icon') return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    if (action === 'wizard') return ok(route, CONFIG_VIEW);
    if (action === 'config') return ok(route, { id: app.id, saved: true, restartRequired: app.status === 'running', state: app });
    if (action === 'uninstall') { delete api.apps[app.id]; return ok(route, { removed: true }); }
    return fail(route, 405, 'method not allowed');
  });
  return api;
}

async function openCentre({ viewport = { width: 1280, height: 800 }, apps = {} } = {}) {
  const context = await h.newContext(env.browser, env.server, { viewport, reducedMotion: 'reduce' });
  await h.logToasts(context);
  const layout = await layoutStore(context);
  const api = await fakeAPI(context);
  // The catalogue views load beside the installed list; here every source is empty.
  await fakeStore(context);
  Object.assign(api.apps, apps);
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await openAppCentre(page);
  await page.waitForFunction(() => document.getElementById('panel-vra-apps').getAttribute('aria-busy') === 'false');
  return { context, page, api, layout };
}

const installedView = (page) => page.evaluate(() => vraAppsSetView('installed'));
const toasts = async (page) => (await h.shownToasts(page)).map((t) => t.text);
const waitToast = (page, text) => h.poll(async () => (await toasts(page)).includes(text), { what: `toast ${text}` });
const card = (id) => `${P} .vra-app-card[data-id="${id}"]`;
const dialog = '.dlg-overlay .dlg-card';
const dialogButton = (text) => `${dialog} .dlg-foot button:text-is("${text}")`;
const calls = (api, method, path) => api.calls.filter((c) => c.method === method && c.path.split('?')[0] === path);

async function pick(page, file) {
  const chooser = page.waitForEvent('filechooser');
  await page.click(`${P} .vra-apps-install`);
  await (await chooser).setFiles({ name: file, mimeType: 'application/octet-stream', buffer: Buffer.from('package bytes') });
}

async function closeDialog(page, text) {
  await page.click(dialogButton(text));
  await page.waitForSelector(dialog, { state: 'detached' });
}

test('a package without a wizard installs and starts; a second copy is refused before any upload; markup names are text', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page, api } = await openCentre();
  try {
    // The default view is the official catalogue; the installed view starts empty.
    assert.equal(await page.textContent(`${P} .vra-apps-heading`), 'Vorna 原生应用');
    await installedView(page);
    assert.equal(await page.textContent(`${P} .vra-apps-empty-title`), '还没有安装 Vorna 应用');
    assert.deepEqual(await page.$$eval(`${P} .vra-apps-tab-label`, (e) => e.map((x) => x.textContent)),
      ['Vorna 官方', '三方订阅源', '1Panel 源', 'CasaOS 源', '已安装']);

    await pick(page, 'plain.vra');
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '安装应用');
    assert.equal(await page.textContent(`${dialog} .vra-apps-confirm-name`), BAD);
    assert.deepEqual(await page.$$eval(`${dialog} .vra-apps-confirm-lines div`, (e) => e.map((x) => x.textContent)),
      ['应用标识：plain.app', '版本：1.0.0', '运行方式：原生', '访问方式：Unix Socket', '文件数量：7']);
    await closeDialog(page, '安装并启动');
    await waitToast(page, '应用已安装到本机');
    const install = calls(api, 'POST', '/install');
    assert.equal(install.length, 1);
    assert.equal(install[0].path, '/install?start=true');
    assert.equal(install[0].body.config, undefined);
    assert.equal(install[0].body.package.filename, 'plain.vra');

    await page.waitForSelector(`${card('plain.app')} .vra-app-chip.is-running`);
    assert.equal(await page.textContent(`${card('plain.app')} .vra-app-chip`), '运行中');
    assert.equal(await page.textContent(`${card('plain.app')} .vra-app-name`), BAD);
    // The detail panel of the new selection shows the name as text too.
    assert.equal(await page.textContent(`${P} .vra-apps-detail-name`), BAD);
    const item = await page.evaluate(() => Desktop.config.items['custom-icon:vra:plain.app']);
    assert.equal(item.type, 'custom-icon');
    assert.equal(item.imageMode, 'url');
    assert.match(item.imageUrl, /^\/@admin\/api\/vra-apps\/plain\.app\/icon\?v=/);
    assert.deepEqual(item.links, [{ id: 'primary', name: '默认链接', url: '/apps/plain.app/', openMode: 'in-app' }]);
    assert.deepEqual(item.metadata.vra, { appId: 'plain.app', openMode: 'in-app' });

    // The same package again: the alert before any wizard or install upload.
    await page.click(`${P} .vra-apps-detail-close`);
    await pick(page, 'plain.vra');
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '应用标识重复');
    assert.equal(await page.textContent(`${dialog} .dlg-msg`), '应用标识已经重复存在，请先删除原来的应用再安装。');
    await closeDialog(page, '确定');
    assert.equal(calls(api, 'POST', '/install').length, 1);
    assert.equal(calls(api, 'POST', '/inspect').length, 2);

    // "发送到桌面" again: the item is already there.
    await page.click(card('plain.app'));
    await page.click(`${P} .vra-apps-detail [data-act="desktop"]`);
    await waitToast(page, '桌面已有该应用图标');
    await h.screenshot(page, 'vra-apps-installed');
    assert.equal(await page.evaluate(() => window.__xss), 0);
    assert.deepEqual(page.consoleErrors, []);
  } finally {
    await context.close();
  }
});

test('the install wizard can be put off; settings keep a stored password unless it is typed or cleared', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page, api } = await openCentre();
  try {
    await installedView(page);
    await pick(page, 'wiz.vra');
    await page.waitForSelector(dialog);
    await page.click(dialogButton('下一步'));
    await page.waitForSelector('.dlg-overlay .vra-wizard');
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '安装向导 · 向导应用');
    assert.equal(await page.textContent('.vra-wizard-summary'), '第 1 / 2 步');
    assert.equal(await page.textContent('.vra-wizard-hint'), '首选端口。如果该端口已被占用，系统会自动改用其他端口。');
    await page.click(dialogButton('下一步'));
    await page.click(dialogButton('安装'));
    assert.deepEqual(await page.$$eval('.vra-wizard-error:not([hidden])', (e) => e.map((x) => x.textContent)), ['请填写「管理员密码」']);
    await page.click(dialogButton('上一步'));
    assert.equal(await page.inputValue('[data-field="port"] input'), '8080');
    await closeDialog(page, '稍后配置');

    await page.waitForSelector(`${card('wiz.app')} .vra-app-chip.is-pending`);
    assert.equal(await page.textContent(`${card('wiz.app')} .vra-app-chip`), '待配置');
    assert.equal(calls(api, 'POST', '/install')[0].body.config, undefined);
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), '应用已安装，还缺少必填的设置项，请点「设置」补全后再启动。');
    await waitToast(page, '应用已安装，等待补全设置');
    assert.equal(await page.isDisabled(`${P} .vra-apps-detail [data-act="start"]`), true);
    assert.match(await page.textContent(`${P} .vra-apps-detail`), /还缺少必填的设置项，请点「设置」补全后再启动。/);

    // Settings: the stored password is never shown; left alone it is not sent.
    api.apps['wiz.app'].status = 'running';
    const save = async (act) => {
      await page.click(`${P} .vra-apps-detail [data-act="settings"]`);
      await page.waitForSelector('.dlg-overlay .vra-wizard');
      assert.equal(await page.getAttribute('[data-field="admin_pass"] input[type=password]', 'placeholder'), '已保存，留空表示不修改');
      assert.equal(await page.inputValue('[data-field="admin_pass"] input[type=password]'), '');
      assert.equal(await page.inputValue('[data-field="admin_user"] input'), 'root');
      await act();
      await closeDialog(page, '保存');
      await h.poll(async () => (await page.getAttribute(P, 'aria-busy')) === 'false' && calls(api, 'PUT', '/wiz.app/config').length, { what: 'save' });
      return calls(api, 'PUT', '/wiz.app/config').pop().body;
    };
    // The refreshed list keeps the selection and its detail panel.
    await page.evaluate(() => vraAppsRefresh());
    await page.waitForSelector(`${P} .vra-apps-detail [data-act="settings"]`);
    assert.deepEqual(await save(async () => {}), { fields: {}, restart: false });
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), '设置已保存。应用需要重启后才会用上新设置。');
    assert.deepEqual(await save(() => page.fill('[data-field="admin_user"] input', 'ops')), { fields: { admin_user: 'ops' }, restart: false });
    assert.deepEqual(await save(() => page.check('.vra-wizard-clear input')), { fields: { admin_pass: null }, restart: false });
    assert.deepEqual(await save(() => page.fill('[data-field="admin_pass"] input', 'n3w')), { fields: { admin_pass: 'n3w' }, restart: false });
    const wizardReads = calls(api, 'GET', '/wiz.app/wizard');
    assert.ok(wizardReads.every((c) => c.path === '/wiz.app/wizard?view=config'));
  } finally {
    await context.close();
  }
});

test('upgrades: another package ID stops after the inspect; new settings to fill are named', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const wiz = stateOf(PACKAGES['wiz.vra']);
  const { context, page, api } = await openCentre({ apps: { 'wiz.app': wiz } });
  try {
    await installedView(page);
    await page.click(card('wiz.app'));
    const upgrade = async (file) => {
      const chooser = page.waitForEvent('filechooser');
      await page.click(`${P} .vra-apps-detail [data-act="upgrade"]`);
      await (await chooser).setFiles({ name: file, mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
    };
    // The wrong application's package.
    await upgrade('other.vra');
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '安装包处理失败');
    assert.equal(await page.textContent(`${dialog} .dlg-msg`), '安装包标识与应用不一致。需要：wiz.app，实际：b');
    await closeDialog(page, '确定');
    assert.equal(calls(api, 'POST', '/upgrade').length, 0);
    assert.equal(api.calls.filter((c) => c.method === 'POST').length, 1);

    // The next version asks for settings that the old one did not have.
    api.hooks['POST /upgrade'] = (route, call, { ok }) => {
      const state = stateOf(PACKAGES['wiz-2.vra'], { status: 'waitingConfig' });
      api.apps['wiz.app'] = state;
      call.values = call.body.config ? JSON.parse(call.body.config.text) : null;
      return ok(route, Object.assign({ requiresReconfig: true, reconfigFields: ['a', 'b'] }, state));
    };
    await upgrade('wiz-2.vra');
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '升级应用');
    await page.click(dialogButton('下一步'));
    await page.waitForSelector('.dlg-overlay .vra-wizard');
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '升级向导 · 向导应用');
    await page.fill('[data-field="token"] input', 't0k');
    await closeDialog(page, '升级');
    await waitToast(page, '应用已安装，等待补全设置');
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), '升级完成，但新版本需要重新填写这些设置项：a、b。请点「设置」补全后再启动。');
    assert.deepEqual(calls(api, 'POST', '/upgrade')[0].values, { token: 't0k' });
    assert.deepEqual(calls(api, 'GET', '/wiz.app/wizard').map((c) => c.path), ['/wiz.app/wizard?view=config']);
  } finally {
    await context.close();
  }
});

test('opening: a socket application in a desktop window, a blocked tab said plainly; uninstall removes the shortcut', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const sock = stateOf(PACKAGES['plain.vra'], { name: '套接字应用', status: 'stopped' });
  const port = stateOf(PACKAGES['port.vra']);
  const { context, page, api } = await openCentre({ apps: { 'plain.app': sock, 'port.app': port } });
  try {
    await installedView(page);
    // A stopped application is started through the plain start route, then opened.
    await page.dblclick(card('plain.app'));
    await page.waitForFunction(() => WindowManager.has('link:vra-app:plain.app:primary'));
    assert.equal(await page.getAttribute('.desktop-window[data-window-id="link:vra-app:plain.app:primary"] iframe', 'src'),
      `${env.server.url}/apps/plain.app/`);
    assert.equal(calls(api, 'POST', '/plain.app/start').length, 1);
    assert.equal(calls(api, 'POST', '/plain.app/ensure-running').length, 0);

    await page.evaluate(() => { window.open = () => null; });
    await page.evaluate(() => openDesktopApp('vra-apps'));
    await page.click(card('port.app'), { button: 'right' });
    await page.click('.vra-apps-menu [data-act="open"]');
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-msg`), '浏览器阻止了新标签页，请允许弹窗后重试');
    await closeDialog(page, '确定');

    // Send the socket application to the desktop, then uninstall it.
    await page.click(card('plain.app'));
    await page.click(`${P} .vra-apps-detail [data-act="desktop"]`);
    await waitToast(page, '已发送到桌面');
    await page.click(`${P} .vra-apps-detail [data-act="uninstall"]`);
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '卸载应用');
    assert.equal(await page.textContent(`${dialog} .vra-apps-remove-data`), '同时删除应用数据，此操作不可恢复');
    assert.equal(await page.isChecked(`${dialog} .vra-apps-remove-data input`), false);
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('vra-apps-remove-data-box'));
    await closeDialog(page, '卸载');
    await waitToast(page, '应用已卸载');
    assert.deepEqual(calls(api, 'POST', '/plain.app/uninstall')[0].body, { removeData: false });
    assert.equal(await page.evaluate(() => !!Desktop.config.items['custom-icon:vra:plain.app']), false);
    assert.equal(await page.$(card('plain.app')), null);
  } finally {
    await context.close();
  }
});

test('the shortcut of a stopped application leads to it; the list reloads only after 30 seconds; phone width fits', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const stopped = stateOf(PACKAGES['port.vra'], { status: 'stopped', manualStopped: true, description: BAD });
  const { context, page, api } = await openCentre({ viewport: { width: 390, height: 844 }, apps: { 'port.app': stopped } });
  try {
    await installedView(page);
    assert.equal(await page.textContent(`${card('port.app')} .vra-app-desc`), BAD);
    const o = await h.overflow(page);
    assert.deepEqual(o.elements, []);
    assert.equal(o.pageScrolls, false);
    await h.screenshot(page, 'vra-apps-phone');

    // The stopped application's shortcut: "前往应用中心" selects it there.
    await page.evaluate(() => vraAppsSetView('vorna'));
    await page.evaluate(() => Desktop.createCustomIconItem({
      name: 'x', links: [{ id: 'primary', name: '默认链接', url: 'http://127.0.0.1:18080/', openMode: 'new-tab' }],
      metadata: { vra: { appId: 'port.app', openMode: 'new-tab' } },
    }, { id: 'custom-icon:vra:port.app' }));
    await page.evaluate(() => { Desktop.open('custom-icon:vra:port.app'); });
    await page.waitForSelector(dialog);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '应用已停止');
    await closeDialog(page, '前往应用中心');
    await page.waitForSelector(`${P} .vra-apps-detail:not([hidden])`);
    assert.equal(await page.textContent(`${P} .vra-apps-heading`), '已安装');
    assert.equal(await page.evaluate(() => vraAppsFocus('missing.app')), false);

    // Closing and opening again within 30 seconds reads nothing; later it does. Only
    // the page's date is set: timers keep running.
    const lists = () => calls(api, 'GET', '').length;
    const before = lists();
    const now = await page.evaluate(() => Date.now());
    const reopen = async () => {
      await page.evaluate(() => { WindowManager.close('vra-apps'); });
      await page.waitForFunction(() => !WindowManager.has('vra-apps'));
      await page.evaluate(() => { openDesktopApp('vra-apps'); });
      await page.waitForFunction(() => WindowManager.has('vra-apps'));
    };
    await page.clock.setFixedTime(now + 1000);
    await reopen();
    await page.waitForFunction(() => document.getElementById('panel-vra-apps').getAttribute('aria-busy') === 'false');
    assert.equal(lists(), before);
    await page.clock.setFixedTime(now + 31000);
    await reopen();
    await h.poll(() => lists() === before + 1, { what: 'a reload after 30 s' });
  } finally {
    await context.close();
  }
});
