/*
 * Tests the desktop launcher in two layers: the small helpers (sidecar flag, data-directory
 * canonicalisation, lock names, isolation rules, session decoding, admin base path, probing), then
 * the whole launch sequence through runDesktopApplication. The sequence tests use LauncherDeps
 * filled with fakes. Each fake appends a step name to steps_, so a test can assert which steps ran
 * and in what order. Locks are real named lock files in a private temporary directory, so a test
 * can hold a lock itself to stand in for another instance. FakeProbe answers session requests from
 * a URL map, and FakeDesktopPlatform records message boxes and opened URLs.
 */
#include "app/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "app/desktop_ui.h"
#include "base/file.h"
#include "base/log.h"
#include "core/store.h"
#include "testing/loopback_server.h"
#include "platform/fake_desktop_platform.h"
#include "testing/temp_dir.h"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using platform::FakeDesktopPlatform;

// A complete session reply. The extra fields (code, desktop, protocol) must be ignored by
// decoding.
const std::string kSessionBody =
    R"({"code":0,"data":{"desktop":true,"logged_in":false,"need_setup":true,"product":"vorna","protocol":1}})";


// ---- small pieces ----

TEST(SidecarGuard, OnlyATrimmedOneCounts) {
  // A null value means the variable is unset rather than empty.
  struct Case {
    const char* value;
    bool want;
  };
  // Surrounding blanks are trimmed, but "11", "1 1", "true" and "0" are not "1" and do not count.
  const Case cases[] = {{"1", true}, {" 1 ", true}, {"\t1\n", true}, {"", false}, {"0", false},
                        {"true", false}, {"11", false}, {"1 1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // The variable is overwritten on each pass, so earlier cases cannot leak into later ones.
    if (c.value) {
      ::setenv("VORNA_SIDECAR_GUARD", c.value, 1);
    } else {
      ::unsetenv("VORNA_SIDECAR_GUARD");
    }
    // The failure message shows which value was tested, printing "(unset)" for the null case.
    EXPECT_EQ(isSidecarGuardProcess(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VORNA_SIDECAR_GUARD");
}

// One directory must map to exactly one canonical path and one lock name, whatever spelling
// reaches it.
TEST(CanonicalDataDir, OneDirectoryOneName) {
  TempDir t;
  std::string d = t.path() + "/Data";
  // The first call creates the missing directory as a side effect.
  auto canon = canonicalDesktopDataDir(d);
  ASSERT_TRUE(canon) << canon.error().message();
  EXPECT_TRUE(isDir(d)) << "a missing directory is created";
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  // Only the permission bits are compared, against the 0755 the function creates with.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string link = t.path() + "/link";
  ASSERT_EQ(::symlink(d.c_str(), link.c_str()), 0);
  // Trailing slashes, doubled slashes, ".", a ".." detour and a symbolic link all resolve to the
  // same canonical form.
  for (std::string form : {d, d + "/", d + "//", d + "/.", t.path() + "/x/../Data", link, link + "/"}) {
    auto c = canonicalDesktopDataDir(form);
    ASSERT_TRUE(c) << form;
    EXPECT_EQ(*c, *canon) << form;
    // Equal canonical paths must also give equal lock names; that is what makes the profile lock
    // shared.
    EXPECT_EQ(desktopProfileMutexName(*c), desktopProfileMutexName(*canon)) << form;
  }
  // Paths are case-sensitive: another spelling is another directory.
  auto lower = canonicalDesktopDataDir(t.path() + "/data");
  // The lowercase spelling creates a second directory, and it must get its own name and lock.
  ASSERT_TRUE(lower);
  EXPECT_NE(*lower, *canon);
  EXPECT_NE(desktopProfileMutexName(*lower), desktopProfileMutexName(*canon));
}

// The working directory is restored before any assertion, so a failing assertion cannot leave the
// process inside the temporary directory.
TEST(CanonicalDataDir, RelativePathResolvesAgainstTheWorkingDirectory) {
  TempDir t;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  auto rel = canonicalDesktopDataDir("data");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(rel);
  auto abs = canonicalDesktopDataDir(t.path() + "/data");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*rel, *abs);
}

// A path below a regular file cannot be created, so the error comes from the mkdirAll step with
// its "create desktop data directory" prefix.
TEST(CanonicalDataDir, UncreatableDirectoryFails) {
  TempDir t;
  std::string file = t.path() + "/file";
  ASSERT_TRUE(writeFile(file, "x", 0644));
  auto c = canonicalDesktopDataDir(file + "/data");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("create desktop data directory: ")) << c.error().message();
}

// Pins the exact names for two fixed inputs. A build that derived a different name for the same
// directory would not see another build's lock.
TEST(ProfileMutexName, FirstSixteenBytesOfTheDigest) {
  EXPECT_EQ(desktopProfileMutexName("c:\\apps\\data"), "VornaDesktopProfile_b3d2ebe3705bd3c431dd056be5ad0732");
  EXPECT_EQ(desktopProfileMutexName("/srv/vorna/data"), "VornaDesktopProfile_03522e0dfc97f9d79554a8cce16ed868");
}

// A lock held under the canonical name must be reported as already existing when requested through
// every other spelling of the directory.
TEST(ProfileLock, SameDirectoryThroughAnyFormIsOneLock) {
  TempDir t;
  std::string locks = t.path() + "/locks";
  ASSERT_TRUE(platform::ensurePrivateDirectory(locks));
  std::string d = t.path() + "/D";
  auto c1 = canonicalDesktopDataDir(d);
  ASSERT_TRUE(c1);
  auto held = platform::acquireNamedLock(locks, desktopProfileMutexName(*c1));
  ASSERT_TRUE(held && held->lock);
  std::string link = t.path() + "/L";
  ASSERT_EQ(::symlink(d.c_str(), link.c_str()), 0);
  for (std::string form : {d, d + "/", link}) {
    auto c = canonicalDesktopDataDir(form);
    ASSERT_TRUE(c);
    auto again = platform::acquireNamedLock(locks, desktopProfileMutexName(*c));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->alreadyExists) << form;
  }
}

// Each case holds isolation, explicit address, explicit port, runtime availability and the
// expected message; an empty want means no error.
TEST(IsolationConfig, Rules) {
  struct Case {
    bool isolation, addr, port, runtime;
    std::string want;  // "" = ok
  };
  const std::string noAddr = "Vorna desktop isolation: use -port or -addr with -desktop-isolation";
  const std::string noRuntime = "Vorna desktop isolation: Microsoft Edge WebView2 Runtime is required";
  // With isolation off, every other flag is irrelevant. Without any explicit address, the address
  // message wins even when a runtime exists. For example, {true, false, true, false} passes the
  // address check through the port and then fails on the runtime.
  const Case cases[] = {
      {false, false, false, false, ""}, {true, false, false, true, noAddr}, {true, false, false, false, noAddr},
      {true, false, true, false, noRuntime}, {true, true, false, false, noRuntime}, {true, false, true, true, ""},
      {true, true, true, true, ""},
  };
  for (const auto& c : cases) {
    ApplicationConfig cfg;
    cfg.DesktopIsolation = c.isolation;
    cfg.AddrExplicit = c.addr;
    cfg.PortExplicit = c.port;
    auto st = validateDesktopIsolationConfig(c.runtime, cfg);
    // A passing status is compared as the empty string, so a single comparison covers both
    // outcomes.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want)
        << c.isolation << c.addr << c.port << c.runtime;
  }
}

// Only a well-formed Vorna reply yields a session. Every other body, including another program's
// reply on the same port, yields nullopt.
TEST(DecodeDesktopSession, OnlyVornasReplyCounts) {
  struct Case {
    std::string body;
    bool ok;
    bool needSetup = false, loggedIn = false;
  };
  const Case cases[] = {
      {kSessionBody, true, true, false},
      {R"({"data":{"need_setup":false,"logged_in":true,"product":"vorna"}})", true, false, true},
      {R"({"DATA":{"Need_Setup":false,"LOGGED_IN":false,"Product":"vorna"}})", true, false, false},
      {R"({"data":{"need_setup":true,"product":"vorna"}})", false},                    // no logged_in
      {R"({"data":{"logged_in":true,"product":"vorna"}})", false},                     // no need_setup
      {R"({"data":{"need_setup":null,"logged_in":true,"product":"vorna"}})", false},   // null is absent
      {R"({"data":{"need_setup":"yes","logged_in":true,"product":"vorna"}})", false},  // wrong type
      {R"({"data":{"need_setup":true,"logged_in":true}})", false},                     // another program
      {R"({"data":{"need_setup":true,"logged_in":true,"product":"other"}})", false},
      {R"({"data":{"need_setup":true,"logged_in":true,"product":1}})", false},
      {R"({"data":null})", false},
      {R"({"data":[]})", false},
      {R"({})", false},
      {R"([])", false},
      {"", false},
      {"<html>hello</html>", false},
      {kSessionBody.substr(0, kSessionBody.size() - 1), false},  // truncated
      {kSessionBody + " {}", false},                              // trailing data
  };
  for (const auto& c : cases) {
    auto s = decodeDesktopSession(c.body);
    ASSERT_EQ(bool(s), c.ok) << c.body;
    if (s) {
      EXPECT_EQ(s->needSetup, c.needSetup) << c.body;
      EXPECT_EQ(s->loggedIn, c.loggedIn) << c.body;
    }
  }
}

// The admin base path comes from config.json when it normalises to a valid path; every other case
// falls back to "/@admin".
TEST(ConfiguredAdminBasePath, FromConfigJsonOrDefault) {
  TempDir t;
  std::string cfgPath = joinPath(t.path(), "config.json");
  // Blank or whitespace-only data directories return the default without reading any file.
  EXPECT_EQ(desktopConfiguredAdminBasePath(""), "/@admin");
  EXPECT_EQ(desktopConfiguredAdminBasePath("   "), "/@admin");
  EXPECT_EQ(desktopConfiguredAdminBasePath(t.path()), "/@admin") << "missing file";

  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"admin_base_path":"/manage"})", "/manage"},
      {R"({"backends":[],"admin_base_path":"  /console/v2/ "})", "/console/v2"},
      {R"({"Admin_Base_Path":"/manage"})", "/manage"},
      {R"({"admin_base_path":""})", "/@admin"},
      {R"({"admin_base_path":"/ab"})", "/@admin"},         // too short
      {R"({"admin_base_path":"/@share/xy"})", "/@admin"},  // system entry
      {R"({"admin_base_path":42})", "/@admin"},
      {R"({"admin_base_path":null})", "/@admin"},
      {R"({"admin_base_path":"/manage")", "/@admin"},  // not JSON
      {R"(["/manage"])", "/@admin"},
      {"", "/@admin"},
  };
  for (const auto& c : cases) {
    // The same config.json is rewritten for each case, so each result depends on that content
    // alone.
    ASSERT_TRUE(writeFile(cfgPath, c.content, 0644));
    EXPECT_EQ(desktopConfiguredAdminBasePath(t.path()), c.want) << c.content;
  }

  fs::remove(cfgPath);
  // A directory in place of config.json makes the read fail, which again gives the default.
  fs::create_directory(cfgPath);  // unreadable as a file
  EXPECT_EQ(desktopConfiguredAdminBasePath(t.path()), "/@admin");
}

