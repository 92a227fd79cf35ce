// The app centre's catalogue views against stand-ins of the store and sources routes
// kept by the test (their answers have the routes' shapes; every store request is
// answered in the browser, so no name is looked up or fetched): the views and their
// counts, cards and details, installing from each kind of source, the subscriptions
// dialog and its keys, and the reload rules, at desktop and phone widths.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, layoutStore } = require('./lib/desktop');
const { fakeStore, openAppCentre, PNG, JSON_TYPE } = require('./lib/store');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const P = '#panel-vra-apps';
const BAD = '<img src=x onerror=alert(1)>';
const dialog = '.dlg-overlay .dlg-card';
const top = (page, sel) => page.locator(dialog).last().locator(sel);
const button = (text) => `${dialog} .dlg-foot button:text-is("${text}")`;
const card = (id) => `${P} .vra-store-card[data-source-id="${id}"]`;

function entry(sourceId, name, extra = {}) {
  return Object.assign({
    sourceId, internalId: sourceId.replace(/^(vorna|1panel)\./, ''), name, summary: `${name} 的说明`, category: '工具', version: '1.0.0',
    author: 'Vorna 团队', architectures: ['amd64', 'arm64'], compatible: true, installed: false, managedByStore: false,
  }, extra);
}

const CATALOGUE = [
  entry('vorna.alpha', 'Alpha'),
  entry('vorna.heavy', 'Heavy', { compatible: false, architectures: ['riscv64'], compatibilityError: 'This device (amd64) cannot install the application.' }),
  entry('1panel.redis', 'Redis', { category: '数据库', version: '7.2', author: '', developer: '1Panel 社区' }),
  entry('alpha', 'alpha', { internalId: 'casa-alpha', architectures: [], summary: '' }),
  entry('jelly', BAD, { summary: BAD, author: BAD, category: BAD }),
  entry('acme.notes', 'Notes', { sourceKey: 'acme', sourceName: 'Acme', internalId: 'notes' }),
  entry('acme.todo', 'Todo', { sourceKey: 'acme', sourceName: 'Acme', internalId: 'todo', installed: true }),
  entry('acme.big', 'Big', { sourceKey: 'acme', sourceName: 'Acme', internalId: 'big', compatible: false }),
  // A subscribed source's entry counts there whatever its ID looks like.
  entry('vorna.shadow', 'Shadow', { sourceKey: 'beta', sourceName: 'Beta', internalId: 'shadow' }),
];
const SOURCES = [
  { key: 'acme', name: 'Acme', url: 'https://apps.acme.test/VRA/', enabled: true, status: 'ok', appCount: 3, refreshedAt: '2026-12-16T08:00:00Z' },
  { key: 'beta', name: 'Beta', url: 'https://beta.test/store/', enabled: true, status: 'ok', appCount: 1, refreshedAt: '2026-12-16T08:00:00Z' },
];

function stateOf(id, name, extra = {}) {
  return Object.assign({ schema: 1, id, name, version: '1.0.0', runtime: 'docker', listen: 'socket', openPath: '/', status: 'running' }, extra);
}

// The installed list: `installed.apps` (id -> State) and `installed.calls`.
async function installedAPI(context, apps) {
  const installed = { apps: Object.assign({}, apps), calls: [] };
  const send = (route, status, body) => route.fulfill({ status, contentType: JSON_TYPE, body: JSON.stringify(body) });
  await context.route(/\/@admin\/api\/vra-apps(\/.*)?$/, (route) => {
    const url = new URL(route.request().url());
    const rest = url.pathname.replace(/^.*\/@admin\/api\/vra-apps/, '');
    installed.calls.push(`${route.request().method()} ${rest}`);
    if (rest === '') return send(route, 200, { code: 0, data: Object.values(installed.apps) });
    const m = rest.match(/^\/([^/]+)(\/icon)?$/);
    if (m && m[2]) return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    const app = m && installed.apps[decodeURIComponent(m[1])];
    return app ? send(route, 200, { code: 0, data: app }) : send(route, 404, { code: 404, msg: 'VRA application is not installed' });
  });
  return installed;
}

async function openStore({ viewport = { width: 1280, height: 800 }, apps = CATALOGUE, sources = SOURCES, installedApps = {} } = {}) {
  const context = await h.newContext(env.browser, env.server, { viewport, reducedMotion: 'reduce' });
  await h.logToasts(context);
  await layoutStore(context);
  const installed = await installedAPI(context, installedApps);
  const store = await fakeStore(context, { apps, sources });
  store.onInstall = (state) => { installed.apps[state.id] = state; };
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await openAppCentre(page);
  await waitLoaded(page);
  return { context, page, store, installed };
}

