  /* Part of the system window's wrapper: the swap page of the settings group, the module
     windows, and the page globals the desktop calls (start, stop, resize, refresh, open). */

  SystemWindow.addPage('settings', otherSettingsPage);

  var MODULE_IDS = ['resources', 'services', 'processes', 'ports'];
  var MODULE_PREFIX = 'system-module:';
  var pendingOpen = null;

  function wmgr() { return window.WindowManager || null; }

  function systemRuntimeInit(win) {
    var id = win && win.id ? String(win.id) : 'system';
    var module = id.indexOf(MODULE_PREFIX) === 0 ? id.slice(MODULE_PREFIX.length) : '';
    if (module && MODULE_IDS.indexOf(module) < 0) return;
    var panel = module ? (win.content || win.body) : document.getElementById('panel-system');
    if (!panel) return;
    var view = SystemWindow.attach(win || { id: 'system' }, panel, module);
    var target;
    if (pendingOpen && !module) {
      target = pendingOpen;
      pendingOpen = null;
    } else if (view.main) {
      target = { main: view.main, sub: view.sub };
    } else if (module) {
      target = { main: module, sub: module === 'resources' ? 'overview' : 'list' };
    } else {
      target = SystemWindow.hashTarget() || { main: '', sub: '' };
    }
    view.ready = true;
    view.clockStarted = false;
    startTimers();
    SystemWindow.navigate(view, target.main, target.sub, { force: true });
    firstCheck(view);
  }

  function systemRuntimeLeave(win) {
    var view = SystemWindow.viewOf(win || 'system');
    if (view) {
      stopClock(view);
      cancelCharts(view);
      if (view.services) closeServiceMenu(view);
      SystemWindow.detach(view.id);
    }
    if (!SystemWindow.views().length) {
      stopTimers();
      update.initialChecked = false;
    }
  }

  function systemRuntimeResize(win) {
    var view = SystemWindow.viewOf(win || 'system');
    if (!view || !view.active) return;
    scheduleCharts(view);
    if (view.main === 'processes') scheduleVirtualRows(view);
  }

  function systemRuntimeRefresh(force, win) {
    var m = wmgr();
    var view = win ? SystemWindow.viewOf(win) : null;
    if (!view && m && m.activeId) view = SystemWindow.viewOf(m.activeId);
    if (!view || !view.active) view = SystemWindow.viewOf('system');
    if (!view || !view.active) return false;
    var p = SystemWindow.current(view);
    if (p && typeof p.load === 'function') p.load(view, force !== false);
    else SystemWindow.renderCurrent(view);
    return true;
  }

  function systemRuntimeOpen(mainId, subId) {
    var view = SystemWindow.viewOf('system');
    if (!view || !view.active) {
      pendingOpen = { main: mainId, sub: subId };
      return false;
    }
    return SystemWindow.navigate(view, mainId, subId, { strict: true });
  }

  function openSystemModuleWindow(module) {
    var id = String(module || '');
    var m = wmgr();
    if (MODULE_IDS.indexOf(id) < 0 || !m) return null;
    var wid = MODULE_PREFIX + id;
    var existing = m.get(wid);
    if (existing && !existing.closing && SystemWindow.viewOf(wid)) {
      if (typeof window.showDesktop === 'function') window.showDesktop();
      m.restore(wid);
      if (typeof m.focus === 'function') m.focus(wid);
      return existing;
    }
    if (existing) {
      return Promise.resolve(m.close(wid)).then(function () { return openModule(m, id, wid); });
    }
    return openModule(m, id, wid);
  }

  function openModule(m, id, wid) {
    if (typeof window.showDesktop === 'function') {
      var page = document.getElementById('desktopPage');
      if (!page || page.hidden || page.classList.contains('hidden')) window.showDesktop();
    }
    var s = SystemWindow.section(id);
    var content = document.createElement('div');
    content.className = 'system-module-content';
    content.setAttribute('data-system-module', id);
    return m.open({
      id: wid, appId: 'system', kind: 'app', title: s ? s.label : id, icon: s ? s.icon : '', color: '#58a6ff',
      window: { width: 1180, height: 780, minWidth: 720, minHeight: 480 },
      content: content,
      onOpen: function (win) { systemRuntimeInit(win); },
      onResize: function (win) { systemRuntimeResize(win); },
      onClose: function (win) { systemRuntimeLeave(win); },
    });
  }

  window.addEventListener('hashchange', function () {
    var view = SystemWindow.viewOf('system');
    var t = SystemWindow.hashTarget();
    if (!view || !view.active || !t) return;
    if (t.main === view.main && t.sub === view.sub) return;
    SystemWindow.navigate(view, t.main, t.sub, { strict: true });
  });
  window.addEventListener('vorna:themechange', function () {
    SystemWindow.views().forEach(function (v) { SystemWindow.renderShell(v); });
  });
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) SystemWindow.views().forEach(function (v) { scheduleCharts(v); });
  });
