/*
 * Unit tests for SessionStore, driven by a fake monotonic clock so every expiry edge is hit to the
 * nanosecond without waiting. Each test gets a fresh fixture: an empty store bound to its own
 * clock, tokens made by the create helper, and time moved only by clock.advance.
 */
#include "core/sessions.h"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "re2/re2.h"
#include "testing/fake_clock.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public ::testing::Test {
 protected:
  FakeMonoClock clock;
  // Members initialise in declaration order, so the clock exists before clock.fn() is handed to
  // the store.
  SessionStore store{clock.fn()};

  std::string create(std::string_view kind = kSessionKindWeb) {
    auto t = store.CreateKind(kind);
    EXPECT_TRUE(t.has_value());
    // A failed creation records the failure and returns an empty token, which later lookups treat
    // as unknown, so the test fails without crashing.
    return t.value_or("");
  }
};

TEST_F(SessionStoreTest, TokensAre64LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    std::string t = create();
    EXPECT_TRUE(RE2::FullMatch(t, "[0-9a-f]{64}")) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(SessionStoreTest, SlidingExpiryAtTheEdges) {
  struct Case {
    std::chrono::nanoseconds idle;
    bool valid;
  };
  // Idle time since creation: exactly seven days is still valid, while one nanosecond or one
  // second more is not.
  const Case cases[] = {
      {6 * 24h, true},
      {7 * 24h, true},  // valid up to and including the expiry instant
      {7 * 24h + 1s, false},
      {7 * 24h + 1ns, false},
  };
  for (const auto& c : cases) {
    std::string t = create();
    clock.advance(c.idle);
    EXPECT_EQ(store.Valid(t), c.valid) << c.idle.count();
    if (c.valid) {
      // Renewed: lives another full lifetime from this check.
      clock.advance(7 * 24h);
      // Fourteen days after creation, this passes only because the first check moved the expiry to
      // its own time plus seven days.
      EXPECT_TRUE(store.Valid(t));
    } else {
      EXPECT_FALSE(store.kindOf(t).has_value()) << "an expired session found by Valid is removed";
    }
  }
}

TEST_F(SessionStoreTest, RenewalKeepsASessionUsedEverySixDaysAlive) {
  std::string t = create();
  // Ten checks six days apart reach sixty days, far past the first expiry, so each check must have
  // renewed the session.
  for (int i = 0; i < 10; i++) {
    clock.advance(6 * 24h);
    ASSERT_TRUE(store.Valid(t)) << i;
  }
}

TEST_F(SessionStoreTest, EmptyAndUnknownTokensAreInvalid) {
  create();
  EXPECT_FALSE(store.Valid(""));
  EXPECT_FALSE(store.Valid(std::string(64, 'a')));
  // Failed lookups insert nothing, so the store still holds just the one created session.
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(SessionStoreTest, KindsAreRecordedButBothOpenTheStore) {
  std::string web = create(kSessionKindWeb);
  std::string link = create(kSessionKindLink);
  EXPECT_EQ(store.kindOf(web), "web");
  EXPECT_EQ(store.kindOf(link), "link");
  EXPECT_TRUE(store.Valid(web));
  EXPECT_TRUE(store.Valid(link));
}

TEST_F(SessionStoreTest, DeleteForgetsOnlyThatToken) {
  std::string a = create(), b = create();
  store.Delete(a);
  store.Delete("");
  store.Delete("unknown");
  EXPECT_FALSE(store.Valid(a));
  EXPECT_TRUE(store.Valid(b));
}

TEST_F(SessionStoreTest, DeleteAllExceptKeepsOnlyTheGivenSession) {
  std::string keep = create(kSessionKindWeb);
  std::string otherWeb = create(kSessionKindWeb);
  std::string link = create(kSessionKindLink);
  EXPECT_EQ(store.DeleteAllExcept(keep), 2u);
  EXPECT_TRUE(store.Valid(keep));
  EXPECT_FALSE(store.Valid(otherWeb));
  EXPECT_FALSE(store.Valid(link));

  create();
  // The kept session plus the new one make two, and an empty keep matches no token.
  EXPECT_EQ(store.DeleteAllExcept(""), 2u) << "an empty keep ends every session";
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(SessionStoreTest, SweepRemovesOnlyExpiredSessions) {
  std::string old = create();
  clock.advance(3 * 24h);
  std::string fresh = create();
  clock.advance(4 * 24h);
  // The old session was created at day 0 and the fresh one at day 3; at day 7 the old one's expiry
  // equals now, which still counts as live.
  EXPECT_EQ(store.sweep(), 0u) << "the old one expires exactly now, still valid";
  clock.advance(1s);
  EXPECT_EQ(store.sweep(), 1u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.kindOf(old).has_value());
  EXPECT_TRUE(store.Valid(fresh));
}

}  // namespace
}  // namespace vorna::core
