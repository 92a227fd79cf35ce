/*
 * Keeps an installed application's wizard values in two JSON files in its folder, public values in
 * one and password-typed values in the other, and converts between those files, form submissions
 * and the text the runtime is given. Reading decodes each file strictly and lays the secrets
 * file's fields over the public ones. Writing splits a config by password fields, writes the
 * public file first, then writes the secrets file or removes it when no secret is left.
 * MergeSubmission and MigrateStoredConfig build a new config from a stored one and keep stored
 * keys the form does not declare. The backup helpers copy both files to ".prev" siblings and back,
 * so an upgrade can be rolled back.
 */
#include "vra/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "vra/state.h"
#include "vra/strict_json.h"

namespace vorna::vra {

namespace {

// Written as savedAt when a config has no timestamp, so the key is present in every serialized
// config.
const char* kZeroTime = "0001-01-01T00:00:00Z";

// Whole numbers are kept as integers, so 8080.0 is stored (and shown) as 8080.
Json normalizeNumber(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The 9.2e18 bound keeps the cast inside int64 range. For example, 3.5 fails the floor test
    // and stays a float, while -12.0 becomes -12.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return Json(int64_t(d));
  }
  return v;
}

std::map<std::string, std::string> declaredTypes(const std::vector<WizardStep>& steps) {
  std::map<std::string, std::string> out;
  // emplace keeps the first type seen, so if a field name repeats in the form, its first
  // declaration decides whether it counts as a password.
  for (const auto& it : FieldsFromForm(steps)) out.emplace(it.field, it.type);
  return out;
}

Status removeIfPresent(const std::string& path, std::string_view name) {
  // A file that is already gone (ENOENT) counts as success, so callers can use this to clear a
  // file that may never have been written.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(sysError("remove " + path).wrap(fmt::format("remove {}", name)));
  return {};
}

}  // namespace

Json appConfigJSON(const AppConfig& c) {
  Json j = Json::object();
  j["version"] = c.version;
  // appVersion and fields are left out when they are empty, but savedAt is always written.
  if (!c.appVersion.empty()) j["appVersion"] = c.appVersion;
  j["savedAt"] = c.savedAt.empty() ? kZeroTime : c.savedAt;
  if (!c.fields.empty()) {
    Json f = Json::object();
    for (const auto& [k, v] : c.fields) f[k] = v;
    j["fields"] = std::move(f);
  }
  return j;
}

Result<AppConfig> decodeAppConfig(std::string_view name, std::string_view bytes) {
  if (bytes.size() > kMaxAppConfigBytes)
    return fail(fmt::format("{} is larger than {} bytes", name, kMaxAppConfigBytes));
  // Only the first JSON value is parsed. Anything after it is sorted into another JSON value or
  // unparsable data, and each case is rejected with its own message.
  auto first = parseFirstJSONValue(bytes);
  if (!first) return fail(first.error().wrap(fmt::format("decode {}", name)));
  if (first->trailing == JSONTrailing::kValue) return fail(fmt::format("{} contains trailing data", name));
  if (first->trailing == JSONTrailing::kData)
    return fail(fmt::format("decode trailing data in {}: {}", name, first->trailingError));
  const Json& j = first->value;
  AppConfig c;
  auto decode = [&]() -> Status {
    // A literal null document decodes to a default config with version 0, which is then rejected
    // by the version check below.
    if (j.is_null()) return {};
    StrictObject o(j, "");
    if (auto st = o.check({"version", "appVersion", "savedAt", "fields"}); !st) return st;
    if (auto st = o.integer("version", c.version); !st) return st;
    if (auto st = o.str("appVersion", c.appVersion); !st) return st;
    std::string saved;
    if (auto st = o.str("savedAt", saved); !st) return st;
    // A savedAt key that is present must parse even when its value is empty, so "savedAt": ""
    // fails. When the key is absent, savedAt stays empty.
    if (!saved.empty() || o.get("savedAt")) {
      if (auto t = parseRFC3339Nanos(saved); !t) return fail(t.error());
      c.savedAt = saved;
    }
    if (const Json* f = o.get("fields")) {
      if (!f->is_object()) return fail(jsonTypeMismatch(*f, "fields", "map[string]interface {}"));
      for (auto it = f->begin(); it != f->end(); ++it) c.fields[it.key()] = *it;
    }
    return {};
  };
  if (auto st = decode(); !st) return fail(st.error().wrap(fmt::format("decode {}", name)));
  // The check runs after decoding, so a document without "version" gets 0 and is reported as using
  // an unsupported version rather than as malformed.
  if (c.version != 1) return fail(fmt::format("{} uses unsupported version {}", name, c.version));
  return c;
}

