// The kernel update task of a service: check, download, verify, stop, replace
// with a backup, write versions, restart, check health; put back what was
// changed when a later step fails.
#include "tunnels/update.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "tunnels/manager.h"
#include "tunnels/prepare.h"
#include "tunnels/release.h"
#include "tunnels/sources.h"
#include "tunnels/tool_install.h"
#include "tunnels/update_staging.h"

namespace vorna::tunnels {

namespace {

// Deadline of the update's own context. The task body builds it from a background context, so the
// update is bounded even when the caller's context never ends.
constexpr auto kUpdateLimit = std::chrono::minutes(30);
// Used by updateOptions only when the configured minimum download rate is not positive.
constexpr int64_t kUpdateMinRate = 65536;
// Appended to task ids so two updates started in the same nanosecond still get distinct ids.
std::atomic<uint64_t> updateSequence{0};

// Each maximal run of ASCII digits becomes one number, and every other character acts as a
// separator. For example, "1.10.3rc2" gives [1,10,3,2]. A run longer than 19 digits is skipped
// entirely, so the later numbers move one place left.
std::vector<uint64_t> versionParts(std::string_view s) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      i++;
      continue;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    std::string_view run = s.substr(start, i - start);
    if (run.size() > 19) continue;  // too large for 64 bits: dropped
    uint64_t v = 0;
    bool over = false;
    for (char c : run) {
      if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) over = true;
      v = v * 10 + uint64_t(c - '0');
    }
    if (!over) out.push_back(v);
  }
  return out;
}

// -1, 0, 1 by the digit runs, a missing element counting as 0.
int compareParts(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  // Missing trailing parts count as 0. So [1,2] equals [1,2,0], and [1,10] ranks above [1,9]
  // because the numbers are compared, not the text.
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Only one lower-case 'v' in the very first position is removed, before trimming. " v1.2"
// therefore keeps its 'v'. versionParts ignores letters anyway, so the comparison still works.
std::string cleanVersion(std::string_view v) {
  std::string s(v);
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  return trimSpace(s);
}

// The error carries kErrUpdateUnsupported both as the prefix of its message and as its kind.
Error unsupportedUpdate(const std::string& why) { return Error(fmt::format("{}: {}", kErrUpdateUnsupported, why), kErrUpdateUnsupported); }

// The id has the form "<service>-<nanoseconds since epoch>-<sequence>".
std::string nowID(const std::string& service) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}-{}-{}", service, ns, ++updateSequence);
}

}  // namespace

// An empty current version always loses, even to an empty candidate. Each version is split at its
// first '-' into a main part and a pre-release part. For example, "1.2.0" against "1.2.0-rc1": the
// mains are equal and only the current one has a pre-release, so the result is true. "1.2.0-rc2"
// against "1.2.0-rc10" compares [2] with [10], so the result is false.
bool tunnelVersionNewer(std::string_view candidateIn, std::string_view currentIn) {
  std::string candidate = cleanVersion(candidateIn), current = cleanVersion(currentIn);
  if (current.empty()) return true;
  if (candidate.empty() || candidate == current) return false;
  auto split = [](const std::string& v) {
    size_t dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string::npos ? std::string() : v.substr(dash + 1)};
  };
  auto [cMain, cPre] = split(candidate);
  auto [kMain, kPre] = split(current);
  int main = compareParts(versionParts(cMain), versionParts(kMain));
  if (main != 0) return main > 0;
  // A pre-release ranks below its release.
  if (cPre.empty() != kPre.empty()) return cPre.empty();
  return compareParts(versionParts(cPre), versionParts(kPre)) > 0;
}

// These are the states runUpdate publishes while it is working. "idle", "up_to_date", "failed",
// "rolled_back", "rollback_failed" and "healthy" are not busy.
bool updateStateBusy(std::string_view s) {
  return s == "checking" || s == "downloading" || s == "verifying" || s == "stopping" || s == "replacing" ||
         s == "restarting";
}

