// Compose projects against the real engine: projects created, changed,
// started, stopped, rebuilt, cleaned up and deleted through the routes, with
// the host's Compose command line.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "core/store.h"
#include "docker/compose_projects.h"
#include "docker/config_records.h"
#include "docker/records.h"
#include "docker/service.h"
#include "testing/response_recorder.h"
#include "test_daemon.h"

namespace vorna::docker::it {
namespace {

using namespace std::chrono_literals;

// Compose counts as installed when either the plugin form, run through the test daemon's own
// docker command, or the standalone docker-compose binary answers a version query with exit status
// 0.
bool composeInstalled() {
  return daemon().docker({"compose", "version"}).status == 0 || runCommand({"docker-compose", "version"}).status == 0;
}

// Each test gets its own directory named after the test, holding a fresh store and a Service whose
// Compose records live in that store, so records made through the routes can be checked with
// findComposeProject on store->snapshot().
class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon().ready()) GTEST_SKIP() << "docker engine tests skipped: " << daemon().skipReason();
    if (!composeInstalled()) GTEST_SKIP() << "neither docker compose nor docker-compose is installed";
    // Naming the directory after the current test keeps the project folders and store data of
    // different tests apart.
    base = daemon().dir() + "/compose-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(mkdirAll(base + "/data", 0700));
    store = core::Store::NewStore(base + "/data");
    service = makeService();
  }
  void TearDown() override {
    // The service is stopped with a ten second deadline, then every container whose project label
    // starts with "vornac" is force-removed, which covers each project these tests create,
    // including ones left behind by a failed assertion.
    if (service) service->stop(std::chrono::steady_clock::now() + 10s);
    for (const auto& c : containers(""))
      (void)engine().request(Context::background(), "DELETE", "/containers/" + c.ID + "?force=1");
  }
  std::unique_ptr<Service> makeService() {
    ServiceOptions o;
    o.settings.dockerSocket = daemon().socket();
    // The records are backed by the same store the tests inspect, so the service and the
    // assertions see one set of Compose records.
    o.composeRecords = composeRecordsInStore(*store);
    auto s = std::make_unique<Service>(std::move(o));
    attachComposeProjects(*s, *store);
    return s;
  }

  Reply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    // A null body is sent as an empty string rather than the text "null", so routes called without
    // a body receive none.
    return callRoute(*service, method, target, body.is_null() ? std::string() : body.dump());
  }

  EngineClient engine() const { return EngineClient(daemon().socket(), EngineClient::Kind::kAction); }

  // The containers of `project` ("" : of every project this test made).
  std::vector<ContainerRaw> containers(const std::string& project) {
    std::vector<ContainerRaw> out;
    auto all = listContainers(Context::background(), engine());
    if (!all) return out;
    for (auto& c : *all) {
      auto it = c.Labels.find(kLabelComposeProject);
      if (it == c.Labels.end()) continue;
      // An empty project name selects by the "vornac" prefix, any other name must match the
      // compose project label exactly, and containers without that label are skipped.
      if (project.empty() ? it->second.starts_with("vornac") : it->second == project) out.push_back(c);
    }
    return out;
  }
  int running(const std::string& project) {
    int n = 0;
    // The comparison adds 1 per running container, so a project with one running and one exited
    // container gives 1.
    for (const auto& c : containers(project)) n += c.State == "running";
    return n;
  }

  // The extra text is appended after the web service's last line, so four-space indentation adds
  // keys to web (as env_file does) and two-space indentation adds a new service (as second does).
  static std::string yaml(const std::string& extra = {}) {
    return "version: \"2.4\"\nservices:\n  web:\n    image: vorna-test/busybox:1\n"
           "    network_mode: none\n" +
           extra;
  }

  std::string base;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<Service> service;
};

