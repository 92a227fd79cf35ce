/*
 * Gets a tool executable from the network onto disk and into place. downloadToFile streams an HTTP
 * body into a new owner-only file, checking status, size and SHA-256, while extractArchive and
 * findExecutableInDir unpack an archive and locate the binary. validateExecutableFile checks the
 * ELF header against the host machine. installToolExecutableWithBackup copies a staged file to a
 * hidden temp beside the target, moves the current file aside and renames the temp in. The
 * returned backup then goes to restoreToolExecutableBackup to roll back or to
 * cleanupToolExecutableBackup to keep the new file.
 */
#include "tunnels/tool_install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/archive.h"
#include "core/file_replace.h"
#include "core/http_client.h"

namespace vorna::tunnels {

namespace {

#if defined(__x86_64__)
// ELF machine value of the build target; validateExecutableFile rejects any header whose machine
// field differs from it.
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kHostMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kHostMachine = EM_ARM;
#else
constexpr uint16_t kHostMachine = EM_NONE;
#endif

// Lets unique_ptr free the OpenSSL digest context on every return path of downloadToFile.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Finalizes the digest, so it can be called only once per context, and returns the resulting bytes
// hex-encoded.
std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Nanoseconds since the epoch as text, appended to backup and set-aside names so that successive
// ones differ.
std::string nanoStamp() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Copies src into a new file "<dir>/.<name><infix><random>" (0755, synced).
Result<std::string> copyToTemp(const std::string& src, const std::string& dir, const std::string& name,
                               const std::string& infix) {
  // The leading dot keeps the temp out of plain listings, and O_EXCL below makes a name clash fail
  // instead of reusing an existing file.
  auto rnd = randomHex(6);
  if (!rnd) return fail(rnd.error());
  std::string tmp = joinPath(dir, "." + name + infix + *rnd);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("open " + src));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    Error e = sysError("create " + tmp);
    ::close(in);
    return fail(e);
  }
  Status st;
  char buf[65536];
  // Copies in 64 KiB reads, retrying a read interrupted by a signal and stopping at end of file.
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = fail(sysError("read " + src));
      break;
    }
    if (n == 0) break;
    if (auto w = writeAll(out, std::string_view(buf, size_t(n))); !w) {
      st = w;
      break;
    }
  }
  ::close(in);
  // The umask must not take the execute bits away.
  if (st && ::fchmod(out, 0755) != 0) st = fail(sysError("chmod " + tmp));
  // Syncing here puts the full content on disk before the caller renames the temp into place.
  if (st && ::fsync(out) != 0) st = fail(sysError("sync " + tmp));
  // A close error is reported only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(out) != 0 && st) st = fail(sysError("close " + tmp));
  // On any failure the partial temp is removed, so a returned path always names a complete copy.
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  return tmp;
}

// For example /opt/frpc maps to /opt/frpc.version.
std::string versionFileOf(const std::string& executable) { return executable + ".version"; }

}  // namespace

// Any other service name maps to "".
std::string tunnelExecutableName(std::string_view service) {
  if (service == "frpc") return "frpc";
  if (service == "easytier") return "easytier-core";
  if (service == "cloudflared") return "cloudflared";
  return "";
}

// Carries kErrChecksumMismatch, which the update tests show is not retried.
Error checksumMismatchError(const std::string& expected, const std::string& actual) {
  return Error(fmt::format("SHA-256 校验失败: 期望 {}，实际 {}", expected, actual), kErrChecksumMismatch);
}

