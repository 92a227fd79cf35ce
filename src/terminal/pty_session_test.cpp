// Sessions over real shells on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "terminal/manager.h"
#include "platform/test_process.h"
#include "terminal/polling.h"
#include "testing/temp_dir.h"

namespace vorna::terminal {
namespace {

using namespace std::chrono_literals;

// Runs /bin/sh with a small fixed environment. The prompt "$ " can be recognised in the output,
// and a 100 ms close grace keeps closing quick.
TermManagerOptions shOptions() {
  ShellOptions shell;
  shell.command = "/bin/sh";
  shell.env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "PS1=$ "};
  shell.closeGrace = 100ms;
  TermManagerOptions o;
  o.startShell = ptyShellStarter(shell);
  return o;
}

// Polls (bounded), appending to `seen`, until `done(seen)` holds.
template <class Done>
void pollUntil(TermManager& terms, const std::string& sid, int64_t& offset, std::string& seen, Done done) {
  // Every wait is bounded to 5 s, so a silent shell fails the test instead of hanging it.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!done(seen) && std::chrono::steady_clock::now() < end) {
    // A failed poll, such as for an unknown session, ends the wait.
    auto r = termHTTPPoll(terms, sid, std::to_string(offset));
    if (!r) break;
    seen += (*r)["data"].get<std::string>();
    // The returned offset becomes the next request's offset, so no output is read twice.
    offset = (*r)["offset"].get<int64_t>();
    // After the shell exits no more output will come.
    if ((*r)["exited"].get<bool>()) break;
    std::this_thread::sleep_for(5ms);
  }
}

auto has(std::string needle) {
  return [needle](const std::string& s) { return s.find(needle) != std::string::npos; };
}

// The number after "PID=" in the shell's output (not in the echo of the
// command, where "$$" follows).
pid_t printedPid(const std::string& out) {
  // Each "PID=" is tried in turn. In the echoed command line it is followed by "$$", so no digit
  // follows and that match is skipped.
  for (size_t p = out.find("PID="); p != std::string::npos; p = out.find("PID=", p + 1)) {
    size_t end = p + 4;
    while (end < out.size() && std::isdigit(uint8_t(out[end]))) end++;
    // Digits followed by the line end: the whole number has arrived.
    if (end > p + 4 && end < out.size()) return pid_t(std::strtol(out.c_str() + p + 4, nullptr, 10));
  }
  // Zero means no complete number has been printed yet.
  return 0;
}

TEST(PtySessions, OpenTypePollResizeReattachAndClose) {
  TermManager terms(shOptions());
  // An empty body opens a new session, whose output starts at offset 0.
  auto opened = termHTTPOpen(terms, "");
  ASSERT_TRUE(opened) << opened.error().message();
  std::string sid = (*opened)["sid"];
  EXPECT_EQ((*opened)["offset"], 0);
  int64_t at = 0;
  // The arithmetic makes "hi-42" appear only in the shell's output. The echoed input shows
  // "hi-$((40+2))", so a match proves the command ran.
  ASSERT_TRUE(termHTTPInput(terms, R"({"sid":")" + sid + R"(","data":"echo hi-$((40+2)); echo PID=$$\n"})"));
  std::string out;
  pollUntil(terms, sid, at, out, [](const std::string& s) { return printedPid(s) > 0 && has("hi-42")(s); });
  ASSERT_NE(out.find("hi-42"), std::string::npos) << out;
  pid_t shell = printedPid(out);
  ASSERT_GT(shell, 1);

  // After the resize, stty size prints rows then columns, so "30 100" shows the pseudo-terminal
  // took the new size.
  ASSERT_TRUE(termHTTPResize(terms, R"({"sid":")" + sid + R"(","cols":100,"rows":30})"));
  ASSERT_TRUE(termHTTPInput(terms, R"({"sid":")" + sid + R"(","data":"stty size\n"})"));
  std::string size;
  pollUntil(terms, sid, at, size, has("30 100"));
  EXPECT_NE(size.find("30 100"), std::string::npos) << size;

  // Opening with an existing sid attaches to it. The snapshot holds earlier output, and its offset
  // is no later than the session's current one.
  auto again = termHTTPOpen(terms, R"({"sid":")" + sid + R"("})");
  ASSERT_TRUE(again);
  std::string snap = (*again)["snapshot"];
  EXPECT_NE(snap.find("hi-42"), std::string::npos) << snap;
  EXPECT_LE((*again)["offset"].get<int64_t>(), terms.get(sid)->offset());

  // Closing returns null, the shell process ends and the session can no longer be polled.
  EXPECT_TRUE(termHTTPClose(terms, R"({"sid":")" + sid + R"("})").is_null());
  EXPECT_TRUE(platform::testing::processEndsSoon(shell));
  EXPECT_FALSE(termHTTPPoll(terms, sid, "0"));
}

