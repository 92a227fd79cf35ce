/*
 * Tracks background image-update scans and runs them. ScanManager::start creates a "waiting" scan,
 * marks it current and hands a RunFn to the spawn function. runDockerUpdateScan then sets it to
 * "scanning", collects targets, checks them on worker threads, records each result through update
 * and ends with finish. finishLocked clears current_ and sets last_, so a lookup with an empty id
 * falls back to the most recently finished scan. runDockerUpdateScheduler decides separately when
 * a scheduled scan is due.
 */
#include "docker/update_scans.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "docker/config_records.h"
#include "docker/errors.h"

namespace vorna::docker {

// results is always an array, holding default entries for slots not yet checked.
Json UpdateScan::toJSON() const {
  Json j = Json::object();
  j["id"] = id;
  j["state"] = state;
  j["status"] = status;
  if (!trigger.empty()) j["trigger"] = trigger;
  j["total"] = total;
  j["done"] = done;
  Json rs = Json::array();
  for (const auto& r : results) rs.push_back(r.toJSON());
  j["results"] = rs;
  if (!error.empty()) j["error"] = error;
  j["started_unix"] = started_unix;
  j["updated_unix"] = updated_unix;
  if (finished_unix != 0) j["finished_unix"] = finished_unix;
  return j;
}

ScanManager::ScanManager(NowFn now, SpawnFn spawn, Context parent)
    : now_(std::move(now)), spawn_(std::move(spawn)), parent_(std::move(parent)) {}

// While an unfinished scan is current, that scan is returned with true and nothing new starts.
// spawn_ is called with mu_ held, so it must hand the task to another thread, since the run calls
// update, which locks mu_. If spawn_ reports failure, the scan is finished as failed under the
// same lock and that state is returned.
std::pair<UpdateScan, bool> ScanManager::start(const std::string& trigger, RunFn run) {
  std::lock_guard lk(mu_);
  pruneLocked();
  if (!current_.empty()) {
    auto it = scans_.find(current_);
    if (it != scans_.end() && !it->second.scan.final()) return {it->second.scan, true};
  }
  WallTime now = now_();
  uint64_t n = ++seq_;
  Entry e;
  e.scan.id = fmt::format("scan-{}-{}",
                          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), n);
  e.scan.state = "waiting";
  e.scan.status = "等待检测";
  e.scan.trigger = trigger;
  e.scan.started_unix = e.scan.updated_unix = unixSeconds(now);
  Context ctx = parent_.withTimeout(kScanDeadline);
  e.ctx = ctx;
  std::string id = e.scan.id;
  UpdateScan copy = e.scan;
  scans_.emplace(id, std::move(e));
  current_ = id;
  bool started = spawn_([run = std::move(run), ctx, id] { run(ctx, id); });
  if (!started) {
    auto& stored = scans_.at(id);
    finishLocked(stored, "failed", "检测任务无法启动");
    copy = stored.scan;
  }
  return {copy, false};
}

// Final scans are not changed, so results from workers that finish after a cancel are dropped.
void ScanManager::update(const std::string& id, const std::function<void(UpdateScan&)>& change) {
  std::lock_guard lk(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end() || it->second.scan.final()) return;
  change(it->second.scan);
  it->second.scan.updated_unix = nowUnix();
}

// Does nothing on a final scan. Cancelling the context makes workers stop at their next ctx.done()
// check.
void ScanManager::finishLocked(Entry& e, const std::string& state, const std::string& status) {
  if (e.scan.final()) return;
  e.scan.state = state;
  e.scan.status = status;
  e.scan.finished_unix = e.scan.updated_unix = nowUnix();
  if (e.ctx) e.ctx->cancel();
  e.ctx.reset();
  last_ = e.scan.id;
  if (current_ == e.scan.id) current_.clear();
}

void ScanManager::finish(const std::string& id, const std::string& state, const std::string& status) {
  std::lock_guard lk(mu_);
  auto it = scans_.find(id);
  if (it != scans_.end()) finishLocked(it->second, state, status);
}

// An empty id means the current scan, else the last finished one, so a running scan hides an
// earlier finished one.
std::optional<UpdateScan> ScanManager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  std::string key = id;
  if (key.empty()) key = !current_.empty() ? current_ : last_;
  if (key.empty()) return std::nullopt;
  auto it = scans_.find(key);
  if (it == scans_.end()) return std::nullopt;
  return it->second.scan;
}

// An empty id cancels nothing, even while a scan is running. A final scan is returned unchanged
// because finishLocked is a no-op for it.
std::optional<UpdateScan> ScanManager::cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = id.empty() ? scans_.end() : scans_.find(id);
  if (it == scans_.end()) {
    // An id that names no kept scan cancels nothing.
    return std::nullopt;
  }
  finishLocked(it->second, "canceled", "检测已取消");
  return it->second.scan;
}

