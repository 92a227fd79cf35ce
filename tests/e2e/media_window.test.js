// Media viewer windows opened through fmOpenFile (as the file manager does): the kind
// by extension, the image viewer's zoom limit, rotation and paging through the
// folder's images, a folder of two MP3s and an MP4 giving the audio play list, the
// video player, minimising pausing playback, and text files going to the editor.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');
const { makeFiles } = require('./lib/media');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-media-'));
const dir = path.join(home, 'media');
const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { HOME: home } } }, {
  prepare: () => makeFiles(dir, {
    // two.mp3 plays by itself when opened and outlasts the steps that look at it.
    'b.png': null, 'a.jpg': null, 'c.gif': null, 'one.mp3': null, 'two.mp3': { seconds: 60 }, 'clip.mp4': null, 'notes.txt': 'hi\n',
  }),
});
test.after(() => fs.rmSync(home, { recursive: true, force: true }));

async function desktop(viewport) {
  const context = await h.newContext(env.browser, env.server, viewport ? { viewport } : {});
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  return { context, page };
}
const sel = (kind, p) => `.desktop-window[data-window-id="${kind}:${encodeURIComponent(p)}"]`;

test('kinds by extension', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const got = await page.evaluate(() => ['a.PNG', 'x.heic', 'm.mov', 's.Flac', 'n.txt', 'noext', 'a.mp3?x=1'].map(fmPreviewKind));
  assert.deepEqual(got, ['image', 'image', 'video', 'audio', '', '', 'audio']);
  const heic = await page.evaluate(() => {
    const box = (brand, compat) => { const b = new Uint8Array(24); b.set([0, 0, 0, 24]); b.set([...'ftyp'].map((c) => c.charCodeAt(0)), 4);
      b.set([...brand].map((c) => c.charCodeAt(0)), 8); b.set([...compat].map((c) => c.charCodeAt(0)), 16); return b; };
    return [box('heic', 'mif1'), box('mif1', 'heic'), box('isom', 'mp41'), new Uint8Array(8)].map(mediaIsHeicBytes);
  });
  assert.deepEqual(heic, [true, true, false, false]);
  // The decoder comes through the page's vendor loader, as a page global, once.
  const loaded = await page.evaluate(async () => {
    const a = await mediaLoadHeicLib();
    const b = await mediaLoadHeicLib();
    return [typeof a, a === b, a === window.heic2any,
      [...document.scripts].filter((s) => /heic2any/.test(s.src)).map((s) => new URL(s.src).pathname.replace(/^.*\/vendor\//, ''))];
  });
  assert.deepEqual(loaded, ['function', true, true, ['npm/heic2any@0.0.4/dist/heic2any.min.js']]);
  await context.close();
});

test('image viewer: zoom to 8x, rotation, paging the folder images', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const p = path.join(dir, 'b.png');
  await page.evaluate((x) => fmOpenFile(x), p);
  const win = page.locator(sel('image', p));
  await win.waitFor();
  assert.equal(await win.locator('.desktop-window-title-label').textContent(), '图片预览：b.png');
  await page.waitForFunction((s) => { const i = document.querySelector(s + ' .media-image'); return i.complete && i.naturalWidth > 0; }, sel('image', p));
  await page.waitForFunction((s) => !document.querySelector(s + ' button[title="下一张"]').disabled, sel('image', p));
  for (let i = 0; i < 80; i++) await win.locator('button[title="放大"]').click();
  await win.locator('button[title="逆时针旋转"]').click();
  assert.equal(await win.locator('.media-reset').getAttribute('title'), '重置 (800%, -90deg)');
  const names = [];
  for (let i = 0; i < 3; i++) {
    await win.locator('button[title="下一张"]').click();
    names.push((await win.locator('.desktop-window-title-label').textContent()).replace('图片预览：', ''));
  }
  assert.deepEqual(names, ['c.gif', 'a.jpg', 'b.png']);
  assert.equal(await win.locator('.media-reset').getAttribute('title'), '重置 (800%, -90deg)');
  await h.screenshot(page, 'media-image');
  await context.close();
});

test('audio play list from the folder; minimising pauses; text goes to the editor', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const p = path.join(dir, 'two.mp3');
  await page.evaluate((x) => fmOpenFile(x), p);
  const win = page.locator(sel('audio', p));
  await win.waitFor();
  await win.locator('.media-playlist-toggle').click();
  await page.waitForFunction((s) => document.querySelectorAll(s + ' .media-playlist-item').length === 2, sel('audio', p));
  assert.deepEqual(await win.locator('.media-playlist-item').allTextContents(), ['one.mp3', 'two.mp3']);
  assert.equal(await win.locator('.media-playlist-item.is-active').textContent(), 'two.mp3');
  assert.equal(await win.locator('.media-playlist-toggle').getAttribute('title'), '收起列表');
  await win.locator('.media-audio-player .media-waveform').waitFor();
  assert.match(await win.locator('.media-status-text').textContent(), /^two\.mp3 \(2\/2\)/);

  const v = path.join(dir, 'clip.mp4');
  await page.evaluate((x) => fmOpenFile(x), v);
  const vw = page.locator(sel('video', v));
  await vw.locator('.plyr video').waitFor();
  // Looping, so only the minimising can pause it (an ended clip is paused too).
  await page.evaluate((s) => { const el = document.querySelector(s + ' video'); el.muted = true; el.loop = true; return el.play(); }, sel('video', v));
  await page.waitForFunction((s) => !document.querySelector(s + ' video').paused, sel('video', v));
  await vw.locator('.desktop-window-controls [data-action="minimize"]').click();
  await page.waitForFunction((s) => document.querySelector(s + ' video').paused, sel('video', v));

  await page.evaluate((x) => fmOpenFile(x), path.join(dir, 'notes.txt'));
  await page.locator(`.desktop-window[data-window-id="editor:${encodeURIComponent(path.join(dir, 'notes.txt'))}"]`).waitFor();
  await context.close();
});

test('at phone width the image viewer fits the screen', { skip: env.skip }, async () => {
  const { context, page } = await desktop({ width: 390, height: 844 });
  const p = path.join(dir, 'a.jpg');
  await page.evaluate((x) => fmOpenFile(x), p);
  const box = await page.locator(sel('image', p)).boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390.5, JSON.stringify(box));
  assert.equal((await h.overflow(page)).pageScrolls, false);
  await h.screenshot(page, 'media-image-phone');
  await context.close();
});

test('closing a video player loads the embedded blank video, not a missing file', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const blank = [];
  page.on('response', (r) => { if (r.url().endsWith('/blank.mp4')) blank.push({ status: r.status(), type: r.headers()['content-type'] }); });
  const v = path.join(dir, 'clip.mp4');
  await page.evaluate((x) => fmOpenFile(x), v);
  const vw = page.locator(sel('video', v));
  await vw.locator('.plyr video').waitFor();
  // Plyr swaps its blank video in when the player goes away, to release the file.
  await vw.locator('.desktop-window-controls [data-action="close"]').click();
  await h.poll(() => blank.length > 0, { what: 'the blank video requested' });
  // The browser asks for a range of it (206) or the whole (200).
  assert.ok(blank.every((b) => (b.status === 200 || b.status === 206) && b.type === 'video/mp4'), JSON.stringify(blank));
  const res = await fetch(`${env.server.url}/@admin/vendor/npm/plyr@3.7.8/dist/blank.mp4`);
  const body = Buffer.from(await res.arrayBuffer());
  assert.equal(body.subarray(4, 8).toString('latin1'), 'ftyp');
  assert.ok(body.length < 8192, `${body.length} bytes`);
  await context.close();
});
