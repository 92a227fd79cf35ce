// Time stamps as Vorna writes them: log lines, copies of damaged files and
// RFC 3339 times in replies and data files. Local times use the process's
// time zone (TZ). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vorna {

// Local "2006/01/02 15:04:05": the prefix of every log line.
std::string formatLogTime(WallTime t);
// Local "20060102-150405.000000000": the suffix of a damaged file's copy.
std::string formatFileStamp(WallTime t);

enum class TimeZoneForm { kLocal, kUTC };
// RFC 3339 ("2006-01-02T15:04:05+08:00", "Z" for a zero offset). With
// `fraction` the nanoseconds follow the seconds, trailing zeros dropped (Go's
// RFC3339Nano).
std::string formatRFC3339(WallTime t, TimeZoneForm zone = TimeZoneForm::kLocal, bool fraction = false);

// An RFC 3339 time (optional fraction, any zone; "T" and "Z" in either
// case) as nanoseconds since 1970; Go's zero time (0001-01-01T00:00:00Z)
// gives 0. Refuses times outside what nanoseconds since 1970 can hold.
Result<int64_t> parseRFC3339Nanos(std::string_view text);

}  // namespace vorna
