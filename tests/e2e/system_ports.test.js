// The ports page of the system window on stubbed snapshots (one card per port across
// protocols and families, the wildcard tag, the port range, paging, the stale and Docker
// warnings, host texts shown as text), the detail window of a port and its actions, and
// the real server's own snapshot.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { sharedSystemPage, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const LIST = /\/@admin\/api\/system\/ports(\?|$)/;
const ICONS = /\/@admin\/api\/system\/ports\/icons$/;
const WIN = '.desktop-window[data-window-id="system"]';
const ASSET_80 = 'a'.repeat(64) + '.png';

function row(port, protocol, address, extra) {
  const six = address.includes(':');
  return Object.assign({ id: `${protocol}:${address}:${port}`, protocol, local_address: address, local_port: port, family: six ? 'ipv6' : 'ipv4',
    state: protocol.startsWith('udp') ? 'unconnected' : 'listen', states: [protocol.startsWith('udp') ? 'unconnected' : 'listen'], state_label: '监听中',
    binding: address === '0.0.0.0' || address === '::' ? 'wildcard' : address.startsWith('127.') || address === '::1' ? 'loopback' : 'specific',
    binding_label: '', owner_available: true, pid: 10, process_name: 'svc', user: 'root', owners: [], owner_names: [], service_name: '未知服务',
    service_source: 'unknown', associations: [], association_evidence: [], ownership_conflict: false, partial: false, risk_level: 'low',
    risk_reasons: [], recommendations: [], collected_at: '2026-01-01T00:00:00Z' }, extra || {});
}
function snapshot(rows, extra) {
  return Object.assign({ generated_at: '2026-01-01T00:00:00Z', stale: false, collect_complete: true, partial: false, partial_reasons: [],
    docker: { available: true, complete: true }, summary: { tcp_listeners: 3, udp_bound: 1, recognized: 1, high_risk: 1, medium_risk: 2 },
    ports: rows, icons: [{ port: 80, asset: ASSET_80, source: 'cache', protocol: 'http', web: true }] }, extra || {});
}
// Stubbed rows: their addresses are only shown, never dialled.
const ROWS = [
  row(53, 'tcp', '0.0.0.0'), row(53, 'tcp', '::'), row(53, 'udp', '0.0.0.0', { service_name: 'DNS', service_source: 'port' }),
  row(80, 'tcp', '127.0.0.1', { service_name: '<img src=x onerror=alert(1)>', service_source: 'process' }),
  row(443, 'tcp', '10.0.0.1', { state: 'established', states: ['established'] }),
  ...Array.from({ length: 12 }, (_, i) => row(9000 + i, 'tcp', '127.0.0.1')),
  // One backend seen on two rows, disabled on one of them: one disabled route.
  row(8080, 'tcp', '0.0.0.0', { routes: [{ id: 'Web', name: '', port_match: 'exact', enabled: true }] }),
  row(8080, 'tcp', '::', { routes: [{ id: 'web', name: 'Web', port_match: 'unverified', enabled: false },
    { id: 'other', name: 'Other', port_match: 'compatible', enabled: true }] }),
];

const session = sharedSystemPage(env, { toasts: true });

function cards(page) {
  return page.$$eval(`${WIN} [data-port-card]`, (els) => els.map((e) => Number(e.getAttribute('data-port-card'))));
}
function footer(page) { return page.textContent(`${WIN} [data-port-total]`); }

