/* Vorna admin page: the backends manager ("服务路由"). Lists, adds, edits, enables,
   disables, deletes and chooses the default among the proxied backends, decides what
   the root path shows, and clears the browser's data for this site. */
'use strict';

(function () {
  var editingId = null;
  var rootWebSites = [];
  var rootWebId = '';
  var rootWebSelectedId = '';
  var lastBackends = [];
  var lastScheme = null;
  var locateTimer = null;

  var LIST_FIELDS = ['auth_cookies', 'auth_token_headers', 'strip_request_headers'];
  var TEXT_FIELDS = ['auth_token_path', 'auth_token_cookie', 'auth_token_json_path', 'auth_logout_path'];
  var FLAG_FIELDS = ['auth_header_bridge', 'basic_auth', 'cookie_namespace', 'allow_iframe', 'skip_tls_verify'];
  var DEFAULT_TIP = '新访客打开 / 时显示此应用；选择「允许切换入口」后，已切换过的浏览器以切换记录优先';
  var BAD_ADDRESS = '地址格式不正确，示例：127.0.0.1:8080 或 https://nas.local:8443/panel';

  function host() {
    return dialogHost('panel-proxy');
  }

  function alertMessage(err) {
    // A lost session already shows the login page (or the lost-link overlay).
    if (err && err.sessionLost) return Promise.resolve(false);
    var msg = (err && err.message) || '请求失败';
    if (window.Dialog && typeof window.Dialog.alert === 'function') {
      return window.Dialog.alert(msg, '提示', { host: host() });
    }
    toast(msg, 'error');
    return Promise.resolve(true);
  }

  function confirmDanger(msg, title, okText) {
    if (window.Dialog && typeof window.Dialog.confirm === 'function') {
      return window.Dialog.confirm(msg, { title: title, danger: true, okText: okText, host: host() });
    }
    return Promise.resolve(window.confirm(msg));
  }

  function reload() {
    return typeof window.loadMain === 'function' ? window.loadMain() : Promise.resolve();
  }

  function schemeOf(address) {
    var m = /^([A-Za-z]+):\/\//.exec(String(address || ''));
    return m ? m[1].toLowerCase() : '';
  }

  function displayAddress(b) {
    var addr = b.address || '';
    if (b.type !== 'tcp') return addr;
    var base = b.base_path || '';
    if (/^[A-Za-z]+:\/\//.test(addr)) return addr + base;
    var scheme = String(b.scheme || '').trim().toLowerCase() === 'https' ? 'https' : 'http';
    return scheme + '://' + addr + base;
  }

  function td(label, html, cls) {
    return '<td data-label="' + esc(label) + '"' + (cls ? ' class="' + cls + '"' : '') + '>' + html + '</td>';
  }

  /* ---------------------------------------------------------------- the root row */

  function selectedRootSite() {
    var want = rootWebSelectedId || rootWebId;
    for (var i = 0; i < rootWebSites.length; i++) {
      if (rootWebSites[i].id === want) return rootWebSites[i];
    }
    return rootWebSites.length ? rootWebSites[0] : null;
  }

  function rootRowHTML() {
    var sel = selectedRootSite();
    var options = rootWebSites.map(function (s) {
      var off = s.enabled === false;
      var label = (s.name || s.id) + ' (' + s.id + ')' + (off ? '（已停用）' : '');
      return '<option value="' + esc(s.id) + '"' + (sel && sel.id === s.id ? ' selected' : '') +
        (off ? ' disabled' : '') + '>' + esc(label) + '</option>';
    }).join('');
    var domains = sel && Array.isArray(sel.domains) ? sel.domains : [];
    var enabled = sel ? sel.enabled !== false : false;
    var isRoot = !!rootWebId && !!sel && sel.id === rootWebId;
    var disabled = sel ? sel.enabled === false : !rootWebId;
    var tip = sel ? (sel.enabled === false ? '所选站点已停用' : '将所选静态站点设为根路径默认') : '恢复默认后端';
    return '<tr class="proxy-root-row">' +
      td('入口标识', '/') +
      td('名称', '<select class="proxy-root-select" aria-label="根路径静态站点">' + options + '</select>') +
      td('类型', '静态站点') +
      td('地址', esc(sel && sel.root_dir ? sel.root_dir : '-')) +
      td('绑定域名', domains.length ? esc(domains.join('\n')) : '-', 'proxy-domains') +
      td('状态', sel ? '<span class="proxy-status ' + (enabled ? 'on' : 'off') + '">' + (enabled ? '启用' : '停用') + '</span>' : '-') +
      td('切换入口', isRoot ? '<a href="/@web" target="_blank" rel="noopener">/@web</a>' : '-') +
      td('操作', '<div class="proxy-ops">' +
        '<button type="button" class="btn ghost sm proxy-root-default' + (rootWebId && sel && isRoot ? ' is-default' : '') + '"' +
        (disabled ? ' disabled' : '') + ' title="' + esc(tip) + '">默认</button>' +
        '<button type="button" class="btn ghost sm proxy-root-settings">设置</button></div>') +
      '</tr>';
  }

  function setRootWeb(id) {
    return api('/root-web', 'POST', { id: id }).then(function () {
      toast(id ? '已将静态站点设为根路径默认' : '已恢复默认后端');
      return reload();
    }, function (err) {
      return reload().then(function () { return alertMessage(err); });
    });
  }

  /* ---------------------------------------------------------------- the table */

  function backendRowHTML(b) {
    var enabled = b.enabled !== false;
    var domains = Array.isArray(b.domains) ? b.domains : [];
    var id = b.id || '';
    var mark = b.is_default ? ' <span class="proxy-default-mark" title="默认后端">默认</span>' : '';
    return '<tr data-backend-id="' + esc(id) + '"' + (b.is_default ? ' class="is-default-row"' : '') + '>' +
      td('入口标识', esc(id) + mark) +
      td('名称', esc(b.name || '')) +
      td('类型', b.type === 'tcp' ? 'TCP' : 'Unix Socket') +
      td('地址', esc(displayAddress(b))) +
      '<td data-label="绑定域名" class="proxy-domains" title="' + esc(domains.join(', ')) + '">' +
        (domains.length ? esc(domains.join('\n')) : '-') + '</td>' +
      td('状态', '<span class="proxy-status ' + (enabled ? 'on' : 'off') + '">' + (enabled ? '启用' : '停用') + '</span>') +
      td('切换入口', '<a href="/@app/' + esc(encodeURIComponent(id)) + '" target="_blank" rel="noopener">/@app/' + esc(id) + '</a>') +
      td('操作', '<div class="proxy-ops">' +
        '<button type="button" class="btn ghost sm' + (b.is_default ? ' is-default' : '') + '" data-act="default" title="' + esc(DEFAULT_TIP) + '">默认</button>' +
        '<button type="button" class="btn ghost sm" data-act="edit">编辑</button>' +
        '<button type="button" class="btn ghost sm" data-act="toggle">' + (enabled ? '停用' : '启用') + '</button>' +
        '<button type="button" class="btn ghost sm danger-text" data-act="delete">删除</button></div>') +
      '</tr>';
  }

  function tableBody() {
    var table = $('backendTable');
    if (!table) return null;
    var body = table.tBodies[0];
    if (!body) body = table.appendChild(document.createElement('tbody'));
    return body;
  }

  function renderTable(backends) {
    lastBackends = Array.isArray(backends) ? backends.slice() : [];
    var body = tableBody();
    if (!body) return;
    var html = rootWebSites.length ? rootRowHTML() : '';
    if (!lastBackends.length) {
      html += '<tr><td class="proxy-empty" colspan="8">暂无后端，请在下方添加</td></tr>';
    } else {
      html += lastBackends.map(backendRowHTML).join('');
    }
    body.innerHTML = html;
  }

  function renderRootWebSelect(sites, rootId, selectedId) {
    rootWebSites = Array.isArray(sites) ? sites.slice() : [];
    rootWebId = rootId || '';
    rootWebSelectedId = selectedId || '';
    renderTable(lastBackends);
  }

  function refreshProxyTable() {
    renderTable(lastBackends);
  }

  function findBackend(id) {
    for (var i = 0; i < lastBackends.length; i++) {
      if (lastBackends[i].id === id) return lastBackends[i];
    }
    return null;
  }

  function onTableClick(ev) {
    var btn = ev.target && ev.target.closest ? ev.target.closest('button') : null;
    if (!btn) return;
    if (btn.classList.contains('proxy-root-default')) {
      var sel = selectedRootSite();
      setRootWeb(sel ? sel.id : '');
      return;
    }
    if (btn.classList.contains('proxy-root-settings')) {
      if (typeof window.openDesktopApp === 'function') window.openDesktopApp('web');
      return;
    }
    var row = btn.closest('tr[data-backend-id]');
    if (!row) return;
    var b = findBackend(row.getAttribute('data-backend-id'));
    if (!b) return;
    switch (btn.getAttribute('data-act')) {
      case 'edit': editBackend(b); break;
      case 'toggle': toggleBackend(b); break;
      case 'delete': deleteBackend(b); break;
      case 'default': setDefaultBackend(b); break;
      default: break;
    }
  }

  function onTableChange(ev) {
    var sel = ev.target;
    if (!sel || !sel.classList || !sel.classList.contains('proxy-root-select')) return;
    rootWebSelectedId = sel.value;
    if (rootWebId) {
      setRootWeb(sel.value);
      return;
    }
    renderTable(lastBackends);
  }

  /* ---------------------------------------------------------------- row actions */

  function toggleBackend(b) {
    var enable = b.enabled === false;
    return api('/backends/' + encodeURIComponent(b.id) + '/toggle', 'POST', { enabled: enable }).then(function () {
      toast(enable ? '已启用' : '已停用');
      return reload();
    }, alertMessage);
  }

  function deleteBackend(b) {
    return confirmDanger('确定删除后端 ' + b.id + ' ？此操作不可恢复。', '删除后端', '删除').then(function (ok) {
      if (!ok) return undefined;
      return api('/backends/' + encodeURIComponent(b.id), 'DELETE').then(function () {
        toast('删除成功');
        return reload();
      }, alertMessage);
    });
  }

  function setDefaultBackend(b) {
    return api('/default', 'POST', { id: b.id }).then(function () {
      toast('已设为默认后端');
      return reload();
    }, alertMessage);
  }

  function setRootAccessMode(value) {
    var on = value === 'switch';
    return api('/allow-switch-entry', 'POST', { enabled: on }).then(function () {
      toast(on ? '已允许切换入口' : '已关闭切换入口，将始终使用默认站点');
      return reload();
    }, function (err) {
      var sel = $('rootAccessMode');
      if (sel) sel.value = on ? 'default' : 'switch';
      return alertMessage(err);
    });
  }

  /* ---------------------------------------------------------------- the form */

  function field(id) {
    return $(id);
  }

  function setValue(id, v) {
    var el = field(id);
    if (el) el.value = v === undefined || v === null ? '' : String(v);
  }

  function setChecked(id, v) {
    var el = field(id);
    if (el) el.checked = !!v;
  }

  function value(id) {
    var el = field(id);
    return el ? String(el.value || '') : '';
  }

  function checked(id) {
    var el = field(id);
    return !!(el && el.checked);
  }

  function splitList(text) {
    return String(text || '').split(',').map(function (s) { return s.trim(); }).filter(Boolean);
  }

  function splitLines(text) {
    return String(text || '').split(/\r?\n/).map(function (s) { return s.trim(); }).filter(Boolean);
  }

  function updatePlaceholders() {
    var id = value('f_id').trim();
    var name = field('f_name');
    if (name) name.placeholder = id ? '留空则使用 ' + id : '留空则与入口标识相同';
    var cookie = field('f_token_cookie');
    if (cookie) cookie.placeholder = 'proxy_auth_' + (id || 'app1');
    var addr = field('f_address');
    if (addr) addr.placeholder = value('f_type') === 'unix' ? '/tmp/app.sock' : 'https://127.0.0.1:8080/panel';
  }

  // The TLS box follows the address's scheme once per change of scheme, so the
  // administrator may untick it again.
  function followScheme() {
    var scheme = schemeOf(value('f_address'));
    if (scheme === lastScheme) return;
    if (scheme === 'https') setChecked('f_skip_tls_verify', true);
    else if (lastScheme === 'https') setChecked('f_skip_tls_verify', false);
    lastScheme = scheme;
  }

  function hasAdvanced(b) {
    for (var i = 0; i < LIST_FIELDS.length; i++) {
      if (Array.isArray(b[LIST_FIELDS[i]]) && b[LIST_FIELDS[i]].length) return true;
    }
    for (var j = 0; j < TEXT_FIELDS.length; j++) {
      if (String(b[TEXT_FIELDS[j]] || '').trim()) return true;
    }
    for (var k = 0; k < FLAG_FIELDS.length; k++) {
      if (b[FLAG_FIELDS[k]]) return true;
    }
    return false;
  }

  function setTitle(text) {
    var t = $('editTitle');
    if (t) t.textContent = text;
  }

  function resetForm() {
    editingId = null;
    ['f_id', 'f_name', 'f_address', 'f_domains', 'f_cookies', 'f_token_path', 'f_token_cookie',
      'f_token_json_path', 'f_token_headers', 'f_logout_path', 'f_strip_headers'].forEach(function (id) { setValue(id, ''); });
    ['f_auth_header_bridge', 'f_basic_auth', 'f_cookie_namespace', 'f_allow_iframe', 'f_skip_tls_verify', 'f_default']
      .forEach(function (id) { setChecked(id, false); });
    setChecked('f_enabled', true);
    setValue('f_type', 'tcp');
    var idEl = field('f_id');
    if (idEl) idEl.disabled = false;
    var adv = $('advancedSection');
    if (adv) adv.open = false;
    lastScheme = '';
    setTitle('新增后端');
    updatePlaceholders();
  }

  function scrollToCard() {
    var card = $('editCard');
    if (card && card.scrollIntoView) card.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }

  function editBackend(b) {
    resetForm();
    editingId = b.id;
    setValue('f_id', b.id);
    var idEl = field('f_id');
    if (idEl) idEl.disabled = true;
    setValue('f_name', b.name);
    setValue('f_type', b.type === 'unix' ? 'unix' : 'tcp');
    setValue('f_address', b.type === 'tcp' ? displayAddress(b) : b.address);
    setValue('f_domains', (b.domains || []).join('\n'));
    setValue('f_cookies', (b.auth_cookies || []).join(', '));
    setValue('f_token_path', b.auth_token_path);
    setValue('f_token_cookie', b.auth_token_cookie);
    setValue('f_token_json_path', b.auth_token_json_path);
    setValue('f_token_headers', (b.auth_token_headers || []).join(', '));
    setValue('f_logout_path', b.auth_logout_path);
    setValue('f_strip_headers', (b.strip_request_headers || []).join(', '));
    setChecked('f_auth_header_bridge', b.auth_header_bridge);
    setChecked('f_basic_auth', b.basic_auth);
    setChecked('f_cookie_namespace', b.cookie_namespace);
    setChecked('f_allow_iframe', b.allow_iframe);
    setChecked('f_skip_tls_verify', b.skip_tls_verify);
    setChecked('f_default', b.is_default);
    setChecked('f_enabled', b.enabled !== false);
    lastScheme = schemeOf(value('f_address'));
    var adv = $('advancedSection');
    if (adv) adv.open = hasAdvanced(b);
    setTitle('编辑后端: ' + b.id);
    updatePlaceholders();
    scrollToCard();
  }

  // The form's own check of an address, so an obvious typo is caught before
  // saving; the server applies its full rules afterwards.
  function addressProblem(type, address) {
    if (type === 'unix') return address.charAt(0) === '/' ? '' : 'Unix Socket 地址格式不正确';
    var scheme = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(address);
    if (scheme && !/^https?$/i.test(scheme[1])) return BAD_ADDRESS;
    if (/[\s?#\\]/.test(address)) return BAD_ADDRESS;
    var url;
    try {
      url = new URL(scheme ? address : 'http://' + address);
    } catch (_) {
      return BAD_ADDRESS;
    }
    if (!url.hostname || url.username || url.password) return BAD_ADDRESS;
    return '';
  }

  function replacedBackend(id) {
    if (editingId !== null) return null;
    return findBackend(id);
  }

  // Saving a new backend under an id that exists replaces that backend: the
  // administrator says so first.
  function confirmReplace(existing, record) {
    if (!existing) return Promise.resolve(true);
    var msg = '入口标识 ' + existing.id + ' 已存在。保存将替换这个后端的全部设置' +
      (existing.is_default && !record.is_default ? '，并取消它的默认后端标记' : '') + '，确定继续？';
    return confirmDanger(msg, '替换后端', '替换');
  }

  function typeFromAddress(address) {
    var lower = address.toLowerCase();
    if (lower.indexOf('unix:') === 0 || address.charAt(0) === '/' || lower.indexOf('\\\\.\\pipe\\') === 0) return 'unix';
    return 'tcp';
  }

  function saveBackend() {
    return withBusyButton($('btnSaveBackend'), sendBackend);
  }

  function sendBackend() {
    var id = value('f_id').trim();
    var name = value('f_name').trim();
    var address = value('f_address').trim();
    setValue('f_address', address);
    var type = typeFromAddress(address);
    setValue('f_type', type);
    var scheme = type === 'tcp' ? (address.toLowerCase().indexOf('https://') === 0 ? 'https' : 'http') : '';
    if (!id || !address) return alertMessage(new Error('入口标识和地址不能为空'));
    var problem = addressProblem(type, address);
    if (problem) return alertMessage(new Error(problem));
    var record = {
      id: id,
      name: name,
      type: type,
      scheme: scheme,
      address: address,
      domains: splitLines(value('f_domains')),
      auth_cookies: splitList(value('f_cookies')),
      auth_token_path: value('f_token_path').trim(),
      auth_token_cookie: value('f_token_cookie').trim(),
      auth_token_json_path: value('f_token_json_path').trim(),
      auth_token_headers: splitList(value('f_token_headers')),
      auth_logout_path: value('f_logout_path').trim(),
      auth_header_bridge: checked('f_auth_header_bridge'),
      basic_auth: checked('f_basic_auth'),
      strip_request_headers: splitList(value('f_strip_headers')),
      cookie_namespace: checked('f_cookie_namespace'),
      allow_iframe: checked('f_allow_iframe'),
      skip_tls_verify: checked('f_skip_tls_verify'),
      is_default: checked('f_default'),
      enabled: checked('f_enabled'),
    };
    return confirmReplace(replacedBackend(id), record).then(function (ok) {
      if (!ok) return undefined;
      var req = editingId !== null
        ? api('/backends/' + encodeURIComponent(editingId), 'PUT', record)
        : api('/backends', 'POST', record);
      return req.then(function () {
        toast('保存成功');
        resetForm();
        return reload();
      }, alertMessage);
    });
  }

  /* ---------------------------------------------------------------- clearing browser data */

  function clearBrowserCache() {
    var msg = '将清理当前域名下的 Cookie、缓存、localStorage、sessionStorage、IndexedDB 和 Service Worker。清理后需要重新登录，确定继续？';
    return confirmDanger(msg, '清理浏览器缓存', '清理').then(function (ok) {
      if (!ok) return undefined;
      return api('/cache/clear', 'POST').catch(function (err) {
        toast('服务端清理失败：' + ((err && err.message) || '未知错误') + '，HttpOnly Cookie 可能未被清除', 'error');
      }).then(function () {
        return clearLocalData();
      }).then(function () {
        toast('浏览器数据已清理，正在重新加载');
        setTimeout(function () { window.location.reload(); }, 300);
      });
    });
  }

  function ignore(fn) {
    try {
      var r = fn();
      return r && typeof r.then === 'function' ? r.catch(function () {}) : Promise.resolve();
    } catch (_) {
      return Promise.resolve();
    }
  }

  function clearLocalData() {
    return Promise.all([
      ignore(function () { localStorage.clear(); }),
      ignore(function () { sessionStorage.clear(); }),
      ignore(function () {
        if (!window.caches) return undefined;
        return caches.keys().then(function (keys) {
          return Promise.all(keys.map(function (k) { return caches.delete(k).catch(function () {}); }));
        });
      }),
      ignore(function () {
        if (!window.indexedDB || typeof indexedDB.databases !== 'function') return undefined;
        return indexedDB.databases().then(function (dbs) {
          (dbs || []).forEach(function (db) {
            if (db && db.name) { try { indexedDB.deleteDatabase(db.name); } catch (_) { /* ignored */ } }
          });
        });
      }),
      ignore(function () {
        if (!navigator.serviceWorker || typeof navigator.serviceWorker.getRegistrations !== 'function') return undefined;
        return navigator.serviceWorker.getRegistrations().then(function (regs) {
          return Promise.all(regs.map(function (r) { return r.unregister().catch(function () {}); }));
        });
      }),
    ]).then(function () {
      document.cookie.split(';').forEach(function (part) {
        var name = part.split('=')[0].trim();
        if (!name) return;
        document.cookie = name + '=; Max-Age=-1; Path=/; SameSite=Lax';
        document.cookie = name + '=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; SameSite=Lax';
      });
    });
  }

  /* ---------------------------------------------------------------- guide */

  function showProxyGuide() {
    var paras = [
      '根路径 “/” 才是真正的访问入口；切换链接（/@app/入口标识）只决定 “/” 显示哪个后端。',
      '“保持默认”：“/” 始终显示默认后端。“允许切换入口”：浏览器会保持最后一次切换到的后端，直到再次切换或清理浏览器数据；没有切换记录的浏览器看到默认后端。',
      '应用无法通过 /名称/ 这样的前缀访问，因为它们认为自己拥有根路径；请先切换到该应用，再使用 “/” 和它自己的路径。',
      '后端服务位于子路径下时，请在地址中填写带 “http://” 或 “https://” 的完整地址及其路径。',
    ];
    if (!window.Dialog || typeof window.Dialog.custom !== 'function') return undefined;
    return window.Dialog.custom('服务路由使用说明', function (body) {
      var box = document.createElement('div');
      box.className = 'proxy-guide';
      paras.forEach(function (t) {
        var p = document.createElement('p');
        p.textContent = t;
        box.appendChild(p);
      });
      body.appendChild(box);
    }, [{ text: '知道了', value: true }], { wide: true, escValue: true, host: host() });
  }

  /* ---------------------------------------------------------------- other pages */

  function vornaLocateRoute(id) {
    var want = String(id === undefined || id === null ? '' : id).trim();
    var body = tableBody();
    if (!body || !want) return false;
    var rows = body.querySelectorAll('tr[data-backend-id]');
    var row = null;
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].getAttribute('data-backend-id') === want) { row = rows[i]; break; }
    }
    if (!row) return false;
    requestAnimationFrame(function () {
      if (row.scrollIntoView) row.scrollIntoView({ block: 'center' });
      row.classList.remove('proxy-route-located');
      void row.offsetWidth;
      row.classList.add('proxy-route-located');
      var target = row.querySelector('button[data-act="edit"]') || row.querySelector('button, a, select, input');
      if (target) { try { target.focus({ preventScroll: true }); } catch (_) { /* ignored */ } }
      if (locateTimer) clearTimeout(locateTimer);
      locateTimer = setTimeout(function () {
        locateTimer = null;
        row.classList.remove('proxy-route-located');
      }, 2600);
    });
    return true;
  }

  function vornaPrefillRoute(options) {
    var o = options || {};
    var port = Number(o.port);
    if (!Number.isInteger(port) || port < 1 || port > 65535) return false;
    var given = String(o.scheme || o.protocol || '').trim().toLowerCase();
    var scheme = given === 'https' ? 'https' : 'http';
    var taken = {};
    lastBackends.forEach(function (b) { taken[String(b.id || '').toLowerCase()] = true; });
    var id = 'port-' + port;
    for (var n = 2; taken[id.toLowerCase()]; n++) id = 'port-' + port + '-' + n;
    resetForm();
    setValue('f_type', 'tcp');
    setValue('f_id', id);
    setValue('f_name', String(o.name || '').trim() || 'Port ' + port);
    setValue('f_address', scheme + '://127.0.0.1:' + port);
    followScheme();
    updatePlaceholders();
    scrollToCard();
    var addr = field('f_address');
    if (addr) { try { addr.focus(); addr.select(); } catch (_) { /* ignored */ } }
    toast('已预填代理路由，请核对后手动保存', 'warning');
    return true;
  }

  /* ---------------------------------------------------------------- wiring */

  function bind() {
    var table = $('backendTable');
    if (table) {
      table.addEventListener('click', onTableClick);
      table.addEventListener('change', onTableChange);
    }
    var addr = field('f_address');
    if (addr) {
      addr.addEventListener('input', followScheme);
      addr.addEventListener('change', followScheme);
    }
    var idEl = field('f_id');
    if (idEl) idEl.addEventListener('input', updatePlaceholders);
    // Enter in a field of the form saves it (text areas keep Enter for new lines).
    var card = $('editCard');
    if (card) {
      card.addEventListener('keydown', function (ev) {
        var t = ev.target;
        if (ev.key !== 'Enter' || ev.isComposing || !t || t.tagName !== 'INPUT' || t.type === 'checkbox') return;
        ev.preventDefault();
        saveBackend();
      });
    }
    var typeEl = field('f_type');
    if (typeEl) typeEl.addEventListener('change', updatePlaceholders);
    resetForm();
    renderTable([]);
  }

  WindowModules.publish('proxy', {
    renderTable: renderTable,
    renderRootWebSelect: renderRootWebSelect,
    refreshProxyTable: refreshProxyTable,
    vornaLocateRoute: vornaLocateRoute,
    vornaPrefillRoute: vornaPrefillRoute,
    showProxyGuide: showProxyGuide,
    setRootAccessMode: setRootAccessMode,
    clearBrowserCache: clearBrowserCache,
    saveBackend: saveBackend,
    resetForm: resetForm,
    editBackend: editBackend,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bind);
  else bind();
})();
