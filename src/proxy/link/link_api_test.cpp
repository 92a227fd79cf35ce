/*
 * Drives the link endpoints through the test instance's full handler chain, with the administrator
 * password set before each fixture test. It checks the login reply's fields and key order, that
 * the token opens the admin API, logout, body and method refusals, the rate limit and the lock-out
 * it shares with the local login, what reaches the log, and the label cleaning used in log lines.
 */
#include "proxy/link/link_api.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/response_recorder.h"
#include "proxy/link/test_support.h"

namespace vorna::proxy::link {
namespace {

using vorna::testing::makeRequest;
using vorna::testing::ResponseRecorder;

constexpr const char* kPassword = "Passw0rd!";

class LinkAPITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(inst.store->SetPassword(kPassword)); }

  // Runs the request through the whole chain rather than one handler, so routing and the
  // bearer-token check on the admin API are exercised too.
  ResponseRecorder call(http::Request r) {
    ResponseRecorder w;
    inst.server->handlerChain()(w, r);
    return w;
  }
  ResponseRecorder login(const std::string& body, const std::string& remote = "192.0.2.1:1234") {
    auto r = makeRequest("POST", "/@admin/api/link/login", {{"Content-Type", "application/json"}}, body);
    r.remoteAddr = remote;
    return call(std::move(r));
  }
  // An unparsable body yields an empty Json, which no expected value equals.
  static Json json(const ResponseRecorder& w) {
    auto j = parseJSON(w.body);
    return j ? *j : Json();
  }

  testing::Instance inst;
};

