// Public share access through the whole handler chain, as a visitor meets it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "files/fd.h"
#include "sharing/share_public.h"
#include "sharing/test_support.h"

namespace vorna::sharing {
namespace {

// Fixture for the handler tests: it creates links through the admin API the way an owner would and
// reads back what a visitor's browser would keep.
class SharePublicTest : public testing::SharingTest {
 protected:
  // Posts a new link and returns its token from data.share.token; an empty password sends
  // use_password false, so the link has no gate.
  std::string share(std::vector<std::string> paths, const std::string& password = "", bool enabled = true,
                    int64_t expireAt = 0) {
    Json body = {{"paths", paths}, {"enabled", enabled}, {"use_password", !password.empty()}, {"password", password}};
    // Expiry is sent only for a nonzero value; ClosedLinksShowTheirPages passes 1, which the
    // handler already treats as expired.
    if (expireAt) {
      body["use_expire"] = true;
      body["expire_at"] = expireAt;
    }
    auto reply = apiJSON("POST", "/shares", body);
    return reply["data"]["share"]["token"].get<std::string>();
  }
  std::string cookieFrom(const testkit::ResponseRecorder& w) {
    // Keeps only "name=value" of the first Set-Cookie by cutting at the first ';', which drops
    // Path, Max-Age and the flags; with no Set-Cookie header it returns an empty string.
    for (const auto& v : w.result().values("Set-Cookie")) return v.substr(0, v.find(';'));
    return "";
  }
};

// Only a folder address without its trailing slash is redirected (301). The query string and
// percent escapes in the name survive the redirect, while action addresses under "_/" are answered
// directly.
TEST_F(SharePublicTest, RedirectsToTheSlashFormKeepingTheQuery) {
  std::string t = share({mkdir("docs")});
  auto w = get("/@share/" + t + "?x=1");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.result().get("Location"), "/@share/" + t + "/?x=1");
  // A folder named "a?b" checks that the Location keeps "%3F" escaped; a decoded '?' would start a
  // query and turn the folder name into "a".
  mkdir("docs/a?b");
  auto q = get("/@share/" + t + "/a%3Fb");
  EXPECT_EQ(q.code, 301);
  EXPECT_EQ(q.result().get("Location"), "/@share/" + t + "/a%3Fb/");
  EXPECT_EQ(get("/@share/" + t + "/_/zip").code, 200);  // never redirected
}

TEST_F(SharePublicTest, ClosedLinksShowTheirPages) {
  std::string dir = mkdir("docs");
  std::string off = share({dir}, "", false);
  std::string expired = share({dir}, "", true, 1);
  struct Case {
    std::string target, text;
  } cases[] = {
      {"/@share/", "缺少分享标识"},
      {"/@share/ffffffffffffffff/", "链接无效或已被删除"},
      {"/@share/" + off + "/", "该分享已被停用"},
      {"/@share/" + expired + "/", "该分享已到期"},
  };
  // Every closed state answers 200 with a readable page instead of an error status, and each page
  // keeps X-Frame-Options SAMEORIGIN. The message texts are matched literally.
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.code, 200) << c.target;
    EXPECT_NE(w.body.find(c.text), std::string::npos) << c.target;
    EXPECT_EQ(w.result().get("X-Frame-Options"), "SAMEORIGIN");
  }
}

