// The dialog service on the desktop: answers of Escape and the close button, dialogs
// that belong to a window (inside it, below its title bar, gone with it), which dialog
// answers Escape when several windows have one, forms' required fields and submit
// rules, the folder-picker button, and where the first focus lands.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { openTestWindow, signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

async function signedIn(options = {}) {
  const context = await h.newContext(env.browser, env.server, Object.assign({ reducedMotion: 'reduce' }, options));
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  return { context, page };
}

// Starts a dialog in the page and keeps its promise's answer in window.__answers[name].
function start(page, name, fn) {
  return page.evaluate(`(() => {
    window.__answers = window.__answers || {};
    (${fn.toString()})().then((v) => { window.__answers[${JSON.stringify(name)}] = v; });
  })()`);
}

const answer = (page, name) => h.poll(async () => {
  const v = await page.evaluate((n) => (window.__answers && n in window.__answers ? { v: window.__answers[n] } : null), name);
  return v;
}, { what: `answer of ${name}` }).then((x) => x.v);

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.textContent || el.name || el.className) : null;
});

test('Escape and the close button give each kind its answer; confirm focuses its confirming button', async () => {
  const { context, page } = await signedIn();
  await start(page, 'confirm', () => Dialog.confirm('删除这个项目？', { global: true }));
  await page.waitForSelector('.dlg-overlay');
  await h.poll(async () => (await focused(page)) === '确定', { what: 'focus on 确定' });
  assert.deepEqual(await page.$$eval('.dlg-foot button', (els) => els.map((e) => [e.textContent, e.className])),
    [['取消', 'btn sm ghost'], ['确定', 'btn sm']]);
  assert.equal(await page.textContent('.dlg-head h3'), '确认');
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'confirm'), false);
  assert.equal(await page.$('.dlg-overlay'), null);

  await start(page, 'confirm2', () => Dialog.confirm('再问一次', { global: true, danger: true, okText: '删除' }));
  assert.equal(await page.getAttribute('.dlg-foot button:last-child', 'class'), 'btn sm danger');
  await page.click('.dlg-close');
  assert.equal(await answer(page, 'confirm2'), false);
  await start(page, 'prompt', () => Dialog.prompt('名称', { global: true, def: '旧名', select: true }));
  await page.waitForSelector('.dlg-input');
  await h.poll(() => page.evaluate(() => document.activeElement.classList.contains('dlg-input') &&
    document.activeElement.selectionStart === 0 && document.activeElement.selectionEnd === 2), { what: 'text selected' });
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'prompt'), null);
  await start(page, 'prompt2', () => Dialog.prompt('名称', { global: true }));
  await page.waitForSelector('.dlg-input');
  await page.fill('.dlg-input', '  新名字 ');
  await page.press('.dlg-input', 'Enter');
  assert.equal(await answer(page, 'prompt2'), '  新名字 ');
  await start(page, 'alert', () => Dialog.alert('完成', null, { title: '结果', global: true }));
  assert.equal(await page.textContent('.dlg-head h3'), '结果');
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'alert'), true);
  await start(page, 'icon', () => Dialog.confirmWithIcon({ global: true, message: '桌面图标', description: '将从桌面删除', icon: AppIcons.markup('files') }));
  assert.equal(await page.textContent('.dlg-head h3'), '确认删除');
  assert.equal(await page.textContent('.dlg-preview-name'), '桌面图标');
  assert.equal(await page.getAttribute('.dlg-foot button:last-child', 'class'), 'btn sm danger');
  await h.screenshot(page, 'dialog-confirm-with-icon');
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'icon'), false);
  await context.close();
});

