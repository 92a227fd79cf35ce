var DesktopFolderGlyph = Desktop.GLYPHS.folder;

/* ------------------------------------------------------------------ built-in menus */

(function () {
  function desktopOf(ctx) { return (ctx && ctx.desktop) || Desktop; }

  DesktopMenuRegistry.register({
    id: 'system.desktop',
    target: 'desktop',
    order: 0,
    items: function (ctx) {
      var d = desktopOf(ctx);
      var size = d.config.icon_size || 'medium';
      var sizes = [['xsmall', '超小'], ['small', '小'], ['medium', '中'], ['large', '大'], ['xlarge', '特大']];
      return [
        { order: 10, label: '新建文件夹', onClick: function () { return d.call('createFolder'); } },
        { order: 12, label: '新建自定义图标', onClick: function () { return d.call('createCustomIcon'); } },
        { order: 20, separator: true },
        { order: 30, label: '刷新', onClick: function () { return d.reload(); } },
        { order: 40, label: '自动排列图标', checked: d.isAutoArrangeEnabled(), onClick: function () { d.toggleAutoArrange(); } },
        {
          order: 50, label: '图标大小',
          children: sizes.map(function (s, i) {
            return { order: i, id: 'icon-size-' + s[0], label: s[1], checked: size === s[0], onClick: function () { d.setIconSize(s[0]); } };
          }),
        },
        { order: 51, label: '主题样式', onClick: function () { if (typeof window.openSystemSettings === 'function') window.openSystemSettings('theme', 'mode'); } },
        { order: 52, label: '桌面背景', onClick: function () { if (typeof window.openSystemSettings === 'function') window.openSystemSettings('appearance', 'wallpaper'); } },
        { order: 55, id: 'desktop-monitor-toggle', label: '启用桌面监控', checked: d.isMonitorEnabled(), onClick: function () { d.toggleMonitor(); } },
      ];
    },
  });

  function isSystemApp(item) { return item && item.type === 'system-app'; }
  function plain(item) { return item && !isSystemApp(item) && item.type !== 'folder' && item.type !== 'filesystem-shortcut'; }

  DesktopMenuRegistry.register({
    id: 'system.item',
    target: 'item',
    order: 0,
    items: function (ctx) {
      var d = desktopOf(ctx);
      var item = ctx.item;
      var pinned = !!d.call('isPinned', item);
      return [
        { order: 10, label: '打开', onClick: function () { return d.call('open', item); } },
        {
          order: 12,
          label: function () {
            return item.type === 'filesystem-shortcut' && item.metadata && item.metadata.targetType === 'file' ? '打开所在目录' : '';
          },
          onClick: function () { return d.call('openFilesystemContainingDirectory', item); },
        },
        { order: 15, label: function () { return plain(item) ? '编辑图标' : ''; }, onClick: function () { return d.call('editCustomIcon', item.id); } },
        { order: 20, label: function () { return isSystemApp(item) ? '' : '重命名'; }, onClick: function () { return d.call('beginRename', item.id); } },
        { order: 22, label: pinned ? '从任务栏取消固定' : '固定到任务栏', onClick: function () { return d.call('togglePin', item); } },
        { order: 25, label: function () { return item.parentId ? '移出文件夹' : ''; }, onClick: function () { return d.call('moveItem', item.id, null); } },
        {
          order: 27,
          label: function () { return plain(item) ? '备用链接' : ''; },
          children: function () {
            var links = Array.isArray(item.links) ? item.links : [];
            return links.filter(function (l) { return l && l.url; }).map(function (l, i) {
              return { order: i, label: l.name || l.url, onClick: function () { return d.call('openBackupLink', l, item.id, item.name); } };
            });
          },
        },
        { order: 30, separator: true },
        {
          order: 40,
          label: isSystemApp(item) ? '移除' : '删除',
          danger: !isSystemApp(item),
          onClick: function () {
            return isSystemApp(item) ? d.call('removeSystemItem', item.id) : d.call('confirmDelete', item.id);
          },
        },
      ];
    },
  });
})();

window.AppRegistry = AppRegistry;
window.DesktopMenuRegistry = DesktopMenuRegistry;
window.MenuRegistry = DesktopMenuRegistry;
window.DesktopLayoutStore = DesktopLayoutStore;
window.WindowModules = WindowModules;
window.Desktop = Desktop;
