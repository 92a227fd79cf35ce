/*
 * Exercises the lock module in a fresh private folder per test. It covers contention within the
 * process and with a forked child, refusal of bad names and symbolic links, the 0700 folder rules,
 * and how the folder is chosen from XDG_RUNTIME_DIR.
 */
#include "platform/instance_lock.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/locks";
    // Each test's locks folder is created through ensurePrivateDirectory, the same check that is
    // under test.
    ASSERT_TRUE(ensurePrivateDirectory(dir_));
  }
  TempDir tmp_;
  std::string root_, dir_;
};

TEST_F(InstanceLockTest, FirstHolderWinsSecondSeesAlreadyExists) {
  auto first = acquireNamedLock(dir_, "VornaDesktop");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->alreadyExists);
  EXPECT_EQ(first->lock->path(), dir_ + "/VornaDesktop.lock");

  // A second open of the same name (a separate open file description) is
  // refused exactly as another process would be.
  auto second = acquireNamedLock(dir_, "VornaDesktop");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->alreadyExists);
  EXPECT_FALSE(second->lock);

  // Another name is independent.
  auto other = acquireNamedLock(dir_, "VornaDesktopProfile_00112233445566778899aabbccddeeff");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->alreadyExists);

  // Resetting the pointer runs the NamedLock destructor, which closes the descriptor and frees the
  // lock; the "other" lock stays held.
  first->lock.reset();
  auto again = acquireNamedLock(dir_, "VornaDesktop");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->alreadyExists) << "a released lock is free at once";
}

TEST_F(InstanceLockTest, LockHeldByAnotherProcessAndFreedWhenItExits) {
  // Two pipes order the processes. The child reports whether it got the lock, then blocks until
  // the parent writes, so the parent tests contention while the child surely holds the lock.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = acquireNamedLock(dir_, "VornaDesktop");
    // The child reports 'y' or 'n' through the pipe, and the parent asserts on it.
    char ok = (held && held->lock) ? 'y' : 'n';
    (void)!::write(toParent[1], &ok, 1);
    char c;
    (void)!::read(toChild[0], &c, 1);  // hold until told
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto attempt = acquireNamedLock(dir_, "VornaDesktop");
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->alreadyExists);

  char go = 'x';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int status = 0;
  // Waiting for the child ensures it has fully exited, and its descriptor is closed, before the
  // lock is tried again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

  auto after = acquireNamedLock(dir_, "VornaDesktop");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->alreadyExists) << "the kernel releases the lock of an ended process";
}

TEST_F(InstanceLockTest, RefusesNamesThatAreNotPlainFileNames) {
  for (std::string bad : {"", ".", "..", "a/b", "../VornaDesktop"}) {
    auto r = acquireNamedLock(dir_, bad);
    EXPECT_FALSE(r) << "name " << bad;
  }
}

TEST_F(InstanceLockTest, LockFileThatIsASymlinkIsRefused) {
  std::string target = root_ + "/elsewhere";
  // The link's target does not exist; the lock attempt must refuse the link rather than create the
  // target through it.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/VornaDesktop.lock").c_str()), 0);
  auto r = acquireNamedLock(dir_, "VornaDesktop");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(target)) << "nothing is created through the link";
}

TEST_F(InstanceLockTest, PrivateDirectoryIsCreated0700AndNarrowed) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Widening the folder to 0777 checks that an existing folder is narrowed back, not just created
  // correctly.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_TRUE(ensurePrivateDirectory(dir_));
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(InstanceLockTest, PrivateDirectoryRefusesSymlinkAndFile) {
  std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  // The link points at a real private folder, yet lstat sees the link itself and refuses it.
  EXPECT_FALSE(ensurePrivateDirectory(link));

  std::string file = root_ + "/file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(ensurePrivateDirectory(file));
}

TEST_F(InstanceLockTest, LockDirectoryFollowsXdgRuntimeDir) {
  const char* prev = std::getenv("XDG_RUNTIME_DIR");
  // The previous value is kept so it can be restored at the end for later tests.
  std::string saved = prev ? prev : "";
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  auto d = lockDirectory();
  ASSERT_TRUE(d) << d.error().message();
  // This call also creates root_/vorna as a private folder.
  EXPECT_EQ(*d, root_ + "/vorna");

  // A relative value is not trusted; the per-user folder in /tmp is used.
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  d = lockDirectory();
  ASSERT_TRUE(d) << d.error().message();
  // The per-user folder in /tmp is really created or narrowed by this call.
  EXPECT_EQ(*d, "/tmp/vorna-" + std::to_string(::geteuid()));

  if (prev) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace vorna::platform
