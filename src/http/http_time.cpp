/*
 * Formats and parses the date strings used in HTTP headers and cookies, converting to and from
 * WallTime. formatHTTPDate() computes the calendar date with integer arithmetic. Parsing goes
 * through parseDMY(), which reads the day-month-year-time body after skipDay() has consumed a
 * weekday name, and make(), which range-checks the fields and converts them as UTC with timegm.
 * fromUnixSeconds() then clamps the result to WallTime's range. parseHTTPDate() tries three
 * layouts in turn, while parseCookieDate() accepts a short weekday with space or dash separators
 * and any plausible zone name.
 */
#include "http/http_time.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vorna::http {

namespace {

// A wall-clock time point counts nanoseconds in 64 bits, which covers the
// years 1678 to 2261. Dates outside (cookies that expire in 9999) saturate
// instead of wrapping around into another century.
WallTime fromUnixSeconds(int64_t t) {
  using std::chrono::seconds;
  // Computed once: the whole-second bounds of WallTime, rounded inwards so the clamped values are
  // themselves representable. A second count at or past either bound returns that bound.
  static const int64_t kMax = std::chrono::floor<seconds>(WallTime::max()).time_since_epoch().count();
  static const int64_t kMin = std::chrono::ceil<seconds>(WallTime::min()).time_since_epoch().count();
  if (t >= kMax) return WallTime(std::chrono::floor<seconds>(WallTime::max()).time_since_epoch());
  if (t <= kMin) return WallTime(std::chrono::ceil<seconds>(WallTime::min()).time_since_epoch());
  return WallTime(seconds(t));
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

// Reads exactly n decimal digits at pos. It returns false if the text is too short or any byte is
// not a digit, and then leaves out unchanged.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<WallTime> make(int year, int mon, int day, int h, int m, int sec) {
  // Only ranges are checked, and sec may be 60. Negative hours, minutes or seconds cannot arrive,
  // since digits() yields only non-negative values.
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  return fromUnixSeconds(t);
}

// "02 Jan 2006 15:04:05" with the given separator between day, month and year.
std::optional<WallTime> parseDMY(std::string_view s, char sep, int yearDigits, std::string_view& zone) {
  int day, year, h, m, sec;
  // Fixed offsets: day at 0, separator at 2, month name at 3 to 5, separator at 6, year from 7.
  if (!digits(s, 0, 2, day) || s.size() < 3 || s[2] != sep) return std::nullopt;
  int mon = monthIndex(s.substr(3, 3));
  if (mon < 0 || s.size() < 7 || s[6] != sep) return std::nullopt;
  if (!digits(s, 7, yearDigits, year)) return std::nullopt;
  size_t p = 7 + yearDigits;
  // Two-digit years 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068; "94" gives
  // 1994.
  if (yearDigits == 2) year += year >= 69 ? 1900 : 2000;
  // Nine bytes follow the year: a space and hh:mm:ss. For "06 Nov 1994 08:49:37 GMT", p is 11 and
  // the time spans 12 to 19. After p += 9, the byte at 20 must be a space before zone "GMT".
  if (s.size() < p + 9 || s[p] != ' ') return std::nullopt;
  if (!digits(s, p + 1, 2, h) || s[p + 3] != ':' || !digits(s, p + 4, 2, m) || s[p + 6] != ':' ||
      !digits(s, p + 7, 2, sec))
    return std::nullopt;
  p += 9;
  if (p < s.size()) {
    if (s[p] != ' ') return std::nullopt;
    zone = s.substr(p + 1);
  } else {
    // With no trailing text the zone is empty, which every caller then rejects.
    zone = {};
  }
  return make(year, mon, day, h, m, sec);
}

// Consumes a weekday name plus ", " only when those two bytes follow the name; the weekday is not
// checked against the date.
bool skipDay(std::string_view& s, bool longName) {
  const auto& names = longName ? kLongDays : kDays;
  for (const char* d : names) {
    size_t n = std::strlen(d);
    if (s.substr(0, n) == d && s.size() > n + 1 && s[n] == ',' && s[n + 1] == ' ') {
      s.remove_prefix(n + 2);
      return true;
    }
  }
  return false;
}

bool plausibleZone(std::string_view z) {
  // Accepts one to five uppercase ASCII letters. The zone's meaning plays no part, since make()
  // reads the fields as UTC.
  if (z.empty() || z.size() > 5) return false;
  for (char c : z)
    if (!(c >= 'A' && c <= 'Z')) return false;
  return true;
}

}  // namespace

