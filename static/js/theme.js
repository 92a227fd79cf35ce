/* Vorna theme bootstrap: runs in the head, before the style sheet applies, so the
   first paint already has the remembered colour scheme. The full theme service
   (palettes, its settings page, change events) grows from this file. */
(function () {
  'use strict';
  var KEY = 'vorna-theme-mode';
  var mode = 'system';
  try {
    var saved = window.localStorage.getItem(KEY);
    if (saved) mode = saved;
  } catch (_) {
    /* storage may be unavailable (private mode); keep the default */
  }
  var prefersDark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  var resolved = mode === 'dark' || mode === 'light' ? mode : (prefersDark ? 'dark' : 'light');
  if (mode !== 'dark' && mode !== 'light') mode = 'system';
  var root = document.documentElement;
  root.setAttribute('data-theme', resolved);
  root.setAttribute('data-theme-mode', mode);
  root.style.colorScheme = resolved;
})();
