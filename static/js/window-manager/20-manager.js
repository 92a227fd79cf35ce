/* Vorna window manager, continued: the manager (page global WindowManager). */
(function (DesktopWindow, internal) {
  'use strict';
  var DEFAULT_OPTIONS = internal.DEFAULT_OPTIONS;
  var EDGE = internal.EDGE;
  var FRAME_CHECK_MS = internal.FRAME_CHECK_MS;
  var GLYPHS = internal.GLYPHS;
  var OPEN_MS = internal.OPEN_MS;
  var SNAPS = internal.SNAPS;
  var callHook = internal.callHook;
  var clamp = internal.clamp;
  var num = internal.num;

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

  internal.manager = manager;
})(window.DesktopWindow, window.DesktopWindow.internal);
