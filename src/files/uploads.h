// Uploads: chunked sessions (files/upload, files/upload/finish), the batch
// route for small files (files/upload/batch), the upload name rules and the
// free-name search that transfers share.
//
// A session stages its file in `.vorna-upload-tmp` inside the target folder,
// sized in advance so parts land with positioned writes in any order and in
// parallel; the finish checks completeness and installs it with one rename
// under the install lock of the target folder. A chunked upload installs only
// when every part arrived with its exact size (5 MiB, the last one the
// remainder), so a short or lost part can never become a file with a hole.
//
// Thread-safety: the registry lock guards the map only; each session has its
// own lock (finish, closing) and chunk lock (the received parts); positioned
// writes run under a shared hold of the session's I/O lock, which closing the
// staging file takes exclusively so it waits for writes under way.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/background.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "files/work_journal.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::files {

inline constexpr int64_t kUploadChunkSize = 5 << 20;
inline constexpr size_t kUploadBodyLimit = 11 << 20;
inline constexpr size_t kUploadFormMemory = 10 << 20;
inline constexpr int64_t kUploadIdleSeconds = 1800;
inline constexpr int kBatchMaxFiles = 24;
inline constexpr int64_t kBatchMaxTotal = 6 << 20;
inline constexpr int64_t kBatchMaxFile = 5 << 20;

inline constexpr std::string_view kErrReplaceFolder = "目标位置存在同名目录，无法替换";
// A session opened without a usable declared size (missing, not a number, negative).
inline constexpr std::string_view kErrUploadSize = "文件大小缺失或无效";

// The checked relative name ("/" separated) or an error with the reply's text.
Result<std::string> safeRelName(std::string_view text);
// Whether a name segment is one that Windows refuses (kept so that an upload
// is portable to the hosts the browser side also serves).
bool reservedWindowsName(std::string_view segment);
// The first free "stem_n.ext" beside `path` (n = 1..9999).
Result<std::string> uniqueUploadTarget(const std::string& path);
// Removes the staging folder holding `stagingPath` when it is empty.
void removeUploadTempDir(const std::string& stagingPath);

struct UploadFinishResult {
  bool conflict = false, canceled = false, skipped = false;
  std::string path, name, target;
  bool isDir = false;
  int64_t size = 0;
  Json toJson() const;
};

struct UploadSession {
  std::mutex mu;
  std::mutex chunksMu;
  std::shared_mutex ioMu;
  std::string id, targetDir, name, tmpPath;
  int fd = -1;
  bool chunked = true;
  int64_t totalChunks = 0;
  std::set<int64_t> receivedChunks;
  int64_t received = 0;
  int64_t total = 0;
  bool fileClosed = false;
  std::atomic<int64_t> lastActive{0};
  WorkEntry staged;  // the staging file, in the work journal
  ~UploadSession();
};

// How a finish ended: a reply (status + message, or the result) and whether
// the session was installed.
struct FinishOutcome {
  int status = 200;
  std::string error;
  UploadFinishResult result;
};

class Uploads {
 public:
  explicit Uploads(NowFn now = systemNow(), BackgroundService* background = nullptr);

  std::shared_ptr<UploadSession> get(const std::string& id);
  size_t sessionCount();
  // One sweep: sessions idle for more than 30 minutes are discarded.
  void sweepStaleUploads();
  // Starts the 10-minute sweeper once (no-op without a background service).
  void startSweeper();

  // Opens a session: staging folder and file, sized in advance; registered.
  // A negative `total` (no usable size was sent) is refused. `status` gets
  // the reply's status on failure.
  Result<std::shared_ptr<UploadSession>> open(const std::string& dir, const std::string& rawName, int64_t total,
                                              int* status);
  FinishOutcome finish(const std::string& id, const std::shared_ptr<UploadSession>& s, const std::string& action);
  void discard(const std::string& id, const std::shared_ptr<UploadSession>& s);
  // Registers a closed batch session for the staged file (received = total = size).
  std::shared_ptr<UploadSession> registerBatch(const std::string& targetDir, const std::string& name,
                                               const std::string& tmpPath, WorkEntry staged, int64_t size);

  void apiFileUploadChunk(http::ResponseWriter& w, http::Request& r);
  void apiFileUploadFinish(http::ResponseWriter& w, http::Request& r);
  void apiFileUploadBatch(http::ResponseWriter& w, http::Request& r);

 private:
  int64_t nowUnix() const;
  void forget(const std::string& id, const std::shared_ptr<UploadSession>& s);
  // installUploadSessionAtomic: the final path, or "" for a conflict (isDir set).
  Result<std::string> install(UploadSession& s, const std::string& target, const std::string& action, bool* isDir);
  std::mutex& installLock(const std::string& dir);

  NowFn now_;
  BackgroundService* background_;
  std::once_flag sweeperOnce_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
  std::array<std::mutex, 64> installLocks_;
};

}  // namespace vorna::files
