/*
 * Unit tests for the CGI gateway helpers, the CGI response parser and the socket proxy's path,
 * Location and body rewriting. Each test feeds fixed inputs and checks exact outputs, including
 * the error text of rejected header blocks.
 */
#include "fnos/cgi.h"

#include <gtest/gtest.h>

#include "fnos/cgi_response.h"
#include "fnos/socket_proxy.h"

namespace vorna::fnos {
namespace {

// Serves `text` in chunks of whatever size the reader asks for, then returns 0, which the reader
// treats as end of output. The position lives in a shared_ptr because the lambda's own captures
// cannot change.
Result<CGIHead> headOf(std::string text) {
  auto pos = std::make_shared<size_t>(0);
  CGIReader r([text, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, text.size() - *pos);
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return k;
  });
  return readFnosCGIHeaders(r);
}

TEST(FnosCGIResponse, HeaderBlock) {
  auto h = headOf("Content-Type: text/plain\r\nStatus: 404 Not Found\r\n\r\nbody");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
  // Status sets the code and is not kept as a header.
  EXPECT_FALSE(h->header.has("Status"));
  EXPECT_EQ(h->header.get("Content-Type"), "text/plain");
  // A tab-started continuation line joins "a" and "b" into the single value "a b".
  EXPECT_EQ(headOf("X-Note: a\n\tb\n\n")->header.values("X-Note"), std::vector<std::string>{"a b"});
  // "X: a\n" has no blank line, so the source runs dry before the block ends. The long line is 8 +
  // 65536 + 1 bytes, over the 65536-byte line limit.
  const std::pair<std::string, const char*> bad[] = {
      {"Status: 99\n\n", "CGI response status is invalid"},
      {"Status: 1000\n\n", "CGI response status is invalid"},
      {"Status: abc\n\n", "CGI response status is invalid"},
      {"Status:\n\n", "CGI response status is invalid"},
      {"no colon\n\n", "CGI response header is malformed"},
      {"Bad Name: x\n\n", "CGI response header is malformed"},
      {"X: a\n", "unexpected EOF"},
      {"X-Long: " + std::string(65536, 'a') + "\n\n", "CGI response header line is too long"},
  };
  for (const auto& [text, msg] : bad) EXPECT_EQ(headOf(text).error().message(), msg) << text.substr(0, 20);
  // 8 + 65527 + 1 = 65536 bytes, exactly the line limit, which is still accepted.
  std::string exact = "X-Long: " + std::string(65536 - 9, 'a') + "\n";
  EXPECT_TRUE(headOf(exact + "\n"));
  std::string many;
  // Each line is 5 + 60000 + 1 = 60006 bytes, under the line limit. The third line brings the
  // block to 180018 bytes, past 131072.
  for (int i = 0; i < 3; ++i) many += "X-" + std::to_string(i) + ": " + std::string(60000, 'a') + "\n";
  EXPECT_EQ(headOf(many + "\n").error().message(), "CGI response headers are too large");
}

TEST(FnosCGIResponse, HeadersAndLocations) {
  http::Header to{{"Cache-Control", "no-store"}};
  http::Header from{{"Cache-Control", "max-age=5"}, {"Connection", "close"}, {"Transfer-Encoding", "chunked"}};
  // Cache-Control must be replaced rather than appended, and hop-by-hop headers must not be
  // copied.
  copyFnosCGIHeaders(to, from);
  EXPECT_EQ(to.get("Cache-Control"), "max-age=5");
  EXPECT_FALSE(to.has("Connection"));
  EXPECT_FALSE(to.has("Transfer-Encoding"));
  http::Request r;
  r.host = "nas.test:5666";
  const std::string internal = "/cgi/ThirdParty/photos/index.cgi";
  // The short public form pairs base "/cgi/photos" with the long internal script path. The
  // expectations treat "localhost" as an upstream host and "other.test" as not one.
  const std::pair<const char*, const char*> shortForm[] = {
      {"/cgi/ThirdParty/photos/index.cgi/login", "/cgi/photos/login"},
      {"/cgi/ThirdParty/photos/index.cgi", "/cgi/photos/"},
      {"/login", "/cgi/photos/login"},
      {"/cgi/photos/x", "/cgi/photos/x"},
      {"http://localhost:8000/x", "http://nas.test:5666/cgi/photos/x"},
      {"https://other.test/x", "https://other.test/x"},
      {"relative", "relative"},
  };
  for (const auto& [in, want] : shortForm)
    EXPECT_EQ(rewriteFnosCGILocationValue(in, r, "/cgi/photos", internal), want) << in;
  // In the long form the base equals the internal path, so "/login" is joined under it and paths
  // already inside it stay put.
  EXPECT_EQ(rewriteFnosCGILocationValue("/login", r, internal, internal), internal + "/login");
  EXPECT_EQ(rewriteFnosCGILocationValue(internal + "/a", r, internal, internal), internal + "/a");
}

TEST(FnosCGI, PublicRequestsQueriesAndEnvironment) {
  auto req = [](const std::string& target) {
    http::Request r;
    r.url = *http::URL::parseRequestURI(target);
    return r;
  };
  // Without a trailing slash the extra path still becomes "/".
  auto bare = fnosCGIPublicRequest(req("/cgi/photos"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->extraPath, "/");
  auto s = fnosCGIPublicRequest(req("/cgi/photos/"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->extraPath, "/");
  // The script suffix matches regardless of case, and publicBase keeps the client's spelling.
  auto l = fnosCGIPublicRequest(req("/cgi/ThirdParty/photos/index.CGI/x/y"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->extraPath, "/x/y");
  EXPECT_EQ(l->publicBase, "/cgi/ThirdParty/photos/index.CGI");
  // Each of these is refused: an encoded slash in a segment, a dot-led app name, a non-CGI script
  // name, a missing app name, and a long form with no script.
  for (const char* bad : {"/cgi/photos/a%2Fb", "/cgi/.hidden/", "/cgi/ThirdParty/photos/index.php", "/cgi/",
                          "/cgi/ThirdParty/photos"})
    EXPECT_FALSE(fnosCGIPublicRequest(req(bad))) << bad;
  EXPECT_EQ(mergeFnosCGIQuery("a=b", "x=1"), "a=b&x=1");
  // An identical query is not appended twice.
  EXPECT_EQ(mergeFnosCGIQuery("a=b", "a=b"), "a=b");
  EXPECT_EQ(mergeFnosCGIQuery("", "x=1"), "x=1");
  EXPECT_EQ(splitFnosRequestHost("[::1]:80"), (std::pair<std::string, std::string>{"::1", "80"}));
  EXPECT_EQ(splitFnosRequestHost("nas.test"), (std::pair<std::string, std::string>{"nas.test", ""}));
  // Only a path under "/@appcenter" yields its volume root.
  EXPECT_EQ(fnosCGIAppDestVolume("/vol1/@appcenter/photos/target"), "/vol1");
  EXPECT_EQ(fnosCGIAppDestVolume("/var/apps/photos/target"), "");

  http::Request r = req("/cgi/photos/api");
  r.host = "nas.test";
  r.remoteAddr = "127.0.0.1:5000";
  r.header.set("X-Forwarded-Proto", "https");
  r.header.add("Cookie", "a=1");
  r.header.add("Cookie", "b=2");
  r.header.set("Proxy", "evil");
  // -1 marks an unknown length, so no CONTENT_LENGTH is expected.
  r.contentLength = -1;
  CGITarget t{"photos", "/var/apps/photos", "1.0", "/var/apps/photos/target/ui/index.cgi",
              "/var/apps/photos/target/ui", "/cgi/ThirdParty/photos/index.cgi/", ""};
  // The host entries exercise the filters. DB_PASSWORD must vanish, TRIM_APPNAME and HOME must be
  // replaced by the app's values, and TRIM_UID and TRIM_SYS_ARCH must pass through.
  auto env = buildFnosCGIEnv(r, "/cgi/ThirdParty/photos/index.cgi/api", "", t,
                             {"DB_PASSWORD=x", "TRIM_APPNAME=other", "HOME=/root", "TRIM_UID=1", "TRIM_SYS_ARCH=x86",
                              "LANG=C"});
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  auto named = [&](const std::string& n) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(n + "=", 0) == 0; });
  };
  EXPECT_FALSE(named("DB_PASSWORD"));
  EXPECT_TRUE(has("TRIM_APPNAME=photos"));
  EXPECT_TRUE(has("HOME=/var/apps/photos/home"));
  EXPECT_TRUE(has("TRIM_UID=1"));
  EXPECT_TRUE(has("TRIM_SYS_ARCH=x86"));
  // Repeated Cookie headers are joined with "; ", and the client's Proxy header must not surface
  // as HTTP_PROXY.
  EXPECT_TRUE(has("HTTP_COOKIE=a=1; b=2"));
  EXPECT_FALSE(named("HTTP_PROXY"));
  EXPECT_FALSE(named("CONTENT_LENGTH"));
  // X-Forwarded-Proto https yields REQUEST_SCHEME, HTTPS=on and, because the host carries no port,
  // SERVER_PORT 443.
  EXPECT_TRUE(has("REQUEST_SCHEME=https"));
  EXPECT_TRUE(has("HTTPS=on"));
  EXPECT_TRUE(has("SERVER_PORT=443"));
  // SCRIPT_NAME drops the trailing slash of the target's public script path.
  EXPECT_TRUE(has("SCRIPT_NAME=/cgi/ThirdParty/photos/index.cgi"));
  EXPECT_TRUE(has("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
}

TEST(FnosSocketProxy, PathsLocationsAndMusicBodies) {
  EXPECT_EQ(fnosAppPublicIDFromProxyPath("/app/photos/x"), "photos");
  // A missing ID, a dash-led ID and a 129-byte ID are all refused.
  for (const char* bad : {"/app", "/app/", "/app/-x/"}) EXPECT_FALSE(fnosAppPublicIDFromProxyPath(bad)) << bad;
  EXPECT_FALSE(fnosAppPublicIDFromProxyPath("/app/" + std::string(129, 'a') + "/"));
  http::Request r;
  r.host = "nas.test";
  // For the music app its own root "/music" maps onto "/app/music/", and other paths are joined
  // under "/app/music".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/login", "photos", "http://nas.test/app/photos/login"},
      {"https://other.test/x", "photos", "https://other.test/x"},
      {"login", "photos", "login"},
      {"/app/photos/x", "photos", "/app/photos/x"},
      {"/x", "photos", "/app/photos/x"},
      {"/music", "music", "/app/music/"},
      {"/music/a", "music", "/app/music/a"},
      {"/login", "music", "/app/music/login"},
  };
  for (const auto& [in, id, want] : cases) EXPECT_EQ(rewriteFnosAppLocationValue(in, r, id), want) << in;
  // "/music" is rewritten only as a whole segment, also with JSON-escaped slashes; "/musical" and
  // "/music-box" stay as they are.
  EXPECT_EQ(rewriteFnosTrimMusicURLs(R"(src="/music/a.js" "\/music\/b" /musical /music-box /music)"),
            R"(src="/app/music/a.js" "\/app\/music\/b" /musical /music-box /app/music)");
  // The slice offset grows by 4, the length that "/app" adds to the prefix.
  EXPECT_EQ(rewriteFnosTrimMusicURLs("startsWith(`/music/`)?e.slice(6)"), "startsWith(`/app/music/`)?e.slice(10)");
  // The case of the media type and the presence of parameters do not matter.
  EXPECT_TRUE(isFnosTrimMusicRewriteableContent("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(isFnosTrimMusicRewriteableContent("image/png"));
  http::Request nav;
  // The header value is trimmed before it is compared.
  nav.header.set("Sec-Fetch-Dest", " Document ");
  EXPECT_TRUE(wantsFnosErrorHTML(nav));
  http::Request script;
  script.header.set("Accept", "application/json");
  EXPECT_FALSE(wantsFnosErrorHTML(script));
  // A blank message gives no page, and so does a body of 65537 bytes. The message text is
  // HTML-escaped inside the page.
  EXPECT_FALSE(fnosUnauthorizedPage(R"({"code":401,"msg":" "})", "/@admin"));
  EXPECT_FALSE(fnosUnauthorizedPage(std::string(65537, ' '), "/@admin"));
  auto page = fnosUnauthorizedPage(R"({"code":401,"msg":"<b>expired</b>"})", "");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("&lt;b&gt;expired&lt;/b&gt;"), std::string::npos);
}

}  // namespace
}  // namespace vorna::fnos