const waitLoaded = (page) => page.waitForFunction((p) => {
  const s = document.querySelector(`${p} .vra-apps-source-status`);
  return s && s.textContent !== '正在加载' && s.textContent !== '尚未加载';
}, P);
const setView = (page, view) => page.evaluate((v) => vraAppsSetView(v), view);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const cardIds = (page) => page.$$eval(`${P} .vra-store-card`, (els) => els.map((e) => e.dataset.sourceId));
const calls = (store, method, path) => store.calls.filter((c) => c.method === method && c.path === path);
const toasts = async (page) => (await h.shownToasts(page)).map((t) => t.text);
const waitToast = (page, text) => h.poll(async () => (await toasts(page)).includes(text), { what: `toast ${text}` });
const detailRows = (page) => page.$$eval(`${P} .vra-apps-detail-rows dt`, (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));

for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
  test(`views at ${viewport.width} px: counts leave out incompatible entries; cards, details and menus show catalogue texts as text`, async (t) => {
    if (env.skip) return t.skip(env.skip);
    const { context, page, store } = await openStore({ viewport });
    try {
      assert.deepEqual(await page.$$eval(`${P} .vra-apps-tab`, (els) => els.map((e) => [
        e.querySelector('.vra-apps-tab-label').textContent, e.querySelector('.vra-apps-tab-count').textContent])),
      [['Vorna 官方', '1'], ['三方订阅源', '3'], ['1Panel 源', '1'], ['CasaOS 源', '2'], ['已安装', '0']]);
      assert.equal(calls(store, 'GET', '/apps').length, 1);

      // The official view: one card, its icon from the store's own route.
      assert.equal(await page.textContent(`${P} .vra-apps-heading`), 'Vorna 原生应用');
      assert.equal(await page.textContent(`${P} .vra-apps-count`), '1 个应用');
      assert.deepEqual(await cardIds(page), ['vorna.alpha']);
      assert.equal(await page.getAttribute(`${card('vorna.alpha')} img`, 'src'), '/@admin/api/casaos/apps/vorna.alpha/icon?v=1.0.0');
      assert.equal(await page.textContent(`${P} .vra-apps-source-label`), 'Vorna 官方');
      assert.match(await page.textContent(`${P} .vra-apps-source-status`), /^更新于 2026/);
      assert.deepEqual(await texts(page, `${card('vorna.alpha')} .vra-app-tag`), ['工具', 'v1.0.0', 'amd64 / arm64']);

      // Subscriptions: three entries of two sources; the installed one has no button.
      await setView(page, 'thirdparty');
      assert.equal(await page.textContent(`${P} .vra-apps-count`), '3应用/2源');
      assert.deepEqual(await cardIds(page), ['acme.notes', 'vorna.shadow', 'acme.todo']);
      assert.equal(await page.isVisible(`${P} .vra-apps-manage`), true);
      assert.equal(await page.textContent(`${card('acme.todo')} .vra-app-chip`), '已安装');
      assert.equal(await page.$(`${card('acme.todo')} .vra-store-install`), null);
      assert.equal(await page.textContent(`${card('acme.notes')} .vra-store-install`), '安装');
      const o = await h.overflow(page);
      assert.deepEqual(o.elements, []);
      assert.equal(o.pageScrolls, false);
      await h.screenshot(page, `vra-store-thirdparty-${viewport.width}`);

      // Context menus: an installed entry is looked at, the others installed.
      await page.click(card('acme.todo'), { button: 'right' });
      assert.deepEqual(await texts(page, '.vra-apps-menu button'), ['应用详情', '查看已安装']);
      await page.keyboard.press('Escape');
      await page.click(`${card('acme.notes')} .vra-app-name`, { button: 'right' });
      assert.deepEqual(await texts(page, '.vra-apps-menu button'), ['应用详情', '安装到应用中心']);
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('.vra-apps-menu'), true);

      // CasaOS: markup from the catalogue is text everywhere.
      await setView(page, 'casaos');
      assert.deepEqual((await cardIds(page)).sort(), ['alpha', 'jelly']);
      assert.equal(await page.textContent(`${card('jelly')} .vra-app-name`), BAD);
      assert.equal(await page.textContent(`${card('jelly')} .vra-app-desc`), BAD);
      assert.equal(await page.textContent(`${card('jelly')} .vra-store-author`), BAD);
      assert.deepEqual(await texts(page, `${card('alpha')} .vra-app-tag`), ['工具', 'v1.0.0', '未声明']);
      assert.equal(await page.textContent(`${card('alpha')} .vra-app-desc`), '暂无应用说明');
      await page.fill(`${P} .vra-apps-search`, 'CASA-ALPHA');
      assert.deepEqual(await cardIds(page), ['alpha']);
      await page.fill(`${P} .vra-apps-search`, 'riscv64');
      assert.equal(await page.textContent(`${P} .vra-apps-empty-title`), '没有匹配的应用');
      assert.equal(await page.textContent(`${P} .vra-apps-count`), '0 个应用');

      // Details: drawn at once, then merged with the entry's full record.
      await page.fill(`${P} .vra-apps-search`, '');
      store.details.jelly = { introduction: `介绍：${BAD}` };
      await page.click(card('jelly'));
      await page.waitForSelector(`${P} .vra-store-intro`);
      assert.equal(await page.textContent(`${P} .vra-store-intro`), `介绍：${BAD}`);
      assert.equal(await page.textContent(`${P} .vra-apps-detail-name`), BAD);
      assert.deepEqual(await texts(page, `${P} .vra-apps-detail-head .vra-app-tag`), ['CasaOS 源', BAD]);
      assert.deepEqual(await detailRows(page), [['应用标识', 'jelly'], ['内部标识', 'jelly'], ['版本', 'v1.0.0'], ['分类', BAD],
        ['作者', BAD], ['支持架构', 'amd64 / arm64'], ['安装状态', '未安装']]);
      assert.equal(await page.textContent(`${P} .vra-apps-detail-actions button`), '下载并安装');
      assert.equal(await page.evaluate(() => document.activeElement.className), 'vra-apps-detail-close');
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden(`${P} .vra-apps-detail`), true);

      // A fresh record that turns the entry incompatible: its detail says so, the views drop it.
      store.details.alpha = { compatible: false, compatibilityError: `不支持：${BAD}` };
      await page.click(card('alpha'));
      await page.waitForSelector(`${P} .vra-apps-detail-error`);
      assert.equal(await page.textContent(`${P} .vra-apps-detail-error`), `不支持：${BAD}`);
      assert.equal((await detailRows(page)).pop()[1], '不兼容');
      assert.equal(await page.isDisabled(`${P} .vra-apps-detail-actions button:text-is("架构不兼容")`), true);
      assert.equal(await page.textContent(`${P} .vra-apps-tab[data-view="casaos"] .vra-apps-tab-count`), '1');
      await page.click(`${P} .vra-apps-detail-close`);

      // 1Panel: no author gives the fallback on the card, the developer in the detail.
      await setView(page, 'onepanel');
      assert.equal(await page.textContent(`${card('1panel.redis')} .vra-store-author`), '在线应用');
      await page.focus(card('1panel.redis'));
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${P} .vra-apps-detail:not([hidden])`);
      assert.deepEqual((await detailRows(page)).find((r) => r[0] === '作者'), ['作者', '1Panel 社区']);
      const o2 = await h.overflow(page);
      assert.deepEqual(o2.elements, []);
      await h.screenshot(page, `vra-store-detail-${viewport.width}`);

      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.evaluate(() => window.__xss), 0);
      assert.deepEqual(page.consoleErrors, []);
      assert.deepEqual(context.foreign, []);
    } finally {
      await context.close();
    }
  });
}

test('without subscriptions the third-party view offers to manage them', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const apps = CATALOGUE.filter((a) => !a.sourceKey && !a.sourceId.startsWith('1panel.'));
  const { context, page } = await openStore({ apps, sources: [] });
  try {
    await setView(page, 'thirdparty');
    assert.equal(await page.textContent(`${P} .vra-apps-count`), '0应用/0源');
    assert.equal(await page.textContent(`${P} .vra-apps-empty-title`), '尚未添加订阅源');
    assert.equal(await page.textContent(`${P} .vra-apps-empty-hint`), '点击「管理订阅」添加应用源地址后即可加载。');
    await page.click(`${P} .vra-apps-empty button:text-is("管理订阅")`);
    await page.waitForSelector(`${dialog} .vra-sources`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '管理三方订阅源');
    await page.waitForSelector(`${dialog} .vra-sources-empty:text-is("尚未添加订阅源")`);
    // A loaded source without entries says so rather than "unavailable".
    await page.click(button('完成'));
    await setView(page, 'onepanel');
    assert.equal(await page.textContent(`${P} .vra-apps-empty-title`), '1Panel 源暂无可用应用');
    assert.equal(await page.textContent(`${P} .vra-apps-empty-hint`), '当前源没有返回可显示的条目');
  } finally {
    await context.close();
  }
});

test('subscriptions: keys from the address or the name, refused addresses, and every change saves the whole list and reloads the store', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const apps = [entry('vorna.alpha', 'Alpha'), entry('example.wiki', 'Wiki', { sourceKey: 'example', sourceName: 'Example', internalId: 'wiki' })];
  const { context, page, store } = await openStore({ apps, sources: [] });
  try {
    await setView(page, 'thirdparty');
    await page.click(`${P} .vra-apps-manage`);
    await page.waitForSelector(`${dialog} .vra-sources-empty:text-is("尚未添加订阅源")`);
    assert.equal(await page.textContent(`${dialog} .vra-sources-lead`),
      '添加 Vorna 官方之外的应用源。地址需指向包含 index.json 的目录，最多 20 个。源由第三方提供，请只添加你信任的源。');
    const name = `${dialog} .vra-sources-name-input`, url = `${dialog} .vra-sources-url-input`;
    const error = () => page.textContent(`${dialog} .vra-sources-error`);
    const saves = () => calls(store, 'POST', '/app-sources');
    const refreshes = () => calls(store, 'POST', '/refresh').length;
    const add = async (n, u) => {
      const before = saves().length;
      await page.fill(name, n);
      await page.fill(url, u);
      await page.press(url, 'Enter');
      await h.poll(() => saves().length === before + 1, { what: `saving ${u}` });
      await page.waitForFunction((sel) => !document.querySelector(sel).disabled, `${dialog} .vra-sources-add`);
      return saves().pop().body.sources;
    };

    // The addresses below are only typed into the dialog and sent to the
    // stubbed sources route; the browser never looks them up or fetches them.
    // The checks, in their order, before anything is sent.
    const refused = [['', '', '请填写名称'], ['Example', '', '请填写地址'], ['Example', 'ftp://apps.example.org/VRA/', '地址需以 http:// 或 https:// 开头']];
    for (const [n, u, message] of refused) {
      await page.fill(name, n);
      await page.fill(url, u);
      await page.click(`${dialog} .vra-sources-add`);
      assert.equal(await error(), message, `${n} ${u}`);
    }
    assert.equal(saves().length, 0);

    // Typed and sent to the stubbed route only: never looked up or fetched.
    assert.deepEqual(await add('Example', 'https://apps.example.org/VRA/'),
      [{ key: 'example', name: 'Example', url: 'https://apps.example.org/VRA/', enabled: true }]);
    await waitToast(page, '订阅源已添加');
    assert.equal(await page.isHidden(`${dialog} .vra-sources-error`), true);
    assert.equal(await page.inputValue(name), '');
    assert.equal(await page.inputValue(url), '');
    // The forced reload brings the new source's entry into its view.
    await h.poll(() => refreshes() === 1, { what: 'a forced reload' });
    await page.waitForFunction((p) => document.querySelector(`${p} .vra-apps-count`).textContent === '1应用/1源', P);

    // Typed and sent to the stubbed route only: never looked up or fetched.
    const second = await add('Example mirror', 'https://mirror.example.org/VRA/');
    assert.deepEqual(second.map((s) => s.key), ['example', 'example-2']);
    assert.equal((await add('我的源', 'http://127.0.0.2/VRA')).pop().key, 'src');
    assert.equal((await add('另一个源', 'http://127.0.0.3/VRA/')).pop().key, 'src-2');
    assert.deepEqual(await texts(page, `${dialog} .vra-sources-meta`), Array(4).fill('未加载 · 刷新后加载'));

    // The same address again, with a trailing "/" or in other letters.
    for (const u of ['http://127.0.0.2/VRA/', 'HTTPS://Apps.Example.org/VRA']) {
      await page.fill(name, '重复');
      await page.fill(url, u);
      await page.click(`${dialog} .vra-sources-add`);
      assert.equal(await error(), '这个地址已经添加过了', u);
    }
    assert.equal(saves().length, 4);

    // Switching one off sends every row, that one disabled.
    await page.click(`${dialog} .vra-sources-row[data-index="0"] button:text-is("停用")`);
    await waitToast(page, '订阅源已停用');
    assert.deepEqual(saves().pop().body.sources.map((s) => [s.key, s.enabled]),
      [['example', false], ['example-2', true], ['src', true], ['src-2', true]]);
    assert.equal(await page.textContent(`${dialog} .vra-sources-row[data-index="0"] .vra-sources-meta`), '已停用 · 停用后不加载，也不出现在应用列表');
    assert.equal(await page.textContent(`${dialog} .vra-sources-row[data-index="0"] [data-act="toggle"]`), '启用');
    await page.waitForFunction((p) => document.querySelector(`${p} .vra-apps-count`).textContent === '0应用/0源', P);

    // Removing asks first.
    await page.click(`${dialog} .vra-sources-row[data-index="1"] button:text-is("删除")`);
    await page.waitForFunction(() => document.querySelectorAll('.dlg-overlay .dlg-card').length === 2);
    assert.equal(await top(page, '.dlg-head h3').textContent(), '删除订阅源');
    assert.equal(await top(page, '.dlg-msg').textContent(), '删除订阅源「Example mirror」？已安装的应用不会被卸载。');
    await top(page, '.dlg-foot button:text-is("删除")').click();
    await waitToast(page, '订阅源已删除');
    assert.deepEqual(saves().pop().body.sources.map((s) => s.key), ['example', 'src', 'src-2']);
    assert.deepEqual(await texts(page, `${dialog} .vra-sources-name`), ['Example', '我的源', '另一个源']);

    // A refused save keeps the list and says why inside the dialog.
    store.hooks['POST /app-sources'] = (route, call, { fail }) => fail(route, 400, 'invalid application source configuration: source 2: bad');
    await page.fill(name, 'Other');
    await page.fill(url, 'https://other.test/VRA/');
    await page.press(name, 'Enter');
    await page.waitForFunction((sel) => !document.querySelector(sel).hidden, `${dialog} .vra-sources-error`);
    assert.equal(await error(), 'invalid application source configuration: source 2: bad');
    assert.equal(await page.inputValue(url), 'https://other.test/VRA/');
    assert.equal((await texts(page, `${dialog} .vra-sources-name`)).length, 3);

    // Every successful change reloaded the store by force; the sources were read once.
    await h.poll(() => refreshes() === 6, { what: 'six forced reloads' });
    assert.equal(calls(store, 'GET', '/apps').length, 1);
    await page.click(button('完成'));
    await page.click(`${P} .vra-apps-manage`);
    await page.waitForSelector(`${dialog} .vra-sources-row`);
    assert.equal(calls(store, 'GET', '/app-sources').length, 1);
    assert.equal(await page.isHidden(`${dialog} .vra-sources-error`), true);
    assert.deepEqual(page.consoleErrors.filter((e) => !/status of 400/.test(e)), []);
    assert.deepEqual(context.foreign, []);
  } finally {
    await context.close();
  }
});

test('at the limit of 20 sources the add button is off and an add by Enter says so; statuses read plainly on a phone', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const sources = Array.from({ length: 20 }, (_, i) => ({
    key: `s${i + 1}`, name: `源 ${i + 1}`, url: `https://s${i + 1}.test/VRA/`, enabled: true, status: 'unreachable', appCount: 0,
  }));
  Object.assign(sources[0], { status: 'ok', appCount: 3 });
  Object.assign(sources[1], { status: 'ok', appCount: 0 });
  Object.assign(sources[2], { status: 'invalid', error: BAD, name: BAD });
  Object.assign(sources[3], { status: 'disabled', enabled: false });
  Object.assign(sources[4], { status: 'broken', name: '', key: 'named-by-key' });
  const { context, page, store } = await openStore({ viewport: { width: 390, height: 844 }, sources });
  try {
    await page.evaluate(() => vraAppsOpenAppSourcesDialog());
    await page.waitForSelector(`${dialog} .vra-sources-row`);
    assert.equal(await page.isDisabled(`${dialog} .vra-sources-add`), true);
    const metas = await texts(page, `${dialog} .vra-sources-meta`);
    assert.deepEqual(metas.slice(0, 6), ['正常 · 3 个应用', '正常 · 暂无应用', `配置无效 · ${BAD}`,
      '已停用 · 停用后不加载，也不出现在应用列表', '未知 · 刷新后加载', '未加载 · 刷新后加载']);
    assert.deepEqual((await texts(page, `${dialog} .vra-sources-name`)).slice(2, 5), [BAD, '源 4', 'named-by-key']);
    assert.deepEqual(await page.$$eval(`${dialog} .vra-sources-row`, (rows) => rows.slice(2, 5).map((r) => r.classList.contains('is-disabled'))),
      [false, true, false]);
    await page.fill(`${dialog} .vra-sources-name-input`, '再来一个');
    await page.fill(`${dialog} .vra-sources-url-input`, 'https://more.test/VRA/');
    await page.press(`${dialog} .vra-sources-url-input`, 'Enter');
    assert.equal(await page.textContent(`${dialog} .vra-sources-error`), '最多只能添加 20 个订阅源');
    assert.equal(calls(store, 'POST', '/app-sources').length, 0);
    const o = await h.overflow(page);
    assert.deepEqual(o.elements, []);
    assert.equal(o.pageScrolls, false);
    await h.screenshot(page, 'vra-store-sources-phone');
    // A second request keeps the one dialog.
    await page.evaluate(() => vraAppsOpenAppSourcesDialog());
    assert.equal(await page.$$eval('.vra-sources', (e) => e.length), 1);
    assert.equal(await page.evaluate(() => window.__xss), 0);
  } finally {
    await context.close();
  }
});

