// The task center: the one in-memory registry of long-running operations
// (downloads that the server runs, copies, moves and uploads that the browser
// drives), its history of finished tasks in `tasks.jsonl`, and the `tasks`
// routes of the admin API.
//
// Thread-safety: one mutex per registry guards the tasks, the cancel
// functions and the history file; every operation holds it for its whole run
// (disk work of the history included) and hands out copies. Cancel functions
// are always called after the mutex is released, so an operation that stops
// may report back through update() at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "files/content.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::files {

inline constexpr std::string_view kTaskHistoryFileName = "tasks.jsonl";
inline constexpr std::string_view kErrTaskNotFound = "task not found";
inline constexpr std::string_view kErrInvalidTaskState = "invalid task state";
inline constexpr std::string_view kErrRunningTaskDelete = "running task cannot be deleted";

inline constexpr size_t kTaskHistoryKeep = 200;
inline constexpr int64_t kTaskHistoryMaxAge = 30 * 24 * 3600;
inline constexpr int64_t kTaskStaleAfter = 7200;

struct TaskRecord {
  std::string id, kind, title, subtitle, state;
  int64_t current = 0, total = 0;
  std::string unit;
  double percent = 0;
  std::string error;
  int64_t createdUnix = 0, updatedUnix = 0, finishedUnix = 0;
};

// Members of a PATCH: absent (or JSON null) leaves the field as it is.
struct TaskUpdate {
  std::optional<std::string> title, subtitle, state, unit, error;
  std::optional<int64_t> current, total;
  std::optional<double> percent;
};

bool taskStateFinished(std::string_view state);
Json taskRecordJson(const TaskRecord& t);
// A history line's record; nullopt for anything that is not one.
std::optional<TaskRecord> taskRecordFromJson(const Json& j);

class TaskManager {
 public:
  // `dir` blank: no history is read or written. Otherwise the history in
  // dir/tasks.jsonl is loaded at once.
  explicit TaskManager(std::string dir, NowFn now = systemNow());

  TaskRecord create(std::string_view kind, std::string_view title, std::string_view subtitle, int64_t total,
                    std::string_view unit);
  // Errors: kErrTaskNotFound, kErrInvalidTaskState (the texts, counters and
  // error of the update stay applied).
  Result<TaskRecord> update(const std::string& id, const TaskUpdate& u);
  void registerCancel(const std::string& id, std::function<void()> cancel);
  void clearCancel(const std::string& id);
  Result<TaskRecord> requestCancel(const std::string& id);
  // kErrTaskNotFound, kErrRunningTaskDelete.
  Status remove(const std::string& id);
  int clearFinished();
  // After the stale sweep; newest first (equal times: larger id first).
  std::vector<TaskRecord> list();

  const std::string& historyPath() const { return historyPath_; }

 private:
  int64_t nowUnix() const;
  void appendHistory(const TaskRecord& t);
  void compactHistory();
  void loadHistory();
  size_t finishedCount() const;

  NowFn now_;
  std::string historyPath_;
  std::mutex mu_;
  std::map<std::string, TaskRecord> tasks_;
  std::map<std::string, std::function<void()>> cancels_;
};

// The server's one task center, created on first use over the data folder,
// and the sink that tracked downloads report to.
class TaskCenter : public DownloadTasks {
 public:
  explicit TaskCenter(std::string dataDir, NowFn now = systemNow());
  TaskManager& manager();

  std::string create(std::string_view kind, std::string_view title, std::string_view subtitle, int64_t total,
                     std::string_view unit) override;
  void registerCancel(const std::string& id, std::function<void()> cancel) override;
  void update(const std::string& id, std::string_view state, int64_t current, std::string_view error) override;
  void clearCancel(const std::string& id) override;

 private:
  std::string dir_;
  NowFn now_;
  std::once_flag once_;
  std::unique_ptr<TaskManager> mgr_;
};

// Serves a path below the admin API root that is "/tasks" or starts with
// "/tasks/"; requests it declines get the plain-text 404.
void handleTaskAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, TaskCenter& center);

}  // namespace vorna::files
