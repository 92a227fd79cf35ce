/*
 * Keeps long-running operations in a registry keyed by id, serves them over the tasks routes, and
 * records each task that reaches success, failed or canceled as one JSON line in the history file.
 * Changes run under mu_; a task that finishes gets a sequence number in finishedOrder_, its line
 * is queued, and finished tasks beyond the memory cap are evicted oldest first. After mu_ is
 * released, flushHistory appends the queued lines or rewrites the file, and only then are cancel
 * functions run. TaskCenter builds the manager lazily and forwards download reports to it.
 */
#include "files/tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/file_replace.h"
#include "core/reply.h"
#include "core/request_body.h"

namespace vorna::files {

namespace {

// Accepts only the exact five state names; callers trim first, but letter case is not forgiven.
bool validState(std::string_view s) {
  return s == "queued" || s == "running" || s == "success" || s == "failed" || s == "canceled";
}

std::string newTaskID(int64_t nowNanos) {
  if (auto h = randomHex(12)) return *h;
  // Base 36 of the time when the random source fails.
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t v = static_cast<uint64_t>(nowNanos);
  std::string out;
  // do/while so a zero time still yields one digit, "0"; 37 gives "11".
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

double clampPercent(double p) {
  // Written as !(p >= 0) so NaN, which fails every comparison, lands here with the negatives; -5
  // gives 0, 150 gives 100.
  if (!(p >= 0)) return 0;  // NaN too
  return p > 100 ? 100 : p;
}

bool newerFirst(const TaskRecord& a, const TaskRecord& b, bool byUpdated) {
  int64_t ta = byUpdated ? a.updatedUnix : a.createdUnix;
  int64_t tb = byUpdated ? b.updatedUnix : b.createdUnix;
  if (ta != tb) return ta > tb;
  return a.id > b.id;
}

}  // namespace

bool taskStateFinished(std::string_view state) {
  return state == "success" || state == "failed" || state == "canceled";
}

Json taskRecordJson(const TaskRecord& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["kind"] = t.kind;
  j["title"] = t.title;
  // Empty optional texts and a zero finish time are left out of the JSON.
  if (!t.subtitle.empty()) j["subtitle"] = t.subtitle;
  j["state"] = t.state;
  j["current"] = t.current;
  j["total"] = t.total;
  if (!t.unit.empty()) j["unit"] = t.unit;
  j["percent"] = jsonNumber(t.percent);
  if (!t.error.empty()) j["error"] = t.error;
  j["created_unix"] = t.createdUnix;
  j["updated_unix"] = t.updatedUnix;
  if (t.finishedUnix != 0) j["finished_unix"] = t.finishedUnix;
  return j;
}

std::optional<TaskRecord> taskRecordFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  TaskRecord t;
  double pct = 0;
  // Any field that fails to read as its type rejects the whole line; percent goes through a local
  // and is copied only on success.
  bool ok = readString(j, "id", t.id) && readString(j, "kind", t.kind) && readString(j, "title", t.title) &&
            readString(j, "subtitle", t.subtitle) && readString(j, "state", t.state) &&
            readInt64(j, "current", t.current) && readInt64(j, "total", t.total) && readString(j, "unit", t.unit) &&
            readDouble(j, "percent", pct) && readString(j, "error", t.error) &&
            readInt64(j, "created_unix", t.createdUnix) && readInt64(j, "updated_unix", t.updatedUnix) &&
            readInt64(j, "finished_unix", t.finishedUnix);
  if (!ok) return std::nullopt;
  t.percent = pct;
  return t;
}

TaskManager::TaskManager(std::string dir, NowFn now) : now_(std::move(now)) {
  std::string d = trimSpace(dir);
  // A blank folder turns history off: historyPath_ stays empty, and every write path checks that.
  if (!d.empty()) {
    historyPath_ = joinPath(d, kTaskHistoryFileName);
    loadHistory();
  }
}

int64_t TaskManager::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

TaskRecord TaskManager::create(std::string_view kind, std::string_view title, std::string_view subtitle,
                               int64_t total, std::string_view unit) {
  TaskRecord t;
  t.kind = trimSpace(kind);
  if (t.kind.empty()) t.kind = "task";
  t.title = trimSpace(title);
  if (t.title.empty()) t.title = t.kind;
  t.subtitle = trimSpace(subtitle);
  t.unit = trimSpace(unit);
  t.state = "running";
  t.total = total;
  // The id is drawn before the lock; on a collision with a held id, a new one is drawn from the
  // next nanosecond value until it is unused.
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  t.id = newTaskID(nanos);
  std::lock_guard lk(mu_);
  t.createdUnix = t.updatedUnix = nowUnix();
  while (tasks_.count(t.id)) t.id = newTaskID(++nanos);
  tasks_[t.id].rec = t;
  return t;
}

void TaskManager::finishedLocked(const std::string& id, Entry& e) {
  // Sequence numbers start at 1, so 0 still means unfinished, and finishedOrder_ iterates oldest
  // finish first.
  e.finishedSeq = nextSeq_++;
  finishedOrder_[e.finishedSeq] = id;
  // Only queued here; the write waits for flushHistory after mu_ is released.
  if (!historyPath_.empty()) pendingLines_.push_back(dumpHTMLSafe(taskRecordJson(e.rec)) + "\n");
  evictLocked();
}

void TaskManager::evictLocked() {
  // Only finished tasks are in finishedOrder_, so a running task is never evicted; at 1001
  // finished, the one finished first goes, along with any cancel function left for it.
  while (finishedOrder_.size() > kTaskMemoryKeep) {
    auto oldest = finishedOrder_.begin();
    cancels_.erase(oldest->second);
    tasks_.erase(oldest->second);
    finishedOrder_.erase(oldest);
  }
}

Result<TaskRecord> TaskManager::update(const std::string& id, const TaskUpdate& u) {
  TaskRecord copy;
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return fail(std::string(kErrTaskNotFound));
    TaskRecord& t = it->second.rec;
    // Captured before any change, so a finished state cannot be undone and the finish steps run
    // only on the first transition.
    bool wasFinished = taskStateFinished(t.state);
    if (u.title) t.title = trimSpace(*u.title);
    if (u.subtitle) t.subtitle = trimSpace(*u.subtitle);
    if (u.unit) t.unit = trimSpace(*u.unit);
    if (u.current && *u.current >= 0) t.current = *u.current;
    if (u.total && *u.total >= 0) t.total = *u.total;
    if (u.error) t.error = trimSpace(*u.error);
    if (u.state) {
      std::string s = trimSpace(*u.state);
      // The error comes after the texts, counters and error above are already applied to the
      // record.
      if (!validState(s)) return fail(std::string(kErrInvalidTaskState));
      // A finished task keeps its state; later updates change only the other fields.
      if (!wasFinished) t.state = s;
    }
    if (u.percent) {
      t.percent = clampPercent(*u.percent);
    } else if (t.total > 0) {
      // Derived only when no percent is given and total is positive: current 50 of total 200 gives
      // 25; current above total clamps to 100.
      t.percent = clampPercent(double(t.current) / double(t.total) * 100.0);
    }
    if (t.state == "success") t.percent = 100;
    int64_t now = nowUnix();
    t.updatedUnix = now;
    bool finished = taskStateFinished(t.state);
    if (finished && t.finishedUnix == 0) t.finishedUnix = now;
    copy = t;
    // Only the transition into a finished state queues history and evicts; this early return also
    // skips flushHistory.
    if (!finished || wasFinished) return copy;
    finishedLocked(id, it->second);
  }
  flushHistory();
  return copy;
}

