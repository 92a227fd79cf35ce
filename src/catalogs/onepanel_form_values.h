// The install form of a 1Panel catalogue version, answered without asking
// anyone: every field gets its default, every credential a fresh random
// value, and APP_URL points at the port the VRA runtime assigns. The result
// is the form-value input of the 1Panel Compose normaliser.
//
// Thread-safe; random values come from the system's cryptographic source and
// are never logged.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::catalogs::onepanel {

// Environment key to value text.
using FormValues = std::map<std::string, std::string, std::less<>>;

// What the resolution reads of one catalogue form field.
struct FormFieldInput {
  std::string defaultJSON;  // the raw JSON value; empty when absent
  std::string envKey;
  std::string type;
  bool required = false;
  bool random = false;
};

// Field by field in form order; the first error ends it. Every call draws
// new credentials.
Result<FormValues> ResolveFormValues(std::span<const FormFieldInput> fields);

// Where credential values come from (randomSecret unless told).
using SecretSource = std::function<Result<std::string>()>;
// The same with the credentials drawn from `secret`; `credentialKeys`, when
// given, receives the keys whose values are credentials, in form order.
Result<FormValues> ResolveFormValues(std::span<const FormFieldInput> fields, const SecretSource& secret,
                                     std::vector<std::string>* credentialKeys);

// A default's text: a string's text, a number as written ("1e3" stays
// "1e3"), "true" or "false"; not present when absent or null.
struct FormDefault {
  std::string text;
  bool present = false;
};
Result<FormDefault> formDefault(std::string_view raw);

// 16 random bytes as unpadded base64url: 22 characters of A-Z, a-z, 0-9, "-", "_".
Result<std::string> randomSecret();

}  // namespace vorna::catalogs::onepanel
