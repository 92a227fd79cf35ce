/*
 * Tests install() through a full host fixture. FnosInstallTest installs on a root that does not
 * exist, so fnOS is unsupported there; FnosAPITest builds an application tree and installs it on a
 * second fixture. Answer keeps the status, raw body, parsed JSON and headers, so both plain-text
 * and envelope replies can be checked.
 */
#include "fnos/install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "core/config.h"
#include "core/store.h"
#include "fnos/api.h"
#include "testing/host_fixture.h"
#include "testing/request.h"

namespace vorna::fnos {
namespace {

using testkit::RequestBuilder;
using testkit::ResponseRecorder;

struct Answer {
  int status = 0;
  Json body;
  std::string text;
  http::Header header;
};

class FnosInstallTest : public ::testing::Test {
 protected:
  // The root "/nonexistent" makes f the unsupported host.
  FnosInstallTest() : sub(install(*f.host, {.root = "/nonexistent", .locale = {}})) {}

  Answer send(RequestBuilder b) {
    auto r = b.build();
    ResponseRecorder w;
    f.serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    // A body that is not JSON leaves a null body; the raw text remains in text.
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }
  RequestBuilder admin(std::string method, std::string apiPath) {
    auto b = testkit::request(std::move(method), "/@admin/api" + apiPath);
    // The cookie is sent only after login(), so clearing token tests the unauthenticated path.
    if (!token.empty()) b.cookie("proxy_admin_session_http", token);
    return b;
  }
  void login() { token = f.login(); }

  testkit::HostFixture f;
  std::unique_ptr<core::Subsystem> sub;
  std::string token;
};

TEST_F(FnosInstallTest, SessionReplySaysFnosIsUnsupported) {
  auto a = send(testkit::request("GET", "/@admin/api/session"));
  ASSERT_EQ(a.status, 200);
  // The session call needs no login and reports support as false.
  EXPECT_EQ(a.body["data"]["fnos_supported"], false);
}

TEST_F(FnosInstallTest, FnosPathsAnswerThePlainNotFoundWithoutFnosSupport) {
  login();
  // Every method, and any path that merely begins with the same characters.
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/fnos-apps"},         {"POST", "/fnos-apps/refresh"}, {"GET", "/fnos-apps/x/status"},
      {"DELETE", "/fnos-apps/x"},    {"GET", "/fnos-apps-extra"},    {"GET", "/fnos-apps/"},
  };
  for (const auto& [method, path] : calls) {
    auto a = send(admin(method, path));
    EXPECT_EQ(a.status, 404) << method << " " << path;
    // The exact plain-text body and content type show the 404 comes from the unsupported pattern,
    // not the JSON API envelope.
    EXPECT_EQ(a.text, "404 page not found\n") << method << " " << path;
    EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8") << path;
  }
  // Still behind the session check.
  token.clear();
  // Without a session the answer is 401, so the catch-all sits behind the session check.
  EXPECT_EQ(send(admin("GET", "/fnos-apps")).status, 401);
}

class FnosAPITest : public FnosInstallTest {
 protected:
  FnosAPITest() { }
  // Builds photos (a socket application with an icon), jelly (a port from the wizard), big (port
  // 70000) and "-x" (an invalid identifier), then installs on f2; f stays unsupported.
  void SetUp() override {
    root = tree.file("apps");
    put("photos/target/ui/config", R"({".url":{"m":{"gatewaySocket":"photos.sock"}}})");
    put("photos/ICON.PNG", "\x89PNG fake");
    put("jelly/target/ui/config", R"({".url":{"m":{"port":"${web_port}"}}})");
    put("jelly/wizard/install", R"([{"items":[{"field":"web_port","initValue":"8096"}]}])");
    put("big/target/ui/config", R"({".url":{"m":{"port":70000}}})");
    put("-x/target/ui/config", "{}");
    f2 = std::make_unique<testkit::HostFixture>();
    sub2 = install(*f2->host, {.root = root, .locale = {}});
    token2 = f2->login();
  }
  void put(const std::string& rel, std::string_view text) {
    std::string p = joinPath(root, rel);
    ASSERT_TRUE(mkdirAll(dirName(p)));
    ASSERT_TRUE(writeFile(p, text, 0644));
  }
  Answer call(std::string method, std::string apiPath, std::string header = {}, std::string value = {}) {
    // base follows the admin base path, which the rebasing test changes.
    auto b = testkit::request(std::move(method), base + "/api" + apiPath);
    b.cookie("proxy_admin_session_http", token2);
    if (!header.empty()) b.header(header, value);
    auto r = b.build();
    ResponseRecorder w;
    f2->serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }

