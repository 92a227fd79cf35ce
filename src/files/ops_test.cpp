/*
 * Checks the file operations on real trees in temporary folders. Several tests use OddFileTree,
 * whose links out of the tree, loops, FIFO and long name make sure each operation treats links as
 * links. The tests check both the outcome and what must stay unchanged, such as the files outside
 * the tree. Tests that need root or a second file system skip themselves.
 */
#include "files/ops.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/file_tree.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

using testkit::OddFileTree;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(FileOps, MkdirAndTouch) {
  TempDir d;
  EXPECT_TRUE(makeFolder(d.file("a/b/c")));
  // Making the same folder twice must succeed. A file in the way must fail with the Chinese
  // prefix.
  EXPECT_TRUE(makeFolder(d.file("a/b/c"))) << "an existing folder is a success";
  d.write("f", "keep");
  auto e = makeFolder(d.file("f"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("创建目录失败: ")) << e.error().message();
  EXPECT_TRUE(touchFile(d.file("new")));
  // touchFile on an existing file is refused, and its content "keep" stays.
  auto t = touchFile(d.file("f"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("创建文件失败: "));
  EXPECT_EQ(d.read("f"), "keep");
  EXPECT_FALSE(touchFile(d.file("missing/x")));
}

TEST(FileOps, RenameNeverReplaces) {
  TempDir d;
  d.write("a", "A");
  d.write("b", "B");
  // Each bad name, including whitespace-only (trimmed to empty), ".", ".." and either slash, gets
  // the same reply.
  for (const char* bad : {"", "   ", "x/y", "x\\y", "..", "."}) {
    auto r = renameEntry(d.file("a"), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "新名称无效");
  }
  // The name is trimmed to "b", which is taken, so both files keep their content.
  auto taken = renameEntry(d.file("a"), " b ");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "目标已存在: b");
  EXPECT_EQ(d.read("a"), "A");
  EXPECT_EQ(d.read("b"), "B");
  EXPECT_TRUE(renameEntry(d.file("a"), "a")) << "the same name is nothing to do";
  EXPECT_TRUE(renameEntry(d.file("a"), "A2"));
  EXPECT_EQ(d.read("A2"), "A");
  auto missing = renameEntry(d.file("nope"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("重命名失败: "));
  EXPECT_FALSE(renameEntry("/", "x"));
}

TEST(FileOps, RemoveTreeRemovesLinksNotTargets) {
  OddFileTree t;
  // Removing a link to outside the tree removes only the link.
  EXPECT_TRUE(removeTree(t.root + "/escape"));
  EXPECT_TRUE(pathExists(t.outside + "/secret.txt"));
  // A link to a folder inside a removed tree goes, its target stays.
  std::string tree = t.dir.file("tree");
  mkdirAll(tree + "/a/b");
  OddFileTree::link(t.outside, tree + "/a/b/out");
  OddFileTree::put(tree + "/a/f", "x");
  EXPECT_TRUE(removeTree(tree));
  EXPECT_FALSE(pathExists(tree));
  EXPECT_TRUE(pathExists(t.outside + "/secret.txt"));
  EXPECT_TRUE(removeTree(t.dir.file("never-was"))) << "a missing path counts as removed";
  EXPECT_FALSE(removeTree("/"));
  // The FIFO is unlinked, never opened, so removal does not block.
  EXPECT_TRUE(removeTree(t.root + "/fifo"));
  EXPECT_TRUE(removeTree(t.root));
  EXPECT_FALSE(pathExists(t.root));
}

TEST(FileOps, CheckTransferRefusesItselfAndItsInside) {
  OddFileTree t;
  struct Case {
    std::string src, dest;
    bool ok;
  } cases[] = {
      {t.root + "/sub", t.root + "/sub", false},        // into itself
      {t.root + "/sub", t.root + "/link-dir", false},   // into itself through a link
      {t.root, t.root + "/sub", false},                 // into its own sub-folder
      {t.root + "/plain.txt", t.root, false},           // onto itself
      {"/", t.root, false},
      {t.root + "/sub", t.outside, true},
      {t.root + "/link-dir", t.root + "/sub", true},    // a link is moved as a link
      {t.root + "/plain.txt", t.root + "/sub", true},
  };
  for (const auto& c : cases) {
    auto r = checkTransfer(c.src, c.dest);
    EXPECT_EQ(bool(r), c.ok) << c.src << " -> " << c.dest;
    // Only refusals are compared with the message.
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().message(), kErrIntoItself);
    }
  }
}

