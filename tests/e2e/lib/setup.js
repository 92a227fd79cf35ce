// The set-up that every browser test file shares: the Vorna instances the file needs
// (each on its own free loopback port with a fresh data directory), one headless
// Chromium, and stopping all of them after the file's last test. Call it once at the
// top level of a test file:
//
//   const env = useVorna({ server: { setupPassword: h.PASSWORD } });
//   test('...', async () => { const context = await h.newContext(env.browser, env.server); ... });
//
// Each key of `instances` becomes a property of `env` holding that instance, started
// with the options of harness.startVorna, in the order given. `requires` lists admin
// API paths (with the feature's name) that the first instance must know: when one
// answers 404 (this build lacks the feature), `env.skip` holds the reason and the
// file's tests skip themselves.
// `prepare(env)` runs once the instances answer, for a file's own set-up steps (the
// test runner starts top-level before-hooks side by side, so a second hook could not
// rely on the instances).
'use strict';

const test = require('node:test');
const h = require('./harness');

function useVorna(instances = {}, { requires = [], prepare = null } = {}) {
  const env = { browser: null, skip: false };
  const names = Object.keys(instances);

  test.before(async () => {
    for (const name of names) env[name] = await h.startVorna(instances[name]);
    const first = names.length ? env[names[0]] : null;
    for (const { path, feature } of requires) {
      const { status } = await h.probe(first, path);
      if (status === 404) {
        env.skip = `this build has no ${feature} (${path} answered ${status})`;
        break;
      }
    }
    if (prepare && !env.skip) await prepare(env);
    env.browser = await h.launchBrowser();
  });

  test.after(async () => {
    if (env.browser) await env.browser.close();
    for (const name of names.slice().reverse()) {
      if (env[name]) await env[name].stop();
    }
  });

  return env;
}

// The admin API of an instance for a test's own set-up steps, outside the browser:
// logs in with the password and answers a function (path, method, body) that sends
// one request with that session and resolves with the envelope's data (it throws
// with the status and message on any other status). `base` is the admin base path.
async function adminClient(server, password = h.PASSWORD, base = '/@admin') {
  const api = `${server.url}${base}/api`;
  const login = await fetch(`${api}/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password }),
  });
  if (login.status !== 200) throw new Error(`login failed: ${login.status} ${await login.text()}`);
  const cookie = login.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
  return async (path, method = 'GET', body) => {
    const headers = { Cookie: cookie };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(`${api}${path}`, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    try { return JSON.parse(text).data; } catch (_) { return undefined; }
  };
}

const REMOTE_LINK = { path: '/remote/status', feature: 'remote link' };

module.exports = { useVorna, adminClient, REMOTE_LINK };