TEST(PtySessions, AShellThatExitsEndsItsSession) {
  TermManager terms(shOptions());
  auto s = terms.create(80, 24);
  ASSERT_TRUE(s) << s.error().message();
  // Typing exit makes the shell end by itself, without a close.
  ASSERT_TRUE((*s)->write("exit\n"));
  auto end = std::chrono::steady_clock::now() + 5s;
  int64_t at = 0;
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < end) {
    // Each read waits at most a second, and the returned offset carries into the next one.
    auto r = (*s)->readSince(at, 1s);
    at = r.offset;
    exited = r.exited;
  }
  EXPECT_TRUE(exited);
  // The manager still lists the ended session, marked as exited.
  EXPECT_TRUE(terms.list()[0].exited);
}

TEST(PtySessions, NewShellsStartInTheHomeFolderUnlessTheCallerNamesOne) {
  TempDir home("vorna-term-home"), given("vorna-term-cwd");
  ASSERT_FALSE(home.path().empty());
  ASSERT_FALSE(given.path().empty());
  struct Case {
    std::string workDir, home, want;
  };
  const Case cases[] = {
      {"", home.path(), home.path()},                    // like a login shell
      {given.path(), home.path(), given.path()},         // the caller's folder wins
      {"", "", "/"},                                     // no home folder known
      {"", home.file("gone"), "/"},                      // a home folder that is not there
      {"", "relative/home", "/"},                        // nor one that is no absolute path
  };
  for (const auto& c : cases) {
    ShellOptions shell;
    shell.command = "/bin/sh";
    shell.env = {"PATH=/usr/bin:/bin", "PS1=$ "};
    shell.closeGrace = 100ms;
    shell.workDir = c.workDir;
    shell.home = c.home;
    EXPECT_EQ(shellStartFolder(shell), c.want) << c.workDir << " | " << c.home;
    TermManagerOptions o;
    o.startShell = ptyShellStarter(shell);
    TermManager terms(o);
    auto s = terms.create(80, 24);
    ASSERT_TRUE(s) << s.error().message();
    // The echo of the typed line shows "$(pwd -P)" rather than a folder, so only the shell's
    // output can match the bracketed path.
    ASSERT_TRUE((*s)->write("echo \"CWD=[$(pwd -P)]\"\n"));
    // pwd -P prints the physical path; canonical resolves symlinks the same way, so a temporary
    // folder reached through a link still compares equal.
    std::string want = "CWD=[" + std::filesystem::canonical(c.want).string() + "]";
    std::string out;
    int64_t at = 0;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto r = (*s)->readSince(at, 200ms);
      out += r.data;
      at = r.offset;
      if (r.exited) break;
    }
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

// A shell that cannot be executed makes the open fail with 500 and the start error in the message.
TEST(PtySessions, AShellThatCannotStartIsReported) {
  ShellOptions shell;
  shell.command = "/nonexistent/shell";
  TermManagerOptions o;
  o.startShell = ptyShellStarter(shell);
  TermManager terms(o);
  auto r = termHTTPOpen(terms, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(httpStatusOf(r.error()), 500);
  EXPECT_EQ(r.error().message(), "启动 shell 失败: pty 启动失败: exec /nonexistent/shell: no such file or directory");
  // No session is left registered after the failed start.
  EXPECT_EQ(terms.size(), 0u);
}

TEST(PtySessions, StoppingEndsRunningShells) {
  TermManager terms(shOptions());
  auto s = terms.create(80, 24);
  ASSERT_TRUE(s);
  // Ignoring SIGHUP means the shell survives a plain hangup. The test then shows that stop still
  // ends a shell that does so.
  ASSERT_TRUE((*s)->write("trap '' HUP; echo PID=$$\n"));
  int64_t at = 0;
  std::string out;
  auto end = std::chrono::steady_clock::now() + 5s;
  // Waits for the PID and for a prompt after it, so the line has run and the shell is idle.
  while (printedPid(out) == 0 || out.find("$ ", out.rfind("PID=")) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) break;
    auto r = (*s)->readSince(at, 100ms);
    out += r.data;
    at = r.offset;
  }
  pid_t shell = printedPid(out);
  ASSERT_GT(shell, 1) << out;
  // Stopping gets a 5 s deadline. Afterwards the session must report exited and the process must
  // be gone.
  ASSERT_TRUE(terms.stop(Context::background().withTimeout(5s)));
  EXPECT_TRUE((*s)->exited());
  EXPECT_TRUE(platform::testing::processEndsSoon(shell));
}

}  // namespace
}  // namespace vorna::terminal