TEST(FileOps, CopyMergesReplacesAndKeepsLinksAsLinks) {
  OddFileTree t;
  std::string dst = t.dir.file("dst");
  mkdirAll(dst + "/root/sub");
  OddFileTree::put(dst + "/root/sub/inner.txt", "old");
  OddFileTree::put(dst + "/root/keep.txt", "mine");
  // Merge: keep.txt, which exists only in the destination, survives, while inner.txt is replaced
  // with the source's content.
  ASSERT_TRUE(copyPath(t.root, dst + "/root")) << copyPath(t.root, dst + "/root").error().message();
  EXPECT_EQ(*readFile(dst + "/root/sub/inner.txt"), "inner");
  EXPECT_EQ(*readFile(dst + "/root/keep.txt"), "mine");
  EXPECT_EQ(*readFile(dst + "/root/" + OddFileTree::longName()), "long");
  EXPECT_TRUE(S_ISLNK(modeOf(dst + "/root/escape"))) << "a link is copied as a link, never followed";
  EXPECT_TRUE(S_ISLNK(modeOf(dst + "/root/loop-a")));
  EXPECT_TRUE(S_ISFIFO(modeOf(dst + "/root/fifo")));
  EXPECT_FALSE(pathExists(dst + "/root/secret.txt"));
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dst + "/root"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vorna-transfer-"));
  // A file cannot replace a folder.
  EXPECT_FALSE(copyPath(t.root + "/plain.txt", dst + "/root/sub"));
  EXPECT_TRUE(pathExists(dst + "/root/sub/inner.txt"));
}

