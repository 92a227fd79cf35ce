/*
 * Tests the manager's start, stop, readiness and port choice for native and Compose runtimes, plus
 * the helper functions they share. Native tests copy the test program VORNA_VRA_TESTAPP in as
 * bin/app; its log is expected to list its environment as "env NAME=value" lines and its arguments
 * as "arg[N]=" lines, and the tests steer it through TESTAPP_* variables added to the base
 * environment. NativeApps lays out the files an install writes under a temporary root and opens a
 * Manager on it. RunEnds records the run-ended hook, and BusyPort keeps a port taken. Compose
 * tests run a shell script in place of docker that records each call.
 */
#include "vra/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/test_process.h"
#include "testing/temp_dir.h"
#include "vra/app_config.h"
#include "vra/manager.h"

namespace vorna::vra {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that an event elsewhere makes true, bounded.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  // The condition is checked before the first sleep, so a condition that already holds returns at
  // once. After that it is polled every 10 ms until the steady clock passes the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct NativeApps {
  TempDir t{"vra-rt"};
  std::string root = t.file("vra");
  ManagerOptions opts;

  NativeApps() {
    // A short readiness tick keeps starts fast in tests. The token and host VORNA_PORT in the base
    // environment let tests check that neither reaches the application.
    opts.readyTick = 20ms;
    opts.readyTimeout = 10s;
    opts.stopGrace = 5s;
    opts.killWait = 2s;
    opts.baseEnvironment = {"PATH=/usr/bin:/bin", "VORNA_GITHUB_TOKEN=hidden-token", "VORNA_PORT=host-value"};
  }

  void install(const std::string& id, const std::string& listen, std::vector<std::string> args = {},
               std::string healthPath = "/health") {
    installManifest({{"schema", 1},
                     {"id", id},
                     {"version", "1.0.0"},
                     {"name", id},
                     {"runtime", "native"},
                     {"web", {{"listen", listen}, {"healthPath", healthPath}}},
                     {"native", {{"executable", "bin/app"}, {"args", args}}}});
  }

  // The test app as bin/app of version 1.0.0, the manifest, and the record
  // an install writes.
  void installManifest(const Json& m) {
    // Files go where the manager reads them: apps/<id>/versions/1.0.0 for the program and
    // manifest, and apps/<id>/state.json for the record built from the parsed manifest.
    std::string id = m["id"];
    std::string ver = joinPath(root, "apps/" + id + "/versions/1.0.0");
    ASSERT_TRUE(mkdirAll(joinPath(ver, "bin")));
    std::filesystem::copy_file(VORNA_VRA_TESTAPP, joinPath(ver, "bin/app"));
    ASSERT_TRUE(writeFile(joinPath(ver, "manifest.json"), m.dump(), 0644));
    auto mf = ParseManifest(m.dump());
    ASSERT_TRUE(mf) << mf.error().message();
    ASSERT_TRUE(writeJSONAtomic(joinPath(root, "apps/" + id + "/state.json"),
                                stateJSON(stateFromManifest(*mf, std::chrono::system_clock::now())), 0600));
  }

  // On failure the error message is reported through EXPECT_TRUE and nullptr is returned.
  std::shared_ptr<Manager> open(std::shared_ptr<DockerRunner> docker = nullptr) {
    auto m = Manager::NewManager(root, std::move(docker), opts);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : nullptr;
  }

  // The relative path starts with "vra" because root is the temporary directory's "vra" entry.
  std::string log(const std::string& id) { return t.read("vra/apps/" + id + "/logs/application.log"); }
};

// The IDs the manager reports as their runs end (what the application proxy
// closes its pooled connections on).
class RunEnds {
 public:
  explicit RunEnds(Manager& m) {
    // The hook captures its own copy of the shared pointer, so it stays valid even if the manager
    // calls it after this object is gone.
    m.onRunEnded([seen = seen_](const std::string& id) {
      std::lock_guard lk(seen->mu);
      seen->ids.push_back(id);
    });
  }
  // The hook may run on the exit watcher just after the stop returned.
  void expectOnce(const std::string& id) {
    // Copies the list under the lock, so the checks never read it while the hook appends.
    auto ids = [&] {
      std::lock_guard lk(seen_->mu);
      return seen_->ids;
    };
    EXPECT_TRUE(eventually([&] { return !ids().empty(); }));
    // Exactly one entry is allowed: a second report of the same run also fails.
    EXPECT_EQ(ids(), std::vector<std::string>{id});
  }

