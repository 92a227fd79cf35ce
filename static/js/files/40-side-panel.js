  /* The file manager, continued inside its one wrapper (opened in 10-windows.js, closed
     in 40-side-panel.js): the side panel, the folder tree, favourites, open files, events and what the module publishes. */

  /* ------------------------------------------------------------------ side panel: chrome */
  var treeSettings = readTree();
  function limitFor(state) {
    var layout = q(state, 'fmLayout');
    var w = layout ? layout.getBoundingClientRect().width : 0;
    if (!w) return SIDE_MAX;
    return Math.min(SIDE_MAX, Math.max(SIDE_MIN, w - MAIN_MIN));
  }
  function applyWidth(state, width) {
    var layout = q(state, 'fmLayout');
    if (!layout) return;
    var v = Math.round(Math.min(limitFor(state), Math.max(SIDE_MIN, width)));
    layout.style.setProperty('--fm-side-width', v + 'px');
    var rz = q(state, 'fmSideResizer');
    if (rz) {
      rz.setAttribute('aria-valuemin', String(SIDE_MIN));
      rz.setAttribute('aria-valuemax', String(SIDE_MAX));
      rz.setAttribute('aria-valuenow', String(v));
    }
  }
  function applyChrome(state) {
    var s = treeSettings;
    var layout = q(state, 'fmLayout');
    if (!layout) return;
    layout.classList.toggle('fm-side-collapsed', !s.sideOpen);
    applyWidth(state, s.width);
    var sb = q(state, 'fmSideBtn');
    if (sb) {
      sb.setAttribute('aria-pressed', s.sideOpen ? 'true' : 'false');
      sb.title = s.sideOpen ? '隐藏目录侧栏' : '显示目录侧栏';
      sb.setAttribute('aria-label', sb.title);
    }
    [['fmTreeSectionBtn', 'fmTreePanel', 'treeOpen'], ['fmFavSectionBtn', 'fmFavList', 'favoritesOpen'], ['fmOpenSectionBtn', 'fmOpenList', 'openedOpen']].forEach(function (x) {
      var b = q(state, x[0]), c = q(state, x[1]);
      if (b) b.setAttribute('aria-expanded', s[x[2]] ? 'true' : 'false');
      if (c) c.hidden = !s[x[2]];
      var sec = b && b.closest('.fm-side-section');
      if (sec) sec.classList.toggle('is-collapsed', !s[x[2]]);
    });
  }
  function chromeAll() { M.windows.forEach(applyChrome); }
  function setTreeSetting(k, v) { treeSettings[k] = v; saveTree(treeSettings); chromeAll(); }
  function storeWidth(state, width) {
    treeSettings.width = Math.round(Math.min(limitFor(state), Math.max(SIDE_MIN, width)));
    saveTree(treeSettings);
    chromeAll();
  }

  /* ------------------------------------------------------------------ folder tree */
  function treeRootOf(p) {
    var s = String(p || '');
    var m = s.match(/^([A-Za-z]):(?:[\\/]|$)/);
    if (m) return m[1].toUpperCase() + ':\\';
    var u = s.match(/^\\\\([^\\]+)\\([^\\]+)/);
    if (u) return '\\\\' + u[1] + '\\' + u[2];
    if (s.charAt(0) === '\\') return '\\';
    return '/';
  }
  function tkey(p) {
    var s = String(p || '').replace(/\\/g, '/');
    if (/^[A-Za-z]:$/.test(s)) s += '/';
    if (s.length > 1) s = s.replace(/\/+$/, '') || '/';
    if (/^[A-Za-z]:$/.test(s)) s += '/';
    return s.toLowerCase();
  }
  function ttrim(p, root) {
    if (tkey(p) === tkey(root)) return root;
    return String(p || '').replace(/[\\/]+$/, '') || root;
  }
  function tparent(p, root) {
    if (tkey(p) === tkey(root)) return null;
    var s = String(p || '').replace(/[\\/]+$/, '');
    var sep = s.indexOf('\\') >= 0 ? '\\' : '/';
    var i = s.lastIndexOf(sep);
    if (i < 0) return null;
    if (i === 0) return sep;
    var r = s.slice(0, i);
    if (/^[A-Za-z]:$/.test(r) || tkey(r) === tkey(root)) return root;
    return r;
  }
  function tchain(p, root) {
    var out = [], seen = new Set();
    var cur = ttrim(p, root);
    for (var n = 0; cur !== null && n < 512; n++) {
      var k = tkey(cur);
      if (seen.has(k)) break;
      seen.add(k);
      out.unshift(cur);
      cur = tparent(cur, root);
    }
    return out;
  }
  function within(a, b) {
    var ka = tkey(a), kb = tkey(b);
    if (ka === kb) return true;
    if (kb === '/') return ka.charAt(0) === '/';
    return ka.indexOf(kb + '/') === 0;
  }
  function treePrepare(state) {
    var root = treeRootOf(state.path || '/');
    var t = state.tree;
    if (t.root !== root) {
      t.requestSeq++;
      t.cache.clear(); t.expanded.clear(); t.loading.clear(); t.errors.clear(); t.paths.clear();
      t.root = root;
    }
    return root;
  }
  function treeLoad(state, folder, force) {
    var t = state.tree;
    var p = ttrim(folder, t.root);
    var k = tkey(p);
    if (!t.paths.has(k)) t.paths.set(k, p);
    if (!force && t.cache.has(k)) return Promise.resolve(t.cache.get(k));
    if (t.loading.has(k) && t.loading.get(k).epoch === t.requestSeq) return t.loading.get(k).promise;
    var epoch = t.requestSeq;
    t.errors.delete(k);
    t.cache.delete(k);
    var rec = { epoch: epoch, promise: null };
    t.loading.set(k, rec);
    treeDraw(state);
    rec.promise = apiCall('/files/list?dirs=1&path=' + enc(p)).then(function (data) {
      if (epoch !== t.requestSeq || !alive(state)) return null;
      var canon = String((data && (data.canonical || data.path)) || p).replace(/[\\/]+$/, '').replace(/\\/g, '/').toLowerCase();
      var chain = tchain(data && data.path || p, t.root);
      for (var i = 0; i < chain.length - 1; i++) {
        var c = t.cache.get(tkey(chain[i]));
        if (c && String(c.canonical || '').toLowerCase() === canon) throw new Error('目录链接形成了循环');
      }
      var entries = ((data && data.entries) || []).filter(function (e) { return e.is_dir; }).map(function (e) {
        return { path: e.path || fmJoin(p, e.name), name: e.name, is_dir: true, is_symlink: !!e.is_symlink, link_target: e.link_target, link_broken: !!e.link_broken };
      });
      var out = { path: p, canonical: canon, entries: entries };
      t.cache.set(k, out);
      t.errors.delete(k);
      return out;
    }).catch(function (e) {
      if (epoch === t.requestSeq) t.errors.set(k, String((e && e.message) || '').trim() || '未知错误');
      return null;
    }).then(function (r) {
      if (t.loading.get(k) === rec) t.loading.delete(k);
      if (alive(state)) treeDraw(state);
      return r;
    });
    return rec.promise;
  }
  function treeToggle(state, path) {
    var t = state.tree;
    var k = tkey(path);
    t.paths.set(k, path);
    if (t.expanded.has(k)) t.expanded.delete(k);
    else { t.expanded.add(k); t.errors.delete(k); }
    treeDraw(state);
    if (t.expanded.has(k) && !t.cache.has(k)) treeLoad(state, path, false);
  }
  function treeDraw(state) {
    var box = q(state, 'fmTree');
    if (!box || !state.root) return;
    var t = state.tree;
    var root = treePrepare(state);
    var scroll = box.scrollTop;
    var focusedPath = document.activeElement && box.contains(document.activeElement) ? document.activeElement.getAttribute('data-tree-path') : null;
    box.setAttribute('aria-busy', t.loading.size ? 'true' : 'false');
    box.textContent = '';
    var activeKey = tkey(ttrim(state.path || root, root));
    var rows = [];
    function line(text, level, cls, retryPath) {
      var d = el('div', 'fm-tree-state' + (cls ? ' ' + cls : ''), text);
      d.style.paddingLeft = Math.max(8, (level - 1) * 14 + 24) + 'px';
      if (retryPath) {
        var b = el('button', 'fm-tree-retry', '重试');
        b.type = 'button';
        b.title = '重新加载此目录';
        b.addEventListener('click', function (ev) { ev.stopPropagation(); treeLoad(state, retryPath, true); });
        d.appendChild(b);
      }
      box.appendChild(d);
    }
    function draw(path, name, level, depthGuard) {
      var k = tkey(path);
      var expanded = t.expanded.has(k);
      var row = el('div', 'fm-tree-row' + (k === activeKey ? ' is-active' : ''));
      row.setAttribute('data-tree-path', path);
      row.dataset.treePath = path;
      row.setAttribute('role', 'treeitem');
      row.setAttribute('aria-level', String(level));
      row.setAttribute('aria-expanded', expanded ? 'true' : 'false');
      row.setAttribute('aria-selected', k === activeKey ? 'true' : 'false');
      row.tabIndex = -1;
      row.style.paddingLeft = ((level - 1) * 14) + 'px';
      row.title = path;
      var tw = el('button', 'fm-tree-twisty' + (t.loading.has(k) ? ' is-loading' : ''), '›');
      tw.type = 'button';
      tw.title = expanded ? '收起目录' : '展开目录';
      tw.setAttribute('aria-label', tw.title + '：' + path);
      tw.addEventListener('click', function (ev) { ev.stopPropagation(); treeToggle(state, path); });
      row.appendChild(tw);
      row.appendChild(el('span', 'fm-tree-icon', '📁'));
      row.appendChild(el('span', 'fm-tree-label', name));
      row.addEventListener('click', function () { row.focus(); fmList(path, state); });
      box.appendChild(row);
      rows.push(row);
      if (!expanded || depthGuard > 256) return;
      if (t.loading.has(k)) { line('正在加载目录...', level); return; }
      if (t.errors.has(k)) { line('目录加载失败：' + t.errors.get(k), level, 'error', path); return; }
      var c = t.cache.get(k);
      if (!c) return;
      if (!c.entries.length) { line('没有子目录', level); return; }
      c.entries.slice().sort(function (a, b) { return fmCompareEntryNames(a.name, b.name); }).forEach(function (e) {
        draw(e.path, e.name, level + 1, depthGuard + 1);
      });
    }
    draw(root, root, 1, 0);
    var focusRow = rows.filter(function (r) { return r.getAttribute('data-tree-path') === focusedPath; })[0];
    var act = rows.filter(function (r) { return r.classList.contains('is-active'); })[0];
    (act || rows[0]).tabIndex = 0;
    if (focusRow) focusRow.focus();
    box.scrollTop = scroll;
  }
  function treeScroll(state) {
    window.requestAnimationFrame(function () {
      var box = q(state, 'fmTree');
      var act = box && box.querySelector('.fm-tree-row.is-active');
      if (act && treeSettings.sideOpen && typeof act.scrollIntoView === 'function') act.scrollIntoView({ block: 'nearest' });
    });
  }
  function treeReveal(state, path, force, noScroll) {
    if (!state || !state.root) return Promise.resolve();
    var t = state.tree;
    var run = ++t.revealSeq;
    var root = treePrepare(state);
    var p = ttrim(path || state.path || root, root);
    var chain = tchain(p, root);
    chain.forEach(function (c, i) {
      t.paths.set(tkey(c), c);
      if (i < chain.length - 1) t.expanded.add(tkey(c));
    });
    var targets = chain.filter(function (c, i) { return i < chain.length - 1 || t.expanded.has(tkey(c)); });
    var seq = targets.reduce(function (acc, c) {
      return acc.then(function (ok) {
        if (!ok || run !== t.revealSeq || !alive(state)) return false;
        return treeLoad(state, c, !!force).then(function (r) { return !!r; });
      });
    }, Promise.resolve(true));
    return seq.then(function () {
      if (run !== t.revealSeq || !alive(state)) return;
      treeDraw(state);
      if (!noScroll) treeScroll(state);
    });
  }
  function treeReload(state) {
    if (!state || !state.root) return Promise.resolve();
    var t = state.tree;
    var root = treePrepare(state);
    var want = new Map();
    var add = function (p) { want.set(tkey(p), p); };
    var sources = [state.path || root];
    t.expanded.forEach(function (k) { var p = t.paths.get(k) || k; if (within(p, root)) sources.push(p); });
    sources.forEach(function (s) {
      var chain = tchain(s, root);
      chain.forEach(function (c, i) { if (i < chain.length - 1 || t.expanded.has(tkey(c))) add(c); });
      add(root);
    });
    t.requestSeq++;
    t.cache.clear(); t.loading.clear(); t.errors.clear();
    treeDraw(state);
    var list = Array.from(want.values()).sort(function (a, b) {
      var la = tchain(a, root).length, lb = tchain(b, root).length;
      return la - lb || fmCompareEntryNames(a, b);
    });
    return list.reduce(function (acc, p) { return acc.then(function () { return treeLoad(state, p, true); }); }, Promise.resolve()).then(function () {
      if (alive(state)) { treeDraw(state); treeScroll(state); }
    });
  }
  function treeInvalidate(paths) {
    var jobs = [];
    M.windows.forEach(function (state) {
      if (!alive(state)) return;
      var t = state.tree;
      var reload = new Map();
      (paths || []).forEach(function (p) {
        if (!p) return;
        var k = tkey(p);
        [t.cache, t.errors].forEach(function (m) { Array.from(m.keys()).forEach(function (x) { if (x === k || x.indexOf(k + '/') === 0) m.delete(x); }); });
        Array.from(t.expanded).forEach(function (x) { if (x === k || x.indexOf(k + '/') === 0) t.expanded.delete(x); });
        var par = tparent(p, t.root || treeRootOf(p));
        if (par) {
          var pk = tkey(par);
          t.cache.delete(pk);
          t.errors.delete(pk);
          if (t.expanded.has(pk)) reload.set(pk, t.paths.get(pk) || par);
        }
      });
      treeDraw(state);
      reload.forEach(function (p) { jobs.push(treeLoad(state, p, true)); });
    });
    return Promise.all(jobs);
  }
  function treeKey(state, ev) {
    if (ev.target.closest('.fm-tree-retry')) return;
    var box = q(state, 'fmTree');
    var rows = Array.prototype.slice.call(box.querySelectorAll('.fm-tree-row'));
    if (!rows.length) return;
    var cur = document.activeElement && document.activeElement.classList.contains('fm-tree-row') ? document.activeElement : (box.querySelector('.fm-tree-row.is-active') || rows[0]);
    var i = rows.indexOf(cur);
    var level = function (r) { return Number(r.getAttribute('aria-level')); };
    var path = cur.getAttribute('data-tree-path');
    var focus = function (r) { if (r) { rows.forEach(function (x) { x.tabIndex = -1; }); r.tabIndex = 0; r.focus(); } };
    var firstChild = function () {
      var n = rows[i + 1];
      return n && level(n) === level(cur) + 1 ? n : null;
    };
    switch (ev.key) {
      case 'ArrowDown': focus(rows[Math.min(rows.length - 1, i + 1)]); break;
      case 'ArrowUp': focus(rows[Math.max(0, i - 1)]); break;
      case 'Home': focus(rows[0]); break;
      case 'End': focus(rows[rows.length - 1]); break;
      case 'ArrowRight':
        if (cur.getAttribute('aria-expanded') !== 'true') {
          var p = path;
          treeToggle(state, p);
          var again = Array.prototype.slice.call(box.querySelectorAll('.fm-tree-row'));
          var me = again.filter(function (r) { return r.getAttribute('data-tree-path') === p; })[0];
          var idx = again.indexOf(me);
          var n = again[idx + 1];
          focus(n && Number(n.getAttribute('aria-level')) === level(me) + 1 ? n : me);
        } else focus(firstChild() || cur);
        break;
      case 'ArrowLeft':
        if (cur.getAttribute('aria-expanded') === 'true') {
          treeToggle(state, path);
          var back = box.querySelector('.fm-tree-row[data-tree-path="' + CSS.escape(path) + '"]');
          focus(back);
        } else {
          for (var j = i - 1; j >= 0; j--) if (level(rows[j]) < level(cur)) { focus(rows[j]); break; }
        }
        break;
      case 'Enter': case ' ': fmList(path, state); break;
      default: return;
    }
    ev.preventDefault();
  }

  /* ------------------------------------------------------------------ favourites */
  function loadFavorites() {
    if (M.favLoad) return M.favLoad;
    if (M.favsLoaded) { renderFavorites(); return Promise.resolve(true); }
    M.favLoad = M.favSave.then(function () { return apiCall('/files/favorites'); }).then(function (res) {
      M.favs = ((res && res.favorites) || []).map(function (f) { return { name: f.name, path: f.path }; });
      M.favsConfirmed = M.favs.slice();
      M.favsLoaded = true;
      renderFavorites();
      return true;
    }, function () { return false; }).then(function (ok) { M.favLoad = null; return ok; });
    return M.favLoad;
  }
  function renderFavorites(only) {
    var targets = only ? [only] : Array.from(M.windows.values());
    targets.forEach(function (state) {
      var box = q(state, 'fmFavList');
      if (!box) return;
      box.textContent = '';
      if (!M.favs.length) { box.appendChild(el('div', 'fm-fav-empty', '暂无收藏')); return; }
      M.favs.forEach(function (f) {
        var it = el('div', 'fm-fav' + (f.path === state.path ? ' active' : ''));
        it.title = f.path;
        it.setAttribute('data-fav-path', f.path);
        it.appendChild(el('span', 'fm-fav-icon', '⭐'));
        it.appendChild(el('span', 'fm-fav-name', f.name));
        var del = el('span', 'del', '×');
        del.addEventListener('click', function (ev) { ev.stopPropagation(); fmDelFavorite(f.path, state); });
        it.appendChild(del);
        it.addEventListener('click', function () { fmList(f.path, state); });
        box.appendChild(it);
      });
    });
  }
  function markFavorites(state) {
    var box = q(state, 'fmFavList');
    if (!box) return;
    box.querySelectorAll('.fm-fav').forEach(function (it) { it.classList.toggle('active', it.getAttribute('data-fav-path') === state.path); });
  }
  function ensureFavs(state) {
    return (M.favsLoaded ? Promise.resolve(true) : loadFavorites()).then(function (ok) {
      if (!ok) alertIn(state, '收藏夹加载失败，请刷新后重试', '提示');
      return ok;
    });
  }
  function saveFavorites(state, change) {
    return ensureFavs(state).then(function (ok) {
      if (!ok) return false;
      var run = M.favSave.then(function () {
        var next = change(M.favs.slice());
        if (!next) return false;
        M.favs = next;
        renderFavorites();
        return apiCall('/files/favorites', 'POST', { favorites: M.favs }).then(function () {
          M.favsConfirmed = M.favs.slice();
          renderFavorites();
          toast('收藏夹已保存');
          return true;
        }, function (e) {
          M.favs = M.favsConfirmed.slice();
          renderFavorites();
          alertIn(state, errText(e), '提示');
          return false;
        });
      });
      M.favSave = run.catch(function () { return false; });
      return run;
    });
  }
  function fmAddFavorite(path, w) {
    var state = resolve(w);
    return ensureFavs(state).then(function (ok) {
      if (!ok || !D()) return false;
      return D().form('收藏目录', [
        { key: 'path', label: '目录路径', required: true, def: path || '' },
        { key: 'name', label: '显示名称（选填）', def: fmBaseName(path) || path || '' },
      ], Object.assign(hostOpts(state), { okText: '收藏' })).then(function (v) {
        if (!v) return false;
        var p = String(v.path || '').trim();
        if (!p) return false;
        if (M.favs.some(function (f) { return f.path === p; })) { toast('该目录已收藏'); return false; }
        var name = String(v.name || '').trim() || p;
        return saveFavorites(state, function (list) { list.push({ name: name, path: p }); return list; });
      });
    });
  }
  function fmDelFavorite(path, w) {
    var state = resolve(w);
    return saveFavorites(state, function (list) {
      for (var i = 0; i < list.length; i++) if (list[i].path === path) { list.splice(i, 1); return list; }
      return null;
    });
  }

  /* ------------------------------------------------------------------ open files */
  function renderFmOpenList() {
    var items = [], seen = new Set();
    var wm = window.WindowManager;
    M.windows.forEach(function (s) {
      if (!s.attached) return;
      var k = 'files:' + (s.canonical || s.path);
      if (seen.has(k)) return;
      seen.add(k);
      var w = wm && wm.get ? wm.get(s.id) : null;
      items.push({ kind: 'files', path: s.path, state: s, minimized: !!(w && w.isMinimized && w.isMinimized()), dirty: false });
    });
    var sessions = typeof window.fmEditorSessions === 'function' ? (window.fmEditorSessions() || []) : [];
    sessions.forEach(function (es) {
      if (!es || !es.path) return;
      var k = 'editor:' + String(es.path).replace(/\\/g, '/').replace(/\/+$/, '');
      if (seen.has(k)) return;
      seen.add(k);
      items.push({ kind: 'editor', path: es.path, session: es, minimized: !!es.minimized, dirty: !!es.dirty });
    });
    document.querySelectorAll('.fm-panel .fm-open-list').forEach(function (box) {
      box.textContent = '';
      if (!items.length) { box.appendChild(el('div', 'fm-open-empty', '暂无文件')); return; }
      items.forEach(function (it) {
        var active = it.kind === 'files' ? it.state === M.active : !!(wm && it.session.windowId && wm.activeId === it.session.windowId);
        var d = el('div', 'fm-fav fm-open-item' + (it.minimized ? ' minimized' : '') + (it.dirty ? ' dirty' : '') + (active ? ' active' : ''));
        d.title = it.path;
        var ic = el('span', 'fm-fav-icon');
        setIcon(ic, it.kind === 'files' ? '📁' : fmFileIcon(fmBaseName(it.path)));
        d.appendChild(ic);
        d.appendChild(el('span', 'fm-fav-name', fmBaseName(it.path) || it.path));
        if (it.dirty) d.appendChild(el('span', 'fm-open-dirty', '*'));
        d.addEventListener('click', function () {
          if (it.kind === 'files') focusState(it.state);
          else if (typeof window.fmRestoreEditor === 'function') window.fmRestoreEditor(it.session);
        });
        box.appendChild(d);
      });
    });
  }
  function renderOpenList() { renderFmOpenList(); }

  /* ------------------------------------------------------------------ binding */
  function closeAddMenus(except) {
    document.querySelectorAll('.fm-panel .fm-add-menu').forEach(function (m) {
      if (m === except) return;
      m.hidden = true;
      var btn = m.parentNode && m.parentNode.querySelector('[data-fm-id="fmAddBtn"]');
      if (btn) btn.setAttribute('aria-expanded', 'false');
    });
  }

  function bind(state) {
    state.bound = true;
    var on = function (id, type, fn) { var e = q(state, id); if (e) e.addEventListener(type, fn); };
    var act = function (fn) { return function (ev) { setActive(state); fn(ev); }; };
    on('fmUpBtn', 'click', act(function () { fmUp(state); }));
    on('fmRefreshBtn', 'click', act(function () { fmRefresh(state); }));
    on('fmPathInput', 'keydown', function (ev) { if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); fmGo(ev.target.value, state); } });
    on('fmViewList', 'click', act(function () { setView(state, 'list'); }));
    on('fmViewGrid', 'click', act(function () { setView(state, 'grid'); }));
    on('fmSelectAll', 'click', act(function () { fmSelectAll(state); }));
    on('fmInvertBtn', 'click', act(function () { fmInvertSel(state); }));
    on('fmPaste', 'click', act(function () { fmPaste(state); }));
    on('fmSortBtn', 'click', act(function (ev) {
      var b = ev.currentTarget;
      if (ctx && b.getAttribute('aria-expanded') === 'true') { closeCtx(); b.setAttribute('aria-expanded', 'false'); return; }
      var r = b.getBoundingClientRect();
      var m = showCtx(r.left, r.bottom + 4, sortMenuItems(state));
      b.setAttribute('aria-expanded', 'true');
      var watch = new MutationObserver(function () { if (!m.isConnected) { b.setAttribute('aria-expanded', 'false'); watch.disconnect(); } });
      watch.observe(document.body, { childList: true });
    }));
    on('fmAddBtn', 'click', act(function (ev) {
      ev.stopPropagation();
      if (typeof window.closeMainMenu === 'function') window.closeMainMenu();
      var menu = q(state, 'fmAddMenu');
      closeAddMenus(menu);
      menu.hidden = !menu.hidden;
      ev.currentTarget.setAttribute('aria-expanded', menu.hidden ? 'false' : 'true');
    }));
    on('fmMkdirBtn', 'click', function () { closeAddMenus(); fmMkdir(state); });
    on('fmTouchBtn', 'click', function () { closeAddMenus(); fmTouch(state); });
    on('fmUploadBtn', 'click', function () { closeAddMenus(); fmUpload(state); });
    on('fmFileInput', 'change', function (ev) {
      var files = Array.prototype.slice.call(ev.target.files || []);
      ev.target.value = '';
      fmHandleFiles(files, state.path, state);
    });
    on('fmSideBtn', 'click', function () {
      setTreeSetting('sideOpen', !treeSettings.sideOpen);
      if (treeSettings.sideOpen) treeReveal(state, state.path, true);
    });
    on('fmTreeSectionBtn', 'click', function () {
      setTreeSetting('treeOpen', !treeSettings.treeOpen);
      if (treeSettings.treeOpen) treeReveal(state, state.path, true);
    });
    on('fmFavSectionBtn', 'click', function () { setTreeSetting('favoritesOpen', !treeSettings.favoritesOpen); });
    on('fmOpenSectionBtn', 'click', function () { setTreeSetting('openedOpen', !treeSettings.openedOpen); });
    on('fmTreeRevealBtn', 'click', function () { treeReveal(state, state.path, true, false); });
    on('fmFavAddBtn', 'click', function () { fmAddFavorite(state.path, state); });
    on('fmTree', 'keydown', function (ev) { treeKey(state, ev); });
    var rz = q(state, 'fmSideResizer');
    if (rz) {
      var drag = null;
      rz.addEventListener('pointerdown', function (ev) {
        if (ev.button !== 0) return;
        var side = q(state, 'fmSide');
        drag = { x: ev.clientX, w: side ? side.getBoundingClientRect().width : treeSettings.width, last: treeSettings.width };
        try { rz.setPointerCapture(ev.pointerId); } catch (_) { /* follows without capture */ }
        q(state, 'fmSide') && q(state, 'fmSide').classList.add('is-resizing-tree');
        ev.preventDefault();
      });
      rz.addEventListener('pointermove', function (ev) {
        if (!drag) return;
        drag.last = drag.w + ev.clientX - drag.x;
        applyWidth(state, drag.last);
      });
      var end = function (store) {
        return function () {
          if (!drag) return;
          var d = drag;
          drag = null;
          q(state, 'fmSide') && q(state, 'fmSide').classList.remove('is-resizing-tree');
          if (store) storeWidth(state, d.last); else applyChrome(state);
        };
      };
      rz.addEventListener('pointerup', end(true));
      rz.addEventListener('pointercancel', end(false));
      rz.addEventListener('dblclick', function () { storeWidth(state, SIDE_DEFAULT); });
      rz.addEventListener('keydown', function (ev) {
        var w = treeSettings.width;
        if (ev.key === 'ArrowLeft') w -= SIDE_STEP;
        else if (ev.key === 'ArrowRight') w += SIDE_STEP;
        else if (ev.key === 'Home') w = SIDE_MIN;
        else if (ev.key === 'End') w = SIDE_MAX;
        else if (ev.key === 'Enter' || ev.key === ' ') w = SIDE_DEFAULT;
        else return;
        ev.preventDefault();
        storeWidth(state, w);
      });
    }
    var list = q(state, 'fmList');
    if (!list) return;
    list.addEventListener('click', function (ev) {
      setActive(state);
      var row = ev.target.closest('.fm-row');
      if (row && !row.classList.contains('fm-head')) { onRowClick(state, row, ev); return; }
      if (row) return;
      if (M.rubberJustEnded) return;
      fmClearSel(state);
    });
    list.addEventListener('dblclick', function (ev) {
      var row = ev.target.closest('.fm-row');
      if (!row || row.classList.contains('fm-head') || ev.target.classList.contains('fm-check') || M.rubberJustEnded) return;
      fmOpenEntry(entryOf(state, row.getAttribute('data-path')), state);
    });
    list.addEventListener('contextmenu', function (ev) {
      ev.preventDefault();
      setActive(state);
      var row = ev.target.closest('.fm-row');
      if (row && row.classList.contains('fm-head')) return;
      if (row) {
        var path = row.getAttribute('data-path');
        if (!state.selected.has(path)) { state.selectionAnchor = path; setSelection(state, [path]); }
        fmContextMenu(ev.clientX, ev.clientY, entryOf(state, path), state);
        return;
      }
      fmBlankContextMenu(ev.clientX, ev.clientY, state);
    });
    list.addEventListener('mousedown', function (ev) {
      var row = ev.target.closest('.fm-row');
      if (row && !row.classList.contains('fm-head') && state.selected.has(row.getAttribute('data-path'))) row.draggable = true;
    });
    list.addEventListener('mouseup', function (ev) { var row = ev.target.closest('.fm-row'); if (row) row.draggable = false; });
    list.addEventListener('dragstart', function (ev) {
      var row = ev.target.closest && ev.target.closest('.fm-row');
      if (!row || !row.draggable) return;
      onDragStart(ev, state, row);
    });
    list.addEventListener('dragend', function (ev) { var row = ev.target.closest && ev.target.closest('.fm-row'); if (row) row.draggable = false; setDragList(null); });
    updatePasteButtons();
  }

  function textLike(t) {
    if (!t) return false;
    if (t.isContentEditable || t.tagName === 'TEXTAREA') return true;
    if (t.tagName !== 'INPUT') return false;
    return ['text', 'search', 'password', 'number', 'email', 'url', 'tel', 'date', 'time'].indexOf((t.type || 'text').toLowerCase()) >= 0;
  }
  function keyState(ev) {
    var t = ev.target;
    var win = t && t.closest ? t.closest('.desktop-window') : null;
    if (!win) win = document.querySelector('.desktop-window.is-active');
    if (!win || !win.classList.contains('is-active') || win.getAttribute('data-app-id') !== 'files') return null;
    if (t && t.closest && t.closest('.dlg-overlay')) return null;
    var panel = win.querySelector('.fm-panel');
    var state = panel ? fromNode(panel) : null;
    var list = q(state, 'fmList');
    if (!state || !list || !list.offsetParent) return null;
    return state;
  }
  function onKey(ev) {
    if (ev.key === 'Escape') { closeAddMenus(); closeCtx(); }
    var state = keyState(ev);
    if (!state) return;
    if (ev.key === 'F5') { ev.preventDefault(); if (!ev.repeat) fmRefresh(state); return; }
    if (textLike(ev.target)) return;
    var mod = ev.ctrlKey || ev.metaKey;
    var k = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    var sel = Array.from(state.selected);
    if (mod && k === 'c') { if (sel.length) fmSetClipboard('copy', sel); ev.preventDefault(); return; }
    if (mod && k === 'x') { if (sel.length) fmSetClipboard('cut', sel); ev.preventDefault(); return; }
    if (mod && k === 'v') { if (M.clipboard.paths.length) fmPaste(state); ev.preventDefault(); return; }
    if (mod && k === 'a') { fmSelectAll(state); ev.preventDefault(); return; }
    if (mod || ev.altKey) return;
    if (ev.key === 'F2') {
      var row = ev.target && ev.target.closest ? ev.target.closest('.fm-row[data-path]') : null;
      var p = row ? row.getAttribute('data-path') : (sel.length === 1 ? sel[0] : '');
      var e = p && entryOf(state, p);
      if (e) { ev.preventDefault(); fmRename(e.path, e.name, state); }
    } else if (ev.key === 'Enter') {
      if (sel.length === 1) { ev.preventDefault(); fmOpenEntry(entryOf(state, sel[0]), state); }
    } else if (ev.key === 'Backspace') {
      ev.preventDefault();
      fmUp(state);
    } else if (ev.key === 'Delete' || ev.key === 'Del') {
      if (sel.length) { ev.preventDefault(); fmDeletePaths(sel, state); }
    }
  }

  document.addEventListener('keydown', onKey);
  document.addEventListener('mousedown', bandDown);
  document.addEventListener('mousemove', bandMove);
  document.addEventListener('mouseup', function () { bandEnd(true); });
  document.addEventListener('click', function (ev) { if (!(ev.target.closest && ev.target.closest('.fm-add-menu'))) closeAddMenus(); });
  document.addEventListener('dragover', onDragOver);
  document.addEventListener('dragleave', onDragLeave);
  document.addEventListener('drop', onDrop);
  document.addEventListener('dragend', function () { setDragList(null); });

  WindowModules.publish('files', {
    VornaFilesRuntime: {
      defaultWindowId: function () { return 'files:new:' + Date.now().toString(36) + ':' + (++M.counter).toString(36); },
      createContent: createContent, attach: attach, activate: activate, resize: resizeAll, detach: detach,
      renderOpenList: renderFmOpenList,
      // for tests and other modules: read-only views of the module state
      state: function (w) { return resolve(w); },
      clipboard: function () { return { op: M.clipboard.op, paths: M.clipboard.paths.slice() }; },
    },
    fmOpenAt: fmOpenAt, fmOpenFilesystemTarget: fmOpenFilesystemTarget, fmInit: fmInit, fmList: fmList, fmRefresh: fmRefresh,
    fmRefreshAffected: fmRefreshAffected, fmUp: fmUp, fmGo: fmGo, fmJoin: fmJoin, fmBaseName: fmBaseName,
    fmCompareEntryNames: fmCompareEntryNames, fmFormatPermOwner: fmFormatPermOwner, fmFmtSize: fmFmtSize, fmFileIcon: fmFileIcon,
    setFmStatus: setFmStatus, fmContextMenu: fmContextMenu, fmBlankContextMenu: fmBlankContextMenu, showCtx: showCtx, closeCtx: closeCtx,
    fmMkdir: fmMkdir, fmTouch: fmTouch, fmRename: fmRename, fmDeletePaths: fmDeletePaths, fmProps: fmProps, fmChmod: fmChmod,
    fmCompress: fmCompress, fmExtract: fmExtract, fmDownload: fmDownload, fmCopyPaths: fmCopyPaths,
    fmCreateDesktopShortcuts: fmCreateDesktopShortcuts, fmShareSelected: fmShareSelected, fmOpenEntry: fmOpenEntry,
    fmSelectAll: fmSelectAll, fmInvertSel: fmInvertSel, fmClearSel: fmClearSel,
    fmSetClipboard: fmSetClipboard, fmPaste: fmPaste, fmTransferWithConflicts: fmTransferWithConflicts, fmUploadConflictDialog: fmUploadConflictDialog,
    fmUpload: fmUpload, fmHandleFiles: fmHandleFiles, fmHandleDrop: fmHandleDrop, fmUploadBatch: fmUploadBatch,
    loadFmFavorites: loadFavorites, renderFmFavorites: renderFavorites, fmAddFavorite: fmAddFavorite, fmDelFavorite: fmDelFavorite,
    renderFmOpenList: renderFmOpenList,
  });
})();
