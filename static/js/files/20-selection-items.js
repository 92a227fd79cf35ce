  /* The file manager, continued inside its one wrapper (opened in 10-windows.js, closed
     in 40-side-panel.js): selection, the context menu and the item operations. */

  /* ------------------------------------------------------------------ selection */
  function entryOf(state, path) {
    for (var i = 0; i < state.entries.length; i++) if (state.entries[i].path === path) return state.entries[i];
    return null;
  }
  function paintRow(state, path) {
    var r = state.rows.get(path);
    if (!r) return;
    var on = state.selected.has(path);
    r.classList.toggle('sel', on);
    var ck = r.querySelector('.fm-check');
    if (ck) ck.checked = on;
  }
  function setSelection(state, paths) {
    var next = new Set(paths);
    var changed = [];
    state.selected.forEach(function (p) { if (!next.has(p)) changed.push(p); });
    next.forEach(function (p) { if (!state.selected.has(p)) changed.push(p); });
    state.selected = next;
    changed.forEach(function (p) { paintRow(state, p); });
    updateSelText(state);
  }
  function updateSelText(state) {
    var t = q(state, 'fmSelText');
    var n = state.selected.size;
    var text = '';
    if (n) {
      text = '已选 ' + n + ' 项';
      if (n === 1) {
        var e = entryOf(state, state.selected.values().next().value);
        if (e && !e.is_dir && Number(e.size) >= 0) text += ' ' + fmFmtSize(e.size);
      }
    }
    if (t) t.textContent = text;
    var all = q(state, 'fmSelectAll');
    if (all) {
      var full = state.visible.length > 0 && state.visible.every(function (e) { return state.selected.has(e.path); });
      all.textContent = full ? '不选' : '全选';
      all.title = full ? '取消全选' : '全选';
      all.setAttribute('aria-pressed', full ? 'true' : 'false');
    }
  }
  function fmSelectAll(w) {
    var state = resolve(w);
    if (!state) return;
    var full = state.visible.length > 0 && state.visible.every(function (e) { return state.selected.has(e.path); });
    setSelection(state, full ? [] : state.visible.map(function (e) { return e.path; }));
  }
  function fmInvertSel(w) {
    var state = resolve(w);
    if (!state) return;
    setSelection(state, state.visible.filter(function (e) { return !state.selected.has(e.path); }).map(function (e) { return e.path; }));
  }
  function fmClearSel(w) { var s = resolve(w); if (s) setSelection(s, []); }
  function visibleIndex(state, path) {
    for (var i = 0; i < state.visible.length; i++) if (state.visible[i].path === path) return i;
    return -1;
  }

  function onRowClick(state, row, ev) {
    if (M.rubberJustEnded) return;
    var path = row.getAttribute('data-path');
    var ctrl = ev.ctrlKey || ev.metaKey;
    if (ev.target.classList.contains('fm-check')) {
      var s = new Set(state.selected);
      if (ev.target.checked) s.add(path); else s.delete(path);
      setSelection(state, s);
      return;
    }
    if (ev.shiftKey && state.selectionAnchor) {
      var a = visibleIndex(state, state.selectionAnchor), b = visibleIndex(state, path);
      if (a >= 0 && b >= 0) {
        var range = state.visible.slice(Math.min(a, b), Math.max(a, b) + 1).map(function (e) { return e.path; });
        setSelection(state, ctrl ? Array.from(state.selected).concat(range) : range);
        return;
      }
    }
    if (ctrl) {
      var t = new Set(state.selected);
      if (t.has(path)) t.delete(path); else t.add(path);
      state.selectionAnchor = path;
      setSelection(state, t);
      return;
    }
    state.selectionAnchor = path;
    setSelection(state, [path]);
  }

  /* rubber band */
  var band = null;
  function bandDown(ev) {
    if (ev.button !== 0) return;
    var list = ev.target.closest && ev.target.closest('.fm-panel [data-fm-id="fmList"]');
    if (!list) return;
    if (ev.target.closest('.ctx-menu, button, input, textarea, .fm-head')) return;
    var state = fromNode(list);
    if (!state) return;
    // A press on a selected row starts dragging those rows, not a band.
    var onRow = ev.target.closest('.fm-row[data-path]');
    if (onRow && state.selected.has(onRow.getAttribute('data-path'))) return;
    var lr = list.getBoundingClientRect();
    var x = ev.clientX - lr.left + list.scrollLeft, y = ev.clientY - lr.top + list.scrollTop;
    var mode = ev.ctrlKey || ev.metaKey ? 'toggle' : ev.shiftKey ? 'add' : 'replace';
    band = { state: state, list: list, x0: x, y0: y, x1: x, y1: y, base: new Set(state.selected), mode: mode, shown: false, rects: null, size: [lr.width, lr.height], frame: 0, rubber: null };
  }
  function measure(b) {
    var lr = b.list.getBoundingClientRect();
    b.size = [lr.width, lr.height];
    b.rects = [];
    b.state.rows.forEach(function (row, path) {
      var r = row.getBoundingClientRect();
      b.rects.push({ path: path, l: r.left - lr.left + b.list.scrollLeft, t: r.top - lr.top + b.list.scrollTop, r: r.right - lr.left + b.list.scrollLeft, b: r.bottom - lr.top + b.list.scrollTop });
    });
  }
  function bandApply() {
    var b = band;
    if (!b) return;
    b.frame = 0;
    var l = Math.min(b.x0, b.x1), t = Math.min(b.y0, b.y1), r = Math.max(b.x0, b.x1), bo = Math.max(b.y0, b.y1);
    if (!b.shown) {
      if (r - l <= 4 && bo - t <= 4) return;
      b.shown = true;
      b.rubber = el('div', 'fm-rubber');
      b.list.appendChild(b.rubber);
      b.list.classList.add('selecting');
      measure(b);
    }
    var lr = b.list.getBoundingClientRect();
    if (Math.abs(lr.width - b.size[0]) > 0.5 || Math.abs(lr.height - b.size[1]) > 0.5) measure(b);
    Object.assign(b.rubber.style, { left: l + 'px', top: t + 'px', width: (r - l) + 'px', height: (bo - t) + 'px' });
    var next = new Set();
    var hits = new Set();
    b.rects.forEach(function (x) { if (x.l <= r && x.r >= l && x.t <= bo && x.b >= t) hits.add(x.path); });
    b.state.visible.forEach(function (e) {
      var p = e.path, hit = hits.has(p), base = b.base.has(p);
      var on = b.mode === 'replace' ? hit : b.mode === 'toggle' ? (hit ? !base : base) : (hit || base);
      if (on) next.add(p);
    });
    setSelection(b.state, next);
  }
  function bandMove(ev) {
    if (!band) return;
    if (!(ev.buttons & 1)) { bandEnd(false); return; }
    var lr = band.list.getBoundingClientRect();
    band.x1 = ev.clientX - lr.left + band.list.scrollLeft;
    band.y1 = ev.clientY - lr.top + band.list.scrollTop;
    if (!band.frame) band.frame = window.requestAnimationFrame(bandApply);
  }
  function bandEnd(apply) {
    var b = band;
    if (!b) return;
    if (b.frame) { window.cancelAnimationFrame(b.frame); if (apply) bandApply(); }
    band = null;
    if (b.rubber && b.rubber.parentNode) b.rubber.parentNode.removeChild(b.rubber);
    b.list.classList.remove('selecting');
    if (b.shown && apply) {
      M.rubberJustEnded = true;
      setTimeout(function () { M.rubberJustEnded = false; }, 0);
    }
  }

  /* ------------------------------------------------------------------ context menu */
  var ctx = null;
  function closeCtx() {
    if (!ctx) return;
    var c = ctx;
    ctx = null;
    c.remove();
    document.removeEventListener('click', c.__close, true);
    document.removeEventListener('contextmenu', c.__close, true);
    window.removeEventListener('blur', c.__close);
  }
  function buildMenu(items, isSub) {
    var menu = el('div', 'ctx-menu' + (isSub ? ' ctx-sub' : ''));
    menu.setAttribute('role', 'menu');
    (items || []).forEach(function (it) {
      if (it.sep) { menu.appendChild(el('div', 'ctx-sep')); return; }
      var row = el('div', 'ctx-item' + (it.danger ? ' danger' : '') + (it.disabled ? ' disabled' : '') + (it.children ? ' has-sub' : ''));
      row.setAttribute('role', typeof it.checked === 'boolean' ? 'menuitemradio' : 'menuitem');
      if (typeof it.checked === 'boolean') row.setAttribute('aria-checked', it.checked ? 'true' : 'false');
      row.tabIndex = it.disabled ? -1 : 0;
      row.title = it.title || it.label || '';
      row.appendChild(el('span', 'ctx-icon', typeof it.checked === 'boolean' ? (it.checked ? '✓' : '') : (it.icon || '')));
      row.appendChild(el('span', 'ctx-label', it.label));
      if (it.shortcut) row.appendChild(el('span', 'ctx-shortcut', it.shortcut));
      (it.actions || []).forEach(function (a) {
        var b = el('button', 'ctx-action' + (a.danger ? ' danger' : ''), a.icon);
        b.type = 'button';
        b.title = a.title || '';
        b.addEventListener('click', function (ev) { ev.stopPropagation(); closeCtx(); a.onClick && a.onClick(); });
        row.appendChild(b);
      });
      var sub = null;
      if (it.children) {
        var arrow = el('button', 'ctx-arrow', '›');
        arrow.type = 'button';
        arrow.setAttribute('aria-label', '展开子菜单：' + it.label);
        arrow.setAttribute('aria-haspopup', 'menu');
        arrow.setAttribute('aria-expanded', 'false');
        row.appendChild(arrow);
        var openSub = function () {
          menu.querySelectorAll(':scope > .ctx-item > .ctx-sub').forEach(function (s) { if (s !== sub) { s.remove(); } });
          menu.querySelectorAll(':scope > .ctx-item > .ctx-arrow').forEach(function (a2) { a2.setAttribute('aria-expanded', 'false'); });
          if (sub && sub.parentNode) return;
          sub = buildMenu(it.children, true);
          row.appendChild(sub);
          arrow.setAttribute('aria-expanded', 'true');
          var rr = row.getBoundingClientRect(), sr = sub.getBoundingClientRect();
          var left = rr.right - 2;
          if (left + sr.width > window.innerWidth - 8) left = rr.left - sr.width + 2;
          var top = rr.top - 5;
          if (top + sr.height > window.innerHeight - 6) top = window.innerHeight - 6 - sr.height;
          top = Math.max(4, top);
          sub.style.position = 'fixed';
          sub.style.left = left + 'px';
          sub.style.top = top + 'px';
        };
        row.addEventListener('mouseenter', openSub);
        arrow.addEventListener('click', function (ev) { ev.stopPropagation(); openSub(); });
        if (!it.onClick) row.addEventListener('click', function (ev) { ev.stopPropagation(); openSub(); });
      } else {
        row.addEventListener('mouseenter', function () {
          menu.querySelectorAll(':scope > .ctx-item > .ctx-sub').forEach(function (s) { s.remove(); });
        });
      }
      if (!it.disabled && it.onClick) {
        row.addEventListener('click', function (ev) {
          if (ev.target.closest('.ctx-sub') && ev.target.closest('.ctx-sub') !== menu && !menu.contains(ev.target.closest('.ctx-sub')) ) return;
          if (sub && sub.contains(ev.target)) return;
          ev.stopPropagation();
          closeCtx();
          it.onClick();
        });
        row.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); row.click(); } });
      }
      menu.appendChild(row);
    });
    return menu;
  }
  function showCtx(x, y, items) {
    closeCtx();
    var menu = buildMenu(items, false);
    menu.style.position = 'fixed';
    menu.style.left = '0px';
    menu.style.top = '0px';
    document.body.appendChild(menu);
    var r = menu.getBoundingClientRect();
    var left = x, top = y;
    if (left + r.width > window.innerWidth - 6) left = window.innerWidth - 6 - r.width;
    if (top + r.height > window.innerHeight - 6) top = window.innerHeight - 6 - r.height;
    menu.style.left = Math.max(4, left) + 'px';
    menu.style.top = Math.max(4, top) + 'px';
    ctx = menu;
    var first = menu.querySelector('.ctx-item:not(.disabled)');
    if (first) first.focus();
    setTimeout(function () {
      if (ctx !== menu) return;
      menu.__close = function (ev) {
        if (ev && ev.type === 'click' && menu.contains(ev.target)) return;
        closeCtx();
      };
      document.addEventListener('click', menu.__close, true);
      document.addEventListener('contextmenu', menu.__close, true);
      window.addEventListener('blur', menu.__close);
    }, 0);
    return menu;
  }

  function mediaKind(name) {
    if (typeof window.fmPreviewKind === 'function') { try { return window.fmPreviewKind(name) || ''; } catch (_) { return ''; } }
    return '';
  }
  function fileParent(p) {
    var s = String(p || '');
    var sep = s.indexOf('\\') >= 0 ? '\\' : '/';
    var i = s.lastIndexOf(sep);
    if (i <= 0) return i === 0 ? sep : s;
    var t = s.slice(0, i);
    if (/^[A-Za-z]:$/.test(t)) return t + '\\';
    return t;
  }

  function fmContextMenu(x, y, entry, w) {
    var state = resolve(w);
    if (!state) return;
    var n = state.selected.size;
    if (n > 1) {
      var paths = Array.from(state.selected);
      showCtx(x, y, [
        { label: '剪切 ' + n + ' 项', icon: '✂️', shortcut: 'Ctrl+X', onClick: function () { fmSetClipboard('cut', paths); } },
        { label: '复制 ' + n + ' 项', icon: '📑', shortcut: 'Ctrl+C', onClick: function () { fmSetClipboard('copy', paths); } },
        { label: '复制 ' + n + ' 个完整路径', icon: '📋', onClick: function () { fmCopyPaths(paths); } },
        { label: '发送到桌面', icon: '🖥️', onClick: function () { fmCreateDesktopShortcuts(state.entries.filter(function (e) { return state.selected.has(e.path); })); } },
        { label: '压缩 ' + n + ' 项', icon: '🗜️', onClick: function () { fmCompress(paths, state); } },
        { label: '分享选中项', icon: '🔗', onClick: function () { fmShareSelected(state); } },
        { sep: true },
        { label: '删除 ' + n + ' 项', icon: '🗑️', shortcut: 'Delete', danger: true, onClick: function () { fmDeletePaths(paths, state); } },
      ]);
      return;
    }
    var e = entry;
    var items = [];
    if (e.is_dir) {
      items.push({ label: '在新窗口打开', icon: '↗', onClick: function () { fmOpenAt(e.path); } });
      items.push({ label: '打开', icon: '📂', onClick: function () { fmList(e.path, state); } });
    } else {
      var kind = mediaKind(e.name);
      if (kind === 'image') items.push({ label: '预览图片', icon: '🖼️', onClick: function () { openFile(e, state); } });
      else if (kind === 'video') items.push({ label: '播放视频', icon: '🎬', onClick: function () { openFile(e, state); } });
      else if (kind === 'audio') items.push({ label: '音乐播放', icon: '🎵', onClick: function () { openFile(e, state); } });
      else items.push({ label: '编辑', icon: '✏️', onClick: function () { if (typeof window.fmEdit === 'function') window.fmEdit(e.path); else openFile(e, state); } });
      items.push({ label: '下载', icon: '⬇️', onClick: function () { fmDownload(e.path); } });
    }
    items.push({ label: '重命名', icon: '🏷️', shortcut: 'F2', onClick: function () { fmRename(e.path, e.name, state); } });
    items.push({ label: '权限', icon: '🔐', onClick: function () { fmChmod(e.path, state); } });
    items.push({ label: '复制完整路径', icon: '📋', onClick: function () { fmCopyPaths([e.path]); } });
    items.push({ label: '发送到桌面', icon: '🖥️', onClick: function () { fmCreateDesktopShortcuts([e]); } });
    items.push({ label: '压缩', icon: '🗜️', onClick: function () { fmCompress([e.path], state); } });
    if (!e.is_dir && archiveKind(e.name)) items.push({ label: '解压', icon: '📦', onClick: function () { fmExtract(e.path, state); } });
    items.push({ sep: true });
    items.push({ label: '剪切', icon: '✂️', shortcut: 'Ctrl+X', onClick: function () { fmSetClipboard('cut', [e.path]); } });
    items.push({ label: '复制', icon: '📑', shortcut: 'Ctrl+C', onClick: function () { fmSetClipboard('copy', [e.path]); } });
    items.push({ label: '收藏所在目录', icon: '⭐', onClick: function () { fmAddFavorite(e.is_dir ? e.path : fileParent(e.path), state); } });
    items.push({ label: '分享', icon: '🔗', onClick: function () { share(state, [e.path]); } });
    items.push({ sep: true });
    items.push({ label: '属性', icon: 'ℹ️', onClick: function () { fmProps(e.path, state); } });
    items.push({ label: '删除', icon: '🗑️', shortcut: 'Delete', danger: true, onClick: function () { fmDeletePaths([e.path], state); } });
    showCtx(x, y, items);
  }

  function fmBlankContextMenu(x, y, w) {
    var state = resolve(w);
    if (!state) return;
    var items = [
      M.showHidden ? { label: '隐藏隐藏文件', checked: true, onClick: toggleHidden } : { label: '显示隐藏文件', checked: false, onClick: toggleHidden },
      { sep: true },
      { label: '新建目录', icon: '📁', onClick: function () { fmMkdir(state); } },
    ];
    if (M.clipboard.paths.length) items.push({ label: '粘贴', icon: '📥', shortcut: 'Ctrl+V', onClick: function () { fmPaste(state); } });
    items.push({ label: '新建文件', icon: '📄', onClick: function () { fmTouch(state); } });
    items.push({ label: '上传文件', icon: '⬆️', onClick: function () { fmUpload(state); } });
    items.push({ sep: true });
    items.push({ label: '排序', icon: '⇅', children: sortMenuItems(state) });
    items.push({ sep: true });
    items.push({ label: '收藏当前目录', icon: '⭐', onClick: function () { fmAddFavorite(state.path, state); } });
    items.push({ label: '刷新', icon: '🔄', onClick: function () { fmRefresh(state); } });
    showCtx(x, y, items);
  }

  /* ------------------------------------------------------------------ item operations */
  function openFile(e, state) {
    if (typeof window.fmOpenFile === 'function') return window.fmOpenFile(e.path, state);
    if (typeof window.fmEdit === 'function') return window.fmEdit(e.path, state);
    alertIn(state, '文件编辑器尚未就绪，请稍后重试。', '提示');
    return null;
  }
  function fmOpenEntry(entry, w) {
    var state = resolve(w);
    if (!entry) return null;
    if (entry.is_dir) return fmList(entry.path, state);
    if (archiveKind(entry.name)) return fmExtract(entry.path, state);
    return openFile(entry, state);
  }

  function newItem(w, dir) {
    var state = resolve(w);
    if (!state || !D()) return Promise.resolve(false);
    setActive(state);
    var o = Object.assign(hostOpts(state), dir ? { title: '新建目录', placeholder: '目录名' } : { title: '新建文件', placeholder: '文件名' });
    return D().prompt(dir ? '新目录名称：' : '新文件名称：', o).then(function (name) {
      if (!name) return false;
      var p = fmJoin(state.path, name);
      return apiCall(dir ? '/files/mkdir' : '/files/touch', 'POST', { path: p }).then(function () {
        toast(dir ? '目录已创建' : '文件已创建');
        return fmRefreshAffected([p]).then(function () { return true; });
      }, function (e) { alertIn(state, errText(e), '提示'); return false; });
    });
  }
  function fmMkdir(w) { return newItem(w, true); }
  function fmTouch(w) { return newItem(w, false); }

  function fmRename(path, oldName, w) {
    var state = resolve(w);
    if (!state || !D()) return Promise.resolve(false);
    setActive(state);
    return D().prompt('新名称：', Object.assign(hostOpts(state), { title: '重命名', def: oldName, select: true })).then(function (name) {
      if (!name || name === oldName) return false;
      return apiCall('/files/rename', 'POST', { path: path, new_name: name }).then(function () {
        toast('已重命名');
        return fmRefreshAffected([path, fmJoin(fileParent(path), name)]).then(function () { return true; });
      }, function (e) { alertIn(state, errText(e), '提示'); return false; });
    });
  }

  function fmDeletePaths(paths, w) {
    var state = resolve(w);
    var list = (paths || []).filter(Boolean);
    if (!state || !list.length || !D()) return Promise.resolve(false);
    setActive(state);
    var what = list.length > 1 ? list.length + ' 项' : list[0];
    return D().confirm('确定删除 ' + what + ' ？此操作不可恢复。', Object.assign(hostOpts(state), { title: '删除', danger: true, okText: '删除' })).then(function (ok) {
      if (!ok) return false;
      return apiCall('/files/delete', 'POST', { paths: list }).then(function () {
        toast('已删除');
        return fmRefreshAffected(list).then(function () { return true; });
      }, function (e) { alertIn(state, errText(e), '提示'); return false; });
    });
  }

  function fmProps(path, w) {
    var state = resolve(w);
    if (!state || !D()) return Promise.resolve(false);
    setActive(state);
    return apiCall('/files/stat?path=' + enc(path)).then(function (st) {
      var rows = [['名称', st.name], ['类型', st.is_dir ? '文件夹' : '文件'], ['完整路径', st.path]];
      if (st.is_symlink) {
        rows.push(['链接类型', st.link_broken ? '软链接（目标不存在）' : '软链接']);
        if (st.link_target) rows.push(['链接目标', st.link_target]);
      }
      if (st.is_dir) {
        rows.push(['总大小', fmFmtSize(st.size || 0)]);
        rows.push(['包含', (st.file_count || 0) + ' 个文件，' + (st.dir_count || 0) + ' 个文件夹']);
      } else {
        rows.push(['大小', fmFmtSize(st.size) + '（' + (st.size || 0) + ' 字节）']);
      }
      rows.push(['修改时间', st.mod_time || '-']);
      rows.push(['权限', (st.mode || '-') + '（' + (st.perm || '-') + '）']);
      var h = D().custom('属性', function (body) {
        var t = el('div', 'fm-props');
        rows.forEach(function (r) {
          t.appendChild(el('div', 'fm-props-key', r[0]));
          t.appendChild(el('div', 'fm-props-val', r[1]));
        });
        body.appendChild(t);
      }, [{ text: '关闭', value: true }], hostOpts(state));
      return h.promise;
    }, function (e) { alertIn(state, errText(e), '提示'); return false; });
  }

  function fmChmod(path, w) {
    var state = resolve(w);
    if (!state || !D()) return Promise.resolve(false);
    setActive(state);
    var info = { mode: '755', owner: '', platform: 'linux', is_dir: false };
    return apiCall('/files/stat?path=' + enc(path)).then(function (st) {
      var perm = String(st.perm || '') || '0755';
      info = { mode: perm.slice(-3), owner: st.owner || '', platform: st.platform || 'linux', is_dir: !!st.is_dir };
    }, function () { /* defaults */ }).then(function () {
      var win = info.platform === 'windows';
      var field, boxes = [], ownerSel = null, rec = null;
      function fromField() {
        var d = field.value;
        for (var r = 0; r < 3; r++) {
          var v = parseInt(d.charAt(r) || '0', 8) || 0;
          for (var c = 0; c < 3; c++) boxes[r][c].checked = !!(v & [4, 2, 1][c]);
        }
      }
      function fromBoxes() {
        var s = '';
        for (var r = 0; r < 3; r++) {
          var v = 0;
          for (var c = 0; c < 3; c++) if (boxes[r][c].checked) v += [4, 2, 1][c];
          s += v;
        }
        field.value = s;
      }
      var h = D().custom('设置权限', function (body) {
        var head = el('div', 'fm-chmod-head');
        head.appendChild(el('span', 'fm-chmod-icon', info.is_dir ? '📁' : '📄'));
        var i = path.lastIndexOf('/');
        head.appendChild(el('span', 'fm-chmod-name', i >= 0 ? path.slice(i + 1) : path));
        body.appendChild(head);
        var grid = el('div', 'fm-chmod-grid');
        grid.appendChild(el('span', ''));
        ['读取', '写入', '执行'].forEach(function (t) { grid.appendChild(el('span', 'fm-chmod-cap', t)); });
        ['所有者：', '用户群：', '公共：'].forEach(function (label, r) {
          grid.appendChild(el('span', 'fm-chmod-row', label));
          boxes[r] = [];
          [4, 2, 1].forEach(function (v, c) {
            var b = el('input', 'fm-chmod-box');
            b.type = 'checkbox';
            b.value = String(v);
            b.setAttribute('data-row', r);
            b.addEventListener('change', fromBoxes);
            boxes[r][c] = b;
            grid.appendChild(b);
          });
        });
        body.appendChild(grid);
        var line = el('label', 'fm-chmod-line', '权限：');
        field = el('input', 'dlg-input fm-chmod-mode');
        field.type = 'text';
        field.maxLength = 3;
        field.value = info.mode.replace(/[^0-7]/g, '').slice(0, 3);
        field.addEventListener('input', function () {
          field.value = field.value.replace(/[^0-7]/g, '').slice(0, 3);
          fromField();
        });
        line.appendChild(field);
        body.appendChild(line);
        if (!win) {
          var ol = el('label', 'fm-chmod-line', '所有者：');
          ownerSel = el('select', 'dlg-input fm-chmod-owner');
          var none = el('option', '', '（不修改）');
          none.value = '';
          ownerSel.appendChild(none);
          ol.appendChild(ownerSel);
          body.appendChild(ol);
          apiCall('/files/users').then(function (res) {
            var users = (res && res.users) || [];
            var found = false;
            users.forEach(function (u) {
              var name = typeof u === 'string' ? u : (u && (u.name || u.username)) || '';
              if (!name) return;
              var op = el('option', '', name);
              op.value = name;
              if (name === info.owner) { op.selected = true; found = true; }
              ownerSel.appendChild(op);
            });
            if (info.owner && !found) {
              var cur = el('option', '', info.owner);
              cur.value = info.owner;
              cur.selected = true;
              ownerSel.appendChild(cur);
            }
          }, function () { /* only "no change" */ });
        }
        if (info.is_dir) {
          var rl = el('label', 'fm-chmod-line', '应用到：');
          rec = el('input', 'fm-chmod-rec');
          rec.type = 'checkbox';
          rl.appendChild(rec);
          rl.appendChild(document.createTextNode('子目录（递归）'));
          body.appendChild(rl);
        }
        if (win) body.appendChild(el('div', 'fm-chmod-note', 'Windows 下仅只读属性生效'));
        fromField();
      }, [
        { text: '取消', kind: 'ghost', value: false },
        { text: '确定', onClick: function () {
          var digits = field.value.replace(/[^0-7]/g, '').slice(0, 3) || '755';
          while (digits.length < 3) digits = '0' + digits;
          var body = { path: path, mode: digits, owner: win || !ownerSel ? '' : ownerSel.value, recursive: rec ? rec.checked : false };
          return apiCall('/files/chmod', 'POST', body).then(function () {
            toast('权限已修改');
            fmRefreshAffected([path]);
            return true;
          }, function (e) { alertIn(state, errText(e), '提示'); return false; });
        } },
      ], Object.assign(hostOpts(state), { escValue: false }));
      return h.promise;
    });
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function fmCompress(paths, w) {
    var state = resolve(w);
    var list = (paths || []).filter(Boolean);
    if (!state || !list.length || !D()) return Promise.resolve(false);
    setActive(state);
    var def;
    if (list.length > 1) {
      var d = new Date();
      def = '归档_' + d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate()) + '_' + pad(d.getHours()) + pad(d.getMinutes()) + pad(d.getSeconds());
    } else {
      var name = fmBaseName(list[0]);
      var stem = stemOf(name);
      def = !stem ? '归档' : archiveKind(name) ? stem + '_归档' : stem;
    }
    return D().form('压缩', [
      { key: 'name', label: '压缩包名称', required: true, placeholder: '名称（自动添加扩展名）', def: def },
      { key: 'format', label: '格式', type: 'select', def: 'zip', options: [{ value: 'zip', label: 'ZIP (.zip)' }, { value: 'tar.gz', label: 'TAR.GZ (.tar.gz)' }] },
    ], Object.assign(hostOpts(state), { okText: '压缩' })).then(function (v) {
      if (!v || !String(v.name || '').trim()) return false;
      setFmStatus('正在压缩 ' + list.length + ' 项...', undefined, state);
      return apiCall('/files/compress', 'POST', { paths: list, dest_dir: state.path, name: String(v.name).trim(), format: v.format || 'zip' }).then(function (res) {
        toast('已创建压缩包：' + fmBaseName(res && res.path));
        return fmRefreshAffected([res && res.path]).then(function () { return true; });
      }, function (e) {
        setFmStatus('压缩失败：' + errText(e), undefined, state);
        alertIn(state, errText(e), '提示');
        return false;
      });
    });
  }

  // A name in the shown folder that nothing there holds yet: "Code", else "Code (1)", "Code (2)" …
  function freeName(state, base) {
    var taken = new Set(state.entries.map(function (e) { return e.name || fmBaseName(e.path); }));
    if (!taken.has(base)) return base;
    for (var i = 1; ; i++) if (!taken.has(base + ' (' + i + ')')) return base + ' (' + i + ')';
  }

  function fmExtract(path, w) {
    var state = resolve(w);
    if (!state || !D()) return Promise.resolve(false);
    setActive(state);
    var name = fmBaseName(path);
    var stem = stemOf(name);
    var done = null;
    // A refused target keeps the form open with the server's reason, so the user only
    // changes the folder instead of starting over.
    function submit(v, setError) {
      var dest = String(v.dest || '').trim();
      setFmStatus('正在解压 ' + name + '...', undefined, state);
      return apiCall('/files/extract', 'POST', { path: path, dest_dir: dest }).then(function (res) {
        done = { res: res, dest: dest };
      }, function (e) {
        setFmStatus('解压失败：' + errText(e), undefined, state);
        setError(errText(e));
        return false;
      });
    }
    return D().form('解压 ' + name, [
      { key: 'dest', label: '解压到', required: true, def: fmJoin(state.path, freeName(state, stem || '解压文件')) },
    ], Object.assign(hostOpts(state), { okText: '解压', submit: submit })).then(function (v) {
      if (!v || !done) return false;
      toast('已解压到：' + ((done.res && done.res.path) || done.dest));
      return fmRefreshAffected([done.res && done.res.path, done.dest]).then(function () { return true; });
    });
  }

  function fmDownload(path) {
    var base = typeof window.API === 'string' ? window.API : adminURL('/api');
    window.open(base + '/files/download?path=' + enc(path), '_blank');
  }

  function fmCopyPaths(paths) {
    var list = (paths || []).filter(Boolean);
    if (!list.length) return Promise.resolve(false);
    var text = list.join('\n');
    var copy = typeof window.copyText === 'function' ? window.copyText(text) : Promise.resolve(false);
    return Promise.resolve(copy).then(function (ok) {
      if (ok) { toast(list.length === 1 ? '已复制完整路径' : '已复制 ' + list.length + ' 个路径'); return true; }
      if (D()) D().alert('复制失败，请手动复制：\n' + text, '提示', { global: true });
      return false;
    });
  }

  function fmCreateDesktopShortcuts(entries) {
    var d = window.Desktop;
    var alertG = function (m) { if (D()) D().alert(m, '提示', { global: true }); };
    if (!d || typeof d.createFilesystemShortcut !== 'function') { alertG('桌面快捷方式功能尚未就绪。'); return Promise.resolve(false); }
    var seen = new Set();
    var list = (entries || []).filter(function (e) {
      if (!e || !e.path) return false;
      var k = (e.is_dir ? 'folder' : 'file') + '\n' + e.path;
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
    if (!list.length) { alertG('没有可创建快捷方式的文件或文件夹。'); return Promise.resolve(false); }
    var created = 0, dup = 0, failed = 0;
    return list.reduce(function (p, e) {
      return p.then(function () {
        return Promise.resolve(d.createFilesystemShortcut({ targetPath: e.path, targetName: e.name, targetType: e.is_dir ? 'folder' : 'file' })).then(function (r) {
          if (r && r.created) created++; else if (r && r.duplicate) dup++; else failed++;
        }, function () { failed++; });
      });
    }, Promise.resolve()).then(function () {
      if (created === 1) toast('已发送快捷方式到桌面');
      else if (created > 1) toast('已发送 ' + created + ' 个快捷方式到桌面');
      else if (dup && !failed) toast('桌面已存在对应快捷方式');
      if (failed) alertG('有 ' + failed + ' 个项目未能创建桌面快捷方式。');
      return created > 0 || dup > 0;
    });
  }

  function share(state, paths) {
    if (typeof window.shEditDialog === 'function') return window.shEditDialog(null, paths.length === 1 ? paths[0] : paths);
    alertIn(state, '分享功能尚未就绪。', '提示');
    return null;
  }
  function fmShareSelected(w) {
    var state = resolve(w);
    if (!state || !state.selected.size) return null;
    return share(state, Array.from(state.selected));
  }
