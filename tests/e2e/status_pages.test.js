// The proxy's status pages as a visitor of a broken application sees them, at 1280 and
// at 390 px: the icon at its size, styled badge and buttons, nothing wider than the
// screen, nothing fetched besides the page itself, and a custom admin base path never
// shown. A screenshot of each page at each width is kept.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');

const CUSTOM_BASE = '/ops-desk-2718';
const WIDTHS = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
// An entry id longer than any screen: its detail line must wrap, not widen the page.
const LONG_ENTRY = `nope-${'x'.repeat(120)}`;

const env = useVorna({
  server: { setupPassword: h.PASSWORD },
  custom: { setupPassword: h.PASSWORD },
});


// What the page looks like, measured in the browser.
function measure(page) {
  return page.evaluate(() => {
    const rect = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    const card = document.querySelector('.status-page-card');
    const img = document.querySelector('.login-logo img');
    const badge = document.querySelector('.status-page-status .badge');
    const label = badge ? badge.nextElementSibling : null;
    const buttons = [...document.querySelectorAll('.status-page-actions a.btn')].map((a) => {
      const cs = getComputedStyle(a);
      return {
        text: a.textContent,
        href: a.getAttribute('href'),
        cls: a.className,
        decoration: cs.textDecorationLine,
        radius: cs.borderTopLeftRadius,
        background: cs.backgroundColor,
        color: cs.color,
        rect: rect(a),
      };
    });
    const vw = document.documentElement.clientWidth;
    const wide = [...document.querySelectorAll('body *')]
      .filter((el) => el.getClientRects().length && el.getBoundingClientRect().right > vw + 0.5)
      .map((el) => el.tagName + '.' + el.className);
    return {
      vw,
      scrollWidth: document.documentElement.scrollWidth,
      card: rect(card),
      img: img ? { ...rect(img), natural: img.naturalWidth, complete: img.complete } : null,
      badge: badge ? { ...rect(badge), text: badge.textContent, tone: badge.className, whiteSpace: getComputedStyle(badge).whiteSpace } : null,
      label: label ? { ...rect(label), text: label.textContent } : null,
      buttons,
      wide,
      title: document.title,
      html: document.documentElement.outerHTML,
    };
  });
}

function checkLayout(m, what) {
  assert.equal(m.scrollWidth, m.vw, `${what}: the page is no wider than the screen`);
  assert.deepEqual(m.wide, [], `${what}: elements beyond the right edge`);
  // The icon at its intended size, centred on the card.
  assert.ok(m.img && m.img.complete && m.img.natural > 0, `${what}: icon loaded`);
  assert.equal(Math.round(m.img.width), 64, `${what}: icon width`);
  assert.equal(Math.round(m.img.height), 64, `${what}: icon height`);
  const mid = (r) => (r.left + r.right) / 2;
  assert.ok(Math.abs(mid(m.img) - mid(m.card)) < 1, `${what}: icon centred`);
  // The badge keeps to one line and does not run into its label.
  assert.equal(m.badge.whiteSpace, 'nowrap');
  assert.ok(m.badge.height < 30, `${what}: badge on one line (${m.badge.height}px)`);
  if (m.label) assert.ok(m.label.left >= m.badge.right + 4 || m.label.top >= m.badge.bottom, `${what}: badge and label apart`);
  // Buttons look like buttons: no underline, rounded, full card width.
  assert.ok(m.buttons.length >= 1);
  for (const b of m.buttons) {
    assert.equal(b.decoration, 'none', `${what}: ${b.text} not underlined`);
    assert.equal(b.radius, '8px', `${what}: ${b.text} rounded`);
    assert.ok(b.rect.height >= 36, `${what}: ${b.text} height`);
    assert.ok(b.rect.width > m.card.width * 0.7, `${what}: ${b.text} spans the card`);
  }
}

