// The system window's host pages: value formatting, addresses and module windows, the
// update check with its release notes, the network pages' shared polling and history,
// the charts, and the resource monitor pages on this host's own answers. One signed-in
// page with the page's clock paused serves every case; answers this host cannot give
// (update feed, a fixed network view) come from page routes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

let shared = null;
async function session() {
  if (shared) return shared;
  const context = await h.newContext(env.browser, env.server, { viewport: { width: 1600, height: 1000 }, reducedMotion: 'reduce' });
  const page = await h.newPage(context);
  // Answers of the update feed, changed by each case.
  const feed = { status: 200, body: { code: 0, data: { version: '2.7.122', release_url: '', notes: '' } } };
  await context.route(/\/@admin\/api\/system\/update$/, (route) =>
    route.fulfill({ status: feed.status, contentType: JSON_TYPE, body: JSON.stringify(feed.status === 200 ? feed.body : { code: feed.status, msg: 'upstream said no' }) }));
  await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => typeof openSystemModuleWindow === 'function' && window.Desktop && Desktop.loaded);
  await h.pauseClock(page);
  shared = { context, page, feed };
  return shared;
}

function countPath(context, suffix) {
  return context.requests.filter((r) => new URL(r.url).pathname.endsWith(suffix)).length;
}
// Waits for the key's request in flight, if any (one round trip, no polling).
async function settled(page, key) {
  await page.evaluate((k) => Promise.resolve(SystemWindowInternals.shared.pending[k]).then(() => true), key);
}
// Opens the system window on a page: a first opening follows the address, a later one
// keeps its last page until told otherwise.
async function openSystem(page, hash) {
  const [, main, sub] = hash.split('/');
  await page.evaluate(([hh, m, s]) => {
    location.hash = hh;
    openDesktopApp('system');
    systemRuntimeOpen(m, s);
  }, [hash, main, sub]);
  await page.waitForSelector(`.desktop-window[data-window-id="system"] .system-page[data-system-page="${main}/${sub}"]`);
}
async function closeAllSystem(page) {
  // The close waits for its animation, which runs on the paused clock: start it, then move the clock.
  await page.evaluate(() => {
    [...document.querySelectorAll('.desktop-window')].map((w) => w.getAttribute('data-window-id'))
      .filter((id) => id === 'system' || id.startsWith('system-module:'))
      .forEach((id) => { WindowManager.close(id); });
  });
  await page.clock.runFor(1000);
  await page.waitForFunction(() => !document.querySelector('.desktop-window[data-window-id^="system"]'));
}
function pageText(page) {
  return page.textContent('.desktop-window[data-window-id="system"] .system-page');
}

test.after(async () => { if (shared) await shared.context.close(); });

test('formatters never turn a missing figure into 0', async () => {
  const { page } = await session();
  const got = await page.evaluate(() => {
    const F = SystemWindowInternals;
    return [
      F.fmtBytes(1536), F.fmtBytes(10 * 1024 ** 3), F.fmtBytes(0), F.fmtBytes(null), F.fmtBytes(undefined),
      F.fmtFrequency(3400), F.fmtFrequency(999), F.fmtFrequency(12345),
      F.fmtLinkSpeed(2500), F.fmtLinkSpeed(10000), F.fmtLinkSpeed(100),
      F.fmtDuration(90061), F.fmtDuration(59), F.fmtDuration(3600),
      F.fmtPercent(null), F.fmtPercent(5.25), F.fmtPercent(42.4), F.fmtSpeed(null), F.fmtSpeed(2048),
      F.fmtTemperature(null), F.fmtTemperature(41.26), F.fmtDateTime('not a time'),
    ];
  });
  assert.deepEqual(got, [
    '1.50 KB', '10.0 GB', '0 B', '不可用', '不可用',
    '3.40 GHz', '999 MHz', '12.3 GHz',
    '2.5 Gbps', '10 Gbps', '100 Mbps',
    '1 天 1 小时 1 分钟', '0 分钟', '1 小时 0 分钟',
    '不可用', '5.3%', '42%', '不可用', '2.00 KB/s',
    '暂不支持', '41.3 °C', '不可用',
  ]);
});

