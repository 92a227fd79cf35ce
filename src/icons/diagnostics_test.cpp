/*
 * Tests IconDiagnostics through its snapshot: rates and percentiles of recorded durations, the
 * bounded duration ring and failure list, the sorting of per-key counts, and how addresses and
 * HTTP statuses become keys. Each test builds a fresh recorder; the tests that check times use the
 * fake clock, and the rest use the default clock.
 */
#include "icons/diagnostics.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vorna::icons {
namespace {

using std::chrono::milliseconds;

// Builds a diagnostic with only the fields these tests vary; the candidate and attempt counts stay
// zero and Shared stays false.
IconResolveDiagnostic diag(std::string outcome, std::string stage, milliseconds d, std::string source = "",
                           std::string cls = "", int64_t status = 0) {
  IconResolveDiagnostic x;
  x.Outcome = std::move(outcome);
  x.Stage = std::move(stage);
  x.Duration = d;
  x.Source = std::move(source);
  x.FailureClass = std::move(cls);
  x.HTTPStatus = status;
  return x;
}

TEST(IconDiagnostics, EmptySnapshot) {
  FakeClock clock;
  IconDiagnostics d(clock.fn());
  clock.advance(std::chrono::seconds(5));
  Json j = d.snapshot().toJSON();
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["success_rate"], 0);
  EXPECT_EQ(j["p50_duration_ms"], 0);
  EXPECT_TRUE(j["sources"].is_array() && j["sources"].empty());
  EXPECT_TRUE(j["http_statuses"].is_array());
  // An empty failure list serializes as null, while the count tables serialize as empty arrays.
  EXPECT_TRUE(j["recent_failures"].is_null());
  // With nothing recorded, updated_at equals the start time, and uptime follows the fake clock's 5
  // s advance.
  EXPECT_EQ(j["started_at"], j["updated_at"]);
  EXPECT_EQ(j["started_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["uptime_seconds"], 5);
}

TEST(IconDiagnostics, PercentilesAndRates) {
  FakeClock clock;
  IconDiagnostics d(clock.fn());
  // An empty outcome with an asset and no error counts as a success, so the four records give
  // three successes and a SuccessRate of 0.75.
  d.record("http://a/", "x.png", "", "link", diag("", "candidate", milliseconds(10)));
  d.record("http://a/", "x.png", "", "link", diag("", "candidate", milliseconds(20)));
  d.record("http://a/", "x.png", "", "cache", diag("cache_hit", "cache", milliseconds(30), "cache"));
  // Both the failure class and the source are empty, and both are counted under the key unknown.
  d.record("http://a/", "", "boom", "", diag("", "page", milliseconds(40)));
  auto s = d.snapshot();
  // For durations of 10, 20, 30 and 40 ms, the test expects the median to be the second value, 20,
  // and p95 to be the largest, 40.
  EXPECT_DOUBLE_EQ(s.P50DurationMS, 20);
  EXPECT_DOUBLE_EQ(s.P95DurationMS, 40);
  EXPECT_DOUBLE_EQ(s.SuccessRate, 0.75);
  EXPECT_EQ(s.Succeeded, 3u);
  EXPECT_EQ(s.Failed, 1u);
  EXPECT_EQ(s.CacheHits, 1u);
  ASSERT_EQ(s.RecentFailures.size(), 1u);
  EXPECT_EQ(s.RecentFailures[0].FailureClass, "unknown");
  ASSERT_EQ(s.Failures.size(), 1u);
  EXPECT_EQ(s.Failures[0].Key, "unknown");
  ASSERT_EQ(s.Sources.size(), 3u);
  EXPECT_EQ(s.Sources[0].Key, "link");  // 2, then the ties in key order
  EXPECT_EQ(s.Sources[1].Key, "cache");
  EXPECT_EQ(s.Sources[2].Key, "unknown");
}

TEST(IconDiagnostics, TwoOfThreeAndSingleRecording) {
  IconDiagnostics d;
  d.record("http://a/", "x", "", "", diag("", "", milliseconds(7)));
  auto one = d.snapshot();
  EXPECT_DOUBLE_EQ(one.P50DurationMS, 7);
  EXPECT_DOUBLE_EQ(one.P95DurationMS, 7);
  d.record("http://a/", "x", "", "", diag("", "", milliseconds(7)));
  d.record("http://a/", "", "", "", diag("", "", milliseconds(7)));  // neither asset nor error
  auto s = d.snapshot();
  // Two successes out of three give 0.6666…; the test expects the rate rounded to three decimals.
  EXPECT_DOUBLE_EQ(s.SuccessRate, 0.667);
  // A record with neither an asset nor an error counts as failed, but it adds no recent failure
  // and no failure-class count.
  EXPECT_EQ(s.Failed, 1u);
  EXPECT_TRUE(s.RecentFailures.empty());
  EXPECT_TRUE(s.Failures.empty());
}

TEST(IconDiagnostics, RingAndRecentFailuresAreBounded) {
  IconDiagnostics d;
  d.record("http://a/", "x", "", "", diag("", "", milliseconds(1000)));
  // The loop writes exactly the ring size, so afterwards every slot holds 1 ms.
  for (int i = 0; i < 2048; i++) d.record("http://a/", "x", "", "", diag("", "", milliseconds(1)));
  EXPECT_DOUBLE_EQ(d.snapshot().P95DurationMS, 1);  // the first duration was overwritten
  for (int i = 0; i < 21; i++)
    d.record("http://host" + std::to_string(i) + "/", "", "e", "", diag("failure", "page", milliseconds(1)));
  auto s = d.snapshot();
  ASSERT_EQ(s.RecentFailures.size(), 20u);
  // Twenty-one failures go into a list of 20: host0 is dropped, and the oldest remaining failure
  // comes first.
  EXPECT_EQ(s.RecentFailures.front().Target, "http://host1");
}

TEST(IconDiagnostics, HTTPStatusesAndTargets) {
  IconDiagnostics d;
  // Status 403 has a reason phrase and is keyed by it, 599 has none and is keyed as unknown, and
  // the success with status 0 adds no key.
  d.record("HTTPS://Example.COM:8443/path?q=secret", "", "e", "", diag("failure", "page", milliseconds(1), "", "x", 403));
  d.record("nohost", "", "e", "", diag("failure", "page", milliseconds(1), "", "x", 599));
  d.record("http://a/", "x", "", "", diag("success", "page", milliseconds(1), "", "", 0));
  auto s = d.snapshot();
  ASSERT_EQ(s.HTTPStatuses.size(), 2u);
  EXPECT_EQ(s.HTTPStatuses[0].Key, "Forbidden");
  EXPECT_EQ(s.HTTPStatuses[1].Key, "unknown");
  // The target keeps only the lowercased scheme, host and port; the path and query are left out.
  EXPECT_EQ(s.RecentFailures[0].Target, "https://example.com:8443");
  // An address without a scheme or host becomes invalid-target.
  EXPECT_EQ(s.RecentFailures[1].Target, "invalid-target");
  Json ev = s.RecentFailures[0].toJSON();
  EXPECT_EQ(ev["http_status"], 403);
  // The event JSON leaves out Shared when it is false and Source when it is empty.
  EXPECT_FALSE(ev.contains("shared"));
  EXPECT_FALSE(ev.contains("source"));
}

}  // namespace
}  // namespace vorna::icons
