/*
 * Runs a monitor that samples host metrics through the collector's callbacks and serves JSON
 * snapshots of them. snapshot() records each poll, switches between the collapsed and expanded
 * intervals, and starts or wakes the sampler; the loop in run() calls step(), which takes a
 * regular sample or a storage sample when due and parks after idleStop without polls. Regular
 * samples feed a 60-second history of chart points, and storage samples are turned into internal
 * and external volume lists. All shared state sits behind mu_; collectors are called outside it,
 * with busy flags dropping overlapping refreshes, and activateMu_ serializing activations.
 */
#include "system/monitor.h"

#include <algorithm>

#include "base/strings.h"
#include "base/time_format.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

// History keeps points of the last 60 seconds, replaces the last point when a new one comes within
// 500 ms of it, and holds at most 128 points.
constexpr auto kMonHistoryWindow = std::chrono::seconds(60);
constexpr auto kMonHistoryMerge = std::chrono::milliseconds(500);
constexpr size_t kMonHistoryMax = 128;
// Metrics count as stale after three intervals but never sooner than 12 s; storage lists count as
// stale after 90 s.
constexpr auto kMonMinStale = std::chrono::seconds(12);
constexpr auto kMonStorageStale = std::chrono::seconds(90);

int64_t monUnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A member of a JSON object by path, or null.
Json monMember(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return *cur;
}

Json monNumberOrNull(const Json& v) { return v.is_number() ? v : Json(nullptr); }

