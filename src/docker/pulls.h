// Image pulls as background tasks whose progress the browser polls: the
// reference check, the tuning options, the engine's progress stream, the
// failure classification with retries and back-off, and the task manager.
//
// Thread-safety: PullTaskManager's operations each hold its one mutex for
// their whole run and hand out copies (snapshots); the engine stream is read
// and the back-off awaited without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "docker/engine_client.h"
#include "docker/settings.h"

namespace vorna::docker {

// "^[A-Za-z0-9][A-Za-z0-9._-]*(?::[0-9]+)?(?:/[A-Za-z0-9][A-Za-z0-9._-]*)*$"
bool matchesImageRepository(std::string_view s);
// "^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$"
bool matchesImageTag(std::string_view s);

struct PullReference {
  std::string repository;
  std::string tag;
};
// The error's text is the reason shown after "镜像名称或标签无效：".
Result<PullReference> normalizeDockerPullReference(std::string_view image, std::string_view tag);

struct PullOptions {
  std::chrono::nanoseconds totalTimeout{0};
  std::chrono::nanoseconds headerTimeout{0};
  std::chrono::nanoseconds backoff{0};
  int attempts = 0;
};
PullOptions normalizeDockerPullOptions(PullOptions o);
// From the settings' pull variables, logging values it ignores or clamps.
PullOptions dockerPullOptionsFromSettings(const Settings& s);

EngineClient newDockerPullClient(const std::string& socket, std::chrono::nanoseconds headerTimeout);

struct PullStreamMessage {
  std::string status, id, progress;
  int64_t current = 0, total = 0;  // progressDetail
  std::string error, errorDetailMessage;
};
using PullMessageCallback = std::function<void(const PullStreamMessage&)>;

// Splits a stream of JSON objects into the text of each one. Values larger
// than kMaxPullMessage, or a value that is not an object or array, fail.
class JSONValueSplitter {
 public:
  static constexpr size_t kMaxPullMessage = size_t(1) << 20;
  Status feed(std::string_view chunk, const std::function<Status(std::string_view value)>& onValue);
  // An unfinished value is held (the stream ended inside it).
  bool midValue() const { return started_; }

 private:
  std::string buf_;
  size_t scan_ = 0;
  int depth_ = 0;
  bool started_ = false, inString_ = false, escape_ = false;
};

// POST /images/create?fromImage=<repository>&tag=<tag>; each progress message
// goes to `onMessage`. A message carrying an error ends the pull with that
// error (a stream message error); a failure before the reply's headers has
// stage kHeaders, a cut or malformed stream stage kStream.
EngineStatus pullDockerImageStream(const Context& ctx, const EngineClient& client, std::string_view repository,
                                   std::string_view tag, const PullMessageCallback& onMessage);

struct PullFailure {
  std::string code;
  std::string message;
  bool retry = false;
};
PullFailure classifyDockerPullFailure(const EngineError* err);
double dockerPullPercent(uint64_t current, uint64_t total);
// backoff × 2^(attempt−1), at most 30 s.
std::chrono::nanoseconds dockerPullBackoff(std::chrono::nanoseconds backoff, int attempt);

struct PullTask {
  std::string ID, Image, Tag, State, Status;
  int Attempt = 0, MaxAttempts = 0;
  uint64_t Current = 0, Total = 0;
  double Percent = 0;
  std::string Progress, ErrorCode, Error;
  int64_t CreatedUnix = 0, UpdatedUnix = 0, FinishedUnix = 0, RetryAtUnix = 0;

  bool terminal() const { return State == "success" || State == "failed" || State == "canceled"; }
  Json toJSON() const;
};

struct PullTaskManagerOptions {
  NowFn now = systemNow();
  // Parent of every task's context (cancelled at shutdown).
  Context parent = Context::background();
  // Runs a task body in the background; false when it cannot.
  std::function<bool(std::function<void()>)> spawn;
};

class PullTaskManager {
 public:
  explicit PullTaskManager(PullTaskManagerOptions opts);
  ~PullTaskManager();
  PullTaskManager(const PullTaskManager&) = delete;
  PullTaskManager& operator=(const PullTaskManager&) = delete;

  struct Started {
    PullTask task;
    bool reused = false;
  };
  // Joins the unfinished task of the same repository and tag, else starts one.
  Started start(EngineClient client, const std::string& repository, const std::string& tag, PullOptions opts);
  std::optional<PullTask> get(std::string_view id) const;
  // Cancels an unfinished task (it becomes "canceled" at once); a finished
  // one is returned unchanged.
  std::optional<PullTask> cancel(std::string_view id);

 private:
  struct LayerProgress {
    uint64_t current = 0, total = 0;
    std::string status, progress;
  };
  struct Entry {
    PullTask task;
    Context ctx = Context::background();
    bool hasCancel = true;
    std::map<std::string, LayerProgress> layers;
  };

  void runPull(std::string id, std::string key, EngineClient client, std::string repository, std::string tag,
               PullOptions opts);
  void update(const std::string& id, const std::function<void(Entry&)>& change);
  void finish(const std::string& id, const std::string& key, const char* state, const std::string& status,
              const std::string& code, const std::string& error);
  void pruneLocked(int64_t nowUnix);
  int64_t nowUnix() const;

  PullTaskManagerOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> tasks_;
  std::map<std::string, std::string> active_;  // repository NUL tag → id
  std::atomic<uint64_t> seq_{0};
};

}  // namespace vorna::docker
