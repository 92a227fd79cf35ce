/* Vorna icon sets of the built-in applications (page global AppIcons). Six sets of the
   same nine pictures under icons/apps/<set>/; the user's choice (a setting) switches
   every application picture on the page at once. A picture that fails to load falls
   back to the v1 set, and then to a neutral glyph. */
(function () {
  'use strict';

  var SETS = ['v1', 'v2', 'v3', 'v4', 'v5', 'v6'];
  var ENTRIES = [
    { id: 'vra-apps', file: 'app-store.webp', label: '应用商店' },
    { id: 'proxy', file: 'proxy.webp', label: '代理路由' },
    { id: 'terminal', file: 'terminal.webp', label: '终端' },
    { id: 'files', file: 'files.webp', label: '文件管理' },
    { id: 'share', file: 'share.webp', label: '共享管理' },
    { id: 'web', file: 'web.webp', label: '静态网站' },
    { id: 'tunnel', file: 'tunnel.webp', label: '内网穿透' },
    { id: 'docker', file: 'docker.webp', label: 'Docker 管理' },
    { id: 'system', file: 'system-status.webp', label: '系统管理' },
  ];
  var FALLBACK_GLYPH = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    '<rect x="4" y="4" width="16" height="16" rx="2"/><path d="M8 9h8M8 12h8M8 15h5"/></svg>';

  var selectedSet = 'v2';

  function entry(id) {
    for (var i = 0; i < ENTRIES.length; i++) {
      if (ENTRIES[i].id === id) return ENTRIES[i];
    }
    return null;
  }

  // Not common.js's esc: the built-in applications ask for their pictures while the
  // page loads, before common.js has run.
  function attr(v) {
    return String(v === undefined || v === null ? '' : v)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function normalize(value) {
    var v = String(value === undefined || value === null ? '' : value).trim().toLowerCase();
    return SETS.indexOf(v) >= 0 ? v : 'v1';
  }

  function url(id, set) {
    var e = entry(id);
    if (!e) return '';
    var s = set === undefined || set === null ? selectedSet : normalize(set);
    return 'icons/apps/' + s + '/' + e.file;
  }

  function fallbackURL(id) { return url(id, 'v1'); }

  function markup(id, className, set) {
    var e = entry(id);
    if (!e) return '';
    var pinned = set !== undefined && set !== null;
    var s = pinned ? normalize(set) : selectedSet;
    return '<img class="app-icon-image ' + attr(className || 'desktop-icon-image') + '" src="' + attr(url(id, s)) +
      '" alt="" title="' + attr(e.label) + '" loading="eager" decoding="async" draggable="false"' +
      ' data-app-icon="' + attr(id) + '" data-icon-set="' + attr(s) + '" data-fallback-src="' + attr(fallbackURL(id)) + '"' +
      (pinned ? ' data-icon-set-pinned="1"' : '') + '>';
  }

  function refresh(root) {
    var scope = root && typeof root.querySelectorAll === 'function' ? root : document;
    var list = scope.querySelectorAll('[data-app-icon]');
    for (var i = 0; i < list.length; i++) {
      var el = list[i];
      if (el.getAttribute('data-icon-set-pinned') === '1') continue;
      var id = el.getAttribute('data-app-icon');
      var next = url(id, selectedSet);
      if (!next) continue;
      delete el.dataset.appIconFallback;
      el.setAttribute('data-icon-set', selectedSet);
      el.setAttribute('data-fallback-src', fallbackURL(id));
      if (el.tagName === 'IMG' && el.getAttribute('src') !== next) el.setAttribute('src', next);
    }
  }

  function setSelected(value) {
    var next = normalize(value);
    if (next === selectedSet) return selectedSet;
    var previous = selectedSet;
    selectedSet = next;
    refresh(document);
    try {
      window.dispatchEvent(new CustomEvent('vorna:appiconschange', { detail: { set: next, previous: previous } }));
    } catch (_) { /* a listener's failure does not undo the switch */ }
    return selectedSet;
  }

  // A broken application picture tries the v1 file once, then becomes the glyph.
  function onError(ev) {
    var img = ev.target;
    if (!img || img.tagName !== 'IMG' || !img.classList || !img.classList.contains('app-icon-image')) return;
    var fb = img.getAttribute('data-fallback-src');
    if (fb && img.dataset.appIconFallback !== '1') {
      img.dataset.appIconFallback = '1';
      img.setAttribute('src', fb);
      ev.stopPropagation();
      return;
    }
    var span = document.createElement('span');
    span.className = 'app-icon-fallback';
    span.innerHTML = FALLBACK_GLYPH;
    if (img.parentNode) img.parentNode.replaceChild(span, img);
    ev.stopPropagation();
  }
  document.addEventListener('error', onError, true);

  window.AppIcons = Object.freeze({
    V1: 'v1', V2: 'v2', V3: 'v3', V4: 'v4', V5: 'v5', V6: 'v6',
    FALLBACK_GLYPH: FALLBACK_GLYPH,
    normalize: normalize,
    selected: function () { return selectedSet; },
    setSelected: setSelected,
    url: url,
    fallbackURL: fallbackURL,
    markup: markup,
    refresh: refresh,
    list: function () { return ENTRIES.map(function (e) { return { id: e.id, file: e.file, label: e.label }; }); },
  });
})();
