/*
 * Tests the Basic-login add-on, starting with its free helpers and ending with its request
 * handler. The first tests call the helpers directly: sanitizing the next target, escaping values
 * in the login page, mapping a backend to a probe URL and transport, and judging a backend's
 * status code with the real validator against a loopback server. BasicLoginTest then builds a
 * BasicLogin over a session store on a fake monotonic clock, with a validator that accepts only
 * user/pass. It drives handleBasicAuth with hand-built requests and reads the results from a
 * Recorder. The probe counter and lastBackend show whether the backend was asked at all, and which
 * one.
 */
#include "proxy/addons/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/status_page.h"
#include "testing/loopback_server.h"
#include "proxy/test_util.h"
#include "testing/fake_clock.h"

namespace vorna::proxy::addons {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;
using proxy::testing::makeRequest;
using proxy::testing::Recorder;
using proxy::testing::tcpBackend;

using proxy::testing::kNS;

// Only a local path, with surrounding spaces trimmed, survives safeBasicAuthNext. These fall back
// to "/": scheme-relative forms ("//" or "/\"), absolute URLs, relative paths, empty input,
// embedded control characters, backslashes, and any path that resolves into the /@auth segment.
TEST(SafeBasicAuthNext, OnlyLocalPaths) {
  // Dot segments are resolved in the path only: "/a/./b/../c?x=/../y" keeps its query as is.
  // "/x/..//evil.com" resolves to the local "/evil.com" and is kept. "/@authx" passes because only
  // the "/@auth" segment itself is refused.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/docs?a=1", "/docs?a=1"},
      {"  /x  ", "/x"},
      {"/", "/"},
      {"//host/x", "/"},
      {"/\\host/x", "/"},
      {"https://host/x", "/"},
      {"x/y", "/"},
      {"", "/"},
      {"/@auth", "/"},
      {"/@auth/a", "/"},
      {"/@authx", "/@authx"},
      {"/\t/host/x", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/./\\evil.com", "/"},
      {"/x/..\\evil.com", "/"},
      {"/docs\\a", "/"},
      {"/x/../@auth/a", "/"},
      {"/./@auth", "/"},
      {"/a/./b/../c?x=/../y", "/a/c?x=/../y"},
      {"/a/b/", "/a/b/"},
      {"/x/..//evil.com", "/evil.com"},
      {"/.  /.", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeBasicAuthNext(c.in), c.want) << c.in;
}

// Each page field gets markup-significant text. The checks show that <, >, & and double quotes
// become entities (quotes as &#34;), non-ASCII text passes through, and no literal "<script"
// appears anywhere in the output.
TEST(BasicAuthPage, EveryValueEscaped) {
  BasicAuthLoginPage p{"<NAS> & \"co\"", "/@auth/nas", "/x?a=1&b=\"><script>", "坏<b>", "/@admin/icon.png?v=1"};
  std::string html = renderBasicAuthLoginPage(p);
  EXPECT_NE(html.find("<title>登录 &lt;NAS&gt; &amp; &#34;co&#34;</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<form method=\"post\" action=\"/@auth/nas\">"), std::string::npos);
  EXPECT_NE(html.find("name=\"next\" value=\"/x?a=1&amp;b=&#34;&gt;&lt;script&gt;\""), std::string::npos);
  EXPECT_NE(html.find("坏&lt;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("href=\"/@admin/icon.png?v=1\""), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  // Fixed Chinese instructions, both input names and the password autocomplete hint are part of
  // every rendered page.
  for (const char* text : {"请输入该服务的用户名和密码。凭证仅用于验证上游服务，浏览器只保存临时会话。", "用户名", "密码",
                           "name=\"username\"", "name=\"password\"", "autocomplete=\"current-password\""})
    EXPECT_NE(html.find(text), std::string::npos) << text;

  // With Error empty the page has no error block at all. A Name that looks like a template marker
  // is printed verbatim in the heading.
  p.Error.clear();
  p.Name = "@@next@@";  // a value never reads as a marker
  html = renderBasicAuthLoginPage(p);
  EXPECT_EQ(html.find("class=\"error\""), std::string::npos);
  EXPECT_NE(html.find("<h1>@@next@@</h1>"), std::string::npos);
}

// The probe URL joins scheme, address and base path. "/panel/" is kept as given. TLS verification
// is on and no proxy is used unless configured.
TEST(BasicAuthProbeTarget, EntryPageOfTheBackend) {
  auto b = tcpBackend("a", "127.0.0.1:9000", "/panel/");
  auto t = basicAuthProbeTarget(b);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "http://127.0.0.1:9000/panel/");
  EXPECT_TRUE(t->transport.verifyTLS);
  EXPECT_FALSE(t->transport.proxy);

  b.Scheme = "HTTPS";
  b.SkipTLSVerify = true;
  b.BasePath = "";
  t = basicAuthProbeTarget(b);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "https://127.0.0.1:9000/");
  EXPECT_FALSE(t->transport.verifyTLS);

  // For a unix backend the URL host is the fixed word "unix", and the socket path travels in the
  // transport.
  Backend u = b;
  u.Type = "unix";
  u.Address = "/run/app.sock";
  t = basicAuthProbeTarget(u);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "http://unix/");
  EXPECT_EQ(t->transport.unixSocket, "/run/app.sock");

