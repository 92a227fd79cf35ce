// The desktop system monitor on stubbed monitor answers: the stored view and the poll
// interval, answers dropped after a view change, figures and their formats, disks, a
// failure before and after answers, the section filter, a hidden tab and the desktop's
// switch, and where it sits on a wide and a phone-sized screen.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const MONITOR = /\/@admin\/api\/system\/monitor\?/;
const VIEW_KEY = 'vorna.desktop-system-monitor.view.v1';
const SECTIONS_KEY = 'vorna.desktop-system-monitor.sections.v1';
const ROOT = '#desktopSystemMonitor';
const TB = 1024 ** 4;

function answer(state, extra) {
  const now = Date.now();
  return Object.assign({
    generated_at: new Date(now).toISOString(), state, regular_interval_ms: state === 'expanded' ? 3000 : 6000, stale: false,
    hostname: 'host-a', device_name: '', uptime_seconds: 90061,
    metrics: { cpu: { available: true, percent: 7.25 }, memory: { available: true, percent: 42.6 }, network: { tx_speed: 1536, rx_speed: 0 },
      disks: { read_speed: null, write_speed: 2048 }, gpu: { available: false, devices: [] } },
    history: [0, 1, 2, 3].map((i) => ({ timestamp: now - 30000 + i * 3000, upload_speed: 1000 * i, download_speed: 500, disk_read_speed: null, disk_write_speed: null })),
    storage: [{ id: 'd1', name: 'sdb', device: '/dev/sdb', type: 'HDD', model: '<i>M</i>', mounted: false, partition_count: 0, used_bytes: null,
      total_bytes: 2 * TB, usage_percent: null, available: false }],
    external_storage: [],
  }, extra || {});
}
function reply(route, body, status = 200) {
  return route.fulfill({ status, contentType: JSON_TYPE, body: JSON.stringify(status === 200 ? { code: 0, data: body } : { code: status, msg: '采集失败' }) });
}

// A fresh page per case (the widget reads its storage once). `handle(route, state)` answers
// the monitor requests; `asked` lists the states asked for.
async function open({ view = null, sections = null, viewport, handle }) {
  const context = await h.newContext(env.browser, env.server, { viewport: viewport || { width: 1280, height: 800 }, reducedMotion: 'reduce' });
  await context.addInitScript(([keys, v, s]) => {
    try {
      if (v !== null) localStorage.setItem(keys[0], v);
      if (s !== null) localStorage.setItem(keys[1], s);
    } catch (_) { /* opaque origin */ }
  }, [[VIEW_KEY, SECTIONS_KEY], view, sections]);
  const asked = [];
  await context.route(MONITOR, (route) => {
    const state = new URL(route.request().url()).searchParams.get('state');
    asked.push(state);
    return handle(route, state);
  });
  const page = await h.newPage(context);
  await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.DesktopSystemMonitor && window.Desktop && Desktop.loaded);
  await h.pauseClock(page);
  return { context, page, asked };
}
function field(page, key) { return page.textContent(`${ROOT} [data-dsm-field="${key}"]`); }
// Waits in the test, not in the page: the page's clock is paused.
function shown(page, value) {
  return h.poll(async () => {
    const t = await field(page, 'cpu');
    return value === undefined ? t !== '--' : t === value;
  }, { what: 'the figures' });
}
function fields(page) {
  return page.$$eval(`${ROOT} [data-dsm-field]`, (els) => Object.fromEntries(els.map((e) => [e.getAttribute('data-dsm-field'), e.textContent])));
}

