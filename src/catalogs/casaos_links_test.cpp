/*
 * Exercises the CasaOS link store over a temporary folder, with a fake clock and a fake disk
 * writer. It covers the empty start, stamping and ordering on Put, refusal of invalid links,
 * rollback when a save fails, both deletes, dropping bad entries, and damaged or unreadable files.
 */
#include "catalogs/casaos_links.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "catalogs/casaos_ids.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::casaos {
namespace {

// The app ID is derived from the same source ID, so the link passes validateLink.
Link linkFor(const std::string& sourceID) {
  Link l;
  l.SourceID = sourceID;
  l.AppID = InternalID(sourceID);
  l.Name = sourceID + " app";
  l.InstalledVersion = "1.0.0";
  return l;
}

// rfind at position 0 is a prefix test. The folder is assumed to open.
std::vector<std::string> corruptCopies(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("links.json.corrupt-", 0) == 0) out.push_back(name);
  }
  closedir(d);
  return out;
}

class LinkStoreTest : public ::testing::Test {
 protected:
  // Creates the casaos folder so a test can place a file in it before calling open.
  void SetUp() override { ASSERT_TRUE(mkdirAll(tmp.file("casaos"), 0700)); }
  std::unique_ptr<LinkStore> open() {
    LinkStoreOptions o;
    // The store takes its time and its writes from these hooks, so tests fix the timestamps and
    // can make saves fail.
    o.now = [this] { return clock.now(); };
    o.write = disk.writer();
    auto s = LinkStore::New(tmp.path(), o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  TempDir tmp;
  // 1,700,000,000 s plus 250 ms produces the ".25" fraction in the stamps expected below.
  FakeClock clock{std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(250)};
  testkit::FakeDisk disk;
};

TEST_F(LinkStoreTest, MissingFileIsEmptyAndNotCreated) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->List().empty());
  EXPECT_FALSE(pathExists(tmp.file("casaos/links.json")));
  // A blank data directory is refused. For the empty one the exact message is checked.
  EXPECT_FALSE(LinkStore::New("  "));
  EXPECT_EQ(LinkStore::New("").error().message(), "CasaOS data directory is required");
}

