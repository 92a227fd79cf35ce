/*
 * Drives the service end to end against a fake CasaOS catalogue, an in-process Compose and a real
 * VRA manager in a temporary folder. The catalogue holds three entries: Web installs, Bad asks for
 * privileged mode and Arm only lists riscv64. The tests cover concurrent installs, a failed start,
 * an unwritable link, stale and missing links, refusals, detail and icon, the per-ID locks and
 * construction failures. A fake disk decides whether link writes succeed, and one clock serves
 * every timestamp.
 */
#include "catalogs/casaos_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_test_client.h"
#include "catalogs/store_test_runners.h"
#include "http/server.h"
#include "testing/fake_disk.h"
#include "vra/manager.h"
#include "vra/runtime.h"

namespace vorna::catalogs::casaos {
namespace {

using namespace std::chrono_literals;

using storetest::InProcessCompose;

const std::string kWebID = "Web";

class CasaOSServiceTest : public test::CasaOSClientFixture {
 protected:
  void SetUp() override {
    // Web's tagline and category carry blanks, so the tests can tell the untrimmed detail from the
    // trimmed list.
    fake.setFile("index.json", R"([{"id":"Web","title":"Web","tagline":" Serves files ","category":" Tools ",
      "version":"1.0","compose_url":"Apps/Web/docker-compose.yml","content_hash":"c1"},
      {"id":"Bad","title":"Bad","compose_url":"Apps/Bad/docker-compose.yml"},
      {"id":"Arm","title":"Arm","architectures":["riscv64"],"compose_url":"Apps/Arm/docker-compose.yml"}])");
    fake.setFile("Apps/Web/docker-compose.yml", test::kWebCompose);
    std::string bad = test::kWebCompose;
    // A zero-length replace inserts a privileged line before restart:, and the compiler refuses
    // that.
    bad.replace(bad.find("    restart:"), 0, "    privileged: true\n");
    fake.setFile("Apps/Bad/docker-compose.yml", bad);
    vra::ManagerOptions mo;
    mo.readyTick = 20ms;
    mo.readyTimeout = 10s;
    // The token variables all contain "hidden", so the install test can check that none of them
    // reaches the Compose environment.
    mo.baseEnvironment = {"PATH=/usr/bin:/bin", "VORNA_GITHUB_TOKEN=hidden-token", "GITHUB_TOKEN=hidden-too"};
    auto m = vra::Manager::NewManager(tmp.file("vra"), compose, mo);
    ASSERT_TRUE(m) << m.error().message();
    manager = *m;
    service = open();
    ASSERT_TRUE(service);
  }
  void TearDown() override {
    // The service goes first; then the manager is closed with a bounded wait.
    service.reset();
    if (manager) manager->Close(Context::background().withTimeout(10s));
  }
  std::shared_ptr<Service> open() {
    ServiceOptions o;
    o.client.mirrorHost = test::kFakeMirrorHost;
    o.client.rawHost = test::kFakeRawHost;
    o.client.connectTo = fake.connectTo();
    o.client.caFile = fake.caFile();
    // Client, links and service share the fixture clock, so installedAt can be compared exactly
    // with clock.now().
    o.client.now = [this] { return clock.now(); };
    o.links.now = o.client.now;
    // Link writes go through the fake disk, which can be made to fail.
    o.links.write = disk.writer();
    o.now = o.client.now;
    auto s = Service::NewService(tmp.path(), manager, o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }
  // An unreadable or unparsable links.json yields an empty Json.
  Json linksFile() { return parseJSON(tmp.read("casaos/links.json")).value_or(Json()); }
  // A missing folder sets ec and counts as 0, the same as an empty one.
  size_t entries(const std::string& rel) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp.file(rel), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n++;
    return n;
  }

  // Shared with the manager, so the tests can inspect its calls and make up or down fail.
  std::shared_ptr<InProcessCompose> compose = std::make_shared<InProcessCompose>();
  std::shared_ptr<vra::Manager> manager;
  std::shared_ptr<Service> service;
  testkit::FakeDisk disk;
  std::string appID = InternalID(kWebID);
};