test('a window dialog sits inside its window below the title bar and ends with its window', async () => {
  const { context, page } = await signedIn();
  await openTestWindow(page, 'host');
  await start(page, 'form', () => Dialog.form('新建', [{ key: 'name', label: '名称', required: true }], { host: 'host' }));
  await page.waitForSelector('.desktop-window[data-window-id="host"] > .dlg-overlay.dlg-overlay-window');
  const [win, bar, overlay, card] = await Promise.all([
    page.locator('.desktop-window[data-window-id="host"]').boundingBox(),
    page.locator('.desktop-window[data-window-id="host"] .desktop-window-titlebar').boundingBox(),
    page.locator('.dlg-overlay-window').boundingBox(),
    page.locator('.dlg-overlay-window .dlg-card').boundingBox(),
  ]);
  assert.equal(bar.height, 42);
  assert.equal(overlay.y, bar.y + bar.height, 'right below the title bar');
  assert.ok(card.x >= win.x && card.x + card.width <= win.x + win.width && card.y + card.height <= win.y + win.height);
  // The window's edges stay above the dialog, and its title bar still drags it.
  const z = await page.evaluate(() => [getComputedStyle(document.querySelector('.dlg-overlay-window')).zIndex,
    getComputedStyle(document.querySelector('[data-window-id="host"] .desktop-window-resize-e')).zIndex]);
  assert.deepEqual(z, ['30', '31']);
  await h.screenshot(page, 'dialog-in-window');
  // The first focus lands on the first field; a required empty field refuses.
  await h.poll(() => page.evaluate(() => document.activeElement.name === 'name'), { what: 'focus on the field' });
  await page.click('.dlg-foot button:last-child');
  assert.equal(await page.textContent('.dlg-form-error'), '请填写：名称');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  await page.keyboard.type('x');
  assert.equal(await page.textContent('.dlg-form-error'), '', 'input clears the error');
  // Closing the window answers the form with null.
  await page.evaluate(() => WindowManager.close('host'));
  assert.equal(await answer(page, 'form'), null);
  assert.equal(await page.$('.dlg-overlay'), null);
  await context.close();
});

test('Escape belongs to the top dialog, and only while its window is the active one', async () => {
  const { context, page } = await signedIn();
  await openTestWindow(page, 'w1', { window: { width: 500, height: 400 } });
  await openTestWindow(page, 'w2', { window: { width: 500, height: 400 } });
  await page.evaluate(() => { WindowManager.get('w1').applyRect({ left: 20, top: 20, width: 500, height: 400 }); WindowManager.get('w2').applyRect({ left: 700, top: 20, width: 500, height: 400 }); });
  await start(page, 'd1', () => Dialog.confirm('一', { host: 'w1' }));
  await start(page, 'd2', () => Dialog.confirm('二', { host: 'w2' }));
  // The top dialog (in w2) does not answer while w1 is active; w1's dialog is not on top.
  await page.evaluate(() => WindowManager.focus('w1'));
  await page.evaluate(() => document.querySelector('[data-window-id="w1"] .dlg-foot button').focus());
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dlg-overlay').count(), 2);
  await page.evaluate(() => WindowManager.focus('w2'));
  await page.evaluate(() => document.querySelector('[data-window-id="w2"] .dlg-foot button').focus());
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'd2'), false);
  await page.evaluate(() => WindowManager.focus('w1'));
  await page.evaluate(() => document.querySelector('[data-window-id="w1"] .dlg-foot button').focus());
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'd1'), false);

  // An element marked to handle Escape itself keeps it.
  await start(page, 'deferred', () => Dialog.custom('自定义', (body) => {
    const t = document.createElement('textarea');
    t.setAttribute('data-dialog-escape', 'defer');
    body.appendChild(t);
  }, [{ text: '好', value: 'ok' }], { host: 'w1', escValue: 'esc' }).promise);
  await page.waitForSelector('[data-window-id="w1"] textarea');
  await page.focus('[data-window-id="w1"] textarea');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dlg-overlay').count(), 1);
  await page.focus('[data-window-id="w1"] .dlg-foot button');
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'deferred'), 'esc');
  await context.close();
});

