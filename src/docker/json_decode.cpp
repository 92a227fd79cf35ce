/*
 * Implements the bounded JSON parsers and the typed member readers declared in the header. Every
 * parse goes through parseJSONBounded with kMaxJSONDepth. The unsigned readers share one range
 * check that accepts integers and whole-valued floats. Every reader treats a missing or null
 * member as success and leaves its output untouched.
 */
#include "docker/json_decode.h"

#include <cmath>

#include "base/strings.h"

namespace vorna::docker {
namespace {

// Builds the shared type-mismatch error from the JSON type found, the member name and the wanted
// type name.
Error typeError(const Json& v, std::string_view name, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonTypeName(v), name, want));
}

// A whole number that fits in [0, max], from an integer or an integral float.
bool unsignedValue(const Json& v, uint64_t max, uint64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return false;
    out = u;
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Negative integers fail before the cast, so -1 never wraps to a huge unsigned value.
    if (i < 0 || uint64_t(i) > max) return false;
    out = uint64_t(i);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float passes only when it is non-negative and whole. The upper bound keeps the conversion
    // to uint64_t defined before it is compared with max. For example, 3.0 gives 3, while 3.5 and
    // -1.0 fail.
    if (d < 0 || d != std::floor(d) || d >= 1.8446744073709552e19 || uint64_t(d) > max) return false;
    out = uint64_t(d);
    return true;
  }
  return false;
}

// Shared body of the readUintNN readers: T's maximum sets the range, so 70000 fails readUint16 but
// passes readUint32.
template <class T>
Status readUnsigned(const Json& obj, std::string_view name, T& out, std::string_view typeName) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return {};
  uint64_t u = 0;
  if (!unsignedValue(*v, std::numeric_limits<T>::max(), u)) return fail(typeError(*v, name, typeName));
  out = static_cast<T>(u);
  return {};
}

}  // namespace

// The two parsers differ only in the trailing flag; with it set, text after the first value is not
// checked.
Result<Json> parseBoundedJSON(std::string_view text) { return parseJSONBounded(text, kMaxJSONDepth); }

Result<Json> parseFirstBoundedJSON(std::string_view text) { return parseJSONBounded(text, kMaxJSONDepth, true); }

std::optional<Json> readJSONObjectBody(http::Request& r) { return readJSONObjectBody(r, kMaxRequestBody); }

// The media type is compared case-insensitively and with its parameters dropped, so
// "Application/JSON; charset=utf-8" passes.
std::optional<Json> readJSONObjectBody(http::Request& r, size_t limit) {
  std::string ct = toLower(trimSpace(r.header.get("Content-Type")));
  auto semi = ct.find(';');
  if (semi != std::string::npos) ct = trimSpace(ct.substr(0, semi));
  if (ct != "application/json") return std::nullopt;
  auto body = r.readAll(limit);
  if (!body) return std::nullopt;
  auto j = parseFirstBoundedJSON(*body);
  if (!j) return std::nullopt;
  // A literal null body yields an empty object, so callers can read members without a null check.
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

Status readUint64(const Json& obj, std::string_view name, uint64_t& out) {
  return readUnsigned(obj, name, out, "uint64");
}
Status readUint32(const Json& obj, std::string_view name, uint32_t& out) {
  return readUnsigned(obj, name, out, "uint32");
}
Status readUint16(const Json& obj, std::string_view name, uint16_t& out) {
  return readUnsigned(obj, name, out, "uint16");
}

// Entries are built in a temporary and assigned only at the end, so a bad entry leaves out as it
// was; null entries become empty strings.
Status readStringMap(const Json& obj, std::string_view name, std::map<std::string, std::string>& out) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return fail(typeError(*v, name, "map[string]string"));
  std::map<std::string, std::string> tmp;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      tmp[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return fail(typeError(it.value(), name, "string"));
    tmp[it.key()] = it.value().get<std::string>();
  }
  out = std::move(tmp);
  return {};
}

// Three outcomes: nullptr when absent or null, an error for a non-object, and otherwise a pointer
// into obj that is valid only while obj lives.
Result<const Json*> objectMember(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return fail(typeError(*v, name, "object"));
  return v;
}

}  // namespace vorna::docker
