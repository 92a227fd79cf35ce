// A CasaOS store application installed onto the real engine: the store
// service fetches its Compose file from the loopback fake of the store,
// compiles it into a VRA package and hands it to the application manager,
// which runs it with the host's Compose command line. The application (busybox
// httpd publishing its one port as ${VORNA_PORT}) answers on that port, the
// link is recorded, and an install whose link cannot be saved is taken off
// the engine again. The test process joins the daemon's network namespace,
// so the fake store, the published port and the readiness probe share one
// network.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_service.h"
#include "fake_casaos.h"
#include "test_daemon.h"
#include "testing/fake_disk.h"
#include "testing/raw_client.h"
#include "testing/temp_dir.h"
#include "vra/manager.h"
#include "vra/runtime.h"

namespace vorna::docker::it {
namespace {

using namespace std::chrono_literals;
namespace casaos = catalogs::casaos;

[[maybe_unused]] const bool kConfigured = [] {
  daemonOptions().joinNetwork = true;
  return true;
}();

bool composeInstalled() {
  return daemon().docker({"compose", "version"}).status == 0 || runCommand({"docker-compose", "version"}).status == 0;
}

// The store's Compose file as CasaOS publishes it: a fixed host port, a
// CasaOS data path, a container name and a restart policy, all rewritten.
std::string storeCompose() {
  return std::string("services:\n"
                     "  web:\n"
                     "    image: ") + TestDaemon::kImage + "\n"
         "    container_name: web\n"
         "    restart: unless-stopped\n"
         // httpd as PID 1 ignores SIGTERM; the engine kills it after this.
         "    stop_grace_period: 1s\n"
         "    command: [\"/bin/sh\", \"-c\", \"/bin/busybox mkdir -p /www/admin && echo ok > /www/admin/index.html"
         " && exec /bin/busybox httpd -f -p 8080 -h /www\"]\n"
         "    ports: [\"8080:8080\"]\n"
         "    volumes: [\"/DATA/AppData/$AppID/www:/www\"]\n"
         "x-casaos:\n"
         "  main: web\n"
         "  index: /admin/\n"
         "  port_map: \"8080\"\n"
         "  title:\n"
         "    en_us: Web\n";
}

class CasaOSInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon().ready()) GTEST_SKIP() << "docker engine tests skipped: " << daemon().skipReason();
    if (!composeInstalled()) GTEST_SKIP() << "neither docker compose nor docker-compose is installed";
    store.emplace();
    store->setFile("index.json", R"([{"id":"Web","title":"Web","compose_url":"Apps/Web/docker-compose.yml"}])");
    store->setFile("Apps/Web/docker-compose.yml", storeCompose());

    vra::ManagerOptions mo;
    mo.readyTick = 50ms;
    mo.readyTimeout = 60s;
    mo.baseEnvironment = {"PATH=/usr/local/bin:/usr/bin:/bin", "DOCKER_HOST=" + daemon().dockerHost(),
                          "VORNA_GITHUB_TOKEN=hidden"};
    auto m = vra::Manager::NewManager(tmp.file("vra"), std::make_shared<vra::ExecDockerRunner>(), mo);
    ASSERT_TRUE(m) << m.error().message();
    manager = *m;

    casaos::ServiceOptions o;
    o.client.mirrorHost = casaos::test::kFakeMirrorHost;
    o.client.rawHost = casaos::test::kFakeRawHost;
    o.client.connectTo = store->connectTo();
    o.client.caFile = store->caFile();
    o.links.write = disk.writer();
    auto s = casaos::Service::NewService(tmp.path(), manager, o);
    ASSERT_TRUE(s) << s.error().message();
    service = *s;
  }
  void TearDown() override {
    if (manager) manager->Close(Context::background().withTimeout(40s));
  }

  int containers() {
    auto r = daemon().docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + project});
    int n = 0;
    for (const auto& l : split(r.output, "\n")) n += !trimSpace(l).empty();
    return n;
  }

  TempDir tmp{"casaos-engine"};
  std::optional<casaos::test::FakeCasaOS> store;
  testkit::FakeDisk disk;
  std::shared_ptr<vra::Manager> manager;
  std::shared_ptr<casaos::Service> service;
  std::string appID = casaos::InternalID("Web");
  std::string project = vra::composeProjectName(appID);
  Context ctx = Context::background().withTimeout(120s);
};

TEST_F(CasaOSInstall, RunsAnswersOnItsPortAndRecordsItsLink) {
  auto r = service->Install(ctx, "Web");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Warning, "");
  EXPECT_EQ(r->State.Status, vra::kStatusRunning) << manager->Get(appID)->LastError;
  ASSERT_GT(r->State.Port, 0);
  EXPECT_EQ(containers(), 1);
  // Generated credentials may sit in the installed Compose file.
  auto composeMode = std::filesystem::status(joinPath(manager->VersionDir(appID, r->State.Version), "docker-compose.yml"))
                         .permissions();
  EXPECT_EQ(composeMode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  testing::RawClient http(int(r->State.Port));
  http.send("GET /admin/index.html HTTP/1.0\r\nHost: app.test\r\n\r\n");
  std::string answer = http.readToEOF();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok\n")) << answer;

  auto links = parseJSON(tmp.read("casaos/links.json"));
  ASSERT_TRUE(links);
  ASSERT_EQ((*links)["links"].size(), 1u);
  const Json& l = (*links)["links"][0];
  EXPECT_EQ(l["sourceId"], "Web");
  EXPECT_EQ(l["appId"], appID);
  EXPECT_EQ(l["installedVersion"], r->State.Version);

  auto again = service->Install(ctx, "Web");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "应用标识已经重复存在，请先删除原来的应用再安装");
  EXPECT_EQ(containers(), 1);

  // Removed by hand: the containers go, and the next list drops the link.
  ASSERT_TRUE(manager->Uninstall(ctx, appID, true));
  EXPECT_EQ(containers(), 0);
  ASSERT_TRUE(service->List(ctx, false, "amd64"));
  EXPECT_FALSE(service->linkStore()->Get("Web"));
}

TEST_F(CasaOSInstall, AnUnsavableLinkTakesTheAppOffTheEngine) {
  disk.failWith(EACCES);
  auto r = service->Install(ctx, "Web");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save CasaOS installation link: ")) << r.error().message();
  EXPECT_FALSE(contains(r.error().message(), "rollback failed")) << r.error().message();
  EXPECT_TRUE(manager->Get(appID).error().is(vra::kErrNotInstalled));
  EXPECT_EQ(containers(), 0);
  // The application ran, and what it wrote stays.
  EXPECT_EQ(readFile(joinPath(manager->DataDir(appID), "www/admin/index.html")).value_or(""), "ok\n");
  EXPECT_FALSE(pathExists(tmp.file("casaos/links.json")));
}

}  // namespace
}  // namespace vorna::docker::it
