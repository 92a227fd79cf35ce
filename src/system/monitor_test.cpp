/*
 * Exercises MonitorScheduler with fake wall and monotonic clocks and with collectors that count
 * their calls. Tests drive step() and refreshRegular() by hand, so no background loop runs except
 * in the last test. The remaining tests check the pure helpers for history points, storage volumes
 * and uptime. Assertions on metricsCalls and diskCalls show which polls reached the collectors and
 * which were answered from the held copy.
 */
#include "system/monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/fake_clock.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// Shared setup. The collectors close over this fixture, so tests can change `disks` or `hostname`
// between samples and the next sample sees the change.
struct MonitorFixture {
  FakeClock wall;
  FakeMonoClock mono;
  std::atomic<int> metricsCalls{0}, diskCalls{0};
  std::string hostname = "host-a";
  Json disks = Json{{"disks", Json::array()}};
  std::unique_ptr<MonitorScheduler> m;

  MonitorFixture() {
    MonitorCollector c;
    c.metricsSnapshot = [this] {
      // The call count doubles as the cpu percent. The first sample reads 1, the second 2, and so
      // on, so an answer shows which sample it carries.
      int n = ++metricsCalls;
      return Json{{"cpu", {{"available", true}, {"percent", n}}},
                  {"memory", {{"percent", 50.5}}},
                  {"gpu", {{"available", true}, {"devices", Json::array({Json{{"usage_percent", 7}}})}}},
                  {"network", {{"tx_speed", 1}, {"rx_speed", nullptr}}},
                  {"disks", {{"read_speed", 3}, {"write_speed", 4}}}};
    };
    c.diskSnapshot = [this] {
      ++diskCalls;
      return disks;
    };
    c.platformSnapshot = [this] {
      PlatformSnapshot p;
      // The padding checks trimming: the first test expects the bare "host-a" in the answer.
      p.Hostname = " " + hostname + " ";
      // Boot is 100 s before the fake now, so the first answer has uptime_seconds 100.
      p.BootTime = wall.now() - 100s;
      return p;
    };
    // startLoop stays null, so polls never start a background loop and only explicit step() calls
    // sample.
    MonitorOptions o;
    o.now = wall.fn();
    o.monoNow = mono.fn();
    m = std::make_unique<MonitorScheduler>(std::move(c), o);
  }
  // Both clocks move together: staleness and idleness follow `mono`, while history timestamps
  // follow `wall`.
  void advance(std::chrono::milliseconds d) {
    wall.advance(d);
    mono.advance(d);
  }
};

// On the first poll the caller waits for exactly one regular sample, giving one history point and
// cpu percent 1. Storage has not been sampled yet, so the storage lists are empty arrays,
// storage_ready is false, storage_stale is true and storage_reason is absent.
TEST(MonitorScheduler, FirstPollSamplesOnceAndAnswersEmptyStorage) {
  MonitorFixture f;
  Json j = f.m->snapshot("expanded");
  EXPECT_EQ(j["regular_interval_ms"], 3000);
  EXPECT_EQ(j["storage_interval_ms"], 30000);
  EXPECT_EQ(j["history_window_ms"], 60000);
  EXPECT_EQ(j["state"], "expanded");
  EXPECT_EQ(j["history"].size(), 1u);
  EXPECT_EQ(j["storage_ready"], false);
  EXPECT_EQ(j["storage_stale"], true);
  ASSERT_TRUE(j["storage"].is_array());
  EXPECT_TRUE(j["storage"].empty());
  EXPECT_TRUE(j["external_storage"].is_array());
  EXPECT_FALSE(j.contains("storage_reason"));
  EXPECT_EQ(j["stale"], false);
  EXPECT_EQ(j["hostname"], "host-a");
  EXPECT_EQ(j["device_name"], "");
  EXPECT_EQ(j["uptime_seconds"], 100);
  EXPECT_EQ(j["metrics"]["cpu"]["percent"], 1);
  EXPECT_NE(j["updated_at"], "");
  EXPECT_EQ(f.metricsCalls, 1);
  // Later polls never touch the collector.
  f.m->snapshot("expanded");
  EXPECT_EQ(f.metricsCalls, 1);
  // An empty state counts as collapsed (6000 ms). Case and surrounding spaces are ignored for
  // "expanded".
  EXPECT_EQ(f.m->snapshot("")["regular_interval_ms"], 6000);
  EXPECT_EQ(f.m->snapshot("EXPANDED ")["regular_interval_ms"], 3000);
}

