// The services page and the swap card of the system window: a stubbed service list and
// its actions (one list request for two entries within 2.5 s, the loading cards, the
// confirmations, the answers 504 and unverified, sorting, host texts shown as text), the
// real server's unsupported answer, and the swap card on this host and with a stubbed
// supporting service. Neither page sends the browser to the login page on 401/403.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { sharedSystemPage, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const LIST = /\/@admin\/api\/system\/services$/;
const ACTION = /\/@admin\/api\/system\/services\/action$/;
const SWAP = /\/@admin\/api\/system\/swap$/;
const WIN = '.desktop-window[data-window-id="system"]';

const caps = (stop = true) => ({ start: { available: false, reason: '服务已在运行' }, stop: { available: stop }, restart: { available: true },
  set_startup: { available: true } });
const SERVICES = {
  generated_at: '2026-01-01T00:00:00Z',
  services: [
    { id: 'alpha', name: 'alpha.service', display_name: 'Alpha 服务', status: 'running', pid: 120, startup_type: 'automatic', source: 'systemd', capabilities: caps() },
    { id: 'evil', name: 'evil.service', display_name: '<img src=x onerror=alert(1)>', status: 'stopped', startup_type: 'manual', source: 'systemd',
      capabilities: { start: { available: true } } },
    { id: 'beta', name: 'beta.service', display_name: 'Beta', status: 'failed', pid: 5, startup_type: 'disabled', source: 'systemd', capabilities: caps() },
    { id: 'gamma', name: 'gamma.service', display_name: 'Gamma', status: 'unknown', source: 'systemd', capabilities: caps() },
  ],
};

function envelope(status, data, msg) {
  return { status, contentType: JSON_TYPE, body: JSON.stringify(status === 200 ? { code: 0, data } : { code: status, msg }) };
}
function count(context, re, method) {
  return context.requests.filter((r) => re.test(new URL(r.url).pathname) && (!method || r.method === method)).length;
}

const session = sharedSystemPage(env);

async function dialog(page) {
  await page.waitForSelector('.dlg-overlay .dlg-head h3');
  return { title: await page.textContent('.dlg-overlay .dlg-head h3'), body: await page.textContent('.dlg-overlay .dlg-body') };
}
// Answers the open dialog and waits until that dialog is gone (another may follow it).
async function press(page, label) {
  const overlay = await page.$('.dlg-overlay');
  await page.click(`.dlg-overlay .dlg-foot button:text-is("${label}")`);
  await page.clock.runFor(500);
  await page.waitForFunction((el) => !el.isConnected, overlay);
}
async function menu(page, id, action) {
  await page.click(`${WIN} [data-svc-menu="${id}"]`);
  await page.click(`.system-svc-menu [data-svc-menu-action="${action}"]`);
}
function firstCells(page) {
  return page.$$eval(`${WIN} .system-services-table tbody tr`, (trs) => trs.map((tr) => tr.cells[0].querySelector('strong').textContent));
}

