/* Vorna built-in applications: registers the ten applications of the desktop with
   AppRegistry. Each becomes a desktop icon, a start-menu row and a launch target; its
   icon menu offers one refresh action of its module (named in the window table),
   enabled while its window is open and run only when the module's page script defines it. */
(function () {
  'use strict';

  var APPS = [
    ['fnos-apps', '肥牛应用', '发现并打开 fnOS 应用', 90, '#0ea5e9', [1080, 720, 660, 440], '刷新应用列表'],
    ['vra-apps', '应用中心', '安装、运行和管理 Vorna 应用', 85, '#3f8f62', [1120, 760, 700, 480], '刷新应用列表'],
    ['proxy', '服务路由', '多后端统一入口', 10, '#58a6ff', [980, 700, 620, 420], '刷新代理列表'],
    ['terminal', '本地终端', '浏览器多会话终端', 20, '#3fb950', [1000, 700, 620, 400], '新建终端'],
    ['files', '文件管理', '浏览、编辑与传输', 30, '#d29922', [1100, 720, 680, 440], '刷新文件列表'],
    ['share', '外链分享', '文件与目录分享', 40, '#db6d28', [960, 640, 620, 400], '刷新分享列表'],
    ['web', '静态站点', '目录发布为网站', 50, '#2dd4bf', [960, 640, 620, 400], '刷新站点列表'],
    ['tunnel', '组网穿透', 'FRPC / EasyTier / Cloudflare', 60, '#f778ba', [1040, 720, 680, 440], '刷新隧道配置'],
    ['docker', 'Docker管理', '容器、Compose、镜像与网络', 70, '#2496ed', [1200, 780, 760, 520], '刷新 Docker 页面'],
    ['system', '系统管理', '查看系统、硬件、网络与资源状态', 80, '#58a6ff', [1200, 780, 760, 520], '刷新系统管理'],
  ];

  var FNOS_ICON = '<img class="desktop-icon-image" src="icons/apps/fnlogo.webp" alt="" loading="eager" decoding="async" draggable="false">';

  function iconFor(id) {
    if (id === 'fnos-apps') return FNOS_ICON;
    return window.AppIcons ? window.AppIcons.markup(id) : '';
  }

  function windowOpen(id) {
    var wm = window.WindowManager;
    return !!(wm && typeof wm.has === 'function' && wm.has(id));
  }

  // The refresh function itself is named in the window table (desktop-windows.js).
  function refreshEntry(id, label) {
    return {
      label: label,
      disabled: function () { return !windowOpen(id); },
      onClick: function () {
        var w = window.DesktopWindows;
        return w && typeof w.refresh === 'function' ? w.refresh(id) : undefined;
      },
    };
  }

  if (!window.AppRegistry) return;
  APPS.forEach(function (a) {
    var id = a[0];
    window.AppRegistry.register({
      id: id,
      name: a[1],
      description: a[2],
      type: 'system',
      order: a[3],
      color: a[4],
      icon: iconFor(id),
      window: { width: a[5][0], height: a[5][1], minWidth: a[5][2], minHeight: a[5][3] },
      contextMenu: { order: 25, item: [refreshEntry(id, a[6])] },
      launch: function () {
        if (typeof window.openDesktopApp === 'function') return window.openDesktopApp(id);
        return undefined;
      },
    });
  });
})();