Status downloadToFile(const Context& parent, const std::string& url, const std::string& target,
                      const FileDownload& d) {
  // A zero timeout leaves the caller's context as the only bound on the download.
  Context ctx = d.timeout.count() > 0 ? parent.withTimeout(d.timeout) : parent;
  auto client = core::newHTTPClient(d.timeout);
  http::ClientRequest req;
  req.url = url;
  req.headers.set("User-Agent", "Vorna");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  int fd = -1;
  bool created = false;
  int64_t written = 0, total = 0;
  // expectedSize, when set, is also the byte cap; otherwise maxBytes is, and 0 means no cap. For
  // example, expectedSize 4 with maxBytes 100 gives a limit of 4.
  const int64_t limit = d.expectedSize > 0 ? d.expectedSize : d.maxBytes;
  // Our own refusals keep their text; the client would prefix the address.
  std::optional<Error> own;
  // Records the error before returning it, so the final status can use the exact text instead of
  // the client's wrapped one.
  auto refuse = [&](Error e) -> std::unexpected<Error> {
    own = e;
    return fail(std::move(e));
  };
  auto onHead = [&](http::ClientResponse& head) -> Result<http::BodySink> {
    // Any status outside 200–299 is refused before a file is created.
    if (head.status < 200 || head.status > 299)
      return refuse(Error(fmt::format(fmt::runtime(d.englishStatus ? "download failed: HTTP {}" : "下载失败: HTTP {}"), head.status),
                        kErrHTTPStatus));
    total = head.contentLength > 0 ? head.contentLength : 0;
    if (d.expectedSize > 0) {
      // A declared length is compared only when it is known (not negative) and the response is not
      // flagged uncompressed; otherwise only the bytes actually written are checked later.
      if (head.contentLength >= 0 && !head.uncompressed && head.contentLength != d.expectedSize)
        return refuse(Error(fmt::format("download size mismatch: expected {} bytes, got {} bytes", d.expectedSize,
                                        head.contentLength),
                          kErrSizeMismatch));
      total = d.expectedSize;
    } else if (limit > 0 && head.contentLength > limit) {
      return refuse(Error(fmt::format("下载内容超过大小上限 {} 字节", limit), kErrSizeMismatch));
    }
    if (d.progress) d.progress(0, total);
    // The file is opened only after the headers pass, exclusively and with mode 0600. An existing
    // target makes the call fail, and because created stays false that file is not removed.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("create " + target));
    created = true;
    return http::BodySink([&](std::string_view chunk) -> Status {
      // The cap is checked before writing, so with a limit of 4 a 10-byte chunk is refused and
      // none of it reaches the file.
      if (limit > 0 && written + int64_t(chunk.size()) > limit) {
        if (d.expectedSize > 0)
          return refuse(Error(fmt::format("download size mismatch: expected {} bytes, got more", d.expectedSize),
                              kErrSizeMismatch));
        return refuse(Error(fmt::format("下载内容超过大小上限 {} 字节", limit), kErrSizeMismatch));
      }
      if (auto w = writeAll(fd, chunk); !w) return w;
      // The digest covers exactly the bytes written, in order.
      EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
      written += int64_t(chunk.size());
      if (d.progress && !chunk.empty()) d.progress(written, total);
      return {};
    });
  };
  auto resp = client.sendStreaming(ctx, req, onHead);
  Status st;
  // A refusal recorded by this function takes precedence over the client's error.
  if (!resp) st = fail(own ? *own : resp.error());
  if (fd >= 0 && ::close(fd) != 0 && st) st = fail(sysError("close " + target));
  // Catches bodies that ended short of expectedSize, which the per-chunk cap cannot see.
  if (st && d.expectedSize > 0 && written != d.expectedSize)
    st = fail(Error(fmt::format("download size mismatch: expected {} bytes, got {} bytes", d.expectedSize, written),
                    kErrSizeMismatch));
  if (st && !d.expectedSHA256.empty()) {
    std::string actual = hexDigest(md.get());
    // Compared ignoring case and surrounding spaces; the error shows the expected value trimmed
    // and lowercased.
    if (!equalFold(actual, trimSpace(d.expectedSHA256)))
      st = fail(checksumMismatchError(toLower(trimSpace(d.expectedSHA256)), actual));
  }
  // Any failure after the file was created removes it, so a failed download leaves no partial file
  // at target.
  if (!st && created) ::unlink(target.c_str());
  return st;
}

Status extractArchive(const std::string& archive, const std::string& destDir) {
  // The destination is created before the type is checked, even when the suffix turns out to be
  // unsupported.
  if (auto st = mkdirAll(destDir, 0755); !st) return st;
  std::string lower = toLower(archive);
  // The type comes only from the lowercased name: .tar.gz or .tgz first, then .zip.
  if (hasSuffix(lower, ".tar.gz") || hasSuffix(lower, ".tgz")) return core::extractTarGz(archive, destDir);
  if (hasSuffix(lower, ".zip")) return core::extractZip(archive, destDir);
  return fail(fmt::format("不支持的压缩格式: {}", baseName(archive)));
}

