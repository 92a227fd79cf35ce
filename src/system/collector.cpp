/*
 * Builds the JSON views of host status from the Sources readers. buildMetrics runs seven reader
 * tasks on parallel threads, and buildOverview combines the platform snapshot with the metrics,
 * disk and network views. Rates come from cpuUsage, networkRate and diskRate, each keeping the
 * previous counter sample and its time under its own mutex. When that sample is missing or younger
 * than baselineMinAge, the method stores the current reading, sleeps baselinePause and reads
 * again, so even a first call yields a rate. Each snapshot method rebuilds its cache under its
 * mutex when cacheFresh rejects the stored time, and the invalidate methods reset those times.
 */
#include "system/collector.h"

#include <algorithm>
#include <thread>

#include "base/time_format.h"
#include "system/interfaces.h"
#include "system/json_view.h"

namespace vorna::system {

// Each task runs on a std::jthread, which joins in its destructor, so the function returns only
// after every task has finished when threads goes out of scope.
void runParallel(std::vector<std::function<void()>> tasks) {
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());
  for (auto& t : tasks) threads.emplace_back(std::move(t));
}

Collector::Collector(Sources sources, CollectorOptions opts) : sources_(std::move(sources)), opts_(std::move(opts)) {
  // A missing sleep function falls back on a real sleep, so pause() always has something to call.
  if (!opts_.sleep) opts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::string Collector::nowText() const { return formatRFC3339(opts_.now(), TimeZoneForm::kLocal); }

namespace {

// The change of a cumulative counter; a counter that went down was reset.
uint64_t delta(uint64_t prev, uint64_t cur) { return cur < prev ? cur : cur - prev; }

// Callers must pass a non-zero total; cpuShares returns early when the total is zero.
double share(uint64_t part, uint64_t total) {
  return std::clamp(double(part) / double(total) * 100.0, 0.0, 100.0);
}

// changed is false when the total counter did not move, and putShares then writes nulls instead of
// zeros.
struct Shares {
  bool changed = false;
  double percent = 0, user = 0, system = 0, idle = 0, iowait = 0;
};

Shares cpuShares(const CPUTimes& prev, const CPUTimes& cur) {
  Shares s;
  uint64_t total = delta(prev.Total, cur.Total);
  if (total == 0) return s;
  s.changed = true;
  s.idle = share(delta(prev.Idle, cur.Idle), total);
  s.user = share(delta(prev.User, cur.User), total);
  s.system = share(delta(prev.System, cur.System), total);
  s.iowait = share(delta(prev.IOwait, cur.IOwait), total);
  // Busy share is 100 minus idle: 1000 total ticks with 250 idle give 75.
  s.percent = std::clamp(100.0 - s.idle, 0.0, 100.0);
  return s;
}

void putShares(Json& j, const Shares& s) {
  j["percent"] = s.changed ? Json(s.percent) : Json(nullptr);
  j["user_percent"] = s.changed ? Json(s.user) : Json(nullptr);
  j["system_percent"] = s.changed ? Json(s.system) : Json(nullptr);
  j["idle_percent"] = s.changed ? Json(s.idle) : Json(nullptr);
  j["iowait_percent"] = s.changed ? Json(s.iowait) : Json(nullptr);
}

// Builds the shape of a CPU section with every figure null or zero, so a failed read keeps the
// same members as a good one.
Json cpuSection(bool available, const std::string& reason) {
  Json j = section(available, reason);
  putShares(j, Shares{});
  j["temperature_c"] = nullptr;
  j["frequency_mhz"] = nullptr;
  j["logical_cores"] = 0;
  j["per_core"] = nullptr;
  return j;
}

Json networkRateSection(bool available, const std::string& reason) {
  Json j = section(available, reason);
  j["interface"] = "";
  j["rx_bytes"] = nullptr;
  j["tx_bytes"] = nullptr;
  j["rx_speed"] = nullptr;
  j["tx_speed"] = nullptr;
  j["link_speed_mbps"] = nullptr;
  return j;
}

Json diskRateSection(bool available, const std::string& reason) {
  Json j = section(available, reason);
  j["read_bytes"] = nullptr;
  j["write_bytes"] = nullptr;
  j["read_speed"] = nullptr;
  j["write_speed"] = nullptr;
  return j;
}

// A zero or negative interval becomes 1 ms, so the rate divisions never divide by zero.
double seconds(MonoTime from, MonoTime to) {
  double s = std::chrono::duration<double>(to - from).count();
  return s > 0 ? s : 1e-3;
}

}  // namespace

bool Collector::needsBaseline(MonoTime prevAt, MonoTime at) const {
  // A default MonoTime marks "never sampled"; with the default options, a sample 30 ms old is too
  // recent and one 60 ms old is used.
  return prevAt == MonoTime{} || at - prevAt < opts_.baselineMinAge;
}

void Collector::pause() const { opts_.sleep(opts_.baselinePause); }

Json Collector::cpuUsage(const CPUCounters& current, MonoTime at) {
  std::lock_guard lock(cpuMu_);
  CPUCounters cur = current;
  MonoTime t = at;
  // The baseline path reads sources_.cpu() again while cpuMu_ is held, so concurrent callers wait
  // for the pause.
  if (!lastCPU_ || needsBaseline(lastCPUAt_, at)) {
    lastCPU_ = cur;
    lastCPUAt_ = at;
    pause();
    auto again = sources_.cpu();
    if (!again) return cpuSection(false, again.error().message());
    cur = std::move(*again);
    t = opts_.monoNow();
  }
  const CPUCounters& prev = *lastCPU_;
  Shares s = cpuShares(prev, cur);
  Json j = s.changed ? section(true, "") : section(false, "CPU 采样间隔内没有可用变化");
  putShares(j, s);
  j["temperature_c"] = nullptr;
  j["frequency_mhz"] = nullptr;
  j["logical_cores"] = 0;
  Json cores = Json::array();
  for (size_t i = 0; i < cur.PerCore.size(); i++) {
    const CoreCounters& c = cur.PerCore[i];
    // A core missing from the previous sample is compared with zero counters, so its shares cover
    // everything since boot.
    CPUTimes before = i < prev.PerCore.size() ? static_cast<const CPUTimes&>(prev.PerCore[i]) : CPUTimes{};
    Json core = Json::object();
    core["index"] = i;
    core["name"] = c.Name.empty() ? "CPU " + std::to_string(i) : c.Name;
    putShares(core, cpuShares(before, c));
    cores.push_back(std::move(core));
  }
  j["per_core"] = std::move(cores);
  // The newer sample and its time become the baseline for the next call.
  lastCPU_ = std::move(cur);
  lastCPUAt_ = t;
  return j;
}

Json Collector::networkRate(const Result<NetworkCounterTable>& current, const NetworkDetailsTable& details, MonoTime at) {
  if (!current) return networkRateSection(false, current.error().message());
  std::lock_guard lock(networkMu_);
  NetworkCounterTable cur = *current;
  MonoTime t = at;
  // Unlike cpuUsage, only the time decides here; an empty lastNetwork_ with a recent time just
  // leaves rx_speed and tx_speed null.
  if (needsBaseline(lastNetAt_, at)) {
    lastNetwork_ = cur;
    lastNetAt_ = at;
    pause();
    auto again = sources_.networkCounters();
    if (!again) return networkRateSection(false, again.error().message());
    cur = std::move(*again);
    t = opts_.monoNow();
  }
  std::string name;
  if (auto list = sources_.interfaces()) name = activeNetworkInterface(*list);
  // Without counters for the active interface the report falls back on the
  // first interface by name, so that polls keep reporting the same one.
  if (!cur.count(name)) name = cur.empty() ? "" : cur.begin()->first;
  Json j;
  if (name.empty()) {
    j = networkRateSection(false, "未检测到网络接口计数器");
  } else {
    const NetworkCounters& now = cur.at(name);
    j = section(true, "");
    j["interface"] = name;
    j["rx_bytes"] = now.RxBytes;
    j["tx_bytes"] = now.TxBytes;
    // An interface that was not measured before, or that takes over from
    // another one, starts a fresh baseline: its counters since boot are no
    // speed.
    auto prev = lastNetwork_.find(name);
    // A previous entry counts only if the last report was for the same interface or nothing was
    // reported yet, so switching from eth0 to wlan0 gives null speeds for one poll.
    bool comparable = prev != lastNetwork_.end() && (lastNetInterface_.empty() || lastNetInterface_ == name);
    if (comparable) {
      double secs = seconds(lastNetAt_, t);
      j["rx_speed"] = double(delta(prev->second.RxBytes, now.RxBytes)) / secs;
      j["tx_speed"] = double(delta(prev->second.TxBytes, now.TxBytes)) / secs;
    } else {
      j["rx_speed"] = nullptr;
      j["tx_speed"] = nullptr;
    }
    auto d = details.find(name);
    j["link_speed_mbps"] = d != details.end() ? optJson(d->second.LinkSpeedMbps) : Json(nullptr);
  }
  // The table, time and interface are stored even when no interface was found, so the next call
  // measures from this poll.
  lastNetwork_ = std::move(cur);
  lastNetAt_ = t;
  lastNetInterface_ = name;
  return j;
}

Json Collector::diskRate(const Result<DiskCounterTable>& current, MonoTime at) {
  if (!current) return diskRateSection(false, current.error().message());
  // An empty table is treated as unavailable on this platform, not as zero throughput.
  if (current->empty()) return diskRateSection(false, "当前平台未提供磁盘吞吐计数器");
  std::lock_guard lock(diskMu_);
  DiskCounterTable cur = *current;
  MonoTime t = at;
  if (needsBaseline(lastDiskAt_, at)) {
    lastDisk_ = cur;
    lastDiskAt_ = at;
    pause();
    auto again = sources_.diskCounters();
    if (!again) return diskRateSection(false, again.error().message());
    if (again->empty()) return diskRateSection(false, "当前平台未提供磁盘吞吐计数器");
    cur = std::move(*again);
    t = opts_.monoNow();
  }
  uint64_t read = 0, write = 0, prevRead = 0, prevWrite = 0;
  // Speeds come from the sums over all devices; a device new since the last sample is compared
  // with itself and adds nothing to the change.
  for (const auto& [dev, c] : cur) {
    read += c.ReadBytes;
    write += c.WriteBytes;
    auto p = lastDisk_.find(dev);
    const DiskCounters& before = p != lastDisk_.end() ? p->second : c;
    prevRead += before.ReadBytes;
    prevWrite += before.WriteBytes;
  }
  double secs = seconds(lastDiskAt_, t);
  Json j = section(true, "");
  j["read_bytes"] = read;
  j["write_bytes"] = write;
  // delta over the sums treats a drop as a reset: prevRead 500 and read 300 give 300 bytes in the
  // interval.
  j["read_speed"] = double(delta(prevRead, read)) / secs;
  j["write_speed"] = double(delta(prevWrite, write)) / secs;
  lastDisk_ = std::move(cur);
  lastDiskAt_ = t;
  return j;
}

PlatformSnapshot Collector::platformSnapshot() {
  std::lock_guard lock(staticMu_);
  // Returns the cached copy while cacheFresh accepts its age against platformTTL; otherwise it
  // reads the platform again under staticMu_, so concurrent callers share one read.
  if (cacheFresh(staticAt_, opts_.monoNow(), opts_.platformTTL)) return static_;
  static_ = sources_.platform();
  staticAt_ = opts_.monoNow();
  return static_;
}

GPUStatus Collector::gpuSnapshot() {
  std::lock_guard lock(gpuMu_);
  if (cacheFresh(gpuAt_, opts_.monoNow(), opts_.gpuTTL)) return gpu_;
  gpu_ = sources_.gpu();
  gpuAt_ = opts_.monoNow();
  return gpu_;
}

NetworkDetailsTable Collector::networkDetailsSnapshot() {
  std::lock_guard lock(networkDetailsMu_);
  // The details are refreshed only when stale, and a copy is returned in both cases.
  if (!cacheFresh(networkDetailsAt_, opts_.monoNow(), opts_.detailsTTL)) {
    networkDetails_ = sources_.networkDetails();
    networkDetailsAt_ = opts_.monoNow();
  }
  return networkDetails_;
}

Json Collector::metricsSnapshot() {
  std::lock_guard lock(metricsMu_);
  // The rebuild runs with metricsMu_ held, so callers arriving during a rebuild wait and then get
  // the new cache.
  if (cacheFresh(metricsCacheAt_, opts_.monoNow(), opts_.metricsTTL)) return metricsCache_;
  metricsCache_ = buildMetrics();
  metricsCacheAt_ = opts_.monoNow();
  return metricsCache_;
}

namespace {

Json memoryView(const Result<MemorySnapshot>& m) {
  Json j;
  // Every key is first set to null, so a missing snapshot still yields the full set of members.
  auto put = [&](std::optional<MemorySnapshot> v) {
    for (const char* k : {"total", "used", "available_size", "free", "cached", "buffers", "percent"}) j[k] = nullptr;
    if (!v) return;
    j["total"] = v->total;
    j["used"] = v->used;
    j["available_size"] = v->available;
    j["free"] = v->free;
    j["cached"] = v->cached;
    j["buffers"] = v->buffers;
    j["percent"] = std::clamp(double(v->used) / double(v->total) * 100.0, 0.0, 100.0);
  };
  if (!m) {
    j = section(false, m.error().message());
    put(std::nullopt);
  } else if (m->total == 0) {
    j = section(false, "系统未提供内存容量信息");
    put(std::nullopt);
  } else {
    j = section(true, "");
    put(*m);
  }
  return j;
}

Json swapView(const Result<MemorySnapshot>& m) {
  Json j;
  auto nulls = [&] {
    for (const char* k : {"total", "used", "free", "percent"}) j[k] = nullptr;
  };
  if (!m) {
    j = section(false, m.error().message());
    nulls();
  } else if (m->swapTotal == 0) {
    j = section(false, "未检测到 Swap 设备");
    nulls();
  } else {
    j = section(true, "");
    j["total"] = m->swapTotal;
    j["used"] = m->swapUsed;
    // Used beyond total is clamped to zero free instead of wrapping the unsigned subtraction.
    j["free"] = m->swapUsed < m->swapTotal ? m->swapTotal - m->swapUsed : 0;
    j["percent"] = std::clamp(double(m->swapUsed) / double(m->swapTotal) * 100.0, 0.0, 100.0);
  }
  return j;
}

Json loadView(const Result<LoadAverage>& l) {
  Json j = l ? section(true, "") : section(false, l.error().message());
  j["load1"] = l ? Json(l->load1) : Json(nullptr);
  j["load5"] = l ? Json(l->load5) : Json(nullptr);
  j["load15"] = l ? Json(l->load15) : Json(nullptr);
  return j;
}

Json gpuDeviceView(const GPUDevice& d) {
  Json j = Json::object();
  j["name"] = d.name;
  if (!d.vendor.empty()) j["vendor"] = d.vendor;
  j["status"] = d.status;
  j["usage_percent"] = optJson(d.usagePercent);
  j["temperature_c"] = optJson(d.temperatureC);
  j["memory_total"] = optJson(d.memoryTotal);
  j["memory_used"] = optJson(d.memoryUsed);
  j["memory_free"] = optJson(d.memoryFree);
  j["frequency_mhz"] = optJson(d.frequencyMHz);
  j["power_watts"] = optJson(d.powerWatts);
  if (!d.reason.empty()) j["reason"] = d.reason;
  return j;
}

}  // namespace

Json Collector::buildMetrics() {
  std::string generated = nowText();
  // One time stamp is shared by all rate tasks in this build, so each rate measures against the
  // same instant.
  MonoTime at = opts_.monoNow();
  Json cpu, memory, swap, load, network, disks;
  GPUStatus gpu;
  PlatformSnapshot platform;
  runParallel({
      [&] {
        auto counters = sources_.cpu();
        // A failed read gives an unavailable section without touching the stored CPU baseline.
        cpu = counters ? cpuUsage(*counters, at) : cpuSection(false, counters.error().message());
      },
      [&] {
        auto m = sources_.memory();
        memory = memoryView(m);
        swap = swapView(m);
      },
      [&] { load = loadView(sources_.load()); },
      [&] {
        auto counters = sources_.networkCounters();
        network = networkRate(counters, networkDetailsSnapshot(), at);
      },
      [&] { disks = diskRate(sources_.diskCounters(), at); },
      [&] { gpu = gpuSnapshot(); },
      [&] { platform = platformSnapshot(); },
  });
  // The CPU placeholders that cpuUsage writes are filled in from the platform snapshot after all
  // tasks have joined.
  cpu["logical_cores"] = platform.LogicalCores;
  cpu["temperature_c"] = optJson(platform.TemperatureC);
  cpu["frequency_mhz"] = optJson(platform.CPUFrequencyMHz);

  // The GPU section is available only when at least one device was found; otherwise the GPU status
  // reason is shown and devices is null.
  Json g = section(!gpu.devices.empty(), gpu.devices.empty() ? gpu.reason : "");
  if (gpu.devices.empty()) {
    g["devices"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& d : gpu.devices) list.push_back(gpuDeviceView(d));
    g["devices"] = std::move(list);
  }

  Json j = Json::object();
  j["generated_at"] = generated;
  j["cpu"] = std::move(cpu);
  j["memory"] = std::move(memory);
  j["swap"] = std::move(swap);
  j["load"] = std::move(load);
  j["network"] = std::move(network);
  j["disks"] = std::move(disks);
  j["gpu"] = std::move(g);
  return j;
}

Json Collector::overviewSnapshot() {
  std::lock_guard lock(overviewMu_);
  // metricsSnapshot is called while overviewMu_ is held, which fixes the lock order overview
  // before metrics.
  if (cacheFresh(overviewCacheAt_, opts_.monoNow(), opts_.overviewTTL)) return overviewCache_;
  overviewCache_ = buildOverview();
  overviewCacheAt_ = opts_.monoNow();
  return overviewCache_;
}

Json Collector::buildOverview() {
  PlatformSnapshot p;
  Json metrics, disks, network;
  // platformSnapshot and metricsSnapshot can both reach staticMu_ at once; that mutex serialises
  // them, so a stale platform cache is read only once.
  runParallel({
      [&] { p = platformSnapshot(); },
      [&] { metrics = metricsSnapshot(); },
      [&] { disks = diskSnapshot(); },
      [&] { network = networkSnapshot(); },
  });
  WallTime now = opts_.now();
  std::string nowText = formatRFC3339(now, TimeZoneForm::kLocal);
  std::string hostname = p.Hostname.empty() ? "未知设备" : p.Hostname;
  // The device name falls back on the host name, then on the fixed unknown-device text.
  std::string deviceName = !p.DeviceName.empty() ? p.DeviceName : !p.Hostname.empty() ? p.Hostname : "未知设备";
  std::string arch = p.Architecture.empty() ? "amd64" : p.Architecture;
  // A missing or zero core count falls back on std::thread::hardware_concurrency, which may itself
  // report 0, so it is kept at least 1.
  int logical = p.LogicalCores >= 1 ? p.LogicalCores : int(std::max(1u, std::thread::hardware_concurrency()));

  Json sys = Json::object();
  sys["hostname"] = hostname;
  sys["device_name"] = deviceName;
  if (!p.DeviceModel.empty()) sys["device_model"] = p.DeviceModel;
  sys["os_name"] = p.OSName.empty() ? "linux" : p.OSName;
  sys["os_version"] = p.OSVersion;
  sys["kernel_version"] = p.KernelVersion;
  sys["architecture"] = arch;
  sys["build_version"] = opts_.programVersion;
  if (p.BootTime) {
    sys["boot_time"] = formatRFC3339(*p.BootTime, TimeZoneForm::kLocal);
    auto up = std::chrono::duration_cast<std::chrono::seconds>(now - *p.BootTime).count();
    // A boot time later than now would give negative uptime, so it is reported as 0.
    sys["uptime_seconds"] = up > 0 ? uint64_t(up) : uint64_t(0);
  } else {
    sys["boot_time"] = nullptr;
    sys["uptime_seconds"] = nullptr;
  }
  sys["current_time"] = nowText;
  sys["status"] = "running";
  if (!p.CPUModel.empty()) sys["cpu_model"] = p.CPUModel;
  sys["logical_cores"] = logical;
  sys["memory_total"] = optJson(p.MemoryTotal);

  // Lists each hardware detail the platform left empty and each monitor whose section reports
  // available as false or missing.
  Json unavailable = Json::array();
  if (p.DeviceModel.empty()) unavailable.push_back("设备型号");
  if (p.BIOSVersion.empty()) unavailable.push_back("BIOS / 固件版本");
  if (p.BoardModel.empty()) unavailable.push_back("主板型号");
  if (p.MemoryType.empty()) unavailable.push_back("内存规格");
  if (!metrics["cpu"].value("available", false)) unavailable.push_back("CPU 监控");
  if (!metrics["memory"].value("available", false)) unavailable.push_back("内存监控");
  if (!metrics["gpu"].value("available", false)) unavailable.push_back("GPU 监控");
  if (!disks["smart"].value("available", false)) unavailable.push_back("SMART 健康信息");

  Json cpu = Json::object();
  cpu["model"] = p.CPUModel;
  if (!p.CPUVendor.empty()) cpu["vendor"] = p.CPUVendor;
  cpu["architecture"] = arch;
  cpu["physical_cores"] = optJson(p.PhysicalCores);
  cpu["logical_cores"] = logical;
  cpu["frequency_mhz"] = optJson(p.CPUFrequencyMHz);
  Json memory = Json::object();
  memory["total"] = optJson(p.MemoryTotal);
  if (!p.MemoryType.empty()) memory["type"] = p.MemoryType;

  Json hw = Json::object();
  if (!p.DeviceModel.empty()) hw["device_model"] = p.DeviceModel;
  if (!p.BoardModel.empty()) hw["board_model"] = p.BoardModel;
  if (!p.BIOSVersion.empty()) hw["bios_version"] = p.BIOSVersion;
  hw["cpu"] = std::move(cpu);
  hw["memory"] = std::move(memory);
  hw["gpu"] = metrics["gpu"];
  hw["temperature_c"] = optJson(p.TemperatureC);
  hw["unavailable"] = unavailable;

  Json j = Json::object();
  j["generated_at"] = nowText;
  j["system"] = std::move(sys);
  j["hardware"] = std::move(hw);
  j["metrics"] = std::move(metrics);
  j["disk_summary"] = disks["summary"];
  j["network_summary"] = network["summary"];
  j["unavailable"] = std::move(unavailable);
  return j;
}

void Collector::invalidateHostnameCaches() {
  {
    std::lock_guard lock(staticMu_);
    // Clears both the platform value and its stamp, then the overview stamp; the two locks are
    // taken one after the other, never nested.
    static_ = {};
    staticAt_ = {};
  }
  std::lock_guard lock(overviewMu_);
  overviewCacheAt_ = {};
}

void Collector::invalidateSwapCaches() {
  {
    // Only the stamps are reset, so the cached JSON stays until the next snapshot rebuilds it.
    std::lock_guard lock(overviewMu_);
    overviewCacheAt_ = {};
  }
  std::lock_guard lock(metricsMu_);
  metricsCacheAt_ = {};
}

}  // namespace vorna::system
