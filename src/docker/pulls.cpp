/*
 * Turns a requested image and tag into a checked repository and tag, reads pull tuning from
 * settings, and runs each pull as a background task. PullTaskManager keeps tasks by ID and maps
 * each repository/tag pair to its running task, so a second request for the same image reuses that
 * task. runPull streams /images/create through JSONValueSplitter and folds per-layer progress into
 * the task under the manager's mutex. It classifies failures to decide on retries with doubling
 * back-off. A task becomes terminal only through finish or cancel, and the routes read tasks only
 * as copies.
 */
#include "docker/pulls.h"

#include <re2/re2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "core/reply.h"
#include "docker/errors.h"
#include "docker/image_ref.h"
#include "docker/json_decode.h"
#include "docker/service.h"
#include "docker/time_text.h"
#include "http/url.h"

namespace vorna::docker {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- references

bool matchesImageRepository(std::string_view s) {
  // A repository is slash-separated components, each starting with a letter or digit; the first
  // may carry a numeric :port. For example, "registry:5000/team/app" matches and "/app" does not.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*(?::[0-9]+)?(?:/[A-Za-z0-9][A-Za-z0-9._-]*)*$");
  return RE2::FullMatch(s, re);
}

bool matchesImageTag(std::string_view s) {
  // A tag has at most 128 characters, and its first character is a letter, digit or underscore.
  static const RE2 re("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$");
  return RE2::FullMatch(s, re);
}

// A tag is split off the image only when the last colon comes after the last slash. So
// "host:5000/app" keeps its port and gets latest, while "app:1.2" gives app and 1.2. A tag given
// separately cannot be combined with one in the image. An empty tag after the colon, as in "app:",
// becomes latest, and '@' is refused.
Result<PullReference> normalizeDockerPullReference(std::string_view rawImage, std::string_view rawTag) {
  std::string image = trimSpace(rawImage);
  std::string tag = trimSpace(rawTag);
  if (image.empty()) return fail("镜像名称不能为空");
  if (image.find_first_of(" \t\r\n@") != std::string::npos) return fail("镜像名称包含无效字符");
  auto slash = image.rfind('/');
  auto colon = image.rfind(':');
  bool colonAfterSlash = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  PullReference ref;
  if (!tag.empty()) {
    if (colonAfterSlash) return fail("标签已单独填写，镜像名称中不能再包含标签");
    ref.repository = image;
    ref.tag = tag;
  } else if (colonAfterSlash) {
    ref.tag = trimSpace(image.substr(colon + 1));
    ref.repository = trimSpace(image.substr(0, colon));
    if (ref.tag.empty()) ref.tag = "latest";
  } else {
    ref.repository = image;
    ref.tag = "latest";
  }
  // The repository must pass both the pattern and dockerImageNameValid.
  if (!matchesImageRepository(ref.repository) || !dockerImageNameValid(ref.repository)) return fail("镜像名称格式无效");
  if (!matchesImageTag(ref.tag)) return fail("镜像标签格式无效");
  return ref;
}

// ---------------------------------------------------------------- options

namespace {

constexpr nanoseconds kDefaultTotal = 30min;
constexpr nanoseconds kDefaultHeader = 60s;
constexpr nanoseconds kDefaultBackoff = 1s;
constexpr int kDefaultAttempts = 3;
constexpr int kMaxAttempts = 5;
constexpr nanoseconds kMaxBackoffWait = 30s;

// Go's strconv.Atoi: an optional sign and decimal digits.
Result<long long> atoi(const std::string& s) {
  // Syntax is checked by hand because strtoll alone would accept leading space and stop at the
  // first non-digit; only range errors are left to strtoll.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return fail("strconv.Atoi: parsing " + quote(s) + ": invalid syntax");
  for (size_t j = i; j < s.size(); j++)
    if (s[j] < '0' || s[j] > '9') return fail("strconv.Atoi: parsing " + quote(s) + ": invalid syntax");
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return fail("strconv.Atoi: parsing " + quote(s) + ": value out of range");
  return v;
}

// Accepts a duration text first and falls back to a plain integer taken as seconds, then clamps
// the result to [min, max]; empty input gives the default. For example, "90" becomes 90s, and a
// backoff of "10ms" is raised to 100ms.
nanoseconds durationEnv(const char* name, const std::string& raw, nanoseconds def, nanoseconds min, nanoseconds max) {
  std::string v = trimSpace(raw);
  if (v.empty()) return def;
  nanoseconds d;
  if (auto parsed = parseDuration(v)) {
    d = *parsed;
  } else if (auto secs = atoi(v); secs && *secs <= LLONG_MAX / 1'000'000'000 && *secs >= LLONG_MIN / 1'000'000'000) {
    d = std::chrono::seconds(*secs);
  } else {
    log::printf("[docker-pull] ignoring invalid {}={}: {}", name, quote(v), parsed.error().message());
    return def;
  }
  if (d < min) {
    log::printf("[docker-pull] {}={} is below minimum {}; using {}", name, formatDuration(d), formatDuration(min),
                formatDuration(min));
    return min;
  }
  if (d > max) {
    log::printf("[docker-pull] {}={} is above maximum {}; using {}", name, formatDuration(d), formatDuration(max),
                formatDuration(max));
    return max;
  }
  return d;
}

// Unlike durationEnv, out-of-range integers are clamped without a log line; for retries, "9"
// becomes 5 and "0" becomes 1.
int intEnv(const char* name, const std::string& raw, int def, int min, int max) {
  std::string v = trimSpace(raw);
  if (v.empty()) return def;
  auto n = atoi(v);
  if (!n) {
    log::printf("[docker-pull] ignoring invalid {}={}: {}", name, quote(v), n.error().message());
    return def;
  }
  if (*n < min) return min;
  if (*n > max) return max;
  return int(*n);
}

}  // namespace

// Fills any non-positive value with its default, keeps the header timeout no larger than the
// total, and caps attempts at kMaxAttempts. start runs this again, so options built elsewhere
// follow the same rules.
PullOptions normalizeDockerPullOptions(PullOptions o) {
  if (o.totalTimeout <= 0ns) o.totalTimeout = kDefaultTotal;
  if (o.headerTimeout <= 0ns) o.headerTimeout = kDefaultHeader;
  if (o.headerTimeout > o.totalTimeout) o.headerTimeout = o.totalTimeout;
  if (o.backoff <= 0ns) o.backoff = kDefaultBackoff;
  if (o.attempts <= 0) o.attempts = kDefaultAttempts;
  if (o.attempts > kMaxAttempts) o.attempts = kMaxAttempts;
  return o;
}

PullOptions dockerPullOptionsFromSettings(const Settings& s) {
  PullOptions o;
  o.totalTimeout = durationEnv("VORNA_DOCKER_PULL_TIMEOUT", s.pullTimeout, kDefaultTotal, 30s, 24h);
  // The header timeout's upper bound follows the total timeout but is never below the 5s minimum,
  // so the allowed range is never empty.
  nanoseconds headerMax = std::max<nanoseconds>(o.totalTimeout, 5s);
  o.headerTimeout = durationEnv("VORNA_DOCKER_PULL_HEADER_TIMEOUT", s.pullHeaderTimeout, kDefaultHeader, 5s, headerMax);
  o.backoff = durationEnv("VORNA_DOCKER_PULL_BACKOFF", s.pullBackoff, kDefaultBackoff, 100ms, 30s);
  o.attempts = intEnv("VORNA_DOCKER_PULL_RETRIES", s.pullRetries, kDefaultAttempts, 1, kMaxAttempts);
  return normalizeDockerPullOptions(o);
}

// The header timeout is truncated to whole milliseconds for the client.
EngineClient newDockerPullClient(const std::string& socket, nanoseconds headerTimeout) {
  return EngineClient(socket, EngineClient::Kind::kPull,
                      std::chrono::duration_cast<std::chrono::milliseconds>(headerTimeout));
}

// ---------------------------------------------------------------- stream

Status JSONValueSplitter::feed(std::string_view chunk, const std::function<Status(std::string_view)>& onValue) {
  // Splits a byte stream into top-level JSON objects or arrays without parsing them, tracking only
  // strings, escapes and bracket depth. The scan state is kept between calls, so a value cut
  // across chunks resumes where the last chunk stopped instead of rescanning from the start.
  buf_.append(chunk);
  size_t i = scan_;
  while (i < buf_.size()) {
    char c = buf_[i];
    // Between values only white space is skipped; anything other than { or [ fails, so top-level
    // scalars are refused.
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        i++;
        continue;
      }
      if (c != '{' && c != '[') {
        return fail(fmt::format("invalid character {} looking for beginning of value", quote(std::string(1, c))));
      }
      // Drops the white space before the value, so a value always begins at buf_[0].
      buf_.erase(0, i);
      i = 0;
      started_ = true;
      depth_ = 0;
    }
    // Brackets inside strings are ignored, and an escaped quote does not end the string.
    if (inString_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if (c == '}' || c == ']') {
      // Depth returns to zero at the closing bracket of the top-level value. The value is cut out
      // and handed on, and scanning resumes at the next byte. A failed callback stops feeding, and
      // its Status is returned.
      if (--depth_ == 0) {
        std::string value = buf_.substr(0, i + 1);
        buf_.erase(0, i + 1);
        i = 0;
        started_ = false;
        if (auto st = onValue(value); !st) return st;
        continue;
      }
    }
    i++;
  }
  // Only white space remained, so the buffer is emptied.
  if (!started_) {
    buf_.clear();
    i = 0;
  }
  scan_ = i;
  // Caps the unfinished value held in memory; a value longer than kMaxPullMessage fails even if it
  // would close later.
  if (buf_.size() > kMaxPullMessage) return fail("pull progress message too large");
  return {};
}

