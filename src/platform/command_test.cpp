/*
 * Runs real shell utilities through runCommand to check merged and separate output, argument
 * passing without a shell, and the output cap. It also checks start failures, killing the whole
 * process group on cancel or deadline, and the environment a child gets. cmd builds a spec, and
 * run supplies a background context by default.
 */
#include "platform/command.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;

CommandSpec cmd(std::string program, std::vector<std::string> args = {}, std::string dir = {},
                std::vector<std::string> env = {}) {
  CommandSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  s.dir = std::move(dir);
  s.env = std::move(env);
  return s;
}

Status run(const CommandSpec& spec, CommandOutput& out, const Context& ctx = Context::background()) {
  return runCommand(ctx, spec, out);
}

TEST(Command, OutputExitAndFolder) {
  TempDir dir("vorna-cmd");
  CommandOutput out;
  // Standard error shares the buffer with standard output, so "err" lands between "out" and pwd's
  // folder, in the order written.
  CommandSpec spec = cmd("sh", {"-c", "echo out; echo err >&2; pwd; exit 3"}, dir.path());
  auto st = run(spec, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCommandExit));
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(out.output, "out\nerr\n" + dir.path() + "\n");

  // Arguments are passed as they are: no shell sees them.
  spec = cmd("printf", {"%s|", "a b", "$(id)", ";x"});
  ASSERT_TRUE(run(spec, out));
  EXPECT_EQ(out.output, "a b|$(id)|;x|");

  // 100000 bytes meet a 1000-byte cap. Exactly 1000 are kept, and the run still succeeds because
  // the rest is read and dropped.
  spec = cmd("sh", {"-c", "head -c 100000 /dev/zero"});
  spec.maxOutput = 1000;
  ASSERT_TRUE(run(spec, out));
  EXPECT_EQ(out.output.size(), 1000u);
  EXPECT_TRUE(out.truncated);
}

TEST(Command, StandardErrorKeptApartOnRequest) {
  CommandOutput out;
  // The cap applies per stream. Standard output keeps all 9 bytes of "out\nmore\n", while "err\n"
  // plus 5000 zero bytes on standard error are cut at 1000.
  CommandSpec spec = cmd("sh", {"-c", "echo out; echo err >&2; echo more; head -c 5000 /dev/zero >&2"});
  spec.separateErrors = true;
  spec.maxOutput = 1000;
  ASSERT_TRUE(run(spec, out));
  EXPECT_EQ(out.output, "out\nmore\n");
  EXPECT_EQ(out.errors.substr(0, 4), "err\n");
  EXPECT_EQ(out.errors.size(), 1000u);
  EXPECT_TRUE(out.truncated);
}

TEST(Command, StartFailures) {
  CommandOutput out;
  auto st = run(cmd("vorna-no-such-program"), out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrProgramNotFound));
  // A missing working folder fails in the child's chdir, and its errno comes back through the
  // report pipe.
  st = run(cmd("true", {}, "/nonexistent/folder"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  // Only the second PATH folder holds sh, so this passes only if the search moves past the missing
  // folder.
  EXPECT_TRUE(findProgram("sh", "/nonexistent:/bin"));
  EXPECT_FALSE(findProgram("sh", "/nonexistent"));
}

TEST(Command, TheContextEndsTheWholeGroup) {
  TempDir dir("vorna-cmd");
  CommandOutput out;
  // A child that leaves a grandchild holding the output open. The context ends
  // once the grandchild is known, however slowly the shell gets there.
  CommandSpec spec = cmd("sh", {"-c", "sleep 30 & echo $! > " + dir.file("pid") + ".tmp; mv " + dir.file("pid") +
                                          ".tmp " + dir.file("pid") + "; sleep 30"});
  Context ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    // Waits at most 1000 times 10 ms for the pid file, then cancels anyway.
    for (int i = 0; i < 1000 && !pathExists(dir.file("pid")); i++) std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto st = run(spec, out, ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCommandCanceled));
  std::string pid = dir.read("pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // A killed grandchild may linger as a zombie whose cmdline is empty, so an empty file counts as
  // gone. The loop allows up to 100 times 20 ms.
  for (int i = 0; i < 100 && pathExists("/proc/" + pid + "/cmdline") && readFile("/proc/" + pid + "/cmdline")->size(); i++)
    std::this_thread::sleep_for(20ms);
  auto cmdline = readFile("/proc/" + pid + "/cmdline");
  EXPECT_TRUE(!cmdline || cmdline->empty()) << "the grandchild still runs";

  // A deadline ends the command the same way, and says so.
  auto started = std::chrono::steady_clock::now();
  // Both sleeps hold the output pipe open, so only the deadline's kill ends the run. The 10 s
  // bound shows it came long before the 30 s sleeps finish.
  st = run(cmd("sh", {"-c", "sleep 30 & sleep 30"}), out, Context::background().withTimeout(300ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCommandDeadline));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // An already ended context fails before anything is started.
  st = run(cmd("true"), out, cancelled);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCommandCanceled));
}

TEST(Command, ChildrenGetTheScrubbedEnvironment) {
  ::setenv("VORNA_GITHUB_TOKEN", "secret-token", 1);
  CommandOutput out;
  // The environment is read when the command runs, so the token set just before must be missing
  // from env's output.
  ASSERT_TRUE(run(cmd("env"), out));
  ::unsetenv("VORNA_GITHUB_TOKEN");
  EXPECT_EQ(out.output.find("secret-token"), std::string::npos);
  // A non-empty env is passed as it stands, so env prints that single entry and nothing else.
  ASSERT_TRUE(run(cmd("env", {}, "", {"ONLY=1"}), out));
  EXPECT_EQ(out.output, "ONLY=1\n");
}

}  // namespace
}  // namespace vorna::platform
