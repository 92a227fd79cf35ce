  /* Part of the system window's wrapper: the device-name card at the top of the settings
     page "系统设置". Only the answer of the latest read is applied; the input keeps letters,
     digits and hyphens only; an unsaved draft is dropped when the page is left. */

  var HOSTNAME_PATTERN = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
  var HOSTNAME_FAILURES = {
    403: '权限不足，无法修改系统设备名称。',
    501: '当前平台不支持修改系统设备名称。',
    400: '设备名称格式无效。',
  };

  function hostnameState(view) {
    if (!view.hostname) view.hostname = { status: null, draft: '', loading: false, saving: false, error: '', notice: '', loaded: false, pending: null, request: 0 };
    return view.hostname;
  }
  function hostnameOnScreen(view) { return view.active && view.main === 'settings' && view.sub === 'system'; }

  // Only this card changes: drawing the whole page again would take away what the
  // page's other cards hold at that moment (a slider being dragged, a button the user
  // is about to press). The input keeps its focus and caret.
  function renderHostnameCard(view) {
    if (!hostnameOnScreen(view)) return;
    var old = view.panel && view.panel.querySelector('.system-page [data-hostname-card]');
    if (!old) {
      SystemWindow.renderCurrent(view);
      return;
    }
    var a = document.activeElement;
    var focused = a && old.contains(a) && a.matches('[data-hostname-input]');
    var caret = focused ? [a.selectionStart, a.selectionEnd] : null;
    var tmp = document.createElement('div');
    tmp.innerHTML = renderSystemHostnameCard(view);
    var next = tmp.firstElementChild;
    if (!next) return;
    old.replaceWith(next);
    var input = focused && next.querySelector('[data-hostname-input]');
    if (input) {
      input.focus();
      try { input.setSelectionRange(caret[0], caret[1]); } catch (_) { /* not a text input */ }
    }
  }
  function hostnameMax(s) { return s && s.max_length ? s.max_length : 63; }

  function normalizeSystemHostnameStatus(a, prev) {
    var x = a && typeof a === 'object' ? a : {};
    var p = prev || null;
    var max = typeof x.max_length === 'number' && isFinite(x.max_length) ? Math.min(63, Math.max(1, Math.round(x.max_length)))
      : p ? p.max_length : 63;
    var name = typeof x.hostname === 'string' && x.hostname ? x.hostname : p && p.hostname ? p.hostname : '不可用';
    return { hostname: name, supported: x.supported === true, reason: typeof x.reason === 'string' ? x.reason : '',
      requires_restart: x.requires_restart === true, max_length: max };
  }

  function loadSystemHostname(view, force) {
    var st = hostnameState(view);
    if (st.pending) return st.pending;
    if (st.status && !force) return Promise.resolve(st.status);
    var n = ++st.request;
    st.loading = true;
    st.error = '';
    renderHostnameCard(view);
    st.pending = api('/system/hostname').then(function (a) {
      if (n !== st.request) return;
      st.status = normalizeSystemHostnameStatus(a, st.status);
      st.draft = st.status.hostname;
      st.loaded = true;
    }, function (err) {
      if (n !== st.request) return;
      st.error = (err && err.message) || '读取系统设备名称失败';
    }).then(function () {
      if (n !== st.request) return;
      st.loading = false;
      st.pending = null;
      renderHostnameCard(view);
    });
    return st.pending;
  }

  function hostnameHead() {
    return '<div class="system-card-head"><div><h3>设备名称</h3></div></div>';
  }

  function renderSystemHostnameCard(view) {
    var st = hostnameState(view);
    var s = st.status;
    if (!s && st.loading) return '<section class="system-card" data-hostname-card="loading">' + hostnameHead() + note('正在读取当前系统设备名称...') + '</section>';
    if (!s && st.error) {
      return '<section class="system-card" data-hostname-card="error">' + hostnameHead() + '<p class="system-error" role="alert">' + esc(st.error) +
        '</p><button type="button" class="system-button" data-hostname-retry="1">重试</button></section>';
    }
    if (!s || !s.supported) return '<section class="system-card" data-hostname-card="unsupported">' + hostnameHead() + note('当前平台不支持修改系统设备名称。') + '</section>';
    var msg = st.error ? '<p class="system-error" role="alert" data-hostname-message="error">' + esc(st.error) + '</p>'
      : st.notice ? '<p class="system-success" role="status" data-hostname-message="notice">' + esc(st.notice) + '</p>' : '';
    return '<section class="system-card" data-hostname-card="editor">' + hostnameHead() +
      '<div class="system-field-row"><input type="text" data-hostname-input="1" maxlength="' + hostnameMax(s) + '" autocomplete="off" autocapitalize="off"' +
      ' autocorrect="off" spellcheck="false" aria-label="设备名称" title="仅支持英文字母、数字和连字符，不能以连字符开头或结尾" placeholder="输入设备名称" value="' +
      esc(st.draft) + '"' + (st.saving ? ' disabled' : '') + (st.error ? ' aria-invalid="true"' : '') + '>' +
      '<button type="button" class="system-button primary" data-hostname-save="1"' + (st.saving || !st.draft.trim() ? ' disabled' : '') + '>' +
      (st.saving ? '保存中...' : '保存') + '</button></div>' + msg + '</section>';
  }

  // Drops every character but A-Z, a-z, 0-9 and "-", keeping the caret among the kept ones.
  function handleSystemHostnameInput(view, input) {
    var st = hostnameState(view);
    var raw = String(input.value || '');
    var caret = typeof input.selectionStart === 'number' ? input.selectionStart : raw.length;
    var clean = raw.replace(/[^A-Za-z0-9-]/g, '');
    if (clean !== raw) {
      var before = raw.slice(0, caret).replace(/[^A-Za-z0-9-]/g, '').length;
      input.value = clean;
      try { input.setSelectionRange(before, before); } catch (_) { /* not focused */ }
    }
    st.draft = clean;
    var hadMessage = st.error || st.notice;
    st.error = '';
    st.notice = '';
    if (hadMessage && view.panel) {
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-hostname-message]'), function (el) { el.remove(); });
      input.removeAttribute('aria-invalid');
    }
    var b = view.panel && view.panel.querySelector('[data-hostname-save]');
    if (b) b.disabled = st.saving || !clean.trim();
  }

  function systemHostnameValidation(name, max) {
    if (!name) return '请输入设备名称。';
    if (name.length > max) return '设备名称不能超过 ' + max + ' 个字符。';
    if (!HOSTNAME_PATTERN.test(name)) return '设备名称只能包含英文字母、数字和连字符，并且必须以字母或数字开头和结尾。';
    return '';
  }

  function confirmHostname(view, from, to, restartText) {
    if (window.Dialog && typeof Dialog.confirm === 'function') {
      return Dialog.confirm('确定要把设备名称从“' + from + '”修改为“' + to + '”吗？\n\n' + restartText,
        { host: dialogHost(view), title: '修改系统设备名称', okText: '确认修改', danger: true });
    }
    return Promise.resolve(window.confirm('确定修改系统设备名称吗？\n\n' + restartText));
  }

  function submitSystemHostname(view) {
    var st = hostnameState(view);
    var s = st.status;
    if (!s || !s.supported || st.saving) return Promise.resolve(false);
    var name = String(st.draft || '').trim();
    var bad = systemHostnameValidation(name, hostnameMax(s));
    if (bad) {
      st.error = bad;
      st.notice = '';
      renderHostnameCard(view);
      return Promise.resolve(false);
    }
    if (name.toLowerCase() === String(s.hostname || '').trim().toLowerCase()) {
      st.notice = '设备名称没有变化。';
      st.error = '';
      renderHostnameCard(view);
      return Promise.resolve(false);
    }
    var restartText = s.requires_restart ? '修改 Windows 设备名称后需要重启系统才会正式生效。' : '修改后会立即应用到当前系统。';
    return Promise.resolve(confirmHostname(view, s.hostname, name, restartText)).then(function (ok) {
      if (!ok || st.saving || !st.status || !st.status.supported) return false;
      st.saving = true;
      st.error = '';
      st.notice = '';
      renderHostnameCard(view);
      return api('/system/hostname', 'POST', { hostname: name }).then(function (a) {
        var next = normalizeSystemHostnameStatus(a, s);
        if (next.requires_restart) {
          next.hostname = s.hostname;
          st.draft = s.hostname;
          st.notice = '设备名称已提交，重启系统后生效。';
        } else {
          st.draft = next.hostname;
          st.notice = '系统设备名称已更新。';
          requestData('overview', true);
        }
        st.status = next;
      }, function (err) {
        var m = err && err.message;
        st.error = HOSTNAME_FAILURES[err && err.status] || (m ? '修改失败：' + m : '修改系统设备名称失败。');
      }).then(function () {
        st.saving = false;
        renderHostnameCard(view);
        return true;
      });
    });
  }

  // Leaving the page drops an unsaved draft (not while a read or a save runs).
  function discardUnsavedSystemHostname(view) {
    var st = view.hostname;
    if (!st || st.loading || st.saving || st.pending) return;
    st.draft = st.status ? st.status.hostname : '';
    st.error = '';
  }

  var hostnameCardEvents = {
    onClick: function (view, ev, t) {
      if (t.closest('[data-hostname-retry]')) { loadSystemHostname(view, true); return true; }
      if (t.closest('[data-hostname-save]')) { submitSystemHostname(view); return true; }
      return false;
    },
    onInput: function (view, ev, t) {
      if (!t.matches('[data-hostname-input]')) return false;
      handleSystemHostnameInput(view, t);
      return true;
    },
    onKeyDown: function (view, ev, t) {
      if (!t.matches('[data-hostname-input]') || ev.key !== 'Enter' || ev.isComposing) return false;
      ev.preventDefault();
      submitSystemHostname(view);
      return true;
    },
  };
