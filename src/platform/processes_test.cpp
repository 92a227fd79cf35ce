/*
 * Checks the /proc reader. It parses stat lines with awkward command names and short or malformed
 * input, and verifies the start-token arithmetic and the state words. It then reads this process,
 * lists and identifies a forked sleeper, and refuses to signal it under a wrong token. Finally it
 * terminates the sleeper under its real token and sees both readers report it gone once reaped.
 */
#include "platform/processes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/test_process.h"

namespace vorna::platform {
namespace {

TEST(ProcStat, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    bool ok;
    char state;
    uint64_t flags, utime, stime, start;
  };
  // A command name may hold blanks and parentheses of its own.
  const std::string tail = " 1 1 1 0 -1 2097216 10 0 0 0 7 3 0 0 20 0 1 0 12345 0 0";
  // After the state letter, the tail puts flags at f[6], utime 7 and stime 3 at f[11] and f[12],
  // and starttime 12345 at f[19]. The -1 at f[5] is never parsed. The failing cases are too few
  // fields, no ')', a two-letter state, and a non-numeric flags field.
  const Case cases[] = {
      {"42 (sleep)" + std::string(" S") + tail, true, 'S', 2097216, 7, 3, 12345},
      {"42 (a) (b) x)" + std::string(" R") + tail, true, 'R', 2097216, 7, 3, 12345},
      {"42 (my prog) Z" + tail + "\n", true, 'Z', 2097216, 7, 3, 12345},
      {"42 (sleep) S 1 1", false, 0, 0, 0, 0, 0},
      {"no parenthesis at all", false, 0, 0, 0, 0, 0},
      {"42 (x) SS" + tail, false, 0, 0, 0, 0, 0},
      {"42 (x) S 1 1 1 0 -1 flags 10 0 0 0 7 3 0 0 20 0 1 0 12345", false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    StatFields f;
    EXPECT_EQ(parseStatLine(c.line, f), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(f.state, c.state) << c.line;
    EXPECT_EQ(f.flags, c.flags);
    EXPECT_EQ(f.utime, c.utime);
    EXPECT_EQ(f.stime, c.stime);
    EXPECT_EQ(f.starttime, c.start);
  }
}

TEST(ProcStat, StartTokenAndStateWords) {
  EXPECT_EQ(processStartToken(7, 1700000000, 250, 100), "7:1700000002500000000");
  EXPECT_EQ(processStartNs(0, 1, 3), 333333333);
  // One tick at 100/s moves the token by 10 ms, enough to tell the two starts apart.
  EXPECT_NE(processStartToken(7, 1700000000, 250, 100), processStartToken(7, 1700000000, 251, 100));
  const std::pair<char, const char*> words[] = {{'R', "running"}, {'S', "sleeping"},  {'D', "disk_sleep"},
                                                {'Z', "zombie"},  {'T', "stopped"},   {'t', "tracing_stop"},
                                                {'X', "dead"},    {'I', "idle"},      {'P', "parked"},
                                                {'?', "unknown"}, {0, "unknown"}};
  for (auto [c, w] : words) EXPECT_EQ(processStateWord(c), w) << c;
}

// A child that sleeps until signalled; its comm is renamed so it cannot be
// mistaken for anything the machine runs.
pid_t startSleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another test of this program may have set a SIGTERM handler or mask.
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "vorna-sleeper");
    // The child never leaves this loop on its own; only a signal whose default action ends it,
    // such as SIGTERM, stops it.
    for (;;) ::pause();
  }
  return pid;
}

TEST(ProcReaders, ReadsItselfAndAChild) {
  auto self = readProcess("/proc", int32_t(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->statRead);
  EXPECT_FALSE(self->exePath.empty());
  EXPECT_FALSE(self->kernelThread);
  EXPECT_TRUE(self->rssBytes && *self->rssBytes > 0);
  ASSERT_TRUE(self->realUid);
  EXPECT_FALSE(self->user.empty());
  // The token's prefix before ':' is the pid.
  EXPECT_EQ(self->startToken.substr(0, self->startToken.find(':')), std::to_string(::getpid()));

  pid_t child = startSleeper();
  ASSERT_GT(child, 0);
  auto all = readProcesses("/proc");
  ASSERT_TRUE(all);
  bool seen = false;
  for (const auto& p : *all)
    if (p.pid == child) seen = true;
  EXPECT_TRUE(seen);
  auto id = readProcessIdentity(child);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->pid, child);
  EXPECT_FALSE(id->startToken.empty());

  // The token of another instance is refused and nothing is sent.
  auto wrong = terminateProcess(child, std::to_string(child) + ":1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kErrProcessChanged));
  // Signal 0 only probes, so success shows the child still exists after the refused call.
  EXPECT_EQ(::kill(child, 0), 0);

  EXPECT_TRUE(terminateProcess(child, id->startToken));
  bool ended = testing::processEndsSoon(child);
  if (!ended) ::kill(child, SIGKILL);  // never leave the child behind
  int status = 0;
  // The killed child stays a zombie, still listed in /proc, until this waitpid reaps it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Gone (reaped): both reads say so.
  auto gone = readProcessIdentity(child);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kErrProcessGone));
  auto again = terminateProcess(child, id->startToken);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrProcessGone));
}

TEST(ProcReaders, KernelThreadsAreMarked) {
  // PID 2 is kthreadd on a host; inside a PID namespace it may not exist.
  auto p = readProcess("/proc", 2);
  // A visible exe path means PID 2 is a user process here, so the test skips instead of failing.
  if (!p || p->exePath.size() > 0) GTEST_SKIP() << "no kernel thread visible as PID 2 here";
  EXPECT_TRUE(p->kernelThread);
}

TEST(ProcReaders, MissingProcFolderFails) {
  EXPECT_FALSE(readProcesses("/nonexistent-proc-folder"));
  // A pid of 0 is refused outright.
  EXPECT_FALSE(readProcess("/proc", 0));
}

}  // namespace
}  // namespace vorna::platform
