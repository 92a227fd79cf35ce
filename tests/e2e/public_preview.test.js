// Preview windows of the public share pages: the scripts and style sheet that the
// page names, the image window paging through the folder's images only, zoom and
// rotation, the player window with Plyr from vendor/ (and the browser's own controls
// when it is missing), press-and-hold at 2x, the audio play list, the read-only code
// editor with its language, ?open=, Escape, dragging, and narrow screens.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');
const { makeFiles } = require('./lib/media');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-preview-'));
const folder = path.join(home, 'gallery');
const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { HOME: home } } }, {
  prepare: async (e) => {
    makeFiles(folder, {
      // The songs play by themselves and outlast the steps that look at the playing one
      // (a two-second song could end, and the list move on, on a loaded machine).
      'a.png': null, 'b.jpg': null, 'c.gif': null, 'clip.mp4': null, 'song1.mp3': { seconds: 60 }, 'song2.mp3': { seconds: 60 },
      Dockerfile: 'FROM debian:12\nRUN echo hi\n',
      'notes.conf': '[main]\nkey = value\n',
    });
    const api = await adminClient(e.server);
    const data = await api('/shares', 'POST', { paths: [folder], enabled: true, name: 'gallery' });
    e.share = `${e.server.url}/@share/${data.share.token}/`;
    const single = await api('/shares', 'POST', { paths: [path.join(folder, 'a.png')], enabled: true, name: 'a.png' });
    e.single = `${e.server.url}/@share/${single.share.token}/`;
  },
});
test.after(() => fs.rmSync(home, { recursive: true, force: true }));

async function openShare(context, query = '') {
  const page = await h.newPage(context);
  await page.goto(env.share + query);
  await page.waitForFunction(() => window.PublicPreview && window.PreviewCore && window.MediaPlayerRuntime);
  return page;
}

function trigger(page, name) {
  return page.locator(`a[data-public-preview][data-preview-name="${name}"]`);
}

const windows = (page) => page.locator('.public-preview-layer:not(.is-closing) .public-preview-window');

test('the page loads its preview scripts, style sheet and icon', { skip: env.skip }, async () => {
  const context = await h.newContext(env.browser, env.server);
  const failed = [];
  context.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  const page = await openShare(context);
  assert.deepEqual(failed, []);
  await page.goto(env.single);
  await page.waitForFunction(() => window.PublicPreview);
  assert.deepEqual(failed, []);
  const icon = await page.$eval('img.share-file-icon', (img) => img.complete && img.naturalWidth > 0);
  assert.ok(icon, 'the image file-type icon is drawn');
  assert.ok(await page.evaluate(() => [...document.styleSheets].some((s) => /\/@vorna\/public\/css\/preview-core\.css/.test(s.href) && s.cssRules.length > 20)));
  assert.deepEqual(context.foreign, []);
  await context.close();
});

test('image window: pages the three images only, zooms to 8x, rotates, Escape', { skip: env.skip }, async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await openShare(context);
  await trigger(page, 'b.jpg').click();
  await assert.doesNotReject(windows(page).first().waitFor());
  const img = page.locator('.public-preview-image-stage img');
  const shown = async () => decodeURIComponent(new URL(await img.getAttribute('src'), env.share).pathname.split('/').pop());
  assert.equal(await shown(), 'b.jpg');
  const seen = [];
  for (let i = 0; i < 3; i++) {
    await page.click('button[title="下一张"]');
    seen.push(await shown());
  }
  assert.deepEqual(seen, ['c.gif', 'a.png', 'b.jpg']);
  await page.waitForFunction(() => {
    const i = document.querySelector('.public-preview-image-stage img');
    return i.complete && i.naturalWidth > 0;
  });
  for (let i = 0; i < 80; i++) await page.click('button[title="放大"]', { noWaitAfter: true }).catch(() => {});
  const reset = page.locator('.public-preview-image-reset');
  assert.equal(await reset.getAttribute('title'), '重置 (800%, 0deg)');
  await page.click('button[title="顺时针旋转"]');
  await page.click('button[title="顺时针旋转"]');
  await page.click('button[title="逆时针旋转"]');
  assert.equal(await reset.getAttribute('title'), '重置 (800%, 90deg)');
  assert.match(await img.evaluate((e) => e.style.transform), /scale\(8(\.0+)?\) rotate\(90deg\)/);
  await reset.click();
  assert.equal(await reset.getAttribute('title'), '重置 (100%, 0deg)');
  // Arrow keys page while the stage holds the focus.
  await page.focus('.public-preview-image-stage');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await shown(), 'a.png');

  // A second window lies above the first; Escape with nothing focused closes the newest.
  await trigger(page, 'c.gif').dispatchEvent('click');
  await page.waitForFunction(() => document.querySelectorAll('.public-preview-layer').length === 2);
  const z = await page.$$eval('.public-preview-layer', (ls) => ls.map((l) => Number(l.style.zIndex)));
  assert.ok(z[1] > z[0]);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('.public-preview-layer').length === 1);
  assert.equal(await page.locator('.public-preview-title').textContent(), 'a.png');
  // Escape inside a window closes that window.
  await page.focus('.public-preview-close');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.public-preview-layer') &&
    !document.body.classList.contains('public-preview-open'));
  await h.screenshot(page, 'public-preview-image');
  assert.deepEqual(page.consoleErrors, []);
  await context.close();
});

