/*
 * Tests file serving end to end through a ResponseRecorder. serveContent runs over a fixed 20-byte
 * string with a chosen Etag and date, covering types, ranges, multipart bodies and conditional
 * requests. An EmbeddedFS built from a small table exercises opening, listing and the file
 * server's redirects and listings, and a temporary folder on disk covers dirFS and serveFile. One
 * more test checks HTTP date formatting against the C library.
 */
#include "http/fs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <vector>

#include "base/file.h"
#include "http/embedded_fs.h"
#include "http/http_time.h"
#include "testing/response_recorder.h"

namespace vorna::http {
namespace {

const std::string kData = "0123456789abcdefghij";  // 20 bytes
// A whole-second time, so dates sent back in headers compare equal to it.
const WallTime kMod = *parseHTTPDate("Wed, 21 Oct 2015 07:28:00 GMT");

// The Etag is set on the response before serving, as a handler would do, because every tag check
// compares against the response header.
vorna::testing::ResponseRecorder serve(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                             std::string_view name = "file.txt", WallTime mod = kMod, std::string etag = "") {
  vorna::testing::ResponseRecorder w;
  if (!etag.empty()) w.header().set("Etag", etag);
  auto r = vorna::testing::makeRequest(std::move(method), "/file", std::move(headers));
  serveContent(w, r, name, mod, kData);
  return w;
}

// The calendar arithmetic agrees with the C library over the whole range a
// time point holds: both sides of 1970, leap days and centuries, the last
// second of a day, a fraction before the epoch (rounded down).
TEST(HTTPDate, FormatAgreesWithTheCLibrary) {
  std::vector<int64_t> secs = {0,           -1,          86399,       86400,        951782400,   951868799,
                               4107542399,  4107542400,  -2208988800, -5364662401, 1445412480,  -9214560000,
                               9214560000,  68169600,    1709164800,  -62135596800 / 10};
  // Besides the hand-picked edge cases, this sweeps about ±285 years in steps of 7,777,777
  // seconds.
  for (int64_t t = -9'000'000'000; t < 9'000'000'000; t += 7'777'777) secs.push_back(t);
  char buf[64];
  for (int64_t t : secs) {
    time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    ASSERT_TRUE(gmtime_r(&tt, &tm));
    ASSERT_GT(strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);
    EXPECT_EQ(formatHTTPDate(WallTime(std::chrono::seconds(t))), buf) << t;
  }
  // -1 ms rounds down to the last second of 1969, and 1500 ms falls to 00:00:01.
  EXPECT_EQ(formatHTTPDate(WallTime(std::chrono::milliseconds(-1))), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(formatHTTPDate(WallTime(std::chrono::milliseconds(1500))), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(ServeContent, WholeBodyTypeAndLength) {
  auto w = serve("GET", {});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, kData);
  EXPECT_EQ(w.result().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.result().get("Content-Length"), "20");
  EXPECT_EQ(w.result().get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.result().get("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");

  // The type comes from the extension even below a folder. "noext" has none and is sniffed from
  // its bytes as plain text.
  auto css = serve("GET", {}, "a/site.css");
  EXPECT_EQ(css.result().get("Content-Type"), "text/css; charset=utf-8");
  auto sniffed = serve("GET", {}, "noext");
  EXPECT_EQ(sniffed.result().get("Content-Type"), "text/plain; charset=utf-8");
  auto head = serve("HEAD", {});
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.result().get("Content-Length"), "20");
  // A zero time means the time is unknown, so no Last-Modified header is sent.
  auto zero = serve("GET", {}, "file.txt", WallTime{});
  EXPECT_FALSE(zero.result().has("Last-Modified"));
}

// With 20 bytes, a suffix of 3 starts at 17 and an end past the content clamps to 19. A suffix
// longer than the content covers all of it. A span starting past the end is dropped, so "30-40,
// 2-2" leaves one range.
TEST(ServeContent, SingleRanges) {
  struct Case {
    const char* range;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-4", "01234", "bytes 0-4/20"},
      {"bytes=15-", "fghij", "bytes 15-19/20"},
      {"bytes=-3", "hij", "bytes 17-19/20"},
      {"bytes=18-100", "ij", "bytes 18-19/20"},
      {"bytes=-100", "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=30-40, 2-2", "2", "bytes 2-2/20"},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", {{"Range", c.range}});
    EXPECT_EQ(w.code, 206) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.result().get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.result().get("Content-Length"), std::to_string(std::string(c.body).size()));
  }
}

// The boundary is read back from the header to rebuild the expected body, and Content-Length must
// equal that body's exact size.
TEST(ServeContent, MultipleRangesAreMultipart) {
  auto w = serve("GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(w.code, 206);
  std::string ct = w.result().get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string boundary = ct.substr(ct.find('=') + 1);
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.result().get("Content-Length"), std::to_string(want.size()));
}

TEST(ServeContent, UnsatisfiableAndInvalidRanges) {
  auto w = serve("GET", {{"Range", "bytes=20-30"}});
  EXPECT_EQ(w.code, 416);
  EXPECT_EQ(w.result().get("Content-Range"), "bytes */20");
  EXPECT_EQ(w.body, "invalid range: failed to overlap\n");
  // The bad headers, in order: end before start, non-numeric start, wrong unit, negative suffix,
  // and no dash.
  for (const char* bad : {"bytes=5-2", "bytes=x-1", "items=0-1", "bytes=--1", "bytes=1"}) {
    auto b = serve("GET", {{"Range", bad}});
    EXPECT_EQ(b.code, 416) << bad;
    EXPECT_EQ(b.body, "invalid range\n") << bad;
  }
  // Ranges whose sizes add up to more than the content are ignored.
  auto over = serve("GET", {{"Range", "bytes=0-15,0-15"}});
  EXPECT_EQ(over.code, 200);
  EXPECT_EQ(over.body, kData);
}

// Every response carries Etag "v1". An equal date counts as not modified, a W/ prefix still
// matches under weak comparison, and * matches anything. POST with a matching If-None-Match gets
// 412. If-Range with another tag drops the range and sends 200, while a date equal to kMod keeps
// it.
TEST(ServeContent, Conditionals) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
  } cases[] = {
      {"GET", {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Tue, 20 Oct 2015 07:28:00 GMT"}}, 200},
      {"GET", {{"If-None-Match", "\"v1\""}}, 304},
      {"GET", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"GET", {{"If-None-Match", "\"v2\", *"}}, 304},
      {"GET", {{"If-None-Match", "\"v2\""}}, 200},
      {"POST", {{"If-None-Match", "\"v1\""}}, 412},
      {"GET", {{"If-Match", "\"v2\""}}, 412},
      {"GET", {{"If-Match", "\"v1\""}}, 200},
      {"GET", {{"If-Unmodified-Since", "Tue, 20 Oct 2015 07:28:00 GMT"}}, 412},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 206},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 206},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.headers, "file.txt", kMod, "\"v1\"");
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.headers[0].first << ": " << c.headers[0].second;
    if (c.code == 304) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.result().has("Content-Type"));
      EXPECT_FALSE(w.result().has("Last-Modified"));  // an ETag is present
    }
  }
}

