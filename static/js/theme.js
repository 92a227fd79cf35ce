/* Vorna theme service (page global VornaTheme). Loaded in the page head before the
   style sheet, so the first paint already carries the remembered theme. The mode is a
   per-browser choice kept in local storage; the colours themselves live in the style
   sheet, one block of design tokens per resolved theme selected by <html data-theme>. */
(function () {
  'use strict';

  var STORAGE_KEY = 'vorna-theme-mode';
  var DEFAULT_MODE = 'system';
  var MODES = [
    { mode: 'dark', label: '深色', theme: 'dark' },
    { mode: 'light', label: '浅色', theme: 'light' },
    { mode: 'system', label: '跟随系统', theme: '' },
    { mode: 'pink', label: '猛男粉', theme: 'pink' },
    { mode: 'blue', label: '星空蓝', theme: 'blue' },
    { mode: 'miku', label: '初音绿', theme: 'miku' },
    { mode: 'mikulight', label: '初音绿亮', theme: 'mikulight' },
    { mode: 'macaron', label: '马卡龙', theme: 'macaron' },
    { mode: 'cyan', label: '天之青', theme: 'cyan' },
    { mode: 'aurora', label: '极光回路', theme: 'aurora' },
    { mode: 'glitch', label: '故障余温', theme: 'glitch' },
    { mode: 'plasma', label: '等离子街区', theme: 'plasma' },
    { mode: 'hologram', label: '全息雾域', theme: 'hologram' },
    { mode: 'acid', label: '酸性信号', theme: 'acid' },
    { mode: 'bluescreen', label: '蓝屏幻梦', theme: 'bluescreen' },
    { mode: 'cloudblossom', label: '云樱晴空', theme: 'cloudblossom' },
    { mode: 'mistblue', label: '雾岭晨蓝', theme: 'mistblue' },
    { mode: 'harborlight', label: '港湾晚灯', theme: 'harborlight' },
  ];
  var LIGHT_THEMES = ['light', 'pink', 'mikulight', 'macaron', 'cyan', 'cloudblossom'];

  var state = { mode: DEFAULT_MODE, resolved: 'dark', listening: false, initialized: false };
  var query = null;

  function isMode(value) {
    if (typeof value !== 'string') return false;
    for (var i = 0; i < MODES.length; i++) {
      if (MODES[i].mode === value) return true;
    }
    return false;
  }

  function schemeOf(theme) {
    return LIGHT_THEMES.indexOf(theme) >= 0 ? 'light' : 'dark';
  }

  function prefersDark() {
    if (!query && window.matchMedia) {
      try { query = window.matchMedia('(prefers-color-scheme: dark)'); } catch (_) { query = null; }
    }
    return !!(query && query.matches);
  }

  function resolve(mode) {
    if (mode === 'system') return prefersDark() ? 'dark' : 'light';
    return mode;
  }

  function readStored() {
    try {
      var v = window.localStorage.getItem(STORAGE_KEY);
      return isMode(v) ? v : DEFAULT_MODE;
    } catch (_) {
      return DEFAULT_MODE;
    }
  }

  function writeStored(mode) {
    try { window.localStorage.setItem(STORAGE_KEY, mode); } catch (_) { /* the choice still holds in memory */ }
  }

  function apply() {
    state.resolved = resolve(state.mode);
    var root = document.documentElement;
    if (root) {
      root.setAttribute('data-theme', state.resolved);
      root.setAttribute('data-theme-mode', state.mode);
      root.style.colorScheme = schemeOf(state.resolved);
    }
    var ev = null;
    try {
      ev = new CustomEvent('vorna:themechange', { detail: { mode: state.mode, resolvedTheme: state.resolved } });
    } catch (_) {
      ev = null; // the root marks alone are enough where events cannot be made
    }
    if (ev) window.dispatchEvent(ev);
    return state.resolved;
  }

  function onPreferenceChange() {
    if (state.mode === 'system') apply();
  }

  function bindPreference() {
    if (state.listening) return;
    prefersDark();
    if (!query) return;
    state.listening = true;
    if (typeof query.addEventListener === 'function') query.addEventListener('change', onPreferenceChange);
    else if (typeof query.addListener === 'function') query.addListener(onPreferenceChange);
  }

  function getToken(name, fallback) {
    var fb = fallback === undefined || fallback === null ? '' : String(fallback);
    try {
      var root = document.documentElement;
      if (!root) return fb;
      var v = String(window.getComputedStyle(root).getPropertyValue(name) || '').trim();
      return v || fb;
    } catch (_) {
      return fb;
    }
  }

  var TERMINAL = [
    ['background', '--term-bg', '#0d1117'],
    ['foreground', '--term-fg', '#e6edf3'],
    ['cursor', '--accent', '#58a6ff'],
    ['black', '--term-black', '#484f58'],
    ['red', '--term-red', '#ff7b72'],
    ['green', '--term-green', '#3fb950'],
    ['yellow', '--term-yellow', '#d29922'],
    ['blue', '--term-blue', '#58a6ff'],
    ['magenta', '--term-magenta', '#bc8cff'],
    ['cyan', '--term-cyan', '#39c5cf'],
    ['white', '--term-white', '#b1bac4'],
  ];

  function getTerminalTheme() {
    var out = {};
    for (var i = 0; i < TERMINAL.length; i++) out[TERMINAL[i][0]] = getToken(TERMINAL[i][1], TERMINAL[i][2]);
    if (schemeOf(state.resolved) === 'light') {
      out.selectionBackground = 'rgba(15,23,42,.24)';
      out.selectionInactiveBackground = 'rgba(15,23,42,.14)';
    } else {
      out.selectionBackground = 'rgba(255,255,255,.30)';
      out.selectionInactiveBackground = 'rgba(255,255,255,.18)';
    }
    return out;
  }

  function setMode(mode) {
    if (!isMode(mode)) return state.resolved;
    writeStored(mode);
    if (mode !== state.mode) {
      state.mode = mode;
      apply();
    }
    return state.resolved;
  }

  function initialize() {
    if (state.initialized) return state.resolved;
    state.initialized = true;
    state.mode = readStored();
    bindPreference();
    return apply();
  }

  window.VornaTheme = Object.freeze({
    STORAGE_KEY: STORAGE_KEY,
    DEFAULT_MODE: DEFAULT_MODE,
    get MODES() {
      return MODES.map(function (m) {
        return { mode: m.mode, label: m.label, theme: m.theme || null, scheme: m.theme ? schemeOf(m.theme) : null };
      });
    },
    getMode: function () { return state.mode; },
    getResolvedTheme: function () { return state.resolved; },
    setMode: setMode,
    getToken: getToken,
    getTerminalTheme: getTerminalTheme,
    initialize: initialize,
  });

  initialize();
})();
