/*
 * Checks that the CasaOS source is optional at start-up. It also checks that an application
 * installed through it loses its link when uninstalled through the admin API. A host fixture
 * supplies the host, a fake catalogue the store, and a fake docker script the Compose calls.
 */
#include "catalogs/casaos_startup.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_test_client.h"
#include "catalogs/store_test_runners.h"
#include "testing/host_fixture.h"
#include "testing/response_recorder.h"
#include "vra/install.h"
#include "vra/manager.h"

namespace vorna::catalogs::casaos {
namespace {

using namespace std::chrono_literals;

using storetest::FakeDockerCommand;

// Points both hosts and the TLS settings at the fake catalogue.
StartupOptions startupOptions(const test::FakeCasaOS& fake) {
  StartupOptions o;
  o.service.client.mirrorHost = test::kFakeMirrorHost;
  o.service.client.rawHost = test::kFakeRawHost;
  o.service.client.connectTo = fake.connectTo();
  o.service.client.caFile = fake.caFile();
  return o;
}

TEST(CasaOSStartup, TheSourceIsOptionalAndNeverFailsTheStart) {
  test::FakeCasaOS fake;
  struct Case {
    std::string name;
    bool withManager, mirror, raw, provided;
    std::string logged;
  } cases[] = {
      {"no hosts", true, false, false, false,
       "[casaos] online application service disabled: no store host is configured (-casaos-mirror-host, "
       "-casaos-raw-host)"},
      {"no raw host", true, true, false, false, "[casaos] online application service disabled: no store host"},
      {"no manager", false, true, true, false,
       "[casaos] online application service disabled: VRA application manager is required"},
      {"configured", true, true, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HostFixture f;
    std::unique_ptr<core::Subsystem> vraSub;
    if (c.withManager) {
      auto s = vra::install(*f.host);
      ASSERT_TRUE(s) << s.error().message();
      vraSub = std::move(*s);
    }
    StartupOptions o = startupOptions(fake);
    if (!c.mirror) o.service.client.mirrorHost.clear();
    if (!c.raw) o.service.client.rawHost.clear();
    log::ScopedCapture logs;
    auto sub = installCasaOS(*f.host, o);
    ASSERT_TRUE(sub);
    // The service is on the host only in the configured case.
    EXPECT_EQ(f.host->find<Service>() != nullptr, c.provided);
    // The no-raw-host case checks only the start of the message, and the configured case expects
    // no log at all.
    if (c.logged.empty())
      EXPECT_EQ(logs.text(), "");
    else
      EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
    // Each case stops its own VRA subsystem before the next one.
    if (vraSub) vraSub->stop(Context::background().withTimeout(10s));
  }
}

TEST(CasaOSStartup, UninstallThroughTheAdminAPIForgetsTheLink) {
  test::FakeCasaOS fake;
  fake.setFile("index.json", R"([{"id":"Web","title":"Web","compose_url":"Apps/Web/docker-compose.yml"}])");
  fake.setFile("Apps/Web/docker-compose.yml", test::kWebCompose);
  FakeDockerCommand docker;
  testkit::HostFixture f;
  vra::InstallOptions vo;
  vo.dockerBinary = docker.script;
  // The token variables let the test check below that no GITHUB_TOKEN reaches docker.
  vo.manager.baseEnvironment = {"PATH=/usr/bin:/bin", "VORNA_GITHUB_TOKEN=hidden", "GITHUB_TOKEN=hidden"};
  auto vraSub = vra::install(*f.host, vo);
  ASSERT_TRUE(vraSub) << vraSub.error().message();
  // installCasaOS needs the VRA subsystem already on the host, so it is installed second.
  ASSERT_TRUE(installCasaOS(*f.host, startupOptions(fake)));
  auto svc = f.host->find<Service>();
  ASSERT_TRUE(svc);

  // The start fails ("up" exits 1): installed with the warning, link recorded.
  auto r = svc->Install(Context::background(), "Web");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Warning, std::string(kStartFailedWarning));
  std::string id = InternalID("Web");
  ASSERT_TRUE(svc->linkStore()->Get("Web"));
  // The start was attempted with Compose's up command.
  EXPECT_TRUE(contains(docker.t.read("calls"), " up -d --remove-orphans"));
  std::string env = docker.t.read("env");
  EXPECT_TRUE(contains(env, "PATH\n")) << env;
  EXPECT_FALSE(contains(env, "GITHUB_TOKEN")) << env;

  // The admin API needs a session, so the test logs in and sends its cookie.
  std::string token = f.login();
  testkit::ResponseRecorder w;
  http::Request req = testkit::request("POST", "/@admin/api/vra-apps/" + id + "/uninstall")
                          .cookie("proxy_admin_session_http", token);
  f.serve(w, req);
  EXPECT_EQ(w.code, 200) << w.body;
  // The uninstall hook reached the link store: the link is gone both in memory and on disk.
  EXPECT_FALSE(svc->linkStore()->Get("Web"));
  EXPECT_EQ(parseJSON(*readFile(joinPath(f.dataDir(), "casaos/links.json")))->at("links").size(), 0u);
  (*vraSub)->stop(Context::background().withTimeout(10s));
}

}  // namespace
}  // namespace vorna::catalogs::casaos