Result<AppConfig> ReadAppConfig(const std::string& path) {
  std::string name = baseName(path);
  auto bytes = readAtMost(path, kMaxAppConfigBytes);
  if (!bytes) {
    // A missing file is not an error. It yields a default config with version 0 and no fields, and
    // it bypasses the version check that decoded files must pass.
    if (bytes.error().notFound()) return AppConfig{};
    return fail(bytes.error().wrap(fmt::format("read {}", name)));
  }
  return decodeAppConfig(name, *bytes);
}

Result<AppConfig> ReadStoredConfig(const std::string& appDir) {
  // Metadata (version, appVersion, savedAt) comes from config.json only. If config.json is missing
  // but secrets.json exists, the result keeps the default version 0 with the secret fields.
  auto pub = ReadAppConfig(joinPath(appDir, kConfigFileName));
  if (!pub) return fail(pub.error());
  auto sec = ReadAppConfig(joinPath(appDir, kSecretsFileName));
  if (!sec) return fail(sec.error());
  // When both files hold the same key, the secrets file's value replaces the public one.
  for (auto& [k, v] : sec->fields) pub->fields[k] = v;
  return *pub;
}

namespace {

// c is taken by value, so filling in version 1 and the current time changes only the copy that
// gets written. A config whose savedAt is already set keeps that timestamp.
Status writeConfigFile(const std::string& path, AppConfig c, mode_t mode) {
  if (c.version == 0) c.version = 1;
  if (c.savedAt.empty()) c.savedAt = stateTime(std::chrono::system_clock::now());
  return writeJSONAtomic(path, appConfigJSON(c), mode);
}

}  // namespace

Status WriteAppConfig(const std::string& appDir, AppConfig c) {
  return writeConfigFile(joinPath(appDir, kConfigFileName), std::move(c), 0644);
}

Status WriteAppSecrets(const std::string& appDir, AppConfig c) {
  return writeConfigFile(joinPath(appDir, kSecretsFileName), std::move(c), 0600);
}

namespace {

std::pair<AppConfig, AppConfig> splitBy(const AppConfig& c, const std::function<bool(const std::string&)>& secret) {
  // Both halves carry the same metadata. Only the fields are divided between them.
  AppConfig pub{c.version, c.appVersion, c.savedAt, {}}, sec{c.version, c.appVersion, c.savedAt, {}};
  for (const auto& [k, v] : c.fields) (secret(k) ? sec : pub).fields[k] = v;
  return {pub, sec};
}

Status writeSplit(const std::string& appDir, const AppConfig& pub, const AppConfig& sec) {
  if (auto st = WriteAppConfig(appDir, pub); !st) return st;
  // When no secret is left, the old secrets file is removed. Otherwise ReadStoredConfig would
  // merge stale password values back in. The public file is written first, so a failure here
  // leaves the new public values next to the previous secrets.
  if (!sec.fields.empty()) return WriteAppSecrets(appDir, sec);
  return removeIfPresent(joinPath(appDir, kSecretsFileName), kSecretsFileName);
}

}  // namespace

std::pair<AppConfig, AppConfig> SplitStoredConfig(const std::vector<WizardStep>& steps, const AppConfig& c) {
  auto types = declaredTypes(steps);
  return splitBy(c, [&](const std::string& k) {
    auto it = types.find(k);
    // Keys the form does not declare, or declares with another type, stay in the public half.
    return it != types.end() && it->second == "password";
  });
}

Status WriteAppConfigs(const std::string& appDir, const std::vector<WizardStep>& steps, const AppConfig& c) {
  auto [pub, sec] = SplitStoredConfig(steps, c);
  return writeSplit(appDir, pub, sec);
}

Status validateSubmittedValue(const Json& value, const WizardItem& item) {
  WizardItem probe = item;
  probe.initValue = value;
  // A JSON null becomes an absent initValue, so it is validated as "no value" rather than as a
  // null of the wrong type.
  if (value.is_null()) probe.initValue.reset();
  // Reuses the form's init-value validation on a probe copy of the item. The word "initValue" in
  // its message is rewritten to "value", so the error describes the submission.
  if (auto st = validateWizardInitValue(probe); !st) return fail(replaceAll(st.error().message(), "initValue", "value"));
  // The pattern applies only to non-empty strings. An empty string or a non-string value passes
  // here whatever the pattern says.
  if (!item.pattern.empty() && value.is_string() && !value.get_ref<const std::string&>().empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(item.pattern, opts);
    if (!re.ok()) return fail(fmt::format("field {} pattern is invalid: {}", quote(item.field), re.error()));
    // PartialMatch succeeds on a match anywhere in the value. Pattern "[0-9]+" accepts "ab12", and
    // only a pattern with ^ and $ constrains the whole value.
    if (!RE2::PartialMatch(value.get_ref<const std::string&>(), re))
      return fail(fmt::format("field {} value does not match pattern", quote(item.field)));
  }
  return {};
}

