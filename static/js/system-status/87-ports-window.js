  /* Part of the system window's wrapper: the detail window of one port and the port actions
     (open, proxy route, desktop shortcut, diagnostic text, card menu). Every action works on
     the port as grouped from the current snapshot, never on a card drawn earlier, so a port
     that vanished meanwhile is noticed instead of acted on. */

  var PORT_DETAIL_PREFIX = 'system-port-detail:';
  var PORT_ROUTE_ATTEMPTS = 12;
  var PORT_ROUTE_RETRY_MS = 60;
  var PORT_DESKTOP_COLORS = { docker: '#2496ed', process: '#3f8f62', port: '#d29922' };
  var PORT_RISK_LABEL = { high: '高风险', medium: '需关注', low: '未见异常' };
  var PORT_BINDING_LABEL = { wildcard: '所有网络接口', loopback: '仅本机回环', specific: '指定地址' };

  // The port's card built from every row of the snapshot (filters of the page do not apply).
  function portCardFor(port) {
    var rows = portRows().filter(function (r) { return has(r.local_port) && num(r.local_port) === port; });
    return rows.length ? portGroup(port, rows) : null;
  }
  function portViewKey(view) { return view.module ? 'module:' + view.module : 'system'; }
  function portValid(port) { return Number.isInteger(port) && port >= 1 && port <= 65535; }
  function portProtocolOf(view, port) {
    var e = portState(view).icons[String(port)];
    return e && e.protocol ? e.protocol : '';
  }
  function portSourceLabel(src) {
    var s = portLower(src);
    return s === 'docker' ? 'Docker' : s === 'process' ? '进程识别' : s === 'port' ? '端口约定' : s === 'unknown' ? '未知来源' : '端口占用';
  }
  function portServiceNames(card) { return card.services.length ? card.services : [card.serviceName]; }
  function portOwnerText(o) {
    return [o.name || '未识别', 'PID ' + (o.pid === null ? '不可用' : o.pid)].concat(o.user ? [o.user] : []).join(' / ');
  }
  function portUsers(card) {
    var users = [];
    card.owners.forEach(function (o) { pushUnique(users, o.user); });
    return users;
  }
  function portHostAddress(a) {
    var hp = num(a.host_port);
    if (a.host_port_known !== false && hp > 0) return text(a.host_ip, '*') + ':' + hp;
    return portLower(a.network_mode) === 'host' ? '未发布（host 网络）' : '未提供';
  }
  function portAssocConflicts(a) {
    var out = [];
    if (a.ownership_conflict === true) out.push('归属冲突');
    if (a.mapping_mismatch === true) out.push('配置与运行时映射不一致');
    if (portLower(a.host_ip_match) === 'mismatch') out.push('监听地址与绑定地址不兼容');
    return out;
  }
  function portContainerName(a) { return text(a.container_name, '') || text(a.container_id, '') || '未知容器'; }

  /* --- the route action of a card --- */

  function portRouteAction(view, card, prefillOnly) {
    var exact = card.routes.filter(function (r) { return r.enabled === true && r.port_match === 'exact'; })[0];
    if (exact && !prefillOnly) return { kind: 'locate', id: String(exact.id), label: '定位代理路由', hint: '打开代理路由并定位已精确匹配的路由' };
    var protocol = portProtocolOf(view, card.port);
    if (!card.routes.length && !protocol) return null;
    var enabled = card.routes.filter(function (r) { return r.enabled === true; })[0];
    var names = portServiceNames(card).join('、');
    return { kind: 'prefill', port: card.port, scheme: protocol || portLower(enabled && enabled.scheme) || 'http',
      name: names.indexOf('未知') === 0 ? '' : names, label: '预填代理路由', hint: '打开代理路由新建表单，不会自动保存' };
  }
  function runPortRoute(view, port, prefillOnly) {
    var card = portCardFor(port);
    if (!card || !portValid(port)) return;
    var action = portRouteAction(view, card, prefillOnly);
    if (!action) {
      toast('当前端口暂无可关联的代理路由', 'warning');
      return;
    }
    try {
      if (typeof window.openDesktopApp !== 'function') throw new Error('no desktop');
      window.openDesktopApp('proxy');
    } catch (e) {
      toast('代理路由窗口暂时无法打开', 'error');
      return;
    }
    var attempts = 0;
    function attempt() {
      attempts++;
      var fn = action.kind === 'locate' ? window.vornaLocateRoute : window.vornaPrefillRoute;
      var ok = false;
      if (typeof fn === 'function') {
        try {
          ok = action.kind === 'locate' ? fn(action.id) : fn({ port: action.port, scheme: action.scheme, name: action.name });
        } catch (e) { console.error('[system-status] 代理路由', e); }
      }
      if (ok !== false && typeof fn === 'function') return;
      if (attempts < PORT_ROUTE_ATTEMPTS) {
        setTimeout(attempt, PORT_ROUTE_RETRY_MS);
        return;
      }
      toast(action.kind === 'locate' ? '已打开代理路由，但未找到目标路由，请刷新后重试' : '已打开代理路由，但预填表单未就绪', 'warning');
    }
    requestAnimationFrame(attempt);
  }

  /* --- send to desktop --- */

  function sendPortToDesktop(view, port) {
    var card = portCardFor(port);
    if (!card) {
      toast('端口记录已变化，请刷新后重试', 'warning');
      return Promise.resolve(false);
    }
    var d = window.Desktop;
    if (!d || typeof d.createCustomIconItem !== 'function') {
      toast('桌面图标服务不可用', 'error');
      return Promise.resolve(false);
    }
    var id = 'custom-icon:port:' + port;
    var ready = d.loaded ? Promise.resolve() : Promise.resolve(typeof d.load === 'function' ? d.load() : null);
    return ready.then(function () {
      if (!d.loaded || !d.config || !d.config.items) {
        toast('桌面图标服务尚未就绪', 'warning');
        return false;
      }
      if (d.config.items[id]) {
        toast('桌面已有该端口图标', 'warning');
        return false;
      }
      var e = portState(view).icons[String(port)] || {};
      var scheme = e.protocol || String(window.location.protocol || 'http:').replace(/:$/, '');
      var asset = e.asset && PORT_ICON_ASSET.test(e.asset) ? e.asset : '';
      var name = (card.services[0] || card.processName || '端口') + ' (' + port + ')';
      var made = d.createCustomIconItem({
        name: name, color: PORT_DESKTOP_COLORS[portLower(card.source)] || '#58a6ff',
        links: [{ id: 'link-1', name: '打开', url: portOpenURL(port, scheme), openMode: 'new-tab' }],
        imageMode: asset ? 'auto' : 'default', autoIconAsset: asset, autoIconSource: asset ? 'port' : '',
      }, { id: id });
      if (!made) {
        toast('桌面已有该端口图标', 'warning');
        return false;
      }
      return Promise.resolve(typeof d.persist === 'function' ? d.persist() : false).then(function (saved) {
        toast(saved === false ? '已发送到桌面，但尚未保存完成' : '已发送到桌面', saved === false ? 'warning' : 'success');
        return true;
      }, function () {
        toast('已发送到桌面，但尚未保存完成', 'warning');
        return true;
      });
    }).catch(function (err) {
      console.error('[system-status] 发送端口快捷图标失败', err);
      toast('发送到桌面失败，请稍后重试', 'error');
      return false;
    });
  }

  /* --- the diagnostic text --- */

  function portDiagnosis(view, port) {
    var card = portCardFor(port);
    if (!card) return '';
    var lines = ['Vorna 端口诊断'];
    function add(label, value) { if (value !== null && value !== undefined && String(value) !== '') lines.push(label + value); }
    var names = portServiceNames(card);
    add('端口/协议：', card.port + ' / ' + card.protocolLabel);
    add('状态：', card.stateLabel || (PORT_ACTIVE_STATES.indexOf(card.state) >= 0 ? '监听中' : '未知状态'));
    add('监听地址：', card.addresses.join('、') + '（' + portLabel(PORT_BINDING_LABEL, card.binding, '未知范围') + '）');
    add('服务：', names.join('、') + '（来源：' + card.sources.map(portSourceLabel).join('、') + '）');
    add('服务说明：', card.detail);
    if (!card.owners.length) lines.push('进程：未识别占用进程');
    card.owners.forEach(function (o, i) {
      lines.push('进程' + (card.owners.length > 1 ? ' ' + (i + 1) : '') + '：' + portOwnerText(o));
    });
    add('用户：', portUsers(card).join('、'));
    if (!card.owners.length) add('占用进程识别说明：', card.ownerReason);
    add('占用进程列表：', card.ownerNames.join('、'));
    if (card.associationState) {
      add('Docker 归属结论：', portLabel(PORT_ASSOC_LABEL, card.associationState, '未提供归属结论') + '（置信度：' +
        portLabel(PORT_CONFIDENCE_LABEL, card.confidence, '未知') + '）');
    }
    if (card.conflict) lines.push('Docker 归属冲突：是');
    card.evidence.forEach(function (x) { add('归属证据：', x); });
    card.associations.forEach(function (a, i) {
      lines.push('Docker 端口映射' + (card.associations.length > 1 ? ' ' + (i + 1) : '') + '：' + portContainerName(a));
      add('镜像：', text(a.image, ''));
      var hp = num(a.host_port);
      var host = a.host_port_known !== false && hp > 0 ? String(hp) : portLower(a.network_mode) === 'host' ? '未发布（host 网络）' : '未提供';
      lines.push('端口映射：宿主机 ' + host + ' → 容器 ' + (has(a.container_port) && num(a.container_port) > 0 ? num(a.container_port) : '不可用') + '/' +
        (text(a.protocol, '') ? text(a.protocol, '').toUpperCase() : '未知'));
      add('容器状态：', text(a.container_status || a.status, '') || text(a.container_state, ''));
      if (a.state || a.confidence) {
        add('归属结论：', portLabel(PORT_ASSOC_LABEL, a.state, '未提供归属结论') + '（置信度：' + portLabel(PORT_CONFIDENCE_LABEL, a.confidence, '未知') + '）');
      }
      if (a.source) add('映射来源：', portLabel(PORT_MAP_SOURCE_LABEL, a.source, '未提供'));
      add('网络模式：', text(a.network_mode, ''));
      if (a.host_ip_match) add('监听地址匹配：', portLabel(PORT_ADDRESS_MATCH_LABEL, a.host_ip_match, '未提供'));
      if (a.ownership_conflict === true) lines.push('归属冲突：是');
      if (a.mapping_mismatch === true) lines.push('映射差异：创建配置与运行时宿主机端口不一致');
      add('归属判断说明：', text(a.reason, ''));
      portList(a.evidence).forEach(function (x) { add('判断证据：', text(x, '')); });
    });
    add('风险等级：', portLabel(PORT_RISK_LABEL, card.risk, '未见异常'));
    card.riskReasons.forEach(function (x) { add('风险依据：', x); });
    card.advice.forEach(function (x) { add('建议：', x); });
    add('采集时间：', card.collectedAt ? fmtDateTime(card.collectedAt, card.collectedAt) + (card.partial ? '（该端口部分数据不可读）' : '') : '');
    if (card.routes.length) {
      lines.push('服务路由关联：' + card.routes.length);
      card.routes.forEach(function (r) {
        lines.push('路由：' + (text(r.name, '') ? text(r.name, '') + ' / ' : '') + text(r.id, '') + ' / ' + (r.enabled ? '已启用' : '已停用') + ' / ' +
          portMatchLabel(r.port_match));
        add('后端地址：', text(r.address, ''));
        add('域名：', portList(r.domains).join(', '));
        add('基础路径：', text(r.base_path, ''));
        if (r.is_default === true) lines.push('默认路由：是');
      });
    }
    return lines.join('\n');
  }
  function copyPortDiagnosis(view, port) {
    if (!portCardFor(port)) return Promise.resolve(false);
    return processCopyValue(portDiagnosis(view, port), '端口诊断信息');
  }

  /* --- the card's menu --- */

  function portCardMenu(view, ev, port) {
    var card = portCardFor(port);
    if (!card || typeof window.showCtx !== 'function') return;
    ev.preventDefault();
    var items = [];
    if (portProtocolOf(view, port)) {
      items.push({ label: '打开', onClick: function () { openPortService(view, port); } },
        { label: '发送到桌面', onClick: function () { sendPortToDesktop(view, port); } },
        { label: '预填代理路由', onClick: function () { runPortRoute(view, port, true); } });
    }
    items.push({ label: '复制信息', onClick: function () { copyPortDiagnosis(view, port); } },
      { label: '刷新图标', onClick: function () { refreshPortIcon(view, port); } });
    window.showCtx(ev.clientX, ev.clientY, items);
  }

  /* --- the detail window --- */

  function portDetails(view) {
    var st = portState(view);
    return st.details || (st.details = new Map());
  }
  function portDetailHead(view, st, card) {
    var protocol = portProtocolOf(view, card.port);
    var route = portRouteAction(view, card, false);
    var openHint = protocol ? '在新标签页打开 ' + portOpenURL(card.port, protocol) : '尚未识别 HTTP 或 HTTPS';
    var risk = portLabel(PORT_RISK_LABEL, card.risk, '未见异常');
    return '<header class="system-port-detail-head">' + portIconHTML(st, card) +
      '<div class="system-port-detail-title"><strong class="system-port-number">' + esc(card.port) + '</strong>' +
      '<span class="system-port-detail-names">' + esc(portServiceNames(card).join('、')) + '</span>' +
      '<small class="system-sub-line">' + esc((protocol ? protocol.toUpperCase() : 'WEB') + ' · ' + card.protocolLabel) + '</small></div>' +
      '<div class="system-port-detail-badges">' + badge(risk, card.risk === 'high' ? 'off' : card.risk === 'medium' ? 'warn' : 'on') +
      badge(portLabel(PORT_BINDING_LABEL, card.binding, '未知范围'), card.binding === 'wildcard' ? 'warn' : 'neutral') + '</div>' +
      '<div class="system-port-detail-actions">' +
      '<button type="button" class="system-button" data-pd-act="copy">复制信息</button>' +
      '<button type="button" class="system-button" data-pd-act="desktop">发送到桌面</button>' +
      (route ? '<button type="button" class="system-button" data-pd-act="route" title="' + esc(route.hint) + '">' + esc(route.label) + '</button>' : '') +
      '<button type="button" class="system-button is-primary" data-pd-act="open"' + (protocol ? '' : ' disabled') + ' title="' + esc(openHint) + '">打开</button>' +
      '</div></header>';
  }
  function portDockerSection(a) {
    var items = [
      ['容器名称', portContainerName(a)], ['容器 ID', text(a.container_id, '--')], ['镜像', text(a.image, '--')],
      ['容器状态', text(a.container_status || a.status, '') || text(a.container_state, '--')],
      ['归属结论', a.state ? portLabel(PORT_ASSOC_LABEL, a.state, '未提供归属结论') : 'Docker 映射'],
    ];
    if (a.state || a.confidence) items.push(['置信度', portLabel(PORT_CONFIDENCE_LABEL, a.confidence, '未知')]);
    items.push(['映射来源', portLabel(PORT_MAP_SOURCE_LABEL, a.source, '未提供')], ['宿主机地址', portHostAddress(a)],
      ['容器端口', (has(a.container_port) ? num(a.container_port) : '--') + (a.protocol ? '/' + String(a.protocol).toUpperCase() : '')],
      ['网络模式', text(a.network_mode, '--')], ['地址匹配', portLabel(PORT_ADDRESS_MATCH_LABEL, a.host_ip_match, '未提供')],
      ['冲突 / 差异', portAssocConflicts(a).join('；') || '未标记']);
    var evidence = portList(a.evidence).filter(function (x) { return text(x, ''); });
    return sectionCard('Docker 归属关联', '配置、运行时状态与端口映射分开呈现', infoGrid(items) +
      '<div class="system-port-detail-why"><strong>判断说明：</strong>' + esc(text(a.reason, '--')) +
      (evidence.length ? '<ul>' + evidence.map(function (x) { return '<li>' + esc(x) + '</li>'; }).join('') + '</ul>' : '') + '</div>');
  }
  function portRouteBlock(r) {
    var match = r.enabled ? badge(portMatchLabel(r.port_match), r.port_match === 'exact' ? 'on' : 'info') : badge('已停用', 'warn');
    return '<div class="system-port-detail-route" data-pd-route="' + esc(r.id) + '"><div class="system-port-detail-route-head"><strong>' +
      esc(text(r.name, '') || text(r.id, '--')) + '</strong><code>' + esc(text(r.id, '')) + '</code>' + match +
      badge(r.enabled ? '已启用' : '已停用', r.enabled ? 'on' : 'neutral') + (r.is_default === true ? badge('默认路由', 'info') : '') + '</div>' +
      infoGrid([['后端地址', text(r.address, '--')], ['协议', text(r.scheme, '--')], ['基础路径', text(r.base_path, '--')],
        ['域名', portList(r.domains).join(' / ') || '--']]) + '</div>';
  }
  function portDetailHTML(view, card) {
    var st = portState(view);
    var users = portUsers(card);
    var ownersText = card.owners.length ? card.owners.map(portOwnerText).join('；') : '未识别占用进程';
    var out = portDetailHead(view, st, card);
    out += '<div class="system-port-detail-tags">' + badge(card.stateLabel || (PORT_ACTIVE_STATES.indexOf(card.state) >= 0 ? '监听中' : '未知状态'),
      PORT_ACTIVE_STATES.indexOf(card.state) >= 0 ? 'on' : 'warn') +
      badge('服务来源：' + card.sources.map(portSourceLabel).join('、'), 'neutral') + badge('字节端：' + card.families.join('、'), 'neutral') + '</div>';
    out += '<section class="system-card">' + infoGrid([
      ['端口 / 协议', card.port + ' / ' + card.protocolLabel], ['绑定地址', card.addresses.join('、')], ['地址族', card.families.join('、')],
      ['绑定范围', portLabel(PORT_BINDING_LABEL, card.binding, '未知范围')], ['服务名称', portServiceNames(card).join('、')],
      ['服务来源', card.detail || '暂无详细说明'], ['进程 / PID', ownersText], ['运行用户', users.length ? users.join('、') : '未知用户'],
      ['识别状态', card.owners.length ? '已关联占用进程' : card.ownerReason || '当前权限或进程占用信息未能定位'],
      ['采集时间', fmtDateTime(card.collectedAt, '--')], ['完整性', card.partial ? '该端口的部分信息在采集期间不可读' : '本次采集未发现缺失'],
    ]) + '</section>';
    out += card.associations.map(portDockerSection).join('');
    out += sectionCard('服务路由关联', '只读展示当前端口与代理路由的匹配关系，不会自动创建或修改路由。',
      card.routes.length ? card.routes.map(portRouteBlock).join('') : '<p class="system-note">--</p>');
    out += sectionCard('风险判断与建议', '', (card.riskReasons.length ? '<ul class="system-port-detail-reasons">' +
      card.riskReasons.map(function (x) { return '<li>' + esc(x) + '</li>'; }).join('') + '</ul>' : note('本次采集未发现需要重点关注的端口风险。')) +
      (card.advice.length ? '<ol class="system-port-detail-advice">' + card.advice.map(function (x) { return '<li>' + esc(x) + '</li>'; }).join('') + '</ol>'
        : note('当前没有需要执行的排查步骤。')));
    return '<div class="system-port-detail">' + out + '</div>';
  }
  function drawPortDetail(view, rec) {
    var card = portCardFor(rec.port);
    var pane = rec.content;
    var keep = pane.scrollTop;
    pane.innerHTML = card ? portDetailHTML(view, card) : '<div class="system-port-detail">' +
      emptyBox('端口记录已变化', '当前采集结果中已找不到这个端口，请刷新端口列表后重试。') + '</div>';
    pane.scrollTop = keep;
  }
  function redrawPortDetails(view) {
    var st = view.ports;
    if (!st || !st.details) return;
    st.details.forEach(function (rec, port) {
      if (!rec.content.isConnected) {
        st.details.delete(port);
        return;
      }
      drawPortDetail(view, rec);
    });
  }
  function onPortDetailClick(view, rec, ev) {
    var t = ev.target;
    if (!t || !t.closest) return;
    if (t.closest('[data-port-icon]')) return refreshPortIcon(view, rec.port);
    var b = t.closest('[data-pd-act]');
    if (!b || b.disabled) return;
    var act = b.getAttribute('data-pd-act');
    if (act === 'copy') return copyPortDiagnosis(view, rec.port);
    if (act === 'desktop') return sendPortToDesktop(view, rec.port);
    if (act === 'route') return runPortRoute(view, rec.port, false);
    if (act === 'open') {
      if (!portProtocolOf(view, rec.port)) return toast('尚未识别到 HTTP 或 HTTPS，请先刷新图标', 'warning');
      return openPortService(view, rec.port);
    }
    return undefined;
  }
  function openPortDetail(view, port) {
    var card = portCardFor(port);
    if (!card) {
      toast('端口记录已经发生变化，请刷新后重试', 'warning');
      return null;
    }
    var m = window.WindowManager;
    if (!m || typeof m.open !== 'function' || typeof m.get !== 'function') {
      toast('窗口系统未就绪，暂时无法打开端口详情', 'error');
      return null;
    }
    var details = portDetails(view);
    var id = PORT_DETAIL_PREFIX + portViewKey(view) + ':' + port;
    var existing = m.get(id);
    var win = null;
    var rec;
    if (existing && !existing.closing && existing.content && existing.content.isConnected) {
      // An open window is restored; its content follows this view from now on (a module
      // window opened again is a new view with the same key).
      rec = details.get(port);
      if (!rec || rec.content !== existing.content) rec = { port: port, content: existing.content, win: existing };
      existing.content.vornaPortDetail = { view: view, rec: rec };
      details.set(port, rec);
      m.restore(id);
      win = existing;
    } else {
      var content = document.createElement('div');
      content.className = 'system-port-detail-window';
      rec = { port: port, content: content, win: null };
      content.vornaPortDetail = { view: view, rec: rec };
      content.addEventListener('click', function (ev) {
        var ref = content.vornaPortDetail;
        if (ref) onPortDetailClick(ref.view, ref.rec, ev);
      });
      details.set(port, rec);
      drawPortDetail(view, rec);
      try {
        win = m.open({
          id: id, appId: 'system-ports', kind: 'port-detail', title: '端口详情 · ' + card.protocolLabel + ' ' + port, color: '#58a6ff',
          window: { width: 760, height: 680, minWidth: 520, minHeight: 460, resizable: true, minimizable: false, maximizable: false, persist: true },
          content: content,
          onClose: function () {
            var ref = content.vornaPortDetail;
            var map = ref && ref.view.ports && ref.view.ports.details;
            if (map && map.get(port) === ref.rec) map.delete(port);
          },
        });
      } catch (e) {
        details.delete(port);
        console.error('[system-status] 端口详情', e);
        toast('窗口系统未就绪，暂时无法打开端口详情', 'error');
        return null;
      }
    }
    rec.win = win;
    drawPortDetail(view, rec);
    refreshPortIcon(view, port);
    return win;
  }
