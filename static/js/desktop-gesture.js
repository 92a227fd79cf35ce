/* Vorna touch long-press gesture (page global VornaGesture).

   A touch on a desktop icon or a folder item cannot start a drag at once (a swipe must
   stay a swipe) and has no right click. Holding still for 400 ms arms a drag, moving
   after that drags, and holding still for 1.2 s opens the item's menu. Mouse and pen
   are left alone: their callers drag at once and get the browser's right click.

   The switch lives in browser storage under vorna.touchLongPress ("0", "off" or "false"
   turn it off); while off, touches never drag and the browser's long-touch context
   menu event reaches the callers. */
(function () {
  'use strict';

  var ARM_MS = 400;
  var MENU_MS = 1200;
  var STILL_SLOP = 6;
  var TAP_SLOP = 12;
  var VIBRATE_MS = 12;
  var ARMED_CLASS = 'is-drag-armed';
  var STORAGE_KEY = 'vorna.touchLongPress';

  function enabled() {
    try {
      var v = window.localStorage.getItem(STORAGE_KEY);
      if (v === null || v === undefined) return true;
      var s = String(v).trim().toLowerCase();
      return s !== '0' && s !== 'off' && s !== 'false';
    } catch (_) {
      return true;
    }
  }

  function bind(element, options) {
    if (!element) return null;
    var opts = options || {};
    var g = {
      active: false, pointerId: null, startX: 0, startY: 0, lastX: 0, lastY: 0,
      armed: false, dragging: false, aborted: false, menuOpened: false,
      lastPointerType: '', armTimer: null, menuTimer: null,
    };

    function callback(name) {
      var fn = opts[name];
      if (typeof fn !== 'function') return undefined;
      try {
        return fn.apply(null, Array.prototype.slice.call(arguments, 1));
      } catch (e) {
        console.error('[desktop-gesture] ' + name, e);
        return undefined;
      }
    }

    function stopTimers() {
      clearTimeout(g.armTimer);
      clearTimeout(g.menuTimer);
      g.armTimer = null;
      g.menuTimer = null;
    }

    function releaseCapture() {
      if (g.pointerId === null) return;
      try {
        if (element.hasPointerCapture && element.hasPointerCapture(g.pointerId)) element.releasePointerCapture(g.pointerId);
      } catch (_) { /* the pointer is gone already */ }
    }

    function reset() {
      stopTimers();
      releaseCapture();
      element.classList.remove(ARMED_CLASS);
      g.active = false;
      g.pointerId = null;
      g.armed = false;
      g.dragging = false;
      g.aborted = false;
      g.menuOpened = false;
    }

    function distance() {
      var dx = g.lastX - g.startX;
      var dy = g.lastY - g.startY;
      return Math.sqrt(dx * dx + dy * dy);
    }

    function onArm() {
      g.armTimer = null;
      if (!g.active || g.aborted || g.menuOpened) return;
      g.armed = true;
      element.classList.add(ARMED_CLASS);
      try {
        if (navigator.vibrate) navigator.vibrate(VIBRATE_MS);
      } catch (_) { /* no vibration here */ }
      callback('onArm');
    }

    function onMenu() {
      g.menuTimer = null;
      if (!g.active || !g.armed || g.dragging || g.aborted || g.menuOpened) return;
      g.menuOpened = true;
      element.classList.remove(ARMED_CLASS);
      var x = g.lastX;
      var y = g.lastY;
      // The browser took the touch away earlier: nothing will end this gesture but us.
      if (g.pointerId === null) reset();
      callback('suppressClick');
      callback('onMenu', x, y);
    }

    function onDown(ev) {
      g.lastPointerType = ev.pointerType || '';
      if (ev.pointerType !== 'touch' || ev.button !== 0 || !enabled()) return;
      if (g.active) {
        if (g.pointerId !== null) return;
        reset();
      }
      // A new press: whatever the last gesture asked to swallow was its own release's
      // click. After a long press the browser sends none, and a swallow left armed would
      // eat this tap.
      callback('onPress');
      g.active = true;
      g.pointerId = ev.pointerId;
      g.startX = g.lastX = ev.clientX;
      g.startY = g.lastY = ev.clientY;
      g.armed = g.dragging = g.aborted = g.menuOpened = false;
      try { element.setPointerCapture(ev.pointerId); } catch (_) { /* not capturable */ }
      g.armTimer = setTimeout(onArm, ARM_MS);
      g.menuTimer = setTimeout(onMenu, MENU_MS);
    }

    function onMove(ev) {
      if (!g.active || ev.pointerId !== g.pointerId) return;
      g.lastX = ev.clientX;
      g.lastY = ev.clientY;
      var dist = distance();
      if (!g.armed) {
        if (!g.aborted && dist > STILL_SLOP) {
          g.aborted = true;
          stopTimers();
        }
        return;
      }
      if (g.aborted || g.menuOpened) return;
      if (!g.dragging) {
        if (dist <= STILL_SLOP) return;
        g.dragging = true;
        clearTimeout(g.menuTimer);
        g.menuTimer = null;
        element.classList.remove(ARMED_CLASS);
        callback('suppressClick');
        callback('onDragStart', ev);
      }
      if (ev.cancelable) ev.preventDefault();
      callback('onDragMove', ev);
    }

    function onEnd(ev) {
      if (!g.active || ev.pointerId !== g.pointerId) return;
      var cancelled = ev.type === 'pointercancel';
      if (cancelled && g.armed && !g.dragging && !g.aborted && !g.menuOpened) {
        // The browser took the touch over; the menu timer may still open the menu.
        releaseCapture();
        g.pointerId = null;
        return;
      }
      g.lastX = ev.clientX;
      g.lastY = ev.clientY;
      var wasDragging = g.dragging;
      var hadMenu = g.menuOpened;
      var swiped = g.aborted && distance() > TAP_SLOP;
      reset();
      if (wasDragging) {
        callback('suppressClick');
        callback('onDragEnd', ev, cancelled);
      } else if (hadMenu || swiped) {
        callback('suppressClick');
      }
    }

    // Once armed, a moving finger must not scroll what lies under the item.
    function onTouchMove(ev) {
      if (g.active && (g.armed || g.dragging) && ev.cancelable) ev.preventDefault();
    }

    element.addEventListener('pointerdown', onDown);
    element.addEventListener('pointermove', onMove);
    element.addEventListener('pointerup', onEnd);
    element.addEventListener('pointercancel', onEnd);
    element.addEventListener('touchmove', onTouchMove, { passive: false });

    return {
      handleContextMenu: function (ev) {
        if (!enabled() || g.lastPointerType !== 'touch') return false;
        ev.preventDefault();
        ev.stopPropagation();
        return true;
      },
      isArmed: function () { return g.armed; },
      destroy: function () {
        reset();
        element.removeEventListener('pointerdown', onDown);
        element.removeEventListener('pointermove', onMove);
        element.removeEventListener('pointerup', onEnd);
        element.removeEventListener('pointercancel', onEnd);
        element.removeEventListener('touchmove', onTouchMove, { passive: false });
      },
    };
  }

  window.VornaGesture = Object.freeze({
    bind: bind,
    enabled: enabled,
    timings: Object.freeze({ arm: ARM_MS, menu: MENU_MS, stillSlop: STILL_SLOP, tapSlop: TAP_SLOP }),
  });
})();
