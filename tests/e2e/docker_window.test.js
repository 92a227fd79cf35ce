// The Docker window. The engine-down notice runs against a real Vorna whose engine socket
// does not exist. The pages with an engine run against a real Vorna whose Docker routes are
// answered inside the browser by a scripted engine (route interception): a browser test
// cannot start a test dockerd in its own network namespace, and the server side of every
// route has its own tests against the fake engine, a real test daemon and a loopback registry.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { DOCKER_SOCKET: '/nonexistent/vorna-test/docker.sock', TERMINAL_SHELL: '/bin/sh' } } });

const STATUS = { available: true, state: 'ready', message: '', socket: '/var/run/docker.sock', version: '27.1.0', api_version: '1.46', os: 'linux', arch: 'amd64' };

// A scripted engine behind the admin API's Docker routes: `routes` maps "METHOD /path"
// (after /docker) to a reply function (body, calls) → data, or { status, msg }.
async function scripted(context, routes) {
  const calls = [];
  await context.route(/\/@admin\/api\/docker(\/|$|\?)/, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const path = url.pathname.replace(/^.*\/@admin\/api\/docker/, '') + url.search;
    const key = req.method() + ' ' + path;
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (_) { body = req.postData(); }
    calls.push({ key, body });
    const fn = routes[key] || routes[req.method() + ' ' + url.pathname.replace(/^.*\/@admin\/api\/docker/, '')];
    let out = fn ? fn(body, calls) : { status: 404, msg: 'Docker 接口不存在' };
    if (out && typeof out.then === 'function') out = await out;
    if (out && out.status && out.status >= 400) {
      return route.fulfill({ status: out.status, contentType: 'application/json', body: JSON.stringify({ code: out.status, msg: out.msg }) });
    }
    const status = out && out.__status ? out.__status : 200;
    const data = out && out.__status ? out.data : out;
    return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ code: 0, data: data === undefined ? null : data }) });
  });
  return calls;
}

function baseRoutes(extra) {
  return Object.assign({
    'GET /status': () => STATUS,
    'GET /updates/settings': () => ({ interval: '24' }),
    'GET /updates/scan-latest': () => ({ status: 404, msg: 'no scan' }),
    'POST /icons': (b) => ({ icons: [].concat((b.containers || []).map((id) => ({ kind: 'container', id, web: false, error: 'x' }))) }),
    'GET /overview': () => ({
      compose: { total: 2, running: 1, abnormal: 1 }, images: { total: 5, used: 3, unused: 2 },
      containers: { total: 4, running: 3, stopped: 1 },
      resources: { cpu_percent: 12.345, memory_usage: 1536 * 1024 * 1024, memory_limit: 8 * 1024 * 1024 * 1024, memory_percent: 18.75, network_rx_rate: 2048, network_tx_rate: 0, running_containers: 3 },
    }),
  }, extra || {});
}

async function signedIn(routes, options = {}) {
  const context = await h.newContext(env.browser, env.server, options);
  const calls = routes ? await scripted(context, routes) : [];
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded);
  await page.evaluate(() => {
    window.__toasts = [];
    const orig = window.toast;
    window.toast = (m, k) => { window.__toasts.push(String(m)); return orig(m, k); };
  });
  return { context, page, calls };
}

const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const waitToast = (page, text) => h.poll(async () => (await toasts(page)).includes(text), { what: `toast ${text}` });
const W = '.desktop-window[data-window-id="docker"]';

async function openPage(page, id) {
  await page.click(`${W} [data-docker-page="${id}"]`);
  await page.waitForSelector(`${W} .dk-foot`);
}

async function dialog(page, title) {
  await h.poll(() => page.$$eval('.dlg-head h3', (els, t) => els.some((e) => e.textContent === t), title), { what: `dialog ${title}` });
  return page.locator('.dlg-card', { has: page.locator('.dlg-head h3', { hasText: title }) }).last();
}

async function field(card, label) {
  return card.locator('.form-group', { hasText: label }).locator('input, textarea, select').first();
}

