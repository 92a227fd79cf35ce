// The stored wizard values of an installed application: config.json (every
// value but passwords, 0644) and secrets.json (password values, 0600) in the
// application folder; merging a submission, masking, rendering values as
// text for the runtime, required fields, the form's fingerprint, and the
// backups around an upgrade.
//
// Secret values never leave this file except through FieldVariables (the
// application's own environment and arguments) and secrets.json: errors name
// fields, never values. Nothing here locks; the manager calls the writers
// with the application's lock held. Thread-safe otherwise.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vra/wizard.h"

namespace vorna::vra {

inline constexpr const char* kMaskedValue = "__MASKED__";
inline constexpr size_t kMaxAppConfigBytes = 262144;
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kSecretsFileName = "secrets.json";

struct AppConfig {
  int64_t version = 0;
  std::string appVersion;
  std::string savedAt;  // RFC 3339; empty: not yet written
  std::map<std::string, Json> fields;
};

using SubmittedConfig = std::map<std::string, Json>;

Json appConfigJSON(const AppConfig& c);
Result<AppConfig> decodeAppConfig(std::string_view fileName, std::string_view bytes);
Result<AppConfig> ReadAppConfig(const std::string& path);
Result<AppConfig> ReadStoredConfig(const std::string& appDir);
Status WriteAppConfig(const std::string& appDir, AppConfig c);
Status WriteAppSecrets(const std::string& appDir, AppConfig c);
std::pair<AppConfig, AppConfig> SplitStoredConfig(const std::vector<WizardStep>& steps, const AppConfig& c);
Status WriteAppConfigs(const std::string& appDir, const std::vector<WizardStep>& steps, const AppConfig& c);

Result<AppConfig> MergeSubmission(const std::vector<WizardStep>& steps, const SubmittedConfig& submitted,
                                  const std::string& appVersion, const AppConfig& stored);
// The value of one declared field after a submission (nullopt: no value).
Result<std::optional<Json>> resolveFieldValue(const SubmittedConfig& submitted,
                                              const std::map<std::string, Json>& stored, const WizardItem& item);
Status validateSubmittedValue(const Json& value, const WizardItem& item);

std::map<std::string, Json> MaskedFieldValues(const std::vector<WizardStep>& steps, const AppConfig& c);
std::map<std::string, std::string> FieldVariables(const std::vector<WizardStep>& steps, const AppConfig& c);
std::optional<std::string> renderFieldString(std::string_view type, const Json& value);
// (satisfied, missing field names in field-name order).
std::pair<bool, std::vector<std::string>> RequiredSatisfied(const std::vector<WizardStep>& steps, const AppConfig& c);
bool wizardValueEmpty(const Json& value, const WizardItem& item);
std::string ConfigFingerprint(const std::vector<WizardItem>& items);

Status backupConfigFiles(const std::string& appDir);
Status restoreConfigFiles(const std::string& appDir);
Status removeConfigBackups(const std::string& appDir);
Status removeAppConfigFiles(const std::string& appDir);

// ---- migration across versions ----
AppConfig MigrateStoredConfig(const std::optional<WizardForm>& oldForm, const std::optional<WizardForm>& newForm,
                              const AppConfig& stored, const std::string& newVersion);
std::optional<Json> migrateFieldValue(const std::map<std::string, std::string>& oldTypes,
                                      const std::map<std::string, Json>& stored, const WizardItem& item);
std::set<std::string> MigratedPasswordFields(const std::optional<WizardForm>& oldForm,
                                             const std::optional<WizardForm>& newForm);
Status WriteMigratedConfigs(const std::string& appDir, const std::set<std::string>& passwordFields,
                            const AppConfig& c);

// ---- the wizard view of an installed application ----
struct WizardView {
  std::string id;
  std::string appVersion;
  std::string view;
  std::string source;
  std::vector<WizardStep> steps;
  std::map<std::string, Json> values;
  std::vector<std::string> missingFields;
  bool restartRequired = false;
  std::string portField;
  std::map<std::string, std::string> bindings;
};
Json wizardViewJSON(const WizardView& v);
std::string viewName(std::string_view requested);
std::map<std::string, Json> effectiveFieldValues(const std::vector<WizardStep>& steps, const AppConfig& c);

}  // namespace vorna::vra
