// The theme service and the design tokens: the stored mode and the browser's colour
// scheme pick the theme before the first paint, a scheme change follows without a
// reload, unknown modes are refused, and every theme block defines every token within
// the ranges the palettes allow; title bars follow the accents.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { colorOf, openTestWindow } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const MODES = ['dark', 'light', 'system', 'pink', 'blue', 'miku', 'mikulight', 'macaron', 'cyan', 'aurora', 'glitch',
  'plasma', 'hologram', 'acid', 'bluescreen', 'cloudblossom', 'mistblue', 'harborlight'];
const LIGHT = ['light', 'pink', 'mikulight', 'macaron', 'cyan', 'cloudblossom'];
const TOKENS = ('bg bg-deep card surface input-bg surface-hover border text text-strong muted accent accent2 accent-hover ' +
  'on-accent taskbar-on-accent accent-soft accent-soft-strong accent-border accent-border-strong accent-row accent-row-strong ' +
  'accent-glow danger danger-strong success success-strong warning warning-strong success-soft success-border success-ring ' +
  'warning-soft warning-border warning-ring danger-soft danger-border danger-ring neutral-soft teal pink purple cyan gray ' +
  'hover-overlay hover-overlay-strong row-hover overlay overlay-window shadow shadow-soft shadow-strong glass-bg glass-bg-2 ' +
  'menu-bg menu-bg-2 window-bar-bg window-bar-bg-2 window-title-bg window-title-bg-2 window-title-active ' +
  'window-title-active-2 dsm-bg dsm-bg-2 dsm-panel-bg dsm-panel-bg-2 dsm-head-bg dsm-head-bg-2 dsm-line desktop-base ' +
  'desktop-grad-1 desktop-grad-2 desktop-grad-3 desktop-glow-1 desktop-glow-2 desktop-glow-3 chart-grid chart-text ' +
  'chart-line term-bg term-fg term-black term-red term-green term-yellow term-blue term-magenta term-cyan term-white ' +
  'media-toolbar-bg media-status-bg scrollbar-track scrollbar-thumb scrollbar-thumb-hover scrollbar-thumb-active')
  .split(' ').map((t) => `--${t}`);

// Alpha ranges of the translucent tokens: [token, dark themes, light themes].
const ALPHA = [
  ['--accent-soft', [0.10, 0.14], [0.10, 0.14]], ['--accent-soft-strong', [0.16, 0.30], [0.16, 0.30]],
  ['--accent-border', [0.36, 0.48], [0.36, 0.48]], ['--accent-border-strong', [0.60, 0.72], [0.60, 0.72]],
  ['--accent-row', [0.045, 0.07], [0.045, 0.07]], ['--accent-row-strong', [0.06, 0.10], [0.06, 0.10]],
  ['--accent-glow', [0.14, 0.24], [0.14, 0.24]], ['--success-soft', [0.08, 0.10], [0.08, 0.10]],
  ['--danger-border', [0.42, 0.42], [0.38, 0.38]], ['--warning-ring', [0.14, 0.15], [0.14, 0.15]],
  ['--neutral-soft', [0.08, 0.12], [0.08, 0.12]], ['--hover-overlay', [0.04, 0.045], [0.04, 0.045]],
  ['--hover-overlay-strong', [0.09, 0.10], [0.09, 0.10]], ['--row-hover', [0.022, 0.035], [0.022, 0.035]],
  ['--overlay', [0.65, 0.74], [0.30, 0.38]], ['--overlay-window', [0.68, 0.78], [0.20, 0.24]],
  ['--shadow', [0.45, 0.54], [0.16, 0.16]], ['--shadow-soft', [0.28, 0.34], [0.12, 0.12]],
  ['--shadow-strong', [0.55, 0.66], [0.20, 0.22]], ['--glass-bg', [0.985, 0.985], [0.985, 0.985]],
  ['--menu-bg-2', [0.99, 0.99], [0.99, 0.99]], ['--window-bar-bg', [0.98, 0.98], [0.98, 0.98]],
  ['--dsm-line', [0.24, 0.28], [0.24, 0.28]], ['--media-toolbar-bg', [0.92, 0.92], [0.94, 0.94]],
  ['--media-status-bg', [0.72, 0.74], [0.86, 0.86]], ['--scrollbar-track', [0.82, 0.82], [0.82, 0.82]],
  ['--scrollbar-thumb', [0.46, 0.46], [0.42, 0.42]], ['--scrollbar-thumb-hover', [0.56, 0.68], [0.56, 0.68]],
];
// Tokens that equal another one in every theme.
const SAME = [['--chart-text', '--muted'], ['--chart-line', '--accent'], ['--term-bg', '--input-bg'],
  ['--term-fg', '--text'], ['--scrollbar-thumb-active', '--accent']];

const root = (page) => page.evaluate(() => {
  const r = document.documentElement;
  return { theme: r.getAttribute('data-theme'), mode: r.getAttribute('data-theme-mode'), scheme: r.style.colorScheme };
});

