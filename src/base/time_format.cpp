/*
 * Turns WallTime into text through a floored split into seconds and nanoseconds and a local or UTC
 * broken-down time. It also parses RFC 3339 text back into nanoseconds since 1970 by building a
 * UTC struct tm, converting it with timegm and subtracting the zone offset.
 */
#include "base/time_format.h"

#include <ctime>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/strings.h"

namespace vorna {
namespace {

// Whole seconds (floored, also before 1970) and the nanoseconds past them.
std::pair<std::time_t, long> splitTime(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ns / 1'000'000'000);
  // % truncates toward zero: -1 ns gives secs 0, nanos -1, and the step below turns that into secs
  // -1, nanos 999999999.
  long nanos = long(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  return {secs, nanos};
}

std::tm broken(std::time_t secs, TimeZoneForm zone) {
  std::tm tm{};
  if (zone == TimeZoneForm::kUTC) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string formatLogTime(WallTime t) {
  return fmt::format("{:%Y/%m/%d %H:%M:%S}", broken(splitTime(t).first, TimeZoneForm::kLocal));
}

std::string formatFileStamp(WallTime t) {
  auto [secs, nanos] = splitTime(t);
  return fmt::format("{:%Y%m%d-%H%M%S}.{:09}", broken(secs, TimeZoneForm::kLocal), nanos);
}

std::string formatRFC3339(WallTime t, TimeZoneForm zone, bool fraction) {
  auto [secs, nanos] = splitTime(t);
  std::tm tm = broken(secs, zone);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  if (fraction && nanos) {
    std::string f = fmt::format("{:09}", nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = zone == TimeZoneForm::kUTC ? 0 : tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of 19800 seconds prints "+05:30"; leftover seconds below a minute are not written.
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

namespace {

bool rfcDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<int64_t> parseRFC3339Nanos(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("parsing time {}: not an RFC 3339 time", quote(text))); };
  int year, mon, day, hour, min, sec;
  // rfcDigits checks its own bounds, so the year test may come before the length test. Once the
  // size is at least 19, indexes 4 to 18 are readable.
  if (!rfcDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !rfcDigits(text, 5, 2, mon) || text[7] != '-' ||
      !rfcDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !rfcDigits(text, 11, 2, hour) ||
      text[13] != ':' || !rfcDigits(text, 14, 2, min) || text[16] != ':' || !rfcDigits(text, 17, 2, sec))
    return bad();
  // Each field is range-checked on its own; the day is not checked against the month.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // scale reaches 0 after nine digits, so later digits are consumed but add nothing; ".5"
      // gives 500000000.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!rfcDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !rfcDigits(text, pos + 4, 2, om))
      return bad();
    // "+08:00" is 28800 s ahead of UTC and is subtracted below.
    offset = (int64_t(oh) * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Go's zero time maps to 0, not to its real distance from 1970.
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && nanos == 0 && offset == 0)
    return int64_t(0);
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  int64_t secs = int64_t(timegm(&tm)) - offset;
  // Nanoseconds since 1970 hold years up to 2262; later stamps are refused.
  if (secs > std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1 ||
      secs < std::numeric_limits<int64_t>::min() / 1'000'000'000 + 1)
    return bad();
  // The -1 and +1 margins leave room to add nanos without overflow.
  return secs * 1'000'000'000 + nanos;
}


}  // namespace vorna