// "bad/../name" is refused by the embedded tree, so five files remain.
const EmbeddedFile kTree[] = {
    {"index.html", "<html>home</html>", 17},
    {"js/app.js", "var a=1;", 8},
    {"js/lib/x.js", "x", 1},
    {".well-known/security.txt", "contact", 7},
    {"docs/readme.md", "# hi", 4},
    {"bad/../name", "nope", 4},
};

TEST(EmbeddedFS, OpenStatAndList) {
  EmbeddedFS fs(kTree, std::size(kTree));
  EXPECT_EQ(fs.fileCount(), 5u);  // the invalid name is left out
  auto f = fs.open("js/app.js");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->stat()->size, 8);
  EXPECT_EQ(*(*f)->bytes(), "var a=1;");
  auto root = fs.open(".");
  ASSERT_TRUE(root);
  auto entries = (*root)->readDir();
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Only the root's direct children appear, folders marked with a slash, in byte order, where "."
  // sorts before letters.
  EXPECT_EQ(names, (std::vector<std::string>{".well-known/", "docs/", "index.html", "js/"}));
  auto missing = fs.open("nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  // A ".." element and a leading slash both fail validFSPath.
  EXPECT_FALSE(fs.open("../etc/passwd"));
  EXPECT_FALSE(fs.open("/js/app.js"));
}

