/*
 * Tests the pull module at two levels. Pure helpers (reference normalization, option clamping from
 * settings, back-off, percent, failure classification, the JSON splitter) are called directly. The
 * PullTasks fixture drives whole pulls through the service's HTTP routes against a fake engine
 * whose /images/create handler scripts the progress stream, polling each task's snapshot until it
 * reaches a final state. The prune test builds a PullTaskManager by hand with a fake clock and a
 * spawn that only queues task bodies, so no pull there ever runs.
 */
#include "docker/pulls.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "docker/test_support.h"
#include "testing/fake_clock.h"

namespace vorna::docker {
namespace {

using namespace std::chrono_literals;

// Image and tag are trimmed, and a tag written after the image's colon is split off. A colon that
// is part of a registry port ("localhost:5000/app") stays in the repository. An empty tag becomes
// "latest", even after a bare trailing colon as in "nginx:".
TEST(PullReferences, Normalize) {
  struct Case {
    const char* image;
    const char* tag;
    const char* repo;
    const char* wantTag;
  } ok[] = {
      {"nginx", "", "nginx", "latest"},
      {" nginx:1.25 ", "", "nginx", "1.25"},
      {"nginx", " 1.25 ", "nginx", "1.25"},
      {"localhost:5000/app", "", "localhost:5000/app", "latest"},
      {"localhost:5000/app:v2", "", "localhost:5000/app", "v2"},
      {"nginx:", "", "nginx", "latest"},
      {"team/app", "stable", "team/app", "stable"},
  };
  for (const auto& c : ok) {
    auto r = normalizeDockerPullReference(c.image, c.tag);
    ASSERT_TRUE(r) << c.image << ": " << r.error().message();
    EXPECT_EQ(r->repository, c.repo);
    EXPECT_EQ(r->tag, c.wantTag);
  }
  // Each bad case pins the exact reason text, which the HTTP layer appends to its own prefix (see
  // RequestRefusals). The last four show that normalization applies checks beyond
  // matchesImageRepository: separators in these positions and an underscore in a host with a port
  // are refused.
  struct Bad {
    const char* image;
    const char* tag;
    const char* reason;
  } bad[] = {
      {"  ", "", "镜像名称不能为空"},
      {"nginx@sha256:abc", "", "镜像名称包含无效字符"},
      {"ng inx", "", "镜像名称包含无效字符"},
      {"nginx:1.25", "1.25", "标签已单独填写，镜像名称中不能再包含标签"},
      {"-nginx", "", "镜像名称格式无效"},
      {"Nginx/", "", "镜像名称格式无效"},
      {"nginx", "-bad", "镜像标签格式无效"},
      // What the pattern lets through and the engine's grammar does not.
      {"team/a..b", "", "镜像名称格式无效"},
      {"team/app.", "", "镜像名称格式无效"},
      {"team/a._b", "", "镜像名称格式无效"},
      {"reg_istry.test:5000/app", "", "镜像名称格式无效"},
  };
  for (const auto& c : bad) {
    auto r = normalizeDockerPullReference(c.image, c.tag);
    ASSERT_FALSE(r) << c.image;
    EXPECT_EQ(r.error().message(), c.reason) << c.image;
  }
  // The repository pattern has no length bound, yet 256 characters fail with the format reason.
  // The tag bound matches its pattern: one leading character plus up to 127 more, so 128 passes
  // and 129 fails.
  EXPECT_EQ(normalizeDockerPullReference(std::string(256, 'a'), "").error().message(), "镜像名称格式无效");
  EXPECT_FALSE(normalizeDockerPullReference("nginx", std::string(129, 'a')));
  EXPECT_TRUE(normalizeDockerPullReference("nginx", std::string(128, 'a')));
}

TEST(PullOptions, FromSettings) {
  // Captures log output, so the test can check that defaults and accepted values log nothing while
  // ignored or clamped values log one line each.
  log::ScopedCapture cap;
  Settings s;
  auto def = dockerPullOptionsFromSettings(s);
  EXPECT_EQ(def.totalTimeout, 30min);
  EXPECT_EQ(def.headerTimeout, 60s);
  EXPECT_EQ(def.backoff, 1s);
  EXPECT_EQ(def.attempts, 3);
  EXPECT_EQ(cap.text(), "");

  // A bare number such as "90" is read as seconds. Retries "9" yields 5 attempts with no log line,
  // and back-off "250ms" is kept as given.
  s.pullTimeout = "90";
  s.pullRetries = "9";
  s.pullBackoff = "250ms";
  auto a = dockerPullOptionsFromSettings(s);
  EXPECT_EQ(a.totalTimeout, 90s);
  EXPECT_EQ(a.attempts, 5);
  EXPECT_EQ(a.backoff, 250ms);
  EXPECT_EQ(a.headerTimeout, 60s);
  EXPECT_EQ(cap.text(), "");

  // "10s" is raised to the 30 s minimum. The header timeout's maximum then follows the clamped
  // total, so 2m drops to 30s; the log prints durations in the form "2m0s". Retries "0" still
  // gives one attempt.
  s.pullTimeout = "10s";
  s.pullRetries = "0";
  s.pullHeaderTimeout = "2m";
  auto b = dockerPullOptionsFromSettings(s);
  EXPECT_EQ(b.totalTimeout, 30s);
  EXPECT_EQ(b.attempts, 1);
  EXPECT_EQ(b.headerTimeout, 30s);  // never above the total
  EXPECT_TRUE(cap.contains("[docker-pull] VORNA_DOCKER_PULL_TIMEOUT=10s is below minimum 30s; using 30s"));
  EXPECT_TRUE(cap.contains("[docker-pull] VORNA_DOCKER_PULL_HEADER_TIMEOUT=2m0s is above maximum 30s; using 30s"));

  // Settings are reset so the header timeout from the previous block does not carry over.
  // Unparseable values fall back to the defaults and log the parser's error text; back-off 48h is
  // clamped to 30s.
  s = Settings{};
  s.pullTimeout = "soon";
  s.pullRetries = "many";
  s.pullBackoff = "48h";
  auto c = dockerPullOptionsFromSettings(s);
  EXPECT_EQ(c.totalTimeout, 30min);
  EXPECT_EQ(c.attempts, 3);
  EXPECT_EQ(c.backoff, 30s);
  EXPECT_TRUE(cap.contains(R"([docker-pull] ignoring invalid VORNA_DOCKER_PULL_TIMEOUT="soon": time: invalid duration "soon")"));
  EXPECT_TRUE(cap.contains(R"([docker-pull] ignoring invalid VORNA_DOCKER_PULL_RETRIES="many": strconv.Atoi: parsing "many": invalid syntax)"));
  EXPECT_TRUE(cap.contains("[docker-pull] VORNA_DOCKER_PULL_BACKOFF=48h0m0s is above maximum 30s; using 30s"));

  // Called directly: a zero total takes the 30 min default and the 2 h header timeout is capped at
  // that total. A negative back-off takes the 1 s default, and 7 attempts clamp to 5.
  auto n = normalizeDockerPullOptions(PullOptions{0ns, 2h, -1s, 7});
  EXPECT_EQ(n.totalTimeout, 30min);
  EXPECT_EQ(n.headerTimeout, 30min);
  EXPECT_EQ(n.backoff, 1s);
  EXPECT_EQ(n.attempts, 5);
}

// Trace: 20 s at attempt 2 gives 20 × 2 = 40 s, capped to 30 s. At attempt 40 the multiplier would
// be 2^39, and the result still stays at the cap.
TEST(PullBackoff, DoublesUpTo30Seconds) {
  EXPECT_EQ(dockerPullBackoff(1s, 1), 1s);
  EXPECT_EQ(dockerPullBackoff(1s, 2), 2s);
  EXPECT_EQ(dockerPullBackoff(20s, 1), 20s);
  EXPECT_EQ(dockerPullBackoff(20s, 2), 30s);
  EXPECT_EQ(dockerPullBackoff(30s, 40), 30s);
}

// A zero total gives 0 rather than dividing by zero, 50 of 200 gives 25, and a current above its
// total is held at 100.
TEST(PullPercent, Bounds) {
  EXPECT_EQ(dockerPullPercent(5, 0), 0);
  EXPECT_EQ(dockerPullPercent(50, 200), 25);
  EXPECT_EQ(dockerPullPercent(300, 200), 100);
}

TEST(PullFailures, Classification) {
  // One context is already cancelled and the other has passed its 1 ns deadline (the 5 ms wait
  // makes sure of that). Transport errors carrying them classify by how the context ended:
  // user_canceled or task_deadline, neither retried.
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto expired = Context::background().withTimeout(1ns);
  expired.waitFor(5ms);
  struct Case {
    EngineError err;
    const char* code;
    bool retry;
  } cases[] = {
      {EngineError::transport(Error("net/http: timeout awaiting response headers", "timeout")).withStage(PullStage::kHeaders),
       "header_timeout", true},
      {EngineError::transport(Error("context canceled"), &ctx).withStage(PullStage::kStream), "user_canceled", false},
      {EngineError::transport(Error("context deadline exceeded"), &expired), "task_deadline", false},
      {EngineError::api(401, "x"), "auth_failed", false},
      {EngineError::api(404, "x"), "image_not_found", false},
      {EngineError::api(400, "x"), "invalid_image", false},
      {EngineError::api(500, "pull access denied for x"), "auth_failed", false},
      {EngineError::api(500, "manifest unknown"), "image_not_found", false},
      {EngineError::api(500, "boom"), "registry_error", false},
      {EngineError::streamMessage("Get https://r/v2/: net/http: timeout awaiting response headers"), "header_timeout", true},
      {EngineError::streamMessage("unauthorized: authentication required"), "auth_failed", false},
      {EngineError::streamMessage("manifest for x:latest not found: manifest unknown"), "image_not_found", false},
      {EngineError::streamMessage("invalid reference format"), "invalid_image", false},
      {EngineError::transport(Error("dial unix /s: connect: connection refused")).withStage(PullStage::kHeaders),
       "engine_unavailable", true},
      {EngineError::streamMessage("dial tcp: lookup registry: no such host"), "registry_unreachable", true},
      {EngineError::streamMessage("read: connection reset by peer"), "registry_unreachable", true},
      {EngineError::transport(Error("unexpected EOF", kEndOfInputKind)).withStage(PullStage::kStream), "layer_interrupted",
       true},
      {EngineError::transport(Error("Post \"x\": EOF")).withStage(PullStage::kHeaders), "registry_unreachable", true},
      {EngineError::transport(Error("invalid character 'x'", kDecodeKind)).withStage(PullStage::kStream), "pull_failed",
       false},
  };
  for (const auto& c : cases) {
    auto f = classifyDockerPullFailure(&c.err);
    EXPECT_EQ(f.code, c.code) << c.err.text();
    EXPECT_EQ(f.retry, c.retry) << c.err.text();
  }
  // Indexes 15 and 16 are the connection-reset stream message and the unexpected-EOF stream cut,
  // so reordering the cases above breaks these checks. A null error yields an empty code.
  auto reset = classifyDockerPullFailure(&cases[15].err);
  EXPECT_EQ(reset.message, "连接镜像仓库失败。");
  EXPECT_EQ(classifyDockerPullFailure(&cases[16].err).message, "下载镜像层时连接中断。");
  EXPECT_EQ(classifyDockerPullFailure(nullptr).code, "");
}

TEST(PullStream, Splitter) {
  JSONValueSplitter sp;
  std::vector<std::string> got;
  auto collect = [&](std::string_view v) -> Status {
    got.emplace_back(v);
    return {};
  };
  // The first object's string holds a brace and an escaped quote, so braces inside strings must
  // not count and \" must not end the string. The chunk then stops inside a second object, leaving
  // the splitter mid-value.
  ASSERT_TRUE(sp.feed("{\"status\":\"a}\\\"\"}\r\n{\"id\":", collect));
  EXPECT_TRUE(sp.midValue());
  // Trailing whitespace after a complete value leaves the splitter outside any value.
  ASSERT_TRUE(sp.feed("\"x\",\"p\":{\"c\":[1]}}  ", collect));
  EXPECT_FALSE(sp.midValue());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"status":"a}\""})");
  EXPECT_EQ(got[1], R"({"id":"x","p":{"c":[1]}})");
  JSONValueSplitter bad;
  // A bare number is refused because only objects and arrays are accepted. The huge value fails
  // before it is ever closed.
  EXPECT_FALSE(bad.feed("42", collect));
  JSONValueSplitter huge;
  EXPECT_FALSE(huge.feed("{\"a\":\"" + std::string(JSONValueSplitter::kMaxPullMessage + 10, 'x'), collect));
}

