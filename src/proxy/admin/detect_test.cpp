/*
 * Unit tests pin down backend detection: table-driven checks of the pure header and body matchers,
 * then applyDetectedBackendConfig and detectBackend run against LoopbackServer instances over TCP
 * and a Unix socket. Each end-to-end test builds a record with blankBackend, runs detection under
 * a deadline, and checks which fields were filled and which request targets the server saw.
 * Records that must stay untouched are compared whole against a copy taken before the call.
 */
#include "proxy/admin/detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/loopback_server.h"

namespace vorna::proxy::admin {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;
using namespace std::chrono_literals;

// A minimal enabled TCP record with no advanced setting, so detection is not skipped; each test
// sets the address and any fields it needs.
Backend blankBackend(const std::string& address) {
  Backend b;
  b.ID = "app1";
  b.Type = "tcp";
  b.Address = address;
  b.Enabled = true;
  return b;
}

// Basic counts only as the scheme token of a challenge. Text inside quoted strings does not count,
// even after an escaped quote. Every WWW-Authenticate value is checked, so a tab-led second value
// still matches.
TEST(DetectBasicChallenge, ItemsAndQuotedCommas) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{"Basic realm=\"x\""}, true},
      {{"basic"}, true},
      {{"Bearer realm=\"a, Basic b\""}, false},
      {{"Bearer realm=\"a\\\", Basic\""}, false},
      {{"Bearer realm=\"a\", Basic realm=\"b\""}, true},
      {{"Digest realm=\"x\"", "\tBasic"}, true},
      {{"Basical"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& v : c.values) h.add("WWW-Authenticate", v);
    EXPECT_EQ(responseUsesBasicAuth(h), c.want) << (c.values.empty() ? "" : c.values.front());
  }
}

// X-Frame-Options is trimmed before comparing, and the Report-Only policy header and upper-case
// directives are read as well.
TEST(DetectFrameBlocking, HeaderForms) {
  struct Case {
    const char* name;
    const char* value;
    bool want;
  } cases[] = {
      {"X-Frame-Options", " DENY ", true},
      {"X-Frame-Options", "sameorigin", false},
      {"Content-Security-Policy", "frame-ancestors 'self'; object-src 'none'", true},
      {"Content-Security-Policy", "frame-ancestors 'self'", false},
      {"Content-Security-Policy-Report-Only", "FRAME-ANCESTORS 'NONE'", true},
  };
  for (const auto& c : cases) {
    http::Header h;
    h.add(c.name, c.value);
    EXPECT_EQ(responseBlocksFrames(h), c.want) << c.name << ": " << c.value;
  }
}

// Rows are tried in order and the first match wins, so a body naming both AList and Jellyfin gives
// OpenList. The qBittorrent row needs status 200: the same version body under 403 matches nothing.
TEST(DetectKnownApp, RowsInOrder) {
  EXPECT_EQ(detectKnownApp(200, "<title>OpenList</title>")->Name, "OpenList");
  EXPECT_EQ(detectKnownApp(200, "powered by AList and Jellyfin")->Name, "OpenList");
  auto qb = detectKnownApp(200, " v4.6.2\n");
  ASSERT_TRUE(qb);
  EXPECT_EQ(qb->Name, "qBittorrent");
  EXPECT_EQ(qb->AuthCookies, std::vector<std::string>{"SID"});
  EXPECT_TRUE(qb->CookieNamespace);
  EXPECT_FALSE(detectKnownApp(403, "v4.6.2"));
  auto jf = detectKnownApp(200, R"({"ProductName":"Server"})");
  ASSERT_TRUE(jf);
  EXPECT_EQ(jf->Name, "Jellyfin");
  EXPECT_EQ(jf->AuthTokenPath, "/Users/AuthenticateByName");
  EXPECT_EQ(jf->AuthTokenHeaders, std::vector<std::string>{"X-Emby-Token"});
  EXPECT_FALSE(detectKnownApp(200, "<html>hello</html>"));
}

