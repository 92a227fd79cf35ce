// MonitorScheduler: the one sampler behind the desktop monitor widget. Every
// open desktop polls GET /system/monitor; rather than let each poll drive the
// host collectors, the sampler takes a regular sample of the metrics (every
// 3 s while a widget is expanded, 6 s while collapsed), a storage sample every
// 30 s, keeps a 60 s history of at most 128 points, and answers every poll
// with a copy of what it holds. A poll costs one lock and a few copies.
//
// It samples only while someone looks: the first poll starts it (and waits
// for the first regular sample); when no poll came for `idleStop` (60 s) the
// loop parks until the next poll, which again waits for one fresh sample.
// close() (shutdown) ends it for good; later polls answer the last data.
//
// Time comes from the injected clocks. The background loop only waits for
// the instant that step() names; tests call step() themselves with fake
// clocks and never start the loop.
//
// Thread-safety: every public member may be called from any thread. One lock
// guards the state; samples run outside it, guarded by busy flags, so a slow
// collector never blocks a poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "system/records.h"

namespace vorna::system {

// What the sampler reads (the process-wide collector in the program).
struct MonitorCollector {
  std::function<Json()> diskSnapshot;
  std::function<Json()> metricsSnapshot;
  std::function<PlatformSnapshot()> platformSnapshot;
};

struct MonitorOptions {
  NowFn now = systemNow();          // sample times and the times of the answer
  MonoNowFn monoNow = steadyNow();  // schedule, staleness, idleness
  std::chrono::milliseconds expandedInterval{3000}, collapsedInterval{6000};
  std::chrono::milliseconds storageInterval{30000};
  std::chrono::milliseconds idleStop{60000};
  // Starts the sampling loop as a background task (false: it could not be
  // started, e.g. while shutting down). Null: no loop; tests call step().
  std::function<bool(std::function<void(const Context&)>)> startLoop;
};

enum class MonitorViewState { kCollapsed, kExpanded };
MonitorViewState systemMonitorStateFromString(std::string_view s);

class MonitorScheduler {
 public:
  explicit MonitorScheduler(MonitorCollector collector, MonitorOptions opts = {});
  MonitorScheduler(const MonitorScheduler&) = delete;
  MonitorScheduler& operator=(const MonitorScheduler&) = delete;

  // The poll: stores the state, makes sure the sampler runs, answers a copy.
  Json snapshot(std::string_view state);
  // After a host-name change.
  void setHostname(std::string_view name);
  void invalidateHostname();
  // Ends sampling for good (idempotent).
  void close();

  // Takes the samples that are due now; returns the instant of the next one,
  // or nothing when the sampler is parked or closed.
  std::optional<MonoTime> step();
  // The loop body: step(), then wait for the next instant, a poll or the end.
  void run(const Context& ctx);

  void refreshRegular();
  void refreshStorage();
  // Sampling is active (started, not parked, not closed).
  bool sampling() const;

 private:
  std::chrono::milliseconds intervalLocked() const;
  void appendHistoryLocked(WallTime at, const Json& metrics);
  Json currentSnapshot();
  // Starts, or resumes after idleness, with one regular sample (the caller
  // waits for it).
  void activate(MonoTime now);

  MonitorCollector collector_;
  MonitorOptions opts_;

  std::mutex activateMu_;  // serialises activate(); taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, parked_ = false, closed_ = false, loopRunning_ = false;
  MonitorViewState state_ = MonitorViewState::kCollapsed;
  MonoTime lastPoll_{}, regularDue_{}, storageDue_{};

  Json latest_;
  WallTime latestAt_{};
  MonoTime latestMono_{};
  bool haveLatest_ = false;
  std::string hostname_;
  std::optional<int64_t> uptime_;
  struct Point {
    int64_t ms;
    Json json;
  };
  std::vector<Point> history_;
  bool regularBusy_ = false, storageBusy_ = false;

  struct StorageList {
    Json volumes = Json::array();
    WallTime at{};
    MonoTime mono{};
    bool ready = false, available = false;
    std::string reason;
  };
  StorageList storage_, external_;
};

// Pure helpers (exposed for tests).
Json systemMonitorHistoryPointFromMetrics(WallTime at, const Json& metrics);
struct MonitorVolumes {
  Json volumes = Json::array();
  bool available = false;
  std::string reason;
};
MonitorVolumes monitorStorageVolumes(bool external, const Json& disks);
Json monitorStorageVolumeFromDisk(std::string_view label, const Json& disk);
std::optional<int64_t> platformUptime(const std::optional<WallTime>& boot, WallTime now);

}  // namespace vorna::system
