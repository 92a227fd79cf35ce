/* common.js, continued (one script with 10-helpers.js, strict through its directive): the remote link: heartbeat, lost link, badge, remote login form. */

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
