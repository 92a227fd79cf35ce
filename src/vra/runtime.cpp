/*
 * Implements the pieces an application runtime needs: RuntimeHandle's run-once wait and stop, the
 * docker command runner, environment merging, argument expansion, port probing, duration text, log
 * cleanup for error messages, and native process start and reaping. ExecDockerRunner probes
 * `docker compose version` on first use and reuses the chosen program for every later command.
 * Native children are forked only on ProcessLauncher's worker thread: launch queues a Job and
 * blocks until loop stores its result. waitChild and signalGroup share a ChildReapGuard, so group
 * signals stop once the leader has been reaped.
 */
#include "vra/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/command.h"
#include "platform/spawn.h"
#include "vra/manifest.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vorna::vra {

// ---- RuntimeHandle ----

std::optional<Error> RuntimeHandle::waitExit() {
  // call_once makes concurrent callers block until the first run finishes. `wait` runs outside
  // mu_, so done() and waitDone are not blocked during the long wait.
  std::call_once(waitOnce_, [this] {
    std::optional<Error> e = wait ? wait() : std::nullopt;
    std::lock_guard lk(mu_);
    waitErr_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  });
  std::lock_guard lk(mu_);
  return waitErr_;
}

bool RuntimeHandle::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool RuntimeHandle::waitDone(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  // The predicate makes spurious wakeups harmless. The result is done_ as it stands when the
  // predicate holds or `d` runs out.
  cv_.wait_for(lk, d, [this] { return done_; });
  return done_;
}

