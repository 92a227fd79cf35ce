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
