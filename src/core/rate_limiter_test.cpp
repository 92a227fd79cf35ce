/*
 * Tests the server limiter's numbers and its pruning, with a fake monotonic clock so that time
 * moves only through clock.advance. The tests cover the five-token burst, the
 * one-token-per-12-seconds refill, separate buckets per key, and keeping the fraction accrued
 * before a refused call. They also cover the cap at burst after long idleness, and when pruning
 * runs and which buckets it spares.
 */
#include "core/rate_limiter.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  FakeMonoClock clock;
  RateLimiter limiter = NewServerRateLimiter(clock.fn());
};

TEST_F(RateLimiterTest, NewKeyAdmitsBurstThenOnePerTwelveSeconds) {
  // Five calls drain the burst; 12 s at 1/12 token per second then refill exactly one token.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(limiter.Allow("login:1.2.3.4")) << i;
  EXPECT_FALSE(limiter.Allow("login:1.2.3.4"));
  clock.advance(12s);
  EXPECT_TRUE(limiter.Allow("login:1.2.3.4"));
  EXPECT_FALSE(limiter.Allow("login:1.2.3.4"));
}

TEST_F(RateLimiterTest, KeysHaveSeparateBuckets) {
  for (int i = 0; i < 5; i++) ASSERT_TRUE(limiter.Allow("login:1.2.3.4"));
  EXPECT_FALSE(limiter.Allow("login:1.2.3.4"));
  EXPECT_TRUE(limiter.Allow("setup:1.2.3.4"));
  EXPECT_TRUE(limiter.Allow("login:1.2.3.5"));
}

TEST_F(RateLimiterTest, RefusedCallKeepsTheAccruedFraction) {
  for (int i = 0; i < 5; i++) ASSERT_TRUE(limiter.Allow("k"));
  clock.advance(6s);
  // After 6 s the bucket holds 0.5 token. The refused call keeps that half, so 6 s more make
  // exactly one token.
  EXPECT_FALSE(limiter.Allow("k"));  // half a token so far
  clock.advance(6s);
  EXPECT_TRUE(limiter.Allow("k")) << "the refused call must not delay the next token";
}

TEST_F(RateLimiterTest, IdleKeyRefillsToBurstOnly) {
  for (int i = 0; i < 5; i++) ASSERT_TRUE(limiter.Allow("k"));
  // An hour would accrue 300 tokens, but the bucket caps at five.
  clock.advance(1h);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(limiter.Allow("k")) << i;
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST_F(RateLimiterTest, FullAgainAfterSixtySeconds) {
  for (int i = 0; i < 5; i++) ASSERT_TRUE(limiter.Allow("k"));
  // 60 s × 1/12 = 5 tokens, a full bucket from empty.
  clock.advance(60s);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(limiter.Allow("k")) << i;
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST_F(RateLimiterTest, PruningStartsAboveTenThousandBucketsAndSparesRecentOnes) {
  // 9998 old keys plus two recent ones make exactly 10000, which is not above the threshold. The
  // 11 minutes exceed the 10-minute idle limit, so the old keys become prunable.
  for (int i = 0; i < 9998; i++) ASSERT_TRUE(limiter.Allow(fmt::format("old:{}", i)));
  clock.advance(11min);
  ASSERT_TRUE(limiter.Allow("recent:1"));
  ASSERT_TRUE(limiter.Allow("recent:2"));
  EXPECT_EQ(limiter.size(), 10000u) << "no pruning at exactly 10000";

  // The 10001st key triggers pruning on its successful call.
  ASSERT_TRUE(limiter.Allow("recent:3"));
  // Only the three recent keys survive the pass.
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.Allow("recent:1")) << "recent buckets keep their state";
}

TEST(RateLimiterPrune, RefusedCallDoesNotPrune) {
  FakeMonoClock clock;
  // Burst 1 and no refill: every key's second call is refused.
  RateLimiter limiter(0.0, 1.0, clock.fn());
  // 10001 buckets, all recent, so the pruning pass on the last one keeps them.
  for (int i = 0; i <= 10000; i++) ASSERT_TRUE(limiter.Allow(fmt::format("k{}", i)));
  ASSERT_EQ(limiter.size(), 10001u);
  clock.advance(11min);
  // k0 is refused, but its last moves to now, so the next pruning pass treats it as recent.
  ASSERT_FALSE(limiter.Allow("k0"));
  EXPECT_EQ(limiter.size(), 10001u) << "a refused call never prunes";
  // "new" makes 10002 buckets, and its successful call prunes the 10000 keys idle for 11 minutes.
  ASSERT_TRUE(limiter.Allow("new"));
  EXPECT_EQ(limiter.size(), 2u) << "only k0 (touched by the refused call) and the new key stay";
}

}  // namespace
}  // namespace vorna::core
