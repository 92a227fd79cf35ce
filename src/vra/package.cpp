/*
 * Verifies and extracts gzip-compressed tar packages. Every pass runs through walkEntries, which
 * applies EntryRules (clean unique path, allowed type, size, count and total limits) to each
 * header before a visitor sees the entry. VerifyFile hashes each regular file and captures
 * manifest.json and checksums.json in one pass, then parses the manifest and reopens the archive
 * to read only the wizard forms. It then validates the wizard and compares checksums.json with the
 * computed digests. ExtractFile reads the manifest and checks free space without writing anything,
 * then reopens the archive, writes every entry into an empty destination, and requires the
 * manifest bytes to match between the passes.
 */
#include "vra/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/strings.h"
#include "vra/archive.h"
#include "vra/strict_json.h"

namespace vorna::vra {
namespace {


// Prefixes archive errors with "read tar" so they can be told apart from rule failures.
Error readTar(const Error& e) { return e.wrap("read tar"); }

// Reads the current entry whole; the caller has checked its size.
Result<std::string> readLimited(TarReader& tar, int64_t size, size_t limit) {
  // The size is checked before the buffer is allocated, so a header claiming a huge size cannot
  // cause a huge allocation.
  if (size > int64_t(limit)) return fail("package metadata is too large");
  std::string out(size_t(size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues until size bytes arrive; a
  // zero-byte read before that means the entry ended early.
  while (got < out.size()) {
    auto n = tar.read(out.data() + got, out.size() - got);
    if (!n) return fail(readTar(n.error()));
    if (*n == 0) return fail(readTar(Error("unexpected EOF")));
    got += *n;
  }
  return out;
}

// Streams the current entry through SHA-256 in kCopyBuffer-sized chunks until a read returns 0, so
// memory use stays fixed whatever the file size; buf must hold at least kCopyBuffer bytes.
Result<std::string> hashReader(TarReader& tar, char* buf) {
  Sha256 h;
  for (;;) {
    auto n = tar.read(buf, kCopyBuffer);
    if (!n) return fail(readTar(n.error()));
    if (*n == 0) break;
    h.update(buf, *n);
  }
  return h.hex();
}

// The rules every entry meets in every pass: a clean unique name, a known
// type, sizes and counts within the limits.
class EntryRules {
 public:
  // Only a reference to the limits is kept, so the PackageLimits must outlive this object.
  explicit EntryRules(const PackageLimits& l) : l_(l) {}

  // True for a regular file (the caller reads or skips its content).
  Result<bool> check(const TarEntry& e) {
    // The order is path shape, then duplicates, then the entry count. Directories return false
    // before the file limits, so they count toward maxEntries only.
    if (auto p = CleanPackagePath(e.name); !p) return fail(p.error());
    // insert reports false for a repeated name, so a path cannot appear twice, not even once as a
    // directory and once as a file.
    if (!seen_.insert(e.name).second) return fail("duplicate package path: " + e.name);
    if (seen_.size() > l_.maxEntries) return fail(fmt::format("package contains more than {} entries", l_.maxEntries));
    if (e.type == kTarDirectory) return false;
    if (e.type != kTarRegular && e.type != kTarRegularOld) return fail("unsupported tar entry type for " + e.name);
    if (e.size > l_.maxFileSize) return fail("invalid file size for " + e.name);
    // The pre-increment makes the file that crosses the limit fail: with maxFiles 2, the third
    // file gives 3 > 2.
    if (++files_ > l_.maxFiles) return fail(fmt::format("package contains more than {} files", l_.maxFiles));
    // Sums the sizes declared in the headers and checks after each addition, so the refusal comes
    // at the file that crosses maxContent.
    total_ += e.size;
    if (total_ > l_.maxContent) return fail("package content is too large");
    return true;
  }
  size_t files() const { return files_; }
  int64_t total() const { return total_; }

 private:
  const PackageLimits& l_;
  std::set<std::string> seen_;
  size_t files_ = 0;
  int64_t total_ = 0;
};

// Reads every entry of the archive under the rules; `visit` gets each one
// with whether it is a regular file and may read its content.
using EntryVisitor = std::function<Status(TarReader&, const TarEntry&, bool regular)>;
// next() yields an error, an empty value at the end of the archive, or an entry. At the end the
// rules are returned with their file count and total, and any visitor error stops the walk.
Result<EntryRules> walkEntries(ByteReader& in, const PackageLimits& limits, const EntryVisitor& visit) {
  TarReader tar(in);
  EntryRules rules(limits);
  for (;;) {
    auto e = tar.next();
    if (!e) return fail(readTar(e.error()));
    if (!*e) return rules;
    auto regular = rules.check(**e);
    if (!regular) return fail(regular.error());
    if (auto st = visit(tar, **e, *regular); !st) return fail(st.error());
  }
}

// sizes lists every regular file, metadata included. digests lists every regular file except
// manifest.json and checksums.json, whose bytes are kept instead.
struct Scan {
  std::string manifest, checksums;
  bool haveManifest = false, haveChecksums = false;
  std::map<std::string, std::string> digests;
  std::map<std::string, int64_t> sizes;
  size_t files = 0;
  int64_t total = 0;
};

Result<Scan> scanPackageEntries(const std::string& path, const PackageLimits& limits) {
  auto gz = GzipReader::open(path);
  if (!gz) return fail(gz.error());
  Scan s;
  // One buffer for every entry: a package may hold 20,000 of them.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  auto rules = walkEntries(**gz, limits, [&](TarReader& tar, const TarEntry& entry, bool regular) -> Status {
    if (!regular) return {};
    s.sizes[entry.name] = entry.size;
    // The two metadata files are read whole under maxMetadata and not hashed here; VerifyFile
    // hashes the manifest bytes itself.
    if (entry.name == "manifest.json" || entry.name == "checksums.json") {
      auto bytes = readLimited(tar, entry.size, limits.maxMetadata);
      if (!bytes) return fail(bytes.error());
      // A second manifest.json cannot overwrite the first, because EntryRules refuses duplicate
      // paths.
      bool m = entry.name == "manifest.json";
      (m ? s.manifest : s.checksums) = std::move(*bytes);
      (m ? s.haveManifest : s.haveChecksums) = true;
      return {};
    }
    auto digest = hashReader(tar, buf.get());
    if (!digest) return fail(digest.error());
    s.digests[entry.name] = std::move(*digest);
    return {};
  });
  if (!rules) return fail(rules.error());
  s.files = rules->files();
  s.total = rules->total();
  return s;
}

// The archive is opened again because the gzip stream only reads forward. This needs m.wizard to
// be set, and only the declared install and config paths are read.
Result<std::map<std::string, std::string>> readWizardPayloads(const std::string& path, const Manifest& m,
                                                              const Scan& scan, const PackageLimits& limits) {
  std::set<std::string> wanted;
  for (const auto* p : {&m.wizard->install, &m.wizard->config})
    if (!p->empty()) wanted.insert(*p);
  auto gz = GzipReader::open(path);
  if (!gz) return fail(gz.error());
  std::map<std::string, std::string> out;
  auto rules = walkEntries(**gz, limits, [&](TarReader& tar, const TarEntry& e, bool regular) -> Status {
    if (!regular || !wanted.count(e.name)) return {};
    // Both the first-pass size and this header's size must be within kMaxWizardFormBytes, and the
    // path must have been a regular file in the first pass. A declared form that is absent simply
    // gets no entry in out.
    auto size = scan.sizes.find(e.name);
    if (size == scan.sizes.end() || size->second > int64_t(kMaxWizardFormBytes) || e.size > int64_t(kMaxWizardFormBytes))
      return fail("wizard file is too large: " + e.name);
    auto bytes = readLimited(tar, e.size, kMaxWizardFormBytes);
    if (!bytes) return fail(bytes.error());
    out[e.name] = std::move(*bytes);
    return {};
  });
  if (!rules) return fail(rules.error());
  return out;
}

// checksums.json must be a single object with exactly the keys algorithm and files. digests
// includes manifest.json, so the manifest must be listed too.
Status checkChecksums(const Scan& scan, const std::map<std::string, std::string>& digests) {
  auto first = parseFirstJSONValue(scan.checksums);
  if (!first) return fail(first.error().wrap("decode checksums.json"));
  if (first->trailing != JSONTrailing::kNone) return fail("checksums.json contains trailing data");
  StrictObject o(first->value, "");
  std::string algorithm;
  std::map<std::string, std::string> files;
  // All three calls are evaluated left to right before the loop runs; the loop then reports the
  // first failure.
  for (auto st : {o.check({"algorithm", "files"}), o.str("algorithm", algorithm), o.strMap("files", files)})
    if (!st) return fail(st.error().wrap("decode checksums.json"));
  if (algorithm != "sha256") return fail("checksums.json must use sha256");
  // Equal counts plus a successful lookup for every listed name means both sets of names are the
  // same, since map keys are unique.
  if (files.size() != digests.size()) return fail("checksum file list does not match package contents");
  for (const auto& [name, digest] : files) {
    if (name == "checksums.json") return fail("checksums.json cannot checksum itself");
    if (auto p = CleanPackagePath(name); !p) return fail(p.error());
    if (!matchesSHA256Hex(digest)) return fail("invalid checksum for " + name);
    auto it = digests.find(name);
    if (it == digests.end() || it->second != digest) return fail("checksum mismatch for " + name);
  }
  return {};
}

Result<uint64_t> statvfsFree(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return fail(sysError("statvfs " + dir));
  // Counts blocks available to unprivileged users: for example 1000 blocks of 4096 bytes give
  // 4,096,000 bytes.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

Result<std::string> safeExtractPath(const std::string& dest, const std::string& name) {
  std::string target = cleanPath(joinPath(dest, name));
  // The check is purely lexical: dest "/d" with name "a/../../x" cleans to "/x", whose relative
  // form "../x" is refused. Links on disk are not resolved here.
  std::string rel = std::filesystem::path(target).lexically_relative(dest).string();
  if (rel.empty() || rel == ".." || hasPrefix(rel, "../") || hasPrefix(rel, "/"))
    return fail("package path escapes destination: " + name);
  return target;
}

// Returns false with err set when listing fails, and false with err empty when the directory has
// entries; callers tell the two apart by err's message.
bool dirEmpty(const std::string& dir, Error& err) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    err = Error("read " + dir + ": " + ec.message(), "", ec.value());
    return false;
  }
  return it == std::filesystem::directory_iterator();
}

// Copies the current entry into a new file (never an existing one, never
// through a link).
Status copyEntry(TarReader& tar, const std::string& target, char* buf, mode_t mode) {
  // O_EXCL fails when the target already exists, and O_NOFOLLOW fails when its last component is a
  // symbolic link; mode is still reduced by the umask.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open " + target));
  Status st;
  for (;;) {
    auto n = tar.read(buf, kCopyBuffer);
    if (!n) {
      st = fail(readTar(n.error()));
      break;
    }
    if (*n == 0) break;
    if (st = writeAll(fd, std::string_view(buf, *n)); !st) break;
  }
  // close always runs, but its error is reported only when the copy itself succeeded, so the first
  // failure wins.
  if (::close(fd) != 0 && st) st = fail(sysError("close " + target));
  return st;
}

}  // namespace

