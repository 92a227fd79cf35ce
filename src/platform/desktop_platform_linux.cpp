// The headless Linux desktop host (see desktop_platform.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>

#include "base/log.h"
#include "platform/desktop_platform.h"
#include "platform/exit_signals.h"

namespace vorna::platform {
namespace {

// The one window handle this host hands out. destroyWindow acts only on the handle currently held
// in window_.
constexpr WindowHandle kHeadlessWindow = 1;
constexpr IconHandle kProgramIcon = 1;
constexpr IconHandle kStockIcon = 2;

class LinuxDesktopPlatform final : public DesktopPlatform {
 public:
  explicit LinuxDesktopPlatform(BrowserEnvironment browser) : browser_(std::move(browser)) {
    // A failed signal install is only logged and does not stop construction.
    if (auto st = installExitSignalHandlers(); !st) log::printf("[desktop] exit signals unavailable: {}", st.error().message());
    // The wake pipe lets push wake a getMessage blocked in poll on another thread. It is
    // non-blocking, so push never stalls and drainWake stops once the pipe is empty. If it cannot
    // be made, both ends stay -1.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~LinuxDesktopPlatform() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<ModuleHandle> moduleHandle() override { return ModuleHandle(1); }
  IconHandle iconFromExecutable(ModuleHandle) override { return kProgramIcon; }
  // Empty PNG bytes give 0, the "no icon" value. Any other bytes give the program icon handle.
  IconHandle iconFromPNG(std::string_view png) override { return png.empty() ? 0 : kProgramIcon; }
  IconHandle stockApplicationIcon() override { return kStockIcon; }
  void destroyIcon(IconHandle) override {}

  Status registerWindowClass(ModuleHandle, IconHandle, WindowProc proc) override {
    // There is no class table, so registering again just replaces the procedure.
    proc_ = std::move(proc);
    return {};
  }
  Result<WindowHandle> createWindow(ModuleHandle) override {
    window_ = kHeadlessWindow;
    // kMsgCreate reaches the procedure before createWindow returns, as the interface requires.
    if (proc_) proc_(kHeadlessWindow, Message{kHeadlessWindow, kMsgCreate, 0, 0});
    return kHeadlessWindow;
  }
  void showWindow(WindowHandle, bool) override {}
  void updateWindow(WindowHandle) override {}
  void setForeground(WindowHandle) override {}
  void destroyWindow(WindowHandle w) override {
    // A second destroy or an unknown handle does nothing, so kMsgDestroy reaches the procedure at
    // most once per created window.
    if (w == 0 || w != window_) return;
    if (proc_) proc_(w, Message{w, kMsgDestroy, 0, 0});
    window_ = 0;
  }
  int64_t defaultWindowProc(WindowHandle, const Message&) override { return 0; }

  // Queued messages come first, then a pending exit signal, and only then does it block. poll has
  // no timeout, so it waits until a signal arrives or a push writes to the wake pipe.
  Result<std::optional<Message>> getMessage() override {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          auto m = queue_.front();
          queue_.pop_front();
          // A queued nullopt, from postQuit, comes out as the nullopt that ends the message loop.
          return m;
        }
      }
      if (int sig = takeExitSignal(); sig != 0) {
        // Any signal number other than SIGINT is logged as SIGTERM.
        log::printf("[desktop] received {}; shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
        return std::optional<Message>(Message{window_.load(), kMsgExitRequest, 0, 0});
      }
      struct pollfd fds[2] = {{exitSignalReadFd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      // EINTR just restarts the loop, where takeExitSignal then picks up the signal.
      if (rc < 0 && errno != EINTR) return fail(sysError("wait for desktop events"));
      // Emptying the wake pipe keeps the next poll from returning at once for a message already
      // taken.
      drainWake();
    }
  }
  void postQuit(int) override { push(std::nullopt); }
  // Pushed with window 0, which push replaces with the current window.
  void requestExit() override { push(Message{0, kMsgExitRequest, 0, 0}); }

  // The headless tray is the process itself: "Exit" arrives as a signal.
  Status addTrayIcon(WindowHandle, IconHandle, const std::string&) override { return {}; }
  Status removeTrayIcon(WindowHandle) override { return {}; }
  Result<Point> cursorPos() override { return Point{}; }
  Result<int> popupMenu(WindowHandle, const std::vector<MenuItem>&, Point) override { return 0; }

  // The error report has already logged its "[desktop] fatal" line; a plain
  // box is logged here. Both reach stderr.
  void messageBox(const std::string& title, const std::string& text, MessageBoxStyle style) override {
    // Only a plain box is logged here. Both styles go to stderr.
    if (style == MessageBoxStyle::kPlain) log::printf("[desktop] {}: {}", title, text);
    std::cerr << title << ": " << text << std::endl;
  }
  Status openURL(const std::string& url) override { return openBrowser(url, browser_); }

  Result<std::string> embeddedBrowserVersion() override { return std::string(); }
  Result<std::unique_ptr<EmbeddedBrowser>> createEmbeddedBrowser(WindowHandle, const std::string&,
                                                                  EmbeddedBrowserErrorFn) override {
    // There is no embedded browser here, matching the empty version above.
    return fail("no embedded browser runtime on this platform");
  }
  [[noreturn]] void exitProcess(int status) override {
    std::cerr.flush();
    // _Exit runs no exit handlers and flushes no streams, so std::cerr is flushed first.
    std::_Exit(status);
  }

 private:
  void push(std::optional<Message> m) {
    {
      std::lock_guard lk(mu_);
      // window_ is atomic because requestExit may run this on any thread while the main thread
      // creates or destroys the window.
      if (m && m->window == 0) m->window = window_.load();
      queue_.push_back(m);
    }
    if (wake_[1] >= 0) {
      char b = 0;
      // A failed write is ignored: with O_NONBLOCK, a full pipe already holds bytes that will wake
      // the poll.
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
  }
  void drainWake() {
    char buf[64];
    while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  BrowserEnvironment browser_;
  WindowProc proc_;
  std::atomic<WindowHandle> window_{0};
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  // Holds messages and quit markers (nullopt) in the order pushed, guarded by mu_.
  std::deque<std::optional<Message>> queue_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> newLinuxDesktopPlatform(BrowserEnvironment browser) {
  return std::make_unique<LinuxDesktopPlatform>(std::move(browser));
}

}  // namespace vorna::platform
