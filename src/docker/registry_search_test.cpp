/*
 * Drives the search route through FakeEngineFixture, with a loopback server configured as the hub
 * search URL. Tests write registry-mirrors into daemon.json and start loopback mirrors that answer
 * a set status and body, optionally after a delay. They then check both the JSON reply and the
 * requests each server received. The mirror timeout is set to 300 ms so that a delayed mirror
 * times out quickly.
 */
#include "docker/registry_search.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "docker/test_support.h"
#include "testing/loopback_server.h"

namespace vorna::docker {
namespace {

using ::vorna::testing::LoopbackServer;
using ::vorna::testing::rawResponse;
using ::vorna::testing::TestRequest;

// Exercises the field fallbacks. The first record's repo_name is trimmed, and its empty
// short_description falls back to the trimmed description. The second record has only name, giving
// "other". repo_owner is present so the test can check that it is dropped.
constexpr const char* kHubBody =
    R"({"count":2,"results":[{"repo_name":" library/nginx ","short_description":"","description":" Web server ",
"pull_count":10,"star_count":3,"is_official":true,"repo_owner":"x","publisher_status":"y","publisher_name":"Docker",
"last_updated":"2024-01-01","repo_url":"u","registry":"r"},{"repo_name":"","name":" other "}]})";

class RegistrySearchTest : public test::FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    // The handler reads hubStatus and hubBody when each request arrives, so a test can change them
    // between calls.
    hub = std::make_unique<LoopbackServer>([this](const TestRequest&) { return rawResponse(hubStatus, hubBody); });
    RegistrySearchOptions o;
    o.daemonConfig = dir.file("daemon.json");
    o.hubSearchURL = "http://127.0.0.1:" + std::to_string(hub->port());
    o.mirrorTimeout = std::chrono::milliseconds(300);
    attachRegistrySearch(*service, o);
  }
  // Replaces daemon.json with just a registry-mirrors list; the route reads it again on the next
  // search.
  void mirrors(const std::vector<std::string>& list) {
    ASSERT_TRUE(writeFile(dir.file("daemon.json"), Json{{"registry-mirrors", list}}.dump(), 0644));
  }
  // A mirror that answers `status` with `body`, or never within the limit.
  std::unique_ptr<LoopbackServer> mirror(int status, std::string body, bool hang = false) {
    return std::make_unique<LoopbackServer>([status, body, hang](const TestRequest&) {
      // 800 ms is longer than the 300 ms mirror timeout, so a hanging mirror counts as failed.
      if (hang) std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return rawResponse(status, body);
    });
  }

  int hubStatus = 200;
  std::string hubBody = kHubBody;
  std::unique_ptr<LoopbackServer> hub;
};

// Without a daemon.json there are no mirrors, so the hub answers with default parameters and its
// source url is the configured hub address.
TEST_F(RegistrySearchTest, DockerHubWhenNoMirrorIsConfigured) {
  auto r = call("GET", "/docker/registry/search");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["query"], "nginx");
  EXPECT_EQ(r.data()["page"], 1);
  EXPECT_EQ(r.data()["page_size"], 12);
  EXPECT_EQ(r.data()["total"], 2);
  EXPECT_EQ(r.data()["source"], Json({{"kind", "docker_hub"}, {"label", "Docker Hub"}, {"url", "http://127.0.0.1:" + std::to_string(hub->port())}}));
  const Json& first = r.data()["results"][0];
  EXPECT_EQ(first["name"], "library/nginx");
  EXPECT_EQ(first["description"], "Web server");
  EXPECT_EQ(first["official"], true);
  EXPECT_EQ(first["publisher"], "Docker");
  EXPECT_FALSE(first.contains("repo_owner"));
  EXPECT_EQ(r.data()["results"][1]["name"], "other");
  auto got = hub->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v2/search/repositories/?page=1&page_size=12&query=nginx");
  EXPECT_EQ(got[0].header("User-Agent"), "Vorna-Docker-Manager");
  EXPECT_EQ(got[0].header("Accept"), "application/json");
}

