// Docker management against a real engine started for this executable.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/mono_clock.h"
#include "base/strings.h"
#include "core/store.h"
#include "docker/config_records.h"
#include "docker/records.h"
#include "docker/service.h"
#include "testing/response_recorder.h"
#include "testing/fake_clock.h"
#include "test_daemon.h"

namespace vorna::docker::it {
namespace {

using namespace std::chrono_literals;

// Each test builds a Service on the test daemon's socket with its own data directory and store,
// and a FakeMonoClock as its monotonic clock, so overview cache ages follow clock.advance rather
// than real time; log output is captured for message checks.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon().ready()) GTEST_SKIP() << "docker engine tests skipped: " << daemon().skipReason();
    dataDir = daemon().dir() + "/vorna-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(mkdirAll(dataDir, 0700));
    store = core::Store::NewStore(dataDir);
    ServiceOptions o;
    o.settings.dockerSocket = daemon().socket();
    o.composeRecords = composeRecordsInStore(*store);
    // Only the monotonic time source is fake; engine calls and the overview's background rebuild
    // still take real time.
    o.monoNow = clock.fn();
    service = std::make_unique<Service>(std::move(o));
  }
  void TearDown() override {
    if (service) service->stop(std::chrono::steady_clock::now() + 10s);
  }

  Reply call(const std::string& method, const std::string& target, std::string body = {}) {
    return callRoute(*service, method, target, std::move(body));
  }

  EngineClient engine() const { return EngineClient(daemon().socket(), EngineClient::Kind::kAction); }

  // Creates (and starts) a container through the engine directly.
  std::string runContainer(const std::string& name, Json cmd, Json labels = Json::object(), bool start = true) {
    // The container is made through the engine API directly, bypassing the service, with no
    // network; a null cmd leaves the image's own command in place.
    Json body{{"Image", TestDaemon::kImage}, {"Cmd", std::move(cmd)}, {"Labels", std::move(labels)},
              {"HostConfig", Json{{"NetworkMode", "none"}}}};
    auto created = engine().getJSON(Context::background(), "POST", "/containers/create?name=" + name, &body);
    EXPECT_TRUE(created) << (created ? "" : created.error().text());
    // On failure an empty ID is returned, after the EXPECT has already recorded the error text.
    if (!created) return {};
    std::string id = (*created)["Id"];
    if (start) {
      EXPECT_TRUE(engine().request(Context::background(), "POST", "/containers/" + id + "/start"));
    }
    return id;
  }

  void removeContainer(const std::string& id) {
    (void)engine().request(Context::background(), "DELETE", "/containers/" + id + "?force=1");
  }

  Json inspect(const std::string& id) {
    auto j = engine().getJSON(Context::background(), "GET", "/containers/" + id + "/json");
    // A failed inspect yields a null Json instead of an error.
    return j ? *j : Json();
  }