 private:
  struct Seen {
    std::mutex mu;
    std::vector<std::string> ids;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// A socket app sees its socket and base path, an empty VORNA_PORT, and none of the scrubbed host
// values.
TEST(NativeRuntime, SocketAppRunsWithItsEnvironmentAndStops) {
  NativeApps apps;
  // "${VORNA_PORT}" expands to an empty argument because socket apps get an empty VORNA_PORT.
  apps.install("sock-app", "socket", {"--data=${VORNA_DATA_DIR}", "${VORNA_PORT}"});
  auto m = apps.open();
  RunEnds ends(*m);
  auto r = m->Start(Context::background(), "sock-app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, kStatusRunning);
  ASSERT_GT(r->PID, 0);
  std::string log = apps.log("sock-app");
  std::string sock = joinPath(m->Root(), "apps/sock-app/run/app.sock");
  EXPECT_TRUE(contains(log, "env VORNA_BASE_PATH=/apps/sock-app\n"));
  EXPECT_TRUE(contains(log, "env VORNA_PORT=\n"));
  EXPECT_TRUE(contains(log, "env VORNA_SOCKET=" + sock + "\n"));
  EXPECT_FALSE(contains(log, "hidden-token"));
  EXPECT_FALSE(contains(log, "host-value"));
  // An argument that is only a run-time variable stays, even when empty.
  EXPECT_TRUE(contains(log, "arg[2]=\n"));
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(m->LogDir("sock-app"), "application.log").c_str(), &st), 0);
  // The log must be 0600 whatever the process umask is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto target = m->SocketTarget("sock-app");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, sock);

  // Starting a running application changes nothing.
  auto again = m->Start(Context::background(), "sock-app");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PID, r->PID);

  // Passing true marks the stop as manual: StartOnDemand then refuses, and the socket target is
  // gone.
  auto s = m->Stop(Context::background(), "sock-app", true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Status, kStatusStopped);
  EXPECT_TRUE(s->ManualStopped);
  EXPECT_TRUE(platform::testing::processEndsSoon(pid_t(r->PID)));
  ends.expectOnce("sock-app");
  EXPECT_EQ(m->StartOnDemand(Context::background(), "sock-app").error().message(),
            "application was stopped by the user");
  EXPECT_EQ(m->SocketTarget("sock-app").error().message(), "application is not running");
}

TEST(NativeRuntime, HealthCheckThatNeverPassesFailsAtTheDeadline) {
  NativeApps apps;
  // Long enough that a loaded machine has the app answering before the
  // deadline, so the last check's error is the 404, not a refused connection.
  apps.opts.readyTimeout = 2000ms;
  // The test app answers every health request with 404 here, so readiness never passes.
  apps.opts.baseEnvironment.push_back("TESTAPP_STATUS=404");
  apps.install("port-app", "port");
  auto m = apps.open();
  auto r = m->Start(Context::background(), "port-app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "application did not become ready: context deadline exceeded: health check returned HTTP 404");
  auto s = m->Get("port-app");
  EXPECT_EQ(s->Status, kStatusFailed);
  EXPECT_EQ(s->LastError, r.error().message());
  // The chosen port is kept in the state even though the start failed.
  EXPECT_GT(s->Port, 0);
  EXPECT_FALSE(m->hasRuntime("port-app"));
  EXPECT_EQ(m->SocketTarget("port-app").error().message(), "application does not use a Unix Socket");
}

TEST(NativeRuntime, ExitBeforeReadyShowsTheCleanedLogTail) {
  NativeApps apps;
  // The test app exits with status 3 before answering any probe.
  apps.opts.baseEnvironment.push_back("TESTAPP_EXIT=3");
  apps.install("exit-app", "socket", {"--data=${VORNA_DATA_DIR}"});
  auto m = apps.open();
  auto r = m->Start(Context::background(), "exit-app");
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(hasPrefix(msg, "application did not become ready: application process exited before becoming ready: "
                             "exit status 3\napplication log (tail):\n"))
      << msg;
  // The manager's root in the log tail is shown as <VRA_DATA>, and escape sequences and carriage
  // returns are removed.
  EXPECT_TRUE(contains(msg, "env VORNA_DATA_DIR=<VRA_DATA>/data\n")) << msg;
  EXPECT_TRUE(contains(msg, "exiting with 3")) << msg;
  EXPECT_FALSE(contains(msg, "\x1b")) << msg;
  EXPECT_FALSE(contains(msg, "\r")) << msg;
  EXPECT_FALSE(contains(msg, m->Root())) << msg;
  EXPECT_EQ(m->Get("exit-app")->Status, kStatusFailed);
}

TEST(NativeRuntime, KilledFromOutsideIsRecordedAsFailed) {
  NativeApps apps;
  apps.install("kill-app", "socket");
  auto m = apps.open();
  RunEnds ends(*m);
  auto r = m->Start(Context::background(), "kill-app");
  ASSERT_TRUE(r) << r.error().message();
  // The process is killed behind the manager's back: the exit watcher must record a failure, drop
  // the runtime and fire the run-ended hook once.
  ASSERT_EQ(::kill(pid_t(r->PID), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return m->Get("kill-app")->Status == kStatusFailed; }));
  EXPECT_EQ(m->Get("kill-app")->LastError, "application process exited unexpectedly: signal: killed");
  EXPECT_FALSE(m->hasRuntime("kill-app"));
  ends.expectOnce("kill-app");
}

