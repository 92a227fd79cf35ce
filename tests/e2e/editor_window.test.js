// Text editor windows opened through fmEdit (as the file manager does): the title's
// unsaved mark follows the model's version (undo clears it), Ctrl+S writes the file,
// closing with changes asks 取消/不保存/保存, a failed save keeps the window, a file
// that is not valid UTF-8 opens read-only and is never written, the language table
// and the font-size clamp, and the window at phone width.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-editor-'));
const file = (name, content) => { const p = path.join(home, name); fs.writeFileSync(p, content); return p; };
const notes = file('notes.txt', 'hello\n');
const bad = file('bad.txt', Buffer.from([0x61, 0x62, 0xff, 0xfe, 0x0a]));
const docker = file('Dockerfile', 'FROM debian:12\n');
const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { HOME: home } } });
test.after(() => fs.rmSync(home, { recursive: true, force: true }));

const winSel = (p) => `.desktop-window[data-window-id="editor:${encodeURIComponent(p)}"]`;

async function desktop(viewport) {
  const context = await h.newContext(env.browser, env.server, viewport ? { viewport } : {});
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  return { context, page };
}

async function openEditor(page, p) {
  await page.evaluate((x) => fmEdit(x), p);
  await page.locator(`${winSel(p)} .monaco-editor-host .monaco-editor`).waitFor({ timeout: 60000 });
  return page.locator(winSel(p));
}

const title = (win) => win.locator('.desktop-window-title-label').textContent();

test('dirty mark, undo, Ctrl+S, and the close question', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const win = await openEditor(page, notes);
  assert.equal(await title(win), '编辑文件：notes.txt');
  await win.locator('.monaco-editor .view-lines').click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('X');
  await page.waitForFunction((s) => document.querySelector(s + ' .desktop-window-title-label').textContent === '编辑文件：notes.txt *', winSel(notes));
  await page.keyboard.press('Control+z');
  await page.waitForFunction((s) => document.querySelector(s + ' .desktop-window-title-label').textContent === '编辑文件：notes.txt', winSel(notes));

  await page.keyboard.type('abc');
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => [...document.querySelectorAll('body > .toast')].some((t) => t.textContent === '已保存'));
  assert.equal(fs.readFileSync(notes, 'utf8'), 'abchello\n');
  assert.equal(await title(win), '编辑文件：notes.txt');

  // Opening it again focuses the same window and reads nothing.
  const reads = [];
  page.on('request', (r) => { if (/\/api\/files\/read/.test(r.url())) reads.push(r.url()); });
  await page.evaluate((x) => fmEdit(x), notes);
  assert.equal(await page.locator(winSel(notes)).count(), 1);
  assert.deepEqual(reads, []);

  await page.keyboard.type('zz');
  await win.locator('.desktop-window-controls [data-action="close"]').click();
  const ask = page.locator('.dlg-card', { hasText: '未保存的修改' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /“notes\.txt”有未保存的修改。关闭后未保存的内容将会丢失。/);
  assert.deepEqual(await ask.locator('.dlg-foot button').allTextContents(), ['取消', '不保存', '保存']);
  await ask.locator('.dlg-foot button', { hasText: '取消' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await page.locator(winSel(notes)).count(), 1);

  // A failed save keeps the window and its changes.
  await page.route(/\/api\/files\/write$/, (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ code: 500, msg: '磁盘已满' }),
  }));
  await win.locator('.desktop-window-controls [data-action="close"]').click();
  await ask.waitFor();
  await ask.locator('.dlg-foot button').filter({ hasText: /^保存$/ }).click();
  const alert = page.locator('.dlg-card', { hasText: '磁盘已满' });
  await alert.waitFor();
  await alert.locator('.dlg-foot button').click();
  assert.equal(await page.locator(winSel(notes)).count(), 1);
  assert.equal(await title(win), '编辑文件：notes.txt *');
  await page.unroute(/\/api\/files\/write$/);

  await win.locator('.desktop-window-controls [data-action="close"]').click();
  await ask.waitFor();
  await ask.locator('.dlg-foot button', { hasText: '不保存' }).click();
  await page.locator(winSel(notes)).waitFor({ state: 'detached' });
  assert.equal(fs.readFileSync(notes, 'utf8'), 'abchello\n');
  await context.close();
});

test('invalid UTF-8 opens read-only and is never written', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const writes = [];
  page.on('request', (r) => { if (/\/api\/files\/write$/.test(r.url())) writes.push(r.url()); });
  const win = await openEditor(page, bad);
  assert.match(await win.locator('.editor-readonly-note').textContent(), /只读/);
  await win.locator('.monaco-editor .view-lines').click();
  await page.keyboard.type('changed');
  await page.keyboard.press('Control+s');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(writes, []);
  assert.equal(await title(win), '编辑文件：bad.txt');
  assert.deepEqual(fs.readFileSync(bad), Buffer.from([0x61, 0x62, 0xff, 0xfe, 0x0a]));
  await context.close();
});

test('language table and the font-size setting', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const win = await openEditor(page, docker);
  assert.equal(await win.locator('.monaco-editor-host').getAttribute('data-language'), 'dockerfile');
  const cases = [
    ['/x/Dockerfile', '', 'dockerfile'], ['/x/run', '#!/usr/bin/env python3\n', 'python'], ['/x/app.conf', '', 'ini'],
    ['/x/CMakeLists.txt', '', 'plaintext'], ['/x/job', '#!/bin/sh\n', 'shell'], ['/x/a.yml', '', 'yaml'],
    ['/x/README', 'words', 'plaintext'], ['/x/meson.build', '', 'python'],
  ];
  const got = await page.evaluate((cs) => {
    const known = {};
    monaco.languages.getLanguages().forEach((l) => { known[l.id] = true; });
    return cs.map(([p, t]) => editorDetectLanguage(p, t, known));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  const sizes = await page.evaluate(() => ['40', 'abc', '', '9', '15.6'].map((v) => {
    localStorage.setItem('vorna.editor.fontSize', v);
    return editorReadFontSize();
  }));
  assert.deepEqual(sizes, [28, 13, 13, 10, 16]);
  await context.close();
});

test('at phone width the editor window fits the screen', { skip: env.skip }, async () => {
  const { context, page } = await desktop({ width: 390, height: 844 });
  const win = await openEditor(page, docker);
  const box = await win.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390.5, JSON.stringify(box));
  assert.equal((await h.overflow(page)).pageScrolls, false);
  await h.screenshot(page, 'editor-window-phone');
  await context.close();
});