// ---- the probe ----

class FakeProbe : public DesktopProbeClient {
 public:
  // Records every request, then fails the first failFirst calls regardless of URL. After that it
  // answers only exact URL matches and fails everything else, as a closed port would.
  Result<ProbeResponse> get(const std::string& url, const std::string& caFile) override {
    std::lock_guard lk(mu);
    asked.emplace_back(url, caFile);
    if (int(asked.size()) <= failFirst) return fail("connection refused");
    auto it = answers.find(url);
    if (it == answers.end()) return fail("connection refused");
    return it->second;
  }
  // Guards asked and answers while get runs.
  std::mutex mu;
  std::map<std::string, ProbeResponse> answers;
  std::vector<std::pair<std::string, std::string>> asked;
  // Counts calls, not URLs: failFirst = 2 covers both schemes of one probe round.
  int failFirst = 0;
};

// Neither explicit flag is set, so probing is allowed; the listen address is the default desktop
// address.
ApplicationConfig probeConfig(const std::string& dataDir, const std::string& scheme = "http") {
  ApplicationConfig c;
  c.Scheme = scheme;
  c.DataDir = dataDir;
  c.ListenAddr = "127.0.0.1:19188";
  return c;
}

// Either explicit flag alone ends the search before any request is made.
TEST(FindExistingDesktopService, ExplicitAddressNeverProbes) {
  FakeProbe probe;
  auto c = probeConfig("/nonexistent");
  c.PortExplicit = true;
  EXPECT_FALSE(findExistingDesktopService(c, probe));
  c.PortExplicit = false;
  c.AddrExplicit = true;
  EXPECT_FALSE(findExistingDesktopService(c, probe));
  // asked stays empty because neither call reached the client.
  EXPECT_TRUE(probe.asked.empty());
}

