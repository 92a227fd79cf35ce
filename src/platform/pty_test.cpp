/*
 * Exercises the pseudo-terminal shell in two ways. The pure helpers (shell choice, command
 * splitting, environment scrubbing and size clamping) are checked against tables. The other tests
 * start real children through Pty::start and inspect their output, their /proc entries or how long
 * calls take. readUntil is the shared way to collect output: it loops on read(), and a watchdog
 * thread calls hangup() so a blocked read cannot hold a test past its timeout. Tests that need
 * particular shell behaviour write a script into a TempDir with writeScript and run it as the pty
 * command.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/file.h"
#include "testing/temp_dir.h"
#include "platform/test_process.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

// Reads until `needle` shows up, the pty ends, or `timeout` passes (then the
// pty is hung up so the blocked read returns).
struct Collected {
  // Everything read before the loop stopped; it can run past the needle, since one read returns
  // whatever output is available.
  std::string text;
  // True only when the loop ended on an error of kind kErrPtyClosed, which also covers a hang-up
  // by the watchdog.
  bool closed = false;
};
// With an empty needle the loop runs until read() fails, that is until the shell ends. After a
// timeout the watchdog has hung the pty up, so later reads on the same pty fail as well.
Collected readUntil(Pty& pty, const std::string& needle, std::chrono::milliseconds timeout = 5000ms) {
  Collected out;
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread watchdog([&] {
    // wait_for returns ready as soon as set_value runs after the loop, so a read that finishes in
    // time never triggers the hang-up.
    if (finished.wait_for(timeout) == std::future_status::timeout) pty.hangup();
  });
  char buf[4096];
  for (;;) {
    // The needle is checked before each read, so the loop stops after the read that brought it in
    // instead of blocking for more output.
    if (!needle.empty() && out.text.find(needle) != std::string::npos) break;
    auto n = pty.read(buf, sizeof buf);
    if (!n) {
      out.closed = n.error().is(kErrPtyClosed);
      break;
    }
    out.text.append(buf, *n);
  }
  // Set before join so the watchdog stops waiting at once instead of sleeping out the whole
  // timeout.
  done.set_value();
  watchdog.join();
  return out;
}

PtyOptions shOptions(std::string command = "/bin/sh") {
  PtyOptions o;
  o.command = std::move(command);
  // A small fixed environment, so the child does not depend on the test runner's variables.
  o.env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "PS1=$ "};
  return o;
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before chmod makes it executable by its owner.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(PtyShell, ChoosesTheConfiguredShellThenSHELLThenBashThenSh) {
  // Builds the isExecutable predicate: only paths in the given set count as executable.
  auto only = [](std::set<std::string> present) {
    return [present](const std::string& p) { return present.count(p) > 0; };
  };
  struct Case {
    std::string terminalShell, shellEnv;
    std::set<std::string> executable;
    std::string want;
  };
  // Each row reads: configured command, $SHELL, executable set, expected result. The first row
  // wins although /usr/bin/fish is not in its set, because TERMINAL_SHELL is used exactly as set.
  // nologin and false are passed over even when executable. With nothing executable the result is
  // /bin/sh.
  const Case cases[] = {
      {"/usr/bin/fish -l", "/bin/zsh", {"/bin/zsh", "/bin/bash"}, "/usr/bin/fish -l"},
      {"", "/bin/zsh", {"/bin/zsh", "/bin/bash"}, "/bin/zsh"},
      {"", "/usr/sbin/nologin", {"/usr/sbin/nologin", "/bin/bash"}, "/bin/bash"},
      {"", "/bin/false", {"/bin/false", "/bin/bash"}, "/bin/bash"},
      {"", "/opt/missing/shell", {"/bin/bash"}, "/bin/bash"},
      {"", "", {"/bin/bash"}, "/bin/bash"},
      {"", "", {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseShell(c.terminalShell, c.shellEnv, only(c.executable)), c.want) << c.terminalShell << "|" << c.shellEnv;
  }
}

TEST(PtyShell, SplitsCommandLinesAtBlanksOnly) {
  EXPECT_EQ(splitCommandLine("  /bin/bash\t--norc  -i "), (std::vector<std::string>{"/bin/bash", "--norc", "-i"}));
  // Quotes have no special meaning, so a quoted argument containing a space becomes two words that
  // keep their quote characters.
  EXPECT_EQ(splitCommandLine("'a b'"), (std::vector<std::string>{"'a", "b'"}));
  EXPECT_TRUE(splitCommandLine(" \t ").empty());
}

TEST(PtyShell, EnvironmentIsScrubbedWithTermAndUtf8Locale) {
  // The token and the proxy URL with credentials are dropped, the inherited TERM is replaced, and
  // COLUMNS and LINES are removed. Kept entries come first, then TERM, then LANG.
  auto env = ptyEnvironment({"PATH=/bin", "GITHUB_TOKEN=x", "TERM=dumb", "COLUMNS=80", "LINES=24",
                             "HTTPS_PROXY=http://u:p@h:1"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "TERM=xterm-256color", "LANG=C.UTF-8"}));
  auto withLocale = ptyEnvironment({"LC_ALL=de_DE.UTF-8"});
  // When LC_ALL is already set, no LANG is added.
  EXPECT_EQ(withLocale, (std::vector<std::string>{"LC_ALL=de_DE.UTF-8", "TERM=xterm-256color"}));
  // An empty LANG does not count as a locale.
  EXPECT_EQ(ptyEnvironment({"LANG="}).back(), "LANG=C.UTF-8");
}

TEST(PtyShell, SizesAreClamped) {
  struct Case {
    int64_t cols, rows;
    TerminalSize want;
  };
  // The last row passes INT64_MIN and INT64_MAX; they must still come out as the bounds 1 and 500
  // rather than wrapping.
  const Case cases[] = {
      {80, 24, {80, 24}},         {0, -5, {1, 1}},
      {1000, 500, {1000, 500}},   {100000000, 2000000000, {1000, 500}},
      {INT64_MIN, INT64_MAX, {1, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(clampTerminalSize(c.cols, c.rows), c.want) << c.cols << "x" << c.rows;
}

TEST(PtyShell, RunsAShellThatEchoesInput) {
  auto pty = Pty::start(shOptions());
  ASSERT_TRUE(pty) << pty.error().message();
  // The arithmetic makes hi-42 appear only in the shell's output. The echo of the typed line reads
  // hi-$((40+2)), so it cannot match.
  ASSERT_TRUE((*pty)->write("echo hi-$((40+2))\n"));
  auto out = readUntil(**pty, "hi-42");
  EXPECT_NE(out.text.find("hi-42"), std::string::npos) << out.text;
}

TEST(PtyShell, TheWindowSizeReachesTheShellAndResizeIsClamped) {
  auto opts = shOptions();
  opts.cols = 132;
  opts.rows = 40;
  auto pty = Pty::start(opts);
  ASSERT_TRUE(pty) << pty.error().message();
  ASSERT_TRUE((*pty)->write("stty size; echo end-1\n"));
  // stty size prints rows, then columns. The terminal turns the newline into \r\n, so the needle
  // matches the whole output line and not the echoed command.
  auto first = readUntil(**pty, "40 132\r\n");
  ASSERT_NE(first.text.find("40 132"), std::string::npos) << first.text;

  // 100000000 columns clamp to 1000; 7 rows are within range and stay.
  ASSERT_TRUE((*pty)->resize(100000000, 7));
  EXPECT_EQ((*pty)->size(), (TerminalSize{1000, 7}));
  ASSERT_TRUE((*pty)->write("stty size\n"));
  auto second = readUntil(**pty, "7 1000");
  EXPECT_NE(second.text.find("7 1000"), std::string::npos) << second.text;
}

TEST(PtyShell, ChildHasItsOwnSessionAndDefaultSignals) {
  // A signal this process ignores must not stay ignored in the shell.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // The command runs directly as the child, so /proc/self/status describes the pty's own process.
  auto pty = Pty::start(shOptions("cat /proc/self/status"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(pty) << pty.error().message();
  pid_t pid = (*pty)->pid();
  auto out = readUntil(**pty, "");
  EXPECT_TRUE(out.closed);
  // All-zero masks: the child carries no ignored and no blocked signals.
  EXPECT_NE(out.text.find("SigIgn:\t0000000000000000"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("SigBlk:\t0000000000000000"), std::string::npos) << out.text;
  // NSsid: the process's session id equals its pid.
  EXPECT_NE(out.text.find("NSsid:\t" + std::to_string(pid)), std::string::npos) << out.text;
}

TEST(PtyShell, ChildInheritsNoDescriptorButThePty) {
  // A descriptor this process holds without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto pty = Pty::start(shOptions("sleep 1000"));
  ::close(leaked);
  ASSERT_TRUE(pty) << pty.error().message();
  // Gives the child time to start sleep before its descriptor table is listed.
  std::this_thread::sleep_for(100ms);
  std::map<int, std::string> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string((*pty)->pid()) + "/fd")) {
    std::error_code ec;
    fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  // Standard input, output and error all point at the pty's terminal device.
  for (int fd = 0; fd < 3; fd++) EXPECT_TRUE(fds[fd].starts_with("/dev/pts/")) << fd << " " << fds[fd];
  for (auto& [fd, target] : fds) EXPECT_NE(target, "/dev/null") << fd;
}

TEST(PtyShell, TheEnvironmentIsScrubbed) {
  auto opts = shOptions("env");
  opts.env = {"PATH=/usr/bin:/bin", "GITHUB_TOKEN=secret-value", "VORNA_GITHUB_TOKEN=x", "FOO=bar"};
  auto pty = Pty::start(opts);
  ASSERT_TRUE(pty) << pty.error().message();
  auto out = readUntil(**pty, "");
  EXPECT_NE(out.text.find("FOO=bar"), std::string::npos);
  EXPECT_NE(out.text.find("TERM=xterm-256color"), std::string::npos);
  // Neither the token's value nor the prefixed variable name appears, so scrubbing reaches beyond
  // the exact name GITHUB_TOKEN.
  EXPECT_EQ(out.text.find("secret-value"), std::string::npos);
  EXPECT_EQ(out.text.find("VORNA_GITHUB_TOKEN"), std::string::npos);
}

TEST(PtyShell, AShellThatEndsReportsClosedAfterItsLastOutput) {
  auto pty = Pty::start(shOptions("echo bye"));
  ASSERT_TRUE(pty) << pty.error().message();
  auto out = readUntil(**pty, "");
  // The end is reported as closed only after the echoed text has been read.
  EXPECT_TRUE(out.closed);
  EXPECT_NE(out.text.find("bye"), std::string::npos);
  // The pty reports the end when the last descriptor on it closes, which
  // can be a moment before the process has finished exiting.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!(*pty)->shellExited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE((*pty)->shellExited());
  // Reads keep failing once ended.
  char buf[16];
  EXPECT_FALSE((*pty)->read(buf, sizeof buf));
}

TEST(PtyShell, StartFailuresNameTheReasonAndLeaveNothingRunning) {
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"", "pty 启动失败: no shell command"},
      {"/nonexistent/shell -i", "pty 启动失败: exec /nonexistent/shell: no such file or directory"},
      {"no-such-shell-here", "pty 启动失败: exec: \"no-such-shell-here\": executable file not found in $PATH"},
  };
  // Each case compares the whole message, including the reason after the fixed prefix.
  for (const auto& c : cases) {
    auto pty = Pty::start(shOptions(c.command));
    ASSERT_FALSE(pty) << c.command;
    EXPECT_EQ(pty.error().message(), c.want);
  }
  // A folder exists but cannot be executed; this is reported as permission denied.
  auto dirAsShell = Pty::start(shOptions("/tmp"));
  ASSERT_FALSE(dirAsShell);
  EXPECT_EQ(dirAsShell.error().message(), "pty 启动失败: exec /tmp: permission denied");
}

TEST(PtyShell, HangupWakesABlockedRead) {
  auto pty = Pty::start(shOptions("sleep 1000"));
  ASSERT_TRUE(pty) << pty.error().message();
  // The read runs on another thread so this one can call hangup() while it blocks; sleep 1000
  // produces no output that would end the read.
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    return (*pty)->read(buf, sizeof buf);
  });
  // Lets the reader reach the blocking read before the hang-up.
  std::this_thread::sleep_for(50ms);
  (*pty)->hangup();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrPtyClosed));
}

TEST(PtyShell, CloseKillsTheWholeSessionEvenJobsInOtherGroupsAndShellsIgnoringHangup) {
  TempDir dir;
  // Job control gives the background job a process group of its own; the
  // shell ignores SIGHUP, so only the final kill ends it.
  std::string script = writeScript(dir, "shell.sh",
                                   "trap '' HUP\nset -m\nsleep 1000 &\necho JOB=$!\nsleep 1000 &\necho JOB=$!\nwait\n");
  auto opts = shOptions(script);
  // A short grace, so the shell that ignores SIGHUP reaches the final kill quickly.
  opts.closeGrace = 100ms;
  auto pty = Pty::start(opts);
  ASSERT_TRUE(pty) << pty.error().message();
  // The first line is read on its own before looking for JOB=. The loop below collects every JOB=
  // pid found in both pieces, which may be one or two.
  auto out = readUntil(**pty, "\n", 5000ms);
  auto more = readUntil(**pty, "JOB=", 5000ms);
  std::string text = out.text + more.text;
  std::vector<pid_t> jobs;
  for (size_t p = text.find("JOB="); p != std::string::npos; p = text.find("JOB=", p + 1)) {
    // The pid starts right after the four characters of JOB=.
    jobs.push_back(pid_t(std::strtol(text.c_str() + p + 4, nullptr, 10)));
  }
  ASSERT_FALSE(jobs.empty()) << text;
  pid_t shell = (*pty)->pid();
  auto start = std::chrono::steady_clock::now();
  (*pty)->close();
  // close() must return promptly even though the shell ignores SIGHUP.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(testing::processEndsSoon(shell));
  // Under set -m each job has a process group of its own, and it must still end.
  for (pid_t j : jobs) EXPECT_TRUE(testing::processEndsSoon(j)) << j;
  (*pty)->close();  // idempotent
}

TEST(PtyShell, WritesToAShellThatTakesNoInputAreBounded) {
  // In raw mode the line discipline keeps what it was given until it is
  // read, so a program that never reads fills it up.
  TempDir dir;
  auto opts = shOptions(writeScript(dir, "raw.sh", "stty raw -echo\necho ready\nsleep 1000"));
  opts.writeTimeout = 200ms;
  auto pty = Pty::start(opts);
  ASSERT_TRUE(pty) << pty.error().message();
  ASSERT_NE(readUntil(**pty, "ready").text.find("ready"), std::string::npos);
  // One MiB, far more than a raw-mode line discipline holds without a reader.
  std::string big(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto st = (*pty)->write(big);
  // The write fails instead of blocking, bounded by the 200 ms writeTimeout; the 5 s limit leaves
  // room for a slow machine.
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vorna::platform
