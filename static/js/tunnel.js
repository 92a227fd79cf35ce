/* Vorna admin page: tunnels and managed tools. Picks a service (frpc, EasyTier,
   Cloudflare Tunnel) and one of its instances, edits and saves its configuration,
   runs, stops and restarts it, reads and clears its log, and downloads or updates
   the service's kernel. Text from the server or a tool is always escaped. One timer
   serves three polls (status, update, log) and runs only while the window shows. */
(function () {
  'use strict';

  var TU_NAMES = ['frpc', 'easytier', 'cloudflared'];
  var TU_LABELS = { frpc: 'FRPC', easytier: 'EasyTier', cloudflared: 'Cloudflare Tunnel' };
  var TU_DEFAULT_INSTANCE_ID = 'default';
  var TU_UPDATE_ACTIVE_STATES = ['checking', 'downloading', 'verifying', 'stopping', 'replacing', 'restarting'];
  var TU_STATUS_ACTIVE_POLL_MS = 2000;
  var TU_IDLE_POLL_MS = 30000;
  var TU_UPDATE_ACTIVE_POLL_MS = 1200;
  var TU_LOG_ACTIVE_POLL_MS = 2500;
  var TU_LOG_BYTES = 262144;
  var TU_UPDATE_TEXTS = {
    checking: '正在检查更新', downloading: '正在下载内核', verifying: '正在校验内核', stopping: '正在停止受影响实例',
    replacing: '正在替换内核文件', restarting: '正在重启受影响实例', healthy: '内核更新完成',
    up_to_date: '当前内核已是最新版本', rolled_back: '更新失败，已回滚到原版本', rollback_failed: '更新失败，回滚未完成',
    failed: '内核更新失败',
  };

  var st = {
    current: 'frpc',
    selected: {},      // service -> instance id
    lists: {},         // service -> [status]
    statuses: {},      // key -> status
    drafts: {},        // key -> form draft
    dirty: {},
    saving: {},
    acting: {},
    restarting: {},
    updates: {},       // service -> update record
    inited: false,
    listenersBound: false,
    loading: null,
    configOpen: false,
  };
  var poll = { due: { status: 0, update: 0, log: 0 }, timer: null, generation: 0, inFlight: false, running: false };
  var logs = { reading: {}, clearing: false, autoScroll: true, version: 0, shownKey: '', shownText: null };

  function $id(id) { return document.getElementById(id); }
  function enc(s) { return encodeURIComponent(s); }
  function tuKey(service, id) { return service + '::' + (id || TU_DEFAULT_INSTANCE_ID); }
  function label(service) { return TU_LABELS[service] || service; }
  function currentID() { return st.selected[st.current] || TU_DEFAULT_INSTANCE_ID; }
  function currentKey() { return tuKey(st.current, currentID()); }

  function normalize(service, s) {
    s = Object.assign({}, s || {});
    s.name = s.name || service;
    s.instance_id = s.instance_id || TU_DEFAULT_INSTANCE_ID;
    s.instance_name = s.instance_name || '实例1';
    s.enable = s.enable !== false;
    return s;
  }
  function placeholder(service, id) {
    return { name: service, instance_id: id || TU_DEFAULT_INSTANCE_ID, instance_name: '实例1', enable: true, configured: false, state: 'unconfigured' };
  }
  function statusOf(service, id) {
    return st.statuses[tuKey(service, id)] || placeholder(service, id);
  }
  function currentStatus() { return statusOf(st.current, currentID()); }
  function instancesOf(service) {
    var list = st.lists[service];
    return list && list.length ? list : [statusOf(service, TU_DEFAULT_INSTANCE_ID)];
  }
  function isActive(s) {
    return !!(s && (s.running || s.active || ['running', 'starting', 'stopping', 'restarting'].indexOf(s.state) >= 0));
  }
  function updateActive(service) {
    var u = st.updates[service];
    return !!(u && TU_UPDATE_ACTIVE_STATES.indexOf(u.state) >= 0);
  }
  function busy(key) { return !!(st.saving[key] || st.acting[key]) || updateActive(st.current); }
  function displayName(s) { return s.instance_name || s.instance_id; }

  function storeStatus(service, s) {
    s = normalize(service, s);
    st.statuses[tuKey(service, s.instance_id)] = s;
    var list = st.lists[service] || [];
    var found = false;
    list = list.map(function (x) {
      if (x.instance_id === s.instance_id) { found = true; return s; }
      return x;
    });
    if (!found) list.push(s);
    st.lists[service] = list;
    return s;
  }
  function storeList(service, list) {
    list = (list || []).map(function (s) { return normalize(service, s); });
    var keep = {};
    list.forEach(function (s) { keep[tuKey(service, s.instance_id)] = true; st.statuses[tuKey(service, s.instance_id)] = s; });
    Object.keys(st.statuses).forEach(function (k) {
      if (k.indexOf(service + '::') === 0 && !keep[k]) delete st.statuses[k];
    });
    st.lists[service] = list;
    var sel = st.selected[service];
    if (!sel || !list.some(function (s) { return s.instance_id === sel; })) {
      st.selected[service] = list.length ? list[0].instance_id : TU_DEFAULT_INSTANCE_ID;
    }
  }

  /* --- state texts --- */

  function tuStateInfo(s) {
    var state = s.state;
    if (st.restarting[tuKey(s.name, s.instance_id)]) state = 'restarting';
    if (state === 'restarting') return { text: '重启中', badge: 'default', tone: 'transition' };
    if (state === 'error') return { text: '异常', badge: 'warning', tone: 'error' };
    if (!s.configured) return { text: '未配置', badge: '', tone: 'stopped' };
    if (s.needs_apply) return { text: '未运行', badge: '', tone: 'stopped' };
    if (state === 'running') return { text: '运行中', badge: 'on', tone: 'running' };
    if (state === 'starting') return { text: '下载中 / 启动中', badge: 'default', tone: 'transition' };
    if (state === 'stopping') return { text: '停止中', badge: 'default', tone: 'transition' };
    return { text: '未运行', badge: '', tone: 'stopped' };
  }
  function tuHint(s) {
    var key = tuKey(s.name, s.instance_id);
    if (s.last_error) return s.last_error;
    if (s.configured && (st.restarting[key] || s.state === 'restarting')) return '隧道正在重启，正在等待新的隧道域名。';
    if (!s.configured) return '填写配置并保存后即可运行，配置会保存到当前实例。';
    if (s.needs_apply) return '配置已保存，但当前运行的进程仍使用旧配置，保存并应用或重启后生效。';
    var stopped = s.desired_state === 'stopped';
    if (s.auto_start === false && stopped) return '当前为停止状态，且未启用自动启动。';
    if (s.auto_start === false) return '当前未启用自动启动，程序重启后不会自动恢复运行。';
    if (stopped) return '当前为停止状态，配置已保存，下次程序启动会自动恢复运行。';
    if (s.state === 'starting') return '正在准备依赖并启动 guard，首次下载可能需要一些时间。';
    if (s.name === 'cloudflared') return '';
    return '配置文件默认只保存当前实例；每个实例的配置和日志相互独立。';
  }
  function serviceTone(service) {
    var list = instancesOf(service);
    var tones = list.map(function (s) { return tuStateInfo(s).tone; });
    if (tones.indexOf('running') >= 0) return { tone: 'running', title: '至少一个实例正在运行' };
    if (tones.indexOf('transition') >= 0) return { tone: 'transition', title: '实例正在启动或停止' };
    if (tones.indexOf('error') >= 0) return { tone: 'error', title: '存在异常实例' };
    return { tone: 'stopped', title: list.length > 1 ? list.length + ' 个实例均未运行' : '实例未运行' };
  }
  function tuUpdateStateText(state) { return TU_UPDATE_TEXTS[state] || '尚未执行内核更新'; }
  function tuSize(n) {
    n = Number(n) || 0;
    if (n <= 0) return '';
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MB';
    return (n / 1024 / 1024 / 1024).toFixed(2) + ' GB';
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function tuTime(text) {
    var d = new Date(text || '');
    if (!text || isNaN(d.getTime()) || d.getFullYear() <= 1) return '';
    var y = String(d.getFullYear());
    while (y.length < 4) y = '0' + y;
    return y + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  /* --- drawing --- */

  function setHidden(el, hidden) {
    if (!el) return;
    el.classList.toggle('hidden', !!hidden);
  }

  function renderTabs() {
    document.querySelectorAll('#panel-tunnel .tunnel-subtab').forEach(function (b) {
      var service = b.getAttribute('data-tunnel');
      b.classList.toggle('active', service === st.current);
      b.setAttribute('aria-selected', service === st.current ? 'true' : 'false');
      var t = serviceTone(service);
      var dot = $id('tunnel-dot-' + service);
      if (dot) dot.className = 'tunnel-subtab-dot ' + t.tone;
      b.title = t.title;
    });
    var box = $id('tuInstanceTabs');
    if (!box) return;
    var list = instancesOf(st.current);
    var locked = updateActive(st.current);
    var html = list.map(function (s, i) {
      var info = tuStateInfo(s);
      var name = s.instance_name || ('实例' + (i + 1));
      var active = s.instance_id === currentID();
      return '<span class="tunnel-instance-tab' + (active ? ' active' : '') + '">' +
        '<button type="button" role="tab" class="tunnel-instance-tab-label" data-tu-instance="' + esc(s.instance_id) + '"' +
        ' aria-selected="' + (active ? 'true' : 'false') + '" title="' + esc(name + ' · ' + info.text) + '"' + (locked ? ' disabled' : '') + '>' +
        '<span class="tunnel-instance-tab-dot ' + info.tone + '"></span>' + esc(name) + '</button>' +
        (list.length > 1 ? '<button type="button" class="tunnel-instance-tab-close" data-tu-delete="' + esc(s.instance_id) + '" title="删除实例" aria-label="删除实例"' + (locked ? ' disabled' : '') + '>×</button>' : '') +
        '</span>';
    }).join('');
    html += '<button type="button" class="tunnel-instance-tab-add" data-tu-add="1" title="添加实例" aria-label="添加实例"' + (locked ? ' disabled' : '') + '>+</button>';
    box.innerHTML = html;
  }

  function renderStatus() {
    var s = currentStatus();
    var key = currentKey();
    var info = tuStateInfo(s);
    var badge = $id('tuStateBadge');
    if (badge) {
      badge.textContent = info.text;
      badge.className = 'badge' + (info.badge ? ' ' + info.badge : '');
    }
    $id('tuGuardPid').textContent = s.guard_pid ? String(s.guard_pid) : '-';
    $id('tuChildPid').textContent = s.child_pid ? String(s.child_pid) : '-';
    $id('tuConfigPath').textContent = s.config_path || '-';
    var urlItem = $id('tuPublicURLItem');
    setHidden(urlItem, st.current !== 'cloudflared');
    var url = $id('tuPublicURL');
    var restarting = !!st.restarting[key] || s.state === 'restarting';
    if (st.current === 'cloudflared') {
      if (s.state === 'running' && s.cloudflare_active_url && !restarting && /^https?:\/\//i.test(s.cloudflare_active_url)) {
        url.innerHTML = '<a href="' + esc(s.cloudflare_active_url) + '" target="_blank" rel="noopener noreferrer" title="打开隧道域名">' + esc(s.cloudflare_active_url) + '</a>';
      } else if (s.state === 'running' || s.state === 'starting' || restarting) {
        url.textContent = '正在获取隧道域名...';
      } else {
        url.textContent = '-';
      }
    }
    $id('tuStatusHint').textContent = tuHint(s);
    $id('tuConfigTitle').textContent = label(st.current) + ' 配置 · ' + displayName(s);
    var when = tuTime(s.updated_at);
    $id('tuUpdatedAt').textContent = when ? '更新于 ' + when : '';
    renderControls();
  }

  function renderControls() {
    var s = currentStatus();
    var key = currentKey();
    var locked = busy(key);
    var restarting = !!st.restarting[key] || s.state === 'restarting';
    var stopping = s.state === 'stopping';
    var runningish = ['running', 'starting', 'stopping'].indexOf(s.state) >= 0;
    ['tuSaveBtn', 'tuApplyBtn', 'tuAutoStart'].forEach(function (id) { $id(id).disabled = locked; });
    var run = $id('tuRunToggleBtn');
    run.textContent = stopping ? '停止中...' : restarting ? '重启中...' : runningish ? '停止' : '运行';
    run.disabled = locked || stopping || restarting;
    var restart = $id('tuRestartBtn');
    restart.textContent = restarting ? '重启中...' : '重启';
    restart.disabled = locked || restarting || !s.configured;
    $id('tuClearLogBtn').disabled = logs.clearing || locked;
  }

  function renderForm() {
    var s = currentStatus();
    var key = currentKey();
    var d = st.drafts[key];
    var cf = st.current === 'cloudflared';
    setHidden($id('tuTomlConfig'), cf);
    setHidden($id('tuCloudflareConfig'), !cf);
    $id('tuConfigText').value = d ? d.config_text : (s.config_text || '');
    var mode = d ? d.cloudflare_mode : (s.cloudflare_mode === 'quick' ? 'quick' : 'named');
    $id('tuCloudflareMode').value = mode;
    $id('tuCloudflareToken').value = d ? d.cloudflare_token : '';
    $id('tuCloudflareToken').placeholder = s.cloudflare_token_configured ? '已配置，留空保留当前 Token' : '粘贴 Cloudflare Tunnel Token';
    $id('tuCloudflareURL').value = d ? d.cloudflare_url : (s.cloudflare_url || '');
    $id('tuAutoStart').checked = d ? d.auto_start : s.auto_start !== false;
    renderCloudflareGroups();
  }
  function renderCloudflareGroups() {
    var quick = $id('tuCloudflareMode').value === 'quick';
    setHidden($id('tuCloudflareTokenGroup'), quick);
    setHidden($id('tuCloudflareURLGroup'), !quick);
  }

  function renderConfigOpen() {
    setHidden($id('tuConfigBody'), !st.configOpen);
    $id('tuConfigToggle').setAttribute('aria-expanded', st.configOpen ? 'true' : 'false');
    $id('tuConfigToggleState').textContent = st.configOpen ? '收起' : '展开';
  }

  function renderUpdate() {
    var u = st.updates[st.current];
    var active = updateActive(st.current);
    var btn = $id('tuUpdateKernelBtn');
    var lbl = $id('tuUpdateKernelLabel');
    if (active) {
      lbl.textContent = '更新中';
      btn.title = '内核更新进行中';
    } else if (u && u.kernel_present) {
      lbl.textContent = '更新内核';
      btn.title = '更新当前服务内核';
    } else {
      lbl.textContent = '下载内核';
      btn.title = '下载当前服务内核';
    }
    btn.disabled = active;
    var box = $id('tuUpdateProgress');
    if (!u || u.state === 'idle') { setHidden(box, true); return; }
    setHidden(box, false);
    var pct = Math.max(0, Math.min(100, Math.round(Number(u.progress) || 0)));
    $id('tuUpdateMessage').textContent = u.message || tuUpdateStateText(u.state);
    $id('tuUpdatePercent').textContent = pct + '%';
    $id('tuUpdateProgressFill').style.width = pct + '%';
    $id('tuUpdateProgressBar').setAttribute('aria-valuenow', String(pct));
    var parts = [];
    var versions = [];
    if (u.current_version) versions.push('当前 ' + u.current_version);
    if (u.target_version) versions.push('目标 ' + u.target_version);
    if (versions.length) parts.push(versions.join(' · '));
    if (Number(u.downloaded) > 0) parts.push('已下载 ' + tuSize(u.downloaded) + (Number(u.total) > 0 ? ' / ' + tuSize(u.total) : ''));
    if (Number(u.instances) > 0) parts.push('影响 ' + u.instances + ' 个实例');
    if (u.error) parts.push(u.error);
    $id('tuUpdateDetail').textContent = parts.join(' · ');
  }

  function renderAll(withForm) {
    renderTabs();
    renderStatus();
    if (withForm) renderForm();
    renderUpdate();
    renderConfigOpen();
  }

  /* --- drafts --- */

  function collectForm() {
    return {
      config_text: $id('tuConfigText').value,
      cloudflare_mode: $id('tuCloudflareMode').value === 'quick' ? 'quick' : 'named',
      cloudflare_token: $id('tuCloudflareToken').value,
      cloudflare_url: $id('tuCloudflareURL').value,
      auto_start: $id('tuAutoStart').checked,
    };
  }
  function keepDraft() {
    var key = currentKey();
    if (st.dirty[key]) st.drafts[key] = collectForm();
  }
  function markDirty() {
    var key = currentKey();
    st.dirty[key] = true;
    st.drafts[key] = collectForm();
  }
  function tuCollect(apply) {
    var f = collectForm();
    var body = { auto_start: f.auto_start, apply: !!apply };
    if (st.current === 'cloudflared') {
      body.cloudflare_mode = f.cloudflare_mode;
      body.cloudflare_auth_mode = 'token';
      body.cloudflare_token = f.cloudflare_token;
      body.cloudflare_url = f.cloudflare_url;
    } else {
      body.config_text = f.config_text;
    }
    return body;
  }

  /* --- loading --- */

  function loadService(service) {
    return api('/tunnels/' + enc(service) + '/instances').then(function (d) {
      storeList(service, (d && d.instances) || []);
    }, function (e) {
      if (e && e.status === 404) {
        return api('/tunnels/' + enc(service)).then(function (d) { storeList(service, d && d.tunnel ? [d.tunnel] : []); });
      }
      throw e;
    });
  }
  function loadAll(withForm, first) {
    if (st.loading) return st.loading;
    var failure = null;
    st.loading = Promise.all(TU_NAMES.map(function (service) {
      return loadService(service).catch(function (e) { if (!failure) failure = e; });
    })).then(function () {
      st.loading = null;
      if (failure && withForm) {
        Dialog.alert((failure && failure.message) || (first ? '隧道实例加载失败' : '隧道状态刷新失败'));
      }
      renderAll(withForm);
    });
    return st.loading;
  }
  function tuLoadAll() { return loadAll(true, true); }

  function readUpdate(silent) {
    var service = st.current;
    return api('/tunnels/' + enc(service) + '/update').then(function (d) {
      setUpdate(service, d && d.update);
    }, function (e) {
      if (!silent) Dialog.alert((e && e.message) || '请求失败');
    });
  }
  function setUpdate(service, u) {
    if (!u) return;
    var was = updateActive(service);
    st.updates[service] = u;
    if (was && !updateActive(service)) tuPollSoon('status');
    if (service === st.current) { renderUpdate(); renderTabs(); renderControls(); }
  }

  /* --- polling --- */

  function panelVisible() {
    if (document.hidden) return false;
    var panel = $id('panel-tunnel');
    if (!panel || panel.hidden || panel.classList.contains('hidden')) return false;
    var host = panel.closest('.desktop-window');
    if (host) {
      if (host.classList.contains('is-minimized') || host.getAttribute('aria-hidden') === 'true') return false;
      var w = window.WindowManager && typeof WindowManager.get === 'function' ? WindowManager.get('tunnel') : null;
      if (w && (w.closing || (typeof w.isMinimized === 'function' && w.isMinimized()))) return false;
    }
    var r = panel.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function anyActive() {
    return TU_NAMES.some(function (service) { return instancesOf(service).some(isActive); });
  }
  function dueTimes() {
    var now = Date.now();
    var out = { status: poll.due.status, update: poll.due.update };
    if (isActive(currentStatus()) && !$id('tuLogs').closest('.hidden')) out.log = poll.due.log;
    Object.keys(out).forEach(function (k) { if (out[k] === undefined) delete out[k]; });
    return { now: now, due: out };
  }
  function schedule() {
    if (poll.timer) { clearTimeout(poll.timer); poll.timer = null; }
    if (!poll.running || poll.inFlight) return;
    var d = dueTimes();
    var next = Infinity;
    Object.keys(d.due).forEach(function (k) { next = Math.min(next, d.due[k]); });
    if (next === Infinity) return;
    var gen = poll.generation;
    poll.timer = setTimeout(function () { tick(gen); }, Math.max(0, next - d.now));
  }
  function tick(gen) {
    poll.timer = null;
    if (gen !== poll.generation || !poll.running) return;
    if (!panelVisible()) { stopPolling(); return; }
    var d = dueTimes();
    var jobs = [];
    if (d.due.status !== undefined && d.due.status <= d.now) {
      jobs.push(loadAll(false, false).then(function () {
        poll.due.status = Date.now() + (anyActive() ? TU_STATUS_ACTIVE_POLL_MS : TU_IDLE_POLL_MS);
        if (isActive(currentStatus())) poll.due.log = Math.min(poll.due.log, Date.now() + TU_LOG_ACTIVE_POLL_MS);
      }));
    }
    if (d.due.update !== undefined && d.due.update <= d.now) {
      jobs.push(readUpdate(true).then(function () {
        poll.due.update = Date.now() + (updateActive(st.current) ? TU_UPDATE_ACTIVE_POLL_MS : TU_IDLE_POLL_MS);
      }));
    }
    if (d.due.log !== undefined && d.due.log <= d.now) {
      jobs.push(tuRefreshLogs(true).then(function () { poll.due.log = Date.now() + TU_LOG_ACTIVE_POLL_MS; }));
    }
    poll.inFlight = true;
    Promise.all(jobs.map(function (j) { return j.catch(function () {}); })).then(function () {
      poll.inFlight = false;
      if (gen === poll.generation) schedule();
    });
  }
  function startPolling() {
    poll.generation++;
    poll.running = true;
    poll.inFlight = false;
    var now = Date.now();
    poll.due = { status: now, update: now, log: now };
    if (!panelVisible()) { stopPolling(); return; }
    schedule();
  }
  function stopPolling() {
    poll.running = false;
    poll.generation++;
    if (poll.timer) { clearTimeout(poll.timer); poll.timer = null; }
  }
  function tuPollSoon(kind) {
    var at = Date.now() + 50;
    if (poll.due[kind] === undefined || poll.due[kind] > at) poll.due[kind] = at;
    if (poll.running) schedule();
  }

  /* --- entering, leaving, selecting --- */

  function bindListeners() {
    if (st.listenersBound) return;
    st.listenersBound = true;
    document.addEventListener('visibilitychange', function () {
      if (!st.visiting) return;
      if (document.hidden) stopPolling();
      else startPolling();
    });
    window.addEventListener('window:statechange', function (ev) {
      if (!st.visiting) return;
      var detail = ev.detail || {};
      if (detail.id === 'tunnel' && detail.type === 'restore') { startPolling(); return; }
      if (poll.running && !panelVisible()) stopPolling();
      else if (!poll.running && panelVisible()) startPolling();
    });
  }
  function bindInputs() {
    ['tuConfigText', 'tuCloudflareToken', 'tuCloudflareURL'].forEach(function (id) { $id(id).addEventListener('input', markDirty); });
    $id('tuCloudflareMode').addEventListener('change', function () { renderCloudflareGroups(); markDirty(); });
    $id('tuAutoStart').addEventListener('change', markDirty);
    var logView = $id('tuLogs');
    logView.addEventListener('scroll', function () {
      logs.autoScroll = logView.scrollHeight - logView.scrollTop - logView.clientHeight <= 24;
    });
    $id('tuInstanceTabs').addEventListener('click', function (ev) {
      var t = ev.target.closest('button');
      if (!t || t.disabled) return;
      if (t.hasAttribute('data-tu-add')) tuAddInstance();
      else if (t.hasAttribute('data-tu-delete')) tuDeleteInstance(t.getAttribute('data-tu-delete'));
      else if (t.hasAttribute('data-tu-instance')) tuSelectInstance(t.getAttribute('data-tu-instance'));
    });
  }

  function tuInit() {
    bindListeners();
    st.visiting = true;
    st.configOpen = false;
    renderConfigOpen();
    var loaded;
    if (!st.inited) {
      st.inited = true;
      bindInputs();
      loaded = tuLoadAll();
    } else {
      loaded = loadAll(true, false);
    }
    renderAll(true);
    return loaded.then(function () {
      readUpdate(true);
      startPolling();
      tuRefreshLogs(true);
    });
  }
  function tuLeave() {
    keepDraft();
    st.visiting = false;
    logs.version++;
    stopPolling();
  }

  function resetLogView() {
    logs.version++;
    logs.autoScroll = true;
    logs.shownKey = '';
    logs.shownText = null;
    $id('tuLogs').textContent = '暂无日志';
  }

  function tuSelect(service) {
    if (TU_NAMES.indexOf(service) < 0) return Promise.resolve();
    keepDraft();
    st.current = service;
    st.configOpen = false;
    resetLogView();
    renderAll(true);
    return loadService(service).catch(function (e) { Dialog.alert((e && e.message) || '隧道实例加载失败'); }).then(function () {
      if (st.current !== service) return;
      renderAll(true);
      tuRefreshLogs(true);
      readUpdate(true);
      tuPollSoon('status');
    });
  }
  function tuSelectInstance(id) {
    keepDraft();
    var service = st.current;
    st.selected[service] = id;
    st.configOpen = false;
    resetLogView();
    renderAll(true);
    return loadService(service).catch(function () {}).then(function () {
      if (st.current !== service) return;
      renderAll(true);
      tuRefreshLogs(true);
    });
  }
  function tuToggleConfig() {
    st.configOpen = !st.configOpen;
    renderConfigOpen();
  }

  /* --- saving and running --- */

  function instancePath(service, id, tail) {
    return '/tunnels/' + enc(service) + '/instances/' + enc(id || TU_DEFAULT_INSTANCE_ID) + (tail || '');
  }

  function tuSave(apply, silent) {
    var service = st.current, id = currentID(), key = tuKey(service, id);
    if (st.saving[key]) return Promise.resolve(false);
    st.saving[key] = true;
    renderControls();
    return api(instancePath(service, id, '/config'), 'PUT', tuCollect(apply)).then(function (d) {
      if (d && d.tunnel) storeStatus(service, d.tunnel);
      delete st.drafts[key];
      delete st.dirty[key];
      st.saving[key] = false;
      if (st.current === service && currentID() === id) renderAll(true); else renderTabs();
      if (!silent) toast(apply ? '配置已保存并应用' : '配置已保存');
      if (apply) tuRefreshLogs(true);
      tuPollSoon('status');
      return true;
    }, function (e) {
      st.saving[key] = false;
      renderControls();
      Dialog.alert((e && e.message) || '请求失败');
      return false;
    });
  }

  function tuAction(action) {
    var service = st.current, id = currentID(), key = tuKey(service, id);
    if (st.acting[key]) return Promise.resolve();
    st.acting[key] = true;
    renderControls();
    return api(instancePath(service, id, '/' + action), 'POST').then(function (d) {
      var s = d && d.tunnel ? storeStatus(service, d.tunnel) : statusOf(service, id);
      st.acting[key] = false;
      renderAll(false);
      toast(label(service) + ' ' + displayName(s) + (action === 'start' ? ' 已启动' : action === 'stop' ? ' 已停止' : ' 已重启'));
      tuRefreshLogs(true);
      tuPollSoon('status');
      tuPollSoon('log');
    }, function (e) {
      st.acting[key] = false;
      renderControls();
      Dialog.alert((e && e.message) || '请求失败');
    });
  }

  function tuToggleRun() {
    var s = currentStatus();
    if (['running', 'starting', 'stopping'].indexOf(s.state) >= 0) return tuAction('stop');
    return tuSave(false, true).then(function (ok) { if (ok) return tuAction('start'); });
  }

  function tuRestart() {
    var service = st.current, id = currentID(), key = tuKey(service, id);
    if (st.saving[key] || st.acting[key]) return Promise.resolve();
    return tuSave(false, true).then(function (ok) {
      if (!ok) return;
      st.restarting[key] = true;
      renderAll(false);
      return tuAction('restart').then(function () {
        st.restarting[key] = false;
        if (!st.statuses[key]) return loadService(service).then(function () { renderAll(false); });
        renderAll(false);
      });
    });
  }

  /* --- instances --- */

  function tuAddInstance() {
    var service = st.current, key = currentKey();
    if (st.saving[key] || st.acting[key] || updateActive(service)) return Promise.resolve();
    keepDraft();
    return api('/tunnels/' + enc(service) + '/instances', 'POST', { instance_name: '' }).then(function (d) {
      if (!d || !d.tunnel) throw new Error('新增实例失败');
      var s = storeStatus(service, d.tunnel);
      st.selected[service] = s.instance_id;
      st.configOpen = false;
      resetLogView();
      renderAll(true);
      toast(label(service) + ' ' + displayName(s) + ' 已添加');
    }).catch(function (e) { Dialog.alert((e && e.message) || '新增实例失败'); });
  }

  function tuDeleteInstance(id) {
    var service = st.current, key = currentKey();
    if (st.saving[key] || st.acting[key] || updateActive(service)) return Promise.resolve();
    var list = instancesOf(service);
    if (list.length <= 1) { toast('至少保留一个实例', 'error'); return Promise.resolve(); }
    var s = statusOf(service, id);
    var name = displayName(s);
    var ask = null;
    if (isActive(s)) ask = '实例「' + name + '」正在运行。确认后将先停止实例，再删除其配置和日志文件。';
    else if (s.configured) ask = '实例「' + name + '」已有配置。确认删除其配置和日志文件吗？';
    var confirmed = ask ? Dialog.confirm(ask, { host: dialogHost('panel-tunnel'), title: '删除实例', danger: true, okText: '删除' }) : Promise.resolve(true);
    return confirmed.then(function (ok) {
      if (!ok) return;
      return api(instancePath(service, id), 'DELETE').then(function () {
        var index = list.findIndex(function (x) { return x.instance_id === id; });
        delete st.statuses[tuKey(service, id)];
        delete st.drafts[tuKey(service, id)];
        delete st.dirty[tuKey(service, id)];
        st.lists[service] = list.filter(function (x) { return x.instance_id !== id; });
        if (st.selected[service] === id) {
          var rest = st.lists[service];
          var next = rest[index] || rest[index - 1] || rest[0];
          st.selected[service] = next ? next.instance_id : TU_DEFAULT_INSTANCE_ID;
        }
        st.configOpen = false;
        resetLogView();
        renderAll(true);
        toast(label(service) + ' ' + name + ' 已删除');
        return loadService(service).then(function () { if (st.current === service) renderAll(true); });
      });
    }).catch(function (e) { Dialog.alert((e && e.message) || '请求失败'); });
  }

  /* --- logs --- */

  function tuRefreshLogs(silent) {
    var service = st.current, id = currentID(), key = tuKey(service, id);
    if (logs.reading[key] || logs.clearing) return Promise.resolve();
    logs.reading[key] = true;
    var version = logs.version;
    return api(instancePath(service, id, '/logs?max_bytes=' + TU_LOG_BYTES)).then(function (d) {
      logs.reading[key] = false;
      if (version !== logs.version || key !== currentKey()) return;
      var text = (d && d.logs) || '';
      if (!text) text = '暂无日志';
      if (logs.shownKey === key && logs.shownText === text) return;
      var view = $id('tuLogs');
      view.textContent = text;
      logs.shownKey = key;
      logs.shownText = text;
      if (logs.autoScroll) view.scrollTop = view.scrollHeight;
    }, function (e) {
      logs.reading[key] = false;
      if (silent === true || version !== logs.version || key !== currentKey()) return;
      $id('tuLogs').textContent = (e && e.message) || '日志读取失败';
      logs.shownText = null;
    });
  }

  function tuClearLogs() {
    var service = st.current, id = currentID(), key = currentKey();
    if (logs.clearing || busy(key)) return Promise.resolve();
    var name = displayName(currentStatus());
    return Dialog.confirm('确定清空 ' + label(service) + ' 的「' + name + '」日志吗？当前日志和轮转历史会被清空，此操作不可恢复。',
      { host: dialogHost('panel-tunnel'), title: '清空日志', danger: true, okText: '清空' }).then(function (ok) {
      if (!ok || st.current !== service || currentID() !== id) return;
      logs.clearing = true;
      renderControls();
      return api(instancePath(service, id, '/logs'), 'DELETE').then(function () {
        logs.clearing = false;
        resetLogView();
        renderControls();
        toast(label(service) + ' ' + name + ' 日志已清空');
      }, function (e) {
        logs.clearing = false;
        renderControls();
        Dialog.alert((e && e.message) || '请求失败');
      });
    });
  }

  /* --- kernel update --- */

  function tuStartKernelUpdate() {
    var service = st.current;
    if (updateActive(service)) return Promise.resolve();
    var present = !!(st.updates[service] && st.updates[service].kernel_present);
    return api('/tunnels/' + enc(service) + '/update', 'POST').then(function (d) {
      setUpdate(service, d && d.update);
      toast(label(service) + (present ? ' 已开始更新内核' : ' 已开始下载内核'));
      return readUpdate(true).then(function () {
        tuPollSoon('update');
        tuPollSoon('status');
        tuPollSoon('log');
      });
    }, function (e) {
      if (e && e.status === 409) {
        return readUpdate(true).then(function () { toast('内核更新正在进行中', 'error'); });
      }
      Dialog.alert((e && e.message) || '请求失败');
    });
  }

  WindowModules.publish('tunnel', {
    tuInit: tuInit,
    tuLeave: tuLeave,
    tuLoadAll: tuLoadAll,
    tuSelect: tuSelect,
    tuSelectInstance: tuSelectInstance,
    tuAddInstance: tuAddInstance,
    tuDeleteInstance: tuDeleteInstance,
    tuStartKernelUpdate: tuStartKernelUpdate,
    tuToggleConfig: tuToggleConfig,
    tuSave: tuSave,
    tuToggleRun: tuToggleRun,
    tuRestart: tuRestart,
    tuClearLogs: tuClearLogs,
    tuRefreshLogs: tuRefreshLogs,
    tuPollSoon: tuPollSoon,
  });
})();
