// Base64 encoding (RFC 4648) for the login add-ons: the standard alphabet with
// padding for Basic credentials, the URL-safe alphabet without padding for
// script nonces. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vorna::proxy::addons {

// Standard alphabet, "=" padding ("user:pass" → "dXNlcjpwYXNz").
std::string base64StdEncode(std::string_view data);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64RawURLEncode(std::string_view data);

}  // namespace vorna::proxy::addons
