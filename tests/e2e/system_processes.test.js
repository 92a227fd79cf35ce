// The processes page of the system window: a stubbed process list (summary, host texts
// shown as text, filters, sorting, the delayed port lookup on the page's clock, the row
// menu and the termination answers 501, 403, 409 and 200), a list of 3,000 processes that
// keeps the table body at the visible rows plus six, and the real server's own list.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { sharedSystemPage, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const LIST = /\/@admin\/api\/system\/processes$/;
const PORTS = /\/@admin\/api\/system\/processes\/ports(\?|$)/;
const TERMINATE = /\/@admin\/api\/system\/processes\/terminate$/;
const WIN = '.desktop-window[data-window-id="system"]';

function proc(pid, name, extra) {
  return Object.assign({ pid, name, user: 'root', status: 'sleeping', cpu_percent: 1, cpu_available: true, memory_bytes: 1048576,
    memory_available: true, disk: { available: true, read_speed: 0, write_speed: 0 }, listening_ports: [], listening_ports_available: true,
    port_lookup_available: true, executable_available: false, protected: false, termination_available: true, start_token: 't' + pid }, extra || {});
}
function list(processes) {
  return { generated_at: '2026-01-01T00:00:00Z', summary: { total: processes.length, total_available: true, cpu_percent: 12.5, cpu_available: true,
    memory_used: 2 * 1024 ** 3, memory_total: 8 * 1024 ** 3, memory_available: true, memory_scope: 'system' }, processes };
}
const PROCESSES = [
  proc(1, 'init', { protected: true, termination_available: false, termination_reason: '系统关键进程，禁止结束', cpu_percent: 0.5 }),
  proc(80, 'web', { listening_ports: [80, 443], cpu_percent: 150 }),
  proc(90, '<img src=x onerror=alert(1)>', { cpu_percent: 40 }),
  proc(91, 'client', { cpu_percent: 5 }),
  proc(92, 'beta-nocpu', { cpu_available: false, cpu_percent: null, cpu_reason: '采样中', executable_available: true, executable_path: 'beta' }),
  proc(93, 'alpha-nocpu', { cpu_available: false, cpu_percent: null }),
];

function envelope(status, data, msg) {
  return { status, contentType: JSON_TYPE, body: JSON.stringify(status === 200 ? { code: 0, data } : { code: status, msg }) };
}
function requests(context, re) {
  return context.requests.filter((r) => re.test(new URL(r.url).pathname));
}

const session = sharedSystemPage(env, { toasts: true });

function names(page) {
  return page.$$eval(`${WIN} .system-processes-table tbody tr[data-proc-pid]`, (trs) => trs.map((tr) => tr.cells[0].textContent));
}
async function dialog(page) {
  await page.waitForSelector('.dlg-overlay .dlg-head h3');
  return { title: await page.textContent('.dlg-overlay .dlg-head h3'), body: await page.textContent('.dlg-overlay .dlg-body') };
}
async function press(page, label) {
  const overlay = await page.$('.dlg-overlay');
  await page.click(`.dlg-overlay .dlg-foot button:text-is("${label}")`);
  await page.clock.runFor(500);
  await page.waitForFunction((el) => !el.isConnected, overlay);
}
async function rowMenu(page, pid) {
  await page.click(`${WIN} tr[data-proc-pid="${pid}"] td:nth-child(3)`, { button: 'right' });
  await page.waitForSelector('.ctx-menu');
}
async function typeSearch(page, value) {
  await page.fill(`${WIN} [data-proc-search]`, value);
}
async function openProcesses(page) {
  await page.evaluate(() => { openDesktopApp('system'); systemRuntimeOpen('processes', 'list'); return SystemWindowInternals.requestData('processes', true); });
  await page.waitForSelector(`${WIN} .system-processes-table`);
}

