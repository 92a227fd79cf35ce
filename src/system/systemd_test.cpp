/*
 * Tests the systemd backend in two groups: the pure parsers and mappers, fed captured systemctl
 * text, and the presence check of LinuxServiceManager, driven by a shell script written into a
 * temporary directory that answers in place of systemctl. The parser tests follow the listing
 * path: parseSystemdShow splits the property blocks, systemdServiceRecord turns each block into a
 * record, and the word tables and the error mapping are checked on their own. The presence tests
 * pass the program path and a monoNow clock through SystemdOptions, so the absent-recheck window
 * can be moved forward without sleeping.
 */
#include "system/systemd.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "platform/command.h"
#include "testing/temp_dir.h"

namespace vorna::system {
namespace {

// Captured from systemd 252 (Debian 12), trimmed.
constexpr const char* kListUnits =
    "cron.service                     loaded    active   running Regular background program processing daemon\n"
    "\xE2\x97\x8F nginx.service          loaded    failed   failed  A high performance web server\n"
    "ifupdown-pre.service             loaded    active   exited  Helper to synchronize boot up for ifupdown\n"
    "plymouth-start.service           not-found inactive dead    plymouth-start.service\n"
    "user@1000.service                loaded    active   running User Manager for UID 1000\n"
    "dev-sda1.device                  loaded    active   plugged /dev/sda1\n";

// The header row, the blank line and the count footer must all be skipped, leaving five rows; the
// template unit and the alias row are kept as ordinary rows.
constexpr const char* kListUnitFiles =
    "UNIT FILE                              STATE           VENDOR PRESET\n"
    "cron.service                           enabled         enabled\n"
    "getty@.service                         enabled         enabled\n"
    "sshd.service                           alias           -\n"
    "rsync.service                          disabled        enabled\n"
    "systemd-fsck-root.service              static          -\n"
    "\n"
    "5 unit files listed.\n";

// Three blocks separated by blank lines; the last one has no trailing blank line, so the parser
// has to close the final block at the end of the text. The second block has no ExecStart or
// Description, and the third has an empty FragmentPath.
constexpr const char* kShow =
    "Id=cron.service\n"
    "Description=Regular background program processing daemon\n"
    "LoadState=loaded\n"
    "ActiveState=active\n"
    "SubState=running\n"
    "MainPID=612\n"
    "UnitFileState=enabled\n"
    "FragmentPath=/lib/systemd/system/cron.service\n"
    "User=\n"
    "ExecStart={ path=/usr/sbin/cron ; argv[]=/usr/sbin/cron -f $EXTRA_OPTS ; ignore_errors=no ; "
    "start_time=[Tue 2026-12-15 08:00:01 UTC] ; stop_time=[n/a] ; pid=612 ; code=(null) ; status=0/0 }\n"
    "WorkingDirectory=\n"
    "Requires=system.slice sysinit.target\n"
    "Wants=\n"
    "RequiredBy=\n"
    "WantedBy=multi-user.target\n"
    "\n"
    "Id=ifupdown-pre.service\n"
    "LoadState=loaded\n"
    "ActiveState=active\n"
    "SubState=exited\n"
    "MainPID=0\n"
    "UnitFileState=static\n"
    "FragmentPath=/etc/systemd/system/ifupdown-pre.service\n"
    "User=www-data\n"
    "WorkingDirectory=/srv/app\n"
    "\n"
    "Id=masked.service\n"
    "LoadState=masked\n"
    "ActiveState=inactive\n"
    "SubState=dead\n"
    "UnitFileState=masked\n"
    "FragmentPath=\n";

// Six rows go in and five come out: the device unit is dropped, and the second row's non-ASCII
// prefix does not become its unit name. The description keeps its inner spaces, so it is the rest
// of the line after the fourth field.
TEST(SystemdParse, ListUnitsKeepsServicesAndDropsMarkers) {
  auto rows = parseSystemdListUnits(kListUnits);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].unit, "cron.service");
  EXPECT_EQ(rows[0].description, "Regular background program processing daemon");
  EXPECT_EQ(rows[1].unit, "nginx.service");
  EXPECT_EQ(rows[1].active, "failed");
  // A not-found unit is still listed; only its load column says so.
  EXPECT_EQ(rows[3].load, "not-found");
  EXPECT_EQ(rows[4].unit, "user@1000.service");
}

// The unit-file parser keeps the five table rows in order; the last one is the static unit.
TEST(SystemdParse, ListUnitFilesSkipsHeaderAndFooter) {
  auto rows = parseSystemdListUnitFiles(kListUnitFiles);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].unit, "cron.service");
  EXPECT_EQ(rows[0].state, "enabled");
  EXPECT_EQ(rows[4].state, "static");
}

