/*
 * Checks the log, file-stamp and RFC 3339 formatters on one fixed instant. TZ is set to
 * Asia/Shanghai (UTC+8, no daylight saving), so local results do not depend on the machine's zone.
 */
#include "base/time_format.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Local times are checked in a fixed zone.
class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    // tzset makes the C library reread TZ after the change.
    tzset();
  }
  // Restores TZ, or removes it if it was unset, so later tests see the machine's own zone.
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 1,700,000,000 s is 2023-11-14 22:13:20 UTC, which is 06:13:20 on the 15th at +08:00. The extra
// 1,234,500 ns shows as nine digits in the file stamp.
const WallTime kT = WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(1'234'500);

TEST_F(TimeFormatTest, LogAndFileStamps) {
  EXPECT_EQ(formatLogTime(kT), "2023/11/15 06:13:20");
  EXPECT_EQ(formatFileStamp(kT), "20231115-061320.001234500");
}

TEST_F(TimeFormatTest, RFC3339) {
  EXPECT_EQ(formatRFC3339(kT), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(formatRFC3339(kT, TimeZoneForm::kLocal, true), "2023-11-15T06:13:20.0012345+08:00");
  EXPECT_EQ(formatRFC3339(kT, TimeZoneForm::kUTC), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339(WallTime(std::chrono::seconds(0)), TimeZoneForm::kUTC, true), "1970-01-01T00:00:00Z");
  // Before 1970 the seconds are floored, the fraction stays positive.
  EXPECT_EQ(formatRFC3339(WallTime(std::chrono::milliseconds(-500)), TimeZoneForm::kUTC, true),
            "1969-12-31T23:59:59.5Z");
}

}  // namespace
}  // namespace vorna
