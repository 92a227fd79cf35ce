// The task center: the one in-memory registry of long-running operations
// (downloads that the server runs, copies, moves and uploads that the browser
// drives), its history of finished tasks in `tasks.jsonl`, and the `tasks`
// routes of the admin API.
//
// Thread-safety: one mutex per registry guards the tasks and the cancel
// functions; operations hold it around memory only and hand out copies.
// History lines are queued under it and written after it is released, under
// a second mutex that serialises the file (taken first when both are held);
// a caller that finds the file busy leaves its lines to the thread writing,
// so no operation waits on another's disk work. Cancel functions are always
// called after the mutex is released, so an operation that stops may report
// back through update() at once.
//
// The history file grows by appends and is rewritten with the newest
// kTaskHistoryKeep records once it holds twice that many lines (and after a
// delete or clear), so a task's cost does not grow with the history. Memory
// keeps the newest kTaskMemoryKeep finished tasks; unfinished ones are never
// dropped.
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
inline constexpr size_t kTaskMemoryKeep = 1000;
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
  struct Entry {
    TaskRecord rec;
    uint64_t finishedSeq = 0;  // order of finishing; 0 while unfinished
  };

  int64_t nowUnix() const;
  // Under mu_: the task just reached a finished state.
  void finishedLocked(const std::string& id, Entry& e);
  void evictLocked();
  // After mu_ is released: writes the queued history work.
  void flushHistory();
  std::vector<TaskRecord> compactionSetLocked() const;
  void appendLines(const std::vector<std::string>& lines);
  bool writeCompacted(const std::vector<TaskRecord>& keep);
  void loadHistory();

  NowFn now_;
  std::string historyPath_;
  std::mutex mu_;
  std::map<std::string, Entry> tasks_;
  std::map<uint64_t, std::string> finishedOrder_;
  uint64_t nextSeq_ = 1;
  std::map<std::string, std::function<void()>> cancels_;
  std::vector<std::string> pendingLines_;  // under mu_
  bool compactWanted_ = false;             // under mu_

  std::mutex fileMu_;
  size_t fileLines_ = 0;  // under fileMu_: records the file holds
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
