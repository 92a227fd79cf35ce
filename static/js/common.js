/* Vorna admin page: shared helpers, the request helper, the settings service, the boot
 * sequence, the welcome/setup/login/logout flows, the password, admin-path and about
 * dialogs, the remote link (remote login form, takeover badge, heartbeat, lost-link
 * overlay) and the legacy tab workspace. Every other script of the page uses these globals. */
'use strict';

var API = (typeof window.VornaAdminURL === 'function') ? window.VornaAdminURL('/api') : '/@admin/api';
window.API = API;
window.VornaRuntime = window.VornaRuntime || { fnosSupported: false };
window.VornaNeedSetup = false;
if (window.VornaRemote === undefined) window.VornaRemote = null;
if (window.VornaRemoteTakeover === undefined) window.VornaRemoteTakeover = false;

/* ------------------------------------------------------------------ small helpers */

function $(id) {
  return document.getElementById(id);
}

function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Either the attribute or the class hides an element, so both move together.
function setHidden(el, hidden) {
  if (!el) return;
  var on = !!hidden;
  if (on) el.setAttribute('hidden', '');
  else el.removeAttribute('hidden');
  el.classList.toggle('hidden', on);
}

function isShown(el) {
  return !!el && !el.hasAttribute('hidden') && !el.classList.contains('hidden');
}

function toast(message, kind) {
  var el = document.createElement('div');
  el.className = 'toast ' + (kind || 'success');
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = message === undefined || message === null ? '' : String(message);
  document.body.appendChild(el);
  setTimeout(function () {
    if (el.parentNode) el.parentNode.removeChild(el);
  }, 2200);
  return el;
}

function copyWithTextArea(text) {
  var ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.left = '-9999px';
  ta.style.top = '0';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  var ok = false;
  try {
    ta.select();
    ta.setSelectionRange(0, ta.value.length);
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  document.body.removeChild(ta);
  return !!ok;
}

function copyText(text) {
  var value = text === undefined || text === null ? '' : String(text);
  if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(value).then(function () {
      return true;
    }, function () {
      return copyWithTextArea(value);
    });
  }
  return Promise.resolve(copyWithTextArea(value));
}

