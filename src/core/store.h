// Store: the owner of Vorna's own configuration files in the data directory:
// config.json (Config), pw.json (the administrator password) and
// settings.json (SettingsConfig).
//
// Readers take a snapshot: an immutable Config (or SettingsConfig) shared by
// every reader that took it, never changed afterwards, so a request may read
// as much of it as it likes without a lock. A change goes through mutate():
// changes are serialised, each edits a copy of the current configuration, the
// copy is written to disk (synced) and only then becomes the current one. No
// reader ever waits for the disk, and memory never shows a change that is
// not on disk.
//
// Typed operations on the records belong to the subsystem that owns them and
// live in its folder beside the record (config.h); they are plain functions
// over a snapshot and over mutate().
//
// Thread-safety: every public operation is safe from any thread.
// Lifetime: created once at start-up by NewStore, lives as long as the process.
//
// Files that exist but cannot be read (or could not be parsed and could not
// be copied aside) are never overwritten: the store then runs on defaults and
// every change to that file fails with kErrConfigReadOnly, changing nothing,
// until a restart reads the file again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_presence.h"
#include "base/shared_slot.h"
#include "core/config.h"
#include "core/data_layout.h"
#include "core/json_file.h"
#include "core/settings.h"

namespace vorna::core {

struct StoreOptions {
  // Wall clock for corrupt-file stamps.
  NowFn now = systemNow();
  // The disk write of every save (tests inject slow or failing disks).
  FileWriter write;
};

class Store {
 public:
  // Opens the store over `dir`. Never fails: problems are logged and the store
  // starts with defaults. The caller creates `dir` first.
  static std::unique_ptr<Store> NewStore(const std::string& dir, StoreOptions opts = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const DataLayout& layout() const { return layout_; }
  const std::string& Dir() const { return layout_.root(); }

  // ---- main configuration ----
  // The current configuration. Cheap; never blocks on a writer.
  std::shared_ptr<const Config> snapshot() const { return cfg_.load(); }
  // Runs `fn` on a copy of the configuration; when it succeeds the copy is
  // written to config.json and then becomes current. Changes are serialised.
  // Returns fn's error, or the write error (kind kErrStoreWrite, or
  // kErrConfigReadOnly), in which case nothing changed.
  Status mutate(const std::function<Status(Config&)>& fn);
  // Whether config.json may be written (false after a read failure other
  // than "does not exist" until the next start).
  bool configWritable() const { return configFile_.writable(); }

  // The stored admin base path after NormalizeAdminBasePath, else "/@admin".
  std::string GetAdminBasePath() const;
  // Normalises and stores the path; a normalisation error is returned as is.
  Status SetAdminBasePath(const std::string& path);

  // ---- password (password.cpp) ----
  // Whether pw.json exists. Asked on every proxied request: while the watch
  // of passwordPresence() runs (the host starts it), answered from memory and
  // a change made outside (a reset, an administrator's shell) shows as soon
  // as its change notice is read; else one lookup per call.
  bool HasPassword() const;
  const FilePresence& passwordPresence() const { return pwPresence_; }
  Status SetPassword(const std::string& password);
  // First-run setup: sets the password only when pw.json does not exist yet.
  // Of two concurrent calls (threads or processes) exactly one succeeds; the
  // other fails with kind kErrPasswordAlreadySet and pw.json is untouched.
  Status SetPasswordIfAbsent(const std::string& password);
  bool VerifyPassword(const std::string& candidate) const;

  // ---- UI settings (settings.cpp) ----
  std::shared_ptr<const SettingsConfig> settings() const { return settings_.load(); }
  SettingsConfig GetSettingsConfig() const { return *settings(); }
  // Normalises (a violation carries kErrInvalidSettingsConfig), writes
  // settings.json, and only then makes the record current.
  Status SetSettingsConfig(const SettingsConfig& cfg);
  bool settingsWritable() const { return settingsFile_.writable(); }

 private:
  Store(std::string dir, StoreOptions opts);

  void load();
  void loadSettings();
  void migrateLegacyPassword();
  Status writePasswordFile(const std::string& password, bool onlyIfAbsent);

  DataLayout layout_;
  StoreOptions opts_;
  JsonFile<Config> configFile_;
  JsonFile<SettingsConfig> settingsFile_;

  SharedSlot<const Config> cfg_;
  SharedSlot<const SettingsConfig> settings_;
  // Serialises changes of config.json and of settings.json (each a whole-file write).
  std::mutex configMu_;
  std::mutex settingsMu_;
  // Serialises writers of pw.json.
  std::mutex pwMu_;
  FilePresence pwPresence_;
};

// Same as Store::NewStore.
inline std::unique_ptr<Store> NewStore(const std::string& dir, StoreOptions opts = {}) {
  return Store::NewStore(dir, std::move(opts));
}

}  // namespace vorna::core
