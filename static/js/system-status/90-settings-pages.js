/* Part of the system window's wrapper: the desktop settings pages (theme, wallpaper,
   icon set, the desktop cards of the settings page). */
  /* ------------------------------------------------------------------ desktop settings pages */

  (function (S) {
    var esc = S.esc;

    var THEMES = [
      ['system', '跟随系统', '根据浏览器外观偏好自动切换，并实时响应系统变化'],
      ['light', '浅色', '始终使用明亮、清晰的浅色配色'],
      ['dark', '深色', '始终使用现有深色配色，不受系统外观变化影响'],
      ['blue', '星空蓝', '以深蓝和星空蓝高亮为主，适合夜间使用'],
      ['pink', '猛男粉', '以明亮樱花粉、白色面板和高饱和玫红高亮为主，轻快有活力'],
      ['miku', '初音绿', '采用初音标志性的青绿主色、冰蓝高光和灰黑深色界面'],
      ['aurora', '极光回路', '以冷青极光与紫电高光交织，呈现科技感深色界面'],
      ['mikulight', '初音绿亮', '浅青绿界面，初音青绿配冰蓝高光'],
      ['hologram', '全息雾域', '以柔紫与冷蓝叠加，营造轻盈通透的全息雾感'],
      ['plasma', '等离子街区', '以熔橙和电紫碰撞出热烈鲜明的赛博夜景色调'],
      ['macaron', '马卡龙', '柠檬黄标题栏，配天空蓝、薄荷青、珊瑚橙和淡薰衣草紫'],
      ['bluescreen', '蓝屏幻梦', '以霓虹蓝紫和洋红点缀，重现复古屏幕的迷幻光晕'],
      ['glitch', '故障余温', '以警示红和电子青形成高反差，带有数字故障气息'],
      ['cyan', '天之青', '以清透天空青和白色面板为主的明亮浅色主题'],
      ['mistblue', '雾岭晨蓝', '以雾蓝、山影蓝和冷灰构成沉静克制的晨间色调'],
      ['harborlight', '港湾晚灯', '以深海蓝、潮汐青和暖橙灯火营造港湾暮色'],
      ['cloudblossom', '云樱晴空', '以晴空蓝、樱粉和淡紫构成轻盈明快的浅色界面'],
      ['acid', '酸性信号', '以荧光黄绿构成醒目信号色，锋利且富有未来感'],
    ];
    var ICON_SETS = [['v1', '经典图标', 'V1 图标套用'], ['v2', '新版图标', 'V2 图标套用'], ['v3', 'V3 图标', 'V3 图标套用'],
      ['v4', 'V4 图标', 'V4 图标套用'], ['v5', 'V5 图标', 'V5 图标套用'], ['v6', 'V6 图标', 'V6 图标套用']];
    var SETTINGS_DEFAULTS = { version: 1, desktop_icon_open_mode: 'double', app_icon_set: 'v2', guide_management_page: true,
      window_opacity_active: 1, window_opacity_inactive: 0.85 };
    var PRESETS = [5, 15, 30, 60, 120];

    function theme() { return window.VornaTheme || null; }
    function desk() { return window.Desktop || null; }
    function settingsService() { return window.VornaSettings || null; }
    function settings() {
      var s = settingsService();
      try { return s ? s.get() : Object.assign({}, SETTINGS_DEFAULTS); } catch (_) { return Object.assign({}, SETTINGS_DEFAULTS); }
    }
    function toastMsg(msg, kind) { if (typeof window.toast === 'function') window.toast(msg, kind); }
    function themeLabel(id) {
      for (var i = 0; i < THEMES.length; i++) if (THEMES[i][0] === id) return THEMES[i][1];
      return '深色';
    }
    function rerenderAll() { S.views().forEach(function (v) { S.renderShell(v); }); }
    function rerenderPages(main) {
      S.views().forEach(function (v) { if (v.main === main) S.renderCurrent(v); });
    }

    /* --- theme --- */

    var themePage = {
      id: 'mode', label: '主题样式', description: '选择基础主题、氛围主题或跟随系统外观', static: true,
      render: function () {
        var t = theme();
        var mode = t ? t.getMode() : 'dark';
        var resolved = t ? t.getResolvedTheme() : 'dark';
        var cards = THEMES.map(function (m) {
          var on = m[0] === mode;
          return '<button type="button" class="theme-option theme-preview-' + m[0] + (on ? ' active' : '') + '" aria-pressed="' + on +
            '" data-system-theme="' + m[0] + '"><span class="theme-option-swatch" aria-hidden="true"></span><span class="theme-option-label">' +
            esc(m[1]) + (on ? '<em class="theme-option-current">当前</em>' : '') + '</span><span class="theme-option-desc">' + esc(m[2]) + '</span></button>';
        }).join('');
        return S.statusStrip('当前设置', 'ok', '选择主题：' + themeLabel(mode) + '，当前生效：' + themeLabel(resolved)) +
          '<section class="system-card"><h3>主题样式</h3><p class="system-card-text">选择应用程序的主题样式，切换后立即生效并自动保存</p>' +
          '<div class="theme-option-grid">' + cards + '</div></section>';
      },
      onClick: function (view, ev, t) {
        var b = t.closest('[data-system-theme]');
        var svc = theme();
        if (!b || !svc) return;
        var id = b.getAttribute('data-system-theme');
        if (svc.getMode() === id) {
          S.renderShell(view);
          return;
        }
        svc.setMode(id);
      },
    };

    /* --- wallpaper --- */

    function wallpaperState() {
      var d = desk();
      var empty = { items: [], directory: '', scan: null, scanning: false, error: '', rotation_enabled: false, rotation_minutes: 30, last_rotated_at: '' };
      if (!d || typeof d.wallpaperState !== 'function') return empty;
      try { return d.wallpaperState() || empty; } catch (_) { return empty; }
    }
    function clampMinutes(v) {
      var n = Math.round(Number(v));
      if (!isFinite(n) || v === '' || v === null || v === undefined) return 30;
      return Math.min(1440, Math.max(1, n));
    }
    function summary(scan) {
      var s = scan || {};
      function n(k) { return Number(s[k]) || 0; }
      return '刷新完成：扫描 ' + n('scanned') + ' 个文件，新增 ' + n('added') + ' 张，复用 ' + n('reused') + ' 张缩略图，生成 ' +
        n('generated') + ' 张，移除 ' + n('removed') + ' 张，无效 ' + n('invalid') + ' 张。';
    }

    function wallpaperCard(w, selected) {
      var preview = w.thumbnail_error ? '' : (w.thumbnail_url || w.url || '');
      var details = [];
      if (w.source === 'user' && w.file_name) details.push(w.file_name);
      if (w.width && w.height) details.push(w.width + ' x ' + w.height);
      if (w.size) details.push(S.formatBytes(w.size));
      var state = selected ? '当前使用' : w.thumbnail_error ? '预览不可用' : '点击应用';
      return '<button type="button" class="system-wallpaper-option' + (selected ? ' active' : '') + '" data-system-wallpaper="' + esc(w.id) +
        '" aria-pressed="' + selected + '" title="' + esc(w.label) + '"><span class="system-wallpaper-preview' + (preview ? ' has-image' : '') + '">' +
        '<span class="system-wallpaper-placeholder" aria-hidden="true">▧</span>' +
        (preview ? '<img class="system-wallpaper-image" loading="lazy" alt="" src="' + esc(preview) + '">' : '') + '</span>' +
        '<span class="system-wallpaper-label">' + esc(w.label) + '</span><span class="system-wallpaper-details">' + esc(details.join(' · ')) +
        '</span><span class="system-wallpaper-state">' + state + '</span></button>';
    }

    function group(title, items, selected, empty) {
      return '<div class="system-wallpaper-group"><div class="system-wallpaper-group-head"><h4>' + esc(title) + '</h4><span>' + items.length +
        ' 张</span></div>' + (items.length ? '<div class="system-wallpaper-grid">' + items.map(function (w) { return wallpaperCard(w, w.id === selected); }).join('') +
        '</div>' : S.emptyState(empty[0], empty[1])) + '</div>';
    }

    var wallpaperPage = {
      id: 'wallpaper', label: '桌面背景', description: '选择桌面背景图片',
      enter: function () {
        var d = desk();
        if (d && !d.loaded && typeof d.load === 'function') d.load();
      },
      refresh: function (view) { runAction(view, 'refresh'); },
      render: function (view) {
        var st = wallpaperState();
        var d = desk();
        var items = Array.isArray(st.items) ? st.items : [];
        var builtins = items.filter(function (w) { return w.source !== 'user'; });
        var users = items.filter(function (w) { return w.source === 'user'; });
        var selected = d && typeof d.wallpaper === 'function' ? d.wallpaper() : '';
        var selectedItem = items.filter(function (w) { return w.id === selected; })[0];
        var currentUser = !!selectedItem && selectedItem.source === 'user';
        var scan = st.scan || {};
        var strip;
        if (st.scanning) strip = S.statusStrip('正在扫描用户壁纸', 'warn', '扫描完成后用户壁纸列表和缩略图会自动更新。');
        else if (st.error) strip = S.statusStrip('壁纸扫描失败', 'error', st.error);
        else strip = S.statusStrip('壁纸库可用', 'ok', '内置 ' + builtins.length + ' 张，用户 ' + users.length + ' 张' +
          (scan.scanned_at ? '，最近扫描 ' + S.formatDateTime(scan.scanned_at, scan.scanned_at) : ''));
        var busy = view.wallpaperActionBusy;
        var few = users.length < 2;
        function btn(action, label, busyLabel, disabled) {
          return '<button type="button" class="system-button" data-system-wallpaper-action="' + action + '"' + (disabled ? ' disabled' : '') + '>' +
            (busy === action || (action === 'refresh' && st.scanning) ? busyLabel : label) + '</button>';
        }
        var toolbar = '<div class="system-wallpaper-toolbar">' +
          btn('refresh', '刷新', '扫描中', st.scanning || busy === 'refresh') +
          btn('open', '打开目录', '打开中', busy === 'open') +
          btn('directory', '设置目录', '设置中', st.scanning || busy === 'directory') +
          btn('rotate', '立即轮换', '立即轮换', busy === 'rotate' || few || !currentUser) + '</div>';
        var counters = [['扫描文件', 'scanned'], ['新增', 'added'], ['复用缩略图', 'reused'], ['生成缩略图', 'generated'], ['清理', 'removed'], ['无效', 'invalid']]
          .map(function (c) { return '<span class="system-wallpaper-counter"><em>' + c[0] + '</em><strong>' + S.formatInteger(scan[c[1]] || 0) + '</strong></span>'; }).join('');
        var enabled = st.rotation_enabled === true;
        var minutes = clampMinutes(st.rotation_minutes);
        var badge = enabled ? (!few && currentUser ? '已开启' : '已暂停') : '已关闭';
        var note = few ? '至少需要 2 张用户壁纸才能启用定时随机轮换。'
          : enabled && !currentUser ? '当前为内置壁纸，自动轮换已暂停；选择用户壁纸后自动恢复。'
            : '轮换间隔支持 1 至 1440 分钟，将在用户壁纸之间随机切换。';
        var rotation = '<section class="system-card system-wallpaper-rotation"><div class="system-card-head"><h3>自动轮换</h3><span class="system-badge" data-system-rotation-badge="1">' +
          badge + '</span></div><p class="system-card-text">按设定间隔在用户壁纸之间定时随机切换。</p>' +
          '<label class="system-switch"><input type="checkbox" data-system-wallpaper-rotation="1"' + (enabled ? ' checked' : '') +
          (few && !enabled ? ' disabled' : '') + '><span>启用自动轮换</span><small>仅对用户壁纸生效，内置壁纸不参与。</small></label>' +
          '<div class="system-wallpaper-presets">' + PRESETS.map(function (m) {
            return '<button type="button" class="system-chip' + (m === minutes ? ' active' : '') + '" data-system-wallpaper-minutes="' + m + '"' +
              (few ? ' disabled' : '') + '>' + m + ' 分钟</button>';
          }).join('') + '</div>' +
          '<label class="system-wallpaper-custom">自定义间隔 <input type="number" min="1" max="1440" step="1" value="' + minutes +
          '" data-system-wallpaper-custom-minutes="1"' + (few ? ' disabled' : '') + '> 分钟</label>' +
          '<p class="system-note" data-system-rotation-note="1">' + note + '</p><p class="system-note">上次轮换：' +
          esc(st.last_rotated_at ? S.formatDateTime(st.last_rotated_at, st.last_rotated_at) : '尚未轮换') + '</p></section>';
        return strip +
          '<section class="system-card">' + group('内置壁纸', builtins, selected, ['暂无内置壁纸', '请检查程序资源文件。']) + '</section>' +
          '<section class="system-card">' + group('用户壁纸', users, selected, ['还没有用户壁纸', '把 JPG、PNG、GIF 或 WebP 图片放入壁纸目录，然后点击刷新。']) +
          '<p class="system-note">内置壁纸随程序提供；用户壁纸从目录自动扫描，缩略图只为用户壁纸生成。</p>' +
          (st.directory ? '<p class="system-note">当前目录：' + esc(st.directory) + '</p>' : '') +
          '<div class="system-wallpaper-counters">' + counters + '</div>' + toolbar +
          (view.wallpaperActionError ? '<p class="system-error" role="alert">操作失败' + esc(view.wallpaperActionError) + '</p>' : '') +
          '</section>' + rotation;
      },
      after: function (view, host) {
        Array.prototype.forEach.call(host.querySelectorAll('.system-wallpaper-image'), function (img) {
          img.addEventListener('error', function () {
            img.classList.add('failed');
            if (img.parentNode) img.parentNode.classList.remove('has-image');
          });
        });
      },
      onClick: function (view, ev, t) {
        var a = t.closest('[data-system-wallpaper-action]');
        if (a) {
          if (!a.disabled) runAction(view, a.getAttribute('data-system-wallpaper-action'));
          return;
        }
        var m = t.closest('[data-system-wallpaper-minutes]');
        if (m) {
          if (m.disabled) return;
          var st = wallpaperState();
          runAction(view, 'rotation', { enabled: st.rotation_enabled === true, minutes: clampMinutes(m.getAttribute('data-system-wallpaper-minutes')) });
          return;
        }
        var w = t.closest('[data-system-wallpaper]');
        var d = desk();
        if (w && d && typeof d.setWallpaper === 'function') {
          d.setWallpaper(w.getAttribute('data-system-wallpaper'));
          S.renderCurrent(view);
        }
      },
      onChange: function (view, ev, t) {
        var st = wallpaperState();
        if (t.matches('[data-system-wallpaper-rotation]')) {
          runAction(view, 'rotation', { enabled: t.checked === true, minutes: clampMinutes(st.rotation_minutes) });
        } else if (t.matches('[data-system-wallpaper-custom-minutes]')) {
          runAction(view, 'rotation', { enabled: st.rotation_enabled === true, minutes: clampMinutes(t.value) });
        }
      },
    };

    function chooseDirectory(view) {
      var picker = window.DirectoryPicker;
      if (!picker || typeof picker.open !== 'function') return Promise.reject(new Error('目录选择器不可用'));
      var st = wallpaperState();
      return Promise.resolve(picker.open({ path: st.directory, title: '选择用户壁纸目录' })).then(function (res) {
        if (!res || res.status === 'cancel' || res.status === 'cancelled' || res.cancelled) return null;
        if (res.status === 'error') throw new Error(res.message || '目录访问失败');
        var path = typeof res === 'string' ? res : res.path;
        if (!path) return null;
        return desk().setWallpaperDirectory(path).then(function (state) {
          toastMsg('壁纸目录已更新。' + summary(state && state.scan));
          return state;
        });
      }, function (err) { throw new Error((err && err.message) || '目录访问失败'); });
    }

    function runAction(view, name, args) {
      if (view.wallpaperActionBusy) return;
      var d = desk();
      view.wallpaperActionBusy = name;
      view.wallpaperActionError = '';
      S.renderCurrent(view);
      var work;
      try {
        if (!d) throw new Error('操作失败');
        if (name === 'refresh') {
          work = d.refreshWallpapers().then(function (state) { toastMsg(summary(state && state.scan)); });
        } else if (name === 'open') {
          work = d.openWallpaperDirectory();
        } else if (name === 'directory') {
          work = chooseDirectory(view);
        } else if (name === 'rotate') {
          work = Promise.resolve(d.rotateWallpaper(false));
        } else if (name === 'rotation') {
          work = Promise.resolve(d.setWallpaperRotation(args.enabled, args.minutes));
        } else {
          work = Promise.resolve();
        }
      } catch (e) {
        work = Promise.reject(e);
      }
      return Promise.resolve(work).then(null, function (err) {
        view.wallpaperActionError = (err && err.message) || '操作失败';
      }).then(function () {
        view.wallpaperActionBusy = '';
        if (view.active) S.renderCurrent(view);
      });
    }

    /* --- icon set and settings cards --- */

    function saveStatus() {
      var svc = settingsService();
      var err = svc && typeof svc.lastError === 'function' ? svc.lastError() : '';
      if (err) return '<p class="system-save-status is-error" data-system-settings-status="error">保存失败：' + esc(err) + '</p>';
      return '<p class="system-save-status" data-system-settings-status="saved">已自动保存</p>';
    }
    function setStatus(view, state, text) {
      if (!view.panel) return;
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-system-settings-status]'), function (el) {
        el.setAttribute('data-system-settings-status', state);
        el.classList.toggle('is-error', state === 'error');
        el.textContent = text;
      });
    }
    function opacityPercent(v) {
      var n = Number(v);
      if (!isFinite(n) || n === 0) n = 0.2;
      return Math.round(Math.min(1, Math.max(0.2, n)) * 100);
    }
    // Brings the controls in line with the service; the focused one only when asked.
    function syncControls(view, includeFocused) {
      if (!view.panel) return;
      var s = settings();
      var focused = document.activeElement;
      function skip(el) { return !includeFocused && el === focused; }
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-system-setting-app-icon-set]'), function (el) {
        if (skip(el)) return;
        var set = ICON_SETS.some(function (x) { return x[0] === s.app_icon_set; }) ? s.app_icon_set : 'v2';
        el.checked = el.value === set;
        if (el.parentNode) el.closest('label').classList.toggle('is-selected', el.checked);
      });
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-system-setting-icon-open-mode]'), function (el) {
        if (!skip(el)) el.checked = el.value === (s.desktop_icon_open_mode === 'single' ? 'single' : 'double');
      });
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-system-setting-opacity]'), function (el) {
        var pct = opacityPercent(s[el.getAttribute('data-system-setting-opacity')]);
        if (!skip(el)) el.value = String(pct);
        var out = el.closest('.system-opacity-row') && el.closest('.system-opacity-row').querySelector('output');
        if (out && !skip(el)) out.textContent = pct + '%';
      });
      Array.prototype.forEach.call(view.panel.querySelectorAll('[data-system-setting-guide-management-page]'), function (el) {
        if (!skip(el)) el.checked = s.guide_management_page !== false;
      });
    }
    function save(view, patch) {
      var svc = settingsService();
      if (!svc || typeof svc.update !== 'function') return;
      setStatus(view, 'pending', '正在保存…');
      Promise.resolve(svc.update(patch, { immediate: true })).then(function () {
        syncControls(view, false);
        setStatus(view, 'saved', '已自动保存');
      }, function (err) {
        syncControls(view, true);
        setStatus(view, 'error', '保存失败：' + ((err && err.message) || (svc.lastError && svc.lastError()) || '请稍后重试'));
      });
    }
    function flushSettings() {
      var svc = settingsService();
      if (svc && typeof svc.saveNow === 'function') {
        try { Promise.resolve(svc.saveNow('leave')).then(null, function () { /* reported by the service */ }); } catch (_) { /* nothing */ }
      }
    }

    var iconsPage = {
      id: 'icons', label: '系统图标', description: '选择应用图标套装和桌面图标打开方式', static: true,
      leave: flushSettings,
      render: function () {
        var s = settings();
        var set = ICON_SETS.some(function (x) { return x[0] === s.app_icon_set; }) ? s.app_icon_set : 'v2';
        var icons = window.AppIcons && typeof window.AppIcons.list === 'function' ? window.AppIcons.list() : [];
        var options = ICON_SETS.map(function (o) {
          var on = o[0] === set;
          var strip = icons.map(function (i) { return window.AppIcons.markup(i.id, 'system-app-icon-set-image', o[0]); }).join('');
          return '<label class="system-app-icon-set' + (on ? ' is-selected' : '') + '"><input type="radio" name="systemAppIconSet" value="' + o[0] +
            '" data-system-setting-app-icon-set="1"' + (on ? ' checked' : '') + '><span class="system-app-icon-set-label">' + esc(o[1]) +
            '</span><small>' + esc(o[2]) + '</small><span class="system-app-icon-set-strip">' + strip + '</span></label>';
        }).join('');
        return '<section class="system-card"><h3>系统图标套装</h3><p class="system-card-text">选择系统应用图标；所选套装未提供图片时会自动使用同名的 V1 图标。</p>' +
          saveStatus() + '<div role="radiogroup" aria-label="应用图标套用" class="system-app-icon-sets">' + options + '</div></section>';
      },
      onChange: function (view, ev, t) {
        if (!t.matches('[data-system-setting-app-icon-set]')) return;
        if (!ICON_SETS.some(function (x) { return x[0] === t.value; })) return;
        save(view, { app_icon_set: t.value });
      },
    };

    var settingsPage = {
      id: 'system', label: '系统设置', description: '设备名称、桌面图标打开方式、窗口透明度和引导管理页', static: true,
      load: function (view, force) { loadSystemHostname(view, force); },
      refresh: function (view) { loadSystemHostname(view, true); },
      leave: function (view) {
        discardUnsavedSystemHostname(view);
        flushSettings();
      },
      render: function (view) {
        var s = settings();
        var mode = s.desktop_icon_open_mode === 'single' ? 'single' : 'double';
        function radio(value, label) {
          return '<label class="system-radio"><input type="radio" name="systemIconOpenMode" value="' + value + '" data-system-setting-icon-open-mode="1"' +
            (mode === value ? ' checked' : '') + '><span>' + label + '</span></label>';
        }
        function slider(key, label) {
          var pct = opacityPercent(s[key]);
          return '<div class="system-opacity-row"><label>' + label + ' <output>' + pct + '%</output><input type="range" min="20" max="100" step="1" value="' + pct +
            '" data-system-setting-opacity="' + key + '" aria-label="' + label + '"></label><span class="system-opacity-scale"><span>20%</span><span>100%</span></span></div>';
        }
        return renderSystemHostnameCard(view) + '<section class="system-card"><h3>桌面图标打开方式</h3><p class="system-card-text">用于桌面和文件夹内图标，更改后立即生效并自动保存</p>' +
          '<div role="radiogroup" aria-label="桌面图标打开方式">' + radio('double', '双击打开') + radio('single', '单击打开') + '</div></section>' +
          '<section class="system-card"><h3>窗口透明度</h3>' + saveStatus() + slider('window_opacity_active', '焦点窗口透明度') +
          slider('window_opacity_inactive', '失焦窗口透明度') + '</section>' +
          '<section class="system-card"><h3>引导管理页</h3><label class="system-switch"><input type="checkbox" data-system-setting-guide-management-page="1"' +
          (s.guide_management_page !== false ? ' checked' : '') + '><span>引导管理页</span><small>当访问没有服务的页面时，提示管理入口</small></label></section>' +
          '<section class="system-card"><h3>账户与安全</h3><p class="system-card-text">修改登录后台使用的管理密码和后台访问路径</p>' +
          '<div class="system-card-actions"><button type="button" class="btn sm" data-system-account="password">修改管理密码</button>' +
          '<button type="button" class="btn ghost sm" data-system-account="admin-path">修改后台访问路径</button></div></section>';
      },
      onKeyDown: function (view, ev, t) { hostnameCardEvents.onKeyDown(view, ev, t); },
      onClick: function (view, ev, t) {
        if (hostnameCardEvents.onClick(view, ev, t)) return;
        var b = t.closest('[data-system-account]');
        if (!b) return;
        var fn = b.getAttribute('data-system-account') === 'password' ? window.showChangePwd : window.showChangeAdminPath;
        if (typeof fn === 'function') fn();
      },
      onInput: function (view, ev, t) {
        if (hostnameCardEvents.onInput(view, ev, t)) return;
        if (!t.matches('[data-system-setting-opacity]')) return;
        var n = Math.round(Number(t.value));
        var pct = isFinite(n) ? Math.min(100, Math.max(20, n)) : 20;
        var out = t.closest('.system-opacity-row') && t.closest('.system-opacity-row').querySelector('output');
        if (out) out.textContent = pct + '%';
        var patch = {};
        patch[t.getAttribute('data-system-setting-opacity')] = pct / 100;
        var svc = settingsService();
        if (svc) svc.update(patch, { previewOnly: true });
        setStatus(view, 'pending', '正在预览，松开滑块后自动保存');
      },
      onChange: function (view, ev, t) {
        if (t.matches('[data-system-setting-opacity]')) {
          var n = Math.round(Number(t.value));
          var patch = {};
          patch[t.getAttribute('data-system-setting-opacity')] = (isFinite(n) ? Math.min(100, Math.max(20, n)) : 20) / 100;
          save(view, patch);
        } else if (t.matches('[data-system-setting-icon-open-mode]')) {
          if (t.value === 'double' || t.value === 'single') save(view, { desktop_icon_open_mode: t.value });
        } else if (t.matches('[data-system-setting-guide-management-page]')) {
          save(view, { guide_management_page: t.checked === true });
        }
      },
    };

    var GLYPH = function (body) {
      return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' + body + '</svg>';
    };
    S.register({ id: 'theme', label: '主题样式', order: 60, icon: GLYPH('<circle cx="12" cy="12" r="8"/><path d="M12 4a8 8 0 0 0 0 16z"/>'), pages: [themePage] });
    S.register({ id: 'appearance', label: '桌面背景', order: 61, icon: GLYPH('<rect x="3.5" y="5" width="17" height="14" rx="2"/><path d="M4 16l5-5 4 4 3-3 4 4"/>'), pages: [wallpaperPage] });
    S.register({ id: 'app-icons', label: '系统图标', order: 62, icon: GLYPH('<rect x="4" y="4" width="7" height="7" rx="1.6"/><rect x="13" y="4" width="7" height="7" rx="1.6"/><rect x="4" y="13" width="7" height="7" rx="1.6"/><rect x="13" y="13" width="7" height="7" rx="1.6"/>'), pages: [iconsPage] });
    S.register({ id: 'settings', label: '系统设置', order: 70, icon: GLYPH('<circle cx="12" cy="12" r="3"/><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1"/>'), pages: [settingsPage] });

    // One folder check for every window that shows the wallpaper page.
    S.onAfterRender(function () {
      var d = desk();
      if (!d || typeof d.startWallpaperWatch !== 'function') return;
      var showing = S.views().some(function (v) { return v.main === 'appearance' && v.sub === 'wallpaper'; });
      if (showing) d.startWallpaperWatch();
      else d.stopWallpaperWatch();
    });

    window.addEventListener('vorna:themechange', rerenderAll);
    window.addEventListener('desktop:wallpapers', function (ev) {
      var detail = ev.detail || {};
      var shown = S.views().some(function (v) { return v.main === 'appearance'; });
      if (!shown) return;
      if (detail.reason === 'watch') toastMsg('检测到用户壁纸目录变化，' + summary(detail.state && detail.state.scan));
      rerenderPages('appearance');
    });
    window.addEventListener('desktop:change', function () { rerenderPages('appearance'); });
    window.addEventListener('vorna:settingschange', function (ev) {
      var detail = ev.detail || {};
      S.views().forEach(function (v) {
        if (v.main !== 'settings' && v.main !== 'app-icons') return;
        if (detail.reason === 'error') {
          syncControls(v, true);
          setStatus(v, 'error', '保存失败：' + (detail.error && detail.error.message ? detail.error.message : detail.error || '请稍后重试'));
        } else if (detail.reason === 'saved') {
          syncControls(v, false);
          setStatus(v, 'saved', '已自动保存');
        }
      });
    });
  })(SystemWindow);