test('addresses, module windows and a new update check after every window closed', async () => {
  const { context, page } = await session();
  // The first opening follows the address alone.
  await page.evaluate(() => { location.hash = '#system/disk/smart'; openDesktopApp('system'); });
  await page.waitForSelector('.system-subnav-item.active[data-system-sub="smart"]');
  await page.waitForFunction(() => /SMART/.test(document.querySelector('.system-page').textContent) && !document.querySelector('.system-page [data-system-loading]'));
  await page.evaluate(() => { location.hash = '#system/settings/desktop'; });
  await page.waitForSelector('.system-nav-item.active[data-system-main="app-icons"]');
  assert.equal(await page.evaluate(() => location.hash), '#system/app-icons/icons');
  await page.evaluate(() => { location.hash = '#system/no-such-group/x'; });
  await page.waitForFunction(() => location.hash === '#system/no-such-group/x');
  await page.evaluate(() => systemRuntimeOpen('nothing', 'here'));
  assert.equal(await page.getAttribute('.system-nav-item.active', 'data-system-main'), 'app-icons');

  // The navigation in its order.
  assert.deepEqual(await page.$$eval('.desktop-window[data-window-id="system"] .system-nav-item', (b) => b.map((x) => x.getAttribute('data-system-main'))),
    ['system', 'disk', 'network', 'resources', 'services', 'processes', 'ports', 'theme', 'appearance', 'app-icons', 'settings']);

  await page.evaluate(() => openSystemModuleWindow('resources'));
  await page.waitForSelector('.desktop-window[data-window-id="system-module:resources"] .system-page');
  const geo = await page.evaluate(() => {
    const w = WindowManager.get('system-module:resources');
    return { w: w.element.offsetWidth, h: w.element.offsetHeight, minW: w.config.minWidth, minH: w.config.minHeight,
      nav: [...w.element.querySelectorAll('.system-nav-item')].map((b) => b.getAttribute('data-system-main')),
      sub: w.element.querySelector('.system-subnav-item.active').getAttribute('data-system-sub') };
  });
  assert.deepEqual(geo, { w: 1180, h: 780, minW: 720, minH: 480, nav: ['resources'], sub: 'overview' });
  assert.equal(await page.evaluate(() => openSystemModuleWindow('nope')), null);

  await h.poll(() => countPath(context, '/api/system/update') >= 1, { what: 'the first update check' });
  await page.waitForFunction(() => !SystemWindowInternals.update.pending);
  const checks = countPath(context, '/api/system/update');
  // Switching pages inside an open window checks nothing.
  await page.evaluate(() => { systemRuntimeOpen('system', 'overview'); systemRuntimeOpen('system', 'software'); });
  assert.equal(countPath(context, '/api/system/update'), checks);
  await closeAllSystem(page);
  await openSystem(page, '#system/system/overview');
  await h.poll(() => countPath(context, '/api/system/update') === checks + 1, { what: 'a new update check' });
  await closeAllSystem(page);
});

test('update check: versions, failures, release notes and the release address', async () => {
  const { page, feed } = await session();
  await openSystem(page, '#system/system/overview');
  await page.waitForFunction(() => SystemWindowInternals.shared.data.overview && !SystemWindowInternals.update.pending);
  assert.equal(await page.evaluate(() => SystemWindowInternals.shared.data.overview.system.build_version), h.VERSION);
  const cases = [
    ['v2.7.122', 'latest'], ['2.7.122+build', 'latest'], ['2.7', 'latest'],
    ['2.7.123-beta', 'available'], ['2.8', 'available'], ['2.7.122.1', 'available'], ['latest', 'error'],
  ];
  for (const [version, want] of cases) {
    feed.status = 200;
    feed.body = { code: 0, data: { version, release_url: '', notes: '' } };
    const got = await page.evaluate(() => SystemWindowInternals.checkForUpdates().then((u) => u.status));
    assert.equal(got, want, version);
    const shown = await page.textContent('[data-system-update-status]');
    assert.equal(shown, want === 'latest' ? '已是最新版本' : want === 'available' ? `发现新版本 ${version}` : '更新检测失败', version);
  }
  await h.screenshot(page, 'system_overview');
  feed.status = 502;
  await page.evaluate(() => SystemWindowInternals.checkForUpdates());
  assert.equal(await page.textContent('[data-system-update-status]'), '更新检测失败');
  await page.click('.desktop-window[data-window-id="system"] [data-system-sub="software"]');
  assert.match(await page.textContent('[data-system-software-update]'), /暂时无法检查更新/);
  assert.equal(await page.textContent('[data-system-update-check]'), '重试');

  feed.status = 200;
  feed.body = { code: 0, data: { version: '2.7.123', release_url: 'javascript:alert(1)', notes: '## 本次更新内容\nA\nB\n## 其他\nC',
    source: 'https://updates.vorna.test/releases/latest.json' } };
  await page.click('[data-system-update-check]');
  await page.waitForFunction(() => SystemWindowInternals.update.status === 'available');
  const url = await page.evaluate(() => SystemWindowInternals.update.releaseURL);
  assert.equal(url, 'https://updates.vorna.test/releases/');
  await page.click('[data-system-update-notes]');
  await page.waitForSelector('.dlg-overlay [data-system-release-notes]');
  assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '更新内容 · 2.7.123');
  assert.equal(await page.textContent('[data-system-release-notes]'), 'A\nB');
  assert.deepEqual(await page.$$eval('.dlg-overlay .dlg-foot button', (b) => b.map((x) => x.textContent)), ['立即下载', '关闭']);
  await page.click('.dlg-overlay .dlg-foot button:text-is("关闭")');
  const resolved = await page.evaluate(() => [SystemWindowInternals.safeReleaseURL('/rel/1'), SystemWindowInternals.safeReleaseURL(''),
    SystemWindowInternals.updateSection('only text\n')]);
  assert.deepEqual(resolved, [`${env.server.url}/rel/1`, `${env.server.url}/`, 'only text']);
  await closeAllSystem(page);
});

