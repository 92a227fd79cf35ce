/*
 * Packs chosen files and folders into a ZIP or tar.gz and unpacks ZIP, tar, tar.gz and single gzip
 * files, and serves the two JSON routes that drive these operations. createFileArchive checks
 * names and walks each root with walkRoot. The entries go into writeZipArchive or
 * writeTarGzArchive over a temporary file, which is then renamed into place. extractFileArchive
 * unpacks through extractArchiveInto or extractGz into a temporary folder and renames that over a
 * missing or empty destination. Every entry name read from an archive passes safeEntryPath before
 * anything is written, a running byte total is held against maxTotal, and a guard removes the
 * temporary entry on every failing return.
 */
#include "files/archives.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "files/ops.h"
#include "files/paths.h"
#include "files/zip_writer.h"

namespace vorna::files {

namespace {

// Compared by text in extractArchiveInto, so writeEntryFile must report overflow with exactly this
// message.
constexpr const char* kTooLarge = "压缩包解压后体积超过限制";

// The process umask, read without changing it (umask(2) would race with
// other threads creating files).
mode_t processUmask() {
  auto text = readFile("/proc/self/status");
  if (text) {
    // Parses the octal value after "Umask:" in the kernel's status text: "Umask:\t0022" trims to
    // "0022" and yields 022. An unreadable file or a missing field falls back to 022.
    size_t p = text->find("Umask:");
    if (p != std::string::npos) {
      std::string v = trimSpace(text->substr(p + 6, text->find('\n', p) - p - 6));
      return mode_t(std::strtoul(v.c_str(), nullptr, 8) & 0777);
    }
  }
  return 022;
}

// Lists a folder without "." and "..", sorted bytewise so walks and emptiness checks see a fixed
// order.
Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sysError("open " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of an archive being written: what the walk found.
struct WalkEntry {
  std::string path;  // on disk
  std::string name;  // in the archive ("/" separated; folders without the trailing "/")
  struct stat st;
};

// Depth first, names in byte order, links not followed; folders before their
// contents. `fn` returns an error to stop.
template <class Fn>
Status walkRoot(const std::string& root, const std::set<std::string>& skip, Fn&& fn) {
  // Entry names are relative to the root's parent, so each root keeps its own base name as its top
  // folder. For example, root /h/src/A gives "A" for itself and "A/x.txt" for /h/src/A/x.txt.
  std::string parent = parentOf(root);
  auto relName = [&](const std::string& p) -> std::string {
    std::string rel = parent.empty() ? p : p.substr(parent.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel;
  };
  struct Frame {
    std::string path;
    int depth;
  };
  // An explicit stack instead of recursion; depth counts levels below the root, so kMaxTreeDepth
  // caps it.
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    // skip matches exact path strings, and a skipped folder is not descended into.
    if (skip.count(f.path)) continue;
    WalkEntry e;
    e.path = f.path;
    if (::lstat(f.path.c_str(), &e.st) != 0) return fail(sysError("lstat " + f.path));
    // Checked with lstat, so a symlink is dropped here rather than followed, even one that points
    // at a folder.
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) continue;  // links, devices, pipes, sockets
    e.name = relName(f.path);
    // An empty or "." name gets no callback, but its folder is still walked.
    if (!e.name.empty() && e.name != ".") {
      if (auto st = fn(e); !st) return st;
    }
    if (S_ISDIR(e.st.st_mode)) {
      if (f.depth >= kMaxTreeDepth) return fail("directory tree too deep: " + f.path);
      auto names = sortedNames(f.path);
      if (!names) return fail(names.error());
      // Pushed in reverse so the smallest name is popped first, giving each folder's contents in
      // ascending order right after the folder itself.
      for (auto it = names->rbegin(); it != names->rend(); ++it) stack.push_back({joinPath(f.path, *it), f.depth + 1});
    }
  }
  return {};
}

int openForPacking(const std::string& path) {
  // O_NOFOLLOW makes open fail if the path is a symlink by now, and O_NONBLOCK keeps a FIFO found
  // there from blocking the open.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Deleters that let unique_ptr free libarchive handles on every return path.
struct ReadCloser {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
struct WriteCloser {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};

Error archiveError(archive* a, std::string_view context) {
  const char* msg = archive_error_string(a);
  return Error(fmt::format("{}: {}", context, msg ? msg : "unknown archive error"));
}

Status writeEntryFile(archive* a, const std::string& path, mode_t perm, int64_t declared) {
  if (auto st = mkdirAll(dirName(path), 0755); !st) return st;
  // O_TRUNC lets a later entry of the same name replace an earlier one; O_NOFOLLOW refuses a final
  // component that is a symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return fail(sysError("open " + path));
  std::optional<Error> err;
  // declared is the most bytes this entry may produce, and the check runs before writing, so the
  // chunk that crosses it is never written. For example, declared 100 with a 64 KiB chunk stops
  // with the too-large message and none of that chunk on disk.
  char buf[64 * 1024];
  int64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      err = archiveError(a, "read archive entry");
      break;
    }
    written += n;
    if (written > declared) {
      err = Error(kTooLarge);
      break;
    }
    // Loops over short writes and retries on EINTR; a write error breaks out here, and the check
    // below then leaves the read loop.
    for (size_t off = 0; off < size_t(n);) {
      ssize_t m = ::write(fd, buf + off, size_t(n) - off);
      if (m < 0) {
        if (errno == EINTR) continue;
        err = sysError("write " + path);
        break;
      }
      off += size_t(m);
    }
    if (err) break;
  }
  // The file is closed on every path, and a read or write error is reported in preference to a
  // close error.
  int rc = ::close(fd);
  if (err) return fail(*err);
  if (rc != 0) return fail(sysError("close " + path));
  return {};
}

Result<std::string> makeTempName(const std::string& dir, const std::string& prefix) {
  uint64_t n = 0;
  // Up to 10 decimal digits from 64 random bits, or the pid when randomness is unavailable.
  // Callers retry with O_EXCL or mkdir because names can collide.
  if (!randomBytes(&n, sizeof n)) n = uint64_t(::getpid());
  return joinPath(dir, prefix + std::to_string(n % 10000000000ull));
}

}  // namespace

// ---- names ----

Result<std::string> normalizeArchiveFormat(std::string_view format) {
  // Empty means zip, and every tar spelling maps to "tar.gz": " TAR " lowers and trims to "tar"
  // and returns "tar.gz".
  std::string f = toLower(trimSpace(format));
  if (f.empty() || f == "zip") return std::string("zip");
  if (f == "tar" || f == "tgz" || f == "targz" || f == "tar.gz") return std::string("tar.gz");
  return fail(fmt::format("不支持的压缩格式: {}", format));
}

Result<std::string> normalizeArchiveFileName(std::string_view nameIn, std::string_view format) {
  std::string name = trimSpace(nameIn);
  if (name.empty() || name == "." || name == "..") return fail("压缩包名称无效");
  // The explicit length 3 keeps the NUL inside the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return fail("压缩包名称不能包含路径分隔符");
  std::string lower = toLower(name);
  if (format == "zip") {
    // Endings compare case-insensitively and the name keeps its case, so "Backup.ZIP" stays as it
    // is and "backup" becomes "backup.zip". Any format other than "zip" is treated as tar.gz.
    if (!lower.ends_with(".zip")) name += ".zip";
  } else if (!lower.ends_with(".tgz") && !lower.ends_with(".tar.gz")) {
    name += ".tar.gz";
  }
  return name;
}

std::string archiveRootName(const std::string& cleanPath) {
  std::string b = baseName(cleanPath);
  // A path whose base name is empty, "." or a separator, such as "/", packs as "root".
  if (b.empty() || b == "." || b == "\\" || b == "/") return "root";
  return b;
}

std::string archiveFormatForPath(const std::string& path) {
  std::string l = toLower(path);
  // ".tar.gz" must be tested before ".gz", or "a.tar.gz" would be taken for a single gzip file.
  if (l.ends_with(".tar.gz") || l.ends_with(".tgz")) return "tar.gz";
  if (l.ends_with(".zip")) return "zip";
  if (l.ends_with(".tar")) return "tar";
  if (l.ends_with(".gz")) return "gz";
  return "";
}

std::string gzipOutputName(const std::string& name) {
  std::string out = name;
  // Trimmed emptiness catches names like ".gz" or " .gz" that leave nothing usable.
  if (toLower(out).ends_with(".gz")) out.resize(out.size() - 3);
  if (trimSpace(out).empty()) return "archive.out";
  return out;
}

Result<std::string> safeEntryPath(const std::string& root, const std::string& rawName) {
  std::string shown = trimSpace(rawName);
  if (shown.empty()) return fail("压缩包包含空文件名");
  // Backslashes count as separators so Windows-style names are checked too. The replacement keeps
  // the length, so n is not empty and n[0] is valid.
  std::string n = replaceAll(shown, "\\", "/");
  bool drive = n.size() >= 2 && n[1] == ':' && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'));
  // Drive-relative forms like "C:x" count as absolute too.
  if (n[0] == '/' || drive) return fail(fmt::format("压缩包包含绝对路径: {}", shown));
  std::string cleanRoot = cleanPath(root);
  std::string joined = cleanPath(cleanRoot + "/" + n);
  // The "/" suffix stops a sibling with the same prefix from passing: root /r rejects /r2/x, and
  // with root "/" every joined path is inside. For example, "a\..\..\x" joins to /r/a/../../x,
  // cleans to /x and fails.
  bool inside = cleanRoot == "/" || joined == cleanRoot || joined.starts_with(cleanRoot + "/");
  if (!inside) return fail(fmt::format("压缩包包含越界路径: {}", shown));
  return joined;
}

// ---- writing ----

Status writeZipArchive(int fd, const std::vector<std::string>& roots, const std::set<std::string>& skip) {
  // Entries reach the sink in walk order, and finish is reached only when every root succeeds.
  ZipWriter zw(zipFdSink(fd));
  for (const auto& root : roots) {
    auto st = walkRoot(root, skip, [&](const WalkEntry& e) -> Status {
      ZipEntry ze{.name = e.name, .mode = e.st.st_mode, .mtime = int64_t(e.st.st_mtime)};
      if (S_ISDIR(e.st.st_mode)) return zw.addDirectory(ze);
      int in = openForPacking(e.path);
      if (in < 0) return fail(sysError("open " + e.path));
      // The stat size is passed as the expected length, and the input descriptor is closed
      // whatever addFileFromFd returns.
      auto s = zw.addFileFromFd(ze, in, uint64_t(e.st.st_size));
      ::close(in);
      return s;
    });
    if (!st) return st;
  }
  return zw.finish();
}

Status writeTarGzArchive(int fd, const std::vector<std::string>& roots, const std::set<std::string>& skip) {
  std::unique_ptr<archive, WriteCloser> a(archive_write_new());
  if (!a) return fail("archive: out of memory");
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());  // USTAR unless a name or value needs PAX
  // A value of 1 leaves the last block unpadded, so the output ends right after the gzip stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return fail(archiveError(a.get(), "open archive"));
  std::vector<char> buf(256 * 1024);
  for (const auto& root : roots) {
    auto st = walkRoot(root, skip, [&](const WalkEntry& e) -> Status {
      std::unique_ptr<archive_entry, void (*)(archive_entry*)> en(archive_entry_new(), archive_entry_free);
      bool dir = S_ISDIR(e.st.st_mode);
      // Folder names gain the trailing "/" that WalkEntry leaves off.
      archive_entry_set_pathname_utf8(en.get(), dir ? (e.name + "/").c_str() : e.name.c_str());
      archive_entry_set_filetype(en.get(), dir ? AE_IFDIR : AE_IFREG);
      // Keeps the setuid, setgid and sticky bits too; folders get size 0 since they carry no data.
      archive_entry_set_perm(en.get(), e.st.st_mode & 07777);
      archive_entry_set_size(en.get(), dir ? 0 : e.st.st_size);
      archive_entry_set_mtime(en.get(), e.st.st_mtime, 0);
      int in = -1;
      if (!dir) {
        in = openForPacking(e.path);
        if (in < 0) return fail(sysError("open " + e.path));
      }
      // Anything below ARCHIVE_OK, warnings included, fails the entry.
      if (archive_write_header(a.get(), en.get()) < ARCHIVE_OK) {
        if (in >= 0) ::close(in);
        return fail(archiveError(a.get(), "write header"));
      }
      if (dir) return {};
      // The header promised st_size bytes: a file that shrinks or grows
      // meanwhile fails the archive rather than being padded or cut.
      int64_t left = e.st.st_size;
      Status res;
      while (res) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          res = fail(sysError("read " + e.path));
          break;
        }
        if (n == 0) break;
        // n > left catches a file that grew; one that shrank shows up as a non-zero left after end
        // of file.
        if (n > left) {
          res = fail("file changed while packing: " + e.path);
          break;
        }
        if (archive_write_data(a.get(), buf.data(), size_t(n)) != n) {
          res = fail(archiveError(a.get(), "write data"));
          break;
        }
        left -= n;
      }
      ::close(in);
      if (res && left != 0) res = fail("file changed while packing: " + e.path);
      return res;
    });
    if (!st) return st;  // the writer is freed without closing: no end blocks
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archiveError(a.get(), "close archive"));
  return {};
}