test('services page with a stubbed list and actions', async () => {
  const { context, page } = await session();
  let release;
  const gate = new Promise((r) => { release = r; });
  await context.route(LIST, async (route) => {
    await gate;
    await route.fulfill(envelope(200, SERVICES));
  });
  const action = { status: 200, data: { verified: true, message: 'ok' }, msg: '' };
  const posted = [];
  await context.route(ACTION, (route) => {
    posted.push(JSON.parse(route.request().postData() || '{}'));
    return route.fulfill(envelope(action.status, action.data, action.msg));
  });

  await page.evaluate(() => { location.hash = '#system/services/list'; openDesktopApp('system'); });
  await page.waitForSelector(`${WIN} .system-services-summary`);
  assert.deepEqual(await page.$$eval(`${WIN} .system-services-summary .system-summary-value`, (v) => v.map((x) => x.textContent)),
    ['读取中', '读取中', '读取中', '读取中', '读取中']);
  assert.match(await page.textContent(`${WIN} .system-page`), /正在读取服务列表/);
  release();
  await page.waitForSelector(`${WIN} .system-services-table`);
  assert.deepEqual(await page.$$eval(`${WIN} .system-services-summary .system-summary-value`, (v) => v.map((x) => x.textContent)), ['4', '1', '1', '2', '1']);

  // Entering again within 2.5 s reuses the answer.
  await page.click(`${WIN} [data-system-main="system"]`);
  await page.click(`${WIN} [data-system-main="services"]`);
  await page.waitForSelector(`${WIN} .system-services-table`);
  assert.equal(count(context, LIST), 1);

  // A host text is text.
  assert.ok((await firstCells(page)).includes('<img src=x onerror=alert(1)>'));
  assert.equal(await page.$(`${WIN} .system-services-table img`), null);

  // Sorting by PID puts services without one last, both ways.
  await page.click(`${WIN} [data-svc-sort="pid"]`);
  assert.deepEqual((await firstCells(page)).slice(0, 2), ['Beta', 'Alpha 服务']);
  assert.deepEqual(new Set((await firstCells(page)).slice(2)), new Set(['Gamma', '<img src=x onerror=alert(1)>']));
  await page.click(`${WIN} [data-svc-sort="pid"]`);
  assert.deepEqual((await firstCells(page)).slice(0, 2), ['Alpha 服务', 'Beta']);
  assert.match(await page.textContent(`${WIN} [data-svc-sort="pid"]`), /↓/);

  // Stop asks first; cancelling sends nothing.
  await menu(page, 'alpha', 'stop');
  assert.deepEqual(await dialog(page), { title: '停止服务', body: '确定要停止服务“Alpha 服务”吗？\n\n停止后，依赖该服务的功能可能不可用。' });
  await press(page, '取消');
  assert.equal(posted.length, 0);
  // A disabled item says why.
  await page.click(`${WIN} [data-svc-menu="alpha"]`);
  assert.deepEqual(await page.$eval('.system-svc-menu [data-svc-menu-action="start"]', (b) => [b.disabled, b.title]), [true, '服务已在运行']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.system-svc-menu'), null);

  // A 504 is reported with its own title.
  action.status = 504;
  action.msg = '等待服务状态超时';
  await menu(page, 'alpha', 'stop');
  await page.waitForSelector('.dlg-overlay .dlg-head h3');
  await press(page, '停止服务');
  assert.equal((await dialog(page)).title, '操作确认超时');
  await press(page, '确定');
  assert.deepEqual(posted, [{ id: 'alpha', action: 'stop' }]);
  assert.match(await page.textContent(`${WIN} [data-svc-result]`), /状态未确认.*等待服务状态超时/);

  // A 200 that could not confirm the state says so whatever the server's message.
  action.status = 200;
  action.data = { verified: false, message: '已完成' };
  await menu(page, 'beta', 'restart');
  assert.equal((await dialog(page)).title, '重启服务');
  await press(page, '重启服务');
  assert.equal((await dialog(page)).title, '状态未确认');
  await press(page, '确定');
  assert.equal(await page.textContent(`${WIN} [data-svc-result]`), '状态未确认操作请求已提交，但未能确认目前状态');
  // The start type select posts the chosen type.
  await page.selectOption(`${WIN} [data-svc-startup="alpha"]`, 'manual');
  await page.waitForSelector('.dlg-overlay');
  await press(page, '确定');
  assert.deepEqual(posted[posted.length - 1], { id: 'alpha', action: 'set-startup', startup_type: 'manual' });

  await h.screenshot(page, 'system_services');

  // The real server of this host has no service manager: the unsupported state, no reload box.
  await context.unroute(LIST);
  await page.evaluate(() => {
    delete SystemWindowInternals.shared.data.services;
    return SystemWindowInternals.requestData('services', true);
  });
  await page.waitForSelector(`${WIN} [data-svc-unsupported]`);
  assert.match(await page.textContent(`${WIN} .system-page`), /当前平台不支持该服务操作/);
  assert.equal(await page.$(`${WIN} [data-system-reload-key]`), null);

  // An expired session shows as a failure of the page, not as the login page.
  await context.route(LIST, (route) => route.fulfill(envelope(401, null, '未登录')));
  await page.evaluate(() => {
    delete SystemWindowInternals.shared.data.services;
    return SystemWindowInternals.requestData('services', true);
  });
  await page.waitForSelector(`${WIN} .system-error-box`);
  assert.match(await page.textContent(`${WIN} .system-error-box`), /未登录/);
  assert.equal(await h.surface(page), 'desktopPage');
  await context.unroute(LIST);
  await context.unroute(ACTION);
});

test('the services table scrolls by dragging its empty area', async () => {
  const { context, page } = await session();
  const many = { services: Array.from({ length: 80 }, (_, i) => ({ id: `s${i}`, name: `s${i}.service`, display_name: `服务 ${i}`, status: 'running',
    startup_type: 'manual', source: 'systemd', capabilities: caps() })) };
  await context.route(LIST, (route) => route.fulfill(envelope(200, many)));
  try {
    await page.evaluate(() => { openDesktopApp('system'); systemRuntimeOpen('services', 'list'); return SystemWindowInternals.requestData('services', true); });
    await page.waitForSelector(`${WIN} [data-svc-row="s79"]`);
    // A plain cell (the account column) that the wrap shows.
    const box = await page.evaluate((w) => {
      const wrap = document.querySelector(`${w} .system-services .system-table-wrap`);
      const area = wrap.getBoundingClientRect();
      for (const td of wrap.querySelectorAll('tbody td:nth-child(5)')) {
        const r = td.getBoundingClientRect();
        const x = r.x + r.width / 2;
        const y = r.y + r.height / 2;
        if (y > area.top + 40 && y < area.bottom - 10 && document.elementFromPoint(x, y) === td) return { x: r.x, y: r.y, width: r.width, height: r.height };
      }
      return JSON.stringify({ area, vh: innerHeight });
    }, WIN);
    assert.equal(typeof box, 'object', String(box));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 150, { steps: 5 });
    await page.mouse.up();
    const top = await page.$eval(`${WIN} .system-services .system-table-wrap`, (w) => w.scrollTop);
    assert.ok(top >= 100, `scrolled by ${top}`);
  } finally {
    await context.unroute(LIST);
  }
});

