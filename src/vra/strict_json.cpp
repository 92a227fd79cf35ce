/*
 * Holds the strict member readers used to decode package formats. A StrictObject pairs a JSON
 * value with its dotted location. check rejects a value that is not an object, or one with unknown
 * keys. The typed readers then fetch single members: an absent or null member leaves the output
 * untouched, and a value of another JSON type fails. That failure goes through jsonTypeMismatch,
 * whose message names the path, such as "steps[0].items[2].label".
 */
#include "vra/strict_json.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::vra {

Error jsonTypeMismatch(const Json& v, std::string_view where, std::string_view want) {
  std::string got = jsonTypeName(v);
  // Numbers are shown with their literal text, for example "number 1.5", so the message shows why
  // an integer field refused the value.
  if (v.is_number()) got = "number " + v.dump();
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, where, want));
}

Status StrictObject::check(std::initializer_list<std::string_view> known) const {
  // An empty location is reported as "(root)".
  if (!obj_.is_object()) return fail(jsonTypeMismatch(obj_, where_.empty() ? "(root)" : where_, "object"));
  return rejectUnknownMembers(obj_, known);
}

std::string StrictObject::path(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

const Json* StrictObject::get(std::string_view key) const {
  auto it = obj_.find(std::string(key));
  // A null member is treated the same as an absent one, which is how every reader below leaves
  // fields unchanged on null.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

Status StrictObject::str(std::string_view key, std::string& out) const {
  const Json* v = get(key);
  if (!v) return {};
  if (!v->is_string()) return fail(jsonTypeMismatch(*v, path(key), "string"));
  out = v->get<std::string>();
  return {};
}

Status StrictObject::boolean(std::string_view key, bool& out) const {
  const Json* v = get(key);
  if (!v) return {};
  if (!v->is_boolean()) return fail(jsonTypeMismatch(*v, path(key), "bool"));
  out = v->get<bool>();
  return {};
}

Status StrictObject::integer(std::string_view key, int64_t& out) const {
  const Json* v = get(key);
  if (!v) return {};
  // Signed integers are taken as they are. Unsigned ones are taken only up to INT64_MAX, and any
  // float fails. For example, 3 passes, while 3.0 and 9223372036854775808 are refused.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v->get<uint64_t>());
    return {};
  }
  return fail(jsonTypeMismatch(*v, path(key), "int"));
}

Status StrictObject::optionalInteger(std::string_view key, std::optional<int64_t>& out) const {
  // An absent or null member leaves out as it was, without resetting it to empty.
  if (!get(key)) return {};
  int64_t n = 0;
  if (auto st = integer(key, n); !st) return st;
  out = n;
  return {};
}

Status StrictObject::strList(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = get(key);
  if (!v) return {};
  if (!v->is_array()) return fail(jsonTypeMismatch(*v, path(key), "[]string"));
  // The list is cleared only after the type check passes. A null element becomes an empty string
  // at the same index.
  out.clear();
  for (size_t i = 0; i < v->size(); i++) {
    const Json& e = (*v)[i];
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return fail(jsonTypeMismatch(e, fmt::format("{}[{}]", path(key), i), "string"));
    }
  }
  return {};
}

// The map is not cleared, so members merge into existing entries. A null value creates the key
// with an empty value, or keeps the value already there.
Status StrictObject::strMap(std::string_view key, std::map<std::string, std::string>& out) const {
  const Json* v = get(key);
  if (!v) return {};
  if (!v->is_object()) return fail(jsonTypeMismatch(*v, path(key), "map[string]string"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      out[it.key()];
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return fail(jsonTypeMismatch(*it, path(key) + "." + it.key(), "string"));
    }
  }
  return {};
}

}  // namespace vorna::vra
