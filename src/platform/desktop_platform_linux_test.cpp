/*
 * Exercises the headless host: messages reaching the window procedure, the quit and exit messages
 * from getMessage, and the handling of SIGTERM, SIGINT and SIGHUP. It also covers the no-op tray,
 * the message box and the browser calls. quietBrowser gives each host an environment that reports
 * every variable empty and writes to a string stream.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/desktop_platform.h"
#include "platform/exit_signals.h"

namespace vorna::platform {
namespace {

BrowserEnvironment quietBrowser(std::ostream* out) {
  BrowserEnvironment e;
  e.getenv = [](const std::string&) { return std::string(); };
  e.out = out;
  return e;
}

TEST(LinuxDesktopPlatform, WindowMessagesReachTheProcedure) {
  std::ostringstream out;
  auto p = newLinuxDesktopPlatform(quietBrowser(&out));
  std::vector<uint32_t> seen;
  ASSERT_TRUE(p->registerWindowClass(1, 1, [&](WindowHandle, const Message& m) {
    seen.push_back(m.id);
    return 0;
  }));
  auto w = p->createWindow(1);
  ASSERT_TRUE(w);
  EXPECT_NE(*w, 0u);
  p->destroyWindow(*w);
  // Create and destroy each reach the procedure synchronously, in that order.
  EXPECT_EQ(seen, (std::vector<uint32_t>{kMsgCreate, kMsgDestroy}));

  p->postQuit(0);
  auto m = p->getMessage();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m) << "the quit message ends the loop";
}

TEST(LinuxDesktopPlatform, RequestExitFromAnotherThreadWakesTheLoop) {
  std::ostringstream out;
  auto p = newLinuxDesktopPlatform(quietBrowser(&out));
  ASSERT_TRUE(p->registerWindowClass(1, 1, [](WindowHandle, const Message&) { return 0; }));
  auto w = p->createWindow(1);
  std::thread t([&] { p->requestExit(); });
  auto m = p->getMessage();
  t.join();
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->id, kMsgExitRequest);
  // requestExit posts with window 0, yet the message comes out carrying the window created above.
  EXPECT_EQ((*m)->window, *w);
}

TEST(LinuxDesktopPlatform, SigtermIsAnExitRequestAndSighupIsIgnored) {
  std::ostringstream out;
  auto p = newLinuxDesktopPlatform(quietBrowser(&out));
  // Clears exit signals left over from earlier tests, so the checks below see only their own.
  while (takeExitSignal() != 0) {
  }
  log::ScopedCapture cap;
  ASSERT_EQ(::raise(SIGHUP), 0);  // the process survives and nothing is queued
  EXPECT_EQ(takeExitSignal(), 0);

  ASSERT_EQ(::raise(SIGTERM), 0);
  // With the queue empty, getMessage turns the pending SIGTERM into an exit request and logs it.
  auto m = p->getMessage();
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->id, kMsgExitRequest);
  EXPECT_TRUE(cap.contains("[desktop] received SIGTERM; shutting down"));

  ASSERT_EQ(::raise(SIGINT), 0);
  m = p->getMessage();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->id, kMsgExitRequest);
}

TEST(LinuxDesktopPlatform, HeadlessTrayMessageBoxAndBrowser) {
  std::ostringstream out;
  auto p = newLinuxDesktopPlatform(quietBrowser(&out));
  EXPECT_TRUE(p->addTrayIcon(1, 1, "Vorna"));
  EXPECT_TRUE(p->removeTrayIcon(1));
  auto v = p->embeddedBrowserVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "") << "no embedded browser runtime on Linux";
  // Embedding always fails here, so the window logic must cope without an embedded browser.
  EXPECT_FALSE(p->createEmbeddedBrowser(1, "/tmp/x", nullptr));

  log::ScopedCapture cap;
  ::testing::internal::CaptureStderr();
  p->messageBox("Vorna", "Admin password reset complete.", MessageBoxStyle::kPlain);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The plain box reaches stderr as "title: text" and the log with the "[desktop]" prefix.
  EXPECT_EQ(err, "Vorna: Admin password reset complete.\n");
  EXPECT_TRUE(cap.contains("[desktop] Vorna: Admin password reset complete."));

  ASSERT_TRUE(p->openURL("http://localhost:19188/@admin"));
  // With every variable reported empty, the test expects openURL to print the URL to the given
  // stream.
  EXPECT_EQ(out.str(), "Vorna admin URL: http://localhost:19188/@admin\n");
}

}  // namespace
}  // namespace vorna::platform
