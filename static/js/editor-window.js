/* Vorna admin page: text editor windows. One window per file, hosting the code
   editor: unsaved-change tracking against the model's version, Ctrl+S, a question
   before closing with changes, language from the name or the first line, a shared
   font size, and the server's list of open files. A file whose bytes are not valid
   UTF-8 opens read-only: saving it would write replacement characters over it. */
(function () {
  'use strict';

  var EDITOR_FONT_KEY = 'vorna.editor.fontSize';
  var EDITOR_FONT_MIN = 10, EDITOR_FONT_MAX = 28, EDITOR_FONT_DEFAULT = 13;
  var EDITOR_LOAD_TIMEOUT_MS = 20000;
  var EDITOR_LIGHT_THEMES = ['light', 'pink', 'mikulight', 'macaron', 'cyan', 'cloudblossom'];

  var fmEditorSessions = window.fmEditorSessions || new Map();

  var editorNameLang = {
    dockerfile: 'dockerfile', containerfile: 'dockerfile', makefile: 'plaintext', '.gitignore': 'plaintext',
    '.dockerignore': 'plaintext', 'cmakelists.txt': 'plaintext', gemfile: 'ruby', rakefile: 'ruby', '.bashrc': 'shell',
    '.bash_profile': 'shell', '.zshrc': 'shell', '.profile': 'shell', '.editorconfig': 'ini', 'nginx.conf': 'ini',
    'meson.build': 'python',
  };
  var editorExtLang = (function () {
    var table = {
      abap: 'abap', apex: 'apex', mips: 'asm s', bat: 'bat cmd', bicep: 'bicep', python: 'bzl py pyw pyi', c: 'c h',
      cpp: 'cc cpp cxx hh hpp hxx', clojure: 'clj cljs cljc', coffee: 'coffee', csharp: 'cs csx', csp: 'csp', css: 'css',
      cypher: 'cyp cypher', dart: 'dart', plaintext: 'diff patch tex', dockerfile: 'dockerfile', ecl: 'ecl',
      elixir: 'ex exs', flow9: 'flow', fsharp: 'fs fsx', freemarker2: 'ftl', go: 'go', graphql: 'graphql gql',
      handlebars: 'hbs handlebars', hcl: 'hcl tf tfvars', html: 'htm html xhtml vue', ini: 'ini cfg conf properties toml',
      java: 'java', javascript: 'js jsx mjs cjs', json: 'json jsonc json5', julia: 'jl', kotlin: 'kt kts', less: 'less',
      lexon: 'lexon', liquid: 'liquid', lua: 'lua', m3: 'm3', markdown: 'md markdown', mdx: 'mdx', 'objective-c': 'm mm',
      pascal: 'pas p', perl: 'pl pm', php: 'php phtml', protobuf: 'proto', powershell: 'ps1 psm1 psd1', pug: 'pug jade',
      qsharp: 'qs', r: 'r', razor: 'razor cshtml', redis: 'redis', restructuredtext: 'rst', ruby: 'rb rake gemspec',
      rust: 'rs', scala: 'scala sc', scss: 'scss sass', scheme: 'scm ss', shell: 'sh bash zsh ksh fish zshrc',
      solidity: 'sol', sql: 'sql', mysql: 'mysql', pgsql: 'pgsql', swift: 'swift', systemverilog: 'sv svh v vh',
      tcl: 'tcl', typescript: 'ts tsx mts cts', twig: 'twig', vb: 'vb', wgsl: 'wgsl',
      xml: 'xml svg xsl xslt plist xaml', yaml: 'yaml yml',
    };
    var out = {};
    Object.keys(table).forEach(function (lang) { table[lang].split(' ').forEach(function (e) { out[e] = lang; }); });
    return out;
  })();
  // An interpreter name may carry its version (python3, python3.11).
  var editorShebang = [
    [/\b(python|pypy)[\d.]*\b/, 'python'], [/\b(node|deno|bun)\b/, 'javascript'], [/\b(bash|zsh|ksh|fish|sh)\b/, 'shell'],
    [/\bruby[\d.]*\b/, 'ruby'], [/\bperl[\d.]*\b/, 'perl'], [/\bphp[\d.]*\b/, 'php'],
  ];

  function editorReadFontSize() {
    var raw = null;
    try { raw = localStorage.getItem(EDITOR_FONT_KEY); } catch (_) { raw = null; }
    if (raw === null || String(raw).trim() === '') return EDITOR_FONT_DEFAULT;
    var n = Number(raw);
    if (!isFinite(n)) return EDITOR_FONT_DEFAULT;
    return Math.min(EDITOR_FONT_MAX, Math.max(EDITOR_FONT_MIN, Math.round(n)));
  }

  function editorBaseName(p) {
    var s = String(p || '').replace(/[\\/]+$/, '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }

  function editorDetectLanguage(path, text, known) {
    var name = editorBaseName(path).toLowerCase();
    var dot = name.lastIndexOf('.');
    var ext = dot >= 0 ? name.slice(dot + 1) : '';
    var lang = editorNameLang[name] || (ext && editorExtLang[ext]) || '';
    if (!lang) {
      var first = String(text || '').slice(0, 512).split(/\r?\n/)[0].toLowerCase();
      if (first.indexOf('#!') === 0) {
        for (var i = 0; i < editorShebang.length && !lang; i++) if (editorShebang[i][0].test(first)) lang = editorShebang[i][1];
      }
    }
    if (!lang) return 'plaintext';
    if (known && lang !== 'plaintext' && !known[lang]) return 'plaintext';
    return lang;
  }

  var editorMonacoPromise = null;
  function editorLoadMonaco() {
    if (window.monaco && window.monaco.editor) return Promise.resolve(window.monaco);
    if (editorMonacoPromise) return editorMonacoPromise;
    var req = window.require;
    if (!req || typeof req.config !== 'function') return Promise.reject(new Error('Monaco Editor loader 未加载，请检查 CDN 网络连接。'));
    var base = window.VornaVendor ? window.VornaVendor.url(window.VornaVendor.paths.monaco + '/min/vs') : 'vendor/npm/monaco-editor@0.52.2/min/vs';
    editorMonacoPromise = new Promise(function (resolve, reject) {
      var prevOnError = req.onError;
      var done = false;
      function finish(err) {
        if (done) return;
        done = true;
        clearTimeout(timer);
        req.onError = prevOnError;
        if (err) reject(err);
        else if (window.monaco && window.monaco.editor) resolve(window.monaco);
        else reject(new Error('Monaco Editor 初始化失败：编辑器 API 未就绪。'));
      }
      var timer = setTimeout(function () { finish(new Error('Monaco Editor CDN 加载超时，请检查网络后重试。')); }, EDITOR_LOAD_TIMEOUT_MS);
      req.onError = function (e) { finish(new Error((e && e.message) || 'Monaco Editor CDN 加载失败。')); };
      try {
        req.config({ paths: { vs: base }, 'vs/nls': { availableLanguages: { '*': 'zh-cn' } } });
        req(['vs/editor/editor.main'], function () { finish(null); }, function (e) { finish(new Error((e && e.message) || 'Monaco Editor 加载失败。')); });
      } catch (e) {
        finish(new Error((e && e.message) || 'Monaco Editor 加载失败。'));
      }
    });
    editorMonacoPromise.catch(function () { editorMonacoPromise = null; });
    return editorMonacoPromise;
  }

  function editorToken(name, light, dark) {
    var v = '';
    if (window.VornaTheme && typeof window.VornaTheme.getToken === 'function') v = window.VornaTheme.getToken(name) || '';
    if (!v) v = getComputedStyle(document.documentElement).getPropertyValue('--' + name).trim();
    var isLight = EDITOR_LIGHT_THEMES.indexOf(document.documentElement.getAttribute('data-theme') || '') >= 0;
    if (!/^#[0-9a-f]{3,8}$/i.test(v)) v = isLight ? light : dark;
    return v;
  }

  function editorApplyTheme(monaco) {
    var light = EDITOR_LIGHT_THEMES.indexOf(document.documentElement.getAttribute('data-theme') || '') >= 0;
    var t = function (n, l, d) { return editorToken(n, l, d); };
    var bg = t('input-bg', '#f8fafc', '#0d1117'), fg = t('text', '#1f2937', '#e6edf3'), muted = t('muted', '#6b7280', '#8b949e');
    var border = t('border', '#dfe4ec', '#30363d'), hover = t('surface-hover', '#e6edf5', '#1f2b3a');
    var accent = t('accent', '#2563eb', '#58a6ff'), card = t('card', '#ffffff', '#161b22');
    monaco.editor.defineTheme('vorna-editor', {
      base: light ? 'vs' : 'vs-dark', inherit: true, rules: [],
      colors: {
        'editor.background': bg, 'input.background': bg, 'editor.foreground': fg, 'editorLineNumber.activeForeground': fg,
        'input.foreground': fg, 'editorLineNumber.foreground': muted, 'editorIndentGuide.background1': border,
        'editorWidget.border': border, 'editorSuggestWidget.border': border, 'input.border': border,
        'editor.lineHighlightBackground': hover, 'list.hoverBackground': hover, 'list.activeSelectionBackground': hover,
        'editorCursor.foreground': accent, 'editorIndentGuide.activeBackground1': accent, focusBorder: accent,
        'editorWidget.background': card, 'editorSuggestWidget.background': card,
        'editor.selectionBackground': light ? '#add6ff' : '#264f78', 'editor.inactiveSelectionBackground': light ? '#dbeafe' : '#1f3a5f',
      },
    });
    monaco.editor.setTheme('vorna-editor');
  }

  var editorThemeHooked = false;

  function editorTitle(s) {
    return '编辑文件：' + editorBaseName(s.path) + (s.dirty ? ' *' : '');
  }

  function editorSetDirty(s, dirty) {
    s.dirty = !!dirty;
    if (s.instance && typeof s.instance.setTitle === 'function') s.instance.setTitle(editorTitle(s));
    editorRedrawOpenFiles();
  }

  function editorRedrawOpenFiles() {
    if (typeof window.fmRenderOpenFiles === 'function') {
      try { window.fmRenderOpenFiles(); } catch (e) { console.error(e); }
    }
  }

  var editorOpenFilesChain = Promise.resolve();
  function editorSaveOpenFiles() {
    var paths = Array.from(fmEditorSessions.keys());
    editorOpenFilesChain = editorOpenFilesChain.then(function () {
      return api('/files/open', 'POST', { paths: paths });
    }).catch(function () { /* the list is a convenience */ });
    return editorOpenFilesChain;
  }

  function fmLoadOpenFiles() {
    return api('/files/open').then(function (data) {
      var paths = data && Array.isArray(data.paths) ? data.paths : [];
      paths.forEach(function (p) {
        if (typeof p !== 'string' || !p || fmEditorSessions.has(p)) return;
        fmEditorSessions.set(p, {
          path: p, savedContent: '', dirty: false, minimized: true, windowId: 'editor:' + encodeURIComponent(p),
          instance: null, editor: null, model: null, editorHost: null, editorFontSize: editorReadFontSize(), loadToken: 0,
        });
      });
      editorRedrawOpenFiles();
    }, function () { /* ignored */ });
  }

  function editorWindowOpen(s) {
    var wm = window.WindowManager;
    return !!(s && s.instance && wm && wm.has(s.windowId));
  }

  function editorUtf8Base64(text) {
    var bytes = new TextEncoder().encode(text);
    var bin = '';
    for (var i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }

  function editorSave(s) {
    if (!s || !s.editor || !s.model) return Promise.resolve(false);
    if (s.readOnly) {
      toast('此文件不是有效的 UTF-8 文本，只读打开，不能保存', 'error');
      return Promise.resolve(false);
    }
    var text = s.model.getValue();
    var version = s.model.getAlternativeVersionId();
    return api('/files/write', 'POST', { path: s.path, content: editorUtf8Base64(text), b64: true }).then(function () {
      s.savedContent = text;
      s.savedVersionId = version;
      editorSetDirty(s, s.model && !s.model.isDisposed() && s.model.getAlternativeVersionId() !== version);
      toast('已保存');
      try { window.dispatchEvent(new CustomEvent('vorna:files-changed', { detail: { paths: [s.path] } })); } catch (_) { /* old browser */ }
      return true;
    }, function (e) {
      if (!e || !e.sessionLost) Dialog.alert((e && e.message) || '保存失败', '保存失败', { host: s.instance ? s.instance.element : null });
      return false;
    });
  }

  function editorApplyFont(s, size) {
    s.editorFontSize = Math.min(EDITOR_FONT_MAX, Math.max(EDITOR_FONT_MIN, Math.round(size)));
    try { localStorage.setItem(EDITOR_FONT_KEY, String(s.editorFontSize)); } catch (_) { /* storage off */ }
    if (s.editor) s.editor.updateOptions({ fontSize: s.editorFontSize, lineHeight: Math.round(s.editorFontSize * 1.55) });
    editorSyncToolbar(s);
  }

  function editorSyncToolbar(s) {
    var t = s.toolbar;
    if (!t) return;
    t.style.setProperty('--editor-ui-font-size', s.editorFontSize + 'px');
    t.querySelector('.editor-font-size').textContent = String(s.editorFontSize);
    t.querySelector('.editor-font-down').disabled = s.editorFontSize <= EDITOR_FONT_MIN;
    t.querySelector('.editor-font-up').disabled = s.editorFontSize >= EDITOR_FONT_MAX;
    var on = { wrap: false, column: false, minimap: true };
    if (s.editor && window.monaco) {
      var E = window.monaco.editor.EditorOption;
      on.wrap = s.editor.getOption(E.wordWrap) !== 'off';
      on.column = !!s.editor.getOption(E.columnSelection);
      on.minimap = !!(s.editor.getOption(E.minimap) || {}).enabled;
    }
    var set = function (cls, active, text, title) {
      var b = t.querySelector(cls);
      b.classList.toggle('active', active);
      b.setAttribute('aria-pressed', active ? 'true' : 'false');
      b.textContent = text;
      b.title = title;
    };
    set('.editor-toggle-wrap', on.wrap, '自动换行', on.wrap ? '关闭自动换行' : '开启自动换行');
    set('.editor-toggle-column', on.column, on.column ? '区选' : '连选', on.column ? '当前为区块选择，点击切换为连续选择' : '当前为连续选择，点击切换为区块选择');
    set('.editor-toggle-minimap', on.minimap, '地图', on.minimap ? '隐藏代码地图' : '显示代码地图');
  }

  function editorRun(s, id) {
    if (!s.editor) return;
    var a = s.editor.getAction(id);
    if (a) a.run(); else s.editor.trigger('vorna', id, null);
  }

  function editorBuildToolbar(s) {
    var bar = document.createElement('div');
    bar.className = 'editor-toolbar';
    bar.setAttribute('role', 'toolbar');
    bar.setAttribute('aria-label', '文件编辑器菜单栏');
    bar.innerHTML =
      '<button type="button" class="btn ghost sm editor-menu-button" aria-label="打开编辑器操作菜单" title="编辑器操作">菜单 ▾</button>' +
      '<span class="editor-font-group"><span class="muted">字体</span>' +
        '<button type="button" class="btn ghost sm editor-font-down" title="减小字体">−</button>' +
        '<span class="editor-font-size"></span>' +
        '<button type="button" class="btn ghost sm editor-font-up" title="增大字体">+</button></span>' +
      '<button type="button" class="btn ghost sm editor-toggle-wrap"></button>' +
      '<button type="button" class="btn ghost sm editor-toggle-column"></button>' +
      '<button type="button" class="btn ghost sm editor-toggle-minimap"></button>';
    // Toolbar presses keep the focus in the editor.
    bar.addEventListener('mousedown', function (e) { if (e.target.closest('button')) e.preventDefault(); });
    bar.querySelector('.editor-font-down').addEventListener('click', function () { editorApplyFont(s, s.editorFontSize - 1); });
    bar.querySelector('.editor-font-up').addEventListener('click', function () { editorApplyFont(s, s.editorFontSize + 1); });
    bar.querySelector('.editor-toggle-wrap').addEventListener('click', function () {
      if (!s.editor) return;
      var E = window.monaco.editor.EditorOption;
      s.editor.updateOptions({ wordWrap: s.editor.getOption(E.wordWrap) === 'off' ? 'on' : 'off' });
      editorSyncToolbar(s);
    });
    bar.querySelector('.editor-toggle-column').addEventListener('click', function () {
      if (!s.editor) return;
      s.editor.updateOptions({ columnSelection: !s.editor.getOption(window.monaco.editor.EditorOption.columnSelection) });
      editorSyncToolbar(s);
    });
    bar.querySelector('.editor-toggle-minimap').addEventListener('click', function () {
      if (!s.editor) return;
      var m = s.editor.getOption(window.monaco.editor.EditorOption.minimap) || {};
      s.editor.updateOptions({ minimap: { enabled: !m.enabled } });
      editorSyncToolbar(s);
    });
    var menuBtn = bar.querySelector('.editor-menu-button');
    menuBtn.addEventListener('click', function () { editorToggleMenu(s, menuBtn); });
    s.toolbar = bar;
    return bar;
  }

  var editorOpenMenu = null;
  function editorCloseMenu() {
    if (!editorOpenMenu) return;
    editorOpenMenu.remove();
    editorOpenMenu = null;
  }
  function editorToggleMenu(s, btn) {
    var wasOwn = editorOpenMenu && editorOpenMenu.owner === s;
    editorCloseMenu();
    if (wasOwn) return;
    var menu = document.createElement('div');
    menu.className = 'editor-menu';
    menu.setAttribute('role', 'menu');
    menu.owner = s;
    menu.style.setProperty('--editor-ui-font-size', s.editorFontSize + 'px');
    [
      ['保存', 'Ctrl+S', function () { editorSave(s); }],
      ['查找', 'Ctrl+F', function () { editorRun(s, 'actions.find'); }],
      ['替换', 'Ctrl+H', function () { editorRun(s, 'editor.action.startFindReplaceAction'); }],
      ['撤销', 'Ctrl+Z', function () { editorRun(s, 'undo'); }],
      ['复制', 'Ctrl+C', function () { editorRun(s, 'editor.action.clipboardCopyAction'); }],
      ['粘贴', 'Ctrl+V', function () { editorRun(s, 'editor.action.clipboardPasteAction'); }],
    ].forEach(function (it) {
      var b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.innerHTML = '<span>' + esc(it[0]) + '</span><kbd>' + esc(it[1]) + '</kbd>';
      b.addEventListener('mousedown', function (e) { e.preventDefault(); });
      b.addEventListener('click', function () { editorCloseMenu(); it[2](); });
      menu.appendChild(b);
    });
    document.body.appendChild(menu);
    var r = btn.getBoundingClientRect();
    var mh = menu.offsetHeight, mw = menu.offsetWidth;
    var top = r.bottom + 4;
    if (top + mh > window.innerHeight - 8) top = Math.max(8, r.top - 4 - mh);
    var left = Math.min(Math.max(8, r.left), Math.max(8, window.innerWidth - 8 - mw));
    menu.style.top = top + 'px';
    menu.style.left = left + 'px';
    editorOpenMenu = menu;
    menu.trigger = btn;
  }
  document.addEventListener('pointerdown', function (e) {
    if (editorOpenMenu && !editorOpenMenu.contains(e.target) && !editorOpenMenu.trigger.contains(e.target)) editorCloseMenu();
  }, true);
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && editorOpenMenu) editorCloseMenu(); }, true);
  window.addEventListener('resize', editorCloseMenu);
  window.addEventListener('scroll', editorCloseMenu, true);

  function editorMount(s) {
    var token = ++s.loadToken;
    var host = s.editorHost;
    return editorLoadMonaco().then(function (monaco) {
      if (token !== s.loadToken || !host.isConnected) return;
      editorApplyTheme(monaco);
      if (!editorThemeHooked) {
        editorThemeHooked = true;
        window.addEventListener('vorna:themechange', function () { if (window.monaco) editorApplyTheme(window.monaco); });
      }
      var known = {};
      monaco.languages.getLanguages().forEach(function (l) { known[l.id] = true; });
      var lang = editorDetectLanguage(s.path, s.savedContent, known);
      host.innerHTML = '';
      host.setAttribute('data-language', lang);
      s.model = monaco.editor.createModel(s.savedContent, lang, monaco.Uri.file(s.path));
      s.editor = monaco.editor.create(host, {
        model: s.model, theme: 'vorna-editor', automaticLayout: true, columnSelection: false, contextmenu: true,
        copyWithSyntaxHighlighting: true, cursorBlinking: 'smooth', cursorSmoothCaretAnimation: 'on', detectIndentation: true,
        dragAndDrop: true, find: { addExtraSpaceOnTop: false }, folding: true, foldingStrategy: 'auto', showFoldingControls: 'always',
        fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace', fontLigatures: false,
        fontSize: s.editorFontSize, lineHeight: Math.round(s.editorFontSize * 1.55), glyphMargin: false,
        lineDecorationsWidth: 10, lineNumbersMinChars: 3, matchBrackets: 'always',
        minimap: { enabled: true, side: 'right', size: 'proportional', showSlider: 'mouseover', renderCharacters: false, maxColumn: 120 },
        mouseWheelZoom: true, multiCursorModifier: 'alt', multiCursorPaste: 'spread', padding: { top: 6, bottom: 6 },
        readOnly: !!s.readOnly, domReadOnly: !!s.readOnly, renderLineHighlight: 'line', renderWhitespace: 'selection', roundedSelection: false,
        scrollBeyondLastLine: false, scrollbar: { verticalScrollbarSize: 12, horizontalScrollbarSize: 12, useShadows: false },
        selectionClipboard: true, smoothScrolling: true, stickyScroll: { enabled: false }, tabCompletion: 'on', tabSize: 4,
        unicodeHighlight: { ambiguousCharacters: false }, wordWrap: 'off', wordBasedSuggestions: 'currentDocument',
      });
      s.savedVersionId = s.model.getAlternativeVersionId();
      s.editor.onDidChangeConfiguration(function () { editorSyncToolbar(s); });
      s.model.onDidChangeContent(function () {
        if (token !== s.loadToken || !s.model) return;
        var dirty = s.model.getAlternativeVersionId() !== s.savedVersionId;
        if (dirty !== s.dirty) editorSetDirty(s, dirty);
      });
      host.addEventListener('keydown', function (e) {
        if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && !e.isComposing && (e.key === 's' || e.key === 'S')) {
          e.preventDefault();
          e.stopPropagation();
          editorSave(s);
        }
      }, true);
      editorSyncToolbar(s);
      editorSetDirty(s, false);
      s.editor.focus();
    }).catch(function (e) {
      if (token !== s.loadToken || !host.isConnected) return;
      var msg = '代码编辑器加载失败：' + ((e && e.message) || '未知错误');
      host.textContent = msg;
      Dialog.alert(msg, '提示', { host: s.instance ? s.instance.element : null });
    });
  }

  function editorDispose(s) {
    s.loadToken++;
    if (s.editor) { try { s.editor.dispose(); } catch (_) { /* gone */ } }
    if (s.model) { try { s.model.dispose(); } catch (_) { /* gone */ } }
    s.editor = null;
    s.model = null;
    if (editorOpenMenu && editorOpenMenu.owner === s) editorCloseMenu();
  }

  function editorAskClose(s) {
    if (!s.dirty) return Promise.resolve(true);
    var h = Dialog.custom('未保存的修改', function (body) {
      var p = document.createElement('div');
      p.className = 'dlg-msg';
      p.textContent = '“' + editorBaseName(s.path) + '”有未保存的修改。关闭后未保存的内容将会丢失。';
      body.appendChild(p);
    }, [
      { text: '取消', kind: 'ghost', value: 'cancel' },
      { text: '不保存', kind: 'danger', value: 'discard' },
      { text: '保存', value: 'save' },
    ], { host: s.instance ? s.instance.element : null, escValue: 'cancel', showClose: true });
    return h.promise.then(function (answer) {
      if (answer === 'save') return editorSave(s);
      if (answer === 'discard') {
        if (s.editor) s.editor.setValue(s.savedContent);
        editorSetDirty(s, false);
        return true;
      }
      return false;
    });
  }

  function fmEdit(path) {
    var wm = window.WindowManager;
    var p = String(path || '');
    var found = fmEditorSessions.get(p);
    if (found && editorWindowOpen(found)) { wm.focus(found.windowId); return Promise.resolve(found); }
    return api('/files/read?path=' + encodeURIComponent(p)).then(function (data) {
      var real = (data && data.path) || p;
      if (found && found.path !== real) fmEditorSessions.delete(found.path);
      var s = fmEditorSessions.get(real);
      if (s && editorWindowOpen(s)) { wm.focus(s.windowId); return s; }
      s = s || { editorFontSize: editorReadFontSize(), loadToken: 0 };
      s.path = real;
      s.savedContent = data && typeof data.content === 'string' ? data.content : '';
      s.readOnly = !!(data && data.binary);
      s.dirty = false;
      s.minimized = false;
      s.windowId = 'editor:' + encodeURIComponent(real);
      var content = document.createElement('div');
      content.className = 'editor-window';
      content.appendChild(editorBuildToolbar(s));
      if (s.readOnly) {
        var note = document.createElement('div');
        note.className = 'editor-readonly-note';
        note.setAttribute('role', 'note');
        note.textContent = '此文件不是有效的 UTF-8 文本，已以只读方式打开，不会保存。';
        content.appendChild(note);
      }
      var host = document.createElement('div');
      host.className = 'monaco-editor-host';
      host.setAttribute('aria-label', '文件编辑器：' + editorBaseName(real));
      host.textContent = '正在加载代码编辑器...';
      content.appendChild(host);
      s.editorHost = host;
      fmEditorSessions.set(real, s);
      s.instance = wm.open({
        id: s.windowId, appId: 'editor', kind: 'editor', title: editorTitle(s),
        icon: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 1.5h5.5L13 5v9.5H4z" fill="none" stroke="#58a6ff" stroke-width="1.3"/><path d="M6 8h5M6 10.5h5" stroke="#58a6ff" stroke-width="1.3"/></svg>',
        color: '#58a6ff', content: content,
        window: { width: 960, height: 700, minWidth: 360, minHeight: 260 },
        onResize: function () { if (s.editor) s.editor.layout(); },
        onBeforeClose: function () { return editorAskClose(s); },
        onClose: function () {
          editorDispose(s);
          s.instance = null;
          if (fmEditorSessions.get(s.path) === s) fmEditorSessions.delete(s.path);
          editorSaveOpenFiles();
          editorRedrawOpenFiles();
        },
      });
      editorSaveOpenFiles();
      editorSetDirty(s, false);
      editorMount(s);
      return s;
    }, function (e) {
      if (!e || !e.sessionLost) Dialog.alert((e && e.message) || '读取失败', '提示');
      return null;
    });
  }

  function fmRestoreEditor(path) {
    var s = fmEditorSessions.get(String(path || ''));
    if (!s) return Promise.resolve(null);
    if (!editorWindowOpen(s)) return fmEdit(s.path);
    window.WindowManager.focus(s.windowId);
    s.minimized = false;
    editorRedrawOpenFiles();
    setTimeout(function () { if (s.editor) s.editor.focus(); }, 30);
    return Promise.resolve(s);
  }

  function editorOnStateChange(ev) {
    var d = (ev && ev.detail) || {};
    var list = Array.isArray(d.windows) ? d.windows : [];
    var changed = false;
    list.forEach(function (w) {
      var id = w && String(w.id || '');
      if (id.indexOf('editor:') !== 0) return;
      var s;
      try { s = fmEditorSessions.get(decodeURIComponent(id.slice(7))); } catch (_) { s = null; }
      if (s && s.instance && s.minimized !== !!w.minimized) { s.minimized = !!w.minimized; changed = true; }
    });
    var own = d.window && String(d.window.id || d.window || '').indexOf('editor:') === 0;
    if (changed || own) editorRedrawOpenFiles();
  }
  window.addEventListener('window:statechange', editorOnStateChange);

  WindowModules.publish('editor', {
    fmEditorSessions: fmEditorSessions,
    fmEdit: fmEdit,
    fmRestoreEditor: fmRestoreEditor,
    fmLoadOpenFiles: fmLoadOpenFiles,
    editorDetectLanguage: editorDetectLanguage,
    editorReadFontSize: editorReadFontSize,
  });
})();
