/*
 * Tests IconResolver against a fake web so that no real network is used. Each test gets a
 * temporary cache root, a FakeWeb with a few DNS entries, a client factory bound to it and a fake
 * clock. make() injects the factory and clock into the resolver, and one() runs a single URL
 * through the batch entry point. The tests cover caching, cool-downs, sharing of in-flight work,
 * batch limits, retries, network policies and the diagnostics counters. A few plain tests at the
 * end check free helper functions on their own.
 */
#include "icons/resolver.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "icons/test_support.h"
#include "testing/fake_clock.h"

namespace vorna::icons {
namespace {

using testing::FakeClientFactory;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeWeb;
using testing::makeICO;
using testing::makePNG;

// Builds an HTML page response; the empty last field means the response has no redirect location.
FakeResponse html(const std::string& body, int status = 200) { return {status, "text/html; charset=utf-8", body, ""}; }
// Serves a valid 32x32 PNG, which the resolver accepts as an icon.
FakeResponse png(int status = 200) { return {status, "image/png", makePNG(32, 32), ""}; }

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps concurrent runs from sharing a cache directory; TearDown removes the
    // whole tree.
    root_ = std::filesystem::temp_directory_path() / ("icon-resolver-test-" + *randomHex(6));
    web_ = std::make_shared<FakeWeb>();
    factory_ = std::make_shared<FakeClientFactory>(web_);
    // site.test, cdn.test and public-only.test resolve to public addresses, while nas.lan resolves
    // to a private 192.168 address; the policy tests rely on this split, and any host not listed
    // here fails its lookup.
    web_->dns("site.test", {"93.184.216.34"});
    web_->dns("cdn.test", {"5.6.7.8"});
    web_->dns("nas.lan", {"192.168.1.5"});
    web_->dns("public-only.test", {"5.6.7.9"});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Overwrites whatever clients and clock the caller set, so every resolver talks only to the fake
  // web and follows clock_, which the cool-down tests advance by hand.
  std::unique_ptr<IconResolver> make(IconResolverOptions o = {}) {
    o.clients = factory_;
    o.now = clock_.fn();
    return std::make_unique<IconResolver>(root_.string(), std::move(o));
  }
  // The result map is keyed by the trimmed input text, not by the normalised URL, so the lookup
  // must trim the same way.
  IconResolveResult one(IconResolver& r, const std::string& url, bool refresh = false) {
    auto m = r.ResolveManyServices(Context::background(), {url}, refresh);
    return m.at(trimSpace(url));
  }
  static IconNetworkPolicy publicPolicy() { return {}; }

