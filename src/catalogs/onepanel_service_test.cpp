/*
 * End-to-end tests of the 1Panel service. They run against a fake catalogue host that serves a zip
 * fixture, Compose files and a logo, with a VRA manager that runs Compose in this process, a fake
 * clock, and a fake disk for the links file. SetUp builds the manager under the temporary data
 * directory and then the service; TearDown drops the service before closing the manager. The cases
 * cover parallel installs of one ID, stale and missing links, failed starts, and links that cannot
 * be saved, including a cancelled caller and a failed rollback. They also cover refusals that must
 * leave nothing behind, list, detail and logo reads, and damaged or unreadable links files.
 */
#include "catalogs/onepanel_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/onepanel_ids.h"
#include "catalogs/store_test_runners.h"
#include "fake_onepanel.h"
#include "onepanel_fixtures.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"
#include "vra/manager.h"

namespace vorna::catalogs::onepanel {
namespace {

using namespace std::chrono_literals;
using storetest::InProcessCompose;
using test::FakeOnePanel;
using test::FakeReply;

// The install draws a value for the DB_PASSWORD reference, the one credential the tests expect,
// and fills the port variable.
constexpr std::string_view kWebCompose =
    "services:\n"
    "  web:\n"
    "    image: example/web:1.0\n"
    "    ports:\n"
    "      - \"${PANEL_APP_PORT_HTTP}:80\"\n"
    "    environment:\n"
    "      DB_PASSWORD: ${DB_PASSWORD}\n"
    "    volumes:\n"
    "      - ./data:/srv\n";

// The catalogue entry that installs successfully in these tests.
const std::string kWeb = "1panel.web";

// A reply carrying only a body; the other FakeReply fields keep their defaults.
FakeReply servedBody(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

// The path the fake host serves an application's Compose file at for version 1.0.
std::string composePath(std::string_view key) {
  return fmt::format("/stable/1panel/{}/1.0/docker-compose.yml", key);
}

// Permission bits, including the special ones, or 0 when stat fails, so a missing file never
// matches 0600.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The service over the fake catalogue host (the "service" fixture: web,
// refused, armonly) and a manager that runs Compose in this process.
class OnePanelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set(std::string(kCatalogPath), servedBody(test::onePanelFixture("catalog/service.zip")));
    fake.set(composePath("web"), servedBody(std::string(kWebCompose)));
    // The "refused" entry asks for privileged mode, which compiling refuses with a public message.
    // "armonly" reuses the web Compose file and differs only in the architecture the fixture gives
    // it.
    fake.set(composePath("refused"), servedBody("services:\n  web:\n    image: example/web:1.0\n"
                                                "    privileged: true\n    ports: [\"8080:80\"]\n"));
    fake.set(composePath("armonly"), servedBody(std::string(kWebCompose)));
    fake.set("/stable/1panel/web/logo.png", servedBody(test::onePanelFixture("logos/logo-64.png")));
    vra::ManagerOptions mo;
    // A short ready tick keeps installs fast; the long timeout keeps slow machines from failing
    // starts.
    mo.readyTick = 20ms;
    mo.readyTimeout = 10s;
    // Both tokens contain "hidden", so the first test can check that none of them reach Compose.
    mo.baseEnvironment = {"PATH=/usr/bin:/bin", "VORNA_GITHUB_TOKEN=hidden-token", "GITHUB_TOKEN=hidden-too"};
    auto m = vra::Manager::NewManager(data.file("vra"), compose, mo);
    ASSERT_TRUE(m) << m.error().message();
    manager = *m;
    service = open();
    ASSERT_TRUE(service);
  }
  void TearDown() override {
    // The service shares the manager, so it is dropped first; the manager is then closed with a
    // bounded context.
    service.reset();
    if (manager) manager->Close(Context::background().withTimeout(10s));
  }
  ServiceOptions options() {
    ServiceOptions o;
    // Every network option points at the fake host and its CA. All three clocks are the fixture's,
    // so timestamps can be compared exactly.
    o.client.source.host = test::kFakeOfficialHost;
    o.client.source.connectTo = fake.connectTo();
    o.client.source.caFile = fake.caFile();
    o.client.source.timeout = 10s;
    o.client.now = clock.fn();
    o.links.now = clock.fn();
    // Links are written through FakeDisk, so tests can stall, fail and count those writes.
    o.links.write = disk.writer();
    o.now = clock.fn();
    return o;
  }
  std::shared_ptr<Service> open() {
    auto s = Service::NewService(data.path(), manager, options());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }
  // A missing or unparseable links file gives an empty Json rather than failing.
  Json linksFile() { return parseJSON(data.read("onepanel/links.json")).value_or(Json()); }
  // A missing directory counts as 0 entries, because the error ends the loop at once.
  size_t entries(const std::string& rel) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(data.file(rel), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n++;
    return n;
  }
  // Returns the listed application with this source ID, or null when the list leaves it out.
  const AppView* listed(const AppViewList& l, const std::string& id) {
    for (const auto& a : l.Apps)
      if (a.SourceID == id) return &a;
    return nullptr;
  }

