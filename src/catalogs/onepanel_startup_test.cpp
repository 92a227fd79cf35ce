/*
 * Checks the start-up wiring at two levels. The first test runs installOnePanel on fresh hosts
 * with and without a host setting and a VRA manager, then counts what was provided, registered and
 * logged. The second test runs the whole program path over the admin API. It uses a fake 1Panel
 * server and a fake docker command whose "up" fails. It goes through install, a repeated install,
 * refused installs, uninstall and listing, checking the link store and the secrets on the way.
 */
#include "catalogs/onepanel_startup.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogs/onepanel_ids.h"
#include "catalogs/store_api.h"
#include "catalogs/store_startup.h"
#include "catalogs/store_test_runners.h"
#include "fake_onepanel.h"
#include "onepanel_fixtures.h"
#include "testing/host_fixture.h"
#include "testing/response_recorder.h"
#include "vra/admin_api.h"
#include "vra/install.h"
#include "vra/manager.h"

namespace vorna::catalogs::onepanel {
namespace {

using namespace std::chrono_literals;

TEST(OnePanelStartup, TheSourceIsOptionalAndNeverFailsTheStart) {
  struct Case {
    std::string name, host;
    bool withManager, provided;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"no host", "", true, false, ""},
      {"bad host", "catalog.invalid:443", true, false,
       "[onepanel] 1Panel catalogue disabled: official 1Panel host is invalid"},
      {"no manager", "catalog.invalid", false, false,
       "[onepanel] 1Panel catalogue disabled: VRA application manager is required"},
      {"configured", "catalog.invalid", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HostFixture f;
    std::unique_ptr<core::Subsystem> vraSub;
    // Without vra::install no manager is provided, so the service build fails and only the log
    // line shows it.
    if (c.withManager) {
      auto s = vra::install(*f.host);
      ASSERT_TRUE(s) << s.error().message();
      vraSub = std::move(*s);
    }
    log::ScopedCapture logs;
    auto sub = installOnePanel(*f.host, {.host = c.host, .connectTo = {}, .caFile = {}});
    ASSERT_TRUE(sub);
    EXPECT_EQ(f.host->find<Service>() != nullptr, c.provided);
    EXPECT_EQ(f.host->find<store::OnePanelCatalog>() != nullptr, c.provided);
    auto hooks = f.host->find<vra::UninstallHooks>();
    size_t registered = 0;
    // Only stores labelled "1Panel" are counted, so other registered link stores do not affect the
    // check.
    if (hooks)
      for (const auto& [label, store] : hooks->linkStores()) registered += label == "1Panel";
    EXPECT_EQ(registered, c.provided ? 1u : 0u);
    if (c.logged.empty())
      EXPECT_EQ(logs.text(), "");
    else
      EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
    // Each case has its own host, so its VRA subsystem is stopped before the next iteration.
    if (vraSub) vraSub->stop(Context::background().withTimeout(10s));
  }
}

// The program's wiring end to end: the store's install route over the
// service, a docker command that fails "up", and the application uninstall.
TEST(OnePanelStartup, InstallAnswerAndUninstallThroughTheAdminAPI) {
  test::FakeOnePanel fake;
  test::FakeReply catalog, compose;
  catalog.body = test::onePanelFixture("catalog/service.zip");
  // The compose file uses a port variable and DB_PASSWORD. The answer below expects exactly one
  // drawn credential.
  compose.body = "services:\n  web:\n    image: example/web:1.0\n    ports: [\"${PANEL_APP_PORT_HTTP}:80\"]\n"
                 "    environment:\n      DB_PASSWORD: ${DB_PASSWORD}\n";
  fake.set(std::string(kCatalogPath), catalog);
  fake.set("/stable/1panel/web/1.0/docker-compose.yml", compose);
  test::FakeReply refused;
  // This compose file asks for privileged mode, which the service refuses with 422 below.
  refused.body = "services:\n  web:\n    image: example/web:1.0\n    privileged: true\n    ports: [\"80:80\"]\n";
  fake.set("/stable/1panel/refused/1.0/docker-compose.yml", refused);
  storetest::FakeDockerCommand docker;
  testkit::HostFixture f;
  vra::InstallOptions vo;
  vo.dockerBinary = docker.script;
  // The base environment carries token variables so the test can show that they never reach
  // docker.
  vo.manager.baseEnvironment = {"PATH=/usr/bin:/bin", "VORNA_GITHUB_TOKEN=hidden", "GITHUB_TOKEN=hidden"};
  auto vraSub = vra::install(*f.host, vo);
  ASSERT_TRUE(vraSub) << vraSub.error().message();
  ASSERT_TRUE(installOnePanel(*f.host, {.host = test::kFakeOfficialHost,
                                        .connectTo = fake.connectTo(),
                                        .caFile = fake.caFile()}));
  ASSERT_TRUE(store::installStore(*f.host));
  auto svc = f.host->find<Service>();
  ASSERT_TRUE(svc);
  // The login token becomes the session cookie of every admin API call.
  const std::string token = f.login();
  auto call = [&](const std::string& method, const std::string& path) {
    testkit::ResponseRecorder w;
    http::Request req = testkit::request(method, "/@admin/api" + path).cookie("proxy_admin_session_http", token);
    f.serve(w, req);
    return w;
  };

  log::ScopedCapture logs;
  // The start fails ("up" exits 1): installed with the warning, link recorded,
  // and the drawn password answered once.
  auto w = call("POST", "/casaos/apps/1panel.web/install");
  ASSERT_EQ(w.code, 200) << w.body;
  auto body = parseJSON(w.body);
  ASSERT_TRUE(body) << w.body;
  const Json& data = (*body)["data"];
  EXPECT_EQ(data["warning"],
            "Application files were installed, but startup failed. Check Docker status and application configuration.");
  EXPECT_EQ(data["state"]["lastError"], "Application startup failed. Check Docker status and application configuration.");
  EXPECT_EQ(data["app"]["sourceId"], "1panel.web");
  EXPECT_EQ(data["app"]["managedByStore"], true);
  ASSERT_TRUE(data.contains("credentials")) << w.body;
  ASSERT_EQ(data["credentials"].size(), 1u) << w.body;
  const std::string secret = data["credentials"]["DB_PASSWORD"];
  // The drawn password is 22 characters long and must not appear in any log line.
  EXPECT_EQ(secret.size(), 22u);
  EXPECT_FALSE(logs.contains(secret)) << logs.text();

  const std::string id = InternalID("1panel.web");
  ASSERT_TRUE(svc->linkStore()->Get("1panel.web"));
  // The docker script records its calls and environment. Of the base list, only PATH should
  // arrive.
  EXPECT_TRUE(contains(docker.t.read("calls"), " up -d --remove-orphans"));
  std::string env = docker.t.read("env");
  EXPECT_TRUE(contains(env, "PATH\n")) << env;
  EXPECT_FALSE(contains(env, "GITHUB_TOKEN")) << env;

  // A second install is refused with the store's text, and shows no credentials.
  auto again = call("POST", "/casaos/apps/1panel.web/install");
  // A second install of the same app ID is refused with 409 and must not repeat the password.
  EXPECT_EQ(again.code, 409) << again.body;
  EXPECT_TRUE(contains(again.body, "应用标识已经存在，请先删除原应用再安装")) << again.body;
  EXPECT_FALSE(contains(again.body, secret));

  // The service's other refusals, as the store answers them.
  struct Refusal {
    std::string id;
    int code;
    std::string message;
  } refusals[] = {
      {"1panel.refused", 422, "1Panel service web requests privileged mode"},
      {"1panel.missing", 404, "未找到在线应用"},
  };
  for (const auto& r : refusals) {
    auto answer = call("POST", "/casaos/apps/" + r.id + "/install");
    EXPECT_EQ(answer.code, r.code) << r.id << ": " << answer.body;
    auto j = parseJSON(answer.body);
    ASSERT_TRUE(j) << answer.body;
    EXPECT_EQ((*j)["msg"], r.message) << answer.body;
  }

  // Uninstall goes through the VRA route. ForgetOnUninstall removes the link, and the links file
  // on disk is emptied too.
  auto uninstalled = call("POST", "/vra-apps/" + id + "/uninstall");
  EXPECT_EQ(uninstalled.code, 200) << uninstalled.body;
  EXPECT_FALSE(svc->linkStore()->Get("1panel.web"));
  EXPECT_EQ(parseJSON(*readFile(joinPath(f.dataDir(), "onepanel/links.json")))->at("links").size(), 0u);

  auto listed = call("GET", "/casaos/apps");
  ASSERT_EQ(listed.code, 200) << listed.body;
  auto list = parseJSON(listed.body);
  ASSERT_TRUE(list);
  bool seen = false;
  // The app stays listed from the catalogue but no longer shows as installed.
  for (const Json& a : (*list)["data"]["apps"]) {
    if (a["sourceId"] != "1panel.web") continue;
    seen = true;
    EXPECT_EQ(a["installed"], false);
    EXPECT_FALSE(a.contains("installedState"));
  }
  EXPECT_TRUE(seen) << listed.body;
  (*vraSub)->stop(Context::background().withTimeout(10s));
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
