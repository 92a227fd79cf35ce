// The tunnel window against the real server: a service without instances, drafts that
// survive an instance switch, saving, the last instance that cannot go, the kernel
// button on a 409, a hostile log line shown as text, polls that stop while the window
// is minimised and all run at once on restore, the update poll's pace, the delete and
// clear-log confirmations, the Cloudflare form, run and stop of a live stand-in tool,
// and the window at phone width.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');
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

async function openWindow(viewport, prepare) {
  const context = await h.newContext(env.browser, env.server, { viewport: viewport || { width: 1400, height: 960 }, reducedMotion: 'reduce' });
  await h.logToasts(context);
  if (prepare) await prepare(context);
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
    await loadAfterRouting(page);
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

// The page's own clock at each read of the frpc update record.
function recordUpdateReads(context) {
  return context.addInitScript(() => {
    window.__updateReads = [];
    const real = window.fetch;
    window.fetch = function (url, opts) {
      if (/\/tunnels\/frpc\/update$/.test(String(url)) && !(opts && opts.method && opts.method !== 'GET')) window.__updateReads.push(Date.now());
      return real.apply(this, arguments);
    };
  });
}
const updateReads = (page) => page.evaluate(() => window.__updateReads.slice());
// Moves the paused clock in small steps until the page reads the update record again.
// A tick waits for all its reads before it schedules the next, so the clock may not
// jump while one is answered.
const stepUntilRead = (page, after, what) => h.poll(async () => {
  if ((await updateReads(page)).length > after) return true;
  await page.clock.runFor(20);
  return false;
}, { what, timeout: 30000 });

test('a running kernel update is read every 1.2 s; once it ends, every 30 s', async () => {
  const u = { name: 'frpc', state: 'downloading', progress: 10, message: '下载内核', downloaded: 1, total: 10, current_version: 'v1', target_version: 'v2', instances: 1, kernel_present: true };
  const { context, page } = await openWindow(null, recordUpdateReads);
  try {
    await context.route(/\/api\/tunnels\/frpc\/update$/, (route) => route.fulfill(envelope(200, { update: u })));
    await h.pauseClock(page);
    await page.evaluate(() => tuPollSoon('update'));
    await stepUntilRead(page, (await updateReads(page)).length, 'the first update read');
    await page.waitForFunction(() => document.getElementById('tuUpdatePercent').textContent === '10%');
    for (let i = 0; i < 3; i++) await stepUntilRead(page, (await updateReads(page)).length, `update read ${i + 1} at the active pace`);
    let reads = await updateReads(page);
    // At least the pace apart, and far below the idle one (the clock steps on while a read is answered).
    for (const g of reads.slice(-3).map((t, i, a) => t - a[i - 1]).slice(1)) assert.ok(g >= 1200 && g < 3000, `active gap ${g} ms`);

    // The update ends: the next read sees it, and the one after waits the idle pace.
    Object.assign(u, { state: 'done', progress: 100 });
    await stepUntilRead(page, reads.length, 'the read that sees the end');
    await page.waitForFunction(() => !document.getElementById('tuUpdateKernelBtn').disabled);
    const ended = (await updateReads(page)).length;
    await page.clock.runFor(29000);
    await stepUntilRead(page, ended, 'an update read at the idle pace');
    reads = await updateReads(page);
    assert.ok(reads[ended] - reads[ended - 1] >= 30000, `idle gap ${reads[ended] - reads[ended - 1]} ms`);
  } finally {
    await context.close();
  }
});

// A poll's load may already be under way with the answers from before a route
// changed; tuLoadAll hands back that one, so load once more after it.
function loadAfterRouting(page) {
  return page.evaluate(() => tuLoadAll().then(() => tuLoadAll()));
}

test('deleting a configured or running instance and clearing a log ask first', async () => {
  const { context, page } = await openWindow();
  const deletes = [];
  context.on('request', (req) => { if (req.method() === 'DELETE') deletes.push(new URL(req.url()).pathname.replace(/^.*\/api/, '')); });
  try {
    await page.click('#tuInstanceTabs [data-tu-add]');
    await h.poll(async () => (await toasts(page)).some((t) => /^FRPC 实例\d+ 已添加$/.test(t)), { what: 'add toast' });
    const id = await page.$eval('#tuInstanceTabs .tunnel-instance-tab.active [data-tu-instance]', (b) => b.getAttribute('data-tu-instance'));
    const name = await page.textContent('#tuInstanceTabs .tunnel-instance-tab.active .tunnel-instance-tab-label');
    await page.click('#tuConfigToggle');
    await page.fill('#tuConfigText', 'serverAddr = "second.test"\n');
    await page.click('#tuSaveBtn');
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '未运行');

    // A configured instance: the question names it; cancelling keeps it.
    await page.evaluate((i) => { tuDeleteInstance(i); }, id);
    await page.waitForSelector('.dlg-overlay');
    assert.equal(await page.textContent('.dlg-head h3'), '删除实例');
    assert.equal(await page.textContent('.dlg-body'), `实例「${name}」已有配置。确认删除其配置和日志文件吗？`);
    assert.equal(await page.getAttribute('.dlg-foot button:last-child', 'class'), 'btn sm danger');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dlg-overlay', { state: 'detached' });
    assert.deepEqual(deletes, []);

    // A running one says it is stopped first.
    const running = [{ name: 'frpc', instance_id: 'default', instance_name: '实例1', configured: true, state: 'stopped' },
      { name: 'frpc', instance_id: id, instance_name: name, configured: true, state: 'running', running: true, active: true }];
    await context.route(/\/api\/tunnels\/frpc\/instances$/, (route) => route.fulfill(envelope(200, { instances: running })));
    await loadAfterRouting(page);
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '运行中');
    await page.evaluate((i) => { tuDeleteInstance(i); }, id);
    await page.waitForSelector('.dlg-overlay');
    assert.equal(await page.textContent('.dlg-body'), `实例「${name}」正在运行。确认后将先停止实例，再删除其配置和日志文件。`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dlg-overlay', { state: 'detached' });
    await context.unroute(/\/api\/tunnels\/frpc\/instances$/);
    await loadAfterRouting(page);
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '未运行');

    // Clearing the log: cancel sends nothing, confirming sends one DELETE.
    await page.click('#tuClearLogBtn');
    await page.waitForSelector('.dlg-overlay');
    assert.equal(await page.textContent('.dlg-head h3'), '清空日志');
    assert.equal(await page.textContent('.dlg-body'), `确定清空 FRPC 的「${name}」日志吗？当前日志和轮转历史会被清空，此操作不可恢复。`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dlg-overlay', { state: 'detached' });
    assert.deepEqual(deletes, []);
    await page.click('#tuClearLogBtn');
    await page.click('.dlg-foot button:last-child');
    await h.poll(async () => (await toasts(page)).includes(`FRPC ${name} 日志已清空`), { what: 'log cleared toast' });
    assert.deepEqual(deletes, [`/tunnels/frpc/instances/${id}/logs`]);

    // Confirming the delete removes the instance and selects a neighbour.
    await page.evaluate((i) => { tuDeleteInstance(i); }, id);
    await page.click('.dlg-foot button:last-child');
    await h.poll(async () => (await toasts(page)).includes(`FRPC ${name} 已删除`), { what: 'delete toast' });
    assert.deepEqual(deletes.slice(1), [`/tunnels/frpc/instances/${id}`]);
    assert.equal(await page.$(`#tuInstanceTabs [data-tu-instance="${id}"]`), null);
  } finally {
    await context.close();
  }
});