test('system mode follows the browser: dark, then light without a reload, with events', async () => {
  const context = await h.newContext(env.browser, env.server, { colorScheme: 'dark' });
  const page = await h.newPage(context);
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  assert.deepEqual(await root(page), { theme: 'dark', mode: 'system', scheme: 'dark' });
  assert.equal(await page.evaluate(() => VornaTheme.getToken('--accent')), '#58a6ff');
  await page.evaluate(() => {
    window.__themeEvents = [];
    window.__loads = (window.__loads || 0) + 1;
    window.addEventListener('vorna:themechange', (e) => window.__themeEvents.push(e.detail));
  });
  await page.emulateMedia({ colorScheme: 'light' });
  await h.poll(async () => (await root(page)).theme === 'light', { what: 'light theme' });
  assert.deepEqual(await root(page), { theme: 'light', mode: 'system', scheme: 'light' });
  assert.equal(await page.evaluate(() => window.__loads), 1, 'no reload');
  assert.deepEqual(await page.evaluate(() => window.__themeEvents), [{ mode: 'system', resolvedTheme: 'light' }]);
  assert.equal(await page.evaluate(() => VornaTheme.getToken('--accent')), '#2563eb');
  // In another mode the preference is ignored.
  await page.evaluate(() => VornaTheme.setMode('dark'));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await page.evaluate(() => window.__themeEvents.map((e) => e.resolvedTheme)), ['light', 'dark']);
  await context.close();
});

test('setMode: stored, refused when unknown, silent when unchanged; schemes per theme', async () => {
  const context = await h.newContext(env.browser, env.server, { colorScheme: 'dark' });
  const page = await h.newPage(context);
  await page.addInitScript(() => { if (!sessionStorage.getItem('seeded')) { localStorage.setItem('vorna-theme-mode', 'nonsense'); sessionStorage.setItem('seeded', '1'); } });
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  // A stored value that names no mode loads as system.
  assert.deepEqual(await root(page), { theme: 'dark', mode: 'system', scheme: 'dark' });
  const got = await page.evaluate(() => {
    const events = [];
    window.addEventListener('vorna:themechange', (e) => events.push(e.detail.resolvedTheme));
    const out = {};
    out.pink = VornaTheme.setMode('pink');
    out.pinkScheme = document.documentElement.style.colorScheme;
    out.stored = localStorage.getItem('vorna-theme-mode');
    out.glitch = VornaTheme.setMode('glitch');
    out.glitchScheme = document.documentElement.style.colorScheme;
    localStorage.removeItem('vorna-theme-mode');
    out.same = VornaTheme.setMode('glitch');
    out.restored = localStorage.getItem('vorna-theme-mode');
    out.unknown = VornaTheme.setMode('purple-rain');
    out.modeAfterUnknown = VornaTheme.getMode();
    out.events = events;
    out.modes = VornaTheme.MODES.map((m) => m.mode);
    out.labels = VornaTheme.MODES.map((m) => m.label).slice(0, 4);
    out.key = VornaTheme.STORAGE_KEY;
    out.def = VornaTheme.DEFAULT_MODE;
    return out;
  });
  assert.deepEqual(got, {
    pink: 'pink', pinkScheme: 'light', stored: 'pink', glitch: 'glitch', glitchScheme: 'dark', same: 'glitch', restored: 'glitch',
    unknown: 'glitch', modeAfterUnknown: 'glitch', events: ['pink', 'glitch'], modes: MODES,
    labels: ['深色', '浅色', '跟随系统', '猛男粉'], key: 'vorna-theme-mode', def: 'system',
  });
  // The choice survives a reload and is applied before the page's scripts run.
  await page.reload();
  await h.waitSurface(page, 'loginPage');
  assert.deepEqual(await root(page), { theme: 'glitch', mode: 'glitch', scheme: 'dark' });
  const term = await page.evaluate(() => VornaTheme.getTerminalTheme());
  assert.equal(term.selectionBackground, 'rgba(255,255,255,.30)');
  assert.equal(term.cursor, '#ff365e');
  assert.equal(Object.keys(term).length, 13);
  await page.evaluate(() => VornaTheme.setMode('cloudblossom'));
  assert.equal((await page.evaluate(() => VornaTheme.getTerminalTheme())).selectionInactiveBackground, 'rgba(15,23,42,.14)');
  assert.equal(await page.evaluate(() => VornaTheme.getToken('--no-such-token', 'fallback')), 'fallback');
  await context.close();
});

