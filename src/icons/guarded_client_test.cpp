// The guarded clients against small servers on 127.0.0.1.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.h"
#include "testing/loopback_server.h"
#include "icons/guarded_client.h"
#include "icons/resolver.h"
#include "icons/test_support.h"

namespace vorna::icons {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;

// The three policies used below: loopback only, local, and local with public targets.
IconNetworkPolicy loopbackPolicy() {
  IconNetworkPolicy p;
  p.loopbackOnly = true;
  return p;
}
IconNetworkPolicy localPolicy() {
  IconNetworkPolicy p;
  p.allowLocal = true;
  return p;
}
IconNetworkPolicy localAndPublicPolicy() {
  IconNetworkPolicy p = localPolicy();
  p.allowPublicTargets = true;
  return p;
}

// A missing error becomes "", so that expectations on success and failure read the same.
std::string errText(const IconFetchOutcome& o) { return o.err ? o.err->message() : std::string(); }

TEST(GuardedIconClient, LoopbackPolicyFetchesAndSendsItsHeaders) {
  // The page's head is followed by 100000 body bytes, which the fetch must cut off after
  // "</head>".
  LoopbackServer srv([](const TestRequest& r) {
    if (r.target == "/page")
      return rawResponse(200, "<html><head><title>x</title></head><body>" + std::string(100000, 'b'),
                         {{"Content-Type", "text/html"}});
    return rawResponse(404, "missing", {{"Content-Type", "text/plain"}});
  });
  auto factory = newGuardedIconClientFactory();
  auto client = factory->newClient(loopbackPolicy());
  auto page = fetchIconPageResource(Context::background(), *client, srv.url("/page"));
  ASSERT_EQ(errText(page), "");
  EXPECT_EQ(page.result.Data, "<html><head><title>x</title></head>");
  EXPECT_EQ(page.result.ContentType, "text/html");
  EXPECT_EQ(page.result.FinalURL, srv.url("/page"));
  auto missing = fetchIconResource(Context::background(), *client, srv.url("/nope"), 1000);
  EXPECT_EQ(errText(missing), "unexpected HTTP status 404");
  EXPECT_EQ(missing.result.Data, "missing");
  auto got = srv.received();
  ASSERT_FALSE(got.empty());
  // The first request logged carries the resolver's User-Agent and no Cookie.
  EXPECT_TRUE(got[0].header("User-Agent").starts_with("Mozilla/5.0 (compatible; Vorna-IconResolver/1.0"));
  EXPECT_EQ(got[0].header("Cookie"), "");
}

TEST(GuardedIconClient, PublicClientNeverConnectsToLoopback) {
  // Under the default policy the loopback literal is refused with the policy's own message.
  // localhost, a name whose only addresses fail, gets the name's message instead. Zero connections
  // shows that both were refused at the dial.
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "x"); });
  auto client = newGuardedIconClientFactory()->newClient(IconNetworkPolicy{});
  auto literal = fetchIconResource(Context::background(), *client, srv.url("/"), 1000);
  EXPECT_NE(errText(literal).find("public network policy rejected address"), std::string::npos) << errText(literal);
  // A name that resolves only to loopback addresses.
  auto name = fetchIconResource(Context::background(), *client,
                                "http://localhost:" + std::to_string(srv.port()) + "/", 1000);
  EXPECT_NE(errText(name).find("host has no public address"), std::string::npos) << errText(name);
  EXPECT_EQ(srv.connections(), 0);
}

TEST(GuardedIconClient, LocalClientRefusesPublicLiteral) {
  // The literal is refused by the local policy's address rule and reports that rule's message.
  auto client = newGuardedIconClientFactory()->newClient(localPolicy());
  auto r = fetchIconResource(Context::background(), *client, "http://192.0.2.1:9/", 1000);
  EXPECT_NE(errText(r).find("local network policy rejected address"), std::string::npos) << errText(r);
}

TEST(GuardedIconClient, RedirectsFollowThePolicy) {
  int port = 0;
  // The handler captures port by reference because the server's port is known only after it
  // starts.
  LoopbackServer srv([&](const TestRequest& r) {
    if (r.target == "/to-public") return rawResponse(302, "", {{"Location", "http://8.8.8.8/x.png"}});
    if (r.target == "/to-name")
      return rawResponse(302, "", {{"Location", "http://localhost:" + std::to_string(port) + "/"}});
    if (r.target.starts_with("/r")) {
      int n = std::stoi(r.target.substr(2));
      return rawResponse(302, "", {{"Location", "/r" + std::to_string(n + 1)}});
    }
    return rawResponse(200, "ok");
  });
  port = srv.port();
  auto local = newGuardedIconClientFactory()->newClient(localPolicy());
  auto pub = fetchIconResource(Context::background(), *local, srv.url("/to-public"), 1000);
  // The local client refuses the redirect to a public literal. The loopback client refuses a
  // redirect to a name, even one that resolves to loopback.
  EXPECT_NE(errText(pub).find("only local service addresses are allowed"), std::string::npos) << errText(pub);
  auto loop = newGuardedIconClientFactory()->newClient(loopbackPolicy());
  auto named = fetchIconResource(Context::background(), *loop, srv.url("/to-name"), 1000);
  EXPECT_NE(errText(named).find("only loopback hosts are allowed"), std::string::npos) << errText(named);
  auto chain = fetchIconResource(Context::background(), *loop, srv.url("/r0"), 1000);
  EXPECT_NE(errText(chain).find("too many redirects"), std::string::npos) << errText(chain);
  // The chain stops with "too many redirects" after five requests, /r0 through /r4.
  EXPECT_EQ(srv.received().back().target, "/r4");  // the fifth request ended the exchange
}