test('button handlers: a promise of false keeps the dialog, a promise of 5 answers 5; errors keep it open', async () => {
  const { context, page } = await signedIn();
  await start(page, 'handlers', () => Dialog.custom('按钮', null, [
    { text: 'keep', onClick: () => Promise.resolve(false) },
    { text: 'throw', onClick: () => { throw new Error('bad'); } },
    { text: 'reject', onClick: () => Promise.reject(new Error('worse')) },
    { text: 'five', onClick: () => Promise.resolve(5) },
  ], { global: true }).promise);
  for (const b of ['keep', 'throw', 'reject']) {
    await page.click(`.dlg-foot button:text-is("${b}")`);
    assert.equal(await page.locator('.dlg-overlay').count(), 1, b);
  }
  await page.click('.dlg-foot button:text-is("five")');
  assert.equal(await answer(page, 'handlers'), 5);

  // beforeClose may refuse; escClose false swallows Escape.
  await start(page, 'guarded', () => {
    let n = 0;
    return Dialog.custom('守卫', null, [{ text: '关', value: 'done' }], { global: true, escClose: false, beforeClose: () => ++n > 1 }).promise;
  });
  await page.keyboard.press('Escape');
  await page.click('.dlg-foot button');
  assert.equal(await page.locator('.dlg-overlay').count(), 1, 'the first close is refused');
  await page.click('.dlg-foot button');
  assert.equal(await answer(page, 'guarded'), 'done');
  await context.close();
});

test('forms: required checkbox, trimmed values, submit errors, warnings and the folder picker', async () => {
  const { context, page } = await signedIn();
  await start(page, 'form', () => Dialog.form('设置', [
    { key: 'path', label: '目录', browse: true, def: '/srv', warning: (v) => (v.startsWith('/tmp') ? '临时目录会被清理' : '') },
    { key: 'agree', label: '同意', type: 'checkbox', required: true },
    { key: 'kind', label: '类型', type: 'select', options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }], def: 'b' },
  ], {
    global: true, errorInFooter: true,
    submit: (values, setError) => {
      window.__submits = (window.__submits || 0) + 1;
      if (window.__submits === 1) throw new Error('服务器拒绝');
      if (window.__submits === 2) { setError('再试一次'); return false; }
      return true;
    },
  }));
  await page.waitForSelector('.dlg-input-with-action .btn');
  assert.equal(await page.textContent('.dlg-input-with-action .btn'), '浏览');
  assert.equal(await page.getAttribute('.dlg-foot .dlg-foot-message', 'role'), 'alert');
  // Without a folder picker the button says so.
  await page.evaluate(() => { delete window.DirectoryPicker; });
  await page.click('.dlg-input-with-action .btn');
  await page.waitForSelector('.dlg-overlay:nth-of-type(2), .dlg-overlay >> text=目录选择器不可用。');
  await page.keyboard.press('Escape');
  // With one, a chosen path replaces the value and counts as input.
  await page.evaluate(() => {
    window.DirectoryPicker = {
      RESULT: { SELECTED: 'selected', CANCELLED: 'cancelled', ERROR: 'error' },
      open: (o) => { window.__pickerArgs = o; return Promise.resolve({ status: 'selected', path: '/tmp/cache' }); },
    };
  });
  await page.click('.dlg-input-with-action .btn');
  await h.poll(async () => (await page.inputValue('[name="path"]')) === '/tmp/cache', { what: 'picked path' });
  assert.equal(await page.textContent('.dlg-field-warning'), '临时目录会被清理');
  assert.deepEqual(await page.evaluate(() => [window.__pickerArgs.initialPath, window.__pickerArgs.title]), ['/srv', '选择目录']);
  await page.click('.dlg-foot button:last-child');
  assert.equal(await page.textContent('.dlg-foot-message'), '请填写：同意');
  await page.check('[name="agree"]');
  await page.fill('[name="path"]', '  /data  ');
  await page.click('.dlg-foot button:last-child');
  await h.poll(async () => (await page.textContent('.dlg-foot-message')) === '服务器拒绝', { what: 'submit error' });
  assert.equal(await page.isEnabled('.dlg-foot button:last-child'), true, 'buttons enabled again');
  await page.click('.dlg-foot button:last-child');
  await h.poll(async () => (await page.textContent('.dlg-foot-message')) === '再试一次', { what: 'setError' });
  await page.click('.dlg-foot button:last-child');
  assert.deepEqual(await answer(page, 'form'), { path: '/data', agree: true, kind: 'b' });
  await context.close();
});

