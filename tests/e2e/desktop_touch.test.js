// Touch on desktop icons and folder items (real touch events through the browser's
// input pipeline, time through the Playwright clock): a long press opens the icon
// menu at the finger, a press held and then moved drags, an early move is a swipe,
// and the vorna.touchLongPress switch turns all of it off.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { layoutStore, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const APPS = ['proxy', 'terminal', 'files', 'share', 'web', 'tunnel', 'docker', 'system', 'vra-apps'];

// The applications down the first two columns, as the desktop places them; folder f
// (k1, k2) at the top of the fourth column.
function layout() {
  const items = {
    f: { id: 'f', type: 'folder', name: '收藏', color: '#d29922', position: { x: 360, y: 22 }, parentId: null },
  };
  ['k1', 'k2'].forEach((id) => {
    items[id] = {
      id, type: 'custom-icon', name: id.toUpperCase(), position: { x: 0, y: 0 }, parentId: 'f',
      links: [{ id: 'l', name: 'l', url: 'https://' + id + '.test', openMode: 'in-app' }],
    };
  });
  return { items, order: { root: ['f'], f: ['k1', 'k2'] } };
}

async function signedIn({ off = false } = {}) {
  const context = await h.newContext(env.browser, env.server, { viewport: { width: 1280, height: 768 }, reducedMotion: 'reduce', hasTouch: true });
  await layoutStore(context, layout());
  if (off) await context.addInitScript(() => { localStorage.setItem('vorna.touchLongPress', 'OFF'); });
  const page = await h.newPage(context);
  await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  await h.pauseClock(page);
  // Clicks open items at once, so a click the gesture fails to swallow would show.
  await page.evaluate(() => { VornaSettings.get = () => ({ desktop_icon_open_mode: 'single' }); });
  const cdp = await context.newCDPSession(page);
  const finger = {
    at: { x: 0, y: 0 },
    async down(x, y) {
      this.at = { x, y };
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y, id: 1 }] });
    },
    // Moves in steps of 4 px, as a finger reports them, and in ten steps at most over
    // longer ways (each step is a round trip to the browser).
    async move(x, y) {
      const n = Math.min(10, Math.max(1, Math.ceil(Math.hypot(x - this.at.x, y - this.at.y) / 4)));
      const from = this.at;
      for (let i = 1; i <= n; i++) {
        const p = { x: from.x + ((x - from.x) * i) / n, y: from.y + ((y - from.y) * i) / n };
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: p.x, y: p.y, id: 1 }] });
      }
      this.at = { x, y };
    },
    async up() {
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    },
  };
  return { context, page, finger };
}

