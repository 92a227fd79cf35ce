/*
 * Tests the rotating log writer and trimLogTail on real files in a temporary directory. The tests
 * cover: backups shifting and the oldest being dropped, a gap among existing backups, zero
 * backups, refusal of a non-positive limit, a line longer than the limit written whole, and
 * trimming to a line boundary or to an exact offset.
 */
#include "core/rotating_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {



// A missing file reads as "<missing>" so that absence can be compared like content.
std::string slurp(const std::string& p) { return readFile(p).value_or("<missing>"); }

TEST(RotatingLog, RotatesThroughBackupsAndDropsTheOldest) {
  TempDir d;
  std::string path = d.file("v.log");
  // maxBytes 10 with 6-byte lines means any second line passes the limit, so every write after the
  // first rotates.
  auto w = RotatingLogWriter::newRotatingLogWriterWith(path, 10, 3);
  ASSERT_TRUE(w);
  for (char c : std::string("abcdef")) ASSERT_TRUE((*w)->Write(std::string(5, c) + "\n"));
  // Each 6-byte line after the first rotates: f current, e .1, d .2, c .3, a and b gone.
  EXPECT_EQ(slurp(path), "fffff\n");
  EXPECT_EQ(slurp(path + ".1"), "eeeee\n");
  EXPECT_EQ(slurp(path + ".3"), "ccccc\n");
  EXPECT_FALSE(pathExists(path + ".4"));
}

TEST(RotatingLog, MissingMiddleBackupAndZeroBackups) {
  TempDir d;
  std::string path = d.file("v.log");
  // .2 is left out on purpose, leaving a gap among the backups.
  ASSERT_TRUE(writeFile(path + ".1", "one", 0644));
  ASSERT_TRUE(writeFile(path + ".3", "three", 0644));
  ASSERT_TRUE(writeFile(path, "cur-xx", 0644));
  {
    auto w = RotatingLogWriter::newRotatingLogWriterWith(path, 10, 3);
    ASSERT_TRUE(w);
    // "cur-xx" is 6 bytes, under the limit, so open keeps it. The 10-byte line makes 16 > 10 and
    // rotates: .3 is deleted, the missing .2 is skipped, .1 moves to .2 and the current file moves
    // to .1.
    ASSERT_TRUE((*w)->Write("next-line\n"));
  }
  EXPECT_EQ(slurp(path + ".2"), "one");
  EXPECT_EQ(slurp(path + ".1"), "cur-xx");
  EXPECT_EQ(slurp(path + ".3"), "<missing>");

  std::string p0 = d.file("z.log");
  auto w = RotatingLogWriter::newRotatingLogWriterWith(p0, 4, 0);
  ASSERT_TRUE(w);
  // "aaaa" fills the file to exactly maxBytes without rotating. "bb" would make 6, so with zero
  // backups the file is deleted and started again.
  ASSERT_TRUE((*w)->Write("aaaa"));
  ASSERT_TRUE((*w)->Write("bb"));
  EXPECT_EQ(slurp(p0), "bb");
  EXPECT_FALSE(pathExists(p0 + ".1"));
}

TEST(RotatingLog, RefusesNonPositiveLimitAndWritesLongLineWhole) {
  TempDir d;
  auto bad = RotatingLogWriter::newRotatingLogWriterWith(d.file("x.log"), 0, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "日志单文件上限必须为正数");
  auto w = RotatingLogWriter::newRotatingLogWriterWith(d.file("x.log"), 3, 1);
  ASSERT_TRUE(w);
  // The 11-byte line exceeds maxBytes 3 but goes into an empty file, so it is written whole.
  ASSERT_TRUE((*w)->Write("0123456789\n"));
  EXPECT_EQ(slurp(d.file("x.log")), "0123456789\n");
}

TEST(RotatingLog, TrimKeepsNewestPartFromALineBoundary) {
  TempDir d;
  std::string path = d.file("big.log");
  std::string content;
  for (int i = 0; i < 100; i++) content += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(writeFile(path, content, 0644));
  auto kept = trimLogTail(path, 50);
  ASSERT_TRUE(kept);
  std::string got = slurp(path);
  EXPECT_LE(got.size(), 50u);
  EXPECT_EQ(int64_t(got.size()), *kept);
  EXPECT_TRUE(content.ends_with(got));
  EXPECT_TRUE(got.starts_with("line "));

  // No line feed in the kept part: kept from the exact offset.
  std::string flat(10000, 'x');
  ASSERT_TRUE(writeFile(path, flat, 0644));
  // With no line feed, exactly the last 5000 bytes are kept.
  ASSERT_EQ(*trimLogTail(path, 5000), 5000);
  // A missing file trims to 0 bytes without error.
  EXPECT_EQ(trimLogTail(d.file("none.log"), 10).value_or(-1), 0);
}

}  // namespace
}  // namespace vorna::core
