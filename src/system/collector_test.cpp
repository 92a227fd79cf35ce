/*
 * Tests the Collector against a fake host whose readings and clocks a test sets by hand. Host
 * builds the Sources lambdas, which return a set reading or pop a queued one first, and the
 * CollectorOptions. Its sleep only counts a pause and advances the fake monotonic clock, so every
 * rate window has an exact length. The tests cover when a rate is measured over the collector's
 * own pause and when since the previous call, and snapshot caching. They also cover counter
 * resets, interface switches, missing disk tables, single-flight network views, network rows and
 * summary, overview defaults and uptime.
 */
#include "system/collector.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// Builds an interface record; a non-empty ipv4 adds one address with prefix 24, and an empty one
// leaves the address list empty.
NetInterface iface(std::string name, std::string ipv4 = "", bool up = true, bool loopback = false) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  if (!ipv4.empty()) i.addresses.push_back(InterfaceAddress{ipv4, 24, true, false});
  return i;
}

// Sources whose readings a test sets between calls; the fake clock moves
// only when told (or by the collector's pause).
struct Host {
  FakeMonoClock mono;
  FakeClock wall;
  CPUCounters cpu;
  // Popped front-first by take, one per read, before the fixed `cpu` reading is served again.
  std::vector<CPUCounters> cpuQueue;  // readings served before `cpu`
  NetworkCounterTable net;
  std::vector<NetworkCounterTable> netQueue;
  DiskCounterTable disk;
  std::vector<DiskCounterTable> diskQueue;
  std::vector<NetInterface> interfaces = {iface("lo", "127.0.0.1", true, true), iface("eth0", "192.0.2.10")};
  NetworkDetailsTable details;
  // The default GPU status has no devices and only a reason text, which the overview test expects
  // as unavailable.
  GPUStatus gpu{{}, "未检测到 nvidia-smi，无法读取 NVIDIA GPU 指标"};
  // netReads counts every network counter read and pauses every call of the collector's sleep;
  // both are atomic because the single-flight test reads them across threads.
  std::atomic<int> netReads{0}, pauses{0};
  // Runs inside each network counter read, before the reading is returned, so a test can hold a
  // collection open.
  std::function<void()> duringNetRead;

  Sources sources() {
    Sources s;
    s.platform = [] {
      PlatformSnapshot p;
      p.LogicalCores = 4;
      return p;
    };
    s.cpu = [this]() -> Result<CPUCounters> { return take(cpuQueue, cpu); };
    s.memory = [] { return Result<MemorySnapshot>(MemorySnapshot{1000, 250, 750, 500, 100, 50, 0, 0}); };
    s.load = [] { return Result<LoadAverage>(LoadAverage{1, 2, 3}); };
    s.networkCounters = [this]() -> Result<NetworkCounterTable> {
      netReads++;
      // The hook is checked on each read, so leaving it empty makes the read return at once.
      if (duringNetRead) duringNetRead();
      return take(netQueue, net);
    };
    s.networkDetails = [this] { return details; };
    s.diskCounters = [this]() -> Result<DiskCounterTable> { return take(diskQueue, disk); };
    s.filesystems = [] { return Result<std::vector<FilesystemRaw>>(fail("none")); };
    s.physicalDisks = [] { return Result<std::vector<PhysicalDiskRaw>>(fail("none")); };
    // Reads the member on each call, so a test that reassigns `interfaces` changes what the next
    // collection sees.
    s.interfaces = [this] { return Result<std::vector<NetInterface>>(interfaces); };
    s.gpu = [this] { return gpu; };
    return s;
  }
  template <class T>
  static T take(std::vector<T>& queue, const T& fallback) {
    if (queue.empty()) return fallback;
    T v = queue.front();
    queue.erase(queue.begin());
    return v;
  }
  CollectorOptions options() {
    CollectorOptions o;
    o.now = wall.fn();
    o.monoNow = mono.fn();
    // The pause never sleeps for real; it advances only the monotonic clock, so wall-clock stamps
    // stay put while rate windows grow.
    o.sleep = [this](std::chrono::milliseconds d) {
      pauses++;
      mono.advance(d);
    };
    o.programVersion = "2.7.122";
    return o;
  }
};