void TaskManager::registerCancel(const std::string& id, std::function<void()> cancel) {
  if (!cancel) return;
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    // Kept only for a known, unfinished task; for an unknown or finished one the function runs at
    // once, outside the lock.
    if (it != tasks_.end() && !taskStateFinished(it->second.rec.state)) {
      cancels_[id] = std::move(cancel);
      return;
    }
  }
  cancel();
}

void TaskManager::clearCancel(const std::string& id) {
  std::lock_guard lk(mu_);
  cancels_.erase(id);
}

Result<TaskRecord> TaskManager::requestCancel(const std::string& id) {
  std::function<void()> cancel;
  TaskRecord copy;
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return fail(std::string(kErrTaskNotFound));
    TaskRecord& t = it->second.rec;
    // Canceling a finished task is not an error: the record comes back unchanged.
    if (taskStateFinished(t.state)) return t;
    int64_t now = nowUnix();
    t.state = "canceled";
    t.updatedUnix = t.finishedUnix = now;
    t.error.clear();
    if (auto c = cancels_.find(id); c != cancels_.end()) {
      // Moved out of cancels_ under the lock so no later path finds it; it is called only after
      // the history flush.
      cancel = std::move(c->second);
      cancels_.erase(c);
    }
    copy = t;
    finishedLocked(id, it->second);
  }
  flushHistory();
  if (cancel) cancel();
  return copy;
}

