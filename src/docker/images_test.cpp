/*
 * Tests the image and network views, the delete-reference checks and, through FakeEngineFixture,
 * the HTTP routes. Route tests script engine answers with engine->reply, call a route with call,
 * and inspect both the JSON answer and engine->requests() to see the exact path and body sent.
 * log::ScopedCapture wraps the cases where the engine reports an error.
 */
#include "docker/images.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.h"
#include "docker/test_support.h"

namespace vorna::docker {
namespace {

TEST(ImageViews, TagsDigestsAndDangling) {
  // With no tags the image is dangling, has no repo_digests key, and its zero Created gives the
  // epoch.
  ImageRaw untagged;
  untagged.ID = "sha256:a";
  auto j = dockerImageViewJSON(untagged);
  EXPECT_EQ(j["tags"], Json({"<none>:<none>"}));
  EXPECT_EQ(j["dangling"], true);
  EXPECT_FALSE(j.contains("repo_digests"));
  EXPECT_EQ(j["created"], "1970-01-01T00:00:00Z");
  // A placeholder tag sent by the engine is kept and not treated as dangling.
  ImageRaw engineNone;
  engineNone.RepoTags = {"<none>:<none>"};
  engineNone.RepoDigests = {"x@sha256:1"};
  auto n = dockerImageViewJSON(engineNone);
  EXPECT_EQ(n["dangling"], false);
  EXPECT_EQ(n["repo_digests"], Json({"x@sha256:1"}));
}

TEST(ImageViews, NetworkEndpoints) {
  NetworkRaw net;
  net.Name = "app";
  // e1 has a name with a leading "/"; e2 is unnamed and must be neither listed nor counted.
  net.Containers = {{"e1", {"/web", "", "", "", ""}}, {"e2", {"", "", "", "", ""}}};
  auto j = dockerNetworkViewJSON(net);
  EXPECT_EQ(j["containers"], Json({"web"}));
  EXPECT_EQ(j["container_count"], 1);
  EXPECT_EQ(dockerNetworkViewJSON(NetworkRaw{})["containers"], Json::array());
}

TEST(ImageDelete, ReferenceChecks) {
  // The accepted forms include a registry with a port and a padded name.
  for (const char* ok : {"nginx", "nginx:1.25", "localhost:5000/team/app", "team/app:1.0", " nginx "}) {
    EXPECT_TRUE(normalizeDockerImageDeleteReference(ok)) << ok;
  }
  struct Case {
    std::string ref;
    const char* reason;
  } bad[] = {
      {"", "标签不能为空"},
      {std::string(256, 'a'), "标签过长"},
      {"a b", "标签包含无效字符"},
      {"a?b", "标签包含无效字符"},
      {"nginx:", "标签格式无效"},
      {"nginx@sha256:0123", "镜像名称格式无效"},
      {"-x", "镜像名称格式无效"},
      {"team/a..b:1", "镜像名称格式无效"},
      {"team/x_:1", "镜像名称格式无效"},
      {"reg_istry.test/app", "镜像名称格式无效"},
  };
  for (const auto& c : bad) {
    auto r = normalizeDockerImageDeleteReference(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().message(), c.reason) << c.ref;
  }
  // 255 characters is the longest length accepted.
  EXPECT_TRUE(normalizeDockerImageDeleteReference(std::string(255, 'a')));
}

TEST(ImageDelete, Target) {
  // The reference wins over the id when both are given.
  auto byRef = dockerImageDeleteTarget("sha256:x", " team/app:1.0 ");
  ASSERT_TRUE(byRef);
  EXPECT_EQ(byRef->target, "team/app:1.0");
  EXPECT_EQ(byRef->label, "镜像标签");
  auto byID = dockerImageDeleteTarget(" sha256:x ", "  ");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->target, "sha256:x");
  EXPECT_EQ(byID->label, "镜像");
  EXPECT_EQ(dockerImageDeleteTarget("", "").error().message(), "镜像 ID 或标签不能为空");
  EXPECT_EQ(dockerImageDeleteTarget("", "a b").error().message(), "镜像标签无效：标签包含无效字符");
}

class ImageRoutes : public test::FakeEngineFixture {};

TEST_F(ImageRoutes, List) {
  // Created 1700000000 renders as "2023-11-14T22:13:20Z", the -1 count is expected to pass through
  // as sent, and a null RepoTags gets the placeholder tag.
  engine->reply("GET", "/images/json", 200,
                R"([{"Id":"sha256:1","RepoTags":["busybox:1"],"Created":1700000000,"Size":5,"Containers":-1},{"Id":"sha256:2","RepoTags":null}])");
  auto r = call("GET", "/docker/images");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.data()["images"].size(), 2u);
  EXPECT_EQ(r.data()["images"][0]["created"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(r.data()["images"][0]["containers"], -1);
  EXPECT_EQ(r.data()["images"][1]["tags"], Json({"<none>:<none>"}));
  auto reqs = engine->requests();
  // The image list is requested with all=1.
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const auto& q) { return q.target == "/images/json?all=1"; }));
  engine->reply("GET", "/images/json", 200, "[]");
  EXPECT_EQ(call("GET", "/docker/images").data()["images"], Json::array());
}