// ---------------------------------------------------------------- tasks against the fake engine

class PullTasks : public test::FakeEngineFixture {
 protected:
  // Short back-off and three attempts keep the retry tests fast. TEST_F(PullTasks,
  // ACutStreamRetriesWithBackoffAndEndsInterrupted) counts three engine requests under these
  // settings.
  ServiceOptions options() override {
    auto o = FakeEngineFixture::options();
    o.settings.pullBackoff = "100ms";
    o.settings.pullRetries = "3";
    return o;
  }
  // Polls until the task is final.
  Json waitFinal(const std::string& id) {
    // Tries at most 1000 times with 10 ms sleeps, about 10 s. On timeout it records a failure but
    // still returns the last snapshot, so the caller's checks print it.
    Json t;
    for (int i = 0; i < 1000; i++) {
      auto r = call("GET", "/docker/images/pull/" + id);
      t = r.data();
      std::string st = t.value("state", "");
      if (st == "success" || st == "failed" || st == "canceled") return t;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "pull did not finish: " << t.dump();
    return t;
  }
  std::string startPull(const std::string& body, bool* reused = nullptr) {
    // Both a new and a joined pull answer 202; only the "reused" flag tells them apart.
    auto r = call("POST", "/docker/images/pull", body);
    EXPECT_EQ(r.status, 202) << r.raw;
    if (reused) *reused = r.data()["reused"];
    return r.data()["task"]["id"];
  }
};

TEST_F(PullTasks, ProgressSumsAndSuccess) {
  // Totals sum per layer id: l1 100 + l2 300 = 400. The l2 message ends a chunk and its CRLF
  // begins the next, so messages must not be split on chunk edges. l1's completion has an empty
  // progressDetail, and the "latest" message carries no counts.
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"status":"Pulling from library/busybox","id":"latest"})" "\r\n");
    w.chunk(R"({"status":"Downloading","id":"l1","progress":"[==>  ]","progressDetail":{"current":50,"total":100}})" "\r\n");
    w.chunk(R"({"status":"Downloading","id":"l2","progressDetail":{"current":10,"total":300}})");
    w.chunk("\r\n" R"({"status":"Download complete","id":"l1","progressDetail":{}})" "\r\n");
    w.chunk(R"({"status":"Status: Downloaded newer image for busybox:1.36"})" "\r\n");
    w.end();
  });
  std::string id = startPull(R"({"image":"busybox","tag":"1.36"})");
  EXPECT_TRUE(id.starts_with("pull-"));
  auto t = waitFinal(id);
  EXPECT_EQ(t["state"], "success");
  EXPECT_EQ(t["status"], "镜像拉取完成");
  EXPECT_EQ(t["total"], 400);
  // On success the snapshot reports current equal to total, even though l2 only reported 10 of
  // 300. Progress keeps l1's bar, since no later message carries one.
  EXPECT_EQ(t["current"], 400);
  EXPECT_EQ(t["percent"], 100);
  EXPECT_EQ(t["attempt"], 1);
  EXPECT_EQ(t["progress"], "[==>  ]");
  EXPECT_FALSE(t.contains("error_code"));
  EXPECT_TRUE(t.contains("finished_unix"));
  auto req = engine->requests().back();
  EXPECT_EQ(req.target, "/images/create?fromImage=busybox&tag=1.36");
  EXPECT_EQ(req.header("Accept"), "application/json");
}

