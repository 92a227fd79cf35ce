/*
 * End-to-end tests of the backends admin API through the real admin dispatcher on a test host.
 * Detection is replaced by a stub that counts calls and can supply a name. The tests cover
 * creating and listing records, and refusals that must leave config.json unchanged byte for byte.
 * They also cover replace, toggle, default and delete, which calls set or clear the route cookie,
 * routing of unknown methods and the JSON-only content type rule. With a fake disk, they check
 * that write failures answer 500 and leave memory matching the file.
 */
#include "proxy/admin/backends_api.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/file.h"
#include "core/store.h"
#include "proxy/install.h"
#include "proxy/test_util.h"
#include "testing/fake_disk.h"

namespace vorna::proxy::admin {
namespace {

using proxy::testing::Recorder;

using proxy::testing::kNS;

class BackendsAPITest : public ::testing::Test {
 protected:
  // The fixture is rebuilt for each test, so counts and stored backends never carry over.
  // storeOptions is virtual and called from SetUp, after construction, so a derived fixture's
  // override takes effect.
  void SetUp() override {
    fixture = std::make_unique<testkit::HostFixture>(core::HostOptions{}, storeOptions());
    store = &fixture->store();
    server = fixture->host.get();
    // The namespace gives the route cookie the kNS prefix that ReplaceToggleDefaultDelete looks
    // for.
    server->setCookieNamespace(kNS);
    ProxyOptions opts;
    // The stub counts every call and, when detectName is set, fills only an empty name, the same
    // rule real detection follows.
    opts.backends.detect = [this](const Context&, Backend* b) {
      ++detections;
      if (detectName) b->Name = b->Name.empty() ? *detectName : b->Name;
    };
    subsystem = install(*server, std::move(opts));
  }

  virtual core::StoreOptions storeOptions() { return {}; }

  // Through the admin API dispatcher, as the route table hands a request on
  // after the session check.
  Recorder call(const std::string& method, const std::string& apiPath, const std::string& body = "",
                const std::string& contentType = "application/json") {
    // GET sends no body; other methods send the body with the given content type, which
    // BodiesMustBeSentAsJSON varies.
    auto b = testkit::request(method, "/@admin/api" + apiPath);
    if (method != "GET") b.body(body, contentType);
    auto r = b.build();
    Recorder w;
    // Serving from the API root reaches the handlers directly, with no session check.
    server->api().serve(w, r, core::kAdminAPIRoot);
    return w;
  }

  Json list() {
    auto w = call("GET", "/backends");
    EXPECT_EQ(w.code, 200);
    // Returns only the data member of the list reply.
    return parseJSON(w.body).value()["data"];
  }

  std::string configFile() {
    auto text = readFile(store->layout().configFile());
    // An unreadable file yields "", so file comparisons still work before the first write.
    return text ? *text : std::string();
  }

