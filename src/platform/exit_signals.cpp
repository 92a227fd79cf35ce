/*
 * Turns SIGINT and SIGTERM into bytes on a self-pipe, and gives SIGHUP a handler that does
 * nothing. installExitSignalHandlers creates the pipe once, under a mutex, and only then installs
 * the handlers. A message loop polls exitSignalReadFd and drains one byte per takeExitSignal call.
 */
#include "platform/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vorna::platform {
namespace {

std::atomic<int> gReadFd{-1};
std::atomic<int> gWriteFd{-1};

extern "C" void onExitSignal(int signo) {
  // errno is saved and restored because the write may change it under the interrupted code.
  int saved = errno;
  int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    // On a full non-blocking pipe the write fails instead of blocking inside the handler, and the
    // result is ignored.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

extern "C" void onHangup(int) {}

}  // namespace

Status installExitSignalHandlers() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (gReadFd.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("create exit signal pipe"));
  gWriteFd.store(fds[1]);
  gReadFd.store(fds[0]);

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = onExitSignal;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    return fail(sysError("install exit signal handlers"));
  }
  sa.sa_handler = onHangup;
  if (::sigaction(SIGHUP, &sa, nullptr) != 0) return fail(sysError("install SIGHUP handler"));
  return {};
}

int exitSignalReadFd() { return gReadFd.load(); }

int takeExitSignal() {
  int fd = gReadFd.load();
  if (fd < 0) return 0;
  unsigned char b = 0;
  ssize_t n;
  do {
    n = ::read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  // On an empty pipe the non-blocking read fails with EAGAIN, which is reported as 0.
  return n == 1 ? int(b) : 0;
}

}  // namespace vorna::platform