// ---- reading ----

Status extractArchiveInto(const std::string& path, const std::string& format, const std::string& folder,
                          int64_t maxTotal) {
  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  if (!a) return fail("archive: out of memory");
  if (format == "zip") {
    // The seekable ZIP reader reads the central directory rather than scanning local headers.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    // Only "tar.gz" gets a decompression filter; plain "tar" is read as is.
    if (format == "tar.gz") archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(archiveError(a.get(), "open " + baseName(path)));
  int64_t total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // Warnings are tolerated; only worse codes or a missing entry stop the extraction.
    if (r < ARCHIVE_WARN || !e) return fail(archiveError(a.get(), "read archive"));
    auto type = archive_entry_filetype(e);
    // Symbolic and hard links are skipped without being created, so no entry can point outside
    // folder.
    if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr) continue;
    const char* raw = archive_entry_pathname_utf8(e);
    // Falls back to the raw name when the UTF-8 form is unavailable; a missing name becomes empty
    // and safeEntryPath rejects it.
    if (!raw) raw = archive_entry_pathname(e);
    auto target = safeEntryPath(folder, raw ? raw : "");
    if (!target) return fail(target.error());
    if (type == AE_IFDIR) {
      if (auto st = mkdirAll(*target, 0755); !st) return st;
      continue;
    }
    // Other types, such as devices or FIFOs, are skipped.
    if (type != AE_IFREG) continue;
    // A declared size is charged to the budget before any data is written and also caps that
    // entry. With 1 GiB allowed, sized entries of 600 MiB and 500 MiB fail at the second header.
    // An entry without a size may use whatever budget is left, and its real size is added from
    // stat after writing.
    bool sized = archive_entry_size_is_set(e) && archive_entry_size(e) >= 0;
    int64_t size = sized ? archive_entry_size(e) : 0;
    total += size;
    if (total > maxTotal) return fail(kTooLarge);
    int64_t allowed = sized ? size : maxTotal - total;
    // Entries with no permission bits get 0644.
    mode_t perm = archive_entry_perm(e) & 0777;
    if (auto st = writeEntryFile(a.get(), *target, perm ? perm : 0644, allowed); !st) {
      if (!sized && st.error().message() == kTooLarge) return fail(kTooLarge);
      return st;
    }
    if (!sized) {
      struct stat fst {};
      if (::stat(target->c_str(), &fst) == 0) total += fst.st_size;
    }
  }
}