TEST(GuardedIconClient, EndpointClientSendsTheHostToTheDialAddress) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "ok"); });
  struct Case {
    std::string hostName, url, hostHeader;
  } cases[] = {
      {"app.example", "http://app.example/icon", "app.example"},
      {"fd00::5", "http://[fd00::5]:8080/icon", "[fd00::5]:8080"},  // an IPv6 literal as the host
  };
  // The dial address sends every connection for hostHeader to the loopback server, while the URL
  // and its Host header keep the original name and port.
  IconNetworkPolicy p = localPolicy();
  p.dialAddress = "127.0.0.1:" + std::to_string(srv.port());
  std::shared_ptr<IconHttpClient> client;
  for (const auto& c : cases) {
    // The IPv6 host name is given without brackets; the URL and the expected Host header carry
    // them with the port.
    p.hostHeader = c.hostName;
    client = newGuardedIconClientFactory()->newClient(p);
    auto r = fetchIconResource(Context::background(), *client, c.url, 1000);
    ASSERT_EQ(errText(r), "") << c.url;
    ASSERT_FALSE(srv.received().empty());
    EXPECT_EQ(srv.received().back().header("Host"), c.hostHeader);
    EXPECT_EQ(srv.received().back().target, "/icon");
  }
  // Another host goes through the guarded dial.
  auto other = fetchIconResource(Context::background(), *client, "http://192.0.2.7:9/", 1000);
  EXPECT_NE(errText(other).find("local network policy rejected address"), std::string::npos) << errText(other);
}

TEST(GuardedIconClient, PublicPolicyRefusesARedirectToAPrivateAddress) {
  // The endpoint mapping stands in for a public site: the first hop goes to
  // the loopback server, the redirect target is judged by the public rules.
  LoopbackServer srv([](const TestRequest&) { return rawResponse(302, "", {{"Location", "http://192.168.1.1/x.png"}}); });
  IconNetworkPolicy p;
  p.dialAddress = "127.0.0.1:" + std::to_string(srv.port());
  p.hostHeader = "site.example";
  auto client = newGuardedIconClientFactory()->newClient(p);
  auto r = fetchIconResource(Context::background(), *client, "http://site.example/", 1000);
  EXPECT_NE(errText(r).find("private or reserved IP addresses are not allowed"), std::string::npos) << errText(r);
  EXPECT_EQ(srv.requests(), 1);
}

TEST(GuardedIconClient, EmptyLocationEndsTheExchangeWithThatAnswer) {
  // The explicit empty Location ends the exchange with the 302 answer itself.
  LoopbackServer srv([](const TestRequest&) { return rawResponse(302, "moved", {{"Location", ""}}); });
  auto client = newGuardedIconClientFactory()->newClient(loopbackPolicy());
  auto r = fetchIconResource(Context::background(), *client, srv.url("/x"), 1000);
  EXPECT_EQ(errText(r), "unexpected HTTP status 302");
  EXPECT_EQ(r.result.Data, "moved");
  EXPECT_EQ(srv.requests(), 1);
}

