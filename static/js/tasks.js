/* Vorna admin page: task center (page global TaskCenter). Mirrors the server's task list,
   lets browser-side work (uploads, copies, moves) create and drive tasks, announces
   changes as `taskcenter:update`, and shows the queue in the "task-center" window. */
(function () {
  'use strict';

  var WINDOW_ID = 'task-center';
  // Line icons drawn in the current text colour, wherever they are shown (the window's
  // title, its taskbar button, the list).
  function glyph(body) {
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }
  var ICON = {
    queue: glyph('<path d="M7 4v14M4 15l3 3 3-3M17 20V6M14 9l3-3 3 3"/>'),
    upload: glyph('<path d="M12 15V4M8 8l4-4 4 4M4 14v5h16v-5"/>'),
    download: glyph('<path d="M12 4v11M8 11l4 4 4-4M4 14v5h16v-5"/>'),
    copy: glyph('<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3"/>'),
    move: glyph('<path d="M12 3v18M3 12h18M9 6l3-3 3 3M9 18l3 3 3-3M6 9l-3 3 3 3M18 9l3 3-3 3"/>'),
    task: glyph('<path d="M6 3h9l3 3v15H6z"/><path d="M9 10h6M9 14h6M9 18h4"/>'),
    cancel: glyph('<path d="M6 6l12 12M18 6L6 18"/>'),
    remove: glyph('<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>'),
    success: glyph('<path d="M5 12l5 5 9-10"/>'),
  };
  var KIND_LABEL = { upload: '上传', download: '下载', copy: '复制', move: '移动' };
  var EMPTY = { active: '当前没有进行中的任务', completed: '暂无已完成的任务', failed: '暂无失败或已取消的任务', all: '暂无任务记录' };

  var tc = {
    tasks: new Map(), cancelRequests: new Set(), pollTimer: null, refreshPromise: null,
    windowVisible: false, view: null, filter: 'active', lastSignature: '', lastError: '',
    initialized: false, started: false,
  };

  function num(v) { var n = Number(v); return isFinite(n) && n > 0 ? n : 0; }
  function normalize(t) {
    if (!t || typeof t !== 'object' || !t.id) return null;
    var out = Object.assign({}, t);
    out.id = String(t.id);
    out.kind = t.kind || 'task';
    out.title = t.title || '任务';
    out.state = t.state || 'running';
    out.subtitle = t.subtitle || '';
    out.unit = t.unit || '';
    out.error = t.error || '';
    ['current', 'total', 'created_unix', 'updated_unix', 'finished_unix'].forEach(function (k) { out[k] = num(t[k]); });
    out.percent = Math.min(100, num(t.percent));
    return out;
  }
  function isActive(t) { return !!t && (t.state === 'queued' || t.state === 'running'); }
  function api(path, method, body) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('请求失败'));
    return window.api(path, method, body);
  }
  function anyActive() { var a = false; tc.tasks.forEach(function (t) { if (isActive(t)) a = true; }); return a; }
  function period() {
    var act = anyActive();
    if (document.hidden || !tc.windowVisible) return act ? 5000 : 30000;
    return act ? 1000 : 5000;
  }

  function announce() {
    var list = Array.from(tc.tasks.values());
    var sig = JSON.stringify(list.map(function (t) {
      return [t.id, t.state, t.current, t.total, t.percent, t.title, t.subtitle, t.error, t.updated_unix];
    }));
    if (sig === tc.lastSignature) return;
    tc.lastSignature = sig;
    try {
      window.dispatchEvent(new CustomEvent('taskcenter:update', { detail: { active: list.filter(isActive).length, tasks: list } }));
    } catch (e) { console.error('[task-center] update event', e); }
    render();
  }

  function upsert(raw, quiet) {
    var t = normalize(raw);
    if (!t) return null;
    tc.tasks.set(t.id, t);
    if (isActive(t)) tc.cancelRequests.delete(t.id);
    else if (t.state === 'canceled') tc.cancelRequests.add(t.id);
    if (!quiet) announce();
    if (tc.started) schedulePoll(period());
    return t;
  }
  function replace(list) {
    var next = new Map();
    (list || []).forEach(function (raw) { var t = normalize(raw); if (t) next.set(t.id, t); });
    tc.tasks = next;
    Array.from(tc.cancelRequests).forEach(function (id) {
      var t = next.get(id);
      if (!t || !isActive(t)) tc.cancelRequests.delete(id);
    });
    announce();
  }

  function schedulePoll(delay) {
    if (!tc.started) return;
    if (tc.pollTimer) clearTimeout(tc.pollTimer);
    tc.pollTimer = setTimeout(function () {
      tc.pollTimer = null;
      refresh({ quiet: true }).catch(function () { return null; }).then(function () { schedulePoll(period()); });
    }, Math.max(0, delay));
  }

  function refresh(options) {
    if (tc.refreshPromise) return tc.refreshPromise;
    var quiet = !!(options && options.quiet);
    tc.refreshPromise = api('/tasks').then(function (data) {
      tc.lastError = '';
      replace((data && data.tasks) || []);
      return Array.from(tc.tasks.values());
    }, function (e) {
      tc.lastError = (e && e.message) || '任务列表加载失败';
      if (!quiet && isOpen() && typeof window.toast === 'function') window.toast(tc.lastError, 'error');
      return Array.from(tc.tasks.values());
    }).then(function (r) { tc.refreshPromise = null; return r; });
    return tc.refreshPromise;
  }

  function create(meta) {
    var m = meta || {};
    return api('/tasks', 'POST', {
      kind: m.kind || 'task', title: m.title || '任务', subtitle: m.subtitle || '',
      total: Math.max(0, Math.round(Number(m.total) || 0)), unit: m.unit || '',
    }).then(function (t) { return upsert(t); }, function (e) { console.error('[task-center:create]', e); return null; });
  }
  function update(id, patch) {
    if (!id) return Promise.resolve(null);
    return api('/tasks/' + encodeURIComponent(id), 'PATCH', patch || {}).then(function (t) { return upsert(t); }, function (e) {
      console.error('[task-center:update]', e);
      return null;
    });
  }
  function finish(id, state, patch) { return update(id, Object.assign({}, patch || {}, { state: state })); }
  function cancel(id) {
    tc.cancelRequests.add(String(id));
    return api('/tasks/' + encodeURIComponent(id) + '/cancel', 'POST', {}).then(function (t) { return upsert(t); });
  }
  function remove(id) {
    return api('/tasks/' + encodeURIComponent(id), 'DELETE').then(function () {
      tc.tasks.delete(String(id));
      tc.cancelRequests.delete(String(id));
      announce();
      return true;
    });
  }
  function clear() {
    return api('/tasks/clear', 'POST', {}).then(function (r) {
      refresh({ quiet: true });
      return (r && r.removed) || 0;
    });
  }
  function get(id) { return tc.tasks.get(String(id)) || null; }
  function summary() {
    var s = { total: 0, activeCount: 0, queuedCount: 0, runningCount: 0, successCount: 0, failedCount: 0, canceledCount: 0 };
    tc.tasks.forEach(function (t) {
      s.total++;
      if (isActive(t)) s.activeCount++;
      if (t.state === 'queued') s.queuedCount++;
      else if (t.state === 'running') s.runningCount++;
      else if (t.state === 'success') s.successCount++;
      else if (t.state === 'failed') s.failedCount++;
      else if (t.state === 'canceled') s.canceledCount++;
    });
    return s;
  }
  function isCancelRequested(id) {
    var t = tc.tasks.get(String(id));
    return tc.cancelRequests.has(String(id)) || (!!t && t.state === 'canceled');
  }
  function wm() { return window.WindowManager || null; }
  function isOpen() {
    var m = wm();
    var w = m && m.get ? m.get(WINDOW_ID) : null;
    return !!(w && w.element && !w.closing && !(w.isMinimized && w.isMinimized()));
  }

  /* ---------------------------------------------------------------- window */
  function h(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function fmtSize(n) {
    var v = Number(n) || 0;
    if (v < 1024) return Math.round(v) + ' B';
    if (v < Math.pow(1024, 2)) return (v / 1024).toFixed(1) + ' KB';
    if (v < Math.pow(1024, 3)) return (v / Math.pow(1024, 2)).toFixed(1) + ' MB';
    if (v < Math.pow(1024, 4)) return (v / Math.pow(1024, 3)).toFixed(2) + ' GB';
    return (v / Math.pow(1024, 4)).toFixed(2) + ' TB';
  }
  function amount(t) {
    if (t.unit === 'bytes') return fmtSize(t.current) + ' / ' + fmtSize(t.total);
    if (t.total > 0) return Math.round(t.current) + ' / ' + Math.round(t.total) + ' 个文件';
    return Math.round(t.current) + ' 个文件';
  }
  function percentOf(t) {
    var p = t.state === 'success' ? 100 : t.percent;
    if (t.state !== 'success' && !p && t.total > 0) p = t.current / t.total * 100;
    return Math.min(100, Math.max(0, p || 0));
  }
  function timeText(t) {
    var s = t.finished_unix || t.updated_unix || t.created_unix;
    if (!s) return '';
    try {
      return new Date(s * 1000).toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
    } catch (_) { return ''; }
  }
  function passes(t, f) {
    if (f === 'active') return isActive(t);
    if (f === 'completed') return t.state === 'success';
    if (f === 'failed') return t.state === 'failed' || t.state === 'canceled';
    return true;
  }
  function counts() {
    var c = { all: 0, active: 0, completed: 0, failed: 0 };
    tc.tasks.forEach(function (t) {
      c.all++;
      if (isActive(t)) c.active++;
      if (t.state === 'success') c.completed++;
      if (t.state === 'failed' || t.state === 'canceled') c.failed++;
    });
    return c;
  }

  function buildPanel() {
    var panel = h('div', 'task-center');
    var bar = h('div', 'task-center-toolbar');
    var tabs = h('div', 'task-center-tabs');
    tabs.setAttribute('role', 'tablist');
    [['all', '全部'], ['active', '进行中'], ['completed', '已完成'], ['failed', '失败']].forEach(function (x) {
      var b = h('button', 'task-center-tab');
      b.type = 'button';
      b.setAttribute('role', 'tab');
      b.setAttribute('data-task-filter', x[0]);
      b.title = x[1];
      if (x[0] === 'completed' || x[0] === 'failed') {
        var ic = h('span', 'task-center-tab-icon ' + (x[0] === 'completed' ? 'is-success' : 'is-danger'));
        ic.innerHTML = x[0] === 'completed' ? ICON.success : ICON.cancel;
        ic.setAttribute('aria-label', x[1]);
        b.appendChild(ic);
      } else {
        b.appendChild(h('span', 'task-center-tab-label', x[1]));
      }
      b.appendChild(h('span', 'task-center-tab-count', '0'));
      b.addEventListener('click', function () { tc.filter = x[0]; render(); });
      tabs.appendChild(b);
    });
    bar.appendChild(tabs);
    var actions = h('div', 'task-center-actions');
    var clr = h('button', 'task-center-icon-button');
    clr.type = 'button';
    clr.title = '清空历史';
    clr.setAttribute('aria-label', '清空历史');
    clr.setAttribute('data-task-action', 'clear');
    clr.innerHTML = ICON.remove;
    clr.addEventListener('click', onClear);
    actions.appendChild(clr);
    bar.appendChild(actions);
    panel.appendChild(bar);
    var list = h('div', 'task-center-list');
    list.setAttribute('role', 'list');
    list.addEventListener('click', onListClick);
    panel.appendChild(list);
    return { panel: panel, tabs: tabs, clear: clr, list: list };
  }

  function render() {
    var v = tc.view;
    if (!v || !document.body.contains(v.panel)) return;
    var c = counts();
    v.tabs.querySelectorAll('.task-center-tab').forEach(function (b) {
      var f = b.getAttribute('data-task-filter');
      var on = f === tc.filter;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.querySelector('.task-center-tab-count').textContent = String(c[f]);
    });
    var finished = false;
    tc.tasks.forEach(function (t) { if (!isActive(t)) finished = true; });
    v.clear.disabled = !finished;
    v.list.textContent = '';
    var shown = Array.from(tc.tasks.values()).filter(function (t) { return passes(t, tc.filter); });
    if (!shown.length) { v.list.appendChild(h('div', 'task-center-empty', EMPTY[tc.filter])); return; }
    shown.forEach(function (t) {
      var row = h('div', 'task-center-item');
      row.setAttribute('role', 'listitem');
      row.setAttribute('data-state', t.state);
      row.setAttribute('data-kind', t.kind);
      row.setAttribute('data-task-id', t.id);
      var label = KIND_LABEL[t.kind] || '任务';
      var ki = h('span', 'task-center-kind-icon');
      ki.innerHTML = ICON[KIND_LABEL[t.kind] ? t.kind : 'task'];
      ki.title = label;
      row.appendChild(ki);
      var main = h('div', 'task-center-main');
      var head = h('div', 'task-center-item-head');
      head.appendChild(h('span', 'task-center-item-title', t.title));
      var st = h('span', 'task-center-state');
      st.setAttribute('data-state', t.state);
      if (t.state === 'success' || t.state === 'failed') {
        st.classList.add('is-icon');
        st.innerHTML = t.state === 'success' ? ICON.success : ICON.cancel;
        st.title = t.state === 'success' ? '已完成' : '失败';
      } else {
        st.textContent = { queued: '等待中', running: '进行中', canceled: '已取消' }[t.state] || t.state;
      }
      head.appendChild(st);
      main.appendChild(head);
      main.appendChild(h('div', 'task-center-item-subtitle', t.subtitle || label));
      var pct = percentOf(t);
      var prog = h('div', 'task-center-progress');
      var pbar = h('div', 'task-center-progress-bar');
      var fill = h('div', 'task-center-progress-fill');
      fill.style.width = pct.toFixed(1) + '%';
      pbar.appendChild(fill);
      prog.appendChild(pbar);
      prog.appendChild(h('span', 'task-center-percent', Math.round(pct) + '%'));
      main.appendChild(prog);
      var meta = h('div', 'task-center-item-meta');
      meta.appendChild(h('span', 'task-center-amount', amount(t)));
      meta.appendChild(h('span', 'task-center-time', timeText(t)));
      main.appendChild(meta);
      if (t.error) main.appendChild(h('div', 'task-center-error', t.error));
      row.appendChild(main);
      var acts = h('div', 'task-center-item-actions');
      var b = h('button', 'task-center-icon-button' + (isActive(t) ? ' is-danger' : ''));
      b.type = 'button';
      b.setAttribute('data-task-action', isActive(t) ? 'cancel' : 'remove');
      b.setAttribute('data-task-id', t.id);
      b.title = isActive(t) ? '取消任务' : '删除记录';
      b.setAttribute('aria-label', b.title);
      b.innerHTML = isActive(t) ? ICON.cancel : ICON.remove;
      acts.appendChild(b);
      row.appendChild(acts);
      v.list.appendChild(row);
    });
  }

  function failToast(e) { if (typeof window.toast === 'function') window.toast((e && e.message) || '任务操作失败', 'error'); }
  function onListClick(ev) {
    var b = ev.target.closest('[data-task-action]');
    if (!b) return;
    var id = b.getAttribute('data-task-id');
    var t = get(id);
    if (!t) return;
    if (b.getAttribute('data-task-action') === 'cancel' && isActive(t)) {
      cancel(id).then(function () { schedulePoll(0); }, function (e) { failToast(e); schedulePoll(0); });
    } else if (b.getAttribute('data-task-action') === 'remove' && !isActive(t)) {
      remove(id).catch(failToast);
    }
  }
  function onClear() {
    var D = window.Dialog;
    var m = wm();
    var w = m && m.get ? m.get(WINDOW_ID) : null;
    var ask = D ? D.confirm('确定清空所有已结束的任务记录吗？', Object.assign({ danger: true, okText: '清空历史' }, w && w.element ? { host: w.element } : {})) : Promise.resolve(true);
    ask.then(function (ok) { if (ok) return clear(); }).catch(failToast);
  }

  function open() {
    tc.windowVisible = true;
    tc.filter = 'active';
    var m = wm();
    if (!m) return Promise.resolve(null);
    var existing = m.get(WINDOW_ID);
    if (existing) {
      m.restore(WINDOW_ID);
      m.focus(WINDOW_ID);
      render();
      refresh({ quiet: true });
      return Promise.resolve(existing);
    }
    tc.view = buildPanel();
    var win = m.open({
      id: WINDOW_ID, appId: WINDOW_ID, kind: 'task', title: '任务队列', icon: ICON.queue,
      window: { width: 360, height: 680, minWidth: 300, minHeight: 360, persist: false, placement: 'bottom-right' },
      content: tc.view.panel,
      onOpen: function () { render(); refresh({ quiet: true }); },
      onClose: function () { tc.view = null; tc.windowVisible = false; schedulePoll(period()); },
    });
    render();
    refresh({ quiet: true });
    return Promise.resolve(win);
  }
  function toggle() {
    var m = wm();
    var w = m && m.get ? m.get(WINDOW_ID) : null;
    if (w && w.closing) return Promise.resolve(w);
    if (w && isOpen()) return Promise.resolve(m.close(WINDOW_ID, 'taskbar-toggle'));
    return open();
  }

  function start() {
    init();
    if (tc.started) return;
    tc.started = true;
    schedulePoll(document.hidden ? period() : 0);
  }
  function stop() {
    tc.started = false;
    if (tc.pollTimer) clearTimeout(tc.pollTimer);
    tc.pollTimer = null;
  }
  function wake() {
    if (!tc.started) return;
    if (tc.windowVisible || anyActive()) schedulePoll(0); else schedulePoll(period());
  }
  function init() {
    if (tc.initialized) return;
    tc.initialized = true;
    window.addEventListener('focus', wake);
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) { if (tc.started) schedulePoll(period()); } else wake();
    });
    window.addEventListener('window:statechange', function (ev) {
      var d = ev.detail || {};
      var mine = d.id === WINDOW_ID || (Array.isArray(d.windows) && d.windows.some(function (w) { return w && w.id === WINDOW_ID; }));
      if (!mine) return;
      var was = tc.windowVisible;
      var now = isOpen();
      tc.windowVisible = now;
      if ((now && !was) || d.type === 'restore' || d.type === 'open') { if (tc.started) schedulePoll(0); }
      else if (!now && tc.started) schedulePoll(period());
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();

  window.TaskCenter = {
    start: start, stop: stop, create: create, update: update, finish: finish, cancel: cancel, remove: remove, clear: clear,
    refresh: refresh, get: get, summary: summary, isCancelRequested: isCancelRequested, isOpen: isOpen, toggle: toggle, open: open,
    tasks: function () { return Array.from(tc.tasks.values()); },
  };
})();