test('network pages: one request per interval for two windows, history, speeds, charts', async () => {
  const { context, page } = await session();
  let n = 0;
  const handler = (route) => {
    n++;
    const body = { code: 0, data: { generated_at: '2026-01-01T00:00:00Z', summary: { connected: true, active_interface: 'eth0', rx_speed: n * 100, tx_speed: n * 10 },
      interfaces: [
        { name: 'eth0', display_name: 'eth0', up: true, link_speed_mbps: 1000, rx_speed: n * 100, tx_speed: n * 10 },
        { name: 'eth0-ovs', up: true, link_speed_mbps: null },
        { name: '-ovs', up: true },
        { name: '<b>x</b>', display_name: '<img src=x onerror=alert(1)>', up: false },
      ] } };
    return route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify(body) });
  };
  await context.route(/\/@admin\/api\/system\/network$/, handler);
  try {
    await openSystem(page, '#system/network/interfaces');
    await settled(page, 'network');
    await page.waitForSelector('.system-page .system-table');
    const rows = await page.$$eval('.system-page .system-table tbody tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[9].textContent]));
    assert.deepEqual(rows.find((r) => r[0].endsWith('eth0-ovs')), ['eth0-ovseth0-ovs', '1 Gbps']);
    assert.equal(rows.find((r) => r[0].startsWith('-ovs'))[1], '不可用');
    assert.ok(rows.some((r) => r[0].startsWith('<img src=x onerror=alert(1)>')));
    assert.equal(await page.$('.system-page img'), null);

    // The history: two answers 800 ms apart leave one point with the later speeds.
    await page.evaluate(() => { SystemWindowInternals.shared.network = {}; });
    await page.evaluate(() => SystemWindowInternals.requestData('network', true));
    await page.clock.runFor(800);
    await page.evaluate(() => SystemWindowInternals.requestData('network', true));
    const hist = await page.evaluate(() => SystemWindowInternals.shared.network.eth0);
    assert.equal(hist.length, 1);
    assert.equal(hist[0].rx, n * 100);

    // Two windows on network pages share one request per interval.
    await page.click('.desktop-window[data-window-id="system"] [data-system-sub="traffic"]');
    await page.evaluate(() => openSystemModuleWindow('resources'));
    await page.waitForSelector('.desktop-window[data-window-id="system-module:resources"] .system-page');
    await page.click('.desktop-window[data-window-id="system-module:resources"] [data-system-sub="network"]');
    await settled(page, 'network');
    await page.clock.runFor(6000);
    await settled(page, 'network');
    const before = countPath(context, '/api/system/network');
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(5000);
      await settled(page, 'network');
      await settled(page, 'metrics');
    }
    const sent = countPath(context, '/api/system/network') - before;
    assert.ok(sent >= 5 && sent <= 6, `one request per 5 s interval for both windows, got ${sent}`);
    const both = await page.$$eval('.system-page', (pages) => pages.map((p) => /实时流量趋势/.test(p.textContent)));
    assert.deepEqual(both, [true, true]);
    await page.clock.runFor(20);
    assert.equal(await page.getAttribute('.desktop-window[data-window-id="system"] canvas[data-system-chart="network"]', 'data-drawn'), 'lines');
    await h.screenshot(page, 'system_network_traffic');

    // Charts: too small draws nothing; no points says it collects.
    const charts = await page.evaluate(() => {
      const said = [];
      const orig = CanvasRenderingContext2D.prototype.fillText;
      CanvasRenderingContext2D.prototype.fillText = function (t, ...rest) { said.push(t); return orig.call(this, t, ...rest); };
      const make = (w, hh) => {
        const c = document.createElement('canvas');
        c.style.cssText = `width:${w}px;height:${hh}px;display:block`;
        document.body.appendChild(c);
        return c;
      };
      const small = make(30, 30);
      const big = make(200, 100);
      const spec = { fixed: true, series: [{ name: 'x', points: [] }] };
      const out = [SystemWindowInternals.drawChart(small, spec), small.getAttribute('data-drawn'), SystemWindowInternals.drawChart(big, spec), big.getAttribute('data-drawn')];
      CanvasRenderingContext2D.prototype.fillText = orig;
      small.remove();
      big.remove();
      return out.concat([said]);
    });
    assert.deepEqual(charts, [false, 'none', true, 'empty', ['正在采集历史数据']]);
  } finally {
    await context.unroute(/\/@admin\/api\/system\/network$/, handler);
    await closeAllSystem(page);
  }
});

