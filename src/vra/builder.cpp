/*
 * Build turns a source folder into a .vra package. It walks the folder into a sorted list of
 * packageFile records and checks them and the manifest. It then hashes every file into a
 * checksums.json held in memory and streams the files and checksums.json through TarWriter and
 * GzipWriter into a temporary file beside the output. Each file is opened twice, once by hashFile
 * and once by addFileToArchive, both reading through the one kCopyBuffer buffer that Build
 * allocates. The temporary file is chmodded, synced and renamed onto the output only after every
 * write and close succeeded; on any earlier return TempFile's destructor unlinks it.
 */
#include "vra/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "vra/archive.h"
#include "vra/compose_rules.h"
#include "vra/manifest.h"
#include "vra/package.h"
#include "vra/wizard.h"

namespace vorna::vra {
namespace {

namespace fs = std::filesystem;

// Walks the source without following links and returns one record per regular file, sorted by path
// in byte order. The archive writes entries in this order and appends checksums.json after all of
// them. Directories are walked but not listed.
Result<std::vector<packageFile>> collectPackageFiles(const std::string& source, const Manifest& m) {
  std::vector<packageFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
  if (ec) return fail(Error(fmt::format("walk {}: {}", source, ec.message()), "", ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A walk error ends the loop; the check after the loop turns it into the same "walk" error as
    // one raised at the start.
    if (ec) break;
    std::string abs = it->path().string();
    std::string rel = it->path().lexically_relative(source).generic_string();
    // Every walked path, directories included, must pass CleanPackagePath before its type is
    // looked at.
    if (auto p = CleanPackagePath(rel); !p) return fail(p.error());
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) return fail("symbolic links are not allowed: " + rel);
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return fail("unsupported special file: " + rel);
    // Only the root-level checksums.json is dropped, since Build generates that entry itself; a
    // nested one such as docs/checksums.json stays an ordinary file.
    if (rel == "checksums.json") continue;
    auto size = it->file_size(ec);
    if (ec) break;
    if (size > uint64_t(kMaxPackageFileSize)) return fail("file is too large: " + rel);
    packageFile f;
    f.Path = rel;
    f.Absolute = abs;
    // Only the file named as the native executable gets the executable flag, and only when the
    // runtime is "native".
    f.Executable = m.runtime == "native" && m.native && rel == m.native->executable;
    f.Size = int64_t(size);
    files.push_back(std::move(f));
    // The check follows the push, so exactly kMaxBuildFiles files pass: with the limit at 20000,
    // the 20001st file triggers the error.
    if (files.size() > kMaxBuildFiles) return fail(fmt::format("package contains more than {} files", kMaxBuildFiles));
  }
  if (ec) return fail(Error(fmt::format("walk {}: {}", source, ec.message()), "", ec.value()));
  std::sort(files.begin(), files.end(), [](const packageFile& a, const packageFile& b) { return a.Path < b.Path; });
  if (files.empty()) return fail("package source is empty");
  std::set<std::string> paths;
  for (const auto& f : files) paths.insert(f.Path);
  auto listed = [&](const std::string& p) { return paths.count(p) > 0; };
  // An empty icon means none is declared; the other two references are checked only when their
  // runtime section exists.
  if (!m.icon.empty() && !listed(m.icon)) return fail("icon is missing: " + m.icon);
  if (m.native && !listed(m.native->executable)) return fail("native executable is missing: " + m.native->executable);
  if (m.docker && !listed(m.docker->compose)) return fail("Compose file is missing: " + m.docker->compose);
  return files;
}

// Reads one wizard file named by the manifest for ValidateWizardManifest. stat follows links here,
// and the size cap applies only to regular files; a missing file gets its own message naming the
// package path.
Result<std::string> sourceWizardFile(const std::string& source, const std::string& path) {
  std::string abs = joinPath(source, path);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("wizard file is missing: " + path);
    return fail(sysError("stat " + abs));
  }
  if (S_ISREG(st.st_mode) && st.st_size > off_t(kMaxWizardFormBytes)) return fail("wizard file is too large: " + path);
  return readFile(abs);
}

// Streams the file through SHA-256 in chunks of kCopyBuffer bytes, so buf must hold at least that
// many. O_NOFOLLOW makes a link put in place after the walk fail to open.
Result<std::string> hashFile(const std::string& path, char* buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("open " + path));
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buf, kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close so errno still describes the failed read.
      Error e = sysError("read " + path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    h.update(buf, size_t(n));
  }
  ::close(fd);
  return h.hex();
}

