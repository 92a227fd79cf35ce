// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate) and the two older
// forms receivers must accept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vorna::http {

// IMF-fixdate in UTC; whole seconds.
std::string formatHTTPDate(WallTime t);
// IMF-fixdate, RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT") or asctime ("Mon Jan  2 15:04:05 2006").
std::optional<WallTime> parseHTTPDate(std::string_view s);
// Go's time.RFC1123 with any zone name (a zone other than GMT/UTC counts as UTC),
// or the cookie form "Mon, 02-Jan-2006 15:04:05 MST".
std::optional<WallTime> parseCookieDate(std::string_view s);
// Year of a time point in UTC.
int utcYear(WallTime t);

}  // namespace vorna::http
