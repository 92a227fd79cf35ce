/* Vorna admin page: file manager. Any number of windows, each showing one folder with
   its own selection, view and sort order; the clipboard, favourites, the hidden switch
   and the upload machinery are shared by all of them. Every change to the file system
   is announced through fmRefreshAffected so that every window showing it refreshes. */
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

  /* ------------------------------------------------------------------ clipboard, transfers */
  function updatePasteButtons() {
    var empty = !M.clipboard.paths.length;
    M.windows.forEach(function (s) {
      var b = q(s, 'fmPaste');
      if (!b) return;
      b.hidden = empty;
      b.disabled = empty;
    });
  }
  function fmSetClipboard(op, paths) {
    var list = (paths || []).filter(Boolean);
    if (!list.length) return;
    M.clipboard = { op: op === 'cut' ? 'cut' : 'copy', paths: list.slice() };
    updatePasteButtons();
    toast((op === 'cut' ? '已剪切 ' : '已复制 ') + list.length + ' 项，到目标目录点「粘贴」');
  }

  function fmUploadConflictDialog(conflict, host, count) {
    if (!D()) return Promise.resolve({ action: 'cancel', applyAll: false });
    var box = null;
    var o = { escValue: { action: 'cancel', applyAll: false } };
    if (host && host.nodeType === 1 && document.body.contains(host)) o.host = host; else o.global = true;
    var pick = function (action) { return function () { return { action: action, applyAll: !!(box && box.checked) }; }; };
    var h = D().custom('遇到相同文件名操作策略', function (body) {
      body.appendChild(el('div', 'dlg-msg', '目标位置已存在同名项目，请选择处理方式：'));
      body.appendChild(el('div', 'fm-conflict-name', (conflict && conflict.name) || ''));
      body.appendChild(el('div', 'fm-conflict-hint', conflict && conflict.is_dir ? '同名目录将合并到目标目录，目录内同名文件会被覆盖。' : '可以替换目标文件、保留两者，或跳过此项。'));
      var lab = el('label', 'fm-conflict-all');
      box = el('input', 'fm-conflict-all-box');
      box.type = 'checkbox';
      lab.appendChild(box);
      lab.appendChild(document.createTextNode('对所有同名项目应用此处理'));
      if (!(count > 1)) lab.hidden = true;
      body.appendChild(lab);
    }, [
      { text: '取消', kind: 'ghost', onClick: pick('cancel') },
      { text: '跳过', kind: 'ghost', onClick: pick('skip') },
      { text: '保留两者', onClick: pick('keep') },
      { text: '替换', kind: 'danger', onClick: pick('replace') },
    ], o);
    return h.promise.then(function (v) { return v && v.action ? v : { action: 'cancel', applyAll: false }; });
  }

  function TC() { var t = window.TaskCenter; return t && typeof t.create === 'function' ? t : null; }

  function fmTransferWithConflicts(paths, dest, operation, w) {
    var state = resolve(w);
    var list = (paths || []).filter(function (p) { return typeof p === 'string' && p; });
    var host = hostOf(state);
    var find = dest ? listPath(dest).then(function (d) { return (d && d.entries) || []; }, function () { return []; }) : Promise.resolve([]);
    return find.then(function (entries) {
      var names = new Set(list.map(fmBaseName));
      var clashes = entries.filter(function (e) { return names.has(e.name); });
      var clashNames = new Set(clashes.map(function (c) { return c.name; }));
      var groups = new Map();
      groups.set('skip', list.filter(function (p) { return !clashNames.has(fmBaseName(p)); }));
      var saved = '';
      var chain = Promise.resolve(true);
      clashes.forEach(function (c) {
        chain = chain.then(function (go) {
          if (!go) return false;
          var ask = saved ? Promise.resolve({ action: saved, applyAll: true }) : fmUploadConflictDialog(c, host, clashes.length);
          return ask.then(function (d) {
            if (!d || !d.action || d.action === 'cancel') return false;
            if (d.applyAll) saved = d.action;
            if (d.action === 'skip') return true;
            if (!groups.has(d.action)) groups.set(d.action, []);
            list.forEach(function (p) { if (fmBaseName(p) === c.name) groups.get(d.action).push(p); });
            return true;
          });
        });
      });
      return chain.then(function (go) {
        if (!go) return null;
        return runGroups(list, groups, dest, operation);
      });
    });
  }

  function runGroups(list, groups, dest, operation) {
    var tc = TC();
    var move = operation === 'move';
    var taskP = tc ? Promise.resolve(tc.create({ kind: move ? 'move' : 'copy', title: (move ? '移动 ' : '复制 ') + list.length + ' 项', subtitle: dest, total: list.length, unit: 'files' })).catch(function () { return null; }) : Promise.resolve(null);
    return taskP.then(function (task) {
      var id = task && task.id;
      var merged = { results: [], success_count: 0, skipped_count: 0, failed_count: 0 };
      var got = false, canceled = false, ok = 0, firstErr = '';
      var seq = Promise.resolve();
      groups.forEach(function (paths, policy) {
        if (!paths.length) return;
        seq = seq.then(function () {
          if (canceled) return;
          if (id && tc.isCancelRequested(id)) { canceled = true; return; }
          return apiCall('/files/transfer', 'POST', { operation: operation, conflict: policy, paths: paths, dest_dir: dest }).then(function (r) {
            got = true;
            (r && r.results || []).forEach(function (x) {
              merged.results.push(x);
              if (x.success) ok++;
              if (!firstErr && x.error) firstErr = x.error;
            });
            merged.success_count += Number(r && r.success_count) || 0;
            merged.skipped_count += Number(r && r.skipped_count) || 0;
            merged.failed_count += Number(r && r.failed_count) || 0;
            if (id) tc.update(id, { current: ok, subtitle: dest, state: 'running', error: firstErr || undefined });
          });
        });
      });
      return seq.then(function () {
        if (!got && !merged.results.length) merged.skipped_count = list.length;
        var st = canceled ? 'canceled' : merged.failed_count > 0 ? 'failed' : 'success';
        if (canceled) merged.canceled = true;
        var done = id ? Promise.resolve(tc.update(id, { state: st, current: ok, subtitle: dest, error: firstErr })).catch(function () { return null; }) : null;
        return Promise.resolve(done).then(function () { return merged; });
      }, function (e) {
        var done = id ? Promise.resolve(tc.update(id, { state: 'failed', current: ok, subtitle: dest, error: errText(e) })).catch(function () { return null; }) : null;
        return Promise.resolve(done).then(function () { throw e; });
      });
    });
  }

  function summarize(res, n, forPaste) {
    var moved = 0, copied = 0, merged = 0;
    (res.results || []).forEach(function (r) {
      if (!r.success) return;
      if (r.action === 'moved') moved++;
      else if (r.action === 'merged') merged++;
      else if (r.action === 'copied' || r.action === 'replaced') copied++;
    });
    var parts = [];
    if (forPaste) { if (moved) parts.push('已移动 ' + moved + ' 项'); if (copied) parts.push('已复制 ' + copied + ' 项'); }
    else { if (copied) parts.push('已复制 ' + copied + ' 项'); if (moved) parts.push('已移动 ' + moved + ' 项'); }
    if (merged) parts.push('已合并 ' + merged + ' 项');
    if (res.skipped_count) parts.push('跳过 ' + res.skipped_count + ' 项');
    if (res.failed_count) parts.push('失败 ' + res.failed_count + ' 项');
    if (res.canceled) {
      if (forPaste) parts.push('已取消剩余 ' + Math.max(0, n - (res.success_count || 0) - (res.skipped_count || 0) - (res.failed_count || 0)) + ' 项');
      else parts.push('已取消剩余项目');
    }
    return parts.length ? parts.join('，') : '没有项目需要处理';
  }
  function changedPaths(res, extra) {
    var out = [];
    (res && res.results || []).forEach(function (r) { if (r.success) { out.push(r.source, r.destination); } });
    return out.concat(extra || []);
  }

  function fmPaste(w) {
    var state = resolve(w);
    if (!M.clipboard.paths.length) { toast('剪贴板为空'); return Promise.resolve(false); }
    if (!state) return Promise.resolve(false);
    setActive(state);
    var clip = M.clipboard;
    var op = clip.op === 'cut' ? 'move' : 'copy';
    return fmTransferWithConflicts(clip.paths, state.path, op, state).then(function (res) {
      if (!res) return false;
      toast(summarize(res, clip.paths.length, true));
      var clean = !res.failed_count && !res.skipped_count && !res.canceled && (res.results || []).length === clip.paths.length &&
        (res.results || []).every(function (r) { return r.success && !r.warning; });
      if (clip.op === 'cut' && clean && M.clipboard === clip) M.clipboard = { op: '', paths: [] };
      updatePasteButtons();
      fmRefreshAffected(changedPaths(res, clip.paths));
      if (res.failed_count) {
        var first = (res.results || []).filter(function (r) { return r.error; })[0];
        alertIn(state, (first && first.error) || '部分项目处理失败', '粘贴失败');
      }
      return true;
    }, function (e) {
      alertIn(state, errText(e), '粘贴失败');
      return false;
    });
  }

  function internalDrop(state, raw, dest, shift) {
    var data;
    try { data = JSON.parse(raw); } catch (_) { return; }
    var paths = (data && Array.isArray(data.paths) ? data.paths : []).filter(function (p) { return typeof p === 'string' && p; });
    if (!paths.length) return;
    var target = dest || state.path;
    var source = data.sourceInstanceId && M.windows.get(String(data.sourceInstanceId));
    var op = shift ? 'move' : 'copy';
    setFmStatus('正在' + (shift ? '移动' : '复制') + ' ' + paths.length + ' 项...', undefined, state);
    fmTransferWithConflicts(paths, target, op, state).then(function (res) {
      if (!res) { setFmStatus('已取消拖放', undefined, state); return; }
      toast(summarize(res, paths.length, false));
      fmRefreshAffected(changedPaths(res, paths));
      if (source && source !== state && alive(source)) fmRefresh(source);
      fmRefresh(state);
      focusState(state);
      if (res.failed_count) {
        var first = (res.results || []).filter(function (r) { return r.error; })[0];
        alertIn(state, (first && first.error) || '部分项目处理失败', '拖放失败');
      }
    }, function (e) {
      setFmStatus('拖放失败：' + errText(e), undefined, state);
      alertIn(state, errText(e), '拖放失败');
    });
  }

  var DRAG_TYPE = 'application/x-vorna-files';
  var dragList = null;
  function dragKinds(dt) {
    var types = Array.prototype.map.call((dt && dt.types) || [], function (t) { return String(t).toLowerCase(); });
    var internal = types.indexOf(DRAG_TYPE) >= 0;
    return { internal: internal, files: !internal && types.indexOf('files') >= 0 };
  }
  function dropTarget(ev) {
    var list = ev.target && ev.target.closest ? ev.target.closest('.fm-panel [data-fm-id="fmList"]') : null;
    if (!list || !list.offsetParent) return null;
    var state = fromNode(list);
    if (!state) return null;
    var row = ev.target.closest('.fm-row[data-dir="1"]');
    return { state: state, list: list, dest: row ? row.getAttribute('data-path') : state.path };
  }
  function setDragList(list) {
    if (dragList && dragList !== list) dragList.classList.remove('dragover');
    dragList = list;
    if (list) list.classList.add('dragover');
  }
  function onDragOver(ev) {
    var t = dropTarget(ev);
    if (!t) return;
    var k = dragKinds(ev.dataTransfer);
    if (!k.internal && !k.files) return;
    ev.preventDefault();
    setDragList(t.list);
    ev.dataTransfer.dropEffect = k.internal && ev.shiftKey ? 'move' : 'copy';
  }
  function onDragLeave(ev) {
    if (!dragList) return;
    if (ev.relatedTarget && dragList.contains(ev.relatedTarget)) return;
    if (ev.target === dragList || !ev.relatedTarget) setDragList(null);
  }
  function onDrop(ev) {
    var t = dropTarget(ev);
    setDragList(null);
    if (!t) return;
    var k = dragKinds(ev.dataTransfer);
    if (!k.internal && !k.files) return;
    ev.preventDefault();
    if (k.internal) internalDrop(t.state, ev.dataTransfer.getData(DRAG_TYPE), t.dest, ev.shiftKey);
    else fmHandleDrop(ev.dataTransfer, t.state, t.dest);
  }
  function onDragStart(ev, state, row) {
    var path = row.getAttribute('data-path');
    var paths = state.selected.has(path) ? Array.from(state.selected) : [path];
    ev.dataTransfer.setData(DRAG_TYPE, JSON.stringify({ paths: paths, sourceInstanceId: state.id }));
    ev.dataTransfer.setData('text/plain', paths.join('\n'));
    ev.dataTransfer.effectAllowed = 'copyMove';
  }

  /* ------------------------------------------------------------------ uploads */
  var PART = 5 * 1024 * 1024, BATCH_FILES = 24, BATCH_BYTES = 6 * 1024 * 1024, WORKERS = 3, PART_SENDERS = 4, TASK_GAP = 450;

  function fmUpload(w) {
    var state = resolve(w);
    var input = q(state, 'fmFileInput');
    if (input) input.click();
  }
  function fmHandleFiles(files, dir, w) {
    var items = Array.prototype.map.call(files || [], function (f) { return { file: f, rel: '' }; });
    return fmUploadBatch(items, dir, w);
  }
  function fmHandleDrop(dt, w, dest) {
    var state = resolve(w);
    var target = dest || (state && state.path) || '';
    var items = dt && dt.items ? Array.prototype.slice.call(dt.items) : [];
    var entries = items.map(function (it) { return it.webkitGetAsEntry ? it.webkitGetAsEntry() : null; }).filter(Boolean);
    if (!entries.length) return fmHandleFiles(dt && dt.files, target, state);
    setFmStatus('正在读取待上传文件...', undefined, state);
    var out = [];
    function walk(entry, prefix, depth) {
      if (depth > 64) return Promise.resolve();
      if (entry.isFile) {
        return new Promise(function (res) {
          entry.file(function (f) { out.push({ file: f, rel: prefix + entry.name }); res(); }, function () { res(); });
        });
      }
      if (!entry.isDirectory) return Promise.resolve();
      var reader = entry.createReader();
      var kids = [];
      function more() {
        return new Promise(function (res) { reader.readEntries(res, function () { res([]); }); }).then(function (batch) {
          if (!batch.length) return;
          kids = kids.concat(batch);
          return more();
        });
      }
      return more().then(function () {
        return kids.reduce(function (p, k) { return p.then(function () { return walk(k, prefix + entry.name + '/', depth + 1); }); }, Promise.resolve());
      });
    }
    return entries.reduce(function (p, e) { return p.then(function () { return walk(e, '', 0); }); }, Promise.resolve()).then(function () {
      if (!out.length) { setFmStatus('所选文件夹为空', undefined, state); return; }
      return fmUploadBatch(out, target, state);
    });
  }

  function base64Of(file) {
    return file.arrayBuffer().then(function (buf) {
      var bytes = new Uint8Array(buf);
      var s = '';
      for (var i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
      return btoa(s);
    });
  }
  function delay(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function fmUploadBatch(items, dir, w) {
    var state = resolve(w);
    var list = (items || []).filter(function (i) { return i && i.file; });
    if (!list.length) return Promise.resolve(null);
    var tc = TC();
    var job = {
      targetDir: dir, hostWindow: hostOf(state), window: state, taskId: '', taskTotal: 0, taskUnit: '',
      patch: null, timer: null, lastSend: 0, sending: null,
      totalFiles: list.length, totalBytes: list.reduce(function (a, i) { return a + (i.file.size || 0); }, 0),
      processedFiles: 0, processedBytes: 0, successFiles: 0, skippedFiles: 0, failedFiles: 0, completedBytes: 0,
      canceled: false, currentName: '', conflictAction: '', conflictQueue: Promise.resolve(),
      active: new Map(), lastError: '', lastFailedName: '',
    };
    list.forEach(function (i) { i.key = 'upload-item-' + (++M.uploadSerial); i.name = i.rel || i.file.name; });
    var n = list.length;
    var taskP = Promise.resolve(null);
    if (tc) {
      job.taskUnit = job.totalBytes > 0 ? 'bytes' : 'files';
      job.taskTotal = job.totalBytes > 0 ? job.totalBytes : job.totalFiles;
      taskP = Promise.resolve(tc.create({ kind: 'upload', title: '上传 ' + n + ' 个文件', subtitle: dir, total: job.taskTotal, unit: job.taskUnit })).catch(function () { return null; });
    }
    return taskP.then(function (task) {
      job.taskId = (task && task.id) || '';
      setFmStatus('准备上传 ' + n + ' 个文件 · ' + fmFmtSize(job.totalBytes), 0, state);
      var pieces = [], batch = null, bytes = 0;
      function close() { if (batch) pieces.push({ kind: 'batch', items: batch }); batch = null; bytes = 0; }
      list.forEach(function (it) {
        var size = it.file.size || 0;
        if (size > PART) { close(); pieces.push({ kind: 'file', items: [it] }); return; }
        if (batch && (batch.length >= BATCH_FILES || bytes + size > BATCH_BYTES)) close();
        if (!batch) batch = [];
        batch.push(it);
        bytes += size;
      });
      close();
      var next = 0;
      function worker() {
        if (isCanceled(job) || next >= pieces.length) return Promise.resolve();
        var p = pieces[next++];
        return (p.kind === 'batch' ? runBatch(job, p.items) : runFile(job, p.items[0])).catch(function (e) {
          console.error('[files:upload]', e);
        }).then(worker);
      }
      var workers = [];
      for (var i = 0; i < Math.min(WORKERS, pieces.length); i++) workers.push(worker());
      return Promise.all(workers).then(function () { return endUpload(job); });
    });
  }

  function isCanceled(job) {
    if (job.canceled) return true;
    var tc = TC();
    if (job.taskId && tc && typeof tc.isCancelRequested === 'function' && tc.isCancelRequested(job.taskId)) job.canceled = true;
    return job.canceled;
  }
  function inFlight(job) { var s = 0; job.active.forEach(function (a) { s += a.bytes; }); return s; }
  function reportBytes(job, it, bytes, part, parts) {
    var a = job.active.get(it.key);
    if (!a) { a = { bytes: 0, name: it.name, part: 0, parts: 0, size: it.file.size || 0 }; job.active.set(it.key, a); }
    var b = Math.min(a.size, bytes);
    if (b > a.bytes) a.bytes = b;
    if (part) { a.part = part; a.parts = parts; }
    drawProgress(job);
    queueTask(job, {});
  }
  function percentOf(job) {
    var p;
    if (job.totalBytes > 0) p = (job.processedBytes + inFlight(job)) / job.totalBytes * 100;
    else p = job.totalFiles ? job.processedFiles / job.totalFiles * 100 : 100;
    return Math.min(100, Math.max(0, p));
  }
  function drawProgress(job) {
    var names = [], withParts = [];
    job.active.forEach(function (a) { names.push(a.name); if (a.parts) withParts.push(a); });
    job.currentName = names.length ? names[0] + (names.length > 1 ? ' 等 ' + names.length + ' 个文件' : '') : '';
    var idx = Math.min(job.totalFiles, job.processedFiles + 1);
    var pct = percentOf(job);
    var text = (job.totalFiles > 1 ? '批量上传 ' + idx + '/' + job.totalFiles + ' · ' : '上传中 · ') + job.currentName;
    if (withParts.length === 1 && names.length === 1) text += ' (' + withParts[0].part + '/' + withParts[0].parts + ')';
    text += ' · ' + fmFmtSize(Math.min(job.totalBytes, Math.round(job.processedBytes + inFlight(job)))) + '/' + fmFmtSize(job.totalBytes) + ' · ' + Math.round(pct) + '%';
    if (alive(job.window)) setFmStatus(text, pct, job.window);
  }
  function taskCurrent(job, final) {
    var inf = final ? 0 : inFlight(job);
    return job.taskUnit === 'bytes' ? Math.min(job.totalBytes, Math.round(job.processedBytes + inf)) : Math.min(job.totalFiles, job.processedFiles);
  }
  function sendTask(job) {
    var tc = TC();
    if (!job.taskId || !tc) return Promise.resolve();
    var patch = Object.assign({ current: taskCurrent(job, false), subtitle: job.targetDir + (job.currentName ? ' / ' + job.currentName : '') }, job.patch || {});
    job.patch = null;
    job.lastSend = Date.now();
    job.sending = Promise.resolve(tc.update(job.taskId, patch)).catch(function () { return null; }).then(function () { job.sending = null; });
    return job.sending;
  }
  function queueTask(job, patch) {
    if (!job.taskId) return;
    job.patch = Object.assign(job.patch || {}, patch || {});
    if (job.timer || job.final) return;
    var wait = Math.max(0, TASK_GAP - (Date.now() - job.lastSend));
    job.timer = setTimeout(function () {
      job.timer = null;
      if (job.final) return;
      (job.sending || Promise.resolve()).then(function () { if (!job.final) sendTask(job); });
    }, wait);
  }
  function finishItem(job, it, outcome) {
    job.active.delete(it.key);
    var size = it.file.size || 0;
    job.processedBytes += size;
    job.processedFiles++;
    if (outcome === 'ok') { job.successFiles++; job.completedBytes += size; }
    else if (outcome === 'skipped') job.skippedFiles++;
    else if (outcome === 'canceled') job.canceled = true;
    else if (outcome === 'failed') { job.failedFiles++; job.lastFailedName = it.name; }
    drawProgress(job);
    queueTask(job, {});
    if (outcome === 'ok' && job.totalFiles === 1) toast('上传成功：' + it.name);
  }
  function finishRoute(id, action) {
    return apiCall('/files/upload/finish', 'POST', { upload_id: id, action: action || '' });
  }
  function cancelSession(id) { if (id) finishRoute(id, 'cancel').catch(function () { /* dropped anyway */ }); }

  function resolveConflict(job, id, clash) {
    if (isCanceled(job)) { cancelSession(id); return Promise.resolve('canceled'); }
    var ask;
    if (job.conflictAction) ask = Promise.resolve({ action: job.conflictAction, applyAll: true });
    else {
      ask = job.conflictQueue.then(function () {
        if (isCanceled(job)) return { action: 'cancel' };
        if (job.conflictAction) return { action: job.conflictAction, applyAll: true };
        return fmUploadConflictDialog(clash || {}, job.hostWindow, job.totalFiles);
      });
      job.conflictQueue = ask.catch(function () { return null; });
    }
    return ask.then(function (d) {
      var action = d && d.action || 'cancel';
      if (d && d.applyAll && action !== 'cancel') job.conflictAction = action;
      if (action === 'cancel') { cancelSession(id); job.canceled = true; return 'canceled'; }
      return finishRoute(id, action).then(function (r) {
        if (r && r.conflict) return resolveConflict(job, id, r);
        return r && r.skipped ? 'skipped' : 'ok';
      });
    });
  }

  function runBatch(job, items) {
    if (isCanceled(job)) return Promise.resolve();
    var prepared = [];
    var chain = Promise.resolve(true);
    items.forEach(function (it) {
      chain = chain.then(function (go) {
        if (!go) return false;
        if (isCanceled(job)) return false;
        return base64Of(it.file).then(function (data) {
          prepared.push({ it: it, body: { name: it.name, size: it.file.size || 0, data: data } });
          reportBytes(job, it, it.file.size || 0);
          return true;
        });
      });
    });
    return chain.then(function () {
      if (isCanceled(job)) { prepared.forEach(function (p) { finishItem(job, p.it, 'canceled'); }); return; }
      drawProgress(job);
      return apiCall('/files/upload/batch', 'POST', { dir: job.targetDir, action: job.conflictAction || '', files: prepared.map(function (p) { return p.body; }) }).then(function (res) {
        var byIndex = new Map();
        (res && res.files || []).forEach(function (f) { byIndex.set(Number(f.index), f); });
        return prepared.reduce(function (seq, p, i) {
          return seq.then(function () {
            var f = byIndex.get(i);
            var session = '';
            var outcome;
            if (!f) outcome = Promise.reject(new Error('批量上传结果缺失'));
            else if (f.error) outcome = Promise.reject(new Error(f.error));
            else if (f.status === 'success') outcome = Promise.resolve('ok');
            else if (f.status === 'skipped') outcome = Promise.resolve('skipped');
            else if (f.status === 'canceled') outcome = Promise.resolve('canceled');
            else if (f.status === 'conflict') {
              session = f.upload_id || '';
              outcome = session ? resolveConflict(job, session, f.result || { name: f.name }) : Promise.reject(new Error('冲突会话缺失'));
            } else outcome = Promise.reject(new Error('批量上传失败'));
            return outcome.then(function (o) { finishItem(job, p.it, o); }, function (e) {
              job.lastError = errText(e);
              if (session) cancelSession(session);
              finishItem(job, p.it, 'failed');
            });
          });
        }, Promise.resolve());
      }, function (e) {
        prepared.forEach(function (p) { if (job.active.has(p.it.key)) finishItem(job, p.it, job.canceled ? 'canceled' : 'failed'); });
        if (!job.canceled) job.lastError = errText(e);
      });
    });
  }

  function sendPart(job, it, state, i, parts) {
    var size = it.file.size || 0;
    var start = i * PART, end = Math.min(size, (i + 1) * PART);
    var attempt = 0;
    function once() {
      if (isCanceled(job)) return Promise.resolve(false);
      attempt++;
      var fd = new FormData();
      fd.append('upload_id', state.id || '');
      fd.append('dir', job.targetDir);
      fd.append('name', it.name);
      fd.append('part_no', String(i));
      fd.append('parts_total', String(parts));
      fd.append('total_size', String(size));
      fd.append('part', it.file.slice(start, end), it.file.name || 'part');
      var base = typeof window.API === 'string' ? window.API : adminURL('/api');
      return fetch(base + '/files/upload', { method: 'POST', credentials: 'same-origin', body: fd }).then(function (res) {
        return res.text().then(function (t) {
          var env = {};
          try { env = JSON.parse(t) || {}; } catch (_) { env = {}; }
          if (res.status < 200 || res.status >= 300) throw new Error(env.msg || '请求失败');
          if (env.data && env.data.upload_id) state.id = env.data.upload_id;
          state.done += end - start;
          reportBytes(job, it, state.done, i + 1, parts);
          return true;
        });
      }).catch(function (e) {
        if (attempt >= 3) throw e;
        return delay(500 * attempt).then(once);
      });
    }
    return once();
  }

  function runFile(job, it) {
    if (isCanceled(job)) return Promise.resolve();
    var size = it.file.size || 0;
    var parts = Math.max(1, Math.ceil(size / PART));
    var st = { id: '', done: 0, failed: false };
    reportBytes(job, it, 0, 1, parts);
    function partFailed() {
      st.failed = true;
      if (!job.lastError) job.lastError = '分片上传失败';
      job.lastFailedName = it.name;
    }
    return sendPart(job, it, st, 0, parts).then(function (ok) {
      if (!ok) return;
      var nextPart = 1;
      function sender() {
        if (isCanceled(job) || nextPart >= parts) return Promise.resolve();
        var i = nextPart++;
        return sendPart(job, it, st, i, parts).then(function (ok2) { if (ok2) return sender(); }, function () { partFailed(); });
      }
      var senders = [];
      for (var k = 0; k < Math.min(PART_SENDERS, parts - 1); k++) senders.push(sender());
      return Promise.all(senders);
    }, function () { partFailed(); }).then(function () {
      if (isCanceled(job) || st.failed) {
        cancelSession(st.id);
        finishItem(job, it, job.canceled ? 'canceled' : 'failed');
        return;
      }
      return finishRoute(st.id, job.conflictAction || '').then(function (r) {
        if (r && r.conflict) return resolveConflict(job, st.id, r);
        return r && r.skipped ? 'skipped' : 'ok';
      }).then(function (o) { finishItem(job, it, o); });
    }).catch(function (e) {
      cancelSession(st.id);
      if (!job.canceled) job.lastError = errText(e);
      if (job.active.has(it.key)) finishItem(job, it, job.canceled ? 'canceled' : 'failed');
    });
  }

  function endUpload(job) {
    // The listing that the broadcast brings writes its own status; the summary comes after it.
    return fmRefreshAffected([job.targetDir]).catch(function () { return null; }).then(function () { return showUploadEnd(job); });
  }
  function showUploadEnd(job) {
    var pct = job.totalBytes > 0 ? job.processedBytes / job.totalBytes * 100 : job.totalFiles ? job.processedFiles / job.totalFiles * 100 : 100;
    var text = job.canceled ? '上传已取消' : job.failedFiles ? '上传完成，但有失败' : '上传完成';
    text += ' · 成功 ' + job.successFiles + ' 个';
    if (job.skippedFiles) text += ' · 跳过 ' + job.skippedFiles + ' 个';
    if (job.failedFiles) text += ' · 失败 ' + job.failedFiles + ' 个';
    if (job.canceled) text += ' · 已取消';
    text += ' · ' + fmFmtSize(job.completedBytes) + '/' + fmFmtSize(job.totalBytes) + ' · ' + Math.round(pct) + '%';
    if (alive(job.window)) setFmStatus(text, pct, job.window);
    job.final = true;
    if (job.timer) { clearTimeout(job.timer); job.timer = null; }
    var state = job.canceled ? 'canceled' : job.failedFiles ? 'failed' : 'success';
    var error = state === 'failed' ? (job.lastError || (job.lastFailedName ? '上传失败：' + job.lastFailedName : '上传失败')) : '';
    var tc = TC();
    var fin = Promise.resolve();
    if (job.taskId && tc) {
      fin = (job.sending || Promise.resolve()).then(function () {
        return tc.update(job.taskId, Object.assign({}, job.patch || {}, { state: state, current: taskCurrent(job, true), subtitle: job.targetDir, error: error }));
      }).catch(function () { return null; });
    }
    if (job.failedFiles && D()) {
      var h = job.hostWindow && document.body.contains(job.hostWindow) ? { host: job.hostWindow } : { global: true };
      D().alert(error, '上传失败', h);
    }
    return fin.then(function () { return job; });
  }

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

  window.VornaFilesRuntime = {
    defaultWindowId: function () { return 'files:new:' + Date.now().toString(36) + ':' + (++M.counter).toString(36); },
    createContent: createContent, attach: attach, activate: activate, resize: resizeAll, detach: detach,
    renderOpenList: renderFmOpenList,
    // for tests and other modules: read-only views of the module state
    state: function (w) { return resolve(w); },
    clipboard: function () { return { op: M.clipboard.op, paths: M.clipboard.paths.slice() }; },
  };
  Object.assign(window, {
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
