/*
 * Checks the desktop host against FakeDesktopPlatform, which logs each platform call as a string
 * in calls and keeps what it opened, the menus with their positions, and the message boxes.
 * Messages posted to it feed getMessage. DesktopWindowTest creates its window through the window
 * procedure as runDesktopUI does, then sends messages straight to the procedure. RunDesktopUITest
 * drives runDesktopUI whole with posted messages. After every run the current window must be null
 * again, since the pointer outlives the stack frame of the window it names. FakeService supplies a
 * fixed admin URL.
 */
#include "app/desktop_ui.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "platform/fake_desktop_platform.h"

namespace vorna::app {
namespace {

using platform::FakeDesktopPlatform;
using platform::Message;

// Only AdminURL matters to the host; shutdown and serve errors are inert.
class FakeService : public ApplicationService {
 public:
  std::string AdminURL() const override { return "http://localhost:19188/@admin"; }
  Status Shutdown(const Context&) override { return {}; }
  std::optional<Error> WaitServeError() override { return std::nullopt; }
};

// Counts the exact matching entries in the fake's call log.
int count(const std::vector<std::string>& v, const std::string& s) { return int(std::count(v.begin(), v.end(), s)); }

// A window created through the window procedure, as runDesktopUI does it.
class DesktopWindowTest : public ::testing::Test {
 protected:
  // The window must be current before createWindow, because the create message stores the handle
  // through the current pointer. The fake hands out window handle 42.
  void SetUp() override {
    win_ = std::make_unique<DesktopWindow>(p_, 7, &svc_, 10, false);
    setCurrentDesktopWindow(win_.get());
    ASSERT_TRUE(p_.registerWindowClass(7, 10, [this](platform::WindowHandle w, const Message& m) {
      return desktopWindowProc(p_, w, m);
    }));
    ASSERT_TRUE(p_.createWindow(7));
    ASSERT_EQ(win_->hwnd, 42u) << "the create message stores the handle";
  }
  // Cleared so that later tests start with no current window.
  void TearDown() override { setCurrentDesktopWindow(nullptr); }
  // Dispatches directly to the procedure, as the message loop does, using the window's own handle.
  int64_t send(uint32_t id, int64_t lparam = 0) { return desktopWindowProc(p_, win_->hwnd, Message{win_->hwnd, id, 0, lparam}); }