TEST_F(PullTasks, InventedLayersStopCountingAtAThousand) {
  // 3000 distinct layers of 2 bytes each, but the total is 2048, which is 1024 layers. Layers past
  // that count are never added to the sum.
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    std::string batch;
    for (int i = 0; i < 3000; i++)
      batch += fmt::format(R"({{"status":"Downloading","id":"l{}","progressDetail":{{"current":1,"total":2}}}})", i) + "\n";
    w.chunk(batch);
    w.end();
  });
  auto t = waitFinal(startPull(R"({"image":"busybox"})"));
  EXPECT_EQ(t["state"], "success");
  EXPECT_EQ(t["total"], 2048);
}

TEST_F(PullTasks, NoByteCountsIsStillSuccess) {
  // A message with no byte counts and no trailing newline still completes the stream, and a zero
  // total gives 0 percent.
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"status":"Already exists","id":"l1"})");
    w.end();
  });
  auto t = waitFinal(startPull(R"({"image":"busybox"})"));
  EXPECT_EQ(t["state"], "success");
  EXPECT_EQ(t["total"], 0);
  EXPECT_EQ(t["percent"], 0);
}

TEST_F(PullTasks, ManifestUnknownFailsWithoutRetry) {
  log::ScopedCapture cap;
  // The error object carries both "error" and errorDetail.message. The log line shows the detail
  // text was used for classification. image_not_found is not retried, so the engine is asked once,
  // and the failure message also becomes the status.
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"status":"Pulling"})" "\n");
    w.chunk(R"({"errorDetail":{"message":"manifest for nope:latest not found: manifest unknown"},"error":"x"})" "\n");
    w.end();
  });
  auto t = waitFinal(startPull(R"({"image":"nope"})"));
  EXPECT_EQ(t["state"], "failed");
  EXPECT_EQ(t["error_code"], "image_not_found");
  EXPECT_EQ(t["error"], "镜像或标签不存在。");
  EXPECT_EQ(t["status"], "镜像或标签不存在。");
  EXPECT_EQ(engine->count("POST", "/images/create"), 1);
  EXPECT_TRUE(cap.contains("[docker-pull] task=" + t["id"].get<std::string>() +
                           " image=nope:latest attempt=1/3 code=image_not_found error=manifest for nope:latest"));
}

