/*
 * Hands a URL or folder path to the desktop in one of three ways chosen from the environment:
 * append it to a log file, run an opener program, or print it. runOpener spawns the opener in its
 * own session with /dev/null on stdin and stdout, a scrubbed environment and reset signal state,
 * then polls for its exit until the configured wait runs out. Openers still running at that
 * deadline are recorded in gPending under gPendingMu and reaped without blocking when the next
 * runOpener starts. The overloads without an environment read the real process through
 * BrowserEnvironment::fromProcess.
 */
#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/child_env.h"

namespace vorna::platform {
namespace {

Status appendLine(const std::string& path, const std::string& text) {
  // Each call opens, appends one line and closes; a new file is created with mode 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open browser log " + path));
  std::string line = text + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // errno is saved before close can change it, and a short write is reported as EIO.
  int err = errno;
  ::close(fd);
  if (n != ssize_t(line.size())) return fail(sysError("write browser log " + path, n < 0 ? err : EIO));
  return {};
}

// Openers still running when their caller stopped waiting. Each is reaped
// the next time an opener starts (or by init once Vorna exits), so no thread
// outlives the call and no zombie piles up.
std::mutex gPendingMu;
std::vector<pid_t> gPending;

void reapFinishedOpeners() {
  std::lock_guard lk(gPendingMu);
  // Non-blocking reap: an entry is dropped once collected or once it is no longer a child
  // (ECHILD), and kept while still running.
  std::erase_if(gPending, [](pid_t pid) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

Status runOpener(const std::string& opener, const std::string& url, std::chrono::milliseconds wait) {
  assertMayBlock("open a browser");
  reapFinishedOpeners();
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // stdin and stdout go to /dev/null; stderr is inherited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // A session of its own, default signal handling and an empty signal mask,
  // whatever this process has set up for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // envp points into these strings, so they must outlive the spawn call.
  std::vector<std::string> env = scrubbedEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Mutable copies because argv takes char*; the URL is one argument and no shell is involved.
  std::string prog = opener, arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};

  pid_t pid = 0;
  // A name without '/' is searched on PATH with posix_spawnp; a path is run as given.
  int rc = opener.find('/') == std::string::npos
               ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, envp.data())
               : posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, envp.data());
  // The spawn objects are destroyed before rc is checked, so neither path leaks them.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("start " + opener, rc));

  // Polls every 20 ms: exit 0 succeeds, and any other exit status or a signal becomes an error.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return fail(fmt::format("{} exited with status {}", opener, WEXITSTATUS(status)));
      return fail(fmt::format("{} ended by signal {}", opener, WTERMSIG(status)));
    }
    // EINTR is retried; r == 0 means the opener is still running.
    if (r < 0 && errno != EINTR) return fail(sysError("wait for " + opener));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: the browser was handed the URL; reap the opener later.
      std::lock_guard lk(gPendingMu);
      gPending.push_back(pid);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

BrowserEnvironment BrowserEnvironment::fromProcess() {
  BrowserEnvironment env;
  // Unset variables read as an empty string, so unset and set-empty are treated alike.
  env.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  env.out = &std::cout;
  return env;
}

Status openBrowser(const std::string& url, const BrowserEnvironment& env) {
  if (!hasPrefix(url, "http://") && !hasPrefix(url, "https://")) {
    return fail("refusing to open " + quote(url) + ": not an http or https URL");
  }
  // Without a getenv function every variable reads as unset, which leads to the print path.
  auto get = [&](const char* name) { return env.getenv ? env.getenv(name) : std::string(); };
  // The log variable wins over a display, and a display over printing.
  if (std::string logPath = get("VORNA_BROWSER_LOG"); !logPath.empty()) return appendLine(logPath, url);
  if (!get("DISPLAY").empty() || !get("WAYLAND_DISPLAY").empty()) return runOpener(env.opener, url, env.wait);
  // A null out falls back to std::cout.
  std::ostream& out = env.out ? *env.out : std::cout;
  out << "Vorna admin URL: " << url << std::endl;
  return {};
}

Status openBrowser(const std::string& url) { return openBrowser(url, BrowserEnvironment::fromProcess()); }

bool hostCanShowFolders(const BrowserEnvironment& env) {
  auto get = [&](const char* name) { return env.getenv ? env.getenv(name) : std::string(); };
  return !get("DISPLAY").empty() || !get("WAYLAND_DISPLAY").empty();
}

bool hostCanShowFolders() { return hostCanShowFolders(BrowserEnvironment::fromProcess()); }

Status openFolder(const std::string& path, const BrowserEnvironment& env) {
  // An absolute path cannot be taken for an option by the opener.
  if (!hasPrefix(path, "/")) return fail("refusing to open " + quote(path) + ": not an absolute path");
  // Unlike openBrowser there is no log or print fallback: without a display the call fails.
  if (!hostCanShowFolders(env)) return fail("no display to open " + quote(path) + " on");
  return runOpener(env.opener, path, env.wait);
}

Status openFolder(const std::string& path) { return openFolder(path, BrowserEnvironment::fromProcess()); }

}  // namespace vorna::platform