test('installing: the wording follows the source, a start-up warning is an alert, an installed entry only switches views', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const apps = CATALOGUE.concat([entry('vorna.kept', 'Kept')]);
  const { context, page, store, installed } = await openStore({ apps, installedApps: { kept: stateOf('kept', 'Kept') } });
  try {
    const confirmLines = () => texts(page, `${dialog} .vra-apps-confirm-lines div`);

    // 1Panel, with a start-up warning.
    await setView(page, 'onepanel');
    await page.click(`${card('1panel.redis')} .vra-store-install`);
    await page.waitForSelector(`${dialog} .vra-apps-confirm-lines`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '安装在线应用');
    assert.equal(await page.textContent(`${dialog} .vra-apps-confirm-name`), 'Redis');
    assert.deepEqual(await confirmLines(),
      ['将从 1Panel 源 下载并校验 Compose 配置，然后转换为 Vorna VRA 应用。', '应用标识：redis', '版本：7.2']);
    assert.equal(calls(store, 'GET', '/apps/1panel.redis').length, 1);
    store.warning = '容器启动超时';
    // The credentials the install drew are in the one dialog that answers it.
    store.credentials = { DB_PASSWORD: 'drawn-once' };
    await page.click(button('下载并安装'));
    await page.waitForSelector(`${dialog} .dlg-msg`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '应用启动异常');
    assert.equal(await page.textContent(`${dialog} .dlg-msg`),
      '应用文件已安装，但启动失败：\n容器启动超时\n\n以下凭据只显示这一次，请妥善保存：\nDB_PASSWORD：drawn-once');
    assert.deepEqual(calls(store, 'POST', '/apps/1panel.redis/install').map((c) => c.body), [{}]);
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), '应用已安装，但启动失败：容器启动超时');
    await page.click(button('确定'));
    assert.equal(await page.textContent(`${P} .vra-apps-heading`), '已安装');
    assert.equal(await page.textContent(`${P} .vra-apps-detail-name`), 'Redis');
    const item = await page.evaluate(() => Desktop.config.items['custom-icon:vra:redis']);
    assert.deepEqual(item.links, [{ id: 'primary', name: '默认链接', url: '/apps/redis/', openMode: 'in-app' }]);
    // The entry now counts as installed in its own view.
    await setView(page, 'onepanel');
    assert.equal(await page.textContent(`${card('1panel.redis')} .vra-app-chip`), '已安装');
    store.warning = '';
    store.credentials = null;

    // A subscribed source's entry says where it comes from; cancelling installs nothing.
    await setView(page, 'thirdparty');
    await page.click(`${card('acme.notes')} .vra-store-install`);
    await page.waitForSelector(`${dialog} .vra-apps-confirm-lines`);
    assert.deepEqual(await confirmLines(), ['将从 三方订阅源 下载 VRA 安装包，校验 SHA-256 后安装。',
      '该应用来自第三方订阅源，请确认来源可信。', '应用标识：notes', '版本：1.0.0']);
    await page.click(button('取消'));
    await page.waitForSelector(dialog, { state: 'detached' });
    assert.equal(calls(store, 'POST', '/apps/acme.notes/install').length, 0);

    // The official catalogue from the detail panel, without a warning.
    await setView(page, 'vorna');
    await page.click(card('vorna.alpha'));
    await h.poll(() => calls(store, 'GET', '/apps/vorna.alpha').length === 1, { what: 'the detail read' });
    await page.click(`${P} .vra-apps-detail-actions button:text-is("下载并安装")`);
    await page.waitForSelector(`${dialog} .vra-apps-confirm-lines`);
    assert.equal((await confirmLines())[0], '将从 Vorna 官方 下载 VRA 安装包，校验 SHA-256 后安装。');
    // An answer with credentials but no warning shows them in a dialog of their own.
    store.credentials = { ADMIN_TOKEN: 'shown-once' };
    await page.click(button('下载并安装'));
    await waitToast(page, '应用已安装');
    await page.waitForSelector(`${dialog} .dlg-msg`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '应用凭据');
    assert.equal(await page.textContent(`${dialog} .dlg-msg`),
      '应用已安装。\n\n以下凭据只显示这一次，请妥善保存：\nADMIN_TOKEN：shown-once');
    await page.click(button('确定'));
    store.credentials = null;
    assert.equal(await page.isHidden(`${P} .vra-apps-notice`), true);
    assert.equal(await page.textContent(`${P} .vra-apps-detail-name`), 'Alpha');

    // An entry whose application is installed already: straight to it, no request.
    await setView(page, 'vorna');
    assert.equal(await page.textContent(`${card('vorna.kept')} .vra-app-chip`), '已安装');
    // Icons the redrawn cards load may arrive at any time: they are no request of this step.
    const sent = () => store.calls.filter((c) => !c.path.endsWith('/icon')).length + installed.calls.filter((c) => !c.endsWith('/icon')).length;
    const before = sent();
    await page.click(card('vorna.kept'), { button: 'right' });
    await page.click('.vra-apps-menu button:text-is("查看已安装")');
    await page.waitForSelector(`${P} .vra-apps-detail:not([hidden])`);
    assert.equal(await page.textContent(`${P} .vra-apps-heading`), '已安装');
    assert.equal(await page.textContent(`${P} .vra-apps-detail-name`), 'Kept');
    assert.equal(sent(), before);

    // A refused install is said plainly; the markup name is text in the confirmation.
    await setView(page, 'casaos');
    store.hooks['POST /apps/jelly/install'] = (route, call, { fail }) => fail(route, 409, '应用标识已经存在，请先删除原应用再安装');
    await page.click(`${card('jelly')} .vra-store-install`);
    await page.waitForSelector(`${dialog} .vra-apps-confirm-name`);
    assert.equal(await page.textContent(`${dialog} .vra-apps-confirm-name`), BAD);
    assert.equal((await confirmLines())[0], '将从 CasaOS 源 下载并校验 Compose 配置，然后转换为 Vorna VRA 应用。');
    await page.click(button('下载并安装'));
    await page.waitForSelector(`${dialog} .dlg-msg`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '安装在线应用失败');
    assert.equal(await page.textContent(`${dialog} .dlg-msg`), '应用标识已经存在，请先删除原应用再安装');
    await page.click(button('确定'));
    assert.equal(await page.getAttribute(P, 'aria-busy'), 'false');
    assert.equal(await page.evaluate(() => window.__xss), 0);
    assert.deepEqual(page.consoleErrors.filter((e) => !/status of 409/.test(e)), []);
    assert.deepEqual(context.foreign, []);
  } finally {
    await context.close();
  }
});

