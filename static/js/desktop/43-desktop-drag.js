/* ------------------------------------------------------------------ desktop: dragging and the page */

// One drag flow for desktop icons and the items of folder windows: a preview of what
// the drop would do, carried out on release; the item menus; and mounting the page.
(function (d, internal) {
  'use strict';
  var RESIZE_DELAY_MS = internal.RESIZE_DELAY_MS;
  var PAD_X = internal.PAD_X;
  var GLYPHS = internal.GLYPHS;
  var glyph = internal.glyph;
  var emptyLayout = internal.emptyLayout;
  var slotKey = internal.slotKey;
  var colorOf = internal.colorOf;
  var hook = internal.hook;
  var removeFromLists = internal.removeFromLists;
  var nearestRow = internal.nearestRow;
  var occupiedSlots = internal.occupiedSlots;
  var visualOrder = internal.visualOrder;
  var bindIconLayer = internal.bindIconLayer;
  var newFolder = internal.newFolder;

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
      // Windows announce their own opening and resizing as a page resize; redrawing for
      // those would close a menu the user has just opened.
      if (d.stageKey() === d.renderedStageSize) return;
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

  delete d.internal;
})(Desktop, Desktop.internal);
