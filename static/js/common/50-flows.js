/* common.js, continued (one script with 10-helpers.js, strict through its directive): the boot, setup, login and logout flows, dialogs, the legacy tab workspace and start-up. */

/* ------------------------------------------------------------------ flows */

function init() {
  return api('/session').then(function (state) {
    state = state || {};
    applyRuntimeCapabilities(state);
    applyRemoteState(state);
    window.VornaNeedSetup = state.need_setup === true;
    if (state.remote) return loadMain();
    var back = null;
    try { back = sessionStorage.getItem('vorna_remote_back_to_login'); } catch (_) { back = null; }
    if (back === '1') {
      try { sessionStorage.removeItem('vorna_remote_back_to_login'); } catch (_) { /* storage off */ }
      showLogin();
      if (typeof window.showRemoteLogin === 'function') window.showRemoteLogin();
      return undefined;
    }
    if (state.need_setup) {
      showWelcome();
    } else if (!state.logged_in) {
      showLogin();
    } else {
      return loadMain();
    }
    return undefined;
  }, function (err) {
    toast((err && err.message) || '请求失败', 'error');
  });
}

// The backends and web-site services belong to their own subsystems; while this
// build has none, their endpoints answer 404 and the workspace starts with empty lists.
function optionalList(path, empty) {
  return api(path).catch(function (err) {
    if (err && err.status === 404) return empty;
    throw err;
  });
}

function loadMain() {
  return Promise.all([
    optionalList('/backends', { backends: [], allow_switch_entry: false }),
    optionalList('/websites', { websites: [], root_web_id: '', root_web_selected_id: '' }),
    VornaSettings.load(),
  ]).then(function (results) {
    var backends = results[0] || {};
    var sites = results[1] || {};
    showMain();
    try {
      if (window.TaskCenter && typeof window.TaskCenter.start === 'function') window.TaskCenter.start();
    } catch (e) {
      console.error('[vorna] task center start', e);
    }
    if (typeof window.renderRootWebSelect === 'function') {
      window.renderRootWebSelect(sites.websites || [], sites.root_web_id || '', sites.root_web_selected_id || '');
    }
    if (typeof window.renderTable === 'function') window.renderTable(backends.backends || []);
    var mode = $('rootAccessMode');
    if (mode) mode.value = backends.allow_switch_entry === true ? 'switch' : 'default';
    try {
      if (window.Tips && typeof window.Tips.maybeShow === 'function') window.Tips.maybeShow();
    } catch (e) {
      console.error('[vorna] tips', e);
    }
  }).catch(function (err) {
    // During a takeover a refusal is the peer's: the lost-link overlay is already up.
    if (remoteTakeoverActive() && err && (err.status === 401 || err.status === 403)) return;
    if (err && (err.status === 401 || err.status === 403)) {
      showLogin();
      return;
    }
    if (remoteTakeoverActive() && typeof window.isRemoteDisconnected === 'function' &&
        window.isRemoteDisconnected(err) && typeof window.markRemoteDisconnected === 'function') {
      window.markRemoteDisconnected(err.message);
      return;
    }
    toast((err && err.message) || '请求失败', 'error');
  });
}

function doSetup() {
  var p1 = $('setupPwd1');
  var p2 = $('setupPwd2');
  var tip = $('setupTip');
  var btn = $('btnSetup');
  if (btn && btn.disabled) return Promise.resolve(false);
  if (p1.value !== p2.value) {
    tip.textContent = '两次输入的密码不一致';
    return Promise.resolve(false);
  }
  tip.textContent = '';
  return withBusyButton(btn, function () { return sendSetup(p1, p2, tip); });
}

function sendSetup(p1, p2, tip) {
  // Opened from the address printed at start-up, the page carries the
  // one-time setup code that a first run from another machine needs.
  var body = { password: p1.value };
  var setupCode = new URLSearchParams(window.location.search).get('setup_code');
  if (setupCode) body.setup_code = setupCode;
  return api('/setup', 'POST', body).then(function () {
    toast('初始化成功');
    p1.value = '';
    p2.value = '';
    tip.textContent = '';
    return loadMain().then(function () { return true; });
  }, function (err) {
    tip.textContent = (err && err.message) || '请求失败';
    return false;
  });
}

