/*
 * Drives the login add-ons end to end through BackendProxy::handleProxy. A FakeForwarder records
 * the outgoing request and returns whatever reply the test sets. Checks read the headers sent
 * upstream from fwd->sent, and the status, body and cookies returned to the client from a
 * Recorder. SetUp first installs the real add-ons, which registers the bridge script route. It
 * then swaps in add-ons with a user/pass validator and the fixed nonce "NONCE" so page output can
 * be predicted.
 */
#include "proxy/addons/login_addons.h"

#include <gtest/gtest.h>

#include "proxy/backend_proxy.h"
#include "proxy/backends.h"
#include "proxy/test_util.h"
#include "testing/fake_clock.h"

namespace vorna::proxy::addons {
namespace {

using proxy::testing::FakeForwarder;
using proxy::testing::makeRequest;
using proxy::testing::Recorder;
using proxy::testing::tcpBackend;

using proxy::testing::kNS;

class LoginAddonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = std::make_unique<testkit::HostFixture>();
    store = &fixture->store();
    server = fixture->host.get();
    server->setCookieNamespace(kNS);
    ASSERT_TRUE(store->SetPassword("Passw0rd!"));
    // Entry switching on: no route-cookie clearing in the replies below.
    ASSERT_TRUE(proxy::setAllowSwitchEntry(*store, true));
    fwd = std::make_shared<FakeForwarder>();
    proxy = std::make_unique<BackendProxy>(*server, fwd);
    addons = installLoginAddons(*server, *proxy);
    addons = std::make_shared<BackendLoginAddons>(
        std::make_shared<BasicAuthSessionStore>(mono.fn()),
        [](const Context&, std::string_view u, std::string_view p, const Backend&) {
          return u == "user" && p == "pass";
        },
        [] { return Result<std::string>(std::string("NONCE")); });
    proxy->setAddons(addons);
  }

  // The backend becomes the default, so plain paths such as "/" are proxied to it.
  void use(Backend b) {
    b.IsDefault = true;
    proxy::testing::putBackends(*store, {b});
  }

  Recorder serve(http::Request r) {
    Recorder w;
    proxy->handleProxy(w, r);
    return w;
  }

  // Headers of the last request forwarded upstream.
  const http::Header& upstream() { return fwd->sent->header; }

  proxy::testing::TempDir dir;
  FakeMonoClock mono;
  core::Store* store = nullptr;
  std::unique_ptr<testkit::HostFixture> fixture;
  core::Host* server = nullptr;
  std::shared_ptr<FakeForwarder> fwd;
  std::unique_ptr<BackendProxy> proxy;
  std::shared_ptr<BackendLoginAddons> addons;
};

// The route is registered by installLoginAddons and served by the host, not the proxy, and the
// script is never cached.
TEST_F(LoginAddonsTest, InstallServesTheBridgeScript) {
  Recorder w;
  auto r = makeRequest("GET", "/@vorna/auth-bridge.js");
  fixture->serve(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
}

// The spaces around the token path test trimming, and the base path tests prefixing.
Backend tokenBackend() {
  auto b = tcpBackend("ol", "127.0.0.1:5244", "/panel");
  b.AuthTokenPath = " /api/auth/login ";
  return b;
}

// The login POST goes upstream with identity encoding and the base path prefixed. The JSON body
// reaches the client unchanged, and the token at data.token, trimmed to "abc", becomes a Lax
// HttpOnly cookie with no Secure flag over plain HTTP.
TEST_F(LoginAddonsTest, TokenCapturedFromLoginAnswer) {
  use(tokenBackend());
  fwd->reply.header.set("Content-Type", "application/json");
  fwd->reply.body = R"({"code":200,"data":{"token":" abc "}})";
  Recorder w = serve(makeRequest("POST", "/api/auth/login", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, fwd->reply.body);  // handed on unchanged
  EXPECT_EQ(upstream().get("Accept-Encoding"), "identity");
  EXPECT_EQ(fwd->sent->url.path, "/panel/api/auth/login");
  EXPECT_EQ(w.result().values("Set-Cookie"),
            (std::vector<std::string>{std::string(kNS) + "proxy_auth_ol=abc; Path=/; HttpOnly; SameSite=Lax"}));

  // The base-path form of the login path is a login call too.
  Recorder based = serve(makeRequest("POST", "/panel/api/auth/login/"));
  EXPECT_EQ(based.result().values("Set-Cookie").size(), 1u);
  // A longer name is not.
  Recorder other = serve(makeRequest("POST", "/api/auth/login2", {{"Accept-Encoding", "gzip"}}));
  EXPECT_TRUE(other.result().values("Set-Cookie").empty());
  // Off the login path the client's own Accept-Encoding passes through.
  EXPECT_EQ(upstream().get("Accept-Encoding"), "gzip");
}

// A non-string or blank token, non-JSON text, JSON with trailing text, a non-2xx status or an
// over-limit body each set no cookie. Status and body always pass unchanged.
TEST_F(LoginAddonsTest, TokenNotCapturedFromBadAnswers) {
  use(tokenBackend());
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"data":{"token":123}})"},
      {200, R"({"data":{"token":"  "}})"},
      {200, "not json"},
      {200, R"({"data":{"token":"abc"}} trailing)"},
      {401, R"({"data":{"token":"abc"}})"},
      {302, R"({"data":{"token":"abc"}})"},
      // Over 1 MiB: handed on as it comes, never read whole.
      {200, R"({"data":{"token":"abc"},"pad":")" + std::string(1 << 20, 'x') + R"("})"},
  };
  for (const auto& c : cases) {
    fwd->reply.status = c.status;
    fwd->reply.body = c.body;
    Recorder w = serve(makeRequest("POST", "/api/auth/login"));
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, c.body);
    EXPECT_TRUE(w.result().values("Set-Cookie").empty()) << c.body;
  }
}

