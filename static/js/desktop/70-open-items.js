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