// A version needs the leading v and a digit after the dot. A suffix such as beta1 passes, but a
// trailing word or an overlong body rejects it.
TEST(DetectQBittorrentVersion, Bounds) {
  EXPECT_TRUE(isQBittorrentVersion("v5.0.0beta1"));
  EXPECT_TRUE(isQBittorrentVersion("v4.6"));
  EXPECT_FALSE(isQBittorrentVersion("v4."));
  EXPECT_FALSE(isQBittorrentVersion("4.6.2"));
  EXPECT_FALSE(isQBittorrentVersion("v4.6.2 extra"));
  EXPECT_FALSE(isQBittorrentVersion("v1.1" + std::string(70, 'a')));
}

// SkipTLSVerify and Domains never count, and a setting of blanks only is treated as empty, while
// any token cookie name counts.
TEST(DetectAdvanced, AnyAdvancedSettingCounts) {
  Backend b = blankBackend("127.0.0.1:1");
  EXPECT_FALSE(hasBackendAdvancedConfig(b));
  b.SkipTLSVerify = true;
  b.Domains = {"a.example"};
  EXPECT_FALSE(hasBackendAdvancedConfig(b));
  Backend c = b;
  c.AllowIframe = true;
  EXPECT_TRUE(hasBackendAdvancedConfig(c));
  c = b;
  c.AuthLogoutPath = "  ";
  EXPECT_FALSE(hasBackendAdvancedConfig(c));
  c.AuthTokenCookie = "x";
  EXPECT_TRUE(hasBackendAdvancedConfig(c));
}

// The probe sends the detection User-Agent and Accept and makes one request to the configured
// path. It copies the OpenList token-login row, and DENY sets AllowIframe.
TEST(DetectApply, OpenListPageWithDenyFills) {
  LoopbackServer srv([](const TestRequest& req) {
    EXPECT_EQ(req.header("User-Agent"), "Vorna-Detect/1.0");
    EXPECT_EQ(req.header("Accept"), kDetectAccept);
    return rawResponse(200, "<title>OpenList</title>", {{"X-Frame-Options", "DENY"}});
  });
  Backend b = blankBackend(srv.url("/app/"));
  applyDetectedBackendConfig(Context::background().withTimeout(5s), &b);
  EXPECT_EQ(b.Name, "OpenList");
  EXPECT_EQ(b.AuthTokenPath, "/api/auth/login");
  EXPECT_EQ(b.AuthTokenJSONPath, "data.token");
  EXPECT_EQ(b.AuthTokenHeaders, (std::vector<std::string>{"Authorization", "X-Auth-Token"}));
  EXPECT_EQ(b.AuthLogoutPath, "/api/auth/logout");
  EXPECT_TRUE(b.AllowIframe);
  EXPECT_FALSE(b.CookieNamespace);
  ASSERT_EQ(srv.received().size(), 1u);
  EXPECT_EQ(srv.received()[0].target, "/app/");
  // The address itself is left for the store to split.
  EXPECT_EQ(b.Address, srv.url("/app/"));
}