namespace {

// A null value decodes as an empty message, and every member is optional. The first typed read
// that fails ends decoding with its error. progressDetail and errorDetail must be objects when
// present.
Result<PullStreamMessage> pullMessageFromJSON(const Json& j) {
  PullStreamMessage m;
  if (j.is_null()) return m;
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into dockerPullStreamMessage");
  Status st = readString(j, "status", m.status);
  if (st) st = readString(j, "id", m.id);
  if (st) st = readString(j, "progress", m.progress);
  if (st) st = readString(j, "error", m.error);
  if (st) {
    auto detail = objectMember(j, "progressDetail");
    if (!detail) return fail(detail.error());
    if (*detail) {
      st = readInt64(**detail, "current", m.current);
      if (st) st = readInt64(**detail, "total", m.total);
    }
  }
  if (st) {
    auto detail = objectMember(j, "errorDetail");
    if (!detail) return fail(detail.error());
    if (*detail) st = readString(**detail, "message", m.errorDetailMessage);
  }
  if (!st) return fail(st.error());
  return m;
}

// Tags a read-time error with the stream stage, which classifyDockerPullFailure uses to tell an
// interrupted layer from other failures.
EngineError streamFailure(Error e) { return EngineError::transport(std::move(e)).withStage(PullStage::kStream); }

}  // namespace