// Polls until the file holds a positive pid. It returns 0 when that never happens within the time
// limit; the caller checks for that.
pid_t readPid(const std::string& path) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(path);
    return bool(in >> pid) && pid > 0;
  });
  return pid;
}

TEST(NativeRuntime, StopKillsAGroupThatIgnoresSigterm) {
  NativeApps apps;
  // With a 300 ms grace and SIGTERM ignored, the stop has to escalate to SIGKILL.
  apps.opts.stopGrace = 300ms;
  std::string childFile = apps.t.file("child.pid");
  apps.opts.baseEnvironment.push_back("TESTAPP_IGNORE_TERM=1");
  // The test app writes the pid of a child it starts to this file, so the test can check that the
  // child ends with the group.
  apps.opts.baseEnvironment.push_back("TESTAPP_CHILD_PID=" + childFile);
  apps.install("stubborn", "socket");
  auto m = apps.open();
  auto r = m->Start(Context::background(), "stubborn");
  ASSERT_TRUE(r) << r.error().message();
  pid_t child = readPid(childFile);
  ASSERT_GT(child, 0);
  auto s = m->Stop(Context::background(), "stubborn", false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Status, kStatusStopped);
  EXPECT_TRUE(platform::testing::processEndsSoon(pid_t(r->PID), 100ms));
  EXPECT_TRUE(platform::testing::processEndsSoon(child, 2000ms));
}

TEST(NativeRuntime, StartWhileATimedOutStopStillRunsIsRefused) {
  NativeApps apps;
  // The stop's deadline (100 ms) is shorter than the grace before SIGKILL (1500 ms). So Stop
  // returns "context deadline exceeded" while the stop work goes on.
  apps.opts.stopTimeout = 100ms;
  apps.opts.stopGrace = 1500ms;
  apps.opts.baseEnvironment.push_back("TESTAPP_IGNORE_TERM=1");
  apps.install("slow-stop", "socket");
  auto m = apps.open();
  auto r = m->Start(Context::background(), "slow-stop");
  ASSERT_TRUE(r) << r.error().message();
  auto s = m->Stop(Context::background(), "slow-stop", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_EQ(m->Get("slow-stop")->Status, kStatusFailed);
  // A start is refused while that stop work still holds the runtime.
  auto again = m->Start(Context::background(), "slow-stop");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrStillStopping));
  EXPECT_EQ(again.error().message(), "application is still stopping");
  ASSERT_TRUE(eventually([&] { return !m->hasRuntime("slow-stop"); }));
  EXPECT_TRUE(platform::testing::processEndsSoon(pid_t(r->PID)));
  // The stop task clears its mark just after it drops the runtime: a start in
  // between is still refused, so the test waits for the first one accepted.
  bool startedAgain = false;
  std::string lastError;
  EXPECT_TRUE(eventually([&] {
    auto later = m->Start(Context::background(), "slow-stop");
    // The assignment yields true, which ends the polling with a successful start.
    if (later) return startedAgain = true;
    lastError = later.error().message();
    // Polling also ends on any other error, leaving startedAgain false and the error in lastError.
    return !later.error().is(kErrStillStopping);
  }));
  EXPECT_TRUE(startedAgain) << lastError;
}

