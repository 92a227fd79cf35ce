/*
 * Checks the slug and digit form of InternalID, the boundaries of ValidSourceID, and that
 * writeAtomic sets the file and folder modes and leaves no temporary file, whether it succeeds or
 * fails.
 */
#include "catalogs/casaos_ids.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/random.h"
#include "testing/temp_dir.h"
#include "vra/state.h"

namespace vorna::catalogs::casaos {
namespace {

// Computes the suffix independently: the first eight digits of the full hex digest are the hex of
// its first four bytes.
std::string hashDigits(std::string_view id) { return sha256Hex(id).substr(0, 8); }

TEST(CasaOSInternalID, SlugAndDigits) {
  EXPECT_EQ(InternalID("Jellyfin"), "casaos.jellyfin." + hashDigits("Jellyfin"));
  EXPECT_EQ(InternalID("  Jellyfin "), InternalID("Jellyfin"));
  // Only separators remain, so the slug empties and falls back to "app".
  EXPECT_EQ(InternalID("-.-"), "casaos.app." + hashDigits("-.-"));
  EXPECT_EQ(InternalID("Home_Assistant..2"), "casaos.home-assistant-2." + hashDigits("Home_Assistant..2"));
  // Ü comes before any kept character and is dropped. The ï becomes one hyphen, which leaves
  // "n-code".
  EXPECT_EQ(InternalID("Ünïcode"), "casaos.n-code." + hashDigits("Ünïcode"));

  // Case folds into the slug, never into the digits.
  std::string a = InternalID("Plex"), b = InternalID("plex");
  // Dropping the last eight characters leaves "casaos.plex." in both cases.
  EXPECT_EQ(a.substr(0, a.size() - 8), b.substr(0, b.size() - 8));
  EXPECT_NE(a, b);
}

TEST(CasaOSInternalID, LongIDsAreCutWithoutTrailingHyphen) {
  // 37 letters then "-x…": the cut at 38 would end on the hyphen.
  std::string id = std::string(37, 'a') + "-" + std::string(22, 'b');
  ASSERT_EQ(id.size(), 60u);
  std::string got = InternalID(id);
  // Skips "casaos." (7 bytes) and the trailing "." plus eight digits (9 bytes) to isolate the
  // slug.
  std::string slug = got.substr(7, got.size() - 7 - 9);
  EXPECT_EQ(slug, std::string(37, 'a'));
  EXPECT_LE(got.size(), 54u);
  // 160 'Z' is the longest valid ID. "9" gives a one-character slug, and "a.b-c_d" uses every
  // allowed separator.
  for (const std::string& any : {id, std::string(160, 'Z'), std::string("9"), std::string("a.b-c_d")}) {
    EXPECT_TRUE(vra::ValidAppID(InternalID(any))) << any;
    EXPECT_LE(InternalID(any).size(), 54u);
  }
}

TEST(CasaOSSourceID, Rules) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"Jellyfin", true},       {" Jellyfin\t", true},         {"a", true},
      {"9to5.app_x-y", true},   {std::string(160, 'a'), true}, {std::string(161, 'a'), false},
      {"", false},              {"   ", false},                {".hidden", false},
      {"-x", false},            {"_x", false},                 {"a/b", false},
      {"a b", false},           {"a%2Fb", false},              {"app\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSourceID(c.id), c.valid) << c.id;
}

// Counts names other than "." and "..". It returns -1 when the folder cannot be opened.
int countEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  closedir(d);
  return n;
}

TEST(CasaOSWriteAtomic, WritesWithModeAndCreatesFolder) {
  TempDir tmp;
  std::string path = tmp.file("casaos/icons/a.png");
  ASSERT_TRUE(writeAtomic(path, "one", 0600));
  ASSERT_TRUE(writeAtomic(path, "two", 0600));
  EXPECT_EQ(tmp.read("casaos/icons/a.png"), "two");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is checked after the overwrite, so the replacing file must carry it too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp.file("casaos/icons").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry only: the second write replaced the first and left no temporary file.
  EXPECT_EQ(countEntries(tmp.file("casaos/icons")), 1);
}

TEST(CasaOSWriteAtomic, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir tmp;
  // A non-empty folder in the target's place cannot be renamed over.
  ASSERT_TRUE(mkdirAll(tmp.file("d/target/inner"), 0700));
  auto st = writeAtomic(tmp.file("d/target"), "new", 0600);
  EXPECT_FALSE(st);
  // Only "target" remains in d, so the temporary file was removed after the refused rename.
  EXPECT_EQ(countEntries(tmp.file("d")), 1);
  EXPECT_TRUE(isDir(tmp.file("d/target/inner")));
}

}  // namespace
}  // namespace vorna::catalogs::casaos