test('swap card on this host and with a stubbed supporting service', async () => {
  const { context, page } = await session();
  await page.evaluate(() => { location.hash = '#system/settings/other'; openDesktopApp('system'); systemRuntimeOpen('settings', 'other'); });
  await page.waitForSelector(`${WIN} [data-swap-card="supported"], ${WIN} [data-swap-card="unsupported"]`);
  const real = await page.evaluate((w) => {
    const card = document.querySelector(`${w} [data-swap-card]`);
    return { reason: (card.querySelector('[data-swap-reason]') || {}).textContent || '', badge: !!card.querySelector('.system-badge'),
      switch: !!card.querySelector('[data-swap-switch]'), submit: !!card.querySelector('[data-swap-submit]') };
  }, WIN);
  assert.ok(real.reason.length > 0, 'the reason line');
  assert.deepEqual([real.badge, real.switch, real.submit], [true, false, false]);
  assert.equal(count(context, SWAP, 'POST'), 0);

  const status = { supported: true, can_toggle: true, can_resize: true, configured: true, enabled: true, size_mb: 1024, min_size_mb: 64,
    max_size_mb: 8192, path: '/swapfile', type: 'file', total: 1073741824, used: 0 };
  const posts = [];
  await context.route(SWAP, (route) => {
    if (route.request().method() === 'POST') {
      posts.push(JSON.parse(route.request().postData() || '{}'));
      return route.fulfill(envelope(403, null, 'swap changes require root permission'));
    }
    return route.fulfill(envelope(200, status));
  });
  try {
    await page.evaluate(() => systemRuntimeRefresh(true));
    await page.waitForSelector(`${WIN} [data-swap-card="supported"] [data-swap-switch]`);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.dlg-overlay')].map((d) => d.textContent).join('|')), '');
    await page.fill(`${WIN} [data-swap-size]`, '2048.5');
    await page.click(`${WIN} [data-swap-submit]`);
    assert.equal(await page.textContent(`${WIN} [data-swap-error]`), '系统 Swap 容量必须是整数。');
    assert.equal(posts.length, 0);

    await page.fill(`${WIN} [data-swap-size]`, '1024');
    await page.uncheck(`${WIN} [data-swap-switch]`);
    assert.equal(await page.textContent(`${WIN} [data-swap-submit]`), '停止并禁用');
    await page.click(`${WIN} [data-swap-submit]`);
    assert.equal((await dialog(page)).title, '停止系统 Swap');
    await press(page, '取消');
    assert.equal(posts.length, 0);
    await page.click(`${WIN} [data-swap-submit]`);
    await dialog(page);
    await press(page, '确认停止');
    await page.waitForSelector(`${WIN} [data-swap-error]`);
    assert.deepEqual(posts, [{ enabled: false }]);
    assert.equal(await page.textContent(`${WIN} [data-swap-error]`), '权限不足，无法修改系统 Swap。请确认 Vorna 以 root 权限运行。');
    assert.equal(await h.surface(page), 'desktopPage');
    await h.screenshot(page, 'system_swap');
  } finally {
    await context.unroute(SWAP);
  }
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource|40[13]|50[14]/.test(e)), []);
});
