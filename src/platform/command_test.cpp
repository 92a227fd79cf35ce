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

  spec = cmd("sh", {"-c", "head -c 100000 /dev/zero"});
  spec.maxOutput = 1000;
  ASSERT_TRUE(run(spec, out));
  EXPECT_EQ(out.output.size(), 1000u);
  EXPECT_TRUE(out.truncated);
}

TEST(Command, StandardErrorKeptApartOnRequest) {
  CommandOutput out;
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
  st = run(cmd("true", {}, "/nonexistent/folder"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  EXPECT_TRUE(findProgram("sh", "/nonexistent:/bin"));
  EXPECT_FALSE(findProgram("sh", "/nonexistent"));
}

TEST(Command, TheContextEndsTheWholeGroup) {
  TempDir dir("vorna-cmd");
  CommandOutput out;
  // A child that leaves a grandchild holding the output open.
  CommandSpec spec = cmd("sh", {"-c", "sleep 30 & echo $! > " + dir.file("pid") + "; sleep 30"});
  auto started = std::chrono::steady_clock::now();
  auto st = run(spec, out, Context::background().withTimeout(300ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCommandDeadline));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::string pid = dir.read("pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  for (int i = 0; i < 100 && pathExists("/proc/" + pid + "/cmdline") && readFile("/proc/" + pid + "/cmdline")->size(); i++)
    std::this_thread::sleep_for(20ms);
  auto cmdline = readFile("/proc/" + pid + "/cmdline");
  EXPECT_TRUE(!cmdline || cmdline->empty()) << "the grandchild still runs";

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  st = run(cmd("true"), out, cancelled);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCommandCanceled));
}

TEST(Command, ChildrenGetTheScrubbedEnvironment) {
  ::setenv("VORNA_GITHUB_TOKEN", "secret-token", 1);
  CommandOutput out;
  ASSERT_TRUE(run(cmd("env"), out));
  ::unsetenv("VORNA_GITHUB_TOKEN");
  EXPECT_EQ(out.output.find("secret-token"), std::string::npos);
  ASSERT_TRUE(run(cmd("env", {}, "", {"ONLY=1"}), out));
  EXPECT_EQ(out.output, "ONLY=1\n");
}

}  // namespace
}  // namespace vorna::platform
