/*
 * Runs a shell on a fresh pseudo-terminal and moves bytes between the caller and it. Pty::start
 * resolves the command and opens the master and slave. It then forks a child that becomes a
 * session leader with the slave as controlling terminal and stdio, and learns of a failed exec
 * through a close-on-exec status pipe. read polls the master with an eventfd that hangup writes
 * and, where available, a pidfd that turns readable on shell exit. hangup sends SIGHUP and SIGCONT
 * to the session; close then waits closeGrace, SIGKILLs what is left and reaps the shell.
 */
#include "platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/blocking.h"
#include "base/strings.h"
#include "platform/child_env.h"

namespace vorna::platform {
namespace {

constexpr std::string_view kStartFailed = "pty 启动失败: ";
// After the shell has ended, output it wrote just before may still be on its
// way through the line discipline; read() waits this long for it.
constexpr std::chrono::milliseconds kDrainAfterExit{100};
// Bound of the final wait for a killed shell (a process stuck in the kernel
// cannot be waited for forever).
constexpr std::chrono::milliseconds kReapWait{2000};

Error closedError() { return Error("pty closed", std::string(kErrPtyClosed)); }

// A directory with its execute bit set is rejected because it is not a regular file.
bool defaultIsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

// Unlike envValue, an entry with an empty value such as "LANG=" counts as absent.
bool envHas(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
      return e.size() > name.size() + 1;
    }
  }
  return false;
}

// The program path for argv[0]: as given when it holds a "/", else the first
// executable of that name along the child's PATH.
Result<std::string> resolveProgram(const std::string& name, const std::vector<std::string>& env) {
  // A name holding '/' is returned unchecked; exec reports it if it is unusable.
  if (name.find('/') != std::string::npos) return name;
  std::string path = envValue(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : split(path, ":")) {
    // An empty PATH entry, such as the one a leading ':' makes, means the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (defaultIsExecutable(candidate)) return candidate;
  }
  return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(name)));
}

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int stage;  // index into kStages
  int err;
};
// Indexed by ChildFailure::stage; childFail's stage arguments 0 to 4 follow this order.
constexpr const char* kStages[] = {"setsid", "set controlling terminal", "dup2", "chdir", "exec"};