  FakeOnePanel fake;
  TempDir data{"vorna-onepanel-service"};
  FakeClock clock;
  testkit::FakeDisk disk;
  std::shared_ptr<InProcessCompose> compose = std::make_shared<InProcessCompose>();
  std::shared_ptr<vra::Manager> manager;
  std::shared_ptr<Service> service;
  Context ctx = Context::background();
  // The VRA ID every install of kWeb must get.
  std::string appID = InternalID(kWeb);
};

TEST_F(OnePanelServiceTest, ParallelInstallsOfOneEntryMakeOneApplication) {
  log::ScopedCapture logs;
  // One call pads the ID with a blank and a newline. After trimming, both calls take the same
  // lock, so exactly one of them installs.
  auto first = std::async(std::launch::async, [&] { return service->Install(ctx, " 1panel.web\n"); });
  auto second = std::async(std::launch::async, [&] { return service->Install(ctx, kWeb); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_NE(a.has_value(), b.has_value()) << (a ? "" : a.error().message()) << (b ? "" : b.error().message());
  auto& done = a ? a : b;
  auto& refused = a ? b : a;
  // The loser gets the exists error, by its kind and by its exact message.
  EXPECT_TRUE(refused.error().is(kErrApplicationExists));
  EXPECT_EQ(refused.error().message(),
            "application ID already exists; remove the existing application before installing again");

  EXPECT_EQ(done->Warning, "");
  EXPECT_EQ(done->State.ID, appID);
  EXPECT_EQ(done->State.Status, vra::kStatusRunning);
  EXPECT_EQ(done->State.LastError, "");
  const std::string version = done->State.Version;
  // "1.0.0+" followed by 16 lowercase hex digits: 6 + 16 = 22 characters.
  ASSERT_EQ(version.size(), 22u) << version;
  EXPECT_TRUE(version.starts_with("1.0.0+"));
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef", 6), std::string::npos) << version;
  EXPECT_EQ(done->App.SourceID, kWeb);
  EXPECT_EQ(done->App.InternalID, appID);
  EXPECT_EQ(done->App.Name, "Web");
  EXPECT_EQ(done->App.Summary, "Serves pages");
  EXPECT_EQ(done->App.Version, "1.0");
  EXPECT_TRUE(done->App.Compatible);
  EXPECT_TRUE(done->App.Installed);
  EXPECT_TRUE(done->App.ManagedByStore);
  ASSERT_TRUE(done->App.InstalledState);
  EXPECT_EQ(done->App.InstalledState->ID, appID);

  // The drawn password comes back once, is the one the application runs
  // with, and is logged nowhere.
  ASSERT_EQ(done->Credentials.size(), 1u);
  const std::string secret = done->Credentials.at("DB_PASSWORD");
  // The drawn password has 22 characters.
  EXPECT_EQ(secret.size(), 22u);
  auto installedCompose = readFile(joinPath(manager->VersionDir(appID, version), "docker-compose.yml"));
  ASSERT_TRUE(installedCompose) << installedCompose.error().message();
  // The running application's Compose file holds the same password the result returned.
  EXPECT_TRUE(contains(*installedCompose, secret));
  // The file that holds it is the owner's alone.
  EXPECT_EQ(modeOf(joinPath(manager->VersionDir(appID, version), "docker-compose.yml")), 0600u);
  EXPECT_FALSE(logs.contains(secret)) << logs.text();

  Json links = linksFile();
  ASSERT_EQ(links["links"].size(), 1u) << links.dump();
  const Json& l = links["links"][0];
  EXPECT_EQ(l["sourceId"], kWeb);
  EXPECT_EQ(l["appId"], appID);
  EXPECT_EQ(l["name"], "Web");
  EXPECT_EQ(l["installedVersion"], version);
  EXPECT_EQ(l["installedAt"], formatRFC3339(clock.now(), TimeZoneForm::kUTC, true));
  // installedAt uses the fixture clock with fractional seconds, and the links file is the owner's
  // alone.
  EXPECT_EQ(modeOf(data.file("onepanel/links.json")), 0600u);

  // The package and its build folder are gone; Vorna's secrets never reach Compose.
  EXPECT_EQ(entries("onepanel/builds"), 0u);
  EXPECT_EQ(entries("onepanel/packages"), 0u);
  // Compose ran at least once, and no entry of any environment it got contains "hidden".
  ASSERT_FALSE(compose->envs().empty());
  for (const auto& env : compose->envs())
    for (const auto& e : env) EXPECT_FALSE(contains(e, "hidden")) << e;
}

TEST_F(OnePanelServiceTest, StaleLinksAndApplicationsWithoutLinks) {
  auto installed = service->Install(ctx, kWeb);
  ASSERT_TRUE(installed) << installed.error().message();
  const std::string version = installed->State.Version;

  // Removed behind the service's back: the next list drops the link.
  ASSERT_TRUE(manager->Uninstall(ctx, appID, true));
  ASSERT_TRUE(service->linkStore()->Get(kWeb));
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_FALSE(service->linkStore()->Get(kWeb));
  ASSERT_TRUE(listed(*list, kWeb));
  EXPECT_FALSE(listed(*list, kWeb)->Installed);
  EXPECT_FALSE(listed(*list, kWeb)->InstalledState);

  // A stale link does not stop an install; it is replaced, and the same
  // catalogue version compiles to the same package version.
  ASSERT_TRUE(service->linkStore()->Put({kWeb, appID, "old", "0.9", "2020-01-01T00:00:00Z", ""}));
  auto again = service->Install(ctx, kWeb);
  ASSERT_TRUE(again) << again.error().message();
  // A reinstall of the same catalogue version yields the same package version, and the new link
  // records it.
  EXPECT_EQ(again->State.Version, version);
  EXPECT_EQ(service->linkStore()->Get(kWeb)->InstalledVersion, version);

  // Installed under its ID but without a link (by hand): refused, no link
  // appears, and the list shows it installed but not from the store.
  ASSERT_TRUE(service->linkStore()->Delete(kWeb));
  auto refused = service->Install(ctx, kWeb);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrApplicationExists));
  EXPECT_FALSE(service->linkStore()->Get(kWeb));
  auto shown = service->List(ctx, false, "amd64");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(listed(*shown, kWeb));
  EXPECT_TRUE(listed(*shown, kWeb)->Installed);
  // The manager shows the application as installed, but no link exists, so it is not marked as
  // managed by the store.
  EXPECT_FALSE(listed(*shown, kWeb)->ManagedByStore);

  // The application uninstall forgets the link; an ID without links writes nothing.
  ASSERT_TRUE(service->linkStore()->Put({kWeb, appID, "Web", version, "2020-01-01T00:00:00Z", ""}));
  auto forgot = service->ForgetByAppID(appID);
  ASSERT_TRUE(forgot) << forgot.error().message();
  EXPECT_TRUE(*forgot);
  EXPECT_FALSE(service->linkStore()->Get(kWeb));
  // ForgetByAppID for an ID with no links must not write at all.
  int writes = disk.writes();
  auto none = service->ForgetByAppID(InternalID("1panel.other"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(disk.writes(), writes);
}

TEST_F(OnePanelServiceTest, FailedStartIsASuccessWithTheWarning) {
  // Makes Compose's start fail, so the manager records a failed status.
  compose->failUp = true;
  auto r = service->Install(ctx, kWeb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Warning,
            "Application files were installed, but startup failed. Check Docker status and application configuration.");
  EXPECT_TRUE(r->App.Installed);
  EXPECT_TRUE(r->App.ManagedByStore);
  EXPECT_EQ(r->State.Status, vra::kStatusFailed);
  // The manager's own text (Docker's output) never reaches the store.
  const std::string shown = "Application startup failed. Check Docker status and application configuration.";
  EXPECT_EQ(r->State.LastError, shown);
  ASSERT_TRUE(r->App.InstalledState);
  EXPECT_EQ(r->App.InstalledState->LastError, shown);
  // Only the service's views replace the text; the manager's own state keeps the original error.
  EXPECT_NE(manager->Get(appID)->LastError, shown);
  EXPECT_TRUE(service->linkStore()->Get(kWeb));
  // The application is installed with its password: the answer still shows it.
  EXPECT_EQ(r->Credentials.size(), 1u);

  // The list and the detail view show the same replaced text as the install result.
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  const AppView* v = listed(*list, kWeb);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ManagedByStore);
  ASSERT_TRUE(v->InstalledState);
  EXPECT_EQ(v->InstalledState->LastError, shown);
  auto detail = service->Get(ctx, kWeb);
  ASSERT_TRUE(detail);
  ASSERT_TRUE(detail->InstalledState);
  EXPECT_EQ(detail->InstalledState->LastError, shown);
}

TEST_F(OnePanelServiceTest, AnUnsavableLinkUninstallsTheApplicationAgain) {
  // The caller gives up while the link is being written: the undo runs all the same.
  disk.stall();
  Context caller = ctx.withCancel();
  auto pending = std::async(std::launch::async, [&] { return service->Install(caller, kWeb); });
  // Waits until the install has reached its link write.
  ASSERT_TRUE(disk.waitForStalledWrite());
  // The caller is cancelled, then the held write fails with EACCES. The rollback still removes the
  // application, and its error names no rollback failure.
  caller.cancel();
  disk.failWith(EACCES);
  disk.release();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save 1Panel installation link: ")) << r.error().message();
  EXPECT_FALSE(contains(r.error().message(), "rollback failed")) << r.error().message();
  auto gone = manager->Get(appID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(vra::kErrNotInstalled));
  EXPECT_EQ(compose->running(), 0u);
  // The rollback uninstalls the application but keeps its data folder.
  EXPECT_TRUE(isDir(manager->DataDir(appID)));  // the data folder stays
  EXPECT_FALSE(service->linkStore()->Get(kWeb));
  // The only write failed, so no links file exists.
  EXPECT_FALSE(pathExists(data.file("onepanel/links.json")));
  EXPECT_EQ(entries("onepanel/packages"), 0u);

  // When the application cannot be taken away either, the error names both causes.
  compose->failDown = true;
  auto both = service->Install(ctx, kWeb);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().message().starts_with("save 1Panel installation link: ")) << both.error().message();
  EXPECT_TRUE(contains(both.error().message(), "; rollback failed: ")) << both.error().message();
  EXPECT_TRUE(contains(both.error().message(), "cannot stop")) << both.error().message();
  EXPECT_TRUE(manager->Get(appID));
  compose->failDown = false;
  // Removing the application by hand lets the last install start clean.
  ASSERT_TRUE(manager->Uninstall(ctx, appID, false));

  // With writes working again, the same install succeeds and its link is saved.
  disk.heal();
  auto again = service->Install(ctx, kWeb);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(service->linkStore()->Get(kWeb));
}

TEST_F(OnePanelServiceTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string id;
    std::string message;  // "" when checked by kind
    bool notFound, isPublic;
  } cases[] = {
      {"1panel./x", "invalid 1Panel application ID", false, false},
      {"   ", "invalid 1Panel application ID", false, false},
      {"web", "invalid 1Panel application ID", false, false},
      {"1panel.missing", "", true, false},
      {"1panel.refused", "", false, true},
  };
  // Each refused install is checked by message or kind, and for whether it is not-found and
  // public.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = service->Install(ctx, c.id);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Only the entry absent from the catalogue reports not-found.
    EXPECT_EQ(r.error().notFound(), c.notFound) << r.error().message();
    // Only the privileged Compose file gives a public message, and the full error is that message
    // behind "prepare 1Panel application: ".
    std::string shown = PublicMessage(r.error());
    EXPECT_EQ(!shown.empty(), c.isPublic) << r.error().message();
    if (c.isPublic) {
      EXPECT_EQ(r.error().message(), "prepare 1Panel application: " + shown);
      EXPECT_TRUE(contains(shown, "privileged")) << shown;
    }
  }
  // The arm64-only entry is refused only on an amd64 host, again with a public message.
  if (CurrentArchitecture() == "amd64") {
    auto arm = service->Install(ctx, "1panel.armonly");
    ASSERT_FALSE(arm);
    EXPECT_EQ(arm.error().message(), "prepare 1Panel application: The application does not support amd64.");
    EXPECT_EQ(PublicMessage(arm.error()), "The application does not support amd64.");
  }
  // After every refusal there are no applications, no Compose runs, no links file and no build
  // folders.
  EXPECT_TRUE(manager->List().empty());
  EXPECT_TRUE(compose->envs().empty());
  EXPECT_FALSE(pathExists(data.file("onepanel/links.json")));
  EXPECT_EQ(entries("onepanel/builds"), 0u);
}