Result<std::optional<Json>> resolveFieldValue(const SubmittedConfig& submitted,
                                              const std::map<std::string, Json>& stored, const WizardItem& item) {
  auto sub = submitted.find(item.field);
  // A field counts as unchanged when it is absent from the submission, or when it is a password
  // whose value is still the mask the view sent. The stored secret is then kept without ever being
  // sent back to the client.
  bool keep = sub == submitted.end() ||
              (item.type == "password" && sub->second.is_string() && sub->second.get_ref<const std::string&>() == kMaskedValue);
  if (!keep) {
    // An explicit null clears the field. The empty optional makes MergeSubmission leave it out,
    // and it does not fall back to the stored value or initValue.
    if (sub->second.is_null()) return std::optional<Json>();
    if (auto st = validateSubmittedValue(sub->second, item); !st)
      return fail(wrapSentinel(ErrInvalidConfigurationValue(), st.error().message()));
    return std::optional<Json>(normalizeNumber(sub->second));
  }
  if (auto it = stored.find(item.field); it != stored.end()) return std::optional<Json>(it->second);
  // Example: an unchanged field with no stored value but initValue 8080 resolves to 8080. With
  // neither, the field is left out.
  if (item.initValue) return std::optional<Json>(*item.initValue);
  return std::optional<Json>();
}

Result<AppConfig> MergeSubmission(const std::vector<WizardStep>& steps, const SubmittedConfig& submitted,
                                  const std::string& appVersion, const AppConfig& stored) {
  auto items = itemByField(steps);
  // Any undeclared submitted key rejects the whole submission before anything is merged.
  for (const auto& [k, v] : submitted)
    if (!items.count(k))
      return fail(wrapSentinel(ErrInvalidConfigurationValue(),
                               fmt::format("field {} is not declared in the wizard form", quote(k))));
  // savedAt is left empty, so writeConfigFile stamps the time of the write.
  AppConfig out;
  out.version = 1;
  out.appVersion = appVersion;
  for (const auto& [name, item] : items) {
    auto v = resolveFieldValue(submitted, stored.fields, item);
    if (!v) return fail(v.error());
    if (*v) out.fields[name] = std::move(**v);
  }
  // Stored keys the current form does not declare are carried over untouched, so they survive a
  // form that drops them.
  for (const auto& [k, v] : stored.fields)
    if (!items.count(k)) out.fields[k] = v;
  return out;
}

std::optional<std::string> renderFieldString(std::string_view type, const Json& v) {
  if (type == "number") {
    if (!v.is_number()) return std::nullopt;
    if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    // Non-integer numbers are truncated toward zero: 3.9 gives "3" and -2.5 gives "-2". Values at
    // or beyond ±9.2e18, or that are not finite, render as nothing.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return std::to_string(int64_t(d));
  }
  if (type == "switch") {
    if (!v.is_boolean()) return std::nullopt;
    return std::string(v.get<bool>() ? "true" : "false");
  }
  if (type == "checkbox") {
    if (!v.is_array() || v.empty()) return std::nullopt;
    std::vector<std::string> parts;
    // Non-string elements are skipped: ["a", 1, "b"] gives "a,b", and [1, 2] renders as nothing.
    for (const auto& e : v)
      if (e.is_string()) parts.push_back(e.get<std::string>());
    if (parts.empty()) return std::nullopt;
    return join(parts, ",");
  }
  if (type == "text" || type == "password" || type == "radio" || type == "select") {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
    return v.get<std::string>();
  }
  // Any other type, "tips" included, has no text form.
  return std::nullopt;
}

std::map<std::string, Json> MaskedFieldValues(const std::vector<WizardStep>& steps, const AppConfig& c) {
  std::map<std::string, Json> out;
  for (const auto& item : FieldsFromForm(steps)) {
    auto it = c.fields.find(item.field);
    if (it == c.fields.end()) continue;
    if (item.type == "password") {
      // A password is shown as the mask only when it holds a non-empty string. An empty or
      // non-string password is left out entirely, so the client cannot tell "set" from "unset" by
      // anything but the mask.
      if (renderFieldString("password", it->second)) out[item.field] = kMaskedValue;
      continue;
    }
    out[item.field] = it->second;
  }
  return out;
}