// Returns "" when there are no bindings or when preferredPort is not exactly one field reference.
std::string wizardPortField(const Manifest& m) {
  if (!m.wizard || !m.wizard->bindings) return "";
  return wizardFieldName(m.wizard->bindings->preferredPort).first;
}

// Maps each bound field name to a label for its target. emplace keeps the first label, so a field
// bound both to the port and to an env variable keeps the port label; env keys are visited in
// sorted order.
std::map<std::string, std::string> wizardBindingTargets(const Manifest& m) {
  std::map<std::string, std::string> out;
  if (!m.wizard || !m.wizard->bindings) return out;
  const WizardBindings& b = *m.wizard->bindings;
  if (auto [name, ok] = wizardFieldName(b.preferredPort); ok) out.emplace(name, "服务访问端口");
  if (b.native)
    for (const auto& [key, value] : b.native->env)
      if (auto [name, ok] = wizardFieldName(value); ok) out.emplace(name, "原生进程环境变量 " + key);
  if (b.docker)
    for (const auto& [key, value] : b.docker->env)
      if (auto [name, ok] = wizardFieldName(value); ok) out.emplace(name, "容器环境变量 " + key);
  return out;
}

Result<VerifiedPackage> VerifyFile(const std::string& path, const PackageLimits& limits) {
  auto scan = scanPackageEntries(path, limits);
  if (!scan) return fail(scan.error());
  // An empty manifest.json counts as missing, the same as an absent one.
  if (!scan->haveManifest || scan->manifest.empty()) return fail("manifest.json is missing");
  if (!scan->haveChecksums || scan->checksums.empty()) return fail("checksums.json is missing");
  auto m = ParseManifest(scan->manifest);
  if (!m) return fail(m.error());
  std::map<std::string, std::string> forms;
  if (m->wizard) {
    auto payloads = readWizardPayloads(path, *m, *scan, limits);
    if (!payloads) return fail(payloads.error());
    forms = std::move(*payloads);
  }
  // Gives ValidateWizardManifest access only to the forms collected in the second pass; any other
  // path is reported missing.
  auto read = [&](const std::string& p) -> Result<std::string> {
    auto it = forms.find(p);
    if (it == forms.end()) return fail("wizard file is missing: " + p);
    return it->second;
  };
  if (auto st = ValidateWizardManifest(read, *m); !st) return fail(st.error());
  // The manifest's hash is computed from the captured bytes and added, so checksums.json must list
  // the manifest along with every other file except itself.
  std::map<std::string, std::string> digests = scan->digests;
  digests["manifest.json"] = sha256Hex(scan->manifest);
  if (auto st = checkChecksums(*scan, digests); !st) return fail(st.error());

  VerifiedPackage v;
  v.Path = path;
  v.ID = m->id;
  v.Version = m->version;
  v.Name = m->name;
  v.Runtime = m->runtime;
  v.Listen = m->web.listen;
  v.OpenMode = m->web.openMode;
  v.Architectures = m->architectures;
  v.FileCount = scan->files;
  v.TotalBytes = scan->total;
  v.HasWizard = bool(m->wizard);
  if (m->wizard) {
    // forms[...] below relies on both paths being present after ValidateWizardManifest passed.
    v.HasConfigForm = !m->wizard->config.empty();
    // Both forms passed ParseWizardForm inside ValidateWizardManifest.
    if (!m->wizard->install.empty()) v.InstallForm = WizardForm{*ParseWizardForm(forms[m->wizard->install])};
    if (!m->wizard->config.empty()) v.ConfigForm = WizardForm{*ParseWizardForm(forms[m->wizard->config])};
  }
  v.PortField = wizardPortField(*m);
  v.Bindings = wizardBindingTargets(*m);
  return v;
}

