// JSON as Vorna's files and replies need it, over nlohmann::ordered_json:
// member order as inserted, two-space indented files, HTML-safe replies, and
// the two decoding modes: lenient (first value only, member names matched
// case-insensitively, unknown members ignored, a wrong type still fails) and
// strict (unknown members and trailing data refused).
//
// Every parse here refuses values nested deeper than kMaxJSONDepth: the text
// may come from anyone, and copying, printing or freeing a deeper value would
// recurse once per level.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorna {

using Json = nlohmann::ordered_json;

// Indented by two spaces, no trailing newline (the file format).
std::string dumpIndent(const Json& j);
// Compact. Invalid UTF-8 becomes U+FFFD.
std::string dumpCompact(const Json& j);
// Compact with <, >, &, U+2028 and U+2029 written as \u escapes (the reply format).
std::string dumpHTMLSafe(const Json& j);
// Indented like dumpIndent and escaped like dumpHTMLSafe (Vorna's own files).
std::string dumpIndentHTMLSafe(const Json& j);
// A number that prints in its shortest form: whole values as integers (1, not 1.0).
Json jsonNumber(double v);

// Arrays and objects nested deeper than this are refused by every parse.
inline constexpr size_t kMaxJSONDepth = 64;

// Parses exactly one value; trailing non-space is an error.
Result<Json> parseJSON(std::string_view text);
// Parses the first value and ignores what follows (a stream decoder's first Decode).
Result<Json> parseFirstJSON(std::string_view text);
// With a lower bound than kMaxJSONDepth, for formats that never nest deep.
// firstValueOnly: what follows the first value is ignored; otherwise it must
// be white space.
Result<Json> parseJSONBounded(std::string_view text, size_t maxDepth, bool firstValueOnly = false);

// A copy with the members of every object in ascending key order (as a
// map-based encoder writes them). Recurses once per level: for values whose
// depth is already bounded (every parse here is).
Json sortedKeys(const Json& j);

// Member lookup: the exact name first, else the first name equal under ASCII case folding.
const Json* findMember(const Json& obj, std::string_view name);

// Typed readers for lenient decoding. An absent member or null leaves `out`
// unchanged; a value of another type fails with a Go-like message.
Status readString(const Json& obj, std::string_view name, std::string& out);
Status readBool(const Json& obj, std::string_view name, bool& out);
Status readInt64(const Json& obj, std::string_view name, int64_t& out);
Status readDouble(const Json& obj, std::string_view name, double& out);
Status readStringList(const Json& obj, std::string_view name, std::vector<std::string>& out, bool* wasNull = nullptr);

// Strict decoding: refuses members whose names are not listed (exact match),
// with "json: unknown field \"x\"".
Status rejectUnknownMembers(const Json& obj, std::initializer_list<std::string_view> known);
// Strict decoding of a body: exactly one JSON object, nothing after it.
Result<Json> parseStrictObject(std::string_view text);

std::string jsonTypeName(const Json& j);

}  // namespace vorna