// The token cookie is removed from Cookie and other cookies are kept. The token replaces the
// client's values in both default headers.
TEST_F(LoginAddonsTest, TokenCookieBecomesHeaders) {
  use(tokenBackend());
  const std::string cookie = std::string(kNS) + "proxy_auth_ol=abc; keep=1";
  serve(makeRequest("GET", "/api/fs/list", {{"Cookie", cookie}, {"Authorization", "client"}, {"X-Auth-Token", "x"}}));
  EXPECT_EQ(upstream().get("Authorization"), "abc");
  EXPECT_EQ(upstream().get("X-Auth-Token"), "abc");
  EXPECT_EQ(upstream().get("Cookie"), "keep=1");

  // Without the cookie a client's own Authorization never reaches the backend.
  serve(makeRequest("GET", "/api/fs/list", {{"Authorization", "Bearer forged"}, {"X-Auth-Token", "x"}}));
  EXPECT_FALSE(upstream().has("Authorization"));
  EXPECT_FALSE(upstream().has("X-Auth-Token"));
}

// A configured header list replaces the defaults. Header names match without case ("x-emby-token"
// is set as X-Emby-Token), and the cookie is namespace + "jf" instead of proxy_auth_<id>.
TEST_F(LoginAddonsTest, ConfiguredTokenHeadersOnly) {
  auto b = tokenBackend();
  b.AuthTokenHeaders = {"x-emby-token"};
  b.AuthTokenCookie = "jf";
  use(b);
  serve(makeRequest("GET", "/x", {{"Cookie", std::string(kNS) + "jf=t1"}, {"Authorization", "client"}}));
  EXPECT_EQ(upstream().get("X-Emby-Token"), "t1");
  EXPECT_FALSE(upstream().has("Authorization"));
  EXPECT_FALSE(upstream().has("X-Auth-Token"));
}

// A 2xx or 3xx logout expires the cookie. Over HTTPS (X-Forwarded-Proto) the expiry is Secure with
// SameSite=None. A 500 leaves the cookie in place.
TEST_F(LoginAddonsTest, LogoutExpiresTheTokenCookie) {
  use(tokenBackend());
  fwd->reply.body = R"({"data":{"token":"abc"}})";
  for (int status : {200, 302}) {
    fwd->reply.status = status;
    Recorder w = serve(makeRequest("POST", "/api/auth/logout", {{"X-Forwarded-Proto", "https"}}));
    EXPECT_EQ(w.result().values("Set-Cookie"),
              (std::vector<std::string>{std::string(kNS) +
                                        "proxy_auth_ol=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=None"}))
        << status;
  }
  fwd->reply.status = 500;
  Recorder failed = serve(makeRequest("POST", "/api/auth/logout"));
  EXPECT_TRUE(failed.result().values("Set-Cookie").empty());
}