void RuntimeHandle::wake() const {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Status RuntimeHandle::stopOnce(bool removeVolumes) {
  // An empty `stop` counts as success. The result is stored under mu_ so it can be read alongside
  // keepStopResult.
  std::call_once(stopOnce_, [&] {
    Status st = stop ? stop(removeVolumes) : Status{};
    std::lock_guard lk(mu_);
    stopErr_ = st;
  });
  std::lock_guard lk(mu_);
  return stopErr_;
}

void RuntimeHandle::keepStopResult(Status st) {
  // Uses up stopOnce_ with a no-op, so a later stopOnce returns this result instead of running the
  // graceful stop. If stopOnce already ran, its kept result is overwritten.
  std::call_once(stopOnce_, [] {});
  std::lock_guard lk(mu_);
  stopErr_ = std::move(st);
}

// ---- docker ----

namespace {

Error runError(const std::string& program, const Error& e, const std::string& output) {
  if (output.empty()) return e.wrap("run " + program);
  // Keeps the original kind and errno and appends the command output, e.g. "run docker: exit
  // status 1: <output>".
  return Error(fmt::format("run {}: {}: {}", program, e.message(), output), e.kind(), e.sysErrno());
}

}  // namespace

std::pair<std::string, bool> ExecDockerRunner::composeProgram(const std::vector<std::string>& env) {
  // The lock is held through the probe, which can take up to 15 seconds, so concurrent first
  // callers wait and all get the one cached choice.
  std::lock_guard lk(mu_);
  if (chosen_) return *chosen_;
  std::string docker = trimSpace(Binary).empty() ? "docker" : trimSpace(Binary);
  platform::CommandSpec spec;
  spec.program = docker;
  spec.args = {"compose", "version"};
  spec.env = env;
  spec.maxOutput = 4096;
  platform::CommandOutput out;
  auto st = platform::runCommand(Context::background().withTimeout(std::chrono::seconds(15)), spec, out);
  std::string standalone = StandaloneCompose.empty() ? "docker-compose" : StandaloneCompose;
  // The standalone program is chosen only when the probe fails and it is found on PATH. Otherwise
  // docker is kept even after a failed probe, so later errors come from docker itself.
  if (!st && platform::findProgram(standalone)) {
    chosen_ = {standalone, true};
  } else {
    chosen_ = {docker, false};
  }
  return *chosen_;
}

Status ExecDockerRunner::run(const Context& ctx, const std::string& dir, const std::vector<std::string>& env,
                             const std::vector<std::string>& args, std::string& output) {
  auto [program, dropCompose] = composeProgram(env);
  platform::CommandSpec spec;
  spec.program = program;
  spec.args = args;
  // The standalone program takes the same arguments without "compose": {"compose","-p","x",…} runs
  // as `docker-compose -p x …`.
  if (dropCompose && !spec.args.empty() && spec.args[0] == "compose") spec.args.erase(spec.args.begin());
  spec.dir = dir;
  spec.env = env;
  spec.maxOutput = 1 << 20;
  platform::CommandOutput out;
  auto st = platform::runCommand(ctx, spec, out);
  // `output` is set before the status is checked, so callers get the trimmed output on failure
  // too.
  output = trimSpace(out.output);
  if (!st) return fail(runError(program, st.error(), output));
  return {};
}

Status ExecDockerRunner::ComposeUp(const Context& ctx, const std::string& project, const std::string& composeFile,
                                   const std::string& dir, const std::vector<std::string>& env,
                                   std::string& output) {
  auto timeout = Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(std::chrono::minutes(10));
  Context c = ctx.withTimeout(timeout);
  auto st = run(c, dir, env, {"compose", "-p", project, "-f", composeFile, "up", "-d", "--remove-orphans"}, output);
  // Checks the derived context rather than `st`. Once c has ended, this message replaces the
  // runner's error, e.g. a 600000 ms timeout reads "timed out after 10m0s".
  if (auto ce = c.err()) {
    std::string head = fmt::format("run docker compose up: timed out after {}: {}", goDuration(timeout), ce->message());
    if (output.empty()) return fail(head);
    return fail(head + ": " + output);
  }
  return st;
}

Status ExecDockerRunner::ComposeDown(const Context& ctx, const std::string& project, const std::string& composeFile,
                                     const std::string& dir, const std::vector<std::string>& env, bool removeVolumes,
                                     std::string& output) {
  std::vector<std::string> args = {"compose", "-p", project, "-f", composeFile, "down", "--remove-orphans"};
  if (removeVolumes) args.push_back("--volumes");
  return run(ctx, dir, env, args, output);
}

// ---- environment and arguments ----

std::string environmentKey(std::string_view entry) {
  size_t eq = entry.find('=');
  // An entry without '=' is its own key.
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::map<std::string, std::string>& values,
                                          const std::vector<std::string>& names) {
  // Only names that are both listed and valued are removed from `base`. For example, base
  // {"A=1","B=2"}, values {A:"9"}, names {"A","A"} gives {"B=2","A=9"}.
  std::set<std::string> replaced;
  for (const auto& n : names)
    if (values.count(n)) replaced.insert(n);
  std::vector<std::string> out;
  for (const auto& e : base)
    if (!replaced.count(environmentKey(e))) out.push_back(e);
  std::set<std::string> seen;
  for (const auto& n : names) {
    auto v = values.find(n);
    // `seen` keeps a name repeated in `names` from being added twice.
    if (v == values.end() || !seen.insert(n).second) continue;
    out.push_back(n + "=" + v->second);
  }
  return out;
}

Result<std::vector<std::string>> expandRuntimeArguments(const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& variables,
                                                        const std::map<std::string, std::string>* fieldValues) {
  auto runtimeNames = runtimeVariableNames();
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // Arguments are numbered from 1 in error messages.
    size_t num = i + 1;
    bool hadField = arg.find("${field.") != std::string::npos;
    std::string result;
    size_t pos = 0;
    for (;;) {
      size_t open = arg.find("${", pos);
      if (open == std::string::npos) {
        result.append(arg, pos);
        break;
      }
      result.append(arg, pos, open - pos);
      // The first '}' closes the variable, so nesting is unsupported: "${a${b}}" yields the name
      // "a${b".
      size_t close = arg.find('}', open + 2);
      if (close == std::string::npos)
        return fail(fmt::format("native argument {} contains an unterminated variable", num));
      std::string name = arg.substr(open + 2, close - open - 2);
      std::optional<std::string> value;
      // Field variables, including a bare "field", resolve only when fieldValues is non-null and
      // holds the name. Otherwise they fall through to the unsupported error.
      if (hasPrefix(name, "field.") || name == "field") {
        if (fieldValues)
          if (auto it = fieldValues->find(name); it != fieldValues->end()) value = it->second;
      } else if (hasPrefix(name, "VORNA_") &&
                 std::find(runtimeNames.begin(), runtimeNames.end(), name) != runtimeNames.end()) {
        auto it = variables.find(name);
        // A listed runtime variable that is absent from `variables` expands to an empty string
        // rather than failing.
        value = it == variables.end() ? std::string() : it->second;
      }
      if (!value) return fail(fmt::format("native argument {} uses unsupported variable {}", num, name));
      result += *value;
      pos = close + 1;
    }
    // Runs after substitution, so it rejects "$(", backticks and NUL whether they come from the
    // literal text or from a substituted value.
    if (result.find("$(") != std::string::npos || result.find('`') != std::string::npos ||
        result.find('\0') != std::string::npos)
      return fail(fmt::format("native argument {} contains a shell expression", num));
    // An argument that used a field and expanded to nothing is dropped: "${field.x}" with x = ""
    // removes the argument, while an empty "${VORNA_…}" keeps an empty one.
    if (hadField && result.empty()) continue;
    out.push_back(std::move(result));
  }
  return out;
}

