  /* Last part of the system window's wrapper: its public names. */

  WindowModules.publish('system', {
    SystemWindow: SystemWindow,
    systemRuntimeInit: systemRuntimeInit,
    systemRuntimeLeave: systemRuntimeLeave,
    systemRuntimeResize: systemRuntimeResize,
    systemRuntimeOpen: systemRuntimeOpen,
    systemRuntimeRefresh: systemRuntimeRefresh,
    openSystemModuleWindow: openSystemModuleWindow,
    // What the browser tests read: the formatters, the version and notes rules, the
    // shared state and the chart drawing.
    SystemWindowInternals: {
      fmtBytes: fmtBytes, fmtSpeed: fmtSpeed, fmtPercent: fmtPercent, fmtFrequency: fmtFrequency, fmtLinkSpeed: fmtLinkSpeed,
      fmtDuration: fmtDuration, fmtDateTime: fmtDateTime, fmtInteger: fmtInteger, fmtTemperature: fmtTemperature,
      parseVersion: parseVersion, compareVersions: compareVersions, updateSection: updateSection, safeReleaseURL: safeReleaseURL,
      drawChart: drawChart, pushHistory: pushHistory, shared: shared, update: update, requestData: requestData, checkForUpdates: checkForUpdates,
    },
  });
})();
