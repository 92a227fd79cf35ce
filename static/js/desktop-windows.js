/* Vorna desktop window adapters (page global DesktopWindows). Each built-in application
   says how it becomes a window: a panel of the tab workspace moved into the window and
   back (its state survives), or fresh content per window; and which of its module's
   start, stop, refresh and layout functions run when the window opens, gains focus,
   changes size or closes. The built-in windows are the rows of one table (below),
   checked once this script runs, after every window script of the page: a row that
   names a function its module does not publish fails loudly (console, a banner, and
   its window says why) instead of opening a window that quietly does nothing.

   A window whose script arrives with a later change is marked `pending` in the table
   and opens a window that says so. */
(function () {
  'use strict';

  var adapters = new Map();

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

  // A window whose row failed the table's check says why instead of opening half-working.
  function openBroken(app, adapter, options) {
    console.error(logTag(app, 'table'), broken[app.id]);
    var def = baseDefinition(app, windowIdFor(app, adapter, options));
    def.content = brokenBody(app, broken[app.id]);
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
    if (broken[app.id]) return openBroken(app, adapter, opts);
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

  /* ------------------------------------------------------------------ the window table */

  // One row per window of the desktop. `id` is the application's id and its window
  // script's (WindowModules.publish). The body is a panel of the tab workspace
  // (`panel`) or made per window (`content`, with `windowId`). The other columns name
  // the module's function for each moment: `init` (the window opens; a list runs one
  // after the other), `leave` (it closes), `refresh` (the icon menu's refresh entry),
  // `focus` and `resize`. A name is a page global the module published, or a dotted
  // path into one ("VornaFilesRuntime.attach"); it is looked up when called, so a
  // function replaced later is the one that runs. `pending` marks a window whose
  // script arrives with a later change: its window says so instead of opening.
  var FIXED = 'desktop-window-body-fixed';
  var WINDOWS = [
    { id: 'fnos-apps', panel: 'panel-fnos-apps', bodyClass: 'desktop-window-body-fnos-apps',
      init: 'fnosAppsInit', leave: 'fnosAppsLeave', refresh: 'fnosAppsRefresh' },
    { id: 'vra-apps', panel: 'panel-vra-apps', bodyClass: 'desktop-window-body-vra-apps',
      init: 'vraAppsInit', leave: 'vraAppsLeave', refresh: 'vraAppsRefresh' },
    { id: 'proxy', panel: 'panel-proxy', refresh: 'refreshProxyTable' },
    { id: 'tunnel', panel: 'panel-tunnel', init: 'tuInit', leave: 'tuLeave', refresh: 'tuLoadAll' },
    { id: 'docker', panel: 'panel-docker', bodyClass: FIXED,
      init: 'dockerInit', leave: 'dockerLeave', resize: 'dockerResize', refresh: 'dockerCheckEnvironment' },
    { id: 'system', panel: 'panel-system', bodyClass: FIXED,
      init: 'systemRuntimeInit', leave: 'systemRuntimeLeave', resize: 'systemRuntimeResize', refresh: 'systemRuntimeRefresh' },
    { id: 'terminal', panel: 'panel-terminal', bodyClass: FIXED,
      init: ['initTerminal', 'connectTerminal', 'loadTermPrefs'], leave: 'disconnectTerminalAll', resize: 'terminalFit',
      refresh: 'newTerminal' },
    { id: 'files', bodyClass: FIXED,
      windowId: 'VornaFilesRuntime.defaultWindowId', content: 'VornaFilesRuntime.createContent',
      init: 'VornaFilesRuntime.attach', leave: 'VornaFilesRuntime.detach', resize: 'VornaFilesRuntime.resize',
      focus: 'VornaFilesRuntime.activate', refresh: 'fmRefresh' },
    { id: 'share', panel: 'panel-share', init: 'shInit', refresh: 'shReload' },
    { id: 'web', panel: 'panel-web', init: 'wsInit', refresh: 'wsReload' },
  ];
  // Window scripts whose windows belong to a document and open through their own
  // functions (the file manager calls fmEdit and fmOpenFile), not from a desktop icon.
  var DOCUMENT_MODULES = ['editor', 'media'];
  var HOOKS = ['init', 'leave', 'refresh', 'focus', 'resize', 'content', 'windowId'];
  var COLUMNS = ['id', 'panel', 'bodyClass', 'pending'].concat(HOOKS);

  // The function a name stands for now, or null.
  function resolve(name) {
    var parts = String(name).split('.');
    var owner = window;
    var at = window;
    for (var i = 0; i < parts.length; i++) {
      if (at === null || at === undefined || (typeof at !== 'object' && typeof at !== 'function')) return null;
      owner = at;
      at = at[parts[i]];
    }
    return typeof at === 'function' ? { fn: at, self: owner } : null;
  }

  function call(name, args) {
    var r = resolve(name);
    return r ? r.fn.apply(r.self === window ? undefined : r.self, args) : undefined;
  }

  function names(row, hook) {
    var v = row[hook];
    if (v === undefined) return [];
    return Array.isArray(v) ? v : [v];
  }

  // Whatever in the table or in the published modules cannot work, as sentences.
  function check(rows) {
    var problems = [];
    var seen = {};
    rows.forEach(function (row) {
      var id = row && row.id;
      if (!id || typeof id !== 'string') { problems.push('a row without an id'); return; }
      if (seen[id]) problems.push(id + ': two rows');
      seen[id] = true;
      Object.keys(row).forEach(function (k) {
        if (COLUMNS.indexOf(k) < 0) problems.push(id + ': unknown column "' + k + '"');
      });
      if (!row.panel && !row.content) problems.push(id + ': neither a panel nor content');
      if (row.panel && !document.getElementById(row.panel)) problems.push(id + ': no element #' + row.panel);
      var published = window.WindowModules ? WindowModules.names(id) : null;
      if (row.pending) {
        if (published) problems.push(id + ': marked pending, but its module is published');
        return;
      }
      if (!published) problems.push(id + ': its module published nothing (WindowModules.publish("' + id + '", …))');
      HOOKS.forEach(function (hook) {
        names(row, hook).forEach(function (name) {
          if (typeof name !== 'string' || !name) {
            problems.push(id + ': ' + hook + ' is not a name');
            return;
          }
          var root = name.split('.')[0];
          if (published && published.indexOf(root) < 0) {
            problems.push(id + ': ' + hook + ' names "' + name + '", which its module does not publish');
          } else if (!resolve(name)) {
            problems.push(id + ': ' + hook + ' names "' + name + '", which is not a function');
          }
        });
      });
    });
    if (window.WindowModules) {
      WindowModules.ids().forEach(function (id) {
        if (!seen[id] && DOCUMENT_MODULES.indexOf(id) < 0) problems.push(id + ': a published window module without a row in the window table');
      });
    }
    return problems;
  }

  // A table that cannot work fails where a developer and a test see it: the console,
  // a banner over the page, and the windows of the rows concerned.
  var problems = [];
  var broken = {};

  function showProblems() {
    problems.forEach(function (p) { console.error('[desktop-windows] ' + p); });
    var bar = document.createElement('div');
    bar.id = 'windowTableError';
    bar.setAttribute('role', 'alert');
    bar.textContent = '窗口注册错误：' + problems.join('；');
    var st = bar.style;
    st.position = 'fixed';
    st.left = '0';
    st.right = '0';
    st.top = '0';
    st.zIndex = '2147483647';
    st.padding = '8px 12px';
    st.background = '#b42318';
    st.color = '#fff';
    st.font = '13px/1.5 sans-serif';
    st.whiteSpace = 'pre-wrap';
    document.body.appendChild(bar);
    document.documentElement.setAttribute('data-window-table', 'broken');
  }

  function brokenBody(app, text) {
    var box = document.createElement('div');
    box.className = 'app-unavailable app-broken';
    box.setAttribute('data-broken-app', app.id);
    var title = document.createElement('h3');
    title.className = 'app-unavailable-title';
    title.textContent = app.name;
    var p = document.createElement('p');
    p.className = 'app-unavailable-text';
    p.textContent = '窗口注册错误：' + text;
    box.appendChild(title);
    box.appendChild(p);
    return box;
  }

  function adapterFor(row) {
    var a = { elementId: row.panel || '', bodyClass: row.bodyClass || '' };
    if (row.pending) {
      a.ready = function () { return false; };
      return a;
    }
    a.ready = function () { return true; };
    a.init = function (app, win, reason, options) {
      var list = names(row, 'init');
      var out;
      list.forEach(function (name, i) {
        out = i === 0 ? call(name, [win, options]) : Promise.resolve(out).then(function () { return call(name, [win, options]); });
      });
      return out;
    };
    if (row.leave) a.cleanup = function (app, win, reason, options) { return call(row.leave, [win, reason, options]); };
    if (row.resize) a.resize = function (app, win) { return call(row.resize, [win]); };
    if (row.focus) a.focus = function (app, win) { return call(row.focus, [win]); };
    if (row.refresh) a.refresh = function () { return call(row.refresh, []); };
    if (row.content) a.content = function (app, win, options) { return call(row.content, [win, options]) || null; };
    if (row.windowId) {
      a.windowId = function (app, options) {
        if (options && options.windowId) return options.windowId;
        return call(row.windowId, []) || row.id + ':default';
      };
    }
    return a;
  }

  function registerTable(rows) {
    problems = check(rows);
    problems.forEach(function (p) {
      var id = p.split(':')[0];
      broken[id] = broken[id] ? broken[id] + '；' + p : p;
    });
    rows.forEach(function (row) { if (row && row.id) register(row.id, adapterFor(row)); });
    if (problems.length) showProblems();
  }

  // The icon menu's refresh entry: the window's refresh function, errors left to the menu.
  function refresh(id) {
    var adapter = adapters.get(String(id));
    return adapter && typeof adapter.refresh === 'function' ? adapter.refresh() : undefined;
  }

  registerTable(WINDOWS);

  window.DesktopWindows = {
    register: register,
    canOpen: canOpen,
    open: open,
    close: close,
    refresh: refresh,
    // What the load-time check of the window table found (empty when every row works).
    problems: function () { return problems.slice(); },
    check: check,
  };
})();
