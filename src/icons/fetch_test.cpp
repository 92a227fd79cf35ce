/*
 * Exercises the icon fetch helpers against an in-memory web whose fake DNS, routes and request log
 * stand in for the network. Each FetchTest case gets a fresh FakeWeb and a FakeIconClient built on
 * it. It checks HTML truncation, size limits, error statuses, redirects and request headers. It
 * also covers the favicon hedge that races /favicon.ico against a slow page, and fallback page
 * discovery with its concurrency cap and deadline. Routes that block on the request's Context let
 * a test fix which side answers first.
 */
#include "icons/fetch.h"

#include <gtest/gtest.h>

#include "icons/test_support.h"

namespace vorna::icons {
namespace {

using testing::FakeIconClient;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeWeb;
using testing::makePNG;

class FetchTest : public ::testing::Test {
 protected:
  // SetUp runs before each test, so every test starts with one DNS entry for site.test, no routes
  // and an empty request log. The client uses the default IconNetworkPolicy, under which fetches
  // from site.test succeed.
  void SetUp() override {
    web_ = std::make_shared<FakeWeb>();
    web_->dns("site.test", {"93.184.216.34"});
    client_ = std::make_shared<FakeIconClient>(web_, IconNetworkPolicy{});
  }
  std::shared_ptr<FakeWeb> web_;
  std::shared_ptr<FakeIconClient> client_;
  Context ctx_ = Context::background();
};

TEST_F(FetchTest, HTMLIsCutAfterTheHead) {
  // "<html><head>" is 12 characters, so the head is 40000 characters before "</HEAD>" and 40007
  // with it; the 5 MB body after it must never reach the result.
  std::string page = "<html><head>" + std::string(40000 - 12, 'x') + "</HEAD><body>" + std::string(5'000'000, 'y');
  web_->serve("http://site.test/", {200, "text/html", page, ""});
  auto r = fetchIconPageResource(ctx_, *client_, "http://site.test/");
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.result.Data.size(), 40007u);
  EXPECT_TRUE(r.result.Data.ends_with("</HEAD>"));
}

// With no head end the reader keeps going until it reaches kIconHTMLReadLimit. Since it reads in
// pieces, the result can pass the limit by less than one kIconReadPiece.
TEST_F(FetchTest, HTMLWithoutHeadEndStopsAtTheReadLimit) {
  web_->serve("http://site.test/", {200, "", "<!doctype html>" + std::string(300000, 'x'), ""});
  auto r = fetchIconPageResource(ctx_, *client_, "http://site.test/");
  ASSERT_FALSE(r.err);
  EXPECT_GE(r.result.Data.size(), kIconHTMLReadLimit);
  EXPECT_LT(r.result.Data.size(), kIconHTMLReadLimit + kIconReadPiece);
}

// The same 1.5 MB PNG is refused by the page fetch, which also returns no data, but is accepted
// whole under kIconImageLimit. The limit is inclusive: a 100-byte body passes 100 and fails 99. A
// limit of 0 is rejected as invalid.
TEST_F(FetchTest, SizeLimits) {
  std::string big = makePNG(16, 16, 1'500'000);
  web_->serve("http://site.test/big.png", {200, "image/png", big, ""});
  auto page = fetchIconPageResource(ctx_, *client_, "http://site.test/big.png");
  ASSERT_TRUE(page.err);
  EXPECT_EQ(page.err->message(), "response is too large");
  EXPECT_TRUE(page.result.Data.empty());
  auto image = fetchIconResource(ctx_, *client_, "http://site.test/big.png", kIconImageLimit);
  ASSERT_FALSE(image.err);
  EXPECT_EQ(image.result.Data, big);
  web_->serve("http://site.test/exact", {200, "", std::string(100, 'a'), ""});
  EXPECT_FALSE(fetchIconResource(ctx_, *client_, "http://site.test/exact", 100).err);
  auto over = fetchIconResource(ctx_, *client_, "http://site.test/exact", 99);
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err->message(), "response is too large");
  auto zero = fetchIconResource(ctx_, *client_, "http://site.test/exact", 0);
  ASSERT_TRUE(zero.err);
  EXPECT_EQ(zero.err->message(), "invalid response size limit");
}

// A non-2xx answer yields an error, but the status, body and content type still come back with it.
TEST_F(FetchTest, ErrorStatusKeepsTheResponse) {
  web_->serve("http://site.test/missing", {404, "text/plain", "nope", ""});
  auto r = fetchIconResource(ctx_, *client_, "http://site.test/missing", 1000);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "unexpected HTTP status 404");
  EXPECT_EQ(r.httpStatus, 404);
  EXPECT_EQ(r.result.Data, "nope");
  EXPECT_EQ(r.result.ContentType, "text/plain");
  EXPECT_EQ(r.result.Status, 404);
}