function shellQuote(text) {
  var value = text === undefined || text === null ? '' : String(text);
  return '"' + value.replace(/"/g, '\\"') + '"';
}

function dialogHost(panelId) {
  if (panelId) {
    var el = document.getElementById(panelId);
    var win = el && el.closest ? el.closest('.desktop-window') : null;
    return win || null;
  }
  return document.querySelector('.desktop-window.is-active') || null;
}

// Runs fn (which answers a promise) with the button disabled until it settles,
// so a double click or a second Enter sends one request. A busy button ignores
// the call and answers false.
function withBusyButton(btn, fn) {
  if (btn && btn.disabled) return Promise.resolve(false);
  if (btn) btn.disabled = true;
  var run;
  try {
    run = Promise.resolve(fn());
  } catch (e) {
    run = Promise.reject(e);
  }
  return run.finally(function () {
    if (btn) btn.disabled = false;
  });
}

window.$ = $;
window.esc = esc;
window.withBusyButton = withBusyButton;
window.setHidden = setHidden;
window.toast = toast;
window.copyText = copyText;
window.shellQuote = shellQuote;
window.dialogHost = dialogHost;

function emit(name, detail) {
  try {
    window.dispatchEvent(new CustomEvent(name, { detail: detail }));
  } catch (e) {
    console.error('[vorna] event ' + name + ' listener failed', e);
  }
}

/* ------------------------------------------------------------------ browser libraries */

// Where the third-party browser libraries come from: the embedded copies under
// vendor/ by default, or the CDN origin the server wrote into the page. Files that
// scripts load later carry the digest of the embedded copy when they come from the CDN.
var VornaVendor = (function () {
  var manifestPromise = null;
  var PATHS = {
    xterm: 'npm/@xterm/xterm@5.5.0',
    xtermFit: 'npm/@xterm/addon-fit@0.10.0',
    xtermSerialize: 'npm/@xterm/addon-serialize@0.13.0',
    monaco: 'npm/monaco-editor@0.52.2',
    heic2any: 'npm/heic2any@0.0.4',
    plyr: 'npm/plyr@3.7.8',
    wavesurfer: 'npm/wavesurfer.js@7.8.6',
  };

  function origin() {
    var meta = document.querySelector('meta[name="vorna-cdn-origin"]');
    var value = meta ? String(meta.getAttribute('content') || '').trim() : '';
    return /^https:\/\/[^/?#\s]+$/i.test(value) ? value : '';
  }

  function url(key) {
    var k = String(key || '').replace(/^\/+/, '');
    var o = origin();
    return o ? o + '/' + k : VornaAdminURL('/vendor/' + k);
  }

  function manifest() {
    if (!manifestPromise) {
      manifestPromise = fetch(VornaAdminURL('/vendor/manifest.json'), { credentials: 'same-origin' })
        .then(function (res) {
          if (!res.ok) throw new Error('vendor manifest: HTTP ' + res.status);
          return res.json();
        })
        .catch(function (err) {
          manifestPromise = null;
          throw err;
        });
    }
    return manifestPromise;
  }

  function integrity(key) {
    if (!origin()) return Promise.resolve('');
    return manifest().then(function (m) {
      var files = (m && m.files) || {};
      var sri = files[String(key || '').replace(/^\/+/, '')];
      if (!sri) throw new Error('vendor manifest has no digest for ' + key);
      return sri;
    });
  }

  // Loads a library as a classic script. The editor's AMD loader owns `define`;
  // UMD bundles that see `define.amd` would register as AMD modules instead of page
  // globals, so only that mark is hidden while such a script loads (editor modules
  // that load at the same time still find `define`).
  var amdHidden = 0;
  var amdMark = null;
  function hideAmd() {
    var d = window.define;
    if (amdHidden === 0) {
      if (!d || !d.amd) return false;
      amdMark = d.amd;
      d.amd = undefined;
    }
    amdHidden++;
    return true;
  }
  function showAmd() {
    amdHidden--;
    if (amdHidden === 0 && window.define) window.define.amd = amdMark;
  }

  function loadScript(key) {
    return integrity(key).then(function (sri) {
      return new Promise(function (resolve, reject) {
        var s = document.createElement('script');
        var hid = hideAmd();
        function restore() {
          if (hid) showAmd();
          hid = false;
        }
        s.src = url(key);
        if (sri) {
          s.integrity = sri;
          s.crossOrigin = 'anonymous';
        }
        s.onload = function () { restore(); resolve(); };
        s.onerror = function () { restore(); reject(new Error('加载失败: ' + key)); };
        document.head.appendChild(s);
      });
    });
  }

  function loadStyle(key) {
    return integrity(key).then(function (sri) {
      return new Promise(function (resolve, reject) {
        var l = document.createElement('link');
        l.rel = 'stylesheet';
        l.href = url(key);
        if (sri) {
          l.integrity = sri;
          l.crossOrigin = 'anonymous';
        }
        l.onload = function () { resolve(); };
        l.onerror = function () { reject(new Error('加载失败: ' + key)); };
        document.head.appendChild(l);
      });
    });
  }

  return {
    paths: PATHS,
    origin: origin,
    url: url,
    manifest: manifest,
    integrity: integrity,
    loadScript: loadScript,
    loadStyle: loadStyle,
  };
})();
window.VornaVendor = VornaVendor;

/* ------------------------------------------------------------------ request helper */

function remoteTakeoverActive() {
  return !!window.VornaRemote || window.VornaRemoteTakeover === true;
}

function pathStartsWithAny(path, prefixes) {
  for (var i = 0; i < prefixes.length; i++) {
    if (path.indexOf(prefixes[i]) === 0) return true;
  }
  return false;
}

var AUTH_FREE_PATHS = ['/session', '/login', '/setup', '/remote/'];
var FORBIDDEN_KEEPS_SESSION = ['/system/hostname', '/system/swap'];

function api(path, method, body) {
  var p = path === undefined || path === null ? '' : String(path);
  var opts = {
    method: method || 'GET',
    credentials: 'same-origin',
    headers: {},
  };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  return fetch(API + p, opts).then(function (res) {
    return res.text().then(function (text) {
      var data = {};
      try {
        var parsed = JSON.parse(text);
        if (parsed && typeof parsed === 'object') data = parsed;
      } catch (_) {
        data = {};
      }
      if (res.status >= 200 && res.status < 300) return data.data;
      var err = new Error(typeof data.msg === 'string' && data.msg ? data.msg : '请求失败');
      err.status = res.status;
      err.code = data.code;
      if (Array.isArray(data.hints) && data.hints.length) err.hints = data.hints;
      if (Object.prototype.hasOwnProperty.call(data, 'detail')) err.detail = data.detail;
      // The remote link decides first while this page operates another instance.
      if (remoteTakeoverActive() && typeof window.vornaRemoteRequestFailed === 'function') {
        if (window.vornaRemoteRequestFailed(p, err, data) === true) throw err;
      }
      if (!pathStartsWithAny(p, AUTH_FREE_PATHS)) {
        if (res.status === 401 || (res.status === 403 && !pathStartsWithAny(p, FORBIDDEN_KEEPS_SESSION))) {
          // The login page and its one notice say it all; callers show nothing more.
          err.sessionLost = true;
          authLost();
        }
      }
      throw err;
    });
  }, function (cause) {
    var err = new Error('请求失败');
    err.status = 0;
    err.cause = cause;
    throw err;
  });
}
window.api = api;

var lastAuthLostNotice = -Infinity;

function authLost() {
  if (!isShown($('desktopPage')) && !isShown($('mainPage'))) return;
  // Dialogs of the lost session must not stay over the login card.
  if (window.Dialog && typeof window.Dialog.closeAll === 'function') window.Dialog.closeAll();
  showLogin();
  var now = Date.now();
  if (now - lastAuthLostNotice >= 3000) {
    lastAuthLostNotice = now;
    toast('登录状态已失效，请重新登录', 'error');
  }
}
window.authLost = authLost;

/* ------------------------------------------------------------------ settings service */

var VornaSettings = (function () {
  var DEFAULTS = {
    version: 1,
    desktop_icon_open_mode: 'double',
    app_icon_set: 'v2',
    guide_management_page: true,
    window_opacity_active: 1,
    window_opacity_inactive: 0.85,
  };
  var OPACITY_MIN = 0.2;
  var OPACITY_MAX = 1;
  var SAVE_DELAY_MS = 320;
  var ICON_SETS = ['v1', 'v2', 'v3', 'v4', 'v5', 'v6'];
  var FIELDS = Object.keys(DEFAULTS);

  var current = copy(DEFAULTS);
  var confirmed = copy(DEFAULTS);
  var loaded = false;
  var lastError = '';
  var saveTimer = null;
  var inFlight = null;
  var saveAgain = false;

  function copy(rec) {
    var out = {};
    for (var i = 0; i < FIELDS.length; i++) out[FIELDS[i]] = rec[FIELDS[i]];
    return out;
  }

  function same(a, b) {
    for (var i = 0; i < FIELDS.length; i++) {
      if (a[FIELDS[i]] !== b[FIELDS[i]]) return false;
    }
    return true;
  }

  function opacity(value, fallback) {
    var n = NaN;
    if (typeof value === 'number') n = value;
    else if (typeof value === 'string' && value.trim() !== '') n = Number(value);
    if (!isFinite(n) || n <= 0) return fallback;
    n = Math.min(OPACITY_MAX, Math.max(OPACITY_MIN, n));
    return Math.round(n * 100) / 100;
  }

  function normalize(candidate, fallback) {
    var c = candidate && typeof candidate === 'object' ? candidate : {};
    var f = fallback || DEFAULTS;
    var out = { version: 1 };
    var mode = c.desktop_icon_open_mode;
    out.desktop_icon_open_mode = (mode === 'single' || mode === 'double') ? mode
      : (f.desktop_icon_open_mode === 'single' ? 'single' : 'double');
    var set = c.app_icon_set;
    out.app_icon_set = ICON_SETS.indexOf(set) >= 0 ? set
      : (ICON_SETS.indexOf(f.app_icon_set) >= 1 ? f.app_icon_set : 'v1');
    var guide = c.guide_management_page;
    out.guide_management_page = (guide === true || guide === false) ? guide : f.guide_management_page !== false;
    out.window_opacity_active = opacity(c.window_opacity_active, f.window_opacity_active);
    out.window_opacity_inactive = opacity(c.window_opacity_inactive, f.window_opacity_inactive);
    return out;
  }

  function decimal(n) {
    return String(Math.round(Number(n) * 100) / 100);
  }

  function apply() {
    try {
      if (window.AppIcons && typeof window.AppIcons.setSelected === 'function') {
        window.AppIcons.setSelected(current.app_icon_set);
      }
    } catch (e) {
      console.error('[vorna] icon set', e);
    }
    var root = document.documentElement;
    root.style.setProperty('--window-opacity-active', decimal(current.window_opacity_active));
    root.style.setProperty('--window-opacity-inactive', decimal(current.window_opacity_inactive));
  }

  function notify(reason, error) {
    emit('vorna:settingschange', {
      reason: reason,
      settings: copy(current),
      error: error ? (error.message || String(error)) : '',
    });
  }

  function load() {
    return api('/settings').then(function (data) {
      var rec = normalize(data && data.settings, DEFAULTS);
      current = copy(rec);
      confirmed = copy(rec);
      loaded = true;
      lastError = '';
      apply();
      notify('load');
      return copy(current);
    }, function (err) {
      loaded = true;
      lastError = (err && err.message) || 'settings load failed';
      apply();
      notify('error', err || new Error(lastError));
      if (err && (err.status === 401 || err.status === 403)) throw err;
      return copy(current);
    });
  }

  function clearTimer() {
    if (saveTimer !== null) {
      clearTimeout(saveTimer);
      saveTimer = null;
    }
  }

  function update(patch, options) {
    var opts = options || {};
    var merged = copy(current);
    var p = patch && typeof patch === 'object' ? patch : {};
    for (var k in p) {
      if (Object.prototype.hasOwnProperty.call(p, k)) merged[k] = p[k];
    }
    var next = normalize(merged, current);
    if (!same(next, current)) {
      current = next;
      lastError = '';
      apply();
      notify('preview');
    }
    if (opts.previewOnly) return Promise.resolve(copy(current));
    if (opts.immediate) return saveNow('change');
    clearTimer();
    saveTimer = setTimeout(function () {
      saveTimer = null;
      saveNow('auto').catch(function () {});
    }, SAVE_DELAY_MS);
    return Promise.resolve(copy(current));
  }

  function saveNow(reason) {
    void reason;
    clearTimer();
    if (inFlight) {
      saveAgain = true;
      return inFlight;
    }
    if (same(current, confirmed)) return Promise.resolve(copy(current));
    var snapshot = copy(current);
    var request = api('/settings', 'POST', { settings: snapshot }).then(function (data) {
      var server = normalize(data && data.settings, snapshot);
      confirmed = copy(server);
      lastError = '';
      if (same(current, snapshot)) {
        current = copy(server);
        apply();
      }
      notify('saved');
      return copy(current);
    }, function (err) {
      lastError = (err && err.message) || 'settings save failed';
      if (same(current, snapshot)) {
        current = copy(confirmed);
        apply();
      }
      notify('error', err || new Error(lastError));
      throw err;
    });
    inFlight = request;
    function settle() {
      inFlight = null;
      if (saveAgain || !same(current, confirmed)) {
        saveAgain = false;
        setTimeout(function () {
          saveNow('queued').catch(function () {});
        }, 0);
      }
    }
    request.then(settle, settle);
    return request;
  }

  return {
    defaults: copy(DEFAULTS),
    opacityMin: OPACITY_MIN,
    opacityMax: OPACITY_MAX,
    normalize: function (candidate, fallback) {
      return normalize(candidate, fallback || DEFAULTS);
    },
    load: load,
    get: function () { return copy(current); },
    update: update,
    saveNow: saveNow,
    isLoaded: function () { return loaded; },
    lastError: function () { return lastError; },
  };
})();
window.VornaSettings = VornaSettings;

/* ------------------------------------------------------------------ grab-to-scroll */

var GrabScroll = (function () {
  var panels = new Map();
  var drag = null;
  var INTERACTIVE = 'button, a, input, select, textarea, label, summary, [contenteditable=""], [contenteditable="true"], [role="button"]';

  function scrollable(el) {
    if (!el) return false;
    return el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1;
  }

  function configure(panel, options) {
    if (!panel) return;
    panels.set(panel, options || {});
  }

  function forget(panel) {
    panels.delete(panel);
    if (drag && drag.panel === panel) finish(null);
  }

  function begin(panel, ev) {
    if (drag || !panel || !ev) return false;
    var opts = panels.get(panel);
    if (!opts || typeof opts.resolve !== 'function') return false;
    if (ev.pointerType !== 'mouse' || ev.button !== 0) return false;
    var target = ev.target;
    var hit = target && target.closest ? target.closest(INTERACTIVE) : null;
    var allowed = false;
    if (hit) {
      if (typeof opts.allowFrom === 'function' && opts.allowFrom(hit, ev)) allowed = true;
      else return false;
    }
    var els = opts.resolve(target, ev) || {};
    var v = els.v;
    if (!v) return false;
    var h = els.h || v;
    if (!scrollable(v) && !scrollable(h)) return false;
    var rect = v.getBoundingClientRect();
    if (ev.clientX - rect.left > v.clientLeft + v.clientWidth || ev.clientY - rect.top > v.clientTop + v.clientHeight) {
      return false;
    }
    drag = {
      panel: panel,
      opts: opts,
      v: v,
      h: h,
      pointerId: ev.pointerId,
      startX: ev.clientX,
      startY: ev.clientY,
      top: v.scrollTop,
      left: h.scrollLeft,
      moved: false,
      captured: false,
      captureEl: null,
      deferCapture: allowed,
    };
    v.classList.add('dragging');
    if (h !== v) h.classList.add('dragging');
    if (!allowed) capture(v);
    return true;
  }

  function capture(el) {
    if (!drag || drag.captured) return;
    try {
      el.setPointerCapture(drag.pointerId);
      drag.captured = true;
      drag.captureEl = el;
    } catch (_) {
      /* the pointer may already be gone */
    }
  }

  function move(ev) {
    if (!drag || !ev || ev.pointerId !== drag.pointerId) return false;
    if (!drag.panel.contains(drag.v) || !drag.panel.contains(drag.h)) {
      finish(ev);
      return false;
    }
    var dx = ev.clientX - drag.startX;
    var dy = ev.clientY - drag.startY;
    if (!drag.moved && (Math.abs(dx) > 3 || Math.abs(dy) > 3)) {
      drag.moved = true;
      if (drag.deferCapture) capture(drag.v);
    }
    drag.v.scrollTop = drag.top - dy;
    drag.h.scrollLeft = drag.left - dx;
    if (ev.cancelable) ev.preventDefault();
    return true;
  }

  function finish(ev) {
    var d = drag;
    if (!d) return false;
    drag = null;
    d.v.classList.remove('dragging');
    d.h.classList.remove('dragging');
    if (d.captured && d.captureEl) {
      try { d.captureEl.releasePointerCapture(d.pointerId); } catch (_) { /* already released */ }
    }
    try {
      if (d.moved && typeof d.opts.onMoved === 'function') d.opts.onMoved(ev);
      if (typeof d.opts.onEnd === 'function') d.opts.onEnd(d.moved, ev);
    } catch (e) {
      console.error('[vorna] grab-scroll callback', e);
    }
    return d.moved;
  }

  function end(ev) {
    if (!drag) return false;
    if (ev && ev.pointerId !== undefined && ev.pointerId !== drag.pointerId) return false;
    return finish(ev);
  }

  function reattach(panel, elements) {
    if (!drag || drag.panel !== panel || !elements || !elements.v) return;
    var wasCaptured = drag.captured;
    drag.v.classList.remove('dragging');
    drag.h.classList.remove('dragging');
    drag.v = elements.v;
    drag.h = elements.h || elements.v;
    drag.v.classList.add('dragging');
    drag.h.classList.add('dragging');
    if (wasCaptured) {
      drag.captured = false;
      capture(drag.v);
    }
  }

  return {
    configure: configure,
    forget: forget,
    begin: begin,
    move: move,
    end: end,
    reattach: reattach,
    active: function () { return !!drag; },
  };
})();
window.GrabScroll = GrabScroll;

/* ------------------------------------------------------------------ page switching */

var SURFACES = ['welcomePage', 'setupPage', 'loginPage', 'desktopPage', 'mainPage'];

function showOnly(ids) {
  for (var i = 0; i < SURFACES.length; i++) {
    setHidden($(SURFACES[i]), ids.indexOf(SURFACES[i]) < 0);
  }
}

function stopTaskCenter() {
  try {
    if (window.TaskCenter && typeof window.TaskCenter.stop === 'function') window.TaskCenter.stop();
  } catch (e) {
    console.error('[vorna] task center stop', e);
  }
}

function showLogin() {
  stopTaskCenter();
  closeMainMenu();
  showOnly(['loginPage']);
  // The login page always opens on the local form.
  setHidden($('loginRemote'), true);
  setHidden($('loginLocal'), false);
  var pwd = $('loginPassword');
  if (pwd) pwd.focus();
}

function showWelcome() {
  stopTaskCenter();
  showOnly(['welcomePage']);
}

function showSetup() {
  showOnly(['setupPage']);
  var pwd = $('setupPwd1');
  if (pwd) pwd.focus();
}

function welcomeToSetup() {
  showSetup();
}

function showMain() {
  setHidden($('loginPage'), true);
  setHidden($('setupPage'), true);
  setHidden($('welcomePage'), true);
  if (!isShown($('desktopPage')) && !isShown($('mainPage'))) showDesktop();
}

function showWorkspace() {
  setHidden($('desktopPage'), true);
  setHidden($('mainPage'), false);
}

function showDesktop() {
  setHidden($('loginPage'), true);
  setHidden($('setupPage'), true);
  setHidden($('welcomePage'), true);
  if (!window.Desktop || typeof window.Desktop.mount !== 'function') {
    showWorkspace();
    return;
  }
  setHidden($('mainPage'), true);
  setHidden($('desktopPage'), false);
  try {
    var r = window.Desktop.mount();
    if (r && typeof r.catch === 'function') {
      r.catch(function (e) { console.error('[vorna] desktop mount', e); });
    }
  } catch (e) {
    console.error('[vorna] desktop mount', e);
  }
}

function desktopCanOpen(name) {
  var reg = window.AppRegistry;
  var win = window.DesktopWindows;
  if (!reg || !win || typeof win.canOpen !== 'function' || typeof win.open !== 'function') return false;
  var known = typeof reg.has === 'function' ? reg.has(name) : (typeof reg.get === 'function' ? !!reg.get(name) : false);
  return known && !!win.canOpen(name);
}

function openDesktopWindow(name, options) {
  if (!desktopCanOpen(name)) return false;
  if (!isShown($('desktopPage'))) showDesktop();
  if (!isShown($('desktopPage'))) return false;
  try {
    return !!window.DesktopWindows.open(name, options || {});
  } catch (e) {
    console.error('[vorna] open window ' + name, e);
    return false;
  }
}

function openDesktopApp(name, options) {
  if (openDesktopWindow(name, options)) return true;
  showWorkspace();
  switchTab(name, options);
  return false;
}

function openSystemSettings(mainId, subId) {
  if (!openDesktopWindow('system', {})) return false;
  var attempts = 0;
  function tryOpen() {
    attempts++;
    if (typeof window.systemRuntimeOpen === 'function') {
      try {
        if (window.systemRuntimeOpen(mainId, subId) !== false) return;
      } catch (e) {
        console.error('[vorna] system settings', e);
      }
    }
    var stillThere = document.querySelector('.desktop-window[data-window-id="system"]');
    if (attempts < 12 && stillThere) setTimeout(tryOpen, 100);
  }
  tryOpen();
  return true;
}

function applyRuntimeCapabilities(state) {
  var fnos = !!state && state.fnos_supported === true;
  window.VornaRuntime = window.VornaRuntime || {};
  window.VornaRuntime.fnosSupported = fnos;
  if (fnos) return;
  try {
    if (window.AppRegistry && typeof window.AppRegistry.unregister === 'function') {
      window.AppRegistry.unregister('fnos-apps');
    }
  } catch (e) {
    console.error('[vorna] app registry', e);
  }
  setHidden($('menu-fnos-apps'), true);
  setHidden($('tab-fnos-apps'), true);
  setHidden($('panel-fnos-apps'), true);
}

function applyRemoteState(state) {
  if (typeof window.vornaApplyRemoteState === 'function') {
    window.vornaApplyRemoteState(state);
    return;
  }
  window.VornaRemote = state && state.remote ? state.remote : null;
  window.VornaRemoteTakeover = !!window.VornaRemote;
}

function VornaPublicOrigin() {
  var r = window.VornaRemote;
  if (r && r.address) return String(r.address).replace(/\/+$/, '');
  return window.location.origin;
}
window.VornaPublicOrigin = VornaPublicOrigin;

/* ------------------------------------------------------------------ remote link */

// While this page operates another instance (a takeover), this instance forwards the
// page's admin calls to the peer. The pieces below keep the user told about that link:
// the badge, the heartbeat, the lost-link overlay and the remote login form.

var REMOTE_LAST_KEY = 'vorna_remote_last';
var REMOTE_BACK_KEY = 'vorna_remote_back_to_login';
var REMOTE_HEARTBEAT_MS = 15000;
var REMOTE_LOST_TEXT = '远程连接已断开';
var REMOTE_LOST_DEFAULT_MSG = '与远端设备的连接已中断，当前界面的内容可能不是最新状态。';
var REMOTE_RELOGIN_MSG = '远端会话已失效，请重新输入远端地址与管理密码。';
var REMOTE_RELOAD_DELAY_MS = 400;

var remoteLostOverlayState = null;
var remoteHeartbeatTimer = null;
var remoteHeartbeatBusy = false;
var remoteFloatDragBound = false;

function remoteStorageGet(kind, key) {
  try {
    var s = window[kind];
    return s ? s.getItem(key) : null;
  } catch (_) {
    return null;
  }
}

function remoteStorageSet(kind, key, value) {
  try {
    var s = window[kind];
    if (s) s.setItem(key, value);
  } catch (_) {
    /* storage switched off: the page still works, it just forgets */
  }
}

function remoteLastAddress() {
  var stored = remoteStorageGet('localStorage', REMOTE_LAST_KEY);
  if (stored) return stored;
  if (remoteLostOverlayState && remoteLostOverlayState.address) return remoteLostOverlayState.address;
  return '';
}

function rememberRemoteAddress(address) {
  if (address) remoteStorageSet('localStorage', REMOTE_LAST_KEY, address);
}

function remoteReloadSoon() {
  setTimeout(function () { window.location.reload(); }, REMOTE_RELOAD_DELAY_MS);
}

// The managed device as the badge names it: the peer's host (and port), else
// its address as given.
function remoteTargetLabel(remote) {
  var address = remote && remote.address ? String(remote.address) : '';
  if (!address) return '';
  try {
    return new URL(address).host || address;
  } catch (_) {
    return address;
  }
}

function setRemoteFloat(disconnected, text) {
  var badge = $('remoteFloat');
  if (!badge) return;
  badge.classList.toggle('is-disconnected', !!disconnected);
  var label = badge.querySelector('.remote-float-text');
  if (label) label.textContent = text;
  var r = window.VornaRemote;
  // The target stays named after a loss, so the user knows which link broke.
  var target = badge.querySelector('.remote-float-target');
  if (target && r) target.textContent = remoteTargetLabel(r);
  if (target) setHidden(target, !target.textContent);
  badge.title = !disconnected && r && r.address ? '远程连接中：' + r.address : text;
}

function vornaApplyRemoteState(state) {
  var remote = state && state.remote && typeof state.remote === 'object' ? state.remote : null;
  window.VornaRemote = remote;
  window.VornaRemoteTakeover = !!remote;
  if (remote) {
    setRemoteFloat(false, '远程连接中');
    setHidden($('remoteFloat'), false);
    document.body.classList.add('is-remote');
    bindRemoteFloatDrag();
    startRemoteHeartbeat();
  } else {
    setHidden($('remoteFloat'), true);
    document.body.classList.remove('is-remote');
    stopRemoteHeartbeat();
  }
  setHidden($('btnRemoteConnect'), false);
}

/* heartbeat */

function startRemoteHeartbeat() {
  if (remoteHeartbeatTimer !== null) return;
  remoteHeartbeatTimer = setInterval(remoteHeartbeatTick, REMOTE_HEARTBEAT_MS);
}

function stopRemoteHeartbeat() {
  if (remoteHeartbeatTimer === null) return;
  clearInterval(remoteHeartbeatTimer);
  remoteHeartbeatTimer = null;
}

function remoteHeartbeatTick() {
  if (remoteHeartbeatBusy || !remoteTakeoverActive() || isShown($('remoteLostOverlay'))) return Promise.resolve();
  remoteHeartbeatBusy = true;
  return api('/remote/ping').then(function (data) {
    if (data && data.ok === false) markRemoteDisconnected(data.message || REMOTE_LOST_TEXT);
  }, function () {
    // The ping could not reach this instance; that says nothing about the peer.
  }).then(function () {
    remoteHeartbeatBusy = false;
  });
}

/* lost link */

function markRemoteDisconnected(message) {
  if (!remoteTakeoverActive()) return;
  var msg = message || REMOTE_LOST_TEXT;
  window.VornaRemote = null;
  window.VornaRemoteTakeover = true;
  setRemoteFloat(true, msg);
  setHidden($('remoteFloat'), false);
  document.body.classList.add('is-remote');
  showRemoteLostOverlay(msg);
}

function setRemoteLostError(text, tooltip) {
  var el = $('remoteLostErr');
  if (!el) return;
  el.textContent = text || '';
  if (tooltip) el.title = tooltip;
  else el.removeAttribute('title');
}

function showRemoteLostOverlay(message, options) {
  var opts = options || {};
  var overlay = $('remoteLostOverlay');
  var addrEl = $('remoteLostAddress');
  var prev = isShown(overlay) ? remoteLostOverlayState : null;
  // A second lost-link event must not undo what the user is typing: an address the
  // user changed in the open overlay wins over the one the event brings.
  var typed = prev && addrEl ? addrEl.value.trim() : '';
  var edited = !!typed && typed !== (prev.address || '');
  var needPassword = typeof opts.needPassword === 'boolean' ? opts.needPassword
    : (prev ? !!prev.needPassword : false);
  var state = {
    message: message || (prev && prev.message) || REMOTE_LOST_DEFAULT_MSG,
    address: edited ? typed : (opts.address || (prev && prev.address) || remoteLastAddress()),
    needPassword: needPassword,
  };
  remoteLostOverlayState = state;
  var msgEl = $('remoteLostMsg');
  if (msgEl) msgEl.textContent = state.message;
  if (addrEl && !edited) addrEl.value = state.address;
  setHidden($('remoteLostPwdWrap'), !state.needPassword);
  setRemoteLostError('');
  setHidden(overlay, false);
  var focused = document.activeElement;
  if (!(prev && overlay && focused && overlay.contains(focused) && focused.tagName === 'INPUT')) {
    var retry = $('btnRemoteRetry');
    if (retry) retry.focus();
  }
}

function hideRemoteLostOverlay() {
  setHidden($('remoteLostOverlay'), true);
  remoteLostOverlayState = null;
}

function remoteHintLines(hints) {
  if (!Array.isArray(hints) || !hints.length) return '';
  return hints.map(function (h) { return '· ' + h; }).join('\n');
}

function doRemoteRetry() {
  var btn = $('btnRemoteRetry');
  if (!btn || btn.disabled) return Promise.resolve(false);
  var oldText = btn.textContent;
  btn.disabled = true;
  btn.textContent = '连接中…';
  setRemoteLostError('');
  var pwdEl = $('remoteLostPassword');
  var addrEl = $('remoteLostAddress');
  var password = pwdEl ? pwdEl.value.trim() : '';
  var address = addrEl ? addrEl.value.trim() : '';
  var body = {};
  if (password) body.password = password;
  if (address) body.address = address;
  return api('/remote/reconnect', 'POST', body).then(function (data) {
    if (pwdEl) pwdEl.value = '';
    rememberRemoteAddress(address);
    hideRemoteLostOverlay();
    toast('已重新连接 ' + ((data && data.address) || '远端设备'));
    remoteReloadSoon();
    return true;
  }, function (err) {
    if (err && err.status === 401) {
      showRemoteLostOverlay(REMOTE_RELOGIN_MSG, { needPassword: true, address: address || remoteLastAddress() });
      setRemoteLostError((err && err.message) || '重新连接失败');
      if (pwdEl && isShown($('remoteLostPwdWrap'))) pwdEl.focus();
      return false;
    }
    var text = (err && err.message) || '重新连接失败，请稍后重试';
    var hints = remoteHintLines(err && err.hints);
    if (hints) text += '\n' + hints;
    setRemoteLostError(text, err && err.detail ? String(err.detail) : '');
    return false;
  }).then(function (ok) {
    btn.disabled = false;
    btn.textContent = oldText || '重新尝试连接';
    return ok;
  });
}

function doRemoteBackToLogin() {
  var btn = $('btnRemoteBackLogin');
  if (btn) btn.disabled = true;
  return api('/remote/disconnect', 'POST').then(function () {}, function () {}).then(function () {
    window.VornaRemote = null;
    window.VornaRemoteTakeover = false;
    stopRemoteHeartbeat();
    hideRemoteLostOverlay();
    setHidden($('remoteFloat'), true);
    document.body.classList.remove('is-remote');
    remoteStorageSet('sessionStorage', REMOTE_BACK_KEY, '1');
    window.location.reload();
  });
}

function isRemoteDisconnected(err) {
  return !!err && err.status === 502 && String(err.message || '').indexOf(REMOTE_LOST_TEXT) >= 0;
}

// Called by the request helper for every failed reply while a takeover is active;
// true means the failure is the peer's and the local session handling stays out.
function vornaRemoteRequestFailed(path, err, data) {
  if (!remoteTakeoverActive()) return false;
  var status = err ? err.status : 0;
  if (status === 502 && data && data.code === 4001) {
    markRemoteDisconnected((data && typeof data.msg === 'string' && data.msg) || REMOTE_LOST_TEXT);
    if (err) err.sessionLost = true;
    return true;
  }
  if (status !== 401 && status !== 403) return false;
  if (pathStartsWithAny(path, AUTH_FREE_PATHS)) return false;
  // The peer's host-name and swap pages refuse operations with 403 while its session
  // is fine; that is not a lost link.
  if (status === 403 && pathStartsWithAny(path, FORBIDDEN_KEEPS_SESSION)) return true;
  markRemoteDisconnected(REMOTE_LOST_TEXT);
  showRemoteLostOverlay(REMOTE_RELOGIN_MSG, { needPassword: true, address: remoteLastAddress() });
  // The overlay tells the user; callers show nothing more.
  if (err) err.sessionLost = true;
  return true;
}

function remoteOnDesktopLoadError(ev) {
  if (!remoteTakeoverActive()) return;
  var err = ev && ev.detail ? ev.detail.error : null;
  if (isRemoteDisconnected(err)) markRemoteDisconnected(err.message);
}

/* badge dragging */

function bindRemoteFloatDrag() {
  if (remoteFloatDragBound) return;
  var badge = $('remoteFloat');
  if (!badge) return;
  remoteFloatDragBound = true;
  var drag = null;
  function clamp(v, lo, hi) {
    return Math.max(lo, Math.min(v, Math.max(lo, hi)));
  }
  badge.addEventListener('pointerdown', function (ev) {
    if (drag || (ev.pointerType === 'mouse' && ev.button !== 0)) return;
    var rect = badge.getBoundingClientRect();
    drag = { id: ev.pointerId, x: ev.clientX, y: ev.clientY, offX: ev.clientX - rect.left, offY: ev.clientY - rect.top, moved: false };
    try { badge.setPointerCapture(ev.pointerId); } catch (_) { /* pointer already gone */ }
    ev.preventDefault();
  });
  badge.addEventListener('pointermove', function (ev) {
    if (!drag || ev.pointerId !== drag.id) return;
    if (!drag.moved && Math.abs(ev.clientX - drag.x) + Math.abs(ev.clientY - drag.y) <= 3) return;
    drag.moved = true;
    badge.classList.add('is-dragging');
    var left = clamp(ev.clientX - drag.offX, 0, window.innerWidth - badge.offsetWidth);
    var top = clamp(ev.clientY - drag.offY, 0, window.innerHeight - badge.offsetHeight);
    badge.style.left = left + 'px';
    badge.style.top = top + 'px';
    badge.style.transform = 'none';
  });
  function finish(ev) {
    if (!drag || ev.pointerId !== drag.id) return;
    var moved = drag.moved;
    drag = null;
    badge.classList.remove('is-dragging');
    try { badge.releasePointerCapture(ev.pointerId); } catch (_) { /* already released */ }
    if (!moved) {
      // A press without a drag puts the badge back in its place at the top centre.
      badge.style.left = '';
      badge.style.top = '';
      badge.style.transform = '';
    }
  }
  badge.addEventListener('pointerup', finish);
  badge.addEventListener('pointercancel', finish);
}

/* remote login form */

function clearRemoteError() {
  var block = $('remoteError');
  setHidden(block, true);
  var title = $('remoteErrorTitle');
  if (title) title.textContent = '';
  var list = $('remoteErrorHints');
  if (list) list.textContent = '';
  setHidden(list, true);
  var pre = $('remoteErrorDetail');
  if (pre) pre.textContent = '';
  var wrap = $('remoteErrorDetailWrap');
  if (wrap) wrap.open = false;
  setHidden(wrap, true);
}

// Shows the three layers of a failure; answers whether the block really takes space.
function renderRemoteError(err) {
  var block = $('remoteError');
  if (!block) return false;
  var title = $('remoteErrorTitle');
  if (title) title.textContent = (err && err.message) || '连接失败';
  var hints = err && Array.isArray(err.hints) ? err.hints : [];
  var list = $('remoteErrorHints');
  if (list) {
    list.textContent = '';
    for (var i = 0; i < hints.length; i++) {
      var li = document.createElement('li');
      li.textContent = String(hints[i]);
      list.appendChild(li);
    }
  }
  setHidden(list, hints.length === 0);
  var detail = err && err.detail !== undefined && err.detail !== null ? String(err.detail) : '';
  var pre = $('remoteErrorDetail');
  if (pre) pre.textContent = detail;
  var wrap = $('remoteErrorDetailWrap');
  if (wrap) wrap.open = false;
  setHidden(wrap, !detail);
  setHidden(block, false);
  var rect = block.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0;
}

function clearRemoteLoginTips() {
  var a = $('loginTip');
  if (a) a.textContent = '';
  var b = $('remoteTip');
  if (b) b.textContent = '';
}

function showRemoteLogin() {
  // On a first start the way back leads to the welcome page, and says so.
  var back = $('backFromRemote');
  if (back) back.textContent = window.VornaNeedSetup === true ? '返回欢迎页' : '返回本地登录';
  setHidden($('loginLocal'), true);
  setHidden($('loginRemote'), false);
  clearRemoteLoginTips();
  clearRemoteError();
  var addr = $('remoteAddress');
  if (addr) {
    if (!addr.value) addr.value = remoteStorageGet('localStorage', REMOTE_LAST_KEY) || '';
    addr.focus();
  }
}

function showLocalLogin() {
  setHidden($('loginRemote'), true);
  setHidden($('loginLocal'), false);
  clearRemoteLoginTips();
  clearRemoteError();
  var pwd = $('remotePassword');
  if (pwd) pwd.value = '';
  var local = $('loginPassword');
  if (local) local.focus();
}

function backFromRemote() {
  if (window.VornaNeedSetup === true) {
    var pwd = $('remotePassword');
    if (pwd) pwd.value = '';
    clearRemoteLoginTips();
    clearRemoteError();
    showWelcome();
    return;
  }
  showLocalLogin();
}

function welcomeToRemote() {
  showLogin();
  showRemoteLogin();
}

function doRemoteConnect() {
  var addrEl = $('remoteAddress');
  var pwdEl = $('remotePassword');
  var tip = $('remoteTip');
  var btn = $('btnRemoteSubmit');
  if (!addrEl || !pwdEl || !btn || btn.disabled) return Promise.resolve(false);
  var address = addrEl.value.trim();
  var password = pwdEl.value;
  if (tip) tip.textContent = '';
  if (!address) {
    if (tip) tip.textContent = '请填写远程登录地址';
    addrEl.focus();
    return Promise.resolve(false);
  }
  if (!password) {
    if (tip) tip.textContent = '请填写远程登录密码';
    pwdEl.focus();
    return Promise.resolve(false);
  }
  clearRemoteError();
  var oldText = btn.textContent;
  btn.disabled = true;
  btn.textContent = '连接中…';
  return api('/remote/connect', 'POST', { address: address, password: password }).then(function (data) {
    pwdEl.value = '';
    rememberRemoteAddress(address);
    toast('已连接 ' + ((data && data.address) || '远端设备'));
    remoteReloadSoon();
    return true;
  }, function (err) {
    var shown = false;
    if (err && ((Array.isArray(err.hints) && err.hints.length) || err.detail)) shown = renderRemoteError(err);
    if (!shown && tip) tip.textContent = (err && err.message) || '连接失败，请稍后重试';
    return false;
  }).then(function (ok) {
    btn.disabled = false;
    btn.textContent = oldText || '连 接';
    return ok;
  });
}

function clearOnInput(ids, clear) {
  ids.forEach(function (id) {
    var el = $(id);
    if (el) el.addEventListener('input', clear);
  });
}

function bindRemote() {
  function onEnter(id, fn) {
    var el = $(id);
    if (!el) return;
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        fn();
      }
    });
  }
  function focusOn(id) {
    return function () {
      var el = $(id);
      if (el) el.focus();
    };
  }
  onEnter('remoteAddress', focusOn('remotePassword'));
  onEnter('remotePassword', doRemoteConnect);
  onEnter('remoteLostAddress', focusOn('remoteLostPassword'));
  onEnter('remoteLostPassword', doRemoteRetry);
  // A failure's message goes as soon as the user types again.
  clearOnInput(['remoteAddress', 'remotePassword'], function () {
    var tip = $('remoteTip');
    if (tip) tip.textContent = '';
    clearRemoteError();
  });
  clearOnInput(['remoteLostAddress', 'remoteLostPassword'], function () { setRemoteLostError(''); });
  var retry = $('btnRemoteRetry');
  if (retry) retry.addEventListener('click', function () { doRemoteRetry(); });
  var back = $('btnRemoteBackLogin');
  if (back) back.addEventListener('click', function () { doRemoteBackToLogin(); });
  // The overlay has no way out but its two buttons: Escape must not reach what lies
  // below, and Tab stays on the overlay.
  document.addEventListener('keydown', function (ev) {
    var overlay = $('remoteLostOverlay');
    if (!isShown(overlay)) return;
    if (ev.key === 'Escape') {
      ev.stopImmediatePropagation();
      ev.preventDefault();
    } else if (ev.key === 'Tab' && window.Dialog && typeof window.Dialog.trapTab === 'function') {
      ev.stopImmediatePropagation();
      window.Dialog.trapTab(overlay, ev);
    }
  }, true);
  window.addEventListener('desktop:load-error', remoteOnDesktopLoadError);
  window.addEventListener('vorna:desktop:load-error', remoteOnDesktopLoadError);
}

