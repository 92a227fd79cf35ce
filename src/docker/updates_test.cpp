/*
 * Tests for the update machinery, from the managers up to the HTTP routes. ScanManager and
 * PlanManager are driven directly with a FakeClock, and the scheduler with a FakeTicker whose
 * tick() returns only after the loop has handled it. The UpdatesRoutes fixture attaches a
 * DockerUpdates to the fixture's Service with every registry lookup aimed at a FakeRegistry. It
 * scripts the engine's replies per method and path, and polls scans and plans until they leave
 * their running states. Engine requests are then read back in order to check the sequence of a
 * rollback.
 */
#include "docker/updates.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "docker/config_records.h"
#include "fake_registry.h"
#include "docker/test_support.h"
#include "testing/fake_clock.h"

namespace vorna::docker {
namespace {

using namespace std::chrono_literals;
using test::FakeRegistry;

// ------------------------------------------------------------ scan manager

// Runs spawned work on threads the test joins.
struct Spawner {
  // Each spawned task gets its own thread; tests join and clear this list between starts so one
  // scan's thread has ended before the next assertion.
  std::vector<std::jthread> threads;
  // Always reports success, so the manager never sees a refused spawn here; the lambda captures
  // this, so the Spawner must outlive every task it starts.
  ScanManager::SpawnFn fn() {
    return [this](std::function<void()> f) {
      threads.emplace_back(std::move(f));
      return true;
    };
  }
};

TEST(ScanManager, OneAtATimeAndCancelByKnownIDOnly) {
  FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Spawner sp;
  {
    ScanManager mgr(clock.fn(), sp.fn(), Context::background());
    // Blocks until release is fulfilled, which keeps the first scan current while the second start
    // and the cancels are tried.
    auto run = [&](const Context&, const std::string&) { released.wait(); };
    auto [first, reused] = mgr.start("manual", run);
    EXPECT_FALSE(reused);
    EXPECT_EQ(first.state, "waiting");
    EXPECT_EQ(first.status, "等待检测");
    EXPECT_EQ(first.id, "scan-1700000000000000000-1");
    // A start while a scan is unfinished hands back that scan with reused set, keeping its id and
    // its original trigger.
    auto [second, reused2] = mgr.start("other", run);
    EXPECT_TRUE(reused2);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.trigger, "manual");

    // Neither an unknown id nor an empty one may cancel the current scan.
    EXPECT_FALSE(mgr.cancel("scan-unknown"));
    EXPECT_FALSE(mgr.cancel(""));
    // get("") still finds the running scan in the waiting state, so cancel("") did not reach it.
    EXPECT_EQ(mgr.get("")->state, "waiting") << "an unknown id cancels nothing";
    // The clock is moved 5 s so the cancel time is visible: the id carries the start reading
    // 1'700'000'000 s in nanoseconds, and finished_unix becomes 1'700'000'005.
    clock.advance(5s);
    auto canceled = mgr.cancel(first.id);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->state, "canceled");
    EXPECT_EQ(canceled->status, "检测已取消");
    EXPECT_EQ(canceled->finished_unix, 1'700'000'005);
    // Once a scan is final, update() leaves it unchanged, so done stays 0.
    mgr.update(first.id, [](UpdateScan& s) { s.done = 9; });
    EXPECT_EQ(mgr.get(first.id)->done, 0) << "a final scan takes no change";
    // Cancelling a final scan again returns it without moving its finish time.
    EXPECT_EQ(mgr.cancel(first.id)->finished_unix, 1'700'000'005);
    // Lets the blocked run return so its thread can be joined.
    release.set_value();
    for (auto& t : sp.threads) t.join();
    sp.threads.clear();

    // 22 scans: the oldest that is neither current nor last goes.
    for (int i = 0; i < 21; i++) {
      // One second per scan gives each scan a distinct creation time.
      clock.advance(1s);
      // Each run finishes itself, so the scan is final by the time its thread is joined.
      auto [s, r] = mgr.start("manual", [&mgr](const Context&, const std::string& id) { mgr.finish(id, "success", "x"); });
      for (auto& t : sp.threads) t.join();
      sp.threads.clear();
    }
    EXPECT_EQ(mgr.size(), 21u);
    EXPECT_FALSE(mgr.get(first.id)) << "the oldest scan was pruned";
  }
}

// 75 targets are offered; the scan checks only the first 60 in collection order.
TEST(ScanManager, RunChecksAtMostSixtyTargets) {
  FakeClock clock;
  Spawner sp;
  ScanManager mgr(clock.fn(), sp.fn(), Context::background());
  std::atomic<int> checked{0};
  auto [scan, reused] = mgr.start("manual", [&](const Context& ctx, const std::string& id) {
    runDockerUpdateScan(
        ctx, mgr, id,
        [](const Context&) -> EngineResult<std::vector<UpdateTarget>> {
          std::vector<UpdateTarget> t(75);
          // Targets are img0:1 to img74:1; the parse result is dereferenced because every one of
          // these references is well formed.
          for (int i = 0; i < 75; i++) t[size_t(i)].Ref = *parseDockerImageReference("img" + std::to_string(i) + ":1");
          return t;
        },
        [&](const Context&, const UpdateTarget& t) {
          checked++;
          UpdateResult r;
          r.key = t.Ref.key();
          r.status = "up_to_date";
          return r;
        });
  });
  for (auto& t : sp.threads) t.join();
  auto s = mgr.get(scan.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "success");
  // The status text carries the count of checked images, 60.
  EXPECT_EQ(s->status, "检测完成，共 60 个镜像");
  EXPECT_EQ(s->total, 60);
  EXPECT_EQ(s->done, 60);
  EXPECT_EQ(checked.load(), 60);
  // The last result is index 59, so the cut drops the tail of the list, not arbitrary entries.
  EXPECT_EQ(s->results.back().key, "img59:1");
  EXPECT_EQ(s->toJSON()["results"].size(), 60u);
}

// ------------------------------------------------------------ scheduler

// Ticks only when the test says so, and waits until the scheduler has
// handled each tick.
class FakeTicker final : public SchedulerTicker {
 public:
  // Marks the scheduler as waiting and wakes a blocked tick(); returns nullopt when woken by
  // cancel or close with no queued tick, which ends the scheduler loop.
  std::optional<WallTime> next(const Context& ctx) override {
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    // ctx.done() is only rechecked on a notify of this variable, which is why the test calls
    // close() after cancelling.
    cv_.wait(lk, [&] { return !ticks_.empty() || ctx.done() || closed_; });
    waiting_ = false;
    if (ticks_.empty()) return std::nullopt;
    WallTime t = ticks_.front();
    ticks_.pop_front();
    return t;
  }
  // Queues one tick and blocks until the queue is empty and the scheduler is back in next(), so
  // the tick's effects are visible when this returns.
  void tick(WallTime t) {
    std::unique_lock lk(mu_);
    ticks_.push_back(t);
    cv_.notify_all();
    // Handled once the scheduler asks for the next one.
    cv_.wait(lk, [&] { return ticks_.empty() && waiting_; });
  }
  // Wakes next() even when the context's cancel sends no notify to this condition variable.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WallTime> ticks_;
  // waiting_ is true only while the scheduler sits inside next().
  bool waiting_ = false, closed_ = false;
};

// With "never" no tick starts a scan; after switching to "12" the scan starts by the 4 min tick,
// and the next comes only when 12 h have passed since it.
TEST(Scheduler, RunsWithinTwoTicksOfANewIntervalThenEveryPeriod) {
  FakeClock clock;
  const WallTime t0 = clock.now();
  std::atomic<int> scans{0};
  std::mutex mu;
  std::string interval = "never";
  SchedulerHooks hooks;
  hooks.now = clock.fn();
  // Read under mu because the scheduler thread calls this while the test rewrites interval.
  hooks.interval = [&] {
    std::lock_guard lk(mu);
    return interval;
  };
  hooks.startScheduledScan = [&] { scans++; };
  FakeTicker ticker;
  Context ctx = Context::background().withCancel();
  // The jthread joins at scope end; cancel and close below let the loop return first.
  std::jthread loop([&] { runDockerUpdateScheduler(ctx, ticker, hooks); });
  ticker.tick(t0 + 1min);
  ticker.tick(t0 + 2min);
  ticker.tick(t0 + 3min);
  EXPECT_EQ(scans.load(), 0) << "never";
  {
    std::lock_guard lk(mu);
    interval = "12";
  }
  ticker.tick(t0 + 4min);
  EXPECT_EQ(scans.load(), 1) << "within two ticks of the change";
  ticker.tick(t0 + 5min);
  // 11 h after the scan at t0+4min is still short of the 12 h period.
  ticker.tick(t0 + 4min + 11h);
  EXPECT_EQ(scans.load(), 1);
  ticker.tick(t0 + 4min + 12h);
  EXPECT_EQ(scans.load(), 2);
  ctx.cancel();
  ticker.close();
}

TEST(Scheduler, IntervalPeriods) {
  // "never" still maps to 24 h, and any unknown text such as "7" maps to 168 h.
  EXPECT_EQ(dockerUpdateIntervalDuration("12"), 12h);
  EXPECT_EQ(dockerUpdateIntervalDuration("168"), 168h);
  EXPECT_EQ(dockerUpdateIntervalDuration("24"), 24h);
  EXPECT_EQ(dockerUpdateIntervalDuration("never"), 24h);
  EXPECT_EQ(dockerUpdateIntervalDuration("7"), 168h) << "unknown texts normalise to 168";
}

// ------------------------------------------------------------ plan manager

UpdatePlanAction pending(const std::string& key) {
  UpdatePlanAction a;
  a.key = key;
  a.kind = "image";
  a.status = "pending";
  return a;
}

TEST(PlanManager, LifecycleExpiryAndPruning) {
  FakeClock clock;
  PlanManager mgr(clock.fn(), Context::background());
  // The first argument is the action list and the second the skipped list, as the toJSON check on
  // the ready plan below shows.
  UpdatePlan applying = mgr.create({pending("a:1")}, {});
  EXPECT_EQ(applying.id, "update-1700000000000000000-1");
  bool stored = false;
  // begin() moves a ready plan to applying and gives its snapshot and context; stored reports
  // whether the id is known at all.
  auto begun = mgr.begin(applying.id, &stored);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->snapshot.state, "applying");
  EXPECT_EQ(begun->snapshot.status, "正在执行更新");
  // A second begin fails, yet stored is true: the plan exists but is no longer startable.
  EXPECT_FALSE(mgr.begin(applying.id, &stored));
  EXPECT_TRUE(stored) << "stored but not startable";
  // 21 more plans make 22; the manager keeps 21 and must drop a ready one, since the applying plan
  // is kept.
  for (int i = 0; i < 21; i++) {
    clock.advance(1s);
    mgr.create({pending("b:1")}, {});
  }
  EXPECT_EQ(mgr.size(), 21u);
  EXPECT_TRUE(mgr.get(applying.id)) << "an applying plan is never pruned";