test('ports page on a stubbed snapshot', async () => {
  const { context, page } = await session();
  const answer = { body: snapshot(ROWS) };
  await context.route(LIST, (route) => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: answer.body }) }));
  // Icon requests wait for the test; each answers https for 9000 and a failure for every other port.
  const iconPosts = [];
  const waiting = [];
  await context.route(ICONS, (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    iconPosts.push(body);
    const icons = body.ports.map((p) => (p === 9000 ? { port: p, asset: 'b'.repeat(64) + '.svg', protocol: 'https', web: true } : { port: p, error: 'no icon', web: false }));
    waiting.push(() => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { icons } }) }));
  });
  async function answerIcons() {
    await h.poll(() => waiting.length > 0, { what: 'an icon request' });
    await waiting.shift()();
  }
  try {
    await page.evaluate(() => { openDesktopApp('system'); systemRuntimeOpen('ports', 'list'); return SystemWindowInternals.requestData('ports', true); });
    await page.waitForSelector(`${WIN} [data-port-card="53"]`);
    // The refresh button loads with force.
    const forced = () => context.requests.filter((r) => new URL(r.url).pathname.endsWith('/system/ports') && new URL(r.url).search === '?force=1').length;
    const before = forced();
    await page.click(`${WIN} [data-port-refresh]`);
    await h.poll(() => forced() === before + 1, { what: 'a forced ports load' });
    await page.evaluate(() => SystemWindowInternals.shared.pending.ports);
    assert.deepEqual(await page.$$eval(`${WIN} .system-ports-summary .system-summary-value`, (v) => v.map((x) => x.textContent)), ['3', '1', '1 / 19', '3']);

    // One card for TCP, TCP6 and UDP on one port, with the wildcard tag; host texts are text.
    const dns = await page.$eval(`${WIN} [data-port-card="53"]`, (e) => ({ proto: e.querySelector('.system-port-proto').textContent, text: e.textContent }));
    assert.equal(dns.proto, 'TCP/TCP6/UDP');
    assert.match(dns.text, /通配监听/);
    assert.match(await page.textContent(`${WIN} [data-port-card="80"]`), /<img src=x onerror=alert\(1\)>.*仅本机/s);
    assert.equal(await page.$(`${WIN} .system-ports img:not([src*="/api/icons/"])`), null);
    const tags8080 = await page.$$eval(`${WIN} [data-port-card="8080"] .system-port-tags .system-badge`, (b) => b.map((x) => x.textContent));
    assert.deepEqual(tags8080.slice(-2), ['路由地址兼容', '路由已停用']);

    // Icons: the answer's cached icon shows at once; one POST asks for the other TCP listeners only.
    assert.ok(await page.$(`${WIN} [data-port-icon="80"] img[src$="/api/icons/${ASSET_80}"]`));
    assert.equal(await page.getAttribute(`${WIN} [data-port-open="80"]`, 'disabled'), null);
    assert.equal(await page.getAttribute(`${WIN} [data-port-open="9000"]`, 'disabled'), '');
    await h.poll(() => iconPosts.length === 1, { what: 'the icon request' });
    assert.deepEqual(iconPosts[0], { ports: [53, ...Array.from({ length: 12 }, (_, i) => 9000 + i), 8080] });
    await answerIcons();
    await page.waitForFunction((w) => !document.querySelector(`${w} [data-port-open="9000"]`).disabled, WIN);
    assert.equal(await page.textContent(`${WIN} [data-port-card="9000"] .system-port-web`), 'HTTPS');
    // A refresh that fails keeps the icon shown and says so.
    await page.click(`${WIN} [data-port-icon="80"]`);
    await answerIcons();
    await page.waitForFunction((w) => document.querySelector(`${w} [data-port-icon="80"] img`), WIN);
    await h.poll(async () => (await h.toastTexts(page)).some((t) => t.text === '图标获取失败，已保留原有缓存'), { what: 'the icon toast' });
    assert.deepEqual(iconPosts[1], { ports: [80], refresh: true });

    // The state filter "已绑定" drops an established TCP row; a range of 9000 to 80 shows 80 to 9000.
    await page.selectOption(`${WIN} select[data-port-filter="state"]`, 'bound');
    assert.ok(!(await cards(page)).includes(443));
    await page.click(`${WIN} [data-port-clear]`);
    await page.fill(`${WIN} input[data-port-filter="rangeFrom"]`, '9000');
    await page.fill(`${WIN} input[data-port-filter="rangeTo"]`, '80');
    assert.deepEqual(await cards(page), [80, 443, 8080, 9000]);
    await page.click(`${WIN} [data-port-clear]`);

    // Page size 5 acts as 10; paging and the footer.
    assert.equal(await footer(page), '共 16 条 · 当前显示 1-16');
    await page.evaluate(() => SystemWindow.portsPageSize(SystemWindow.viewOf('system'), 5));
    assert.equal(await footer(page), '共 16 条 · 当前显示 1-10');
    await page.click(`${WIN} [data-port-page="1"]`);
    assert.equal(await footer(page), '共 16 条 · 当前显示 11-16');
    assert.match(await page.textContent(`${WIN} [data-port-footer]`), /第 2 \/ 2 页/);
    await page.evaluate(() => SystemWindow.portsPageSize(SystemWindow.viewOf('system'), 25));

    // Clearing the filters keeps the icons; a later load asks for nothing already known.
    await page.click(`${WIN} [data-port-clear]`);
    // A stale snapshot says so; Docker not available shows its warning though every row is complete.
    answer.body = snapshot(ROWS, { stale: true, stale_reason: '扫描超时', docker: { available: false, complete: false, error: 'Docker 不可用' } });
    await page.evaluate(() => SystemWindowInternals.requestData('ports', true));
    assert.equal(iconPosts.length, 2);
    const text = await page.textContent(`${WIN} .system-ports`);
    assert.match(text, /本次刷新失败，保留上次结果/);
    assert.match(text, /当前显示的是上次成功采集的结果扫描超时/);
    assert.match(text, /Docker 归属辅助信息不完整Docker 不可用。未读取到的容器不会被判定为当前端口所有者。/);

    answer.body = snapshot([]);
    await page.evaluate(() => SystemWindowInternals.requestData('ports', true));
    assert.match(await page.textContent(`${WIN} .system-ports`), /没有符合当前条件的端口/);
    await h.screenshot(page, 'system_ports');
  } finally {
    await context.unroute(LIST);
    await context.unroute(ICONS);
  }
});

