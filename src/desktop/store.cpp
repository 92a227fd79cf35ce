/*
 * Keeps the one desktop layout in memory and in a JSON file, along with an asset store for the
 * images it references. load runs once and turns whatever the file holds into a published layout,
 * falling back to defaults and logging when the file is missing, unreadable, corrupt or invalid.
 * set, update and removeItem each hold writeMu_, write the new layout first, and only then swap
 * current_ under mu_. As a result, get never waits on the disk and never returns a layout that
 * failed to save. set and removeItem then let the asset store drop images that the new layout no
 * longer references.
 */
#include "desktop/store.h"

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/normalize.h"

namespace vorna::desktop {
namespace {

// Every save of desktop.json uses mode 0600, and the clock and the optional writer come from the
// store options, which lets a caller swap in a failing writer.
core::JsonFileOptions fileOptions(const DesktopStoreOptions& o) {
  core::JsonFileOptions f;
  f.mode = 0600;
  f.now = o.now;
  f.write = o.write;
  return f;
}

// The struct default already supplies systemNow, so this matters only when a caller passed options
// whose clock was emptied.
DesktopStoreOptions withDefaults(DesktopStoreOptions o) {
  if (!o.now) o.now = systemNow();
  return o;
}

}  // namespace

// opts_ is declared before file_ and assets_, so both see the defaulted clock. current_ starts as
// the defaults, so get works even before load.
DesktopStore::DesktopStore(std::string dataDir, DesktopStoreOptions opts)
    : opts_(withDefaults(std::move(opts))),
      file_(
          joinPath(dataDir, kDesktopFileName), [](const DesktopConfig& c) { return encodeDesktopConfig(c); },
          [](const Json& j, DesktopConfig& c) { return decodeDesktopConfig(j, c); }, fileOptions(opts_)),
      assets_(dataDir, opts_.now),
      current_(std::make_shared<DesktopConfig>(defaultDesktopConfig())) {}

// An unset callback and one that returns an empty string both give "/@admin". The base is read
// again on every normalisation.
std::string DesktopStore::base() const {
  std::string b = opts_.adminBasePath ? opts_.adminBasePath() : std::string();
  return b.empty() ? std::string("/@admin") : b;
}

// The caller must hold writeMu_. This only writes; publishing is left to the caller, so a failed
// write never changes current_.
Status DesktopStore::saveLocked(const DesktopConfig& c) { return file_.save(c); }

void DesktopStore::load() {
  std::lock_guard w(writeMu_);
  auto publish = [this](DesktopConfig c) {
    std::lock_guard l(mu_);
    current_ = std::make_shared<const DesktopConfig>(std::move(c));
  };
  // Overwrites the file with defaults and publishes them even when that write fails, which is only
  // logged.
  auto rebuild = [&] {
    DesktopConfig d = defaultDesktopConfig();
    if (auto st = saveLocked(d); !st) log::printf("desktop config rebuild failed: {}", st.error().message());
    publish(std::move(d));
  };
  auto loaded = file_.load(defaultDesktopConfig());
  switch (loaded.state) {
    // kMissing creates the file. kUnreadable and kKept publish defaults without writing, leaving
    // the file as found. kRepaired, whose damaged file is already backed up, rewrites defaults.
    case core::JsonFileState::kMissing:
      if (auto st = saveLocked(loaded.value); !st) log::printf("desktop config create failed: {}", st.error().message());
      return publish(std::move(loaded.value));
    case core::JsonFileState::kUnreadable:
      log::printf("desktop config unreadable, running on defaults and keeping the file: {}", loaded.error.message());
      return publish(defaultDesktopConfig());
    case core::JsonFileState::kKept:
      log::printf("desktop config backup failed, keeping defaults: {}", loaded.error.message());
      return publish(defaultDesktopConfig());
    case core::JsonFileState::kRepaired:
      log::printf("desktop config was corrupt and has been backed up to {}", loaded.backup);
      return rebuild();
    case core::JsonFileState::kLoaded:
      break;
  }
  DesktopConfig& c = loaded.value;
  // Captured before normalisation, so the later check compares the version actually read from
  // disk.
  int64_t storedVersion = c.version;
  // Applies only to version 4. The name is compared after trimming and ignoring case, so "
  // WALLPAPER-2 " also becomes "wallpaper-4".
  if (storedVersion == 4 && equalFold(trimSpace(c.wallpaper), "wallpaper-2")) c.wallpaper = "wallpaper-4";
  // Normalisation takes the current time and may restamp fields. The result is written only when
  // the stored version differs, so a clean current-version file is left byte for byte.
  auto n = normalizeDesktopConfigWithBase(base(), c, opts_.now());
  if (!n) {
    log::printf("desktop config is invalid, using defaults: {}", n.error().message());
    return rebuild();
  }
  if (storedVersion != kDesktopConfigVersion) {
    // A failed migration write is logged, and the migrated layout is still published.
    if (auto st = saveLocked(*n); !st) log::printf("desktop config migration failed: {}", st.error().message());
  }
  publish(std::move(*n));
}

// Returns a copy taken under mu_, so callers may modify it freely.
DesktopConfig DesktopStore::get() const {
  std::lock_guard l(mu_);
  return *current_;
}

// Normalisation and the wallpaper check run before writeMu_ is taken, so a refusal touches neither
// file nor memory. The user-wallpaper lookup applies only to source "user" and only when a
// callback is set.
Result<DesktopConfig> DesktopStore::set(const DesktopConfig& layout) {
  auto n = normalizeDesktopConfigWithBase(base(), layout, opts_.now());
  if (!n) return fail(n.error());
  if (n->wallpaperSource == "user" && opts_.userWallpaperKnown && !opts_.userWallpaperKnown(n->wallpaperId)) {
    return fail(invalidDesktopConfig(fmt::format("wallpaper {} is not available", quote(n->wallpaperId))));
  }
  std::lock_guard w(writeMu_);
  if (auto st = saveLocked(*n); !st) return fail(st.error());
  auto next = std::make_shared<const DesktopConfig>(std::move(*n));
  {
    std::lock_guard l(mu_);
    current_ = next;
  }
  // Cleanup runs on the published object after mu_ is released but while writeMu_ is still held.
  assets_.cleanup(*next);
  return *next;
}

// change edits a copy. When it answers false, the unchanged copy is returned and nothing is
// written. The result is never normalised and no asset cleanup runs.
Result<DesktopConfig> DesktopStore::update(const std::function<bool(DesktopConfig&)>& change) {
  std::lock_guard w(writeMu_);
  DesktopConfig c = get();
  if (!change(c)) return c;
  if (auto st = saveLocked(c); !st) return fail(st.error());
  {
    std::lock_guard l(mu_);
    current_ = std::make_shared<const DesktopConfig>(c);
  }
  return c;
}

// The id is trimmed, so " f " removes "f". The id is stripped from every order list and children
// lose their parentId. Pins are not touched, and freed children are placed in no list until the
// next normalisation.
Result<bool> DesktopStore::removeItem(std::string_view rawID) {
  std::string id = trimSpace(rawID);
  if (id.empty()) return false;
  std::lock_guard w(writeMu_);
  DesktopConfig c = get();
  if (!c.items.erase(id)) return false;
  for (auto& [key, ids] : c.order) std::erase(ids, id);
  for (auto& [key, item] : c.items) {
    if (item.parentId == id) item.parentId.reset();
  }
  if (auto st = saveLocked(c); !st) return fail(st.error());
  auto next = std::make_shared<const DesktopConfig>(std::move(c));
  {
    std::lock_guard l(mu_);
    current_ = next;
  }
  assets_.cleanup(*next);
  return true;
}

}  // namespace vorna::desktop
