/*
 * Unpacks tar.gz and ZIP archives with libarchive under a destination folder. extract reads
 * headers in order, skips links and non-regular entries, maps each name through safeArchivePath,
 * creates directories and streams regular files through writeEntryData while keeping a running
 * total against the cap; the first error stops the whole extraction.
 */
#include "core/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/file.h"
#include "base/strings.h"

namespace vorna::core {

namespace {

constexpr const char* kTooLarge = "压缩包解压后体积超过限制";

bool hasDrivePrefix(std::string_view n) {
  return n.size() >= 2 && n[1] == ':' && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'));
}

struct ArchiveCloser {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error archiveError(archive* a, std::string_view context) {
  const char* msg = archive_error_string(a);
  int err = archive_errno(a);
  return Error(fmt::format("{}: {}", context, msg ? msg : "unknown archive error"), {}, err > 0 ? err : 0);
}

// Creates (or truncates) `path` with `perm` and streams the entry's data into it.
// More data than declared is an error, so the size cap cannot be dodged.
Status writeEntryData(archive* a, const std::string& path, mode_t perm, int64_t declared) {
  if (auto st = mkdirAll(dirName(path), 0755); !st) return st;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(sysError(fmt::format("open {}", path)));
  std::optional<Error> copyErr;
  char buf[64 * 1024];
  int64_t written = 0;
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      copyErr = archiveError(a, "read archive entry");
      break;
    }
    written += n;
    // The check runs on the running count before writing, so no byte past the limit reaches the
    // file; extract matches this message text to turn an unsized entry's overrun into the
    // size-limit error.
    if (written > declared) {
      copyErr = Error(fmt::format("read archive entry: {}: data exceeds the declared size", path));
      break;
    }
    size_t off = 0;
    // write may take only part of a chunk or be interrupted by a signal; the loop retries until
    // the whole chunk is written.
    while (off < size_t(n)) {
      ssize_t w = ::write(fd, buf + off, size_t(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = sysError(fmt::format("write {}", path));
        break;
      }
      off += size_t(w);
    }
    if (copyErr) break;
  }
  // The descriptor is closed on every path, and a copy error is reported in preference to a close
  // error.
  int closeRc = ::close(fd);
  if (copyErr) return std::unexpected(*copyErr);
  if (closeRc != 0) return std::unexpected(sysError(fmt::format("close {}", path)));
  return {};
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

mode_t entryPerm(archive_entry* e) {
  // Only the permission bits are kept, dropping setuid, setgid and sticky; an entry with no
  // permission bits is written 0644.
  mode_t perm = archive_entry_perm(e) & 0777;
  return perm == 0 ? 0644 : perm;
}

enum class Kind { Tar, Zip };

Status extract(Kind kind, const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("archive: out of memory");
  if (kind == Kind::Tar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    // The central directory decides the entries, as ZIP readers should.
    archive_read_support_format_zip_seekable(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(archiveError(a.get(), fmt::format("open {}", archivePath)));

  int64_t total = 0;
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // Errors below ARCHIVE_WARN stop the extraction; a warning is tolerated only when an entry
    // header was still returned.
    if (r < ARCHIVE_WARN) return std::unexpected(archiveError(a.get(), "read archive"));
    if (r == ARCHIVE_WARN && !e) return std::unexpected(archiveError(a.get(), "read archive"));

    auto type = archive_entry_filetype(e);
    bool hardLink = archive_entry_hardlink(e) != nullptr;
    if (type == AE_IFLNK || hardLink) continue;  // links never reach the disk

    const char* rawName = archive_entry_pathname(e);
    auto target = safeArchivePath(destDir, rawName ? rawName : "");
    if (!target) return std::unexpected(target.error());

    if (type == AE_IFDIR) {
      if (auto st = mkdirAll(*target, 0755); !st) return st;
      continue;
    }
    if (type != AE_IFREG) continue;  // devices, FIFOs and the like

    bool sized = archive_entry_size_is_set(e) && archive_entry_size(e) >= 0;
    int64_t size = sized ? archive_entry_size(e) : 0;
    // The declared size is added before the file is opened, so an entry over the cap fails with
    // nothing written: with a cap of 100, entries of 60 and 40 reach exactly 100 and pass, and a
    // further entry of 1 makes 101 and fails.
    total += size;
    if (total > opts.maxTotalBytes) return fail(kTooLarge);
    // An entry without a declared size may use what is left under the cap.
    int64_t allowed = sized ? size : opts.maxTotalBytes - total;
    if (auto st = writeEntryData(a.get(), *target, entryPerm(e), allowed); !st) {
      // An unsized entry adds 0 first, may write up to the remaining room and then adds its real
      // size: at a total of 70 under a cap of 100 it may write 30, and a 31st byte becomes
      // kTooLarge.
      if (!sized && contains(st.error().message(), "exceeds the declared size")) return fail(kTooLarge);
      return st;
    }
    if (!sized) total += fileSize(*target);
  }
}

}  // namespace

Result<std::string> safeArchivePath(const std::string& root, const std::string& name) {
  std::string n = replaceAll(trimSpace(name), "/", "\\");
  if (n.empty()) return fail("压缩包包含空文件名");
  // Separators are unified to "\" so a leading backslash or a drive letter such as "C:" is caught
  // as absolute either way.
  if (n[0] == '\\' || hasDrivePrefix(n)) return fail(fmt::format("压缩包包含绝对路径: {}", n));

  // Lexical join under the root with "\" as a separator too; "." and ".."
  // are resolved over the whole joined path, then it must still lie under the root.
  std::string cleanRoot = cleanPath(root.empty() ? "." : root);
  // With root "/dest", the name "a/../../etc" cleans to "/etc", which lies outside and is refused,
  // while "a/.." gives the root itself and passes.
  std::string joined = cleanPath(cleanRoot + "/" + replaceAll(n, "\\", "/"));
  bool inside;
  // A relative root "." only requires that the path not climb above it; a root of "/" accepts
  // every joined path.
  if (cleanRoot == ".") {
    inside = joined != ".." && !hasPrefix(joined, "../");
  } else if (cleanRoot == "/") {
    inside = true;
  } else {
    inside = joined == cleanRoot || hasPrefix(joined, cleanRoot + "/");
  }
  if (!inside) return fail(fmt::format("压缩包包含越界路径: {}", n));
  return joined;
}

Status extractTarGz(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts) {
  return extract(Kind::Tar, archivePath, destDir, opts);
}

Status extractZip(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts) {
  return extract(Kind::Zip, archivePath, destDir, opts);
}

}  // namespace vorna::core
