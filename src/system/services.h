// The services feature of the "/system" admin API: list the host's services,
// show one, and start, stop, restart one or change how it starts. The API
// talks to the service backend only through SystemServiceManager (systemd on
// Linux, see systemd.h), turns its records into the views the browser gets,
// decides per service which actions are allowed and why not, lets one action
// at a time touch a service, and re-reads the service until the target state
// is confirmed or the budget ends. A service action is never reported as done
// unless a fresh read confirmed it.
//
// Thread-safety: SystemServicesAPI may serve any number of requests at once;
// reads take no lock, actions on one service (ids equal after trimming and
// lower-casing) are serialised by a gate table whose lock is held only to
// look up, count and remove gates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::system {

// Error kinds of the four fixed conditions; their texts are the messages the
// browser gets.
inline constexpr const char* kErrServiceNotFound = "system service not found";
inline constexpr const char* kErrServicePermission = "system service permission denied";
inline constexpr const char* kErrServiceUnsupported = "system service unsupported";
inline constexpr const char* kErrServiceConflict = "system service conflict";

inline constexpr const char* kServiceNotFoundText = "服务不存在或已经被删除";
inline constexpr const char* kServicePermissionText = "当前权限不足，无法管理该服务";
inline constexpr const char* kServiceUnsupportedText = "当前平台不支持该服务操作";
inline constexpr const char* kServiceConflictText = "服务当前状态不允许执行该操作";
inline constexpr const char* kServiceTimeoutText = "系统服务管理器响应超时";

// The condition itself (its fixed text, its kind).
Error systemServiceError(std::string_view kind);
// The condition with a detail: "<condition text>: <trimmed detail>", still of
// the condition's kind; a blank detail gives the condition itself.
Error systemServiceWrappedError(std::string_view kind, std::string_view detail);
// Whether an error is a context's (or a child's) expired deadline.
bool isDeadlineError(const Error& e);

// One service as the backend reports it.
struct SystemServiceRecord {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Source;
  std::string Status;
  std::string RawStatus;
  std::string StartupType;
  std::string RawStartupType;
  bool Enabled = false;
  bool EnabledKnown = false;
  std::optional<int32_t> PID;
  std::string RunAs;
  std::string ExecutablePath;
  std::string ExecutableCommand;
  std::string WorkingDirectory;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Dependents;
  std::vector<std::string> StartupTypes;
  bool PauseAvailable = false;
  bool ResumeAvailable = false;
  bool LogsAvailable = false;
  bool AllowStartWhenDisabled = false;
  bool SetStartupBlocked = false;
  std::string SetStartupReason;
  bool ManagementAvailable = false;
  std::string ManagementReason;
  std::vector<std::string> Limitations;
};

// The service backend. Start, Stop, Restart and SetStartup only submit the
// operation; the API confirms the result itself. Failures are the four
// conditions above (possibly with a detail), a context's own error, or any
// other error (answered 500 with its text).
class SystemServiceManager {
 public:
  virtual ~SystemServiceManager() = default;
  virtual Result<SystemServiceRecord> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<SystemServiceRecord>> List(const Context& ctx) = 0;
  virtual std::string Platform() const = 0;
  virtual Status Restart(const Context& ctx, const std::string& id) = 0;
  virtual Status SetStartup(const Context& ctx, const std::string& id, const std::string& startupType) = 0;
  virtual Status Start(const Context& ctx, const std::string& id) = 0;
  virtual Status Stop(const Context& ctx, const std::string& id) = 0;
};

// Stop, confirm stopped (re-reading every `poll`), then start. The service is
// never started again unless its stop was confirmed.
Status restartSystemServiceSafely(const Context& ctx, SystemServiceManager& m, const std::string& id,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(350));

struct WaitResult {
  bool confirmed = false;
  SystemServiceRecord last;  // the last record read (empty when none was)
};
// Polls Get until the status (when not empty) and the start type (when not
// empty) match, or the context ends.
WaitResult waitForSystemService(const Context& ctx, SystemServiceManager& m, const std::string& id,
                                const std::string& targetStatus, const std::string& targetStartup,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(350));

Json systemServiceCapabilities(const SystemServiceRecord& rec);
Json systemServiceViewFromRecord(const std::string& timeText, const SystemServiceRecord& rec,
                                 const std::string& platform);
// Why the action may not run against the record ("" = allowed).
std::string systemServiceActionConflict(const std::string& action, const std::string& startupType,
                                        const SystemServiceRecord& rec);
// Texts trimmed, blanks dropped, repeats skipped, first-appearance order.
void appendUniqueSystemServiceStrings(std::vector<std::string>& list, const std::vector<std::string>& add);
// A service id: 1 to 1024 bytes, no control character.
bool validSystemServiceID(std::string_view id);
// Maps a failure onto its status and message.
void writeSystemServiceError(http::ResponseWriter& w, const Error& err);

struct SystemServicesOptions {
  std::chrono::milliseconds listBudget{20000};
  std::chrono::milliseconds detailBudget{15000};
  std::chrono::milliseconds actionBudget{35000};
  std::chrono::milliseconds poll{350};
  NowFn now = systemNow();
};

// The three handlers over one manager, with the process-wide gate table.
class SystemServicesAPI {
 public:
  SystemServicesAPI(std::shared_ptr<SystemServiceManager> manager, SystemServicesOptions opts = {});

  void apiSystemServices(http::ResponseWriter& w, http::Request& r);
  void apiSystemServiceDetail(http::ResponseWriter& w, http::Request& r);
  void apiSystemServiceAction(http::ResponseWriter& w, http::Request& r);

  // Gates in the table (tests: none once no action runs or waits).
  size_t gateCount() const;

 private:
  struct Gate {
    bool held = false;
    int references = 0;
    std::condition_variable released;
  };
  // Takes the service's gate; the returned function releases it (once).
  Result<std::function<void()>> acquireSystemServiceAction(const Context& ctx, const std::string& id);
  void releaseSystemServiceActionReference(const std::string& key, const std::shared_ptr<Gate>& gate);
  std::string timeText() const;

  std::shared_ptr<SystemServiceManager> manager_;
  SystemServicesOptions opts_;
  mutable std::mutex gatesMu_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

}  // namespace vorna::system