TEST(NativeRuntime, StartEnabledAndCloseLeaveNothingRunning) {
  NativeApps apps;
  apps.install("app-one", "socket");
  apps.install("app-two", "port");
  apps.install("app-off", "socket");
  std::vector<int64_t> pids;
  {
    auto m = apps.open();
    for (const char* id : {"app-one", "app-two"}) ASSERT_TRUE(m->updateState(id, [](State& s) { s.Enabled = true; }));
    // Only the two apps marked Enabled are started; app-off stays stopped.
    m->StartEnabled(Context::background());
    for (const char* id : {"app-one", "app-two"}) {
      EXPECT_EQ(m->Get(id)->Status, kStatusRunning) << id << " " << m->Get(id)->LastError;
      pids.push_back(m->Get(id)->PID);
    }
    EXPECT_EQ(m->Get("app-off")->Status, kStatusStopped);
    m->Close(Context::background().withTimeout(5s));
    for (auto pid : pids) EXPECT_TRUE(platform::testing::processEndsSoon(pid_t(pid), 100ms)) << pid;
    // Close stops the processes but leaves "running" in state.json. A manager opened later on the
    // same root reports the app as stopped.
    EXPECT_TRUE(contains(apps.t.read("vra/apps/app-one/state.json"), "\"status\": \"running\""));
    auto after = m->Start(Context::background(), "app-off");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(kErrManagerClosed));
  }
  auto reopened = apps.open();
  EXPECT_EQ(reopened->Get("app-one")->Status, kStatusStopped);
}