test('with the engine down only the notice shows, asking nothing but status and settings', async () => {
  const { context, page } = await signedIn();
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/docker')) asked.push(new URL(r.url()).pathname.replace(/^.*\/api\/docker/, '')); });
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-notice`);
  assert.equal(await page.textContent(`${W} .dk-notice h3`), '当前宿主机未检测到可用 Docker 环境');
  assert.equal(await page.textContent(`${W} .dk-state-text`), '未检测到 Socket');
  assert.equal(await page.textContent(`${W} .dk-socket`), '/nonexistent/vorna-test/docker.sock');
  assert.match(await page.textContent(`${W} .dk-notice-hint`), /请先在宿主机安装并启动 Docker 服务，同时确保本程序拥有访问 \/nonexistent\/vorna-test\/docker.sock 的读写权限/);
  assert.equal(await page.isVisible(`${W} #dockerNav`), false);
  await h.delay(300);
  assert.deepEqual([...new Set(asked)].sort(), ['/status', '/updates/settings']);
  await h.screenshot(page, 'docker-unavailable');
  await page.click(`${W} [data-docker-action="back-desktop"]`);
  await h.poll(() => page.evaluate(() => !WindowManager.has('docker')), { what: 'window closed' });

  // A failed status request counts as unavailable with the default socket path.
  await context.route(/\/@admin\/api\/docker\/status/, (r) => r.fulfill({ status: 502, contentType: 'application/json', body: '{"code":502,"msg":"坏了"}' }));
  await page.evaluate(() => openDesktopApp('docker'));
  await h.poll(() => page.textContent(`${W} .dk-notice-msg`).then((t) => t === '坏了'), { what: 'error message' });
  assert.equal(await page.textContent(`${W} .dk-state-text`), '不可用');
  assert.equal(await page.textContent(`${W} .dk-socket`), '/var/run/docker.sock');
  await context.close();
});

