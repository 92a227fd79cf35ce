// TermManager: the process-wide registry of terminal sessions, shared by the
// WebSocket channel and the HTTP polling channel (a session started through
// one can be re-attached through the other).
//
// It owns every thread it starts: one output pump per session and, when
// asked, a reaper. The reaper removes sessions whose shell has exited and
// that nobody has used for 2 minutes, and sessions nobody has used for 30
// minutes (a running session with a subscriber counts as used). stop() ends
// every session and the reaper; the destructor stops and joins whatever is
// left.
//
// Thread-safety: every operation may be called from any thread. The
// registry lock guards the map and the creation counter; it is taken before
// a session's lock, and no shell is started, signalled or waited for under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mono_clock.h"
#include "terminal/session.h"
#include "terminal/shell_session.h"

namespace vorna::terminal {

// Error kind of stop() when session threads were still running at its deadline.
inline constexpr std::string_view kErrSessionsBusy = "terminal sessions still ending";
// Error kind of create() once the manager is stopping.
inline constexpr std::string_view kErrStopping = "terminal stopping";

struct TermManagerOptions {
  // Starts the shell of a new session; default: shells on a pseudo-terminal
  // (ShellOptions defaults).
  ShellStarter startShell;
  // The idle clock.
  MonoNowFn now = steadyNow();
  SessionLimits limits;
  std::chrono::seconds exitedIdle{120};
  std::chrono::seconds runningIdle{1800};
  std::chrono::milliseconds reapInterval{60000};
};

struct TermSessionInfo {
  std::string sid;
  int64_t seq = 0;
  bool exited = false;
  int64_t offset = 0;  // the end of the session's output
};

class TermManager {
 public:
  explicit TermManager(TermManagerOptions opts = {});
  ~TermManager();
  TermManager(const TermManager&) = delete;
  TermManager& operator=(const TermManager&) = delete;

  // Starts a shell and registers its session. A width or height of 0 or less
  // becomes 80 or 24; larger ones are clamped. A failed start is returned
  // unchanged and uses up no creation number.
  Result<std::shared_ptr<TermSession>> create(int64_t cols, int64_t rows);
  // The session with that id (refreshing its idle clock), or null.
  std::shared_ptr<TermSession> get(std::string_view id);
  // Refreshes a session's idle clock (a message on an attached socket).
  void touch(TermSession& session);
  // Unregisters and kills the session; an unknown id does nothing.
  void remove(std::string_view id);
  // Every session, oldest first.
  std::vector<TermSessionInfo> list() const;
  size_t size() const;

  // One sweep of the reaper.
  void reapOnce();
  // Sweeps every reapInterval until `ctx` is done (returns at once then).
  void reaper(const Context& ctx);
  // Runs reaper() on a thread of the manager's own until stop().
  void startReaper();

  // Kills every session, ends the reaper, refuses new sessions, and waits
  // until the session threads have finished or `deadline` is done (then
  // fails with kErrSessionsBusy; the destructor joins them).
  Status stop(const Context& deadline);

 private:
  struct Pump {
    std::thread thread;
    bool done = false;
  };
  bool startPump(std::shared_ptr<TermSession> s);
  // Joins the pump threads that have finished.
  void joinFinishedPumps();

  TermManagerOptions opts_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TermSession>, std::less<>> sessions_;
  int64_t nextSeq_ = 0;
  bool stopping_ = false;

  std::mutex pumpsMu_;
  std::condition_variable pumpsCv_;
  std::list<Pump> pumps_;

  Context reaperCtx_ = Context::background().withCancel();
  std::mutex reaperMu_;
  std::thread reaperThread_;
};

// 24 lower-case hexadecimal digits from the system's random source.
Result<std::string> newTermID();

}  // namespace vorna::terminal