window.vornaApplyRemoteState = vornaApplyRemoteState;
window.vornaRemoteRequestFailed = vornaRemoteRequestFailed;
window.remoteTakeoverActive = remoteTakeoverActive;
window.remoteLastAddress = remoteLastAddress;
window.remoteHeartbeatTick = remoteHeartbeatTick;
window.markRemoteDisconnected = markRemoteDisconnected;
window.showRemoteLostOverlay = showRemoteLostOverlay;
window.isRemoteDisconnected = isRemoteDisconnected;
window.doRemoteRetry = doRemoteRetry;
window.doRemoteBackToLogin = doRemoteBackToLogin;
window.showRemoteLogin = showRemoteLogin;
window.showLocalLogin = showLocalLogin;
window.backFromRemote = backFromRemote;
window.welcomeToRemote = welcomeToRemote;
window.doRemoteConnect = doRemoteConnect;
window.renderRemoteError = renderRemoteError;
window.clearRemoteError = clearRemoteError;
window.bindRemoteFloatDrag = bindRemoteFloatDrag;

/* ------------------------------------------------------------------ flows */

function init() {
  return api('/session').then(function (state) {
    state = state || {};
    applyRuntimeCapabilities(state);
    applyRemoteState(state);
    window.VornaNeedSetup = state.need_setup === true;
    if (state.remote) return loadMain();
    var back = null;
    try { back = sessionStorage.getItem('vorna_remote_back_to_login'); } catch (_) { back = null; }
    if (back === '1') {
      try { sessionStorage.removeItem('vorna_remote_back_to_login'); } catch (_) { /* storage off */ }
      showLogin();
      if (typeof window.showRemoteLogin === 'function') window.showRemoteLogin();
      return undefined;
    }
    if (state.need_setup) {
      showWelcome();
    } else if (!state.logged_in) {
      showLogin();
    } else {
      return loadMain();
    }
    return undefined;
  }, function (err) {
    toast((err && err.message) || '请求失败', 'error');
  });
}

