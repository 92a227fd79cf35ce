/*
 * Tests the header encoding, the session lifecycle on a fake monotonic clock, binding to a
 * backend, sweeping, and failure of the random source.
 */
#include "proxy/addons/basic_auth_sessions.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vorna::proxy::addons {
namespace {

using namespace std::chrono_literals;

TEST(BasicAuthHeader, StandardBase64OfUserColonPassword) {
  EXPECT_EQ(basicAuthHeader("user", "pass"), "Basic dXNlcjpwYXNz");
  // "a:b:c" is 5 bytes: one full group plus 2 left over, so one "=".
  EXPECT_EQ(basicAuthHeader("a", "b:c"), "Basic YTpiOmM=");
  // "ab:c" is 4 bytes: one full group plus 1 left over, so two "=".
  EXPECT_EQ(basicAuthHeader("ab", "c"), "Basic YWI6Yw==");
  // The UTF-8 bytes are encoded as they are. That is 3 + 3 + 1 + 3 = 10 bytes, leaving 1 over, so
  // the 16 characters end in "==".
  EXPECT_EQ(basicAuthHeader("用户", "密"), "Basic 55So5oi3OuWvhg==");
}

TEST(BasicAuthSessions, CreateGetRenewDelete) {
  FakeMonoClock clock;
  BasicAuthSessionStore store(clock.fn());
  auto id = store.Create("nas", "user", "pass");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store.Get(*id, "nas"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(store.Get("", "nas"), "");
  EXPECT_EQ(store.Get("unknown", "nas"), "");

  // Each use moves the expiry: 6 days, use, 6 days more is still alive.
  clock.advance(6 * 24h);
  EXPECT_NE(store.Get(*id, "nas"), "");
  clock.advance(6 * 24h);
  EXPECT_NE(store.Get(*id, "nas"), "");
  // The last use was 6 days earlier, so 7 days and 1 s more passes the renewed expiry.
  clock.advance(7 * 24h + 1s);
  EXPECT_EQ(store.Get(*id, "nas"), "");
  EXPECT_EQ(store.size(), 0u);  // found expired: deleted

  auto other = store.Create("nas", "u", "p");
  ASSERT_TRUE(other);
  store.Delete("");
  store.Delete(*other);
  EXPECT_EQ(store.Get(*other, "nas"), "");
}

TEST(BasicAuthSessions, PresentedForAnotherBackendIsDeleted) {
  FakeMonoClock clock;
  BasicAuthSessionStore store(clock.fn());
  auto id = store.Create("a", "user", "pass");
  ASSERT_TRUE(id);
  // A lookup for the wrong backend deletes the session, so even its own backend then gets "".
  EXPECT_EQ(store.Get(*id, "b"), "");
  EXPECT_EQ(store.Get(*id, "a"), "");
}

TEST(BasicAuthSessions, SweepRemovesOnlyExpired) {
  FakeMonoClock clock;
  BasicAuthSessionStore store(clock.fn());
  ASSERT_TRUE(store.Create("a", "u", "p"));
  clock.advance(3 * 24h);
  auto young = store.Create("a", "u", "p");
  ASSERT_TRUE(young);
  clock.advance(4 * 24h + 1s);
  // The first session is 7 days and 1 s old and past its lifetime. The younger one, created 3 days
  // later, is 4 days and 1 s old, so only one is removed.
  EXPECT_EQ(store.sweep(), 1u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_NE(store.Get(*young, "a"), "");
}

TEST(BasicAuthSessions, RandomFailureStoresNothing) {
  // A random source that always fails, to check that Create stores nothing.
  BasicAuthSessionStore store(steadyNow(), [](size_t) -> Result<std::string> { return fail("no entropy"); });
  auto id = store.Create("a", "u", "p");
  ASSERT_FALSE(id);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace vorna::proxy::addons
