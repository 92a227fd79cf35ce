/*
 * Decodes wizard form JSON strictly into steps and items, enforces the form's limits and per-type
 * rules, and cross-checks a manifest's wizard bindings against declared fields. ParseWizardForm
 * runs decodeSteps and decodeItem, then validateWizardSteps, which calls validateWizardItem on
 * each item; validateWizardInitValue comes last. FieldsFromForm gives the field-bearing items
 * sorted by name, and the manifest check, the lookup helpers and the view merge all build on it.
 * wizardFormJSON writes a form back in the object shape.
 */
#include "vra/wizard.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "vra/manifest.h"
#include "vra/strict_json.h"

namespace vorna::vra {
namespace {

constexpr size_t kMaxSteps = 16;
constexpr size_t kMaxItemsPerStep = 32;
constexpr size_t kMaxItems = 64;
constexpr size_t kMaxOptions = 64;
// The upper bound for a number item's min and max. It is also the default max when none is given.
constexpr int64_t kNumberLimit = 1000000000;

constexpr std::array<std::string_view, 8> kWizardItemTypes = {"text",     "password", "number", "radio",
                                                             "select",   "checkbox", "switch", "tips"};

// These are the types whose initValue must be a string. Radio and select strings must also match
// an option.
bool textLike(std::string_view t) { return t == "text" || t == "password" || t == "radio" || t == "select"; }
// Items of these types must declare options, and items of any other type must not.
bool hasOptions(std::string_view t) { return t == "radio" || t == "select" || t == "checkbox"; }

// ---- decoding ----

Status decodeItem(const Json& j, const std::string& where, WizardItem& it) {
  StrictObject o(j, where);
  if (auto st = o.check({"type", "field", "label", "initValue", "options", "required", "min", "max", "len", "pattern",
                         "message", "placeholder", "help", "text"});
      !st)
    return st;
  // The braced list evaluates every reader left to right before the loop runs. All fields that
  // decode are filled in, and the first failure in list order is returned.
  for (auto st : {o.str("type", it.type), o.str("field", it.field), o.str("label", it.label),
                  o.boolean("required", it.required), o.optionalInteger("min", it.min),
                  o.optionalInteger("max", it.max), o.optionalInteger("len", it.len), o.str("pattern", it.pattern),
                  o.str("message", it.message), o.str("placeholder", it.placeholder), o.str("help", it.help),
                  o.str("text", it.text)})
    if (!st) return st;
  // initValue is kept as raw JSON of any type and is checked later against the item type. A null
  // initValue is never stored.
  if (const Json* v = o.get("initValue")) it.initValue = *v;
  if (const Json* opts = o.get("options")) {
    if (!opts->is_array()) return fail(jsonTypeMismatch(*opts, o.path("options"), "[]WizardOption"));
    for (size_t i = 0; i < opts->size(); i++) {
      WizardOption opt;
      const Json& oj = (*opts)[i];
      // A null option stays a default option with an empty value, which validateWizardOptions
      // later rejects.
      if (!oj.is_null()) {
        StrictObject oo(oj, fmt::format("{}.options[{}]", where, i));
        if (auto st = oo.check({"label", "value"}); !st) return st;
        if (auto st = oo.str("label", opt.label); !st) return st;
        if (auto st = oo.str("value", opt.value); !st) return st;
      }
      it.options.push_back(std::move(opt));
    }
  }
  return {};
}

Status decodeSteps(const Json& list, std::vector<WizardStep>& steps) {
  if (!list.is_array()) return fail(jsonTypeMismatch(list, "steps", "[]WizardStep"));
  for (size_t i = 0; i < list.size(); i++) {
    WizardStep step;
    const Json& sj = list[i];
    // A null step becomes an empty step, which validateWizardSteps later rejects for having no
    // items. A null item, handled below, keeps an empty type and fails as an unknown type.
    if (!sj.is_null()) {
      std::string where = fmt::format("steps[{}]", i);
      StrictObject so(sj, where);
      if (auto st = so.check({"stepTitle", "items"}); !st) return st;
      if (auto st = so.str("stepTitle", step.stepTitle); !st) return st;
      if (const Json* items = so.get("items")) {
        if (!items->is_array()) return fail(jsonTypeMismatch(*items, so.path("items"), "[]WizardItem"));
        for (size_t k = 0; k < items->size(); k++) {
          WizardItem item;
          if (!(*items)[k].is_null())
            if (auto st = decodeItem((*items)[k], fmt::format("{}.items[{}]", where, k), item); !st) return st;
          step.items.push_back(std::move(item));
        }
      }
    }
    steps.push_back(std::move(step));
  }
  return {};
}

// ---- validation ----

Status validateWizardOptionalText(std::string_view key, const std::string& value, size_t limit) {
  // An empty value counts as absent. The limit is measured with characterCount.
  if (value.empty()) return {};
  if (!validText(value)) return fail(fmt::format("{} contains an invalid character", key));
  if (characterCount(value) > limit) return fail(fmt::format("{} is too long", key));
  return {};
}

Status validateWizardPattern(const WizardItem& it) {
  if (it.pattern.empty()) return {};
  // Patterns apply only to text and password items. The pattern is compiled with RE2 only to prove
  // its syntax, with RE2's own error logging switched off.
  if (it.type != "text" && it.type != "password")
    return fail(fmt::format("field {} pattern is only valid for text and password", quote(it.field)));
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(it.pattern, opts);
  if (!re.ok()) return fail(fmt::format("field {} pattern is invalid: {}", quote(it.field), re.error()));
  return {};
}

Status validateWizardOptions(const WizardItem& it) {
  auto f = quote(it.field);
  if (hasOptions(it.type) && it.options.empty()) return fail(fmt::format("field {} requires options", f));
  if (!hasOptions(it.type) && !it.options.empty()) return fail(fmt::format("field {} cannot declare options", f));
  // Besides the count limit of 64, each option value must be non-empty, valid text, at most 128
  // bytes and unique by exact match. Labels may be empty but must be at most 60 characters. Option
  // numbers in messages start at 1.
  if (it.options.size() > kMaxOptions) return fail(fmt::format("field {} contains more than {} options", f, kMaxOptions));
  std::set<std::string> seen;
  for (size_t i = 0; i < it.options.size(); i++) {
    const WizardOption& o = it.options[i];
    if (o.value.empty()) return fail(fmt::format("field {} option {} requires a value", f, i + 1));
    if (!validText(o.value)) return fail(fmt::format("field {} option {} contains an invalid character", f, i + 1));
    if (o.value.size() > 128) return fail(fmt::format("field {} option {} value is too long", f, i + 1));
    if (!seen.insert(o.value).second) return fail(fmt::format("field {} option value {} is duplicated", f, quote(o.value)));
    if (characterCount(o.label) > 60) return fail(fmt::format("field {} option {} label is too long", f, i + 1));
  }
  return {};
}

bool isOption(const WizardItem& it, const std::string& v) {
  return std::any_of(it.options.begin(), it.options.end(), [&](const WizardOption& o) { return o.value == v; });
}

Status validateWizardItem(const WizardItem& it, std::map<std::string, std::string>& declared) {
  // Only the eight listed types are accepted, and the match is exact.
  if (std::find(kWizardItemTypes.begin(), kWizardItemTypes.end(), it.type) == kWizardItemTypes.end())
    return fail(fmt::format("unknown type {}", quote(it.type)));
  // Tips items return early: they need text, have no field or initValue, and only help and message
  // are checked. Label, placeholder, pattern and options are not checked for them.
  if (it.type == "tips") {
    if (!it.field.empty()) return fail("tips item cannot declare a field");
    if (it.initValue) return fail("tips item cannot declare an initValue");
    if (it.text.empty()) return fail("tips item requires a text value");
    if (characterCount(it.text) > 500) return fail("tips text is too long");
    if (auto st = validateWizardOptionalText("help", it.help, 300); !st) return st;
    return validateWizardOptionalText("message", it.message, 200);
  }
  if (it.field.empty()) return fail(fmt::format("type {} requires a field name", quote(it.type)));
  auto f = quote(it.field);
  if (!matchesWizardField(it.field)) return fail(fmt::format("field {} must match {}", f, kWizardFieldPattern));
  if (isReservedWizardFieldName(it.field)) return fail(fmt::format("field {} is reserved", f));
  // The declared map is shared by the whole form, so a field name repeated in any step fails. The
  // field is recorded before its later checks run.
  if (!declared.emplace(it.field, it.type).second) return fail(fmt::format("field {} is declared more than once", f));
  if (it.label.empty()) return fail(fmt::format("field {} requires a label", f));
  if (characterCount(it.label) > 60) return fail(fmt::format("field {} label is too long", f));
  if (auto st = validateWizardOptionalText("help", it.help, 300); !st) return st;
  if (auto st = validateWizardOptionalText("message", it.message, 200); !st) return st;
  if (auto st = validateWizardOptionalText("placeholder", it.placeholder, 120); !st) return st;
  if (auto st = validateWizardPattern(it); !st) return st;
  if (auto st = validateWizardOptions(it); !st) return st;
  // initValue is checked last, after the options it may have to match.
  return validateWizardInitValue(it);
}

Status validateWizardSteps(const std::vector<WizardStep>& steps) {
  // A form holds 1 to 16 steps.
  if (steps.empty()) return fail("wizard form must contain at least one step");
  if (steps.size() > kMaxSteps) return fail(fmt::format("wizard form contains more than {} steps", kMaxSteps));
  std::map<std::string, std::string> declared;
  size_t total = 0;
  for (size_t s = 0; s < steps.size(); s++) {
    const WizardStep& step = steps[s];
    if (characterCount(step.stepTitle) > 60) return fail(fmt::format("wizard step {} title is too long", s + 1));
    if (step.items.empty()) return fail(fmt::format("wizard step {} must contain at least one item", s + 1));
    if (step.items.size() > kMaxItemsPerStep)
      return fail(fmt::format("wizard step {} contains more than {} items", s + 1, kMaxItemsPerStep));
    // The item count is summed across steps. For example, three steps of 32 items each pass after
    // step 2 (64 in total) and fail at step 3 (96).
    total += step.items.size();
    if (total > kMaxItems) return fail(fmt::format("wizard form contains more than {} items", kMaxItems));
    for (size_t i = 0; i < step.items.size(); i++)
      if (auto st = validateWizardItem(step.items[i], declared); !st)
        return fail(st.error().wrap(fmt::format("wizard step {} item {}", s + 1, i + 1)));
  }
  return {};
}

// n is the characterCount of a string initValue. min and max must not be negative, and len must be
// at least 1 and match n exactly.
Status validateLengthBounds(const WizardItem& it, size_t n) {
  auto f = quote(it.field);
  if (it.min) {
    if (*it.min < 0) return fail(fmt::format("field {} min is out of range", f));
    if (int64_t(n) < *it.min) return fail(fmt::format("field {} initValue is shorter than min", f));
  }
  if (it.max) {
    if (*it.max < 0) return fail(fmt::format("field {} max is out of range", f));
    if (int64_t(n) > *it.max) return fail(fmt::format("field {} initValue is longer than max", f));
  }
  if (it.len) {
    if (*it.len < 1) return fail(fmt::format("field {} len must be at least 1", f));
    if (int64_t(n) != *it.len) return fail(fmt::format("field {} initValue length does not match len", f));
  }
  return {};
}

// The value is converted to double first, to prove it is a whole number, so 5.0 and 1e3 pass as 5
// and 1000, while 5.5 fails. The allowed range is [min or 0, max or kNumberLimit]. For example,
// with min 10 and no max, 9 fails and 10 passes.
Status validateNumber(const WizardItem& it, const Json& v) {
  auto f = quote(it.field);
  if (!v.is_number()) return fail(fmt::format("field {} initValue must be a number", f));
  double d = v.get<double>();
  // Whole: equal to its truncation to a signed 64-bit integer.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0 ||
      double(int64_t(d)) != d)
    return fail(fmt::format("field {} initValue must be an integer", f));
  // Signed integers are read exactly. Unsigned and float values use the double, which is whole by
  // this point.
  int64_t n = v.is_number_integer() && !v.is_number_unsigned() ? v.get<int64_t>() : int64_t(d);
  if (it.min && (*it.min < 0 || *it.min > kNumberLimit)) return fail(fmt::format("field {} min is out of range", f));
  if (it.max && (*it.max < 0 || *it.max > kNumberLimit)) return fail(fmt::format("field {} max is out of range", f));
  int64_t lo = it.min.value_or(0), hi = it.max.value_or(kNumberLimit);
  if (hi < lo) return fail(fmt::format("field {} max is lower than min", f));
  if (n < lo || n > hi) return fail(fmt::format("field {} initValue is out of range", f));
  return {};
}

}  // namespace