TEST_F(LinkAPITest, LoginIssuesABearerTokenForTheAdminAPI) {
  auto w = login(R"({"password":"Passw0rd!","client_name":"Vorna Desktop","client_version":"2.7.122"})");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
  Json d = json(w)["data"];
  std::string token = d["token"];
  // The token is 64 lower-case hex characters and is stored as a session of kind "link".
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d["expires_in"], 604800);
  EXPECT_EQ(d["protocol"], 1);
  EXPECT_EQ(d["version"], "2.7.122");
  EXPECT_EQ(d["instance_id"], inst.server->identity().ID());
  EXPECT_EQ(d["admin_path"], "/@admin");
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // Keys come in insertion order: token and expires_in, then the four added by addLinkInfo.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "expires_in", "protocol", "version", "instance_id", "admin_path"}));
  EXPECT_EQ(inst.server->sessions().kindOf(token), "link");

  // The token opens the admin API and the session check; lower-case scheme too.
  auto api = call(makeRequest("GET", "/@admin/api/settings", {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(api.code, 200);
  auto s = call(makeRequest("GET", "/@admin/api/link/session", {{"Authorization", "bearer " + token}}));
  ASSERT_EQ(s.code, 200);
  Json sd = json(s)["data"];
  EXPECT_EQ(sd["logged_in"], true);
  EXPECT_EQ(sd["protocol"], 1);
  EXPECT_EQ(sd["admin_path"], "/@admin");

  // Logout ends it; the check then refuses it.
  auto out = call(makeRequest("POST", "/@admin/api/link/logout", {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(out.code, 200);
  EXPECT_EQ(out.body, "{\"code\":0,\"data\":null}\n");
  auto gone = call(makeRequest("GET", "/@admin/api/link/session", {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(gone.code, 401);
  EXPECT_EQ(json(gone)["msg"], "未授权");
}

// Each row comes from its own address. The extra member, the non-string member, the empty or
// non-object body and the 5000-character password over kLinkBodyLimit all fail decoding with one
// message; an empty password is asked for; a padded password is compared as sent.
TEST_F(LinkAPITest, LoginRefusals) {
  const std::string good = R"({"password":"Passw0rd!","client_name":"x","client_version":"1"})";
  struct Case {
    std::string body;
    int code;
    std::string msg;
  } cases[] = {
      {R"({"password":"Passw0rd!","client_name":"x","client_version":"1","extra":1})", 400, "请求格式错误"},
      {R"({"password":"Passw0rd!","client_name":[]})", 400, "请求格式错误"},
      {"", 400, "请求格式错误"},
      {R"({"password":5})", 400, "请求格式错误"},
      {"[1]", 400, "请求格式错误"},
      {R"({"password":")" + std::string(5000, 'a') + "\"}", 400, "请求格式错误"},
      {R"({"password":"","client_name":"x"})", 400, "请输入管理密码"},
      {R"({"password":" Passw0rd! "})", 401, "密码错误"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh address per case keeps the rate limit out of the way.
    auto w = login(c.body, "198.51.100." + std::to_string(++n) + ":9");
    EXPECT_EQ(w.code, c.code) << c.body;
    EXPECT_EQ(json(w)["msg"], c.msg) << c.body;
  }
  // A correct login still succeeds afterwards, so the refusals left the password and sessions
  // untouched.
  EXPECT_EQ(login(good, "198.51.100.99:9").code, 200);
}

TEST_F(LinkAPITest, MethodsAndMissingTokens) {
  auto get = call(makeRequest("GET", "/@admin/api/link/login"));
  EXPECT_EQ(get.code, 405);
  EXPECT_EQ(get.result().get("Allow"), "POST");
  EXPECT_EQ(json(get)["msg"], "方法不允许");
  auto postSession = call(makeRequest("POST", "/@admin/api/link/session"));
  EXPECT_EQ(postSession.code, 405);
  EXPECT_EQ(postSession.result().get("Allow"), "GET");
  auto noToken = call(makeRequest("POST", "/@admin/api/link/logout"));
  EXPECT_EQ(noToken.code, 401);
  EXPECT_EQ(json(noToken)["msg"], "缺少访问令牌");
  // Logout of an unknown token still answers 200, while a bare "Bearer" leaves the session check
  // with an empty token and so a 401.
  auto unknown = call(makeRequest("POST", "/@admin/api/link/logout", {{"Authorization", "Bearer nope"}}));
  EXPECT_EQ(unknown.code, 200);
  auto bare = call(makeRequest("GET", "/@admin/api/link/session", {{"Authorization", "Bearer"}}));
  EXPECT_EQ(bare.code, 401);
}

// With no password stored, login is refused with 403 before the body or password is looked at.
TEST(LinkAPINoPassword, LoginBeforeSetupIs403) {
  testing::Instance inst;
  ResponseRecorder w;
  auto r = makeRequest("POST", "/@admin/api/link/login", {}, R"({"password":"x"})");
  inst.server->handlerChain()(w, r);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(parseJSON(w.body)->at("msg"), "尚未初始化管理密码");
}

TEST_F(LinkAPITest, FailuresAreLoggedWithoutSecretsAndShareTheLocalLockOut) {
  log::ScopedCapture cap;
  const std::string bad = R"({"password":"wrong-secret","client_name":"Vorna\tDesktop\n"})";
  // Five wrong passwords each get 401; the logged label has its tab dropped and its trailing
  // newline trimmed, and the wrong password itself never appears.
  for (int i = 0; i < 5; i++) EXPECT_EQ(login(bad).code, 401);
  EXPECT_TRUE(cap.contains("[link] 远程登录失败 ip=192.0.2.1 client=\"VornaDesktop\"")) << cap.text();
  EXPECT_FALSE(cap.contains("wrong-secret"));
  // The sixth attempt at once meets the rate limit; the lock-out is shared
  // with the local login of the same address.
  auto sixth = login(bad);
  EXPECT_EQ(sixth.code, 429);
  EXPECT_EQ(json(sixth)["msg"], "请求过于频繁，请稍后再试");
  auto local = makeRequest("POST", "/@admin/api/login", {}, R"({"password":"Passw0rd!"})");
  auto lw = call(std::move(local));
  EXPECT_EQ(lw.code, 429);
  EXPECT_NE(json(lw)["msg"].get<std::string>().find("失败次数过多"), std::string::npos);

  cap.sink();
  // A different address avoids the lock-out; the success line carries the cleaned client name and
  // version but neither token nor password.
  auto ok = login(R"({"password":"Passw0rd!","client_name":"n","client_version":"v"})", "203.0.113.7:1");
  EXPECT_EQ(ok.code, 200);
  std::string token = json(ok)["data"]["token"];
  EXPECT_TRUE(cap.contains("[link] 远程登录成功 ip=203.0.113.7 client=\"n\" version=\"v\""));
  EXPECT_FALSE(cap.contains(token));
  EXPECT_FALSE(cap.contains("Passw0rd!"));
}

TEST(LinkClientLabel, CleansAndShortens) {
  EXPECT_EQ(linkClientLabel(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(linkClientLabel("\t\n\n"), "");
  // Spaces are trimmed, and the C0 byte, DEL and the two-byte C1 character are dropped.
  EXPECT_EQ(linkClientLabel("  a\x01\x7f" "b\xc2\x85" "c  "), "abc");
  // A multi-byte character that crosses 64 bytes stays whole.
  std::string s = std::string(63, 'a') + "中文";
  EXPECT_EQ(linkClientLabel(s), std::string(63, 'a') + "中");
  // An invalid byte becomes U+FFFD, written as three UTF-8 bytes.
  EXPECT_EQ(linkClientLabel("x\xff"), "x\xef\xbf\xbd");
}

}  // namespace
}  // namespace vorna::proxy::link