// A relative Location ("/b") is resolved against the current URL, and FinalURL names the last hop.
// The six-step chain r0 to r6 must fail before its end.
TEST_F(FetchTest, RedirectsReportTheFinalURLAndFollowTheRules) {
  web_->serve("http://site.test/a", {302, "", "", "/b"});
  web_->serve("http://site.test/b", {301, "", "", "http://site.test/c"});
  web_->serve("http://site.test/c", {200, "image/png", makePNG(1, 1), ""});
  auto r = fetchIconResource(ctx_, *client_, "http://site.test/a", 1000);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.result.FinalURL, "http://site.test/c");
  web_->serve("http://site.test/private", {302, "", "", "http://192.168.1.1/x"});
  auto p = fetchIconResource(ctx_, *client_, "http://site.test/private", 1000);
  ASSERT_TRUE(p.err);
  EXPECT_NE(p.err->message().find("private or reserved IP addresses are not allowed"), std::string::npos);
  for (int i = 0; i < 6; i++)
    web_->serve("http://site.test/r" + std::to_string(i), {302, "", "", "/r" + std::to_string(i + 1)});
  auto loop = fetchIconResource(ctx_, *client_, "http://site.test/r0", 1000);
  ASSERT_TRUE(loop.err);
  EXPECT_NE(loop.err->message().find("too many redirects"), std::string::npos);
}

TEST_F(FetchTest, EmptyLocationEndsTheExchangeWithThatAnswer) {
  // A Location of only whitespace counts as none. The 302 becomes the final answer, and the single
  // request in the log shows nothing was followed.
  web_->serve("http://site.test/empty", {302, "text/html", "moved", " "});
  auto r = fetchIconResource(ctx_, *client_, "http://site.test/empty", 1000);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "unexpected HTTP status 302");
  EXPECT_EQ(r.result.Data, "moved");
  EXPECT_EQ(web_->count("http://site.test/empty"), 1u);
  // Only the five redirect statuses are followed.
  web_->serve("http://site.test/multiple", {300, "text/html", "choose", "/b"});
  EXPECT_EQ(fetchIconResource(ctx_, *client_, "http://site.test/multiple", 1000).httpStatus, 300);
}

// Under the local-and-public policy a public site cannot send the resolver
// into the local network, neither by address nor by a name that resolves there.
TEST_F(FetchTest, LocalAndPublicPolicyRefusesPublicToLocalRedirects) {
  IconNetworkPolicy universal;
  universal.allowLocal = true;
  universal.allowPublicTargets = true;
  // A separate client with the local-and-public policy; the fixture's client_ keeps the default
  // policy.
  auto client = std::make_shared<FakeIconClient>(web_, universal);
  web_->dns("nas.lan", {"192.168.1.5"});
  web_->dns("cdn.test", {"5.6.7.8"});
  web_->serve("http://192.168.1.5/x.png", {200, "image/png", makePNG(1, 1), ""});
  web_->serve("http://nas.lan/x.png", {200, "image/png", makePNG(1, 1), ""});
  web_->serve("http://cdn.test/x.png", {200, "image/png", makePNG(1, 1), ""});
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"http://site.test/a", "http://192.168.1.5/x.png", kIconPublicToLocalRedirect},
      {"http://site.test/b", "http://127.0.0.1:8080/x.png", kIconPublicToLocalRedirect},
      {"http://site.test/c", "http://nas.lan/x.png", kIconPublicToLocalRedirect},
      {"http://site.test/d", "http://cdn.test/x.png", ""},
      {"http://nas.lan/e", "http://192.168.1.5/x.png", ""},
      {"http://nas.lan/f", "http://cdn.test/x.png", ""},
  };
  for (const auto& c : cases) {
    web_->serve(c.from, {302, "", "", c.to});
    auto r = fetchIconResource(ctx_, *client, c.from, 1000);
    // A missing error becomes "" so that both kinds of case compare as strings.
    std::string err = r.err ? r.err->message() : "";
    // Cases with no expected error must end at the redirect target; the others need only contain
    // the expected message.
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.from;
      EXPECT_EQ(r.result.FinalURL, c.to);
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.from << ": " << err;
    }
  }
  // Once public, the rest of the exchange stays public: public -> public -> local fails too.
  web_->serve("http://site.test/g", {302, "", "", "http://cdn.test/h"});
  web_->serve("http://cdn.test/h", {302, "", "", "http://nas.lan/x.png"});
  auto chain = fetchIconResource(ctx_, *client, "http://site.test/g", 1000);
  ASSERT_TRUE(chain.err);
  EXPECT_NE(chain.err->message().find(kIconPublicToLocalRedirect), std::string::npos) << chain.err->message();
}

