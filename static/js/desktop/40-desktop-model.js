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

  // The page's one escaper (common.js, loaded after this script) under its old name here.
  d.escape = function (v) { return esc(v); };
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

  function stageKey() {
    return d.stage ? d.stage.clientWidth + 'x' + d.stage.clientHeight : '';
  }
  d.stageKey = stageKey;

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
    return '<img class="desktop-icon-image" src="' + esc(src) + '" alt="" loading="lazy" decoding="async" draggable="false"' +
      ' referrerpolicy="no-referrer" data-fallback-icon="' + esc(fallback) + '">';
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
      return '<span class="folder-cell" style="--folder-cell-color:' + esc(colorOf(kid)) + '">' + d.iconArt(kid) + '</span>';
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
      '<span class="desktop-icon-label">' + esc(it.name || '') + '</span>';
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
    d.renderedStageSize = stageKey();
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

  // The desktop's source goes on in the files after this one (selection, renaming,
  // saving, loading, dragging, the page); these private pieces are handed to them
  // and the last one takes them away again.
  Object.defineProperty(d, 'internal', {
    configurable: true,
    value: {
      ICON_SIZES: ICON_SIZES,
      SNAPS: SNAPS,
      PERSIST_DELAY_MS: PERSIST_DELAY_MS,
      RESIZE_DELAY_MS: RESIZE_DELAY_MS,
      DRAG_THRESHOLD: DRAG_THRESHOLD,
      CLICK_SWALLOW_MS: CLICK_SWALLOW_MS,
      DEFAULT_COLOR: DEFAULT_COLOR,
      FOLDER_COLOR: FOLDER_COLOR,
      FOLDER_NAME: FOLDER_NAME,
      NAME_LIMIT: NAME_LIMIT,
      PAD_X: PAD_X,
      GLYPHS: GLYPHS,
      glyph: glyph,
      emptyLayout: emptyLayout,
      isObject: isObject,
      num: num,
      sizeOf: sizeOf,
      clipName: clipName,
      slotKey: slotKey,
      colorOf: colorOf,
      emit: emit,
      hook: hook,
      fnosSupported: fnosSupported,
      adopt: adopt,
      removeFromLists: removeFromLists,
      metricsFor: metricsFor,
      nearestRow: nearestRow,
      occupiedSlots: occupiedSlots,
      visualOrder: visualOrder,
      fnosAppIdOf: fnosAppIdOf,
      gestures: gestures,
      applySelection: applySelection,
    },
  });

  return d;
})();
