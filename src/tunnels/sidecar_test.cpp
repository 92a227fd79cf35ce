/*
 * Tests for the sidecar layer: the child and lock state records, the matchers that tie a record to
 * a live process, stopping a recorded child, building the guard's command line and environment,
 * the back-off schedule, and how a guard exits on bad input or a held lock. Most identity tests
 * use ownChild, which describes the running test binary, so every check against a live process has
 * a real process to look at.
 */
#include "tunnels/sidecar.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/process_identity.h"
#include "testing/temp_dir.h"
#include "tunnels/guard.h"
#include "tunnels/launch.h"
#include "tunnels/records.h"

namespace vorna::tunnels {
namespace {

// A child record for the test process itself: the pid, executable path and start token are read
// live from the platform, so identity checks against this record see a matching process; the other
// fields are fixed values that sameSidecarRun compares.
SidecarChildState ownChild() {
  SidecarChildState s;
  s.pid = ::getpid();
  s.name = "frpc";
  s.version = "v1";
  s.configPath = "/d/frpc/config.toml";
  s.configSHA256 = "aa";
  s.binaryPath = *platform::ownExecutable();
  s.processStartToken = *platform::processStartToken(::getpid());
  return s;
}

TEST(SidecarRecords, RoundTripAndValidity) {
  TempDir d;
  auto child = ownChild();
  child.runtimeKey = "frpc-0123456789abcdef";
  std::string path = sidecarChildStatePath(d.path(), "frpc-0123456789abcdef");
  // The child state file sits under app/run in the data directory, named after the runtime key
  // with a "-child.json" suffix.
  EXPECT_EQ(path, d.path() + "/app/run/frpc-0123456789abcdef-child.json");
  ASSERT_TRUE(writeSidecarChildState(path, child));
  auto back = readSidecarChildState(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, child.pid);
  EXPECT_EQ(back->processStartToken, child.processStartToken);
  EXPECT_EQ(back->runtimeKey, child.runtimeKey);

  SidecarLockState lock;
  lock.pid = 7;
  lock.name = "frpc";
  std::string lp = sidecarLockStatePath(d.path(), "frpc");
  ASSERT_TRUE(writeSidecarLockState(lp, lock));
  // A lock state written with no runtime key leaves the runtime_key field out of the JSON
  // altogether.
  EXPECT_EQ(d.read("app/locks/frpc.lock.json").find("runtime_key"), std::string::npos);
  EXPECT_TRUE(readSidecarLockState(lp));

  // Each row gives one JSON text and whether each reader accepts it: the lock reader needs pid > 0
  // and a non-blank name, the child reader needs pid > 0 and a non-empty binary_path, unknown
  // fields are ignored, and malformed JSON fails both.
  struct Case {
    std::string text;
    bool lockValid, childValid;
  } cases[] = {
      {R"({"pid":0,"name":"frpc","binary_path":"/x"})", false, false},
      {R"({"pid":3,"name":" ","binary_path":"/x"})", false, true},
      {R"({"pid":3,"name":"frpc","binary_path":""})", true, false},
      {R"({"pid":3,"name":"frpc","binary_path":"/x","extra":1})", true, true},
      {"{", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d.write("state.json", c.text));
    EXPECT_EQ(bool(readSidecarLockState(d.file("state.json"))), c.lockValid) << c.text;
    // The capture covers only the child read, so the "parse child state" line checked below for
    // the malformed row must come from readSidecarChildState.
    log::ScopedCapture cap;
    EXPECT_EQ(bool(readSidecarChildState(d.file("state.json"))), c.childValid) << c.text;
    if (c.text == "{") {
      EXPECT_TRUE(cap.contains("parse child state " + d.file("state.json")));
    }
  }
  // A missing file is simply absent: both readers return empty and log nothing at all.
  log::ScopedCapture cap;
  EXPECT_FALSE(readSidecarChildState(d.file("missing.json")));
  EXPECT_FALSE(readSidecarLockState(d.file("missing.json")));
  EXPECT_EQ(cap.text(), "");
}

// sidecarChildMatches needs a matching executable and start token; sidecarChildProcessMatches
// checks the process without the token, so a record with an empty token still passes it. A
// recorded imagePath equal to the live image lets a record whose binaryPath names a script still
// match.
TEST(SidecarIdentity, MatchersNeedPathAndToken) {
  auto me = ownChild();
  EXPECT_TRUE(sidecarChildMatches(me));
  auto legacy = me;
  legacy.processStartToken.clear();
  EXPECT_FALSE(sidecarChildMatches(legacy));
  EXPECT_TRUE(sidecarChildProcessMatches(legacy));
  auto wrongToken = me;
  wrongToken.processStartToken = "1";
  EXPECT_FALSE(sidecarChildMatches(wrongToken));
  auto wrongPath = me;
  wrongPath.binaryPath = "/usr/bin/none";
  EXPECT_FALSE(sidecarChildProcessMatches(wrongPath));
  auto script = wrongPath;
  script.imagePath = me.binaryPath;  // a script: the interpreter is the live image
  EXPECT_TRUE(sidecarChildMatches(script));

  SidecarLockState g;
  g.pid = ::getpid();
  g.name = "frpc";
  // With no guardPath set, the lock is compared with the caller's own executable; a wrong
  // guardStartToken or a wrong guardPath each break the match.
  EXPECT_TRUE(sidecarGuardProcessMatches(g));  // no path: the caller's own executable
  g.guardStartToken = "1";
  EXPECT_FALSE(sidecarGuardProcessMatches(g));
  g.guardStartToken = me.processStartToken;
  g.guardPath = "/usr/bin/none";
  EXPECT_FALSE(sidecarGuardProcessMatches(g));
}

// sameSidecarRun must fail when any single fact differs. The config path argument
// "/d/frpc/./config.toml" still equals the recorded "/d/frpc/config.toml", so paths are compared
// after normalising; the record's empty runtime key passes against "frpc", while a different key
// fails.
TEST(SidecarIdentity, SameRunComparesEveryFact) {
  auto c = ownChild();
  auto same = [&](const SidecarChildState& s) {
    return sameSidecarRun("frpc", "v1", "/d/frpc/./config.toml", "aa", s, c.binaryPath, "frpc");
  };
  EXPECT_TRUE(same(c));
  for (auto change : std::vector<std::function<void(SidecarChildState&)>>{
           [](SidecarChildState& s) { s.version = "v2"; },
           [](SidecarChildState& s) { s.configSHA256 = "bb"; },
           [](SidecarChildState& s) { s.binaryPath = "/other"; },
           [](SidecarChildState& s) { s.processStartToken = ""; },
           [](SidecarChildState& s) { s.runtimeKey = "frpc-x"; },
           [](SidecarChildState& s) { s.configPath = "/D/frpc/config.toml"; },  // paths are case-sensitive
       }) {
    auto s = c;
    change(s);
    EXPECT_FALSE(same(s));
  }
  // Path comparison trims spaces, collapses repeated slashes and ignores a trailing slash, and a
  // blank path equals an empty one.
  EXPECT_TRUE(sameSidecarPath("/a/b/", " /a//b"));
  EXPECT_TRUE(sameSidecarPath("", " "));

  ManagedToolSpec spec;
  spec.name = "frpc";
  spec.version = "v1";
  spec.configPath = "/c";
  spec.configSHA256 = "aa";
  spec.binaryPath = "/ignored";
  SidecarLockState l;
  l.name = "frpc";
  l.version = "v1";
  l.configPath = "/c";
  l.configSHA256 = "aa";
  l.binaryPath = "/bin/tool";
  // The lock run is judged by the binary path passed in, not spec.binaryPath; once the spec
  // carries a runtime key the lock, which has none, no longer matches.
  EXPECT_TRUE(sameSidecarLockRun("/bin/tool", l, spec));
  EXPECT_FALSE(sameSidecarLockRun("/bin/other", l, spec));
  spec.runtimeKey = "frpc-1";
  EXPECT_FALSE(sameSidecarLockRun("/bin/tool", l, spec));
}

// The forked child just waits for a signal. Stopping a record with a wrong start token still
// returns success but must leave the child alive; stopping the real record must end it by a
// signal, which waitpid then reaps.
TEST(SidecarStop, KillsTheRecordedChildOnly) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  SidecarChildState s;
  s.pid = pid;
  s.binaryPath = *platform::processExecutable(pid);
  s.processStartToken = *platform::processStartToken(pid);
  SidecarTiming t;
  // A scale of 0.01 shrinks every wait in the stop sequence to a hundredth.
  t.scale = 0.01;
  auto other = s;
  other.processStartToken = "1";
  ASSERT_TRUE(stopSidecarChildProcess(Context::background(), sidecarChildMatches, other, t));
  EXPECT_EQ(::kill(pid, 0), 0);
  // A zombie no longer matches: its image path is gone.
  ASSERT_TRUE(stopSidecarChildProcess(Context::background(), sidecarChildMatches, s, t));
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Guard, CommandLinesAndEnvironment) {
  TempDir d;
  // The tool name is trimmed before it is looked up; frpc gets "-c <config>" as its arguments and
  // as its description.
  auto frpc = sidecarChildCommand(" frpc ", "/d/frpc/config.toml");
  ASSERT_TRUE(frpc);
  EXPECT_EQ(frpc->args, (std::vector<std::string>{"-c", "/d/frpc/config.toml"}));
  EXPECT_EQ(frpc->description, "-c /d/frpc/config.toml");

  ASSERT_TRUE(d.write("token.json", R"({"mode":"named","auth_mode":"token","token":"sekrit"})"));
  // In token mode the token goes into the environment as TUNNEL_TOKEN and never into the arguments
  // or the description, which may be logged.
  auto token = sidecarChildCommand("cloudflared", d.file("token.json"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->args, (std::vector<std::string>{"tunnel", "run"}));
  EXPECT_EQ(token->extraEnv, (std::vector<std::string>{"TUNNEL_TOKEN=sekrit"}));
  EXPECT_EQ(token->description.find("sekrit"), std::string::npos);

  ASSERT_TRUE(d.write("quick.json", R"({"mode":"quick","url":"http://127.0.0.1:8080"})"));
  auto quick = sidecarChildCommand("cloudflared", d.file("quick.json"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->args, (std::vector<std::string>{"tunnel", "--url", "http://127.0.0.1:8080"}));
  // An unknown mode yields no command.
  ASSERT_TRUE(d.write("bad.json", R"({"mode":"weird"})"));
  EXPECT_FALSE(sidecarChildCommand("cloudflared", d.file("bad.json")));

  ManagedToolSpec spec;
  spec.name = "frpc";
  spec.runtimeKey = " frpc-1 ";
  spec.version = "v1";
  spec.configPath = "/c";
  spec.configSHA256 = "aa";
  // Inherited VORNA_SIDECAR_* entries are dropped, other entries keep their order, and a fresh set
  // follows with the runtime key trimmed.
  auto env = sidecarGuardEnv({"PATH=/bin", "VORNA_SIDECAR_NAME=old", "VORNA_SIDECAR_GUARD=0"}, "/data", "/bin/t", spec);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "VORNA_SIDECAR_GUARD=1", "VORNA_SIDECAR_NAME=frpc",
                                           "VORNA_SIDECAR_RUNTIME=frpc-1", "VORNA_SIDECAR_DATA=/data",
                                           "VORNA_SIDECAR_VERSION=v1", "VORNA_SIDECAR_CONFIG=/c",
                                           "VORNA_SIDECAR_CONFIG_SHA256=aa", "VORNA_SIDECAR_BIN=/bin/t"}));
}

// Starting at backoffStart (1s here) each step doubles up to a 30s ceiling: 16s doubles to 32s,
// which is held at 30s.
TEST(Guard, BackOffAndWaitTexts) {
  SidecarTiming t;
  std::vector<std::string> seen;
  auto d = t.backoffStart;
  for (int i = 0; i < 7; i++) {
    seen.push_back(formatWait(d));
    d = nextSidecarBackoff(d, t);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  // scaled multiplies real durations by the parsed factor (30s × 0.01 = 300ms); text that does not
  // parse leaves the factor at 1.0.
  EXPECT_EQ(SidecarTiming::scaled("0.01").real(std::chrono::seconds(30)), std::chrono::milliseconds(300));
  EXPECT_EQ(SidecarTiming::scaled("junk").scale, 1.0);
}

// The lookup lacks the runtime, version and binary entries that sidecarGuardEnv writes; the guard
// must exit with code 2, log the missing environment, and create no guard.log in the data
// directory.
TEST(Guard, MissingEnvironmentExitsTwoWithoutALog) {
  TempDir d;
  std::map<std::string, std::string> env = {{"VORNA_SIDECAR_GUARD", "1"},
                                            {"VORNA_SIDECAR_NAME", "frpc"},
                                            {"VORNA_SIDECAR_DATA", d.path()},
                                            {"VORNA_SIDECAR_CONFIG", "/c"},
                                            {"VORNA_SIDECAR_CONFIG_SHA256", "aa"}};
  EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  log::ScopedCapture cap;
  EXPECT_EQ(runSidecarGuardProcess(lookup), 2);
  EXPECT_TRUE(cap.contains("sidecar guard missing required environment"));
  EXPECT_FALSE(pathExists(d.file("frpc/guard.log")));
}

// The test holds the lock for "frpc" first, so the guard must return kErrAlreadyRunning without
// writing a lock state file; the lock is released at the end so the temporary directory can be
// cleaned up.
TEST(Guard, SecondGuardOfAKeyStepsAside) {
  TempDir d;
  auto fd = acquireSidecarLock(sidecarLockPath(d.path(), "frpc"));
  ASSERT_TRUE(fd);
  GuardRun run{d.path(), "frpc", "frpc", "v1", "/c", "aa", "/bin/true"};
  auto st = runSidecarGuardForRuntime(Context::background(), run, SidecarTiming{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrAlreadyRunning));
  EXPECT_FALSE(pathExists(sidecarLockStatePath(d.path(), "frpc")));
  releaseSidecarLock(*fd);
}

}  // namespace
}  // namespace vorna::tunnels