// With no answers, both schemes are tried in turn. The configured scheme goes first, and only the
// https attempt carries a CA file.
TEST(FindExistingDesktopService, ConfiguredSchemeFirstThenTheOther) {
  TempDir t;
  FakeProbe probe;
  EXPECT_FALSE(findExistingDesktopService(probeConfig(t.path(), "http"), probe));
  ASSERT_EQ(probe.asked.size(), 2u);
  EXPECT_EQ(probe.asked[0].first, "http://127.0.0.1:19188/@admin/api/session");
  EXPECT_EQ(probe.asked[0].second, "");
  EXPECT_EQ(probe.asked[1].first, "https://127.0.0.1:19188/@admin/api/session");
  // The CA path is derived from the data directory, so the probe trusts only this directory's
  // certificate.
  EXPECT_EQ(probe.asked[1].second, t.path() + "/tls/cert.pem") << "only the data directory's own certificate";

  probe.asked.clear();
  EXPECT_FALSE(findExistingDesktopService(probeConfig(t.path(), "https"), probe));
  ASSERT_EQ(probe.asked.size(), 2u);
  EXPECT_EQ(probe.asked[0].first, "https://127.0.0.1:19188/@admin/api/session");
  EXPECT_EQ(probe.asked[1].first, "http://127.0.0.1:19188/@admin/api/session");
}

