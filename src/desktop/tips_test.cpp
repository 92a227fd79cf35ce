/*
 * Tests the tips parser's per-item and whole-document limits, the URL normalisation, and
 * TipsService end to end. TipsTest builds each service over one temp data directory, a fake clock
 * and the two-tip kEmbedded document. FakeFeed answers HTTPS requests by path on loopback, so
 * refresh can be driven against good, oversized, over-count, redirecting and failing sources. A
 * cache written by one service is then read by fresh services built with different program times.
 * The route test serves GET tips through an AdminAPI, once with a service and once with none.
 */
#include "desktop/tips.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <future>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/server.h"
#include "testing/fake_clock.h"
#include "testing/request.h"
#include "testing/temp_dir.h"
#include "testing/tls_files.h"

namespace vorna::desktop {
namespace {

using namespace std::chrono_literals;

// Builds a version-3 document of n items with ids prefix0 to prefix(n-1); doc(501) is one item
// over kMaxTipsItems.
std::string doc(size_t n, const std::string& prefix = "t") {
  Json list = Json::array();
  for (size_t i = 0; i < n; ++i) list.push_back({{"id", prefix + std::to_string(i)}, {"content", "内容 " + std::to_string(i)}});
  return dumpCompact(Json{{"version", 3}, {"tips", list}});
}

// The test below expects the one-tip fallback to carry exactly this first tip's id and content.
const char* kEmbedded = R"({"version":2,"tips":[{"id":"tip_001","content":"试试把窗口拖动到 左右边缘 或 四个边角","meta":{}},
  {"id":"tip_002","content":"second","meta":{}}]})";