Status TaskManager::remove(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return fail(std::string(kErrTaskNotFound));
    if (!taskStateFinished(it->second.rec.state)) return fail(std::string(kErrRunningTaskDelete));
    finishedOrder_.erase(it->second.finishedSeq);
    tasks_.erase(it);
    cancels_.erase(id);
    // The deleted record may already be in the file, so a rewrite is requested; without history
    // there is nothing to rewrite.
    compactWanted_ = !historyPath_.empty();
  }
  flushHistory();
  return {};
}

int TaskManager::clearFinished() {
  int n = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& [seq, id] : finishedOrder_) {
      cancels_.erase(id);
      tasks_.erase(id);
      ++n;
    }
    finishedOrder_.clear();
    if (n > 0) compactWanted_ = !historyPath_.empty();
  }
  if (n > 0) flushHistory();
  return n;
}

std::vector<TaskRecord> TaskManager::list() {
  std::vector<TaskRecord> out;
  {
    std::lock_guard lk(mu_);
    int64_t now = nowUnix();
    std::vector<std::string> stale;
    for (auto& [id, e] : tasks_) {
      TaskRecord& t = e.rec;
      // A task unchanged for kTaskStaleAfter seconds or longer is marked failed: at now 10000, one
      // last updated at 2800 fails, one at 2801 stays running.
      if (taskStateFinished(t.state) || t.updatedUnix > now - kTaskStaleAfter) continue;
      t.state = "failed";
      t.error = "Task was interrupted";
      t.percent = 0;
      t.updatedUnix = t.finishedUnix = now;
      stale.push_back(id);
    }
    // Marked first, evicted after: the cap may drop entries of the map walked above.
    for (const auto& id : stale)
      if (auto it = tasks_.find(id); it != tasks_.end()) finishedLocked(id, it->second);
    out.reserve(tasks_.size());
    for (auto& [id, e] : tasks_) out.push_back(e.rec);
  }
  flushHistory();
  std::sort(out.begin(), out.end(), [](const TaskRecord& a, const TaskRecord& b) { return newerFirst(a, b, false); });
  return out;
}

std::vector<TaskRecord> TaskManager::compactionSetLocked() const {
  // Keeps finished tasks still in memory and updated within kTaskHistoryMaxAge, then the newest
  // kTaskHistoryKeep of them by update time; partial_sort orders only that front part.
  int64_t cutoff = nowUnix() - kTaskHistoryMaxAge;
  std::vector<const TaskRecord*> keep;
  for (auto& [seq, id] : finishedOrder_) {
    auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second.rec.updatedUnix >= cutoff) keep.push_back(&it->second.rec);
  }
  auto byNewest = [](const TaskRecord* a, const TaskRecord* b) { return newerFirst(*a, *b, true); };
  size_t n = std::min(keep.size(), kTaskHistoryKeep);
  std::partial_sort(keep.begin(), keep.begin() + ptrdiff_t(n), keep.end(), byNewest);
  std::vector<TaskRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*keep[i]);
  return out;
}

