// What the terminal window's browser tests share: a signed-in page without the
// shells an earlier test left running, the active tab's screen as text, and
// typing a line into it.
'use strict';

const h = require('./harness');

async function signedIn(env, options = {}) {
  const { blockWebSockets, ...contextOptions } = options;
  const context = await h.newContext(env.browser, env.server, contextOptions);
  if (blockWebSockets) {
    await context.addInitScript(() => {
      window.WebSocket = function () { throw new Error('WebSockets are blocked here'); };
    });
  }
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded);
  // Each test starts without the shells an earlier one left running.
  await page.evaluate(async () => {
    const d = await api('/terminal/http/list');
    for (const s of d.sessions) await api('/terminal/http/close', 'POST', { sid: s.sid });
  });
  return { context, page };
}

// The active tab's shown buffer (scrollback included) as text, and whether it
// is the normal or the alternate one.
const screen = (page) => page.evaluate(() => {
  const t = termActive();
  if (!t || !t.term) return { text: '', type: '' };
  const b = t.term.buffer.active;
  const lines = [];
  for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
  return { text: lines.join('\n'), type: b.type };
});

const screenText = async (page) => (await screen(page)).text;

async function waitConnected(page, mode) {
  await h.poll(() => page.evaluate((m) => {
    const t = termActive();
    return !!t && t.connected && (!m || t.mode === m);
  }, mode), { timeout: 15000, what: `active tab connected${mode ? ' over ' + mode : ''}` });
}

async function typeLine(page, text) {
  await page.click('#panel-terminal .term-pane:not([hidden]) .xterm');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

module.exports = { signedIn, screen, screenText, waitConnected, typeLine };