const DETAIL_ROWS = [
  row(3000, 'tcp', '0.0.0.0'),
  row(8080, 'tcp', '127.0.0.1', { service_name: 'Web', service_source: 'process', owners: [{ pid: 10, name: 'svc', user: 'root', verified: true }],
    owner_names: ['svc'], routes: [{ id: 'web', name: 'Web', address: 'http://127.0.0.1:8080', port_match: 'exact', enabled: true }] }),
  row(8081, 'tcp', '127.0.0.1', { routes: [{ id: 'off', name: 'Off', port_match: 'exact', enabled: false }] }),
  row(5353, 'udp', '0.0.0.0', { pid: null, process_name: '', user: '', owner_available: false, owner_reason: '当前权限或网络命名空间下未能定位占用进程',
    service_name: 'mDNS', service_source: 'docker', association_state: 'inferred', association_confidence: 'medium',
    associations: [{ container_name: '<b>box</b>', container_id: 'c1', image: 'img', container_port: 5353, host_port: 5353, host_ip: '0.0.0.0', protocol: 'udp',
      state: 'inferred', confidence: 'medium', source: 'runtime', reason: '由运行时映射推断', container_running: true, mapping_active: true,
      host_ip_match: 'exact', evidence: ['容器当前处于运行状态'] }] }),
];
const detailWin = (port) => `.desktop-window[data-window-id="system-port-detail:system:${port}"]`;