  FakeDesktopPlatform p_;
  FakeService svc_;
  std::unique_ptr<DesktopWindow> win_;
};

// With a tray, close only hides and the window stays alive. After removeTray the same message
// quits: the window is destroyed once, and its destroy message posts quit once.
TEST_F(DesktopWindowTest, CloseHidesToTrayOrQuitsWithoutOne) {
  ASSERT_TRUE(win_->addTray());
  EXPECT_TRUE(win_->trayAdded);
  EXPECT_EQ(send(platform::kMsgClose), 0);
  EXPECT_EQ(count(p_.calls, "hide"), 1);
  EXPECT_EQ(count(p_.calls, "destroy"), 0);
  EXPECT_FALSE(win_->quitting) << "the service keeps running behind the tray";

  win_->removeTray();
  EXPECT_FALSE(win_->trayAdded);
  send(platform::kMsgClose);
  EXPECT_TRUE(win_->quitting);
  EXPECT_EQ(count(p_.calls, "destroy"), 1);
  EXPECT_EQ(count(p_.calls, "postQuit"), 1) << "destroying the window ends the loop";
}

// Two direct quits and an exit request still tear down once each, because the quitting flag stops
// the repeats.
TEST_F(DesktopWindowTest, QuitActsOnce) {
  ASSERT_TRUE(win_->addTray());
  win_->quit();
  win_->quit();
  send(platform::kMsgExitRequest);
  EXPECT_EQ(count(p_.calls, "destroy"), 1);
  EXPECT_EQ(count(p_.calls, "removeTray"), 1);
  EXPECT_EQ(count(p_.calls, "postQuit"), 1);
  EXPECT_FALSE(p_.trayShown);
}

TEST_F(DesktopWindowTest, TrayEvents) {
  struct Case {
    int64_t lparam;
    int opens;
    int menus;
  };
  const Case cases[] = {
      {platform::kTrayLeftButtonUp, 1, 0},
      {platform::kTrayLeftDoubleClick, 1, 0},
      {platform::kTrayRightButtonUp, 0, 1},
      {(int64_t(3) << 16) | platform::kTrayLeftButtonUp, 1, 0},  // only the low 16 bits count
      {512, 0, 0},                                               // mouse move
      {513, 0, 0},                                               // left button down
  };
  // Both logs are cleared per case so that the counts belong to one event. With no browser, a show
  // appears as an opened URL.
  for (const auto& c : cases) {
    p_.opened.clear();
    p_.menus.clear();
    EXPECT_EQ(send(platform::kMsgTrayCallback, c.lparam), 0);
    EXPECT_EQ(int(p_.opened.size()), c.opens) << c.lparam;
    EXPECT_EQ(int(p_.menus.size()), c.menus) << c.lparam;
  }
}

TEST_F(DesktopWindowTest, MenuChoices) {
  p_.menuChoice = kMenuOpen;
  win_->showMenu();
  ASSERT_EQ(p_.menus.size(), 1u);
  ASSERT_EQ(p_.menus[0].size(), 2u);
  EXPECT_EQ(p_.menus[0][0].id, 1001);
  EXPECT_EQ(p_.menus[0][0].text, "Open Vorna");
  EXPECT_EQ(p_.menus[0][1].id, 1002);
  EXPECT_EQ(p_.menus[0][1].text, "Exit");
  EXPECT_EQ(p_.opened, (std::vector<std::string>{"http://localhost:19188/@admin"})) << "no browser: open the URL";
  EXPECT_EQ(count(p_.calls, "foreground"), 1);

  // A dismissed menu (choice 0) and a failed popup change nothing: there is still one opened URL
  // and no quit.
  p_.menuChoice = 0;  // dismissed
  win_->showMenu();
  p_.menuChoice = fail("no menu");
  win_->showMenu();
  EXPECT_FALSE(win_->quitting);
  EXPECT_EQ(p_.opened.size(), 1u);

  // Exit quits through the same path as a close without a tray.
  p_.menuChoice = kMenuExit;
  win_->showMenu();
  EXPECT_TRUE(win_->quitting);
  EXPECT_EQ(count(p_.calls, "destroy"), 1);
}

TEST_F(DesktopWindowTest, MenuSitsAboveTheCursorButNotAboveTheScreen) {
  struct Case {
    platform::Point cursor;
    int wantY;
  };
  // Worked cases: y 200 minus 50 gives 150; 50 gives 0; 30 would give -20 and is held at 0. The x
  // value never changes.
  for (const Case& c : {Case{{100, 200}, 150}, Case{{5, 50}, 0}, Case{{5, 30}, 0}, Case{{0, 0}, 0}}) {
    p_.menuPositions.clear();
    p_.cursor = c.cursor;
    win_->showMenu();
    ASSERT_EQ(p_.menuPositions.size(), 1u);
    EXPECT_EQ(p_.menuPositions[0].x, c.cursor.x);
    EXPECT_EQ(p_.menuPositions[0].y, c.wantY) << c.cursor.y;
  }
}

TEST_F(DesktopWindowTest, ShowAndHideWithEmbeddedBrowser) {
  // The fake browser records into p_.browser, so its calls are read there.
  win_->webView = std::make_unique<platform::FakeEmbeddedBrowser>(p_.browser);
  win_->show();
  EXPECT_EQ(p_.browser.calls, (std::vector<std::string>{"visible 1"}));
  EXPECT_TRUE(p_.windowVisible);
  EXPECT_TRUE(p_.opened.empty());
  win_->hide();
  EXPECT_EQ(p_.browser.calls.back(), "visible 0");
  EXPECT_FALSE(p_.windowVisible);

  // Visibility failures are only logged, when showing and when hiding.
  log::ScopedCapture cap;
  p_.browser.failVisible = true;
  win_->show();
  win_->hide();
  EXPECT_TRUE(cap.contains("[desktop] show WebView2: visibility failed"));
  EXPECT_TRUE(cap.contains("[desktop] hide WebView2: visibility failed"));

  // A size message refits the browser to the window.
  send(platform::kMsgSize);
  EXPECT_EQ(p_.browser.calls.back(), "fit");
}

TEST_F(DesktopWindowTest, ShowWithoutBrowserLogsAnOpenFailure) {
  log::ScopedCapture cap;
  // Without a browser, a failing open is logged, not returned.
  p_.failOpenURL = true;
  win_->show();
  EXPECT_TRUE(cap.contains("[desktop] open browser: no browser"));
}

TEST_F(DesktopWindowTest, AddTrayNeedsWindowAndIcon) {
  // The platform's error is wrapped with the step name, and trayAdded stays false.
  p_.failTray = true;
  auto st = win_->addTray();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add tray icon: no notification area");
  EXPECT_FALSE(win_->trayAdded);

  // A window with icon 0 is refused before the platform is asked.
  DesktopWindow bare(p_, 7, &svc_, 0, false);
  st = bare.addTray();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tray window or icon is not available");
}

TEST_F(DesktopWindowTest, OtherMessagesGoToTheDefaultProcedure) {
  // An unhandled id returns whatever the fake's default procedure gives, and it is logged with its
  // decimal value (0x0200 is 512).
  EXPECT_EQ(send(0x0200), 99);
  EXPECT_EQ(count(p_.calls, "default 512"), 1);
}

TEST(DesktopWindowProc, WithoutCurrentWindowOnlyDestroyPostsQuit) {
  FakeDesktopPlatform p;
  setCurrentDesktopWindow(nullptr);
  // Without a current window, close and exit requests are ignored; only destroy acts.
  EXPECT_EQ(desktopWindowProc(p, 1, Message{1, platform::kMsgClose, 0, 0}), 0);
  EXPECT_EQ(desktopWindowProc(p, 1, Message{1, platform::kMsgExitRequest, 0, 0}), 0);
  EXPECT_TRUE(p.calls.empty());
  EXPECT_EQ(desktopWindowProc(p, 1, Message{1, platform::kMsgDestroy, 0, 0}), 0);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"postQuit"}));
}