TEST(SystemdParse, ShowBlocksBecomeRecords) {
  auto blocks = parseSystemdShow(kShow);
  ASSERT_EQ(blocks.size(), 3u);
  auto cron = systemdServiceRecord(blocks[0]);
  EXPECT_EQ(cron.ID, "cron.service");
  EXPECT_EQ(cron.Status, "running");
  EXPECT_EQ(cron.RawStatus, "active (running)");
  EXPECT_EQ(cron.StartupType, "automatic");
  EXPECT_EQ(cron.RawStartupType, "enabled");
  EXPECT_TRUE(cron.Enabled);
  EXPECT_TRUE(cron.EnabledKnown);
  EXPECT_EQ(cron.PID, 612);
  // The first block has an empty User=, and the record reports root.
  EXPECT_EQ(cron.RunAs, "root");
  EXPECT_EQ(cron.Source, "system");
  EXPECT_EQ(cron.ExecutablePath, "/usr/sbin/cron");
  EXPECT_EQ(cron.ExecutableCommand, "/usr/sbin/cron -f $EXTRA_OPTS");
  // Requires= is split on blanks into Dependencies, and WantedBy= becomes Dependents; the empty
  // Wants= and RequiredBy= add nothing.
  EXPECT_EQ(cron.Dependencies, (std::vector<std::string>{"system.slice", "sysinit.target"}));
  EXPECT_EQ(cron.Dependents, (std::vector<std::string>{"multi-user.target"}));
  EXPECT_FALSE(cron.SetStartupBlocked);
  // An enabled unit that is not blocked offers all three start types.
  EXPECT_EQ(cron.StartupTypes, (std::vector<std::string>{"automatic", "manual", "disabled"}));

  // The second block shows that "active (exited)" reads as stopped, a path under /etc counts as
  // third_party, and a static unit is blocked.
  auto oneshot = systemdServiceRecord(blocks[1]);
  EXPECT_EQ(oneshot.Status, "stopped");
  EXPECT_EQ(oneshot.RawStatus, "active (exited)");
  // MainPID=0 leaves PID unset rather than holding 0.
  EXPECT_FALSE(oneshot.PID.has_value());
  EXPECT_EQ(oneshot.RunAs, "www-data");
  EXPECT_EQ(oneshot.WorkingDirectory, "/srv/app");
  EXPECT_EQ(oneshot.Source, "third_party");
  EXPECT_TRUE(oneshot.SetStartupBlocked);
  // The blocked reason is checked only for a fixed substring of its text.
  EXPECT_NE(oneshot.SetStartupReason.find("静态单元"), std::string::npos);

  // A masked unit with an empty FragmentPath has the start type "disabled", Enabled false and
  // source "unknown".
  auto masked = systemdServiceRecord(blocks[2]);
  EXPECT_EQ(masked.StartupType, "disabled");
  EXPECT_FALSE(masked.Enabled);
  EXPECT_EQ(masked.Source, "unknown");
}

// "reloading" counts as running whatever the sub-state is, active plus "exited" counts as stopped,
// and an active state missing from the table, such as "maintenance", gives "unknown".
TEST(SystemdParse, WordTables) {
  struct S {
    const char *active, *sub, *want;
  } states[] = {{"active", "running", "running"},   {"active", "exited", "stopped"},  {"reloading", "", "running"},
                {"inactive", "dead", "stopped"},    {"activating", "start", "starting"},
                {"deactivating", "stop", "stopping"}, {"failed", "failed", "failed"}, {"maintenance", "", "unknown"}};
  for (auto& s : states) EXPECT_EQ(systemdServiceStatus(s.active, s.sub), s.want) << s.active;
  // The enabled, disabled and masked states, and their -runtime forms, can be changed. static and
  // indirect map to manual but are blocked; generated, transient, alias and the empty state map to
  // unknown and are also blocked.
  struct T {
    const char *state, *want;
    bool blocked;
  } types[] = {{"enabled", "automatic", false}, {"enabled-runtime", "automatic", false}, {"disabled", "manual", false},
               {"masked", "disabled", false},   {"masked-runtime", "disabled", false},   {"static", "manual", true},
               {"indirect", "manual", true},    {"generated", "unknown", true},          {"transient", "unknown", true},
               {"alias", "unknown", true},      {"", "unknown", true}};
  for (auto& t : types) {
    EXPECT_EQ(systemdStartupType(t.state), t.want) << t.state;
    EXPECT_EQ(!systemdStartupBlockedReason(t.state).empty(), t.blocked) << t.state;
  }
  // Source is decided by path prefix: /usr/lib and the generator directory under /run are system,
  // /etc is third_party, and a blank path is unknown.
  EXPECT_EQ(systemdServiceSource("/usr/lib/systemd/system/a.service"), "system");
  EXPECT_EQ(systemdServiceSource("/run/systemd/generator/a.service"), "system");
  EXPECT_EQ(systemdServiceSource("/etc/systemd/system/a.service"), "third_party");
  EXPECT_EQ(systemdServiceSource(" "), "unknown");
}