test('port detail window and the port actions', async () => {
  const { context, page } = await session();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
  const answer = { body: snapshot(DETAIL_ROWS, { icons: [{ port: 3000, asset: ASSET_80, protocol: 'http', web: true }, { port: 8080, error: 'no icon', protocol: 'http' }] }) };
  await context.route(LIST, (route) => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: answer.body }) }));
  const ICON_ITEMS = { 3000: { asset: ASSET_80, protocol: 'http', web: true }, 8080: { error: 'no icon', protocol: 'http' } };
  await context.route(ICONS, (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    const icons = body.ports.map((p) => Object.assign({ port: p }, ICON_ITEMS[p] || { error: 'no icon' }));
    route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { icons } }) });
  });
  const toasts = async () => (await h.shownToasts(page)).map((t) => t.text);
  async function cardMenu(port) {
    // Detail windows may cover the page: events go to the card itself.
    await page.dispatchEvent(`${WIN} [data-port-card="${port}"] .system-port-name`, 'contextmenu', { button: 2, clientX: 200, clientY: 200 });
    await page.waitForSelector('.ctx-menu');
    return page.$$eval('.ctx-menu .ctx-item', (els) => els.map((e) => e.textContent.trim()));
  }
  async function menuPick(label) {
    await page.locator('.ctx-menu .ctx-item', { has: page.locator(`.ctx-label:text-is("${label}")`) }).first().click();
  }
  // The backend that port 8080's exact route names, so the proxy view can locate it.
  await page.evaluate(() => api('/backends', 'POST', { id: 'web', name: 'Web', type: 'tcp', address: 'http://127.0.0.1:8080', enabled: true }));
  await page.evaluate(() => loadMain());
  try {
    await page.evaluate(() => { openDesktopApp('system'); systemRuntimeOpen('ports', 'list'); return SystemWindowInternals.requestData('ports', true); });
    await page.waitForSelector(`${WIN} [data-port-card="8080"]`);

    // A click opens the detail window: its title, an exactly matching enabled route to locate.
    await page.click(`${WIN} [data-port-card="8080"] .system-port-name`);
    await page.waitForSelector(`${detailWin(8080)} .system-port-detail-head`);
    assert.match(await page.textContent(`${detailWin(8080)} .desktop-window-title-label`), /^端口详情 · TCP 8080/);
    assert.deepEqual(await page.$$eval(`${detailWin(8080)} [data-pd-act]`, (b) => b.map((x) => x.textContent)), ['复制信息', '发送到桌面', '定位代理路由', '打开']);
    assert.match(await page.textContent(detailWin(8080)), /svc \/ PID 10 \/ root/);
    // Enter on a card with only a disabled route: pre-fill, never locate.
    await page.focus(`${WIN} [data-port-card="8081"]`);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${detailWin(8081)} [data-pd-act="route"]`);
    assert.equal(await page.textContent(`${detailWin(8081)} [data-pd-act="route"]`), '预填代理路由');
    assert.equal(await page.getAttribute(`${detailWin(8081)} [data-pd-act="open"]`, 'disabled'), '');
    // Opening the same port again restores its one window.
    await page.dispatchEvent(`${WIN} [data-port-card="8080"] .system-port-name`, 'click');
    assert.equal(await page.locator(detailWin(8080)).count(), 1);

    // Space opens an owner-less port; Docker texts are text.
    await page.focus(`${WIN} [data-port-card="5353"]`);
    await page.keyboard.press(' ');
    await page.waitForSelector(`${detailWin(5353)} .system-port-detail-head`);
    const udp = await page.textContent(detailWin(5353));
    assert.match(udp, /未识别占用进程/);
    assert.match(udp, /<b>box<\/b>.*归属推断.*由运行时映射推断/s);
    assert.equal(await page.$(`${detailWin(5353)} .system-port-detail b`), null);
    assert.equal(await page.$(`${detailWin(5353)} [data-pd-act="route"]`), null, 'no route and no web protocol: no route action');

    // The menu of a port without a web protocol; the diagnostic text on the clipboard.
    assert.deepEqual(await cardMenu(5353), ['复制信息', '刷新图标']);
    await menuPick('复制信息');
    await h.poll(async () => (await toasts()).includes('端口诊断信息已复制'), { what: 'the copy notice' });
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^Vorna 端口诊断\n端口\/协议：5353 \/ UDP\n/);
    assert.match(copied, /\n进程：未识别占用进程\n/);
    assert.match(copied, /\nDocker 归属结论：归属推断（置信度：中）\n/);
    assert.match(copied, /\n端口映射：宿主机 5353 → 容器 5353\/UDP\n/);

    // Pre-filling a route for a port of unknown service: the proxy view names it itself.
    assert.deepEqual(await cardMenu(3000), ['打开', '发送到桌面', '预填代理路由', '复制信息', '刷新图标']);
    await menuPick('预填代理路由');
    await page.clock.runFor(1000);
    await h.poll(async () => (await toasts()).includes('已预填代理路由，请核对后手动保存'), { what: 'the pre-fill notice' });
    assert.equal(await page.inputValue('#f_id'), 'port-3000');
    assert.equal(await page.inputValue('#f_name'), 'Port 3000');
    assert.equal(await page.inputValue('#f_address'), 'http://127.0.0.1:3000');

    // Locating the exactly matching route marks its row in the proxy view.
    await h.poll(() => page.$('#backendTable tr[data-backend-id="web"]'), { what: 'the backend row' });
    await page.dispatchEvent(`${detailWin(8080)} [data-pd-act="route"]`, 'click');
    await page.clock.runFor(200);
    await h.poll(() => page.$('#backendTable tr[data-backend-id="web"].proxy-route-located'), { what: 'the located row' });

    // Send to desktop: one icon with the port's id and icon; a second time it exists.
    await page.dispatchEvent(`${WIN} [data-port-card="3000"] .system-port-name`, 'click');
    await page.click(`${detailWin(3000)} [data-pd-act="desktop"]`);
    await h.poll(async () => (await toasts()).includes('已发送到桌面'), { what: 'the desktop notice' });
    const item = await page.evaluate(() => Desktop.config.items['custom-icon:port:3000']);
    assert.equal(item.name, '未知服务 (3000)');
    assert.deepEqual(item.links.map((l) => [l.name, l.url, l.openMode]), [['打开', `http://127.0.0.1:3000`, 'new-tab']]);
    assert.deepEqual([item.imageMode, item.autoIconAsset, item.autoIconSource, item.color], ['auto', ASSET_80, 'port', '#58a6ff']);
    await page.click(`${detailWin(3000)} [data-pd-act="desktop"]`);
    await h.poll(async () => (await toasts()).includes('桌面已有该端口图标'), { what: 'the duplicate notice' });

    // The port vanishes: its open window says so at the next redraw.
    answer.body = snapshot(DETAIL_ROWS.filter((r) => r.local_port !== 8080));
    await page.evaluate(() => SystemWindowInternals.requestData('ports', true));
    await page.waitForFunction((w) => /端口记录已变化/.test(document.querySelector(w).textContent), detailWin(8080));
    await h.screenshot(page, 'system_port_detail');
  } finally {
    await context.unroute(LIST);
    await context.unroute(ICONS);
    await page.evaluate(() => {
      Array.from(WindowManager.windows.keys()).forEach((id) => {
        if (id.startsWith('system-port-detail:') || id === 'proxy') WindowManager.close(id);
      });
      api('/backends/web', 'DELETE').catch(() => {});
      if (Desktop.config.items['custom-icon:port:3000']) {
        Desktop.mutate((c) => { delete c.items['custom-icon:port:3000']; c.order.root = c.order.root.filter((x) => x !== 'custom-icon:port:3000'); });
      }
    });
    await page.clock.runFor(1000);
  }
});