async function middle(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

const icon = (id) => `.desktop-icon[data-item-id="${id}"]`;
const position = (page, id) => page.evaluate((i) => { const p = Desktop.config.items[i].position; return [p.x, p.y]; }, id);

test('holding still for 1.2 s opens the icon menu at the finger; the release does not open the item', async () => {
  const { context, page, finger } = await signedIn();
  const p = await middle(page, icon('system-app:terminal'));
  await finger.down(p.x, p.y);
  await page.clock.runFor(450);
  assert.equal(await page.getAttribute(icon('system-app:terminal'), 'class'), 'desktop-icon is-drag-armed');
  await page.clock.runFor(700);
  assert.equal(await page.$('.ctx-menu'), null);
  await page.clock.runFor(100);
  await page.waitForSelector('.ctx-menu');
  const menu = await page.locator('.ctx-menu').boundingBox();
  assert.ok(Math.abs(menu.x - p.x) <= 2 && Math.abs(menu.y - p.y) <= 2, `menu at ${menu.x},${menu.y}, finger at ${p.x},${p.y}`);
  assert.equal(await page.getAttribute(icon('system-app:terminal'), 'class'), 'desktop-icon selected');
  await finger.up();
  await page.clock.runFor(50);
  assert.equal(await page.evaluate(() => WindowManager.has('terminal')), false);
  assert.ok(await page.$('.ctx-menu'));
  await h.screenshot(page, 'desktop-touch-menu');
  await page.keyboard.press('Escape');
  // A plain tap still opens the item. Down and up go back to back: the browser makes a
  // click of a tap only when the real time between them is short, and on a loaded
  // machine moving the page's clock in between can take longer than that.
  await finger.down(p.x, p.y);
  await finger.up();
  // The page's time moves only when the test moves it: step it until the window is there.
  await h.poll(async () => {
    await page.clock.runFor(50);
    return page.evaluate(() => WindowManager.has('terminal'));
  }, { timeout: 30000, what: 'the tapped item opened' });
  await context.close();
});

test('holding 0.5 s and then moving 20 px drags; no menu opens however long the finger rests', async () => {
  const { context, page, finger } = await signedIn();
  const before = await position(page, 'system-app:proxy');
  const p = await middle(page, icon('system-app:proxy'));
  await finger.down(p.x, p.y);
  await page.clock.runFor(500);
  await finger.move(p.x + 20, p.y);
  assert.notEqual(await page.evaluate(() => Desktop.dragState), null);
  assert.equal(await page.getAttribute(icon('system-app:proxy'), 'class').then((c) => c.includes('is-drag-armed')), false);
  // To the empty slot at the top of the sixth column, then resting there.
  const target = { x: 18 + 5 * 114 + 52, y: 22 + 52 };
  await finger.move(target.x, target.y);
  await page.clock.runFor(2000);
  assert.equal(await page.$('.ctx-menu'), null);
  await finger.up();
  await page.clock.runFor(50);
  assert.equal(await page.evaluate(() => Desktop.dragState), null);
  assert.notDeepEqual(before, [18 + 5 * 114, 22]);
  assert.deepEqual(await position(page, 'system-app:proxy'), [18 + 5 * 114, 22]);
  assert.equal(await page.evaluate(() => WindowManager.has('proxy')), false);
  await context.close();
});

test('a move before the press is armed is a swipe: no drag, no menu; a long swipe does not click', async () => {
  const { context, page, finger } = await signedIn();
  const before = await position(page, 'system-app:files');
  const p = await middle(page, icon('system-app:files'));
  // Ending 20 px away: the click that may follow is swallowed.
  await finger.down(p.x, p.y);
  await page.clock.runFor(100);
  await finger.move(p.x + 10, p.y);
  await page.clock.runFor(1500);
  assert.equal(await page.evaluate(() => Desktop.dragState), null);
  assert.equal(await page.$('.ctx-menu'), null);
  await finger.move(p.x + 20, p.y);
  await finger.up();
  assert.equal(await page.evaluate(() => Desktop.consumeSwallowedClick('click')), true);
  // Ending 8 px away: nothing is swallowed.
  await finger.down(p.x, p.y);
  await page.clock.runFor(100);
  await finger.move(p.x + 8, p.y);
  await page.clock.runFor(1500);
  await finger.up();
  assert.equal(await page.evaluate(() => Desktop.consumeSwallowedClick('click')), false);
  assert.deepEqual(await position(page, 'system-app:files'), before);
  await context.close();
});

test('folder items: a long press opens the item menu, a held press drags the item out onto the desktop', async () => {
  const { context, page, finger } = await signedIn();
  await page.evaluate(() => Desktop.open(Desktop.config.items.f));
  await page.waitForSelector('.folder-item[data-item-id="k1"]');
  const k1 = await middle(page, '.folder-item[data-item-id="k1"]');
  await finger.down(k1.x, k1.y);
  await page.clock.runFor(1250);
  await page.waitForSelector('.ctx-menu');
  assert.equal(await page.getAttribute('.folder-item[data-item-id="k1"]', 'class').then((c) => c.includes('selected')), true);
  await finger.up();
  await page.keyboard.press('Escape');
  const k2 = await middle(page, '.folder-item[data-item-id="k2"]');
  await finger.down(k2.x, k2.y);
  await page.clock.runFor(500);
  const target = { x: 18 + 8 * 114 + 52, y: 22 + 4 * 114 + 52 };
  await finger.move(target.x, target.y);
  await finger.up();
  await page.clock.runFor(50);
  const c = await page.evaluate(() => JSON.parse(JSON.stringify(Desktop.config)));
  assert.equal(c.items.k2.parentId, null);
  assert.deepEqual(c.order.f, ['k1']);
  assert.deepEqual([c.items.k2.position.x, c.items.k2.position.y], [18 + 8 * 114, 22 + 4 * 114]);
  await context.close();
});

test('with vorna.touchLongPress "OFF" a touch never drags and the long-touch context menu opens the icon menu', async () => {
  const { context, page, finger } = await signedIn({ off: true });
  assert.equal(await page.evaluate(() => VornaGesture.enabled()), false);
  const before = await position(page, 'system-app:share');
  const p = await middle(page, icon('system-app:share'));
  await finger.down(p.x, p.y);
  await page.clock.runFor(500);
  assert.equal(await page.getAttribute(icon('system-app:share'), 'class').then((c) => c.includes('is-drag-armed')), false);
  // A long sideways swipe over the desktop does not take the browser back either.
  const url = page.url();
  await finger.move(p.x + 200, p.y + 100);
  assert.equal(await page.evaluate(() => Desktop.dragState), null);
  await page.clock.runFor(1500);
  assert.equal(await page.$('.ctx-menu'), null);
  await finger.up();
  assert.equal(page.url(), url);
  assert.deepEqual(await position(page, 'system-app:share'), before);
  // The browser's own context-menu event of a long touch reaches the desktop.
  await page.evaluate(([x, y]) => {
    document.querySelector('.desktop-icon[data-item-id="system-app:share"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
  }, [p.x, p.y]);
  await page.waitForSelector('.ctx-menu');
  await context.close();
});

test('a mouse right click after a touch is never taken by the gesture', async () => {
  const { context, page, finger } = await signedIn();
  const p = await middle(page, icon('system-app:docker'));
  await finger.down(p.x, p.y);
  await finger.move(p.x + 30, p.y);
  await finger.up();
  await page.mouse.click(p.x, p.y, { button: 'right' });
  await page.waitForSelector('.ctx-menu');
  await context.close();
});

// The browser counts a swallowed click (a drag's release, a long press it took for a tap)
// as the first of a run, so the tap after it arrives as the second of a pair.
test('the click after a swallowed one opens the item once; a pair begun by a swallowed click is no double click', async () => {
  const { context, page } = await signedIn();
  const clicks = (id, kinds, single) => page.evaluate(([i, ks, one]) => {
    VornaSettings.get = () => ({ desktop_icon_open_mode: one ? 'single' : 'double' });
    const el = document.querySelector('.desktop-icon[data-item-id="' + i + '"]');
    Desktop.swallowClicks();
    ks.forEach(([type, detail]) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, detail })));
    return WindowManager.has(i.split(':')[1]);
  }, [id, kinds, single]);
  const cases = [
    // [item, events, single-click mode, opened]
    ['system-app:terminal', [['click', 1], ['click', 2]], true, true],
    ['system-app:files', [['click', 1], ['click', 2], ['dblclick', 2]], false, false],
    ['system-app:proxy', [['click', 1]], true, false],
  ];
  for (const [id, kinds, single, opened] of cases) {
    assert.equal(await clicks(id, kinds, single), opened, `${id} ${JSON.stringify(kinds)}`);
  }
  await context.close();
});
