#include "app/service.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "core/store.h"
#include "re2/re2.h"
#include "testing/temp_dir.h"

namespace vorna::app {
namespace {

TEST(ConfigureLogging, AnUnwritableLogFolderFallsBackToStderr) {
  // A read-only data folder: the log file cannot be made. Start-up goes on.
  TempDir d;
  ASSERT_TRUE(d.write("plain", "x"));
  log::ScopedCapture cap;
  auto sink = configureLogging(d.file("plain/vorna-desktop.log"));
  ASSERT_TRUE(sink) << sink.error().message();
  EXPECT_EQ(*sink, nullptr);
  EXPECT_TRUE(cap.contains("[start] log file unavailable, logging to stderr: ")) << cap.text();
}

// A plain HTTP service on a free loopback port over `dir`.
ApplicationConfig loopbackConfig(const std::string& dir) {
  ApplicationConfig cfg;
  cfg.Scheme = "http";
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.DataDir = dir;
  cfg.TipsOff = true;  // tests never reach the internet
  return cfg;
}

TEST(ApplicationService, StartsPrintsTheSetupCodeAndStopsEveryBackgroundTask) {
  TempDir d;
  auto store = core::Store::NewStore(d.path());
  log::ScopedCapture cap;
  auto svc = startApplicationService(*store, "", "", loopbackConfig(d.path()));
  ASSERT_TRUE(svc) << svc.error().message();
  // No password yet: the printed address carries the one-time setup code.
  EXPECT_TRUE(RE2::PartialMatch(cap.text(), R"(==> admin URL: http://127\.0\.0\.1:0/@admin/\?setup_code=[0-9a-f]{32}\n)"))
      << cap.text();
  ASSERT_TRUE((*svc)->Shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  // Loops that depend on the host (a reachable Docker engine, say) may join the
  // list, and so may a one-shot task still running (the first wallpaper scan on
  // a slow machine).
  EXPECT_TRUE(RE2::PartialMatch(
      cap.text(), R"(\[stop\] background tasks stopped \(\d+\): hourly-sweep, (?:[\w-]+, )*share-purge\b.*\bterminal-reaper)"))
      << cap.text();
  EXPECT_EQ((*svc)->WaitServeError(), std::nullopt);
}

TEST(ApplicationService, NoSetupCodeOnceAPasswordExists) {
  TempDir d;
  auto store = core::Store::NewStore(d.path());
  ASSERT_TRUE(store->SetPassword("Passw0rd1"));
  log::ScopedCapture cap;
  auto svc = startApplicationService(*store, "", "", loopbackConfig(d.path()));
  ASSERT_TRUE(svc) << svc.error().message();
  EXPECT_TRUE(cap.contains("==> admin URL: http://127.0.0.1:0/@admin\n")) << cap.text();
  EXPECT_FALSE(cap.contains("setup_code"));
}

}  // namespace
}  // namespace vorna::app
