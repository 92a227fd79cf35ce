// VRA Compose applications against the real engine: the manager starts a
// project with the host's Compose command line, waits until its HTTP server
// answers on the chosen port, and takes it down again; a failing up is
// followed by a down. The test process joins the daemon's network namespace,
// so the port choice, the readiness probe and the containers share one
// network.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "test_daemon.h"
#include "vra/manager.h"
#include "vra/runtime.h"

namespace vorna::docker::it {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kConfigured = [] {
  daemonOptions().joinNetwork = true;
  return true;
}();

bool composeInstalled() {
  return daemon().docker({"compose", "version"}).status == 0 || runCommand({"docker-compose", "version"}).status == 0;
}

class VRACompose : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon().ready()) GTEST_SKIP() << "docker engine tests skipped: " << daemon().skipReason();
    if (!composeInstalled()) GTEST_SKIP() << "neither docker compose nor docker-compose is installed";
    root = daemon().dir() + "/vra-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Installs a Compose application whose one service runs the image's httpd
  // on the port the manager chose.
  void install(const std::string& id, const std::string& image) {
    std::string ver = root + "/apps/" + id + "/versions/1.0.0";
    ASSERT_TRUE(mkdirAll(ver));
    std::string compose =
        "version: \"2.4\"\n"
        "services:\n"
        "  web:\n"
        "    image: " + image + "\n"
        "    network_mode: host\n"
        // httpd as PID 1 ignores SIGTERM; the engine kills it after this.
        "    stop_grace_period: 1s\n"
        "    command: [\"/bin/sh\", \"-c\", \"/bin/busybox mkdir -p /www && echo ok > /www/health && "
        "exec /bin/busybox httpd -f -p ${VORNA_PORT} -h /www\"]\n";
    ASSERT_TRUE(writeFile(ver + "/docker-compose.yml", compose, 0600));
    Json mj = {{"schema", 1},
               {"id", id},
               {"version", "1.0.0"},
               {"name", id},
               {"runtime", "docker"},
               {"web", {{"listen", "port"}, {"healthPath", "/health"}}},
               {"docker", {{"compose", "docker-compose.yml"}}}};
    ASSERT_TRUE(writeFile(ver + "/manifest.json", mj.dump(), 0644));
    auto m = vra::ParseManifest(mj.dump());
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(vra::writeJSONAtomic(root + "/apps/" + id + "/state.json",
                                     vra::stateJSON(vra::stateFromManifest(*m, std::chrono::system_clock::now())),
                                     0600));
  }

  std::shared_ptr<vra::Manager> open() {
    vra::ManagerOptions o;
    o.readyTick = 50ms;
    o.readyTimeout = 60s;
    o.baseEnvironment = {"PATH=/usr/local/bin:/usr/bin:/bin", "DOCKER_HOST=" + daemon().dockerHost(),
                         "VORNA_GITHUB_TOKEN=hidden"};
    auto m = vra::Manager::NewManager(root, std::make_shared<vra::ExecDockerRunner>(), o);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : nullptr;
  }

  int containers(const std::string& project) {
    auto r = daemon().docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + project});
    int n = 0;
    for (const auto& l : split(r.output, "\n")) n += !trimSpace(l).empty();
    return n;
  }

  std::string root;
};

TEST_F(VRACompose, StartsAnswersAndStops) {
  install("my.app", TestDaemon::kImage);
  auto m = open();
  ASSERT_TRUE(m);
  auto r = m->Start(Context::background(), "my.app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, vra::kStatusRunning);
  EXPECT_GT(r->Port, 0);
  EXPECT_EQ(containers("vra-my-app"), 1);
  auto s = m->Stop(Context::background(), "my.app", true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Status, vra::kStatusStopped);
  EXPECT_EQ(containers("vra-my-app"), 0);
}

TEST_F(VRACompose, FailedUpIsTakenDown) {
  install("bad-app", "vorna-test/missing:1");
  auto m = open();
  ASSERT_TRUE(m);
  auto r = m->Start(Context::background(), "bad-app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "start Docker Compose project: run docker")) << r.error().message();
  EXPECT_TRUE(contains(r.error().message(), ": exit status 1: ")) << r.error().message();
  EXPECT_EQ(m->Get("bad-app")->Status, vra::kStatusFailed);
  EXPECT_EQ(containers("vra-bad-app"), 0);
}

TEST_F(VRACompose, CloseTakesProjectsDown) {
  install("close-app", TestDaemon::kImage);
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Start(Context::background(), "close-app"));
  EXPECT_EQ(containers("vra-close-app"), 1);
  m->Close(Context::background().withTimeout(40s));
  EXPECT_EQ(containers("vra-close-app"), 0);
}

}  // namespace
}  // namespace vorna::docker::it
