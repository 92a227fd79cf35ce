/*
 * Tests for the 1Panel link store, which records which VRA application each catalogue source ID
 * was installed as. A fixture builds stores in a temporary directory with a fake clock and a fake
 * disk writer, so tests can count writes, make them fail, and read the JSON file back. The cases
 * cover validation on Put, the file's mode and schema, DeleteByAppID over hand-edited records, and
 * recovery from bad files. A damaged file is copied aside under a "links.json.corrupt-" name; an
 * unreadable one is left untouched and later writes refuse.
 */
#include "catalogs/onepanel_links.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogs/onepanel_ids.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::onepanel {
namespace {

// Builds a link that Put accepts: the AppID is InternalID of the "1panel."-prefixed source ID.
// Tests then break one field at a time.
Link onepanelLink(const std::string& key) {
  Link l;
  l.SourceID = "1panel." + key;
  l.AppID = InternalID(l.SourceID);
  l.Name = key;
  l.InstalledVersion = "1.0.0+0123456789abcdef";
  return l;
}

// Counts the entries in dir whose name starts with "links.json.corrupt-", which are the copies the
// store makes of a damaged links file.
size_t onepanelCorruptCopies(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d)) n += std::string_view(e->d_name).starts_with("links.json.corrupt-") ? 1 : 0;
  closedir(d);
  return n;
}

class OnePanelLinkStoreTest : public ::testing::Test {
 protected:
  // Opens a store with the fixture's clock and disk writer. A construction error fails the test
  // through EXPECT and returns null, so callers still assert on the pointer.
  std::unique_ptr<LinkStore> open() {
    LinkStoreOptions o;
    o.now = clock.fn();
    o.write = disk.writer();
    auto s = LinkStore::NewLinkStore(tmp.path(), o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  TempDir tmp;
  // The extra 250 ms checks that installedAt keeps fractional seconds.
  FakeClock clock{std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(250)};
  // Stands in for the store's write function, so tests can read its write count and switch it
  // between failing and working.
  testkit::FakeDisk disk;
};

TEST_F(OnePanelLinkStoreTest, PutWritesTheFileAndRefusesForeignIDs) {
  // A blank data directory is refused before anything touches the disk.
  EXPECT_EQ(LinkStore::NewLinkStore(" ").error().message(), "1Panel data directory is required");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path(), tmp.file("onepanel/links.json"));
  // Opening a store creates no file; only the first Put writes one.
  EXPECT_FALSE(pathExists(s->path()));
  ASSERT_TRUE(s->Put(onepanelLink("wordpress")));
  struct stat st{};
  ASSERT_EQ(::stat(s->path().c_str(), &st), 0);
  // The links file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = parseJSON(tmp.read("onepanel/links.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["schema"], 1);
  ASSERT_EQ((*doc)["links"].size(), 1u);
  // The fake clock's 250 ms offset appears as ".25", with the trailing zero dropped.
  EXPECT_EQ((*doc)["links"][0]["installedAt"], "2023-11-14T22:13:20.25Z");
  EXPECT_EQ((*doc)["links"][0]["appId"], InternalID("1panel.wordpress"));

  Link bad = onepanelLink("x");
  // A source ID without the "1panel." prefix is refused.
  bad.SourceID = "wordpress";
  EXPECT_EQ(s->Put(bad).error().message(), "invalid 1Panel source ID");
  bad = onepanelLink("x");
  // An AppID that is not InternalID of the link's own source ID is refused. The list count of one
  // shows that neither bad link was stored.
  bad.AppID = InternalID("1panel.y");
  EXPECT_EQ(s->Put(bad).error().message(), "invalid 1Panel VRA application ID");
  EXPECT_EQ(s->List().size(), 1u);
}

TEST_F(OnePanelLinkStoreTest, DeleteByAppIDRemovesEveryRecordInOneWrite) {
  // Two records of one application exist only in an edited file: one source
  // ID written with blanks around it.
  Link a = onepanelLink("blog");
  // Records A and B share one AppID, and B's source ID has a leading blank. "other" is unrelated,
  // and "stray" pairs its source ID with the AppID of "1panel.blog", so loading drops it.
  Json doc = {{"schema", 1},
              {"links",
               {{{"sourceId", a.SourceID}, {"appId", a.AppID}, {"name", "A"}},
                {{"sourceId", " " + a.SourceID}, {"appId", a.AppID}, {"name", "B"}},
                {{"sourceId", "1panel.other"}, {"appId", InternalID("1panel.other")}},
                {{"sourceId", "1panel.stray"}, {"appId", InternalID("1panel.blog")}}}}};
  ASSERT_TRUE(mkdirAll(tmp.file("onepanel"), 0700));
  ASSERT_TRUE(tmp.write("onepanel/links.json", doc.dump()));
  auto s = open();
  ASSERT_EQ(s->List().size(), 3u);  // the stray record is dropped
  // The write count taken here lets each DeleteByAppID be checked for writing once or not at all.
  int writes = disk.writes();
  // AppIDs are compared case-sensitively, so the upper-cased ID matches nothing: the result is
  // false and no write happens.
  auto r = s->DeleteByAppID(toUpper(a.AppID));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // case-sensitive
  EXPECT_EQ(disk.writes(), writes);

  // With writes failing as read-only, the delete fails and the in-memory records go back to what
  // the file still holds.
  disk.failWith(EROFS);
  EXPECT_FALSE(s->DeleteByAppID(a.AppID));
  EXPECT_EQ(s->List().size(), 3u);  // memory matches the file again
  disk.heal();
  // Blanks around the AppID are trimmed. A and B are removed in a single write, which leaves only
  // "other".
  r = s->DeleteByAppID(" " + a.AppID + " ");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(disk.writes(), writes + 1);
  ASSERT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->List()[0].SourceID, "1panel.other");
}

