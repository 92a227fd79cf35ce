/*
 * Runs the guard process. runSidecarGuardProcess reads its VORNA_SIDECAR_* settings, points the
 * process-wide log at a rotating guard.log and starts a signal watcher. It then calls
 * runSidecarGuardForRuntime, which takes the runtime key's lock, records itself, and loops: it
 * adopts, stops or discards a tool process named in the child-state file, or starts a new one with
 * runSidecarChild and waits with back-off. The tool's output goes through an OutputPump into the
 * same writer that guardLogWriter holds. That writer is set before the loop and cleared after it.
 */
#include "tunnels/guard.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/rotating_log.h"
#include "platform/child_env.h"
#include "platform/exit_signals.h"
#include "platform/process_identity.h"
#include "platform/spawn.h"
#include "tunnels/cloudflare_config.h"
#include "tunnels/records.h"

namespace vorna::tunnels {

namespace {

// Each guard.log rotates at 5 MiB and keeps 3 backups.
constexpr int64_t kGuardLogLimit = 5 * 1024 * 1024;
constexpr int kGuardLogBackups = 3;

// Puts "[name] " before every line of the process-wide logger.
class PrefixSink : public log::Sink {
 public:
  PrefixSink(std::string prefix, std::shared_ptr<core::RotatingLogWriter> out)
      : prefix_(std::move(prefix)), out_(std::move(out)) {}
  // Write errors are ignored, so logging can never make the guard fail.
  void write(std::string_view line) override { (void)out_->Write(prefix_ + std::string(line)); }

 private:
  std::string prefix_;
  std::shared_ptr<core::RotatingLogWriter> out_;
};

// An unset variable and one that is only spaces both give an empty string.
std::string value(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? trimSpace(*v) : std::string();
}

// Copies the child's output into the log until end of file, or until the
// drain time after stop() has passed.
class OutputPump {
 public:
  // The reader thread starts at once. The pump owns fd and closes it in its destructor.
  OutputPump(int fd, std::shared_ptr<core::RotatingLogWriter> out, std::chrono::milliseconds drain)
      : fd_(fd), out_(std::move(out)), drain_(drain) {
    // If the stop pipe cannot be made, both ends are -1. Then stop() does nothing, poll ignores
    // the negative descriptor, and the pump runs only until end of file.
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  // Joins before closing fd so the thread never reads a closed or reused descriptor.
  ~OutputPump() {
    stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
  }
  void stop() {
    // exchange makes stop() idempotent, so at most one byte is ever written to the pipe.
    if (stop_[1] >= 0 && !stopped_.exchange(true)) (void)!::write(stop_[1], "x", 1);
  }

 private:
  // Until stop() is called, poll blocks with no timeout. After the stop byte it switches to
  // draining: it keeps reading only the output for the time left before the deadline. For example,
  // with a 500 ms drain it stops at end of file or 500 ms after stop(), whichever comes first.
  void run() {
    char buf[16384];
    bool draining = false;
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int timeout = -1;
      if (draining) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        timeout = int(left.count());
      }
      // While draining only the output descriptor is polled. The stop pipe stays readable, and
      // polling it would wake poll at once on every pass.
      int n = ::poll(fds, draining ? 1 : 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (!draining && (fds[1].revents & POLLIN)) {
        draining = true;
        deadline = std::chrono::steady_clock::now() + drain_;
      }
      // POLLHUP and POLLERR lead to a read, which returns 0 or an error and ends the loop.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        if (out_) (void)out_->Write(std::string_view(buf, size_t(r)));
      }
    }
  }

  int fd_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<core::RotatingLogWriter> out_;
  std::chrono::milliseconds drain_;
  std::thread thread_;
};

// One writer shared by every runSidecarChild call in this guard.
std::shared_ptr<core::RotatingLogWriter>& guardLogWriter() {
  static std::shared_ptr<core::RotatingLogWriter> w;
  return w;
}

// Builds the child's environment: the guard's own environment minus VORNA_SIDECAR_* entries, then
// scrubbed, then each extra entry replaces any entry of the same name.
Result<pid_t> spawnChild(const std::string& exe, const ChildCommand& cmd, int outFd) {
  std::vector<std::string> own;
  for (char** p = environ; p && *p; ++p) own.emplace_back(*p);
  std::vector<std::string> env = platform::scrubEnvironment(filterSidecarGuardEnv(own));
  for (const auto& extra : cmd.extraEnv) {
    // The name keeps its '=', so "TUNNEL_TOKEN=" removes only that variable and not one like
    // TUNNEL_TOKEN_X.
    std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return hasPrefix(e, name); });
    env.push_back(extra);
  }
  // The tool stays in the guard's process group.
  return platform::spawnProcess({.program = exe, .args = cmd.args, .env = std::move(env), .dir = dirName(exe),
                                 .output = outFd, .newSession = false});
}