// Fills a manager table row: one cell per column (HTML the caller escaped), the
// last cell holding a button per [label, extra class, handler].
function fillManagerRow(tr, columns, cells, buttons) {
  cells.forEach(function (html, i) {
    var td = document.createElement('td');
    td.setAttribute('data-label', columns[i]);
    td.innerHTML = html;
    tr.appendChild(td);
  });
  var ops = document.createElement('div');
  ops.className = 'proxy-ops';
  buttons.forEach(function (b) {
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn ghost sm' + (b[1] ? ' ' + b[1] : '');
    btn.textContent = b[0];
    btn.addEventListener('click', b[2]);
    ops.appendChild(btn);
  });
  tr.lastChild.appendChild(ops);
}

function doLogin() {
  var pwd = $('loginPassword');
  var tip = $('loginTip');
  var btn = $('btnLogin');
  if (btn && btn.disabled) return Promise.resolve(false);
  // An empty password can only be wrong: refusing it here keeps the server's
  // attempt count for real tries.
  if (!pwd.value) {
    tip.textContent = '请输入管理密码';
    pwd.focus();
    return Promise.resolve(false);
  }
  return withBusyButton(btn, function () {
    return api('/login', 'POST', { password: pwd.value }).then(function () {
      pwd.value = '';
      tip.textContent = '';
      return loadMain().then(function () { return true; });
    }, function (err) {
      tip.textContent = (err && err.message) || '请求失败';
      return false;
    });
  });
}

function doLogout() {
  closeMainMenu();
  var takeover = remoteTakeoverActive();
  function ignore() {}
  // During a takeover the logout travels over the link to end the peer's
  // session, so the link is cut only after it has been answered.
  var done = api('/logout', 'POST').then(ignore, ignore);
  if (takeover) {
    done = done.then(function () { return api('/remote/disconnect', 'POST'); }).then(ignore, ignore);
  }
  return done.then(function () {
    window.VornaRemote = null;
    window.VornaRemoteTakeover = false;
    window.location.reload();
  });
}

/* ------------------------------------------------------------------ dialogs */

function showChangePwd() {
  if (!window.Dialog || typeof window.Dialog.form !== 'function') return Promise.resolve(null);
  return window.Dialog.form('修改管理密码', [
    { key: 'old_password', label: '原密码', type: 'password', placeholder: '请输入原密码', required: true },
    { key: 'password', label: '新密码（至少 8 位，含字母和数字）', type: 'password', placeholder: '输入新密码', required: true },
    { key: 'confirm', label: '确认新密码', type: 'password', placeholder: '再次输入新密码', required: true },
  ], {
    host: dialogHost('panel-system'),
    okText: '保存',
    errorInFooter: true,
    submit: function (values, setError) {
      if (values.password !== values.confirm) {
        setError('两次输入的密码不一致');
        return false;
      }
      return api('/password', 'POST', { old_password: values.old_password, password: values.password });
    },
  }).then(function (values) {
    if (values) toast('密码已更新');
    return values;
  });
}

function trimAdminPath(value) {
  return String(value === undefined || value === null ? '' : value).trim().replace(/^\/+|\/+$/g, '');
}

// Local checks before the server applies its full rules.
function checkAdminPathInput(v) {
  if (v.length < 6) return '后台访问路径至少需要 6 个字符';
  var segs = v.split('/');
  for (var i = 0; i < segs.length; i++) {
    var s = segs[i];
    if (!/^[A-Za-z0-9@._~-]+$/.test(s) || s === '.' || s === '..') {
      return '只能使用英文字母、数字和 @ . _ ~ -，且不能包含 . 或 .. 路径段';
    }
  }
  return '';
}

