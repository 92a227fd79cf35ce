// The processes of the host as /proc shows them, one process's identity, and
// a guarded SIGTERM through a pidfd.
//
// Reading never fails because of one process: a process that vanishes
// between two reads is skipped, and a value that cannot be read (another
// user's `exe`, `io`) is left unset with the errno that stopped it. Only an
// unreadable /proc fails the listing.
//
// The start token "<pid>:<start in ns since 1970>" names one process
// instance: a later process that reuses the PID has another token. The boot
// time under it is read once per program run, so a clock step cannot change
// every token while Vorna runs. All functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

// Kinds of the identity and termination errors.
inline constexpr std::string_view kErrProcessGone = "process gone";
inline constexpr std::string_view kErrProcessPermission = "process permission";
inline constexpr std::string_view kErrProcessChanged = "process changed";

struct ProcessInfo {
  int32_t pid = 0;
  // Basename of the executable, else the `Name:` of status; may be empty.
  std::string name;
  std::string exePath;  // readlink of exe without " (deleted)"; empty when unread
  int exeErrno = 0;
  char state = 0;  // the letter of stat; 0 when unread
  bool kernelThread = false;
  bool statRead = false;
  uint64_t cpuTimeNs = 0;  // utime + stime
  std::optional<int64_t> startNs;  // since 1970
  std::string startToken;
  std::optional<uint32_t> realUid, effectiveUid, savedUid;
  std::string user;  // account name, else the uid in decimal; empty when unread
  std::optional<uint64_t> rssBytes;
  std::optional<uint64_t> readBytes, writeBytes;
  int ioErrno = 0;
};

// The word of a state letter: R running, S sleeping, D disk_sleep, Z zombie,
// T stopped, t tracing_stop, X/x dead, I idle, P parked, else "unknown".
std::string processStateWord(char state);

// Every process below `proc` (normally "/proc"), in directory order.
Result<std::vector<ProcessInfo>> readProcesses(const std::string& proc = "/proc");
// One process; nullopt when it does not exist (or vanished while read).
std::optional<ProcessInfo> readProcess(const std::string& proc, int32_t pid);

// The fields of stat after the last ")" (the command name may hold anything);
// false for a text that is not a stat line.
struct StatFields {
  char state = 0;
  uint64_t flags = 0, utime = 0, stime = 0, starttime = 0;
};
bool parseStatLine(std::string_view text, StatFields& out);
// "<pid>:<ns>" from the boot time (seconds) and the start in clock ticks.
std::string processStartToken(int32_t pid, int64_t bootSeconds, uint64_t startTicks, long ticksPerSecond);
int64_t processStartNs(int64_t bootSeconds, uint64_t startTicks, long ticksPerSecond);

// True when this program may signal a process with these user ids (root, or
// its real or effective uid equals the target's real or saved uid).
bool maySignal(const ProcessInfo& p);

struct ProcessIdentity {
  int32_t pid = 0;
  std::string name, startToken, exePath;
  bool kernelThread = false;
};
// The live identity of `pid`: kErrProcessGone when no such process runs; a
// plain error when its start cannot be read.
Result<ProcessIdentity> readProcessIdentity(int32_t pid, const std::string& proc = "/proc");

// Sends SIGTERM to `pid` only while it is the instance `startToken` names:
// a pidfd pins the process, the token is read again, and the signal goes
// through that pidfd. Errors: kErrProcessGone (ESRCH), kErrProcessPermission
// (EPERM), kErrProcessChanged (another instance holds the PID).
Status terminateProcess(int32_t pid, const std::string& startToken, const std::string& proc = "/proc");

}  // namespace vorna::platform
