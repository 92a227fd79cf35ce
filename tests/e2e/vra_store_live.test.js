// The app centre's store views against the real server and its store and sources
// routes, with the official catalogue and the subscribed ones served by the own-format
// catalogue fake on loopback: the official list and its counts, a detail, a
// subscription added through the dialog, a source that is down, and an install of a
// native package (no container engine needed).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, layoutStore } = require('./lib/desktop');
const { openAppCentre } = require('./lib/store');
const { startCatalogue, packageTool } = require('./lib/catalogue');

const P = '#panel-vra-apps';
const dialog = '.dlg-overlay .dlg-card';
const button = (text) => `${dialog} .dlg-foot button:text-is("${text}")`;
const card = (id) => `${P} .vra-store-card[data-source-id="${id}"]`;
const WARNING = '部分在线应用来源暂时不可用，已显示其余来源。';
// The fixture's third application is for arm64 only: in no view or count elsewhere.
const OFFICIAL = process.arch === 'arm64' ? ['vorna.alpha', 'vorna.beta', 'vorna.gamma'] : ['vorna.alpha', 'vorna.beta'];

const live = { catalogue: null };
const env = useVorna({}, {
  async prepare(e) {
    if (!packageTool()) {
      e.skip = 'the package tool is not built';
      return;
    }
    // The official catalogue at the root; a second one below /third/ for a subscription.
    live.catalogue = await startCatalogue(['', 'third']);
    e.server = await h.startVorna({ setupPassword: h.PASSWORD, args: ['-tips-url', 'off', '-vra-catalog-url', live.catalogue.base] });
  },
});
test.after(async () => {
  if (env.server) await env.server.stop();
  if (live.catalogue) await live.catalogue.stop();
});

// The fixture's "beta" icon is PNG bytes named .jpg, which the server refuses (502),
// and its packages have no icon (404 once installed): the card shows the package
// outline. Any other failed answer is a fault.
const EXPECTED_FAILURES = [[502, /^\/@admin\/api\/casaos\/apps\/[a-z0-9-]+\.beta\/icon$/],
  [404, /^\/@admin\/api\/vra-apps\/cat-[a-z]+\/icon$/]];

async function openStore() {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  context.failed = [];
  context.on('response', (res) => {
    if (res.status() < 400) return;
    const u = new URL(res.url());
    if (!EXPECTED_FAILURES.some(([status, re]) => res.status() === status && re.test(u.pathname))) context.failed.push(`${res.status()} ${u.pathname}`);
  });
  await h.logToasts(context);
  await layoutStore(context);
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await openAppCentre(page);
  await waitLoaded(page);
  return { context, page };
}

const waitLoaded = (page) => page.waitForFunction((p) => {
  const s = document.querySelector(`${p} .vra-apps-source-status`);
  return s && s.textContent !== '正在加载' && s.textContent !== '尚未加载';
}, P);
const setView = (page, view) => page.evaluate((v) => vraAppsSetView(v), view);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const cardIds = (page) => page.$$eval(`${P} .vra-store-card`, (els) => els.map((e) => e.dataset.sourceId));
const tabs = (page) => page.$$eval(`${P} .vra-apps-tab`, (els) => els.map((e) => [
  e.querySelector('.vra-apps-tab-label').textContent, e.querySelector('.vra-apps-tab-count').textContent]));