// ---- ports ----

namespace {

int listenAllIPv4(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    // errno is saved across close so the caller's sysError reports the bind or listen failure.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

bool portAvailable(int64_t port) {
  // The range check runs before listenAllIPv4 narrows the port to uint16_t.
  if (port < 1 || port > 65535) return false;
  int fd = listenAllIPv4(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Result<int64_t> systemChosenPort() {
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back.
  int fd = listenAllIPv4(0);
  if (fd < 0) return fail(sysError("listen tcp 0.0.0.0:0"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // errno is captured before close can change it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(sysError("getsockname", e));
  return int64_t(ntohs(a.sin_port));
}

// For example, "a.b.c" becomes "vra-a-b-c".
std::string composeProjectName(std::string_view id) { return "vra-" + replaceAll(id, ".", "-"); }

std::string goDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // For example, 3723500 ms gives h=1, m=2, s=3, frac=500, which becomes "1h2m3.5s". 600000 ms
  // gives "10m0s".
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) sec += trimRight(fmt::format(".{:03}", frac), "0");
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

std::string hostArchitecture() {
  utsname u{};
  // An empty string is returned when uname fails.
  if (::uname(&u) != 0) return "";
  return NormalizeArchitecture(u.machine);
}

// ---- log tail ----

size_t skipTerminalEscape(std::string_view t, size_t i) {
  // A lone ESC at the end consumes the rest of the text.
  if (i + 1 >= t.size()) return t.size();
  char next = t[i + 1];
  if (next == '[') {
    for (size_t j = i + 2; j < t.size(); j++)
      if (uint8_t(t[j]) >= 0x40 && uint8_t(t[j]) <= 0x7e) return j + 1;
    return t.size();
  }
  // OSC ends at BEL or ESC backslash; an unterminated one swallows the rest of the text.
  if (next == ']') {
    for (size_t j = i + 2; j < t.size(); j++) {
      if (t[j] == '\a') return j + 1;
      if (t[j] == '\x1b' && j + 1 < t.size() && t[j + 1] == '\\') return j + 2;
    }
    return t.size();
  }
  // Any other escape drops ESC and the single byte after it.
  return i + 2;
}

std::string sanitizeApplicationLog(std::string_view input, const std::vector<std::string>& folders) {
  std::string text(input);
  for (const auto& f : folders)
    if (!f.empty()) text = replaceAll(text, f, "<VRA_DATA>");
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    if (c == '\t' || c == '\n') {
      out.push_back(char(c));
      i++;
    } else if (c == '\r') {
      // CRLF becomes LF by skipping the CR; a lone CR becomes a newline.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        i++;
      } else {
        out.push_back('\n');
        i++;
      }
    } else if (c == 0x1b) {
      i = skipTerminalEscape(text, i);
    } else if (c < 32 || c == 127) {
      i++;
    } else if (c < 128) {
      out.push_back(char(c));
      i++;
    } else {
      size_t start = i;
      char32_t r = decodeRune(text, i);
      // decodeRune gives U+FFFD over one byte for an invalid sequence; a real
      // U+FFFD takes three.
      if (r == 0xFFFD && i - start == 1) continue;
      out.append(text, start, i - start);
    }
  }
  std::string trimmed = trimSpace(out);
  std::vector<std::string> lines = split(trimmed, "\n");
  // Only the last 12 lines of the trimmed text are kept.
  if (lines.size() > 12) lines.erase(lines.begin(), lines.end() - 12);
  std::string joined = trimSpace(join(lines, "\n"));
  // Keep the last 4,000 code points.
  size_t count = 0;
  for (size_t i = 0; i < joined.size();) {
    decodeRune(joined, i);
    count++;
  }
  if (count > 4000) {
    // Skips the leading code points so exactly the last 4000 remain before trimming; 4005 code
    // points skip 5.
    size_t skip = count - 4000, i = 0;
    for (size_t n = 0; n < skip; n++) decodeRune(joined, i);
    joined = trimSpace(joined.substr(i));
  }
  return joined;
}

// ---- native processes ----

struct ProcessLauncher::Job {
  // Points at the caller's Spec, which stays valid because launch blocks until the result is set.
  const Spec* spec = nullptr;
  // Stays nullopt until loop stores the fork result; launch waits for it to be set.
  std::optional<Result<Child>> result;
};

// thread_ is declared last, so mu_, cv_, jobs_ and quit_ are constructed before loop starts.
ProcessLauncher::ProcessLauncher() : thread_([this] { loop(); }) {}

ProcessLauncher::~ProcessLauncher() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  // loop returns only after the queue is empty, so jobs queued before quit_ still get a result.
  thread_.join();
}

Result<ProcessLauncher::Child> ProcessLauncher::launch(const Spec& spec) {
  // shared_ptr keeps the Job alive for both the caller and the worker thread.
  auto job = std::make_shared<Job>();
  job->spec = &spec;
  std::unique_lock lk(mu_);
  if (quit_) return fail("process launcher is stopped");
  jobs_.push_back(job);
  cv_.notify_all();
  // One cv_ wakes both the worker and every waiting launcher; each checks its own job.
  cv_.wait(lk, [&] { return job->result.has_value(); });
  return std::move(*job->result);
}

namespace {

Result<ProcessLauncher::Child> forkChild(const ProcessLauncher::Spec& spec) {
  platform::SpawnSpec sp;
  sp.program = spec.program;
  sp.args = spec.args;
  sp.env = spec.env;
  sp.dir = spec.dir;
  sp.output = spec.output;
  // A new session makes the group ID equal the pid, which kill(-pid) in this file relies on.
  sp.newSession = true;
  sp.parentDeathSignal = SIGKILL;
  auto pid = platform::spawnProcess(sp);
  if (!pid) return fail(pid.error());
  // If pidfd_open fails, the child's group is killed and reaped so no child is left running or
  // unreaped.
  int pidfd = int(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    Error e = sysError("pidfd_open");
    ::kill(-*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return fail(e);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ProcessLauncher::Child{*pid, pidfd};
}

}  // namespace

void ProcessLauncher::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !jobs_.empty(); });
    if (jobs_.empty() && quit_) return;
    auto job = jobs_.front();
    jobs_.erase(jobs_.begin());
    // The lock is released during the fork so other launch calls can queue meanwhile.
    lk.unlock();
    auto r = forkChild(*job->spec);
    lk.lock();
    job->result = std::move(r);
    cv_.notify_all();
  }
}

