/*
 * Converts between engine time text, Unix seconds and nanosecond durations. rfc3339UTC formats UTC
 * seconds and gives empty text outside its year range. parseEngineTime reads an engine timestamp
 * and maps empty text to 0. formatDuration and parseDuration write and read unit-suffixed
 * durations such as "1h2m3.5s", with magnitudes bounded by int64 nanoseconds.
 */
#include "docker/time_text.h"

#include <time.h>

#include <limits>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time_format.h"

namespace vorna::docker {

std::string rfc3339UTC(int64_t unixSeconds) {
  // Years 0..9999 only: beyond them the text would not be RFC 3339.
  constexpr int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (unixSeconds < kMin || unixSeconds > kMax) return {};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // gmtime_r failing also yields empty text.
  if (!gmtime_r(&t, &tm)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<int64_t> parseEngineTime(std::string_view text) {
  // Empty text means the zero time, so a missing "read" is not an error.
  if (text.empty()) return int64_t(0);
  auto t = parseRFC3339Nanos(text);
  if (!t) return fail(t.error());
  return *t;
}

namespace {

// The fraction of v / 10^prec without trailing zeros ("" when it is 0), and v / 10^prec.
std::string fracText(uint64_t& v, int prec) {
  // Example: v 1500000 with prec 6 reads the digits 0,0,0,0,0,5; leading zeros are skipped until a
  // nonzero digit, so the result is ".5" and v becomes 1.
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) out.insert(out.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negation in unsigned arithmetic also covers the most negative int64.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Example: 1500000 ns falls in the millisecond band and gives "1.5ms".
    std::string frac = fracText(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracText(u, 9);
    // Example: 3723.5 s gives ".5", then 3723 % 60 = 3, then 62 gives 2m and leaves 1h, so the
    // result is "1h2m3.5s".
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only input accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMaxNeg = uint64_t(1) << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // The bound keeps v*10 + 9 at or below 2^63.
      if (v > (kMaxNeg - 9) / 10) return invalid();  // overflow
      v = v * 10 + uint64_t(s[i] - '0');
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Fraction digits beyond the bound are consumed but ignored, so a long fraction loses
        // precision rather than failing.
        if (overflow) continue;
        if (f > (kMaxNeg - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + uint64_t(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs up to the next digit or dot, which is where the next component begins.
    for (; k < s.size() && !(s[k] == '.' || (s[k] >= '0' && s[k] <= '9')); k++) {
    }
    if (k == 0) return fail("time: missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1'000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000ULL;
    else if (u == "m") unit = 60'000'000'000ULL;
    else if (u == "h") unit = 3'600'000'000'000ULL;
    else return fail("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    if (v > kMaxNeg / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double: "1.5h" adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12, giving
      // 5.4e12 ns.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxNeg) return invalid();
    }
    total += v;
    // The running total may reach 2^63, so the most negative duration can still be parsed.
    if (total > kMaxNeg) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(int64_t(uint64_t(0) - total));
  // A positive total must fit int64, so exactly 2^63 fails here.
  if (total > kMaxNeg - 1) return invalid();
  return std::chrono::nanoseconds(int64_t(total));
}

}  // namespace vorna::docker