TEST_F(RegistrySearchTest, QueryParameters) {
  struct Case {
    const char* query;
    const char* target;
  };
  // Each row pairs the request query with the hub target it must produce. The rows show trimming,
  // a fallback for values out of range or not numeric, and a space sent as "+".
  const Case cases[] = {
      {"?q=%20redis%20&page=-3&page_size=0", "/v2/search/repositories/?page=1&page_size=12&query=redis"},
      {"?q=a+b&page=2&page_size=50", "/v2/search/repositories/?page=2&page_size=50&query=a+b"},
      {"?page=x&page_size=51", "/v2/search/repositories/?page=1&page_size=12&query=nginx"},
      {"?page_size=abc", "/v2/search/repositories/?page=1&page_size=12&query=nginx"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/docker/registry/search") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(hub->received().back().target, c.target) << c.query;
  }
}

TEST_F(RegistrySearchTest, MirrorsInOrderThenTheHub) {
  auto slow1 = mirror(200, R"({"count":1,"results":[]})", true);
  auto missing = mirror(404, "no");
  auto slow2 = mirror(200, R"({"count":1,"results":[]})", true);
  auto good = mirror(200, R"({"count":5,"results":[]})");
  mirrors({"http://", "http://127.0.0.1:" + std::to_string(slow1->port()), "127.0.0.1:" + std::to_string(missing->port()),
           "http://127.0.0.1:" + std::to_string(slow2->port()), "http://127.0.0.1:" + std::to_string(good->port())});
  auto r = call("GET", "/docker/registry/search?q=x");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["source"]["kind"], "docker_hub");
  EXPECT_EQ(good->requests(), 0) << "only three mirrors are tried";
  EXPECT_EQ(missing->requests(), 0) << "a mirror without a scheme is taken as https";
  EXPECT_EQ(slow1->requests(), 1);
  EXPECT_EQ(slow2->requests(), 1);
}

// noCount is tried first and rejected for lacking count, so the second mirror answers with an
// empty list. Its reported url has the user info and trailing slash removed, and both mirrors
// receive the same target.
TEST_F(RegistrySearchTest, ACompatibleMirrorWins) {
  auto noCount = mirror(200, R"({"results":[]})");
  auto empty = mirror(200, R"({"count":0,"results":[]})");
  std::string base = "http://u:p@127.0.0.1:" + std::to_string(empty->port()) + "/v2/search/repositories/";
  mirrors({"http://127.0.0.1:" + std::to_string(noCount->port()) + "/v2", base});
  auto r = call("GET", "/docker/registry/search?q=x");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["results"], Json::array());
  EXPECT_EQ(r.data()["total"], 0);
  EXPECT_EQ(r.data()["source"], Json({{"kind", "mirror"}, {"label", "镜像加速器"},
                                      {"url", "http://127.0.0.1:" + std::to_string(empty->port()) + "/v2/search/repositories"}}));
  EXPECT_EQ(noCount->received().at(0).target, "/v2/search/repositories/?page=1&page_size=12&query=x");
  EXPECT_EQ(empty->received().at(0).target, "/v2/search/repositories/?page=1&page_size=12&query=x");
  EXPECT_EQ(hub->requests(), 0);
}

// Each status maps to its own message, and a 200 body that is not an object, or has a non-integer
// count, gives the format message. All of them reply 502.
TEST_F(RegistrySearchTest, HubFailuresInWords) {
  struct Case {
    int status;
    const char* body;
    std::string msg;
  };
  const Case cases[] = {
      {401, "", "搜索镜像失败：镜像仓库拒绝访问，请检查仓库账号或代理配置。"},
      {403, "", "搜索镜像失败：镜像仓库拒绝访问，请检查仓库账号或代理配置。"},
      {404, "", "搜索镜像失败：镜像仓库搜索接口不存在，请检查加速器或仓库地址配置。"},
      {429, "", "搜索镜像失败：镜像仓库请求过于频繁，请稍后重试。"},
      {418, "", "搜索镜像失败：镜像仓库返回异常状态（HTTP 418）。"},
      {503, "", "搜索镜像失败：镜像仓库暂时不可用，请稍后重试。"},
      {200, "[1,2]", "搜索镜像失败：镜像仓库返回内容格式异常，请稍后重试。"},
      {200, R"({"count":"many"})", "搜索镜像失败：镜像仓库返回内容格式异常，请稍后重试。"},
  };
  for (const auto& c : cases) {
    hubStatus = c.status;
    hubBody = c.body;
    auto r = call("GET", "/docker/registry/search");
    EXPECT_EQ(r.status, 502) << c.status;
    EXPECT_EQ(r.msg(), c.msg) << c.status;
  }
  hubBody = "{}";
  hubStatus = 200;
  auto r = call("GET", "/docker/registry/search");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["total"], 0);
  EXPECT_EQ(r.data()["results"], Json::array());
}

TEST(RegistrySearchAddress, Normalisation) {
  EXPECT_EQ(*normalizeDockerRegistrySearchBase(" mirror.example/ "), "https://mirror.example");
  EXPECT_EQ(*normalizeDockerRegistrySearchBase("http://u:p@m.example:5000/v2/#f"), "http://m.example:5000/v2");
  EXPECT_EQ(normalizeDockerRegistrySearchBase("ftp://m").error().message(), "unsupported registry search scheme \"ftp\"");
  EXPECT_EQ(normalizeDockerRegistrySearchBase("").error().message(), "empty registry search endpoint");
  for (const char* base : {"https://m", "https://m/v2", "https://m/v2/search/repositories/"})
    EXPECT_EQ(*dockerRegistrySearchEndpoint(base, "a b", 2, 5), "https://m/v2/search/repositories/?page=2&page_size=5&query=a+b")
        << base;
}

}  // namespace
}  // namespace vorna::docker
