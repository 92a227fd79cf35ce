/* Vorna window manager (page global WindowManager, windows of class DesktopWindow).
   Opens windows from a definition into the window layer, stacks and focuses them,
   minimises, maximises, snaps, drags, resizes and closes them, keeps their normal
   rectangle in the desktop layout through Desktop.windowGeometry/saveWindowGeometry,
   and announces every change as "window:statechange" on the page window and document.
   This file holds DesktopWindow; 20-manager.js the manager, 30-overview.js the window
   overview and the start. */
(function () {
  'use strict';

  var DEFAULT_OPTIONS = {
    width: 760, height: 520, minWidth: 360, minHeight: 260,
    resizable: true, minimizable: true, maximizable: true, persist: true, placement: 'center',
  };
  var SNAPS = ['left', 'right', 'top-left', 'top-right', 'bottom-left', 'bottom-right'];
  var DIRECTIONS = ['n', 'e', 's', 'w', 'ne', 'nw', 'se', 'sw'];
  var OPEN_MS = 420;
  var MINIMIZE_MS = 340;
  var RESTORE_MS = 400;
  var CLOSE_WAIT_MS = 420;
  var FRAME_CHECK_MS = 100;
  var DRAG_THRESHOLD = 3;
  var EDGE = 5;

  var GLYPHS = {
    refresh: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M13 8a5 5 0 1 1-1.6-3.7"/><path d="M13 2.5v3h-3"/></svg>',
    'open-external': '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M9 3h4v4"/><path d="M13 3 7.5 8.5"/><path d="M11.5 9.5V13h-8.5V4.5H6.5"/></svg>',
    minimize: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3.5 8.5h9"/></svg>',
    max: '<svg class="window-icon-max" viewBox="0 0 16 16" aria-hidden="true"><rect x="3.5" y="3.5" width="9" height="9" rx="1.2"/></svg>',
    restore: '<svg class="window-icon-restore" viewBox="0 0 16 16" aria-hidden="true"><rect x="3" y="5.5" width="7.5" height="7.5" rx="1.2"/><path d="M5.5 5.5V4.2c0-.66.54-1.2 1.2-1.2h5.1c.66 0 1.2.54 1.2 1.2v5.1c0 .66-.54 1.2-1.2 1.2h-1.3"/></svg>',
    close: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="m4 4 8 8M12 4l-8 8"/></svg>',
    down: '<svg viewBox="0 0 32 32" aria-hidden="true"><path d="M16 5v21"/><path d="m7 17 9 9 9-9"/></svg>',
  };

  function reducedMotion() {
    try {
      return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
    } catch (_) {
      return false;
    }
  }

  function num(v) { return typeof v === 'number' && isFinite(v) ? v : NaN; }
  function clamp(v, lo, hi) { return Math.min(Math.max(v, lo), hi); }
  function isElement(v) { return !!v && typeof v === 'object' && v.nodeType === 1; }

  function callHook(win, name) {
    var fn = win.definition && win.definition[name];
    if (typeof fn !== 'function') return undefined;
    var args = Array.prototype.slice.call(arguments, 2);
    try {
      return fn.apply(win.definition, [win].concat(args));
    } catch (e) {
      console.error('[window] ' + win.id + ' ' + name, e);
      return undefined;
    }
  }

  function nextFrame(fn) {
    if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(fn);
    else setTimeout(fn, 16);
  }

  // Follows one pointer on an element that captured it: moves go to onMove, the end to
  // onEnd(event, cancelled); a lost capture counts as a cancel.
  function trackPointer(el, pointerId, onMove, onEnd) {
    function move(e) { if (e.pointerId === pointerId) onMove(e); }
    function finish(e, cancelled) {
      if (e.pointerId !== pointerId) return;
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', cancel);
      el.removeEventListener('lostpointercapture', cancel);
      onEnd(e, cancelled);
    }
    function up(e) { finish(e, false); }
    function cancel(e) { finish(e, true); }
    try { el.setPointerCapture(pointerId); } catch (_) { /* capture is a convenience */ }
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', cancel);
    el.addEventListener('lostpointercapture', cancel);
  }

  /* ------------------------------------------------------------------ DesktopWindow */

  function DesktopWindow(manager, definition) {
    this.manager = manager;
    this.definition = definition;
    this.id = String(definition.id);
    this.config = Object.assign({}, DEFAULT_OPTIONS, definition.window || {});
    this.element = null;
    this.titlebar = null;
    this.body = null;
    this.maxButton = null;
    this.content = null;
    this.embeddedFrame = null;
    this.normalRect = null;
    this.snapState = '';
    this.zIndex = 0;
    this.closing = false;
    this.dragging = false;
    this.minimizing = false;
    this.restoring = false;
    this.minimizeTimer = null;
    this.restoreTimer = null;
    this.drag = null;
    this.resizing = null;
  }

  DesktopWindow.prototype.appId = function () { return this.definition.appId || this.id; };

  DesktopWindow.prototype.folderId = function () {
    var d = this.definition;
    if (d.folderId) return String(d.folderId);
    if ((d.kind || 'app') === 'folder') {
      var i = this.id.indexOf(':');
      return i >= 0 ? this.id.slice(i + 1) : '';
    }
    return '';
  };

  DesktopWindow.prototype.iconMarkup = function () {
    var icons = window.AppIcons;
    var m = icons && typeof icons.markup === 'function' ? icons.markup(this.appId()) : '';
    return m || this.definition.icon || '';
  };

  DesktopWindow.prototype.mount = function () {
    var def = this.definition;
    var content = typeof def.content === 'function' ? def.content(this) : def.content;
    if (!isElement(content)) throw new Error('Window content is required: ' + this.id);
    var cfg = this.config;
    var el = document.createElement('section');
    el.className = 'desktop-window is-opening';
    el.setAttribute('data-window-id', this.id);
    el.setAttribute('data-window-kind', def.kind || 'app');
    el.setAttribute('data-app-id', this.appId());
    var folder = this.folderId();
    if (folder) el.setAttribute('data-folder-id', folder);
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-label', def.title || this.id);
    el.setAttribute('aria-hidden', 'false');
    el.tabIndex = -1;

    var bar = document.createElement('header');
    bar.className = 'desktop-window-titlebar';
    var title = document.createElement('div');
    title.className = 'desktop-window-title';
    var icon = document.createElement('span');
    icon.className = 'desktop-window-title-icon';
    icon.innerHTML = this.iconMarkup();
    var label = document.createElement('span');
    label.className = 'desktop-window-title-label';
    label.textContent = def.title || this.id;
    title.appendChild(icon);
    title.appendChild(label);
    title.title = def.title || this.id;
    var controls = document.createElement('div');
    controls.className = 'desktop-window-controls';
    bar.appendChild(title);
    bar.appendChild(controls);

    var body = document.createElement('div');
    body.className = 'desktop-window-body';
    body.appendChild(content);
    el.appendChild(bar);
    el.appendChild(body);

    this.embeddedFrame = content.tagName === 'IFRAME' ? content : content.querySelector('iframe');
    var self = this;
    function button(action, text, glyph, extra) {
      var b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('data-action', action);
      b.title = text;
      b.setAttribute('aria-label', text);
      if (extra) b.className = extra;
      b.innerHTML = glyph;
      controls.appendChild(b);
      return b;
    }
    if (this.embeddedFrame) {
      button('refresh', '刷新网页', GLYPHS.refresh);
      button('open-external', '在新标签页中打开', GLYPHS['open-external']);
    }
    if (cfg.minimizable !== false) button('minimize', '最小化', GLYPHS.minimize);
    if (cfg.maximizable !== false) {
      this.maxButton = button('maximize', '最大化', GLYPHS.max + GLYPHS.restore);
      this.maxButton.setAttribute('aria-pressed', 'false');
    }
    button('close', '关闭', GLYPHS.close, 'window-close');
    controls.addEventListener('click', function (ev) {
      var b = ev.target.closest('button[data-action]');
      if (!b || !controls.contains(b)) return;
      ev.stopPropagation();
      var a = b.getAttribute('data-action');
      if (a === 'minimize') self.minimize();
      else if (a === 'maximize') self.toggleMaximize();
      else if (a === 'close') self.close('button').catch(function (e) { console.error('[window] close ' + self.id, e); });
      else if (a === 'refresh') self.refreshEmbeddedFrame();
      else if (a === 'open-external') self.openEmbeddedFrame();
    });

    if (cfg.resizable !== false) {
      DIRECTIONS.forEach(function (dir) {
        var h = document.createElement('div');
        h.className = 'desktop-window-resize desktop-window-resize-' + dir;
        h.setAttribute('data-direction', dir);
        h.addEventListener('pointerdown', function (ev) { self.beginResize(ev, dir, h); });
        el.appendChild(h);
      });
    }

    this.element = el;
    this.titlebar = bar;
    this.body = body;
    this.content = content;

    var g = this.manager.resolveGeometry(this.id, cfg);
    this.normalRect = g.rect;
    this.snapState = g.snap;
    this.applyRect(g.rect);
    if (g.maximized) {
      el.classList.add('is-maximized');
      this.updateMaxButton();
    } else if (g.snap) {
      this.applySnap();
    }

    bar.addEventListener('pointerdown', function (ev) { self.beginDrag(ev); });
    bar.addEventListener('dblclick', function (ev) {
      if (ev.target.closest('button') || self.manager.overviewActive) return;
      self.toggleMaximize();
    });
    el.addEventListener('pointerdown', function (ev) {
      if (self.manager.overviewActive) {
        ev.preventDefault();
        ev.stopPropagation();
        self.manager.selectOverviewWindow(self.id);
        return;
      }
      self.focus();
    }, true);
    el.addEventListener('keydown', function (ev) {
      if (!self.manager.overviewActive) return;
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      var t = ev.target;
      if (t && (t.closest('input, textarea, select') || t.isContentEditable)) return;
      ev.preventDefault();
      self.manager.selectOverviewWindow(self.id);
    });
    return el;
  };

  DesktopWindow.prototype.isMaximized = function () {
    return !!this.element && this.element.classList.contains('is-maximized');
  };

  DesktopWindow.prototype.isMinimized = function () {
    return this.minimizing || (!!this.element && this.element.classList.contains('is-minimized'));
  };

  DesktopWindow.prototype.getRect = function () {
    var el = this.element;
    if (!el) return null;
    return { left: el.offsetLeft, top: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
  };

  DesktopWindow.prototype.applyRect = function (rect) {
    var el = this.element;
    if (!el || !rect) return;
    var s = el.style;
    var vals = { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
    Object.keys(vals).forEach(function (k) {
      var v = Math.round(vals[k]) + 'px';
      if (s[k] !== v) s[k] = v;
    });
    if (s.transform) s.transform = '';
  };

  DesktopWindow.prototype.applySnap = function () {
    if (!this.element || SNAPS.indexOf(this.snapState) < 0) return;
    this.applyRect(this.manager.snapGeometry(this.snapState, this.manager.viewport()));
    this.element.classList.add('is-snapped');
    this.element.setAttribute('data-snap', this.snapState);
  };

  DesktopWindow.prototype.clearSnap = function () {
    this.snapState = '';
    if (!this.element) return;
    this.element.classList.remove('is-snapped');
    this.element.removeAttribute('data-snap');
  };

  DesktopWindow.prototype.updateMaxButton = function () {
    var b = this.maxButton;
    if (!b) return;
    var max = this.isMaximized();
    b.classList.toggle('is-maximized', max);
    b.title = max ? '还原' : '最大化';
    b.setAttribute('aria-label', b.title);
    b.setAttribute('aria-pressed', max ? 'true' : 'false');
  };

  DesktopWindow.prototype.focus = function () {
    var el = this.element;
    if (!el || this.isMinimized() || this.manager.overviewActive) return;
    this.zIndex = this.manager.nextZIndex();
    el.style.zIndex = String(this.zIndex);
    this.manager.setActive(this);
    var active = document.activeElement;
    if (active && active.tagName === 'IFRAME' && this.manager.layer && this.manager.layer.contains(active) &&
        active !== this.embeddedFrame) {
      try { active.blur(); } catch (_) { /* the frame went away */ }
    }
    callHook(this, 'onFocus');
  };

  DesktopWindow.prototype.stopAnimations = function () {
    clearTimeout(this.minimizeTimer);
    clearTimeout(this.restoreTimer);
    this.minimizeTimer = null;
    this.restoreTimer = null;
    if (this.element) this.element.classList.remove('is-minimizing', 'is-restoring');
    this.restoring = false;
  };

  DesktopWindow.prototype.minimize = function () {
    var el = this.element;
    if (!el || this.isMinimized() || this.config.minimizable === false) return;
    clearTimeout(this.restoreTimer);
    this.restoreTimer = null;
    this.restoring = false;
    el.classList.remove('is-restoring');
    var focusInside = el.contains(document.activeElement);
    this.minimizing = true;
    var self = this;
    function done() {
      self.minimizeTimer = null;
      self.minimizing = false;
      el.classList.remove('is-minimizing');
      el.classList.add('is-minimized');
    }
    if (reducedMotion()) {
      done();
    } else {
      el.classList.add('is-minimizing');
      this.minimizeTimer = setTimeout(done, MINIMIZE_MS);
    }
    el.setAttribute('aria-hidden', 'true');
    this.manager.handleMinimized(this);
    if (focusInside && this.manager.batching === false && el.contains(document.activeElement)) {
      this.manager.focusTopmost(this.id);
    }
  };

  DesktopWindow.prototype.restore = function () {
    var el = this.element;
    if (!el) return;
    if (!this.isMinimized()) {
      this.focus();
      return;
    }
    this.stopAnimations();
    this.minimizing = false;
    el.classList.remove('is-minimizing', 'is-minimized', 'is-restoring');
    el.setAttribute('aria-hidden', 'false');
    this.focus();
    this.manager.emit('restore', this);
    this.emitResize();
    if (!reducedMotion()) {
      var self = this;
      this.restoring = true;
      el.classList.add('is-restoring');
      this.restoreTimer = setTimeout(function () {
        self.restoreTimer = null;
        self.restoring = false;
        el.classList.remove('is-restoring');
      }, RESTORE_MS);
    }
  };

  DesktopWindow.prototype.toggleMaximize = function () {
    var el = this.element;
    if (!el || this.config.maximizable === false) return;
    var type;
    if (this.isMaximized()) {
      el.classList.remove('is-maximized');
      if (this.snapState) this.applySnap();
      else this.applyRect(this.manager.clampGeometry(this.normalRect || this.getRect(), this.config));
      type = 'unmaximize';
    } else {
      if (!this.normalRect) this.normalRect = this.getRect();
      el.classList.add('is-maximized');
      type = 'maximize';
    }
    this.updateMaxButton();
    this.focus();
    this.manager.emit(type, this);
    this.saveGeometry();
    this.emitResize();
  };

  DesktopWindow.prototype.setTitle = function (title, tooltip) {
    var t = title === undefined || title === null ? '' : String(title);
    this.definition.title = t;
    if (this.element) {
      var label = this.element.querySelector('.desktop-window-title-label');
      if (label) label.textContent = t;
      var tip = tooltip ? String(tooltip) : t;
      var area = this.element.querySelector('.desktop-window-title');
      if (area) area.title = tip;
      this.element.title = tip;
      this.element.setAttribute('aria-label', t || this.id);
    }
    this.manager.emit('title', this);
  };

  DesktopWindow.prototype.notifyResize = function () { callHook(this, 'onResize'); };

  DesktopWindow.prototype.emitResize = function () {
    this.notifyResize();
    nextFrame(function () {
      try { window.dispatchEvent(new Event('resize')); } catch (_) { /* nothing listens */ }
    });
  };

  DesktopWindow.prototype.saveGeometry = function () {
    if (this.config.persist === false || !this.element) return;
    var r = this.normalRect || this.getRect();
    if (!r) return;
    this.manager.saveGeometry(this.id, {
      left: r.left, top: r.top, width: r.width, height: r.height,
      maximized: this.isMaximized(), snap: this.snapState,
    });
  };

  DesktopWindow.prototype.refreshEmbeddedFrame = function () {
    var f = this.embeddedFrame;
    if (!f) return;
    var src = f.getAttribute('src');
    if (src) f.setAttribute('src', src);
  };

  DesktopWindow.prototype.openEmbeddedFrame = function () {
    var f = this.embeddedFrame;
    var src = f && f.getAttribute('src');
    if (!src) return;
    var w = window.open(src, '_blank', 'noopener');
    if (w) {
      try { w.opener = null; } catch (_) { /* already without opener */ }
    }
  };

  /* --- title-bar drag --- */

  DesktopWindow.prototype.setDragging = function (on) {
    var el = this.element;
    if (!el || this.dragging === on) return;
    this.dragging = on;
    var s = el.style;
    if (on) {
      this.savedStyle = { transition: s.transition, backdropFilter: s.backdropFilter, boxShadow: s.boxShadow };
      s.transition = 'none';
      s.backdropFilter = 'none';
      s.boxShadow = 'none';
      el.classList.add('is-dragging');
      if (this.body) this.body.style.pointerEvents = 'none';
    } else {
      var saved = this.savedStyle || {};
      this.savedStyle = null;
      s.backdropFilter = saved.backdropFilter || '';
      s.boxShadow = saved.boxShadow || '';
      el.classList.remove('is-dragging');
      if (this.body) this.body.style.pointerEvents = '';
      nextFrame(function () { s.transition = saved.transition || ''; });
    }
    try {
      window.dispatchEvent(new CustomEvent('vorna:windowdrag', { detail: { active: on, id: this.id } }));
    } catch (_) { /* listeners are optional */ }
  };

  DesktopWindow.prototype.beginDrag = function (ev) {
    var m = this.manager;
    if (ev.button !== 0 || m.overviewActive || this.drag || this.resizing) return;
    if (ev.target.closest('button')) return;
    var start = this.getRect();
    var normal = m.clampGeometry(this.normalRect || start, this.config);
    this.drag = {
      pointerId: ev.pointerId, x: ev.clientX, y: ev.clientY,
      startRect: start, startSnap: this.snapState, startMax: this.isMaximized(), startNormal: normal,
      viewport: m.viewport(), layer: m.layerRect(),
      moved: false, base: null, baseX: 0, baseY: 0, last: null, frame: false, target: null, rect: null,
    };
    var self = this;
    trackPointer(this.titlebar, ev.pointerId, function (e) { self.dragMove(e); }, function (e, cancelled) {
      if (!self.drag) return;
      if (cancelled) self.dragCancel();
      else self.dragEnd(e);
    });
  };

  DesktopWindow.prototype.dragMove = function (ev) {
    var d = this.drag;
    if (!d || ev.pointerId !== d.pointerId) return;
    if (!d.moved) {
      if (Math.hypot(ev.clientX - d.x, ev.clientY - d.y) < DRAG_THRESHOLD) return;
      d.moved = true;
      this.setDragging(true);
    }
    d.last = { x: ev.clientX, y: ev.clientY };
    if (d.frame) return;
    d.frame = true;
    var self = this;
    nextFrame(function () {
      if (self.drag !== d) return;
      d.frame = false;
      self.applyDragMove();
    });
  };

  DesktopWindow.prototype.applyDragMove = function () {
    var d = this.drag;
    if (!d || !d.last) return;
    var m = this.manager;
    var el = this.element;
    var px = d.last.x;
    var py = d.last.y;
    if (!d.base) {
      if (d.startMax || d.startSnap) {
        // Leave the snapped or maximised size: the normal-size window comes back with
        // the same grip under the pointer.
        var box = el.getBoundingClientRect();
        var normal = d.startNormal;
        var gx = d.startMax ? ((px - box.left) / (box.width || 1)) * normal.width : px - box.left;
        gx = clamp(gx, 20, Math.max(20, normal.width - 20));
        var barH = this.titlebar.offsetHeight || 42;
        var gy = clamp(py - box.top, 0, barH);
        var placed = m.clampGeometry({
          left: px - d.layer.left - gx, top: py - d.layer.top - gy, width: normal.width, height: normal.height,
        }, this.config, d.viewport);
        this.clearSnap();
        if (d.startMax) {
          el.classList.remove('is-maximized');
          this.updateMaxButton();
        }
        this.normalRect = placed;
        this.applyRect(placed);
        if (d.startMax) m.emit('unmaximize', this);
        d.base = placed;
        d.baseX = px;
        d.baseY = py;
      } else {
        d.base = d.startRect;
        d.baseX = d.x;
        d.baseY = d.y;
      }
    }
    var rect = m.clampGeometry({
      left: d.base.left + (px - d.baseX), top: d.base.top + (py - d.baseY), width: d.base.width, height: d.base.height,
    }, this.config, d.viewport);
    d.rect = rect;
    el.style.transform = 'translate(' + Math.round(rect.left - d.base.left) + 'px,' + Math.round(rect.top - d.base.top) + 'px)';
    var target = m.snapAtPointer(px, py, d.layer);
    if (this.config.maximizable === false) target = null;
    if (target === 'minimize' && this.config.minimizable === false) target = null;
    d.target = target;
    if (target) m.showSnapPreview(target, d.viewport);
    else m.clearSnapPreview();
  };

  DesktopWindow.prototype.dragEnd = function (ev) {
    var d = this.drag;
    if (!d) return;
    if (d.moved) {
      d.last = { x: ev.clientX, y: ev.clientY };
      this.applyDragMove();
    }
    try { this.titlebar.releasePointerCapture(d.pointerId); } catch (_) { /* already released */ }
    this.drag = null;
    this.setDragging(false);
    var m = this.manager;
    m.clearSnapPreview();
    if (!d.moved) {
      if (this.element.style.transform) this.element.style.transform = '';
      return;
    }
    var target = d.target;
    var el = this.element;
    if (target === 'maximize') {
      this.normalRect = d.startNormal;
      this.clearSnap();
      this.applyRect(d.startNormal);
      el.classList.add('is-maximized');
      this.updateMaxButton();
      m.emit('maximize', this);
      this.emitResize();
    } else if (target === 'minimize') {
      this.normalRect = m.clampGeometry(d.startNormal, this.config);
      this.clearSnap();
      el.classList.remove('is-maximized');
      this.updateMaxButton();
      this.applyRect(this.normalRect);
      this.minimize();
    } else if (target) {
      this.normalRect = d.startNormal;
      el.classList.remove('is-maximized');
      this.updateMaxButton();
      this.snapState = target;
      this.applySnap();
    } else {
      var rect = m.clampGeometry(d.rect || this.getRect(), this.config);
      this.clearSnap();
      this.applyRect(rect);
      this.normalRect = rect;
    }
    this.saveGeometry();
  };

  DesktopWindow.prototype.dragCancel = function () {
    var d = this.drag;
    if (!d) return;
    try { this.titlebar.releasePointerCapture(d.pointerId); } catch (_) { /* already released */ }
    this.drag = null;
    this.setDragging(false);
    var m = this.manager;
    m.clearSnapPreview();
    var el = this.element;
    this.normalRect = d.startNormal;
    if (d.startSnap) {
      this.snapState = d.startSnap;
      this.applySnap();
    } else {
      this.applyRect(d.startRect);
    }
    if (d.startMax && !this.isMaximized()) {
      el.classList.add('is-maximized');
      this.updateMaxButton();
      m.emit('maximize', this);
    } else if (el.style.transform) {
      el.style.transform = '';
    }
  };

  /* --- resize handles --- */

  DesktopWindow.prototype.beginResize = function (ev, dir, handle) {
    var m = this.manager;
    if (ev.button !== 0 || m.overviewActive || this.isMaximized() || this.config.resizable === false || this.drag) return;
    ev.preventDefault();
    ev.stopPropagation();
    var start = this.getRect();
    var r = {
      pointerId: ev.pointerId, x: ev.clientX, y: ev.clientY, dir: dir,
      start: start, snap: this.snapState, normal: this.normalRect, rect: start,
    };
    if (this.snapState) this.clearSnap();
    this.resizing = r;
    var self = this;
    trackPointer(handle, ev.pointerId, function (e) { self.resizeMove(e); }, function (e, cancelled) {
      if (self.resizing !== r) return;
      try { handle.releasePointerCapture(r.pointerId); } catch (_) { /* already released */ }
      self.resizing = null;
      if (cancelled) {
        self.normalRect = r.normal;
        if (r.snap) {
          self.snapState = r.snap;
          self.applySnap();
        } else {
          self.applyRect(self.manager.clampGeometry(r.start, self.config));
        }
        return;
      }
      var rect = self.manager.clampGeometry(r.rect, self.config);
      self.applyRect(rect);
      self.normalRect = rect;
      self.clearSnap();
      self.saveGeometry();
    });
  };

  DesktopWindow.prototype.resizeMove = function (ev) {
    var r = this.resizing;
    if (!r) return;
    var vp = this.manager.viewport();
    var W = vp.width;
    var H = vp.height;
    var minW = Math.min(this.config.minWidth || 280, W - 16);
    var minH = Math.min(this.config.minHeight || 220, H - 16);
    var s = r.start;
    var dx = ev.clientX - r.x;
    var dy = ev.clientY - r.y;
    var rect = { left: s.left, top: s.top, width: s.width, height: s.height };
    var right = s.left + s.width;
    var bottom = s.top + s.height;
    if (r.dir.indexOf('e') >= 0) rect.width = clamp(s.width + dx, minW, W - s.left);
    if (r.dir.indexOf('s') >= 0) rect.height = clamp(s.height + dy, minH, H - s.top);
    if (r.dir.indexOf('w') >= 0) {
      rect.left = clamp(s.left + dx, 0, right - minW);
      rect.width = right - rect.left;
    }
    if (r.dir.indexOf('n') >= 0) {
      rect.top = clamp(s.top + dy, 0, bottom - minH);
      rect.height = bottom - rect.top;
    }
    r.rect = rect;
    this.applyRect(rect);
  };

  /* --- closing --- */

  DesktopWindow.prototype.close = function (reason) {
    var self = this;
    var why = reason === undefined ? 'api' : reason;
    if (this.closing) return Promise.resolve();
    this.closing = true;
    this.stopAnimations();
    if (this.element) this.element.classList.remove('is-minimizing');
    if (this.drag) {
      this.drag = null;
      this.setDragging(false);
    }
    this.manager.clearSnapPreview();
    var def = this.definition;
    return Promise.resolve().then(function () {
      return typeof def.onBeforeClose === 'function' ? def.onBeforeClose(self, why) : undefined;
    }).then(function (verdict) {
      if (verdict === false) {
        self.closing = false;
        return false;
      }
      return self.playClose().then(function () {
        var hookError = null;
        return Promise.resolve().then(function () {
          return typeof def.onClose === 'function' ? def.onClose(self, why) : undefined;
        }).catch(function (e) { hookError = e || new Error('onClose failed'); }).then(function () {
          self.saveGeometry();
          if (self.element && self.element.parentNode) self.element.parentNode.removeChild(self.element);
          self.manager.windows.delete(self.id);
          self.manager.handleClosed(self);
          if (hookError) throw hookError;
          return true;
        });
      });
    }, function (e) {
      self.closing = false;
      throw e;
    });
  };

  DesktopWindow.prototype.playClose = function () {
    var el = this.element;
    if (!el || reducedMotion()) return Promise.resolve();
    el.classList.add('is-closing');
    return new Promise(function (resolve) {
      var timer = null;
      // Only the close animation's own end counts: an opening or restoring animation
      // that ends late (a busy machine) must not cut the close short.
      function done(ev) {
        if (ev && (ev.target !== el || ev.animationName !== 'windowClose')) return;
        clearTimeout(timer);
        el.removeEventListener('animationend', done);
        resolve();
      }
      el.addEventListener('animationend', done);
      timer = setTimeout(done, CLOSE_WAIT_MS);
    });
  };

  // The window manager's source goes on in the files after this one; these private
  // pieces are handed to them, and the last one takes them away again.
  Object.defineProperty(DesktopWindow, 'internal', {
    configurable: true,
    value: {
      DEFAULT_OPTIONS: DEFAULT_OPTIONS,
      EDGE: EDGE,
      FRAME_CHECK_MS: FRAME_CHECK_MS,
      GLYPHS: GLYPHS,
      OPEN_MS: OPEN_MS,
      SNAPS: SNAPS,
      callHook: callHook,
      clamp: clamp,
      num: num,
      reducedMotion: reducedMotion,
    },
  });
  window.DesktopWindow = DesktopWindow;
})();
