#include "core/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/admin_path.h"

namespace vorna::core {
namespace {

std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Appends every built-in command whose name is not taken yet; true when any
// was appended.
bool mergeBuiltinTermCommands(Config& cfg, const std::vector<TermCommand>& builtins) {
  std::unordered_set<std::string> names;
  for (const auto& c : cfg.TermCommands) names.insert(c.Name);
  bool added = false;
  for (const auto& b : builtins) {
    if (names.count(b.Name)) continue;
    cfg.TermCommands.push_back(b);
    cfg.TermCommands.null = false;
    names.insert(b.Name);
    added = true;
  }
  return added;
}

}  // namespace

Error Store::readOnlyError(const std::string& path) {
  return Error(fmt::format("{} could not be read at start-up; it is kept as it is and not overwritten until the next start",
                           path),
               std::string(kErrConfigReadOnly));
}

std::vector<TermCommand> builtinTermCommands(const StoreOptions& opts) {
  std::string url = trimSpace(opts.setupInfoScriptURL);
  std::string sum = toLower(trimSpace(opts.setupInfoScriptSHA256));
  if (url.empty() || !isHex64(sum)) return {};
  // The script is downloaded to a temporary file and run only when it matches
  // the pinned digest; a mismatch runs nothing.
  std::string cmd = fmt::format(
      "f=$(mktemp) && {{ curl -fSL# -o \"$f\" {} && if printf '%s  %s\\n' {} \"$f\" | sha256sum -c --status; "
      "then bash \"$f\"; else echo 'SHA-256 mismatch: script not run' >&2; fi; rm -f \"$f\"; }}",
      shellSingleQuote(url), shellSingleQuote(sum));
  return {TermCommand{"配置信息", cmd, true}};
}

Store::Store(std::string dir, StoreOptions opts)
    : dir_(std::move(dir)),
      path_(joinPath(dir_, "config.json")),
      pwPath_(joinPath(dir_, "pw.json")),
      settingsPath_(joinPath(dir_, "settings.json")),
      opts_(std::move(opts)),
      settings_(defaultSettingsConfig()) {
  if (!opts_.now) opts_.now = systemNow();
}

std::unique_ptr<Store> Store::NewStore(const std::string& dir, StoreOptions opts) {
  std::unique_ptr<Store> s(new Store(dir, std::move(opts)));
  s->load();
  // The desktop layout and the wallpaper library join the store with the
  // desktop subsystem; nothing of theirs is loaded here yet.
  s->loadSettings();
  s->migrateLegacyPassword();
  return s;
}

std::string Store::corruptStamp() const {
  auto now = opts_.now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::time_t(ns / 1'000'000'000);
  long nanos = long(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, nanos);
}

Result<std::string> Store::backupCorruptConfigLocked(std::string_view raw) {
  std::string backup = path_ + ".corrupt-" + corruptStamp();
  AtomicWriteOptions o;
  o.mode = 0600;
  o.createParents = false;
  if (auto st = writeFileAtomic(backup, raw, o); !st) return fail(st.error());
  return backup;
}

void Store::load() {
  std::unique_lock lock(mu_);
  auto raw = readFile(path_);
  if (!raw) {
    if (raw.error().notFound()) {
      mergeBuiltinTermCommands(cfg_, builtinTermCommands(opts_));
      (void)saveLocked();
      return;
    }
    // Any other failure: keep the file as it is and refuse to overwrite it.
    configWritable_ = false;
    log::printf("config load failed, keeping the file and running on defaults until restart: {}",
                raw.error().message());
    return;
  }

  Config decoded = cfg_;
  Status st;
  if (auto j = parseFileJSON(*raw); !j) st = fail(j.error());
  else st = configFromJson(*j, decoded);
  if (!st) {
    auto backup = backupCorruptConfigLocked(*raw);
    cfg_ = Config::empty();
    if (!backup) {
      configWritable_ = false;
      log::printf("config backup failed, keeping the original file and using defaults: {}", backup.error().message());
      return;
    }
    log::printf("config was corrupt and has been backed up to {}", *backup);
    log::printf("配置文件损坏，准备备份后重置: {}", st.error().message());
    if (auto s = saveLocked(); !s) log::printf("config rebuild failed: {}", s.error().message());
    return;
  }

  cfg_ = std::move(decoded);
  cfg_.DockerUpdateCheckInterval = NormalizeDockerUpdateInterval(cfg_.DockerUpdateCheckInterval);
  if (mergeBuiltinTermCommands(cfg_, builtinTermCommands(opts_))) (void)saveLocked();
}

void Store::migrateLegacyPassword() {
  std::string legacy;
  {
    std::shared_lock lock(mu_);
    legacy = cfg_.AdminPassword;
  }
  if (legacy.empty()) return;
  struct stat st {};
  if (::stat(pwPath_.c_str(), &st) != 0) {
    if (auto r = SetPassword(legacy); !r) {
      log::printf("旧密码迁移失败: {}", r.error().message());
      return;
    }
    {
      std::unique_lock lock(mu_);
      cfg_.AdminPassword.clear();
      (void)saveLocked();
    }
    log::printf("已将旧版明文密码迁移为 pw.json 哈希存储");
    return;
  }
  {
    std::unique_lock lock(mu_);
    cfg_.AdminPassword.clear();
    (void)saveLocked();
  }
  log::printf("检测到旧版明文密码字段，已从 config.json 抹除（pw.json 已存在，未覆盖）");
}

Status Store::saveLocked() {
  if (!configWritable_) return fail(readOnlyError(path_));
  if (auto st = mkdirAll(dir_, 0755); !st) return st;
  std::string data = marshalIndent(configToJson(cfg_));
  AtomicWriteOptions o;
  // config.json holds share password hashes: owner only.
  o.mode = 0600;
  o.createParents = false;
  return writeFileAtomic(path_, data, o);
}

bool Store::configWritable() const {
  std::shared_lock lock(mu_);
  return configWritable_;
}

bool Store::settingsWritable() const {
  std::shared_lock lock(mu_);
  return settingsWritable_;
}

Status Store::mutateConfig(const std::function<Status(Config&)>& fn) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  if (auto st = fn(cfg_); !st) return st;
  return saveLocked();
}

void Store::readConfig(const std::function<void(const Config&)>& fn) const {
  std::shared_lock lock(mu_);
  fn(cfg_);
}

Config Store::GetConfig() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// ---- admin base path ----

std::string Store::GetAdminBasePath() const {
  std::string stored;
  {
    std::shared_lock lock(mu_);
    stored = cfg_.AdminBasePath;
  }
  auto n = NormalizeAdminBasePath(stored);
  return n ? *n : std::string(kDefaultAdminBasePath);
}

std::string Store::adminBasePathLocked() const {
  auto n = NormalizeAdminBasePath(cfg_.AdminBasePath);
  return n ? *n : std::string(kDefaultAdminBasePath);
}

Status Store::SetAdminBasePath(const std::string& path) {
  auto n = NormalizeAdminBasePath(path);
  if (!n) return fail(n.error());
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  std::string prev = cfg_.AdminBasePath;
  cfg_.AdminBasePath = *n;
  auto st = saveLocked();
  if (!st) cfg_.AdminBasePath = prev;
  return st;
}

// ---- compose projects ----

std::vector<ComposeProjectRecord> Store::ListComposeProjects() const {
  std::vector<ComposeProjectRecord> out;
  {
    std::shared_lock lock(mu_);
    out = cfg_.ComposeProjects;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::optional<ComposeProjectRecord> Store::GetComposeProject(const std::string& name) const {
  std::string want = trimSpace(name);
  std::shared_lock lock(mu_);
  for (const auto& r : cfg_.ComposeProjects) {
    if (trimSpace(r.Name) == want) return r;
  }
  return std::nullopt;
}

Status Store::UpsertComposeProject(const ComposeProjectRecord& record) {
  ComposeProjectRecord rec = normalizeComposeProjectRecord(record);
  if (rec.Name.empty()) return fail("Compose project name is required");
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  for (auto& stored : cfg_.ComposeProjects) {
    ComposeProjectRecord cur = normalizeComposeProjectRecord(stored);
    if (cur.Name != rec.Name) continue;
    if (rec.ProjectDir.empty()) rec.ProjectDir = cur.ProjectDir;
    if (rec.WorkingDir.empty()) rec.WorkingDir = cur.WorkingDir;
    if (rec.ConfigFiles.empty()) rec.ConfigFiles = cur.ConfigFiles;
    if (rec.CreatedUnix == 0) rec.CreatedUnix = cur.CreatedUnix;
    bool same = rec == cur;
    stored = std::move(rec);
    if (same) return {};
    return saveLocked();
  }
  if (rec.CreatedUnix == 0) {
    rec.CreatedUnix = std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count();
  }
  cfg_.ComposeProjects.push_back(std::move(rec));
  return saveLocked();
}

std::pair<bool, Status> Store::DeleteComposeProject(const std::string& name) {
  std::string want = trimSpace(name);
  if (want.empty()) return {false, {}};
  std::unique_lock lock(mu_);
  if (!configWritable_) return {false, fail(readOnlyError(path_))};
  auto& list = cfg_.ComposeProjects;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (trimSpace(it->Name) == want) {
      list.erase(it);
      return {true, saveLocked()};
    }
  }
  return {false, {}};
}

// ---- terminal and file manager lists ----

TermPrefs Store::GetTermPrefs() const {
  std::shared_lock lock(mu_);
  return TermPrefs{cfg_.TermFavorites, cfg_.TermCommands};
}

Status Store::SetTermFavorites(std::vector<TermFavorite> list) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  cfg_.TermFavorites.assign(std::move(list));
  return saveLocked();
}

Status Store::SetTermCommands(std::vector<TermCommand> list) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  cfg_.TermCommands.assign(std::move(list));
  return saveLocked();
}

