  /* Part of the system window's wrapper: the processes page (summary, filters with the
     delayed port lookup, the sortable table that holds only the rows near the visible
     area, the row menu with its dialogs, and the guarded termination). The list is one
     shared answer for every open view; each view keeps its own filters and scroll state. */

  var PROCESS_ROW_HEIGHT = 44;
  var PROCESS_VIRTUAL_BUFFER = 3;
  var PROCESS_SEARCH_DELAY_MS = 260;
  var PROCESS_COLUMNS = 9;
  var PROCESS_TERMINATE_API = typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL('/api/system/processes/terminate')
    : '/@admin/api/system/processes/terminate';
  var PROCESS_STATUS_LABELS = { running: '运行中', sleeping: '休眠', disk_sleep: '磁盘等待', zombie: '僵尸', stopped: '已停止', tracing_stop: '跟踪暂停',
    dead: '已结束', idle: '空闲', paging: '换页', parked: '暂停', exited: '已退出', unknown: '未知' };
  var PROCESS_STATUS_OPTIONS = [['', '全部状态'], ['running', '运行中'], ['sleeping', '休眠'], ['disk_sleep', '磁盘等待'], ['stopped', '已停止'],
    ['zombie', '僵尸'], ['exited', '已退出'], ['unknown', '未知']];
  var PROCESS_SORT_COLUMNS = [['name', '进程名称'], ['pid', 'PID'], ['user', '用户'], ['status', '状态'], ['cpu', 'CPU 使用率'], ['memory', '内存'],
    ['diskRead', '磁盘读取'], ['diskWrite', '磁盘写入'], ['ports', '监听端口']];

  function newProcessState() {
    return {
      search: '', statusFilter: '', searchPortPIDs: null, searchPortLoading: false, searchPortError: '', searchPortReason: '',
      searchPortIncomplete: false, searchPortDone: false, searchRequest: 0, searchTimer: 0, sortField: 'cpu', sortDirection: 'desc',
      cpuMin: 0, memoryMin: 0, activePID: 0, terminationBusy: new Set(), windowDragging: false, renderPending: false,
      virtualPending: false, renderFrame: 0, virtualScrollFrame: 0, virtualItems: [], virtualViewportHeight: 0,
      virtualSignature: '', dragScroll: null, restoreScroll: null, renderedScroll: null, scrollBound: null, dragListener: null,
    };
  }
  function procState(view) {
    var st = view.processes || (view.processes = newProcessState());
    if (!st.dragListener) {
      st.dragListener = function (ev) { processWindowDrag(view, ev && ev.detail); };
      window.addEventListener('vorna:windowdrag', st.dragListener);
    }
    return st;
  }
  function processList() {
    var d = shared.data.processes;
    return d && Array.isArray(d.processes) ? d.processes : [];
  }
  function findProcess(pid) {
    var n = num(pid);
    var list = processList();
    for (var i = 0; i < list.length; i++) if (num(list[i].pid) === n) return list[i];
    return null;
  }
  function processName(p, fallback) { return text(p && p.name, fallback === undefined ? '未命名进程' : fallback); }
  function processViews() { return SystemWindow.views().filter(function (v) { return v.main === 'processes'; }); }
  function searchPort(q) {
    var s = String(q || '').trim();
    if (!/^\d+$/.test(s)) return 0;
    var n = Number(s);
    return n >= 1 && n <= 65535 ? n : 0;
  }

  /* --- loading --- */

  function loadProcesses(force) {
    var p = requestData('processes', force);
    processViews().forEach(function (v) { if (!shared.data.processes) renderProcessView(v); });
    return p;
  }
  function processAnswered(view) {
    var st = procState(view);
    if (st.activePID && !findProcess(st.activePID)) st.activePID = 0;
    if (searchPort(st.search)) {
      if (!st.searchPortLoading && !st.searchPortDone && !st.searchPortError && !st.searchTimer) processSearchByPort(view, searchPort(st.search));
    } else {
      cancelPortLookup(st);
    }
  }

  function cancelPortLookup(st) {
    st.searchRequest++;
    if (st.searchTimer) clearTimeout(st.searchTimer);
    st.searchTimer = 0;
    st.searchPortPIDs = null;
    st.searchPortLoading = false;
    st.searchPortDone = false;
    st.searchPortError = '';
    st.searchPortReason = '';
    st.searchPortIncomplete = false;
  }

  function processSearchByPort(view, port) {
    var st = procState(view);
    var n = searchPort(port);
    if (!n) return Promise.resolve(false);
    var serial = ++st.searchRequest;
    st.searchPortLoading = true;
    st.searchPortDone = false;
    st.searchPortError = '';
    renderProcessView(view);
    return api('/system/processes/ports?port=' + n).then(function (d) {
      if (serial !== st.searchRequest) return false;
      var pids = new Set();
      (d && Array.isArray(d.connections) ? d.connections : []).forEach(function (c) {
        if (c && c.pid_available === true && has(c.pid) && num(c.pid) >= 0) pids.add(num(c.pid));
      });
      st.searchPortPIDs = pids;
      st.searchPortIncomplete = !!(d && d.incomplete === true);
      st.searchPortReason = d && typeof d.reason === 'string' ? d.reason : '';
      st.searchPortDone = true;
      return true;
    }, function (err) {
      if (serial !== st.searchRequest) return false;
      st.searchPortPIDs = null;
      st.searchPortError = (err && err.message) || '端口反查失败';
      return true;
    }).then(function (mine) {
      if (!mine) return;
      st.searchPortLoading = false;
      renderProcessView(view);
    });
  }

  /* --- filtering and sorting --- */

  function lowerText(v) { return v === null || v === undefined ? '' : String(v).toLowerCase(); }
  function processMatchesFilters(p, st) {
    var q = st.search.trim().toLowerCase();
    if (q) {
      var hit = lowerText(p.name).indexOf(q) >= 0 || (p.executable_available === true && lowerText(p.executable_path).indexOf(q) >= 0);
      if (!hit && /^\d+$/.test(q) && Number.isSafeInteger(Number(q))) {
        var n = Number(q);
        var pid = num(p.pid);
        hit = pid === n ||
          (n > 0 && p.listening_ports_available === true && Array.isArray(p.listening_ports) && p.listening_ports.some(function (x) { return num(x) === n; })) ||
          (st.searchPortPIDs instanceof Set && st.searchPortPIDs.has(pid));
      }
      if (!hit) return false;
    }
    if (st.statusFilter && lowerText(p.status) !== st.statusFilter) return false;
    if (st.cpuMin > 0 && !(p.cpu_available === true && has(p.cpu_percent) && num(p.cpu_percent) >= st.cpuMin)) return false;
    if (st.memoryMin > 0 && !(p.memory_available === true && has(p.memory_bytes) && num(p.memory_bytes) >= st.memoryMin * 1024 * 1024)) return false;
    return true;
  }
  function processSortValue(p, field) {
    var disk = p.disk && typeof p.disk === 'object' && p.disk.available === true ? p.disk : null;
    switch (field) {
    case 'name': return lowerText(p.name);
    case 'pid': return has(p.pid) ? num(p.pid) : null;
    case 'user': return lowerText(p.user);
    case 'status': return lowerText(p.status);
    case 'cpu': return p.cpu_available === true && has(p.cpu_percent) ? num(p.cpu_percent) : null;
    case 'memory': return p.memory_available === true && has(p.memory_bytes) ? num(p.memory_bytes) : null;
    case 'diskRead': return disk && has(disk.read_speed) ? num(disk.read_speed) : null;
    case 'diskWrite': return disk && has(disk.write_speed) ? num(disk.write_speed) : null;
    case 'ports': {
      if (p.listening_ports_available !== true || !Array.isArray(p.listening_ports)) return null;
      var ports = p.listening_ports.map(num).filter(function (x) { return !isNaN(x); });
      return ports.length ? Math.min.apply(null, ports) : null;
    }
    default: return null;
    }
  }
  function compareProcesses(a, b, field, direction) {
    var byName = collator.compare(text(a.name, ''), text(b.name, ''));
    var x = processSortValue(a, field);
    var y = processSortValue(b, field);
    if (x === null && y === null) return byName;
    if (x === null) return 1;
    if (y === null) return -1;
    var c = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
    if (c === 0) c = byName;
    return direction === 'desc' ? -c : c;
  }
  function filteredProcesses(st) {
    var list = processList().filter(function (p) { return p && typeof p === 'object' && processMatchesFilters(p, st); });
    return list.sort(function (a, b) { return compareProcesses(a, b, st.sortField, st.sortDirection); });
  }

  /* --- rendering --- */

  function unavailable(reason, fallback) {
    return '<span class="system-muted" title="' + esc(text(reason, fallback || '指标不可用')) + '">不可用</span>';
  }
  function processPortsCell(p) {
    if (p.listening_ports_available !== true) return unavailable(p.listening_ports_reason, '监听端口不可用');
    var ports = Array.isArray(p.listening_ports) ? p.listening_ports : [];
    if (!ports.length) return '<span class="system-muted">无</span>';
    return '<span class="system-chips" title="该进程当前监听的端口">' + ports.map(function (x) {
      return '<span class="system-chip-item">' + esc(x) + '</span>';
    }).join('') + '</span>';
  }
  function processStatusBadge(p) {
    var s = lowerText(p.status).trim();
    return statusBadge(s, PROCESS_STATUS_LABELS[s] || text(p.status, '未知'));
  }
  function processRow(p, st) {
    var disk = p.disk && typeof p.disk === 'object' ? p.disk : {};
    var diskOK = disk.available === true;
    var pid = num(p.pid);
    var cells = [
      '<strong>' + esc(processName(p)) + '</strong>',
      esc(fmtInteger(p.pid, '—')),
      esc(text(p.user, '未知用户')),
      processStatusBadge(p),
      p.cpu_available === true && has(p.cpu_percent) ? esc(fmtPercent(p.cpu_percent)) : unavailable(p.cpu_reason),
      p.memory_available === true && has(p.memory_bytes) ? esc(fmtBytes(p.memory_bytes)) : unavailable(p.memory_reason),
      diskOK && has(disk.read_speed) ? esc(fmtSpeed(disk.read_speed)) : unavailable(disk.reason),
      diskOK && has(disk.write_speed) ? esc(fmtSpeed(disk.write_speed)) : unavailable(disk.reason),
      processPortsCell(p),
    ];
    return '<tr tabindex="0" data-proc-pid="' + esc(pid) + '"' + (st.activePID && st.activePID === pid ? ' class="is-active"' : '') + '>' +
      cells.map(function (c, i) { return '<td data-label="' + esc(PROCESS_SORT_COLUMNS[i][1]) + '">' + c + '</td>'; }).join('') + '</tr>';
  }
  function spacerRow(px, which) {
    return px > 0 ? '<tr class="system-proc-spacer" data-proc-spacer="' + which + '" aria-hidden="true"><td colspan="' + PROCESS_COLUMNS +
      '" style="height:' + px + 'px;padding:0;border:0"></td></tr>' : '';
  }
  function virtualRange(count, scrollTop, height) {
    var visible = Math.max(1, Math.ceil((height > 0 ? height : PROCESS_ROW_HEIGHT * 12) / PROCESS_ROW_HEIGHT));
    var span = visible + 2 * PROCESS_VIRTUAL_BUFFER;
    var start = Math.max(0, Math.floor(Math.max(0, scrollTop) / PROCESS_ROW_HEIGHT) - PROCESS_VIRTUAL_BUFFER);
    var end = Math.min(count, start + span);
    if (end - start < span) start = Math.max(0, end - span);
    return { start: start, end: end };
  }
  function processBodyHTML(st, scrollTop) {
    var items = st.virtualItems;
    if (!items.length) {
      st.virtualSignature = '0:0:0';
      return '<tr><td class="system-table-empty" colspan="' + PROCESS_COLUMNS + '">没有符合当前条件的进程</td></tr>';
    }
    var r = virtualRange(items.length, scrollTop, st.virtualViewportHeight);
    st.virtualSignature = r.start + ':' + r.end + ':' + items.length;
    var rows = '';
    for (var i = r.start; i < r.end; i++) rows += processRow(items[i], st);
    return spacerRow(r.start * PROCESS_ROW_HEIGHT, 'top') + rows + spacerRow((items.length - r.end) * PROCESS_ROW_HEIGHT, 'bottom');
  }
  function processWrap(view) { return view.panel ? view.panel.querySelector('.system-processes .system-table-wrap') : null; }

  function processSummary() {
    var d = shared.data.processes;
    var refresh = '<button type="button" class="system-refresh" data-proc-refresh="1" title="刷新进程列表" aria-label="刷新进程列表">刷新</button>';
    if (!d) {
      return '<div class="system-summary-row system-processes-summary">' + summaryCard('进程总数', '读取中', '等待系统数据', 'blue') +
        summaryCard('CPU 使用率', '读取中', '等待系统数据', 'green') + summaryCard('内存使用', '读取中', '等待系统数据', 'teal') + refresh + '</div>';
    }
    var s = d.summary && typeof d.summary === 'object' ? d.summary : {};
    var total = s.total_available !== false && has(s.total) ? summaryCard('进程总数', fmtInteger(s.total), '本次快照枚举', 'blue')
      : summaryCard('进程总数', '不可用', text(s.total_reason, '进程枚举失败'), 'red');
    var cpu = s.cpu_available === true && has(s.cpu_percent) ? summaryCard('CPU 使用率', fmtPercent(s.cpu_percent), '按系统逻辑 CPU 数归一化', 'green')
      : summaryCard('CPU 使用率', '不可用', text(s.cpu_reason, '系统 CPU 指标不可用'), 'amber');
    var mem = s.memory_available === true && has(s.memory_used)
      ? summaryCard('内存使用', fmtBytes(s.memory_used) + ' / ' + fmtBytes(s.memory_total),
        s.memory_scope === 'process_rss_sum' ? '进程 RSS 合计，可能包含共享内存' : '系统物理内存 ' + fmtBytes(s.memory_total), 'teal')
      : summaryCard('内存使用', '不可用', text(s.memory_reason, '系统内存指标不可用'), 'amber');
    return '<div class="system-summary-row system-processes-summary">' + total + cpu + mem + refresh + '</div>';
  }

  function processToolbar(st) {
    var status = '';
    if (st.searchPortLoading) status = '正在查询端口...';
    else if (st.searchPortError) status = '端口查询失败：' + st.searchPortError;
    else if (st.searchPortIncomplete) status = '端口查询结果可能不完整：' + (st.searchPortReason || '部分连接或 PID 无法读取');
    return '<div class="system-services-toolbar system-processes-toolbar">' +
      '<label class="system-field"><span>搜索</span><span class="system-field-row"><button type="button" class="system-button" data-proc-reset="1" ' +
      'title="清空筛选项并重置进程列表">清空</button><input type="search" data-proc-search="1" placeholder="进程名称、PID 或监听端口" value="' + esc(st.search) +
      '"></span>' + (status ? '<small class="system-proc-port-status" data-proc-port-status="1">' + esc(status) + '</small>' : '') + '</label>' +
      '<label class="system-field"><span>状态</span><select data-proc-status="1">' + options(PROCESS_STATUS_OPTIONS, st.statusFilter) + '</select></label>' +
      '<label class="system-field"><span>CPU 使用率 %</span><input type="number" data-proc-min="cpuMin" min="0" max="100" step="0.1" placeholder="0" value="' +
      (st.cpuMin > 0 ? esc(st.cpuMin) : '') + '"></label>' +
      '<label class="system-field"><span>内存至少 MB</span><input type="number" data-proc-min="memoryMin" min="0" step="1" placeholder="0" value="' +
      (st.memoryMin > 0 ? esc(st.memoryMin) : '') + '"></label></div>';
  }

  function processTable(view, st) {
    var head = PROCESS_SORT_COLUMNS.map(function (c) {
      var on = st.sortField === c[0];
      var arrow = on ? (st.sortDirection === 'asc' ? '↑' : '↓') : '↕';
      return '<th><button type="button" class="system-sort" data-proc-sort="' + c[0] + '" title="按' + esc(c[1]) + '排序">' + esc(c[1]) + ' ' + arrow + '</button></th>';
    }).join('');
    // The range follows the scroll position of the table about to be replaced (or the one
    // saved while the window is dragged), so a refresh never jumps to the top.
    var old = processWrap(view);
    var keep = st.restoreScroll || st.dragScroll || (old ? { top: old.scrollTop, left: old.scrollLeft } : null);
    if (old && old.clientHeight > 0) st.virtualViewportHeight = old.clientHeight;
    st.renderedScroll = keep;
    st.virtualItems = filteredProcesses(st);
    return '<div class="system-table-wrap system-proc-wrap" data-system-keep-scroll="1"><table class="system-table system-processes-table"><thead><tr>' + head +
      '</tr></thead><tbody data-proc-body="1">' + processBodyHTML(st, keep ? keep.top : 0) + '</tbody></table></div>';
  }

  function renderProcessList(view) {
    var st = procState(view);
    var d = shared.data.processes;
    var body;
    if (!d) {
      body = shared.pending.processes || !shared.errors.processes ? loadingBox('正在读取进程列表')
        : errorBox(shared.errors.processes || '进程数据不可用', 'processes');
    } else {
      body = processTable(view, st);
    }
    // It shares the services page's layout and grab-to-scroll table.
    return '<div class="system-processes system-services">' + processSummary() + processToolbar(st) + body + '</div>';
  }

  // A render while the hosting window is dragged waits for the drag to end.
  function renderProcessView(view) {
    var st = procState(view);
    if (!view.active || view.main !== 'processes') return;
    if (st.windowDragging) {
      st.renderPending = true;
      return;
    }
    SystemWindow.renderCurrent(view);
  }

  function updateVirtualRows(view) {
    var st = procState(view);
    st.virtualScrollFrame = 0;
    if (st.windowDragging) {
      st.virtualPending = true;
      return;
    }
    var wrap = processWrap(view);
    var body = wrap && wrap.querySelector('tbody[data-proc-body]');
    if (!body || !st.virtualItems.length) return;
    if (wrap.clientHeight > 0) st.virtualViewportHeight = wrap.clientHeight;
    var r = virtualRange(st.virtualItems.length, wrap.scrollTop, st.virtualViewportHeight);
    if (r.start + ':' + r.end + ':' + st.virtualItems.length === st.virtualSignature) return;
    body.innerHTML = processBodyHTML(st, wrap.scrollTop);
  }
  function scheduleVirtualRows(view) {
    var st = procState(view);
    if (st.virtualScrollFrame) return;
    st.virtualScrollFrame = requestAnimationFrame(function () { updateVirtualRows(view); });
  }

  function processAfter(view, host) {
    var st = procState(view);
    var wrap = host.querySelector('.system-processes .system-table-wrap');
    if (wrap && st.scrollBound !== wrap) {
      st.scrollBound = wrap;
      wrap.addEventListener('scroll', function () { if (view.processes === st) scheduleVirtualRows(view); }, { passive: true });
    }
    // The body was cut for this position: set it before measuring so the rows match.
    var keep = st.restoreScroll || st.renderedScroll;
    if (wrap && keep) {
      wrap.scrollTop = keep.top;
      wrap.scrollLeft = keep.left;
    }
    st.restoreScroll = null;
    st.renderedScroll = null;
    if (wrap) updateVirtualRows(view);
    var g = window.GrabScroll;
    if (g && g.active() && wrap) g.reattach(view.panel, { v: wrap });
  }

  function processWindowDrag(view, detail) {
    var st = view.processes;
    if (!st || !detail || !view.win || detail.id !== view.win.id) return;
    if (detail.active === true) {
      if (st.windowDragging) return;
      st.windowDragging = true;
      if (st.renderFrame) cancelAnimationFrame(st.renderFrame);
      st.renderFrame = 0;
      var wrap = processWrap(view);
      st.dragScroll = wrap ? { top: wrap.scrollTop, left: wrap.scrollLeft } : null;
      return;
    }
    if (!st.windowDragging) return;
    st.windowDragging = false;
    st.restoreScroll = st.dragScroll;
    st.dragScroll = null;
    var w = processWrap(view);
    if (w && st.restoreScroll) {
      w.scrollTop = st.restoreScroll.top;
      w.scrollLeft = st.restoreScroll.left;
    }
    var pending = st.renderPending;
    st.renderPending = false;
    st.virtualPending = false;
    st.renderFrame = requestAnimationFrame(function () {
      st.renderFrame = 0;
      if (pending) renderProcessView(view);
      else {
        st.restoreScroll = null;
        updateVirtualRows(view);
      }
      if (view.active && view.main === 'processes') loadProcesses(false);
    });
  }

  // After an answer (or a forced retry): the highlight of a gone process is dropped, and
  // a numeric search is looked up when no lookup is loading, done or failed.
  function processRerender(view) {
    processAnswered(view);
    renderProcessView(view);
  }

  function leaveProcesses(view) {
    var st = view.processes;
    if (!st) return;
    cancelPortLookup(st);
    if (st.renderFrame) cancelAnimationFrame(st.renderFrame);
    if (st.virtualScrollFrame) cancelAnimationFrame(st.virtualScrollFrame);
    if (st.dragListener) window.removeEventListener('vorna:windowdrag', st.dragListener);
    if (window.GrabScroll && GrabScroll.active()) GrabScroll.end({});
    st.dragListener = null;
    st.renderFrame = 0;
    st.virtualScrollFrame = 0;
    st.windowDragging = false;
    st.renderPending = false;
    st.virtualPending = false;
    st.virtualItems = [];
    st.virtualViewportHeight = 0;
    st.virtualSignature = '';
    st.scrollBound = null;
    st.dragScroll = null;
  }

  /* --- input --- */

  function keepFocus(view, selector, fn) {
    var el = view.panel.querySelector(selector);
    var pos = el && document.activeElement === el ? el.selectionStart : null;
    fn();
    var again = view.panel.querySelector(selector);
    if (again && pos !== null) {
      again.focus();
      try { again.setSelectionRange(pos, pos); } catch (_) { /* not a text field */ }
    }
  }
  function handleProcessInput(view, ev, t) {
    var st = procState(view);
    if (t.matches('[data-proc-search]')) {
      st.search = t.value;
      cancelPortLookup(st);
      var port = searchPort(st.search);
      if (port) {
        st.searchTimer = setTimeout(function () {
          st.searchTimer = 0;
          if (view.processes === st) processSearchByPort(view, port);
        }, PROCESS_SEARCH_DELAY_MS);
      }
      keepFocus(view, '[data-proc-search]', function () { renderProcessView(view); });
      return;
    }
    if (t.matches('[data-proc-min]')) {
      var key = t.getAttribute('data-proc-min');
      var n = t.value === '' ? 0 : Number(t.value);
      if (!isFinite(n)) n = 0;
      st[key] = key === 'cpuMin' ? Math.min(100, Math.max(0, n)) : Math.max(0, n);
      keepFocus(view, '[data-proc-min="' + key + '"]', function () { renderProcessView(view); });
    }
  }
  function handleProcessChange(view, ev, t) {
    if (!t.matches('[data-proc-status]')) return;
    procState(view).statusFilter = t.value;
    renderProcessView(view);
  }
  function setProcessSort(view, field) {
    var st = procState(view);
    if (st.sortField === field) st.sortDirection = st.sortDirection === 'asc' ? 'desc' : 'asc';
    else {
      st.sortField = field;
      st.sortDirection = 'desc';
    }
    renderProcessView(view);
  }
  function resetProcessFilters(view) {
    var st = procState(view);
    cancelPortLookup(st);
    st.search = '';
    st.statusFilter = '';
    st.cpuMin = 0;
    st.memoryMin = 0;
    st.sortField = 'cpu';
    st.sortDirection = 'desc';
    st.activePID = 0;
    st.restoreScroll = { top: 0, left: 0 };
    var wrap = processWrap(view);
    if (wrap) {
      wrap.scrollTop = 0;
      wrap.scrollLeft = 0;
    }
    renderProcessView(view);
  }
  function handleProcessAction(view, ev, t) {
    var b;
    if ((b = t.closest('[data-proc-sort]'))) return setProcessSort(view, b.getAttribute('data-proc-sort'));
    if (t.closest('[data-proc-reset]')) return resetProcessFilters(view);
    if (t.closest('[data-proc-refresh]')) return loadProcesses(true);
    return undefined;
  }

  /* --- row menu, dialogs and termination --- */

  function processCopyValue(value, label) {
    var v = value === null || value === undefined ? '' : String(value);
    if (!v) {
      toast(label + '不可用', 'warning');
      return Promise.resolve(false);
    }
    return Promise.resolve(copyText(v)).then(function (ok) {
      toast(label + (ok ? '已复制' : '复制失败'), ok ? 'success' : 'warning');
      return ok;
    });
  }
  function processGone() {
    toast('进程不存在或已经退出', 'warning');
    return null;
  }
  function terminationState(p, st) {
    var pid = num(p.pid);
    if (st.terminationBusy.has(pid)) return { disabled: true, title: '正在处理结束请求' };
    var ok = p.protected !== true && p.termination_available === true;
    var reason = typeof p.termination_reason === 'string' ? p.termination_reason : '';
    return { disabled: !ok, title: reason || (p.termination_available !== true ? '当前进程不可结束' : '') };
  }

  function handleProcessContextMenu(view, ev, t) {
    var row = t.closest('tr[data-proc-pid]');
    if (!row || typeof window.showCtx !== 'function') return;
    var p = findProcess(row.getAttribute('data-proc-pid'));
    if (!p) return;
    ev.preventDefault();
    var st = procState(view);
    var pid = num(p.pid);
    st.activePID = pid;
    Array.prototype.forEach.call(view.panel.querySelectorAll('tr[data-proc-pid]'), function (r) {
      r.classList.toggle('is-active', num(r.getAttribute('data-proc-pid')) === pid);
    });
    var path = p.executable_available === true ? text(p.executable_path, '') : '';
    var items = [
      { label: '查看进程详情', onClick: function () { openProcessDetails(view, pid); } },
      { label: '复制进程名称', onClick: function () { processCopyValue(text(p.name, ''), '进程名称'); } },
      { label: '复制 PID', onClick: function () { processCopyValue(pid, 'PID'); } },
    ];
    if (path) items.push({ label: '复制可执行文件路径', onClick: function () { processCopyValue(path, '可执行文件路径'); } });
    items.push({ label: '查看关联端口与网络连接', disabled: p.port_lookup_available !== true,
      title: p.port_lookup_available === true ? '' : text(p.port_lookup_reason, '当前平台不支持端口查询'),
      onClick: function () { openProcessPorts(view, pid); } });
    if (path) items.push({ label: '打开程序目录', onClick: function () { openProcessFolder(view, path); } });
    var term = terminationState(p, st);
    items.push({ sep: true }, { label: '结束进程', danger: true, disabled: term.disabled, title: term.title,
      onClick: function () { terminateProcess(view, pid); } });
    window.showCtx(ev.clientX, ev.clientY, items);
  }

  function openProcessFolder(view, path) {
    var cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    if (cut <= 0) return alertBox(view, '无法确定可执行文件所在目录。', '打开程序目录');
    if (typeof window.fmOpenAt !== 'function') return alertBox(view, '无法打开程序目录。', '打开程序目录');
    return Promise.resolve().then(function () { return window.fmOpenAt(path.slice(0, cut)); })
      .then(null, function () { return alertBox(view, '无法打开程序目录。', '打开程序目录'); });
  }

  function openProcessDetails(view, pid) {
    var p = findProcess(pid);
    if (!p) return processGone();
    if (!window.Dialog || typeof Dialog.custom !== 'function') return null;
    var disk = p.disk && typeof p.disk === 'object' ? p.disk : {};
    var diskOK = disk.available === true;
    var guard = p.protected === true ? badge('受保护', 'warn') : badge(p.termination_available === true ? '可终止' : '不可终止', p.termination_available === true ? 'on' : 'neutral');
    var termNote = text(p.termination_reason, p.termination_available === true ? '可通过平台安全终止接口结束进程' : '当前进程不提供终止能力');
    return Dialog.custom('进程详情 · ' + processName(p) + ' (PID ' + num(p.pid) + ')', function (body) {
      body.innerHTML = '<div class="system-proc-detail"><div class="system-card-actions">' + processStatusBadge(p) + guard + '</div>' + infoGrid([
        { label: 'PID', value: String(num(p.pid)), mono: true },
        ['用户', text(p.user, '未知用户')],
        ['启动时间', fmtDateTime(p.start_time, '不可用')],
        { label: '可执行文件路径', value: p.executable_available === true ? text(p.executable_path, '不可用') : text(p.executable_reason, '不可用'), mono: true },
        ['CPU 使用率', p.cpu_available === true ? fmtPercent(p.cpu_percent) : '不可用'],
        ['内存', p.memory_available === true ? fmtBytes(p.memory_bytes) : '不可用'],
        ['磁盘读取', diskOK ? fmtSpeed(disk.read_speed) : text(disk.reason, '不可用')],
        ['磁盘写入', diskOK ? fmtSpeed(disk.write_speed) : text(disk.reason, '不可用')],
        { label: '监听端口', html: processPortsCell(p) },
      ]) + note('结束进程：' + termNote) + '</div>';
    }, [{ text: '关闭', value: false }], { host: dialogHost(view), wide: true });
  }

  function formatEndpoint(addr, port) {
    var a = text(addr, '');
    if (!a) return '不可用';
    var n = num(port);
    if (isNaN(n) || n === 0) return a;
    return (a.indexOf(':') >= 0 ? '[' + a + ']' : a) + ':' + n;
  }
  function processPortsHTML(d) {
    var conns = d && Array.isArray(d.connections) ? d.connections : [];
    var out = '';
    if (d && d.incomplete === true) {
      out += statusLine('查询结果可能不完整', 'warn', text(d.reason, '部分连接或 PID 信息因权限、容器或网络命名空间限制无法读取'));
    }
    if (!conns.length) return out + emptyBox('没有找到端口或网络连接', '端口查询只反映当前快照，连接可能已经关闭或发生变化。');
    return out + table(['协议', '本地地址', '远端地址', '状态', 'PID', '说明'], conns.map(function (c) {
      return [esc(String(c.protocol || '').toUpperCase()), esc(formatEndpoint(c.local_address, c.local_port)), esc(formatEndpoint(c.remote_address, c.remote_port)),
        esc(text(c.state, '未知')), c.pid_available === true && has(c.pid) ? esc(num(c.pid)) : unavailable(c.reason, 'PID 不可用'), esc(text(c.reason, ''))];
    }), '');
  }
  function openProcessPorts(view, pid) {
    var p = findProcess(pid);
    if (!p) return processGone();
    if (p.port_lookup_available !== true) return alertBox(view, text(p.port_lookup_reason, '当前平台不支持端口查询'), '端口与网络连接');
    if (!window.Dialog || typeof Dialog.custom !== 'function') return null;
    var closed = false;
    var h = Dialog.custom('端口与网络连接 · ' + processName(p) + ' (PID ' + num(p.pid) + ')', function (body) {
      body.innerHTML = loadingBox('正在读取端口和网络连接');
    }, [{ text: '关闭', value: false }], { host: dialogHost(view), wide: true });
    if (h && h.promise) h.promise.then(function () { closed = true; }, function () { closed = true; });
    api('/system/processes/ports?pid=' + encodeURIComponent(num(p.pid))).then(function (d) {
      if (!closed && h && h.body) h.body.innerHTML = '<div class="system-proc-ports">' + processPortsHTML(d) + '</div>';
    }, function (err) {
      if (!closed && h && h.body) h.body.innerHTML = errorBox((err && err.message) || '端口反查失败', 'processes');
    });
    return h;
  }

  function terminateProcess(view, pid) {
    var st = procState(view);
    var p = findProcess(pid);
    var n = num(pid);
    if (!p || st.terminationBusy.has(n)) return Promise.resolve(false);
    if (p.protected === true || p.termination_available !== true) {
      return Promise.resolve(alertBox(view, text(p.termination_reason, '当前进程不允许结束'), '无法结束进程')).then(function () { return false; });
    }
    if (!window.Dialog || typeof Dialog.confirm !== 'function') return Promise.resolve(false);
    var name = text(p.name, 'PID ' + n);
    return Promise.resolve(Dialog.confirm('确定结束进程「' + name + '」(PID ' + fmtInteger(n) + ') 吗？\n\n将发送普通结束请求。系统可能拒绝该请求，且未保存的数据可能丢失。',
      { title: '结束进程', okText: '结束进程', danger: true, host: dialogHost(view) })).then(function (ok) {
      if (!ok || st.terminationBusy.has(n)) return false;
      st.terminationBusy.add(n);
      renderProcessView(view);
      return fetch(PROCESS_TERMINATE_API, {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ pid: n, name: name, start_token: typeof p.start_token === 'string' ? p.start_token : '' }),
      }).then(function (res) {
        return res.text().then(function (raw) {
          var payload = {};
          try { payload = JSON.parse(raw) || {}; } catch (_) { payload = {}; }
          var msg = payload && typeof payload.msg === 'string' ? payload.msg : '';
          if (res.status >= 200 && res.status < 300) {
            var data = payload && payload.data && typeof payload.data === 'object' ? payload.data : {};
            toast(text(data.message, '已发送结束请求'), 'success');
            return loadProcesses(true);
          }
          if (res.status === 409) {
            toast(msg || '结束进程失败', 'warning');
            return loadProcesses(true);
          }
          return alertBox(view, msg || '结束进程失败', res.status === 403 ? '权限不足' : res.status === 501 ? '当前平台暂不支持' : '结束进程失败');
        });
      }, function (err) {
        return alertBox(view, (err && err.message) || '网络请求失败', '结束进程失败');
      }).then(function () {
        st.terminationBusy.delete(n);
        renderProcessView(view);
        return true;
      });
    });
  }

  var processesPage = {
    id: 'list', label: '进程管理', description: '查看进程、资源占用、端口关联并安全结束进程',
    load: function (view, force) {
      procState(view);
      if (view.processSearch !== undefined) {
        var st = procState(view);
        cancelPortLookup(st);
        st.search = String(view.processSearch);
        delete view.processSearch;
        force = true;
        renderProcessView(view);
      }
      loadProcesses(force);
    },
    refresh: function () { loadProcesses(true); },
    stamp: generatedStamp,
    banner: staleBanner,
    render: renderProcessList,
    after: processAfter,
    leave: leaveProcesses,
    onClick: handleProcessAction,
    onInput: handleProcessInput,
    onChange: handleProcessChange,
    onContextMenu: handleProcessContextMenu,
    onKeyDown: function (view, ev, t) {
      var row = t.closest('tr[data-proc-pid]');
      if (row && t === row && (ev.key === 'Enter' || ev.key === ' ')) {
        ev.preventDefault();
        openProcessDetails(view, row.getAttribute('data-proc-pid'));
      }
    },
    onPointerDown: function (view, ev) { beginGrab(view, ev); },
  };

  SystemWindow.register({ id: 'processes', label: '进程管理', order: 51, noSubnav: true,
    icon: GLYPH('<rect x="4" y="4" width="16" height="16" rx="2"/><path d="M8 9h8M8 12h8M8 15h5"/>'), pages: [processesPage] });
