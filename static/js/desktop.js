/* Vorna desktop: the application registry and the menu registry that every later page
   script fills, the context-menu widget, and `Desktop`, the browser's owner of the
   desktop layout: the model and its saving, the icon grid, folders, pins, renaming,
   deleting and dragging icons.

   Loaded before the window manager and every application script, so the registries
   exist when they register. The layout lives on the server (GET/POST /desktop, through
   DesktopLayoutStore); a server without that route answers 404, and the desktop then
   keeps its layout in memory for the life of the page. */
'use strict';

/* ------------------------------------------------------------------ application registry */

var AppRegistry = (function () {
  var apps = new Map();
  var collator = null;
  try { collator = new Intl.Collator('zh-CN'); } catch (_) { collator = null; }

  function compareNames(a, b) {
    var x = String(a || '');
    var y = String(b || '');
    return collator ? collator.compare(x, y) : (x < y ? -1 : x > y ? 1 : 0);
  }

  function register(def) {
    if (!def || !def.id || !def.name) throw new Error('Desktop app requires id and name');
    var id = String(def.id);
    if (apps.has(id)) throw new Error('Duplicate desktop app: ' + id);
    var rec = Object.assign({
      type: 'system', order: 100, description: '', icon: '', color: '#58a6ff', window: {}, contextMenu: null,
    }, def);
    rec.id = id;
    if (typeof rec.order !== 'number' || !isFinite(rec.order)) rec.order = 100;
    Object.freeze(rec);
    apps.set(id, rec);
    return rec;
  }

  return {
    register: register,
    unregister: function (id) { return apps.delete(String(id)); },
    get: function (id) { return apps.get(String(id)) || null; },
    has: function (id) { return apps.has(String(id)); },
    list: function () {
      return Array.from(apps.values()).sort(function (a, b) {
        return (a.order - b.order) || compareNames(a.name, b.name);
      });
    },
  };
})();

/* ------------------------------------------------------------------ menu registry */

var DesktopMenuRegistry = (function () {
  var entries = new Map();
  var sequence = 0;
  var TARGETS = ['desktop', 'item', '*'];

  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

  function register(c) {
    if (!c || !c.id) throw new Error('Desktop menu contribution requires id');
    if (TARGETS.indexOf(c.target) < 0) throw new Error('Unsupported desktop menu target: ' + c.target);
    if (c.items === null || c.items === undefined) throw new Error('Desktop menu contribution requires items');
    if (entries.has(c.id)) throw new Error('Duplicate desktop menu contribution: ' + c.id);
    var stored = Object.assign({}, c, { order: typeof c.order === 'number' && isFinite(c.order) ? c.order : 100, sequence: ++sequence });
    entries.set(c.id, stored);
    return stored;
  }

  function sortProviders(list) {
    return list.sort(function (a, b) { return (a.order - b.order) || (a.sequence - b.sequence); });
  }

  function list(target) {
    var out = [];
    entries.forEach(function (e) {
      if (!target || e.target === target || e.target === '*') out.push(Object.assign({}, e));
    });
    return sortProviders(out);
  }

  function value(v, context) {
    return typeof v === 'function' ? v(context) : v;
  }

  function matches(e, context) {
    var def = context && context.definition;
    if (e.appId !== undefined && e.appId !== null && e.appId !== '') {
      if (!def || def.id !== e.appId) return false;
    }
    if (e.appType !== undefined && e.appType !== null && e.appType !== '') {
      if (!def || def.type !== e.appType) return false;
    }
    if (typeof e.match === 'function' && !e.match(context)) return false;
    return true;
  }

  // The application's own menu as one more provider (it sorts after registered
  // contributions of equal order).
  function appProvider(target, context) {
    var def = context && context.definition;
    var cm = def && def.contextMenu;
    if (!cm) return null;
    var items = null;
    var order = 100;
    if (Array.isArray(cm) || typeof cm === 'function') {
      if (target !== 'item') return null;
      items = cm;
    } else if (typeof cm === 'object') {
      if (cm[target] !== undefined && cm[target] !== null) items = cm[target];
      else if (target === 'item' && cm.items !== undefined && cm.items !== null) items = cm.items;
      if (typeof cm.order === 'number' && isFinite(cm.order)) order = cm.order;
    }
    if (!items) return null;
    return { id: 'app:' + def.id, order: order, sequence: Infinity, items: items };
  }

  function stableByOrder(items) {
    return items.map(function (e, i) { return { e: e, i: i }; })
      .sort(function (a, b) { return (num(a.e && a.e.order) - num(b.e && b.e.order)) || (a.i - b.i); })
      .map(function (x) { return x.e; });
  }

  function finish(list, context) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      if (!e) continue;
      if (e.separator) {
        if (out.length && !out[out.length - 1].separator) out.push({ separator: true });
        continue;
      }
      var label = value(e.label, context);
      if (label === null || label === undefined || label === '') continue;
      var entry = Object.assign({}, e, { label: String(label) });
      entry.disabled = !!value(e.disabled, context);
      entry.danger = !!value(e.danger, context);
      delete entry.children;
      if (e.children) {
        var kids = value(e.children, context);
        kids = Array.isArray(kids) ? finish(stableByOrder(kids.slice()), context) : [];
        if (kids.length) entry.children = kids;
      }
      out.push(entry);
    }
    while (out.length && out[out.length - 1].separator) out.pop();
    return out;
  }

  function resolve(target, context) {
    var ctx = context || {};
    ctx.target = target;
    var providers = [];
    entries.forEach(function (e) {
      if ((e.target === target || e.target === '*') && matches(e, ctx)) providers.push(e);
    });
    var own = appProvider(target, ctx);
    if (own) providers.push(own);
    sortProviders(providers);
    var joined = [];
    providers.forEach(function (p) {
      var items;
      try {
        items = value(p.items, ctx);
      } catch (e) {
        console.error('[desktop-menu] ' + p.id, e);
        return;
      }
      if (!Array.isArray(items) || !items.length) return;
      if (joined.length && !joined[joined.length - 1].separator) joined.push({ separator: true });
      stableByOrder(items.slice()).forEach(function (it) { joined.push(it); });
    });
    return finish(joined, ctx);
  }

  return {
    register: register,
    unregister: function (id) { return entries.delete(id); },
    list: list,
    resolve: resolve,
  };
})();

/* ------------------------------------------------------------------ context-menu widget */

// One instance lives in the desktop; menus are built from resolved entry lists.
function createDesktopContextMenu() {
  var GAP = 6;
  var root = null;
  var context = null;
  var leaveTimers = new Map();

  function isOpen() { return !!root; }

  function clampInto(v, size, total) {
    var max = total - size - GAP;
    return Math.round(Math.max(GAP, Math.min(v, max)));
  }

  function rows(menu) {
    return Array.prototype.filter.call(menu.children, function (el) {
      return el.classList && el.classList.contains('ctx-item') && !el.disabled;
    });
  }

  function openSubmenus(menu) {
    return Array.prototype.filter.call(menu.querySelectorAll(':scope > .ctx-item > .ctx-submenu'), function (s) { return !s.hidden; });
  }

  function hideSubmenu(sub) {
    if (!sub || sub.hidden) return;
    sub.querySelectorAll('.ctx-submenu').forEach(function (s) { hideSubmenu(s); });
    sub.hidden = true;
    var row = sub.parentElement;
    if (row) row.setAttribute('aria-expanded', 'false');
  }

  function closeSubmenusOf(menu, except) {
    openSubmenus(menu).forEach(function (s) { if (s !== except) hideSubmenu(s); });
  }

  // Closes every open submenu anywhere that is neither an ancestor nor a descendant of sub.
  function closeUnrelated(sub) {
    if (!root) return;
    root.querySelectorAll('.ctx-submenu').forEach(function (s) {
      if (s.hidden || s === sub) return;
      if (s.contains(sub) || sub.contains(s)) return;
      hideSubmenu(s);
    });
  }

  function placeSubmenu(row, sub) {
    sub.hidden = false;
    row.setAttribute('aria-expanded', 'true');
    sub.style.position = 'fixed';
    var r = row.getBoundingClientRect();
    var w = sub.offsetWidth;
    var hgt = sub.offsetHeight;
    var W = window.innerWidth;
    var H = window.innerHeight;
    var left = r.right - 2;
    if (left + w + GAP > W) left = r.left - w + 2;
    left = Math.max(GAP, Math.min(left, W - w - GAP));
    var top = Math.max(GAP, Math.min(r.top - 5, H - hgt - GAP));
    sub.style.left = Math.round(left) + 'px';
    sub.style.top = Math.round(top) + 'px';
  }

  function showSubmenu(row) {
    var sub = row.querySelector(':scope > .ctx-submenu');
    if (!sub) return null;
    closeUnrelated(sub);
    placeSubmenu(row, sub);
    return sub;
  }

  function run(entry) {
    close();
    if (typeof entry.onClick !== 'function') return;
    try {
      var r = entry.onClick(entry, context);
      if (r && typeof r.then === 'function') r.then(null, function (e) { console.error('[desktop-menu]', e); });
    } catch (e) {
      console.error('[desktop-menu]', e);
    }
  }

  function build(entries, sub) {
    var menu = document.createElement('div');
    menu.className = 'ctx-menu desktop-menu' + (sub ? ' ctx-submenu' : '');
    menu.setAttribute('role', 'menu');
    entries.forEach(function (entry) {
      if (entry.separator) {
        var sep = document.createElement('div');
        sep.className = 'ctx-sep';
        sep.setAttribute('role', 'separator');
        menu.appendChild(sep);
        return;
      }
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'ctx-item' + (entry.disabled ? ' disabled' : '') + (entry.danger ? ' danger' : '');
      b.setAttribute('role', 'menuitem');
      b.tabIndex = -1;
      if (entry.disabled) b.disabled = true;
      if (entry.id !== undefined && entry.id !== null) b.dataset.menuId = String(entry.id);
      if (entry.checked === true || entry.checked === false) {
        b.dataset.checked = entry.checked ? 'true' : 'false';
        b.setAttribute('aria-checked', entry.checked ? 'true' : 'false');
      }
      var check = document.createElement('span');
      check.className = 'ctx-check';
      check.textContent = entry.checked === true ? '✓' : '';
      var label = document.createElement('span');
      label.className = 'ctx-label';
      label.textContent = entry.label;
      b.appendChild(check);
      b.appendChild(label);
      if (entry.children && entry.children.length) {
        var arrow = document.createElement('span');
        arrow.className = 'ctx-arrow';
        arrow.textContent = '▸';
        b.appendChild(arrow);
        b.setAttribute('aria-haspopup', 'menu');
        b.setAttribute('aria-expanded', 'false');
        var child = build(entry.children, true);
        child.hidden = true;
        b.appendChild(child);
        b.addEventListener('click', function (ev) {
          if (ev.target.closest('.ctx-submenu') !== null && ev.target.closest('.ctx-item') !== b) return;
          ev.stopPropagation();
          if (b.disabled) return;
          if (child.hidden) showSubmenu(b);
          else hideSubmenu(child);
        });
      } else {
        b.addEventListener('click', function (ev) {
          ev.stopPropagation();
          if (!b.disabled) run(entry);
        });
      }
      b.addEventListener('pointerenter', function () {
        if (b.disabled) {
          closeSubmenusOf(menu);
          return;
        }
        if (entry.children && entry.children.length) showSubmenu(b);
        else closeSubmenusOf(menu);
      });
      menu.appendChild(b);
    });
    menu.addEventListener('pointerleave', function (ev) {
      var to = ev.relatedTarget;
      if (to && menu.contains(to)) return;
      clearTimeout(leaveTimers.get(menu));
      leaveTimers.set(menu, setTimeout(function () {
        leaveTimers.delete(menu);
        closeSubmenusOf(menu);
      }, 140));
    });
    menu.addEventListener('pointerenter', function () {
      clearTimeout(leaveTimers.get(menu));
      leaveTimers.delete(menu);
    });
    return menu;
  }

  function focusRow(row) {
    if (row) {
      try { row.focus({ preventScroll: true }); } catch (_) { /* gone meanwhile */ }
    }
  }

  function onKey(ev) {
    if (!root) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      return;
    }
    var active = document.activeElement;
    if (!active || !root.contains(active)) {
      if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp' && ev.key !== 'Home' && ev.key !== 'End' && ev.key !== 'Tab') return;
      active = null;
    }
    var menu = active ? active.closest('.ctx-menu') : root;
    var list = rows(menu);
    var i = active ? list.indexOf(active) : -1;
    var handled = true;
    switch (ev.key) {
      case 'ArrowDown':
        focusRow(list.length ? list[i < 0 ? 0 : (i + 1) % list.length] : null);
        break;
      case 'ArrowUp':
        focusRow(list.length ? list[i < 0 ? 0 : (i - 1 + list.length) % list.length] : null);
        break;
      case 'Home':
        focusRow(list[0]);
        break;
      case 'End':
        focusRow(list[list.length - 1]);
        break;
      case 'ArrowRight':
        if (active && active.getAttribute('aria-haspopup') === 'menu') {
          var sub = showSubmenu(active);
          if (sub) focusRow(rows(sub)[0]);
        }
        break;
      case 'ArrowLeft':
        if (menu.classList.contains('ctx-submenu')) {
          var parentRow = menu.parentElement;
          hideSubmenu(menu);
          focusRow(parentRow);
        }
        break;
      case 'Tab':
        close();
        break;
      default:
        handled = false;
    }
    if (handled) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  }

  function onPointerDown(ev) {
    if (!root) return;
    var t = ev.target;
    if (t && t.closest && t.closest('.desktop-menu')) return;
    close();
  }

  function open(x, y, entries, ctx) {
    close();
    if (!Array.isArray(entries) || !entries.length) return null;
    context = ctx || null;
    root = build(entries, false);
    root.style.visibility = 'hidden';
    root.style.left = '0px';
    root.style.top = '0px';
    document.body.appendChild(root);
    var w = root.offsetWidth;
    var hgt = root.offsetHeight;
    var px = typeof x === 'number' && isFinite(x) ? x : GAP;
    var py = typeof y === 'number' && isFinite(y) ? y : GAP;
    if (px + w + GAP > window.innerWidth) px = window.innerWidth - w - GAP;
    if (py + hgt + GAP > window.innerHeight) py = window.innerHeight - hgt - GAP;
    root.style.left = Math.round(Math.max(GAP, px)) + 'px';
    root.style.top = Math.round(Math.max(GAP, py)) + 'px';
    root.style.visibility = '';
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', onKey, true);
    focusRow(rows(root)[0]);
    return root;
  }

  function close() {
    if (!root) return;
    leaveTimers.forEach(function (t) { clearTimeout(t); });
    leaveTimers.clear();
    document.removeEventListener('pointerdown', onPointerDown, true);
    document.removeEventListener('keydown', onKey, true);
    if (root.parentNode) root.parentNode.removeChild(root);
    root = null;
    context = null;
  }

  return { open: open, close: close, isOpen: isOpen, element: function () { return root; } };
}

/* ------------------------------------------------------------------ layout store adapter */

// The desktop layout on the server. `load` answers {stored: true, desktop} from the
// route, or {stored: false} when this server has no layout store (404), so the
// desktop keeps its layout in memory; any other failure rejects.
var DesktopLayoutStore = (function () {
  var absent = false;

  function missing(err) { return !!err && err.status === 404; }

  function load() {
    if (typeof window.api !== 'function') return Promise.resolve({ stored: false });
    return window.api('/desktop').then(function (data) {
      absent = false;
      if (!data || typeof data.desktop !== 'object' || data.desktop === null || Array.isArray(data.desktop)) {
        throw new Error('invalid desktop response');
      }
      return { stored: true, desktop: data.desktop };
    }, function (err) {
      if (missing(err)) {
        absent = true;
        return { stored: false };
      }
      throw err;
    });
  }

  function save(desktop) {
    if (absent || typeof window.api !== 'function') return Promise.resolve(false);
    return window.api('/desktop', 'POST', { desktop: desktop }).then(function () { return true; }, function (err) {
      if (missing(err)) {
        absent = true;
        return false;
      }
      throw err;
    });
  }

  return { load: load, save: save, available: function () { return !absent; } };
})();

/* ------------------------------------------------------------------ desktop */

