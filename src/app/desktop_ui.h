// The desktop host: one window showing the admin desktop, a tray icon that
// keeps the service running while the window is hidden, and the message
// boxes through which the launcher speaks to the user. The logic here (states,
// menu ids, texts, which event leads where) is platform-independent; the
// operating system is reached through platform::DesktopPlatform.
//
// Without an embedded browser runtime (always so on Linux) the admin URL is
// opened in the default browser instead and the tray stays as the program's
// handle: closing hides to the tray, only "Exit" (on Linux: SIGINT/SIGTERM)
// ends the program.
//
// Thread-safety: everything runs on the launcher's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "app/service.h"
#include "base/error.h"
#include "platform/desktop_platform.h"

namespace vorna::app {

inline constexpr const char* kDesktopWindowClass = "VornaDesktopWindow";
inline constexpr const char* kDesktopTitle = "Vorna";
inline constexpr int kDesktopWindowWidth = 1180;
inline constexpr int kDesktopWindowHeight = 780;
inline constexpr int kTrayIconID = 1;
inline constexpr const char* kTrayTip = "Vorna";
inline constexpr int kMenuOpen = 1001;
inline constexpr int kMenuExit = 1002;
inline constexpr const char* kMenuOpenText = "Open Vorna";
inline constexpr const char* kMenuExitText = "Exit";
inline constexpr const char* kIsolationSubject = "Vorna desktop isolation";

// The state of the one window.
class DesktopWindow {
  platform::DesktopPlatform& platform_;

 public:
  DesktopWindow(platform::DesktopPlatform& platform, platform::ModuleHandle instance, ApplicationService* service,
                platform::IconHandle trayIcon, bool trayOwned)
      : platform_(platform), instance(instance), service(service), trayIcon(trayIcon), trayOwned(trayOwned) {}

  Status addTray();
  void removeTray();
  // Mouse events of the tray icon: left click or double click shows, a right
  // click opens the menu, anything else is ignored.
  void handleTrayEvent(uint32_t mouseMessage);
  // With the tray icon shown the window hides to the tray; without it, closing quits.
  void handleClose();
  void show();
  void hide();
  void showMenu();
  // Only the first call acts.
  void quit();
  std::string adminURL() const;

  platform::DesktopPlatform& platform() { return platform_; }

  platform::WindowHandle hwnd = 0;
  platform::ModuleHandle instance = 0;
  ApplicationService* service = nullptr;
  std::unique_ptr<platform::EmbeddedBrowser> webView;
  platform::IconHandle trayIcon = 0;
  bool trayOwned = false;
  bool trayAdded = false;
  bool quitting = false;

};

// The program icon: the executable's own, else one made from `fallbackPNG`
// (owned), else the stock application icon. nullopt when none can be had.
struct DesktopIcon {
  platform::IconHandle icon = 0;
  bool owned = false;
};
std::optional<DesktopIcon> loadDesktopIcon(platform::DesktopPlatform& p, platform::ModuleHandle module,
                                           std::string_view fallbackPNG);

// The window procedure, for the current window (see runDesktopUI). Without a
// current window it only posts the quit message on destroy.
int64_t desktopWindowProc(platform::DesktopPlatform& p, platform::WindowHandle w, const platform::Message& m);
// The window that desktopWindowProc serves; set by runDesktopUI for its run.
DesktopWindow* currentDesktopWindow();
void setCurrentDesktopWindow(DesktopWindow* w);

// Runs the window until the user exits; no error after a normal exit.
Status runDesktopUI(platform::DesktopPlatform& p, ApplicationService& service, const ApplicationConfig& cfg);

// Whether an embedded browser runtime is installed; a failing query is logged
// as "[desktop] detect WebView2 runtime: %v" and counts as missing.
bool webView2RuntimeAvailable(platform::DesktopPlatform& p);

// The desktop error report: logs "[desktop] fatal: %v" and shows the error
// in a message box titled "Vorna".
void reportDesktopError(platform::DesktopPlatform& p, const Error& err);
void desktopMessageBox(platform::DesktopPlatform& p, const std::string& title, const std::string& text,
                       platform::MessageBoxStyle style);

}  // namespace vorna::app
