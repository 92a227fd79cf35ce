/*
 * Tests LoginGuard against a fake monotonic clock that the tests advance by hand. They cover the
 * fifth failure locking for 300 seconds and the rounding of the time left. They also cover count
 * resets by a success, by a gap longer than the window and after a lock, and the dropping of stale
 * records by Locked and sweep.
 */
#include "core/login_guard.h"
#include "testing/fake_clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace vorna::core {
namespace {

using namespace std::chrono_literals;

class LoginGuardTest : public ::testing::Test {
 protected:
  FakeMonoClock clock;
  LoginGuard guard{clock.fn()};
  const std::string ip = "192.0.2.7";

  // Each failure is followed by the gap, so n failures move the clock n gaps forward.
  void failTimes(int n, std::chrono::nanoseconds gap = 1s) {
    for (int i = 0; i < n; i++) {
      guard.Fail(ip);
      clock.advance(gap);
    }
  }
};

TEST_F(LoginGuardTest, UnknownKeyIsNotLocked) {
  auto l = guard.Locked(ip);
  EXPECT_FALSE(l.locked);
  EXPECT_EQ(l.seconds, 0);
}

TEST_F(LoginGuardTest, FifthFailureLocksForFiveMinutes) {
  failTimes(4);
  EXPECT_FALSE(guard.Locked(ip).locked);
  guard.Fail(ip);
  auto l = guard.Locked(ip);
  EXPECT_TRUE(l.locked);
  EXPECT_EQ(l.seconds, 300);
  EXPECT_EQ(l.message(), "失败次数过多，请 300 秒后再试");
  EXPECT_FALSE(guard.Locked("198.51.100.1").locked) << "other clients are not affected";
}

TEST(LoginGuardLock, RemainingSecondsRoundUp) {
  struct Case {
    std::chrono::nanoseconds at;  // time since the lock began
    bool locked;
    int64_t seconds;
  };
  // Five failures at one instant lock at time zero, and each case looks at the lock the given time
  // later; at exactly 300 s the lock has ended, because Locked needs the current time to be before
  // the end.
  const Case cases[] = {
      {0s, true, 300},
      {500ms, true, 300},   // 299.5 s left
      {1s, true, 299},      // 299 s left
      {299s, true, 1},      // 1 s left
      {299500ms, true, 1},  // 0.5 s left
      {300s - 1ns, true, 1},
      {300s, false, 0},  // the lock has ended
  };
  for (const auto& c : cases) {
    FakeMonoClock clock;
    LoginGuard g{clock.fn()};
    for (int i = 0; i < 5; i++) g.Fail("k");
    clock.advance(c.at);
    auto l = g.Locked("k");
    EXPECT_EQ(l.locked, c.locked) << c.at.count();
    EXPECT_EQ(l.seconds, c.seconds) << c.at.count();
  }
}

TEST_F(LoginGuardTest, SuccessClearsTheCount) {
  failTimes(4);
  guard.Success(ip);
  failTimes(4);
  EXPECT_FALSE(guard.Locked(ip).locked);
  guard.Fail(ip);
  EXPECT_TRUE(guard.Locked(ip).locked);
}

TEST_F(LoginGuardTest, FailureAfterTheWindowStartsANewCount) {
  failTimes(3, 1s);
  guard.Fail(ip);      // fourth
  // Sixteen minutes exceeds the 15-minute window, so the next failure counts as the first.
  clock.advance(16min);
  guard.Fail(ip);      // counts as the first again
  EXPECT_FALSE(guard.Locked(ip).locked);
  failTimes(3, 1s);
  EXPECT_FALSE(guard.Locked(ip).locked);
  guard.Fail(ip);
  EXPECT_TRUE(guard.Locked(ip).locked);
}

TEST_F(LoginGuardTest, FailuresJustInsideTheWindowKeepCounting) {
  failTimes(4, 15min);  // each exactly 15 minutes after the previous
  guard.Fail(ip);
  EXPECT_TRUE(guard.Locked(ip).locked);
}

TEST_F(LoginGuardTest, CountRestartsAfterALock) {
  // Five failures at one instant lock; 301 s later the lock is over, and the count has stayed at
  // zero since the lock began.
  failTimes(5, 0s);
  clock.advance(301s);
  EXPECT_FALSE(guard.Locked(ip).locked);
  failTimes(4, 1s);
  EXPECT_FALSE(guard.Locked(ip).locked);
  guard.Fail(ip);
  auto l = guard.Locked(ip);
  EXPECT_TRUE(l.locked);
  EXPECT_EQ(l.seconds, 300);
}

TEST_F(LoginGuardTest, LockedDropsARecordOlderThanTheWindow) {
  guard.Fail(ip);
  EXPECT_EQ(guard.size(), 1u);
  clock.advance(15min);
  guard.Locked(ip);
  EXPECT_EQ(guard.size(), 1u) << "exactly 15 minutes is still inside the window";
  clock.advance(1s);
  guard.Locked(ip);
  EXPECT_EQ(guard.size(), 0u);
}

TEST_F(LoginGuardTest, SweepDropsOnlyStaleRecords) {
  guard.Fail("a");
  clock.advance(10min);
  failTimes(5, 0s);  // ip locked now
  clock.advance(6min);
  // At 16 minutes ip failed only 6 minutes ago, so it stays even though its lock ended at 15
  // minutes.
  EXPECT_EQ(guard.sweep(), 1u) << "'a' is 16 minutes quiet";
  EXPECT_EQ(guard.size(), 1u);
  clock.advance(10min);
  // ip's last failure is now 16 minutes back and its lock has ended, so it is dropped too.
  EXPECT_EQ(guard.sweep(), 1u);
  EXPECT_EQ(guard.size(), 0u);
}

TEST(LoginGuardMessage, FillsTheSeconds) {
  EXPECT_EQ(loginLockedMessage(17), "失败次数过多，请 17 秒后再试");
}

}  // namespace
}  // namespace vorna::core