test('dragging stops at the viewport edge; ?open= opens maximised', { skip: env.skip }, async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await openShare(context);
  await trigger(page, 'a.png').click();
  const win = windows(page).first();
  await win.waitFor();
  // The window scales in as it opens; its box is measured once it stands still.
  await win.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  const box = await page.locator('.public-preview-title').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + 2000, box.y + 10, { steps: 5 });
  await page.mouse.up();
  const r = await win.boundingBox();
  assert.equal(Math.round(r.x + r.width), 1280);
  await context.close();

  const c2 = await h.newContext(env.browser, env.server);
  const p2 = await openShare(c2, '?open=clip.mp4');
  await p2.locator('.public-preview-window.is-maximized').waitFor();
  assert.equal(await p2.locator('.public-preview-maximize').getAttribute('title'), '还原');
  await p2.close();
  const p3 = await openShare(c2, '?open=missing.png');
  await new Promise((res) => setTimeout(res, 300));
  assert.equal(await p3.locator('.public-preview-layer').count(), 0);
  await c2.close();
});

test('video plays through Plyr from vendor/, hold speeds it to 2x', { skip: env.skip }, async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await openShare(context);
  await trigger(page, 'clip.mp4').click();
  await page.locator('.public-preview-video-stage .plyr').waitFor();
  assert.ok(context.requests.some((r) => /\/@vorna\/public\/vendor\/npm\/plyr@3\.7\.8\/dist\/plyr\.min\.js/.test(r.url)));
  // Looping: the three-second clip must still be playing when the hold is released,
  // however long the steps in between take.
  await page.evaluate(() => { const v = document.querySelector('video.media-plyr-video'); v.muted = true; v.loop = true; return v.play(); });
  await page.waitForFunction(() => /正在播放/.test(document.querySelector('.public-preview-media-status').textContent));
  assert.match(await page.locator('.public-preview-media-status').textContent(), /^clip\.mp4 \(1\/1\) · 正在播放$/);
  const vb = await page.locator('.public-preview-video-stage .plyr').boundingBox();
  await page.mouse.move(vb.x + vb.width / 2, vb.y + vb.height / 3);
  await page.mouse.down();
  await page.locator('.media-hold-speed-indicator').waitFor();
  assert.equal(await page.locator('.media-hold-speed-indicator').textContent(), '2x');
  assert.equal(await page.evaluate(() => document.querySelector('video').playbackRate), 2);
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('.media-hold-speed-indicator'));
  const after = await page.evaluate(() => ({ rate: document.querySelector('video').playbackRate, paused: document.querySelector('video').paused }));
  assert.deepEqual(after, { rate: 1, paused: false });
  await h.screenshot(page, 'public-preview-video');
  await page.click('.public-preview-close');
  await page.waitForFunction(() => !document.querySelector('.public-preview-layer'));
  assert.deepEqual(context.foreign, []);
  await context.close();
});

