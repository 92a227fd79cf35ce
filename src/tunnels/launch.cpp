/*
 * Starts, checks and stops guard processes from the main program. launchSidecarGuard first tries
 * startSidecarGuard. A guard that exits 0 during the start probe means the runtime key's lock is
 * already held, so reconcileSidecarGuard reads that guard's lock state and either keeps it or
 * stops it, and then a new start is tried. Pids of started guards go into a list under a mutex.
 * reapFinishedGuards drains that list before each start and when called from outside.
 */
#include "tunnels/launch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/child_env.h"
#include "platform/process_identity.h"
#include "platform/spawn.h"
#include "tunnels/guard.h"
#include "tunnels/records.h"

namespace vorna::tunnels {

namespace {

std::mutex gGuardsMu;
std::vector<pid_t> gGuards;  // started here, still to be reaped

void remember(pid_t pid) {
  std::lock_guard lk(gGuardsMu);
  gGuards.push_back(pid);
}

}  // namespace

// Drops pids that waitpid reaps, or that are no longer this process's children (ECHILD). Running
// guards stay in the list.
void reapFinishedGuards() {
  std::lock_guard lk(gGuardsMu);
  std::erase_if(gGuards, [](pid_t pid) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// The caller's VORNA_SIDECAR_* entries are removed first, so each setting appears exactly once.
std::vector<std::string> sidecarGuardEnv(const std::vector<std::string>& env, const std::string& dataDir,
                                         const std::string& binaryPath, const ManagedToolSpec& spec) {
  std::vector<std::string> out = filterSidecarGuardEnv(env);
  out.push_back("VORNA_SIDECAR_GUARD=1");
  out.push_back("VORNA_SIDECAR_NAME=" + spec.name);
  out.push_back("VORNA_SIDECAR_RUNTIME=" + sidecarSpecRuntimeKey(spec));
  out.push_back("VORNA_SIDECAR_DATA=" + dataDir);
  out.push_back("VORNA_SIDECAR_VERSION=" + spec.version);
  out.push_back("VORNA_SIDECAR_CONFIG=" + spec.configPath);
  out.push_back("VORNA_SIDECAR_CONFIG_SHA256=" + spec.configSHA256);
  out.push_back("VORNA_SIDECAR_BIN=" + binaryPath);
  return out;
}

Status startSidecarGuard(const std::string& dataDir, const std::string& binaryPath, const ManagedToolSpec& spec,
                         const LaunchOptions& opts) {
  reapFinishedGuards();
  std::string exe = opts.guardExecutable;
  if (exe.empty()) {
    auto own = platform::ownExecutable();
    if (!own) return fail(own.error());
    exe = *own;
  }
  // When baseEnv is given, that environment is scrubbed in place of the current process's.
  auto base = opts.baseEnv.empty() ? platform::scrubbedEnvironment() : platform::scrubEnvironment(opts.baseEnv);
  auto spawned = platform::spawnProcess({.program = exe, .args = {},
                                         .env = sidecarGuardEnv(base, dataDir, binaryPath, spec),
                                         .dir = dirName(binaryPath), .output = -1, .newSession = true});
  if (!spawned) return fail(spawned.error().wrap("start sidecar guard"));
  pid_t pid = *spawned;
  // Waits up to startProbe for the guard to exit. A pidfd becomes readable when its process ends.
  // For example, with a 500 ms probe, a guard that finds the lock held and exits at 50 ms sets
  // ended.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + opts.timing.startProbe;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int n = ::poll(&p, 1, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      ended = n > 0;
      break;
    }
    ::close(pidfd);
  } else {
    // Without a pidfd it sleeps the whole probe and then checks once without blocking.
    std::this_thread::sleep_for(opts.timing.startProbe);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // Exit 0 during startup is how a guard reports that another guard holds the lock.
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return fail(Error(kErrAlreadyRunning, kErrAlreadyRunning));
      return fail(fmt::format("sidecar guard exited during startup: exit status {}", WEXITSTATUS(st)));
    }
  }
  // A guard still running after the probe is kept for later reaping.
  if (!ended) {
    remember(pid);
    return {};
  }
  int st = 0;
  // It has already exited, so this blocking wait returns at once.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return fail(Error(kErrAlreadyRunning, kErrAlreadyRunning));
  std::string why = WIFEXITED(st) ? fmt::format("exit status {}", WEXITSTATUS(st))
                                  : fmt::format("signal: {}", strsignal(WTERMSIG(st)));
  return fail("sidecar guard exited during startup: " + why);
}

Status stopSidecarGuardProcess(const SidecarLockState& s, const SidecarTiming& timing) {
  // A guard never stops itself.
  if (s.pid == ::getpid()) return fail("refusing to stop the current sidecar guard process");
  auto still = [&] { return sidecarGuardProcessMatches(s); };
  if (!still()) return {};
  // The full wait, never shortened: it ends as soon as the process has exited,
  // and only then are its descriptors (a guard's lock) released.
  if (auto st = platform::killIfStillSame(s.pid, still, timing.killWait); !st) return st;
  // It kills when the process still matches, then polls every killPoll until it stops matching. If
  // killWait passes, it sends one last kill and reports failure.
  auto deadline = std::chrono::steady_clock::now() + timing.real(timing.killWait);
  for (;;) {
    reapFinishedGuards();
    if (!still()) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      (void)platform::killIfStillSame(s.pid, still);
      return fail(fmt::format("existing sidecar guard pid {} did not stop", s.pid));
    }
    std::this_thread::sleep_for(timing.real(timing.killPoll));
  }
}

Result<bool> reconcileSidecarGuard(const std::string& dataDir, const std::string& binaryPath,
                                   const ManagedToolSpec& spec, const LaunchOptions& opts) {
  std::string key = sidecarSpecRuntimeKey(spec);
  std::optional<SidecarLockState> state;
  // Retries because a guard takes its lock before writing its state, so for a short time the lock
  // is held with no state to read. The lock file itself is tried as a second source.
  for (int i = 0; i < opts.timing.lockStateAttempts; i++) {
    state = readSidecarLockState(sidecarLockStatePath(dataDir, key));
    if (!state) state = readSidecarLockState(sidecarLockPath(dataDir, key));
    if (state) break;
    std::this_thread::sleep_for(opts.timing.lockStateRetry);
  }
  if (!state) {
    log::printf("[{}] sidecar lock is held but its state is unavailable; keeping the existing guard", spec.name);
    // When no state can be read, the running guard is left alone.
    return false;
  }
  if (sameSidecarLockRun(binaryPath, *state, spec)) return false;
  log::printf("[{}] existing guard uses different configuration; restarting it", spec.name);
  if (auto st = stopSidecarGuardProcess(*state, opts.timing); !st) return fail(st.error());
  // true means the old guard was stopped and a new start should follow.
  return true;
}

Status launchSidecarGuard(const std::string& dataDir, const std::string& binaryPath, const ManagedToolSpec& spec,
                          const LaunchOptions& opts) {
  Status st = startSidecarGuard(dataDir, binaryPath, spec, opts);
  // Success, and any failure other than "already running", go straight back to the caller.
  if (st || !st.error().is(kErrAlreadyRunning)) return st;
  auto replaced = reconcileSidecarGuard(dataDir, binaryPath, spec, opts);
  if (!replaced) return fail(replaced.error());
  if (*replaced) return startSidecarGuard(dataDir, binaryPath, spec, opts);
  // The existing guard is kept, so the caller still gets kErrAlreadyRunning.
  return st;
}

}  // namespace vorna::tunnels