// An absent or null initValue passes at once. In that case min, max, len and pattern are checked
// no further than the steps above.
Status validateWizardInitValue(const WizardItem& it) {
  if (!it.initValue || it.initValue->is_null()) return {};
  const Json& v = *it.initValue;
  auto f = quote(it.field);
  if (textLike(it.type)) {
    if (!v.is_string()) return fail(fmt::format("field {} initValue must be a string", f));
    const std::string& s = v.get_ref<const std::string&>();
    if (!validText(s)) return fail(fmt::format("field {} initValue contains an invalid character", f));
    size_t n = characterCount(s);
    // The length cap is 128 characters for password items and 4096 for the other string types,
    // before the item's own bounds apply.
    if (n > (it.type == "password" ? 128u : 4096u)) return fail(fmt::format("field {} initValue is too long", f));
    if (auto st = validateLengthBounds(it, n); !st) return st;
    if ((it.type == "radio" || it.type == "select") && !isOption(it, s))
      return fail(fmt::format("field {} initValue {} is not an option", f, quote(s)));
    return {};
  }
  if (it.type == "number") return validateNumber(it, v);
  // A checkbox initValue is an array whose elements are each option values. An empty array and
  // repeated values are accepted, and min and max are not applied.
  if (it.type == "checkbox") {
    if (!v.is_array()) return fail(fmt::format("field {} initValue must be an array", f));
    for (size_t i = 0; i < v.size(); i++) {
      if (!v[i].is_string()) return fail(fmt::format("field {} initValue element {} must be a string", f, i + 1));
      if (!isOption(it, v[i].get<std::string>()))
        return fail(fmt::format("field {} initValue element {} is not an option", f, i + 1));
    }
    return {};
  }
  if (it.type == "switch" && !v.is_boolean()) return fail(fmt::format("field {} initValue must be a boolean", f));
  return {};
}

