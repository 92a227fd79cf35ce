// The fnOS app-centre window over the fixture tree of tests/fakes/fnos: search by
// access type, one request for two quick refreshes, sending to the desktop twice,
// and names that are markup shown as text.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-fnos-e2e-'));
const root = path.join(tree, 'apps');
execFileSync('python3', [path.join(__dirname, '..', 'fakes', 'fnos', 'build_tree.py'), root]);
test.after(() => fs.rmSync(tree, { recursive: true, force: true }));

const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { VORNA_FNOS_APPS_DIR: root } } });

async function openWindow() {
  const context = await h.newContext(env.browser, env.server, { viewport: { width: 1400, height: 900 }, reducedMotion: 'reduce' });
  await h.logToasts(context);
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded && typeof fnosAppsInit === 'function');
  await page.evaluate(() => openDesktopApp('fnos-apps'));
  await page.waitForSelector('#panel-fnos-apps .fnos-app-item');
  return { context, page };
}

test('search, refresh, send to desktop and markup names', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page } = await openWindow();
  try {
    const cards = () => page.$$eval('#panel-fnos-apps .fnos-app-item', (els) => els.map((e) => e.dataset.id));
    await page.fill('#panel-fnos-apps .fnos-apps-search', 'cgi');
    const cgi = await page.evaluate(() => api('/fnos-apps').then((d) => d.apps.filter((a) => a.accessType === 'cgi').map((a) => a.id)));
    assert.deepEqual(await cards(), cgi);
    assert.ok(cgi.includes('mine'));
    await page.fill('#panel-fnos-apps .fnos-apps-search', '');

    // Two quick clicks: the button is disabled while the first refresh runs.
    const posts = () => context.requests.filter((r) => r.method === 'POST' && new URL(r.url).pathname.endsWith('/fnos-apps/refresh')).length;
    const before = posts();
    await page.evaluate(() => {
      const b = document.querySelector('#panel-fnos-apps .fnos-apps-refresh');
      b.click();
      b.click();
    });
    await page.waitForFunction(() => !document.querySelector('#panel-fnos-apps .fnos-apps-refresh').disabled);
    assert.equal(posts() - before, 1);

    // A name that is markup is text.
    const markup = await page.$eval('#panel-fnos-apps .fnos-app-item[data-id="markup"] .fnos-app-name', (e) => [e.textContent, e.querySelector('b') === null]);
    assert.deepEqual(markup, ['<b>x</b>', true]);

    const send = '#panel-fnos-apps .fnos-app-item[data-id="jelly"] [data-act="desktop"]';
    await page.click(send);
    await page.click(send);
    const shown = await h.shownToasts(page);
    const texts = shown.map((x) => (typeof x === 'string' ? x : x.text));
    assert.ok(texts.includes('已发送到桌面'), JSON.stringify(shown));
    assert.ok(texts.includes('桌面上已有该应用'), JSON.stringify(shown));
    await h.screenshot(page, 'fnos-window');
  } finally {
    await context.close();
  }
});
