/*
 * Tests for install, each over a fresh HostFixture that supplies a host, a data directory and a
 * background task runner. One test checks that the Manager is rooted at <data>/vra, can be found
 * through the host and refuses starts once the subsystem has stopped. One checks that a failed
 * start-up returns the wrapped manager error. One checks that an enabled application is started in
 * the background and ends with the shutdown.
 */
#include "vra/install.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "platform/test_process.h"
#include "testing/host_fixture.h"

namespace vorna::vra {
namespace {

using namespace std::chrono_literals;

TEST(VRAInstall, ManagerOverTheDataDirectory) {
  ::vorna::testkit::HostFixture f;
  auto sub = install(*f.host);
  ASSERT_TRUE(sub) << sub.error().message();
  auto m = f.host->find<Manager>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Root(), joinPath(f.dataDir(), "vra"));
  EXPECT_TRUE(isDir(joinPath(f.dataDir(), "vra/apps")));
  (*sub)->stop(Context::background().withTimeout(5s));
  // After the subsystem's stop, every start is refused with kErrManagerClosed, even for an ID that
  // was never installed.
  EXPECT_TRUE(m->Start(Context::background(), "any-app").error().is(kErrManagerClosed));
}

TEST(VRAInstall, FailureEndsTheStartUp) {
  ::vorna::testkit::HostFixture f;
  // A plain file where the vra folder should be makes creating the apps directory fail, which
  // install must report rather than ignore.
  ASSERT_TRUE(writeFile(joinPath(f.dataDir(), "vra"), "not a folder", 0644));
  auto sub = install(*f.host);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(hasPrefix(sub.error().message(), "initialize VRA manager: create VRA apps directory: "))
      << sub.error().message();
}

TEST(VRAInstall, EnabledApplicationsStartAndShutdownStopsThem) {
  ::vorna::testkit::HostFixture f;
  std::string root = joinPath(f.dataDir(), "vra");
  std::string ver = joinPath(root, "apps/boot-app/versions/1.0.0");
  ASSERT_TRUE(mkdirAll(joinPath(ver, "bin")));
  std::filesystem::copy_file(VORNA_VRA_TESTAPP, joinPath(ver, "bin/app"));
  Json mj = {{"schema", 1},
             {"id", "boot-app"},
             {"version", "1.0.0"},
             {"name", "Boot"},
             {"runtime", "native"},
             {"web", {{"listen", "socket"}, {"healthPath", "/health"}}},
             {"native", {{"executable", "bin/app"}}}};
  ASSERT_TRUE(writeFile(joinPath(ver, "manifest.json"), mj.dump(), 0644));
  State s = stateFromManifest(*ParseManifest(mj.dump()), std::chrono::system_clock::now());
  // Only an enabled application is started by the background task that install schedules.
  s.Enabled = true;
  ASSERT_TRUE(writeJSONAtomic(joinPath(root, "apps/boot-app/state.json"), stateJSON(s), 0600));

  InstallOptions o;
  o.manager.readyTick = 20ms;
  auto sub = install(*f.host, o);
  ASSERT_TRUE(sub) << sub.error().message();
  auto m = f.host->find<Manager>();
  // install returns before the start finishes, so the test polls every 10 ms for up to 10 s for
  // the running status.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (m->Get("boot-app")->Status != kStatusRunning && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(m->Get("boot-app")->Status, kStatusRunning) << m->Get("boot-app")->LastError;
  int64_t pid = m->Get("boot-app")->PID;
  // The background tasks are stopped before the subsystem; afterwards the process must end within
  // 100 ms, while the stored record still reads "running".
  ASSERT_TRUE(f.background.stop(Context::background().withTimeout(5s)));
  (*sub)->stop(Context::background().withTimeout(10s));
  EXPECT_TRUE(platform::testing::processEndsSoon(pid_t(pid), 100ms));
  EXPECT_TRUE(contains(*readFile(joinPath(root, "apps/boot-app/state.json")), "\"status\": \"running\""));
}

}  // namespace
}  // namespace vorna::vra