Status extractGz(const std::string& path, const std::string& folder, int64_t maxTotal) {
  // The output name is the archive's base name less ".gz", checked like any other entry name.
  auto target = safeEntryPath(folder, gzipOutputName(baseName(path)));
  if (!target) return fail(target.error());
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return fail(sysError("open " + baseName(path)));
  // After gzdopen succeeds, gzclose closes in, so only this failing path closes it directly.
  gzFile gz = gzdopen(in, "rb");
  if (!gz) {
    ::close(in);
    return fail("gzip: out of memory");
  }
  // O_EXCL because the output must be a new file in the fresh folder.
  int out = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    gzclose(gz);
    return fail(sysError("open " + *target));
  }
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  Status st;
  for (;;) {
    int n = gzread(gz, buf.data(), unsigned(buf.size()));
    if (n < 0) {
      int errnum = 0;
      const char* m = gzerror(gz, &errnum);
      st = fail(fmt::format("gzip: {}", m ? m : "read error"));
      break;
    }
    // zlib passes non-gzip input through unchanged. gzdirect after the first data catches that, so
    // a plain file named .gz fails instead of being copied.
    if (total == 0 && n > 0 && gzdirect(gz)) {
      st = fail("gzip: invalid header");
      break;
    }
    if (n == 0) break;
    total += n;
    // The limit is tested before writing, so the output never exceeds maxTotal bytes.
    if (total > maxTotal) {
      st = fail(kTooLarge);
      break;
    }
    for (int off = 0; off < n;) {
      ssize_t m = ::write(out, buf.data() + off, size_t(n - off));
      if (m < 0) {
        if (errno == EINTR) continue;
        st = fail(sysError("write " + *target));
        break;
      }
      off += int(m);
    }
    if (!st) break;
  }
  gzclose(gz);
  if (::close(out) != 0 && st) st = fail(sysError("close " + *target));
  // A partial output is removed on any failure, including a close error.
  if (!st) ::unlink(target->c_str());
  return st;
}