// The backends and web-site services belong to their own subsystems; while this
// build has none, their endpoints answer 404 and the workspace starts with empty lists.
function optionalList(path, empty) {
  return api(path).catch(function (err) {
    if (err && err.status === 404) return empty;
    throw err;
  });
}

function loadMain() {
  return Promise.all([
    optionalList('/backends', { backends: [], allow_switch_entry: false }),
    optionalList('/websites', { websites: [], root_web_id: '', root_web_selected_id: '' }),
    VornaSettings.load(),
  ]).then(function (results) {
    var backends = results[0] || {};
    var sites = results[1] || {};
    showMain();
    try {
      if (window.TaskCenter && typeof window.TaskCenter.start === 'function') window.TaskCenter.start();
    } catch (e) {
      console.error('[vorna] task center start', e);
    }
    if (typeof window.renderRootWebSelect === 'function') {
      window.renderRootWebSelect(sites.websites || [], sites.root_web_id || '', sites.root_web_selected_id || '');
    }
    if (typeof window.renderTable === 'function') window.renderTable(backends.backends || []);
    var mode = $('rootAccessMode');
    if (mode) mode.value = backends.allow_switch_entry === true ? 'switch' : 'default';
    try {
      if (window.Tips && typeof window.Tips.maybeShow === 'function') window.Tips.maybeShow();
    } catch (e) {
      console.error('[vorna] tips', e);
    }
  }).catch(function (err) {
    // During a takeover a refusal is the peer's: the lost-link overlay is already up.
    if (remoteTakeoverActive() && err && (err.status === 401 || err.status === 403)) return;
    if (err && (err.status === 401 || err.status === 403)) {
      showLogin();
      return;
    }
    if (remoteTakeoverActive() && typeof window.isRemoteDisconnected === 'function' &&
        window.isRemoteDisconnected(err) && typeof window.markRemoteDisconnected === 'function') {
      window.markRemoteDisconnected(err.message);
      return;
    }
    toast((err && err.message) || '请求失败', 'error');
  });
}