test('overview: status strip, ten cards, host settings with de-duplicated mirrors, restart rounds', async () => {
  let statusRounds = 0;
  let restarting = false;
  const { context, page, calls } = await signedIn(baseRoutes({
    'GET /status': () => {
      if (!restarting) return STATUS;
      statusRounds++;
      return statusRounds >= 3 ? STATUS : { available: false, state: 'unreachable' };
    },
    'GET /daemon/config': () => ({ mirrors: ['https://m1.example'], http_proxy: '', https_proxy: '', no_proxy: '', path: '/etc/docker/daemon.json' }),
    'POST /daemon/config': () => ({ path: '/etc/docker/daemon.json' }),
    'POST /daemon/restart': () => { restarting = true; return { message: 'Docker 服务已重启' }; },
    'POST /updates/settings': () => ({ interval: '48' }),
  }));
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-strip`);
  assert.equal(await page.textContent(`${W} .dk-strip-text`), '版本 27.1.0 · API 1.46 · linux/amd64');
  const cards = await page.$$eval(`${W} .dk-card`, (els) => els.map((e) => [e.querySelector('.dk-card-label').textContent, e.querySelector('.dk-card-value').textContent, (e.querySelector('.dk-card-hint') || {}).textContent || '']));
  assert.deepEqual(cards, [
    ['Compose 项目', '2', '运行 1 · 异常 1'], ['本地镜像', '5', '已用 3 · 闲置 2'], ['容器总数', '4', '运行 3 · 停止 1'],
    ['运行中容器', '3', ''], ['已退出容器', '1', ''], ['容器健康度', '75%', '运行容器占比'],
    ['总 CPU 占用', '12.3%', '运行中容器合计 · 3 个容器'], ['总内存使用', '1.50 GB', '上限 8.00 GB · 使用率 18.8%'],
    ['总下行速度', '2.00 KB/s', '运行中容器合计'], ['总上行速度', '0 B/s', '运行中容器合计'],
  ]);
  assert.equal(await page.inputValue(`${W} [data-docker-interval]`), '24');
  await page.selectOption(`${W} [data-docker-interval]`, '48');
  await waitToast(page, '后台检测频率已保存');
  assert.deepEqual(calls.find((c) => c.key === 'POST /updates/settings').body, { interval: '48' });

  await page.click(`${W} [data-docker-action="daemon-settings"]`);
  const form = await dialog(page, 'Docker 加速与代理设置');
  await (await field(form, '镜像加速地址')).fill('https://m1.example\r\n\n  https://m2.example \nhttps://m1.example\n');
  await form.locator('.dlg-foot button', { hasText: '保存' }).click();
  const saved = await dialog(page, '配置已保存');
  assert.match(await saved.locator('.dlg-msg').textContent(), /^加速与代理配置已写入 \/etc\/docker\/daemon.json。\n\nDocker 拉取和 Compose 更新需要重启/);
  assert.deepEqual(calls.find((c) => c.key === 'POST /daemon/config').body,
    { mirrors: ['https://m1.example', 'https://m2.example'], http_proxy: '', https_proxy: '', no_proxy: '' });
  await saved.locator('.dlg-foot button').click();

  await page.click(`${W} [data-docker-action="daemon-restart"]`);
  const ask = await dialog(page, '重启 Docker 服务');
  await ask.locator('.dlg-foot button', { hasText: '重启' }).click();
  await waitToast(page, 'Docker 服务已重启');
  const before = calls.filter((c) => c.key === 'GET /overview').length;
  // The third round reports the engine: the environment check runs and the page loads again.
  await h.poll(() => calls.filter((c) => c.key === 'GET /overview').length > before, { timeout: 8000, what: 'environment check after restart' });
  assert.equal(statusRounds, 4, 'three waiting rounds and the environment check');
  await h.screenshot(page, 'docker-overview');
  await context.close();
});

test('containers: search and counts, rates from the second sample, ports, create, console', async () => {
  let sample = 0;
  // Samples after the first wait until the test has looked at the first: on a loaded
  // machine the second (3 s later) could otherwise arrive before the first is checked.
  let firstChecked;
  const checked = new Promise((resolve) => { firstChecked = resolve; });
  const containers = [
    { id: 'aaaaaaaaaaaa1111', name: 'web', image: 'nginx:1', state: 'running', ports: ['8080:80/tcp', '5353:53/udp', 'junk'], compose_project: 'shop', compose_service: 'web' },
    { id: 'bbbbbbbbbbbb2222', name: '', image: 'redis:7', state: 'exited', ports: [] },
  ];
  const { context, page, calls } = await signedIn(baseRoutes({
    'GET /containers': () => ({ containers }),
    'GET /containers/aaaaaaaaaaaa1111/stats': async () => {
      const n = ++sample;
      if (n > 1) await checked;
      return { cpu_percent: 1.25, memory_usage: 10 * 1024 * 1024, network_rx: n * 3000, network_tx: 0 };
    },
    'POST /containers/create': () => ({ id: 'new' }),
  }));
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-strip`);
  await openPage(page, 'containers');
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 2 个容器');
  assert.deepEqual(await page.$$eval(`${W} tbody tr b`, (els) => els.map((e) => e.textContent)), ['web', 'bbbbbbbbbbbb']);
  await page.fill(`${W} [data-docker-search="containerQuery"]`, 'REDIS');
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 2 个容器，匹配 1 个');
  await page.fill(`${W} [data-docker-search="containerQuery"]`, 'nothing-like-it');
  assert.equal(await page.textContent(`${W} .dk-empty`), '没有匹配的容器');
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 2 个容器，匹配 0 个');
  await page.click(`${W} [data-docker-clear="containerQuery"]`);
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 2 个容器');

  // The first sample shows figures with rates of 0; the second, 3 s later, the rate.
  await h.poll(() => page.textContent(`${W} tr[data-container-id="aaaaaaaaaaaa1111"] .dk-cpu`).then((t) => t === '1.3%' || t === '1.2%'), { what: 'first sample' });
  assert.equal(await page.textContent(`${W} tr[data-container-id="aaaaaaaaaaaa1111"] .dk-net`), '↑ 0 B/s ↓ 0 B/s');
  assert.equal(await page.textContent(`${W} tr[data-container-id="bbbbbbbbbbbb2222"] .dk-cpu`), '-');
  // Icons were asked for once; answers without an icon are not asked again at the next paints.
  assert.deepEqual(calls.filter((c) => c.key === 'POST /icons').map((c) => c.body), [{ containers: ['aaaaaaaaaaaa1111', 'bbbbbbbbbbbb2222'] }]);
  firstChecked();
  // 3000 bytes between samples about 3 s apart (a loaded machine's timers run late):
  // about 1000 B/s, shown in B or KB.
  const down = await h.poll(() => page.textContent(`${W} tr[data-container-id="aaaaaaaaaaaa1111"] .dk-net`).then((t) => {
    const m = /↓ (\d+(?:\.\d+)?) (B|KB)\/s/.exec(t);
    const rate = m ? Number(m[1]) * (m[2] === 'KB' ? 1024 : 1) : 0;
    return rate > 0 ? rate : false;
  }), { timeout: 15000, what: 'download rate after the second sample' });
  assert.ok(down >= 3000 / 10 && down <= 3000 / 2.5, `download rate ${down} B/s`);
  assert.equal(calls.filter((c) => c.key === 'POST /icons').length, 1);

  await page.click(`${W} tr[data-container-id="aaaaaaaaaaaa1111"] [title="查看端口映射"]`);
  assert.equal(await page.textContent(`${W} .dk-menu-head`), '已映射 2 个端口');
  const ports = await page.$$eval(`${W} .dk-menu .dk-menu-item`, (els) => els.map((e) => [e.tagName, e.textContent, e.getAttribute('href'), e.title]));
  assert.deepEqual(ports, [
    ['A', '8080:80/tcp', 'http://127.0.0.1:8080/', '在新窗口打开 http://127.0.0.1:8080/'],
    ['SPAN', '5353:53/udp', null, '该端口协议不支持直接打开'],
  ]);
  await page.click(`${W} .dk-foot`);
  assert.equal(await page.$(`${W} .dk-menu`), null);

  // A stopped container: start instead of stop, restart and console disabled.
  await page.click(`${W} tr[data-container-id="bbbbbbbbbbbb2222"] [title="更多操作"]`);
  const entries = await page.$$eval(`${W} .dk-menu .dk-menu-item`, (els) => els.map((e) => [e.textContent, e.disabled]));
  assert.deepEqual(entries, [['启动', false], ['重启', true], ['终端', true], ['日志', false], ['删除', false]]);
  await page.click(`${W} .dk-foot`);

  await page.click(`${W} [data-docker-action="container-create"]`);
  const form = await dialog(page, '新建容器');
  await (await field(form, '镜像')).fill('busybox:latest');
  await (await field(form, '容器名称')).fill('box');
  await (await field(form, '端口映射')).fill('8081:80\n8082:81');
  await form.locator('.dlg-foot button', { hasText: '创建' }).click();
  await waitToast(page, '容器已创建');
  assert.deepEqual(calls.find((c) => c.key === 'POST /containers/create').body,
    { image: 'busybox:latest', name: 'box', ports: '8081:80\n8082:81', mounts: '', env: '', command: '', auto_start: true });

  // The console types the exec command into a connected terminal session.
  await page.click(`${W} tr[data-container-id="aaaaaaaaaaaa1111"] [title="更多操作"]`);
  await page.click(`${W} .dk-menu [data-docker-action="container-console"]`);
  await h.poll(() => page.evaluate(() => {
    const t = termActive();
    if (!t || !t.term) return false;
    const b = t.term.buffer.active;
    for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes('docker exec -it "web" /bin/sh')) return true;
    return false;
  }), { timeout: 15000, what: 'the exec command in the terminal' });
  await h.screenshot(page, 'docker-console');
  await context.close();
});