TEST_F(OnePanelServiceTest, ListDetailAndLogo) {
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Apps.size(), 1u);  // refused fails the Compose check, armonly the architecture
  const AppView& web = list->Apps[0];
  EXPECT_EQ(web.SourceID, kWeb);
  EXPECT_EQ(web.Category, "Tools");
  EXPECT_FALSE(web.Installed);
  EXPECT_FALSE(web.ManagedByStore);
  EXPECT_EQ(list->Source, "Online application source");
  // RefreshedAt is formatted without fractional seconds, unlike installedAt.
  EXPECT_EQ(list->RefreshedAt, formatRFC3339(clock.now(), TimeZoneForm::kUTC, false));
  auto refreshed = service->Refresh(ctx, "amd64");
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_FALSE(refreshed->FromCache);
  EXPECT_EQ(refreshed->Apps.size(), 1u);

  // The detail judges by architecture alone: the refused Compose file does not hide it.
  auto refused = service->Get(ctx, "1panel.refused");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->Name, "Refused");
  EXPECT_TRUE(refused->Compatible);
  EXPECT_FALSE(refused->Installed);
  auto arm = service->Get(ctx, " 1panel.armonly ");
  ASSERT_TRUE(arm) << arm.error().message();
  // The entry counts as compatible only on an arm64 host; blanks around its ID are trimmed.
  EXPECT_EQ(arm->Compatible, CurrentArchitecture() == "arm64");

  auto icon = service->IconFile(ctx, kWeb);
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(icon->contentType, "image/png");
  // The served icon file holds the fixture logo's bytes unchanged.
  EXPECT_EQ(readFile(icon->path).value_or(""), test::onePanelFixture("logos/logo-64.png"));

  EXPECT_TRUE(service->Get(ctx, "1panel.missing").error().notFound());
  // "casaos" lacks the "1panel." prefix, so it is refused before any catalogue lookup.
  EXPECT_EQ(service->Get(ctx, "casaos").error().message(), "invalid 1Panel application ID");
  EXPECT_TRUE(service->IconFile(ctx, "1panel.missing").error().notFound());
}

