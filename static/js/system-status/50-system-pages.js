  /* Part of the system window's wrapper: the group 系统信息 (overview, hardware, software),
     the daily tip and the software update check with its release notes. */

  /* The maker's release page sits beside the release feed, whose address is a server setting
     the update answer names in `source`; until an answer named one there is none to open. */
  var DEFAULT_RELEASE_URL = '';
  function releasePageOf(source) {
    try {
      var u = new URL(String(source || '').trim());
      if (u.protocol === 'http:' || u.protocol === 'https:') return new URL('./', u).href;
    } catch (_) { /* no feed address */ }
    return '';
  }

  var update = { status: 'idle', latestVersion: '', releaseURL: DEFAULT_RELEASE_URL, releaseNotes: '', checkedAt: '', error: '', pending: null,
    initialChecked: false };

  /* --- versions and release notes --- */

  function parseVersion(v) {
    if (v === null || v === undefined) return null;
    var s = String(v).trim().replace(/^[vV]/, '');
    var cut = s.search(/[+-]/);
    if (cut >= 0) s = s.slice(0, cut);
    if (!s) return null;
    var parts = s.split('.');
    for (var i = 0; i < parts.length; i++) if (!/^[0-9]+$/.test(parts[i])) return null;
    return parts.map(function (p) { return parseInt(p, 10); });
  }
  function compareVersions(a, b) {
    for (var i = 0; i < Math.max(a.length, b.length); i++) {
      var x = a[i] || 0;
      var y = b[i] || 0;
      if (x !== y) return x < y ? -1 : 1;
    }
    return 0;
  }
  function updateSection(notes) {
    if (notes === null || notes === undefined) return '';
    var s = String(notes);
    var re = /##[^\n]*更新内容[^\n]*/;
    var m = re.exec(s);
    if (!m) return s.trim();
    var start = s.indexOf('\n', m.index);
    if (start < 0) return '';
    var rest = s.slice(start + 1);
    var end = rest.search(/\n##\s/);
    return (end >= 0 ? rest.slice(0, end) : rest).trim();
  }
  function safeReleaseURL(raw) {
    try {
      var u = new URL(raw === null || raw === undefined ? '' : String(raw).trim(), window.location.origin + '/');
      if (u.protocol === 'http:' || u.protocol === 'https:') return u.href;
    } catch (_) { /* not an address */ }
    return DEFAULT_RELEASE_URL;
  }
  function updateAPI() {
    return typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL('/api/system/update') : '/@admin/api/system/update';
  }
  /* Only the pages of this group show the check; re-rendering any other page (a settings form being
     filled in, say) would replace it under the user's hands. */
  function rerenderAllViews() {
    SystemWindow.views().forEach(function (v) { if (v.main === 'system') SystemWindow.renderCurrent(v); });
  }

  function checkForUpdates() {
    if (update.pending) return update.pending;
    var o = shared.data.overview;
    var running = parseVersion(o && o.system ? o.system.build_version : '');
    if (!running) {
      update.status = 'error';
      update.error = '无法识别当前版本';
      update.checkedAt = new Date().toISOString();
      rerenderAllViews();
      return Promise.resolve(update);
    }
    update.status = 'checking';
    rerenderAllViews();
    function fail() {
      update.status = 'error';
      update.error = '暂时无法检查更新';
      update.checkedAt = new Date().toISOString();
    }
    update.pending = fetch(updateAPI(), { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } }).then(function (res) {
      if (res.status < 200 || res.status > 299) throw new Error('status');
      return res.json();
    }).then(function (body) {
      var payload = body && typeof body === 'object' && Object.prototype.hasOwnProperty.call(body, 'data') ? body.data : body;
      var latest = parseVersion(payload && payload.version);
      if (!latest) throw new Error('version');
      update.status = compareVersions(latest, running) > 0 ? 'available' : 'latest';
      update.latestVersion = String(payload.version).trim();
      var page = releasePageOf(payload.source);
      if (page) DEFAULT_RELEASE_URL = page;
      update.releaseURL = safeReleaseURL(payload.release_url);
      update.releaseNotes = updateSection(payload.notes);
      update.checkedAt = new Date().toISOString();
      update.error = '';
    }).then(null, fail).then(function () {
      update.pending = null;
      rerenderAllViews();
      return update;
    });
    return update.pending;
  }
  function firstCheck(view) {
    if (update.initialChecked) return;
    update.initialChecked = true;
    var ready = shared.data.overview ? Promise.resolve() : requestData('overview', true);
    ready.then(function () { if (view.active) checkForUpdates(); });
  }

  function openReleaseNotes(view) {
    var url = update.releaseURL || DEFAULT_RELEASE_URL;
    function go() { if (url) window.open(url, '_blank', 'noopener,noreferrer'); }
    if (!window.Dialog || typeof Dialog.custom !== 'function') return go();
    var title = update.latestVersion ? '更新内容 · ' + update.latestVersion : '更新内容';
    var h = Dialog.custom(title, function (body) {
      var pre = document.createElement('div');
      pre.className = 'system-release-notes';
      pre.setAttribute('data-system-release-notes', '1');
      pre.textContent = update.releaseNotes || '该版本没有提供更新说明。';
      body.appendChild(pre);
    }, [
      { text: '立即下载', kind: 'primary', onClick: function () { go(); return true; } },
      { text: '关闭', value: false },
    ], { host: view.win && view.win.element ? view.win.element : dialogHostOf(view), showClose: false });
    if (h && h.card) h.card.classList.add('system-release-dialog');
    return h;
  }
  function dialogHostOf(view) {
    return view && view.panel && view.panel.closest ? view.panel.closest('.desktop-window') : null;
  }

  function updateText(forSoftware) {
    switch (update.status) {
      case 'checking': return ['正在检测更新', 'blue'];
      case 'available': return ['发现新版本 ' + update.latestVersion, 'amber'];
      case 'latest': return ['已是最新版本', 'green'];
      case 'error': return [forSoftware ? update.error || '暂时无法检查更新' : '更新检测失败', 'warning'];
      default: return [forSoftware ? '尚未检测更新' : '等待检测', 'blue'];
    }
  }
  function updateButtons() {
    var busy = update.status === 'checking';
    var label = busy ? '检测中' : update.status === 'available' ? '重新检测' : update.status === 'error' ? '重试' : '检测更新';
    return '<button type="button" class="system-button" data-system-update-check="1"' + (busy ? ' disabled' : '') + '>' + label + '</button>' +
      '<button type="button" class="system-button" data-system-update-notes="1">更新内容</button>';
  }

  /* --- the daily tip --- */

  function tipState(view) {
    if (!view.tip) view.tip = { tip: null, loading: false, error: '', seq: 0, pending: null, loaded: false };
    return view.tip;
  }
  function loadTip(view) {
    var st = tipState(view);
    var n = ++st.seq;
    st.loading = true;
    st.error = '';
    st.loaded = true;
    st.pending = api('/tips').then(function (d) {
      if (n !== st.seq) return;
      if (!d || !d.tip || !d.tip.content) throw new Error('invalid tip response');
      st.tip = d.tip;
    }).then(null, function (err) {
      if (n !== st.seq) return;
      st.error = (err && err.message) || '暂时无法获取提示';
    }).then(function () {
      if (n !== st.seq) return;
      st.loading = false;
      st.pending = null;
      if (view.active && view.main === 'system' && view.sub === 'overview') SystemWindow.renderCurrent(view);
    });
    return st.pending;
  }
  function loadTipOnce(view) { if (!tipState(view).loaded) loadTip(view); }
  function tipText(view) {
    var st = tipState(view);
    if (st.loading) return '正在获取每日提示...';
    if (st.error) return st.error;
    return st.tip && st.tip.content ? st.tip.content : '暂无每日提示';
  }

  /* --- pages --- */

  function ov() { return shared.data.overview || {}; }
  function sys() { return ov().system || {}; }
  function hw() { return ov().hardware || {}; }

  function gpuDeviceCard(d) {
    var name = text(d && d.name, 'GPU');
    return '<section class="system-card system-gpu-card">' + '<div class="system-card-head"><h3>' + esc(name) + '</h3>' + statusBadge(d.status) + '</div>' +
      infoGrid([['厂商', text(d.vendor)], ['使用率', fmtPercent(d.usage_percent)], ['温度', fmtTemperature(d.temperature_c)],
        ['显存', fmtBytes(d.memory_total)], ['已用显存', fmtBytes(d.memory_used)], ['可用显存', fmtBytes(d.memory_free)],
        ['当前频率', fmtFrequency(d.frequency_mhz || d.clock_mhz)], ['功耗', has(d.power_watts) ? num(d.power_watts).toFixed(1) + ' W' : MISSING]]) +
      (d.reason ? note(d.reason) : '') + '</section>';
  }
  function unavailableChips(list, empty) {
    return chips(Array.isArray(list) ? list : [], empty);
  }

  var overviewPage = {
    id: 'overview', label: '总览', description: '系统状态、实时指标与软件更新',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var wait = requireData('overview', '系统');
      var s = sys();
      var m = currentMetrics() || {};
      var cpu = m.cpu || {};
      var mem = m.memory || {};
      var net = m.network || {};
      var dk = m.disks || {};
      var u = updateText(false);
      var head = '<div class="system-hero"><div class="system-hero-brand"><img src="icon.png" alt="" width="48" height="48">' +
        '<div><strong>Vorna</strong><span>当前版本 ' + esc(text(s.build_version, '暂不支持')) + '</span></div></div>' +
        '<div class="system-tip" data-system-tip="1"><span class="system-tip-label">每日提示</span><span class="system-tip-text">' + esc(tipText(view)) +
        '</span><button type="button" class="system-icon-button" data-system-tip-next="1" title="换一条提示" aria-label="换一条提示">↻</button></div>' +
        '<div class="system-update" data-system-update="1"><span class="system-update-label">软件更新</span>' +
        '<strong class="system-update-status tone-' + u[1] + '" data-system-update-status="1">' + esc(u[0]) + '</strong>' +
        '<span class="system-card-actions">' + updateButtons() + '</span></div></div>';
      if (wait) return head + wait;
      var running = s.status === 'running';
      return head + statusLine(running ? '运行正常' : text(s.status, '状态未知'), running ? 'ok' : 'warn', '设备 ' + text(s.device_name)) +
        summaryRow([
          summaryCard('设备名称', text(s.device_name), text(s.hostname), 'blue'),
          summaryCard('操作系统', text(s.os_name), text(s.os_version), 'teal'),
          summaryCard('CPU 使用率', fmtPercent(cpu.percent), '当前系统负载', 'green'),
          summaryCard('内存使用率', fmtPercent(mem.percent), fmtBytes(mem.used) + ' / ' + fmtBytes(mem.total), 'amber'),
        ]) +
        infoCard('设备与运行状态', [
          ['设备型号', text(s.device_model || hw().device_model, '暂不支持')], ['系统版本', text(s.os_version, '暂不支持')],
          ['内核版本', text(s.kernel_version, '暂不支持')], ['系统架构', text(s.architecture, '暂不支持')],
          ['启动时间', fmtDateTime(s.boot_time)], ['运行时长', fmtDuration(s.uptime_seconds)],
          { label: '当前系统时间', value: fmtDateTime(s.current_time || Date.now()), live: true },
          ['系统温度', fmtTemperature(hw().temperature_c)], ['CPU', text(s.cpu_model || (hw().cpu || {}).model)],
          ['逻辑核心', fmtInteger(s.logical_cores !== undefined ? s.logical_cores : cpu.logical_cores)],
          ['内存总量', fmtBytes(s.memory_total !== undefined ? s.memory_total : mem.total)], ['当前版本', text(s.build_version, '暂不支持')],
        ], '缺失字段表示当前系统或接口没有提供该指标，页面不会用 0 代替不可用数据。') +
        infoCard('实时指标', [
          ['CPU 使用率', fmtPercent(cpu.percent)], ['内存使用率', fmtPercent(mem.percent)],
          ['网络接收', fmtSpeed(net.rx_speed)], ['网络发送', fmtSpeed(net.tx_speed)],
          ['硬盘读取', fmtSpeed(dk.read_speed)], ['硬盘写入', fmtSpeed(dk.write_speed)],
          ['文件系统使用率', fmtPercent((ov().disk_summary || {}).usage_percent)],
          ['当前活动网口', text(net.interface || (ov().network_summary || {}).active_interface)],
        ], '', 'CPU、内存、网络与硬盘速度') +
        sectionCard('不可用项', '接口明确报告无法读取的字段', unavailableChips(ov().unavailable, '当前没有报告不可用项'));
    },
  };

  var hardwarePage = {
    id: 'hardware', label: '系统与硬件', description: '处理器、内存、主板与 GPU',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function () {
      var wait = requireData('overview', '硬件');
      if (wait) return wait;
      var h = hw();
      var cpu = h.cpu || {};
      var mem = h.memory || {};
      var gpu = h.gpu || {};
      var devices = Array.isArray(gpu.devices) ? gpu.devices : [];
      return summaryRow([
        summaryCard('CPU', text(cpu.model), fmtInteger(cpu.logical_cores) + ' 逻辑核心', 'blue'),
        summaryCard('物理核心', fmtInteger(cpu.physical_cores), '系统提供时显示', 'teal'),
        summaryCard('内存', fmtBytes(mem.total), text(mem.type, '内存类型暂不支持'), 'amber'),
        summaryCard('GPU', devices.length ? devices.length + ' 个设备' : '未检测到设备', text(gpu.reason, '无可用状态说明'), 'green'),
      ]) +
        infoCard('处理器', [['型号', text(cpu.model)], ['厂商', text(cpu.vendor)], ['架构', text(cpu.architecture || sys().architecture)],
          ['物理核心', fmtInteger(cpu.physical_cores)], ['逻辑核心', fmtInteger(cpu.logical_cores)], ['基准频率', fmtFrequency(cpu.frequency_mhz)]]) +
        infoCard('内存与主板', [['内存总量', fmtBytes(mem.total)], ['内存类型', text(mem.type, '暂不支持')], ['设备型号', text(h.device_model)],
          ['主板型号', text(h.board_model || h.motherboard)], ['BIOS / 固件版本', text(h.bios_version || h.firmware_version)], ['系统温度', fmtTemperature(h.temperature_c)]]) +
        sectionCard('GPU 设备', '仅展示系统接口实际返回的字段', devices.length ? devices.map(gpuDeviceCard).join('')
          : emptyBox('未检测到 GPU 设备', text(gpu.reason, '当前系统没有提供可读取的 GPU 设备信息。'))) +
        sectionCard('不可用项', '', unavailableChips(h.unavailable, '当前没有报告不可用项'));
    },
  };

  var softwarePage = {
    id: 'software', label: '软件与版本', description: '操作系统、内核与 Vorna 版本',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function () {
      var wait = requireData('overview', '系统版本');
      if (wait) return wait;
      var s = sys();
      var u = updateText(true);
      return summaryRow([
        summaryCard('操作系统', text(s.os_name), text(s.os_version, '版本暂不支持'), 'blue'),
        summaryCard('内核版本', text(s.kernel_version), text(s.architecture, '架构暂不支持'), 'teal'),
        summaryCard('Vorna 版本', text(s.build_version, '未知版本'), '当前运行版本', 'green'),
        '<div class="system-summary-card tone-' + u[1] + '" data-system-software-update="1"><span class="system-summary-label">更新状态</span>' +
          '<strong class="system-summary-value">' + esc(u[0]) + '</strong><small class="system-summary-hint">不会自动执行升级</small></div>',
      ]) +
        infoCard('软件与版本信息', [['系统名称', text(s.os_name)], ['系统版本', text(s.os_version)], ['内核版本', text(s.kernel_version)],
          ['系统架构', text(s.architecture)], ['构建版本', text(s.build_version)], ['软件更新状态', u[0]],
          ['上次检查更新时间', fmtDateTime(update.checkedAt)], ['系统启动时间', fmtDateTime(s.boot_time)], ['系统运行时长', fmtDuration(s.uptime_seconds)]],
        '发现新版本时，可查看更新内容；本程序不会自动下载、安装或替换文件。') +
        '<div class="system-card-actions">' + updateButtons() + '</div>';
    },
  };

  SystemWindow.onEvent(function (view, type, ev, t) {
    if (type !== 'click') return false;
    if (t.closest('[data-system-update-check]')) {
      checkForUpdates();
      return true;
    }
    if (t.closest('[data-system-update-notes]')) {
      openReleaseNotes(view);
      return true;
    }
    if (t.closest('[data-system-tip-next]')) {
      loadTip(view);
      SystemWindow.renderCurrent(view);
      return true;
    }
    return false;
  });

  SystemWindow.register({ id: 'system', label: '系统信息', order: 10, icon: GLYPH('<rect x="3.5" y="4.5" width="17" height="12" rx="2"/><path d="M9 20h6M12 16.5V20"/>'),
    pages: [overviewPage, hardwarePage, softwarePage] });