  void waitExited(const std::string& id) {
    // Polls every 50 ms for at most 1200 rounds, about 60 seconds, before recording a failure.
    for (int i = 0; i < 1200; i++) {
      if (inspect(id)["State"]["Running"] == false) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "container " << id << " did not exit";
  }

  // Looks the container up by name in the service's own list and returns a null Json when it is
  // absent, so the check covers what the route reports rather than what the engine holds.
  Json findContainer(const std::string& name) {
    auto all = call("GET", "/docker/containers");
    EXPECT_EQ(all.status, 200) << all.body.dump();
    for (const auto& c : all.data()["containers"])
      if (c["name"] == name) return c;
    return Json();
  }

  log::ScopedCapture logs;
  FakeMonoClock clock;
  std::string dataDir;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<Service> service;
};

TEST_F(EngineTest, StatusIsReady) {
  auto r = call("GET", "/docker/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["state"], "ready");
  EXPECT_EQ(r.data()["available"], true);
  EXPECT_EQ(r.data()["socket"], daemon().socket());
  EXPECT_FALSE(r.data()["version"].get<std::string>().empty());
  EXPECT_FALSE(r.data()["api_version"].get<std::string>().empty());
  EXPECT_EQ(r.data()["os"], "linux");
}

TEST_F(EngineTest, ContainerFromTheFormRunsStopsStartsRestartsAndIsDeleted) {
  std::string shared = daemon().dir() + "/shared";
  ASSERT_TRUE(mkdirAll(shared, 0755));
  // The empty command keeps the image's default /bin/sh; "18080:80" publishes container port
  // 80/tcp on host port 18080 while "9000" only exposes 9000/tcp; the mount is a read-only bind of
  // the shared directory.
  Json form{{"image", TestDaemon::kImage},
            {"name", "vorna-it-form"},
            {"command", ""},
            {"env", "GREETING=hello\nEMPTY="},
            {"ports", "18080:80\n9000"},
            {"mounts", shared + ":/mnt/shared:ro"},
            {"auto_start", true}};
  auto created = call("POST", "/docker/containers/create", form.dump());
  ASSERT_EQ(created.status, 200) << created.body.dump();
  std::string id = created.data()["id"];
  ASSERT_FALSE(id.empty());

  Json in = inspect(id);
  EXPECT_EQ(in["State"]["Running"], true);
  EXPECT_EQ(in["Config"]["Cmd"][0], "/bin/sh");  // the image's own command
  auto env = in["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), Json("GREETING=hello")), env.end());
  EXPECT_EQ(in["HostConfig"]["Binds"], Json({shared + ":/mnt/shared:ro"}));
  EXPECT_EQ(in["HostConfig"]["PortBindings"]["80/tcp"][0]["HostPort"], "18080");
  EXPECT_TRUE(in["Config"]["ExposedPorts"].contains("9000/tcp"));

  EXPECT_EQ(findContainer("vorna-it-form")["state"], "running");
  ASSERT_EQ(call("POST", "/docker/containers/" + id + "/stop").status, 200);
  EXPECT_EQ(findContainer("vorna-it-form")["state"], "exited");
  // Stopping a stopped container: the engine answers 304, which is a failure here.
  auto again = call("POST", "/docker/containers/" + id + "/stop");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.msg(), "停止容器「" + id + "」失败：Docker 返回 HTTP 304，请检查 Docker 服务状态与后台日志。");
  ASSERT_EQ(call("POST", "/docker/containers/" + id + "/start").status, 200);
  EXPECT_EQ(findContainer("vorna-it-form")["state"], "running");
  ASSERT_EQ(call("POST", "/docker/containers/" + id + "/restart").status, 200);
  EXPECT_EQ(findContainer("vorna-it-form")["state"], "running");

  // Deleting the running container stops it first, reported as stopped true, and returns its name.
  auto deleted = call("POST", "/docker/containers/" + id + "/delete");
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  EXPECT_EQ(deleted.data()["stopped"], true);
  EXPECT_EQ(deleted.data()["name"], "vorna-it-form");
  EXPECT_TRUE(findContainer("vorna-it-form").is_null());
  auto gone = call("POST", "/docker/containers/" + id + "/delete");
  // A second delete finds nothing and is reported as 502 with the not-found message, not as 404.
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.msg(), "删除容器「" + id + "」失败：目标资源不存在，可能已被删除。请刷新列表后重试。");

  // The command line is split at white space.
  auto echo = call("POST", "/docker/containers/create",
                   R"({"image":"vorna-test/busybox:1","command":"  echo  form   command ","auto_start":true})");
  // "  echo  form   command " splits into echo, form and command, so the container prints "form
  // command", which ends its log line after the time stamp and a space.
  ASSERT_EQ(echo.status, 200) << echo.body.dump();
  std::string echoID = echo.data()["id"];
  waitExited(echoID);
  std::string text = call("GET", "/docker/containers/" + echoID + "/logs").data()["logs"];
  EXPECT_TRUE(hasSuffix(text, " form command\n")) << text;
  removeContainer(echoID);
}

TEST_F(EngineTest, NameConflictsComeBackInWords) {
  std::string id = runContainer("vorna-it-taken", Json({"sleep", "300"}));
  auto r = call("POST", "/docker/containers/create", R"({"image":"vorna-test/busybox:1","name":"vorna-it-taken"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.msg(), "创建 Docker 容器「vorna-it-taken」失败：该容器名称已被占用，请更换名称后重试。");
  EXPECT_TRUE(logs.contains("[docker] 创建 Docker 容器 vorna-it-taken 失败: Docker API 409"));
  removeContainer(id);
}

TEST_F(EngineTest, LogsAreTheLast500LinesDemultiplexed) {
  std::string id = runContainer("vorna-it-logs", Json({"sh", "-c", "seq 1 599; sleep 0.5; echo oops >&2"}));
  waitExited(id);
  auto r = call("GET", "/docker/containers/" + id + "/logs");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string text = r.data()["logs"];
  auto lines = split(trimRight(text, "\n"), "\n");
  ASSERT_EQ(lines.size(), 500u);
  // Each line starts with the engine's time stamp.
  EXPECT_TRUE(hasSuffix(lines.front(), " 101")) << lines.front();
  EXPECT_TRUE(hasSuffix(lines[498], " 599")) << lines[498];
  EXPECT_TRUE(hasSuffix(lines.back(), " oops")) << lines.back();
  // The byte 0x01 marks stdout in the engine's multiplexed frame headers, so its absence shows the
  // frames were unpacked.
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  removeContainer(id);
}

TEST_F(EngineTest, LongLogsAreCutToTheirLastMebibyte) {
  // 500 lines of about 4 KiB each: 2 MiB after unpacking.
  std::string id = runContainer(
      "vorna-it-biglogs",
      Json({"sh", "-c",
            "l=$(head -c 4000 /dev/zero | tr '\\0' x); i=0; "
            "while [ $i -lt 520 ]; do printf '%04d%s\\n' $i \"$l\"; i=$((i+1)); done"}));
  waitExited(id);
  auto r = call("GET", "/docker/containers/" + id + "/logs");
  ASSERT_EQ(r.status, 200) << r.body.dump().substr(0, 300);
  std::string text = r.data()["logs"];
  EXPECT_EQ(text.size(), size_t(1) << 20);
  // Searching backwards from size-2 skips the final newline, so lastLine is the whole last line,
  // time stamp included.
  auto lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(lastLine.find(" 0519x"), std::string::npos) << lastLine.substr(0, 60);
  removeContainer(id);
}

TEST_F(EngineTest, StatisticsAndTheCachedOverview) {
  // One container spins the CPU and one sleeps; stats of the sleeping one must still report
  // non-zero memory use and limit.
  std::string busy = runContainer("vorna-it-busy", Json({"sh", "-c", "while :; do :; done"}));
  std::string idle = runContainer("vorna-it-idle", Json({"sleep", "300"}));
  auto stats = call("GET", "/docker/containers/" + idle + "/stats");
  ASSERT_EQ(stats.status, 200) << stats.body.dump();
  EXPECT_GT(stats.data()["memory_usage"].get<uint64_t>(), 0u);
  EXPECT_GT(stats.data()["memory_limit"].get<uint64_t>(), 0u);

  auto first = call("GET", "/docker/overview");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const Json& res = first.data()["resources"];
  EXPECT_GE(res["running_containers"].get<int>(), 2);
  EXPECT_GT(res["cpu_percent"].get<double>(), 10.0);  // the busy loop, from two samples
  EXPECT_GT(res["memory_usage"].get<uint64_t>(), 0u);
  EXPECT_GE(first.data()["containers"]["running"].get<int>(), 2);
  EXPECT_GE(first.data()["images"]["used"].get<int>(), 1);
  // Removing busy changes the running count, which lets the rebuilt overview be told apart from
  // the cached one.
  removeContainer(busy);

  // Within 10 s the same overview comes back without touching the engine.
  clock.advance(9s);
  auto cached = call("GET", "/docker/overview");
  EXPECT_EQ(cached.data(), first.data());
  // Older: answered from the cache at once, rebuilt once in the background.
  clock.advance(2s);
  auto stale = call("GET", "/docker/overview");
  EXPECT_EQ(stale.data(), first.data());
  Json rebuilt;
  // Polls up to 200 times every 50 ms, about 10 seconds, until the overview differs from the
  // first; the rebuilt data must show one running container fewer.
  for (int i = 0; i < 200; i++) {
    rebuilt = call("GET", "/docker/overview").data();
    if (rebuilt != first.data()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(rebuilt, first.data());
  EXPECT_EQ(rebuilt["containers"]["running"].get<int>(), first.data()["containers"]["running"].get<int>() - 1);
  removeContainer(idle);
}

TEST_F(EngineTest, ComposeProjectsFromLabelsPersistOnce) {
  // Both containers carry the labels Compose itself sets: project name, config file and working
  // directory.
  Json labels{{"com.docker.compose.project", "vorna-it-proj"},
              {"com.docker.compose.project.config_files", "/srv/itproj/compose.yml"},
              {"com.docker.compose.project.working_dir", "/srv/itproj"}};
  // The image's own command: it stops at once when asked.
  std::string web = runContainer("vorna-it-proj-web", Json(), labels);
  // job runs true and exits, so with web still running the project is partial, with 1 running and
  // 1 stopped.
  std::string job = runContainer("vorna-it-proj-job", Json({"true"}), labels);
  waitExited(job);
  auto list = listContainers(Context::background(), engine());
  ASSERT_TRUE(list);
  auto projects = service->dockerComposeProjects(*list);
  ASSERT_TRUE(projects);
  const ComposeProject* p = nullptr;
  for (const auto& x : *projects)
    if (x.Name == "vorna-it-proj") p = &x;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->State, "partial");
  EXPECT_EQ(p->Running, 1);
  EXPECT_EQ(p->Stopped, 1);
  EXPECT_EQ(p->ConfigFiles, "/srv/itproj/compose.yml");

  // Listing the projects stores the project in config.json, with project_dir taken from the
  // working_dir label.
  auto config = readFile(joinPath(dataDir, "config.json"));
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"project_dir\": \"/srv/itproj\""), std::string::npos) << *config;
  // The file's inode is compared before and after a second listing and a forced overview; the test
  // takes an unchanged inode to mean the record was not written again.
  struct stat before {};
  ASSERT_EQ(::stat(joinPath(dataDir, "config.json").c_str(), &before), 0);
  ASSERT_TRUE(service->dockerComposeProjects(*list));
  ASSERT_TRUE(call("GET", "/docker/overview?force=1").status == 200);
  struct stat after {};
  ASSERT_EQ(::stat(joinPath(dataDir, "config.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not written again

  // Deleting the project's containers keeps the project known.
  ASSERT_EQ(call("POST", "/docker/containers/" + web + "/delete").status, 200);
  ASSERT_EQ(call("POST", "/docker/containers/" + job + "/delete").status, 200);
  auto none = listContainers(Context::background(), engine());
  ASSERT_TRUE(none);
  auto kept = service->dockerComposeProjects(*none);
  ASSERT_TRUE(kept);
  bool found = false;
  for (const auto& x : *kept)
    if (x.Name == "vorna-it-proj") {
      found = true;
      // With no containers left, the project is still listed from its stored record, in state
      // not_created.
      EXPECT_EQ(x.State, "not_created");
    }
  EXPECT_TRUE(found);
}

TEST_F(EngineTest, ProjectsMadeByComposeItself) {
  // Skipped unless a Compose command line is present, by the same test the compose tests use.
  if (daemon().docker({"compose", "version"}).status != 0 && runCommand({"docker-compose", "version"}).status != 0)
    GTEST_SKIP() << "neither docker compose nor docker-compose is installed";
  std::string projectDir = daemon().dir() + "/composeproj";
  ASSERT_TRUE(mkdirAll(projectDir, 0755));
  ASSERT_TRUE(writeFile(projectDir + "/compose.yml",
                        "version: \"2.4\"\nservices:\n  web:\n    image: vorna-test/busybox:1\n    command: sleep 300\n"
                        "    network_mode: none\n  job:\n    image: vorna-test/busybox:1\n    command: \"true\"\n"
                        "    network_mode: none\n",
                        0644));
  // The same arguments go first to the plugin through the daemon's docker, then, if that fails, to
  // docker-compose pointed at the daemon through DOCKER_HOST.
  std::vector<std::string> argv = {"-p", "vornait", "-f", projectDir + "/compose.yml", "up", "-d"};
  CommandResult up = daemon().docker([&] {
    std::vector<std::string> a{"compose"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }());
  if (up.status != 0) {
    std::vector<std::string> a{"docker-compose"};
    a.insert(a.end(), argv.begin(), argv.end());
    up = runCommand(a, {{"DOCKER_HOST", daemon().dockerHost()}});
  }
  ASSERT_EQ(up.status, 0) << up.output;
  std::optional<ComposeProject> p;
  // Polls up to 100 times every 100 ms until vornait is partial, which needs job to have exited
  // while web's sleep 300 keeps running.
  for (int i = 0; i < 100; i++) {
    auto list = listContainers(Context::background(), engine());
    ASSERT_TRUE(list);
    auto projects = service->dockerComposeProjects(*list);
    ASSERT_TRUE(projects);
    for (const auto& x : *projects)
      if (x.Name == "vornait") p = x;
    if (p && p->State == "partial") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(p);
  EXPECT_EQ(p->State, "partial");
  // Both services' containers count, and the working directory Compose reports becomes the stored
  // record's project directory.
  EXPECT_EQ(p->ContainerNum, 2);
  EXPECT_EQ(p->WorkingDir, projectDir);
  auto rec = findComposeProject(*store->snapshot(), "vornait");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ProjectDir, projectDir);
  ASSERT_TRUE(p->Containers);
  // The containers are removed here because EngineTest's TearDown only stops the service.
  for (const auto& c : *p->Containers) removeContainer(c.ID);
}

TEST_F(EngineTest, ImagesListDeleteAndConflicts) {
  // An untagged image and a second tag of the test image.
  std::string root = daemon().dir() + "/rootfs";
  // Importing a tar of the daemon's root file system yields an image with no tag, whose ID docker
  // import prints.
  auto tar = runCommand({"tar", "-C", root, "-c", "."});
  ASSERT_EQ(tar.status, 0);
  auto untagged = daemon().docker({"import", "-"}, tar.output);
  ASSERT_EQ(untagged.status, 0) << untagged.output;
  std::string untaggedID = trimSpace(untagged.output);
  // The slashes in both names are percent-encoded as %2F; the call adds the tag vorna-it/other:2
  // to the test image.
  ASSERT_TRUE(engine().request(Context::background(), "POST", "/images/vorna-test%2Fbusybox:1/tag?repo=vorna-it%2Fother&tag=2"));

  auto list = call("GET", "/docker/images");
  ASSERT_EQ(list.status, 200);
  bool sawDangling = false, sawTagged = false;
  for (const auto& img : list.data()["images"]) {
    if (img["id"] == untaggedID) {
      sawDangling = true;
      // Engines of this version write "<none>:<none>" themselves, which is
      // listed as it came (not dangling); an empty tag list is checked
      // against the fake engine.
      EXPECT_EQ(img["tags"], Json({"<none>:<none>"}));
    }
    for (const auto& t : img["tags"])
      if (t == "vorna-it/other:2") sawTagged = true;
  }
  EXPECT_TRUE(sawDangling);
  EXPECT_TRUE(sawTagged);

  // Deleting by reference removes only that tag; a second delete of the same reference fails with
  // the not-found message.
  auto byRef = call("POST", "/docker/images/delete", R"({"reference":"vorna-it/other:2"})");
  ASSERT_EQ(byRef.status, 200) << byRef.body.dump();
  EXPECT_EQ(byRef.data()["target"], "vorna-it/other:2");
  auto again = call("POST", "/docker/images/delete", R"({"reference":"vorna-it/other:2"})");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.msg(), "删除镜像标签「vorna-it/other:2」失败：目标资源不存在，可能已被删除。请刷新列表后重试。");

  // An image a running container uses.
  std::string user = runContainer("vorna-it-user", Json({"sleep", "300"}), Json::object());
  // The imported image is used by no container, so deleting it by ID succeeds.
  auto inUse = call("POST", "/docker/images/delete", Json{{"id", untaggedID}}.dump());
  ASSERT_EQ(inUse.status, 200) << inUse.body.dump();  // the untagged one is free
  std::string imageID = inspect(user)["Image"];
  // The image under the running container cannot be deleted even with force set, and the failure
  // is 502 with a message naming the image ID.
  auto conflict = call("POST", "/docker/images/delete", Json{{"id", imageID}, {"force", true}}.dump());
  EXPECT_EQ(conflict.status, 502);
  EXPECT_TRUE(hasPrefix(conflict.msg(), "删除镜像「" + imageID + "」失败：")) << conflict.msg();
  removeContainer(user);
}

TEST_F(EngineTest, NetworksCreateListAndDelete) {
  // internal and attachable must come back in the list, with the driver defaulting to bridge and
  // no containers attached.
  auto created = call("POST", "/docker/networks", R"({"name":"vorna-it-net","internal":true,"attachable":true})");
  ASSERT_EQ(created.status, 200) << created.body.dump();
  std::string id = created.data()["id"];
  ASSERT_FALSE(id.empty());
  // A second network with the same name is refused by the engine and reported as 502.
  auto dup = call("POST", "/docker/networks", R"({"name":"vorna-it-net"})");
  EXPECT_EQ(dup.status, 502);
  EXPECT_TRUE(hasPrefix(dup.msg(), "创建 Docker 网络「vorna-it-net」失败：")) << dup.msg();

  bool listed = false;
  auto networks = call("GET", "/docker/networks");
  for (const auto& n : networks.data()["networks"]) {
    if (n["id"] != id) continue;
    listed = true;
    EXPECT_EQ(n["driver"], "bridge");
    EXPECT_EQ(n["internal"], true);
    EXPECT_EQ(n["attachable"], true);
    EXPECT_EQ(n["containers"], Json::array());
  }
  EXPECT_TRUE(listed) << networks.body.dump();
  EXPECT_EQ(call("POST", "/docker/networks/delete", R"({"id":""})").msg(), "网络 ID 不能为空");
  ASSERT_EQ(call("POST", "/docker/networks/delete", Json{{"id", id}}.dump()).status, 200);
  // Deleting the network again is reported as 502 with the not-found message.
  auto gone = call("POST", "/docker/networks/delete", Json{{"id", id}}.dump());
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.msg(), "删除 Docker 网络「" + id + "」失败：目标资源不存在，可能已被删除。请刷新列表后重试。");
}

}  // namespace
}  // namespace vorna::docker::it
