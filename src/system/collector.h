// Collector: the one process-wide gatherer of host status. It turns the raw
// readings of its Sources into the views the system window and the desktop
// monitor show, keeps one short-lived cache per view, samples independent
// sources in parallel, and computes CPU, network and disk rates from the
// change between two counter samples. A figure that cannot be read is null
// with the section's `available` false and a `reason`; no view ever fails.
//
// Thread-safety: every public operation may be called from any thread. Each
// cache has its own mutex held during its rebuild, so concurrent callers of
// one view wait for one build; the network view is single-flight without
// holding its mutex across the readers. Lock order: overview → metrics →
// {cpu, network, disk, gpu, platform, details}; disk view → disk rate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "system/records.h"

namespace vorna::system {

// Where the figures come from (the Linux readers in the program; fakes in
// tests). Every member must be set.
struct Sources {
  std::function<PlatformSnapshot()> platform;
  std::function<Result<CPUCounters>()> cpu;
  std::function<Result<MemorySnapshot>()> memory;
  std::function<Result<LoadAverage>()> load;
  std::function<Result<NetworkCounterTable>()> networkCounters;
  std::function<NetworkDetailsTable()> networkDetails;
  std::function<Result<DiskCounterTable>()> diskCounters;
  std::function<Result<std::vector<FilesystemRaw>>()> filesystems;
  std::function<Result<std::vector<PhysicalDiskRaw>>()> physicalDisks;
  std::function<Result<std::vector<NetInterface>>()> interfaces;
  std::function<GPUStatus()> gpu;
};

struct CollectorOptions {
  NowFn now = systemNow();          // the times the views show
  MonoNowFn monoNow = steadyNow();  // cache ages and rate intervals
  // The pause before a second counter sample (tests advance a fake clock).
  std::function<void(std::chrono::milliseconds)> sleep;
  std::string programVersion;
  std::chrono::milliseconds overviewTTL{2000}, metricsTTL{2000}, platformTTL{60000}, gpuTTL{5000};
  std::chrono::milliseconds diskTTL{10000}, networkTTL{3000}, detailsTTL{300000};
  std::chrono::milliseconds baselinePause{120}, baselineMinAge{50};
};

class Collector {
 public:
  Collector(Sources sources, CollectorOptions opts = {});

  Json overviewSnapshot();
  Json metricsSnapshot();
  PlatformSnapshot platformSnapshot();
  GPUStatus gpuSnapshot();
  Json diskSnapshot();
  Json networkSnapshot();
  NetworkDetailsTable networkDetailsSnapshot();
  // The memory reader as the process list uses it.
  Result<MemorySnapshot> readMemorySnapshot() { return sources_.memory(); }

  // After a host-name change: the platform snapshot and the overview.
  void invalidateHostnameCaches();
  // After a swap change: the overview and the metrics.
  void invalidateSwapCaches();

  // The three rates (also used by the views); each advances its own shared
  // previous sample.
  Json cpuUsage(const CPUCounters& current, MonoTime at);
  Json networkRate(const Result<NetworkCounterTable>& current, const NetworkDetailsTable& details, MonoTime at);
  Json diskRate(const Result<DiskCounterTable>& current, MonoTime at);

  // The time text of the views (RFC 3339, whole seconds, local zone).
  std::string nowText() const;

 private:
  Json buildOverview();
  Json buildMetrics();
  Json buildDisks();
  Json buildNetwork();
  // Whether `prev` is too recent (or missing) to measure against.
  bool needsBaseline(MonoTime prevAt, MonoTime at) const;
  void pause() const;

  Sources sources_;
  CollectorOptions opts_;

  std::mutex cpuMu_;
  std::optional<CPUCounters> lastCPU_;
  MonoTime lastCPUAt_{};

  std::mutex networkMu_;
  NetworkCounterTable lastNetwork_;
  MonoTime lastNetAt_{};
  std::string lastNetInterface_;  // the interface the last rate reported

  std::mutex diskMu_;
  DiskCounterTable lastDisk_;
  MonoTime lastDiskAt_{};

  std::mutex staticMu_;
  PlatformSnapshot static_;
  MonoTime staticAt_{};

  std::mutex gpuMu_;
  GPUStatus gpu_;
  MonoTime gpuAt_{};

  std::mutex overviewMu_;
  Json overviewCache_;
  MonoTime overviewCacheAt_{};

  std::mutex metricsMu_;
  Json metricsCache_;
  MonoTime metricsCacheAt_{};

  std::mutex diskCacheMu_;
  Json diskCache_;
  MonoTime diskCacheAt_{};

  std::mutex networkCacheMu_;
  std::condition_variable networkDone_;
  Json networkCache_;
  MonoTime networkCacheAt_{};
  bool networkLoading_ = false;
  uint64_t networkGeneration_ = 0;

  std::mutex networkDetailsMu_;
  NetworkDetailsTable networkDetails_;
  MonoTime networkDetailsAt_{};
};

// Runs the tasks on threads of their own and returns when all have ended.
void runParallel(std::vector<std::function<void()>> tasks);

}  // namespace vorna::system
