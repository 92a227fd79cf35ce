/*
 * Tests the authorization bridge piece by piece: the script handler, the rules that enable it, the
 * page-request check, restoring the header, where the tag goes, the policy checks and rewriting,
 * and the shape of the nonce. It then tests the whole injection on Page responses built in memory.
 * A fixed nonce "N" makes the expected tags and policies exact, and a failing nonce source shows
 * the cases where no nonce may be drawn.
 */
#include "proxy/addons/auth_bridge.h"

#include <gtest/gtest.h>

#include "proxy/test_util.h"

namespace vorna::proxy::addons {
namespace {

using proxy::testing::makeRequest;
using proxy::testing::Recorder;

// kTag is the tag without a nonce and kTagN the same tag with nonce "N", each exactly as
// insertProxyAuthBridgeScript writes it.
const std::string kTag = "\n<script data-vorna-auth-bridge src=\"/@vorna/auth-bridge.js\"></script>";
const std::string kTagN = "\n<script data-vorna-auth-bridge src=\"/@vorna/auth-bridge.js\" nonce=\"N\"></script>";

// A nonce source that always succeeds with n.
NonceFn fixedNonce(std::string n) {
  return [n] { return Result<std::string>(n); };
}

TEST(BridgeScript, ServedForGetAndHeadOnly) {
  Recorder get;
  auto r = makeRequest("GET", "/@vorna/auth-bridge.js");
  handleProxyAuthBridgeScript(get, r);
  EXPECT_EQ(get.code, 200);
  EXPECT_EQ(get.result().get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(get.result().get("Cache-Control"), "no-store");
  // Content-Length equals the script's size, for GET here and for HEAD below.
  EXPECT_EQ(get.result().get("Content-Length"), std::to_string(authBridgeScript().size()));
  EXPECT_EQ(get.body, authBridgeScript());
  EXPECT_NE(get.body.find("__vornaAuthorizationBridgeInstalled"), std::string::npos);
  EXPECT_NE(get.body.find("X-Vorna-Authorization"), std::string::npos);

  Recorder head;
  auto h = makeRequest("HEAD", "/@vorna/auth-bridge.js");
  handleProxyAuthBridgeScript(head, h);
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.result().get("Content-Length"), std::to_string(authBridgeScript().size()));
  EXPECT_TRUE(head.body.empty());

  Recorder post;
  auto p = makeRequest("POST", "/@vorna/auth-bridge.js");
  handleProxyAuthBridgeScript(post, p);
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.result().get("Allow"), "GET, HEAD");
  // The body is the error message followed by a newline.
  EXPECT_EQ(post.body, "method not allowed\n");
}

TEST(BridgeEnabled, OnlyWithoutOtherLoginAddons) {
  Backend b;
  // A default Backend has the bridge off.
  EXPECT_FALSE(proxyAuthorizationBridgeEnabled(b));
  b.AuthHeaderBridge = true;
  EXPECT_TRUE(proxyAuthorizationBridgeEnabled(b));
  // An unrelated or blank stripped header leaves the bridge on.
  b.StripRequestHeaders = {"x-other", " "};
  EXPECT_TRUE(proxyAuthorizationBridgeEnabled(b));

  Backend basic = b;
  basic.BasicAuth = true;
  EXPECT_FALSE(proxyAuthorizationBridgeEnabled(basic));
  Backend token = b;
  token.AuthTokenPath = "/login";
  EXPECT_FALSE(proxyAuthorizationBridgeEnabled(token));
  // A token path made only of spaces counts as no token path.
  token.AuthTokenPath = "  ";
  EXPECT_TRUE(proxyAuthorizationBridgeEnabled(token));
  Backend stripped = b;
  // The stripped name is matched after trimming and without case.
  stripped.StripRequestHeaders = {" authorization "};
  EXPECT_FALSE(proxyAuthorizationBridgeEnabled(stripped));
}

TEST(BridgeWantsHTML, NavigationsAndHTMLAccepts) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"GET", {{"Accept", "text/html,application/xhtml+xml;q=0.9"}}, true},
      {"HEAD", {{"Accept", "TEXT/HTML"}}, true},
      {"GET", {{"Accept", "application/xhtml+xml"}}, true},
      {"GET", {{"Sec-Fetch-Mode", " Navigate "}}, true},
      {"GET", {{"Accept", "application/json"}, {"Sec-Fetch-Mode", "cors"}}, false},
      {"GET", {}, false},
      {"POST", {{"Accept", "text/html"}, {"Sec-Fetch-Mode", "navigate"}}, false},
  };
  // The failure message names the method and the first header value, so a failing case can be
  // found.
  for (const auto& c : cases) {
    auto r = makeRequest(c.method, "/", c.headers);
    EXPECT_EQ(proxyRequestWantsHTML(r), c.want) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(BridgeRestore, BridgeHeaderBecomesAuthorization) {
  Backend on;
  on.AuthHeaderBridge = true;
  // The trimmed bridge value overrides the client's own Authorization.
  http::Header h{{"Authorization", "client"}, {"X-Vorna-Authorization", " Bearer t "}};
  restoreProxyAuthorizationBridge(h, on);
  EXPECT_EQ(h.get("Authorization"), "Bearer t");
  EXPECT_FALSE(h.has("X-Vorna-Authorization"));

  // A blank bridge value is removed and the client's Authorization is kept.
  http::Header blank{{"Authorization", "client"}, {"X-Vorna-Authorization", "  "}};
  restoreProxyAuthorizationBridge(blank, on);
  EXPECT_EQ(blank.get("Authorization"), "client");
  EXPECT_FALSE(blank.has("X-Vorna-Authorization"));

  Backend off;
  // With the bridge off, the bridge header reaches the backend unchanged and no Authorization is
  // added.
  http::Header passed{{"X-Vorna-Authorization", "x"}};
  restoreProxyAuthorizationBridge(passed, off);
  EXPECT_EQ(passed.get("X-Vorna-Authorization"), "x");
  EXPECT_FALSE(passed.has("Authorization"));
}

TEST(BridgeInsert, PlaceByPreference) {
  struct Case {
    std::string page;
    std::string want;
  } cases[] = {
      {"<!doctype html><HTML><Head lang=x><title>t</title></head><body></body>",
       "<!doctype html><HTML><Head lang=x>" + kTag + "<title>t</title></head><body></body>"},
      {"<header class=top>x</header><script>1</script>", "<header class=top>" + kTag + "x</header><script>1</script>"},
      {"<p>x</p><SCRIPT>1</SCRIPT><body>", "<p>x</p>" + kTag + "<SCRIPT>1</SCRIPT><body>"},
      {"<p>x</p><body>y", "<p>x</p>" + kTag + "<body>y"},
      {"<p>x</p></head>y", "<p>x</p>" + kTag + "</head>y"},
      {"<p>fragment</p>", kTag + "<p>fragment</p>"},
      {"<head", "<head" /* no ">" after <head: falls through to the start */},
  };
  // The last case has no ">" after "<head" and no other landmark, so the tag goes at position 0.
  cases[6].want = kTag + "<head";
  // An empty nonce gives the tag without a nonce attribute.
  for (const auto& c : cases) EXPECT_EQ(insertProxyAuthBridgeScript(c.page, ""), c.want) << c.page;
  EXPECT_EQ(insertProxyAuthBridgeScript("<head>", "N"), "<head>" + kTagN);
}

TEST(BridgeCSP, RestrictsScripts) {
  EXPECT_TRUE(proxyCSPRestrictsScripts("default-src 'self'"));
  EXPECT_TRUE(proxyCSPRestrictsScripts("img-src *;  SCRIPT-SRC 'self'"));
  EXPECT_TRUE(proxyCSPRestrictsScripts("script-src-elem 'self'"));
  // frame-ancestors 'none' does not count; only the script directives and default-src do.
  EXPECT_FALSE(proxyCSPRestrictsScripts("img-src *; frame-ancestors 'none'"));
  // script-src-attr covers inline attributes, not elements, so on its own it does not count.
  EXPECT_FALSE(proxyCSPRestrictsScripts("script-src-attr 'none'"));
  EXPECT_FALSE(proxyCSPRestrictsScripts(""));
}

TEST(BridgeCSP, RewriteForNonce) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'nonce-N'"},
      {"default-src 'self' https://cdn.test", "default-src 'self' https://cdn.test; script-src 'self' https://cdn.test 'nonce-N'"},
      {"default-src 'none'", "default-src 'none'; script-src 'nonce-N'"},
      {"default-src 'NONE' 'self'", "default-src 'NONE' 'self'; script-src 'self' 'nonce-N'"},
      {"script-src 'self'; script-src-elem 'self'", "script-src 'self'; script-src-elem 'self' 'nonce-N'"},
      {" Script-Src  'self' ;; img-src *;", "Script-Src  'self' 'nonce-N'; img-src *"},
      {"img-src *", "img-src *; script-src 'nonce-N'"},
  };
  // The cases cover default-src copied into a new script-src, 'none' dropped in any case,
  // script-src-elem preferred over script-src, blank directives removed with whitespace trimmed,
  // and a lone script-src added when no source can be copied.
  for (const auto& c : cases) EXPECT_EQ(rewriteProxyCSPForNonce(c.in, "N"), c.want) << c.in;
}

