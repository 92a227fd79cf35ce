#include "base/context.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vorna {
namespace {

using namespace std::chrono_literals;

// A wait far longer than the test: it must end because of what the test does.
constexpr auto kLongWait = std::chrono::minutes(2);

// How long a call took, to tell "woken" from "ran out".
template <typename F>
Context::Clock::duration timed(F&& f) {
  auto t0 = Context::Clock::now();
  f();
  return Context::Clock::now() - t0;
}

TEST(Context, AWaitBelowEndsWhenAnAncestorIsCancelled) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(std::chrono::hours(1));
  auto waiter = std::async(std::launch::async, [&] {
    bool done = false;
    auto took = timed([&] { done = grandchild.waitFor(kLongWait); });
    return std::pair{done, took};
  });
  std::this_thread::sleep_for(20ms);
  root.cancel();
  auto [done, took] = waiter.get();
  EXPECT_TRUE(done);
  EXPECT_LT(took, kLongWait / 2);
  EXPECT_EQ(grandchild.err()->message(), Context::kCanceled);
  // Made after the cancel: done from the start.
  EXPECT_TRUE(root.withCancel().waitFor(kLongWait));
}

TEST(Context, AnAncestorsDeadlineEndsAWaitBelow) {
  Context parent = Context::background().withTimeout(30ms);
  Context child = parent.withCancel();
  auto took = timed([&] { EXPECT_TRUE(child.waitFor(kLongWait)); });
  EXPECT_LT(took, kLongWait / 2);
  EXPECT_EQ(child.err()->message(), Context::kDeadlineExceeded);
}

TEST(Context, ACancelBelowLeavesTheParentRunning) {
  Context parent = Context::background();
  Context child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(parent.waitFor(10ms));
  EXPECT_FALSE(parent.err());
}

}  // namespace
}  // namespace vorna
