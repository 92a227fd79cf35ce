/* Vorna admin page: the Docker management window. Five pages (overview, containers,
   Compose, local images, networks) painted whole into #dockerContent from one state
   record that outlives the window, so a reopened window paints at once and refreshes
   in the background. Replies of superseded checks and renders are dropped by counters. */
(function () {
  'use strict';

  var PAGES = { overview: '概览', containers: '容器', compose: 'Compose 项目', images: '本地镜像', networks: '网络' };
  var STATE_TEXT = {
    ready: '环境就绪', missing_socket: '未检测到 Socket', permission_denied: '权限不足', not_socket: 'Socket 无效',
    unsupported: '环境不支持', unreachable: '无法连接 Docker',
  };
  var STATE_NAMES = { running: '运行中', exited: '已退出', created: '已创建', paused: '已暂停', restarting: '重启中', dead: '异常', removing: '删除中' };
  var PULL_ERRORS = {
    header_timeout: '等待响应头超时', layer_interrupted: '镜像层下载中断', registry_unreachable: '仓库连接失败',
    engine_unavailable: 'Docker Engine 不可用', invalid_image: '镜像名称或标签无效', image_not_found: '镜像不存在',
    auth_failed: '认证或权限失败', user_canceled: '用户已取消', task_deadline: '任务总超时', registry_error: '仓库返回错误',
  };
  var ICON_RETRY_MS = 120000;
  var ICON_ASSET = /^[0-9a-f]{64}\.(ico|png|jpg|jpeg|webp|svg)$/;
  var PLAIN = {
    container: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8"><rect x="3" y="6" width="18" height="12" rx="2"/><path d="M7 6v12M12 6v12M17 6v12"/></svg>',
    image: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8"><path d="M12 3l8 4.5v9L12 21l-8-4.5v-9z"/><path d="M12 12l8-4.5M12 12v9M12 12L4 7.5"/></svg>',
    project: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8"><path d="M12 3l9 5-9 5-9-5z"/><path d="M3 13l9 5 9-5"/></svg>',
  };

  var S = {
    status: null, ready: false, page: 'overview', restarting: false, pollTimer: 0, envSeq: 0, renderSeq: 0,
    overview: null, containers: [], containersLoaded: false, containerQuery: '', stats: {},
    networks: [], networksLoaded: false, expanded: {}, openMenu: '', paintPending: '', dragMoved: false,
    compose: [], composeLoadedAt: 0, composeQuery: '', images: [], imagesLoadedAt: 0, imageQuery: '',
    pullTask: null, pullPollTimer: 0, pullDialog: null, pullSubmitting: false, pullPollError: '',
    updateItems: {}, updateHintsLoaded: false, updateInterval: '168', icons: {}, iconPending: {}, started: false,
  };

  /* ------------------------------------------------------------------ helpers */

  function panel() { return document.getElementById('panel-docker'); }
  function content() { return document.getElementById('dockerContent'); }
  function host() { return dialogHost('panel-docker'); }
  function o(extra) { return Object.assign({ host: host() }, extra || {}); }
  function enc(s) { return encodeURIComponent(String(s)); }
  function msgOf(e, fallback) { return (e && e.message) || fallback; }

  function fmtBytes(v) {
    var n = Number(v);
    if (!isFinite(n) || n <= 0) return '0 B';
    var units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    var d = (n >= 100 || i === 0) ? 0 : (n >= 10 ? 1 : 2);
    return n.toFixed(d) + ' ' + units[i];
  }
  function fmtRate(v) { return Number(v) > 0 ? fmtBytes(v) + '/s' : '0 B/s'; }
  function fmtPct(v) {
    var n = Number(v);
    if (!isFinite(n) || n <= 0) return '0%';
    var t = n.toFixed(n >= 10 ? 1 : 2);
    if (t.indexOf('.') >= 0) t = t.replace(/0+$/, '').replace(/\.$/, '');
    return t + '%';
  }
  function shortId(id) { return String(id || '').replace(/^sha256:/, '').slice(0, 12); }
  function tone(state) {
    if (state === 'running' || state === 'ready') return 'ok';
    if (state === 'exited' || state === 'stopped' || state === 'dead') return 'off';
    if (state === 'partial' || state === 'paused' || state === 'restarting' || state === 'removing') return 'warn';
    return 'neutral';
  }
  function badge(text, t, title) {
    return '<span class="dk-badge dk-' + (t || 'neutral') + '"' + (title ? ' title="' + esc(title) + '"' : '') + '>' + esc(text) + '</span>';
  }
  function stateBadge(state) {
    var s = String(state || '').toLowerCase();
    return badge(STATE_NAMES[s] || s || '-', tone(s));
  }
  function emptyRow(cols, text) { return '<tr class="dk-empty"><td colspan="' + cols + '">' + esc(text || '暂无数据') + '</td></tr>'; }
  function matches(q, fields) {
    var t = String(q || '').trim().toLowerCase();
    if (!t) return true;
    return fields.some(function (f) { return String(f === undefined || f === null ? '' : f).toLowerCase().indexOf(t) >= 0; });
  }
  function spinner() { return '<span class="dk-spin" aria-hidden="true"></span>'; }
  function loadingLine(text) {
    var c = content();
    if (c) c.innerHTML = '<div class="dk-loading">' + spinner() + '<span>' + esc(text) + '</span></div>';
  }
  function visible() {
    var p = panel();
    if (!p || p.hidden || p.classList.contains('hidden')) return false;
    var win = p.closest('.desktop-window');
    if (!win) return false;
    return !win.classList.contains('is-minimized') && !win.classList.contains('is-closing');
  }
  function iconURL(ref) {
    var path = '/api/icons/' + enc(ref);
    return typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL(path) : '/@admin' + path;
  }

  /* ------------------------------------------------------------------ environment */

  function stateText(st) {
    if (!st) return '未知';
    return STATE_TEXT[st.state] || '不可用';
  }

  function dockerCheckEnvironment() {
    var seq = ++S.envSeq;
    showShell(false);
    loadingLine('正在检测 Docker 环境…');
    return api('/docker/status').then(null, function (e) {
      return { available: false, state: 'unavailable', message: msgOf(e, '无法检测 Docker 环境'), socket: '' };
    }).then(function (st) {
      if (seq !== S.envSeq) return;
      S.status = st || {};
      S.ready = !!S.status.available;
      if (!S.ready) return paintUnavailable();
      showShell(true);
      loadingLine('正在加载 ' + (PAGES[S.page] || '页面') + '…');
      return loadPage(S.page);
    });
  }

  function showShell(ready) {
    var p = panel();
    if (!p) return;
    var nav = document.getElementById('dockerNav');
    p.classList.toggle('dk-unavailable', !ready && S.status && !S.ready);
    if (nav) setHidden(nav, !ready);
    markNav();
  }

  function markNav() {
    var nav = document.getElementById('dockerNav');
    if (!nav) return;
    Array.prototype.forEach.call(nav.querySelectorAll('[data-docker-page]'), function (b) {
      b.classList.toggle('active', b.getAttribute('data-docker-page') === S.page);
    });
  }

  function paintUnavailable() {
    stopStats();
    var p = panel();
    p.classList.add('dk-unavailable');
    setHidden(document.getElementById('dockerNav'), true);
    var st = S.status;
    var path = (st && st.socket) || '/var/run/docker.sock';
    var second = st && st.state === 'permission_denied'
      ? '请为运行 Vorna 的用户授予 ' + path + ' 的读写权限，例如加入 docker 用户组或调整文件权限。'
      : '请先在宿主机安装并启动 Docker 服务，同时确保本程序拥有访问 ' + path + ' 的读写权限之后，再使用本 Docker 管理模块。';
    content().innerHTML = '<div class="dk-notice">' +
      '<h3>当前宿主机未检测到可用 Docker 环境</h3>' +
      '<p class="dk-notice-msg">' + esc((st && st.message) || '当前宿主机未检测到可用 Docker 环境。') + '</p>' +
      '<p class="dk-notice-hint">' + esc(second) + '</p>' +
      '<p class="dk-notice-meta"><span>检测状态：<b class="dk-state-text">' + esc(stateText(st)) + '</b></span>' +
      '<span>Socket 路径：<code class="dk-socket">' + esc(path) + '</code></span></p>' +
      '<button class="btn" type="button" data-docker-action="back-desktop">返回桌面</button></div>';
  }

  /* ------------------------------------------------------------------ pages */

  function loadPage(id) {
    if (!S.ready) { paintUnavailable(); return Promise.resolve(); }
    if (!PAGES[id]) id = 'overview';
    S.openMenu = '';
    S.page = id;
    stopStats();
    markNav();
    var seq = ++S.renderSeq;
    loadingLine('正在加载 ' + PAGES[id] + '…');
    var run;
    try {
      run = Promise.resolve(RENDER[id](seq));
    } catch (e) {
      run = Promise.reject(e);
    }
    return run.then(null, function (e) {
      if (seq !== S.renderSeq) return;
      content().innerHTML = '<div class="dk-error"><p>' + esc(msgOf(e, '加载失败')) + '</p>' +
        '<button class="btn" type="button" data-docker-action="retry">重试</button></div>';
    });
  }

  // Paints from the state when loaded before and refreshes in the background;
  // otherwise loads, drops a superseded reply, stores and paints.
  function cachedFirst(page, seq, loaded, fetch, store, after) {
    if (loaded()) {
      paint(page);
      if (after) after();
      fetch().then(function (d) {
        if (S.page !== page || !S.ready) return;
        store(d);
        paint(page);
      }, function () { /* the old rows stay */ });
      return Promise.resolve();
    }
    return fetch().then(function (d) {
      if (seq !== S.renderSeq) return;
      store(d);
      paint(page);
      if (after) after();
    });
  }

  var RENDER = {
    overview: function (seq) {
      return cachedFirst('overview', seq, function () { return !!S.overview; },
        function () { return api('/docker/overview'); }, function (d) { S.overview = d || {}; });
    },
    containers: function (seq) {
      return cachedFirst('containers', seq, function () { return S.containersLoaded; },
        function () { return api('/docker/containers'); },
        function (d) { S.containers = (d && d.containers) || []; S.containersLoaded = true; }, startStats);
    },
    compose: function (seq) {
      loadScanHints();
      return cachedFirst('compose', seq, function () { return S.composeLoadedAt > 0; },
        function () { return api('/docker/compose'); },
        function (d) { S.compose = (d && d.projects) || []; S.composeLoadedAt = Date.now(); });
    },
    images: function (seq) {
      loadScanHints();
      return cachedFirst('images', seq, function () { return S.imagesLoadedAt > 0; },
        function () { return api('/docker/images'); },
        function (d) { S.images = (d && d.images) || []; S.imagesLoadedAt = Date.now(); });
    },
    networks: function (seq) {
      return cachedFirst('networks', seq, function () { return S.networksLoaded; },
        function () { return api('/docker/networks'); },
        function (d) { S.networks = (d && d.networks) || []; S.networksLoaded = true; });
    },
  };

  function paint(page) {
    if (page !== S.page || !S.ready) return;
    if (window.GrabScroll && GrabScroll.active()) { S.paintPending = page; return; }
    var c = content();
    if (!c) return;
    var active = document.activeElement;
    var searchKey = active && c.contains(active) && active.getAttribute('data-docker-search');
    var sel = searchKey ? [active.selectionStart, active.selectionEnd] : null;
    var scrollTop = c.scrollTop;
    c.innerHTML = PAINT[page]();
    c.scrollTop = scrollTop;
    if (searchKey) {
      var box = c.querySelector('[data-docker-search="' + searchKey + '"]');
      if (box) {
        box.focus();
        try { box.setSelectionRange(sel[0], sel[1]); } catch (_) { /* not a text box */ }
      }
    }
    labelCells(c);
    var wrap = c.querySelector('.dk-table-wrap');
    if (wrap) wrap.classList.toggle('dk-menu-open', !!S.openMenu);
    if (page === 'containers') afterIcons('container', S.containers.map(function (x) { return x.id; }), shownIds.containers);
    if (page === 'compose') afterIcons('project', S.compose.map(function (x) { return x.name; }), shownIds.compose);
    if (page === 'images') afterIcons('image', S.images.map(function (x) { return x.id; }), shownIds.images);
  }
  var shownIds = { containers: [], compose: [], images: [] };

  // On a narrow screen each row is a card; its cells carry their column's heading.
  function labelCells(root) {
    root.querySelectorAll('.dk-table').forEach(function (t) {
      var heads = Array.prototype.map.call(t.querySelectorAll('thead th'), function (th) { return th.textContent; });
      t.querySelectorAll('tbody tr').forEach(function (tr) {
        Array.prototype.forEach.call(tr.children, function (td, i) {
          if (heads[i] && !td.hasAttribute('colspan')) td.setAttribute('data-label', heads[i]);
        });
      });
    });
  }

  function repaintList() {
    if (S.page === 'containers' || S.page === 'compose' || S.page === 'images') paint(S.page);
  }

  function toolbar(opts) {
    var h = '<div class="dk-toolbar">';
    if (opts.search) {
      var v = S[opts.search.key] || '';
      h += '<div class="dk-search"><input type="search" class="dk-search-input" data-docker-search="' + opts.search.key +
        '" placeholder="' + esc(opts.search.placeholder) + '" value="' + esc(v) + '">' +
        (v ? '<button type="button" class="dk-clear" data-docker-clear="' + opts.search.key + '" title="清空搜索">×</button>' : '') + '</div>';
    }
    h += '<button class="btn ghost sm" type="button" data-docker-action="refresh">刷新</button>';
    (opts.buttons || []).forEach(function (b) { h += b; });
    return h + '</div>';
  }
  function btn(action, text, extra, cls) {
    return '<button class="btn sm ' + (cls || '') + '" type="button" data-docker-action="' + action + '"' + (extra || '') + '>' + esc(text) + '</button>';
  }
  function attr(name, v) { return ' data-' + name + '="' + esc(v) + '"'; }

  // A row menu: the toggle button and, when open, its entries.
  function rowMenu(key, title, label, entries, head) {
    var open = S.openMenu === key;
    var h = '<div class="dk-menu-box"><button type="button" class="btn ghost sm dk-menu-btn" data-docker-action="menu"' +
      attr('key', key) + ' title="' + esc(title) + '">' + label + '</button>';
    if (open) {
      h += '<div class="dk-menu" role="menu">' + (head ? '<div class="dk-menu-head">' + esc(head) + '</div>' : '');
      entries.forEach(function (e) { h += e; });
      h += '</div>';
    }
    return h + '</div>';
  }
  function menuItem(action, text, data, disabled, danger, title) {
    return '<button type="button" class="dk-menu-item' + (danger ? ' danger' : '') + '" data-docker-action="' + action + '"' + (data || '') +
      (disabled ? ' disabled' : '') + (title ? ' title="' + esc(title) + '"' : '') + '>' + esc(text) + '</button>';
  }

  /* ------------------------------------------------------------------ overview */

  function card(label, value, hint) {
    return '<div class="dk-card"><div class="dk-card-label">' + esc(label) + '</div><div class="dk-card-value">' + esc(value) +
      '</div>' + (hint ? '<div class="dk-card-hint">' + esc(hint) + '</div>' : '') + '</div>';
  }

  function intervalRow() {
    var opts = [['12', '每 12 小时'], ['24', '每 24 小时'], ['48', '每 48 小时'], ['72', '每 3 天'], ['120', '每 5 天'], ['168', '每 7 天'], ['never', '关闭']];
    var h = '<div class="dk-interval"><label>后台自动检测更新：<select data-docker-interval>';
    opts.forEach(function (x) { h += '<option value="' + x[0] + '"' + (String(S.updateInterval) === x[0] ? ' selected' : '') + '>' + x[1] + '</option>'; });
    return h + '</select></label><span class="dk-note">仅只读检测，不会自动更新；检测结果会保留到下次打开页面。</span></div>';
  }

  var PAINT = {};
  PAINT.overview = function () {
    var st = S.status || {};
    var ov = S.overview || {};
    var co = ov.compose || {}, im = ov.images || {}, ct = ov.containers || {}, rs = ov.resources || {};
    function n(v) { return Number(v) || 0; }
    var total = n(ct.total), running = n(ct.running);
    var health = total > 0 ? Math.round(running / total * 100) : 100;
    var h = toolbar({ buttons: [btn('daemon-settings', '加速与代理', '', 'ghost'), btn('daemon-restart', '重启 Docker 服务', '', 'danger')] });
    h += '<div class="dk-strip">' + badge('Docker 环境正常', 'ok') + '<span class="dk-strip-text">版本 ' + esc(st.version || '-') +
      ' · API ' + esc(st.api_version || '-') + ' · ' + esc(st.os || '') + '/' + esc(st.arch || '') + '</span></div>';
    h += '<div class="dk-cards">' +
      card('Compose 项目', n(co.total), '运行 ' + n(co.running) + ' · 异常 ' + n(co.abnormal)) +
      card('本地镜像', n(im.total), '已用 ' + n(im.used) + ' · 闲置 ' + n(im.unused)) +
      card('容器总数', total, '运行 ' + running + ' · 停止 ' + n(ct.stopped)) + '</div><div class="dk-cards">' +
      card('运行中容器', running) + card('已退出容器', n(ct.stopped)) + card('容器健康度', health + '%', '运行容器占比') +
      '</div><div class="dk-cards">' +
      card('总 CPU 占用', fmtPct(rs.cpu_percent), '运行中容器合计 · ' + n(rs.running_containers) + ' 个容器') +
      card('总内存使用', fmtBytes(rs.memory_usage), n(rs.memory_limit) > 0 ? '上限 ' + fmtBytes(rs.memory_limit) + ' · 使用率 ' + fmtPct(rs.memory_percent) : '运行中容器合计') +
      card('总下行速度', fmtRate(rs.network_rx_rate), '运行中容器合计') +
      card('总上行速度', fmtRate(rs.network_tx_rate), '运行中容器合计') + '</div>';
    h += intervalRow();
    h += '<p class="dk-note">概览仅做状态汇总，增删改操作请前往对应页面。</p>';
    return h;
  };

  function restartDocker() {
    if (S.restarting) return Promise.resolve();
    return Dialog.confirm('确定重启 Docker 服务吗？重启期间容器和镜像操作会短暂不可用，正在运行的容器可能会中断。',
      o({ title: '重启 Docker 服务', danger: true, okText: '重启' })).then(function (ok) {
      if (!ok) return;
      S.restarting = true;
      toast('正在重启 Docker 服务，请稍候…', 'info');
      return api('/docker/daemon/restart', 'POST', {}).then(function (d) {
        toast((d && d.message) || 'Docker 服务已重启');
        return waitEngine();
      }, function (e) {
        return Dialog.alert(msgOf(e, '重启失败'), '重启失败', o());
      });
    }).finally(function () { S.restarting = false; });
  }

  // Up to 15 status rounds, 800 ms apart; the environment check runs at the
  // first available answer or after the last round.
  function waitEngine() {
    return new Promise(function (resolve) {
      var round = 0;
      function next() {
        setTimeout(function () {
          round++;
          api('/docker/status').then(function (st) { return !!(st && st.available); }, function () { return false; }).then(function (up) {
            if (up || round >= 15) {
              resolve();
              dockerCheckEnvironment();
              return;
            }
            next();
          });
        }, 800);
      }
      next();
    });
  }

  function hostSettings() {
    var cfg = {};
    return api('/docker/daemon/config').then(function (d) { cfg = d || {}; }, function (e) {
      return Dialog.alert('无法读取本机加速与代理配置：' + msgOf(e, '读取失败') + '。你仍可手动填写并保存。', '读取失败', o());
    }).then(function () {
      var path = cfg.path || '/etc/docker/daemon.json';
      return Dialog.form('Docker 加速与代理设置', [
        { key: 'mirrors', label: '镜像加速地址（每行一个）', type: 'textarea', rows: 8, def: (cfg.mirrors || []).join('\n'), placeholder: 'https://mirror.ccs.tencentyun.com' },
        { key: 'http_proxy', label: 'HTTP 代理地址（可选）', def: cfg.http_proxy || '', placeholder: 'http://127.0.0.1:7890' },
        { key: 'https_proxy', label: 'HTTPS 代理地址（可选）', def: cfg.https_proxy || '', placeholder: 'http://127.0.0.1:7890' },
        { key: 'no_proxy', label: '不走代理的地址（逗号分隔，可选）', type: 'textarea', rows: 2, def: cfg.no_proxy || '', placeholder: 'localhost,127.0.0.1,.internal' },
      ], o({ wide: true, okText: '保存' })).then(function (v) {
        if (!v) return;
        var mirrors = [];
        String(v.mirrors || '').split(/\r?\n/).forEach(function (line) {
          var t = line.trim();
          if (t && mirrors.indexOf(t) < 0) mirrors.push(t);
        });
        return api('/docker/daemon/config', 'POST', {
          mirrors: mirrors, http_proxy: (v.http_proxy || '').trim(), https_proxy: (v.https_proxy || '').trim(), no_proxy: (v.no_proxy || '').trim(),
        }).then(function (d) {
          return Dialog.alert('加速与代理配置已写入 ' + ((d && d.path) || path) +
            '。\n\nDocker 拉取和 Compose 更新需要重启 Docker 服务后生效；Vorna 的镜像更新检测与仓库搜索会立即使用代理。', '配置已保存', o());
        }, function (e) {
          return Dialog.alert(msgOf(e, '保存失败'), '保存失败', o());
        });
      });
    });
  }

  /* ------------------------------------------------------------------ containers */

  function parsePorts(list) {
    var out = [];
    (list || []).forEach(function (t) {
      var m = /^(\d{1,5}):(\d{1,5})\/(tcp|udp|sctp)$/i.exec(String(t).trim());
      if (!m) return;
      var pub = Number(m[1]), priv = Number(m[2]);
      if (pub < 1 || pub > 65535 || priv < 1 || priv > 65535) return;
      out.push({ pub: pub, priv: priv, proto: m[3].toLowerCase() });
    });
    return out;
  }

  function pageHost() {
    var h = window.location.hostname || '127.0.0.1';
    if (h.indexOf(':') >= 0 && h.charAt(0) !== '[') h = '[' + h + ']';
    return h;
  }

  function containerName(c) { return (c && c.name) || shortId(c && c.id); }

  PAINT.containers = function () {
    var q = S.containerQuery;
    var rows = S.containers.filter(function (c) { return matches(q, [c.name, c.image, c.compose_project, c.compose_service, c.state]); });
    shownIds.containers = rows.map(function (c) { return c.id; });
    var h = toolbar({ search: { key: 'containerQuery', placeholder: '搜索容器名称、镜像或项目' }, buttons: [btn('container-create', '添加容器')] });
    h += '<div class="dk-table-wrap"><table class="dk-table"><thead><tr><th>容器</th><th>状态</th><th>CPU</th><th>内存</th><th>网络</th><th>操作</th></tr></thead><tbody>';
    if (!rows.length) h += emptyRow(6, S.containers.length ? '没有匹配的容器' : '当前宿主机没有容器');
    rows.forEach(function (c) {
      var running = String(c.state || '').toLowerCase() === 'running';
      var st = S.stats[c.id];
      var cpu = '-', mem = '-', net = '-';
      if (running) {
        if (!st) { cpu = mem = net = '采样中…'; } else {
          var r = st.reply || {};
          cpu = (Number(r.cpu_percent) || 0).toFixed(1) + '%';
          mem = fmtBytes(r.memory_usage);
          net = '↑ ' + fmtRate(r.tx_rate) + ' ↓ ' + fmtRate(r.rx_rate);
        }
      }
      var ports = parsePorts(c.ports);
      var actions = '';
      if (ports.length) {
        var entries = ports.map(function (p) {
          var label = p.pub + ':' + p.priv + '/' + p.proto;
          if (p.proto !== 'tcp') return '<span class="dk-menu-item disabled" aria-disabled="true" title="该端口协议不支持直接打开">' + esc(label) + '</span>';
          var href = 'http://' + pageHost() + ':' + p.pub + '/';
          return '<a class="dk-menu-item" data-docker-port href="' + esc(href) + '" target="_blank" rel="noopener noreferrer" title="在新窗口打开 ' + esc(href) + '">' + esc(label) + '</a>';
        });
        actions += rowMenu('container:' + c.id + ':ports', '查看端口映射', '端口', entries, '已映射 ' + ports.length + ' 个端口');
      }
      var d = attr('id', c.id);
      actions += rowMenu('container:' + c.id, '更多操作', '⋯', [
        running ? menuItem('container-stop', '停止', d) : menuItem('container-start', '启动', d),
        menuItem('container-restart', '重启', d, !running),
        menuItem('container-console', '终端', d, !running),
        menuItem('container-logs', '日志', d),
        menuItem('container-delete', '删除', d, false, true),
      ]);
      h += '<tr data-container-id="' + esc(c.id) + '"><td><div class="dk-obj">' + iconEl('container', c.id) + '<div><b>' + esc(containerName(c)) +
        '</b><div class="dk-sub">' + esc(c.image || '-') + '</div>' + (c.compose_project ? '<div class="dk-sub">Compose: ' + esc(c.compose_project) + '</div>' : '') +
        '</div></div></td><td>' + stateBadge(c.state) + '</td><td class="dk-cpu">' + esc(cpu) + '</td><td class="dk-mem">' + esc(mem) +
        '</td><td class="dk-net">' + esc(net) + '</td><td class="dk-actions">' + actions + '</td></tr>';
    });
    h += '</tbody></table></div><div class="dk-foot">共 ' + S.containers.length + ' 个容器' + (String(q || '').trim() ? '，匹配 ' + rows.length + ' 个' : '') + '</div>';
    return h;
  };

  function stopStats() {
    if (S.pollTimer) clearInterval(S.pollTimer);
    S.pollTimer = 0;
  }
  function startStats() {
    stopStats();
    if (!visible()) return;
    statsRound();
    S.pollTimer = setInterval(statsRound, 3000);
  }
  function statsRound() {
    if (!visible() || S.page !== 'containers') return Promise.resolve();
    var at = Date.now();
    var list = S.containers.filter(function (c) { return String(c.state || '').toLowerCase() === 'running'; });
    return Promise.all(list.map(function (c) {
      return api('/docker/containers/' + enc(c.id) + '/stats').then(function (r) {
        r = Object.assign({}, r || {});
        var old = S.stats[c.id];
        if (old) {
          var secs = (at - old.at) / 1000;
          if (secs > 0.5) {
            var rx = Number(r.network_rx) - Number(old.reply.network_rx), tx = Number(r.network_tx) - Number(old.reply.network_tx);
            r.rx_rate = rx > 0 ? rx / secs : 0;
            r.tx_rate = tx > 0 ? tx / secs : 0;
          } else {
            r.rx_rate = old.reply.rx_rate || 0;
            r.tx_rate = old.reply.tx_rate || 0;
          }
        } else {
          r.rx_rate = 0;
          r.tx_rate = 0;
        }
        S.stats[c.id] = { at: at, reply: r };
      }, function () { /* the last sample stays */ });
    })).then(function () {
      if (S.page === 'containers' && visible()) paint('containers');
    });
  }

  function createContainer() {
    return Dialog.form('新建容器', [
      { key: 'image', label: '镜像', required: true, placeholder: 'nginx:latest' },
      { key: 'name', label: '容器名称（可选）', placeholder: 'my-nginx' },
      { key: 'ports', label: '端口映射（每行一个，如 8080:80）', type: 'textarea', rows: 3, placeholder: '8080:80' },
      { key: 'mounts', label: '目录挂载（每行一条，宿主机路径:容器内路径，例 /opt/data:/usr/share/nginx/html）', type: 'textarea', rows: 4, placeholder: '/opt/data:/usr/share/nginx/html' },
      { key: 'env', label: '环境变量（每行一个，如 KEY=value）', type: 'textarea', rows: 3 },
      { key: 'command', label: '启动命令（可选）', placeholder: "nginx -g 'daemon off;'" },
      { key: 'auto_start', label: '创建后立即启动', type: 'checkbox', def: true },
    ], o({ okText: '创建' })).then(function (v) {
      if (!v) return;
      return api('/docker/containers/create', 'POST', {
        image: v.image, name: v.name, ports: v.ports, mounts: v.mounts, env: v.env, command: v.command, auto_start: !!v.auto_start,
      }).then(function () {
        toast('容器已创建');
        S.containersLoaded = false;
        return loadPage('containers');
      }, function (e) { return Dialog.alert(msgOf(e, '创建失败'), '创建失败', o()); });
    });
  }

  var CONTAINER_WORDS = { start: '启动', stop: '停止', restart: '重启', delete: '删除' };
  function containerAction(id, op) {
    var c = findBy(S.containers, 'id', id);
    var name = c ? containerName(c) : shortId(id);
    var ask = op === 'delete'
      ? Dialog.confirm('确定删除容器「' + name + '」吗？仅删除该容器；Compose 项目记录、YAML、.env、项目元数据、关联镜像、数据卷、项目网络和其他容器都会保留。',
        o({ title: '删除容器', danger: true, okText: '删除' }))
      : Promise.resolve(true);
    return ask.then(function (ok) {
      if (!ok) return;
      return api('/docker/containers/' + enc(id) + '/' + op, 'POST').then(function () {
        toast('容器已' + CONTAINER_WORDS[op]);
        S.containersLoaded = false;
        return loadPage('containers');
      }, function (e) { return Dialog.alert(msgOf(e, '操作失败'), '操作失败', o()); });
    });
  }

  function containerLogs(id) {
    var c = findBy(S.containers, 'id', id);
    var name = c ? containerName(c) : shortId(id);
    return api('/docker/containers/' + enc(id) + '/logs').then(function (d) {
      var text = (d && d.logs) || '';
      Dialog.custom('容器日志 · ' + name, function (body) {
        var pre = document.createElement('pre');
        pre.className = 'dk-logs';
        pre.textContent = text || '暂无日志输出';
        body.appendChild(pre);
        // Readers of a log tail look at its end first.
        pre.scrollTop = pre.scrollHeight;
        body.scrollTop = body.scrollHeight;
      }, [{ text: '关闭', value: true }], o({ wide: true, escValue: true }));
    }, function (e) { return Dialog.alert(msgOf(e, '日志读取失败'), '日志读取失败', o()); });
  }

  function containerConsole(id) {
    var c = findBy(S.containers, 'id', id);
    var name = c ? containerName(c) : shortId(id);
    var h = host();
    openDesktopApp('terminal');
    var start = Date.now(), lastNew = start, lastConnect = start;
    return new Promise(function (resolve) {
      function check() {
        var t = typeof window.termActive === 'function' ? window.termActive() : null;
        if (t && t.connected) return resolve(t);
        var now = Date.now();
        if (now - start >= 10000) return resolve(null);
        if (!t && now - lastNew > 500 && typeof window.newTerminal === 'function') { lastNew = now; window.newTerminal(); }
        else if (t && !t.connected && now - lastConnect > 800 && typeof window.connectTerminal === 'function') { lastConnect = now; window.connectTerminal(); }
        setTimeout(check, 200);
      }
      check();
    }).then(function (t) {
      if (!t) return Dialog.alert('终端连接超时，请打开终端模块确认连接状态后重试。', '无法进入控制台', { host: h });
      var sent = window.termSendToSession(t, 'docker exec -it ' + shellQuote(name) + ' /bin/sh\n');
      if (sent === false) return Dialog.alert('终端尚未连接，请稍后重试。', '无法进入控制台', { host: h });
    });
  }

  /* ------------------------------------------------------------------ Compose */

  PAINT.compose = function () {
    var q = S.composeQuery;
    var rows = S.compose.filter(function (p) { return matches(q, [p.name, p.state, String(p.config_files || ''), p.working_dir]); });
    shownIds.compose = rows.map(function (p) { return p.name; });
    var h = toolbar({ search: { key: 'composeQuery', placeholder: '搜索项目名称或目录' }, buttons: [btn('compose-create', '新增项目')] });
    h += '<div class="dk-table-wrap"><table class="dk-table"><thead><tr><th>项目</th><th>状态</th><th>容器数</th><th>运行情况</th><th>更新</th><th>操作</th></tr></thead><tbody>';
    if (!rows.length) h += emptyRow(6, S.compose.length ? '没有匹配的 Compose 项目' : '未识别到 Compose 项目');
    rows.forEach(function (p) {
      // The server sends the Compose files as one text (the label's comma-separated value).
      var where = p.working_dir || String(p.config_files || '') || '-';
      var d = attr('project', p.name);
      var st = String(p.state || '');
      var stBadge = st === 'running' ? badge('运行中', 'ok') : badge(st || '-', tone(st));
      h += '<tr data-project="' + esc(p.name) + '"><td><div class="dk-obj">' + iconEl('project', p.name) + '<div><b>' + esc(p.name) + '</b><div class="dk-sub">' + esc(where) +
        '</div></div></div></td><td>' + stBadge + '</td><td>' + (Number(p.container_count) || 0) + '</td><td>' +
        badge((Number(p.running) || 0) + ' 运行', 'ok') + ' ' + badge((Number(p.stopped) || 0) + ' 停止', 'off') + '</td><td>' +
        updateControls('compose:' + p.name) + '</td><td class="dk-actions">' +
        rowMenu('compose:' + p.name, '更多操作', '⋯', [
          st === 'running' ? menuItem('compose-op', '停止项目', d + attr('op', 'stop')) : menuItem('compose-op', '启动项目', d + attr('op', 'start')),
          menuItem('compose-edit', '编辑 YAML', d),
          menuItem('compose-op', '构建项目', d + attr('op', 'build')),
          menuItem('compose-op', '清理项目容器', d + attr('op', 'cleanup'), false, true),
          menuItem('compose-op', '删除项目', d + attr('op', 'delete'), false, true),
        ]) + '</td></tr>';
    });
    h += '</tbody></table></div><div class="dk-foot">共 ' + S.compose.length + ' 个 Compose 项目</div>';
    return h;
  };

  var COMPOSE_WORDS = { start: '启动', stop: '停止', build: '构建', cleanup: '清理', delete: '删除' };
  function composeAction(project, op) {
    if (!COMPOSE_WORDS[op]) return Promise.resolve();
    var ask = Promise.resolve(true);
    if (op === 'delete') {
      ask = Dialog.confirm('确定删除 Compose 项目「' + project + '」吗？将停止并删除该项目容器，同时永久删除 Compose YAML、.env、env_file 引用的文件及 Vorna 项目记录。项目目录、镜像、数据卷和网络会保留。此操作不可撤销。',
        o({ title: '删除项目', danger: true, okText: '删除' }));
    } else if (op === 'cleanup') {
      ask = Dialog.confirm('确定清理 Compose 项目「' + project + '」的容器吗？仅删除该项目的容器，保留项目记录、YAML、.env、元数据、镜像、数据卷和网络。',
        o({ title: '清理项目容器', danger: true, okText: '清理' }));
    }
    return ask.then(function (ok) {
      if (!ok) return;
      return api('/docker/compose/' + enc(project) + '/' + op, 'POST').then(function () {
        toast('Compose 项目已' + COMPOSE_WORDS[op]);
        S.composeLoadedAt = 0;
        return loadPage('compose');
      }, function (e) { return Dialog.alert(msgOf(e, '操作失败'), '操作失败', o()); });
    });
  }

  function composeCreate() {
    return Dialog.form('新增 Compose 项目', [
      { key: 'project', label: '项目名称', required: true, placeholder: 'my-stack' },
      { key: 'project_dir', label: '项目目录（宿主机路径，必填）', required: true, placeholder: '/opt/my-stack', browse: true, browseTitle: '选择 Compose 项目目录' },
      { key: 'yaml', label: 'Compose YAML', type: 'textarea', rows: 14, required: true,
        placeholder: 'services:\n  web:\n    image: nginx:latest\n    ports:\n      - "8080:80"' },
    ], o({ wide: true, okText: '创建并启动' })).then(function (v) {
      if (!v) return;
      return api('/docker/compose/create', 'POST', { project: v.project, project_dir: v.project_dir, yaml: v.yaml }).then(function () {
        toast('Compose 项目已创建');
        S.composeLoadedAt = 0;
        return loadPage('compose');
      }, function (e) { return Dialog.alert(msgOf(e, '创建失败'), '创建失败', o()); });
    });
  }

  function composeEdit(project) {
    return api('/docker/compose/' + enc(project) + '/config').then(function (cfg) {
      cfg = cfg || {};
      var area;
      var h = Dialog.custom('编辑 Compose YAML · ' + project, function (body) {
        var line = document.createElement('div');
        line.className = 'dk-sub';
        line.textContent = '配置文件：' + (cfg.path || '-');
        area = document.createElement('textarea');
        area.className = 'dlg-input dk-yaml';
        area.spellcheck = false;
        area.rows = 18;
        area.value = cfg.yaml || '';
        body.appendChild(line);
        body.appendChild(area);
      }, [
        { text: '取消', kind: 'ghost', value: null },
        { text: '保存并应用', onClick: function () {
          if (!area.value.trim()) {
            Dialog.alert('Compose YAML 不能为空', '提示', o());
            return false;
          }
          return area.value;
        } },
      ], o({ wide: true, escValue: null }));
      return h.promise.then(function (text) {
        if (text === null || text === undefined || text === false) return;
        return api('/docker/compose/' + enc(project) + '/config', 'POST', { yaml: text }).then(function () {
          toast('Compose 配置已保存并应用');
          S.composeLoadedAt = 0;
          return loadPage('compose');
        }, function (e) { return Dialog.alert(msgOf(e, '保存失败'), '保存失败', o()); });
      });
    }, function (e) { return Dialog.alert(msgOf(e, '读取失败'), '读取失败', o()); });
  }

  /* ------------------------------------------------------------------ images */

  PAINT.images = function () {
    var q = S.imageQuery;
    var rows = S.images.filter(function (im) { return matches(q, [(im.tags || []).join(' '), im.id, im.created]); });
    shownIds.images = rows.map(function (im) { return im.id; });
    var h = toolbar({ search: { key: 'imageQuery', placeholder: '搜索镜像名称或 ID' }, buttons: [btn('pull', '拉取镜像')] });
    h += '<div class="dk-table-wrap"><table class="dk-table"><thead><tr><th>镜像</th><th>大小</th><th>状态</th><th>操作</th></tr></thead><tbody>';
    if (!rows.length) h += emptyRow(4, S.images.length ? '没有匹配的镜像' : '本机暂无 Docker 镜像');
    rows.forEach(function (im) {
      var tags = im.tags || [];
      var state = Number(im.containers) > 0 ? badge('使用中', 'ok') : (im.dangling ? badge('悬空镜像', 'warn') : badge('空闲', 'neutral'));
      var key = tags.length ? String(tags[0]).trim() : '';
      h += '<tr data-image-id="' + esc(im.id) + '"><td><div class="dk-obj">' + iconEl('image', im.id) + '<div><b>' + esc(tags.length ? tags.join(', ') : '<none>:<none>') +
        '</b><div class="dk-sub dk-mono">' + esc(shortId(im.id)) + '</div></div></div></td><td>' + esc(fmtBytes(im.size)) + '</td><td>' + state +
        '</td><td class="dk-actions">' + (key ? updateControls(key) : '') +
        '<button type="button" class="btn ghost sm" data-docker-action="image-delete"' + attr('id', im.id) + ' title="删除镜像或标签">删除</button></td></tr>';
    });
    h += '</tbody></table></div><div class="dk-foot">共 ' + S.images.length + ' 个本地镜像</div>';
    return h;
  };

  function deleteImage(id) {
    var im = S.images.filter(function (x) { return x.id === id || shortId(x.id) === id; })[0];
    if (!im) return Dialog.alert('未找到该镜像，可能列表已刷新，请重新打开镜像列表后重试。', '删除失败', o());
    var sid = shortId(im.id);
    if (Number(im.containers) > 0) {
      return Dialog.alert('镜像「' + sid + '」正在被 ' + im.containers + ' 个容器使用。为避免影响运行中的数据，请先在容器列表停止并删除使用该镜像的容器，再删除镜像。本操作不会自动删除容器。',
        '暂不能删除镜像', o());
    }
    var tags = (im.tags || []).map(function (t) { return String(t).trim(); }).filter(function (t) { return t && t !== '<none>:<none>'; });
    var choose;
    if (tags.length > 1) {
      var options = tags.map(function (t) { return { value: 'tag:' + t, label: '仅删除标签 ' + t }; });
      options.push({ value: 'all', label: '删除整个镜像及全部 ' + tags.length + ' 个标签' });
      choose = Dialog.form('删除镜像', [{ key: 'scope', label: '删除范围', type: 'select', options: options, def: options[0].value }], o({ okText: '继续' }))
        .then(function (v) {
          if (!v) return null;
          if (v.scope === 'all') {
            return { force: true, reference: '', q: '确定删除镜像「' + sid + '」的全部 ' + tags.length + ' 个标签及底层镜像吗？此操作不可恢复，但不会删除容器、数据卷或 Compose 项目配置。' };
          }
          var tag = String(v.scope).replace(/^tag:/, '');
          return { force: false, reference: tag, q: '确定仅删除标签「' + tag + '」吗？该镜像的其他标签会保留；如果没有其他容器使用该镜像，底层镜像可能随最后一个标签一起被移除。' };
        });
    } else if (tags.length === 1) {
      choose = Promise.resolve({ force: false, reference: tags[0], q: '确定删除镜像标签「' + tags[0] + '」吗？如果没有其他标签或容器使用该镜像，底层镜像会一并被移除。' });
    } else {
      choose = Promise.resolve({ force: false, reference: '', q: '确定删除无标签镜像「' + sid + '」吗？此操作不会删除容器、数据卷或 Compose 项目配置。' });
    }
    return choose.then(function (c) {
      if (!c) return;
      return Dialog.confirm(c.q, o({ title: '删除镜像', danger: true, okText: c.force ? '删除全部标签' : '删除' })).then(function (ok) {
        if (!ok) return;
        return api('/docker/images/delete', 'POST', { id: im.id, reference: c.reference, force: c.force }).then(function () {
          toast(c.force ? '镜像及全部标签已删除' : (c.reference ? '镜像标签已删除' : '镜像已删除'));
          S.imagesLoadedAt = 0;
          return loadPage('images');
        }, function (e) { return Dialog.alert(msgOf(e, '删除失败'), '删除失败', o()); });
      });
    });
  }

  /* ------------------------------------------------------------------ pulls */

  function splitPreset(preset) {
    var s = String(preset || '');
    var colon = s.lastIndexOf(':');
    // A colon before the last "/" belongs to a registry host's port.
    if (colon < 0 || colon < s.lastIndexOf('/')) return { image: s, tag: 'latest' };
    return { image: s.slice(0, colon), tag: s.slice(colon + 1) || 'latest' };
  }

  function pullForm(preset) {
    if (S.pullSubmitting) { toast('镜像拉取请求正在提交，请稍候', 'info'); return Promise.resolve(); }
    if (S.pullDialog) { toast('已有镜像拉取任务正在显示', 'info'); return Promise.resolve(); }
    var p = splitPreset(preset);
    return Dialog.form('拉取镜像', [
      { key: 'image', label: '镜像名称', required: true, def: p.image, placeholder: 'nginx 或 library/nginx' },
      { key: 'tag', label: '标签', def: p.tag, placeholder: 'latest' },
    ], o({ okText: '拉取' })).then(function (v) {
      if (!v) return;
      if (S.pullSubmitting) { toast('镜像拉取请求正在提交，请稍候', 'info'); return; }
      S.pullSubmitting = true;
      return api('/docker/images/pull', 'POST', { image: v.image, tag: v.tag }).then(function (d) {
        if (!d || !d.task || !d.task.id) throw new Error('后端未返回镜像拉取任务');
        if (d.reused) toast('已连接到正在进行的拉取任务', 'info');
        openPullDialog(d.task, !!d.reused);
      }).then(null, function (e) {
        return Dialog.alert(msgOf(e, '无法创建镜像拉取任务'), '拉取失败', o());
      }).finally(function () { S.pullSubmitting = false; });
    });
  }

  function pullActive(t) { return !!t && (t.state === 'waiting' || t.state === 'pulling'); }
  function pullName(t) { return (t.image || '') + (t.tag ? ':' + t.tag : ''); }

  function stopPullPoll() {
    if (S.pullPollTimer) clearTimeout(S.pullPollTimer);
    S.pullPollTimer = 0;
  }

  function openPullDialog(task, joined) {
    stopPullPoll();
    S.pullTask = task;
    S.pullPollError = '';
    if (task.state === 'success') { finishPull(task); return; }
    var state = { joined: joined, canceling: false };
    var h = Dialog.custom('拉取镜像', function (body) {
      body.innerHTML = '<div class="dk-pull"><div class="dk-pull-name"></div><div class="dk-sub dk-pull-mode"></div><div class="dk-pull-badge"></div>' +
        '<div class="dk-bar"><div class="dk-bar-fill"></div></div><div class="dk-pull-pct"></div><div class="dk-pull-bytes"></div>' +
        '<div class="dk-pull-attempt"></div><div class="dk-pull-retry"></div><div class="dk-pull-status"></div><div class="dk-pull-progress"></div>' +
        '<div class="dk-pull-error" hidden></div><div class="dk-pull-actions dlg-foot"></div></div>';
    }, [], o({ showClose: true, escValue: null }));
    state.handle = h;
    S.pullDialog = state;
    h.promise.then(function () { pullDialogClosed(state); });
    refreshPull();
    if (!pullActive(task)) return;
    S.pullPollTimer = setTimeout(pollPull, 500);
  }

  function pullDialogClosed(state) {
    if (S.pullDialog !== state) return;
    stopPullPoll();
    var t = S.pullTask;
    S.pullDialog = null;
    S.pullTask = null;
    S.pullPollError = '';
    if (pullActive(t) && !state.canceling) toast('镜像正在后台拉取，可再次点击“拉取镜像”查看进度', 'info');
  }

  function refreshPull() {
    var st = S.pullDialog, t = S.pullTask;
    if (!st || !t) return;
    var b = st.handle.body;
    function set(sel, text) { var el = b.querySelector(sel); if (el) el.textContent = text; }
    var active = pullActive(t);
    var total = Number(t.total) || 0;
    set('.dk-pull-name', pullName(t));
    set('.dk-pull-mode', st.joined ? '已连接到进行中的任务' : '独立拉取任务');
    var label = t.state === 'success' ? '已完成' : t.state === 'failed' ? '失败' : t.state === 'canceled' ? '已取消' : '进行中';
    b.querySelector('.dk-pull-badge').innerHTML = badge(label, t.state === 'success' ? 'ok' : (t.state === 'failed' || t.state === 'canceled') ? 'off' : 'warn');
    var pct = Math.max(0, Math.min(100, Number(t.percent) || 0));
    var bar = b.querySelector('.dk-bar');
    bar.classList.toggle('indeterminate', active && total <= 0);
    b.querySelector('.dk-bar-fill').style.width = total > 0 ? pct + '%' : '0';
    set('.dk-pull-pct', total > 0 ? fmtPct(pct) : (active ? '' : '未返回总大小'));
    set('.dk-pull-bytes', total > 0 ? fmtBytes(t.current) + ' / ' + fmtBytes(total) : '');
    set('.dk-pull-attempt', Number(t.max_attempts) > 1 ? '尝试 ' + (t.attempt || 0) + ' / ' + t.max_attempts : '');
    var wait = Number(t.retry_at_unix) - Math.floor(Date.now() / 1000);
    set('.dk-pull-retry', wait > 0 ? '将在 ' + wait + ' 秒后重试' : '');
    set('.dk-pull-status', t.status || (active ? '正在拉取' : label));
    var prog = String(t.progress || '').trim();
    set('.dk-pull-progress', prog === '等待 Docker Engine 返回镜像层进度。' ? '' : prog);
    var err = t.error ? (PULL_ERRORS[t.error_code] || '拉取失败') + '：' + t.error : S.pullPollError;
    var errEl = b.querySelector('.dk-pull-error');
    errEl.textContent = err || '';
    setHidden(errEl, !err);
    // The buttons are rebuilt only when their set changes: a poll that replaced
    // them each time would pull a button away from under the pointer.
    var actionsKey = active ? 'active:' + st.canceling : t.state + ':' + pullName(t);
    if (st.actionsKey === actionsKey) return;
    st.actionsKey = actionsKey;
    var actions = b.querySelector('.dk-pull-actions');
    actions.innerHTML = '';
    function add(text, cls, fnc, disabled) {
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'btn ' + (cls || '');
      x.textContent = text;
      x.disabled = !!disabled;
      x.addEventListener('click', fnc);
      actions.appendChild(x);
    }
    if (active) {
      add('后台运行', 'ghost', function () { st.handle.close(null); }, st.canceling);
      add(st.canceling ? '正在取消…' : '取消拉取', 'danger', function () { cancelPull(st); }, st.canceling);
    } else if (t.state === 'failed' || t.state === 'canceled') {
      var name = pullName(t);
      add('重新拉取', '', function () { st.handle.close(null); pullForm(name); });
      add('关闭', 'ghost', function () { st.handle.close(null); });
    } else {
      add('关闭', 'ghost', function () { st.handle.close(null); });
    }
  }

  function cancelPull(st) {
    var t = S.pullTask;
    st.canceling = true;
    S.pullPollError = '';
    refreshPull();
    return api('/docker/images/pull/' + enc(t.id) + '/cancel', 'POST').then(function (d) {
      if (S.pullDialog !== st) return;
      if (d && d.id) S.pullTask = d;
      refreshPull();
    }, function (e) {
      if (S.pullDialog !== st) return;
      st.canceling = false;
      S.pullPollError = '取消请求失败：' + msgOf(e, '未知错误');
      refreshPull();
    });
  }

  function pollPull() {
    S.pullPollTimer = 0;
    var st = S.pullDialog, t = S.pullTask;
    if (!st || !t) return;
    var id = t.id;
    api('/docker/images/pull/' + enc(id)).then(function (d) {
      if (S.pullDialog !== st || !S.pullTask || S.pullTask.id !== id) return;
      if (d) S.pullTask = d;
      S.pullPollError = '';
      refreshPull();
      if (!pullActive(S.pullTask)) {
        if (S.pullTask.state === 'success') finishPull(S.pullTask);
        return;
      }
      S.pullPollTimer = setTimeout(pollPull, 900);
    }, function (e) {
      if (S.pullDialog !== st || !S.pullTask || S.pullTask.id !== id) return;
      S.pullPollError = '无法获取拉取任务状态：' + msgOf(e, '未知错误');
      refreshPull();
      S.pullPollTimer = setTimeout(pollPull, 900);
    });
  }

  function finishPull(task) {
    var st = S.pullDialog;
    if (st) st.handle.close(null);
    stopPullPoll();
    S.pullDialog = null;
    S.pullTask = null;
    S.pullPollError = '';
    toast('镜像 ' + pullName(task) + ' 拉取完成');
    if (S.page === 'images' && S.ready) {
      S.imagesLoadedAt = 0;
      loadPage('images');
    }
  }

  /* ------------------------------------------------------------------ networks */

  PAINT.networks = function () {
    var h = toolbar({ buttons: [btn('network-create', '新增网络')] });
    h += '<div class="dk-table-wrap"><table class="dk-table"><thead><tr><th>网络名称</th><th>驱动</th><th>关联容器</th><th>属性</th><th>操作</th></tr></thead><tbody>';
    if (!S.networks.length) h += emptyRow(5, '暂无 Docker 网络');
    S.networks.forEach(function (n) {
      var flags = ['internal', 'attachable', 'ingress'].filter(function (f) { return n[f]; }).map(function (f) { return badge(f); }).join(' ') || '-';
      var count = Number(n.container_count) || 0;
      h += '<tr data-network-id="' + esc(n.id) + '"><td><button type="button" class="dk-link" data-docker-action="network-toggle"' + attr('id', n.id) + '>' + esc(n.name) +
        '</button></td><td>' + (n.driver ? badge(n.driver) : '-') + '</td><td>' + count + '</td><td>' + flags + '</td><td>' +
        '<button type="button" class="btn ghost sm danger" data-docker-action="network-delete"' + attr('id', n.id) + (count > 0 ? ' disabled title="仍有容器关联，无法删除"' : '') + '>删除</button></td></tr>';
      if (S.expanded[n.id]) {
        var names = (n.containers || []).length ? (n.containers || []).map(esc).join('、') : '暂无容器接入该网络';
        h += '<tr class="dk-detail"><td colspan="5">ID ' + esc(shortId(n.id)) + ' · Scope ' + esc(n.scope || '-') + '<div>' + names + '</div></td></tr>';
      }
    });
    h += '</tbody></table></div><div class="dk-foot">共 ' + S.networks.length + ' 个网络</div>';
    return h;
  };

  function networkCreate() {
    return Dialog.form('新增 Docker 网络', [
      { key: 'name', label: '网络名称', required: true, placeholder: 'my-network' },
      { key: 'driver', label: '驱动', type: 'select', def: 'bridge', options: [{ value: 'bridge', label: 'bridge' }, { value: 'overlay', label: 'overlay' }, { value: 'macvlan', label: 'macvlan' }] },
      { key: 'internal', label: '内部网络（禁止外部访问）', type: 'checkbox', def: false },
      { key: 'attachable', label: '允许手动接入（attachable）', type: 'checkbox', def: true },
    ], o({ okText: '创建' })).then(function (v) {
      if (!v) return;
      S.networksLoaded = false;
      return api('/docker/networks', 'POST', { name: v.name, driver: v.driver, internal: !!v.internal, attachable: !!v.attachable }).then(function () {
        toast('网络已创建');
        return loadPage('networks');
      }, function (e) { return Dialog.alert(msgOf(e, '创建失败'), '创建失败', o()); });
    });
  }

  function networkDelete(id) {
    var n = findBy(S.networks, 'id', id);
    if (!n || Number(n.container_count) > 0) return Promise.resolve();
    return Dialog.confirm('确定删除网络「' + n.name + '」吗？', o({ title: '删除网络', danger: true, okText: '删除' })).then(function (ok) {
      if (!ok) return;
      S.networksLoaded = false;
      return api('/docker/networks/delete', 'POST', { id: id }).then(function () {
        toast('网络已删除');
        return loadPage('networks');
      }, function (e) { return Dialog.alert(msgOf(e, '删除失败'), '删除失败', o()); });
    });
  }

  /* ------------------------------------------------------------------ updates */

  function item(key) {
    if (!S.updateItems[key]) S.updateItems[key] = { checking: false, updating: false, status: '', latest: '', message: '', protected: false, result: null, planId: '', timer: 0 };
    return S.updateItems[key];
  }
  function applyResult(it, r) {
    r = r || {};
    it.status = r.rebuild_available ? 'update_available' : (r.status || 'unknown');
    it.latest = r.latest_tag || r.tag || '';
    it.message = r.error || r.reason || '';
    it.protected = !!r.protected;
    it.result = r;
  }
  function itemChanged() { if (S.page === 'images' || S.page === 'compose') paint(S.page); }

  function updateControls(key) {
    var it = S.updateItems[key] || {};
    var d = attr('key', key);
    var b;
    if (it.updating) b = '<button type="button" class="btn ghost sm" disabled>' + spinner() + '正在更新</button>';
    else if (it.checking) b = '<button type="button" class="btn ghost sm" disabled>' + spinner() + '检测更新</button>';
    else if (it.status === 'update_available') b = '<button type="button" class="btn sm" data-docker-action="update-apply"' + d + '>立即更新</button>';
    else b = '<button type="button" class="btn ghost sm" data-docker-action="update-check"' + d + '>⟳ 检测更新</button>';
    var g = '';
    if (it.status === 'update_available') g = badge('有更新' + (it.latest ? ' → ' + it.latest : ''), 'warn');
    else if (it.status === 'up_to_date') g = badge('已是最新', 'ok');
    else if (it.status === 'error') g = badge('检测失败', 'off', it.message || '检测失败');
    else if (it.status === 'not_checkable') g = badge('不可检测', 'neutral', it.message || '暂不支持检测');
    return '<span class="dk-update" data-update-key="' + esc(key) + '">' + b + g + '</span>';
  }

  function checkItem(key) {
    var it = item(key);
    if (it.checking) return Promise.resolve();
    it.checking = true;
    it.message = '';
    itemChanged();
    var body = key.indexOf('compose:') === 0 ? { project: key.slice(8) } : { key: key };
    return api('/docker/updates/check', 'POST', body).then(function (r) {
      if (!it.checking) return;
      applyResult(it, r);
      it.checking = false;
    }, function (e) {
      if (!it.checking) return;
      it.checking = false;
      it.status = 'error';
      it.message = msgOf(e, '检测失败');
    }).then(itemChanged);
  }

  function loadScanHints() {
    if (S.updateHintsLoaded) return;
    S.updateHintsLoaded = true;
    api('/docker/updates/scan-latest').then(function (d) {
      var results = (d && d.results) || [];
      var n = 0;
      results.forEach(function (r) {
        if (!r || !r.key) return;
        var it = item(r.key);
        if (it.status === 'update_available' || it.checking || it.updating) return;
        applyResult(it, r);
        n++;
      });
      if (n) itemChanged();
    }, function () { /* no badges */ });
  }

  function loadInterval() {
    return api('/docker/updates/settings').then(function (d) {
      S.updateInterval = (d && d.interval) ? String(d.interval) : '168';
    }, function () { S.updateInterval = '168'; });
  }

  function saveInterval(v) {
    S.updateInterval = v;
    return api('/docker/updates/settings', 'POST', { interval: v }).then(function () {
      toast('后台检测频率已保存');
    }, function (e) { return Dialog.alert(msgOf(e, '保存失败'), '错误', o()); });
  }

  function applyItem(key) {
    var it = item(key);
    if (it.status !== 'update_available' || it.checking || it.updating) return Promise.resolve();
    if (it.protected) return Dialog.alert(it.message || '这是应用关联的 Compose 项目，请使用商店进行更新！', '无法更新', o());
    var compose = key.indexOf('compose:') === 0;
    var lines = [];
    ((it.result && it.result.usages) || []).forEach(function (u) {
      if (u.kind === 'compose_image' || u.kind === 'compose_build') lines.push('Compose 服务 ' + u.project + '/' + u.service + '：修改 image 后重建该服务。');
      else if (u.kind === 'container') lines.push('容器 ' + (u.container || u.container_id || '-') + '：按原配置重建。');
    });
    var impact = lines.length ? '影响范围：\n' + lines.join('\n') : (compose ? '' : '仅拉取新镜像，不改动任何容器。');
    var q = '确定更新 ' + key + ' 吗？' + (impact ? '\n' + impact : '') + '\n数据卷、网络、Compose 配置与项目记录会保留，服务重建期间会短暂中断。';
    return Dialog.confirm(q, o({ title: '确认更新', danger: true, okText: '更新' })).then(function (ok) {
      if (!ok) return;
      it.updating = true;
      itemChanged();
      var body = compose ? { project: key.slice(8) } : { key: key, tag: it.latest || '', scope: 'image' };
      return api('/docker/updates/apply', 'POST', body).then(function (plan) {
        it.planId = (plan && plan.id) || '';
        followPlan(key, it.planId);
      }, function (e) {
        it.updating = false;
        itemChanged();
        return Dialog.alert(msgOf(e, '无法执行更新'), '无法更新', o());
      });
    });
  }

  function followPlan(key, planId) {
    var it = S.updateItems[key];
    if (!it) return;
    if (it.timer) clearTimeout(it.timer);
    it.timer = 0;
    api('/docker/updates/plans/' + enc(planId)).then(function (plan) {
      if (!S.updateItems[key] || it.planId !== planId) return;
      plan = plan || {};
      var st = plan.state;
      if (st !== 'done' && st !== 'failed' && st !== 'canceled') {
        it.timer = setTimeout(function () { followPlan(key, planId); }, 1500);
        return;
      }
      if (st === 'done') toast('更新完成');
      else {
        var failed = (plan.actions || []).filter(function (a) { return a.status === 'failed'; }).map(function (a) { return a.message || '更新失败'; });
        Dialog.alert(plan.error || failed.join('\n') || plan.status || '更新未完成，请查看详情。', '更新未完成', o());
      }
      it.updating = false;
      it.planId = '';
      itemChanged();
      S.composeLoadedAt = 0;
      S.imagesLoadedAt = 0;
      if (S.ready && (S.page === 'compose' || S.page === 'images')) loadPage(S.page);
      var replaced = key.indexOf('compose:') !== 0 && (plan.actions || []).some(function (a) {
        return a.status === 'success' && a.prev_image && a.next_image && a.prev_image !== a.next_image && a.prev_image === key;
      });
      if (replaced) {
        it.status = '';
        it.latest = '';
        it.message = '';
        it.result = null;
        itemChanged();
      } else {
        checkItem(key);
      }
    }, function (e) {
      if (!S.updateItems[key]) return;
      it.updating = false;
      it.planId = '';
      itemChanged();
      Dialog.alert(msgOf(e, '无法读取更新进度'), '更新失败', o());
    });
  }

  /* ------------------------------------------------------------------ icons */

  function iconEl(kind, id) {
    var rec = S.icons[kind + ':' + id];
    var h = '<span class="dk-icon" data-icon-kind="' + kind + '" data-icon-id="' + esc(id) + '">' + PLAIN[kind];
    if (rec && rec.asset && ICON_ASSET.test(rec.asset)) h += '<img src="' + esc(iconURL(rec.asset)) + '" alt="" loading="lazy" decoding="async">';
    if (S.iconPending[kind + ':' + id]) h += spinner();
    return h + '</span>';
  }

  var ICON_LISTS = { container: 'containers', image: 'images', project: 'projects' };

  function afterIcons(kind, all, shown) {
    Object.keys(S.icons).concat(Object.keys(S.iconPending)).forEach(function (k) {
      if (k.indexOf(kind + ':') !== 0) return;
      if (all.indexOf(k.slice(kind.length + 1)) < 0) { delete S.icons[k]; delete S.iconPending[k]; }
    });
    var now = Date.now();
    var targets = [];
    shown.forEach(function (id) {
      if (!id || targets.indexOf(id) >= 0) return;
      var k = kind + ':' + id;
      var rec = S.icons[k];
      if (S.iconPending[k]) return;
      if (rec && rec.asset && ICON_ASSET.test(rec.asset)) return;
      if (rec && rec.failedAt && now - rec.failedAt < ICON_RETRY_MS) return;
      targets.push(id);
    });
    if (!targets.length) return;
    var keys = targets.map(function (id) { return kind + ':' + id; });
    keys.forEach(function (k) { S.iconPending[k] = true; });
    setTimeout(repaintList, 0);
    var body = {};
    body[ICON_LISTS[kind]] = targets;
    api('/docker/icons', 'POST', body).then(function (d) {
      var seen = {};
      ((d && d.icons) || []).forEach(function (x) {
        if (!x || !x.kind || !x.id) return;
        var k = x.kind + ':' + x.id;
        seen[k] = true;
        delete S.iconPending[k];
        if (x.asset && ICON_ASSET.test(x.asset)) {
          S.icons[k] = { asset: x.asset, source: String(x.source || '').slice(0, 64), protocol: String(x.protocol || '').slice(0, 16) };
        } else {
          S.icons[k] = { error: String(x.error || 'icon unavailable').slice(0, 120), failedAt: Date.now() };
        }
      });
      keys.forEach(function (k) {
        var rec = S.icons[k];
        if (!seen[k] && !(rec && rec.asset && ICON_ASSET.test(rec.asset)) && !(rec && rec.failedAt)) {
          S.icons[k] = { error: 'icon unavailable', failedAt: Date.now() };
        }
      });
    }, function () {
      keys.forEach(function (k) { S.icons[k] = { error: 'icon unavailable', failedAt: Date.now() }; });
    }).then(function () {
      keys.forEach(function (k) { delete S.iconPending[k]; });
      if (visible()) repaintList();
    });
  }

  /* ------------------------------------------------------------------ events */

  function findBy(list, field, v) { return (list || []).filter(function (x) { return x[field] === v; })[0] || null; }

  function closeMenu(repaint) {
    if (!S.openMenu) return;
    S.openMenu = '';
    if (repaint) paint(S.page);
  }

  function refresh() {
    if (S.page === 'overview') {
      return api('/docker/overview?force=1').then(function (d) {
        S.overview = d || {};
        if (S.page === 'overview') paint('overview');
      }, function () { return loadPage('overview'); });
    }
    if (S.page === 'containers') S.containersLoaded = false;
    if (S.page === 'networks') S.networksLoaded = false;
    if (S.page === 'compose') S.composeLoadedAt = 0;
    if (S.page === 'images') S.imagesLoadedAt = 0;
    return loadPage(S.page);
  }

  function onAction(el) {
    var a = el.getAttribute('data-docker-action');
    var id = el.getAttribute('data-id');
    var project = el.getAttribute('data-project');
    var key = el.getAttribute('data-key');
    if (a === 'menu') {
      S.openMenu = S.openMenu === key ? '' : key;
      paint(S.page);
      return;
    }
    if (el.classList.contains('dk-menu-item')) closeMenu(true);
    switch (a) {
      case 'back-desktop': return DesktopWindows.close('docker');
      case 'refresh': case 'retry': return refresh();
      case 'daemon-settings': return hostSettings();
      case 'daemon-restart': return restartDocker();
      case 'container-create': return createContainer();
      case 'container-start': return containerAction(id, 'start');
      case 'container-stop': return containerAction(id, 'stop');
      case 'container-restart': return containerAction(id, 'restart');
      case 'container-delete': return containerAction(id, 'delete');
      case 'container-logs': return containerLogs(id);
      case 'container-console': return containerConsole(id);
      case 'compose-create': return composeCreate();
      case 'compose-op': return composeAction(project, el.getAttribute('data-op'));
      case 'compose-edit': return composeEdit(project);
      case 'pull': return pullForm('');
      case 'image-delete': return deleteImage(id);
      case 'network-create': return networkCreate();
      case 'network-delete': return networkDelete(id);
      case 'network-toggle':
        S.expanded[id] = !S.expanded[id];
        return paint('networks');
      case 'update-check': return checkItem(key);
      case 'update-apply': return applyItem(key);
      default: return undefined;
    }
  }

  function bind() {
    var p = panel();
    if (!p || p.getAttribute('data-docker-bound')) return;
    p.setAttribute('data-docker-bound', '1');
    if (!document.getElementById('dockerContent')) {
      p.innerHTML = '<div class="dk-shell"><nav id="dockerNav" class="dk-nav" hidden><div class="dk-nav-title">Docker</div>' +
        Object.keys(PAGES).map(function (id) {
          return '<button type="button" data-docker-page="' + id + '">' + (id === 'compose' ? 'Compose' : PAGES[id]) + '</button>';
        }).join('') + '</nav><section id="dockerContent" class="dk-content"></section></div>';
    }
    p.addEventListener('click', function (ev) {
      if (S.dragMoved) {
        S.dragMoved = false;
        ev.preventDefault();
        ev.stopPropagation();
        return;
      }
      var t = ev.target.closest('[data-docker-page],[data-docker-clear],[data-docker-port],[data-docker-action]');
      if (!t || !p.contains(t)) {
        if (S.openMenu && !ev.target.closest('.dk-menu')) closeMenu(true);
        return;
      }
      if (t.hasAttribute('data-docker-page')) {
        closeMenu(false);
        loadPage(t.getAttribute('data-docker-page'));
        return;
      }
      if (t.hasAttribute('data-docker-clear')) {
        var k = t.getAttribute('data-docker-clear');
        S[k] = '';
        paint(S.page);
        var box = content().querySelector('[data-docker-search="' + k + '"]');
        if (box) { box.focus(); try { box.setSelectionRange(0, 0); } catch (_) { /* not a text box */ } }
        return;
      }
      if (t.hasAttribute('data-docker-port')) {
        setTimeout(function () { closeMenu(true); }, 0);
        return;
      }
      if (t.disabled) return;
      onAction(t);
    });
    p.addEventListener('input', function (ev) {
      var k = ev.target.getAttribute && ev.target.getAttribute('data-docker-search');
      if (!k) return;
      S[k] = ev.target.value;
      paint(S.page);
    });
    p.addEventListener('change', function (ev) {
      if (ev.target.hasAttribute && ev.target.hasAttribute('data-docker-interval')) saveInterval(ev.target.value);
    });
    // The path is taken at dispatch: a click in the panel whose target a repaint
    // has already replaced still counts as inside.
    document.addEventListener('click', function (ev) {
      if (!S.openMenu) return;
      var path = typeof ev.composedPath === 'function' ? ev.composedPath() : [];
      if (path.indexOf(p) < 0) closeMenu(true);
    });
    if (window.GrabScroll) {
      GrabScroll.configure(p, {
        resolve: function (target) {
          var wrap = target.closest && target.closest('.dk-table-wrap');
          return wrap ? { v: content(), h: wrap } : {};
        },
        onMoved: function () { S.dragMoved = true; setTimeout(function () { S.dragMoved = false; }, 0); },
        onEnd: function () {
          var pending = S.paintPending;
          S.paintPending = '';
          if (pending && pending === S.page) paint(pending);
        },
      });
      p.addEventListener('pointerdown', function (ev) { GrabScroll.begin(p, ev); });
      p.addEventListener('pointermove', function (ev) { GrabScroll.move(ev); });
      p.addEventListener('pointerup', function (ev) { GrabScroll.end(ev); });
      p.addEventListener('pointercancel', function (ev) { GrabScroll.end(ev); });
    }
  }

  /* ------------------------------------------------------------------ entry points */

  function dockerInit() {
    bind();
    S.started = true;
    loadInterval().then(function () { if (S.page === 'overview' && S.ready) paint('overview'); });
    return dockerCheckEnvironment();
  }

  function dockerLeave() {
    S.openMenu = '';
    stopStats();
    stopPullPoll();
    Object.keys(S.updateItems).forEach(function (k) {
      var it = S.updateItems[k];
      if (it.timer) clearTimeout(it.timer);
      it.timer = 0;
    });
    var st = S.pullDialog;
    S.pullDialog = null;
    S.pullTask = null;
    S.pullPollError = '';
    if (st) st.handle.close(null);
  }

  function dockerResize() {
    if (S.ready && S.page === 'containers' && content() && content().querySelector('.dk-table')) paint('containers');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bind);
  else bind();

  WindowModules.publish('docker', {
    dockerState: S,
    dockerInit: dockerInit,
    dockerLeave: dockerLeave,
    dockerResize: dockerResize,
    dockerCheckEnvironment: dockerCheckEnvironment,
    dockerFormat: { bytes: fmtBytes, rate: fmtRate, percent: fmtPct, shortId: shortId, splitPreset: splitPreset, parsePorts: parsePorts },
  });
})();