function doSetup() {
  var p1 = $('setupPwd1');
  var p2 = $('setupPwd2');
  var tip = $('setupTip');
  var btn = $('btnSetup');
  if (btn && btn.disabled) return Promise.resolve(false);
  if (p1.value !== p2.value) {
    tip.textContent = '两次输入的密码不一致';
    return Promise.resolve(false);
  }
  tip.textContent = '';
  return withBusyButton(btn, function () { return sendSetup(p1, p2, tip); });
}

function sendSetup(p1, p2, tip) {
  // Opened from the address printed at start-up, the page carries the
  // one-time setup code that a first run from another machine needs.
  var body = { password: p1.value };
  var setupCode = new URLSearchParams(window.location.search).get('setup_code');
  if (setupCode) body.setup_code = setupCode;
  return api('/setup', 'POST', body).then(function () {
    toast('初始化成功');
    p1.value = '';
    p2.value = '';
    tip.textContent = '';
    return loadMain().then(function () { return true; });
  }, function (err) {
    tip.textContent = (err && err.message) || '请求失败';
    return false;
  });
}

// Fills a manager table row: one cell per column (HTML the caller escaped), the
// last cell holding a button per [label, extra class, handler].
function fillManagerRow(tr, columns, cells, buttons) {
  cells.forEach(function (html, i) {
    var td = document.createElement('td');
    td.setAttribute('data-label', columns[i]);
    td.innerHTML = html;
    tr.appendChild(td);
  });
  var ops = document.createElement('div');
  ops.className = 'proxy-ops';
  buttons.forEach(function (b) {
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn ghost sm' + (b[1] ? ' ' + b[1] : '');
    btn.textContent = b[0];
    btn.addEventListener('click', b[2]);
    ops.appendChild(btn);
  });
  tr.lastChild.appendChild(ops);
}

