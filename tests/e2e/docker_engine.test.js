// The Docker window against a real engine: a test dockerd in its own network namespace
// (skipped without root or dockerd). The environment strip, a container created and
// started from the form, an image in use refused, and a container deleted.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const dockerd = require('./lib/dockerd');

const engine = dockerd.create();
const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { DOCKER_SOCKET: engine.socket } } },
  { prepare: () => engine.start() });
test.after(() => engine.stop());

const W = '.desktop-window[data-window-id="docker"]';

// The environment strip of the overview; when it does not come, the error says what the
// window shows instead (the engine-missing notice, a load error or the loading line).
async function stripShown(page) {
  try {
    await page.waitForSelector(`${W} .dk-strip`, { timeout: 30000 });
  } catch (e) {
    const shown = await page.evaluate((w) => {
      const el = document.querySelector(w);
      return el ? el.innerText.replace(/\s+/g, ' ').slice(0, 400) : 'no Docker window';
    }, W).catch(() => '');
    throw new Error(`${e.message}; the window shows: ${shown}`);
  }
}

test('a container created from the form runs, its image cannot be deleted, and it is deleted', async (t) => {
  if (engine.skip) return t.skip(engine.skip);
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded);
  await page.evaluate(() => openDesktopApp('docker'));
  await stripShown(page);
  const version = engine.docker(['version', '--format', '{{.Server.Version}}']).stdout.trim();
  const strip = await page.textContent(`${W} .dk-strip-text`);
  assert.ok(strip.startsWith(`版本 ${version} · API `) && strip.includes(' · linux/'), strip);
  assert.equal(await page.locator(`${W} .dk-card`).count(), 10);

  await page.click(`${W} [data-docker-page="containers"]`);
  await page.waitForSelector(`${W} .dk-foot`);
  assert.equal(await page.textContent(`${W} .dk-foot`), '共 0 个容器');
  await page.click(`${W} [data-docker-action="container-create"]`);
  const form = page.locator('.dlg-card', { has: page.locator('.dlg-head h3', { hasText: '新建容器' }) });
  await form.locator('.form-group', { hasText: '镜像' }).first().locator('input').fill(dockerd.IMAGE);
  await form.locator('.form-group', { hasText: '容器名称' }).locator('input').fill('e2e-box');
  await form.locator('.dlg-foot button', { hasText: '创建' }).click();
  await h.poll(() => page.textContent(`${W} .dk-foot`).then((x) => x === '共 1 个容器'), { timeout: 30000, what: 'the new container' });
  assert.equal(engine.docker(['inspect', '-f', '{{.State.Running}}', 'e2e-box']).stdout.trim(), 'true');
  assert.equal(await page.textContent(`${W} tbody tr b`), 'e2e-box');
  // Statistics of the running container arrive.
  await h.poll(() => page.textContent(`${W} tbody tr .dk-cpu`).then((x) => /%$/.test(x)), { timeout: 15000, what: 'a statistics sample' });

  await page.click(`${W} [data-docker-page="images"]`);
  await page.waitForSelector(`${W} .dk-foot`);
  await page.click(`${W} [data-docker-action="image-delete"]`);
  const used = page.locator('.dlg-card', { has: page.locator('.dlg-head h3', { hasText: '暂不能删除镜像' }) });
  assert.match(await used.locator('.dlg-msg').textContent(), /正在被 1 个容器使用/);
  await used.locator('.dlg-foot button').click();

  await page.click(`${W} [data-docker-page="containers"]`);
  // The images table has rows too: wait for the containers page itself, or the menu
  // opened on an image row goes with the repaint.
  await h.poll(() => page.textContent(`${W} .dk-foot`).then((x) => /^共 1 个容器/.test(x || '')), { what: 'the containers page' });
  await page.waitForSelector(`${W} tbody tr b`);
  await page.click(`${W} [title="更多操作"]`);
  await page.click(`${W} .dk-menu [data-docker-action="container-delete"]`);
  const ask = page.locator('.dlg-card', { has: page.locator('.dlg-head h3', { hasText: '删除容器' }) });
  await ask.locator('.dlg-foot button', { hasText: '删除' }).click();
  await h.poll(() => page.textContent(`${W} .dk-foot`).then((x) => x === '共 0 个容器'), { timeout: 30000, what: 'the container deleted' });
  await h.screenshot(page, 'docker-engine');
  await context.close();
});

