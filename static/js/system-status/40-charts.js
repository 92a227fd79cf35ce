  /* Part of the system window's wrapper: the line charts (one registry for every page),
     drawn in one animation frame per view after a render. */

  var RANGES = [[60, '1 分钟'], [300, '5 分钟'], [900, '15 分钟'], [3600, '1 小时']];
  function rangeLabel(seconds) {
    for (var i = 0; i < RANGES.length; i++) if (RANGES[i][0] === seconds) return RANGES[i][1];
    return '1 分钟';
  }

  function token(name, fallback) {
    var t = window.VornaTheme;
    if (t && typeof t.getToken === 'function') {
      try {
        var v = t.getToken(name, fallback);
        if (v) return String(v).trim();
      } catch (_) { /* the fallback serves */ }
    }
    return fallback;
  }

  function inRange(list, view, pick) {
    var since = Date.now() - (view.range || 60) * 1000;
    var out = [];
    (list || []).forEach(function (p) {
      if (p.t < since) return;
      var v = pick ? pick(p) : p.v;
      out.push({ t: p.t, v: v === null || v === undefined ? NaN : Number(v) });
    });
    return out;
  }
  function percentSeries(name, list, colour, fallback) {
    return function (view) {
      return { fixed: true, series: [{ name: name, color: token(colour, fallback), points: inRange(list(), view) }] };
    };
  }

  var CHARTS = {
    network: function (view) {
      var list = shared.network[view.iface] || [];
      return { fixed: false, speed: true, series: [
        { name: '接收', color: token('--accent', '#58a6ff'), points: inRange(list, view, function (p) { return p.rx; }) },
        { name: '发送', color: token('--success', '#3fb950'), points: inRange(list, view, function (p) { return p.tx; }) },
      ] };
    },
    disk: function (view) {
      return { fixed: false, speed: true, series: [
        { name: '读取', color: token('--accent', '#58a6ff'), points: inRange(shared.history.diskRead, view) },
        { name: '写入', color: token('--warning', '#d29922'), points: inRange(shared.history.diskWrite, view) },
      ] };
    },
    cpu: percentSeries('CPU 使用率', function () { return shared.history.cpu; }, '--success', '#3fb950'),
    memory: percentSeries('内存使用率', function () { return shared.history.memory; }, '--accent', '#58a6ff'),
    gpu: percentSeries('GPU 使用率', function () { return shared.history.gpu; }, '--warning', '#d29922'),
  };
  CHARTS['resource-cpu'] = CHARTS.cpu;
  CHARTS['resource-memory'] = CHARTS.memory;

  function chartCard(title, chartId, view, extra) {
    return '<section class="system-card system-chart-card">' + cardHead(title, '最近 ' + rangeLabel(view.range)) + (extra || '') +
      '<div class="system-chart-box"><canvas class="system-chart" data-system-chart="' + esc(chartId) + '" aria-label="' + esc(title) + '"></canvas></div></section>';
  }

  function scheduleCharts(view) {
    if (view.raf || !view.panel || !view.panel.querySelector('canvas[data-system-chart]')) return;
    view.raf = window.requestAnimationFrame(function () {
      view.raf = 0;
      if (!view.active || !view.panel) return;
      Array.prototype.forEach.call(view.panel.querySelectorAll('canvas[data-system-chart]'), function (c) {
        var make = CHARTS[c.getAttribute('data-system-chart')];
        if (make) drawChart(c, make(view));
      });
    });
  }
  function cancelCharts(view) {
    if (view.raf) window.cancelAnimationFrame(view.raf);
    view.raf = 0;
  }

  function drawChart(canvas, spec) {
    var w = Math.floor(canvas.clientWidth);
    var h = Math.floor(canvas.clientHeight);
    canvas.setAttribute('data-drawn', 'none');
    if (w < 40 || h < 40) return false;
    var ratio = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    var ctx = canvas.getContext('2d');
    if (!ctx) return false;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    var textColour = token('--chart-text', '#8b949e');
    var grid = token('--chart-grid', '#30363d');
    var line = token('--chart-line', '#58a6ff');
    var series = spec.series.map(function (s) {
      return { name: s.name, color: s.color || line, points: s.points.filter(function (p) { return isFinite(p.t) && isFinite(p.v); }) };
    });
    var all = [];
    series.forEach(function (s) { all = all.concat(s.points); });
    if (!all.length) {
      ctx.fillStyle = textColour;
      ctx.font = '12px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('正在采集历史数据', w / 2, h / 2);
      canvas.setAttribute('data-drawn', 'empty');
      return true;
    }
    var L = 48, R = 12, T = 14, B = 26;
    var pw = Math.max(1, w - L - R);
    var ph = Math.max(1, h - T - B);
    var t0 = Infinity, t1 = -Infinity, vmax = 1;
    all.forEach(function (p) {
      t0 = Math.min(t0, p.t);
      t1 = Math.max(t1, p.t);
      vmax = Math.max(vmax, p.v);
    });
    var max = spec.fixed ? 100 : 1.15 * vmax;
    var label = spec.fixed ? function (v) { return fmtPercent(v); } : function (v) { return spec.speed ? fmtSpeed(v) : String(Math.round(v)); };
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'right';
    ctx.lineWidth = 1;
    for (var i = 0; i <= 4; i++) {
      var y = T + (ph * i) / 4;
      ctx.strokeStyle = grid;
      ctx.beginPath();
      ctx.moveTo(L, Math.round(y) + 0.5);
      ctx.lineTo(L + pw, Math.round(y) + 0.5);
      ctx.stroke();
      ctx.fillStyle = textColour;
      ctx.fillText(label(max * (4 - i) / 4), L - 6, y);
    }
    if (t0 !== t1) {
      var hm = function (t) { try { return new Date(t).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false }); } catch (_) { return ''; } };
      ctx.textBaseline = 'top';
      ctx.textAlign = 'left';
      ctx.fillText(hm(t0), L, T + ph + 6);
      ctx.textAlign = 'right';
      ctx.fillText(hm(t1), L + pw, T + ph + 6);
    }
    function x(t) { return t0 === t1 ? L + pw / 2 : L + ((t - t0) / (t1 - t0)) * pw; }
    function yOf(v) { return T + ph - (Math.min(max, Math.max(0, v)) / max) * ph; }
    series.forEach(function (s) {
      if (!s.points.length) return;
      ctx.strokeStyle = s.color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      s.points.forEach(function (p, k) {
        if (k === 0) ctx.moveTo(x(p.t), yOf(p.v));
        else ctx.lineTo(x(p.t), yOf(p.v));
      });
      ctx.stroke();
      if (s.points.length === 1) {
        ctx.fillStyle = s.color;
        ctx.beginPath();
        ctx.arc(x(s.points[0].t), yOf(s.points[0].v), 2.5, 0, Math.PI * 2);
        ctx.fill();
      }
    });
    var lx = L;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    series.forEach(function (s) {
      if (!s.points.length) return;
      ctx.fillStyle = s.color;
      ctx.fillRect(lx, 4, 9, 3);
      ctx.fillStyle = textColour;
      ctx.fillText(s.name, lx + 13, 6);
      lx += 13 + ctx.measureText(s.name).width + 34;
    });
    canvas.setAttribute('data-drawn', 'lines');
    return true;
  }