// ---- the two operations ----

Result<ArchiveResult> createFileArchive(const std::vector<std::string>& paths, const std::string& destDirIn,
                                        const std::string& nameIn, const std::string& formatIn) {
  if (paths.empty()) return fail("未指定要压缩的文件");
  auto format = normalizeArchiveFormat(formatIn);
  if (!format) return fail(format.error());
  std::string destText = destDirIn;
  // Without a destination, the archive goes beside the first path, or in "/" for a top-level one.
  if (trimSpace(destText).empty()) {
    auto first = cleanAbsPath(paths.front());
    if (!first) return fail(first.error());
    destText = parentOf(*first);
    if (destText.empty()) destText = "/";
  }
  auto dest = cleanAbsPath(destText);
  if (!dest) return fail(dest.error());
  if (!isDir(*dest)) return fail("目标目录不存在");
  auto name = normalizeArchiveFileName(nameIn, *format);
  if (!name) return fail(name.error());
  std::string target = joinPath(*dest, *name);
  struct stat tst {};
  // lstat makes a dangling symlink under the name count as taken; any error other than ENOENT is
  // reported rather than ignored.
  if (::lstat(target.c_str(), &tst) == 0) return fail(fmt::format("目标文件已存在: {}", *name));
  if (errno != ENOENT) return fail(fmt::format("检查目标文件失败: {}", errnoText(errno)));

  std::vector<std::string> roots;
  std::set<std::string> names;
  for (const auto& p : paths) {
    auto c = cleanAbsPath(p);
    if (!c) return fail(c.error());
    struct stat st {};
    if (::lstat(c->c_str(), &st) != 0) return fail(fmt::format("读取 {} 失败: {}", baseName(*c), errnoText(errno)));
    // lstat makes a symlinked root fail here rather than be packed through the link.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(fmt::format("不支持压缩该类型: {}", baseName(*c)));
    std::string rn = archiveRootName(*c);
    // Root base names become the top-level entries, so two roots with one base name, such as
    // src/b.txt and other/b.txt, are refused.
    if (!names.insert(rn).second) return fail(fmt::format("压缩项名称重复: {}", rn));
    roots.push_back(*c);
  }
  // Stable sort by case-folded base name, so "A" precedes "b.txt" whatever order the caller gave.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return toLower(baseName(a)) < toLower(baseName(b)); });

  int fd = -1;
  std::string tmp;
  // Up to 16 random names in the destination folder, and only EEXIST retries. The file starts as
  // 0600 and is widened to 0644 less the umask once it is complete, just before close.
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = *makeTempName(*dest, ".vorna-archive-");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(fmt::format("创建临时文件失败: {}", errnoText(errno)));
  // Unlinks the temporary file on every return until its path is cleared after the rename.
  struct TmpGuard {
    std::string p;
    ~TmpGuard() {
      if (!p.empty()) ::unlink(p.c_str());
    }
  } guard{tmp};
  // Left out so that packing a folder which contains the destination does not take in the archive
  // being written.
  std::set<std::string> skip{target, tmp};
  Status st = *format == "zip" ? writeZipArchive(fd, roots, skip) : writeTarGzArchive(fd, roots, skip);
  if (!st) {
    ::close(fd);
    return fail(fmt::format("压缩失败: {}", st.error().message()));
  }
  ::fchmod(fd, 0644 & ~processUmask());
  if (::close(fd) != 0) return fail(fmt::format("写入压缩包失败: {}", errnoText(errno)));
  // Never over a name that appeared while packing.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return fail(fmt::format("保存压缩包失败: {}", errnoText(errno)));
  // Cleared only after the rename, so the finished archive is not unlinked.
  guard.p.clear();
  struct stat fin {};
  // The reported size is read back from the renamed file.
  if (::stat(target.c_str(), &fin) != 0) return fail(fmt::format("读取压缩包失败: {}", errnoText(errno)));
  return ArchiveResult{target, int64_t(fin.st_size)};
}

