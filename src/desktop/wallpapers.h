// The wallpaper library: the six built-in wallpapers of the static tree and
// the pictures of one user folder, scanned with their sizes and a 320×180
// preview each (kept in <data>/wallpapers/thumbnails, named after a key of
// path, size and time, reused across scans and deleted once unneeded).
//
// Scans are single-flight: a refresh or folder switch while one runs fails at
// once with kErrWallpaperScanInProgress and the running state. The lock
// guards memory only; walking, decoding and writing previews run without it,
// and readers keep seeing the last completed scan. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::desktop {

inline constexpr const char* kErrWallpaperScanInProgress = "wallpaper scan already in progress";
inline constexpr const char* kErrInvalidWallpaperDirectory = "invalid wallpaper directory";
inline constexpr const char* kErrWallpaperNotFound = "wallpaper not found";

inline constexpr int64_t kMaxWallpaperBytes = 64LL << 20;
inline constexpr int64_t kMaxWallpaperSide = 32768;
inline constexpr std::string_view kThumbnailPrefix = "vorna-wallpaper-v1-";

struct WallpaperItem {
  std::string ID, Label, Source, FileName, ThumbnailFile;
  int64_t Size = 0;
  std::string ModifiedAt;
  int64_t Width = 0, Height = 0;
  std::string URL, ThumbnailURL, ThumbnailError;
  bool ThumbnailCached = false, ThumbnailFromRaw = false;
};
Json toJson(const WallpaperItem& it);

struct WallpaperScanResult {
  int64_t Scanned = 0, Total = 0, Builtin = 0, User = 0, Added = 0, Reused = 0, Generated = 0, Removed = 0,
          Invalid = 0, Failed = 0, DurationMS = 0;
  std::string ScannedAt;
};
Json toJson(const WallpaperScanResult& s);

struct WallpaperLibraryState {
  std::vector<WallpaperItem> items;  // built-ins first
  std::string directory;
  WallpaperScanResult scan;
  bool scanning = false;
  std::string error;
};

// A state and, when the operation failed, why.
struct WallpaperOutcome {
  WallpaperLibraryState state;
  std::optional<Error> error;
};

const std::vector<WallpaperItem>& builtinWallpapers();
bool isBuiltinWallpaperID(std::string_view id);
bool isUserWallpaperID(std::string_view id);
// "user-" + the first 16 hex digits of SHA-256 of the relative path.
std::string userWallpaperID(std::string_view relPath);
std::string wallpaperThumbnailKey(std::string_view dir, std::string_view rel, int64_t size, int64_t mtimeNanos);
bool isGeneratedWallpaperThumbnail(std::string_view name);
// Candidate by name: .jpg .jpeg .png .gif .webp (the last "." decides, any case).
bool supportedWallpaperName(std::string_view name);

class WallpaperLibrary {
 public:
  explicit WallpaperLibrary(const std::string& dataDir, NowFn now = systemNow());

  WallpaperLibraryState state() const;
  std::optional<WallpaperItem> item(std::string_view id) const;
  std::string directory() const;
  void configureDirectory(std::string dir);
  Status ensureDirectories() const;

  Result<std::string> userWallpaperDirectorySignature() const;
  Result<bool> userWallpaperDirectoryChanged() const;

  WallpaperOutcome refresh();
  // Scans `dir` and, when that and `commit` succeed, makes it the folder.
  WallpaperOutcome switchDirectory(const std::string& dir, const std::function<Status()>& commit);

  std::string pathForID(std::string_view id) const;
  std::string thumbnailPathForID(std::string_view id) const;
  const std::string& thumbnailDir() const { return thumbnailDir_; }
  const std::string& defaultDir() const { return defaultDir_; }

 private:
  struct ScanOutput {
    std::vector<WallpaperItem> items;
    std::set<std::string> keep;
    WallpaperScanResult counters;
    std::string signature;
  };
  Status ensureDirectoriesFor(const std::string& dir) const;
  Result<std::string> signatureOf(const std::string& dir) const;
  Status scanUserWallpapers(const std::string& dir, const std::set<std::string>& before, ScanOutput& out) const;
  Result<ScanOutput> runPasses(const std::string& dir, const std::set<std::string>& before) const;
  Result<std::pair<std::string, bool>> ensureThumbnail(const std::string& dir, const std::string& rel,
                                                       const std::string& abs, int64_t size, int64_t mtimeNs) const;
  Result<int64_t> cleanupUnexpectedThumbnails(const std::set<std::string>& keep) const;
  // Starts a scan: false (and the state) when one runs.
  bool beginScan(std::set<std::string>& ids, WallpaperLibraryState& running);
  WallpaperLibraryState stateLocked() const;

  NowFn now_;
  std::string defaultDir_, thumbnailDir_;
  mutable std::shared_mutex mu_;
  std::string dir_;
  std::vector<WallpaperItem> items_;
  WallpaperScanResult scan_;
  std::string err_;
  bool scanning_ = false;
  std::string directorySignature_;
};

}  // namespace vorna::desktop