// The cases pin the boundaries. Expanded answers are fresh at 12 s and stale at 13 s. Collapsed
// answers are still fresh at exactly 18 s and stale at 18001 ms.
TEST(MonitorScheduler, StaleRuleFollowsTheState) {
  struct Case {
    const char* state;
    std::chrono::milliseconds age;
    bool stale;
  };
  const Case cases[] = {
      {"expanded", 12s, false}, {"expanded", 13s, true},    {"collapsed", 13s, false},
      {"collapsed", 18s, false}, {"collapsed", 18001ms, true},
  };
  for (const auto& c : cases) {
    MonitorFixture f;
    f.m->snapshot(c.state);
    f.advance(c.age);
    EXPECT_EQ(f.m->snapshot(c.state)["stale"], c.stale) << c.state << " " << c.age.count();
  }
}

// The storage sample is due immediately after the first poll. The switch to collapsed at 4 s sets
// the next regular sample to 10 s, so 7 s takes none and 10 s takes the third.
TEST(MonitorScheduler, StepFollowsIntervalsAndStateSwitch) {
  MonitorFixture f;
  f.m->snapshot("expanded");
  // The storage sample is due at once, the next regular one after 3 s.
  auto next = f.m->step();
  EXPECT_EQ(f.diskCalls, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - f.mono.now(), 3s);
  f.advance(3s);
  f.m->snapshot("expanded");
  f.m->step();
  EXPECT_EQ(f.metricsCalls, 2);
  // Switching to collapsed re-arms the timer 6 s from the switch, no sample.
  f.advance(1s);
  f.m->snapshot("collapsed");
  next = f.m->step();
  EXPECT_EQ(f.metricsCalls, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - f.mono.now(), 6s);
  f.advance(3s);
  f.m->snapshot("collapsed");
  f.m->step();
  EXPECT_EQ(f.metricsCalls, 2);  // not at the old 3 s mark
  f.advance(3s);
  f.m->step();
  EXPECT_EQ(f.metricsCalls, 3);
}

// Twenty 3 s steps make 60 s with no poll after t=0, which reaches idleStop, so step() parks and
// returns nothing. Thirty further seconds sample nothing. The next poll samples once and answers
// fresh data. After close(), polls keep answering the last data, which turns stale, and never
// sample again.
TEST(MonitorScheduler, ParksWithoutPollsAndResumesOnTheNextOne) {
  MonitorFixture f;
  f.m->snapshot("expanded");
  for (int i = 0; i < 20; i++) {
    f.advance(3s);
    f.m->step();
  }
  EXPECT_FALSE(f.m->step().has_value());
  EXPECT_FALSE(f.m->sampling());
  int calls = f.metricsCalls;
  f.advance(30s);
  EXPECT_FALSE(f.m->step().has_value());
  EXPECT_EQ(f.metricsCalls, calls);
  Json j = f.m->snapshot("expanded");
  EXPECT_EQ(f.metricsCalls, calls + 1);
  EXPECT_EQ(j["stale"], false);
  EXPECT_TRUE(f.m->sampling());
  f.m->close();
  EXPECT_FALSE(f.m->step().has_value());
  f.advance(100s);
  EXPECT_EQ(f.m->snapshot("expanded")["stale"], true);  // closed: last data, never restarted
  EXPECT_EQ(f.metricsCalls, calls + 1);
}

// Forty-one samples 3 s apart cover 0–120 s. The 60 s window keeps 60–120 s inclusive, which is 21
// points. Five samples 100 ms apart each replace the last point, moving it to 120.5 s. The 60 s
// point then falls outside the window, leaving 20 points, and the gap to the 117 s point is 3500
// ms.
TEST(MonitorScheduler, HistoryStaysWithinWindowAndCount) {
  MonitorFixture f;
  f.m->snapshot("expanded");
  for (int i = 0; i < 40; i++) {
    f.advance(3s);
    f.m->snapshot("expanded");
    f.m->refreshRegular();
  }
  Json h = f.m->snapshot("expanded")["history"];
  EXPECT_EQ(h.size(), 21u);
  EXPECT_GE(h.front()["timestamp"].get<int64_t>(), h.back()["timestamp"].get<int64_t>() - 60000);
  // Samples closer than 500 ms replace the last point.
  for (int i = 0; i < 5; i++) {
    f.advance(100ms);
    f.m->refreshRegular();
  }
  h = f.m->snapshot("expanded")["history"];
  EXPECT_EQ(h.size(), 20u);  // merged into the last point, which moved on: the oldest left the window
  EXPECT_EQ(h.back()["timestamp"].get<int64_t>() - h[h.size() - 2]["timestamp"].get<int64_t>(), 3500);
  // Never more than 128 points, even when sampled quickly.
  for (int i = 0; i < 300; i++) {
    f.advance(501ms);
    f.m->refreshRegular();
  }
  EXPECT_LE(f.m->snapshot("expanded")["history"].size(), 128u);
}

