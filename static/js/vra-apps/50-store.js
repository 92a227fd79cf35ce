  /* ------------------------------------------------------------------ the catalogue views */

  // The merged store list of every online source, and the selection among it. Every
  // text a catalogue sends is set with textContent; icons come only from the store
  // API's own icon route.
  var vraCasaAppsList = [];
  var vraCasaLoading = false;
  var vraCasaLoadedAt = 0;
  var vraCasaRefreshedAt = '';
  var vraCasaFromCache = false;
  var vraCasaSelectedId = '';
  // A change of the subscriptions while a load runs: that load started before it.
  var vraCasaReloadAfter = false;
  var vraCasaAsking = false;

  function node(tag, cls, textValue, attrs) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (textValue !== undefined && textValue !== null) n.textContent = String(textValue);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === true) n.setAttribute(k, '');
      else if (v !== undefined && v !== null && v !== false) n.setAttribute(k, String(v));
    });
    return n;
  }

  function vraAppsOnlineSourceKind(app) {
    if (str(app && app.sourceKey).trim()) return 'thirdparty';
    var id = str(app && app.sourceId);
    if (id.indexOf('vorna.') === 0) return 'vorna';
    if (id.indexOf('1panel.') === 0) return 'onepanel';
    return 'casaos';
  }
  function onlineName(app) { return str(app && app.name) || str(app && app.sourceId); }
  function onlineById(id) {
    for (var i = 0; i < vraCasaAppsList.length; i++) if (str(vraCasaAppsList[i].sourceId) === id) return vraCasaAppsList[i];
    return null;
  }
  // The installed application an online entry stands for, by its VRA ID.
  function vraAppsCasaInstalledApp(app) {
    if (!app) return null;
    var st = isObj(app.installedState) ? app.installedState : null;
    return (str(app.internalId) && byId(str(app.internalId))) || (st && str(st.id) && byId(str(st.id))) || null;
  }
  function onlineInstalled(app) { return !!app && (app.installed === true || !!vraAppsCasaInstalledApp(app)); }
  function archText(app) {
    var list = Array.isArray(app && app.architectures) ? app.architectures.map(str).filter(Boolean) : [];
    return list.length ? list.join(' / ') : '未声明';
  }
  function onlineIconURL(app) {
    var v = str(app && app.version);
    return API + '/casaos/apps/' + encodeURIComponent(str(app && app.sourceId)) + '/icon' + (v ? '?v=' + encodeURIComponent(v) : '');
  }
  function onlineIcon(app) {
    return node('img', 'vra-app-icon-img', null, { src: onlineIconURL(app), alt: '', loading: 'lazy', decoding: 'async', draggable: 'false' });
  }
  function byOnlineName(a, b) {
    var x = onlineName(a), y = onlineName(b);
    return collator ? collator.compare(x, y) : (x < y ? -1 : x > y ? 1 : 0);
  }

  // The compatible entries of one view; incompatible ones are in no view and no count.
  function onlineOf(view) {
    return vraCasaAppsList.filter(function (a) { return a.compatible !== false && vraAppsOnlineSourceKind(a) === view; });
  }
  function onlineShown(view, query) {
    var needle = str(query).toLowerCase();
    var all = onlineOf(view);
    if (!needle) return all;
    return all.filter(function (a) {
      return [a.sourceId, a.internalId, a.name, a.summary, a.introduction, a.category, a.version, a.author, a.developer,
        archText(a), a.compatibilityError].some(function (v) { return str(v).toLowerCase().indexOf(needle) >= 0; });
    });
  }
  function onlineBadge(view, query) {
    var shown = onlineShown(view, query);
    if (view !== 'thirdparty') return shown.length + ' 个应用';
    var keys = {};
    shown.forEach(function (a) { var k = str(a.sourceKey).trim(); if (k) keys[k] = true; });
    return shown.length + '应用/' + Object.keys(keys).length + '源';
  }
  function vraAppsCasaSourceStatus() {
    if (vraCasaLoading) return '正在加载';
    var parts = [vraCasaRefreshedAt ? '更新于 ' + when(vraCasaRefreshedAt) : '尚未加载'];
    if (vraCasaFromCache) parts.push('本地缓存');
    return parts.join(' · ');
  }

  // Merges a fresher record over the list entry with that source ID; the entry, or
  // the record itself when the list has none.
  function mergeOnline(full, id) {
    if (!isObj(full)) return onlineById(id);
    for (var i = 0; i < vraCasaAppsList.length; i++) {
      if (str(vraCasaAppsList[i].sourceId) === id) {
        vraCasaAppsList[i] = Object.assign({}, vraCasaAppsList[i], full, { sourceId: vraCasaAppsList[i].sourceId });
        return vraCasaAppsList[i];
      }
    }
    return full;
  }

  function vraCasaLoad(force) {
    if (vraCasaLoading || S.busy) return Promise.resolve(false);
    vraCasaLoading = true;
    vraCasaReloadAfter = false;
    if (isStoreView(S.view)) render();
    else renderControls();
    return Promise.resolve(force ? api('/casaos/refresh', 'POST', {}) : api('/casaos/apps')).then(function (data) {
      var d = isObj(data) ? data : {};
      vraCasaAppsList = (Array.isArray(d.apps) ? d.apps : []).filter(isObj).sort(byOnlineName);
      vraCasaRefreshedAt = str(d.refreshedAt);
      vraCasaFromCache = d.fromCache === true;
      vraCasaLoadedAt = Date.now();
      var warning = str(d.refreshWarning).trim();
      notice(warning, !!warning);
      return true;
    }, function (err) {
      if (err && err.sessionLost) return false;
      var message = str(err && err.message) || '在线应用加载失败';
      notice(message, true);
      if (force) Dialog.alert(message, '在线应用刷新失败', { host: host() });
      return false;
    }).then(function (ok) {
      vraCasaLoading = false;
      if (isStoreView(S.view)) render();
      else renderControls();
      if (vraCasaReloadAfter) return vraCasaLoad(true);
      return ok;
    });
  }

  /* --- list, cards and detail --- */

  function onlineEmpty(view, query) {
    var all = onlineOf(view.key);
    var t, hint, manage = false;
    if (vraCasaLoading) {
      t = '正在加载' + view.label; hint = '正在读取应用源数据';
    } else if (query && all.length) {
      t = '没有匹配的应用'; hint = '请更换搜索关键词';
    } else if (view.key === 'thirdparty' && !all.length) {
      t = '尚未添加订阅源'; hint = '点击「管理订阅」添加应用源地址后即可加载。'; manage = true;
    } else if (vraCasaLoadedAt) {
      t = view.label + '暂无可用应用'; hint = '当前源没有返回可显示的条目';
    } else {
      t = view.label + '暂不可用'; hint = '请点击刷新重试';
    }
    var box = node('div', 'vra-apps-empty');
    var art = node('span', 'vra-apps-empty-art');
    art.innerHTML = OUTLINE;
    box.appendChild(art);
    box.appendChild(node('p', 'vra-apps-empty-title', t));
    box.appendChild(node('p', 'vra-apps-empty-hint', hint));
    if (manage) box.appendChild(node('button', 'btn sm vra-apps-empty-manage', '管理订阅', { type: 'button', 'data-act': 'manage' }));
    return box;
  }

  function onlineCard(app) {
    var id = str(app.sourceId), name = onlineName(app);
    var card = node('article', 'vra-app-card vra-store-card' + (id === vraCasaSelectedId ? ' is-selected' : ''), null,
      { tabindex: '0', 'data-source-id': id, 'aria-disabled': S.busy ? 'true' : null });
    var icon = node('span', 'vra-app-icon');
    icon.appendChild(onlineIcon(app));
    card.appendChild(icon);
    var head = node('div', 'vra-app-head');
    var titles = node('div', 'vra-store-titles');
    titles.appendChild(node('span', 'vra-app-name', name, { title: name }));
    titles.appendChild(node('span', 'vra-store-author', str(app.author) || '在线应用'));
    head.appendChild(titles);
    head.appendChild(onlineInstalled(app) ? node('span', 'vra-app-chip is-running', '已安装')
      : node('button', 'btn sm vra-store-install', '安装', { type: 'button', 'data-act': 'install', disabled: S.busy }));
    card.appendChild(head);
    card.appendChild(node('p', 'vra-app-desc' + (str(app.summary) ? '' : ' is-muted'), str(app.summary) || '暂无应用说明'));
    var tags = node('div', 'vra-app-tags');
    if (str(app.category)) tags.appendChild(node('span', 'vra-app-tag', app.category));
    if (str(app.version)) tags.appendChild(node('span', 'vra-app-tag', 'v' + str(app.version)));
    tags.appendChild(node('span', 'vra-app-tag', archText(app)));
    card.appendChild(tags);
    return card;
  }

  // Swaps in what was drawn unless it is what is shown already: a redraw after a
  // detail read would otherwise swallow a click that is under way and the focus.
  function swapIn(target, fresh) {
    if (target.innerHTML === fresh.innerHTML) return false;
    target.textContent = '';
    while (fresh.firstChild) target.appendChild(fresh.firstChild);
    return true;
  }

  function vraAppsRenderOnlineList(list, view, query) {
    var shown = onlineShown(view.key, query);
    var fresh = document.createElement('div');
    if (!shown.length) {
      fresh.appendChild(onlineEmpty(view, query));
    } else {
      shown.forEach(function (a) { fresh.appendChild(onlineCard(a)); });
    }
    swapIn(list, fresh);
    if (!vraCasaSelectedId || vraCasaLoading) return;
    var sel = onlineById(vraCasaSelectedId);
    if (sel) vraAppsRenderOnlineDetail(sel);
    else closeDetail();
  }

  function vraAppsRenderOnlineDetail(app) {
    var detail = q('.vra-apps-detail');
    if (!detail) return;
    var name = onlineName(app), installed = onlineInstalled(app), bad = app.compatible === false;
    var panel = node('div', 'vra-apps-detail-panel', null, { role: 'dialog', 'aria-modal': 'true', 'aria-label': name });
    panel.appendChild(node('button', 'vra-apps-detail-close', '×', { type: 'button', 'aria-label': '关闭详情', title: '关闭' }));
    var head = node('div', 'vra-apps-detail-head');
    var icon = node('span', 'vra-app-icon');
    icon.appendChild(onlineIcon(app));
    head.appendChild(icon);
    head.appendChild(node('h3', 'vra-apps-detail-name', name));
    head.appendChild(node('span', 'vra-app-tag', viewOf(vraAppsOnlineSourceKind(app)).label));
    head.appendChild(node('span', 'vra-app-tag', str(app.category) || '未分类'));
    panel.appendChild(head);
    if (str(app.summary)) panel.appendChild(node('p', 'vra-apps-detail-desc', app.summary));
    if (str(app.introduction)) panel.appendChild(node('p', 'vra-apps-detail-desc vra-store-intro', app.introduction));
    var rows = node('dl', 'vra-apps-detail-rows');
    [['应用标识', app.sourceId], ['内部标识', app.internalId], ['版本', str(app.version) ? 'v' + str(app.version) : '未知'],
      ['分类', str(app.category) || '未分类'], ['作者', str(app.author) || str(app.developer) || '未知'], ['支持架构', archText(app)],
      ['安装状态', installed ? '已安装' : bad ? '不兼容' : '未安装']].forEach(function (r) {
      rows.appendChild(node('dt', '', r[0]));
      rows.appendChild(node('dd', '', str(r[1])));
    });
    panel.appendChild(rows);
    if (bad && str(app.compatibilityError)) panel.appendChild(node('p', 'vra-apps-detail-error', app.compatibilityError));
    var actions = node('div', 'vra-apps-detail-actions');
    if (installed) actions.appendChild(node('button', 'btn sm', '查看已安装', { type: 'button', 'data-act': 'installed', disabled: S.busy }));
    else if (bad) actions.appendChild(node('button', 'btn sm', '架构不兼容', { type: 'button', disabled: true }));
    else actions.appendChild(node('button', 'btn sm', '下载并安装', { type: 'button', 'data-act': 'install', disabled: S.busy }));
    panel.appendChild(actions);
    var fresh = document.createElement('div');
    fresh.appendChild(panel);
    var opening = detail.hidden;
    // A redraw keeps the focus in the panel.
    var focus = opening || detail.contains(document.activeElement);
    if (!swapIn(detail, fresh) && !opening) return;
    detail.hidden = false;
    if (focus) detail.querySelector('.vra-apps-detail-close').focus({ preventScroll: true });
  }

  function vraAppsLoadOnlineDetail(id) {
    return Promise.resolve(api('/casaos/apps/' + encodeURIComponent(id))).then(function (full) {
      return mergeOnline(full, id);
    }, function () { return onlineById(id); });
  }

  function vraAppsSelectOnline(id) {
    if (!onlineById(id)) return Promise.resolve();
    vraCasaSelectedId = id;
    S.selectedId = '';
    renderList();
    return vraAppsLoadOnlineDetail(id).then(function () {
      // The fresh record may change the counts too.
      if (vraCasaSelectedId === id && isStoreView(S.view)) render();
    });
  }

  // "查看已安装": the installed view, with the application selected when it is listed.
  function showInstalled(app) {
    var inst = vraAppsCasaInstalledApp(app);
    var id = inst ? inst.id : str(app && app.internalId);
    return Promise.resolve(vraAppsSetView('installed')).then(function () {
      if (id && byId(id)) select(id);
    });
  }

  function vraAppsOpenOnlineMenu(id, x, y) {
    var app = onlineById(id);
    if (!app) return;
    var menu = S.menu;
    menu.textContent = '';
    menu.appendChild(node('button', '', '应用详情', { type: 'button', role: 'menuitem', 'data-act': 'details' }));
    if (onlineInstalled(app)) menu.appendChild(node('button', '', '查看已安装', { type: 'button', role: 'menuitem', 'data-act': 'installed' }));
    else {
      menu.appendChild(node('button', '', '安装到应用中心',
        { type: 'button', role: 'menuitem', 'data-act': 'install', disabled: S.busy || app.compatible === false }));
    }
    showMenu(id, 'store', x, y);
  }

  function onlineAct(what, id) {
    var app = onlineById(str(id));
    if (!app) return undefined;
    if (what === 'details') return vraAppsSelectOnline(app.sourceId);
    if (what === 'installed') return showInstalled(app);
    if (what === 'install' && !S.busy) return vraAppsInstallOnline(app);
    return undefined;
  }

  // Pointer and keys on the online list (the listeners are the window's).
  function onlineListEvent(e) {
    if (e.type === 'click' && e.target.closest('[data-act="manage"]')) return vraAppsOpenAppSourcesDialog();
    var card = e.target.closest('.vra-store-card');
    if (!card) return undefined;
    var id = card.dataset.sourceId;
    switch (e.type) {
      case 'click':
        if (e.target.closest('[data-act="install"]')) return S.busy ? undefined : vraAppsInstallOnline(onlineById(id));
        return vraAppsSelectOnline(id);
      case 'dblclick':
        return S.busy || e.target.closest('button') ? undefined : vraAppsSelectOnline(id);
      case 'keydown':
        if (S.busy || e.target !== card) return undefined;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          return vraAppsSelectOnline(id);
        }
        if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
          e.preventDefault();
          var r = card.getBoundingClientRect();
          vraAppsOpenOnlineMenu(id, r.left + 24, r.top + 24);
        }
        return undefined;
      case 'contextmenu':
        e.preventDefault();
        if (!S.busy) vraAppsOpenOnlineMenu(id, e.clientX, e.clientY);
        return undefined;
      default:
        return undefined;
    }
  }

  /* --- installing --- */

  function installLines(app) {
    var kind = vraAppsOnlineSourceKind(app), label = viewOf(kind).label;
    var lines = [kind === 'vorna' || kind === 'thirdparty' ? '将从 ' + label + ' 下载 VRA 安装包，校验 SHA-256 后安装。'
      : '将从 ' + label + ' 下载并校验 Compose 配置，然后转换为 Vorna VRA 应用。'];
    if (kind === 'thirdparty') lines.push('该应用来自第三方订阅源，请确认来源可信。');
    lines.push('应用标识：' + str(app.internalId), '版本：' + (str(app.version) || '未知'));
    return lines;
  }

  function cannotInstall(app) {
    vraAppsActionError(new Error(str(app.compatibilityError) || '当前架构不支持该应用'), '无法安装');
  }

  function vraAppsInstallOnline(app) {
    if (!app || S.busy || vraCasaAsking) return Promise.resolve();
    if (onlineInstalled(app)) return showInstalled(app);
    if (app.compatible === false) return Promise.resolve(cannotInstall(app));
    var id = str(app.sourceId);
    vraCasaAsking = true;
    return vraAppsLoadOnlineDetail(id).then(function (fresh) {
      var cur = fresh || app;
      if (onlineInstalled(cur)) return showInstalled(cur);
      if (cur.compatible === false) return cannotInstall(cur);
      var name = onlineName(cur);
      return confirmPackage({ title: '安装在线应用', name: name, lines: installLines(cur), okText: '下载并安装' }).then(function (go) {
        vraCasaAsking = false;
        if (!go || S.busy) return undefined;
        setBusy('正在安装 ' + name);
        return Promise.resolve(api('/casaos/apps/' + encodeURIComponent(id) + '/install', 'POST', {})).then(function (res) {
          return afterOnlineInstall(res, id);
        });
      });
    }).catch(function (err) {
      if (S.busy) clearBusy();
      vraAppsActionError(err, '安装在线应用失败');
    }).then(function () {
      vraCasaAsking = false;
    });
  }

  // The credentials an install drew for the application (1Panel): the
  // answer is the only place they are ever shown, so they go into its dialog
  // as text and are kept nowhere.
  function credentialText(r) {
    var c = isObj(r.credentials) ? r.credentials : {};
    var lines = Object.keys(c).map(function (k) { return k + '：' + str(c[k]); });
    return lines.length ? '\n\n以下凭据只显示这一次，请妥善保存：\n' + lines.join('\n') : '';
  }

  function afterOnlineInstall(res, id) {
    var r = isObj(res) ? res : {};
    var state = isObj(r.state) && str(r.state.id) ? r.state : null;
    if (state) replaceRecord(state);
    var merged = mergeOnline(isObj(r.app) ? r.app : null, id);
    var appId = state ? str(state.id) : str(merged && merged.internalId);
    var warning = str(r.warning).trim();
    return loadInstalled(false, true).then(function () {
      vraAppsSetView('installed');
      if (appId && byId(appId)) select(appId);
      return ensureShortcut(byId(appId) || state).then(function () { return ''; }, function (err) {
        return '应用已安装，但桌面图标创建失败：' + (str(err && err.message) || '未知错误');
      });
    }).then(function (iconWarning) {
      clearBusy();
      if (iconWarning) {
        notice(iconWarning, true);
        // After the start warning, so that both stay readable.
        setTimeout(function () {
          notice((warning ? '应用已安装，但启动失败：' + warning + '\n' : '') + iconWarning, true);
          toast(iconWarning, 'error');
        }, 450);
      }
      var secrets = credentialText(r);
      if (warning) {
        notice('应用已安装，但启动失败：' + warning, true);
        Dialog.alert('应用文件已安装，但启动失败：\n' + warning + secrets, '应用启动异常', { host: host() });
        return;
      }
      if (!iconWarning) {
        notice('');
        toast('应用已安装');
      }
      if (secrets) Dialog.alert('应用已安装。' + secrets, '应用凭据', { host: host() });
    });
  }

  var store = {
    load: vraCasaLoad,
    loadedAt: function () { return vraCasaLoadedAt; },
    loading: function () { return vraCasaLoading; },
    count: function (view) { return onlineOf(view).length; },
    badge: onlineBadge,
    render: vraAppsRenderOnlineList,
    status: vraAppsCasaSourceStatus,
    listEvent: onlineListEvent,
    act: onlineAct,
    selected: function () { return vraCasaSelectedId; },
    deselect: function () { vraCasaSelectedId = ''; },
  };

  // After a change of the subscriptions: a fresh list of every source.
  function vraSourceSyncAppList() {
    vraCasaLoadedAt = 0;
    if (vraCasaLoading) vraCasaReloadAfter = true;
    else vraCasaLoad(true);
  }
