  /* Part of the system window's wrapper: the services page (list, filters, sorting, the
     action menu, actions with their confirmations, the detail dialog). Its requests go
     through serviceHTTP, never the page's api(): an expired session shows as a failure of
     the page, not as a return to the login page. */

  function adminURL(p) { return typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL(p) : '/@admin' + p; }
  var SERVICE_LIST_API = '/api/system/services';
  var SERVICE_DETAIL_API = '/api/system/services/detail';
  var SERVICE_ACTION_API = '/api/system/services/action';
  var SERVICE_UNVERIFIED_MESSAGE = '操作请求已提交，但未能确认目前状态';
  var SERVICE_FRESH_MS = 2500;

  var STATUS_LABELS = { running: '运行中', stopped: '已停止', starting: '启动中', stopping: '停止中', paused: '已暂停', failed: '失败', unknown: '未知' };
  var STARTUP_LABELS = { automatic: '自动', 'automatic-delayed': '自动（延迟）', manual: '手动', disabled: '已禁用', unknown: '未知' };
  var SERVICE_STATUS_OPTIONS = [['', '全部状态']].concat(Object.keys(STATUS_LABELS).map(function (k) { return [k, STATUS_LABELS[k]]; }));
  var SERVICE_STARTUP_OPTIONS = [['', '全部启动类型']].concat(Object.keys(STARTUP_LABELS).map(function (k) { return [k, STARTUP_LABELS[k]]; }));
  var ACTION_ERRORS = { 400: '请求参数无效', 403: '权限不足', 404: '服务不存在', 409: '当前状态不允许该操作', 501: '当前平台不支持', 504: '操作确认超时' };
  var SORT_COLUMNS = [['display_name', '显示 / 内部名称'], ['status', '运行状态'], ['source', '来源'], ['pid', 'PID'], ['run_as', '运行账户'], ['startup_type', '启动类型']];
  var collator = (function () { try { return new Intl.Collator('zh-CN'); } catch (_) { return { compare: function (a, b) { return a < b ? -1 : a > b ? 1 : 0; } }; } })();

  function serviceHTTP(path, options) {
    var o = options || {};
    var init = { method: o.method || 'GET', credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (o.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.body);
    }
    return fetch(adminURL(path), init).then(function (res) {
      return res.text().then(function (body) {
        var payload = {};
        try {
          var parsed = JSON.parse(body);
          if (parsed && typeof parsed === 'object') payload = parsed;
        } catch (_) { payload = {}; }
        var msg = typeof payload.msg === 'string' && payload.msg ? payload.msg : typeof payload.message === 'string' ? payload.message : '';
        var err;
        if (res.status < 200 || res.status > 299) {
          err = new Error(msg || '服务请求失败（HTTP ' + res.status + '）');
          err.status = res.status;
          err.payload = payload;
          throw err;
        }
        if (payload.code !== undefined && payload.code !== 0) {
          err = new Error(msg || '服务请求失败');
          err.status = res.status;
          err.payload = payload;
          throw err;
        }
        return Object.prototype.hasOwnProperty.call(payload, 'data') ? payload.data : payload;
      });
    });
  }

  function serviceViews() { return SystemWindow.views().filter(function (v) { return v.main === 'services'; }); }
  function rerenderServices() { serviceViews().forEach(function (v) { SystemWindow.renderCurrent(v); }); }

  function loadServices(force) {
    var d = shared.data.services;
    if (!force && d && shared.lastLoad.services !== undefined && Date.now() - shared.lastLoad.services < SERVICE_FRESH_MS) return Promise.resolve(d);
    if (shared.pending.services) return shared.pending.services;
    shared.lastLoad.services = Date.now();
    shared.errors.services = '';
    shared.errors.servicesStatus = 0;
    var p = serviceHTTP(SERVICE_LIST_API).then(function (answer) {
      shared.data.services = answer && typeof answer === 'object' ? answer : {};
    }, function (err) {
      shared.errors.services = (err && err.message) || '服务数据读取失败';
      shared.errors.servicesStatus = err && err.status;
    }).then(function () {
      shared.pending.services = null;
      rerenderServices();
      return shared.data.services;
    });
    shared.pending.services = p;
    rerenderServices();
    return p;
  }

  function newServiceState() {
    return { search: '', statusFilter: '', startupFilter: '', sourceFilter: '', abnormalOnly: false, sortField: 'display_name', sortDirection: 'asc',
      actionBusy: new Set(), actionResult: null, menu: null, restoreScroll: null };
  }
  function svcState(view) { return view.services || (view.services = newServiceState()); }
  function serviceList() {
    var d = shared.data.services;
    return d && Array.isArray(d.services) ? d.services : [];
  }
  function lower(v, missing) {
    var s = v === null || v === undefined ? '' : String(v).trim().toLowerCase();
    return s || (missing || '');
  }
  function statusOf(it) { return lower(it.status, 'unknown'); }
  function startupOf(it) { return lower(it.startup_type, 'unknown'); }
  function serviceName(it) { return text(it.display_name || it.name || it.id, ''); }
  function sourceLabel(src) {
    var s = lower(src);
    if (!s) return '未知';
    if (s === 'windows_service' || s === 'windows') return 'Windows 服务';
    if (s === 'systemd' || s === 'linux') return 'systemd';
    if (s === 'launchd' || s === 'macos') return 'launchd';
    return String(src);
  }
  function startupTone(s) { return s === 'automatic' || s === 'automatic-delayed' ? 'on' : s === 'disabled' ? 'off' : s === 'unknown' ? 'warn' : 'info'; }
  function findService(id) { return serviceList().filter(function (s) { return String(s.id) === String(id); })[0] || null; }

  function serviceCapability(item, action) {
    var caps = item && item.capabilities && typeof item.capabilities === 'object' ? item.capabilities : {};
    var c = caps[action === 'set-startup' ? 'set_startup' : action];
    if (!c || typeof c !== 'object') return { available: false, reason: '当前服务不支持该操作' };
    return { available: c.available === true, reason: typeof c.reason === 'string' ? c.reason : '' };
  }

  function filtered(view) {
    var st = svcState(view);
    var q = st.search.trim().toLowerCase();
    var list = serviceList().filter(function (it) {
      if (q && lower(it.name).indexOf(q) < 0 && lower(it.display_name).indexOf(q) < 0) return false;
      if (st.statusFilter && statusOf(it) !== st.statusFilter) return false;
      if (st.startupFilter && startupOf(it) !== st.startupFilter) return false;
      if (st.sourceFilter && lower(it.source) !== st.sourceFilter) return false;
      if (st.abnormalOnly && statusOf(it) !== 'failed' && statusOf(it) !== 'unknown') return false;
      return true;
    });
    var field = st.sortField;
    var dir = st.sortDirection === 'desc' ? -1 : 1;
    function value(it) {
      if (field === 'display_name') return text(it.display_name || it.name, '') || null;
      if (field === 'pid') return has(it.pid) ? num(it.pid) : null;
      if (field === 'status') return statusOf(it);
      if (field === 'startup_type') return startupOf(it);
      return lower(it[field]) || null;
    }
    return list.slice().sort(function (a, b) {
      var x = value(a);
      var y = value(b);
      if (x === null && y === null) return dir * collator.compare(text(a.display_name || a.name, ''), text(b.display_name || b.name, ''));
      if (x === null) return 1;
      if (y === null) return -1;
      var c = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
      if (c === 0) c = collator.compare(text(a.display_name || a.name, ''), text(b.display_name || b.name, ''));
      return dir * c;
    });
  }

  function summaryCounts() {
    var d = shared.data.services || {};
    var s = d.summary && typeof d.summary === 'object' ? d.summary : {};
    var list = serviceList();
    function count(key, pred) {
      if (has(s[key])) return Math.max(0, Math.round(num(s[key])));
      return list.filter(pred).length;
    }
    return {
      total: count('total', function () { return true; }),
      running: count('running', function (x) { return statusOf(x) === 'running'; }),
      stopped: count('stopped', function (x) { return statusOf(x) === 'stopped'; }),
      abnormal: count('abnormal', function (x) { return statusOf(x) === 'failed' || statusOf(x) === 'unknown'; }),
      boot: count('boot_enabled', function (x) { return startupOf(x) === 'automatic' || startupOf(x) === 'automatic-delayed'; }),
    };
  }

  function renderServiceSummary(view) {
    var loaded = !!shared.data.services;
    var c = loaded ? summaryCounts() : null;
    function v(k) { return loaded ? fmtInteger(c[k]) : '读取中'; }
    return '<div class="system-summary-row system-services-summary">' +
      summaryCard('总数', v('total'), '', 'blue') + summaryCard('运行中', v('running'), '', 'green') + summaryCard('已停止', v('stopped'), '', 'teal') +
      summaryCard('异常', v('abnormal'), '', loaded ? (c.abnormal > 0 ? 'red' : 'green') : 'amber') +
      summaryCard('开机启动', v('boot'), '', loaded ? 'amber' : 'blue') +
      '<button type="button" class="system-refresh" data-system-refresh="1" title="' + esc(refreshTitle()) + '" aria-label="' + esc(refreshTitle()) + '">刷新</button></div>';
  }
  function refreshTitle() {
    var d = shared.data.services;
    return d && d.generated_at ? '刷新当前页面，更新于 ' + fmtDateTime(d.generated_at, '刚刚') : '刷新当前页面';
  }

  function options(list, current) {
    return list.map(function (o) { return '<option value="' + esc(o[0]) + '"' + (o[0] === current ? ' selected' : '') + '>' + esc(o[1]) + '</option>'; }).join('');
  }
  function renderToolbar(view) {
    var st = svcState(view);
    var seen = {};
    var sources = [];
    serviceList().forEach(function (it) {
      var k = lower(it.source);
      if (!k || seen[k]) return;
      seen[k] = true;
      sources.push([k, sourceLabel(it.source)]);
    });
    sources.sort(function (a, b) { return collator.compare(a[1], b[1]); });
    return '<div class="system-services-toolbar">' +
      '<label class="system-field"><span>搜索</span><span class="system-field-row"><button type="button" class="system-button" data-svc-reset="1" title="清除筛选并重置服务列表">重置</button>' +
      '<input type="search" data-svc-search="1" placeholder="搜索显示名称或内部名称" value="' + esc(st.search) + '"></span></label>' +
      '<label class="system-field"><span>运行状态</span><select data-svc-filter="statusFilter">' + options(SERVICE_STATUS_OPTIONS, st.statusFilter) + '</select></label>' +
      '<label class="system-field"><span>启动类型</span><select data-svc-filter="startupFilter">' + options(SERVICE_STARTUP_OPTIONS, st.startupFilter) + '</select></label>' +
      '<label class="system-field"><span>来源</span><select data-svc-filter="sourceFilter">' + options([['', '全部来源']].concat(sources), st.sourceFilter) + '</select></label>' +
      '<label class="system-field"><span>异常范围</span><span class="system-check"><input type="checkbox" data-svc-abnormal="1"' + (st.abnormalOnly ? ' checked' : '') +
      '> 仅看失败和未知</span></label></div>';
  }

  function startupSelect(view, it) {
    var st = svcState(view);
    var cap = serviceCapability(it, 'set-startup');
    var caps = it.capabilities && Array.isArray(it.capabilities.startup_types) ? it.capabilities.startup_types : [];
    var opts = caps.map(function (x) { return lower(x); }).filter(Boolean);
    if (!opts.length) opts = ['automatic', 'automatic-delayed', 'manual', 'disabled'];
    var cur = startupOf(it);
    if (opts.indexOf(cur) < 0) opts.unshift(cur);
    var busy = st.actionBusy.has(String(it.id));
    var disabled = busy || !cap.available || opts.length < 2;
    var title = cap.reason || (cap.available ? '修改启动类型' : '当前服务不支持修改启动类型');
    return '<select class="system-svc-startup" data-svc-startup="' + esc(it.id) + '" title="' + esc(title) + '"' + (disabled ? ' disabled' : '') + '>' +
      opts.map(function (o) { return '<option value="' + esc(o) + '"' + (o === cur ? ' selected' : '') + '>' + esc(STARTUP_LABELS[o] || o) + '</option>'; }).join('') + '</select>';
  }

  function renderServiceTable(view) {
    var st = svcState(view);
    if (!shared.data.services) {
      if (shared.errors.services && !shared.pending.services) {
        return '<div class="system-error-box" role="alert"><p>' + esc(shared.errors.services || '服务数据不可用') + '</p>' +
          '<button type="button" class="system-button" data-system-reload-key="services">重新加载</button></div>';
      }
      return loadingBox('正在读取服务列表');
    }
    var head = SORT_COLUMNS.map(function (c) {
      var on = st.sortField === c[0];
      var arrow = on ? (st.sortDirection === 'desc' ? '↓' : '↑') : '↕';
      return '<th><button type="button" class="system-sort" data-svc-sort="' + c[0] + '" title="按' + esc(c[1]) + '排序">' + esc(c[1]) + ' ' + arrow + '</button></th>';
    }).join('') + '<th>操作</th>';
    var rows = filtered(view);
    var labels = SORT_COLUMNS.map(function (c) { return c[1]; }).concat(['操作']);
    var body = rows.length ? rows.map(function (it) {
      var id = String(it.id);
      var busy = st.actionBusy.has(id);
      var status = statusOf(it);
      var pid = has(it.pid) && num(it.pid) >= 0 ? '<button type="button" class="system-link" data-svc-pid="' + esc(num(it.pid)) + '" title="在进程管理中查看 PID ' +
        esc(num(it.pid)) + '">' + esc(num(it.pid)) + '</button>' : '—';
      var cells = [
        '<strong>' + esc(text(it.display_name || it.name, '未命名服务')) + '</strong><small class="system-sub-line">' + esc(text(it.name || it.id, '—')) + '</small>',
        badge(STATUS_LABELS[status] || status, statusTone(status)) + (busy ? ' ' + badge('处理中', 'info') : ''),
        esc(sourceLabel(it.source)), pid, esc(text(it.run_as, '—')), startupSelect(view, it),
        '<button type="button" class="system-button system-svc-menu-button" data-svc-menu="' + esc(id) + '" aria-haspopup="menu" title="' +
          (busy ? '服务操作（正在处理）' : '服务操作') + '">操作 ▾</button>',
      ];
      return '<tr tabindex="0" data-svc-row="' + esc(id) + '">' + cells.map(function (c, i) { return '<td data-label="' + esc(labels[i]) + '">' + c + '</td>'; }).join('') + '</tr>';
    }).join('') : '<tr><td class="system-table-empty" colspan="7">没有符合当前筛选条件的服务</td></tr>';
    return '<div class="system-table-wrap" data-system-keep-scroll="1"><table class="system-table system-services-table"><thead><tr>' + head + '</tr></thead><tbody>' +
      body + '</tbody></table></div>';
  }

  function renderServiceResult(view) {
    var r = svcState(view).actionResult;
    if (!r || !r.text) return '';
    return '<div class="system-service-result ' + (r.verified ? 'is-ok' : 'is-warn') + '" role="status" data-svc-result="1"><strong>' +
      (r.verified ? '操作已确认' : '状态未确认') + '</strong><span>' + esc(r.text) + '</span></div>';
  }

  function renderServiceList(view) {
    closeServiceMenu(view);
    return '<div class="system-services">' + renderServiceSummary(view) + renderServiceResult(view) + renderToolbar(view) + renderServiceTable(view) + '</div>';
  }

  /* --- actions --- */

  function dialogHost(view) { return view && view.panel && view.panel.closest ? view.panel.closest('.desktop-window') : null; }
  function alertBox(view, msg, title) {
    if (window.Dialog && typeof Dialog.alert === 'function') return Dialog.alert(msg, title, { host: dialogHost(view) });
    return Promise.resolve();
  }

  function finishServiceAction(view, item, action, startupType) {
    var st = svcState(view);
    var id = item && String(item.id);
    if (!item || !findService(id) || st.actionBusy.has(id)) return Promise.resolve(false);
    var cap = serviceCapability(item, action);
    if (!cap.available) return Promise.resolve(alertBox(view, cap.reason || '当前服务不支持该操作', '无法执行操作')).then(function () { return false; });
    var name = text(item.display_name || item.name || item.id, '');
    var ask = Promise.resolve(true);
    if (action === 'stop' || action === 'restart') {
      if (!window.Dialog || typeof Dialog.confirm !== 'function') return Promise.resolve(false);
      var stop = action === 'stop';
      ask = Dialog.confirm((stop ? '确定要停止服务“' : '确定要重启服务“') + name + '”吗？\n\n' +
        (stop ? '停止后，依赖该服务的功能可能不可用。' : '重启期间，依赖该服务的功能可能短暂不可用。'),
      { host: dialogHost(view), title: stop ? '停止服务' : '重启服务', okText: stop ? '停止服务' : '重启服务', danger: true });
    }
    return Promise.resolve(ask).then(function (ok) {
      if (!ok || st.actionBusy.has(id)) return false;
      st.actionBusy.add(id);
      SystemWindow.renderCurrent(view);
      var body = { id: item.id, action: action };
      if (action === 'set-startup') body.startup_type = startupType;
      return serviceHTTP(SERVICE_ACTION_API, { method: 'POST', body: body }).then(function (answer) {
        loadServices(true);
        if (answer && answer.verified === true) {
          var msg = typeof answer.message === 'string' && answer.message ? answer.message : '操作已确认';
          st.actionResult = { verified: true, text: msg };
          if (typeof window.toast === 'function') toast(msg, 'success');
        } else {
          st.actionResult = { verified: false, text: SERVICE_UNVERIFIED_MESSAGE };
          alertBox(view, SERVICE_UNVERIFIED_MESSAGE, '状态未确认');
        }
      }, function (err) {
        var msg = (err && err.message) || '服务操作失败';
        loadServices(true);
        st.actionResult = { verified: false, text: msg };
        alertBox(view, msg, ACTION_ERRORS[err && err.status] || '服务操作失败');
      }).then(function () {
        st.actionBusy.delete(id);
        if (view.active) SystemWindow.renderCurrent(view);
        return true;
      });
    });
  }

  function openServiceDetailDialog(view, id) {
    var item = findService(id);
    if (!item) {
      if (typeof window.toast === 'function') toast('服务不存在或已经被删除', 'warning');
      return null;
    }
    if (!window.Dialog || typeof Dialog.custom !== 'function') return null;
    var closed = false;
    var h = Dialog.custom('服务详情 — ' + text(item.display_name || item.name || item.id, ''), function (body) {
      body.innerHTML = loadingBox('正在读取服务详情');
    }, [{ text: '关闭', value: false }], { host: dialogHost(view), wide: true });
    if (h && h.promise) h.promise.then(function () { closed = true; }, function () { closed = true; });
    serviceHTTP(SERVICE_DETAIL_API + '?id=' + encodeURIComponent(item.id)).then(function (answer) {
      if (closed || !h || !h.body) return;
      var v = answer && typeof answer === 'object' && answer.service ? answer.service : answer;
      if (!v || typeof v !== 'object') {
        h.body.innerHTML = emptyBox('服务详情不可用', '');
        return;
      }
      if (h.title) h.title.textContent = text(v.display_name || v.name || v.id, '');
      h.body.innerHTML = serviceDetailHTML(v);
    }, function (err) {
      if (closed || !h || !h.body) return;
      h.body.innerHTML = emptyBox((err && err.message) || '服务详情读取失败', '');
    });
    return h;
  }

  function serviceDetailHTML(v) {
    var status = statusOf(v);
    var startup = startupOf(v);
    function raw(label, rawText) { return rawText ? label + '（原始： ' + rawText + '）' : label; }
    var caps = v.capabilities && typeof v.capabilities === 'object' ? v.capabilities : {};
    function extReason(key, fallback) { var c = caps[key]; return c && c.reason ? String(c.reason) : fallback; }
    var ext = [['pause', '暂停'], ['resume', '恢复'], ['logs', '日志']];
    var limits = Array.isArray(v.limitations) ? v.limitations : [];
    return '<div class="system-service-detail"><div class="system-card-actions">' + badge(STATUS_LABELS[status] || status, statusTone(status)) +
      badge(STARTUP_LABELS[startup] || startup, startupTone(startup)) + badge(text(v.platform, '未知平台'), 'neutral') + '</div>' +
      infoGrid([['运行状态', raw(STATUS_LABELS[status] || status, v.raw_status)], ['启动类型', raw(STARTUP_LABELS[startup] || startup, v.raw_startup_type)],
        ['开机启动', v.enabled_known === true ? (v.enabled === true ? '是' : '否') : '未知'], { label: 'PID', value: has(v.pid) ? String(num(v.pid)) : '—', mono: true },
        ['运行账户', text(v.run_as, '—')], ['来源', sourceLabel(v.source)], ['最近更新', fmtDateTime(v.last_updated, '—')],
        { label: '可执行文件', value: text(v.executable_path, '—'), mono: true }, { label: '启动命令', value: text(v.command, '—'), mono: true },
        { label: '工作目录', value: text(v.working_directory, '—'), mono: true }]) +
      sectionCard('依赖关系', '', infoGrid([{ label: '依赖服务', html: chips(v.dependencies, '无已知依赖') }, { label: '被依赖', html: chips(v.dependents, '无已知依赖方') }])) +
      sectionCard('扩展控制', '', '<div class="system-card-actions">' + ext.map(function (e) {
        return '<button type="button" class="system-button" disabled title="' + esc(extReason(e[0], '当前版本未开放该操作')) + '">' + e[1] + '</button>';
      }).join('') + '</div>' + note(ext.map(function (e) { return extReason(e[0], e[1] + '：当前版本未开放'); }).join('；'))) +
      (limits.length ? sectionCard('平台限制', '', '<ul>' + limits.map(function (l) { return '<li>' + esc(l) + '</li>'; }).join('') + '</ul>') : '') +
      (v.description ? note(v.description) : '') + '</div>';
  }

  /* --- the action menu --- */

  var MENU_ITEMS = [['start', '启动'], ['stop', '停止'], ['restart', '重启'], ['details', '详情']];

  function closeServiceMenu(view, refocus) {
    var st = svcState(view);
    var m = st.menu;
    if (!m) return;
    st.menu = null;
    if (m.el && m.el.parentNode) m.el.parentNode.removeChild(m.el);
    (m.off || []).forEach(function (f) { f(); });
    if (refocus && m.button && document.contains(m.button)) m.button.focus();
  }

  function openServiceMenu(view, button) {
    var st = svcState(view);
    var id = button.getAttribute('data-svc-menu');
    if (st.menu && st.menu.id === id) return closeServiceMenu(view);
    closeServiceMenu(view);
    var item = findService(id);
    if (!item) return;
    var busy = st.actionBusy.has(id);
    var el = document.createElement('div');
    el.className = 'system-svc-menu';
    el.setAttribute('role', 'menu');
    MENU_ITEMS.forEach(function (mi) {
      var b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.setAttribute('data-svc-menu-action', mi[0]);
      b.textContent = mi[1];
      var cap = mi[0] === 'details' ? { available: true } : serviceCapability(item, mi[0]);
      var disabled = mi[0] !== 'details' && (busy || !cap.available);
      b.disabled = disabled;
      b.title = mi[0] === 'details' ? '查看服务详情' : busy ? '正在处理该服务' : cap.available ? mi[1] : cap.reason || '当前服务不支持该操作';
      b.addEventListener('click', function () {
        closeServiceMenu(view);
        handleServiceAction(view, mi[0], id);
      });
      el.appendChild(b);
    });
    document.body.appendChild(el);
    var r = button.getBoundingClientRect();
    var mh = el.offsetHeight;
    var mw = el.offsetWidth;
    var top = r.bottom + 6;
    if (top + mh > window.innerHeight - 8 && r.top - 6 - mh >= 8) top = r.top - 6 - mh;
    el.style.top = Math.max(8, top) + 'px';
    el.style.left = Math.max(8, Math.min(window.innerWidth - 8 - mw, r.right - mw)) + 'px';
    function enabled() { return Array.prototype.filter.call(el.querySelectorAll('button'), function (b) { return !b.disabled; }); }
    var off = [];
    function on(target, type, fn, capture) {
      target.addEventListener(type, fn, capture);
      off.push(function () { target.removeEventListener(type, fn, capture); });
    }
    on(document, 'pointerdown', function (ev) { if (!el.contains(ev.target) && !button.contains(ev.target)) closeServiceMenu(view); }, true);
    on(document, 'scroll', function (ev) { if (!el.contains(ev.target)) closeServiceMenu(view); }, true);
    on(window, 'resize', function () { closeServiceMenu(view); });
    on(window, 'vorna:windowdrag', function () { closeServiceMenu(view); });
    on(el, 'keydown', function (ev) {
      var list = enabled();
      var i = list.indexOf(document.activeElement);
      if (ev.key === 'Escape') { ev.preventDefault(); closeServiceMenu(view, true); }
      else if (ev.key === 'Tab') closeServiceMenu(view);
      else if (ev.key === 'ArrowDown' && list.length) { ev.preventDefault(); list[(i + 1) % list.length].focus(); }
      else if (ev.key === 'ArrowUp' && list.length) { ev.preventDefault(); list[(i - 1 + list.length) % list.length].focus(); }
      else if (ev.key === 'Home' && list.length) { ev.preventDefault(); list[0].focus(); }
      else if (ev.key === 'End' && list.length) { ev.preventDefault(); list[list.length - 1].focus(); }
    });
    st.menu = { id: id, el: el, button: button, off: off };
    var first = enabled()[0];
    if (first) first.focus();
  }

  function viewProcess(view, pid) {
    view.processSearch = String(pid);
    SystemWindow.navigate(view, 'processes', 'list');
  }

  function handleServiceAction(view, action, target) {
    var st = svcState(view);
    if (action === 'reset') {
      var keep = st.actionBusy;
      var result = st.actionResult;
      view.services = newServiceState();
      view.services.actionBusy = keep;
      view.services.actionResult = result;
      SystemWindow.renderCurrent(view);
      var wrap = view.panel && view.panel.querySelector('.system-services .system-table-wrap');
      if (wrap) { wrap.scrollTop = 0; wrap.scrollLeft = 0; }
      return;
    }
    if (action === 'details') return openServiceDetailDialog(view, target);
    var item = findService(target);
    if (action === 'view-process') return item && has(item.pid) ? viewProcess(view, num(item.pid)) : undefined;
    if (action === 'start' || action === 'stop' || action === 'restart') return finishServiceAction(view, item, action);
    return undefined;
  }

  function serviceContextMenu(view, ev, id) {
    var item = findService(id);
    if (!item || typeof window.showCtx !== 'function') return;
    ev.preventDefault();
    var st = svcState(view);
    var busy = st.actionBusy.has(String(id));
    function copy(label, value) {
      if (!value) return toast(label + '不可用', 'warning');
      return Promise.resolve(copyText(String(value))).then(function (ok) { toast(label + (ok ? '已复制' : '复制失败'), ok ? 'success' : 'error'); });
    }
    function act(action, label, danger) {
      var cap = serviceCapability(item, action);
      return { label: label, danger: !!danger, disabled: busy || !cap.available,
        title: busy ? '正在处理该服务' : cap.available ? label : cap.reason || '当前服务不支持该操作',
        onClick: function () { finishServiceAction(view, item, action); } };
    }
    var items = [
      { label: '查看服务详情', onClick: function () { openServiceDetailDialog(view, id); } },
      { label: '复制服务名称', onClick: function () { copy('服务名称', item.name || item.display_name); } },
      { label: '复制服务标识', onClick: function () { copy('服务标识', item.id); } },
    ];
    if (item.executable_path) items.push({ label: '复制可执行文件路径', onClick: function () { copy('可执行文件路径', item.executable_path); } });
    if (has(item.pid)) items.push({ label: '在进程管理中查看', onClick: function () { viewProcess(view, num(item.pid)); } });
    items.push({ sep: true }, act('start', '启动服务'), act('stop', '停止服务', true), act('restart', '重启服务'));
    window.showCtx(ev.clientX, ev.clientY, items);
  }

  // The tables and the port card grid scroll by dragging, like the other list pages. A press
  // on a port card captures the pointer only once it moves, so a plain click still opens the
  // card; the click that ends a real drag is swallowed (`grabMoved`).
  var grabPanels = typeof WeakSet === 'function' ? new WeakSet() : null;
  var grabEndedMoving = typeof WeakMap === 'function' ? new WeakMap() : null;
  function serviceTableWrap(root) {
    return root && root.closest ? root.closest('.system-services .system-table-wrap') || root.closest('.system-port-grid') : null;
  }
  function grabMoved(view) {
    var moved = !!(grabEndedMoving && view.panel && grabEndedMoving.get(view.panel));
    if (moved) grabEndedMoving.delete(view.panel);
    return moved;
  }
  function beginGrab(view, ev) {
    var g = window.GrabScroll;
    if (!g || !view.panel || !grabPanels) return;
    var panel = view.panel;
    grabEndedMoving.delete(panel);
    if (!grabPanels.has(panel)) {
      grabPanels.add(panel);
      g.configure(panel, {
        resolve: function (target) { var w = serviceTableWrap(target); return w ? { v: w } : {}; },
        allowFrom: function (hit) { return !!(hit.matches && hit.matches('[data-port-card]')); },
        onEnd: function (moved) { if (moved) grabEndedMoving.set(panel, true); },
      });
      panel.addEventListener('pointermove', function (e) { g.move(e); });
      panel.addEventListener('pointerup', function (e) { g.end(e); });
      panel.addEventListener('pointercancel', function (e) { g.end(e); });
    }
    g.begin(panel, ev);
  }

  var servicesPage = {
    id: 'list', label: '服务管理', description: '查看和管理操作系统服务的运行状态与启动类型',
    load: function (view, force) { loadServices(force); },
    refresh: function () { loadServices(true); },
    stamp: generatedStamp,
    banner: staleBanner,
    render: function (view) {
      if (!shared.data.services && !shared.pending.services && shared.errors.servicesStatus === 501) {
        return '<div class="system-services" data-svc-unsupported="1">' + statusLine('服务管理不可用', 'warn', shared.errors.services) +
          emptyBox('当前平台不支持服务管理', shared.errors.services) + '</div>';
      }
      return renderServiceList(view);
    },
    leave: function (view) { closeServiceMenu(view); },
    onClick: function (view, ev, t) {
      var b;
      if ((b = t.closest('[data-svc-menu]'))) return openServiceMenu(view, b);
      if (t.closest('[data-svc-reset]')) return handleServiceAction(view, 'reset');
      if ((b = t.closest('[data-svc-sort]'))) {
        var st = svcState(view);
        var f = b.getAttribute('data-svc-sort');
        if (st.sortField === f) st.sortDirection = st.sortDirection === 'asc' ? 'desc' : 'asc';
        else { st.sortField = f; st.sortDirection = 'asc'; }
        return SystemWindow.renderCurrent(view);
      }
      if ((b = t.closest('[data-svc-pid]'))) return viewProcess(view, b.getAttribute('data-svc-pid'));
      return undefined;
    },
    onInput: function (view, ev, t) {
      if (!t.matches('[data-svc-search]')) return;
      svcState(view).search = t.value;
      var pos = t.selectionStart;
      SystemWindow.renderCurrent(view);
      var again = view.panel.querySelector('[data-svc-search]');
      if (again) {
        again.focus();
        try { again.setSelectionRange(pos, pos); } catch (_) { /* not a text field */ }
      }
    },
    onChange: function (view, ev, t) {
      var st = svcState(view);
      if (t.matches('[data-svc-filter]')) {
        st[t.getAttribute('data-svc-filter')] = t.value;
        return SystemWindow.renderCurrent(view);
      }
      if (t.matches('[data-svc-abnormal]')) {
        st.abnormalOnly = t.checked === true;
        return SystemWindow.renderCurrent(view);
      }
      if (t.matches('[data-svc-startup]')) {
        var item = findService(t.getAttribute('data-svc-startup'));
        if (item && t.value !== startupOf(item)) finishServiceAction(view, item, 'set-startup', t.value);
      }
      return undefined;
    },
    onKeyDown: function (view, ev, t) {
      var b = t.closest('[data-svc-menu]');
      if (b && ev.key === 'ArrowDown') {
        ev.preventDefault();
        if (!svcState(view).menu) openServiceMenu(view, b);
        return;
      }
      var row = t.closest('tr[data-svc-row]');
      if (row && t === row && (ev.key === 'Enter' || ev.key === ' ')) {
        ev.preventDefault();
        openServiceDetailDialog(view, row.getAttribute('data-svc-row'));
      }
    },
    onPointerDown: function (view, ev) { beginGrab(view, ev); },
    after: function (view, host) {
      var g = window.GrabScroll;
      var wrap = host.querySelector('.system-table-wrap');
      if (g && g.active() && wrap) g.reattach(view.panel, { v: wrap });
    },
    onContextMenu: function (view, ev, t) {
      var row = t.closest('tr[data-svc-row]');
      if (row) serviceContextMenu(view, ev, row.getAttribute('data-svc-row'));
    },
  };

  SystemWindow.register({ id: 'services', label: '服务管理', order: 50, noSubnav: true,
    icon: GLYPH('<circle cx="12" cy="12" r="3"/><path d="M12 4v2.5M12 17.5V20M4 12h2.5M17.5 12H20M6.3 6.3l1.8 1.8M15.9 15.9l1.8 1.8M6.3 17.7l1.8-1.8M15.9 8.1l1.8-1.8"/>'),
    pages: [servicesPage] });