test('stored expanded view, figures, formats, disks and the answer\'s poll interval', async () => {
  const { context, page, asked } = await open({
    view: 'expanded',
    handle: (route, state) => reply(route, answer(state, { regular_interval_ms: 60000 })),
  });
  try {
    await h.poll(() => asked.length >= 1, { what: 'the first request' });
    assert.equal(asked[0], 'expanded');
    await shown(page);
    const f = await fields(page);
    assert.deepEqual([f.upload, f.download, f.cpu, f.ram, f.read, f.write], ['1.50 KB/s', '0 B/s', '7.3%', '43%', '--', '2.00 KB/s']);
    assert.deepEqual([f['upload-head'], f['write-head'], f['cpu-ring'], f['ram-ring'], f['gpu-ring']], ['1.50 KB/s', '2.00 KB/s', '7.3%', '43%', '--']);
    assert.deepEqual([f.host, f.uptime], ['host-a', '1天 1时 1分']);
    assert.equal(await page.getAttribute(`${ROOT}`, 'data-state'), 'expanded');
    assert.equal(await page.isVisible(`${ROOT} .dsm-bar`), false);
    assert.ok(await page.$eval(`${ROOT} [data-dsm-ring="gpu"]`, (e) => e.classList.contains('is-unavailable')));
    // Opened expanded, the panel takes the desktop's height below its top.
    const room = await page.evaluate((r) => {
      const desk = document.getElementById('desktop').getBoundingClientRect();
      const root = document.querySelector(r).getBoundingClientRect();
      return [Math.round(desk.bottom - root.top), parseInt(document.querySelector(`${r} .dsm-panel`).style.maxHeight, 10)];
    }, ROOT);
    assert.ok(Math.abs(room[0] - room[1]) <= 1, `panel height ${room}`);

    // A disk without usage, not mounted and in no pool; texts from the host are text.
    const disk = await page.$eval(`${ROOT} [data-dsm-disks="internal"] .dsm-disk`, (e) => ({
      right: e.querySelector('.dsm-disk-right').textContent, meta: Array.from(e.querySelectorAll('.dsm-disk-meta span')).map((s) => s.textContent),
      bar: e.querySelector('.dsm-disk-bar span').style.width, sub: e.querySelector('.dsm-disk-sub').textContent, tags: e.querySelectorAll('i').length,
    }));
    assert.deepEqual(disk, { right: '未挂载', meta: ['2.00 TB', '未挂载'], bar: '0%', sub: 'HDD · <i>M</i>', tags: 0 });
    assert.equal(await page.textContent(`${ROOT} [data-dsm-count="internal"]`), '1 块');
    assert.equal(await page.textContent(`${ROOT} [data-dsm-disks="external"]`), '未检测到外置硬盘');

    // The network chart has points and draws them; the disk chart has none and says so.
    assert.equal(await page.isVisible(`${ROOT} [data-dsm-placeholder="network"]`), false);
    assert.equal(await page.isVisible(`${ROOT} [data-dsm-placeholder="disk"]`), true);
    const inked = await page.$eval(`${ROOT} [data-dsm-chart="network"]`, (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 4) if (d[i]) return true;
      return false;
    });
    assert.ok(inked, 'the network chart is drawn');

    // The next poll follows the answer's interval (60 s here), not the view's 3 s; the
    // clock ran on its own until the test paused it, so only the order of events counts.
    assert.equal(asked.length, 1);
    await page.clock.runFor(30000);
    assert.equal(asked.length, 1);
    await page.clock.runFor(31000);
    await h.poll(() => asked.length === 2, { what: 'the second poll' });
    await h.screenshot(page, 'desktop_system_monitor_expanded');
  } finally {
    await context.close();
  }
});

test('a view change drops the answer in flight and asks again at once; a foreign state is not drawn', async () => {
  const held = [];
  const { context, page, asked } = await open({ view: 'expanded', handle: (route, state) => { held.push({ route, state }); } });
  try {
    await h.poll(() => held.length === 1, { what: 'the expanded request' });
    await page.click(`${ROOT} .dsm-collapse`);
    assert.equal(await page.getAttribute(ROOT, 'data-state'), 'collapsed');
    assert.equal(await page.getAttribute(`${ROOT} .dsm-bar`, 'aria-expanded'), 'false');
    assert.equal(await page.getAttribute(`${ROOT} .dsm-bar`, 'title'), '展开系统监控');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), VIEW_KEY), 'collapsed');
    const metrics = answer('expanded').metrics;
    await reply(held[0].route, answer('expanded', { metrics: Object.assign({}, metrics, { cpu: { percent: 99 } }) }));
    await h.poll(() => held.length === 2, { what: 'the collapsed request' });
    assert.deepEqual(asked, ['expanded', 'collapsed']);
    assert.equal(await field(page, 'cpu'), '--', 'the expanded answer is dropped');

    // An answer for the other view is not drawn either; the next poll comes 6 s later.
    await reply(held[1].route, answer('expanded'));
    await page.clock.runFor(5900);
    assert.equal(held.length, 2);
    assert.equal(await field(page, 'cpu'), '--');
    // The page may take the reply in only after the clock moved on, which
    // delays its timer by as much: step the clock until the poll comes.
    await h.poll(async () => {
      if (held.length === 3) return true;
      await page.clock.runFor(100);
      return held.length === 3;
    }, { what: 'the next collapsed poll', timeout: 20000 });
    await reply(held[2].route, answer('collapsed'));
    await shown(page, '7.3%');
  } finally {
    await context.close();
  }
});