TEST(GuardedIconClient, LocalAndPublicPolicyFollowsLocalRedirects) {
  int port = 0;
  LoopbackServer srv([&](const TestRequest& r) {
    if (r.target == "/to-name")
      return rawResponse(302, "", {{"Location", "http://localhost:" + std::to_string(port) + "/ok"}});
    if (r.target == "/to-literal") return rawResponse(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/ok"}});
    return rawResponse(200, "ok");
  });
  port = srv.port();
  // The redirect to localhost is allowed because the first hop went to a loopback literal, not to
  // a public address.
  auto client = newGuardedIconClientFactory()->newClient(localAndPublicPolicy());
  auto named = fetchIconResource(Context::background(), *client, srv.url("/to-name"), 1000);
  EXPECT_EQ(errText(named), "");
  EXPECT_EQ(named.result.Data, "ok");
  // A name answered over a pooled connection: the dial it was made by says where it goes.
  std::string byName = "http://localhost:" + std::to_string(port);
  // This fetch opens a connection by name and records localhost and the port in the ledger as not
  // public.
  ASSERT_EQ(errText(fetchIconResource(Context::background(), *client, byName + "/ok", 1000)), "");
  int connections = srv.connections();
  auto pooled = fetchIconResource(Context::background(), *client, byName + "/to-literal", 1000);
  EXPECT_EQ(errText(pooled), "");
  EXPECT_EQ(pooled.result.FinalURL, srv.url("/ok"));
  EXPECT_EQ(srv.connections(), connections + 1) << "the first hop reused its connection";
}

TEST(IconAddressLedger, RemembersWhetherAHostWasPublic) {
  IconAddressLedger ledger;
  EXPECT_EQ(ledger.mayBePublic("nas.lan", 80), std::nullopt);
  // Keys are lower-cased and include the port. Once any approved address is public, later
  // non-public records do not clear it.
  ledger.record("NAS.lan", 80, false);
  EXPECT_EQ(ledger.mayBePublic("nas.lan", 80), false);
  EXPECT_EQ(ledger.mayBePublic("nas.lan", 443), std::nullopt);
  ledger.record("nas.lan", 80, true);
  ledger.record("nas.lan", 80, false);
  EXPECT_EQ(ledger.mayBePublic("nas.lan", 80), true) << "once public, always possibly public";

  // Full: the older half is forgotten, the newest stays.
  auto t0 = IconAddressLedger::Clock::now();
  // Trace: nas.lan is the oldest entry. When h4095 arrives the map holds 4096 entries, and the
  // median time is h2047's. nas.lan and h0 to h2047 are erased, and h4096 is kept.
  for (size_t i = 0; i < IconAddressLedger::kCapacity + 1; i++)
    ledger.record(fmt::format("h{}.lan", i), 80, false, t0 + std::chrono::seconds(i));
  EXPECT_LE(ledger.size(), IconAddressLedger::kCapacity);
  EXPECT_EQ(ledger.mayBePublic("h0.lan", 80), std::nullopt);
  EXPECT_EQ(ledger.mayBePublic(fmt::format("h{}.lan", IconAddressLedger::kCapacity), 80), false);
}

TEST(IconAddressLedger, WhereAnAnswerMayHaveComeFrom) {
  IconAddressLedger ledger;
  ledger.record("nas.lan", 80, false);
  ledger.record("mixed.lan", 443, true);
  IconNetworkPolicy endpoint = localAndPublicPolicy();
  endpoint.dialAddress = "127.0.0.1:9000";
  endpoint.hostHeader = "app.example";
  IconNetworkPolicy publicEndpoint = endpoint;
  publicEndpoint.dialAddress = "5.6.7.8:443";
  struct Case {
    IconNetworkPolicy policy;
    std::string url;
    bool mayBePublic;
  } cases[] = {
      {localAndPublicPolicy(), "http://nas.lan/", false},
      {localAndPublicPolicy(), "http://nas.lan:80/x", false},
      {localAndPublicPolicy(), "https://nas.lan/", true},  // never dialled on 443
      {localAndPublicPolicy(), "https://mixed.lan/", true},
      {localAndPublicPolicy(), "http://unknown.lan/", true},
      {localAndPublicPolicy(), "http://192.168.1.5/", false},
      {localAndPublicPolicy(), "http://[::1]:8080/", false},
      {localAndPublicPolicy(), "http://5.6.7.8/", true},
      {endpoint, "https://app.example/", false},
      {publicEndpoint, "https://app.example/", true},
      {localAndPublicPolicy(), "::", true},
  };
  for (const auto& c : cases) EXPECT_EQ(iconAnswerMayBePublic(c.policy, ledger, c.url), c.mayBePublic) << c.url;
}

TEST(GuardedIconClient, ResolverEndToEndOverLoopback) {
  std::string png = testing::makePNG(16, 16);
  LoopbackServer srv([&](const TestRequest& r) {
    if (r.target == "/") return rawResponse(200, "<html><head><link rel=icon href=/i.png></head>", {{"Content-Type", "text/html"}});
    if (r.target == "/i.png") return rawResponse(200, png, {{"Content-Type", "image/png"}});
    return rawResponse(404, "");
  });
  // A fresh cache directory for each run; the inner block destroys the resolver before the
  // directory is removed.
  auto dir = std::filesystem::temp_directory_path() / ("icon-e2e-" + *randomHex(6));
  {
    IconResolver resolver(dir.string());
    // The first pass takes the icon from the page's link and caches it.
    auto out = resolver.resolveManyWithPolicy(Context::background(), {srv.url("/")}, false, loopbackPolicy());
    const auto& res = out[srv.url("/")];
    EXPECT_EQ(res.Error, "");
    EXPECT_EQ(res.Source, "link");
    EXPECT_EQ(res.URL, srv.url("/i.png"));
    auto data = resolver.cache().readCachedIcon(res.Asset);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->data, png);
    int before = srv.requests();
    // The second pass is served from the cache and sends no request to the server.
    auto again = resolver.resolveManyWithPolicy(Context::background(), {srv.url("/")}, false, loopbackPolicy());
    EXPECT_EQ(again[srv.url("/")].Source, "cache");
    EXPECT_EQ(srv.requests(), before);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorna::icons
