// Opening a URL in the user's default browser, the Linux way.
//
//  - VORNA_BROWSER_LOG=<file>: the URL and a newline are appended to that file
//    instead of opening anything (integration tests observe hand-overs there).
//  - DISPLAY or WAYLAND_DISPLAY set: `xdg-open <url>` runs as a child in a new
//    session with the scrubbed environment (child_env.h), no shell involved.
//  - otherwise (a headless host): the URL is printed on standard output as
//    "Vorna admin URL: <url>" for the user to open.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"

namespace vorna::platform {

struct BrowserEnvironment {
  // Environment look-up (empty: unset).
  std::function<std::string(const std::string& name)> getenv;
  // Where the headless form prints.
  std::ostream* out = nullptr;
  // The opener program, looked up on PATH when it has no "/".
  std::string opener = "xdg-open";
  // How long to wait for the opener's verdict. An opener still running then is
  // taken as started (some stay attached to the browser) and reaped later.
  std::chrono::milliseconds wait{10'000};

  static BrowserEnvironment fromProcess();
};

// Only http:// and https:// URLs are opened; anything else is refused, so a
// text cannot be taken for an option or a local file by the opener.
Status openBrowser(const std::string& url, const BrowserEnvironment& env);
Status openBrowser(const std::string& url);

// Whether this session has a display to show a folder on (DISPLAY or
// WAYLAND_DISPLAY set).
bool hostCanShowFolders(const BrowserEnvironment& env);
bool hostCanShowFolders();
// Shows an absolute folder path in the desktop's file browser (xdg-open);
// refused without a display or for a path that is not absolute.
Status openFolder(const std::string& path, const BrowserEnvironment& env);
Status openFolder(const std::string& path);

}  // namespace vorna::platform