std::optional<int64_t> monOptInt(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  // Floating values are truncated toward zero, so 12.9 gives 12.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

std::vector<std::string> monStrings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::string monText(const Json& j, const char* key) {
  Json v = monMember(j, {key});
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool monContains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string monTimeText(WallTime t, bool set) { return set ? formatRFC3339(t) : std::string(); }

}  // namespace

MonitorViewState systemMonitorStateFromString(std::string_view s) {
  // Case and surrounding blanks are ignored; any text other than "expanded", including an empty
  // one, gives the collapsed state.
  return equalFold(trimSpace(s), "expanded") ? MonitorViewState::kExpanded : MonitorViewState::kCollapsed;
}

// Builds one chart point: numbers are kept and anything else becomes null, so a missing section
// leaves a gap instead of a zero.
Json systemMonitorHistoryPointFromMetrics(WallTime at, const Json& m) {
  Json p = Json::object();
  p["timestamp"] = monUnixMillis(at);
  p["cpu_percent"] = monNumberOrNull(monMember(m, {"cpu", "percent"}));
  p["memory_percent"] = monNumberOrNull(monMember(m, {"memory", "percent"}));
  Json gpu = nullptr;
  Json devices = monMember(m, {"gpu", "devices"});
  // GPU usage is taken from the first device only, and only when the section is explicitly
  // available.
  if (monMember(m, {"gpu", "available"}) == Json(true) && devices.is_array() && !devices.empty())
    gpu = monNumberOrNull(monMember(devices[0], {"usage_percent"}));
  p["gpu_percent"] = gpu;
  p["upload_speed"] = monNumberOrNull(monMember(m, {"network", "tx_speed"}));
  p["download_speed"] = monNumberOrNull(monMember(m, {"network", "rx_speed"}));
  p["disk_read_speed"] = monNumberOrNull(monMember(m, {"disks", "read_speed"}));
  p["disk_write_speed"] = monNumberOrNull(monMember(m, {"disks", "write_speed"}));
  return p;
}

// Folds a disk and its partitions into one volume: mount points from the disk and its partitions
// are merged without duplicates, and usage is summed over partitions that report both a positive
// capacity and a used figure.
Json monitorStorageVolumeFromDisk(std::string_view label, const Json& disk) {
  std::string device = monText(disk, "device");
  std::vector<std::string> mounts = monStrings(monMember(disk, {"mountpoints"}));
  std::string mountPoint = mounts.empty() ? std::string() : mounts.front();
  bool mounted = !mounts.empty(), pool = false;
  const Json parts = monMember(disk, {"partitions"});
  std::vector<std::string> counted;
  int64_t total = 0, used = 0, avail = 0;
  bool allAvail = true;
  size_t partCount = 0;
  if (parts.is_array()) {
    partCount = parts.size();
    for (const auto& p : parts) {
      if (monMember(p, {"storage_pool"}) == Json(true)) pool = true;
      std::vector<std::string> list = monStrings(monMember(p, {"mountpoints"}));
      std::string single = monText(p, "mountpoint");
      // A partition may give a list, a single mountpoint, or both; the single one is added only if
      // the list lacks it.
      if (!single.empty() && !monContains(list, single)) list.push_back(single);
      if (!list.empty()) {
        mounted = true;
        if (mountPoint.empty()) mountPoint = list.front();
        for (const auto& m : list)
          if (!monContains(mounts, m)) mounts.push_back(m);
      }
      auto cap = monOptInt(monMember(p, {"capacity"}));
      auto u = monOptInt(monMember(p, {"used"}));
      if (!cap || *cap <= 0 || !u) continue;
      // Partitions with the same mount points count once: the key joins them with NUL separators,
      // or uses the device when unmounted, so one filesystem listed under two partitions is not
      // summed twice.
      std::string key;
      for (size_t i = 0; i < list.size(); i++) {
        if (i) key.push_back('\0');
        key += list[i];
      }
      if (list.empty()) key = monText(p, "device");
      if (key.empty() || monContains(counted, key)) continue;
      counted.push_back(key);
      total += *cap;
      used += *u;
      // If any counted partition lacks an available figure, the volume's available_bytes becomes
      // null rather than a partial sum.
      if (auto a = monOptInt(monMember(p, {"available"}))) avail += *a;
      else allAvail = false;
    }
  }
  Json v = Json::object();
  v["id"] = monText(disk, "id");
  v["name"] = firstNonEmpty({monText(disk, "name"), device, label});
  if (!device.empty()) v["device"] = device;
  if (auto s = monText(disk, "model"); !s.empty()) v["model"] = s;
  if (auto s = monText(disk, "type"); !s.empty()) v["type"] = s;
  if (!mountPoint.empty()) v["mount_point"] = mountPoint;
  v["mount_points"] = mounts.empty() ? Json(nullptr) : Json(mounts);
  v["partition_count"] = partCount;
  v["mounted"] = mounted;
  if (pool) v["storage_pool"] = true;
  if (total > 0) {
    // Example: partitions of 1000 and 500 bytes with 600 and 100 used give 700 of 1500, about 46.7
    // percent; the clamp keeps odd inputs within 0 to 100.
    double pct = std::clamp(static_cast<double>(used) * 100.0 / static_cast<double>(total), 0.0, 100.0);
    v["used_bytes"] = used;
    v["total_bytes"] = total;
    v["available_bytes"] = allAvail ? Json(avail) : Json(nullptr);
    v["usage_percent"] = pct;
    v["available"] = true;
  } else {
    v["used_bytes"] = nullptr;
    v["total_bytes"] = monNumberOrNull(monMember(disk, {"capacity"}));
    v["available_bytes"] = nullptr;
    v["usage_percent"] = nullptr;
    v["available"] = false;
    // Without usage the reason prefers mounted over storage-pool member over not mounted.
    v["reason"] = mounted ? "暂不支持读取用量" : pool ? "存储池成员" : "未挂载";
  }
  return v;
}

// Keeps only entries of kind "disk"; a disk counts as external only when internal is exactly
// false, so a missing flag means internal.
MonitorVolumes monitorStorageVolumes(bool external, const Json& disks) {
  MonitorVolumes out;
  const Json list = monMember(disks, {"disks"});
  if (list.is_array()) {
    for (const auto& d : list) {
      if (monText(d, "kind") != "disk") continue;
      bool isExternal = monMember(d, {"internal"}) == Json(false);
      if (isExternal != external) continue;
      Json v = monitorStorageVolumeFromDisk(external ? "外置硬盘" : "内置硬盘", d);
      if (v["available"] == Json(true)) out.available = true;
      out.volumes.push_back(std::move(v));
    }
  }
  // Reasons distinguish no disk found from disks found with no usable usage.
  if (out.volumes.empty()) out.reason = external ? "未检测到外置硬盘" : "未检测到内置硬盘";
  else if (!out.available) out.reason = external ? "暂不支持读取外置硬盘用量" : "暂不支持读取内置硬盘用量";
  return out;
}

// A missing boot time or one at the epoch gives no uptime; a clock earlier than boot gives 0
// instead of a negative value.
std::optional<int64_t> platformUptime(const std::optional<WallTime>& boot, WallTime now) {
  if (!boot || boot->time_since_epoch().count() == 0) return std::nullopt;
  if (now < *boot) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *boot).count();
}