Result<std::string> extractFileArchive(const std::string& archiveIn, const std::string& destDirIn) {
  auto arch = cleanAbsPath(archiveIn);
  if (!arch) return fail(arch.error());
  struct stat ast {};
  // stat follows a symlink to the archive; a folder or a missing path is refused.
  if (::stat(arch->c_str(), &ast) != 0 || !S_ISREG(ast.st_mode)) return fail("压缩包不存在或不是普通文件");
  // The format is chosen only from the name's ending.
  std::string format = archiveFormatForPath(baseName(*arch));
  if (format.empty()) return fail(fmt::format("不支持的压缩格式: {}", baseName(*arch)));
  auto dest = cleanAbsPath(trimSpace(destDirIn).empty() ? parentOf(*arch) : destDirIn);
  if (!dest) return fail(dest.error());
  bool existed = false;
  struct stat dst {};
  // An existing destination must be an empty folder. It is noted so it can be removed just before
  // the rename, because RENAME_NOREPLACE refuses even an empty target.
  if (::stat(dest->c_str(), &dst) == 0) {
    if (!S_ISDIR(dst.st_mode)) return fail("解压目标不是目录");
    auto items = sortedNames(*dest);
    if (!items) return fail(fmt::format("读取解压目标失败: {}", items.error().message()));
    if (!items->empty()) return fail("解压目标目录非空，请选择一个空目录");
    existed = true;
  } else if (errno != ENOENT) {
    return fail(fmt::format("检查解压目标失败: {}", errnoText(errno)));
  }
  std::string parent = parentOf(*dest);
  if (parent.empty()) parent = "/";
  // The temporary folder is made in the destination's own parent, so the final rename stays within
  // one file system.
  if (auto st = mkdirAll(parent, 0755); !st) return fail(fmt::format("创建解压目录失败: {}", st.error().message()));
  std::string tmp;
  // Up to 16 tries, as for the archive's temporary file; the folder stays 0700 until extraction
  // finishes.
  for (int i = 0; i < 16 && tmp.empty(); ++i) {
    auto cand = *makeTempName(parent, ".vorna-extract-");
    if (::mkdir(cand.c_str(), 0700) == 0) tmp = cand;
    else if (errno != EEXIST) return fail(fmt::format("创建临时目录失败: {}", errnoText(errno)));
  }
  if (tmp.empty()) return fail("创建临时目录失败: no free name");
  // Removes the temporary tree, partial files included, on every failing return.
  struct TmpGuard {
    std::string p;
    ~TmpGuard() {
      if (!p.empty()) (void)removeTree(p);
    }
  } guard{tmp};
  // Both readers run with the default 1 GiB limit.
  Status st = format == "gz" ? extractGz(*arch, tmp) : extractArchiveInto(*arch, format, tmp);
  if (!st) return fail(fmt::format("解压失败: {}", st.error().message()));
  ::chmod(tmp.c_str(), 0755 & ~processUmask());
  // The empty destination is removed only after a successful extraction, so a failure leaves it
  // untouched.
  if (existed && ::rmdir(dest->c_str()) != 0) return fail(fmt::format("替换解压目录失败: {}", errnoText(errno)));
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest->c_str(), RENAME_NOREPLACE) != 0)
    return fail(fmt::format("保存解压目录失败: {}", errnoText(errno)));
  guard.p.clear();
  return *dest;
}