  TempDir tree;
  std::string base = "/@admin";
  std::string root;
  std::unique_ptr<testkit::HostFixture> f2;
  std::unique_ptr<core::Subsystem> sub2;
  std::string token2;
};

TEST_F(FnosAPITest, ListRefreshAndOneApplication) {
  // send() still goes to the unsupported fixture f; only call() reaches f2.
  EXPECT_EQ(send(testkit::request("GET", "/@admin/api/session")).status, 200);
  auto a = call("GET", "/fnos-apps");
  ASSERT_EQ(a.status, 200) << a.text;
  const Json& d = a.body["data"];
  // "-x" is left out, and big is listed despite its error; apps come in name order: big, jelly,
  // photos.
  ASSERT_EQ(d["apps"].size(), 3u);
  EXPECT_EQ(d["apps"][0]["id"], "big");
  EXPECT_EQ(d["apps"][0]["error"], "configured port is out of range");
  EXPECT_EQ(d["apps"][1]["port"], 8096);
  // Port applications open in a new tab.
  EXPECT_EQ(d["apps"][1]["openMode"], "new-tab");
  // photos has ICON.PNG, so it gets an icon URL under the default admin base.
  EXPECT_EQ(d["apps"][2]["iconUrl"], "/@admin/api/fnos-apps/photos/icon");
  EXPECT_EQ(d["warnings"][0], "ignored invalid application directory \"-x\"");
  EXPECT_TRUE(d["rootAvailable"].get<bool>());

  // A new application shows only after a forced rescan (the clock stands still).
  put("zeta/target/ui/config", R"({"port":1})");
  // The query refresh=true still answers the cached three; refresh=1 rescans and zeta shows.
  EXPECT_EQ(call("GET", "/fnos-apps?refresh=true").body["data"]["apps"].size(), 3u);
  EXPECT_EQ(call("GET", "/fnos-apps?refresh=1").body["data"]["apps"].size(), 4u);
  put("zz/target/ui/config", R"({"port":2})");
  // POST /fnos-apps/refresh always rescans and picks up zz.
  EXPECT_EQ(call("POST", "/fnos-apps/refresh").body["data"]["apps"].size(), 5u);
  EXPECT_EQ(call("GET", "/fnos-apps/refresh").status, 404);  // an application named "refresh"
  EXPECT_EQ(call("GET", "/fnos-apps/refresh").body["msg"], "fnOS application not found");
  // DELETE on it has no handler and gets the generic unknown-call message.
  EXPECT_EQ(call("DELETE", "/fnos-apps/refresh").body["msg"], "接口不存在");

  auto one = call("GET", "/fnos-apps/jelly");
  // The single-application answer resolves the wizard port as the list does.
  EXPECT_EQ(one.body["data"]["port"], 8096);
  auto st = call("GET", "/fnos-apps/photos/status");
  // The socket file does not exist yet, so photos is stopped with "not found".
  EXPECT_EQ(st.body["data"].dump(),
            R"({"id":"photos","status":"stopped","available":false,"accessType":"socket","error":"not found"})");
  EXPECT_EQ(call("GET", "/fnos-apps/nope/status").status, 404);

  // The configured admin base path rebases icon addresses in every answer.
  ASSERT_TRUE(f2->store().mutate([](core::Config& c) -> Status {
    c.AdminBasePath = "/desk-admin";
    return {};
  }));
  base = "/desk-admin";
  EXPECT_EQ(call("GET", "/fnos-apps").body["data"]["apps"][2]["iconUrl"], "/desk-admin/api/fnos-apps/photos/icon");
  EXPECT_EQ(call("GET", "/fnos-apps/photos").body["data"]["iconUrl"], "/desk-admin/api/fnos-apps/photos/icon");
}

TEST_F(FnosAPITest, SessionReplyAndIcons) {
  auto s = call("GET", "/session");
  EXPECT_EQ(s.body["data"]["fnos_supported"], true);
  auto icon = call("GET", "/fnos-apps/photos/icon");
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header.get("Content-Type"), "image/png");
  EXPECT_EQ(icon.header.get("Cache-Control"), "private, max-age=60");
  // Echoing Last-Modified as If-Modified-Since gets 304.
  auto again = call("GET", "/fnos-apps/photos/icon", "If-Modified-Since", icon.header.get("Last-Modified"));
  EXPECT_EQ(again.status, 304);
  // jelly and big have no icon and nope does not exist; all three answer the plain 404.
  for (const char* path : {"/fnos-apps/jelly/icon", "/fnos-apps/nope/icon", "/fnos-apps/big/icon"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.text, "404 page not found\n") << path;
  }
  // Content type comes from the extension regardless of case; a dot only in a directory name gives
  // none.
  EXPECT_EQ(fnosIconContentType("/a/b.JPEG"), "image/jpeg");
  EXPECT_EQ(fnosIconContentType("/a.b/c"), "");
  EXPECT_EQ(rebaseFnosIconURL("/@admin", "/desk-admin"), "/desk-admin");
  // Rebasing applies only when the prefix ends at a path boundary, so "/@adminx" is left alone.
  EXPECT_EQ(rebaseFnosIconURL("/@adminx/y", "/desk-admin"), "/@adminx/y");
}

}  // namespace
}  // namespace vorna::fnos
