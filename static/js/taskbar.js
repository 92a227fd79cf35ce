/* Vorna taskbar (page global Taskbar): the start button with its start menu, one task
   button per pin and per open window (a pin carries the first window that belongs to
   it), the show-desktop button, the task-queue button with its badge, the clock, and
   the taskbar's own context menus. It reads everything from the window manager, the
   desktop, the app registry and the task center, and redraws when they announce a
   change; the only thing it changes in the desktop layout is the list of pins. */
(function () {
  'use strict';

  var TEXT = {
    start: '开始',
    showDesktop: '显示桌面',
    transfers: '任务队列',
    transfersWithActive: '任务队列，{count} 个进行中',
    closeTransfers: '关闭任务队列',
    closeTransfersWithActive: '关闭任务队列，{count} 个进行中',
    runningApps: '运行中的应用',
    startMenu: '开始菜单',
    about: '关于 Vorna',
    logout: '退出登录',
    taskbar: '任务栏',
    minimized: '已最小化',
    pin: '固定到任务栏',
    unpin: '取消固定',
    closeWindow: '关闭窗口',
    minimizeAll: '最小化所有窗口',
    restoreAll: '还原所有窗口',
    hideDesktopIcons: '隐藏桌面图标',
    restoreDesktopIcons: '还原桌面图标',
    processes: '进程管理',
    ports: '端口管理',
    resources: '资源监控',
    theme: '主题样式',
    wallpaper: '桌面背景',
  };
  var DEFAULT_COLOR = '#58a6ff';
  var FNOS_COLOR = '#0ea5e9';
  var CLICK_SOURCE = 'taskbar-show-desktop';
  var DOUBLE_CLICK_MS = 220;
  var MENU_RISE = 50;
  var EDGE = 6;

  function svg(body) {
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" ' +
      'stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }
  var FALLBACK_GLYPH = svg('<rect x="4" y="4" width="16" height="16" rx="2"/><path d="M8 9h8M8 12h8M8 15h5"/>');
  var MENU_GLYPHS = {
    processes: svg('<rect x="4" y="5" width="16" height="14" rx="2"/><path d="M8 10h8M8 14h5"/>'),
    ports: svg('<path d="M7 7h10v6a5 5 0 0 1-10 0z"/><path d="M10 7V4M14 7V4M12 18v3"/>'),
    resources: svg('<path d="M4 19h16"/><path d="M7 16v-5M12 16V6M17 16v-8"/>'),
    theme: svg('<circle cx="12" cy="12" r="8"/><path d="M12 4a8 8 0 0 0 0 16z" fill="currentColor"/>'),
    wallpaper: svg('<rect x="3.5" y="5" width="17" height="14" rx="2"/><path d="m6 16 4-4 3 3 2-2 3 3"/><circle cx="15.5" cy="9" r="1.3"/>'),
  };

  var t = {
    bar: null, start: null, label: null, running: null, showDesktop: null, transfers: null, badge: null,
    clock: null, clockTime: null, clockDate: null, menu: null,
    timeText: '', dateText: '', dayKey: '', dateFormat: null, clockTimer: null,
    showDesktopTimer: null, revealIds: [],
    context: null, contextButton: null, contextPinKey: '',
  };

  function format(text, count) { return text.replace('{count}', String(count)); }

  function safeColor(v, fallback) {
    var c = typeof v === 'string' ? v.trim() : '';
    return c && /^[#a-zA-Z0-9(),.%\s-]{1,64}$/.test(c) ? c : fallback;
  }

  function appIcon(appId) {
    var icons = window.AppIcons;
    return appId && icons && typeof icons.markup === 'function' ? icons.markup(appId) : '';
  }

  function desk() {
    var d = window.Desktop;
    return d && d.config ? d : null;
  }

  function registry() { return window.AppRegistry || null; }

  function wm() { return window.WindowManager || null; }

  function snapshots() {
    var m = wm();
    return m && typeof m.snapshot === 'function' ? m.snapshot() : [];
  }

  /* --- start menu --- */

  function renderStartMenu() {
    var menu = t.menu;
    if (!menu) return;
    var focused = document.activeElement && menu.contains(document.activeElement) ? document.activeElement : null;
    var focusKey = focused ? (focused.getAttribute('data-app-id') || focused.getAttribute('data-desktop-restore') ||
      focused.getAttribute('data-taskbar-action') || '') : '';
    var version = document.body.getAttribute('data-version') || '';
    if (version && !/^v/i.test(version)) version = 'v' + version;
    var html = '<div class="taskbar-start-head"><img src="icon.png?v=20261022a" alt=""><div><div class="taskbar-start-name">Vorna</div>' +
      (version ? '<div class="taskbar-start-version">' + esc(version) + '</div>' : '') + '</div></div>';
    var reg = registry();
    var d = desk();
    (reg ? reg.list() : []).forEach(function (app) {
      var hidden = !!(d && typeof d.isSystemAppHidden === 'function' && d.isSystemAppHidden(app.id));
      html += '<div class="taskbar-start-row"><button type="button" class="taskbar-start-app" role="menuitem" data-menu-focusable' +
        ' data-app-id="' + esc(app.id) + '" style="--taskbar-app-color:' + esc(safeColor(app.color, DEFAULT_COLOR)) + '">' +
        '<span class="taskbar-start-icon">' + (appIcon(app.id) || app.icon || FALLBACK_GLYPH) + '</span><span>' + esc(app.name) + '</span></button>' +
        (hidden ? '<button type="button" class="taskbar-start-restore" data-desktop-restore="' + esc(app.id) +
          '" data-menu-focusable title="恢复到桌面" aria-label="恢复到桌面">＋</button>' : '') + '</div>';
    });
    html += '<div class="taskbar-start-sep" role="separator"></div>' +
      '<button type="button" class="taskbar-start-action" role="menuitem" data-menu-focusable data-taskbar-action="about"><span>' + TEXT.about + '</span></button>' +
      '<button type="button" class="taskbar-start-action danger" role="menuitem" data-menu-focusable data-taskbar-action="logout"><span>' + TEXT.logout + '</span></button>';
    menu.innerHTML = html;
    if (focusKey) {
      var again = focusables().filter(function (el) {
        return (el.getAttribute('data-app-id') || el.getAttribute('data-desktop-restore') || el.getAttribute('data-taskbar-action')) === focusKey;
      })[0];
      if (again) again.focus({ preventScroll: true });
    }
  }

  function isStartOpen() { return !!t.menu && !t.menu.classList.contains('hidden'); }

  function focusables() {
    return Array.prototype.filter.call(t.menu.querySelectorAll('[data-menu-focusable]'), function (el) { return !el.disabled; });
  }

  function openStartMenu() {
    closeContextMenu(false);
    renderStartMenu();
    t.menu.classList.remove('hidden');
    t.start.setAttribute('aria-expanded', 'true');
    var first = focusables()[0];
    if (first) first.focus({ preventScroll: true });
  }

  function closeStartMenu(restoreFocus) {
    if (!isStartOpen()) return;
    t.menu.classList.add('hidden');
    t.start.setAttribute('aria-expanded', 'false');
    if (restoreFocus) t.start.focus({ preventScroll: true });
  }

  function toggleStartMenu() {
    if (isStartOpen()) closeStartMenu(false);
    else openStartMenu();
  }

  function launchApp(id) {
    var reg = registry();
    var app = reg && reg.get(id);
    if (!app) return;
    var d = desk();
    if (d && typeof d.launch === 'function') d.launch(id);
    else if (typeof app.launch === 'function') app.launch(app);
  }

  function runAction(action) {
    closeStartMenu(false);
    if (action === 'about') {
      // The about page lives in the system window; without that module, the about dialog.
      var sw = window.SystemWindow;
      var system = typeof window.systemRuntimeInit === 'function' && typeof window.openSystemSettings === 'function' &&
        (!sw || typeof sw.hasPage !== 'function' || sw.hasPage('about', 'about'));
      if (system && window.openSystemSettings('about', 'about')) return;
      if (typeof window.showAbout === 'function') window.showAbout();
    } else if (action === 'logout' && typeof window.doLogout === 'function') {
      window.doLogout();
    }
  }

  function onMenuClick(ev) {
    var restore = ev.target.closest('[data-desktop-restore]');
    if (restore) {
      var d = desk();
      if (d && typeof d.restoreSystemItem === 'function') d.restoreSystemItem(restore.getAttribute('data-desktop-restore'));
      renderStartMenu();
      return;
    }
    var app = ev.target.closest('.taskbar-start-app');
    if (app) {
      closeStartMenu(false);
      launchApp(app.getAttribute('data-app-id'));
      return;
    }
    var act = ev.target.closest('[data-taskbar-action]');
    if (act) runAction(act.getAttribute('data-taskbar-action'));
  }

  function onMenuKey(ev) {
    if (!isStartOpen() || t.context) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeStartMenu(true);
      return;
    }
    if (ev.key === 'Tab') {
      closeStartMenu(false);
      return;
    }
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
    ev.preventDefault();
    var list = focusables();
    if (!list.length) return;
    var i = list.indexOf(document.activeElement);
    var next = i < 0 ? 0 : (i + (ev.key === 'ArrowDown' ? 1 : -1) + list.length) % list.length;
    list[next].focus({ preventScroll: true });
  }

  /* --- pins and task entries --- */

  function pinKeyForWindowState(w) {
    if (!w) return '';
    var d = desk();
    var items = d ? d.config.items || {} : {};
    var reg = registry();
    var itemId = String(w.itemId || '');
    var appId = String(w.appId || '');
    if (itemId.indexOf('fnos-app:') === 0) return itemId;
    if (appId.indexOf('fnos-app:') === 0) return appId;
    if (itemId && items[itemId]) return 'item:' + itemId;
    if (w.folderId && items[w.folderId]) return 'item:' + w.folderId;
    if (appId && reg && reg.has(appId)) return 'app:' + appId;
    return '';
  }

  function fnosMeta(item) {
    var d = desk();
    return d && typeof d.fnosItemMetadata === 'function' ? d.fnosItemMetadata(item) : null;
  }

  function fnosPinnedItem(key, fid) {
    var d = desk();
    var items = d ? d.config.items || {} : {};
    if (items[key]) return items[key];
    var keys = Object.keys(items);
    for (var i = 0; i < keys.length; i++) {
      var it = items[keys[i]];
      if (!it) continue;
      if (it.type === 'fnos-app' && it.appId === fid) return it;
      var meta = fnosMeta(it);
      if (meta && String(meta.appId).trim() === fid) return it;
    }
    return null;
  }

  function itemEntry(key, item, fid) {
    var d = desk();
    return {
      key: key, pinKey: key, itemId: item.id, appId: fid || item.appId || '', title: item.name || '',
      iconMarkup: d && typeof d.iconArt === 'function' ? d.iconArt(item) : '', icon: '',
      color: safeColor(item.color, fid ? FNOS_COLOR : DEFAULT_COLOR),
    };
  }

  function pinnedEntries() {
    var d = desk();
    var reg = registry();
    var pins = d && Array.isArray(d.config.pins) ? d.config.pins : [];
    var items = d ? d.config.items || {} : {};
    var out = [];
    pins.forEach(function (raw) {
      var key = String(raw === undefined || raw === null ? '' : raw).trim();
      if (!key) return;
      if (key.indexOf('app:') === 0) {
        var id = key.slice(4);
        var app = reg && reg.get(id);
        if (!app) return;
        out.push({
          key: key, pinKey: key, appId: id, itemId: '', title: app.name, iconMarkup: '',
          icon: appIcon(id) || app.icon || '', color: safeColor(app.color, DEFAULT_COLOR),
        });
      } else if (key.indexOf('fnos-app:') === 0) {
        var fid = key.slice('fnos-app:'.length);
        var fitem = fnosPinnedItem(key, fid);
        if (fitem) out.push(itemEntry(key, fitem, fid));
        else out.push({ key: key, pinKey: key, appId: fid, itemId: '', title: fid, iconMarkup: '', icon: '', color: FNOS_COLOR });
      } else if (key.indexOf('item:') === 0) {
        var it = items[key.slice(5)];
        if (it) out.push(itemEntry(key, it, ''));
      }
    });
    return out;
  }

  function belongsTo(pin, w) {
    if (pin.appId && w.appId === pin.appId) return true;
    return pin.key.indexOf('app:') !== 0 && pinKeyForWindowState(w) === pin.key;
  }

  function taskEntries() {
    var wins = snapshots();
    var taken = {};
    var out = [];
    pinnedEntries().forEach(function (pin) {
      var w = null;
      for (var i = 0; i < wins.length; i++) {
        if (!taken[wins[i].id] && belongsTo(pin, wins[i])) {
          w = wins[i];
          break;
        }
      }
      var entry = Object.assign({}, pin);
      if (w) {
        taken[w.id] = true;
        entry.windowId = w.id;
        entry.window = w;
      }
      out.push(entry);
    });
    var d = desk();
    var items = d ? d.config.items || {} : {};
    var reg = registry();
    wins.forEach(function (w) {
      if (taken[w.id]) return;
      var app = reg ? reg.get(w.appId) : null;
      var item = w.itemId ? items[w.itemId] : null;
      out.push({
        key: 'window:' + w.id, pinKey: pinKeyForWindowState(w), windowId: w.id, window: w, appId: w.appId, itemId: w.itemId || '',
        title: w.title || w.id,
        iconMarkup: item && d && typeof d.iconArt === 'function' ? d.iconArt(item) : '',
        icon: appIcon(w.appId) || w.icon || (app && app.icon) || '',
        color: safeColor(w.color, safeColor(app && app.color, DEFAULT_COLOR)),
      });
    });
    return out;
  }

  function createTaskButton(e) {
    var w = e.window || null;
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'taskbar-task' + (e.pinKey ? ' is-pinned' : '') + (w && w.active ? ' is-active' : '') + (w && w.minimized ? ' is-minimized' : '');
    if (w) b.setAttribute('data-window-id', w.id);
    if (e.pinKey) b.setAttribute('data-pin-key', e.pinKey);
    b.setAttribute('aria-pressed', w && w.active ? 'true' : 'false');
    var title = (w && w.title) || e.title || e.key;
    b.title = title;
    b.setAttribute('aria-label', title + (w && w.minimized ? ' - ' + TEXT.minimized : ''));
    b.style.setProperty('--taskbar-app-color', e.color || DEFAULT_COLOR);
    var icon = document.createElement('span');
    icon.className = 'taskbar-task-icon';
    icon.innerHTML = e.iconMarkup || appIcon(e.appId) || (w && w.icon) || e.icon || FALLBACK_GLYPH;
    b.appendChild(icon);
    if (w) {
      var label = document.createElement('span');
      label.className = 'taskbar-task-label';
      label.textContent = title;
      b.appendChild(label);
    }
    return b;
  }

  function renderTasks() {
    if (!t.running) return;
    var frag = document.createDocumentFragment();
    taskEntries().forEach(function (e) { frag.appendChild(createTaskButton(e)); });
    t.running.replaceChildren(frag);
  }

  function toggleWindow(id) {
    var m = wm();
    if (!m || !m.get(id)) {
      launchApp(id);
      return;
    }
    m.toggle(id);
  }

  function activatePin(pinKey) {
    var key = String(pinKey || '');
    if (!key) return;
    var m = wm();
    var open = snapshots().filter(function (w) { return pinKeyForWindowState(w) === key; })[0];
    if (open && m) {
      m.focus(open.id);
      return;
    }
    var d = desk();
    if (key.indexOf('fnos-app:') === 0) {
      if (d && typeof d.openFnosAppShortcut === 'function') d.openFnosAppShortcut(key.slice('fnos-app:'.length));
      return;
    }
    var entry = pinnedEntries().filter(function (e) { return e.key === key; })[0];
    if (!entry) return;
    if (entry.appId) {
      launchApp(entry.appId);
      return;
    }
    if (entry.itemId && d && typeof d.open === 'function') d.open(d.config.items[entry.itemId]);
  }

  function isPinnedKey(pinKey) {
    var d = desk();
    return !!(d && Array.isArray(d.config.pins) && d.config.pins.indexOf(pinKey) >= 0);
  }

  function togglePinByKey(pinKey) {
    var d = desk();
    if (!pinKey || !d || typeof d.mutate !== 'function') return;
    d.mutate(function (c) {
      if (!Array.isArray(c.pins)) c.pins = [];
      var i = c.pins.indexOf(pinKey);
      if (i >= 0) c.pins.splice(i, 1);
      else c.pins.push(pinKey);
    }, { render: false });
    renderTasks();
  }

  /* --- context menus --- */

  function onContextKey(ev) {
    if (!t.context) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeContextMenu(true);
      return;
    }
    if (ev.key === 'Tab') {
      closeContextMenu(false);
      return;
    }
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
    ev.preventDefault();
    var list = Array.prototype.filter.call(t.context.querySelectorAll('.taskbar-context-action'), function (b) { return !b.disabled; });
    if (!list.length) return;
    var i = list.indexOf(document.activeElement);
    var next = i < 0 ? 0 : (i + (ev.key === 'ArrowDown' ? 1 : -1) + list.length) % list.length;
    list[next].focus({ preventScroll: true });
  }

  function onContextPointer(ev) {
    if (t.context && !t.context.contains(ev.target)) closeContextMenu(false);
  }

  function closeContextMenu(restoreFocus) {
    var menu = t.context;
    if (!menu) return;
    t.context = null;
    document.removeEventListener('keydown', onContextKey, true);
    document.removeEventListener('pointerdown', onContextPointer, true);
    if (menu.parentNode) menu.parentNode.removeChild(menu);
    var button = t.contextButton;
    var key = t.contextPinKey;
    t.contextButton = null;
    t.contextPinKey = '';
    if (!restoreFocus) return;
    var target = button && document.contains(button) ? button : null;
    if (!target && key && t.running) {
      target = Array.prototype.filter.call(t.running.querySelectorAll('.taskbar-task[data-pin-key]'), function (b) {
        return b.getAttribute('data-pin-key') === key;
      })[0] || null;
    }
    if (target) {
      try { target.focus({ preventScroll: true }); } catch (_) { /* gone meanwhile */ }
    }
  }

  function openContextMenu(button, x, y, items, upwardOffset) {
    closeContextMenu(false);
    closeStartMenu(false);
    var menu = document.createElement('div');
    menu.className = 'taskbar-context-menu' + (button && button === t.showDesktop ? ' taskbar-tray-context-menu' : '');
    menu.setAttribute('role', 'menu');
    (items || []).forEach(function (it) {
      if (it.separator) {
        var sep = document.createElement('div');
        sep.className = 'taskbar-context-separator';
        sep.setAttribute('role', 'separator');
        menu.appendChild(sep);
        return;
      }
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'taskbar-context-action';
      b.setAttribute('role', 'menuitem');
      if (it.disabled) b.disabled = true;
      if (it.id) b.setAttribute('data-action', it.id);
      if (it.icon) {
        var ic = document.createElement('span');
        ic.className = 'taskbar-context-icon';
        ic.innerHTML = it.icon;
        b.appendChild(ic);
      }
      var label = document.createElement('span');
      label.className = 'taskbar-context-label';
      label.textContent = it.label;
      b.appendChild(label);
      b.addEventListener('click', function (ev) {
        ev.stopPropagation();
        if (b.disabled) return;
        closeContextMenu(false);
        try {
          var r = it.run();
          if (r && typeof r.then === 'function') r.then(null, function (e) { console.error('[taskbar] ' + (it.id || 'action'), e); });
        } catch (e) {
          console.error('[taskbar] ' + (it.id || 'action'), e);
        }
      });
      menu.appendChild(b);
    });
    menu.style.left = '0px';
    menu.style.top = '0px';
    menu.style.visibility = 'hidden';
    document.body.appendChild(menu);
    var W = document.documentElement.clientWidth || window.innerWidth;
    var H = document.documentElement.clientHeight || window.innerHeight;
    var mw = menu.offsetWidth;
    var mh = menu.offsetHeight;
    var rise = typeof upwardOffset === 'number' && isFinite(upwardOffset) ? upwardOffset : MENU_RISE;
    var left = Math.min(Math.max(EDGE, x), Math.max(EDGE, W - mw - EDGE));
    var top = Math.max(EDGE, Math.min(Math.max(EDGE, y), Math.max(EDGE, H - mh - EDGE)) - rise);
    menu.style.left = Math.round(left) + 'px';
    menu.style.top = Math.round(top) + 'px';
    menu.style.visibility = '';
    t.context = menu;
    t.contextButton = button || null;
    t.contextPinKey = button ? button.getAttribute('data-pin-key') || '' : '';
    document.addEventListener('keydown', onContextKey, true);
    document.addEventListener('pointerdown', onContextPointer, true);
    var first = menu.querySelector('.taskbar-context-action:not(:disabled)');
    if (first) first.focus({ preventScroll: true });
    return menu;
  }

  function taskMenuItems(button) {
    var key = button.getAttribute('data-pin-key') || '';
    var windowId = button.getAttribute('data-window-id') || '';
    var items = [];
    if (key) {
      items.push({ id: isPinnedKey(key) ? 'unpin' : 'pin', label: isPinnedKey(key) ? TEXT.unpin : TEXT.pin, run: function () { togglePinByKey(key); } });
      items.push({ separator: true });
    }
    items.push({
      id: 'close', label: TEXT.closeWindow, disabled: !windowId,
      run: function () {
        var m = wm();
        if (!m) return undefined;
        return Promise.resolve(m.close(windowId, 'taskbar')).catch(function (e) { console.error('[taskbar] close window failed', e); });
      },
    });
    return items;
  }

  function showDesktopMenuItems() {
    var wins = snapshots();
    var anyVisible = wins.some(function (w) { return !w.minimized; });
    var d = desk();
    var hidden = !!(d && typeof d.iconsAreHidden === 'function' && d.iconsAreHidden());
    return [
      anyVisible
        ? { id: 'minimize-all', label: TEXT.minimizeAll, run: minimizeAllWindows }
        : { id: 'restore-all', label: TEXT.restoreAll, disabled: !wins.length, run: function () { restoreAllWindows(); } },
      hidden
        ? { id: 'show-icons', label: TEXT.restoreDesktopIcons, run: function () { setDesktopIconsHidden(false); } }
        : { id: 'hide-icons', label: TEXT.hideDesktopIcons, run: function () { setDesktopIconsHidden(true); } },
    ];
  }

  function openSystemModule(id) {
    if (typeof window.openSystemModuleWindow === 'function') return window.openSystemModuleWindow(id);
    return undefined;
  }

  function openSettings(main, sub) {
    if (typeof window.openSystemSettings === 'function') return window.openSystemSettings(main, sub);
    return undefined;
  }

  function barMenuItems() {
    return [
      { id: 'processes', label: TEXT.processes, icon: MENU_GLYPHS.processes, run: function () { return openSystemModule('processes'); } },
      { id: 'ports', label: TEXT.ports, icon: MENU_GLYPHS.ports, run: function () { return openSystemModule('ports'); } },
      { id: 'resources', label: TEXT.resources, icon: MENU_GLYPHS.resources, run: function () { return openSystemModule('resources'); } },
      { separator: true },
      { id: 'theme', label: TEXT.theme, icon: MENU_GLYPHS.theme, run: function () { return openSettings('theme', 'mode'); } },
      { id: 'wallpaper', label: TEXT.wallpaper, icon: MENU_GLYPHS.wallpaper, run: function () { return openSettings('appearance', 'wallpaper'); } },
    ];
  }

  function onBarContextMenu(ev) {
    ev.preventDefault();
    var task = ev.target.closest('.taskbar-task');
    if (task && t.running.contains(task)) {
      openContextMenu(task, ev.clientX, ev.clientY, taskMenuItems(task));
      return;
    }
    if (ev.target.closest('#taskbarShowDesktop')) {
      cancelShowDesktopClick();
      openContextMenu(t.showDesktop, ev.clientX, ev.clientY, showDesktopMenuItems());
      return;
    }
    if (t.menu.contains(ev.target)) return;
    var button = ev.target.closest('button');
    if (button && button !== t.start) return;
    openContextMenu(button === t.start ? t.start : null, ev.clientX, ev.clientY, barMenuItems());
  }

  /* --- show desktop --- */

  function visibleWindows() { return snapshots().filter(function (w) { return !w.minimized; }); }

  function markShowDesktop(on) {
    t.showDesktop.classList.toggle('is-active', on);
    t.showDesktop.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  function minimizeAllWindows() {
    var m = wm();
    if (!m) return;
    var ids = visibleWindows().map(function (w) { return w.id; });
    var done = m.minimizeAll();
    t.revealIds = Array.isArray(done) && done.length ? done : ids;
    markShowDesktop(true);
  }

  function restoreAllWindows(ids) {
    var m = wm();
    if (!m) return;
    m.restoreAll(Array.isArray(ids) && ids.length ? ids : undefined);
    t.revealIds = [];
    markShowDesktop(false);
  }

  function toggleShowDesktop() {
    if (!wm()) return;
    if (visibleWindows().length) minimizeAllWindows();
    else restoreAllWindows(t.revealIds);
  }

  function doubleClickInterval() {
    var m = wm();
    var v = m && typeof m.overviewDoubleClickInterval === 'function' ? Number(m.overviewDoubleClickInterval()) : NaN;
    return isFinite(v) && v > 0 ? v : DOUBLE_CLICK_MS;
  }

  function cancelShowDesktopClick() {
    clearTimeout(t.showDesktopTimer);
    t.showDesktopTimer = null;
  }

  function onShowDesktopClick(ev) {
    var m = wm();
    if (m && m.overviewState && m.overviewState !== 'IDLE') {
      if (typeof m.registerOverviewDismissClick === 'function') m.registerOverviewDismissClick(CLICK_SOURCE, ev);
      return;
    }
    if (m && typeof m.registerOverviewTriggerClick === 'function' && m.registerOverviewTriggerClick(CLICK_SOURCE, ev)) {
      cancelShowDesktopClick();
      return;
    }
    cancelShowDesktopClick();
    t.showDesktopTimer = setTimeout(function () {
      t.showDesktopTimer = null;
      var mm = wm();
      if (mm && typeof mm.clearOverviewClickTracker === 'function') mm.clearOverviewClickTracker(CLICK_SOURCE);
      toggleShowDesktop();
    }, doubleClickInterval());
  }

  function setDesktopIconsHidden(hidden) {
    var d = desk();
    if (d && typeof d.setIconsHidden === 'function') return d.setIconsHidden(!!hidden);
    return false;
  }

  /* --- task queue --- */

  function syncTransfers() {
    var tc = window.TaskCenter;
    var active = 0;
    var open = false;
    if (tc) {
      try {
        var s = typeof tc.summary === 'function' ? tc.summary() : null;
        active = Math.max(0, Math.floor(Number(s && s.activeCount)) || 0);
        open = typeof tc.isOpen === 'function' && !!tc.isOpen();
      } catch (_) { /* the queue button keeps showing nothing running */ }
    }
    var b = t.transfers;
    b.classList.toggle('is-active', active > 0);
    b.classList.toggle('is-open', open);
    b.setAttribute('aria-pressed', open ? 'true' : 'false');
    var text = open ? (active ? format(TEXT.closeTransfersWithActive, active) : TEXT.closeTransfers)
      : (active ? format(TEXT.transfersWithActive, active) : TEXT.transfers);
    b.title = text;
    b.setAttribute('aria-label', text);
    var badge = active > 99 ? '99+' : String(active);
    if (t.badge.textContent !== badge) t.badge.textContent = badge;
    t.badge.classList.toggle('hidden', active <= 0);
  }

  /* --- clock --- */

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function updateClock() {
    var now = new Date();
    var time = two(now.getHours()) + ':' + two(now.getMinutes()) + ':' + two(now.getSeconds());
    if (time !== t.timeText) {
      t.timeText = time;
      t.clockTime.textContent = time;
    }
    var key = now.getFullYear() + '-' + (now.getMonth() + 1) + '-' + now.getDate();
    if (key !== t.dayKey) {
      t.dayKey = key;
      if (!t.dateFormat) t.dateFormat = new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', weekday: 'short' });
      var date = t.dateFormat.format(now);
      if (date !== t.dateText) {
        t.dateText = date;
        t.clockDate.textContent = date;
      }
    }
    t.clock.setAttribute('datetime', now.toISOString());
  }

  function scheduleClock() {
    clearTimeout(t.clockTimer);
    t.clockTimer = setTimeout(function () {
      updateClock();
      scheduleClock();
    }, 1000 - (Date.now() % 1000));
  }

  function syncClock() {
    updateClock();
    scheduleClock();
  }

  /* --- start --- */

  // A picture in the bar that fails is replaced once by its fallback.
  function onImageError(ev) {
    var img = ev.target;
    if (!img || img.tagName !== 'IMG' || !img.classList.contains('desktop-icon-image') || img.classList.contains('app-icon-image')) return;
    if (img.getAttribute('data-fallback-applied') === '1') return;
    img.setAttribute('data-fallback-applied', '1');
    var holder = img.parentNode;
    if (!holder || holder.nodeType !== 1) return;
    var tpl = document.createElement('template');
    tpl.innerHTML = img.getAttribute('data-fallback-icon') || FALLBACK_GLYPH;
    img.replaceWith(tpl.content);
  }

  function init() {
    if (t.bar) return true;
    var bar = document.getElementById('desktopTaskbar');
    t.start = document.getElementById('taskbarStartButton');
    t.label = document.getElementById('taskbarStartLabel');
    t.running = document.getElementById('taskbarRunning');
    t.showDesktop = document.getElementById('taskbarShowDesktop');
    t.transfers = document.getElementById('taskbarTransfers');
    t.badge = document.getElementById('taskbarTransfersBadge');
    t.clock = document.getElementById('taskbarClock');
    t.menu = document.getElementById('taskbarStartMenu');
    if (!bar || !t.start || !t.running || !t.showDesktop || !t.transfers || !t.badge || !t.clock || !t.menu) return false;
    t.bar = bar;
    t.clockTime = t.clock.querySelector('strong');
    t.clockDate = t.clock.querySelector('span');
    if (!t.clockTime) t.clock.appendChild(t.clockTime = document.createElement('strong'));
    if (!t.clockDate) t.clock.appendChild(t.clockDate = document.createElement('span'));
    bar.setAttribute('aria-label', TEXT.taskbar);
    t.start.setAttribute('aria-label', TEXT.start);
    t.running.setAttribute('aria-label', TEXT.runningApps);
    t.menu.setAttribute('aria-label', TEXT.startMenu);
    t.showDesktop.title = TEXT.showDesktop;
    t.showDesktop.setAttribute('aria-label', TEXT.showDesktop);
    t.transfers.title = TEXT.transfers;
    t.transfers.setAttribute('aria-label', TEXT.transfers);
    if (t.label) t.label.textContent = TEXT.start;

    t.start.addEventListener('click', toggleStartMenu);
    t.menu.addEventListener('click', onMenuClick);
    document.addEventListener('keydown', onMenuKey);
    document.addEventListener('pointerdown', function (ev) {
      if (isStartOpen() && !bar.contains(ev.target)) closeStartMenu(false);
    }, true);
    t.running.addEventListener('click', function (ev) {
      var b = ev.target.closest('.taskbar-task');
      if (!b) return;
      if (b.hasAttribute('data-window-id')) toggleWindow(b.getAttribute('data-window-id'));
      else activatePin(b.getAttribute('data-pin-key'));
    });
    t.showDesktop.addEventListener('click', onShowDesktopClick);
    t.transfers.addEventListener('click', function () {
      var tc = window.TaskCenter;
      if (tc && typeof tc.toggle === 'function') tc.toggle();
    });
    bar.addEventListener('contextmenu', onBarContextMenu);
    bar.addEventListener('error', onImageError, true);
    // The browser's own menu never opens over the page; parts with a menu of their own
    // have already taken the event.
    document.addEventListener('contextmenu', function (ev) {
      if (!ev.defaultPrevented) ev.preventDefault();
    });
    window.addEventListener('window:statechange', function (ev) {
      if (ev.detail && ev.detail.type === 'open') t.revealIds = [];
      closeContextMenu(false);
      renderTasks();
      syncTransfers();
    });
    window.addEventListener('desktop:change', function () {
      renderTasks();
      renderStartMenu();
    });
    window.addEventListener('taskcenter:update', syncTransfers);
    document.addEventListener('visibilitychange', function () { if (!document.hidden) syncClock(); });
    window.addEventListener('focus', syncClock);
    window.addEventListener('pageshow', syncClock);
    renderStartMenu();
    renderTasks();
    syncTransfers();
    syncClock();
    return true;
  }

  window.Taskbar = {
    init: init,
    renderStartMenu: renderStartMenu,
    renderTasks: renderTasks,
    taskEntries: taskEntries,
    pinnedEntries: pinnedEntries,
    pinKeyForWindowState: pinKeyForWindowState,
    activatePin: activatePin,
    isPinnedKey: isPinnedKey,
    togglePinByKey: togglePinByKey,
    launchApp: launchApp,
    toggleWindow: toggleWindow,
    toggleStartMenu: toggleStartMenu,
    closeStartMenu: closeStartMenu,
    isStartOpen: isStartOpen,
    openContextMenu: openContextMenu,
    closeContextMenu: closeContextMenu,
    toggleShowDesktop: toggleShowDesktop,
    minimizeAllWindows: minimizeAllWindows,
    restoreAllWindows: restoreAllWindows,
    setDesktopIconsHidden: setDesktopIconsHidden,
    syncTransfers: syncTransfers,
    updateClock: updateClock,
    scheduleClock: scheduleClock,
    syncClock: syncClock,
    runAction: runAction,
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
