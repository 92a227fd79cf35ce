// The window table of desktop-windows.js, checked when the page loads: every row of the
// served page resolves (so a misspelt name in the table fails this file), and a table or
// a window script that names a function wrongly fails loudly: a console error, a banner
// over the page, and a window that says so instead of the "not available yet" body.
// The broken cases rewrite the served scripts on their way to the browser, so the real
// load path is what is tested.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

// A context whose copy of `script` (a path under js/) has `from` replaced by `to`.
async function rewritten(script, from, to) {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  await context.route(new RegExp(`/@admin/js/${script.replace('.', '\\.')}(\\?|$)`), async (route) => {
    const res = await route.fetch();
    const text = await res.text();
    assert.ok(text.includes(from), `${script} holds ${from}`);
    await route.fulfill({ response: res, body: text.split(from).join(to) });
  });
  return context;
}

async function open(context) {
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded);
  return page;
}

function banner(page) {
  return page.evaluate(() => {
    const el = document.getElementById('windowTableError');
    return el ? { text: el.textContent, visible: !!(el.offsetWidth && el.offsetHeight) } : null;
  });
}

test('the served window table resolves: no problems, no banner, every published module has a row', async () => {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  const page = await open(context);
  assert.deepEqual(await page.evaluate(() => DesktopWindows.problems()), []);
  assert.equal(await banner(page), null);
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-window-table')), false);
  assert.deepEqual(await page.evaluate(() => WindowModules.ids().sort()),
    ['docker', 'editor', 'files', 'fnos-apps', 'media', 'proxy', 'share', 'system', 'terminal', 'tunnel', 'vra-apps', 'web']);
  // What a module publishes is a page global, as the page's other scripts expect.
  assert.deepEqual(await page.evaluate(() => WindowModules.names('share').filter((n) => typeof window[n] !== 'function')), []);
  assert.deepEqual(page.consoleErrors.filter((e) => e.startsWith('[desktop-windows]')), []);
  await context.close();
});

test('the check names each kind of fault in a table', async () => {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  const page = await open(context);
  const found = await page.evaluate(() => DesktopWindows.check([
    { id: 'share', panel: 'panel-share', init: 'shInitt', refresh: 'shReload' },
    { id: 'web', panel: 'panel-web', init: 'wsInit', refresh: 'shReload' },
    { id: 'docker', panel: 'panel-nowhere', init: 'dockerInit', colour: 'red' },
    { id: 'files', content: 'VornaFilesRuntime.createContnt', init: 'VornaFilesRuntime.attach' },
    { id: 'terminal', panel: 'panel-terminal', init: ['initTerminal', 42] },
    { id: 'tunnel', panel: 'panel-tunnel', init: 'tuInit' },
    { id: 'proxy', panel: 'panel-proxy', pending: true },
    { id: 'share', panel: 'panel-share' },
    { panel: 'panel-web' },
  ]));
  assert.deepEqual(found, [
    'share: init names "shInitt", which its module does not publish',
    'web: refresh names "shReload", which its module does not publish',
    'docker: unknown column "colour"',
    'docker: no element #panel-nowhere',
    'files: content names "VornaFilesRuntime.createContnt", which is not a function',
    'terminal: init is not a name',
    'proxy: marked pending, but its module is published',
    'share: two rows',
    'a row without an id',
    'fnos-apps: a published window module without a row in the window table',
    'system: a published window module without a row in the window table',
    'vra-apps: a published window module without a row in the window table',
  ]);
  await context.close();
});

test('a misspelt function name in the table fails at load: console, banner, and its window', async () => {
  const context = await rewritten('desktop-windows.js', "init: 'shInit'", "init: 'shInitt'");
  const page = await open(context);
  const problem = 'share: init names "shInitt", which its module does not publish';
  assert.deepEqual(await page.evaluate(() => DesktopWindows.problems()), [problem]);
  assert.ok(page.consoleErrors.includes('[desktop-windows] ' + problem), page.consoleErrors.join('\n'));
  assert.deepEqual(await banner(page), { text: '窗口注册错误：' + problem, visible: true });
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-window-table')), 'broken');
  // The window says what is wrong; it is not the body of a window whose module is missing.
  await page.evaluate(() => DesktopWindows.open('share'));
  const body = '.desktop-window[data-window-id="share"]';
  await page.waitForSelector(`${body} .app-broken`);
  assert.equal(await page.textContent(`${body} .app-unavailable-text`), '窗口注册错误：' + problem);
  assert.equal(await page.$(`${body} #panel-share`), null);
  assert.ok(page.consoleErrors.some((e) => e.startsWith('[desktop-window:share:table]')), page.consoleErrors.join('\n'));
  await h.screenshot(page, 'desktop-window-table-broken');
  // The other windows still open as usual.
  await page.evaluate(() => DesktopWindows.open('web'));
  await page.waitForSelector('.desktop-window[data-window-id="web"] #panel-web');
  await context.close();
});

test('a window script that publishes under a misspelt id fails at load too', async () => {
  const context = await rewritten('web.js', "WindowModules.publish('web',", "WindowModules.publish('wbe',");
  const page = await open(context);
  assert.deepEqual(await page.evaluate(() => DesktopWindows.problems()), [
    'web: its module published nothing (WindowModules.publish("web", …))',
    'wbe: a published window module without a row in the window table',
  ]);
  assert.notEqual(await banner(page), null);
  await page.evaluate(() => DesktopWindows.open('web'));
  await page.waitForSelector('.desktop-window[data-window-id="web"] .app-broken');
  await context.close();
});