test('Compose: create and run, whitespace YAML refused, delete names the files it removes', async () => {
  let projects = [{ name: 'shop', state: 'running', container_count: 2, running: 2, stopped: 0, config_files: '/opt/shop/compose.yml', working_dir: '/opt/shop' }];
  const { context, page, calls } = await signedIn(baseRoutes({
    'GET /compose': () => ({ projects }),
    'POST /compose/create': (b) => { projects = projects.concat([{ name: b.project, state: 'running', container_count: 1, running: 1, stopped: 0, working_dir: b.project_dir }]); return {}; },
    'GET /compose/shop/config': () => ({ path: '/opt/shop/compose.yml', yaml: 'services: {}\n' }),
    'POST /compose/shop/config': () => ({}),
    'POST /compose/shop/delete': () => ({}),
  }));
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-strip`);
  await openPage(page, 'compose');
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 1 个 Compose 项目');

  await page.click(`${W} [data-docker-action="compose-create"]`);
  const form = await dialog(page, '新增 Compose 项目');
  await (await field(form, '项目名称')).fill('blog');
  await (await field(form, '项目目录')).fill('/opt/blog');
  await (await field(form, 'Compose YAML')).fill('services:\n  web:\n    image: nginx:latest\n');
  await form.locator('.dlg-foot button', { hasText: '创建并启动' }).click();
  await waitToast(page, 'Compose 项目已创建');
  assert.deepEqual(calls.find((c) => c.key === 'POST /compose/create').body, { project: 'blog', project_dir: '/opt/blog', yaml: 'services:\n  web:\n    image: nginx:latest' });
  await h.poll(() => page.textContent(`${W} .dk-foot`).then((t) => t === '共 2 个 Compose 项目'), { what: 'two projects' });

  await page.click(`${W} tr[data-project="shop"] [title="更多操作"]`);
  assert.equal(await page.textContent(`${W} .dk-menu .dk-menu-item >> nth=0`), '停止项目');
  await page.click(`${W} .dk-menu [data-docker-action="compose-edit"]`);
  const edit = await dialog(page, '编辑 Compose YAML · shop');
  await edit.locator('textarea').fill('  \n\t\n');
  await edit.locator('.dlg-foot button', { hasText: '保存并应用' }).click();
  const warn = await dialog(page, '提示');
  assert.equal(await warn.locator('.dlg-msg').textContent(), 'Compose YAML 不能为空');
  await warn.locator('.dlg-foot button').click();
  assert.equal(calls.some((c) => c.key === 'POST /compose/shop/config'), false);
  await edit.locator('.dlg-foot button', { hasText: '取消' }).click();

  await page.click(`${W} tr[data-project="shop"] [title="更多操作"]`);
  await page.click(`${W} .dk-menu [data-op="delete"]`);
  const del = await dialog(page, '删除项目');
  assert.match(await del.locator('.dlg-msg').textContent(), /永久删除 Compose YAML、\.env、env_file 引用的文件及 Vorna 项目记录/);
  await del.locator('.dlg-foot button', { hasText: '删除' }).click();
  await waitToast(page, 'Compose 项目已删除');
  await context.close();
});

test('images: delete choices, an image in use, pulls in the background, update badge and one-click update', async () => {
  const images = [
    { id: 'sha256:1111111111111111aaaa', tags: ['app:1', 'app:stable'], size: 5 * 1024 * 1024, containers: 0, dangling: false, created: '2026-01-01T00:00:00Z' },
    { id: 'sha256:2222222222222222bbbb', tags: ['nginx:1.25'], size: 1024, containers: 1, dangling: false, created: '' },
  ];
  let polls = 0;
  let planPolls = 0;
  const task = (state) => ({ id: 'pull-1-1', image: 'busybox', tag: 'latest', state, status: state === 'success' ? '' : '正在下载', current: 100, total: 0, attempt: 1, max_attempts: 1 });
  const { context, page, calls } = await signedIn(baseRoutes({
    'GET /images': () => ({ images }),
    'POST /images/delete': () => ({}),
    'POST /images/pull': (b, all) => ({ task: task('pulling'), reused: all.filter((c) => c.key === 'POST /images/pull').length > 1 }),
    'GET /images/pull/pull-1-1': () => { polls++; return task('pulling'); },
    'POST /updates/check': (b) => (b.key === 'nginx:1.25' ? { key: b.key, status: 'update_available', tag: '1.25', latest_tag: '1.27', usages: [{ kind: 'container', container: 'web' }] } : { status: 'up_to_date' }),
    'POST /updates/apply': () => ({ __status: 202, data: { id: 'update-1-1', state: 'running' } }),
    'GET /updates/plans/update-1-1': () => { planPolls++; return planPolls < 2 ? { id: 'update-1-1', state: 'running' } : { id: 'update-1-1', state: 'done', actions: [{ status: 'success', prev_image: 'nginx:1.25', next_image: 'nginx:1.25' }] }; },
  }));
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-strip`);
  await openPage(page, 'images');
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 2 个本地镜像');

  await page.click(`${W} tr[data-image-id="sha256:1111111111111111aaaa"] [data-docker-action="image-delete"]`);
  const scope = await dialog(page, '删除镜像');
  assert.deepEqual(await scope.locator('select option').allTextContents(), ['仅删除标签 app:1', '仅删除标签 app:stable', '删除整个镜像及全部 2 个标签']);
  await scope.locator('select').selectOption({ label: '删除整个镜像及全部 2 个标签' });
  await scope.locator('.dlg-foot button', { hasText: '继续' }).click();
  await h.poll(() => page.locator('.dlg-foot button', { hasText: '删除全部标签' }).count(), { what: 'confirm' });
  await page.locator('.dlg-foot button', { hasText: '删除全部标签' }).click();
  await waitToast(page, '镜像及全部标签已删除');
  assert.deepEqual(calls.find((c) => c.key === 'POST /images/delete').body, { id: 'sha256:1111111111111111aaaa', reference: '', force: true });

  await page.click(`${W} tr[data-image-id="sha256:2222222222222222bbbb"] [data-docker-action="image-delete"]`);
  const used = await dialog(page, '暂不能删除镜像');
  assert.match(await used.locator('.dlg-msg').textContent(), /^镜像「222222222222」正在被 1 个容器使用。/);
  await used.locator('.dlg-foot button').click();
  assert.equal(calls.filter((c) => c.key === 'POST /images/delete').length, 1);

  // A pull goes to the background; a second pull joins the running task.
  await page.click(`${W} [data-docker-action="pull"]`);
  let form = await dialog(page, '拉取镜像');
  await (await field(form, '镜像名称')).fill('busybox');
  await form.locator('.dlg-foot button', { hasText: '拉取' }).click();
  await page.waitForSelector('.dk-pull');
  assert.equal(await page.textContent('.dk-pull-mode'), '独立拉取任务');
  await h.poll(() => polls >= 1, { what: 'a poll' });
  await page.click('.dk-pull-actions button:has-text("后台运行")');
  await waitToast(page, '镜像正在后台拉取，可再次点击“拉取镜像”查看进度');
  await page.click(`${W} [data-docker-action="pull"]`);
  form = await dialog(page, '拉取镜像');
  await (await field(form, '镜像名称')).fill('busybox');
  await form.locator('.dlg-foot button', { hasText: '拉取' }).click();
  await waitToast(page, '已连接到正在进行的拉取任务');
  assert.equal(await page.textContent('.dk-pull-mode'), '已连接到进行中的任务');
  await page.click('.dk-pull-actions button:has-text("后台运行")');

  // One click checks, a second applies; the plan is followed to its end.
  await page.click(`${W} tr[data-image-id="sha256:2222222222222222bbbb"] [data-docker-action="update-check"]`);
  await h.poll(() => page.textContent(`${W} tr[data-image-id="sha256:2222222222222222bbbb"] .dk-update`).then((t) => t.includes('有更新 → 1.27')), { what: 'update badge' });
  await page.click(`${W} tr[data-image-id="sha256:2222222222222222bbbb"] [data-docker-action="update-apply"]`);
  const ok = await dialog(page, '确认更新');
  assert.equal(await ok.locator('.dlg-msg').textContent(), '确定更新 nginx:1.25 吗？\n影响范围：\n容器 web：按原配置重建。\n数据卷、网络、Compose 配置与项目记录会保留，服务重建期间会短暂中断。');
  await ok.locator('.dlg-foot button', { hasText: '更新' }).click();
  await waitToast(page, '更新完成');
  assert.deepEqual(calls.find((c) => c.key === 'POST /updates/apply').body, { key: 'nginx:1.25', tag: '1.27', scope: 'image' });
  await h.screenshot(page, 'docker-images');
  await context.close();
});