// No answer failed but the icons above, the page logged nothing else, and no request
// left the server's origin.
function assertClean(context, page) {
  assert.deepEqual(context.failed, []);
  assert.deepEqual(page.consoleErrors.filter((e) => !/status of (502|404)/.test(e)), []);
  assert.deepEqual(context.foreign, []);
}
const detailRows = (page) => page.$$eval(`${P} .vra-apps-detail-rows dt`, (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
const requests = (context, method, pathName) => context.requests.filter((r) => r.method === method && new URL(r.url).pathname === `/@admin/api${pathName}`);
// What the page's own session gets from a route: status and content type.
const fetchStatus = (page, url) => page.evaluate(async (u) => {
  const r = await fetch(u, { credentials: 'same-origin' });
  return [r.status, r.headers.get('Content-Type')];
}, url);

test('the official catalogue lists under "Vorna 官方" with its counts; a card opens its detail and its icon route answers', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page } = await openStore();
  try {
    assert.deepEqual(await tabs(page),
      [['Vorna 官方', String(OFFICIAL.length)], ['三方订阅源', '0'], ['1Panel 源', '0'], ['CasaOS 源', '0'], ['已安装', '0']]);
    assert.equal(await page.textContent(`${P} .vra-apps-count`), `${OFFICIAL.length} 个应用`);
    assert.deepEqual(await cardIds(page), OFFICIAL);
    assert.match(await page.textContent(`${P} .vra-apps-source-status`), /^更新于 /);
    assert.equal(await page.isHidden(`${P} .vra-apps-notice`), true);

    // The icon address the view builds is one the server serves (the fixture's bytes
    // are only a PNG head, so the card then falls back to the package outline).
    const icon = await h.poll(() => context.requests.find((r) => new URL(r.url).pathname === '/@admin/api/casaos/apps/vorna.alpha/icon'),
      { what: 'the icon request' });
    assert.equal(new URL(icon.url).search, '?v=1.0.0');
    assert.deepEqual(await fetchStatus(page, icon.url), [200, 'image/png']);

    await page.click(card('vorna.alpha'));
    await page.waitForSelector(`${P} .vra-apps-detail-name:text-is("Alpha")`);
    await h.poll(() => requests(context, 'GET', '/casaos/apps/vorna.alpha').length === 1, { what: 'the detail read' });
    await page.waitForFunction((p) => [...document.querySelectorAll(`${p} .vra-apps-detail-rows dd`)].some((d) => d.textContent === 'cat-alpha'), P);
    assert.deepEqual(await detailRows(page), [['应用标识', 'vorna.alpha'], ['内部标识', 'cat-alpha'], ['版本', 'v1.0.0'],
      ['分类', '未分类'], ['作者', '未知'], ['支持架构', '未声明'], ['安装状态', '未安装']]);
    assert.equal(await page.textContent(`${P} .vra-apps-detail-desc`), 'The Alpha application');
    assertClean(context, page);
  } finally {
    await context.close();
  }
});

test('a subscription added in the dialog lists under "三方订阅源"; a source that is down leaves a warning and the others listed', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const down = await h.closedPort();
  const { context, page } = await openStore();
  try {
    await setView(page, 'thirdparty');
    assert.equal(await page.textContent(`${P} .vra-apps-empty-title`), '尚未添加订阅源');
    await page.click(`${P} .vra-apps-manage`);
    await page.waitForSelector(`${dialog} .vra-sources-empty:text-is("尚未添加订阅源")`);
    const saves = () => requests(context, 'POST', '/app-sources').length;
    const refreshes = () => requests(context, 'POST', '/casaos/refresh').length;
    const add = async (name, url) => {
      const before = [saves(), refreshes()];
      await page.fill(`${dialog} .vra-sources-name-input`, name);
      await page.fill(`${dialog} .vra-sources-url-input`, url);
      await page.press(`${dialog} .vra-sources-url-input`, 'Enter');
      await h.poll(() => saves() === before[0] + 1 && refreshes() === before[1] + 1, { what: `saving ${url} and a reload` });
      await waitLoaded(page);
    };

    // An address with an IPv4 host and a Chinese-only name: the key is "src".
    await add('三方测试', `${live.catalogue.base}third/VRA/`);
    await page.waitForFunction((p) => document.querySelector(`${p} .vra-apps-count`).textContent !== '0应用/0源', P);
    assert.equal(await page.textContent(`${P} .vra-apps-count`), `${OFFICIAL.length}应用/1源`);
    assert.deepEqual(await cardIds(page), OFFICIAL.map((id) => id.replace(/^vorna\./, 'src.')));
    assert.deepEqual(await texts(page, `${dialog} .vra-sources-name`), ['三方测试']);
    assert.equal(await page.isHidden(`${P} .vra-apps-notice`), true);

    // A second source whose host is down: the store still answers, with the warning.
    await add('坏源', `http://127.0.0.1:${down}/VRA/`);
    await page.waitForFunction((p) => !document.querySelector(`${p} .vra-apps-notice`).hidden, P);
    assert.equal(await page.textContent(`${P} .vra-apps-notice`), WARNING);
    assert.equal(await page.textContent(`${P} .vra-apps-count`), `${OFFICIAL.length}应用/1源`);
    // The rows are the save's answer: the first source was fetched by the reload after
    // its own save (its whole catalogue counts, the arm64 entry too), the second never.
    assert.deepEqual(await texts(page, `${dialog} .vra-sources-meta`), ['正常 · 3 个应用', '未加载 · 刷新后加载']);
    await page.click(button('完成'));

    const rows = await h.poll(async () => {
      const list = await page.evaluate(async () => (await (await fetch('/@admin/api/app-sources')).json()).data.sources);
      return list.length === 2 && list;
    }, { what: 'the saved sources' });
    assert.deepEqual(rows.map((s) => [s.key, s.name, s.enabled, s.status]),
      [['src', '三方测试', true, 'ok'], ['src-2', '坏源', true, 'unreachable']]);
    assert.equal(rows[0].appCount, 3);

    // A new page reads the statuses the list left: one source answered, one did not.
    const fresh = await openStore();
    try {
      await fresh.page.evaluate(() => vraAppsOpenAppSourcesDialog());
      await fresh.page.waitForSelector(`${dialog} .vra-sources-row`);
      assert.deepEqual(await texts(fresh.page, `${dialog} .vra-sources-meta`), ['正常 · 3 个应用', '未加载 · 刷新后加载']);
      assertClean(fresh.context, fresh.page);
    } finally {
      await fresh.context.close();
    }

    // The subscribed entry's detail says where it comes from.
    await page.click(card('src.beta'));
    await page.waitForSelector(`${P} .vra-apps-detail-name:text-is("beta")`);
    assert.deepEqual(await texts(page, `${P} .vra-apps-detail-head .vra-app-tag`), ['三方订阅源', '未分类']);

    // The official view still lists its own.
    await setView(page, 'vorna');
    assert.deepEqual(await cardIds(page), OFFICIAL);
    assert.deepEqual((await tabs(page)).slice(0, 2), [['Vorna 官方', String(OFFICIAL.length)], ['三方订阅源', String(OFFICIAL.length)]]);
    assertClean(context, page);
  } finally {
    await context.close();
  }
});