// Posts to /images/create and hands each decoded message to onMessage in order. onValue records
// the real reason in failure and returns a placeholder only to stop the splitter. The chunk
// callback then returns the recorded reason, so the engine's message reaches the caller, not the
// placeholder.
EngineStatus pullDockerImageStream(const Context& ctx, const EngineClient& client, std::string_view repository,
                                   std::string_view tag, const PullMessageCallback& onMessage) {
  std::string path = "/images/create?fromImage=" + http::queryEscape(repository) + "&tag=" + http::queryEscape(tag);
  JSONValueSplitter splitter;
  std::optional<EngineError> failure;
  auto onValue = [&](std::string_view text) -> Status {
    auto j = parseBoundedJSON(text);
    if (!j) {
      failure = streamFailure(Error(j.error().message(), kDecodeKind));
      return fail("stop");
    }
    auto m = pullMessageFromJSON(*j);
    if (!m) {
      failure = streamFailure(Error(m.error().message(), kDecodeKind));
      return fail("stop");
    }
    // A message with errorDetail.message or error ends the pull as a stream-message failure;
    // errorDetail is checked first, so its text wins when both are set.
    if (std::string d = trimSpace(m->errorDetailMessage); !d.empty()) {
      failure = EngineError::streamMessage(d);
      return fail("stop");
    }
    if (std::string e = trimSpace(m->error); !e.empty()) {
      failure = EngineError::streamMessage(e);
      return fail("stop");
    }
    if (onMessage) onMessage(*m);
    return {};
  };
  auto st = client.stream(ctx, "POST", path, [&](std::string_view chunk) -> EngineStatus {
    auto fed = splitter.feed(chunk, onValue);
    if (fed) return {};
    // A splitter error that no callback recorded, such as a bad leading character or an oversized
    // value, becomes a decode failure.
    if (!failure) failure = streamFailure(Error(fed.error().message(), kDecodeKind));
    return std::unexpected(*failure);
  });
  if (!st) return st;
  // The connection ended inside a value; this is reported as end of input so that classification
  // treats it as an interrupted stream.
  if (splitter.midValue()) return std::unexpected(streamFailure(Error("unexpected EOF", kEndOfInputKind)));
  return {};
}