Result<std::string> hashPackageFile(const packageFile& f, char* buf) {
  // The rewritten manifest exists only in memory, so its bytes are hashed instead of the file on
  // disk.
  if (f.Data) return sha256Hex(*f.Data);
  auto h = hashFile(f.Absolute, buf);
  if (!h) return fail(h.error().wrap("hash " + f.Path));
  return h;
}

// Writes one tar entry with mode 0755 for the executable and 0644 otherwise. For a file on disk
// the header size comes from fstat on the opened descriptor, and exactly that many bytes are
// copied, each read capped at the bytes still owed, so the content written matches its header.
Status addFileToArchive(TarWriter& tar, const packageFile& f, char* buf) {
  uint32_t mode = f.Executable ? 0755 : 0644;
  if (f.Data) {
    if (auto st = tar.header(f.Path, mode, int64_t(f.Data->size())); !st) return st;
    if (auto st = tar.write(f.Data->data(), f.Data->size()); !st) return st;
    return tar.endEntry();
  }
  int fd = ::open(f.Absolute.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("open " + f.Absolute));
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(sysError("stat " + f.Absolute));
  } else if (st.st_size > off_t(kMaxPackageFileSize)) {
    result = fail("file is too large: " + f.Path);
  } else {
    result = tar.header(f.Path, mode, int64_t(st.st_size));
    int64_t left = int64_t(st.st_size);
    while (result && left > 0) {
      ssize_t n = ::read(fd, buf, size_t(std::min<int64_t>(left, int64_t(kCopyBuffer))));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fail(sysError("read " + f.Absolute));
      } else if (n == 0) {
        // A zero read before the promised size was copied means the file shrank after fstat.
        result = fail("file changed while packing: " + f.Path);
      } else {
        result = tar.write(buf, size_t(n));
        left -= n;
      }
    }
    // Padding is written only when the content is complete; the descriptor is closed on every path
    // below.
    if (result) result = tar.endEntry();
  }
  ::close(fd);
  return result;
}

// Decides lexically, without touching the disk: the output is outside only when its path relative
// to the source starts by leaving it. With source /a/src, /a/out/p.vra gives "../out/p.vra"
// (outside); /a/src/out/p.vra gives "out/p.vra" and the source itself gives "." (both inside).
bool pathInside(const std::string& source, const std::string& output) {
  std::string rel = fs::path(output).lexically_relative(source).string();
  return !(rel == ".." || hasPrefix(rel, "../"));
}