void TaskManager::flushHistory() {
  if (historyPath_.empty()) return;
  for (;;) {
    {
      std::unique_lock fl(fileMu_, std::try_to_lock);
      // Busy: the thread writing takes what this caller queued before it lets go.
      if (!fl.owns_lock()) return;
      std::vector<std::string> lines;
      std::vector<TaskRecord> keep;
      bool compact = false;
      {
        std::lock_guard lk(mu_);
        lines.swap(pendingLines_);
        // Rewrite when asked, or when the file would reach twice the kept count: with
        // kTaskHistoryKeep 200, a 399-line file plus one queued line triggers it.
        compact = compactWanted_ || fileLines_ + lines.size() >= 2 * kTaskHistoryKeep;
        compactWanted_ = false;
        // The set is taken under the same lock as the queue swap, so it agrees with the lines just
        // taken.
        if (compact) keep = compactionSetLocked();
      }
      if (compact) {
        // The set already holds every queued record that memory still keeps.
        if (writeCompacted(keep)) {
          fileLines_ = keep.size();
        } else if (!lines.empty()) {
          appendLines(lines);
        }
      } else if (!lines.empty()) {
        appendLines(lines);
      }
    }
    std::lock_guard lk(mu_);
    // Loops because a caller that found fileMu_ busy may have queued lines while this thread
    // wrote, and returned expecting them written.
    if (pendingLines_.empty() && !compactWanted_) return;
  }
}

void TaskManager::appendLines(const std::vector<std::string>& lines) {
  if (auto st = mkdirAll(dirName(historyPath_), 0755); !st) {
    log::printf("task history directory failed: {}", st.error().message());
    return;
  }
  // O_APPEND keeps each write at the end, O_NOFOLLOW refuses a link in place of the file, and a
  // new file is owner-only.
  int fd = ::open(historyPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::printf("task history open failed: {}", errnoText(errno));
    return;
  }
  std::string text;
  for (const auto& l : lines) text += l;
  auto st = writeAll(fd, text);
  bool closed = ::close(fd) == 0;
  int closeErr = errno;
  if (!st) {
    log::printf("task history append failed: {}", st.error().message());
    return;
  }
  if (!closed) log::printf("task history close failed: {}", errnoText(closeErr));
  // Counted only after a successful write, so a failed append does not bring the compaction
  // threshold closer.
  fileLines_ += lines.size();
}

