#include "base/background.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vorna {
namespace {

using namespace std::chrono_literals;

// A generous bound that only keeps a broken build from hanging; the tests
// wait for events, never for time.
constexpr auto kEventually = 60s;

Context deadlineIn(std::chrono::milliseconds d) { return Context::background().withTimeout(d); }

TEST(BackgroundService, StopEndsLoopsThatWaitForHoursBeforeTheDeadline) {
  std::atomic<int> runs{0};
  BackgroundService bg;  // after what its tasks use: it outlives none of it
  ASSERT_TRUE(bg.every("hourly", 1h, [&](const Context&) { runs++; }));
  ASSERT_TRUE(bg.every("daily", 24h, [&](const Context&) { runs++; }));
  EXPECT_EQ(bg.running().size(), 2u);
  // The loops sleep for hours; stop must not wait for them to wake.
  auto st = bg.stop(deadlineIn(kEventually));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(bg.running().empty());
  EXPECT_EQ(runs.load(), 0);
}

TEST(BackgroundService, LoopsRunRepeatedlyUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  BackgroundService bg;  // after what its tasks use: it outlives none of it
  bg.every("fast", 1ms, [&](const Context&) {
    std::lock_guard lk(mu);
    runs++;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kEventually, [&] { return runs >= 3; }));
  }
  ASSERT_TRUE(bg.stop(deadlineIn(kEventually)));
  int after;
  {
    std::lock_guard lk(mu);
    after = runs;
  }
  std::this_thread::sleep_for(5ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(runs, after);
}

TEST(BackgroundService, OneOffTasksSeeTheStopThroughTheirContext) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> started{false};
  BackgroundService bg;  // after what its tasks use: it outlives none of it
  ASSERT_TRUE(bg.run("long job", [&](const Context& ctx) {
    started = true;
    ctx.wait();
    sawCancel = ctx.done();
  }));
  while (!started) std::this_thread::yield();
  ASSERT_TRUE(bg.stop(deadlineIn(kEventually)));
  EXPECT_TRUE(sawCancel.load());
  // A stopped service starts nothing more.
  EXPECT_FALSE(bg.run("late", [](const Context&) {}));
  EXPECT_FALSE(bg.every("late loop", 1s, [](const Context&) {}));
}

TEST(BackgroundService, StopNamesTasksStillRunningAtTheDeadline) {
  // Declared before the service: its destructor joins the task, which may
  // still be reading them when the test ends.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  BackgroundService bg;
  ASSERT_TRUE(bg.run("stubborn", [&](const Context&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  }));
  auto st = bg.stop(deadlineIn(50ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrBackgroundBusy));
  EXPECT_NE(st.error().message().find("stubborn"), std::string::npos);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The destructor joins the task; nothing is left running behind it.
}

TEST(BackgroundService, FinishedTasksAreReaped) {
  BackgroundService bg;
  for (int i = 0; i < 20; i++) ASSERT_TRUE(bg.run("short", [](const Context&) {}));
  ASSERT_TRUE(bg.stop(deadlineIn(kEventually)));
  EXPECT_TRUE(bg.running().empty());
}

}  // namespace
}  // namespace vorna