size_t ScanManager::size() const {
  std::lock_guard lk(mu_);
  return scans_.size();
}

// current_ and last_ are never pruned. The rest go in order of oldest updated_unix until at most
// kKeptScans remain.
void ScanManager::pruneLocked() {
  if (scans_.size() <= kKeptScans) return;
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [id, e] : scans_)
    if (id != current_ && id != last_) order.emplace_back(e.scan.updated_unix, id);
  std::sort(order.begin(), order.end());
  for (const auto& [t, id] : order) {
    if (scans_.size() <= kKeptScans) break;
    scans_.erase(id);
  }
}

void runDockerUpdateScan(const Context& ctx, ScanManager& mgr, const std::string& id, const CollectFn& collect,
                         const CheckFn& check) {
  mgr.update(id, [](UpdateScan& s) {
    s.state = "scanning";
    s.status = "正在读取本地镜像与 Compose 项目";
  });
  // The collect and check callbacks run without the manager's lock, and only recording takes it.
  auto targets = collect(ctx);
  if (!targets) {
    std::string why = dockerOperationError(targets.error(), "读取 Docker 镜像列表", "");
    mgr.update(id, [&](UpdateScan& s) { s.error = why; });
    mgr.finish(id, "failed", "读取本地镜像失败");
    return;
  }
  // Keeps the first 60 targets in collection order and drops the rest.
  if (targets->size() > kMaxScanTargets) targets->resize(kMaxScanTargets);
  const int n = int(targets->size());
  mgr.update(id, [&](UpdateScan& s) {
    s.total = n;
    // Results are sized before any check, so each worker writes only its own slot by index. Slots
    // left unchecked after a cancel keep a default UpdateResult.
    s.results.assign(size_t(n), UpdateResult{});
    s.status = fmt::format("正在检测 {} 个镜像", n);
  });
  if (n == 0) {
    mgr.finish(id, "success", "没有可检测的镜像");
    return;
  }
  // fetch_add gives each index to exactly one worker, and workers stop once the counter passes n
  // or the context ends.
  std::atomic<int> nextIndex{0};
  auto worker = [&] {
    for (;;) {
      if (ctx.done()) return;
      int i = nextIndex.fetch_add(1);
      if (i >= n) return;
      UpdateResult r = check(ctx, (*targets)[size_t(i)]);
      mgr.update(id, [&](UpdateScan& s) {
        s.results[size_t(i)] = std::move(r);
        s.done++;
        s.status = fmt::format("正在检测 {}/{} 个镜像", s.done, s.total);
      });
    }
  };
  {
    // min(n, 3) threads are started, so n = 2 gives two. The jthreads join when this block ends,
    // which keeps the by-reference captures valid and makes finish run only after every worker has
    // returned.
    std::vector<std::jthread> workers;
    for (int w = 0; w < std::min(n, kScanWorkers); w++) workers.emplace_back(worker);
  }
  // A done context, whether from cancel or the 8-minute deadline, ends as canceled. If cancel
  // already finished the scan, this finish is a no-op.
  if (ctx.done()) mgr.finish(id, "canceled", "检测已取消");
  else mgr.finish(id, "success", fmt::format("检测完成，共 {} 个镜像", n));
}

// The value is normalised first. "12", "48", "72", "120" and "168" map to their hours, and
// anything else, including "24" and "never", gives 24 hours.
std::chrono::hours dockerUpdateIntervalDuration(std::string_view interval) {
  std::string v = normalizeDockerUpdateInterval(interval);
  for (int h : {12, 48, 72, 120, 168})
    if (v == std::to_string(h)) return std::chrono::hours(h);
  return std::chrono::hours(24);
}

std::optional<WallTime> IntervalTicker::next(const Context& ctx) {
  // waitFor returns true once ctx is done, which ends the ticker. Otherwise the tick carries the
  // time read after the wait.
  if (ctx.waitFor(period_)) return std::nullopt;
  return now_();
}

// Ticks before due are skipped, so timing is only as fine as the ticker period. The next due time
// counts from the tick that started a scan, not from when the scan ends. For example, interval
// "12" with a scan at tick T makes the next scan due at T+12h. "never" moves due one minute past
// the tick, and a missing interval hook defaults to "168".
void runDockerUpdateScheduler(const Context& ctx, SchedulerTicker& ticker, const SchedulerHooks& hooks) {
  WallTime due = hooks.now() + std::chrono::minutes(2);
  for (;;) {
    auto tick = ticker.next(ctx);
    if (!tick || ctx.done()) return;
    if (*tick < due) continue;
    std::string interval = hooks.interval ? hooks.interval() : "168";
    if (interval == "never") {
      due = *tick + std::chrono::minutes(1);
      continue;
    }
    if (hooks.startScheduledScan) hooks.startScheduledScan();
    due = *tick + dockerUpdateIntervalDuration(interval);
  }
}

}  // namespace vorna::docker