// `Desktop` holds the one in-memory copy of the layout. Every change goes through
// `mutate`, which re-normalises the model, redraws the icons, announces
// `desktop:change` and saves the whole layout 320 ms later (one load and one save
// request at a time; failed saves retry after 1, 2, 4, 8, 16, then every 30 s; a layout
// the server refuses is not sent again). The icons sit on a grid of fixed cells filled
// column by column; desktop icons and the items of folder windows share one drag flow
// that previews what a drop would do and carries it out on release.
var Desktop = (function () {
  var ICON_SIZES = ['xsmall', 'small', 'medium', 'large', 'xlarge'];
  var SIZE_METRICS = {
    xsmall: { cell: 69, art: 36, glyph: 18, row: 78 },
    small: { cell: 88, art: 48, glyph: 24, row: 92 },
    medium: { cell: 104, art: 58, glyph: 29, row: 104 },
    large: { cell: 120, art: 68, glyph: 34, row: 116 },
    xlarge: { cell: 139, art: 80, glyph: 40, row: 130 },
  };
  var PAD_X = 18;
  var PAD_Y = 22;
  var CELL_GAP = 10;
  var GRID_LIMIT = 20000;
  var SNAPS = ['left', 'right', 'top-left', 'top-right', 'bottom-left', 'bottom-right'];
  var PERSIST_DELAY_MS = 320;
  var RESIZE_DELAY_MS = 140;
  var DRAG_THRESHOLD = 4;
  var CLICK_SWALLOW_MS = 1000;
  var DEFAULT_COLOR = '#58a6ff';
  var FOLDER_COLOR = '#d29922';
  var FOLDER_NAME = '新建文件夹';
  var NAME_LIMIT = 200;
  var BUILTIN_WALLPAPERS = ['wallpaper-1', 'wallpaper-2', 'wallpaper-3', 'wallpaper-4', 'wallpaper-5', 'wallpaper-6'];
  var USER_WALLPAPER = /^user-[0-9a-f]{16}$/;
  var AUTO_ICON_ASSET = /^[0-9a-f]{64}\.(ico|png|jpg|jpeg|webp|svg)$/;
  var IMAGE_MODES = ['default', 'upload', 'url', 'auto'];
  var SAFE_COLOR = /^[#a-zA-Z0-9(),.%\s-]{1,64}$/;

  function glyph(body) {
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" ' +
      'stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }
  var FOLDER_PATH = '<path d="M3.5 7.2a2 2 0 0 1 2-2h3.8l2 2.3h7.2a2 2 0 0 1 2 2v7.8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>';
  var GLYPHS = {
    generic: glyph('<rect x="4" y="4" width="16" height="16" rx="2.5"/><path d="M8 9h8M8 12h8M8 15h5"/>'),
    fnos: glyph('<rect x="4" y="4" width="7" height="7" rx="1.6"/><rect x="13" y="4" width="7" height="7" rx="1.6"/>' +
      '<rect x="4" y="13" width="7" height="7" rx="1.6"/><rect x="13" y="13" width="7" height="7" rx="1.6"/>'),
    folder: glyph(FOLDER_PATH),
    fileShortcut: glyph('<path d="M13.5 3.5h-6a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h9a2 2 0 0 0 2-2V8.5z"/><path d="M13.5 3.5v5h5"/>' +
      '<path d="M9.5 16.5l4-4M10.5 12.5h3v3"/>'),
    folderShortcut: glyph(FOLDER_PATH + '<path d="M9.5 16l4-4M10.5 12h3v3"/>'),
  };

  function emptyLayout() {
    return {
      version: 11, icon_size: 'medium', auto_arrange: false,
      wallpaper: 'wallpaper-4', wallpaper_id: 'wallpaper-4', wallpaper_source: 'builtin', wallpaper_user_directory: '',
      wallpaper_rotation_enabled: false, wallpaper_rotation_minutes: 30, wallpaper_last_rotated_at: '',
      monitor_enabled: true, pins: [], items: {}, order: { root: [] }, windows: {},
    };
  }

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function num(v, d) { return typeof v === 'number' && isFinite(v) ? v : d; }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function sizeOf(v) { return ICON_SIZES.indexOf(v) >= 0 ? v : 'medium'; }
  function minutesOf(v) { return typeof v === 'number' && isFinite(v) ? Math.min(1440, Math.max(1, Math.round(v))) : 30; }
  function clipName(v) { return Array.from(String(v)).slice(0, NAME_LIMIT).join(''); }
  function slotKey(p) { return Math.round(p.x) + ':' + Math.round(p.y); }

  function escapeHTML(v) {
    return String(v === undefined || v === null ? '' : v).replace(/&/g, '&amp;').replace(/</g, '&lt;')
      .replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function colorOf(item) {
    var c = item && typeof item.color === 'string' ? item.color.trim() : '';
    return c && SAFE_COLOR.test(c) ? c : DEFAULT_COLOR;
  }

  // Icon markup kept in a layout comes from whoever wrote that layout (another
  // instance's desktop, too): only drawing elements survive, never scripts or handlers.
  var SAFE_TAGS = ['svg', 'g', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'defs', 'lineargradient',
    'radialgradient', 'stop', 'title', 'span', 'img', 'i', 'b', 'strong', 'em'];
  var safeCache = new Map();
  function safeMarkup(html) {
    var key = String(html || '');
    if (safeCache.has(key)) return safeCache.get(key);
    var tpl = document.createElement('template');
    tpl.innerHTML = key;
    (function clean(node) {
      Array.prototype.slice.call(node.children).forEach(function (el) {
        if (SAFE_TAGS.indexOf(el.localName.toLowerCase()) < 0) {
          el.remove();
          return;
        }
        Array.prototype.slice.call(el.attributes).forEach(function (a) {
          var n = a.name.toLowerCase();
          var v = a.value.trim();
          if (n.indexOf('on') === 0 || (n === 'style' && /url\s*\(|expression/i.test(v)) ||
              ((n === 'href' || n === 'xlink:href' || n === 'src') && !/^(https?:\/\/|\/(?!\/)|data:image\/(png|jpeg|gif|webp);)/i.test(v))) {
            el.removeAttribute(a.name);
          }
        });
        clean(el);
      });
    })(tpl.content);
    var out = tpl.innerHTML;
    if (safeCache.size > 200) safeCache.clear();
    safeCache.set(key, out);
    return out;
  }

  function geometryRecord(g) {
    if (!isObject(g)) return null;
    var w = num(g.width, 0);
    var hgt = num(g.height, 0);
    if (!(w > 0) || !(hgt > 0)) return null;
    return {
      left: num(g.left, 0), top: num(g.top, 0), width: w, height: hgt,
      maximized: g.maximized === true, snap: typeof g.snap === 'string' ? g.snap : '',
    };
  }

  var d = {
    initialized: false,
    loaded: false,
    loading: null,
    loadError: null,
    layoutStored: false,
    pending: [],
    config: emptyLayout(),
    root: null,
    stage: null,
    iconLayer: null,
    menu: null,
    persistTimer: null,
    persistDirty: false,
    persistInFlight: null,
    persistRetryTimer: null,
    persistRetryCount: 0,
    refusedStreak: 0,
    selected: new Set(),
    iconSize: 'medium',
    iconsHidden: false,
    items: new Map(),
    elements: new Map(),
    dragState: null,
    dropPreview: null,
    wallpaperPayload: null,
    wallpaperError: '',
    fnosApps: null,
    ICON_SIZES: ICON_SIZES.slice(),
    GLYPHS: GLYPHS,
  };

  function emit(name, detail) {
    try {
      window.dispatchEvent(new CustomEvent(name, { detail: detail }));
    } catch (e) {
      console.error('[desktop] ' + name, e);
    }
  }

  function hook(name) {
    if (typeof d[name] !== 'function') return undefined;
    try {
      return d[name].apply(d, Array.prototype.slice.call(arguments, 1));
    } catch (e) {
      console.error('[desktop] ' + name, e);
      return undefined;
    }
  }

  d.escape = escapeHTML;
  d.emitChange = function () { emit('desktop:change', { config: d.config }); };

  function fnosSupported() {
    return !(window.VornaRuntime && window.VornaRuntime.fnosSupported === false);
  }

  /* --- adopting a stored layout --- */

  function adoptItem(key, raw) {
    var pos = isObject(raw.position) ? raw.position : {};
    var links = Array.isArray(raw.links) ? raw.links.filter(isObject).map(function (l) {
      return { id: str(l.id), name: str(l.name), url: str(l.url), openMode: l.openMode === 'new-tab' ? 'new-tab' : 'in-app' };
    }) : [];
    return {
      id: str(raw.id) || key,
      type: str(raw.type) || 'app',
      appId: str(raw.appId),
      name: str(raw.name),
      icon: str(raw.icon),
      color: str(raw.color),
      imageMode: str(raw.imageMode) || 'default',
      imageUrl: str(raw.imageUrl),
      imageAsset: str(raw.imageAsset),
      autoIconAsset: str(raw.autoIconAsset),
      autoIconSource: str(raw.autoIconSource),
      links: links,
      position: { x: num(pos.x, 0), y: num(pos.y, 0) },
      parentId: typeof raw.parentId === 'string' && raw.parentId ? raw.parentId : null,
      hidden: raw.hidden === true,
      metadata: isObject(raw.metadata) ? Object.assign({}, raw.metadata) : {},
    };
  }

  function adopt(s) {
    var c = emptyLayout();
    c.version = num(s.version, 11);
    c.icon_size = sizeOf(s.icon_size);
    c.auto_arrange = s.auto_arrange === true;
    c.wallpaper_rotation_enabled = s.wallpaper_rotation_enabled === true;
    var wp = (str(s.wallpaper_id).trim() || str(s.wallpaper).trim() || 'wallpaper-4').toLowerCase();
    c.wallpaper = wp;
    c.wallpaper_id = wp;
    c.wallpaper_source = s.wallpaper_source === 'user' || USER_WALLPAPER.test(wp) ? 'user' : 'builtin';
    c.wallpaper_user_directory = str(s.wallpaper_user_directory).trim();
    c.wallpaper_rotation_minutes = minutesOf(s.wallpaper_rotation_minutes);
    c.wallpaper_last_rotated_at = str(s.wallpaper_last_rotated_at);
    c.monitor_enabled = s.monitor_enabled !== false;
    c.pins = Array.isArray(s.pins) ? s.pins.slice() : [];
    if (isObject(s.items)) {
      Object.keys(s.items).forEach(function (k) {
        if (isObject(s.items[k])) c.items[k] = adoptItem(k, s.items[k]);
      });
    }
    if (isObject(s.order)) {
      Object.keys(s.order).forEach(function (k) {
        if (Array.isArray(s.order[k])) c.order[k] = s.order[k].slice();
      });
    }
    if (!Array.isArray(c.order.root)) c.order.root = [];
    if (isObject(s.windows)) {
      Object.keys(s.windows).forEach(function (k) {
        var g = geometryRecord(s.windows[k]);
        if (g) c.windows[k] = g;
      });
    }
    return c;
  }

  /* --- normalising the model --- */

  // Image addresses stored under the default admin prefix (or under this page's base)
  // follow the admin entry wherever it is configured now.
  function rebaseImageURL(raw) {
    var v = String(raw || '').trim();
    var base = window.VORNA_ADMIN_BASE || '/@admin';
    if (/^https?:\/\//i.test(v)) {
      try {
        var u = new URL(v);
        var path = u.pathname;
        if (path.indexOf('/@admin/api/') === 0 || (base && path.indexOf(base + '/api/') === 0)) v = path + u.search;
      } catch (_) { /* not an address: kept as it is */ }
    }
    if (v.charAt(0) === '/' && v.charAt(1) !== '/' && base !== '/@admin' && v.indexOf('/@admin/api/') === 0) {
      v = base + '/api/' + v.slice('/@admin/api/'.length);
    }
    return v;
  }

  function knownWallpaper(id) {
    if (BUILTIN_WALLPAPERS.indexOf(id) >= 0) return true;
    if (!USER_WALLPAPER.test(id)) return false;
    // Until a wallpaper list has been read, a well-formed user choice is kept: a missing
    // list must not reset the administrator's wallpaper.
    var st = d.wallpaperPayload;
    if (!st || !Array.isArray(st.wallpapers)) return true;
    // The server's first scan has not finished: its empty list says nothing yet.
    if (!(st.scan && st.scan.scanned_at)) return true;
    return st.wallpapers.some(function (w) { return w && String(w.id || '').toLowerCase() === id; });
  }

  function removeFromLists(c, id) {
    Object.keys(c.order).forEach(function (k) {
      var list = c.order[k];
      if (!Array.isArray(list)) return;
      var i = list.indexOf(id);
      if (i < 0) return;
      c.order[k] = list.filter(function (x) { return x !== id; });
    });
  }

  function listKeyOf(c, it) {
    return it.parentId && c.items[it.parentId] ? it.parentId : 'root';
  }

  d.normalize = function () {
    var c = d.config;
    var changed = false;
    function set(obj, key, value) {
      if (obj[key] !== value) {
        obj[key] = value;
        changed = true;
      }
    }
    // 1. containers
    if (!isObject(c.items)) { c.items = {}; changed = true; }
    if (!isObject(c.order)) { c.order = {}; changed = true; }
    if (!Array.isArray(c.order.root)) { c.order.root = []; changed = true; }
    if (!isObject(c.windows)) { c.windows = {}; changed = true; }
    if (!Array.isArray(c.pins)) { c.pins = []; changed = true; }
    if (typeof c.wallpaper_user_directory !== 'string') set(c, 'wallpaper_user_directory', '');
    if (typeof c.auto_arrange !== 'boolean') set(c, 'auto_arrange', false);
    if (ICON_SIZES.indexOf(c.icon_size) < 0) set(c, 'icon_size', 'medium');
    Object.keys(c.windows).forEach(function (k) {
      if (!geometryRecord(c.windows[k])) {
        delete c.windows[k];
        changed = true;
      }
    });
    // 2. wallpaper
    var wp = str(c.wallpaper).trim().toLowerCase();
    if (!knownWallpaper(wp)) wp = 'wallpaper-4';
    set(c, 'wallpaper', wp);
    set(c, 'wallpaper_id', wp);
    set(c, 'wallpaper_source', USER_WALLPAPER.test(wp) ? 'user' : 'builtin');
    set(c, 'wallpaper_rotation_minutes', minutesOf(c.wallpaper_rotation_minutes));
    if (typeof c.wallpaper_rotation_enabled !== 'boolean') set(c, 'wallpaper_rotation_enabled', false);
    // 3. items
    Object.keys(c.items).forEach(function (k) {
      var it = c.items[k];
      if (!isObject(it)) {
        delete c.items[k];
        changed = true;
        return;
      }
      if (!it.id) set(it, 'id', k);
      var mode = str(it.imageMode).toLowerCase();
      set(it, 'imageMode', IMAGE_MODES.indexOf(mode) >= 0 ? mode : 'default');
      set(it, 'imageUrl', rebaseImageURL(str(it.imageUrl)));
      set(it, 'imageAsset', str(it.imageAsset));
      set(it, 'autoIconAsset', str(it.autoIconAsset).trim());
      set(it, 'autoIconSource', str(it.autoIconSource).trim());
      if (it.imageMode === 'auto') {
        if (it.autoIconAsset && !AUTO_ICON_ASSET.test(it.autoIconAsset)) set(it, 'autoIconAsset', '');
        if (Array.from(it.autoIconSource).length > 64) set(it, 'autoIconSource', '');
        set(it, 'imageUrl', '');
        set(it, 'imageAsset', '');
      } else {
        set(it, 'autoIconAsset', '');
        set(it, 'autoIconSource', '');
      }
      if (!Array.isArray(it.links)) { it.links = []; changed = true; }
      var links = it.type === 'custom-icon' ? it.links.filter(isObject).map(function (l) {
        return { id: String(l.id === undefined || l.id === null ? '' : l.id), name: String(l.name === undefined || l.name === null ? '' : l.name),
          url: str(l.url).trim(), openMode: l.openMode === 'new-tab' ? 'new-tab' : 'in-app' };
      }) : [];
      if (JSON.stringify(links) !== JSON.stringify(it.links)) { it.links = links; changed = true; }
      var p = isObject(it.position) ? it.position : {};
      var pos = { x: num(p.x, 0), y: num(p.y, 0) };
      if (!isObject(it.position) || it.position.x !== pos.x || it.position.y !== pos.y) { it.position = pos; changed = true; }
      if (typeof it.parentId !== 'string' || !it.parentId) set(it, 'parentId', null);
      if (typeof it.hidden !== 'boolean') set(it, 'hidden', it.hidden === true);
      if (!isObject(it.metadata)) { it.metadata = {}; changed = true; }
      if (it.type === 'folder' && !Array.isArray(c.order[it.id])) { c.order[it.id] = []; changed = true; }
    });
    // 4. order lists keep each id once, in the list where it belongs
    var placed = {};
    Object.keys(c.order).forEach(function (k) {
      var list = c.order[k];
      if (!Array.isArray(list)) {
        delete c.order[k];
        changed = true;
        return;
      }
      var kept = list.filter(function (id) {
        var it = c.items[id];
        if (!it || placed[id] || listKeyOf(c, it) !== k) return false;
        placed[id] = true;
        return true;
      });
      if (kept.length !== list.length) { c.order[k] = kept; changed = true; }
    });
    if (!Array.isArray(c.order.root)) c.order.root = [];
    // 5. every item not placed joins its list
    Object.keys(c.items).forEach(function (id) {
      if (placed[id]) return;
      var key = listKeyOf(c, c.items[id]);
      if (!Array.isArray(c.order[key])) c.order[key] = [];
      c.order[key].push(id);
      placed[id] = true;
      changed = true;
    });
    // 6. only folders hold items, and folders never nest
    Object.keys(c.items).forEach(function (id) {
      var it = c.items[id];
      var parent = it.parentId ? c.items[it.parentId] : null;
      if (it.parentId && parent && parent.type === 'folder' && it.type !== 'folder') return;
      if (it.parentId) set(it, 'parentId', null);
      if (c.order.root.indexOf(id) >= 0) return;
      removeFromLists(c, id);
      c.order.root.push(id);
      changed = true;
    });
    // 7. pins
    var seen = {};
    var pins = c.pins.map(function (p) { return String(p === undefined || p === null ? '' : p).trim(); }).filter(function (p) {
      if (!p || seen[p]) return false;
      seen[p] = true;
      return p.indexOf('item:') !== 0 || !!c.items[p.slice(5)];
    });
    if (pins.length !== c.pins.length || pins.some(function (p, i) { return p !== c.pins[i]; })) { c.pins = pins; changed = true; }
    // 8. root positions follow the current screen
    if (normalizeRootLayout()) changed = true;
    return changed;
  };

  /* --- the grid --- */

  function metricsFor(size) {
    var m = SIZE_METRICS[sizeOf(size)];
    return {
      cell: m.cell, art: m.art, glyph: m.glyph, row: m.row,
      stepX: m.cell + CELL_GAP, stepY: m.row + CELL_GAP, padX: PAD_X, padY: PAD_Y,
    };
  }

  d.metrics = function () { return metricsFor(d.config.icon_size); };

  function stageSize() {
    var s = d.stage;
    return { w: Math.max(1, s ? s.clientWidth : 1), h: Math.max(1, s ? s.clientHeight : 1) };
  }

  // A hidden desktop (the tab workspace, before the first showing) has no size; the
  // positions wait for the next drawing instead of collapsing into one column.
  function stageReady() {
    return !!d.stage && d.stage.clientWidth > 0 && d.stage.clientHeight > 0;
  }

  d.rootGridBounds = function () {
    var m = d.metrics();
    var s = stageSize();
    var maxColumn = Math.max(0, Math.floor((s.w - PAD_X - m.cell - PAD_X) / m.stepX));
    var u = Math.max(0, Math.floor((s.h - PAD_Y - m.row) / m.stepY));
    var maxRow = u;
    var compressed = false;
    if (PAD_Y + (u + 1) * m.stepY - CELL_GAP + m.row <= s.h + 0.01) {
      maxRow = u + 1;
      compressed = true;
    }
    var b = { maxColumn: maxColumn, maxRow: maxRow, lastRowCompressed: compressed, maxX: PAD_X + maxColumn * m.stepX, maxY: 0 };
    b.maxY = rowY(maxRow, b, m);
    return b;
  };

  function rowY(r, b, m) {
    var y = PAD_Y + r * m.stepY;
    if (b.lastRowCompressed && r > 0 && r === b.maxRow) y -= CELL_GAP;
    return y;
  }

  function nearestRow(y, b, m) {
    var best = 0;
    var bestDist = Infinity;
    for (var r = 0; r <= b.maxRow; r++) {
      var dist = Math.abs(rowY(r, b, m) - y);
      if (dist < bestDist) {
        best = r;
        bestDist = dist;
      }
    }
    return best;
  }

  function gridAt(i, b, m) {
    var per = b.maxRow + 1;
    var col = Math.floor(i / per);
    return { x: PAD_X + col * m.stepX, y: rowY(i % per, b, m) };
  }

  d.gridPosition = function (index) { return gridAt(Math.max(0, Math.floor(index) || 0), d.rootGridBounds(), d.metrics()); };

  d.snapPosition = function (x, y) {
    var m = d.metrics();
    var b = d.rootGridBounds();
    var nx = PAD_X + Math.round((num(x, PAD_X) - PAD_X) / m.stepX) * m.stepX;
    return { x: nx, y: rowY(nearestRow(num(y, PAD_Y), b, m), b, m) };
  };

  d.clampPosition = function (x, y) {
    var b = d.rootGridBounds();
    var nx = typeof x === 'number' && isFinite(x) ? Math.min(Math.max(x, PAD_X), b.maxX) : PAD_X;
    var ny = typeof y === 'number' && isFinite(y) ? Math.min(Math.max(y, PAD_Y), b.maxY) : PAD_Y;
    return { x: nx, y: ny };
  };

  function visibleRoot(it) { return !!it && !it.parentId && it.hidden !== true; }

  function occupiedSlots(c, excludeId) {
    var taken = new Set();
    (c.order && Array.isArray(c.order.root) ? c.order.root : []).forEach(function (id) {
      var it = c.items[id];
      if (id === excludeId || !visibleRoot(it) || !it.position) return;
      taken.add(slotKey(it.position));
    });
    return taken;
  }

  function firstFreeFrom(start, taken, b, m) {
    for (var i = Math.max(0, start); i < GRID_LIMIT; i++) {
      var p = gridAt(i, b, m);
      if (!taken.has(slotKey(p))) return p;
    }
    return gridAt(taken.size, b, m);
  }

  d.freeGridPosition = function (config) {
    return firstFreeFrom(0, occupiedSlots(config || d.config, null), d.rootGridBounds(), d.metrics());
  };

  d.nearestFreeRootPosition = function (position, excludeId) {
    var b = d.rootGridBounds();
    var m = d.metrics();
    var taken = occupiedSlots(d.config, excludeId);
    var px = num(position && position.x, PAD_X);
    var py = num(position && position.y, PAD_Y);
    var best = null;
    var bestDist = Infinity;
    for (var i = 0; i < GRID_LIMIT; i++) {
      var p = gridAt(i, b, m);
      if (taken.has(slotKey(p))) continue;
      var dist = (p.x - px) * (p.x - px) + (p.y - py) * (p.y - py);
      if (dist < bestDist) {
        best = p;
        bestDist = dist;
        if (dist === 0) break;
      }
    }
    return best || gridAt(0, b, m);
  };

  // The visible desktop icons as the eye reads them: column by column, top to bottom.
  function visualOrder(excludeId) {
    var c = d.config;
    var m = d.metrics();
    var seen = {};
    var list = [];
    c.order.root.forEach(function (id) {
      var it = c.items[id];
      if (seen[id] || id === excludeId || !visibleRoot(it)) return;
      seen[id] = true;
      list.push(it);
    });
    return list.map(function (it, i) {
      return { it: it, i: i, col: Math.round((it.position.x - PAD_X) / m.stepX) };
    }).sort(function (a, b) {
      return (a.col - b.col) || (a.it.position.y - b.it.position.y) || (a.it.position.x - b.it.position.x) || (a.i - b.i);
    }).map(function (e) { return e.it; });
  }

  function setPosition(it, p) {
    if (it.position && it.position.x === p.x && it.position.y === p.y) return false;
    it.position = { x: p.x, y: p.y };
    return true;
  }

  function compactRootLayout() {
    var c = d.config;
    var b = d.rootGridBounds();
    var m = d.metrics();
    var changed = false;
    var ordered = visualOrder(null);
    var ids = ordered.map(function (it, i) {
      if (setPosition(it, gridAt(i, b, m))) changed = true;
      return it.id;
    });
    c.order.root.forEach(function (id) {
      if (ids.indexOf(id) < 0 && c.items[id]) ids.push(id);
    });
    if (ids.length !== c.order.root.length || ids.some(function (id, i) { return id !== c.order.root[i]; })) {
      c.order.root = ids;
      changed = true;
    }
    return changed;
  }

  function normalizeRootLayout() {
    if (!stageReady()) return false;
    var c = d.config;
    if (!isObject(c.items) || !isObject(c.order) || !Array.isArray(c.order.root)) return false;
    if (c.auto_arrange === true) return compactRootLayout();
    var b = d.rootGridBounds();
    var m = d.metrics();
    var taken = new Set();
    var changed = false;
    c.order.root.forEach(function (id, i) {
      var it = c.items[id];
      if (!visibleRoot(it)) return;
      var x = Math.max(PAD_X, PAD_X + Math.round((num(it.position.x, PAD_X) - PAD_X) / m.stepX) * m.stepX);
      var p = { x: x, y: rowY(nearestRow(num(it.position.y, PAD_Y), b, m), b, m) };
      if (p.x > b.maxX + 0.01 || taken.has(slotKey(p))) p = firstFreeFrom(i, taken, b, m);
      taken.add(slotKey(p));
      if (setPosition(it, p)) changed = true;
    });
    return changed;
  }

  /* --- icons --- */

  d.fnosItemMetadata = function (item) {
    var f = item && isObject(item.metadata) ? item.metadata.fnos : null;
    return isObject(f) && typeof f.appId === 'string' && f.appId.trim() ? f : null;
  };

  function fnosAppIdOf(item) {
    if (!item) return '';
    if (item.type === 'fnos-app') return item.appId || '';
    var f = d.fnosItemMetadata(item);
    return f ? f.appId.trim() : '';
  }

  function imageMarkup(src, fallback) {
    return '<img class="desktop-icon-image" src="' + escapeHTML(src) + '" alt="" loading="lazy" decoding="async" draggable="false"' +
      ' referrerpolicy="no-referrer" data-fallback-icon="' + escapeHTML(fallback) + '">';
  }

  function imageSource(item) {
    var admin = typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL : function (p) { return '/@admin' + p; };
    if (item.imageMode === 'upload' && item.imageAsset) return admin('/api/desktop/assets/') + encodeURIComponent(item.imageAsset);
    if (item.imageMode === 'url' && item.imageUrl) return item.imageUrl;
    if (item.imageMode === 'auto' && AUTO_ICON_ASSET.test(item.autoIconAsset || '')) return admin('/api/icons/') + encodeURIComponent(item.autoIconAsset);
    return '';
  }

  function systemArt(item) {
    var icons = window.AppIcons;
    var m = icons && typeof icons.markup === 'function' ? icons.markup(item.appId) : '';
    if (m) return m;
    var app = AppRegistry.get(item.appId);
    return app && app.icon ? app.icon : '';
  }

  // What a broken image turns into: the same rules as the icon without its image.
  function fallbackArt(item) {
    if (d.fnosItemMetadata(item) || item.type === 'fnos-app') return GLYPHS.fnos;
    if (item.type === 'system-app') {
      var s = systemArt(item);
      if (s) return s;
    }
    if (item.icon) return safeMarkup(item.icon);
    return GLYPHS.generic;
  }

  function folderChildren(folderId) {
    var c = d.config;
    var list = c.order && Array.isArray(c.order[folderId]) ? c.order[folderId] : [];
    return list.map(function (id) { return c.items[id]; }).filter(function (it) { return it && it.hidden !== true; });
  }

  function folderPreview(folder) {
    var kids = folderChildren(folder.id);
    if (!kids.length) return '<span class="folder-preview empty">' + GLYPHS.folder + '</span>';
    var more = kids.length > 4;
    var html = (more ? kids.slice(0, 3) : kids).map(function (kid) {
      return '<span class="folder-cell" style="--folder-cell-color:' + escapeHTML(colorOf(kid)) + '">' + d.iconArt(kid) + '</span>';
    }).join('');
    if (more) html += '<span class="folder-cell more">+' + (kids.length - 3) + '</span>';
    return '<span class="folder-preview count-' + (more ? 'more' : kids.length) + '">' + html + '</span>';
  }

  d.iconArt = function (item) {
    if (!item) return GLYPHS.generic;
    if (item.type === 'folder') return folderPreview(item);
    if (item.type === 'filesystem-shortcut') {
      return item.metadata && item.metadata.targetType === 'folder' ? GLYPHS.folderShortcut : GLYPHS.fileShortcut;
    }
    var src = imageSource(item);
    if (src) return imageMarkup(src, fallbackArt(item));
    if (d.fnosItemMetadata(item)) return GLYPHS.fnos;
    if (item.type === 'fnos-app') return item.icon ? imageMarkup(item.icon, GLYPHS.fnos) : GLYPHS.fnos;
    if (item.type === 'system-app') {
      var s = systemArt(item);
      if (s) return s;
    }
    if (item.icon) return safeMarkup(item.icon);
    return GLYPHS.generic;
  };

  var gestures = new Map();

  function buildIcon(it) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'desktop-icon';
    b.setAttribute('data-item-id', it.id);
    b.style.left = Math.round(it.position.x) + 'px';
    b.style.top = Math.round(it.position.y) + 'px';
    b.style.setProperty('--desktop-icon-color', colorOf(it));
    b.setAttribute('aria-label', it.name || '');
    b.title = it.name || '';
    b.setAttribute('aria-selected', 'false');
    b.draggable = false;
    b.innerHTML = '<span class="desktop-icon-art" aria-hidden="true">' + d.iconArt(it) + '</span>' +
      '<span class="desktop-icon-label">' + escapeHTML(it.name || '') + '</span>';
    var g = d.bindItemGesture(b, 'root');
    if (g) gestures.set(b, g);
    return b;
  }

  function applySelection() {
    d.elements.forEach(function (el, id) {
      var on = d.selected.has(id);
      el.classList.toggle('selected', on);
      el.setAttribute('aria-selected', on ? 'true' : 'false');
    });
  }

  d.render = function () {
    var layer = d.iconLayer;
    if (!layer) return;
    if (normalizeRootLayout() && d.loaded) d.schedulePersist();
    d.closeMenu();
    var active = document.activeElement;
    var focusId = active && layer.contains(active) ? active.getAttribute('data-item-id') : null;
    gestures.forEach(function (g) { g.destroy(); });
    gestures.clear();
    d.items = new Map();
    d.elements = new Map();
    var c = d.config;
    var frag = document.createDocumentFragment();
    c.order.root.forEach(function (id) {
      var it = c.items[id];
      if (!visibleRoot(it) || d.elements.has(id)) return;
      var el = buildIcon(it);
      d.items.set(id, it);
      d.elements.set(id, el);
      frag.appendChild(el);
    });
    layer.replaceChildren(frag);
    var s = stageSize();
    layer.style.minWidth = s.w + 'px';
    layer.style.minHeight = s.h + 'px';
    layer.classList.toggle('is-hidden', d.iconsHidden);
    d.selected.forEach(function (id) { if (!c.items[id]) d.selected.delete(id); });
    applySelection();
    if (d.dragState) {
      var src = d.elements.get(d.dragState.itemId);
      if (src) src.classList.add('is-drag-source');
      d.dropPreview = null;
    }
    if (focusId && d.elements.has(focusId)) {
      try { d.elements.get(focusId).focus({ preventScroll: true }); } catch (_) { /* gone meanwhile */ }
    }
  };

  /* --- selection, clicks and keys --- */

  d.select = function (item, ev) {
    if (!item) return;
    if (ev && (ev.ctrlKey || ev.metaKey)) {
      if (d.selected.has(item.id)) d.selected.delete(item.id);
      else d.selected.add(item.id);
    } else {
      d.selected = new Set([item.id]);
    }
    applySelection();
  };

  d.selectOnly = function (item) {
    d.selected = new Set(item ? [item.id] : []);
    applySelection();
  };

  d.clearSelection = function () {
    d.selected = new Set();
    applySelection();
    if (d.stage) d.stage.querySelectorAll('.folder-item.selected').forEach(function (el) { el.classList.remove('selected'); });
  };

  d.opensIconOnSingleClick = function () {
    var s = window.VornaSettings;
    try {
      return !!(s && typeof s.get === 'function' && s.get().desktop_icon_open_mode === 'single');
    } catch (_) {
      return false;
    }
  };

  // After a drag, the click (and double click) the release produces is not a click.
  var swallow = { click: 0, dblclick: 0 };
  d.swallowClicks = function () {
    var until = Date.now() + CLICK_SWALLOW_MS;
    swallow.click = until;
    swallow.dblclick = until;
  };
  d.clearSwallowedClicks = function () {
    swallow.click = 0;
    swallow.dblclick = 0;
  };
  d.consumeSwallowedClick = function (kind) {
    var k = kind === 'dblclick' ? 'dblclick' : 'click';
    if (Date.now() < swallow[k]) {
      swallow[k] = 0;
      return true;
    }
    return false;
  };

  function iconOf(ev) {
    var el = ev.target && ev.target.closest ? ev.target.closest('.desktop-icon') : null;
    if (!el || !d.iconLayer.contains(el)) return null;
    var it = d.config.items[el.getAttribute('data-item-id')];
    return it ? { el: el, item: it } : null;
  }

  function inRenameBox(ev) {
    return !!(ev.target && ev.target.closest && ev.target.closest('.desktop-icon-rename'));
  }

  // Keys shared by desktop icons and folder items.
  d.handleItemKey = function (ev, el, item) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      d.open(item);
    } else if (ev.key === 'F2') {
      ev.preventDefault();
      d.beginRename(item.id);
    } else if (ev.key === 'Delete') {
      ev.preventDefault();
      d.confirmDelete(item.id);
    } else if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
      ev.preventDefault();
      var r = el.getBoundingClientRect();
      d.selectOnly(item);
      d.openItemMenu(item, el, r.left + Math.min(24, r.width / 2), r.top + Math.min(28, r.height / 2));
    } else {
      return false;
    }
    return true;
  };

  function bindIconLayer(layer) {
    layer.addEventListener('pointerdown', function (ev) {
      var hit = iconOf(ev);
      if (hit && !inRenameBox(ev)) d.trackItemPointer(ev, hit.el, hit.item.id, 'root');
    });
    layer.addEventListener('click', function (ev) {
      var hit = iconOf(ev);
      if (!hit || inRenameBox(ev)) return;
      if (d.consumeSwallowedClick('click')) return;
      d.select(hit.item, ev);
      if (d.opensIconOnSingleClick() && ev.detail === 1) d.open(hit.item);
    });
    layer.addEventListener('dblclick', function (ev) {
      var hit = iconOf(ev);
      if (!hit || inRenameBox(ev)) return;
      if (d.consumeSwallowedClick('dblclick')) return;
      if (!d.opensIconOnSingleClick()) d.open(hit.item);
    });
    layer.addEventListener('keydown', function (ev) {
      var hit = iconOf(ev);
      if (!hit || inRenameBox(ev)) return;
      if (ev.key === ' ') {
        ev.preventDefault();
        d.select(hit.item, ev);
        return;
      }
      d.handleItemKey(ev, hit.el, hit.item);
    });
    // Space selects on key down; the button must not click on key up as well.
    layer.addEventListener('keyup', function (ev) {
      if (ev.key === ' ' && iconOf(ev) && !inRenameBox(ev)) ev.preventDefault();
    });
    layer.addEventListener('contextmenu', function (ev) {
      var hit = iconOf(ev);
      if (!hit) return;
      var g = gestures.get(hit.el);
      if (g && g.handleContextMenu(ev)) return;
      ev.preventDefault();
      d.selectOnly(hit.item);
      d.openItemMenu(hit.item, hit.el, ev.clientX, ev.clientY);
    });
  }

  // A mouse or pen press on an item: a drag once it has moved 4 px in either direction.
  d.trackItemPointer = function (ev, el, itemId, container) {
    if (ev.button !== 0 || ev.pointerType === 'touch' || d.dragState) return;
    var t = { id: ev.pointerId, x: ev.clientX, y: ev.clientY, dragging: false };
    try { el.setPointerCapture(ev.pointerId); } catch (_) { /* not capturable */ }
    function stop() {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', end);
      el.removeEventListener('pointercancel', end);
      try {
        if (el.hasPointerCapture && el.hasPointerCapture(t.id)) el.releasePointerCapture(t.id);
      } catch (_) { /* the pointer is gone already */ }
    }
    function move(e) {
      if (e.pointerId !== t.id) return;
      if (!t.dragging) {
        if (Math.abs(e.clientX - t.x) < DRAG_THRESHOLD && Math.abs(e.clientY - t.y) < DRAG_THRESHOLD) return;
        var item = d.config.items[itemId];
        if (!item) {
          stop();
          return;
        }
        t.dragging = true;
        d.swallowClicks();
        d.beginDrag(el, item, container, { clientX: t.x, clientY: t.y, pointerId: t.id });
      }
      if (e.cancelable) e.preventDefault();
      d.updateDrag(e);
    }
    function end(e) {
      if (e.pointerId !== t.id) return;
      stop();
      if (!t.dragging) return;
      if (e.type === 'pointercancel') d.clearSwallowedClicks();
      else d.swallowClicks();
      d.endDrag(e);
    }
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
  };

  // Touch: the long-press gesture arms drags and opens the menu.
  d.bindItemGesture = function (el, container) {
    var G = window.VornaGesture;
    if (!G || typeof G.bind !== 'function') return null;
    function itemOf() { return d.config.items[el.getAttribute('data-item-id')] || null; }
    return G.bind(el, {
      suppressClick: function () { d.swallowClicks(); },
      onDragStart: function (ev) {
        var it = itemOf();
        if (it) d.beginDrag(el, it, container, ev);
      },
      onDragMove: function (ev) { d.updateDrag(ev); },
      onDragEnd: function (ev, cancelled) {
        if (cancelled) d.clearSwallowedClicks();
        d.endDrag(ev);
      },
      onMenu: function (x, y) {
        var it = itemOf();
        if (!it) return;
        d.selectOnly(it);
        if (container !== 'root') {
          var grid = el.parentElement;
          if (grid) grid.querySelectorAll('.folder-item').forEach(function (b) { b.classList.toggle('selected', b === el); });
        }
        d.openItemMenu(it, el, x, y);
      },
    });
  };

  /* --- renaming --- */

  function elementOf(id) {
    if (d.elements.has(id)) return d.elements.get(id);
    if (!d.stage) return null;
    var sel = '[data-item-id="' + (window.CSS && CSS.escape ? CSS.escape(id) : id.replace(/["\\]/g, '\\$&')) + '"]';
    return d.stage.querySelector('.desktop-icon' + sel + ', .folder-item' + sel);
  }

  function refreshFolderWindows() {
    var fw = window.FolderWindow;
    if (fw && typeof fw.refresh === 'function') {
      try { fw.refresh(); } catch (e) { console.error('[desktop] folder windows', e); }
    }
  }

  d.beginRename = function (id) {
    var item = d.config.items[id];
    if (!item || item.type === 'system-app' || item.type === 'fnos-app') return false;
    var el = elementOf(id);
    if (!el || el.querySelector('.desktop-icon-rename')) return false;
    var label = el.querySelector('.desktop-icon-label, .folder-item-label');
    if (!label) return false;
    var original = item.name || '';
    var input = document.createElement('input');
    input.type = 'text';
    input.className = 'desktop-icon-rename folder-item-rename';
    input.setAttribute('aria-label', '重命名');
    input.maxLength = NAME_LIMIT;
    input.spellcheck = false;
    input.autocomplete = 'off';
    input.value = original;
    label.replaceWith(input);
    var finished = false;
    function finish(commit) {
      if (finished) return;
      finished = true;
      var next = input.value.trim();
      var current = d.config.items[id];
      var renamed = commit && !!current && next !== '' && next !== current.name;
      label.textContent = renamed ? next : original;
      if (input.parentNode) input.replaceWith(label);
      if (renamed) {
        d.renameItem(id, next);
      } else {
        d.render();
        d.emitChange();
      }
      refreshFolderWindows();
    }
    input.addEventListener('keydown', function (ev) {
      ev.stopPropagation();
      if (ev.key === 'Enter') {
        ev.preventDefault();
        finish(true);
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        finish(false);
      }
    });
    ['keyup', 'keypress', 'pointerdown', 'mousedown', 'click', 'dblclick'].forEach(function (type) {
      input.addEventListener(type, function (ev) { ev.stopPropagation(); });
    });
    // A redraw that removes the box has already put the stored name back.
    input.addEventListener('blur', function () {
      if (!input.isConnected) finished = true;
      else finish(true);
    });
    input.focus();
    input.select();
    return true;
  };

  d.renameItem = function (id, name) {
    var next = clipName(String(name === undefined || name === null ? '' : name).trim());
    if (!next || !d.config.items[id]) return false;
    d.mutate(function (c) {
      var it = c.items[id];
      if (!it) return;
      it.name = next;
      var f = d.fnosItemMetadata(it);
      if (f) it.metadata = Object.assign({}, it.metadata, { fnos: Object.assign({}, f, { syncName: false }) });
    });
    return true;
  };

  /* --- ids, names, folders --- */

  d.uniqueId = function (prefix) {
    var id;
    do {
      var rand = Math.random().toString(36).slice(2, 7);
      while (rand.length < 5) rand += '0';
      id = prefix + ':' + Date.now().toString(36) + rand;
    } while (d.config.items && d.config.items[id]);
    return id;
  };

  function uniqueNameIn(c, base) {
    var names = new Set();
    Object.keys(c.items || {}).forEach(function (k) { if (c.items[k]) names.add(c.items[k].name); });
    if (!names.has(base)) return base;
    for (var n = 1; ; n++) {
      if (!names.has(base + ' ' + n)) return base + ' ' + n;
    }
  }

  d.uniqueName = function (base) { return uniqueNameIn(d.config, String(base)); };

  function newFolder(c, id, position) {
    return {
      id: id, type: 'folder', appId: '', name: uniqueNameIn(c, FOLDER_NAME), icon: '', color: FOLDER_COLOR,
      imageMode: 'default', imageUrl: '', imageAsset: '', autoIconAsset: '', autoIconSource: '', links: [],
      position: position, parentId: null, hidden: false, metadata: {},
    };
  }

  d.createFolder = function () {
    var id = d.uniqueId('folder');
    d.mutate(function (c) {
      c.items[id] = newFolder(c, id, d.freeGridPosition(c));
      c.order.root.push(id);
      c.order[id] = [];
    });
    d.beginRename(id);
    return id;
  };

  d.moveItem = function (id, parentId, position) {
    var c = d.config;
    var it = c.items[id];
    if (!it) return false;
    var target = parentId && c.items[parentId] && c.items[parentId].type === 'folder' ? parentId : null;
    if (target && (it.type === 'folder' || target === id)) return false;
    if (target && it.parentId === target) return false;
    if (!target && !it.parentId && !position) return false;
    d.mutate(function (c) {
      var cur = c.items[id];
      if (!cur) return;
      removeFromLists(c, id);
      var key = target || 'root';
      if (!Array.isArray(c.order[key])) c.order[key] = [];
      c.order[key].push(id);
      cur.parentId = target;
      if (position) cur.position = { x: num(position.x, 0), y: num(position.y, 0) };
    });
    return true;
  };

  /* --- pins --- */

  d.pinKey = function (item) {
    if (!item) return '';
    if (item.type === 'system-app' && item.appId) return 'app:' + item.appId;
    var f = fnosAppIdOf(item);
    if (f) return 'fnos-app:' + f;
    return item.id ? 'item:' + item.id : '';
  };

  d.pinKeysForItem = function (item) {
    if (!item) return [];
    var keys = ['item:' + item.id];
    if (item.type === 'system-app' && item.appId) keys.push('app:' + item.appId);
    var f = fnosAppIdOf(item);
    if (f) keys.push('fnos-app:' + f);
    return keys;
  };

  d.isPinned = function (item) {
    var key = d.pinKey(item);
    return !!key && Array.isArray(d.config.pins) && d.config.pins.indexOf(key) >= 0;
  };

  d.togglePin = function (item) {
    var key = d.pinKey(item);
    if (!key) return false;
    var pinned = d.isPinned(item);
    d.mutate(function (c) {
      var i = c.pins.indexOf(key);
      if (i >= 0) c.pins.splice(i, 1);
      else c.pins.push(key);
    }, { render: false });
    return !pinned;
  };

  /* --- deleting --- */

  d.confirmDelete = function (id) {
    var item = d.config.items[id];
    if (!item || item.type === 'system-app') return Promise.resolve(false);
    var folder = item.type === 'folder';
    var name = item.name || '';
    var D = window.Dialog;
    var ask;
    if (D && typeof D.confirmWithIcon === 'function') {
      ask = D.confirmWithIcon({
        global: true, icon: d.iconArt(item), title: '确认删除', message: name, okText: '删除', danger: true,
        description: folder ? '删除后文件夹不再保留，内部项目会恢复到桌面。' : '是否删除自定义桌面图标？',
      });
    } else {
      var text = folder ? '删除文件夹「' + name + '」吗？其中的项目将被释放到桌面。'
        : item.type === 'custom-icon' ? '是否删除自定义桌面图标？' : '确定删除「' + name + '」吗？';
      ask = D && typeof D.confirm === 'function'
        ? D.confirm(text, { global: true, title: '确认删除', okText: '删除', danger: true })
        : Promise.resolve(window.confirm(text));
    }
    return Promise.resolve(ask).then(function (ok) {
      if (!ok) return false;
      return d.deleteItem(id);
    });
  };

  d.deleteItem = function (id) {
    var item = d.config.items[id];
    if (!item) return false;
    var gone = Object.assign({}, item, { links: (item.links || []).slice() });
    d.mutate(function (c) {
      var it = c.items[id];
      if (!it) return;
      var keys = d.pinKeysForItem(it);
      c.pins = c.pins.filter(function (k) { return keys.indexOf(k) < 0; });
      if (it.type === 'folder') {
        (Array.isArray(c.order[id]) ? c.order[id].slice() : []).forEach(function (kid) {
          var k = c.items[kid];
          if (!k) return;
          removeFromLists(c, kid);
          k.parentId = null;
          k.position = d.freeGridPosition(c);
          c.order.root.push(kid);
        });
        delete c.order[id];
      }
      removeFromLists(c, id);
      delete c.items[id];
    });
    d.selected.delete(id);
    d.closeItemWindows(gone);
    return true;
  };

  d.closeItemWindows = function (item) {
    var wm = window.WindowManager;
    if (!item || !wm || typeof wm.close !== 'function') return;
    var ids = [];
    if (item.type === 'folder') ids.push('folder:' + item.id);
    var f = fnosAppIdOf(item);
    if (f) ids.push('fnos-app-window:' + f);
    if (item.type === 'custom-icon') {
      ids.push('custom-icon-editor:' + item.id);
      var prefix = 'link:' + item.id + ':';
      (typeof wm.snapshot === 'function' ? wm.snapshot() : []).forEach(function (w) {
        if (w.id.indexOf(prefix) === 0) ids.push(w.id);
      });
      var links = window.DesktopLinks;
      if (links && typeof links.remove === 'function') {
        (item.links || []).forEach(function (l) {
          if (l && l.url) {
            try { links.remove(l.url); } catch (e) { console.error('[desktop] link memory', e); }
          }
        });
      }
    }
    ids.forEach(function (wid) {
      if (typeof wm.has === 'function' && !wm.has(wid)) return;
      Promise.resolve(wm.close(wid, 'item-removed')).catch(function (e) { console.error('[desktop] close ' + wid, e); });
    });
  };

  /* --- icon size, arrangement, hiding, the monitor switch --- */

  d.applyIconSize = function () {
    d.iconSize = sizeOf(d.config.icon_size);
    if (!d.root) return;
    var m = metricsFor(d.iconSize);
    d.root.setAttribute('data-icon-size', d.iconSize);
    d.root.style.setProperty('--desktop-cell', m.cell + 'px');
    d.root.style.setProperty('--desktop-art', m.art + 'px');
    d.root.style.setProperty('--desktop-glyph', m.glyph + 'px');
    d.root.style.setProperty('--desktop-row', m.row + 'px');
  };

  d.setIconSize = function (size) {
    if (ICON_SIZES.indexOf(size) < 0) return false;
    d.mutate(function (c) { c.icon_size = size; }, { render: false });
    d.applyIconSize();
    d.render();
    return true;
  };

  d.isAutoArrangeEnabled = function () { return d.config.auto_arrange === true; };
  d.toggleAutoArrange = function () {
    var next = !d.isAutoArrangeEnabled();
    d.mutate(function (c) { c.auto_arrange = next; });
    return next;
  };

  d.setIconsHidden = function (hidden) {
    d.iconsHidden = !!hidden;
    if (d.iconLayer) d.iconLayer.classList.toggle('is-hidden', d.iconsHidden);
    return d.iconsHidden;
  };
  d.iconsAreHidden = function () { return d.iconsHidden; };

  d.isMonitorEnabled = function () { return d.config.monitor_enabled !== false; };
  d.applyMonitorEnabled = function () {
    var m = window.DesktopSystemMonitor;
    if (m && typeof m.setEnabled === 'function') {
      try { m.setEnabled(d.isMonitorEnabled()); } catch (e) { console.error('[desktop] monitor', e); }
    }
  };
  d.toggleMonitor = function () {
    var next = !d.isMonitorEnabled();
    d.mutate(function (c) { c.monitor_enabled = next; }, { render: false });
    d.applyMonitorEnabled();
    return next;
  };

  /* --- the one mutation path and saving --- */

  d.mutate = function (fn, options) {
    if (typeof fn !== 'function') return;
    if (!d.loaded) {
      d.pending.push(fn);
      return;
    }
    fn(d.config);
    d.normalize();
    if (!options || options.render !== false) d.render();
    d.emitChange();
    d.schedulePersist();
  };

  d.schedulePersist = function () {
    if (!d.loaded) return;
    d.persistDirty = true;
    if (d.persistRetryTimer) {
      clearTimeout(d.persistRetryTimer);
      d.persistRetryTimer = null;
    }
    d.persistRetryCount = 0;
    if (d.persistInFlight) return;
    clearTimeout(d.persistTimer);
    d.persistTimer = setTimeout(function () {
      d.persistTimer = null;
      d.persist();
    }, PERSIST_DELAY_MS);
  };

  // What the server keeps: the whole model, system and fnOS icons reduced to their place.
  function storedCopy() {
    var copy = JSON.parse(JSON.stringify(d.config));
    copy.version = 11;
    delete copy.system_apps;
    Object.keys(copy.items || {}).forEach(function (k) {
      var it = copy.items[k];
      if (it && (it.type === 'system-app' || it.type === 'fnos-app')) {
        copy.items[k] = {
          id: it.id, type: it.type, appId: it.appId || '',
          position: isObject(it.position) ? it.position : { x: 0, y: 0 },
          parentId: it.parentId === undefined ? null : it.parentId, hidden: it.hidden === true,
        };
      }
    });
    return copy;
  }
  d.storedCopy = storedCopy;

  function scheduleRetry() {
    var n = d.persistRetryCount++;
    var wait = Math.min(30000, 1000 * Math.pow(2, Math.min(n, 5)));
    clearTimeout(d.persistRetryTimer);
    d.persistRetryTimer = setTimeout(function () {
      d.persistRetryTimer = null;
      d.persist();
    }, wait);
  }

  function refused(err) {
    d.refusedStreak++;
    d.persistDirty = false;
    clearTimeout(d.persistRetryTimer);
    d.persistRetryTimer = null;
    d.persistRetryCount = 0;
    var why = err && err.message ? err.message : '请求失败';
    if (typeof window.toast === 'function') window.toast('服务器拒绝了桌面布局（' + why + '），已重新载入已保存的布局。', 'error');
    d.reload();
  }

  d.persist = function () {
    if (!d.loaded) return Promise.resolve(false);
    if (d.persistInFlight) {
      d.persistDirty = true;
      return d.persistInFlight;
    }
    if (!d.persistDirty) return Promise.resolve(true);
    d.persistDirty = false;
    clearTimeout(d.persistTimer);
    d.persistTimer = null;
    var req = DesktopLayoutStore.save(storedCopy()).then(function (saved) {
      d.persistInFlight = null;
      d.layoutStored = !!saved;
      d.persistRetryCount = 0;
      d.refusedStreak = 0;
      if (!saved) d.persistDirty = false;
      else {
        hook('afterPersist');
        if (d.persistDirty) d.schedulePersist();
      }
      return !!saved;
    }, function (err) {
      d.persistInFlight = null;
      console.error('[desktop] 保存桌面配置失败', err);
      // A layout the server refuses would be refused again: say so and take the stored
      // layout back instead of retrying.
      if (err && err.status === 400) {
        refused(err);
        return false;
      }
      d.persistDirty = true;
      scheduleRetry();
      return false;
    });
    d.persistInFlight = req;
    return req;
  };

  /* --- loading --- */

  function apiGet(path) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('no api'));
    return window.api(path);
  }

  // Every registered application has its desktop item; stored copies carry only the
  // place, the names and pictures come from the registry at every load.
  function syncSystemItems() {
    var c = d.config;
    var changed = false;
    var dropped = ['window-overview'];
    if (!fnosSupported()) dropped.push('fnos-apps');
    Object.keys(c.items).forEach(function (k) {
      var it = c.items[k];
      if (it.type !== 'system-app' || dropped.indexOf(it.appId) < 0) return;
      delete c.items[k];
      removeFromLists(c, k);
      c.pins = c.pins.filter(function (p) { return p !== 'item:' + k && p !== 'app:' + it.appId; });
      changed = true;
    });
    var apps = AppRegistry.list();
    if (!apps.length) return changed;
    var present = {};
    Object.keys(c.items).forEach(function (k) {
      var it = c.items[k];
      if (it.type !== 'system-app') return;
      present[it.appId] = true;
      var app = AppRegistry.get(it.appId);
      if (!app) return;
      Object.assign(it, {
        name: app.name, icon: app.icon || '', color: app.color || DEFAULT_COLOR, imageMode: 'default',
        imageUrl: '', imageAsset: '', autoIconAsset: '', autoIconSource: '', links: [], metadata: {},
      });
    });
    var index = c.order.root.length;
    apps.forEach(function (app) {
      var key = 'system-app:' + app.id;
      if (present[app.id] || c.items[key]) return;
      c.items[key] = {
        id: key, type: 'system-app', appId: app.id, name: app.name, icon: app.icon || '', color: app.color || DEFAULT_COLOR,
        imageMode: 'default', imageUrl: '', imageAsset: '', autoIconAsset: '', autoIconSource: '', links: [], metadata: {},
        position: d.gridPosition(index++), parentId: null, hidden: false,
      };
      c.order.root.push(key);
      changed = true;
    });
    return changed;
  }
  d.syncSystemItems = syncSystemItems;

  d.load = function () {
    if (d.loading) return d.loading;
    var wallpapers = apiGet('/wallpapers').then(function (state) { return { ok: true, state: state }; },
      function (error) { return { ok: false, error: error }; });
    var fnos = fnosSupported() ? apiGet('/fnos-apps').then(function (data) { return { ok: true, data: data }; },
      function (error) { return { ok: false, error: error }; }) : Promise.resolve(null);
    d.loading = Promise.all([DesktopLayoutStore.load(), wallpapers, fnos]).then(function (res) {
      var layout = res[0];
      var wall = res[1];
      var apps = res[2];
      d.loading = null;
      d.loadError = null;
      d.layoutStored = !!layout.stored;
      if (layout.stored) d.config = adopt(layout.desktop);
      d.applyIconSize();
      var dirty = false;
      if (apps && apps.ok) {
        d.fnosApps = apps.data;
        if (hook('refreshFnosShortcuts', apps.data) === true) dirty = true;
      }
      if (wall.ok) {
        d.wallpaperPayload = isObject(wall.state) ? wall.state : null;
        d.wallpaperError = '';
        hook('applyWallpaperState', d.wallpaperPayload, { reason: 'load', adoptDesktop: false });
      } else {
        d.wallpaperError = (wall.error && wall.error.message) || '壁纸列表读取失败';
      }
      d.applyMonitorEnabled();
      d.loaded = true;
      var queue = d.pending;
      d.pending = [];
      queue.forEach(function (fn) {
        try { fn(d.config); } catch (e) { console.error('[desktop] 待处理变更失败', e); }
      });
      if (d.normalize()) dirty = true;
      if (syncSystemItems()) {
        dirty = true;
        d.normalize();
      }
      d.applyIconSize();
      hook('applyWallpaper');
      d.render();
      d.emitChange();
      hook('scheduleLinkDetection', 0);
      // Repairs of a layout the server has just refused twice are not sent again: that
      // would only repeat the refusal. Real changes still save.
      if ((dirty && d.refusedStreak < 2) || queue.length) d.schedulePersist();
      return true;
    }, function (err) {
      d.loading = null;
      d.loadError = err;
      console.error('[desktop] 读取桌面配置失败', err);
      emit('desktop:load-error', { error: err });
      return false;
    });
    return d.loading;
  };
  d.reload = function () { return d.load(); };

  /* --- window geometry (for the window manager) --- */

  d.windowGeometry = function (id) {
    var g = d.config.windows && d.config.windows[id];
    return g ? Object.assign({}, g) : null;
  };

  d.saveWindowGeometry = function (id, rect) {
    if (!id || !rect) return;
    var rec = {
      left: Math.round(num(rect.left, 0)), top: Math.round(num(rect.top, 0)),
      width: Math.round(num(rect.width, 0)), height: Math.round(num(rect.height, 0)),
      maximized: rect.maximized === true, snap: SNAPS.indexOf(rect.snap) >= 0 ? rect.snap : '',
    };
    function store(c) {
      if (!isObject(c.windows)) c.windows = {};
      c.windows[id] = rec;
    }
    if (!d.loaded) {
      d.pending.push(store);
      return;
    }
    store(d.config);
    d.schedulePersist();
  };

  /* --- system icons --- */

  d.isSystemAppHidden = function (appId) {
    var it = d.config.items && d.config.items['system-app:' + appId];
    return !!(it && it.hidden === true);
  };

  function systemItemOf(ref) {
    var c = d.config;
    var id = String(ref || '');
    var it = c.items[id];
    if (it && it.type === 'system-app') return it;
    if (id.indexOf('system-app:') === 0) id = id.slice('system-app:'.length);
    it = c.items['system-app:' + id];
    return it && it.type === 'system-app' ? it : null;
  }

  d.removeSystemItem = function (ref) {
    var it = systemItemOf(ref);
    if (!it || it.hidden === true) return false;
    var key = it.id;
    d.selected.delete(key);
    d.mutate(function (c) { if (c.items[key]) c.items[key].hidden = true; });
    return true;
  };

  d.restoreSystemItem = function (appId) {
    var id = String(appId || '');
    if (id.indexOf('system-app:') === 0) id = id.slice('system-app:'.length);
    if (!AppRegistry.has(id)) {
      if (window.Dialog) window.Dialog.alert('应用或快捷方式已失效，无法恢复到桌面。', '无法恢复应用', { global: true });
      return false;
    }
    var key = 'system-app:' + id;
    d.mutate(function (c) {
      var it = c.items[key];
      if (!it) {
        var app = AppRegistry.get(id);
        it = c.items[key] = {
          id: key, type: 'system-app', appId: id, name: app.name, icon: app.icon || '', color: app.color || DEFAULT_COLOR,
          imageMode: 'default', imageUrl: '', imageAsset: '', autoIconAsset: '', autoIconSource: '', links: [], metadata: {},
          position: d.freeGridPosition(c), parentId: null, hidden: false,
        };
        c.order.root.push(key);
        return;
      }
      it.hidden = false;
      if (!it.parentId && occupiedSlots(c, key).has(slotKey(it.position))) it.position = d.nearestFreeRootPosition(it.position, key);
    });
    return true;
  };

  /* --- opening items --- */

  d.launch = function (appId) {
    var app = AppRegistry.get(appId);
    if (!app) return;
    var wm = window.WindowManager;
    if (wm && typeof wm.has === 'function' && wm.has(app.id)) {
      wm.restore(app.id);
      return;
    }
    if (typeof app.launch === 'function') {
      try { app.launch(app); } catch (e) { console.error('[desktop] launch ' + appId, e); }
      return;
    }
    emit('desktop:launch', { app: app });
  };

  function openTab(url) {
    var u;
    try { u = new URL(String(url || '').trim(), window.location.href); } catch (_) { return false; }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
    window.open(u.href, '_blank', 'noopener');
    return true;
  }

  function notYet(what) {
    var text = what + '将在后续版本中提供，当前版本暂不支持。';
    if (window.Dialog && typeof window.Dialog.alert === 'function') return window.Dialog.alert(text, '暂不可用', { global: true });
    if (typeof window.toast === 'function') window.toast(text, 'warning');
    return undefined;
  }

  d.open = function (ref) {
    var item = typeof ref === 'string' ? d.config.items[ref] : ref;
    if (!item) return undefined;
    if (item.type === 'folder') {
      var fw = window.FolderWindow;
      return fw && typeof fw.open === 'function' ? fw.open(item.id) : null;
    }
    if (item.type === 'filesystem-shortcut') return d.openFilesystemShortcut(item);
    if (item.type === 'custom-icon') return d.openCustomIcon(item);
    if (item.type === 'fnos-app' && item.appId) return d.openFnosAppShortcut(item.appId);
    var url = item.metadata && typeof item.metadata.url === 'string' ? item.metadata.url.trim() : '';
    if (item.type === 'external-link' || (item.type === 'shortcut' && url)) {
      if (url) openTab(url);
      return undefined;
    }
    if (item.appId) return d.launch(item.appId);
    return undefined;
  };

  // Custom icons, their editor and fnOS shortcuts replace these entry points in the
  // sections at the end of this file; until they have run, the desktop says plainly
  // that the feature is missing.
  d.openCustomIcon = function () { return notYet('自定义图标的链接打开功能'); };
  d.openBackupLink = function () { return notYet('备用链接的打开功能'); };
  d.editCustomIcon = function () { return notYet('自定义图标编辑器'); };
  d.createCustomIcon = function () { return notYet('自定义图标编辑器'); };
  d.openFnosAppShortcut = function () { return notYet('fnOS 应用快捷方式'); };

  // Filesystem shortcuts open in the file manager.
  d.normalizeFilesystemTargetPath = function (path) {
    var p = String(path === undefined || path === null ? '' : path).trim();
    while (p.length > 1 && /[\\/]$/.test(p) && !/^[A-Za-z]:[\\/]$/.test(p)) p = p.slice(0, -1);
    return p;
  };

  d.filesystemTargetDirectory = function (path) {
    var p = d.normalizeFilesystemTargetPath(path);
    if (p === '/' || /^[A-Za-z]:[\\/]?$/.test(p)) return p;
    var i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
    if (i < 0) return '';
    if (i === 0) return p.charAt(0);
    var parent = p.slice(0, i);
    if (/^[A-Za-z]:$/.test(parent)) return parent + p.charAt(i);
    return parent;
  };

  function filesystemAlert(text, title) {
    if (window.Dialog && typeof window.Dialog.alert === 'function') window.Dialog.alert(text, title, { global: true });
  }

  d.openFilesystemShortcut = function (item) {
    var meta = (item && item.metadata) || {};
    var path = d.normalizeFilesystemTargetPath(meta.targetPath);
    if (!path) {
      filesystemAlert('快捷方式目标无效。', (item && item.name) || '打开失败');
      return false;
    }
    if (typeof window.fmOpenFilesystemTarget !== 'function') {
      filesystemAlert('文件管理器尚未就绪，请稍后重试。', (item && item.name) || '打开失败');
      return false;
    }
    Promise.resolve().then(function () {
      return window.fmOpenFilesystemTarget(path, meta.targetType === 'folder' ? 'folder' : 'file');
    }).catch(function (e) { console.error('[desktop] open filesystem shortcut failed', e); });
    return true;
  };

  d.openFilesystemContainingDirectory = function (item) {
    var meta = (item && item.metadata) || {};
    var dir = d.filesystemTargetDirectory(meta.targetPath);
    if (!dir) {
      filesystemAlert('无法确定文件所在目录。', (item && item.name) || '打开失败');
      return false;
    }
    if (typeof window.fmOpenAt !== 'function') {
      filesystemAlert('文件管理器尚未就绪，请稍后重试。', (item && item.name) || '打开失败');
      return false;
    }
    Promise.resolve().then(function () { return window.fmOpenAt(dir); })
      .catch(function (e) { console.error('[desktop] open filesystem containing directory failed', e); });
    return true;
  };

  /* --- drag and drop --- */

  function invalidDrop(reason) { return { kind: 'invalid', reason: reason, valid: false }; }
  function drop(kind, fields) { return Object.assign({ kind: kind, valid: true }, fields); }

  function layerOrigin() {
    var r = d.iconLayer.getBoundingClientRect();
    return { left: r.left, top: r.top };
  }

  function overDesktop(el) {
    return !!el && !!d.stage && d.stage.contains(el) && !el.closest('.desktop-window');
  }

  // The grid slot a ghost centred on the point would take.
  function pointSlot(x, y) {
    var m = d.metrics();
    var o = layerOrigin();
    var s = d.snapPosition(x - o.left - m.cell / 2, y - o.top - m.row / 2);
    return d.clampPosition(s.x, s.y);
  }

  function rootMovePreview(x, y, source) {
    var slot = pointSlot(x, y);
    if (occupiedSlots(d.config, source.id).has(slotKey(slot))) slot = d.nearestFreeRootPosition(slot, source.id);
    return drop('root-move', { position: { x: slot.x, y: slot.y } });
  }

  function insertionPoint(x, y, source, over) {
    var st = d.dragState;
    if (!st || st.sourceContainer !== 'root' || source.parentId || !over) return null;
    var cands = visualOrder(source.id);
    if (!cands.length) return null;
    var m = d.metrics();
    var o = layerOrigin();
    var best = -1;
    var bestDist = Infinity;
    var bdx = 0;
    var bdy = 0;
    cands.forEach(function (it, i) {
      var dx = x - (o.left + it.position.x + m.cell / 2);
      var dy = y - (o.top + it.position.y + m.row / 2);
      var dist = Math.sqrt(dx * dx + dy * dy);
      if (dist < bestDist) {
        best = i;
        bestDist = dist;
        bdx = dx;
        bdy = dy;
      }
    });
    if (bestDist > 0.78 * Math.max(m.stepX, m.stepY)) return null;
    var adx = Math.abs(bdx);
    var ady = Math.abs(bdy);
    var after = (ady >= 0.55 * adx && bdy >= 0) || (ady < 0.55 * adx && bdx >= 0);
    return { index: best + (after ? 1 : 0), candidateId: cands[best].id, merge: bestDist <= 0.30 * Math.min(m.cell, m.row) };
  }

  function autoArrangeIndex(x, y, sourceId) {
    var m = d.metrics();
    var b = d.rootGridBounds();
    var per = b.maxRow + 1;
    function slotNumber(p) {
      return Math.max(0, Math.round((p.x - PAD_X) / m.stepX)) * per + nearestRow(p.y, b, m);
    }
    var target = slotNumber(pointSlot(x, y));
    var list = visualOrder(sourceId);
    var n = 0;
    while (n < list.length && slotNumber(list[n].position) < target) n++;
    return n;
  }

  function insertionPlan(index) {
    var st = d.dragState;
    if (!st) return null;
    var order = visualOrder(null);
    var slots = order.map(function (it) { return { x: it.position.x, y: it.position.y }; });
    var ids = order.map(function (it) { return it.id; });
    var at = ids.indexOf(st.itemId);
    if (at < 0) return null;
    ids.splice(at, 1);
    ids.splice(Math.max(0, Math.min(index, ids.length)), 0, st.itemId);
    return { ids: ids, slots: slots };
  }

  function folderItemElement(id) {
    if (!d.stage) return null;
    var sel = window.CSS && CSS.escape ? CSS.escape(id) : id;
    return d.stage.querySelector('.folder-item[data-item-id="' + sel + '"]');
  }

  function folderWindowElement(folderId) {
    if (!d.stage) return null;
    var sel = window.CSS && CSS.escape ? CSS.escape(folderId) : folderId;
    return d.stage.querySelector('.desktop-window[data-window-kind="folder"][data-folder-id="' + sel + '"]');
  }

  function dropsBefore(targetEl, sourceId, x, y) {
    if (!targetEl) return true;
    var tr = targetEl.getBoundingClientRect();
    var srcEl = folderItemElement(sourceId);
    var sameRow = true;
    if (srcEl) {
      var sr = srcEl.getBoundingClientRect();
      sameRow = Math.abs((sr.top + sr.height / 2) - (tr.top + tr.height / 2)) < 0.45 * Math.min(sr.height, tr.height);
    }
    return sameRow ? x < tr.left + tr.width / 2 : y < tr.top + tr.height / 2;
  }

  d.previewDropAtPoint = function (x, y) {
    var st = d.dragState;
    var c = d.config;
    var source = st ? c.items[st.itemId] : null;
    if (!source) return invalidDrop('source-missing');
    var top = document.elementFromPoint(x, y);
    var over = overDesktop(top);
    var hitEl = top && top.closest ? top.closest('.desktop-icon, .folder-item') : null;
    var hit = null;
    if (hitEl && !hitEl.classList.contains('desktop-drag-ghost')) {
      var hid = hitEl.getAttribute('data-item-id');
      if (hid && hid !== source.id && c.items[hid]) hit = c.items[hid];
    }
    var srcFolder = source.type === 'folder';
    if (hit) {
      if (hit.type === 'folder') {
        if (srcFolder || source.parentId === hit.id) return invalidDrop('folder-target');
        return drop('move-to-folder', { targetId: hit.id });
      }
      var hitOnDesktop = !hit.parentId && hitEl.classList.contains('desktop-icon');
      if (!srcFolder && !source.parentId && hitOnDesktop) {
        var ins = insertionPoint(x, y, source, over);
        if (ins && ins.merge) return drop('merge', { targetId: hit.id });
        if (ins) return drop('root-insert', { index: ins.index });
        if (c.auto_arrange === true) return drop('merge', { targetId: hit.id });
        return rootMovePreview(x, y, source);
      }
      if (!srcFolder && source.parentId && hit.parentId === source.parentId) {
        return drop('reorder-folder', { targetId: hit.id, containerId: source.parentId, before: dropsBefore(hitEl, source.id, x, y) });
      }
      if (!srcFolder && hit.parentId && hit.parentId !== source.parentId) return drop('move-to-folder', { targetId: hit.parentId });
      return invalidDrop('item-target');
    }
    var win = top && top.closest ? top.closest('.desktop-window') : null;
    if (win && win.getAttribute('data-window-kind') === 'folder' && win.getAttribute('data-folder-id')) {
      var fid = win.getAttribute('data-folder-id');
      if (srcFolder || source.parentId === fid) return invalidDrop('folder-container');
      return drop('move-to-folder', { targetId: fid });
    }
    if (over) {
      if (source.parentId) return rootMovePreview(x, y, source);
      if (c.auto_arrange === true) return drop('root-insert', { index: autoArrangeIndex(x, y, source.id) });
      var point = insertionPoint(x, y, source, true);
      if (point && !point.merge) return drop('root-insert', { index: point.index });
      return rootMovePreview(x, y, source);
    }
    return invalidDrop('outside-drop-zone');
  };

  function clearPreview() {
    var st = d.dragState;
    d.elements.forEach(function (el) { el.style.transform = ''; });
    if (d.stage) {
      d.stage.querySelectorAll('.is-drop-target, .is-merge-preview').forEach(function (el) {
        el.classList.remove('is-drop-target', 'is-merge-preview');
      });
      d.stage.querySelectorAll('.folder-insert-placeholder').forEach(function (el) { el.remove(); });
      d.stage.classList.remove('is-drop-invalid');
    }
    if (st && st.ghost) st.ghost.classList.remove('is-drop-invalid');
  }

  function placePlaceholder(st, slot) {
    var ph = st.placeholder;
    if (!ph) {
      ph = st.placeholder = document.createElement('div');
      ph.className = 'desktop-insert-placeholder';
      ph.setAttribute('aria-hidden', 'true');
    }
    if (ph.parentNode !== d.iconLayer || d.iconLayer.firstChild !== ph) d.iconLayer.insertBefore(ph, d.iconLayer.firstChild);
    ph.style.left = Math.round(slot.x) + 'px';
    ph.style.top = Math.round(slot.y) + 'px';
    return ph;
  }

  function showPreview(p) {
    var st = d.dragState;
    if (!st) return;
    var key = JSON.stringify(p);
    if (d.dropPreview && st.previewKey === key) return;
    clearPreview();
    st.preview = p;
    st.previewKey = key;
    d.dropPreview = p;
    var usedPlaceholder = false;
    if (!p.valid) {
      if (d.stage) d.stage.classList.add('is-drop-invalid');
      st.ghost.classList.add('is-drop-invalid');
    } else if (p.kind === 'root-insert') {
      var plan = insertionPlan(p.index);
      st.rootInsertion = plan;
      if (plan) {
        plan.ids.forEach(function (id, i) {
          var slot = plan.slots[i];
          if (id === st.itemId) {
            placePlaceholder(st, slot);
            usedPlaceholder = true;
            return;
          }
          var el = d.elements.get(id);
          var it = d.config.items[id];
          if (!el || !it) return;
          var dx = Math.round(slot.x - it.position.x);
          var dy = Math.round(slot.y - it.position.y);
          if (dx || dy) el.style.transform = 'translate(' + dx + 'px, ' + dy + 'px)';
        });
      }
    } else if (p.kind === 'root-move') {
      placePlaceholder(st, p.position);
      usedPlaceholder = true;
    }
    if (!usedPlaceholder && st.placeholder && st.placeholder.parentNode) st.placeholder.remove();
    if (p.valid && p.targetId && d.stage) {
      var sel = window.CSS && CSS.escape ? CSS.escape(p.targetId) : p.targetId;
      d.stage.querySelectorAll('.desktop-icon[data-item-id="' + sel + '"], .folder-item[data-item-id="' + sel + '"]').forEach(function (el) {
        el.classList.add('is-drop-target');
        if (p.kind === 'merge') el.classList.add('is-merge-preview');
      });
      if (p.kind === 'move-to-folder') {
        var w = folderWindowElement(p.targetId);
        if (w) w.classList.add('is-drop-target');
      }
    }
    if (p.kind === 'reorder-folder') {
      var target = folderItemElement(p.targetId);
      var grid = target ? target.parentElement : null;
      if (target && grid) {
        var ph = document.createElement('div');
        ph.className = 'folder-insert-placeholder';
        ph.setAttribute('aria-hidden', 'true');
        ph.style.left = target.offsetLeft + 'px';
        ph.style.top = target.offsetTop + 'px';
        ph.style.width = target.offsetWidth + 'px';
        ph.style.height = target.offsetHeight + 'px';
        grid.appendChild(ph);
      }
    }
  }

  d.beginDrag = function (element, item, container, event) {
    if (!element || !item || !d.iconLayer) return;
    if (d.dragState) d.finishDrag();
    var c = d.config;
    var m = d.metrics();
    var src = container || item.parentId || 'root';
    var ghost = element.cloneNode(true);
    ghost.classList.remove('selected', 'is-drag-source', 'is-drop-target', 'is-merge-preview', 'is-drag-armed');
    ghost.classList.add('desktop-drag-ghost');
    ghost.removeAttribute('id');
    ghost.removeAttribute('data-item-id');
    ghost.querySelectorAll('[id]').forEach(function (n) { n.removeAttribute('id'); });
    ghost.setAttribute('aria-hidden', 'true');
    ghost.tabIndex = -1;
    ghost.style.cssText = '';
    ghost.style.setProperty('--desktop-icon-color', colorOf(item));
    ghost.style.setProperty('--desktop-cell', m.cell + 'px');
    ghost.style.setProperty('--desktop-art', m.art + 'px');
    ghost.style.setProperty('--desktop-glyph', m.glyph + 'px');
    ghost.style.setProperty('--desktop-row', m.row + 'px');
    ghost.style.width = m.cell + 'px';
    ghost.style.height = m.row + 'px';
    ghost.style.left = Math.round(event.clientX - m.cell / 2) + 'px';
    ghost.style.top = Math.round(event.clientY - m.row / 2) + 'px';
    document.body.appendChild(ghost);
    element.classList.add('is-drag-source');
    var list = src === 'root' ? c.order.root : c.order[src];
    d.dragState = {
      itemId: item.id, sourceContainer: src, originalParentId: item.parentId || null,
      originalPosition: { x: item.position.x, y: item.position.y }, originalOrder: Array.isArray(list) ? list.slice() : [],
      pointerId: event.pointerId, startX: event.clientX, startY: event.clientY,
      ghost: ghost, placeholder: null, rootInsertion: null, preview: null, previewKey: '',
    };
    d.dropPreview = null;
    d.closeMenu();
  };

  d.updateDrag = function (event) {
    var st = d.dragState;
    if (!st || !event) return;
    var m = d.metrics();
    st.ghost.style.left = Math.round(event.clientX - m.cell / 2) + 'px';
    st.ghost.style.top = Math.round(event.clientY - m.row / 2) + 'px';
    showPreview(d.previewDropAtPoint(event.clientX, event.clientY));
  };

  d.endDrag = function (event) {
    var st = d.dragState;
    if (!st) return null;
    if (!event || event.type === 'pointercancel') {
      clearPreview();
      st.ghost.classList.remove('is-drop-invalid');
      d.finishDrag();
      return null;
    }
    var p = d.previewDropAtPoint(event.clientX, event.clientY);
    showPreview(p);
    var made = d.commitDrop(p);
    d.finishDrag();
    if (p.kind === 'merge' && typeof made === 'string') d.beginRename(made);
    return p;
  };

  d.commitDrop = function (p) {
    var st = d.dragState;
    if (!p || !p.valid || !st) return null;
    var id = st.itemId;
    var c = d.config;
    var item = c.items[id];
    if (!item) return null;
    if (p.kind === 'merge') return d.mergeIntoFolder(id, p.targetId);
    if (p.kind === 'move-to-folder') {
      var f = c.items[p.targetId];
      if (!f || f.type !== 'folder' || item.type === 'folder' || item.parentId === f.id) return null;
      return d.moveItem(id, f.id);
    }
    if (p.kind === 'reorder-folder') return d.reorderItem(id, p.targetId, p.before);
    if (p.kind === 'root-insert') {
      var plan = insertionPlan(p.index);
      if (!plan) return null;
      d.mutate(function (c) {
        var planned = [];
        plan.ids.forEach(function (k, i) {
          var it = c.items[k];
          if (!it) return;
          it.parentId = null;
          it.position = { x: plan.slots[i].x, y: plan.slots[i].y };
          planned.push(k);
        });
        c.order.root = planned.concat(c.order.root.filter(function (k) { return planned.indexOf(k) < 0; }));
      });
      return true;
    }
    if (p.kind === 'root-move') {
      var pos = d.clampPosition(p.position.x, p.position.y);
      d.mutate(function (c) {
        var it = c.items[id];
        if (!it) return;
        if (it.parentId) {
          removeFromLists(c, id);
          it.parentId = null;
          c.order.root.push(id);
        }
        it.position = pos;
      });
      return true;
    }
    return null;
  };

  d.finishDrag = function () {
    var st = d.dragState;
    clearPreview();
    if (st) {
      if (st.placeholder && st.placeholder.parentNode) st.placeholder.remove();
      if (st.ghost && st.ghost.parentNode) st.ghost.remove();
    }
    document.querySelectorAll('.desktop-icon, .folder-item').forEach(function (el) {
      el.classList.remove('is-drag-source', 'is-drop-target', 'is-merge-preview');
    });
    document.querySelectorAll('.desktop-window.is-drop-target').forEach(function (el) { el.classList.remove('is-drop-target'); });
    d.dragState = null;
    d.dropPreview = null;
  };

  d.mergeIntoFolder = function (sourceId, targetId) {
    var c = d.config;
    var s = c.items[sourceId];
    var t = c.items[targetId];
    if (!s || !t || sourceId === targetId || s.type === 'folder' || t.type === 'folder' || s.parentId || t.parentId) return null;
    var fid = d.uniqueId('folder');
    d.mutate(function (c) {
      var a = c.items[sourceId];
      var b = c.items[targetId];
      if (!a || !b) return;
      var at = c.order.root.indexOf(targetId);
      c.items[fid] = newFolder(c, fid, { x: Math.min(a.position.x, b.position.x), y: Math.min(a.position.y, b.position.y) });
      removeFromLists(c, sourceId);
      removeFromLists(c, targetId);
      if (at < 0 || at > c.order.root.length) c.order.root.push(fid);
      else c.order.root.splice(at, 0, fid);
      a.parentId = fid;
      b.parentId = fid;
      c.order[fid] = [sourceId, targetId];
    });
    return fid;
  };

  d.reorderItem = function (id, targetId, before) {
    var c = d.config;
    var it = c.items[id];
    if (!it || id === targetId) return false;
    var key = it.parentId || 'root';
    var t = c.items[targetId];
    if (t && (t.parentId || 'root') !== key) return false;
    d.mutate(function (c) {
      var list = c.order[key];
      if (!Array.isArray(list)) return;
      var i = list.indexOf(id);
      if (i < 0) return;
      list.splice(i, 1);
      var j = list.indexOf(targetId);
      if (j < 0) list.push(id);
      else list.splice(before ? j : j + 1, 0, id);
    });
    return true;
  };

  /* --- items and menus --- */

  d.definitionFor = function (item) {
    if (!item) return null;
    var reg = item.appId ? AppRegistry.get(item.appId) : null;
    if (reg) return reg;
    if (item.type === 'fnos-app') {
      var meta = (item.metadata && item.metadata.fnos) || {};
      return {
        id: item.appId || item.id, type: 'fnos-app', name: meta.name || item.name,
        icon: meta.iconUrl || item.icon, color: '#0ea5e9', description: 'fnOS 应用', contextMenu: null,
      };
    }
    return { id: item.appId || item.id, type: item.type, name: item.name, icon: item.icon, color: item.color, contextMenu: null };
  };

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof d[name] !== 'function') return undefined;
    return d[name].apply(d, args);
  }
  d.call = call;

  d.openBackgroundMenu = function (x, y) {
    if (!d.menu) return null;
    var ctx = { target: 'desktop', desktop: d };
    return d.menu.open(x, y, DesktopMenuRegistry.resolve('desktop', ctx), ctx);
  };

  d.openItemMenu = function (item, icon, x, y) {
    if (!d.menu || !item) return null;
    var ctx = { target: 'item', desktop: d, item: item, definition: d.definitionFor(item), icon: icon || null };
    return d.menu.open(x, y, DesktopMenuRegistry.resolve('item', ctx), ctx);
  };

  d.closeMenu = function () { if (d.menu) d.menu.close(); };

  /* --- the page --- */

  function onStageContextMenu(ev) {
    var t = ev.target;
    if (t.closest && t.closest('.desktop-system-monitor')) {
      ev.preventDefault();
      return;
    }
    if (t.closest && (t.closest('.desktop-icon') || t.closest('.desktop-window'))) return;
    ev.preventDefault();
    d.clearSelection();
    d.openBackgroundMenu(ev.clientX, ev.clientY);
  }

  function onStagePointerDown(ev) {
    if (ev.button !== 0) return;
    var t = ev.target;
    if (t.closest && (t.closest('.desktop-system-monitor') || t.closest('.desktop-icon') ||
        t.closest('.desktop-window') || t.closest('.desktop-menu'))) return;
    d.clearSelection();
  }

  // A desktop picture that fails is replaced once by its fallback and never retried.
  function onImageError(ev) {
    var img = ev.target;
    if (!img || img.tagName !== 'IMG' || !img.classList.contains('desktop-icon-image') || img.classList.contains('app-icon-image')) return;
    if (img.getAttribute('data-fallback-applied') === '1') return;
    img.setAttribute('data-fallback-applied', '1');
    var holder = img.parentNode;
    if (!holder || holder.nodeType !== 1) return;
    holder.classList.add('is-image-fallback');
    holder.innerHTML = img.getAttribute('data-fallback-icon') || GLYPHS.generic;
  }

  var resizeTimer = null;
  function onResize() {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      resizeTimer = null;
      if (!d.loaded) return;
      if (d.dragState) d.finishDrag();
      d.render();
    }, RESIZE_DELAY_MS);
  }

  function initialize() {
    var root = document.getElementById('desktopPage');
    var stage = document.getElementById('desktop');
    var icons = document.getElementById('desktopIcons');
    if (!root || !stage || !icons) return false;
    d.root = root;
    d.stage = stage;
    d.iconLayer = icons;
    d.config = emptyLayout();
    d.menu = createDesktopContextMenu();
    stage.addEventListener('contextmenu', onStageContextMenu);
    stage.addEventListener('pointerdown', onStagePointerDown);
    stage.addEventListener('error', onImageError, true);
    window.addEventListener('resize', onResize);
    window.addEventListener('focus', function () { hook('scheduleLinkDetection', 0); });
    document.addEventListener('visibilitychange', function () { if (!document.hidden) hook('scheduleLinkDetection', 0); });
    bindIconLayer(icons);
    d.initialized = true;
    d.applyIconSize();
    return true;
  }

  d.mount = function () {
    if (!d.initialized && !initialize()) return false;
    if (!d.loaded && !d.loading) d.load();
    d.render();
    return true;
  };

  return d;
})();

