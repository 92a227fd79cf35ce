/*
 * Finds an executable the way a PATH lookup does and runs it as a child in its own process group,
 * with standard input from /dev/null and its output read back through pipes. runCommand prepares
 * every argument and environment pointer before fork. It learns of a failed chdir or exec through
 * a close-on-exec report pipe. drain then collects output until the child's ends close or the
 * context ends, and the whole group is killed before the wait status becomes an error kind.
 */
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
#include <utility>

#include "base/blocking.h"
#include "platform/child_env.h"

namespace vorna::platform {
namespace {

// True only for an existing regular file this process may execute, so a folder with the execute
// bit is passed over.
bool executableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Reads what the child writes until it closes its end(s), keeping `max`
// bytes of each stream. False when the context ended first.
bool drain(const Context& ctx, int outFd, int errFd, size_t max, CommandOutput& out) {
  char buf[16384];
  struct Stream {
    int fd;
    std::string* text;
  };
  Stream streams[2] = {{outFd, &out.output}, {errFd, &out.errors}};
  // Without separateErrors, errFd is -1 and only standard output is polled.
  size_t open = errFd >= 0 ? 2 : 1;
  while (open > 0) {
    if (ctx.done()) return false;
    pollfd p[2];
    nfds_t n = 0;
    for (auto& st : streams)
      if (st.fd >= 0) p[n++] = pollfd{st.fd, POLLIN, 0};
    // The 100 ms timeout bounds how long a cancel goes unseen, even while the child writes
    // nothing.
    int ready = ::poll(p, n, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; i++) {
      if (!p[i].revents) continue;
      // Matches the ready descriptor back to its stream, because p holds only the streams still
      // open and its order shifts once one closes.
      Stream& st = streams[0].fd == p[i].fd ? streams[0] : streams[1];
      ssize_t got = ::read(st.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a read error closes that stream for good. The loop ends once every polled
      // stream has closed.
      if (got <= 0) {
        st.fd = -1;
        open--;
        continue;
      }
      // Reading goes on past the cap so the child never blocks on a full pipe. With max 1000, 900
      // bytes kept and 300 read, room is 100: those 100 are kept and truncated is set.
      size_t room = st.text->size() < max ? max - st.text->size() : 0;
      if (size_t(got) > room) out.truncated = true;
      st.text->append(buf, std::min(size_t(got), room));
    }
  }
  return true;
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
    // An empty PATH entry, as in "a::b" or a trailing ":", stands for the working folder.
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
  // Without PATH in the environment, this fixed folder list is searched.
  return findProgram(name, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

Status runCommand(const Context& ctx, const CommandSpec& spec, CommandOutput& out) {
  assertMayBlock("runCommand");
  // Resets the output first, so nothing from an earlier run survives on any return path.
  out = {};
  auto program = findProgram(spec.program);
  if (!program) return fail(program.error());
  if (ctx.done()) return fail(Error(Context::kCanceled, kErrCommandCanceled));

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> env = spec.env.empty() ? scrubbedEnvironment() : spec.env;
  std::vector<char*> argv, envp;
  argv.push_back(program->data());
  // argv needs non-const char*, so the arguments are copied. args, env, program and dir must stay
  // alive across the fork, since the child uses their buffers.
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = spec.dir;

  int fds[2];
  // Every pipe is close-on-exec so no descriptor reaches the program. dup2 gives the copies on 0,
  // 1 and 2 no such flag, so those survive execve.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  int errFds[2] = {-1, -1};
  if (spec.separateErrors && ::pipe2(errFds, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(sysError("pipe", e));
  }
  auto closeErrFds = [&] {
    for (int& fd : errFds)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  };
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    closeErrFds();
    return fail(sysError("open /dev/null", e));
  }
  // The child reports a failed chdir or exec through this pipe.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(devnull);
    closeErrFds();
    return fail(sysError("pipe", e));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {fds[0], fds[1], devnull, errPipe[0], errPipe[1]}) ::close(fd);
    closeErrFds();
    return fail(sysError("fork", e));
  }
  // Both the child and, just after fork, the parent put the child in its own group. The group
  // therefore exists whichever runs first, and kill(-pid) reaches it.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The child inherits the parent thread's signal mask, so it is cleared before the program
    // starts.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(errFds[1] >= 0 ? errFds[1] : fds[1], 2);
    // step is 1 for a failed chdir and 0 for a failed execve. Either way the two ints go up
    // errPipe and the child exits with 127.
    int step = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) step = 1;
    if (step == 0) ::execve(argv[0], argv.data(), envp.data());
    int report[2] = {step, errno};
    (void)!::write(errPipe[1], report, sizeof report);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  // Closing the parent's write ends lets drain see end of file once the child, and anything it
  // started, close theirs.
  if (errFds[1] >= 0) ::close(std::exchange(errFds[1], -1));
  ::close(devnull);
  ::close(errPipe[1]);
  int report[2] = {0, 0};
  ssize_t reported;
  // A successful exec closes the close-on-exec write end, so read returns 0. A failure delivers
  // the whole report, and draining is then skipped.
  do reported = ::read(errPipe[0], report, sizeof report);
  while (reported < 0 && errno == EINTR);
  ::close(errPipe[0]);

  bool finished = reported == sizeof report ? true : drain(ctx, fds[0], errFds[0], spec.maxOutput, out);
  ::close(fds[0]);
  closeErrFds();
  // Only an ended context kills before waiting. Otherwise waitpid waits for the child's own exit.
  if (!finished) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child left running in its group ends with it.
  ::kill(-pid, SIGKILL);

  if (reported == sizeof report) {
    std::string what = report[0] == 1 ? "chdir " + dir : "exec " + *program;
    // report[1] carries the child's errno, for example ENOENT for a missing working folder,
    // reported as "chdir <dir>".
    return fail(sysError(what, report[1]));
  }
  if (!finished) {
    // The context's error message decides between the deadline kind and the cancel kind.
    bool deadline = ctx.err() && ctx.err()->message() == Context::kDeadlineExceeded;
    return fail(Error(deadline ? Context::kDeadlineExceeded : Context::kCanceled,
                      deadline ? kErrCommandDeadline : kErrCommandCanceled));
  }
  // Exit status 3 gives kErrCommandExit with the message "exit status 3". A death by signal gives
  // the signal's name.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fail(Error("exit status " + std::to_string(WEXITSTATUS(status)), kErrCommandExit));
  if (WIFSIGNALED(status)) return fail(Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)), kErrCommandExit));
  return {};
}

}  // namespace vorna::platform
