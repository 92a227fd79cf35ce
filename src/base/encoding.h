// Byte encodings as text: Base64 (RFC 4648, over OpenSSL) and hexadecimal.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna {

// Standard alphabet with "=" padding ("user:pass" → "dXNlcjpwYXNz").
std::string base64Encode(std::string_view data);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64RawURLEncode(std::string_view data);
// Standard alphabet with padding; anything else (blanks included) fails.
Result<std::string> base64Decode(std::string_view text);

// Lower-case hex digits, two per byte.
std::string hexEncode(std::string_view bytes);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
Result<std::string> hexDecode(std::string_view hex);

}  // namespace vorna