std::vector<FileFavorite> Store::GetFileFavorites() const {
  std::shared_lock lock(mu_);
  return cfg_.FileFavorites;
}

Status Store::SetFileFavorites(std::vector<FileFavorite> list) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  cfg_.FileFavorites.assign(std::move(list));
  return saveLocked();
}

std::vector<std::string> Store::GetFileOpenFiles() const {
  std::shared_lock lock(mu_);
  return cfg_.FileOpenFiles;
}

Status Store::SetFileOpenFiles(std::vector<std::string> list) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  cfg_.FileOpenFiles.assign(std::move(list));
  return saveLocked();
}

// ---- small settings ----

bool Store::AllowSwitchEntry() const {
  std::shared_lock lock(mu_);
  return cfg_.AllowSwitchEntry;
}

Status Store::SetAllowSwitchEntry(bool allow) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  cfg_.AllowSwitchEntry = allow;
  return saveLocked();
}

std::string Store::DockerUpdateCheckInterval() const {
  std::string v;
  {
    std::shared_lock lock(mu_);
    v = cfg_.DockerUpdateCheckInterval;
  }
  return NormalizeDockerUpdateInterval(v);
}

Status Store::SetDockerUpdateCheckInterval(const std::string& value) {
  std::string v = NormalizeDockerUpdateInterval(value);
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  cfg_.DockerUpdateCheckInterval = v;
  return saveLocked();
}

// ---- shares ----

int Store::PurgeExpiredShares() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count();
  std::unique_lock lock(mu_);
  auto& shares = cfg_.Shares;
  auto before = shares.size();
  std::erase_if(static_cast<std::vector<Share>&>(shares), [now](const Share& s) {
    int64_t at = s.expireAt();
    return s.useExpire() && at > 0 && at < now;
  });
  int removed = int(before - shares.size());
  if (removed > 0) {
    if (auto st = saveLocked(); !st) log::printf("[share] failed to persist expired share cleanup: {}", st.error().message());
  }
  return removed;
}

}  // namespace vorna::core