MonitorScheduler::MonitorScheduler(MonitorCollector collector, MonitorOptions opts)
    : collector_(std::move(collector)), opts_(std::move(opts)) {
  // One extra slot, since appendHistoryLocked pushes before trimming to kMonHistoryMax.
  history_.reserve(kMonHistoryMax + 1);
}

std::chrono::milliseconds MonitorScheduler::intervalLocked() const {
  return state_ == MonitorViewState::kExpanded ? opts_.expandedInterval : opts_.collapsedInterval;
}

Json MonitorScheduler::snapshot(std::string_view stateText) {
  MonitorViewState next = systemMonitorStateFromString(stateText);
  MonoTime now = opts_.monoNow();
  bool needActivation = false;
  {
    std::lock_guard lk(mu_);
    // Every poll counts as activity and pushes back the idle stop in step().
    lastPoll_ = now;
    if (next != state_) {
      state_ = next;
      // Re-arm the regular timer with the new state's interval, no sample.
      regularDue_ = now + intervalLocked();
      cv_.notify_all();
    }
    // A closed scheduler is never reactivated; an unstarted or parked one is, outside mu_, since
    // activation samples.
    needActivation = !closed_ && (!started_ || parked_);
  }
  if (needActivation) activate(now);
  return currentSnapshot();
}

void MonitorScheduler::activate(MonoTime now) {
  // Serializes activations so two concurrent polls cannot both sample and start a loop; the check
  // under mu_ sees what a finished activation did.
  std::lock_guard serial(activateMu_);
  bool startLoop = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || (started_ && !parked_)) return;  // another poll did it meanwhile
  }
  // Takes a regular sample synchronously so the first snapshot after activation has data.
  refreshRegular();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    started_ = true;
    parked_ = false;
    lastPoll_ = std::max(lastPoll_, now);
    MonoTime at = opts_.monoNow();
    // Due times use the time after the sample, which may have taken a while; storage is due at
    // once, and the loop picks it up after this returns.
    regularDue_ = at + intervalLocked();
    storageDue_ = at;  // the storage sample follows in the background
    startLoop = !loopRunning_ && opts_.startLoop;
    if (startLoop) loopRunning_ = true;
    cv_.notify_all();
  }
  // startLoop may refuse; then loopRunning_ is reset so a later activation can try again.
  if (startLoop && !opts_.startLoop([this](const Context& ctx) { run(ctx); })) {
    std::lock_guard lk(mu_);
    loopRunning_ = false;
  }
}

void MonitorScheduler::setHostname(std::string_view name) {
  std::lock_guard lk(mu_);
  // This name lasts only until the next regular sample, which overwrites hostname_ from the
  // platform snapshot.
  hostname_ = trimSpace(name);
}

