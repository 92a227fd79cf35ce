/*
 * Tests the cookie and header rewriting: which request cookies reach a backend, how Set-Cookie and
 * Location headers are rewritten for the browser, which X-Forwarded-Proto values count, and how
 * frame blockers and event-stream headers are handled. Each test builds headers by hand, runs one
 * rewrite function and compares the resulting header values.
 */
#include "proxy/rewrite.h"

#include <gtest/gtest.h>

#include "proxy/test_util.h"

namespace vorna::proxy {
namespace {

using testing::makeRequest;

// Addresses here are only parsed and rewritten as text, never dialled.
Backend backend(const std::string& id, bool ns = false) {
  Backend b = testing::tcpBackend(id, "192.168.1.5:8080");
  b.CookieNamespace = ns;
  return b;
}

std::string cookieAfter(const std::string& cookie, const Backend& b,
                        std::vector<std::string> prefixes = {"po_a__"}, std::set<std::string> logins = {}) {
  http::Request r = makeRequest("GET", "/", {{"Cookie", cookie}});
  rewriteRequestCookies(r.header, prefixes, logins, b);
  return r.header.has("Cookie") ? r.header.get("Cookie") : "<none>";
}

TEST(RewriteRequestCookies, NamespacedCookieWinsForItsBackendOnly) {
  Backend a = backend("a", true), b = backend("b");
  // Order does not matter for namespaced backend a; for plain backend b, po_a__sid belongs to
  // another backend and is withheld.
  EXPECT_EQ(cookieAfter("sid=plain; po_a__sid=ns", a), "sid=ns");
  EXPECT_EQ(cookieAfter("po_a__sid=ns; sid=plain", a), "sid=ns");
  EXPECT_EQ(cookieAfter("sid=plain; po_a__sid=ns", b), "sid=plain");
}

TEST(RewriteRequestCookies, ProgramCookiesNeverReachABackend) {
  Backend b = backend("b");
  // Only keep survives; every other name here is treated as a program cookie.
  EXPECT_EQ(cookieAfter("proxy_auth_x=1; proxy_backend=b; vorna_i_p80__proxy_admin_session_http=t; "
                        "proxy_admin_session=s; keep=1",
                        b),
            "keep=1");
  // When the only cookie is dropped, the header goes away entirely.
  EXPECT_EQ(cookieAfter("vorna_i_p80__x=1", b), "<none>");
}

TEST(RewriteRequestCookies, OtherBackendsLoginCookiesWithheldButOwnNamespacedPassed) {
  Backend a = backend("a", true);
  // token is another backend's login cookie and is withheld, while the own namespaced po_a__token
  // is passed on as token.
  EXPECT_EQ(cookieAfter("token=x; other=1", a, {"po_a__"}, {"token"}), "other=1");
  EXPECT_EQ(cookieAfter("token=x; po_a__token=mine", a, {"po_a__"}, {"token"}), "token=mine");
}

TEST(RewriteRequestCookies, QuotesDroppedInvalidDroppedFirstWins) {
  Backend b = backend("b");
  // Quotes are dropped, the unparsable and the nameless pair vanish, and the first a wins over
  // a=2.
  EXPECT_EQ(cookieAfter("a=\"q\"; bad=\\x; a=2; =x; c=3", b), "a=q; c=3");
  http::Request r = makeRequest("GET", "/");
  // A request without any Cookie header gets none added.
  rewriteRequestCookies(r.header, {}, {}, b);
  EXPECT_FALSE(r.header.has("Cookie"));
}

TEST(RemoveRequestCookie, ReserialisesIntoOneHeader) {
  http::Request r = makeRequest("GET", "/", {{"Cookie", "a=1; b=2"}, {"Cookie", "proxy_auth_z=3; c=\"4\""}});
  removeRequestCookiesByPrefix(r.header, "proxy_auth_");
  // Two Cookie headers merge into one line after the proxy_auth_ cookie is removed, with c's
  // quotes gone.
  EXPECT_EQ(r.header.values("Cookie"), std::vector<std::string>{"a=1; b=2; c=4"});
  removeRequestCookie(r.header, "b");
  EXPECT_EQ(r.header.get("Cookie"), "a=1; c=4");
  removeRequestCookie(r.header, "a");
  removeRequestCookie(r.header, "c");
  EXPECT_FALSE(r.header.has("Cookie"));
}

TEST(NormalizedHeaderNames, TrimsCanonicalisesDedupes) {
  // The name containing a space is kept as given rather than rejected.
  EXPECT_EQ(normalizedHeaderNames({" x-auth-token ", "", "AUTHORIZATION", "x-AUTH-token", "bad name"}),
            (std::vector<std::string>{"X-Auth-Token", "Authorization", "bad name"}));
  EXPECT_TRUE(normalizedHeaderNames({" ", ""}).empty());
}

TEST(RewriteSetCookies, NamespacedBackendGetsPrefixRootPathNoDomain) {
  http::Header h;
  h.add("Set-Cookie", "sid=1; Path=/x; Domain=192.168.1.5");
  http::Request client = makeRequest("GET", "/");
  rewriteSetCookies(h, client, backend("a", true));
  // The prefix is added, Domain removed and Path forced to "/".
  EXPECT_EQ(h.values("Set-Cookie"), std::vector<std::string>{"po_a__sid=1; Path=/"});
}

TEST(RewriteSetCookies, OwnCookieNamesAreDropped) {
  http::Header h;
  // Every line but keep names a program cookie for plain backend b, including one with spaces
  // around its name.
  for (const char* line : {"proxy_admin_session_http=x; Path=/", "vorna_i_p8080__proxy_admin_session_https=x",
                           "vorna_i_p8080__proxy_remote_session=t", "proxy_backend=other", "po_nas__sid=1",
                           "proxy_auth_other=tok", "proxy_basic_other=1", "share_auth_0123456789abcdef=1",
                           " proxy_remote_session =x; Expires=garbage", "keep=1"})
    h.add("Set-Cookie", line);
  http::Request client = makeRequest("GET", "/");
  http::Header plain = h;
  rewriteSetCookies(plain, client, backend("b"));
  EXPECT_EQ(plain.values("Set-Cookie"), std::vector<std::string>{"keep=1"});
  // In a backend's own namespace every name is its own.
  http::Header spaced;
  spaced.add("Set-Cookie", "proxy_backend=1");
  rewriteSetCookies(spaced, client, backend("a", true));
  // For namespaced backend a the same kind of name is allowed, because it lands under po_a__.
  EXPECT_EQ(spaced.values("Set-Cookie"), std::vector<std::string>{"po_a__proxy_backend=1; Path=/"});
}

TEST(RewriteSetCookies, SecureFollowsClientAndSameSiteNoneBecomesLaxOnHTTP) {
  http::Header h;
  h.add("Set-Cookie", "a=1; Path=/p; Secure; SameSite=None; Priority=High");
  h.add("Set-Cookie", "b=\xe4\xb8\xad; Path=/");  // non-ASCII value: passes unchanged
  http::Request plain = makeRequest("GET", "/");
  http::Header h1 = h;
  rewriteSetCookies(h1, plain, backend("b"));
  // On plain HTTP Secure is removed and SameSite=None turns Lax; Priority is not written back, and
  // the non-ASCII line stays byte for byte.
  EXPECT_EQ(h1.values("Set-Cookie"),
            (std::vector<std::string>{"a=1; Path=/p; SameSite=Lax", "b=\xe4\xb8\xad; Path=/"}));

  http::Request secure = makeRequest("GET", "/", {{"X-Forwarded-Proto", "https"}});
  http::Header h2;
  h2.add("Set-Cookie", "a=1; HttpOnly; SameSite=None");
  rewriteSetCookies(h2, secure, backend("b"));
  // With X-Forwarded-Proto https the cookie gains Secure and keeps SameSite=None.
  EXPECT_EQ(h2.get("Set-Cookie"), "a=1; HttpOnly; Secure; SameSite=None");
}

TEST(RewriteUpstreamLocation, InternalAddressesBecomePublic) {
  Backend b = backend("nas");
  b.Address = "192.168.1.5:5000";
  http::URL target;
  target.scheme = "http";
  target.host = "192.168.1.5:5000";
  http::Request https = makeRequest("GET", "/", {}, "nas.example.com:8443");
  https.tls = true;
  http::Request local = makeRequest("GET", "/", {}, "127.0.0.1:19188");
  struct Case {
    const http::Request* client;
    const char *in, *want;
  } cases[] = {
      {&https, "http://127.0.0.1:5000/dav/", "https://nas.example.com:8443/dav/"},
      {&https, " http://user:pw@192.168.1.5:5000/a?b=1#f", "https://nas.example.com:8443/a?b=1#f"},
      {&https, "http://LOCALHOST/x", "https://nas.example.com:8443/x"},
      {&https, "http://[::1]:9/x", "https://nas.example.com:8443/x"},
      {&https, "https://other.example/x", "https://other.example/x"},
      {&https, "/relative", "/relative"},
      {&https, "http://nas.example.com/x", "http://nas.example.com/x"},
      {&local, "http://127.0.0.1:5000/x", "http://127.0.0.1:5000/x"},
      {&local, "http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteUpstreamLocation(c.in, *c.client, target, b), c.want) << c.in;
}

TEST(PublicRequestScheme, ForwardedProtoFirstElementElseConnection) {
  struct Case {
    const char* xfp;
    bool tls;
    const char* want;
  } cases[] = {
      {"https, http", false, "https"}, {" HTTP ", true, "http"}, {"ftp", true, "https"},
      {"ftp", false, "http"},          {"", false, "http"},       {"", true, "https"},
  };
  // The header is set only when xfp is non-empty; unknown schemes fall back to the tls flag.
  for (const auto& c : cases) {
    http::Request r = makeRequest("GET", "/");
    if (*c.xfp) r.header.set("X-Forwarded-Proto", c.xfp);
    r.tls = c.tls;
    EXPECT_EQ(publicRequestScheme(r), c.want) << c.xfp;
  }
}

TEST(RemoveFrameBlockers, DropsFrameAncestorsAndXFO) {
  http::Header h;
  h.add("X-Frame-Options", "DENY");
  h.add("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  h.add("Content-Security-Policy", "frame-ancestors 'self'");
  h.add("Content-Security-Policy-Report-Only", "frame-ancestors\t'none'; ;img-src *");
  removeFrameBlockers(h);
  EXPECT_FALSE(h.has("X-Frame-Options"));
  EXPECT_EQ(h.values("Content-Security-Policy"), std::vector<std::string>{"default-src 'self'"});
  // The policy holding only frame-ancestors is dropped entirely, and the empty segment in the
  // report-only value is removed.
  EXPECT_EQ(h.values("Content-Security-Policy-Report-Only"),
            std::vector<std::string>{"frame-ancestors\t'none'; img-src *"});
}

TEST(RewriteUpstreamResponse, AllowIframeAndEventStream) {
  Backend b = backend("b");
  http::URL target;
  target.scheme = "http";
  target.host = "192.168.1.5:8080";
  http::Request client = makeRequest("GET", "/");

  http::Header h;
  h.add("X-Frame-Options", "DENY");
  h.add("Content-Type", "Text/Event-Stream; charset=utf-8");
  rewriteUpstreamResponse(h, client, target, b);
  EXPECT_EQ(h.get("X-Frame-Options"), "DENY");  // framing not allowed for this backend
  // The mixed-case event-stream type still gets no-cache and unbuffered output.
  EXPECT_EQ(h.get("Cache-Control"), "no-cache");
  EXPECT_EQ(h.get("X-Accel-Buffering"), "no");

  b.AllowIframe = true;
  http::Header h2;
  h2.add("X-Frame-Options", "DENY");
  h2.add("Content-Type", "text/event-stream");
  h2.add("Cache-Control", "private");
  rewriteUpstreamResponse(h2, client, target, b);
  EXPECT_FALSE(h2.has("X-Frame-Options"));
  // An existing Cache-Control is kept, and X-Frame-Options goes once AllowIframe is set.
  EXPECT_EQ(h2.get("Cache-Control"), "private");
  EXPECT_EQ(h2.get("X-Accel-Buffering"), "no");
}

}  // namespace
}  // namespace vorna::proxy
