/*
 * Runs the desktop host and answers its window messages. runDesktopUI gets the module handle and
 * an icon, builds a DesktopWindow on its stack, publishes it as the current window, registers
 * desktopWindowProc as the class procedure, creates the window and adds the tray. It then either
 * embeds a browser on the admin URL or opens that URL in the default browser, and pumps messages
 * until the queue signals quit. Closing hides to the tray or quits; quit removes the tray, closes
 * the browser and destroys the window, and the resulting destroy message posts the quit that ends
 * the loop. A guard object clears the current window and frees an owned icon on every return.
 */
#include "app/desktop_ui.h"

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/data_layout.h"

namespace vorna::app {
namespace {

// The window that desktopWindowProc serves. It is non-null only while runDesktopUI runs, so only
// one window is served at a time.
DesktopWindow* gCurrent = nullptr;

// A failure inside the embedding layer ends the process at once with status 1,
// without the orderly shutdown: the browser state is no longer trustworthy.
[[noreturn]] void embeddedBrowserFatal(platform::DesktopPlatform& p, const Error& err) {
  log::printf("[desktop] WebView2 error: {}", err.message());
  p.exitProcess(1);
  std::abort();  // exitProcess does not return
}

}  // namespace

DesktopWindow* currentDesktopWindow() { return gCurrent; }
void setCurrentDesktopWindow(DesktopWindow* w) { gCurrent = w; }

std::string DesktopWindow::adminURL() const { return service ? service->AdminURL() : std::string(); }

Status DesktopWindow::addTray() {
  // Both the window and the icon are needed; a window built with icon 0 is refused before the
  // platform is asked.
  if (hwnd == 0 || trayIcon == 0) return fail("tray window or icon is not available");
  if (auto st = platform_.addTrayIcon(hwnd, trayIcon, kTrayTip); !st) return fail(st.error().wrap("add tray icon"));
  trayAdded = true;
  return {};
}

void DesktopWindow::removeTray() {
  // Called from quit, from the destroy message and from runDesktopUI's cleanup. The trayAdded
  // check lets only the first of these reach the platform.
  if (!trayAdded || hwnd == 0) return;
  (void)platform_.removeTrayIcon(hwnd);
  trayAdded = false;
}

void DesktopWindow::handleTrayEvent(uint32_t mouseMessage) {
  switch (mouseMessage) {
    case platform::kTrayLeftButtonUp:
    case platform::kTrayLeftDoubleClick:
      show();
      break;
    case platform::kTrayRightButtonUp:
      showMenu();
      break;
    default:
      break;
  }
}

void DesktopWindow::handleClose() {
  if (trayAdded) {
    hide();
  } else {
    quit();
  }
}

void DesktopWindow::show() {
  // With an embedded browser, the existing window is shown and brought forward. Without one, each
  // call opens the admin URL in the default browser again. Failures are only logged.
  if (webView) {
    if (auto st = webView->setVisible(true); !st) log::printf("[desktop] show WebView2: {}", st.error().message());
    platform_.showWindow(hwnd, true);
    platform_.setForeground(hwnd);
    return;
  }
  if (auto st = platform_.openURL(adminURL()); !st) log::printf("[desktop] open browser: {}", st.error().message());
}

void DesktopWindow::hide() {
  if (webView) {
    if (auto st = webView->setVisible(false); !st) log::printf("[desktop] hide WebView2: {}", st.error().message());
  }
  // The window is hidden even when hiding the browser failed.
  platform_.showWindow(hwnd, false);
}

void DesktopWindow::showMenu() {
  platform::Point cursor{};
  // Without a cursor position, the menu is placed from (0, 0).
  if (auto pos = platform_.cursorPos()) cursor = *pos;
  platform_.setForeground(hwnd);
  // Shown a little above the cursor, never above the top edge of the screen.
  platform::Point at{cursor.x, std::max(0, cursor.y - 50)};
  // A failed popup returns early, and a choice of 0 (dismissed) matches neither id and does
  // nothing. Worked position: a cursor at y 200 gives 150, and y 30 gives 0.
  auto chosen = platform_.popupMenu(hwnd, {{kMenuOpen, kMenuOpenText}, {kMenuExit, kMenuExitText}}, at);
  if (!chosen) return;
  if (*chosen == kMenuOpen) {
    show();
  } else if (*chosen == kMenuExit) {
    quit();
  }
}

void DesktopWindow::quit() {
  // The flag makes later calls do nothing, such as an exit request after a menu Exit.
  // destroyWindow leads to the destroy message, which posts the quit.
  if (quitting) return;
  quitting = true;
  removeTray();
  if (webView) webView->close();
  if (hwnd != 0) platform_.destroyWindow(hwnd);
}

std::optional<DesktopIcon> loadDesktopIcon(platform::DesktopPlatform& p, platform::ModuleHandle module,
                                           std::string_view fallbackPNG) {
  // Only the PNG icon is owned, so only that one is for the caller to destroy. An empty
  // fallbackPNG goes straight to the stock icon.
  if (auto icon = p.iconFromExecutable(module); icon != 0) return DesktopIcon{icon, false};
  if (!fallbackPNG.empty()) {
    if (auto icon = p.iconFromPNG(fallbackPNG); icon != 0) return DesktopIcon{icon, true};
  }
  if (auto icon = p.stockApplicationIcon(); icon != 0) return DesktopIcon{icon, false};
  return std::nullopt;
}

int64_t desktopWindowProc(platform::DesktopPlatform& p, platform::WindowHandle w, const platform::Message& m) {
  // Read on every message, so messages that arrive before runDesktopUI sets it or after cleanup
  // clears it get the reduced handling.
  DesktopWindow* cur = gCurrent;
  if (!cur) {
    if (m.id == platform::kMsgDestroy) p.postQuit(0);
    return 0;
  }
  switch (m.id) {
    case platform::kMsgCreate:
      // The handle is stored while createWindow is still running, before runDesktopUI stores the
      // returned one.
      cur->hwnd = w;
      return 0;
    case platform::kMsgDestroy:
      cur->removeTray();
      p.postQuit(0);
      return 0;
    case platform::kMsgSize:
      if (cur->webView) {
        if (auto st = cur->webView->fitToWindow(); !st) embeddedBrowserFatal(p, st.error());
      }
      return 0;
    case platform::kMsgClose:
      cur->handleClose();
      return 0;
    case platform::kMsgTrayCallback:
      // The mouse message sits in the low 16 bits; (3 << 16) | left-button-up is read as
      // left-button-up.
      cur->handleTrayEvent(uint32_t(m.lparam) & 0xFFFFu);
      return 0;
    case platform::kMsgExitRequest:
      cur->quit();
      return 0;
    default:
      return p.defaultWindowProc(w, m);
  }
}

bool webView2RuntimeAvailable(platform::DesktopPlatform& p) {
  auto v = p.embeddedBrowserVersion();
  if (!v) {
    log::printf("[desktop] detect WebView2 runtime: {}", v.error().message());
    return false;
  }
  // A version made only of spaces or tabs counts as missing.
  return !trimSpace(*v).empty();
}

void desktopMessageBox(platform::DesktopPlatform& p, const std::string& title, const std::string& text,
                       platform::MessageBoxStyle style) {
  p.messageBox(title, text, style);
}

void reportDesktopError(platform::DesktopPlatform& p, const Error& err) {
  log::printf("[desktop] fatal: {}", err.message());
  desktopMessageBox(p, kDesktopTitle, err.message(), platform::MessageBoxStyle::kError);
}

Status runDesktopUI(platform::DesktopPlatform& p, ApplicationService& service, const ApplicationConfig& cfg) {
  auto module = p.moduleHandle();
  if (!module) return fail(module.error().wrap("get module handle"));
  // Linux carries no icon resource or fallback image; the platform's own
  // program icon stands in.
  auto icon = loadDesktopIcon(p, *module, {});
  if (!icon) return fail("load desktop icon failed");

  // The window lives on this stack frame, so the current pointer must be cleared before return;
  // Cleanup does that.
  DesktopWindow win(p, *module, &service, icon->icon, icon->owned);
  setCurrentDesktopWindow(&win);
  // Runs on every return path, including each failure below. After a quit, the browser has already
  // been closed once and is closed again here. Only an owned icon is destroyed.
  struct Cleanup {
    DesktopWindow& w;
    platform::DesktopPlatform& p;
    ~Cleanup() {
      if (w.webView) w.webView->close();
      w.removeTray();
      if (w.trayOwned && w.trayIcon != 0) {
        p.destroyIcon(w.trayIcon);
        w.trayOwned = false;
      }
      setCurrentDesktopWindow(nullptr);
    }
  } cleanup{win, p};

  // The procedure captures p by reference, and p outlives the loop.
  auto proc = [&p](platform::WindowHandle w, const platform::Message& m) { return desktopWindowProc(p, w, m); };
  if (auto st = p.registerWindowClass(*module, win.trayIcon, proc); !st) {
    return fail(st.error().wrap("register desktop window class"));
  }
  auto hwnd = p.createWindow(*module);
  if (!hwnd) return fail(hwnd.error().wrap("create desktop window"));
  win.hwnd = *hwnd;

  // A missing tray is not fatal: closing then quits instead of hiding.
  if (auto st = win.addTray(); !st) log::printf("[desktop] tray icon unavailable: {}", st.error().message());

  if (webView2RuntimeAvailable(p)) {
    auto onError = [&p](const Error& e) { embeddedBrowserFatal(p, e); };
    auto browser = p.createEmbeddedBrowser(win.hwnd, core::DataLayout(cfg.DataDir).browserProfileFolder(), onError);
    // Both a failed creation and a null browser count as failure.
    if (!browser || !*browser) return fail("initialize WebView2 failed");
    win.webView = std::move(*browser);
    // A failure to navigate or fit ends the process, while a failure to show the browser is
    // returned as an error.
    if (auto st = win.webView->navigate(win.adminURL()); !st) embeddedBrowserFatal(p, st.error());
    if (auto st = win.webView->fitToWindow(); !st) embeddedBrowserFatal(p, st.error());
    if (auto st = win.webView->setVisible(true); !st) return fail(st.error().wrap("show WebView2"));
    p.showWindow(win.hwnd, true);
    p.updateWindow(win.hwnd);
  } else if (cfg.DesktopIsolation) {
    return fail(fmt::format("{}: Microsoft Edge WebView2 Runtime became unavailable", kIsolationSubject));
  } else {
    log::printf("[desktop] opening the admin page in the default browser");
    if (auto st = p.openURL(win.adminURL()); !st) return fail(st.error());
    // With a tray, the window stays hidden and the tray is the handle. Without one, the window is
    // shown so that closing it ends the program.
    if (!win.trayAdded) {
      p.showWindow(win.hwnd, true);
      p.updateWindow(win.hwnd);
    }
  }

  for (;;) {
    auto msg = p.getMessage();
    // A failed read is an error, and an empty message means quit and ends the run successfully.
    // Every other message goes straight to the procedure.
    if (!msg) return fail(msg.error().wrap("get Windows message"));
    if (!*msg) return {};
    desktopWindowProc(p, (*msg)->window, **msg);
  }
}

}  // namespace vorna::app