TEST_F(PullTasks, AnEngineErrorReplyIsClassified) {
  log::ScopedCapture cap;
  // A 404 reply before any stream is classified by status as image_not_found, even though its text
  // mentions denied access.
  engine->reply("POST", "/images/create", 404, R"({"message":"pull access denied for x, repository does not exist"})");
  auto t = waitFinal(startPull(R"({"image":"x"})"));
  EXPECT_EQ(t["error_code"], "image_not_found");
}

TEST_F(PullTasks, ACutStreamRetriesWithBackoffAndEndsInterrupted) {
  log::ScopedCapture cap;
  // Each attempt sends one whole message and part of a second, then drops the connection. The cut
  // counts as layer_interrupted, which is retried until all three attempts are spent.
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"status":"Downloading","id":"l1","progressDetail":{"current":5,"total":10}})" "\n" R"({"status":"Downl)");
    w.cut();
  });
  auto start = std::chrono::steady_clock::now();
  auto t = waitFinal(startPull(R"({"image":"busybox"})"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(t["state"], "failed");
  EXPECT_EQ(t["error_code"], "layer_interrupted");
  EXPECT_EQ(t["error"], "下载镜像层时连接中断。");
  EXPECT_EQ(t["attempt"], 3);
  EXPECT_EQ(engine->count("POST", "/images/create"), 3);
  // The back-off doubles between attempts, 100 ms then 200 ms, so the whole pull takes at least
  // 300 ms. retry_at_unix is gone once the task is final.
  EXPECT_GE(took, 300ms);  // waits of 100 ms and 200 ms
  EXPECT_FALSE(t.contains("retry_at_unix"));
}

TEST_F(PullTasks, ACleanEndInsideAMessageIsInterruptedToo) {
  log::ScopedCapture cap;
  // The stream ends cleanly but inside a message; the splitter is still mid-value, so this fails
  // as an interruption rather than succeeding.
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"status":"Downl)");
    w.end();
  });
  auto t = waitFinal(startPull(R"({"image":"busybox"})"));
  EXPECT_EQ(t["error_code"], "layer_interrupted");
}