// Only the https URL answers, so the http attempt fails and the loop continues. The result is the
// root with the configured base, without "/api/session".
TEST(FindExistingDesktopService, FoundWithTheConfiguredBasePath) {
  TempDir t;
  ASSERT_TRUE(writeFile(joinPath(t.path(), "config.json"), R"({"admin_base_path":"/manage"})", 0644));
  FakeProbe probe;
  probe.answers["https://127.0.0.1:19188/manage/api/session"] = {200, kSessionBody};
  auto url = findExistingDesktopService(probeConfig(t.path()), probe);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://127.0.0.1:19188/manage");
}

// Each case is a reply the loop must pass over (wrong status, missing boolean, non-JSON), so both
// schemes are asked and nothing is found.
TEST(FindExistingDesktopService, AnythingButVornasOkReplyIsNotAnInstance) {
  TempDir t;
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, R"({"data":{"need_setup":true}})"},
      {200, R"({"data":{"need_setup":true,"logged_in":false}})"},
      {404, kSessionBody},
      {500, kSessionBody},
      {200, "not json"},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.answers["http://127.0.0.1:19188/@admin/api/session"] = {c.status, c.body};
    EXPECT_FALSE(findExistingDesktopService(probeConfig(t.path()), probe)) << c.status << " " << c.body;
    EXPECT_EQ(probe.asked.size(), 2u);
  }
}

// Uses the real HTTP probe client against a local server: status and body are returned as sent,
// and a redirect is returned as-is, not followed.
TEST(DesktopProbeClient, ReadsStatusAndBodyOverLoopback) {
  vorna::testing::LoopbackServer server([](const vorna::testing::TestRequest& r) {
    if (r.target == "/@admin/api/session") return vorna::testing::rawResponse(200, kSessionBody);
    return vorna::testing::rawResponse(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}});
  });
  auto client = newDesktopProbeClient();
  auto resp = client->get(server.url("/@admin/api/session"), "");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, kSessionBody);

  resp = client->get(server.url("/moved"), "");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302) << "redirects are not followed away from the probed address";

  // https without the data directory's certificate fails before any request.
  std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/@admin/api/session";
  // The certificate file does not exist, so get fails before any connection is made.
  EXPECT_FALSE(client->get(https, "/nonexistent/tls/cert.pem"));
}

// ---- the launch sequence ----

class FakeLauncherService : public ApplicationService {
 public:
  // A fixed admin URL; the real host opens it, and a later test checks for it.
  std::string AdminURL() const override { return "http://localhost:19188/@admin"; }
  // Marks the service shut and wakes any waiter, which ends the launcher's serve-watch thread.
  Status Shutdown(const Context&) override {
    std::lock_guard lk(mu_);
    shut_ = true;
    cv_.notify_all();
    return {};
  }
  // Blocks until shutdown or until a serve error was preset. Shutdown takes precedence and yields
  // nullopt, the normal end.
  std::optional<Error> WaitServeError() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return shut_ || serveErr.has_value(); });
    if (shut_) return std::nullopt;
    return serveErr;
  }
  // Set before the service is handed to the launcher, so a serve error is available as soon as the
  // watcher asks.
  std::optional<Error> serveErr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
};

