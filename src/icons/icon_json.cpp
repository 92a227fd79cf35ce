/*
 * Parses icon JSON, skipping a byte-order mark, with nesting bounded by kIconJSONMaxDepth.
 */
#include "icons/icon_json.h"

namespace vorna::icons {

Result<Json> parseIconJSON(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return parseJSONBounded(text, kIconJSONMaxDepth);
}

}  // namespace vorna::icons
