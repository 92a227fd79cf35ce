/* Vorna public pages: floating preview windows.
   Share pages and site listings have no desktop, so the preview scripts draw their
   own non-modal windows: draggable, resizable, maximisable, several at once, over a
   page that stays usable underneath. */
(function () {
  'use strict';

  var MIN_W = 320, MIN_H = 240, NARROW_MIN_W = 240, NARROW_MIN_H = 180;
  var NARROW_QUERY = '(max-width: 700px)';
  var DOUBLE_TAP_MS = 320, DOUBLE_TAP_PX = 24, TAP_MOVE_PX = 3, CLOSE_DELAY_MS = 150;
  var DIRECTIONS = ['n', 'e', 's', 'w', 'ne', 'nw', 'se', 'sw'];
  var zCounter = 10000;

  var MAX_ICON = '<svg class="public-preview-max" viewBox="0 0 16 16" aria-hidden="true"><rect x="3" y="3" width="10" height="10" fill="none" stroke="currentColor" stroke-width="1.5"/></svg>';
  var RESTORE_ICON = '<svg class="public-preview-restore" viewBox="0 0 16 16" aria-hidden="true"><rect x="3" y="5.5" width="7.5" height="7.5" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M5.5 5.5V3h7.5v7.5h-2.5" fill="none" stroke="currentColor" stroke-width="1.5"/></svg>';
  var CLOSE_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

  function isNarrow() {
    return !!(window.matchMedia && window.matchMedia(NARROW_QUERY).matches);
  }
  function minSize() {
    return isNarrow() ? { w: NARROW_MIN_W, h: NARROW_MIN_H } : { w: MIN_W, h: MIN_H };
  }
  function viewport() {
    return { w: window.innerWidth || document.documentElement.clientWidth, h: window.innerHeight || document.documentElement.clientHeight };
  }
  function clampRect(r) {
    var m = minSize(), vp = viewport();
    var w = Math.min(Math.max(r.width, m.w), vp.w);
    var h = Math.min(Math.max(r.height, m.h), vp.h);
    var left = Math.min(Math.max(r.left, 0), Math.max(0, vp.w - w));
    var top = Math.min(Math.max(r.top, 0), Math.max(0, vp.h - h));
    return { left: Math.round(left), top: Math.round(top), width: Math.round(w), height: Math.round(h) };
  }
  function el(tag, cls, attrs) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (attrs) for (var k in attrs) if (Object.prototype.hasOwnProperty.call(attrs, k)) e.setAttribute(k, attrs[k]);
    return e;
  }

  function PreviewWindow(options) {
    if (!(this instanceof PreviewWindow)) return new PreviewWindow(options);
    var o = options || {};
    this.options = o;
    this.kind = o.kind || '';
    this.closed = false;
    this.maximized = false;
    this.normalRect = null;
    this._lastTap = null;
    this._returnFocus = document.activeElement;
    this._build(o);
    this._bind();
    this._open(o);
  }

  PreviewWindow.prototype._build = function (o) {
    var layer = el('div', 'public-preview-layer', { role: 'dialog' });
    var win = el('div', 'public-preview-window');
    var bar = el('div', 'public-preview-titlebar');
    var title = el('div', 'public-preview-title');
    var tools = el('div', 'public-preview-title-tools');
    tools.hidden = true;
    var controls = el('div', 'public-preview-controls');
    var max = el('button', 'public-preview-maximize', { type: 'button', title: '最大化', 'aria-label': '最大化' });
    max.innerHTML = MAX_ICON + RESTORE_ICON;
    var close = el('button', 'public-preview-close', { type: 'button', title: '关闭', 'aria-label': '关闭' });
    close.innerHTML = CLOSE_ICON;
    controls.appendChild(max);
    controls.appendChild(close);
    bar.appendChild(title);
    bar.appendChild(tools);
    bar.appendChild(controls);
    var content = el('div', 'public-preview-content');
    var status = el('div', 'public-preview-status');
    status.hidden = true;
    content.appendChild(status);
    win.appendChild(bar);
    win.appendChild(content);
    var self = this;
    this.handles = DIRECTIONS.map(function (d) {
      var h = el('div', 'public-preview-resize public-preview-resize-' + d, { 'data-direction': d });
      win.appendChild(h);
      return h;
    });
    layer.appendChild(win);
    this.layer = layer;
    this.window = win;
    this.titlebar = bar;
    this.titleEl = title;
    this.titleTools = tools;
    this.maxButton = max;
    this.closeButton = close;
    this.content = content;
    this.statusEl = status;
    self.setTitle(o.title || '');
  };

  PreviewWindow.prototype._bind = function () {
    var self = this;
    this.maxButton.addEventListener('click', function () {
      if (self.maximized) self.restore(); else self.maximize();
    });
    this.closeButton.addEventListener('click', function () { self.close(); });
    this.titlebar.addEventListener('pointerdown', function (e) { self._titleDown(e); });
    this.handles.forEach(function (h) {
      h.addEventListener('pointerdown', function (e) { self._resizeDown(e, h.getAttribute('data-direction')); });
    });
    this.window.addEventListener('pointerdown', function (e) {
      if (e.button === 0 && !self.titlebar.contains(e.target)) self.raise();
    });
    this._onKey = function (e) {
      if (e.key !== 'Escape' || self.closed) return;
      if (self.window.contains(document.activeElement)) {
        e.preventDefault();
        e.stopPropagation();
        self.close();
      }
    };
    this._onResize = function () {
      if (self.closed || self.maximized) return;
      self._apply(clampRect(self.normalRect || self._currentRect()), true);
    };
    document.addEventListener('keydown', this._onKey);
    window.addEventListener('resize', this._onResize);
  };

  PreviewWindow.prototype._open = function (o) {
    document.body.appendChild(this.layer);
    document.body.classList.add('public-preview-open');
    this.layer.classList.add('is-open');
    this.raise();
    var m = minSize(), vp = viewport(), w, h;
    if (isNarrow()) {
      w = Math.max(m.w, Math.round(vp.w * 0.8));
      h = Math.max(m.h, Math.round(vp.h * 0.5));
    } else {
      w = Math.min(o.width || 960, Math.max(m.w, vp.w - 32));
      h = Math.min(o.height || 700, Math.max(m.h, vp.h - 32));
    }
    var rect = clampRect({ left: Math.max(0, (vp.w - w) / 2), top: Math.max(0, (vp.h - h) / 2), width: w, height: h });
    this._apply(rect, true);
    if (isNarrow() || o.maximize) this.maximize();
    var close = this.closeButton, self = this;
    requestAnimationFrame(function () {
      if (!self.closed) { try { close.focus({ preventScroll: true }); } catch (_) { close.focus(); } }
    });
  };

  PreviewWindow.prototype._currentRect = function () {
    var s = this.window.style;
    return { left: parseFloat(s.left) || 0, top: parseFloat(s.top) || 0, width: parseFloat(s.width) || MIN_W, height: parseFloat(s.height) || MIN_H };
  };

  PreviewWindow.prototype._apply = function (r, remember) {
    var s = this.window.style;
    s.left = Math.round(r.left) + 'px';
    s.top = Math.round(r.top) + 'px';
    s.width = Math.round(r.width) + 'px';
    s.height = Math.round(r.height) + 'px';
    if (remember) this.normalRect = { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  };

  PreviewWindow.prototype._titleDown = function (e) {
    if (e.button !== 0 || this.closed) return;
    if (e.target.closest && e.target.closest('button, .public-preview-controls, .public-preview-title-tools')) return;
    this.raise();
    var now = Date.now(), last = this._lastTap;
    if (last && now - last.t <= DOUBLE_TAP_MS && Math.abs(e.clientX - last.x) <= DOUBLE_TAP_PX && Math.abs(e.clientY - last.y) <= DOUBLE_TAP_PX) {
      this._lastTap = null;
      e.preventDefault();
      if (this.maximized) this.restore(); else this.maximize();
      return;
    }
    this._lastTap = { t: now, x: e.clientX, y: e.clientY };
    if (this.maximized) return;
    e.preventDefault();
    var self = this, start = this._currentRect(), sx = e.clientX, sy = e.clientY, bar = this.titlebar, id = e.pointerId;
    try { bar.setPointerCapture(id); } catch (_) { /* pointer already gone */ }
    var rect = start;
    function move(ev) {
      if (ev.pointerId !== id) return;
      var dx = ev.clientX - sx, dy = ev.clientY - sy;
      if (Math.abs(dx) > TAP_MOVE_PX || Math.abs(dy) > TAP_MOVE_PX) self._lastTap = null;
      rect = clampRect({ left: start.left + dx, top: start.top + dy, width: start.width, height: start.height });
      self._apply(rect, false);
    }
    function up(ev) {
      if (ev.pointerId !== id) return;
      bar.removeEventListener('pointermove', move);
      bar.removeEventListener('pointerup', up);
      bar.removeEventListener('pointercancel', up);
      self._apply(clampRect(rect), true);
    }
    bar.addEventListener('pointermove', move);
    bar.addEventListener('pointerup', up);
    bar.addEventListener('pointercancel', up);
  };

  PreviewWindow.prototype._resizeDown = function (e, dir) {
    if (e.button !== 0 || this.maximized || this.closed) return;
    e.preventDefault();
    e.stopPropagation();
    this.raise();
    var self = this, m = minSize(), start = this._currentRect(), sx = e.clientX, sy = e.clientY, h = e.currentTarget, id = e.pointerId;
    try { h.setPointerCapture(id); } catch (_) { /* pointer already gone */ }
    var rect = start;
    function move(ev) {
      if (ev.pointerId !== id) return;
      var dx = ev.clientX - sx, dy = ev.clientY - sy;
      var r = { left: start.left, top: start.top, width: start.width, height: start.height };
      if (dir.indexOf('e') >= 0) r.width = Math.max(m.w, start.width + dx);
      if (dir.indexOf('s') >= 0) r.height = Math.max(m.h, start.height + dy);
      if (dir.indexOf('w') >= 0) {
        var left = Math.min(start.left + dx, start.left + start.width - m.w);
        r.width = start.left + start.width - left;
        r.left = left;
      }
      if (dir.indexOf('n') >= 0) {
        var top = Math.min(start.top + dy, start.top + start.height - m.h);
        r.height = start.top + start.height - top;
        r.top = top;
      }
      rect = clampRect(r);
      self._apply(rect, false);
    }
    function up(ev) {
      if (ev.pointerId !== id) return;
      h.removeEventListener('pointermove', move);
      h.removeEventListener('pointerup', up);
      h.removeEventListener('pointercancel', up);
      self._apply(clampRect(rect), true);
    }
    h.addEventListener('pointermove', move);
    h.addEventListener('pointerup', up);
    h.addEventListener('pointercancel', up);
  };

  PreviewWindow.prototype.setTitle = function (text) {
    var t = text == null ? '' : String(text);
    this.titleEl.textContent = t;
    this.titleEl.title = t;
    this.window.setAttribute('aria-label', t || '预览');
    this.layer.setAttribute('aria-label', t || '预览');
  };

  PreviewWindow.prototype.setContent = function (node) {
    var kids = Array.prototype.slice.call(this.content.children);
    kids.forEach(function (c) {
      if (c.classList.contains('public-preview-stage') || c.classList.contains('public-preview-error')) c.remove();
    });
    if (node) this.content.insertBefore(node, this.statusEl);
  };

  PreviewWindow.prototype.setStatus = function (text, visible) {
    var t = text == null ? '' : String(text);
    this.statusEl.textContent = t;
    this.statusEl.hidden = !t || visible === false;
  };

  PreviewWindow.prototype.showError = function (message) {
    var err = el('div', 'public-preview-stage public-preview-error');
    err.textContent = message || '预览失败';
    this.setContent(err);
    this.setStatus('', false);
  };

  PreviewWindow.prototype.maximize = function () {
    if (this.closed) return;
    if (!this.normalRect) this.normalRect = this._currentRect();
    this.maximized = true;
    this.window.classList.add('is-maximized');
    this.maxButton.classList.add('is-maximized');
    this.maxButton.title = '还原';
    this.maxButton.setAttribute('aria-label', '还原');
  };

  PreviewWindow.prototype.restore = function () {
    if (this.closed) return;
    this.maximized = false;
    this.window.classList.remove('is-maximized');
    this.maxButton.classList.remove('is-maximized');
    this.maxButton.title = '最大化';
    this.maxButton.setAttribute('aria-label', '最大化');
    var r = this.normalRect || this._currentRect();
    if (isNarrow()) {
      var vp = viewport(), m = minSize();
      r = { left: r.left, top: r.top, width: Math.max(m.w, Math.min(r.width, vp.w - 24)), height: Math.max(m.h, Math.min(r.height, vp.h - 24)) };
    }
    this._apply(clampRect(r), true);
  };

  PreviewWindow.prototype.raise = function () {
    this.layer.style.zIndex = String(zCounter);
    zCounter += 1;
  };

  PreviewWindow.prototype.close = function () {
    if (this.closed) return;
    this.closed = true;
    this.layer.classList.add('is-closing');
    document.removeEventListener('keydown', this._onKey);
    window.removeEventListener('resize', this._onResize);
    var cb = this.options.onClose;
    if (typeof cb === 'function') {
      try { cb(this); } catch (e) { console.error(e); }
    }
    var self = this;
    setTimeout(function () {
      self.layer.remove();
      if (!document.querySelector('.public-preview-layer')) document.body.classList.remove('public-preview-open');
      var back = self._returnFocus;
      if (back && back.isConnected && typeof back.focus === 'function') {
        try { back.focus({ preventScroll: true }); } catch (_) { /* element refuses focus */ }
      }
    }, CLOSE_DELAY_MS);
  };

  window.PreviewCore = { PreviewWindow: PreviewWindow, clampRect: clampRect, isNarrow: isNarrow };
})();
