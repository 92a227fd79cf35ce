  /* Part of the system window's wrapper: the group 资源监控 (overview, CPU, memory, network,
     GPU), opened in the system window or as a module window of its own. */

  function pct2(v) { return has(v) ? num(v).toFixed(2) : '暂不支持'; }

  var resourceOverviewPage = {
    id: 'overview', label: '总览', description: 'CPU、内存、网络与硬盘的实时负载',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var m = currentMetrics();
      if (!m) {
        if (shared.pending.metrics || !shared.errors.metrics) return loadingBox('正在读取资源指标');
        return errorBox(shared.errors.metrics || '资源指标暂不可用', 'metrics');
      }
      var cpu = m.cpu || {};
      var mem = m.memory || {};
      var net = m.network || {};
      var dk = m.disks || {};
      var gpu = m.gpu || {};
      var s = sys();
      var dev = Array.isArray(gpu.devices) ? gpu.devices[0] : null;
      var nowText = s.current_time !== undefined && s.current_time !== null && s.current_time !== '' ? fmtDateTime(s.current_time) : fmtDateTime(Date.now());
      return statusLine('资源监控运行中', 'ok', '数据更新于 ' + fmtDateTime(m.generated_at, '刚刚')) +
        summaryRow([
          summaryCard('CPU 使用率', fmtPercent(cpu.percent), fmtInteger(cpu.logical_cores) + ' 逻辑核心', 'green'),
          summaryCard('内存使用率', fmtPercent(mem.percent), fmtBytes(mem.used) + ' / ' + fmtBytes(mem.total), 'amber'),
          summaryCard('网络速率', fmtSpeed(net.rx_speed), '接收 / 发送 ' + fmtSpeed(net.tx_speed), 'blue'),
          summaryCard('硬盘速率', fmtSpeed(dk.read_speed), '读取 / 写入 ' + fmtSpeed(dk.write_speed), 'teal'),
        ]) +
        '<div class="system-chart-grid">' + chartCard('CPU 使用率', 'resource-cpu', view) + chartCard('内存使用率', 'resource-memory', view) + '</div>' +
        summaryRow([
          summaryCard('设备状态', text(s.device_name), s.status === 'running' ? '运行正常' : text(s.status, '状态未知'), 'blue'),
          summaryCard('系统运行时长', fmtDuration(s.uptime_seconds), '当前系统时间 ' + nowText, 'teal'),
          summaryCard('GPU', gpu.available === true ? text(dev && dev.name, '已检测到设备') : '未检测到设备', text(gpu.reason, '暂无额外状态'),
            gpu.available === true ? 'green' : 'amber'),
          summaryCard('当前活动网口', text(net.interface), '磁盘活动 ' + (!has(dk.read_speed) && !has(dk.write_speed) ? '暂不支持' : '已采集'), 'green'),
        ]) +
        infoCard('关键指标', [['CPU 温度', fmtTemperature(cpu.temperature_c)], ['CPU 频率', fmtFrequency(cpu.frequency_mhz)],
          ['内存缓存', fmtBytes(mem.cached)], ['可用内存', fmtBytes(mem.available_size)], ['网络累计接收', fmtBytes(net.rx_bytes)],
          ['网络累计发送', fmtBytes(net.tx_bytes)], ['磁盘累计读取', fmtBytes(dk.read_bytes)], ['磁盘累计写入', fmtBytes(dk.write_bytes)]]) +
        note('图表数据来自当前窗口打开后的客户端采样；刷新页面或重新打开窗口后，历史曲线会重新开始采集。');
    },
  };

  var cpuPage = {
    id: 'cpu', label: 'CPU', description: '使用率、负载与每核心明细',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var m = currentMetrics();
      if (!m) return loadingBox('正在读取 CPU 指标');
      var cpu = m.cpu || {};
      var load = m.load || {};
      var cores = Array.isArray(cpu.per_core) ? cpu.per_core : [];
      var tiles = cores.length ? '<div class="system-core-grid">' + cores.map(function (c) {
        return '<div class="system-core-tile"><div class="system-core-head"><span>' + esc(text(c.name, 'CPU')) + '</span><strong>' + esc(fmtPercent(c.percent)) +
          '</strong></div>' + usageBar(c.percent) + '<small>用户 ' + esc(fmtPercent(c.user_percent)) + ' · 系统 ' + esc(fmtPercent(c.system_percent)) + '</small></div>';
      }).join('') + '</div>' : emptyBox('暂不支持核心明细', text(cpu.reason, '系统没有返回每核心使用率。'));
      return summaryRow([
        summaryCard('CPU 使用率', fmtPercent(cpu.percent), cpu.available === true ? '已获取采样' : text(cpu.reason, '暂不可用'), 'green'),
        summaryCard('CPU 温度', fmtTemperature(cpu.temperature_c), '由系统温度接口提供', 'amber'),
        summaryCard('当前频率', fmtFrequency(cpu.frequency_mhz), '系统提供时显示', 'blue'),
        summaryCard('逻辑核心', fmtInteger(cpu.logical_cores), '当前可调度核心数', 'teal'),
      ]) +
        '<div class="system-chart-grid">' + chartCard('CPU 使用率', 'cpu', view) +
        infoCard('负载与时间分布', [['用户态', fmtPercent(cpu.user_percent)], ['系统态', fmtPercent(cpu.system_percent)], ['空闲率', fmtPercent(cpu.idle_percent)],
          ['iowait', fmtPercent(cpu.iowait_percent)], { label: '1 分钟负载', value: pct2(load.load1) }, { label: '5 分钟负载', value: pct2(load.load5) },
          { label: '15 分钟负载', value: pct2(load.load15) }], load.available === false ? text(load.reason, '系统未提供负载均值') : '', '最近一次采样') + '</div>' +
        sectionCard('核心使用率', '每个逻辑核心的最近一次采样', tiles);
    },
  };

  var memoryPage = {
    id: 'memory', label: '内存', description: '内存构成与 Swap',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var m = currentMetrics();
      if (!m) return loadingBox('正在读取内存指标');
      var mem = m.memory || {};
      var sw = m.swap || {};
      var usedTotal = fmtBytes(mem.used) + ' / ' + fmtBytes(mem.total);
      return summaryRow([
        summaryCard('内存使用率', fmtPercent(mem.percent), usedTotal, 'amber'),
        summaryCard('可用内存', fmtBytes(mem.available_size), '可用于新进程', 'green'),
        summaryCard('空闲内存', fmtBytes(mem.free), '系统直接空闲量', 'teal'),
        summaryCard('Swap', fmtPercent(sw.percent), fmtBytes(sw.used) + ' / ' + fmtBytes(sw.total), 'blue'),
      ]) +
        '<div class="system-chart-grid">' + chartCard('内存使用率', 'memory', view) +
        infoCard('内存构成', [['总量', fmtBytes(mem.total)], ['已使用', fmtBytes(mem.used)], ['可用', fmtBytes(mem.available_size)], ['空闲', fmtBytes(mem.free)],
          ['缓存', fmtBytes(mem.cached)], ['缓冲区', fmtBytes(mem.buffers)]], '', 'Linux 等系统的缓存与空闲并不相同') + '</div>' +
        sectionCard('使用进度', '按总量计算，不用单一空闲量代替真实占用', usageBar(mem.percent, usedTotal)) +
        infoCard('Swap 状态', [['Swap 状态', sw.available === true ? '可用' : text(sw.reason, '未检测到 Swap 设备')], ['Swap 总量', fmtBytes(sw.total)],
          ['Swap 已用', fmtBytes(sw.used)], ['Swap 可用', fmtBytes(sw.free)], ['Swap 使用率', fmtPercent(sw.percent)]]);
    },
  };

  var resourceNetworkPage = {
    id: 'network', label: '网络', description: '接口实时速率与历史趋势',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) { return renderTraffic(view, false); },
  };

  var gpuPage = {
    id: 'gpu', label: 'GPU', description: 'GPU 设备、使用率与显存',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var m = currentMetrics();
      if (!m) return loadingBox('正在读取 GPU 指标');
      var gpu = m.gpu || {};
      var devices = Array.isArray(gpu.devices) ? gpu.devices : [];
      var ok = gpu.available === true;
      var out = statusLine(ok ? 'GPU 状态可用' : 'GPU 暂不可用', ok ? 'ok' : 'warn', text(gpu.reason, '当前系统未返回 GPU 设备'));
      out += devices.length ? devices.map(gpuDeviceCard).join('') : emptyBox('未检测到 GPU 设备', text(gpu.reason, '当前系统没有提供可读取的 GPU 设备信息。'));
      if (devices.length) {
        var d = devices[0];
        out += '<div class="system-chart-grid">' + chartCard('GPU 使用率趋势', 'gpu', view) +
          infoCard('当前设备', [['设备', text(d.name)], ['使用率', fmtPercent(d.usage_percent)], ['温度', fmtTemperature(d.temperature_c)],
            ['显存总量', fmtBytes(d.memory_total)], ['显存已用', fmtBytes(d.memory_used)], ['显存可用', fmtBytes(d.memory_free)]], '', '设备状态与显存') + '</div>';
      }
      var since = Date.now() - (view.range || 60) * 1000;
      if (!shared.history.gpu.some(function (p) { return p.t >= since; })) {
        out += note('GPU 使用率历史数据需要设备持续提供使用率指标；当前没有历史样本时不会绘制伪造曲线。');
      }
      return out;
    },
  };

  SystemWindow.register({ id: 'resources', label: '资源监控', order: 40, icon: GLYPH('<path d="M3.5 13h4l2.5-6 4 10 2.5-4h4"/>'),
    pages: [resourceOverviewPage, cpuPage, memoryPage, resourceNetworkPage, gpuPage] });
