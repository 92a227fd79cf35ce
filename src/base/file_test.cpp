/*
 * Tests writeFileAtomic from outside: a link planted at a likely temporary name must not be
 * written through, concurrent writers must leave one writer's complete text, and a failed write
 * must leave the folder as it was. Each test ends by comparing the folder's full listing, so any
 * temporary file left behind fails it.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;

// Sorted names in the folder, so listings compare as plain vectors whatever order the directory
// yields them in.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ALinkPlantedBesideTheTargetIsNeverWrittenThrough) {
  TempDir d;
  std::string outside = d.file("outside");
  ASSERT_TRUE(d.write("outside", "untouched"));
  // The names a fixed temporary suffix would have used.
  for (const char* planted : {"config.json.tmp", ".config.json.tmp"})
    ASSERT_EQ(::symlink(outside.c_str(), d.file(planted).c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(d.file("config.json"), "{}", {.mode = 0600}));
  EXPECT_EQ(d.read("config.json"), "{}");
  EXPECT_EQ(d.read("outside"), "untouched");
  struct stat st {};
  // lstat, not stat: a target that had become a link would report the link itself and fail the
  // regular-file check.
  ASSERT_EQ(::lstat(d.file("config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left behind but what was there.
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{".config.json.tmp", "config.json", "config.json.tmp", "outside"}));
}

TEST(WriteFileAtomic, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir d;
  std::string target = d.file("data.json");
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      // Writer t writes 4096+t copies of the letter 'a'+t, so a text's length names its writer:
      // 4098 bytes must all be 'c'.
      std::string body(4096 + t, char('a' + t));
      for (int i = 0; i < 20; i++) ASSERT_TRUE(writeFileAtomic(target, body, {.sync = false}));
    });
  }
  for (auto& w : writers) w.join();
  std::string got = d.read("data.json");
  ASSERT_FALSE(got.empty());
  // One writer's whole text: its length and its letter agree.
  EXPECT_EQ(got, std::string(got.size(), char('a' + (got.size() - 4096))));
  // Only the target remains: none of the 160 writes left its temporary file behind.
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"data.json"});
}

TEST(WriteFileAtomic, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  TempDir d;
  ASSERT_TRUE(d.write("keep.json", "old"));
  // The target is a folder: the rename fails after the data was written.
  ASSERT_TRUE(mkdirAll(d.file("dir.json")));
  EXPECT_FALSE(writeFileAtomic(d.file("dir.json"), "new"));
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"dir.json", "keep.json"}));
  EXPECT_EQ(d.read("keep.json"), "old");
}

}  // namespace
}  // namespace vorna
