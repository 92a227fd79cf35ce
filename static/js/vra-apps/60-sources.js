  /* ------------------------------------------------------------------ subscribed sources */

  // The dialog that manages the catalogues the user subscribed to. Every save sends
  // the whole list; the user never sees or types a source's key.
  var VRA_SOURCE_RESERVED = ['vorna', '1panel', 'casaos', 'official', 'installed', 'thirdparty', 'online'];
  var VRA_SOURCE_KEY = /^[a-z][a-z0-9-]{1,23}$/;
  var VRA_SOURCE_STATUS = {
    ok: '正常', disabled: '已停用', unreachable: '未加载', invalid: '配置无效',
  };
  var vraSourceState = { loaded: false, loading: false, saving: false, error: '', limit: 20, sources: [], dialog: null };

  function vraSourceKeyStem(value) {
    return str(value).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/-+/g, '-').replace(/^-+|-+$/g, '');
  }

  // The stem of the host's second-to-last label (apps.<name>.<tld> gives <name>);
  // empty for an address literal, a one-label host or what does not parse.
  function vraSourceKeyFromURL(address) {
    var t = str(address).trim();
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) t = 'http://' + t;
    var hostName = '';
    try {
      hostName = new URL(t).hostname;
    } catch (_) {
      return '';
    }
    if (!hostName || /^\d+\.\d+\.\d+\.\d+$/.test(hostName) || hostName.indexOf(':') >= 0) return '';
    var labels = hostName.split('.').filter(function (l) { return l && l !== 'www'; });
    if (labels.length < 2) return '';
    return vraSourceKeyStem(labels[labels.length - 2]);
  }

  function vraSourceNextKey(preferred, rows) {
    var stem = vraSourceKeyStem(preferred);
    if (!/^[a-z]/.test(stem)) stem = 'src' + (stem ? '-' + stem.replace(/^-+/, '') : '');
    stem = stem.replace(/-+$/, '');
    if (!/^[a-z]/.test(stem)) stem = 'src';
    var taken = {};
    (rows || []).forEach(function (r) { taken[str(r && r.key)] = true; });
    for (var n = 1; n <= 99; n++) {
      var suffix = n === 1 ? '' : '-' + n;
      var cand = stem.slice(0, Math.max(2, 24 - suffix.length)).replace(/-+$/, '') + suffix;
      if (VRA_SOURCE_KEY.test(cand) && VRA_SOURCE_RESERVED.indexOf(cand) < 0 && !taken[cand]) return cand;
    }
    return '';
  }

  function vraSourceAddress(value) { return str(value).trim().replace(/\/+$/, '').toLowerCase(); }

  function sourceRows(data) {
    return Array.isArray(data && data.sources) ? data.sources.filter(isObj) : null;
  }
  function takeLimit(data) {
    var l = data && data.limit;
    if (typeof l === 'number' && isFinite(l) && l > 0) vraSourceState.limit = Math.floor(l);
  }

  function sourceMeta(r) {
    var status = str(r.status);
    var label = VRA_SOURCE_STATUS[status] || '未知';
    var detail = '刷新后加载';
    if (status === 'ok') {
      var n = Number(r.appCount) || 0;
      detail = n > 0 ? n + ' 个应用' : '暂无应用';
    } else if (status === 'invalid') {
      detail = str(r.error) || '地址或配置无效';
    } else if (status === 'disabled') {
      detail = '停用后不加载，也不出现在应用列表';
    }
    return label + ' · ' + detail;
  }

  function sourceRow(r, index) {
    var st = vraSourceState;
    var on = r.enabled !== false;
    var row = node('div', 'vra-sources-row' + (on ? '' : ' is-disabled'), null, { 'data-index': index });
    var info = node('div', 'vra-sources-info');
    info.appendChild(node('div', 'vra-sources-name', str(r.name) || str(r.key) || '未命名源'));
    info.appendChild(node('div', 'vra-sources-meta', sourceMeta(r)));
    info.appendChild(node('div', 'vra-sources-url', r.url));
    row.appendChild(info);
    var actions = node('div', 'vra-sources-actions');
    actions.appendChild(node('button', 'btn sm ghost', on ? '停用' : '启用', { type: 'button', 'data-act': 'toggle', disabled: st.saving }));
    actions.appendChild(node('button', 'btn sm danger', '删除', { type: 'button', 'data-act': 'remove', disabled: st.saving }));
    row.appendChild(actions);
    return row;
  }

  // Redraws what changes; the fields keep what the user is typing.
  function vraSourceRedraw() {
    var st = vraSourceState, d = st.dialog;
    if (!d) return;
    d.lead.textContent = '添加 Vorna 官方之外的应用源。地址需指向包含 index.json 的目录，最多 ' + st.limit + ' 个。源由第三方提供，请只添加你信任的源。';
    var news = st.error && d.error.hidden;
    d.error.textContent = st.error;
    d.error.hidden = !st.error;
    // With many rows the line sits far above the form that caused it.
    if (news && typeof d.error.scrollIntoView === 'function') d.error.scrollIntoView({ block: 'nearest' });
    d.rows.textContent = '';
    if (!st.sources.length) d.rows.appendChild(node('div', 'vra-sources-empty', st.loading ? '正在读取订阅源…' : '尚未添加订阅源'));
    st.sources.forEach(function (r, i) { d.rows.appendChild(sourceRow(r, i)); });
    d.add.disabled = st.saving || st.sources.length >= st.limit;
  }

  function vraSourceLoad(force) {
    var st = vraSourceState;
    if (st.loading || (st.loaded && !force)) return Promise.resolve();
    st.loading = true;
    st.error = '';
    vraSourceRedraw();
    return Promise.resolve(api('/app-sources')).then(function (data) {
      st.sources = sourceRows(data) || [];
      takeLimit(data);
      st.loaded = true;
    }, function (err) {
      st.error = str(err && err.message) || '订阅源读取失败';
    }).then(function () {
      st.loading = false;
      vraSourceRedraw();
    });
  }

  // Sends the whole list; resolves true when the server took it.
  function vraSourceSave(rows) {
    var st = vraSourceState;
    if (st.saving) return Promise.resolve(false);
    st.saving = true;
    st.error = '';
    vraSourceRedraw();
    var body = {
      sources: rows.map(function (r) { return { key: str(r.key), name: str(r.name), url: str(r.url), enabled: r.enabled !== false }; }),
    };
    return Promise.resolve(api('/app-sources', 'POST', body)).then(function (data) {
      st.sources = sourceRows(data) || body.sources;
      takeLimit(data);
      st.loaded = true;
      return true;
    }, function (err) {
      st.error = str(err && err.message) || '订阅源保存失败';
      return false;
    }).then(function (ok) {
      st.saving = false;
      vraSourceRedraw();
      return ok;
    });
  }

  function vraSourceAdd() {
    var st = vraSourceState, d = st.dialog;
    if (!d || st.saving) return Promise.resolve();
    var name = d.name.value.trim(), url = d.url.value.trim();
    var problem = '';
    var addr = vraSourceAddress(url);
    var key = '';
    if (!name) problem = '请填写名称';
    else if (!url) problem = '请填写地址';
    else if (!/^https?:\/\//i.test(url)) problem = '地址需以 http:// 或 https:// 开头';
    else if (st.sources.length >= st.limit) problem = '最多只能添加 ' + st.limit + ' 个订阅源';
    else if (st.sources.some(function (r) { return vraSourceAddress(r.url) === addr; })) problem = '这个地址已经添加过了';
    else if (!(key = vraSourceNextKey(vraSourceKeyFromURL(url) || name, st.sources))) problem = '无法为这个源生成标识，请换一个名称或地址';
    if (problem) {
      st.error = problem;
      vraSourceRedraw();
      return Promise.resolve();
    }
    return vraSourceSave(st.sources.concat([{ key: key, name: name, url: url, enabled: true }])).then(function (ok) {
      if (!ok) return;
      if (st.dialog === d) {
        d.name.value = '';
        d.url.value = '';
      }
      toast('订阅源已添加');
      vraSourceSyncAppList();
    });
  }

  function vraSourceRemove(index) {
    var st = vraSourceState, r = st.sources[index];
    if (!r || st.saving) return Promise.resolve();
    var label = str(r.name) || str(r.key);
    return Dialog.confirm('删除订阅源「' + label + '」？已安装的应用不会被卸载。', { title: '删除订阅源', okText: '删除', danger: true, host: host() })
      .then(function (yes) {
        if (!yes || st.sources.indexOf(r) < 0) return undefined;
        return vraSourceSave(st.sources.filter(function (x) { return x !== r; })).then(function (ok) {
          if (!ok) return;
          toast('订阅源已删除');
          vraSourceSyncAppList();
        });
      });
  }

  function vraSourceToggle(index) {
    var st = vraSourceState, r = st.sources[index];
    if (!r || st.saving) return Promise.resolve();
    var wasOn = r.enabled !== false;
    return vraSourceSave(st.sources.map(function (x) {
      return x === r ? Object.assign({}, x, { enabled: !wasOn }) : x;
    })).then(function (ok) {
      if (!ok) return;
      toast(wasOn ? '订阅源已停用' : '订阅源已启用');
      vraSourceSyncAppList();
    });
  }

  function vraAppsOpenAppSourcesDialog() {
    var st = vraSourceState;
    if (st.dialog) {
      st.dialog.handle.body.scrollTop = 0;
      st.dialog.handle.card.scrollTop = 0;
      return st.dialog;
    }
    build();
    st.error = '';
    var d = {};
    var handle = Dialog.custom('管理三方订阅源', function (body) {
      body.classList.add('vra-sources');
      d.lead = body.appendChild(node('p', 'vra-sources-lead'));
      d.error = body.appendChild(node('div', 'vra-sources-error', null, { role: 'alert' }));
      d.rows = body.appendChild(node('div', 'vra-sources-rows'));
      var form = body.appendChild(node('div', 'vra-sources-form'));
      d.name = form.appendChild(node('input', 'input vra-sources-name-input', null,
        { type: 'text', maxlength: '60', placeholder: '名称，如：我的源', autocomplete: 'off', 'aria-label': '名称' }));
      d.url = form.appendChild(node('input', 'input vra-sources-url-input', null,
        { type: 'url', maxlength: '2048', placeholder: 'https://apps.example.com/VRA/', autocomplete: 'off', spellcheck: 'false', 'aria-label': '地址' }));
      d.add = form.appendChild(node('button', 'btn sm vra-sources-add', '添加', { type: 'button' }));
      body.appendChild(node('p', 'vra-sources-hint', '删除订阅源不会卸载已安装的应用。'));
    }, [{ text: '完成', value: true }], { host: host(), wide: true, escValue: true, focus: '.vra-sources-name-input' });
    d.handle = handle;
    st.dialog = d;
    handle.promise.then(function () { if (st.dialog === d) st.dialog = null; });
    d.add.addEventListener('click', function () { vraSourceAdd(); });
    [d.name, d.url].forEach(function (input) {
      input.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' || e.isComposing) return;
        e.preventDefault();
        vraSourceAdd();
      });
    });
    d.rows.addEventListener('click', function (e) {
      var b = e.target.closest('[data-act]');
      var row = e.target.closest('.vra-sources-row');
      if (!b || b.disabled || !row) return;
      var index = Number(row.dataset.index);
      if (b.dataset.act === 'toggle') vraSourceToggle(index);
      else if (b.dataset.act === 'remove') vraSourceRemove(index);
    });
    vraSourceRedraw();
    vraSourceLoad(false);
    return d;
  }
