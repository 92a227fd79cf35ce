  /* Part of the system window's wrapper: the group 硬盘信息 (built-in and external disks,
     the disk overview, SMART). */

  function diskData() { return shared.data.disks || {}; }
  function diskRows() { return Array.isArray(diskData().disks) ? diskData().disks : []; }
  function partitionsOf(d) { return Array.isArray(d.partitions) ? d.partitions : []; }
  function mountsOf(x) {
    var list = (Array.isArray(x.mountpoints) ? x.mountpoints : []).filter(function (m) { return m && String(m).trim(); });
    if (!list.length && x.mountpoint && String(x.mountpoint).trim()) list = [x.mountpoint];
    return list;
  }
  function poolMember(x) { return x.storage_pool === true || (x.storage_pool && typeof x.storage_pool === 'string'); }
  function usedOfCapacity(x) {
    return has(x.used) && has(x.capacity) ? fmtBytes(x.used) + ' / ' + fmtBytes(x.capacity) : fmtBytes(x.capacity);
  }

  function partitionRow(p) {
    var mounts = mountsOf(p);
    var pool = poolMember(p);
    var where = mounts.length ? mounts.join('、') : pool ? '存储池成员' : '未挂载';
    var state = pool ? badge('存储池成员', 'neutral') : mounts.length ? badge('已挂载', 'on') : !has(p.capacity) ? badge('不可用', 'off') : badge('未挂载', 'warn');
    return [esc(text(p.name || p.device, '未知')), esc(text(p.filesystem, '未知')), esc(where),
      '<span>' + esc(usedOfCapacity(p)) + ' · ' + esc(fmtPercent(p.usage_percent)) + '</span>' + usageBar(p.usage_percent), state];
  }

  function diskCard(d, i) {
    var parts = partitionsOf(d);
    var mounted = mountsOf(d).length > 0 || parts.some(function (p) { return mountsOf(p).length > 0; });
    var pool = parts.some(poolMember);
    var conn = mounted ? badge('已挂载', 'on') : pool ? badge('存储池成员', 'neutral') : badge('未挂载', 'warn');
    var NS = '暂不支持';
    return '<section class="system-card system-disk-card"><div class="system-card-head"><h3><span class="system-disk-index">' + (i + 1) + '</span> ' +
      esc(fmtBytes(d.capacity)) + ' · ' + esc(text(d.name || d.device, '未命名设备')) + '</h3>' + badge(text(d.type, '未知'), 'neutral') + '</div>' +
      infoGrid([['型号', text(d.model, NS)], ['接口', text(d.interface, NS)], { label: '健康状态', html: healthBadge(d.health) },
        { label: '连接状态', html: conn }, ['硬盘类型', text(d.type, NS)], { label: '序列号', value: text(d.serial, NS), mono: true },
        ['温度', fmtTemperature(d.temperature_c)], ['读写速度 r/w', fmtSpeed(d.read_speed, NS) + ' / ' + fmtSpeed(d.write_speed, NS)]]) +
      '<div class="system-card-head"><h4>分区列表</h4><span class="system-card-sub">' + (parts.length ? parts.length + ' 个分区' : '暂无分区') + '</span></div>' +
      table(['分区', '文件系统', '挂载点', '容量 / 使用', '状态'], parts.map(partitionRow), '暂无分区信息') + '</section>';
  }

  function physicalPage(id, label, title, internal, closing) {
    return {
      id: id, label: label, description: title,
      load: loadPage, stamp: generatedStamp, banner: staleBanner,
      render: function () {
        var wait = requireData('disks', '硬盘');
        if (wait) return wait;
        var rows = diskRows().filter(function (d) { return d.kind === 'disk' && (internal ? d.internal !== false : d.internal === false); });
        return statusLine(title, rows.length ? 'ok' : 'warn', rows.length ? '已读取 ' + rows.length + ' 个设备' : '没有符合条件的设备') +
          sectionCard(title, '物理设备列表', rows.length ? rows.map(diskCard).join('') : emptyBox('未检测到符合条件的硬盘设备', '系统没有返回可展示的物理硬盘信息。')) +
          note(closing);
      },
    };
  }

  var diskOverviewPage = {
    id: 'overview', label: '磁盘信息', description: '容量、健康状态与实时读写速度',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function () {
      var wait = requireData('disks', '硬盘');
      if (wait) return wait;
      var s = diskData().summary || {};
      var rows = diskRows();
      var bad = (has(s.abnormal) ? num(s.abnormal) : 0) + (has(s.unknown) ? num(s.unknown) : 0);
      var usage = has(s.usage_percent)
        ? usageBar(s.usage_percent, fmtBytes(s.used) + ' / ' + fmtBytes(s.filesystem_total))
        : emptyBox('暂不支持容量汇总', '系统没有返回文件系统容量或使用率。');
      var trs = rows.map(function (d) {
        var kindText = d.kind === 'disk' ? '物理硬盘' : text(d.type || d.filesystem, '文件系统');
        var pct = !has(d.usage_percent) && !has(d.capacity) ? esc(MISSING)
          : '<span>' + esc(fmtPercent(d.usage_percent)) + ' · ' + esc(usedOfCapacity(d)) + '</span>' + usageBar(d.usage_percent);
        return ['<strong>' + esc(text(d.name || d.device, '未命名')) + '</strong><small class="system-sub-line">' + esc(text(d.device, '')) + '</small>',
          esc(text(d.model || d.filesystem, '暂不支持')) + '<small class="system-sub-line">' + esc(kindText) + '</small>',
          esc(text(d.interface || d.type, '暂不支持')), esc(fmtBytes(d.capacity)), pct, esc(fmtTemperature(d.temperature_c)), healthBadge(d.health),
          '读 ' + esc(fmtSpeed(d.read_speed)) + '<br>写 ' + esc(fmtSpeed(d.write_speed)), chips(mountsOf(d), '未挂载', true)];
      });
      var hasFs = rows.some(function (d) { return d.kind === 'filesystem'; });
      return summaryRow([
        summaryCard('存储设备', fmtInteger(s.count), fmtInteger(s.physical_count) + ' 个物理设备', 'blue'),
        summaryCard('文件系统', fmtInteger(s.filesystem_count), '已识别挂载点', 'teal'),
        summaryCard('文件系统容量', fmtBytes(s.filesystem_total), '已用 ' + fmtBytes(s.used), 'amber'),
        summaryCard('文件系统使用率', fmtPercent(s.usage_percent), '剩余 ' + fmtBytes(s.available), 'green'),
        summaryCard('当前读取', fmtSpeed(s.read_speed), '累计 ' + fmtBytes(s.read_bytes), 'blue'),
        summaryCard('当前写入', fmtSpeed(s.write_speed), '累计 ' + fmtBytes(s.write_bytes), 'teal'),
        summaryCard('正常设备', fmtInteger(s.normal), '系统给出的健康状态', 'green'),
        summaryCard('异常 / 未知', fmtInteger(bad), '异常 ' + fmtInteger(s.abnormal, '0') + '，未知 ' + fmtInteger(s.unknown, '0'), bad > 0 ? 'red' : 'green'),
      ]) +
        sectionCard('容量使用', '按文件系统汇总', usage) +
        sectionCard('硬盘与文件系统', '容量、健康状态与实时读写速度',
          table(['设备', '型号 / 文件系统', '接口 / 类型', '容量', '使用率', '温度', '健康状态', '读写速度', '挂载点'], trs, '暂未读取到硬盘信息')) +
        (hasFs ? '' : note('当前没有识别到文件系统挂载信息，容量和使用率可能不可用。'));
    },
  };

  var smartPage = {
    id: 'smart', label: '健康与 SMART', description: '存储设备报告的健康信息',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function () {
      var wait = requireData('disks', 'SMART');
      if (wait) return wait;
      var smart = diskData().smart || {};
      var ok = smart.available === true;
      var rows = diskRows().filter(function (d) { return d.smart && d.smart.available === true; });
      var body = rows.length ? sectionCard('SMART 健康信息', '由存储设备直接报告', table(['设备', 'SMART 健康', '通电时间', '通电次数', '重分配扇区', '待处理扇区', '不可纠正错误', '温度'],
        rows.map(function (d) {
          var x = d.smart;
          return [esc(text(d.name || d.device, '未命名')), healthBadge(x.health), esc(has(x.power_on_hours) ? fmtInteger(x.power_on_hours) + ' 小时' : MISSING),
            esc(fmtInteger(x.power_cycles)), esc(fmtInteger(x.reallocated_sectors)), esc(fmtInteger(x.pending_sectors)),
            esc(fmtInteger(x.uncorrectable_errors)), esc(fmtTemperature(x.temperature_c))];
        })))
        : emptyBox('SMART 信息暂不可用', text(smart.reason, '当前系统没有提供 SMART 读取工具或存储设备没有返回健康信息。'));
      return statusLine(ok ? 'SMART 可用' : 'SMART 暂不可用', ok ? 'ok' : 'warn', text(smart.reason, '当前系统未报告 SMART 读取状态')) + body +
        note('SMART 状态仅作为设备健康参考，不会替代硬盘厂商的检测结论，也不会触发自动修复或销毁数据的操作。');
    },
  };

  SystemWindow.register({ id: 'disk', label: '硬盘信息', order: 20, icon: GLYPH('<rect x="4" y="4" width="16" height="16" rx="2"/><circle cx="12" cy="11" r="3.5"/><path d="M7 17h2"/>'),
    pages: [
      physicalPage('internal', '内置硬盘', '内置硬盘', true, '仅展示接口明确标记为内置或未提供外置标记的物理硬盘；文件系统列表请查看磁盘信息。'),
      physicalPage('external', '外置硬盘', '外置硬盘', false, '仅展示接口明确标记为外置的物理硬盘；无法判断内外置的设备不会在这里伪装成外置设备。'),
      diskOverviewPage, smartPage,
    ] });
