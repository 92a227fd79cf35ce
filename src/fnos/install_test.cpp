#include "fnos/install.h"

#include <gtest/gtest.h>

#include "base/json.h"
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
  FnosInstallTest() : sub(install(*f.host)) {}

  Answer send(RequestBuilder b) {
    auto r = b.build();
    ResponseRecorder w;
    f.serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }
  RequestBuilder admin(std::string method, std::string apiPath) {
    auto b = testkit::request(std::move(method), "/@admin/api" + apiPath);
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
    EXPECT_EQ(a.text, "404 page not found\n") << method << " " << path;
    EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8") << path;
  }
  // Still behind the session check.
  token.clear();
  EXPECT_EQ(send(admin("GET", "/fnos-apps")).status, 401);
}

}  // namespace
}  // namespace vorna::fnos