// setHostname trims its argument. invalidateHostname answers the placeholder "未知设备" until the next
// regular sample reads the platform name again.
TEST(MonitorScheduler, HostnameOverrides) {
  MonitorFixture f;
  f.m->snapshot("collapsed");
  f.m->setHostname("  renamed ");
  EXPECT_EQ(f.m->snapshot("collapsed")["hostname"], "renamed");
  f.m->invalidateHostname();
  EXPECT_EQ(f.m->snapshot("collapsed")["hostname"], "未知设备");
  f.m->refreshRegular();
  EXPECT_EQ(f.m->snapshot("collapsed")["hostname"], "host-a");
}

// Every field of the point is present. A missing number becomes null, and gpu_percent is null when
// the gpu reports available false even though a device has usage. Null metrics give null fields
// throughout.
TEST(MonitorHistoryPoint, CopiesNumbersAndNulls) {
  WallTime at{std::chrono::milliseconds(1234)};
  Json p = systemMonitorHistoryPointFromMetrics(at, Json{{"cpu", {{"percent", nullptr}}},
                                                         {"gpu", {{"available", false}, {"devices", {{{"usage_percent", 5}}}}}},
                                                         {"network", {{"tx_speed", 2}}}});
  EXPECT_EQ(p.dump(),
            R"({"timestamp":1234,"cpu_percent":null,"memory_percent":null,"gpu_percent":null,"upload_speed":2,)"
            R"("download_speed":null,"disk_read_speed":null,"disk_write_speed":null})");
  EXPECT_EQ(systemMonitorHistoryPointFromMetrics(at, nullptr)["cpu_percent"], nullptr);
}

// Builds one partition entry; "mountpoints" is set only when the list is non-empty.
Json monitorPart(std::vector<std::string> mounts, Json cap, Json used, Json avail, std::string device = "") {
  Json p = {{"device", device}, {"capacity", cap}, {"used", used}, {"available", avail}};
  if (!mounts.empty()) p["mountpoints"] = mounts;
  return p;
}

