// File content routes: the editor's read and write, inline media, and
// downloads reported to a task list. Media and downloads stream from the open
// file (never held in memory); read and write hold at most 4 MiB and 5 MiB.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::files {

inline constexpr int64_t kMaxEditableSize = 4 << 20;   // files/read
inline constexpr size_t kMaxWriteBody = 5 << 20;       // files/write body

// Where a tracked download reports. The task center implements it; without
// one, downloads are served untracked.
class DownloadTasks {
 public:
  virtual ~DownloadTasks() = default;
  // A new running task; "" when none could be made (the download goes on).
  virtual std::string create(std::string_view kind, std::string_view title, std::string_view subtitle, int64_t total,
                             std::string_view unit) = 0;
  // `cancel` may be called from another thread until clearCancel returns.
  virtual void registerCancel(const std::string& id, std::function<void()> cancel) = 0;
  // state: "running", "success", "failed", "canceled" (a finished task keeps its state).
  virtual void update(const std::string& id, std::string_view state, int64_t current, std::string_view error) = 0;
  virtual void clearCancel(const std::string& id) = 0;
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (a blank is "%20").
std::string urlQueryEscape(std::string_view text);

// Replaces the content of `path` atomically: a temporary file beside it,
// synced, renamed over it. An existing file keeps its mode and owner, and a
// link is written through to its target; a new file gets 0644. The folder
// must exist. On any failure the old content is untouched.
Status writeFileReplacing(const std::string& path, std::string_view data);

struct ReadResult {
  std::string content;  // valid UTF-8 (bad bytes replaced by U+FFFD)
  int64_t size = 0;
  bool binary = false;  // the bytes were not valid UTF-8 text, or held NUL
};
// Reads a file for the editor; errors carry the reply's text.
Result<ReadResult> readForEditor(const std::string& path);

void apiFileRead(http::ResponseWriter& w, http::Request& r);
void apiFileWrite(http::ResponseWriter& w, http::Request& r);
void apiFileMedia(http::ResponseWriter& w, http::Request& r);
// `tasks` may be null (untracked).
void apiFileDownload(http::ResponseWriter& w, http::Request& r, DownloadTasks* tasks);
void serveTrackedFileDownload(http::ResponseWriter& w, http::Request& r, const std::string& path, DownloadTasks* tasks);

}  // namespace vorna::files
