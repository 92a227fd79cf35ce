// SettingsConfig: the desktop's look-and-behaviour settings in settings.json,
// and the rules that keep them valid. The Store operations over the file are
// declared in store.h and defined in settings.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorna::core {

// Sentinel kind (and text) of every settings rule violation: callers answer
// a bad value 400 and a failed write 500.
inline constexpr std::string_view kErrInvalidSettingsConfig = "invalid settings config";
inline constexpr std::string_view errInvalidSettingsConfig = kErrInvalidSettingsConfig;

// Zero-initialised like a decoded request (a missing member is its zero
// value); defaultSettingsConfig() gives the defaults.
struct SettingsConfig {
  int64_t Version = 0;
  std::string DesktopIconOpenMode;
  std::string AppIconSet;
  bool GuideManagementPage = false;
  double WindowOpacityActive = 0;
  double WindowOpacityInactive = 0;

  bool operator==(const SettingsConfig&) const = default;
};

// version 1, "double", "v2", true, 1, 0.85.
SettingsConfig defaultSettingsConfig();

// An error wrapping the sentinel: "invalid settings config: " + detail.
Error invalidSettingsConfig(std::string_view detail);

// The normalised record, or the first rule it breaks.
Result<SettingsConfig> normalizeSettingsConfig(SettingsConfig cfg);
// 0 gives `def`; outside 0.2..1 (or not finite) fails; else rounded to two
// decimals, halves away from zero.
Result<double> normalizeSettingsOpacity(double value, double def);

// JSON form: all six keys in order, numbers in their shortest form.
Json settingsToJson(const SettingsConfig& cfg);
// Decodes `j` over `cfg` (absent members keep their value; a wrong type
// fails). Decoding an API body over SettingsConfig{} gives missing members
// their zero values, as the settings API expects.
Status settingsFromJson(const Json& j, SettingsConfig& cfg);

}  // namespace vorna::core
