// Re-attaching the terminal window after a full-screen program: an editor that
// queries the terminal's capabilities (DCS strings) and draws on the alternate
// screen must leave nothing behind in the picture a reopened window gets.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const t = require('./lib/terminal');

const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { TERMINAL_SHELL: '/bin/sh' } } });

function hasVim() {
  try {
    execFileSync('sh', ['-c', 'command -v vim'], { stdio: 'ignore' });
    return true;
  } catch (e) {
    return false;
  }
}

const { screen, waitConnected, typeLine } = t;

async function waitScreen(page, pred, what) {
  try {
    await h.poll(async () => pred(await screen(page)), { timeout: 30000, what });
  } catch (e) {
    const s = await screen(page);
    throw new Error(`${e.message}\n${s.type} buffer:\n${s.text}`);
  }
}

// Rows that hold only vim's "~" (the lines after the end of its buffer).
const tildeRows = (text) => text.split('\n').filter((l) => l.trim() === '~').length;

// Everything the session's shell printed so far.
const printed = (page) => page.evaluate(async () => {
  const d = await api('/terminal/http/list');
  const r = await api('/terminal/http/poll?sid=' + encodeURIComponent(d.sessions[0].sid) + '&since=0');
  return r.data || '';
});

for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
  test(`after vim quits, a reopened window shows the shell's screen (${viewport.width}×${viewport.height})`, async () => {
    assert.ok(hasVim(), 'vim is missing (scripts/install-deps installs it)');
    const { context, page } = await t.signedIn(env, { viewport });
    await page.evaluate(() => openDesktopApp('terminal'));
    await waitConnected(page, 'ws');
    await typeLine(page, 'echo before-vim-$((6*7))');
    await waitScreen(page, (s) => s.text.includes('before-vim-42'), 'the first command');

    await typeLine(page, 'vim -n -i NONE vorna-note.txt');
    // (A resize of the narrow window may already have wiped vim's file message.)
    await waitScreen(page, (s) => s.type === 'alternate' && tildeRows(s.text) >= 2, 'vim on the alternate screen');
    // The browser's terminal answers vim's version request; vim then asks for
    // capabilities with DCS strings, the output that used to show as text.
    await h.poll(async () => (await printed(page)).includes('\u001bP+q'), { timeout: 15000, what: 'vim\'s DCS queries' });
    await page.keyboard.type(':q!');
    await page.keyboard.press('Enter');
    await waitScreen(page, (s) => s.type === 'normal' && s.text.includes('before-vim-42'), 'the shell again');
    await typeLine(page, 'echo after-vim-$((1+2))');
    await waitScreen(page, (s) => s.text.includes('after-vim-3'), 'the command after vim');

    await page.evaluate(() => WindowManager.close('terminal'));
    await page.evaluate(() => openDesktopApp('terminal'));
    await waitConnected(page, 'ws');
    await waitScreen(page, (s) => s.text.includes('after-vim-3'), 'the re-attached screen');
    const s = await screen(page);
    assert.equal(s.type, 'normal');
    assert.ok(s.text.includes('before-vim-42'), s.text);
    for (const junk of ['+q', '436f', '6b75', 'vorna-note.txt"']) {
      assert.ok(!s.text.includes(junk), `the picture holds ${JSON.stringify(junk)}:\n${s.text}`);
    }
    assert.equal(tildeRows(s.text), 0, `the picture holds vim's screen:\n${s.text}`);
    await h.screenshot(page, `terminal-after-vim-${viewport.width}`);
    await context.close();
  });
}
