  /* Part of the system window's wrapper: the data every open view shares (one request per
     key in flight, minimum intervals between loads, the chart histories) and the three
     polling timers, which run only while a view is open. */

  var FAST_MS = 3000;
  var MEDIUM_MS = 5000;
  var SLOW_MS = 60000;
  var HISTORY_MAX = 1300;
  var MIN_INTERVAL = { metrics: 2200, network: 4200, disks: 9000, processes: 2500, ports: 12000 };
  var KEY_PATH = { overview: '/system/overview', metrics: '/system/metrics', disks: '/system/disks', network: '/system/network',
    processes: '/system/processes', ports: '/system/ports' };

  var shared = {
    data: {},
    pending: {},
    errors: {},
    lastLoad: {},
    history: { cpu: [], memory: [], diskRead: [], diskWrite: [], gpu: [] },
    network: {},
    timers: null,
  };

  function pushPoint(list, point) {
    var last = list[list.length - 1];
    if (last && point.t - last.t < 1000) {
      for (var k in point) if (k !== 't') last[k] = point[k];
    } else {
      list.push(point);
    }
    if (list.length > HISTORY_MAX) list.splice(0, list.length - HISTORY_MAX);
  }
  function pushHistory(list, t, value) {
    var v = num(value);
    if (isNaN(v)) return;
    pushPoint(list, { t: t, v: v });
  }
  function pushMetricsHistory(m) {
    if (!m || typeof m !== 'object') return;
    var t = Date.now();
    var h = shared.history;
    pushHistory(h.cpu, t, m.cpu && m.cpu.percent);
    pushHistory(h.memory, t, m.memory && m.memory.percent);
    pushHistory(h.diskRead, t, m.disks && m.disks.read_speed);
    pushHistory(h.diskWrite, t, m.disks && m.disks.write_speed);
    var dev = m.gpu && Array.isArray(m.gpu.devices) ? m.gpu.devices[0] : null;
    pushHistory(h.gpu, t, dev && dev.usage_percent);
  }

  function currentMetrics() {
    if (shared.data.metrics) return shared.data.metrics;
    var o = shared.data.overview;
    return o && o.metrics && typeof o.metrics === 'object' ? o.metrics : null;
  }

  var HANDLERS = {
    overview: function (d) {
      shared.data.overview = d;
      if (!shared.data.metrics && d && d.metrics) pushMetricsHistory(d.metrics);
    },
    metrics: function (d) {
      shared.data.metrics = d;
      pushMetricsHistory(d);
      SystemWindow.views().forEach(checkInterface);
    },
    network: function (d) { storeNetwork(d); },
    disks: function (d) { shared.data.disks = d; },
  };

  // The keys whose answers the view's page shows.
  function pageKeys(view) {
    var m = view.main;
    var s = view.sub;
    if (m === 'system') return s === 'overview' ? ['overview', 'metrics'] : ['overview'];
    if (m === 'disk') return s === 'overview' ? ['disks', 'metrics'] : ['disks'];
    if (m === 'network') return s === 'traffic' ? ['network', 'metrics'] : ['network'];
    if (m === 'resources') return s === 'network' ? ['metrics', 'network', 'overview'] : ['metrics', 'overview'];
    if (m === 'services') return ['services'];
    if (m === 'processes') return ['processes'];
    if (m === 'ports') return ['ports'];
    return [];
  }
  function viewsUsing(key) {
    return SystemWindow.views().filter(function (v) { return pageKeys(v).indexOf(key) >= 0; });
  }
  function rerenderKey(key) {
    viewsUsing(key).forEach(function (v) {
      if (v.main === 'processes') processRerender(v);
      else if (v.main === 'ports') portsAnswered(v);
      else SystemWindow.renderCurrent(v);
    });
  }

  function requestData(key, force) {
    if (key === 'services') return loadServices(force);
    var min = MIN_INTERVAL[key] || 30000;
    var now = Date.now();
    if (!force && shared.lastLoad[key] !== undefined && now - shared.lastLoad[key] < min) return Promise.resolve(shared.data[key]);
    if (shared.pending[key]) return shared.pending[key];
    shared.lastLoad[key] = now;
    shared.errors[key] = '';
    var path = (KEY_PATH[key] || '/system/' + key) + (force && key === 'ports' ? '?force=1' : '');
    var p = api(path).then(function (d) {
      var h = HANDLERS[key];
      if (h) h(d);
      else shared.data[key] = d;
    }, function (err) {
      shared.errors[key] = (err && err.message) || '数据读取失败';
    }).then(function () {
      shared.pending[key] = null;
      rerenderKey(key);
      return shared.data[key];
    });
    shared.pending[key] = p;
    return p;
  }
  function sinceLoad(key) {
    return shared.lastLoad[key] === undefined ? Infinity : Date.now() - shared.lastLoad[key];
  }

  // Data present → null (draw the page); a failure with nothing pending → the error box;
  // else the spinner.
  function requireData(key, label) {
    if (shared.data[key]) return null;
    if (shared.errors[key] && !shared.pending[key]) return errorBox(shared.errors[key] || '数据读取失败', key);
    return loadingBox('正在读取' + label + '信息');
  }
  function staleBanner(view) {
    var keys = pageKeys(view).filter(function (k) { return shared.errors[k] && shared.data[k] && !shared.pending[k]; });
    if (!keys.length) return '';
    return '<div class="system-stale-banner" role="status"><strong>部分数据刷新失败</strong><span>当前显示上次成功读取的结果。</span>' +
      '<button type="button" class="system-button" data-system-reload-key="' + esc(keys[0]) + '">重试</button></div>';
  }
  function generatedStamp(view) {
    var order = [];
    if (view.main === 'services') order.push('services');
    if (view.main === 'ports') order.push('ports');
    order = order.concat(['processes', 'metrics', 'network', 'disks', 'overview']);
    var any = false;
    for (var i = 0; i < order.length; i++) {
      var d = shared.data[order[i]];
      if (d) any = true;
      if (d && d.generated_at) return fmtDateTime(d.generated_at, '刚刚');
    }
    return any ? '刚刚' : '';
  }

  /* --- loading a page's data --- */

  function loadPage(view, force) {
    var m = view.main;
    var s = view.sub;
    if (m === 'system') {
      requestData('overview', force);
      if (s === 'overview') loadTipOnce(view);
    } else if (m === 'disk') {
      requestData('disks', force);
      if (s === 'overview') requestData('metrics', force);
    } else if (m === 'network') {
      requestData('network', force);
      if (s === 'traffic') requestData('metrics', force);
    } else if (m === 'resources') {
      requestData('metrics', force);
      if (s === 'network') requestData('network', force);
      if (!shared.data.overview) requestData('overview', false);
    } else if (m === 'services') {
      loadServices(force);
    } else if (m === 'settings' && s === 'other') {
      loadSystemSwap(view, force);
    }
  }

  /* --- polling --- */

  function visible(view) {
    if (document.hidden) return false;
    var w = view.win && window.WindowManager && typeof WindowManager.get === 'function' ? WindowManager.get(view.win.id || view.id) : null;
    return !(w && typeof w.isMinimized === 'function' && w.isMinimized());
  }
  function eachVisible(fn) {
    SystemWindow.views().forEach(function (v) { if (visible(v)) fn(v); });
  }
  function fastTick() {
    eachVisible(function (v) {
      if (v.main === 'processes' && !(v.processes && v.processes.windowDragging)) loadProcesses(false);
      if ((v.main === 'system' && v.sub === 'overview') || v.main === 'resources') requestData('metrics');
      if (v.main === 'network' && v.sub === 'traffic') {
        requestData('metrics');
        if (sinceLoad('network') >= 5000) requestData('network');
      }
    });
  }
  function mediumTick() {
    eachVisible(function (v) {
      if (v.main === 'network' && sinceLoad('network') >= 5000) requestData('network');
      if (v.main === 'disk' && sinceLoad('disks') >= 15000) requestData('disks');
      if (v.main === 'resources' && v.sub === 'overview' && sinceLoad('overview') >= 60000) requestData('overview');
    });
  }
  function slowTick() {
    eachVisible(function (v) {
      if (v.main === 'system' || v.main === 'resources') requestData('overview');
      if (v.main === 'disk') requestData('disks');
      if (v.main === 'network') requestData('network');
      if (v.main === 'ports' && sinceLoad('ports') >= 60000) requestData('ports');
    });
  }
  function startTimers() {
    if (shared.timers) return;
    shared.timers = [setInterval(fastTick, FAST_MS), setInterval(mediumTick, MEDIUM_MS), setInterval(slowTick, SLOW_MS)];
  }
  function stopTimers() {
    if (!shared.timers) return;
    shared.timers.forEach(clearInterval);
    shared.timers = null;
  }

  /* --- the live clock of a view --- */

  function clockTarget(view) { return view.panel ? view.panel.querySelector('[data-system-live-clock]') : null; }
  function armClock(view) {
    if (view.clockTimer || !view.active) return;
    view.clockTimer = setTimeout(function () {
      view.clockTimer = 0;
      var el = clockTarget(view);
      if (!el || !view.active) return;
      el.textContent = fmtDateTime(Date.now());
      armClock(view);
    }, 1000 - (Date.now() % 1000));
  }
  function stopClock(view) {
    if (view.clockTimer) clearTimeout(view.clockTimer);
    view.clockTimer = 0;
  }

  SystemWindow.onAfterRender(function (view) {
    if (!view || !view.active) return;
    var el = clockTarget(view);
    if (el) {
      if (view.clockStarted) el.textContent = fmtDateTime(Date.now());
      view.clockStarted = true;
      armClock(view);
    }
    scheduleCharts(view);
  });

  // Buttons every page may carry: reload a key, forced.
  SystemWindow.onEvent(function (view, type, ev, t) {
    if (type !== 'click') return false;
    var b = t.closest('[data-system-reload-key]');
    if (!b) return false;
    var key = b.getAttribute('data-system-reload-key');
    requestData(key, true);
    rerenderKey(key);
    return true;
  });