class LauncherTest : public ::testing::Test {
 protected:
  // Each dependency records a step name into steps_, and failStep_ names the one step that should
  // fail with a fixed message.
  void SetUp() override {
    data_ = joinPath(tmp_.path(), "data");
    locks_ = joinPath(tmp_.path(), "locks");
    ASSERT_TRUE(platform::ensurePrivateDirectory(locks_));
    ::unsetenv("VORNA_TIPS_URL");
    deps_.platform = &ui_;
    deps_.probe = &probe_;
    deps_.err = &errOut_;
    // Locks live in the private locks_ directory rather than the user's lock directory, so tests
    // can hold and probe them directly.
    deps_.acquireMutex = [this](const std::string& name) {
      steps_.push_back("lock " + name);
      return platform::acquireNamedLock(locks_, name);
    };
    // Installs a memory sink as the global log sink and keeps it in logSink_, so a test can check
    // the launcher removed it at the end.
    deps_.configureLogging = [this](const std::string& path) -> Result<std::shared_ptr<log::Sink>> {
      steps_.push_back("log " + path);
      if (failStep_ == "log") return fail("initialize log file: disk full");
      auto sink = std::make_shared<log::MemorySink>();
      log::setSink(sink);
      logSink_ = sink;
      return std::shared_ptr<log::Sink>(sink);
    };
    // Creates the data directory and a real store for it; the launcher keeps the store in init_.
    deps_.initializeApplication = [this](const ApplicationConfig& cfg) -> Result<Initialized> {
      steps_.push_back("init");
      if (failStep_ == "init") return fail("create data directory: permission denied");
      if (auto st = mkdirAll(cfg.DataDir); !st) return fail(st.error());
      Initialized init;
      init.store = core::Store::NewStore(cfg.DataDir);
      return init;
    };
    // Reports that a reset happened only when a reset password was given, so a normal start
    // continues past the reset step.
    deps_.applyPasswordReset = [this](core::Store&, const ApplicationConfig& cfg) -> Result<bool> {
      steps_.push_back("reset");
      if (failStep_ == "reset") return fail("password does not meet strength requirements: 密码长度至少 8 位");
      return !cfg.ResetPassword.empty();
    };
    // The step name carries the listen address, so a test can see which address the launcher
    // chose.
    deps_.startApplicationService = [this](core::Store&, const std::string&, const std::string&,
                                           const ApplicationConfig& cfg)
        -> Result<std::unique_ptr<ApplicationService>> {
      steps_.push_back("start " + cfg.ListenAddr);
      if (failStep_ == "start") return fail("listen: address already in use");
      auto svc = std::make_unique<FakeLauncherService>();
      // Copies the test's preset serve error into the new service.
      svc->serveErr = serveErr_;
      return std::unique_ptr<ApplicationService>(std::move(svc));
    };
    deps_.shutdownApplicationService = [this](ApplicationService& s) {
      steps_.push_back("shutdown");
      (void)s.Shutdown(Context::background());
    };
    // While the host runs, it tries to take both locks again. alreadyExists proves the launcher
    // holds them at that point.
    deps_.runDesktopUI = [this](ApplicationService&, const ApplicationConfig&) -> Status {
      steps_.push_back("ui");
      // While the host runs, both locks are taken.
      for (const auto& name : {std::string(kDesktopGlobalMutex), profileName()}) {
        auto again = platform::acquireNamedLock(locks_, name);
        heldDuringUI_.push_back(again && again->alreadyExists);
      }
      if (failStep_ == "ui") return fail("get Windows message: broken");
      return {};
    };
    // Recorded last in a normal run, after shutdown.
    deps_.stopSystemMonitor = [this] { steps_.push_back("monitor"); };
  }
  // Clears the global log sink so a sink left by a failing test cannot reach the next one.
  void TearDown() override {
    log::setSink(nullptr);
    ::unsetenv("VORNA_SIDECAR_GUARD");
  }

  // The same canonicalisation and name the launcher uses; as a side effect it creates the data
  // directory. Empty on failure.
  std::string profileName() {
    auto c = canonicalDesktopDataDir(data_);
    return c ? desktopProfileMutexName(*c) : "";
  }
  int run(std::vector<std::string> args) { return runDesktopApplication(args, deps_); }
  std::vector<std::string> boxTexts() {
    std::vector<std::string> out;
    for (const auto& b : ui_.boxes) out.push_back(b.text);
    return out;
  }
  // Matches by prefix, because step names carry paths and addresses.
  bool stepTaken(const std::string& prefix) {
    for (const auto& s : steps_) {
      if (s.starts_with(prefix)) return true;
    }
    return false;
  }