Result<std::vector<WizardStep>> ParseWizardForm(std::string_view bytes) {
  // The size limit is checked before any parsing. The first non-blank character must open an array
  // or an object.
  if (bytes.size() > kMaxWizardFormBytes)
    return fail(fmt::format("wizard form is larger than {} bytes", kMaxWizardFormBytes));
  size_t i = bytes.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return fail("wizard form is empty");
  if (bytes[i] != '[' && bytes[i] != '{') return fail("wizard form must be a JSON object or array");
  auto first = parseFirstJSONValue(bytes);
  if (!first) return fail(first.error().wrap("decode wizard form"));
  // A second JSON value after the first one, and other leftover bytes, get separate messages.
  if (first->trailing == JSONTrailing::kValue) return fail("wizard form contains trailing data");
  if (first->trailing == JSONTrailing::kData) return fail("decode wizard form trailing data: " + first->trailingError);
  std::vector<WizardStep> steps;
  const Json& j = first->value;
  Status st;
  // Two shapes are accepted: a bare list of steps, or an object whose only key is "steps". An
  // object without "steps" gives no steps and fails validation.
  if (j.is_array()) {
    st = decodeSteps(j, steps);
  } else {
    StrictObject o(j, "");
    st = o.check({"steps"});
    if (st)
      if (const Json* list = o.get("steps")) st = decodeSteps(*list, steps);
  }
  if (!st) return fail(st.error().wrap("decode wizard form"));
  if (auto v = validateWizardSteps(steps); !v) return fail(v.error());
  return steps;
}