void MonitorScheduler::invalidateHostname() {
  std::lock_guard lk(mu_);
  hostname_.clear();
}

void MonitorScheduler::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool MonitorScheduler::sampling() const {
  std::lock_guard lk(mu_);
  return started_ && !parked_ && !closed_;
}

// Runs every due sample and returns the next wake-up time, or nullopt when closed, unstarted or
// parked.
std::optional<MonoTime> MonitorScheduler::step() {
  for (;;) {
    MonoTime now = opts_.monoNow();
    bool regular = false, storage = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !started_ || parked_) return std::nullopt;
      // No poll within idleStop: the sampler parks and samples nothing until snapshot() activates
      // it again.
      if (now - lastPoll_ >= opts_.idleStop) {
        parked_ = true;
        return std::nullopt;
      }
      // A regular sample takes priority; storage runs only when regular is not due; otherwise the
      // earliest of both due times and the idle deadline is returned.
      if (now >= regularDue_) regular = true;
      else if (now >= storageDue_) storage = true;
      else return std::min({regularDue_, storageDue_, lastPoll_ + opts_.idleStop});
    }
    if (regular) {
      refreshRegular();
      std::lock_guard lk(mu_);
      // The next regular sample comes one interval after this one ended.
      regularDue_ = opts_.monoNow() + intervalLocked();
    } else if (storage) {
      refreshStorage();
      std::lock_guard lk(mu_);
      storageDue_ += opts_.storageInterval;
      // Storage keeps a fixed cadence, but one that fell behind is re-based instead of catching
      // up: with a 30 s interval, due at 0 and now at 75, 0+30 is still past, so the next is at
      // 105.
      if (storageDue_ <= now) storageDue_ = now + opts_.storageInterval;
    }
  }
}

void MonitorScheduler::run(const Context& ctx) {
  // Cancelling the context wakes the waits below, which check ctx.done().
  uint64_t hook = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  while (!ctx.done()) {
    auto next = step();
    std::unique_lock lk(mu_);
    if (closed_) break;
    if (!next) {
      // Parked: wait for a poll to activate the sampler again.
      cv_.wait(lk, [&] { return closed_ || ctx.done() || (started_ && !parked_); });
      continue;
    }
    MonoTime due = *next;
    // The wait also ends when a poll re-arms the regular timer or switches state, so a new
    // interval applies at once.
    MonoTime armed = regularDue_;
    auto state = state_;
    auto wait = due - opts_.monoNow();
    if (wait > MonoTime::duration::zero())
      cv_.wait_for(lk, wait, [&] { return closed_ || ctx.done() || regularDue_ != armed || state_ != state; });
  }
  ctx.removeOnCancel(hook);
  std::lock_guard lk(mu_);
  loopRunning_ = false;
}

// A refresh already in progress makes this call return without sampling; the collectors run
// without mu_ so snapshots are not blocked meanwhile.
void MonitorScheduler::refreshRegular() {
  {
    std::lock_guard lk(mu_);
    if (regularBusy_) return;
    regularBusy_ = true;
  }
  Json metrics = collector_.metricsSnapshot ? collector_.metricsSnapshot() : Json(nullptr);
  PlatformSnapshot platform = collector_.platformSnapshot ? collector_.platformSnapshot() : PlatformSnapshot{};
  WallTime at = opts_.now();
  MonoTime mono = opts_.monoNow();
  std::lock_guard lk(mu_);
  latest_ = std::move(metrics);
  latestAt_ = at;
  latestMono_ = mono;
  haveLatest_ = true;
  hostname_ = trimSpace(platform.Hostname);
  uptime_ = platformUptime(platform.BootTime, at);
  appendHistoryLocked(at, latest_);
  regularBusy_ = false;
}