Result<std::string> findExecutableInDir(const std::string& dir, const std::vector<std::string>& names) {
  // An explicit stack keeps the walk bounded in depth and count.
  struct Frame {
    std::vector<std::filesystem::directory_entry> entries;
    size_t next = 0;
  };
  // Lists one folder, failing above 100000 entries, and sorts it by file name so that the search
  // order does not depend on the filesystem.
  auto listDir = [](const std::string& path) -> Result<Frame> {
    std::error_code ec;
    Frame f;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      f.entries.push_back(*it);
      if (f.entries.size() > 100000) return fail("too many entries in " + path);
    }
    if (ec) return fail(Error(fmt::format("open {}: {}", path, ec.message()), "", ec.value()));
    std::sort(f.entries.begin(), f.entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    return f;
  };
  auto first = listDir(dir);
  if (!first) return fail(first.error());
  // Depth first: each frame holds one folder's sorted entries and the index of the next entry to
  // look at.
  std::vector<Frame> stack{std::move(*first)};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto entry = top.entries[top.next++];
    std::error_code ec;
    // A symlink to a folder is not entered, so a link loop cannot be walked; its own name is still
    // compared.
    bool folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (folder) {
      // Folders more than 32 levels deep are skipped without an error.
      if (stack.size() >= 32) continue;
      auto sub = listDir(entry.path().string());
      if (!sub) return fail(sub.error());
      stack.push_back(std::move(*sub));
      continue;
    }
    std::string name = entry.path().filename().string();
    // Returns the first entry whose name equals any of the wanted names, ignoring case.
    for (const auto& want : names)
      if (equalFold(name, want)) return entry.path().string();
  }
  return fail(fmt::format("未在 {} 中找到可执行文件 {}", dir, join(names, "/")));
}

// Checks only that the path exists and is not a folder; the mode bits and the content are not
// examined.
Status ensureExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path));
  if (S_ISDIR(st.st_mode)) return fail(Error(fmt::format("{} 是目录，不是可执行文件", path), "", EISDIR));
  return {};
}