std::map<std::string, std::string> FieldVariables(const std::vector<WizardStep>& steps, const AppConfig& c) {
  std::map<std::string, std::string> out;
  for (const auto& item : FieldsFromForm(steps)) {
    if (item.type == "tips") continue;
    auto it = c.fields.find(item.field);
    if (it == c.fields.end()) continue;
    // Variables are keyed "field.<name>". A stored value that does not render for its declared
    // type, such as a string in a number field, yields no variable.
    if (auto text = renderFieldString(item.type, it->second)) out["field." + item.field] = *text;
  }
  return out;
}

bool wizardValueEmpty(const Json& v, const WizardItem& item) {
  // Any stored value satisfies a number or switch field, even one of another JSON type.
  if (item.type == "number" || item.type == "switch") return false;
  if (item.type == "checkbox") return !v.is_array() || v.empty();
  if (!v.is_string()) return true;
  // Whitespace-only text counts as empty, so "  " leaves a required text field missing.
  return trimSpace(v.get_ref<const std::string&>()).empty();
}

std::pair<bool, std::vector<std::string>> RequiredSatisfied(const std::vector<WizardStep>& steps, const AppConfig& c) {
  std::vector<std::string> missing;
  for (const auto& item : FieldsFromForm(steps)) {
    if (!item.required) continue;
    auto it = c.fields.find(item.field);
    if (it == c.fields.end() || wizardValueEmpty(it->second, item)) missing.push_back(item.field);
  }
  return {missing.empty(), missing};
}

std::string ConfigFingerprint(const std::vector<WizardItem>& items) {
  std::string data;
  for (const auto& it : items) {
    data += it.field;
    // The NUL separators keep ("ab", "c") and ("a", "bc") from producing the same input. The item
    // order also feeds the hash.
    data.push_back('\0');
    data += it.type;
    data.push_back('\0');
    // An absent initValue is hashed as the text "null".
    data += it.initValue ? dumpCompact(*it.initValue) : "null";
    data.push_back('\0');
  }
  return sha256Hex(data);
}

namespace {

struct ConfigFile {
  const char* name;
  mode_t mode;
};
// The modes match WriteAppConfig (0644) and WriteAppSecrets (0600), so backups and restored files
// keep the same permissions as the originals.
constexpr ConfigFile kConfigFiles[] = {{kConfigFileName, 0644}, {kSecretsFileName, 0600}};

Status writeBytesAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  // Each write is synced and creates missing parent folders.
  return writeFileAtomic(path, bytes, {.mode = mode, .sync = true, .createParents = true});
}

}  // namespace

Status backupConfigFiles(const std::string& appDir) {
  for (const auto& f : kConfigFiles) {
    std::string path = joinPath(appDir, f.name);
    auto bytes = readFile(path);
    if (!bytes) {
      // A live file that does not exist gets no ".prev" copy, and any earlier ".prev" for it is
      // left as it is.
      if (bytes.error().notFound()) continue;
      return fail(bytes.error().wrap(fmt::format("read {}", f.name)));
    }
    if (auto st = writeBytesAtomic(path + ".prev", *bytes, f.mode); !st)
      return fail(st.error().wrap(fmt::format("write {}.prev", f.name)));
  }
  return {};
}

Status restoreConfigFiles(const std::string& appDir) {
  for (const auto& f : kConfigFiles) {
    std::string path = joinPath(appDir, f.name);
    auto bytes = readFile(path + ".prev");
    if (!bytes) {
      if (!bytes.error().notFound()) return fail(bytes.error().wrap(fmt::format("read {}.prev", f.name)));
      // With no backup, the live file is removed, so a file that did not exist before the backup
      // does not exist after the restore. The first failure stops the loop, leaving any later file
      // unrestored.
      if (auto st = removeIfPresent(path, f.name); !st) return st;
      continue;
    }
    if (auto st = writeBytesAtomic(path, *bytes, f.mode); !st)
      return fail(st.error().wrap(fmt::format("restore {}", f.name)));
  }
  return {};
}

Status removeConfigBackups(const std::string& appDir) {
  for (const auto& f : kConfigFiles) {
    std::string path = joinPath(appDir, f.name) + ".prev";
    // Stops at the first failure. A backup that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(sysError("remove " + path).wrap(fmt::format("remove {}.prev", f.name)));
  }
  return {};
}

Status removeAppConfigFiles(const std::string& appDir) {
  std::vector<std::string> errors;
  for (const auto& f : kConfigFiles)
    if (auto st = removeIfPresent(joinPath(appDir, f.name), f.name); !st) errors.push_back(st.error().message());
  if (!errors.empty()) return fail(join(errors, "; "));
  return {};
}

