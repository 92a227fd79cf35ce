// The authorization bridge in the browser: a backend page with a strict content
// security policy gets the bridge script with a nonce; the script runs, and the
// page's own fetch and XMLHttpRequest calls that carry Authorization also send
// X-Vorna-Authorization, which Vorna turns back into Authorization for the backend.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');

let backend;
const seen = [];

const env = useVorna({ vorna: { setupPassword: h.PASSWORD } }, {
  async prepare({ vorna }) {
    backend = http.createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      if (req.url.startsWith('/api/')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': "default-src 'self'" });
      res.end('<!doctype html><html><head><title>bridge</title></head><body>app</body></html>');
    });
    await new Promise((resolve) => backend.listen(0, '127.0.0.1', resolve));
    const admin = await adminClient(vorna);
    await admin('/backends', 'POST', {
      id: 'app', name: 'app', type: 'tcp', scheme: 'http', address: `127.0.0.1:${backend.address().port}`,
      auth_header_bridge: true, is_default: true, enabled: true,
    });
  },
});

test.after(() => {
  if (backend) backend.close();
});

test('page calls with Authorization reach the backend through the bridge', async () => {
  const context = await h.newContext(env.browser, env.vorna);
  const page = await context.newPage();
  const sent = [];
  page.on('request', (req) => sent.push({ url: req.url(), headers: req.headers() }));
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  await page.goto(`${env.vorna.url}/`);
  await h.poll(() => page.evaluate(() => window.__vornaAuthorizationBridgeInstalled === true),
    { what: 'the bridge script to run under the page policy' });
  assert.deepEqual(errors.filter((e) => /Content Security Policy/i.test(e)), []);

  await page.evaluate(async () => {
    await fetch('/api/fetch', { headers: { Authorization: 'Bearer f1' } });
    await new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', '/api/xhr');
      x.setRequestHeader('Authorization', 'Bearer x1');
      x.onloadend = resolve;
      x.send();
    });
    await fetch('/api/plain');
  });

  const byPath = (p) => sent.find((r) => new URL(r.url).pathname === p);
  assert.equal(byPath('/api/fetch').headers['x-vorna-authorization'], 'Bearer f1');
  assert.equal(byPath('/api/xhr').headers['x-vorna-authorization'], 'Bearer x1');
  assert.equal(byPath('/api/plain').headers['x-vorna-authorization'], undefined);

  const atBackend = (p) => seen.find((r) => r.url === p);
  assert.equal(atBackend('/api/fetch').headers.authorization, 'Bearer f1');
  assert.equal(atBackend('/api/fetch').headers['x-vorna-authorization'], undefined);
  assert.equal(atBackend('/api/xhr').headers.authorization, 'Bearer x1');
  await context.close();
});