// For example, exit code 3 gives "exit status 3", and a kill gives "signal: " followed by the
// signal's description.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "unknown exit";
}

// One run of the tool: none for exit code 0.
Status runSidecarChild(const Context& ctx, const std::string& childStatePath, const GuardRun& run,
                       const SidecarTiming& timing) {
  // Builds the command first, so a cloudflared config that no longer reads stops this run before
  // any process starts.
  auto cmd = sidecarChildCommand(run.name, run.configPath);
  if (!cmd) return fail(cmd.error());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  log::printf("starting: {} {}", run.binaryPath, cmd->description);
  auto spawned = spawnChild(run.binaryPath, *cmd, pipeFds[1]);
  ::close(pipeFds[1]);
  if (!spawned) {
    ::close(pipeFds[0]);
    return fail(spawned.error());
  }
  pid_t pid = *spawned;
  // Built after the spawn. Its destructor, at any return below, waits out the drain and joins.
  OutputPump pump(pipeFds[0], guardLogWriter(), timing.real(timing.outputDrain));
  // A pidfd ties the kill to this exact process even if its pid is reused. Without one, plain kill
  // is used.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  auto killChild = [pid, pidfd] {
    if (pidfd >= 0)
      (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else
      ::kill(pid, SIGKILL);
  };
  auto reap = [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  };
  // Used when the child cannot be recorded. It kills and reaps the child, then removes any partial
  // record, so no guard later adopts a process nobody watches.
  auto abandon = [&](Error e) -> Status {
    killChild();
    reap();
    if (pidfd >= 0) ::close(pidfd);
    (void)::unlink(childStatePath.c_str());
    return fail(std::move(e));
  };
  // The start token lets later readers tell this child from a different process that reuses its
  // pid.
  auto token = platform::processStartToken(pid);
  if (!token) return abandon(token.error().wrap("read child process start token"));
  // A tool that has already ended has no image left to read; its record is
  // removed as soon as it is reaped below.
  auto image = platform::processExecutable(pid);
  SidecarChildState cs{pid,         sidecarNowText(), run.name,   run.runtimeKey, run.version, run.configPath,
                       run.configSHA256, run.binaryPath, *token, image ? *image : run.binaryPath};
  // The record is written before waiting, so a guard started after this one dies can find and
  // adopt the running tool.
  if (auto st = writeSidecarChildState(childStatePath, cs); !st) return abandon(st.error().wrap("write child state"));
  // Cancelling the context kills the child so reap returns. The hook is removed only after the
  // reap, so it cannot signal a pid that has already been reaped.
  uint64_t hook = ctx.onCancel(killChild);
  int status = reap();
  ctx.removeOnCancel(hook);
  if (pidfd >= 0) ::close(pidfd);
  // Starts the drain. The pump's destructor finishes it when the function returns.
  pump.stop();
  // ENOENT is not logged because the record may already be gone.
  if (::unlink(childStatePath.c_str()) != 0 && errno != ENOENT)
    log::printf("remove child state {}: {}", childStatePath, errnoText(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(exitText(status));
}

// Watches a child of an earlier guard until it no longer matches.
Status waitSidecarChildState(const Context& ctx, const SidecarChildState& s, const SidecarTiming& timing) {
  // Polls every adoptPoll until the recorded process no longer matches (none), or returns the
  // context error once ctx ends.
  for (;;) {
    if (!sidecarChildMatches(s)) return {};
    if (!waitContext(ctx, timing.real(timing.adoptPoll))) return fail(*ctx.err());
  }
}

}  // namespace

std::vector<std::string> filterSidecarGuardEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env)
    if (!hasPrefix(e, "VORNA_SIDECAR_")) out.push_back(e);
  return out;
}

// Doubles the wait up to backoffMax. For example, 1 s becomes 2 s, then 4 s, and so on until the
// cap.
std::chrono::milliseconds nextSidecarBackoff(std::chrono::milliseconds waited, const SidecarTiming& t) {
  return std::min(waited * 2, t.backoffMax);
}

