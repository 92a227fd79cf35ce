/*
 * Sends requests through the full handler chain of a HostFixture whose store writes through a
 * FakeDisk, and checks status codes, JSON replies and store state. ServerTest.send parses a JSON
 * reply when it can and keeps the raw text either way. admin builds /@admin/api requests and adds
 * the session cookie once login has run. The cases cover the API table and plug-ins, remote
 * dispatch, body caps, cross-site and content-type checks, first-run setup, failed saves and the
 * hourly sweeper.
 */
#include "core/server.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/reply.h"
#include "core/store.h"
#include "testing/fake_disk.h"
#include "testing/host_fixture.h"
#include "testing/request.h"

namespace vorna::core {
namespace {

using testkit::HostFixture;
using testkit::RequestBuilder;
using testkit::ResponseRecorder;

constexpr const char* kPassword = "Passw0rd1";

// What a request gets back through the whole handler chain.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  http::Header header;
};

class ServerTest : public ::testing::Test {
 protected:
  // The store's writer comes from disk, which is declared before f so it is built first.
  ServerTest() : f(HostOptions{}, diskOptions()) {}
  StoreOptions diskOptions() {
    StoreOptions o;
    o.write = disk.writer();
    return o;
  }

  Answer send(RequestBuilder b) {
    auto r = b.build();
    ResponseRecorder w;
    f.serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    // A reply that is not JSON leaves body null; text still holds it.
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }
  RequestBuilder admin(std::string method, std::string apiPath) {
    auto b = testkit::request(std::move(method), "/@admin/api" + apiPath);
    // The cookie is sent only after login has stored a token.
    if (!token.empty()) b.cookie("proxy_admin_session_http", token);
    return b;
  }
  void login() { token = f.login(kPassword); }