// Empty text fields are left out of the object. Numbers, flags and the three timestamps are always
// written.
Json encodeManagedToolUpdate(const ManagedToolUpdate& u) {
  Json j = Json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  j["id"] = u.id;
  j["name"] = u.name;
  j["state"] = u.state;
  text("message", u.message);
  text("error", u.error);
  text("current_version", u.currentVersion);
  text("target_version", u.targetVersion);
  text("version", u.version);
  j["progress"] = u.progress;
  j["downloaded"] = u.downloaded;
  j["total"] = u.total;
  text("source", u.source);
  j["instances"] = u.instances;
  j["restarted"] = u.restarted;
  j["running"] = u.running;
  j["kernel_present"] = u.kernelPresent;
  j["started_at"] = formatStamp(u.startedAt);
  j["updated_at"] = formatStamp(u.updatedAt);
  j["completed_at"] = formatStamp(u.completedAt);
  j["rollback_attempted"] = u.rollbackAttempted;
  j["rollback_ok"] = u.rollbackOK;
  text("rollback_error", u.rollbackError);
  return j;
}

// Shared by the starting call and the task body through a shared_ptr. Only the body changes rec
// after start-up. stage publishes a copy, and a negative progress leaves the previous value.
struct TunnelManager::UpdateTask {
  std::string service;
  ManagedToolUpdate rec;
  void stage(TunnelManager& m, const std::string& state, const std::string& message, int progress) {
    rec.state = state;
    rec.message = message;
    if (progress >= 0) rec.progress = progress;
    rec.updatedAt = Stamp::now();
    m.publishUpdate(rec);
  }
};

// The threads are swapped out under the lock and joined after it is released. Tasks handed to
// opts_.runTask are not in tasks_ and are not joined here.
TunnelManager::~TunnelManager() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

// Keeps the latest copy per service name. GetUpdate returns this copy in preference to building an
// idle record.
void TunnelManager::publishUpdate(const ManagedToolUpdate& u) {
  std::lock_guard lk(updatesMu_);
  updates_[u.name] = u;
}

// Starts from the configured download options. A timeout of zero or less becomes 300 s. The
// minimum rate, the grace period and the check interval fall back to kUpdateMinRate and the
// configured timings.
DownloadOptions TunnelManager::updateOptions() const {
  DownloadOptions o = opts_.download;
  if (o.timeout.count() <= 0) o.timeout = std::chrono::seconds(300);
  if (o.minDownloadRate <= 0) o.minDownloadRate = kUpdateMinRate;
  if (o.downloadRateGrace.count() <= 0) o.downloadRateGrace = o.timings.rateGrace;
  if (o.downloadRateCheckInterval.count() <= 0) o.downloadRateCheckInterval = o.timings.rateInterval;
  // An update follows the first download's rule: without a digest it goes
  // ahead only when the administrator allowed unverified downloads.
  o.allowChecksumFallbackAfterExtract = false;
  return o;
}

// With no stored instances, a default record is built so a service with no instance can still be
// updated. Every stored record must belong to the same service and pass the same checks. The spec
// returned comes from the first record.
Result<ManagedToolSpec> TunnelManager::validateTunnelUpdateRecords(const std::string& service,
                                                                   const std::vector<TunnelRecord>& records) const {
  auto check = [&](const ManagedToolSpec& s) -> Status {
    if (!trimSpace(s.binaryPath).empty())
      return fail(unsupportedUpdate("custom binary paths are never overwritten; clear the custom path before updating"));
    if (toLower(trimSpace(s.downloadMode)) == "never") return fail(unsupportedUpdate("download mode is set to never"));
    if (s.repo.empty()) return fail(unsupportedUpdate(fmt::format("unknown service {}", quote(s.name))));
    return {};
  };
  if (records.empty()) {
    TunnelRecord r;
    r.name = service;
    r.instanceID = "default";
    r.version = defaultVersion(service);
    r.downloadMode = "auto";
    ManagedToolSpec s = specFromRecord(r);
    s.runtimeKey = service;
    if (auto st = check(s); !st) return fail(st.error());
    return s;
  }
  for (const auto& r : records) {
    if (r.name != records.front().name) return fail(unsupportedUpdate("mixed services cannot share one update task"));
    if (auto st = check(specFromRecord(r)); !st) return fail(st.error());
  }
  return specFromRecord(records.front());
}