  // Cancelling an applying plan ends its context at once.
  auto canceled = mgr.cancel(applying.id);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->state, "canceled");
  EXPECT_EQ(canceled->status, "已请求取消，正在结束当前步骤");
  EXPECT_TRUE(begun->ctx.done());
  // update() and finish() after cancel are ignored, so the cancel status remains.
  mgr.update(applying.id, [](UpdatePlan& p) { p.status = "x"; });
  mgr.finish(applying.id, "done", "更新完成", "");
  EXPECT_EQ(mgr.get(applying.id)->status, "已请求取消，正在结束当前步骤") << "a final plan takes no change";
  // appendLog still works on a final plan, so the ending step can record its clean-up.
  mgr.appendLog(applying.id, "clean-up");
  EXPECT_EQ(mgr.get(applying.id)->log, std::vector<std::string>{"clean-up"});

  // A ready plan is gone for readers after 900 s, but can still be cancelled.
  UpdatePlan ready = mgr.create({}, {pending("c:1")});
  // At exactly 900 s the plan is still readable; one second later get() and begin() no longer see
  // it, and stored is false.
  clock.advance(900s);
  EXPECT_TRUE(mgr.get(ready.id));
  clock.advance(1s);
  EXPECT_FALSE(mgr.get(ready.id));
  EXPECT_FALSE(mgr.begin(ready.id, &stored));
  EXPECT_FALSE(stored);
  // An expired ready plan can still be cancelled, and gets a status different from an applying
  // plan's cancel.
  EXPECT_EQ(mgr.cancel(ready.id)->status, "已取消");
  // toJSON always gives a list for actions, even when empty, and a skipped entry with no previous
  // image gives an empty string.
  Json j = mgr.cancel(ready.id)->toJSON();
  EXPECT_EQ(j["actions"], Json::array()) << "always a list";
  EXPECT_EQ(j["skipped"][0]["prev_image"], "");
}

