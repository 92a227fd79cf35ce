// DesktopStore: the one desktop layout of the data directory (desktop.json)
// and the desktop images that it references.
//
// Readers take the current layout without waiting for the disk. Changes are
// serialised: the new layout is written (atomically, 0600) before it becomes
// current, so a failed write leaves both the file and the served layout as
// they were, and concurrent saves apply whole, in the order they take the
// lock. A desktop.json that cannot be read is never overwritten (saves fail
// until a restart reads it); one that does not parse is copied aside.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/json_file.h"
#include "desktop/assets.h"
#include "desktop/layout.h"

namespace vorna::desktop {

inline constexpr std::string_view kDesktopFileName = "desktop.json";

struct DesktopStoreOptions {
  NowFn now = systemNow();
  // The admin base path in force ("/@admin" unless configured).
  std::function<std::string()> adminBasePath;
  // Whether the wallpaper library knows a user wallpaper id; null: no
  // library to ask, every well-formed id passes.
  std::function<bool(const std::string& id)> userWallpaperKnown;
  core::FileWriter write;  // default: the atomic writer
};

class DesktopStore {
 public:
  DesktopStore(std::string dataDir, DesktopStoreOptions opts);

  // Reads desktop.json (once, at start-up); never fails, logs what it met.
  void load();

  DesktopConfig get() const;
  // Normalises, checks and saves a whole layout; returns the stored one.
  // Refusals carry kErrInvalidDesktopConfig; anything else is a storage failure.
  Result<DesktopConfig> set(const DesktopConfig& layout);
  // Applies `change` to a copy of the layout under the write lock; when it
  // answers true the copy is written and becomes current. No normalisation:
  // for the server's own repairs of fields it already knows to be valid.
  Result<DesktopConfig> update(const std::function<bool(DesktopConfig&)>& change);
  // Removes one item (false when the id is blank or unknown).
  Result<bool> removeItem(std::string_view id);

  const DesktopAssets& assets() const { return assets_; }
  const std::string& path() const { return file_.path(); }

 private:
  Status saveLocked(const DesktopConfig& c);
  std::string base() const;

  DesktopStoreOptions opts_;
  core::JsonFile<DesktopConfig> file_;
  DesktopAssets assets_;
  std::mutex writeMu_;  // serialises changes (held across their disk write)
  mutable std::mutex mu_;  // guards current_ (memory only)
  std::shared_ptr<const DesktopConfig> current_;
};

}  // namespace vorna::desktop