// An empty value gives two empty strings. With several command blocks joined by " ; ", only the
// first block's path= and argv[] are reported.
TEST(SystemdParse, ExecStartForms) {
  EXPECT_EQ(parseSystemdExecStart(""), (std::pair<std::string, std::string>{"", ""}));
  auto two = parseSystemdExecStart(
      "{ path=/bin/a ; argv[]=/bin/a x ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
      "code=(null) ; status=0/0 } ; { path=/bin/b ; argv[]=/bin/b ; ignore_errors=yes ; start_time=[n/a] }");
  EXPECT_EQ(two.first, "/bin/a");
  EXPECT_EQ(two.second, "/bin/a x");
}

// Each case is a different wording for one condition: an interactive-authentication refusal maps
// to permission, a missing unit file to not found, and a destructive transaction to conflict.
TEST(SystemdParse, SystemctlErrorsBecomeConditions) {
  Error exit("exit status 1", platform::kErrCommandExit);
  struct Case {
    const char* output;
    const char* kind;
  } cases[] = {
      {"Failed to start x.service: Access denied\nSee system logs.", kErrServicePermission},
      {"Failed to stop x.service: Interactive authentication required.", kErrServicePermission},
      {"Failed to start x.service: Unit x.service not found.", kErrServiceNotFound},
      {"Failed to enable unit: Unit file x.service does not exist.", kErrServiceNotFound},
      {"Failed to start x.service: Unit x.service is masked.", kErrServiceConflict},
      {"Failed to start x.service: Transaction for x.service/start is destructive.", kErrServiceConflict},
  };
  for (const auto& c : cases) EXPECT_TRUE(mapSystemctlError(exit, c.output, "start").is(c.kind)) << c.output;
  // Text that matches no pattern keeps the output behind a "systemctl <verb>: " prefix and carries
  // no kind.
  Error other = mapSystemctlError(exit, "Failed to connect to bus: No medium found", "start");
  EXPECT_EQ(other.message(), "systemctl start: Failed to connect to bus: No medium found");
  EXPECT_TRUE(other.kind().empty());
  // A deadline from the child stays a deadline error, while a missing program becomes the
  // unsupported condition.
  EXPECT_TRUE(isDeadlineError(mapSystemctlError(Error("x", platform::kErrCommandDeadline), "", "show")));
  EXPECT_TRUE(mapSystemctlError(Error("x", platform::kErrProgramNotFound), "", "show").is(kErrServiceUnsupported));
  // A long answer is cut on a character boundary.
  Error longOne = mapSystemctlError(exit, std::string(300, 'x') + std::string(100, '\xE5') , "stop");
  EXPECT_LT(longOne.message().size(), 460u);
}

// A stand-in systemctl that answers is-system-running from a file.
struct FakeSystemctlProgram {
  // Owns the directory, so the script exists for as long as the struct does.
  TempDir dir;
  std::string path;
  explicit FakeSystemctlProgram(const std::string& body) {
    path = dir.file("systemctl");
    // Mode 0755 makes the script executable, and the shebang runs the body with /bin/sh.
    EXPECT_TRUE(writeFile(path, "#!/bin/sh\n" + body, 0755).has_value());
  }
};

// "offline" means absent, but "degraded" means present even though both scripts exit 1, so only
// the printed state decides. A missing program also means absent, and List then answers
// unsupported.
TEST(SystemdPresence, OfflineMissingAndRunning) {
  FakeSystemctlProgram offline("echo offline; exit 1\n");
  EXPECT_FALSE(LinuxServiceManager({.program = offline.path}).systemdPresent(Context::background()));
  FakeSystemctlProgram degraded("echo degraded; exit 1\n");
  EXPECT_TRUE(LinuxServiceManager({.program = degraded.path}).systemdPresent(Context::background()));
  EXPECT_FALSE(LinuxServiceManager({.program = "/nonexistent/systemctl"}).systemdPresent(Context::background()));
  LinuxServiceManager absent({.program = "/nonexistent/systemctl"});
  auto list = absent.List(Context::background());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is(kErrServiceUnsupported));
}

TEST(SystemdPresence, AnAbsentAnswerIsAskedAgainLater) {
  // The script counts its own runs in a file next to it ("$0.count") and always prints offline.
  FakeSystemctlProgram fake("n=$(cat \"$0.count\" 2>/dev/null || echo 0); echo $((n+1)) > \"$0.count\"; echo offline\n");
  MonoTime now = MonoTime(std::chrono::hours(1));
  LinuxServiceManager m({.program = fake.path, .absentRecheck = std::chrono::seconds(60), .monoNow = [&] { return now; }});
  EXPECT_FALSE(m.systemdPresent(Context::background()));
  // The second call falls inside the 60 s window and reuses the cached answer, so the count stays
  // at 1.
  EXPECT_FALSE(m.systemdPresent(Context::background()));
  EXPECT_EQ(trimRight(*readFile(fake.path + ".count"), "\n"), "1");
  // 61 s is past the 60 s recheck, so the next call runs the script again and the count becomes 2.
  now += std::chrono::seconds(61);
  EXPECT_FALSE(m.systemdPresent(Context::background()));
  EXPECT_EQ(trimRight(*readFile(fake.path + ".count"), "\n"), "2");
}

}  // namespace
}  // namespace vorna::system
