/*
 * Defines the settings defaults and rules, the JSON mapping of the record, and the Store methods
 * that keep settings.json and the in-memory copy in step. The setter and the loader both pass a
 * record through normalizeSettingsConfig before holding it. The setter writes the file before
 * swapping the in-memory record. The loader falls back to defaults, and rewrites the file, when
 * the file is missing, corrupt or breaks a rule.
 */
#include "core/settings.h"

#include <cmath>

#include "base/log.h"
#include "base/strings.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::core {

SettingsConfig defaultSettingsConfig() {
  SettingsConfig c;
  c.Version = 1;
  c.DesktopIconOpenMode = "double";
  c.AppIconSet = "v2";
  c.GuideManagementPage = true;
  c.WindowOpacityActive = 1;
  c.WindowOpacityInactive = 0.85;
  return c;
}

Error invalidSettingsConfig(std::string_view detail) {
  // The second argument is the sentinel kind, which callers test with is(); the message carries
  // the detail.
  return Error(fmt::format("{}: {}", kErrInvalidSettingsConfig, detail), std::string(kErrInvalidSettingsConfig));
}

Result<double> normalizeSettingsOpacity(double value, double def) {
  // Zero means unset, so it takes the default before the range check. NaN fails isfinite. Values
  // are checked before rounding, so 1.004 is refused even though it would round to 1.
  if (value == 0) return def;
  if (!std::isfinite(value) || value < 0.2 || value > 1) {
    return fail(fmt::format("must be between {:.2f} and {:.2f}", 0.2, 1.0));
  }
  // Rounding to hundredths: 0.625 gives 62.5, rounded away from zero to 63, so 0.63; 0.333 gives
  // 0.33.
  return std::round(value * 100) / 100;
}

Result<SettingsConfig> normalizeSettingsConfig(SettingsConfig cfg) {
  // Any stored version, such as 7, becomes 1.
  cfg.Version = 1;
  if (cfg.DesktopIconOpenMode.empty()) cfg.DesktopIconOpenMode = "double";
  // The comparison is case-sensitive, so "Double" is refused.
  if (cfg.DesktopIconOpenMode != "double" && cfg.DesktopIconOpenMode != "single") {
    return fail(invalidSettingsConfig(fmt::format("desktop_icon_open_mode {} must be {} or {}",
                                                  quote(cfg.DesktopIconOpenMode), quote("double"), quote("single"))));
  }
  if (cfg.AppIconSet.empty()) cfg.AppIconSet = "v2";
  static const char* const kSets[] = {"v1", "v2", "v3", "v4", "v5", "v6"};
  bool known = false;
  // An exact, case-sensitive match against the six known sets; an empty set was already replaced
  // by "v2".
  for (const char* s : kSets) known = known || cfg.AppIconSet == s;
  if (!known) {
    return fail(invalidSettingsConfig(fmt::format("app_icon_set {} must be {}, {}, {}, {}, {}, or {}", quote(cfg.AppIconSet),
                                                  quote("v1"), quote("v2"), quote("v3"), quote("v4"), quote("v5"),
                                                  quote("v6"))));
  }
  auto active = normalizeSettingsOpacity(cfg.WindowOpacityActive, 1);
  // Each failure gets its key name prefixed, then the sentinel prefix, e.g. "invalid settings
  // config: window_opacity_active must be between 0.20 and 1.00".
  if (!active) return fail(invalidSettingsConfig("window_opacity_active " + active.error().message()));
  cfg.WindowOpacityActive = *active;
  auto inactive = normalizeSettingsOpacity(cfg.WindowOpacityInactive, 0.85);
  if (!inactive) return fail(invalidSettingsConfig("window_opacity_inactive " + inactive.error().message()));
  cfg.WindowOpacityInactive = *inactive;
  return cfg;
}

Json settingsToJson(const SettingsConfig& cfg) {
  Json j = Json::object();
  j["version"] = cfg.Version;
  j["desktop_icon_open_mode"] = cfg.DesktopIconOpenMode;
  j["app_icon_set"] = cfg.AppIconSet;
  j["guide_management_page"] = cfg.GuideManagementPage;
  j["window_opacity_active"] = jsonNumber(cfg.WindowOpacityActive);
  j["window_opacity_inactive"] = jsonNumber(cfg.WindowOpacityInactive);
  return j;
}

Status settingsFromJson(const Json& j, SettingsConfig& cfg) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type core.SettingsConfig", jsonTypeName(j)));
  }
  // Decoding into a copy and committing only after all six keys succeed leaves cfg untouched when
  // any key has the wrong type.
  SettingsConfig out = cfg;
  if (auto st = readInt64(j, "version", out.Version); !st) return st;
  if (auto st = readString(j, "desktop_icon_open_mode", out.DesktopIconOpenMode); !st) return st;
  if (auto st = readString(j, "app_icon_set", out.AppIconSet); !st) return st;
  if (auto st = readBool(j, "guide_management_page", out.GuideManagementPage); !st) return st;
  if (auto st = readDouble(j, "window_opacity_active", out.WindowOpacityActive); !st) return st;
  if (auto st = readDouble(j, "window_opacity_inactive", out.WindowOpacityInactive); !st) return st;
  cfg = out;
  return {};
}

// ---- Store operations ----

Status Store::SetSettingsConfig(const SettingsConfig& cfg) {
  // Validation runs before the lock, so a rejected record never waits for or touches the file.
  auto n = normalizeSettingsConfig(cfg);
  if (!n) return fail(n.error());
  std::lock_guard lk(settingsMu_);
  // The file is written before the held record changes. A failed write, such as a full disk,
  // returns its own error rather than the sentinel, and the previous settings stay in place.
  if (auto st = settingsFile_.save(*n); !st) return st;
  // A new immutable record replaces the old one, so a reader still holding the previous pointer
  // keeps a consistent value.
  settings_.store(std::make_shared<const SettingsConfig>(*n));
  return {};
}

void Store::loadSettings() {
  auto loaded = settingsFile_.load(defaultSettingsConfig());
  // Rewrites the file from the currently held settings; a failed write is only logged and loading
  // goes on.
  auto rebuild = [this](const char* what) {
    if (auto st = settingsFile_.save(*settings()); !st) log::printf("{}: {}", what, st.error().message());
  };
  switch (loaded.state) {
    case JsonFileState::kMissing:
      rebuild("settings config create failed");
      return;
    case JsonFileState::kUnreadable:
      // The file is left as it is and nothing is rewritten, so the in-memory defaults last until a
      // restart.
      log::printf("settings config load failed, keeping the file and using defaults until restart: {}",
                  loaded.error.message());
      return;
    case JsonFileState::kKept:
      log::printf("settings config backup failed, keeping defaults: {}", loaded.error.message());
      return;
    case JsonFileState::kRepaired:
      // The corrupt text was already copied aside; only after that is the file replaced.
      log::printf("settings config was corrupt and has been backed up to {}", loaded.backup);
      rebuild("settings config rebuild failed");
      return;
    case JsonFileState::kLoaded:
      break;
  }
  // A file that parsed is still checked against the rules. One that breaks a rule is replaced by
  // the defaults. One that only needed normalising, e.g. 0.625 to 0.63, is held normalised and
  // left unchanged on disk.
  auto n = normalizeSettingsConfig(loaded.value);
  if (!n) {
    log::printf("settings config is invalid, using defaults: {}", n.error().message());
    rebuild("settings config rebuild failed");
    return;
  }
  settings_.store(std::make_shared<const SettingsConfig>(std::move(*n)));
}

}  // namespace vorna::core