// The temporary package: removed unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    // The path is cleared whenever no file was created, so this unlinks only a file this build
    // created.
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<BuildResult> Build(const std::string& sourceIn, const std::string& outputIn, bool overwrite) {
  auto source = absPath(trimSpace(sourceIn));
  if (!source) return fail(source.error());
  struct stat sst {};
  if (::stat(source->c_str(), &sst) != 0) return fail(sysError("stat " + *source));
  if (!S_ISDIR(sst.st_mode)) return fail("source must be a directory");
  auto m = LoadManifest(joinPath(*source, "manifest.json"));
  if (!m) return fail(m.error());
  auto files = collectPackageFiles(*source, *m);
  if (!files) return fail(files.error());
  // The filled manifest replaces manifest.json only when a default was applied; otherwise the
  // source file is packed byte for byte. The checks below still read the manifest as loaded, not
  // the filled copy.
  auto [filled, defaults] = ApplyStoreDefaults(*m);
  if (!defaults.empty()) {
    std::string bytes = dumpIndentHTMLSafe(manifestJSON(filled)) + "\n";
    for (auto& f : *files)
      if (f.Path == "manifest.json") {
        // Size is updated so the total reported at the end counts the rewritten bytes.
        f.Size = int64_t(bytes.size());
        f.Data = std::move(bytes);
        break;
      }
  }
  auto read = [&](const std::string& p) { return sourceWizardFile(*source, p); };
  if (auto st = ValidateWizardManifest(read, *m); !st) return fail(st.error());
  if (auto st = validatePackageCompose(*source, *m); !st) return fail(st.error());

  std::string outName = trimSpace(outputIn);
  // absPath resolves a relative name, this default included, against the working folder.
  if (outName.empty()) outName = m->id + "-" + m->version + ".vra";
  auto output = absPath(outName);
  if (!output) return fail(output.error());
  if (pathInside(*source, *output)) return fail("output package must be outside the source directory");
  struct stat ost {};
  // stat follows links. An existing output fails unless overwrite is set, and any error other than
  // ENOENT is reported.
  if (::stat(output->c_str(), &ost) == 0) {
    if (!overwrite) return fail("output already exists: " + *output);
  } else if (errno != ENOENT) {
    return fail(sysError("stat " + *output));
  }
  std::string outDir = dirName(*output);
  if (auto st = mkdirAll(outDir, 0755); !st) return fail(st.error());

  // One buffer for every file: a package may hold 20,000 of them.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  Json digests = Json::object();
  int64_t total = 0;
  for (const auto& f : *files) {
    auto h = hashPackageFile(f, buf.get());
    if (!h) return fail(h.error());
    // total sums the sizes found by the walk, or for the rewritten manifest the size of its new
    // bytes.
    digests[f.Path] = *h;
    total += f.Size;
  }
  Json sums = Json::object();
  sums["algorithm"] = "sha256";
  sums["files"] = std::move(digests);
  std::string checksums = dumpIndentHTMLSafe(sums) + "\n";

  TempFile tmp;
  // Up to 16 random names are tried with O_EXCL, so an existing file is never reused or truncated.
  // Mode 0600 keeps the partial package private until the fchmod below.
  for (int attempt = 0; attempt < 16 && tmp.fd < 0; attempt++) {
    auto r = randomHex(8);
    if (!r) return fail(r.error());
    tmp.path = joinPath(outDir, ".vra-build-" + *r + ".tmp");
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tmp.fd < 0 && errno != EEXIST) {
      Error e = sysError("create " + tmp.path);
      // Nothing was created, so the path is cleared to keep TempFile's destructor from unlinking
      // an existing file of that name.
      tmp.path.clear();
      return fail(e);
    }
    if (tmp.fd < 0) tmp.path.clear();
  }
  if (tmp.fd < 0) return fail("create temporary package: too many attempts");

  Status st;
  {
    GzipWriter gz(tmp.fd, 6);
    TarWriter tar(gz);
    for (const auto& f : *files) {
      if (st = addFileToArchive(tar, f, buf.get()); !st) break;
    }
    if (st) {
      st = tar.header("checksums.json", 0644, int64_t(checksums.size()));
      if (st) st = tar.write(checksums.data(), checksums.size());
      if (st) st = tar.endEntry();
    }
    // The closes run even after a failure; the first error is kept.
    Status closed = tar.close();
    if (st && !closed) st = closed;
    Status finished = gz.finish();
    if (st && !finished) st = finished;
  }
  if (st && ::fchmod(tmp.fd, 0644) != 0) st = fail(sysError("chmod " + tmp.path));
  // The contents are synced so they reach the disk before the package takes its final name.
  if (st && ::fsync(tmp.fd) != 0) st = fail(sysError("sync " + tmp.path));
  // The descriptor is taken out of TempFile first so the destructor does not close it a second
  // time; a close error counts only when nothing failed before.
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0 && st) st = fail(sysError("close " + tmp.path));
  if (!st) return fail(st.error());
  if (overwrite) ::unlink(output->c_str());
  // On a failed rename keep stays false and the destructor unlinks the temporary file.
  if (::rename(tmp.path.c_str(), output->c_str()) != 0) return fail(sysError("rename " + tmp.path));
  tmp.keep = true;

  BuildResult r;
  r.Output = *output;
  r.ID = m->id;
  r.Version = m->version;
  // Both counts include the generated checksums.json entry.
  r.FileCount = files->size() + 1;
  r.TotalBytes = total + int64_t(checksums.size());
  r.StoreDefaults = std::move(defaults);
  return r;
}

}  // namespace vorna::vra
