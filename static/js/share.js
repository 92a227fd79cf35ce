/* Vorna admin page: share links. Lists the links, creates and edits them (paths,
   password, expiry), toggles, deletes and copies their public addresses. The server
   repeats every rule checked here; these checks only spare a round trip. */
(function () {
  'use strict';

  var shList = [];
  var shInited = false;

  var SH_COLUMNS = ['名称', '链接', '密码', '到期', '状态', '创建', '操作'];

  function shPanelMarkup() {
    var p = document.getElementById('panel-share');
    if (!p || p.getAttribute('data-built') === '1') return;
    p.setAttribute('data-built', '1');
    p.innerHTML =
      '<div class="card manager-card">' +
        '<div class="manager-head"><h3>分享管理</h3><span class="badge" id="shareCount">0 个分享</span></div>' +
        '<div class="proxy-table-wrap"><table class="proxy-table manager-table" id="shareTable"><thead><tr>' +
          SH_COLUMNS.map(function (c) { return '<th>' + c + '</th>'; }).join('') +
        '</tr></thead><tbody></tbody></table></div>' +
      '</div>' +
      '<div class="card manager-card">' +
        '<h3>手动创建分享</h3>' +
        '<p class="muted">也可以在「文件管理」里选中文件/文件夹，右键选择「分享」快速创建。</p>' +
        '<button class="btn sm" type="button" id="shNewButton">新建分享</button>' +
      '</div>';
    document.getElementById('shNewButton').addEventListener('click', function () { shEditDialog(); });
  }

  function shPad(n) { return (n < 10 ? '0' : '') + n; }

  // Local time, year-month-day hour:minute; 0 reads empty.
  function shFmtTime(unixSeconds) {
    var s = Number(unixSeconds) || 0;
    if (s <= 0) return '';
    var d = new Date(s * 1000);
    return d.getFullYear() + '-' + shPad(d.getMonth() + 1) + '-' + shPad(d.getDate()) + ' ' + shPad(d.getHours()) + ':' + shPad(d.getMinutes());
  }

  function shInputTime(d) {
    return d.getFullYear() + '-' + shPad(d.getMonth() + 1) + '-' + shPad(d.getDate()) + 'T' + shPad(d.getHours()) + ':' + shPad(d.getMinutes());
  }

  function shPaths(s) {
    if (s && Array.isArray(s.paths) && s.paths.length) return s.paths.slice();
    if (s && s.path) return [s.path];
    return [];
  }

  function shState(s) {
    if (!s.enabled) return 'off';
    if (s.use_expire && Number(s.expire_at) > 0 && Date.now() >= Number(s.expire_at) * 1000) return 'expired';
    return 'on';
  }

  function shPublicURL(token) {
    var origin = typeof window.VornaPublicOrigin === 'function' ? window.VornaPublicOrigin() : location.origin;
    return origin + '/@share/' + token;
  }

  function shHost() {
    return typeof dialogHost === 'function' ? dialogHost('panel-share') : null;
  }

  function shInit() {
    shPanelMarkup();
    if (!shInited) shInited = true;
    return shReload();
  }

  function shReload() {
    shPanelMarkup();
    return api('/shares').then(function (data) {
      shList = (data && Array.isArray(data.shares)) ? data.shares : [];
      shRender();
    }, function (e) {
      if (e && e.sessionLost) return;
      Dialog.alert((e && e.message) || '请求失败', '提示', { host: shHost() });
    });
  }

  function shRender() {
    var count = document.getElementById('shareCount');
    if (count) count.textContent = shList.length + ' 个分享';
    var body = document.querySelector('#shareTable tbody');
    if (!body) return;
    body.innerHTML = '';
    if (!shList.length) {
      body.innerHTML = '<tr><td class="proxy-empty" colspan="7">暂无分享，去文件管理里右键文件/文件夹即可创建</td></tr>';
      return;
    }
    shList.forEach(function (s) {
      var tr = document.createElement('tr');
      tr.setAttribute('data-token', s.token);
      var paths = shPaths(s);
      var extra = paths.length > 1 ? '(' + paths.length + ' 个路径)' : (s.is_dir ? '(目录)' : '');
      var url = shPublicURL(s.token);
      var st = shState(s);
      var stateBadge = st === 'on' ? '<span class="badge">有效</span>'
        : st === 'expired' ? '<span class="badge badge-warn">已到期</span>' : '<span class="badge badge-off">已停用</span>';
      var cells = [
        '<span class="sh-name" title="' + esc(paths.join(' | ')) + '">' + esc(s.name) + '</span>' + (extra ? ' <span class="muted">' + extra + '</span>' : ''),
        '<a href="' + esc(url) + '" target="_blank" rel="noopener noreferrer">/@share/' + esc(s.token) + '</a>',
        s.use_password ? '<span class="badge">有</span>' : '<span class="muted">无</span>',
        s.use_expire ? esc(shFmtTime(s.expire_at)) : '<span class="muted">永久</span>',
        stateBadge,
        esc(shFmtTime(s.created_at)),
        '',
      ];
      fillManagerRow(tr, SH_COLUMNS, cells, [
        ['复制链接', '', function () { shCopy(url); }],
        ['编辑', '', function () { shEditDialog(s); }],
        [s.enabled ? '停用' : '启用', '', function () { shToggle(s); }],
        ['删除', 'danger', function () { shDelete(s); }],
      ]);
      body.appendChild(tr);
    });
  }

  function shCopy(address) {
    return copyText(address).then(function (ok) {
      if (ok) toast('链接已复制');
      else Dialog.alert('复制失败，请手动复制链接：' + address, '提示', { host: shHost() });
    });
  }

  function shToggle(s) {
    var next = !s.enabled;
    return api('/shares/' + encodeURIComponent(s.token) + '/toggle', 'POST', { enabled: next }).then(function () {
      toast(next ? '已启用' : '已停用');
      return shReload();
    }, function (e) {
      if (!e || !e.sessionLost) Dialog.alert((e && e.message) || '请求失败', '提示', { host: shHost() });
    });
  }

  function shDelete(s) {
    return Dialog.confirm('确定删除分享「' + s.name + '」吗？链接将立即失效（文件本身不受影响）。', {
      title: '删除分享', okText: '删除', danger: true, host: shHost(),
    }).then(function (ok) {
      if (!ok) return null;
      return api('/shares/' + encodeURIComponent(s.token), 'DELETE').then(function () {
        toast('分享已删除');
        return shReload();
      }, function (e) {
        if (!e || !e.sessionLost) Dialog.alert((e && e.message) || '请求失败', '提示', { host: shHost() });
      });
    });
  }

  // Today 23:59, or one minute from now once that has passed.
  function shDefaultExpiry(now) {
    var d = new Date(now);
    d.setHours(23, 59, 0, 0);
    if (d.getTime() <= now) d = new Date(now + 60000);
    return d;
  }

  // The same day and time one month later, the day clamped to that month's last day.
  function shAddMonth(now) {
    var d = new Date(now);
    var day = d.getDate();
    var t = new Date(d.getFullYear(), d.getMonth() + 1, 1, d.getHours(), d.getMinutes());
    var last = new Date(t.getFullYear(), t.getMonth() + 1, 0).getDate();
    t.setDate(Math.min(day, last));
    return t;
  }

  function shEditDialog(share, presetPaths) {
    shPanelMarkup();
    var preset = presetPaths == null ? [] : (Array.isArray(presetPaths) ? presetPaths.slice() : [String(presetPaths)]);
    var isNew = !share;
    var s = share || {
      token: '', name: '', description: '', path: preset[0] || '', paths: preset, use_password: false,
      use_expire: false, expire_at: 0, enabled: true,
    };
    var lastPicked = '';
    var els = {};

    function row(label, hint) {
      var g = document.createElement('div');
      g.className = 'form-group';
      var l = document.createElement('label');
      l.textContent = label;
      if (hint) {
        var h = document.createElement('span');
        h.className = 'muted';
        h.textContent = hint;
        l.appendChild(h);
      }
      g.appendChild(l);
      return { group: g, label: l, hint: l.querySelector('span') };
    }
    function check(id, text, on) {
      var g = document.createElement('div');
      g.className = 'form-group checkbox-row';
      var c = document.createElement('input');
      c.type = 'checkbox';
      c.id = id;
      c.checked = !!on;
      var l = document.createElement('label');
      l.htmlFor = id;
      l.textContent = text;
      g.appendChild(c);
      g.appendChild(l);
      els[id] = c;
      return g;
    }
    function grow(ta) {
      ta.style.height = 'auto';
      ta.style.height = Math.min(360, Math.max(76, ta.scrollHeight + 2)) + 'px';
    }
    function setErr(t) { if (els.sh_err) els.sh_err.textContent = t || ''; }

    function build(body, handle) {
      var pr = row('分享路径 *');
      var add = document.createElement('button');
      add.type = 'button';
      add.className = 'btn ghost sm sh-add-path';
      add.textContent = '添加路径';
      pr.label.appendChild(add);
      var ta = document.createElement('textarea');
      ta.id = 'sh_path';
      ta.className = 'dlg-input';
      ta.rows = 3;
      ta.placeholder = '每行一个完整的本机文件或文件夹路径\n多个路径会成为分享页面的顶层项目；也可在文件管理里右键选中项分享';
      ta.value = shPaths(s).join('\n');
      ta.addEventListener('input', function () { grow(ta); setErr(''); });
      pr.group.appendChild(ta);
      body.appendChild(pr.group);
      els.sh_path = ta;
      add.addEventListener('click', function () {
        var picker = window.DirectoryPicker;
        if (!picker || typeof picker.open !== 'function') { setErr('目录选择器不可用。'); return; }
        var RESULT = picker.RESULT || {};
        add.disabled = true;
        Promise.resolve(picker.open({ initialPath: lastPicked, title: '添加分享路径', host: handle.hostElement })).then(function (res) {
          add.disabled = false;
          if (!res) return;
          if (res.status === RESULT.ERROR) { setErr(res.message || '目录访问失败'); return; }
          if (res.status === RESULT.SELECTED && typeof res.path === 'string') {
            lastPicked = res.path;
            ta.value = ta.value.replace(/\s+$/, '') + (ta.value.trim() ? '\n' : '') + res.path;
            grow(ta);
            ta.focus();
            ta.setSelectionRange(ta.value.length, ta.value.length);
            setErr('');
          }
        }, function (e) {
          add.disabled = false;
          setErr((e && e.message) || '目录访问失败');
        });
      });

      var nr = row('显示名称', '（选填，默认用路径名）');
      var name = document.createElement('input');
      name.type = 'text';
      name.id = 'sh_name';
      name.className = 'dlg-input';
      name.value = s.name || '';
      nr.group.appendChild(name);
      body.appendChild(nr.group);
      els.sh_name = name;

      var dr = row('分享描述', '选填，访问者可见');
      var desc = document.createElement('textarea');
      desc.id = 'sh_desc';
      desc.className = 'dlg-input';
      desc.rows = 3;
      desc.maxLength = 500;
      desc.placeholder = '填写一些分享说明或描述';
      desc.value = s.description || '';
      dr.group.appendChild(desc);
      body.appendChild(dr.group);
      els.sh_desc = desc;

      body.appendChild(check('sh_usepw', '启用访问密码', s.use_password));
      var pwr = row('访问密码');
      var tip = document.createElement('span');
      tip.id = 'sh_pwtip';
      tip.className = 'muted';
      tip.textContent = !isNew && s.use_password ? '（留空则不修改，至少 4 位）' : '（至少 4 位）';
      pwr.label.appendChild(tip);
      var pw = document.createElement('input');
      pw.type = 'password';
      pw.id = 'sh_pw';
      pw.className = 'dlg-input';
      pw.autocomplete = 'new-password';
      pwr.group.appendChild(pw);
      body.appendChild(pwr.group);
      els.sh_pw = pw;

      body.appendChild(check('sh_useexp', '启用到期时间', s.use_expire));
      var er = row('到期时间');
      var presets = document.createElement('div');
      presets.className = 'sh-exp-presets';
      presets.setAttribute('role', 'group');
      presets.setAttribute('aria-label', '到期时间快捷预设');
      var exp = document.createElement('input');
      exp.type = 'datetime-local';
      exp.id = 'sh_exp';
      exp.className = 'dlg-input';
      exp.value = s.use_expire && Number(s.expire_at) > 0 ? shInputTime(new Date(Number(s.expire_at) * 1000)) : shInputTime(shDefaultExpiry(Date.now()));
      [['1 天', 1], ['3 天', 3], ['7 天', 7], ['1 个月', 0]].forEach(function (p) {
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'btn ghost sm';
        b.textContent = p[0];
        b.addEventListener('click', function () {
          var now = Date.now();
          exp.value = shInputTime(p[1] ? new Date(now + p[1] * 86400000) : shAddMonth(now));
          els.sh_useexp.checked = true;
          sync();
          setErr('');
        });
        presets.appendChild(b);
      });
      er.group.appendChild(presets);
      er.group.appendChild(exp);
      body.appendChild(er.group);
      els.sh_exp = exp;

      body.appendChild(check('sh_enabled', '启用该分享', s.enabled !== false));
      var err = document.createElement('div');
      err.id = 'sh_err';
      err.className = 'dlg-form-error';
      err.setAttribute('role', 'alert');
      body.appendChild(err);
      els.sh_err = err;

      function sync() {
        setHidden(pwr.group, !els.sh_usepw.checked);
        setHidden(er.group, !els.sh_useexp.checked);
      }
      els.sh_usepw.addEventListener('change', sync);
      els.sh_useexp.addEventListener('change', function () {
        if (els.sh_useexp.checked && !exp.value) exp.value = shInputTime(shDefaultExpiry(Date.now()));
        sync();
      });
      sync();
      setTimeout(function () { grow(ta); }, 0);
    }

    function submit() {
      var paths = els.sh_path.value.split(/\r?\n/).map(function (l) { return l.trim(); }).filter(Boolean);
      if (!paths.length) { setErr('请至少填写一条分享路径'); return false; }
      var useExp = els.sh_useexp.checked, expireAt = 0;
      if (useExp) {
        if (!els.sh_exp.value) { setErr('请选择到期时间'); return false; }
        var t = new Date(els.sh_exp.value).getTime();
        if (!(t > Date.now())) { setErr('到期时间必须晚于当前时间'); return false; }
        expireAt = Math.floor(t / 1000);
      }
      var usePw = els.sh_usepw.checked, pw = els.sh_pw.value;
      if (usePw && !pw && (isNew || !s.use_password)) { setErr('请设置访问密码'); return false; }
      if (pw && pw.length < 4) { setErr('访问密码至少 4 位'); return false; }
      var body = {
        token: s.token || '', name: els.sh_name.value.trim(), description: els.sh_desc.value.trim(), paths: paths,
        use_password: usePw, password: pw, use_expire: useExp, expire_at: expireAt, enabled: els.sh_enabled.checked,
      };
      return api('/shares', 'POST', body).then(function (data) {
        var saved = data && data.share;
        shReload();
        if (saved && saved.token) shCopy(shPublicURL(saved.token));
        else toast(isNew ? '分享已创建' : '分享已保存');
        return true;
      }, function (e) {
        setErr((e && e.message) || '请求失败');
        return false;
      });
    }

    var handle = Dialog.custom(isNew ? '创建分享' : '编辑分享', build, [
      { text: '取消', kind: 'ghost', value: false },
      { text: isNew ? '创建' : '保存', onClick: function () { return submit(); } },
    ], { host: shHost(), escValue: false });
    return handle && handle.promise;
  }

  WindowModules.publish('share', {
    shInit: shInit,
    shReload: shReload,
    shEditDialog: shEditDialog,
    shToggle: shToggle,
    shDelete: shDelete,
    shCopy: shCopy,
    shInputTime: shInputTime,
    shAddMonth: shAddMonth,
  });
})();
