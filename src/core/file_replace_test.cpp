#include "core/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  TempDir tmp_;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(FileReplaceTest, ReplacesExistingTargetAndRemovesBackup) {
  ASSERT_TRUE(writeFile(path("t.tmp"), "new", 0644));
  ASSERT_TRUE(writeFile(path("t"), "old", 0644));
  ASSERT_TRUE(replaceFile(path("t.tmp"), path("t")));
  EXPECT_EQ(*readFile(path("t")), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

TEST_F(FileReplaceTest, MissingTargetAndParentsAreCreated) {
  ASSERT_TRUE(writeFile(path("t.tmp"), "new", 0644));
  ASSERT_TRUE(replaceFile(path("t.tmp"), path("a/b/t")));
  EXPECT_EQ(*readFile(path("a/b/t")), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
}

TEST_F(FileReplaceTest, FailedFinalRenamePutsOldFileBack) {
  ASSERT_TRUE(writeFile(path("t"), "old", 0644));
  // The temporary file is missing, so the final rename fails.
  auto st = replaceFile(path("missing.tmp"), path("t"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("rename {} {}: no such file or directory", path("missing.tmp"), path("t")));
  EXPECT_EQ(*readFile(path("t")), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

TEST_F(FileReplaceTest, InjectedFinalRenameFailureRestoresBackupWithStampedName) {
  ASSERT_TRUE(writeFile(path("t.tmp"), "new", 0644));
  ASSERT_TRUE(writeFile(path("t"), "old", 0644));
  FakeClock clock;
  auto ops = FileReplaceOps::system();
  ops.now = clock.fn();
  std::vector<std::pair<std::string, std::string>> calls;
  ops.rename = [&](const std::string& a, const std::string& b) {
    calls.emplace_back(a, b);
    if (a == path("t.tmp")) {
      errno = EACCES;
      return -1;
    }
    return ::rename(a.c_str(), b.c_str());
  };
  auto st = replaceFile(path("t.tmp"), path("t"), ops);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EACCES);
  std::string backup = path("t") + ".old-1700000000000000000";
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(path("t"), backup));
  EXPECT_EQ(calls[2], std::make_pair(backup, path("t")));
  EXPECT_EQ(*readFile(path("t")), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "t.tmp"}));
}

TEST_F(FileReplaceTest, RenameWithRetryMissingSourceFailsAtOnce) {
  auto ops = FileReplaceOps::system();
  int sleeps = 0;
  ops.sleep = [&](std::chrono::milliseconds) { sleeps++; };
  auto st = renameFileWithRetry(path("nope"), path("x"), ops);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().notFound());
  EXPECT_EQ(sleeps, 0);
}

TEST_F(FileReplaceTest, RenameWithRetryPausesGrowAndGiveUpAfter40) {
  auto ops = FileReplaceOps::system();
  std::vector<int64_t> pauses;
  int attempts = 0;
  ops.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
  ops.rename = [&](const std::string&, const std::string&) {
    attempts++;
    errno = EBUSY;
    return -1;
  };
  auto st = renameFileWithRetry(path("a"), path("b"), ops);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EBUSY);
  EXPECT_EQ(attempts, 40);
  ASSERT_EQ(pauses.size(), 40u);
  EXPECT_EQ(pauses.front(), 50);
  EXPECT_EQ(pauses[1], 75);
  EXPECT_EQ(pauses.back(), 1025);
  int64_t total = 0;
  for (auto p : pauses) total += p;
  EXPECT_EQ(total, 21500);
}

TEST_F(FileReplaceTest, RenameWithRetrySucceedsAfterTransientFailures) {
  ASSERT_TRUE(writeFile(path("a"), "x", 0644));
  auto ops = FileReplaceOps::system();
  int attempts = 0, sleeps = 0;
  ops.sleep = [&](std::chrono::milliseconds) { sleeps++; };
  ops.rename = [&](const std::string& a, const std::string& b) {
    if (++attempts < 3) {
      errno = EBUSY;
      return -1;
    }
    return ::rename(a.c_str(), b.c_str());
  };
  ASSERT_TRUE(renameFileWithRetry(path("a"), path("b"), ops));
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(*readFile(path("b")), "x");
}

}  // namespace
}  // namespace vorna::core