TEST(NativeRuntime, SocketPathTooLong) {
  NativeApps apps;
  // A 100-character directory name pushes the socket path past the size of sun_path.
  apps.root = joinPath(apps.t.path(), std::string(100, 'd'));
  apps.install("sock-app", "socket");
  auto m = apps.open();
  auto r = m->Start(Context::background(), "sock-app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "application socket path is too long (")) << r.error().message();
  EXPECT_TRUE(hasSuffix(r.error().message(), "); use a shorter data directory"));
}

TEST(NativeRuntime, LogIsRotatedAtTheLimit) {
  NativeApps apps;
  // The limit equals the size of the log written below, and a log at the limit is rotated.
  apps.opts.logRotateBytes = 64;
  apps.install("log-app", "socket");
  std::string logs = joinPath(apps.root, "apps/log-app/logs");
  ASSERT_TRUE(mkdirAll(logs));
  ASSERT_TRUE(writeFile(joinPath(logs, "application.log"), std::string(64, 'o'), 0600));
  auto m = apps.open();
  ASSERT_TRUE(m->Start(Context::background(), "log-app"));
  EXPECT_EQ(apps.t.read("vra/apps/log-app/logs/application.log.1"), std::string(64, 'o'));
  EXPECT_FALSE(contains(apps.log("log-app"), "ooo"));
}

// A port application whose port comes from a bound wizard field.
struct PortApps : NativeApps {
  // The manifest binds preferredPort to the wizard field "port" and APP_NICK to the field "nick".
  // The app config holding both fields is written only when portValue is given, and requireName
  // makes "nick" required.
  void installPortApp(const std::string& id, int64_t preferredPort, std::optional<Json> portValue,
                      bool requireName = false) {
    std::string ver = joinPath(root, "apps/" + id + "/versions/1.0.0");
    ASSERT_TRUE(mkdirAll(joinPath(ver, "wizard")));
    Json m = {{"schema", 1},
              {"id", id},
              {"version", "1.0.0"},
              {"name", id},
              {"runtime", "native"},
              {"web", {{"listen", "port"}, {"healthPath", "/health"}, {"preferredPort", preferredPort}}},
              {"native", {{"executable", "bin/app"}}},
              {"wizard",
               {{"install", "wizard/install.json"},
                {"bindings",
                 {{"preferredPort", "${field.port}"}, {"native", {{"env", {{"APP_NICK", "${field.nick}"}}}}}}}}}};
    Json form = {{"steps",
                  {{{"items",
                     {{{"type", "text"}, {"field", "port"}, {"label", "Port"}},
                      {{"type", "text"}, {"field", "nick"}, {"label", "Nick"}, {"required", requireName}}}}}}}};
    ASSERT_TRUE(writeFile(joinPath(ver, "wizard/install.json"), form.dump(), 0644));
    installManifest(m);
    if (portValue) {
      AppConfig c;
      c.fields["port"] = *portValue;
      c.fields["nick"] = "bound-nick";
      ASSERT_TRUE(WriteAppConfig(joinPath(root, "apps/" + id), c));
    }
  }
};

// Holds a TCP port on all IPv4 addresses for the life of the object.
struct BusyPort {
  int fd = -1;
  int64_t port = 0;
  BusyPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address means any IPv4 address and port 0, so the system picks the port.
    // getsockname then reads it back. The port stays 0 if any call fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd); }
};

TEST(RunControl, PortFromTheBoundField) {
  // A port the system picks, used as the valid field value. Nothing holds it here.
  auto free1 = systemChosenPort();
  ASSERT_TRUE(free1);
  BusyPort held;  // the manifest's preferred port stays taken by nobody else
  int64_t manifestPort = held.port;
  struct Case {
    std::optional<Json> value;
    bool fieldWins;
  };
  // A valid port in the field is used. "0", "70000" and "abc" are ignored, and the start falls
  // back to the usual order.
  for (const auto& c : std::vector<Case>{{Json(std::to_string(*free1)), true},
                                         {Json("0"), false},
                                         {Json("70000"), false},
                                         {Json("abc"), false}}) {
    PortApps apps;
    apps.installPortApp("port-app", manifestPort, c.value);
    auto m = apps.open();
    auto r = m->Start(Context::background(), "port-app");
    ASSERT_TRUE(r) << r.error().message();
    if (c.fieldWins) {
      EXPECT_EQ(r->Port, *free1);
    } else {
      // The manifest's port is busy here, so the start falls back to a port
      // the system chose; the field's text was not used.
      EXPECT_NE(r->Port, manifestPort);
      EXPECT_NE(std::to_string(r->Port), c.value->get<std::string>());
    }
    // In every case the state's preferred port stays the manifest's, even when the bound field
    // decided the port for the run.
    EXPECT_EQ(r->PreferredPort, manifestPort);
    EXPECT_TRUE(contains(apps.log("port-app"), "env APP_NICK=bound-nick\n"));
    EXPECT_TRUE(contains(apps.log("port-app"), "env VORNA_PORT=" + std::to_string(r->Port) + "\n"));
    EXPECT_TRUE(contains(apps.log("port-app"), "env VORNA_BASE_PATH=\n"));
    ASSERT_TRUE(m->Stop(Context::background(), "port-app", false));
  }
}

// Follows resolvePort's order: with the preferred port busy, the state's current port is used.
// When that is busy too, the system picks a third port.
TEST(RunControl, PreferredBusyKeepsTheCurrentPort) {
  PortApps apps;
  BusyPort preferred;
  auto current = systemChosenPort();
  ASSERT_TRUE(current);
  apps.installPortApp("port-app", preferred.port, std::nullopt);
  auto m = apps.open();
  ASSERT_TRUE(m->updateState("port-app", [&](State& s) { s.Port = *current; }));
  auto r = m->Start(Context::background(), "port-app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Port, *current);
  ASSERT_TRUE(m->Stop(Context::background(), "port-app", false));
  BusyPort holdCurrent;
  ASSERT_TRUE(m->updateState("port-app", [&](State& s) { s.Port = holdCurrent.port; }));
  auto again = m->Start(Context::background(), "port-app");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Port, preferred.port);
  EXPECT_NE(again->Port, holdCurrent.port);
}

TEST(RunControl, MissingRequiredValues) {
  PortApps apps;
  apps.installPortApp("wait-app", 0, std::nullopt, true);
  auto m = apps.open();
  // Starting from WaitingConfig, the refusal leaves that status alone. Starting from Stopped, the
  // same refusal marks the app Failed with the error as LastError.
  ASSERT_TRUE(m->updateState("wait-app", [](State& s) { s.Status = kStatusWaitingConfig; }));
  auto r = m->Start(Context::background(), "wait-app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrMissingRequiredConfiguration));
  EXPECT_EQ(r.error().message(), "missing required configuration: nick");
  EXPECT_EQ(m->Get("wait-app")->Status, kStatusWaitingConfig);
  ASSERT_TRUE(m->updateState("wait-app", [](State& s) { s.Status = kStatusStopped; }));
  ASSERT_FALSE(m->Start(Context::background(), "wait-app"));
  EXPECT_EQ(m->Get("wait-app")->Status, kStatusFailed);
  EXPECT_EQ(m->Get("wait-app")->LastError, "missing required configuration: nick");
}

TEST(RunControl, ManifestMismatchIconAndRestart) {
  NativeApps apps;
  apps.install("sock-app", "socket");
  auto m = apps.open();
  auto icon = m->IconPath("sock-app");
  ASSERT_FALSE(icon);
  // The manifest names no icon, so this is a not-found error.
  EXPECT_TRUE(icon.error().notFound());
  auto r = m->Start(Context::background(), "sock-app");
  ASSERT_TRUE(r) << r.error().message();
  auto again = m->Restart(Context::background(), "sock-app");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Status, kStatusRunning);
  EXPECT_NE(again->PID, r->PID);
  EXPECT_TRUE(platform::testing::processEndsSoon(pid_t(r->PID)));
  ASSERT_TRUE(m->Stop(Context::background(), "sock-app", false));
  // The state now says "port" while the installed manifest says "socket", so the start is refused
  // and recorded as Failed.
  ASSERT_TRUE(m->updateState("sock-app", [](State& s) { s.Listen = "port"; }));
  auto bad = m->Start(Context::background(), "sock-app");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "installed manifest does not match application state");
  EXPECT_EQ(m->Get("sock-app")->Status, kStatusFailed);
}

TEST(RunControl, CallerGoingAwayStopsTheStart) {
  NativeApps apps;
  // Health checks keep returning 500, so the start is still waiting for readiness when the other
  // thread cancels.
  apps.opts.baseEnvironment.push_back("TESTAPP_STATUS=500");
  apps.install("gone-app", "socket");
  auto m = apps.open();
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // The context is cancelled only once the runtime exists, so the cancel hits the readiness wait
    // and not an earlier step.
    if (eventually([&] { return m->hasRuntime("gone-app"); })) ctx.cancel();
  });
  auto r = m->Start(ctx, "gone-app");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "application did not become ready: context canceled"))
      << r.error().message();
  EXPECT_FALSE(m->hasRuntime("gone-app"));
  EXPECT_EQ(m->Get("gone-app")->Status, kStatusFailed);
}

