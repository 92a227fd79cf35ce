// A 1Panel store application installed onto the real engine through the
// program's wiring: the store's install route asks the 1Panel service, which
// fetches the catalogue and the Compose file from the loopback fake of the
// official host, compiles them into a VRA package and hands it to the
// application manager, which runs it with the host's Compose command line.
// The application (busybox httpd publishing its one port as ${VORNA_PORT})
// answers on that port; uninstalling it through the application API takes it
// off the engine and forgets its link, and the store lists it as not
// installed. The test process joins the daemon's network namespace, so the
// fake host, the published port and the readiness probe share one network.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "catalogs/onepanel_ids.h"
#include "catalogs/onepanel_service.h"
#include "catalogs/onepanel_startup.h"
#include "catalogs/store_startup.h"
#include "fake_onepanel.h"
#include "onepanel_fixtures.h"
#include "test_daemon.h"
#include "testing/host_fixture.h"
#include "testing/raw_client.h"
#include "testing/response_recorder.h"
#include "vra/install.h"
#include "vra/manager.h"
#include "vra/runtime.h"

namespace vorna::docker::it {
namespace {

using namespace std::chrono_literals;
namespace onepanel = catalogs::onepanel;

[[maybe_unused]] const bool kConfigured = [] {
  daemonOptions().joinNetwork = true;
  return true;
}();

bool composeInstalled() {
  return daemon().docker({"compose", "version"}).status == 0 || runCommand({"docker-compose", "version"}).status == 0;
}

// The version's Compose file as the catalogue publishes it: the port and the
// password come from the install form, the data folder is relative.
std::string catalogueCompose() {
  return std::string("services:\n"
                     "  web:\n"
                     "    image: ") + TestDaemon::kImage + "\n"
         "    container_name: web\n"
         "    restart: always\n"
         // httpd as PID 1 ignores SIGTERM; the engine kills it after this.
         "    stop_grace_period: 1s\n"
         "    command: [\"/bin/sh\", \"-c\", \"/bin/busybox mkdir -p /www && echo ok > /www/index.html"
         " && exec /bin/busybox httpd -f -p 8080 -h /www\"]\n"
         "    ports: [\"${PANEL_APP_PORT_HTTP}:8080\"]\n"
         "    environment:\n"
         "      DB_PASSWORD: ${DB_PASSWORD}\n"
         "    volumes: [\"./www:/www\"]\n";
}

onepanel::test::FakeReply served(std::string body) {
  onepanel::test::FakeReply r;
  r.body = std::move(body);
  return r;
}

class OnePanelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon().ready()) GTEST_SKIP() << "docker engine tests skipped: " << daemon().skipReason();
    if (!composeInstalled()) GTEST_SKIP() << "neither docker compose nor docker-compose is installed";
    fake.emplace();
    fake->set(std::string(onepanel::kCatalogPath), served(onepanel::test::onePanelFixture("catalog/service.zip")));
    fake->set("/stable/1panel/web/1.0/docker-compose.yml", served(catalogueCompose()));
    host.emplace();

    vra::InstallOptions vo;
    vo.manager.readyTick = 50ms;
    vo.manager.readyTimeout = 60s;
    vo.manager.baseEnvironment = {"PATH=/usr/local/bin:/usr/bin:/bin", "DOCKER_HOST=" + daemon().dockerHost(),
                                  "VORNA_GITHUB_TOKEN=hidden"};
    auto v = vra::install(*host->host, vo);
    ASSERT_TRUE(v) << v.error().message();
    vraSub = std::move(*v);
    ASSERT_TRUE(onepanel::installOnePanel(
        *host->host,
        {.host = onepanel::test::kFakeOfficialHost, .connectTo = fake->connectTo(), .caFile = fake->caFile()}));
    ASSERT_TRUE(catalogs::store::installStore(*host->host));
    service = host->host->find<onepanel::Service>();
    ASSERT_TRUE(service);
    manager = host->host->find<vra::Manager>();
    ASSERT_TRUE(manager);
    token = host->login();
  }
  void TearDown() override {
    if (vraSub) vraSub->stop(Context::background().withTimeout(40s));
  }

  testkit::ResponseRecorder call(const std::string& method, const std::string& path) {
    testkit::ResponseRecorder w;
    http::Request req = testkit::request(method, "/@admin/api" + path).cookie("proxy_admin_session_http", token);
    host->serve(w, req);
    return w;
  }
  int containers() {
    auto r = daemon().docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + project});
    int n = 0;
    for (const auto& l : split(r.output, "\n")) n += !trimSpace(l).empty();
    return n;
  }

  std::optional<onepanel::test::FakeOnePanel> fake;
  std::optional<testkit::HostFixture> host;
  std::unique_ptr<core::Subsystem> vraSub;
  std::shared_ptr<onepanel::Service> service;
  std::shared_ptr<vra::Manager> manager;
  std::string token;
  std::string appID = onepanel::InternalID("1panel.web");
  std::string project = vra::composeProjectName(appID);
};

TEST_F(OnePanelInstall, RunsAnswersOnItsPortAndIsForgottenOnUninstall) {
  auto w = call("POST", "/casaos/apps/1panel.web/install");
  ASSERT_EQ(w.code, 200) << w.body;
  auto body = parseJSON(w.body);
  ASSERT_TRUE(body) << w.body;
  const Json& data = (*body)["data"];
  EXPECT_FALSE(data.contains("warning")) << w.body;
  EXPECT_EQ(data["state"]["status"], vra::kStatusRunning) << manager->Get(appID)->LastError;
  ASSERT_EQ(data["credentials"].size(), 1u) << w.body;
  const std::string secret = data["credentials"]["DB_PASSWORD"];
  int64_t port = data["state"]["port"];
  ASSERT_GT(port, 0);
  EXPECT_EQ(containers(), 1);

  testing::RawClient client{int(port)};
  client.send("GET /index.html HTTP/1.0\r\nHost: app.test\r\n\r\n");
  std::string answer = client.readToEOF();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok\n")) << answer;

  // The container runs with the password the answer showed.
  auto id = daemon().docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + project});
  auto env = daemon().docker({"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}",
                              trimSpace(id.output)});
  EXPECT_TRUE(contains(env.output, "DB_PASSWORD=" + secret + "\n")) << env.output;

  auto links = parseJSON(readFile(joinPath(host->dataDir(), "onepanel/links.json")).value_or(""));
  ASSERT_TRUE(links);
  ASSERT_EQ((*links)["links"].size(), 1u);
  EXPECT_EQ((*links)["links"][0]["appId"], appID);

  auto again = call("POST", "/casaos/apps/1panel.web/install");
  EXPECT_EQ(again.code, 409) << again.body;
  EXPECT_EQ(containers(), 1);

  auto removed = call("POST", "/vra-apps/" + appID + "/uninstall");
  EXPECT_EQ(removed.code, 200) << removed.body;
  EXPECT_EQ(containers(), 0);
  EXPECT_FALSE(service->linkStore()->Get("1panel.web"));

  auto listed = call("GET", "/casaos/apps");
  ASSERT_EQ(listed.code, 200) << listed.body;
  auto list = parseJSON(listed.body);
  ASSERT_TRUE(list);
  bool seen = false;
  for (const Json& a : (*list)["data"]["apps"]) {
    if (a["sourceId"] != "1panel.web") continue;
    seen = true;
    EXPECT_EQ(a["installed"], false);
    EXPECT_EQ(a["managedByStore"], false);
  }
  EXPECT_TRUE(seen) << listed.body;
}

}  // namespace
}  // namespace vorna::docker::it
