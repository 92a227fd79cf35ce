/*
 * Tests the installed terminal subsystem end to end through the host's HTTP serving, with scripted
 * shells in place of real ones. The fixture installs the subsystem and logs in to get a bearer
 * token. Its call() helper sends a request under the admin API prefix and parses the JSON reply,
 * and TearDown stops the subsystem with a five-second deadline. A separate test drives
 * WsTicketStore with a fake monotonic clock.
 */
#include "terminal/install.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "terminal/api.h"
#include "core/store.h"
#include "terminal/test_shell.h"
#include "terminal/ws_tickets.h"
#include "testing/host_fixture.h"
#include "testing/response_recorder.h"

namespace vorna::terminal {
namespace {

using testing::eventually;
using testing::ScriptedStarter;

class TerminalInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TerminalOptions opts;
    opts.manager.startShell = shells.fn();
    sub = install(*f.host, std::move(opts));
    token = f.login();
  }
  void TearDown() override {
    if (sub) sub->stop(Context::background().withTimeout(std::chrono::seconds(5)));
  }

  struct Reply {
    int code = 0;
    Json body;
  };
  Reply call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
             bool authed = true, std::string contentType = "application/json") {
    auto b = testkit::request(method, "/@admin/api" + target);
    if (authed) b.header("Authorization", "Bearer " + token);
    if (body) b.body(*body, contentType);
    auto r = b.build();
    testkit::ResponseRecorder w;
    f.serve(w, r);
    auto j = parseJSON(w.body);
    // A reply that is not JSON becomes a null Json, so the helper still returns the status code.
    return {w.code, j ? *j : Json()};
  }

  ScriptedStarter shells;
  testkit::HostFixture f;
  std::unique_ptr<core::Subsystem> sub;
  std::string token;
};

TEST_F(TerminalInstallTest, EveryRouteNeedsAnAdminSession) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/terminal/http/open"},
           {"GET", "/terminal/http/poll?sid=x"},
           {"POST", "/terminal/http/input"},
           {"POST", "/terminal/http/resize"},
           {"POST", "/terminal/http/close"},
           {"GET", "/terminal/http/list"},
           {"GET", "/terminal/prefs"},
           {"POST", "/terminal/favorites"},
           {"POST", "/terminal/commands"},
           {"POST", "/terminal/ws-ticket"},
       }) {
    SCOPED_TRACE(method + " " + path);
    // POST calls carry an empty JSON object so that the body checks cannot be what rejects them;
    // only the missing session should cause the 401.
    auto rep = call(method, path, method == "POST" ? std::optional<std::string>("{}") : std::nullopt, false);
    EXPECT_EQ(rep.code, 401);
  }
  // None of the refused calls may have started a shell.
  EXPECT_EQ(shells.probes.size(), 0u);
}

TEST_F(TerminalInstallTest, PollingChannelOpensTypesPollsAndCloses) {
  // An empty body opens a fresh session: offset 0 and an empty snapshot.
  auto open = call("POST", "/terminal/http/open", "");
  ASSERT_EQ(open.code, 200);
  std::string sid = open.body["data"]["sid"];
  EXPECT_EQ(open.body["data"]["offset"], 0);
  EXPECT_EQ(open.body["data"]["snapshot"], "");
  // The test waits for the probe to appear instead of assuming it exists when open returns.
  ASSERT_TRUE(eventually([&] { return shells.probe(0) != nullptr; }));
  shells.probe(0)->push("hello\r\n");

  Json data;
  ASSERT_TRUE(eventually([&] {
    data = call("GET", "/terminal/http/poll?sid=" + sid + "&since=0").body["data"];
    return data["data"] == "hello\r\n";
  }));
  // The output "hello\r\n" is seven bytes, so the offset after it is 7.
  EXPECT_EQ(data["offset"], 7);
  EXPECT_EQ(data["exited"], false);

  EXPECT_EQ(call("POST", "/terminal/http/input", Json{{"sid", sid}, {"data", "ls\r"}}.dump()).code, 200);
  EXPECT_EQ(shells.probe(0)->typed(), "ls\r");
  EXPECT_EQ(call("POST", "/terminal/http/resize", Json{{"sid", sid}, {"cols", 100}, {"rows", 30}}.dump()).code, 200);

  auto list = call("GET", "/terminal/http/list");
  ASSERT_EQ(list.body["data"]["sessions"].size(), 1u);
  EXPECT_EQ(list.body["data"]["sessions"][0]["sid"], sid);

  // Opening again with an existing sid re-attaches: the same offset, and a snapshot that already
  // holds the earlier output.
  auto reattach = call("POST", "/terminal/http/open", Json{{"sid", sid}}.dump());
  EXPECT_EQ(reattach.body["data"]["offset"], 7);
  EXPECT_NE(reattach.body["data"]["snapshot"].get<std::string>().find("hello"), std::string::npos);

  EXPECT_EQ(call("POST", "/terminal/http/close", Json{{"sid", sid}}.dump()).code, 200);
  auto gone = call("GET", "/terminal/http/poll?sid=" + sid);
  EXPECT_EQ(gone.code, 404);
  // After close, the same sid polls as 404 with the session-gone message.
  EXPECT_EQ(gone.body["msg"], "会话不存在或已关闭");
}