test('processes page with a stubbed list: filters, port lookup, menu and termination', async () => {
  const { context, page } = await session();
  let current = PROCESSES.slice();
  let release;
  const gate = new Promise((r) => { release = r; });
  await context.route(LIST, async (route) => {
    await gate;
    await route.fulfill(envelope(200, list(current)));
  });
  // A stubbed answer: its addresses are only shown, never dialled.
  await context.route(PORTS, (route) => route.fulfill(envelope(200, {
    connections: [{ protocol: 'tcp', local_address: '10.0.0.1', local_port: 50000, remote_address: '10.0.0.2', remote_port: 80, state: 'ESTABLISHED',
      pid: 91, pid_available: true }], incomplete: false })));
  const term = { status: 200, data: { message: '已发送普通结束请求，进程可能正在退出。' }, msg: '' };
  const posted = [];
  await context.route(TERMINATE, (route) => {
    posted.push(JSON.parse(route.request().postData() || '{}'));
    return route.fulfill(envelope(term.status, term.data, term.msg));
  });
  try {
    await page.evaluate(() => { location.hash = '#system/processes/list'; openDesktopApp('system'); systemRuntimeOpen('processes', 'list'); });
    await page.waitForSelector(`${WIN} .system-processes-summary`);
    assert.deepEqual(await page.$$eval(`${WIN} .system-processes-summary .system-summary-value`, (v) => v.map((x) => x.textContent)), ['读取中', '读取中', '读取中']);
    assert.match(await page.textContent(`${WIN} .system-page`), /正在读取进程列表/);
    release();
    await page.waitForSelector(`${WIN} .system-processes-table`);
    assert.deepEqual(await page.$$eval(`${WIN} .system-processes-summary .system-summary-value`, (v) => v.map((x) => x.textContent)),
      ['6', '13%', '2.00 GB / 8.00 GB']);

    // CPU descending; processes without a CPU share last, by name ascending. A host text is text.
    assert.deepEqual(await names(page), ['web', '<img src=x onerror=alert(1)>', 'client', 'init', 'alpha-nocpu', 'beta-nocpu']);
    assert.equal(await page.$(`${WIN} .system-processes-table img`), null);
    assert.equal(await page.getAttribute(`${WIN} tr[data-proc-pid="92"] td:nth-child(5) span`, 'title'), '采样中');
    await page.click(`${WIN} [data-proc-sort="name"]`);
    assert.equal((await names(page))[0], 'web');
    await page.click(`${WIN} [data-proc-sort="name"]`);
    assert.equal((await names(page))[0], '<img src=x onerror=alert(1)>');
    assert.match(await page.textContent(`${WIN} [data-proc-sort="name"]`), /↑/);

    // A CPU minimum of 150 acts as 100; a negative memory minimum is off.
    await page.fill(`${WIN} [data-proc-min="cpuMin"]`, '150');
    assert.deepEqual(await names(page), ['web']);
    await page.fill(`${WIN} [data-proc-min="cpuMin"]`, '');
    await page.fill(`${WIN} [data-proc-min="memoryMin"]`, '-5');
    assert.equal((await names(page)).length, 6);
    await page.selectOption(`${WIN} [data-proc-status]`, 'running');
    assert.match(await page.textContent(`${WIN} .system-processes-table tbody`), /没有符合当前条件的进程/);
    await page.click(`${WIN} [data-proc-reset]`);
    assert.equal((await names(page)).length, 6);

    // "8" then "80" within 260 ms: one lookup, and its owner joins the listeners of port 80.
    const before = requests(context, PORTS).length;
    await typeSearch(page, '8');
    await page.clock.runFor(100);
    await typeSearch(page, '80');
    await page.clock.runFor(259);
    assert.equal(requests(context, PORTS).length, before);
    await page.clock.runFor(2);
    await page.waitForFunction((w) => !/正在查询端口/.test(document.querySelector(`${w} .system-page`).textContent), WIN);
    const asked = requests(context, PORTS).slice(before).map((r) => new URL(r.url).search);
    assert.deepEqual(asked, ['?port=80']);
    assert.deepEqual(new Set(await names(page)), new Set(["web", "client"]), await page.textContent(`${WIN} .system-processes-toolbar`) + JSON.stringify(await page.evaluate(() => { const s = SystemWindow.viewOf("system").processes; return [s.search, s.searchPortPIDs && [...s.searchPortPIDs], s.searchPortError, s.searchPortLoading, s.searchRequest]; })));
    // 0 and 70000 are no ports.
    await typeSearch(page, '70000');
    await page.clock.runFor(300);
    await typeSearch(page, '0');
    await page.clock.runFor(300);
    assert.equal(requests(context, PORTS).length, before + 1);
    await page.click(`${WIN} [data-proc-reset]`);

    // A protected row: "结束进程" disabled with its reason.
    await rowMenu(page, 1);
    assert.deepEqual(await page.$eval('.ctx-menu .ctx-item.danger', (e) => [e.textContent.trim(), e.classList.contains('disabled'), e.title]),
      ['结束进程', true, '系统关键进程，禁止结束']);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => !document.querySelector('.ctx-menu'));

    // Termination answers.
    async function terminate(pid) {
      await rowMenu(page, pid);
      await page.click('.ctx-menu .ctx-item.danger');
      const d = await dialog(page);
      await press(page, '结束进程');
      return d;
    }
    const cases = [[501, '当前平台暂不支持'], [403, '权限不足'], [500, '结束进程失败']];
    for (const [status, title] of cases) {
      term.status = status;
      term.msg = 'said ' + status;
      await terminate(91);
      assert.deepEqual(await dialog(page), { title, body: 'said ' + status });
      await press(page, '确定');
    }
    assert.deepEqual(posted[0], { pid: 91, name: 'client', start_token: 't91' });
    assert.equal(posted.length, 3);

    const loads = requests(context, LIST).length;
    term.status = 409;
    term.msg = '进程已变化';
    const confirm = await terminate(90);
    assert.equal(confirm.body, '确定结束进程「<img src=x onerror=alert(1)>」(PID 90) 吗？\n\n将发送普通结束请求。系统可能拒绝该请求，且未保存的数据可能丢失。');
    await h.poll(() => requests(context, LIST).length > loads, { what: 'forced reload after 409' });
    assert.ok((await h.shownToasts(page)).some((t) => t.text === '进程已变化' && /warning/.test(t.cls)));

    term.status = 200;
    current = current.filter((p) => p.pid !== 91);
    await terminate(91);
    await page.waitForFunction((w) => !document.querySelector(`${w} tr[data-proc-pid="91"]`), WIN);
    assert.ok((await h.shownToasts(page)).some((t) => t.text === '已发送普通结束请求，进程可能正在退出。'));

    // The ports dialog of a process.
    await rowMenu(page, 80);
    await page.click('.ctx-menu .ctx-item:has-text("查看关联端口与网络连接")');
    await page.waitForSelector('.dlg-overlay .system-proc-ports');
    const ports = await dialog(page);
    assert.equal(ports.title, '端口与网络连接 · web (PID 80)');
    assert.match(ports.body, /10\.0\.0\.1:50000.*10\.0\.0\.2:80/);
    await press(page, '关闭');

    // Details of a protected process; a path without a folder opens nothing.
    await rowMenu(page, 1);
    await page.click('.ctx-menu .ctx-item:has-text("查看进程详情")');
    const details = await dialog(page);
    assert.equal(details.title, '进程详情 · init (PID 1)');
    assert.match(details.body, /受保护/);
    assert.match(details.body, /结束进程：系统关键进程，禁止结束/);
    await press(page, '关闭');
    await rowMenu(page, 92);
    await page.click('.ctx-menu .ctx-item:has-text("打开程序目录")');
    assert.deepEqual(await dialog(page), { title: '打开程序目录', body: '无法确定可执行文件所在目录。' });
    await press(page, '确定');
    await h.screenshot(page, 'system_processes');
  } finally {
    await context.unroute(LIST);
    await context.unroute(PORTS);
    await context.unroute(TERMINATE);
  }
});