Result<Manifest> ExtractFile(const std::string& path, const std::string& destination, const PackageLimits& limits) {
  auto gz = GzipReader::open(path);
  if (!gz) return fail(gz.error());
  // The destination is trimmed and made absolute, and it must be empty after it is created, so an
  // earlier extraction is never overwritten.
  auto dest = absPath(trimSpace(destination));
  if (!dest) return fail(dest.error());
  if (auto st = mkdirAll(*dest, 0755); !st) return fail(st.error());
  Error err;
  if (!dirEmpty(*dest, err)) {
    if (!err.message().empty()) return fail(err);
    return fail("extract destination is not empty");
  }

  // First the headers and the manifest alone: a package that breaks a rule,
  // or that would not fit, is refused before anything is written, and the
  // Compose file is known before it is.
  std::optional<std::string> manifest;
  {
    auto rules = walkEntries(**gz, limits, [&](TarReader& tar, const TarEntry& e, bool regular) -> Status {
      if (!regular || e.name != "manifest.json") return {};
      auto bytes = readLimited(tar, e.size, limits.maxMetadata);
      if (!bytes) return fail(bytes.error());
      manifest = std::move(*bytes);
      return {};
    });
    if (!rules) return fail(rules.error());
    // A freeSpace hook in the limits replaces statvfs when it is set. The comparison uses the
    // declared file sizes only, without directory or filesystem overhead.
    auto freeSpace = limits.freeSpace ? limits.freeSpace(*dest) : statvfsFree(*dest);
    if (!freeSpace) return fail(freeSpace.error());
    if (uint64_t(rules->total()) > *freeSpace)
      return fail(fmt::format("not enough free space to extract package: {} bytes needed, {} available", rules->total(),
                              *freeSpace));
  }
  if (!manifest || manifest->empty()) return fail("manifest.json is missing");
  auto m = ParseManifest(*manifest);
  if (!m) return fail(m.error());
  // A catalogue's Compose file carries generated credentials, and only our
  // own Compose runs read it: owner-only from its creation on.
  std::string composeTarget;
  // The Compose path goes through the same safeExtractPath as the entries, so the string
  // comparison in the copy pass matches that entry's target exactly.
  if (m->runtime == "docker" && m->docker) {
    auto c = safeExtractPath(*dest, m->docker->compose);
    if (!c) return fail(c.error());
    composeTarget = std::move(*c);
  }

  // The stream was consumed by the first pass, so the archive is opened again.
  gz = GzipReader::open(path);
  if (!gz) return fail(gz.error());
  bool manifestWritten = false;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  auto rules = walkEntries(**gz, limits, [&](TarReader& tar, const TarEntry& entry, bool regular) -> Status {
    auto target = safeExtractPath(*dest, entry.name);
    if (!target) return fail(target.error());
    if (!regular) return mkdirAll(*target, 0755);
    // Parent directories are created before each file, because an entry may come before its
    // directory's own entry.
    if (auto st = mkdirAll(dirName(*target), 0755); !st) return st;
    if (entry.name != "manifest.json") return copyEntry(tar, *target, buf.get(), *target == composeTarget ? 0600 : 0644);
    auto bytes = readLimited(tar, entry.size, limits.maxMetadata);
    if (!bytes) return fail(bytes.error());
    // The manifest written must be byte-for-byte the one parsed in the first pass; otherwise the
    // archive is refused as changed.
    if (*bytes != *manifest) return fail("package changed during extraction");
    manifestWritten = true;
    return writeFile(*target, *bytes, 0644);
  });
  if (!rules) return fail(rules.error());
  // A manifest seen in the first pass but not in the second is also treated as a changed package.
  if (!manifestWritten) return fail("package changed during extraction");
  if (m->runtime == "native") {
    auto exe = safeExtractPath(*dest, m->native->executable);
    if (!exe) return fail(exe.error());
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the executable fails the
    // regular-file check before chmod makes it executable.
    if (::lstat(exe->c_str(), &st) != 0) return fail(sysError("lstat " + *exe).wrap("native executable is missing"));
    if (!S_ISREG(st.st_mode)) return fail("native executable is not a regular file");
    if (::chmod(exe->c_str(), 0755) != 0) return fail(sysError("chmod " + *exe));
  }
  return m;
}

}  // namespace vorna::vra
