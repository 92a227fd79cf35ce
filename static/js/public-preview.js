/* Vorna public pages: preview links open floating windows — text in a read-only code
   editor, images in a viewer that zooms, rotates and pages, video and audio in a
   player window with a play list. Needs no login; talks only to the addresses that
   the page's own links name. */
(function () {
  'use strict';

  var MONACO = 'npm/monaco-editor@0.52.2/min/vs';
  var HEIC2ANY = 'npm/heic2any@0.0.4/dist/heic2any.min.js';
  var EDITOR_TIMEOUT_MS = 20000, HEIC_CACHE_MAX = 4, PREFETCH_MAX = 8, TICK_MS = 1200;
  var INVALID_REPLY = 'Invalid text preview response';

  var NAME_LANG = {
    dockerfile: 'dockerfile', containerfile: 'dockerfile', gemfile: 'ruby', rakefile: 'ruby',
    '.bashrc': 'shell', '.bash_profile': 'shell', '.zshrc': 'shell', '.profile': 'shell',
    '.editorconfig': 'ini', 'nginx.conf': 'ini',
  };
  var EXT_LANG = {
    asm: 'mips', s: 'mips', bzl: 'python', pyw: 'python', pyi: 'python', h: 'c', hh: 'cpp', hpp: 'cpp', hxx: 'cpp',
    clj: 'clojure', cljs: 'clojure', cljc: 'clojure', cyp: 'cypher', cypher: 'cypher', diff: 'plaintext',
    patch: 'plaintext', tex: 'plaintext', flow: 'flow9', ftl: 'freemarker2', hbs: 'handlebars', tf: 'hcl',
    tfvars: 'hcl', htm: 'html', vue: 'html', cfg: 'ini', conf: 'ini', properties: 'ini', toml: 'ini',
    jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', jsonc: 'json', json5: 'json', mdx: 'markdown',
    m: 'objective-c', mm: 'objective-c', p: 'pascal', phtml: 'php', jade: 'pug', qs: 'qsharp', cshtml: 'razor',
    sc: 'scala', sass: 'scss', ss: 'scheme', bash: 'shell', zsh: 'shell', ksh: 'shell', fish: 'shell',
    zshrc: 'shell', mysql: 'mysql', pgsql: 'pgsql', sv: 'systemverilog', svh: 'systemverilog', v: 'systemverilog',
    vh: 'systemverilog', tsx: 'typescript', mts: 'typescript', cts: 'typescript', svg: 'xml', xsl: 'xml',
    xslt: 'xml', plist: 'xml', xaml: 'xml',
  };
  var SHEBANG = [
    [/\b(python|pypy)\b/, 'python'], [/\b(node|deno|bun)\b/, 'javascript'], [/\b(bash|zsh|ksh|fish|sh)\b/, 'shell'],
    [/\bruby\b/, 'ruby'], [/\bperl\b/, 'perl'], [/\bphp\b/, 'php'],
  ];

  var openWindows = [];
  var heicCache = new Map();
  var monacoPromise = null, heicLibPromise = null;

  function assetURL(p) {
    if (typeof window.VornaAdminURL === 'function') return window.VornaAdminURL(p);
    return (String(window.VORNA_ADMIN_BASE || '').replace(/\/+$/, '') || '/@admin') + p;
  }
  function absolute(u) { try { return new URL(u, location.href).href; } catch (_) { return String(u); } }
  function baseName(p) { var s = String(p || ''); var i = s.lastIndexOf('/'); return i >= 0 ? s.slice(i + 1) : s; }
  function extOf(name) { var i = name.lastIndexOf('.'); return i > 0 ? name.slice(i + 1) : ''; }
  function noModifiers(e) { return !e.altKey && !e.ctrlKey && !e.metaKey; }

  function normalize(item) {
    if (!item) return null;
    var it = {
      url: String(item.url || ''), kind: String(item.kind || ''), name: String(item.name || 'Preview'),
      path: String(item.path || ''), maximize: !!item.maximize,
    };
    return it.url && it.kind ? it : null;
  }

  function triggerItem(el) {
    var name = el.getAttribute('data-preview-name');
    if (name == null) name = (el.textContent || '').trim();
    return normalize({
      url: el.getAttribute('data-preview-url') || el.getAttribute('href') || '',
      kind: el.getAttribute('data-preview-kind') || '',
      name: name,
      path: el.getAttribute('data-preview-path') || '',
    });
  }

  function playlistFor(item) {
    var seen = {}, list = [];
    document.querySelectorAll('[data-public-preview]').forEach(function (el) {
      var it = triggerItem(el);
      if (!it || it.kind !== item.kind) return;
      var key = absolute(it.url);
      if (seen[key]) return;
      seen[key] = true;
      list.push(it);
    });
    var want = absolute(item.url), index = -1;
    for (var i = 0; i < list.length; i++) if (absolute(list[i].url) === want) { index = i; break; }
    if (index < 0) { list.unshift(item); index = 0; }
    return { items: list, index: index };
  }

  function register(win, cleanup) {
    var entry = { win: win, cleanup: cleanup };
    openWindows.push(entry);
    return entry;
  }
  function unregister(entry) {
    var i = openWindows.indexOf(entry);
    if (i >= 0) openWindows.splice(i, 1);
  }

  function svgButton(cls, title, path) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.innerHTML = '<svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true"><path d="' + path + '" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>';
    return b;
  }

  /* ---------------------------------------------------------------- text */

  function loadScriptOnce(src, id) {
    return new Promise(function (resolve, reject) {
      var old = id && document.getElementById(id);
      if (old && old.getAttribute('data-failed') === '1') { old.remove(); old = null; }
      if (old) {
        if (old.getAttribute('data-loaded') === '1') return resolve();
        old.addEventListener('load', function () { resolve(); });
        old.addEventListener('error', function () { reject(new Error('script failed: ' + src)); });
        return;
      }
      var s = document.createElement('script');
      if (id) s.id = id;
      s.src = src;
      s.onload = function () { s.setAttribute('data-loaded', '1'); resolve(); };
      s.onerror = function () { s.setAttribute('data-failed', '1'); reject(new Error('script failed: ' + src)); };
      document.head.appendChild(s);
    });
  }

  function loadMonaco() {
    if (window.monaco && window.monaco.editor) return Promise.resolve(window.monaco);
    if (monacoPromise) return monacoPromise;
    var base = assetURL('/vendor/' + MONACO);
    var p = new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error('editor load timeout')); }, EDITOR_TIMEOUT_MS);
      loadScriptOnce(base + '/loader.js', 'public-preview-monaco-loader').then(function () {
        return loadScriptOnce(base + '/nls.messages.zh-cn.js', 'public-preview-monaco-nls').catch(function () { /* English texts */ });
      }).then(function () {
        var req = window.require;
        if (!req || typeof req.config !== 'function') throw new Error('editor loader missing');
        req.config({ paths: { vs: base } });
        req(['vs/editor/editor.main'], function () { clearTimeout(timer); resolve(window.monaco); },
          function (err) { clearTimeout(timer); reject(err || new Error('editor load failed')); });
      }).catch(function (e) { clearTimeout(timer); reject(e); });
    });
    monacoPromise = p;
    p.catch(function () { monacoPromise = null; });
    return p;
  }

  function detectLanguage(monaco, path, content) {
    var name = baseName(path).toLowerCase();
    var ext = extOf(name);
    var known = {};
    var langs = (monaco && monaco.languages && monaco.languages.getLanguages()) || [];
    langs.forEach(function (l) { known[l.id] = true; });
    var pick = NAME_LANG[name] || (ext && EXT_LANG[ext]);
    if (!pick) {
      for (var i = 0; i < langs.length && !pick; i++) {
        if ((langs[i].filenames || []).some(function (f) { return String(f).toLowerCase() === name; })) pick = langs[i].id;
      }
      for (var j = 0; j < langs.length && !pick && ext; j++) {
        if ((langs[j].extensions || []).some(function (x) { return String(x).toLowerCase() === '.' + ext; })) pick = langs[j].id;
      }
    }
    if (!pick) {
      var first = String(content || '').slice(0, 512).split(/\r?\n/)[0].toLowerCase();
      if (first.indexOf('#!') === 0) {
        for (var k = 0; k < SHEBANG.length && !pick; k++) if (SHEBANG[k][0].test(first)) pick = SHEBANG[k][1];
      }
    }
    if (!pick) pick = 'plaintext';
    return known[pick] || pick === 'plaintext' ? pick : 'plaintext';
  }

  function openText(item) {
    var editor = null, model = null, closed = false, entry;
    var win = new window.PreviewCore.PreviewWindow({
      title: item.name, kind: 'text', maximize: item.maximize,
      onClose: function () {
        closed = true;
        unregister(entry);
        if (editor) { try { editor.dispose(); } catch (_) { /* already gone */ } }
        if (model) { try { model.dispose(); } catch (_) { /* already gone */ } }
      },
    });
    entry = register(win, function () {});
    var toggles = [
      ['selection', '连选', '区选', '当前为连续选择，点击切换为区块选择', '当前为区块选择，点击切换为连续选择'],
      ['minimap', '地图', '地图', '显示代码地图', '隐藏代码地图'],
      ['wrap', '换行', '换行', '开启自动换行', '关闭自动换行'],
    ].map(function (t) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'public-preview-title-toggle';
      b.setAttribute('data-preview-control', t[0]);
      b.spec = t;
      win.titleTools.appendChild(b);
      return b;
    });
    win.titleTools.hidden = false;
    function sync() {
      var on = { selection: false, minimap: false, wrap: false };
      if (editor) {
        var E = window.monaco.editor.EditorOption;
        on.selection = !!editor.getOption(E.columnSelection);
        on.minimap = !!(editor.getOption(E.minimap) || {}).enabled;
        on.wrap = editor.getOption(E.wordWrap) !== 'off';
      }
      toggles.forEach(function (b) {
        var t = b.spec, pressed = on[t[0]];
        b.textContent = pressed ? t[2] : t[1];
        b.title = pressed ? t[4] : t[3];
        b.setAttribute('aria-pressed', pressed ? 'true' : 'false');
        b.classList.toggle('is-active', pressed);
      });
    }
    sync();
    toggles.forEach(function (b) {
      b.addEventListener('click', function () {
        if (!editor) return;
        var E = window.monaco.editor.EditorOption, k = b.spec[0];
        if (k === 'selection') editor.updateOptions({ columnSelection: !editor.getOption(E.columnSelection) });
        if (k === 'minimap') editor.updateOptions({ minimap: { enabled: !(editor.getOption(E.minimap) || {}).enabled } });
        if (k === 'wrap') editor.updateOptions({ wordWrap: editor.getOption(E.wordWrap) === 'off' ? 'on' : 'off' });
        sync();
      });
    });
    win.setStatus('加载中...', true);
    var content = '';
    fetch(item.url, { credentials: 'same-origin', headers: { Accept: 'application/json' } }).then(function (r) {
      return r.json().catch(function () { return null; }).then(function (j) {
        if (!r.ok) throw new Error((j && j.msg) || 'Text preview failed');
        var d = j && j.data !== undefined ? j.data : j;
        if (!d || typeof d.content !== 'string') throw new Error(INVALID_REPLY);
        content = d.content;
      });
    }).then(function () {
      if (closed) return null;
      var stage = document.createElement('div');
      stage.className = 'public-preview-stage public-preview-text-stage';
      var host = document.createElement('div');
      host.className = 'public-preview-monaco-host';
      stage.appendChild(host);
      win.setContent(stage);
      return loadMonaco().then(function (monaco) {
        if (closed) return;
        monaco.editor.defineTheme('vorna-public-preview', {
          base: 'vs-dark', inherit: true, rules: [],
          colors: {
            'editor.background': '#0d1117', 'editor.foreground': '#e6edf3', 'editorCursor.foreground': '#58a6ff',
            'editorLineNumber.foreground': '#8b949e', 'editorLineNumber.activeForeground': '#e6edf3',
            'editor.selectionBackground': '#264f78', 'editor.inactiveSelectionBackground': '#1f3a5f',
            'editor.lineHighlightBackground': '#161b22', 'editorWidget.background': '#161b22', 'editorWidget.border': '#30363d',
            'input.background': '#0d1117', 'input.foreground': '#e6edf3', 'input.border': '#30363d', focusBorder: '#58a6ff',
          },
        });
        monaco.editor.setTheme('vorna-public-preview');
        var lang = detectLanguage(monaco, item.path || item.name, content);
        model = monaco.editor.createModel(content, lang);
        editor = monaco.editor.create(host, {
          model: model, theme: 'vorna-public-preview', readOnly: true, domReadOnly: true, automaticLayout: true,
          contextmenu: true, copyWithSyntaxHighlighting: true, cursorBlinking: 'smooth', cursorSmoothCaretAnimation: 'on',
          folding: true, foldingStrategy: 'auto', showFoldingControls: 'mouseover',
          fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace', fontLigatures: false, fontSize: 13,
          lineHeight: 20, glyphMargin: false, lineDecorationsWidth: 10, lineNumbersMinChars: 3, matchBrackets: 'always',
          minimap: { enabled: false }, mouseWheelZoom: true, multiCursorModifier: 'alt', padding: { top: 6, bottom: 6 },
          renderLineHighlight: 'line', renderWhitespace: 'selection', roundedSelection: false, scrollBeyondLastLine: false,
          scrollbar: { verticalScrollbarSize: 12, horizontalScrollbarSize: 12, useShadows: false }, selectionClipboard: true,
          smoothScrolling: true, stickyScroll: { enabled: false }, tabSize: 4, unicodeHighlight: { ambiguousCharacters: false },
          wordWrap: 'off',
        });
        host.setAttribute('data-language', lang);
        editor.onDidChangeConfiguration(sync);
        sync();
        win.setStatus('', false);
        requestAnimationFrame(function () { if (!closed && editor) editor.focus(); });
      });
    }).catch(function (e) {
      if (closed) return;
      console.error('[public-preview] Monaco text preview failed:', e);
      win.showError(e && e.message === INVALID_REPLY ? '文本预览数据无效。' : '编辑器加载失败，请检查网络连接。');
    });
  }

  /* ---------------------------------------------------------------- images */

  function isHeicName(n) { return /\.(heic|heif)$/i.test(String(n || '').split('?')[0]); }
  // ISO-BMFF "ftyp" box with a HEIF family brand.
  function isHeicBytes(b) {
    if (b.length < 12) return false;
    if (String.fromCharCode(b[4], b[5], b[6], b[7]) !== 'ftyp') return false;
    var brands = ['heic', 'heix', 'hevc', 'hevx', 'heim', 'heis', 'hevm', 'hevs', 'mif1', 'msf1', 'avif'];
    var size = (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) >>> 0;
    var end = Math.min(b.length, size || b.length);
    for (var i = 8; i + 4 <= end; i += 4) {
      if (i === 12) continue;
      if (brands.indexOf(String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3])) >= 0) return true;
    }
    return false;
  }

  function loadHeicLib() {
    if (window.heic2any) return Promise.resolve(window.heic2any);
    if (heicLibPromise) return heicLibPromise;
    heicLibPromise = new Promise(function (resolve, reject) {
      var d = window.define, hadModule = Object.prototype.hasOwnProperty.call(window, 'module'), m = window.module;
      window.define = undefined;
      window.module = undefined;
      var s = document.createElement('script');
      function restore() { window.define = d; if (hadModule) window.module = m; else delete window.module; }
      s.src = assetURL('/vendor/' + HEIC2ANY);
      s.onload = function () { restore(); if (window.heic2any) resolve(window.heic2any); else reject(new Error('heic2any missing')); };
      s.onerror = function () { restore(); s.remove(); reject(new Error('heic2any failed')); };
      document.head.appendChild(s);
    });
    heicLibPromise.catch(function () { heicLibPromise = null; });
    return heicLibPromise;
  }

  function convertHeic(url, name) {
    var key = absolute(url);
    if (heicCache.has(key)) {
      var hit = heicCache.get(key);
      heicCache.delete(key);
      heicCache.set(key, hit);
      return { cached: true, promise: hit };
    }
    var p = fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.blob();
    }).then(function (blob) {
      return blob.slice(0, 64).arrayBuffer().then(function (buf) {
        if (!isHeicName(name) && !isHeicName(url) && !isHeicBytes(new Uint8Array(buf))) return null;
        return loadHeicLib().then(function (h) { return h({ blob: blob, toType: 'image/jpeg', quality: 0.92 }); })
          .then(function (out) { return Array.isArray(out) ? out[0] : out; });
      });
    });
    heicCache.set(key, p);
    while (heicCache.size > HEIC_CACHE_MAX) heicCache.delete(heicCache.keys().next().value);
    p.then(function (b) { if (!b) heicCache.delete(key); }, function () { heicCache.delete(key); });
    return { cached: false, promise: p };
  }

  function openImage(item) {
    var list = playlistFor(item);
    var index = list.index, scale = 1, rotation = 0, renderToken = 0, objectURL = '', prefetched = [], entry;
    var stage = document.createElement('div');
    stage.className = 'public-preview-stage public-preview-image-stage public-preview-image-viewport';
    stage.tabIndex = 0;
    var img = document.createElement('img');
    img.alt = '';
    img.draggable = false;
    img.decoding = 'async';
    img.setAttribute('fetchpriority', 'high');
    var status = document.createElement('div');
    status.className = 'public-preview-image-status';
    var bar = document.createElement('div');
    bar.className = 'public-preview-image-toolbar';
    var prev = svgButton('public-preview-icon-button', '上一张', 'M10 3L5 8l5 5');
    var next = svgButton('public-preview-icon-button', '下一张', 'M6 3l5 5-5 5');
    var out = svgButton('public-preview-icon-button', '缩小', 'M3 8h10');
    var inn = svgButton('public-preview-icon-button', '放大', 'M3 8h10M8 3v10');
    var reset = svgButton('public-preview-icon-button public-preview-image-reset', '重置', 'M3 8a5 5 0 1 0 1.5-3.5M3 3v2.5h2.5');
    var ccw = svgButton('public-preview-icon-button', '逆时针旋转', 'M4 6a5 5 0 1 1 0 4M4 2v4h4');
    var cw = svgButton('public-preview-icon-button', '顺时针旋转', 'M12 6a5 5 0 1 0 0 4M12 2v4H8');
    [prev, next, out, inn, reset, ccw, cw].forEach(function (b) { bar.appendChild(b); });
    stage.appendChild(img);
    stage.appendChild(status);
    stage.appendChild(bar);

    function applyTransform() {
      img.style.transform = 'scale(' + scale.toFixed(2) + ') rotate(' + rotation + 'deg)';
      reset.title = '重置 (' + Math.round(scale * 100) + '%, ' + rotation + 'deg)';
      reset.setAttribute('aria-label', reset.title);
    }
    function zoom(d) { scale = Math.min(8, Math.max(0.1, Math.round((scale + d) * 10) / 10)); applyTransform(); }
    function rotate(d) { rotation = ((rotation + d) % 360 + 360) % 360; applyTransform(); }
    function releaseObjectURL() { if (objectURL) { URL.revokeObjectURL(objectURL); objectURL = ''; } }
    function prefetch() {
      if (list.items.length < 2) return;
      [index - 1, index + 1].forEach(function (i) {
        var it = list.items[(i + list.items.length) % list.items.length];
        if (isHeicName(it.name) || isHeicName(it.url)) return;
        var p = new Image();
        p.decoding = 'async';
        p.src = it.url;
        prefetched.push(p);
        while (prefetched.length > PREFETCH_MAX) prefetched.shift();
      });
    }
    function tryHeic(it, my) {
      var c = convertHeic(it.url, it.name);
      if (!c.cached) status.textContent = '正在转换 HEIC...';
      c.promise.then(function (blob) {
        if (my !== renderToken) return;
        if (!blob) { status.textContent = '加载失败'; return; }
        releaseObjectURL();
        objectURL = URL.createObjectURL(blob);
        img.onload = function () { if (my === renderToken) { status.textContent = ''; prefetch(); } };
        img.onerror = function () { if (my === renderToken) status.textContent = '加载失败'; };
        img.src = objectURL;
      }, function () { if (my === renderToken) status.textContent = '加载失败'; });
    }
    function show() {
      var it = list.items[index];
      var my = ++renderToken;
      releaseObjectURL();
      win.setTitle(it.name);
      status.textContent = '';
      prev.disabled = next.disabled = list.items.length < 2;
      applyTransform();
      var key = absolute(it.url);
      if (heicCache.has(key)) { tryHeic(it, my); return; }
      var heicTried = false;
      img.onload = function () { if (my === renderToken) { status.textContent = ''; prefetch(); } };
      img.onerror = function () {
        if (my !== renderToken || heicTried) return;
        heicTried = true;
        tryHeic(it, my);
      };
      img.src = it.url;
    }
    function page(d) {
      if (list.items.length < 2) return;
      index = (index + d + list.items.length) % list.items.length;
      show();
    }
    function onKey(e) {
      if (!stage.contains(document.activeElement) || !noModifiers(e)) return;
      if (e.key === 'ArrowLeft') { e.preventDefault(); page(-1); }
      else if (e.key === 'ArrowRight') { e.preventDefault(); page(1); }
      else if (e.key === '+' || e.key === '=' || e.code === 'NumpadAdd') { e.preventDefault(); zoom(0.1); }
      else if (e.key === '-' || e.key === '_' || e.code === 'NumpadSubtract') { e.preventDefault(); zoom(-0.1); }
    }
    var win = new window.PreviewCore.PreviewWindow({
      title: item.name, kind: 'image', maximize: item.maximize,
      onClose: function () {
        renderToken++;
        document.removeEventListener('keydown', onKey);
        prefetched = [];
        releaseObjectURL();
        img.onload = img.onerror = null;
        img.removeAttribute('src');
        unregister(entry);
      },
    });
    entry = register(win, function () {});
    win.setContent(stage);
    prev.addEventListener('click', function () { page(-1); });
    next.addEventListener('click', function () { page(1); });
    out.addEventListener('click', function () { zoom(-0.1); });
    inn.addEventListener('click', function () { zoom(0.1); });
    reset.addEventListener('click', function () { scale = 1; rotation = 0; applyTransform(); });
    ccw.addEventListener('click', function () { rotate(-90); });
    cw.addEventListener('click', function () { rotate(90); });
    stage.addEventListener('wheel', function (e) { e.preventDefault(); zoom(e.deltaY < 0 ? 0.1 : -0.1); }, { passive: false });
    document.addEventListener('keydown', onKey);
    show();
  }

  /* ---------------------------------------------------------------- player */

  var STATE_TEXT = {
    loading: '加载中...', ready: '已就绪', playing: '正在播放', stalled: '网络加载较慢，等待中...',
    autoplayBlocked: '浏览器已阻止自动播放，请点击播放', error: '加载失败', ended: '播放结束',
  };

  function openPlayer(item) {
    var list = playlistFor(item);
    var index = list.index, runtime = null, blocked = false, entry;
    var shell = document.createElement('div');
    shell.className = 'public-preview-stage public-preview-media-shell';
    var body = document.createElement('div');
    body.className = 'public-preview-media-body';
    var stage = document.createElement('div');
    stage.className = 'public-preview-stage ' + (item.kind === 'audio' ? 'public-preview-audio-stage' : 'public-preview-video-stage');
    var panel = document.createElement('div');
    panel.className = 'public-preview-playlist-panel';
    panel.setAttribute('role', 'listbox');
    panel.setAttribute('aria-label', '播放列表');
    panel.hidden = true;
    body.appendChild(stage);
    body.appendChild(panel);
    var sbar = document.createElement('div');
    sbar.className = 'public-preview-media-statusbar';
    var status = document.createElement('div');
    status.className = 'public-preview-media-status';
    var toggle = svgButton('public-preview-playlist-toggle', '播放列表', 'M10 3L5 8l5 5');
    toggle.setAttribute('aria-expanded', 'false');
    sbar.appendChild(status);
    sbar.appendChild(toggle);
    shell.appendChild(body);
    shell.appendChild(sbar);

    function setState(type, detail) {
      if (blocked && type !== 'playing' && type !== 'error' && type !== 'ended' && type !== 'autoplayBlocked') return;
      blocked = type === 'autoplayBlocked';
      var it = list.items[index];
      var text = type === 'buffering' ? '缓冲中...' + (detail > 0 ? ' ' + detail + '%' : '') : (STATE_TEXT[type] || '');
      status.textContent = it.name + ' (' + (index + 1) + '/' + list.items.length + ') · ' + text;
      status.classList.toggle('is-error', type === 'error');
    }
    function renderList() {
      panel.innerHTML = '';
      list.items.forEach(function (it, i) {
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'public-preview-playlist-item' + (i === index ? ' is-active' : '');
        b.setAttribute('role', 'option');
        b.setAttribute('aria-selected', i === index ? 'true' : 'false');
        b.textContent = it.name;
        b.title = it.name;
        b.addEventListener('click', function () { playAt(i); });
        panel.appendChild(b);
        if (i === index && !panel.hidden && b.scrollIntoView) b.scrollIntoView({ block: 'nearest' });
      });
    }
    function playAt(i) {
      index = (i + list.items.length) % list.items.length;
      blocked = false;
      var it = list.items[index];
      win.setTitle(it.name);
      renderList();
      if (runtime) runtime.load(it, it.kind, true);
    }
    function onKey(e) {
      if (!noModifiers(e) || list.items.length < 2) return;
      var t = e.target;
      if (t && t.closest && t.closest('input, textarea, select, [contenteditable="true"]')) return;
      if (e.key === 'ArrowLeft') playAt(index - 1);
      else if (e.key === 'ArrowRight') playAt(index + 1);
    }
    function onVisibility() { if (document.hidden && runtime) runtime.pause(); }
    var win = new window.PreviewCore.PreviewWindow({
      title: item.name, kind: item.kind, maximize: item.maximize,
      onClose: function () {
        document.removeEventListener('keydown', onKey);
        document.removeEventListener('visibilitychange', onVisibility);
        if (runtime) runtime.destroy();
        runtime = null;
        unregister(entry);
      },
    });
    entry = register(win, function () {});
    win.setContent(shell);
    toggle.addEventListener('click', function () {
      panel.hidden = !panel.hidden;
      var open = !panel.hidden;
      toggle.title = open ? '收起列表' : '播放列表';
      toggle.setAttribute('aria-label', toggle.title);
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      toggle.querySelector('path').setAttribute('d', open ? 'M6 3l5 5-5 5' : 'M10 3L5 8l5 5');
      renderList();
    });
    document.addEventListener('keydown', onKey);
    document.addEventListener('visibilitychange', onVisibility);
    renderList();
    if (!window.MediaPlayerRuntime) {
      setState('error');
      return;
    }
    runtime = window.MediaPlayerRuntime.create({
      stage: stage,
      onState: setState,
      onError: function () { setState('error'); },
      onEnded: function () {
        if (list.items.length > 1) playAt(index + 1); else setState('ended');
      },
    });
    var first = list.items[index];
    runtime.load(first, first.kind, true);
  }

  /* ---------------------------------------------------------------- page */

  function open(raw) {
    if (!window.PreviewCore) return;
    var item = normalize(raw);
    if (!item) return;
    if (item.kind === 'text') openText(item);
    else if (item.kind === 'image') openImage(item);
    else openPlayer(item);
  }

  function closeAll() {
    var all = openWindows.splice(0);
    all.forEach(function (e) {
      try { e.cleanup(); } catch (err) { console.error(err); }
      e.win.close();
    });
  }

  function bind(root) {
    (root || document).querySelectorAll('[data-public-preview]').forEach(function (el) {
      if (el.getAttribute('data-public-preview-bound') === '1') return;
      el.setAttribute('data-public-preview-bound', '1');
      el.addEventListener('click', function (e) {
        e.preventDefault();
        var it = triggerItem(el);
        if (it) open(it);
      });
    });
  }

  function openLinkFor(name) {
    var u = new URL(location.href);
    u.hash = '';
    u.searchParams.set('open', name);
    return u.href;
  }

  function bindCopyButtons(root) {
    (root || document).querySelectorAll('[data-open-link]').forEach(function (b) {
      if (b.getAttribute('data-open-link-bound') === '1') return;
      b.setAttribute('data-open-link-bound', '1');
      b.addEventListener('click', function (e) {
        e.preventDefault();
        e.stopPropagation();
        var link = openLinkFor(b.getAttribute('data-open-link') || '');
        var done = function () {
          if (!b.hasAttribute('data-link-icon')) b.setAttribute('data-link-icon', b.innerHTML);
          b.textContent = '✓';
          setTimeout(function () {
            var keep = b.getAttribute('data-link-icon');
            if (keep != null) { b.innerHTML = keep; b.removeAttribute('data-link-icon'); }
          }, TICK_MS);
        };
        var fallback = function () { window.prompt('复制此链接', link); };
        if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(link).then(done, fallback);
        else fallback();
      });
    });
  }

  function openFromAddress() {
    var want = (new URL(location.href).searchParams.get('open') || '').trim();
    if (!want) return;
    var els = document.querySelectorAll('[data-public-preview]');
    for (var i = 0; i < els.length; i++) {
      if (els[i].getAttribute('data-preview-name') === want) {
        var it = triggerItem(els[i]);
        if (it) { it.maximize = true; open(it); }
        return;
      }
    }
  }

  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || !openWindows.length) return;
    var a = document.activeElement;
    if (a && a !== document.body && a !== document.documentElement) return;
    e.preventDefault();
    var last = openWindows.pop();
    try { last.cleanup(); } catch (err) { console.error(err); }
    last.win.close();
  }, true);

  function start() {
    bind(document);
    bindCopyButtons(document);
    openFromAddress();
  }

  window.PublicPreview = { open: open, closeAll: closeAll, bind: bind, detectLanguage: detectLanguage, isHeicBytes: isHeicBytes };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