// The shared disk has two partitions with the same mounts plus two partitions that lack a capacity
// or a used value. The expected totals are 500/100/400, so usage is 100/500 = 20.0. The mount
// points are the union in first-seen order, and partition_count still counts all 4. The unmounted
// disk falls back to the disk capacity and the device name, and a storage_pool flag changes its
// reason. The last block shows the internal/external split: a non-"disk" entry is not counted, and
// each empty or unreadable case carries its own reason.
TEST(MonitorStorage, VolumesFromDisks) {
  Json shared = {{"id", "disk:sda"}, {"name", "sda"}, {"device", "/dev/sda"}, {"kind", "disk"},
                 {"internal", true}, {"capacity", 1000}, {"mountpoints", Json::array()},
                 {"partitions", {monitorPart({"/", "/srv"}, 500, 100, 400, "/dev/sda1"),
                                 monitorPart({"/", "/srv"}, 500, 100, 400, "/dev/sda2"),
                                 monitorPart({"/data"}, nullptr, 10, 1), monitorPart({"/x"}, 10, nullptr, 1)}}};
  Json v = monitorStorageVolumeFromDisk("内置硬盘", shared);
  EXPECT_EQ(v["total_bytes"], 500);
  EXPECT_EQ(v["used_bytes"], 100);
  EXPECT_EQ(v["available_bytes"], 400);
  EXPECT_EQ(v["usage_percent"], 20.0);
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["mount_point"], "/");
  EXPECT_EQ(v["mount_points"], Json({"/", "/srv", "/data", "/x"}));
  EXPECT_EQ(v["partition_count"], 4);
  EXPECT_FALSE(v.contains("reason"));

  Json unmounted = {{"id", "disk:sdb"}, {"name", ""}, {"device", "/dev/sdb"}, {"kind", "disk"},
                    {"internal", false}, {"capacity", 2000}, {"partitions", {monitorPart({}, 2000, nullptr, nullptr)}}};
  v = monitorStorageVolumeFromDisk("外置硬盘", unmounted);
  EXPECT_EQ(v["reason"], "未挂载");
  EXPECT_EQ(v["used_bytes"], nullptr);
  EXPECT_EQ(v["total_bytes"], 2000);
  EXPECT_EQ(v["mount_points"], nullptr);
  EXPECT_EQ(v["name"], "/dev/sdb");
  EXPECT_FALSE(v.contains("mount_point"));

  Json pool = unmounted;
  pool["partitions"][0]["storage_pool"] = true;
  EXPECT_EQ(monitorStorageVolumeFromDisk("外置硬盘", pool)["reason"], "存储池成员");
  Json noAvail = shared;
  noAvail["partitions"][0]["available"] = nullptr;
  EXPECT_EQ(monitorStorageVolumeFromDisk("内置硬盘", noAvail)["available_bytes"], nullptr);

  Json disks = {{"disks", {shared, {{"kind", "filesystem"}, {"internal", false}}}}};
  auto internal = monitorStorageVolumes(false, disks);
  EXPECT_EQ(internal.volumes.size(), 1u);
  EXPECT_TRUE(internal.available);
  EXPECT_EQ(internal.reason, "");
  auto external = monitorStorageVolumes(true, disks);
  EXPECT_TRUE(external.volumes.empty());
  EXPECT_EQ(external.reason, "未检测到外置硬盘");
  external = monitorStorageVolumes(true, Json{{"disks", {unmounted}}});
  EXPECT_EQ(external.reason, "暂不支持读取外置硬盘用量");
  EXPECT_EQ(monitorStorageVolumes(false, nullptr).reason, "未检测到内置硬盘");
}

// A disk with no partitions still yields one volume, with a reason instead of usage. Both lists
// turn ready after one storage sample, and 91 s later the storage is stale.
TEST(MonitorStorage, SampleFillsBothListsAndAges) {
  MonitorFixture f;
  f.disks = {{"disks", {{{"id", "d"}, {"kind", "disk"}, {"capacity", 10}, {"partitions", Json::array()}}}}};
  f.m->snapshot("collapsed");
  f.m->step();
  Json j = f.m->snapshot("collapsed");
  EXPECT_EQ(j["storage_ready"], true);
  EXPECT_EQ(j["storage_stale"], false);
  EXPECT_EQ(j["storage"].size(), 1u);
  EXPECT_EQ(j["storage_reason"], "暂不支持读取内置硬盘用量");
  EXPECT_EQ(j["external_storage_reason"], "未检测到外置硬盘");
  EXPECT_EQ(j["external_storage_ready"], true);
  f.advance(91s);
  EXPECT_EQ(f.m->snapshot("collapsed")["storage_stale"], true);
}

// A missing boot time or the epoch gives no uptime, and a boot time in the future gives 0. A boot
// at 400.5 s with now at 1000 s leaves 599.5 s, which truncates to 599.
TEST(MonitorUptime, Rules) {
  WallTime now{std::chrono::seconds(1000)};
  EXPECT_FALSE(platformUptime(std::nullopt, now));
  EXPECT_FALSE(platformUptime(WallTime{}, now));
  EXPECT_EQ(platformUptime(WallTime{std::chrono::seconds(2000)}, now), 0);
  EXPECT_EQ(platformUptime(WallTime{std::chrono::milliseconds(400500)}, now), 599);
}

// startLoop runs the loop body on a jthread with a cancellable context. Cancelling ends the body
// so join() returns. The scheduler still reports sampling, because only close() or idleness stops
// it.
TEST(MonitorScheduler, BackgroundLoopEndsOnCancel) {
  MonitorFixture f;
  std::jthread loop;
  Context ctx = Context::background().withCancel();
  MonitorCollector c;
  c.metricsSnapshot = [] { return Json::object(); };
  MonitorOptions o;
  o.startLoop = [&](std::function<void(const Context&)> body) {
    loop = std::jthread([body, ctx] { body(ctx); });
    return true;
  };
  MonitorScheduler m(c, o);
  m.snapshot("expanded");
  ctx.cancel();
  loop.join();
  EXPECT_TRUE(m.sampling());
}

}  // namespace
}  // namespace vorna::system