test('without Plyr the video gets the browser controls; audio list and waveform', { skip: env.skip }, async () => {
  const context = await h.newContext(env.browser, env.server);
  await context.route(/plyr\.min\.js/, (route) => route.fulfill({ status: 404, body: 'gone' }));
  const page = await openShare(context);
  await trigger(page, 'clip.mp4').click();
  await page.waitForFunction(() => {
    const v = document.querySelector('video.media-plyr-video');
    return v && v.controls && !document.querySelector('.plyr');
  });
  await page.click('.public-preview-close');
  await page.waitForFunction(() => !document.querySelector('.public-preview-layer'));

  await trigger(page, 'song1.mp3').click();
  await page.locator('.media-audio-player .media-waveform').waitFor();
  await page.click('.public-preview-playlist-toggle');
  const items = await page.locator('.public-preview-playlist-item').allTextContents();
  assert.deepEqual(items, ['song1.mp3', 'song2.mp3']);
  assert.equal(await page.locator('.public-preview-playlist-toggle').getAttribute('title'), '收起列表');
  await page.waitForFunction(() => /已就绪|正在播放|自动播放/.test(document.querySelector('.public-preview-media-status').textContent));
  await page.locator('.public-preview-playlist-item').nth(1).click();
  await page.waitForFunction(() => /^song2\.mp3 \(2\/2\)/.test(document.querySelector('.public-preview-media-status').textContent));
  assert.equal(await page.locator('.public-preview-playlist-item.is-active').textContent(), 'song2.mp3');
  assert.equal(await page.locator('.media-audio-rate').textContent(), '1x');
  await page.click('.media-audio-rate');
  assert.equal(await page.locator('.media-audio-rate').textContent(), '1.25x');
  await context.close();
});

test('text opens read-only in the code editor with the detected language', { skip: env.skip }, async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await openShare(context);
  await trigger(page, 'Dockerfile').click();
  await page.locator('.public-preview-monaco-host .monaco-editor').waitFor({ timeout: 20000 });
  assert.equal(await page.locator('.public-preview-monaco-host').getAttribute('data-language'), 'dockerfile');
  assert.deepEqual(await page.locator('.public-preview-title-toggle').allTextContents(), ['连选', '地图', '换行']);
  await page.click('[data-preview-control="wrap"]');
  assert.equal(await page.locator('[data-preview-control="wrap"]').getAttribute('aria-pressed'), 'true');
  const cases = [
    ['Dockerfile', '', 'dockerfile'],
    ['nginx.conf', '', 'ini'],
    ['app.conf', '', 'ini'],
    ['run', '#!/usr/bin/env python\nprint(1)\n', 'python'],
    ['run', '#!/usr/bin/env python3\nprint(1)\n', 'plaintext'],
    ['job', '#!/bin/bash\n', 'shell'],
    ['x.tsx', '', 'typescript'],
    ['README', 'plain words', 'plaintext'],
  ];
  const got = await page.evaluate((cs) => cs.map(([n, c]) => window.PublicPreview.detectLanguage(window.monaco, n, c)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  await context.close();
});

for (const width of [600, 390]) {
  test(`at ${width} px a new window opens maximised and fits`, { skip: env.skip }, async () => {
    const context = await h.newContext(env.browser, env.server, { viewport: { width, height: 800 }, hasTouch: true, isMobile: width < 500 });
    const page = await openShare(context);
    await trigger(page, 'a.png').click();
    await page.locator('.public-preview-window.is-maximized').waitFor();
    // Measured once the opening animation (a slight scale) has ended.
    await page.waitForFunction(() => document.querySelector('.public-preview-window').getAnimations().length === 0);
    const box = await windows(page).first().boundingBox();
    assert.deepEqual([box.x, box.y, Math.round(box.width)], [0, 0, width]);
    await page.click('.public-preview-maximize');
    const r = await windows(page).first().boundingBox();
    assert.ok(r.width <= width - 24, `restored width ${r.width}`);
    const o = await h.overflow(page);
    assert.equal(o.pageScrolls, false);
    await h.screenshot(page, `public-preview-${width}`);
    await context.close();
  });
}
