/* Vorna admin page: the daily tip. At most one notice per browser every 24 hours,
   across all tabs (a Web Lock where the browser has them) and at most one per page
   load; a failed request consumes nothing. */
'use strict';

var Tips = (function () {
  var KEY = 'vorna-daily-tip-last-shown-v1';
  var LOCK = 'vorna-daily-tip-show-v1';
  var DAY_MS = 86400000;
  var WAIT_MS = 3000;
  var SHOW_MS = 5000;
  var LEAVE_MS = 600;
  var shownHere = false;
  var running = null;

  function lastShown() {
    try {
      var v = Number(window.localStorage.getItem(KEY));
      return isFinite(v) && v > 0 ? v : 0;
    } catch (_) {
      return 0;
    }
  }
  function mayShow() {
    if (shownHere) return false;
    var last = lastShown();
    return last === 0 || Date.now() - last >= DAY_MS;
  }
  function wait(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function dismiss(el) {
    if (el.getAttribute('data-dismissing') === '1') return;
    el.setAttribute('data-dismissing', '1');
    clearTimeout(el.__tipTimer);
    el.classList.remove('is-visible');
    el.classList.add('is-leaving');
    setTimeout(function () { if (el.parentNode) el.parentNode.removeChild(el); }, LEAVE_MS);
  }

  function show(text) {
    try { window.localStorage.setItem(KEY, String(Date.now())); } catch (_) { /* private mode: this page only */ }
    shownHere = true;
    var el = document.createElement('section');
    el.className = 'daily-tip-notice';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    el.setAttribute('aria-label', '每日提示');
    var mark = document.createElement('span');
    mark.className = 'daily-tip-mark';
    mark.setAttribute('aria-hidden', 'true');
    mark.textContent = 'i';
    var body = document.createElement('div');
    body.className = 'daily-tip-body';
    var label = document.createElement('span');
    label.className = 'daily-tip-label';
    label.textContent = '每日提示';
    var content = document.createElement('p');
    content.className = 'daily-tip-content';
    content.textContent = text;
    content.title = text;
    body.appendChild(label);
    body.appendChild(content);
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'daily-tip-close';
    close.setAttribute('aria-label', '关闭提示');
    close.title = '关闭提示';
    close.textContent = '×';
    close.addEventListener('click', function () { dismiss(el); });
    el.appendChild(mark);
    el.appendChild(body);
    el.appendChild(close);
    document.body.appendChild(el);
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (el.getAttribute('data-dismissing') === '1') return;
        el.classList.add('is-visible');
        el.__tipTimer = setTimeout(function () { dismiss(el); }, SHOW_MS);
      });
    });
    return true;
  }

  function fetchAndShow() {
    if (!mayShow()) return Promise.resolve(false);
    var request = typeof window.api === 'function' ? window.api('/tips') : Promise.reject(new Error('no api'));
    return Promise.all([request, wait(WAIT_MS)]).then(function (res) {
      var tip = res[0] && res[0].tip;
      var text = tip && typeof tip.content === 'string' ? tip.content.trim() : '';
      if (!mayShow() || !text) return false;
      return show(text);
    });
  }

  function maybeShow() {
    if (!mayShow()) return Promise.resolve(false);
    if (running) return running;
    var locks = navigator.locks;
    var p;
    if (locks && typeof locks.request === 'function') {
      p = locks.request(LOCK, { ifAvailable: true }, function (lock) {
        if (!lock) return false;
        return fetchAndShow();
      });
    } else {
      p = fetchAndShow();
    }
    running = Promise.resolve(p).then(function (v) { return v === true; }, function () { return false; }).then(function (v) {
      running = null;
      return v;
    });
    return running;
  }

  return Object.freeze({ maybeShow: maybeShow });
})();

window.Tips = Tips;
