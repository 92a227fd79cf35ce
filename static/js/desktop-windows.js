/* Vorna desktop window adapters (page global DesktopWindows). Each built-in application
   says how it becomes a window: a panel of the tab workspace moved into the window and
   back (its state survives), or fresh content per window; and which of its module's
   start, stop and layout functions run when the window opens, gains focus, changes size
   or closes.

   An application whose module is not part of this build opens a window that says so;
   the module replaces that body simply by defining its start function (the adapter's
   `ready` check), with no change here. */
(function () {
  'use strict';

  var adapters = new Map();

  function fn(name) {
    return typeof window[name] === 'function' ? window[name] : null;
  }

  function defined(name) {
    return function () { return !!fn(name); };
  }

  function logTag(app, hook) { return '[desktop-window:' + app.id + ':' + hook + ']'; }

  function callHook(app, adapter, hook, win, reason, options) {
    var f = adapter && adapter[hook];
    if (typeof f !== 'function') return undefined;
    var out;
    try {
      out = f.call(adapter, app, win, reason, options);
    } catch (e) {
      console.error(logTag(app, hook), e);
      return undefined;
    }
    if (out && typeof out.then === 'function') {
      out.then(null, function (e) { console.error(logTag(app, hook), e); });
    }
    return out;
  }

  function register(id, adapter) {
    if (!id || !adapter) return false;
    if (!adapter.elementId && typeof adapter.content !== 'function' && typeof adapter.open !== 'function') return false;
    adapters.set(String(id), adapter);
    return true;
  }

  function registry() { return window.AppRegistry || null; }
  function wm() { return window.WindowManager || null; }

  function canOpen(id) {
    var reg = registry();
    return adapters.has(String(id)) && !!reg && reg.has(String(id));
  }

  function ensureDesktop() {
    var page = document.getElementById('desktopPage');
    var hidden = !page || page.hidden || page.classList.contains('hidden');
    if (hidden && typeof window.showDesktop === 'function') window.showDesktop();
  }

  function addBodyClass(adapter, win) {
    if (!adapter.bodyClass || !win || !win.element) return;
    win.element.classList.add(adapter.bodyClass);
    if (win.body) win.body.classList.add(adapter.bodyClass);
  }

  function removeBodyClass(adapter, win) {
    if (!adapter.bodyClass || !win || !win.element) return;
    win.element.classList.remove(adapter.bodyClass);
    if (win.body) win.body.classList.remove(adapter.bodyClass);
  }

  function afterOpen(app, adapter, win, options) {
    window.requestAnimationFrame(function () {
      callHook(app, adapter, 'resize', win, 'open', options);
      try { window.dispatchEvent(new Event('resize')); } catch (_) { /* nothing listens */ }
    });
  }

  function baseDefinition(app, id) {
    return {
      id: id,
      appId: app.id,
      kind: 'app',
      title: app.name,
      icon: app.icon,
      color: app.color,
      window: Object.assign({}, app.window || {}),
    };
  }

  // The body of a window whose module this build does not have yet.
  function unavailableBody(app) {
    var box = document.createElement('div');
    box.className = 'app-unavailable';
    box.setAttribute('data-unavailable-app', app.id);
    var art = document.createElement('div');
    art.className = 'app-unavailable-art';
    art.innerHTML = app.icon || '';
    var title = document.createElement('h3');
    title.className = 'app-unavailable-title';
    title.textContent = app.name;
    var text = document.createElement('p');
    text.className = 'app-unavailable-text';
    text.textContent = '该功能尚未提供，当前版本暂不能使用此应用。';
    box.appendChild(art);
    box.appendChild(title);
    box.appendChild(text);
    return box;
  }

  function windowIdFor(app, adapter, options) {
    if (typeof adapter.windowId === 'function') {
      try {
        var id = adapter.windowId(app, options);
        if (id) return String(id);
      } catch (e) {
        console.error(logTag(app, 'windowId'), e);
      }
    }
    return app.id;
  }

  function openUnavailable(app, adapter, options) {
    var def = baseDefinition(app, windowIdFor(app, adapter, options));
    def.content = unavailableBody(app);
    return wm().open(def);
  }

  // The module's hooks on a window definition; `afterClose` runs after its cleanup.
  function withHooks(def, app, adapter, options, afterClose) {
    def.onOpen = function (win) {
      addBodyClass(adapter, win);
      callHook(app, adapter, 'init', win, 'open', options);
      afterOpen(app, adapter, win, options);
    };
    def.onFocus = function (win) { callHook(app, adapter, 'focus', win, 'focus', options); };
    def.onResize = function (win) { callHook(app, adapter, 'resize', win, 'resize', options); };
    def.onBeforeClose = function (win, reason) { return callHook(app, adapter, 'onBeforeClose', win, reason, options); };
    def.onClose = function (win, reason) {
      callHook(app, adapter, 'cleanup', win, reason, options);
      if (afterClose) afterClose(win);
    };
    return def;
  }

  // The panel moves into the window and back, hidden, into the tab workspace: never
  // copied, so the module's state survives closing and reopening.
  function openPanel(app, adapter, options) {
    var panel = document.getElementById(adapter.elementId);
    if (!panel) return null;
    function putBack() {
      panel.hidden = true;
      panel.classList.add('hidden');
      var home = document.querySelector('#mainPage .panels') || document.getElementById('mainPage');
      if (home && !home.contains(panel)) home.appendChild(panel);
    }
    var def = baseDefinition(app, app.id);
    panel.hidden = false;
    panel.classList.remove('hidden');
    def.content = panel;
    withHooks(def, app, adapter, options, function (win) {
      putBack();
      removeBodyClass(adapter, win);
    });
    try {
      return wm().open(def);
    } catch (e) {
      putBack();
      throw e;
    }
  }

  function openDynamic(app, adapter, options) {
    var def = baseDefinition(app, windowIdFor(app, adapter, options));
    def.content = function (win) { return adapter.content(app, win, options); };
    return wm().open(withHooks(def, app, adapter, options, null));
  }

  function open(id, options) {
    var reg = registry();
    var app = reg ? reg.get(String(id)) : null;
    var adapter = adapters.get(String(id));
    if (!app || !adapter || !wm()) return null;
    var opts = options || {};
    ensureDesktop();
    if (typeof adapter.ready === 'function' && !adapter.ready()) return openUnavailable(app, adapter, opts);
    if (typeof adapter.open === 'function') return adapter.open(app, opts);
    if (typeof adapter.content === 'function') return openDynamic(app, adapter, opts);
    return openPanel(app, adapter, opts);
  }

  function close(id) {
    var m = wm();
    if (!m) return Promise.resolve();
    return m.close(id, 'desktop-adapter');
  }

  /* ------------------------------------------------------------------ built-in adapters */

  function module(initName, cleanupName, extra) {
    return Object.assign({
      ready: defined(initName),
      init: function () { var f = fn(initName); return f ? f() : undefined; },
      cleanup: function () { var f = fn(cleanupName); return f ? f() : undefined; },
    }, extra || {});
  }

  register('fnos-apps', module('fnosAppsInit', 'fnosAppsLeave', {
    elementId: 'panel-fnos-apps', bodyClass: 'desktop-window-body-fnos-apps',
  }));
  register('vra-apps', module('vraAppsInit', 'vraAppsLeave', {
    elementId: 'panel-vra-apps', bodyClass: 'desktop-window-body-vra-apps',
  }));
  register('proxy', { elementId: 'panel-proxy' });
  register('tunnel', module('tuInit', 'tuLeave', { elementId: 'panel-tunnel' }));
  register('docker', module('dockerInit', 'dockerLeave', {
    elementId: 'panel-docker', bodyClass: 'desktop-window-body-fixed',
    resize: function () { var f = fn('dockerResize'); return f ? f() : undefined; },
  }));
  register('system', {
    elementId: 'panel-system', bodyClass: 'desktop-window-body-fixed',
    ready: defined('systemRuntimeInit'),
    init: function (app, win) { var f = fn('systemRuntimeInit'); return f ? f(win) : undefined; },
    cleanup: function (app, win) { var f = fn('systemRuntimeLeave'); return f ? f(win) : undefined; },
    resize: function (app, win) { var f = fn('systemRuntimeResize'); return f ? f(win) : undefined; },
  });
  register('terminal', {
    elementId: 'panel-terminal', bodyClass: 'desktop-window-body-fixed',
    ready: defined('initTerminal'),
    init: function () {
      return Promise.resolve(fn('initTerminal') ? fn('initTerminal')() : undefined).then(function () {
        if (fn('connectTerminal')) fn('connectTerminal')();
        return fn('loadTermPrefs') ? fn('loadTermPrefs')() : undefined;
      });
    },
    cleanup: function () { var f = fn('disconnectTerminalAll'); return f ? f() : undefined; },
    resize: function () {
      try {
        var t = fn('termActive') ? fn('termActive')() : null;
        var fit = t && (t.fit || t.fitAddon);
        if (fit && typeof fit.fit === 'function') fit.fit();
      } catch (_) { /* a terminal that cannot fit now fits on the next resize */ }
    },
  });
  register('files', {
    bodyClass: 'desktop-window-body-fixed',
    ready: function () { return !!window.VornaFilesRuntime; },
    windowId: function (app, options) {
      var rt = window.VornaFilesRuntime;
      if (options && options.windowId) return options.windowId;
      if (rt && typeof rt.defaultWindowId === 'function') return rt.defaultWindowId();
      return 'files:default';
    },
    content: function (app, win, options) {
      var rt = window.VornaFilesRuntime;
      return rt && typeof rt.createContent === 'function' ? rt.createContent(win, options) : null;
    },
    init: function (app, win, reason, options) {
      var rt = window.VornaFilesRuntime;
      return rt && typeof rt.attach === 'function' ? rt.attach(win, options) : undefined;
    },
    cleanup: function (app, win, reason, options) {
      var rt = window.VornaFilesRuntime;
      return rt && typeof rt.detach === 'function' ? rt.detach(win, reason, options) : undefined;
    },
    resize: function (app, win) {
      var rt = window.VornaFilesRuntime;
      return rt && typeof rt.resize === 'function' ? rt.resize(win) : undefined;
    },
    focus: function (app, win) {
      var rt = window.VornaFilesRuntime;
      return rt && typeof rt.activate === 'function' ? rt.activate(win) : undefined;
    },
  });
  register('share', {
    elementId: 'panel-share', ready: defined('shInit'),
    init: function () { var f = fn('shInit'); return f ? f() : undefined; },
  });
  register('web', {
    elementId: 'panel-web', ready: defined('wsInit'),
    init: function () { var f = fn('wsInit'); return f ? f() : undefined; },
  });

  window.DesktopWindows = {
    register: register,
    canOpen: canOpen,
    open: open,
    close: close,
  };
})();