var DesktopFolderGlyph = Desktop.GLYPHS.folder;

/* ------------------------------------------------------------------ built-in menus */

(function () {
  function desktopOf(ctx) { return (ctx && ctx.desktop) || Desktop; }

  DesktopMenuRegistry.register({
    id: 'system.desktop',
    target: 'desktop',
    order: 0,
    items: function (ctx) {
      var d = desktopOf(ctx);
      var size = d.config.icon_size || 'medium';
      var sizes = [['xsmall', '超小'], ['small', '小'], ['medium', '中'], ['large', '大'], ['xlarge', '特大']];
      return [
        { order: 10, label: '新建文件夹', onClick: function () { return d.call('createFolder'); } },
        { order: 12, label: '新建自定义图标', onClick: function () { return d.call('createCustomIcon'); } },
        { order: 20, separator: true },
        { order: 30, label: '刷新', onClick: function () { return d.reload(); } },
        { order: 40, label: '自动排列图标', checked: d.isAutoArrangeEnabled(), onClick: function () { d.toggleAutoArrange(); } },
        {
          order: 50, label: '图标大小',
          children: sizes.map(function (s, i) {
            return { order: i, id: 'icon-size-' + s[0], label: s[1], checked: size === s[0], onClick: function () { d.setIconSize(s[0]); } };
          }),
        },
        { order: 51, label: '主题样式', onClick: function () { if (typeof window.openSystemSettings === 'function') window.openSystemSettings('theme', 'mode'); } },
        { order: 52, label: '桌面背景', onClick: function () { if (typeof window.openSystemSettings === 'function') window.openSystemSettings('appearance', 'wallpaper'); } },
        { order: 55, id: 'desktop-monitor-toggle', label: '启用桌面监控', checked: d.isMonitorEnabled(), onClick: function () { d.toggleMonitor(); } },
      ];
    },
  });

  function isSystemApp(item) { return item && item.type === 'system-app'; }
  function plain(item) { return item && !isSystemApp(item) && item.type !== 'folder' && item.type !== 'filesystem-shortcut'; }

  DesktopMenuRegistry.register({
    id: 'system.item',
    target: 'item',
    order: 0,
    items: function (ctx) {
      var d = desktopOf(ctx);
      var item = ctx.item;
      var pinned = !!d.call('isPinned', item);
      return [
        { order: 10, label: '打开', onClick: function () { return d.call('open', item); } },
        {
          order: 12,
          label: function () {
            return item.type === 'filesystem-shortcut' && item.metadata && item.metadata.targetType === 'file' ? '打开所在目录' : '';
          },
          onClick: function () { return d.call('openFilesystemContainingDirectory', item); },
        },
        { order: 15, label: function () { return plain(item) ? '编辑图标' : ''; }, onClick: function () { return d.call('editCustomIcon', item.id); } },
        { order: 20, label: function () { return isSystemApp(item) ? '' : '重命名'; }, onClick: function () { return d.call('beginRename', item.id); } },
        { order: 22, label: pinned ? '从任务栏取消固定' : '固定到任务栏', onClick: function () { return d.call('togglePin', item); } },
        { order: 25, label: function () { return item.parentId ? '移出文件夹' : ''; }, onClick: function () { return d.call('moveItem', item.id, null); } },
        {
          order: 27,
          label: function () { return plain(item) ? '备用链接' : ''; },
          children: function () {
            var links = Array.isArray(item.links) ? item.links : [];
            return links.filter(function (l) { return l && l.url; }).map(function (l, i) {
              return { order: i, label: l.name || l.url, onClick: function () { return d.call('openBackupLink', l, item.id, item.name); } };
            });
          },
        },
        { order: 30, separator: true },
        {
          order: 40,
          label: isSystemApp(item) ? '移除' : '删除',
          danger: !isSystemApp(item),
          onClick: function () {
            return isSystemApp(item) ? d.call('removeSystemItem', item.id) : d.call('confirmDelete', item.id);
          },
        },
      ];
    },
  });
})();