TEST_F(PullTasks, CancelDuringTheWait) {
  log::ScopedCapture cap;
  engine->handle("POST", "/images/create", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"error":"read tcp: connection reset by peer"})");
    w.end();
  });
  // The service is rebuilt with a counting runner and a 20 s back-off, so the task stays in
  // "waiting" long enough to be cancelled.
  service = nullptr;
  auto runner = std::make_shared<test::CountingTaskRunner>();
  auto o = options();
  o.settings.pullBackoff = "20s";
  o.runner = runner;
  service = std::make_unique<Service>(o);
  std::string id = startPull(R"({"image":"busybox"})");
  Json t;
  // Polls until the task is waiting with a retry time set, which proves the first attempt failed
  // as retryable.
  for (int i = 0; i < 500; i++) {
    t = call("GET", "/docker/images/pull/" + id).data();
    if (t["state"] == "waiting" && t.contains("retry_at_unix")) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(t["state"], "waiting");
  EXPECT_EQ(t["error_code"], "registry_unreachable");
  // The waiting status is the failure message followed by the delay before the retry.
  EXPECT_EQ(t["status"], "连接镜像仓库失败。，20s 后重试");
  auto c = call("POST", "/docker/images/pull/" + id + "/cancel");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.data()["state"], "canceled");
  EXPECT_EQ(c.data()["status"], "拉取已取消");
  EXPECT_EQ(c.data()["error_code"], "user_canceled");
  // The cancel wakes the task out of its 20 s wait: it ends long before a
  // retry could start, having asked the engine once.
  EXPECT_TRUE(runner->waitRunningAtMost(0));
  EXPECT_EQ(engine->count("POST", "/images/create"), 1);
  EXPECT_EQ(call("GET", "/docker/images/pull/" + id).data()["state"], "canceled");
  // A finished task is returned unchanged.
  EXPECT_EQ(call("POST", "/docker/images/pull/" + id + "/cancel").data()["state"], "canceled");
}