test('resource pages on this host: load figures, failures, no GPU, and ten minutes of polling', async (t) => {
  const { context, page } = await session();
  await openSystem(page, '#system/resources/cpu');
  await page.waitForFunction(() => /1 分钟负载/.test(document.querySelector('.desktop-window[data-window-id="system"] .system-page').textContent));
  const load = await page.$$eval('.system-page .system-info-item', (items) => items.filter((i) => /分钟负载$/.test(i.querySelector('dt').textContent))
    .map((i) => i.querySelector('dd').textContent));
  assert.equal(load.length, 3);
  for (const v of load) assert.match(v, /^\d+\.\d\d$/);

  // No GPU on this host.
  await page.click('.desktop-window[data-window-id="system"] [data-system-sub="gpu"]');
  const gpuText = await pageText(page);
  const hasGpu = await page.evaluate(() => ((SystemWindowInternals.shared.data.metrics || {}).gpu || {}).available === true);
  if (!hasGpu) {
    assert.match(gpuText, /GPU 暂不可用/);
    assert.match(gpuText, /未检测到 GPU 设备/);
    assert.equal(await page.$('.desktop-window[data-window-id="system"] canvas'), null);
  }

  // Ten minutes on the overview page: histories stay capped and the heap flat.
  await page.click('.desktop-window[data-window-id="system"] [data-system-sub="overview"]');
  await settled(page, 'metrics');
  // A fixed answer keeps the ten simulated minutes quick; the page's work is the same.
  const metrics = await page.evaluate(() => SystemWindowInternals.shared.data.metrics);
  const fixed = (route) => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: metrics }) });
  await context.route(/\/@admin\/api\/system\/metrics$/, fixed);
  const heap = () => page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  const startHeap = await heap();
  const before = countPath(context, '/api/system/metrics');
  for (let i = 0; i < 200; i++) {
    await page.clock.runFor(3000);
    await settled(page, 'metrics');
  }
  const lengths = await page.evaluate(() => Object.values(SystemWindowInternals.shared.history).map((l) => l.length));
  for (const l of lengths) assert.ok(l <= 1300);
  const polled = countPath(context, '/api/system/metrics') - before;
  assert.ok(polled >= 190 && polled <= 201, `metrics every 3 s, got ${polled}`);
  const capped = await page.evaluate(() => {
    const list = [];
    for (let i = 0; i < 2000; i++) SystemWindowInternals.pushHistory(list, i * 1000, i);
    return [list.length, list[0].v];
  });
  assert.deepEqual(capped, [1300, 700]);
  await context.unroute(/\/@admin\/api\/system\/metrics$/, fixed);
  t.diagnostic(`heap after 10 simulated minutes: ${((await heap()) - startHeap) / 1024 | 0} KiB change; history lengths ${lengths.join('/')}`);

  await page.clock.runFor(20);
  await h.screenshot(page, 'system_resources_overview');

  // Metrics missing after a failed request: the overview shows its error state, the
  // CPU page keeps loading.
  const fail = (route) => route.fulfill({ status: 500, contentType: JSON_TYPE, body: JSON.stringify({ code: 500, msg: '读取失败了' }) });
  await context.route(/\/@admin\/api\/system\/(metrics|overview)$/, fail);
  try {
    await page.evaluate(() => {
      delete SystemWindowInternals.shared.data.metrics;
      delete SystemWindowInternals.shared.data.overview;
      return SystemWindowInternals.requestData('metrics', true);
    });
    await page.waitForSelector('.desktop-window[data-window-id="system"] .system-error-box [data-system-reload-key="metrics"]');
    assert.match(await pageText(page), /读取失败了/);
    await page.click('.desktop-window[data-window-id="system"] [data-system-sub="cpu"]');
    await settled(page, 'metrics');
    assert.match(await pageText(page), /正在读取 CPU 指标/);
  } finally {
    await context.unroute(/\/@admin\/api\/system\/(metrics|overview)$/, fail);
  }
  await page.evaluate(() => SystemWindowInternals.requestData('metrics', true));
  await closeAllSystem(page);
  assert.deepEqual(page.consoleErrors.filter((e) => !/500|Failed to load resource/.test(e)), []);
});
