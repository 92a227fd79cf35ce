/*
 * Wraps the JSON library: dumps that replace invalid UTF-8 and can escape HTML-significant
 * characters, parses bounded in nesting depth, and typed member readers whose error texts are
 * worded like Go's decoder. Parsing runs the library's SAX parser into BoundedDomParser; the read
 * functions find members with findMember and leave their output untouched when the member is
 * missing or null.
 */
#include "base/json.h"
#include "base/json_literals.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"

namespace vorna {

// The replace handler turns invalid UTF-8 into U+FFFD instead of throwing; ensure_ascii is off, so
// other non-ASCII text stays as UTF-8.
std::string dumpIndent(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// <, >, & and the two line separators can only occur inside strings of JSON
// text, so a byte-wise pass over the encoded text is exact.
std::string escapeHTMLSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string dumpHTMLSafe(const Json& j) { return escapeHTMLSafe(dumpCompact(j)); }
std::string dumpIndentHTMLSafe(const Json& j) { return escapeHTMLSafe(dumpIndent(j)); }

Json jsonNumber(double v) {
  // Whole numbers below 1e15 in magnitude print as integers: 3.0 gives 3, while 2.5, 1e15 and
  // infinities stay doubles.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return Json(int64_t(v));
  return Json(v);
}

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::discarded: return "discarded";
    // Binary nodes land here too, so a literal kept by parseJSONKeepingNumberLiterals reports
    // "number".
    default: return "number";
  }
}

namespace {

// The DOM builder with a depth bound: a level beyond kMaxJSONDepth ends the
// parse (the builder's own errors still throw, with the parser's message).
// With keepLiterals, a number that is not an integer becomes a binary node
// holding its literal text.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  BoundedDomParser(Json& result, size_t maxDepth, bool keepLiterals)
      : json_sax_dom_parser<Json>(result, true), maxDepth_(maxDepth), keepLiterals_(keepLiterals) {}
  // Only non-integers come here, so integers stay numbers; with keepLiterals "1.50" is stored as
  // its four bytes rather than as 1.5.
  bool number_float(number_float_t v, const string_t& literal) {
    if (!keepLiterals_) return json_sax_dom_parser<Json>::number_float(v, literal);
    binary_t b(std::vector<uint8_t>(literal.begin(), literal.end()));
    return binary(b);
  }
  bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser<Json>::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser<Json>::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser<Json>::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser<Json>::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  // depth_ counts open containers: with maxDepth 2, "[[1]]" parses, and the third "[" of "[[[1]]]"
  // returns false, which stops the parse.
  bool deeper() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }
  size_t maxDepth_;
  bool keepLiterals_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

Result<Json> parseBounded(std::string_view text, bool strict, size_t maxDepth = kMaxJSONDepth,
                          bool keepLiterals = false) {
  Json result;
  BoundedDomParser sax(result, maxDepth, keepLiterals);
  bool ok = false;
  try {
    // strict requires nothing but white space after the value; without it the first value is taken
    // and the rest ignored.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, strict);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  // Checked before ok, since a depth stop also makes sax_parse return false and would otherwise
  // get the plain message.
  if (sax.tooDeep()) return fail(fmt::format("invalid JSON: nested deeper than {} levels", maxDepth));
  if (!ok || sax.is_errored()) return fail("invalid JSON");
  return result;
}

}  // namespace

Result<Json> parseJSON(std::string_view text) { return parseBounded(text, true); }

Result<Json> parseFirstJSON(std::string_view text) { return parseBounded(text, false); }

Result<Json> parseJSONKeepingNumberLiterals(std::string_view text) {
  return parseBounded(text, true, kMaxJSONDepth, true);
}

Result<Json> parseJSONBounded(std::string_view text, size_t maxDepth, bool firstValueOnly) {
  return parseBounded(text, !firstValueOnly, maxDepth);
}

// Rebuilds objects with keys inserted in sorted order at every level; arrays keep their element
// order and scalars are returned as they are.
Json sortedKeys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(sortedKeys(v));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(j.at(k));
  return out;
}

const Json* findMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins; otherwise the first key in iteration order that equalFold matches, so
  // "Name" finds "name".
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

namespace {
Error typeError(const Json& v, std::string_view name, std::string_view want) {
  return Error("json: cannot unmarshal " + jsonTypeName(v) + " into Go struct field ." + std::string(name) +
               " of type " + std::string(want));
}
}  // namespace

Status readString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, name, "string"));
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& obj, std::string_view name, bool& out) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(*v, name, "bool"));
  out = v->get<bool>();
  return {};
}

Status readInt64(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // An unsigned value above the signed range would wrap to a negative one.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return fail(typeError(*v, name, "int64"));
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole float such as 3.0 reads as 3; 3.5, or anything at or beyond 9.2e18 in magnitude, is
    // a type error.
    if (d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = int64_t(d);
      return {};
    }
  }
  return fail(typeError(*v, name, "int64"));
}

Status readDouble(const Json& obj, std::string_view name, double& out) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return fail(typeError(*v, name, "float64"));
  out = v->get<double>();
  return {};
}

Status readStringList(const Json& obj, std::string_view name, std::vector<std::string>& out, bool* wasNull) {
  const Json* v = findMember(obj, name);
  // wasNull reports a missing member too, letting a caller tell an absent list from an empty one.
  if (wasNull) *wasNull = !v || v->is_null();
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(typeError(*v, name, "[]string"));
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    // A null element becomes an empty string, and out is replaced only after every element has
    // passed.
    if (e.is_null()) {
      tmp.emplace_back();
      continue;
    }
    if (!e.is_string()) return fail(typeError(e, name, "string"));
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return {};
}

Status rejectUnknownMembers(const Json& obj, std::initializer_list<std::string_view> known) {
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (auto k : known) {
      // Keys compare exactly here, unlike findMember's case-folding fallback; the first unknown
      // key is the one reported.
      if (it.key() == k) {
        ok = true;
        break;
      }
    }
    if (!ok) return fail("json: unknown field " + quote(it.key()));
  }
  return {};
}

Result<Json> parseStrictObject(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return j;
  // "[1]" gives "json: cannot unmarshal array into Go value of type object".
  if (!j->is_object()) return fail("json: cannot unmarshal " + jsonTypeName(*j) + " into Go value of type object");
  return j;
}

}  // namespace vorna
