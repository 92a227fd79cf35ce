/* Vorna admin page: the desktop system monitor (page global DesktopSystemMonitor).
   A compact bar of live figures in the desktop's top right corner that expands into a
   panel: running state, network and disk throughput over the last minute, and the
   internal and external disks. It samples nothing itself: it polls the server's shared
   monitor snapshot, only while it is enabled, the desktop is shown and the tab is
   visible, and it drops every answer that no longer fits the view it asked for. */
(function () {
  'use strict';

  var EXPANDED_MS = 3000;
  var COLLAPSED_MS = 6000;
  var CHART_WINDOW_MS = 60000;
  var MIN_INTERVAL_MS = 1000;
  var DRAG_START_PX = 4;
  var VIEW_KEY = 'vorna.desktop-system-monitor.view.v1';
  var SECTIONS_KEY = 'vorna.desktop-system-monitor.sections.v1';
  var SECTIONS = [['system', '运行状态'], ['network', '网络'], ['disk', '存储读写'], ['internal', '内置硬盘'], ['external', '外置硬盘']];
  var SPEED_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  var SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  var SERIES = {
    network: [['upload_speed', '--accent', '#58a6ff'], ['download_speed', '--teal', '#2dd4bf']],
    disk: [['disk_read_speed', '--warning', '#d29922'], ['disk_write_speed', '--pink', '#f778ba']],
  };

  /* --- storage (a missing or throwing storage reads as nothing stored) --- */

  function storageGet(key) {
    try { return window.localStorage ? window.localStorage.getItem(key) : null; } catch (_) { return null; }
  }
  function storageSet(key, value) {
    try { if (window.localStorage) window.localStorage.setItem(key, value); } catch (_) { /* not kept */ }
  }
  function readView() { return storageGet(VIEW_KEY) === 'expanded' ? 'expanded' : 'collapsed'; }
  function readSections() {
    var out = {};
    SECTIONS.forEach(function (s) { out[s[0]] = true; });
    var parsed = null;
    try { parsed = JSON.parse(storageGet(SECTIONS_KEY) || 'null'); } catch (_) { parsed = null; }
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return out;
    SECTIONS.forEach(function (s) { if (typeof parsed[s[0]] === 'boolean') out[s[0]] = parsed[s[0]]; });
    return out;
  }

  /* --- formatting --- */

  function isNum(v) {
    if (v === null || v === undefined || v === '' || v === false) return false;
    return isFinite(Number(v));
  }
  function scaled(n, units) {
    var i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return n.toFixed(n >= 100 ? 0 : n >= 10 ? 1 : 2) + ' ' + units[i];
  }
  function fmtSpeed(v) {
    if (!isNum(v)) return '--';
    var n = Number(v);
    return n <= 0 ? '0 B/s' : scaled(n, SPEED_UNITS) + '/s';
  }
  function fmtSize(v) {
    if (!isNum(v) || Number(v) < 0) return '--';
    var n = Number(v);
    return n === 0 ? '0 B' : scaled(n, SIZE_UNITS);
  }
  function fmtPercent(v) {
    if (!isNum(v)) return '--';
    var n = Number(v);
    return (Math.abs(n) >= 10 ? String(Math.round(n)) : n.toFixed(1)) + '%';
  }
  function fmtUptime(v) {
    if (!isNum(v) || Number(v) < 0) return '--';
    var minutes = Math.floor(Number(v) / 60);
    var days = Math.floor(minutes / 1440);
    var hours = Math.floor((minutes % 1440) / 60);
    var mins = minutes % 60;
    if (days) return days + '天 ' + hours + '时 ' + mins + '分';
    if (hours) return hours + '时 ' + mins + '分';
    return mins + '分';
  }
  function escText(v) {
    return String(v === null || v === undefined ? '' : v).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function str(v) { return v === null || v === undefined ? '' : String(v).trim(); }
  function obj(v) { return v && typeof v === 'object' ? v : {}; }
  function token(name, fallback) {
    var t = window.VornaTheme;
    if (t && typeof t.getToken === 'function') {
      try { return t.getToken(name, fallback) || fallback; } catch (_) { return fallback; }
    }
    return fallback;
  }

  /* --- markup --- */

  var ARROW_UP = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M6 10V2M2.5 5.5 6 2l3.5 3.5"/></svg>';
  var ARROW_DOWN = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M6 2v8M2.5 6.5 6 10l3.5-3.5"/></svg>';
  var CHEVRON = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="m3 4.5 3 3 3-3"/></svg>';
  var FILTER = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2.5 4h11M4.5 8h7M6.5 12h3"/></svg>';

  function barItem(key, label) {
    return '<span class="dsm-bar-item"><span class="dsm-bar-label">' + label + '</span><span class="dsm-bar-value" data-dsm-field="' + key +
      '">--</span></span>';
  }
  function ring(key, label) {
    return '<div class="dsm-ring is-unavailable" data-dsm-ring="' + key + '"><svg viewBox="0 0 36 36" aria-hidden="true">' +
      '<circle class="dsm-ring-track" cx="18" cy="18" r="15.5" pathLength="100"/>' +
      '<circle class="dsm-ring-arc" cx="18" cy="18" r="15.5" pathLength="100" stroke-dasharray="0 100"/></svg>' +
      '<span class="dsm-ring-value" data-dsm-field="' + key + '-ring">--</span><span class="dsm-ring-label">' + label + '</span></div>';
  }
  function section(id, label, extra, body) {
    return '<section class="dsm-section" data-dsm-section="' + id + '"><div class="dsm-section-head"><span>' + label + '</span>' +
      '<span class="dsm-section-extra">' + extra + '</span></div>' + body + '</section>';
  }
  function chart(id) {
    return '<div class="dsm-chart"><canvas data-dsm-chart="' + id + '"></canvas><span class="dsm-chart-placeholder" data-dsm-placeholder="' + id +
      '">正在采集最近 60 秒数据</span></div>';
  }
  function markup(sections) {
    var checks = SECTIONS.map(function (s) {
      return '<label class="dsm-filter-option"><input type="checkbox" data-dsm-toggle="' + s[0] + '"' + (sections[s[0]] ? ' checked' : '') + '><span>' +
        s[1] + '</span></label>';
    }).join('');
    return '<button type="button" class="dsm-bar" data-dsm-action="toggle" aria-expanded="false" title="展开系统监控" aria-label="展开系统监控">' +
      '<span class="dsm-dot" aria-hidden="true"></span>' +
      barItem('read', 'R') + barItem('write', 'W') + barItem('upload', ARROW_UP) + barItem('download', ARROW_DOWN) +
      barItem('cpu', 'CPU') + barItem('ram', 'RAM') + '<span class="dsm-bar-expand" aria-hidden="true">' + CHEVRON + '</span></button>' +
      '<div class="dsm-panel" hidden>' +
      '<div class="dsm-head"><span class="dsm-dot" aria-hidden="true"></span><strong class="dsm-title">系统监控</strong>' +
      '<span class="dsm-status" data-dsm-status role="status">正在采集数据</span>' +
      '<div class="dsm-filter"><button type="button" class="dsm-icon-button" data-dsm-action="filter" aria-haspopup="true" aria-expanded="false" ' +
      'title="选择显示区域" aria-label="选择显示区域">' + FILTER + '</button><div class="dsm-filter-menu" hidden>' + checks + '</div></div>' +
      '<button type="button" class="dsm-icon-button dsm-collapse" data-dsm-action="toggle" title="收起系统监控" aria-label="收起系统监控">' +
      '<span class="dsm-collapse-glyph">' + CHEVRON + '</span></button></div>' +
      '<div class="dsm-scroll">' +
      section('system', '运行状态', '', '<div class="dsm-host"><span class="dsm-host-name" data-dsm-field="host">--</span>' +
        '<span class="dsm-uptime">本次运行 <b data-dsm-field="uptime">--</b></span></div>' +
        '<div class="dsm-rings">' + ring('cpu', 'CPU') + ring('ram', 'RAM') + ring('gpu', 'GPU') + '</div>') +
      section('network', '网络', '<span class="dsm-speed is-up">' + ARROW_UP + '<span data-dsm-field="upload-head">--</span></span>' +
        '<span class="dsm-speed is-down">' + ARROW_DOWN + '<span data-dsm-field="download-head">--</span></span>', chart('network')) +
      section('disk', '存储读写', '<span class="dsm-speed is-read">R <span data-dsm-field="read-head">--</span></span>' +
        '<span class="dsm-speed is-write">W <span data-dsm-field="write-head">--</span></span>', chart('disk')) +
      section('internal', '内置硬盘', '<span data-dsm-count="internal"></span>', '<div class="dsm-disks" data-dsm-disks="internal"></div>') +
      section('external', '外置硬盘', '<span data-dsm-count="external"></span>', '<div class="dsm-disks" data-dsm-disks="external"></div>') +
      '</div></div>';
  }

  /* --- the widget --- */

  var st = null;

  function desktopVisible() {
    var page = document.getElementById('desktopPage');
    return !!(page && !page.classList.contains('hidden') && document.getElementById('desktop'));
  }
  function q(sel) { return st.root.querySelector(sel); }
  function setField(key, value) {
    Array.prototype.forEach.call(st.root.querySelectorAll('[data-dsm-field="' + key + '"]'), function (el) { el.textContent = value; });
  }

  function applyView() {
    var expanded = st.view === 'expanded';
    var label = expanded ? '收起系统监控' : '展开系统监控';
    st.root.setAttribute('data-state', st.view);
    var bar = q('.dsm-bar');
    bar.setAttribute('aria-expanded', expanded ? 'true' : 'false');
    bar.title = label;
    bar.setAttribute('aria-label', label);
    bar.hidden = expanded;
    q('.dsm-panel').hidden = !expanded;
    if (!expanded) closeFilter(false);
  }
  function applySections() {
    SECTIONS.forEach(function (s) {
      var el = q('[data-dsm-section="' + s[0] + '"]');
      if (el) el.hidden = !st.sections[s[0]];
    });
  }
  function panelHeight() {
    var desk = st.desktop;
    var panel = q('.dsm-panel');
    if (!desk || !panel) return;
    var top = st.root.getBoundingClientRect().top - desk.getBoundingClientRect().top;
    panel.style.maxHeight = Math.max(120, Math.floor(desk.clientHeight - top)) + 'px';
  }
  function nextFrame(fn) {
    if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(fn);
    else setTimeout(fn, 16);
  }
  function redrawSoon() { if (st.view === 'expanded') nextFrame(drawCharts); }

  function setView(next) {
    if (next !== 'expanded' && next !== 'collapsed') return;
    if (next !== st.view) {
      st.view = next;
      storageSet(VIEW_KEY, next);
      st.intervalMs = 0;
    }
    applyView();
    if (st.view === 'expanded') {
      panelHeight();
      redrawSoon();
    }
    requestSnapshot();
  }

  /* --- polling --- */

  function accepts(asked, d) {
    if (!st.active || st.view !== asked) return false;
    var s = d && typeof d === 'object' ? d.state : '';
    return !(s === 'collapsed' || s === 'expanded') || s === st.view;
  }
  function requestSnapshot() {
    if (!st.active) return;
    if (st.loading) {
      st.queued = true;
      return;
    }
    clearTimeout(st.timer);
    st.timer = 0;
    var asked = st.view;
    st.loading = true;
    st.requestView = asked;
    var req;
    try {
      req = Promise.resolve(window.api('/system/monitor?state=' + encodeURIComponent(asked)));
    } catch (e) {
      req = Promise.reject(e);
    }
    req.then(function (d) {
      if (!accepts(asked, d)) return;
      if (isNum(d.regular_interval_ms) && Number(d.regular_interval_ms) >= MIN_INTERVAL_MS) st.intervalMs = Number(d.regular_interval_ms);
      st.data = d;
      st.lastError = null;
      applyView();
      render();
    }, function (err) {
      if (!st.active || st.view !== asked) return;
      st.lastError = err || new Error('数据不可用');
      renderError();
    }).then(function () {
      st.loading = false;
      st.requestView = '';
      if (!st.active) {
        stop();
        return;
      }
      if (st.queued || st.view !== asked) {
        st.queued = false;
        requestSnapshot();
        return;
      }
      schedule();
    });
  }
  function schedule() {
    clearTimeout(st.timer);
    var wait = st.intervalMs || (st.view === 'expanded' ? EXPANDED_MS : COLLAPSED_MS);
    st.timer = setTimeout(function () {
      st.timer = 0;
      requestSnapshot();
    }, wait);
  }
  function start() {
    if (!st || !st.enabled || st.active || document.hidden || !desktopVisible()) return;
    st.active = true;
    // The desktop may have been hidden until now, so the panel's room is measured again.
    if (st.view === 'expanded') {
      panelHeight();
      redrawSoon();
    }
    requestSnapshot();
  }
  function stop() {
    if (!st) return;
    st.active = false;
    st.queued = false;
    clearTimeout(st.timer);
    st.timer = 0;
  }
  function setEnabled(flag) {
    if (!st) return;
    st.enabled = flag !== false;
    st.root.hidden = !st.enabled;
    if (!st.enabled) stop();
    else start();
  }

  /* --- rendering --- */

  function setRing(key, value) {
    var el = q('[data-dsm-ring="' + key + '"]');
    var ok = isNum(value);
    var p = ok ? Math.min(100, Math.max(0, Number(value))) : 0;
    el.classList.toggle('is-unavailable', !ok);
    el.querySelector('.dsm-ring-arc').setAttribute('stroke-dasharray', p.toFixed(2) + ' 100');
    setField(key + '-ring', ok ? fmtPercent(value) : '--');
  }
  function setFigures(m) {
    var disks = obj(m.disks);
    var net = obj(m.network);
    var read = fmtSpeed(disks.read_speed);
    var write = fmtSpeed(disks.write_speed);
    var up = fmtSpeed(net.tx_speed);
    var down = fmtSpeed(net.rx_speed);
    setField('read', read);
    setField('read-head', read);
    setField('write', write);
    setField('write-head', write);
    setField('upload', up);
    setField('upload-head', up);
    setField('download', down);
    setField('download-head', down);
    setField('cpu', fmtPercent(obj(m.cpu).percent));
    setField('ram', fmtPercent(obj(m.memory).percent));
    setRing('cpu', obj(m.cpu).percent);
    setRing('ram', obj(m.memory).percent);
    var gpu = obj(m.gpu);
    var dev = gpu.available === true && Array.isArray(gpu.devices) && gpu.devices.length ? obj(gpu.devices[0]) : null;
    setRing('gpu', dev ? dev.usage_percent : null);
  }
  function setStatus(textValue) { q('[data-dsm-status]').textContent = textValue; }

  function render() {
    var d = obj(st.data);
    st.root.classList.remove('is-error');
    st.root.classList.toggle('is-stale', d.stale === true);
    setStatus(d.stale === true ? '数据已过期' : '');
    setFigures(obj(d.metrics));
    setField('host', str(d.device_name) || str(d.hostname) || '--');
    setField('uptime', fmtUptime(d.uptime_seconds));
    renderDisks('internal', d.storage, d.storage_reason, '未检测到内置硬盘');
    renderDisks('external', d.external_storage, d.external_storage_reason, '未检测到外置硬盘');
    if (st.view === 'expanded') {
      panelHeight();
      drawCharts();
    }
  }
  function renderError() {
    st.root.classList.add('is-error', 'is-stale');
    setStatus('数据不可用');
    if (!st.data) setFigures({});
  }

  function diskState(v) {
    return str(v.reason) || (v.mounted === true ? '暂不支持读取用量' : v.storage_pool === true ? '存储池成员' : '未挂载');
  }
  function diskRow(v) {
    var ok = v.available === true && isNum(v.usage_percent);
    var stateText = diskState(v);
    var pct = ok ? Math.min(100, Math.max(0, Number(v.usage_percent))) : 0;
    var sizes = ok && isNum(v.used_bytes) && isNum(v.total_bytes) ? fmtSize(v.used_bytes) + ' / ' + fmtSize(v.total_bytes)
      : isNum(v.total_bytes) ? fmtSize(v.total_bytes) : '--';
    var mounts = (Array.isArray(v.mount_points) ? v.mount_points : []).map(str).filter(Boolean);
    var sub = [str(v.type), str(v.model)].filter(Boolean).join(' · ');
    return '<div class="dsm-disk' + (ok ? '' : ' is-unavailable') + '"><div class="dsm-disk-head"><div class="dsm-disk-names"><strong class="dsm-disk-title">' +
      escText(str(v.device) || str(v.name) || '--') + '</strong>' + (sub ? '<small class="dsm-disk-sub">' + escText(sub) + '</small>' : '') + '</div>' +
      '<span class="dsm-disk-right">' + escText(ok ? fmtPercent(v.usage_percent) : stateText) + '</span></div>' +
      '<div class="dsm-disk-bar"><span style="width:' + pct.toFixed(1) + '%"></span></div>' +
      '<div class="dsm-disk-meta"><span>' + escText(sizes) + '</span><span>' + escText(ok ? '已用' : stateText) + '</span></div>' +
      (mounts.length ? '<div class="dsm-disk-mount">' + escText('挂载 ' + mounts.join(' · ')) + '</div>' : '') + '</div>';
  }
  function renderDisks(id, list, reason, empty) {
    var items = (Array.isArray(list) ? list : []).filter(function (v) { return v && typeof v === 'object'; });
    var box = q('[data-dsm-disks="' + id + '"]');
    q('[data-dsm-count="' + id + '"]').textContent = items.length ? items.length + ' 块' : '';
    var html = items.length ? items.map(diskRow).join('') : '<p class="dsm-empty">' + escText(str(reason) || empty) + '</p>';
    if (box.getAttribute('data-dsm-html') !== html) {
      box.innerHTML = html;
      box.setAttribute('data-dsm-html', html);
    }
  }

  /* --- charts --- */

  function drawCharts() {
    if (!st || st.view !== 'expanded') return;
    drawChart('network');
    drawChart('disk');
  }
  function drawChart(id) {
    var canvas = q('[data-dsm-chart="' + id + '"]');
    var placeholder = q('[data-dsm-placeholder="' + id + '"]');
    if (!canvas || !canvas.getContext) return;
    var series = SERIES[id];
    var points = st.data && Array.isArray(st.data.history) ? st.data.history.filter(function (p) { return p && typeof p === 'object'; }) : [];
    var any = points.some(function (p) { return series.some(function (s) { return isNum(p[s[0]]); }); });
    placeholder.hidden = any;
    var rect = canvas.getBoundingClientRect();
    var w = rect.width;
    var h = rect.height;
    var ctx = canvas.getContext('2d');
    if (!ctx) return;
    var ratio = Math.min(3, Math.max(1, window.devicePixelRatio || 1));
    if (!any || w < 2 || h < 2) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      return;
    }
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    var end = Date.parse(st.data.generated_at);
    if (!isFinite(end)) end = Date.now();
    var startAt = end - CHART_WINDOW_MS;
    var max = 1;
    points.forEach(function (p) { series.forEach(function (s) { if (isNum(p[s[0]])) max = Math.max(max, Number(p[s[0]])); }); });
    max *= 1.12;
    function clampTo(v, hi) { return Math.min(hi, Math.max(0, v)); }
    ctx.lineWidth = 1;
    ctx.strokeStyle = token('--chart-grid', 'rgba(139,148,158,.18)');
    for (var i = 0; i <= 3; i++) {
      var gy = Math.round(6 + (h - 12) * i / 3) + 0.5;
      ctx.beginPath();
      ctx.moveTo(0, gy);
      ctx.lineTo(w, gy);
      ctx.stroke();
    }
    ctx.lineWidth = 1.7;
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    series.forEach(function (s) {
      ctx.strokeStyle = token(s[1], s[2]);
      ctx.beginPath();
      var pen = false;
      points.forEach(function (p) {
        if (!isNum(p[s[0]]) || !isNum(p.timestamp)) {
          pen = false;
          return;
        }
        var x = clampTo((Number(p.timestamp) - startAt) / CHART_WINDOW_MS * w, w);
        var y = clampTo(h - 6 - Number(p[s[0]]) / max * (h - 12), h);
        if (pen) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        pen = true;
      });
      ctx.stroke();
    });
  }

  /* --- the filter menu --- */

  function openFilter() {
    st.filterOpen = true;
    q('.dsm-filter-menu').hidden = false;
    q('[data-dsm-action="filter"]').setAttribute('aria-expanded', 'true');
  }
  function closeFilter(focusButton) {
    if (!st.filterOpen) return;
    st.filterOpen = false;
    q('.dsm-filter-menu').hidden = true;
    var b = q('[data-dsm-action="filter"]');
    b.setAttribute('aria-expanded', 'false');
    if (focusButton) b.focus();
  }

  /* --- events --- */

  function onClick(ev) {
    if (st.swallowClick) {
      st.swallowClick = false;
      ev.preventDefault();
      ev.stopPropagation();
      return;
    }
    var t = ev.target;
    var inFilter = t.closest && t.closest('.dsm-filter');
    if (st.filterOpen && !inFilter) closeFilter(false);
    var act = t.closest && t.closest('[data-dsm-action]');
    if (!act) return;
    var what = act.getAttribute('data-dsm-action');
    if (what === 'toggle') setView(st.view === 'expanded' ? 'collapsed' : 'expanded');
    else if (what === 'filter') {
      if (st.filterOpen) closeFilter(false);
      else openFilter();
    }
  }
  function onChange(ev) {
    var t = ev.target;
    var id = t && t.getAttribute ? t.getAttribute('data-dsm-toggle') : '';
    if (!id || !Object.prototype.hasOwnProperty.call(st.sections, id)) return;
    st.sections[id] = t.checked === true;
    storageSet(SECTIONS_KEY, JSON.stringify(st.sections));
    applySections();
    redrawSoon();
  }
  function onKeyDown(ev) {
    if (ev.key === 'Escape' && st.filterOpen) {
      ev.preventDefault();
      closeFilter(true);
    }
  }
  function onPointerDown(ev) {
    st.swallowClick = false;
    var area = ev.target.closest && ev.target.closest('.dsm-scroll');
    if (!area || ev.pointerType !== 'mouse' || ev.button !== 0) return;
    if (area.scrollHeight <= area.clientHeight) return;
    var r = area.getBoundingClientRect();
    if (ev.clientX - r.left >= area.clientWidth) return;
    st.drag = { area: area, id: ev.pointerId, x: ev.clientX, y: ev.clientY, top: area.scrollTop, moving: false };
  }
  function onPointerMove(ev) {
    var g = st.drag;
    if (!g || ev.pointerId !== g.id) return;
    var dx = ev.clientX - g.x;
    var dy = ev.clientY - g.y;
    if (!g.moving) {
      if (Math.abs(dy) < DRAG_START_PX || Math.abs(dy) <= Math.abs(dx)) return;
      g.moving = true;
      try { g.area.setPointerCapture(g.id); } catch (_) { /* the pointer is gone */ }
      g.area.classList.add('is-dragging');
    }
    g.area.scrollTop = g.top - dy;
    if (ev.cancelable) ev.preventDefault();
  }
  function onPointerUp(ev) {
    var g = st.drag;
    if (!g || (ev.pointerId !== undefined && ev.pointerId !== g.id)) return;
    st.drag = null;
    if (!g.moving) return;
    g.area.classList.remove('is-dragging');
    try { g.area.releasePointerCapture(g.id); } catch (_) { /* already released */ }
    st.swallowClick = true;
  }

  function init() {
    if (st) return;
    var root = document.getElementById('desktopSystemMonitor');
    var page = document.getElementById('desktopPage');
    var desk = document.getElementById('desktop');
    if (!root || !page || !desk) return;
    var D = window.Desktop;
    var enabled = !D ? true : D.loaded && typeof D.isMonitorEnabled === 'function' ? D.isMonitorEnabled() !== false : false;
    st = {
      root: root, page: page, desktop: desk, view: readView(), enabled: enabled, active: false, loading: false, queued: false, requestView: '',
      timer: 0, intervalMs: 0, data: null, sections: readSections(), filterOpen: false, lastError: null, pageObserver: null, sizeObserver: null,
      drag: null, swallowClick: false,
    };
    root.innerHTML = markup(st.sections);
    root.hidden = !enabled;
    applySections();
    applyView();

    root.addEventListener('click', onClick, true);
    root.addEventListener('change', onChange);
    root.addEventListener('keydown', onKeyDown);
    root.addEventListener('pointerdown', onPointerDown);
    root.addEventListener('pointermove', onPointerMove);
    root.addEventListener('pointerup', onPointerUp);
    root.addEventListener('pointercancel', onPointerUp);
    document.addEventListener('click', function (ev) {
      if (st.filterOpen && !root.contains(ev.target)) closeFilter(false);
    });
    if (typeof MutationObserver === 'function') {
      st.pageObserver = new MutationObserver(function () {
        if (desktopVisible()) start();
        else stop();
      });
      st.pageObserver.observe(page, { attributes: true, attributeFilter: ['class'] });
    }
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) stop();
      else if (desktopVisible()) start();
    });
    if (typeof ResizeObserver === 'function') {
      st.sizeObserver = new ResizeObserver(function () { redrawSoon(); });
      st.sizeObserver.observe(root);
    }
    window.addEventListener('resize', function () {
      if (st.view !== 'expanded') return;
      panelHeight();
      redrawSoon();
    });
    window.addEventListener('vorna:themechange', redrawSoon);
    window.addEventListener('pagehide', stop, { once: true });
    if (st.view === 'expanded') panelHeight();

    window.DesktopSystemMonitor = {
      start: start,
      stop: stop,
      refresh: function () { requestSnapshot(); },
      setEnabled: setEnabled,
      getEnabled: function () { return st.enabled; },
      getState: function () { return st.view; },
      getSections: function () { return Object.assign({}, st.sections); },
    };
    start();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