window.AppRegistry = AppRegistry;
window.DesktopMenuRegistry = DesktopMenuRegistry;
window.MenuRegistry = DesktopMenuRegistry;
window.DesktopLayoutStore = DesktopLayoutStore;
window.Desktop = Desktop;

/* ------------------------------------------------------------------ wallpaper */

/* The wallpaper behind the icons and the browser's view of the wallpaper library
   (built-ins plus the user's folder): the state the server reports, following a running
   scan, checking the folder while the wallpaper settings page is shown, and the rotation
   between user wallpapers on a timer whose last time lives in the layout, so every open
   page follows the same schedule. Fires `desktop:wallpapers` {reason, state}. */
(function (d) {
  if (!d) return;

  var DEFAULT_ID = 'wallpaper-4';
  var USER_ID = /^user-[0-9a-f]{16}$/;
  var BUILTINS = [
    { id: 'wallpaper-1', label: '背景一', file: 'wallpaper-1.webp' },
    { id: 'wallpaper-2', label: '背景二', file: 'wallpaper-2.webp' },
    { id: 'wallpaper-3', label: '背景三', file: 'wallpaper-3.webp' },
    { id: 'wallpaper-4', label: '背景四', file: 'wallpaper-4_1.webp' },
    { id: 'wallpaper-5', label: 'Windows 12 简约', file: 'wallpaper-5.webp' },
    { id: 'wallpaper-6', label: '林间晨光', file: 'wallpaper-6.webp' },
  ];
  var WATCH_MS = 5000;
  var POLL_MS = 1200;
  var POLL_RETRY_MS = 2500;
  var MAX_TIMER_MS = 2147483647;

  d.wallpaperItems = [];
  d.wallpaperDirectory = '';
  d.wallpaperScan = null;
  d.wallpaperScanning = false;
  d.wallpaperError = d.wallpaperError || '';
  d.wallpaperRefreshing = null;
  d.wallpaperPollTimer = null;
  d.wallpaperWatchTimer = null;
  d.wallpaperWatchActive = false;
  d.wallpaperWatchInFlight = false;
  d.wallpaperRotationTimer = null;

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function minutesOf(v) {
    var n = Number(v);
    return typeof v === 'number' && isFinite(n) ? Math.min(1440, Math.max(1, Math.round(n))) : 30;
  }
  function absolute(url) {
    if (!url) return '';
    try { return new URL(url, document.baseURI).href; } catch (_) { return url; }
  }
  function builtinOf(id) {
    for (var i = 0; i < BUILTINS.length; i++) if (BUILTINS[i].id === id) return BUILTINS[i];
    return null;
  }
  function api(path, method, body) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('no api'));
    return method ? window.api(path, method, body || {}) : window.api(path);
  }
  function emit(reason) {
    try {
      window.dispatchEvent(new CustomEvent('desktop:wallpapers', { detail: { reason: reason || 'update', state: d.wallpaperState() } }));
    } catch (e) {
      console.error('[desktop] desktop:wallpapers', e);
    }
  }

  function entryOf(raw) {
    var id = str(raw.id).trim().toLowerCase();
    var b = builtinOf(id);
    var e = Object.assign({}, raw);
    e.id = id;
    e.source = raw.source === 'user' || USER_ID.test(id) ? 'user' : 'builtin';
    e.label = str(raw.label) || (b ? b.label : '') || id;
    var url = str(raw.url) || (b ? 'wallpapers/' + b.file : '');
    var thumb = str(raw.thumbnail_url);
    if (!thumb && b && e.source === 'builtin') thumb = 'wallpapers/.thumb/' + b.file.replace(/\.webp$/, '256.webp');
    e.url = absolute(url);
    e.thumbnail_url = absolute(thumb || url);
    return e;
  }

  d.wallpapers = function () {
    var out = [];
    var seen = {};
    (Array.isArray(d.wallpaperItems) ? d.wallpaperItems : []).forEach(function (raw) {
      if (!isObject(raw) || !str(raw.id).trim()) return;
      var e = entryOf(raw);
      if (seen[e.id]) return;
      seen[e.id] = true;
      out.push(e);
    });
    BUILTINS.forEach(function (b) {
      if (!seen[b.id]) out.push(entryOf({ id: b.id, label: b.label, source: 'builtin' }));
    });
    return out;
  };
  d.userWallpapers = function () { return d.wallpapers().filter(function (w) { return w.source === 'user'; }); };
  d.wallpaperEntry = function (id) {
    var key = String(id === undefined || id === null ? '' : id).trim().toLowerCase();
    if (!key) return null;
    var list = d.wallpapers();
    for (var i = 0; i < list.length; i++) if (list[i].id === key) return list[i];
    return null;
  };
  d.wallpaper = function () {
    var id = str(d.config.wallpaper_id || d.config.wallpaper).trim().toLowerCase();
    return d.wallpaperEntry(id) ? id : DEFAULT_ID;
  };
  d.wallpaperState = function () {
    var c = d.config || {};
    return {
      items: d.wallpapers(),
      directory: d.wallpaperDirectory,
      scan: d.wallpaperScan,
      scanning: d.wallpaperScanning,
      error: d.wallpaperError,
      rotation_enabled: c.wallpaper_rotation_enabled === true,
      rotation_minutes: minutesOf(c.wallpaper_rotation_minutes),
      last_rotated_at: str(c.wallpaper_last_rotated_at),
    };
  };

  d.applyWallpaper = function () {
    var target = d.root || document.getElementById('desktopPage');
    if (!target) return;
    var e = d.wallpaperEntry(d.wallpaper());
    target.style.setProperty('--desktop-wallpaper', e ? 'url("' + e.url.replace(/["\\]/g, '\\$&') + '")' : 'none');
    if (d.loaded) d.applyWallpaperRotation();
  };

  d.applyWallpaperState = function (payload, options) {
    if (!isObject(payload)) return d.wallpaperState();
    var opts = typeof options === 'string' ? { reason: options } : (options || {});
    d.wallpaperPayload = payload;
    d.wallpaperItems = Array.isArray(payload.wallpapers) ? payload.wallpapers.slice() : [];
    d.wallpaperDirectory = str(payload.directory);
    d.wallpaperScan = isObject(payload.scan) ? payload.scan : null;
    d.wallpaperScanning = payload.scanning === true;
    d.wallpaperError = str(payload.error);
    var desk = payload.desktop;
    if (opts.adoptDesktop && isObject(desk) && d.config) {
      var c = d.config;
      var id = (str(desk.wallpaper_id).trim() || str(desk.wallpaper).trim() || str(c.wallpaper_id).trim() || DEFAULT_ID).toLowerCase();
      c.wallpaper = id;
      c.wallpaper_id = id;
      c.wallpaper_source = desk.wallpaper_source === 'user' || USER_ID.test(id) ? 'user' : 'builtin';
      c.wallpaper_user_directory = typeof desk.wallpaper_user_directory === 'string' ? desk.wallpaper_user_directory.trim() : str(c.wallpaper_user_directory);
      c.wallpaper_rotation_enabled = desk.wallpaper_rotation_enabled === true;
      c.wallpaper_rotation_minutes = minutesOf(desk.wallpaper_rotation_minutes);
      c.wallpaper_last_rotated_at = str(desk.wallpaper_last_rotated_at);
    }
    if (d.loaded && d.config) {
      var before = d.config.wallpaper_id;
      var changed = d.normalize();
      d.applyWallpaper();
      if (changed || before !== d.config.wallpaper_id) {
        d.emitChange();
        d.schedulePersist();
      }
    }
    if (d.wallpaperScanning) d.startWallpaperPoll();
    else d.stopWallpaperPoll();
    emit(opts.reason || 'update');
    return d.wallpaperState();
  };

  d.refreshWallpapers = function () {
    if (d.wallpaperRefreshing) return d.wallpaperRefreshing;
    d.wallpaperScanning = true;
    d.wallpaperError = '';
    emit('refresh-start');
    var p = api('/wallpapers/refresh', 'POST', {}).then(function (payload) {
      d.wallpaperRefreshing = null;
      return d.applyWallpaperState(payload, { adoptDesktop: true, reason: 'refresh' });
    }, function (err) {
      d.wallpaperRefreshing = null;
      return api('/wallpapers').then(function (payload) {
        d.applyWallpaperState(payload, { adoptDesktop: true, reason: 'refresh-error' });
        throw err;
      }, function () {
        d.wallpaperScanning = !!(err && err.status === 409);
        if (d.wallpaperScanning) d.startWallpaperPoll();
        d.wallpaperError = (err && err.message) || '壁纸刷新失败';
        emit('refresh-error');
        throw err;
      });
    });
    d.wallpaperRefreshing = p;
    return p;
  };

  d.openWallpaperDirectory = function () {
    return api('/wallpapers/open', 'POST', {}).then(function (res) {
      if (!res || res.opened !== false) return true;
      if (res.fallback === 'files' && res.path && typeof window.fmOpenAt === 'function') {
        return Promise.resolve(window.fmOpenAt(res.path)).then(function (v) { return v !== false; });
      }
      return false;
    });
  };

  d.setWallpaperDirectory = function (path) {
    return api('/wallpapers/directory', 'POST', { path: String(path || '') }).then(function (payload) {
      return d.applyWallpaperState(payload, { adoptDesktop: true, reason: 'directory' });
    });
  };

  /* --- the folder watch (while the wallpaper settings page is shown) --- */

  function armWatch(delay) {
    d.wallpaperWatchTimer = setTimeout(function () {
      d.wallpaperWatchTimer = null;
      if (!d.wallpaperWatchActive) return;
      d.wallpaperWatchInFlight = true;
      api('/wallpapers/check', 'POST', {}).then(function (payload) {
        if (payload && (payload.changed === true || payload.scanning === true)) {
          d.applyWallpaperState(payload, { adoptDesktop: true, reason: payload.changed === true ? 'watch' : 'watch-scan' });
        }
      }, function () { /* the watch stays silent and tries again */ }).then(function () {
        d.wallpaperWatchInFlight = false;
        if (d.wallpaperWatchActive && !d.wallpaperWatchTimer) armWatch(WATCH_MS);
      });
    }, delay);
  }

  d.startWallpaperWatch = function (delay) {
    d.wallpaperWatchActive = true;
    if (d.wallpaperWatchTimer || d.wallpaperWatchInFlight) return;
    var ms = Number(delay);
    armWatch(isFinite(ms) && ms > 0 ? Math.max(250, ms) : WATCH_MS);
  };
  d.stopWallpaperWatch = function () {
    d.wallpaperWatchActive = false;
    clearTimeout(d.wallpaperWatchTimer);
    d.wallpaperWatchTimer = null;
  };

  /* --- following a running scan --- */

  d.startWallpaperPoll = function (delay) {
    if (!d.wallpaperScanning || d.wallpaperPollTimer) return;
    var ms = Number(delay);
    d.wallpaperPollTimer = setTimeout(function () {
      d.wallpaperPollTimer = null;
      if (!d.wallpaperScanning) return;
      api('/wallpapers').then(function (payload) {
        d.applyWallpaperState(payload, { adoptDesktop: true, reason: 'poll' });
      }, function (err) {
        d.wallpaperError = (err && err.message) || '壁纸扫描状态读取失败';
        emit('poll-error');
        if (d.wallpaperScanning) d.startWallpaperPoll(POLL_RETRY_MS);
      });
    }, isFinite(ms) && ms > 0 ? Math.max(250, ms) : POLL_MS);
  };
  d.stopWallpaperPoll = function () {
    clearTimeout(d.wallpaperPollTimer);
    d.wallpaperPollTimer = null;
  };

  /* --- selection and rotation --- */

  function currentIsUser() {
    var e = d.wallpaperEntry(d.wallpaper());
    return !!e && e.source === 'user';
  }

  d.applyWallpaperRotation = function () {
    clearTimeout(d.wallpaperRotationTimer);
    d.wallpaperRotationTimer = null;
    var c = d.config || {};
    if (c.wallpaper_rotation_enabled !== true || !currentIsUser() || d.userWallpapers().length < 2) return;
    var interval = minutesOf(c.wallpaper_rotation_minutes) * 60000;
    var last = Date.parse(str(c.wallpaper_last_rotated_at));
    var now = Date.now();
    var due = isFinite(last) ? last + interval : now + interval;
    var wait = Math.min(MAX_TIMER_MS, Math.max(0, due - now));
    d.wallpaperRotationTimer = setTimeout(function () {
      d.wallpaperRotationTimer = null;
      d.rotateWallpaper(true);
    }, wait);
  };

  d.rotateWallpaper = function (automatic) {
    var c = d.config || {};
    if (automatic && c.wallpaper_rotation_enabled !== true) return false;
    if (!currentIsUser()) return false;
    var current = d.wallpaper();
    var others = d.userWallpapers().filter(function (w) { return w.id !== current; });
    if (d.userWallpapers().length < 2 || !others.length) return false;
    var next = others[Math.floor(Math.random() * others.length)];
    d.mutate(function (cfg) {
      cfg.wallpaper = next.id;
      cfg.wallpaper_id = next.id;
      cfg.wallpaper_source = 'user';
      cfg.wallpaper_last_rotated_at = new Date().toISOString();
    }, { render: false });
    d.applyWallpaper();
    emit('rotate');
    return true;
  };

  d.setWallpaperRotation = function (enabled, minutes) {
    var c = d.config || {};
    var m = minutes === undefined || minutes === null ? minutesOf(c.wallpaper_rotation_minutes) : minutesOf(Number(minutes));
    var on = enabled === true;
    var changed = (c.wallpaper_rotation_enabled === true) !== on || minutesOf(c.wallpaper_rotation_minutes) !== m;
    d.mutate(function (cfg) {
      cfg.wallpaper_rotation_enabled = on;
      cfg.wallpaper_rotation_minutes = m;
      if (changed) cfg.wallpaper_last_rotated_at = new Date().toISOString();
    }, { render: false });
    d.applyWallpaperRotation();
    emit('rotation');
    return true;
  };

  d.setWallpaper = function (id) {
    var e = d.wallpaperEntry(id);
    if (!e) return false;
    d.mutate(function (cfg) {
      cfg.wallpaper = e.id;
      cfg.wallpaper_id = e.id;
      cfg.wallpaper_source = e.source;
      cfg.wallpaper_last_rotated_at = new Date().toISOString();
    }, { render: false });
    d.applyWallpaper();
    emit('selection');
    return true;
  };
})(window.Desktop);