TEST(RuntimeHelpers, ArgumentExpansion) {
  std::map<std::string, std::string> vars = {{"VORNA_PORT", ""}, {"VORNA_APP_ID", "x"}};
  std::map<std::string, std::string> fields = {{"field.empty", ""}, {"field.name", "v"}, {"field.evil", "$(rm)"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"${field.empty}", "", "$HOME", "a}b"}, {"", "$HOME", "a}b"}, ""},
           {{"--p=${VORNA_PORT}", "${field.name}-${VORNA_APP_ID}"}, {"--p=", "v-x"}, ""},
           {{"ok", "${field.evil}"}, {}, "native argument 2 contains a shell expression"},
           {{"${VORNA_OTHER}"}, {}, "native argument 1 uses unsupported variable VORNA_OTHER"},
           {{"${field.missing}"}, {}, "native argument 1 uses unsupported variable field.missing"},
           {{"${field.name"}, {}, "native argument 1 contains an unterminated variable"},
       }) {
    auto r = expandRuntimeArguments(c.args, vars, &fields);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RuntimeHelpers, EnvironmentMerge) {
  // Base entries named in the list and having a value are dropped and then appended in list order,
  // each name once: "VORNA_PORT=9" becomes "VORNA_PORT=" and "X=y" follows. BOUND has no value, so
  // "BOUND=host" stays, and "B" without "=" is kept.
  auto env = mergeEnvironment({"A=1", "VORNA_PORT=9", "B", "BOUND=host"}, {{"VORNA_PORT", ""}, {"X", "y"}},
                              {"VORNA_PORT", "BOUND", "X", "X"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B", "BOUND=host", "VORNA_PORT=", "X=y"}));
}

TEST(RuntimeHelpers, LogCleaning) {
  std::string text = "\x1b[31mred\x1b[0m\r\nline\rnext\x1b]0;title\a /data/root/x \x01\xff\xef\xbf\xbd";
  // Colour and title sequences are removed, "\r\n" and a lone "\r" become "\n", and the root is
  // replaced by <VRA_DATA>. The control byte and the invalid byte 0xff are dropped; a valid U+FFFD
  // stays.
  EXPECT_EQ(sanitizeApplicationLog(text, {"/data/root"}), "red\nline\nnext <VRA_DATA>/x \xef\xbf\xbd");
  std::string many;
  for (int i = 0; i < 20; i++) many += "l" + std::to_string(i) + "\n";
  // Of 20 lines only the last 12 remain, so the text starts at "l8".
  EXPECT_TRUE(hasPrefix(sanitizeApplicationLog(many, {}), "l8\n"));
  // Long text is cut to 4000 bytes.
  EXPECT_EQ(sanitizeApplicationLog(std::string(5000, 'x'), {}).size(), 4000u);
}

TEST(RuntimeHelpers, PortsAndNames) {
  auto p = systemChosenPort();
  ASSERT_TRUE(p);
  EXPECT_TRUE(portAvailable(*p));
  // Port 0 and ports above 65535 are never reported free.
  EXPECT_FALSE(portAvailable(0));
  EXPECT_FALSE(portAvailable(70000));
  // The project name is "vra-" plus the ID with dots turned into hyphens.
  EXPECT_EQ(composeProjectName("my.app.x"), "vra-my-app-x");
  EXPECT_EQ(goDuration(std::chrono::minutes(10)), "10m0s");
  EXPECT_EQ(goDuration(15s), "15s");
  EXPECT_EQ(goDuration(1500ms), "1.5s");
  EXPECT_FALSE(hostArchitecture().empty());
}

// ---- Compose through a fake docker on disk ----

struct FakeDocker {
  TempDir t{"vra-docker"};
  std::string script = t.file("docker");
  std::string calls = t.file("calls");
  FakeDocker() {
    // The script appends the working directory and its arguments to the calls file. "up" fails
    // with "no such image" when fail-up exists, and "down" sleeps 30 seconds when hang-down
    // exists; everything else succeeds.
    std::string body = "#!/bin/sh\n"
                       "echo \"$PWD|$*\" >> " + calls + "\n"
                       "case \"$*\" in *' up '*) if [ -e " + t.file("fail-up") +
                       " ]; then echo 'no such image'; exit 1; fi;; esac\n"
                       "case \"$*\" in *' down '*) if [ -e " + t.file("hang-down") +
                       " ]; then exec sleep 30; fi;; esac\n"
                       "exit 0\n";
    EXPECT_TRUE(writeFile(script, body, 0755));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Version checks the runner may make are left out, so only up and down calls are counted.
    for (auto& l : split(t.read("calls"), "\n"))
      if (!l.empty() && !contains(l, "compose version")) out.push_back(l);
    return out;
  }
};

TEST(ComposeRuntime, UpStopAndFailedUpWithFakeDocker) {
  FakeDocker fake;
  NativeApps apps;
  std::string id = "my.app";
  std::string ver = joinPath(apps.root, "apps/" + id + "/versions/1.0.0");
  ASSERT_TRUE(mkdirAll(ver));
  ASSERT_TRUE(writeFile(joinPath(ver, "docker-compose.yml"), "services:\n  web:\n    image: x\n", 0600));
  Json mj = {{"schema", 1},
             {"id", id},
             {"version", "1.0.0"},
             {"name", "Compose"},
             {"runtime", "docker"},
             {"web", {{"listen", "port"}}},
             {"docker", {{"compose", "docker-compose.yml"}}}};
  ASSERT_TRUE(writeFile(joinPath(ver, "manifest.json"), mj.dump(), 0644));
  auto mf = ParseManifest(mj.dump());
  ASSERT_TRUE(mf) << mf.error().message();
  ASSERT_TRUE(writeJSONAtomic(joinPath(apps.root, "apps/" + id + "/state.json"),
                              stateJSON(stateFromManifest(*mf, std::chrono::system_clock::now())), 0600));
  auto runner = std::make_shared<ExecDockerRunner>();
  runner->Binary = fake.script;
  // The standalone Compose binary points at a file that does not exist, and the recorded calls use
  // the "compose" subcommand of the script.
  runner->StandaloneCompose = fake.t.file("no-standalone");
  apps.opts.readyTimeout = 500ms;
  auto m = apps.open(runner);
  // Nothing answers on the chosen port: the start fails at its deadline and
  // the project is taken down again.
  auto r = m->Start(Context::background(), id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "application did not become ready: context deadline exceeded: "))
      << r.error().message();
  std::string file = joinPath(ver, "docker-compose.yml");
  auto lines = fake.lines();
  // The first start records an "up" and then the "down" that follows the readiness timeout, both
  // run in the version directory.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ver + "|compose -p vra-my-app -f " + file + " up -d --remove-orphans");
  EXPECT_EQ(lines[1], ver + "|compose -p vra-my-app -f " + file + " down --remove-orphans");

  ASSERT_TRUE(writeFile(fake.t.file("fail-up"), "", 0644));
  auto failed = m->Start(Context::background(), id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "start Docker Compose project: run " + fake.script + ": exit status 1: no such image");
  lines = fake.lines();
  // A failed "up" is followed by a cleanup "down", making four calls in all.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(hasSuffix(lines[3], " down --remove-orphans"));

  std::string out;
  // Passing true for removeVolumes adds --volumes to "down".
  ASSERT_TRUE(runner->ComposeDown(Context::background(), "vra-my-app", file, ver, {"PATH=/usr/bin:/bin"}, true, out));
  EXPECT_TRUE(hasSuffix(fake.lines().back(), " down --remove-orphans --volumes"));
}

TEST(ComposeRuntime, CleanupDownThatHangsIsBounded) {
  FakeDocker fake;
  ASSERT_TRUE(writeFile(fake.t.file("fail-up"), "", 0644));
  ASSERT_TRUE(writeFile(fake.t.file("hang-down"), "", 0644));
  NativeApps apps;
  // The cleanup "down" hangs, and the 300 ms bound cuts it off, so the error joins the "up"
  // failure with the cleanup failure.
  apps.opts.composeCleanupTimeout = 300ms;
  std::string ver = joinPath(apps.root, "apps/hang-app/versions/1.0.0");
  ASSERT_TRUE(mkdirAll(ver));
  ASSERT_TRUE(writeFile(joinPath(ver, "compose.yml"), "services: {}\n", 0600));
  Json mj = {{"schema", 1},
             {"id", "hang-app"},
             {"version", "1.0.0"},
             {"name", "Hang"},
             {"runtime", "docker"},
             {"web", {{"listen", "port"}}},
             {"docker", {{"compose", "compose.yml"}}}};
  ASSERT_TRUE(writeFile(joinPath(ver, "manifest.json"), mj.dump(), 0644));
  ASSERT_TRUE(writeJSONAtomic(joinPath(apps.root, "apps/hang-app/state.json"),
                              stateJSON(stateFromManifest(*ParseManifest(mj.dump()), std::chrono::system_clock::now())),
                              0600));
  auto runner = std::make_shared<ExecDockerRunner>();
  runner->Binary = fake.script;
  runner->StandaloneCompose = fake.t.file("no-standalone");
  auto m = apps.open(runner);
  auto r = m->Start(Context::background(), "hang-app");
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "start Docker Compose project: run " + fake.script +
                                                 ": exit status 1: no such image; cleanup failed: run " + fake.script))
      << r.error().message();
  EXPECT_EQ(m->Get("hang-app")->Status, kStatusFailed);
}

}  // namespace
}  // namespace vorna::vra