  std::filesystem::path root_;
  std::shared_ptr<FakeWeb> web_;
  std::shared_ptr<FakeClientFactory> factory_;
  // The fake clock starts at the real current time and moves only when advance is called.
  FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(ResolverTest, LinkIconThenCache) {
  web_->serve("http://site.test/", html("<html><head><link rel=icon href=/i.png></head>"));
  web_->serve("http://site.test/i.png", png());
  auto r = make();
  auto first = one(*r, "http://site.test/");
  EXPECT_EQ(first.Error, "");
  EXPECT_EQ(first.Source, "link");
  EXPECT_EQ(first.URL, "http://site.test/i.png");
  EXPECT_EQ(first.Protocol, "http");
  EXPECT_TRUE(first.Web);
  ASSERT_TRUE(validIconCacheRef(first.Asset));
  EXPECT_TRUE(std::filesystem::exists(root_ / "icon-cache" / first.Asset));
  EXPECT_EQ(first.diagnostic.Stage, "candidate");
  // One attempt means the first link candidate succeeded and nothing else was fetched.
  EXPECT_EQ(first.diagnostic.AttemptCount, 1);

  size_t before = web_->requests().size();
  // Upper-case host and a fragment normalise to the same URL, so this is served from cache with no
  // new request.
  auto second = one(*r, "http://SITE.test/#x");
  EXPECT_EQ(web_->requests().size(), before);
  EXPECT_EQ(second.Source, "cache");
  EXPECT_EQ(second.Asset, first.Asset);
  EXPECT_EQ(second.Protocol, "http");
  EXPECT_TRUE(second.Web);
  EXPECT_EQ(second.diagnostic.Outcome, "cache_hit");

  // With refresh set the cache is bypassed and the page is fetched again.
  auto refreshed = one(*r, "http://site.test/", true);
  EXPECT_EQ(refreshed.Source, "link");
  EXPECT_GT(web_->requests().size(), before);

  Json d = r->diagnosticsJSON()["diagnostics"];
  // A cache hit counts as a success, so all three calls are successes; with no failures,
  // recent_failures is null rather than an empty array.
  EXPECT_EQ(d["total"], 3);
  EXPECT_EQ(d["succeeded"], 3);
  EXPECT_EQ(d["cache_hits"], 1);
  EXPECT_TRUE(d["recent_failures"].is_null());
}

TEST_F(ResolverTest, UnreachableSiteIsCooledDown) {
  auto r = make();
  // No route is served yet, so the page fetch is refused and classed as a connect failure.
  auto first = one(*r, "http://site.test/");
  ASSERT_NE(first.Error, "");
  EXPECT_FALSE(first.Web);
  EXPECT_EQ(first.diagnostic.FailureClass, "connect");
  size_t before = web_->requests().size();
  // 119 seconds is still inside the 120-second cool-down window.
  clock_.advance(std::chrono::seconds(119));
  auto cooled = one(*r, "http://site.test/");
  EXPECT_EQ(web_->requests().size(), before);
  EXPECT_EQ(cooled.Error, first.Error);
  EXPECT_EQ(cooled.diagnostic.Stage, "cooldown");
  // A cooled-down answer repeats the stored error but is classed cache_failure, not the original
  // connect.
  EXPECT_EQ(cooled.diagnostic.FailureClass, "cache_failure");

  web_->serve("http://site.test/", html("<html><head><link rel=icon href=/i.png></head>"));
  web_->serve("http://site.test/i.png", png());
  auto refreshed = one(*r, "http://site.test/", true);  // refresh skips the cool-down
  EXPECT_EQ(refreshed.Source, "link");
  // Deleting the cache means the next lookup cannot be a cache hit, so it must fetch, which it
  // does only if no cool-down entry remains.
  std::filesystem::remove_all(root_ / "icon-cache");
  auto again = one(*r, "http://site.test/");  // the success removed the cool-down entry
  EXPECT_EQ(again.Source, "link");
}

TEST_F(ResolverTest, CoolDownExpiresAfter120Seconds) {
  auto r = make();
  one(*r, "http://site.test/");
  size_t before = web_->requests().size();
  // At exactly 120 seconds the entry no longer blocks, so a new fetch happens.
  clock_.advance(std::chrono::seconds(120));
  one(*r, "http://site.test/");
  EXPECT_GT(web_->requests().size(), before);
}

TEST_F(ResolverTest, ConcurrentResolutionsOfOneURLFetchThePageOnce) {
  std::atomic<bool> release{false};
  std::atomic<int> joined{0};
  // The page handler blocks until release is set or its context ends.
  web_->route("http://site.test/", [&](const Context& c, const FakeRequest&) {
    testing::waitUntil(c, [&] { return release.load(); });
    return html("<html><head><link rel=icon href=/i.png></head>");
  });
  web_->serve("http://site.test/i.png", png());
  IconResolverOptions o;
  // This fires when a second caller joins the running resolution; releasing the page only then
  // guarantees that the join happened while the fetch was still in flight.
  o.onJoinInflight = [&] {
    joined++;
    release = true;
  };
  // A 30-second hedge delay keeps the parallel favicon attempt from starting, so only the page
  // request is in flight.
  o.timings.hedgeDelay = std::chrono::seconds(30);
  auto r = make(std::move(o));
  IconResolveResult a, b;
  std::thread ta([&] { a = one(*r, "http://site.test/"); });
  // The second thread starts only after the first thread's page request has arrived, so it finds
  // that work already in flight.
  testing::waitUntil(Context::background().withTimeout(std::chrono::seconds(5)),
                     [&] { return web_->count("http://site.test/") == 1; });
  std::thread tb([&] { b = one(*r, "http://site.test/"); });
  ta.join();
  tb.join();
  EXPECT_EQ(joined.load(), 1);
  EXPECT_EQ(web_->count("http://site.test/"), 1u);
  EXPECT_EQ(a.Asset, b.Asset);
  EXPECT_FALSE(a.Asset.empty());
  // Which thread joins depends on scheduling; whichever result is marked Shared must report the
  // inflight stage.
  const auto& shared = a.diagnostic.Shared ? a : b;
  EXPECT_TRUE(shared.diagnostic.Shared);
  EXPECT_EQ(shared.diagnostic.Stage, "inflight");
}

TEST_F(ResolverTest, WaiterWhoseContextEndsGetsTimeout) {
  std::atomic<bool> release{false};
  std::atomic<bool> joined{false};
  web_->route("http://site.test/", [&](const Context& c, const FakeRequest&) {
    testing::waitUntil(c, [&] { return release.load(); });
    return html("<html><head><link rel=icon href=/i.png></head>");
  });
  web_->serve("http://site.test/i.png", png());
  IconResolverOptions o;
  o.onJoinInflight = [&] { joined = true; };
  o.timings.hedgeDelay = std::chrono::seconds(30);
  auto r = make(std::move(o));
  IconResolveResult a;
  std::thread ta([&] { a = one(*r, "http://site.test/"); });
  testing::waitUntil(Context::background().withTimeout(std::chrono::seconds(5)),
                     [&] { return web_->count("http://site.test/") == 1; });
  // The second caller gets its own cancellable context so it can leave while the first resolution
  // keeps running.
  Context waiter = Context::background().withCancel();
  std::thread canceller([&] {
    testing::waitUntil(Context::background().withTimeout(std::chrono::seconds(5)), [&] { return joined.load(); });
    waiter.cancel();
  });
  // Calling resolveWithPolicy directly is the way to pass this caller's own context in place of
  // the background one.
  auto policy = IconResolver::servicesPolicy();
  auto n = normalizeIconURL("http://site.test/", policy);
  auto b = r->resolveWithPolicy(waiter, n->text, n->url, false, policy);
  canceller.join();
  // The page is released only after the waiter has returned, so the first resolution still ends
  // with a link icon.
  release = true;
  ta.join();
  // The waiter's error comes from its own cancelled context and is classed timeout, yet it is
  // still marked as shared.
  EXPECT_EQ(b.Error, "context canceled");
  EXPECT_EQ(b.diagnostic.FailureClass, "timeout");
  EXPECT_TRUE(b.diagnostic.Shared);
  EXPECT_EQ(a.Source, "link");
}

TEST_F(ResolverTest, BatchRunsAtMostFourAndStopsAtItsDeadline) {
  // Every unrouted request blocks until its context ends, so without a cache entry no URL can
  // finish before the 300 ms batch deadline.
  web_->setDefault([&](const Context& c, const FakeRequest&) {
    c.wait();
    return FakeResponse{};
  });
  for (int i = 0; i < 10; i++) web_->dns("s" + std::to_string(i) + ".test", {"93.184.216.34"});
  IconResolverOptions o;
  o.timings.batch = std::chrono::milliseconds(300);
  auto r = make(std::move(o));
  // One URL the cache can answer even after the deadline.
  auto policy = IconResolver::servicesPolicy();
  // Pre-seeding the cache for s9 shows that cache answers still arrive after the deadline.
  auto cached = normalizeIconURL("http://s9.test/", policy);
  ASSERT_TRUE(r->cache().saveResolvedIcon(cached->text, ".png", makePNG(4, 4), "http", policy));
  std::vector<std::string> inputs;
  for (int i = 0; i < 10; i++) inputs.push_back("http://s" + std::to_string(i) + ".test/");
  // A blank input is dropped from the result map, and the 5000-character URL is rejected before
  // any fetch.
  inputs.push_back("   ");
  inputs.push_back("http://x.test/" + std::string(5000, 'a'));
  auto out = r->ResolveManyServices(Context::background(), inputs, false);
  // There are 12 inputs; the blank one yields no entry, which leaves 11 results.
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(out.count(""), 0u);
  EXPECT_EQ(out["http://x.test/" + std::string(5000, 'a')].Error, "URL is too long");
  for (int i = 0; i < 9; i++) {
    const auto& res = out["http://s" + std::to_string(i) + ".test/"];
    EXPECT_NE(res.Error.find("context deadline exceeded"), std::string::npos) << i << ": " << res.Error;
  }
  EXPECT_EQ(out["http://s9.test/"].Source, "cache");
  // FakeWeb records the peak number of handlers running at once, so this bounds the batch to four
  // parallel fetches.
  EXPECT_LE(web_->maxConcurrent(), 4);
  EXPECT_GE(web_->maxConcurrent(), 1);
}

TEST_F(ResolverTest, InputsThatNormaliseAlikeShareOneResolution) {
  web_->serve("http://site.test/", html("<html><head><link rel=icon href=/i.png></head>"));
  web_->serve("http://site.test/i.png", png());
  auto r = make();
  // Both inputs normalise to the same URL, so one resolution serves both and the page is fetched
  // once; each result keeps its own trimmed key, fragment included.
  auto out = r->ResolveManyServices(Context::background(), {"http://SITE.test/", " http://site.test/#top "}, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["http://SITE.test/"].Asset, out["http://site.test/#top"].Asset);
  EXPECT_EQ(web_->count("http://site.test/"), 1u);
}

TEST_F(ResolverTest, ForbiddenPageIsRepeatedWithBrowserHeaders) {
  web_->route("http://site.test/", [](const Context&, const FakeRequest& req) {
    // Only a request carrying the browser navigation header gets the image; a plain request gets
    // 403.
    if (req.header("Sec-Fetch-Mode") == "navigate") return png();
    return html("<html>denied</html>", 403);
  });
  auto r = make();
  auto res = one(*r, "http://site.test/");
  // The repeated request returned an image for the page URL itself, so the source is direct.
  EXPECT_EQ(res.Source, "direct");
  EXPECT_EQ(res.diagnostic.HTTPStatus, 200);  // the repeat's answer
  EXPECT_TRUE(res.Web);
  EXPECT_EQ(web_->count("http://site.test/"), 2u);
}

TEST_F(ResolverTest, TargetThatIsAnImageIsDirect) {
  // A 302 with a relative location is resolved against the page URL; the result reports the final
  // image URL.
  web_->serve("http://site.test/logo", {302, "", "", "/img/logo.png"});
  web_->serve("http://site.test/img/logo.png", png());
  auto r = make();
  auto res = one(*r, "http://site.test/logo");
  EXPECT_EQ(res.Source, "direct");
  EXPECT_EQ(res.URL, "http://site.test/img/logo.png");
  EXPECT_EQ(res.diagnostic.Stage, "direct");
}

TEST_F(ResolverTest, FaviconWinsTheRaceAgainstASlowPage) {
  std::atomic<bool> served{false};
  // The page answers only after the favicon has been served, and then blocks until its context
  // ends, so the favicon must win the race.
  web_->route("http://site.test/", [&](const Context& c, const FakeRequest&) {
    testing::waitUntil(c, [&] { return served.load(); });
    c.wait();
    return html("<html></html>");
  });
  web_->route("http://site.test/favicon.ico", [&](const Context&, const FakeRequest&) {
    served = true;
    return FakeResponse{200, "image/x-icon", makeICO(), ""};
  });
  IconResolverOptions o;
  // A 20 ms hedge delay starts the favicon attempt well before the page could answer.
  o.timings.hedgeDelay = std::chrono::milliseconds(20);
  auto r = make(std::move(o));
  auto res = one(*r, "http://site.test/");
  EXPECT_EQ(res.Source, "favicon");
  EXPECT_EQ(res.URL, "http://site.test/favicon.ico");
  EXPECT_EQ(res.diagnostic.Stage, "favicon");
}

TEST_F(ResolverTest, ManifestIconsAreTriedRightAfterTheManifest) {
  web_->serve("http://site.test/", html("<html><head><link rel=manifest href=/app.webmanifest>"
                                        "<link rel=icon href=/declared-but-broken.png></head>"));
  web_->serve("http://site.test/app.webmanifest",
              {200, "application/manifest+json", R"({"icons":[{"src":"/m512.png","sizes":"512x512"}]})", ""});
  web_->serve("http://site.test/m512.png", png());
  web_->serve("http://site.test/declared-but-broken.png", {404, "", "", ""});
  auto r = make();
  auto res = one(*r, "http://site.test/");
  EXPECT_EQ(res.URL, "http://site.test/m512.png");
  EXPECT_EQ(res.Source, "manifest");
  auto reqs = web_->requests();
  std::vector<std::string> order;
  for (const auto& q : reqs) order.push_back(q.url);
  // Gives the index of the first request for a URL, or the list size if that URL was never
  // requested.
  auto pos = [&](const std::string& u) { return std::find(order.begin(), order.end(), u) - order.begin(); };
  EXPECT_LT(pos("http://site.test/declared-but-broken.png"), pos("http://site.test/app.webmanifest"));
  // The manifest's icon is requested straight after the manifest, with no other fetch in between.
  EXPECT_EQ(pos("http://site.test/m512.png"), pos("http://site.test/app.webmanifest") + 1);
}

TEST_F(ResolverTest, HTTPSCandidateIsRetriedAsHTTP) {
  // The HTTPS candidate has no route and is refused, so only its HTTP form can succeed.
  web_->serve("http://site.test/", html("<html><head><link rel=icon href=https://cdn.test/i.png></head>"));
  web_->serve("http://cdn.test/i.png", png());
  auto r = make();
  auto res = one(*r, "http://site.test/");
  EXPECT_EQ(res.URL, "http://cdn.test/i.png");
  auto reqs = web_->requests();
  // At least three requests: the page, the refused HTTPS icon and its HTTP retry.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(web_->count("https://cdn.test/i.png"), 1u);
}

TEST_F(ResolverTest, PublicCandidatesOfALocalServiceUseThePublicClient) {
  web_->serve("http://nas.lan/", html("<html><head><link rel=icon href=http://cdn.test/nas.png></head>"));
  web_->serve("http://cdn.test/nas.png", png());
  auto r = make();
  // The page is on a local host but its icon is on a public one; that candidate must be fetched
  // with the default public policy's client.
  auto res = r->ResolveLocalService(Context::background(), "http://nas.lan/", false);
  EXPECT_EQ(res.URL, "http://cdn.test/nas.png");
  for (const auto& q : web_->requests()) {
    if (q.url == "http://cdn.test/nas.png") {
      EXPECT_EQ(q.policyTag, IconNetworkPolicy{}.keyTag());
    }
  }

  // Without allowPublicCandidates the public candidate breaks the policy and is skipped.
  IconNetworkPolicy strict;
  // A policy that allows local addresses only, without public candidates.
  strict.allowLocal = true;
  auto out = r->resolveManyWithPolicy(Context::background(), {"http://nas.lan/"}, false, strict);
  const auto& res2 = out["http://nas.lan/"];
  EXPECT_EQ(res2.Asset, "");
  // The count stays at the single fetch from the first resolution, so the strict run never
  // requested the public icon.
  EXPECT_EQ(web_->count("http://cdn.test/nas.png"), 1u);
}

TEST_F(ResolverTest, LocalServiceRules) {
  auto r = make();
  // A public address literal is rejected before any request is made.
  auto lit = r->ResolveLocalService(Context::background(), "http://8.8.8.8/", false);
  EXPECT_EQ(lit.Error, "only local service addresses are allowed");
  EXPECT_TRUE(web_->requests().empty());
  EXPECT_EQ(r->diagnosticsJSON()["diagnostics"]["total"], 0);  // rule violations are not recorded
  auto again = r->ResolveLocalService(Context::background(), "http://8.8.8.8/", false);
  EXPECT_EQ(again.Error, "only local service addresses are allowed");  // and not cooled down
  // A name whose addresses are all public: the page fails at dial time, the
  // fallback candidates on that host pass the public rules.
  web_->serve("http://public-only.test/favicon.ico", {200, "image/x-icon", makeICO(), ""});
  auto res = r->ResolveLocalService(Context::background(), "http://public-only.test/", false);
  EXPECT_EQ(res.Source, "favicon");
  EXPECT_EQ(res.URL, "http://public-only.test/favicon.ico");
}

TEST_F(ResolverTest, LocalEndpointProbes) {
  auto r = make();
  // An endpoint without a port is invalid, and a host header that differs from the URL's host is
  // rejected; neither makes a request or enters the diagnostics.
  auto noPort = r->ResolveLocalEndpoint(Context::background(), false, {"http://app.example/", "127.0.0.1", "", false});
  EXPECT_EQ(noPort.Error, "invalid local endpoint address");
  auto mismatch =
      r->ResolveLocalEndpoint(Context::background(), false, {"http://app.example/", "127.0.0.1:8080", "other.example", false});
  EXPECT_EQ(mismatch.Error, "local endpoint host does not match URL");
  EXPECT_TRUE(web_->requests().empty());
  EXPECT_EQ(r->diagnosticsJSON()["diagnostics"]["total"], 0);

  web_->serve("https://app.example/", html("<html><head><link rel=icon href=/a.png></head>"));
  web_->serve("https://app.example/a.png", png());
  int before = factory_->made();
  auto ok = r->ResolveLocalEndpoint(Context::background(), false,
                                    {"https://app.example/", "127.0.0.1:8443", "APP.example.", false});
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Source, "link");
  EXPECT_EQ(ok.Protocol, "https");
  EXPECT_EQ(factory_->made(), before + 1);  // an endpoint client of its own
  // Every request carries its client's policy tag, which for an endpoint includes the dial
  // address.
  for (const auto& q : web_->requests()) EXPECT_NE(q.policyTag.find("127.0.0.1:8443"), std::string::npos);
}

// One cache file per URL, named by the URL alone so that the other views can
// find it; its side file says which resolutions may take it.
TEST_F(ResolverTest, OneCacheFilePerURLWhosePolicyDecidesWhoMayUseIt) {
  web_->serve("http://nas.lan/", html("<html><head><link rel=icon href=/i.png></head>"));
  web_->serve("http://nas.lan/i.png", png());
  auto r = make();
  auto services = one(*r, "http://nas.lan/");
  ASSERT_EQ(services.Source, "link") << services.Error;
  // The cached file is named by the URL key plus the image extension, whatever policy produced it.
  EXPECT_EQ(services.Asset, iconURLKey("http://nas.lan/") + ".png");
  CachedIconResult byURL;
  ASSERT_TRUE(r->cache().findCachedIconResult("http://nas.lan/", byURL));
  EXPECT_EQ(byURL.Asset, services.Asset);
  EXPECT_EQ(byURL.Protocol, "http");

  // Made under the local-and-public policy: a local look-up does not take it.
  EXPECT_FALSE(r->cachedIconFor("http://nas.lan/", IconResolver::localServicePolicy()));
  auto local = r->ResolveLocalService(Context::background(), "http://nas.lan/", false);
  // The local resolution fetches again and writes over the same file, which now belongs to the
  // local policy.
  EXPECT_EQ(local.Source, "link");
  EXPECT_EQ(local.Asset, services.Asset);
  // Now made under the local policy, which the local-and-public one covers.
  EXPECT_EQ(r->ResolveLocalService(Context::background(), "http://nas.lan/", false).Source, "cache");
  // The services policy covers the local one, so both views now hit the cache.
  EXPECT_EQ(one(*r, "http://nas.lan/").Source, "cache");

  // An endpoint's icon serves only that endpoint.
  size_t before = web_->requests().size();
  // An endpoint resolution ignores the entry made by the local policy and fetches again.
  auto viaEndpoint = r->ResolveLocalEndpoint(Context::background(), false, {"http://nas.lan/", "127.0.0.1:5000", "", false});
  EXPECT_EQ(viaEndpoint.Source, "link");
  EXPECT_GT(web_->requests().size(), before);
  EXPECT_EQ(r->ResolveLocalEndpoint(Context::background(), false, {"http://nas.lan/", "127.0.0.1:5000", "", false}).Source,
            "cache");
  // A different port is a different endpoint, so it refetches and takes over the file.
  EXPECT_EQ(r->ResolveLocalEndpoint(Context::background(), false, {"http://nas.lan/", "127.0.0.1:5001", "", false}).Source,
            "link");
  // After an endpoint claimed the file, the local service view can no longer use it.
  EXPECT_EQ(r->ResolveLocalService(Context::background(), "http://nas.lan/", false).Source, "link");
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "icon-cache")) files.insert(e.path().filename());
  // Exactly two files remain: the shared image and its .meta side file.
  EXPECT_EQ(files, (std::set<std::string>{services.Asset, iconURLKey("http://nas.lan/") + ".meta"}));
}