// A custom binaryPath counts as present only if it exists and is not a folder. Otherwise the
// answer comes from the tool cache under dataDir_, using the first record's spec or, with no
// records, just the service name.
bool TunnelManager::serviceKernelPresent(const std::string& service, const std::vector<TunnelRecord>& records) const {
  for (const auto& r : records) {
    std::string p = trimSpace(r.binaryPath);
    if (!p.empty() && !isDir(p) && pathExists(p)) return true;
  }
  ManagedToolSpec s;
  if (records.empty()) {
    s.name = service;
  } else {
    s = specFromRecord(records.front());
  }
  return cachedToolExecutable(dataDir_, s).has_value();
}

// Returns the highest version among the records as judged by tunnelVersionNewer, ignoring blank
// ones. With no versions at all it returns "", and the update then treats the candidate as newer.
static std::string currentVersionOf(const std::vector<TunnelRecord>& records) {
  std::string best;
  for (const auto& r : records) {
    std::string v = trimSpace(r.version);
    if (v.empty()) continue;
    if (best.empty() || tunnelVersionNewer(v, best)) best = v;
  }
  return best;
}

// The idle record built here is not stored, so a later call recomputes it until an update has
// published something.
Result<ManagedToolUpdate> TunnelManager::GetUpdate(std::string_view serviceIn) {
  std::string service = trimSpace(serviceIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  {
    std::lock_guard lk(updatesMu_);
    if (auto it = updates_.find(service); it != updates_.end()) return it->second;
  }
  auto records = store_->listByType(service);
  ManagedToolUpdate u;
  u.name = service;
  u.state = "idle";
  u.message = "尚未执行内核更新";
  u.currentVersion = currentVersionOf(records);
  u.kernelPresent = serviceKernelPresent(service, records);
  u.updatedAt = Stamp::now();
  return u;
}

// The records are validated before the lock, so an invalid service never marks a task as running.
// The insert into updatesRunning_ rejects a second start while one is in progress. The returned
// record is the same one that was stored in updates_.
Result<ManagedToolUpdate> TunnelManager::StartUpdate(std::string_view serviceIn) {
  std::string service = trimSpace(serviceIn);
  if (!isService(service)) return fail(unsupportedTunnel(service));
  auto records = store_->listByType(service);
  if (auto spec = validateTunnelUpdateRecords(service, records); !spec) return fail(spec.error());
  auto task = std::make_shared<UpdateTask>();
  {
    std::lock_guard lk(updatesMu_);
    if (!updatesRunning_.insert(service).second) return fail(Error(kErrUpdateInProgress, kErrUpdateInProgress));
    task->service = service;
    task->rec.id = nowID(service);
    task->rec.name = service;
    task->rec.state = "checking";
    task->rec.message = "检查更新";
    task->rec.currentVersion = currentVersionOf(records);
    task->rec.progress = 5;
    task->rec.instances = int(records.size());
    task->rec.startedAt = task->rec.updatedAt = Stamp::now();
    updates_[service] = task->rec;
  }
  ManagedToolUpdate first = task->rec;
  // The outer context is only forwarded as a cancellation. The hook is removed before ctx ends.
  // The running mark is erased last, after runUpdate has published its final state, so a new start
  // cannot overlap the previous task's last publish.
  auto body = [this, task](const Context& outer) {
    Context ctx = Context::background().withTimeout(kUpdateLimit);
    uint64_t hook = outer.onCancel([ctx] { ctx.cancel(); });
    runUpdate(ctx, *task);
    outer.removeOnCancel(hook);
    ctx.cancel();
    std::lock_guard lk(updatesMu_);
    updatesRunning_.erase(task->service);
  };
  // A task threaded without runTask is kept in tasks_, and the destructor joins it.
  if (opts_.runTask) {
    opts_.runTask(body);
  } else {
    std::lock_guard lk(tasksMu_);
    tasks_.emplace_back([body] { body(Context::background()); });
  }
  return first;
}

// Only folders directly in D/app whose names start with ".update-" are removed, and only when
// their modification time is more than maxAge old. Symbolic links and entries whose time cannot be
// read are skipped. An error while listing ends the scan quietly.
void TunnelManager::cleanupStaleUpdateTempDirs(std::chrono::milliseconds maxAge) {
  std::string app = joinPath(dataDir_, "app");
  std::error_code ec;
  auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(app, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!hasPrefix(name, ".update-")) continue;
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    auto mtime = std::filesystem::last_write_time(it->path(), e2);
    if (e2 || mtime > now - maxAge) continue;
    std::filesystem::remove_all(it->path(), e2);
  }
}

