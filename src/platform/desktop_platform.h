// The operating-system side of the desktop host: a window with a message loop,
// a tray icon with a popup menu, message boxes, the default browser and an
// embedded browser. The window logic (app/desktop_ui.h) is written against
// this interface only, so it is the same everywhere and testable with a fake.
//
// On Linux (newLinuxDesktopPlatform) the host is headless: there is no embedded
// browser runtime, the "window" and the "tray" have no pixels, the tray exists
// as the process's own handle (SIGINT/SIGTERM arrive as an exit request, the
// tray's "Exit"), message boxes go to stderr and the log, and the admin URL is
// opened with xdg-open or printed (platform/browser.h).
//
// Thread-safety: everything runs on the host's main thread, except
// requestExit(), which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/browser.h"

namespace vorna::platform {

using ModuleHandle = std::uintptr_t;  // 0: none
using WindowHandle = std::uintptr_t;  // 0: none
using IconHandle = std::uintptr_t;    // 0: none

// Messages of the window procedure. The numbers follow the classic desktop
// message set, so the logic reads the same on every platform.
inline constexpr uint32_t kMsgCreate = 1;
inline constexpr uint32_t kMsgDestroy = 2;
inline constexpr uint32_t kMsgSize = 5;
inline constexpr uint32_t kMsgClose = 16;
inline constexpr uint32_t kMsgTrayCallback = 32769;  // the first application message + 1
// The host asks the program to end as the tray's "Exit" does: SIGINT/SIGTERM on
// Linux, or requestExit() from another thread.
inline constexpr uint32_t kMsgExitRequest = 32770;

// Tray mouse events: the low 16 bits of a tray callback's lparam.
inline constexpr uint32_t kTrayLeftButtonUp = 514;
inline constexpr uint32_t kTrayLeftDoubleClick = 515;
inline constexpr uint32_t kTrayRightButtonUp = 517;

struct Message {
  WindowHandle window = 0;
  uint32_t id = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};
using WindowProc = std::function<int64_t(WindowHandle, const Message&)>;

struct Point {
  int x = 0;
  int y = 0;
};
struct MenuItem {
  int id = 0;
  std::string text;
};
enum class MessageBoxStyle { kPlain, kError };

// An embedded browser inside the window.
class EmbeddedBrowser {
 public:
  virtual ~EmbeddedBrowser() = default;
  virtual Status navigate(const std::string& url) = 0;
  // Fits the browser to the window's client area.
  virtual Status fitToWindow() = 0;
  virtual Status setVisible(bool visible) = 0;
  // Tells the browser that it is shutting down.
  virtual void close() = 0;
};
// Called for a failure inside the embedding layer (embedding, navigating,
// resizing, injecting script).
using EmbeddedBrowserErrorFn = std::function<void(const Error&)>;

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  virtual Result<ModuleHandle> moduleHandle() = 0;
  // Icons: each returns 0 when it cannot make one. The program icon of the
  // executable and the stock icon are shared; one from PNG bytes is owned.
  virtual IconHandle iconFromExecutable(ModuleHandle module) = 0;
  virtual IconHandle iconFromPNG(std::string_view png) = 0;
  virtual IconHandle stockApplicationIcon() = 0;
  virtual void destroyIcon(IconHandle icon) = 0;

  // A class that is already registered counts as success.
  virtual Status registerWindowClass(ModuleHandle module, IconHandle icon, WindowProc proc) = 0;
  // Creates the window hidden; the procedure receives kMsgCreate before this returns.
  virtual Result<WindowHandle> createWindow(ModuleHandle module) = 0;
  virtual void showWindow(WindowHandle w, bool visible) = 0;
  virtual void updateWindow(WindowHandle w) = 0;
  virtual void setForeground(WindowHandle w) = 0;
  // The procedure receives kMsgDestroy before this returns.
  virtual void destroyWindow(WindowHandle w) = 0;
  virtual int64_t defaultWindowProc(WindowHandle w, const Message& m) = 0;

  // The next message of the thread: nullopt for the quit message; an error
  // when the loop cannot go on.
  virtual Result<std::optional<Message>> getMessage() = 0;
  virtual void postQuit(int exitCode) = 0;
  // Any thread: delivers kMsgExitRequest to the window's procedure.
  virtual void requestExit() = 0;

  virtual Status addTrayIcon(WindowHandle w, IconHandle icon, const std::string& tip) = 0;
  virtual Status removeTrayIcon(WindowHandle w) = 0;

  virtual Result<Point> cursorPos() = 0;
  // Shows a popup menu at `at` and returns the chosen item's id (0: nothing
  // chosen); an error when the menu could not be made.
  virtual Result<int> popupMenu(WindowHandle w, const std::vector<MenuItem>& items, Point at) = 0;

  // Modal; returns when the user has closed it.
  virtual void messageBox(const std::string& title, const std::string& text, MessageBoxStyle style) = 0;
  // The URL in the default browser.
  virtual Status openURL(const std::string& url) = 0;

  // Version of the installed embedded-browser runtime ("" when none).
  virtual Result<std::string> embeddedBrowserVersion() = 0;
  virtual Result<std::unique_ptr<EmbeddedBrowser>> createEmbeddedBrowser(WindowHandle w, const std::string& profileDir,
                                                                          EmbeddedBrowserErrorFn onError) = 0;

  // Ends the process at once (the embedded browser's fatal errors).
  [[noreturn]] virtual void exitProcess(int status) = 0;
};

// The headless Linux host. Installs the exit signal handlers (exit_signals.h)
// when they are not installed yet.
std::unique_ptr<DesktopPlatform> newLinuxDesktopPlatform(BrowserEnvironment browser = BrowserEnvironment::fromProcess());

}  // namespace vorna::platform