// Idle includes iowait and Total sums all four, e.g. cpuAt(130, 110, 860, 20) gives Idle 880 and
// Total 1120. Both cores get the same counters through the CPUTimes base; only the second gets a
// name.
CPUCounters cpuAt(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0) {
  CPUCounters c;
  c.User = user;
  c.System = system;
  c.Idle = idle + iowait;
  c.IOwait = iowait;
  c.Total = user + system + idle + iowait;
  CoreCounters core;
  // Copies just the CPUTimes part of c into the core, so the per-core figures equal the totals.
  static_cast<CPUTimes&>(core) = c;
  c.PerCore = {core, core};
  c.PerCore[1].Name = "CPU 7";
  return c;
}

TEST(Collector, FirstRatesMeasureOverThePauseLaterOnesSinceTheLastCall) {
  Host h;
  Collector c(h.sources(), h.options());
  // First call: the reading given is the baseline; a second one follows the
  // pause.
  h.cpu = cpuAt(130, 110, 860, 20);  // +30 user, +10 system, +60 idle, +20 iowait of +120
  // Baseline is Total 1000 and Idle 800; the reading after the pause is Total 1120 and Idle 880.
  // The change is 120, with 80 of it idle, so percent is 100 − 80/120·100 ≈ 33.3.
  Json cpu = c.cpuUsage(cpuAt(100, 100, 800), h.mono.now());
  EXPECT_EQ(h.pauses, 1);
  EXPECT_EQ(cpu["available"], true);
  // Idle counts iowait, so the iowait ticks lower the busy percent too.
  EXPECT_DOUBLE_EQ(cpu["percent"].get<double>(), 100.0 - 80.0 / 120 * 100);
  EXPECT_DOUBLE_EQ(cpu["user_percent"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(cpu["iowait_percent"].get<double>(), 20.0 / 120 * 100);
  ASSERT_EQ(cpu["per_core"].size(), 2u);
  EXPECT_EQ(cpu["per_core"][0]["name"], "CPU 0");  // nameless: by position
  EXPECT_EQ(cpu["per_core"][1]["name"], "CPU 7");

  h.net = {{"eth0", {1000 + 12000, 500 + 1200}}};
  Json net = c.networkRate(NetworkCounterTable{{"eth0", {1000, 500}}}, {}, h.mono.now());
  EXPECT_EQ(net["interface"], "eth0");
  // The expected rates divide by 0.12 s, so each pause advances the fake clock by 120 ms; 12000
  // bytes over it give 100000 B/s.
  EXPECT_DOUBLE_EQ(net["rx_speed"].get<double>(), 12000 / 0.12);
  EXPECT_DOUBLE_EQ(net["tx_speed"].get<double>(), 1200 / 0.12);

  h.disk = {{"/dev/sda", {2400, 1200}}};
  Json disk = c.diskRate(DiskCounterTable{{"/dev/sda", {0, 0}}}, h.mono.now());
  EXPECT_DOUBLE_EQ(disk["read_speed"].get<double>(), 2400 / 0.12);
  // One pause each for the cpu, network and disk baselines.
  EXPECT_EQ(h.pauses, 3);

  // Later calls measure since the previous one, without a pause (the
  // network sample is 120 ms older than the disk's: the disk rate paused
  // after it).
  h.mono.advance(2s);
  Json net2 = c.networkRate(NetworkCounterTable{{"eth0", {13000 + 4000, 1700}}}, {}, h.mono.now());
  // The network sample was taken after its own pause, and the disk's pause came later, so its
  // window is 2 s + 0.12 s.
  EXPECT_DOUBLE_EQ(net2["rx_speed"].get<double>(), 4000 / 2.12);
  // A disk that appears adds no change.
  Json disk2 = c.diskRate(DiskCounterTable{{"/dev/sda", {2400 + 1000, 1200}}, {"/dev/sdb", {1 << 30, 1 << 30}}},
                          h.mono.now());
  // Only sda's change counts (1000 over 2 s); sdb has no earlier sample, yet its bytes still enter
  // the read_bytes total.
  EXPECT_DOUBLE_EQ(disk2["read_speed"].get<double>(), 1000 / 2.0);
  EXPECT_DOUBLE_EQ(disk2["read_bytes"].get<double>(), 3400 + (1 << 30));
  Json cpu2 = c.cpuUsage(cpuAt(130, 110, 860, 20), h.mono.now());
  // The reading equals the one stored after the first pause, so every delta is zero and no
  // percentage can be formed.
  EXPECT_EQ(cpu2["available"], false);  // no change of the counters
  EXPECT_EQ(cpu2["reason"], "CPU 采样间隔内没有可用变化");
  EXPECT_TRUE(cpu2["per_core"][1]["percent"].is_null());
  EXPECT_EQ(h.pauses, 3);

  // Ten milliseconds after the previous call: a pause again.
  h.mono.advance(10ms);
  c.networkRate(NetworkCounterTable{{"eth0", {17000, 1700}}}, {}, h.mono.now());
  // The previous call is only 10 ms back, too short a window, so the collector pauses again.
  EXPECT_EQ(h.pauses, 4);
}

TEST(Collector, MetricsAreCachedWithTheirTimeStamp) {
  Host h;
  // The queued reading serves as the baseline and the later `cpu` reading as the sample after the
  // pause.
  h.cpuQueue = {cpuAt(100, 100, 800)};
  h.cpu = cpuAt(130, 110, 860);
  h.net = {{"eth0", {1, 1}}};
  h.disk = {{"/dev/sda", {1, 1}}};
  Collector c(h.sources(), h.options());
  Json m = c.metricsSnapshot();
  EXPECT_EQ(m["cpu"]["available"], true);
  EXPECT_EQ(m["cpu"]["logical_cores"], 4);
  EXPECT_EQ(m["memory"]["total"], 1000);
  // Expected from the memory snapshot whose total is 1000, i.e. 250 of it.
  EXPECT_EQ(m["memory"]["percent"], 25.0);
  EXPECT_EQ(m["load"]["load15"], 3.0);
  EXPECT_EQ(m["network"]["available"], true);
  EXPECT_EQ(m["disks"]["available"], true);
  h.wall.advance(1500ms);
  h.mono.advance(1500ms);
  // 1.5 s later the cached snapshot comes back byte for byte, generated_at included.
  EXPECT_EQ(dumpCompact(c.metricsSnapshot()), dumpCompact(m));
  h.wall.advance(1s);
  h.mono.advance(1s);
  // 2.5 s after the first call the cache is rebuilt, with a new stamp.
  EXPECT_NE(c.metricsSnapshot()["generated_at"], m["generated_at"]);
}

TEST(Collector, CounterResetsStayWithinRange) {
  Host h;
  Collector c(h.sources(), h.options());
  Json first = c.cpuUsage(cpuAt(1000, 1000, 1000), h.mono.now());  // baseline from the same reading
  h.mono.advance(1s);
  // Each counter is below the stored one, so each new value is taken as the whole change: Total
  // 100, Idle 80, busy 20%.
  Json j = c.cpuUsage(cpuAt(10, 10, 80), h.mono.now());  // counters went down: the change is the value
  EXPECT_EQ(j["available"], true);
  EXPECT_DOUBLE_EQ(j["percent"].get<double>(), 20.0);
}

// The reported interface changes: no since-boot figure as a speed, in any
// of the ways it can change.
TEST(Collector, NetworkRateNeverReportsCountersSinceBootAsSpeed) {
  Host h;
  Collector c(h.sources(), h.options());
  auto rate = [&](NetworkCounterTable t) {
    h.mono.advance(1s);
    return c.networkRate(t, {}, h.mono.now());
  };
  h.mono.advance(1s);
  h.net = {{"eth0", {100, 100}}};
  // h.net matches the passed table, so the window over the pause sees no change and the speed is
  // 0, not null.
  Json j = c.networkRate(NetworkCounterTable{{"eth0", {100, 100}}}, {}, h.mono.now());
  EXPECT_EQ(j["rx_speed"], 0.0);

  j = rate({{"eth0", {300, 100}}});
  EXPECT_EQ(j["rx_speed"], 200.0);

  // The active interface goes down and wlan0 (up, IPv4) takes over, with
  // gigabytes since boot on its counters.
  h.interfaces = {iface("lo", "127.0.0.1", true, true), iface("eth0", "", false), iface("wlan0", "192.0.2.20")};
  // wlan0 has no earlier sample of its own, so its since-boot gigabytes show in rx_bytes but give
  // no speed.
  j = rate({{"eth0", {300, 100}}, {"wlan0", {5'000'000'000, 9'000'000'000}}});
  EXPECT_EQ(j["interface"], "wlan0");
  EXPECT_EQ(j["rx_bytes"], 5'000'000'000u);
  EXPECT_TRUE(j["rx_speed"].is_null());
  EXPECT_TRUE(j["tx_speed"].is_null());
  j = rate({{"eth0", {300, 100}}, {"wlan0", {5'000'001'000, 9'000'000'000}}});
  EXPECT_EQ(j["rx_speed"], 1000.0);

  // No interface is active: the first counter entry by name is reported,
  // every time the same, and its first sample is a fresh baseline too.
  h.interfaces = {iface("lo", "127.0.0.1", true, true)};
  // Only loopback is up, so the table is searched by name and ab0 sorts first; wlan0's old sample
  // does not carry over to it.
  NetworkCounterTable t = {{"zz9", {1, 1}}, {"ab0", {7'000'000, 7}}, {"wlan0", {5'000'001'000, 9'000'000'000}}};
  j = rate(t);
  EXPECT_EQ(j["interface"], "ab0");
  EXPECT_TRUE(j["rx_speed"].is_null());
  t["ab0"].RxBytes += 50;
  j = rate(t);
  EXPECT_EQ(j["interface"], "ab0");
  EXPECT_EQ(j["rx_speed"], 50.0);

  // An interface that appears is measured from its first sample on.
  h.interfaces = {iface("eth1", "192.0.2.30")};
  // eth1 becomes the active interface with a new entry; its first sample is only a baseline.
  t["eth1"] = {8'000'000'000, 1};
  j = rate(t);
  EXPECT_EQ(j["interface"], "eth1");
  EXPECT_TRUE(j["rx_speed"].is_null());

  // Counters unreadable: the section says why and the sample stays.
  j = c.networkRate(fail("读取 /proc/net/dev 失败"), {}, h.mono.now());
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["reason"], "读取 /proc/net/dev 失败");
  // An empty table is reported as unavailable with its own reason, not as zero speed.
  j = rate({});
  EXPECT_EQ(j["reason"], "未检测到网络接口计数器");
}

TEST(Collector, EmptyDiskTableKeepsTheEarlierSample) {
  Host h;
  h.disk = {{"/dev/sda", {100, 0}}};
  Collector c(h.sources(), h.options());
  h.mono.advance(1s);
  // This sample at t=1 s is kept through the empty table that follows.
  c.diskRate(DiskCounterTable{{"/dev/sda", {100, 0}}}, h.mono.now());
  h.mono.advance(1s);
  Json j = c.diskRate(DiskCounterTable{}, h.mono.now());
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["reason"], "当前平台未提供磁盘吞吐计数器");
  h.mono.advance(1s);
  j = c.diskRate(DiskCounterTable{{"/dev/sda", {700, 0}}}, h.mono.now());
  // Measured from the t=1 s sample across the empty reading: 600 bytes over 2 s.
  EXPECT_DOUBLE_EQ(j["read_speed"].get<double>(), 600 / 2.0);
}

TEST(Collector, NetworkViewIsSingleFlight) {
  Host h;
  h.net = {{"eth0", {1, 1}}, {"lo", {5, 5}}};
  Collector c(h.sources(), h.options());
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The first collection waits inside its counter read until all ten
  // callers have arrived.
  h.duringNetRead = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  std::vector<std::string> stamps(10);
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; i++)
    callers.emplace_back([&, i] {
      arrived++;
      stamps[size_t(i)] = c.networkSnapshot()["generated_at"].get<std::string>();
    });
  while (arrived < 10) std::this_thread::yield();
  // `arrived` is bumped before each call starts, so the extra wait gives the threads time to reach
  // networkSnapshot.
  std::this_thread::sleep_for(50ms);  // let the callers reach the wait
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  // Ten callers and only two reads, so all but one caller waited for the collection already
  // running.
  EXPECT_EQ(h.netReads, 2);  // one collection: its read and the baseline's second read
  // Every caller got the same result, with the same generated_at stamp.
  for (const auto& s : stamps) EXPECT_EQ(s, stamps[0]);
}

TEST(Collector, NetworkViewRowsAndSummary) {
  Host h;
  // Interface records of a fake host: the addresses are only read back, never dialled.
  h.interfaces = {iface("lo", "127.0.0.1", true, true), iface("docker0", "172.17.0.1"), iface("eth0", "192.0.2.10"),
                  iface("wlan0", "", true)};
  h.interfaces[2].mac = "02:00:00:00:00:01";
  h.interfaces[2].addresses.push_back(InterfaceAddress{"fe80::1", 64, false, true});
  h.interfaces[2].addresses.push_back(InterfaceAddress{"2001:db8::5", 64, false, false});
  // eth0 has a gateway, one DNS server and a 1000 Mbps link; docker0 has a details entry with
  // every field left at its default.
  h.details["eth0"] = NetworkDetails{"192.0.2.1", {"192.0.2.53"}, 1000};
  h.details["docker0"] = NetworkDetails{};
  h.net = {{"eth0", {10, 20}}, {"lo", {1, 1}}};
  Collector c(h.sources(), h.options());
  Json n = c.networkSnapshot();
  auto& rows = n["interfaces"];
  // Rows keep the order of the interface list, not the order of the counter table.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["type"], "回环");
  EXPECT_EQ(rows[0]["loopback"], true);
  EXPECT_EQ(rows[1]["type"], "虚拟 / 桥接");
  EXPECT_EQ(rows[1]["virtual"], true);
  // A details entry with no servers gives null, while a missing entry gives an empty array.
  EXPECT_TRUE(rows[1]["dns"].is_null());   // a details entry without servers
  EXPECT_EQ(rows[3]["dns"], Json::array());  // no details entry
  // wlan0 has no counter entry, so its byte figures are null rather than zero.
  EXPECT_TRUE(rows[3]["rx_bytes"].is_null());
  const Json& eth = rows[2];
  EXPECT_EQ(eth["mac"], "02:00:00:00:00:01");
  EXPECT_EQ(eth["ipv4"], "192.0.2.10");
  // Of the two IPv6 addresses, the expected one is the entry built with the last flag false, not
  // fe80::1.
  EXPECT_EQ(eth["ipv6"], "2001:db8::5");
  // cidr lists every address with its prefix, IPv4 first, in the order added.
  EXPECT_EQ(eth["cidr"], (Json{"192.0.2.10/24", "fe80::1/64", "2001:db8::5/64"}));
  EXPECT_EQ(eth["gateway"], "192.0.2.1");
  EXPECT_EQ(eth["link_speed_mbps"], 1000);
  EXPECT_EQ(eth["rx_bytes"], 10);
  const Json& s = n["summary"];
  // The summary takes eth0, which is up, not loopback and has IPv4, and copies its gateway and
  // DNS.
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["active_interface"], "eth0");
  EXPECT_EQ(s["gateway"], "192.0.2.1");
  EXPECT_EQ(s["dns"], Json{"192.0.2.53"});

  // Only loopback: not connected.
  Host lonely;
  lonely.interfaces = {iface("lo", "127.0.0.1", true, true)};
  lonely.net = {{"lo", {1, 1}}};
  Collector lc(lonely.sources(), lonely.options());
  Json ln = lc.networkSnapshot();
  EXPECT_EQ(ln["summary"]["connected"], false);
  EXPECT_EQ(ln["summary"]["active_interface"], "");
  EXPECT_EQ(ln["summary"]["dns"], Json::array());
}