TEST_F(CasaOSServiceTest, InstallRunsTheAppAndRecordsItsLink) {
  // Two installs of one ID at once: the second waits for the first and
  // then finds the application there.
  auto first = std::async(std::launch::async, [&] { return service->Install(ctx, " Web\n"); });
  // This ID collides with the padded one above only after trimming.
  auto second = std::async(std::launch::async, [&] { return service->Install(ctx, "Web"); });
  auto a = first.get();
  auto b = second.get();
  // Exactly one of the two succeeds; the other is the kErrAppExists refusal carrying
  // kAppExistsMessage.
  ASSERT_NE(a.has_value(), b.has_value()) << (a ? "" : a.error().message()) << (b ? "" : b.error().message());
  auto& done = a ? a : b;
  auto& refused = a ? b : a;
  EXPECT_TRUE(refused.error().is(kErrAppExists));
  EXPECT_EQ(refused.error().message(), "应用标识已经重复存在，请先删除原来的应用再安装");

  EXPECT_EQ(done->Warning, "");
  EXPECT_EQ(done->State.ID, appID);
  EXPECT_EQ(done->State.Status, vra::kStatusRunning);
  EXPECT_EQ(done->State.LastError, "");
  EXPECT_EQ(done->App.SourceID, kWebID);
  EXPECT_EQ(done->App.InternalID, appID);
  EXPECT_EQ(done->App.Name, "乙");  // the package's localised name
  EXPECT_EQ(done->App.Summary, "A small web server");
  EXPECT_EQ(done->App.Category, " Tools ");  // as the catalogue has it
  EXPECT_TRUE(done->App.Installed);
  EXPECT_TRUE(done->App.ManagedByStore);
  ASSERT_TRUE(done->App.InstalledState);
  EXPECT_EQ(done->App.InstalledState->ID, appID);

  Json links = linksFile();
  ASSERT_EQ(links["links"].size(), 1u) << links.dump();
  const Json& l = links["links"][0];
  EXPECT_EQ(l["sourceId"], kWebID);
  EXPECT_EQ(l["appId"], appID);
  EXPECT_EQ(l["name"], "乙");
  EXPECT_EQ(l["installedVersion"], done->State.Version);
  // The installed version starts as "1.0.0+" from the catalogue's "1.0"; the rest of it is not
  // checked here.
  EXPECT_TRUE(std::string(l["installedVersion"]).starts_with("1.0.0+"));
  // Matches exactly because the link store uses the fixture clock.
  EXPECT_EQ(l["installedAt"], formatRFC3339(clock.now(), TimeZoneForm::kUTC, true));

  // The package and its build folder are gone; the application's secrets are not in its environment.
  EXPECT_EQ(entries("casaos/builds"), 0u);
  EXPECT_EQ(entries("casaos/packages"), 0u);
  // Guards the loop below against passing when no Compose call happened at all.
  ASSERT_FALSE(compose->envs().empty());
  for (const auto& env : compose->envs())
    for (const auto& e : env) EXPECT_FALSE(contains(e, "hidden")) << e;

  // What the store API answers with.
  EXPECT_EQ(done->App.SourceID, kWebID);
  EXPECT_TRUE(done->App.ManagedByStore);
  EXPECT_EQ(done->State.ID, appID);
  EXPECT_EQ(done->Warning, "");
}

TEST_F(CasaOSServiceTest, FailedStartIsASuccessWithTheWarning) {
  // Makes Compose's up fail, so the application installs but does not start.
  compose->failUp = true;
  auto r = service->Install(ctx, kWebID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Warning, "应用文件已安装，但启动失败，请检查 Docker 状态和应用配置");
  EXPECT_TRUE(r->App.Installed);
  EXPECT_TRUE(r->App.ManagedByStore);
  EXPECT_EQ(r->State.Status, vra::kStatusFailed);
  // The manager's own text (Docker's output) never reaches the store.
  EXPECT_EQ(r->State.LastError, "应用启动或运行失败，请检查 Docker 状态和应用配置");
  // The manager keeps its own failure text; only the service's answers replace it.
  EXPECT_NE(manager->Get(appID)->LastError, r->State.LastError);
  EXPECT_TRUE(service->linkStore()->Get(kWebID));

  // The list shows it the same way.
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_FALSE(list->Apps.empty());
  const AppView& v = list->Apps[0];
  EXPECT_EQ(v.SourceID, kWebID);
  EXPECT_TRUE(v.Installed);
  EXPECT_TRUE(v.ManagedByStore);
  ASSERT_TRUE(v.InstalledState);
  EXPECT_EQ(v.InstalledState->LastError, "应用启动或运行失败，请检查 Docker 状态和应用配置");
  EXPECT_EQ(list->Source, "CasaOS 源");
}