TEST_F(ComposeTest, CreateChangeStopStartRebuildCleanUp) {
  const std::string dir = base + "/proj";
  // Creating writes compose.yml into the project directory and brings the project up, so one web
  // container is expected running and the record's only config file is that path.
  auto r = call("POST", "/docker/compose/create", {{"project", "vornacone"}, {"project_dir", dir}, {"yaml", yaml()}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["path"], dir + "/compose.yml");
  EXPECT_EQ(*readFile(dir + "/compose.yml"), yaml());
  EXPECT_EQ(running("vornacone"), 1);
  auto rec = findComposeProject(*store->snapshot(), "vornacone");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ConfigFiles, std::vector<std::string>{dir + "/compose.yml"});

  r = call("GET", "/docker/compose");
  ASSERT_EQ(r.status, 200);
  bool listed = false;
  for (const auto& p : r.data()["projects"]) listed |= p["name"] == "vornacone";
  EXPECT_TRUE(listed) << r.body.dump();

  r = call("GET", "/docker/compose/vornacone/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["yaml"], yaml());

  // The action name is sent upper-case with a trailing slash and is still expected to succeed;
  // stopping again reports 0 affected because nothing is left running.
  r = call("POST", "/docker/compose/vornacone/STOP/");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["affected"], 1);
  EXPECT_EQ(running("vornacone"), 0);
  EXPECT_EQ(call("POST", "/docker/compose/vornacone/stop").data()["affected"], 0);

  r = call("POST", "/docker/compose/vornacone/start");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(running("vornacone"), 1);
  std::string before = containers("vornacone").at(0).ID;
  // After build the single container must have a new ID, showing it was recreated rather than
  // restarted.
  r = call("POST", "/docker/compose/vornacone/build");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(containers("vornacone").size(), 1u);
  EXPECT_NE(containers("vornacone")[0].ID, before) << "build recreates the container";

  // restart is not among the accepted Compose actions and is refused with 400.
  r = call("POST", "/docker/compose/vornacone/restart");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.msg(), "不支持的 Compose 操作");

  // A second service through the editor, applied at once.
  r = call("POST", "/docker/compose/vornacone/config",
           {{"yaml", yaml("  second:\n    image: vorna-test/busybox:1\n    network_mode: none\n")}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(running("vornacone"), 2);

  // Cleanup removes both containers and keeps the config file; a second cleanup affects nothing
  // and its data must equal the given object exactly, so no volumes key appears then.
  r = call("POST", "/docker/compose/vornacone/cleanup");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["affected"], 2);
  EXPECT_EQ(r.data()["config_preserved"], true);
  EXPECT_EQ(r.data()["volumes"], false);
  EXPECT_TRUE(containers("vornacone").empty());
  r = call("POST", "/docker/compose/vornacone/cleanup");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), Json::parse(R"({"ok":true,"affected":0,"config_preserved":true})"));
  EXPECT_TRUE(pathExists(dir + "/compose.yml"));

  // Started again from its files alone.
  r = call("POST", "/docker/compose/vornacone/up");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(running("vornacone"), 2);
}

