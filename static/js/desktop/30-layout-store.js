/* ------------------------------------------------------------------ layout store adapter */

// The desktop layout on the server. `load` answers {stored: true, desktop} from the
// route, or {stored: false} when this server has no layout store (404), so the
// desktop keeps its layout in memory; any other failure rejects.
var DesktopLayoutStore = (function () {
  var absent = false;

  function missing(err) { return !!err && err.status === 404; }

  function load() {
    if (typeof window.api !== 'function') return Promise.resolve({ stored: false });
    return window.api('/desktop').then(function (data) {
      absent = false;
      if (!data || typeof data.desktop !== 'object' || data.desktop === null || Array.isArray(data.desktop)) {
        throw new Error('invalid desktop response');
      }
      return { stored: true, desktop: data.desktop };
    }, function (err) {
      if (missing(err)) {
        absent = true;
        return { stored: false };
      }
      throw err;
    });
  }

  function save(desktop) {
    if (absent || typeof window.api !== 'function') return Promise.resolve(false);
    return window.api('/desktop', 'POST', { desktop: desktop }).then(function () { return true; }, function (err) {
      if (missing(err)) {
        absent = true;
        return false;
      }
      throw err;
    });
  }

  return { load: load, save: save, available: function () { return !absent; } };
})();