TEST(TipsDocument, Validation) {
  // An empty list and a missing list give the same message, while a list whose items are all
  // rejected gives a different one.
  EXPECT_EQ(parseTipsDocument(doc(501)).error().message(), "tips contains more than 500 items");
  EXPECT_EQ(parseTipsDocument(R"({"tips":[]})").error().message(), "tips must contain at least one item");
  EXPECT_EQ(parseTipsDocument(R"({"version":1})").error().message(), "tips must contain at least one item");
  EXPECT_EQ(parseTipsDocument(R"({"tips":[{"id":"","content":"x"}]})").error().message(), "tips contains no valid items");
  EXPECT_FALSE(parseTipsDocument("not json"));

  Json list = Json::array();
  // 499 distinct ids plus a repeat of k1 make 500 items, which is within the limit; the repeat is
  // dropped rather than failing the document, leaving 499.
  for (int i = 0; i < 499; ++i) list.push_back({{"id", "k" + std::to_string(i)}, {"content", "c"}});
  list.push_back({{"id", "k1"}, {"content", "repeated id"}});
  auto d = parseTipsDocument(dumpCompact(Json{{"tips", list}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tips.size(), 499u);

  struct Item {
    Json j;
    bool ok;
  };
  // Each case sits beside a valid zz-other item, so the document always parses, and the count
  // shows the verdict: 2 if the case was kept, 1 if it was dropped. Ids pass at 64 and fail at 65,
  // content at 500 and 501, and newline, tab and CR are the only control characters accepted.
  for (const Item& c : std::vector<Item>{
           {{{"id", std::string(64, 'a')}, {"content", "x"}}, true},
           {{{"id", std::string(65, 'a')}, {"content", "x"}}, false},
           {{{"id", "中文标识"}, {"content", std::string(500, 'y')}}, true},
           {{{"id", "a"}, {"content", std::string(501, 'y')}}, false},
           {{{"id", "a"}, {"content", ""}}, false},
           {{{"id", "a"}, {"content", "   "}}, false},
           {{{"id", "a"}, {"content", std::string("nul\0x", 5)}}, false},
           {{{"id", "a"}, {"content", "esc\x1b"}}, false},
           {{{"id", "a"}, {"content", "lines\nand\ttabs\r"}}, true},
           {{{"id", 7}, {"content", "x"}}, false},
           {{{"id", "a"}, {"content", "x"}, {"meta", {{"k", 1}}}}, true},
       }) {
    auto r = parseTipsDocument(dumpCompact(Json{{"tips", {c.j, {{"id", "zz-other"}, {"content", "ok"}}}}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tips.size(), c.ok ? 2u : 1u) << dumpCompact(c.j);
  }
}

TEST(TipsURLs, Normalisation) {
  log::ScopedCapture logs;
  // Entries are trimmed. Empty and http entries are dropped. The scheme is matched without regard
  // to case, and the text keeps its own case. The repeated a.example entry and the hostless one
  // are dropped too, and the first-seen order is kept.
  auto out = normalizeTipsRemoteURLs({" https://a.example/tips ", "", "http://b.example/tips", "HTTPS://c.example/x",
                                      "https://a.example/tips", "https:///nohost"});
  EXPECT_EQ(out, (std::vector<std::string>{"https://a.example/tips", "HTTPS://c.example/x"}));
  EXPECT_TRUE(logs.contains("[tips] ignoring invalid remote URL \"http://b.example/tips\": tips URL must be an absolute HTTPS URL"));
}

// A tips source on loopback over HTTPS with a throwaway certificate; `answer`
// decides each reply by path.
class FakeFeed {
 public:
  // The TLS server answers with `answer`; the plain one always serves doc(2, "plain") over http
  // and is the target of the http redirect. Port 0 lets each listener take a free port, and serve
  // runs on its own thread until shutdown.
  explicit FakeFeed(std::function<void(http::ResponseWriter&, http::Request&)> answer)
      : files_(testing::makeSelfSigned()),
        server_(http::ServerOptions{.handler = std::move(answer), .tlsCertFile = files_.cert, .tlsKeyFile = files_.key}),
        plain_(http::ServerOptions{.handler = [](http::ResponseWriter& w, http::Request&) { w.write(doc(2, "plain")); }}) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0"));
    EXPECT_TRUE(plain_.listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
    plainServing_ = std::async(std::launch::async, [this] { return plain_.serve(); });
  }
  // Both servers are shut down with a ten-second limit, and both serve loops are awaited, before
  // the throwaway certificate directory is deleted.
  ~FakeFeed() {
    (void)server_.shutdown(Context::background().withTimeout(10s));
    (void)plain_.shutdown(Context::background().withTimeout(10s));
    serving_.wait();
    plainServing_.wait();
    std::filesystem::remove_all(files_.dir);
  }
  std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", server_.boundPort(), path); }
  std::string plainURL() const { return fmt::format("http://127.0.0.1:{}/tips", plain_.boundPort()); }
  // A client transport that accepts the self-signed certificate by naming it as its CA file.
  std::shared_ptr<http::RoundTripper> transport() const {
    http::TransportOptions o;
    o.caFile = files_.cert;
    return std::make_shared<http::Transport>(o);
  }

 private:
  testing::TlsFiles files_;
  http::Server server_, plain_;
  std::future<Status> serving_, plainServing_;
};

class TipsTest : public ::testing::Test {
 protected:
  // Every call builds a new service over the same data directory and clock, so later services see
  // the cache written by earlier ones; an epoch embeddedTime means unknown.
  std::unique_ptr<TipsService> service(std::shared_ptr<http::RoundTripper> transport = nullptr,
                                       WallTime embeddedTime = WallTime{}) {
    TipsOptions o;
    o.dataDir = data.path();
    o.embedded = kEmbedded;
    o.embeddedTime = embeddedTime;
    o.now = [this] { return clock.now(); };
    o.transport = std::move(transport);
    return std::make_unique<TipsService>(std::move(o));
  }
  TempDir data;
  FakeClock clock{WallTime(std::chrono::seconds(1'800'000'000))};
  log::ScopedCapture logs;
};

// No cache and no attempt yet, so the two embedded tips are served and the first refresh is due at
// once. `broken` has no dataDir, so only the fallback can apply.
TEST_F(TipsTest, EmbeddedDocumentOrTheFallback) {
  auto s = service();
  EXPECT_EQ(s->tips().size(), 2u);
  EXPECT_EQ(s->nextRefreshDelay(), 0ms);
  TipsOptions broken;
  broken.embedded = "{";
  TipsService f(broken);
  ASSERT_EQ(f.tips().size(), 1u);
  EXPECT_EQ(f.tips()[0].id, "tip_001");
  EXPECT_EQ(f.tips()[0].content, "试试把窗口拖动到 左右边缘 或 四个边角");
  EXPECT_TRUE(logs.contains("[tips] embedded defaults are unavailable, using the built-in fallback: parse embedded tips:"));
}

TEST_F(TipsTest, HTTPSFeedRefreshesTheCache) {
  std::atomic<int> missing{0};
  FakeFeed feed([&missing](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/good") {
      EXPECT_EQ(r.header.get("User-Agent"), "Vorna-Tips-Updater");
      EXPECT_EQ(r.header.get("Accept"), "application/json");
      w.write(R"({"version":5,"tips":[{"id":"r1","content":"  remote one  "},{"id":"r2","content":"two","meta":{"k":"v"}}]})");
    } else if (r.url.path == "/exact") {
      std::string body = doc(1, "e");
      // The spaces go before the closing brace, so the JSON stays valid while its length becomes
      // exactly the limit.
      body.insert(body.size() - 1, std::string(kMaxTipsBodyBytes - body.size(), ' '));
      w.write(body);
    } else if (r.url.path == "/big") {
      std::string body = doc(1, "b");
      body.insert(body.size() - 1, std::string(kMaxTipsBodyBytes + 1 - body.size(), ' '));
      w.write(body);
    } else if (r.url.path == "/many") {
      w.write(doc(501));
    } else if (r.url.path == "/down") {
      w.header().set("Location", r.url.rawQuery.empty() ? "/" : "http://" + r.url.rawQuery + "/tips");
      w.writeHeader(302);
    } else {
      missing++;
      w.writeHeader(503);
    }
  });
  auto s = service(feed.transport());
  auto one = [&](const std::string& url) { return s->refresh(Context::background(), {url}); };

  auto st = one(feed.url("/many"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "all tips sources failed: " + feed.url("/many") + ": invalid tips: tips contains more than 500 items");
  st = one(feed.url("/big"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(hasSuffix(st.error().message(), "remote tips exceeds 262144 bytes")) << st.error().message();
  std::string plainHost = feed.plainURL().substr(7, feed.plainURL().size() - 7 - 5);
  st = one(feed.url("/down?" + plainHost));
  ASSERT_FALSE(st);
  EXPECT_TRUE(contains(st.error().message(), "tips redirect must use HTTPS")) << st.error().message();
  st = one(feed.url("/missing"));
  EXPECT_TRUE(hasSuffix(st.error().message(), "remote tips returned HTTP 503")) << st.error().message();
  // After four failures nothing is cached or replaced. The last attempt stamp still moves, so the
  // next try is a full interval after the unchanged fake time.
  EXPECT_FALSE(pathExists(data.file("tips.json")));
  EXPECT_EQ(s->tips().size(), 2u);  // nothing replaced
  EXPECT_EQ(s->nextRefreshDelay(), 24h);  // the next attempt a day after this one

  // A body of exactly the limit is accepted, so the byte limit is inclusive.
  ASSERT_TRUE(one(feed.url("/exact")));
  // With several sources, the failing one is tried first and the next one succeeds.
  ASSERT_TRUE(s->refresh(Context::background(), {feed.url("/missing"), feed.url("/good")}));
  EXPECT_EQ(s->lastGoodURL(), feed.url("/good"));
  // The source that worked last is asked first next time.
  int before = missing.load();
  // The missing counter staying the same shows that /good was asked first and the list was not
  // walked from its start.
  ASSERT_TRUE(s->refresh(Context::background(), {feed.url("/missing"), feed.url("/good")}));
  EXPECT_EQ(missing.load(), before);
  ASSERT_EQ(s->tips().size(), 2u);
  // The padded "  remote one  " is stored trimmed.
  EXPECT_EQ(s->tips()[0].content, "remote one");
  // The cache records the version, a stamp from the fake clock, and an empty object for every item
  // that had no meta.
  auto cache = parseJSON(data.read("tips.json")).value();
  EXPECT_EQ(cache["version"], 5);
  EXPECT_EQ(cache["updated_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(cache["tips"][0]["meta"], Json::object());
  EXPECT_EQ(cache["tips"][1]["meta"]["k"], "v");
  EXPECT_TRUE(logs.contains("[tips] remote update succeeded from " + feed.url("/good")));

  // A restart takes the cache (newer than the program) and waits for the rest of the day.
  clock.advance(2h);
  auto again = service(nullptr, WallTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(again->tips()[0].id, "r1");
  EXPECT_EQ(again->nextRefreshDelay(), std::chrono::duration_cast<std::chrono::milliseconds>(22h));
  // A program newer than the cache ignores it.
  auto newer = service(nullptr, clock.now() + 1h);
  EXPECT_EQ(newer->tips()[0].id, "tip_001");
  EXPECT_TRUE(logs.contains("[tips] ignored cache that is not newer than embedded defaults"));
}

// The reply carries one of the two embedded tips and is marked no-store; the empty meta of the
// embedded tips does not show up as a non-null value.
TEST_F(TipsTest, RouteAnswersOneTipUncached) {
  std::shared_ptr<TipsService> s = service();
  core::AdminAPI api;
  addTipsRoutes(api, s);
  http::Request r = testkit::request("GET", "/@admin/api/tips").build();
  testkit::ResponseRecorder w;
  api.serve(w, r, "/@admin/api");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
  auto j = parseJSON(w.body).value()["data"]["tip"];
  EXPECT_TRUE(j["id"] == "tip_001" || j["id"] == "tip_002");
  EXPECT_TRUE(j["meta"].is_null());

  core::AdminAPI none;
  // With no service the route is still registered and answers 503 with a fixed message.
  addTipsRoutes(none, nullptr);
  testkit::ResponseRecorder w2;
  http::Request r2 = testkit::request("GET", "/@admin/api/tips").build();
  none.serve(w2, r2, "/@admin/api");
  EXPECT_EQ(w2.code, 503);
  EXPECT_EQ(parseJSON(w2.body).value()["msg"], "每日提示暂时不可用");
}

}  // namespace
}  // namespace vorna::desktop