TEST_F(SharePublicTest, PasswordGateLimiterAndCookie) {
  std::string dir = mkdir("docs");
  write("docs/a.txt", "hello");
  std::string t = share({dir}, "good-pass");
  auto page = get("/@share/" + t + "/");
  EXPECT_NE(page.body.find("需要访问密码"), std::string::npos);
  // Before unlocking, a direct download address must not leak the file's bytes, whatever status it
  // returns.
  EXPECT_EQ(get("/@share/" + t + "/_/dl/a.txt").body.find("hello"), std::string::npos);

  auto unlock = [&](const std::string& pw, const std::string& xff) {
    return visit(testkit::request("POST", "/@share/" + t + "/_/unlock")
                     .json({{"password", pw}})
                     .header("X-Forwarded-For", xff)
                     .remote("198.51.100.7:4000"));
  };
  auto wrong = unlock("nope", "10.0.0.1");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_NE(wrong.body.find("访问密码错误"), std::string::npos);
  auto ok = unlock("good-pass", "10.0.0.2");
  ASSERT_EQ(ok.code, 200) << ok.body;
  // The cookie is named per token and scoped to Path=/@share/<token>. It lasts 43200 s (12 hours),
  // is HttpOnly so scripts cannot read it, and is SameSite=Lax.
  std::string setCookie = ok.result().values("Set-Cookie").at(0);
  EXPECT_NE(setCookie.find("share_auth_" + t + "="), std::string::npos);
  EXPECT_NE(setCookie.find("Path=/@share/" + t), std::string::npos);
  EXPECT_NE(setCookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Lax"), std::string::npos);
  std::string cookie = cookieFrom(ok);
  // Splits at the first '=' only, so a value that itself contains '=' stays whole.
  std::string name = cookie.substr(0, cookie.find('=')), value = cookie.substr(cookie.find('=') + 1);
  auto dl = visit(testkit::request("GET", "/@share/" + t + "/_/dl/a.txt").cookie(name, value));
  EXPECT_EQ(dl.body, "hello");

  // Three more failures on top of the first one exhaust this socket's bucket; after that even the
  // right password gets 429.
  for (int i = 0; i < 3; i++) unlock("x", "10.1.1." + std::to_string(i));
  auto limited = unlock("good-pass", "10.9.9.9");
  EXPECT_EQ(limited.code, 429);
  EXPECT_NE(limited.body.find("尝试过于频繁，请稍后再试"), std::string::npos);
  // Another socket address has its own bucket.
  auto other = visit(testkit::request("POST", "/@share/" + t + "/_/unlock").json({{"password", "good-pass"}}).remote("203.0.113.9:1"));
  EXPECT_EQ(other.code, 200);

  // A new password invalidates the old unlock.
  apiJSON("POST", "/shares", {{"token", t}, {"paths", Json::array({dir})}, {"enabled", true}, {"use_password", true}, {"password", "newer-pass"}});
  auto stale = visit(testkit::request("GET", "/@share/" + t + "/_/dl/a.txt").cookie(name, value));
  EXPECT_NE(stale.body.find("需要访问密码"), std::string::npos);
  // The unlock route accepts only POST; a GET is refused with 405 instead of showing a page.
  EXPECT_EQ(visit(testkit::request("GET", "/@share/" + t + "/_/unlock")).code, 405);
}

// With no password set, even an empty password must not produce a proof, so unlock answers 401.
TEST_F(SharePublicTest, UnlockOnALinkWithoutPasswordNeverMatches) {
  std::string t = share({mkdir("docs")});
  auto w = visit(testkit::request("POST", "/@share/" + t + "/_/unlock").json({{"password", ""}}));
  EXPECT_EQ(w.code, 401);
}

// Staging folders are hidden whatever their letter case. Partial transfer copies are hidden
// whether they are a file or a folder.
TEST_F(SharePublicTest, FolderPageListsHidesStagingAndRefusesIt) {
  std::string dir = mkdir("docs");
  write("docs/a b.txt", "0123456789");
  write("docs/pic.png", "png");
  write("docs/.vorna-upload-tmp/x.part", "secret");
  write("docs/.VORNA-UPLOAD-TMP/y", "secret");
  // Partial copies of a transfer, a file and a folder.
  write("docs/.vorna-transfer-0123456789abcdef", "secret");
  write("docs/.vorna-transfer-42/half.txt", "secret");
  mkdir("docs/sub/deeper");
  write("docs/sub/deeper/f.bin", "bin");
  std::string t = share({dir});
  std::string base = "/@share/" + t + "/";
  auto page = get(base);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.result().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("vorna-upload-tmp"), std::string::npos);
  EXPECT_EQ(page.body.find("VORNA-UPLOAD-TMP"), std::string::npos);
  EXPECT_EQ(page.body.find("vorna-transfer"), std::string::npos);
  // Preview addresses carry each name percent-encoded ("a b.txt" becomes "a%20b.txt"). A .txt file
  // is sent to _/text/, and a .png to _/view/ marked as kind "image".
  EXPECT_NE(page.body.find("data-preview-url=\"" + base + "_/text/a%20b.txt\""), std::string::npos);
  EXPECT_NE(page.body.find("data-preview-url=\"" + base + "_/view/pic.png\" data-preview-kind=\"image\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"" + base + "sub/\""), std::string::npos);
  // Folders are listed before files, so ">sub<" appears earlier in the page than ">a b.txt<".
  EXPECT_LT(page.body.find(">sub<"), page.body.find(">a b.txt<"));  // folders first
  // The top of a link has no "up" entry; a visitor can never climb above the shared root.
  EXPECT_EQ(page.body.find("class=\"up\""), std::string::npos);

  auto deep = get(base + "sub/deeper/");
  // The up link of sub/deeper/ goes to sub/; one level below the top, it goes to the link's base
  // address.
  EXPECT_NE(deep.body.find("class=\"up\" href=\"" + base + "sub/\""), std::string::npos);
  EXPECT_NE(deep.body.find("href=\"" + base + "_/dl/sub/deeper/f.bin\""), std::string::npos);
  auto first = get(base + "sub/");
  EXPECT_NE(first.body.find("class=\"up\" href=\"" + base + "\""), std::string::npos);

  // Staging and transfer names are refused with 403 on both the download and the text-preview
  // routes. A changed letter case does not get past this check.
  for (const char* p : {"_/dl/.vorna-upload-tmp/x.part", "_/dl/.Vorna-Upload-Tmp/x.part", "_/text/.vorna-upload-tmp/x.part",
                        "_/dl/.vorna-transfer-0123456789abcdef", "_/dl/.vorna-transfer-42/half.txt"}) {
    auto w = get(base + p);
    EXPECT_EQ(w.code, 403) << p;
    EXPECT_EQ(w.body.find("secret"), std::string::npos);
  }
  // Opening a staging folder as a folder page must show none of its content, whatever the status.
  EXPECT_EQ(get(base + ".vorna-upload-tmp/").body.find("secret"), std::string::npos);
  EXPECT_EQ(get(base + ".vorna-transfer-42/").body.find("half.txt"), std::string::npos);
}

