/*
 * Drives the backend proxy end to end through the fixture's serve and a fake forwarder, and checks
 * both what reaches the upstream request and what the client gets back. Each test sets the admin
 * password, stores backends with putBackends, then issues requests. fwd records the call count,
 * the last request sent and the chosen target, and it can be told to fail or to answer with a
 * canned reply. DomainRouterTest wraps domainRouter around an inner handler that counts its calls,
 * so a request the router does not proxy shows up as a raised inner count.
 */
#include "proxy/backend_proxy.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "proxy/backends.h"
#include "proxy/test_util.h"
#include "testing/fake_clock.h"

namespace vorna::proxy {
namespace {

using testing::FakeForwarder;
using testing::makeRequest;
using testing::Recorder;
using testing::tcpBackend;

using proxy::testing::kNS;

class BackendProxyTest : public testing::BackendProxyFixture {
 protected:
  // Collects every Set-Cookie value of the recorded reply in the order written, so tests can
  // compare the full list, including the expiring route cookie.
  std::vector<std::string> setCookies(const Recorder& w) { return w.result().values("Set-Cookie"); }

  testing::TempDir dir;
};

// Before a password is set, only the root path serves the HTML setup page. Any other path answers
// 503, and so does the root after setup; with a JSON Accept header both give the no-backend JSON,
// because no backend exists yet.
TEST_F(BackendProxyTest, SetupPageOnlyAtRootBeforeSetup) {
  Recorder root = serve(makeRequest("GET", "/"));
  EXPECT_EQ(root.code, 503);
  EXPECT_NE(root.body.find("还没有初始化管理密码"), std::string::npos);
  Recorder other = serve(makeRequest("GET", "/x", {{"Accept", "application/json"}}));
  EXPECT_EQ(other.code, 503);
  EXPECT_EQ(parseFirstJSON(other.body)->dump(), R"({"code":503,"msg":"未配置可用后端"})");

  setPassword();
  Recorder after = serve(makeRequest("GET", "/", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(after.body)->dump(), R"({"code":503,"msg":"未配置可用后端"})");
}

// app is marked default, so plain paths go to app even though the request carries a route cookie
// naming other.
TEST_F(BackendProxyTest, DefaultBackendGetsMappedPathAndFilteredRequest) {
  setPassword();
  Backend app = tcpBackend("app", "127.0.0.1:9001", "/app");
  // Header names to strip are matched after trimming and without regard to case, and a blank entry
  // is skipped, so " x-secret " still removes X-Secret.
  app.StripRequestHeaders = {" x-secret ", ""};
  Backend other = tcpBackend("other", "127.0.0.1:9002");
  // othersid is other's login cookie and must not reach app. The proxy's route, auth and
  // admin-session cookies are dropped as well, leaving only keep=1.
  other.AuthCookies.assign({"othersid"});
  app.IsDefault = true;
  testing::putBackends(*store, {app, other});

  Recorder w = serve(makeRequest("GET", "/x?q=1",
                                 {{"Cookie", std::string(kNS) + "proxy_backend=other; proxy_backend=x; keep=1; "
                                                                "othersid=2; proxy_auth_app=t; " +
                                                 kNS + "proxy_admin_session_http=s"},
                                  {"X-Secret", "1"},
                                  {"X-Other", "2"}}));
  ASSERT_EQ(fwd->calls, 1);
  const http::ProxyRequest& up = *fwd->sent;
  EXPECT_EQ(up.url.scheme, "http");
  EXPECT_EQ(up.url.host, "127.0.0.1:9001");
  // The base path /app is put in front of the request path: /x?q=1 becomes /app/x?q=1.
  EXPECT_EQ(up.url.requestURI(), "/app/x?q=1");
  // The upstream Host stays the client's host, not the backend address.
  EXPECT_EQ(up.host, "vorna.test:8080");
  EXPECT_EQ(up.header.get("Cookie"), "keep=1");
  EXPECT_FALSE(up.header.has("X-Secret"));
  EXPECT_EQ(up.header.get("X-Other"), "2");
  // Entry switching is off: every reply expires the route cookie.
  EXPECT_EQ(setCookies(w), std::vector<std::string>{std::string(kNS) + "proxy_backend=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});

  // / maps to /app/, while a path that already starts with the base path is not prefixed a second
  // time.
  serve(makeRequest("GET", "/"));
  EXPECT_EQ(fwd->sent->url.requestURI(), "/app/");
  serve(makeRequest("GET", "/app/y"));
  EXPECT_EQ(fwd->sent->url.requestURI(), "/app/y");
}

// A bearer token that is one of this program's link sessions is removed from Authorization,
// whatever the case or spacing of the scheme word, while any other credential passes through. The
// program's session cookies, including a namespaced one, and its share and basic-login cookies
// never reach the backend; only app=1 is sent.
TEST_F(BackendProxyTest, OwnSessionsAndCookiesNeverReachTheBackend) {
  setPassword();
  Backend app = tcpBackend("app", "127.0.0.1:9001");
  app.IsDefault = true;
  testing::putBackends(*store, {app});
  auto link = server->sessions().CreateKind(core::kSessionKindLink);
  ASSERT_TRUE(link);
  struct Case {
    std::string authorization, wantAuthorization;
  } cases[] = {
      {"Bearer " + *link, ""},
      {"bearer  " + *link, ""},
      {"Bearer backend-own-token", "Bearer backend-own-token"},
      {"Basic dXNlcjpwdw==", "Basic dXNlcjpwdw=="},
  };
  for (const auto& c : cases) {
    serve(makeRequest("GET", "/x",
                      {{"Authorization", c.authorization},
                       {"Cookie", "proxy_remote_session=t; proxy_admin_session=s; share_auth_ab=1; proxy_basic_app=2; "
                                  "vorna_i_p9090__proxy_remote_session=3; app=1"}}));
    EXPECT_EQ(fwd->sent->header.get("Authorization"), c.wantAuthorization) << c.authorization;
    EXPECT_EQ(fwd->sent->header.get("Cookie"), "app=1");
  }
}

// /app/a%2Fb already carries the base path, so it is sent still escaped. /a%2Fb has to be mapped,
// and the mapped path is sent decoded, with %2F turned into a slash.
TEST_F(BackendProxyTest, EscapedPathKeptOnlyWhenMappingLeavesItUnchanged) {
  setPassword();
  testing::putBackends(*store, {tcpBackend("app", "127.0.0.1:9001", "/app")});
  serve(makeRequest("GET", "/app/a%2Fb"));
  EXPECT_EQ(fwd->sent->url.requestURI(), "/app/a%2Fb");
  serve(makeRequest("GET", "/a%2Fb"));
  EXPECT_EQ(fwd->sent->url.requestURI(), "/app/a/b");
}

// With entry switching on, /@app/<id> answers 302 without forwarding. It sets the route cookie for
// 2592000 s (30 days) and expires the login cookies of every other backend, both plain and
// namespaced (po_b__sid), plus c's token cookie. It then redirects to the backend's base path with
// _app and a t taken from the fake clock in nanoseconds.
TEST_F(BackendProxyTest, EntrySwitchSetsRouteCookieExpiresOthersAndRedirects) {
  setPassword();
  ASSERT_TRUE(proxy::setAllowSwitchEntry(*store, true));
  Backend nas = tcpBackend("nas", "127.0.0.1:9001", "/app");
  Backend b = tcpBackend("b", "127.0.0.1:9002");
  // The blank name " " is skipped, so sid is the only login cookie expired for b.
  b.AuthCookies.assign({"sid", " "});
  b.CookieNamespace = true;
  Backend c = tcpBackend("c", "127.0.0.1:9003");
  // A token login path gives c a token cookie in the program's namespace. Because the request came
  // over HTTPS, that cookie is expired with Secure and SameSite=None.
  c.AuthTokenPath = "/api/login";
  testing::putBackends(*store, {nas, b, c});

  http::Request req = makeRequest("GET", "/@app/nas", {{"X-Forwarded-Proto", "https"}});
  Recorder w = serve(req);
  EXPECT_EQ(w.code, 302);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(w.result().get("Location"), "/app?_app=nas&t=" + std::to_string(ns));
  EXPECT_EQ(setCookies(w), (std::vector<std::string>{
                               std::string(kNS) + "proxy_backend=nas; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax",
                               "sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                               "po_b__sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                               std::string(kNS) + "proxy_auth_c=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=None",
                           }));
  EXPECT_EQ(fwd->calls, 0);

  // The cookie now selects nas for plain paths.
  serve(makeRequest("GET", "/", {{"Cookie", std::string(kNS) + "proxy_backend=nas"}}));
  EXPECT_EQ(fwd->sent->url.host, "127.0.0.1:9001");
  EXPECT_EQ(fwd->sent->url.requestURI(), "/app/");

  // A backend without base path is switched to with "/".
  Recorder toB = serve(makeRequest("GET", "/@app/b"));
  EXPECT_EQ(toB.result().get("Location").substr(0, 10), "/?_app=b&t");
}

// With switching off, /@app/<id> selects nothing: it only expires the route cookie and redirects
// to /.
TEST_F(BackendProxyTest, EntrySwitchOffOnlyExpiresAndRedirectsHome) {
  setPassword();
  testing::putBackends(*store, {tcpBackend("nas", "127.0.0.1:9001")});
  Recorder w = serve(makeRequest("GET", "/@app/nas"));
  EXPECT_EQ(w.code, 302);
  EXPECT_EQ(w.result().get("Location"), "/");
  EXPECT_EQ(setCookies(w), std::vector<std::string>{std::string(kNS) + "proxy_backend=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
  // Over HTTPS the expiring cookie is Secure (the one a switch sets never is).
  Recorder secure = serve(makeRequest("GET", "/@app/nas", {{"X-Forwarded-Proto", "https"}}));
  EXPECT_EQ(setCookies(secure),
            std::vector<std::string>{std::string(kNS) + "proxy_backend=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
}

// Any remainder after /@app/ that does not name exactly one enabled backend gets a 404 page that
// echoes the remainder. That covers an empty remainder, a nested path, a trailing slash, an
// unknown id and a disabled one. JSON clients get a JSON 404, and nothing is forwarded.
TEST_F(BackendProxyTest, UnusableEntriesAnswer404WithTheirRemainder) {
  setPassword();
  ASSERT_TRUE(proxy::setAllowSwitchEntry(*store, true));
  Backend off = tcpBackend("off", "127.0.0.1:9001");
  off.Enabled = false;
  testing::putBackends(*store, {tcpBackend("nas", "127.0.0.1:9001"), off});
  for (std::string rest : {"", "a/b", "nas/", "unknown", "off"}) {
    Recorder w = serve(makeRequest("GET", "/@app/" + rest));
    EXPECT_EQ(w.code, 404) << rest;
    EXPECT_NE(w.body.find("这个入口暂时无法访问"), std::string::npos);
    EXPECT_NE(w.body.find("入口标识：" + rest + "</"), std::string::npos) << w.body;
  }
  Recorder j = serve(makeRequest("GET", "/@app/a/b", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":404,"msg":"后端不存在或已禁用"})");
  EXPECT_EQ(fwd->calls, 0);
}

// A route cookie naming a disabled backend is ignored: the request goes to the default backend,
// and the cookie is left as it is, with no Set-Cookie.
TEST_F(BackendProxyTest, RouteCookieToDisabledBackendFallsThroughUntouched) {
  setPassword();
  ASSERT_TRUE(proxy::setAllowSwitchEntry(*store, true));
  Backend off = tcpBackend("off", "127.0.0.1:9002");
  off.Enabled = false;
  testing::putBackends(*store, {tcpBackend("def", "127.0.0.1:9001"), off});
  Recorder w = serve(makeRequest("GET", "/p", {{"Cookie", std::string(kNS) + "proxy_backend=off"}}));
  EXPECT_EQ(fwd->sent->url.host, "127.0.0.1:9001");
  EXPECT_TRUE(setCookies(w).empty());
}

// A forwarding error becomes a 502 page naming the backend's display name, or a JSON 502 for JSON
// clients. It also writes a log line with the path, the backend address and the error text.
TEST_F(BackendProxyTest, UnreachableBackendAnswers502AndLogs) {
  setPassword();
  Backend nas = tcpBackend("nas", "127.0.0.1:1");
  nas.Name = "NAS";
  testing::putBackends(*store, {nas});
  fwd->error = Error("dial tcp 127.0.0.1:1: connect: connection refused");
  log::ScopedCapture logs;
  Recorder page = serve(makeRequest("GET", "/x"));
  EXPECT_EQ(page.code, 502);
  EXPECT_NE(page.body.find("后端服务暂时不可用"), std::string::npos);
  EXPECT_NE(page.body.find("无法连接到后端服务「NAS」"), std::string::npos);
  EXPECT_TRUE(logs.contains("代理错误 [/x -> 127.0.0.1:1]: dial tcp 127.0.0.1:1: connect: connection refused"))
      << logs.text();
  Recorder j = serve(makeRequest("GET", "/x", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":502,"msg":"后端服务不可用: NAS"})");
}

// An unknown type, or an address that fails to parse, is answered as a 502 configuration error
// before any forwarding, and it is not logged as a proxy error.
TEST_F(BackendProxyTest, BadTypeOrAddressAnswersConfigurationPageWithoutForwarding) {
  setPassword();
  Backend pipe = tcpBackend("p", "127.0.0.1:9001");
  pipe.Type = "pipe";
  testing::putBackends(*store, {pipe});
  log::ScopedCapture logs;
  Recorder w = serve(makeRequest("GET", "/", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(w.body)->dump(), R"({"code":502,"msg":"未知后端类型"})");
  Recorder page = serve(makeRequest("GET", "/"));
  EXPECT_NE(page.body.find("后端类型配置不正确"), std::string::npos);

  // Each address breaks a different part: a non-numeric port, a space in the host, an unclosed
  // IPv6 bracket, text after the bracket, and a letter in the port.
  for (const char* bad : {"127.0.0.1:port", "a b:80", "[::1:80", "[::1]x:80", "host:8o"}) {
    testing::putBackends(*store, {tcpBackend("p", bad)});
    Recorder addr = serve(makeRequest("GET", "/", {{"Accept", "application/json"}}));
    EXPECT_EQ(parseFirstJSON(addr.body)->dump(), R"({"code":502,"msg":"后端地址解析失败"})") << bad;
  }
  EXPECT_EQ(fwd->calls, 0);
  EXPECT_FALSE(logs.contains("代理错误"));
}

// A rewritten backend record takes effect on the very next request. The address and scheme change,
// an unparsable address is refused without forwarding, and switching back recovers. An empty
// scheme means http.
TEST_F(BackendProxyTest, AChangedAddressOrSchemeIsUsedFromTheNextRequest) {
  setPassword();
  struct Step {
    const char* address;
    const char* scheme;
    const char* wantHost;  // nullptr: refused as unparsable
  };
  int forwarded = 0;
  for (const Step& s : std::initializer_list<Step>{{"127.0.0.1:9001", "", "127.0.0.1:9001"},
                                                   {"127.0.0.1:9002", "", "127.0.0.1:9002"},
                                                   {"host:8o", "", nullptr},
                                                   {"127.0.0.1:9002", "", "127.0.0.1:9002"},
                                                   {"127.0.0.1:9002", "https", "127.0.0.1:9002"},
                                                   {"127.0.0.1:9002", "", "127.0.0.1:9002"}}) {
    Backend b = tcpBackend("b", s.address);
    b.Scheme = s.scheme;
    testing::putBackends(*store, {b});
    Recorder w = serve(makeRequest("GET", "/x", {{"Accept", "application/json"}}));
    if (!s.wantHost) {
      EXPECT_EQ(parseFirstJSON(w.body)->dump(), R"({"code":502,"msg":"后端地址解析失败"})") << s.address;
      continue;
    }
    // forwarded counts only the steps that reach the forwarder, so a refused step must leave the
    // call count unchanged.
    ASSERT_EQ(fwd->calls, ++forwarded) << s.address;
    EXPECT_EQ(fwd->target.host, s.wantHost);
    EXPECT_EQ(fwd->target.scheme, *s.scheme ? s.scheme : "http") << s.address << " " << s.scheme;
  }
}

// A unix backend is reached through its socket path; the upstream URL uses the http scheme with
// host "unix" and keeps the path and query unchanged.
TEST_F(BackendProxyTest, UnixBackendTargetsItsSocket) {
  setPassword();
  Backend u = tcpBackend("u", "/run/app.sock");
  u.Type = "unix";
  testing::putBackends(*store, {u});
  serve(makeRequest("GET", "/v?x=1"));
  EXPECT_EQ(fwd->target.kind, UpstreamTarget::Kind::kUnix);
  EXPECT_EQ(fwd->target.socketPath, "/run/app.sock");
  EXPECT_EQ(fwd->sent->url.scheme, "http");
  EXPECT_EQ(fwd->sent->url.host, "unix");
  EXPECT_EQ(fwd->sent->url.requestURI(), "/v?x=1");
}

// The backend address is only stored and rewritten as text: the fake forwarder
// answers, nothing is dialled.
TEST_F(BackendProxyTest, ResponseRewritingReachesTheClient) {
  // The backend's redirect to its own address is rewritten to the client's public host and port.
  // X-Frame-Options is dropped because AllowIframe is set. The backend's Set-Cookie is renamed
  // into the po_a__ namespace with Path reset to / and Domain removed. The namespaced request
  // cookie po_a__sid is sent upstream as sid in place of the plain sid.
  setPassword();
  Backend a = tcpBackend("a", "192.168.1.5:8080");
  a.CookieNamespace = true;
  a.AllowIframe = true;
  testing::putBackends(*store, {a});
  fwd->reply.status = 302;
  fwd->reply.header.add("Set-Cookie", "sid=1; Path=/x; Domain=192.168.1.5");
  fwd->reply.header.add("Location", "http://192.168.1.5:8080/login");
  fwd->reply.header.add("X-Frame-Options", "DENY");
  Recorder w = serve(makeRequest("GET", "/", {{"Cookie", "sid=plain; po_a__sid=ns"}}, "public.example:8443"));
  EXPECT_EQ(fwd->sent->header.get("Cookie"), "sid=ns");
  EXPECT_EQ(w.code, 302);
  EXPECT_EQ(w.result().get("Location"), "http://public.example:8443/login");
  EXPECT_FALSE(w.result().has("X-Frame-Options"));
  auto cookies = setCookies(w);
  ASSERT_EQ(cookies.size(), 2u);  // the expiring route cookie, then the backend's own
  EXPECT_EQ(cookies[1], "po_a__sid=1; Path=/");
}

class DomainRouterTest : public BackendProxyTest {
 protected:
  // Builds a fresh domainRouter around the counting inner handler, which answers 299, and runs one
  // request through it.
  Recorder route(http::Request r) {
    Recorder w;
    // Reset on each call, so after every route inner is 0 (proxied) or 1 (handed on).
    inner = 0;
    auto h = proxy->domainRouter([this](http::ResponseWriter& w2, http::Request&) {
      ++inner;
      w2.writeHeader(299);
    });
    h(w, r);
    return w;
  }
  int inner = 0;
};

// A Host bound to a backend goes to that backend whatever its case, trailing dot or port, ahead of
// the route cookie. Reserved paths still go to the inner handler, while lookalikes such as /@appx
// and /application are forwarded. Unbound or malformed hosts fall through to the inner handler,
// and so does a bound backend once it is disabled.
TEST_F(DomainRouterTest, BoundHostGoesToItsBackendExceptReservedPaths) {
  setPassword();
  ASSERT_TRUE(proxy::setAllowSwitchEntry(*store, true));
  Backend bound = tcpBackend("bound", "127.0.0.1:9005");
  bound.Domains = {"example.com"};
  testing::putBackends(*store, {tcpBackend("other", "127.0.0.1:9001"), bound});

  for (const char* host : {"EXAMPLE.com.:8080", "example.com", "Example.Com"}) {
    route(makeRequest("GET", "/", {{"Cookie", std::string(kNS) + "proxy_backend=other"}}, host));
    EXPECT_EQ(inner, 0) << host;
    EXPECT_EQ(fwd->sent->url.host, "127.0.0.1:9005") << host;
  }
  for (const char* p : {"/@admin/", "/@vorna/auth-bridge.js", "/@share/x", "/@app/other", "/apps", "/cgi/x"}) {
    route(makeRequest("GET", p, {}, "example.com"));
    EXPECT_EQ(inner, 1) << p;
  }
  for (const char* p : {"/@share", "/@appx", "/application"}) {
    fwd->calls = 0;
    route(makeRequest("GET", p, {}, "example.com"));
    EXPECT_EQ(fwd->calls, 1) << p;
  }
  route(makeRequest("GET", "/", {}, "other.example"));
  EXPECT_EQ(inner, 1);
  route(makeRequest("GET", "/", {}, "bad host/"));
  EXPECT_EQ(inner, 1);

  bound.Enabled = false;
  testing::putBackends(*store, {tcpBackend("other", "127.0.0.1:9001"), bound});
  route(makeRequest("GET", "/", {}, "example.com"));
  EXPECT_EQ(inner, 1);
}

// Dot segments are resolved before the base path is joined, so ../ cannot climb above /app: each
// path ends up as /app/etc.
TEST_F(DomainRouterTest, DotSegmentsNeverLeaveTheBoundBackendsBasePath) {
  setPassword();
  Backend bound = tcpBackend("bound", "127.0.0.1:9005", "/app");
  bound.Domains = {"example.com"};
  testing::putBackends(*store, {bound});
  for (const char* p : {"/../etc", "/x/../../etc", "/./../etc"}) {
    route(makeRequest("GET", p, {}, "example.com"));
    EXPECT_EQ(fwd->sent->url.path, "/app/etc") << p;
  }
}

// Saving normalises domains: lower case, trailing dot dropped, blanks and duplicates removed, and
// a Unicode name stored in its ASCII form. A request Host in any of these spellings matches. A
// domain carrying a scheme is refused, and a domain already bound to a, in any case, is reported
// as a conflict.
TEST_F(DomainRouterTest, SavedDomainsAreNormalisedAndRoutedInAnySpelling) {
  setPassword();
  Backend a = tcpBackend("a", "127.0.0.1:9005");
  a.Domains = {"Example.COM.", "example.com", " ", "测试.example"};
  ASSERT_TRUE(upsertBackend(*store, a));
  EXPECT_EQ(findBackend(*store->snapshot(), "a")->Domains, (std::vector<std::string>{"example.com", "xn--0zwm56d.example"}));
  for (const char* host : {"EXAMPLE.com.:8080", "xn--0zwm56d.example", "测试.example:80"}) {
    route(makeRequest("GET", "/x", {}, host));
    EXPECT_EQ(inner, 0) << host;
    EXPECT_EQ(fwd->sent->url.host, "127.0.0.1:9005") << host;
  }

  Backend b = tcpBackend("b", "127.0.0.1:9006");
  b.Domains = {"https://example.org"};
  auto st = upsertBackend(*store, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "第 1 个绑定域名无效: 只能填写域名，不能包含协议、路径、查询参数或账号信息");
  b.Domains = {"EXAMPLE.com"};
  st = upsertBackend(*store, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "域名 example.com 已绑定到服务路由条目 a");
}

// Reserved paths match either exactly or as a prefix followed by a further segment. /@auth is
// reserved only with a further segment, bare /@share and /@app are not reserved, and lookalikes
// such as /application or /@webx are not either.
TEST(IsReservedDomainPath, ExactAndPrefixForms) {
  for (const char* p : {"/app", "/cgi", "/@web", "/apps", "/@admin", "/@vorna", "/@admin/x", "/@auth/a", "/app/x"})
    EXPECT_TRUE(isReservedDomainPath(p)) << p;
  for (const char* p : {"/", "/@share", "/@auth", "/@app", "/application", "/@webx"})
    EXPECT_FALSE(isReservedDomainPath(p)) << p;
}

}  // namespace
}  // namespace vorna::proxy
