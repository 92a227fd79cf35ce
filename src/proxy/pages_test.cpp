/*
 * Tests the proxy's own answers: wantsHTML over a table of Accept values, and backendDisplayName's
 * fallback order. On a fresh host fixture, the tests check that writeProxyError, renderNoBackend
 * and renderSetupRequired pick JSON or HTML by Accept and escape page text. They also check that
 * the pages follow the guide setting and never name a custom admin base path, nor the default one
 * while it is unused.
 */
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
    // An empty accept entry leaves the header unset, exercising the missing-header case that
    // wantsHTML treats as HTML.
    if (*c.accept) r.header.set("Accept", c.accept);
    EXPECT_EQ(wantsHTML(r), c.want) << c.accept;
  }
}

// Checks the order of the fallbacks: the placeholder with both fields empty, then the trimmed ID,
// then the trimmed Name, which wins once set.
TEST(BackendDisplayName, NameIdOrPlaceholder) {
  Backend b;
  EXPECT_EQ(backendDisplayName(b), "未命名后端");
  b.ID = " nas ";
  EXPECT_EQ(backendDisplayName(b), "nas");
  b.Name = " NAS ";
  EXPECT_EQ(backendDisplayName(b), "NAS");
}

class PagesTest : public ::testing::Test {
 protected:
  // A new fixture per test, so settings and admin path changed by one test do not leak into the
  // next.
  void SetUp() override {
    fixture = std::make_unique<testkit::HostFixture>();
    store = &fixture->store();
    server = fixture->host.get();
  }
  testing::TempDir dir;
  core::Store* store = nullptr;
  std::unique_ptr<testkit::HostFixture> fixture;
  core::Host* server = nullptr;
};

TEST_F(PagesTest, ProxyErrorAsJSONOrPage) {
  Recorder j;
  // The JSON envelope carries only code and the short message; no HTML escaping is applied there.
  writeProxyError(*server, j, makeRequest("GET", "/", {{"Accept", "application/json"}}), 502, "L", "T", "M", "D",
                  "short <msg>");
  EXPECT_EQ(j.code, 502);
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":502,"msg":"short <msg>"})");

  Recorder h;
  // The title carries markup to prove it is HTML-escaped. The empty detail should leave out the
  // detail block, which the last assertion checks.
  writeProxyError(*server, h, makeRequest("GET", "/"), 502, "服务连接失败", "T<itle>", "M", "", "s");
  EXPECT_EQ(h.code, 502);
  EXPECT_EQ(h.result().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.result().get("Cache-Control"), "no-store");
  EXPECT_NE(h.body.find("服务连接失败"), std::string::npos);
  EXPECT_NE(h.body.find("T&lt;itle&gt;"), std::string::npos);
  EXPECT_NE(h.body.find("重新尝试"), std::string::npos);
  EXPECT_EQ(h.body.find("class=\"status-page-detail\""), std::string::npos);
}

TEST_F(PagesTest, NoBackendPageFollowsGuideSetting) {
  Recorder on;
  // A fresh store has the guide enabled and the default admin path, so the admin link and button
  // are expected.
  renderNoBackend(*server, on, makeRequest("GET", "/"));
  EXPECT_EQ(on.code, 503);
  EXPECT_NE(on.body.find("还没有可用的后端服务"), std::string::npos);
  EXPECT_NE(on.body.find("添加或启用后端时，请前往管理后台：/@admin/"), std::string::npos);
  EXPECT_NE(on.body.find("<a class=\"btn block\" href=\"/@admin/\">前往管理后台</a>"), std::string::npos);

  // Turning the guide off through the store must drop every pointer to the admin page.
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
  EXPECT_EQ(h.code, 503);
  EXPECT_NE(h.body.find("还没有初始化管理密码"), std::string::npos);
  EXPECT_NE(h.body.find("后台访问路径：/@admin/"), std::string::npos);
  EXPECT_NE(h.body.find("href=\"/@admin/\""), std::string::npos);
  Recorder j;
  renderSetupRequired(*server, j, makeRequest("GET", "/", {{"Accept", "application/json"}}));
  EXPECT_EQ(parseFirstJSON(j.body)->dump(), R"({"code":503,"msg":"尚未初始化管理密码，请先访问 /@admin/ 完成初始化"})");
}

// Status pages are public: with a custom admin base path no page, button or
// JSON answer names it, and none points at the unused default path either.
TEST_F(PagesTest, CustomAdminBasePathStaysPrivate) {
  // Once the base path is custom, the default path is unused, so naming either would be wrong.
  ASSERT_TRUE(store->SetAdminBasePath("/ops-panel"));
  std::vector<std::pair<std::string, Recorder>> pages;
  auto add = [&](std::string name, auto render, const char* accept) {
    Recorder w;
    http::Request r = makeRequest("GET", "/");
    if (accept) r.header.set("Accept", accept);
    render(w, r);
    pages.emplace_back(std::move(name), std::move(w));
  };
  // A null accept leaves the header unset, giving HTML. The loop yields six entries in order:
  // no-backend, setup, error as HTML, then the same three as JSON.
  for (const char* accept : {static_cast<const char*>(nullptr), "application/json"}) {
    add("no-backend", [&](Recorder& w, http::Request& r) { renderNoBackend(*server, w, r); }, accept);
    add("setup", [&](Recorder& w, http::Request& r) { renderSetupRequired(*server, w, r); }, accept);
    add("error", [&](Recorder& w, http::Request& r) {
      writeProxyError(*server, w, r, 502, "服务连接失败", "T", "M", "D", "s");
    }, accept);
  }
  // Every variant is checked for both the custom path and the default "/@admin".
  for (const auto& [name, w] : pages) {
    EXPECT_EQ(w.body.find("ops-panel"), std::string::npos) << name << ": " << w.body;
    EXPECT_EQ(w.body.find("/@admin"), std::string::npos) << name << ": " << w.body;
  }
  // Index 0 is the HTML no-backend page: it keeps the generic footer and the retry button but has
  // no admin link.
  const std::string& noBackend = pages[0].second.body;
  EXPECT_NE(noBackend.find("添加或启用后端时，请前往管理后台。"), std::string::npos);
  EXPECT_NE(noBackend.find("重新尝试"), std::string::npos);
  EXPECT_EQ(noBackend.find("前往管理后台</a>"), std::string::npos);
  // Index 1 is the HTML setup page, which has no detail block because that block would name the
  // path.
  const std::string& setup = pages[1].second.body;
  EXPECT_EQ(setup.find("class=\"status-page-detail\""), std::string::npos);
  EXPECT_NE(setup.find("重新尝试"), std::string::npos);
  // Index 4 is the JSON setup answer, which falls back to the wording without a path.
  EXPECT_EQ(parseFirstJSON(pages[4].second.body)->dump(),
            R"({"code":503,"msg":"尚未初始化管理密码，请先访问管理后台完成初始化"})");
}

}  // namespace
}  // namespace vorna::proxy