// "bytes=2-4" is inclusive, so the 206 body is "234". The file name goes out as an RFC 5987
// filename*, with the space escaped.
TEST_F(SharePublicTest, DownloadsNameAndRanges) {
  std::string dir = mkdir("docs");
  write("docs/a b.txt", "0123456789");
  std::string t = share({dir});
  auto w = visit(testkit::request("GET", "/@share/" + t + "/_/dl/a%20b.txt").header("Range", "bytes=2-4"));
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.body, "234");
  EXPECT_EQ(w.result().get("Content-Disposition"), "attachment; filename*=UTF-8''a%20b.txt");
  // A file addressed like a folder page is a download too.
  EXPECT_EQ(get("/@share/" + t + "/a%20b.txt/").body, "0123456789");
  EXPECT_EQ(get("/@share/" + t + "/_/dl/missing.txt").code, 404);
}

// The event loop answers a download only when nothing can wait: a small
// regular file of a root a worker found on a local disk, reached without a
// link and held in the page cache. Its answer is the worker's, byte for byte.
TEST_F(SharePublicTest, OnlySmallCachedFilesOfALocalRootAreAnsweredOnTheLoop) {
  std::string dir = mkdir("docs");
  write("docs/a b.txt", "0123456789");
  // 64 << 10 = 65536 bytes is the largest size the loop serves; big.bin, one byte more, must go to
  // a worker.
  write("docs/max.bin", std::string(64 << 10, 'm'));
  write("docs/big.bin", std::string((64 << 10) + 1, 'b'));
  write("docs/.vorna-upload-tmp/x.part", "secret");
  write("outside.txt", "outside");
  mkdir("docs/sub");
  // "out" is an absolute link leading outside the root, "alias" a relative link inside it, and
  // "fifo" is not a regular file. The loop must decline all three.
  ASSERT_EQ(::symlink(files.file("outside.txt").c_str(), files.file("docs/out").c_str()), 0);
  ASSERT_EQ(::symlink("a b.txt", files.file("docs/alias").c_str()), 0);
  ASSERT_EQ(::mkfifo(files.file("docs/fifo").c_str(), 0600), 0);
  std::string t = share({dir});
  std::string locked = share({dir}, "good-pass");
  std::string two = share({dir, mkdir("other")});
  // A SharePublic of its own, with a 32-byte key, starts with an empty roots_ map while sharing
  // the fixture's store.
  SharePublic sp(*f.host, std::string(32, 'k'));
  auto onLoop = [&](const std::string& method, const std::string& target, const std::string& range = "") {
    auto b = testkit::request(method, target);
    if (!range.empty()) b.header("Range", range);
    auto r = b.build();
    testkit::ResponseRecorder w;
    bool served = sp.serveCachedShareFile(w, r);
    // A request the loop declines must leave the writer untouched, so the worker can still answer
    // it from scratch.
    if (!served) EXPECT_TRUE(w.body.empty() && !w.result().has("Content-Disposition")) << target;
    return std::pair{served, w};
  };
  auto onWorker = [&](const std::string& method, const std::string& target, const std::string& range = "") {
    auto b = testkit::request(method, target);
    if (!range.empty()) b.header("Range", range);
    auto r = b.build();
    testkit::ResponseRecorder w;
    sp.handleSharePublic(w, r);
    return w;
  };
  std::string base = "/@share/" + t + "/_/dl/";
  // Until a worker has looked at the root, the loop answers nothing.
  EXPECT_FALSE(onLoop("GET", base + "a%20b.txt").first);
  EXPECT_EQ(onWorker("GET", base + "a%20b.txt").body, "0123456789");
  // Each case the loop serves — a whole file, a range, HEAD and the size limit — must match the
  // worker's status, body and every listed header.
  for (const auto& [method, name, range] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "a%20b.txt", ""}, {"GET", "a%20b.txt", "bytes=2-4"}, {"HEAD", "a%20b.txt", ""}, {"GET", "max.bin", ""}}) {
    auto [served, loop] = onLoop(method, base + name, range);
    ASSERT_TRUE(served) << method << " " << name;
    auto worker = onWorker(method, base + name, range);
    EXPECT_EQ(loop.code, worker.code) << name;
    EXPECT_EQ(loop.body, worker.body) << name;
    for (const char* h : {"Content-Type", "Content-Length", "Content-Range", "Content-Disposition", "Last-Modified",
                          "Content-Security-Policy", "X-Content-Type-Options", "Accept-Ranges"})
      EXPECT_EQ(loop.result().get(h), worker.result().get(h)) << name << " " << h;
  }
  EXPECT_EQ(onLoop("GET", base + "a%20b.txt", "bytes=2-4").second.body, "234");

  // Everything else is left to the worker, which answers (or refuses) it as before.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", base + "big.bin"},
           {"GET", base + "out"},
           {"GET", base + "alias"},
           {"GET", base + "fifo"},
           {"GET", base + "sub"},
           {"GET", base + ".vorna-upload-tmp/x.part"},
           {"GET", base + "missing.txt"},
           {"POST", base + "a%20b.txt"},
           {"GET", "/@share/" + t + "/a%20b.txt/"},
           {"GET", "/@share/" + t + "/_/zip"},
           {"GET", "/@share/" + locked + "/_/dl/a%20b.txt"},
           {"GET", "/@share/" + two + "/_/dl/9/a%20b.txt"},
           {"GET", "/@share/ffffffffffffffff/_/dl/a%20b.txt"},
       })
    EXPECT_FALSE(onLoop(method, target).first) << method << " " << target;
  // Declining on the loop changes no outcome: the worker still follows the inside link and refuses
  // the outside one with 403.
  EXPECT_EQ(onWorker("GET", base + "alias").body, "0123456789");
  EXPECT_EQ(onWorker("GET", base + "out").code, 403);

  // A link with several roots: each root is looked at on its own.
  write("other/o.txt", "other");
  // roots_ is keyed by the root path, not by the link. Root 0 is the same "docs" folder a worker
  // already recorded for the other link, so the loop serves it at once.
  EXPECT_EQ(onLoop("GET", "/@share/" + two + "/_/dl/0/a%20b.txt").second.body, "0123456789");
  std::string second = "/@share/" + two + "/_/dl/1/o.txt";
  // Root 1 ("other") has not yet been seen by a worker, so the loop declines until the request on
  // the next line records it.
  EXPECT_FALSE(onLoop("GET", second).first);
  EXPECT_EQ(onWorker("GET", second).body, "other");
  EXPECT_EQ(onLoop("GET", second).second.body, "other");

  // A file whose pages the kernel no longer holds is read by a worker.
  files::Fd fd(::open(files.file("docs/max.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ::fdatasync(fd.get());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  void* map = ::mmap(nullptr, 64 << 10, PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident(16);
  ASSERT_EQ(::mincore(map, 64 << 10, resident.data()), 0);
  ::munmap(map, 64 << 10);
  // A file system that keeps every page (tmpfs) cannot show this.
  if (std::none_of(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; }))
    EXPECT_FALSE(onLoop("GET", base + "max.bin").first);

  // A change of the link shows on the loop at once; so does its return.
  ASSERT_TRUE(onLoop("GET", base + "a%20b.txt").first);
  // The loop reads the store on every request, so disabling, re-enabling or deleting the link
  // changes its answer with no delay.
  apiJSON("POST", "/shares/" + t + "/toggle", {{"enabled", false}});
  EXPECT_FALSE(onLoop("GET", base + "a%20b.txt").first) << "disabled";
  apiJSON("POST", "/shares/" + t + "/toggle", {{"enabled", true}});
  EXPECT_TRUE(onLoop("GET", base + "a%20b.txt").first) << "enabled again";
  EXPECT_EQ(api("DELETE", "/shares/" + t).code, 200);
  EXPECT_FALSE(onLoop("GET", base + "a%20b.txt").first) << "deleted";
}

TEST_F(SharePublicTest, LinksOutOfTheRootAreRefused) {
  std::string dir = mkdir("docs");
  write("outside.txt", "outside");
  write("docs/in.txt", "inside");
  ASSERT_EQ(::symlink(files.file("outside.txt").c_str(), files.file("docs/out").c_str()), 0);
  ASSERT_EQ(::symlink("in.txt", files.file("docs/alias").c_str()), 0);
  std::string t = share({dir});
  auto out = get("/@share/" + t + "/_/dl/out");
  EXPECT_EQ(out.code, 403);
  EXPECT_NE(out.body.find("路径越界"), std::string::npos);
  EXPECT_EQ(get("/@share/" + t + "/_/dl/alias").body, "inside");
  // Backslashes separate too, and ".." never climbs above the root.
  EXPECT_EQ(get("/@share/" + t + "/_/dl/x%5C..%5C..%5Coutside.txt").code, 404);
  // "..\in.txt" cannot climb out of the root and resolves to docs/in.txt.
  EXPECT_EQ(get("/@share/" + t + "/_/dl/..%5Cin.txt").body, "inside");
  auto page = get("/@share/" + t + "/");
  // A link leading outside the root is left out of the listing, while one leading inside it is
  // shown.
  EXPECT_EQ(page.body.find(">out<"), std::string::npos);
  EXPECT_NE(page.body.find(">alias<"), std::string::npos);
}

// Open answers 302. A file goes to its parent folder's page with ?open=<escaped name>, a folder
// goes to its own page, and an empty path goes to the link's base address.
TEST_F(SharePublicTest, OpenRedirectsToTheFolder) {
  std::string dir = mkdir("docs");
  write("docs/sub/a b.txt", "x");
  std::string t = share({dir});
  std::string base = "/@share/" + t + "/";
  struct Case {
    std::string rel, location;
  } cases[] = {
      {"sub/a%20b.txt", base + "sub/?open=a%20b.txt"},
      {"sub", base + "sub/"},
      {"", base},
  };
  for (const auto& c : cases) {
    auto w = get(base + "_/open/" + c.rel);
    EXPECT_EQ(w.code, 302) << c.rel;
    EXPECT_EQ(w.result().get("Location"), c.location) << c.rel;
  }
  // A missing target gets a message page instead of a redirect.
  EXPECT_NE(get(base + "_/open/nope").body.find("文件或目录不存在"), std::string::npos);
}

TEST_F(SharePublicTest, SeveralRootsWithTheSameName) {
  std::string a = mkdir("one/docs"), b = mkdir("two/docs");
  write("two/docs/only-in-two.txt", "2");
  std::string t = share({a, b});
  std::string base = "/@share/" + t + "/";
  auto root = get(base);
  EXPECT_NE(root.body.find(">docs<"), std::string::npos);
  EXPECT_NE(root.body.find(">docs (2)<"), std::string::npos);
  // Root indexes count from 0. "_/r/1/" and the short form "1/" both reach the second root, and
  // index 2, past the last root, gets the invalid-path page.
  EXPECT_NE(get(base + "_/r/1/").body.find("only-in-two.txt"), std::string::npos);
  EXPECT_NE(get(base + "1/").body.find("only-in-two.txt"), std::string::npos);
  EXPECT_NE(get(base + "_/r/2/").body.find("请求的分享路径不合法"), std::string::npos);
  EXPECT_EQ(get(base + "_/dl/1/only-in-two.txt").body, "2");
  // The k in "(k)" is the repeat's count among equal names, ignoring case, so "DOCS" is the third.
  // The path "/" has no last element and is labelled by its 1-based position, giving root-4.
  EXPECT_EQ(shareRootLabels({"/x/docs", "/y/docs", "/z/DOCS", "/"}),
            (std::vector<std::string>{"docs", "docs (2)", "DOCS (3)", "root-4"}));
}

// A single-file link shows the file's own page for any sub-path, with a download address under
// _/dl/.
TEST_F(SharePublicTest, FileLinkShowsItsPageForAnySub) {
  std::string file = write("report.PDF", "pdf");
  std::string t = share({file});
  for (const char* sub : {"", "x/", "a/b/"}) {
    auto w = get("/@share/" + t + "/" + sub);
    EXPECT_NE(w.body.find("&#128213;"), std::string::npos) << sub;
    EXPECT_NE(w.body.find("/@share/" + t + "/_/dl/"), std::string::npos);
  }
  // The "ZIP" of a single-file link is the raw file itself, named after the file rather than after
  // the link.
  auto zip = get("/@share/" + t + "/_/zip");
  EXPECT_EQ(zip.body, "pdf");
  EXPECT_EQ(zip.result().get("Content-Disposition"), "attachment; filename*=UTF-8''report.PDF");
}

// Visitor pages load their assets from the fixed /@vorna/public prefix, so a custom admin base
// path never appears in them.
TEST_F(SharePublicTest, PagesNeverNameACustomAdminBase) {
  ASSERT_TRUE(f.store().mutate([](core::Config& c) -> Status {
    c.AdminBasePath = "/secret-panel";
    return {};
  }));
  std::string t = share({mkdir("docs")});
  auto w = get("/@share/" + t + "/");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body.find("secret-panel"), std::string::npos);
  EXPECT_NE(w.body.find("/@vorna/public/css/preview-core.css"), std::string::npos);
}