function showChangeAdminPath() {
  if (!window.Dialog || typeof window.Dialog.form !== 'function') return Promise.resolve(null);
  return window.Dialog.form('修改后台访问路径', [
    {
      key: 'admin_base_path',
      label: '后台访问路径（至少 6 个字符）',
      type: 'text',
      def: String(window.VORNA_ADMIN_BASE || '/@admin').replace(/^\//, ''),
      placeholder: 'vorna-console',
      required: true,
      warning: function (value) {
        return '请牢记，修改后将使用新的 /' + (trimAdminPath(value) || '路径') + ' 访问后台';
      },
    },
  ], {
    host: dialogHost('panel-system'),
    errorInFooter: true,
    submit: function (values, setError) {
      var v = trimAdminPath(values.admin_base_path);
      var problem = checkAdminPathInput(v);
      if (problem) {
        setError(problem);
        return false;
      }
      return api('/admin-path', 'POST', { admin_base_path: '/' + v }).then(function (data) {
        var target = (data && typeof data.redirect_url === 'string' && data.redirect_url) ? data.redirect_url : '/' + v + '/';
        window.location.assign(target);
        return true;
      });
    },
  });
}

var ABOUT_MODULES = [
  ['服务路由', '把局域网内的 Web 服务统一收拢到一个端口，按域名或入口切换'],
  ['本地终端', '在浏览器中打开主机的终端会话，关闭窗口后仍可继续'],
  ['文件管理', '浏览、上传、下载、压缩与解压主机上的文件'],
  ['外链分享', '为文件或目录生成公开链接，可设置密码与有效期'],
  ['静态站点', '把目录发布为静态网站，可绑定域名'],
  ['Docker 管理', '管理容器、镜像、网络与 Compose 项目'],
  ['组网穿透', '配置 frpc、EasyTier 与 cloudflared 隧道，从外网访问'],
];

function showAbout() {
  closeMainMenu();
  if (!window.Dialog || typeof window.Dialog.custom !== 'function') return null;
  var handle = window.Dialog.custom('Vorna', function (body) {
    var html = '<p class="about-desc">Vorna 是一个运行在服务器上的 Web 桌面：用一个端口管理这台主机，并统一访问局域网中的各种 Web 应用。</p><ul class="about-modules">';
    for (var i = 0; i < ABOUT_MODULES.length; i++) {
      html += '<li><b>' + esc(ABOUT_MODULES[i][0]) + '</b>：' + esc(ABOUT_MODULES[i][1]) + '</li>';
    }
    html += '</ul><p class="about-ver">v' + esc(document.body.dataset.version || '') + '</p>';
    body.innerHTML = html;
  }, [{ text: '关闭', value: true }], { host: dialogHost(), escValue: true });
  if (handle && handle.title) {
    handle.title.innerHTML = '<img class="about-icon" src="' + esc(VornaAdminURL('/icon.png?v=20261022a')) +
      '" alt="" width="22" height="22"> <b>Vorna</b>';
  }
  return handle;
}

/* ------------------------------------------------------------------ legacy tab workspace */

var TAB_NAMES = ['fnos-apps', 'proxy', 'tunnel', 'terminal', 'files', 'share', 'web'];

function callIfDefined(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn.apply(window, Array.prototype.slice.call(arguments, 1));
  } catch (e) {
    console.error('[vorna] ' + name, e);
    return undefined;
  }
}

function enterTerminal() {
  Promise.resolve(callIfDefined('initTerminal')).then(function () {
    callIfDefined('connectTerminal');
    return callIfDefined('loadTermPrefs');
  }).catch(function (e) {
    console.error('[vorna] terminal', e);
  });
}

function switchTab(name, options) {
  if (openDesktopWindow(name, options)) return;
  exitMaximize();
  var tabs = document.querySelectorAll('#mainPage .tab');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].classList.toggle('active', tabs[i].id === 'tab-' + name);
    tabs[i].setAttribute('aria-selected', tabs[i].id === 'tab-' + name ? 'true' : 'false');
  }
  if (TAB_NAMES.indexOf(name) >= 0) {
    for (var j = 0; j < TAB_NAMES.length; j++) {
      var show = TAB_NAMES[j] === name;
      if (TAB_NAMES[j] === 'fnos-apps' && show && window.VornaRuntime && !window.VornaRuntime.fnosSupported) show = false;
      setHidden($('panel-' + TAB_NAMES[j]), !show);
    }
  }
  if (name !== 'tunnel') callIfDefined('tuLeave');
  if (name !== 'terminal') callIfDefined('disconnectTerminalAll');
  switch (name) {
    case 'fnos-apps': callIfDefined('fnosAppsInit'); break;
    case 'tunnel': callIfDefined('tuInit'); break;
    case 'terminal': enterTerminal(); break;
    case 'files': callIfDefined('fmInit', options); break;
    case 'share': callIfDefined('shInit'); break;
    case 'web': callIfDefined('wsInit'); break;
    default: break;
  }
}