// With one path configured as both login and logout, the only Set-Cookie is the expiry.
TEST_F(LoginAddonsTest, LogoutWinsOverLoginOnTheSamePath) {
  auto b = tokenBackend();
  b.AuthLogoutPath = "/api/auth/login";
  use(b);
  fwd->reply.body = R"({"data":{"token":"abc"}})";
  Recorder w = serve(makeRequest("POST", "/api/auth/login"));
  ASSERT_EQ(w.result().values("Set-Cookie").size(), 1u);
  EXPECT_NE(w.result().get("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

// Switching entry to "other" redirects and expires the token cookie of "ol".
TEST_F(LoginAddonsTest, EntrySwitchExpiresOtherTokenCookies) {
  auto ol = tokenBackend();
  auto other = tcpBackend("other", "127.0.0.1:9");
  proxy::testing::putBackends(*store, {ol, other});
  Recorder w = serve(makeRequest("GET", "/@app/other"));
  EXPECT_EQ(w.code, 302);
  bool expired = false;
  for (const auto& c : http::readSetCookies(w.result()))
    if (c.name == fmt::format("{}proxy_auth_ol", kNS) && c.maxAge < 0) expired = true;
  EXPECT_TRUE(expired);
}

Backend basicBackend(std::string id = "nas") {
  auto b = tcpBackend(id, "127.0.0.1:9", "");
  b.Name = "NAS";
  b.BasicAuth = true;
  return b;
}

// A valid session cookie replaces a forged Authorization with the stored Basic header. Without the
// cookie the client's Authorization is dropped.
TEST_F(LoginAddonsTest, BasicSessionBecomesAuthorization) {
  auto nas = basicBackend();
  use(nas);
  auto id = addons->basic().sessions().Create("nas", "user", "pass");
  ASSERT_TRUE(id);
  const std::string cookie = std::string(kNS) + "proxy_basic_nas=" + *id + "; keep=1";
  serve(makeRequest("GET", "/files", {{"Cookie", cookie}, {"Authorization", "Basic forged"}}));
  EXPECT_EQ(upstream().get("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(upstream().get("Cookie"), "keep=1");

  serve(makeRequest("GET", "/files", {{"Authorization", "Basic forged"}}));
  EXPECT_FALSE(upstream().has("Authorization"));
}

// A cookie for backend b that carries a session of backend a adds no header.
TEST_F(LoginAddonsTest, BasicSessionOfAnotherBackendIsDropped) {
  auto a = basicBackend("a");
  auto b = basicBackend("b");
  b.IsDefault = true;
  proxy::testing::putBackends(*store, {a, b});
  auto id = addons->basic().sessions().Create("a", "user", "pass");
  ASSERT_TRUE(id);
  serve(makeRequest("GET", "/", {{"Cookie", std::string(kNS) + "proxy_basic_b=" + *id}}));
  EXPECT_FALSE(upstream().has("Authorization"));
  EXPECT_EQ(addons->basic().sessions().Get(*id, "a"), "");  // deleted, not used
}

// The Basic challenge is replaced by the login page. Challenge, Content-Encoding and ETag are
// dropped because the body is new, other backend headers stay, the length is recomputed and next
// is the request URI.
TEST_F(LoginAddonsTest, BasicChallengeBecomesTheLoginPage) {
  use(basicBackend());
  fwd->reply.status = 401;
  fwd->reply.header.set("WWW-Authenticate", "Basic realm=\"nas\"");
  fwd->reply.header.set("Content-Encoding", "gzip");
  fwd->reply.header.set("ETag", "\"x\"");
  fwd->reply.header.set("X-Backend", "kept");
  fwd->reply.body = "\x1f\x8b compressed";
  Recorder w = serve(makeRequest("GET", "/docs?a=1"));
  EXPECT_EQ(w.code, 401);
  EXPECT_FALSE(w.result().has("WWW-Authenticate"));
  EXPECT_FALSE(w.result().has("Content-Encoding"));
  EXPECT_FALSE(w.result().has("ETag"));
  EXPECT_EQ(w.result().get("X-Backend"), "kept");
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.result().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.result().get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_NE(w.body.find("<title>登录 NAS</title>"), std::string::npos);
  EXPECT_NE(w.body.find("action=\"/@auth/nas\""), std::string::npos);
  EXPECT_NE(w.body.find("value=\"/docs?a=1\""), std::string::npos);
}

// A non-Basic challenge, or a Basic challenge on a 403, passes unchanged.
TEST_F(LoginAddonsTest, OtherChallengesPassUnchanged) {
  use(basicBackend());
  fwd->reply.status = 401;
  fwd->reply.header.set("WWW-Authenticate", "Bearer realm=\"x\"");
  fwd->reply.body = "nope";
  Recorder w = serve(makeRequest("GET", "/"));
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, "nope");
  EXPECT_EQ(w.result().get("WWW-Authenticate"), "Bearer realm=\"x\"");

  fwd->reply.status = 403;
  fwd->reply.header.set("WWW-Authenticate", "Basic realm=\"x\"");
  Recorder forbidden = serve(makeRequest("GET", "/"));
  EXPECT_EQ(forbidden.code, 403);
  EXPECT_EQ(forbidden.body, "nope");
}

// No token is captured because the Basic branch ends the response hook. Both login cookies are
// removed, so no Cookie header is left.
TEST_F(LoginAddonsTest, BasicAndTokenTogetherNeverCaptures) {
  auto b = basicBackend();
  b.AuthTokenPath = "/api/login";
  use(b);
  fwd->reply.body = R"({"data":{"token":"abc"}})";
  auto id = addons->basic().sessions().Create("nas", "user", "pass");
  ASSERT_TRUE(id);
  Recorder w = serve(makeRequest(
      "POST", "/api/login",
      {{"Cookie", std::string(kNS) + "proxy_basic_nas=" + *id + "; " + kNS + "proxy_auth_nas=tok"}}));
  EXPECT_TRUE(w.result().values("Set-Cookie").empty());
  EXPECT_EQ(upstream().get("Authorization"), "Basic dXNlcjpwYXNz");  // Basic wins in Authorization
  EXPECT_EQ(upstream().get("X-Auth-Token"), "tok");                  // other token headers keep the token
  EXPECT_FALSE(upstream().has("Cookie"));
}

// /@auth pages are served by the proxy itself without forwarding.
TEST_F(LoginAddonsTest, LoginPagesThroughTheProxy) {
  use(basicBackend());
  Recorder w = serve(makeRequest("GET", "/@auth/nas"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(fwd->calls, 0);
}

Backend bridgeBackend() {
  auto b = tcpBackend("app", "127.0.0.1:9", "");
  b.AuthHeaderBridge = true;
  return b;
}

// For an HTML page the upstream request gets identity encoding. The script tag is injected right
// after <head> with the nonce, the CSP gains a matching script-src, ETag is dropped and the length
// is recomputed. An Accept: application/json call is left alone.
TEST_F(LoginAddonsTest, BridgeInjectsIntoPages) {
  use(bridgeBackend());
  fwd->reply.header.set("Content-Type", "text/html");
  fwd->reply.header.set("Content-Security-Policy", "default-src 'self'");
  fwd->reply.header.set("ETag", "\"e\"");
  fwd->reply.body = "<html><head><title>x</title></head></html>";
  Recorder w = serve(makeRequest("GET", "/", {{"Accept", "text/html"}, {"Accept-Encoding", "gzip, br"}}));
  EXPECT_EQ(upstream().get("Accept-Encoding"), "identity");
  EXPECT_EQ(w.body,
            "<html><head>\n<script data-vorna-auth-bridge src=\"/@vorna/auth-bridge.js\" nonce=\"NONCE\"></script>"
            "<title>x</title></head></html>");
  EXPECT_EQ(w.result().get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.result().get("Content-Security-Policy"), "default-src 'self'; script-src 'self' 'nonce-NONCE'");
  EXPECT_FALSE(w.result().has("ETag"));

  // An API call of the page gets neither identity nor injection.
  Recorder api = serve(makeRequest("GET", "/", {{"Accept", "application/json"}, {"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(upstream().get("Accept-Encoding"), "gzip");
  EXPECT_EQ(api.body, fwd->reply.body);
}

// X-Vorna-Authorization replaces Authorization and is removed, but only for backends with the
// bridge enabled.
TEST_F(LoginAddonsTest, BridgeHeaderRestored) {
  use(bridgeBackend());
  serve(makeRequest("GET", "/api", {{"X-Vorna-Authorization", "Bearer t"}, {"Authorization", "old"}}));
  EXPECT_EQ(upstream().get("Authorization"), "Bearer t");
  EXPECT_FALSE(upstream().has("X-Vorna-Authorization"));

  use(tcpBackend("plain", "127.0.0.1:9"));
  serve(makeRequest("GET", "/api", {{"X-Vorna-Authorization", "Bearer t"}}));
  EXPECT_EQ(upstream().get("X-Vorna-Authorization"), "Bearer t");
  EXPECT_FALSE(upstream().has("Authorization"));
}

}  // namespace
}  // namespace vorna::proxy::addons
