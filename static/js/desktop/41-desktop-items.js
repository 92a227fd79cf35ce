/* ------------------------------------------------------------------ desktop: selection, renaming, folders, pins, deleting */

// Clicks, keys and long presses on icons, renaming in place, new folders, pins,
// deleting, and the switches of the desktop menu (icon size, arrangement, monitor).
(function (d, internal) {
  'use strict';
  var ICON_SIZES = internal.ICON_SIZES;
  var DRAG_THRESHOLD = internal.DRAG_THRESHOLD;
  var CLICK_SWALLOW_MS = internal.CLICK_SWALLOW_MS;
  var FOLDER_COLOR = internal.FOLDER_COLOR;
  var FOLDER_NAME = internal.FOLDER_NAME;
  var NAME_LIMIT = internal.NAME_LIMIT;
  var glyph = internal.glyph;
  var num = internal.num;
  var sizeOf = internal.sizeOf;
  var clipName = internal.clipName;
  var removeFromLists = internal.removeFromLists;
  var metricsFor = internal.metricsFor;
  var fnosAppIdOf = internal.fnosAppIdOf;
  var gestures = internal.gestures;
  var applySelection = internal.applySelection;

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
  // The browser counts clicks in a run (ev.detail) whether or not we swallowed some of
  // them: a drag's release, or a long press it took for a tap, would make the next tap
  // the second of a pair. Remember where in the run the last swallowed click stood.
  var swallowedInRun = 0;
  function consume(kind) {
    if (Date.now() < swallow[kind]) {
      swallow[kind] = 0;
      return true;
    }
    return false;
  }
  d.consumeSwallowedClick = function (kind) { return consume(kind === 'dblclick' ? 'dblclick' : 'click'); };
  // The clicks the user meant so far in this run, or 0 when this click is swallowed.
  d.takeClick = function (ev) {
    var detail = ev.detail || 1;
    if (detail <= 1) swallowedInRun = 0;
    if (consume('click')) {
      swallowedInRun = detail;
      return 0;
    }
    return Math.max(1, detail - swallowedInRun);
  };
  // Whether a double click is one: never when its first click was swallowed.
  d.takeDblClick = function (ev) {
    if (consume('dblclick')) return false;
    return !(swallowedInRun && (ev.detail || 2) - swallowedInRun < 2);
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
      var meant = d.takeClick(ev);
      if (!meant) return;
      d.select(hit.item, ev);
      if (d.opensIconOnSingleClick() && meant === 1) d.open(hit.item);
    });
    layer.addEventListener('dblclick', function (ev) {
      var hit = iconOf(ev);
      if (!hit || inRenameBox(ev)) return;
      if (!d.takeDblClick(ev)) return;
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
    d.clearSwallowedClicks();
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
      onPress: function () { d.clearSwallowedClicks(); },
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

  internal.bindIconLayer = bindIconLayer;
  internal.newFolder = newFolder;
})(Desktop, Desktop.internal);