/* Vorna admin page: opening desktop items, and fnOS application shortcuts.
   Extends `Desktop`: a custom icon opens the first of its in-app links that answers
   (asked of `DesktopLinks`) in a desktop window with a fallback panel for sites that
   refuse framing or do not answer; VRA shortcuts check and start their application
   first; fnOS shortcuts follow their application's live data and open it from there;
   filesystem shortcuts open in the file manager. */
(function (d) {
  'use strict';
  if (!d) return;

  var LINK_COLOR = '#58a6ff';
  var FNOS_COLOR = '#0ea5e9';
  var FILE_COLOR = '#58a6ff';
  var FOLDER_COLOR = '#d29922';
  var FRAME_TIMEOUT_MS = 12000;
  var FNOS_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
  var VRA_ID = /^[a-z0-9][a-z0-9._-]{2,63}$/;
  var AUTO_ICON_ASSET = /^[0-9a-f]{64}\.(ico|png|jpg|jpeg|webp|svg)$/;
  var FNOS_MISSING = '应用已卸载或当前不可用';
  var FRAME_PERMISSIONS = 'accelerometer; autoplay; camera; clipboard-read; clipboard-write; display-capture; ' +
    'encrypted-media; fullscreen; geolocation; gyroscope; microphone; midi; payment; picture-in-picture; ' +
    'publickey-credentials-get; screen-wake-lock; storage-access; web-share; xr-spatial-tracking';
  var OUTWARD_ICON = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 4h6v6"/><path d="M20 4 11 13"/>' +
    '<path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/></svg>';

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function glyphs() { return d.GLYPHS || {}; }

  function alertGlobal(text, title) {
    if (window.Dialog && typeof window.Dialog.alert === 'function') return window.Dialog.alert(text, title, { global: true });
    if (typeof window.toast === 'function') window.toast(text, 'error');
    return undefined;
  }

  function apiCall(path, method, body) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('no api'));
    return window.api(path, method, body);
  }

  function detector() {
    var l = window.DesktopLinks;
    return l && typeof l.detect === 'function' ? l : null;
  }

  function openTab(url) {
    var u;
    try { u = new URL(String(url || '').trim(), window.location.href); } catch (_) { return false; }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
    window.open(u.href, '_blank', 'noopener');
    return true;
  }

  /* --- link addresses --- */

  // The address a link opens: absolute http(s) or a root-relative path on this origin;
  // never with a user name or password.
  d.resolveCustomLinkURL = function (raw) {
    var t = String(raw === undefined || raw === null ? '' : raw).trim();
    if (!t) return '';
    var absolute = /^https?:\/\//i.test(t);
    var rooted = t.charAt(0) === '/' && t.charAt(1) !== '/';
    if (!absolute && !rooted) return '';
    var u;
    try { u = new URL(t, window.location.origin); } catch (_) { return ''; }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    if (u.username || u.password || !u.hostname) return '';
    if (!absolute && u.origin !== window.location.origin) return '';
    return u.href;
  };

  // A link without an id gets the one the server would give it ("link-" + its place).
  d.customLinks = function (item) {
    if (!item || item.type !== 'custom-icon' || !Array.isArray(item.links)) return [];
    return item.links.map(function (l, i) {
      return l && typeof l.url === 'string' && l.url.trim() ? Object.assign({}, l, { id: l.id || 'link-' + (i + 1) }) : null;
    }).filter(Boolean);
  };

  d.customIconURLs = function () {
    var out = [];
    var items = d.config && d.config.items ? d.config.items : {};
    Object.keys(items).forEach(function (k) {
      var it = items[k];
      if (!it || it.type !== 'custom-icon') return;
      var f = d.fnosItemMetadata(it);
      d.customLinks(it).forEach(function (l) {
        if (f && d.validFnosAppProxyURL(l.url, f.appId)) return;
        var u = d.resolveCustomLinkURL(l.url);
        if (u) out.push(u);
      });
    });
    return out;
  };

  var detectionTimer = null;
  d.scheduleLinkDetection = function (delay) {
    var links = window.DesktopLinks;
    if (!d.loaded || !links || typeof links.detectAll !== 'function') return;
    clearTimeout(detectionTimer);
    detectionTimer = setTimeout(function () {
      detectionTimer = null;
      try {
        Promise.resolve(links.detectAll(d.customIconURLs())).catch(function () { /* verdicts only warm a cache */ });
      } catch (e) {
        console.error('[desktop] link detection failed', e);
      }
    }, Math.max(0, Number(delay) || 0));
  };

  /* --- custom icons --- */

  var choiceToken = 0;

  d.openCustomIcon = function (item) {
    if (!item) return undefined;
    var vra = d.vraItemMetadata(item);
    if (vra) return d.openVRAShortcut(item, vra);
    var f = d.fnosItemMetadata(item);
    if (f && f.followApp) return openFollowedFnosItem(item, f);
    var links = d.customLinks(item);
    if (!links.length) return undefined;
    var title = item.name || links[0].name || links[0].url;
    choiceToken++;
    if (links[0].openMode === 'new-tab') return d.openLink(links[0], { itemId: item.id, title: title });
    var candidates = links.filter(function (l) { return l.openMode !== 'new-tab'; });
    var det = detector();
    if (!det) return d.openLinkInApp(candidates[0], item.id, title);
    var token = choiceToken;
    return Promise.all(candidates.map(function (l) {
      var url = d.resolveCustomLinkURL(l.url);
      if (!url) return null;
      try {
        return Promise.resolve(det.detect(url)).catch(function () { return null; });
      } catch (_) {
        return null;
      }
    })).then(function (answers) {
      if (token !== choiceToken) return null;
      var pick = candidates[0];
      for (var i = 0; i < candidates.length; i++) {
        if (answers[i] && answers[i].result === 'reachable') {
          pick = candidates[i];
          break;
        }
      }
      return d.openLinkInApp(pick, item.id, title);
    });
  };

  d.openLink = function (link, options) {
    var o = options || {};
    if (!link) return null;
    var url = d.resolveCustomLinkURL(link.url);
    if (!url) return null;
    var mode = o.forceMode || link.openMode || 'in-app';
    if (mode === 'new-tab') {
      openTab(url);
      return null;
    }
    return d.openLinkInApp(Object.assign({}, link, { url: url }), o.itemId, o.title);
  };

  d.openBackupLink = function (link, itemId, title) {
    if (!link) return null;
    var name = link.name || '';
    var t = title && name ? title + ' - ' + name : (title || name);
    return d.openLink(link, { itemId: itemId, title: t });
  };

  function frameElement(title, url) {
    var frame = document.createElement('iframe');
    frame.className = 'desktop-link-frame';
    frame.setAttribute('referrerpolicy', 'strict-origin-when-cross-origin');
    frame.setAttribute('loading', 'eager');
    frame.setAttribute('allowfullscreen', '');
    frame.setAttribute('webkitallowfullscreen', '');
    frame.setAttribute('mozallowfullscreen', '');
    frame.setAttribute('allowtransparency', 'true');
    frame.setAttribute('allow', FRAME_PERMISSIONS);
    frame.title = title || url;
    return frame;
  }

  d.openLinkInApp = function (link, itemId, title) {
    if (!link) return null;
    var url = d.resolveCustomLinkURL(link.url);
    if (!url) return null;
    var wm = window.WindowManager;
    if (!wm || typeof wm.open !== 'function') {
      openTab(url);
      return null;
    }
    var id = 'link:' + (itemId || 'unknown') + ':' + (link.id || 'link');
    if (typeof wm.has === 'function' && wm.has(id)) {
      var w = wm.get(id);
      if (title && w && typeof w.setTitle === 'function') w.setTitle(title);
      return wm.restore(id);
    }
    var label = title || link.name || url;

    var content = document.createElement('div');
    content.className = 'desktop-link-content';
    var frame = frameElement(title || link.name || url, url);
    var panel = document.createElement('section');
    panel.className = 'desktop-link-fallback';
    panel.hidden = true;
    panel.setAttribute('role', 'alert');
    var icon = document.createElement('span');
    icon.className = 'desktop-link-fallback-icon';
    icon.innerHTML = OUTWARD_ICON;
    var heading = document.createElement('h3');
    heading.textContent = '此页面无法在应用内打开';
    var message = document.createElement('p');
    message.className = 'desktop-link-fallback-message';
    var code = document.createElement('code');
    code.textContent = url;
    code.title = url;
    var actions = document.createElement('div');
    actions.className = 'desktop-link-fallback-actions';
    var openButton = document.createElement('button');
    openButton.type = 'button';
    openButton.className = 'btn primary';
    openButton.textContent = '在浏览器中打开';
    var retryButton = document.createElement('button');
    retryButton.type = 'button';
    retryButton.className = 'btn ghost';
    retryButton.textContent = '重新尝试';
    actions.appendChild(openButton);
    actions.appendChild(retryButton);
    panel.appendChild(icon);
    panel.appendChild(heading);
    panel.appendChild(message);
    panel.appendChild(code);
    panel.appendChild(actions);
    content.appendChild(frame);
    content.appendChild(panel);

    var state = { token: 0, loaded: false, probe: null, timedOut: false, timer: null, mode: '' };

    function show(mode) {
      state.mode = mode;
      panel.setAttribute('data-mode', mode);
      message.textContent = mode === 'blocked' ? '该网站限制了在应用内嵌入显示，请使用浏览器继续访问。'
        : '暂时无法连接到该网站，请检查网络后再试，或使用浏览器继续访问。';
      panel.hidden = false;
      frame.classList.add('is-covered');
      frame.setAttribute('aria-hidden', 'true');
    }
    function hide() {
      state.mode = '';
      panel.removeAttribute('data-mode');
      panel.hidden = true;
      frame.classList.remove('is-covered');
      frame.removeAttribute('aria-hidden');
    }
    function check() {
      if (state.probe && state.probe.frameBlocked === true) {
        show('blocked');
        return;
      }
      if (state.timedOut && !state.loaded && state.probe && state.probe.result === 'failed') show('network');
    }
    function start() {
      var token = ++state.token;
      state.loaded = false;
      state.probe = null;
      state.timedOut = false;
      clearTimeout(state.timer);
      state.timer = setTimeout(function () {
        if (token !== state.token) return;
        state.timedOut = true;
        check();
      }, FRAME_TIMEOUT_MS);
      frame.src = url;
      var det = detector();
      if (!det) return;
      Promise.resolve(det.detect(url)).then(function (entry) {
        if (token !== state.token) return;
        state.probe = entry || null;
        check();
      }, function () { /* no verdict: the frame decides */ });
    }
    frame.addEventListener('load', function () {
      if (!frame.getAttribute('src')) return;
      state.loaded = true;
      if (state.mode !== 'blocked') hide();
    });
    openButton.addEventListener('click', function () { openTab(url); });
    retryButton.addEventListener('click', function () {
      hide();
      var det = window.DesktopLinks;
      if (det && typeof det.invalidate === 'function') det.invalidate(url);
      start();
    });

    var win = wm.open({
      id: id, appId: 'external-link', itemId: itemId || '', kind: 'link', title: label, icon: '', color: LINK_COLOR,
      content: content,
      window: { width: 960, height: 680, minWidth: 420, minHeight: 300 },
      onClose: function () {
        state.token++;
        clearTimeout(state.timer);
      },
    });
    start();
    return win;
  };

  /* --- VRA shortcuts --- */

  d.vraItemMetadata = function (item) {
    if (!item) return null;
    var m = isObject(item.metadata) && isObject(item.metadata.vra) ? item.metadata.vra : null;
    var appId = m ? str(m.appId).trim() : '';
    if (!appId && String(item.id || '').indexOf('custom-icon:vra:') === 0) appId = item.id.slice('custom-icon:vra:'.length);
    if (!appId) return null;
    return { appId: appId, openMode: m && (m.openMode === 'in-app' || m.openMode === 'new-tab') ? m.openMode : null };
  };

  function vraPath(appId, tail) { return '/vra-apps/' + encodeURIComponent(appId) + (tail || ''); }

  d.vraApplicationURL = function (app) {
    if (!isObject(app)) return '';
    var path = str(app.openPath).trim() || '/';
    if (path.charAt(0) !== '/') path = '/' + path;
    var id = str(app.id);
    if (app.listen === 'socket') return '/apps/' + encodeURIComponent(id) + path;
    if (app.listen === 'port') {
      var port = app.port;
      var host = window.location.hostname;
      if (typeof port === 'number' && Math.floor(port) === port && port >= 1 && port <= 65535 && host) {
        if (host.indexOf(':') >= 0 && host.charAt(0) !== '[') host = '[' + host + ']';
        return 'http://' + host + ':' + port + path;
      }
    }
    return '';
  };

  d.resolveVRAOpenMode = function (item, app) {
    var first = item && Array.isArray(item.links) && item.links[0] ? item.links[0].openMode : '';
    if (first === 'new-tab' || first === 'in-app') return first;
    var declared = app && app.openMode;
    if (declared === 'new-tab' || declared === 'in-app') return declared;
    return app && app.listen === 'port' ? 'new-tab' : 'in-app';
  };

  d.openVRAShortcutLink = function (item, app) {
    var url = d.vraApplicationURL(app);
    if (!url) return alertGlobal('该应用的访问地址无效。', '无法打开应用');
    var title = (app && app.name) || (item && item.name) || (app && app.id) || '';
    if (d.resolveVRAOpenMode(item, app) === 'new-tab') {
      openTab(url);
      return null;
    }
    return d.openLink({ id: 'primary', name: title, url: url, openMode: 'in-app' },
      { itemId: item && item.id, title: title, forceMode: 'in-app' });
  };

  function notRunning() { return new Error('应用尚未进入运行状态'); }

  d.openVRAAppsCenter = function (appId) {
    if (typeof window.openDesktopApp === 'function') window.openDesktopApp('vra-apps');
    else if (window.DesktopWindows && typeof window.DesktopWindows.open === 'function') window.DesktopWindows.open('vra-apps');
    if (typeof window.vraAppsFocus === 'function') {
      try { window.vraAppsFocus(appId); } catch (e) { console.error('[desktop] vra focus', e); }
    }
  };

  d.promptVRAStopped = function (item, app) {
    var appId = (app && app.id) || d.vraItemMetadata(item).appId;
    var name = (app && app.name) || (item && item.name) || appId;
    var dlg = window.Dialog;
    if (!dlg || typeof dlg.custom !== 'function') {
      return alertGlobal('你之前在应用中心停止了这个应用，请到应用中心启动后再使用。', '应用已停止');
    }
    var h = dlg.custom('应用已停止', function (body) {
      var p = document.createElement('div');
      p.className = 'dlg-msg';
      p.textContent = '「' + name + '」已被停止，因此不会在打开时自动启动。';
      body.appendChild(p);
    }, [
      { text: '取消', kind: 'ghost', value: 'cancel' },
      { text: '前往应用中心', kind: 'ghost', value: 'center' },
      { text: '立即启动并打开', value: 'start' },
    ], { global: true, escValue: 'cancel' });
    return h.promise.then(function (choice) {
      if (choice === 'center') return d.openVRAAppsCenter(appId);
      if (choice !== 'start') return null;
      return apiCall(vraPath(appId, '/start'), 'POST', {}).then(function (state) {
        if (!state || state.status !== 'running') throw notRunning();
        return d.openVRAShortcutLink(item, state);
      }).catch(function (e) {
        return alertGlobal((e && e.message) || '应用启动失败', '无法打开应用');
      });
    });
  };

  d.openVRAShortcut = function (item, meta) {
    var appId = meta.appId;
    return apiCall(vraPath(appId)).then(function (app) {
      if (!app) return null;
      if (app.status === 'running') return d.openVRAShortcutLink(item, app);
      if (app.manualStopped === true) return d.promptVRAStopped(item, app);
      if (app.status === 'waitingConfig') {
        return alertGlobal('该应用还没有完成配置，请先在应用中心完成配置后再使用。', '应用待配置');
      }
      return apiCall(vraPath(appId, '/ensure-running'), 'POST', {}).then(function (res) {
        if (res && res.manualStopped === true) return d.promptVRAStopped(item, res.state || app);
        var state = res && res.state;
        if (!state || state.status !== 'running') throw notRunning();
        return d.openVRAShortcutLink(item, state);
      }).catch(function (e) {
        return alertGlobal((e && e.message) || '应用启动失败', '无法打开应用');
      });
    }, function (e) {
      return alertGlobal((e && e.message) || '应用信息读取失败', '无法打开应用');
    });
  };

  /* --- filesystem shortcuts --- */

  d.filesystemTargetName = function (path) {
    var p = d.normalizeFilesystemTargetPath(path);
    if (/^[A-Za-z]:[\\/]?$/.test(p)) return p.slice(0, 2);
    if (p === '/' || p === '\\') return '';
    var parts = p.split(/[\\/]/);
    return parts[parts.length - 1] || '';
  };

  d.createFilesystemShortcut = function (seed) {
    var s = seed || {};
    if (!d.loaded) return { created: false, error: '桌面数据尚未加载完成' };
    var path = d.normalizeFilesystemTargetPath(s.targetPath);
    if (!path) return { created: false, error: '快捷方式目标路径无效' };
    var type = s.targetType === 'folder' || s.isDir ? 'folder' : 'file';
    var items = d.config.items;
    var existing = Object.keys(items).map(function (k) { return items[k]; }).filter(function (it) {
      return it && it.type === 'filesystem-shortcut' && it.metadata && it.metadata.targetType === type &&
        d.normalizeFilesystemTargetPath(it.metadata.targetPath) === path;
    })[0];
    if (existing) return { created: false, duplicate: true, id: existing.id, item: existing };
    var baseName = String(s.targetName || '').trim() || d.filesystemTargetName(path) || (type === 'folder' ? '文件夹' : '文件');
    var id = d.uniqueId('filesystem-shortcut');
    d.mutate(function (c) {
      c.items[id] = {
        id: id, type: 'filesystem-shortcut', appId: '', name: d.uniqueName(baseName), icon: '',
        color: type === 'folder' ? FOLDER_COLOR : FILE_COLOR,
        imageMode: 'default', imageUrl: '', imageAsset: '', autoIconAsset: '', autoIconSource: '', links: [],
        position: d.freeGridPosition(c), parentId: null, hidden: false,
        metadata: { targetPath: path, targetType: type, targetName: baseName },
      };
      c.order.root.push(id);
    });
    return { created: true, id: id, item: d.config.items[id] };
  };

  /* --- fnOS shortcuts --- */

  d.validFnosAppID = function (value) { return typeof value === 'string' && FNOS_ID.test(value); };
  d.fnosAppPublicID = function (value) { return value === 'trim.music' ? 'music' : String(value || ''); };

  d.fnosAppMetadata = function (app) {
    if (!isObject(app)) return null;
    var id = str(app.id).trim();
    if (!id) return null;
    return {
      id: id, name: str(app.name) || id, version: str(app.version), iconUrl: str(app.iconUrl),
      accessType: str(app.accessType) || 'unsupported', openMode: str(app.openMode), scheme: str(app.scheme),
      url: str(app.url), port: typeof app.port === 'number' && isFinite(app.port) ? app.port : 0,
      available: app.available === true, status: str(app.status) || 'unknown',
      capabilities: Array.isArray(app.capabilities) ? app.capabilities.slice() : [], error: str(app.error),
    };
  };

  d.fnosItemMetadata = function (item) {
    if (!item) return null;
    var stored = isObject(item.metadata) && isObject(item.metadata.fnos) ? item.metadata.fnos : null;
    if (!stored && !(item.type === 'fnos-app' && item.appId)) return null;
    var id = String((stored && str(stored.appId).trim()) || item.appId || '').trim();
    if (!d.validFnosAppID(id)) return null;
    var out = Object.assign({}, stored || {});
    out.id = id;
    out.appId = id;
    out.followApp = !stored || stored.followApp !== false;
    out.syncName = !stored || stored.syncName !== false;
    out.syncIcon = !stored || stored.syncIcon !== false;
    return out;
  };

  d.validFnosAppProxyURL = function (url, appId) {
    if (!d.validFnosAppID(appId)) return false;
    var t = String(url === undefined || url === null ? '' : url).trim();
    if (t.charAt(0) !== '/' || t.charAt(1) === '/') return false;
    var path = t.split(/[?#]/)[0];
    if (/%2f|%5c|%00/i.test(path)) return false;
    var p;
    try { p = decodeURIComponent(path); } catch (_) { return false; }
    if (p.indexOf('\\') >= 0 || p.indexOf('\u0000') >= 0) return false;
    if (p.slice(1).split('/').some(function (s) { return s === '.' || s === '..'; })) return false;
    var pub = d.fnosAppPublicID(appId);
    var roots = ['/app/' + pub, '/cgi/' + pub];
    for (var i = 0; i < roots.length; i++) {
      if (p === roots[i] || p.indexOf(roots[i] + '/') === 0) return true;
    }
    var third = '/cgi/ThirdParty/' + appId + '/';
    if (p.indexOf(third) !== 0) return false;
    var seg = p.slice(third.length).split('/')[0];
    return !!seg && /\.cgi$/i.test(seg);
  };

  function proxyRoot(record) {
    return (record.accessType === 'cgi' ? '/cgi/' : '/app/') + encodeURIComponent(d.fnosAppPublicID(record.id)) + '/';
  }

  d.fnosPortURL = function (record) {
    if (!record) return '';
    var port = record.port;
    var host = window.location.hostname;
    if (typeof port !== 'number' || Math.floor(port) !== port || port < 1 || port > 65535 || !host) return '';
    if (host.indexOf(':') >= 0 && host.charAt(0) !== '[') host = '[' + host + ']';
    var path = str(record.url).trim() || '/';
    if (path.charAt(0) !== '/') path = '/' + path;
    if (path.indexOf('/app/') === 0 || path.indexOf('/cgi/') === 0) path = '/';
    return (record.scheme === 'https' ? 'https' : 'http') + '://' + host + ':' + port + path;
  };

  d.fnosAppTarget = function (record) {
    if (!record || !d.validFnosAppID(record.id)) return '';
    if (record.accessType === 'socket' || record.accessType === 'cgi') {
      var url = str(record.url).trim();
      if (d.validFnosAppProxyURL(url, record.id)) return url;
      var root = proxyRoot(record);
      return d.validFnosAppProxyURL(root, record.id) ? root : '';
    }
    if (record.accessType === 'port') return d.fnosPortURL(record);
    return '';
  };

  d.fnosShortcutLink = function (record) {
    var url = d.fnosAppTarget(record);
    if (!url) return null;
    return { id: 'primary', name: '默认链接', url: url, openMode: record.accessType === 'port' ? 'new-tab' : 'in-app' };
  };

  d.fnosProxyBase = function (record) {
    if (record.accessType === 'cgi' && d.validFnosAppProxyURL(record.url, record.id)) return str(record.url).trim();
    return proxyRoot(record);
  };

  d.fnosIconURL = function (url) {
    var t = String(url === undefined || url === null ? '' : url).trim();
    if (!t) return '';
    if (t.charAt(0) === '/' && t.charAt(1) !== '/') return t;
    try {
      var u = new URL(t, window.location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (_) {
      return '';
    }
  };

  d.fnosAppIconMarkup = function (url) {
    var fn = glyphs().fnos || '';
    if (!url) return fn;
    var esc = d.escape;
    return '<img class="desktop-icon-image" src="' + esc(url) + '" alt="" loading="lazy" decoding="async" draggable="false"' +
      ' referrerpolicy="no-referrer" data-fallback-icon="' + esc(fn) + '">';
  };

  function missingRecord(item, id) {
    return {
      id: id, name: (item && item.name) || id, version: '', iconUrl: '', accessType: 'unsupported', openMode: '',
      scheme: '', url: '', port: 0, available: false, status: 'missing', capabilities: [], error: FNOS_MISSING,
    };
  }

  function tidyImage(it) {
    if (!it.imageMode) it.imageMode = 'default';
    if (it.imageMode !== 'upload') it.imageAsset = '';
    if (it.imageMode !== 'url') it.imageUrl = '';
    if (it.imageMode === 'auto') {
      if (!AUTO_ICON_ASSET.test(it.autoIconAsset || '') || String(it.autoIconSource || '').length > 64) {
        it.autoIconAsset = '';
        it.autoIconSource = '';
      }
    } else {
      it.autoIconAsset = '';
      it.autoIconSource = '';
    }
  }

  // Brings one bound item in line with its application's record (null: missing).
  function refreshBinding(it, binding, record) {
    var found = !!record;
    var rec = record || missingRecord(it, binding.appId);
    var next = Object.assign({}, binding, rec, {
      id: binding.id, appId: binding.appId,
      followApp: binding.followApp, syncName: binding.syncName, syncIcon: binding.syncIcon,
    });
    if (it.type === 'fnos-app') {
      it.type = 'custom-icon';
      it.appId = '';
    }
    if (binding.syncName && found) it.name = rec.name || it.name || binding.appId;
    else if (!it.name) it.name = rec.name || binding.appId;
    if (binding.syncIcon && found) {
      var icon = d.fnosIconURL(rec.iconUrl);
      it.imageMode = icon ? 'url' : 'default';
      it.imageUrl = icon;
      it.imageAsset = '';
      it.autoIconAsset = '';
      it.autoIconSource = '';
      it.icon = '';
    } else {
      tidyImage(it);
    }
    if (!Array.isArray(it.links)) it.links = [];
    if (binding.followApp && found) {
      var target = d.fnosShortcutLink(rec) ||
        { id: 'primary', name: '默认链接', url: d.fnosProxyBase(rec), openMode: 'in-app' };
      if (!it.links.length) {
        it.links = [target];
      } else {
        var first = Object.assign({}, it.links[0]);
        first.id = first.id || target.id;
        first.name = first.name || target.name;
        first.url = target.url;
        first.openMode = target.openMode;
        it.links = [first].concat(it.links.slice(1));
      }
    } else if (!it.links.length) {
      it.links = [{ id: 'primary', name: '默认链接', url: '/app/' + encodeURIComponent(d.fnosAppPublicID(binding.appId)) + '/', openMode: 'in-app' }];
    }
    it.metadata = Object.assign({}, isObject(it.metadata) ? it.metadata : {}, { fnos: next });
  }

  d.applyFnosAppMetadata = function (payload, options) {
    var replaceMissing = !options || options.replaceMissing !== false;
    var index = {};
    (payload && Array.isArray(payload.apps) ? payload.apps : []).forEach(function (a) {
      var r = d.fnosAppMetadata(a);
      if (r) index[r.id] = r;
    });
    var changed = false;
    var items = d.config && d.config.items ? d.config.items : {};
    Object.keys(items).forEach(function (k) {
      var it = items[k];
      var binding = d.fnosItemMetadata(it);
      if (!binding) return;
      var record = Object.prototype.hasOwnProperty.call(index, binding.appId) ? index[binding.appId] : null;
      if (!record && !replaceMissing) return;
      var before = JSON.stringify(it);
      refreshBinding(it, binding, record);
      if (JSON.stringify(it) !== before) changed = true;
    });
    return changed;
  };
  // Called by the desktop's load with the list it read.
  d.refreshFnosShortcuts = function (data) { return d.applyFnosAppMetadata(data); };

  function redrawAndSave() {
    d.normalize();
    d.render();
    d.emitChange();
    d.schedulePersist();
  }

  d.markFnosAppUnavailable = function (appId, message) {
    var changed = false;
    var items = d.config.items;
    Object.keys(items).forEach(function (k) {
      var it = items[k];
      var b = d.fnosItemMetadata(it);
      if (!b || b.appId !== appId) return;
      var next = Object.assign({}, isObject(it.metadata) && isObject(it.metadata.fnos) ? it.metadata.fnos : b,
        { appId: b.appId, available: false, status: 'missing', error: message || FNOS_MISSING });
      it.metadata = Object.assign({}, isObject(it.metadata) ? it.metadata : {}, { fnos: next });
      changed = true;
    });
    if (changed && d.loaded) redrawAndSave();
    return changed;
  };

  d.createFnosAppShortcut = function (app) {
    if (!d.loaded) return { created: false, error: '桌面数据尚未加载完成' };
    var rec = d.fnosAppMetadata(app);
    if (!rec || !d.validFnosAppID(rec.id)) return { created: false, error: '应用标识无效' };
    var items = d.config.items;
    var bound = Object.keys(items).map(function (k) { return items[k]; }).filter(function (it) {
      var b = d.fnosItemMetadata(it);
      return b && b.appId === rec.id;
    })[0];
    if (bound) {
      if (d.applyFnosAppMetadata({ apps: [app] }, { replaceMissing: false })) redrawAndSave();
      return { created: false, duplicate: true, id: bound.id, item: d.config.items[bound.id] };
    }
    var id = 'custom-icon:fnos:' + rec.id;
    if (items[id]) return { created: false, error: '快捷方式标识冲突' };
    var icon = d.fnosIconURL(rec.iconUrl);
    var link = d.fnosShortcutLink(rec) || { id: 'primary', name: '默认链接', url: d.fnosProxyBase(rec), openMode: 'in-app' };
    d.mutate(function (c) {
      c.items[id] = {
        id: id, type: 'custom-icon', appId: '', name: rec.name, icon: '', color: FNOS_COLOR,
        imageMode: icon ? 'url' : 'default', imageUrl: icon, imageAsset: '', autoIconAsset: '', autoIconSource: '',
        links: [link], position: d.freeGridPosition(c), parentId: null, hidden: false,
        metadata: { fnos: Object.assign({}, rec, { appId: rec.id, followApp: true, syncName: true, syncIcon: true }) },
      };
      c.order.root.push(id);
    });
    return { created: true, id: id, item: d.config.items[id] };
  };

  function readFnosApp(appId) {
    return apiCall('/fnos-apps/' + encodeURIComponent(appId)).then(function (data) {
      return isObject(data) && isObject(data.app) ? data.app : data;
    });
  }

  function refreshFrom(app) {
    if (d.applyFnosAppMetadata({ apps: [app] }, { replaceMissing: false })) redrawAndSave();
  }

  function openFollowedFnosItem(item, binding) {
    return readFnosApp(binding.appId).then(function (app) {
      refreshFrom(app);
      return d.openFnosApp(app);
    }, function (e) {
      var msg = (e && e.message) || '应用配置读取失败';
      d.markFnosAppUnavailable(binding.appId, msg);
      alertGlobal(msg, '无法打开应用');
      return false;
    });
  }

  d.openFnosAppShortcut = function (appId) {
    var id = String(appId || '').trim();
    return readFnosApp(id).then(function (app) {
      refreshFrom(app);
      return d.openFnosApp(app);
    }, function (e) {
      alertGlobal((e && e.message) || '应用配置读取失败', '无法打开应用');
      return false;
    });
  };

  d.openFnosApp = function (app) {
    var rec = d.fnosAppMetadata(app);
    if (!rec || !d.validFnosAppID(rec.id)) {
      alertGlobal('应用配置无效。', '无法打开应用');
      return false;
    }
    if (rec.accessType === 'socket' || rec.accessType === 'cgi') {
      if (!rec.available) {
        alertGlobal(rec.error || '应用当前未启动或 Socket 不可用。', '应用不可用');
        return false;
      }
      d.openFnosAppWindow(rec);
      return true;
    }
    if (rec.accessType === 'port') {
      var url = d.fnosPortURL(rec);
      if (url) openTab(url);
      return !!url;
    }
    alertGlobal(rec.error || '该应用未配置受支持的访问方式。', '应用暂不支持');
    return false;
  };

  d.openFnosAppWindow = function (record) {
    var target = d.fnosAppTarget(record);
    if (!target) return null;
    var wm = window.WindowManager;
    if (!wm || typeof wm.open !== 'function') {
      openTab(target);
      return null;
    }
    var id = 'fnos-app-window:' + record.id;
    if (typeof wm.has === 'function' && wm.has(id)) return wm.restore(id);
    var title = record.name || record.id;
    var content = document.createElement('div');
    content.className = 'desktop-link-content';
    var frame = frameElement(title, target);
    content.appendChild(frame);
    frame.src = target;
    return wm.open({
      id: id, appId: 'fnos-app:' + record.id, itemId: 'fnos-app:' + record.id, kind: 'link', title: title,
      icon: d.fnosAppIconMarkup(d.fnosIconURL(record.iconUrl)), color: FNOS_COLOR, content: content,
      window: { width: 1040, height: 720, minWidth: 520, minHeight: 360 },
    });
  };
})(window.Desktop);

/* Vorna admin page: the custom icon editor.
   Extends `Desktop`: creating and editing custom icons (name, colour or image, one to five
   links) in an editor window, the checks before saving (the editor accepts exactly the link
   forms the server's layout rules accept, so a saved icon is never refused later), writing
   an edit into the model with the switches of fnOS and VRA bindings, and the background
   look-up of website icons for icons in automatic image mode. */
(function (d) {
  'use strict';
  if (!d) return;

  var DEFAULT_COLOR = '#58a6ff';
  var MAX_LINKS = 5;
  var AUTO_ICON_ASSET = /^[0-9a-f]{64}\.(ico|png|jpg|jpeg|webp|svg)$/;
  var VRA_ID = /^[a-z0-9][a-z0-9._-]{2,63}$/;
  var TABS = [
    { mode: 'default', label: '颜色' },
    { mode: 'upload', label: '自定义' },
    { mode: 'url', label: '图片 URL' },
  ];

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function deepCopy(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }
  function admin(p) {
    return typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL(p) : '/@admin' + p;
  }
  function apiCall(path, method, body) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('no api'));
    return window.api(path, method, body);
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function linkURLs(links) {
    return (Array.isArray(links) ? links : []).map(function (l) { return String((l && l.url) || '').trim(); })
      .filter(Boolean).slice(0, MAX_LINKS);
  }
  function sameList(a, b) {
    return a.length === b.length && a.every(function (x, i) { return x === b[i]; });
  }
  function colorInForce(c) {
    var v = String(c || '').trim();
    return /^#[0-9a-fA-F]{6}$/.test(v) ? v.toLowerCase() : DEFAULT_COLOR;
  }
  function modeOf(m) { return m === 'new-tab' ? 'new-tab' : 'in-app'; }

  /* --- address checks --- */

  d.resolveCustomImageURL = function (raw) {
    var t = String(raw === undefined || raw === null ? '' : raw).trim();
    if (!t) return '';
    if (/^https?:\/\//i.test(t)) {
      try {
        var u = new URL(t);
        return u.username || u.password || !u.hostname ? '' : u.href;
      } catch (_) {
        return '';
      }
    }
    if (t.indexOf('//') === 0 || /^[a-z][a-z0-9+.-]*:/i.test(t)) return '';
    if (t.charAt(0) === '/') return t;
    try {
      var r = new URL(t, window.location.href);
      return r.origin === window.location.origin ? r.pathname + r.search + r.hash : '';
    } catch (_) {
      return '';
    }
  };

  // The server's safe application path: root-relative, no encoded separators, no NUL,
  // no "." or ".." segment; the decoded path, or null.
  function applicationPath(url) {
    var t = String(url || '').trim();
    if (t.charAt(0) !== '/' || t.charAt(1) === '/') return null;
    var path = t.split(/[?#]/)[0];
    if (/%2f|%5c|%00/i.test(path)) return null;
    var p;
    try { p = decodeURIComponent(path); } catch (_) { return null; }
    if (p.indexOf('\\') >= 0 || p.indexOf('\u0000') >= 0) return null;
    if (p.slice(1).split('/').some(function (s) { return s === '.' || s === '..'; })) return null;
    return p;
  }

  d.validVRAAppPath = function (url) {
    var p = applicationPath(url);
    if (p === null) return false;
    var segs = p.slice(1).split('/');
    return segs.length >= 2 && segs[0] === 'apps' && VRA_ID.test(segs[1]);
  };

  // A link the layout accepts: an absolute http(s) address (never with a user name or
  // password), a path of the icon's own fnOS application, or a VRA application path.
  d.customIconLinkAllowed = function (url, fnosAppId) {
    var t = String(url || '').trim();
    if (fnosAppId && typeof d.validFnosAppProxyURL === 'function' && d.validFnosAppProxyURL(t, fnosAppId)) return true;
    if (/^https?:\/\//i.test(t)) return !!(typeof d.resolveCustomLinkURL === 'function' ? d.resolveCustomLinkURL(t) : t);
    return d.validVRAAppPath(t);
  };

  /* --- drafts --- */

  d.newCustomIconDraft = function (seed) {
    var s = isObject(seed) ? seed : {};
    var links = Array.isArray(s.links) && s.links.length ? s.links.filter(isObject).map(function (l) {
      return { id: str(l.id), name: str(l.name), url: str(l.url), openMode: modeOf(l.openMode) };
    }) : [{ id: 'link-1', name: '默认链接', url: '', openMode: 'in-app' }];
    return {
      id: str(s.id), name: s.name === undefined ? '自定义图标' : str(s.name), color: str(s.color) || DEFAULT_COLOR,
      imageMode: str(s.imageMode) || 'default', imageUrl: str(s.imageUrl), imageAsset: str(s.imageAsset),
      autoIconAsset: str(s.autoIconAsset), autoIconSource: str(s.autoIconSource), links: links,
      metadata: isObject(s.metadata) ? deepCopy(s.metadata) : {},
    };
  };

  function draftOf(item) {
    var links = (item.links || []).filter(function (l) { return l && str(l.url).trim(); });
    var draft = d.newCustomIconDraft({
      id: item.id, name: item.name, color: item.color || DEFAULT_COLOR, imageMode: item.imageMode || 'default',
      imageUrl: item.imageUrl, imageAsset: item.imageAsset, autoIconAsset: item.autoIconAsset,
      autoIconSource: item.autoIconSource, links: links.length ? links : undefined, metadata: item.metadata,
    });
    var first = (item.links || [])[0] || {};
    draft.original = {
      name: item.name || '', imageMode: item.imageMode || 'default', imageUrl: item.imageUrl || '',
      imageAsset: item.imageAsset || '', autoIconAsset: item.autoIconAsset || '', autoIconSource: item.autoIconSource || '',
      primaryURL: str(first.url).trim(), primaryOpenMode: modeOf(first.openMode),
    };
    return draft;
  }

  d.createCustomIcon = function (seed) {
    return d.openCustomIconEditor(d.newCustomIconDraft(seed), { mode: 'create', title: '新建自定义图标' });
  };

  d.editCustomIcon = function (id) {
    var item = d.config.items[id];
    if (!item || item.type !== 'custom-icon') return null;
    return d.openCustomIconEditor(draftOf(item), { id: item.id, mode: 'edit', title: '编辑图标' });
  };

  /* --- the editor --- */

  var editors = new WeakMap();

  d.buildIconEditor = function (body, draft) {
    var ui = { draft: draft, previewToken: 0, tempColor: null, popover: null };
    editors.set(draft, ui);
    var root = el('div', 'icon-editor');

    // Name.
    var nameRow = el('label', 'icon-editor-field');
    nameRow.appendChild(el('span', 'icon-editor-label', '名称'));
    ui.name = el('input', 'icon-editor-name');
    ui.name.type = 'text';
    ui.name.maxLength = 200;
    ui.name.value = draft.name;
    ui.name.addEventListener('input', function () { updatePreview(ui); });
    nameRow.appendChild(ui.name);
    root.appendChild(nameRow);

    // Image.
    var imageSection = el('div', 'icon-editor-section');
    imageSection.appendChild(el('div', 'icon-editor-label', '图标设置'));
    var imageRow = el('div', 'icon-editor-image-row');
    var tabsBox = el('div', 'icon-editor-tabs-box');
    var tablist = el('div', 'icon-editor-tabs');
    tablist.setAttribute('role', 'tablist');
    tablist.setAttribute('aria-label', '图标设置方式');
    ui.tabs = [];
    ui.panels = {};
    TABS.forEach(function (t) {
      var tab = el('button', 'icon-editor-tab', t.label);
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.setAttribute('data-mode', t.mode);
      tab.id = 'icon-editor-tab-' + t.mode + '-' + Math.random().toString(36).slice(2, 8);
      tab.addEventListener('click', function () { chooseTab(ui, t.mode, false); });
      tablist.appendChild(tab);
      ui.tabs.push(tab);
      var panel = el('div', 'icon-editor-panel');
      panel.setAttribute('role', 'tabpanel');
      panel.setAttribute('aria-labelledby', tab.id);
      panel.setAttribute('data-mode', t.mode);
      ui.panels[t.mode] = panel;
    });
    tablist.addEventListener('keydown', function (ev) {
      var i = ui.tabs.indexOf(document.activeElement);
      if (i < 0) return;
      var n = ui.tabs.length;
      var next = -1;
      if (ev.key === 'ArrowRight') next = (i + 1) % n;
      else if (ev.key === 'ArrowLeft') next = (i - 1 + n) % n;
      else if (ev.key === 'Home') next = 0;
      else if (ev.key === 'End') next = n - 1;
      if (next < 0) return;
      ev.preventDefault();
      chooseTab(ui, ui.tabs[next].getAttribute('data-mode'), true);
    });
    tabsBox.appendChild(tablist);

    // Colour panel.
    var cp = ui.panels['default'];
    ui.swatch = el('button', 'icon-editor-swatch');
    ui.swatch.type = 'button';
    ui.swatch.setAttribute('aria-label', '选择图标颜色');
    ui.swatch.title = '选择图标颜色';
    ui.colorValue = el('span', 'icon-editor-color-value');
    ui.swatch.addEventListener('click', function () { openColorPopover(ui); });
    cp.appendChild(ui.swatch);
    cp.appendChild(ui.colorValue);

    // Upload and fetch panel.
    var up = ui.panels.upload;
    var buttons = el('div', 'icon-editor-buttons');
    ui.uploadButton = el('button', 'btn sm icon-editor-upload', '上传');
    ui.uploadButton.type = 'button';
    ui.fetchButton = el('button', 'btn sm icon-editor-fetch', '自动获取');
    ui.fetchButton.type = 'button';
    ui.file = el('input', 'icon-editor-file');
    ui.file.type = 'file';
    ui.file.accept = 'image/png,image/jpeg,image/webp,image/gif';
    ui.file.hidden = true;
    buttons.appendChild(ui.uploadButton);
    buttons.appendChild(ui.fetchButton);
    up.appendChild(buttons);
    up.appendChild(ui.file);
    ui.uploadStatus = el('div', 'icon-editor-status icon-editor-upload-status');
    ui.fetchStatus = el('div', 'icon-editor-status icon-editor-fetch-status');
    up.appendChild(ui.uploadStatus);
    up.appendChild(ui.fetchStatus);
    ui.uploadButton.addEventListener('click', function () { ui.file.click(); });
    ui.file.addEventListener('change', function () { uploadImage(ui); });
    ui.fetchButton.addEventListener('click', function () { fetchIcon(ui); });

    // Image address panel.
    var urlPanel = ui.panels.url;
    ui.imageUrl = el('input', 'icon-editor-image-url');
    ui.imageUrl.type = 'text';
    ui.imageUrl.placeholder = 'https://... 或 /@admin/api/...';
    ui.imageUrl.value = draft.imageUrl;
    ui.imageUrl.addEventListener('input', function () { updatePreview(ui); });
    urlPanel.appendChild(ui.imageUrl);
    urlPanel.appendChild(el('div', 'icon-editor-hint',
      '可填外部图片地址，也可填以 / 开头的相对路径（本服务接口推荐用相对路径，换访问入口也不会裂图）。'));

    TABS.forEach(function (t) { tabsBox.appendChild(ui.panels[t.mode]); });
    imageRow.appendChild(tabsBox);
    ui.preview = el('div', 'desktop-icon icon-editor-preview');
    ui.previewArt = el('span', 'desktop-icon-art');
    ui.previewArt.setAttribute('aria-hidden', 'true');
    ui.previewLabel = el('span', 'desktop-icon-label');
    ui.preview.appendChild(ui.previewArt);
    ui.preview.appendChild(ui.previewLabel);
    imageRow.appendChild(ui.preview);
    imageSection.appendChild(imageRow);
    root.appendChild(imageSection);

    // Links.
    var linkSection = el('div', 'icon-editor-section');
    linkSection.appendChild(el('div', 'icon-editor-label', '链接'));
    linkSection.appendChild(el('div', 'icon-editor-hint', '可添加多个连接，会自动识别内网或外网地址，按顺序优先访问。也可以自定义触发。'));
    ui.rows = el('div', 'icon-editor-links');
    linkSection.appendChild(ui.rows);
    ui.addButton = el('button', 'btn sm icon-editor-add-link', '添加链接');
    ui.addButton.type = 'button';
    ui.addButton.addEventListener('click', function () {
      readRows(ui);
      if (draft.links.length >= MAX_LINKS) return;
      draft.links.push({ id: '', name: '', url: '', openMode: 'in-app' });
      renderRows(ui);
      var inputs = ui.rows.querySelectorAll('.icon-editor-link-name');
      if (inputs.length) inputs[inputs.length - 1].focus();
    });
    linkSection.appendChild(ui.addButton);
    root.appendChild(linkSection);

    ui.error = el('div', 'icon-editor-error');
    ui.error.setAttribute('role', 'alert');
    root.appendChild(ui.error);

    root.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && ui.popover) {
        ev.preventDefault();
        ev.stopPropagation();
        closeColorPopover(ui);
      }
    }, true);

    body.appendChild(root);
    ui.root = root;
    renderRows(ui);
    var first = draft.imageMode === 'auto' ? 'upload' : (draft.imageMode === 'upload' || draft.imageMode === 'url' ? draft.imageMode : 'default');
    showTab(ui, first);
    updateColor(ui);
    return ui;
  };

  function showTab(ui, mode) {
    ui.shownTab = mode;
    ui.tabs.forEach(function (tab) {
      var on = tab.getAttribute('data-mode') === mode;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      tab.classList.toggle('is-active', on);
    });
    Object.keys(ui.panels).forEach(function (m) { ui.panels[m].hidden = m !== mode; });
    updatePreview(ui);
  }

  function chooseTab(ui, mode, focus) {
    if (ui.popover) closeColorPopover(ui);
    ui.draft.imageMode = mode;
    showTab(ui, mode);
    if (focus) {
      var t = ui.tabs.filter(function (x) { return x.getAttribute('data-mode') === mode; })[0];
      if (t) t.focus();
    }
  }

  function currentColor(ui) { return ui.tempColor || colorInForce(ui.draft.color); }

  function updateColor(ui) {
    var c = currentColor(ui);
    ui.swatch.style.background = c;
    ui.colorValue.textContent = c;
    ui.preview.style.setProperty('--desktop-icon-color', c);
  }

  function openColorPopover(ui) {
    if (ui.popover) return;
    var pop = el('div', 'icon-editor-color-popover');
    var input = el('input', 'icon-editor-color-input');
    input.type = 'color';
    input.setAttribute('aria-label', '图标颜色');
    input.value = colorInForce(ui.draft.color);
    var actions = el('div', 'icon-editor-buttons');
    var cancel = el('button', 'btn sm ghost', '取消');
    cancel.type = 'button';
    var ok = el('button', 'btn sm primary', '确定');
    ok.type = 'button';
    actions.appendChild(cancel);
    actions.appendChild(ok);
    pop.appendChild(input);
    pop.appendChild(actions);
    input.addEventListener('input', function () {
      ui.tempColor = colorInForce(input.value);
      updateColor(ui);
    });
    input.addEventListener('cancel', function () { closeColorPopover(ui); });
    cancel.addEventListener('click', function () { closeColorPopover(ui); });
    ok.addEventListener('click', function () {
      ui.draft.color = colorInForce(input.value);
      closeColorPopover(ui);
    });
    ui.popover = pop;
    ui.panels['default'].appendChild(pop);
    input.focus();
  }

  function closeColorPopover(ui) {
    if (!ui.popover) return;
    ui.popover.remove();
    ui.popover = null;
    ui.tempColor = null;
    updateColor(ui);
    try { ui.swatch.focus(); } catch (_) { /* gone */ }
  }

  function previewSource(ui) {
    var dr = ui.draft;
    if (ui.shownTab === 'upload') {
      if (dr.imageMode === 'auto' && AUTO_ICON_ASSET.test(dr.autoIconAsset || '')) return admin('/api/icons/') + encodeURIComponent(dr.autoIconAsset);
      if (dr.imageAsset) return admin('/api/desktop/assets/') + encodeURIComponent(dr.imageAsset);
      return '';
    }
    if (ui.shownTab === 'url') return d.resolveCustomImageURL(ui.imageUrl.value);
    return '';
  }

  function updatePreview(ui) {
    var token = ++ui.previewToken;
    var glyph = (d.GLYPHS && d.GLYPHS.generic) || '';
    ui.previewLabel.textContent = ui.name.value;
    var src = previewSource(ui);
    if (!src) {
      ui.previewArt.innerHTML = glyph;
      return;
    }
    var img = new Image();
    img.className = 'desktop-icon-image';
    img.alt = '';
    img.referrerPolicy = 'no-referrer';
    img.onload = function () {
      if (token !== ui.previewToken) return;
      ui.previewArt.replaceChildren(img);
    };
    img.onerror = function () {
      if (token !== ui.previewToken) return;
      ui.previewArt.innerHTML = glyph;
    };
    ui.previewArt.innerHTML = glyph;
    img.src = src;
  }

  function setStatus(node, text, kind) {
    node.textContent = text || '';
    node.classList.toggle('is-success', kind === 'success');
    node.classList.toggle('is-error', kind === 'error');
  }

  function uploadImage(ui) {
    var file = ui.file.files && ui.file.files[0];
    if (!file) return;
    setStatus(ui.uploadStatus, '上传中...', '');
    setStatus(ui.fetchStatus, '', '');
    var form = new FormData();
    form.append('file', file);
    fetch(admin('/api/desktop/assets'), { method: 'POST', body: form, credentials: 'same-origin' }).then(function (res) {
      return res.text().then(function (text) {
        var body = {};
        try { body = JSON.parse(text) || {}; } catch (_) { body = {}; }
        if (!res.ok || !body.data || typeof body.data.asset !== 'string') throw new Error(str(body.msg) || '上传失败');
        return body.data.asset;
      });
    }).then(function (asset) {
      var dr = ui.draft;
      dr.imageAsset = asset;
      dr.autoIconAsset = '';
      dr.autoIconSource = '';
      dr.imageMode = 'upload';
      setStatus(ui.uploadStatus, '已上传', 'success');
      updatePreview(ui);
    }, function (e) {
      setStatus(ui.uploadStatus, (e && e.message) || '上传失败', 'error');
    }).then(function () { ui.file.value = ''; });
  }

  function fetchIcon(ui) {
    readRows(ui);
    var urls = linkURLs(ui.draft.links);
    if (!urls.length) {
      setStatus(ui.fetchStatus, '没有可用地址，请先填写地址', 'error');
      var f = ui.rows.querySelector('.icon-editor-link-url');
      if (f) f.focus();
      return;
    }
    ui.fetchButton.disabled = true;
    ui.fetchButton.setAttribute('aria-busy', 'true');
    setStatus(ui.uploadStatus, '', '');
    setStatus(ui.fetchStatus, '获取中...', '');
    apiCall('/desktop/icon/import', 'POST', { urls: urls }).then(function (data) {
      if (!data || typeof data.asset !== 'string' || !data.asset) throw new Error('未找到可用图标');
      var dr = ui.draft;
      dr.imageAsset = data.asset;
      dr.autoIconAsset = '';
      dr.autoIconSource = '';
      dr.imageMode = 'upload';
      setStatus(ui.fetchStatus, '已获取并保存', 'success');
      updatePreview(ui);
    }).catch(function (e) {
      setStatus(ui.fetchStatus, (e && e.message) || '获取失败', 'error');
    }).then(function () {
      ui.fetchButton.disabled = false;
      ui.fetchButton.removeAttribute('aria-busy');
    });
  }

  function renderRows(ui) {
    var links = ui.draft.links;
    var frag = document.createDocumentFragment();
    links.forEach(function (l, i) {
      var row = el('div', 'icon-editor-link');
      var name = el('input', 'icon-editor-link-name');
      name.type = 'text';
      name.maxLength = 100;
      name.placeholder = '名称';
      name.value = l.name;
      var url = el('input', 'icon-editor-link-url');
      url.type = 'text';
      url.placeholder = 'https://... 或 /...';
      url.value = l.url;
      var mode = el('select', 'icon-editor-link-mode');
      [['in-app', '应用内'], ['new-tab', '新标签页']].forEach(function (o) {
        var opt = el('option', '', o[1]);
        opt.value = o[0];
        mode.appendChild(opt);
      });
      mode.value = modeOf(l.openMode);
      var remove = el('button', 'icon-editor-link-remove', '×');
      remove.type = 'button';
      remove.setAttribute('aria-label', '删除链接');
      remove.title = '删除链接';
      remove.addEventListener('click', function () {
        readRows(ui);
        if (ui.draft.links.length <= 1) return;
        ui.draft.links.splice(i, 1);
        renderRows(ui);
      });
      row.appendChild(name);
      row.appendChild(url);
      row.appendChild(mode);
      row.appendChild(remove);
      frag.appendChild(row);
    });
    ui.rows.replaceChildren(frag);
    ui.addButton.disabled = links.length >= MAX_LINKS;
  }

  // Reads the rows (and the image address) into the working copy, giving every link an id.
  function readRows(ui) {
    var dr = ui.draft;
    var rows = Array.prototype.slice.call(ui.rows.querySelectorAll('.icon-editor-link'));
    var links = rows.map(function (row, i) {
      var old = dr.links[i] || {};
      return {
        id: str(old.id),
        name: row.querySelector('.icon-editor-link-name').value.trim(),
        url: row.querySelector('.icon-editor-link-url').value.trim(),
        openMode: modeOf(row.querySelector('.icon-editor-link-mode').value),
      };
    });
    links.forEach(function (l, i) {
      if (l.id) return;
      var n = i + 1;
      var taken = function (id) { return links.some(function (o) { return o !== l && o.id === id; }); };
      while (taken('link-' + n)) n++;
      l.id = 'link-' + n;
    });
    dr.links = links;
    dr.name = ui.name.value;
    dr.imageUrl = ui.imageUrl.value.trim();
  }

  d.collectIconEditor = function (draft) {
    var ui = editors.get(draft);
    if (!ui || !ui.root || !ui.root.isConnected) return { error: '无法读取表单' };
    readRows(ui);
    var dr = draft;
    var name = String(ui.name.value || '').trim();
    if (!name) return { error: '名称不能为空' };
    if (!dr.links.length || !dr.links[0].url) return { error: '默认链接不能为空' };
    if (dr.links.length > MAX_LINKS) return { error: '最多五个链接' };
    var links = dr.links.filter(function (l, i) { return i === 0 || l.url; });
    var binding = typeof d.fnosItemMetadata === 'function' ? d.fnosItemMetadata({ type: 'custom-icon', metadata: dr.metadata }) : null;
    var fnosId = binding ? binding.appId : '';
    for (var i = 0; i < links.length; i++) {
      if (!d.customIconLinkAllowed(links[i].url, fnosId)) return { error: '链接必须以 http、https 或 / 开头' };
    }
    var mode = dr.imageMode || 'default';
    var imageUrl = '';
    if (mode === 'url') {
      if (!dr.imageUrl) return { error: '图片地址不能为空' };
      imageUrl = d.resolveCustomImageURL(dr.imageUrl);
      if (!imageUrl) return { error: '图片地址必须以 http、https 开头，或使用 / 开头的相对路径' };
    }
    if (mode === 'upload' && !dr.imageAsset) return { error: '请先上传图片或点击自动获取' };
    var value = {
      name: name, color: colorInForce(dr.color), imageMode: mode, imageUrl: imageUrl,
      imageAsset: mode === 'auto' ? '' : dr.imageAsset, autoIconAsset: dr.autoIconAsset, autoIconSource: dr.autoIconSource,
      links: links.map(function (l) { return { id: l.id, name: l.name, url: l.url, openMode: modeOf(l.openMode) }; }),
    };
    if (mode !== 'auto') {
      value.autoIconAsset = '';
      value.autoIconSource = '';
    }
    if (mode !== 'upload') value.imageAsset = '';
    return value;
  };

  d.openCustomIconEditor = function (draft, options) {
    var o = options || {};
    var editing = o.mode === 'edit' || !!o.id;
    var title = o.title || '自定义图标';
    var wm = window.WindowManager;
    if (!wm || typeof wm.open !== 'function') return openInDialog(draft, editing, title);
    if (typeof window.showDesktop === 'function') {
      try { window.showDesktop(); } catch (e) { console.error('[desktop] show desktop', e); }
    }
    var id = 'custom-icon-editor:' + (editing ? (o.id || draft.id) : 'new');
    if (wm.has(id)) return wm.focus(id);
    var content = el('div', 'icon-editor-window');
    var body = el('div', 'icon-editor-body');
    var foot = el('div', 'icon-editor-footer');
    var cancel = el('button', 'btn ghost', '取消');
    cancel.type = 'button';
    var save = el('button', 'btn primary', '保存');
    save.type = 'button';
    foot.appendChild(cancel);
    foot.appendChild(save);
    content.appendChild(body);
    content.appendChild(foot);
    var ui = d.buildIconEditor(body, draft);
    var win = null;
    function close(reason) {
      if (win) Promise.resolve(wm.close(id, reason)).catch(function (e) { console.error('[desktop] close editor', e); });
    }
    cancel.addEventListener('click', function () { close('cancel'); });
    save.addEventListener('click', function () {
      var value = d.collectIconEditor(draft);
      if (value.error) {
        ui.error.textContent = value.error;
        return;
      }
      if (editing && !d.config.items[draft.id]) {
        ui.error.textContent = '目标图标不存在';
        return;
      }
      ui.error.textContent = '';
      if (editing) d.applyCustomIcon(draft, value);
      else d.createCustomIconItem(value);
      save.disabled = true;
      close('save');
    });
    content.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Escape' || ev.defaultPrevented) return;
      if (wm.activeId && wm.activeId !== id) return;
      if (window.Dialog && typeof window.Dialog.stack === 'function' && window.Dialog.stack().length) return;
      ev.preventDefault();
      close('cancel');
    });
    win = wm.open({
      id: id, appId: 'custom-icon-editor', kind: 'icon-editor', itemId: editing ? draft.id : '', title: title,
      icon: (d.GLYPHS && d.GLYPHS.generic) || '', color: DEFAULT_COLOR, content: content,
      window: { width: 560, height: 680, minWidth: 440, minHeight: 500, resizable: true, persist: true, minimizable: false, maximizable: false },
    });
    try { ui.name.focus({ preventScroll: true }); } catch (_) { /* not focusable now */ }
    return win;
  };

  function openInDialog(draft, editing, title) {
    var dlg = window.Dialog;
    if (!dlg || typeof dlg.custom !== 'function') return null;
    var ui = null;
    var h = dlg.custom(editing ? '编辑图标' : '新建自定义图标', function (body) { ui = d.buildIconEditor(body, draft); }, [
      { text: '取消', kind: 'ghost', value: null },
      {
        text: editing ? '保存' : '创建', kind: 'primary',
        onClick: function () {
          var v = d.collectIconEditor(draft);
          if (v.error) {
            if (ui) ui.error.textContent = v.error;
            return false;
          }
          if (editing && !d.config.items[draft.id]) {
            if (ui) ui.error.textContent = '目标图标不存在';
            return false;
          }
          return v;
        },
      },
    ], { global: true, wide: true, escValue: null });
    return h.promise.then(function (value) {
      if (!value) return null;
      if (editing) return d.applyCustomIcon(draft, value);
      return d.createCustomIconItem(value);
    });
  }

  /* --- writing into the model --- */

  d.applyCustomIcon = function (draft, value) {
    var id = draft.id;
    var item = d.config.items[id];
    if (!item) return false;
    var original = draft.original || {};
    var before = linkURLs(item.links);
    var autoLinksChanged = value.imageMode === 'auto' &&
      !sameList(linkURLs(value.links), item.imageMode === 'auto' ? before : []);
    var binding = d.fnosItemMetadata ? d.fnosItemMetadata(item) : null;
    var first = value.links[0] || {};
    var oldFirstMode = modeOf(((item.links || [])[0] || {}).openMode);
    if (binding && binding.appId && isObject(item.metadata) && isObject(item.metadata.fnos)) {
      var nb = Object.assign({}, item.metadata.fnos);
      if (value.name !== original.name) nb.syncName = false;
      if (value.imageMode !== original.imageMode || value.imageUrl !== original.imageUrl ||
          value.imageAsset !== original.imageAsset || value.autoIconAsset !== original.autoIconAsset ||
          value.autoIconSource !== original.autoIconSource || (value.imageMode === 'auto' && autoLinksChanged)) nb.syncIcon = false;
      if (String(first.url || '').trim() !== original.primaryURL || modeOf(first.openMode) !== original.primaryOpenMode) nb.followApp = false;
      binding = nb;
    } else {
      binding = null;
    }
    d.mutate(function (c) {
      var it = c.items[id];
      if (!it) return;
      it.name = value.name;
      it.color = value.color;
      it.imageMode = value.imageMode;
      it.imageUrl = value.imageMode === 'url' ? value.imageUrl : '';
      it.imageAsset = value.imageMode === 'upload' ? value.imageAsset : '';
      if (value.imageMode === 'auto' && !autoLinksChanged) {
        it.autoIconAsset = AUTO_ICON_ASSET.test(value.autoIconAsset || '') ? value.autoIconAsset : '';
        it.autoIconSource = String(value.autoIconSource || '').slice(0, 64);
      } else {
        it.autoIconAsset = '';
        it.autoIconSource = '';
      }
      it.links = value.links.map(function (l) { return Object.assign({}, l); });
      var meta = isObject(it.metadata) ? Object.assign({}, it.metadata) : {};
      if (isObject(meta.vra) && modeOf(value.links[0] && value.links[0].openMode) !== oldFirstMode) {
        meta.vra = Object.assign({}, meta.vra, { openMode: null });
      }
      if (binding) meta.fnos = binding;
      it.metadata = meta;
    });
    var links = window.DesktopLinks;
    if (links && typeof links.remove === 'function') {
      var now = linkURLs(value.links);
      before.forEach(function (u) { if (now.indexOf(u) < 0) links.remove(u); });
    }
    var after = d.config.items[id];
    if (value.imageMode === 'auto') {
      if (autoLinksChanged || !(after && after.autoIconAsset)) d.queueAutoIconResolution(id, value.links);
    } else {
      d.discardAutoIconResolution(id);
    }
    if (typeof d.scheduleLinkDetection === 'function') d.scheduleLinkDetection(0);
    return true;
  };

  d.createCustomIconItem = function (value, options) {
    var o = options || {};
    var v = value || {};
    function build(c, id) {
      c.items[id] = {
        id: id, type: 'custom-icon', appId: '', name: str(v.name), icon: '', color: str(v.color) || DEFAULT_COLOR,
        imageMode: str(v.imageMode) || 'default', imageUrl: str(v.imageUrl), imageAsset: str(v.imageAsset),
        autoIconAsset: str(v.autoIconAsset), autoIconSource: str(v.autoIconSource),
        links: (Array.isArray(v.links) ? v.links : []).map(function (l) { return Object.assign({}, l); }),
        position: d.freeGridPosition(c), parentId: null, hidden: false,
        metadata: isObject(v.metadata) ? deepCopy(v.metadata) : {},
      };
      c.order.root.push(id);
    }
    if (!d.loaded) {
      d.pending.push(function (c) {
        var id = o.id || d.uniqueId('custom-icon');
        if (!c.items[id]) build(c, id);
      });
      return null;
    }
    var id = o.id || d.uniqueId('custom-icon');
    if (d.config.items[id]) return null;
    d.mutate(function (c) { build(c, id); });
    var item = d.config.items[id];
    if (item && typeof d.selectOnly === 'function') d.selectOnly(item);
    if (item && item.imageMode === 'auto') d.queueAutoIconResolution(id, item.links);
    if (typeof d.scheduleLinkDetection === 'function') d.scheduleLinkDetection(0);
    return id;
  };

  /* --- automatic website icons --- */

  var autoIconRequests = new Map();
  var autoIconPending = new Set();
  var autoIconProcessing = false;
  d.autoIconRequests = autoIconRequests;
  d.autoIconPending = autoIconPending;

  function stillWanted(id, urls) {
    var it = d.config.items[id];
    return !!it && it.type === 'custom-icon' && it.imageMode === 'auto' && sameList(linkURLs(it.links), urls);
  }

  d.queueAutoIconResolution = function (id, links) {
    if (!d.loaded) return false;
    var urls = linkURLs(links);
    autoIconRequests.delete(id);
    if (!urls.length) return false;
    autoIconRequests.set(id, { urls: urls, token: Date.now() + '-' + Math.random().toString(36).slice(2) });
    d.processAutoIconQueue();
    return true;
  };

  d.discardAutoIconResolution = function (id) { autoIconRequests.delete(id); };

  d.processAutoIconQueue = function () {
    if (autoIconProcessing || !d.loaded) return;
    Array.from(autoIconRequests.keys()).forEach(function (id) {
      if (!stillWanted(id, autoIconRequests.get(id).urls)) autoIconRequests.delete(id);
    });
    var next = null;
    autoIconRequests.forEach(function (req, id) {
      if (!next && !autoIconPending.has(id)) next = { id: id, req: req };
    });
    if (!next) return;
    autoIconProcessing = true;
    autoIconPending.add(next.id);
    apiCall('/desktop/icon/resolve', 'POST', { urls: next.req.urls }).then(function (data) {
      var icons = data && Array.isArray(data.icons) ? data.icons
        : (data && isObject(data.data) && Array.isArray(data.data.icons) ? data.data.icons : []);
      var hit = icons.filter(function (e) { return e && AUTO_ICON_ASSET.test(str(e.asset)); })[0];
      if (!hit) return;
      var cur = autoIconRequests.get(next.id);
      if (!cur || cur.token !== next.req.token || !stillWanted(next.id, next.req.urls)) return;
      d.mutate(function (c) {
        var it = c.items[next.id];
        if (!it || it.type !== 'custom-icon' || it.imageMode !== 'auto' || !sameList(linkURLs(it.links), next.req.urls)) return;
        it.autoIconAsset = hit.asset;
        it.autoIconSource = str(hit.source).slice(0, 64);
      });
    }).catch(function () { /* the icon keeps its glyph; the next change tries again */ }).then(function () {
      autoIconPending.delete(next.id);
      var cur = autoIconRequests.get(next.id);
      if (cur && cur.token === next.req.token) autoIconRequests.delete(next.id);
      autoIconProcessing = false;
      d.processAutoIconQueue();
    });
  };

  d.afterPersist = function () { d.processAutoIconQueue(); };
})(window.Desktop);