TEST_F(ResolverTest, PublicSiteCannotRedirectIntoTheLocalNetwork) {
  // Both the page and the favicon redirect from a public host into the private network.
  web_->serve("http://site.test/", {302, "", "", "http://nas.lan/"});
  web_->serve("http://site.test/favicon.ico", {302, "", "", "http://192.168.1.5/favicon.ico"});
  web_->serve("http://nas.lan/", html("<html><head><link rel=icon href=/i.png></head>"));
  web_->serve("http://nas.lan/i.png", png());
  web_->serve("http://192.168.1.5/favicon.ico", {200, "image/x-icon", makeICO(), ""});
  auto r = make();
  auto res = one(*r, "http://site.test/");
  EXPECT_EQ(res.Asset, "");
  EXPECT_NE(res.Error.find(kIconPublicToLocalRedirect), std::string::npos) << res.Error;
  // The redirect targets are refused at dial time, before FakeWeb records any request to them.
  EXPECT_EQ(web_->count("http://nas.lan/"), 0u);
  EXPECT_EQ(web_->count("http://192.168.1.5/favicon.ico"), 0u);
}

TEST_F(ResolverTest, SingleLookupsEndInBoundedTime) {
  web_->setDefault([](const Context& c, const FakeRequest&) {
    c.wait();
    return FakeResponse{};
  });
  IconResolverOptions o;
  // The five-minute page step would exceed the test's time limit, but the 200 ms overall
  // resolution limit ends each lookup first.
  o.timings.pageStep = std::chrono::minutes(5);
  o.timings.resolution = std::chrono::milliseconds(200);
  auto r = make(std::move(o));
  auto start = std::chrono::steady_clock::now();
  auto local = r->ResolveLocalService(Context::background(), "http://nas.lan/", false);
  EXPECT_NE(local.Error.find("context deadline exceeded"), std::string::npos) << local.Error;
  auto endpoint = r->ResolveLocalEndpoint(Context::background(), true, {"http://nas.lan/", "127.0.0.1:5000", "", false});
  EXPECT_NE(endpoint.Error.find("context deadline exceeded"), std::string::npos) << endpoint.Error;
  // A one-minute bound proves neither lookup waited for its page step.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST_F(ResolverTest, ExpiredCoolDownsAreSwept) {
  auto r = make();
  // The gone hosts have no DNS entry, so each fails and adds a cool-down entry.
  for (int i = 0; i < 20; i++) EXPECT_NE(one(*r, "http://gone" + std::to_string(i) + ".test/").Error, "");
  EXPECT_EQ(r->failureCount(), 20u);
  // 121 seconds makes all 20 entries expire; the next failure sweeps them, leaving only its own.
  clock_.advance(std::chrono::seconds(121));
  EXPECT_NE(one(*r, "http://gone-too.test/").Error, "");
  EXPECT_EQ(r->failureCount(), 1u);
}