function doLogin() {
  var pwd = $('loginPassword');
  var tip = $('loginTip');
  var btn = $('btnLogin');
  if (btn && btn.disabled) return Promise.resolve(false);
  // An empty password can only be wrong: refusing it here keeps the server's
  // attempt count for real tries.
  if (!pwd.value) {
    tip.textContent = '请输入管理密码';
    pwd.focus();
    return Promise.resolve(false);
  }
  return withBusyButton(btn, function () {
    return api('/login', 'POST', { password: pwd.value }).then(function () {
      pwd.value = '';
      tip.textContent = '';
      return loadMain().then(function () { return true; });
    }, function (err) {
      tip.textContent = (err && err.message) || '请求失败';
      return false;
    });
  });
}

function doLogout() {
  closeMainMenu();
  var takeover = remoteTakeoverActive();
  function ignore() {}
  // During a takeover the logout travels over the link to end the peer's
  // session, so the link is cut only after it has been answered.
  var done = api('/logout', 'POST').then(ignore, ignore);
  if (takeover) {
    done = done.then(function () { return api('/remote/disconnect', 'POST'); }).then(ignore, ignore);
  }
  return done.then(function () {
    window.VornaRemote = null;
    window.VornaRemoteTakeover = false;
    window.location.reload();
  });
}

