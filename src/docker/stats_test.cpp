/*
 * Checks the statistics pipeline end to end. Reply parsing and sample arithmetic are tested with
 * traced numbers, and log demultiplexing with partial, unframed and oversized frames. The stats
 * and logs routes are driven against the fake engine, and the overview route against a fake
 * monotonic clock and a counting task runner, covering its figures, its cache window, its
 * background rebuilds and its failure replies. Each fixture builds a fresh Service over the fake
 * engine socket.
 */
#include "docker/stats.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mono_clock.h"
#include "docker/config_records.h"
#include "docker/test_support.h"
#include "testing/fake_clock.h"

namespace vorna::docker {
namespace {

using fakes::logFrame;

// Parses and expects success; on failure it returns an empty response so the test goes on and
// reports the other mismatches as well.
StatsResponse statsOf(const char* text) {
  auto r = statsResponseFromJSON(Json::parse(text));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : StatsResponse{};
}

TEST(StatsSample, ProcessorAndMemory) {
  auto s = dockerStatsSampleFromResponse(statsOf(R"({
    "read":"2026-01-01T00:00:01Z",
    "cpu_stats":{"cpu_usage":{"total_usage":300,"percpu_usage":[1,2]},"system_cpu_usage":2000,"online_cpus":0},
    "precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000},
    "memory_stats":{"usage":1000,"limit":4000,"stats":{"inactive_file":200}},
    "networks":{"eth0":{"rx_bytes":10,"tx_bytes":20},"eth1":{"rx_bytes":1,"tx_bytes":2}}})"));
  // total_usage 300-100 = 200 over system 2000-1000 = 1000; online_cpus 0 falls back to the two
  // per-CPU entries.
  EXPECT_DOUBLE_EQ(s.CPUPercent, 200.0 / 1000.0 * 2 * 100);
  // 1000 usage minus 200 inactive_file; 800 of the 4000 limit gives the 20 percent below.
  EXPECT_EQ(s.MemoryUsage, 800u);
  EXPECT_DOUBLE_EQ(s.MemoryPercent, 20.0);
  // eth0 and eth1 summed: rx 10+1 and tx 20+2.
  EXPECT_EQ(s.RxBytes, 11u);
  EXPECT_EQ(s.TxBytes, 22u);
  EXPECT_NE(s.ReadAtNanos, 0);

  // No read time, and a total below the previous one, as after a restart.
  auto restarted = dockerStatsSampleFromResponse(statsOf(R"({
    "cpu_stats":{"cpu_usage":{"total_usage":50},"system_cpu_usage":2000},
    "precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000},
    "memory_stats":{"usage":100,"limit":0,"stats":{"inactive_file":100}}})"));
  EXPECT_EQ(restarted.CPUPercent, 0);
  // inactive_file equals usage, so nothing is subtracted; limit 0 keeps the percentage at 0.
  EXPECT_EQ(restarted.MemoryUsage, 100u);
  EXPECT_EQ(restarted.MemoryPercent, 0);
  EXPECT_EQ(restarted.ReadAtNanos, 0);
}

TEST(StatsSample, OddRepliesFail) {
  // A negative number fails the unsigned read.
  EXPECT_FALSE(statsResponseFromJSON(Json::parse(R"({"memory_stats":{"usage":-1}})")));
  // A read time that does not parse fails the whole reply.
  EXPECT_FALSE(statsResponseFromJSON(Json::parse(R"({"read":"soon"})")));
  EXPECT_FALSE(statsResponseFromJSON(Json::parse(R"({"networks":[]})")));
  // A JSON null is accepted as an empty response.
  EXPECT_TRUE(statsResponseFromJSON(Json()));
}

TEST(DockerLogs, Demux) {
  EXPECT_EQ(demuxDockerLogs(""), "");
  std::string framed = logFrame(1, "out 1\n") + logFrame(2, "err 1\n") + logFrame(1, "out 2\n");
  EXPECT_EQ(demuxDockerLogs(framed), "out 1\nerr 1\nout 2\n");
  // A cut-off trailing frame is dropped and the whole frames are kept.
  EXPECT_EQ(demuxDockerLogs(framed + logFrame(1, "partial").substr(0, 10)), "out 1\nerr 1\nout 2\n");
  // Unframed text: its would-be header length exceeds what follows, so it is returned unchanged.
  EXPECT_EQ(demuxDockerLogs("2026-01-01T00:00:00Z hello from a terminal\n"), "2026-01-01T00:00:00Z hello from a terminal\n");
  EXPECT_EQ(demuxDockerLogs(logFrame(1, "") + "tail"), "tail");
  // A length larger than what follows never reads past the input.
  std::string huge = logFrame(1, "x");
  // Raising the top length byte makes the frame claim far more than the input holds.
  huge[4] = '\xff';
  EXPECT_EQ(demuxDockerLogs(huge), huge);
}

class StatsRoutes : public test::FakeEngineFixture {};

TEST_F(StatsRoutes, OneContainer) {
  // The fake engine answers the escaped path, which shows that "a/b" is sent as one segment.
  engine->reply("GET", "/containers/a%2Fb/stats", 200,
                R"({"cpu_stats":{"cpu_usage":{"total_usage":200},"system_cpu_usage":2000,"online_cpus":1},
                    "precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000},
                    "memory_stats":{"usage":512,"limit":1024},"networks":{"eth0":{"rx_bytes":7,"tx_bytes":9}}})");
  auto r = call("GET", "/docker/containers/a/b/stats");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(engine->requests().back().target, "/containers/a%2Fb/stats?stream=false");
  // cpu 100/1000 on 1 CPU gives 10; memory 512 of 1024 gives 50; this route reports byte totals,
  // not rates.
  EXPECT_EQ(r.data(), Json::parse(R"({"cpu_percent":10,"memory_limit":1024,"memory_percent":50,"memory_usage":512,"network_rx":7,"network_tx":9})"));
  log::ScopedCapture cap;
  // An engine 404 is answered with 502 and a message naming the container.
  engine->reply("GET", "/containers/gone/stats", 404, R"({"message":"No such container"})");
  auto gone = call("GET", "/docker/containers/gone/stats");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.msg(), "读取容器实时状态「gone」失败：目标资源不存在，可能已被删除。请刷新列表后重试。");
}