test('the store list reloads on reopening only after 30 minutes and only in a store view; refresh forces it', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page, store, installed } = await openStore();
  try {
    const lists = () => calls(store, 'GET', '/apps').length;
    const installedLists = () => installed.calls.filter((c) => c === 'GET ').length;
    assert.equal(lists(), 1);
    assert.equal(installedLists(), 1);
    const now = await page.evaluate(() => Date.now());
    // Only the page's date is set: timers keep running for the window manager.
    const reopenAt = async (ms) => {
      // A reopen while the installed list is still being read asks for nothing more: let
      // the last read end first.
      await page.waitForFunction((p) => document.querySelector(`${p} .vra-apps-tab[data-view="installed"]`)
        .getAttribute('aria-busy') === 'false', P);
      await page.clock.setFixedTime(now + ms);
      await page.evaluate(() => { WindowManager.close('vra-apps'); });
      await page.waitForFunction(() => !WindowManager.has('vra-apps'));
      await page.evaluate(() => { openDesktopApp('vra-apps'); });
      await page.waitForFunction(() => WindowManager.has('vra-apps'));
    };
    await reopenAt(31 * 1000);
    await h.poll(() => installedLists() === 2, { what: 'the installed list after 30 s' });
    await reopenAt(29 * 60 * 1000);
    await h.poll(() => installedLists() === 3, { what: 'the installed list again' });
    assert.equal(lists(), 1);
    await reopenAt(31 * 60 * 1000);
    await h.poll(() => lists() === 2, { what: 'the store list after 30 min' });
    await waitLoaded(page);

    // In the installed view the store list waits; back in a store view, a list loaded once is kept.
    await setView(page, 'installed');
    await reopenAt(62 * 60 * 1000);
    await h.poll(() => installedLists() === 5, { what: 'the installed list' });
    await setView(page, 'casaos');
    assert.equal(lists(), 2);
    assert.equal(calls(store, 'POST', '/refresh').length, 0);

    // The refresh button forces a reload; its warning and the cache show.
    Object.assign(store.list, { refreshWarning: '部分在线应用来源暂时不可用，已显示其余来源。', fromCache: true });
    await page.click(`${P} .vra-apps-refresh`);
    await page.waitForFunction((p) => !document.querySelector(`${p} .vra-apps-notice`).hidden, P);
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), '部分在线应用来源暂时不可用，已显示其余来源。');
    assert.match(await page.textContent(`${P} .vra-apps-source-status`), / · 本地缓存$/);
    assert.equal(calls(store, 'POST', '/refresh').length, 1);

    // A failed forced reload keeps the list and raises an alert.
    store.hooks['POST /refresh'] = (route, call, { fail }) => fail(route, 502, '在线应用服务请求失败');
    await page.evaluate(() => vraAppsRefresh());
    await page.waitForSelector(`${dialog} .dlg-msg`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '在线应用刷新失败');
    assert.equal(await page.textContent(`${dialog} .dlg-msg`), '在线应用服务请求失败');
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), '在线应用服务请求失败');
    await page.click(button('确定'));
    assert.deepEqual((await cardIds(page)).sort(), ['alpha', 'jelly']);
    assert.deepEqual(context.foreign, []);
  } finally {
    await context.close();
  }
});

