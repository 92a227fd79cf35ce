/*
 * Keeps the wallpaper library: a fixed builtin list plus the user pictures found by walking one
 * directory. Each user picture gets an ID from a hash of its relative path, and a cached preview
 * named by a hash of directory, path, size and modification time. A scan (refresh or
 * switchDirectory) first claims the scanning flag under mu_ through beginScan. It then walks,
 * decodes and writes previews outside the lock, repeating a pass until the folder signature taken
 * before and after it agrees, at most three times. Previews no longer referenced are deleted, and
 * items, counters, error and signature are published under the lock. Readers take the shared lock,
 * and a second scan attempted meanwhile gets kErrWallpaperScanInProgress.
 */
#include "desktop/wallpapers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "desktop/wallpaper_image.h"

namespace vorna::desktop {
namespace {

// `file` must contain a dot. The preview name inserts "256" before the extension:
// "wallpaper-4_1.webp" gives "/@admin/wallpapers/.thumb/wallpaper-4_1256.webp".
WallpaperItem builtin(std::string id, std::string label, std::string file) {
  WallpaperItem it;
  it.ID = std::move(id);
  it.Label = std::move(label);
  it.Source = "builtin";
  std::string stem = file.substr(0, file.rfind('.'));
  std::string ext = file.substr(file.rfind('.'));
  it.URL = "/@admin/wallpapers/" + file;
  it.ThumbnailURL = "/@admin/wallpapers/.thumb/" + stem + "256" + ext;
  return it;
}

std::string rfc3339Seconds(int64_t unixSeconds) {
  return formatRFC3339(WallTime(std::chrono::seconds(unixSeconds)), TimeZoneForm::kUTC, false);
}

// Both paths are cleaned before comparing. A slash is appended to the root so that "/a/thumbs2"
// does not count as inside "/a/thumbs", while a root of "/" contains every path.
bool within(const std::string& path, const std::string& root) {
  std::string p = cleanPath(path), r = cleanPath(root);
  return p == r || hasPrefix(p, r == "/" ? r : r + "/");
}

// rel is relative to the scanned folder with "/" separators and feeds IDs, labels and keys.
// mtimeNs is the full nanosecond time used by preview keys and signatures; mtimeSec only feeds
// ModifiedAt.
struct Candidate {
  std::string rel, abs;
  int64_t size = 0, mtimeNs = 0, mtimeSec = 0;
};

// Every candidate file below `dir`, each folder's entries in name order,
// links never followed, the preview folder skipped. Iterative, so a deep tree
// cannot exhaust the stack.
Status walkWallpapers(const std::string& dir, const std::string& thumbDir,
                      const std::function<void(const Candidate&)>& visit) {
  // Scanning the preview folder itself, or anything below it, yields no candidates and succeeds.
  if (within(dir, thumbDir)) return {};
  // One frame per open folder: its sorted entry names and the index of the next one to visit.
  struct Frame {
    std::string abs, rel;
    std::vector<std::string> names;
    size_t next = 0;
  };
  auto list = [](const std::string& abs, std::vector<std::string>& names) -> Status {
    DIR* d = ::opendir(abs.c_str());
    if (!d) return fail(sysError("open " + abs));
    // readdir returns null both at the end and on error, so errno is cleared beforehand and read
    // afterwards to tell them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err) return fail(sysError("readdirent " + abs, err));
    std::sort(names.begin(), names.end());
    return {};
  };
  std::vector<Frame> stack;
  stack.push_back({dir, "", {}, 0});
  if (auto st = list(dir, stack.back().names); !st) return st;
  while (!stack.empty()) {
    // This reference dangles once a child frame is pushed; every use of f comes before push_back,
    // and the loop takes it again after continue.
    Frame& f = stack.back();
    if (f.next >= f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.names[f.next++];
    std::string abs = joinPath(f.abs, name);
    std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
    struct stat st {};
    // lstat rather than stat, so symbolic links are never treated as folders or regular files and
    // are skipped. A file that vanishes between listing and lstat fails the whole walk.
    if (::lstat(abs.c_str(), &st) != 0) return fail(sysError("lstat " + abs));
    if (S_ISDIR(st.st_mode)) {
      // When the preview folder lies inside the scanned folder, as with the default directory, its
      // subtree is skipped.
      if (within(abs, thumbDir)) continue;
      Frame next{abs, rel, {}, 0};
      if (auto ls = list(abs, next.names); !ls) return ls;
      stack.push_back(std::move(next));
      continue;
    }
    // Only the name is checked here; the content is examined later by decodeWallpaperConfig.
    if (!S_ISREG(st.st_mode) || !supportedWallpaperName(name)) continue;
    Candidate c;
    c.rel = rel;
    c.abs = abs;
    c.size = st.st_size;
    c.mtimeSec = st.st_mtim.tv_sec;
    c.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    visit(c);
  }
  return {};
}

// A cached preview counts only if it exists, is not a folder, is non-empty and has a readable
// image header.
bool validWallpaperThumbnail(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 1) return false;
  return decodeWallpaperConfig(path).has_value();
}

// The bytes go to a randomly named file in the target's own folder, created with O_EXCL and
// O_NOFOLLOW. That file is then renamed over the target, so readers never see a half-written
// preview. Short writes continue and EINTR retries. Every failure removes the temporary file.
Status writeWallpaperThumbnail(const std::string& dir, const std::string& target, std::string_view data) {
  auto suffix = randomHex(8);
  if (!suffix) return fail(suffix.error());
  std::string tmp = joinPath(dir, ".wallpaper-thumb-" + *suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(sysError("create " + tmp));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    Error e = sysError("close " + tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  ::unlink(target.c_str());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = sysError("rename " + tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

// Labels compare case-insensitively; equal labels fall back to ID, so the order does not depend on
// the walk.
void sortItems(std::vector<WallpaperItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const WallpaperItem& a, const WallpaperItem& b) {
    std::string la = toLower(a.Label), lb = toLower(b.Label);
    if (la == lb) return a.ID < b.ID;
    return la < lb;
  });
}

}  // namespace

// Zero or empty optional fields are left out; id, label, source and url are always present.
// ThumbnailFile is internal and never sent.
Json toJson(const WallpaperItem& it) {
  Json j = Json::object();
  j["id"] = it.ID;
  j["label"] = it.Label;
  j["source"] = it.Source;
  if (!it.FileName.empty()) j["file_name"] = it.FileName;
  if (it.Size) j["size"] = it.Size;
  if (!it.ModifiedAt.empty()) j["modified_at"] = it.ModifiedAt;
  if (it.Width) j["width"] = it.Width;
  if (it.Height) j["height"] = it.Height;
  j["url"] = it.URL;
  if (!it.ThumbnailURL.empty()) j["thumbnail_url"] = it.ThumbnailURL;
  if (!it.ThumbnailError.empty()) j["thumbnail_error"] = it.ThumbnailError;
  if (it.ThumbnailCached) j["thumbnail_cached"] = true;
  if (it.ThumbnailFromRaw) j["thumbnail_from_raw"] = true;
  return j;
}

Json toJson(const WallpaperScanResult& s) {
  Json j = Json::object();
  j["scanned"] = s.Scanned;
  j["total"] = s.Total;
  j["builtin"] = s.Builtin;
  j["user"] = s.User;
  j["added"] = s.Added;
  j["reused"] = s.Reused;
  j["generated"] = s.Generated;
  j["removed"] = s.Removed;
  j["invalid"] = s.Invalid;
  j["failed"] = s.Failed;
  j["duration_ms"] = s.DurationMS;
  j["scanned_at"] = s.ScannedAt;
  return j;
}

const std::vector<WallpaperItem>& builtinWallpapers() {
  static const std::vector<WallpaperItem> list = {
      builtin("wallpaper-1", "背景一", "wallpaper-1.webp"),
      builtin("wallpaper-2", "背景二", "wallpaper-2.webp"),
      builtin("wallpaper-3", "背景三", "wallpaper-3.webp"),
      builtin("wallpaper-4", "背景四", "wallpaper-4_1.webp"),
      builtin("wallpaper-5", "Windows 12 简约", "wallpaper-5.webp"),
      builtin("wallpaper-6", "林间晨光", "wallpaper-6.webp"),
  };
  return list;
}

// The input is trimmed and lowercased first, so " Wallpaper-2 " matches "wallpaper-2".
bool isBuiltinWallpaperID(std::string_view id) {
  std::string v = toLower(trimSpace(id));
  for (const auto& b : builtinWallpapers())
    if (b.ID == v) return true;
  return false;
}

// A user ID is "user-" plus 16 lowercase hex digits, 21 characters in all. Input is trimmed and
// lowercased first, so uppercase hex is accepted.
bool isUserWallpaperID(std::string_view id) {
  std::string v = toLower(trimSpace(id));
  if (v.size() != 21 || !hasPrefix(v, "user-")) return false;
  return std::all_of(v.begin() + 5, v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The ID depends only on the relative path. Moving or renaming a file gives it a new ID, and the
// same relative path under another directory keeps the old one.
std::string userWallpaperID(std::string_view relPath) { return "user-" + sha256Hex(relPath).substr(0, 16); }

// NUL separators stop fields from running together: "a1" plus size 0 and "a" plus size 10 give
// different strings. Changing the directory, the path, the size or the nanosecond mtime changes
// the preview name. The "v1" suffix is part of every key.
std::string wallpaperThumbnailKey(std::string_view dir, std::string_view rel, int64_t size, int64_t mtimeNanos) {
  std::string s = cleanPath(dir);
  s.push_back('\0');
  s.append(rel);
  s.push_back('\0');
  s += std::to_string(size);
  s.push_back('\0');
  s += std::to_string(mtimeNanos);
  s.push_back('\0');
  s += "v1";
  return sha256Hex(s);
}

// The fixed lengths assume the prefix and the 64 hex digits end at offset 83, leaving a
// four-character ".jpg" or ".png". Anything else in the preview folder is never treated as
// generated.
bool isGeneratedWallpaperThumbnail(std::string_view name) {
  if (name.size() != 87 || !hasPrefix(name, kThumbnailPrefix)) return false;
  std::string_view hex = name.substr(kThumbnailPrefix.size(), 64);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  std::string_view ext = name.substr(83);
  return ext == ".jpg" || ext == ".png";
}

bool supportedWallpaperName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = toLower(name.substr(dot));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".webp";
}

// The default directory is dataDir/wallpapers, and previews sit in its "thumbnails" subfolder,
// which walks skip.
WallpaperLibrary::WallpaperLibrary(const std::string& dataDir, NowFn now)
    : now_(now ? std::move(now) : systemNow()),
      defaultDir_(joinPath(dataDir, "wallpapers")),
      thumbnailDir_(joinPath(defaultDir_, "thumbnails")),
      dir_(defaultDir_) {}

// The caller must hold mu_. Builtins come first, then user items in their sorted order.
WallpaperLibraryState WallpaperLibrary::stateLocked() const {
  WallpaperLibraryState s;
  s.items = builtinWallpapers();
  s.items.insert(s.items.end(), items_.begin(), items_.end());
  s.directory = dir_;
  s.scan = scan_;
  s.scanning = scanning_;
  s.error = err_;
  return s;
}

WallpaperLibraryState WallpaperLibrary::state() const {
  std::shared_lock l(mu_);
  return stateLocked();
}

// Builtins are immutable, so they are matched before the lock is taken.
std::optional<WallpaperItem> WallpaperLibrary::item(std::string_view rawID) const {
  std::string id = toLower(trimSpace(rawID));
  for (const auto& b : builtinWallpapers())
    if (b.ID == id) return b;
  std::shared_lock l(mu_);
  for (const auto& it : items_)
    if (it.ID == id) return it;
  return std::nullopt;
}

std::string WallpaperLibrary::directory() const {
  std::shared_lock l(mu_);
  return dir_;
}

// Only the path changes; items_ and the signature stay as the last scan left them until the next
// scan runs.
void WallpaperLibrary::configureDirectory(std::string dir) {
  std::unique_lock l(mu_);
  dir_ = std::move(dir);
}

// The default and preview folders are created if missing. Any other folder must already exist and
// be a folder; it is never created.
Status WallpaperLibrary::ensureDirectoriesFor(const std::string& dir) const {
  if (auto st = mkdirAll(defaultDir_, 0755); !st) return st;
  if (auto st = mkdirAll(thumbnailDir_, 0755); !st) return st;
  if (cleanPath(dir) != cleanPath(defaultDir_)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(sysError("stat " + dir).wrap("wallpaper directory unavailable"));
    if (!S_ISDIR(st.st_mode)) return fail(Error(kErrInvalidWallpaperDirectory, kErrInvalidWallpaperDirectory));
  }
  // The preview folder sits in the data directory under a plain name: on
  // this platform only a leading dot hides a file, and renaming it would
  // orphan every preview, so there is nothing more to do here.
  return {};
}

Status WallpaperLibrary::ensureDirectories() const { return ensureDirectoriesFor(directory()); }

// The hash covers one "rel\0size\0mtimeNs" line per candidate, sorted. An edit that keeps both
// size and nanosecond mtime does not change it, and neither do files with unsupported names.
Result<std::string> WallpaperLibrary::signatureOf(const std::string& dir) const {
  if (auto st = ensureDirectoriesFor(dir); !st) return fail(st.error());
  std::vector<std::string> entries;
  auto walked = walkWallpapers(dir, thumbnailDir_, [&](const Candidate& c) {
    std::string e = c.rel;
    e.push_back('\0');
    e += std::to_string(c.size);
    e.push_back('\0');
    e += std::to_string(c.mtimeNs);
    entries.push_back(std::move(e));
  });
  if (!walked) return fail(walked.error());
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& e : entries) {
    all += e;
    all.push_back('\n');
  }
  return sha256Hex(all);
}

Result<std::string> WallpaperLibrary::userWallpaperDirectorySignature() const { return signatureOf(directory()); }

// With no recorded signature, which is the case before the first clean scan, the answer is always
// true. The walk runs without the lock; only the comparison holds it.
Result<bool> WallpaperLibrary::userWallpaperDirectoryChanged() const {
  auto sig = userWallpaperDirectorySignature();
  if (!sig) return fail(sig.error());
  std::shared_lock l(mu_);
  return directorySignature_.empty() || directorySignature_ != *sig;
}

// Returns the preview path and whether an existing file was reused. Both extensions are checked
// first, because the choice between PNG and JPEG depends on transparency, which is known only
// after decoding. The target is checked again after decoding. A picture with transparency gets a
// PNG; an opaque one gets a JPEG at quality 84.
Result<std::pair<std::string, bool>> WallpaperLibrary::ensureThumbnail(const std::string& dir, const std::string& rel,
                                                                       const std::string& abs, int64_t size,
                                                                       int64_t mtimeNs) const {
  std::string key = wallpaperThumbnailKey(dir, rel, size, mtimeNs);
  std::string base = std::string(kThumbnailPrefix) + key;
  for (const char* ext : {".jpg", ".png"}) {
    std::string p = joinPath(thumbnailDir_, base + ext);
    if (validWallpaperThumbnail(p)) return std::pair{p, true};
  }
  auto decoded = decodeWallpaperReduced(abs, kThumbWidth, kThumbHeight);
  if (!decoded) return fail(decoded.error());
  bool alpha = decoded->hasAlpha();
  std::string target = joinPath(thumbnailDir_, base + (alpha ? ".png" : ".jpg"));
  if (validWallpaperThumbnail(target)) return std::pair{target, true};
  // The decoded picture may be reduced; the preview keeps the source's shape.
  auto header = decodeWallpaperConfig(abs);
  // The header size is used when it is readable, otherwise the decoded size. For GIF the decoded
  // size replaces the header's.
  int64_t sw = header ? header->width : decoded->width, sh = header ? header->height : decoded->height;
  if (header && header->format == WallpaperFormat::kGIF) {
    sw = decoded->width;
    sh = decoded->height;
  }
  RGBAImage thumb = renderWallpaperThumbnail(*decoded, sw, sh, alpha);
  auto bytes = alpha ? encodePNG(thumb) : encodeJPEG(thumb, 84);
  if (!bytes) return fail(bytes.error());
  if (auto st = writeWallpaperThumbnail(thumbnailDir_, target, *bytes); !st) return fail(st.error());
  return std::pair{target, false};
}

// Bad files are counted as Invalid and logged, never failing the scan. A preview failure keeps the
// item, without a thumbnail URL and with ThumbnailError set. Example: "Photos/Sea.JPG" gets label
// "Sea" and an ID hashed from "Photos/Sea.JPG".
Status WallpaperLibrary::scanUserWallpapers(const std::string& dir, const std::set<std::string>& before,
                                            ScanOutput& out) const {
  if (auto st = ensureDirectoriesFor(dir); !st) return st;
  return walkWallpapers(dir, thumbnailDir_, [&](const Candidate& c) {
    out.counters.Scanned++;
    auto reject = [&](const std::string& why) {
      out.counters.Invalid++;
      log::printf("wallpaper skipped {}: {}", c.rel, why);
    };
    // Empty files are rejected, along with anything above kMaxWallpaperBytes, before any decoding.
    if (c.size <= 0 || c.size > kMaxWallpaperBytes) return reject("file size is outside the supported range");
    auto header = decodeWallpaperConfig(c.abs);
    if (!header) return reject(header.error().message());
    if (header->width < 1 || header->height < 1 || header->width > kMaxWallpaperSide ||
        header->height > kMaxWallpaperSide)
      return reject("image dimensions are outside the supported range");
    WallpaperItem it;
    it.ID = userWallpaperID(c.rel);
    std::string name = baseName(c.rel);
    size_t dot = name.rfind('.');
    it.Label = trimSpace(dot == std::string::npos ? name : name.substr(0, dot));
    if (it.Label.empty()) it.Label = "用户壁纸";
    it.Source = "user";
    it.FileName = c.rel;
    it.Size = c.size;
    it.ModifiedAt = rfc3339Seconds(c.mtimeSec);
    it.Width = header->width;
    it.Height = header->height;
    it.URL = "/@admin/api/wallpapers/files/" + it.ID;
    auto thumb = ensureThumbnail(dir, c.rel, c.abs, c.size, c.mtimeNs);
    if (thumb) {
      it.ThumbnailURL = "/@admin/api/wallpapers/thumbnails/" + it.ID;
      it.ThumbnailCached = thumb->second;
      it.ThumbnailFromRaw = !thumb->second;
      it.ThumbnailFile = baseName(thumb->first);
      out.keep.insert(it.ThumbnailFile);
      if (thumb->second) {
        out.counters.Reused++;
      } else {
        out.counters.Generated++;
      }
    } else {
      it.ThumbnailError = thumb.error().message();
    }
    // before holds the IDs of the previous scan, so Added counts only IDs that are new since then.
    if (!before.contains(it.ID)) out.counters.Added++;
    out.items.push_back(std::move(it));
  });
}

// Each pass starts from an empty output. If the folder changes during all three passes, the last
// pass's items are kept with an empty signature, so the next change check reports true.
Result<WallpaperLibrary::ScanOutput> WallpaperLibrary::runPasses(const std::string& dir,
                                                                 const std::set<std::string>& before) const {
  ScanOutput out;
  for (int pass = 0; pass < 3; ++pass) {
    auto sigBefore = signatureOf(dir);
    if (!sigBefore) return fail(sigBefore.error());
    out = ScanOutput{};
    if (auto st = scanUserWallpapers(dir, before, out); !st) return fail(st.error());
    auto sigAfter = signatureOf(dir);
    if (!sigAfter) return fail(sigAfter.error());
    if (*sigBefore == *sigAfter) {
      out.signature = *sigAfter;
      break;
    }
  }
  sortItems(out.items);
  return out;
}

// Only names of the generated form that the current scan did not keep are removed. Previews of a
// directory used earlier therefore go as well, since keep lists the current directory only.
// Folders, entries that fail lstat and failed unlinks are skipped without error.
Result<int64_t> WallpaperLibrary::cleanupUnexpectedThumbnails(const std::set<std::string>& keep) const {
  DIR* d = ::opendir(thumbnailDir_.c_str());
  if (!d) return fail(sysError("open " + thumbnailDir_));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  int64_t removed = 0;
  for (const auto& n : names) {
    if (!isGeneratedWallpaperThumbnail(n) || keep.contains(n)) continue;
    std::string p = joinPath(thumbnailDir_, n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// Claims the scan under the write lock and clears any previous error. It returns the previous user
// IDs for the Added count. If a scan is already running, it copies that state into `running` and
// returns false.
bool WallpaperLibrary::beginScan(std::set<std::string>& ids, WallpaperLibraryState& running) {
  std::unique_lock l(mu_);
  if (scanning_) {
    running = stateLocked();
    return false;
  }
  scanning_ = true;
  err_.clear();
  for (const auto& it : items_) ids.insert(it.ID);
  return true;
}

// The directory is read once at the start, so configureDirectory during the scan does not affect
// it. A cleanup failure also counts as a failed scan. On failure the items and signature keep
// their old values, and only scan_ and err_ record the attempt, with Failed 1 and zero totals.
WallpaperOutcome WallpaperLibrary::refresh() {
  std::set<std::string> before;
  WallpaperLibraryState running;
  if (!beginScan(before, running)) return {running, Error(kErrWallpaperScanInProgress, kErrWallpaperScanInProgress)};
  auto t0 = std::chrono::steady_clock::now();
  std::string dir = directory();
  auto out = runPasses(dir, before);
  WallpaperScanResult counters = out ? out->counters : WallpaperScanResult{};
  std::optional<Error> failure;
  if (!out) failure = out.error();
  if (out) {
    auto removed = cleanupUnexpectedThumbnails(out->keep);
    if (removed) {
      counters.Removed += *removed;
    } else {
      failure = removed.error();
    }
  }
  counters.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  counters.ScannedAt = formatRFC3339(now_(), TimeZoneForm::kUTC, false);
  std::unique_lock l(mu_);
  scanning_ = false;
  if (failure) {
    counters.Failed = 1;
    counters.Total = counters.Builtin = counters.User = 0;
    scan_ = counters;
    err_ = failure->message();
    return {stateLocked(), failure};
  }
  counters.Builtin = static_cast<int64_t>(builtinWallpapers().size());
  counters.User = static_cast<int64_t>(out->items.size());
  counters.Total = counters.Builtin + counters.User;
  items_ = std::move(out->items);
  scan_ = counters;
  err_.clear();
  directorySignature_ = out->signature;
  return {stateLocked(), std::nullopt};
}

// Scans `dir` before adopting it, then checks that the preview folder opens, then runs commit. A
// failed scan or preview folder records a failed scan_. A failed commit keeps scan_ and records
// only err_. In each failure case dir_ and items_ are untouched.
WallpaperOutcome WallpaperLibrary::switchDirectory(const std::string& dir, const std::function<Status()>& commit) {
  std::set<std::string> before;
  WallpaperLibraryState running;
  if (!beginScan(before, running)) return {running, Error(kErrWallpaperScanInProgress, kErrWallpaperScanInProgress)};
  auto t0 = std::chrono::steady_clock::now();
  auto out = runPasses(dir, before);
  auto finishFailed = [&](const Error& e, const WallpaperScanResult& counters, bool countFailed) -> WallpaperOutcome {
    std::unique_lock l(mu_);
    scanning_ = false;
    if (countFailed) {
      scan_ = counters;
      scan_.Failed = 1;
      scan_.Total = scan_.Builtin = scan_.User = 0;
    }
    err_ = e.message();
    return {stateLocked(), e};
  };
  if (!out) return finishFailed(out.error(), WallpaperScanResult{}, true);
  // The listing is taken before the commit, so it never holds previews of a
  // later scan.
  DIR* d = ::opendir(thumbnailDir_.c_str());
  if (!d) return finishFailed(sysError("open " + thumbnailDir_), out->counters, true);
  ::closedir(d);
  if (commit) {
    if (auto st = commit(); !st) return finishFailed(st.error(), out->counters, false);
  }
  WallpaperScanResult counters = out->counters;
  // Unlike refresh, a cleanup failure here is ignored once commit has succeeded.
  if (auto removed = cleanupUnexpectedThumbnails(out->keep)) counters.Removed += *removed;
  counters.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  counters.ScannedAt = formatRFC3339(now_(), TimeZoneForm::kUTC, false);
  counters.Builtin = static_cast<int64_t>(builtinWallpapers().size());
  counters.User = static_cast<int64_t>(out->items.size());
  counters.Total = counters.Builtin + counters.User;
  // Directory, items, counters and signature change under one lock, so no reader sees items joined
  // with another folder.
  std::unique_lock l(mu_);
  dir_ = dir;
  items_ = std::move(out->items);
  scan_ = counters;
  directorySignature_ = out->signature;
  err_.clear();
  scanning_ = false;
  return {stateLocked(), std::nullopt};
}

// Only user items are searched; the stored relative file name is joined to the current directory.
// An unknown ID gives an empty string.
std::string WallpaperLibrary::pathForID(std::string_view rawID) const {
  std::string id = toLower(trimSpace(rawID));
  std::shared_lock l(mu_);
  for (const auto& it : items_) {
    if (it.ID == id) return joinPath(dir_, it.FileName);
  }
  return {};
}

// The stored name is checked against the generated form again before joining, so only a file of
// that shape inside the preview folder is returned.
std::string WallpaperLibrary::thumbnailPathForID(std::string_view rawID) const {
  std::string id = toLower(trimSpace(rawID));
  std::shared_lock l(mu_);
  for (const auto& it : items_) {
    if (it.ID != id) continue;
    if (it.ThumbnailFile.empty() || !isGeneratedWallpaperThumbnail(it.ThumbnailFile)) return {};
    return joinPath(thumbnailDir_, it.ThumbnailFile);
  }
  return {};
}

}  // namespace vorna::desktop
