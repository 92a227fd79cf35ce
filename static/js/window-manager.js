/* Vorna window manager (page global WindowManager, windows of class DesktopWindow).
   Opens windows from a definition into the window layer, stacks and focuses them,
   minimises, maximises, snaps, drags, resizes and closes them, keeps their normal
   rectangle in the desktop layout through Desktop.windowGeometry/saveWindowGeometry,
   and announces every change as "window:statechange" on the page window and document. */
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
      function done(ev) {
        if (ev && ev.target !== el) return;
        clearTimeout(timer);
        el.removeEventListener('animationend', done);
        resolve();
      }
      el.addEventListener('animationend', done);
      timer = setTimeout(done, CLOSE_WAIT_MS);
    });
  };

  /* ------------------------------------------------------------------ WindowManager */

  var manager = {
    layer: null,
    windows: new Map(),
    zIndex: 100,
    activeId: null,
    batching: false,
    snapPreview: null,
    frameWatch: null,
    lastFrame: null,
    // The window overview joins here; until it exists the manager stays idle.
    overviewState: 'IDLE',
    overviewActive: false,
  };

  manager.init = function () {
    if (manager.layer && document.body.contains(manager.layer)) return true;
    var layer = document.getElementById('desktopWindows');
    if (!layer) return false;
    var first = !manager.layer;
    manager.layer = layer;
    if (!first) return true;
    window.addEventListener('resize', function () { manager.onPageResize(); });
    window.addEventListener('blur', function () { setTimeout(manager.checkFrameFocus, 0); });
    window.addEventListener('focus', function () { setTimeout(manager.checkFrameFocus, 0); });
    manager.frameWatch = setInterval(function () {
      if (!document.hidden) manager.checkFrameFocus();
    }, FRAME_CHECK_MS);
    return true;
  };

  // A press inside an iframe reaches no page listener: follow the focused frame instead.
  manager.checkFrameFocus = function () {
    if (manager.overviewActive || !manager.layer) return;
    var a = document.activeElement;
    if (!a || a.tagName !== 'IFRAME' || !manager.layer.contains(a)) {
      manager.lastFrame = null;
      return;
    }
    if (a === manager.lastFrame) return;
    manager.lastFrame = a;
    var el = a.closest('.desktop-window');
    var win = el ? manager.windows.get(el.getAttribute('data-window-id')) : null;
    if (win && win.id !== manager.activeId) win.focus();
  };

  manager.viewport = function () {
    var w = 0;
    var h = 0;
    var layer = manager.layer || document.getElementById('desktopWindows');
    if (layer) {
      w = layer.clientWidth;
      h = layer.clientHeight;
    }
    if ((!w || !h) && layer && layer.parentElement) {
      w = layer.parentElement.clientWidth;
      h = layer.parentElement.clientHeight;
    }
    if (!w || !h) {
      w = window.innerWidth;
      h = window.innerHeight;
    }
    if (!w || !h) {
      w = 1024;
      h = 768;
    }
    return { width: Math.max(240, Math.round(w)), height: Math.max(180, Math.round(h)) };
  };

  manager.layerRect = function () {
    var layer = manager.layer || document.getElementById('desktopWindows');
    if (layer) return layer.getBoundingClientRect();
    var vp = manager.viewport();
    return { left: 0, top: 0, right: vp.width, bottom: vp.height, width: vp.width, height: vp.height };
  };

  manager.clampGeometry = function (rect, config, viewport) {
    var vp = viewport || manager.viewport();
    var W = vp.width;
    var H = vp.height;
    var c = config || {};
    var r = rect || {};
    var minW = Math.min(c.minWidth || 280, W - 16);
    var minH = Math.min(c.minHeight || 220, H - 16);
    var w = num(r.width);
    if (!(w > 0)) w = c.width || 760;
    var h = num(r.height);
    if (!(h > 0)) h = c.height || 520;
    w = clamp(w, minW, W - 16);
    h = clamp(h, minH, H - 16);
    var left = num(r.left);
    var top = num(r.top);
    if (isNaN(left)) left = 0;
    if (isNaN(top)) top = 0;
    return {
      left: Math.round(clamp(left, 0, Math.max(0, W - w))),
      top: Math.round(clamp(top, 0, Math.max(0, H - h))),
      width: Math.round(w),
      height: Math.round(h),
    };
  };

  manager.resolveGeometry = function (id, config) {
    var cfg = config || DEFAULT_OPTIONS;
    var stored = null;
    var desk = window.Desktop;
    if (cfg.persist !== false && desk && typeof desk.windowGeometry === 'function') {
      try { stored = desk.windowGeometry(id); } catch (e) { console.error('[window] geometry', e); }
    }
    var vp = manager.viewport();
    var W = vp.width;
    var H = vp.height;
    var width = clamp(cfg.width || 760, Math.min(cfg.minWidth || 280, W - 16), W - 16);
    var height = clamp(cfg.height || 520, Math.min(cfg.minHeight || 220, H - 16), H - 16);
    var rect;
    if (stored && num(stored.width) > 0 && num(stored.height) > 0) {
      rect = { left: stored.left, top: stored.top, width: stored.width, height: stored.height };
    } else if (cfg.placement === 'bottom-right') {
      rect = { left: Math.round(Math.max(0, W - width - 16)), top: Math.round(Math.max(0, H - height - 16)), width: width, height: height };
    } else {
      var offset = (manager.windows.size % 6) * 22;
      rect = {
        left: Math.round((W - width) / 2 + offset),
        top: Math.round(Math.max(12, (H - height) / 2 - 24 + offset)),
        width: width, height: height,
      };
    }
    var maximizable = cfg.maximizable !== false;
    var snap = stored && maximizable && SNAPS.indexOf(stored.snap) >= 0 ? stored.snap : '';
    return {
      rect: manager.clampGeometry(rect, cfg, vp),
      maximized: !!(stored && maximizable && stored.maximized === true),
      snap: snap,
    };
  };

  manager.snapGeometry = function (snap, viewport) {
    var vp = viewport || manager.viewport();
    var W = vp.width;
    var H = vp.height;
    var hw = Math.round(W / 2);
    var hh = Math.round(H / 2);
    switch (snap) {
      case 'maximize': return { left: 0, top: 0, width: W, height: H };
      case 'minimize': return { left: 0, top: Math.max(0, H - 128), width: W, height: 128 };
      case 'left': return { left: 0, top: 0, width: hw, height: H };
      case 'right': return { left: W - hw, top: 0, width: hw, height: H };
      case 'top-left': return { left: 0, top: 0, width: hw, height: hh };
      case 'top-right': return { left: W - hw, top: 0, width: hw, height: hh };
      case 'bottom-left': return { left: 0, top: H - hh, width: hw, height: hh };
      case 'bottom-right': return { left: W - hw, top: H - hh, width: hw, height: hh };
      default: return null;
    }
  };

  manager.snapAtPointer = function (x, y, box) {
    var L = box || manager.layerRect();
    var left = x <= L.left + EDGE;
    var right = x >= L.right - EDGE;
    var top = y <= L.top + EDGE;
    var bottom = y >= L.bottom - EDGE;
    if (left && top) return 'top-left';
    if (right && top) return 'top-right';
    if (top) return 'maximize';
    if (left && bottom) return 'bottom-left';
    if (right && bottom) return 'bottom-right';
    if (bottom) return 'minimize';
    if (left) return 'left';
    if (right) return 'right';
    return null;
  };

  manager.showSnapPreview = function (snap, viewport) {
    var rect = manager.snapGeometry(snap, viewport);
    var stage = manager.layer && manager.layer.parentElement;
    if (!rect || !stage) {
      manager.clearSnapPreview();
      return;
    }
    var p = manager.snapPreview;
    if (!p) {
      p = document.createElement('div');
      p.className = 'desktop-window-snap-preview';
      p.setAttribute('aria-hidden', 'true');
      stage.appendChild(p);
      manager.snapPreview = p;
    }
    if (p.getAttribute('data-snap') !== snap) {
      p.setAttribute('data-snap', snap);
      p.innerHTML = snap === 'minimize'
        ? '<span class="desktop-window-snap-label">' + GLYPHS.down + '<span>松开鼠标最小化</span></span>'
        : '';
    }
    p.style.left = rect.left + 'px';
    p.style.top = rect.top + 'px';
    p.style.width = rect.width + 'px';
    p.style.height = rect.height + 'px';
  };

  manager.clearSnapPreview = function () {
    var p = manager.snapPreview;
    manager.snapPreview = null;
    if (p && p.parentNode) p.parentNode.removeChild(p);
  };

  manager.nextZIndex = function () {
    manager.zIndex += 1;
    return manager.zIndex;
  };

  manager.setActive = function (win) {
    manager.windows.forEach(function (w) {
      if (w !== win && w.element) w.element.classList.remove('is-active');
    });
    if (win && win.element) win.element.classList.add('is-active');
    var id = win ? win.id : null;
    if (manager.activeId !== id) {
      manager.activeId = id;
      manager.emit('focus', win || null);
    }
  };

  manager.focusTopmost = function (excludeId) {
    var best = null;
    manager.windows.forEach(function (w) {
      if (w.id === excludeId || w.closing || w.isMinimized()) return;
      if (!best || w.zIndex > best.zIndex) best = w;
    });
    if (best) {
      best.focus();
      try { best.element.focus({ preventScroll: true }); } catch (_) { /* not focusable now */ }
      return best;
    }
    if (manager.activeId !== null) {
      manager.activeId = null;
      manager.emit('focus', null);
    }
    var target = null;
    if (excludeId) {
      var tasks = document.querySelectorAll('.taskbar-task[data-window-id]');
      for (var i = 0; i < tasks.length && !target; i++) {
        if (tasks[i].getAttribute('data-window-id') === excludeId) target = tasks[i];
      }
    }
    if (!target) target = document.getElementById('taskbarStartButton');
    if (target) {
      try { target.focus({ preventScroll: true }); } catch (_) { /* hidden */ }
    }
    return null;
  };

  manager.handleMinimized = function (win) {
    if (manager.activeId === win.id) {
      manager.activeId = null;
      win.element.classList.remove('is-active');
    }
    manager.emit('minimize', win);
    if (!manager.batching) manager.focusTopmost(win.id);
  };

  manager.handleClosed = function (win) {
    if (manager.activeId === win.id) manager.activeId = null;
    manager.emit('close', win);
    if (!manager.batching) manager.focusTopmost(win.id);
  };

  manager.snapshotWindow = function (winOrId) {
    var w = typeof winOrId === 'string' ? manager.windows.get(winOrId) : winOrId;
    if (!w) return null;
    var d = w.definition;
    var minimized = w.isMinimized();
    return {
      id: w.id,
      appId: w.appId(),
      kind: d.kind || 'app',
      itemId: d.itemId || '',
      folderId: w.folderId(),
      title: d.title || w.id,
      icon: w.iconMarkup(),
      color: d.color || '',
      active: manager.activeId === w.id && !minimized,
      minimized: minimized,
      maximized: w.isMaximized(),
      snap: w.snapState || '',
      normalRect: w.normalRect ? Object.assign({}, w.normalRect) : null,
      zIndex: w.zIndex,
    };
  };

  manager.snapshot = function () {
    var out = [];
    manager.windows.forEach(function (w) { out.push(manager.snapshotWindow(w)); });
    return out;
  };

  manager.emit = function (type, win) {
    var detail = {
      type: type,
      id: win ? win.id : null,
      window: win ? manager.snapshotWindow(win) : null,
      windows: manager.snapshot(),
      activeId: manager.activeId,
      overviewActive: manager.overviewActive,
      overviewState: manager.overviewState,
    };
    [window, document].forEach(function (target) {
      try {
        target.dispatchEvent(new CustomEvent('window:statechange', { detail: detail }));
      } catch (e) {
        console.error('[window] statechange', e);
      }
    });
  };

  manager.saveGeometry = function (id, rect) {
    var desk = window.Desktop;
    if (!desk || typeof desk.saveWindowGeometry !== 'function' || !rect) return;
    var rec = {
      left: Math.round(num(rect.left) || 0),
      top: Math.round(num(rect.top) || 0),
      width: Math.round(num(rect.width) || 0),
      height: Math.round(num(rect.height) || 0),
      maximized: rect.maximized === true,
      snap: SNAPS.indexOf(rect.snap) >= 0 ? rect.snap : '',
    };
    try { desk.saveWindowGeometry(id, rec); } catch (e) { console.error('[window] save geometry', e); }
  };

  manager.onPageResize = function () {
    if (manager.overviewState !== 'IDLE') return;
    manager.windows.forEach(function (w) {
      if (!w.element || (w.element.classList.contains('is-minimized') && !w.minimizing)) return;
      if (w.restoring || w.minimizing || w.closing || w.isMaximized()) {
        w.notifyResize();
        return;
      }
      if (w.drag || w.resizing) return;
      if (w.snapState) {
        w.applySnap();
      } else {
        var rect = manager.clampGeometry(w.normalRect || w.getRect(), w.config);
        w.applyRect(rect);
        w.normalRect = rect;
        w.saveGeometry();
      }
      w.notifyResize();
    });
  };

  // The window overview (installOverview below) replaces these on initialisation.
  manager.finishOverviewTransition = function () {};
  manager.selectOverviewWindow = function (id) { return manager.focus(id); };

  function settleOverview() {
    if (manager.overviewState !== 'IDLE') manager.finishOverviewTransition();
  }

  // restore/focus/toggle during an entering or active overview end it on that window.
  function overviewSelects(id) {
    var s = manager.overviewState;
    if (s === 'ENTERING' || s === 'ACTIVE') {
      manager.exitOverview(id);
      return true;
    }
    settleOverview();
    return false;
  }

  manager.open = function (definition) {
    if (!definition || !definition.id) throw new Error('Window requires id');
    if (!manager.init()) throw new Error('Window layer is not available');
    settleOverview();
    var id = String(definition.id);
    var existing = manager.windows.get(id);
    if (existing) {
      existing.restore();
      return existing;
    }
    var win = new DesktopWindow(manager, definition);
    var el = win.mount();
    manager.layer.appendChild(el);
    manager.windows.set(win.id, win);
    setTimeout(function () { el.classList.remove('is-opening'); }, OPEN_MS);
    manager.emit('open', win);
    callHook(win, 'onOpen');
    win.focus();
    return win;
  };

  manager.has = function (id) { return manager.windows.has(String(id)); };
  manager.get = function (id) { return manager.windows.get(String(id)) || null; };

  manager.restore = function (id) {
    var w = manager.get(id);
    if (!w) return null;
    if (overviewSelects(w.id)) return w;
    w.restore();
    return w;
  };

  manager.focus = function (id) {
    var w = manager.get(id);
    if (!w) return null;
    if (overviewSelects(w.id)) return w;
    if (w.isMinimized()) w.restore();
    else w.focus();
    return w;
  };

  manager.toggle = function (id) {
    var w = manager.get(id);
    if (!w) return null;
    if (overviewSelects(w.id)) return w;
    if (w.config.minimizable === false || w.isMinimized() || manager.activeId !== w.id) w.restore();
    else w.minimize();
    return w;
  };

  manager.minimize = function (id) {
    var w = manager.get(id);
    if (!w) return null;
    settleOverview();
    w.minimize();
    return w;
  };

  manager.minimizeAll = function () {
    settleOverview();
    var ids = [];
    manager.batching = true;
    try {
      manager.windows.forEach(function (w) {
        if (w.config.minimizable === false || w.isMinimized() || w.closing) return;
        w.minimize();
        ids.push(w.id);
      });
    } finally {
      manager.batching = false;
    }
    if (ids.length) {
      manager.emit('minimize-all', null);
      if (document.activeElement === document.body || !document.activeElement) manager.focusTopmost(ids[ids.length - 1]);
    }
    return ids;
  };

  manager.restoreAll = function (ids) {
    settleOverview();
    var list = Array.isArray(ids) ? ids : Array.from(manager.windows.keys());
    var last = null;
    list.forEach(function (id) {
      var w = manager.get(id);
      if (w && w.isMinimized()) {
        w.restore();
        last = w;
      }
    });
    return last;
  };

  manager.close = function (id, reason) {
    var w = manager.get(id);
    if (!w) return Promise.resolve();
    // A window closed while the overview is shown leaves its tile; the rest stay.
    if (manager.overviewState === 'ENTERING' || manager.overviewState === 'ACTIVE') manager.removeOverviewEntry(w);
    else settleOverview();
    return w.close(reason === undefined ? 'api' : reason);
  };

  manager.closeAll = function (reason) {
    settleOverview();
    var why = reason === undefined ? 'close-all' : reason;
    var list = Array.from(manager.windows.values());
    return Promise.all(list.map(function (w) { return w.close(why); }));
  };

  /* ------------------------------------------------------------------ window overview */

  // Every open window at once: tiles in a grid over a blurred desktop; the picked one
  // comes back to the front, the others return to their places. Entered by a double
  // click on the empty desktop or on the show-desktop button; all positions are layer
  // pixels. The overview only adds classes and custom properties to the windows and
  // never touches their own geometry.
  function installOverview(m) {
    var DOUBLE_MS = 220;
    var NATIVE_MS = 800;
    var DIST = 28;
    var SETTLE_MS = 36;
    var SELECTION_GUARD_MS = 320;
    var SHAKE_MS = 640;
    var CLASSES = ['is-overview', 'is-overview-positioning', 'is-overview-transition', 'is-overview-entering', 'is-overview-ready',
      'is-overview-exiting', 'is-overview-selecting', 'is-overview-canceling', 'is-overview-reduced-motion'];
    var PROPS = ['--overview-left', '--overview-top', '--overview-width', '--overview-height', '--overview-scale',
      '--overview-transform-scale', '--overview-hover-scale', '--overview-press-scale', '--overview-motion-x', '--overview-motion-y',
      '--overview-y', '--overview-delay', '--overview-z'];
    var ENVELOPE = [1, 0.92, 0.82, 0.71, 0.61, 0.52, 0.43, 0.35, 0.28, 0.22, 0.17];
    var ENVELOPE_REDUCED = [1, 0.78, 0.56, 0.36];

    m.overviewState = 'IDLE';
    m.overviewActive = false;
    m.overviewFinishing = false;
    m.overviewEntries = [];
    m.overviewGeneration = 0;
    m.overviewBackdrop = null;
    m.overviewTimers = { start: null, enter: null, exit: null, entry: null };
    m.overviewEntryPending = false;
    m.overviewReducedMotion = false;
    m.overviewExitKind = '';
    m.overviewPendingFocusId = null;
    m.overviewClickTrackers = {};
    m.overviewDismissTrackers = {};
    m.overviewMouseDown = null;
    m.overviewGuard = { active: false, timer: null };
    m.overviewShield = null;
    m.overviewTriggersInstalled = false;

    function setState(s) {
      m.overviewState = s;
      m.overviewActive = s !== 'IDLE';
      m.overviewFinishing = s === 'EXITING_SELECT' || s === 'EXITING_CANCEL';
    }
    function interactive() { return m.overviewState === 'ENTERING' || m.overviewState === 'ACTIVE'; }
    function clearTimer(name) {
      clearTimeout(m.overviewTimers[name]);
      m.overviewTimers[name] = null;
    }
    function winOf(ref) {
      if (!ref) return null;
      if (typeof ref === 'string') return m.windows.get(ref) || null;
      return ref.element ? ref : null;
    }
    function enterMs() { return m.overviewReducedMotion ? 460 : 760; }
    function exitMs() { return m.overviewReducedMotion ? 380 : 500; }

    m.overviewDoubleClickInterval = function () { return DOUBLE_MS; };

    function isOverviewDoubleClickEvent(ev, prev, nativeDecides, allowDelayed) {
      if (!ev || ev.button !== 0) return false;
      var now = Date.now();
      if (prev && now - prev.time <= NATIVE_MS) {
        if (ev.detail >= 2) return true;
        var near = Math.abs(ev.clientX - prev.x) <= DIST && Math.abs(ev.clientY - prev.y) <= DIST;
        return near && (now - prev.time <= DOUBLE_MS || allowDelayed);
      }
      return nativeDecides && ev.detail >= 2;
    }

    /* --- source rectangles and the grid --- */

    function sourceRect(w) {
      var vp = m.viewport();
      var el = w.element;
      var r = null;
      if (!w.isMinimized() && el) {
        r = { left: el.offsetLeft, top: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
      } else if (w.isMaximized()) {
        r = { left: 0, top: 0, width: vp.width, height: vp.height };
      } else if (w.snapState) {
        r = m.snapGeometry(w.snapState, vp);
      } else if (w.normalRect) {
        r = m.clampGeometry(w.normalRect, w.config, vp);
      }
      if (!r || !(r.width >= 1) || !(r.height >= 1)) {
        var cw = clamp(w.config.width || 760, 280, vp.width - 16);
        var ch = clamp(w.config.height || 520, 220, vp.height - 16);
        r = { left: Math.round((vp.width - cw) / 2), top: Math.round((vp.height - ch) / 2), width: cw, height: ch };
      }
      return r;
    }

    m.overviewTargets = function (entries, W, H) {
      var n = entries.length;
      var gap = clamp(Math.round(Math.min(W, H) * 0.014), 10, 18);
      var margin = clamp(Math.round(gap * 1.15), 14, 24);
      var cols = n <= 1 ? 1 : n <= 4 ? 2 : n <= 9 ? 3 : Math.ceil(Math.sqrt(n));
      var rows = Math.ceil(n / cols);
      var cellW = Math.max(120, W - 2 * margin - gap * (cols - 1)) / cols;
      var cellH = Math.max(90, H - 2 * margin - gap * (rows - 1)) / rows;
      var budget = m.overviewReducedMotion ? 40 : 120;
      var step = clamp(Math.floor(budget / Math.max(1, n - 1)), 8, 28);
      var activeIndex = -1;
      entries.forEach(function (e, i) { if (e.win.id === m.activeId) activeIndex = i; });
      return entries.map(function (e, i) {
        var col = i % cols;
        var row = Math.floor(i / cols);
        var src = e.sourceRect;
        var scale = Math.min(1, cellW * 0.94 / src.width, cellH * 0.94 / src.height);
        var tw = src.width * scale;
        var th = src.height * scale;
        var cellLeft = margin + col * (cellW + gap);
        var cellTop = margin + row * (cellH + gap);
        var tileLeft = cellLeft + (cellW - tw) / 2;
        var tileTop = cellTop + (cellH - th) / 2;
        var distance = activeIndex >= 0 ? Math.abs(i - activeIndex) : i;
        return {
          col: col, row: row, cols: cols, rows: rows, scale: scale,
          tile: { left: tileLeft, top: tileTop, width: tw, height: th },
          left: tileLeft - src.width * (1 - scale) / 2,
          top: tileTop - src.height * (1 - scale) / 2,
          delay: Math.min(step * distance, budget),
          z: 1200 + (e.win.zIndex || 0),
        };
      });
    };

    function setProps(el, props) {
      Object.keys(props).forEach(function (k) { el.style.setProperty(k, props[k]); });
    }
    function px(v) { return (Math.round(v * 100) / 100) + 'px'; }

    function placeEntries() {
      var vp = m.viewport();
      var targets = m.overviewTargets(m.overviewEntries, vp.width, vp.height);
      m.overviewEntries.forEach(function (e, i) {
        var t = targets[i];
        e.target = t;
        var src = e.sourceRect;
        setProps(e.element, {
          '--overview-left': px(t.left), '--overview-top': px(t.top),
          '--overview-width': px(src.width), '--overview-height': px(src.height),
          '--overview-scale': String(t.scale), '--overview-hover-scale': String(t.scale * 1.06),
          '--overview-press-scale': String(t.scale * 0.985), '--overview-delay': t.delay + 'ms', '--overview-z': String(t.z),
          '--overview-y': px(t.tile.top),
        });
      });
      return targets;
    }
    // The tile shown at its source: offset back to the source rectangle at full size.
    function atSource(e) {
      setProps(e.element, {
        '--overview-motion-x': px(e.sourceRect.left - e.target.left),
        '--overview-motion-y': px(e.sourceRect.top - e.target.top),
        '--overview-transform-scale': '1',
      });
    }
    function atTile(e) {
      setProps(e.element, { '--overview-motion-x': '0px', '--overview-motion-y': '0px', '--overview-transform-scale': String(e.target.scale) });
    }

    m.layoutOverview = function () {
      if (!interactive()) return;
      placeEntries();
      m.overviewEntries.forEach(atTile);
    };

    /* --- entering --- */

    function cancelAnimations(el) {
      if (!el || typeof el.getAnimations !== 'function') return;
      el.getAnimations().forEach(function (a) { try { a.cancel(); } catch (_) { /* gone */ } });
    }

    m.enterOverview = function () {
      if (interactive()) return true;
      stopShake();
      m.overviewEntryPending = false;
      clearTimer('entry');
      removeShield(true);
      if (m.overviewState !== 'IDLE') m.finishOverviewTransition();
      if (!m.layer) return false;
      var list = [];
      m.windows.forEach(function (w) {
        if (!w.element || w.closing) return;
        list.push(w);
      });
      if (!list.length) return false;
      if (list.length === 1) {
        var only = list[0];
        if (only.isMinimized()) only.restore();
        shake(only);
        return false;
      }
      m.clearSnapPreview();
      m.lastFrame = null;
      var focused = document.activeElement;
      if (focused && focused !== document.body && typeof focused.blur === 'function') {
        try { focused.blur(); } catch (_) { /* detached */ }
      }
      try { window.focus(); } catch (_) { /* not allowed */ }

      m.overviewGeneration++;
      var gen = m.overviewGeneration;
      setState('ENTERING');
      m.overviewReducedMotion = reducedMotion();
      m.overviewExitKind = '';
      m.overviewPendingFocusId = null;
      m.layer.classList.add('is-window-overview');
      m.layer.classList.toggle('is-overview-reduced-motion', m.overviewReducedMotion);
      var bd = m.overviewBackdrop;
      if (!bd) {
        bd = document.createElement('div');
        bd.className = 'desktop-window-overview-backdrop';
        bd.setAttribute('aria-hidden', 'true');
        bd.addEventListener('pointerdown', onBackdropPress);
        m.overviewBackdrop = bd;
      }
      bd.classList.remove('is-exiting');
      bd.classList.toggle('is-overview-reduced-motion', m.overviewReducedMotion);
      m.layer.insertBefore(bd, m.layer.firstChild);
      bd.classList.add('is-visible');

      m.overviewEntries = list.map(function (w) {
        var el = w.element;
        var minimized = w.isMinimized();
        var entry = {
          win: w, element: el, sourceRect: sourceRect(w), originalMinimized: minimized,
          originalAriaHidden: el.getAttribute('aria-hidden'), originalTabIndex: el.getAttribute('tabindex'),
          restoreMinimized: false, generation: gen, target: null,
        };
        if (minimized) {
          w.stopAnimations();
          w.minimizing = false;
          el.classList.remove('is-minimizing', 'is-minimized');
        }
        el.classList.remove('is-opening');
        CLASSES.forEach(function (c) { el.classList.remove(c); });
        cancelAnimations(el);
        el.classList.add('is-overview-positioning');
        if (m.overviewReducedMotion) el.classList.add('is-overview-reduced-motion');
        el.setAttribute('aria-hidden', 'false');
        el.setAttribute('tabindex', '0');
        return entry;
      });
      placeEntries();
      m.overviewEntries.forEach(function (e) {
        atSource(e);
        e.element.classList.add('is-overview');
      });
      m.overviewTimers.start = setTimeout(function () {
        m.overviewTimers.start = null;
        if (gen !== m.overviewGeneration || m.overviewState !== 'ENTERING') return;
        m.overviewEntries.forEach(function (e) {
          void e.element.offsetWidth;
          e.element.classList.remove('is-overview-positioning');
          e.element.classList.add('is-overview-transition', 'is-overview-entering');
          atTile(e);
        });
        m.emit('overview-open', null);
        m.overviewTimers.enter = setTimeout(function () {
          m.overviewTimers.enter = null;
          if (gen !== m.overviewGeneration || m.overviewState !== 'ENTERING') return;
          completeEntry();
        }, enterMs() + 120);
      }, 0);
      return true;
    };

    function completeEntry() {
      m.overviewEntries.forEach(function (e) {
        e.element.style.setProperty('--overview-delay', '0ms');
        e.element.classList.remove('is-overview-entering');
        e.element.classList.add('is-overview-ready');
      });
      setState('ACTIVE');
      m.emit('overview-ready', null);
    }

    /* --- leaving --- */

    m.exitOverview = function (options) {
      if (!interactive()) return false;
      var opts = typeof options === 'string' ? { focusId: options } : (options || {});
      var focusId = opts.focusId ? String(opts.focusId) : null;
      m.overviewEntries = m.overviewEntries.filter(function (e) { return e.element && document.body.contains(e.element); });
      var picked = null;
      m.overviewEntries.forEach(function (e) { if (focusId && e.win.id === focusId) picked = e; });
      if (picked) {
        picked.win.zIndex = m.nextZIndex();
        picked.element.style.zIndex = String(picked.win.zIndex);
        picked.element.style.setProperty('--overview-z', String(1200 + picked.win.zIndex));
      }
      clearTimer('enter');
      clearTimer('start');
      m.overviewGeneration++;
      var gen = m.overviewGeneration;
      setState(picked ? 'EXITING_SELECT' : 'EXITING_CANCEL');
      m.overviewExitKind = opts.reason || (picked ? 'window' : 'toggle');
      m.overviewPendingFocusId = picked ? picked.win.id : null;
      m.overviewEntries.forEach(function (e) {
        var el = e.element;
        el.style.setProperty('--overview-delay', '0ms');
        el.classList.remove('is-overview-entering', 'is-overview-ready', 'is-overview-positioning');
        el.classList.add('is-overview-transition', 'is-overview-exiting', e === picked ? 'is-overview-selecting' : 'is-overview-canceling');
        if (e === picked && e.originalMinimized) e.restoreMinimized = true;
        if (e !== picked && e.originalMinimized) {
          el.style.setProperty('--overview-transform-scale', '0.001');
        } else {
          atSource(e);
        }
      });
      m.layer.classList.remove('is-window-overview');
      if (m.overviewBackdrop) m.overviewBackdrop.classList.add('is-exiting');
      m.emit('overview-close', picked ? picked.win : null);
      m.overviewTimers.exit = setTimeout(function () {
        m.overviewTimers.exit = null;
        if (gen !== m.overviewGeneration) return;
        m.finishOverviewTransition(gen);
      }, exitMs() + 40);
      return true;
    };

    m.finishOverviewTransition = function () {
      if (m.overviewState === 'IDLE') return;
      var wasExit = m.overviewFinishing;
      var focusId = wasExit ? m.overviewPendingFocusId : null;
      ['start', 'enter', 'exit'].forEach(clearTimer);
      m.overviewGeneration++;
      setState('IDLE');
      var picked = null;
      m.overviewEntries.forEach(function (e) {
        var el = e.element;
        var isPicked = focusId && e.win.id === focusId;
        if (isPicked) picked = e;
        if (e.originalMinimized && !isPicked) el.classList.add('is-minimized');
        CLASSES.forEach(function (c) { el.classList.remove(c); });
        PROPS.forEach(function (p) { el.style.removeProperty(p); });
        if (isPicked && e.originalMinimized) {
          el.setAttribute('aria-hidden', 'false');
        } else if (e.originalAriaHidden === null) {
          el.removeAttribute('aria-hidden');
        } else {
          el.setAttribute('aria-hidden', e.originalAriaHidden);
        }
        if (e.originalTabIndex === null) el.removeAttribute('tabindex');
        else el.setAttribute('tabindex', e.originalTabIndex);
        cancelAnimations(el);
      });
      m.overviewEntries = [];
      m.overviewPendingFocusId = null;
      if (m.layer) m.layer.classList.remove('is-window-overview', 'is-overview-reduced-motion');
      var bd = m.overviewBackdrop;
      if (bd && bd.parentNode) bd.parentNode.removeChild(bd);
      if (bd) bd.classList.remove('is-visible', 'is-exiting');
      stopGuard();
      m.overviewClickTrackers = {};
      m.overviewDismissTrackers = {};
      removeShield(true);
      if (picked) {
        var w = picked.win;
        if (picked.originalMinimized) {
          w.minimizing = false;
          w.focus();
          m.emit('restore', w);
        } else {
          w.focus();
        }
      }
    };

    m.toggleOverview = function (force) {
      if (force === true) return m.enterOverview();
      if (force === false) return m.exitOverview({ reason: 'toggle' });
      if (interactive()) return m.exitOverview({ reason: 'toggle' });
      if (m.overviewState === 'IDLE') return m.enterOverview();
      return false;
    };

    m.selectOverviewWindow = function (ref) {
      var w = winOf(ref);
      if (!w) return false;
      if (!interactive()) return m.focus(w.id);
      return m.exitOverview({ focusId: w.id, reason: 'window' });
    };

    m.syncOverviewEntryState = function (ref) {
      var w = winOf(ref);
      if (!w) return;
      m.overviewEntries.forEach(function (e) {
        if (e.win === w) e.originalMinimized = w.isMinimized();
      });
    };

    m.removeOverviewEntry = function (ref) {
      var w = winOf(ref);
      if (!w) return;
      var before = m.overviewEntries.length;
      m.overviewEntries = m.overviewEntries.filter(function (e) {
        if (e.win !== w) return true;
        CLASSES.forEach(function (c) { e.element.classList.remove(c); });
        PROPS.forEach(function (p) { e.element.style.removeProperty(p); });
        return false;
      });
      if (before === m.overviewEntries.length || !interactive()) return;
      if (!m.overviewEntries.length) m.exitOverview({ reason: 'empty' });
      else m.layoutOverview();
    };

    /* --- the single-window shake --- */

    var shaking = null;
    function stopShake() {
      if (!shaking) return;
      clearTimeout(shaking.timer);
      shaking.el.classList.remove('is-overview-single-window-shake');
      shaking = null;
    }
    function shake(w) {
      stopShake();
      var el = w.element;
      var reduced = reducedMotion();
      var env = reduced ? ENVELOPE_REDUCED : ENVELOPE;
      var maxX = reduced ? 9 : 18;
      var maxY = reduced ? 4 : 8;
      var maxR = reduced ? 0 : 0.48;
      var dx = Math.random() < 0.5 ? -1 : 1;
      var dy = Math.random() < 0.5 ? -1 : 1;
      var dr = Math.random() < 0.5 ? -1 : 1;
      var prefix = reduced ? '--overview-shake-reduced-' : '--overview-shake-';
      env.forEach(function (k, i) {
        if (i > 0) {
          if (Math.random() < 0.74) dx = -dx;
          if (Math.random() < 0.74) dy = -dy;
          if (Math.random() < 0.62) dr = -dr;
        }
        var fx = 0.68 + Math.random() * 0.32;
        var fy = 0.68 + Math.random() * 0.32;
        el.style.setProperty(prefix + 'x' + (i + 1), (dx * maxX * k * fx).toFixed(2) + 'px');
        el.style.setProperty(prefix + 'y' + (i + 1), (dy * maxY * k * fy).toFixed(2) + 'px');
        if (!reduced) el.style.setProperty(prefix + 'r' + (i + 1), (dr * maxR * k * (0.62 + Math.random() * 0.38)).toFixed(3) + 'deg');
      });
      el.classList.remove('is-overview-single-window-shake');
      void el.offsetWidth;
      el.classList.add('is-overview-single-window-shake');
      shaking = { el: el, timer: setTimeout(stopShake, SHAKE_MS) };
    }

    /* --- double clicks: the desktop, the backdrop and the show-desktop button --- */

    function stopGuard() {
      clearTimeout(m.overviewGuard.timer);
      m.overviewGuard = { active: false, timer: null };
    }
    function clearSelection() {
      try {
        var sel = window.getSelection && window.getSelection();
        if (sel && sel.rangeCount) sel.removeAllRanges();
      } catch (_) { /* nothing selected */ }
      if (!m.layer) return;
      Array.prototype.forEach.call(m.layer.querySelectorAll('iframe'), function (f) {
        try {
          var s = f.contentWindow && f.contentWindow.getSelection();
          if (s && s.rangeCount) s.removeAllRanges();
        } catch (_) { /* another origin */ }
      });
      var a = document.activeElement;
      if (a && a.tagName === 'IFRAME') {
        try { a.blur(); } catch (_) { /* gone */ }
      }
    }
    function startGuard() {
      clearTimeout(m.overviewGuard.timer);
      m.overviewGuard.active = true;
      m.overviewGuard.timer = setTimeout(stopGuard, SELECTION_GUARD_MS);
      clearSelection();
    }
    document.addEventListener('selectstart', function (ev) {
      if (m.overviewGuard.active) ev.preventDefault();
    }, true);
    document.addEventListener('selectionchange', function () {
      if (m.overviewGuard.active) clearSelection();
    });

    function scheduleOverview() {
      if (m.overviewEntryPending || m.overviewState !== 'IDLE') return;
      m.overviewEntryPending = true;
      clearTimer('entry');
      m.overviewTimers.entry = setTimeout(function () {
        m.overviewTimers.entry = null;
        m.overviewEntryPending = false;
        if (m.overviewState === 'IDLE') m.enterOverview();
      }, SETTLE_MS);
    }

    function isEmptySpot(t) {
      if (!t || !t.closest) return false;
      return !t.closest('.desktop-icon, .desktop-window, .desktop-system-monitor, .desktop-menu, .desktop-window-overview-input-shield');
    }

    function removeShield(force) {
      var sh = m.overviewShield;
      if (!sh) return;
      if (!force && sh.triggered) return;
      m.overviewShield = null;
      document.removeEventListener('pointermove', sh.onMove, true);
      window.removeEventListener('resize', sh.onGone);
      window.removeEventListener('blur', sh.onGone);
      clearTimeout(sh.timer);
      if (sh.el.parentNode) sh.el.parentNode.removeChild(sh.el);
    }

    function layShield(stage, ev) {
      removeShield(true);
      var rect = stage.getBoundingClientRect();
      var el = document.createElement('div');
      el.className = 'desktop-window-overview-input-shield';
      el.setAttribute('aria-hidden', 'true');
      el.style.left = (ev.clientX - rect.left - DIST) + 'px';
      el.style.top = (ev.clientY - rect.top - DIST) + 'px';
      el.style.width = (DIST * 2) + 'px';
      el.style.height = (DIST * 2) + 'px';
      var sh = { el: el, origin: { x: ev.clientX, y: ev.clientY, time: Date.now() }, triggered: false };
      sh.onMove = function (e) {
        if (Math.abs(e.clientX - sh.origin.x) > DIST || Math.abs(e.clientY - sh.origin.y) > DIST) removeShield(true);
      };
      sh.onGone = function () { removeShield(true); };
      el.addEventListener('pointerleave', function () { removeShield(false); });
      el.addEventListener('mousedown', function (e) {
        e.preventDefault();
        e.stopPropagation();
        if (isOverviewDoubleClickEvent(e, sh.origin, true, true)) {
          sh.triggered = true;
          startGuard();
          return;
        }
        removeShield(true);
      });
      el.addEventListener('click', function (e) {
        e.preventDefault();
        e.stopPropagation();
        if (!sh.triggered) return;
        scheduleOverview();
        setTimeout(function () { if (m.overviewShield === sh) removeShield(true); }, 96);
      });
      el.addEventListener('dblclick', function (e) {
        e.preventDefault();
        e.stopPropagation();
        scheduleOverview();
        removeShield(true);
      });
      el.addEventListener('contextmenu', function () { removeShield(true); });
      sh.timer = setTimeout(function () { if (m.overviewShield === sh) removeShield(true); }, NATIVE_MS);
      document.addEventListener('pointermove', sh.onMove, true);
      window.addEventListener('resize', sh.onGone);
      window.addEventListener('blur', sh.onGone);
      stage.appendChild(el);
      m.overviewShield = sh;
    }

    function installTriggers() {
      var stage = m.layer && m.layer.parentElement;
      if (!stage || m.overviewTriggersInstalled) return;
      m.overviewTriggersInstalled = true;
      stage.addEventListener('mousedown', function (ev) {
        if (ev.button !== 0) return;
        if (m.overviewEntryPending) {
          ev.preventDefault();
          ev.stopPropagation();
          return;
        }
        var prev = m.overviewClickTrackers.desktop;
        var empty = isEmptySpot(ev.target);
        m.overviewMouseDown = { x: ev.clientX, y: ev.clientY, time: Date.now(), empty: empty };
        if (m.overviewState !== 'IDLE' || !prev || m.overviewShield) return;
        if (!isOverviewDoubleClickEvent(ev, prev, true, false)) return;
        if (empty) {
          delete m.overviewClickTrackers.desktop;
          ev.preventDefault();
          ev.stopPropagation();
          startGuard();
          scheduleOverview();
          return;
        }
        // The second press of a double click that began on the empty desktop: nothing
        // to open, but no word gets selected where it lands either.
        delete m.overviewClickTrackers.desktop;
        ev.preventDefault();
        startGuard();
      }, true);
      stage.addEventListener('click', function (ev) {
        if (ev.button !== 0 || m.overviewState !== 'IDLE') return;
        if (!isEmptySpot(ev.target)) {
          delete m.overviewClickTrackers.desktop;
          return;
        }
        var down = m.overviewMouseDown;
        // A drag across the desktop (a selection box) is no click.
        if (!down || !down.empty || Math.abs(down.x - ev.clientX) > 4 || Math.abs(down.y - ev.clientY) > 4) return;
        if (ev.detail >= 2) return;
        m.overviewClickTrackers.desktop = { time: Date.now(), x: ev.clientX, y: ev.clientY };
        layShield(stage, ev);
      }, true);
      stage.addEventListener('dblclick', function (ev) {
        if (m.overviewEntryPending) {
          ev.preventDefault();
          ev.stopPropagation();
        }
      }, true);
      document.addEventListener('keydown', function (ev) {
        if (ev.key !== 'Escape' || !interactive()) return;
        ev.preventDefault();
        ev.stopPropagation();
        m.exitOverview({ reason: 'escape' });
      }, true);
    }

    function topmostTileAt(x, y) {
      var rect = m.layer.getBoundingClientRect();
      var lx = x - rect.left;
      var ly = y - rect.top;
      var best = null;
      m.overviewEntries.forEach(function (e) {
        var t = e.target && e.target.tile;
        if (!t || lx < t.left || ly < t.top || lx > t.left + t.width || ly > t.top + t.height) return;
        if (!best || (e.win.zIndex || 0) > (best.win.zIndex || 0)) best = e;
      });
      return best;
    }

    function onBackdropPress(ev) {
      if (ev.button !== 0 || !interactive()) return;
      ev.preventDefault();
      if (m.overviewState === 'ENTERING') {
        var hit = topmostTileAt(ev.clientX, ev.clientY);
        if (hit) {
          m.exitOverview({ focusId: hit.win.id, reason: 'window' });
          return;
        }
      }
      var prev = m.overviewDismissTrackers.backdrop;
      var now = Date.now();
      if (prev && now - prev.time <= DOUBLE_MS && Math.abs(ev.clientX - prev.x) <= DIST && Math.abs(ev.clientY - prev.y) <= DIST) {
        delete m.overviewDismissTrackers.backdrop;
        m.exitOverview({ reason: 'backdrop' });
        return;
      }
      m.overviewDismissTrackers.backdrop = { time: now, x: ev.clientX, y: ev.clientY };
    }

    m.registerOverviewTriggerClick = function (source, ev) {
      if (m.overviewState !== 'IDLE' || !ev) return false;
      var prev = m.overviewClickTrackers[source];
      if (isOverviewDoubleClickEvent(ev, prev, false, false)) {
        delete m.overviewClickTrackers[source];
        scheduleOverview();
        return true;
      }
      m.overviewClickTrackers[source] = { time: Date.now(), x: ev.clientX, y: ev.clientY };
      return false;
    };
    m.registerOverviewDismissClick = function (source, ev) {
      if (m.overviewState === 'IDLE' || !ev) return false;
      var prev = m.overviewDismissTrackers[source];
      var now = Date.now();
      if (prev && now - prev.time <= DOUBLE_MS && Math.abs(ev.clientX - prev.x) <= DIST && Math.abs(ev.clientY - prev.y) <= DIST) {
        delete m.overviewDismissTrackers[source];
        if (interactive()) m.exitOverview({ reason: 'taskbar-show-desktop' });
        return true;
      }
      m.overviewDismissTrackers[source] = { time: now, x: ev.clientX, y: ev.clientY };
      return false;
    };
    m.clearOverviewClickTracker = function (source) {
      delete m.overviewClickTrackers[source];
      delete m.overviewDismissTrackers[source];
    };

    var baseInit = m.init;
    m.init = function () {
      var ok = baseInit.apply(m, arguments);
      if (ok) installTriggers();
      return ok;
    };
    var baseResize = m.onPageResize;
    m.onPageResize = function () {
      if (interactive()) {
        m.layoutOverview();
        return;
      }
      return baseResize.apply(m, arguments);
    };
  }

  installOverview(manager);
  // The stage's double-click triggers exist from the start, with or without windows.
  if (document.getElementById('desktopWindows')) manager.init();

  window.DesktopWindow = DesktopWindow;
  window.WindowManager = manager;
})();