Status signalGroup(pid_t pid, ChildReapGuard& reap, int sig) {
  std::lock_guard lk(reap.mu);
  // Once the leader is reaped its group ID may be reused, so no signal is sent.
  if (reap.reaped) return {};
  // ESRCH, meaning the group is already gone, counts as success.
  if (::kill(-pid, sig) != 0 && errno != ESRCH) return fail(sysError("signal application"));
  return {};
}

std::optional<Error> waitChild(pid_t pid, int pidfd, ChildReapGuard& reap) {
  // A pidfd becomes readable when the process exits; poll is retried on EINTR.
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  // The leader is a zombie now: its PID is still reserved, so the group ID
  // names only its own processes.
  siginfo_t info{};
  int rc;
  {
    std::lock_guard lk(reap.mu);
    ::kill(-pid, SIGKILL);
    do rc = ::waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED);
    while (rc < 0 && errno == EINTR);
    // Marked reaped even if waitid failed, so signalGroup stops signalling.
    reap.reaped = true;
  }
  ::close(pidfd);
  if (rc < 0) return sysError("wait");
  // Otherwise the child was killed or dumped core, and si_status holds the signal number.
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", info.si_status));
  }
  const char* name = ::sigdescr_np(info.si_status);
  // For example, SIGKILL's description "Killed" becomes "signal: killed"; an unknown signal is
  // shown by its number.
  return Error(fmt::format("signal: {}", name ? toLower(name) : std::to_string(info.si_status)));
}

}  // namespace vorna::vra
