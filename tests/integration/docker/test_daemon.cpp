/*
 * Starts one Docker engine for the whole test executable and gives tests ways to drive it. A
 * global gtest environment calls start() once before any test and stop() after all of them.
 * start() forks `unshare --net dockerd` with its roots, pid file, config and socket in a fresh
 * /tmp folder, then polls the socket until /version answers. It can then join the daemon's network
 * namespace and raise its loopback, and finally imports a busybox-only image from a tar stream
 * piped into `docker import`. Each failure path records a reason through fail() and leaves ready()
 * false, so fixtures skip instead of failing.
 */
#include "test_daemon.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "docker/engine_client.h"
#include "docker/records.h"
#include "docker/service.h"
#include "testing/response_recorder.h"

extern char** environ;

namespace vorna::docker::it {

namespace fs = std::filesystem;

namespace {

// Splits PATH on ':' and appends `extra`, then returns the first directory holding an executable
// `name`; returns an empty string when none does.
std::string findProgram(const std::string& name, const std::vector<std::string>& extra = {}) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  std::vector<std::string> dirs;
  size_t start = 0;
  // `<=` keeps the segment after the last colon: for "/a:/b" the first pass pushes "/a" and sets
  // start to 3; the second finds no colon, pushes "/b" and sets start to 6, which ends the loop.
  // An empty PATH pushes nothing.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Empty segments (a leading, doubled or trailing colon) are dropped rather than read as the
    // current folder.
    if (end > start) dirs.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& e : extra) dirs.push_back(e);
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

// Returns status -1 and empty output when a pipe or the fork fails. The child reads stdin from
// `in` and sends stdout and stderr into the same `out` pipe. `env` is added on top of the
// inherited environment, execvp searches PATH, and exit code 127 means exec failed.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input) {
  CommandResult res;
  int out[2], in[2];
  // O_CLOEXEC keeps the original pipe ends out of the exec'd program; the dup2 copies on 0, 1 and
  // 2 do not carry the flag, so they survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return res;
  pid_t pid = ::fork();
  if (pid < 0) return res;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // setenv runs after fork, so only the child's environment changes.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // Stdin is fed from a separate thread while this thread reads output. A child that writes a lot
  // before it drains its stdin therefore cannot deadlock against a full pipe. Closing in[1] gives
  // the child EOF, and with empty input that happens at once.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(in[1]);
  });
  // Reading stops at EOF, which comes only when every process holding the write end of `out` has
  // closed it. That includes any descendant the child started.
  char buf[8192];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) res.output.append(buf, size_t(n));
  ::close(out[0]);
  // The writer captures locals by reference and a joinable std::thread must not be destroyed, so
  // it is joined before returning.
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal also reports -1, the same as one that could not run.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

// Records why engine tests are skipped and marks the daemon not ready; returns false so boolean
// callers can return it directly.
bool TestDaemon::fail(std::string reason) {
  reason_ = std::move(reason);
  ready_ = false;
  return false;
}

// DOCKER_HOST points the CLI at this daemon's socket instead of the host's default engine.
CommandResult TestDaemon::docker(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, {{"DOCKER_HOST", dockerHost()}}, input);
}