// ---------------------------------------------------------------- classification

PullFailure classifyDockerPullFailure(const EngineError* err) {
  // No error gives an empty classification.
  if (!err) return {};
  std::string t = toLower(err->text());
  auto has = [&](std::string_view s) { return contains(t, s); };
  // A header timeout at the headers stage is checked before cancel and deadline, and it is
  // retryable.
  if (err->stage() == PullStage::kHeaders && (has("awaiting headers") || has("timeout awaiting response headers")))
    return {"header_timeout", "Docker Engine 等待仓库响应头超时，可能是 Engine 负载、仓库网络或代理问题，可重试。", true};
  // Cancel and deadline are checked before any status or text match, so a cancelled or timed-out
  // pull is never retried, whatever its text says.
  if (err->canceled()) return {"user_canceled", "用户已取消镜像拉取。", false};
  if (err->deadlineExceeded()) return {"task_deadline", "镜像拉取超过任务期限。", false};
  // API errors are judged by HTTP status first and then by the engine's message; any other API
  // error becomes a non-retryable registry error.
  if (err->isAPI()) {
    int s = err->status();
    std::string m = toLower(trimSpace(err->message()));
    if (s == 401 || s == 403) return {"auth_failed", "仓库认证失败或当前账号没有拉取权限。", false};
    if (s == 404) return {"image_not_found", "镜像或标签不存在。", false};
    if (s == 400) return {"invalid_image", "镜像名称或标签无效。", false};
    if (contains(m, "unauthorized") || contains(m, "denied"))
      return {"auth_failed", "仓库认证失败或当前账号没有拉取权限。", false};
    if (contains(m, "not found") || contains(m, "manifest unknown")) return {"image_not_found", "镜像或标签不存在。", false};
    return {"registry_error", "镜像仓库返回错误，请检查镜像名称、标签、仓库状态和后台日志后重试。", false};
  }
  // The remaining errors are matched on lower-cased text in this order, and the first match wins.
  // So text containing both "denied" and "not found" counts as an auth failure.
  if (has("timeout awaiting response headers") || has("awaiting headers"))
    return {"header_timeout", "Docker Engine 等待仓库响应头超时；请检查 Engine 负载、仓库网络和代理配置后重试。", true};
  if (has("unauthorized") || has("authentication required") || has("denied"))
    return {"auth_failed", "仓库认证失败或当前账号没有拉取权限。", false};
  if (has("manifest unknown") || has("no such image") || has("not found"))
    return {"image_not_found", "镜像或标签不存在。", false};
  if (has("invalid reference") || has("invalid image") || has("invalid tag"))
    return {"invalid_image", "镜像名称或标签无效。", false};
  if (has("connection refused") || has("no such file") || has("docker daemon"))
    return {"engine_unavailable", "Docker Engine 不可用或 Socket 连接失败。", true};
  if (has("no such host") || has("server misbehaving") || has("temporary failure in name resolution") || has("dns"))
    return {"registry_unreachable", "无法连接镜像仓库：DNS 解析或网络连接失败。", true};
  // Connection breaks while reading the stream, when they are not a message the engine sent, are
  // retryable layer interruptions; elsewhere they count as an unreachable registry.
  if (err->endOfInput() || has("connection reset") || has("broken pipe") || has("unexpected eof") ||
      has("stream error")) {
    if (!err->isStreamMessage() && err->stage() == PullStage::kStream)
      return {"layer_interrupted", "下载镜像层时连接中断。", true};
    return {"registry_unreachable", "连接镜像仓库失败。", true};
  }
  // Anything unmatched is not retried.
  return {"pull_failed", "镜像拉取失败，请检查 Docker Engine、网络和后台日志后重试。", false};
}

