/*
 * Checks the time texts against fixed cases: UTC stamps around 1970 and out of range, engine
 * stamps with fractions and zones, and durations printed and read in the operator form, including
 * each error message.
 */
#include "docker/time_text.h"

#include <gtest/gtest.h>

namespace vorna::docker {
namespace {

using namespace std::chrono_literals;

TEST(TimeText, RFC3339InUTC) {
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339UTC(-1), "1969-12-31T23:59:59Z");
  // Outside four-digit years there is no RFC 3339 text.
  EXPECT_EQ(rfc3339UTC(INT64_MAX), "");
  EXPECT_EQ(rfc3339UTC(INT64_MIN), "");
}

TEST(TimeText, EngineTimes) {
  EXPECT_EQ(*parseEngineTime(""), 0);
  EXPECT_EQ(*parseEngineTime("0001-01-01T00:00:00Z"), 0);
  // The fraction carries below the second: ".5" adds 500'000'000 ns to one second, giving
  // 1'500'000'000.
  EXPECT_EQ(*parseEngineTime("1970-01-01T00:00:01.5Z"), 1'500'000'000);
  // A stamp in the +01:00 zone, written one hour later, must give the same nanoseconds as its Z
  // form.
  EXPECT_EQ(*parseEngineTime("2026-12-14T14:46:25.454171434Z"), *parseEngineTime("2026-12-14T15:46:25.454171434+01:00"));
  // Each of these lacks something a stamp needs: a time, a zone, a valid month, digits after the
  // dot, or a four-digit year.
  for (const char* bad : {"yesterday", "2026-12-14", "2026-12-14T14:46:25", "2026-13-14T14:46:25Z", "2026-12-14T14:46:25.Z",
                          "9999999-12-14T14:46:25Z"}) {
    EXPECT_FALSE(parseEngineTime(bad)) << bad;
  }
}

TEST(TimeText, DurationsPrintLikeOperatorsWriteThem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ns, "0s"},          {100ms, "100ms"},     {1500ms, "1.5s"},   {2s, "2s"},
               {90s, "1m30s"},       {30min, "30m0s"},     {24h, "24h0m0s"},   {1500us, "1.5ms"},
               {999ns, "999ns"},     {-2s, "-2s"},         {3723s, "1h2m3s"}};
  // Hours print with their zero minutes and seconds, as 24h gives "24h0m0s"; below one second the
  // unit shrinks, as 1500us gives "1.5ms".
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

TEST(TimeText, ParseDuration) {
  EXPECT_EQ(*parseDuration("90s"), 90s);
  EXPECT_EQ(*parseDuration("1m30s"), 90s);
  EXPECT_EQ(*parseDuration("1.5h"), 90min);
  EXPECT_EQ(*parseDuration("100ms"), 100ms);
  EXPECT_EQ(*parseDuration("0"), 0s);
  EXPECT_EQ(*parseDuration("-2s"), -2s);
  EXPECT_EQ(*parseDuration(".5s"), 500ms);
  EXPECT_EQ(parseDuration("abc").error().message(), R"(time: invalid duration "abc")");
  EXPECT_EQ(parseDuration("90").error().message(), R"(time: missing unit in duration "90")");
  EXPECT_EQ(parseDuration("5d").error().message(), R"(time: unknown unit "d" in duration "5d")");
  // An empty text, a lone dot and a count that overflows the nanosecond range are all refused.
  EXPECT_FALSE(parseDuration(""));
  EXPECT_FALSE(parseDuration("."));
  EXPECT_FALSE(parseDuration("99999999999999999999h"));
}

}  // namespace
}  // namespace vorna::docker
