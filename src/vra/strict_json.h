// Strict decoding of the package formats: every object lists the keys it
// knows, a value of another JSON type is an error, integers refuse fractions
// and exponents, and null leaves a field as it was.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::vra {

// One object being decoded; `where` names it in messages ("web", "steps[0]").
class StrictObject {
 public:
  StrictObject(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // The object itself: it must be an object (null reads as absent, so callers
  // test isNull first) and hold only the given keys.
  Status check(std::initializer_list<std::string_view> known) const;

  // The member, or nullptr when absent or null.
  const Json* get(std::string_view key) const;
  Status str(std::string_view key, std::string& out) const;
  Status boolean(std::string_view key, bool& out) const;
  Status integer(std::string_view key, int64_t& out) const;
  Status optionalInteger(std::string_view key, std::optional<int64_t>& out) const;
  Status strList(std::string_view key, std::vector<std::string>& out) const;
  Status strMap(std::string_view key, std::map<std::string, std::string>& out) const;
  std::string path(std::string_view key) const;

 private:
  const Json& obj_;
  std::string where_;
};

Error jsonTypeMismatch(const Json& v, std::string_view where, std::string_view want);

}  // namespace vorna::vra