/* ------------------------------------------------------------------ dialogs */

function showChangePwd() {
  if (!window.Dialog || typeof window.Dialog.form !== 'function') return Promise.resolve(null);
  return window.Dialog.form('修改管理密码', [
    { key: 'old_password', label: '原密码', type: 'password', placeholder: '请输入原密码', required: true },
    { key: 'password', label: '新密码（至少 8 位，含字母和数字）', type: 'password', placeholder: '输入新密码', required: true },
    { key: 'confirm', label: '确认新密码', type: 'password', placeholder: '再次输入新密码', required: true },
  ], {
    host: dialogHost('panel-system'),
    okText: '保存',
    errorInFooter: true,
    submit: function (values, setError) {
      if (values.password !== values.confirm) {
        setError('两次输入的密码不一致');
        return false;
      }
      return api('/password', 'POST', { old_password: values.old_password, password: values.password });
    },
  }).then(function (values) {
    if (values) toast('密码已更新');
    return values;
  });
}

function trimAdminPath(value) {
  return String(value === undefined || value === null ? '' : value).trim().replace(/^\/+|\/+$/g, '');
}

// Local checks before the server applies its full rules.
function checkAdminPathInput(v) {
  if (v.length < 6) return '后台访问路径至少需要 6 个字符';
  var segs = v.split('/');
  for (var i = 0; i < segs.length; i++) {
    var s = segs[i];
    if (!/^[A-Za-z0-9@._~-]+$/.test(s) || s === '.' || s === '..') {
      return '只能使用英文字母、数字和 @ . _ ~ -，且不能包含 . 或 .. 路径段';
    }
  }
  return '';
}