// Returns a percentage clamped to [0, 100], and a total of 0 gives 0. For example, 50 of 200 bytes
// gives 25.
double dockerPullPercent(uint64_t current, uint64_t total) {
  if (total == 0) return 0;
  double p = double(current) * 100.0 / double(total);
  if (p < 0) return 0;
  if (p > 100) return 100;
  return p;
}

// Doubles the base wait for each earlier attempt, capped at kMaxBackoffWait. With a 1s base,
// attempts 1, 2 and 3 wait 1s, 2s and 4s; with a 20s base, attempt 2 waits 30s.
nanoseconds dockerPullBackoff(nanoseconds backoff, int attempt) {
  nanoseconds wait = backoff;
  for (int i = 1; i < attempt && wait < kMaxBackoffWait; i++) wait *= 2;
  return std::min(wait, kMaxBackoffWait);
}

// ---------------------------------------------------------------- tasks

Json PullTask::toJSON() const {
  // Optional members (progress, error_code, error, finished_unix, retry_at_unix) are left out when
  // empty or zero, so a client tests for their presence.
  Json j = Json::object();
  j["id"] = ID;
  j["image"] = Image;
  j["tag"] = Tag;
  j["state"] = State;
  j["status"] = Status;
  j["attempt"] = Attempt;
  j["max_attempts"] = MaxAttempts;
  j["current"] = Current;
  j["total"] = Total;
  j["percent"] = jsonNumber(Percent);
  if (!Progress.empty()) j["progress"] = Progress;
  if (!ErrorCode.empty()) j["error_code"] = ErrorCode;
  if (!Error.empty()) j["error"] = Error;
  j["created_unix"] = CreatedUnix;
  j["updated_unix"] = UpdatedUnix;
  if (FinishedUnix != 0) j["finished_unix"] = FinishedUnix;
  if (RetryAtUnix != 0) j["retry_at_unix"] = RetryAtUnix;
  return j;
}

PullTaskManager::PullTaskManager(PullTaskManagerOptions opts) : opts_(std::move(opts)) {}

// Ends every task's context, so running pulls see their context done.
PullTaskManager::~PullTaskManager() {
  std::lock_guard lk(mu_);
  for (auto& [id, e] : tasks_) e.ctx.cancel();
}

int64_t PullTaskManager::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count();
}

namespace {

// Seconds a finished task stays listed before pruning.
constexpr int64_t kFinishedRetention = 3600;
// Soft limit on stored tasks; only terminal tasks are removed to keep it.
constexpr size_t kMaxTasks = 100;
constexpr size_t kMaxLayers = 1024;
constexpr size_t kMaxLayerText = 512;

// A NUL separator keeps pairs distinct where plain concatenation would collide, such as "ab"+"c"
// and "a"+"bc".
std::string activeKey(const std::string& repository, const std::string& tag) {
  std::string k = repository;
  k.push_back('\0');
  k += tag;
  return k;
}

}  // namespace

// Runs under mu_. It first drops terminal tasks finished more than kFinishedRetention seconds ago,
// then removes the oldest terminal tasks until at most kMaxTasks remain. Non-terminal tasks are
// never pruned, so the count can stay above the limit.
void PullTaskManager::pruneLocked(int64_t now) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const PullTask& t = it->second.task;
    if (t.terminal() && t.FinishedUnix != 0 && t.FinishedUnix < now - kFinishedRetention) it = tasks_.erase(it);
    else ++it;
  }
  while (tasks_.size() > kMaxTasks) {
    auto oldest = tasks_.end();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (!it->second.task.terminal()) continue;
      if (oldest == tasks_.end() || it->second.task.FinishedUnix < oldest->second.task.FinishedUnix) oldest = it;
    }
    if (oldest == tasks_.end()) break;
    tasks_.erase(oldest);
  }
}