  std::unique_ptr<testkit::HostFixture> fixture;
  core::Store* store = nullptr;
  core::Host* server = nullptr;
  std::unique_ptr<core::Subsystem> subsystem;
  int detections = 0;
  std::optional<std::string> detectName;
};

TEST_F(BackendsAPITest, CreateSplitsAddressAndListsInRecordOrder) {
  // The address mixes an upper-case scheme, a port and a base path with a trailing slash; the list
  // shows it split into scheme "https", the host and port, and "/app". The unknown "extra" member
  // is ignored.
  auto w = call("POST", "/backends", R"({"id":"nas","type":"tcp","address":"HTTPS://192.168.1.20:8443/app/","extra":1})");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "{\"code\":0,\"data\":null}\n");
  // Each save runs detection exactly once.
  EXPECT_EQ(detections, 1);
  Json data = list();
  // With no name given the name equals the id, and the first backend saved becomes the default.
  EXPECT_EQ(data.dump(),
            R"({"allow_switch_entry":false,"backends":[{"id":"nas","name":"nas","type":"tcp","scheme":"https",)"
            R"("address":"192.168.1.20:8443","base_path":"/app","strip_prefix":false,"auth_cookies":null,)"
            R"("is_default":true,"enabled":true}]})");
}

TEST_F(BackendsAPITest, RefusalsWriteNothing) {
  ASSERT_EQ(call("POST", "/backends", R"({"id":"app1","type":"tcp","address":"127.0.0.1:8080"})").code, 200);
  // The config bytes after one good save; every refused call below must leave exactly these bytes.
  const std::string before = configFile();
  // Used only wrapped in an array, which is refused because the body must be a single object.
  const std::string good = R"({"id":"x1","type":"tcp","address":"127.0.0.1:9000"})";
  struct Case {
    std::string method, path, body;
    int status;
    std::string msg;
  } cases[] = {
      {"POST", "/backends", R"({"id":"api","type":"tcp","address":"127.0.0.1:9000"})", 400, "标识 api 为保留路径"},
      {"POST", "/backends", R"({"id":"a b","type":"tcp","address":"127.0.0.1:9000"})", 400,
       "后端标识仅支持字母/数字/下划线/中划线"},
      {"POST", "/backends", R"({"id":"x1","type":"TCP","address":"127.0.0.1:9000"})", 400, "后端类型必须为 tcp 或 unix"},
      {"POST", "/backends", R"({"id":"x1","type":"tcp","address":"127.0.0.1/app"})", 400,
       "TCP backend address must include a port"},
      {"POST", "/backends", R"({"id":"x1","type":"tcp","address":"ftp://x"})", 400, "unsupported TCP backend scheme"},
      {"POST", "/backends", R"({"id":"x1","type":"unix","address":"app.sock"})", 400, "Unix Socket 地址格式不正确"},
      {"POST", "/backends",
       R"({"id":"x1","type":"tcp","address":"127.0.0.1:9000","basic_auth":true,"auth_token_path":"/l"})", 400,
       "Basic 登录适配和 Token 登录适配不能同时启用"},
      {"POST", "/backends", R"({"id":"x1","type":"tcp","address":"127.0.0.1:9000","enabled":"yes"})", 400,
       "请求格式错误"},
      {"POST", "/backends", "[" + good + "]", 400, "请求格式错误"},
      {"POST", "/backends", "", 400, "请求格式错误"},
      {"PUT", "/backends/app1", R"({"id":"other","type":"tcp","address":"127.0.0.1:9000"})", 400,
       "URL 与 Body 中的后端标识不一致"},
      {"PUT", "/backends/app1", R"({"type":"tcp","address":"127.0.0.1:9000"})", 400, "URL 与 Body 中的后端标识不一致"},
      {"DELETE", "/backends/nope", "", 404, "后端不存在"},
      {"POST", "/backends/nope/toggle", "{}", 404, "后端不存在"},
      {"POST", "/backends/app1/toggle", R"({"enabled":1})", 400, "请求格式错误"},
      {"POST", "/default", R"({"id":"nope"})", 400, "后端不存在"},
      {"POST", "/default", R"({"id":5})", 400, "请求格式错误"},
      {"POST", "/allow-switch-entry", R"({"enabled":"on"})", 400, "请求格式错误"},
  };
  // The code member of each reply mirrors the HTTP status, and the file is checked after every
  // case rather than once at the end.
  for (const auto& c : cases) {
    auto w = call(c.method, c.path, c.body);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << " " << c.body;
    auto j = parseJSON(w.body);
    ASSERT_TRUE(j) << w.body;
    EXPECT_EQ((*j)["code"], c.status);
    EXPECT_EQ((*j)["msg"], c.msg) << c.body;
    EXPECT_EQ(configFile(), before) << c.body;
  }
}

TEST_F(BackendsAPITest, ReplaceToggleDefaultDelete) {
  ASSERT_EQ(call("POST", "/backends", R"({"id":"a","type":"tcp","address":"127.0.0.1:1"})").code, 200);
  ASSERT_EQ(call("POST", "/backends", R"({"id":"b","type":"unix","address":"/run/app.sock"})").code, 200);
  // A full replace of b changes name and address while keeping its place in the list.
  auto put = call("PUT", "/backends/b", R"({"id":"b","name":"B","type":"unix","address":"/run/b.sock","enabled":true})");
  ASSERT_EQ(put.code, 200) << put.body;
  // Replacing a backend sets no cookie.
  EXPECT_TRUE(put.result().values("Set-Cookie").empty());
  Json data = list();
  ASSERT_EQ(data["backends"].size(), 2u);
  // b is still the second entry after being replaced.
  EXPECT_EQ(data["backends"][1]["name"], "B");
  EXPECT_EQ(data["backends"][1]["address"], "/run/b.sock");

  // A missing key reads as false.
  ASSERT_EQ(call("POST", "/backends/a/toggle", "{}").code, 200);
  EXPECT_EQ(list()["backends"][0]["enabled"], false);
  ASSERT_EQ(call("POST", "/backends/a/toggle", R"({"enabled":true})").code, 200);
  EXPECT_EQ(list()["backends"][0]["enabled"], true);

  // Moving the default expires the route cookie once.
  auto def = call("POST", "/default", R"({"id":"b"})");
  ASSERT_EQ(def.code, 200);
  auto cookies = def.result().values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // rfind at position 0 checks that the cookie starts with the namespaced name followed by an
  // empty value.
  EXPECT_EQ(cookies[0].rfind(std::string(kNS) + "proxy_backend=;", 0), 0u) << cookies[0];
  EXPECT_NE(cookies[0].find("Max-Age=0"), std::string::npos) << cookies[0];
  data = list();
  // The default flag moves from a to b.
  EXPECT_EQ(data["backends"][0]["is_default"], false);
  EXPECT_EQ(data["backends"][1]["is_default"], true);

  // a is no longer the default, so deleting it leaves b alone in the list.
  ASSERT_EQ(call("DELETE", "/backends/a").code, 200);
  data = list();
  ASSERT_EQ(data["backends"].size(), 1u);
  EXPECT_EQ(data["backends"][0]["id"], "b");
}

TEST_F(BackendsAPITest, EntrySwitchCookieOnlyWhenSwitchedOff) {
  auto on = call("POST", "/allow-switch-entry", R"({"enabled":true})");
  ASSERT_EQ(on.code, 200);
  // Turning switching on sets no cookie.
  EXPECT_TRUE(on.result().values("Set-Cookie").empty());
  EXPECT_EQ(list()["allow_switch_entry"], true);
  // An empty object reads as disabled and clears the route cookie.
  auto off = call("POST", "/allow-switch-entry", "{}");
  ASSERT_EQ(off.code, 200);
  EXPECT_EQ(off.result().values("Set-Cookie").size(), 1u);
  EXPECT_EQ(list()["allow_switch_entry"], false);
}

TEST_F(BackendsAPITest, DetectedNameOnlyFillsBlankName) {
  detectName = "OpenList";
  // a gets the detected name because its name is blank; b keeps the name it was given.
  ASSERT_EQ(call("POST", "/backends", R"({"id":"a","type":"tcp","address":"127.0.0.1:1"})").code, 200);
  ASSERT_EQ(call("POST", "/backends", R"({"id":"b","name":"Mine","type":"tcp","address":"127.0.0.1:2"})").code, 200);
  Json data = list();
  EXPECT_EQ(data["backends"][0]["name"], "OpenList");
  EXPECT_EQ(data["backends"][1]["name"], "Mine");
}

TEST_F(BackendsAPITest, OtherPathsAndMethodsAnswerLikeUnknownPaths) {
  // None of these method and path pairs has a row, so each answers like an unknown path.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/backends"}, {"GET", "/default"}, {"GET", "/backends/a"}, {"POST", "/backends/a"}}) {
    auto w = call(m, p);
    EXPECT_EQ(w.code, 404) << m << " " << p;
    EXPECT_EQ(parseJSON(w.body).value()["msg"], "接口不存在") << m << " " << p;
  }
}

TEST_F(BackendsAPITest, BodiesMustBeSentAsJSON) {
  // A page on another site can post text/plain without asking first; the
  // API takes JSON only.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
    // Each non-JSON type, including none at all, answers 415.
    auto w = call("POST", "/default", R"({"id":"a"})", type);
    EXPECT_EQ(w.code, 415) << type;
  }
  // Parameters of the media type do not matter (the unknown id does).
  EXPECT_EQ(call("POST", "/default", R"({"id":"a"})", "application/json; charset=utf-8").code, 400);
}

class BackendsAPIDiskTest : public BackendsAPITest {
 protected:
  core::StoreOptions storeOptions() override {
    core::StoreOptions o;
    // Writes go through the fake disk, which can be told to fail with an errno and then healed.
    o.write = disk.writer();
    return o;
  }
  testkit::FakeDisk disk;
};

TEST_F(BackendsAPIDiskTest, DiskErrorsAnswer500AndChangeNothing) {
  ASSERT_EQ(call("POST", "/backends", R"({"id":"a","type":"tcp","address":"127.0.0.1:1"})").code, 200);
  // Both ENOSPC and EROFS count as failed writes and answer 500 on every handler, whatever its own
  // fallback is.
  for (int err : {ENOSPC, EROFS}) {
    disk.failWith(err);
    EXPECT_EQ(call("POST", "/backends", R"({"id":"b","type":"tcp","address":"127.0.0.1:2"})").code, 500);
    EXPECT_EQ(call("DELETE", "/backends/a").code, 500);
    EXPECT_EQ(call("POST", "/backends/a/toggle", R"({"enabled":false})").code, 500);
    EXPECT_EQ(call("POST", "/allow-switch-entry", R"({"enabled":true})").code, 500);
    disk.heal();
    // Memory shows what the file holds: the one backend, enabled.
    Json data = list();
    ASSERT_EQ(data["backends"].size(), 1u);
    EXPECT_EQ(data["backends"][0]["id"], "a");
    EXPECT_EQ(data["backends"][0]["enabled"], true);
    EXPECT_EQ(data["allow_switch_entry"], false);
  }
  // Refusals keep their own statuses.
  EXPECT_EQ(call("DELETE", "/backends/zzz").code, 404);
  EXPECT_EQ(call("POST", "/backends", R"({"id":"api","type":"tcp","address":"127.0.0.1:2"})").code, 400);
}

}  // namespace
}  // namespace vorna::proxy::admin
