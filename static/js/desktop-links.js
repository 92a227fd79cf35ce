/* Vorna admin page: the link status detector.
   `DesktopLinks` asks the server's link probe whether a desktop link answers and whether
   it may be framed, and keeps each verdict in memory for a short while (reachable 120 s,
   failed 30 s, unknown 15 s). At most four probes run at once; the rest wait in arrival
   order, and concurrent detections of one address share one probe. Nothing is kept in
   browser storage. */
var DesktopLinks = (function () {
  'use strict';

  var MAX_RUNNING = 4;
  var PROBE_TIMEOUT_MS = 4500;
  var LIFETIME_MS = { reachable: 120000, failed: 30000, unknown: 15000 };
  var RESULTS = ['reachable', 'failed', 'unknown'];

  var entries = new Map();
  var listeners = new Map();
  var running = new Map();
  var generations = new Map();
  var queue = [];
  var active = 0;

  function normalizeURL(raw) {
    var text = String(raw === undefined || raw === null ? '' : raw).trim();
    if (!text) return '';
    var u;
    try { u = new URL(text, window.location.href); } catch (_) { return ''; }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    if (!u.hostname || u.username || u.password) return '';
    u.hash = '';
    return u.href;
  }

  function copy(e) { return e ? Object.assign({}, e) : null; }

  function live(url) {
    var e = entries.get(url);
    if (!e) return null;
    var life = LIFETIME_MS[e.result] || LIFETIME_MS.unknown;
    return Date.now() - e.timestamp < life ? e : null;
  }

  function getStatus(url) {
    var key = normalizeURL(url);
    return key ? copy(live(key)) : null;
  }

  function probeURL() {
    if (typeof window.VornaAdminURL === 'function') return window.VornaAdminURL('/api/desktop/links/probe');
    return '/@admin/api/desktop/links/probe';
  }

  function parentOrigin() {
    var o = window.location && window.location.origin;
    return o && o !== 'null' ? o : '';
  }

  function notify(url, entry) {
    var set = listeners.get(url);
    if (set) {
      Array.from(set).forEach(function (fn) {
        try { fn(copy(entry)); } catch (e) { console.error('[desktop-links]', e); }
      });
    }
    try {
      window.dispatchEvent(new CustomEvent('desktop:link-status', { detail: { url: url, status: copy(entry) } }));
    } catch (e) { console.error('[desktop-links]', e); }
  }

  function drain() {
    while (active < MAX_RUNNING && queue.length) {
      var job = queue.shift();
      active++;
      run(job);
    }
  }

  function run(job) {
    var done = false;
    var timer = null;
    var controller = typeof AbortController === 'function' ? new AbortController() : null;

    function finish(result, reason, httpStatus, frameBlocked) {
      if (done) return;
      done = true;
      if (timer) clearTimeout(timer);
      active--;
      var entry = null;
      if ((generations.get(job.url) || 0) === job.generation) {
        entry = { url: job.url, result: result, status: result, reason: reason || '', frameBlocked: frameBlocked === true };
        if (httpStatus > 0) entry.httpStatus = httpStatus;
        entry.timestamp = Date.now();
        entry.fresh = true;
        entries.set(job.url, entry);
        notify(job.url, entry);
      }
      job.resolve(copy(entry));
      if (running.get(job.url) === job.promise) running.delete(job.url);
      drain();
    }

    if (controller) {
      timer = setTimeout(function () {
        try { controller.abort(); } catch (_) { /* already over */ }
        finish('unknown', 'timeout', 0, false);
      }, PROBE_TIMEOUT_MS);
    }
    if (typeof window.fetch !== 'function') {
      finish('unknown', 'fetch-unavailable', 0, false);
      return;
    }
    var init = {
      method: 'POST',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      cache: 'no-store',
      body: JSON.stringify({ url: job.url, parentOrigin: parentOrigin() }),
    };
    if (controller) init.signal = controller.signal;
    var request;
    try {
      request = window.fetch(probeURL(), init);
    } catch (e) {
      request = Promise.reject(e);
    }
    Promise.resolve(request).then(function (res) {
      if (!res || !res.ok) {
        var st = res ? res.status : 0;
        finish('unknown', st === 401 || st === 403 ? 'unauthorized' : 'probe-error', 0, false);
        return undefined;
      }
      return res.json().then(function (body) {
        var data = body && typeof body === 'object' ? body.data : null;
        var result = data && typeof data === 'object' ? data.result : undefined;
        if (RESULTS.indexOf(result) < 0) {
          finish('unknown', 'invalid-response', 0, false);
          return;
        }
        var hs = Number(data.httpStatus);
        finish(result, typeof data.reason === 'string' ? data.reason : '', isFinite(hs) ? hs : 0, data.frameBlocked === true);
      }, function () { finish('unknown', 'invalid-response', 0, false); });
    }).catch(function (err) {
      var aborted = (err && err.name === 'AbortError') || (controller && controller.signal.aborted);
      finish('unknown', aborted ? 'timeout' : 'network-error', 0, false);
    });
  }

  function detect(url) {
    var key = normalizeURL(url);
    if (!key) return Promise.resolve(null);
    var e = live(key);
    if (e) return Promise.resolve(copy(e));
    var pending = running.get(key);
    if (pending) return pending;
    var resolver;
    var promise = new Promise(function (resolve) { resolver = resolve; });
    running.set(key, promise);
    queue.push({ url: key, generation: generations.get(key) || 0, resolve: resolver, promise: promise });
    drain();
    return promise;
  }

  function detectAll(urls) {
    if (!Array.isArray(urls)) return Promise.resolve([]);
    var seen = new Set();
    var keys = [];
    urls.forEach(function (u) {
      var k = normalizeURL(u);
      if (!k || seen.has(k)) return;
      seen.add(k);
      keys.push(k);
    });
    return Promise.all(keys.map(detect));
  }

  function subscribe(url, listener) {
    var key = normalizeURL(url);
    if (!key || typeof listener !== 'function') return function () {};
    var set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    set.add(listener);
    return function () {
      var s = listeners.get(key);
      if (!s) return;
      s.delete(listener);
      if (!s.size) listeners.delete(key);
    };
  }

  function invalidate(url) {
    var key = normalizeURL(url);
    if (key) entries.delete(key);
  }

  function remove(url) {
    var key = normalizeURL(url);
    if (!key) return;
    entries.delete(key);
    running.delete(key);
    generations.set(key, (generations.get(key) || 0) + 1);
  }

  function classifyHost(host) {
    var h = String(host === undefined || host === null ? '' : host).toLowerCase();
    if (h.charAt(0) === '[' && h.charAt(h.length - 1) === ']') h = h.slice(1, -1);
    if (!h) return 'public';
    if (h === 'localhost' || /\.localhost$/.test(h)) return 'local';
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
    if (m) {
      var p = m.slice(1).map(Number);
      if (p.some(function (n) { return n > 255; })) return 'public';
      if (p[0] === 10 || p[0] === 127) return 'local';
      if (p[0] === 172 && p[1] >= 16 && p[1] <= 31) return 'local';
      if (p[0] === 192 && p[1] === 168) return 'local';
      if (p[0] === 169 && p[1] === 254) return 'local';
      return 'public';
    }
    if (h === '::1' || /^f[cd][0-9a-f]{0,2}:/.test(h) || /^fe[89ab][0-9a-f]?:/.test(h)) return 'local';
    return 'public';
  }

  function isPrivateHost(raw) {
    var key = normalizeURL(raw);
    if (!key) return false;
    try { return classifyHost(new URL(key).hostname) === 'local'; } catch (_) { return false; }
  }

  return {
    normalizeURL: normalizeURL,
    getStatus: getStatus,
    detect: detect,
    detectAll: detectAll,
    subscribe: subscribe,
    invalidate: invalidate,
    remove: remove,
    classifyHost: classifyHost,
    isPrivateHost: isPrivateHost,
  };
})();
window.DesktopLinks = DesktopLinks;
