/*
 * Tests Compose metadata parsing on valid and faulty YAML, and that the fingerprint covers every
 * field and trims. It also checks the exact record file and its modes, and when a stored record is
 * accepted or refused. The last tests cover a store failure that is dropped, and how localizedApp
 * overrides Name and Summary.
 */
#include "catalogs/casaos_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/random.h"
#include "base/time_format.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::casaos {
namespace {

// Every fingerprinted field is set, so a change to any one of them can be seen.
struct TestEntry : Entry {
  TestEntry() {
    ID = "Jellyfin";
    ComposeURL = "https://raw.test/Apps/Jellyfin/docker-compose.yml";
    Version = "10.8.13";
    ContentHash = "abc123";
  }
};

App testApp() {
  App a;
  a.Name = "Jellyfin";
  a.Summary = "Media server";
  a.Category = "Media";
  return a;
}

TEST(CasaOSMetadata, ParseComposeMetadata) {
  // Error cases leave both texts null and give the exact message. In the locale-mapping case the
  // expected title is the zh-CN text and the description comes from en_us, which pins down
  // localizedText's choice.
  struct Case {
    const char* name;
    const char* yaml;
    const char* title;
    const char* description;
    const char* error;
  } cases[] = {
      {"locale mapping", "x-casaos:\n  title:\n    en_US: Jellyfin\n    zh-CN: 乙\n  description:\n    en_us: Media\n",
       "乙", "Media", nullptr},
      {"plain title", "x-casaos:\n  title: \"  Jellyfin  \"\n", "Jellyfin", "", nullptr},
      {"texts through a merge key", "x-t: &t\n  title: Shared\nx-casaos:\n  <<: *t\n", "Shared", "", nullptr},
      {"no x-casaos", "services: {}\n", nullptr, nullptr, "Compose metadata is missing"},
      {"x-casaos not a mapping", "x-casaos: [a]\n", nullptr, nullptr, "Compose metadata is missing"},
      {"key case matters", "X-CasaOS:\n  title: A\n", nullptr, nullptr, "Compose metadata is missing"},
      {"list at the top", "- a\n", nullptr, nullptr, "Compose metadata must contain a mapping"},
      {"empty file", "", nullptr, nullptr, "Compose metadata must contain a mapping"},
      {"not YAML", "x-casaos: [\n", nullptr, nullptr, "yaml: line 2: did not find expected node content"},
  };
  for (const Case& c : cases) {
    auto got = parseComposeMetadata(c.yaml);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->title, c.title) << c.name;
    EXPECT_EQ(got->description, c.description) << c.name;
  }
}

TEST(CasaOSMetadata, FingerprintCoversEveryFieldTrimmed) {
  TestEntry e;
  std::string fp = composeMetadataFingerprint(e);
  // Builds the joined bytes by hand. The fields here have no padding, so trimming changes nothing.
  std::string joined = e.ID + '\0' + e.ComposeURL + '\0' + e.Version + '\0' + e.ContentHash;
  EXPECT_EQ(fp, sha256Hex(joined));
  EXPECT_EQ(fp.size(), 64u);
  TestEntry padded = e;
  padded.ID = " Jellyfin\t";
  padded.Version = " 10.8.13 ";
  EXPECT_EQ(composeMetadataFingerprint(padded), fp);
  // Member pointers let one loop append "x" to each field in turn.
  for (auto change : {&TestEntry::ID, &TestEntry::ComposeURL, &TestEntry::Version, &TestEntry::ContentHash}) {
    TestEntry other = e;
    other.*change += "x";
    EXPECT_NE(composeMetadataFingerprint(other), fp);
  }
}