// The handler holds the stream open until release is set, keeping the first task unfinished.
// "busybox:1" and image "busybox" with tag "1" normalize to the same key, so the second call
// joins; tag "2" is a separate task.
TEST_F(PullTasks, ASecondPullJoinsTheFirst) {
  std::atomic<bool> release{false};
  engine->handle("POST", "/images/create", [&](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk(R"({"status":"Waiting"})");
    while (!release && w.sleepFor(10ms)) {
    }
    w.end();
  });
  bool reused = true;
  std::string first = startPull(R"({"image":"busybox:1"})", &reused);
  EXPECT_FALSE(reused);
  std::string second = startPull(R"({"image":"busybox","tag":"1"})", &reused);
  EXPECT_TRUE(reused);
  EXPECT_EQ(first, second);
  std::string other = startPull(R"({"image":"busybox","tag":"2"})", &reused);
  EXPECT_FALSE(reused);
  EXPECT_NE(other, first);
  release = true;
  EXPECT_EQ(waitFinal(first)["state"], "success");
  waitFinal(other);
  // Once the first task has finished, a new start for the same reference creates a new task with a
  // new id.
  std::string third = startPull(R"({"image":"busybox:1"})", &reused);
  EXPECT_FALSE(reused);
  EXPECT_NE(third, first);
  waitFinal(third);
}

TEST_F(PullTasks, RequestRefusals) {
  // A body that is not JSON, or an image that is not a string, gets the generic request-format
  // message. Reference errors answer 400 with the prefix followed by the normalization reason.
  EXPECT_EQ(call("POST", "/docker/images/pull", "nope").msg(), "镜像拉取请求格式错误");
  EXPECT_EQ(call("POST", "/docker/images/pull", R"({"image":1})").msg(), "镜像拉取请求格式错误");
  auto bad = call("POST", "/docker/images/pull", R"({"image":"nginx:1.25","tag":"1.25"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.msg(), "镜像名称或标签无效：标签已单独填写，镜像名称中不能再包含标签");
  EXPECT_EQ(call("POST", "/docker/images/pull", R"({"image":"a@b"})").msg(), "镜像名称或标签无效：镜像名称包含无效字符");
  auto missing = call("GET", "/docker/images/pull/pull-1-1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.msg(), "未找到该镜像拉取任务，可能已结束或已被清理。请刷新镜像列表后重试。");
  EXPECT_EQ(call("POST", "/docker/images/pull/pull-1-1/cancel").status, 404);
  // When the engine's /version fails, starting a pull answers 503, so the engine is checked before
  // any task is created.
  engine->reply("GET", "/version", 500, "");
  EXPECT_EQ(call("POST", "/docker/images/pull", R"({"image":"busybox"})").status, 503);
}

TEST(PullTaskManagerPrune, FinishedTasksAgeOut) {
  FakeClock clock;
  std::vector<std::function<void()>> queued;
  PullTaskManagerOptions o;
  o.now = clock.fn();
  // Task bodies are queued, never run, so tasks stay in their starting state and the socket below
  // is never dialled.
  o.spawn = [&](std::function<void()> fn) {
    queued.push_back(std::move(fn));
    return true;
  };
  PullTaskManager m(std::move(o));
  EngineClient client("/nonexistent.sock", EngineClient::Kind::kPull, std::chrono::milliseconds(1000));
  auto a = m.start(client, "a", "latest", PullOptions{});
  // Cancelling the queued task finishes it at once.
  ASSERT_TRUE(m.cancel(a.task.ID));
  // After 61 minutes, the next start drops the finished task. Both bodies were still handed to
  // spawn, even though the first was cancelled before running.
  clock.advance(std::chrono::minutes(61));
  m.start(client, "b", "latest", PullOptions{});
  EXPECT_FALSE(m.get(a.task.ID));
  EXPECT_EQ(queued.size(), 2u);
}

}  // namespace
}  // namespace vorna::docker
