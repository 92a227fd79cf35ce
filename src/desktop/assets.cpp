/*
 * Recognises desktop images by their leading bytes, maps between MIME types, extensions and served
 * content types, and reads pixel sizes from image headers. It also stores, prunes and serves the
 * files in the assets folder. save writes bytes under random names, while path() and cleanup() act
 * only on names that pass validDesktopAssetName. serveImageFile opens the file once and checks it
 * through that descriptor. It then hands the descriptor to http::serveContent inside an OpenFile,
 * which owns it and closes it.
 */
#include "desktop/assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/reply.h"
#include "desktop/normalize.h"
#include "http/fs.h"
#include "http/handler.h"
#include "icons/icon_data.h"

namespace vorna::desktop {
namespace {

// True when sig appears at byte offset off; the size check turns a too-short input into a plain
// mismatch, so callers may probe offsets past the end.
bool at(std::string_view d, std::string_view sig, size_t off = 0) {
  return d.size() >= off + sig.size() && d.substr(off, sig.size()) == sig;
}

// Little-endian 16-bit value at i and i+1, which the caller must have checked are in range; bytes
// 0x40 0x01 give 0x0140 = 320.
uint16_t le16(std::string_view d, size_t i) { return uint16_t(uint8_t(d[i]) | uint8_t(d[i + 1]) << 8); }

// An open file that serveContent sends from the page cache (sendfile), or reads
// with pread where the connection cannot take that (TLS).
class OpenFile : public http::File {
 public:
  OpenFile(int fd, http::FileInfo info) : fd_(fd), info_(std::move(info)) {}
  ~OpenFile() override { ::close(fd_); }
  Result<http::FileInfo> stat() override { return info_; }
  // pread leaves the descriptor's own offset alone, so every call reads at off on its own; an
  // interrupted read is retried, and any other error fails.
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    for (;;) {
      ssize_t k = ::pread(fd_, buf, n, off);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) return fail(sysError("read"));
    }
  }
  // Returns the descriptor itself for sendfile, whatever offset and length are asked; it stays
  // owned here and the destructor closes it, so callers must not close it.
  Result<int> sendFd(int64_t, size_t) override { return fd_; }
  Result<std::vector<http::FileInfo>> readDir() override { return fail("not a folder"); }

 private:
  int fd_;
  http::FileInfo info_;
};

}  // namespace

std::string detectDesktopAssetType(std::string_view data) {
  // Only the first 512 bytes are sniffed; a WebP that the generic sniffer leaves as octet-stream
  // is recognised by RIFF at offset 0 and WEBP at offset 8.
  std::string sniffed = http::detectContentType(data.substr(0, std::min<size_t>(data.size(), 512)));
  if (sniffed == "application/octet-stream" && data.size() > 11 && at(data, "RIFF") && at(data, "WEBP", 8)) {
    return "image/webp";
  }
  // A sniffed type with no stored extension gives "", and so does SVG, so bytes alone never make
  // an asset SVG.
  return desktopAssetExtension(sniffed).empty() || sniffed == "image/svg+xml" ? std::string() : sniffed;
}

std::string desktopAssetExtension(std::string_view mime) {
  // Parameters after ';' are cut, spaces trimmed and case folded: " IMAGE/PNG; q=1" becomes
  // image/png and so ".png".
  std::string m = toLower(trimSpace(mime.substr(0, mime.find(';'))));
  if (m == "image/gif") return ".gif";
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  if (m == "image/svg+xml") return ".svg";
  if (m == "image/x-icon" || m == "image/ico" || m == "image/vnd.microsoft.icon") return ".ico";
  return "";
}

