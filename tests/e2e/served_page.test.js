// The admin page as the server sends it: placeholders filled in, headers, every file
// that the page names is there, and the product icon.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

const base = process.env.VORNA_E2E_URL;
const skip = base ? false : 'VORNA_E2E_URL is not set (run through tests/e2e/run.sh)';

test('index.html: version, base path, no placeholders left, headers', { skip }, async () => {
  for (const p of ['/@admin/', '/@admin/index.html']) {
    const res = await fetch(base + p);
    assert.equal(res.status, 200, p);
    assert.match(res.headers.get('content-type'), /^text\/html; charset=utf-8$/i);
    assert.equal(res.headers.get('cache-control'), 'no-store');
    const csp = res.headers.get('content-security-policy') || '';
    assert.match(csp, /^default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'/);
    const html = await res.text();
    assert.ok(!html.includes('{{'), 'no placeholder left');
    assert.ok(html.includes('<body data-version="2.7.122">'));
    assert.ok(html.includes('var raw = "/@admin";'));
    assert.ok(html.includes('v2.7.122'));
  }
  const redirect = await fetch(base + '/@admin', { redirect: 'manual' });
  assert.equal(redirect.status, 301);
  assert.equal(new URL(redirect.headers.get('location'), base).pathname, '/@admin/');
});

test('every file the page names is served', { skip }, async () => {
  const html = await (await fetch(base + '/@admin/')).text();
  const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  const own = refs.filter((r) => !/^vendor\//.test(r));
  assert.equal(own.filter((r) => r.startsWith('js/')).length, 29);
  for (const r of own) {
    // Own files carry a version token: an eight-digit date and a lower-case letter.
    assert.match(r, /\?v=\d{8}[a-z]$/, r);
  }
  assert.equal(refs.filter((r) => r.startsWith('vendor/')).length, 5);
  for (const r of refs) {
    const res = await fetch(`${base}/@admin/${r}`);
    assert.equal(res.status, 200, r);
    await res.arrayBuffer();
  }
  const body = html.slice(html.indexOf('<body'));
  const order = [...body.matchAll(/<script src="([^"?]+)/g)].map((m) => m[1]);
  assert.deepEqual(order.slice(0, 4), [
    'vendor/npm/@xterm/xterm@5.5.0/lib/xterm.js', 'vendor/npm/@xterm/addon-fit@0.10.0/lib/addon-fit.js',
    'vendor/npm/@xterm/addon-serialize@0.13.0/lib/addon-serialize.js', 'js/directory-picker.js',
  ]);
  assert.equal(order[12], 'js/common.js');
  assert.equal(order[19], 'vendor/npm/monaco-editor@0.52.2/min/vs/loader.js');
  assert.equal(order[31], 'js/taskbar.js');
  assert.equal(order.length, 32);
});

test('icon.png is a 256 x 256 RGBA PNG', { skip }, async () => {
  const res = await fetch(base + '/@admin/icon.png');
  assert.equal(res.status, 200);
  const buf = Buffer.from(await res.arrayBuffer());
  assert.equal(buf.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  assert.equal(buf.subarray(12, 16).toString('ascii'), 'IHDR');
  assert.equal(buf.readUInt32BE(16), 256);
  assert.equal(buf.readUInt32BE(20), 256);
  assert.equal(buf[24], 8, 'bit depth');
  assert.equal(buf[25], 6, 'colour type RGBA');
});

void h;