TEST_F(OnePanelServiceTest, DamagedOrUnreadableLinksKeepTheSource) {
  service.reset();
  ASSERT_TRUE(mkdirAll(data.file("onepanel"), 0700));
  // A lone "{" cannot be parsed, so the file counts as damaged.
  ASSERT_TRUE(data.write("onepanel/links.json", "{"));
  {
    log::ScopedCapture logs;
    service = open();
    ASSERT_TRUE(service);
    // Construction still succeeds and logs under the "[onepanel]" tag.
    EXPECT_TRUE(logs.contains("[onepanel]")) << logs.text();
  }
  bool copied = false;
  // The damaged file was copied aside under a "links.json.corrupt-" name.
  for (const auto& e : std::filesystem::directory_iterator(data.file("onepanel")))
    copied = copied || e.path().filename().string().starts_with("links.json.corrupt-");
  EXPECT_TRUE(copied);
  auto list = service->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  // With the damaged file copied aside, listing and installing work as before.
  EXPECT_EQ(list->Apps.size(), 1u);
  auto r = service->Install(ctx, kWeb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Credentials.size(), 1u);
  ASSERT_TRUE(manager->Uninstall(ctx, appID, true));

  // A file that cannot be read is never overwritten: the source still lists,
  // and an install is undone at its link.
  service.reset();
  ASSERT_TRUE(std::filesystem::remove(data.file("onepanel/links.json")));
  // A directory in the file's place makes the links unreadable.
  ASSERT_TRUE(mkdirAll(data.file("onepanel/links.json"), 0700));
  service = open();
  ASSERT_TRUE(service);
  // Listing still works, although no link can be read.
  ASSERT_TRUE(service->List(ctx, false, "amd64"));
  auto refused = service->Install(ctx, kWeb);
  ASSERT_FALSE(refused);
  // The manager install succeeds, but the link cannot be saved, so the application is uninstalled
  // again.
  EXPECT_TRUE(refused.error().message().starts_with("save 1Panel installation link: ")) << refused.error().message();
  EXPECT_TRUE(manager->Get(appID).error().is(vra::kErrNotInstalled));
  // The directory in the file's place is left as it was.
  EXPECT_TRUE(isDir(data.file("onepanel/links.json")));
}

TEST(OnePanelServiceNew, NeedsAManagerAndAValidHost) {
  TempDir tmp;
  ServiceOptions o;
  o.client.source.host = test::kFakeOfficialHost;
  // A null manager is refused before any client is built.
  EXPECT_EQ(Service::NewService(tmp.path(), nullptr, o).error().message(), "VRA application manager is required");
  auto m = vra::Manager::NewManager(tmp.file("vra"), nullptr, {});
  ASSERT_TRUE(m);
  // The host "catalog.invalid:443" is refused while the client is built, and that error comes back
  // unchanged.
  o.client.source.host = "catalog.invalid:443";
  auto bad = Service::NewService(tmp.path(), *m, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "official 1Panel host is invalid");
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
