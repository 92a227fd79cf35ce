/* Vorna admin page: the app centre window (应用中心). Lists the installed application
   packages, shows one in a detail panel, opens, starts, stops, restarts, configures,
   upgrades and uninstalls them, installs a package file after inspecting it, and keeps
   their desktop shortcuts. Everything a package or the server says (names,
   descriptions, labels, errors) goes in as text, never as markup. The catalogue views
   (50-store.js) and the subscriptions dialog (60-sources.js) share the window.

   This part opens the wrapper that spans the folder; 99-publish.js closes it. */
(function () {
  'use strict';

  var RELOAD_INSTALLED_MS = 30000;
  var RELOAD_STORE_MS = 30 * 60 * 1000;
  var MENU_SCROLL_GRACE_MS = 150;
  var FOCUS_ROUNDS = 60;
  var FOCUS_WAIT_MS = 100;
  var DOUBLE_CLICK_MS = 250;
  var SHORTCUT_PREFIX = 'custom-icon:vra:';
  var VIEWS = [
    { key: 'vorna', label: 'Vorna 官方', heading: 'Vorna 原生应用' },
    { key: 'thirdparty', label: '三方订阅源', heading: '三方应用' },
    { key: 'onepanel', label: '1Panel 源', heading: '1Panel 源' },
    { key: 'casaos', label: 'CasaOS 源', heading: 'CasaOS 源' },
    { key: 'installed', label: '已安装', heading: '已安装' },
  ];
  // The built-in outline of a package, for a missing icon and in dialogs.
  var OUTLINE = '<svg class="vra-app-outline" viewBox="0 0 48 48" aria-hidden="true" focusable="false">' +
    '<path d="M24 5 41 14v20L24 43 7 34V14Z" fill="none" stroke="currentColor" stroke-width="3" stroke-linejoin="round"/>' +
    '<path d="M7 14l17 9 17-9M24 23v20" fill="none" stroke="currentColor" stroke-width="3" stroke-linejoin="round"/></svg>';

  var S = {
    list: [], query: '', selectedId: '', inited: false, loading: false, busy: false, busyText: '',
    lastLoadedAt: 0, view: 'vorna', root: null, menu: null, menuOpenedAt: 0, detailTimer: 0, expectedId: '', uploadMode: 'install',
  };

  /* ------------------------------------------------------------------ small helpers */

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function text(v) { return esc(str(v)); }
  function q(sel) { return S.root ? S.root.querySelector(sel) : null; }
  function desk() { return typeof Desktop !== 'undefined' ? Desktop : null; }
  function host() { return typeof dialogHost === 'function' ? dialogHost('panel-vra-apps') : null; }
  function viewOf(key) { for (var i = 0; i < VIEWS.length; i++) if (VIEWS[i].key === key) return VIEWS[i]; return VIEWS[0]; }
  function byId(id) {
    for (var i = 0; i < S.list.length; i++) if (S.list[i] && S.list[i].id === id) return S.list[i];
    return null;
  }
  function nameOf(app) { return str(app && app.name) || str(app && app.id); }
  function appPath(id, tail) { return '/vra-apps/' + encodeURIComponent(id) + (tail || ''); }
  var collator = (typeof Intl !== 'undefined' && Intl.Collator) ? new Intl.Collator('zh-CN') : null;
  function byName(a, b) {
    var x = nameOf(a), y = nameOf(b);
    return collator ? collator.compare(x, y) : (x < y ? -1 : x > y ? 1 : 0);
  }

  function normalizeView(key) {
    if (key === 'online') return 'onepanel';
    for (var i = 0; i < VIEWS.length; i++) if (VIEWS[i].key === key) return key;
    return 'vorna';
  }

  var STATUS = {
    running: ['运行中', 'running'], starting: ['启动中', 'pending'], stopping: ['停止中', 'pending'],
    stopped: ['已停止', 'stopped'], failed: ['异常', 'failed'], waitingConfig: ['待配置', 'pending'],
  };
  function statusInfo(app) {
    var s = STATUS[app && app.status];
    return s ? { label: s[0], chip: s[1] } : { label: '未知', chip: 'unknown' };
  }
  function runtimeLabel(app) {
    var r = str(app && app.runtime);
    if (r === 'docker') return 'Docker';
    if (r === 'native') return '原生';
    return r || '未知';
  }
  function listenLabel(app) {
    var l = app && app.listen;
    if (l === 'socket') return 'Unix Socket';
    if (l === 'port') return 'TCP 端口';
    return '未知';
  }
  function chip(app) {
    var st = statusInfo(app);
    return '<span class="vra-app-chip is-' + st.chip + '">' + text(st.label) + '</span>';
  }

  /* ------------------------------------------------------------------ addresses */

  function openPath(app) {
    var p = str(app && app.openPath).trim() || '/';
    return p.charAt(0) === '/' ? p : '/' + p;
  }
  function validPort(p) { return typeof p === 'number' && Math.floor(p) === p && p >= 1 && p <= 65535; }
  function pageHost() {
    var h = window.location.hostname;
    return h.indexOf(':') >= 0 && h.charAt(0) !== '[' ? '[' + h + ']' : h;
  }
  function appAddress(app) {
    if (!app) return '';
    if (app.listen === 'port') return validPort(app.port) ? 'http://' + pageHost() + ':' + app.port + openPath(app) : '';
    if (app.listen === 'socket') return '/apps/' + encodeURIComponent(str(app.id)) + openPath(app);
    return '';
  }
  function addressLabel(app) {
    if (app && app.listen === 'port') return validPort(app.port) ? pageHost() + ':' + app.port : '端口未分配';
    if (app && app.listen === 'socket') return '/apps/' + str(app.id) + '/';
    return '不可用';
  }
  function openModeOf(app) {
    if (app && (app.openMode === 'new-tab' || app.openMode === 'in-app')) return app.openMode;
    return app && app.listen === 'port' ? 'new-tab' : 'in-app';
  }
  // Root-relative on purpose: it is stored in desktop items and must work under any address.
  function iconURL(app) {
    var v = str(app && app.updatedAt) || str(app && app.version);
    return API + appPath(str(app && app.id), '/icon') + (v ? '?v=' + encodeURIComponent(v) : '');
  }
  function iconMarkup(app) {
    return '<img class="vra-app-icon-img" src="' + text(iconURL(app)) + '" alt="" loading="lazy" decoding="async" draggable="false">';
  }
  function when(v) {
    var s = str(v);
    if (!s) return '未知';
    var d = new Date(s);
    if (isNaN(d.getTime())) return s;
    return d.toLocaleString('zh-CN', { hour12: false });
  }

  // The catalogue views (`store`, 50-store.js) are reached only through its hooks:
  // `load(force)` (a promise), `loadedAt()` (0 = never), `loading()`, `count(view)`,
  // `badge(view, query)`, `render(list, view, query)`, `source(view)` and the card,
  // menu and detail handlers.
  function isStoreView(key) { return key !== 'installed'; }

  /* ------------------------------------------------------------------ building the window */

  function logoMarkup() {
    var m = window.AppIcons && typeof AppIcons.markup === 'function' ? AppIcons.markup('vra-apps', 'vra-apps-logo') : '';
    return m || '<img class="vra-apps-logo" src="icons/apps/v1/app-store.webp" alt="" draggable="false">';
  }

  function build() {
    var root = document.getElementById('panel-vra-apps');
    if (!root) return null;
    if (root.dataset.vraReady === '1') return root;
    root.dataset.vraReady = '1';
    root.innerHTML =
      '<div class="vra-apps-shell">' +
      '<aside class="vra-apps-side"><nav class="vra-apps-tabs" aria-label="应用来源">' +
      VIEWS.map(function (v) {
        return '<button type="button" class="vra-apps-tab" data-view="' + v.key + '"><span class="vra-apps-tab-label">' + text(v.label) +
          '</span><span class="vra-apps-tab-count">0</span></button>';
      }).join('') +
      '</nav><div class="vra-apps-source"><span class="vra-apps-source-label"></span><span class="vra-apps-source-status"></span></div></aside>' +
      '<section class="vra-apps-main">' +
      '<div class="vra-apps-toolbar"><span class="vra-apps-logo-box">' + logoMarkup() + '</span>' +
      '<h2 class="vra-apps-heading"></h2><span class="vra-apps-count">0 个应用</span>' +
      '<input class="input vra-apps-search" type="search" autocomplete="off">' +
      '<button type="button" class="btn sm ghost vra-apps-refresh">刷新</button>' +
      '<button type="button" class="btn sm ghost vra-apps-manage" title="管理三方订阅源" hidden>管理订阅</button>' +
      '<button type="button" class="btn sm vra-apps-install" title="安装本地 VRA 包">安装 VRA</button></div>' +
      '<div class="vra-apps-notice" role="status" hidden></div>' +
      '<div class="vra-apps-list" aria-live="polite"></div>' +
      '</section>' +
      '<div class="vra-apps-detail" hidden></div>' +
      '<div class="vra-apps-busy" hidden><span class="vra-apps-busy-text"></span></div>' +
      '<input class="vra-apps-file" type="file" accept=".vra" hidden>' +
      '</div>';
    S.root = root;
    var menu = document.createElement('div');
    menu.className = 'vra-apps-menu';
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    document.body.appendChild(menu);
    S.menu = menu;
    bind(root, menu);
    return root;
  }

  function bind(root, menu) {
    q('.vra-apps-tabs').addEventListener('click', function (e) {
      var b = e.target.closest('[data-view]');
      if (b) vraAppsSetView(b.dataset.view);
    });
    q('.vra-apps-search').addEventListener('input', function (e) {
      S.query = str(e.target.value).trim();
      renderList();
    });
    q('.vra-apps-refresh').addEventListener('click', function () { vraAppsRefresh(); });
    q('.vra-apps-install').addEventListener('click', function () { chooseFile('', 'install'); });
    q('.vra-apps-manage').addEventListener('click', function () { vraAppsOpenAppSourcesDialog(); });
    q('.vra-apps-file').addEventListener('change', function (e) {
      var file = e.target.files && e.target.files[0];
      var expected = S.expectedId, mode = S.uploadMode;
      e.target.value = '';
      S.expectedId = '';
      if (file) packageFlow(file, mode, expected);
    });
    // A broken icon becomes the built-in outline, once.
    root.addEventListener('error', function (e) {
      var img = e.target;
      if (!img || img.tagName !== 'IMG' || !img.classList.contains('vra-app-icon-img') || img.dataset.failed) return;
      img.dataset.failed = '1';
      img.insertAdjacentHTML('afterend', OUTLINE);
      img.remove();
    }, true);
    var list = q('.vra-apps-list');
    // The detail panel covers the list, so it waits out a double click's second press.
    list.addEventListener('click', function (e) {
      if (isStoreView(S.view)) return store.listEvent(e);
      var card = e.target.closest('.vra-app-card');
      if (!card || S.busy || e.detail > 1) return;
      var id = card.dataset.id;
      S.root.querySelectorAll('.vra-app-card.is-selected').forEach(function (c) { c.classList.remove('is-selected'); });
      card.classList.add('is-selected');
      clearTimeout(S.detailTimer);
      S.detailTimer = setTimeout(function () { if (!S.busy) select(id); }, DOUBLE_CLICK_MS);
    });
    list.addEventListener('dblclick', function (e) {
      if (isStoreView(S.view)) return store.listEvent(e);
      var card = e.target.closest('.vra-app-card');
      clearTimeout(S.detailTimer);
      if (card && !S.busy) openApp(byId(card.dataset.id));
    });
    list.addEventListener('keydown', function (e) {
      if (isStoreView(S.view)) return store.listEvent(e);
      var card = e.target.closest('.vra-app-card');
      if (!card || S.busy) return;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        openApp(byId(card.dataset.id));
      } else if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
        e.preventDefault();
        var r = card.getBoundingClientRect();
        openMenu(card.dataset.id, r.left + 24, r.top + 24);
      }
    });
    list.addEventListener('contextmenu', function (e) {
      if (isStoreView(S.view)) return store.listEvent(e);
      var card = e.target.closest('.vra-app-card');
      if (!card) return;
      e.preventDefault();
      if (!S.busy) openMenu(card.dataset.id, e.clientX, e.clientY);
    });
    root.addEventListener('scroll', function () {
      if (Date.now() - S.menuOpenedAt > MENU_SCROLL_GRACE_MS) closeMenu();
    }, true);
    menu.addEventListener('click', function (e) {
      var b = e.target.closest('[data-act]');
      if (!b || b.disabled) return;
      closeMenu();
      if (menu.dataset.kind === 'store') return store.act(b.dataset.act, menu.dataset.id);
      var app = byId(menu.dataset.id);
      if (app && !S.busy) act(b.dataset.act, app);
    });
    var detail = q('.vra-apps-detail');
    detail.addEventListener('click', function (e) {
      // The second press of the double click that opened it is not a click outside.
      if (e.target === detail && e.detail > 1) return undefined;
      if (e.target === detail || e.target.closest('.vra-apps-detail-close')) return closeDetail();
      var b = e.target.closest('[data-act]');
      if (isStoreView(S.view)) return b && !b.disabled ? store.act(b.dataset.act, store.selected()) : undefined;
      var app = byId(S.selectedId);
      if (b && !b.disabled && app && !S.busy) act(b.dataset.act, app);
    });
    document.addEventListener('pointerdown', function (e) {
      if (!menu.hidden && !menu.contains(e.target)) closeMenu();
    });
    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      if (!menu.hidden) return closeMenu();
      var d = q('.vra-apps-detail');
      // A dialog over the window answers its own Escape.
      if (d && !d.hidden && !document.querySelector('.dlg-overlay')) closeDetail();
    });
    window.addEventListener('resize', closeMenu);
  }

  function act(what, app) {
    switch (what) {
      case 'open': return openApp(app);
      case 'desktop': return sendToDesktop(app);
      case 'details': return select(app.id);
      case 'start': case 'stop': case 'restart': return runAction(app, what);
      case 'settings': return openSettings(app);
      case 'upgrade': return chooseFile(app.id, 'upgrade');
      case 'uninstall': return uninstall(app);
      default: return undefined;
    }
  }

  /* ------------------------------------------------------------------ drawing */

  function empty(title, hint, extra) {
    return '<div class="vra-apps-empty"><p class="vra-apps-empty-title">' + text(title) + '</p>' +
      (hint ? '<p class="vra-apps-empty-hint">' + text(hint) + '</p>' : '') + (extra || '') + '</div>';
  }

  function filtered() {
    var needle = S.query.toLowerCase();
    if (!needle) return S.list.slice();
    return S.list.filter(function (a) {
      return [a.id, a.name, a.description, a.version, runtimeLabel(a), listenLabel(a)].some(function (v) {
        return str(v).toLowerCase().indexOf(needle) >= 0;
      });
    });
  }

  function render() {
    renderControls();
    renderList();
  }

  // Everything but the list: tabs and counts, source box, toolbar, busy overlay.
  function renderControls() {
    if (!S.root) return;
    var view = viewOf(S.view);
    S.root.querySelectorAll('.vra-apps-tab').forEach(function (b) {
      var on = b.dataset.view === S.view;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-current', on ? 'true' : 'false');
      b.querySelector('.vra-apps-tab-count').textContent = String(b.dataset.view === 'installed' ? S.list.length : store.count(b.dataset.view));
      if (b.dataset.view === 'installed') b.setAttribute('aria-busy', S.loading ? 'true' : 'false');
    });
    var source = S.view === 'installed' ? ['本地应用', 'Vorna 应用包'] : [view.label, store.status()];
    q('.vra-apps-source-label').textContent = source[0];
    q('.vra-apps-source-status').textContent = source[1];
    q('.vra-apps-heading').textContent = view.heading;
    var search = q('.vra-apps-search');
    search.placeholder = S.view === 'installed' ? '搜索已安装应用' : '搜索 ' + view.label + ' 应用';
    if (search.value.trim() !== S.query) search.value = S.query;
    var refresh = q('.vra-apps-refresh');
    refresh.title = S.view === 'installed' ? '刷新已安装应用' : '刷新 ' + view.label;
    refresh.disabled = S.busy || (S.view === 'installed' ? S.loading : store.loading());
    setHidden(q('.vra-apps-manage'), S.view !== 'thirdparty');
    var install = q('.vra-apps-install');
    setHidden(install, S.view !== 'vorna' && S.view !== 'installed');
    install.disabled = S.busy;
    var busy = q('.vra-apps-busy');
    busy.hidden = !S.busy;
    q('.vra-apps-busy-text').textContent = S.busyText || '正在处理...';
    S.root.setAttribute('aria-busy', S.busy ? 'true' : 'false');
  }

  function renderList() {
    if (!S.root) return;
    var list = q('.vra-apps-list');
    var count = q('.vra-apps-count');
    if (S.view !== 'installed') {
      store.render(list, viewOf(S.view), S.query);
      count.textContent = store.badge(S.view, S.query);
      return;
    }
    var shown = filtered();
    count.textContent = shown.length + ' 个应用';
    if (!shown.length) {
      list.innerHTML = S.list.length && S.query ? empty('没有匹配的应用')
        : empty('还没有安装 Vorna 应用', '点击“安装应用”选择 VRA 安装包');
    } else {
      list.innerHTML = shown.map(function (a) {
        return '<article class="vra-app-card' + (a.id === S.selectedId ? ' is-selected' : '') + '" tabindex="0" data-id="' + text(a.id) + '"' +
          (S.busy ? ' aria-disabled="true"' : '') + '>' +
          '<span class="vra-app-icon">' + iconMarkup(a) + '</span>' +
          '<div class="vra-app-head"><span class="vra-app-name" title="' + text(nameOf(a)) + '">' + text(nameOf(a)) + '</span>' +
          '<span class="vra-app-version">' + text(a.version ? 'v' + a.version : '未知') + '</span>' + chip(a) + '</div>' +
          '<p class="vra-app-desc">' + text(str(a.description) || '暂无应用说明') + '</p>' +
          '<div class="vra-app-tags"><span class="vra-app-tag">' + text(runtimeLabel(a)) + '</span>' +
          '<span class="vra-app-tag">' + text(listenLabel(a)) + '</span></div></article>';
      }).join('');
    }
    renderDetail();
  }

  function renderDetail() {
    var detail = q('.vra-apps-detail');
    if (!detail) return;
    var app = S.view === 'installed' ? byId(S.selectedId) : null;
    if (!app) {
      detail.hidden = true;
      return;
    }
    var st = app.status;
    var dis = function (off) { return S.busy || off ? ' disabled' : ''; };
    var rows = [['应用标识', app.id], ['版本', app.version || '未知'], ['运行方式', runtimeLabel(app)], ['访问方式', listenLabel(app)],
      ['访问地址', addressLabel(app)], ['安装时间', when(app.installedAt)], ['更新时间', when(app.updatedAt)]];
    if (app.pid) rows.push(['进程号', app.pid]);
    var notes = [];
    if (st === 'waitingConfig') notes.push('还缺少必填的设置项，请点「设置」补全后再启动。');
    else if (app.pendingConfig) notes.push('设置已保存但尚未生效，重启应用后生效。');
    var running = st === 'running';
    detail.innerHTML = '<div class="vra-apps-detail-panel" role="dialog" aria-modal="true" aria-label="' + text(nameOf(app)) + '">' +
      '<button type="button" class="vra-apps-detail-close" aria-label="关闭详情" title="关闭">×</button>' +
      '<div class="vra-apps-detail-head"><span class="vra-app-icon">' + iconMarkup(app) + '</span>' +
      '<h3 class="vra-apps-detail-name">' + text(nameOf(app)) + '</h3>' + chip(app) +
      '<span class="vra-app-tag">' + text(runtimeLabel(app)) + '</span></div>' +
      '<p class="vra-apps-detail-desc">' + text(str(app.description) || '暂无应用说明') + '</p>' +
      '<dl class="vra-apps-detail-rows">' + rows.map(function (r) { return '<dt>' + text(r[0]) + '</dt><dd>' + text(r[1]) + '</dd>'; }).join('') + '</dl>' +
      notes.map(function (n) { return '<p class="vra-apps-detail-note">' + text(n) + '</p>'; }).join('') +
      (app.lastError ? '<p class="vra-apps-detail-error">' + text(app.lastError) + '</p>' : '') +
      '<div class="vra-apps-detail-actions">' +
      '<button type="button" class="btn sm" data-act="open"' + dis(false) + '>打开</button>' +
      '<button type="button" class="btn sm ghost" data-act="desktop"' + dis(false) + '>发送到桌面</button>' +
      '<button type="button" class="btn sm ghost" data-act="start"' + dis(['running', 'starting', 'stopping', 'waitingConfig'].indexOf(st) >= 0) + '>启动</button>' +
      '<button type="button" class="btn sm ghost" data-act="stop"' + dis(!running) + '>停止</button>' +
      '<button type="button" class="btn sm ghost" data-act="restart"' + dis(!running) + '>重启</button>' +
      (app.hasWizard ? '<button type="button" class="btn sm ghost" data-act="settings"' + dis(false) + '>设置</button>' : '') +
      '<button type="button" class="btn sm ghost" data-act="upgrade"' + dis(false) + '>升级</button>' +
      '<button type="button" class="btn sm danger" data-act="uninstall"' + dis(false) + '>卸载</button>' +
      '</div></div>';
    var wasHidden = detail.hidden;
    detail.hidden = false;
    if (wasHidden) {
      var close = detail.querySelector('.vra-apps-detail-close');
      if (close) close.focus({ preventScroll: true });
    }
  }

  function select(id) {
    S.selectedId = id;
    renderList();
  }

  function closeDetail() {
    S.selectedId = '';
    store.deselect();
    var d = q('.vra-apps-detail');
    if (d) d.hidden = true;
    if (S.root) S.root.querySelectorAll('.vra-app-card.is-selected').forEach(function (c) { c.classList.remove('is-selected'); });
  }

  function openMenu(id, x, y) {
    var app = byId(id);
    if (!app) return;
    var menu = S.menu;
    var st = app.status;
    var moving = st === 'starting' || st === 'stopping';
    var running = st === 'running';
    var entries = [['open', '打开'], ['desktop', '发送到桌面'], ['details', '应用详情'], null,
      ['start', '启动', running || moving]];
    if (running) entries.push(['stop', '停止'], ['restart', '重启']);
    entries.push(['upgrade', '升级', moving], null, ['uninstall', '卸载', moving]);
    menu.innerHTML = entries.map(function (e) {
      if (!e) return '<div class="vra-apps-menu-sep" role="separator"></div>';
      return '<button type="button" role="menuitem" data-act="' + e[0] + '"' + (S.busy || e[2] ? ' disabled' : '') + '>' + text(e[1]) + '</button>';
    }).join('');
    showMenu(id, '', x, y);
  }

  // Shows the filled menu at the point, 8 pixels inside the viewport.
  function showMenu(id, kind, x, y) {
    var menu = S.menu;
    menu.dataset.id = id;
    menu.dataset.kind = kind;
    menu.hidden = false;
    S.menuOpenedAt = Date.now();
    var w = menu.offsetWidth || 160, h = menu.offsetHeight || 200;
    menu.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
    menu.style.top = Math.max(8, Math.min(y, window.innerHeight - h - 8)) + 'px';
  }

  function closeMenu() { if (S.menu) S.menu.hidden = true; }

  /* ------------------------------------------------------------------ busy and errors */

  function setBusy(textValue) {
    S.busy = true;
    S.busyText = textValue || '正在处理...';
    closeMenu();
    render();
  }
  function clearBusy() {
    S.busy = false;
    S.busyText = '';
    render();
  }

  function notice(message, isError) {
    var n = q('.vra-apps-notice');
    if (!n) return;
    n.textContent = str(message);
    n.classList.toggle('is-error', !!isError);
    n.hidden = !message;
  }

  function vraAppsActionError(err, title) {
    if (err && err.sessionLost) return;
    var t = title || '应用操作失败';
    var message = str(err && err.message) || t || '操作失败';
    notice(message, true);
    toast(message, 'error');
    Dialog.alert(message, t, { host: host() });
  }

  /* ------------------------------------------------------------------ loading */

  function loadInstalled(force, allowBusy) {
    if (S.loading || (S.busy && !allowBusy)) return Promise.resolve(false);
    S.loading = true;
    render();
    return Promise.resolve(api('/vra-apps')).then(function (data) {
      S.list = (Array.isArray(data) ? data : []).filter(function (a) { return a && typeof a === 'object'; }).sort(byName);
      S.lastLoadedAt = Date.now();
      if (S.selectedId && !byId(S.selectedId)) S.selectedId = '';
      notice('');
      return true;
    }, function (err) {
      if (!(err && err.sessionLost)) notice(str(err && err.message) || '应用列表读取失败', true);
      if (force && !(err && err.sessionLost)) Dialog.alert(str(err && err.message) || '应用列表读取失败', '刷新失败', { host: host() });
      return false;
    }).then(function (ok) {
      S.loading = false;
      render();
      return ok;
    });
  }

  function replaceRecord(state) {
    if (!state || typeof state !== 'object' || !state.id) return;
    var at = -1;
    for (var i = 0; i < S.list.length; i++) if (S.list[i].id === state.id) at = i;
    if (at >= 0) S.list[at] = state;
    else S.list.push(state);
    S.list.sort(byName);
    S.lastLoadedAt = Date.now();
  }

  function vraAppsInit() {
    var root = build();
    if (!root) return Promise.resolve();
    if (!S.inited) {
      S.inited = true;
      render();
      return Promise.all([loadInstalled(false), Promise.resolve(store.load(false)).catch(function () {})]).then(function () { render(); });
    }
    render();
    var jobs = [];
    if (Date.now() - S.lastLoadedAt > RELOAD_INSTALLED_MS) jobs.push(loadInstalled(false));
    if (isStoreView(S.view) && Date.now() - store.loadedAt() > RELOAD_STORE_MS) jobs.push(store.load(false));
    return Promise.all(jobs).then(function () {});
  }

  function vraAppsLeave() {
    closeMenu();
    closeDetail();
  }

  function vraAppsRefresh() {
    build();
    if (S.view === 'installed') return loadInstalled(true);
    return Promise.resolve(store.load(true));
  }

  function vraAppsSetView(key) {
    build();
    S.view = normalizeView(key);
    S.query = '';
    S.selectedId = '';
    closeMenu();
    closeDetail();
    render();
    if (S.view === 'installed') {
      if (!S.lastLoadedAt) return loadInstalled(false);
    } else if (!store.loadedAt()) {
      return Promise.resolve(store.load(false));
    }
    return Promise.resolve();
  }

  function wait(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function vraAppsFocus(id) {
    var want = str(id).trim();
    if (!want) return Promise.resolve(false);
    vraAppsSetView('installed');
    var round = 0;
    function step() {
      if (byId(want)) {
        select(want);
        return true;
      }
      if (round++ >= FOCUS_ROUNDS) return false;
      if (S.loading) return wait(FOCUS_WAIT_MS).then(step);
      if (!S.lastLoadedAt) return loadInstalled(false, true).then(step);
      return false;
    }
    return Promise.resolve().then(step).then(function (found) {
      if (found) return true;
      if (byId(want)) {
        select(want);
        return true;
      }
      return false;
    });
  }

  /* ------------------------------------------------------------------ operations */

  function openApp(app) {
    if (!app || S.busy) return Promise.resolve();
    var name = nameOf(app);
    setBusy('正在准备 ' + name);
    return Promise.resolve(api(appPath(app.id))).then(function (cur) {
      if (cur && cur.status === 'running') return cur;
      return api(appPath(app.id, '/start'), 'POST', {});
    }).then(function (cur) {
      if (cur) replaceRecord(cur);
      if (!cur || cur.status !== 'running') throw new Error('应用尚未进入运行状态');
      var url = appAddress(cur);
      if (!url) throw new Error('应用访问地址无效');
      clearBusy();
      var title = nameOf(cur);
      if (openModeOf(cur) === 'new-tab') return openTab(url);
      var d = desk();
      if (d && typeof d.openLink === 'function') {
        d.openLink({ id: 'primary', name: '默认链接', url: url, openMode: 'in-app' },
          { forceMode: 'in-app', itemId: 'vra-app:' + cur.id, title: title });
        return undefined;
      }
      window.open(url, '_blank', 'noopener,noreferrer');
      return undefined;
    }).catch(function (err) {
      if (S.busy) clearBusy();
      vraAppsActionError(err, '无法打开应用');
    });
  }

  // A new tab that cannot reach back to this page; a blocked one is an error.
  function openTab(url) {
    var w = window.open('about:blank', '_blank');
    if (!w) throw new Error('浏览器阻止了新标签页，请允许弹窗后重试');
    try { w.opener = null; } catch (_) { /* already cut */ }
    w.location.href = url;
  }

  var ACTIONS = { start: '正在启动', stop: '正在停止', restart: '正在重启' };
  var ACTION_DONE = { start: '启动', stop: '停止', restart: '重启' };

  function runAction(app, what) {
    if (!app || S.busy || !ACTIONS[what]) return Promise.resolve();
    setBusy(ACTIONS[what] + ' ' + nameOf(app));
    return Promise.resolve(api(appPath(app.id, '/' + what), 'POST', {})).then(function (state) {
      replaceRecord(state);
      notice('');
      clearBusy();
      toast(ACTION_DONE[what] + '完成');
    }, function (err) {
      clearBusy();
      vraAppsActionError(err, '应用操作失败');
    });
  }

  /* --- desktop shortcuts --- */

  function shortcutId(id) { return SHORTCUT_PREFIX + id; }

  function shortcutFields(app) {
    var mode = openModeOf(app);
    return {
      name: nameOf(app), color: app.runtime === 'docker' ? '#2496ed' : '#3f8f62', imageMode: 'url', imageUrl: iconURL(app),
      imageAsset: '', autoIconAsset: '', autoIconSource: '',
      links: [{ id: 'primary', name: '默认链接', url: appAddress(app), openMode: mode }],
      metadata: { vra: { appId: app.id, openMode: mode } },
    };
  }

  function samePathIcon(itemURL, want) {
    try {
      var a = new URL(str(itemURL), window.location.href);
      var b = new URL(want, window.location.href);
      return (a.protocol === 'http:' || a.protocol === 'https:') && a.pathname === b.pathname;
    } catch (_) {
      return false;
    }
  }

  function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

  // What an existing shortcut needs to follow the application; null when nothing.
  function repairsFor(item, app) {
    var icon = iconURL(app);
    var meta = isObj(item.metadata) && isObj(item.metadata.vra) ? item.metadata.vra : null;
    var link = Array.isArray(item.links) && isObj(item.links[0]) ? item.links[0] : null;
    var wanted = openModeOf(app);
    var r = {
      icon: item.imageMode === 'url' && str(item.imageUrl) !== icon && samePathIcon(item.imageUrl, icon),
      bind: !meta || meta.appId !== app.id,
      mode: !!link && !(meta && meta.openMode === null) && wanted !== link.openMode &&
        (!meta || !Object.prototype.hasOwnProperty.call(meta, 'openMode') || meta.openMode === link.openMode),
    };
    return r.icon || r.bind || r.mode ? r : null;
  }

  // Creates or repairs the shortcut; resolves with the message to show.
  function ensureShortcut(app) {
    if (!app || !app.id) return Promise.reject(new Error('应用标识无效'));
    var d = desk();
    if (!d || !d.loaded || typeof d.createCustomIconItem !== 'function') return Promise.reject(new Error('桌面图标服务不可用'));
    if (!appAddress(app)) return Promise.reject(new Error('应用访问地址无效'));
    var id = shortcutId(app.id);
    var item = d.config.items[id];
    if (!item) {
      if (!d.createCustomIconItem(shortcutFields(app), { id: id })) return Promise.reject(new Error('桌面图标标识冲突，请先移除同名图标'));
      return Promise.resolve(d.persist()).then(function () { return '已发送到桌面'; });
    }
    if (item.type !== 'custom-icon') return Promise.reject(new Error('桌面图标标识冲突，请先移除同名图标'));
    if (!repairsFor(item, app)) return Promise.resolve('桌面已有该应用图标');
    d.mutate(function (c) {
      var it = c.items[id];
      if (!it || it.type !== 'custom-icon') return;
      var r = repairsFor(it, app);
      if (!r) return;
      var meta = isObj(it.metadata) ? it.metadata : (it.metadata = {});
      var vra = isObj(meta.vra) ? Object.assign({}, meta.vra) : {};
      if (r.icon) it.imageUrl = iconURL(app);
      if (r.mode) {
        it.links[0].openMode = openModeOf(app);
        vra.openMode = it.links[0].openMode;
      }
      if (r.bind) vra.appId = app.id;
      meta.vra = vra;
    });
    return Promise.resolve(d.persist()).then(function () { return '桌面图标已更新'; });
  }

  function sendToDesktop(app) {
    if (!app || S.busy) return Promise.resolve();
    return Promise.resolve(api(appPath(app.id))).then(function (cur) {
      replaceRecord(cur);
      render();
      return ensureShortcut(cur || app);
    }).then(function (message) {
      toast(message);
    }).catch(function (err) {
      vraAppsActionError(err, '发送到桌面失败');
    });
  }

  // Removes the page's shortcut of an uninstalled application; nothing when absent.
  function removeShortcut(id) {
    var d = desk();
    if (!d || !d.loaded || !d.config) return Promise.resolve();
    var item = d.config.items[shortcutId(id)];
    if (!item) return Promise.resolve();
    if (item.type !== 'custom-icon') return Promise.reject(new Error('桌面图标标识冲突，未移除该图标'));
    d.deleteItem(item.id);
    return Promise.resolve(d.persist());
  }

  /* --- package files --- */

  function chooseFile(expectedId, mode) {
    if (S.busy) return;
    build();
    S.expectedId = expectedId || '';
    S.uploadMode = mode === 'upgrade' ? 'upgrade' : 'install';
    var input = q('.vra-apps-file');
    if (input) input.click();
  }

  // The package file as a form upload, with the wizard's answers when there are any.
  function upload(path, file, values) {
    var form = new FormData();
    form.append('package', file, file.name);
    if (values && typeof values === 'object' && Object.keys(values).length) form.append('config', JSON.stringify(values));
    return api(path, 'POST', form);
  }

  // The package outline and its name at the top of a dialog; danger colours for removal.
  function packageHead(body, name, danger) {
    var head = document.createElement('div');
    head.className = 'vra-apps-confirm-head' + (danger ? ' is-danger' : '');
    head.innerHTML = '<span class="vra-apps-confirm-art">' + OUTLINE + '</span>';
    var n = document.createElement('div');
    n.className = 'vra-apps-confirm-name';
    n.textContent = name;
    head.appendChild(n);
    body.appendChild(head);
  }

  // The confirmation of a package: its outline, name and facts. Resolves true to go on.
  function confirmPackage(o) {
    var h = Dialog.custom(o.title, function (body) {
      packageHead(body, o.name, false);
      var lines = document.createElement('div');
      lines.className = 'vra-apps-confirm-lines';
      o.lines.forEach(function (l) {
        var p = document.createElement('div');
        p.textContent = l;
        lines.appendChild(p);
      });
      body.appendChild(lines);
    }, [
      { text: '取消', kind: 'ghost', value: false },
      { text: o.okText, value: true },
    ], { host: host(), escValue: false });
    return h.promise;
  }

  function hasSteps(info) {
    return !!(info && info.wizard && Array.isArray(info.wizard.steps) && info.wizard.steps.length);
  }

  function packageFlow(file, mode, expectedId) {
    if (S.busy) return Promise.resolve();
    var upgrade = mode === 'upgrade';
    var info = null, name = '', values = null;
    setBusy('正在校验 ' + file.name);
    return upload('/vra-apps/inspect', file).then(function (pkg) {
      info = pkg || {};
      name = str(info.name) || str(info.id);
      if (expectedId && info.id !== expectedId) {
        throw new Error('安装包标识与应用不一致。需要：' + expectedId + '，实际：' + str(info.id));
      }
      if (upgrade && !byId(expectedId)) throw new Error('要升级的应用已不存在，请刷新应用列表后重试');
      if (!upgrade && byId(info.id)) return 'duplicate';
      clearBusy();
      return confirmPackage({
        title: upgrade ? '升级应用' : '安装应用',
        name: name,
        lines: ['应用标识：' + str(info.id), '版本：' + str(info.version), '运行方式：' + (info.runtime === 'docker' ? 'Docker' : '原生'),
          '访问方式：' + (info.listen === 'socket' ? 'Unix Socket' : 'TCP 端口'), '文件数量：' + str(info.fileCount)],
        okText: hasSteps(info) ? '下一步' : (upgrade ? '升级' : '安装并启动'),
      });
    }).then(function (go) {
      if (go === 'duplicate') {
        clearBusy();
        return Dialog.alert('应用标识已经重复存在，请先删除原来的应用再安装。', '应用标识重复', { host: host() }).then(function () { return false; });
      }
      if (!go) return false;
      if (!hasSteps(info)) return true;
      return askWizard(info, upgrade, expectedId, name).then(function (out) {
        if (!out) return false;
        if (out.values) values = out.values;
        return true;
      });
    }).then(function (go) {
      if (!go) {
        if (S.busy) clearBusy();
        return;
      }
      setBusy((upgrade ? '正在升级 ' : '正在安装 ') + name);
      return upload(upgrade ? '/vra-apps/upgrade' : '/vra-apps/install?start=true', file, values).then(function (result) {
        return afterInstall(result, upgrade);
      });
    }).catch(function (err) {
      if (S.busy) clearBusy();
      vraAppsActionError(err, '安装包处理失败');
    });
  }

  function askWizard(info, upgrade, expectedId, name) {
    var w = info.wizard || {};
    var skip = Array.isArray(w.missingFields) && w.missingFields.length ? '稍后配置' : '';
    var base = { steps: w.steps, portField: w.portField, bindings: w.bindings, skipText: skip, host: host() };
    if (!upgrade) {
      return VRAWizard.open(Object.assign(base, { title: '安装向导 · ' + name, okText: '安装', maskedMeansStored: false }));
    }
    setBusy('正在读取设置');
    return Promise.resolve(api(appPath(expectedId, '/wizard?view=config'))).then(function (view) {
      return view && view.values && typeof view.values === 'object' ? view.values : null;
    }, function () { return null; }).then(function (stored) {
      clearBusy();
      return VRAWizard.open(Object.assign(base, { title: '升级向导 · ' + name, values: stored || undefined, okText: '升级', maskedMeansStored: true }));
    });
  }

  function afterInstall(result, upgrade) {
    var state = result || {};
    replaceRecord(state);
    S.selectedId = state.id || S.selectedId;
    var warnings = [];
    var startFailed = state.status === 'failed' || !!state.lastError;
    var waiting = state.status === 'waitingConfig';
    var shortcutFailed = false;
    return loadInstalled(true, true).then(function () {
      var cur = byId(state.id) || state;
      return ensureShortcut(cur).catch(function (err) {
        shortcutFailed = true;
        return '应用已安装，但桌面图标创建失败：' + str(err && err.message);
      });
    }).then(function (shortcutMessage) {
      if (startFailed) warnings.push('应用文件已安装，但首次启动失败，请检查应用配置后重试启动。');
      if (waiting) {
        var fields = upgrade && Array.isArray(state.reconfigFields) ? state.reconfigFields : [];
        warnings.push(fields.length ? '升级完成，但新版本需要重新填写这些设置项：' + fields.join('、') + '。请点「设置」补全后再启动。'
          : '应用已安装，还缺少必填的设置项，请点「设置」补全后再启动。');
      }
      if (shortcutFailed) warnings.push(shortcutMessage);
      clearBusy();
      if (warnings.length) {
        notice(warnings.join('\n'), true);
        toast(shortcutFailed ? '应用已安装，但桌面图标创建失败' : startFailed ? '应用已安装，但首次启动失败' : '应用已安装，等待补全设置', 'error');
      } else {
        notice('');
        toast(upgrade ? '应用已升级' : '应用已安装到本机');
      }
    });
  }

  /* --- settings --- */

  function openSettings(app) {
    if (!app || S.busy) return Promise.resolve();
    var name = nameOf(app);
    setBusy('正在读取设置');
    return Promise.resolve(api(appPath(app.id, '/wizard?view=config'))).catch(function (err) {
      err = err || new Error('读取应用设置失败');
      err.settingsRead = true;
      throw err;
    }).then(function (view) {
      clearBusy();
      if (!view || !Array.isArray(view.steps) || !view.steps.length) return null;
      return VRAWizard.open({
        title: '设置 · ' + name, steps: view.steps, values: view.values, portField: view.portField, bindings: view.bindings,
        okText: '保存', maskedMeansStored: true, host: host(),
      });
    }).then(function (out) {
      if (!out || out.skipped || !out.values) return;
      setBusy('正在保存设置');
      return Promise.resolve(api(appPath(app.id, '/config'), 'PUT', { fields: out.values, restart: false })).then(function (res) {
        replaceRecord(res && res.state);
        return loadInstalled(true, true).then(function () {
          clearBusy();
          if (res && res.restartRequired) {
            notice('设置已保存。应用需要重启后才会用上新设置。');
            toast('设置已保存，重启应用后生效');
          } else {
            notice('设置已保存');
            toast('设置已保存');
          }
        });
      });
    }).catch(function (err) {
      if (S.busy) clearBusy();
      vraAppsActionError(err, err && err.settingsRead ? '读取应用设置失败' : '保存设置失败');
    });
  }

  /* --- uninstall --- */

  function uninstall(app) {
    if (!app || S.busy) return Promise.resolve();
    var name = nameOf(app);
    var box = null;
    var h = Dialog.custom('卸载应用', function (body) {
      packageHead(body, name, true);
      var p = document.createElement('p');
      p.className = 'vra-apps-confirm-text';
      p.textContent = '应用将被停止并从应用中心移除。默认保留应用数据。';
      body.appendChild(p);
      var label = document.createElement('label');
      label.className = 'vra-apps-remove-data';
      box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'vra-apps-remove-data-box';
      label.appendChild(box);
      var span = document.createElement('span');
      span.textContent = '同时删除应用数据，此操作不可恢复';
      label.appendChild(span);
      body.appendChild(label);
    }, [
      { text: '取消', kind: 'ghost', value: null },
      { text: '卸载', kind: 'danger', onClick: function () { return { removeData: !!(box && box.checked) }; } },
    ], { host: host(), escValue: null, focus: '.vra-apps-remove-data-box' });
    return h.promise.then(function (choice) {
      if (!choice) return;
      setBusy('正在卸载 ' + name);
      return Promise.resolve(api(appPath(app.id, '/uninstall'), 'POST', { removeData: choice.removeData })).then(function () {
        var shortcutError = '';
        return removeShortcut(app.id).catch(function (err) {
          shortcutError = str(err && err.message);
        }).then(function () {
          S.list = S.list.filter(function (a) { return a.id !== app.id; });
          S.lastLoadedAt = Date.now();
          closeDetail();
          clearBusy();
          if (shortcutError) {
            notice('应用已卸载，但桌面图标移除失败：' + shortcutError, true);
            toast('应用已卸载，但桌面图标移除失败', 'error');
          } else {
            toast('应用已卸载');
          }
        });
      });
    }).catch(function (err) {
      if (S.busy) clearBusy();
      vraAppsActionError(err, '卸载失败');
    });
  }
