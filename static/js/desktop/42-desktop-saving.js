/* ------------------------------------------------------------------ desktop: saving, loading, opening */

// The one mutation path and the saving behind it, loading the stored layout, the
// window geometry kept for the window manager, system icons, and opening items.
(function (d, internal) {
  'use strict';
  var SNAPS = internal.SNAPS;
  var PERSIST_DELAY_MS = internal.PERSIST_DELAY_MS;
  var DEFAULT_COLOR = internal.DEFAULT_COLOR;
  var isObject = internal.isObject;
  var num = internal.num;
  var slotKey = internal.slotKey;
  var emit = internal.emit;
  var hook = internal.hook;
  var fnosSupported = internal.fnosSupported;
  var adopt = internal.adopt;
  var removeFromLists = internal.removeFromLists;
  var occupiedSlots = internal.occupiedSlots;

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
})(Desktop, Desktop.internal);
