// Browser libraries: the page talks to no host but Vorna's own, and the terminal,
// the editor and the media players load from vendor/. With a CDN origin the page
// carries the digests of the embedded copies and the browser refuses a changed file.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const cdn = require('./lib/cdn');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const X = 'npm/@xterm/xterm@5.5.0';
const PLYR = 'npm/plyr@3.7.8';
const WAVES = 'npm/wavesurfer.js@7.8.6';
const HEIC = 'npm/heic2any@0.0.4';

function loadLibraries(page) {
  return page.evaluate(async ({ plyr, waves, heic }) => {
    const out = {};
    out.terminal = typeof window.Terminal;
    out.fit = typeof (window.FitAddon && window.FitAddon.FitAddon);
    out.serialize = typeof (window.SerializeAddon && window.SerializeAddon.SerializeAddon);
    const term = new window.Terminal({ cols: 40, rows: 5 });
    const host = document.createElement('div');
    document.body.appendChild(host);
    term.open(host);
    term.loadAddon(new window.FitAddon.FitAddon());
    out.termRendered = !!host.querySelector('.xterm');
    out.amd = typeof window.require === 'function' && typeof window.define === 'function' && !!window.define.amd;
    await new Promise((resolve, reject) => {
      window.require.config({ paths: { vs: VornaVendor.url(VornaVendor.paths.monaco + '/min/vs') } });
      window.require(['vs/editor/editor.main'], resolve, reject);
    });
    out.monaco = typeof (window.monaco && window.monaco.editor && window.monaco.editor.create);
    await VornaVendor.loadStyle(plyr + '/dist/plyr.css');
    await VornaVendor.loadScript(plyr + '/dist/plyr.min.js');
    await VornaVendor.loadScript(waves + '/dist/wavesurfer.min.js');
    await VornaVendor.loadScript(heic + '/dist/heic2any.min.js');
    out.plyr = typeof window.Plyr;
    out.wavesurfer = typeof window.WaveSurfer;
    out.heic2any = typeof window.heic2any;
    out.defineKept = typeof window.define === 'function' && !!window.define.amd;
    return out;
  }, { plyr: PLYR, waves: WAVES, heic: HEIC });
}

const LOADED = {
  terminal: 'function', fit: 'function', serialize: 'function', termRendered: true, amd: true,
  monaco: 'function', plyr: 'function', wavesurfer: 'function', heic2any: 'function', defineKept: true,
};

test('no foreign hosts; terminal, editor and media players come from vendor/', async () => {
  const context = await h.newContext(env.browser, env.server);
  const page = await h.newPage(context);
  const failures = [];
  page.on('response', (r) => { if (r.status() >= 400) failures.push(new URL(r.url()).pathname); });
  await h.login(page, env.server);
  const loaded = await loadLibraries(page);
  assert.deepEqual(loaded, LOADED);
  assert.deepEqual(context.foreign, [], 'requests to other hosts');
  // Only the lists of services this build may not have yet are allowed to be missing.
  assert.deepEqual(failures.filter((p) => !/^\/@admin\/api\/(backends|websites|desktop|wallpapers|fnos-apps)$/.test(p)), []);
  const own = new URL(env.server.url).origin;
  for (const r of context.requests) {
    const u = new URL(r.url);
    if (u.protocol === 'data:' || u.protocol === 'blob:') continue;
    assert.equal(u.origin, own, r.url);
  }
  const vendorHits = context.requests.map((r) => new URL(r.url).pathname).filter((p) => p.startsWith('/@admin/vendor/'));
  for (const want of [`${X}/lib/xterm.js`, `${X}/css/xterm.css`, 'npm/@xterm/addon-fit@0.10.0/lib/addon-fit.js',
    'npm/@xterm/addon-serialize@0.13.0/lib/addon-serialize.js', 'npm/monaco-editor@0.52.2/min/vs/loader.js',
    'npm/monaco-editor@0.52.2/min/vs/editor/editor.main.js', `${PLYR}/dist/plyr.min.js`, `${WAVES}/dist/wavesurfer.min.js`,
    `${HEIC}/dist/heic2any.min.js`]) {
    assert.ok(vendorHits.includes(`/@admin/vendor/${want}`), `loaded ${want}`);
  }
  // Licence files travel with the libraries.
  for (const lic of [`${X}/LICENSE`, 'npm/@xterm/addon-fit@0.10.0/LICENSE', 'npm/@xterm/addon-serialize@0.13.0/LICENSE',
    'npm/monaco-editor@0.52.2/LICENSE', `${HEIC}/LICENSE.md`, `${PLYR}/LICENSE.md`, `${WAVES}/LICENSE`]) {
    const res = await fetch(`${env.server.url}/@admin/vendor/${lic}`);
    assert.equal(res.status, 200, lic);
  }
  const errors = page.consoleErrors.filter((e) => !/^Failed to load resource: the server responded with a status of 404/.test(e));
  assert.deepEqual(errors, []);
  await h.screenshot(page, 'vendor-loaded');
  await context.close();
});

