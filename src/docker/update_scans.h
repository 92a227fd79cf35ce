// Update scans: the host's images checked in the background, one scan at a
// time, and kept in memory (at most 21) for the Docker window and for plans;
// and the scheduler that starts a scan at the administrator's interval.
//
// Thread-safety: ScanManager's operations each hold its one mutex for their
// whole run and hand out copies; checks run outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "docker/update_check.h"

namespace vorna::docker {

inline constexpr size_t kMaxScanTargets = 60;
inline constexpr int kScanWorkers = 3;
inline constexpr size_t kKeptScans = 20;
inline constexpr std::chrono::minutes kScanDeadline{8};

struct UpdateScan {
  std::string id, state, status, trigger;
  int total = 0, done = 0;
  std::vector<UpdateResult> results;
  std::string error;
  int64_t started_unix = 0, updated_unix = 0, finished_unix = 0;

  bool final() const { return state == "success" || state == "failed" || state == "canceled"; }
  Json toJSON() const;
};

class ScanManager {
 public:
  // Runs on a background task with the scan's context and id.
  using RunFn = std::function<void(const Context& ctx, const std::string& id)>;
  using SpawnFn = std::function<bool(std::function<void()>)>;

  // `parent` is cancelled when the program stops; each scan's context
  // descends from it with its own 8-minute deadline.
  ScanManager(NowFn now, SpawnFn spawn, Context parent);

  // The running scan (reused) or a new one.
  std::pair<UpdateScan, bool> start(const std::string& trigger, RunFn run);
  void update(const std::string& id, const std::function<void(UpdateScan&)>& change);
  void finish(const std::string& id, const std::string& state, const std::string& status);
  std::optional<UpdateScan> get(const std::string& id) const;
  std::optional<UpdateScan> cancel(const std::string& id);
  size_t size() const;

 private:
  struct Entry {
    UpdateScan scan;
    std::optional<Context> ctx;
  };
  void pruneLocked();
  int64_t nowUnix() const { return unixSeconds(now_()); }
  void finishLocked(Entry& e, const std::string& state, const std::string& status);

  NowFn now_;
  SpawnFn spawn_;
  Context parent_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> scans_;
  std::string current_, last_;
  std::atomic<uint64_t> seq_{0};
};

// The scan's run: collect, keep the first 60, check with three workers.
using CollectFn = std::function<EngineResult<std::vector<UpdateTarget>>(const Context&)>;
using CheckFn = std::function<UpdateResult(const Context&, const UpdateTarget&)>;
void runDockerUpdateScan(const Context& ctx, ScanManager& mgr, const std::string& id, const CollectFn& collect,
                         const CheckFn& check);

// The period between scheduled scans: "12", "48", "72", "120", "168" hours;
// every other value ("24" and "never" included) 24 hours.
std::chrono::hours dockerUpdateIntervalDuration(std::string_view interval);

// Gives the time of each tick of the scheduler, blocking until it comes;
// nullopt once `ctx` is done.
class SchedulerTicker {
 public:
  virtual ~SchedulerTicker() = default;
  virtual std::optional<WallTime> next(const Context& ctx) = 0;
};
// Ticks every `period` of the wall clock.
class IntervalTicker final : public SchedulerTicker {
 public:
  IntervalTicker(std::chrono::milliseconds period, NowFn now) : period_(period), now_(std::move(now)) {}
  std::optional<WallTime> next(const Context& ctx) override;

 private:
  std::chrono::milliseconds period_;
  NowFn now_;
};

struct SchedulerHooks {
  NowFn now = systemNow();
  std::function<std::string()> interval;  // the stored setting, normalised
  std::function<void()> startScheduledScan;
};
// Runs until `ctx` ends: the first scan is due 2 minutes after the start,
// then one interval after each scheduled start; "never" looks again every
// minute.
void runDockerUpdateScheduler(const Context& ctx, SchedulerTicker& ticker, const SchedulerHooks& hooks);

}  // namespace vorna::docker