TEST_F(ResolverTest, FailureClassesAndWeb) {
  auto r = make();
  web_->serve("http://site.test/", html("<html>login</html>", 401));
  auto unauthorized = one(*r, "http://site.test/");
  // The test expects a 401 page to count as Web, while a 404 below does not.
  EXPECT_TRUE(unauthorized.Web);
  EXPECT_EQ(unauthorized.diagnostic.FailureClass, "http_401");
  EXPECT_EQ(unauthorized.Error, "unexpected HTTP status 401");

  web_->dns("missing.test", {"93.184.216.35"});
  web_->setDefault([](const Context&, const FakeRequest&) { return FakeResponse{404, "text/plain", "nf", ""}; });
  auto notFound = one(*r, "http://missing.test/");
  EXPECT_EQ(notFound.Error, "unexpected HTTP status 404");
  EXPECT_EQ(notFound.diagnostic.FailureClass, "http_404");
  EXPECT_FALSE(notFound.Web);

  web_->dns("junk.test", {"93.184.216.36"});
  // A 200 text/plain body for every URL leaves no decodable image, which is classed invalid_image.
  web_->setDefault([](const Context&, const FakeRequest&) { return FakeResponse{200, "text/plain", "junk", ""}; });
  auto junk = one(*r, "http://junk.test/");
  EXPECT_EQ(junk.Error, "no usable website icon found");
  EXPECT_EQ(junk.diagnostic.FailureClass, "invalid_image");

  Json d = r->diagnosticsJSON()["diagnostics"];
  EXPECT_EQ(d["total"], 3);
  EXPECT_EQ(d["failed"], 3);
  EXPECT_EQ(d["success_rate"], 0);
  ASSERT_EQ(d["recent_failures"].size(), 3u);
  // The first recent failure is the earliest one recorded, with the target given without its
  // trailing slash.
  EXPECT_EQ(d["recent_failures"][0]["target"], "http://site.test");
  EXPECT_EQ(d["recent_failures"][0]["failure_class"], "http_401");
  EXPECT_EQ(d["recent_failures"][0]["http_status"], 401);
  std::set<std::string> classes;
  for (const auto& f : d["failures"]) classes.insert(f["key"].get<std::string>());
  EXPECT_EQ(classes, (std::set<std::string>{"http_401", "http_404", "invalid_image"}));
  EXPECT_FALSE(d["stages"].empty());
  EXPECT_FALSE(d["http_statuses"].empty());
  EXPECT_TRUE(d.contains("p95_duration_ms"));
}

