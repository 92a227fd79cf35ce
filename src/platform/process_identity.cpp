/*
 * Identifies processes through /proc by executable path and start time, kills a process only after
 * a caller's check made through a pidfd, and takes OFD locks on a file's first byte.
 * killIfStillSame opens the pidfd before calling stillSame, so the signal reaches the process that
 * was checked even if its PID is later reused. tryLockFirstByte returns the descriptor that is the
 * lock, and unlockAndClose gives it back.
 */
#include "platform/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "base/file.h"
#include "base/strings.h"

namespace vorna::platform {

namespace {

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

Result<std::string> readLink(const std::string& path) {
  // readlink writes no terminating NUL; the returned length sizes the string.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(sysError("readlink " + path));
  buf.resize(size_t(n));
  return buf;
}

}  // namespace

Result<std::string> processExecutable(pid_t pid) {
  if (pid <= 0) return fail(fmt::format("invalid process id {}", pid));
  auto p = readLink(procPath(pid, "exe"));
  if (!p) return p;
  // The kernel appends " (deleted)" to the link when the file was removed; the 10 characters are
  // cut so the path still compares with a recorded one.
  if (hasSuffix(*p, " (deleted)")) p->resize(p->size() - 10);
  if (p->empty()) return fail(fmt::format("process {} has an empty executable path", pid));
  return p;
}

Result<std::string> processStartToken(pid_t pid) {
  if (pid <= 0) return fail(fmt::format("invalid process id {}", pid));
  auto stat = readFile(procPath(pid, "stat"));
  if (!stat) return fail(stat.error());
  // The command name may hold blanks and parentheses: fields follow the last ")".
  size_t p = stat->rfind(')');
  if (p == std::string::npos) return fail(fmt::format("process {}: malformed stat", pid));
  // For "12 (a) b) S 1 …" the last ")" ends the name "a) b", so blanks inside the name cannot
  // shift the fields.
  auto fields = split(trimSpace(std::string_view(*stat).substr(p + 1)), " ");
  // fields[0] is field 3 (state); field 22 is fields[19].
  if (fields.size() < 20 || fields[19].empty()) return fail(fmt::format("process {}: malformed stat", pid));
  // The token stays decimal text, never converted, and must be all digits.
  for (char c : fields[19])
    if (c < '0' || c > '9') return fail(fmt::format("process {}: malformed stat", pid));
  return fields[19];
}

Result<std::string> ownExecutable() { return processExecutable(::getpid()); }

Status killIfStillSame(pid_t pid, const std::function<bool()>& stillSame, std::chrono::milliseconds waitExit) {
  if (pid <= 0) return fail(fmt::format("invalid process id {}", pid));
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // ESRCH means no process has that PID, which counts as success.
    if (errno == ESRCH) return {};
    return fail(sysError(fmt::format("open process {}", pid)));
  }
  Status out;
  if (stillSame()) {
    // ESRCH from the signal means the process ended after the check. That also counts as success,
    // and the wait below still runs.
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      out = fail(sysError(fmt::format("kill process {}", pid)));
    } else if (waitExit.count() > 0) {
      // The descriptor turns readable once the process has exited.
      pollfd p{fd, POLLIN, 0};
      auto deadline = std::chrono::steady_clock::now() + waitExit;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Any result other than EINTR ends the wait, whether the process exited, time ran out or
        // poll failed; none of these changes the returned status.
        int n = ::poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

Result<int> tryLockFirstByte(const std::string& path) {
  if (auto st = mkdirAll(dirName(path), 0755); !st) return fail(st.error());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open " + path));
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // An OFD lock belongs to the open file description, not the process, so a second open in the
  // same process conflicts too, and closing this descriptor releases the lock.
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    ::close(fd);
    // EAGAIN or EACCES mean a conflicting lock; the errno is kept inside the kErrLockHeld error.
    if (e == EAGAIN || e == EACCES) return fail(Error("lock " + path + ": held by another process", kErrLockHeld, e));
    return fail(sysError("lock " + path, e));
  }
  return fd;
}

void unlockAndClose(int fd) {
  if (fd < 0) return;
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
  ::close(fd);
}

}  // namespace vorna::platform