// The results are ignored; only the two logged requests are checked, one for each header set.
TEST_F(FetchTest, RequestHeaderSets) {
  web_->serve("http://site.test/", {200, "text/html", "<html></html>", ""});
  fetchIconResource(ctx_, *client_, "http://site.test/", 1000);
  fetchIconPageResourceWithBrowserHeaders(ctx_, *client_, "http://site.test/");
  auto reqs = web_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The plain set identifies the resolver and sends a fixed Accept-Language without browser fetch
  // metadata. The browser set imitates Chrome and sends no Authorization.
  EXPECT_TRUE(reqs[0].header("User-Agent").starts_with("Mozilla/5.0 (compatible; Vorna-IconResolver/1.0; +"));
  EXPECT_EQ(reqs[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.6");
  EXPECT_EQ(reqs[0].header("Sec-Fetch-Mode"), "");
  EXPECT_TRUE(reqs[1].header("User-Agent").find("Chrome/124.0.0.0") != std::string::npos);
  EXPECT_EQ(reqs[1].header("Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(reqs[1].header("Upgrade-Insecure-Requests"), "1");
  EXPECT_EQ(reqs[1].header("Authorization"), "");
}

TEST(IconHTMLHeadEndIndex, Cases) {
  // "<html><HEAD>" is 12 characters, so the case-insensitive match of "</Head>" starts at 12; -1
  // means there is no head end.
  EXPECT_EQ(iconHTMLHeadEndIndex("<html><HEAD></Head>"), 12);
  EXPECT_EQ(iconHTMLHeadEndIndex("<html>"), -1);
}

// A 30 ms hedge delay starts the favicon request almost at once, and the 2.5 s page step bounds
// the wait for the page.
IconTimings fastTimings() {
  IconTimings t;
  t.hedgeDelay = std::chrono::milliseconds(30);
  t.pageStep = std::chrono::milliseconds(2500);
  return t;
}

TEST_F(FetchTest, HedgeFastPageStartsNoFavicon) {
  web_->serve("http://site.test/", {200, "text/html", "<html></html>", ""});
  IconTimings t;
  // With a 30 s delay the favicon request is never started, so its URL is never requested.
  t.hedgeDelay = std::chrono::seconds(30);  // the page always answers first
  auto o = fetchIconPageWithFaviconHedge(ctx_, client_, "http://site.test/", t);
  EXPECT_FALSE(o.FaviconStarted);
  EXPECT_FALSE(o.Page.err);
  EXPECT_EQ(o.Page.result.Status, 200);
  EXPECT_EQ(web_->count("http://site.test/favicon.ico"), 0u);
}

TEST_F(FetchTest, HedgeValidFaviconWinsOverASlowPage) {
  std::atomic<bool> faviconServed{false};
  // The page handler waits for the favicon to be served and then for its own cancellation, so only
  // the favicon can finish inside the step.
  web_->route("http://site.test/", [&](const Context& c, const FakeRequest&) {
    testing::waitUntil(c, [&] { return faviconServed.load(); });
    c.wait();  // the page never answers before the step ends
    return FakeResponse{200, "text/html", "<html></html>", ""};
  });
  web_->route("http://site.test/favicon.ico", [&](const Context&, const FakeRequest&) {
    faviconServed = true;
    return FakeResponse{200, "image/x-icon", testing::makeICO(), ""};
  });
  auto o = fetchIconPageWithFaviconHedge(ctx_, client_, "http://site.test/", fastTimings());
  EXPECT_TRUE(o.FaviconStarted);
  EXPECT_TRUE(o.FaviconAccepted);
  EXPECT_EQ(o.Favicon.result.FinalURL, "http://site.test/favicon.ico");
  // An abandoned page leaves neither data nor an error.
  EXPECT_TRUE(o.Page.result.Data.empty());
  EXPECT_FALSE(o.Page.err);
}

TEST_F(FetchTest, HedgeInvalidFaviconWaitsForThePage) {
  std::atomic<bool> faviconServed{false};
  // The page is released once the favicon is served. Because "not an icon" as text/plain is not
  // accepted, the outcome has to take the page.
  web_->route("http://site.test/", [&](const Context& c, const FakeRequest&) {
    testing::waitUntil(c, [&] { return faviconServed.load(); });
    return FakeResponse{200, "text/html", "<html></html>", ""};
  });
  web_->route("http://site.test/favicon.ico", [&](const Context&, const FakeRequest&) {
    faviconServed = true;
    return FakeResponse{200, "text/plain", "not an icon", ""};
  });
  auto o = fetchIconPageWithFaviconHedge(ctx_, client_, "http://site.test/", fastTimings());
  EXPECT_TRUE(o.FaviconStarted);
  EXPECT_FALSE(o.FaviconAccepted);
  EXPECT_EQ(o.Page.result.Status, 200);
}

TEST_F(FetchTest, HedgePageThatNeverAnswersEndsWithTheDeadline) {
  web_->route("http://site.test/", [&](const Context& c, const FakeRequest&) {
    c.wait();
    return FakeResponse{};
  });
  IconTimings t = fastTimings();
  // A 150 ms step against a page that only ends on cancellation: the page's error comes from the
  // deadline.
  t.pageStep = std::chrono::milliseconds(150);
  auto o = fetchIconPageWithFaviconHedge(ctx_, client_, "http://site.test/", t);
  ASSERT_TRUE(o.Page.err);
  EXPECT_NE(o.Page.err->message().find("context deadline exceeded"), std::string::npos);
}

TEST_F(FetchTest, DiscoveryRacesPagesWithAtMostFourOpen) {
  std::atomic<bool> loginDone{false};
  // Every other candidate page answers 404 after holding up to 30 ms or until four requests are
  // open, so the cap of four is actually reached.
  web_->setDefault([&](const Context& c, const FakeRequest&) {
    // Hold every request briefly so that several are open together.
    testing::waitUntil(c.withTimeout(std::chrono::milliseconds(30)), [&] { return web_->concurrent() >= 4; });
    return FakeResponse{404, "text/html", "<html></html>", ""};
  });
  web_->route("http://site.test/login", [&](const Context&, const FakeRequest&) {
    loginDone = true;
    return FakeResponse{200, "text/html", "<html><head><title>login</title></head>", ""};
  });
  // The admin page answers only after login and with 401, yet its rel=icon link still becomes the
  // one candidate, resolved to an absolute URL; the img is not one.
  web_->route("http://site.test/@admin/", [&](const Context& c, const FakeRequest&) {
    testing::waitUntil(c, [&] { return loginDone.load(); });
    return FakeResponse{401, "text/html", "<html><head><link rel=icon href=/admin.png><img src=/photo.jpg></head>", ""};
  });
  auto page = *boost::urls::parse_uri("http://site.test/");
  auto c = discoverFallbackPageIconCandidates(ctx_, client_, page);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].URL, "http://site.test/admin.png");
  EXPECT_LE(web_->maxConcurrent(), 4);
}

TEST_F(FetchTest, DiscoveryWithElevenPagesKeepsFourOpen) {
  // Handlers return once four are open or more than eight requests are logged, so all eleven
  // finish. Every page answers 500 with an icon link, and none of them yields a candidate.
  web_->setDefault([&](const Context& c, const FakeRequest&) {
    // The first eight requests wait for a full set of four; the last three cannot make one.
    testing::waitUntil(c, [&] { return web_->concurrent() >= 4 || web_->requests().size() > 8; });
    return FakeResponse{500, "text/html", "<html><head><link rel=icon href=/x.png></head>", ""};
  });
  auto page = *boost::urls::parse_uri("http://site.test/app/index.html");
  auto c = discoverFallbackPageIconCandidates(ctx_, client_, page);
  EXPECT_TRUE(c.empty());
  // A start page of /app/index.html gives eleven candidate pages, and all of them are requested.
  EXPECT_EQ(web_->requests().size(), 11u);
  EXPECT_EQ(web_->maxConcurrent(), 4);
}

TEST_F(FetchTest, DiscoveryEndsEmptyAtItsDeadline) {
  // Every request blocks until cancelled, so only the 100 ms discoveryTotal ends the run, and it
  // ends empty.
  web_->setDefault([&](const Context& c, const FakeRequest&) {
    c.wait();
    return FakeResponse{};
  });
  IconTimings t;
  t.discoveryTotal = std::chrono::milliseconds(100);
  auto page = *boost::urls::parse_uri("http://site.test/");
  EXPECT_TRUE(discoverFallbackPageIconCandidates(ctx_, client_, page, t).empty());
}

}  // namespace
}  // namespace vorna::icons
