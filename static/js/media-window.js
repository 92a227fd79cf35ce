/* Vorna admin page: media viewer windows. Images open in a viewer that zooms,
   rotates and pages through the folder's images (HEIC converted in the browser,
   once, and cached); video and audio play in a window whose play list is the
   folder's files of the same kind. Every other file goes to the text editor. */
(function () {
  'use strict';

  var MEDIA_KINDS = {
    image: ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg', '.bmp', '.avif', '.ico', '.heic', '.heif'],
    video: ['.mp4', '.m4v', '.webm', '.mov', '.mkv', '.avi', '.wmv', '.flv', '.rmvb'],
    audio: ['.mp3', '.wav', '.m4a', '.aac', '.flac', '.ogg', '.oga', '.opus', '.weba', '.aif', '.aiff', '.wma', '.ape'],
  };
  var MEDIA_HEIC_MAX = 4;
  var mediaHeicCache = new Map();
  var mediaHeicLib = null;
  var mediaRuntimeLoad = null;
  var mediaViewers = new Map();
  var MEDIA_ICONS = {
    image: '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="1.5" y="2.5" width="13" height="11" rx="1.5" fill="none" stroke="#58a6ff" stroke-width="1.3"/><circle cx="5.5" cy="6" r="1.3" fill="#58a6ff"/><path d="M2 12l4-4 3 3 2-2 3.5 3.5" fill="none" stroke="#58a6ff" stroke-width="1.3"/></svg>',
    video: '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="1.5" y="3" width="13" height="10" rx="1.5" fill="none" stroke="#58a6ff" stroke-width="1.3"/><path d="M6.5 5.5v5l4-2.5z" fill="#58a6ff"/></svg>',
    audio: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M6 12V3.5l7-1.5V10" fill="none" stroke="#58a6ff" stroke-width="1.3"/><circle cx="4.5" cy="12" r="1.8" fill="#58a6ff"/><circle cx="11.5" cy="10.5" r="1.8" fill="#58a6ff"/></svg>',
  };

  function fmPreviewKind(name) {
    var n = String(name || '').toLowerCase().split(/[?#]/)[0];
    var dot = n.lastIndexOf('.');
    if (dot < 0) return '';
    var ext = n.slice(dot);
    for (var k in MEDIA_KINDS) if (MEDIA_KINDS[k].indexOf(ext) >= 0) return k;
    return '';
  }

  function mediaPathKey(p) { return String(p || '').replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase(); }
  function mediaBaseName(p) { var s = String(p || '').replace(/[\\/]+$/, ''); var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')); return i >= 0 ? s.slice(i + 1) : s; }
  function mediaFolder(p) {
    var s = String(p || '').replace(/[\\/]+$/, '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    if (i < 0) return s;
    if (i === 0) return s.charAt(0);
    if (/^[A-Za-z]:$/.test(s.slice(0, i))) return s.slice(0, i) + '\\';
    return s.slice(0, i);
  }
  function mediaURL(p) { return VornaAdminURL('/api/files/media?path=' + encodeURIComponent(p)); }

  function mediaPlaylist(path, kind) {
    var own = { name: mediaBaseName(path), path: path };
    return api('/files/list?path=' + encodeURIComponent(mediaFolder(path))).then(function (data) {
      var items = ((data && data.entries) || []).filter(function (e) { return e && !e.is_dir && fmPreviewKind(e.name) === kind; })
        .map(function (e) { return { name: e.name, path: e.path }; });
      var key = mediaPathKey(path);
      if (!items.some(function (it) { return mediaPathKey(it.path) === key; })) items.push(own);
      items.sort(function (a, b) { return a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' }); });
      return items;
    }, function () { return [own]; });
  }
  function mediaIndexOf(items, path) {
    var key = mediaPathKey(path);
    for (var i = 0; i < items.length; i++) if (mediaPathKey(items[i].path) === key) return i;
    return 0;
  }

  // ISO-BMFF "ftyp" box naming a HEIC brand.
  function mediaIsHeicBytes(b) {
    if (!b || b.length < 16) return false;
    if (String.fromCharCode(b[4], b[5], b[6], b[7]) !== 'ftyp') return false;
    var size = ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
    if (size < 16 || size > b.length) size = b.length;
    var brands = ['heic', 'heix', 'hevc', 'hevx', 'heim', 'heis', 'hevm', 'hevs'];
    var at = [8];
    for (var i = 16; i + 4 <= size; i += 4) at.push(i);
    return at.some(function (o) { return brands.indexOf(String.fromCharCode(b[o], b[o + 1], b[o + 2], b[o + 3])) >= 0; });
  }

  // Through the vendor loader: with a CDN origin set, the decoder is checked against
  // the digest of the embedded copy like every other library of the page.
  function mediaLoadHeicLib() {
    if (window.heic2any) return Promise.resolve(window.heic2any);
    if (mediaHeicLib) return mediaHeicLib;
    mediaHeicLib = VornaVendor.loadScript(VornaVendor.paths.heic2any + '/dist/heic2any.min.js').then(function () {
      if (window.heic2any) return window.heic2any;
      throw new Error('heic2any missing');
    });
    mediaHeicLib.catch(function () { mediaHeicLib = null; });
    return mediaHeicLib;
  }

  function mediaConvertHeic(path) {
    var key = mediaPathKey(path);
    if (mediaHeicCache.has(key)) {
      var hit = mediaHeicCache.get(key);
      mediaHeicCache.delete(key);
      mediaHeicCache.set(key, hit);
      return { cached: true, promise: hit };
    }
    var p = fetch(mediaURL(path), { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.blob();
    }).then(function (blob) {
      return blob.slice(0, 64).arrayBuffer().then(function (buf) {
        if (!/\.(heic|heif)$/i.test(path) && !mediaIsHeicBytes(new Uint8Array(buf))) return null;
        return mediaLoadHeicLib().then(function (h) { return h({ blob: blob, toType: 'image/jpeg', quality: 0.92 }); })
          .then(function (out) { return Array.isArray(out) ? out[0] : out; });
      });
    });
    mediaHeicCache.set(key, p);
    while (mediaHeicCache.size > MEDIA_HEIC_MAX) mediaHeicCache.delete(mediaHeicCache.keys().next().value);
    p.then(function (b) { if (!b) mediaHeicCache.delete(key); }, function () { mediaHeicCache.delete(key); });
    return { cached: false, promise: p };
  }

  function mediaButton(title, text) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn ghost sm media-tool';
    b.title = title;
    b.setAttribute('aria-label', title);
    b.textContent = text;
    return b;
  }

  function mediaOpenImage(path) {
    var id = 'image:' + encodeURIComponent(path);
    var st = { path: path, items: [{ name: mediaBaseName(path), path: path }], index: 0, scale: 1, rotation: 0, objectURL: '', token: 0, destroyed: false };
    var root = document.createElement('div');
    root.className = 'media-viewer media-image-viewer';
    root.tabIndex = 0;
    var bar = document.createElement('div');
    bar.className = 'media-toolbar';
    var prev = mediaButton('上一张', '‹'), next = mediaButton('下一张', '›'), out = mediaButton('缩小', '−'), inn = mediaButton('放大', '+');
    var reset = mediaButton('重置', '1:1'), ccw = mediaButton('逆时针旋转', '⟲'), cw = mediaButton('顺时针旋转', '⟳');
    reset.classList.add('media-reset');
    [prev, next, out, inn, reset, ccw, cw].forEach(function (b) { bar.appendChild(b); });
    var viewport = document.createElement('div');
    viewport.className = 'media-image-viewport';
    var img = document.createElement('img');
    img.className = 'media-image';
    img.draggable = false;
    var status = document.createElement('div');
    status.className = 'media-status';
    viewport.appendChild(img);
    viewport.appendChild(status);
    root.appendChild(bar);
    root.appendChild(viewport);

    function applyTransform() {
      img.style.transform = 'scale(' + st.scale.toFixed(2) + ') rotate(' + st.rotation + 'deg)';
      reset.title = '重置 (' + Math.round(st.scale * 100) + '%, ' + st.rotation + 'deg)';
      reset.setAttribute('aria-label', reset.title);
    }
    function zoom(d) { st.scale = Math.min(8, Math.max(0.1, Math.round((st.scale + d) * 10) / 10)); applyTransform(); }
    function rotate(d) { st.rotation = (st.rotation + d) % 360; applyTransform(); }
    function release() { if (st.objectURL) { URL.revokeObjectURL(st.objectURL); st.objectURL = ''; } }
    function convert(p, my) {
      var c = mediaConvertHeic(p);
      if (!c.cached) status.textContent = '正在转换 HEIC...';
      c.promise.then(function (blob) {
        if (my !== st.token || st.destroyed) return;
        if (!blob) { status.textContent = '加载失败'; return; }
        release();
        st.objectURL = URL.createObjectURL(blob);
        img.setAttribute('data-converted', '1');
        img.src = st.objectURL;
      }, function () { if (my === st.token && !st.destroyed) status.textContent = '加载失败'; });
    }
    function show() {
      var it = st.items[st.index];
      var my = ++st.token;
      release();
      status.textContent = '';
      img.alt = it.name;
      img.removeAttribute('data-converted');
      st.path = it.path;
      img.onload = function () { if (my === st.token) status.textContent = ''; };
      img.onerror = function () {
        if (my !== st.token || st.destroyed) return;
        if (img.getAttribute('data-converted') === '1') status.textContent = '加载失败';
        else convert(it.path, my);
      };
      if (mediaHeicCache.has(mediaPathKey(it.path))) convert(it.path, my);
      else img.src = mediaURL(it.path);
      applyTransform();
      prev.disabled = next.disabled = st.items.length < 2;
      if (win) win.setTitle('图片预览：' + it.name);
    }
    function page(d) {
      if (st.items.length < 2) return;
      st.index = (st.index + d + st.items.length) % st.items.length;
      show();
    }
    prev.addEventListener('click', function () { page(-1); });
    next.addEventListener('click', function () { page(1); });
    out.addEventListener('click', function () { zoom(-0.1); });
    inn.addEventListener('click', function () { zoom(0.1); });
    reset.addEventListener('click', function () { st.scale = 1; st.rotation = 0; applyTransform(); });
    ccw.addEventListener('click', function () { rotate(-90); });
    cw.addEventListener('click', function () { rotate(90); });
    viewport.addEventListener('wheel', function (e) { e.preventDefault(); zoom(e.deltaY < 0 ? 0.1 : -0.1); }, { passive: false });
    viewport.addEventListener('pointerdown', function () { root.focus({ preventScroll: true }); });
    root.addEventListener('keydown', function (e) {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.key === 'ArrowLeft') { e.preventDefault(); page(-1); }
      else if (e.key === 'ArrowRight') { e.preventDefault(); page(1); }
      else if (e.key === '+' || e.key === '=' || e.code === 'NumpadAdd') { e.preventDefault(); zoom(0.1); }
      else if (e.key === '-' || e.key === '_' || e.code === 'NumpadSubtract') { e.preventDefault(); zoom(-0.1); }
    });
    var win = WindowManager.open({
      id: id, appId: 'media', kind: 'image', icon: MEDIA_ICONS.image, title: '图片预览：' + mediaBaseName(path), color: '#58a6ff', content: root,
      window: { width: 960, height: 700, minWidth: 360, minHeight: 280 },
      onClose: function () {
        st.destroyed = true;
        st.token++;
        release();
        img.onload = img.onerror = null;
        img.removeAttribute('src');
        mediaViewers.delete(id);
      },
    });
    st.showPath = function (p) { st.index = mediaIndexOf(st.items, p); show(); };
    mediaViewers.set(id, st);
    show();
    setTimeout(function () { root.focus({ preventScroll: true }); }, 0);
    mediaPlaylist(path, 'image').then(function (items) {
      if (st.destroyed) return;
      st.items = items;
      st.index = mediaIndexOf(items, st.path);
      prev.disabled = next.disabled = items.length < 2;
    });
    return win;
  }

  function mediaLoadRuntime() {
    if (window.MediaPlayerRuntime) return Promise.resolve(window.MediaPlayerRuntime);
    if (mediaRuntimeLoad) return mediaRuntimeLoad;
    mediaRuntimeLoad = new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = VornaAdminURL('/js/media-player-runtime.js');
      s.onload = function () { if (window.MediaPlayerRuntime) resolve(window.MediaPlayerRuntime); else reject(new Error('media runtime missing')); };
      s.onerror = function () { s.remove(); reject(new Error('media runtime failed')); };
      document.head.appendChild(s);
    });
    mediaRuntimeLoad.catch(function () { mediaRuntimeLoad = null; });
    return mediaRuntimeLoad;
  }

  var MEDIA_STATE_TEXT = {
    loading: '加载中...', ready: '', playing: '', stalled: '', buffering: '',
    autoplayBlocked: '浏览器已阻止自动播放，请点击播放', error: '加载失败', ended: '播放结束',
  };

  function mediaOpenPlayer(path, kind) {
    var id = kind + ':' + encodeURIComponent(path);
    var st = { path: path, kind: kind, items: [{ name: mediaBaseName(path), path: path }], index: 0, runtime: null, destroyed: false, pending: null };
    var root = document.createElement('div');
    root.className = 'media-viewer media-player media-player-' + kind;
    var body = document.createElement('div');
    body.className = 'media-player-body';
    var stage = document.createElement('div');
    stage.className = 'media-stage';
    var panel = document.createElement('div');
    panel.className = 'media-playlist';
    panel.hidden = true;
    panel.innerHTML = '<div class="media-playlist-head">播放列表</div>';
    var list = document.createElement('div');
    list.className = 'media-playlist-items';
    list.setAttribute('role', 'listbox');
    panel.appendChild(list);
    body.appendChild(stage);
    body.appendChild(panel);
    var sbar = document.createElement('div');
    sbar.className = 'media-statusbar';
    var status = document.createElement('div');
    status.className = 'media-status-text';
    var toggle = mediaButton('播放列表', '☰');
    toggle.classList.add('media-playlist-toggle');
    sbar.appendChild(status);
    sbar.appendChild(toggle);
    root.appendChild(body);
    root.appendChild(sbar);

    function baseStatus() {
      var it = st.items[st.index];
      return it.name + ' (' + (st.index + 1) + '/' + st.items.length + ')';
    }
    function setState(type) {
      var extra = MEDIA_STATE_TEXT[type] || '';
      status.textContent = baseStatus() + (extra ? ' · ' + extra : '');
      status.classList.toggle('is-error', type === 'error');
    }
    function renderList() {
      list.innerHTML = '';
      st.items.forEach(function (it, i) {
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'media-playlist-item' + (i === st.index ? ' is-active' : '');
        b.setAttribute('role', 'option');
        b.setAttribute('aria-selected', i === st.index ? 'true' : 'false');
        b.textContent = it.name;
        b.addEventListener('click', function () { playAt(i); });
        list.appendChild(b);
      });
    }
    function playAt(i) {
      st.index = (i + st.items.length) % st.items.length;
      var it = st.items[st.index];
      st.path = it.path;
      renderList();
      status.textContent = baseStatus();
      win.setTitle((kind === 'video' ? '视频播放：' : '音乐播放：') + it.name);
      var item = { url: mediaURL(it.path), name: it.name, path: it.path };
      if (st.runtime) st.runtime.load(item, kind, true);
      else st.pending = item;
    }
    toggle.addEventListener('click', function () {
      panel.hidden = !panel.hidden;
      toggle.title = panel.hidden ? '播放列表' : '收起列表';
      toggle.setAttribute('aria-label', toggle.title);
    });
    var win = WindowManager.open({
      id: id, appId: 'media', kind: kind, icon: MEDIA_ICONS[kind], title: (kind === 'video' ? '视频播放：' : '音乐播放：') + mediaBaseName(path), color: '#58a6ff',
      content: root,
      window: kind === 'video' ? { width: 1080, height: 680, minWidth: 360, minHeight: 260 } : { width: 820, height: 420, minWidth: 360, minHeight: 240 },
      onClose: function () {
        st.destroyed = true;
        if (st.runtime) st.runtime.destroy();
        st.runtime = null;
        mediaViewers.delete(id);
      },
    });
    st.showPath = function (p) { playAt(mediaIndexOf(st.items, p)); };
    st.pause = function () { if (st.runtime) st.runtime.pause(); };
    mediaViewers.set(id, st);
    renderList();
    status.textContent = '加载中... ' + mediaBaseName(path);
    playAt(0);
    mediaLoadRuntime().then(function (R) {
      if (st.destroyed) return;
      st.runtime = R.create({
        stage: stage, onState: setState,
        onError: function () { setState('error'); },
        onEnded: function () { if (st.items.length > 1) playAt(st.index + 1); else setState('ended'); },
      });
      var p = st.pending;
      st.pending = null;
      if (p) st.runtime.load(p, kind, true);
    }, function () { if (!st.destroyed) setState('error'); });
    mediaPlaylist(path, kind).then(function (items) {
      if (st.destroyed) return;
      st.items = items;
      st.index = mediaIndexOf(items, st.path);
      renderList();
      if (!status.classList.contains('is-error')) status.textContent = baseStatus();
    });
    return win;
  }

  function fmOpenFile(path) {
    var p = String(path || '');
    var kind = fmPreviewKind(mediaBaseName(p));
    if (!kind) {
      if (typeof window.fmEdit !== 'function') return Dialog.alert('文件编辑器尚未就绪，请稍后重试。', '提示');
      return window.fmEdit(p);
    }
    var id = kind + ':' + encodeURIComponent(p);
    var existing = mediaViewers.get(id);
    if (existing && WindowManager.has(id)) {
      existing.showPath(p);
      WindowManager.focus(id);
      return WindowManager.get(id);
    }
    return kind === 'image' ? mediaOpenImage(p) : mediaOpenPlayer(p, kind);
  }

  // A minimised player stops playing.
  document.addEventListener('window:statechange', function (ev) {
    var wins = (ev && ev.detail && ev.detail.windows) || [];
    wins.forEach(function (w) {
      if (!w || !w.minimized) return;
      var st = mediaViewers.get(String(w.id));
      if (st && typeof st.pause === 'function') st.pause();
    });
  });

  WindowModules.publish('media', {
    fmPreviewKind: fmPreviewKind,
    fmOpenFile: fmOpenFile,
    mediaIsHeicBytes: mediaIsHeicBytes,
    mediaLoadHeicLib: mediaLoadHeicLib,
  });
})();