  TempDir tmp_;
  std::string data_, locks_;
  FakeDesktopPlatform ui_;
  FakeProbe probe_;
  std::ostringstream errOut_;
  LauncherDeps deps_;
  std::vector<std::string> steps_;
  std::vector<bool> heldDuringUI_;
  std::string failStep_;
  std::optional<Error> serveErr_;
  std::shared_ptr<log::MemorySink> logSink_;
};

// The default start probes, finds nothing, takes the profile lock and then the global lock, logs
// to the default file in the data directory, and serves on the default address.
TEST_F(LauncherTest, DefaultStartRunsTheServiceAndReleasesTheLocks) {
  ASSERT_EQ(run({"-data", data_}), 0);
  std::string profile = profileName();
  // The reset step runs even without a reset password and returns false, so the launch continues
  // to start.
  EXPECT_EQ(steps_, (std::vector<std::string>{"lock " + profile, "lock VornaDesktop", "log " + data_ + "/vorna-desktop.log",
                                              "init", "reset", "start 127.0.0.1:19188", "ui", "shutdown", "monitor"}));
  EXPECT_EQ(heldDuringUI_, (std::vector<bool>{true, true}));
  EXPECT_EQ(probe_.asked.size(), 2u) << "the default start probes once before the locks";
  EXPECT_TRUE(ui_.boxes.empty());
  // The sink installed by the logging step must no longer be the global sink after exit.
  EXPECT_NE(log::sink(), logSink_) << "the log writer is closed at the end";

  // Everything was released: an immediate restart takes the locks again.
  steps_.clear();
  heldDuringUI_.clear();
  // A second run in the same process succeeds only if every lock from the first run was released.
  ASSERT_EQ(run({"-data", data_}), 0);
  EXPECT_EQ(heldDuringUI_, (std::vector<bool>{true, true}));
}

// The probe finds the instance under the configured base path, so the launcher opens it and ends
// before touching any lock or log.
TEST_F(LauncherTest, DefaultStartHandsOverToARunningInstance) {
  ASSERT_TRUE(mkdirAll(data_));
  ASSERT_TRUE(writeFile(joinPath(data_, "config.json"), R"({"admin_base_path":"/manage"})", 0644));
  probe_.answers["http://127.0.0.1:19188/manage/api/session"] = {200, kSessionBody};
  ASSERT_EQ(run({"-data", data_}), 0);
  EXPECT_EQ(ui_.opened, (std::vector<std::string>{"http://127.0.0.1:19188/manage"}));
  EXPECT_TRUE(steps_.empty()) << "no lock is touched, nothing is started";
  EXPECT_TRUE(ui_.boxes.empty());

  // A failing open is reported through a message box, but the status stays 0.
  ui_.failOpenURL = true;
  ASSERT_EQ(run({"-data", data_}), 0);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"no browser"}));
}

// The held profile lock and the symbolic link to the same directory make the lock report
// alreadyExists. An explicit port suppresses the probe, so the launch is refused with status 1.
TEST_F(LauncherTest, SecondStartWithPortForTheSameDataDirectoryIsRefused) {
  // The first instance holds the profile lock of D; the second names D through a link.
  auto held = platform::acquireNamedLock(locks_, profileName());
  ASSERT_TRUE(held && held->lock);
  std::string link = joinPath(tmp_.path(), "link");
  ASSERT_EQ(::symlink(data_.c_str(), link.c_str()), 0);
  log::ScopedCapture cap;
  // The start did not happen: the status says so (the box says why).
  ASSERT_EQ(run({"-data", link + "/", "-port", "19300"}), 1);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Vorna desktop is already running for this data directory"}));
  EXPECT_EQ(ui_.boxes[0].title, "Vorna");
  EXPECT_EQ(ui_.boxes[0].style, platform::MessageBoxStyle::kError);
  EXPECT_TRUE(cap.contains("[desktop] fatal: Vorna desktop is already running for this data directory"));
  EXPECT_TRUE(probe_.asked.empty()) << "an explicit port skips the probe";
  EXPECT_FALSE(stepTaken("start"));
}

