// Escaping for server-rendered HTML. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

// Text and quoted attribute values: & < > " ' become entities and NUL
// becomes U+FFFD, so inserted text can never add markup.
std::string htmlEscape(std::string_view s);

}  // namespace vorna