// If a non-terminal task exists for the same repository and tag, it is returned with reused=true.
// Otherwise a waiting task is registered with a context limited to the total timeout, and runPull
// is spawned outside the lock. The snapshot is taken before the pull starts.
PullTaskManager::Started PullTaskManager::start(EngineClient client, const std::string& repository,
                                                const std::string& tag, PullOptions opts) {
  opts = normalizeDockerPullOptions(opts);
  auto nowTime = opts_.now();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(nowTime.time_since_epoch()).count();
  std::string key = activeKey(repository, tag);
  std::string id;
  PullTask snapshot;
  {
    std::lock_guard lk(mu_);
    pruneLocked(now);
    // A mapping to a finished or pruned task is dropped and replaced below.
    if (auto a = active_.find(key); a != active_.end()) {
      auto t = tasks_.find(a->second);
      if (t != tasks_.end() && !t->second.task.terminal()) return Started{t->second.task, true};
      active_.erase(a);
    }
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(nowTime.time_since_epoch()).count();
    // IDs combine wall-clock nanoseconds with a counter, so two tasks started in the same
    // nanosecond still differ.
    id = fmt::format("pull-{}-{}", nanos, ++seq_);
    Entry e;
    e.ctx = opts_.parent.withTimeout(opts.totalTimeout);
    e.task.ID = id;
    e.task.Image = repository;
    e.task.Tag = tag;
    e.task.State = "waiting";
    e.task.Status = "等待拉取";
    e.task.MaxAttempts = opts.attempts;
    e.task.CreatedUnix = now;
    e.task.UpdatedUnix = now;
    snapshot = e.task;
    tasks_.emplace(id, std::move(e));
    active_[key] = id;
  }
  bool started = opts_.spawn && opts_.spawn([this, id, key, client = std::move(client), repository, tag, opts]() mutable {
    runPull(id, key, std::move(client), repository, tag, opts);
  });
  // When spawn is missing or refuses, the task is failed at once, and the reply shows that final
  // state.
  if (!started) {
    // Only while the program shuts down.
    PullFailure f{"pull_failed", "镜像拉取失败，请检查 Docker Engine、网络和后台日志后重试。", false};
    finish(id, key, "failed", f.message, f.code, f.message);
    if (auto t = get(id)) snapshot = *t;
  }
  return Started{snapshot, false};
}

std::optional<PullTask> PullTaskManager::get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(std::string(id));
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

// Marks a non-terminal task canceled at once and ends its context; a terminal task is returned
// unchanged, and an unknown ID gives nullopt. update and finish skip terminal tasks, so the
// running pull cannot overwrite the canceled state.
std::optional<PullTask> PullTaskManager::cancel(std::string_view rawID) {
  std::lock_guard lk(mu_);
  std::string id(rawID);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.task.terminal()) return e.task;
  // The context is cancelled at most once through this flag.
  if (e.hasCancel) {
    e.ctx.cancel();
    e.hasCancel = false;
  }
  int64_t now = nowUnix();
  e.task.State = "canceled";
  e.task.Status = "拉取已取消";
  e.task.ErrorCode = "user_canceled";
  e.task.Error = "用户已取消镜像拉取。";
  e.task.RetryAtUnix = 0;
  e.task.FinishedUnix = now;
  e.task.UpdatedUnix = now;
  // Removes every active mapping to this ID, so the pair is free for a new pull.
  for (auto a = active_.begin(); a != active_.end();) {
    if (a->second == id) a = active_.erase(a);
    else ++a;
  }
  return e.task;
}

// Applies a change only to an existing, non-terminal task and stamps its update time, so late
// stream progress after a cancel or finish is dropped.
void PullTaskManager::update(const std::string& id, const std::function<void(Entry&)>& change) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.task.terminal()) return;
  change(it->second);
  it->second.task.UpdatedUnix = nowUnix();
}