// ---- migration ----

std::optional<Json> migrateFieldValue(const std::map<std::string, std::string>& oldTypes,
                                      const std::map<std::string, Json>& stored, const WizardItem& item) {
  auto fallback = [&]() { return item.initValue; };
  auto old = oldTypes.find(item.field);
  // A stored value is carried over only when the old form declared the field with the same type. A
  // new field, or one whose type changed (for example, number to text), gets the new form's
  // initValue, which may be absent.
  if (old == oldTypes.end() || old->second != item.type) return fallback();
  auto v = stored.find(item.field);
  if (v == stored.end()) return fallback();
  // Password values are kept without validation against the new item.
  if (item.type == "password") return v->second;
  // A failing Status is false here, so an invalid value for the new pattern or rules falls back to
  // initValue.
  if (validateSubmittedValue(v->second, item)) return v->second;
  return fallback();
}

AppConfig MigrateStoredConfig(const std::optional<WizardForm>& oldForm, const std::optional<WizardForm>& newForm,
                              const AppConfig& stored, const std::string& newVersion) {
  // Without a new form, the stored config is returned as is, including its old appVersion.
  if (!newForm) return stored;
  std::map<std::string, std::string> oldTypes;
  // Without an old form, oldTypes stays empty, so every declared field falls back to its
  // initValue. Undeclared stored keys are still kept below.
  if (oldForm) oldTypes = declaredTypes(oldForm->Steps);
  AppConfig out;
  out.version = 1;
  out.appVersion = newVersion;
  auto items = itemByField(newForm->Steps);
  for (const auto& [name, item] : items)
    if (auto v = migrateFieldValue(oldTypes, stored.fields, item)) out.fields[name] = *v;
  for (const auto& [k, v] : stored.fields)
    if (!items.count(k)) out.fields[k] = v;
  return out;
}

std::set<std::string> MigratedPasswordFields(const std::optional<WizardForm>& oldForm,
                                             const std::optional<WizardForm>& newForm) {
  std::set<std::string> out;
  // The union of both forms' password fields, so a field that was a password in the old form keeps
  // its value in secrets.json even if the new form declares another type.
  for (const auto* f : {&oldForm, &newForm})
    if (*f)
      for (const auto& [name, type] : declaredTypes((*f)->Steps))
        if (type == "password") out.insert(name);
  return out;
}

Status WriteMigratedConfigs(const std::string& appDir, const std::set<std::string>& passwordFields,
                            const AppConfig& c) {
  auto [pub, sec] = splitBy(c, [&](const std::string& k) { return passwordFields.count(k) > 0; });
  return writeSplit(appDir, pub, sec);
}

// ---- wizard view ----

std::string viewName(std::string_view requested) {
  // Case-insensitive after trimming: " Install " gives "install", and anything else, including an
  // empty string, gives "config".
  return equalFold(trimSpace(requested), "install") ? "install" : "config";
}

std::map<std::string, Json> effectiveFieldValues(const std::vector<WizardStep>& steps, const AppConfig& c) {
  auto out = MaskedFieldValues(steps, c);
  for (const auto& item : FieldsFromForm(steps)) {
    // Defaults are added only for declared fields with no shown value. That includes a stored
    // password left out as empty by MaskedFieldValues, when the field has an initValue.
    if (out.count(item.field) || !item.initValue) continue;
    // A password's initValue is shown as the mask, like a stored password.
    out[item.field] = item.type == "password" ? Json(kMaskedValue) : *item.initValue;
  }
  return out;
}

Json wizardViewJSON(const WizardView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["appVersion"] = v.appVersion;
  j["view"] = v.view;
  j["source"] = v.source;
  // The steps are serialized through wizardFormJSON, and only its "steps" member is kept, so both
  // outputs share one format.
  j["steps"] = wizardFormJSON(WizardForm{v.steps})["steps"];
  Json values = Json::object();
  for (const auto& [k, val] : v.values) values[k] = val;
  // values is always written, as {} when empty, while portField and bindings are left out when
  // empty.
  j["values"] = std::move(values);
  j["missingFields"] = v.missingFields;
  j["restartRequired"] = v.restartRequired;
  if (!v.portField.empty()) j["portField"] = v.portField;
  if (!v.bindings.empty()) {
    Json b = Json::object();
    for (const auto& [k, val] : v.bindings) b[k] = val;
    j["bindings"] = std::move(b);
  }
  return j;
}

}  // namespace vorna::vra