TEST(BridgeCSP, PrepareRewritesBothHeadersOrNothing) {
  // No policy restricts scripts, so the nonce is empty and the header is unchanged.
  http::Header none{{"Content-Security-Policy", "img-src *"}};
  auto n = prepareProxyAuthBridgeCSP(none, fixedNonce("N"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "");
  EXPECT_EQ(none.get("Content-Security-Policy"), "img-src *");

  // Two enforced values and one report-only value: each is rewritten in order, including the
  // "img-src *" value, which does not restrict scripts.
  http::Header both;
  both.add("Content-Security-Policy", "img-src *");
  both.add("Content-Security-Policy", "default-src 'self'");
  both.add("Content-Security-Policy-Report-Only", "script-src 'none'");
  n = prepareProxyAuthBridgeCSP(both, fixedNonce("N"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "N");
  EXPECT_EQ(both.values("Content-Security-Policy"),
            (std::vector<std::string>{"img-src *; script-src 'nonce-N'", "default-src 'self'; script-src 'self' 'nonce-N'"}));
  EXPECT_EQ(both.get("Content-Security-Policy-Report-Only"), "script-src 'none' 'nonce-N'");

  // A failing nonce source returns an error and leaves the policy as it was.
  http::Header failing{{"Content-Security-Policy", "default-src 'self'"}};
  EXPECT_FALSE(prepareProxyAuthBridgeCSP(failing, [] { return Result<std::string>(fail("no entropy")); }));
  EXPECT_EQ(failing.get("Content-Security-Policy"), "default-src 'self'");
}

TEST(BridgeNonce, UrlSafeBase64Of18Bytes) {
  auto a = newBridgeNonce();
  auto b = newBridgeNonce();
  ASSERT_TRUE(a && b);
  // 18 random bytes give 24 characters from the URL-safe alphabet, and two draws differ.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// A response of a page as the proxy's hook sees it.
struct Page {
  // By default a small HTML page, with each validator and digest header that injection removes.
  int status = 200;
  http::Header header{{"Content-Type", "text/html; charset=utf-8"},
                      {"ETag", "\"1\""},
                      {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-MD5", "x"},
                      {"Digest", "sha-256=x"}};
  std::string body = "<html><head><title>t</title></head><body>hi</body></html>";
};

std::unique_ptr<http::ProxyResponse> respond(const Page& p) {
  auto resp = std::make_unique<http::ProxyResponse>();
  resp->status = p.status;
  resp->header = p.header;
  // The body is set as a replacement body, which the injection accepts in the same way as a
  // stream.
  resp->replaceBody(p.body);
  return resp;
}

// Reads up to 16 MiB, twice kBridgePageLimit, so oversized pages come back whole.
std::string bodyOf(http::ProxyResponse& resp) { return *resp.readBody(1 << 24); }

TEST(BridgeInject, InjectsWithNonceAndFixesHeaders) {
  Page p;
  p.header.add("Content-Security-Policy", "default-src 'self'");
  auto resp = respond(p);
  // The tag with nonce "N" lands right after "<head>", and the new script-src copies 'self' from
  // default-src.
  ASSERT_TRUE(injectProxyAuthorizationBridge(*resp, "GET", fixedNonce("N")));
  std::string want = "<html><head>" + kTagN + "<title>t</title></head><body>hi</body></html>";
  EXPECT_EQ(bodyOf(*resp), want);
  // Content-Length follows the new, longer body.
  EXPECT_EQ(resp->header.get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(resp->header.get("Content-Security-Policy"), "default-src 'self'; script-src 'self' 'nonce-N'");
  for (const char* gone : {"ETag", "Last-Modified", "Accept-Ranges", "Content-MD5", "Digest", "Content-Encoding"})
    EXPECT_FALSE(resp->header.has(gone)) << gone;
}

TEST(BridgeInject, WithoutPolicyNoNonce) {
  Page p;
  p.header.set("Content-Type", "application/xhtml+xml");
  p.header.set("Content-Encoding", " Identity ");
  auto resp = respond(p);
  resp->header.del("Content-Length");  // unknown length is examined too
  // There is no policy, so the failing nonce source is never called; " Identity " counts as no
  // encoding and is removed afterwards.
  ASSERT_TRUE(injectProxyAuthorizationBridge(*resp, "GET", [] { return Result<std::string>(fail("unused")); }));
  EXPECT_EQ(bodyOf(*resp), "<html><head>" + kTag + "<title>t</title></head><body>hi</body></html>");
  EXPECT_FALSE(resp->header.has("Content-Encoding"));
}

// Each case changes one thing about a good page and expects the body and every header exactly as
// before. The nonce source fails, so the "no nonce" case checks that a restricting policy with no
// nonce blocks the injection.
TEST(BridgeInject, PassesUntouched) {
  const Page good;
  struct Case {
    const char* name;
    std::function<void(Page&)> mutate;
    // Every case uses GET except "head", which uses HEAD.
    std::string method = "GET";
  } cases[] = {
      {"json", [](Page& p) { p.header.set("Content-Type", "application/json"); }},
      {"no type", [](Page& p) { p.header.del("Content-Type"); }},
      {"bad type", [](Page& p) { p.header.set("Content-Type", "text html"); }},
      {"gzip", [](Page& p) { p.header.set("Content-Encoding", "gzip"); }},
      {"marker", [](Page& p) { p.body = "<head><SCRIPT DATA-VORNA-AUTH-BRIDGE src=x></script>"; }},
      {"empty", [](Page& p) { p.body.clear(); }},
      {"oversized", [](Page& p) { p.body.assign(kBridgePageLimit + 1, 'a'); }},
      {"no nonce",
       [](Page& p) { p.header.set("Content-Security-Policy", "default-src 'self'"); }},
      {"head", [](Page&) {}, "HEAD"},
      {"not modified", [](Page& p) { p.status = 304; }},
  };
  for (const auto& c : cases) {
    Page p = good;
    c.mutate(p);
    auto resp = respond(p);
    // The snapshot is compared as name and value lists, so order and duplicate values count as
    // well.
    http::Header before = resp->header;
    auto st = injectProxyAuthorizationBridge(*resp, c.method, [] { return Result<std::string>(fail("no entropy")); });
    EXPECT_TRUE(st) << c.name;
    EXPECT_EQ(bodyOf(*resp), p.body) << c.name;
    std::vector<std::pair<std::string, std::vector<std::string>>> a, b;
    for (const auto& e : before) a.emplace_back(e.name, e.values);
    for (const auto& e : resp->header) b.emplace_back(e.name, e.values);
    EXPECT_EQ(a, b) << c.name;
  }
}

TEST(BridgeInject, PageOfUnknownLengthOverTheLimitPassesUntouched) {
  // A chunked page turns out larger than the limit only while it is read:
  // it goes on whole and unchanged, never as an error.
  Page p;
  p.body.assign(kBridgePageLimit + 1, 'a');
  auto resp = respond(p);
  resp->header.del("Content-Length");
  // Without Content-Length the size check cannot stop the page; the buffered read goes over the
  // limit instead.
  auto st = injectProxyAuthorizationBridge(*resp, "GET", fixedNonce("N"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(bodyOf(*resp).size(), p.body.size());
  // A remaining ETag shows that the headers were not touched.
  EXPECT_TRUE(resp->header.has("ETag"));
}

}  // namespace
}  // namespace vorna::proxy::addons
