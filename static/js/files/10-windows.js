/* Vorna admin page: file manager. Any number of windows, each showing one folder with
   its own selection, view and sort order; the clipboard, favourites, the hidden switch
   and the upload machinery are shared by all of them. Every change to the file system
   is announced through fmRefreshAffected so that every window showing it refreshes.
   The module is one wrapper over this folder: it opens here and closes at the end of
   40-side-panel.js, where the module publishes its names. */
(function () {
  'use strict';

  var VIEW_KEY = 'vorna.files.view.v1';
  var HIDDEN_KEY = 'vorna.files.hidden.v1';
  var SORT_KEY = 'vorna.files.sort.v1';
  var TREE_KEY = 'vorna.files.tree.v1';
  var SIDE_DEFAULT = 260, SIDE_MIN = 180, SIDE_MAX = 420, MAIN_MIN = 360, SIDE_STEP = 16;
  // Rows are added in slices so a folder of many thousand entries paints at once and
  // the rest follows between frames.
  var FIRST_SLICE = 300, SLICE = 500;

  var M = {
    windows: new Map(), canonical: new Map(), opening: new Map(), active: null,
    showHidden: true, lastSort: { field: 'name', direction: 'asc' },
    clipboard: { op: '', paths: [] },
    favs: [], favsConfirmed: [], favsLoaded: false, favLoad: null, favSave: Promise.resolve(),
    counter: 0, rubberJustEnded: false, uploadSerial: 0,
  };

  /* ------------------------------------------------------------------ storage */
  function store(key, value) { try { window.localStorage.setItem(key, value); } catch (_) { /* defaults stay */ } }
  function load(key) { try { return window.localStorage.getItem(key); } catch (_) { return null; } }
  function readView() { return load(VIEW_KEY) === 'grid' ? 'grid' : 'list'; }
  function readHidden() { return load(HIDDEN_KEY) !== '0'; }
  function readSort() {
    var out = { field: 'name', direction: 'asc' };
    try {
      var v = JSON.parse(load(SORT_KEY) || 'null');
      if (v && typeof v === 'object') {
        out.field = v.field === 'time' || v.field === 'size' ? v.field : 'name';
        out.direction = v.direction === 'desc' ? 'desc' : 'asc';
      }
    } catch (_) { /* defaults */ }
    return out;
  }
  function readTree() {
    var s = { width: SIDE_DEFAULT, sideOpen: true, treeOpen: true, favoritesOpen: true, openedOpen: true };
    try {
      var v = JSON.parse(load(TREE_KEY) || 'null');
      if (v && typeof v === 'object') {
        if (typeof v.width === 'number' && isFinite(v.width)) s.width = Math.min(SIDE_MAX, Math.max(SIDE_MIN, v.width));
        ['sideOpen', 'treeOpen', 'favoritesOpen', 'openedOpen'].forEach(function (k) { if (v[k] === false) s[k] = false; });
      }
    } catch (_) { /* defaults */ }
    return s;
  }
  function saveTree(s) {
    store(TREE_KEY, JSON.stringify({ width: s.width, sideOpen: s.sideOpen, treeOpen: s.treeOpen, favoritesOpen: s.favoritesOpen, openedOpen: s.openedOpen }));
  }
  M.showHidden = readHidden();
  M.lastSort = readSort();

  /* ------------------------------------------------------------------ helpers */
  function apiCall(path, method, body) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('请求失败'));
    return window.api(path, method, body);
  }
  function enc(v) { return encodeURIComponent(v); }
  function errText(e, def) { return (e && e.message) || def || '请求失败'; }
  function toast(msg, kind) { if (typeof window.toast === 'function') window.toast(msg, kind); }
  function D() { return window.Dialog || null; }
  function hostOf(state) { return state && state.window && state.window.element && document.body.contains(state.window.element) ? state.window.element : null; }
  function alertIn(state, msg, title) {
    var d = D();
    if (!d) return Promise.resolve();
    var h = hostOf(state);
    return d.alert(msg, title, h ? { host: h } : { global: true });
  }
  function hostOpts(state) { var h = hostOf(state); return h ? { host: h } : { global: true }; }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function fmJoin(dir, name) {
    var d = String(dir || '').replace(/[\\/]+$/, '');
    var sep = String(dir || '').indexOf('\\') >= 0 ? '\\' : '/';
    return d + sep + name;
  }
  function fmBaseName(p) {
    var s = String(p || '').replace(/[\\/]+$/, '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }
  var collator = null;
  try { collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' }); } catch (_) { collator = null; }
  function fmCompareEntryNames(a, b) {
    var x = String(a || ''), y = String(b || '');
    var c = collator ? collator.compare(x, y) : (x.toLowerCase() < y.toLowerCase() ? -1 : x.toLowerCase() > y.toLowerCase() ? 1 : 0);
    if (c !== 0 || x === y) return c;
    return x < y ? -1 : 1;
  }
  function fmFormatPermOwner(perm, owner) {
    var p = String(perm || '').trim(), o = String(owner || '').trim();
    if (!p && !o) return '—';
    return (p || '—') + '/' + (o || '—');
  }
  function fmFmtSize(n) {
    var v = Number(n) || 0;
    if (v < 1024) return v + ' B';
    if (v < 1024 * 1024) return (v / 1024).toFixed(1) + ' KB';
    if (v < 1024 * 1024 * 1024) return (v / 1024 / 1024).toFixed(1) + ' MB';
    return (v / 1024 / 1024 / 1024).toFixed(2) + ' GB';
  }
  var ICONS = {
    json: '📋', js: '📜', html: '🌐', css: '🎨', go: '🐹', zip: '📦', '7z': '📦', rar: '📦', tar: '📦', tgz: '📦', gz: '📦',
    exe: '⚙', dll: '⚙', pdf: '📕',
  };
  'mp3 wav flac ogg m4a aac opus oga weba aif aiff wma ape'.split(' ').forEach(function (x) { ICONS[x] = '🎵'; });
  'mp4 mkv avi mov wmv flv webm m4v ts rmvb'.split(' ').forEach(function (x) { ICONS[x] = '🎬'; });
  var IMAGE_EXT = { png: 1, jpg: 1, jpeg: 1, gif: 1, webp: 1, svg: 1, bmp: 1 };
  function adminURL(p) { return typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL(p) : '/@admin' + p; }
  // Returns text, or an element for image files.
  function fmFileIcon(name) {
    var n = String(name || '').toLowerCase();
    if (/\.(tar\.gz|tgz)$/.test(n)) return '📦';
    var i = n.lastIndexOf('.');
    var ext = i >= 0 ? n.slice(i + 1) : '';
    if (IMAGE_EXT[ext]) {
      var img = document.createElement('img');
      img.className = 'fm-file-icon';
      img.alt = '';
      img.src = adminURL('/icons/filetypes/image-sunset.svg');
      return img;
    }
    return ICONS[ext] || '📄';
  }
  function setIcon(target, icon) {
    if (typeof icon === 'string') target.textContent = icon;
    else if (icon) target.appendChild(icon);
  }
  function canonicalKey(data) {
    var c = data && (data.canonical || data.path) || '';
    return String(c).replace(/[\\/]+$/, '').replace(/\\/g, '/');
  }
  function fnv(key) {
    var h = 2166136261;
    for (var i = 0; i < key.length; i++) {
      h ^= key.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
  }
  function windowIdFor(key) { return 'files:' + fnv(key || 'default').toString(36); }
  function parentPath(p) {
    var s = String(p || '').replace(/[\\/]+$/, '');
    var sep = s.indexOf('\\') >= 0 ? '\\' : '/';
    var i = s.lastIndexOf(sep);
    if (i < 0) return null;
    if (i === 0) return sep;
    return s.slice(0, i);
  }
  function normCmp(p) { return String(p || '').replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase(); }
  function archiveKind(name) {
    var n = String(name || '').toLowerCase();
    if (/\.zip$/.test(n)) return 'zip';
    if (/\.(tar\.gz|tgz)$/.test(n)) return 'tar.gz';
    if (/\.tar$/.test(n)) return 'tar';
    if (/\.gz$/.test(n)) return 'gz';
    return '';
  }
  function stemOf(name) {
    var n = String(name || '');
    var m = n.match(/\.(tar\.gz|tgz|zip|tar|gz)$/i);
    if (m) return n.slice(0, n.length - m[0].length);
    var i = n.lastIndexOf('.');
    return i > 0 ? n.slice(0, i) : n;
  }
  function appName() {
    var reg = window.AppRegistry;
    try {
      var app = reg && typeof reg.get === 'function' ? reg.get('files') : null;
      if (app && app.name) return app.name;
    } catch (_) { /* falls back */ }
    return '文件管理器';
  }

  /* ------------------------------------------------------------------ window registry */
  function q(state, id) { return state && state.root ? state.root.querySelector('[data-fm-id="' + id + '"]') : null; }
  function isState(v) { return !!v && typeof v === 'object' && v.__fm === true; }
  function alive(state) {
    return !!state && state.attached && !!state.root && document.body.contains(state.root) && M.windows.get(state.id) === state;
  }
  function fromNode(node) {
    var p = node && node.closest ? node.closest('.fm-panel') : null;
    return p ? M.windows.get(p.getAttribute('data-fm-window-id')) || null : null;
  }
  function resolve(w) {
    if (typeof w === 'string' && M.windows.has(w)) return M.windows.get(w);
    if (isState(w) && M.windows.get(w.id) === w) return w;
    if (w && typeof w === 'object') {
      if (w.fm && isState(w.fm) && M.windows.get(w.fm.id) === w.fm) return w.fm;
      if (w.window && w.root && w.id && M.windows.get(w.id)) return M.windows.get(w.id);
      if (w.nodeType === 1) { var s = fromNode(w); if (s) return s; }
      if (typeof Event !== 'undefined' && w instanceof Event) {
        var a = fromNode(w.currentTarget && w.currentTarget.nodeType === 1 ? w.currentTarget : null) || fromNode(w.target);
        if (a) return a;
      }
    }
    if (M.active && M.windows.get(M.active.id) === M.active) return M.active;
    var act = document.querySelector('.desktop-window.is-active .fm-panel');
    if (act) { var s2 = fromNode(act); if (s2) return s2; }
    var all = document.querySelectorAll('.fm-panel');
    if (all.length === 1) return fromNode(all[0]);
    return null;
  }

  function newState(win) {
    return {
      __fm: true, id: win.id, window: win, root: null, canonical: '', path: '', entries: [], selected: new Set(),
      selectionAnchor: '', view: readView(), sortField: M.lastSort.field, sortDirection: M.lastSort.direction,
      inited: false, initTask: null, attached: false, bound: false, visible: [], rows: new Map(), renderSeq: 0,
      tree: { cache: new Map(), expanded: new Set(), loading: new Map(), errors: new Map(), paths: new Map(), revealSeq: 0, requestSeq: 0, root: '' },
    };
  }

  function createContent(win, options) {
    var o = options || {};
    var state = win.fm && isState(win.fm) ? win.fm : newState(win);
    win.fm = state;
    var tpl = document.getElementById('panel-files');
    if (!tpl) return null;
    var root = tpl.cloneNode(true);
    root.removeAttribute('id');
    root.hidden = false;
    root.classList.remove('hidden', 'panel');
    root.classList.add('fm-panel');
    root.setAttribute('data-fm-window-id', win.id);
    state.root = root;
    if (o.canonical) state.canonical = String(o.canonical);
    if (o.path) state.path = String(o.path);
    if (o.listData) {
      state.path = o.listData.path || state.path;
      state.entries = Array.isArray(o.listData.entries) ? o.listData.entries : [];
      state.canonical = canonicalKey(o.listData);
      state.inited = true;
    }
    M.windows.set(win.id, state);
    return root;
  }

  function registerKey(state, key) {
    if (state.canonical && M.canonical.get(state.canonical) === state) M.canonical.delete(state.canonical);
    state.canonical = key;
    if (key) M.canonical.set(key, state);
  }

  function attach(win, options) {
    var state = win && win.fm;
    if (!state || !state.root) return false;
    var o = options || {};
    M.windows.set(win.id, state);
    state.attached = true;
    applyChrome(state);
    registerKey(state, state.canonical || String(state.path || '').replace(/[\\/]+$/, '').replace(/\\/g, '/'));
    if (!state.bound) bind(state);
    setActive(state);
    if (M.favsLoaded) renderFavorites(state); else loadFavorites();
    if (o.listData) {
      render(state, o.listData, false);
      state.inited = true;
    } else {
      firstListing(state);
    }
    renderOpenList();
    return true;
  }

  function firstListing(state) {
    if (state.initTask) return state.initTask;
    state.initTask = fmList(state.path || '', state, false).then(function (ok) {
      state.initTask = null;
      return ok;
    });
    return state.initTask;
  }

  function setActive(state) {
    if (!state) return;
    var prev = M.active;
    if (prev && prev !== state && prev.root) {
      prev.root.querySelectorAll('[data-fm-id]').forEach(function (e) {
        if (e.id === e.getAttribute('data-fm-id')) e.removeAttribute('id');
      });
    }
    M.active = state;
    if (state.root) {
      state.root.querySelectorAll('[data-fm-id]').forEach(function (e) {
        var other = document.getElementById(e.getAttribute('data-fm-id'));
        if (other && other !== e && other.closest('.fm-panel')) other.removeAttribute('id');
        e.id = e.getAttribute('data-fm-id');
      });
    }
    if (prev !== state) renderOpenList();
  }
  function activate(win) { var s = resolve(win); if (s) setActive(s); }

  function detach(win) {
    var state = win && win.fm;
    if (!state) return;
    if (state.root) state.root.querySelectorAll('[data-fm-id]').forEach(function (e) { e.removeAttribute('id'); });
    if (state.canonical && M.canonical.get(state.canonical) === state) M.canonical.delete(state.canonical);
    if (M.windows.get(state.id) === state) M.windows.delete(state.id);
    if (M.active === state) M.active = null;
    state.attached = false;
    state.renderSeq++;
    renderOpenList();
  }

  function resizeAll() { M.windows.forEach(function (s) { applyChrome(s); }); }

  /* ------------------------------------------------------------------ opening and listing */
  function listPath(path) {
    return apiCall('/files/list' + (path ? '?path=' + enc(path) : ''));
  }

  function focusState(state) {
    var wm = window.WindowManager;
    if (wm && state && state.window) wm.focus(state.window.id);
    setActive(state);
  }

  function fmOpenAt(path, options) {
    var o = options || {};
    var p = String(path || '');
    return listPath(p).then(function (data) {
      var key = canonicalKey(data);
      var existing = M.canonical.get(key);
      if (existing && alive(existing)) {
        render(existing, data, false);
        focusState(existing);
        return true;
      }
      if (M.opening.has(key)) return M.opening.get(key);
      var task = Promise.resolve().then(function () {
        if (typeof window.showDesktop === 'function') {
          var page = document.getElementById('desktopPage');
          if (!page || page.hidden || page.classList.contains('hidden')) window.showDesktop();
        }
        var DW = window.DesktopWindows;
        if (!DW || typeof DW.open !== 'function') {
          if (D()) D().alert('桌面窗口组件尚未启用。', '提示', { global: true });
          return false;
        }
        var id = o.windowId || windowIdFor(key);
        var win = DW.open('files', { windowId: id, canonical: key, path: data.path, listData: data });
        var state = (win && win.fm) || M.windows.get(id);
        if (!state) return false;
        if (state.canonical !== key) registerKey(state, key);
        render(state, data, false);
        state.inited = true;
        focusState(state);
        return true;
      });
      M.opening.set(key, task);
      var clear = function () { if (M.opening.get(key) === task) M.opening.delete(key); };
      task.then(clear, clear);
      return task;
    }, function (e) {
      if (D()) D().alert(errText(e), '提示', { global: true });
      return false;
    });
  }

  function fmOpenFilesystemTarget(path, targetType) {
    var p = String(path || '').trim();
    if (!p) { if (D()) D().alert('快捷方式目标无效。', '提示', { global: true }); return Promise.resolve(false); }
    if (targetType === 'folder') return fmOpenAt(p);
    return apiCall('/files/stat?path=' + enc(p)).then(function (st) {
      if (st && st.is_dir) return fmOpenAt(st.path || p);
      if (typeof window.fmOpenFile === 'function') return Promise.resolve(window.fmOpenFile(st.path || p)).then(function () { return true; });
      if (typeof window.fmEdit === 'function') return Promise.resolve(window.fmEdit(st.path || p)).then(function () { return true; });
      if (D()) D().alert('文件编辑器尚未就绪，请稍后重试。', '提示', { global: true });
      return false;
    }).catch(function (e) {
      if (D()) D().alert((e && e.message) || '无法打开快捷方式目标。', '提示', { global: true });
      return false;
    });
  }

  function fmInit() {
    var state = resolve(null);
    var ready = state ? Promise.resolve(state) : fmOpenAt('').then(function () { return resolve(null); });
    return ready.then(function (s) {
      if (!s) return false;
      loadFavorites();
      renderOpenList();
      return s.initTask || fmRefresh(s);
    });
  }

  function fmList(path, w, preserveSelection) {
    var state = resolve(w);
    var p = typeof path === 'string' ? path : (state ? state.path : '');
    if (!state) return fmOpenAt(p);
    return listPath(p).then(function (data) {
      if (!alive(state) && state.attached) return false;
      render(state, data, !!preserveSelection);
      state.inited = true;
      return true;
    }, function (e) {
      alertIn(state, errText(e), '提示');
      return false;
    });
  }

  function fmRefresh(w) {
    var state = resolve(w);
    if (!state) return Promise.resolve(false);
    var listing = fmList(state.path, state, false);
    treeReload(state);
    return listing;
  }
  function fmUp(w) {
    var state = resolve(w);
    if (!state) return Promise.resolve(false);
    var s = String(state.path || '').replace(/[\\/]+$/, '');
    var sep = s.indexOf('\\') >= 0 ? '\\' : '/';
    var i = s.lastIndexOf(sep);
    if (i < 0) return Promise.resolve(false);
    if (i === 0) return fmList(sep, state);
    var rest = s.slice(0, i);
    if (/^[A-Za-z]:$/.test(rest)) return fmList(rest + '\\', state);
    return fmList(rest, state);
  }
  function fmGo(path, w) {
    var t = String(path || '').trim();
    if (!t) return Promise.resolve(false);
    return fmList(t, w);
  }

  function fmRefreshAffected(paths) {
    var list = (paths || []).filter(function (p) { return typeof p === 'string' && p; });
    var jobs = [];
    var norm = list.map(function (p) { return { p: normCmp(p), parent: parentPath(p) }; });
    M.windows.forEach(function (state) {
      if (!alive(state)) return;
      var here = normCmp(state.path);
      var hit = norm.some(function (c) {
        if (c.parent !== null && normCmp(c.parent) === here) return true;
        if (here === c.p || here.indexOf(c.p + '/') === 0 || (c.p === '' && here === '')) return true;
        return false;
      });
      if (hit) jobs.push(fmRefresh(state).catch(function () { return false; }));
    });
    jobs.push(treeInvalidate(list));
    return Promise.all(jobs).then(function () { return true; });
  }

  /* ------------------------------------------------------------------ rendering */
  function sortEntries(state, entries) {
    var dir = state.sortDirection === 'desc' ? -1 : 1;
    var field = state.sortField;
    function tm(e) {
      var t = Date.parse(String(e.mod_time || '').replace(' ', 'T'));
      return isFinite(t) ? t : 0;
    }
    var idx = entries.map(function (e, i) { return { e: e, i: i }; });
    idx.sort(function (a, b) {
      if (!!a.e.is_dir !== !!b.e.is_dir) return a.e.is_dir ? -1 : 1;
      var c = 0;
      if (field === 'size') c = (Number(a.e.size) || 0) - (Number(b.e.size) || 0);
      else if (field === 'time') c = tm(a.e) - tm(b.e);
      if (c === 0) c = fmCompareEntryNames(a.e.name, b.e.name);
      if (c !== 0) return c * dir;
      return a.i - b.i;
    });
    return idx.map(function (x) { return x.e; });
  }

  function setFmStatus(text, progress, w) {
    var state = resolve(w);
    if (!state) return;
    var t = q(state, 'fmStatusText');
    if (t) t.textContent = text;
    var bar = q(state, 'fmStatusProgress'), fill = q(state, 'fmStatusProgressFill');
    if (!bar || !fill) return;
    if (typeof progress === 'number' && isFinite(progress)) {
      bar.hidden = false;
      fill.style.width = Math.min(100, Math.max(0, progress)).toFixed(1) + '%';
    } else {
      bar.hidden = true;
      fill.style.width = '0%';
    }
  }

  function render(state, data, keepSelection) {
    var prevPath = state.path;
    state.path = data && typeof data.path === 'string' ? data.path : state.path;
    state.entries = data && Array.isArray(data.entries) ? data.entries : [];
    if (data && data.canonical) registerKey(state, canonicalKey(data));
    if (prevPath !== state.path) state.selectionAnchor = '';
    var old = state.selected;
    state.selected = new Set();
    if (keepSelection) state.entries.forEach(function (e) { if (old.has(e.path)) state.selected.add(e.path); });
    var input = q(state, 'fmPathInput');
    if (input) input.value = state.path;
    markFavorites(state);
    treeReveal(state, state.path, false, true);
    renderList(state);
    renderOpenList();
  }

  function rerender(state) {
    var keep = state.selected;
    state.selected = new Set();
    state.entries.forEach(function (e) { if (keep.has(e.path)) state.selected.add(e.path); });
    renderList(state);
  }

  function headerRow(state) {
    var head = el('div', 'fm-row fm-head');
    head.appendChild(el('span', 'fm-cell fm-check-cell'));
    head.appendChild(el('span', 'fm-cell fm-icon-cell'));
    [['name', '文件名'], ['size', '大小'], ['time', '日期']].forEach(function (h) {
      var b = el('span', 'fm-cell fm-sort fm-col-' + h[0], h[1]);
      b.setAttribute('role', 'button');
      b.tabIndex = 0;
      b.setAttribute('data-sort', h[0]);
      var cur = state.sortField === h[0];
      b.classList.toggle('active', cur);
      b.setAttribute('aria-pressed', cur ? 'true' : 'false');
      b.title = '按' + h[1] + '排序' + (cur ? '，当前' + (state.sortDirection === 'desc' ? '倒序' : '正序') : '');
      if (cur) b.appendChild(el('span', 'fm-sort-mark ' + state.sortDirection, state.sortDirection === 'desc' ? '▼' : '▲'));
      var go = function (ev) {
        if (ev.type === 'keydown' && ev.key !== 'Enter' && ev.key !== ' ') return;
        ev.preventDefault();
        var dir = state.sortDirection;
        if (state.sortField === h[0]) dir = dir === 'asc' ? 'desc' : 'asc';
        setSort(state, h[0], dir);
      };
      b.addEventListener('click', go);
      b.addEventListener('keydown', go);
      head.appendChild(b);
    });
    head.appendChild(el('span', 'fm-cell fm-col-perm', '权限/所有者'));
    return head;
  }

  function rowFor(state, e) {
    var row = el('div', 'fm-row');
    row.setAttribute('data-path', e.path);
    if (e.is_dir) row.setAttribute('data-dir', '1');
    var ck = el('input', 'fm-check');
    ck.type = 'checkbox';
    ck.tabIndex = -1;
    var cc = el('span', 'fm-cell fm-check-cell');
    cc.appendChild(ck);
    row.appendChild(cc);
    var ic = el('span', 'fm-cell fm-icon-cell');
    setIcon(ic, e.is_dir ? '📁' : fmFileIcon(e.name));
    if (e.is_symlink) {
      var lk = el('span', 'fm-link' + (e.link_broken ? ' broken' : ''), '↗');
      lk.title = e.link_broken ? '失效链接：目标不存在' : '符号链接 -> ' + (e.link_target || '');
      ic.appendChild(lk);
    }
    row.appendChild(ic);
    var nm = el('span', 'fm-cell fm-name', e.name);
    nm.title = e.name;
    row.appendChild(nm);
    if (state.view === 'list') {
      row.appendChild(el('span', 'fm-cell fm-col-size', e.is_dir ? '-' : fmFmtSize(e.size)));
      row.appendChild(el('span', 'fm-cell fm-col-time', e.mod_time || ''));
      var pt = fmFormatPermOwner(e.perm, e.owner);
      var pc = el('span', 'fm-cell fm-col-perm', pt);
      pc.title = pt;
      row.appendChild(pc);
    }
    if (state.selected.has(e.path)) { row.classList.add('sel'); ck.checked = true; }
    return row;
  }

  function renderList(state) {
    var list = q(state, 'fmList');
    if (!list) return;
    var seq = ++state.renderSeq;
    list.textContent = '';
    state.rows = new Map();
    list.classList.toggle('fm-grid', state.view === 'grid');
    setFmStatus(state.entries.length + ' 项 · ' + state.path, undefined, state);
    updateViewButtons(state);
    updateSortButton(state);
    if (state.view === 'list') list.appendChild(headerRow(state));
    var visible = M.showHidden ? state.entries : state.entries.filter(function (e) { return !e.hidden; });
    state.visible = sortEntries(state, visible);
    if (!state.visible.length) {
      list.appendChild(el('div', 'fm-empty', '空目录'));
    } else {
      var i = 0;
      var step = function (count) {
        var frag = document.createDocumentFragment();
        var end = Math.min(state.visible.length, i + count);
        for (; i < end; i++) {
          var e = state.visible[i];
          var r = rowFor(state, e);
          state.rows.set(e.path, r);
          frag.appendChild(r);
        }
        list.appendChild(frag);
        if (i < state.visible.length) {
          window.requestAnimationFrame(function () { if (seq === state.renderSeq) step(SLICE); });
        }
      };
      step(FIRST_SLICE);
    }
    updateSelText(state);
    var title = fmBaseName(state.path) || state.path || '文件';
    if (state.window && typeof state.window.setTitle === 'function') state.window.setTitle(appName() + ' - ' + title, state.path);
  }

  function updateViewButtons(state) {
    ['list', 'grid'].forEach(function (v) {
      var b = q(state, v === 'list' ? 'fmViewList' : 'fmViewGrid');
      if (!b) return;
      b.classList.toggle('active', state.view === v);
      b.setAttribute('aria-pressed', state.view === v ? 'true' : 'false');
    });
  }
  var FIELD_LABEL = { name: '名称', time: '时间', size: '大小' };
  function updateSortButton(state) {
    var b = q(state, 'fmSortBtn');
    if (b) b.title = '排序：' + FIELD_LABEL[state.sortField] + '，' + (state.sortDirection === 'desc' ? '倒序' : '正序');
  }
  function setSort(state, field, direction) {
    state.sortField = field;
    state.sortDirection = direction;
    M.lastSort = { field: field, direction: direction };
    store(SORT_KEY, JSON.stringify(M.lastSort));
    rerender(state);
  }
  function setView(state, view) {
    if (state.view === view) return;
    state.view = view;
    store(VIEW_KEY, view);
    rerender(state);
  }
  function toggleHidden() {
    M.showHidden = !M.showHidden;
    store(HIDDEN_KEY, M.showHidden ? '1' : '0');
    M.windows.forEach(function (s) { if (s.root) rerender(s); });
  }
  function sortMenuItems(state) {
    var items = [{ label: '排序方式', disabled: true }];
    ['name', 'time', 'size'].forEach(function (f) {
      items.push({ label: FIELD_LABEL[f], checked: state.sortField === f, onClick: function () { setSort(state, f, state.sortDirection); } });
    });
    items.push({ sep: true }, { label: '排序方向', disabled: true });
    items.push({ label: '正向排序', checked: state.sortDirection === 'asc', onClick: function () { setSort(state, state.sortField, 'asc'); } });
    items.push({ label: '倒序排序', checked: state.sortDirection === 'desc', onClick: function () { setSort(state, state.sortField, 'desc'); } });
    return items;
  }
