/* Vorna desktop: the application registry, the menu registry and the window-module
   registry that every later page script fills, the context-menu widget, and `Desktop`,
   the browser's owner of the desktop layout: the model and its saving, the icon grid,
   folders, pins, renaming, deleting and dragging icons. This folder is served as the one
   script js/desktop.js (static/README.md).

   Loaded before the window manager and every application script, so the registries
   exist when they register. The layout lives on the server (GET/POST /desktop, through
   DesktopLayoutStore); a server without that route answers 404, and the desktop then
   keeps its layout in memory for the life of the page. */
'use strict';

/* ------------------------------------------------------------------ application registry */

var AppRegistry = (function () {
  var apps = new Map();
  var collator = null;
  try { collator = new Intl.Collator('zh-CN'); } catch (_) { collator = null; }

  function compareNames(a, b) {
    var x = String(a || '');
    var y = String(b || '');
    return collator ? collator.compare(x, y) : (x < y ? -1 : x > y ? 1 : 0);
  }

  function register(def) {
    if (!def || !def.id || !def.name) throw new Error('Desktop app requires id and name');
    var id = String(def.id);
    if (apps.has(id)) throw new Error('Duplicate desktop app: ' + id);
    var rec = Object.assign({
      type: 'system', order: 100, description: '', icon: '', color: '#58a6ff', window: {}, contextMenu: null,
    }, def);
    rec.id = id;
    if (typeof rec.order !== 'number' || !isFinite(rec.order)) rec.order = 100;
    Object.freeze(rec);
    apps.set(id, rec);
    return rec;
  }

  return {
    register: register,
    unregister: function (id) { return apps.delete(String(id)); },
    get: function (id) { return apps.get(String(id)) || null; },
    has: function (id) { return apps.has(String(id)); },
    list: function () {
      return Array.from(apps.values()).sort(function (a, b) {
        return (a.order - b.order) || compareNames(a.name, b.name);
      });
    },
  };
})();

/* ------------------------------------------------------------------ menu registry */

var DesktopMenuRegistry = (function () {
  var entries = new Map();
  var sequence = 0;
  var TARGETS = ['desktop', 'item', '*'];

  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

  function register(c) {
    if (!c || !c.id) throw new Error('Desktop menu contribution requires id');
    if (TARGETS.indexOf(c.target) < 0) throw new Error('Unsupported desktop menu target: ' + c.target);
    if (c.items === null || c.items === undefined) throw new Error('Desktop menu contribution requires items');
    if (entries.has(c.id)) throw new Error('Duplicate desktop menu contribution: ' + c.id);
    var stored = Object.assign({}, c, { order: typeof c.order === 'number' && isFinite(c.order) ? c.order : 100, sequence: ++sequence });
    entries.set(c.id, stored);
    return stored;
  }

  function sortProviders(list) {
    return list.sort(function (a, b) { return (a.order - b.order) || (a.sequence - b.sequence); });
  }

  function list(target) {
    var out = [];
    entries.forEach(function (e) {
      if (!target || e.target === target || e.target === '*') out.push(Object.assign({}, e));
    });
    return sortProviders(out);
  }

  function value(v, context) {
    return typeof v === 'function' ? v(context) : v;
  }

  function matches(e, context) {
    var def = context && context.definition;
    if (e.appId !== undefined && e.appId !== null && e.appId !== '') {
      if (!def || def.id !== e.appId) return false;
    }
    if (e.appType !== undefined && e.appType !== null && e.appType !== '') {
      if (!def || def.type !== e.appType) return false;
    }
    if (typeof e.match === 'function' && !e.match(context)) return false;
    return true;
  }

  // The application's own menu as one more provider (it sorts after registered
  // contributions of equal order).
  function appProvider(target, context) {
    var def = context && context.definition;
    var cm = def && def.contextMenu;
    if (!cm) return null;
    var items = null;
    var order = 100;
    if (Array.isArray(cm) || typeof cm === 'function') {
      if (target !== 'item') return null;
      items = cm;
    } else if (typeof cm === 'object') {
      if (cm[target] !== undefined && cm[target] !== null) items = cm[target];
      else if (target === 'item' && cm.items !== undefined && cm.items !== null) items = cm.items;
      if (typeof cm.order === 'number' && isFinite(cm.order)) order = cm.order;
    }
    if (!items) return null;
    return { id: 'app:' + def.id, order: order, sequence: Infinity, items: items };
  }

  function stableByOrder(items) {
    return items.map(function (e, i) { return { e: e, i: i }; })
      .sort(function (a, b) { return (num(a.e && a.e.order) - num(b.e && b.e.order)) || (a.i - b.i); })
      .map(function (x) { return x.e; });
  }

  function finish(list, context) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      if (!e) continue;
      if (e.separator) {
        if (out.length && !out[out.length - 1].separator) out.push({ separator: true });
        continue;
      }
      var label = value(e.label, context);
      if (label === null || label === undefined || label === '') continue;
      var entry = Object.assign({}, e, { label: String(label) });
      entry.disabled = !!value(e.disabled, context);
      entry.danger = !!value(e.danger, context);
      delete entry.children;
      if (e.children) {
        var kids = value(e.children, context);
        kids = Array.isArray(kids) ? finish(stableByOrder(kids.slice()), context) : [];
        if (kids.length) entry.children = kids;
      }
      out.push(entry);
    }
    while (out.length && out[out.length - 1].separator) out.pop();
    return out;
  }

  function resolve(target, context) {
    var ctx = context || {};
    ctx.target = target;
    var providers = [];
    entries.forEach(function (e) {
      if ((e.target === target || e.target === '*') && matches(e, ctx)) providers.push(e);
    });
    var own = appProvider(target, ctx);
    if (own) providers.push(own);
    sortProviders(providers);
    var joined = [];
    providers.forEach(function (p) {
      var items;
      try {
        items = value(p.items, ctx);
      } catch (e) {
        console.error('[desktop-menu] ' + p.id, e);
        return;
      }
      if (!Array.isArray(items) || !items.length) return;
      if (joined.length && !joined[joined.length - 1].separator) joined.push({ separator: true });
      stableByOrder(items.slice()).forEach(function (it) { joined.push(it); });
    });
    return finish(joined, ctx);
  }

  return {
    register: register,
    unregister: function (id) { return entries.delete(id); },
    list: list,
    resolve: resolve,
  };
})();

/* ------------------------------------------------------------------ window modules */

// Every window script has one shape: one wrapper whose last statement publishes the
// script's public names, on one object, under its window's id:
//   WindowModules.publish('share', { shInit: shInit, shReload: shReload });
// Each name becomes a page global (other scripts, the page's markup and the tests
// call them so), and the window table of desktop-windows.js checks its rows against
// what was published when the page has loaded.
var WindowModules = (function () {
  var modules = new Map();

  function publish(id, names) {
    var key = String(id || '');
    if (!key || !names || typeof names !== 'object') throw new Error('WindowModules.publish needs an id and an object of names');
    if (modules.has(key)) throw new Error('Duplicate window module: ' + key);
    var list = Object.keys(names);
    list.forEach(function (name) { window[name] = names[name]; });
    modules.set(key, Object.freeze(list));
    return names;
  }

  return {
    publish: publish,
    has: function (id) { return modules.has(String(id)); },
    // The names a module published, or null.
    names: function (id) { return modules.get(String(id)) || null; },
    ids: function () { return Array.from(modules.keys()); },
  };
})();