test('3,000 processes keep the table body at the visible rows plus six', async () => {
  const { context, page } = await session();
  const many = list(Array.from({ length: 3000 }, (_, i) => proc(1000 + i, 'proc-' + String(i).padStart(4, '0'), { cpu_percent: 3000 - i })));
  await context.route(LIST, (route) => route.fulfill(envelope(200, many)));
  try {
    await openProcesses(page);
    await page.waitForSelector(`${WIN} tr[data-proc-pid="1000"]`);
    // The page's clock is paused, so the time is taken here (one round trip included).
    const t0 = process.hrtime.bigint();
    await page.evaluate((w) => {
      SystemWindow.renderCurrent(SystemWindow.viewOf('system'));
      return document.querySelector(`${w} .system-processes-table`).getBoundingClientRect().height;
    }, WIN);
    console.log(`# render and layout of the 3,000-row table: ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1)} ms`);
    async function shape() {
      return page.evaluate((w) => {
        const wrap = document.querySelector(`${w} .system-processes .system-table-wrap`);
        const rows = wrap.querySelectorAll('tbody tr[data-proc-pid]');
        return { rows: rows.length, visible: Math.ceil(wrap.clientHeight / 44), first: rows[0].getAttribute('data-proc-pid'),
          height: wrap.scrollHeight };
      }, WIN);
    }
    let s = await shape();
    assert.ok(s.rows <= s.visible + 6, JSON.stringify(s));
    assert.ok(s.height >= 3000 * 44, JSON.stringify(s));
    assert.equal(s.first, '1000');
    await page.$eval(`${WIN} .system-processes .system-table-wrap`, (w) => {
      w.scrollTop = 44 * 1500;
      // The browser sends its own event with its next frame; this one needs no wait for it.
      w.dispatchEvent(new Event('scroll'));
    });
    await page.clock.runFor(50);
    await page.waitForFunction((w) => document.querySelector(`${w} tr[data-proc-pid="2500"]`), WIN);
    s = await shape();
    assert.ok(s.rows <= s.visible + 6, JSON.stringify(s));
    // A refresh keeps the position.
    await page.evaluate(() => SystemWindowInternals.requestData('processes', true));
    await page.waitForSelector(`${WIN} tr[data-proc-pid="2500"]`);

    // While the window is dragged a new answer waits; the end of the drag draws it in place.
    const drag = (active) => page.evaluate((a) => window.dispatchEvent(new CustomEvent('vorna:windowdrag', { detail: { active: a, id: 'system' } })), active);
    await drag(true);
    many.processes = many.processes.filter((p) => p.pid !== 2500);
    await page.evaluate(() => SystemWindowInternals.requestData('processes', true));
    assert.ok(await page.$(`${WIN} tr[data-proc-pid="2500"]`));
    await drag(false);
    await page.clock.runFor(50);
    await page.waitForFunction((w) => !document.querySelector(`${w} tr[data-proc-pid="2500"]`), WIN);
    assert.ok(await page.$(`${WIN} tr[data-proc-pid="2501"]`));
    assert.ok(await page.$eval(`${WIN} .system-processes .system-table-wrap`, (w) => w.scrollTop) > 44 * 1000);
  } finally {
    await context.unroute(LIST);
  }
});

