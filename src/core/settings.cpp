#include "core/settings.h"

#include <cmath>

#include "base/file.h"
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
  return Error(fmt::format("{}: {}", kErrInvalidSettingsConfig, detail), std::string(kErrInvalidSettingsConfig));
}

Result<double> normalizeSettingsOpacity(double value, double def) {
  if (value == 0) return def;
  if (!std::isfinite(value) || value < 0.2 || value > 1) {
    return fail(fmt::format("must be between {:.2f} and {:.2f}", 0.2, 1.0));
  }
  return std::round(value * 100) / 100;
}

Result<SettingsConfig> normalizeSettingsConfig(SettingsConfig cfg) {
  cfg.Version = 1;
  if (cfg.DesktopIconOpenMode.empty()) cfg.DesktopIconOpenMode = "double";
  if (cfg.DesktopIconOpenMode != "double" && cfg.DesktopIconOpenMode != "single") {
    return fail(invalidSettingsConfig(fmt::format("desktop_icon_open_mode {} must be {} or {}",
                                                  quote(cfg.DesktopIconOpenMode), quote("double"), quote("single"))));
  }
  if (cfg.AppIconSet.empty()) cfg.AppIconSet = "v2";
  static const char* const kSets[] = {"v1", "v2", "v3", "v4", "v5", "v6"};
  bool known = false;
  for (const char* s : kSets) known = known || cfg.AppIconSet == s;
  if (!known) {
    return fail(invalidSettingsConfig(fmt::format("app_icon_set {} must be {}, {}, {}, {}, {}, or {}", quote(cfg.AppIconSet),
                                                  quote("v1"), quote("v2"), quote("v3"), quote("v4"), quote("v5"),
                                                  quote("v6"))));
  }
  auto active = normalizeSettingsOpacity(cfg.WindowOpacityActive, 1);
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

SettingsConfig Store::GetSettingsConfig() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Status Store::saveSettingsConfigLocked(const SettingsConfig& cfg) {
  if (!settingsWritable_) return fail(readOnlyError(settingsPath_));
  if (auto st = mkdirAll(dir_, 0755); !st) return st;
  AtomicWriteOptions o;
  o.mode = 0600;
  o.createParents = false;
  return writeFileAtomic(settingsPath_, marshalIndent(settingsToJson(cfg)), o);
}

Status Store::SetSettingsConfig(const SettingsConfig& cfg) {
  auto n = normalizeSettingsConfig(cfg);
  if (!n) return fail(n.error());
  std::unique_lock lock(mu_);
  if (auto st = saveSettingsConfigLocked(*n); !st) return st;
  settings_ = *n;
  return {};
}

void Store::loadSettings() {
  std::unique_lock lock(mu_);
  settings_ = defaultSettingsConfig();
  auto raw = readFile(settingsPath_);
  if (!raw) {
    if (raw.error().notFound()) {
      if (auto st = saveSettingsConfigLocked(settings_); !st) {
        log::printf("settings config create failed: {}", st.error().message());
      }
      return;
    }
    settingsWritable_ = false;
    log::printf("settings config load failed, keeping the file and using defaults until restart: {}",
                raw.error().message());
    return;
  }
  SettingsConfig decoded = defaultSettingsConfig();
  Status st;
  if (auto j = parseFileJSON(*raw); !j) st = fail(j.error());
  else st = settingsFromJson(*j, decoded);
  if (!st) {
    std::string backup = settingsPath_ + ".corrupt-" + corruptStamp();
    AtomicWriteOptions o;
    o.mode = 0600;
    o.createParents = false;
    if (auto w = writeFileAtomic(backup, *raw, o); !w) {
      settingsWritable_ = false;
      log::printf("settings config backup failed, keeping defaults: {}", w.error().message());
      return;
    }
    log::printf("settings config was corrupt and has been backed up to {}", backup);
    if (auto s = saveSettingsConfigLocked(settings_); !s) log::printf("settings config rebuild failed: {}", s.error().message());
    return;
  }
  auto n = normalizeSettingsConfig(decoded);
  if (!n) {
    log::printf("settings config is invalid, using defaults: {}", n.error().message());
    if (auto s = saveSettingsConfigLocked(settings_); !s) log::printf("settings config rebuild failed: {}", s.error().message());
    return;
  }
  settings_ = *n;
}

}  // namespace vorna::core
