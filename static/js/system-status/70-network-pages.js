  /* Part of the system window's wrapper: the group 网络信息 (overview, interfaces, traffic),
     the network answer's link-speed repair and history, and the interface choice. */

  var OVS_ENDINGS = ['-ovs', '_ovs', '.ovs'];

  function netData() { return shared.data.network || {}; }
  function interfaces() { return Array.isArray(netData().interfaces) ? netData().interfaces : []; }

  // A bridge port named after its interface ("eth0-ovs") reports no speed of its own.
  function fillLinkSpeeds(d) {
    var list = Array.isArray(d.interfaces) ? d.interfaces : [];
    var speeds = {};
    list.forEach(function (i) {
      if (i && i.name && num(i.link_speed_mbps) > 0) speeds[String(i.name).toLowerCase()] = num(i.link_speed_mbps);
    });
    list.forEach(function (i) {
      if (!i || has(i.link_speed_mbps)) return;
      var n = String(i.name || '').trim().toLowerCase();
      for (var k = 0; k < OVS_ENDINGS.length; k++) {
        var end = OVS_ENDINGS[k];
        if (n.length > end.length && n.slice(-end.length) === end) {
          var base = speeds[n.slice(0, -end.length)];
          if (base > 0) i.link_speed_mbps = base;
          break;
        }
      }
    });
    var s = d.summary;
    if (s && typeof s === 'object' && !has(s.link_speed_mbps) && s.active_interface) {
      var match = list.filter(function (i) { return i && i.name === s.active_interface; })[0];
      if (match && num(match.link_speed_mbps) > 0) s.link_speed_mbps = num(match.link_speed_mbps);
    }
  }

  function pushNet(name, rx, tx, t) {
    if (!name) return;
    var list = shared.network[name] || (shared.network[name] = []);
    pushPoint(list, { t: t, rx: has(rx) ? num(rx) : null, tx: has(tx) ? num(tx) : null });
  }

  function storeNetwork(d) {
    var data = d && typeof d === 'object' ? d : {};
    fillLinkSpeeds(data);
    shared.data.network = data;
    var t = Date.now();
    var s = data.summary || {};
    var views = SystemWindow.views();
    var active = s.active_interface || (views[0] && views[0].iface) || '';
    if (active) pushNet(active, s.rx_speed, s.tx_speed, t);
    (Array.isArray(data.interfaces) ? data.interfaces : []).forEach(function (i) {
      if (i && i.name && (has(i.rx_speed) || has(i.tx_speed))) pushNet(i.name, i.rx_speed, i.tx_speed, t);
    });
    views.forEach(checkInterface);
  }

  function checkInterface(view) {
    var list = interfaces();
    if (view.iface && list.some(function (i) { return i.name === view.iface; })) return;
    var s = netData().summary || {};
    view.iface = s.active_interface || (list[0] && list[0].name) || '';
  }

  function selectedInterface(view) {
    checkInterface(view);
    return interfaces().filter(function (i) { return i.name === view.iface; })[0] || null;
  }
  function ifaceSpeeds(view, i) {
    var s = netData().summary || {};
    if (i && (has(i.rx_speed) || has(i.tx_speed))) return { rx: i.rx_speed, tx: i.tx_speed };
    if (i && i.name === s.active_interface) return { rx: s.rx_speed, tx: s.tx_speed };
    return { rx: null, tx: null };
  }
  function ifaceName(i) { return i ? text(i.display_name || i.name, '未命名') : ''; }

  function interfacePicker(view, label) {
    var list = interfaces();
    var opts = list.length ? list.map(function (i) {
      return '<option value="' + esc(i.name) + '"' + (i.name === view.iface ? ' selected' : '') + '>' + esc(ifaceName(i)) + '</option>';
    }).join('') : '<option value="">没有可用接口</option>';
    return '<label class="system-picker"><span>' + esc(label) + '</span><select data-system-iface-picker="1"' + (list.length ? '' : ' disabled') + '>' + opts + '</select></label>';
  }

  var networkOverviewPage = {
    id: 'overview', label: '网络总览', description: '活动接口、地址与链路信息',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var wait = requireData('network', '网络');
      if (wait) return wait;
      var s = netData().summary || {};
      var i = selectedInterface(view);
      var sp = ifaceSpeeds(view, i);
      var list = interfaces();
      var rows = list.map(function (x) {
        return [esc(ifaceName(x)), esc(text(x.type)), x.up === true ? badge('已启用', 'on') : badge('未启用', 'off'), esc(text(x.ipv4, '未分配')),
          esc(fmtLinkSpeed(x.link_speed_mbps)), esc(fmtSpeed(ifaceSpeeds(view, x).rx)), esc(fmtSpeed(ifaceSpeeds(view, x).tx))];
      });
      var dns = Array.isArray((i || {}).dns) && i.dns.length ? i.dns : Array.isArray(s.dns) ? s.dns : [];
      return statusLine(s.connected === true ? '网络已连接' : '网络未连接', s.connected === true ? 'ok' : 'warn', '', interfacePicker(view, '活动接口')) +
        summaryRow([
          summaryCard('连接状态', i && i.up === true ? '已连接' : '未连接', i ? ifaceName(i) : '无活动接口', i && i.up === true ? 'green' : 'red'),
          summaryCard('IPv4 地址', text(i && i.ipv4, '未分配'), text(i && i.gateway, '网关暂不支持'), 'blue'),
          summaryCard('实时接收', fmtSpeed(sp.rx), '累计 ' + fmtBytes(i && i.rx_bytes), 'teal'),
          summaryCard('实时发送', fmtSpeed(sp.tx), '累计 ' + fmtBytes(i && i.tx_bytes), 'amber'),
        ]) +
        infoCard('链路信息', [['活动接口', i ? ifaceName(i) : MISSING], ['IPv4 地址', text(i && i.ipv4, '未分配')], ['IPv6 地址', text(i && i.ipv6, '未分配')],
          ['默认网关', text((i && i.gateway) || s.gateway, '暂不支持')], ['DNS 服务器', dns.length ? dns.join('、') : '暂不支持'],
          ['链路速率', fmtLinkSpeed(i && has(i.link_speed_mbps) ? i.link_speed_mbps : s.link_speed_mbps)], ['接口数量', fmtInteger(list.length)],
          ['数据时间', fmtDateTime(netData().generated_at)]]) +
        sectionCard('接口摘要', '点击“网络接口”查看完整地址与统计', table(['接口', '类型', '状态', 'IPv4', '链路速率', '实时接收', '实时发送'], rows, '暂未读取到网络接口'));
    },
  };

  var interfacesPage = {
    id: 'interfaces', label: '网络接口', description: '包含物理接口与虚拟接口',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) {
      var wait = requireData('network', '网络接口');
      if (wait) return wait;
      var list = interfaces();
      var rows = list.map(function (x) {
        var sp = ifaceSpeeds(view, x);
        return ['<strong>' + esc(ifaceName(x)) + '</strong><small class="system-sub-line">' + esc(text(x.name, '')) + '</small>',
          esc(text(x.type) + (x.virtual === true ? ' · 虚拟' : '')), x.up === true ? badge('已启用', 'on') : badge('未启用', 'off'),
          '<code>' + esc(text(x.mac, '暂不支持')) + '</code>', esc(text(x.ipv4, '未分配')), esc(text(x.ipv6, '未分配')),
          chips(Array.isArray(x.cidr) ? x.cidr : [], '暂无地址', true), esc(text(x.gateway, '暂不支持')), chips(Array.isArray(x.dns) ? x.dns : [], '暂不支持'),
          esc(fmtLinkSpeed(x.link_speed_mbps)), '接收 ' + esc(fmtBytes(x.rx_bytes)) + '<br>发送 ' + esc(fmtBytes(x.tx_bytes)),
          '接收 ' + esc(fmtSpeed(sp.rx)) + '<br>发送 ' + esc(fmtSpeed(sp.tx))];
      });
      return statusLine('网络接口列表', list.length ? 'ok' : 'warn', '共 ' + list.length + ' 个接口') +
        sectionCard('接口详情', '包含物理接口与虚拟接口',
          table(['接口', '类型', '状态', 'MAC', 'IPv4', 'IPv6', 'CIDR', '网关', 'DNS', '链路速率', '累计流量', '实时速度'], rows, '暂未读取到网络接口'));
    },
  };

  function rangeButtons(view) {
    return '<div class="system-range-buttons" role="group" aria-label="时间范围">' + RANGES.map(function (r) {
      var on = r[0] === view.range;
      return '<button type="button" class="system-chip' + (on ? ' active' : '') + '" aria-pressed="' + on + '" data-system-range="' + r[0] + '">' + esc(r[1]) + '</button>';
    }).join('') + '</div>';
  }

  function renderTraffic(view, closing) {
    var wait = requireData('network', '网络流量');
    if (wait) return wait;
    var i = selectedInterface(view);
    var sp = ifaceSpeeds(view, i);
    var dns = i && Array.isArray(i.dns) ? i.dns : [];
    return summaryRow([
      summaryCard('当前接口', i ? ifaceName(i) : MISSING, text(i && i.type, '类型暂不支持'), 'blue'),
      summaryCard('实时接收', fmtSpeed(sp.rx), '累计 ' + fmtBytes(i && i.rx_bytes), 'teal'),
      summaryCard('实时发送', fmtSpeed(sp.tx), '累计 ' + fmtBytes(i && i.tx_bytes), 'amber'),
      summaryCard('链路速率', fmtLinkSpeed(i && i.link_speed_mbps), i && i.up === true ? '接口已启用' : '接口未启用', i && i.up === true ? 'green' : 'red'),
    ]) +
      sectionCard('接口选择', '切换接口查看当前统计与历史趋势', interfacePicker(view, '网络接口')) +
      chartCard('实时流量趋势', 'network', view, rangeButtons(view)) +
      infoCard('接口状态', [['接口名称', i ? ifaceName(i) : MISSING], ['接口类型', text(i && i.type)], { label: 'MAC 地址', value: text(i && i.mac), mono: true },
        ['IPv4 地址', text(i && i.ipv4, '未分配')], ['IPv6 地址', text(i && i.ipv6, '未分配')], ['网关', text(i && i.gateway, '暂不支持')],
        ['DNS', dns.length ? dns.join('、') : '暂不支持'], ['累计接收', fmtBytes(i && i.rx_bytes)], ['累计发送', fmtBytes(i && i.tx_bytes)]], '', '来自系统网络接口统计') +
      (closing ? note('实时速率依赖系统提供的接口计数器；未提供速率的接口会显示为不可用，不会用 0 代替。') : '');
  }

  var trafficPage = {
    id: 'traffic', label: '流量监控', description: '接口实时速率与历史趋势',
    load: loadPage, stamp: generatedStamp, banner: staleBanner,
    render: function (view) { return renderTraffic(view, true); },
  };

  SystemWindow.onEvent(function (view, type, ev, t) {
    if (type === 'change' && t.matches('[data-system-iface-picker]')) {
      view.iface = t.value;
      SystemWindow.renderCurrent(view);
      return true;
    }
    if (type === 'click') {
      var r = t.closest('[data-system-range]');
      if (r) {
        var n = Number(r.getAttribute('data-system-range'));
        if (RANGES.some(function (x) { return x[0] === n; })) view.range = n;
        SystemWindow.renderCurrent(view);
        return true;
      }
    }
    return false;
  });

  SystemWindow.register({ id: 'network', label: '网络信息', order: 30, icon: GLYPH('<circle cx="12" cy="12" r="8.5"/><path d="M3.5 12h17M12 3.5c2.5 2.6 2.5 14.4 0 17M12 3.5c-2.5 2.6-2.5 14.4 0 17"/>'),
    pages: [networkOverviewPage, interfacesPage, trafficPage] });
