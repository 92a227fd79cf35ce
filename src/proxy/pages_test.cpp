#include "proxy/pages.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "proxy/test_util.h"

namespace vorna::proxy {
namespace {

using testing::makeRequest;
using testing::Recorder;

TEST(WantsHTML, JudgedFromAccept) {
  struct Case {
    const char* accept;
    bool want;
  } cases[] = {
      {"", true},
      {"text/html,application/xhtml+xml", true},
      {"application/json, text/html", false},
      {"APPLICATION/JSON", false},
      {"image/*", false},
      {"*/*", true},
      {"application/xhtml+xml", true},
  };
  for (const auto& c : cases) {
    http::Request r = makeRequest("GET", "/");
    if (*c.accept) r.header.set("Accept", c.accept);
    EXPECT_EQ(wantsHTML(r), c.want) << c.accept;
  }
}

TEST(BackendDisplayName, NameIdOrPlaceholder) {
  core::Backend b;
  EXPECT_EQ(backendDisplayName(b), "未命名后端");
  b.ID = " nas ";
  EXPECT_EQ(backendDisplayName(b), "nas");
  b.Name = " NAS ";
  EXPECT_EQ(backendDisplayName(b), "NAS");
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = core::Store::NewStore(dir.path());
    core::ServerOptions o;
    o.startSweeps = false;
    server = core::Server::NewServer(store.get(), o);
  }
  testing::TempDir dir;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<core::Server> server;
};

TEST_F(PagesTest, ProxyErrorAsJSONOrPage) {
  Recorder j;
  writeProxyError(*server, j, makeRequest("GET", "/", {{"Accept", "application/json"}}), 502, "L", "T", "M", "D",
                  "short <msg>");
  EXPECT_EQ(j.code(), 502);
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":502,"msg":"short <msg>"})");

  Recorder h;
  writeProxyError(*server, h, makeRequest("GET", "/"), 502, "服务连接失败", "T<itle>", "M", "", "s");
  EXPECT_EQ(h.code(), 502);
  EXPECT_EQ(h.sent().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.sent().get("Cache-Control"), "no-store");
  EXPECT_NE(h.body.find("服务连接失败"), std::string::npos);
  EXPECT_NE(h.body.find("T&lt;itle&gt;"), std::string::npos);
  EXPECT_NE(h.body.find("重新尝试"), std::string::npos);
  EXPECT_EQ(h.body.find("status-page-detail"), std::string::npos);
}

TEST_F(PagesTest, NoBackendPageFollowsGuideSettingAndAdminPath) {
  ASSERT_TRUE(store->SetAdminBasePath("/ops-panel"));
  Recorder on;
  renderNoBackend(*server, on, makeRequest("GET", "/"));
  EXPECT_EQ(on.code(), 503);
  EXPECT_NE(on.body.find("还没有可用的后端服务"), std::string::npos);
  EXPECT_NE(on.body.find("添加或启用后端时，请前往管理后台：/ops-panel/"), std::string::npos);
  EXPECT_NE(on.body.find("href=\"/ops-panel/\""), std::string::npos);
  EXPECT_NE(on.body.find("前往管理后台"), std::string::npos);

  auto s = store->GetSettingsConfig();
  s.GuideManagementPage = false;
  ASSERT_TRUE(store->SetSettingsConfig(s));
  Recorder off;
  renderNoBackend(*server, off, makeRequest("GET", "/"));
  EXPECT_NE(off.body.find("当前没有可用的后端服务，请稍后刷新重试。"), std::string::npos);
  EXPECT_NE(off.body.find("请稍后刷新页面重试。"), std::string::npos);
  EXPECT_EQ(off.body.find("前往管理后台"), std::string::npos);

  Recorder j;
  renderNoBackend(*server, j, makeRequest("GET", "/", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":503,"msg":"未配置可用后端"})");
}

TEST_F(PagesTest, SetupRequiredNamesAdminPath) {
  Recorder h;
  renderSetupRequired(*server, h, makeRequest("GET", "/"));
  EXPECT_EQ(h.code(), 503);
  EXPECT_NE(h.body.find("还没有初始化管理密码"), std::string::npos);
  EXPECT_NE(h.body.find("后台访问路径：/@admin/"), std::string::npos);
  EXPECT_NE(h.body.find("href=\"/@admin/\""), std::string::npos);
  Recorder j;
  renderSetupRequired(*server, j, makeRequest("GET", "/", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":503,"msg":"尚未初始化管理密码，请先访问 /@admin/ 完成初始化"})");
}

}  // namespace
}  // namespace vorna::proxy
