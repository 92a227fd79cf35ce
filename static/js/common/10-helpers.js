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
  if (typeof FormData !== 'undefined' && body instanceof FormData) {
    // The browser writes the multipart type with its boundary.
    opts.body = body;
  } else if (body !== undefined) {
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
