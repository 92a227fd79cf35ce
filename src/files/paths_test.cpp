/*
 * Table tests for path cleaning, hidden and internal entries, link resolution over a test tree,
 * mode and permission text, and tree counting under a cancellable context.
 */
#include "files/paths.h"

#include <gtest/gtest.h>

#include "files/entries.h"
#include "testing/file_tree.h"

namespace vorna::files {
namespace {

TEST(CleanAbsPath, Table) {
  EXPECT_EQ(*cleanAbsPath("  /tmp/t/../t  "), "/tmp/t");
  EXPECT_EQ(*cleanAbsPath("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(*cleanAbsPath("/../.."), "/");
  EXPECT_EQ(cleanAbsPath(" \t ").error().message(), "路径不能为空");
  // The length argument keeps the embedded NUL; built from a plain literal, the string would end
  // before it and the check would not be exercised.
  EXPECT_TRUE(cleanAbsPath(std::string("/a\0b", 4)).error().message().starts_with("路径无效: "));
  auto rel = cleanAbsPath("rel/x");
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)[0], '/');
  EXPECT_EQ(*cleanAbsPath("/Case/File"), "/Case/File") << "paths keep their letter case";
}

TEST(Hidden, DotFilesAndTheStagingFolder) {
  EXPECT_TRUE(fileEntryIsHidden(".x", "/a/.x"));
  // The staging name matches in any letter case, unlike paths themselves.
  EXPECT_TRUE(fileEntryIsHidden(".VORNA-upload-TMP", "/a/.VORNA-upload-TMP"));
  EXPECT_FALSE(fileEntryIsHidden("x.", "/a/x."));
  EXPECT_TRUE(pathContainsVornaInternalEntry("/a/.Vorna-Upload-Tmp/b"));
  EXPECT_TRUE(pathContainsVornaInternalEntry("a\\.vorna-upload-tmp"));
  // A longer name is neither the staging folder nor a transfer partial, so this component does not
  // match.
  EXPECT_FALSE(pathContainsVornaInternalEntry("/a/.vorna-upload-tmpx"));
  EXPECT_EQ(parentOf("/"), "");
  EXPECT_EQ(parentOf("/a"), "/");
  EXPECT_EQ(parentOf("/a/b"), "/a");
}

TEST(ComparablePath, ResolvesLinksAndKeepsCase) {
  testkit::OddFileTree t;
  auto real = comparablePath(t.root + "/link-dir", false);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->substr(real->size() - 4), "/sub");
  EXPECT_FALSE(comparablePath(t.root + "/none", false));
  // With missingAllowed, a missing entry comes back in its given letter case, neither resolved nor
  // lower-cased.
  EXPECT_EQ(*comparablePath(t.root + "/None", true), t.root + "/None");
}

TEST(ModeText, Table) {
  struct Case {
    mode_t mode;
    const char* text;
  } cases[] = {{S_IFDIR | 0777, "drwxrwxrwx"}, {S_IFREG | 0666, "-rw-rw-rw-"}, {S_IFLNK | 0777, "Lrwxrwxrwx"},
               {S_IFIFO | 0644, "prw-r--r--"}, {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
               {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"}, {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFSOCK | 0755, "Srwxr-xr-x"}};
  for (const auto& c : cases) EXPECT_EQ(modeText(c.mode), c.text);
  // permText keeps the special bits, so the sticky bit shows as the leading digit.
  EXPECT_EQ(permText(S_IFDIR | 01755), "1755");
}

TEST(CountTree, BoundedByTheRequest) {
  testkit::OddFileTree t;
  auto ctx = Context::background().withCancel();
  TreeCount all = countTree(t.root, ctx);
  EXPECT_EQ(all.dirs, 1);
  EXPECT_GE(all.files, 14);
  EXPECT_EQ(countTree(t.root + "/link-dir", ctx).files, 1) << "a starting link counts as one file";
}

}  // namespace
}  // namespace vorna::files
