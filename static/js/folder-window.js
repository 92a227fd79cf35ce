/* Vorna folder windows (page global FolderWindow).

   Opening a desktop folder shows its items in a window: an automatic grid in folder
   order that shares the desktop's selection, renaming, menus and drag and drop, so
   items can be dragged out onto the desktop, into other folders or between siblings.
   Every change of the layout redraws the open folder windows, except one whose rename
   box is open (it is redrawn at the next change). */
(function () {
  'use strict';

  var FOLDER_COLOR = '#d29922';
  var DEFAULT_COLOR = '#58a6ff';
  var records = new Map();
  var listening = false;

  function desk() {
    var d = window.Desktop;
    return d && d.config && d.config.items ? d : null;
  }

  function folderOf(d, id) {
    var f = d ? d.config.items[id] : null;
    return f && f.type === 'folder' ? f : null;
  }

  function itemOf(button) {
    var d = desk();
    return d && button ? d.config.items[button.getAttribute('data-item-id')] || null : null;
  }

  function markSelected(rec, button) {
    rec.content.querySelectorAll('.folder-item').forEach(function (b) { b.classList.toggle('selected', b === button); });
  }

  function draw(rec) {
    var d = desk();
    var c = rec.content;
    if (!d) return;
    var sx = c.scrollLeft;
    var sy = c.scrollTop;
    var selected = new Set();
    c.querySelectorAll('.folder-item.selected').forEach(function (b) { selected.add(b.getAttribute('data-item-id')); });
    if (d.selected && typeof d.selected.forEach === 'function') d.selected.forEach(function (id) { selected.add(id); });
    rec.gestures.forEach(function (g) { g.destroy(); });
    rec.gestures = [];
    var order = Array.isArray(d.config.order[rec.folderId]) ? d.config.order[rec.folderId] : [];
    var kids = order.map(function (id) { return d.config.items[id]; }).filter(function (it) { return it && it.hidden !== true; });
    if (!kids.length) {
      var empty = document.createElement('div');
      empty.className = 'folder-window-empty';
      empty.textContent = '文件夹为空';
      c.replaceChildren(empty);
      return;
    }
    var grid = document.createElement('div');
    grid.className = 'folder-window-grid';
    kids.forEach(function (it) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'folder-item' + (selected.has(it.id) ? ' selected' : '');
      b.setAttribute('data-item-id', it.id);
      var color = it.color && /^[#a-zA-Z0-9(),.%\s-]{1,64}$/.test(it.color) ? it.color : DEFAULT_COLOR;
      b.style.setProperty('--desktop-icon-color', color);
      b.setAttribute('aria-label', it.name || '');
      b.title = it.name || '';
      b.draggable = false;
      var art = typeof d.iconArt === 'function' ? d.iconArt(it) : (window.DesktopFolderGlyph || '');
      b.innerHTML = '<span class="folder-item-art" aria-hidden="true">' + art + '</span>' +
        '<span class="folder-item-label">' + esc(it.name || '') + '</span>';
      if (typeof d.bindItemGesture === 'function') {
        var g = d.bindItemGesture(b, rec.folderId);
        if (g) {
          rec.gestures.push(g);
          b._vornaGesture = g;
        }
      }
      grid.appendChild(b);
    });
    c.replaceChildren(grid);
    c.scrollLeft = sx;
    c.scrollTop = sy;
  }

  function bindContent(rec) {
    var c = rec.content;
    function hit(ev) {
      if (ev.target.closest && ev.target.closest('.desktop-icon-rename')) return null;
      var b = ev.target.closest ? ev.target.closest('.folder-item') : null;
      if (!b || !c.contains(b)) return null;
      var it = itemOf(b);
      return it ? { el: b, item: it } : null;
    }
    c.addEventListener('pointerdown', function (ev) {
      var h = hit(ev);
      var d = desk();
      if (h && d && typeof d.trackItemPointer === 'function') d.trackItemPointer(ev, h.el, h.item.id, rec.folderId);
    });
    c.addEventListener('click', function (ev) {
      var h = hit(ev);
      var d = desk();
      if (!h || !d) return;
      var meant = d.takeClick(ev);
      if (!meant) return;
      d.selectOnly(h.item);
      markSelected(rec, h.el);
      if (d.opensIconOnSingleClick() && meant === 1) d.open(h.item);
    });
    c.addEventListener('dblclick', function (ev) {
      var h = hit(ev);
      var d = desk();
      if (!h || !d) return;
      if (!d.takeDblClick(ev)) return;
      if (!d.opensIconOnSingleClick()) d.open(h.item);
    });
    c.addEventListener('keydown', function (ev) {
      var h = hit(ev);
      var d = desk();
      if (!h || !d) return;
      if (d.handleItemKey(ev, h.el, h.item) && (ev.key === 'ContextMenu' || ev.key === 'F10')) markSelected(rec, h.el);
    });
    c.addEventListener('contextmenu', function (ev) {
      var h = hit(ev);
      var d = desk();
      if (!h || !d) return;
      var g = h.el._vornaGesture;
      if (g && g.handleContextMenu(ev)) return;
      ev.preventDefault();
      d.selectOnly(h.item);
      markSelected(rec, h.el);
      d.openItemMenu(h.item, h.el, ev.clientX, ev.clientY);
    });
  }

  function refresh() {
    var d = desk();
    var wm = window.WindowManager;
    records.forEach(function (rec, folderId) {
      var folder = folderOf(d, folderId);
      if (!folder) {
        if (wm && typeof wm.has === 'function' && wm.has(rec.windowId)) {
          Promise.resolve(wm.close(rec.windowId, 'folder-removed')).catch(function (e) { console.error('[desktop] close folder window', e); });
        } else {
          records.delete(folderId);
        }
        return;
      }
      if (rec.instance && typeof rec.instance.setTitle === 'function' && rec.instance.definition.title !== folder.name) {
        rec.instance.setTitle(folder.name);
      }
      if (rec.content.querySelector('.desktop-icon-rename')) {
        rec.pendingRefresh = true;
        return;
      }
      rec.pendingRefresh = false;
      draw(rec);
    });
  }

  function open(folderId) {
    var d = desk();
    var folder = folderOf(d, folderId);
    var wm = window.WindowManager;
    if (!folder || !wm || typeof wm.open !== 'function') return null;
    var windowId = 'folder:' + folder.id;
    if (typeof wm.has === 'function' && wm.has(windowId) && records.has(folder.id)) return wm.restore(windowId);
    if (!listening) {
      listening = true;
      window.addEventListener('desktop:change', refresh);
    }
    var content = document.createElement('div');
    content.className = 'folder-window-content';
    content.setAttribute('data-folder-id', folder.id);
    var rec = { folderId: folder.id, windowId: windowId, instance: null, content: content, pendingRefresh: false, gestures: [] };
    bindContent(rec);
    records.set(folder.id, rec);
    try {
      rec.instance = wm.open({
        id: windowId, appId: 'folder', kind: 'folder', folderId: folder.id, title: folder.name,
        icon: window.DesktopFolderGlyph || '', color: folder.color || FOLDER_COLOR,
        window: { width: 620, height: 460, minWidth: 320, minHeight: 240 },
        content: content,
        onOpen: function (win) {
          rec.instance = win;
          draw(rec);
        },
        onClose: function () {
          rec.gestures.forEach(function (g) { g.destroy(); });
          rec.gestures = [];
          if (records.get(rec.folderId) === rec) records.delete(rec.folderId);
        },
      });
    } catch (e) {
      records.delete(folder.id);
      throw e;
    }
    return rec.instance;
  }

  function close(folderId) {
    var rec = records.get(folderId);
    var wm = window.WindowManager;
    if (!rec || !wm) return Promise.resolve();
    return Promise.resolve(wm.close(rec.windowId, 'api'));
  }

  window.FolderWindow = {
    open: open,
    refresh: refresh,
    close: close,
    records: function () { return Array.from(records.values()); },
  };
})();