test('every theme defines every token, with the scheme, ranges and references of its palette', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  await page.goto(env.server.admin);
  await h.waitSurface(page, 'loginPage');
  const all = await page.evaluate(([modes, tokens]) => {
    const out = {};
    for (const m of modes) {
      if (m === 'system') continue;
      VornaTheme.setMode(m);
      const cs = getComputedStyle(document.documentElement);
      const values = {};
      for (const t of tokens) values[t] = cs.getPropertyValue(t).trim();
      out[m] = { scheme: cs.colorScheme, values };
    }
    return out;
  }, [MODES, TOKENS]);
  assert.equal(TOKENS.length, 94);
  for (const [mode, { scheme, values }] of Object.entries(all)) {
    assert.equal(scheme, LIGHT.includes(mode) ? 'light' : 'dark', `${mode} colour scheme`);
    for (const t of TOKENS) assert.notEqual(values[t], '', `${mode} ${t}`);
    for (const [a, b] of SAME) assert.equal(values[a], values[b], `${mode} ${a} = ${b}`);
    const light = LIGHT.includes(mode);
    for (const [t, dark, lightRange] of ALPHA) {
      const m = values[t].match(/rgba\([^)]*,\s*([0-9.]+)\)$/);
      assert.ok(m, `${mode} ${t} is translucent: ${values[t]}`);
      const [lo, hi] = light ? lightRange : dark;
      const a = Number(m[1]);
      assert.ok(a >= lo - 1e-9 && a <= hi + 1e-9, `${mode} ${t} alpha ${a} outside ${lo}..${hi}`);
    }
  }
  // The exact palette values of the two reference themes.
  assert.equal(all.dark.values['--accent'], '#58a6ff');
  assert.equal(all.dark.values['--bg'], '#0d1117');
  assert.equal(all.dark.values['--accent-soft-strong'], 'rgba(31,111,235,.30)');
  assert.equal(all.light.values['--accent'], '#2563eb');
  assert.equal(all.light.values['--card'], '#ffffff');
  assert.equal(all.light.values['--overlay'], 'rgba(15,23,42,.38)');
  assert.equal(all.harborlight.values['--accent'], '#e86349');
  assert.equal(all.macaron.values['--dsm-head-bg'].endsWith(',.72)'), true);
  // The global tokens belong to the root block and follow the theme's text.
  assert.deepEqual(await colorOf(page, 'var(--taskbar-fg)'), await colorOf(page, 'var(--text)'));
  await context.close();
});

test('title bars follow the accents; macaron is flat; no data-theme keeps the greys; opacity settings apply at once', async () => {
  const context = await h.newContext(env.browser, env.server, { colorScheme: 'dark', reducedMotion: 'reduce' });
  const page = await h.newPage(context);
  await h.login(page, env.server);
  await openTestWindow(page, 'one');
  await openTestWindow(page, 'two');
  const bar = '.desktop-window[data-window-id="two"] .desktop-window-titlebar';
  const stops = () => page.$eval(bar, (el) => getComputedStyle(el).backgroundImage);

  await page.evaluate(() => VornaTheme.setMode('glitch'));
  // Glitch: from the accent towards its own 80 % white tint, never towards the cyan accent2.
  assert.deepEqual((await colorOf(page, 'var(--window-title-active)')).slice(0, 3), [255, 54, 94]);
  const tint = await colorOf(page, 'var(--window-title-accent2)');
  for (const [i, want] of [255, 94, 126].entries()) assert.ok(Math.abs(tint[i] - want) <= 1, `tint ${tint}`);
  assert.ok(!/25, 228, 231/.test(await stops()), 'no cyan in the title bar');

  await page.evaluate(() => VornaTheme.setMode('macaron'));
  for (const id of ['one', 'two']) {
    const img = await page.$eval(`.desktop-window[data-window-id="${id}"] .desktop-window-titlebar`, (el) => getComputedStyle(el).backgroundImage);
    assert.equal((img.match(/rgb\(247, 207, 131\)/g) || []).length, 2, `${id}: ${img}`);
  }
  assert.equal(await page.$eval(bar, (el) => getComputedStyle(el).color), 'rgb(61, 43, 52)');

  // In light, the start button's hovered text is the theme's text colour, not white.
  await page.evaluate(() => VornaTheme.setMode('light'));
  assert.deepEqual(await colorOf(page, 'var(--taskbar-on-accent)'), [31, 41, 55, 1]);
  await page.hover('#taskbarStartButton');
  assert.equal(await page.$eval('#taskbarStartButton', (el) => getComputedStyle(el).color), 'rgb(31, 41, 55)');

  // Without any data-theme the root block's greys stay.
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  assert.deepEqual(await colorOf(page, 'var(--window-title-bg)'), [34, 44, 58, 0.98]);
  assert.deepEqual(await colorOf(page, 'var(--window-title-active-2)'), [25, 35, 48, 0.99]);
  await page.evaluate(() => VornaTheme.setMode('dark'));
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');

  // Inactive windows take the opacity setting at once; the active one keeps its own.
  const opacity = () => page.evaluate(() => ['one', 'two'].map((id) => getComputedStyle(WindowManager.get(id).element).opacity));
  assert.deepEqual(await opacity(), ['0.85', '1']);
  await page.evaluate(() => VornaSettings.update({ window_opacity_inactive: 0.5 }, { previewOnly: true }));
  assert.deepEqual(await opacity(), ['0.5', '1']);
  await page.evaluate(() => VornaSettings.update({ window_opacity_inactive: 0.2, window_opacity_active: 0.9 }, { previewOnly: true }));
  assert.deepEqual(await opacity(), ['0.2', '0.9']);
  await h.screenshot(page, 'desktop-theme-windows');
  await context.close();
});