// Trace: the first probe round uses calls 1 and 2, which both fail. The held profile lock then
// triggers one more probe; call 3 reaches the http URL, which answers. The launcher hands over
// with status 0 and never opens the log.
TEST_F(LauncherTest, ProfileLockHeldAndInstanceAnswersOnSecondProbe) {
  auto held = platform::acquireNamedLock(locks_, profileName());
  ASSERT_TRUE(held && held->lock);
  probe_.failFirst = 2;  // the first probe finds nothing (the instance is still starting)
  probe_.answers["http://127.0.0.1:19188/@admin/api/session"] = {200, kSessionBody};
  ASSERT_EQ(run({"-data", data_}), 0);
  EXPECT_EQ(ui_.opened, (std::vector<std::string>{"http://127.0.0.1:19188/@admin"}));
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_FALSE(stepTaken("log"));
}

// The explicit port means no probe can find the holder of the global lock, so the start is
// refused.
TEST_F(LauncherTest, GlobalLockHeldWithExplicitPortIsRefused) {
  auto held = platform::acquireNamedLock(locks_, kDesktopGlobalMutex);
  ASSERT_TRUE(held && held->lock);
  ASSERT_EQ(run({"-data", data_, "-port", "19300"}), 1);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Vorna desktop is already running"}));
  EXPECT_FALSE(stepTaken("start"));
  // The profile lock it took was given back.
  auto profile = platform::acquireNamedLock(locks_, profileName());
  ASSERT_TRUE(profile);
  EXPECT_FALSE(profile->alreadyExists);
}

// Without a port the address rule fails first; with a port, the fake platform's missing runtime
// fails next. Both are reported with status 0 before any lock or probe.
TEST_F(LauncherTest, IsolationRules) {
  ASSERT_EQ(run({"-data", data_, "-desktop-isolation"}), 0);
  ASSERT_EQ(run({"-data", data_, "-desktop-isolation", "-port", "19300"}), 0);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "Vorna desktop isolation: use -port or -addr with -desktop-isolation",
                            "Vorna desktop isolation: Microsoft Edge WebView2 Runtime is required",
                        }));
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(probe_.asked.empty());

  // A password reset is not validated.
  ui_.boxes.clear();
  // A reset skips the isolation check, takes only the profile lock and ends with the completion
  // box.
  ASSERT_EQ(run({"-data", data_, "-desktop-isolation", "-reset-password", "long-enough-1"}), 0);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Admin password reset complete."}));

  // With a runtime, isolation runs beside another instance: no global lock.
  auto global = platform::acquireNamedLock(locks_, kDesktopGlobalMutex);
  ASSERT_TRUE(global && global->lock);
  ui_.boxes.clear();
  steps_.clear();
  // Giving the fake platform a runtime version makes isolation pass. The held global lock is then
  // ignored, because an isolated start never requests it.
  ui_.runtimeVersion = std::string("120.0");
  ASSERT_EQ(run({"-data", data_, "-desktop-isolation", "-port", "19300"}), 0);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "lock VornaDesktop"), 0);
  // The step name shows the listen address produced by "-port 19300".
  EXPECT_TRUE(stepTaken("start :19300"));
}

// The reset ends the launch after the store step. The box is plain rather than an error, and
// nothing is started.
TEST_F(LauncherTest, PasswordResetReportsAndEnds) {
  log::ScopedCapture cap;
  ASSERT_EQ(run({"-data", data_, "-port", "19300", "-reset-password", "long-enough-1"}), 0);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].title, "Vorna");
  EXPECT_EQ(ui_.boxes[0].text, "Admin password reset complete.");
  EXPECT_EQ(ui_.boxes[0].style, platform::MessageBoxStyle::kPlain);
  EXPECT_TRUE(stepTaken("reset"));
  EXPECT_FALSE(stepTaken("start"));
}

// With the default address, a reset neither probes nor hands over, and runs while another process
// holds the global lock.
TEST_F(LauncherTest, PasswordResetNeverHandsOver) {
  // Whatever answers on the default address (here: an instance of another
  // data directory, holding the per-user lock) is left alone.
  probe_.answers["http://127.0.0.1:19188/@admin/api/session"] = {200, kSessionBody};
  auto global = platform::acquireNamedLock(locks_, kDesktopGlobalMutex);
  ASSERT_TRUE(global && global->lock);
  ASSERT_EQ(run({"-data", data_, "-reset-password", "long-enough-1"}), 0);
  EXPECT_TRUE(ui_.opened.empty());
  EXPECT_TRUE(probe_.asked.empty());
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Admin password reset complete."}));
  EXPECT_TRUE(stepTaken("reset"));
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "lock VornaDesktop"), 0);

  // An instance of this very data directory: the reset fails and says why.
  auto held = platform::acquireNamedLock(locks_, profileName());
  ASSERT_TRUE(held && held->lock);
  // With or without an explicit port, the held profile lock refuses the reset with status 1 before
  // the store is opened.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-port", "19300"}}) {
    ui_.boxes.clear();
    steps_.clear();
    std::vector<std::string> args = {"-data", data_, "-reset-password", "long-enough-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(run(args), 1);
    EXPECT_EQ(boxTexts(), (std::vector<std::string>{kResetWhileRunning}));
    EXPECT_EQ(ui_.boxes[0].style, platform::MessageBoxStyle::kError);
    EXPECT_FALSE(stepTaken("reset")) << "the store is not touched";
    EXPECT_TRUE(ui_.opened.empty());
    EXPECT_TRUE(probe_.asked.empty());
  }
}