TEST_F(ImageRoutes, UncountedContainersComeFromTheContainerList) {
  // Two images are uncounted (-1) and one has 4. c1 and c2 point at sha256:1, c3 has no ImageID,
  // so the counts become 2, 0 and 4.
  engine->reply("GET", "/images/json", 200,
                R"([{"Id":"sha256:1","RepoTags":["a:1"],"Containers":-1},{"Id":"sha256:2","Containers":-1},)"
                R"({"Id":"sha256:3","Containers":4}])");
  engine->reply("GET", "/containers/json", 200,
                R"([{"Id":"c1","ImageID":"sha256:1"},{"Id":"c2","ImageID":"sha256:1"},{"Id":"c3","ImageID":""}])");
  auto images = call("GET", "/docker/images").data()["images"];
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0]["containers"], 2);
  EXPECT_EQ(images[1]["containers"], 0);
  EXPECT_EQ(images[2]["containers"], 4);
}

TEST_F(ImageRoutes, DeleteByReferenceEscapesThePath) {
  // The reply is registered under the escaped path, so the route must escape the "/" to reach it.
  engine->reply("DELETE", "/images/team%2Fapp:1.0", 200, R"([{"Untagged":"team/app:1.0"}])");
  auto r = call("POST", "/docker/images/delete", R"({"id":"sha256:x","reference":"team/app:1.0","force":true})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(engine->requests().back().target, "/images/team%2Fapp:1.0?force=1");
  EXPECT_EQ(r.data(), Json::parse(R"({"forced":true,"ok":true,"reference":"team/app:1.0","target":"team/app:1.0"})"));
  engine->reply("DELETE", "/images/sha256:x", 200, "[]");
  // A blank reference falls back to the id, and the echoed reference is empty.
  auto byID = call("POST", "/docker/images/delete", R"({"id":"sha256:x","reference":"  "})");
  EXPECT_EQ(byID.data()["reference"], "");
  EXPECT_EQ(engine->requests().back().target, "/images/sha256:x");
}

TEST_F(ImageRoutes, DeleteRefusalsAndConflicts) {
  EXPECT_EQ(call("POST", "/docker/images/delete", "x").msg(), "镜像删除参数格式错误");
  EXPECT_EQ(call("POST", "/docker/images/delete", "{}").msg(), "镜像 ID 或标签不能为空");
  EXPECT_EQ(call("POST", "/docker/images/delete", R"({"reference":"nginx@sha256:1"})").msg(), "镜像标签无效：镜像名称格式无效");
  log::ScopedCapture cap;
  // The 409 conflict is rewritten into guidance that names the container id taken from the engine
  // message.
  engine->reply("DELETE", "/images/sha256:x", 409,
                R"({"message":"conflict: unable to delete sha256:x (cannot be forced) - image is being used by running container 4f2a1c"})");
  auto r = call("POST", "/docker/images/delete", R"({"id":"sha256:x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.msg(), "删除镜像「sha256:x」失败：该镜像正在被运行中的容器「4f2a1c」使用。请先停止并删除该容器，再重试删除镜像。");
  engine->reply("DELETE", "/images/nginx:1", 404, R"({"message":"No such image"})");
  EXPECT_EQ(call("POST", "/docker/images/delete", R"({"reference":"nginx:1"})").msg(),
            "删除镜像标签「nginx:1」失败：目标资源不存在，可能已被删除。请刷新列表后重试。");
}

TEST_F(ImageRoutes, Networks) {
  engine->reply("GET", "/networks", 200,
                R"([{"Id":"n1","Name":"app","Driver":"bridge","Scope":"local","Internal":true,
                     "Containers":{"e1":{"Name":"/web"},"e2":{"Name":""}}},{"Id":"n2","Name":"host","Containers":null}])");
  auto list = call("GET", "/docker/networks");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data()["networks"][0]["containers"], Json({"web"}));
  EXPECT_EQ(list.data()["networks"][0]["internal"], true);
  EXPECT_EQ(list.data()["networks"][1]["containers"], Json::array());

  engine->reply("POST", "/networks/create", 201, R"({"Id":"n3","Warning":""})");
  // The name is trimmed, the empty driver becomes "bridge", and the sent body keeps the payload's
  // field order.
  auto created = call("POST", "/docker/networks", R"({"name":" app2 ","driver":"","attachable":true})");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.data(), Json::parse(R"({"id":"n3","warning":""})"));
  EXPECT_EQ(engine->requests().back().body,
            R"({"Name":"app2","Driver":"bridge","Internal":false,"Attachable":true,"CheckDuplicate":true})");
  EXPECT_EQ(call("POST", "/docker/networks", "[").msg(), "网络参数格式错误");
  EXPECT_EQ(call("POST", "/docker/networks", R"({"name":"  "})").msg(), "网络名称不能为空");

  // The "/" inside the id is escaped in the engine path.
  engine->reply("DELETE", "/networks/n%2F1", 204, "");
  EXPECT_EQ(call("POST", "/docker/networks/delete", R"({"id":" n/1 "})").data()["ok"], true);
  EXPECT_EQ(engine->requests().back().target, "/networks/n%2F1");
  auto empty = call("POST", "/docker/networks/delete", R"({"id":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.msg(), "网络 ID 不能为空");
  // A body that is not JSON gets the same empty-id message.
  EXPECT_EQ(call("POST", "/docker/networks/delete", "{").msg(), "网络 ID 不能为空");
  log::ScopedCapture cap;
  engine->reply("DELETE", "/networks/busy", 409, R"({"message":"error while removing network: network busy id x has active endpoints"})");
  EXPECT_EQ(call("POST", "/docker/networks/delete", R"({"id":"busy"})").msg(),
            "删除 Docker 网络「busy」失败：该网络仍有容器在使用，请先断开或删除相关容器后重试。");
}

TEST_F(ImageRoutes, UnbuiltRoutesAnswer404UntilAttached) {
  // Before a handler is attached, the compose route answers 404.
  auto r = call("GET", "/docker/compose");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.msg(), "Docker 接口不存在");
  service->setRouteHandler(Route::kCompose, [](http::ResponseWriter& w, http::Request&, const RouteMatch&) {
    w.writeHeader(299);
  });
  // Once setRouteHandler installs a handler, its status passes straight through. A compose path
  // that handler does not cover still gets its own 404 message.
  EXPECT_EQ(call("GET", "/docker/compose").status, 299);
  EXPECT_EQ(call("POST", "/docker/compose/demo").msg(), "Docker Compose 接口不存在");
}

}  // namespace
}  // namespace vorna::docker