// ------------------------------------------------------------ payload

TEST(ContainerPayload, CarriesWhatTheOldContainerHadOfItsOwn) {
  // Config, HostConfig, Mounts and networks hold values that should be kept, dropped and added, so
  // each rule below can be checked on one inspect reply.
  Json inspect = Json::parse(R"({
    "Id": "abc", "Name": "/web", "Image": "sha256:old",
    "Config": {"Hostname": "h", "User": "", "Tty": true, "OpenStdin": false,
               "Env": ["PATH=/bin", "MINE=1"], "Cmd": ["/bin/sh"], "Entrypoint": null,
               "Labels": {"from.image": "1", "mine": "x"}, "ExposedPorts": {"80/tcp": {}}},
    "HostConfig": {"Binds": ["data:/data"], "Mounts": [{"Type": "volume", "Source": "m", "Target": "/m"}],
                   "NetworkMode": "none", "Memory": 0, "Unknown": 1, "Dns": null},
    "Mounts": [{"Type": "volume", "Name": "m", "Destination": "/m", "RW": true},
               {"Type": "volume", "Name": "anon123", "Destination": "/anon", "RW": false},
               {"Type": "bind", "Source": "/x", "Destination": "/x"}],
    "NetworkSettings": {"Networks": {"none": {"Aliases": null}, "net1": {"Aliases": ["a"]}, " ": {}}}
  })");
  // These defaults repeat PATH, the command and the from.image label of the old container, so
  // those values must be left to the new image.
  Json image = Json::parse(R"({"Env": ["PATH=/bin"], "Cmd": ["/bin/sh"], "Labels": {"from.image": "1"}})");
  auto p = dockerContainerCreatePayloadFromInspect("nginx:2", inspect, &image);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)["Image"], "nginx:2");
  // Only the variable the image does not define is carried.
  EXPECT_EQ((*p)["Env"], Json::array({"MINE=1"}));
  EXPECT_FALSE(p->contains("Cmd")) << "the image's own command is left to the new image";
  EXPECT_FALSE(p->contains("Entrypoint"));
  EXPECT_EQ((*p)["Labels"], Json({{"mine", "x"}}));
  // Tty true is carried, while OpenStdin false and an empty User are not.
  EXPECT_EQ((*p)["Tty"], true);
  EXPECT_FALSE(p->contains("OpenStdin"));
  EXPECT_FALSE(p->contains("User"));
  const Json& hc = (*p)["HostConfig"];
  // Binds is dropped because Mounts is present in the old HostConfig.
  EXPECT_FALSE(hc.contains("Binds")) << "Mounts win over Binds";
  // An unknown key and a null value are dropped, but Memory 0 is kept, so this filter does not
  // drop zero values.
  EXPECT_FALSE(hc.contains("Unknown"));
  EXPECT_FALSE(hc.contains("Dns"));
  EXPECT_EQ(hc["Memory"], 0);
  // Two entries: the existing mount m and the anonymous volume anon123, read-only because its RW
  // was false; the bind at /x is not added.
  ASSERT_EQ(hc["Mounts"].size(), 2u);
  EXPECT_EQ(hc["Mounts"][1], Json({{"Type", "volume"}, {"Source", "anon123"}, {"Target", "/anon"}, {"ReadOnly", true}}));
  // A null Aliases becomes an empty endpoint, and the blank network name is dropped.
  EXPECT_EQ((*p)["NetworkingConfig"]["EndpointsConfig"],
            Json({{"none", Json::object()}, {"net1", {{"Aliases", {"a"}}}}}));

  // Without Mounts the anonymous volume goes into Binds by name; without the
  // image's defaults everything is carried.
  inspect["HostConfig"].erase("Mounts");
  p = dockerContainerCreatePayloadFromInspect("nginx:2", inspect, nullptr);
  ASSERT_TRUE(p);
  // The :ro suffix comes from RW false on the anonymous volume.
  EXPECT_EQ((*p)["HostConfig"]["Binds"], Json::array({"data:/data", "m:/m", "anon123:/anon:ro"}));
  // Without image defaults nothing is compared, so the command is carried.
  EXPECT_EQ((*p)["Cmd"], Json::array({"/bin/sh"}));
  // A HostConfig that is not an object makes the whole payload fail.
  inspect["HostConfig"] = "bad";
  EXPECT_FALSE(dockerContainerCreatePayloadFromInspect("x", inspect, nullptr));
  // Space becomes %20, / becomes %2F, ü becomes its two UTF-8 bytes %C3%BC, and ~ is kept.
  EXPECT_EQ(urlQueryEscapeAll("a b/ü~"), "a%20b%2F%C3%BC~");
}