void TestDaemon::start() {
  // Root is needed both to run dockerd and to create a network namespace with unshare.
  if (::geteuid() != 0) {
    fail("dockerd needs root");
    return;
  }
  // The extra folders cover sbin paths that are often missing from PATH.
  std::string dockerd = findProgram("dockerd", {"/usr/sbin", "/sbin"});
  std::string unshare = findProgram("unshare", {"/usr/bin", "/bin"});
  std::string busybox = findProgram("busybox", {"/bin", "/usr/bin"});
  if (dockerd.empty() || unshare.empty() || findProgram("docker").empty() || busybox.empty()) {
    fail("dockerd, docker, unshare or busybox is not installed");
    return;
  }
  // mkdtemp rewrites the XXXXXX in place, so `tmpl` then holds the created path.
  char tmpl[] = "/tmp/vorna-dockerd-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    fail("no temporary folder");
    return;
  }
  dir_ = tmpl;
  socket_ = dir_ + "/docker.sock";
  {
    // If daemon.json cannot be opened nothing is reported here; the file is simply absent.
    FILE* f = fopen((dir_ + "/daemon.json").c_str(), "w");
    if (f) {
      fputs(daemonOptions().config.c_str(), f);
      fclose(f);
    }
  }
  // Without --fork, unshare runs dockerd in its own process, so the forked pid is dockerd's and
  // /proc/<pid>/ns/net is the new namespace. No bridge and no iptables rules are set up inside it,
  // and --shutdown-timeout=1 bounds how long dockerd waits on containers when stopping.
  std::vector<std::string> argv = {unshare,
                                   "--net",
                                   dockerd,
                                   "--config-file=" + dir_ + "/daemon.json",
                                   "--bridge=none",
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--shutdown-timeout=1",
                                   "--data-root=" + dir_ + "/data",
                                   "--exec-root=" + dir_ + "/exec",
                                   "--pidfile=" + dir_ + "/dockerd.pid",
                                   "--host=unix://" + socket_};
  // The child logs to dockerd.log and calls setsid, so it leaves the test's process group and
  // terminal signals sent to that group do not reach it.
  pid_ = ::fork();
  if (pid_ < 0) {
    fail("fork failed");
    return;
  }
  if (pid_ == 0) {
    int log = ::open((dir_ + "/dockerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::setsid();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Up to 60 s for the engine to answer.
  EngineClient client(socket_, EngineClient::Kind::kShort);
  bool up = false;
  // 600 polls with a 100 ms sleep give at least 60 s. A child reaped here has died, so pid_ is
  // cleared before fail() and the folder is kept, leaving its log readable.
  for (int i = 0; i < 600 && !up; i++) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      fail("dockerd exited at start (see its log in " + dir_ + ")");
      return;
    }
    // The socket file is checked before the request so that no connection is tried before dockerd
    // has created it.
    up = ::access(socket_.c_str(), F_OK) == 0 && client.request(Context::background(), "GET", "/version").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // stop() kills dockerd and removes the folder; fail() then sets the reason, because stop() only
  // clears ready_.
  if (!up) {
    stop();
    fail("dockerd did not answer within 60 s");
    return;
  }
  // setns moves the calling thread into dockerd's namespace; threads it starts afterwards inherit
  // it, so servers and clients opened later share the daemon's 127.0.0.1.
  if (daemonOptions().joinNetwork) {
    int ns = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    bool joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    // A new network namespace starts with its loopback down.
    int sock = joined ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays NUL-terminated.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that OR-ing IFF_UP keeps them; setting IFF_UP alone
    // would clear the rest.
    bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    if (sock >= 0) ::close(sock);
    if (!joined || !up) {
      stop();
      fail("could not join the daemon's network namespace");
      return;
    }
  }
  // The test image: the static busybox and a few of its names.
  fs::path root = fs::path(dir_) / "rootfs";
  std::error_code ec;
  fs::create_directories(root / "bin", ec);
  fs::copy_file(busybox, root / "bin" / "busybox", ec);
  for (const char* name : {"sh", "sleep", "echo", "seq", "head", "tr", "printf", "true", "cat", "ls"})
    fs::create_symlink("busybox", root / "bin" / name, ec);
  // The archive bytes come back as `output` and are passed as stdin to `docker import -`.
  auto tar = runCommand({"tar", "-C", root.string(), "-c", "."});
  if (tar.status != 0) {
    stop();
    fail("tar failed: " + tar.output);
    return;
  }
  // Its default command ends at once on SIGTERM, so stopping it never waits
  // for the engine's kill time-out.
  auto imported = docker({"import", "--change",
                          R"(CMD ["/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"])", "-", kImage},
                         tar.output);
  if (imported.status != 0) {
    stop();
    fail("docker import failed: " + imported.output);
    return;
  }
  // ready_ becomes true only after every step above has succeeded.
  ready_ = true;
}

// Force-removes every container together with its volumes, then sends SIGTERM. It polls up to 300
// times at 100 ms (30 s) before falling back to SIGKILL and a blocking wait. With pid_ already -1
// it only removes the folder.
void TestDaemon::stop() {
  if (pid_ > 0) {
    // Containers first, so the engine has nothing to wait for.
    EngineClient client(socket_, EngineClient::Kind::kAction);
    // If the engine cannot list its containers, removal is skipped and shutdown goes straight to
    // SIGTERM.
    if (auto list = listContainers(Context::background().withTimeout(std::chrono::seconds(10)), client)) {
      for (const auto& c : *list)
        (void)client.request(Context::background().withTimeout(std::chrono::seconds(20)), "DELETE",
                             "/containers/" + c.ID + "?force=1&v=1");
    }
    ::kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; i++) {
      int status = 0;
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; dir_ is not cleared, so a
    // second call simply tries again.
    fs::remove_all(dir_, ec);
  }
  ready_ = false;
}

// A function-local static exists before first use, so test files can set options from their own
// static initialisers, whatever the order between files. The environment reads them later in
// SetUp.
DaemonOptions& daemonOptions() {
  static DaemonOptions o;
  return o;
}

TestDaemon& daemon() {
  static TestDaemon d;
  return d;
}

namespace {

// A failed start does not fail the run: the reason is printed once and each fixture skips on its
// own.
class DaemonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    daemon().start();
    if (!daemon().ready()) std::printf("docker engine tests skipped: %s\n", daemon().skipReason().c_str());
  }
  void TearDown() override { daemon().stop(); }
};

// Registered during static initialisation, before main; gtest takes ownership of the environment
// object.
[[maybe_unused]] const auto* kEnv = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

}  // namespace

// Dispatches straight to the service's Docker handler. The 11 characters dropped are
// "/@admin/api", so "/docker/updates/check" reaches the router unchanged. A reply body that is not
// JSON leaves `body` at its default while keeping the status.
Reply callRoute(Service& service, const std::string& method, const std::string& target, std::string body) {
  auto req = ::vorna::testing::makeRequest(method, "/@admin/api" + target, {{"Content-Type", "application/json"}}, std::move(body));
  ::vorna::testing::ResponseRecorder rec;
  service.handleDockerAPI(rec, req, req.url.path.substr(11));
  Reply r;
  r.status = rec.code;
  if (auto j = parseJSON(rec.body)) r.body = std::move(*j);
  return r;
}

}  // namespace vorna::docker::it

// InitGoogleTest removes gtest's own flags; RUN_ALL_TESTS runs the environment's SetUp before the
// first test and its TearDown after the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
