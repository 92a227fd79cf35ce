/*
 * Tests the address rule, URL and parent-origin parsing, the frame verdict and the JSON form as
 * pure functions, then runs the whole probe against one loopback server. ProbeTest gives each
 * probe a resolver that answers from names_ and routes the connection for each name to the
 * loopback server, or to a closed port for refused.test. Hosts that look public are therefore
 * dialled locally, while the address rule still judges what the resolver answered. The server's
 * handle method chooses each response from the Host header and the request target.
 */
#include "desktop/link_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "testing/loopback_server.h"

namespace vorna::desktop {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;

// Unwraps the two levels of optional, failing the current test when parsing fails and giving an
// empty origin in that case.
std::optional<DesktopOrigin> origin(std::string_view url) {
  auto o = parseDesktopProbeParentOrigin(url);
  EXPECT_TRUE(o.has_value()) << url;
  return o ? *o : std::nullopt;
}

// Each case gives an address, the expected verdict and the allowLoopback flag. Loopback addresses
// are tried both ways, and the ::ffff: forms are expected to be judged like the IPv4 address they
// carry.
TEST(DesktopProbeAddressRule, RefusesLoopbackLinkLocalAndSpecialRanges) {
  struct Case {
    const char* ip;
    bool allowed;
    bool withLoopback;
  } cases[] = {
      {"127.0.0.1", false, false},      {"127.0.0.1", true, true},        {"::1", false, false},
      {"::1", true, true},              {"169.254.169.254", false, true}, {"fe80::1", false, true},
      {"0.0.0.0", false, true},         {"::", false, true},              {"224.0.0.1", false, true},
      {"ff02::1", false, true},         {"ff01::1", false, true},         {"ff0e::1", false, true},
      {"0.1.2.3", false, true},         {"240.0.0.1", false, true},       {"255.255.255.255", false, true},
      {"100.64.0.1", false, true},      {"100.127.255.1", false, true},   {"100.128.0.1", true, false},
      {"192.0.0.8", false, true},       {"198.18.0.1", false, true},      {"198.19.255.1", false, true},
      {"198.20.0.1", true, false},      {"192.168.1.10", true, false},    {"10.0.0.1", true, false},
      {"172.16.0.1", true, false},      {"8.8.8.8", true, false},         {"::ffff:127.0.0.1", false, false},
      {"::ffff:169.254.169.254", false, true}, {"::ffff:192.168.1.1", true, false}, {"fd00:ec2::254", false, true},
      {"fd00:ec2::253", true, false},   {"2001:db8::1", true, false},     {"not-an-ip", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopProbeIPAllowed(c.ip, c.withLoopback), c.allowed) << c.ip;
}

// A null out means the input must be refused with exactly the given message, which also pins the
// order of the checks.
TEST(DesktopProbeURL, ChecksSchemeHostAndUserInfoAndDropsTheFragment) {
  struct Case {
    const char* in;
    const char* out;    // nullptr: refused
    const char* error;  // message when refused
  } cases[] = {
      {"", nullptr, "url is required"},
      {"   ", nullptr, "url is required"},
      {"ftp://x", nullptr, "only http and https urls are supported"},
      {"example.com", nullptr, "only http and https urls are supported"},
      {"javascript:alert(1)", nullptr, "only http and https urls are supported"},
      {"http://", nullptr, "url host is required"},
      {"http://user:pw@example.com/", nullptr, "url userinfo is not supported"},
      {"http://exa mple.com/", nullptr, "invalid url"},
      {"  HTTP://Example.com:8080/a?b=1#frag  ", "http://Example.com:8080/a?b=1", nullptr},
      {"https://[fd00::1]/", "https://[fd00::1]/", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseDesktopProbeURL(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

// A blank text is a successful empty origin; the good case checks lower-casing of scheme and host
// and that the port is kept as written.
TEST(DesktopProbeURL, ParentOriginKeepsSchemeHostAndPort) {
  auto none = parseDesktopProbeParentOrigin("  ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto o = origin("HTTPS://Admin.Example:8443/some/path?q#f");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "admin.example");
  EXPECT_EQ(o->port, "8443");
  struct Case {
    const char* in;
    const char* error;
  } bad[] = {{"ftp://x", "parent origin must use http or https"},
             {"http://", "parent origin host is required"},
             {"http://u@x", "parent origin userinfo is not supported"},
             {"http://a b", "invalid parent origin"}};
  for (const auto& c : bad) {
    auto r = parseDesktopProbeParentOrigin(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Uses add rather than set, so repeated names give several values, as the "two headers" case
// needs.
http::Header headers(std::vector<std::pair<std::string, std::string>> kv) {
  http::Header h;
  for (auto& [k, v] : kv) h.add(k, v);
  return h;
}

// An empty parent text means no parent. Each case runs the full verdict, X-Frame-Options and
// Content-Security-Policy together, against the given target URL.
TEST(DesktopFrameVerdict, FrameOptionsAndFrameAncestors) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> h;
    const char* target;
    const char* parent;  // "" = none
    bool blocks;
  } cases[] = {
      {"nothing", {}, "https://app.ex.test/", "https://admin.test", false},
      {"DENY", {{"X-Frame-Options", "deny"}}, "https://app.ex.test/", "", true},
      {"DENY among tokens", {{"X-Frame-Options", "foo, DENY"}}, "https://app.ex.test/", "", true},
      {"SAMEORIGIN without parent", {{"X-Frame-Options", "sameorigin"}}, "https://app.ex.test/", "", false},
      {"SAMEORIGIN same origin", {{"X-Frame-Options", "sameorigin"}}, "https://app.ex.test/x", "https://APP.ex.test:443", false},
      {"SAMEORIGIN other origin", {{"X-Frame-Options", "SAMEORIGIN"}}, "https://app.ex.test/", "https://admin.test", true},
      {"unknown token", {{"X-Frame-Options", "ALLOW-FROM https://admin.test"}}, "https://a.test/", "https://admin.test", false},
      {"no sources", {{"Content-Security-Policy", "frame-ancestors"}}, "https://a.test/", "", true},
      {"self, other parent", {{"Content-Security-Policy", "frame-ancestors 'self'"}}, "https://a.test/", "https://b.test", true},
      {"self, same parent", {{"Content-Security-Policy", "frame-ancestors 'self'"}}, "https://a.test/", "https://a.test", false},
      {"second policy none", {{"Content-Security-Policy", "default-src *, frame-ancestors 'none'"}}, "https://a.test/", "", true},
      {"none without parent", {{"Content-Security-Policy", "frame-ancestors 'none'"}}, "https://a.test/", "", true},
      {"self without parent", {{"Content-Security-Policy", "frame-ancestors 'self'"}}, "https://a.test/", "", false},
      {"star", {{"Content-Security-Policy", "FRAME-ANCESTORS *"}}, "https://a.test/", "https://b.test", false},
      {"wildcard deep", {{"Content-Security-Policy", "frame-ancestors https://*.ex.test"}}, "https://t.test/", "https://a.b.ex.test", false},
      {"wildcard bare", {{"Content-Security-Policy", "frame-ancestors https://*.ex.test"}}, "https://t.test/", "https://ex.test", true},
      {"wildcard http", {{"Content-Security-Policy", "frame-ancestors https://*.ex.test"}}, "https://t.test/", "http://a.ex.test", true},
      {"http source, https parent", {{"Content-Security-Policy", "frame-ancestors http://admin.test"}}, "https://t.test/", "https://admin.test", false},
      {"http source, https on 8443", {{"Content-Security-Policy", "frame-ancestors http://admin.test"}}, "https://t.test/", "https://admin.test:8443", true},
      {"port star", {{"Content-Security-Policy", "frame-ancestors admin.test:*"}}, "https://t.test/", "https://admin.test:8443", false},
      {"exact port", {{"Content-Security-Policy", "frame-ancestors https://admin.test:8443"}}, "https://t.test/", "https://admin.test:8443", false},
      {"scheme source", {{"Content-Security-Policy", "frame-ancestors https:"}}, "https://t.test/", "https://admin.test", false},
      {"scheme source mismatch", {{"Content-Security-Policy", "frame-ancestors https:"}}, "https://t.test/", "http://admin.test", true},
      {"host star alone", {{"Content-Security-Policy", "frame-ancestors https://*"}}, "https://t.test/", "https://admin.test", true},
      {"first directive decides", {{"Content-Security-Policy", "frame-ancestors *; frame-ancestors 'none'"}}, "https://t.test/", "https://x.test", false},
      {"two headers, one blocks", {{"Content-Security-Policy", "default-src 'self'"}, {"Content-Security-Policy", "frame-ancestors 'none'"}}, "https://t.test/", "", true},
      {"report-only ignored", {{"Content-Security-Policy-Report-Only", "frame-ancestors 'none'"}}, "https://t.test/", "", false},
  };
  for (const auto& c : cases) {
    std::optional<DesktopOrigin> parent;
    if (*c.parent) parent = origin(c.parent);
    EXPECT_EQ(desktopResponseBlocksFrames(headers(c.h), c.target, parent), c.blocks) << c.what;
  }
}

// Checks the matcher pieces directly: default ports by scheme, the empty source port only matching
// a parent on its default port, and the wildcard host rules.
TEST(DesktopFrameVerdict, PortsAndHosts) {
  DesktopOrigin http{"http", "a.test", ""};
  DesktopOrigin https8443{"https", "a.test", "8443"};
  EXPECT_EQ(desktopEffectivePort(http), "80");
  EXPECT_EQ(desktopEffectivePort(DesktopOrigin{"HTTPS", "a", ""}), "443");
  EXPECT_EQ(desktopEffectivePort(DesktopOrigin{"ws", "a", ""}), "");
  EXPECT_TRUE(desktopCSPPortMatches("", http));
  EXPECT_FALSE(desktopCSPPortMatches("", https8443));
  EXPECT_TRUE(desktopCSPPortMatches("*", https8443));
  EXPECT_TRUE(desktopCSPHostMatches("*.EX.test", "x.y.ex.test"));
  EXPECT_FALSE(desktopCSPHostMatches("*.ex.test", "ex.test"));
  EXPECT_FALSE(desktopCSPHostMatches("*", "ex.test"));
  EXPECT_TRUE(desktopSameOrigin(DesktopOrigin{"http", "A.test", "80"}, DesktopOrigin{"HTTP", "a.TEST", ""}));
  EXPECT_FALSE(desktopSameOrigin(std::nullopt, DesktopOrigin{"http", "a", ""}));
}

// Fake servers behind "public" names: the resolver answers the names with the
// addresses a test gives, and the connection goes to the loopback server.
class ProbeTest : public ::testing::Test {
 protected:
  // One loopback server per test, torn down in TearDown.
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>([this](const TestRequest& r) { return handle(r); });
  }
  void TearDown() override { server_->stop(); }

  // The resolver captures a copy of names_ at this call, so it answers only the names in that
  // table and fails every other lookup.
  DesktopProbeNetwork network() {
    DesktopProbeNetwork n;
    auto names = names_;
    n.resolve = [names](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      auto it = names.find(host);
      if (it == names.end()) return fail("lookup " + host + ": no such host");
      return it->second;
    };
    for (const auto& [name, addrs] : names_) {
      // refused.test points at a loopback port with no listener, so its connection fails and is
      // reported as "request-error" rather than as a refused target.
      int port = name == "refused.test" ? closedPort() : server_->port();
      n.connectTo.push_back(http::ConnectTo{name, 0, "127.0.0.1", port});
    }
    return n;
  }

  // Every probe here runs with allowLoopback false on a context without its own deadline, so the
  // probe's 3-second limit is the only one.
  DesktopLinkProbeResult probe(const std::string& url, const char* parent = "") {
    std::optional<DesktopOrigin> p;
    if (*parent) p = origin(parent);
    return probeDesktopURLWithOptions(Context::background(), url, false, p, network());
  }

  std::string handle(const TestRequest& r) {
    std::string host = r.header("Host");
    // The port is stripped from the Host header so the routes below match on the name alone.
    if (auto c = host.find(':'); c != std::string::npos) host = host.substr(0, c);
    std::string path = host + r.target;
    // The hang.test handler waits for release without answering, which makes the probe hit its
    // header timeout.
    if (path == "hang.test/") {
      server_->waitReleased();
      return "";
    }
    if (path == "site.test/missing") return rawResponse(404, "no");
    if (path == "site.test/error") return rawResponse(500, "boom");
    if (path == "site.test/deny") return rawResponse(200, "x", {{"X-Frame-Options", "DENY"}});
    if (path == "site.test/ancestors") {
      return rawResponse(200, "x", {{"Content-Security-Policy", "frame-ancestors https://*.ex.test"}});
    }
    if (path == "site.test/big") return rawResponse(200, std::string(1 << 20, 'a'));
    // hop/n redirects to hop/n-1, and hop/0 answers 200 with SAMEORIGIN, so a chain of n redirects
    // ends on a page that also tests the frame verdict.
    if (hasPrefixStr(r.target, "/hop/")) {
      int n = std::stoi(r.target.substr(5));
      if (n == 0) return rawResponse(200, "end", {{"X-Frame-Options", "SAMEORIGIN"}});
      return rawResponse(302, "", {{"Location", "http://site.test/hop/" + std::to_string(n - 1)}});
    }
    if (path == "site.test/to-ftp") return rawResponse(302, "", {{"Location", "ftp://site.test/"}});
    if (path == "site.test/to-userinfo") return rawResponse(302, "", {{"Location", "http://u:p@site.test/"}});
    if (path == "site.test/to-loopback") {
      return rawResponse(302, "", {{"Location", fmt::format("http://127.0.0.1:{}/", server_->port())}});
    }
    if (path == "site.test/to-local-name") return rawResponse(302, "", {{"Location", "http://loop.test/"}});
    if (path == "site.test/to-other") return rawResponse(301, "", {{"Location", "https://other.test/"}});
    return rawResponse(200, "ok");
  }
  // A loopback port nothing listens on.
  static int closedPort() {
    // Binds port 0 to get a free loopback port, reads which port was given, then closes the socket
    // so that nothing listens there. The static keeps one value for all tests.
    static int port = [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      ::close(fd);
      return int(ntohs(a.sin_port));
    }();
    return port;
  }
  static bool hasPrefixStr(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

  // The addresses are meant to be public-looking or special; mixed.test pairs a public address
  // with loopback, and empty.test has none.
  std::map<std::string, std::vector<std::string>> names_{
      {"site.test", {"203.0.113.10"}},
      {"lan.test", {"192.168.1.10"}},
      {"hang.test", {"203.0.113.11"}},
      {"loop.test", {"127.0.0.1"}},
      {"meta.test", {"169.254.169.254"}},
      {"mixed.test", {"203.0.113.12", "127.0.0.1"}},
      {"empty.test", {}},
      {"other.test", {"203.0.113.13"}},
      {"refused.test", {"203.0.113.14"}},
  };
  std::unique_ptr<LoopbackServer> server_;
};

// Any HTTP answer, error statuses included, is "reachable". A private LAN address is allowed, and
// a 1 MiB body is cut short without losing the status. The first request received carries the
// probe's Accept and User-Agent headers.
TEST_F(ProbeTest, AnyHTTPAnswerIsReachableWithItsStatus) {
  auto r = probe("http://site.test/missing");
  EXPECT_EQ(r.status, "reachable");
  EXPECT_EQ(r.reason, "http-response");
  EXPECT_EQ(r.httpStatus, 404);
  EXPECT_FALSE(r.frameBlocked);
  EXPECT_EQ(probe("http://site.test/error").httpStatus, 500);
  // A private network address is probed normally.
  EXPECT_EQ(probe("http://lan.test/").status, "reachable");
  // A long body is read only in part and the answer still counts.
  EXPECT_EQ(probe("http://site.test/big").httpStatus, 200);
  auto seen = server_->received();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("User-Agent"), "Vorna-DesktopLinkProbe/1.0");
  EXPECT_EQ(seen[0].header("Accept"), "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8");
}

// Without a parent, the wildcard frame-ancestors does not block. With a parent it blocks or allows
// by host, and after redirects SAMEORIGIN compares the parent with site.test, the last host.
TEST_F(ProbeTest, FrameVerdictComesFromTheFinalAnswer) {
  EXPECT_TRUE(probe("http://site.test/deny").frameBlocked);
  EXPECT_FALSE(probe("http://site.test/ancestors").frameBlocked);  // no parent: only 'none' blocks
  EXPECT_FALSE(probe("http://site.test/ancestors", "https://a.b.ex.test").frameBlocked);
  EXPECT_TRUE(probe("http://site.test/ancestors", "https://ex.test").frameBlocked);
  // After redirects, SAMEORIGIN is judged against the last URL.
  EXPECT_FALSE(probe("http://site.test/hop/1", "http://site.test").frameBlocked);
  EXPECT_TRUE(probe("http://site.test/hop/1", "http://admin.test").frameBlocked);
}

// hop/3 takes four requests and ends on a 200; hop/4 would need a fifth request, so it fails as a
// refused target with no HTTP status.
TEST_F(ProbeTest, ThreeRedirectsAreFollowedAndAFourthFails) {
  auto three = probe("http://site.test/hop/3");
  EXPECT_EQ(three.status, "reachable");
  EXPECT_EQ(three.httpStatus, 200);
  auto four = probe("http://site.test/hop/4");
  EXPECT_EQ(four.status, "failed");
  EXPECT_EQ(four.reason, "blocked-target");
  EXPECT_EQ(four.httpStatus, 0);
}

// Covers literal loopback and link-local addresses, names that resolve to them, a mixed answer,
// and redirects to ftp, to user information, to loopback and to a name that resolves to loopback.
TEST_F(ProbeTest, RefusedTargetsAreBlocked) {
  for (std::string url : {fmt::format("http://127.0.0.1:{}/", server_->port()), std::string("http://169.254.169.254/"),
                          std::string("http://[::1]/"), std::string("http://loop.test/"), std::string("http://meta.test/"),
                          std::string("http://mixed.test/"), std::string("http://site.test/to-ftp"),
                          std::string("http://site.test/to-userinfo"), std::string("http://site.test/to-loopback"),
                          std::string("http://site.test/to-local-name")}) {
    auto r = probe(url);
    EXPECT_EQ(r.status, "failed") << url;
    EXPECT_EQ(r.reason, "blocked-target") << url;
  }
  // The refused hosts were never contacted: only the redirecting pages were.
  for (const auto& req : server_->received()) EXPECT_NE(req.header("Host").rfind("loop.test", 0), 0u);
}

// An unknown name, a name with no addresses and a closed port are plain request errors, not
// refused targets.
TEST_F(ProbeTest, OtherFailuresAreRequestErrors) {
  for (const char* url : {"http://nowhere.test/", "http://empty.test/", "http://refused.test/"}) {
    auto r = probe(url);
    EXPECT_EQ(r.status, "failed") << url;
    EXPECT_EQ(r.reason, "request-error") << url;
  }
}

// The lower bound allows for the 2-second header timeout; the upper bound only guards against a
// hang.
TEST_F(ProbeTest, ASilentServerIsATimeoutAfterAboutTwoSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto r = probe("http://hang.test/");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(20));  // only a bound against a hang
  // Lets the handler waiting in waitReleased return, so the server can stop in TearDown.
  server_->release();
}

// The context is cancelled before the call, so the first hop fails and the reason is "canceled"
// rather than "timeout".
TEST_F(ProbeTest, ACancelledRequestIsCanceled) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = probeDesktopURLWithOptions(ctx, "http://site.test/", false, std::nullopt, network());
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.reason, "canceled");
}

// A zero httpStatus and a false frameBlocked are dropped, and the status appears under both
// "status" and "result".
TEST(DesktopProbeJSON, LeavesOutEmptyMembers) {
  EXPECT_EQ(desktopLinkProbeJSON({"failed", "blocked-target", 0, false}).dump(),
            R"({"status":"failed","result":"failed","reason":"blocked-target"})");
  EXPECT_EQ(desktopLinkProbeJSON({"reachable", "http-response", 404, true}).dump(),
            R"({"status":"reachable","result":"reachable","reason":"http-response","httpStatus":404,"frameBlocked":true})");
}

}  // namespace
}  // namespace vorna::desktop
