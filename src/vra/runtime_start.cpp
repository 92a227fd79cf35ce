// Starting a runtime (native program or Compose project), the port choice and
// the readiness probe.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/child_env.h"
#include "vra/compose_env.h"
#include "vra/manager.h"
#include "vra/runtime.h"

namespace vorna::vra {

namespace {

// The host name of the readiness probe: reserved, never resolved.
constexpr const char* kProbeHost = "vra-health.invalid";

// Formats the operation followed by the path, for example "stat
// /root/apps/x/versions/1.0.0/bin/app", and hands that text to sysError.
Error pathError(std::string_view what, const std::string& path) { return sysError(fmt::format("{} {}", what, path)); }

// Moves a log that reached the limit aside once, so the log a start appends to
// never grows without bound.
void rotateLog(const std::string& path, uint64_t limit) {
  // Returns without rotating when the log is missing, is not a regular file, or is still below the
  // limit. With a limit of 64, a 64-byte log is renamed to "application.log.1". Any earlier ".1"
  // is replaced, so only one old log is kept. A failed rename is ignored and the start goes on
  // appending to the same file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < limit) return;
  ::rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

// A base environment set in the options replaces the process's own environment. Either one is
// scrubbed before use.
std::vector<std::string> Manager::baseEnvironment() const {
  if (!opts_.baseEnvironment.empty()) return platform::scrubEnvironment(opts_.baseEnvironment);
  return platform::scrubbedEnvironment();
}

// Returns 0 for applications that do not listen on a TCP port. Otherwise it tries the preferred
// port (if at least 1), then the port kept in the state (if positive and different), and falls
// back to one the system picks. Example: preferred 8080 is busy and the state's 41000 is free, so
// the result is 41000. When both are busy, the system's choice is returned.
Result<int64_t> Manager::resolvePort(const State& s, int64_t preferred) const {
  if (s.Listen != "port") return int64_t(0);
  std::vector<int64_t> candidates;
  if (preferred >= 1) candidates.push_back(preferred);
  if (s.Port > 0 && s.Port != preferred) candidates.push_back(s.Port);
  for (int64_t p : candidates)
    if (portAvailable(p)) return p;
  auto p = systemChosenPort();
  if (!p) return fail(p.error().wrap("allocate application port"));
  if (*p <= 0) return fail("allocated application port is invalid");
  return *p;
}

// Builds the application's run-time variables and environment once, then branches on the runtime.
// The returned handle's closures hold copies of everything they need, so they stay usable after
// this call returns.
Result<std::shared_ptr<RuntimeHandle>> Manager::startRuntime(const Context& runCtx, const RuntimeBindings& b,
                                                             const State& s, const Manifest& m) {
  std::string appRoot = VersionDir(s.ID, s.Version);
  // VORNA_PORT is empty unless the app listens on a port and one is already set. VORNA_BASE_PATH
  // is set only for socket apps. Both keys are always present, so an argument made of either one
  // expands to an empty string instead of failing.
  std::map<std::string, std::string> vars = {
      {"VORNA_APP_ID", s.ID},
      {"VORNA_APP_VERSION", s.Version},
      {"VORNA_APP_ROOT", appRoot},
      {"VORNA_DATA_DIR", DataDir(s.ID)},
      {"VORNA_VAR_DIR", VarDir(s.ID)},
      {"VORNA_RUN_DIR", RunDir(s.ID)},
      {"VORNA_LOG_DIR", LogDir(s.ID)},
      {"VORNA_SOCKET", SocketPath(s.ID)},
      {"VORNA_PORT", s.Listen == "port" && s.Port > 0 ? std::to_string(s.Port) : ""},
      {"VORNA_BASE_PATH", s.Listen == "socket" ? "/apps/" + s.ID : ""},
  };
  // Binding values are assigned after the built-in ones, so a binding with the same name overrides
  // them.
  for (const auto& [k, v] : b.environmentValues(s.Runtime, m)) vars[k] = v;
  std::vector<std::string> names(runtimeVariableNames().begin(), runtimeVariableNames().end());
  names.insert(names.end(), b.environmentNames.begin(), b.environmentNames.end());
  // Names in the list take their value from vars instead of the base environment. This is why a
  // host VORNA_PORT never reaches the application. A listed name that has no entry in vars keeps
  // its host value.
  std::vector<std::string> env = mergeEnvironment(baseEnvironment(), vars, names);

  if (s.Runtime == "docker") {
    // Both the runner and the manifest's Docker section must be present before any file is
    // touched.
    if (!docker_) return fail("Docker runtime is unavailable");
    if (!m.docker) return fail("Docker settings are missing");
    std::string file = joinPath(appRoot, m.docker->compose);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(pathError("stat", file).wrap("read Docker Compose file"));
    if (!S_ISREG(st.st_mode)) return fail("Docker Compose path is not a regular file");
    // Compose prefers the inherited environment to .env, while the package's checks
    // read .env's values: a name .env defines must not come from our environment.
    // Vorna's run-time variables and the wizard's bindings are meant to reach Compose.
    auto dotEnv = loadComposeVariables(file, ComposeVariables{appRoot, {}});
    if (!dotEnv) return fail(dotEnv.error());
    // Removing these names from the .env set keeps them in the environment, so Compose sees
    // Vorna's values for them. Every other name .env defines is then dropped from the environment,
    // so .env's value wins.
    for (std::string_view n : runtimeVariableNames()) dotEnv->erase(std::string(n));
    for (const auto& n : b.environmentNames) dotEnv->erase(n);
    env = withoutComposeDotEnvNames(std::move(env), *dotEnv);
    std::string project = composeProjectName(s.ID);
    auto docker = docker_;
    std::string output;
    // On a failed "up" the project is taken down again, so partly created containers are not left
    // behind. The caller gets the "up" error, joined with the "down" error when that fails too.
    if (auto up = docker->ComposeUp(runCtx, project, file, appRoot, env, output); !up) {
      std::string downOut;
      // A fresh background context is used because runCtx may already be cancelled. The timeout
      // bounds a "down" that hangs.
      auto cleanup = Context::background().withTimeout(opts_.composeCleanupTimeout);
      if (auto down = docker->ComposeDown(cleanup, project, file, appRoot, env, false, downOut); !down)
        return fail(Error(fmt::format("start Docker Compose project: {}; cleanup failed: {}", up.error().message(),
                                      down.error().message())));
      return fail(up.error().wrap("start Docker Compose project"));
    }
    auto h = std::make_shared<RuntimeHandle>();
    h->kind = "docker";
    Context ctx = runCtx;
    // Compose has no single process to wait on, so the run counts as ending only when runCtx is
    // done. It never reports an error.
    h->wait = [ctx]() -> std::optional<Error> {
      ctx.wait();
      return std::nullopt;
    };
    auto stopTimeout = opts_.composeStopTimeout;
    // Each stop runs "down" under its own bounded context. removeVolumes is passed straight
    // through, which adds --volumes to the command.
    h->stop = [docker, project, file, appRoot, env, stopTimeout](bool removeVolumes) -> Status {
      std::string out;
      return docker->ComposeDown(Context::background().withTimeout(stopTimeout), project, file, appRoot, env,
                                 removeVolumes, out);
    };
    return h;
  }
  // Any runtime name other than "docker" and "native" is rejected here, before the native checks.
  if (s.Runtime != "native") return fail(ErrUnsupportedRuntime());

  if (!m.native) return fail("native settings are missing");
  std::string exe = joinPath(appRoot, m.native->executable);
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return fail(pathError("stat", exe).wrap("read native executable"));
  if (!S_ISREG(st.st_mode)) return fail("native executable is not a regular file");
  // An empty working directory or "." means the version directory itself.
  std::string wd = m.native->workingDir.empty() || m.native->workingDir == "." ? appRoot
                                                                              : joinPath(appRoot, m.native->workingDir);
  if (::stat(wd.c_str(), &st) != 0) return fail(pathError("stat", wd).wrap("read native working directory"));
  if (!S_ISDIR(st.st_mode)) return fail("native working directory is not a directory");
  // Only ${...} references to the run-time variables or to bound wizard fields are expanded.
  // Unknown names, unterminated references and field values that contain shell expressions make
  // the start fail.
  auto args = expandRuntimeArguments(m.native->args, vars, &b.fieldVariables);
  if (!args) return fail(args.error());
  if (s.Listen == "socket") {
    std::string sock = SocketPath(s.ID);
    // The path plus its terminating NUL must fit in sun_path. With a 108-byte sun_path, at most
    // 107 bytes are allowed, so a path of exactly 108 bytes is already refused.
    if (sock.size() >= sizeof(sockaddr_un{}.sun_path))
      return fail(fmt::format("application socket path is too long ({} bytes, at most {}); use a shorter data "
                              "directory",
                              sock.size(), sizeof(sockaddr_un{}.sun_path) - 1));
  }
  std::string logPath = joinPath(vars["VORNA_LOG_DIR"], "application.log");
  // Rotation happens before the open, so this run appends to a fresh file once the old one reached
  // the limit.
  rotateLog(logPath, opts_.logRotateBytes);
  // O_NOFOLLOW refuses a symbolic link at the log's path. O_CLOEXEC keeps this descriptor out of
  // other programs this process starts. The 0600 mode only applies when the file is created.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logFd < 0) return fail(pathError("open", logPath).wrap("open application log"));
  ::fchmod(logFd, 0600);
  ProcessLauncher::Spec spec{.program = exe, .args = *args, .env = env, .dir = wd, .output = logFd};
  // The parent's copy of the log descriptor is closed whether or not the launch succeeded.
  auto child = launcher_->launch(spec);
  ::close(logFd);
  if (!child) return fail(child.error().wrap("start native application"));
  auto h = std::make_shared<RuntimeHandle>();
  h->kind = "native";
  h->pid = child->pid;
  pid_t pid = child->pid;
  int pidfd = child->pidfd;
  // One guard object is shared by the wait, stop and kill closures of this handle.
  auto reap = std::make_shared<ChildReapGuard>();
  h->wait = [pid, pidfd, reap]() { return waitChild(pid, pidfd, *reap); };
  // stop ignores the volumes flag and sends SIGTERM. kill sends SIGKILL. Both go through
  // signalGroup with the child's pid.
  h->stop = [pid, reap](bool) { return signalGroup(pid, *reap, SIGTERM); };
  h->kill = [pid, reap]() { return signalGroup(pid, *reap, SIGKILL); };
  return h;
}

// Sends one GET to the application's health path and reports whether it answered in a way that
// counts as ready.
Status Manager::probeRuntime(const State& s) const {
  // A path that is empty or only whitespace is refused before any connection is made.
  if (trimSpace(s.HealthPath).empty()) return fail("application health path is missing");
  http::TransportOptions t;
  t.connectTimeout = opts_.probeDialTimeout;
  // With keep-alive and idle connections turned off, every probe opens a new connection, so a
  // restarted application is never probed over a stale one.
  t.keepAlive = std::chrono::seconds(0);
  t.idleConnTimeout = std::chrono::seconds(0);
  std::string url;
  if (s.Listen == "socket") {
    std::string sock = SocketPath(s.ID);
    struct stat st {};
    // The socket must already exist and be a socket; while the application is still starting, this
    // fails and the caller's next tick tries again.
    if (::stat(sock.c_str(), &st) != 0) return fail(pathError("stat", sock));
    if (!S_ISSOCK(st.st_mode)) return fail("application Socket path is not a Unix Socket");
    t.unixSocket = sock;
    url = fmt::format("http://{}{}", kProbeHost, s.HealthPath);
  } else {
    if (s.Port < 1 || s.Port > 65535) return fail("application port is invalid");
    t.resolve.push_back(http::ResolvePin{kProbeHost, int(s.Port), {"127.0.0.1"}});
    url = fmt::format("http://{}:{}{}", kProbeHost, s.Port, s.HealthPath);
  }
  http::ClientOptions c;
  c.timeout = opts_.probeRequestTimeout;
  c.followRedirects = false;
  // 32 << 10 is 32768 bytes; a longer body is cut at that size instead of failing the probe.
  c.maxBodyBytes = 32 << 10;
  c.truncateBody = true;
  http::Client client(t, c);
  http::ClientRequest req;
  req.url = url;
  auto r = client.send(Context::background(), req);
  if (!r) return fail(r.error());
  // Any 2xx or 3xx answer counts as ready, since redirects are not followed. So do 401 and 403,
  // because the application answered even though it wants credentials. A 404 gives "health check
  // returned HTTP 404".
  if ((r->status >= 200 && r->status <= 399) || r->status == 401 || r->status == 403) return {};
  return fail(fmt::format("health check returned HTTP {}", r->status));
}

}  // namespace vorna::vra