async function visit(url, { width, height }, name) {
  const context = await h.newContext(env.browser, { url }, { viewport: { width, height } });
  const page = await h.newPage(context);
  const res = await page.goto(url);
  const m = await measure(page);
  await h.screenshot(page, `status-${name}-${width}`);
  // Everything the page needs is in the page.
  const fetched = context.requests.map((r) => r.url).filter((u) => !u.startsWith('data:'));
  assert.deepEqual(fetched, [url], `${name}: requests`);
  assert.deepEqual(context.foreign, []);
  // The page's own error status is reported on the console; nothing else may be.
  assert.deepEqual(page.consoleErrors.filter((e) => !/^Failed to load resource: the server responded with a status of/.test(e)), []);
  await context.close();
  return { status: res.status(), ...m };
}

test('status pages: styled and self-contained at 1280 and 390 px', async () => {
  const admin = await adminClient(env.server);
  const origin = env.server.url;
  const pages = [];
  for (const size of WIDTHS) {
    const m = await visit(`${origin}/`, size, 'no-backend');
    assert.equal(m.status, 503);
    assert.equal(m.title, '还没有可用的后端服务 - Vorna');
    assert.equal(m.badge.text, 'HTTP 503');
    assert.match(m.badge.tone, /\boff\b/);
    assert.equal(m.label.text, '尚未配置后端');
    assert.deepEqual(m.buttons.map((b) => [b.text, b.href, b.cls]), [
      ['重新尝试', '', 'btn ghost block'], ['前往管理后台', '/@admin/', 'btn block'],
    ]);
    // The main button is filled, the secondary one is not.
    assert.notEqual(m.buttons[1].background, m.buttons[0].background);
    pages.push(['no-backend', size.width, m]);
  }

  const port = await h.closedPort();
  await admin('/backends', 'POST', { id: 'nas', name: 'NAS', type: 'tcp', address: `127.0.0.1:${port}`, is_default: true, enabled: true });
  for (const size of WIDTHS) {
    const down = await visit(`${origin}/`, size, 'backend-down');
    assert.equal(down.status, 502);
    assert.equal(down.badge.text, 'HTTP 502');
    pages.push(['backend-down', size.width, down]);
    const entry = await visit(`${origin}/@app/${LONG_ENTRY}`, size, 'unknown-entry');
    assert.equal(entry.status, 404);
    assert.match(entry.badge.tone, /\bwarning\b/);
    assert.ok(entry.html.includes(`入口标识：${LONG_ENTRY}`));
    pages.push(['unknown-entry', size.width, entry]);
  }
  for (const [name, width, m] of pages) checkLayout(m, `${name} at ${width}`);
});

test('status pages never show a custom admin base path', async () => {
  const admin = await adminClient(env.custom);
  const port = await h.closedPort();
  await admin('/admin-path', 'POST', { admin_base_path: CUSTOM_BASE });
  const origin = env.custom.url;
  const size = WIDTHS[1];

  const none = await visit(`${origin}/`, size, 'no-backend-custom-base');
  assert.equal(none.status, 503);
  assert.ok(none.html.includes('添加或启用后端时，请前往管理后台。'));
  assert.deepEqual(none.buttons.map((b) => b.text), ['重新尝试']);
  checkLayout(none, 'no-backend with a custom base');

  // The admin API now lives under the custom base; add a backend there.
  const moved = await adminClient(env.custom, h.PASSWORD, CUSTOM_BASE);
  await moved('/backends', 'POST', { id: 'nas', type: 'tcp', address: `127.0.0.1:${port}`, is_default: true, enabled: true });

  const down = await visit(`${origin}/`, size, 'backend-down-custom-base');
  const entry = await visit(`${origin}/@app/nope`, size, 'unknown-entry-custom-base');
  for (const [name, m] of [['no-backend', none], ['backend-down', down], ['unknown-entry', entry]]) {
    assert.ok(!m.html.includes(CUSTOM_BASE.slice(1)), `${name} names the custom base path`);
    assert.ok(!m.html.includes('/@admin'), `${name} points at the unused default path`);
  }
  // API clients get the JSON answer; it names no path either.
  for (const p of ['/', '/@app/nope']) {
    const res = await fetch(origin + p, { headers: { Accept: 'application/json' } });
    const text = await res.text();
    assert.ok(!text.includes(CUSTOM_BASE.slice(1)), `${p}: ${text}`);
  }
});
