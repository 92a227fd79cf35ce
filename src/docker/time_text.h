// Time texts of Docker management: RFC 3339 stamps in UTC as replies carry
// them, the engine's nanosecond stamps, and durations written and read the
// way operators write them in the pull settings ("90s", "1m30s", "24h0m0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::docker {

// "2006-01-02T15:04:05Z" for Unix seconds, whole seconds, UTC. Empty when the
// value lies outside the years 0..9999.
std::string rfc3339UTC(int64_t unixSeconds);

// An engine time stamp (RFC 3339 with an optional fraction and any zone) as
// nanoseconds since 1970. The zero time ("0001-01-01T00:00:00Z") and an empty
// text give 0. Fails on anything else that is not such a stamp.
Result<int64_t> parseEngineTime(std::string_view text);

// A duration as a Go program prints it: "0s", "100ms", "1.5s", "1m30s", "24h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);
// Reads "300ms", "-1.5h", "2h45m" (units ns, us, µs, μs, ms, s, m, h; "0" alone).
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace vorna::docker
