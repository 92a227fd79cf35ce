// Who a process is, across PID reuse: its image path (readlink of
// /proc/<pid>/exe, " (deleted)" cut) and its start token (field 22 of
// /proc/<pid>/stat, the start time in clock ticks since boot). Plus the two
// operations that act on a recorded process only while it still is that
// process: a kill through a pidfd that re-checks the identity after opening
// it, and an open-file-description lock on the first byte of a file.
//
// Thread-safe; every call reads the live system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace vorna::platform {

// Error kind of tryLockFirstByte when another open file description holds it.
inline constexpr const char* kErrLockHeld = "lock held";

Result<std::string> processExecutable(pid_t pid);
Result<std::string> processStartToken(pid_t pid);
// Path of the running program.
Result<std::string> ownExecutable();

// Opens a pidfd for `pid`, asks `stillSame` (after the open, so the
// descriptor surely names the process that was checked) and, when it
// answers true, sends SIGKILL to that process alone. A process that has
// already ended is success. With `waitExit`, it then waits up to that long
// until the process has ended completely (its descriptors, and the locks
// they hold, released), which a vanished /proc/<pid>/exe does not prove yet.
Status killIfStillSame(pid_t pid, const std::function<bool()>& stillSame,
                       std::chrono::milliseconds waitExit = std::chrono::milliseconds(0));

// An exclusive OFD lock of byte 0 of `path` (created 0644 with its folders,
// never truncated), not waiting. The descriptor (close-on-exec) holds the lock
// until closed; kErrLockHeld when another holder has it.
Result<int> tryLockFirstByte(const std::string& path);
void unlockAndClose(int fd);

}  // namespace vorna::platform