// The timings come from healthCheck. For 20000 ms, the settle time is 2000 ms and the poll
// interval is 400 ms, with a minimum of 1 ms. A new child PID restarts the settle timer, so a
// kernel that keeps crashing and being restarted never passes. The check returns false at the
// deadline or when ctx.waitFor returns true.
bool TunnelManager::checkInstanceHealth(const Context& ctx, const std::string& service, const std::string& id) {
  auto window = opts_.download.timings.healthCheck;
  auto deadline = std::chrono::steady_clock::now() + window;
  // A kernel that dies right after it started is not healthy: the same tool
  // process must be seen running twice, a settle time apart.
  auto settle = window / 10;
  auto poll = std::max(std::chrono::milliseconds(1), window / 50);
  int64_t seenPID = 0;
  std::chrono::steady_clock::time_point seenAt;
  for (;;) {
    TunnelStatus s = statusLocked(service, id);
    auto now = std::chrono::steady_clock::now();
    if (s.state == "running" && s.running && s.childPID != 0) {
      if (s.childPID != seenPID) {
        seenPID = s.childPID;
        seenAt = now;
      } else if (now - seenAt >= settle) {
        return true;
      }
    } else {
      seenPID = 0;
    }
    if (now >= deadline) return false;
    if (ctx.waitFor(poll)) return false;
  }
}

// Only instances that were active in the snapshot are stopped, each under its own operation lock.
// An instance that has disappeared is skipped. The first stop failure returns at once, and the
// instances already stopped stay stopped.
Status TunnelManager::stopUpdateInstances(const Context& ctx, const std::string& service,
                                          const std::vector<TunnelRecord>& records,
                                          const std::map<std::string, TunnelStatus>& statuses) {
  for (const auto& r : records) {
    auto it = statuses.find(tunnelRuntimeKey(service, r.instanceID));
    if (it == statuses.end() || !it->second.active) continue;
    std::lock_guard op(operationLock(tunnelRuntimeKey(service, r.instanceID)));
    if (!resolveInstance(service, r.instanceID)) continue;
    auto [status, st] = stopLocked(ctx, service, r.instanceID);
    if (!st) return fail(st.error().wrap(fmt::format("stop instance {}", r.instanceID)));
  }
  return {};
}

// Restarts the instances that were running or active in the snapshot and waits for each to pass
// checkInstanceHealth. A failure does not stop the loop. Only the last failure is returned,
// together with the count of healthy instances.
std::pair<int, Status> TunnelManager::restartUpdateInstances(const Context& ctx, const std::string& service,
                                                             const std::vector<TunnelRecord>& records,
                                                             const std::map<std::string, TunnelStatus>& statuses) {
  int healthy = 0;
  Status last;
  for (const auto& r : records) {
    auto it = statuses.find(tunnelRuntimeKey(service, r.instanceID));
    if (it == statuses.end() || !(it->second.running || it->second.active)) continue;
    std::lock_guard op(operationLock(tunnelRuntimeKey(service, r.instanceID)));
    if (!resolveInstance(service, r.instanceID)) {
      last = fail(Error(fmt::format("restart instance {}: {}", r.instanceID, instanceNotFound().message())));
      continue;
    }
    auto [status, st] = startLocked(ctx, service, r.instanceID);
    if (!st) {
      last = fail(st.error().wrap(fmt::format("restart instance {}", r.instanceID)));
      continue;
    }
    if (checkInstanceHealth(ctx, service, r.instanceID))
      healthy++;
    else
      last = fail(fmt::format("instance {} did not become healthy after restart", r.instanceID));
  }
  return {healthy, last};
}