  testkit::FakeDisk disk;  // before the fixture, whose store writes through it
  HostFixture f;
  std::string token;
};

std::string nestedPassword(size_t depth) {
  // Depth 3 gives {"password":[[[]]]}.
  return "{\"password\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// ---- the admin API table ----

TEST_F(ServerTest, UnclaimedRowsAnswerTheDispatchers404) {
  login();
  // Each path is outside core's rows, so even a logged-in caller gets the dispatcher's 404.
  for (const char* path : {"/files/users", "/tasks", "/fnos-app", "/vra-apps", "/nothing"}) {
    auto a = send(admin("GET", path));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body["msg"], "接口不存在") << path;
  }
  // Core's own rows answer, other methods of them do not.
  EXPECT_EQ(send(admin("GET", "/settings")).status, 200);
  // Only GET and POST rows exist for /settings.
  EXPECT_EQ(send(admin("DELETE", "/settings")).body["msg"], "接口不存在");
}

TEST_F(ServerTest, ASubsystemPlugsInWithoutTouchingCore) {
  // What an install does: a row, a route of its own, a shared service.
  struct Counter {
    int n = 0;
  };
  auto counter = std::make_shared<Counter>();
  f.host->provide(counter);
  f.host->api().exact("GET", "/things", [](http::ResponseWriter& w, http::Request&, const APICall&) {
    jsonOK(w, Json::array({1, 2}));
  });
  f.host->route("/@things/", [counter](http::ResponseWriter& w, http::Request&) {
    counter->n++;
    w.write("public");
  }, RouteOptions{RouteAccess::kRemote});
  EXPECT_EQ(f.host->find<Counter>(), counter);
  // find is keyed by type; a type never provided yields null.
  EXPECT_EQ(f.host->find<std::string>(), nullptr);

  // With a password set, the row is refused with 401 rather than treated as first run.
  ASSERT_TRUE(f.store().SetPassword(kPassword));
  EXPECT_EQ(send(admin("GET", "/things")).status, 401) << "rows sit behind the session check";
  login();
  EXPECT_EQ(send(admin("GET", "/things")).body["data"], Json::array({1, 2}));
  // A remote-access route answers without any session.
  EXPECT_EQ(send(testkit::request("GET", "/@things/x")).text, "public");
  EXPECT_EQ(counter->n, 1);
}

TEST_F(ServerTest, RemoteDispatchHookSeesGuardedRoutesOnly) {
  int dispatched = 0;
  f.host->setRemoteDispatch([&](http::ResponseWriter& w, http::Request& r) {
    // The hook takes only requests marked linked and declines the rest.
    if (r.header.get("X-Linked") != "1") return false;
    dispatched++;
    w.write("forwarded");
    return true;
  });
  login();
  EXPECT_EQ(send(admin("GET", "/settings").header("X-Linked", "1")).text, "forwarded");
  // Open routes are not wrapped by remote dispatch, so the hook never sees this one.
  EXPECT_EQ(send(admin("GET", "/session").header("X-Linked", "1")).status, 200);  // an open route
  EXPECT_EQ(dispatched, 1);
}

// ---- faults a client could cause ----

TEST_F(ServerTest, DeeplyNestedJSONIsRefusedNotFollowed) {
  // 100,000 levels once crashed the process while the value was copied.
  ASSERT_TRUE(f.store().SetPassword(kPassword));
  // The deep body is refused with 400 before any password check.
  auto a = send(admin("POST", "/login").body(nestedPassword(10000), "application/json"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["msg"], "请求格式错误");
  login();
  // An unclosed array 100,000 levels deep.
  a = send(admin("POST", "/settings").body("{\"settings\":" + std::string(100000, '[') + "}", "application/json"));
  EXPECT_EQ(a.status, 400);
  a = send(admin("POST", "/password").body(nestedPassword(100000), "application/json"));
  EXPECT_EQ(a.status, 400);
  // The process still serves after the refused bodies.
  EXPECT_EQ(send(admin("GET", "/settings")).status, 200);
}

TEST_F(ServerTest, BodiesOfRoutesWithoutASessionAreCappedAt64KiB) {
  ASSERT_TRUE(f.store().SetPassword(kPassword));
  // About 70 KiB, over the sessionless cap, so the declared length alone gives 413.
  std::string big = "{\"password\":\"" + std::string(70 << 10, 'a') + "\"}";
  auto a = send(admin("POST", "/login").body(big, "application/json"));
  EXPECT_EQ(a.status, 413);
  // A body without a length is cut at the cap as it is read.
  auto b = admin("POST", "/login").body(big, "application/json").build();
  // -1 marks an unknown length; the cut body then fails to decode and answers 400.
  b.contentLength = -1;
  ResponseRecorder w;
  f.serve(w, b);
  EXPECT_EQ(w.code, 400);
  // Within the cap the login goes on as usual.
  a = send(admin("POST", "/login").json({{"password", "wrong-pass1"}}));
  EXPECT_EQ(a.status, 401);
}

TEST_F(ServerTest, RoutesChooseWhetherTheirBodiesAreCapped) {
  auto reader = [](http::ResponseWriter& w, http::Request& r) {
    // The handler itself allows 1 MiB, so any refusal below comes from the route's cap.
    auto body = r.readAll(1 << 20);
    w.write(body ? std::to_string(body->size()) : "refused");
  };
  f.host->route("/open", reader, RouteOptions{RouteAccess::kOpen});
  f.host->route("/stream", reader, RouteOptions{RouteAccess::kOpen, true});
  std::string big(100 << 10, 'x');
  // 100 KiB on a capped open route gives 413; the unbounded route echoes the full size.
  EXPECT_EQ(send(testkit::request("POST", "/open").body(big, "text/plain")).status, 413);
  EXPECT_EQ(send(testkit::request("POST", "/stream").body(big, "text/plain")).text, std::to_string(big.size()));
}

TEST_F(ServerTest, StateChangingAdminCallsMustComeFromTheAdminsOwnPage) {
  login();
  auto post = [&](std::vector<std::pair<std::string, std::string>> headers) {
    // A valid settings change, so only the origin headers decide the status.
    auto b = admin("POST", "/settings").json({{"settings", {{"app_icon_set", "v3"}}}});
    for (auto& [k, v] : headers) b.header(k, v);
    return send(b).status;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {{}, 200},                                                  // not a browser
      {{{"Origin", "http://vorna.test:8080"}}, 200},              // the page's own origin
      {{{"Origin", "HTTP://VORNA.TEST:8080"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},                        // typed into the address bar
      {{{"Origin", "http://vorna.test:9090"}}, 403},              // another port of the same host
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://vorna.test:8080"}}, 403},             // another scheme
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (auto& [k, v] : c.headers) desc += k + "=" + v + " ";
    EXPECT_EQ(post(c.headers), c.want) << desc;
  }
  // Reading is not state-changing.
  EXPECT_EQ(send(admin("GET", "/settings").header("Origin", "http://evil.example")).status, 200);
  // Calls that need no session are guarded the same way.
  auto a = send(admin("POST", "/login").json({{"password", kPassword}}).header("Sec-Fetch-Site", "cross-site"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["msg"], "拒绝跨站请求");
}

TEST_F(ServerTest, CallsThatTakeJSONRequireAJSONContentType) {
  login();
  // Each non-JSON type, and an empty one, gets 415.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
    auto a = send(admin("POST", "/settings").body(R"({"settings":{}})", type));
    EXPECT_EQ(a.status, 415) << type;
  }
  EXPECT_EQ(send(admin("POST", "/settings").body(R"({"settings":{}})", "application/json; charset=utf-8")).status, 200);
  // Media type parameters and a +json suffix are both accepted.
  EXPECT_EQ(send(admin("POST", "/settings").body(R"({"settings":{}})", "application/merge-patch+json")).status, 200);
}

TEST_F(ServerTest, FirstRunFromAnotherMachineNeedsTheSetupCode) {
  f.host->setSetupCode("0123456789abcdef0123456789abcdef");
  auto setup = [&](const std::string& remote, Json body) {
    return send(admin("POST", "/setup").remote(remote).json(body));
  };
  Json noCode = {{"password", kPassword}};
  Json wrong = {{"password", kPassword}, {"setup_code", "0123456789abcdef0123456789abcdee"}};
  // A remote IPv4 caller with no code is refused.
  auto a = setup("192.0.2.7:40000", noCode);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["msg"], "请使用启动日志中带初始化码的管理地址完成初始化");
  // An IPv6 caller whose code differs in its last character is refused too, and nothing is saved.
  EXPECT_EQ(setup("[2001:db8::7]:40000", wrong).status, 403);
  EXPECT_FALSE(f.store().HasPassword());
  Json right = {{"password", kPassword}, {"setup_code", "0123456789abcdef0123456789abcdef"}};
  a = setup("192.0.2.7:40000", right);
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_TRUE(f.store().HasPassword());
  // A successful setup clears the code.
  EXPECT_EQ(f.host->setupCode(), "") << "the code is spent";
}

TEST_F(ServerTest, FirstRunOnThisMachineNeedsNoCode) {
  f.host->setSetupCode("0123456789abcdef0123456789abcdef");
  for (const char* remote : {"127.0.0.1:4000", "[::1]:4000", "[::ffff:127.0.0.1]:4000"}) {
    // A new fixture per address, since each successful setup saves a password; the code "x" is set
    // and ignored for loopback callers.
    HostFixture fresh;
    fresh.host->setSetupCode("x");
    auto r = testkit::request("POST", "/@admin/api/setup").remote(remote).json({{"password", kPassword}}).build();
    ResponseRecorder w;
    fresh.serve(w, r);
    EXPECT_EQ(w.code, 200) << remote << " " << w.body;
  }
}

TEST_F(ServerTest, AFailedSaveAnswers500AndChangesNothing) {
  login();
  // Every write now fails as a full disk would.
  disk.failWith(ENOSPC);
  auto a = send(admin("POST", "/settings").json({{"settings", {{"app_icon_set", "v5"}}}}));
  EXPECT_EQ(a.status, 500);
  a = send(admin("POST", "/admin-path").json({{"admin_base_path", "/console"}}));
  EXPECT_EQ(a.status, 500);
  disk.heal();
  // After healing, the stored values are still the defaults, so the failed saves changed nothing.
  EXPECT_EQ(send(admin("GET", "/settings")).body["data"]["settings"]["app_icon_set"], "v2");
  EXPECT_EQ(send(admin("GET", "/admin-path")).body["data"]["admin_base_path"], "/@admin");
}

// ---- the hourly sweeper ----

TEST_F(ServerTest, OneSweeperCleansEveryRegisteredTable) {
  // A table whose entries expire after 10 seconds on the fixture's test clock.
  auto table = std::make_shared<TokenStore<int>>(TokenStore<int>::Options{std::chrono::seconds(10), f.mono.fn(), {}, 0});
  f.host->sweepHourly(table);
  ASSERT_TRUE(table->create(1));
  auto web = f.host->sessions().CreateKind(kSessionKindWeb);
  ASSERT_TRUE(web);
  // 11 seconds expires the table's entry but not the session.
  f.mono.advance(std::chrono::seconds(11));
  f.host->sweepNow();
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(f.host->sessions().size(), 1u) << "a session lives seven days";
  // Eight days is past the session lifetime.
  f.mono.advance(std::chrono::hours(24 * 8));
  table.reset();  // a table that is gone is simply skipped
  f.host->sweepNow();
  EXPECT_EQ(f.host->sessions().size(), 0u);
}

}  // namespace
}  // namespace vorna::core