Result<ChildCommand> sidecarChildCommand(std::string_view nameIn, const std::string& configPath) {
  std::string name = trimSpace(nameIn);
  ChildCommand c;
  // Any tool other than cloudflared gets only "-c <config>".
  if (name != "cloudflared") {
    c.args = {"-c", configPath};
    c.description = "-c " + configPath;
    return c;
  }
  // The config is read again at each start, so the command follows the file as it is now.
  auto cfg = readCloudflareConfigFile(configPath);
  if (!cfg) return fail(cfg.error());
  if (cfg->mode == "named" && cfg->authMode == "token") {
    // The token goes into the environment: a command line is readable by
    // every user of the host.
    c.args = {"tunnel", "run"};
    c.extraEnv = {"TUNNEL_TOKEN=" + cfg->token};
    c.description = "[Cloudflare named tunnel, token auth]";
  } else if (cfg->mode == "named" && cfg->authMode == "credentials") {
    c.args = {"tunnel", "run", "--credentials-file", cfg->credentialsPath, cfg->tunnelID};
    c.description = "[Cloudflare named tunnel, credentials file]";
  } else if (cfg->mode == "quick") {
    c.args = {"tunnel", "--url", cfg->url};
    c.description = "[Cloudflare quick tunnel]";
  } else {
    return fail("unsupported Cloudflare tunnel configuration");
  }
  return c;
}