TEST_F(CasaOSServiceTest, UnsavableLinkUninstallsTheAppAgain) {
  // Every link write fails with EACCES until heal() below.
  disk.failWith(EACCES);
  auto r = service->Install(ctx, kWebID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save CasaOS installation link: ")) << r.error().message();
  // The uninstall succeeded, so no rollback failure is appended.
  EXPECT_FALSE(contains(r.error().message(), "rollback failed")) << r.error().message();
  auto gone = manager->Get(appID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(vra::kErrNotInstalled));
  EXPECT_EQ(compose->running(), 0u);
  EXPECT_TRUE(isDir(manager->DataDir(appID)));  // the data folder stays
  EXPECT_FALSE(service->linkStore()->Get(kWebID));
  // The failed write never created links.json.
  EXPECT_FALSE(pathExists(tmp.file("casaos/links.json")));
  EXPECT_EQ(entries("casaos/packages"), 0u);

  // When the application cannot be taken away either, the error names both causes.
  compose->failDown = true;
  auto both = service->Install(ctx, kWebID);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().message().starts_with("save CasaOS installation link: ")) << both.error().message();
  EXPECT_TRUE(contains(both.error().message(), "; rollback failed: ")) << both.error().message();
  EXPECT_TRUE(contains(both.error().message(), "cannot stop")) << both.error().message();
  // With stop also failing, the application stays installed and must be removed by hand before the
  // retry.
  EXPECT_TRUE(manager->Get(appID));
  compose->failDown = false;
  // Clears the way for the retry after healing.
  ASSERT_TRUE(manager->Uninstall(ctx, appID, false));

  // Once the disk is back, the same install goes through.
  disk.heal();
  auto again = service->Install(ctx, kWebID);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(service->linkStore()->Get(kWebID));
}

TEST_F(CasaOSServiceTest, StaleLinksAndAppsWithoutLinks) {
  ASSERT_TRUE(service->Install(ctx, kWebID));

  // Removed by hand: the next list drops the link.
  ASSERT_TRUE(manager->Uninstall(ctx, appID, true));
  ASSERT_TRUE(service->linkStore()->Get(kWebID));
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  // List swept the link because the manager no longer has appID.
  EXPECT_FALSE(service->linkStore()->Get(kWebID));
  EXPECT_FALSE(list->Apps[0].Installed);
  EXPECT_FALSE(list->Apps[0].InstalledState);

  // A stale link does not stop an install; it is replaced.
  Link stale{kWebID, appID, "old", "0.9", "2020-01-01T00:00:00Z", ""};
  // Puts a link with the old version "0.9" for appID, which the manager no longer has, so Install
  // treats it as stale.
  ASSERT_TRUE(service->linkStore()->Put(stale));
  auto r = service->Install(ctx, kWebID);
  ASSERT_TRUE(r) << r.error().message();
  // The new install's link replaced the stale one.
  EXPECT_NE(service->linkStore()->Get(kWebID)->InstalledVersion, "0.9");

  // Installed under its ID but without a link: refused, and no link appears.
  ASSERT_TRUE(service->linkStore()->Delete(kWebID));
  auto again = service->Install(ctx, kWebID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrAppExists));
  // The refused install does not write a link either.
  EXPECT_FALSE(service->linkStore()->Get(kWebID));
  auto shown = service->List(ctx, false, "amd64");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->Apps[0].Installed);
  // The list shows it as installed but not managed by the store, since no link exists.
  EXPECT_FALSE(shown->Apps[0].ManagedByStore);
}