bool TaskManager::writeCompacted(const std::vector<TaskRecord>& keep) {
  std::string dir = dirName(historyPath_);
  if (auto st = mkdirAll(dir, 0755); !st) {
    log::printf("task history directory failed: {}", st.error().message());
    return false;
  }
  auto rnd = randomHex(8);
  // The temp name falls back to the process id when no random text is available; O_EXCL below
  // fails rather than reuse an existing file.
  std::string tmp = joinPath(dir, ".tasks-" + (rnd ? *rnd : std::to_string(::getpid())) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::printf("task history temp failed: {}", errnoText(errno));
    return false;
  }
  std::string text;
  for (const TaskRecord& t : keep) text += dumpHTMLSafe(taskRecordJson(t)) + "\n";
  auto st = writeAll(fd, text);
  if (!st) {
    log::printf("task history encode failed: {}", st.error().message());
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  // Synced and closed before the replace so the new content is complete on disk before it takes
  // the history file's name; any failure removes the temp file and leaves the old history.
  if (::fsync(fd) != 0) {
    log::printf("task history sync failed: {}", errnoText(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    log::printf("task history close failed: {}", errnoText(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (auto rs = core::replaceFile(tmp, historyPath_); !rs) {
    log::printf("task history replace failed: {}", rs.error().message());
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void TaskManager::loadHistory() {
  auto text = readFile(historyPath_);
  if (!text) return;
  int64_t cutoff = nowUnix() - kTaskHistoryMaxAge;
  std::map<std::string, TaskRecord> loaded;
  size_t lines = 0;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    // Split on newline and trimmed; a last line without a newline is still read.
    std::string line = trimSpace(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Every non-blank line counts toward fileLines_, even one that fails to parse, because it
    // still occupies the file.
    ++lines;
    auto j = parseJSON(line);
    if (!j) continue;
    auto t = taskRecordFromJson(*j);
    if (!t || t->id.empty() || !taskStateFinished(t->state) || t->updatedUnix < cutoff) continue;
    // A later line with the same id replaces an earlier one, so a record appended twice loads
    // once.
    loaded[t->id] = std::move(*t);
  }
  // An appended file may hold more than the kept count: memory starts with
  // what a compacted file would have held, oldest first in finishing order.
  std::vector<TaskRecord*> order;
  order.reserve(loaded.size());
  for (auto& [id, t] : loaded) order.push_back(&t);
  // The reversed comparison sorts oldest first, so the first `drop` entries are the surplus beyond
  // kTaskHistoryKeep: 250 loaded drops 50.
  std::sort(order.begin(), order.end(), [](const TaskRecord* a, const TaskRecord* b) { return newerFirst(*b, *a, true); });
  size_t drop = order.size() > kTaskHistoryKeep ? order.size() - kTaskHistoryKeep : 0;
  std::lock_guard fl(fileMu_);
  {
    std::lock_guard lk(mu_);
    for (size_t i = drop; i < order.size(); ++i) {
      Entry& e = tasks_[order[i]->id];
      e.rec = std::move(*order[i]);
      e.finishedSeq = nextSeq_++;
      finishedOrder_[e.finishedSeq] = e.rec.id;
    }
  }
  fileLines_ = lines;
  // Rewritten at once when more than the kept count loaded or the file already reached twice that
  // many lines.
  if (loaded.size() > kTaskHistoryKeep || lines >= 2 * kTaskHistoryKeep) {
    std::vector<TaskRecord> keep;
    {
      std::lock_guard lk(mu_);
      keep = compactionSetLocked();
    }
    if (writeCompacted(keep)) fileLines_ = keep.size();
  }
}

// ---- the server's task center ----

TaskCenter::TaskCenter(std::string dataDir, NowFn now) : dir_(std::move(dataDir)), now_(std::move(now)) {}

TaskManager& TaskCenter::manager() {
  // call_once builds the manager, and so reads the history, on first use from whichever thread
  // arrives first; later calls share it.
  std::call_once(once_, [this] { mgr_ = std::make_unique<TaskManager>(dir_, now_); });
  return *mgr_;
}

std::string TaskCenter::create(std::string_view kind, std::string_view title, std::string_view subtitle,
                               int64_t total, std::string_view unit) {
  return manager().create(kind, title, subtitle, total, unit).id;
}

void TaskCenter::registerCancel(const std::string& id, std::function<void()> cancel) {
  manager().registerCancel(id, std::move(cancel));
}

void TaskCenter::update(const std::string& id, std::string_view state, int64_t current, std::string_view error) {
  TaskUpdate u;
  u.state = std::string(state);
  u.current = current;
  // A running report sends no error, leaving earlier error text as it is; the result of update,
  // including an unknown id, is ignored.
  if (state != "running") u.error = std::string(error);
  (void)manager().update(id, u);
}

void TaskCenter::clearCancel(const std::string& id) { manager().clearCancel(id); }

// ---- routes ----

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";

std::optional<Json> readBody(http::Request& r) {
  core::JSONBodyRules rules;
  // Bodies over 64 << 10 (65536) bytes, or not a JSON object, are refused as invalid.
  rules.limit = 64 << 10;
  auto b = core::readJSONBody(r, rules);
  if (!b || !b->is_object()) return std::nullopt;
  return std::move(*b);
}

// A member given as text, or null/absent (nullopt); false for another type.
template <class T>
bool optionalMember(const Json& obj, std::string_view name, std::optional<T>& out) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return false;
    out = v->get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Integers pass; a float passes only when whole: 3.0 reads as 3, 3.5 is refused.
    if (!v->is_number_integer() && !(v->is_number_float() && v->get<double>() == double(int64_t(v->get<double>()))))
      return false;
    out = v->is_number_integer() ? v->get<int64_t>() : int64_t(v->get<double>());
  } else {
    if (!v->is_number()) return false;
    out = v->get<double>();
  }
  return true;
}

void replyTaskError(http::ResponseWriter& w, const Error& e) {
  const std::string& m = e.message();
  // The error text picks the status: not found 404, deleting a running task 409, anything else
  // 400.
  int status = m == kErrTaskNotFound ? 404 : m == kErrRunningTaskDelete ? 409 : 400;
  core::jsonError(w, m, status);
}

}  // namespace

void handleTaskAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, TaskCenter& center) {
  const std::string& method = r.method;
  if (path == "/tasks") {
    if (method == "GET") {
      Json arr = Json::array();
      for (const auto& t : center.manager().list()) arr.push_back(taskRecordJson(t));
      return core::jsonOK(w, Json{{"tasks", std::move(arr)}});
    }
    if (method == "POST") {
      auto b = readBody(r);
      if (!b) return core::jsonError(w, kInvalidRequest, 400);
      std::string kind, title, subtitle, unit;
      int64_t total = 0;
      if (!readString(*b, "kind", kind) || !readString(*b, "title", title) || !readString(*b, "subtitle", subtitle) ||
          !readInt64(*b, "total", total) || !readString(*b, "unit", unit))
        return core::jsonError(w, kInvalidRequest, 400);
      return core::jsonOK(w, taskRecordJson(center.manager().create(kind, title, subtitle, total, unit)));
    }
    return core::plainNotFound(w);
  }
  if (path == "/tasks/clear" && method == "POST") {
    return core::jsonOK(w, Json{{"removed", center.manager().clearFinished()}});
  }
  if (!path.starts_with("/tasks/")) return core::plainNotFound(w);
  // Drops the 7-character "/tasks/"; "/tasks/ab/cancel" leaves "ab" with cancel set, and any
  // further slash in the rest gives 404.
  std::string rest = path.substr(7);
  bool cancel = false;
  if (rest.ends_with("/cancel")) {
    rest.resize(rest.size() - 7);
    cancel = true;
  }
  if (rest.empty() || rest.find('/') != std::string::npos) return core::plainNotFound(w);
  TaskManager& m = center.manager();
  if (cancel) {
    if (method != "POST") return core::plainNotFound(w);
    auto t = m.requestCancel(rest);
    if (!t) return replyTaskError(w, t.error());
    return core::jsonOK(w, taskRecordJson(*t));
  }
  if (method == "PATCH") {
    auto b = readBody(r);
    if (!b) return core::jsonError(w, kInvalidRequest, 400);
    TaskUpdate u;
    if (!optionalMember(*b, "title", u.title) || !optionalMember(*b, "subtitle", u.subtitle) ||
        !optionalMember(*b, "state", u.state) || !optionalMember(*b, "unit", u.unit) ||
        !optionalMember(*b, "error", u.error) || !optionalMember(*b, "current", u.current) ||
        !optionalMember(*b, "total", u.total) || !optionalMember(*b, "percent", u.percent))
      return core::jsonError(w, kInvalidRequest, 400);
    auto t = m.update(rest, u);
    if (!t) return replyTaskError(w, t.error());
    return core::jsonOK(w, taskRecordJson(*t));
  }
  if (method == "DELETE") {
    auto st = m.remove(rest);
    if (!st) return replyTaskError(w, st.error());
    return core::jsonOK(w, nullptr);
  }
  core::plainNotFound(w);
}

}  // namespace vorna::files
