  WindowModules.publish('vra-apps', {
    vraAppsInit: vraAppsInit,
    vraAppsLeave: vraAppsLeave,
    vraAppsRefresh: vraAppsRefresh,
    vraAppsFocus: vraAppsFocus,
    vraAppsSetView: vraAppsSetView,
    vraAppsActionError: vraAppsActionError,
    vraAppsOpenAppSourcesDialog: vraAppsOpenAppSourcesDialog,
  });
})();