test('the Cloudflare form: modes, a stored token never shown, and what a save sends', async () => {
  const { context, page } = await openWindow();
  const saves = [];
  try {
    const cf = { name: 'cloudflared', instance_id: 'default', instance_name: '实例1', configured: true, state: 'stopped', cloudflare_mode: 'named', cloudflare_token_configured: true, auto_start: true };
    await context.route(/\/api\/tunnels\/cloudflared\/instances$/, (route) => route.fulfill(envelope(200, { instances: [cf] })));
    await context.route(/\/api\/tunnels\/cloudflared\/instances\/default\/config$/, (route) => {
      saves.push(JSON.parse(route.request().postData()));
      return route.fulfill(envelope(200, { tunnel: cf }));
    });
    await loadAfterRouting(page);
    await page.click('[data-tunnel="cloudflared"]');
    await page.click('#tuConfigToggle');
    await page.waitForSelector('#tuCloudflareConfig:not(.hidden)');
    assert.ok(await page.$eval('#tuTomlConfig', (el) => el.classList.contains('hidden')));
    assert.equal(await page.inputValue('#tuCloudflareToken'), '');
    assert.equal(await page.getAttribute('#tuCloudflareToken', 'placeholder'), '已配置，留空保留当前 Token');
    assert.equal(await page.getAttribute('#tuCloudflareToken', 'type'), 'password');
    assert.ok(await page.$eval('#tuCloudflareURLGroup', (el) => el.hidden || el.classList.contains('hidden')));

    // Quick mode asks for the local address instead of the token.
    await page.selectOption('#tuCloudflareMode', 'quick');
    assert.ok(await page.$eval('#tuCloudflareTokenGroup', (el) => el.hidden || el.classList.contains('hidden')));
    await page.fill('#tuCloudflareURL', 'http://127.0.0.1:8080');
    await page.click('#tuSaveBtn');
    await h.poll(() => saves.length === 1, { what: 'cloudflared save' });
    assert.deepEqual(saves[0], { auto_start: true, apply: false, cloudflare_mode: 'quick', cloudflare_auth_mode: 'token', cloudflare_token: '', cloudflare_url: 'http://127.0.0.1:8080' });
  } finally {
    await context.close();
  }
});