// Escaping trims outer slashes and reads "\" as "/"; "//" becomes empty. Root references reject a
// sign, a non-digit index, empty text, and an index too large to parse, such as
// 99999999999999999999.
TEST(ShareEscape, Components) {
  EXPECT_EQ(shareEscapeRel("\\a b/c?d/"), "a%20b/c%3Fd");
  EXPECT_EQ(shareEscapeRel("//"), "");
  auto ref = parseShareRootRef("/2/x/y");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->index, 2u);
  EXPECT_EQ(ref->rest, "x/y");
  EXPECT_FALSE(parseShareRootRef("-1/x"));
  EXPECT_FALSE(parseShareRootRef("a/x"));
  EXPECT_FALSE(parseShareRootRef(""));
  EXPECT_FALSE(parseShareRootRef("99999999999999999999"));
}

}  // namespace
}  // namespace vorna::sharing

namespace vorna::sharing {
namespace {

// Scans for each central-directory signature and reads a little-endian 16-bit name length at
// offset 28. The at + 46 guard stops at a header cut short by the end of the body.
std::vector<std::string> zipNames(const std::string& zip) {
  // Central directory file headers: signature, then the name length at 28
  // and the name at 46.
  std::vector<std::string> out;
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    if (at + 46 > zip.size()) break;
    size_t len = uint8_t(zip[at + 28]) | (size_t(uint8_t(zip[at + 29])) << 8);
    out.push_back(zip.substr(at + 46, len));
  }
  return out;
}

class ShareZipTest : public testing::SharingTest {
 protected:
  // Names every link "pack", so a multi-entry archive downloads as pack.zip.
  std::string share(const std::vector<std::string>& paths) {
    auto reply = apiJSON("POST", "/shares", Json{{"paths", paths}, {"enabled", true}, {"name", "pack"}});
    return reply["data"]["share"]["token"].get<std::string>();
  }
};

// A single folder's content sits at the top with no wrapping folder. Sub-folders get their own
// entry ending in "/". Staging folders, transfer copies and links are all left out. "PK\x05\x06"
// is the end-of-central-directory record of a complete archive.
TEST_F(ShareZipTest, SingleFolderAtTheTopWithoutStagingOrLinks) {
  write("docs/a.txt", "a");
  write("docs/sub/b.txt", "b");
  write("docs/.vorna-upload-tmp/p", "x");
  write("docs/.vorna-transfer-0123456789abcdef", "x");
  write("docs/sub/.vorna-transfer-7/half.txt", "x");
  write("outside.txt", "o");
  ASSERT_EQ(::symlink(files.file("outside.txt").c_str(), files.file("docs/link").c_str()), 0);
  std::string t = share({files.file("docs")});
  auto w = get("/@share/" + t + "/_/zip");
  EXPECT_EQ(w.code, 200);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(w.result().get("Content-Type"), "application/zip");
  EXPECT_EQ(w.result().get("Content-Disposition"), "attachment; filename*=UTF-8''pack.zip");
  EXPECT_EQ(zipNames(w.body), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  EXPECT_NE(w.body.find("PK\x05\x06"), std::string::npos);
}

// Folder roots become top folders named by their labels, so the second "docs" becomes "docs (2)";
// a file root sits at the top under its own name.
TEST_F(ShareZipTest, SeveralRootsNamedByLabel) {
  write("one/docs/a.txt", "a");
  write("two/docs/b.txt", "b");
  std::string file = write("note.md", "n");
  std::string t = share({files.file("one/docs"), files.file("two/docs"), file});
  auto w = get("/@share/" + t + "/_/zip");
  EXPECT_EQ(zipNames(w.body),
            (std::vector<std::string>{"docs/", "docs/a.txt", "docs (2)/", "docs (2)/b.txt", "note.md"}));
}

TEST_F(ShareZipTest, AFileFailingMidwayLeavesNoCentralDirectory) {
  // Reading this process's own memory from offset 0 fails with EIO after
  // the entry has begun.
  write("docs/a.txt", "a");
  std::string t = share({files.file("docs"), "/proc/self/mem"});
  auto w = get("/@share/" + t + "/_/zip");
  // The stream is aborted rather than finished, so neither a central directory nor an end record
  // is written, and a client cannot take the partial body for a valid archive.
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body.find("PK\x05\x06"), std::string::npos);
  EXPECT_EQ(w.body.find("PK\x01\x02"), std::string::npos);
}

}  // namespace
}  // namespace vorna::sharing