int utcYear(WallTime t) {
  // gmtime_r is the reentrant form and fills the local tm instead of shared storage.
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

// Written on every file answer (Last-Modified): the calendar by arithmetic
// (days to civil date, proleptic Gregorian), not gmtime_r, which takes the
// C library's time-zone lock on every call.
std::string formatHTTPDate(WallTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  // For a time before the epoch with a sub-second part, to_time_t may yield the later whole
  // second; stepping back one second keeps tt the floor of t.
  if (t < WallTime{} && std::chrono::system_clock::from_time_t(tt) > t) --tt;
  // Division truncates toward zero, so negatives are corrected. tt = -1 first gives days 0 and
  // secs -1, then secs 86399 and days -1, which is 23:59:59 on the day before the epoch.
  int64_t days = tt / 86400, secs = tt % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  // Traced for days = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306 and mp = 10. That
  // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Four digits: a time point spans the years 1678 to 2261.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The template fixes every separator. Only the weekday, the two-digit fields and the month name
  // are overwritten, and the year is written as two two-digit halves.
  char out[] = "Thu, 01 Jan 1970 00:00:00 GMT";
  auto two = [&](size_t at, int64_t v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays[weekday], 3);
  two(5, day);
  std::memcpy(out + 8, kMonths[month - 1], 3);
  two(12, year / 100);
  two(14, year % 100);
  two(17, secs / 3600);
  two(20, secs / 60 % 60);
  two(23, secs % 60);
  return std::string(out, sizeof out - 1);
}

std::optional<WallTime> parseHTTPDate(std::string_view s) {
  std::string_view rest = s;
  std::string_view zone;
  // Tried in order: short weekday with a space-separated four-digit year, then long weekday with
  // dashes and a two-digit year, then the fixed-width asctime layout. The first two require the
  // zone to be exactly "GMT", and once a weekday prefix matches, a failure there is final.
  if (skipDay(rest, false)) {
    auto t = parseDMY(rest, ' ', 4, zone);
    if (t && zone == "GMT") return t;
    return std::nullopt;
  }
  rest = s;
  if (skipDay(rest, true)) {
    auto t = parseDMY(rest, '-', 2, zone);
    if (t && zone == "GMT") return t;
    return std::nullopt;
  }
  // asctime: "Mon Jan _2 15:04:05 2006"
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ') return std::nullopt;
  int mon = monthIndex(s.substr(4, 3));
  int day, h, m, sec, year;
  std::string dayText(s.substr(8, 2));
  // asctime pads a one-digit day with a space, as in "Sun Nov  6 08:49:37 1994"; the day becomes
  // "06" before digit parsing. The weekday at 0 to 2 is not examined.
  if (dayText[0] == ' ') dayText[0] = '0';
  if (mon < 0 || !digits(dayText, 0, 2, day) || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec) || s[19] != ' ' || !digits(s, 20, 4, year))
    return std::nullopt;
  return make(year, mon, day, h, m, sec);
}

std::optional<WallTime> parseCookieDate(std::string_view s) {
  std::string_view rest = s;
  if (!skipDay(rest, false)) return std::nullopt;
  std::string_view zone;
  auto t = parseDMY(rest, ' ', 4, zone);
  // The space-separated form is tried first, then the dashed one, both with a four-digit year.
  if (!t) t = parseDMY(rest, '-', 4, zone);
  if (!t || !plausibleZone(zone)) return std::nullopt;
  return t;
}

}  // namespace vorna::http