// Each case writes a bad file: unparseable JSON, an unsupported schema number, or a field of the
// wrong JSON type.
TEST_F(OnePanelLinkStoreTest, DamagedFilesAreCopiedAsideAndTheSourceStays) {
  struct Case {
    std::string name, text, logged;
  } cases[] = {
      {"open brace", "{", "links.json is damaged"},
      {"other schema", R"({"schema":2,"links":[]})", "unsupported 1Panel link schema"},
      {"wrong type", R"({"schema":1,"links":[{"appId":[]}]})", "links.json is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so the corrupt-copy count starts at zero.
    TempDir dir;
    ASSERT_TRUE(mkdirAll(dir.file("onepanel"), 0700));
    ASSERT_TRUE(dir.write("onepanel/links.json", c.text));
    log::ScopedCapture logs;
    auto s = LinkStore::NewLinkStore(dir.path());
    // A damaged file does not fail construction; the store starts empty.
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->List().empty());
    EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
    // Log lines carry the "[onepanel]" tag as well as the specific reason.
    EXPECT_TRUE(logs.contains("[onepanel]")) << logs.text();
    EXPECT_EQ(onepanelCorruptCopies(dir.file("onepanel")), 1u);
    // Once the damaged file has been copied aside, writes work again.
    ASSERT_TRUE((*s)->Put(onepanelLink("fresh")));
  }
}

TEST_F(OnePanelLinkStoreTest, AnUnreadableFileIsNeverOverwritten) {
  // A folder in the file's place reads as an error other than "missing"; as
  // an ordinary user a file without read permission does too.
  std::vector<std::function<void(TempDir&)>> setups = {
      [](TempDir& d) { ASSERT_TRUE(mkdirAll(d.file("onepanel/links.json"), 0700)); },
  };
  // Root can still read a mode-0 file, so the permission case is added only for a non-root user.
  if (::geteuid() != 0)
    setups.push_back([](TempDir& d) {
      ASSERT_TRUE(mkdirAll(d.file("onepanel"), 0700));
      ASSERT_TRUE(d.write("onepanel/links.json", R"({"schema":1,"links":[]})"));
      ASSERT_EQ(::chmod(d.file("onepanel/links.json").c_str(), 0), 0);
    });
  for (auto& setup : setups) {
    TempDir dir;
    setup(dir);
    log::ScopedCapture logs;
    auto s = LinkStore::NewLinkStore(dir.path());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->List().empty());
    EXPECT_TRUE(logs.contains("cannot be read")) << logs.text();
    // While the file cannot be read, Put refuses rather than replace it, and nothing is kept in
    // memory either.
    EXPECT_FALSE((*s)->Put(onepanelLink("blog")));
    EXPECT_FALSE((*s)->Get("1panel.blog"));
    // An unreadable file is not treated as damaged, so no copy is made.
    EXPECT_EQ(onepanelCorruptCopies(dir.file("onepanel")), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("onepanel/links.json").c_str(), &st), 0);
    // Only the permission case leaves a regular file in place. Its mode must still be 0, and its
    // text must be unchanged once read permission is restored.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0u);
      ::chmod(dir.file("onepanel/links.json").c_str(), 0600);
      EXPECT_EQ(dir.read("onepanel/links.json"), R"({"schema":1,"links":[]})");
    }
  }
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
