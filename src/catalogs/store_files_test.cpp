#include "catalogs/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/file.h"
#include "base/random.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs {
namespace {

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
  closedir(d);
  return out;
}

// Gives a file a modification time `age` seconds in the past, so the order
// of removal does not hang on how fast the test writes.
void ageFile(const std::string& path, int age) {
  struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StoreIcons, SameBytesAreKeptOnceAndNotWrittenAgain) {
  TempDir tmp;
  const std::string dir = tmp.file("icons");
  auto first = saveStoreIcon(dir, "png bytes", ".png");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, joinPath(dir, sha256Hex("png bytes") + ".png"));
  struct stat a {}, b {};
  ASSERT_EQ(stat(first->c_str(), &a), 0);
  EXPECT_EQ(a.st_mode & 0777, 0600u);
  auto again = saveStoreIcon(dir, "png bytes", ".png");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_EQ(stat(again->c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(namesIn(dir).size(), 1u);
}

// A catalogue that answers with new bytes on every request cannot fill the
// disk: the folder keeps its newest files within both bounds, always the
// one just written, and leaves what is not a regular file alone.
TEST(StoreIcons, FolderStaysWithinItsBounds) {
  struct Case {
    const char* name;
    size_t maxFiles;
    int64_t maxBytes;
    size_t iconBytes;
    size_t kept;
  } cases[] = {
      {"by count", 3, 1 << 20, 10, 3},
      {"by bytes", 100, 250, 100, 2},
      {"one icon larger than the bound keeps only itself", 100, 50, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.file("icons");
    ASSERT_TRUE(mkdirAll(joinPath(dir, "a-folder"), 0700));
    std::vector<std::string> written;
    for (int i = 0; i < 6; i++) {
      std::string bytes(c.iconBytes, char('a' + i));
      auto path = saveStoreIcon(dir, bytes, ".svg", c.maxFiles, c.maxBytes);
      ASSERT_TRUE(path) << path.error().message();
      written.push_back(*path);
      ageFile(*path, 100 - i);
    }
    auto names = namesIn(dir);
    EXPECT_TRUE(names.contains("a-folder"));
    EXPECT_EQ(names.size(), c.kept + 1);
    for (size_t i = 0; i < written.size(); i++)
      EXPECT_EQ(pathExists(written[i]), i + c.kept >= written.size()) << i;
  }
}

TEST(StoreIcons, AFolderInTheIconsPlaceIsAnError) {
  TempDir tmp;
  const std::string dir = tmp.file("icons");
  ASSERT_TRUE(mkdirAll(joinPath(dir, sha256Hex("x") + ".png"), 0700));
  EXPECT_FALSE(saveStoreIcon(dir, "x", ".png"));
}

}  // namespace
}  // namespace vorna::catalogs
