// Store: the one owner of Vorna's own configuration files in the data
// directory: config.json (Config), pw.json (the administrator password) and
// settings.json (SettingsConfig).
//
// Thread-safety: every public operation is safe to call from any thread.
// One reader-writer lock guards the in-memory Config and SettingsConfig;
// readers get copies, writers change memory and write the file before they
// release the lock. Operations whose names end in `Locked` expect the caller
// to hold that lock (exclusively, unless they only read); the lock is not
// re-entrant. pw.json is read and written outside that lock; password writes
// are serialised by a lock of their own.
//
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
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/config.h"
#include "core/settings.h"

namespace vorna::core {

// Error kinds the admin API maps to statuses.
inline constexpr std::string_view kErrBackendNotFound = "backend not found";   // "后端不存在"
inline constexpr std::string_view kErrInvalidBackend = "invalid backend";      // validation refusals
inline constexpr std::string_view kErrDomainConflict = "domain conflict";      // domain bound elsewhere
inline constexpr std::string_view kErrConfigReadOnly = "config read-only";     // file kept after a failed read

struct StoreOptions {
  // Wall clock for corrupt-file stamps and created_unix.
  NowFn now = systemNow();
  // Address of the configuration-information script behind the built-in
  // terminal command, and the SHA-256 (hex) that the script must match. The
  // command exists only when both are set; by default there is none.
  std::string setupInfoScriptURL;
  std::string setupInfoScriptSHA256;
};

// The built-in terminal commands for these options (empty unless the script
// address and a valid 64-digit SHA-256 pin are both set).
std::vector<TermCommand> builtinTermCommands(const StoreOptions& opts);

// The result of a domain lookup: a matching backend, a matching web site, or
// nothing.
struct DomainRouteResult {
  enum class Kind { kNone, kBackend, kWebSite };
  Kind kind = Kind::kNone;
  Backend backend;
  WebSite site;
};

struct TermPrefs {
  NullableList<TermFavorite> favorites;
  NullableList<TermCommand> commands;
};

class Store {
 public:
  // Opens the store over `dir`. Never fails: problems are logged and the store
  // starts with defaults. The caller creates `dir` first.
  static std::unique_ptr<Store> NewStore(const std::string& dir, StoreOptions opts = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& configPath() const { return path_; }
  const std::string& pwPath() const { return pwPath_; }
  const std::string& settingsPath() const { return settingsPath_; }

  // ---- main configuration ----
  Config GetConfig() const;
  // The stored admin base path after NormalizeAdminBasePath, else "/@admin".
  std::string GetAdminBasePath() const;
  std::string adminBasePathLocked() const;
  // Normalises and stores the path; a normalisation error is returned as is.
  // A failed save restores the previous value.
  Status SetAdminBasePath(const std::string& path);

  // ---- password (password.cpp) ----
  bool HasPassword() const;
  Status SetPassword(const std::string& password);
  // First-run setup: sets the password only when pw.json does not exist yet.
  // Of two concurrent calls (threads or processes) exactly one succeeds; the
  // other fails with kind kErrPasswordAlreadySet and pw.json is untouched.
  Status SetPasswordIfAbsent(const std::string& password);
  bool VerifyPassword(const std::string& candidate) const;

  // ---- backends (backend.cpp) ----
  std::vector<Backend> ListBackends() const;  // sorted by id (byte order)
  std::optional<Backend> GetBackend(const std::string& id) const;
  std::optional<Backend> DefaultBackend() const;
  Status UpsertBackend(const Backend& record);
  Status DeleteBackend(const std::string& id);
  Status SetDefaultBackend(const std::string& id);
  Status SetBackendEnabled(const std::string& id, bool enabled);
  std::set<std::string> AllAuthCookieNames(const std::string& id) const;
  std::vector<std::string> CookieNamespacePrefixes() const;
  bool hasDefaultSiteLocked() const;

  // ---- domains (domains.cpp) ----
  // Fails when one of `domains` (already normalised) is bound to another
  // backend or web site. Caller holds the lock.
  Status validateDomainConflictsLocked(const std::vector<std::string>& domains, const std::string& backendID,
                                       const std::string& siteID) const;
  // The enabled backend (first) or enabled web site bound to a Host value.
  DomainRouteResult DomainRoute(std::string_view host) const;
  // The enabled web site named by root_web_id, if any.
  std::optional<WebSite> RootWebSite() const;

  // ---- lists and small settings ----
  std::vector<ComposeProjectRecord> ListComposeProjects() const;
  std::optional<ComposeProjectRecord> GetComposeProject(const std::string& name) const;
  Status UpsertComposeProject(const ComposeProjectRecord& record);
  // (removed, save result). Unknown or blank name: (false, ok), nothing written.
  std::pair<bool, Status> DeleteComposeProject(const std::string& name);

  TermPrefs GetTermPrefs() const;
  Status SetTermFavorites(std::vector<TermFavorite> list);
  Status SetTermCommands(std::vector<TermCommand> list);
  std::vector<FileFavorite> GetFileFavorites() const;
  Status SetFileFavorites(std::vector<FileFavorite> list);
  std::vector<std::string> GetFileOpenFiles() const;
  Status SetFileOpenFiles(std::vector<std::string> list);

  bool AllowSwitchEntry() const;
  Status SetAllowSwitchEntry(bool allow);
  std::string DockerUpdateCheckInterval() const;
  Status SetDockerUpdateCheckInterval(const std::string& value);

  // Removes every share whose use_expire is on and whose expire_at is set and
  // in the past; saves when any was removed. Returns the number removed.
  int PurgeExpiredShares();

  // ---- UI settings (settings.cpp) ----
  SettingsConfig GetSettingsConfig() const;
  // Normalises (a violation carries kErrInvalidSettingsConfig), writes
  // settings.json, and only then makes the record current.
  Status SetSettingsConfig(const SettingsConfig& cfg);
  Status saveSettingsConfigLocked(const SettingsConfig& cfg);

  // ---- for the subsystems whose records live in Config ----
  // Writes config.json from memory. Caller holds the lock exclusively.
  Status saveLocked();
  // Runs `fn` on the configuration under the exclusive lock; when it succeeds
  // the configuration is saved before the lock is released and the save
  // result is returned (the change stays in memory when saving fails).
  Status mutateConfig(const std::function<Status(Config&)>& fn);
  // Runs `fn` on the configuration under the shared lock.
  void readConfig(const std::function<void(const Config&)>& fn) const;

  // Whether config.json / settings.json may be written (false after a read
  // failure other than "does not exist" until the next start).
  bool configWritable() const;
  bool settingsWritable() const;

 private:
  Store(std::string dir, StoreOptions opts);

  void load();
  void loadSettings();
  void migrateLegacyPassword();
  Result<std::string> backupCorruptConfigLocked(std::string_view raw);
  std::string corruptStamp() const;
  static Error readOnlyError(const std::string& path);
  Status writePasswordFile(const std::string& password, bool onlyIfAbsent);

  std::string dir_;
  std::string path_;
  std::string pwPath_;
  std::string settingsPath_;
  StoreOptions opts_;

  mutable std::shared_mutex mu_;
  Config cfg_;
  SettingsConfig settings_;
  bool configWritable_ = true;
  bool settingsWritable_ = true;

  // Serialises writers of pw.json (they share pw.json.tmp).
  std::mutex pwMu_;
};

// Same as Store::NewStore.
inline std::unique_ptr<Store> NewStore(const std::string& dir, StoreOptions opts = {}) {
  return Store::NewStore(dir, std::move(opts));
}

}  // namespace vorna::core