// ---- routes ----

void apiFileCompress(http::ResponseWriter& w, http::Request& r) {
  // Parses the JSON body with default rules. A missing or mistyped field gives 400, as does every
  // archive error, whose message is returned as is.
  auto b = core::readJSONBody(r, core::JSONBodyRules{});
  if (!b) return core::replyBodyError(w, b.error(), "请求格式错误");
  std::vector<std::string> paths;
  std::string dest, name, format;
  if (!readStringList(*b, "paths", paths) || !readString(*b, "dest_dir", dest) || !readString(*b, "name", name) ||
      !readString(*b, "format", format))
    return core::jsonError(w, "请求格式错误", 400);
  auto res = createFileArchive(paths, dest, name, format);
  if (!res) return core::jsonError(w, res.error().message(), 400);
  // Replies with the final archive path and its byte size.
  core::jsonOK(w, Json{{"path", res->path}, {"size", res->size}});
}

void apiFileExtract(http::ResponseWriter& w, http::Request& r) {
  auto b = core::readJSONBody(r, core::JSONBodyRules{});
  if (!b) return core::replyBodyError(w, b.error(), "请求格式错误");
  std::string path, dest;
  if (!readString(*b, "path", path) || !readString(*b, "dest_dir", dest)) return core::jsonError(w, "请求格式错误", 400);
  auto res = extractFileArchive(path, dest);
  if (!res) return core::jsonError(w, res.error().message(), 400);
  // Replies with the destination folder path.
  core::jsonOK(w, Json{{"path", *res}});
}

}  // namespace vorna::files