TEST(CasaOSMetadata, RecordFileForm) {
  TempDir dir;
  TestEntry e;
  // The 250 ms fraction must survive the round trip checked at the end.
  WallTime now = WallTime(std::chrono::seconds(1'765'000'000)) + std::chrono::milliseconds(250);
  storeComposeMetadata(dir.path(), "乙", "", e, now);
  std::string path = composeMetadataPath(dir.path(), e.ID);
  EXPECT_EQ(path, dir.path() + "/compose-metadata/" + sha256Hex("Jellyfin") + ".json");
  auto text = readFile(path);
  ASSERT_TRUE(text);
  // Exact bytes: two-space indent, keys in insertion order, the empty description left out, and a
  // trailing newline.
  EXPECT_EQ(*text, "{\n  \"schema\": 1,\n  \"sourceId\": \"Jellyfin\",\n  \"fingerprint\": \"" + composeMetadataFingerprint(e) +
                       "\",\n  \"title\": \"乙\",\n  \"updatedAt\": \"" + formatRFC3339(now, TimeZoneForm::kUTC, true) +
                       "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The compose-metadata folder is created with mode 0700.
  ASSERT_EQ(::stat(dirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto got = loadComposeMetadata(dir.path(), e, now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "乙");
  EXPECT_EQ(got->description, "");
  EXPECT_EQ(got->updatedAt, now);
}

TEST(CasaOSMetadata, WhenARecordCounts) {
  TempDir dir;
  TestEntry e;
  const WallTime written = WallTime(std::chrono::seconds(1'765'000'000));
  const auto day = std::chrono::hours(24);
  storeComposeMetadata(dir.path(), "乙", "媒体", e, written);
  ASSERT_TRUE(loadComposeMetadata(dir.path(), e, written + 29 * day));
  EXPECT_TRUE(loadComposeMetadata(dir.path(), e, written + 30 * day)) << "exactly 30 days is still fresh";
  EXPECT_FALSE(loadComposeMetadata(dir.path(), e, written + 31 * day));
  EXPECT_TRUE(loadComposeMetadata(dir.path(), e, written - day)) << "a time ahead of the clock counts as fresh";
  TestEntry newer = e;
  newer.Version = "10.9.0";  // the catalogue published a new version: the file stays but no longer counts
  EXPECT_FALSE(loadComposeMetadata(dir.path(), newer, written));
  // Refusing a record leaves its file in place.
  EXPECT_TRUE(pathExists(composeMetadataPath(dir.path(), e.ID)));

  std::string path = composeMetadataPath(dir.path(), e.ID);
  std::string fp = composeMetadataFingerprint(e);
  // Apart from "not JSON", each record keeps the right fingerprint, so a single defect decides the
  // refusal.
  struct Damaged {
    const char* name;
    std::string text;
  } damaged[] = {
      {"not JSON", "{"},
      {"schema 2", "{\"schema\":2,\"sourceId\":\"Jellyfin\",\"fingerprint\":\"" + fp + "\",\"updatedAt\":\"2025-12-06T05:46:40Z\"}"},
      {"other source ID", "{\"schema\":1,\"sourceId\":\"jellyfin\",\"fingerprint\":\"" + fp + "\",\"updatedAt\":\"2025-12-06T05:46:40Z\"}"},
      {"zero time", "{\"schema\":1,\"sourceId\":\"Jellyfin\",\"fingerprint\":\"" + fp + "\",\"updatedAt\":\"0001-01-01T00:00:00Z\"}"},
      {"title not text", "{\"schema\":1,\"sourceId\":\"Jellyfin\",\"fingerprint\":\"" + fp + "\",\"title\":1,\"updatedAt\":\"2025-12-06T05:46:40Z\"}"},
      {"no time", "{\"schema\":1,\"sourceId\":\"Jellyfin\",\"fingerprint\":\"" + fp + "\"}"},
  };
  for (const Damaged& d : damaged) {
    // Each case overwrites the same record file in turn.
    ASSERT_TRUE(writeFile(path, d.text, 0600));
    EXPECT_FALSE(loadComposeMetadata(dir.path(), e, written)) << d.name;
  }
  // Same fields without title or description, which shows that absent texts are allowed.
  ASSERT_TRUE(writeFile(path, "{\"schema\":1,\"sourceId\":\"Jellyfin\",\"fingerprint\":\"" + fp +
                                  "\",\"updatedAt\":\"2025-12-06T05:46:40Z\"}", 0600));
  EXPECT_TRUE(loadComposeMetadata(dir.path(), e, written)) << "the undamaged form counts";
}

TEST(CasaOSMetadata, StoreFailureIsDropped) {
  TempDir dir;
  // A plain file at the casaos path makes creating compose-metadata beneath it fail.
  ASSERT_TRUE(dir.write("casaos", "a file where the folder should be"));
  // The call must return quietly, and the load that follows simply misses.
  storeComposeMetadata(dir.file("casaos"), "t", "d", TestEntry{}, WallTime(std::chrono::seconds(1)));
  EXPECT_FALSE(loadComposeMetadata(dir.file("casaos"), TestEntry{}, WallTime(std::chrono::seconds(1))));
}

TEST(CasaOSMetadata, LocalizedApp) {
  App app = testApp();
  App both = localizedApp(" 乙 ", "\t媒体服务器 ", app);
  EXPECT_EQ(both.Name, "乙");
  EXPECT_EQ(both.Summary, "媒体服务器");
  EXPECT_EQ(both.Category, "Media");
  // A whitespace-only description keeps the original Summary.
  App titleOnly = localizedApp("乙", "  ", app);
  EXPECT_EQ(titleOnly.Name, "乙");
  EXPECT_EQ(titleOnly.Summary, "Media server");
  App none = localizedApp("", "", app);
  EXPECT_EQ(none.Name, "Jellyfin");
}

}  // namespace
}  // namespace vorna::catalogs::casaos
