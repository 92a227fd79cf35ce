/* Vorna admin page: the fnOS app-centre window (肥牛应用). */
(function () {
  'use strict';

  var RELOAD_AFTER_MS = 30000;
  var GLYPH = '<span class="fnos-app-glyph" aria-hidden="true"><i></i><i></i><i></i><i></i></span>';

  var state = {
    list: [], payload: null, inited: false, loading: false, query: '', selectedId: '', lastLoadedAt: 0,
    menu: null, root: null
  };

  // Every value put into markup goes through here, whatever the page offers.
  function text(value) {
    var s = value === undefined || value === null ? '' : String(value);
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function desktop() { return typeof Desktop !== 'undefined' ? Desktop : null; }
  function panel() { return typeof $ === 'function' ? $('panel-fnos-apps') : document.getElementById('panel-fnos-apps'); }
  function byId(id) {
    for (var i = 0; i < state.list.length; i += 1) if (state.list[i] && state.list[i].id === id) return state.list[i];
    return null;
  }

  function fnosAppsStatus(app) {
    if (app && app.available === true) return { key: 'ready', label: app.accessType === 'port' ? '已配置' : '可用' };
    var s = app ? app.status : '';
    if (s === 'stopped') return { key: 'stopped', label: '未启动' };
    if (s === 'invalid') return { key: 'invalid', label: '配置异常' };
    if (s === 'missing') return { key: 'missing', label: '已卸载' };
    if (s === 'unsupported') return { key: 'unsupported', label: '不支持' };
    return { key: 'unavailable', label: '不可用' };
  }

  function fnosAppsAccessLabel(app) {
    if (!app) return '未知';
    if (app.accessType === 'socket') return 'Unix Socket';
    if (app.accessType === 'cgi') return 'CGI';
    if (app.accessType === 'port') return '独立端口';
    return '不支持';
  }

  function iconMarkup(app) {
    if (!app || !app.iconUrl) return GLYPH;
    return '<img class="fnos-app-icon-img" src="' + text(app.iconUrl) + '" alt="" loading="lazy" decoding="async" draggable="false">';
  }

  function badge(app) {
    var st = fnosAppsStatus(app);
    return '<span class="fnos-app-status is-' + st.key + '">' + text(st.label) + '</span>';
  }

  function build() {
    var root = panel();
    if (!root || root.dataset.fnosReady === '1') return root;
    root.dataset.fnosReady = '1';
    root.innerHTML =
      '<div class="fnos-apps-shell">' +
      '<div class="fnos-apps-toolbar">' +
      '<img class="fnos-apps-logo" src="icons/apps/fnlogo.webp" alt="" draggable="false">' +
      '<h2 class="fnos-apps-title">肥牛应用</h2><span class="fnos-apps-count">0 个应用</span>' +
      '<input class="fnos-apps-search" type="search" placeholder="搜索应用" autocomplete="off">' +
      '<button class="fnos-apps-refresh" type="button" title="刷新应用列表">刷新</button>' +
      '</div>' +
      '<div class="fnos-apps-notice" hidden></div>' +
      '<div class="fnos-apps-grid" aria-live="polite"></div>' +
      '<div class="fnos-apps-detail" role="dialog" aria-modal="true" hidden></div>' +
      '</div>';
    var menu = document.createElement('div');
    menu.className = 'fnos-apps-menu';
    menu.hidden = true;
    menu.innerHTML = '<button type="button" data-act="open">打开</button>' +
      '<button type="button" data-act="desktop">发送到桌面</button>' +
      '<button type="button" data-act="details">应用详情</button>';
    document.body.appendChild(menu);
    state.menu = menu;
    state.root = root;

    root.querySelector('.fnos-apps-search').addEventListener('input', function (e) {
      state.query = String(e.target.value || '').trim();
      renderList();
    });
    root.querySelector('.fnos-apps-refresh').addEventListener('click', function () { fnosAppsLoad(true); });
    var grid = root.querySelector('.fnos-apps-grid');
    grid.addEventListener('error', function (e) {
      var img = e.target;
      if (!img || img.tagName !== 'IMG' || img.dataset.failed) return;
      img.dataset.failed = '1';
      img.insertAdjacentHTML('afterend', GLYPH);
      img.remove();
    }, true);
    grid.addEventListener('click', function (e) {
      var card = e.target.closest('.fnos-app-item');
      if (!card) return;
      var app = byId(card.dataset.id);
      var act = e.target.closest('[data-act]');
      if (act && act.dataset.act === 'open') return fnosAppsOpen(app);
      if (act && act.dataset.act === 'desktop') return fnosAppsSendToDesktop(app);
      select(card.dataset.id);
    });
    grid.addEventListener('dblclick', function (e) {
      var card = e.target.closest('.fnos-app-item');
      if (card && !e.target.closest('[data-act]')) fnosAppsOpen(byId(card.dataset.id));
    });
    grid.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      var card = e.target.closest('.fnos-app-item');
      if (!card) return;
      e.preventDefault();
      fnosAppsOpen(byId(card.dataset.id));
    });
    grid.addEventListener('contextmenu', function (e) {
      var card = e.target.closest('.fnos-app-item');
      if (!card) return;
      e.preventDefault();
      openMenu(card.dataset.id, e.clientX, e.clientY);
    });
    grid.addEventListener('scroll', closeMenu, true);
    menu.addEventListener('click', function (e) {
      var b = e.target.closest('[data-act]');
      if (!b) return;
      var app = byId(menu.dataset.id);
      closeMenu();
      if (b.dataset.act === 'open') fnosAppsOpen(app);
      else if (b.dataset.act === 'desktop') fnosAppsSendToDesktop(app);
      else if (app) select(app.id);
    });
    var detail = root.querySelector('.fnos-apps-detail');
    detail.addEventListener('click', function (e) {
      if (e.target === detail || e.target.closest('.fnos-apps-detail-close')) return closeDetail();
      var act = e.target.closest('[data-act]');
      if (!act) return;
      var app = byId(state.selectedId);
      if (act.dataset.act === 'open') fnosAppsOpen(app);
      else if (act.dataset.act === 'desktop') fnosAppsSendToDesktop(app);
    });
    document.addEventListener('pointerdown', function (e) {
      if (!menu.hidden && !menu.contains(e.target)) closeMenu();
    });
    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      closeMenu();
      closeDetail();
    });
    window.addEventListener('resize', closeMenu);
    return root;
  }

  function openMenu(id, x, y) {
    var menu = state.menu;
    menu.dataset.id = id;
    menu.hidden = false;
    var w = menu.offsetWidth || 160, h = menu.offsetHeight || 120;
    menu.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
    menu.style.top = Math.max(8, Math.min(y, window.innerHeight - h - 8)) + 'px';
  }

  function closeMenu() { if (state.menu) state.menu.hidden = true; }

  function closeDetail() {
    var root = state.root;
    if (!root) return;
    root.querySelector('.fnos-apps-detail').hidden = true;
    state.selectedId = '';
    root.querySelectorAll('.fnos-app-item.is-selected').forEach(function (c) { c.classList.remove('is-selected'); });
  }

  function select(id) {
    state.selectedId = id;
    renderList();
  }

  function filtered() {
    var q = state.query.toLowerCase();
    if (!q) return state.list.slice();
    return state.list.filter(function (a) {
      return [a.id, a.name, a.version, a.accessType].some(function (v) {
        return String(v || '').toLowerCase().indexOf(q) >= 0;
      });
    });
  }

  function renderNotice() {
    var p = state.payload || {};
    var parts = [];
    if (p.rootAvailable === false) parts.push('无法读取zu应用目录' + (p.error ? '：' + p.error : ''));
    if (Array.isArray(p.warnings) && p.warnings.length) parts.push('有 ' + p.warnings.length + ' 个应用配置未能读取');
    var notice = state.root.querySelector('.fnos-apps-notice');
    notice.textContent = parts.join('；');
    notice.hidden = !parts.length;
  }

  function renderList() {
    var root = state.root;
    if (!root) return;
    var shown = filtered();
    root.querySelector('.fnos-apps-count').textContent = shown.length + ' 个应用';
    var grid = root.querySelector('.fnos-apps-grid');
    if (state.selectedId && !shown.some(function (a) { return a.id === state.selectedId; })) state.selectedId = '';
    if (!shown.length) {
      grid.innerHTML = '<p class="fnos-apps-empty">' + (state.list.length ? '没有匹配的应用' : '未发现可用应用') + '</p>';
      fnosAppsRenderDetail();
      return;
    }
    grid.innerHTML = shown.map(function (a) {
      var name = a.name || a.id;
      return '<article class="fnos-app-item' + (a.id === state.selectedId ? ' is-selected' : '') + '" data-id="' + text(a.id) + '">' +
        '<button type="button" class="fnos-app-main" aria-label="' + text('查看 ' + name + ' 详情') + '">' +
        '<span class="fnos-app-icon">' + iconMarkup(a) + '</span>' +
        '<span class="fnos-app-name" title="' + text(name) + '">' + text(name) + '</span>' +
        '<span class="fnos-app-version">版本 ' + text(a.version || '未知') + '</span></button>' +
        '<div class="fnos-app-meta">' + badge(a) + '<span class="fnos-app-access">' + text(fnosAppsAccessLabel(a)) + '</span></div>' +
        '<div class="fnos-app-actions"><button type="button" data-act="open">打开</button>' +
        '<button type="button" data-act="desktop">发送到桌面</button>' +
        '<button type="button" data-act="details">详情</button></div></article>';
    }).join('');
    fnosAppsRenderDetail();
  }

  function fnosAppsRenderDetail() {
    var detail = state.root && state.root.querySelector('.fnos-apps-detail');
    if (!detail) return;
    var app = byId(state.selectedId);
    if (!app) {
      detail.hidden = true;
      return;
    }
    var st = fnosAppsStatus(app);
    var rows = [['标识', app.id], ['版本', app.version || '未知'], ['访问方式', fnosAppsAccessLabel(app)], ['状态', st.label]];
    if (app.accessType === 'port' && app.port) rows.push(['端口', app.port]);
    detail.innerHTML = '<div class="fnos-apps-detail-panel">' +
      '<button type="button" class="fnos-apps-detail-close" aria-label="关闭详情" title="关闭">×</button>' +
      '<div class="fnos-apps-detail-head"><span class="fnos-app-icon">' + iconMarkup(app) + '</span>' +
      '<h3>' + text(app.name || app.id) + '</h3>' + badge(app) + '</div>' +
      '<dl>' + rows.map(function (r) { return '<dt>' + text(r[0]) + '</dt><dd>' + text(r[1]) + '</dd>'; }).join('') + '</dl>' +
      (app.error ? '<p class="fnos-apps-detail-error">' + text(app.error) + '</p>' : '') +
      (Array.isArray(app.capabilities) && app.capabilities.length ? '<div class="fnos-apps-caps">' +
        app.capabilities.map(function (c) { return '<span class="badge">' + text(c) + '</span>'; }).join('') + '</div>' : '') +
      '<div class="fnos-apps-detail-actions"><button type="button" data-act="open">打开</button>' +
      '<button type="button" data-act="desktop">发送到桌面</button></div></div>';
    var wasHidden = detail.hidden;
    detail.hidden = false;
    if (wasHidden) {
      var close = detail.querySelector('.fnos-apps-detail-close');
      if (close) close.focus({ preventScroll: true });
    }
  }

  function fnosAppsLoad(force) {
    if (state.loading) return Promise.resolve();
    var root = build();
    state.loading = true;
    var button = root && root.querySelector('.fnos-apps-refresh');
    if (button) button.disabled = true;
    var call = force ? api('/fnos-apps/refresh', 'POST', {}) : api('/fnos-apps');
    return Promise.resolve(call).then(function (data) {
      state.payload = data || {};
      state.list = Array.isArray(state.payload.apps) ? state.payload.apps : [];
      state.lastLoadedAt = Date.now();
      var d = desktop();
      if (d && typeof d.applyFnosAppMetadata === 'function') {
        var changed = d.applyFnosAppMetadata(state.payload);
        if (typeof d.render === 'function') d.render();
        if (changed && typeof d.schedulePersist === 'function') d.schedulePersist();
      }
      if (state.selectedId && !byId(state.selectedId)) state.selectedId = '';
      if (state.root) {
        renderNotice();
        renderList();
      }
    }).catch(function (err) {
      if (!state.root) return;
      var notice = state.root.querySelector('.fnos-apps-notice');
      notice.textContent = (err && err.message) || '应用列表读取失败';
      notice.hidden = false;
    }).then(function () {
      state.loading = false;
      if (button) button.disabled = false;
    });
  }

  function fnosAppsOpen(app) {
    if (!app) return false;
    var d = desktop();
    if (d && typeof d.openFnosApp === 'function') return d.openFnosApp(app);
    if (app.accessType !== 'port' || !app.port) return false;
    var host = location.hostname;
    if (host.indexOf(':') >= 0 && host.charAt(0) !== '[') host = '[' + host + ']';
    var scheme = app.scheme === 'https' ? 'https' : 'http';
    window.open(scheme + '://' + host + ':' + app.port + '/', '_blank', 'noopener');
    return true;
  }

  function fnosAppsSendToDesktop(app) {
    var d = desktop();
    if (!app || !d || typeof d.createFnosAppShortcut !== 'function') return;
    var r = d.createFnosAppShortcut(app) || {};
    if (r.created) toast('已发送到桌面');
    else if (r.duplicate) toast('桌面上已有该应用');
    else toast(r.error || '发送失败', 'error');
  }

  function fnosAppsInit() {
    build();
    if (!state.inited) {
      state.inited = true;
      return fnosAppsLoad(false);
    }
    renderNotice();
    renderList();
    if (Date.now() - state.lastLoadedAt > RELOAD_AFTER_MS) return fnosAppsLoad(false);
    return Promise.resolve();
  }

  function fnosAppsRefresh() { return fnosAppsLoad(true); }

  function fnosAppsLeave() {
    closeMenu();
    if (state.root) state.root.querySelector('.fnos-apps-detail').hidden = true;
  }

  WindowModules.publish('fnos-apps', {
    fnosAppsInit: fnosAppsInit,
    fnosAppsRefresh: fnosAppsRefresh,
    fnosAppsLeave: fnosAppsLeave,
    fnosAppsLoad: fnosAppsLoad,
    fnosAppsOpen: fnosAppsOpen,
    fnosAppsSendToDesktop: fnosAppsSendToDesktop,
    fnosAppsRenderDetail: fnosAppsRenderDetail
  });
})();