  // An unknown backend type or an empty address yields no target.
  Backend odd = b;
  odd.Type = "pipe";
  EXPECT_FALSE(basicAuthProbeTarget(odd));
  Backend empty = b;
  empty.Address = "";
  EXPECT_FALSE(basicAuthProbeTarget(empty));
}

// status is atomic because the loopback handler reads it on the server's thread while this loop
// writes it. Any answer other than 401, 403 or 5xx counts as accepted credentials, including 404
// and a 302 redirect.
TEST(ValidateBasicAuth, StatusDecides) {
  std::atomic<int> status{200};
  LoopbackServer srv([&](const TestRequest&) {
    std::vector<std::pair<std::string, std::string>> h;
    if (status == 302) h.push_back({"Location", "/elsewhere"});
    return rawResponse(status, "body", h);
  });
  auto b = tcpBackend("a", "127.0.0.1:" + std::to_string(srv.port()), "/app");
  struct Case {
    int status;
    bool want;
  } cases[] = {{200, true}, {404, true}, {302, true}, {401, false}, {403, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    status = c.status;
    EXPECT_EQ(validateBasicAuth(Context::background(), "user", "pass", b), c.want) << c.status;
  }
  // The probe is a GET of the base path with a slash appended ("/app" becomes "/app/"). It carries
  // the Basic header built from the given credentials and a fixed User-Agent.
  auto got = srv.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/app/");
  EXPECT_EQ(got[0].header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(got[0].header("User-Agent"), "Vorna-BasicAuth/1.0");
}

// The server dies at the end of the inner block, so nothing of it listens on the port any more. A
// connection failure must count as a refusal.
TEST(ValidateBasicAuth, UnreachableRefuses) {
  int port;
  {
    LoopbackServer gone([](const TestRequest&) { return rawResponse(200, ""); });
    port = gone.port();
  }
  auto b = tcpBackend("a", "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(validateBasicAuth(Context::background(), "u", "p", b));
}

class BasicLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = std::make_unique<testkit::HostFixture>();
    store = &fixture->store();
    server = fixture->host.get();
    server->setCookieNamespace(kNS);
    // The session store runs on the fake clock, so session times are under the test's control.
    sessions = std::make_shared<BasicAuthSessionStore>(clock.fn());
    // The validator counts each call and records the backend ID, so tests can prove whether, and
    // against which backend, credentials were checked.
    login = std::make_unique<BasicLogin>(
        sessions, [this](const Context&, std::string_view u, std::string_view p, const Backend& b) {
          ++probes;
          lastBackend = b.ID;
          return u == "user" && p == "pass";
        });
    // "nas" has Basic login and a name that needs escaping, "off" is the same but disabled, and
    // "plain" has no Basic login. The 404 test depends on all three.
    auto nas = tcpBackend("nas", "127.0.0.1:9", "");
    nas.Name = "NAS <1>";
    nas.BasicAuth = true;
    auto off = nas;
    off.ID = "off";
    off.Enabled = false;
    auto plain = tcpBackend("plain", "127.0.0.1:9");
    proxy::testing::putBackends(*store, {nas, off, plain});
  }

  // Calls handleBasicAuth directly, without going through the proxy's routing.
  Recorder serve(http::Request r) {
    Recorder w;
    login->handleBasicAuth(*server, w, r);
    return w;
  }

  // Adds the form content type and a content length equal to the body size, as a browser form post
  // would.
  http::Request post(const std::string& target, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto r = makeRequest("POST", target, headers);
    r.contentLength = static_cast<int64_t>(body.size());
    r.setBody(std::make_shared<http::StringRequestBody>(body));
    return r;
  }

  proxy::testing::TempDir dir;
  FakeMonoClock clock;
  core::Store* store = nullptr;
  std::unique_ptr<testkit::HostFixture> fixture;
  core::Host* server = nullptr;
  std::shared_ptr<BasicAuthSessionStore> sessions;
  std::unique_ptr<BasicLogin> login;
  int probes = 0;
  std::string lastBackend;
};

// Only "/@auth/<id>" and "/@auth/<id>/logout" for an enabled Basic-login backend are served. A
// missing, unknown, disabled or non-Basic ID, an extra or trailing segment, and a logout with an
// empty ID all get the plain 404 text.
TEST_F(BasicLoginTest, UnknownPathsAndBackendsAre404) {
  for (const char* path : {"/@auth/", "/@auth/none", "/@auth/off", "/@auth/plain", "/@auth/nas/", "/@auth/nas/x",
                           "/@auth/nas/logout/x", "/@auth//logout"}) {
    Recorder w = serve(makeRequest("GET", path));
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
}

TEST_F(BasicLoginTest, GetShowsThePage) {
  // An admin base path is set so the checks below can prove the public page leaks neither it nor
  // the default admin prefix.
  ASSERT_TRUE(store->SetAdminBasePath("/ops-panel"));
  // The query's next is percent-decoded: "%2Fdocs%3Fa%3D1" shows up as "/docs?a=1".
  Recorder w = serve(makeRequest("GET", "/@auth/nas?next=%2Fdocs%3Fa%3D1"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.result().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<title>登录 NAS &lt;1&gt;</title>"), std::string::npos);
  EXPECT_NE(w.body.find("action=\"/@auth/nas\""), std::string::npos);
  EXPECT_NE(w.body.find("value=\"/docs?a=1\""), std::string::npos);
  // A public page: its icon is inline and names no admin base path.
  EXPECT_NE(w.body.find("href=\"" + std::string(core::publicPageIconURL()) + "\""), std::string::npos);
  EXPECT_EQ(w.body.find("/@admin"), std::string::npos);
  EXPECT_EQ(w.body.find("ops-panel"), std::string::npos);

  // An unsafe next from the query is rendered as "/".
  Recorder unsafe = serve(makeRequest("GET", "/@auth/nas?next=//evil.test/x"));
  EXPECT_NE(unsafe.body.find("name=\"next\" value=\"/\""), std::string::npos);
}

// Any method other than GET or POST gets 405 with an Allow header listing both.
TEST_F(BasicLoginTest, OtherMethods405) {
  Recorder w = serve(makeRequest("PUT", "/@auth/nas"));
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.result().get("Allow"), "GET, POST");
  EXPECT_EQ(w.body, "方法不允许\n");
}

// A blank username, a blank password or a form with neither is answered 401 with a prompt before
// the validator runs, so probes stays 0.
TEST_F(BasicLoginTest, EmptyCredentialsNeverReachTheBackend) {
  for (const char* body : {"username=user&password=", "username=&password=pass", "next=/x"}) {
    Recorder w = serve(post("/@auth/nas", body));
    EXPECT_EQ(w.code, 401) << body;
    EXPECT_NE(w.body.find("请输入用户名和密码"), std::string::npos) << body;
  }
  EXPECT_EQ(probes, 0);
}

// "%zz" is not a valid percent escape, so the form fails to parse and the answer is 400. The page
// still carries the next from the query, and the backend is never probed.
TEST_F(BasicLoginTest, BadFormIs400) {
  Recorder w = serve(post("/@auth/nas?next=/q", "username=%zz&password=x"));
  EXPECT_EQ(w.code, 400);
  EXPECT_NE(w.body.find("请求格式错误"), std::string::npos);
  EXPECT_NE(w.body.find("value=\"/q\""), std::string::npos);
  EXPECT_EQ(probes, 0);
}

// A failed check costs exactly one probe against "nas". It sets no cookie and stores no session.
TEST_F(BasicLoginTest, WrongCredentials401) {
  Recorder w = serve(post("/@auth/nas", "username=user&password=nope&next=/docs"));
  EXPECT_EQ(w.code, 401);
  EXPECT_NE(w.body.find("用户名或密码错误"), std::string::npos);
  EXPECT_NE(w.body.find("value=\"/docs\""), std::string::npos);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lastBackend, "nas");
  EXPECT_TRUE(w.result().values("Set-Cookie").empty());
  EXPECT_EQ(sessions->size(), 0u);
}

// After five failures from one client on this backend, a sixth attempt gets 429 even with the
// right credentials, and the validator is not called again (probes stays at 5). A request from
// another remoteAddr still gets through.
TEST_F(BasicLoginTest, GuessesAreLimitedPerClientAndBackend) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(serve(post("/@auth/nas", "username=user&password=nope")).code, 401);
  Recorder limited = serve(post("/@auth/nas", "username=user&password=pass&next=/docs"));
  EXPECT_EQ(limited.code, 429);
  EXPECT_NE(limited.body.find("请求过于频繁，请稍后再试"), std::string::npos);
  EXPECT_NE(limited.body.find("value=\"/docs\""), std::string::npos);
  EXPECT_TRUE(limited.result().values("Set-Cookie").empty());
  EXPECT_EQ(probes, 5);
  // Another client still gets its own guesses.
  auto other = post("/@auth/nas", "username=user&password=pass");
  other.remoteAddr = "198.51.100.7:4000";
  EXPECT_EQ(serve(std::move(other)).code, 303);
}

// On success the handler answers 303 to the decoded next. It sets one cookie: namespace +
// "proxy_basic_" + backend ID, a 64-character value, Path=/, Max-Age 604800 (7 × 24 × 3600),
// HttpOnly, Lax, and not Secure over plain HTTP. The store maps that value and backend to the
// Basic header.
TEST_F(BasicLoginTest, RightCredentialsSetSessionAndRedirect) {
  Recorder w = serve(post("/@auth/nas", "username=user&password=pass&next=%2Fdocs%3Fa%3D1"));
  EXPECT_EQ(w.code, 303);
  EXPECT_EQ(w.result().get("Location"), "/docs?a=1");
  auto cookies = http::readSetCookies(w.result());
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, std::string(kNS) + "proxy_basic_nas");
  EXPECT_EQ(cookies[0].value.size(), 64u);
  EXPECT_EQ(cookies[0].path, "/");
  EXPECT_EQ(cookies[0].maxAge, 604800);
  EXPECT_TRUE(cookies[0].httpOnly);
  EXPECT_FALSE(cookies[0].secure);
  EXPECT_EQ(cookies[0].sameSite, http::SameSite::Lax);
  EXPECT_EQ(sessions->Get(cookies[0].value, "nas"), "Basic dXNlcjpwYXNz");

  // Secure requests get a Secure cookie; an unsafe next returns to "/".
  Recorder s = serve(post("/@auth/nas?next=/q", "username=user&password=pass&next=https://evil.test/",
                          {{"X-Forwarded-Proto", "https"}}));
  // The form's next wins over the query's "/q" even when it sanitizes to "/".
  EXPECT_EQ(s.code, 303);
  EXPECT_EQ(s.result().get("Location"), "/");
  EXPECT_TRUE(http::readSetCookies(s.result()).at(0).secure);
}