// Each non-empty form path is read through the caller's reader and parsed. If install and config
// name the same path, it is read twice but stored once.
Status ValidateWizardManifest(const WizardFileReader& read, const Manifest& m) {
  if (!m.wizard) return {};
  const WizardSpec& w = *m.wizard;
  std::map<std::string, std::vector<WizardStep>> forms;
  for (const std::string* path : {&w.install, &w.config}) {
    if (path->empty()) continue;
    auto bytes = read(*path);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() > kMaxWizardFormBytes) return fail("wizard file is too large: " + *path);
    auto steps = ParseWizardForm(*bytes);
    if (!steps) return fail(steps.error().wrap("wizard file " + *path));
    forms[*path] = std::move(*steps);
  }
  // Declared fields come from the install form when one is set, otherwise from the config form. If
  // neither path is set, nothing is declared, and any reference fails.
  const std::string& formPath = !w.install.empty() ? w.install : w.config;
  std::map<std::string, std::string> declared;  // field -> type
  if (auto it = forms.find(formPath); it != forms.end())
    for (const auto& item : FieldsFromForm(it->second)) declared[item.field] = item.type;

  // The references are the preferredPort binding, the native and docker binding env values, and
  // the ${field.…} names in native args. A field used in several places keeps the last place
  // recorded, so the error message names that place.
  std::map<std::string, std::string> refs;  // field -> place
  std::string portField;
  if (w.bindings) {
    const WizardBindings& b = *w.bindings;
    if (auto [name, ok] = wizardFieldName(b.preferredPort); ok) {
      refs[name] = "wizard.bindings.preferredPort";
      portField = name;
    }
    for (auto [kind, env] : {std::pair<const char*, const std::optional<WizardEnvironmentSpec>*>{"native", &b.native},
                             {"docker", &b.docker}}) {
      if (!*env) continue;
      for (const auto& [key, value] : (*env)->env)
        if (auto [name, ok] = wizardFieldName(value); ok) refs[name] = fmt::format("wizard.bindings.{}.env", kind);
    }
  }
  if (m.native)
    for (size_t i = 0; i < m.native->args.size(); i++)
      for (const auto& name : fieldNamesInArgument(m.native->args[i])) refs[name] = fmt::format("native.args[{}]", i + 1);

  for (const auto& [field, place] : refs) {
    auto it = declared.find(field);
    if (it == declared.end())
      return fail(fmt::format("{} references wizard field {}, which is not declared in {}", place, quote(field), formPath));
    // Checkbox fields cannot be bound anywhere.
    if (it->second == "checkbox")
      return fail(fmt::format("{} binds wizard field {} of type {}, which cannot be bound", place, quote(field),
                              quote(it->second)));
  }
  // A non-empty preferredPort that is not a field reference leaves portField empty, so it fails
  // with type "".
  if (w.bindings && !w.bindings->preferredPort.empty()) {
    auto it = declared.find(portField);
    std::string type = it == declared.end() ? "" : it->second;
    if (type != "number")
      return fail(fmt::format("wizard.bindings.preferredPort must reference a number field, got {}", quote(type)));
  }
  return {};
}

