// Where one JSON value ends, and what follows it. A stream decoder that reads
// one value and then looks for more tells three cases apart: nothing but
// white space, a second complete value, and bytes that start no value; the
// formats that refuse trailing data report the last two differently.
//
// The scanner finds the boundary without building anything and without
// recursion (nesting is counted up to a bound); the value itself is then
// parsed by the strict, depth-bounded reader of base/json.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorna {

// The offset just past the JSON value that starts at the first non-white-space
// byte at or after `pos`. Strings, escapes and bracket nesting are followed
// exactly; numbers and literals are taken as their run of characters and left
// to the parser. Errors read like a stream decoder's ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value").
Result<size_t> scanJSONValue(std::string_view text, size_t pos = 0, size_t maxDepth = kMaxJSONDepth);

enum class JSONTrailing {
  kNone,   // only white space after the first value
  kValue,  // a second complete JSON value
  kData,   // something that is not (all of) a JSON value; see trailingError
};

struct FirstJSONValue {
  Json value;
  JSONTrailing trailing = JSONTrailing::kNone;
  std::string trailingError;  // kData: the reader's message for what follows
};

// Parses the first value of `text` (depth-bounded, exact grammar) and
// classifies what follows it. An error means the first value itself is bad.
Result<FirstJSONValue> parseFirstJSONValue(std::string_view text, size_t maxDepth = kMaxJSONDepth);

}  // namespace vorna