TEST_F(ResolverTest, DiscoveryOnlyWhenThePageHasNoNormalCandidate) {
  // This page has no icon candidate, only an image in its body, so the resolver goes on to
  // discover the login page.
  web_->serve("http://site.test/", html("<html><head></head><body><img src=/photo.jpg></body>"));
  web_->serve("http://site.test/login", html("<html><head><link rel=icon href=/login-icon.png></head>"));
  web_->serve("http://site.test/login-icon.png", png());
  auto r = make();
  auto res = one(*r, "http://site.test/");
  EXPECT_EQ(res.URL, "http://site.test/login-icon.png");

  web_->dns("normal.test", {"93.184.216.40"});
  web_->serve("http://normal.test/", html("<html><head><link rel=icon href=/broken.png></head>"));
  web_->serve("http://normal.test/login", html("<html><head><link rel=icon href=/login-icon.png></head>"));
  web_->serve("http://normal.test/login-icon.png", png());
  auto res2 = one(*r, "http://normal.test/");
  EXPECT_EQ(res2.Asset, "");
  // A page that declares an icon, even a broken one, never triggers discovery, so /login is not
  // requested.
  EXPECT_EQ(web_->count("http://normal.test/login"), 0u);
  EXPECT_EQ(res2.diagnostic.FailureClass, "no_icon");
}

