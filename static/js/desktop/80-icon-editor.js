/* Vorna admin page: the custom icon editor.
   Extends `Desktop`: creating and editing custom icons (name, colour or image, one to five
   links) in an editor window, the checks before saving (the editor accepts exactly the link
   forms the server's layout rules accept, so a saved icon is never refused later), writing
   an edit into the model with the switches of fnOS and VRA bindings, and the background
   look-up of website icons for icons in automatic image mode. */
(function (d) {
  'use strict';
  if (!d) return;

  var DEFAULT_COLOR = '#58a6ff';
  var MAX_LINKS = 5;
  var AUTO_ICON_ASSET = /^[0-9a-f]{64}\.(ico|png|jpg|jpeg|webp|svg)$/;
  var VRA_ID = /^[a-z0-9][a-z0-9._-]{2,63}$/;
  var TABS = [
    { mode: 'default', label: '颜色' },
    { mode: 'upload', label: '自定义' },
    { mode: 'url', label: '图片 URL' },
  ];

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function deepCopy(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }
  function admin(p) {
    return typeof window.VornaAdminURL === 'function' ? window.VornaAdminURL(p) : '/@admin' + p;
  }
  function apiCall(path, method, body) {
    if (typeof window.api !== 'function') return Promise.reject(new Error('no api'));
    return window.api(path, method, body);
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function linkURLs(links) {
    return (Array.isArray(links) ? links : []).map(function (l) { return String((l && l.url) || '').trim(); })
      .filter(Boolean).slice(0, MAX_LINKS);
  }
  function sameList(a, b) {
    return a.length === b.length && a.every(function (x, i) { return x === b[i]; });
  }
  function colorInForce(c) {
    var v = String(c || '').trim();
    return /^#[0-9a-fA-F]{6}$/.test(v) ? v.toLowerCase() : DEFAULT_COLOR;
  }
  function modeOf(m) { return m === 'new-tab' ? 'new-tab' : 'in-app'; }

  /* --- address checks --- */

  d.resolveCustomImageURL = function (raw) {
    var t = String(raw === undefined || raw === null ? '' : raw).trim();
    if (!t) return '';
    if (/^https?:\/\//i.test(t)) {
      try {
        var u = new URL(t);
        return u.username || u.password || !u.hostname ? '' : u.href;
      } catch (_) {
        return '';
      }
    }
    if (t.indexOf('//') === 0 || /^[a-z][a-z0-9+.-]*:/i.test(t)) return '';
    if (t.charAt(0) === '/') return t;
    try {
      var r = new URL(t, window.location.href);
      return r.origin === window.location.origin ? r.pathname + r.search + r.hash : '';
    } catch (_) {
      return '';
    }
  };

  // The server's safe application path: root-relative, no encoded separators, no NUL,
  // no "." or ".." segment; the decoded path, or null.
  function applicationPath(url) {
    var t = String(url || '').trim();
    if (t.charAt(0) !== '/' || t.charAt(1) === '/') return null;
    var path = t.split(/[?#]/)[0];
    if (/%2f|%5c|%00/i.test(path)) return null;
    var p;
    try { p = decodeURIComponent(path); } catch (_) { return null; }
    if (p.indexOf('\\') >= 0 || p.indexOf('\u0000') >= 0) return null;
    if (p.slice(1).split('/').some(function (s) { return s === '.' || s === '..'; })) return null;
    return p;
  }

  d.validVRAAppPath = function (url) {
    var p = applicationPath(url);
    if (p === null) return false;
    var segs = p.slice(1).split('/');
    return segs.length >= 2 && segs[0] === 'apps' && VRA_ID.test(segs[1]);
  };

  // A link the layout accepts: an absolute http(s) address (never with a user name or
  // password), a path of the icon's own fnOS application, or a VRA application path.
  d.customIconLinkAllowed = function (url, fnosAppId) {
    var t = String(url || '').trim();
    if (fnosAppId && typeof d.validFnosAppProxyURL === 'function' && d.validFnosAppProxyURL(t, fnosAppId)) return true;
    if (/^https?:\/\//i.test(t)) return !!(typeof d.resolveCustomLinkURL === 'function' ? d.resolveCustomLinkURL(t) : t);
    return d.validVRAAppPath(t);
  };

  /* --- drafts --- */

  d.newCustomIconDraft = function (seed) {
    var s = isObject(seed) ? seed : {};
    var links = Array.isArray(s.links) && s.links.length ? s.links.filter(isObject).map(function (l) {
      return { id: str(l.id), name: str(l.name), url: str(l.url), openMode: modeOf(l.openMode) };
    }) : [{ id: 'link-1', name: '默认链接', url: '', openMode: 'in-app' }];
    return {
      id: str(s.id), name: s.name === undefined ? '自定义图标' : str(s.name), color: str(s.color) || DEFAULT_COLOR,
      imageMode: str(s.imageMode) || 'default', imageUrl: str(s.imageUrl), imageAsset: str(s.imageAsset),
      autoIconAsset: str(s.autoIconAsset), autoIconSource: str(s.autoIconSource), links: links,
      metadata: isObject(s.metadata) ? deepCopy(s.metadata) : {},
    };
  };

  function draftOf(item) {
    var links = (item.links || []).filter(function (l) { return l && str(l.url).trim(); });
    var draft = d.newCustomIconDraft({
      id: item.id, name: item.name, color: item.color || DEFAULT_COLOR, imageMode: item.imageMode || 'default',
      imageUrl: item.imageUrl, imageAsset: item.imageAsset, autoIconAsset: item.autoIconAsset,
      autoIconSource: item.autoIconSource, links: links.length ? links : undefined, metadata: item.metadata,
    });
    var first = (item.links || [])[0] || {};
    draft.original = {
      name: item.name || '', imageMode: item.imageMode || 'default', imageUrl: item.imageUrl || '',
      imageAsset: item.imageAsset || '', autoIconAsset: item.autoIconAsset || '', autoIconSource: item.autoIconSource || '',
      primaryURL: str(first.url).trim(), primaryOpenMode: modeOf(first.openMode),
    };
    return draft;
  }

  d.createCustomIcon = function (seed) {
    return d.openCustomIconEditor(d.newCustomIconDraft(seed), { mode: 'create', title: '新建自定义图标' });
  };

  d.editCustomIcon = function (id) {
    var item = d.config.items[id];
    if (!item || item.type !== 'custom-icon') return null;
    return d.openCustomIconEditor(draftOf(item), { id: item.id, mode: 'edit', title: '编辑图标' });
  };

  /* --- the editor --- */

  var editors = new WeakMap();

  d.buildIconEditor = function (body, draft) {
    var ui = { draft: draft, previewToken: 0, tempColor: null, popover: null };
    editors.set(draft, ui);
    var root = el('div', 'icon-editor');

    // Name.
    var nameRow = el('label', 'icon-editor-field');
    nameRow.appendChild(el('span', 'icon-editor-label', '名称'));
    ui.name = el('input', 'icon-editor-name');
    ui.name.type = 'text';
    ui.name.maxLength = 200;
    ui.name.value = draft.name;
    ui.name.addEventListener('input', function () { updatePreview(ui); });
    nameRow.appendChild(ui.name);
    root.appendChild(nameRow);

    // Image.
    var imageSection = el('div', 'icon-editor-section');
    imageSection.appendChild(el('div', 'icon-editor-label', '图标设置'));
    var imageRow = el('div', 'icon-editor-image-row');
    var tabsBox = el('div', 'icon-editor-tabs-box');
    var tablist = el('div', 'icon-editor-tabs');
    tablist.setAttribute('role', 'tablist');
    tablist.setAttribute('aria-label', '图标设置方式');
    ui.tabs = [];
    ui.panels = {};
    TABS.forEach(function (t) {
      var tab = el('button', 'icon-editor-tab', t.label);
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.setAttribute('data-mode', t.mode);
      tab.id = 'icon-editor-tab-' + t.mode + '-' + Math.random().toString(36).slice(2, 8);
      tab.addEventListener('click', function () { chooseTab(ui, t.mode, false); });
      tablist.appendChild(tab);
      ui.tabs.push(tab);
      var panel = el('div', 'icon-editor-panel');
      panel.setAttribute('role', 'tabpanel');
      panel.setAttribute('aria-labelledby', tab.id);
      panel.setAttribute('data-mode', t.mode);
      ui.panels[t.mode] = panel;
    });
    tablist.addEventListener('keydown', function (ev) {
      var i = ui.tabs.indexOf(document.activeElement);
      if (i < 0) return;
      var n = ui.tabs.length;
      var next = -1;
      if (ev.key === 'ArrowRight') next = (i + 1) % n;
      else if (ev.key === 'ArrowLeft') next = (i - 1 + n) % n;
      else if (ev.key === 'Home') next = 0;
      else if (ev.key === 'End') next = n - 1;
      if (next < 0) return;
      ev.preventDefault();
      chooseTab(ui, ui.tabs[next].getAttribute('data-mode'), true);
    });
    tabsBox.appendChild(tablist);

    // Colour panel.
    var cp = ui.panels['default'];
    ui.swatch = el('button', 'icon-editor-swatch');
    ui.swatch.type = 'button';
    ui.swatch.setAttribute('aria-label', '选择图标颜色');
    ui.swatch.title = '选择图标颜色';
    ui.colorValue = el('span', 'icon-editor-color-value');
    ui.swatch.addEventListener('click', function () { openColorPopover(ui); });
    cp.appendChild(ui.swatch);
    cp.appendChild(ui.colorValue);

    // Upload and fetch panel.
    var up = ui.panels.upload;
    var buttons = el('div', 'icon-editor-buttons');
    ui.uploadButton = el('button', 'btn sm icon-editor-upload', '上传');
    ui.uploadButton.type = 'button';
    ui.fetchButton = el('button', 'btn sm icon-editor-fetch', '自动获取');
    ui.fetchButton.type = 'button';
    ui.file = el('input', 'icon-editor-file');
    ui.file.type = 'file';
    ui.file.accept = 'image/png,image/jpeg,image/webp,image/gif';
    ui.file.hidden = true;
    buttons.appendChild(ui.uploadButton);
    buttons.appendChild(ui.fetchButton);
    up.appendChild(buttons);
    up.appendChild(ui.file);
    ui.uploadStatus = el('div', 'icon-editor-status icon-editor-upload-status');
    ui.fetchStatus = el('div', 'icon-editor-status icon-editor-fetch-status');
    up.appendChild(ui.uploadStatus);
    up.appendChild(ui.fetchStatus);
    ui.uploadButton.addEventListener('click', function () { ui.file.click(); });
    ui.file.addEventListener('change', function () { uploadImage(ui); });
    ui.fetchButton.addEventListener('click', function () { fetchIcon(ui); });

    // Image address panel.
    var urlPanel = ui.panels.url;
    ui.imageUrl = el('input', 'icon-editor-image-url');
    ui.imageUrl.type = 'text';
    ui.imageUrl.placeholder = 'https://... 或 /@admin/api/...';
    ui.imageUrl.value = draft.imageUrl;
    ui.imageUrl.addEventListener('input', function () { updatePreview(ui); });
    urlPanel.appendChild(ui.imageUrl);
    urlPanel.appendChild(el('div', 'icon-editor-hint',
      '可填外部图片地址，也可填以 / 开头的相对路径（本服务接口推荐用相对路径，换访问入口也不会裂图）。'));

    TABS.forEach(function (t) { tabsBox.appendChild(ui.panels[t.mode]); });
    imageRow.appendChild(tabsBox);
    ui.preview = el('div', 'desktop-icon icon-editor-preview');
    ui.previewArt = el('span', 'desktop-icon-art');
    ui.previewArt.setAttribute('aria-hidden', 'true');
    ui.previewLabel = el('span', 'desktop-icon-label');
    ui.preview.appendChild(ui.previewArt);
    ui.preview.appendChild(ui.previewLabel);
    imageRow.appendChild(ui.preview);
    imageSection.appendChild(imageRow);
    root.appendChild(imageSection);

    // Links.
    var linkSection = el('div', 'icon-editor-section');
    linkSection.appendChild(el('div', 'icon-editor-label', '链接'));
    linkSection.appendChild(el('div', 'icon-editor-hint', '可添加多个连接，会自动识别内网或外网地址，按顺序优先访问。也可以自定义触发。'));
    ui.rows = el('div', 'icon-editor-links');
    linkSection.appendChild(ui.rows);
    ui.addButton = el('button', 'btn sm icon-editor-add-link', '添加链接');
    ui.addButton.type = 'button';
    ui.addButton.addEventListener('click', function () {
      readRows(ui);
      if (draft.links.length >= MAX_LINKS) return;
      draft.links.push({ id: '', name: '', url: '', openMode: 'in-app' });
      renderRows(ui);
      var inputs = ui.rows.querySelectorAll('.icon-editor-link-name');
      if (inputs.length) inputs[inputs.length - 1].focus();
    });
    linkSection.appendChild(ui.addButton);
    root.appendChild(linkSection);

    ui.error = el('div', 'icon-editor-error');
    ui.error.setAttribute('role', 'alert');
    root.appendChild(ui.error);

    root.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape' && ui.popover) {
        ev.preventDefault();
        ev.stopPropagation();
        closeColorPopover(ui);
      }
    }, true);

    body.appendChild(root);
    ui.root = root;
    renderRows(ui);
    var first = draft.imageMode === 'auto' ? 'upload' : (draft.imageMode === 'upload' || draft.imageMode === 'url' ? draft.imageMode : 'default');
    showTab(ui, first);
    updateColor(ui);
    return ui;
  };

  function showTab(ui, mode) {
    ui.shownTab = mode;
    ui.tabs.forEach(function (tab) {
      var on = tab.getAttribute('data-mode') === mode;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      tab.classList.toggle('is-active', on);
    });
    Object.keys(ui.panels).forEach(function (m) { ui.panels[m].hidden = m !== mode; });
    updatePreview(ui);
  }

  function chooseTab(ui, mode, focus) {
    if (ui.popover) closeColorPopover(ui);
    ui.draft.imageMode = mode;
    showTab(ui, mode);
    if (focus) {
      var t = ui.tabs.filter(function (x) { return x.getAttribute('data-mode') === mode; })[0];
      if (t) t.focus();
    }
  }

  function currentColor(ui) { return ui.tempColor || colorInForce(ui.draft.color); }

  function updateColor(ui) {
    var c = currentColor(ui);
    ui.swatch.style.background = c;
    ui.colorValue.textContent = c;
    ui.preview.style.setProperty('--desktop-icon-color', c);
  }

  function openColorPopover(ui) {
    if (ui.popover) return;
    var pop = el('div', 'icon-editor-color-popover');
    var input = el('input', 'icon-editor-color-input');
    input.type = 'color';
    input.setAttribute('aria-label', '图标颜色');
    input.value = colorInForce(ui.draft.color);
    var actions = el('div', 'icon-editor-buttons');
    var cancel = el('button', 'btn sm ghost', '取消');
    cancel.type = 'button';
    var ok = el('button', 'btn sm primary', '确定');
    ok.type = 'button';
    actions.appendChild(cancel);
    actions.appendChild(ok);
    pop.appendChild(input);
    pop.appendChild(actions);
    input.addEventListener('input', function () {
      ui.tempColor = colorInForce(input.value);
      updateColor(ui);
    });
    input.addEventListener('cancel', function () { closeColorPopover(ui); });
    cancel.addEventListener('click', function () { closeColorPopover(ui); });
    ok.addEventListener('click', function () {
      ui.draft.color = colorInForce(input.value);
      closeColorPopover(ui);
    });
    ui.popover = pop;
    ui.panels['default'].appendChild(pop);
    input.focus();
  }

  function closeColorPopover(ui) {
    if (!ui.popover) return;
    ui.popover.remove();
    ui.popover = null;
    ui.tempColor = null;
    updateColor(ui);
    try { ui.swatch.focus(); } catch (_) { /* gone */ }
  }

  function previewSource(ui) {
    var dr = ui.draft;
    if (ui.shownTab === 'upload') {
      if (dr.imageMode === 'auto' && AUTO_ICON_ASSET.test(dr.autoIconAsset || '')) return admin('/api/icons/') + encodeURIComponent(dr.autoIconAsset);
      if (dr.imageAsset) return admin('/api/desktop/assets/') + encodeURIComponent(dr.imageAsset);
      return '';
    }
    if (ui.shownTab === 'url') return d.resolveCustomImageURL(ui.imageUrl.value);
    return '';
  }

  function updatePreview(ui) {
    var token = ++ui.previewToken;
    var glyph = (d.GLYPHS && d.GLYPHS.generic) || '';
    ui.previewLabel.textContent = ui.name.value;
    var src = previewSource(ui);
    if (!src) {
      ui.previewArt.innerHTML = glyph;
      return;
    }
    var img = new Image();
    img.className = 'desktop-icon-image';
    img.alt = '';
    img.referrerPolicy = 'no-referrer';
    img.onload = function () {
      if (token !== ui.previewToken) return;
      ui.previewArt.replaceChildren(img);
    };
    img.onerror = function () {
      if (token !== ui.previewToken) return;
      ui.previewArt.innerHTML = glyph;
    };
    ui.previewArt.innerHTML = glyph;
    img.src = src;
  }

  function setStatus(node, text, kind) {
    node.textContent = text || '';
    node.classList.toggle('is-success', kind === 'success');
    node.classList.toggle('is-error', kind === 'error');
  }

  function uploadImage(ui) {
    var file = ui.file.files && ui.file.files[0];
    if (!file) return;
    setStatus(ui.uploadStatus, '上传中...', '');
    setStatus(ui.fetchStatus, '', '');
    var form = new FormData();
    form.append('file', file);
    fetch(admin('/api/desktop/assets'), { method: 'POST', body: form, credentials: 'same-origin' }).then(function (res) {
      return res.text().then(function (text) {
        var body = {};
        try { body = JSON.parse(text) || {}; } catch (_) { body = {}; }
        if (!res.ok || !body.data || typeof body.data.asset !== 'string') throw new Error(str(body.msg) || '上传失败');
        return body.data.asset;
      });
    }).then(function (asset) {
      var dr = ui.draft;
      dr.imageAsset = asset;
      dr.autoIconAsset = '';
      dr.autoIconSource = '';
      dr.imageMode = 'upload';
      setStatus(ui.uploadStatus, '已上传', 'success');
      updatePreview(ui);
    }, function (e) {
      setStatus(ui.uploadStatus, (e && e.message) || '上传失败', 'error');
    }).then(function () { ui.file.value = ''; });
  }

  function fetchIcon(ui) {
    readRows(ui);
    var urls = linkURLs(ui.draft.links);
    if (!urls.length) {
      setStatus(ui.fetchStatus, '没有可用地址，请先填写地址', 'error');
      var f = ui.rows.querySelector('.icon-editor-link-url');
      if (f) f.focus();
      return;
    }
    ui.fetchButton.disabled = true;
    ui.fetchButton.setAttribute('aria-busy', 'true');
    setStatus(ui.uploadStatus, '', '');
    setStatus(ui.fetchStatus, '获取中...', '');
    apiCall('/desktop/icon/import', 'POST', { urls: urls }).then(function (data) {
      if (!data || typeof data.asset !== 'string' || !data.asset) throw new Error('未找到可用图标');
      var dr = ui.draft;
      dr.imageAsset = data.asset;
      dr.autoIconAsset = '';
      dr.autoIconSource = '';
      dr.imageMode = 'upload';
      setStatus(ui.fetchStatus, '已获取并保存', 'success');
      updatePreview(ui);
    }).catch(function (e) {
      setStatus(ui.fetchStatus, (e && e.message) || '获取失败', 'error');
    }).then(function () {
      ui.fetchButton.disabled = false;
      ui.fetchButton.removeAttribute('aria-busy');
    });
  }

  function renderRows(ui) {
    var links = ui.draft.links;
    var frag = document.createDocumentFragment();
    links.forEach(function (l, i) {
      var row = el('div', 'icon-editor-link');
      var name = el('input', 'icon-editor-link-name');
      name.type = 'text';
      name.maxLength = 100;
      name.placeholder = '名称';
      name.value = l.name;
      var url = el('input', 'icon-editor-link-url');
      url.type = 'text';
      url.placeholder = 'https://... 或 /...';
      url.value = l.url;
      var mode = el('select', 'icon-editor-link-mode');
      [['in-app', '应用内'], ['new-tab', '新标签页']].forEach(function (o) {
        var opt = el('option', '', o[1]);
        opt.value = o[0];
        mode.appendChild(opt);
      });
      mode.value = modeOf(l.openMode);
      var remove = el('button', 'icon-editor-link-remove', '×');
      remove.type = 'button';
      remove.setAttribute('aria-label', '删除链接');
      remove.title = '删除链接';
      remove.addEventListener('click', function () {
        readRows(ui);
        if (ui.draft.links.length <= 1) return;
        ui.draft.links.splice(i, 1);
        renderRows(ui);
      });
      row.appendChild(name);
      row.appendChild(url);
      row.appendChild(mode);
      row.appendChild(remove);
      frag.appendChild(row);
    });
    ui.rows.replaceChildren(frag);
    ui.addButton.disabled = links.length >= MAX_LINKS;
  }

  // Reads the rows (and the image address) into the working copy, giving every link an id.
  function readRows(ui) {
    var dr = ui.draft;
    var rows = Array.prototype.slice.call(ui.rows.querySelectorAll('.icon-editor-link'));
    var links = rows.map(function (row, i) {
      var old = dr.links[i] || {};
      return {
        id: str(old.id),
        name: row.querySelector('.icon-editor-link-name').value.trim(),
        url: row.querySelector('.icon-editor-link-url').value.trim(),
        openMode: modeOf(row.querySelector('.icon-editor-link-mode').value),
      };
    });
    links.forEach(function (l, i) {
      if (l.id) return;
      var n = i + 1;
      var taken = function (id) { return links.some(function (o) { return o !== l && o.id === id; }); };
      while (taken('link-' + n)) n++;
      l.id = 'link-' + n;
    });
    dr.links = links;
    dr.name = ui.name.value;
    dr.imageUrl = ui.imageUrl.value.trim();
  }

  d.collectIconEditor = function (draft) {
    var ui = editors.get(draft);
    if (!ui || !ui.root || !ui.root.isConnected) return { error: '无法读取表单' };
    readRows(ui);
    var dr = draft;
    var name = String(ui.name.value || '').trim();
    if (!name) return { error: '名称不能为空' };
    if (!dr.links.length || !dr.links[0].url) return { error: '默认链接不能为空' };
    if (dr.links.length > MAX_LINKS) return { error: '最多五个链接' };
    var links = dr.links.filter(function (l, i) { return i === 0 || l.url; });
    var binding = typeof d.fnosItemMetadata === 'function' ? d.fnosItemMetadata({ type: 'custom-icon', metadata: dr.metadata }) : null;
    var fnosId = binding ? binding.appId : '';
    for (var i = 0; i < links.length; i++) {
      if (!d.customIconLinkAllowed(links[i].url, fnosId)) return { error: '链接必须以 http、https 或 / 开头' };
    }
    var mode = dr.imageMode || 'default';
    var imageUrl = '';
    if (mode === 'url') {
      if (!dr.imageUrl) return { error: '图片地址不能为空' };
      imageUrl = d.resolveCustomImageURL(dr.imageUrl);
      if (!imageUrl) return { error: '图片地址必须以 http、https 开头，或使用 / 开头的相对路径' };
    }
    if (mode === 'upload' && !dr.imageAsset) return { error: '请先上传图片或点击自动获取' };
    var value = {
      name: name, color: colorInForce(dr.color), imageMode: mode, imageUrl: imageUrl,
      imageAsset: mode === 'auto' ? '' : dr.imageAsset, autoIconAsset: dr.autoIconAsset, autoIconSource: dr.autoIconSource,
      links: links.map(function (l) { return { id: l.id, name: l.name, url: l.url, openMode: modeOf(l.openMode) }; }),
    };
    if (mode !== 'auto') {
      value.autoIconAsset = '';
      value.autoIconSource = '';
    }
    if (mode !== 'upload') value.imageAsset = '';
    return value;
  };

  d.openCustomIconEditor = function (draft, options) {
    var o = options || {};
    var editing = o.mode === 'edit' || !!o.id;
    var title = o.title || '自定义图标';
    var wm = window.WindowManager;
    if (!wm || typeof wm.open !== 'function') return openInDialog(draft, editing, title);
    if (typeof window.showDesktop === 'function') {
      try { window.showDesktop(); } catch (e) { console.error('[desktop] show desktop', e); }
    }
    var id = 'custom-icon-editor:' + (editing ? (o.id || draft.id) : 'new');
    if (wm.has(id)) return wm.focus(id);
    var content = el('div', 'icon-editor-window');
    var body = el('div', 'icon-editor-body');
    var foot = el('div', 'icon-editor-footer');
    var cancel = el('button', 'btn ghost', '取消');
    cancel.type = 'button';
    var save = el('button', 'btn primary', '保存');
    save.type = 'button';
    foot.appendChild(cancel);
    foot.appendChild(save);
    content.appendChild(body);
    content.appendChild(foot);
    var ui = d.buildIconEditor(body, draft);
    var win = null;
    function close(reason) {
      if (win) Promise.resolve(wm.close(id, reason)).catch(function (e) { console.error('[desktop] close editor', e); });
    }
    cancel.addEventListener('click', function () { close('cancel'); });
    save.addEventListener('click', function () {
      var value = d.collectIconEditor(draft);
      if (value.error) {
        ui.error.textContent = value.error;
        return;
      }
      if (editing && !d.config.items[draft.id]) {
        ui.error.textContent = '目标图标不存在';
        return;
      }
      ui.error.textContent = '';
      if (editing) d.applyCustomIcon(draft, value);
      else d.createCustomIconItem(value);
      save.disabled = true;
      close('save');
    });
    content.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Escape' || ev.defaultPrevented) return;
      if (wm.activeId && wm.activeId !== id) return;
      if (window.Dialog && typeof window.Dialog.stack === 'function' && window.Dialog.stack().length) return;
      ev.preventDefault();
      close('cancel');
    });
    win = wm.open({
      id: id, appId: 'custom-icon-editor', kind: 'icon-editor', itemId: editing ? draft.id : '', title: title,
      icon: (d.GLYPHS && d.GLYPHS.generic) || '', color: DEFAULT_COLOR, content: content,
      window: { width: 560, height: 680, minWidth: 440, minHeight: 500, resizable: true, persist: true, minimizable: false, maximizable: false },
    });
    try { ui.name.focus({ preventScroll: true }); } catch (_) { /* not focusable now */ }
    return win;
  };

  function openInDialog(draft, editing, title) {
    var dlg = window.Dialog;
    if (!dlg || typeof dlg.custom !== 'function') return null;
    var ui = null;
    var h = dlg.custom(editing ? '编辑图标' : '新建自定义图标', function (body) { ui = d.buildIconEditor(body, draft); }, [
      { text: '取消', kind: 'ghost', value: null },
      {
        text: editing ? '保存' : '创建', kind: 'primary',
        onClick: function () {
          var v = d.collectIconEditor(draft);
          if (v.error) {
            if (ui) ui.error.textContent = v.error;
            return false;
          }
          if (editing && !d.config.items[draft.id]) {
            if (ui) ui.error.textContent = '目标图标不存在';
            return false;
          }
          return v;
        },
      },
    ], { global: true, wide: true, escValue: null });
    return h.promise.then(function (value) {
      if (!value) return null;
      if (editing) return d.applyCustomIcon(draft, value);
      return d.createCustomIconItem(value);
    });
  }

  /* --- writing into the model --- */

  d.applyCustomIcon = function (draft, value) {
    var id = draft.id;
    var item = d.config.items[id];
    if (!item) return false;
    var original = draft.original || {};
    var before = linkURLs(item.links);
    var autoLinksChanged = value.imageMode === 'auto' &&
      !sameList(linkURLs(value.links), item.imageMode === 'auto' ? before : []);
    var binding = d.fnosItemMetadata ? d.fnosItemMetadata(item) : null;
    var first = value.links[0] || {};
    var oldFirstMode = modeOf(((item.links || [])[0] || {}).openMode);
    if (binding && binding.appId && isObject(item.metadata) && isObject(item.metadata.fnos)) {
      var nb = Object.assign({}, item.metadata.fnos);
      if (value.name !== original.name) nb.syncName = false;
      if (value.imageMode !== original.imageMode || value.imageUrl !== original.imageUrl ||
          value.imageAsset !== original.imageAsset || value.autoIconAsset !== original.autoIconAsset ||
          value.autoIconSource !== original.autoIconSource || (value.imageMode === 'auto' && autoLinksChanged)) nb.syncIcon = false;
      if (String(first.url || '').trim() !== original.primaryURL || modeOf(first.openMode) !== original.primaryOpenMode) nb.followApp = false;
      binding = nb;
    } else {
      binding = null;
    }
    d.mutate(function (c) {
      var it = c.items[id];
      if (!it) return;
      it.name = value.name;
      it.color = value.color;
      it.imageMode = value.imageMode;
      it.imageUrl = value.imageMode === 'url' ? value.imageUrl : '';
      it.imageAsset = value.imageMode === 'upload' ? value.imageAsset : '';
      if (value.imageMode === 'auto' && !autoLinksChanged) {
        it.autoIconAsset = AUTO_ICON_ASSET.test(value.autoIconAsset || '') ? value.autoIconAsset : '';
        it.autoIconSource = String(value.autoIconSource || '').slice(0, 64);
      } else {
        it.autoIconAsset = '';
        it.autoIconSource = '';
      }
      it.links = value.links.map(function (l) { return Object.assign({}, l); });
      var meta = isObject(it.metadata) ? Object.assign({}, it.metadata) : {};
      if (isObject(meta.vra) && modeOf(value.links[0] && value.links[0].openMode) !== oldFirstMode) {
        meta.vra = Object.assign({}, meta.vra, { openMode: null });
      }
      if (binding) meta.fnos = binding;
      it.metadata = meta;
    });
    var links = window.DesktopLinks;
    if (links && typeof links.remove === 'function') {
      var now = linkURLs(value.links);
      before.forEach(function (u) { if (now.indexOf(u) < 0) links.remove(u); });
    }
    var after = d.config.items[id];
    if (value.imageMode === 'auto') {
      if (autoLinksChanged || !(after && after.autoIconAsset)) d.queueAutoIconResolution(id, value.links);
    } else {
      d.discardAutoIconResolution(id);
    }
    if (typeof d.scheduleLinkDetection === 'function') d.scheduleLinkDetection(0);
    return true;
  };

  d.createCustomIconItem = function (value, options) {
    var o = options || {};
    var v = value || {};
    function build(c, id) {
      c.items[id] = {
        id: id, type: 'custom-icon', appId: '', name: str(v.name), icon: '', color: str(v.color) || DEFAULT_COLOR,
        imageMode: str(v.imageMode) || 'default', imageUrl: str(v.imageUrl), imageAsset: str(v.imageAsset),
        autoIconAsset: str(v.autoIconAsset), autoIconSource: str(v.autoIconSource),
        links: (Array.isArray(v.links) ? v.links : []).map(function (l) { return Object.assign({}, l); }),
        position: d.freeGridPosition(c), parentId: null, hidden: false,
        metadata: isObject(v.metadata) ? deepCopy(v.metadata) : {},
      };
      c.order.root.push(id);
    }
    if (!d.loaded) {
      d.pending.push(function (c) {
        var id = o.id || d.uniqueId('custom-icon');
        if (!c.items[id]) build(c, id);
      });
      return null;
    }
    var id = o.id || d.uniqueId('custom-icon');
    if (d.config.items[id]) return null;
    d.mutate(function (c) { build(c, id); });
    var item = d.config.items[id];
    if (item && typeof d.selectOnly === 'function') d.selectOnly(item);
    if (item && item.imageMode === 'auto') d.queueAutoIconResolution(id, item.links);
    if (typeof d.scheduleLinkDetection === 'function') d.scheduleLinkDetection(0);
    return id;
  };

  /* --- automatic website icons --- */

  var autoIconRequests = new Map();
  var autoIconPending = new Set();
  var autoIconProcessing = false;
  d.autoIconRequests = autoIconRequests;
  d.autoIconPending = autoIconPending;

  function stillWanted(id, urls) {
    var it = d.config.items[id];
    return !!it && it.type === 'custom-icon' && it.imageMode === 'auto' && sameList(linkURLs(it.links), urls);
  }

  d.queueAutoIconResolution = function (id, links) {
    if (!d.loaded) return false;
    var urls = linkURLs(links);
    autoIconRequests.delete(id);
    if (!urls.length) return false;
    autoIconRequests.set(id, { urls: urls, token: Date.now() + '-' + Math.random().toString(36).slice(2) });
    d.processAutoIconQueue();
    return true;
  };

  d.discardAutoIconResolution = function (id) { autoIconRequests.delete(id); };

  d.processAutoIconQueue = function () {
    if (autoIconProcessing || !d.loaded) return;
    Array.from(autoIconRequests.keys()).forEach(function (id) {
      if (!stillWanted(id, autoIconRequests.get(id).urls)) autoIconRequests.delete(id);
    });
    var next = null;
    autoIconRequests.forEach(function (req, id) {
      if (!next && !autoIconPending.has(id)) next = { id: id, req: req };
    });
    if (!next) return;
    autoIconProcessing = true;
    autoIconPending.add(next.id);
    apiCall('/desktop/icon/resolve', 'POST', { urls: next.req.urls }).then(function (data) {
      var icons = data && Array.isArray(data.icons) ? data.icons
        : (data && isObject(data.data) && Array.isArray(data.data.icons) ? data.data.icons : []);
      var hit = icons.filter(function (e) { return e && AUTO_ICON_ASSET.test(str(e.asset)); })[0];
      if (!hit) return;
      var cur = autoIconRequests.get(next.id);
      if (!cur || cur.token !== next.req.token || !stillWanted(next.id, next.req.urls)) return;
      d.mutate(function (c) {
        var it = c.items[next.id];
        if (!it || it.type !== 'custom-icon' || it.imageMode !== 'auto' || !sameList(linkURLs(it.links), next.req.urls)) return;
        it.autoIconAsset = hit.asset;
        it.autoIconSource = str(hit.source).slice(0, 64);
      });
    }).catch(function () { /* the icon keeps its glyph; the next change tries again */ }).then(function () {
      autoIconPending.delete(next.id);
      var cur = autoIconRequests.get(next.id);
      if (cur && cur.token === next.req.token) autoIconRequests.delete(next.id);
      autoIconProcessing = false;
      d.processAutoIconQueue();
    });
  };

  d.afterPersist = function () { d.processAutoIconQueue(); };
})(window.Desktop);