test('a shortcut that cannot be made is named after the start-up warning', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page, store, installed } = await openStore();
  try {
    // A port application without a port has no address a shortcut could open.
    store.hooks['POST /apps/acme.notes/install'] = (route, call, { ok }) => {
      const state = stateOf('notes', 'Notes', { listen: 'port' });
      installed.apps.notes = state;
      return ok(route, { app: Object.assign({}, CATALOGUE[5], { installed: true }), state, warning: '端口被占用' });
    };
    await setView(page, 'thirdparty');
    await page.click(`${card('acme.notes')} .vra-store-install`);
    await page.click(button('下载并安装'));
    await page.waitForSelector(`${dialog} .dlg-msg`);
    assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '应用启动异常');
    const both = '应用已安装，但启动失败：端口被占用\n应用已安装，但桌面图标创建失败：应用访问地址无效';
    await page.waitForFunction(([p, text]) => document.querySelector(`${p} .vra-apps-notice`).textContent === text, [P, both]);
    await waitToast(page, '应用已安装，但桌面图标创建失败：应用访问地址无效');
    assert.equal((await h.shownToasts(page)).find((x) => x.text.startsWith('应用已安装，但桌面图标')).cls.includes('error'), true);
    assert.equal(await page.evaluate(() => !!Desktop.config.items['custom-icon:vra:notes']), false);
  } finally {
    await context.close();
  }
});

