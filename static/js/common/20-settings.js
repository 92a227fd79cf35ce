/* common.js, continued (one script with 10-helpers.js, strict through its directive): the settings service and grab-to-scroll. */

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