#include <zlib.h>

namespace vorna::sharing {
namespace {

TEST_F(SharePublicTest, FolderPagesAreGzippedWhenTaken) {
  std::string dir = mkdir("many");
  // 300 empty files give a long, repetitive page that compresses well.
  for (int i = 0; i < 300; i++) write(fmt::format("many/f-{:03d}.txt", i), "");
  std::string t = share({dir});
  auto plain = get("/@share/" + t + "/");
  auto gz = visit(testkit::request("GET", "/@share/" + t + "/").header("Accept-Encoding", "gzip"));
  EXPECT_EQ(plain.result().get("Content-Encoding"), "");
  ASSERT_EQ(gz.result().get("Content-Encoding"), "gzip");
  // The gzip body must be under a fifth of the plain size.
  EXPECT_LT(gz.body.size() * 5, plain.body.size());
  z_stream zs{};
  // A window of 15 plus 16 makes zlib expect a gzip wrapper rather than a raw zlib stream.
  inflateInit2(&zs, 15 + 16);
  // The output buffer is sized with room to spare over the plain page, so a single Z_FINISH call
  // can hold the whole inflated result.
  std::string out(plain.body.size() + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(gz.body.data());
  zs.avail_in = uInt(gz.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, plain.body);
}

}  // namespace
}  // namespace vorna::sharing

namespace vorna::sharing {
namespace {

// Names containing a backslash cannot be carried unambiguously in a ZIP, so they are left out; for
// a folder, everything inside it is left out too, while the rest of the archive completes
// normally.
TEST_F(ShareZipTest, NamesTheFormatCannotCarryAreLeftOut) {
  write("docs/a.txt", "a");
  write("docs/odd\\name.txt", "x");
  mkdir("docs/odd\\dir");
  write("docs/odd\\dir/inner.txt", "y");
  std::string t = share({files.file("docs")});
  auto w = get("/@share/" + t + "/_/zip");
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(zipNames(w.body), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace vorna::sharing