// Every visible descendant of each element matched by `sel` that sticks out of it.
const spills = (page, sel) => page.$$eval(sel, (boxes) => {
  const out = [];
  for (const box of boxes) {
    const b = box.getBoundingClientRect();
    for (const el of box.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width && (r.right > b.right + 0.5 || r.left < b.left - 0.5)) {
        out.push(`${el.className || el.tagName} ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(b.left)}..${Math.round(b.right)}`);
      }
    }
  }
  return out;
});

test('at 360 px long unbroken catalogue words stay inside the installed and store cards, the detail and the source rows', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const long = (c, n) => c.repeat(n);
  const apps = [
    entry('1panel.long', long('N', 90), {
      category: long('c', 90), version: `1.0.0+${long('b', 90)}`, author: long('a', 90),
      architectures: ['amd64', long('x', 90)], summary: long('s', 300), internalId: `onepanel.${long('l', 38)}.0badc0de`,
    }),
  ];
  const sources = [{ key: 'acme', name: long('名', 60), url: `https://apps.acme.test/${long('p', 400)}/`, enabled: true,
    status: 'invalid', error: long('e', 300), appCount: 0 }];
  const installedApps = { 'onepanel.long.0badc0de': stateOf('onepanel.long.0badc0de', long('N', 90), { version: `1.0.0+${long('b', 90)}` }) };
  const { context, page } = await openStore({ viewport: { width: 360, height: 740 }, apps, sources, installedApps });
  try {
    await setView(page, 'installed');
    await page.waitForSelector(`${P} .vra-app-card`);
    assert.deepEqual(await spills(page, `${P} .vra-app-card`), []);
    await setView(page, 'onepanel');
    assert.deepEqual(await spills(page, `${P} .vra-store-card`), []);
    await page.click(card('1panel.long'));
    await page.waitForSelector(`${P} .vra-apps-detail:not([hidden])`);
    assert.deepEqual(await spills(page, `${P} .vra-apps-detail-panel`), []);
    const o = await h.overflow(page);
    assert.deepEqual(o.elements, []);
    assert.equal(o.pageScrolls, false);
    await h.screenshot(page, 'vra-store-long-words-360');
    await page.click(`${P} .vra-apps-detail-close`);

    await page.evaluate(() => vraAppsOpenAppSourcesDialog());
    await page.waitForSelector(`${dialog} .vra-sources-row`);
    assert.deepEqual(await spills(page, `${dialog} .vra-sources-row`), []);
    const o2 = await h.overflow(page);
    assert.deepEqual(o2.elements, []);
    assert.equal(o2.pageScrolls, false);
  } finally {
    await context.close();
  }
});