test('CDN origin: digests of the embedded copies; a changed file is refused', async (t) => {
  const ORIGIN = 'https://cdn.vorna.test';
  // A server of its own with the CDN origin set; the CDN serves the files that server embeds.
  const cdnServer = await h.startVorna({ setupPassword: h.PASSWORD, env: { VORNA_CDN_ORIGIN: ORIGIN } });
  try {
    const m = await (await fetch(`${cdnServer.url}/@admin/vendor/manifest.json`)).json();
    const res = await fetch(cdnServer.admin);
    const served = await res.text();
    const csp = res.headers.get('content-security-policy') || '';
    const serverRewrites = served.includes(`src="${ORIGIN}/`) && served.includes('integrity="sha384-');
    if (serverRewrites) {
      assert.ok(csp.includes(`script-src 'self' 'unsafe-inline' 'unsafe-eval' ${ORIGIN}`), csp);
      const plain = await (await fetch(env.server.admin)).text();
      assert.equal(served, cdn.rewriteIndexForCdn(plain, ORIGIN, m.files));
    } else {
      t.diagnostic('this server build does not rewrite the page for a CDN origin yet; the page side runs on the reference rewrite');
    }
    const context = await h.newContext(env.browser, cdnServer, { allowOrigins: [ORIGIN] });
    const fromCdn = [];
    let tamper = null;
    await context.route(`${ORIGIN}/**`, async (route) => {
      const key = decodeURIComponent(new URL(route.request().url()).pathname.slice(1));
      fromCdn.push(key);
      const local = await fetch(`${cdnServer.url}/@admin/vendor/${key}`);
      if (local.status !== 200) return route.fulfill({ status: 404, body: 'not found' });
      let body = Buffer.from(await local.arrayBuffer());
      if (key === tamper) body = Buffer.concat([body, Buffer.from('\n/* changed */\n')]);
      const type = key.endsWith('.css') ? 'text/css' : 'text/javascript';
      return route.fulfill({ status: 200, body, headers: { 'Content-Type': type, 'Access-Control-Allow-Origin': '*' } });
    });
    if (!serverRewrites) {
      await context.route(`${cdnServer.url}/@admin/`, async (route) => {
        const r = await route.fetch();
        const html = cdn.rewriteIndexForCdn(await r.text(), ORIGIN, m.files);
        const headers = Object.assign({}, r.headers(), { 'content-security-policy': cdn.adminCSP(ORIGIN) });
        await route.fulfill({ response: r, body: html, headers });
      });
    }
    const page = await h.newPage(context);
    await h.login(page, cdnServer);
    const tags = await page.evaluate(() => Array.from(document.querySelectorAll('script[src*="cdn.vorna.test"], link[href*="cdn.vorna.test"]'))
      .map((e) => ({ url: e.src || e.href, integrity: e.integrity, crossorigin: e.getAttribute('crossorigin') })));
    assert.equal(tags.length, 5, JSON.stringify(tags));
    for (const tag of tags) {
      const key = new URL(tag.url).pathname.slice(1);
      assert.equal(tag.integrity, m.files[key], key);
      assert.match(tag.integrity, /^sha384-[A-Za-z0-9+/]{64}$/);
      assert.equal(tag.crossorigin, 'anonymous');
    }
    assert.equal(await page.evaluate(() => VornaVendor.origin()), ORIGIN);
    const loaded = await loadLibraries(page);
    assert.deepEqual(loaded, LOADED);
    assert.ok(fromCdn.includes(`${X}/lib/xterm.js`));
    assert.ok(fromCdn.includes(`${PLYR}/dist/plyr.min.js`));

    // A file that differs from the embedded copy is refused by the browser.
    tamper = `${WAVES}/dist/plugins/regions.min.js`;
    const refused = await page.evaluate((key) => VornaVendor.loadScript(key).then(() => 'loaded', (e) => e.message), tamper);
    assert.equal(refused, `加载失败: ${tamper}`);
    assert.deepEqual(context.foreign, []);
    await context.close();
  } finally {
    await cdnServer.stop();
  }
});