// Only the first finish or cancel sets the final state, and later calls leave it alone. The active
// mapping is removed only while it still points to this ID, so a newer task for the same pair
// keeps its entry.
void PullTaskManager::finish(const std::string& id, const std::string& key, const char* state,
                             const std::string& status, const std::string& code, const std::string& error) {
  std::lock_guard lk(mu_);
  if (auto it = tasks_.find(id); it != tasks_.end() && !it->second.task.terminal()) {
    Entry& e = it->second;
    int64_t now = nowUnix();
    e.task.State = state;
    e.task.Status = status;
    e.task.ErrorCode = code;
    e.task.Error = error;
    e.task.RetryAtUnix = 0;
    e.task.FinishedUnix = now;
    e.task.UpdatedUnix = now;
    if (e.hasCancel) {
      e.ctx.cancel();
      e.hasCancel = false;
    }
  }
  if (auto a = active_.find(key); a != active_.end() && a->second == id) active_.erase(a);
}

// Copies the task's context under the lock, then loops over attempts. Each attempt resets progress
// and layers and streams the pull. It then either finishes on success, stops on cancel or
// deadline, waits out a back-off after a retryable failure, or fails the task.
void PullTaskManager::runPull(std::string id, std::string key, EngineClient client, std::string repository,
                              std::string tag, PullOptions opts) {
  Context ctx = Context::background();
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    // Returns when the task no longer exists.
    if (it == tasks_.end()) return;
    ctx = it->second.ctx;
  }
  auto deadlinePassed = [&] {
    auto e = ctx.err();
    return e && e->is(Context::kDeadlineExceeded);
  };
  for (int n = 1;; n++) {
    // Only a passed deadline is recorded here; any other ending leaves the task as it already is.
    if (ctx.done()) {
      if (deadlinePassed()) finish(id, key, "failed", "拉取超时", "task_deadline", "镜像拉取超过任务期限。");
      break;
    }
    update(id, [&](Entry& e) {
      e.task.State = "pulling";
      e.task.Status = fmt::format("正在连接镜像仓库（第 {}/{} 次）", n, e.task.MaxAttempts);
      e.task.Attempt = n;
      e.task.Current = 0;
      e.task.Total = 0;
      e.task.Percent = 0;
      e.task.Progress.clear();
      e.task.ErrorCode.clear();
      e.task.Error.clear();
      e.task.RetryAtUnix = 0;
      e.layers.clear();
    });
    auto applyMessage = [&](const PullStreamMessage& m) {
      update(id, [&](Entry& e) {
        std::string status = trimSpace(m.status);
        std::string progress = trimSpace(m.progress);
        if (!status.empty()) e.task.Status = status;
        if (!progress.empty()) e.task.Progress = progress;
        // Real images have a few dozen layers; an engine that invents more
        // does not make every message cost more.
        bool known = e.layers.count(m.id) > 0 || e.layers.size() < kMaxLayers;
        // Messages without a layer ID change only the task's status and progress text; layer texts
        // are cut to kMaxLayerText bytes.
        if (!trimSpace(m.id).empty() && known) {
          LayerProgress& layer = e.layers[m.id];
          if (!status.empty()) layer.status = status.substr(0, kMaxLayerText);
          if (!progress.empty()) layer.progress = progress.substr(0, kMaxLayerText);
          // Byte counts are replaced only when the message carries any, so status-only messages
          // keep a layer's last counts; negative counts read as 0.
          if (m.total > 0 || m.current > 0) {
            layer.current = m.current > 0 ? uint64_t(m.current) : 0;
            layer.total = m.total > 0 ? uint64_t(m.total) : 0;
          }
        }
        // Task totals are sums over the tracked layers, recomputed for each message. For example,
        // layers at 100/200 and 50/100 bytes give 150/300, which is 50 percent.
        uint64_t current = 0, total = 0;
        for (const auto& [lid, l] : e.layers) {
          current += l.current;
          total += l.total;
        }
        e.task.Current = current;
        e.task.Total = total;
        e.task.Percent = dockerPullPercent(current, total);
      });
    };
    auto result = pullDockerImageStream(ctx, client, repository, tag, applyMessage);
    if (result) {
      update(id, [&](Entry& e) {
        // On success the bar is shown full when sizes were known; with no sizes it stays at 0
        // percent.
        if (e.task.Total > 0) e.task.Current = e.task.Total;
        e.task.Percent = dockerPullPercent(e.task.Current, e.task.Total);
      });
      finish(id, key, "success", "镜像拉取完成", "", "");
      break;
    }
    if (ctx.done() && !deadlinePassed()) break;  // cancelled: the cancel route made the task final
    if (deadlinePassed()) {
      finish(id, key, "failed", "拉取超时", "task_deadline", "镜像拉取任务总超时。");
      break;
    }
    PullFailure f = classifyDockerPullFailure(&result.error());
    log::printf("[docker-pull] task={} image={}:{} attempt={}/{} code={} error={}", id, repository, tag, n,
                opts.attempts, f.code, sanitizeDockerLogText(result.error().text()));
    // Retries only a retryable failure while attempts remain. With 3 attempts and a 1s backoff,
    // the waits before the second and third tries are 1s and 2s.
    if (f.retry && n < opts.attempts && !ctx.done()) {
      nanoseconds wait = dockerPullBackoff(opts.backoff, n);
      auto rounded = std::chrono::round<std::chrono::seconds>(wait);
      update(id, [&](Entry& e) {
        e.task.State = "waiting";
        e.task.Status = fmt::format("{}，{} 后重试", f.message, formatDuration(rounded));
        e.task.ErrorCode = f.code;
        e.task.Error = f.message;
        // RetryAtUnix is the wall-clock second at which the wait ends.
        e.task.RetryAtUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                 (opts_.now() + std::chrono::duration_cast<WallTime::duration>(wait)).time_since_epoch())
                                 .count();
      });
      ctx.waitFor(wait);  // an ended context is handled at the top of the loop
      continue;
    }
    finish(id, key, "failed", f.message, f.code, f.message);
    break;
  }
  // Final cleanup on every exit path, including a cancel that skipped finish.
  std::lock_guard lk(mu_);
  if (auto a = active_.find(key); a != active_.end() && a->second == id) active_.erase(a);
}

