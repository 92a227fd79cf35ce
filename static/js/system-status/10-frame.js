/* Vorna admin page: the system window. Its page frame (main navigation, pages, the
   address #system/<main>/<sub>, one view state per open window, delegated events,
   status strips, empty states and number/size/date formatting), the shared data
   loading and polling, the host pages (system, disks, network, resources, services),
   the module windows and the desktop's settings pages. Sections join through
   SystemWindow.register.

   This part opens the wrapper that spans the folder; 99-publish.js closes it. */
(function () {
  'use strict';

  var SystemWindow = (function () {
    var sections = [];
    var views = new Map();
    var HASH = /^#system\/([^/]+)\/([^/]+)$/;

    /* --- helpers the settings pages use --- */

    function statusStrip(label, tone, hint) {
      var t = tone === 'warn' || tone === 'error' ? tone : 'ok';
      return '<div class="system-status-strip is-' + t + '" data-tone="' + t + '"><strong class="system-status-label">' + esc(label) +
        '</strong>' + (hint ? '<span class="system-status-hint">' + esc(hint) + '</span>' : '') + '</div>';
    }
    function emptyState(title, detail) {
      return '<div class="system-empty-state"><strong>' + esc(title) + '</strong>' + (detail ? '<p>' + esc(detail) + '</p>' : '') + '</div>';
    }
    function formatInteger(value) {
      var n = Number(value);
      if (!isFinite(n)) return '0';
      try { return Math.round(n).toLocaleString('zh-CN'); } catch (_) { return String(Math.round(n)); }
    }
    function formatBytes(value) {
      var n = Number(value);
      if (!isFinite(n) || n < 0) n = 0;
      var units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
      var i = 0;
      while (n >= 1024 && i < units.length - 1) {
        n /= 1024;
        i++;
      }
      if (i === 0) return Math.round(n) + ' B';
      var digits = n < 10 ? 2 : n < 100 ? 1 : 0;
      return n.toFixed(digits) + ' ' + units[i];
    }
    function formatDateTime(value, fallback) {
      var t = value instanceof Date ? value.getTime() : Date.parse(value);
      if (!value || !isFinite(t)) return fallback === undefined ? '' : fallback;
      try {
        return new Date(t).toLocaleString('zh-CN', { hour12: false });
      } catch (_) {
        return new Date(t).toISOString();
      }
    }

    /* --- sections and addressing --- */

    function register(section) {
      if (!section || !section.id || !Array.isArray(section.pages) || !section.pages.length) return false;
      sections = sections.filter(function (s) { return s.id !== section.id; });
      sections.push(section);
      sections.sort(function (a, b) { return (a.order || 100) - (b.order || 100); });
      return true;
    }
    function addPage(sectionId, pg) {
      var s = section(sectionId);
      if (!s || !pg || !pg.id) return false;
      s.pages = s.pages.filter(function (x) { return x.id !== pg.id; }).concat([pg]);
      return true;
    }
    function section(id) {
      for (var i = 0; i < sections.length; i++) if (sections[i].id === id) return sections[i];
      return null;
    }
    function page(mainId, subId) {
      var s = section(mainId);
      if (!s) return null;
      for (var i = 0; i < s.pages.length; i++) if (s.pages[i].id === subId) return s.pages[i];
      return null;
    }
    // A requested address, or the first page; the old address of the desktop settings
    // opens the icon set page.
    function resolve(mainId, subId) {
      if (mainId === 'settings' && subId === 'desktop') return { main: 'app-icons', sub: 'icons' };
      var s = section(mainId) || sections[0];
      if (!s) return null;
      var p = page(s.id, subId) || s.pages[0];
      return { main: s.id, sub: p.id };
    }
    function hashTarget() {
      var m = HASH.exec(window.location.hash || '');
      if (!m) return null;
      try { return { main: decodeURIComponent(m[1]), sub: decodeURIComponent(m[2]) }; } catch (_) { return null; }
    }

    /* --- views --- */

    function viewOf(win) {
      if (!win) return null;
      return views.get(win.id || win) || null;
    }
    function current(view) { return view ? page(view.main, view.sub) : null; }

    function leavePage(view) {
      var p = current(view);
      if (p && typeof p.leave === 'function') {
        try { p.leave(view); } catch (e) { console.error('[system] leave', e); }
      }
    }

    // Selects a page; `opts.strict` keeps the current page when the group or page is not
    // in the navigation (hash changes and systemRuntimeOpen).
    function navigate(view, mainId, subId, opts) {
      var o = opts || {};
      if (view && view.module && mainId !== view.module) mainId = view.module;
      if (o.strict && view && view.main) {
        var legacy = mainId === 'settings' && subId === 'desktop';
        if (!legacy && !section(mainId)) return false;
        if (!legacy && subId && !page(mainId, subId)) return false;
      }
      if (!subId && view && view.lastSub[mainId] && page(mainId, view.lastSub[mainId])) subId = view.lastSub[mainId];
      var target = resolve(mainId, subId);
      if (!view || !target) return false;
      var changed = view.main !== target.main || view.sub !== target.sub;
      if (changed) leavePage(view);
      view.main = target.main;
      view.sub = target.sub;
      view.lastSub[target.main] = target.sub;
      if (view.id === 'system') {
        try { history.replaceState(history.state, '', '#system/' + target.main + '/' + target.sub); } catch (_) { /* sandboxed */ }
      }
      renderShell(view);
      var p = current(view);
      if (p && typeof p.enter === 'function') {
        try { p.enter(view); } catch (e) { console.error('[system] enter', e); }
      }
      if (p && typeof p.load === 'function') {
        try { p.load(view, o.force === true); } catch (e) { console.error('[system] load', e); }
      }
      return true;
    }

    function refreshControl(view, p, s) {
      if (!p || p.static || (s && s.noRefresh)) return '';
      var stamp = typeof p.stamp === 'function' ? p.stamp(view) : '';
      var label = stamp ? '刷新当前页面，更新于 ' + stamp : '刷新当前页面';
      return '<button type="button" class="system-refresh" data-system-refresh="1" title="' + esc(label) + '" aria-label="' + esc(label) + '">' +
        esc(label) + '</button>';
    }

    function renderShell(view) {
      if (!view || !view.panel) return;
      var p = current(view);
      var shown = view.module ? sections.filter(function (s) { return s.id === view.module; }) : sections;
      var nav = shown.map(function (s) {
        var on = s.id === view.main;
        return '<button type="button" class="system-nav-item' + (on ? ' active' : '') + '" data-system-main="' + esc(s.id) +
          '" aria-current="' + (on ? 'page' : 'false') + '">' + (s.icon ? '<span class="system-nav-icon" aria-hidden="true">' + s.icon + '</span>' : '') +
          '<span>' + esc(s.label) + '</span></button>';
      }).join('');
      var s = section(view.main);
      var subs = s && s.noSubnav ? '' : (s ? s.pages : []).map(function (pg) {
        var on = pg.id === view.sub;
        return '<button type="button" class="system-subnav-item' + (on ? ' active' : '') + '" data-system-sub="' + esc(pg.id) + '" title="' +
          esc(pg.description || '') + '">' + esc(pg.label) + '</button>';
      }).join('');
      var head = s && s.noSubnav ? '' : '<div class="system-subnav">' + subs +
        '<span class="system-subnav-description">' + esc(p ? p.description || '' : '') + '</span>' + refreshControl(view, p, s) + '</div>';
      view.panel.innerHTML = '<div class="system-window' + (view.module ? ' is-module' : '') + '">' +
        '<nav class="system-nav" aria-label="系统管理导航">' + (view.module ? '' : '<h2 class="system-nav-title">系统管理</h2>') + nav + '</nav>' +
        '<div class="system-main">' + head +
        '<div class="system-page" data-system-page="' + esc(view.main + '/' + view.sub) + '"></div></div></div>';
      renderCurrent(view);
    }

    // The refresh button's label follows the data; the rest of the shell stays.
    function updateRefresh(view) {
      var b = view.panel && view.panel.querySelector('.system-subnav [data-system-refresh]');
      if (!b) return;
      var p = current(view);
      var html = refreshControl(view, p, section(view.main));
      var tmp = document.createElement('div');
      tmp.innerHTML = html;
      if (tmp.firstChild) b.replaceWith(tmp.firstChild);
    }

    function renderCurrent(view) {
      if (!view || !view.panel) return;
      var host = view.panel.querySelector('.system-page');
      var p = current(view);
      if (!host) return renderShell(view);
      var scroller = host.querySelector('[data-system-keep-scroll]');
      var keep = scroller ? { top: scroller.scrollTop, left: scroller.scrollLeft } : null;
      var pageTop = host.scrollTop;
      if (!p) {
        host.innerHTML = emptyState('页面不存在', '');
      } else {
        try {
          host.innerHTML = (typeof p.banner === 'function' ? p.banner(view) || '' : '') + (p.render(view) || '');
          if (typeof p.after === 'function') p.after(view, host);
        } catch (e) {
          console.error('[system] render', e);
          host.innerHTML = emptyState('页面加载失败', e && e.message);
        }
      }
      host.scrollTop = pageTop;
      var again = keep && host.querySelector('[data-system-keep-scroll]');
      if (again) {
        again.scrollTop = keep.top;
        again.scrollLeft = keep.left;
      }
      updateRefresh(view);
      afterRender(view);
    }

    var afterHooks = [];
    function afterRender(view) {
      afterHooks.forEach(function (fn) {
        try { fn(view); } catch (e) { console.error('[system] after render', e); }
      });
    }

    var HANDLERS = { click: 'onClick', change: 'onChange', input: 'onInput', keydown: 'onKeyDown', contextmenu: 'onContextMenu', pointerdown: 'onPointerDown' };
    var globalHandlers = [];

    function dispatch(view, type, ev) {
      var t = ev.target;
      if (!t || !t.closest) return undefined;
      if (type === 'click') {
        var main = t.closest('[data-system-main]');
        if (main) return navigate(view, main.getAttribute('data-system-main'), '');
        var sub = t.closest('[data-system-sub]');
        if (sub) return navigate(view, view.main, sub.getAttribute('data-system-sub'));
        if (t.closest('[data-system-refresh]')) {
          var cp = current(view);
          if (cp && typeof cp.refresh === 'function') return cp.refresh(view);
          if (cp && typeof cp.load === 'function') return cp.load(view, true);
          return renderCurrent(view);
        }
      }
      for (var i = 0; i < globalHandlers.length; i++) {
        try {
          if (globalHandlers[i](view, type, ev, t) === true) return undefined;
        } catch (e) { console.error('[system] ' + type, e); }
      }
      var p = current(view);
      var handler = p && p[HANDLERS[type]];
      if (typeof handler === 'function') {
        try { handler(view, ev, t); } catch (e) { console.error('[system] ' + type, e); }
      }
      return undefined;
    }

    function newView(id, win, panel, module) {
      return {
        id: id, kind: module ? 'module' : 'system', module: module || '', win: win, panel: panel, active: true, ready: false,
        main: '', sub: '', lastSub: {}, iface: '', range: 60, raf: 0, clockTimer: 0, bound: false,
        wallpaperActionBusy: '', wallpaperActionError: '',
      };
    }

    function bind(view) {
      if (view.bound) return;
      view.bound = true;
      view.listeners = Object.keys(HANDLERS).map(function (type) {
        var fn = function (ev) { if (view.active) dispatch(view, type, ev); };
        view.panel.addEventListener(type, fn);
        return [type, fn];
      });
    }
    function unbind(view) {
      if (!view.bound || !view.panel) return;
      (view.listeners || []).forEach(function (l) { view.panel.removeEventListener(l[0], l[1]); });
      view.listeners = [];
      view.bound = false;
    }

    function attach(win, panel, module) {
      var id = win && win.id ? win.id : 'system';
      var view = views.get(id);
      if (view && view.panel !== panel) {
        unbind(view);
        view.panel = panel;
      }
      if (!view) {
        view = newView(id, win, panel, module);
        views.set(id, view);
      }
      view.win = win;
      view.active = true;
      bind(view);
      return view;
    }

    function detach(win) {
      var view = viewOf(win) || views.get('system');
      if (!view) return null;
      leavePage(view);
      view.active = false;
      unbind(view);
      if (view.kind === 'module') views.delete(view.id);
      if (view.panel) view.panel.innerHTML = '';
      afterRender(view);
      return view;
    }

    function activeViews() {
      var out = [];
      views.forEach(function (v) { if (v.active) out.push(v); });
      return out;
    }

    return {
      register: register,
      addPage: addPage,
      section: section,
      sections: function () { return sections.slice(); },
      hasPage: function (mainId, subId) { return !!page(mainId, subId); },
      views: activeViews,
      allViews: function () { return Array.from(views.values()); },
      viewOf: viewOf,
      attach: attach,
      detach: detach,
      navigate: navigate,
      resolve: resolve,
      hashTarget: hashTarget,
      renderShell: renderShell,
      renderCurrent: renderCurrent,
      current: current,
      onAfterRender: function (fn) { if (typeof fn === 'function') afterHooks.push(fn); },
      onEvent: function (fn) { if (typeof fn === 'function') globalHandlers.push(fn); },
      statusStrip: statusStrip,
      emptyState: emptyState,
      formatInteger: formatInteger,
      formatBytes: formatBytes,
      formatDateTime: formatDateTime,
      esc: esc,
    };
  })();