TEST_F(StatsRoutes, LogsAreUnpackedAndCut) {
  engine->reply("GET", "/containers/web/logs", 200, logFrame(1, "a\n") + logFrame(2, "b\n"));
  // The encoded spaces are trimmed, so the engine sees "web".
  auto r = call("GET", "/docker/containers/%20web%20/logs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["logs"], "a\nb\n");
  EXPECT_EQ(engine->requests().back().target, "/containers/web/logs?stderr=1&stdout=1&tail=500&timestamps=1");

  std::string big;
  std::string line(1023, 'x');
  // 3072 frames of exactly 1024 bytes each (four digits, 1019 x, a newline), which is 3 MiB in
  // all.
  for (int i = 0; i < 3 * 1024; i++) big += logFrame(1, fmt::format("{:04}", i % 10000) + line.substr(4) + "\n");
  engine->reply("GET", "/containers/web/logs", 200, big);
  auto cut = call("GET", "/docker/containers/web/logs");
  ASSERT_EQ(cut.status, 200);
  std::string text = cut.data()["logs"];
  // The logs are cut to 1 MiB, that is 1024 of the lines.
  EXPECT_EQ(text.size(), size_t(1) << 20);
  // The last line begins "3071", so the cut keeps the end of the log.
  EXPECT_EQ(text.substr(text.size() - 1024, 4), "3071");
}

class OverviewTest : public test::FakeEngineFixture {
 protected:
  ServiceOptions options() override {
    auto o = FakeEngineFixture::options();
    // The fake monotonic clock drives cache age and the counting runner exposes background
    // rebuilds.
    o.monoNow = clock.fn();
    o.runner = runner;
    return o;
  }
  void SetUp() override {
    FakeEngineFixture::SetUp();
    engine->reply("GET", "/containers/json", 200, R"([
      {"Id":"r1","State":"running","ImageID":"sha256:i1","Labels":{"com.docker.compose.project":"demo"}},
      {"Id":"r2","State":"RUNNING","ImageID":"sha256:i1","Labels":{"com.docker.compose.project":"demo"}},
      {"Id":"s1","State":"exited","ImageID":"sha256:i2","Labels":{"com.docker.compose.project":"old"}},
      {"Id":"d1","State":"dead","ImageID":"sha256:i2","Labels":{"com.docker.compose.project":"bad"}}])");
    engine->reply("GET", "/images/json", 200, R"([
      {"Id":"sha256:i1","Containers":2},{"Id":"sha256:i2","Containers":-1},
      {"Id":"sha256:i3","Containers":-1},{"Id":"sha256:i4","Containers":0}])");
    // r1 is sampled twice one second apart by the engine's clock; r2 fails.
    engine->handle("GET", "/containers/r1/stats", [this](const fakes::EngineRequest&, fakes::EngineResponse& w) {
      // The n-th call reports read second n, rx n*1000 and tx 500 then 100, so rx rises by 1000
      // over 1 s while tx falls.
      int n = ++samples;
      w.reply(200, fmt::format(R"({{"read":"2026-01-01T00:00:0{}Z",
        "cpu_stats":{{"cpu_usage":{{"total_usage":200}},"system_cpu_usage":2000,"online_cpus":1}},
        "precpu_stats":{{"cpu_usage":{{"total_usage":100}},"system_cpu_usage":1000}},
        "memory_stats":{{"usage":100,"limit":1000}},"networks":{{"eth0":{{"rx_bytes":{},"tx_bytes":{}}}}}}})",
                               n, n * 1000, n == 1 ? 500 : 100));
    });
    engine->reply("GET", "/containers/r2/stats", 500, "");
  }
  FakeMonoClock clock;
  std::atomic<int> samples{0};
  std::shared_ptr<test::CountingTaskRunner> runner = std::make_shared<test::CountingTaskRunner>();
};