TEST_F(LinkStoreTest, PutStampsSortsAndReloads) {
  auto s = open();
  ASSERT_TRUE(s->Put(linkFor("zeta")));
  ASSERT_TRUE(s->Put(linkFor("Alpha")));
  Link kept = linkFor("beta");
  kept.InstalledAt = "2020-01-02T03:04:05Z";
  // A preset installedAt is kept. Only the links put without one get the clock's time.
  ASSERT_TRUE(s->Put(kept));

  // Lookup trims the source ID.
  auto got = s->Get("  zeta ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->InstalledAt, "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(got->UpdatedAt, "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(s->Get("beta")->InstalledAt, "2020-01-02T03:04:05Z");

  auto doc = parseJSON(tmp.read("casaos/links.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["schema"], 1);
  ASSERT_EQ((*doc)["links"].size(), 3u);
  EXPECT_EQ((*doc)["links"][0]["sourceId"], "Alpha");  // byte order: upper case first
  EXPECT_EQ((*doc)["links"][1]["sourceId"], "beta");
  EXPECT_EQ((*doc)["links"][2]["sourceId"], "zeta");
  std::vector<std::string> keys;
  for (auto it = (*doc)["links"][0].begin(); it != (*doc)["links"][0].end(); ++it) keys.push_back(it.key());
  // Fields are written in this fixed order, not alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceId", "appId", "name", "installedVersion", "installedAt",
                                            "updatedAt"}));

  // Put over an existing link keeps its installedAt and renews updatedAt.
  clock.advance(std::chrono::hours(1));
  Link again = *s->Get("beta");
  ASSERT_TRUE(s->Put(again));
  EXPECT_EQ(s->Get("beta")->InstalledAt, "2020-01-02T03:04:05Z");
  // One hour on, only updatedAt moves from 22:13 to 23:13.
  EXPECT_EQ(s->Get("beta")->UpdatedAt, "2023-11-14T23:13:20.25Z");

  s.reset();
  auto reopened = open();
  ASSERT_EQ(reopened->List().size(), 3u);
  EXPECT_EQ(reopened->List()[0].SourceID, "Alpha");
}

TEST_F(LinkStoreTest, PutRefusesInvalidLinks) {
  auto s = open();
  Link bad = linkFor("ok");
  bad.SourceID = ".bad";
  EXPECT_EQ(s->Put(bad).error().message(), "invalid CasaOS source ID");
  bad = linkFor("ok");
  bad.AppID = InternalID("other");
  EXPECT_EQ(s->Put(bad).error().message(), "invalid CasaOS VRA application ID");
  EXPECT_TRUE(s->List().empty());
}

TEST_F(LinkStoreTest, FailedSaveLeavesMemoryUnchanged) {
  auto s = open();
  ASSERT_TRUE(s->Put(linkFor("one")));
  std::string before = tmp.read("casaos/links.json");
  disk.failWith(ENOSPC);

  // From here every write fails, and each mutation must leave both memory and file as they were.
  EXPECT_FALSE(s->Put(linkFor("two")));
  EXPECT_FALSE(s->Get("two"));
  Link changed = linkFor("one");
  changed.InstalledVersion = "2.0.0";
  EXPECT_FALSE(s->Put(changed));
  EXPECT_EQ(s->Get("one")->InstalledVersion, "1.0.0");
  EXPECT_FALSE(s->Delete("one"));
  EXPECT_FALSE(s->DeleteByAppID(InternalID("one")));
  EXPECT_TRUE(s->Get("one"));
  EXPECT_EQ(tmp.read("casaos/links.json"), before);
}

TEST_F(LinkStoreTest, DeleteAndDeleteByAppID) {
  auto s = open();
  ASSERT_TRUE(s->Put(linkFor("one")));
  ASSERT_TRUE(s->Put(linkFor("two")));
  int writes = disk.writes();

  auto r = s->Delete("unknown");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Unknown IDs give a successful false result without touching the disk.
  r = s->DeleteByAppID("casaos.unknown.00000000");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(disk.writes(), writes);  // nothing written

  // Spaces around the app ID are trimmed before matching.
  r = s->DeleteByAppID(" " + InternalID("two") + " ");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(s->Get("two"));
  EXPECT_TRUE(s->Get("one"));

  ASSERT_TRUE(s->DeleteByAppID(InternalID("one")));
  EXPECT_TRUE(s->List().empty());
  EXPECT_EQ(parseJSON(tmp.read("casaos/links.json")).value()["links"].size(), 0u);
}

TEST_F(LinkStoreTest, InvalidLinksInTheFileAreDropped) {
  // The first entry is valid. The second's app ID belongs to another source ID, and the third's
  // source ID is invalid. The unknown "extra" key is ignored.
  Json doc = {{"schema", 1},
              {"extra", true},
              {"links",
               {{{"sourceId", "good"}, {"appId", InternalID("good")}, {"name", "G"}},
                {{"sourceId", "wrong"}, {"appId", InternalID("other")}},
                {{"sourceId", "/x"}, {"appId", InternalID("/x")}}}}};
  ASSERT_TRUE(tmp.write("casaos/links.json", doc.dump()));
  auto s = open();
  ASSERT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->List()[0].Name, "G");
  // Kept in the file until the next save.
  EXPECT_NE(tmp.read("casaos/links.json").find("wrong"), std::string::npos);
}

// Each case uses its own folder, so exactly one corrupt copy can be counted.
TEST_F(LinkStoreTest, DamagedFilesAreCopiedAsideAndTheStoreStartsEmpty) {
  struct Case {
    std::string name, text, logged;
  } cases[] = {
      {"truncated", "{", "links.json is damaged"},
      {"other schema", R"({"schema":2,"links":[]})", "unsupported CasaOS link schema"},
      {"no schema", R"({"links":[]})", "unsupported CasaOS link schema"},
      {"wrong type", R"({"schema":1,"links":[{"sourceId":5}]})", "links.json is damaged"},
      {"links not a list", R"({"schema":1,"links":{}})", "links.json is damaged"},
      {"not an object", "[1,2]", "links.json is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(mkdirAll(dir.file("casaos"), 0700));
    ASSERT_TRUE(dir.write("casaos/links.json", c.text));
    log::ScopedCapture logs;
    auto s = LinkStore::New(dir.path());
    // Construction still succeeds on a damaged file, and the log names the reason.
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->List().empty());
    EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
    auto copies = corruptCopies(dir.file("casaos"));
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the damaged bytes unchanged.
    EXPECT_EQ(dir.read("casaos/" + copies[0]), c.text);
    // The reset store can save again.
    ASSERT_TRUE((*s)->Put(linkFor("fresh")));
  }
}

TEST_F(LinkStoreTest, UnreadableFileFailsAndIsNeverOverwritten) {
  // A folder in the file's place reads as an error other than "missing".
  ASSERT_TRUE(mkdirAll(tmp.file("casaos/links.json"), 0700));
  auto s = LinkStore::New(tmp.path());
  EXPECT_FALSE(s);
  EXPECT_TRUE(isDir(tmp.file("casaos/links.json")));
  // The folder in the file's place is neither copied aside nor replaced.
  EXPECT_TRUE(corruptCopies(tmp.file("casaos")).empty());
}

}  // namespace
}  // namespace vorna::catalogs::casaos