test('the first focus never steals the focus from an element the user already chose', async () => {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  const page = await h.newPage(context);
  await page.clock.install();
  await signIn(context, page, env.server);
  await page.waitForFunction(() => Desktop.loaded);
  await h.pauseClock(page);
  await start(page, 'c', () => Dialog.custom('两个字段', (body) => {
    body.innerHTML = '<input class="dlg-input" name="one"><input class="dlg-input" name="two">';
  }, [{ text: '好', value: 1 }], { global: true }).promise);
  // The user reaches the second field before the dialog's own first focus runs.
  await page.evaluate(() => document.querySelector('[name="two"]').focus());
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'two');
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'c'), null);
  // Without a user's choice, the focus selector wins, else the first field.
  await start(page, 'd', () => Dialog.custom('选择', (body) => {
    body.innerHTML = '<input class="dlg-input" name="one"><input class="dlg-input" name="two">';
  }, [{ text: '好', value: 1 }], { global: true, focus: '[name="two"]' }).promise);
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'two');
  await page.keyboard.press('Escape');
  assert.equal(await answer(page, 'd'), null);
  await context.close();
});

// Where a dialog's parts are: its card, head, body and footer buttons, and whether the
// body scrolls.
function dialogShape(page, title) {
  return page.evaluate((t) => {
    const card = [...document.querySelectorAll('.dlg-card')].find((c) => c.querySelector('.dlg-head h3').textContent === t);
    const box = (el) => { const r = el.getBoundingClientRect(); return { y: r.top, b: r.bottom }; };
    const body = card.querySelector('.dlg-body');
    return {
      card: box(card), head: box(card.querySelector('.dlg-head')), body: box(body), vh: innerHeight,
      scrolls: body.scrollHeight > body.clientHeight, cardScrolls: card.scrollHeight > card.clientHeight + 1,
      buttons: [...card.querySelectorAll('.dlg-foot button')].map((b) => ({ text: b.textContent, ...box(b) })),
    };
  }, title);
}

function assertButtonsInView(shape, where) {
  const info = `${where}: ${JSON.stringify(shape)}`;
  assert.ok(shape.buttons.length > 0, info);
  for (const b of shape.buttons) assert.ok(b.y >= shape.card.y && b.b <= shape.card.b + 0.5 && b.b <= shape.vh, info);
  assert.ok(shape.head.y >= 0 && shape.head.y >= shape.card.y - 0.5, info);
  assert.equal(shape.cardScrolls, false, info);
}

test('a dialog taller than its room scrolls its body and keeps its title and buttons in view, at both widths', async () => {
  const sizes = [
    { name: '1280', options: { viewport: { width: 1280, height: 800 } } },
    { name: '390', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true } },
  ];
  for (const size of sizes) {
    const { context, page } = await signedIn(size.options);
    // The web-site form of the application: at 1280 × 800 its buttons used to sit below the card.
    await page.evaluate(() => openDesktopApp('web'));
    await page.click('#wsNewButton');
    await page.waitForSelector('.dlg-card .dlg-head h3:text-is("新建站点")');
    let shape = await dialogShape(page, '新建站点');
    assertButtonsInView(shape, `${size.name} 新建站点`);
    assert.deepEqual(shape.buttons.map((b) => b.text), ['取消', '创建']);
    await h.screenshot(page, `dialog-web-new-${size.name}`);
    await page.click('.dlg-foot button:text-is("取消")');

    // A page dialog with far more text than the screen holds: the body scrolls to its end.
    await start(page, 'long', () => Dialog.alert(Array.from({ length: 200 }, (_, i) => `第 ${i + 1} 行`).join('\n'), '很长的说明', { global: true }));
    await page.waitForSelector('.dlg-card .dlg-head h3:text-is("很长的说明")');
    shape = await dialogShape(page, '很长的说明');
    assert.equal(shape.scrolls, true);
    assertButtonsInView(shape, `${size.name} long alert`);
    await page.$eval('.dlg-overlay:not(.dlg-overlay-window) .dlg-body', (b) => { b.scrollTop = b.scrollHeight; });
    assertButtonsInView(await dialogShape(page, '很长的说明'), `${size.name} long alert scrolled`);
    await page.click('.dlg-overlay:not(.dlg-overlay-window) .dlg-foot button');
    assert.equal(await answer(page, 'long'), true);
    await context.close();
  }
});
