/*
 * Tests for the container form parsers, the create plan, the list view and the action texts, then
 * route tests that drive the Service through a fake engine. Each route test queues canned engine
 * replies with engine->reply, sends a request with call, and checks the reply and the requests the
 * engine saw. A later reply for the same route replaces the earlier one, so one test can walk
 * through several outcomes.
 */
#include "docker/containers.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "docker/config_records.h"
#include "docker/test_support.h"

namespace vorna::docker {
namespace {

TEST(ContainerForm, Lines) {
  // Trimming strips the \r of CRLF lines, and blank-only lines are dropped.
  EXPECT_EQ(splitNonEmptyLines(" A=1 \n\n  \r\nB=2\r\n"), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(splitNonEmptyLines("  \n ").empty());
  // Quotes are not special, so the quoted argument splits into two pieces that keep their quote
  // marks.
  EXPECT_EQ(splitCommand("   "), std::nullopt);
  EXPECT_EQ(*splitCommand(R"(sh -c "echo hi"  )"), (std::vector<std::string>{"sh", "-c", "\"echo", "hi\""}));
}

TEST(ContainerForm, Mounts) {
  // Spaces around the colon are trimmed, and a third ':ro' part is kept as written.
  EXPECT_EQ(*parseDockerMounts(" /srv/a : /data \n/srv/b:/etc/b:ro"),
            (std::vector<std::string>{"/srv/a:/data", "/srv/b:/etc/b:ro"}));
  // Each pair is a bad line and the text its error quotes, which is the trimmed line.
  const std::pair<const char*, const char*> bad[] = {{"/srv/a", "/srv/a"}, {":/data", ":/data"}, {" /srv/a:  ", "/srv/a:"}};
  for (const auto& [line, shown] : bad) {
    auto r = parseDockerMounts(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message(), std::string("目录挂载格式错误: ") + shown + "，请使用 宿主机路径:容器内路径");
  }
}

TEST(ContainerForm, Ports) {
  using P = std::pair<std::string, std::string>;
  // With a host port the protocol suffix is dropped; without one it stays on the container side.
  EXPECT_EQ(*parseDockerPort("8080:80/tcp"), (P{"8080", "80"}));
  EXPECT_EQ(*parseDockerPort(" 80 "), (P{"", "80"}));
  EXPECT_EQ(*parseDockerPort("80/udp"), (P{"", "80/udp"}));
  // Three parts or an empty host side make an invalid mapping.
  EXPECT_EQ(parseDockerPort("").error().message(), "empty port");
  EXPECT_EQ(parseDockerPort("1:2:3").error().message(), "invalid port mapping");
  EXPECT_EQ(parseDockerPort(":80").error().message(), "invalid port mapping");
}

TEST(ContainerForm, CreatePayload) {
  // Image and name are trimmed, unknown keys are ignored and the name stays out of the payload.
  // 8080 and 8081 both collect under 80/tcp in form order, and a bare 9000 binds with an empty
  // HostPort.
  Json body{{"image", " busybox "},      {"name", " my box "},
            {"command", "sleep   100"},   {"env", "A=1\n\nB=2"},
            {"ports", "8080:80\n8081:80/tcp\n53/udp\n9000"}, {"mounts", "/srv:/data"},
            {"auto_start", true},         {"unknown", 1}};
  auto plan = containerCreatePlan(body);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->name, "my box");
  EXPECT_TRUE(plan->autoStart);
  EXPECT_EQ(dumpCompact(plan->payload),
            R"({"Image":"busybox","Env":["A=1","B=2"],"Cmd":["sleep","100"],)"
            R"("ExposedPorts":{"53/udp/tcp":{},"80/tcp":{},"9000/tcp":{}},)"
            R"("HostConfig":{"PortBindings":{"53/udp/tcp":[{"HostPort":""}],"80/tcp":[{"HostPort":"8080"},{"HostPort":"8081"}],)"
            R"("9000/tcp":[{"HostPort":""}]},"Binds":["/srv:/data"]}})");
  // Every payload key is present even with only an image; Cmd is null because splitCommand gives
  // nullopt.
  auto bare = containerCreatePlan(Json{{"image", "busybox"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(dumpCompact(bare->payload),
            R"({"Image":"busybox","Env":[],"Cmd":null,"ExposedPorts":{},"HostConfig":{"PortBindings":{},"Binds":[]}})");
}

TEST(ContainerForm, CreateRefusals) {
  // A blank image has its own message; a value of the wrong JSON type gets the general one.
  EXPECT_EQ(containerCreatePlan(Json{{"image", "  "}}).error().message(), "镜像名称不能为空");
  EXPECT_EQ(containerCreatePlan(Json{{"image", 5}}).error().message(), "容器参数格式错误");
  // Spaces, line breaks, '..' or empty segments and digest references are refused; full and short
  // hex IDs pass.
  for (const char* bad : {"busy box", "busy\nbox", "team/../x", "a//b", "nginx@sha256:abc"})
    EXPECT_EQ(containerCreatePlan(Json{{"image", bad}}).error().message(), "镜像名称格式无效") << bad;
  for (std::string id : {"sha256:" + std::string(64, 'c'), std::string("4b0b8d6e3f1a")})
    EXPECT_TRUE(containerCreatePlan(Json{{"image", id}})) << id;
  EXPECT_EQ(containerCreatePlan(Json{{"image", "x"}, {"auto_start", "yes"}}).error().message(), "容器参数格式错误");
  EXPECT_EQ(containerCreatePlan(Json{{"image", "x"}, {"ports", "1:2:3"}}).error().message(),
            "端口格式错误: 1:2:3，请使用 8080:80 或 80/tcp");
  EXPECT_EQ(containerCreatePlan(Json{{"image", "x"}, {"mounts", "nocolon"}}).error().message(),
            "目录挂载格式错误: nocolon，请使用 宿主机路径:容器内路径");
}

TEST(ContainerView, FromRaw) {
  // The first name loses its slash and Created 0 prints as the epoch. The IPv4 and IPv6 bindings
  // of one pair collapse into '8080:80/tcp', and a port with no public side shows as '53/udp'.
  ContainerRaw raw;
  raw.ID = "abc";
  raw.Names = {"/web", "/alias"};
  raw.Created = 0;
  raw.State = "running";
  raw.Ports = {{"0.0.0.0", 80, 8080, "tcp"}, {"::", 80, 8080, "tcp"}, {"", 53, 0, "udp"}};
  raw.Labels = {{"com.docker.compose.project", "demo"}, {"com.docker.compose.service", "web"}};
  auto j = dockerContainerViewFromRaw(raw).toJSON();
  EXPECT_EQ(j["name"], "web");
  EXPECT_EQ(j["created"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(j["ports"], Json({"8080:80/tcp", "53/udp"}));
  EXPECT_EQ(j["compose_project"], "demo");
  EXPECT_EQ(j["compose_service"], "web");
  EXPECT_EQ(j["labels"].size(), 2u);
  // The labels key is left out when there are none, while ports is still an empty array.
  ContainerRaw none;
  auto n = dockerContainerViewFromRaw(none).toJSON();
  EXPECT_EQ(n["name"], "");
  EXPECT_EQ(n["ports"], Json::array());
  EXPECT_FALSE(n.contains("labels"));
}

TEST(ContainerView, ActionTexts) {
  // The action is trimmed and case-folded before matching.
  EXPECT_EQ(dockerContainerActionText(" STOP "), "停止容器");
  EXPECT_EQ(dockerContainerActionText("start"), "启动容器");
  EXPECT_EQ(dockerContainerActionText("delete"), "删除容器");
  EXPECT_EQ(dockerContainerActionText("restart"), "重启容器");
  EXPECT_EQ(dockerContainerActionText("pause"), "操作容器");
}

class ContainersRoute : public test::FakeEngineFixture {};

// Engine order is kept rather than sorted, and all=1 is sent; 1700000000 prints as
// 2023-11-14T22:13:20Z.
TEST_F(ContainersRoute, ListInTheEnginesOrder) {
  engine->reply("GET", "/containers/json", 200,
                R"([{"Id":"b","Names":["/second"],"State":"exited","Created":1700000000},{"Id":"a","Names":["/first"]}])");
  auto r = call("GET", "/docker/containers");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.data()["containers"].size(), 2u);
  EXPECT_EQ(r.data()["containers"][0]["name"], "second");
  EXPECT_EQ(r.data()["containers"][0]["created"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(engine->requests().back().target, "/containers/json?all=1");
  engine->reply("GET", "/containers/json", 200, "[]");
  EXPECT_EQ(call("GET", "/docker/containers").data()["containers"], Json::array());
}

TEST_F(ContainersRoute, CreateSendsTheFormAndStarts) {
  // The name goes in the query, form-encoded so its space becomes '+', and start follows create.
  engine->reply("POST", "/containers/create", 201, R"({"Id":"new1","Warnings":["w1"]})");
  engine->reply("POST", "/containers/new1/start", 204, "");
  auto r = call("POST", "/docker/containers/create", R"({"image":"busybox","name":"a b","auto_start":true})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["id"], "new1");
  EXPECT_EQ(r.data()["warnings"], Json({"w1"}));
  auto reqs = engine->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].target, "/containers/create?name=a+b");
  EXPECT_EQ(reqs.back().target, "/containers/new1/start");
}

TEST_F(ContainersRoute, CreateRefusalsAndFailures) {
  // All of these are refused before any create request, as the zero count below shows.
  EXPECT_EQ(call("POST", "/docker/containers/create", "{").msg(), "容器参数格式错误");
  EXPECT_EQ(call("POST", "/docker/containers/create", "[1]").msg(), "容器参数格式错误");
  EXPECT_EQ(test::callRoute(*service, "POST", "/docker/containers/create", R"({"image":"x"})", "text/plain").msg(),
            "容器参数格式错误");
  EXPECT_EQ(call("POST", "/docker/containers/create", std::string(2 << 20, ' ') + "{}").msg(), "容器参数格式错误");
  EXPECT_EQ(call("POST", "/docker/containers/create", R"({"image":""})").msg(), "镜像名称不能为空");
  EXPECT_EQ(engine->count("POST", "/containers/create"), 0);

  log::ScopedCapture cap;
  // Engine failures answer 502; a 409 name conflict gives a message naming the requested
  // container.
  engine->reply("POST", "/containers/create", 409, R"({"message":"Conflict. The container name \"/web\" is already in use"})");
  auto conflict = call("POST", "/docker/containers/create", R"({"image":"x","name":"web"})");
  EXPECT_EQ(conflict.status, 502);
  EXPECT_EQ(conflict.msg(), "创建 Docker 容器「web」失败：该容器名称已被占用，请更换名称后重试。");

  // With no name given, a start failure after create names the container by its new ID.
  engine->reply("POST", "/containers/create", 201, R"({"Id":"n2","Warnings":null})");
  engine->reply("POST", "/containers/n2/start", 500, R"({"message":"driver failed"})");
  auto started = call("POST", "/docker/containers/create", R"({"image":"x","auto_start":true})");
  EXPECT_EQ(started.status, 502);
  EXPECT_EQ(started.msg(),
            "容器已创建，但启动容器「n2」失败：Docker Engine 内部错误（HTTP 500），请检查 Docker 服务状态与后台日志。");
}

TEST_F(ContainersRoute, Actions) {
  // Extra slashes and upper case in the action are tolerated; stop carries t=10, and a 304 from
  // start counts as a failure.
  engine->reply("POST", "/containers/c1/stop", 204, "");
  engine->reply("POST", "/containers/c1/start", 304, "");
  EXPECT_EQ(call("POST", "/docker/containers/c1//STOP/").data()["ok"], true);
  EXPECT_EQ(engine->requests().back().target, "/containers/c1/stop?t=10");
  log::ScopedCapture cap;
  auto again = call("POST", "/docker/containers/c1/start");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.msg(), "启动容器「c1」失败：Docker 返回 HTTP 304，请检查 Docker 服务状态与后台日志。");
  EXPECT_EQ(call("POST", "/docker/containers/c1/pause").msg(), "不支持的容器操作");
  EXPECT_EQ(call("POST", "/docker/containers/c1/stats").msg(), "不支持的容器操作");
  // An ID that decodes to a space is refused with 400.
  auto blank = call("POST", "/docker/containers/%20/stop");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.msg(), "容器 ID 不能为空");
}

TEST_F(ContainersRoute, DeleteStopsARunningContainerAndRemembersItsProject) {
  // The inspected Id is trimmed and a 304 stop counts as stopped. The compose labels are saved as
  // a project record with its directory, config files and a creation time.
  engine->reply("GET", "/containers/c1/json", 200,
                R"({"Id":" c1 ","Name":"/web","State":{"Running":true},"Config":{"Labels":{)"
                R"("com.docker.compose.project":"demo","com.docker.compose.project.config_files":"/srv/demo/compose.yml",)"
                R"("com.docker.compose.project.working_dir":"/srv/demo"}}})");
  engine->reply("POST", "/containers/c1/stop", 304, "");
  engine->reply("DELETE", "/containers/c1", 204, "");
  auto r = call("POST", "/docker/containers/c1/delete");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data(), Json::parse(R"({"compose":false,"config":false,"id":"c1","name":"web","ok":true,"stopped":true,"volumes":false})"));
  EXPECT_EQ(engine->requests().back().target, "/containers/c1?force=0&v=0");
  auto rec = findComposeProject(*store->snapshot(), "demo");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ProjectDir, "/srv/demo");
  EXPECT_EQ(rec->ConfigFiles, (std::vector<std::string>{"/srv/demo/compose.yml"}));
  EXPECT_GT(rec->CreatedUnix, 0);

  // A container that is not running is removed with no stop request.
  engine->reply("GET", "/containers/c2/json", 200, R"({"Id":"c2","Name":"/idle","State":{"Running":false}})");
  engine->reply("DELETE", "/containers/c2", 204, "");
  auto idle = call("POST", "/docker/containers/c2/delete");
  EXPECT_EQ(idle.data()["stopped"], false);
  EXPECT_EQ(engine->count("POST", "/containers/c2/stop"), 0);
}

TEST_F(ContainersRoute, DeleteFailures) {
  log::ScopedCapture cap;
  // A 404 inspect gives the vanished-resource message.
  engine->reply("GET", "/containers/gone/json", 404, R"({"message":"No such container: gone"})");
  auto gone = call("POST", "/docker/containers/gone/delete");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.msg(), "删除容器「gone」失败：目标资源不存在，可能已被删除。请刷新列表后重试。");
  // An inspect reply with an empty Id fails the delete.
  engine->reply("GET", "/containers/x/json", 200, R"({"Id":"","Name":"/x"})");
  EXPECT_EQ(call("POST", "/docker/containers/x/delete").msg(),
            "删除容器「x」失败：请求未能完成，请检查 Docker 服务状态和后台日志后重试。");
  // A failed stop ends the delete before DELETE is sent, and the message uses the inspected name,
  // not the ID.
  engine->reply("GET", "/containers/y/json", 200, R"({"Id":"y","Name":"/why","State":{"Running":true}})");
  engine->reply("POST", "/containers/y/stop", 500, "");
  EXPECT_EQ(call("POST", "/docker/containers/y/delete").msg(),
            "删除容器「why」失败：Docker Engine 内部错误（HTTP 500），请检查 Docker 服务状态与后台日志。");
  EXPECT_EQ(engine->count("DELETE", "/containers/y"), 0);
}

}  // namespace
}  // namespace vorna::docker
