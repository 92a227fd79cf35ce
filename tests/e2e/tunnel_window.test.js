// The tunnel window against the real server: a service without instances, drafts that
// survive an instance switch, saving, the last instance that cannot go, the kernel
// button on a 409, a hostile log line shown as text, polls that stop while the window
// is minimised and all run at once on restore, and the window at phone width.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });
const WIN = '.desktop-window[data-window-id="tunnel"]';

function envelope(status, data, msg) {
  return { status, contentType: JSON_TYPE, body: JSON.stringify(status === 200 || status === 202 ? { code: 0, data } : { code: status, msg }) };
}
function tunnelRequests(context, since) {
  return context.requests.slice(since).map((r) => new URL(r.url)).filter((u) => u.pathname.includes('/api/tunnels'))
    .map((u) => u.pathname.replace(/^.*\/api/, '') + u.search);
}

async function openWindow(viewport) {
  const context = await h.newContext(env.browser, env.server, { viewport: viewport || { width: 1400, height: 960 }, reducedMotion: 'reduce' });
  await h.logToasts(context);
  const page = await h.newPage(context);
  await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => typeof tuInit === 'function' && window.Desktop && Desktop.loaded);
  await page.evaluate(() => openDesktopApp('tunnel'));
  await page.waitForSelector(`${WIN} #tuInstanceTabs .tunnel-instance-tab-label`);
  return { context, page };
}
async function toasts(page) { return (await h.shownToasts(page)).map((t) => t.text); }

test('a fresh service, drafts, saving and the last instance', async () => {
  const { context, page } = await openWindow();
  try {
    assert.equal(await page.textContent('#tuInstanceTabs .tunnel-instance-tab-label'), '实例1');
    assert.equal(await page.textContent('#tuStateBadge'), '未配置');
    assert.equal(await page.textContent('#tuStatusHint'), '填写配置并保存后即可运行，配置会保存到当前实例。');
    await page.waitForFunction(() => document.getElementById('tuUpdateKernelLabel').textContent === '下载内核');
    assert.ok(await page.$eval('#tuUpdateProgress', (el) => el.classList.contains('hidden')));

    await page.evaluate(() => tuDeleteInstance('default'));
    await h.poll(async () => (await toasts(page)).includes('至少保留一个实例'), { what: 'last-instance toast' });

    await page.click('#tuConfigToggle');
    await page.fill('#tuConfigText', 'serverAddr = "saved.test"\n');
    await page.click('#tuSaveBtn');
    await h.poll(async () => (await toasts(page)).includes('配置已保存'), { what: 'save toast' });
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '未运行');

    // A typed draft survives a switch to another instance and back.
    await page.fill('#tuConfigText', 'serverAddr = "draft.test"\n');
    await page.click('#tuInstanceTabs [data-tu-add]');
    await h.poll(async () => (await toasts(page)).includes('FRPC 实例2 已添加'), { what: 'add toast' });
    assert.equal(await page.$eval('#tuInstanceTabs .tunnel-instance-tab.active .tunnel-instance-tab-label', (b) => b.textContent), '实例2');
    assert.equal(await page.inputValue('#tuConfigText'), '');
    await page.click('#tuInstanceTabs [data-tu-instance="default"]');
    await page.waitForFunction(() => document.getElementById('tuConfigText').value === 'serverAddr = "draft.test"\n');
    await h.screenshot(page, 'tunnel-window');
  } finally {
    await context.close();
  }
});

test('kernel update conflict and a hostile log line', async () => {
  const { context, page } = await openWindow();
  try {
    await context.route(/\/api\/tunnels\/frpc\/update$/, (route) => {
      if (route.request().method() === 'POST') return route.fulfill(envelope(409, null, 'kernel update already in progress'));
      return route.fulfill(envelope(200, { update: { name: 'frpc', state: 'downloading', progress: 22, message: '下载内核 v0.72.0', downloaded: 52428800, total: 104857600, current_version: 'v0.71.0', target_version: 'v0.72.0', instances: 1, kernel_present: true } }));
    });
    // The button reads the record first: an active update disables it, so call the start directly.
    await page.evaluate(() => tuStartKernelUpdate());
    await h.poll(async () => (await toasts(page)).includes('内核更新正在进行中'), { what: '409 toast' });
    await page.waitForFunction(() => !document.getElementById('tuUpdateProgress').classList.contains('hidden'));
    assert.equal(await page.textContent('#tuUpdatePercent'), '22%');
    assert.equal(await page.textContent('#tuUpdateDetail'), '当前 v0.71.0 · 目标 v0.72.0 · 已下载 50.0 MB / 100.0 MB · 影响 1 个实例');
    assert.equal(await page.textContent('#tuUpdateKernelLabel'), '更新中');
    assert.ok(await page.$eval('#tuUpdateKernelBtn', (b) => b.disabled));

    const log = path.join(env.server.dataDir, 'frpc', 'guard.log');
    fs.mkdirSync(path.dirname(log), { recursive: true });
    fs.writeFileSync(log, '[frpc] <script>window.__tunnelXSS = 1</script><img src=x onerror="window.__tunnelXSS = 2">\n');
    await page.evaluate(() => tuRefreshLogs());
    await page.waitForFunction(() => document.getElementById('tuLogs').textContent.includes('<script>'));
    assert.equal(await page.$$eval('#tuLogs *', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__tunnelXSS), undefined);
  } finally {
    await context.close();
  }
});

test('a minimised window polls nothing; restoring polls everything at once', async () => {
  const { context, page } = await openWindow();
  try {
    const running = { name: 'frpc', instance_id: 'default', instance_name: '实例1', configured: true, state: 'running', running: true, active: true, desired_state: 'running', guard_pid: 11, child_pid: 12 };
    await context.route(/\/api\/tunnels\/frpc\/instances$/, (route) => route.fulfill(envelope(200, { instances: [running] })));
    await context.route(/\/api\/tunnels\/frpc\/instances\/default\/logs/, (route) => route.fulfill(envelope(200, { logs: 'line\n' })));
    await page.evaluate(() => tuLoadAll());
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '运行中');
    await h.pauseClock(page);
    await page.evaluate(() => WindowManager.minimize('tunnel'));
    await page.clock.runFor(500);
    const before = context.requests.length;
    await page.clock.runFor(65000);
    assert.deepEqual(tunnelRequests(context, before), []);

    await page.evaluate(() => WindowManager.restore('tunnel'));
    await page.clock.runFor(100);
    await h.poll(() => {
      const got = tunnelRequests(context, before);
      return got.some((p) => p === '/tunnels/frpc/instances') && got.some((p) => p === '/tunnels/frpc/update') &&
        got.some((p) => p.startsWith('/tunnels/frpc/instances/default/logs'));
    }, { what: 'status, update and log polls after restore' });
  } finally {
    await context.close();
  }
});

test('the window fits a phone screen', async () => {
  const { context, page } = await openWindow({ width: 390, height: 844 });
  try {
    await page.click('#tuConfigToggle');
    const o = await h.overflow(page);
    assert.deepEqual(o.elements.filter((e) => /tunnel|tu[A-Z]/.test(e)), []);
    assert.equal(o.pageScrolls, false);
    await h.screenshot(page, 'tunnel-window-phone');
  } finally {
    await context.close();
  }
});
