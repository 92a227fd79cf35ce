/*
 * Turns a 1Panel install form into environment values without asking anyone. ResolveFormValues
 * reads each field in form order: it checks the type and key, parses the raw JSON default through
 * formDefault, and replaces the default of any credential field with a value drawn from a
 * SecretSource. It then drops absent optional fields and rewrites APP_URL to a port placeholder.
 * The first error ends the call, and no values are returned from it.
 */
#include "catalogs/onepanel_form_values.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace vorna::catalogs::onepanel {

// Helpers in a namespace of their own: the folder's sources are compiled in
// batches.
namespace form_values {

// A full match is required, so a key such as "A-B" or "1A" is refused.
const RE2& envKeyPattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

// A credential word at the start of the key or after "_", followed by "_" or
// the end: DB_PASSWORD, SECRET_KEY_BASE, api_token; not PASSWORDLESS.
const RE2& secretKeyPattern() {
  // Matched with PartialMatch against the trimmed key, so "MYSQL_ROOT_PASSWORD" matches through
  // "_PASSWORD" at the end, while "APP_KEYS" does not, because "S" is neither "_" nor the end.
  static const RE2 re("(?i)(^|_)(APP_KEY|ENCRYPTION_KEY|JWT_SECRET|PASSWORD|PASSWD|SECRET|TOKEN)(_|$)");
  return re;
}

// Expects the type already trimmed and lower-cased; ResolveFormValues does that first.
bool supportedType(std::string_view type) {
  return type == "text" || type == "password" || type == "number" || type == "select";
}

std::string trimJSONSpace(std::string_view s) { return trim(s, " \t\r\n"); }

}  // namespace form_values

// Whitespace-only input counts as absent. Input that does not parse returns the parser's error,
// and an array or object is refused.
Result<FormDefault> formDefault(std::string_view raw) {
  std::string text = form_values::trimJSONSpace(raw);
  if (text.empty() || text == "null") return FormDefault{};
  auto value = parseJSON(text);
  if (!value) return fail(value.error());
  // The decoded string, with escapes resolved; "\"\"" is present with empty text, unlike an absent
  // default.
  if (value->is_string()) return FormDefault{value->get<std::string>(), true};
  // The number exactly as written: 8080, 1.5 and 1e3 are texts to the form.
  if (value->is_number()) return FormDefault{text, true};
  if (value->is_boolean()) return FormDefault{value->get<bool>() ? "true" : "false", true};
  if (value->is_null()) return FormDefault{};
  return fail("default must be a string, number, or boolean");
}

// 16 bytes encode to 22 characters, since 128 bits need 22 six-bit digits and no padding is added.
Result<std::string> randomSecret() {
  std::string raw(16, '\0');
  if (!randomBytes(raw.data(), raw.size())) return fail("could not generate an application credential");
  return base64RawURLEncode(raw);
}

Result<FormValues> ResolveFormValues(std::span<const FormFieldInput> fields) {
  return ResolveFormValues(fields, randomSecret, nullptr);
}

Result<FormValues> ResolveFormValues(std::span<const FormFieldInput> fields, const SecretSource& secret,
                                     std::vector<std::string>* credentialKeys) {
  FormValues out;
  std::vector<std::string> credentials;
  // Check order matters: an invalid default fails even when the field is a credential whose
  // default would be discarded.
  for (size_t i = 0; i < fields.size(); i++) {
    const FormFieldInput& field = fields[i];
    // "TEXT" and " text " are accepted, but the error quotes the type as written.
    std::string type = toLower(trimSpace(field.type));
    if (!form_values::supportedType(type))
      return fail(fmt::format("unsupported 1Panel form field type {}", quote(field.type)));
    std::string key = trimSpace(field.envKey);
    // Names the zero-based index rather than the key, since the key itself is what is invalid.
    if (!RE2::FullMatch(key, form_values::envKeyPattern())) return fail(fmt::format("invalid 1Panel form field {}", i));
    // Only keys already stored count, so an optional field left absent earlier does not block a
    // later field with the same key.
    if (out.count(key)) return fail(fmt::format("duplicate 1Panel form field {}", key));
    auto def = formDefault(field.defaultJSON);
    if (!def) return fail(def.error().wrap(fmt::format("invalid default for 1Panel field {}", key)));
    FormDefault value = *def;
    // A field is a credential when it is flagged random, has type password, or has a key that
    // matches secretKeyPattern; its default is replaced, so even an empty required default passes.
    if (field.random || type == "password" || RE2::PartialMatch(key, form_values::secretKeyPattern())) {
      auto drawn = secret();
      if (!drawn) return fail(drawn.error());
      value = FormDefault{std::move(*drawn), true};
      credentials.push_back(key);
    }
    // An optional field without a default gets no entry at all, not an empty one.
    if (!value.present) {
      if (field.required) return fail(fmt::format("1Panel field {} has no usable default", key));
      continue;
    }
    if (contains(value.text, std::string_view("\0", 1)))
      return fail(fmt::format("1Panel field {} contains an invalid character", key));
    // Only the test trims: " " fails here, while "  a  " is stored with its spaces.
    if (field.required && trimSpace(value.text).empty())
      return fail(fmt::format("1Panel field {} has an empty default", key));
    out[key] = std::move(value.text);
  }
  // The runtime fills the port in when it starts the project.
  if (auto it = out.find("APP_URL"); it != out.end()) it->second = "http://localhost:${VORNA_PORT}";
  // The list is cleared first. APP_URL is left out because its drawn value has just been
  // overwritten.
  if (credentialKeys) {
    credentialKeys->clear();
    for (auto& key : credentials)
      if (key != "APP_URL") credentialKeys->push_back(std::move(key));
  }
  return out;
}

}  // namespace vorna::catalogs::onepanel