// A compose.yml the service did not write makes create answer 409, leaving the file's text
// unchanged and storing no record.
TEST_F(ComposeTest, CreatingNeverOverwritesAForeignFile) {
  const std::string dir = base + "/foreign";
  ASSERT_TRUE(mkdirAll(dir, 0755));
  ASSERT_TRUE(writeFile(dir + "/compose.yml", "# someone else's\n", 0600));
  auto r = call("POST", "/docker/compose/create", {{"project", "vornacforeign"}, {"project_dir", dir}, {"yaml", yaml()}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(*readFile(dir + "/compose.yml"), "# someone else's\n");
  EXPECT_FALSE(findComposeProject(*store->snapshot(), "vornacforeign"));

  struct Case {
    Json body;
    const char* msg;
  };
  // Each case is rejected with 400 and its own message: "Bad Name" has upper case and a space,
  // "-p" starts with a hyphen, the directory is relative, a YAML of only spaces counts as empty,
  // and a numeric project fails the format check.
  const Case cases[] = {
      {{{"project", "Bad Name"}, {"project_dir", base + "/x"}, {"yaml", yaml()}}, "项目名称只能包含小写字母、数字、下划线和连字符，并以字母或数字开头"},
      {{{"project", "-p"}, {"project_dir", base + "/x"}, {"yaml", yaml()}}, "项目名称只能包含小写字母、数字、下划线和连字符，并以字母或数字开头"},
      {{{"project", "vornacrel"}, {"project_dir", "relative/dir"}, {"yaml", yaml()}}, "项目目录必须是宿主机上的绝对路径"},
      {{{"project", "vornacx"}, {"project_dir", base + "/x"}, {"yaml", "  "}}, "项目名称、项目目录和 Compose YAML 不能为空"},
      {{{"project", 1}}, "Compose 参数格式错误"},
  };
  for (const auto& c : cases) {
    r = call("POST", "/docker/compose/create", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.msg(), c.msg) << c.body.dump();
  }
  // None of the rejected requests may create the project directory, so validation has to happen
  // before any file is written.
  EXPECT_FALSE(pathExists(base + "/x"));
}

// Only confirmed files inside the project directory, plus the compose.yml that create wrote, are
// removed; .env is inside but not confirmed, x.env sits one level up, and /etc/hostname is outside
// entirely.
TEST_F(ComposeTest, DeleteRemovesOnlyWhatVornaWroteOrWasConfirmed) {
  const std::string dir = base + "/del";
  ASSERT_TRUE(mkdirAll(dir, 0755));
  ASSERT_TRUE(writeFile(base + "/x.env", "A=1\n", 0644));
  ASSERT_TRUE(writeFile(dir + "/.env", "B=2\n", 0644));
  ASSERT_TRUE(writeFile(dir + "/app.env", "C=3\n", 0644));
  // The host's /etc/hostname is read first so its contents can be compared after the delete.
  std::string hostname = *readFile("/etc/hostname");
  std::string text = yaml("    env_file:\n      - /etc/hostname\n      - ../x.env\n      - app.env\n");
  auto r = call("POST", "/docker/compose/create", {{"project", "vornacdel"}, {"project_dir", dir}, {"yaml", text}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(running("vornacdel"), 1);

  r = call("POST", "/docker/compose/vornacdel/delete", {{"files", {"app.env", "../x.env", "/etc/hostname"}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["affected"], 1);
  EXPECT_EQ(r.data()["project_deleted"], true);
  // The list is expected in this order, the confirmed app.env before compose.yml, each as an
  // absolute path inside the project directory.
  EXPECT_EQ(r.data()["deleted_files"], Json::array({dir + "/app.env", dir + "/compose.yml"}));
  EXPECT_TRUE(containers("vornacdel").empty());
  EXPECT_FALSE(pathExists(dir + "/compose.yml"));
  EXPECT_FALSE(pathExists(dir + "/app.env"));
  // Outside the project folder, or not confirmed: kept.
  EXPECT_EQ(*readFile("/etc/hostname"), hostname);
  EXPECT_TRUE(pathExists(base + "/x.env"));
  EXPECT_TRUE(pathExists(dir + "/.env"));
  EXPECT_TRUE(pathExists(dir));
  EXPECT_FALSE(findComposeProject(*store->snapshot(), "vornacdel"));

  // With the record gone, a second delete without a body answers 404.
  r = call("POST", "/docker/compose/vornacdel/delete");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.msg(), "未找到 Compose 项目「vornacdel」，可能项目已被删除。请刷新列表后重试。");
}

TEST_F(ComposeTest, FailuresOfComposeInWords) {
  // A port clash the test engine cannot produce on demand: a fake docker
  // first on PATH answers like Compose does.
  std::string bin = base + "/bin";
  ASSERT_TRUE(mkdirAll(bin, 0755));
  // The fake docker exits 0 when its second argument is version, so version probes still pass, and
  // for any other command prints the engine's port error on standard error and exits 1.
  ASSERT_TRUE(writeFile(bin + "/docker",
                        "#!/bin/sh\n[ \"$2\" = version ] && exit 0\n"
                        "echo 'Error response from daemon: driver failed programming external connectivity: "
                        "Bind for 0.0.0.0:8080 failed: port is already allocated' >&2\nexit 1\n",
                        0755));
  std::string oldPath = getenv("PATH");
  // The fake directory goes in front of PATH and a new Service is built while it is there; PATH is
  // restored right after the one create call, so later steps and other tests use the real tools.
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  service = makeService();
  auto r = call("POST", "/docker/compose/create", {{"project", "vornacport"}, {"project_dir", base + "/port"}, {"yaml", yaml()}});
  setenv("PATH", oldPath.c_str(), 1);
  // The failing Compose run is reported as 502, with the port error turned into a message naming
  // the project.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.msg(), "创建 Compose 项目「vornacport」失败：端口已被其他容器占用，请先释放端口后重试。");
  // The file and the record stay for a second attempt.
  EXPECT_TRUE(pathExists(base + "/port/compose.yml"));
  EXPECT_TRUE(findComposeProject(*store->snapshot(), "vornacport"));

  // A missing config file: Compose is not started.
  ASSERT_EQ(::unlink((base + "/port/compose.yml").c_str()), 0);
  // With compose.yml removed, up is expected to fail with 502 instead of starting anything.
  r = call("POST", "/docker/compose/vornacport/up");
  EXPECT_EQ(r.status, 502);
}

}  // namespace
}  // namespace vorna::docker::it
