/* Vorna desktop: the application registry and the menu registry that other scripts
   fill while the page loads. The desktop surface itself (`Desktop`) arrives with the
   desktop shell; until then the page opens the tab workspace after sign-in. */
'use strict';

var AppRegistry = (function () {
  var apps = new Map();
  return {
    register: function (app) {
      if (!app || !app.id || !app.name) return false;
      var rec = Object.assign({ type: 'system', order: 100, description: '', icon: '', color: '#58a6ff', window: {}, contextMenu: null }, app);
      apps.set(app.id, Object.freeze(rec));
      return true;
    },
    unregister: function (id) { return apps.delete(id); },
    get: function (id) { return apps.get(id) || null; },
    has: function (id) { return apps.has(id); },
    list: function () {
      return Array.from(apps.values()).sort(function (a, b) { return a.order - b.order; });
    },
  };
})();

var DesktopMenuRegistry = (function () {
  var entries = new Map();
  var sequence = 0;
  return {
    register: function (c) {
      if (!c || !c.id || !c.target || !c.items) return false;
      entries.set(c.id, Object.assign({ order: 100 }, c, { sequence: ++sequence }));
      return true;
    },
    unregister: function (id) { return entries.delete(id); },
    list: function () { return Array.from(entries.values()); },
  };
})();

window.AppRegistry = AppRegistry;
window.DesktopMenuRegistry = DesktopMenuRegistry;
window.MenuRegistry = DesktopMenuRegistry;