TEST_F(OverviewTest, FiguresAndResources) {
  log::ScopedCapture cap;
  auto r = call("GET", "/docker/overview");
  ASSERT_EQ(r.status, 200) << r.raw;
  const Json& d = r.data();
  EXPECT_EQ(d["containers"], Json::parse(R"({"running":2,"stopped":2,"total":4})"));
  EXPECT_EQ(d["images"], Json::parse(R"({"total":4,"unused":2,"used":2})"));
  EXPECT_EQ(d["compose"], Json::parse(R"({"abnormal":1,"running":1,"total":3})"));
  const Json& res = d["resources"];
  // r2 counts as running although its stats answer 500; the figures below come from r1 alone.
  EXPECT_EQ(res["running_containers"], 2);
  EXPECT_EQ(res["cpu_percent"], 10);
  EXPECT_EQ(res["memory_usage"], 100);
  EXPECT_EQ(res["memory_limit"], 1000);
  EXPECT_EQ(res["memory_percent"], 10);
  // (2000-1000) bytes over the one second between the engine read times.
  EXPECT_EQ(res["network_rx_rate"], 1000);
  EXPECT_EQ(res["network_tx_rate"], 0);  // the counter went backwards
  EXPECT_TRUE(res.contains("sampled_at"));
  // The projects were remembered.
  EXPECT_EQ(composeProjects(*store->snapshot()).size(), 3u);
}

TEST_F(OverviewTest, NoRunningContainers) {
  engine->reply("GET", "/containers/json", 200, R"([{"Id":"s1","State":"exited"}])");
  auto r = call("GET", "/docker/overview");
  ASSERT_EQ(r.status, 200);
  const Json& res = r.data()["resources"];
  EXPECT_EQ(res["running_containers"], 0);
  EXPECT_EQ(res["cpu_percent"], 0);
  EXPECT_EQ(res["memory_percent"], 0);
  EXPECT_TRUE(res.contains("sampled_at"));
}