test('the card grid scrolls by dragging; the click that ends a drag opens nothing', async () => {
  const { context, page } = await session();
  const rows = Array.from({ length: 90 }, (_, i) => row(20000 + i, 'tcp', '127.0.0.1'));
  await context.route(LIST, (route) => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: snapshot(rows, { icons: [] }) }) }));
  await context.route(ICONS, (route) => route.fulfill({ status: 200, contentType: JSON_TYPE, body: JSON.stringify({ code: 0, data: { icons: [] } }) }));
  const GRID = `${WIN} .system-port-grid`;
  const detailCount = () => page.evaluate(() => Array.from(WindowManager.windows.keys()).filter((id) => id.startsWith('system-port-detail:')).length);
  try {
    await page.evaluate(() => { openDesktopApp('system'); systemRuntimeOpen('ports', 'list'); return SystemWindowInternals.requestData('ports', true); });
    await page.waitForSelector(`${WIN} [data-port-card="20000"]`);
    await page.evaluate(() => SystemWindow.portsPageSize(SystemWindow.viewOf('system'), 100));
    assert.ok(await page.$eval(GRID, (g) => g.scrollHeight > g.clientHeight + 100), 'the grid scrolls');
    const box = await page.locator(`${WIN} [data-port-card="20004"] .system-port-name`).boundingBox();
    const before = await detailCount();
    await page.mouse.move(box.x + 20, box.y + 5);
    await page.mouse.down();
    for (let i = 1; i <= 5; i++) await page.mouse.move(box.x + 20, box.y + 5 - i * 30);
    await page.mouse.up();
    assert.ok(await page.$eval(GRID, (g) => g.scrollTop) >= 100, 'the drag scrolled the grid');
    assert.equal(await detailCount(), before, 'the click that ended the drag opened nothing');
    // A plain click on a card still opens it.
    await page.click(`${WIN} [data-port-card="20010"] .system-port-name`);
    await page.waitForSelector('.desktop-window[data-window-id="system-port-detail:system:20010"]');
  } finally {
    await context.unroute(LIST);
    await context.unroute(ICONS);
    await page.evaluate(() => {
      Array.from(WindowManager.windows.keys()).forEach((id) => { if (id.startsWith('system-port-detail:')) WindowManager.close(id); });
      SystemWindow.portsPageSize(SystemWindow.viewOf('system'), 25);
    });
    await page.clock.runFor(1000);
  }
});

test('ports page on the real server', async () => {
  const { page } = await session();
  await page.evaluate(() => { openDesktopApp('system'); systemRuntimeOpen('ports', 'list'); return SystemWindowInternals.requestData('ports', true); });
  await page.waitForSelector(`${WIN} [data-port-footer]`);
  assert.doesNotMatch(await page.textContent(`${WIN} .system-ports-summary`), /读取中/);

  // The module window shows the same page on its own, without the sub-navigation.
  const MOD = '.desktop-window[data-window-id="system-module:ports"]';
  await page.evaluate(() => openSystemModuleWindow('ports'));
  await page.waitForSelector(`${MOD} [data-port-footer]`);
  assert.equal(await page.$(`${MOD} .system-subnav`), null);
  // A detail window opened from the module window carries that view in its id (this server's
  // own listener gives at least one card).
  const first = await page.getAttribute(`${MOD} [data-port-card]`, 'data-port-card');
  await page.dispatchEvent(`${MOD} [data-port-card="${first}"]`, 'click');
  const detailId = `system-port-detail:module:ports:${first}`;
  await h.poll(() => page.evaluate((id) => WindowManager.windows.has(id), detailId), { what: 'the module view\'s detail window' });
  await page.evaluate((id) => WindowManager.close(id), detailId);
  await page.evaluate(() => WindowManager.close('system-module:ports'));
  await page.clock.runFor(1000);
  await page.waitForFunction((m) => !document.querySelector(m), MOD);
});