// The query's next is used only when the form carries none.
TEST_F(BasicLoginTest, NextFromQueryWhenTheFormHasNone) {
  Recorder w = serve(post("/@auth/nas?next=/from-query", "username=user&password=pass"));
  EXPECT_EQ(w.result().get("Location"), "/from-query");
}

// The store's random source always fails here, and login is rebuilt because a BasicLogin keeps the
// store it was given. Session creation fails, so the answer is 500 with no cookie.
TEST_F(BasicLoginTest, RandomFailure500) {
  sessions = std::make_shared<BasicAuthSessionStore>(clock.fn(),
                                                     [](size_t) -> Result<std::string> { return fail("no entropy"); });
  login = std::make_unique<BasicLogin>(sessions, [](auto&&...) { return true; });
  Recorder w = serve(post("/@auth/nas", "username=user&password=pass"));
  EXPECT_EQ(w.code, 500);
  EXPECT_NE(w.body.find("会话创建失败"), std::string::npos);
  EXPECT_TRUE(w.result().values("Set-Cookie").empty());
}

// Logout works through both GET and POST: 303 back to the login page and an emptied cookie with a
// negative Max-Age. The second pass runs after the session is already gone and gets the same
// answer.
TEST_F(BasicLoginTest, LogoutAnyMethodEndsTheSession) {
  auto id = sessions->Create("nas", "user", "pass");
  ASSERT_TRUE(id);
  for (const char* method : {"POST", "GET"}) {
    Recorder w = serve(makeRequest(method, "/@auth/nas/logout",
                                   {{"Cookie", std::string(kNS) + "proxy_basic_nas=" + *id}}));
    EXPECT_EQ(w.code, 303) << method;
    EXPECT_EQ(w.result().get("Location"), "/@auth/nas");
    auto cookies = http::readSetCookies(w.result());
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].name, std::string(kNS) + "proxy_basic_nas");
    EXPECT_EQ(cookies[0].value, "");
    EXPECT_LT(cookies[0].maxAge, 0);
  }
  EXPECT_EQ(sessions->Get(*id, "nas"), "");
}

}  // namespace
}  // namespace vorna::proxy::addons