Status runSidecarGuardForRuntime(const Context& ctx, const GuardRun& run, const SidecarTiming& timing) {
  auto lock = acquireSidecarLock(sidecarLockPath(run.dataDir, run.runtimeKey));
  if (!lock) return fail(lock.error());
  // Releases the lock on every return path, including the early failures below.
  struct Release {
    int fd;
    ~Release() { releaseSidecarLock(fd); }
  } release{*lock};
  auto exe = platform::ownExecutable();
  if (!exe) return fail(exe.error());
  auto token = platform::processStartToken(::getpid());
  if (!token) return fail(token.error());
  // Records the guard's pid, executable and start token so another process can check that this pid
  // is still this guard.
  SidecarLockState ls{::getpid(), sidecarNowText(), run.name, run.runtimeKey, run.version, run.configPath,
                      run.configSHA256, run.binaryPath, *exe, *token};
  if (auto st = writeSidecarLockState(sidecarLockStatePath(run.dataDir, run.runtimeKey), ls); !st) return st;

  std::string childPath = sidecarChildStatePath(run.dataDir, run.runtimeKey);
  auto delay = timing.backoffStart;
  while (!ctx.done()) {
    bool adopted = false;
    bool retryLater = false;
    // There are four cases for a recorded child. It may still match with the same run (adopt it),
    // match with a different run (stop it), or be a legacy record with no start token whose
    // process matches (stop it). Otherwise the record is stale and is removed.
    if (auto cs = readSidecarChildState(childPath)) {
      if (sidecarChildMatches(*cs)) {
        if (sameSidecarRun(run.name, run.version, run.configPath, run.configSHA256, *cs, run.binaryPath,
                           run.runtimeKey)) {
          log::printf("adopting existing child pid {}", cs->pid);
          (void)waitSidecarChildState(ctx, *cs, timing);
          adopted = true;
        } else {
          log::printf("existing child pid {} uses different configuration; stopping it before restart", cs->pid);
          if (auto st = stopSidecarChildProcess(ctx, sidecarChildMatches, *cs, timing); !st) {
            if (ctx.done()) break;
            log::printf("stop existing child: {}; retrying in {}", st.error().message(), formatWait(delay));
            retryLater = true;
          } else {
            (void)::unlink(childPath.c_str());
          }
        }
      } else if (trimSpace(cs->processStartToken).empty() && sidecarChildProcessMatches(*cs)) {
        log::printf("existing child pid {} has legacy state; stopping it before restart", cs->pid);
        if (auto st = stopSidecarChildProcess(ctx, sidecarChildProcessMatches, *cs, timing); !st) {
          if (ctx.done()) break;
          log::printf("stop legacy child: {}; retrying in {}", st.error().message(), formatWait(delay));
          retryLater = true;
        } else {
          (void)::unlink(childPath.c_str());
        }
      } else {
        log::printf("ignoring stale sidecar child state {}", childPath);
        (void)::unlink(childPath.c_str());
      }
    }
    if (adopted) {
      if (ctx.done()) break;
      log::printf("adopted child exited; restarting in {}", formatWait(delay));
    }
    // After an adoption or a failed stop, it waits the current delay and doubles it without
    // starting a child.
    if (adopted || retryLater) {
      if (!waitContext(ctx, timing.real(delay))) break;
      delay = nextSidecarBackoff(delay, timing);
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    Status result = runSidecarChild(ctx, childPath, run, timing);
    if (ctx.done()) break;
    auto ran = std::chrono::steady_clock::now() - started;
    // A child that ran for at least longRun resets the back-off. For example, with backoffStart 1
    // s and delay 8 s, a long run waits 1 s and then sets the delay to 2 s, while a short run
    // waits 8 s and then sets it to 16 s.
    auto wait = ran < timing.real(timing.longRun) ? delay : timing.backoffStart;
    if (!result)
      log::printf("child exited: {}; restarting in {}", result.error().message(), formatWait(wait));
    else
      log::printf("child exited; restarting in {}", formatWait(wait));
    if (!waitContext(ctx, timing.real(wait))) break;
    delay = nextSidecarBackoff(wait, timing);
  }
  // Cancellation ends the loop normally, with no error.
  return {};
}

// Exit code 2 means bad settings or a log that could not be opened. Code 1 means the guard loop
// failed. Code 0 covers a clean stop and a duplicate guard that found the lock held.
int runSidecarGuardProcess(const EnvLookup& env) {
  // A guard lives for months doing almost nothing: one malloc arena is plenty.
  ::mallopt(M_ARENA_MAX, 1);
  GuardRun run;
  run.name = value(env, "VORNA_SIDECAR_NAME");
  run.runtimeKey = value(env, "VORNA_SIDECAR_RUNTIME");
  run.dataDir = value(env, "VORNA_SIDECAR_DATA");
  run.version = value(env, "VORNA_SIDECAR_VERSION");
  run.configPath = value(env, "VORNA_SIDECAR_CONFIG");
  run.configSHA256 = value(env, "VORNA_SIDECAR_CONFIG_SHA256");
  run.binaryPath = value(env, "VORNA_SIDECAR_BIN");
  if (run.name.empty() || run.dataDir.empty() || run.configPath.empty() || run.configSHA256.empty() ||
      run.binaryPath.empty()) {
    log::printf("sidecar guard missing required environment");
    return 2;
  }
  // runtimeKey defaults to the tool name, and version may be blank.
  if (run.runtimeKey.empty()) run.runtimeKey = run.name;
  SidecarTiming timing = SidecarTiming::scaled(value(env, "VORNA_TUNNEL_TIME_SCALE"));
  // The log path is <data>/<safe runtime key>/guard.log.
  std::string logPath = joinPath(joinPath(run.dataDir, safePathComponent(run.runtimeKey)), "guard.log");
  if (auto st = mkdirAll(dirName(logPath), 0755); !st) {
    log::printf("create sidecar log directory: {}", st.error().message());
    return 2;
  }
  auto writer = core::RotatingLogWriter::newRotatingLogWriterWith(logPath, kGuardLogLimit, kGuardLogBackups);
  if (!writer) {
    log::printf("open sidecar log: {}", writer.error().message());
    return 2;
  }
  // The writer is installed before the sink that uses it. Both are cleared at the end in reverse
  // order.
  guardLogWriter() = *writer;
  log::setSink(std::make_shared<PrefixSink>("[" + run.name + "] ", *writer));

  Context ctx = Context::background().withCancel();
  // SIGINT and SIGTERM end the guard's context; the thread sleeps in poll
  // until a signal or the end of the guard (the stop pipe), never on a timer.
  int stop[2] = {-1, -1};
  std::thread signals;
  // If the handlers or the pipe fail, no watcher thread starts, and signals never cancel ctx.
  if (platform::installExitSignalHandlers() && ::pipe2(stop, O_CLOEXEC) == 0) {
    signals = std::thread([&ctx, stopFd = stop[0]] {
      pollfd p[2] = {{platform::exitSignalReadFd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      for (;;) {
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A byte on the stop pipe, or a poll error, ends the thread without cancelling.
        if (n < 0 || (p[1].revents & POLLIN)) return;
        if ((p[0].revents & POLLIN) && platform::takeExitSignal() != 0) {
          ctx.cancel();
          return;
        }
      }
    });
  }
  Status st = runSidecarGuardForRuntime(ctx, run, timing);
  if (signals.joinable()) {
    (void)!::write(stop[1], "x", 1);
    signals.join();
  }
  for (int fd : stop)
    if (fd >= 0) ::close(fd);
  int code = 0;
  if (!st) {
    // A held lock is not a failure, so it keeps exit code 0. The starter reads that code as
    // "already running".
    if (st.error().is(kErrAlreadyRunning)) {
      log::printf("another guard is already running; duplicate start skipped");
    } else {
      log::printf("guard stopped: {}", st.error().message());
      code = 1;
    }
  }
  log::setSink(nullptr);
  guardLogWriter().reset();
  (void)(*writer)->Close();
  return code;
}

}  // namespace vorna::tunnels
