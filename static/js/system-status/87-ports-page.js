  /* Part of the system window's wrapper: the ports page (summary, warnings, filters on the
     snapshot's rows, one card per port number, paging). It only reads: the snapshot is one
     shared answer, each view keeps its own filters and page. */

  var PORT_PAGE_SIZES = [25, 50, 100];
  var PORT_PROTOCOL_OPTIONS = [['', '全部协议'], ['tcp', 'TCP'], ['udp', 'UDP']];
  var PORT_STATE_OPTIONS = [['', '全部状态'], ['listen', '监听中'], ['bound', '已绑定'], ['established', '已建立连接'], ['mixed', '多状态混合']];
  var PORT_SOURCE_OPTIONS = [['', '全部来源'], ['docker', 'Docker 容器'], ['process', '进程识别'], ['port', '端口约定'], ['unknown', '未知服务']];
  var PORT_RISK_OPTIONS = [['', '全部风险'], ['high', '高风险'], ['medium', '需关注'], ['low', '未见异常']];
  var PORT_ACTIVE_STATES = ['listen', 'bound', 'unconnected'];
  var PORT_RISK_RANK = { low: 1, medium: 2, high: 3 };
  var PORT_ASSOC_RANK = { ambiguous: 4, confirmed: 3, inferred: 2, historical: 1 };
  var PORT_WELL_KNOWN = [['tcp', [80], 'HTTP'], ['tcp', [443], 'HTTPS'], ['tcp', [22], 'SSH'], ['tcp', [21], 'FTP'], ['tcp', [25], 'SMTP'],
    ['udp', [53], 'DNS'], ['tcp', [53], 'DNS'], ['udp', [123], 'NTP'], ['tcp', [389], 'LDAP'], ['tcp', [445], 'SMB'], ['tcp', [6379], 'Redis'],
    ['tcp', [5432], 'PostgreSQL'], ['tcp', [3306], 'MySQL/MariaDB'], ['tcp', [27017], 'MongoDB'], ['tcp', [2375, 2376], 'Docker API'],
    ['tcp', [9090], 'Prometheus'], ['tcp', [3000], 'Grafana'], ['tcp', [3389], 'RDP'], ['tcp', [5900], 'VNC']];

  var PORT_ASSOC_LABEL = { confirmed: '归属已确认', inferred: '归属推断', ambiguous: '归属存在歧义', historical: '历史映射证据' };
  var PORT_CONFIDENCE_LABEL = { high: '高', medium: '中', low: '低' };
  var PORT_MAP_SOURCE_LABEL = { configured: '容器创建配置', runtime: 'Docker 运行时映射', both: '创建配置与运行时一致' };
  var PORT_ADDRESS_MATCH_LABEL = { exact: '地址精确匹配', wildcard: '通配地址兼容', inferred: '由其他容器证据推断', mismatch: '地址不兼容' };
  function portLabel(map, v, fallback) { return map[portLower(v)] || fallback; }

  var PORT_ICON_ASSET = /^[0-9a-f]{64}\.(ico|png|jpg|jpeg|webp|svg)$/;
  var PORT_ICON_LIMIT = 128;

  function newPortState() {
    return { search: '', protocol: '', state: '', source: '', risk: '', rangeFrom: '', rangeTo: '', page: 1, pageSize: 25,
      icons: {}, iconPending: new Set(), iconTokens: {}, iconSerial: 0 };
  }
  function portState(view) { return view.ports || (view.ports = newPortState()); }
  function portRows() {
    var d = shared.data.ports;
    return d && Array.isArray(d.ports) ? d.ports.filter(function (r) { return r && typeof r === 'object'; }) : [];
  }
  function portList(v) { return Array.isArray(v) ? v : []; }
  function portLower(v) { return v === null || v === undefined ? '' : String(v).trim().toLowerCase(); }
  function portRowStates(r) {
    var s = portList(r.states).map(portLower);
    return s.length ? s : [portLower(r.state)];
  }
  function portBound(v) {
    var s = String(v === null || v === undefined ? '' : v).trim();
    if (!s || !isFinite(Number(s))) return 0;
    return Math.min(65535, Math.max(1, Math.round(Number(s))));
  }
  function portRange(st) {
    var a = portBound(st.rangeFrom);
    var b = portBound(st.rangeTo);
    if (a && b && a > b) return [b, a];
    return [a, b];
  }

  /* --- filters on rows, then cards --- */

  function portRowSearchText(r) {
    var parts = [r.local_port, r.service_name, r.process_name, r.pid, r.user].concat(portList(r.owner_names), portList(r.risk_reasons),
      portList(r.association_evidence), [r.association_state, r.association_confidence]);
    if (r.association_state) parts.push(portLabel(PORT_ASSOC_LABEL, r.association_state, ''));
    if (r.association_confidence) parts.push(portLabel(PORT_CONFIDENCE_LABEL, r.association_confidence, ''));
    portList(r.owners).forEach(function (o) { if (o) parts.push(o.name, o.process_name, o.pid, o.user); });
    portList(r.routes).forEach(function (rt) {
      if (rt) {
        parts.push(rt.id, rt.name, rt.address, rt.scheme, rt.base_path, rt.port_match, rt.route_status, portList(rt.domains).join(' '),
          portMatchLabel(portMatch(rt)), portRouteEnabled(rt) ? '已启用' : '已停用');
      }
    });
    var assocs = portList(r.associations).length ? portList(r.associations) : r.docker ? [r.docker] : [];
    assocs.forEach(function (a) {
      if (!a || typeof a !== 'object') return;
      parts.push(a.container_name, a.container_id, a.image, a.host_ip, a.host_port, a.container_port, a.network_mode, a.protocol, a.state,
        a.confidence, a.source, a.reason, a.container_state, a.container_status || a.status, a.host_ip_match,
        portLabel(PORT_ASSOC_LABEL, a.state, ''), portLabel(PORT_CONFIDENCE_LABEL, a.confidence, ''), portLabel(PORT_MAP_SOURCE_LABEL, a.source, ''),
        portLabel(PORT_ADDRESS_MATCH_LABEL, a.host_ip_match, ''), a.container_running === true ? '运行中' : '未运行',
        a.mapping_active === true ? '映射生效' : '映射未生效');
      if (a.ownership_conflict === true) parts.push('归属冲突 Docker 归属冲突');
      if (a.mapping_mismatch === true) parts.push('映射不一致 配置与运行时映射不一致');
      if (a.owner_is_docker_proxy === true) parts.push('Docker 端口代理');
      parts = parts.concat(portList(a.evidence));
    });
    if (r.ownership_conflict === true) parts.push('归属冲突 Docker 归属冲突');
    return parts.filter(function (x) { return x !== null && x !== undefined; }).join('\n').toLowerCase();
  }
  function portRowMatches(r, st, range) {
    if (st.protocol && portLower(r.protocol) !== st.protocol) return false;
    if (st.state) {
      var states = portRowStates(r);
      if (st.state === 'bound') {
        if (!states.some(function (s) { return s === 'bound' || s === 'listen' || s === 'unconnected' || s === ''; })) return false;
      } else if (states.indexOf(st.state) < 0) return false;
    }
    if (st.source && portLower(r.service_source) !== st.source) return false;
    if (st.risk && portLower(r.risk_level) !== st.risk) return false;
    var p = num(r.local_port);
    if (range[0] && !(p >= range[0])) return false;
    if (range[1] && !(p <= range[1])) return false;
    var q = st.search.trim().toLowerCase();
    if (q && portRowSearchText(r).indexOf(q) < 0) return false;
    return true;
  }

  function portSourcePriority(r, rows) {
    var src = portLower(r.service_source);
    if (src === 'docker') {
      var states = rows.map(function (x) { return portLower(x.association_state); }).concat(portList(r.associations).map(function (a) { return portLower(a && a.state); }));
      if (states.indexOf('confirmed') >= 0) return 5;
      if (states.indexOf('inferred') >= 0) return 4;
      var s = portLower(r.state);
      return s === 'ambiguous' || s === 'historical' ? 2 : 4;
    }
    return src === 'process' ? 3 : src === 'port' ? 2 : 1;
  }
  function portProtocolLabel(rows) {
    var order = ['TCP', 'TCP6', 'UDP', 'UDP6'];
    var seen = {};
    rows.forEach(function (r) {
      var p = portLower(r.protocol).replace(/6$/, '');
      if (p !== 'tcp' && p !== 'udp') return;
      var six = portLower(r.family) === 'ipv6' || String(r.local_address || '').indexOf(':') >= 0;
      seen[p.toUpperCase() + (six ? '6' : '')] = true;
    });
    var out = order.filter(function (k) { return seen[k]; });
    return out.length ? out.join('/') : '未知';
  }
  function portAddressText(r) {
    var a = String(r.local_address || '');
    return (a.indexOf(':') >= 0 ? '[' + a + ']' : a) + ':' + r.local_port;
  }
  function pushUnique(list, v) { if (v !== null && v !== undefined && v !== '' && list.indexOf(v) < 0) list.push(v); }
  function pushUniqueFold(list, v) {
    var t = text(v, '');
    if (t && !list.some(function (x) { return x.toLowerCase() === t.toLowerCase(); })) list.push(t);
  }

  var PORT_MATCH_RANK = { exact: 3, compatible: 2, unverified: 1 };
  function portMatch(rt) { var m = portLower(rt.port_match); return PORT_MATCH_RANK[m] ? m : 'unverified'; }
  function portMatchLabel(m) { return m === 'exact' ? '路由精确匹配' : m === 'compatible' ? '路由地址兼容' : '路由地址待验证'; }
  function portRouteEnabled(rt) { return rt.enabled !== false && portLower(rt.route_status) !== 'disabled'; }
  // The same backend seen on several rows is one route: the first record stays and is completed
  // by later ones; one disabled copy disables it.
  function portMergeRoutes(rows) {
    var byId = new Map();
    rows.forEach(function (r) {
      portList(r.routes).forEach(function (rt) {
        if (!rt || typeof rt !== 'object') return;
        var key = portLower(rt.id);
        var cur = byId.get(key);
        if (!cur) {
          cur = Object.assign({}, rt, { domains: portList(rt.domains).slice(), port_match: portMatch(rt), enabled: portRouteEnabled(rt) });
          byId.set(key, cur);
          return;
        }
        ['name', 'address', 'scheme', 'base_path'].forEach(function (k) { if (!cur[k] && rt[k]) cur[k] = rt[k]; });
        if (rt.is_default === true) cur.is_default = true;
        portList(rt.domains).forEach(function (d) { pushUnique(cur.domains, d); });
        if (PORT_MATCH_RANK[portMatch(rt)] > PORT_MATCH_RANK[cur.port_match]) cur.port_match = portMatch(rt);
        if (!portRouteEnabled(rt)) cur.enabled = false;
      });
    });
    return Array.from(byId.values()).sort(function (a, b) {
      return (b.enabled === true) - (a.enabled === true) || PORT_MATCH_RANK[b.port_match] - PORT_MATCH_RANK[a.port_match] ||
        collator.compare(text(a.name, ''), text(b.name, '')) || collator.compare(text(a.id, ''), text(b.id, ''));
    });
  }

  function portGroup(port, rows) {
    var primary = rows[0];
    var best = -1;
    rows.forEach(function (r) {
      var p = portSourcePriority(r, rows);
      if (p > best) {
        best = p;
        primary = r;
      }
    });
    var owners = [];
    var ownerKeys = {};
    rows.forEach(function (r) {
      var list = Array.isArray(r.owners) ? r.owners : [{ pid: r.pid, name: r.process_name, user: r.user }];
      list.forEach(function (o) {
        if (!o || typeof o !== 'object') return;
        var name = text(o.name || o.process_name, '');
        if (!has(o.pid) && !name) return;
        var key = has(o.pid) ? 'pid:' + num(o.pid) : 'name:' + name + '\n' + text(o.user, '');
        var cur = ownerKeys[key];
        if (!cur) {
          cur = ownerKeys[key] = { pid: has(o.pid) ? num(o.pid) : null, name: name, user: text(o.user, ''), verified: o.verified === true };
          owners.push(cur);
        } else {
          if (!cur.name) cur.name = name;
          if (!cur.user) cur.user = text(o.user, '');
          if (o.verified === true) cur.verified = true;
        }
      });
    });
    var services = [];
    rows.forEach(function (r) { pushUnique(services, text(r.service_name, '')); });
    services.sort(function (a, b) { return (a.indexOf('未知') >= 0) - (b.indexOf('未知') >= 0); });
    var details = [];
    var addresses = [];
    var stateList = [];
    rows.forEach(function (r) {
      pushUnique(details, text(r.service_detail, ''));
      pushUnique(addresses, portAddressText(r));
      portRowStates(r).forEach(function (s) { pushUnique(stateList, s); });
    });
    var state = stateList.filter(function (s) { return PORT_ACTIVE_STATES.indexOf(s) >= 0; })[0] || stateList.filter(Boolean)[0] || 'unknown';
    var stateRow = rows.filter(function (r) { return portRowStates(r).indexOf(state) >= 0; })[0];
    var binding = rows.some(function (r) { return r.binding === 'wildcard'; }) ? 'wildcard'
      : rows.some(function (r) { return r.binding === 'loopback'; }) ? 'loopback' : text(primary.binding, '');
    var assocState = '';
    var assocs = [];
    var assocKeys = {};
    rows.forEach(function (r) {
      var s = portLower(r.association_state);
      if ((PORT_ASSOC_RANK[s] || 0) > (PORT_ASSOC_RANK[assocState] || 0)) assocState = s;
      (portList(r.associations).length ? portList(r.associations) : r.docker ? [r.docker] : []).forEach(function (a) {
        if (!a || typeof a !== 'object') return;
        var as = portLower(a.state);
        if ((PORT_ASSOC_RANK[as] || 0) > (PORT_ASSOC_RANK[assocState] || 0)) assocState = as;
        var key = [a.container_id, a.container_name, a.image, a.host_ip, a.host_port, a.container_port, a.protocol, a.state, a.source].map(portLower).join('\n');
        if (assocKeys[key]) return;
        assocKeys[key] = true;
        assocs.push(a);
      });
    });
    var preferred = null;
    if (assocState === 'confirmed' || assocState === 'inferred') preferred = assocs.filter(function (a) { return portLower(a.state) === assocState; })[0] || null;
    else if (!assocState) preferred = assocs[0] || null;
    var routes = portMergeRoutes(rows);
    var risk = 'low';
    rows.forEach(function (r) { if ((PORT_RISK_RANK[portLower(r.risk_level)] || 0) > PORT_RISK_RANK[risk]) risk = portLower(r.risk_level); });
    var first = owners[0];
    var evidence = [];
    var reasons = [];
    var advice = [];
    var ownerNames = [];
    var ownerReasons = [];
    var sources = [];
    var families = [];
    var collected = '';
    rows.forEach(function (r) {
      portList(r.association_evidence).forEach(function (x) { pushUniqueFold(evidence, x); });
      portList(r.risk_reasons).forEach(function (x) { pushUniqueFold(reasons, x); });
      portList(r.recommendations).forEach(function (x) { pushUniqueFold(advice, x); });
      portList(r.owner_names).forEach(function (x) { pushUniqueFold(ownerNames, x); });
      pushUnique(ownerReasons, text(r.owner_reason, ''));
      pushUnique(sources, text(r.service_source, ''));
      var fam = portLower(r.family);
      pushUnique(families, fam === 'ipv4' ? 'IPv4' : fam === 'ipv6' ? 'IPv6' : '未知');
      var t = Date.parse(r.collected_at);
      if (isFinite(t) && (!collected || t > Date.parse(collected))) collected = String(r.collected_at);
    });
    assocs.forEach(function (a) {
      portList(a.evidence).forEach(function (x) { pushUniqueFold(evidence, x); });
      if (a.reason) pushUniqueFold(evidence, a.reason);
    });
    var confidence = { confirmed: 'high', inferred: 'medium', ambiguous: 'low', historical: 'low' }[assocState] || portLower(rows[0].association_confidence);
    return {
      id: 'port:' + port, port: port, rows: rows, primary: primary, owners: owners, hasOwner: owners.length > 0,
      pid: first ? first.pid : primary.pid, processName: first ? first.name : text(primary.process_name, ''), user: first ? first.user : text(primary.user, ''),
      serviceName: services[0] || text(primary.service_name, '未知服务'), source: text(primary.service_source, 'unknown'), detail: details.join('；'),
      addresses: addresses, state: state, stateLabel: stateRow ? text(stateRow.state_label, '') : '', binding: binding,
      bindingLabel: text(primary.binding_label, ''), associationState: assocState, preferred: preferred, routes: routes,
      conflict: rows.some(function (r) { return r.ownership_conflict === true; }) || assocs.some(function (a) { return a.ownership_conflict === true; }),
      partial: rows.some(function (r) { return r.partial === true; }), risk: risk, protocolLabel: portProtocolLabel(rows),
      services: services, sources: sources, families: families, associations: assocs, confidence: confidence, evidence: evidence,
      riskReasons: reasons, advice: advice, ownerNames: ownerNames, ownerReason: ownerReasons.join('；'), collectedAt: collected,
    };
  }

  function portCards(st) {
    var range = portRange(st);
    var byPort = new Map();
    portRows().forEach(function (r) {
      if (!has(r.local_port) || !portRowMatches(r, st, range)) return;
      var p = num(r.local_port);
      if (!byPort.has(p)) byPort.set(p, []);
      byPort.get(p).push(r);
    });
    return Array.from(byPort.keys()).sort(function (a, b) { return a - b; }).map(function (p) { return portGroup(p, byPort.get(p)); });
  }

  /* --- icons: the answer's cached icons first, then one request for the missing ones --- */

  function portIconEntry(item) {
    var protocol = portLower(item.protocol);
    protocol = protocol === 'http' || protocol === 'https' ? protocol : '';
    if (item.asset) return { asset: String(item.asset), source: text(item.source, ''), protocol: protocol, web: item.web === true };
    return { error: text(item.error, 'icon unavailable'), protocol: protocol, web: item.web === true };
  }
  function applyPortIcons(st, items) {
    portList(items).forEach(function (it) {
      if (it && has(it.port)) st.icons[String(num(it.port))] = portIconEntry(it);
    });
  }
  function portIconTargets() {
    var out = [];
    portRows().forEach(function (r) {
      var p = num(r.local_port);
      if (portLower(r.protocol) !== 'tcp' || !(portLower(r.state) === 'listen' || portRowStates(r).indexOf('listen') >= 0)) return;
      if (p >= 1 && p <= 65535 && out.indexOf(p) < 0 && out.length < PORT_ICON_LIMIT) out.push(p);
    });
    return out;
  }
  function portsAnswered(view) {
    var st = portState(view);
    var d = shared.data.ports;
    if (d && d !== st.iconAnswer) {
      st.iconAnswer = d;
      applyPortIcons(st, d.icons);
      loadPortIcons(view);
    }
    SystemWindow.renderCurrent(view);
    redrawPortDetails(view);
  }
  function portIconRequest(body) {
    return api('/system/ports/icons', 'POST', body).then(function (d) { return d && Array.isArray(d.icons) ? d.icons : []; });
  }
  function loadPortIcons(view) {
    var st = portState(view);
    var targets = portIconTargets();
    Object.keys(st.icons).forEach(function (k) { if (targets.indexOf(Number(k)) < 0) delete st.icons[k]; });
    var missing = targets.filter(function (p) {
      var e = st.icons[String(p)];
      return !st.iconPending.has(p) && !(e && (e.asset || e.error));
    });
    if (!missing.length) return null;
    var token = ++st.iconSerial;
    missing.forEach(function (p) {
      st.iconPending.add(p);
      st.iconTokens[p] = token;
    });
    function settle(items) {
      var mine = missing.filter(function (p) { return st.iconTokens[p] === token; });
      if (items) applyPortIcons(st, items.filter(function (it) { return it && mine.indexOf(num(it.port)) >= 0; }));
      mine.forEach(function (p) {
        delete st.iconTokens[p];
        st.iconPending.delete(p);
      });
      if (view.active && view.main === 'ports') SystemWindow.renderCurrent(view);
      redrawPortDetails(view);
    }
    return portIconRequest({ ports: missing }).then(settle, function () { settle(null); });
  }
  function refreshPortIcon(view, port) {
    var st = portState(view);
    var token = ++st.iconSerial;
    st.iconPending.add(port);
    st.iconTokens[port] = token;
    if (view.active && view.main === 'ports') SystemWindow.renderCurrent(view);
    redrawPortDetails(view);
    function done() {
      delete st.iconTokens[port];
      st.iconPending.delete(port);
      if (view.active && view.main === 'ports') SystemWindow.renderCurrent(view);
      redrawPortDetails(view);
    }
    return portIconRequest({ ports: [port], refresh: true }).then(function (items) {
      if (st.iconTokens[port] !== token) return;
      var item = items.filter(function (it) { return it && num(it.port) === port; })[0] || { port: port, error: 'icon unavailable' };
      var had = st.icons[String(port)];
      var next = portIconEntry(item);
      // A failed refresh keeps an icon already shown.
      st.icons[String(port)] = next.asset || !(had && had.asset) ? next : had;
      done();
      if (next.error) toast('图标获取失败，已保留原有缓存', 'warning');
    }, function () {
      if (st.iconTokens[port] !== token) return;
      done();
      toast('图标获取失败，请稍后重试', 'warning');
    });
  }
  function leavePorts(view) {
    var st = view.ports;
    if (!st) return;
    st.iconSerial++;
    st.iconTokens = {};
    st.iconPending = new Set();
    redrawPortDetails(view);
  }
  function portOpenURL(port, protocol) {
    var host = window.location.hostname;
    if (host.indexOf(':') >= 0 && host.charAt(0) !== '[') host = '[' + host + ']';
    return protocol + '://' + host + ':' + port;
  }
  function openPortService(view, port) {
    if (!(port >= 1 && port <= 65535 && Math.round(port) === port) || !portCardFor(port)) return undefined;
    var e = portState(view).icons[String(port)];
    if (!e || !e.protocol) return toast('尚未识别到 HTTP 或 HTTPS，请先刷新图标', 'warning');
    window.open(portOpenURL(port, e.protocol), '_blank', 'noopener,noreferrer');
    return undefined;
  }

  /* --- rendering --- */

  function portWellKnown(card) {
    var protos = card.rows.map(function (r) { return portLower(r.protocol).replace(/6$/, ''); });
    for (var i = 0; i < PORT_WELL_KNOWN.length; i++) {
      var w = PORT_WELL_KNOWN[i];
      if (protos.indexOf(w[0]) >= 0 && w[1].indexOf(card.port) >= 0) return w[2];
    }
    return '';
  }
  function portGlyph(card) {
    if (card.preferred) return 'DK';
    var name = card.serviceName && card.serviceName.indexOf('未知') < 0 ? card.serviceName : card.processName;
    var u = String(name || '').toUpperCase();
    if (!u) return '?';
    var marks = [['HTTPS', 'S'], ['HTTP', 'H'], ['SSH', 'SSH'], ['FTP', 'FTP'], ['DNS', 'DNS'], ['POSTGRE', 'PG'], ['MYSQL', 'DB'], ['MARIADB', 'DB'],
      ['REDIS', 'R'], ['SMB', 'SMB']];
    for (var i = 0; i < marks.length; i++) if (u.indexOf(marks[i][0]) >= 0) return marks[i][1];
    return /^[A-Z0-9._-]+$/.test(u) ? u.slice(0, 3) : Array.from(u)[0];
  }
  function portTags(card) {
    var tags = [];
    var active = PORT_ACTIVE_STATES.indexOf(card.state) >= 0;
    tags.push(badge(card.stateLabel || (active ? '监听中' : '未知状态'), card.state === 'unknown' || card.partial ? 'warn' : active ? 'on' : 'info'));
    var src = portLower(card.source);
    tags.push(badge(src === 'docker' ? 'Docker' : src === 'process' ? '进程识别' : src === 'port' ? '端口约定' : src === 'unknown' ? '未知来源' : '端口占用', 'neutral'));
    var known = portWellKnown(card);
    if (known && known.toLowerCase() !== String(card.serviceName).toLowerCase()) tags.push(badge(known, 'info'));
    if (card.binding === 'wildcard') tags.push(badge('通配监听', 'warn'));
    else if (card.binding === 'loopback') tags.push(badge('仅本机', 'neutral'));
    if (card.conflict || card.associationState === 'ambiguous') tags.push(badge('归属冲突', 'off'));
    else if (card.associationState === 'confirmed') tags.push(badge('归属已确认', 'on'));
    else if (card.associationState === 'inferred') tags.push(badge('归属推断', 'info'));
    else if (card.associationState === 'historical') tags.push(badge('历史映射', 'neutral'));
    else if (card.preferred) tags.push(badge('Docker 映射', 'info'));
    var enabled = card.routes.filter(function (r) { return r.enabled === true; });
    if (enabled.length) {
      tags.push(badge(portMatchLabel(portLower(enabled[0].port_match)), 'info'));
    }
    if (enabled.length < card.routes.length) tags.push(badge('路由已停用', 'warn'));
    return tags.join('');
  }
  function portIconHTML(st, card) {
    var e = st.icons[String(card.port)];
    var inner = st.iconPending.has(card.port) ? '<span class="system-spinner" aria-hidden="true"></span>'
      : e && e.asset && PORT_ICON_ASSET.test(e.asset) ? '<img alt="" src="' + esc(adminURL('/api/icons/' + e.asset)) + '">' : esc(portGlyph(card));
    return '<button type="button" class="system-port-icon" data-port-icon="' + esc(card.port) + '" title="刷新图标">' + inner + '</button>';
  }
  function portCardHTML(st, card) {
    var name = card.serviceName && card.serviceName !== '未知服务' ? card.serviceName : card.processName || card.serviceName || '--';
    var e = st.icons[String(card.port)];
    var protocol = e && e.protocol ? e.protocol : '';
    return '<article class="system-port-card tone-' + esc(card.risk) + '" tabindex="0" role="button" aria-label="' + esc('端口 ' + card.port + ' 详情') + '" data-port-card="' + esc(card.port) + '">' +
      '<div class="system-port-top">' + portIconHTML(st, card) +
      '<strong class="system-port-number">' + esc(card.port) + '</strong><span class="system-port-web">' + (protocol ? protocol.toUpperCase() : 'WEB') + '</span>' +
      '<span class="system-port-proto">' + esc(card.protocolLabel) + '</span>' +
      '<button type="button" class="system-button" data-port-open="' + esc(card.port) + '"' + (protocol ? '' : ' disabled') + ' title="' +
      esc(protocol ? '在新标签页打开 ' + portOpenURL(card.port, protocol) : '尚未识别 HTTP 或 HTTPS') + '">打开</button></div>' +
      '<div class="system-port-name">' + esc(name) + '</div><small class="system-sub-line">' + esc(card.detail || card.bindingLabel) + '</small>' +
      '<div class="system-port-tags">' + portTags(card) + '</div></article>';
  }

  function portSummary() {
    var d = shared.data.ports;
    var refresh = '<button type="button" class="system-refresh" data-port-refresh="1" title="刷新端口列表" aria-label="刷新端口列表">刷新</button>';
    if (!d) {
      return '<div class="system-summary-row system-ports-summary">' + ['TCP 监听端口', 'UDP 绑定端口', '已识别服务', '风险提示'].map(function (l) {
        return summaryCard(l, '读取中', '等待系统扫描', 'blue');
      }).join('') + refresh + '</div>';
    }
    var s = d.summary && typeof d.summary === 'object' ? d.summary : {};
    var high = has(s.high_risk) ? num(s.high_risk) : 0;
    var risky = has(s.high_risk) ? high + (has(s.medium_risk) ? num(s.medium_risk) : 0) : 0;
    var reasons = portList(d.partial_reasons).filter(function (x) { return String(x).indexOf('Docker') < 0; });
    var note = d.stale === true ? '本次刷新失败，保留上次结果' : d.collect_complete === true ? '数据时间 ' + fmtDateTime(d.generated_at, '')
      : '部分采集：' + text(reasons[0], '存在无法读取的连接信息');
    return '<div class="system-summary-row system-ports-summary">' +
      summaryCard('TCP 监听端口', fmtInteger(s.tcp_listeners, '0'), '仅统计状态为监听中的 TCP 端口', 'blue') +
      summaryCard('UDP 绑定端口', fmtInteger(s.udp_bound, '0'), '按去重后的本地端口统计', 'teal') +
      summaryCard('已识别服务', fmtInteger(s.recognized, '0') + ' / ' + fmtInteger(portRows().length), '进程、Docker 或端口约定识别', 'green') +
      summaryCard('风险提示', fmtInteger(risky), note, high > 0 ? 'red' : 'amber') + refresh + '</div>';
  }
  function portWarnings() {
    var d = shared.data.ports;
    if (!d) return '';
    var out = '';
    if (d.stale === true) out += statusLine('当前显示的是上次成功采集的结果', 'warn', text(d.stale_reason, '最近一次刷新失败'));
    var dk = d.docker && typeof d.docker === 'object' ? d.docker : {};
    if (dk.complete !== true || dk.available !== true) {
      var why = portList(dk.warnings).join('；') || text(dk.error, '') || text(dk.message, '') || '部分容器的映射信息未能读取';
      out += statusLine('Docker 归属辅助信息不完整', 'warn', why + '。未读取到的容器不会被判定为当前端口所有者。');
    }
    return out;
  }
  function portToolbar(st) {
    return '<div class="system-services-toolbar system-ports-toolbar">' +
      '<label class="system-field"><span>搜索</span><input type="search" data-port-filter="search" placeholder="端口、服务、进程、PID、容器或镜像" value="' + esc(st.search) + '"></label>' +
      '<label class="system-field"><span>协议</span><select data-port-filter="protocol">' + options(PORT_PROTOCOL_OPTIONS, st.protocol) + '</select></label>' +
      '<label class="system-field"><span>状态</span><select data-port-filter="state">' + options(PORT_STATE_OPTIONS, st.state) + '</select></label>' +
      '<label class="system-field"><span>来源</span><select data-port-filter="source">' + options(PORT_SOURCE_OPTIONS, st.source) + '</select></label>' +
      '<label class="system-field"><span>风险</span><select data-port-filter="risk">' + options(PORT_RISK_OPTIONS, st.risk) + '</select></label>' +
      '<label class="system-field"><span>端口范围</span><span class="system-field-row"><input type="number" min="1" max="65535" data-port-filter="rangeFrom" value="' +
      esc(st.rangeFrom) + '"><span>-</span><input type="number" min="1" max="65535" data-port-filter="rangeTo" value="' + esc(st.rangeTo) + '"></span></label>' +
      '<button type="button" class="system-button" data-port-clear="1">清空筛选</button></div>';
  }
  function renderPortsPage(view) {
    var st = portState(view);
    var d = shared.data.ports;
    var body;
    if (!d) {
      body = shared.pending.ports || !shared.errors.ports ? loadingBox('正在读取端口与占用进程') : errorBox(shared.errors.ports || '端口数据不可用', 'ports');
    } else {
      var cards = portCards(st);
      var pages = Math.max(1, Math.ceil(cards.length / st.pageSize));
      st.page = Math.min(Math.max(1, st.page), pages);
      var from = (st.page - 1) * st.pageSize;
      var shown = cards.slice(from, from + st.pageSize);
      body = shown.length ? '<div class="system-port-grid" data-system-keep-scroll="1">' + shown.map(function (c) { return portCardHTML(st, c); }).join('') + '</div>'
        : emptyBox('没有符合当前条件的端口', '可调整搜索、协议或端口范围后重试。');
      var sizes = PORT_PAGE_SIZES.indexOf(st.pageSize) >= 0 ? PORT_PAGE_SIZES : PORT_PAGE_SIZES.concat([st.pageSize]).sort(function (a, b) { return a - b; });
      body += '<div class="system-port-footer" data-port-footer="1"><span data-port-total="1">共 ' + cards.length + ' 条 · 当前显示 ' +
        (shown.length ? from + 1 : 0) + '-' + (from + shown.length) + '</span>' +
        '<select data-port-size="1">' + sizes.map(function (n) { return '<option value="' + n + '"' + (n === st.pageSize ? ' selected' : '') + '>每页 ' + n + ' 条</option>'; }).join('') +
        '</select><button type="button" class="system-button" data-port-page="-1"' + (st.page <= 1 ? ' disabled' : '') + '>上一页</button><span>第 ' + st.page + ' / ' +
        pages + ' 页</span><button type="button" class="system-button" data-port-page="1"' + (st.page >= pages ? ' disabled' : '') + '>下一页</button></div>';
    }
    return '<div class="system-ports">' + portSummary() + portWarnings() + portToolbar(st) + body + '</div>';
  }
  function setPortPageSize(view, n) {
    var v = Math.round(Number(n));
    portState(view).pageSize = isFinite(v) ? Math.min(200, Math.max(10, v)) : 25;
    portState(view).page = 1;
    SystemWindow.renderCurrent(view);
  }

  // What the browser tests drive directly.
  SystemWindow.portsPageSize = setPortPageSize;

  var portsPage = {
    id: 'list', label: '端口管理', description: '只读查看 TCP 监听与 UDP 绑定端口、占用进程与 Docker 端口映射',
    load: function (view, force) {
      requestData('ports', force);
      if (shared.data.ports && portState(view).iconAnswer !== shared.data.ports) portsAnswered(view);
    },
    refresh: function () { requestData('ports', true); },
    stamp: generatedStamp,
    banner: staleBanner,
    render: renderPortsPage,
    leave: leavePorts,
    onClick: function (view, ev, t) {
      var st = portState(view);
      var b;
      if ((b = t.closest('[data-port-icon]'))) return refreshPortIcon(view, num(b.getAttribute('data-port-icon')));
      if ((b = t.closest('[data-port-open]'))) return openPortService(view, num(b.getAttribute('data-port-open')));
      if ((b = t.closest('[data-port-card]'))) {
        // The click that ends a drag of the card grid only scrolled it.
        if (grabMoved(view)) return undefined;
        return openPortDetail(view, num(b.getAttribute('data-port-card')));
      }
      if (t.closest('[data-port-refresh]')) return requestData('ports', true);
      if (t.closest('[data-port-clear]')) {
        // Filters only: the page size and the icon state stay.
        var fresh = newPortState();
        ['search', 'protocol', 'state', 'source', 'risk', 'rangeFrom', 'rangeTo', 'page'].forEach(function (k) { st[k] = fresh[k]; });
        return SystemWindow.renderCurrent(view);
      }
      if ((b = t.closest('[data-port-page]'))) {
        st.page += Number(b.getAttribute('data-port-page'));
        return SystemWindow.renderCurrent(view);
      }
      return undefined;
    },
    onKeyDown: function (view, ev, t) {
      if (!t.matches('[data-port-card]') || (ev.key !== 'Enter' && ev.key !== ' ')) return;
      ev.preventDefault();
      openPortDetail(view, num(t.getAttribute('data-port-card')));
    },
    onContextMenu: function (view, ev, t) {
      var c = t.closest('[data-port-card]');
      if (c) portCardMenu(view, ev, num(c.getAttribute('data-port-card')));
    },
    onPointerDown: function (view, ev) { beginGrab(view, ev); },
    after: function (view, host) {
      var g = window.GrabScroll;
      var grid = host.querySelector('.system-port-grid');
      if (g && g.active() && grid) g.reattach(view.panel, { v: grid });
    },
    onInput: function (view, ev, t) {
      if (!t.matches('input[data-port-filter]')) return;
      var key = t.getAttribute('data-port-filter');
      portState(view)[key] = t.value;
      portState(view).page = 1;
      keepFocus(view, 'input[data-port-filter="' + key + '"]', function () { SystemWindow.renderCurrent(view); });
    },
    onChange: function (view, ev, t) {
      if (t.matches('select[data-port-filter]')) {
        portState(view)[t.getAttribute('data-port-filter')] = t.value;
        portState(view).page = 1;
        return SystemWindow.renderCurrent(view);
      }
      if (t.matches('[data-port-size]')) return setPortPageSize(view, t.value);
      return undefined;
    },
  };

  SystemWindow.register({ id: 'ports', label: '端口管理', order: 52, noSubnav: true,
    icon: GLYPH('<path d="M6 4v6a6 6 0 0 0 12 0V4M9 4v4M15 4v4M12 16v4"/>'), pages: [portsPage] });