TEST(FileServer, ServesTreeWithRedirectsAndListings) {
  EmbeddedFS fs(kTree, std::size(kTree));
  Handler h = fileServer(fs);
  auto get = [&](std::string_view target) {
    vorna::testing::ResponseRecorder w;
    auto r = vorna::testing::makeRequest("GET", target);
    h(w, r);
    return w;
  };
  auto app = get("/js/app.js");
  EXPECT_EQ(app.code, 200);
  EXPECT_EQ(app.body, "var a=1;");
  EXPECT_EQ(app.result().get("Content-Type"), "text/javascript; charset=utf-8");

  // "/" serves index.html instead of a listing.
  auto home = get("/");
  EXPECT_EQ(home.code, 200);
  EXPECT_EQ(home.body, "<html>home</html>");
  EXPECT_EQ(home.result().get("Content-Type"), "text/html; charset=utf-8");

  auto dot = get("/.well-known/security.txt");
  EXPECT_EQ(dot.code, 200);
  EXPECT_EQ(dot.body, "contact");

  // "/js/" has no index.html, so a listing names app.js and the lib folder.
  auto listing = get("/js/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"app.js\">app.js</a>\n<a href=\"lib/\">lib/</a>\n</pre>\n");

  // A folder without a slash is redirected to its slash form with the query kept, a file with a
  // slash goes up one level, and /index.html goes to "./".
  struct Redirect {
    const char* target;
    const char* location;
  } redirects[] = {
      {"/js", "js/"}, {"/js?v=1", "js/?v=1"}, {"/js/app.js/", "../app.js"}, {"/index.html", "./"},
  };
  for (const auto& c : redirects) {
    auto w = get(c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.result().get("Location"), c.location) << c.target;
  }

  auto missing = get("/missing.css");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// Works on a real temporary folder: it checks serving through dirFS with Last-Modified from the
// file's time and the listing of a subfolder. It also checks serveFile on an absolute path, which
// ignores the request path "/x", and the ".." refusal.
TEST(FileServer, DiskFolderAndServeFile) {
  char tmpl[] = "/tmp/vorna-fs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(writeFile(dir + "/a.txt", "disk file", 0644));
  ASSERT_TRUE(mkdirAll(dir + "/sub"));
  ASSERT_TRUE(writeFile(dir + "/sub/b.json", "{}", 0644));
  auto fs = dirFS(dir);
  Handler h = fileServer(*fs);
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/a.txt");
  h(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "disk file");
  EXPECT_TRUE(w.result().has("Last-Modified"));

  vorna::testing::ResponseRecorder w2;
  auto r2 = vorna::testing::makeRequest("GET", "/sub/");
  h(w2, r2);
  EXPECT_NE(w2.body.find("<a href=\"b.json\">b.json</a>"), std::string::npos);

  vorna::testing::ResponseRecorder w3;
  auto r3 = vorna::testing::makeRequest("GET", "/x");
  serveFile(w3, r3, dir + "/sub/b.json");
  EXPECT_EQ(w3.code, 200);
  EXPECT_EQ(w3.result().get("Content-Type"), "application/json");

  vorna::testing::ResponseRecorder w4;
  auto r4 = vorna::testing::makeRequest("GET", "/x/../y");
  // The path is set explicitly so it carries the ".." element the check looks for.
  r4.url.path = "/x/../y";
  serveFile(w4, r4, dir + "/a.txt");
  EXPECT_EQ(w4.code, 400);
  std::string cmd = "rm -rf " + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(EmbeddedStatic, CompiledTreeIsUsable) {
  // Whatever the front-end holds, the compiled tree opens and lists its root.
  const EmbeddedFS& fs = embeddedFS();
  auto root = fs.open(".");
  ASSERT_TRUE(root);
  auto entries = (*root)->readDir();
  ASSERT_TRUE(entries);
  // The compiled root never lists a dot-named entry or the build file.
  for (const auto& e : *entries) {
    EXPECT_NE(e.name[0], '.');
    EXPECT_NE(e.name, "CMakeLists.txt");
  }
}

}  // namespace
}  // namespace vorna::http