function toggleMaximize(panelId, buttonId) {
  var panel = $(panelId);
  var btn = $(buttonId);
  if (!panel) return;
  var on = !panel.classList.contains('panel-maximized');
  panel.classList.toggle('panel-maximized', on);
  document.body.classList.toggle('panel-maximized', on);
  if (btn) {
    btn.classList.toggle('maxed', on);
    btn.title = on ? '恢复' : '最大化';
    btn.textContent = on ? '恢复' : '最大化';
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  requestAnimationFrame(function () {
    try {
      var t = typeof window.termActive === 'function' ? window.termActive() : null;
      if (t && t.fit && typeof t.fit.fit === 'function') t.fit.fit();
    } catch (_) { /* a terminal that is not ready fits itself later */ }
    window.dispatchEvent(new Event('resize'));
  });
}

function exitMaximize() {
  var ids = ['panel-terminal', 'panel-files'];
  for (var i = 0; i < ids.length; i++) {
    var panel = $(ids[i]);
    if (panel && panel.classList.contains('panel-maximized')) {
      var btn = panel.querySelector('.maxed');
      toggleMaximize(ids[i], btn && btn.id ? btn.id : '');
    }
  }
  document.body.classList.remove('panel-maximized');
}

function toggleMainMenu(ev) {
  if (ev && ev.stopPropagation) ev.stopPropagation();
  var menu = $('mainMenu');
  if (!menu) return;
  var open = !isShown(menu);
  setHidden(menu, !open);
  var btn = $('mainMenuBtn');
  if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function closeMainMenu() {
  var menu = $('mainMenu');
  if (!menu) return;
  setHidden(menu, true);
  var btn = $('mainMenuBtn');
  if (btn) btn.setAttribute('aria-expanded', 'false');
}

/* ------------------------------------------------------------------ start-up */

function bindPage() {
  var tabs = document.querySelectorAll('#mainPage .tab[data-tab]');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].addEventListener('click', function (ev) {
      switchTab(ev.currentTarget.getAttribute('data-tab'));
    });
  }
  var items = document.querySelectorAll('#mainMenu .main-menu-item');
  for (var j = 0; j < items.length; j++) {
    items[j].addEventListener('click', function (ev) {
      var el = ev.currentTarget;
      closeMainMenu();
      if (el.getAttribute('data-action') === 'logout') doLogout();
      else if (el.getAttribute('data-tab')) switchTab(el.getAttribute('data-tab'));
    });
  }
  document.addEventListener('click', function (ev) {
    var menu = $('mainMenu');
    if (!menu || !isShown(menu)) return;
    var btn = $('mainMenuBtn');
    if (menu.contains(ev.target) || (btn && btn.contains(ev.target))) return;
    closeMainMenu();
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') closeMainMenu();
  });
  function onEnter(id, fn) {
    var el = $(id);
    if (!el) return;
    el.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        fn();
      }
    });
  }
  onEnter('loginPassword', doLogin);
  onEnter('setupPwd2', doSetup);
  clearOnInput(['loginPassword'], function () { $('loginTip').textContent = ''; });
  clearOnInput(['setupPwd1', 'setupPwd2'], function () { $('setupTip').textContent = ''; });
  onEnter('setupPwd1', function () {
    var next = $('setupPwd2');
    if (next) next.focus();
  });
  bindRemote();
}

window.showLogin = showLogin;
window.fillManagerRow = fillManagerRow;
window.showWelcome = showWelcome;
window.showSetup = showSetup;
window.showMain = showMain;
window.showDesktop = showDesktop;
window.welcomeToSetup = welcomeToSetup;
window.openDesktopWindow = openDesktopWindow;
window.openDesktopApp = openDesktopApp;
window.openSystemSettings = openSystemSettings;
window.init = init;
window.loadMain = loadMain;
window.doSetup = doSetup;
window.doLogin = doLogin;
window.doLogout = doLogout;
window.applyRuntimeCapabilities = applyRuntimeCapabilities;
window.showChangePwd = showChangePwd;
window.showChangeAdminPath = showChangeAdminPath;
window.showAbout = showAbout;
window.switchTab = switchTab;
window.toggleMaximize = toggleMaximize;
window.exitMaximize = exitMaximize;
window.toggleMainMenu = toggleMainMenu;
window.closeMainMenu = closeMainMenu;

document.addEventListener('DOMContentLoaded', function () {
  bindPage();
  init();
});
