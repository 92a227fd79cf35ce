// JSON from web pages, manifests and the cache's side files: parsed with a
// nesting limit, so no hostile document can make a later walk over the value
// (or a copy of it) recurse without bound.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorna::icons {

// Deeper than any manifest or JSON-LD block a site really serves.
inline constexpr size_t kIconJSONMaxDepth = 64;

// Exactly one value (a leading byte-order mark is skipped); nesting deeper
// than kIconJSONMaxDepth fails like any other malformed document.
Result<Json> parseIconJSON(std::string_view text);

}  // namespace vorna::icons
