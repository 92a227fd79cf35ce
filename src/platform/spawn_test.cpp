/*
 * Tests spawnProcess: a parent-death signal follows the thread that spawned the child rather than
 * the whole process, and an exec failure is reported with a "fork/exec <program>: " prefix on both
 * the posix_spawn and the fork route.
 */
#include "platform/spawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorna::platform {
namespace {

TEST(Spawn, ParentDeathSignalFollowsTheSpawningThread) {
  Result<pid_t> child = fail("not started");
  std::thread spawner([&] {
    SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.newSession = true;
    spec.parentDeathSignal = SIGKILL;
    child = spawnProcess(spec);
  });
  // Joining ends the spawning thread, so the kernel sends SIGKILL to the sleeping child while this
  // process still runs.
  spawner.join();
  ASSERT_TRUE(child) << child.error().message();
  // The thread that spawned it has ended: the kernel kills the child.
  int status = 0;
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Spawn, ExecFailureIsReported) {
  // A signal of 0 takes the posix_spawn route and SIGKILL takes the fork route.
  for (int signal : {0, SIGKILL}) {
    SpawnSpec spec;
    spec.program = "/nonexistent/program";
    spec.parentDeathSignal = signal;
    auto r = spawnProcess(spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(hasPrefix(r.error().message(), "fork/exec /nonexistent/program: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace vorna::platform
