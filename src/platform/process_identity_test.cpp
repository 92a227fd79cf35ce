/*
 * Exercises the process-identity helpers against live processes. It checks this program's own
 * executable path and that its start token is stable across reads. It kills a forked child only
 * when the "still the same" predicate agrees. It checks that a first-byte lock refuses a second
 * open file description even inside one process.
 */
#include "platform/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/test_process.h"
#include "testing/temp_dir.h"

namespace vorna::platform {
namespace {

TEST(ProcessIdentity, OwnProcess) {
  auto exe = ownExecutable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->front(), '/');
  auto t1 = processStartToken(::getpid());
  auto t2 = processStartToken(::getpid());
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*t1, *t2);
  EXPECT_FALSE(processStartToken(0));
  EXPECT_FALSE(processExecutable(-1));
}

TEST(ProcessIdentity, KillOnlyWhileStillSame) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  // A predicate answering false leaves the child untouched and still counts as success, which the
  // signal-0 probe on the next line confirms.
  ASSERT_TRUE(killIfStillSame(pid, [] { return false; }));
  EXPECT_EQ(::kill(pid, 0), 0);  // untouched
  ASSERT_TRUE(killIfStillSame(pid, [] { return true; }));
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(killIfStillSame(pid, [] { return true; }));  // gone: nothing to do
}

TEST(ProcessIdentity, FirstByteLockIsExclusiveBetweenDescriptions) {
  TempDir d;
  std::string path = d.file("locks/x.lock");
  auto a = tryLockFirstByte(path);
  ASSERT_TRUE(a);
  auto b = tryLockFirstByte(path);  // another open file description, same process
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(kErrLockHeld));
  unlockAndClose(*a);
  auto c = tryLockFirstByte(path);
  ASSERT_TRUE(c);
  // The lock descriptor carries close-on-exec, so a program this process execs does not keep it
  // open.
  EXPECT_TRUE(::fcntl(*c, F_GETFD) & FD_CLOEXEC);
  unlockAndClose(*c);
}

}  // namespace
}  // namespace vorna::platform
