// A scripted DesktopPlatform for tests of the window logic and the launcher.
// Header-only; not part of the library.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_platform.h"

namespace vorna::platform {

// Thrown by FakeDesktopPlatform::exitProcess in place of ending the process.
struct FakeProcessExit {
  int status;
};

// The platform and every browser it creates share this state, so a test can read calls made
// through a browser it never holds. Each fail flag makes its method record the call first and then
// fail.
struct FakeEmbeddedBrowserState {
  std::vector<std::string> calls;  // "navigate <url>", "fit", "visible 1", "close"
  bool failNavigate = false;
  bool failFit = false;
  bool failVisible = false;
};

// Keeps only a reference, so the state (the platform's browser member) must outlive every browser
// that createEmbeddedBrowser returns.
class FakeEmbeddedBrowser final : public EmbeddedBrowser {
 public:
  explicit FakeEmbeddedBrowser(FakeEmbeddedBrowserState& s) : s_(s) {}
  Status navigate(const std::string& url) override {
    s_.calls.push_back("navigate " + url);
    if (s_.failNavigate) return fail("navigate failed");
    return {};
  }
  Status fitToWindow() override {
    s_.calls.push_back("fit");
    if (s_.failFit) return fail("resize failed");
    return {};
  }
  Status setVisible(bool v) override {
    s_.calls.push_back(v ? "visible 1" : "visible 0");
    if (s_.failVisible) return fail("visibility failed");
    return {};
  }
  void close() override { s_.calls.push_back("close"); }

 private:
  FakeEmbeddedBrowserState& s_;
};

// Script fields preset each override's answer or failure, and record fields collect what the code
// under test did. Messages pass through a mutex-guarded queue, so a test thread can post while
// another thread blocks in getMessage.
class FakeDesktopPlatform final : public DesktopPlatform {
 public:
  // ---- script ----
  bool failModule = false;
  // Distinct handle values let a test tell which icon source was chosen and which handles reached
  // destroyIcon.
  IconHandle exeIcon = 10, pngIcon = 20, stockIcon = 30;
  bool failRegister = false;
  bool failCreate = false;
  bool failTray = false;
  bool failCursor = false;
  // Returned unchanged by popupMenu, so it can also hold a failure.
  Result<int> menuChoice = 0;
  Result<std::string> runtimeVersion = std::string();
  bool failCreateBrowser = false;
  bool failOpenURL = false;
  FakeEmbeddedBrowserState browser;
  // getMessage fails instead of blocking when the queue is empty.
  bool failWhenEmpty = false;

  // ---- record ----
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  struct Box {
    std::string title, text;
    MessageBoxStyle style;
  };
  std::vector<Box> boxes;
  std::vector<IconHandle> destroyedIcons;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<Point> menuPositions;
  Point cursor{100, 200};
  // The procedure passed to registerWindowClass. createWindow and destroyWindow call it with
  // kMsgCreate and kMsgDestroy, as a real window would.
  WindowProc proc;
  WindowHandle window = 0;
  bool trayShown = false;
  bool windowVisible = false;

  void post(Message m) {
    std::lock_guard lk(mu_);
    queue_.push_back(m);
    cv_.notify_all();
  }

  Result<ModuleHandle> moduleHandle() override {
    if (failModule) return fail("no module");
    return ModuleHandle(7);
  }
  IconHandle iconFromExecutable(ModuleHandle) override { return exeIcon; }
  IconHandle iconFromPNG(std::string_view) override { return pngIcon; }
  IconHandle stockApplicationIcon() override { return stockIcon; }
  void destroyIcon(IconHandle icon) override { destroyedIcons.push_back(icon); }
  Status registerWindowClass(ModuleHandle, IconHandle, WindowProc p) override {
    calls.push_back("register");
    if (failRegister) return fail("class refused");
    proc = std::move(p);
    return {};
  }
  Result<WindowHandle> createWindow(ModuleHandle) override {
    calls.push_back("create");
    if (failCreate) return fail("no window");
    // Every successful create yields handle 42, and the create message is delivered before the
    // handle is returned.
    window = 42;
    if (proc) proc(window, Message{window, kMsgCreate, 0, 0});
    return window;
  }
  void showWindow(WindowHandle, bool visible) override {
    calls.push_back(visible ? "show" : "hide");
    windowVisible = visible;
  }
  void updateWindow(WindowHandle) override { calls.push_back("update"); }
  void setForeground(WindowHandle) override { calls.push_back("foreground"); }
  void destroyWindow(WindowHandle w) override {
    calls.push_back("destroy");
    if (proc) proc(w, Message{w, kMsgDestroy, 0, 0});
    // The handle is cleared only after the destroy message, so the procedure still sees the old
    // handle.
    window = 0;
  }
  int64_t defaultWindowProc(WindowHandle, const Message& m) override {
    calls.push_back("default " + std::to_string(m.id));
    return 99;
  }
  Result<std::optional<Message>> getMessage() override {
    std::unique_lock lk(mu_);
    // Checked only when the queue is empty on entry. Without failWhenEmpty, a test that posts
    // nothing blocks here for good.
    if (queue_.empty() && failWhenEmpty) return fail("queue empty");
    cv_.wait(lk, [&] { return !queue_.empty(); });
    auto m = queue_.front();
    queue_.pop_front();
    return m;
  }
  void postQuit(int) override {
    calls.push_back("postQuit");
    std::lock_guard lk(mu_);
    // An empty optional marks the quit request. It queues behind messages already posted, so those
    // are delivered first.
    queue_.push_back(std::nullopt);
    cv_.notify_all();
  }
  // Uses the same queue and carries the current window handle, which is 0 before createWindow.
  void requestExit() override { post(Message{window, kMsgExitRequest, 0, 0}); }
  Status addTrayIcon(WindowHandle, IconHandle, const std::string& tip) override {
    calls.push_back("addTray " + tip);
    if (failTray) return fail("no notification area");
    trayShown = true;
    return {};
  }
  Status removeTrayIcon(WindowHandle) override {
    calls.push_back("removeTray");
    trayShown = false;
    return {};
  }
  Result<Point> cursorPos() override {
    if (failCursor) return fail("no cursor");
    return cursor;
  }
  Result<int> popupMenu(WindowHandle, const std::vector<MenuItem>& items, Point at) override {
    menus.push_back(items);
    menuPositions.push_back(at);
    return menuChoice;
  }
  void messageBox(const std::string& title, const std::string& text, MessageBoxStyle style) override {
    boxes.push_back({title, text, style});
  }
  Status openURL(const std::string& url) override {
    opened.push_back(url);
    if (failOpenURL) return fail("no browser");
    return {};
  }
  Result<std::string> embeddedBrowserVersion() override { return runtimeVersion; }
  Result<std::unique_ptr<EmbeddedBrowser>> createEmbeddedBrowser(WindowHandle, const std::string& profileDir,
                                                                  EmbeddedBrowserErrorFn) override {
    calls.push_back("webview " + profileDir);
    if (failCreateBrowser) return fail("runtime refused");
    // Every created browser shares the one browser state, so calls from several browsers land in a
    // single list.
    return std::unique_ptr<EmbeddedBrowser>(std::make_unique<FakeEmbeddedBrowser>(browser));
  }
  // Throwing lets a test catch FakeProcessExit, check the status and keep running, while still
  // honouring [[noreturn]].
  [[noreturn]] void exitProcess(int status) override { throw FakeProcessExit{status}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Message>> queue_;
};

}  // namespace vorna::platform