function showChangeAdminPath() {
  if (!window.Dialog || typeof window.Dialog.form !== 'function') return Promise.resolve(null);
  return window.Dialog.form('修改后台访问路径', [
    {
      key: 'admin_base_path',
      label: '后台访问路径（至少 6 个字符）',
      type: 'text',
      def: String(window.VORNA_ADMIN_BASE || '/@admin').replace(/^\//, ''),
      placeholder: 'vorna-console',
      required: true,
      warning: function (value) {
        return '请牢记，修改后将使用新的 /' + (trimAdminPath(value) || '路径') + ' 访问后台';
      },
    },
  ], {
    host: dialogHost('panel-system'),
    errorInFooter: true,
    submit: function (values, setError) {
      var v = trimAdminPath(values.admin_base_path);
      var problem = checkAdminPathInput(v);
      if (problem) {
        setError(problem);
        return false;
      }
      return api('/admin-path', 'POST', { admin_base_path: '/' + v }).then(function (data) {
        var target = (data && typeof data.redirect_url === 'string' && data.redirect_url) ? data.redirect_url : '/' + v + '/';
        window.location.assign(target);
        return true;
      });
    },
  });
}

var ABOUT_MODULES = [
  ['服务路由', '把局域网内的 Web 服务统一收拢到一个端口，按域名或入口切换'],
  ['本地终端', '在浏览器中打开主机的终端会话，关闭窗口后仍可继续'],
  ['文件管理', '浏览、上传、下载、压缩与解压主机上的文件'],
  ['外链分享', '为文件或目录生成公开链接，可设置密码与有效期'],
  ['静态站点', '把目录发布为静态网站，可绑定域名'],
  ['Docker 管理', '管理容器、镜像、网络与 Compose 项目'],
  ['组网穿透', '配置 frpc、EasyTier 与 cloudflared 隧道，从外网访问'],
];

function showAbout() {
  closeMainMenu();
  if (!window.Dialog || typeof window.Dialog.custom !== 'function') return null;
  var handle = window.Dialog.custom('Vorna', function (body) {
    var html = '<p class="about-desc">Vorna 是一个运行在服务器上的 Web 桌面：用一个端口管理这台主机，并统一访问局域网中的各种 Web 应用。</p><ul class="about-modules">';
    for (var i = 0; i < ABOUT_MODULES.length; i++) {
      html += '<li><b>' + esc(ABOUT_MODULES[i][0]) + '</b>：' + esc(ABOUT_MODULES[i][1]) + '</li>';
    }
    html += '</ul><p class="about-ver">v' + esc(document.body.dataset.version || '') + '</p>';
    body.innerHTML = html;
  }, [{ text: '关闭', value: true }], { host: dialogHost(), escValue: true });
  if (handle && handle.title) {
    handle.title.innerHTML = '<img class="about-icon" src="' + esc(VornaAdminURL('/icon.png?v=20261022a')) +
      '" alt="" width="22" height="22"> <b>Vorna</b>';
  }
  return handle;
}

/* ------------------------------------------------------------------ legacy tab workspace */

var TAB_NAMES = ['fnos-apps', 'proxy', 'tunnel', 'terminal', 'files', 'share', 'web'];

function callIfDefined(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn.apply(window, Array.prototype.slice.call(arguments, 1));
  } catch (e) {
    console.error('[vorna] ' + name, e);
    return undefined;
  }
}

function enterTerminal() {
  Promise.resolve(callIfDefined('initTerminal')).then(function () {
    callIfDefined('connectTerminal');
    return callIfDefined('loadTermPrefs');
  }).catch(function (e) {
    console.error('[vorna] terminal', e);
  });
}

function switchTab(name, options) {
  if (openDesktopWindow(name, options)) return;
  exitMaximize();
  var tabs = document.querySelectorAll('#mainPage .tab');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].classList.toggle('active', tabs[i].id === 'tab-' + name);
    tabs[i].setAttribute('aria-selected', tabs[i].id === 'tab-' + name ? 'true' : 'false');
  }
  if (TAB_NAMES.indexOf(name) >= 0) {
    for (var j = 0; j < TAB_NAMES.length; j++) {
      var show = TAB_NAMES[j] === name;
      if (TAB_NAMES[j] === 'fnos-apps' && show && window.VornaRuntime && !window.VornaRuntime.fnosSupported) show = false;
      setHidden($('panel-' + TAB_NAMES[j]), !show);
    }
  }
  if (name !== 'tunnel') callIfDefined('tuLeave');
  if (name !== 'terminal') callIfDefined('disconnectTerminalAll');
  switch (name) {
    case 'fnos-apps': callIfDefined('fnosAppsInit'); break;
    case 'tunnel': callIfDefined('tuInit'); break;
    case 'terminal': enterTerminal(); break;
    case 'files': callIfDefined('fmInit', options); break;
    case 'share': callIfDefined('shInit'); break;
    case 'web': callIfDefined('wsInit'); break;
    default: break;
  }
}

function toggleMaximize(panelId, buttonId) {
  var panel = $(panelId);
  var btn = $(buttonId);
  if (!panel) return;
  var on = !panel.classList.contains('panel-maximized');
  panel.classList.toggle('panel-maximized', on);
  document.body.classList.toggle('panel-maximized', on);
  if (btn) {
    btn.classList.toggle('maxed', on);
    btn.title = on ? '恢复' : '最大化';
    btn.textContent = on ? '恢复' : '最大化';
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  requestAnimationFrame(function () {
    try {
      var t = typeof window.termActive === 'function' ? window.termActive() : null;
      if (t && t.fit && typeof t.fit.fit === 'function') t.fit.fit();
    } catch (_) { /* a terminal that is not ready fits itself later */ }
    window.dispatchEvent(new Event('resize'));
  });
}

function exitMaximize() {
  var ids = ['panel-terminal', 'panel-files'];
  for (var i = 0; i < ids.length; i++) {
    var panel = $(ids[i]);
    if (panel && panel.classList.contains('panel-maximized')) {
      var btn = panel.querySelector('.maxed');
      toggleMaximize(ids[i], btn && btn.id ? btn.id : '');
    }
  }
  document.body.classList.remove('panel-maximized');
}

function toggleMainMenu(ev) {
  if (ev && ev.stopPropagation) ev.stopPropagation();
  var menu = $('mainMenu');
  if (!menu) return;
  var open = !isShown(menu);
  setHidden(menu, !open);
  var btn = $('mainMenuBtn');
  if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function closeMainMenu() {
  var menu = $('mainMenu');
  if (!menu) return;
  setHidden(menu, true);
  var btn = $('mainMenuBtn');
  if (btn) btn.setAttribute('aria-expanded', 'false');
}

/* ------------------------------------------------------------------ start-up */

function bindPage() {
  var tabs = document.querySelectorAll('#mainPage .tab[data-tab]');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].addEventListener('click', function (ev) {
      switchTab(ev.currentTarget.getAttribute('data-tab'));
    });
  }
  var items = document.querySelectorAll('#mainMenu .main-menu-item');
  for (var j = 0; j < items.length; j++) {
    items[j].addEventListener('click', function (ev) {
      var el = ev.currentTarget;
      closeMainMenu();
      if (el.getAttribute('data-action') === 'logout') doLogout();
      else if (el.getAttribute('data-tab')) switchTab(el.getAttribute('data-tab'));
    });
  }
  document.addEventListener('click', function (ev) {
    var menu = $('mainMenu');
    if (!menu || !isShown(menu)) return;
    var btn = $('mainMenuBtn');
    if (menu.contains(ev.target) || (btn && btn.contains(ev.target))) return;
    closeMainMenu();
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') closeMainMenu();
  });
  function onEnter(id, fn) {
    var el = $(id);
    if (!el) return;
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        fn();
      }
    });
  }
  onEnter('loginPassword', doLogin);
  onEnter('setupPwd2', doSetup);
  clearOnInput(['loginPassword'], function () { $('loginTip').textContent = ''; });
  clearOnInput(['setupPwd1', 'setupPwd2'], function () { $('setupTip').textContent = ''; });
  onEnter('setupPwd1', function () {
    var next = $('setupPwd2');
    if (next) next.focus();
  });
  bindRemote();
}

window.showLogin = showLogin;
window.fillManagerRow = fillManagerRow;
window.showWelcome = showWelcome;
window.showSetup = showSetup;
window.showMain = showMain;
window.showDesktop = showDesktop;
window.welcomeToSetup = welcomeToSetup;
window.openDesktopWindow = openDesktopWindow;
window.openDesktopApp = openDesktopApp;
window.openSystemSettings = openSystemSettings;
window.init = init;
window.loadMain = loadMain;
window.doSetup = doSetup;
window.doLogin = doLogin;
window.doLogout = doLogout;
window.applyRuntimeCapabilities = applyRuntimeCapabilities;
window.showChangePwd = showChangePwd;
window.showChangeAdminPath = showChangeAdminPath;
window.showAbout = showAbout;
window.switchTab = switchTab;
window.toggleMaximize = toggleMaximize;
window.exitMaximize = exitMaximize;
window.toggleMainMenu = toggleMainMenu;
window.closeMainMenu = closeMainMenu;

document.addEventListener('DOMContentLoaded', function () {
  bindPage();
  init();
});