// A stand-in for the EasyTier program: says it runs, then blocks on a FIFO nobody
// writes (no child, no busy loop).
function standInTool(dir) {
  const fifo = path.join(dir, 'hold');
  execFileSync('mkfifo', [fifo]);
  const tool = path.join(dir, 'easytier-core');
  fs.writeFileSync(tool, `#!/bin/sh\necho "stand-in tool running $*"\nread x < ${fifo}\n`, { mode: 0o755 });
  return tool;
}

test('run and stop a live tool from the window', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-tool-'));
  const api = await adminClient(env.server);
  const saved = await api('/tunnels/easytier/instances/default/config', 'PUT',
    { config_text: 'instance_name = "e2e"\n', binary_path: standInTool(dir), apply: false, auto_start: false });
  const pids = [];
  const { context, page } = await openWindow();
  try {
    assert.equal(saved.tunnel.state, 'stopped');
    await page.click('[data-tunnel="easytier"]');
    await page.click('#tuConfigToggle');
    await page.waitForFunction(() => document.getElementById('tuRunToggleBtn').textContent === '运行');
    await page.click('#tuRunToggleBtn');
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '运行中', null, { timeout: 20000 });
    await h.poll(async () => (await toasts(page)).includes('EasyTier 实例1 已启动'), { what: 'start toast' });
    assert.equal(await page.textContent('#tuRunToggleBtn'), '停止');
    for (const id of ['#tuGuardPid', '#tuChildPid']) {
      const pid = Number(await page.textContent(id));
      assert.ok(pid > 0, `${id} shows a process`);
      pids.push(pid);
    }
    await page.evaluate(() => tuRefreshLogs());
    await page.waitForFunction(() => document.getElementById('tuLogs').textContent.includes('stand-in tool running'), null, { timeout: 20000 });

    await page.click('#tuRunToggleBtn');
    await page.waitForFunction(() => document.getElementById('tuStateBadge').textContent === '未运行', null, { timeout: 20000 });
    await h.poll(async () => (await toasts(page)).includes('EasyTier 实例1 已停止'), { what: 'stop toast' });
    assert.equal(await page.textContent('#tuRunToggleBtn'), '运行');
    await h.poll(() => pids.every((p) => { try { process.kill(p, 0); return false; } catch (_) { return true; } }), { what: 'the tool and its guard gone' });
  } finally {
    await context.close();
    await api('/tunnels/easytier/instances/default/stop', 'POST').catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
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