// Each record is re-read from the store, so only its version and timestamp change. Records deleted
// in the meantime are skipped. All changes are written in one putMany, and with nothing to change
// the store is not touched.
Status TunnelManager::applyUpdateVersion(const std::vector<TunnelRecord>& records,
                                         const std::function<std::string(const TunnelRecord&)>& version) {
  std::vector<TunnelRecord> changed;
  for (const auto& r : records) {
    auto cur = store_->getInstance(r.name, r.instanceID);
    if (!cur) continue;
    cur->version = version(r);
    cur->updatedAt = Stamp::now();
    changed.push_back(std::move(*cur));
  }
  if (changed.empty()) return {};
  return store_->putMany(std::move(changed));
}

// A blank text is stored as "unknown update error". A failure to store the error is only logged,
// so rollback reporting continues.
void TunnelManager::recordInstanceUpdateError(const std::string& service, const std::string& id,
                                              const std::string& text) {
  std::string msg = trimSpace(text).empty() ? "unknown update error" : trimSpace(text);
  auto st = store_->updateInstance(service, id, [&](TunnelRecord& r) -> Status {
    r.lastError = msg;
    r.updatedAt = Stamp::now();
    return {};
  });
  if (!st) log::printf("[{}/{}] record update error failed: {}", service, id, st.error().message());
}

