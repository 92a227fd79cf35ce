#include "base/periodic_task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(PeriodicTask, DestructionEndsALongWaitWithoutRunningTheBody) {
  std::atomic<int> runs{0};
  {
    PeriodicTask task(std::chrono::hours(1), [&] { runs++; });
    EXPECT_TRUE(task.running());
  }  // must not wait an hour
  EXPECT_EQ(runs.load(), 0);
}

TEST(PeriodicTask, RunsTheBodyRepeatedlyUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  PeriodicTask task(std::chrono::milliseconds(1), [&] {
    std::lock_guard lk(mu);
    runs++;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // An event wait, not a timing assertion: the generous bound only keeps a
    // broken build from hanging.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return runs >= 3; }));
  }
  task.stop();
  EXPECT_FALSE(task.running());
  int after;
  {
    std::lock_guard lk(mu);
    after = runs;
  }
  task.stop();  // idempotent
  std::lock_guard lk(mu);
  EXPECT_EQ(runs, after);
}

}  // namespace
}  // namespace vorna