TEST_F(CasaOSServiceTest, RefusalsLeaveNothingBehind) {
  // message is the full error. publicMessage is what PublicMessage shows: empty for the ID and
  // lookup errors, and the cause without the prepare prefix for compile refusals.
  struct Case {
    std::string id, message, publicMessage;
  } cases[] = {
      {"../x", "invalid CasaOS application ID", ""},
      {"   ", "invalid CasaOS application ID", ""},
      {"Missing", "file does not exist", ""},
      {"Bad", "prepare CasaOS application: CasaOS service web requests privileged mode",
       "CasaOS service web requests privileged mode"},
      {"Arm", "prepare CasaOS application: 当前应用不支持 amd64 架构", "当前应用不支持 amd64 架构"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = service->Install(ctx, c.id);
    ASSERT_FALSE(r);
    // Arm's message names the machine's architecture, so its texts are only checked on amd64; the
    // refusal itself is checked everywhere.
    if (c.id == "Arm" && CurrentArchitecture() != "amd64") continue;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(PublicMessage(r.error()), c.publicMessage);
  }
  // No refusal left an application, a Compose call, a links file or a build folder.
  EXPECT_TRUE(manager->List().empty());
  EXPECT_TRUE(compose->envs().empty());
  EXPECT_FALSE(pathExists(tmp.file("casaos/links.json")));
  EXPECT_EQ(entries("casaos/builds"), 0u);
}

TEST_F(CasaOSServiceTest, DetailAndIcon) {
  auto v = service->Get(ctx, kWebID);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Name, "乙");
  EXPECT_EQ(v->Summary, "A small web server");
  EXPECT_EQ(v->Category, " Tools ");  // the detail keeps the catalogue's blanks
  EXPECT_FALSE(v->Installed);
  EXPECT_FALSE(v->InstalledState.has_value());

  // The list trims them.
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Apps[0].Category, "Tools");
  EXPECT_EQ(list->Source, "CasaOS 源");
  EXPECT_EQ(list->RefreshWarning, "");

  // A Compose file that cannot be read: the entry's own texts.
  fake.setFile("index.json", R"([{"id":"Web","title":"Web","tagline":"Serves files",
      "compose_url":"Apps/Web/missing.yml"}])");
  // Refresh reloads the index, so Get sees the unreadable Compose URL.
  ASSERT_TRUE(service->Refresh(ctx, "amd64"));
  auto plain = service->Get(ctx, kWebID);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Name, "Web");
  EXPECT_EQ(plain->Summary, "Serves files");

  // An unknown ID is not-found for both detail and icon; a slash makes the ID invalid.
  EXPECT_TRUE(service->Get(ctx, "Missing").error().notFound());
  EXPECT_EQ(service->Get(ctx, "a/b").error().message(), "invalid CasaOS application ID");
  EXPECT_TRUE(service->IconFile(ctx, "Missing").error().notFound());
}

// The stale-link sweep steps around an install under way without waiting for it.
TEST(CasaOSInstallLocks, TryLockNeverWaits) {
  CompatibilityLocks locks;
  // For an ID never locked, tryLock returns a value that holds no lock.
  auto never = locks.tryLock("Web");
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->owns_lock());
  {
    auto held = locks.lock("Web");
    // std::mutex may not be tried by the thread that holds it.
    auto busy = std::async(std::launch::async, [&] { return locks.tryLock("Web").has_value(); });
    EXPECT_FALSE(busy.get());
    // A held ID does not block a different one.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return locks.tryLock("Other").has_value(); }).get());
  }
  auto free = locks.tryLock("Web");
  ASSERT_TRUE(free.has_value());
  // Once released, the ID can be taken again.
  EXPECT_TRUE(free->owns_lock());
}

// Construction fails without a manager, and with the client's own error when a host is missing. An
// unknown links.json schema only logs and starts empty.
TEST(CasaOSServiceNew, RefusesWhatItCannotRunWith) {
  TempDir tmp;
  ServiceOptions o;
  o.client.mirrorHost = test::kFakeMirrorHost;
  o.client.rawHost = test::kFakeRawHost;
  EXPECT_EQ(Service::NewService(tmp.path(), nullptr, o).error().message(), "VRA application manager is required");
  // A manager with no Compose runner is enough for construction.
  auto m = vra::Manager::NewManager(tmp.file("vra"), nullptr, {});
  ASSERT_TRUE(m);
  o.client.rawHost.clear();
  EXPECT_EQ(Service::NewService(tmp.path(), *m, o).error().message(), "CasaOS mirror and raw-file hosts are required");
  // links.json in a form this build does not know: set aside, the source stays.
  o.client.rawHost = test::kFakeRawHost;
  ASSERT_TRUE(mkdirAll(tmp.file("casaos"), 0700));
  ASSERT_TRUE(tmp.write("casaos/links.json", R"({"schema":2,"links":[]})"));
  log::ScopedCapture logs;
  auto s = Service::NewService(tmp.path(), *m, o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(logs.contains("unsupported CasaOS link schema")) << logs.text();
  EXPECT_TRUE((*s)->linkStore()->List().empty());
}

}  // namespace
}  // namespace vorna::catalogs::casaos
