/*
 * Checks that the event-loop marker belongs to one thread only, and that a blocking primitive
 * aborts once its thread is marked, in builds where the check is compiled in.
 */
#include "base/blocking.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace vorna {
namespace {

TEST(Blocking, OnlyMarkedThreadsAreEventLoops) {
  EXPECT_FALSE(onEventLoopThread());
  assertMayBlock("test");  // an ordinary thread may block
  bool marked = false, after = false;
  // A fresh thread starts unmarked, and only marking it changes the answer; the main thread stays
  // unmarked after the join.
  std::thread([&] {
    after = onEventLoopThread();
    markEventLoopThread();
    marked = onEventLoopThread();
  }).join();
  EXPECT_FALSE(after);
  EXPECT_TRUE(marked);
  EXPECT_FALSE(onEventLoopThread()) << "the marker belongs to its thread";
}

#ifndef NDEBUG
TEST(BlockingDeathTest, BlockingPrimitivesAbortOnAnEventLoop) {
  // The threadsafe style runs the death statement in a re-executed child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        markEventLoopThread();
        (void)readFile("/dev/null");
      },
      "blocking work on an event-loop thread: readFile");
}
#endif

}  // namespace
}  // namespace vorna
