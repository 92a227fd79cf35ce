/* common.js, continued (one script with 10-helpers.js, strict through its directive): page switching and opening desktop windows. */

/* ------------------------------------------------------------------ page switching */

var SURFACES = ['welcomePage', 'setupPage', 'loginPage', 'desktopPage', 'mainPage'];

function showOnly(ids) {
  for (var i = 0; i < SURFACES.length; i++) {
    setHidden($(SURFACES[i]), ids.indexOf(SURFACES[i]) < 0);
  }
}

function stopTaskCenter() {
  try {
    if (window.TaskCenter && typeof window.TaskCenter.stop === 'function') window.TaskCenter.stop();
  } catch (e) {
    console.error('[vorna] task center stop', e);
  }
}

function showLogin() {
  stopTaskCenter();
  closeMainMenu();
  showOnly(['loginPage']);
  // The login page always opens on the local form.
  setHidden($('loginRemote'), true);
  setHidden($('loginLocal'), false);
  var pwd = $('loginPassword');
  if (pwd) pwd.focus();
}

function showWelcome() {
  stopTaskCenter();
  showOnly(['welcomePage']);
}

function showSetup() {
  showOnly(['setupPage']);
  var pwd = $('setupPwd1');
  if (pwd) pwd.focus();
}

function welcomeToSetup() {
  showSetup();
}

function showMain() {
  setHidden($('loginPage'), true);
  setHidden($('setupPage'), true);
  setHidden($('welcomePage'), true);
  if (!isShown($('desktopPage')) && !isShown($('mainPage'))) showDesktop();
}

function showWorkspace() {
  setHidden($('desktopPage'), true);
  setHidden($('mainPage'), false);
}

function showDesktop() {
  setHidden($('loginPage'), true);
  setHidden($('setupPage'), true);
  setHidden($('welcomePage'), true);
  if (!window.Desktop || typeof window.Desktop.mount !== 'function') {
    showWorkspace();
    return;
  }
  setHidden($('mainPage'), true);
  setHidden($('desktopPage'), false);
  try {
    var r = window.Desktop.mount();
    if (r && typeof r.catch === 'function') {
      r.catch(function (e) { console.error('[vorna] desktop mount', e); });
    }
  } catch (e) {
    console.error('[vorna] desktop mount', e);
  }
}

function desktopCanOpen(name) {
  var reg = window.AppRegistry;
  var win = window.DesktopWindows;
  if (!reg || !win || typeof win.canOpen !== 'function' || typeof win.open !== 'function') return false;
  var known = typeof reg.has === 'function' ? reg.has(name) : (typeof reg.get === 'function' ? !!reg.get(name) : false);
  return known && !!win.canOpen(name);
}

function openDesktopWindow(name, options) {
  if (!desktopCanOpen(name)) return false;
  if (!isShown($('desktopPage'))) showDesktop();
  if (!isShown($('desktopPage'))) return false;
  try {
    return !!window.DesktopWindows.open(name, options || {});
  } catch (e) {
    console.error('[vorna] open window ' + name, e);
    return false;
  }
}

function openDesktopApp(name, options) {
  if (openDesktopWindow(name, options)) return true;
  showWorkspace();
  switchTab(name, options);
  return false;
}

function openSystemSettings(mainId, subId) {
  if (!openDesktopWindow('system', {})) return false;
  var attempts = 0;
  function tryOpen() {
    attempts++;
    if (typeof window.systemRuntimeOpen === 'function') {
      try {
        if (window.systemRuntimeOpen(mainId, subId) !== false) return;
      } catch (e) {
        console.error('[vorna] system settings', e);
      }
    }
    var stillThere = document.querySelector('.desktop-window[data-window-id="system"]');
    if (attempts < 12 && stillThere) setTimeout(tryOpen, 100);
  }
  tryOpen();
  return true;
}

function applyRuntimeCapabilities(state) {
  var fnos = !!state && state.fnos_supported === true;
  window.VornaRuntime = window.VornaRuntime || {};
  window.VornaRuntime.fnosSupported = fnos;
  if (fnos) return;
  try {
    if (window.AppRegistry && typeof window.AppRegistry.unregister === 'function') {
      window.AppRegistry.unregister('fnos-apps');
    }
  } catch (e) {
    console.error('[vorna] app registry', e);
  }
  setHidden($('menu-fnos-apps'), true);
  setHidden($('tab-fnos-apps'), true);
  setHidden($('panel-fnos-apps'), true);
}

function applyRemoteState(state) {
  if (typeof window.vornaApplyRemoteState === 'function') {
    window.vornaApplyRemoteState(state);
    return;
  }
  window.VornaRemote = state && state.remote ? state.remote : null;
  window.VornaRemoteTakeover = !!window.VornaRemote;
}

function VornaPublicOrigin() {
  var r = window.VornaRemote;
  if (r && r.address) return String(r.address).replace(/\/+$/, '');
  return window.location.origin;
}
window.VornaPublicOrigin = VornaPublicOrigin;