Status validateExecutableFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path).wrap("读取文件头失败"));
  unsigned char h[20];
  size_t got = 0;
  // Reads up to 20 bytes, looping over short reads and signal interruptions and stopping at end of
  // file or on an error.
  while (got < sizeof h) {
    ssize_t n = ::read(fd, h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // Fewer than 4 bytes is a short read, and a wrong magic is unsupported even in a short file. An
  // ELF file of under 20 bytes is again a short read.
  if (got < 4) return fail("读取文件头失败: unexpected EOF");
  if (std::memcmp(h, ELFMAG, SELFMAG) != 0) return fail("文件头不是受支持的可执行格式");
  if (got < sizeof h) return fail("读取文件头失败: unexpected EOF");
  // The two-byte machine field at offsets 18 and 19 is read in the file's byte order: big-endian
  // when the data byte says so, little-endian otherwise. For example, bytes 0x02 and 0x01 read
  // little-endian give 0x0102.
  uint16_t machine = h[EI_DATA] == ELFDATA2MSB ? uint16_t(h[18] << 8 | h[19]) : uint16_t(h[19] << 8 | h[18]);
  if (machine != kHostMachine) return fail("文件头不是受支持的可执行格式");
  return {};
}

Result<std::string> installToolExecutableAs(const std::string& src, const std::string& destDir,
                                            const std::string& nameIn) {
  if (auto st = ensureExecutable(src); !st) return fail(st.error());
  // Only the last path element of the trimmed name is used, so " sub/frpc " installs as frpc.
  std::string name = baseName(trimSpace(nameIn));
  if (name.empty() || name == "." || name == "/") return fail("installed executable name is empty");
  if (auto st = mkdirAll(destDir, 0755); !st) return fail(st.error());
  auto tmp = copyToTemp(src, destDir, name, ".install-");
  if (!tmp) return fail(tmp.error());
  std::string dest = joinPath(destDir, name);
  Status st = ensureExecutable(*tmp);
  // The temp is checked and then replaces dest through core::replaceFile; if either step fails,
  // the temp is removed.
  if (st) st = core::replaceFile(*tmp, dest);
  if (!st) {
    ::unlink(tmp->c_str());
    return fail(st.error());
  }
  // Checks the final path again after the replacement.
  if (auto e = ensureExecutable(dest); !e) return fail(e.error());
  return dest;
}

Result<std::string> installToolExecutable(const std::string& src, const std::string& destDir) {
  return installToolExecutableAs(src, destDir, baseName(src));
}

std::string installedToolVersion(const std::string& executable) {
  auto text = readFile(versionFileOf(executable));
  // A missing version file, or one over 256 bytes, reads as no version.
  if (!text || text->size() > 256) return "";
  return trimSpace(*text);
}

Status recordInstalledToolVersion(const std::string& executable, const std::string& version) {
  // The version is trimmed, ended with a newline and written through writeFileAtomic.
  return writeFileAtomic(versionFileOf(executable), trimSpace(version) + "\n");
}

Result<ToolFileBackup> installToolExecutableWithBackup(const std::string& staged, const std::string& installedIn) {
  if (auto st = ensureExecutable(staged); !st) return fail(st.error());
  std::string installed = cleanPath(trimSpace(installedIn));
  // Blank input and a path that cleans to "." are both rejected.
  if (trimSpace(installedIn).empty() || installed == ".") return fail("installed executable path is empty");
  std::string dir = dirName(installed);
  if (auto st = mkdirAll(dir, 0755); !st) return fail(st.error());
  // The copy is made in the target's own folder, so the later renames stay within one directory.
  auto tmp = copyToTemp(staged, dir, baseName(installed), ".update-");
  if (!tmp) return fail(tmp.error());
  auto dropTemp = [&](Error e) -> Result<ToolFileBackup> {
    ::unlink(tmp->c_str());
    return fail(std::move(e));
  };
  if (auto st = ensureExecutable(*tmp); !st) return dropTemp(st.error());
  // The copy, not the staged original, is validated, so the bytes checked are the bytes renamed
  // into place, and nothing installed has been touched yet.
  if (auto st = validateExecutableFile(*tmp); !st) return dropTemp(st.error());
  ToolFileBackup b;
  struct stat sb{};
  // lstat counts a symlink at the path as present, so the link itself is moved aside rather than
  // followed.
  if (::lstat(installed.c_str(), &sb) == 0) {
    b.path = installed + ".backup-" + nanoStamp();
    if (auto st = core::renameFileWithRetry(installed, b.path); !st) return dropTemp(st.error());
    b.existed = true;
  } else if (errno != ENOENT) {
    return dropTemp(sysError("stat " + installed));
  }
  // Best effort: if moving the backup back fails, that error is dropped and the caller sees the
  // original failure.
  auto putBack = [&] {
    if (b.existed) (void)core::renameFileWithRetry(b.path, installed);
  };
  if (auto st = core::renameFileWithRetry(*tmp, installed); !st) {
    putBack();
    return dropTemp(st.error());
  }
  // If the renamed file fails the check, it is deleted and the old one is put back.
  if (auto st = ensureExecutable(installed); !st) {
    ::unlink(installed.c_str());
    putBack();
    return fail(st.error());
  }
  // When nothing was installed before, no rename happens and existed is not set; the fresh-install
  // test expects it false.
  return b;
}

Status restoreToolExecutableBackup(const ToolFileBackup& b, const std::string& installedIn) {
  std::string installed = cleanPath(trimSpace(installedIn));
  if (trimSpace(installedIn).empty() || installed == ".") return fail("installed executable path is empty");
  if (b.existed) {
    if (trimSpace(b.path).empty()) return fail("executable backup path is empty");
    // The current file is moved aside rather than deleted, so it can be put back if moving the
    // backup in fails.
    std::string aside = installed + ".replaced-" + nanoStamp();
    bool moved = false;
    if (auto st = core::renameFileWithRetry(installed, aside); st) {
      moved = true;
    } else if (!st.error().notFound()) {
      return st;
    }
    if (auto st = core::renameFileWithRetry(b.path, installed); !st) {
      // If the backup cannot be moved in, the set-aside file is returned to its place, and a
      // failure of that step is only logged.
      if (moved)
        if (auto back = core::renameFileWithRetry(aside, installed); !back)
          log::printf("[update] restore current executable after failed rollback failed: {}", back.error().message());
      return st;
    }
    // Removing the set-aside file is best effort and only logged.
    if (moved && ::unlink(aside.c_str()) != 0 && errno != ENOENT)
      log::printf("[update] failed to clean replaced executable {}: {}", aside, errnoText(errno));
    return {};
  }
  // With no backup, restoring means removing the installed file: it is renamed to a unique name
  // and then deleted, and not finding it counts as success.
  std::string removed = installed + ".removed-" + nanoStamp();
  if (auto st = core::renameFileWithRetry(installed, removed); !st) {
    if (st.error().notFound()) return {};
    return st;
  }
  if (::unlink(removed.c_str()) != 0 && errno != ENOENT)
    log::printf("[update] failed to clean removed executable {}: {}", removed, errnoText(errno));
  return {};
}

void cleanupToolExecutableBackup(const ToolFileBackup& b) {
  // Does nothing when no backup was made, so it can be called after a fresh install too.
  if (b.existed && !trimSpace(b.path).empty()) ::unlink(b.path.c_str());
}

Result<std::string> makeWorkDir(const std::string& dataDir, const std::string& prefix) {
  // Work folders live under <dataDir>/app, which is created with its parents if needed.
  std::string app = joinPath(dataDir, "app");
  if (auto st = mkdirAll(app, 0755); !st) return fail(st.error().wrap("创建下载目录失败"));
  // mkdir without parents fails with EEXIST on a name clash, which leads to another random name,
  // up to 8 tries; any other error stops at once.
  for (int i = 0; i < 8; i++) {
    auto rnd = randomHex(8);
    if (!rnd) return fail(rnd.error());
    std::string dir = joinPath(app, prefix + *rnd);
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return fail(sysError("mkdir " + dir).wrap("创建下载目录失败"));
  }
  return fail("创建下载目录失败: no free name");
}

}  // namespace vorna::tunnels