// ------------------------------------------------------------ routes

class UpdatesRoutes : public test::FakeEngineFixture {
 protected:
  // Built-in mirrors are emptied and the official source points at the FakeRegistry, so every
  // registry lookup reaches it; the daemon configuration is a path inside the test directory.
  void SetUp() override {
    FakeEngineFixture::SetUp();
    UpdatesOptions o;
    o.sources.builtinMirrors = {};
    o.sources.officialURL = reg.base();
    o.sources.daemonConfig = dir.file("no-daemon.json");
    o.now = clock.fn();
    updates = attachDockerUpdates(*service, *store, o);
  }
  void TearDown() override {
    // Stopping first ends scan and plan threads before the fixture's Service and engine go away.
    updates->stop();
    FakeEngineFixture::TearDown();
  }
  void images(Json list) { engine->reply("GET", "/images/json", 200, list.dump()); }
  void containers(Json list) { engine->reply("GET", "/containers/json", 200, list.dump()); }
  test::Reply post(const std::string& path, const Json& body) { return call("POST", path, body.dump()); }
  // Starts a scan and waits (bounded) until it is final.
  Json finishedScan() {
    auto r = post("/docker/updates/scan", Json::object());
    EXPECT_EQ(r.status, 202) << r.raw;
    std::string id = r.data()["scan"]["id"];
    for (int i = 0; i < 1000; i++) {
      auto s = call("GET", "/docker/updates/scans/" + id);
      if (s.data()["state"] != "waiting" && s.data()["state"] != "scanning") return s.data();
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "scan did not finish";
    return nullptr;
  }
  // Writes a compose.yml into a folder of its own and records the project in the store at the
  // clock's time.
  void addProject(const std::string& name, const std::string& yaml) {
    std::string folder = dir.file(name);
    ASSERT_TRUE(mkdirAll(folder, 0755));
    ASSERT_TRUE(writeFile(folder + "/compose.yml", yaml, 0644));
    ASSERT_TRUE(upsertComposeProject(*store, {name, folder, {folder + "/compose.yml"}, folder, 1}, clock.now()));
  }

  FakeClock clock;
  FakeRegistry reg;
  std::shared_ptr<DockerUpdates> updates;
  const std::string localDigest = "sha256:" + std::string(64, 'c');
};

TEST_F(UpdatesRoutes, CheckOneImageAndProjects) {
  // "latest" is not a candidate and 1.10 sorts above 1.9, so versions are compared by number, not
  // by text.
  for (const char* t : {"1.9", "1.10", "1.10.0", "latest", "1.9-alpine"}) reg.addTag("library/nginx", t);
  images(Json::array({Json{{"Id", "sha256:i"}, {"RepoTags", {"nginx:1.9", "nginx:latest"}},
                           {"RepoDigests", {"nginx@" + reg.digest("library/nginx", "latest")}}}}));
  containers(Json::array());
  auto r = post("/docker/updates/check", {{"key", "nginx:1.9"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["status"], "update_available");
  std::vector<std::string> order;
  for (const auto& c : r.data()["candidates"]) order.push_back(c["tag"]);
  EXPECT_EQ(order, (std::vector<std::string>{"1.10", "1.10.0", "1.9", "1.9-alpine"}));
  // The local repo digest equals the registry's digest for latest, so that tag counts as up to
  // date.
  r = post("/docker/updates/check", {{"key", "nginx:latest"}});
  EXPECT_EQ(r.data()["status"], "up_to_date") << r.raw;

  // A blank key, a key that is not a string and an image not present locally are all refused.
  EXPECT_EQ(post("/docker/updates/check", {{"key", " "}}).msg(), "missing image key");
  EXPECT_EQ(post("/docker/updates/check", {{"key", 1}}).msg(), "invalid check request");
  EXPECT_EQ(post("/docker/updates/check", {{"key", "redis:1"}}).status, 404);

  // A project whose every check failed is "error", never "up to date".
  addProject("vra-x", "services:\n  web:\n    image: nginx:1.9\n");
  // postgres has a registry tag but no local digest, so its check is unknown; redis has no tags in
  // the registry.
  addProject("shop", "services:\n  db:\n    image: postgres:16\n  cache:\n    image: redis:7\n");
  reg.addTag("library/postgres", "16");  // no local digest: unknown
  // When a project is named, the key is ignored and the result's key is compose:shop.
  r = post("/docker/updates/check", {{"key", "ignored"}, {"project", "shop"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["key"], "compose:shop");
  EXPECT_EQ(r.data()["status"], "error") << r.raw;
  EXPECT_FALSE(r.data().contains("protected"));
  // The test expects this project to be marked protected with a reason pointing to its own
  // managing place, while its status is still reported.
  r = post("/docker/updates/check", {{"project", "vra-x"}});
  EXPECT_EQ(r.data()["status"], "update_available");
  EXPECT_EQ(r.data()["protected"], true);
  EXPECT_EQ(r.data()["reason"], "这是应用中心管理的 Compose 项目，请使用应用中心进行更新；");
  EXPECT_EQ(post("/docker/updates/check", {{"project", "none"}}).status, 404);

  // With every registry request failing and no mirrors, exactly one attempt, the official source,
  // is listed.
  reg.failAll(503);
  r = post("/docker/updates/check", {{"key", "nginx:1.9"}});
  EXPECT_EQ(r.data()["status"], "error");
  ASSERT_EQ(r.data()["attempts"].size(), 1u);
  EXPECT_EQ(r.data()["attempts"][0]["source"], "Docker Hub 官方");
}

TEST_F(UpdatesRoutes, ScansSettingsAndPlans) {
  reg.addTag("library/nginx", "1.25");
  reg.addTag("library/nginx", "1.27");
  images(Json::array({Json{{"Id", "sha256:i"}, {"RepoTags", {"nginx:1.25", "busybox:1"}}, {"RepoDigests", Json::array()}}}));
  // Two running containers use nginx:1.25; busybox:1 exists locally but no container uses it.
  containers(Json::array({
      Json{{"Id", "c1"}, {"Names", {"/one"}}, {"Image", "nginx:1.25"}, {"ImageID", "sha256:i"}, {"State", "running"}},
      Json{{"Id", "c2"}, {"Names", {"/two"}}, {"Image", "nginx:1.25"}, {"ImageID", "sha256:i"}, {"State", "running"}},
  }));
  // Before any scan there is no latest scan to return.
  EXPECT_EQ(call("GET", "/docker/updates/scan-latest").status, 404);
  Json scan = finishedScan();
  EXPECT_EQ(scan["state"], "success");
  EXPECT_EQ(scan["trigger"], "manual");
  EXPECT_EQ(scan["total"], 2);
  auto latest = call("GET", "/docker/updates/scan-latest");
  ASSERT_EQ(latest.status, 200);
  // scan-latest lists only results with an update, so busybox is absent.
  ASSERT_EQ(latest.data()["results"].size(), 1u) << "only the images with updates";
  EXPECT_EQ(latest.data()["results"][0]["key"], "nginx:1.25");
  EXPECT_EQ(call("POST", "/docker/updates/scans/nope/cancel").status, 404);
  EXPECT_EQ(call("GET", "/docker/updates/scans/nope").msg(), "未找到镜像更新检测任务，可能已被清理。");

  // Settings.
  const std::pair<const char*, const char*> settings[] = {{"OFF", "never"}, {" 24 ", "24"}, {"6", "168"}, {"", "168"}};
  for (const auto& [in, out] : settings) {
    auto r = post("/docker/updates/settings", {{"interval", in}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.data()["interval"], out) << in;
    EXPECT_EQ(call("GET", "/docker/updates/settings").data()["interval"], out);
  }
  // A body that is not JSON gets the settings format message.
  EXPECT_EQ(call("POST", "/docker/updates/settings", "nope").msg(), "检测频率设置格式无效。");

  // Plans.
  std::string scanID = scan["id"];
  // Items cover a downgrade, an image with users, an unused image and a key missing from the scan.
  auto r = post("/docker/updates/plans",
                {{"scan_id", scanID},
                 {"items", {{{"key", "nginx:1.25"}, {"tag", "1.24"}},
                            {{"key", "nginx:1.25"}, {"scope", "image"}},
                            {{"key", "busybox:1"}},
                            {{"key", "missing:1"}}}}});
  ASSERT_EQ(r.status, 201) << r.raw;
  Json plan = r.data();
  EXPECT_EQ(plan["state"], "ready");
  EXPECT_EQ(plan["status"], "等待确认");
  // A ready plan expires 900 s after it was created.
  EXPECT_EQ(plan["expires_unix"], plan["created_unix"].get<int64_t>() + 900);
  // The nginx item with scope image became one container action per container on it, each moving
  // to the newest tag 1.27.
  ASSERT_EQ(plan["actions"].size(), 2u);
  for (int i = 0; i < 2; i++) {
    const Json& a = plan["actions"][size_t(i)];
    EXPECT_EQ(a["kind"], "container");
    EXPECT_EQ(a["next_image"], "nginx:1.27");
    EXPECT_EQ(a["prev_image"], "nginx:1.25");
    EXPECT_EQ(a["status"], "pending");
  }
  EXPECT_EQ(plan["actions"][0]["container"], "one");
  EXPECT_EQ(plan["actions"][1]["container_id"], "c2");
  EXPECT_EQ(plan["actions"][0]["steps"],
            Json::array({"先拉取 nginx:1.27，旧容器保持运行", "停止并删除旧容器 one", "按原配置用新镜像重建并启动同名容器",
                         "失败时用原镜像恢复旧容器"}));
  EXPECT_EQ(plan["actions"][0]["warnings"], Json::array({"更新期间该容器会短暂中断服务。"}));
  // Skipped entries, in item order: the downgrade, the unused busybox image and the missing key;
  // skipped entries carry no steps.
  ASSERT_EQ(plan["skipped"].size(), 3u);
  EXPECT_EQ(plan["skipped"][0]["message"], "目标版本 1.24 低于当前版本 1.25，已跳过以避免降级。");
  EXPECT_EQ(plan["skipped"][0]["steps"], nullptr);
  EXPECT_EQ(plan["skipped"][1]["message"], "本地存在该镜像，但没有正在使用它的 Compose 服务或独立容器，无需执行更新。");
  EXPECT_EQ(plan["skipped"][2]["message"], "未找到该镜像的检测结果，请先重新检测。");

  std::string planID = plan["id"];
  EXPECT_EQ(call("GET", "/docker/updates/plans/" + planID).status, 200);
  // After 901 s get and apply answer not found, yet cancel still finds the plan.
  clock.advance(901s);
  EXPECT_EQ(call("GET", "/docker/updates/plans/" + planID).msg(), "未找到更新计划，可能已过期或已被清理。");
  EXPECT_EQ(call("POST", "/docker/updates/plans/" + planID + "/apply").status, 404);
  r = call("POST", "/docker/updates/plans/" + planID + "/cancel");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["state"], "canceled");
  EXPECT_EQ(r.data()["status"], "已取消");

  // busybox has no users, so scope image yields a pull-only image action.
  r = post("/docker/updates/plans", {{"scan_id", scanID}, {"items", {{{"key", "busybox:1"}, {"scope", "image"}}}}});
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.data()["actions"][0]["kind"], "image");
  planID = r.data()["id"];
  r = call("POST", "/docker/updates/plans/" + planID + "/cancel");
  EXPECT_EQ(r.data()["state"], "canceled");
  // A cancelled but unexpired plan answers 409, unlike the 404 for an expired one.
  EXPECT_EQ(call("POST", "/docker/updates/plans/" + planID + "/apply").status, 409);
  EXPECT_EQ(call("POST", "/docker/updates/plans/x/cancel").msg(), "未找到可取消的更新计划。");

  // A plan needs at least one item, a known scan id and a JSON body.
  EXPECT_EQ(post("/docker/updates/plans", {{"scan_id", scanID}}).msg(), "请选择至少一个要更新的镜像。");
  EXPECT_EQ(post("/docker/updates/plans", {{"scan_id", "x"}, {"items", {{{"key", "a"}}}}}).status, 404);
  EXPECT_EQ(call("POST", "/docker/updates/plans", "[").msg(), "更新计划请求格式无效。");
}

// The new container fails to start, so the old one, only stopped and renamed, must get its name
// back and run again.
TEST_F(UpdatesRoutes, ApplyRollsBackAContainerWhoseSuccessorCannotStart) {
  images(Json::array({Json{{"Id", "sha256:i"}, {"RepoTags", {"nginx:1.25"}}}}));
  containers(Json::array({Json{{"Id", "c1"}, {"Names", {"/web"}}, {"Image", "nginx:1.25"}, {"ImageID", "sha256:i"},
                               {"State", "running"}}}));
  engine->reply("GET", "/containers/c1/json", 200,
                R"({"Id":"c1","Name":"/web","Image":"sha256:i","State":{"Running":true},"Config":{"Cmd":["x"]}})");
  engine->reply("GET", "/images/sha256:i/json", 200, R"({"Config":{"Cmd":["x"]}})");
  engine->reply("POST", "/images/create", 200, R"({"status":"done"})");
  engine->reply("POST", "/containers/c1/stop", 204, "");
  engine->reply("POST", "/containers/c1/rename", 204, "");
  engine->reply("POST", "/containers/create", 201, R"({"Id":"new1"})");
  engine->reply("POST", "/containers/new1/start", 500, R"({"message":"exec: not found"})");
  engine->reply("DELETE", "/containers/new1", 204, "");
  engine->reply("POST", "/containers/c1/start", 204, "");
  // The direct apply route makes and starts a plan in one call and answers 202 while it runs.
  auto r = post("/docker/updates/apply", {{"key", "nginx:1.25"}, {"tag", "1.27"}});
  ASSERT_EQ(r.status, 202) << r.raw;
  EXPECT_EQ(r.data()["state"], "applying");
  std::string id = r.data()["id"];
  Json plan;
  for (int i = 0; i < 1000; i++) {
    plan = call("GET", "/docker/updates/plans/" + id).data();
    if (plan["state"] != "applying") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(plan["state"], "failed");
  EXPECT_EQ(plan["status"], "更新完成，1 个动作失败");
  std::string msg = plan["actions"][0]["message"];
  EXPECT_TRUE(msg.ends_with("；已用原镜像恢复原容器。")) << msg;
  // The old container was set aside, then given its name back and started.
  std::vector<std::string> seen;
  for (const auto& req : engine->requests())
    if (req.method != "GET") seen.push_back(req.method + " " + req.target);
  ASSERT_GE(seen.size(), 8u);
  // Order of changes: pull, set the old container aside under a new name, stop it, create and
  // start the successor, then on failure delete it and restore the old one.
  EXPECT_EQ(seen[0].substr(0, 31), "POST /images/create?fromImage=n");
  EXPECT_EQ(seen[1], "POST /containers/c1/rename?name=web-vorna-old-c1");
  EXPECT_EQ(seen[2], "POST /containers/c1/stop?t=10");
  EXPECT_EQ(seen[3], "POST /containers/create?name=web");
  EXPECT_EQ(seen[4], "POST /containers/new1/start");
  // v=0 keeps volumes when the failed successor is deleted, since they belong to the old
  // container.
  EXPECT_EQ(seen[5], "DELETE /containers/new1?force=1&v=0");
  EXPECT_EQ(seen[6], "POST /containers/c1/rename?name=web");
  EXPECT_EQ(seen[7], "POST /containers/c1/start");
  // Previous images are removed only after a plan without failures.
  EXPECT_EQ(engine->count("DELETE", "/images/nginx:1.25"), 0) << "nothing is pruned after a failure";

  EXPECT_EQ(post("/docker/updates/apply", {{"key", ""}}).msg(), "missing image key");
  EXPECT_EQ(post("/docker/updates/apply", {{"key", "nope:1"}}).msg(), "image not found, refresh and retry");
  // The direct apply route refuses a downgrade with the same text as the plan route.
  EXPECT_EQ(post("/docker/updates/apply", {{"key", "nginx:1.25"}, {"tag", "1.2"}}).msg(),
            "目标版本 1.2 低于当前版本 1.25，已跳过以避免降级。");
}

// busybox has one tag and no users, so its plan is a pull only; the gone:1 item is merely skipped.
TEST_F(UpdatesRoutes, ReadyPlansStartOnceAndFailedScansCountAsFinished) {
  reg.addTag("library/busybox", "1");
  images(Json::array({Json{{"Id", "sha256:i"}, {"RepoTags", {"busybox:1"}}}}));
  containers(Json::array());
  engine->reply("POST", "/images/create", 200, R"({"status":"done"})");
  Json scan = finishedScan();
  auto r = post("/docker/updates/plans",
                {{"scan_id", scan["id"]}, {"items", {{{"key", "busybox:1"}, {"scope", "image"}}, {{"key", "gone:1"}}}}});
  ASSERT_EQ(r.status, 201) << r.raw;
  std::string id = r.data()["id"];
  r = call("POST", "/docker/updates/plans/" + id + "/apply");
  ASSERT_EQ(r.status, 202) << r.raw;
  EXPECT_EQ(r.data()["state"], "applying");
  // A second apply while the first runs is refused, so a plan starts once.
  EXPECT_EQ(call("POST", "/docker/updates/plans/" + id + "/apply").msg(),
            "该更新计划当前不可执行，可能已经开始、完成或取消。");
  Json plan;
  for (int i = 0; i < 1000; i++) {
    plan = call("GET", "/docker/updates/plans/" + id).data();
    if (plan["state"] != "applying") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(plan["state"], "done") << plan.dump();
  EXPECT_EQ(plan["status"], "更新完成");
  EXPECT_EQ(plan["actions"][0]["message"], "已拉取镜像 busybox:1，未改动任何容器。");
  // Each action's outcome is also written to the plan log with a success prefix.
  EXPECT_EQ(plan["log"][0], "[成功] busybox:1：已拉取镜像 busybox:1，未改动任何容器。");
  // A pull-only plan deletes no image.
  EXPECT_EQ(engine->count("DELETE", "/images/busybox:1"), 0) << "a pull removes nothing";

  // A plan with only skipped entries applies to "done" with nothing done.
  r = post("/docker/updates/plans", {{"scan_id", scan["id"]}, {"items", {{{"key", "gone:1"}}}}});
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.data()["actions"], Json::array());

  // A scan whose collection fails is finished for scan-latest.
  engine->reply("GET", "/images/json", 500, R"({"message":"boom"})");
  scan = finishedScan();
  EXPECT_EQ(scan["state"], "failed");
  EXPECT_EQ(scan["status"], "读取本地镜像失败");
  EXPECT_FALSE(scan["error"].get<std::string>().empty());
  auto latest = call("GET", "/docker/updates/scan-latest");
  ASSERT_EQ(latest.status, 200);
  EXPECT_EQ(latest.data()["results"], Json::array());
  // With the latest scan failed, a plan request with an empty scan_id is refused with the message
  // that checking is not finished.
  EXPECT_EQ(post("/docker/updates/plans", {{"scan_id", ""}, {"items", {{{"key", "busybox:1"}}}}}).msg(),
            "更新检测尚未完成，暂时不能生成更新计划。");
}

// AutoRemove makes the engine delete a stopped container, so setting it aside would lose it; the
// action fails before any stop or rename.
TEST_F(UpdatesRoutes, ASelfRemovingContainerIsLeftAlone) {
  images(Json::array({Json{{"Id", "sha256:i"}, {"RepoTags", {"nginx:1.25"}}}}));
  containers(Json::array({Json{{"Id", "c1"}, {"Names", {"/tmp"}}, {"Image", "nginx:1.25"}, {"ImageID", "sha256:i"},
                               {"State", "running"}}}));
  engine->reply("GET", "/containers/c1/json", 200,
                R"({"Id":"c1","Name":"/tmp","Image":"sha256:i","State":{"Running":true},"HostConfig":{"AutoRemove":true}})");
  engine->reply("POST", "/images/create", 200, R"({"status":"done"})");
  auto r = post("/docker/updates/apply", {{"key", "nginx:1.25"}, {"tag", "1.27"}});
  ASSERT_EQ(r.status, 202) << r.raw;
  std::string id = r.data()["id"];
  Json plan;
  for (int i = 0; i < 1000; i++) {
    plan = call("GET", "/docker/updates/plans/" + id).data();
    if (plan["state"] != "applying") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(plan["state"], "failed");
  EXPECT_NE(plan["actions"][0]["message"].get<std::string>().find("--rm"), std::string::npos) << plan.dump();
  EXPECT_EQ(engine->count("POST", "/containers/c1/stop"), 0);
  EXPECT_EQ(engine->count("POST", "/containers/c1/rename"), 0);
}

}  // namespace
}  // namespace vorna::docker
