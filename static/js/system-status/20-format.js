  /* Part of the system window's wrapper: value formatting and the render pieces the host
     pages share. A figure the host did not give is never shown as 0. */

  var MISSING = '不可用';

  // The number a figure stands for, or NaN when the host left it out.
  function num(v) {
    if (v === null || v === undefined || v === '' || typeof v === 'boolean' || typeof v === 'object') return NaN;
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }
  function has(v) { return !isNaN(num(v)); }
  function fb(fallback) { return fallback === undefined ? MISSING : fallback; }

  function fmtBytes(v, fallback) {
    var n = num(v);
    if (isNaN(n)) return fb(fallback);
    if (n === 0) return '0 B';
    var units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
    var i = 0;
    var neg = n < 0;
    n = Math.abs(n);
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    var text = i === 0 ? String(Math.round(n)) : n.toFixed(n >= 100 ? 0 : n >= 10 ? 1 : 2);
    return (neg ? '-' : '') + text + ' ' + units[i];
  }
  function fmtSpeed(v, fallback) {
    return has(v) ? fmtBytes(v) + '/s' : fb(fallback);
  }
  function fmtPercent(v, fallback) {
    var n = num(v);
    if (isNaN(n)) return fb(fallback);
    return n.toFixed(Math.abs(n) >= 10 ? 0 : 1) + '%';
  }
  function fmtFrequency(v, fallback) {
    var n = num(v);
    if (isNaN(n)) return fb(fallback);
    if (n >= 1000) return (n / 1000).toFixed(n >= 10000 ? 1 : 2) + ' GHz';
    return Math.round(n) + ' MHz';
  }
  function fmtLinkSpeed(v, fallback) {
    var n = num(v);
    if (isNaN(n)) return fb(fallback);
    if (n >= 1000) return (n % 1000 === 0 ? String(n / 1000) : (n / 1000).toFixed(1)) + ' Gbps';
    return Math.round(n) + ' Mbps';
  }
  function fmtDuration(v, fallback) {
    var n = num(v);
    if (isNaN(n) || n < 0) return fb(fallback);
    var s = Math.floor(n);
    var d = Math.floor(s / 86400);
    var h = Math.floor((s % 86400) / 3600);
    var m = Math.floor((s % 3600) / 60);
    var out = [];
    if (d > 0) out.push(d + ' 天');
    if (h > 0 || d > 0) out.push(h + ' 小时');
    out.push(m + ' 分钟');
    return out.join(' ');
  }
  var dateFormatter = null;
  function fmtDateTime(v, fallback) {
    var t = v instanceof Date ? v.getTime() : typeof v === 'number' ? v : Date.parse(v);
    if (v === null || v === undefined || v === '' || !isFinite(t)) return fb(fallback);
    if (!dateFormatter) {
      try {
        dateFormatter = new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit',
          minute: '2-digit', second: '2-digit', hour12: false });
      } catch (_) { return new Date(t).toISOString(); }
    }
    return dateFormatter.format(new Date(t));
  }
  function fmtInteger(v, fallback) {
    var n = num(v);
    if (isNaN(n)) return fb(fallback);
    try { return Math.round(n).toLocaleString('zh-CN'); } catch (_) { return String(Math.round(n)); }
  }
  function fmtTemperature(v) {
    var n = num(v);
    return isNaN(n) ? '暂不支持' : n.toFixed(1) + ' °C';
  }
  function text(v, fallback) {
    if (v === null || v === undefined) return fb(fallback);
    var s = String(v).trim();
    return s ? s : fb(fallback);
  }

  /* --- badges and tones --- */

  var STATUS_TONES = {
    on: ['running', 'available', 'up', 'connected', 'healthy', 'normal', 'passed', 'ok'],
    warn: ['warning', 'warn', 'attention', 'unknown', 'detected'],
    off: ['stopped', 'down', 'disconnected', 'critical', 'error', 'failed', 'abnormal', 'offline'],
  };
  function statusTone(status) {
    var s = String(status || '').trim().toLowerCase();
    for (var tone in STATUS_TONES) if (STATUS_TONES[tone].indexOf(s) >= 0) return tone;
    return 'neutral';
  }
  function badge(label, tone) {
    return '<span class="system-badge tone-' + esc(tone || 'neutral') + '">' + esc(label) + '</span>';
  }
  function statusBadge(status, label) {
    return badge(label || text(status, '未知'), statusTone(status));
  }
  function healthBadge(health) {
    var h = String(health || '').trim().toLowerCase();
    if (['healthy', 'normal', 'passed', 'ok', 'good'].indexOf(h) >= 0) return badge('正常', 'on');
    if (['warning', 'warn', 'attention'].indexOf(h) >= 0) return badge('注意', 'warn');
    if (['critical', 'error', 'failed', 'abnormal', 'bad'].indexOf(h) >= 0) return badge('异常', 'off');
    return badge('未知', 'neutral');
  }

  /* --- render pieces --- */

  function summaryCard(label, value, hint, tone) {
    return '<div class="system-summary-card tone-' + esc(tone || 'blue') + '"><span class="system-summary-label">' + esc(label) +
      '</span><strong class="system-summary-value">' + esc(value) + '</strong>' +
      (hint ? '<small class="system-summary-hint">' + esc(hint) + '</small>' : '') + '</div>';
  }
  function summaryRow(cards) { return '<div class="system-summary-row">' + cards.join('') + '</div>'; }

  // items: [label, value] or {label, value, mono, live, html}
  function infoGrid(items) {
    return '<dl class="system-info-grid">' + items.map(function (it) {
      var o = Array.isArray(it) ? { label: it[0], value: it[1] } : it;
      var value = o.html !== undefined ? o.html : esc(text(o.value, o.fallback));
      return '<div class="system-info-item"><dt>' + esc(o.label) + '</dt><dd' + (o.mono ? ' class="is-mono"' : '') +
        (o.live ? ' data-system-live-clock="1"' : '') + '>' + value + '</dd></div>';
    }).join('') + '</dl>';
  }
  function infoCard(title, items, note, subtitle) {
    return '<section class="system-card">' + cardHead(title, subtitle) + infoGrid(items) + (note ? '<p class="system-note">' + esc(note) + '</p>' : '') + '</section>';
  }
  function cardHead(title, subtitle) {
    return '<div class="system-card-head"><h3>' + esc(title) + '</h3>' + (subtitle ? '<span class="system-card-sub">' + esc(subtitle) + '</span>' : '') + '</div>';
  }
  function sectionCard(title, subtitle, body) {
    return '<section class="system-card">' + cardHead(title, subtitle) + body + '</section>';
  }
  function statusLine(label, tone, hint, control) {
    var t = tone === 'warn' || tone === 'error' ? tone : 'ok';
    return '<div class="system-status-strip is-' + t + '" data-tone="' + t + '"><strong class="system-status-label">' + esc(label) + '</strong>' +
      (hint ? '<span class="system-status-hint">' + esc(hint) + '</span>' : '') + (control ? '<span class="system-status-control">' + control + '</span>' : '') + '</div>';
  }
  function chips(values, empty, mono) {
    var list = (Array.isArray(values) ? values : []).filter(function (v) { return v !== null && v !== undefined && String(v).trim() !== ''; });
    if (!list.length) return '<span class="system-muted">' + esc(empty || '暂无') + '</span>';
    return '<span class="system-chips">' + list.map(function (v) {
      return mono ? '<code class="system-chip-item">' + esc(v) + '</code>' : '<span class="system-chip-item">' + esc(v) + '</span>';
    }).join('') + '</span>';
  }
  // rows: lists of cells (HTML); headers: labels.
  function table(headers, rows, empty, attrs) {
    var head = '<thead><tr>' + headers.map(function (h) { return '<th>' + esc(h) + '</th>'; }).join('') + '</tr></thead>';
    var body = rows.length ? rows.map(function (r) {
      return '<tr>' + r.map(function (c, i) { return '<td data-label="' + esc(headers[i] || '') + '">' + c + '</td>'; }).join('') + '</tr>';
    }).join('') : '<tr><td class="system-table-empty" colspan="' + headers.length + '">' + esc(empty || '暂无数据') + '</td></tr>';
    return '<div class="system-table-wrap"' + (attrs || '') + '><table class="system-table">' + head + '<tbody>' + body + '</tbody></table></div>';
  }
  function emptyBox(title, detail) { return SystemWindow.emptyState(title, detail); }
  function barTone(p) { return p >= 90 ? 'off' : p >= 75 ? 'warn' : 'on'; }
  function usageBar(percent, label) {
    var n = num(percent);
    var w = isNaN(n) ? 0 : Math.min(100, Math.max(0, n));
    var line = label !== undefined ? '<div class="system-usage-line"><span>' + esc(label) + '</span><span>' + esc(fmtPercent(percent)) + '</span></div>' : '';
    return '<div class="system-usage">' + line + '<div class="system-usage-bar"><span class="tone-' + barTone(n) + '" style="width:' + w.toFixed(1) + '%"></span></div></div>';
  }
  function loadingBox(label) {
    return '<div class="system-loading" data-system-loading="1"><span class="system-spinner" aria-hidden="true"></span>' + esc(label) + '</div>';
  }
  function errorBox(message, reloadKey) {
    return '<div class="system-error-box" role="alert"><p>' + esc(message || '数据读取失败') + '</p>' +
      '<button type="button" class="system-button" data-system-reload-key="' + esc(reloadKey) + '">重新加载</button></div>';
  }
  function note(t) { return '<p class="system-note">' + esc(t) + '</p>'; }

  function GLYPH(body) {
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' + body + '</svg>';
  }
