/* Vorna admin page: hosted web sites. Publishes local folders under /@web/<id>/
   (and optionally bound host names), edits, toggles, deletes and copies addresses. */
(function () {
  'use strict';

  var wsList = [];
  var wsInited = false;

  var WS_COLUMNS = ['路径入口', '名称', '根目录', '绑定域名', '访问', '状态', '操作'];

  function wsPanelMarkup() {
    var p = document.getElementById('panel-web');
    if (!p || p.getAttribute('data-built') === '1') return;
    p.setAttribute('data-built', '1');
    p.innerHTML =
      '<div class="card manager-card">' +
        '<div class="manager-head"><h3>静态站点</h3><span class="badge" id="webCount">0 个站点</span></div>' +
        '<div class="proxy-table-wrap"><table class="proxy-table manager-table" id="webTable"><thead><tr>' +
          WS_COLUMNS.map(function (c) { return '<th>' + c + '</th>'; }).join('') +
        '</tr></thead><tbody></tbody></table></div>' +
      '</div>' +
      '<div class="card manager-card">' +
        '<h3>新建站点</h3>' +
        '<p class="muted">把本机目录发布为网站根目录，通过 /@web/路径入口/ 访问，默认加载 index.html。</p>' +
        '<button class="btn sm" type="button" id="wsNewButton">新建站点</button>' +
      '</div>';
    document.getElementById('wsNewButton').addEventListener('click', function () { wsEditDialog(); });
  }

  function wsHost() {
    return typeof dialogHost === 'function' ? dialogHost('panel-web') : null;
  }

  function wsPublicURL(id) {
    var origin = typeof window.VornaPublicOrigin === 'function' ? window.VornaPublicOrigin() : location.origin;
    return origin + '/@web/' + id + '/';
  }

  function wsFail(e) {
    if (e && e.sessionLost) return;
    Dialog.alert((e && e.message) || '请求失败', '提示', { host: wsHost() });
  }

  function wsInit() {
    wsPanelMarkup();
    if (!wsInited) wsInited = true;
    return wsReload();
  }

  function wsReload() {
    wsPanelMarkup();
    return api('/websites').then(function (data) {
      wsList = (data && Array.isArray(data.websites)) ? data.websites : [];
      if (typeof window.renderRootWebSelect === 'function') {
        window.renderRootWebSelect(wsList, data && data.root_web_id, data && data.root_web_selected_id);
      }
      if (typeof window.refreshProxyTable === 'function') window.refreshProxyTable();
      wsRender();
    }, wsFail);
  }

  function wsRender() {
    var count = document.getElementById('webCount');
    if (count) count.textContent = wsList.length + ' 个站点';
    var body = document.querySelector('#webTable tbody');
    if (!body) return;
    body.innerHTML = '';
    if (!wsList.length) {
      body.innerHTML = '<tr><td class="proxy-empty" colspan="7">暂无站点，点击下方「新建站点」把本地目录发布为静态 Web 服务</td></tr>';
      return;
    }
    wsList.forEach(function (s) {
      var tr = document.createElement('tr');
      tr.setAttribute('data-site', s.id);
      var url = wsPublicURL(s.id);
      var domains = Array.isArray(s.domains) ? s.domains : [];
      var cells = [
        esc(s.id),
        esc(s.name),
        '<span title="' + esc(s.root_dir) + '">' + esc(s.root_dir) + '</span>',
        typeof window.domainsDisplay === 'function' ? window.domainsDisplay(domains) : '<span class="muted">-</span>',
        '<a href="' + esc(url) + '" target="_blank" rel="noopener noreferrer">/@web/' + esc(s.id) + '/</a>',
        s.enabled ? '<span class="badge">运行中</span>' : '<span class="badge badge-off">已停用</span>',
        '',
      ];
      fillManagerRow(tr, WS_COLUMNS, cells, [
        ['复制地址', '', function () { wsCopy(url); }],
        ['编辑', '', function () { wsEditDialog(s); }],
        [s.enabled ? '停用' : '启用', '', function () { wsToggle(s); }],
        ['删除', 'danger', function () { wsDelete(s); }],
      ]);
      body.appendChild(tr);
    });
  }

  function wsCopy(address) {
    var fallback = function () {
      return Dialog.prompt('复制地址：', { title: '站点地址', def: address, select: true, host: wsHost() });
    };
    if (!navigator.clipboard || !navigator.clipboard.writeText) return fallback();
    return navigator.clipboard.writeText(address).then(function () { toast('地址已复制'); }, fallback);
  }

  function wsLines(text) {
    return String(text || '').split(/\r?\n/).map(function (l) { return l.trim(); }).filter(Boolean);
  }

  function wsEditDialog(site) {
    wsPanelMarkup();
    var isNew = !site;
    var s = site || { id: '', name: '', root_dir: '', domains: [], default_pages: ['index.html', 'index.htm'], allow_directory_listing: false, enabled: true };
    var pages = Array.isArray(s.default_pages) ? s.default_pages : ['index.html', 'index.htm'];
    var fields = [
      { key: 'id', type: 'text', required: true, label: '路径入口（访问路径 /@web/路径入口，字母数字_-) ', def: s.id, placeholder: 'mysite' },
      { key: 'name', type: 'text', label: '显示名称（选填，默认用路径入口）', def: s.name },
      { key: 'root', type: 'text', required: true, label: '站点根目录（本机绝对路径）', def: s.root_dir, placeholder: '/vol2/root/web 或 D:\\web', browse: true, browseTitle: '选择站点根目录' },
      { key: 'domains', type: 'textarea', rows: 3, label: '绑定域名（可选，每行一个；仅匹配完整 Host，不含协议和路径）', def: (s.domains || []).join('\n'), placeholder: 'www.example.com\n例子.中国' },
      { key: 'default_pages', type: 'textarea', rows: 4, label: '默认主页', def: pages.join('\n'), placeholder: 'index.html\nindex.htm' },
      { key: 'allow_directory_listing', type: 'checkbox', label: '允许目录浏览', def: !!s.allow_directory_listing },
    ];
    return Dialog.form(isNew ? '新建站点' : '编辑站点', fields, { okText: isNew ? '创建' : '保存', host: wsHost() }).then(function (v) {
      if (!v) return null;
      var body = {
        id: v.id.trim(), name: v.name.trim(), root_dir: v.root.trim(), domains: wsLines(v.domains),
        default_pages: wsLines(v.default_pages), allow_directory_listing: !!v.allow_directory_listing,
        enabled: isNew ? true : !!s.enabled,
      };
      return api('/websites', 'POST', body).then(function () {
        toast(isNew ? '站点已创建' : '站点已保存');
        return wsReload();
      }, wsFail);
    });
  }

  function wsToggle(s) {
    var next = !s.enabled;
    return api('/websites/' + encodeURIComponent(s.id) + '/toggle', 'POST', { enabled: next }).then(function () {
      toast(next ? '已启用' : '已停用');
      return wsReload();
    }, wsFail);
  }

  function wsDelete(s) {
    return Dialog.confirm('确定删除站点「' + (s.name || s.id) + '」吗？访问地址将立即失效（目录文件不受影响）。', {
      title: '删除站点', okText: '删除', danger: true, host: wsHost(),
    }).then(function (ok) {
      if (!ok) return null;
      return api('/websites/' + encodeURIComponent(s.id), 'DELETE').then(function () {
        toast('站点已删除');
        return wsReload();
      }, wsFail);
    });
  }

  WindowModules.publish('web', {
    wsInit: wsInit,
    wsReload: wsReload,
    wsEditDialog: wsEditDialog,
    wsToggle: wsToggle,
    wsDelete: wsDelete,
    wsCopy: wsCopy,
  });
})();
