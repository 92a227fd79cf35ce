#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/time_format.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_metadata.h"
#include "catalogs/casaos_test_client.h"

namespace vorna::catalogs::casaos {
namespace {

constexpr auto kDay = std::chrono::hours(24);

// A small Compose file the normaliser accepts, with localised texts.
const std::string kWebCompose = R"(services:
  web:
    image: busybox:1.36
    command: ["httpd", "-f", "-p", "8080"]
    ports: ["8080:8080"]
    volumes: ["/DATA/AppData/$AppID/www:/www"]
x-casaos:
  main: web
  index: /admin
  port_map: "8080"
  title:
    en_US: Web
    zh-CN: 乙
  description:
    en_us: A small web server
)";

class CasaOSCompatibilityTest : public test::CasaOSClientFixture {
 protected:
  void SetUp() override {
    test::CasaOSClientFixture::SetUp();
    fake.setFile("Apps/Web/docker-compose.yml", kWebCompose);
    entry.ID = "Web";
    entry.Title = "Web";
    entry.Tagline = "Serves files";
    entry.Version = "1.0";
    entry.ComposeURL = "Apps/Web/docker-compose.yml";
    entry.ContentHash = "c1";
  }
  int composeFetches() {
    int n = 0;
    for (const auto& r : fake.requests())
      if (r.path.ends_with("Apps/Web/docker-compose.yml")) n++;
    return n;
  }
  CachedComposeCompatibility record(bool compatible, std::string title = "") {
    CachedComposeCompatibility r;
    r.SourceID = entry.ID;
    r.Fingerprint = composeMetadataFingerprint(entry);
    r.Compatible = compatible;
    r.Title = std::move(title);
    r.CheckedAt = clock.now();
    return r;
  }
  Entry entry;
};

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
  clock.advance(std::chrono::seconds(301));
  EXPECT_FALSE(c->loadCompatibility(entry));
  ASSERT_TRUE(c->saveCompatibility(entry, record(true)));
  clock.advance(30 * kDay);
  EXPECT_TRUE(c->loadCompatibility(entry));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(c->loadCompatibility(entry));
}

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
  std::string fp = composeMetadataFingerprint(entry);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"broken JSON", "{"},
      {"schema 2", replaced("\"schema\": 1", "\"schema\": 2")},
      {"other source", replaced("\"sourceId\": \"Web\"", "\"sourceId\": \"web\"")},
      {"other fingerprint", replaced(fp, std::string(64, '0'))},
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

}  // namespace
}  // namespace vorna::catalogs::casaos