std::string desktopAssetContentType(std::string_view name) {
  // With no dot, rfind gives npos, which is clamped to the size, so ext is empty and the type is
  // application/octet-stream; "logo.PNG" gives ".png".
  std::string ext = toLower(name.substr(std::min(name.size(), name.rfind('.'))));
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

Result<ImagePixels> desktopImageDimensions(std::string_view d) {
  if (at(d, "GIF87a") || at(d, "GIF89a")) {
    // The logical screen width and height follow the six signature bytes, each little-endian.
    if (d.size() < 10) return fail("gif: truncated header");
    return ImagePixels{le16(d, 6), le16(d, 8)};
  }
  // Directory type 1 marks an icon and type 2 a cursor; the image count at offset 4 must be
  // non-zero, and the first entry's width and height bytes are at 6 and 7.
  if (at(d, std::string_view("\0\0\1\0", 4)) || at(d, std::string_view("\0\0\2\0", 4))) {
    // ICONDIR, then the first ICONDIRENTRY: 0 stands for 256.
    if (d.size() < 8 || le16(d, 4) == 0) return fail("ico: no image entry");
    auto side = [](uint8_t v) { return v == 0 ? int64_t(256) : int64_t(v); };
    return ImagePixels{side(uint8_t(d[6])), side(uint8_t(d[7]))};
  }
  auto s = icons::imageDimensions(d);
  if (!s) return fail(s.error());
  return ImagePixels{s->width, s->height};
}

DesktopAssets::DesktopAssets(std::string dataDir, NowFn now)
    : dir_(joinPath(dataDir, kDesktopAssetsFolder)), now_(std::move(now)) {}

std::string DesktopAssets::path(std::string_view name) const {
  std::string t = trimSpace(name);
  if (!validDesktopAssetName(t)) return "";
  return joinPath(dir_, t);
}

Result<std::string> DesktopAssets::save(std::string_view data, std::string_view mime) const {
  std::string ext = desktopAssetExtension(mime);
  if (ext.empty()) return fail(invalidDesktopConfig("unsupported image type"));
  // Sixteen random bytes give 32 hex digits before the extension; the folder is created on demand
  // and the file is written atomically with mode 0600, and the returned name is relative to dir_.
  auto hex = randomHex(16);
  if (!hex) return fail(hex.error());
  std::string name = *hex + ext;
  if (auto st = mkdirAll(dir_, 0755); !st) return fail(st.error());
  AtomicWriteOptions o;
  o.mode = 0600;
  if (auto st = writeFileAtomic(joinPath(dir_, name), data, o); !st) return fail(st.error());
  return name;
}

void DesktopAssets::cleanup(const DesktopConfig& layout) const {
  std::set<std::string> keep;
  for (const auto& [id, item] : layout.items) {
    // Only the imageAsset of items in upload mode counts as referenced, trimmed so that it
    // compares equal to the directory entry's name.
    if (item.imageMode == "upload" && validDesktopAssetName(item.imageAsset)) keep.insert(trimSpace(item.imageAsset));
  }
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  int dfd = ::dirfd(d);
  // Files modified after cutoff are kept: with the ten-minute grace, a file written at minute 0
  // can go only from minute 10 on.
  auto cutoff = now_() - kAssetCleanupGrace;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Only exact asset names: temporary files of writes in progress never match.
    if (name != trimSpace(name) || !validDesktopAssetName(name) || keep.contains(name)) continue;
    struct stat st {};
    // The entry is examined without following links, so a link is judged and unlinked as itself;
    // folders are skipped, and stat or unlink failures are ignored.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime > cutoff) continue;
    ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(d);
}

void serveImageFile(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& contentType,
                    std::string_view cacheControl) {
  if (path.empty()) return core::plainNotFound(w);
  // O_NOFOLLOW refuses a final symlink, and O_NONBLOCK keeps the open from waiting on a FIFO; the
  // checks that follow run on this descriptor, so they see the same file that is served.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::plainNotFound(w);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::plainNotFound(w);
  }
  http::FileInfo info;
  info.name = baseName(path);
  info.size = st.st_size;
  // Only whole seconds are kept, the resolution of HTTP dates.
  info.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  // From here on f owns fd and closes it when f leaves scope, after serveContent has returned.
  OpenFile f(fd, info);
  w.header().set("Content-Type", contentType);
  w.header().set("X-Content-Type-Options", "nosniff");
  if (!cacheControl.empty()) w.header().set("Cache-Control", std::string(cacheControl));
  if (contentType == "image/svg+xml") w.header().set("Content-Security-Policy", kImageSandboxPolicy);
  http::serveContent(w, r, info.name, info.modTime, f, info.size);
}

}  // namespace vorna::desktop