Result<std::optional<WizardForm>> ReadWizardForm(const std::string& versionDir, const std::string& formPath) {
  // An empty path means there is no form. This is not an error.
  if (formPath.empty()) return std::optional<WizardForm>();
  auto bytes = readFile(joinPath(versionDir, formPath));
  if (!bytes) return fail(bytes.error().wrap("read wizard form " + formPath));
  auto steps = ParseWizardForm(*bytes);
  if (!steps) return fail(steps.error().wrap("parse wizard form " + formPath));
  return std::optional<WizardForm>(WizardForm{std::move(*steps)});
}

// If only one form exists, it is returned as it is. Otherwise the config steps come first,
// followed by each install step reduced to fields not yet seen; fieldless items and steps left
// empty are dropped. For example, if config declares a and an install step holds a, b and a tips
// item, the merged form adds one step holding only b.
std::optional<WizardForm> WizardFormForView(const std::optional<WizardForm>& install,
                                            const std::optional<WizardForm>& config) {
  if (!install) return config;
  if (!config) return install;
  WizardForm out = *config;
  std::set<std::string> seen;
  for (const auto& item : FieldsFromForm(config->Steps)) seen.insert(item.field);
  for (const auto& step : install->Steps) {
    WizardStep s;
    s.stepTitle = step.stepTitle;
    for (const auto& item : step.items)
      if (!item.field.empty() && seen.insert(item.field).second) s.items.push_back(item);
    if (!s.items.empty()) out.Steps.push_back(std::move(s));
  }
  return out;
}

