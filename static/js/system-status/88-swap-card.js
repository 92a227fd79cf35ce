  /* Part of the system window's wrapper: the system swap card of the settings page
     "其他设置". Its reads carry request numbers (a late answer is dropped); a change runs
     only when no save is running and the status did not change while the confirmation
     was open. */

  var SWAP_REASONS = [
    [/root/, 'Vorna 需要以 root 权限运行，才能修改系统 Swap。'],
    [/container/, '当前运行在容器内，无法修改宿主机的系统 Swap。'],
    [/multiple active/, '系统同时启用了多个 Swap，当前仅支持整体启停，无法安全调整容量。'],
    [/multiple swap entries/, '系统配置了多个 Swap 项，当前仅支持整体启停，无法安全调整容量。'],
    [/not a resizable file|not a resizeable file/, '当前系统 Swap 不是可安全重建的 Swap 文件，因此仅支持启停。'],
    [/mkswap/, '系统缺少 mkswap，当前只能启停已有 Swap，不能调整容量。'],
    [/fallocate|\bdd\b/, '系统缺少创建 Swap 文件所需的 fallocate 或 dd。'],
    [/swapon|swapoff/, '系统缺少 swapon 或 swapoff，无法执行 Swap 操作。'],
  ];
  var SWAP_FAILURES = {
    403: '权限不足，无法修改系统 Swap。请确认 Vorna 以 root 权限运行。',
    409: '当前系统 Swap 是分区或包含多个 Swap 项，无法安全调整容量；仍可启用或关闭系统 Swap。',
    501: '当前平台不支持系统 Swap 管理，此功能仅适用于 Linux。',
    400: '系统 Swap 设置无效，请检查容量后重试。',
  };

  function swapReasonText(reason) {
    var r = String(reason || '');
    var l = r.toLowerCase();
    for (var i = 0; i < SWAP_REASONS.length; i++) if (SWAP_REASONS[i][0].test(l)) return SWAP_REASONS[i][1];
    return r;
  }

  function normaliseSwap(a, prev) {
    var x = a && typeof a === 'object' ? a : {};
    var p = prev || {};
    var min = num(x.min_size_mb) > 0 ? Math.round(num(x.min_size_mb)) : p.min_size_mb || 64;
    var maxRaw = Math.round(num(x.max_size_mb));
    var paths = Array.isArray(x.paths) ? x.paths.map(function (s) { return String(s || '').trim(); }).filter(function (s, i, all) { return s && all.indexOf(s) === i; }) : null;
    return {
      supported: x.supported === true, can_toggle: x.can_toggle === true, can_resize: x.can_resize === true,
      configured: x.configured === true, enabled: x.enabled === true,
      reason: typeof x.reason === 'string' ? x.reason : '',
      total: has(x.total) ? num(x.total) : undefined, used: has(x.used) ? num(x.used) : undefined,
      size_mb: has(x.size_mb) && num(x.size_mb) >= 0 ? Math.round(num(x.size_mb)) : 0,
      min_size_mb: min,
      max_size_mb: isFinite(maxRaw) && maxRaw >= min ? maxRaw : p.max_size_mb || 1048576,
      path: typeof x.path === 'string' && x.path ? x.path : p.path || '/swapfile',
      type: typeof x.type === 'string' && x.type.trim() ? x.type.trim() : p.type || '',
      paths: paths && paths.length ? paths : p.paths || [],
    };
  }

  function swapState(view) {
    if (!view.swap) view.swap = { status: null, draftEnabled: false, draftSize: '', loading: false, saving: false, loaded: false, error: '', notice: '', pending: null, seq: 0 };
    return view.swap;
  }
  function defaultSize(s) {
    if (s.size_mb > 0) return String(s.size_mb);
    if (s.can_resize) return String(Math.min(s.max_size_mb, Math.max(s.min_size_mb, 2048)));
    return '';
  }
  function swapOnScreen(view) { return view.active && view.main === 'settings' && view.sub === 'other'; }

  function loadSystemSwap(view, force) {
    var st = swapState(view);
    if (st.pending) return st.pending;
    if (st.status && !force) return Promise.resolve(st.status);
    var n = ++st.seq;
    st.loading = true;
    st.error = '';
    if (swapOnScreen(view)) SystemWindow.renderCurrent(view);
    st.pending = api('/system/swap').then(function (a) {
      if (n !== st.seq) return;
      st.status = normaliseSwap(a, null);
      st.draftEnabled = st.status.enabled;
      st.draftSize = defaultSize(st.status);
      st.loaded = true;
    }, function (err) {
      if (n !== st.seq) return;
      st.error = (err && err.message) || '读取系统 Swap 状态失败。';
    }).then(function () {
      if (n !== st.seq) return;
      st.loading = false;
      st.pending = null;
      if (swapOnScreen(view)) SystemWindow.renderCurrent(view);
    });
    return st.pending;
  }

  function sizeChanges(st) {
    var s = st.status;
    return st.draftEnabled && s.can_resize && Math.round(Number(st.draftSize)) !== s.size_mb;
  }
  function hasChanges(st) { return st.draftEnabled !== st.status.enabled || sizeChanges(st); }

  function submitLabel(st) {
    if (st.saving) return '正在应用...';
    if (!st.draftEnabled) return '停止并禁用';
    if (!st.status.enabled) return '启用系统 Swap';
    if (sizeChanges(st)) return '调整并重新启用';
    return '保存更改';
  }

  function typeText(t) {
    if (!t) return '未设置';
    return t === 'file' ? 'Swap 文件' : t === 'partition' ? 'Swap 分区' : t === 'unknown' ? '未知' : t;
  }

  function swapHead(sub, badgeHtml) {
    return '<div class="system-card-head"><div><h3>系统 Swap</h3><p class="system-card-text">' + esc(sub) + '</p></div>' + (badgeHtml || '') + '</div>';
  }

  function renderSwapCard(view) {
    var st = swapState(view);
    var s = st.status;
    if (!s && st.loading) return '<section class="system-card" data-swap-card="loading">' + swapHead('正在读取当前 Swap 状态...') + '</section>';
    if (!s && st.error) {
      return '<section class="system-card" data-swap-card="error">' + swapHead('无法读取当前系统 Swap 状态。') + '<p class="system-error" role="alert">' + esc(st.error) +
        '</p><button type="button" class="system-button" data-swap-retry="1">重试</button></section>';
    }
    if (!s || !s.supported) {
      var why = s && s.reason ? swapReasonText(s.reason) : '当前平台不支持系统 Swap 管理。';
      return '<section class="system-card" data-swap-card="unsupported">' + swapHead('仅 Linux 支持直接启停和调整系统 Swap。', badge('不可用', 'warn')) +
        '<p class="system-note" data-swap-reason="1">' + esc(why) + '</p></section>';
    }
    var stBadge = s.enabled ? badge('已启用', 'on') : s.configured ? badge('已关闭', 'off') : badge('未设置', 'warn');
    var msg = st.error ? '<p class="system-error" role="alert" data-swap-error="1">' + esc(st.error) + '</p>'
      : st.notice ? statusLine(st.notice, 'ok') : '';
    var reason = !s.can_toggle && s.reason ? '<p class="system-note" data-swap-reason="1">' + esc(swapReasonText(s.reason)) + '</p>' : '';
    var size = s.size_mb > 0 ? fmtInteger(s.size_mb) + ' MB' : s.configured ? '未知' : '未设置';
    var where = s.configured ? chips(s.paths.length ? s.paths : [s.path], '未设置', true)
      : '<span>未设置系统 Swap；首次启用时使用 <code>/swapfile</code>。</span>';
    var controls = '';
    if (s.can_toggle) {
      var sizeDisabled = st.saving || !s.can_resize || !st.draftEnabled;
      controls = '<label class="system-switch"><input type="checkbox" data-swap-switch="1"' + (st.draftEnabled ? ' checked' : '') + (st.saving ? ' disabled' : '') +
        '><span>启用系统 Swap</span><small>直接控制系统 swapon / swapoff，并同步启动配置。</small></label>' +
        '<label class="system-field"><span>调整容量</span><span class="system-field-row"><input type="number" data-swap-size="1" min="' + s.min_size_mb + '" max="' + s.max_size_mb +
        '" step="1" value="' + esc(st.draftSize) + '"' + (sizeDisabled ? ' disabled' : '') + '> MB</span></label>' +
        '<button type="button" class="system-button primary" data-swap-submit="1"' + (st.saving || !hasChanges(st) ? ' disabled' : '') + '>' + esc(submitLabel(st)) + '</button>';
    }
    var closing = s.can_resize ? '容量范围为 ' + s.min_size_mb + ' MB 至 ' + s.max_size_mb + ' MB；调整时会在原路径重建 Swap 文件并重新启用。'
      : '当前系统 Swap 仅支持启停' + (s.reason ? '：' + swapReasonText(s.reason) : '。');
    return '<section class="system-card" data-swap-card="supported">' + swapHead('直接启停并调整当前 Linux 系统 Swap。', stBadge) + msg + reason +
      infoGrid([['当前容量', size], ['已使用', fmtBytes(s.used)], ['系统总量', fmtBytes(s.total)], ['类型', typeText(s.type)]]) +
      infoGrid([{ label: '当前路径', html: where }]) + '<div class="system-swap-controls">' + controls + '</div>' + note(closing) + '</section>';
  }

  function confirmBox(view, message, title, okText) {
    if (window.Dialog && typeof Dialog.confirm === 'function') {
      return Dialog.confirm(message, { host: dialogHost(view), title: title, okText: okText, danger: true });
    }
    return Promise.resolve(window.confirm(message));
  }

  function submitSwap(view) {
    var st = swapState(view);
    var s = st.status;
    if (!s || !s.supported || !s.can_toggle || st.saving) return Promise.resolve(false);
    var resizing = st.draftEnabled && s.can_resize;
    var size = Math.round(Number(st.draftSize));
    if (resizing) {
      var raw = String(st.draftSize).trim();
      var bad = !raw ? '请输入系统 Swap 容量。' : !/^[0-9]+$/.test(raw) ? '系统 Swap 容量必须是整数。'
        : size < s.min_size_mb ? '系统 Swap 容量不能小于 ' + s.min_size_mb + ' MB。' : size > s.max_size_mb ? '系统 Swap 容量不能大于 ' + s.max_size_mb + ' MB。' : '';
      if (bad) {
        st.error = bad;
        st.notice = '';
        SystemWindow.renderCurrent(view);
        return Promise.resolve(false);
      }
    }
    if (!hasChanges(st)) {
      st.notice = '系统 Swap 设置没有变化。';
      st.error = '';
      SystemWindow.renderCurrent(view);
      return Promise.resolve(false);
    }
    var turningOff = !st.draftEnabled;
    var resize = sizeChanges(st);
    var ask = Promise.resolve(true);
    if (s.enabled && turningOff) {
      ask = confirmBox(view, '停止系统 Swap 并禁用 /etc/fstab 中对应的启动项。Swap 文件不会被删除。\n\n系统内存压力较大时，关闭 Swap 可能导致内存不足。确认继续吗？', '停止系统 Swap', '确认停止');
    } else if (s.enabled && resize) {
      ask = confirmBox(view, '调整容量会短暂停止当前系统 Swap，并在原路径 ' + (s.path || '/swapfile') + ' 重建为 ' + size + ' MB 后重新启用。\n\n期间系统无法使用 Swap，确认继续吗？',
        '调整系统 Swap', '确认调整');
    }
    return Promise.resolve(ask).then(function (ok) {
      if (!ok || st.saving || st.status !== s) return false;
      st.saving = true;
      st.error = '';
      st.notice = '';
      SystemWindow.renderCurrent(view);
      var body = { enabled: st.draftEnabled };
      if (resize) body.size_mb = size;
      return api('/system/swap', 'POST', body).then(function (a) {
        st.status = normaliseSwap(a, s);
        st.draftEnabled = st.status.enabled;
        st.draftSize = defaultSize(st.status);
        st.notice = turningOff ? '系统 Swap 已停止，并已禁用对应的启动项。' : resize ? '系统 Swap 容量已调整并重新启用。' : '系统 Swap 已启用。';
        requestData('metrics', true);
        requestData('overview', true);
      }, function (err) {
        var m = err && err.message;
        st.error = SWAP_FAILURES[err && err.status] || (m ? '修改系统 Swap 失败：' + m : '修改系统 Swap 失败。');
      }).then(function () {
        st.saving = false;
        if (view.active) SystemWindow.renderCurrent(view);
        return true;
      });
    });
  }

  var otherSettingsPage = {
    id: 'other', label: '其他设置', description: '系统 Swap', static: true,
    load: function (view, force) { loadSystemSwap(view, force); },
    render: renderSwapCard,
    onClick: function (view, ev, t) {
      if (t.closest('[data-swap-retry]')) return loadSystemSwap(view, true);
      if (t.closest('[data-swap-submit]')) return submitSwap(view);
      return undefined;
    },
    onChange: function (view, ev, t) {
      if (!t.matches('[data-swap-switch]')) return;
      var st = swapState(view);
      st.draftEnabled = t.checked === true;
      st.error = '';
      st.notice = '';
      SystemWindow.renderCurrent(view);
    },
    onInput: function (view, ev, t) {
      if (!t.matches('[data-swap-size]')) return;
      var st = swapState(view);
      st.draftSize = t.value;
      st.error = '';
      st.notice = '';
      var b = view.panel.querySelector('[data-swap-submit]');
      if (b && st.status) {
        b.disabled = st.saving || !hasChanges(st);
        b.textContent = submitLabel(st);
      }
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-swap-error]'), function (el) { el.remove(); });
    },
    onKeyDown: function (view, ev, t) {
      if (t.matches('[data-swap-size]') && ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        submitSwap(view);
      }
    },
  };