TEST_F(TerminalInstallTest, BodiesAreCappedAndMustBeJSON) {
  auto open = call("POST", "/terminal/http/open", "");
  std::string sid = open.body["data"]["sid"];
  // The data alone is kMaxBodyBytes long, so the encoded body passes the cap, is cut, and fails to
  // parse as 400 before any input reaches the shell.
  std::string big = Json{{"sid", sid}, {"data", std::string(kMaxBodyBytes, 'a')}}.dump();
  auto rep = call("POST", "/terminal/http/input", big);
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["msg"], "请求格式错误");
  ASSERT_TRUE(eventually([&] { return shells.probe(0) != nullptr; }));
  EXPECT_EQ(shells.probe(0)->typed(), "");

  // A page elsewhere could post a plain form; only JSON is taken.
  EXPECT_EQ(call("POST", "/terminal/http/input", Json{{"sid", sid}, {"data", "x"}}.dump(), true, "text/plain").code, 415);
  EXPECT_EQ(shells.probe(0)->typed(), "");
  // A negative since is still answered with 200.
  EXPECT_EQ(call("GET", "/terminal/http/poll?sid=" + sid + "&since=-5").code, 200);
}

TEST_F(TerminalInstallTest, PreferencesPersistInTheConfiguration) {
  auto prefs = call("GET", "/terminal/prefs");
  ASSERT_EQ(prefs.code, 200);
  EXPECT_EQ(prefs.body["data"]["clearInput"], "\x15");
  EXPECT_TRUE(prefs.body["data"]["favorites"].is_array());

  EXPECT_EQ(call("POST", "/terminal/favorites", R"({"favorites":[{"name":"etc","path":"/etc"}]})").code, 200);
  EXPECT_EQ(call("POST", "/terminal/commands", R"({"commands":[{"name":"up","cmd":"uptime"}]})").code, 200);
  // An empty body passes jsonBody, but the preference decoder refuses it with 400.
  EXPECT_EQ(call("POST", "/terminal/commands", "").code, 400);
  EXPECT_EQ(call("POST", "/terminal/favorites", "not json").code, 400);

  prefs = call("GET", "/terminal/prefs");
  EXPECT_EQ(prefs.body["data"]["favorites"][0]["path"], "/etc");
  EXPECT_EQ(prefs.body["data"]["commands"][0]["cmd"], "uptime");
  EXPECT_EQ(prefs.body["data"]["commands"][0]["direct"], false);
  // The saved lists are checked in the data folder's config.json as well as through the API.
  auto text = readFile(f.dataDir() + "/config.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("term_favorites"), std::string::npos);
}

TEST_F(TerminalInstallTest, TicketsAreIssuedToTheSession) {
  auto rep = call("POST", "/terminal/ws-ticket", "");
  ASSERT_EQ(rep.code, 200);
  std::string ticket = rep.body["data"]["ticket"];
  // The ticket is checked only for its form: 64 lower-case hexadecimal digits and an expiry of 60.
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(rep.body["data"]["expires_in"], 60);
}

TEST_F(TerminalInstallTest, StopEndsEverySession) {
  call("POST", "/terminal/http/open", "");
  call("POST", "/terminal/http/open", "");
  ASSERT_TRUE(eventually([&] { return shells.probe(1) != nullptr; }));
  sub->stop(Context::background().withTimeout(std::chrono::seconds(5)));
  EXPECT_TRUE(shells.probe(0)->wasHungUp());
  EXPECT_TRUE(shells.probe(1)->wasHungUp());
  // After stop the manager refuses new sessions; that error kind has no status of its own, so open
  // answers 500.
  EXPECT_EQ(call("POST", "/terminal/http/open", "").code, 500);
}

TEST(WsTicketStoreTest, TicketsWorkOnceWithinTheirLifetime) {
  FakeMonoClock mono;
  WsTicketStore store(mono.fn());
  // A token of only spaces gets no ticket, and consume returns a padded token trimmed.
  EXPECT_FALSE(store.create("  "));
  auto t = store.create(" tok ");
  ASSERT_TRUE(t);
  EXPECT_EQ(store.consume(*t), "tok");
  EXPECT_EQ(store.consume(*t), std::nullopt);  // used up

  auto late = store.create("tok");
  // Sixty-one seconds passes the lifetime that the ticket route reports as 60.
  mono.advance(std::chrono::seconds(61));
  EXPECT_EQ(store.consume(*late), std::nullopt);
  // Consuming an expired ticket still removes it from the store.
  EXPECT_EQ(store.size(), 0u);  // deleted although expired

  EXPECT_EQ(store.consume(""), std::nullopt);
  // Creating past kMaxTickets keeps succeeding while the store stays at kMaxTickets entries.
  for (size_t i = 0; i < kMaxTickets + 10; i++) ASSERT_TRUE(store.create("tok"));
  EXPECT_EQ(store.size(), kMaxTickets);
}

}  // namespace
}  // namespace vorna::terminal
