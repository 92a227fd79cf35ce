/*
 * Tests the containment functions on an OddFileTree fixture. The fixture holds a root with a plain
 * file, a sub folder, links inside and out of the root, a link loop, a broken link, a FIFO and
 * oddly named entries, plus a folder outside the root. The tests move from pure string checks to
 * real resolution, link counting, opens that must refuse links planted after a check, and
 * agreement between the one-call open and the component walk. Each test builds its own tree, so no
 * state is shared between them.
 */
#include "files/contained.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/fd.h"
#include "testing/file_tree.h"

namespace vorna::files {
namespace {

using testkit::OddFileTree;

// Each row gives root, target and the expected answer. /srv/rx shows that a shared prefix without
// a separator is outside. "relative" shows that a target without a leading slash is refused.
TEST(PathWithinRoot, Table) {
  struct Case {
    const char* root;
    const char* target;
    bool in;
  } cases[] = {
      {"/srv/r", "/srv/r", true},        {"/srv/r", "/srv/r/a", true},   {"/srv/r", "/srv/r/..x", true},
      {"/srv/r", "/srv/rx", false},      {"/srv/r", "/srv", false},      {"/srv/r", "/other", false},
      {"/", "/anything", true},          {"/srv/r", "relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathWithinRoot(c.root, c.target), c.in) << c.root << " " << c.target;
}

// Climbing "..", backslash separators and a leading slash are all folded into the root rather than
// refused.
TEST(ShareResolvePath, StaysInsideLexically) {
  EXPECT_EQ(*shareResolvePath("/srv/r", "../../a.txt"), "/srv/r/a.txt");
  EXPECT_EQ(*shareResolvePath("/srv/r", "x/../../../etc/passwd"), "/srv/r/etc/passwd");
  EXPECT_EQ(*shareResolvePath("/srv/r", "..\\..\\b"), "/srv/r/b");
  EXPECT_EQ(*shareResolvePath("/srv/r", "/etc/passwd"), "/srv/r/etc/passwd") << "absolute paths are relative to the root";
  EXPECT_EQ(*shareResolvePath("/srv/r", ""), "/srv/r");
  EXPECT_EQ(*shareResolvePath("/srv/r", "..x"), "/srv/r/..x");
  // The staging name is matched in any letter case and behind either separator. It is refused
  // before the nonexistent root is touched.
  for (const char* p : {".vorna-upload-tmp/a", "a/.VORNA-UPLOAD-TMP", "a\\.Vorna-Upload-Tmp\\b"}) {
    auto r = shareResolvePath("/no/such/root", p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), kErrPathForbidden);
  }
  // The explicit length keeps the NUL inside the string; built from the plain literal, the string
  // would end at "a".
  auto nul = shareResolvePath("/srv/r", std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), kErrPathInvalid);
}

TEST(ShareResolveExistingPath, LinksInsideFollowedOutsideRefused) {
  OddFileTree t;
  // link-dir points at sub, so the result is the real path, not the one asked for.
  auto in = shareResolveExistingPath(t.root, "link-dir/inner.txt");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(*in, t.root + "/sub/inner.txt");
  EXPECT_EQ(*shareResolveExistingPath(t.root, "link-file"), t.root + "/plain.txt");

  // An outward link is refused as an escape, and the error must not pass for not found.
  auto out = shareResolveExistingPath(t.root, "escape/secret.txt");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kErrEscapesRoot);
  EXPECT_FALSE(out.error().notFound());

