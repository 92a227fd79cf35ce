// Wizard forms: JSON files inside a package that list steps of input items,
// the rules a form and each value must satisfy, the check of a manifest's
// bindings against its form, and the form operations of the configuration
// code (combined view, declared fields, required fields without default).
// All functions are pure apart from ReadWizardForm, and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::vra {

struct Manifest;

inline constexpr size_t kMaxWizardFormBytes = 1048576;

struct WizardOption {
  std::string label;
  std::string value;
};

struct WizardItem {
  std::string type;
  std::string field;
  std::string label;
  std::optional<Json> initValue;  // never holds null: null is absent
  std::vector<WizardOption> options;
  bool required = false;
  std::optional<int64_t> min;
  std::optional<int64_t> max;
  std::optional<int64_t> len;
  std::string pattern;
  std::string message;
  std::string placeholder;
  std::string help;
  std::string text;
};

struct WizardStep {
  std::string stepTitle;
  std::vector<WizardItem> items;
};

struct WizardForm {
  std::vector<WizardStep> Steps;
};

// Package-relative path -> the form file's bytes.
using WizardFileReader = std::function<Result<std::string>(const std::string&)>;

Result<std::vector<WizardStep>> ParseWizardForm(std::string_view bytes);
Status ValidateWizardManifest(const WizardFileReader& read, const Manifest& m);
// None for an empty path.
Result<std::optional<WizardForm>> ReadWizardForm(const std::string& versionDir, const std::string& formPath);
std::optional<WizardForm> WizardFormForView(const std::optional<WizardForm>& install,
                                            const std::optional<WizardForm>& config);
// Items with a field, over all steps, in field-name order.
std::vector<WizardItem> FieldsFromForm(const std::vector<WizardStep>& steps);
std::map<std::string, WizardItem> itemByField(const std::vector<WizardStep>& steps);
std::vector<std::string> RequiredWithoutDefault(const std::vector<WizardStep>& steps);
// Field names referenced inside a native argument, in order, repeats kept.
std::vector<std::string> fieldNamesInArgument(std::string_view text);
// The value rules of the item's type applied to its initValue (none: passes).
Status validateWizardInitValue(const WizardItem& item);
// The form as JSON, keys as the file format spells them.
Json wizardFormJSON(const WizardForm& form);

}  // namespace vorna::vra