[[noreturn]] void childFail(int fd, int stage) {
  // errno is captured first, before the write can change it. _exit skips the atexit handlers and
  // stdio buffers copied from the parent.
  ChildFailure f{stage, errno};
  ssize_t n = ::write(fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep` (async-signal-safe).
void closeInherited(int keep, int maxFd) {
#ifdef SYS_close_range
  // Closes [3, keep-1] and then [keep+1, max] with close_range. If either call fails, it falls
  // back to closing each descriptor below maxFd one at a time.
  bool ok = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u) != 0) ok = false;
  if (ok && ::syscall(SYS_close_range, unsigned(std::max(keep + 1, 3)), ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; fd++) {
    if (fd != keep) ::close(fd);
  }
}

// Process ids whose session is `sid` (from /proc), this process excluded.
std::vector<pid_t> sessionMembers(pid_t sid) {
  // Reads /proc/<pid>/stat for each numeric entry, skipping PID 1 and this process. One read of up
  // to 1023 bytes covers the first fields.
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  pid_t self = ::getpid();
  while (dirent* ent = ::readdir(dir)) {
    const char* name = ent->d_name;
    // A leading digit 1 to 9 skips "." and ".." before strtol runs.
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 1 || pid == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf, size_t(n));
    size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos) continue;
    // After "comm)": state ppid pgrp session ...
    auto fields = split(stat.substr(paren + 1), " ");
    std::vector<std::string> nonEmpty;
    for (auto& f : fields) {
      if (!f.empty()) nonEmpty.push_back(f);
      if (nonEmpty.size() == 4) break;
    }
    if (nonEmpty.size() == 4 && std::strtol(nonEmpty[3].c_str(), nullptr, 10) == sid) out.push_back(pid_t(pid));
  }
  ::closedir(dir);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes repeated calls harmless.
  fd = -1;
}

}  // namespace

TerminalSize clampTerminalSize(int64_t cols, int64_t rows) {
  return TerminalSize{int(std::clamp<int64_t>(cols, 1, kMaxTerminalCols)),
                      int(std::clamp<int64_t>(rows, 1, kMaxTerminalRows))};
}

std::string chooseShell(std::string_view terminalShell, std::string_view shellEnv,
                        const std::function<bool(const std::string&)>& isExecutable) {
  // A null predicate falls back to the stat-and-access check.
  auto exec = isExecutable ? isExecutable : std::function<bool(const std::string&)>(defaultIsExecutable);
  // A configured terminal shell is returned without any check.
  if (!terminalShell.empty()) return std::string(terminalShell);
  std::string shell = trimSpace(shellEnv);
  if (!shell.empty()) {
    // rfind yields npos when there is no '/', and npos + 1 wraps to 0, so the whole string is
    // kept; "/usr/sbin/nologin" gives "nologin".
    std::string base = shell.substr(shell.rfind('/') + 1);
    // Service accounts carry a placeholder that only refuses logins.
    bool placeholder = base == "nologin" || base == "false";
    if (!placeholder && exec(shell)) return shell;
  }
  if (exec("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

// Splits on blanks and tabs only, with no quoting: "sh -c 'echo hi'" gives "sh", "-c", "'echo" and
// "hi'".
std::vector<std::string> splitCommandLine(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> ptyEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (auto& e : scrubEnvironment(env)) {
    // Inherited size variables and TERM are dropped; the window size comes from the terminal and
    // TERM is set below.
    if (hasPrefix(e, "TERM=") || hasPrefix(e, "COLUMNS=") || hasPrefix(e, "LINES=")) continue;
    out.push_back(e);
  }
  out.push_back("TERM=xterm-256color");
  // LANG=C.UTF-8 is added only when none of LC_ALL, LC_CTYPE or LANG has a value.
  if (!envHas(out, "LC_ALL") && !envHas(out, "LC_CTYPE") && !envHas(out, "LANG")) out.push_back("LANG=C.UTF-8");
  return out;
}

Result<std::unique_ptr<Pty>> Pty::start(const PtyOptions& opts) {
  assertMayBlock("Pty::start");
  auto failStart = [](std::string_view reason, int err = 0) {
    return fail(Error(fmt::format("{}{}", kStartFailed, reason), {}, err));
  };
  std::vector<std::string> args = splitCommandLine(opts.command);
  if (args.empty()) return failStart("no shell command");
  // An empty opts.env means the scrubbed environment of this process.
  std::vector<std::string> env = ptyEnvironment(opts.env.empty() ? scrubbedEnvironment() : opts.env);
  auto program = resolveProgram(args[0], env);
  if (!program) return failStart(program.error().message());

  std::unique_ptr<Pty> pty(new Pty());
  pty->opts_ = opts;
  pty->size_ = clampTerminalSize(opts.cols, opts.rows);

  // O_NOCTTY keeps this process from taking the terminal as its own controlling terminal.
  pty->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master_ < 0) return failStart(errnoText(errno), errno);
  char slaveName[128];
  if (::grantpt(pty->master_) != 0 || ::unlockpt(pty->master_) != 0 ||
      ::ptsname_r(pty->master_, slaveName, sizeof slaveName) != 0) {
    return failStart(errnoText(errno), errno);
  }
  // The slave is opened before the fork so the child inherits it. The dup2 onto 0..2 in the child
  // clears close-on-exec on those copies.
  int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return failStart(errnoText(errno), errno);
  // Erasing a character in the line editor removes a whole UTF-8 character.
  termios tio {};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  // The size is set on the slave before the shell starts, so its first size query is already
  // right.
  winsize ws {};
  ws.ws_col = uint16_t(pty->size_.cols);
  ws.ws_row = uint16_t(pty->size_.rows);
  ::ioctl(slave, TIOCSWINSZ, &ws);

  // The write end is close-on-exec. A successful exec therefore shows up as EOF on the read end,
  // and a failure as a ChildFailure record.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(slave);
    return failStart(errnoText(err), err);
  }

  // Everything the child needs is prepared here: between fork and exec it
  // may only make async-signal-safe calls.
  std::vector<char*> argv, envp;
  // These pointers refer into args and env, which stay alive and unchanged until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = *program;
  const char* workDir = opts.workDir.empty() ? nullptr : opts.workDir.c_str();
  rlimit lim {};
  // maxFd bounds only the fallback loop of closeInherited and is capped at 65536.
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                  ? int(std::min<rlim_t>(lim.rlim_cur, 65536))
                  : 65536;

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(slave);
    ::close(status[0]);
    ::close(status[1]);
    return failStart(errnoText(err), err);
  }
  if (pid == 0) {
    int report = status[1];
    // Keep the report pipe and the terminal clear of 0..2, which dup2 fills
    // (they can be that low when this process runs with standard streams
    // closed).
    if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (slave < 3) slave = ::fcntl(slave, F_DUPFD, 3);
    // setsid must come first: only a session leader without a controlling terminal can take one
    // with TIOCSCTTY.
    if (::setsid() < 0) childFail(report, 0);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) childFail(report, 1);
    for (int fd = 0; fd < 3; fd++) {
      if (::dup2(slave, fd) < 0) childFail(report, 2);
    }
    if (slave > 2) ::close(slave);
    // Whatever this process ignores or blocks (SIGPIPE, SIGCHLD …) is the
    // default again for the shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP cannot be changed, so they are skipped.
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Runs after the dup2 calls, so 0..2 are the terminal and only report survives above them.
    closeInherited(report, maxFd);
    if (workDir && ::chdir(workDir) != 0) childFail(report, 3);
    ::execve(path.c_str(), argv.data(), envp.data());
    // execve returns only on failure, so reaching this line means stage 4.
    childFail(report, 4);
  }

  ::close(slave);
  ::close(status[1]);
  ChildFailure failure {};
  ssize_t n;
  do {
    n = ::read(status[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // n > 0 is a failure report; 0 means the write end closed on a successful exec.
  if (n > 0) {
    int st = 0;
    // The failed child has already exited with 127 and is reaped here so no zombie remains.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A stage outside kStages is reported as "start".
    const char* stage = failure.stage >= 0 && failure.stage < int(std::size(kStages)) ? kStages[failure.stage] : "start";
    // Only the exec stage names the path, e.g. "exec /bin/zsh: " followed by the errno text.
    std::string what = failure.stage == 4 ? fmt::format("{} {}", stage, path) : std::string(stage);
    return failStart(fmt::format("{}: {}", what, errnoText(failure.err)), failure.err);
  }

  pty->pid_ = pid;
  // The master becomes non-blocking; read and write wait through poll instead.
  int flags = ::fcntl(pty->master_, F_GETFL);
  ::fcntl(pty->master_, F_SETFL, flags | O_NONBLOCK);
#ifdef SYS_pidfd_open
  // When the pidfd is missing, read polls two descriptors and shellExited falls back to waitid.
  pty->pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pty->pidfd_ >= 0) ::fcntl(pty->pidfd_, F_SETFD, FD_CLOEXEC);
#endif
  pty->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pty->wake_ < 0) {
    int err = errno;
    // pid_ is already set, so close hangs up, kills and reaps the started shell.
    pty->close();
    return failStart(errnoText(err), err);
  }
  return pty;
}

Pty::~Pty() {
  // close runs only when a shell was started.
  if (pid_ > 0) close();
  closeFd(master_);
  closeFd(wake_);
  closeFd(pidfd_);
}

Result<size_t> Pty::read(char* buf, size_t cap) {
  if (cap == 0) return fail("read pty: empty buffer");
  for (;;) {
    if (hungUp_.load()) return fail(closedError());
    pollfd fds[3] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // After the exit is seen, the pidfd is left out of the poll; it stays readable and would wake
    // it at once.
    nfds_t count = pidfd_ >= 0 && !draining_ ? 3 : 2;
    int timeout = -1;
    if (draining_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil_ - std::chrono::steady_clock::now());
      // The 100 ms drain window has passed, so the terminal counts as closed.
      if (left.count() <= 0) return fail(closedError());
      timeout = int(left.count());
    }
    int r = ::poll(fds, count, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll pty"));
    }
    // A zero result can only come from the drain timeout, since without draining the poll waits
    // indefinitely.
    if (r == 0) return fail(closedError());
    // The eventfd is never read, so once hangup writes it, this and every later read returns
    // closed.
    if (fds[1].revents) return fail(closedError());
    if (fds[0].revents) {
      ssize_t n = ::read(master_, buf, cap);
      if (n > 0) return size_t(n);
      // EIO on the master means no slave end is open any more.
      if (n == 0 || errno == EIO) return fail(closedError());
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(sysError("read pty"));
    }
    // For example, output the shell wrote just before exiting is still returned for up to 100 ms.
    if (count == 3 && fds[2].revents) {
      draining_ = true;
      drainUntil_ = std::chrono::steady_clock::now() + kDrainAfterExit;
    }
  }
}

Status Pty::write(std::string_view data) {
  std::lock_guard lock(writeMu_);
  // The deadline is fixed once per call, so partial writes do not extend it.
  auto deadline = std::chrono::steady_clock::now() + opts_.writeTimeout;
  while (!data.empty()) {
    if (hungUp_.load()) return fail(closedError());
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(sysError("write pty"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("write pty: the shell does not take input");
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    // The eventfd in the set lets hangup end the wait; the next loop then sees hungUp_.
    if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) return fail(sysError("poll pty"));
  }
  return {};
}

Status Pty::resize(int64_t cols, int64_t rows) {
  TerminalSize s = clampTerminalSize(cols, rows);
  winsize ws {};
  ws.ws_col = uint16_t(s.cols);
  ws.ws_row = uint16_t(s.rows);
  // size_ changes only after the ioctl succeeds.
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return fail(sysError("resize pty"));
  std::lock_guard lock(sizeMu_);
  size_ = s;
  return {};
}

TerminalSize Pty::size() const {
  std::lock_guard lock(sizeMu_);
  return size_;
}

bool Pty::shellExited() const {
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // A readable pidfd means the shell has exited.
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info {};
  // WNOWAIT leaves the exited shell unreaped, so close can still collect it.
  return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void Pty::signalSession(int sig) const {
  // The shell is the leader of its session and process group; while it is
  // not reaped its id cannot name anything else.
  ::kill(-pid_, sig);
  // The /proc scan also reaches session members in other process groups, such as background jobs.
  for (pid_t p : sessionMembers(pid_)) ::kill(p, sig);
}

void Pty::hangup() {
  // The exchange makes only the first caller send signals and wake readers.
  if (hungUp_.exchange(true)) return;
  {
    std::lock_guard lock(sigMu_);
    // Checked under sigMu_ so no signal is sent to the shell's id after close has reaped it.
    if (!reaped_) {
      signalSession(SIGHUP);
      // SIGCONT lets stopped jobs run and act on the SIGHUP.
      signalSession(SIGCONT);
    }
  }
  if (wake_ >= 0) {
    uint64_t one = 1;
    // Wakes any read or write blocked in poll.
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
}

void Pty::close() {
  std::lock_guard lock(closeMu_);
  // closeMu_ serializes callers; a second close, or one with no started shell, returns at once.
  if (closed_.load() || pid_ <= 0) return;
  hangup();
  auto deadline = std::chrono::steady_clock::now() + opts_.closeGrace;
  while (!shellExited() && std::chrono::steady_clock::now() < deadline) {
    if (pidfd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The timeout is at least 1 ms so a nearly spent deadline does not turn into a busy loop.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, int(std::max<int64_t>(left.count(), 1)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // sigMu_ is held through the kills and the reap, so hangup cannot signal in between.
  std::lock_guard sigLock(sigMu_);
  // Whatever is left of the session (jobs in their own process groups, a
  // shell that ignores SIGHUP) is killed; a few rounds catch children forked
  // while the first round ran.
  for (int round = 0; round < 5; round++) {
    ::kill(-pid_, SIGKILL);
    // The loop stops early once no member is left; otherwise it runs at most five rounds.
    auto members = sessionMembers(pid_);
    if (members.empty()) break;
    for (pid_t p : members) ::kill(p, SIGKILL);
  }
  closed_.store(true);
  auto reapDeadline = std::chrono::steady_clock::now() + kReapWait;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // ECHILD, when the shell was already reaped elsewhere, ends the loop like a successful reap.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= reapDeadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Set even when the reap deadline passed, so no later signal targets this id.
  reaped_ = true;
}

}  // namespace vorna::platform