// Every exit goes through finish or failWith. The final state is therefore always published with
// completedAt set, and the staged files are removed first.
void TunnelManager::runUpdate(const Context& ctx, UpdateTask& task) {
  const std::string service = task.service;
  ManagedToolUpdate& u = task.rec;
  // The staged folder goes before the final state is published.
  std::optional<StagedToolUpdate> stagedHold;
  auto finish = [&] {
    if (stagedHold) {
      stagedHold->cleanup();
      stagedHold.reset();
    }
    u.updatedAt = u.completedAt = Stamp::now();
    publishUpdate(u);
  };
  auto failWith = [&](const std::string& state, const std::string& text) {
    u.state = state;
    u.error = u.message = text;
    finish();
  };
  publishUpdate(u);
  auto records = store_->listByType(service);
  u.kernelPresent = serviceKernelPresent(service, records);
  // The records are read and validated again inside the task, because instances may have changed
  // since StartUpdate checked them.
  auto spec = validateTunnelUpdateRecords(service, records);
  if (!spec) return failWith("failed", spec.error().message());
  u.currentVersion = currentVersionOf(records);
  u.instances = int(records.size());

  // Check: the newest release, its asset and its expected digest.
  DownloadOptions opts = updateOptions();
  ManagedToolSpec latest = *spec;
  latest.version = "latest";
  auto release = resolveRelease(ctx, latest, opts);
  if (!release) return failWith("failed", "check update: " + release.error().message());
  std::string tag = release->tagName;
  if (trimSpace(tag).empty()) return failWith("failed", "check update: update source did not report a release version");
  latest.version = tag;
  auto asset = selectReleaseAsset(*release, latest);
  if (!asset) return failWith("failed", "check update: " + asset.error().message());
  auto sha = resolveExpectedSHAForDownload(ctx, *release, latest, *asset, opts);
  if (!sha) return failWith("failed", "check update: " + sha.error().message());
  u.targetVersion = u.version = tag;
  // A missing kernel is downloaded even when the release is not newer. An installed kernel at the
  // same or a higher version ends the task as up_to_date.
  if (u.kernelPresent && !tunnelVersionNewer(tag, u.currentVersion)) {
    u.state = "up_to_date";
    u.message = "已是最新内核";
    u.progress = 100;
    return finish();
  }
  // An empty digest means no verification is possible. The update is refused unless unverified
  // downloads were allowed.
  if (sha->empty() && !opts.allowUnverified)
    return failWith("failed", fmt::format("check update: {} 未获取到 SHA-256 校验值，已拒绝执行；如确认来源可信可显式使用 "
                                          "-allow-unverified-download",
                                          service));

  task.stage(*this, "downloading", "下载内核 " + tag, 5);
  auto ranked = rankDownloadURLs(ctx, asset->browserDownloadURL, opts);
  if (!ranked) return failWith("failed", "resolve download sources: " + ranked.error().message());
  // Accelerators first, the direct address last.
  std::vector<std::string> urls;
  // The direct address is moved to the end. For example, [direct, A, B] becomes [A, B, direct]. A
  // list with a single entry is kept as it is, even if that entry is the direct address.
  std::string direct = trimSpace(asset->browserDownloadURL);
  bool hadDirect = false;
  for (const auto& x : *ranked) {
    if (ranked->size() > 1 && !direct.empty() && x == direct) {
      hadDirect = true;
      continue;
    }
    urls.push_back(x);
  }
  if (hadDirect) urls.push_back(direct);
  // Download progress covers 45 points, clamped to 5..68. Half the bytes gives 22, and the whole
  // file gives 45. Without a known total, only the byte counts change.
  auto progress = [&](int64_t got, int64_t total) {
    u.downloaded = got;
    u.total = total;
    if (total > 0) u.progress = int(std::clamp<int64_t>(got * 45 / total, 5, 68));
    u.updatedAt = Stamp::now();
    publishUpdate(u);
  };
  auto staged = stageToolFromCandidates(ctx, dataDir_, urls, *sha, latest, *asset, opts, progress);
  if (!staged) return failWith("failed", "download update: " + staged.error().message());
  // Kept so finish removes the staged folder on every later exit, including success.
  stagedHold = *staged;
  u.source = staged->source;
  publishUpdate(u);

  task.stage(*this, "verifying", "校验内核文件", 70);
  if (auto st = validateExecutableFile(staged->path); !st)
    return failWith("failed", "verify update: " + st.error().message());

  // The service lock is held until the task returns. The records and statuses are read again under
  // it, so the stop, replace and restart steps work on one consistent snapshot.
  std::unique_lock serviceHold(serviceLock(service));
  records = store_->listByType(service);
  spec = validateTunnelUpdateRecords(service, records);
  if (!spec) return failWith("failed", spec.error().message());
  u.currentVersion = currentVersionOf(records);
  u.instances = int(records.size());
  std::map<std::string, TunnelStatus> statuses;
  std::map<std::string, std::string> oldVersions;
  std::vector<TunnelRecord> running;
  // The pre-update version and status of each instance are keyed by runtime key, so the rollback
  // can write back exactly the old versions.
  for (const auto& r : records) {
    std::string key = tunnelRuntimeKey(service, r.instanceID);
    statuses[key] = statusLocked(service, r.instanceID);
    oldVersions[key] = r.version;
    if (statuses[key].running || statuses[key].active) running.push_back(r);
  }
  u.running = !running.empty();
  auto everyInstance = [&](const std::string& text) {
    for (const auto& r : records) recordInstanceUpdateError(service, r.instanceID, text);
  };
  // Only the instances that were running before the update are restarted, and with none it
  // succeeds trivially.
  auto restartRunning = [&]() -> Status {
    if (running.empty()) return {};
    return restartUpdateInstances(ctx, service, running, statuses).second;
  };

  task.stage(*this, "stopping", "停止受影响实例", 78);
  // If stopping fails, the instances that were running are started again. If that also fails, the
  // task becomes rollback_failed and the text is stored on every instance.
  if (auto st = stopUpdateInstances(ctx, service, records, statuses); !st) {
    if (auto back = restartRunning(); !back) {
      std::string text = fmt::format("stop instances: {}; restore running instances failed: {}", st.error().message(),
                                     back.error().message());
      everyInstance(text);
      return failWith("rollback_failed", text);
    }
    return failWith("failed", "stop instances: " + st.error().message());
  }
  u.progress = 86;
  publishUpdate(u);

  std::string target = joinPath(toolCacheDir(dataDir_, *spec), tunnelExecutableName(service));
  // Read before the replacement so that restoreKernel can put back the old version file, or remove
  // it when there was none.
  std::string oldVersionRecord = installedToolVersion(target);
  task.stage(*this, "replacing", "替换内核文件", 86);
  auto backup = installToolExecutableWithBackup(staged->path, target);
  if (!backup) {
    if (auto back = restartRunning(); !back) {
      std::string text =
          fmt::format("install update: {}; restart failed: {}", backup.error().message(), back.error().message());
      everyInstance(text);
      return failWith("rollback_failed", text);
    }
    return failWith("failed", "install update: " + backup.error().message());
  }
  // The version file is restored only after the executable itself is back in place. A failure to
  // rewrite the old version file is ignored.
  auto restoreKernel = [&]() -> Status {
    auto st = restoreToolExecutableBackup(*backup, target);
    if (st) {
      if (oldVersionRecord.empty())
        ::unlink((target + ".version").c_str());
      else
        (void)recordInstalledToolVersion(target, oldVersionRecord);
    }
    return st;
  };
  // Failing to write the version file beside the executable is only logged. The store still
  // receives the new version next.
  if (auto st = recordInstalledToolVersion(target, tag); !st)
    log::printf("[{}] recording the installed version failed: {}", service, st.error().message());
  u.progress = 90;
  publishUpdate(u);

  auto restoreVersions = [&] {
    return applyUpdateVersion(records, [&](const TunnelRecord& r) {
      return oldVersions[tunnelRuntimeKey(service, r.instanceID)];
    });
  };
  // If the store rejects the new version, the rollback restores the kernel, then the stored
  // versions, then the running instances, stopping at the first failure, which becomes
  // rollback_failed.
  if (auto st = applyUpdateVersion(records, [&](const TunnelRecord&) { return tag; }); !st) {
    u.rollbackAttempted = true;
    auto rollbackFailed = [&](const std::string& what, const Error& r) {
      u.rollbackOK = false;
      u.rollbackError = r.message();
      std::string text = fmt::format("persist version: {}; {} failed: {}", st.error().message(), what, r.message());
      everyInstance(text);
      failWith("rollback_failed", text);
    };
    if (auto r = restoreKernel(); !r) return rollbackFailed("restore old kernel", r.error());
    if (auto r = restoreVersions(); !r) return rollbackFailed("restore version metadata", r.error());
    if (auto r = restartRunning(); !r) return rollbackFailed("restart old kernel", r.error());
    u.rollbackOK = true;
    u.rollbackError.clear();
    return failWith("failed", "persist version: " + st.error().message());
  }

  task.stage(*this, "restarting", "重启受影响实例", 90);
  // All records are passed, but restartUpdateInstances only starts the instances that were running
  // or active in the snapshot.
  auto [healthy, restarted] = restartUpdateInstances(ctx, service, records, statuses);
  u.restarted = healthy;
  if (!restarted) {
    std::vector<std::string> problems;
    bool ok = true;
    if (!running.empty()) {
      // The updated kernel is stopped first so the old executable can be put back. The first stop
      // failure ends this loop.
      for (const auto& r : running) {
        std::lock_guard op(operationLock(tunnelRuntimeKey(service, r.instanceID)));
        if (auto s = stopLocked(ctx, service, r.instanceID).second; !s) {
          problems.push_back("stop updated instances: " + s.error().message());
          ok = false;
          break;
        }
      }
    }
    if (auto r = restoreKernel(); !r) {
      problems.push_back("restore old kernel: " + r.error().message());
      ok = false;
    }
    if (auto r = restoreVersions(); !r) {
      problems.push_back("restore version metadata: " + r.error().message());
      ok = false;
    }
    // The old kernel is started again only when every step before this one succeeded.
    if (ok && !running.empty())
      if (auto r = restartRunning(); !r) {
        problems.push_back("restart old kernel: " + r.error().message());
        ok = false;
      }
    u.rollbackAttempted = true;
    u.rollbackOK = ok;
    if (ok) {
      u.rollbackError.clear();
      u.progress = 100;
      // A complete rollback is reported at progress 100 with its own state, separate from a plain
      // failure.
      return failWith("rolled_back",
                      fmt::format("restart updated instances: {}; old kernel restored", restarted.error().message()));
    }
    u.rollbackError = problems.empty() ? "unknown rollback failure" : join(problems, "; ");
    std::string text = fmt::format("restart updated instances: {}; rollback failed: {}", restarted.error().message(),
                                   u.rollbackError);
    everyInstance(text);
    return failWith("rollback_failed", text);
  }

  // The backup is dropped only on full success. Every failure path after the replacement restores
  // from it instead.
  cleanupToolExecutableBackup(*backup);
  u.state = "healthy";
  u.message = "内核更新完成";
  u.error.clear();
  u.rollbackAttempted = u.rollbackOK = false;
  u.progress = 100;
  u.currentVersion = u.targetVersion = tag;
  u.kernelPresent = true;
  finish();
}

}  // namespace vorna::tunnels
