// Parsing JSON whose numbers must be read or written back exactly as they
// came: 1e3 stays 1e3, 1.50 stays 1.50 (a foreign document's form defaults).
#pragma once

#include <string_view>

#include "base/json.h"

namespace vorna {

// Like parseJSON, except that a number that is not an integer is kept as its
// literal text in a binary node (which JSON text never makes). Integers are
// ordinary number nodes.
Result<Json> parseJSONKeepingNumberLiterals(std::string_view text);

}  // namespace vorna