  // The loop is cut by kMaxLinkDepth, not by the kernel.
  auto loop = shareResolveExistingPath(t.root, "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), kErrTooManyLinks);

  // The walk fails on the missing component before containment is checked, so this reads as not
  // found.
  auto missing = shareResolveExistingPath(t.root, "escape/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound()) << "a missing entry is not found, even behind a link that leaves";
  EXPECT_TRUE(shareResolveExistingPath(t.root, "broken").error().notFound());

  // A FIFO is neither a folder nor a regular file, so it is refused by kind, without being opened.
  auto fifo = shareResolveExistingPath(t.root, "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), kErrUnsupportedEntry);

  // Odd names are ordinary entries.
  for (std::string n : {OddFileTree::longName(), OddFileTree::newlineName(), OddFileTree::badUTF8Name(),
                        std::string("中文 文件.txt"), std::string("../../with space.txt")}) {
    auto r = shareResolveExistingPath(t.root, n);
    EXPECT_TRUE(r) << n;
  }
  // 256 bytes exceeds the usual 255-byte name limit on Linux, so lstat fails and its ENAMETOOLONG
  // comes through unchanged.
  auto tooLong = shareResolveExistingPath(t.root, std::string(256, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().sysErrno(), ENAMETOOLONG);
}

TEST(ShareResolveExistingPath, RootThatIsALinkServesItsTarget) {
  OddFileTree t;
  std::string rootLink = t.dir.file("root-link");
  OddFileTree::link(t.root, rootLink);
  // Both the root and the entry pass through the link, so the answer is given under the real root.
  auto r = shareResolveExistingPath(rootLink, "sub/inner.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, t.root + "/sub/inner.txt");
  // A link to the real root's own parent goes outside.
  OddFileTree::link("..", t.root + "/up");
  EXPECT_EQ(shareResolveExistingPath(t.root, "up/outside/secret.txt").error().message(), kErrEscapesRoot);
  // A staging folder reached through a link is refused on the real path.
  mkdirAll(t.root + "/.vorna-upload-tmp");
  OddFileTree::link(".vorna-upload-tmp", t.root + "/stage");
  EXPECT_EQ(shareResolveExistingPath(t.root, "stage").error().message(), kErrPathForbidden);
}

// c_i points to c_{i-1} and c0 to plain.txt, so c254 sits behind 255 links. Resolving c255 follows
// links at depths 0 to 255 and then calls on plain.txt with depth 256.
TEST(ResolvePathLinksDepth, CountsLinksOfTheWholeResolution) {
  OddFileTree t;
  // A chain of 255 links resolves; one more is too many.
  std::string prev = "plain.txt";
  for (int i = 0; i < 256; i++) {
    std::string name = "c" + std::to_string(i);
    OddFileTree::link(prev, t.root + "/" + name);
    prev = name;
  }
  EXPECT_TRUE(resolvePathLinksDepth(t.root + "/c254", 0));
  EXPECT_EQ(resolvePathLinksDepth(t.root + "/c255", 0).error().message(), kErrTooManyLinks);
}

// The check and the open are apart in time. Replacing sub in between shows that the open refuses a
// link anywhere on the way instead of reading the planted file.
TEST(OpenBeneathNoLinks, RefusesALinkSwappedInAfterTheCheck) {
  OddFileTree t;
  auto real = shareResolveExistingPath(t.root, "sub/inner.txt");
  ASSERT_TRUE(real);
  auto fd = openBeneathNoLinks(*real, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  char buf[8] = {};
  // inner.txt holds five bytes in the fixture.
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
  // The folder is replaced by a link out of the root.
  ASSERT_EQ(::rename((t.root + "/sub").c_str(), (t.root + "/sub-old").c_str()), 0);
  OddFileTree::link(t.outside, t.root + "/sub");
  OddFileTree::put(t.outside + "/inner.txt", "stolen");
  // sub is now a link out of the root; the open fails even though outside/inner.txt exists.
  EXPECT_FALSE(openBeneathNoLinks(*real, O_RDONLY));
  // And the file itself replaced by a link.
  OddFileTree::link(t.outside + "/secret.txt", t.root + "/sub-old/x");
  // A link as the last component gives ELOOP, the error of an open that will not follow links.
  EXPECT_EQ(openBeneathNoLinks(t.root + "/sub-old/x", O_RDONLY).error().sysErrno(), ELOOP);
}

TEST(ShareOpenExisting, OpensWhatWasChecked) {
  OddFileTree t;
  // Cleaned lexically to sub/inner.txt before any link is read, so link-dir is never visited.
  auto e = shareOpenExisting(t.root, "link-dir/../sub/inner.txt", O_RDONLY);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->path, t.root + "/sub/inner.txt");
  char buf[8] = {};
  EXPECT_EQ(::read(e->fd.get(), buf, sizeof buf), 5);
  // An empty rel opens the root itself as a folder.
  auto dir = shareOpenExisting(t.root, "", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  EXPECT_EQ(shareOpenExisting(t.root, "escape/secret.txt", O_RDONLY).error().message(), kErrEscapesRoot);
  EXPECT_TRUE(shareOpenExisting(t.root, "nothing", O_RDONLY).error().notFound());
}

// The loop's open: only a regular file, reached without any link, on the
// device the caller names.
TEST(ShareOpenCachedRegular, OnlyALinkFreeRegularFileOnTheNamedDevice) {
  OddFileTree t;
  struct stat root {};
  ASSERT_EQ(::stat(t.root.c_str(), &root), 0);
  struct stat st {};
  // The root's own device is passed, so a regular file below it qualifies.
  auto e = shareOpenCachedRegular(t.root, "sub/inner.txt", root.st_dev, st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, t.root + "/sub/inner.txt");
  EXPECT_EQ(st.st_size, 5);
  char buf[8] = {};
  EXPECT_EQ(::read(e->fd.get(), buf, sizeof buf), 5);
  EXPECT_FALSE(shareOpenCachedRegular(t.root, "sub/inner.txt", root.st_dev + 1, st)) << "another device";
  // Each case fails for its own reason: a link on the way, a node that is not a regular file (sub,
  // fifo, or the root for ""), a missing name, or the staging folder.
  for (const char* rel : {"link-dir/inner.txt", "link-file", "escape/secret.txt", "broken", "loop-a", "sub",
                          "fifo", "nothing", "", ".vorna-upload-tmp/x"})
    EXPECT_FALSE(shareOpenCachedRegular(t.root, rel, root.st_dev, st)) << rel;
}

// A link-free path opens in one call; every other case gives what the
// component walk gives: the real path, or the same refusal.
TEST(ShareOpenExisting, TheOneCallOpenAgreesWithTheWalk) {
  OddFileTree t;
  std::string rootLink = t.dir.file("root-link");
  OddFileTree::link(t.root, rootLink);
  mkdirAll(t.root + "/.vorna-upload-tmp");
  OddFileTree::link(".vorna-upload-tmp", t.root + "/stage");
  struct Case {
    std::string root, rel;
    int flags;
    std::string path, error;  // the real path, or the refusal's message
  } cases[] = {
      {t.root, "plain.txt", O_RDONLY, t.root + "/plain.txt", ""},
      {t.root, "sub/inner.txt", O_RDONLY, t.root + "/sub/inner.txt", ""},
      {t.root, "sub", O_RDONLY | O_DIRECTORY, t.root + "/sub", ""},
      {t.root, "link-dir/inner.txt", O_RDONLY, t.root + "/sub/inner.txt", ""},
      {t.root, "link-file", O_RDONLY, t.root + "/plain.txt", ""},
      {rootLink, "sub/inner.txt", O_RDONLY, t.root + "/sub/inner.txt", ""},
      {t.root, "escape/secret.txt", O_RDONLY, "", std::string(kErrEscapesRoot)},
      {t.root, "fifo", O_RDONLY, "", std::string(kErrUnsupportedEntry)},
      {t.root, "stage", O_RDONLY, "", std::string(kErrPathForbidden)},
      {t.root, ".vorna-upload-tmp", O_RDONLY, "", std::string(kErrPathForbidden)},
  };
  for (const auto& c : cases) {
    auto e = shareOpenExisting(c.root, c.rel, c.flags);
    if (c.error.empty()) {
      ASSERT_TRUE(e) << c.rel << ": " << e.error().message();
      EXPECT_EQ(e->path, c.path) << c.rel;
      // Whichever route opened it, the descriptor must come back with O_NONBLOCK cleared.
      EXPECT_EQ(::fcntl(e->fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.rel;
    } else {
      ASSERT_FALSE(e) << c.rel;
      EXPECT_EQ(e.error().message(), c.error) << c.rel;
    }
  }
  // A folder asked for as a file and a file asked for as a folder fail as before.
  EXPECT_FALSE(shareOpenExisting(t.root, "plain.txt", O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(shareOpenExisting(t.root, "missing.txt", O_RDONLY).error().notFound());
}

TEST(OpenNoLinksAtOnce, RefusesEveryLinkOnTheWay) {
  OddFileTree t;
  auto plain = openNoLinksAtOnce(t.root + "/sub/inner.txt", O_RDONLY);
  // An empty outer result means no one-call open on this kernel; otherwise the inner result holds
  // the descriptor or its error.
  if (!plain) GTEST_SKIP() << "the kernel has no one-call open here";
  ASSERT_TRUE(*plain) << plain->error().message();
  for (std::string p : {t.root + "/link-dir/inner.txt", t.root + "/link-file"}) {
    auto r = openNoLinksAtOnce(p, O_RDONLY);
    ASSERT_TRUE(r) << p;
    ASSERT_FALSE(*r) << p;
    EXPECT_EQ(r->error().sysErrno(), ELOOP) << p;
  }
  EXPECT_EQ(openNoLinksAtOnce(t.root + "/none", O_RDONLY)->error().sysErrno(), ENOENT);
  // The walk refuses ".." before any call.
  EXPECT_EQ(openBeneathNoLinks(t.root + "/sub/../plain.txt", O_RDONLY).error().sysErrno(), EINVAL);
  // "..x" is an ordinary name, so it is looked up and reported missing rather than refused.
  EXPECT_TRUE(openBeneathNoLinks(t.root + "/sub/..x", O_RDONLY).error().notFound());
}

}  // namespace
}  // namespace vorna::files
