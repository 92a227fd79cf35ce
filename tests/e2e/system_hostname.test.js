// The device-name card of the system window's settings page, against a stubbed host-name
// route: the input keeps letters, digits and hyphens only, an unchanged name (in other
// letter case) sends nothing, the confirmation, a 403 that keeps the session, a success,
// and leaving the page dropping an unsaved draft.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn, JSON_TYPE } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const HOSTNAME = /\/@admin\/api\/system\/hostname$/;
const WIN = '.desktop-window[data-window-id="system"]';
const INPUT = `${WIN} [data-hostname-input]`;

function envelope(status, data, msg) {
  return { status, contentType: JSON_TYPE, body: JSON.stringify(status === 200 ? { code: 0, data } : { code: status, msg }) };
}

test('device-name card with a stubbed host-name route', async () => {
  const context = await h.newContext(env.browser, env.server, { viewport: { width: 1600, height: 1000 }, reducedMotion: 'reduce' });
  const page = await h.newPage(context);
  try {
    await page.clock.install();
    await signIn(context, page, env.server);
    await page.waitForFunction(() => typeof openSystemModuleWindow === 'function' && window.Desktop && Desktop.loaded);
    await h.pauseClock(page);
    let status = { hostname: 'vorna-box', supported: true, reason: '', requires_restart: false, max_length: 63 };
    const posts = [];
    let answer = 403;
    await context.route(HOSTNAME, (route) => {
      if (route.request().method() !== 'POST') return route.fulfill(envelope(200, status));
      const body = JSON.parse(route.request().postData() || '{}');
      posts.push(body);
      if (answer !== 200) return route.fulfill(envelope(answer, null, 'hostname change requires elevated permission'));
      status = Object.assign({}, status, { hostname: body.hostname });
      return route.fulfill(envelope(200, status));
    });
    await page.evaluate(() => { location.hash = '#system/settings/system'; openDesktopApp('system'); systemRuntimeOpen('settings', 'system'); });
    await page.waitForSelector(INPUT);
    assert.equal(await page.inputValue(INPUT), 'vorna-box');
    assert.equal(await page.getAttribute(INPUT, 'maxlength'), '63');

    await page.fill(INPUT, '');
    await page.type(INPUT, 'a_b!c d');
    assert.equal(await page.inputValue(INPUT), 'abcd');

    await page.fill(INPUT, 'VORNA-BOX');
    await page.click(`${WIN} [data-hostname-save]`);
    assert.equal(await page.textContent(`${WIN} [data-hostname-message]`), '设备名称没有变化。');
    assert.equal(posts.length, 0);

    await page.fill(INPUT, 'new-name');
    await page.press(INPUT, 'Enter');
    await page.waitForSelector('.dlg-overlay .dlg-head h3');
    assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '修改系统设备名称');
    assert.match(await page.textContent('.dlg-overlay .dlg-body'), /从“vorna-box”修改为“new-name”吗？[\s\S]*修改后会立即应用到当前系统。/);
    await page.click('.dlg-overlay .dlg-foot button:text-is("确认修改")');
    await page.waitForSelector(`${WIN} [data-hostname-message="error"]`);
    assert.deepEqual(posts, [{ hostname: 'new-name' }]);
    assert.equal(await page.textContent(`${WIN} [data-hostname-message]`), '权限不足，无法修改系统设备名称。');
    assert.equal(await h.surface(page), 'desktopPage');

    answer = 200;
    await page.click(`${WIN} [data-hostname-save]`);
    await page.waitForSelector('.dlg-overlay .dlg-foot');
    await page.click('.dlg-overlay .dlg-foot button:text-is("确认修改")');
    await page.waitForSelector(`${WIN} [data-hostname-message="notice"]`);
    assert.equal(await page.textContent(`${WIN} [data-hostname-message]`), '系统设备名称已更新。');
    assert.equal(await page.inputValue(INPUT), 'new-name');
    await h.screenshot(page, 'system_hostname');

    // Leaving the page drops an unsaved draft.
    await page.fill(INPUT, 'draft-only');
    await page.evaluate(() => systemRuntimeOpen('settings', 'other'));
    await page.evaluate(() => systemRuntimeOpen('settings', 'system'));
    await page.waitForSelector(INPUT);
    assert.equal(await page.inputValue(INPUT), 'new-name');
    assert.equal(posts.length, 2);
    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource|40[13]|50[14]/.test(e)), []);
  } finally {
    await context.close();
  }
});