test('the icon route: 130 container ids, the last two over the limit; a body over 32 KiB is refused', async (t) => {
  if (engine.skip) return t.skip(engine.skip);
  const client = await require('./lib/setup').adminClient(env.server);
  const ids = Array.from({ length: 130 }, (_, i) => `c${i}`);
  const { icons } = await client('/docker/icons', 'POST', { containers: ids, images: ['sha256:nothing'] });
  assert.equal(icons.length, 131);
  assert.deepEqual(icons.slice(127, 130).map((x) => x.error), ['container not found', 'too many icon targets in one request', 'too many icon targets in one request']);
  assert.equal(icons[130].error, 'image not found');
  await assert.rejects(client('/docker/icons', 'POST', { containers: ['x'.repeat(33 * 1024)] }), /: 400 .*invalid request body/);
});

// A project started by docker-compose itself (not through Vorna): the page lists it from
// its containers' labels, where Compose writes its files as one comma-separated text.
test('a project started by docker-compose is listed with its folder and found by its file name, at both widths', async (t) => {
  if (engine.skip) return t.skip(engine.skip);
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { spawnSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-compose-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'docker-compose.yml'),
    `version: "2.4"\nservices:\n  box:\n    image: ${dockerd.IMAGE}\n    network_mode: none\n`);
  fs.writeFileSync(path.join(dir, 'extra.yml'), 'version: "2.4"\nservices:\n  box:\n    environment:\n      ROLE: e2e\n');
  const compose = (args) => spawnSync('docker-compose', ['-p', 'e2eshop', '-f', 'docker-compose.yml', '-f', 'extra.yml'].concat(args),
    { cwd: dir, encoding: 'utf8', timeout: 120000, env: Object.assign({}, process.env, { DOCKER_HOST: 'unix://' + engine.socket }) });
  const up = compose(['up', '-d']);
  assert.equal(up.status, 0, up.stderr);
  t.after(() => compose(['down']));
  const label = engine.docker(['inspect', '-f', '{{ index .Config.Labels "com.docker.compose.project.config_files" }}', 'e2eshop_box_1']).stdout.trim();
  assert.match(label, /docker-compose\.yml,.*extra\.yml$/);

  for (const size of [{ name: '1280', options: {} }, { name: '390', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true } }]) {
    const context = await h.newContext(env.browser, env.server, size.options);
    const page = await h.newPage(context);
    await h.login(page, env.server);
    await page.waitForFunction(() => window.Desktop && Desktop.loaded);
    await page.evaluate(() => openDesktopApp('docker'));
    await stripShown(page);
    await page.click(`${W} [data-docker-page="compose"]`);
    await page.waitForSelector(`${W} .dk-foot`, { timeout: 30000 });
    assert.equal(await page.textContent(`${W} .dk-foot`), '共 1 个 Compose 项目');
    assert.equal(await page.locator(`${W} .dk-error`).count(), 0);
    const row = page.locator(`${W} tr[data-project="e2eshop"]`);
    assert.equal(await row.locator('.dk-sub').textContent(), dir);
    assert.match(await row.textContent(), /运行中/);
    // The search looks in the project's files too.
    await page.fill(`${W} [data-docker-search="composeQuery"]`, 'extra.yml');
    assert.equal(await page.textContent(`${W} .dk-foot`), '共 1 个 Compose 项目');
    assert.equal(await page.locator(`${W} tr[data-project="e2eshop"]`).count(), 1);
    await page.fill(`${W} [data-docker-search="composeQuery"]`, 'nothing-like-it.yml');
    assert.equal(await page.textContent(`${W} .dk-empty`), '没有匹配的 Compose 项目');
    await page.click(`${W} [data-docker-clear="composeQuery"]`);
    await h.screenshot(page, `docker-engine-compose-${size.name}`);
    assert.deepEqual(page.consoleErrors.filter((e) => !/status of 404/.test(e)), []);
    await context.close();
  }
});