test('failures, stored sections and the section filter', async () => {
  const mode = { status: 500 };
  const { context, page, asked } = await open({
    view: 'wide', sections: JSON.stringify({ network: 'no', disk: false, bogus: false }),
    handle: (route, state) => reply(route, answer(state), mode.status),
  });
  try {
    // "wide" reads as collapsed; a non-boolean entry keeps its section.
    await h.poll(() => asked.length >= 1, { what: 'the first request' });
    assert.equal(asked[0], 'collapsed');
    assert.deepEqual(await page.evaluate(() => DesktopSystemMonitor.getSections()),
      { system: true, network: true, disk: false, internal: true, external: true });

    // A failure before any answer: every figure "--", the error state.
    await h.poll(() => page.$eval(ROOT, (e) => e.classList.contains('is-error')), { what: 'the error state' });
    assert.equal(await page.textContent(`${ROOT} [data-dsm-status]`), '数据不可用');
    const none = await fields(page);
    for (const k of ['read', 'write', 'upload', 'download', 'cpu', 'ram', 'cpu-ring', 'ram-ring', 'upload-head', 'read-head']) assert.equal(none[k], '--', k);

    // An answer clears the error; a later failure keeps the figures and marks them stale.
    mode.status = 200;
    await page.clock.runFor(6000);
    await h.poll(() => page.$eval(ROOT, (e) => !e.classList.contains('is-error')), { what: 'the error cleared' });
    assert.equal(await field(page, 'cpu'), '7.3%');
    mode.status = 500;
    await page.clock.runFor(6000);
    await h.poll(() => page.$eval(ROOT, (e) => e.classList.contains('is-error')), { what: 'the error state again' });
    assert.equal(await field(page, 'cpu'), '7.3%');
    assert.ok(await page.$eval(ROOT, (e) => e.classList.contains('is-stale')));

    // The filter: a section switched off is hidden and stored; Escape closes the menu.
    mode.status = 200;
    await page.click(`${ROOT} .dsm-bar`);
    assert.equal(await page.isVisible(`${ROOT} [data-dsm-section="disk"]`), false);
    await page.click(`${ROOT} [data-dsm-action="filter"]`);
    await page.uncheck(`${ROOT} [data-dsm-toggle="network"]`);
    assert.equal(await page.isVisible(`${ROOT} [data-dsm-section="network"]`), false);
    assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SECTIONS_KEY)),
      { system: true, network: false, disk: false, internal: true, external: true });
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible(`${ROOT} .dsm-filter-menu`), false);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-dsm-action')), 'filter');
    // A click elsewhere on the desktop also closes it.
    await page.click(`${ROOT} [data-dsm-action="filter"]`);
    await page.mouse.click(400, 500);
    assert.equal(await page.isVisible(`${ROOT} .dsm-filter-menu`), false);
  } finally {
    await context.close();
  }
});

