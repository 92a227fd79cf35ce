// The files through which guards, their tool processes and the admin server
// find one another across restarts: the lock file (an OFD lock on its first
// byte, held by the running guard), the lock state (who the guard is and what
// it runs) and the child state (the tool process it started). Every recorded
// process is trusted only while its image path and start token still match.
//
// Readers never fail: a missing, damaged or invalid record reads as absent.
// Writers replace whole files, so a reader sees the old or the new record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnels/tool_specs.h"

namespace vorna::tunnels {

// Every wait of the guard machinery, so tests can shorten them. Logical
// durations (what the log prints) are multiplied by `scale` before waiting.
struct SidecarTiming {
  double scale = 1.0;
  std::chrono::milliseconds startProbe{500};
  std::chrono::milliseconds lockStateRetry{200};
  int lockStateAttempts = 10;
  std::chrono::milliseconds killWait{10000};
  std::chrono::milliseconds killPoll{200};
  std::chrono::milliseconds stopLoop{5000};
  std::chrono::milliseconds stopPoll{100};
  std::chrono::milliseconds backoffStart{1000};
  std::chrono::milliseconds backoffMax{30000};
  std::chrono::milliseconds longRun{120000};
  std::chrono::milliseconds adoptPoll{1000};
  std::chrono::milliseconds outputDrain{5000};

  std::chrono::milliseconds real(std::chrono::milliseconds logical) const;
  // From a scale text ("0.01"); blank or invalid keeps 1.
  static SidecarTiming scaled(std::string_view scaleText);
};

std::string sidecarLockPath(const std::string& dataDir, std::string_view key);
std::string sidecarLockStatePath(const std::string& dataDir, std::string_view key);
std::string sidecarChildStatePath(const std::string& dataDir, std::string_view key);
std::string sidecarSpecRuntimeKey(const ManagedToolSpec& spec);

struct SidecarLockState {
  pid_t pid = 0;
  std::string startedAt;
  std::string name;
  std::string runtimeKey;
  std::string version;
  std::string configPath;
  std::string configSHA256;
  std::string binaryPath;
  std::string guardPath;
  std::string guardStartToken;
};

struct SidecarChildState {
  pid_t pid = 0;
  std::string startedAt;
  std::string name;
  std::string runtimeKey;
  std::string version;
  std::string configPath;
  std::string configSHA256;
  std::string binaryPath;
  std::string processStartToken;
  // The live image of the process when it started: the interpreter for a
  // script, else the executable itself. Empty in older records.
  std::string imagePath;
};

// "now" as the records write it (RFC 3339 with fraction, local offset).
std::string sidecarNowText();

Status writeSidecarLockState(const std::string& path, const SidecarLockState& s);
std::optional<SidecarLockState> readSidecarLockState(const std::string& path);
Status writeSidecarChildState(const std::string& path, const SidecarChildState& s);
std::optional<SidecarChildState> readSidecarChildState(const std::string& path);

// The lock of a runtime key: the open descriptor, or kErrAlreadyRunning.
Result<int> acquireSidecarLock(const std::string& lockPath);
void releaseSidecarLock(int fd);

// Lexically cleaned, compared exactly (paths are case-sensitive here).
bool sameSidecarPath(std::string_view a, std::string_view b);
bool sidecarChildProcessMatches(const SidecarChildState& s);
bool sidecarChildMatches(const SidecarChildState& s);
bool sidecarGuardProcessMatches(const SidecarLockState& s);

bool sameSidecarRun(std::string_view name, std::string_view version, std::string_view configPath,
                    std::string_view configSHA256, const SidecarChildState& s, std::string_view binaryPath,
                    std::string_view runtimeKey = {});
bool sameSidecarLockRun(std::string_view binaryPath, const SidecarLockState& s, const ManagedToolSpec& spec);

Result<std::string> sidecarFileSHA256(const std::string& path);

using ChildMatcher = std::function<bool(const SidecarChildState&)>;
// Kills the recorded child while `matches` holds and waits until it no
// longer does ("existing child pid %d did not stop" after the kill wait).
Status stopSidecarChildProcess(const Context& ctx, const ChildMatcher& matches, const SidecarChildState& s,
                               const SidecarTiming& timing);

// Waits `d` unless ctx ends first; true when the whole wait passed.
bool waitContext(const Context& ctx, std::chrono::milliseconds d);

// "1s", "30s", "500ms": how the log prints a wait.
std::string formatWait(std::chrono::milliseconds d);

}  // namespace vorna::tunnels
