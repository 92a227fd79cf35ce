#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/child_env.h"

namespace vorna::platform {
namespace {

bool executableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Reads what the child writes until it closes its end, keeping `max` bytes.
// False when the context ended first.
bool drain(const Context& ctx, int fd, size_t max, CommandOutput& out) {
  char buf[16384];
  for (;;) {
    if (ctx.done()) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return true;
    size_t room = out.output.size() < max ? max - out.output.size() : 0;
    if (size_t(got) > room) out.truncated = true;
    out.output.append(buf, std::min(size_t(got), room));
  }
}

}  // namespace

Result<std::string> findProgram(const std::string& name, const std::string& path) {
  if (name.empty()) return fail(Error("exec: no command", kErrProgramNotFound));
  if (name.find('/') != std::string::npos) {
    if (executableFile(name)) return name;
    return fail(Error("exec: \"" + name + "\": executable file not found", kErrProgramNotFound));
  }
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(Error("exec: \"" + name + "\": executable file not found in $PATH", kErrProgramNotFound));
}

Result<std::string> findProgram(const std::string& name) {
  const char* p = std::getenv("PATH");
  return findProgram(name, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

Status runCommand(const Context& ctx, const CommandSpec& spec, CommandOutput& out) {
  out = {};
  auto program = findProgram(spec.program);
  if (!program) return fail(program.error());
  if (ctx.done()) return fail(Error(Context::kCanceled, kErrCommandCanceled));

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> env = spec.env.empty() ? scrubbedEnvironment() : spec.env;
  std::vector<char*> argv, envp;
  argv.push_back(program->data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = spec.dir;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(sysError("open /dev/null", e));
  }
  // The child reports a failed chdir or exec through this pipe.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(devnull);
    return fail(sysError("pipe", e));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {fds[0], fds[1], devnull, errPipe[0], errPipe[1]}) ::close(fd);
    return fail(sysError("fork", e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int step = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) step = 1;
    if (step == 0) ::execve(argv[0], argv.data(), envp.data());
    int report[2] = {step, errno};
    (void)!::write(errPipe[1], report, sizeof report);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  ::close(devnull);
  ::close(errPipe[1]);
  int report[2] = {0, 0};
  ssize_t reported;
  do reported = ::read(errPipe[0], report, sizeof report);
  while (reported < 0 && errno == EINTR);
  ::close(errPipe[0]);

  bool finished = reported == sizeof report ? true : drain(ctx, fds[0], spec.maxOutput, out);
  ::close(fds[0]);
  if (!finished) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child left running in its group ends with it.
  ::kill(-pid, SIGKILL);

  if (reported == sizeof report) {
    std::string what = report[0] == 1 ? "chdir " + dir : "exec " + *program;
    return fail(sysError(what, report[1]));
  }
  if (!finished) {
    bool deadline = ctx.err() && ctx.err()->message() == Context::kDeadlineExceeded;
    return fail(Error(deadline ? Context::kDeadlineExceeded : Context::kCanceled,
                      deadline ? kErrCommandDeadline : kErrCommandCanceled));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fail(Error("exit status " + std::to_string(WEXITSTATUS(status)), kErrCommandExit));
  if (WIFSIGNALED(status)) return fail(Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)), kErrCommandExit));
  return {};
}

}  // namespace vorna::platform
