/* Vorna window manager, continued: the window overview, and starting the manager. */
(function (DesktopWindow, internal) {
  'use strict';
  var clamp = internal.clamp;
  var reducedMotion = internal.reducedMotion;
  var manager = internal.manager;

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

  window.WindowManager = manager;
  delete DesktopWindow.internal;
})(window.DesktopWindow, window.DesktopWindow.internal);
