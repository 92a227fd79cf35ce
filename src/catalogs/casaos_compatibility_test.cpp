/*
 * Tests the compatibility verdicts and localised texts of the CasaOS client, then whole listing
 * passes built on them. CasaOSCompatibilityTest serves one Web application's Compose file from the
 * fake host and builds verdict records for it at the fake clock's time. CasaOSListingTest adds
 * per-application fetch counts and record reads. Compose downloads are counted through the fake's
 * request log, and the fake clock is moved across the five-minute and 30-day verdict windows.
 * Record files in the temporary directory are read to check their text, modes and pruning, and
 * delayed answers exercise the fetch and pass time-outs and the per-application lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time_format.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_metadata.h"
#include "catalogs/casaos_test_client.h"

namespace vorna::catalogs::casaos {
namespace {

constexpr auto kDay = std::chrono::hours(24);

using test::kWebCompose;

// Serves the Web application's Compose file on top of the base fixture and builds verdicts for
// that one entry.
class CasaOSCompatibilityTest : public test::CasaOSClientFixture {
 protected:
  void SetUp() override {
    test::CasaOSClientFixture::SetUp();
    fake.setFile("Apps/Web/docker-compose.yml", kWebCompose);
  }
  Entry entry = test::webEntry();
  int composeFetches() {
    int n = 0;
    for (const auto& r : fake.requests())
      if (r.path.ends_with("Apps/Web/docker-compose.yml")) n++;
    return n;
  }
  // Builds a verdict with the entry's current fingerprint, stamped with the fake clock's time, so
  // loadCompatibility accepts it until its window passes.
  CachedComposeCompatibility record(bool compatible, std::string title = "") {
    CachedComposeCompatibility r;
    r.SourceID = entry.ID;
    r.Fingerprint = compatibilityFingerprint(entry);
    r.Compatible = compatible;
    r.Title = std::move(title);
    r.CheckedAt = clock.now();
    return r;
  }
};

// The first call downloads and parses the Compose file and writes a metadata record with mode
// 0600. Twenty-nine days later that record still answers without a download. A new Version changes
// the entry's fingerprint, so the old record is passed over and the file is read again.
TEST_F(CasaOSCompatibilityTest, LocalizedMetadataReadsTheComposeFileOnceAndRecordsIt) {
  auto c = client();
  auto texts = c->LocalizedMetadata(ctx, entry);
  ASSERT_TRUE(texts) << texts.error().message();
  EXPECT_EQ(texts->title, "乙");
  EXPECT_EQ(texts->description, "A small web server");
  EXPECT_EQ(composeFetches(), 1);

  std::string rel = "casaos/compose-metadata/" + sha256Hex("Web") + ".json";
  ASSERT_TRUE(std::filesystem::exists(tmp.file(rel)));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file(rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The record answers the next call without a download.
  clock.advance(29 * kDay);
  ASSERT_TRUE(c->LocalizedMetadata(ctx, entry));
  EXPECT_EQ(composeFetches(), 1);

  // A new catalogue version ignores the old record and reads the file again.
  Entry newer = entry;
  newer.Version = "1.1";
  // The replaced span is three bytes, the UTF-8 length of the character.
  fake.setFile("Apps/Web/docker-compose.yml", std::string(kWebCompose).replace(kWebCompose.find("乙"), 3, "丙"));
  auto again = c->LocalizedMetadata(ctx, newer);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->title, "丙");
  EXPECT_EQ(composeFetches(), 2);
}

TEST_F(CasaOSCompatibilityTest, LocalizedMetadataSources) {
  auto c = client();
  // A metadata record 31 days old loses to a fresh compatible verdict.
  storeComposeMetadata(c->dir(), "old", "", entry, clock.now());
  clock.advance(31 * kDay);
  ASSERT_TRUE(c->saveCompatibility(entry, record(true, "checked")));
  auto texts = c->LocalizedMetadata(ctx, entry);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->title, "checked");
  EXPECT_EQ(composeFetches(), 0);

  // A verdict of "not compatible" gives no texts: the Compose file is read.
  ASSERT_TRUE(c->saveCompatibility(entry, record(false, "unused")));
  texts = c->LocalizedMetadata(ctx, entry);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->title, "乙");
  EXPECT_EQ(composeFetches(), 1);

  // Failures are the download's and the reader's.
  Entry missing = entry;
  // An ID whose Compose file the fake lacks fails in the download. A Compose file with no metadata
  // fails in the reader, and nothing is stored for it.
  missing.ID = "Missing";
  missing.ComposeURL = "Apps/Missing/docker-compose.yml";
  EXPECT_FALSE(c->LocalizedMetadata(ctx, missing));
  fake.setFile("Apps/Bare/docker-compose.yml", "services: {}\n");
  Entry bare = entry;
  bare.ID = "Bare";
  bare.ComposeURL = "Apps/Bare/docker-compose.yml";
  auto none = c->LocalizedMetadata(ctx, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Compose metadata is missing");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("casaos/compose-metadata/" + sha256Hex("Bare") + ".json")));
}

// The record path hashes the ID as given, spaces included. The saved text uses two-space
// indentation, puts schema, sourceId and fingerprint first, omits an empty title, and ends with a
// UTC time and a newline. The file has mode 0600 and its folder 0700.
TEST_F(CasaOSCompatibilityTest, RecordFileAndFreshness) {
  auto c = client();
  EXPECT_EQ(c->compatibilityPath(" Web"), tmp.file("casaos/compatibility/" + sha256Hex(" Web") + ".json"));
  auto r = record(false);
  r.Transient = true;
  r.Reason = "Compose source could not be read";
  ASSERT_TRUE(c->saveCompatibility(entry, r));
  std::string rel = "casaos/compatibility/" + sha256Hex("Web") + ".json";
  std::string text = tmp.read(rel);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"sourceId\": \"Web\",\n  \"fingerprint\": \"")) << text;
  EXPECT_NE(text.find("\n  \"compatible\": false,\n  \"transient\": true,\n  \"reason\": "), std::string::npos);
  EXPECT_EQ(text.find("\"title\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("Z\"\n}\n")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file(rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.file("casaos/compatibility").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A transient verdict counts for five minutes, another for 30 days.
  auto loaded = c->loadCompatibility(entry);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Transient);
  EXPECT_EQ(loaded->Reason, "Compose source could not be read");
  // 301 s is one second past the transient window.
  clock.advance(std::chrono::seconds(301));
  EXPECT_FALSE(c->loadCompatibility(entry));
  ASSERT_TRUE(c->saveCompatibility(entry, record(true)));
  // A lasting verdict is still usable at exactly 30 days and not one second later, so that bound
  // is inclusive.
  clock.advance(30 * kDay);
  EXPECT_TRUE(c->loadCompatibility(entry));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(c->loadCompatibility(entry));
}

// Each damaged copy of a good record must load as missing. The copies have broken JSON, another
// schema, a source ID differing only in case, another fingerprint, a fingerprint without the rules
// version, a string where a boolean belongs, a renamed time key, or a check time a minute in the
// future. An added unknown key still loads, and a changed ContentHash changes the fingerprint.
TEST_F(CasaOSCompatibilityTest, UnusableRecordsCountAsMissing) {
  auto c = client();
  ASSERT_TRUE(c->saveCompatibility(entry, record(true)));
  std::string rel = "casaos/compatibility/" + sha256Hex("Web") + ".json";
  const std::string good = tmp.read(rel);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string fp = compatibilityFingerprint(entry);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"broken JSON", "{"},
      {"schema 2", replaced("\"schema\": 1", "\"schema\": 2")},
      {"other source", replaced("\"sourceId\": \"Web\"", "\"sourceId\": \"web\"")},
      {"other fingerprint", replaced(fp, std::string(64, '0'))},
      // Written by a build whose Compose rules were looser.
      {"no rules version", replaced(fp, composeMetadataFingerprint(entry))},
      {"wrong type", replaced("\"compatible\": true", "\"compatible\": \"yes\"")},
      {"no time", replaced("\"checkedAt\"", "\"checked\"")},
      {"future time", replaced(formatRFC3339(clock.now(), TimeZoneForm::kUTC, true),
                               formatRFC3339(clock.now() + std::chrono::minutes(1), TimeZoneForm::kUTC, true))},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(tmp.write(rel, k.text));
    EXPECT_FALSE(c->loadCompatibility(entry)) << k.name;
  }
  ASSERT_TRUE(tmp.write(rel, replaced("\"schema\": 1", "\"schema\": 1,\n  \"later\": [1]")));
  EXPECT_TRUE(c->loadCompatibility(entry)) << "unknown keys are ignored";
  Entry other = entry;
  other.ContentHash = "c2";
  EXPECT_FALSE(c->loadCompatibility(other)) << "a new content hash asks again";
}


// An index of applications "<prefix>0".."<prefix>N-1", each with its Compose
// file at Apps/<id>/docker-compose.yml.
std::string indexOf(const std::vector<std::pair<std::string, std::string>>& idsAndArch) {
  std::string out = "[";
  for (const auto& [id, arch] : idsAndArch) {
    if (out.size() > 1) out += ",";
    out += R"({"id":")" + id + R"(","title":")" + id + R"(","tagline":"tag )" + id + R"(","content_hash":"c1",)" +
           R"("compose_url":"Apps/)" + id + R"(/docker-compose.yml")";
    // Architectures are written only when given, so an empty string leaves the entry usable on any
    // host.
    if (!arch.empty()) out += R"(,"architectures":[")" + arch + R"("])";
    out += "}";
  }
  return out + "]";
}

std::vector<std::string> names(const std::vector<App>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.SourceID);
  return out;
}

// Adds fetch counts for any ID and the raw text of its verdict, which is empty when no record was
// written.
class CasaOSListingTest : public CasaOSCompatibilityTest {
 protected:
  int fetchesOf(const std::string& id) {
    int n = 0;
    for (const auto& r : fake.requests())
      if (r.path.ends_with("Apps/" + id + "/docker-compose.yml")) n++;
    return n;
  }
  std::string recordOf(const std::string& id) {
    return tmp.read("casaos/compatibility/" + sha256Hex(id) + ".json");
  }
};

TEST_F(CasaOSListingTest, ASlowHostIsCutOffByThePass) {
  // Scaled from 12 s answers, a 15 s fetch limit and a 30 s pass: two
  // rounds of 12 finish, the third cannot finish before the pass ends.
  std::vector<std::pair<std::string, std::string>> apps;
  // In numbers: answers take 2000 ms, the fetch limit is 4000 ms and the pass lasts 5900 ms. With
  // at most 12 fetches at once, rounds end near 2 s and 4 s. The third round would end near 6 s,
  // after the pass, so apps 24 to 29 are cut off.
  for (int i = 0; i < 30; i++) {
    std::string id = fmt::format("App{:02}", i);
    apps.push_back({id, ""});
    fake.setFile("Apps/" + id + "/docker-compose.yml", kWebCompose);
    fake.delay("Apps/" + id + "/docker-compose.yml", 2000ms);
  }
  fake.setFile("index.json", indexOf(apps));
  ClientOptions o;
  o.compatibilityFetchTimeout = 4000ms;
  o.compatibilityPassTimeout = 5900ms;
  auto c = client(25s, o);
  auto started = std::chrono::steady_clock::now();
  auto list = c->List(ctx, false, "amd64");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Apps.size(), 24u);
  for (size_t i = 0; i < 24; i++) EXPECT_EQ(list->Apps[i].SourceID, apps[i].first);
  EXPECT_EQ(list->Apps[0].Name, "乙");
  EXPECT_EQ(list->Apps[0].Summary, "A small web server");
  EXPECT_TRUE(list->Apps[0].Compatible);
  EXPECT_LE(fake.maxConcurrentDelayed(), 12);
  EXPECT_LT(took, 5900ms + 3000ms) << "the pass bounds the list";
  // The cut-off checks leave no record, so they are not remembered as failures.
  for (size_t i = 24; i < 30; i++) EXPECT_EQ(recordOf(apps[i].first), "") << apps[i].first << " leaves no record";

  // The next pass reads the 24 verdicts and checks only the other 6.
  for (const auto& [id, arch] : apps) fake.delay("Apps/" + id + "/docker-compose.yml", 0ms);
  auto again = c->List(ctx, false, "amd64");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Apps.size(), 30u);
  for (size_t i = 0; i < 30; i++) EXPECT_EQ(fetchesOf(apps[i].first), i < 24 ? 1 : 2) << apps[i].first;
}

// Host x86_64 is tested against five apps. Good passes, and Priv is refused for privileged.
// Missing gets a 404 and Slow exceeds the 2000 ms fetch limit, both transient. Arm targets arm64
// and is never fetched. Only Priv's refusal is recorded as lasting.
TEST_F(CasaOSListingTest, VerdictsAreRememberedAndLogged) {
  std::string privileged = kWebCompose;
  privileged.insert(privileged.find("    ports:"), "    privileged: true\n");
  fake.setFile("Apps/Good/docker-compose.yml", kWebCompose);
  fake.setFile("Apps/Priv/docker-compose.yml", privileged);
  fake.setFile("Apps/Slow/docker-compose.yml", kWebCompose);
  // Far apart, so a loaded machine cannot turn the quick 404 into a timeout.
  fake.delay("Apps/Slow/docker-compose.yml", 8000ms);
  fake.setFile("Apps/Arm/docker-compose.yml", kWebCompose);
  fake.setFile("index.json",
               indexOf({{"Good", ""}, {"Priv", "amd64"}, {"Missing", ""}, {"Slow", ""}, {"Arm", "arm64"}}));
  ClientOptions o;
  o.compatibilityFetchTimeout = 2000ms;
  auto c = client(25s, o);

  log::ScopedCapture logs;
  auto list = c->List(ctx, false, "x86_64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(names(list->Apps), (std::vector<std::string>{"Good"}));
  EXPECT_FALSE(list->FromCache);
  EXPECT_EQ(list->Source, "https://casaos-mirror.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages");
  EXPECT_TRUE(list->RefreshedAt.ends_with("Z")) << list->RefreshedAt;
  EXPECT_EQ(list->RefreshedAt.size(), 20u) << "to the second";
  std::string text = logs.text();
  EXPECT_NE(text.find("hide CasaOS application Priv: CasaOS service web"), std::string::npos) << text;
  EXPECT_NE(text.find("check CasaOS Compose for Missing: "), std::string::npos) << text;
  EXPECT_NE(text.find("hide CasaOS application Missing: Compose source could not be read"), std::string::npos) << text;
  EXPECT_NE(text.find("hide CasaOS application Slow: Compose source check timed out"), std::string::npos) << text;
  EXPECT_EQ(fetchesOf("Arm"), 0) << "another architecture is not checked";
  EXPECT_NE(recordOf("Missing").find("\"transient\": true"), std::string::npos);
  EXPECT_EQ(recordOf("Priv").find("\"transient\""), std::string::npos);
  // A compatible check also records the localised texts.
  EXPECT_TRUE(std::filesystem::exists(tmp.file("casaos/compose-metadata/" + sha256Hex("Good") + ".json")));

  // Within five minutes nothing is fetched or logged again.
  auto before = fake.requests().size();
  std::string logged = logs.text();
  clock.advance(std::chrono::minutes(4));
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  EXPECT_EQ(fake.requests().size(), before);
  EXPECT_EQ(logs.text(), logged);

  // After five minutes the transient verdicts are checked again, the others not.
  fake.setFile("Apps/Missing/docker-compose.yml", kWebCompose);
  fake.delay("Apps/Slow/docker-compose.yml", 0ms);
  clock.advance(std::chrono::minutes(2));
  list = c->List(ctx, false, "amd64");
  ASSERT_TRUE(list);
  // Missing now exists and Slow answers at once, so both are listed. Good and Priv keep their
  // lasting verdicts without a second fetch.
  EXPECT_EQ(names(list->Apps), (std::vector<std::string>{"Good", "Missing", "Slow"}));
  EXPECT_EQ(fetchesOf("Good"), 1);
  EXPECT_EQ(fetchesOf("Priv"), 1);
}

// A refusal names what the Compose file wrote; its line breaks must not start
// lines of their own in the log.
TEST_F(CasaOSListingTest, ARefusalLogsOneLine) {
  std::string compose = kWebCompose;
  compose.insert(compose.find("x-casaos:"), "  \"db\\n2026/01/01 00:00:00 forged\\r\\x1b[2J\":\n    build: .\n");
  fake.setFile("Apps/Forge/docker-compose.yml", compose);
  fake.setFile("index.json", indexOf({{"Forge", ""}}));
  auto c = client();
  log::ScopedCapture logs;
  auto list = c->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->Apps.empty());
  std::string text = logs.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find(R"(hide CasaOS application Forge: CasaOS service db\n2026/01/01 00:00:00 forged\r\x1b[2J uses build)"),
            std::string::npos)
      << text;
}

// A host that renames its applications on every refresh must not leave one
// record per name it ever used.
TEST_F(CasaOSListingTest, RecordsOfApplicationsNoLongerListedAreRemoved) {
  auto countIn = [&](const char* folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp.file(std::string("casaos/") + folder), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n++;
    return n;
  };
  auto c = client();
  // Three Refresh rounds each list four new IDs. After each round both record folders hold exactly
  // the four current records, so the previous round's records are gone.
  for (int round = 0; round < 3; round++) {
    std::vector<std::pair<std::string, std::string>> apps;
    for (int i = 0; i < 4; i++) {
      std::string id = fmt::format("R{}App{}", round, i);
      apps.push_back({id, ""});
      fake.setFile("Apps/" + id + "/docker-compose.yml", kWebCompose);
    }
    fake.setFile("index.json", indexOf(apps));
    auto list = c->Refresh(ctx, "amd64");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->Apps.size(), 4u);
    EXPECT_EQ(countIn("compatibility"), 4u) << "round " << round;
    EXPECT_EQ(countIn("compose-metadata"), 4u) << "round " << round;
    for (const auto& [id, arch] : apps) EXPECT_NE(recordOf(id), "") << id;
  }
  // Records of the listed applications stay: the next list reads them.
  auto before = fake.requests().size();
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(CasaOSListingTest, EmptyPassesCancellationAndTheCache) {
  fake.setFile("Apps/Good/docker-compose.yml", kWebCompose);
  fake.setFile("index.json", indexOf({{"Arm", "arm64"}, {"Good", "amd64"}}));
  auto c = client();
  // On a riscv64 host neither app fits its architecture list, so the list is empty and no Compose
  // file is fetched.
  auto list = c->List(ctx, false, "riscv64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->Apps.empty());
  EXPECT_EQ(fetchesOf("Good") + fetchesOf("Arm"), 0);

  // The caller's end is an error even though the catalogue came from the cache.
  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  auto ended = c->List(cancelled, false, "amd64");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
  // The ended call saved no verdict for Good.
  EXPECT_EQ(recordOf("Good"), "");

  // A stale catalogue with both hosts down: the list warns, a refresh fails.
  ASSERT_TRUE(c->List(ctx, false, "amd64"));
  clock.advance(std::chrono::hours(7));
  fake.mirrorStatus(500);
  fake.rawStatus(500);
  list = c->List(ctx, false, "amd64");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->FromCache);
  EXPECT_EQ(list->RefreshWarning, "应用源刷新失败，已使用本地缓存");
  // The verdict for Good saved by the earlier list keeps it listed from the stale catalogue.
  EXPECT_EQ(names(list->Apps), (std::vector<std::string>{"Good"}));
  EXPECT_FALSE(c->Refresh(ctx, "amd64"));
}

// Four threads list at once while Good's Compose answer takes 300 ms. Each sees Good, and the
// per-ID lock allows a single fetch. Clearing the vector joins the jthreads before the counts are
// read.
TEST_F(CasaOSListingTest, ConcurrentPassesCheckAnApplicationOnce) {
  fake.setFile("Apps/Good/docker-compose.yml", kWebCompose);
  fake.delay("Apps/Good/docker-compose.yml", 300ms);
  fake.setFile("index.json", indexOf({{"Good", ""}}));
  auto c = client();
  ASSERT_TRUE(c->loadCatalog(ctx, LoadMode::kListRefresh));
  std::vector<std::jthread> passes;
  std::atomic<int> listed{0};
  for (int i = 0; i < 4; i++)
    passes.emplace_back([&] {
      auto l = c->List(ctx, false, "amd64");
      if (l && l->Apps.size() == 1) listed++;
    });
  passes.clear();
  EXPECT_EQ(listed.load(), 4);
  EXPECT_EQ(fetchesOf("Good"), 1);
}

}  // namespace
}  // namespace vorna::catalogs::casaos
