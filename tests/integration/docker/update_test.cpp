// Image updates against a real engine and a real registry: Debian's
// docker-registry runs on loopback inside the test daemon's network namespace
// (which this test process joins) and is the daemon's registry mirror, so the
// daemon pulls "vorna-test/app:<tag>" from it as if from the public registry;
// a token service fake in front of it makes Vorna's checks go through the
// bearer flow. Nothing leaves the namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "core/store.h"
#include "docker/compose_projects.h"
#include "docker/config_records.h"
#include "docker/records.h"
#include "docker/service.h"
#include "docker/updates.h"
#include "http/client.h"
#include "testing/loopback_server.h"
#include "test_daemon.h"

namespace vorna::docker::it {
namespace {

using namespace std::chrono_literals;

// A fixed port is safe: the namespace is the test daemon's own.
const std::string kRegistry = "127.0.0.1:5000";

[[maybe_unused]] const bool kConfigured = [] {
  daemonOptions().config = R"({"registry-mirrors": ["http://127.0.0.1:5000"]})"
                           "\n";
  daemonOptions().joinNetwork = true;
  return true;
}();

// Only the two fixed install paths are tried; an empty result makes the whole suite skip.
std::string findRegistry() {
  for (const char* p : {"/usr/bin/docker-registry", "/usr/sbin/docker-registry"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Accepts either the Compose plugin run against the test daemon or a standalone docker-compose
// binary.
bool composeInstalled() {
  return daemon().docker({"compose", "version"}).status == 0 || runCommand({"docker-compose", "version"}).status == 0;
}

// The loopback registry with the test image under several tags.
class Registry {
 public:
  // Writes a config that keeps storage under the daemon's temp folder, so it goes away with the
  // daemon, and enables deletes. It then forks `docker-registry serve` and polls /v2/ up to 300
  // times, each with a 2 s timeout and a 100 ms pause, until it answers 200. Needs the daemon
  // started, since dir() is its folder.
  bool start(std::string& why) {
    std::string bin = findRegistry();
    if (bin.empty()) {
      why = "docker-registry is not installed";
      return false;
    }
    dir_ = daemon().dir() + "/registry";
    std::filesystem::create_directories(dir_ + "/storage");
    std::string cfg = "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " + dir_ +
                      "/storage\n  delete:\n    enabled: true\nhttp:\n  addr: " + kRegistry + "\n";
    if (!writeFile(dir_ + "/config.yml", cfg, 0600)) {
      why = "cannot write the registry configuration";
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_ + "/registry.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execl(bin.c_str(), bin.c_str(), "serve", (dir_ + "/config.yml").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    http::Client client(http::TransportOptions{}, http::ClientOptions{});
    for (int i = 0; i < 300; i++) {
      http::ClientRequest req;
      req.url = "http://" + kRegistry + "/v2/";
      auto r = client.send(Context::background().withTimeout(2s), req);
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    why = "docker-registry did not answer (see " + dir_ + "/registry.log)";
    return false;
  }
  // SIGTERM followed by a blocking wait; pid_ is reset so a second call does nothing.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Demands a bearer token (from its own /token) and passes registry reads on.
class TokenFront {
 public:
  // Members are built in declaration order, so client_ and tokens_ exist before server_ can call
  // serve().
  TokenFront()
      : client_(http::TransportOptions{}, http::ClientOptions{}),
        server_([this](const ::vorna::testing::TestRequest& r) { return serve(r); }) {}
  std::string base() const { return server_.url(""); }
  int tokens() const { return tokens_.load(); }
  std::vector<::vorna::testing::TestRequest> received() const { return server_.received(); }

 private:
  // /token is counted and always hands out "good". Any other request without "Bearer good" gets a
  // 401 whose WWW-Authenticate realm points back at this server's /token, which starts the bearer
  // flow. An authorised request is forwarded to the registry under the same target, and Accept is
  // passed on because it selects the manifest format.
  std::string serve(const ::vorna::testing::TestRequest& r) {
    if (hasPrefix(r.target, "/token")) {
      tokens_++;
      return ::vorna::testing::rawResponse(200, R"({"token":"good"})");
    }
    if (r.header("Authorization") != "Bearer good")
      return ::vorna::testing::rawResponse(
          401, "{}",
          {{"WWW-Authenticate",
            fmt::format(R"(Bearer realm="http://127.0.0.1:{}/token",service="front",scope="pull")", server_.port())}});
    http::ClientRequest req;
    req.url = "http://" + kRegistry + r.target;
    if (!r.header("Accept").empty()) req.headers.set("Accept", r.header("Accept"));
    auto resp = client_.send(Context::background().withTimeout(10s), req);
    // A registry that cannot be reached turns into 502 with the client's error text.
    if (!resp) return ::vorna::testing::rawResponse(502, resp.error().message());
    std::vector<std::pair<std::string, std::string>> h;
    // Only the digest, content type and Link headers are copied back; Link carries the pagination
    // of tag lists.
    for (const char* k : {"Docker-Content-Digest", "Content-Type", "Link"})
      if (!resp->headers.get(k).empty()) h.emplace_back(k, resp->headers.get(k));
    return ::vorna::testing::rawResponse(resp->status, resp->body, h);
  }

  http::Client client_;
  std::atomic<int> tokens_{0};
  ::vorna::testing::LoopbackServer server_;
};

class UpdateTest : public ::testing::Test {
 protected:
  // Runs once per suite. A daemon that is not ready is left to SetUp to report, and any other
  // failure fills skip_ so every test skips. Each tag is a commit of one stopped busybox container
  // with a different --change, pushed to the loopback registry, which the engine may reach over
  // plain HTTP because it treats loopback registries as insecure by default.
  static void SetUpTestSuite() {
    if (!daemon().ready()) return;
    registry_ = new Registry;
    std::string why;
    if (!registry_->start(why)) {
      skip_ = why;
      return;
    }
    // Four tags of one repository: 1 and 2 run, 3 exits at once, 4 cannot start.
    const std::pair<const char*, const char*> tags[] = {
        {"1", "LABEL vorna.test=1"},
        {"2", "LABEL vorna.test=2"},
        {"3", R"(CMD ["/bin/sh", "-c", "exit 3"])"},
        {"4", R"(CMD ["/nonexistent"])"},
    };
    auto made = daemon().docker({"create", "--name", "vorna-update-src", TestDaemon::kImage});
    if (made.status != 0) {
      skip_ = "docker create failed: " + made.output;
      return;
    }
    for (const auto& [tag, change] : tags) {
      std::string ref = kRegistry + "/vorna-test/app:" + tag;
      auto c = daemon().docker({"commit", "--change", change, "vorna-update-src", ref});
      auto p = c.status == 0 ? daemon().docker({"push", ref}) : c;
      if (p.status != 0) {
        skip_ = "preparing the registry failed: " + p.output;
        return;
      }
      // "latest" is tag 2's image, so both carry the same digest, which the up_to_date check
      // relies on.
      if (std::string(tag) == "2") daemon().docker({"tag", ref, kRegistry + "/vorna-test/app:latest"});
    }
    daemon().docker({"push", kRegistry + "/vorna-test/app:latest"});
    daemon().docker({"rm", "vorna-update-src"});
    // Local copies are removed, so each test starts with only the images it pulls itself.
    for (const char* tag : {"1", "2", "3", "4", "latest"}) daemon().docker({"rmi", kRegistry + "/vorna-test/app:" + tag});
  }
  static void TearDownTestSuite() {
    if (registry_) registry_->stop();
    delete registry_;
    registry_ = nullptr;
  }

  // Each test gets a folder named after itself and a fresh store. Tag 1 is pulled under its
  // unqualified name through the mirror, so containers report "vorna-test/app:1". Update checks
  // use the token front as their only built-in mirror, and the check test expects the front as the
  // answer's source.
  void SetUp() override {
    if (!daemon().ready()) GTEST_SKIP() << "docker engine tests skipped: " << daemon().skipReason();
    if (!skip_.empty()) GTEST_SKIP() << "docker engine tests skipped: " << skip_;
    base = daemon().dir() + "/update-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(mkdirAll(base + "/data", 0700));
    // The engine pulls through its mirror: the loopback registry.
    auto pulled = daemon().docker({"pull", "vorna-test/app:1"});
    ASSERT_EQ(pulled.status, 0) << pulled.output;
    store = core::Store::NewStore(base + "/data");
    ServiceOptions o;
    o.settings.dockerSocket = daemon().socket();
    o.settings.daemonConfig = daemon().dir() + "/daemon.json";
    o.composeRecords = composeRecordsInStore(*store);
    service = std::make_unique<Service>(std::move(o));
    attachComposeProjects(*service, *store);
    UpdatesOptions u;
    u.sources.builtinMirrors = {front.base()};
    u.sources.officialURL = "http://127.0.0.1:1";
    updates = attachDockerUpdates(*service, *store, u);
  }
  // The service is stopped within 30 s, and every container left on the engine is then
  // force-removed with its volumes. The next test can therefore count containers from zero. Images
  // are kept; each SetUp pulls tag 1 again.
  void TearDown() override {
    if (service) service->stop(std::chrono::steady_clock::now() + 30s);
    updates.reset();
    EngineClient c(daemon().socket(), EngineClient::Kind::kAction);
    if (auto list = listContainers(Context::background(), c))
      for (const auto& x : *list)
        (void)c.request(Context::background(), "DELETE", "/containers/" + x.ID + "?force=1&v=1");
  }

  Reply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    // A null body becomes an empty string, so callRoute sends no body.
    return callRoute(*service, method, target, body.is_null() ? std::string() : body.dump());
  }
  // Applies and waits (bounded) until the plan is final.
  Json apply(const Json& body) {
    // An accepted apply answers 202 with a plan id. The plan is polled up to 1200 times at 100 ms
    // (about 120 s) while its state stays "applying", and its final data is returned. On another
    // status the error body is returned so the caller's state assertion shows it; on timeout the
    // result is null.
    auto r = call("POST", "/docker/updates/apply", body);
    EXPECT_EQ(r.status, 202) << r.body.dump();
    if (r.status != 202) return r.body;
    std::string id = r.data()["id"];
    for (int i = 0; i < 1200; i++) {
      auto p = call("GET", "/docker/updates/plans/" + id);
      if (p.data()["state"] != "applying") return p.data();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "plan did not finish";
    return nullptr;
  }
  Json inspect(const std::string& name) {
    EngineClient c(daemon().socket(), EngineClient::Kind::kShort);
    // Null when the container does not exist or the engine errs, so callers compare against fields
    // that are then missing.
    auto j = c.getJSON(Context::background(), "GET", "/containers/" + name + "/json");
    return j ? *j : Json(nullptr);
  }
  bool imagePresent(const std::string& ref) { return daemon().docker({"image", "inspect", ref}).status == 0; }
  // A running standalone container of vorna-test/app:1 with data in a named
  // and an anonymous volume.
  void runContainer(const std::string& name) {
    // No network is needed; the named volume, the anonymous /anon volume and MINE=1 are what an
    // update must carry over to the new container.
    auto r = daemon().docker({"run", "-d", "--name", name, "--network", "none", "-v", name + "-vol:/data", "-v",
                              "/anon", "-e", "MINE=1", "vorna-test/app:1"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = daemon().docker({"exec", name, "sh", "-c", "echo named > /data/f; echo anon > /anon/f"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string readData(const std::string& name) {
    // stdout and stderr together, so an intact container reads "named\nanon\n".
    return daemon().docker({"exec", name, "cat", "/data/f", "/anon/f"}).output;
  }

  // Shared by every test of the suite; a non-empty skip_ means preparing the registry failed.
  static inline Registry* registry_ = nullptr;
  static inline std::string skip_;
  // A new front per test, so the token count starts at zero.
  TokenFront front;
  std::string base;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<Service> service;
  std::shared_ptr<DockerUpdates> updates;
};

TEST_F(UpdateTest, ChecksAskTheRegistryThroughTheBearerFlow) {
  runContainer("vornau-check");
  // The container makes the check report from_container. Candidates come back in descending tag
  // order, and tag 4 is the latest even though it cannot start.
  auto r = call("POST", "/docker/updates/check", {{"key", "vorna-test/app:1"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "update_available") << r.body.dump();
  EXPECT_EQ(r.data()["source"], front.base());
  std::vector<std::string> order;
  for (const auto& c : r.data()["candidates"]) order.push_back(c["tag"]);
  EXPECT_EQ(order, (std::vector<std::string>{"4", "3", "2", "1"}));
  EXPECT_EQ(r.data()["latest_tag"], "4");
  EXPECT_EQ(r.data()["from_container"], true);
  // One token must be reused for every registry read of a single check.
  EXPECT_EQ(front.tokens(), 1) << "one token for the whole check";
  for (const auto& req : front.received()) EXPECT_EQ(req.header("User-Agent"), "Vorna-Docker-Update/1.0");

  // The same content under "latest": equal digests.
  ASSERT_EQ(daemon().docker({"pull", "vorna-test/app:latest"}).status, 0);
  // "latest" holds tag 2's content, so after pulling it the local and remote digests match.
  r = call("POST", "/docker/updates/check", {{"key", "vorna-test/app:latest"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["status"], "up_to_date") << r.body.dump();
  EXPECT_EQ(r.data()["remote_digest"], r.data()["local_digest"]);
}

TEST_F(UpdateTest, ContainerIsUpdatedWithItsData) {
  runContainer("vornau-ok");
  // The container keeps its name but is rebuilt from tag 2, carrying both volumes and its
  // environment.
  Json plan = apply({{"key", "vorna-test/app:1"}, {"tag", "2"}});
  ASSERT_EQ(plan["state"], "done") << plan.dump();
  EXPECT_EQ(plan["actions"][0]["message"], "容器 vornau-ok 已用 vorna-test/app:2 重建并启动");
  Json c = inspect("vornau-ok");
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Config"]["Image"], "vorna-test/app:2");
  EXPECT_EQ(c["State"]["Running"], true);
  EXPECT_EQ(readData("vornau-ok"), "named\nanon\n");
  bool mine = false;
  for (const auto& e : c["Config"]["Env"]) mine |= e == "MINE=1";
  EXPECT_TRUE(mine);
  // The old container is gone; its image, now unused, was pruned.
  EngineClient client(daemon().socket(), EngineClient::Kind::kShort);
  // Only the rebuilt container remains, and tag 1, no longer used by any container, is removed.
  EXPECT_EQ(listContainers(Context::background(), client)->size(), 1u);
  EXPECT_FALSE(imagePresent("vorna-test/app:1"));
  // The clean-up lines may follow the final state by a moment.
  Json log = plan["log"];
  // Up to 50 polls at 100 ms (5 s) for the clean-up line to join the log.
  for (int i = 0; i < 50 && log.size() < 2; i++) {
    std::this_thread::sleep_for(100ms);
    log = call("GET", "/docker/updates/plans/" + plan["id"].get<std::string>()).data()["log"];
  }
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[1], "[成功] 已清理空闲旧镜像 vorna-test/app:1");
}

TEST_F(UpdateTest, ContainerWhoseSuccessorExitsRunsAgain) {
  runContainer("vornau-bad");
  std::string oldID = inspect("vornau-bad")["Id"];
  // Tag 3 exits at once with status 3, so the successor fails.
  Json plan = apply({{"key", "vorna-test/app:1"}, {"tag", "3"}});
  ASSERT_EQ(plan["state"], "failed") << plan.dump();
  std::string msg = plan["actions"][0]["message"];
  EXPECT_TRUE(msg.ends_with("；已用原镜像恢复原容器。")) << msg;
  EXPECT_NE(msg.find("退出码 3"), std::string::npos) << msg;
  Json c = inspect("vornau-bad");
  // The same container id shows the original container was kept and started again rather than
  // recreated.
  EXPECT_EQ(c["Id"], oldID);
  EXPECT_EQ(c["State"]["Running"], true);
  EXPECT_EQ(c["Config"]["Image"], "vorna-test/app:1");
  EXPECT_EQ(readData("vornau-bad"), "named\nanon\n");
  EngineClient client(daemon().socket(), EngineClient::Kind::kShort);
  EXPECT_EQ(listContainers(Context::background(), client)->size(), 1u) << "the failed successor is removed";
  EXPECT_TRUE(imagePresent("vorna-test/app:1")) << "nothing is pruned after a failure";
}

// Exercises the Compose path: the project file is rewritten in place and, when the new image
// fails, restored to its exact bytes and mode.
TEST_F(UpdateTest, ComposeServiceIsRewrittenAndRestoredByteForByte) {
  if (!composeInstalled()) GTEST_SKIP() << "neither docker compose nor docker-compose is installed";
  const std::string dir = base + "/proj";
  // Comments and quoting around the image value must survive.
  const std::string yaml =
      "version: \"2.4\"\n# keep me\nservices:\n  web:\n    image: vorna-test/app:1   # pinned\n"
      "    network_mode: none\n";
  auto r = call("POST", "/docker/compose/create", {{"project", "vornaup"}, {"project_dir", dir}, {"yaml", yaml}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // A non-default mode, so restoring the file must also bring the permission bits back.
  ASSERT_TRUE(::chmod((dir + "/compose.yml").c_str(), 0640) == 0);

  // Tag 4 cannot start: the file comes back byte for byte, mode included,
  // and the service runs again.
  Json plan = apply({{"project", "vornaup"}, {"tag", "4"}});
  ASSERT_EQ(plan["state"], "failed") << plan.dump();
  EXPECT_EQ(plan["actions"][0]["kind"], "compose_image");
  std::string msg = plan["actions"][0]["message"];
  EXPECT_TRUE(msg.ends_with("（已恢复原 Compose 文件）")) << msg;
  EXPECT_EQ(*readFile(dir + "/compose.yml"), yaml);
  // Zero-initialised so a failed stat leaves no stale mode behind.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/compose.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EngineClient client(daemon().socket(), EngineClient::Kind::kShort);
  // Counts running containers of `image` that carry the Compose project label; -1 when listing
  // fails.
  auto running = [&](const std::string& image) {
    int n = 0;
    auto list = listContainers(Context::background(), client);
    if (!list) return -1;
    for (const auto& c : *list)
      n += c.State == "running" && c.Image == image && c.Labels.count(kLabelComposeProject);
    return n;
  };
  EXPECT_EQ(running("vorna-test/app:1"), 1);
  EXPECT_TRUE(imagePresent("vorna-test/app:1"));

  // On success only the image reference changes; the comment, the quoting and the spacing before
  // "# pinned" stay as written.
  plan = apply({{"project", "vornaup"}, {"tag", "2"}});
  ASSERT_EQ(plan["state"], "done") << plan.dump();
  EXPECT_EQ(*readFile(dir + "/compose.yml"), replaceAll(yaml, "vorna-test/app:1", "vorna-test/app:2"));
  EXPECT_EQ(running("vorna-test/app:2"), 1);
}

}  // namespace
}  // namespace vorna::docker::it
