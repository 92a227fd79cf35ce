// A stand-in of the app store's admin routes (the merged catalogue list, one entry,
// its install and icon, and the subscribed sources) kept in memory by the test and
// answering the routes' shapes. Nothing here looks up or fetches a name: the entries'
// addresses are only data.
'use strict';

const JSON_TYPE = 'application/json; charset=utf-8';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// `store.apps` (onlineAppView records; an entry with a `sourceKey` is listed while that
// source is enabled), `store.sources` (appSourceView rows), `store.calls` ("METHOD
// /path" with a parsed body), `store.list` (extra members of the list answer, such as
// `refreshWarning`), `store.details` (members a detail answer adds over the list
// entry), `store.onInstall(state)` (told of every install), `store.warning` (the install
// answer's start-up warning), `store.credentials` (the install answer's drawn credentials, name ->
// value) and `store.hooks` ("METHOD /path" -> handler answering one route instead).
async function fakeStore(context, { apps = [], sources = [], limit = 20 } = {}) {
  const store = {
    apps: apps.map((a) => Object.assign({}, a)), sources: sources.map((s) => Object.assign({}, s)), limit,
    calls: [], list: {}, details: {}, hooks: {},
  };
  const send = (route, status, body) => route.fulfill({ status, contentType: JSON_TYPE, body: JSON.stringify(body) });
  const ok = (route, data) => send(route, 200, { code: 0, data });
  const fail = (route, status, msg) => send(route, status, { code: status, msg });
  const enabled = (key) => store.sources.some((s) => s.key === key && s.enabled !== false);
  const listed = () => store.apps.filter((a) => !a.sourceKey || enabled(a.sourceKey));
  const listAnswer = () => Object.assign({
    apps: listed(), refreshedAt: '2026-12-16T08:30:00Z', source: 'Online application source', fromCache: false,
  }, store.list);
  const payload = () => ({ sources: store.sources, limit: store.limit });

  const record = (route, prefix) => {
    const req = route.request();
    const url = new URL(req.url());
    const call = { method: req.method(), path: url.pathname.replace(prefix, ''), body: req.postData() ? JSON.parse(req.postData()) : undefined };
    store.calls.push(call);
    return call;
  };

  await context.route(/\/@admin\/api\/casaos(\/.*)?(\?.*)?$/, async (route) => {
    const call = record(route, /^.*\/@admin\/api\/casaos/);
    const hook = store.hooks[`${call.method} ${call.path}`];
    if (hook) return hook(route, call, { ok, fail });
    if (call.path === '/apps' && call.method === 'GET') return ok(route, listAnswer());
    if (call.path === '/refresh' && call.method === 'POST') return ok(route, listAnswer());
    const m = call.path.match(/^\/apps\/([^/]+)(?:\/([a-z]+))?$/);
    const id = m ? decodeURIComponent(m[1]) : '';
    const app = listed().find((a) => a.sourceId === id);
    if (!app) return fail(route, 404, '未找到在线应用');
    if (!m[2] && call.method === 'GET') return ok(route, Object.assign({}, app, store.details[id] || {}));
    if (m[2] === 'icon' && call.method === 'GET') return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    if (m[2] === 'install' && call.method === 'POST') {
      app.installed = true;
      const state = { schema: 1, id: app.internalId, name: app.name, version: app.version, runtime: 'docker', listen: 'socket', openPath: '/', status: 'running' };
      app.installedState = state;
      if (store.onInstall) store.onInstall(state);
      return ok(route, Object.assign({ app, state }, store.warning ? { warning: store.warning } : {},
        store.credentials ? { credentials: store.credentials } : {}));
    }
    return fail(route, 405, 'method not allowed');
  });

  await context.route(/\/@admin\/api\/app-sources$/, async (route) => {
    const call = record(route, /^.*\/@admin\/api/);
    const hook = store.hooks[`${call.method} ${call.path}`];
    if (hook) return hook(route, call, { ok, fail });
    if (call.method === 'GET') return ok(route, payload());
    if (call.method !== 'POST') return fail(route, 405, 'method not allowed');
    const list = (call.body && call.body.sources) || [];
    if (list.length > store.limit) {
      return fail(route, 400, `invalid application source configuration: at most ${store.limit} application sources are supported`);
    }
    store.sources = list.map((s) => ({
      key: String(s.key).toLowerCase(), name: String(s.name).trim(), url: String(s.url).trim(), enabled: s.enabled !== false,
      status: s.enabled === false ? 'disabled' : 'unreachable', appCount: 0,
    }));
    return ok(route, payload());
  });
  return store;
}

// Opens the app centre on a signed-in page; `window.__xss` counts alert() calls, which
// a catalogue or package text taken as markup would make.
async function openAppCentre(page) {
  await page.waitForFunction(() => window.Desktop && Desktop.loaded && typeof vraAppsInit === 'function');
  await page.evaluate(() => { window.__xss = 0; window.alert = () => { window.__xss++; }; });
  await page.evaluate(() => openDesktopApp('vra-apps'));
  await page.waitForSelector('#panel-vra-apps .vra-apps-shell');
}

module.exports = { fakeStore, openAppCentre, PNG, JSON_TYPE };