test('the real server lists this host; a failed refresh keeps the list and says so', async () => {
  const { context, page } = await session();
  await openProcesses(page);
  const pid = await page.evaluate(() => SystemWindowInternals.shared.data.processes.processes.find((p) => p.pid > 1).pid);
  await typeSearch(page, String(pid));
  await page.clock.runFor(300);
  assert.ok(await page.evaluate((n) => SystemWindow.viewOf('system').processes.virtualItems.some((p) => p.pid === n), pid));
  assert.equal(await page.$(`${WIN} .system-stale-banner`), null);

  await context.route(LIST, (route) => route.fulfill(envelope(500, null, 'collector failed')));
  try {
    await page.evaluate(() => SystemWindowInternals.requestData('processes', true));
    await page.waitForSelector(`${WIN} .system-stale-banner`);
    assert.ok((await names(page)).length > 0);
  } finally {
    await context.unroute(LIST);
  }
  await page.click(`${WIN} [data-proc-reset]`);

  // The single-module window shows the same page without the sub-navigation.
  await page.evaluate(() => openSystemModuleWindow('processes'));
  const MOD = '.desktop-window[data-window-id="system-module:processes"]';
  await page.waitForSelector(`${MOD} .system-processes-table tr[data-proc-pid]`);
  assert.equal(await page.$(`${MOD} .system-subnav`), null);
  await page.evaluate(() => WindowManager.close('system-module:processes'));
  await page.clock.runFor(1000);
  await page.waitForFunction((m) => !document.querySelector(m), MOD);
});