// The subscription "src" is the one the test before added.
const INSTALLS = [
  { view: 'vorna', id: 'vorna.beta', pkg: 'cat-beta', lines: ['将从 Vorna 官方 下载 VRA 安装包，校验 SHA-256 后安装。'] },
  { view: 'thirdparty', id: 'src.alpha', pkg: 'cat-alpha',
    lines: ['将从 三方订阅源 下载 VRA 安装包，校验 SHA-256 后安装。', '该应用来自第三方订阅源，请确认来源可信。'] },
];

test('installing native packages of the official and a subscribed source asks first, reports the failed start and ends in "已安装"', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page } = await openStore();
  try {
    for (const [n, { view, id, pkg, lines }] of INSTALLS.entries()) {
      await setView(page, view);
      await page.click(`${card(id)} .vra-store-install`);
      await page.waitForSelector(`${dialog} .vra-apps-confirm-lines`);
      assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '安装在线应用');
      assert.deepEqual(await texts(page, `${dialog} .vra-apps-confirm-lines div`), lines.concat([`应用标识：${pkg}`, '版本：1.0.0']));
      await page.click(button('下载并安装'));

      // The fixture's program exits at once: installed, with the start-up warning.
      await page.waitForSelector(`${dialog} .dlg-msg`, { timeout: 60000 });
      assert.equal(await page.textContent(`${dialog} .dlg-head h3`), '应用启动异常');
      assert.match(await page.textContent(`${dialog} .dlg-msg`), /^应用文件已安装，但启动失败：\n\S/);
      assert.equal(requests(context, 'POST', `/casaos/apps/${id}/install`).length, 1);
      await page.click(button('确定'));
      assert.equal(await page.textContent(`${P} .vra-apps-heading`), '已安装');
      await page.waitForSelector(`${P} .vra-apps-detail-rows`);
      assert.deepEqual((await detailRows(page))[0], ['应用标识', pkg]);

      // Back in its own view the entry counts as installed and has no install button.
      await setView(page, view);
      await page.waitForSelector(`${card(id)} .vra-app-chip:text-is("已安装")`);
      assert.equal(await page.$(`${card(id)} .vra-store-install`), null);
      assert.equal((await tabs(page)).find(([label]) => label === '已安装')[1], String(n + 1));
    }

    // A second page sees them installed from the server's own list.
    const again = await openStore();
    try {
      for (const { view, id } of INSTALLS) {
        await setView(again.page, view);
        assert.equal(await again.page.textContent(`${card(id)} .vra-app-chip`), '已安装');
      }
    } finally {
      await again.context.close();
    }
    assertClean(context, page);
  } finally {
    await context.close();
  }
});