test('a hidden tab and the desktop switch stop polling', async () => {
  const { context, page, asked } = await open({ handle: (route, state) => reply(route, answer(state)) });
  try {
    await h.poll(() => asked.length >= 1, { what: 'the first request' });
    let n = asked.length;
    await page.clock.runFor(6100);
    await h.poll(() => asked.length === n + 1, { what: 'the collapsed poll' });
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    n = asked.length;
    await page.clock.runFor(30000);
    assert.equal(asked.length, n, 'no poll while the tab is hidden');
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await h.poll(() => asked.length === n + 1, { what: 'a poll when the tab shows again' });

    // The desktop's switch hides the widget and stops it; switching back starts it.
    await page.clock.runFor(100);
    await page.evaluate(() => Desktop.toggleMonitor());
    assert.equal(await page.isVisible(ROOT), false);
    assert.equal(await page.evaluate(() => DesktopSystemMonitor.getEnabled()), false);
    n = asked.length;
    await page.clock.runFor(30000);
    assert.equal(asked.length, n, 'no poll while switched off');
    await page.evaluate(() => Desktop.toggleMonitor());
    assert.equal(await page.isVisible(ROOT), true);
    await h.poll(() => asked.length === n + 1, { what: 'a poll once switched on' });
    // The switch is part of the stored layout: wait until it is saved switched on (a save of
    // the earlier state may still be running) so the next case starts with it on.
    // Asking for a save while one runs queues another, so only ask when none runs: a slow
    // machine would otherwise never see the queue empty.
    await h.poll(async () => {
      await page.clock.runFor(1000);
      return page.evaluate(() => {
        if (Desktop.persistInFlight) return false;
        if (Desktop.persistDirty) { Desktop.persist(); return false; }
        return true;
      });
    }, { what: 'the saved layout' });
    assert.equal(await page.evaluate(() => Desktop.isMonitorEnabled()), true);
  } finally {
    await context.close();
  }
});

test('placement on a wide and on a phone-sized screen', async () => {
  for (const [viewport, gap, name] of [[{ width: 1280, height: 800 }, 12, 'wide'], [{ width: 390, height: 844 }, 8, 'phone']]) {
    const { context, page, asked } = await open({ viewport, handle: (route, state) => reply(route, answer(state)) });
    try {
      await shown(page);
      const desk = await page.locator('#desktop').boundingBox();
      const bar = await page.locator(`${ROOT} .dsm-bar`).boundingBox();
      assert.equal(Math.round(bar.y - desk.y), gap, `${name}: top gap`);
      assert.equal(Math.round(desk.x + desk.width - (bar.x + bar.width)), gap, `${name}: right gap`);
      assert.ok(bar.width <= 260, `${name}: bar width ${bar.width}`);
      assert.equal(await page.evaluate((r) => {
        const el = document.querySelector(`${r} .dsm-bar`);
        return Array.from(el.querySelectorAll('.dsm-bar-value')).every((v) => v.scrollWidth <= v.clientWidth);
      }, ROOT), true, `${name}: every figure fits`);
      await page.click(`${ROOT} .dsm-bar`);
      const panel = await page.locator(`${ROOT} .dsm-panel`).boundingBox();
      assert.ok(panel.width <= Math.min(320, viewport.width - 2 * gap), `${name}: panel width ${panel.width}`);
      assert.ok(panel.y + panel.height <= desk.y + desk.height + 1, `${name}: the panel ends within the desktop`);
      await h.screenshot(page, `desktop_system_monitor_${name}`);
    } finally {
      await context.close();
    }
  }
});

test('the panel scrolls by dragging; the click that ends a drag is swallowed', async () => {
  const { context, page } = await open({ view: 'expanded', viewport: { width: 1280, height: 480 }, handle: (route, state) => reply(route, answer(state)) });
  const SCROLL = `${ROOT} .dsm-scroll`;
  try {
    await shown(page);
    assert.ok(await page.$eval(SCROLL, (e) => e.scrollHeight > e.clientHeight + 60), 'the panel overflows');
    const box = await page.locator(`${ROOT} [data-dsm-section="network"] .dsm-section-head`).boundingBox();
    const x = box.x + 40;
    const y = box.y + box.height / 2;
    // Mostly sideways: no scroll.
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x - 30, y - 5, { steps: 3 });
    await page.mouse.up();
    assert.equal(await page.$eval(SCROLL, (e) => e.scrollTop), 0);
    // Upwards with the filter menu open: the panel scrolls and the closing click is swallowed.
    await page.click(`${ROOT} [data-dsm-action="filter"]`);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 60, { steps: 6 });
    await page.mouse.up();
    assert.ok(await page.$eval(SCROLL, (e) => e.scrollTop) >= 50, 'the drag scrolled the panel');
    assert.equal(await page.isVisible(`${ROOT} .dsm-filter-menu`), true, 'the click ending the drag did nothing');
    // A plain click inside the widget outside the filter closes the menu.
    await page.mouse.click(x, y - 60);
    assert.equal(await page.isVisible(`${ROOT} .dsm-filter-menu`), false);
  } finally {
    await context.close();
  }
});