void MonitorScheduler::refreshStorage() {
  {
    std::lock_guard lk(mu_);
    if (storageBusy_) return;
    storageBusy_ = true;
  }
  // Disks are read once and split into internal and external lists from the same snapshot.
  Json disks = collector_.diskSnapshot ? collector_.diskSnapshot() : Json(nullptr);
  MonitorVolumes internal = monitorStorageVolumes(false, disks);
  MonitorVolumes external = monitorStorageVolumes(true, disks);
  WallTime at = opts_.now();
  MonoTime mono = opts_.monoNow();
  std::lock_guard lk(mu_);
  for (auto [list, vols] : {std::pair{&storage_, &internal}, std::pair{&external_, &external}}) {
    list->volumes = std::move(vols->volumes);
    list->available = vols->available;
    list->reason = std::move(vols->reason);
    list->at = at;
    list->mono = mono;
    list->ready = true;
  }
  storageBusy_ = false;
}

// Drops points older than 60 s before the new one, so a long pause empties the history instead of
// leaving a gap.
void MonitorScheduler::appendHistoryLocked(WallTime at, const Json& metrics) {
  Point p{monUnixMillis(at), systemMonitorHistoryPointFromMetrics(at, metrics)};
  int64_t oldest = p.ms - std::chrono::duration_cast<std::chrono::milliseconds>(kMonHistoryWindow).count();
  auto keep = std::find_if(history_.begin(), history_.end(), [&](const Point& q) { return q.ms >= oldest; });
  history_.erase(history_.begin(), keep);
  // Example: points at 1000 ms and 1300 ms are 300 ms apart, so the second replaces the first
  // instead of adding a point.
  if (!history_.empty() && p.ms - history_.back().ms < kMonHistoryMerge.count()) {
    history_.back() = std::move(p);
    return;
  }
  history_.push_back(std::move(p));
  if (history_.size() > kMonHistoryMax) history_.erase(history_.begin(), history_.end() - kMonHistoryMax);
}

Json MonitorScheduler::currentSnapshot() {
  WallTime wall = opts_.now();
  MonoTime now = opts_.monoNow();
  std::lock_guard lk(mu_);
  auto interval = intervalLocked();
  // Example: a 2 s interval gives max(6 s, 12 s) = 12 s; a 10 s interval gives 30 s.
  auto staleAfter = std::max<MonoTime::duration>(3 * interval, kMonMinStale);
  bool stale = !haveLatest_ || now - latestMono_ > staleAfter;
  Json j = Json::object();
  j["generated_at"] = formatRFC3339(wall, TimeZoneForm::kLocal, true);
  j["updated_at"] = monTimeText(latestAt_, haveLatest_);
  j["state"] = state_ == MonitorViewState::kExpanded ? "expanded" : "collapsed";
  j["regular_interval_ms"] = interval.count();
  j["storage_interval_ms"] = opts_.storageInterval.count();
  j["history_window_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(kMonHistoryWindow).count();
  j["stale"] = stale;
  // An empty hostname is shown as a fixed placeholder text instead of an empty string.
  j["hostname"] = hostname_.empty() ? std::string("未知设备") : hostname_;
  j["device_name"] = "";
  j["uptime_seconds"] = uptime_ ? Json(*uptime_) : Json(nullptr);
  j["metrics"] = latest_;
  Json history = Json::array();
  for (const auto& p : history_) history.push_back(p.json);
  j["history"] = std::move(history);
  auto putStorage = [&](const char* prefix, const StorageList& s) {
    std::string pre = prefix;
    j[pre] = s.volumes;
    j[pre + "_updated_at"] = monTimeText(s.at, s.ready);
    j[pre + "_ready"] = s.ready;
    j[pre + "_available"] = s.available;
    // A storage list that was never filled counts as stale.
    j[pre + "_stale"] = !s.ready || now - s.mono > kMonStorageStale;
    if (!s.reason.empty()) j[pre + "_reason"] = s.reason;
  };
  putStorage("storage", storage_);
  putStorage("external_storage", external_);
  return j;
}

}  // namespace vorna::system
