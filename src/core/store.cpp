/*
 * Store's construction and start-up, the outcomes of loading config.json, the copy, edit, save and
 * publish path of mutate, migration of a legacy plaintext password, and the admin base path getter
 * and setter. NewStore runs load, loadSettings and migrateLegacyPassword in that order, so
 * migration sees the loaded configuration and can change it through mutate. Readers get immutable
 * Config snapshots from cfg_, which is replaced only after config.json has been written.
 */
#include "core/store.h"

#include "base/blocking.h"
#include "base/file.h"
#include "base/log.h"
#include "core/admin_path.h"

namespace vorna::core {

// Members initialise in header declaration order: layout_, opts_, both files, the slots, then
// pwPresence_. layout_ therefore already holds the paths the files use. cfg_ and settings_ start
// as defaults, so snapshot() and settings() return a valid record even before anything is read.
// Both files are written with mode 0600.
Store::Store(std::string dir, StoreOptions opts)
    : layout_(std::move(dir)),
      opts_(std::move(opts)),
      configFile_(layout_.configFile(), configToJson, configFromJson, JsonFileOptions{0600, opts_.now, opts_.write}),
      settingsFile_(layout_.settingsFile(), settingsToJson, settingsFromJson,
                    JsonFileOptions{0600, opts_.now, opts_.write}),
      cfg_(std::make_shared<const Config>()),
      settings_(std::make_shared<const SettingsConfig>(defaultSettingsConfig())),
      pwPresence_(layout_.passwordFile()) {
  if (!opts_.now) opts_.now = systemNow();
}

// The order matters: migrateLegacyPassword reads snapshot() and calls mutate, so the configuration
// must be loaded first.
std::unique_ptr<Store> Store::NewStore(const std::string& dir, StoreOptions opts) {
  std::unique_ptr<Store> s(new Store(dir, std::move(opts)));
  s->load();
  s->loadSettings();
  s->migrateLegacyPassword();
  return s;
}

void Store::load() {
  // Config{} is the value returned when the file is absent.
  auto loaded = configFile_.load(Config{});
  switch (loaded.state) {
    // On first start the default record is published and then written, which creates config.json.
    // A failed write is only logged, and memory keeps the default.
    case JsonFileState::kMissing:
      cfg_.store(std::make_shared<const Config>(std::move(loaded.value)));
      if (auto st = configFile_.save(*snapshot()); !st) log::printf("config create failed: {}", st.error().message());
      return;
    // cfg_ keeps the constructor's Config{} and the file is left alone. Per the header,
    // configFile_ then refuses writes until restart.
    case JsonFileState::kUnreadable:
      log::printf("config load failed, keeping the file and running on defaults until restart: {}",
                  loaded.error.message());
      return;
    // The file could not be parsed and no copy could be made. The original is kept, and memory
    // runs on Config::empty().
    case JsonFileState::kKept:
      cfg_.store(std::make_shared<const Config>(Config::empty()));
      log::printf("config backup failed, keeping the original file and using defaults: {}", loaded.error.message());
      return;
    // The corrupt file was copied aside, so config.json is rebuilt from Config::empty(). The two
    // log lines are written in this order, and the tests check that order.
    case JsonFileState::kRepaired:
      cfg_.store(std::make_shared<const Config>(Config::empty()));
      log::printf("config was corrupt and has been backed up to {}", loaded.backup);
      log::printf("配置文件损坏，准备备份后重置: {}", loaded.error.message());
      if (auto st = configFile_.save(*snapshot()); !st) log::printf("config rebuild failed: {}", st.error().message());
      return;
    case JsonFileState::kLoaded:
      cfg_.store(std::make_shared<const Config>(std::move(loaded.value)));
      return;
  }
}

// The order of checks means nothing changes on any failure. A read-only file refuses the change
// before fn runs, an error from fn returns before any write, and a failed save returns before
// publishing. Holding configMu_ for the whole call means two edits never start from the same
// snapshot.
Status Store::mutate(const std::function<Status(Config&)>& fn) {
  assertMayBlock("Store::mutate");
  std::lock_guard lk(configMu_);
  if (!configFile_.writable()) return fail(configFile_.readOnlyError());
  // The edit works on a copy, so readers holding the current snapshot never see a partial change.
  Config next = *snapshot();
  if (auto st = fn(next); !st) return st;
  // Written and synced before anyone can see it; readers keep the old
  // snapshot meanwhile.
  if (auto st = configFile_.save(next); !st) return st;
  cfg_.store(std::make_shared<const Config>(std::move(next)));
  return {};
}

// Migration does nothing when the field is empty. Without pw.json, the legacy value is stored
// through SetPassword and only then erased. If SetPassword fails, the field stays, so the next
// start tries again. When pw.json already exists it is never overwritten, and the field is only
// erased. The result of erase is ignored.
void Store::migrateLegacyPassword() {
  std::string legacy = snapshot()->AdminPassword;
  if (legacy.empty()) return;
  auto erase = [this] {
    return mutate([](Config& c) -> Status {
      c.AdminPassword.clear();
      return {};
    });
  };
  if (!pathExists(layout_.passwordFile())) {
    if (auto r = SetPassword(legacy); !r) {
      log::printf("旧密码迁移失败: {}", r.error().message());
      return;
    }
    (void)erase();
    log::printf("已将旧版明文密码迁移为 pw.json 哈希存储");
    return;
  }
  (void)erase();
  log::printf("检测到旧版明文密码字段，已从 config.json 抹除（pw.json 已存在，未覆盖）");
}

// ---- admin base path ----

std::string Store::GetAdminBasePath() const {
  // Holding the shared pointer keeps the Config, and with it the `stored` reference, alive while
  // it is compared.
  const std::shared_ptr<const Config> snap = snapshot();
  const std::string& stored = snap->AdminBasePath;
  // Asked on every request, and the answer depends on the stored text alone:
  // each thread keeps its last one rather than checking the same text again.
  thread_local bool known = false;
  thread_local std::string lastStored, lastAnswer;
  // The cache is per thread and keyed on the stored text, so it is recomputed only when the text
  // changes. For example, "/@share/x1" fails normalisation and yields "/@admin".
  if (!known || stored != lastStored) {
    auto n = NormalizeAdminBasePath(stored);
    lastAnswer = n ? *n : std::string(kDefaultAdminBasePath);
    lastStored = stored;
    known = true;
  }
  return lastAnswer;
}

// The path is normalised before anything is written, so an invalid path returns its own error with
// the configuration untouched. The normalised form is what gets stored: " /manage/ " is stored as
// "/manage".
Status Store::SetAdminBasePath(const std::string& path) {
  auto n = NormalizeAdminBasePath(path);
  if (!n) return fail(n.error());
  return mutate([&](Config& c) -> Status {
    c.AdminBasePath = *n;
    return {};
  });
}

}  // namespace vorna::core