TEST(Collector, OverviewDefaultsAndGPU) {
  Host h;
  // The overview's metrics need a cpu baseline and a later reading, as in the metrics test.
  h.cpuQueue = {cpuAt(1, 1, 1)};
  h.cpu = cpuAt(2, 2, 2);
  Collector c(h.sources(), h.options());
  Json o = c.overviewSnapshot();
  // The platform snapshot sets no host name, so both name fields fall back to the same default
  // text.
  EXPECT_EQ(o["system"]["hostname"], "未知设备");
  EXPECT_EQ(o["system"]["device_name"], "未知设备");
  EXPECT_EQ(o["system"]["architecture"], "amd64");
  EXPECT_EQ(o["system"]["build_version"], "2.7.122");
  // No boot time is set, so uptime is null rather than zero.
  EXPECT_TRUE(o["system"]["uptime_seconds"].is_null());
  EXPECT_EQ(o["metrics"]["gpu"]["available"], false);
  EXPECT_TRUE(o["metrics"]["gpu"]["devices"].is_null());
  EXPECT_EQ(o["metrics"]["swap"]["reason"], "未检测到 Swap 设备");
  // The hardware section repeats the GPU status from the metrics section.
  EXPECT_EQ(o["hardware"]["gpu"], o["metrics"]["gpu"]);
  EXPECT_EQ(o["unavailable"], (Json{"设备型号", "BIOS / 固件版本", "主板型号", "内存规格", "GPU 监控", "SMART 健康信息"}));
  EXPECT_EQ(o["hardware"]["unavailable"], o["unavailable"]);

  Host g;
  GPUDevice d;
  d.name = "X";
  d.vendor = "NVIDIA";
  d.status = "available";
  d.memoryTotal = 8589934592u;
  // One device and an empty reason: the section is available and carries no reason key at all.
  g.gpu = GPUStatus{{d}, ""};
  Collector gc(g.sources(), g.options());
  Json m = gc.metricsSnapshot();
  EXPECT_EQ(m["gpu"]["available"], true);
  EXPECT_FALSE(m["gpu"].contains("reason"));
  EXPECT_EQ(m["gpu"]["devices"][0]["memory_total"], 8589934592u);
  // The device sets no usage, so the figure is null, while memory_total is passed through
  // unchanged.
  EXPECT_TRUE(m["gpu"]["devices"][0]["usage_percent"].is_null());
}

TEST(Collector, UptimeFromBootTime) {
  Host h;
  Sources s = h.sources();
  WallTime boot = h.wall.now() + 10s;
  // Captures `boot` by reference, so each read of the platform sees the value the test set last.
  s.platform = [&] {
    PlatformSnapshot p;
    p.BootTime = boot;
    return p;
  };
  Collector c(s, h.options());
  // A boot time 10 s in the future is clamped to an uptime of 0.
  EXPECT_EQ(c.overviewSnapshot()["system"]["uptime_seconds"], 0);  // boot time after now
  boot = h.wall.now() - 3600s;
  // Without this, the overview would keep reporting the cached platform facts from the first call.
  c.invalidateHostnameCaches();
  EXPECT_EQ(c.overviewSnapshot()["system"]["uptime_seconds"], 3600);
}

}  // namespace
}  // namespace vorna::system