test('the icon route answers 503 while the engine is not usable', async () => {
  const client = await require('./lib/setup').adminClient(env.server);
  // Without an engine the route answers 503 before reading anything.
  await assert.rejects(client('/docker/icons', 'POST', { containers: ['x'] }), /: 503 /);
});

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const SIZES = [{ name: '1280', options: {} }, { name: '390', options: PHONE }];

function containerRoutes(extra) {
  return baseRoutes(Object.assign({
    'GET /containers': () => ({ containers: [
      { id: 'aaaaaaaaaaaa1111', name: 'storefront-web', image: 'registry.test/shop/storefront:2026.12', state: 'running', ports: ['8080:80/tcp'], compose_project: 'shop', compose_service: 'web' },
      { id: 'bbbbbbbbbbbb2222', name: 'cache', image: 'redis:7', state: 'exited', ports: [] },
    ] }),
    'GET /containers/aaaaaaaaaaaa1111/stats': () => ({ cpu_percent: 1.5, memory_usage: 10 * 1024 * 1024, network_rx: 0, network_tx: 0 }),
  }, extra || {}));
}

test('phone width: the sections scroll in one row and every container is a card with its actions in reach', async () => {
  const { context, page } = await signedIn(containerRoutes(), PHONE);
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-strip`);
  await openPage(page, 'containers');
  await page.waitForSelector(`${W} tr[data-container-id="bbbbbbbbbbbb2222"]`);
  const shape = await page.evaluate((sel) => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left, r: r.right, y: r.top, b: r.bottom, h: r.height }; };
    const win = document.querySelector(sel);
    const content = win.querySelector('.dk-content');
    const nav = win.querySelector('.dk-nav');
    return {
      content: box(content), sideways: content.scrollWidth > content.clientWidth + 1,
      nav: { box: box(nav), overflowX: getComputedStyle(nav).overflowX },
      tabs: [...nav.querySelectorAll('[data-docker-page]')].map((b) => ({ text: b.textContent, box: box(b), lines: new Set([...(() => { const r = document.createRange(); r.selectNodeContents(b); return r.getClientRects(); })()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size })),
      rows: [...win.querySelectorAll('tbody tr')].map((tr) => ({
        id: tr.dataset.containerId, box: box(tr),
        buttons: [...tr.querySelectorAll('.dk-actions button')].map((b) => ({ title: b.title, box: box(b) })),
        labels: [...tr.children].map((td) => getComputedStyle(td, '::before').content),
      })),
    };
  }, W);
  const where = JSON.stringify(shape);
  // One row of tabs, each on one line, scrolling sideways within the window.
  assert.equal(new Set(shape.tabs.map((t) => Math.round(t.box.y))).size, 1, where);
  assert.ok(shape.tabs.every((t) => t.lines === 1), where);
  assert.equal(shape.nav.overflowX, 'auto');
  // Rows are cards inside the content box: nothing to swipe to, every action visible.
  assert.equal(shape.sideways, false, where);
  for (const row of shape.rows) {
    assert.ok(row.box.x >= shape.content.x && row.box.r <= shape.content.r + 0.5, where);
    assert.ok(row.buttons.length >= 1, where);
    for (const b of row.buttons) assert.ok(b.box.x >= shape.content.x && b.box.r <= shape.content.r + 0.5 && b.box.h >= 24, where);
    assert.deepEqual(row.labels, ['none', '"状态"', '"CPU"', '"内存"', '"网络"', 'none'], where);
  }
  // The menu of the last card opens inside the screen.
  await page.click(`${W} tr[data-container-id="bbbbbbbbbbbb2222"] [title="更多操作"]`);
  const menu = await page.locator(`${W} .dk-menu`).boundingBox();
  assert.ok(menu.x >= 0 && menu.x + menu.width <= 390.5, JSON.stringify(menu));
  await page.click(`${W} .dk-foot`);
  await h.screenshot(page, 'docker-containers-390');
  assert.equal((await h.overflow(page)).pageScrolls, false);
  await context.close();
});

test('logs open at the newest line, at both widths', async () => {
  const lines = Array.from({ length: 400 }, (_, i) => `2026-12-15T10:00:${String(i % 60).padStart(2, '0')}Z line ${i + 1}`);
  for (const size of SIZES) {
    const { context, page } = await signedIn(containerRoutes({
      'GET /containers/bbbbbbbbbbbb2222/logs': () => ({ logs: lines.join('\n') + '\n' }),
    }), size.options);
    await page.evaluate(() => openDesktopApp('docker'));
    await page.waitForSelector(`${W} .dk-strip`);
    await openPage(page, 'containers');
    await page.click(`${W} tr[data-container-id="bbbbbbbbbbbb2222"] [title="更多操作"]`);
    await page.click(`${W} .dk-menu [data-docker-action="container-logs"]`);
    const d = await dialog(page, '容器日志 · cache');
    const pre = d.locator('.dk-logs');
    await pre.waitFor();
    const at = await pre.evaluate((el) => ({ top: el.scrollTop, height: el.clientHeight, total: el.scrollHeight }));
    assert.ok(at.total > at.height, `the log is longer than its box ${JSON.stringify(at)}`);
    assert.ok(at.top + at.height >= at.total - 2, `scrolled to the end ${JSON.stringify(at)}`);
    // The newest line is on screen, and so is the button that closes the dialog.
    const last = await pre.evaluate((el) => {
      const text = el.firstChild;
      const r = document.createRange();
      r.setStart(text, text.data.lastIndexOf('line 400'));
      r.setEnd(text, text.data.lastIndexOf('line 400') + 8);
      const b = r.getBoundingClientRect();
      const p = el.getBoundingClientRect();
      return b.top >= p.top - 1 && b.bottom <= p.bottom + 1 && b.bottom <= innerHeight;
    });
    assert.equal(last, true);
    const close = await d.locator('.dlg-foot button:text-is("关闭")').boundingBox();
    const vh = size.options.viewport ? size.options.viewport.height : 800;
    assert.ok(close.y >= 0 && close.y + close.height <= vh, JSON.stringify(close));
    await h.screenshot(page, `docker-logs-${size.name}`);
    await context.close();
  }
});

test('a project kept by its application store says so without stray letters', async () => {
  const { context, page } = await signedIn(baseRoutes({
    'GET /compose': () => ({ projects: [{ name: 'shop', state: 'running', container_count: 1, running: 1, stopped: 0, config_files: '/opt/shop/compose.yml', working_dir: '' }] }),
    'POST /updates/check': () => ({ key: 'compose:shop', status: 'update_available', latest_tag: '2', protected: true }),
  }));
  await page.evaluate(() => openDesktopApp('docker'));
  await page.waitForSelector(`${W} .dk-strip`);
  await openPage(page, 'compose');
  // Without a working folder the project's files say where it lives.
  assert.equal(await page.textContent(`${W} tr[data-project="shop"] .dk-sub`), '/opt/shop/compose.yml');
  await page.click(`${W} tr[data-project="shop"] [data-docker-action="update-check"]`);
  await page.click(`${W} tr[data-project="shop"] [data-docker-action="update-apply"]`);
  const d = await dialog(page, '无法更新');
  assert.equal(await d.locator('.dlg-msg').textContent(), '这是应用关联的 Compose 项目，请使用商店进行更新！');
  // The fnOS application's description (its application is hidden on this platform).
  for (const file of ['js/desktop-apps.js', 'js/docker.js']) {
    const text = await page.evaluate((f) => fetch(VornaAdminURL('/' + f)).then((r) => r.text()), file);
    assert.doesNotMatch(text, /zu[\u4e00-\u9fff ]|[\u4e00-\u9fff]zu/, file);
  }
  assert.match(await page.evaluate(() => fetch(VornaAdminURL('/js/desktop-apps.js')).then((r) => r.text())), /'发现并打开 fnOS 应用'/);
  await context.close();
});