// Probes go below the base path in order, with a trailing slash added to the base. A typed Name is
// not overwritten, but empty cookie settings are still filled.
TEST(DetectApply, QBittorrentThroughVersionPathUnderBase) {
  LoopbackServer srv([](const TestRequest& req) {
    if (req.target == "/qb/api/v2/app/version") return rawResponse(200, "v4.6.2");
    return rawResponse(404, "not here");
  });
  Backend b = blankBackend(srv.url("/qb"));
  b.Name = "My torrents";
  applyDetectedBackendConfig(Context::background().withTimeout(5s), &b);
  EXPECT_EQ(b.Name, "My torrents");  // typed names are kept
  EXPECT_EQ(b.AuthCookies, std::vector<std::string>{"SID"});
  EXPECT_TRUE(b.CookieNamespace);
  std::vector<std::string> targets;
  for (const auto& r : srv.received()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/qb/", "/qb/api/public/settings", "/qb/api/v2/app/version"}));
}

// A 401 with a Basic challenge sets BasicAuth alone: the name stays empty and AuthCookies stays
// null rather than becoming an empty list. The 302 is judged as it stands, so its Location is
// never requested.
TEST(DetectApply, BasicChallengeAndRedirectJudgedAsIs) {
  LoopbackServer basic([](const TestRequest&) {
    return rawResponse(401, "", {{"WWW-Authenticate", "Basic realm=\"nas\""}});
  });
  Backend b = blankBackend(basic.url("/"));
  applyDetectedBackendConfig(Context::background().withTimeout(5s), &b);
  EXPECT_TRUE(b.BasicAuth);
  EXPECT_EQ(b.Name, "");
  EXPECT_TRUE(b.AuthCookies.null);

  LoopbackServer redirect([](const TestRequest& req) {
    if (req.target == "/") return rawResponse(302, "", {{"Location", "/login-openlist"}});
    return rawResponse(404, "");
  });
  Backend r = blankBackend(redirect.url("/"));
  applyDetectedBackendConfig(Context::background().withTimeout(5s), &r);
  EXPECT_EQ(r.Name, "");
  EXPECT_FALSE(r.BasicAuth);
  for (const auto& req : redirect.received()) EXPECT_NE(req.target, "/login-openlist");
}

// A record with an advanced setting comes back unchanged, and not a single request reaches the
// server.
TEST(DetectApply, AdvancedSettingMeansNoRequest) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "OpenList"); });
  Backend b = blankBackend(srv.url("/"));
  b.AllowIframe = true;
  Backend before = b;
  applyDetectedBackendConfig(Context::background().withTimeout(5s), &b);
  EXPECT_EQ(b, before);
  EXPECT_EQ(srv.requests(), 0);
  applyDetectedBackendConfig(Context::background(), nullptr);  // absent record: nothing
}

TEST(DetectApply, UnreachableOrSilentBackendLeavesRecord) {
  // A server that accepts but never answers: the caller's deadline ends detection.
  LoopbackServer* self = nullptr;
  // The handler captures self by reference, so self is set after construction. The handler blocks
  // until the server releases it, so only the 300 ms deadline can end detection.
  LoopbackServer silent([&](const TestRequest&) {
    self->waitReleased();
    return std::string();
  });
  self = &silent;
  Backend b = blankBackend(silent.url("/"));
  Backend before = b;
  applyDetectedBackendConfig(Context::background().withTimeout(300ms), &b);
  EXPECT_EQ(b, before);

  // The port of a server that has been destroyed refuses connections. The record stays unchanged,
  // and detectBackend reports an error carrying the connect-failure prefix.
  int port = 0;
  {
    LoopbackServer gone([](const TestRequest&) { return rawResponse(200, ""); });
    port = gone.port();
  }
  Backend c = blankBackend("127.0.0.1:" + std::to_string(port));
  before = c;
  applyDetectedBackendConfig(Context::background().withTimeout(2s), &c);
  EXPECT_EQ(c, before);
  auto err = detectBackend(Context::background().withTimeout(2s), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("无法连接后端: ", 0), 0u) << err.error().message();
}

TEST(DetectApply, UnixSocketBackend) {
  std::string path = "/tmp/vorna-detect-" + std::to_string(::getpid()) + ".sock";
  LoopbackServer srv([](const TestRequest& req) {
    EXPECT_EQ(req.target, "/");
    return rawResponse(200, "<h1>Jellyfin</h1>");
  }, path);
  Backend b = blankBackend(path);
  b.Type = "unix";
  applyDetectedBackendConfig(Context::background().withTimeout(5s), &b);
  EXPECT_EQ(b.Name, "Jellyfin");
  EXPECT_EQ(b.AuthTokenJSONPath, "AccessToken");
}

// A TCP address with another scheme and a relative socket path are both rejected as errors.
TEST(DetectBackend, InvalidAddressIsAnError) {
  EXPECT_FALSE(detectBackend(Context::background(), "tcp", "ftp://x"));
  EXPECT_FALSE(detectBackend(Context::background(), "unix", "app.sock"));
}

}  // namespace
}  // namespace vorna::proxy::admin