// Each case fails one step after the locks are taken: the failure is shown in a box and the status
// is 0. No later step runs, so there is no host, no shutdown and no monitor stop.
TEST_F(LauncherTest, StartupFailuresAreReportedWithStatusZero) {
  struct Case {
    std::string step;
    std::string text;
  };
  const Case cases[] = {
      {"log", "initialize log file: disk full"},
      {"init", "create data directory: permission denied"},
      {"reset", "password does not meet strength requirements: 密码长度至少 8 位"},
      {"start", "listen: address already in use"},
  };
  for (const auto& c : cases) {
    failStep_ = c.step;
    ui_.boxes.clear();
    steps_.clear();
    ASSERT_EQ(run({"-data", data_, "-port", "19300"}), 0) << c.step;
    EXPECT_EQ(boxTexts(), (std::vector<std::string>{c.text})) << c.step;
    EXPECT_FALSE(stepTaken("ui")) << c.step;
    EXPECT_FALSE(stepTaken("shutdown")) << c.step;
    EXPECT_FALSE(stepTaken("monitor")) << c.step << ": the sampler is stopped only after a started service";
  }
  // Every failure released its locks.
  auto again = platform::acquireNamedLock(locks_, kDesktopGlobalMutex);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->alreadyExists);
}

// A host error is reported, but the status stays 0 because only serving errors set status 1;
// shutdown still runs.
TEST_F(LauncherTest, HostErrorIsReportedAndTheServiceStillStops) {
  failStep_ = "ui";
  ASSERT_EQ(run({"-data", data_, "-port", "19300"}), 0);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"get Windows message: broken"}));
  EXPECT_TRUE(stepTaken("shutdown"));
}

// The real host runs on the fake platform. The preset serve error wakes the watcher, which records
// it and asks the host to exit. The launcher reports the error, shuts down and returns 1.
TEST_F(LauncherTest, ServingFailureEndsTheHostWithStatusOne) {
  deps_.runDesktopUI = nullptr;  // the real window logic on the fake platform
  serveErr_ = Error("serve: tls: failed to load certificate");
  log::ScopedCapture cap;
  EXPECT_EQ(run({"-data", data_, "-port", "19300"}), 1);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"serve: tls: failed to load certificate"}));
  EXPECT_TRUE(stepTaken("shutdown"));
  // The real host opened the service's admin URL before the exit request ended it.
  EXPECT_EQ(ui_.opened, (std::vector<std::string>{"http://localhost:19188/@admin"}));
}

// The exit request is made before the run; the test expects the real host to end without boxes,
// followed by an orderly shutdown that frees the profile lock.
TEST_F(LauncherTest, ExitRequestEndsTheRealHostInOrder) {
  deps_.runDesktopUI = nullptr;
  ui_.requestExit();  // SIGTERM on Linux arrives as this request
  EXPECT_EQ(run({"-data", data_, "-port", "19300"}), 0);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_TRUE(stepTaken("shutdown"));
  auto again = platform::acquireNamedLock(locks_, profileName());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->alreadyExists);
}

// An unknown flag writes the parser's message to the error stream and returns 2. Help returns 0
// silently. An invalid scheme parses as an error, is shown in a box with status 0, and stops
// before any step.
TEST_F(LauncherTest, CommandLineOutcomes) {
  EXPECT_EQ(run({"-no-such-flag"}), 2);
  EXPECT_NE(errOut_.str().find("flag provided but not defined: -no-such-flag"), std::string::npos);
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ(run({"-data", data_, "-scheme", "ftp"}), 0);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_TRUE(ui_.boxes[0].text.starts_with("invalid access scheme: ")) << ui_.boxes[0].text;
  EXPECT_TRUE(steps_.empty());
}

}  // namespace
}  // namespace vorna::app