TEST(DesktopIcon, FallsBackFromExecutableToPNGToStock) {
  FakeDesktopPlatform p;
  // The fake's executable, PNG and stock icons are 10, 20 and 30, and zeroing one forces the next
  // step. Only the PNG icon is owned.
  auto icon = loadDesktopIcon(p, 7, "png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->icon, 10u);
  EXPECT_FALSE(icon->owned);

  p.exeIcon = 0;
  icon = loadDesktopIcon(p, 7, "png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->icon, 20u);
  EXPECT_TRUE(icon->owned);

  icon = loadDesktopIcon(p, 7, "");  // no fallback image: straight to the stock icon
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->icon, 30u);
  EXPECT_FALSE(icon->owned);

  p.pngIcon = 0;
  icon = loadDesktopIcon(p, 7, "png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->icon, 30u);

  p.stockIcon = 0;
  EXPECT_FALSE(loadDesktopIcon(p, 7, "png"));
}

TEST(DesktopErrorReport, LogsAndShowsAnErrorBox) {
  FakeDesktopPlatform p;
  log::ScopedCapture cap;
  // The error text appears unchanged in both the log and the box.
  reportDesktopError(p, Error("listen: address already in use"));
  EXPECT_TRUE(cap.contains("[desktop] fatal: listen: address already in use"));
  ASSERT_EQ(p.boxes.size(), 1u);
  EXPECT_EQ(p.boxes[0].title, "Vorna");
  EXPECT_EQ(p.boxes[0].text, "listen: address already in use");
  EXPECT_EQ(p.boxes[0].style, platform::MessageBoxStyle::kError);
}

TEST(WebView2Runtime, EmptyOrFailedQueryCountsAsMissing) {
  FakeDesktopPlatform p;
  log::ScopedCapture cap;
  // Empty and whitespace-only versions and a failed query all count as missing; only the failure
  // is logged.
  p.runtimeVersion = std::string("");
  EXPECT_FALSE(webView2RuntimeAvailable(p));
  p.runtimeVersion = std::string("  \t");
  EXPECT_FALSE(webView2RuntimeAvailable(p));
  p.runtimeVersion = fail("loader missing");
  EXPECT_FALSE(webView2RuntimeAvailable(p));
  EXPECT_TRUE(cap.contains("[desktop] detect WebView2 runtime: loader missing"));
  p.runtimeVersion = std::string("120.0.2210.91");
  EXPECT_TRUE(webView2RuntimeAvailable(p));
}

// ---- runDesktopUI ----

class RunDesktopUITest : public ::testing::Test {
 protected:
  ApplicationConfig cfg() {
    ApplicationConfig c;
    // DataDir decides the browser profile folder checked in the embedded-browser run.
    c.DataDir = "/data/vorna";
    return c;
  }
  FakeDesktopPlatform p_;
  FakeService svc_;
};

TEST_F(RunDesktopUITest, WithoutRuntimeOpensTheBrowserAndWaitsBehindTheTray) {
  log::ScopedCapture cap;
  // The posted close only hides, since the tray is up. The exit request then quits, and the
  // destroy it triggers posts the quit that ends the loop. The window is never shown, and cleanup
  // removes the tray and clears the current window.
  p_.post(Message{42, platform::kMsgClose, 0, 0});  // the close button: hide only
  p_.post(Message{42, platform::kMsgExitRequest, 0, 0});
  auto st = runDesktopUI(p_, svc_, cfg());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(cap.contains("[desktop] opening the admin page in the default browser")) << cap.text();
  // Linux has no embedded browser runtime to speak of: no line names one.
  EXPECT_FALSE(cap.contains("WebView2")) << cap.text();
  EXPECT_EQ(p_.opened, (std::vector<std::string>{"http://localhost:19188/@admin"}));
  EXPECT_EQ(count(p_.calls, "show"), 0) << "the window stays hidden while the tray is shown";
  EXPECT_EQ(count(p_.calls, "addTray Vorna"), 1);
  EXPECT_EQ(count(p_.calls, "destroy"), 1);
  EXPECT_FALSE(p_.trayShown);
  EXPECT_EQ(currentDesktopWindow(), nullptr);
}

TEST_F(RunDesktopUITest, WithoutTrayTheWindowIsShownAndCloseEnds) {
  log::ScopedCapture cap;
  // Without a tray, the failure is logged, the window is shown and updated once, and the posted
  // close alone ends the run.
  p_.failTray = true;
  p_.post(Message{42, platform::kMsgClose, 0, 0});
  auto st = runDesktopUI(p_, svc_, cfg());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(cap.contains("[desktop] tray icon unavailable: add tray icon: no notification area"));
  EXPECT_EQ(count(p_.calls, "show"), 1);
  EXPECT_EQ(count(p_.calls, "update"), 1);
  EXPECT_EQ(count(p_.calls, "destroy"), 1);
}

TEST_F(RunDesktopUITest, IsolationWithoutRuntimeFails) {
  auto c = cfg();
  c.DesktopIsolation = true;
  // Isolation without the runtime fails before anything is opened, and cleanup still clears the
  // current window.
  auto st = runDesktopUI(p_, svc_, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Vorna desktop isolation: Microsoft Edge WebView2 Runtime became unavailable");
  EXPECT_TRUE(p_.opened.empty());
  EXPECT_EQ(currentDesktopWindow(), nullptr);
}

TEST_F(RunDesktopUITest, EmbeddedBrowserShowsTheAdminURL) {
  p_.runtimeVersion = std::string("120.0");
  p_.post(Message{42, platform::kMsgExitRequest, 0, 0});
  auto st = runDesktopUI(p_, svc_, cfg());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count(p_.calls, "webview /data/vorna/webview2"), 1);
  // The browser is navigated, fitted and shown in that order. close appears twice, once from quit
  // and once from cleanup.
  EXPECT_EQ(p_.browser.calls,
            (std::vector<std::string>{"navigate http://localhost:19188/@admin", "fit", "visible 1", "close", "close"}));
  EXPECT_EQ(count(p_.calls, "show"), 1);
  EXPECT_TRUE(p_.opened.empty());
}

TEST_F(RunDesktopUITest, StartupFailuresAreReturned) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktopPlatform&)> setup;
    std::string want;
  };
  // Each case breaks one startup step on a fresh platform. Every case except the default-browser
  // one carries its step's wrapping, and every failure still clears the current window.
  const std::vector<Case> cases = {
      {"module", [](auto& p) { p.failModule = true; }, "get module handle: no module"},
      {"icon", [](auto& p) { p.exeIcon = p.pngIcon = p.stockIcon = 0; }, "load desktop icon failed"},
      {"class", [](auto& p) { p.failRegister = true; }, "register desktop window class: class refused"},
      {"window", [](auto& p) { p.failCreate = true; }, "create desktop window: no window"},
      {"browser", [](auto& p) { p.failOpenURL = true; }, "no browser"},
      {"loop", [](auto& p) { p.failWhenEmpty = true; }, "get Windows message: queue empty"},
      {"webview",
       [](auto& p) {
         p.runtimeVersion = std::string("1");
         p.failCreateBrowser = true;
       },
       "initialize WebView2 failed"},
      {"webview visible",
       [](auto& p) {
         // A visibility failure at startup is returned as an error rather than ending the process.
         p.runtimeVersion = std::string("1");
         p.browser.failVisible = true;
       },
       "show WebView2: visibility failed"},
  };
  for (const auto& c : cases) {
    FakeDesktopPlatform p;
    c.setup(p);
    auto st = runDesktopUI(p, svc_, cfg());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(currentDesktopWindow(), nullptr) << c.name;
  }
}

TEST_F(RunDesktopUITest, EmbeddedBrowserFailureEndsTheProcessWithStatusOne) {
  log::ScopedCapture cap;
  p_.runtimeVersion = std::string("1");
  p_.browser.failNavigate = true;
  // The fatal path calls exitProcess. The fake throws FakeProcessExit carrying the status, so the
  // test can catch it instead of the process ending.
  try {
    (void)runDesktopUI(p_, svc_, cfg());
    FAIL() << "the process should have ended";
  } catch (const platform::FakeProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_TRUE(cap.contains("[desktop] WebView2 error: navigate failed"));
}

}  // namespace
}  // namespace vorna::app