TEST_F(OverviewTest, CachedTenSecondsWithOneBackgroundRebuild) {
  log::ScopedCapture cap;
  ASSERT_EQ(call("GET", "/docker/overview").status, 200);
  // The first call builds the overview once.
  EXPECT_EQ(engine->count("GET", "/containers/json"), 1);
  clock.advance(std::chrono::seconds(9));
  ASSERT_EQ(call("GET", "/docker/overview").status, 200);
  // With force=true, inside the nine-second window, the container list is not fetched again.
  ASSERT_EQ(call("GET", "/docker/overview?force=true").status, 200);
  EXPECT_EQ(engine->count("GET", "/containers/json"), 1);

  // Stale: answered at once from the cache, one rebuild however many ask.
  std::atomic<bool> release{false};
  // The handler blocks the rebuild until release is set, so its state can be observed.
  engine->handle("GET", "/containers/json", [&](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    while (!release) w.sleepFor(std::chrono::milliseconds(10));
    w.reply(200, "[]");
  });
  // Eleven seconds in total: the cache is now stale.
  clock.advance(std::chrono::seconds(2));
  for (int i = 0; i < 5; i++) {
    auto r = call("GET", "/docker/overview");
    ASSERT_EQ(r.status, 200);
    // Each stale call is answered at once with the old total of 4.
    EXPECT_EQ(r.data()["containers"]["total"], 4);
  }
  // Polls for up to about five seconds until the rebuild reaches the engine.
  for (int i = 0; i < 500 && engine->count("GET", "/containers/json") < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Every rebuild the calls started has either ended at once (one is already
  // under way) or waits in the engine: only the one that asked may remain.
  EXPECT_TRUE(runner->waitRunningAtMost(1));
  // Five stale calls caused exactly one extra list request.
  EXPECT_EQ(engine->count("GET", "/containers/json"), 2);
  release = true;
  Json rebuilt;
  // Polls until the rebuilt overview, with no containers, replaces the cached one.
  for (int i = 0; i < 500; i++) {
    rebuilt = call("GET", "/docker/overview").data();
    if (rebuilt["containers"]["total"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rebuilt["containers"]["total"], 0);

  // force=1 builds and waits even when fresh.
  int before = engine->count("GET", "/containers/json");
  // force=1 builds even though the cache is fresh.
  ASSERT_EQ(call("GET", "/docker/overview?force=1").status, 200);
  EXPECT_EQ(engine->count("GET", "/containers/json"), before + 1);

  // With the engine down, a cached overview is not served.
  engine->reply("GET", "/version", 500, "");
  auto down = call("GET", "/docker/overview");
  EXPECT_EQ(down.status, 503);
}

TEST_F(OverviewTest, AFailedBuildAnswers502) {
  log::ScopedCapture cap;
  // A failing image list makes the whole build fail with 502 and a message about the image
  // statistics.
  engine->reply("GET", "/images/json", 500, R"({"message":"disk"})");
  auto r = call("GET", "/docker/overview");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.msg(), "读取 Docker 镜像统计失败：Docker Engine 内部错误（HTTP 500），请检查 Docker 服务状态与后台日志。");
}

TEST_F(OverviewTest, BackgroundRefreshKeepsTheOldOverviewOnFailure) {
  log::ScopedCapture cap;
  // A direct background refresh builds once.
  service->refreshDockerOverviewCache();
  int built = engine->count("GET", "/containers/json");
  EXPECT_EQ(built, 1);
  engine->reply("GET", "/containers/json", 500, "");
  // This refresh fails on the container list, yet the earlier overview stays cached.
  service->refreshDockerOverviewCache();
  auto r = call("GET", "/docker/overview");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["containers"]["total"], 4);
}

}  // namespace
}  // namespace vorna::docker
