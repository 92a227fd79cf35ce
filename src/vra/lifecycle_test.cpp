/*
 * Tests for Manager's install, upgrade, configuration save and uninstall, using real packages and
 * the test app. Each test builds a Lifecycle fixture: a temporary root, manager options with short
 * timings, and helpers that build packages from generated sources and list what is left under
 * apps. Tests check the returned state or error and also the files on disk. For example, a failed
 * install leaves nothing but kept data, and a failed upgrade leaves only the old version folder
 * and no backups.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testing/temp_dir.h"
#include "vra/app_config.h"
#include "vra/manager.h"
#include "vra/test_kit.h"

namespace vorna::vra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Packages built by Build from a source holding the test app (or a program
// that exits at once), with an optional install form.
struct Lifecycle {
  TempDir t{"vra-life"};
  // The manager root is <temp>/vra, so its application folders are under <temp>/vra/apps.
  std::string root = t.file("vra");
  ManagerOptions opts;

  Lifecycle() {
    // Tight timings make a start or stop that hangs fail the test within seconds.
    opts.readyTick = 20ms;
    opts.readyTimeout = 10s;
    opts.stopGrace = 5s;
    opts.baseEnvironment = {"PATH=/usr/bin:/bin"};
  }

  // `exitAtOnce`: the program is a script that exits before it is ready.
  std::string package(const std::string& id, const std::string& version, bool requiredToken = false,
                      bool exitAtOnce = false, std::vector<std::string> archs = {}) {
    // Built packages are reused by file name, and the name holds only the ID, the version and
    // "-x". A second call that differs only in requiredToken or archs therefore returns the first
    // package.
    std::string name = id + "-" + version + (exitAtOnce ? "-x" : "") + ".vra";
    if (pathExists(t.file(name))) return t.file(name);
    std::string src = t.file("src-" + name);
    EXPECT_TRUE(mkdirAll(joinPath(src, "bin")));
    EXPECT_TRUE(mkdirAll(joinPath(src, "wizard")));
    if (exitAtOnce)
      EXPECT_TRUE(writeFile(joinPath(src, "bin/app"), "#!/bin/sh\necho broken build\nexit 3\n", 0755));
    else
      fs::copy_file(VORNA_VRA_TESTAPP, joinPath(src, "bin/app"), fs::copy_options::overwrite_existing);
    Json m = {{"schema", 1},
              {"id", id},
              {"version", version},
              {"name", id},
              {"runtime", "native"},
              {"web", {{"listen", "socket"}, {"healthPath", "/health"}}},
              {"native", {{"executable", "bin/app"}}},
              {"wizard", {{"install", "wizard/install.json"}}}};
    // Architectures are declared only when given, so by default the package is not limited to any
    // host.
    if (!archs.empty()) m["architectures"] = archs;
    // One step with a text field "nick" and a password field "token"; token is required only when
    // requiredToken is set.
    Json form = {{"steps",
                  {{{"items",
                     {{{"type", "text"}, {"field", "nick"}, {"label", "Nick"}},
                      {{"type", "password"}, {"field", "token"}, {"label", "Token"}, {"required", requiredToken}}}}}}}};
    EXPECT_TRUE(writeFile(joinPath(src, "manifest.json"), m.dump(), 0644));
    EXPECT_TRUE(writeFile(joinPath(src, "wizard/install.json"), form.dump(), 0644));
    auto p = testkit::buildPackage(src, t.path(), name);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : "";
  }

  std::shared_ptr<Manager> open() {
    // On failure the error is recorded in the test and nullptr is returned.
    auto m = Manager::NewManager(root, nullptr, opts);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : nullptr;
  }

  // Entry names under apps (hidden ones included), sorted.
  std::vector<std::string> appsEntries(const std::string& sub = "") {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing folder list as empty instead of throwing.
    for (const auto& e : fs::directory_iterator(joinPath(joinPath(root, "apps"), sub), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const Context& bg() {
  // A single background context is shared by all calls.
  static const Context c = Context::background();
  return c;
}

TEST(Lifecycle, InstallStartUninstallAndReinstall) {
  Lifecycle l;
  auto m = l.open();
  std::string pkg = l.package("life-app", "1.0.0");
  auto s = m->Install(bg(), pkg, true, {{"nick", "n1"}, {"token", "secret-1"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Status, kStatusRunning);
  // The password value must not appear in config.json.
  EXPECT_EQ(l.t.read("vra/apps/life-app/config.json").find("secret-1"), std::string::npos);

  auto again = m->Install(bg(), pkg, true, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrAppIDExists));

  ASSERT_TRUE(writeFile(l.t.file("vra/apps/life-app/data/keep.txt"), "user data", 0644));
  // The ID is passed with spaces around it to check trimming; data is kept, so only "data" remains
  // afterwards.
  ASSERT_TRUE(m->Uninstall(bg(), " life-app ", false));
  EXPECT_FALSE(m->hasRuntime("life-app"));
  EXPECT_TRUE(m->Get("life-app").error().is(kErrNotInstalled));
  EXPECT_EQ(l.appsEntries("life-app"), std::vector<std::string>{"data"});

  // Reinstalling over the kept data succeeds, and with start false the application is stopped
  // while the user file survives.
  auto re = m->Install(bg(), pkg, false, {});
  ASSERT_TRUE(re) << re.error().message();
  EXPECT_EQ(re->Status, kStatusStopped);
  EXPECT_EQ(l.t.read("vra/apps/life-app/data/keep.txt"), "user data");
  ASSERT_TRUE(m->Uninstall(bg(), "life-app", true));
  // Removing data as well leaves apps empty, and a second uninstall reports kErrNotInstalled.
  EXPECT_EQ(l.appsEntries(), std::vector<std::string>{});
  EXPECT_TRUE(m->Uninstall(bg(), "life-app", false).error().is(kErrNotInstalled));
}

TEST(Lifecycle, InstallRefusalsAndWaitingConfig) {
  Lifecycle l;
  auto m = l.open();
  // A package limited to riscv64 is refused on any other host before anything is unpacked.
  auto wrongArch = m->Install(bg(), l.package("arch-app", "1.0.0", false, false, {"riscv64"}), true, {});
  ASSERT_FALSE(wrongArch);
  EXPECT_TRUE(wrongArch.error().is(kErrIncompatibleArchitecture));

  ASSERT_TRUE(writeFile(l.t.file("junk.vra"), "not a package", 0644));
  auto junk = m->Install(bg(), l.t.file("junk.vra"), true, {});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(hasPrefix(junk.error().message(), "verify VRA package: ")) << junk.error().message();

  // A stray "logs" folder makes the install fail, and because the refusal happens before any
  // change, left-app's folder stays.
  ASSERT_TRUE(mkdirAll(l.t.file("vra/apps/left-app/logs")));
  auto left = m->Install(bg(), l.package("left-app", "1.0.0"), false, {});
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "application directory contains incomplete or unknown files: logs");

  auto waiting = m->Install(bg(), l.package("wait-app", "1.0.0", true), true, {});
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(waiting->Status, kStatusWaitingConfig);
  EXPECT_FALSE(m->hasRuntime("wait-app"));
  EXPECT_EQ(l.appsEntries(), (std::vector<std::string>{"left-app", "wait-app"}));
}

// A failure after the folders exist removes them (kept data aside), so the
// same ID installs afterwards.
TEST(Lifecycle, FailedInstallLeavesNothingBehind) {
  Lifecycle l;
  // Reporting zero free space makes extraction fail, and the hidden extract folder must not
  // remain.
  l.opts.packageLimits.freeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t(0); };
  auto full = l.open();
  auto noSpace = full->Install(bg(), l.package("full-app", "1.0.0"), true, {});
  ASSERT_FALSE(noSpace);
  EXPECT_TRUE(hasPrefix(noSpace.error().message(), "extract VRA package: ")) << noSpace.error().message();
  EXPECT_EQ(l.appsEntries(), std::vector<std::string>{});
  full.reset();

  Lifecycle k;
  auto m = k.open();
  std::string pkg = k.package("val-app", "1.0.0");
  ASSERT_TRUE(mkdirAll(k.t.file("vra/apps/val-app/data")));
  ASSERT_TRUE(writeFile(k.t.file("vra/apps/val-app/data/keep.txt"), "kept", 0644));
  // A number for the text field fails after the folders exist; cleanup keeps data/keep.txt, and
  // the same ID then installs.
  auto bad = m->Install(bg(), pkg, true, {{"nick", 42}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kErrInvalidConfigurationValue)) << bad.error().message();
  EXPECT_EQ(k.appsEntries(), std::vector<std::string>{"val-app"});
  EXPECT_EQ(k.appsEntries("val-app"), std::vector<std::string>{"data"});
  EXPECT_EQ(k.t.read("vra/apps/val-app/data/keep.txt"), "kept");
  auto ok = m->Install(bg(), pkg, false, {{"nick", "fine"}});
  ASSERT_TRUE(ok) << ok.error().message();
}

// The Compose checks run again at install on what was unpacked: a package
// made by another tool must not bring a refused setting past them.
TEST(Lifecycle, DockerPackageComposeChecks) {
  Lifecycle l;
  auto m = l.open();
  auto good = testkit::buildPackage(testkit::fixtureSource("docker-app"), l.t.path(), "docker.vra");
  ASSERT_TRUE(good) << good.error().message();
  auto s = m->Install(bg(), *good, false, {{"greeting", "hi"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Runtime, "docker");

  // The installed Compose file stays the owner's alone, and so does the one an
  // upgrade brings.
  std::string dir = testkit::fixtureSource("docker-app");
  // A copy of the fixture with only the version changed to 0.4.0 gives a valid upgrade package.
  std::string next = l.t.file("src-docker-next");
  fs::copy(dir, next, fs::copy_options::recursive);
  Json nm = *parseJSON(*readFile(joinPath(dir, "manifest.json")));
  nm["version"] = "0.4.0";
  ASSERT_TRUE(writeFile(joinPath(next, "manifest.json"), nm.dump(), 0644));
  auto newer = testkit::buildPackage(next, l.t.path(), "docker-next.vra");
  ASSERT_TRUE(newer) << newer.error().message();
  ASSERT_TRUE(m->UpgradeWithOptions(bg(), *newer, {}));
  // Both the installed and the upgraded compose.yml must be owner read/write only.
  for (const char* version : {"0.3.0", "0.4.0"}) {
    std::error_code ec;
    auto perms = fs::status(joinPath(m->VersionDir(s->ID, version), "compose.yml"), ec).permissions();
    ASSERT_FALSE(ec) << version;
    EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << version;
  }
  ASSERT_TRUE(m->Uninstall(bg(), s->ID, true));

  // The tar is built by hand with correct checksums for the altered compose.yml, so only the
  // install-time Compose check can refuse it.
  std::map<std::string, std::string> files = {
      {"manifest.json", *readFile(joinPath(dir, "manifest.json"))},
      {"wizard/install.json", *readFile(joinPath(dir, "wizard/install.json"))},
      {"compose.yml", *readFile(joinPath(dir, "compose.yml")) + "    privileged: \"yes\"\n"}};
  Json sums = {{"algorithm", "sha256"}, {"files", Json::object()}};
  for (const auto& [name, content] : files) sums["files"][name] = sha256Hex(content);
  {
    testkit::RawTar tar(l.t.file("privileged.vra"));
    for (const auto& [name, content] : files) tar.file(name, content);
    tar.file("checksums.json", sums.dump());
  }
  auto bad = m->Install(bg(), l.t.file("privileged.vra"), false, {{"greeting", "hi"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Docker Compose service web requests privileged mode");
  // The refused package leaves no extract folder behind.
  EXPECT_EQ(l.appsEntries(), std::vector<std::string>{});
}

TEST(Lifecycle, FailedStartKeepsTheInstall) {
  Lifecycle l;
  auto m = l.open();
  // The program exits at once, so the install is kept but reported as failed to start, with status
  // failed.
  auto s = m->Install(bg(), l.package("exit-app", "1.0.0", false, true), true, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(hasPrefix(s.error().message(), "application installed but failed to start: ")) << s.error().message();
  auto g = m->Get("exit-app");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Status, kStatusFailed);
}

TEST(Lifecycle, UpgradeThatCannotStartRestoresTheOldVersion) {
  Lifecycle l;
  auto m = l.open();
  ASSERT_TRUE(m->Install(bg(), l.package("up-app", "1.0.0"), true, {{"nick", "n1"}, {"token", "s1"}}));
  std::string config = l.t.read("vra/apps/up-app/config.json");
  std::string secrets = l.t.read("vra/apps/up-app/secrets.json");

  // Asking for the installed version again is refused before anything is unpacked.
  auto same = m->UpgradeWithOptions(bg(), l.package("up-app", "1.0.0"), {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "the same application version is already installed");

  // A 2.0.0 that exits at once is rolled back. Version 1.0.0 runs again with identical config.json
  // and secrets.json, only the 1.0.0 folder remains, and no ".prev" backups or hidden folders are
  // left.
  auto broken = m->UpgradeWithOptions(bg(), l.package("up-app", "2.0.0", false, true), {{"nick", "n2"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(hasPrefix(broken.error().message(), "upgrade failed and old version was restored: "))
      << broken.error().message();
  auto g = m->Get("up-app");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Version, "1.0.0");
  EXPECT_EQ(g->Status, kStatusRunning);
  EXPECT_EQ(l.t.read("vra/apps/up-app/config.json"), config);
  EXPECT_EQ(l.t.read("vra/apps/up-app/secrets.json"), secrets);
  EXPECT_EQ(l.appsEntries("up-app/versions"), std::vector<std::string>{"1.0.0"});
  for (const auto& name : l.appsEntries("up-app")) EXPECT_FALSE(hasSuffix(name, ".prev")) << name;
  EXPECT_EQ(l.appsEntries(), std::vector<std::string>{"up-app"});

  // A good upgrade runs the new version with the values carried over; a
  // required field the new version adds leaves it waiting.
  auto up = m->UpgradeWithOptions(bg(), l.package("up-app", "2.0.0"), {});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->state.Status, kStatusRunning);
  EXPECT_EQ(up->state.Version, "2.0.0");
  EXPECT_EQ(l.appsEntries("up-app/versions"), (std::vector<std::string>{"1.0.0", "2.0.0"}));
  // Going back to 1.0.0 is refused because its folder still exists, and the running application is
  // left untouched.
  auto back = m->UpgradeWithOptions(bg(), l.package("up-app", "1.0.0"), {});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "application version directory already exists");
  EXPECT_EQ(m->Get("up-app")->Status, kStatusRunning);
}

// A failure after the stop, before the new record exists, starts the old
// version again instead of leaving the application stopped.
TEST(Lifecycle, UpgradeFailingAfterTheStopRunsTheOldVersionAgain) {
  Lifecycle l;
  auto m = l.open();
  ASSERT_TRUE(m->Install(bg(), l.package("stop-app", "1.0.0"), true, {{"token", "s1"}}));
  std::string config = l.t.read("vra/apps/stop-app/config.json");
  // A folder at secrets.json.prev makes the backup fail after the stop, before the new record is
  // stored.
  ASSERT_TRUE(mkdirAll(l.t.file("vra/apps/stop-app/secrets.json.prev/blocker")));
  auto up = m->UpgradeWithOptions(bg(), l.package("stop-app", "2.0.0"), {});
  ASSERT_FALSE(up);
  EXPECT_TRUE(contains(up.error().message(), "write secrets.json.prev")) << up.error().message();
  EXPECT_TRUE(hasSuffix(up.error().message(), "; old version was started again")) << up.error().message();
  auto g = m->Get("stop-app");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Version, "1.0.0");
  EXPECT_EQ(g->Status, kStatusRunning);
  EXPECT_EQ(l.t.read("vra/apps/stop-app/config.json"), config);
  // The backup that was made for config.json is removed as well.
  EXPECT_FALSE(pathExists(l.t.file("vra/apps/stop-app/config.json.prev")));
  EXPECT_EQ(l.appsEntries("stop-app/versions"), std::vector<std::string>{"1.0.0"});
}

TEST(Lifecycle, UpgradeAddingARequiredFieldWaits) {
  Lifecycle l;
  auto m = l.open();
  ASSERT_TRUE(m->Install(bg(), l.package("req-app", "1.0.0"), true, {{"nick", "n1"}}));
  // 1.1.0 makes token required and none is stored, so the upgrade succeeds but the application
  // waits and is not running.
  auto up = m->UpgradeWithOptions(bg(), l.package("req-app", "1.1.0", true), {});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->state.Status, kStatusWaitingConfig);
  EXPECT_TRUE(up->requiresReconfig);
  EXPECT_EQ(up->reconfigFields, std::vector<std::string>{"token"});
  EXPECT_FALSE(m->hasRuntime("req-app"));
  Json j = upgradeResultJSON(*up);
  EXPECT_EQ(j["requiresReconfig"], true);
  EXPECT_EQ(j["reconfigFields"], Json::array({"token"}));
}

TEST(Lifecycle, SaveConfig) {
  Lifecycle l;
  auto m = l.open();
  ASSERT_TRUE(m->Install(bg(), l.package("cfg-app", "1.0.0", true), true, {{"token", "t1"}}));
  std::string secrets = l.t.read("vra/apps/cfg-app/secrets.json");
  // A null token empties a required field, so the save is refused and secrets.json is unchanged.
  auto missing = m->SaveConfig(bg(), "cfg-app", {{"token", nullptr}}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing required configuration: token");
  EXPECT_EQ(l.t.read("vra/apps/cfg-app/secrets.json"), secrets);

  // Without a restart, a running application keeps running with PendingConfig set; a save with
  // restart clears it.
  auto pending = m->SaveConfig(bg(), "cfg-app", {{"nick", "later"}}, false);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->PendingConfig);
  EXPECT_EQ(pending->Status, kStatusRunning);
  auto restarted = m->SaveConfig(bg(), "cfg-app", {{"nick", "now"}}, true);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->Status, kStatusRunning);
  EXPECT_FALSE(restarted->PendingConfig);

  // An application waiting for its token is started by the save that supplies it, and an unknown
  // ID reports kErrNotInstalled.
  ASSERT_TRUE(m->Install(bg(), l.package("wait-app", "1.0.0", true), true, {}));
  auto started = m->SaveConfig(bg(), "wait-app", {{"token", "t2"}}, false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Status, kStatusRunning);
  EXPECT_TRUE(m->SaveConfig(bg(), "nope-app", {}, false).error().is(kErrNotInstalled));
}

}  // namespace
}  // namespace vorna::vra
