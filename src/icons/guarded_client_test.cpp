// The guarded clients against small servers on 127.0.0.1.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.h"
#include "http/loopback_test_server.h"
#include "icons/resolver.h"
#include "icons/test_support.h"

namespace vorna::icons {
namespace {

using http::testing::LoopbackServer;
using http::testing::rawResponse;
using http::testing::TestRequest;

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

std::string errText(const IconFetchOutcome& o) { return o.err ? o.err->message() : std::string(); }

TEST(GuardedIconClient, LoopbackPolicyFetchesAndSendsItsHeaders) {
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
  EXPECT_TRUE(got[0].header("User-Agent").starts_with("Mozilla/5.0 (compatible; Vorna-IconResolver/1.0"));
  EXPECT_EQ(got[0].header("Cookie"), "");
}

TEST(GuardedIconClient, PublicClientNeverConnectsToLoopback) {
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
  auto client = newGuardedIconClientFactory()->newClient(localPolicy());
  auto r = fetchIconResource(Context::background(), *client, "http://192.0.2.1:9/", 1000);
  EXPECT_NE(errText(r).find("local network policy rejected address"), std::string::npos) << errText(r);
}

TEST(GuardedIconClient, RedirectsFollowThePolicy) {
  int port = 0;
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
  EXPECT_NE(errText(pub).find("only local service addresses are allowed"), std::string::npos) << errText(pub);
  auto loop = newGuardedIconClientFactory()->newClient(loopbackPolicy());
  auto named = fetchIconResource(Context::background(), *loop, srv.url("/to-name"), 1000);
  EXPECT_NE(errText(named).find("only loopback hosts are allowed"), std::string::npos) << errText(named);
  auto chain = fetchIconResource(Context::background(), *loop, srv.url("/r0"), 1000);
  EXPECT_NE(errText(chain).find("too many redirects"), std::string::npos) << errText(chain);
  EXPECT_EQ(srv.received().back().target, "/r4");  // the fifth request ended the exchange
}

TEST(GuardedIconClient, EndpointClientSendsTheHostToTheDialAddress) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "ok"); });
  IconNetworkPolicy p = localPolicy();
  p.dialAddress = "127.0.0.1:" + std::to_string(srv.port());
  p.hostHeader = "app.example";
  auto client = newGuardedIconClientFactory()->newClient(p);
  auto r = fetchIconResource(Context::background(), *client, "http://app.example/icon", 1000);
  ASSERT_EQ(errText(r), "");
  ASSERT_EQ(srv.received().size(), 1u);
  EXPECT_EQ(srv.received()[0].header("Host"), "app.example");
  EXPECT_EQ(srv.received()[0].target, "/icon");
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

TEST(GuardedIconClient, ResolverEndToEndOverLoopback) {
  std::string png = testing::makePNG(16, 16);
  LoopbackServer srv([&](const TestRequest& r) {
    if (r.target == "/") return rawResponse(200, "<html><head><link rel=icon href=/i.png></head>", {{"Content-Type", "text/html"}});
    if (r.target == "/i.png") return rawResponse(200, png, {{"Content-Type", "image/png"}});
    return rawResponse(404, "");
  });
  auto dir = std::filesystem::temp_directory_path() / ("icon-e2e-" + *randomHex(6));
  {
    IconResolver resolver(dir.string());
    auto out = resolver.resolveManyWithPolicy(Context::background(), {srv.url("/")}, false, loopbackPolicy());
    const auto& res = out[srv.url("/")];
    EXPECT_EQ(res.Error, "");
    EXPECT_EQ(res.Source, "link");
    EXPECT_EQ(res.URL, srv.url("/i.png"));
    auto data = resolver.cache().readCachedIcon(res.Asset);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->data, png);
    int before = srv.requests();
    auto again = resolver.resolveManyWithPolicy(Context::background(), {srv.url("/")}, false, loopbackPolicy());
    EXPECT_EQ(again[srv.url("/")].Source, "cache");
    EXPECT_EQ(srv.requests(), before);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorna::icons