TEST(ClassifyIconFailure, Order) {
  // A 401 or 403 in the second argument decides the class before any other argument.
  EXPECT_EQ(classifyIconFailure("x", 401, 0, false, false, false, 0), "http_401");
  EXPECT_EQ(classifyIconFailure("x", 403, 0, false, true, true, 0), "http_403");
  EXPECT_EQ(classifyIconFailure("x", 200, 0, false, true, true, 3), "cache_failure");
  EXPECT_EQ(classifyIconFailure("x", 200, 0, false, true, false, 3), "invalid_image");
  // A zero in the last argument gives no_candidates even though the message says timeout.
  EXPECT_EQ(classifyIconFailure("timeout", 200, 0, false, false, false, 0), "no_candidates");
  // The message match ignores case, as this mixed-case deadline text shows.
  EXPECT_EQ(classifyIconFailure("Context Deadline exceeded", 0, 0, false, false, false, 1), "timeout");
  EXPECT_EQ(classifyIconFailure("x509: bad", 0, 0, false, false, false, 1), "tls");
  // With a 500 in the third argument, the first flag turns the class into no_icon; without it the
  // class is http_500.
  EXPECT_EQ(classifyIconFailure("x", 0, 500, true, false, false, 1), "no_icon");
  EXPECT_EQ(classifyIconFailure("x", 0, 500, false, false, false, 1), "http_500");
  EXPECT_EQ(classifyIconFailure("connection refused", 0, 0, false, false, false, 1), "connect");
  EXPECT_EQ(classifyIconFailure("weird", 0, 0, false, false, false, 1), "unknown");
}

TEST(IconCandidateURLVariants, Forms) {
  // An HTTPS URL yields itself first and then its HTTP form; an HTTP URL yields only itself, and
  // blank input yields nothing.
  EXPECT_EQ(iconCandidateURLVariants("https://a/x.png"),
            (std::vector<std::string>{"https://a/x.png", "http://a/x.png"}));
  EXPECT_EQ(iconCandidateURLVariants("http://a/x.png"), (std::vector<std::string>{"http://a/x.png"}));
  EXPECT_TRUE(iconCandidateURLVariants("  ").empty());
}

TEST(IconResolveResult, JSONLeavesOutEmptyMembers) {
  IconResolveResult r;
  r.URL = "http://a/";
  r.Error = "boom";
  // Empty members are omitted from the JSON, and url is written before error.
  EXPECT_EQ(r.toJSON().dump(), R"({"url":"http://a/","error":"boom"})");
}

}  // namespace
}  // namespace vorna::icons
