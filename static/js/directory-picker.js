/* Vorna admin page: folder chooser (page global DirectoryPicker). Browses folders through
   the file API, can create one, and confirms the chosen folder with the server before
   answering, so callers always get a folder that existed when it was chosen. */
(function () {
  'use strict';

  var RESULT = { SELECTED: 'selected', CANCELLED: 'cancelled', ERROR: 'error' };
  function selected(path) { return { status: RESULT.SELECTED, path: path || '' }; }
  function cancelled() { return { status: RESULT.CANCELLED, path: '' }; }
  function failed(message, cause) { return { status: RESULT.ERROR, path: '', message: message || '目录访问失败', cause: cause }; }

  function join(dir, name) {
    if (typeof window.fmJoin === 'function') return window.fmJoin(dir, name);
    var d = String(dir || '').replace(/[\\/]+$/, '');
    return d + (String(dir || '').indexOf('\\') >= 0 ? '\\' : '/') + name;
  }
  var collator = null;
  try { collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' }); } catch (_) { collator = null; }
  function compare(a, b) {
    if (typeof window.fmCompareEntryNames === 'function') return window.fmCompareEntryNames(a, b);
    return collator ? collator.compare(String(a), String(b)) : String(a).toLowerCase().localeCompare(String(b).toLowerCase());
  }
  function permText(perm, owner) {
    if (typeof window.fmFormatPermOwner === 'function') return window.fmFormatPermOwner(perm, owner);
    var p = String(perm || '').trim(), o = String(owner || '').trim();
    return !p && !o ? '—' : (p || '—') + '/' + (o || '—');
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function api(path, method, body) {
    return typeof window.api === 'function' ? window.api(path, method, body) : Promise.reject(new Error('请求失败'));
  }

  function openDialog(options) {
    var o = options || {};
    var D = window.Dialog;
    var st = { current: '', parent: '', closed: false, token: 0, loading: Promise.resolve() };
    var ui = {};
    var handle = null;
    var readyResolve;
    var ready = new Promise(function (r) { readyResolve = r; });

    function status(text, error) {
      ui.status.textContent = text;
      ui.status.classList.toggle('error', !!error);
    }
    function busy(on) {
      ui.list.classList.toggle('is-loading', on);
      ui.list.setAttribute('aria-busy', on ? 'true' : 'false');
      ui.up.disabled = on || !st.parent;
      [ui.refresh, ui.go, ui.mkdir].forEach(function (b) { if (b) b.disabled = on; });
    }
    function draw(entries) {
      ui.list.textContent = '';
      var head = el('div', 'fm-row fm-head dp-head');
      [['fm-icon-cell', ''], ['fm-name', '目录名'], ['fm-col-size', '大小'], ['fm-col-time', '日期'], ['fm-col-perm', '权限/所有者']].forEach(function (c) {
        head.appendChild(el('span', 'fm-cell ' + c[0], c[1]));
      });
      ui.list.appendChild(head);
      var dirs = entries.filter(function (e) { return e.is_dir; }).sort(function (a, b) { return compare(a.name, b.name); });
      if (!dirs.length) {
        ui.list.appendChild(el('div', 'fm-empty', '当前目录没有子目录，可直接选择当前目录'));
        status('空目录');
        return;
      }
      dirs.forEach(function (e) {
        var row = el('div', 'fm-row dp-row');
        row.tabIndex = 0;
        row.setAttribute('role', 'option');
        row.title = e.path;
        var ic = el('span', 'fm-cell fm-icon-cell', '📁');
        if (e.is_symlink) {
          var lk = el('span', 'fm-link' + (e.link_broken ? ' broken' : ''), '↗');
          lk.title = e.link_broken ? '符号链接：目标不存在' : '符号链接 -> ' + (e.link_target || '');
          ic.appendChild(lk);
        }
        row.appendChild(ic);
        var nameCell = el('span', 'fm-cell fm-name', e.name);
        nameCell.title = e.name;
        row.appendChild(nameCell);
        row.appendChild(el('span', 'fm-cell fm-col-size', '—'));
        row.appendChild(el('span', 'fm-cell fm-col-time', e.mod_time || '—'));
        row.appendChild(el('span', 'fm-cell fm-col-perm', permText(e.perm, e.owner)));
        var go = function () { load(e.path); };
        row.addEventListener('click', go);
        row.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); go(); } });
        ui.list.appendChild(row);
      });
      status(dirs.length + ' 个子目录');
    }
    function load(path) {
      if (st.closed) return Promise.resolve();
      var token = ++st.token;
      var target = typeof path === 'string' ? path : st.current;
      busy(true);
      ui.list.textContent = '';
      ui.list.appendChild(el('div', 'fm-empty', '正在读取目录...'));
      status('正在读取目录...');
      st.loading = api('/files/list' + (target ? '?path=' + encodeURIComponent(target) : '')).then(function (data) {
        if (st.closed || token !== st.token) return;
        st.current = (data && data.path) || target;
        st.parent = data && typeof data.parent === 'string' ? data.parent : '';
        ui.path.value = st.current;
        draw((data && data.entries) || []);
      }, function (e) {
        if (st.closed || token !== st.token) return;
        status((e && e.message) || '目录读取失败', true);
        ui.list.textContent = '';
        ui.list.appendChild(el('div', 'fm-empty', '无法读取该目录'));
      }).then(function () {
        if (token === st.token && !st.closed) busy(false);
      });
      return st.loading;
    }
    function mkdir() {
      D.prompt('新建文件夹名称：', Object.assign({ title: '新建文件夹', placeholder: '文件夹名称', okText: '创建' }, o.host ? { host: o.host } : {})).then(function (name) {
        if (name === null || name === undefined) return;
        var n = String(name).trim();
        if (!n) { status('文件夹名称不能为空', true); return; }
        ui.mkdir.disabled = true;
        status('正在创建文件夹...');
        return api('/files/mkdir', 'POST', { path: join(st.current, n) }).then(function () {
          return load(st.current).then(function () { if (!ui.status.classList.contains('error')) status('已创建文件夹：' + n); });
        }, function (e) { status((e && e.message) || '新建文件夹失败', true); });
      }).then(function () { ui.mkdir.disabled = false; });
    }
    function choose() {
      return st.loading.then(function () {
        if (st.closed) return false;
        if (!st.current) { status('当前没有可选择的目录', true); return false; }
        return api('/files/stat?shallow=1&path=' + encodeURIComponent(st.current)).then(function (info) {
          if (!info || !info.is_dir) { status('所选路径不是目录', true); return false; }
          return selected(info.path || st.current);
        }, function (e) { status((e && e.message) || '目录访问失败', true); return false; });
      });
    }

    handle = D.custom(o.title || '选择目录', function (body) {
      var bar = el('div', 'fm-pathbar dp-pathbar');
      ui.up = el('button', 'btn ghost sm', '上级目录');
      ui.refresh = el('button', 'btn ghost sm', '刷新');
      ui.path = el('input', 'fm-path-input dp-path');
      ui.path.type = 'text';
      ui.path.setAttribute('aria-label', '当前目录路径');
      ui.path.placeholder = '输入路径后回车跳转';
      ui.path.spellcheck = false;
      ui.go = el('button', 'btn ghost sm', '转到');
      [ui.up, ui.refresh, ui.go].forEach(function (b) { b.type = 'button'; });
      bar.appendChild(ui.up); bar.appendChild(ui.refresh); bar.appendChild(ui.path); bar.appendChild(ui.go);
      ui.list = el('div', 'fm-list dp-list');
      ui.list.setAttribute('role', 'listbox');
      ui.list.setAttribute('aria-label', '子目录列表');
      ui.status = el('div', 'dp-status');
      ui.status.setAttribute('aria-live', 'polite');
      body.appendChild(bar); body.appendChild(ui.list); body.appendChild(ui.status);
      ui.up.addEventListener('click', function () { if (st.parent && st.parent !== st.current) load(st.parent); });
      ui.refresh.addEventListener('click', function () { load(st.current); });
      var goTyped = function () { var t = ui.path.value.trim(); load(t || st.current); };
      ui.go.addEventListener('click', goTyped);
      ui.path.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); goTyped(); } });
    }, [
      { text: '新建文件夹', kind: 'ghost', onClick: function () { mkdir(); return false; } },
      { text: '取消', kind: 'ghost', value: null },
      { text: '选择当前目录', onClick: function () { return choose(); } },
    ], Object.assign({ wide: true, escValue: null, focus: '.dp-path' }, o.host ? { host: o.host } : {}));
    var mk = handle.foot ? handle.foot.querySelector('button') : null;
    ui.mkdir = mk;
    if (mk) mk.title = '在当前目录新建文件夹';
    ready = load(String(o.initialPath || '').trim());
    readyResolve();
    var promise = handle.promise.then(function (v) {
      st.closed = true;
      return v && v.status === RESULT.SELECTED ? v : cancelled();
    });
    return { close: function () { st.closed = true; handle.close(null); }, promise: promise, ready: ready };
  }

  function open(options) {
    if (!window.Dialog) return Promise.resolve(failed('目录选择器不可用。'));
    return openDialog(options).promise;
  }

  window.DirectoryPicker = { RESULT: RESULT, selected: selected, cancelled: cancelled, failed: failed, open: open, openDialog: openDialog };
})();
