/* Vorna admin page: terminal sessions.
   Shells on the host as tabs, each with its own emulator. A tab talks to its
   session over a WebSocket (a one-time ticket first) and falls back to HTTP
   polling when the socket cannot be opened. Closing the window only detaches:
   the shells keep running, and the next opening lists them and re-attaches
   each tab with a picture of its screen. */
(function () {
  'use strict';

  var PANEL_ID = 'panel-terminal';
  var WS_OPEN_TIMEOUT_MS = 2500;
  var RECONNECT_MS = 2000;
  var OUTPUT_BATCH_MS = 12;
  var INPUT_BATCH_MS = 20;
  var POLL_GAP_MS = 80;
  var PROBE_TIMEOUT_MS = 1200;
  var PROBE_KEEP = 4096;
  var FONT = "ui-monospace, SFMono-Regular, Menlo, Consolas, 'Courier New', monospace";
  var FALLBACK_THEME = {
    background: '#0d1117', foreground: '#e6edf3', cursor: '#58a6ff', black: '#484f58', red: '#ff7b72',
    green: '#3fb950', yellow: '#d29922', blue: '#58a6ff', magenta: '#bc8cff', cyan: '#39c5cf', white: '#b1bac4',
  };
  var COLORS = { cyan: 36, yellow: 33, red: 31, green: 32 };

  var termSessions = [];
  var termActiveId = null;
  var termSeq = 0;
  var termFavorites = [];
  var termCommands = [];
  var termClearInput = '\u0015';
  var prefsLoaded = false;
  var prefsLoading = null;
  var ui = null;
  var menu = null;

  /* ---------------------------------------------------------------- helpers */

  function api() { return window.api.apply(null, arguments); }
  function notice(text, kind) { if (typeof window.toast === 'function') window.toast(text, kind); }
  function dialogOpts(extra) { return Object.assign({ host: 'terminal' }, extra || {}); }

  function terminalTheme() {
    var t = window.VornaTheme;
    if (t && typeof t.getTerminalTheme === 'function') {
      try { return t.getTerminalTheme() || FALLBACK_THEME; } catch (_) { return FALLBACK_THEME; }
    }
    return FALLBACK_THEME;
  }

  function findTab(id) {
    for (var i = 0; i < termSessions.length; i++) if (termSessions[i].id === id) return termSessions[i];
    return null;
  }

  function termActive() { return findTab(termActiveId); }

  function newTab(bsid, boff, exited) {
    termSeq += 1;
    var tab = {
      id: 't' + termSeq, term: null, fit: null, el: null, ws: null, mode: null,
      connected: false, connecting: false, manualClose: false,
      bsid: bsid || null, boff: boff || 0, exited: !!exited,
      reconnectTimer: null, pollTimer: null, wsTimer: null,
      outBuf: '', outTimer: null, inBuf: '', inTimer: null, inFlight: false,
      remap: null, probe: null, generation: 0,
    };
    termSessions.push(tab);
    return tab;
  }

  // Plain same-origin calls of the HTTP channel: the reply envelope read here.
  function httpCall(path, method, body) {
    var opts = { method: method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(window.API + '/terminal/http/' + path, opts).then(function (res) {
      return res.text().then(function (text) {
        var env = null;
        try { env = JSON.parse(text); } catch (_) { env = null; }
        return { status: res.status, ok: res.status >= 200 && res.status < 300, data: env && env.data, msg: env && env.msg };
      });
    });
  }

  function closeServerSession(sid) {
    if (!sid) return Promise.resolve();
    return httpCall('close', 'POST', { sid: sid }).catch(function () { /* the reaper ends it anyway */ });
  }

  /* ---------------------------------------------------------------- layout */

  function buildUI() {
    var panel = document.getElementById(PANEL_ID);
    if (!panel) return null;
    if (ui && ui.panel === panel && panel.contains(ui.area)) return ui;
    panel.textContent = '';
    panel.classList.add('term-panel');
    var head = document.createElement('div');
    head.className = 'term-head';
    var tabs = document.createElement('div');
    tabs.className = 'term-tabs';
    tabs.setAttribute('role', 'tablist');
    var add = document.createElement('button');
    add.type = 'button';
    add.className = 'term-add';
    add.title = '新建终端';
    add.setAttribute('aria-label', '新建终端');
    add.textContent = '+';
    add.addEventListener('click', function () { newTerminal(); });
    var menuBtn = document.createElement('button');
    menuBtn.type = 'button';
    menuBtn.className = 'term-menu-btn';
    menuBtn.textContent = '右键菜单';
    menuBtn.addEventListener('click', function (ev) { showTerminalContextMenu(ev); });
    head.appendChild(tabs);
    head.appendChild(add);
    head.appendChild(menuBtn);
    var area = document.createElement('div');
    area.className = 'term-area';
    panel.appendChild(head);
    panel.appendChild(area);
    ui = { panel: panel, tabs: tabs, area: area, observer: null, lastSize: null };
    termSessions.forEach(function (t) { if (t.el) area.appendChild(t.el); });
    if (typeof ResizeObserver === 'function') {
      ui.observer = new ResizeObserver(function () {
        var r = area.getBoundingClientRect();
        var last = ui.lastSize;
        if (last && Math.abs(last.w - r.width) < 1 && Math.abs(last.h - r.height) < 1) return;
        ui.lastSize = { w: r.width, h: r.height };
        if (r.width > 0 && r.height > 0) fitTab(termActive());
      });
      ui.observer.observe(area);
    }
    return ui;
  }

  function renderTabs() {
    if (!ui) return;
    ui.tabs.textContent = '';
    termSessions.forEach(function (tab, i) {
      var b = document.createElement('div');
      b.className = 'term-tab' + (tab.id === termActiveId ? ' active' : '') + (tab.connected ? ' connected' : '');
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', tab.id === termActiveId ? 'true' : 'false');
      b.dataset.tabId = tab.id;
      var label = document.createElement('span');
      label.className = 'term-tab-label';
      label.textContent = (tab.connected ? '● ' : '○ ') + '终端 ' + (i + 1);
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'term-tab-close';
      x.title = '关闭';
      x.setAttribute('aria-label', '关闭');
      x.textContent = '×';
      x.addEventListener('click', function (ev) { ev.stopPropagation(); closeTab(tab); });
      b.appendChild(label);
      b.appendChild(x);
      b.addEventListener('click', function () { activate(tab); });
      ui.tabs.appendChild(b);
    });
  }

  function setConnected(tab, on) {
    tab.connected = on;
    renderTabs();
  }

  /* ---------------------------------------------------------------- emulator */

  function ensureEmulator(tab) {
    if (tab.term || typeof window.Terminal !== 'function' || !buildUI()) return tab.term;
    var term = new window.Terminal({
      cursorBlink: true, fontSize: 13, cols: 80, rows: 24, fontFamily: FONT, theme: terminalTheme(),
    });
    var fit = window.FitAddon && typeof window.FitAddon.FitAddon === 'function' ? new window.FitAddon.FitAddon() : null;
    if (fit) term.loadAddon(fit);
    var el = document.createElement('div');
    el.className = 'term-pane';
    el.dataset.tabId = tab.id;
    el.hidden = tab.id !== termActiveId;
    ui.area.appendChild(el);
    term.open(el);
    term.onData(function (data) { sendInput(tab, data); });
    term.onResize(function (size) { sendResize(tab, size.cols, size.rows); });
    el.addEventListener('contextmenu', function (ev) {
      ev.preventDefault();
      showTerminalContextMenu(ev);
    });
    tab.term = term;
    tab.fit = fit;
    tab.el = el;
    return term;
  }

  function fitTab(tab) {
    if (!tab || !tab.fit || !tab.el || tab.el.hidden) return;
    var r = tab.el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return;
    try { tab.fit.fit(); } catch (_) { /* fits on the next resize */ }
  }

  function note(tab, text, color) {
    if (tab.term) tab.term.write('\r\n\x1b[' + COLORS[color] + 'm' + text + '\x1b[0m\r\n');
  }

  function connectNote(tab, text, color) {
    note(tab, text, color);
    console.log('[term] ' + text);
  }

  /* ---------------------------------------------------------------- output path */

  function flushOutput(tab) {
    if (tab.outTimer) clearTimeout(tab.outTimer);
    tab.outTimer = null;
    if (tab.outBuf && tab.term) tab.term.write(tab.outBuf);
    tab.outBuf = '';
  }

  function output(tab, text) {
    text = probeFilter(tab, remapFilter(tab, text));
    if (!text) return;
    tab.outBuf += text;
    if (!tab.outTimer) tab.outTimer = setTimeout(function () { flushOutput(tab); }, OUTPUT_BATCH_MS);
  }

  function showPicture(tab, text) {
    flushOutput(tab);
    tab.remap = null;
    if (tab.term) tab.term.write(probeFilter(tab, text));
  }

  // After a local clear the shell still counts rows of its own screen: row
  // positions are moved up by the rows cleared away until the shell clears
  // or homes the screen itself.
  function remapFilter(tab, text) {
    var r = tab.remap;
    if (!r) return text;
    text = r.hold + text;
    r.hold = '';
    var out = '';
    var i = 0;
    while (i < text.length) {
      var e = text.indexOf('\x1b', i);
      if (e < 0) { out += text.slice(i); break; }
      out += text.slice(i, e);
      if (e + 1 >= text.length) { r.hold = text.slice(e); break; }
      if (text[e + 1] !== '[') { out += text.slice(e, e + 2); i = e + 2; continue; }
      var j = e + 2;
      while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x3f) j++;
      if (j >= text.length) { r.hold = text.slice(e); break; }
      var params = text.slice(e + 2, j);
      var fin = text[j];
      var seq = text.slice(e, j + 1);
      i = j + 1;
      if (seq === '\x1b[2J' || seq === '\x1b[3J') { tab.remap = null; return out + seq + text.slice(i); }
      if ((fin === 'H' || fin === 'f' || fin === 'd') && /^[0-9;]*$/.test(params)) {
        var parts = params.split(';');
        var row = parseInt(parts[0], 10);
        if (!(row >= 1)) row = 1;
        var col = parseInt(parts[1], 10);
        if (!(col >= 1)) col = 1;
        if (fin !== 'd' && row === 1 && col === 1) { tab.remap = null; return out + seq + text.slice(i); }
        parts[0] = String(Math.max(1, row - r.row));
        out += '\x1b[' + parts.join(';') + fin;
        continue;
      }
      out += seq;
    }
    return out;
  }

  function localClear(tab) {
    if (!tab || !tab.term) return;
    flushOutput(tab);
    var row = tab.term.buffer && tab.term.buffer.active ? tab.term.buffer.active.cursorY : 0;
    tab.term.clear();
    tab.term.write('\x1b[2J\x1b[H');
    tab.remap = row > 0 ? { row: row, hold: '' } : null;
  }

  // The folder probe asks the shell for its working folder without showing
  // the exchange.
  function probeFilter(tab, text) {
    var p = tab.probe;
    if (!p || !text) return text;
    p.held = (p.held + text).slice(-PROBE_KEEP);
    var m = /\x01OPPCWD:([^\x02\r\n]*)\x02/.exec(p.held);
    if (!m) return '';
    var rest = p.held.slice(m.index + m[0].length);
    var body = m[1];
    var folder = body.slice(body.lastIndexOf(':') + 1).trim();
    endProbe(tab, folder);
    return rest;
  }

  function endProbe(tab, folder) {
    var p = tab.probe;
    if (!p) return;
    tab.probe = null;
    clearTimeout(p.timer);
    p.done(folder);
  }

  function probeFolder(tab) {
    return new Promise(function (resolve) {
      if (!tab || !tab.connected || tab.probe) { resolve(''); return; }
      tab.probe = {
        held: '', done: resolve,
        timer: setTimeout(function () { endProbe(tab, ''); }, PROBE_TIMEOUT_MS),
      };
      sendInput(tab, "printf '\\001OPPCWD::%s\\002' \"$PWD\"\n");
    });
  }

  /* ---------------------------------------------------------------- input */

  function sendInput(tab, data) {
    if (!data) return;
    if (tab.mode === 'ws' && tab.ws && tab.ws.readyState === 1) {
      tab.ws.send(JSON.stringify({ type: 'input', data: data }));
      return;
    }
    if (tab.mode === 'http' && tab.connected && tab.bsid) {
      tab.inBuf += data;
      if (!tab.inTimer) tab.inTimer = setTimeout(function () { flushInput(tab); }, INPUT_BATCH_MS);
    }
  }

  // One input call in flight at a time: two calls on two connections may reach the
  // shell in either order, and typed text would arrive scrambled.
  function flushInput(tab) {
    tab.inTimer = null;
    if (tab.inFlight) return;
    var data = tab.inBuf;
    tab.inBuf = '';
    if (!data || !tab.bsid) return;
    tab.inFlight = true;
    var done = function () {
      tab.inFlight = false;
      if (tab.inBuf && !tab.inTimer) flushInput(tab);
    };
    httpCall('input', 'POST', { sid: tab.bsid, data: data }).then(done, done);
  }

  function sendResize(tab, cols, rows) {
    if (tab.mode === 'ws' && tab.ws && tab.ws.readyState === 1) {
      tab.ws.send(JSON.stringify({ type: 'resize', cols: cols, rows: rows }));
    } else if (tab.mode === 'http' && tab.connected && tab.bsid) {
      httpCall('resize', 'POST', { sid: tab.bsid, cols: cols, rows: rows }).catch(function () { /* next fit sends again */ });
    }
  }

  function termSendToSession(tab, text) {
    tab = tab || termActive();
    if (!tab || !tab.connected) {
      notice('终端未连接', 'error');
      return false;
    }
    sendInput(tab, String(text));
    return true;
  }

  /* ---------------------------------------------------------------- channels */

  function dropTimers(tab) {
    ['reconnectTimer', 'pollTimer', 'wsTimer', 'inTimer'].forEach(function (k) {
      if (tab[k]) clearTimeout(tab[k]);
      tab[k] = null;
    });
    tab.inBuf = '';
  }

  function detach(tab) {
    tab.manualClose = true;
    tab.generation += 1;
    dropTimers(tab);
    if (tab.ws) {
      try { tab.ws.close(); } catch (_) { /* already closing */ }
      tab.ws = null;
    }
    tab.mode = null;
    tab.connecting = false;
    tab.connected = false;
  }

  function termConnect(tab) {
    if (!tab) return;
    ensureEmulator(tab);
    tab.manualClose = false;
    fitTab(tab);
    if (tab.exited) {
      closeServerSession(tab.bsid);
      tab.bsid = null;
      tab.boff = 0;
      tab.exited = false;
    }
    if (tab.connected || tab.ws || tab.connecting) return;
    tab.connecting = true;
    var gen = tab.generation;
    api('/terminal/ws-ticket', 'POST').then(function (d) { return (d && d.ticket) || ''; }, function () { return ''; })
      .then(function (ticket) {
        if (gen !== tab.generation || tab.manualClose || tab.connected || tab.ws) return;
        openSocket(tab, ticket);
      });
  }

  function socketURL(tab, ticket) {
    var q = [];
    if (ticket) q.push('ticket=' + encodeURIComponent(ticket));
    if (tab.bsid) {
      q.push('sid=' + encodeURIComponent(tab.bsid));
      q.push('offset=' + encodeURIComponent(tab.boff || 0));
    }
    var term = tab.term;
    q.push('cols=' + (term ? term.cols : 80));
    q.push('rows=' + (term ? term.rows : 24));
    var scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + window.location.host + window.API + '/terminal/ws?' + q.join('&');
  }

  function openSocket(tab, ticket) {
    var ws;
    try {
      ws = new window.WebSocket(socketURL(tab, ticket));
    } catch (e) {
      tab.connecting = false;
      startHttp(tab);
      return;
    }
    var opened = false;
    var gen = tab.generation;
    tab.ws = ws;
    tab.wsTimer = setTimeout(function () {
      tab.wsTimer = null;
      if (!opened) { try { ws.close(); } catch (_) { /* closing anyway */ } }
    }, WS_OPEN_TIMEOUT_MS);
    ws.onopen = function () {
      if (gen !== tab.generation) return;
      opened = true;
      clearTimeout(tab.wsTimer);
      tab.wsTimer = null;
      tab.connecting = false;
      tab.mode = 'ws';
      setConnected(tab, true);
      window.requestAnimationFrame(function () {
        fitTab(tab);
        if (tab.id === termActiveId && tab.term) tab.term.focus();
      });
    };
    ws.onmessage = function (ev) {
      if (gen !== tab.generation) return;
      var m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      if (m.type === 'sid') {
        tab.bsid = m.data || null;
      } else if (m.type === 'invalid') {
        tab.bsid = null;
        tab.boff = 0;
      } else if (m.type === 'output') {
        if (m.snap) showPicture(tab, m.data || '');
        else output(tab, m.data || '');
      } else if (m.type === 'exit') {
        tab.exited = true;
        flushOutput(tab);
        note(tab, '[终端进程已退出]', 'yellow');
      }
    };
    ws.onerror = function () {
      if (gen !== tab.generation) return;
      setConnected(tab, false);
      if (opened) connectNote(tab, '[WS 链接错误，正在尝试备用通道...]', 'yellow');
    };
    ws.onclose = function () {
      if (gen !== tab.generation) return;
      if (tab.ws === ws) tab.ws = null;
      clearTimeout(tab.wsTimer);
      tab.wsTimer = null;
      tab.connecting = false;
      setConnected(tab, false);
      if (!opened) {
        connectNote(tab, '[WS 未能建立，切换到 HTTP 备用通道...]', 'yellow');
        startHttp(tab);
        return;
      }
      if (!tab.manualClose && tab.mode === 'ws') {
        connectNote(tab, '[连接中断，2秒后自动重连...]', 'yellow');
        tab.mode = null;
        tab.reconnectTimer = setTimeout(function () {
          tab.reconnectTimer = null;
          if (!tab.manualClose && !tab.connected && findTab(tab.id)) termConnect(tab);
        }, RECONNECT_MS);
      }
    };
  }

  function startHttp(tab) {
    if (tab.mode === 'http') return;
    var gen = tab.generation;
    connectNote(tab, '[尝试 HTTP 备用通道...]', 'cyan');
    var reattach = !!tab.bsid && tab.boff > 0;
    var term = tab.term;
    httpCall('open', 'POST', { sid: tab.bsid || '', cols: term ? term.cols : 80, rows: term ? term.rows : 24 })
      .then(function (res) {
        if (gen !== tab.generation) return;
        if (!res.ok) {
          // The session is gone: the next connect starts a new one.
          if (res.status === 404) { tab.bsid = null; tab.boff = 0; }
          note(tab, '[HTTP 通道失败，状态码 ' + res.status + ']', 'red');
          return;
        }
        var d = res.data;
        if (!d || !d.sid) { note(tab, '[HTTP channel failed]', 'red'); return; }
        if (reattach && d.snapshot) showPicture(tab, '\x1b[2J\x1b[3J\x1b[H' + d.snapshot);
        tab.bsid = d.sid;
        tab.boff = d.offset || 0;
        tab.mode = 'http';
        setConnected(tab, true);
        connectNote(tab, '[已通过 HTTP 备用通道连接]', 'green');
        if (tab.term && tab.id === termActiveId) tab.term.focus();
        poll(tab, gen);
      }, function (e) {
        if (gen !== tab.generation) return;
        note(tab, '[请求异常: ' + (e && e.message ? e.message : e) + ']', 'red');
      });
  }

  function poll(tab, gen) {
    if (gen !== tab.generation || tab.mode !== 'http' || !tab.bsid) return;
    var since = tab.boff;
    httpCall('poll?sid=' + encodeURIComponent(tab.bsid) + '&since=' + since, 'GET').then(function (res) {
      if (gen !== tab.generation || tab.mode !== 'http') return;
      if (res.status === 404) {
        tab.mode = null;
        tab.bsid = null;
        tab.boff = 0;
        setConnected(tab, false);
        note(tab, '[session closed]', 'yellow');
        return;
      }
      if (res.ok && res.data) {
        var d = res.data;
        var data = d.data || '';
        if (since > 0 && data && data.length >= d.offset && tab.term) {
          // The whole output again (the server no longer had our place).
          flushOutput(tab);
          tab.remap = null;
          tab.term.reset();
        }
        if (data) output(tab, data);
        tab.boff = d.offset;
        if (d.exited) {
          tab.exited = true;
          tab.mode = null;
          setConnected(tab, false);
          flushOutput(tab);
          note(tab, '[terminal process exited]', 'yellow');
          return;
        }
      }
      tab.pollTimer = setTimeout(function () { tab.pollTimer = null; poll(tab, gen); }, POLL_GAP_MS);
    }, function () {
      if (gen !== tab.generation) return;
      tab.pollTimer = setTimeout(function () { tab.pollTimer = null; poll(tab, gen); }, POLL_GAP_MS);
    });
  }

  /* ---------------------------------------------------------------- tabs */

  function activate(tab) {
    if (!tab) return;
    termActiveId = tab.id;
    buildUI();
    termSessions.forEach(function (t) { if (t.el) t.el.hidden = t.id !== tab.id; });
    renderTabs();
    window.requestAnimationFrame(function () {
      if (termActiveId !== tab.id) return;
      ensureEmulator(tab);
      if (tab.el) tab.el.hidden = false;
      fitTab(tab);
      if (!tab.connected) termConnect(tab);
      else if (tab.term) tab.term.focus();
    });
  }

  function removeTab(tab) {
    detach(tab);
    if (tab.probe) endProbe(tab, '');
    if (tab.outTimer) clearTimeout(tab.outTimer);
    if (tab.term) { try { tab.term.dispose(); } catch (_) { /* already gone */ } }
    if (tab.el && tab.el.parentNode) tab.el.parentNode.removeChild(tab.el);
    var i = termSessions.indexOf(tab);
    if (i >= 0) termSessions.splice(i, 1);
    return i;
  }

  function closeTab(tab) {
    if (!tab) return;
    var wasActive = tab.id === termActiveId;
    var sid = tab.bsid;
    var i = removeTab(tab);
    closeServerSession(sid);
    if (wasActive) {
      termActiveId = null;
      var next = termSessions[i] || termSessions[i - 1] || null;
      if (next) activate(next);
    }
    renderTabs();
  }

  function newTerminal() {
    buildUI();
    var tab = newTab(null, 0, false);
    activate(tab);
    return tab;
  }

  function initTerminal() {
    buildUI();
    return api('/terminal/http/list').then(function (d) {
      var list = (d && Array.isArray(d.sessions)) ? d.sessions : [];
      var known = {};
      list.forEach(function (s) { known[s.sid] = s; });
      termSessions.slice().forEach(function (t) {
        if (t.bsid && !known[t.bsid]) removeTab(t);
      });
      list.forEach(function (s) {
        var has = termSessions.some(function (t) { return t.bsid === s.sid; });
        if (!has) newTab(s.sid, s.offset, s.exited);
      });
      if (!termActive()) termActiveId = termSessions.length ? termSessions[0].id : null;
    }, function () { /* nothing changes */ }).then(function () {
      renderTabs();
      if (!termSessions.length) newTerminal();
      else activate(termActive());
    });
  }

  function connectTerminal() {
    var tab = termActive();
    if (tab) termConnect(tab);
  }

  function disconnectTerminalAll() {
    termSessions.forEach(function (tab) {
      if (tab.connected || tab.connecting || tab.ws || tab.mode) detach(tab);
    });
    if (menu) menu.close();
    renderTabs();
  }

  /* ---------------------------------------------------------------- preferences */

  function loadTermPrefs() {
    if (prefsLoaded) return Promise.resolve();
    if (prefsLoading) return prefsLoading;
    prefsLoading = api('/terminal/prefs').then(function (d) {
      termFavorites = (d && Array.isArray(d.favorites)) ? d.favorites : [];
      termCommands = (d && Array.isArray(d.commands)) ? d.commands : [];
      if (d && typeof d.clearInput === 'string') termClearInput = d.clearInput;
      prefsLoaded = true;
    }, function () { /* the next call tries again */ }).then(function () { prefsLoading = null; });
    return prefsLoading;
  }

  // Both lists are saved whole; the local copy changes only once the server has it.
  function saveList(key, list, done) {
    var body = {};
    body[key] = list;
    return api('/terminal/' + key, 'POST', body).then(function () {
      if (key === 'favorites') termFavorites = list; else termCommands = list;
      notice(done, 'success');
    }, function (e) {
      if (window.Dialog) window.Dialog.alert(e.message, '保存失败', dialogOpts());
    });
  }

  function saveFavorites(list) { return saveList('favorites', list, '收藏夹已保存'); }
  function saveCommands(list) { return saveList('commands', list, '快捷命令已保存'); }

  function lastSegment(path) {
    var trimmed = String(path).replace(/[\\/]+$/, '');
    var parts = trimmed.split(/[\\/]/);
    return parts[parts.length - 1] || String(path);
  }

  function runFavorite(fav) {
    termSendToSession(termActive(), termClearInput + 'cd ' + window.shellQuote(fav.path) + '\n');
  }

  function runCommand(c) {
    var cmd = String(c.cmd || '');
    if (!cmd) return;
    if (c.direct) {
      var end = /[\r\n]$/.test(cmd) ? '' : '\n';
      termSendToSession(termActive(), termClearInput + cmd + end);
    } else {
      termSendToSession(termActive(), cmd);
    }
  }

  function addFavorite() {
    var tab = termActive();
    return probeFolder(tab).then(function (folder) {
      return window.Dialog.form('收藏目录', [
        { key: 'path', label: '目录绝对路径', required: true, def: folder, placeholder: '如 E:\\data 或 /var/www' },
        { key: 'name', label: '显示名称（选填，留空用路径末段）', placeholder: '留空自动取路径末段' },
      ], dialogOpts({ okText: '收藏' }));
    }).then(function (v) {
      if (!v || !v.path) return undefined;
      return saveFavorites(termFavorites.concat([{ name: v.name || lastSegment(v.path), path: v.path }]));
    });
  }

  function editCommand(index) {
    var cur = index >= 0 ? termCommands[index] : null;
    return window.Dialog.form(cur ? '编辑快捷命令' : '添加快捷命令', [
      { key: 'name', label: '名称', required: true, def: cur ? cur.name : '', placeholder: '如 查看磁盘' },
      { key: 'cmd', label: '命令内容', required: true, def: cur ? cur.cmd : '', placeholder: '如 df -h 或 dir' },
      { key: 'direct', label: '直接执行', type: 'checkbox', def: cur ? !!cur.direct : false },
    ], dialogOpts({ okText: cur ? '保存' : '添加' })).then(function (v) {
      if (!v) return undefined;
      var list = termCommands.slice();
      var rec = { name: v.name, cmd: v.cmd, direct: !!v.direct };
      if (cur) list[index] = rec; else list.push(rec);
      return saveCommands(list);
    });
  }

  /* ---------------------------------------------------------------- context menu */

  function copySelection(tab) {
    var text = tab && tab.term ? tab.term.getSelection() : '';
    if (!text) { notice('没有选中内容', 'error'); return; }
    Promise.resolve(window.copyText(text)).then(function (ok) {
      if (ok === false) throw new Error('copy failed');
      notice('已复制', 'success');
    }).catch(function () {
      window.Dialog.alert('复制失败，请检查浏览器剪贴板权限。', '提示', dialogOpts());
    });
  }

  function paste(tab) {
    if (!tab || !tab.connected) { notice('终端未连接', 'error'); return; }
    var ask = function () {
      return window.Dialog.prompt('浏览器未允许直接读取剪贴板，请在下方粘贴后确认。',
        dialogOpts({ title: '粘贴到终端', multiline: true, rows: 6, okText: '粘贴' }));
    };
    var read = window.isSecureContext && navigator.clipboard && navigator.clipboard.readText
      ? navigator.clipboard.readText().then(function (t) { return t || ask(); }, ask)
      : ask();
    Promise.resolve(read).then(function (text) {
      if (text) termSendToSession(tab, text);
    });
  }

  function showTerminalContextMenu(ev) {
    if (typeof window.createDesktopContextMenu !== 'function') return;
    if (!menu) menu = window.createDesktopContextMenu();
    var tab = termActive();
    loadTermPrefs();
    var hasSel = !!(tab && tab.term && tab.term.hasSelection && tab.term.hasSelection());
    var favs = [{ label: '收藏当前目录…', onClick: addFavorite }, { separator: true }];
    if (!termFavorites.length) favs.push({ label: '暂无收藏夹', disabled: true });
    termFavorites.forEach(function (f, i) {
      favs.push({ label: f.name || f.path, onClick: function () { runFavorite(f); } });
      favs.push({
        label: '删除 ' + (f.name || f.path), danger: true,
        onClick: function () { return saveFavorites(termFavorites.filter(function (_, j) { return j !== i; })); },
      });
    });
    var cmds = [{ label: '添加快捷命令…', onClick: function () { return editCommand(-1); } }, { separator: true }];
    if (!termCommands.length) cmds.push({ label: '暂无快捷命令', disabled: true });
    termCommands.forEach(function (c, i) {
      cmds.push({ label: c.name || c.cmd, onClick: function () { runCommand(c); } });
      cmds.push({ label: '编辑 ' + (c.name || c.cmd), onClick: function () { return editCommand(i); } });
      cmds.push({
        label: '删除 ' + (c.name || c.cmd), danger: true,
        onClick: function () { return saveCommands(termCommands.filter(function (_, j) { return j !== i; })); },
      });
    });
    var entries = [
      { label: '复制', disabled: !hasSel, onClick: function () { copySelection(tab); } },
      { label: '粘贴', onClick: function () { paste(tab); } },
      { label: '清屏', onClick: function () { localClear(tab); } },
      { separator: true },
      { label: '收藏夹', children: favs },
      { label: '快捷命令', children: cmds },
      { separator: true },
      { label: '关闭当前终端', danger: true, onClick: function () { closeTab(tab); } },
    ];
    var x = ev && typeof ev.clientX === 'number' ? ev.clientX : 0;
    var y = ev && typeof ev.clientY === 'number' ? ev.clientY : 0;
    if (ev && ev.currentTarget && ev.currentTarget.getBoundingClientRect && !ev.clientX && !ev.clientY) {
      var r = ev.currentTarget.getBoundingClientRect();
      x = r.left;
      y = r.bottom;
    }
    menu.open(x, y, entries, { tab: tab });
  }

  /* ---------------------------------------------------------------- wiring */

  window.addEventListener('resize', function () { fitTab(termActive()); });
  window.addEventListener('vorna:themechange', function () {
    var theme = terminalTheme();
    termSessions.forEach(function (t) { if (t.term) t.term.options.theme = theme; });
  });

  // The window's size changed: the active emulator fits it (a terminal that cannot fit
  // now fits on the next resize).
  function terminalFit() {
    try {
      var t = termActive();
      var fit = t && (t.fit || t.fitAddon);
      if (fit && typeof fit.fit === 'function') fit.fit();
    } catch (_) { /* see above */ }
  }

  WindowModules.publish('terminal', {
    initTerminal: initTerminal,
    connectTerminal: connectTerminal,
    loadTermPrefs: loadTermPrefs,
    disconnectTerminalAll: disconnectTerminalAll,
    terminalFit: terminalFit,
    termActive: termActive,
    newTerminal: newTerminal,
    termSendToSession: termSendToSession,
    showTerminalContextMenu: showTerminalContextMenu,
    termConnect: termConnect,
  });
})();
