/*
 * Drives a Client against a fake 1Panel host, in a temporary data folder, on a fake clock, so
 * cache ages and verdict expiry follow clock.advance rather than real time. The fixture serves a
 * catalogue zip plus per-application Compose files and counts requests, which lets each test prove
 * whether a Compose file was downloaded again. Records are located by recomputing the same hashed
 * names the client uses. Covered: the listing and its stored verdicts, pruning, catalogue
 * freshness, the pass deadline, cancellation, concurrency and the fingerprint.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/random.h"
#include "base/time_format.h"
#include "catalogs/onepanel_catalog.h"
#include "catalogs/onepanel_compose_normalizer.h"
#include "catalogs/onepanel_ids.h"
#include "fake_onepanel.h"
#include "onepanel_fixtures.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::onepanel {
namespace {

using test::FakeOnePanel;
using test::FakeReply;
using test::onePanelFixture;
using namespace std::chrono_literals;

// A single service with a published port, which normalizes; bravo appends "privileged: true" under
// this same service to be refused.
constexpr std::string_view kGoodCompose = "services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n";

FakeReply answer(std::string_view body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.body = std::string(body);
  return r;
}

// Version defaults to "1.0"; delta's Compose is served under "2.0".
std::string composePathOf(std::string_view key, std::string_view version = "1.0") {
  return fmt::format("/stable/1panel/{}/{}/docker-compose.yml", key, version);
}

// A client over the fake in a fresh data folder, on a fake clock.
class OnePanelListingTest : public ::testing::Test {
 protected:
  FakeOnePanel fake;
  TempDir data{"vorna-onepanel-listing"};
  FakeClock clock;
  Context ctx = Context::background();

  // Uses EXPECT rather than ASSERT because ASSERT cannot return a value, and yields nullptr on
  // failure. The clock is injected so the listing's ages follow the fake clock.
  std::unique_ptr<Client> client(ClientOptions o = {}) {
    o.source.host = test::kFakeOfficialHost;
    o.source.connectTo = fake.connectTo();
    o.source.caFile = fake.caFile();
    o.source.timeout = 20s;
    o.now = clock.fn();
    auto c = Client::NewClient(data.path(), std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  void serveCatalog(const std::string& name) {
    fake.set(std::string(kCatalogPath), answer(onePanelFixture("catalog/" + name + ".zip")));
  }
  // The listing fixture: alpha is compatible, bravo refused, charlie
  // missing, delta's form cannot be answered, armonly is for arm64.
  void serveListing() {
    serveCatalog("listing");
    fake.set(composePathOf("alpha"), answer(kGoodCompose));
    fake.set(composePathOf("armonly"), answer(kGoodCompose));
    fake.set(composePathOf("bravo"), answer(std::string(kGoodCompose) + "    privileged: true\n"));
    fake.set(composePathOf("delta", "2.0"), answer(kGoodCompose));
  }
  // Counts Compose downloads across all applications and all listings so far.
  size_t composeFetches() const {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path.ends_with("/docker-compose.yml");
    return n;
  }
  // Mirrors the client's record naming: "source", a NUL and the key, hashed. If that naming
  // changes, these tests find no records.
  std::string recordPath(std::string_view key) const {
    std::string name = "source";
    name += '\0';
    name += key;
    return joinPath(data.path(), "onepanel/compatibility/" + sha256Hex(name) + ".json");
  }
  nlohmann::json record(std::string_view key) const {
    auto text = readFile(recordPath(key));
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
};

std::vector<std::string> idsOf(const AppList& l) {
  std::vector<std::string> out;
  for (const auto& a : l.Apps) out.push_back(a.SourceID);
  return out;
}

TEST_F(OnePanelListingTest, ListsOnlyWhatRunsHereAndRemembersIt) {
  serveListing();
  auto c = client();
  auto list = c->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(idsOf(*list), std::vector<std::string>{"1panel.alpha"});
  const App& a = list->Apps[0];
  EXPECT_EQ(a.InternalID, InternalID("1panel.alpha"));
  EXPECT_EQ(a.Name, "Alpha");
  EXPECT_EQ(a.Summary, "First");
  EXPECT_EQ(a.Category, "Tools");
  EXPECT_EQ(a.Version, "1.0");
  EXPECT_TRUE(a.Compatible);
  EXPECT_EQ(a.CompatibilityError, "");
  EXPECT_EQ(list->Source, "Online application source");
  EXPECT_FALSE(list->FromCache);
  EXPECT_EQ(list->RefreshWarning, "");
  EXPECT_EQ(list->RefreshedAt, formatRFC3339(clock.now(), TimeZoneForm::kUTC, false));
  // armonly is filtered by architecture before the check, so it gets neither a download nor a
  // record.
  EXPECT_EQ(fake.requestCount(composePathOf("armonly")), 0u) << "another architecture is never downloaded";
  EXPECT_FALSE(std::filesystem::exists(recordPath("armonly")));

  struct Want {
    const char* key;
    bool compatible, transient;
    std::string reasonPart;
  } wants[] = {
      {"alpha", true, false, ""},
      {"bravo", false, false, "privileged"},
      {"charlie", false, true, "Compose source could not be read"},
      {"delta", false, false, "NEEDED"},
  };
  // Each checked application leaves a record, including the transient failure and the unanswerable
  // form.
  for (const auto& w : wants) {
    auto r = record(w.key);
    ASSERT_TRUE(r.is_object()) << w.key;
    EXPECT_EQ(r.value("schema", 0), 1) << w.key;
    EXPECT_EQ(r.value("sourceId", ""), w.key);
    EXPECT_EQ(r.value("fingerprint", "").size(), 64u) << w.key;
    // The default is the opposite of the expectation, so a missing field fails.
    EXPECT_EQ(r.value("compatible", !w.compatible), w.compatible) << w.key;
    EXPECT_EQ(r.value("transient", false), w.transient) << w.key;
    EXPECT_EQ(r.contains("reason"), !w.reasonPart.empty()) << w.key;
    EXPECT_NE(r.value("reason", "").find(w.reasonPart), std::string::npos) << w.key << ": " << r.value("reason", "");
    struct stat st{};
    ASSERT_EQ(::stat(recordPath(w.key).c_str(), &st), 0);
    // Records must be readable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << w.key;
  }

  // The second listing reads the verdicts: no Compose file is downloaded.
  size_t fetched = composeFetches();
  // Four downloads: alpha, bravo, charlie and delta; armonly was never fetched.
  EXPECT_EQ(fetched, 4u);
  auto again = c->List(ctx, false, "amd64");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(idsOf(*again), idsOf(*list));
  EXPECT_EQ(composeFetches(), fetched);

  // A failed download hides the application for five minutes only.
  fake.set(composePathOf("charlie"), answer(kGoodCompose));
  // At exactly 300 s the transient verdict still holds. One second later charlie is checked again,
  // and now passes.
  clock.advance(300s);
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  EXPECT_EQ(composeFetches(), fetched);
  clock.advance(1s);
  auto later = c->List(ctx, false, "amd64");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(idsOf(*later), (std::vector<std::string>{"1panel.alpha", "1panel.charlie"}));
  EXPECT_EQ(composeFetches(), fetched + 1);
  // Two charlie requests in all: the failed one and the recheck.
  EXPECT_EQ(fake.requestCount(composePathOf("charlie")), 2u);

  // A device of another architecture lists what declares it or nothing.
  auto arm = c->List(ctx, false, "aarch64");
  ASSERT_TRUE(arm);
  EXPECT_EQ(idsOf(*arm), (std::vector<std::string>{"1panel.alpha", "1panel.armonly", "1panel.charlie"}));
}

// A host that renames its applications on every refresh must not leave one
// record per name it ever used.
TEST_F(OnePanelListingTest, RecordsOfApplicationsNoLongerListedAreRemoved) {
  serveListing();
  auto c = client();
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  for (const char* key : {"alpha", "bravo", "charlie", "delta"}) ASSERT_TRUE(record(key).is_object()) << key;
  // Looks like a record of an application that is no longer listed, so pruning must remove it.
  ASSERT_TRUE(writeFileAtomic(recordPath("renamed-away"), "{}", {}));
  std::string other = joinPath(data.path(), "onepanel/compatibility/notes.txt");
  ASSERT_TRUE(writeFileAtomic(other, "kept", {}));
  size_t fetched = composeFetches();
  auto list = c->Refresh(ctx, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(idsOf(*list), std::vector<std::string>{"1panel.alpha"});
  EXPECT_FALSE(std::filesystem::exists(recordPath("renamed-away")));
  EXPECT_TRUE(std::filesystem::exists(other)) << "only records are removed";
  // The records of listed applications stay and answer the refresh.
  for (const char* key : {"alpha", "bravo", "charlie", "delta"}) EXPECT_TRUE(record(key).is_object()) << key;
  // The fingerprints are unchanged, so the kept records answer and nothing is downloaded.
  EXPECT_EQ(composeFetches(), fetched);
}

TEST_F(OnePanelListingTest, CatalogueCacheAgesWithAnInjectedClock) {
  auto c = client();
  // With no cache, a failed catalogue download fails the listing.
  fake.set(std::string(kCatalogPath), answer("", 503));
  auto none = c->List(ctx, false, "amd64");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("download 1Panel catalog"), std::string::npos) << none.error().message();

  serveListing();
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  WallTime refreshed = clock.now();
  size_t catalogFetches = fake.requestCount(std::string(kCatalogPath));
  fake.set(std::string(kCatalogPath), answer("", 503));

  // Still fresh at 5 h 59 min; two minutes later it is stale, so the limit lies between.
  clock.advance(5h + 59min);
  auto fresh = c->List(ctx, false, "amd64");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->FromCache);
  EXPECT_EQ(fresh->RefreshWarning, "");
  EXPECT_EQ(fake.requestCount(std::string(kCatalogPath)), catalogFetches) << "a fresh cache is not downloaded";
  EXPECT_EQ(idsOf(*fresh), std::vector<std::string>{"1panel.alpha"});

  clock.advance(2min);
  auto stale = c->List(ctx, false, "amd64");
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_TRUE(stale->FromCache);
  EXPECT_EQ(stale->RefreshWarning, "The 1Panel application source could not be refreshed; cached data is being used.");
  EXPECT_EQ(stale->RefreshedAt, formatRFC3339(refreshed, TimeZoneForm::kUTC, false));
  EXPECT_EQ(idsOf(*stale), std::vector<std::string>{"1panel.alpha"});
  // The stale listing tried the host once, then fell back to the cache with a warning.
  EXPECT_EQ(fake.requestCount(std::string(kCatalogPath)), catalogFetches + 1);

  // A forced listing whose download fails still falls back to the cache.
  auto forced = c->List(ctx, true, "amd64");
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->FromCache);
  // Refresh never loads the cache, so it fails while the host answers 503.
  EXPECT_FALSE(c->Refresh(ctx, "amd64")) << "a refresh needs the host";

  serveListing();
  auto refreshedList = c->Refresh(ctx, "amd64");
  ASSERT_TRUE(refreshedList) << refreshedList.error().message();
  EXPECT_FALSE(refreshedList->FromCache);
  EXPECT_EQ(refreshedList->RefreshedAt, formatRFC3339(clock.now(), TimeZoneForm::kUTC, false));
}

TEST_F(OnePanelListingTest, ASlowHostIsCutOffByThePass) {
  // Scaled from a 30 s pass and Compose answers after 40 s: the last ten
  // applications answer only when released, long after the pass ended.
  serveCatalog("many");
  for (int i = 0; i < 30; i++) {
    FakeReply r = answer(kGoodCompose);
    // Apps 20 to 29 stall by declaring a body length and sending nothing.
    r.stall = i >= 20;
    if (r.stall) {  // the head promises a body that does not come
      r.declaredLength = int64_t(r.body.size());
      r.body.clear();
    }
    fake.set(composePathOf(fmt::format("app{:02}", i)), r);
  }
  ClientOptions o;
  // The fetch limit is far longer than the pass, so only the pass can end the listing in time.
  o.compatibilityFetchTimeout = 60s;
  o.compatibilityPassTimeout = 3s;
  auto c = client(o);
  auto started = std::chrono::steady_clock::now();
  auto list = c->List(ctx, false, "amd64");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Apps.size(), 20u);
  for (size_t i = 0; i < 20; i++) EXPECT_EQ(list->Apps[i].SourceID, fmt::format("1panel.app{:02}", i));
  EXPECT_LT(took, 30s) << "the pass, not the fetch limit, bounds the list";
  // Cut-off applications get no record, so they are checked again next time.
  for (int i = 20; i < 30; i++) EXPECT_FALSE(std::filesystem::exists(recordPath(fmt::format("app{:02}", i)))) << i;

  // The next listing keeps the 20 verdicts and checks the other ten.
  fake.release();
  for (int i = 20; i < 30; i++) fake.set(composePathOf(fmt::format("app{:02}", i)), answer(kGoodCompose));
  auto again = c->List(ctx, false, "amd64");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Apps.size(), 30u);
  // The 20 kept verdicts are not fetched again; the other ten are fetched a second time.
  for (int i = 0; i < 30; i++)
    EXPECT_EQ(fake.requestCount(composePathOf(fmt::format("app{:02}", i))), i < 20 ? 1u : 2u) << i;
}

TEST_F(OnePanelListingTest, CancellationEmptyCataloguesAndConcurrentPasses) {
  serveListing();
  auto c = client();
  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  auto gone = c->List(cancelled, false, "amd64");
  ASSERT_FALSE(gone);
  // With no cache, the catalogue download fails, and its wrapped error is returned.
  EXPECT_TRUE(gone.error().message().ends_with(": context canceled")) << "without a cache: the download's error";
  ASSERT_TRUE(c->Find(ctx, "1panel.alpha"));  // a fresh catalogue, no verdicts
  gone = c->List(cancelled, false, "amd64");
  ASSERT_FALSE(gone);
  // With a fresh cache, nothing is fetched, and the bare cancellation is returned by the listing's
  // own check.
  EXPECT_EQ(gone.error().message(), "context canceled");
  // Cancelled listings never created the compatibility folder.
  EXPECT_FALSE(std::filesystem::exists(joinPath(data.path(), "onepanel/compatibility")));

  auto none = c->installableCatalogApps(ctx, "amd64", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Four listings at once check each application once.
  std::vector<std::jthread> lists;
  for (int i = 0; i < 4; i++) lists.emplace_back([&] { EXPECT_TRUE(c->List(ctx, false, "amd64")); });
  // Clearing the jthreads joins them, so all four listings are done before counting.
  lists.clear();
  // Four downloads, as in a single listing: the per-entry lock lets only one listing check each
  // application.
  EXPECT_EQ(composeFetches(), 4u);
}

TEST_F(OnePanelListingTest, ARecordOfLooserRulesIsCheckedAgain) {
  serveListing();
  auto c = client();
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  // Written by a build whose fingerprint had no rules version.
  auto r = record("alpha");
  // A fingerprint without the rules field can never match the current one.
  r["fingerprint"] = sha256Hex(R"({"id":"alpha","version":"1.0","lastModified":1})");
  ASSERT_TRUE(writeFile(recordPath("alpha"), r.dump(2) + "\n", 0600));
  auto list = c->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(idsOf(*list), std::vector<std::string>{"1panel.alpha"});
  // Only alpha is fetched again; bravo's record still matches.
  EXPECT_EQ(fake.requestCount(composePathOf("alpha")), 2u);
  EXPECT_EQ(fake.requestCount(composePathOf("bravo")), 1u);
  EXPECT_NE(record("alpha")["fingerprint"], r["fingerprint"]) << "the record is written again";
}

TEST(OnePanelCompatibility, FingerprintAndVersionChoice) {
  Entry e;
  e.ID = "alpha";
  e.NewestVersion = "1.0";
  e.Versions = {{"v1", "1.0", 5, {{"docker-compose.yml"}}, {}}, {"v2", "2.0", 9, {{"docker-compose.yml"}}, {}}};
  ASSERT_NE(selectedComposeVersion(e), nullptr);
  // The version named by NewestVersion wins even though a later one exists.
  EXPECT_EQ(selectedComposeVersion(e)->Name, "1.0") << "the recorded version comes first";
  Entry newest = e;
  newest.NewestVersion = "3.0";
  EXPECT_EQ(selectedComposeVersion(newest)->Name, "2.0");
  Entry bare = e;
  bare.Versions.clear();
  EXPECT_EQ(selectedComposeVersion(bare), nullptr);

  std::string fp = compatibilityFingerprint(e);
  EXPECT_EQ(fp.size(), 64u);
  Entry stamped = e;
  stamped.Versions[0].LastModified = 6;
  Entry arm = e;
  arm.Architectures = {"arm64"};
  // Each changed input (version, Compose presence, LastModified, architectures) changes the
  // fingerprint.
  for (const Entry* other : {&newest, &bare, &stamped, &arm}) EXPECT_NE(compatibilityFingerprint(*other), fp);
  // The exact input for an entry with no versions and no architectures: the version is empty,
  // lastModified is 0 and the architectures key is omitted.
  EXPECT_EQ(compatibilityFingerprint(bare),
            sha256Hex(R"({"id":"alpha","version":"","lastModified":0,"rules":)" +
                      std::to_string(kComposeRulesVersion) + "}"));
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