// Tips and other fieldless items are skipped. The stable sort keeps form order among items that
// share a field name.
std::vector<WizardItem> FieldsFromForm(const std::vector<WizardStep>& steps) {
  std::vector<WizardItem> out;
  for (const auto& s : steps)
    for (const auto& it : s.items)
      if (!it.field.empty()) out.push_back(it);
  std::stable_sort(out.begin(), out.end(), [](const WizardItem& a, const WizardItem& b) { return a.field < b.field; });
  return out;
}

std::map<std::string, WizardItem> itemByField(const std::vector<WizardStep>& steps) {
  std::map<std::string, WizardItem> out;
  // When a field name repeats, emplace keeps the first item in sorted order.
  for (auto& it : FieldsFromForm(steps)) out.emplace(it.field, it);
  return out;
}

std::vector<std::string> RequiredWithoutDefault(const std::vector<WizardStep>& steps) {
  std::vector<std::string> out;
  // Only presence of initValue counts. A false or empty initValue still counts as a default.
  for (const auto& it : FieldsFromForm(steps))
    if (it.required && !it.initValue) out.push_back(it.field);
  return out;
}

// Scans for "${field." (8 characters) followed by text up to the next '}'. Names that fail
// matchesWizardField are skipped, and an unclosed reference ends the scan. For example,
// "-p=${field.port}" yields "port".
std::vector<std::string> fieldNamesInArgument(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("${field.", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 8);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 8, close - open - 8);
    if (matchesWizardField(name)) out.emplace_back(name);
    pos = close + 1;
  }
  return out;
}

// Always writes the object shape with an items array per step. Empty strings, a false required and
// absent optional values are left out, and every key written is one that decodeItem accepts.
Json wizardFormJSON(const WizardForm& form) {
  Json steps = Json::array();
  for (const auto& s : form.Steps) {
    Json sj = Json::object();
    if (!s.stepTitle.empty()) sj["stepTitle"] = s.stepTitle;
    Json items = Json::array();
    for (const auto& it : s.items) {
      Json ij = Json::object();
      ij["type"] = it.type;
      if (!it.field.empty()) ij["field"] = it.field;
      if (!it.label.empty()) ij["label"] = it.label;
      if (it.initValue) ij["initValue"] = *it.initValue;
      if (!it.options.empty()) {
        Json opts = Json::array();
        for (const auto& o : it.options) opts.push_back(Json{{"label", o.label}, {"value", o.value}});
        ij["options"] = std::move(opts);
      }
      if (it.required) ij["required"] = true;
      if (it.min) ij["min"] = *it.min;
      if (it.max) ij["max"] = *it.max;
      if (it.len) ij["len"] = *it.len;
      for (auto [key, value] : {std::pair<const char*, const std::string*>{"pattern", &it.pattern},
                                {"message", &it.message},
                                {"placeholder", &it.placeholder},
                                {"help", &it.help},
                                {"text", &it.text}})
        if (!value->empty()) ij[key] = *value;
      items.push_back(std::move(ij));
    }
    sj["items"] = std::move(items);
    steps.push_back(std::move(sj));
  }
  return Json{{"steps", std::move(steps)}};
}

}  // namespace vorna::vra
