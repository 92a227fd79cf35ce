// The terminal window against a real shell: a tab that runs a command, a second tab,
// re-attaching after the window was closed, the HTTP fallback when WebSockets are
// blocked (at a phone's width), and copy, paste and quick commands from the context menu.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const t = require('./lib/terminal');

const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { TERMINAL_SHELL: '/bin/sh' } } });

const signedIn = (options) => t.signedIn(env, options);
const { screenText, waitConnected, typeLine } = t;

async function waitText(page, text, what) {
  await h.poll(async () => (await screenText(page)).includes(text), { timeout: 30000, what: what || text });
}

test('a tab runs a command, a second tab works, and closing the window keeps both shells', async () => {
  const { context, page } = await signedIn();
  await page.evaluate(() => openDesktopApp('terminal'));
  await waitConnected(page, 'ws');
  await typeLine(page, 'echo first-$((40+2))');
  await waitText(page, 'first-42');
  assert.match(await page.locator('#panel-terminal .term-tab.active').innerText(), /● 终端 1/);

  await page.click('#panel-terminal .term-add');
  await h.poll(() => page.locator('#panel-terminal .term-tab').count().then((n) => n === 2), { what: 'two tabs' });
  await waitConnected(page, 'ws');
  await typeLine(page, 'echo second-$((1+1))');
  await waitText(page, 'second-2');
  const sids = await page.evaluate(() => api('/terminal/http/list').then((d) => d.sessions.map((s) => s.sid)));
  assert.equal(sids.length, 2);

  await page.evaluate(() => WindowManager.close('terminal'));
  await page.evaluate(() => openDesktopApp('terminal'));
  await h.poll(() => page.locator('#panel-terminal .term-tab').count().then((n) => n === 2), { what: 'two tabs again' });
  await page.click('#panel-terminal .term-tab >> nth=0');
  await waitConnected(page, 'ws');
  await waitText(page, 'first-42', 'the first tab re-attached with its screen');
  await typeLine(page, 'echo back-$((2+3))');
  await waitText(page, 'back-5');
  const after = await page.evaluate(() => api('/terminal/http/list').then((d) => d.sessions.map((s) => s.sid)));
  assert.deepEqual(after, sids);
  // Only failures of the terminal's own script count (other windows of this build may lack their API).
  assert.deepEqual(page.consoleErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
  await h.screenshot(page, 'terminal-tabs');
  await context.close();
});

test('with WebSockets blocked the tab falls back to polling, at a phone\'s width', async () => {
  const { context, page } = await signedIn({ viewport: { width: 430, height: 860 }, blockWebSockets: true });
  await page.evaluate(() => openDesktopApp('terminal'));
  await waitConnected(page, 'http');
  await waitText(page, '[已通过 HTTP 备用通道连接]');
  // The first input call is held back: what is typed meanwhile must still reach the
  // shell after it, in the order it was typed.
  let inputs = 0;
  await context.route(/\/terminal\/http\/input$/, async (route) => {
    if (inputs++ === 0) await new Promise((r) => setTimeout(r, 600));
    await route.continue();
  });
  await page.click('#panel-terminal .term-pane:not([hidden]) .xterm');
  await page.keyboard.type('echo polled-$((3*3))', { delay: 40 });
  await page.keyboard.press('Enter');
  await waitText(page, 'polled-9');
  assert.ok(inputs >= 2, `${inputs} input calls`);
  const o = await h.overflow(page);
  assert.deepEqual(o.elements, []);
  assert.equal(o.pageScrolls, false);
  const head = await page.locator('#panel-terminal .term-head').boundingBox();
  const win = await page.locator('.desktop-window[data-window-id="terminal"]').boundingBox();
  assert.ok(head.x >= win.x && head.x + head.width <= win.x + win.width + 1, 'the tab strip fits the window');
  await h.screenshot(page, 'terminal-430-polling');
  await context.close();
});

test('the context menu copies and pastes, and adds and runs a quick command', async () => {
  const { context, page } = await signedIn({ permissions: ['clipboard-read', 'clipboard-write'] });
  await page.evaluate(() => openDesktopApp('terminal'));
  await waitConnected(page);
  await typeLine(page, 'echo copy-$((5+5))');
  await waitText(page, 'copy-10');
  await page.evaluate(() => termActive().term.select(0, termActive().term.buffer.active.cursorY - 1, 7));
  await page.click('#panel-terminal .term-pane:not([hidden]) .xterm', { button: 'right' });
  await page.click('.desktop-menu .ctx-item:has-text("复制")');
  await h.poll(async () => (await h.toastTexts(page)).some((t) => t.text === "已复制"), { what: 'copied notice' });
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, 'copy-10');
  await page.click('#panel-terminal .term-menu-btn');
  await page.click('.desktop-menu .ctx-item:has-text("粘贴")');
  await h.poll(async () => (await screenText(page)).includes('# copy-10'), { what: 'the pasted text' });
  await page.click('#panel-terminal .term-pane:not([hidden]) .xterm');
  await page.keyboard.press('Enter');
  await h.poll(async () => ((await screenText(page)).match(/copy-10/g) || []).length >= 3, { what: 'the pasted line ran' });

  // A quick command added through its dialog runs at once when it is direct.
  await page.click('#panel-terminal .term-menu-btn');
  await page.mouse.move(0, 0);
  await page.hover(".desktop-menu .ctx-item:has-text(\"快捷命令\")");
  await page.click('.desktop-menu .ctx-submenu .ctx-item:has-text("添加快捷命令")');
  await page.getByLabel(/^名称/).fill('answer');
  await page.getByLabel(/^命令内容/).fill('echo quick-$((7*6))');
  await page.getByLabel(/^直接执行/).check();
  await page.click('button:has-text("添加")');
  await h.poll(async () => (await h.toastTexts(page)).some((t) => t.text === '快捷命令已保存'), { what: 'saved notice' });
  const stored = await page.evaluate(() => api('/terminal/prefs'));
  assert.deepEqual(stored.commands, [{ name: 'answer', cmd: 'echo quick-$((7*6))', direct: true }]);
  await page.click('#panel-terminal .term-menu-btn');
  await page.mouse.move(0, 0);
  await page.hover(".desktop-menu .ctx-item:has-text(\"快捷命令\")");
  await page.locator('.desktop-menu .ctx-submenu .ctx-item').filter({ hasText: /^answer$/ }).click();
  await waitText(page, 'quick-42');
  await context.close();
});