TEST(FileOps, MoveNeverOverwrites) {
  TempDir d;
  d.write("a", "A");
  mkdirAll(d.file("dir"));
  d.write("dir/a", "other");
  // dir/a is taken, so the move is refused and both files keep their content.
  auto r = moveFile(d.file("a"), d.file("dir/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "目标已存在: a");
  EXPECT_EQ(d.read("a"), "A");
  EXPECT_EQ(d.read("dir/a"), "other");
  EXPECT_TRUE(moveFile(d.file("a"), d.file("dir/b")));
  EXPECT_EQ(d.read("dir/b"), "A");
  EXPECT_FALSE(pathExists(d.file("a")));
}

TEST(FileOps, MoveAcrossFileSystemsCopiesThenRemoves) {
  struct stat a {}, b {};
  TempDir here;
  // Runs only when /dev/shm is on another device, so the rename fails with EXDEV and the copy path
  // runs.
  if (::stat("/dev/shm", &b) != 0 || ::stat(here.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir there("vorna-test-shm");
  std::string far = "/dev/shm/" + baseName(there.path()) + "-far";
  ASSERT_TRUE(mkdirAll(far));
  mkdirAll(here.file("tree/sub"));
  here.write("tree/sub/f", "data");
  // A relative link inside the moved tree must arrive as a link.
  OddFileTree::link("sub/f", here.file("tree/l"));
  ASSERT_TRUE(moveFile(here.file("tree"), far + "/tree"));
  EXPECT_FALSE(pathExists(here.file("tree")));
  EXPECT_EQ(*readFile(far + "/tree/sub/f"), "data");
  EXPECT_TRUE(S_ISLNK(modeOf(far + "/tree/l")));
  // Onto a taken name across file systems: refused, both intact.
  here.write("x", "X");
  OddFileTree::put(far + "/x", "far");
  // The cross-file-system path refuses a taken name before copying anything.
  EXPECT_FALSE(moveFile(here.file("x"), far + "/x"));
  EXPECT_EQ(here.read("x"), "X");
  EXPECT_EQ(*readFile(far + "/x"), "far");
  // far lies outside any TempDir, so it is removed by hand.
  std::filesystem::remove_all(far);
}

TEST(FileOps, AChosenOwnerIsAppliedAndLinksAreSkipped) {
  // Giving files to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  OddFileTree t;
  struct stat before {};
  ::lstat((t.outside + "/secret.txt").c_str(), &before);
  // The owner is trimmed to "nobody". The escape link is skipped, so the file outside keeps its
  // owner.
  auto r = changeMode({t.root, 0755, " nobody ", true});
  ASSERT_TRUE(r) << r.error().message();
  struct stat st {};
  ::lstat((t.root + "/sub/inner.txt").c_str(), &st);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  ::lstat((t.root + "/escape").c_str(), &st);
  EXPECT_NE(st.st_uid, nobody->pw_uid) << "the link itself is skipped";
  ::lstat((t.outside + "/secret.txt").c_str(), &st);
  EXPECT_EQ(st.st_uid, before.st_uid) << "and never followed";
  // A non-recursive call with "root:root" sets both ids on one file.
  ASSERT_TRUE(changeMode({t.root + "/plain.txt", 0644, "root:root", false}));
  ::lstat((t.root + "/plain.txt").c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(FileOps, ParseModeTable) {
  struct Case {
    const char* text;
    int mode;  // -1: refused
  } cases[] = {{"755", 0755}, {"0755", 0755}, {"000755", 0755}, {"0", 0}, {"777", 0777}, {"8", -1},
               {"", -1},      {"rwx", -1},    {"1777", -1},     {"-755", -1}, {"+755", -1}, {"0x1ff", -1},
               {"7777777777777", -1}};
  for (const auto& c : cases) {
    auto m = parseMode(c.text);
    if (c.mode < 0) {
      EXPECT_FALSE(m) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(int(*m), c.mode) << c.text;
    }
  }
}

TEST(FileOps, RecursiveChmodSkipsLinks) {
  OddFileTree t;
  // The modes outside the tree are recorded first, to show that chmod 0750 on the root does not
  // reach them through a link.
  mode_t outsideBefore = modeOf(t.outside) & 0777;
  mode_t secretBefore = modeOf(t.outside + "/secret.txt") & 0777;
  auto r = changeMode({t.root, 0750, "", true});
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(modeOf(t.root + "/sub/inner.txt") & 0777, 0750u);
  EXPECT_EQ(modeOf(t.root + "/plain.txt") & 0777, 0750u);
  EXPECT_EQ(modeOf(t.outside) & 0777, outsideBefore) << "a link out of the tree is not followed";
  EXPECT_EQ(modeOf(t.outside + "/secret.txt") & 0777, secretBefore);
  // On a file, recursive changes that file alone.
  EXPECT_TRUE(changeMode({t.root + "/plain.txt", 0644, "", true}));
  EXPECT_EQ(modeOf(t.root + "/plain.txt") & 0777, 0644u);
  auto missing = changeMode({t.root + "/none", 0644, "", false});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("修改失败: "));
  // An unknown user name fails before any change, with the lookup message.
  auto unknown = changeMode({t.root + "/plain.txt", 0644, "no-such-user-vorna", false});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "修改失败: 用户不存在: no-such-user-vorna");
  // Our own user (by number) is always accepted.
  EXPECT_TRUE(changeMode({t.root + "/plain.txt", 0600, std::to_string(::getuid()), false}));
  EXPECT_EQ(modeOf(t.root + "/plain.txt") & 0777, 0600u);
  ::chmod(t.root.c_str(), 0755);
}

}  // namespace
}  // namespace vorna::files
