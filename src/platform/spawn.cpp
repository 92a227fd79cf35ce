/*
 * Starts a child program by one of two routes chosen in spawnProcess: posix_spawn with file
 * actions and spawn attributes, or, when a parent-death signal is wanted, a hand-made fork and
 * execve in forkExec. Both routes take their argument and environment arrays from ExecVectors,
 * which is built in the parent before any fork. Descriptors 0 to 2 go to /dev/null or to the given
 * descriptors, and every descriptor from 3 up is closed or marked close-on-exec. Failures come
 * back as errors prefixed "fork/exec <program>", and a started child is returned by pid for the
 * caller to reap.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

namespace vorna::platform {

namespace {

// The argument and environment vectors of execve, built before any fork.
struct ExecVectors {
  // The stores own the strings, and argv and envp point into their buffers, so the stores must not
  // grow after the pointers are taken.
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  // The environment is spec.env exactly, with nothing merged from this process. Example: program
  // "/bin/sleep" with args {"60"} gives argv {"/bin/sleep", "60", nullptr}.
  explicit ExecVectors(const SpawnSpec& spec) : envStore(spec.env) {
    argvStore.push_back(spec.program);
    argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
    for (auto& a : argvStore) argv.push_back(a.data());
    // execve and posix_spawn both need null-terminated arrays.
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// fork + execve for what posix_spawn cannot do (the parent-death signal).
// After the fork the child makes only async-signal-safe calls; an exec
// failure comes back through a close-on-exec pipe.
Result<pid_t> forkExec(const SpawnSpec& spec, ExecVectors& v) {
  int errPipe[2];
  // Both ends are close-on-exec, so a successful execve closes the child's write end and the
  // parent reads end-of-file; a failure writes errno first.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  // Taken before the fork so the child can compare getppid() with it once the death signal is
  // armed.
  pid_t parent = ::getpid();
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Sends errno as raw bytes, then exits with 127 without running exit handlers; the parent
    // expects exactly sizeof(int) bytes.
    auto die = [&](int err) {
      (void)!::write(errPipe[1], &err, sizeof err);
      ::_exit(127);
    };
    if (spec.newSession) ::setsid();
    ::prctl(PR_SET_PDEATHSIG, spec.parentDeathSignal);
    // The parent went before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    // Dispositions survive execve when ignored, so each signal is set to default here; SIGKILL and
    // SIGSTOP cannot be changed and are skipped.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    // The signal mask also survives execve; an empty mask leaves nothing blocked in the new
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = spec.output >= 0 ? spec.output : ::open("/dev/null", O_WRONLY);
    // A failure to open /dev/null or to duplicate a descriptor reaches the parent as that errno.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    // The change of folder comes before execve, so a relative program path is resolved from
    // spec.dir.
    if (dir && ::chdir(dir) != 0) die(errno);
    // Nothing else of this process reaches the child; the error pipe closes
    // on a successful exec.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(v.argv[0], v.argv.data(), v.envp.data());
    // Reached only when execve returned, which means it failed.
    die(errno);
  }
  // Saved before close can overwrite errno, for the fork-failure message.
  int forkErr = errno;
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return fail(sysError("fork/exec " + spec.program, forkErr));
  }
  int childErr = 0;
  ssize_t n;
  // Retries reads cut short by a signal. 0 bytes means the exec succeeded; sizeof(int) bytes carry
  // the child's errno.
  do n = ::read(errPipe[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == ssize_t(sizeof childErr)) {
    ::waitpid(pid, nullptr, 0);
    return fail(sysError("fork/exec " + spec.program, childErr));
  }
  return pid;
}

}  // namespace

Result<pid_t> spawnProcess(const SpawnSpec& spec) {
  ExecVectors v(spec);
  // Only a death signal needs the fork route; every other spec goes through posix_spawn.
  if (spec.parentDeathSignal != 0) return forkExec(spec, v);
  auto& argv = v.argv;
  auto& envp = v.envp;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // File actions run in the child in the order they were added: standard input first, then output
  // and error.
  if (spec.input >= 0) posix_spawn_file_actions_adddup2(&fa, spec.input, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.output, 1);
    // errorToNull matters only with an output descriptor, because without one error already goes
    // to /dev/null.
    if (spec.errorToNull) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, spec.output, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process (its listener above all) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Only these five signals are reset to default; the empty mask set below unblocks all signals.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno.
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  // The file actions and attributes are destroyed whether the spawn succeeded or not.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("fork/exec " + spec.program, rc));
  return pid;
}

}  // namespace vorna::platform