// ---------------------------------------------------------------- routes

void Service::apiDockerPullImage(http::ResponseWriter& w, http::Request& r) {
  // An unreadable body, or an image or tag that is not a string, is answered with 400; an empty
  // image is refused by normalizeDockerPullReference.
  auto body = readJSONObjectBody(r);
  std::string image, tag;
  if (!body || !readString(*body, "image", image) || !readString(*body, "tag", tag))
    return core::jsonError(w, "镜像拉取请求格式错误", 400);
  auto ref = normalizeDockerPullReference(image, tag);
  if (!ref) return core::jsonError(w, "镜像名称或标签无效：" + ref.error().message(), 400);
  EnvStatus env = environmentStatus(r.ctx);
  if (!env.ready()) return core::jsonError(w, env.Message, 503);
  // Options are read from settings on each request, so each pull uses the values current when it
  // starts.
  PullOptions opts = dockerPullOptionsFromSettings(settings());
  auto started =
      dockerPullTasks().start(newDockerPullClient(socketPath(), opts.headerTimeout), ref->repository, ref->tag, opts);
  Json data = Json::object();
  data["reused"] = started.reused;
  data["task"] = started.task.toJSON();
  // Answers 202; reused tells whether an existing task for the same image was returned.
  core::jsonOKStatus(w, 202, data);
}

namespace {
constexpr const char* kMsgNoPullTask = "未找到该镜像拉取任务，可能已结束或已被清理。请刷新镜像列表后重试。";
}

// Both task routes trim the ID and answer 404 for an unknown or pruned task.
void Service::apiDockerPullTask(http::ResponseWriter& w, http::Request&, std::string_view id) {
  auto t = dockerPullTasks().get(trimSpace(id));
  if (!t) return core::jsonError(w, kMsgNoPullTask, 404);
  core::jsonOK(w, t->toJSON());
}

void Service::apiDockerPullTaskCancel(http::ResponseWriter& w, http::Request&, std::string_view id) {
  auto t = dockerPullTasks().cancel(trimSpace(id));
  if (!t) return core::jsonError(w, kMsgNoPullTask, 404);
  core::jsonOK(w, t->toJSON());
}

}  // namespace vorna::docker
