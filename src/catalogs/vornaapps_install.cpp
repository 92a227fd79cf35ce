// Installs from a catalogue and its icons: the two operations that bring
// bytes from the catalogue host onto this machine. A package reaches the
// application manager only after its size and SHA-256 matched the
// catalogue's, and an icon is kept only once its bytes are a known image
// matching its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalogs/store_files.h"
#include "catalogs/vornaapps_compose.h"
#include "catalogs/vornaapps_service.h"
#include "http/handler.h"
#include "vra/archive.h"
#include "vra/manager.h"
#include "vra/manifest.h"
#include "vra/package.h"

namespace vorna::catalogs::vornaapps {

namespace {

// Builds the code plus its reason text from http::statusText for refusal messages. For example, a
// 404 response reads "404" followed by that text.
std::string downloadStatus(int code) { return fmt::format("{} {}", code, http::statusText(code)); }

// A temporary file of our own in `dir`: created exclusively, removed again
// unless keep() was called.
class TempDownload {
 public:
  // Tries at most ten names, each with a random part from randomHex(8). O_EXCL refuses any
  // existing entry and O_NOFOLLOW refuses a symbolic link at the name, so the file is always one
  // this call created, with mode 0600. Only a name collision (EEXIST) retries; any other open
  // failure, or a failure of the random source, returns at once.
  static Result<TempDownload> create(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    for (int attempt = 0; attempt < 10; attempt++) {
      auto rnd = randomHex(8);
      if (!rnd) return fail(rnd.error());
      std::string path = joinPath(dir, fmt::format("{}{}{}", prefix, *rnd, suffix));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return TempDownload(path, fd);
      if (errno != EEXIST) return fail(sysError("create " + path));
    }
    return fail("create temporary download: too many name collisions");
  }
  // The source is left with fd -1 and an empty path, so its destructor neither closes nor unlinks
  // what now belongs to this object.
  TempDownload(TempDownload&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
    o.path_.clear();
  }
  // Runs on every early return of the callers. It closes the file if finish() did not, and removes
  // it unless keep() emptied the path.
  ~TempDownload() {
    closeFile();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushed to disk and closed.
  Status finish() {
    // If fsync fails, the descriptor stays open; the destructor then closes it and unlinks the
    // file.
    if (::fsync(fd_) != 0) return fail(sysError("sync " + path_));
    // fd_ is cleared before close, so a failing close is never repeated by closeFile().
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(sysError("close " + path_));
    return {};
  }
  // The file stays; its path is the caller's to remove.
  std::string keep() { return std::exchange(path_, std::string()); }

 private:
  TempDownload(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void closeFile() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  std::string path_;
  int fd_ = -1;
};

// The part of a resource path from its last "." after the last separator, lower-cased.
std::string iconExtension(std::string_view path) {
  // Both separators are searched, so the extension comes only from the last component.
  // "icons/App.PNG" gives ".png", "a.d/icon" gives "", and "x.tar.gz" gives ".gz".
  size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : toLower(name.substr(dot));
}

// lstat does not follow links, so a symbolic link counts as no cached file. An empty file counts
// the same way, and IconFile then downloads again.
bool nonEmptyRegularFile(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

}  // namespace

// Keeps one mutex per remote ID, created on first use under locksMu_. The shared_ptr is copied out
// before locksMu_ is released, and the wait for the per-ID mutex happens outside locksMu_. A long
// install for one ID therefore does not block lookups for other IDs.
std::unique_lock<std::mutex> Service::lock(const std::string& remoteID) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lk(locksMu_);
    auto& slot = locks_[remoteID];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The map keeps the mutex for the service's life, so the reference stays valid.
  return std::unique_lock<std::mutex>(*m);
}

// ---- packages ----

Result<std::string> Service::downloadPackage(const Context& ctx, const Definition& d) {
  // Streams the package into a temporary .vra file under dataDir_/vornaapps/downloads, counting
  // and hashing the bytes as they arrive. The count must then equal d.package.size and the digest
  // must equal d.package.sha256 before the file is flushed and handed over. On any failure, the
  // TempDownload destructor removes the partial file.
  auto url = appResourceURL(d.package.path);
  if (!url) return fail(PublicError("invalid package URL: " + url.error().message()));
  std::string dir = joinPath(joinPath(dataDir_, "vornaapps"), "downloads");
  if (auto st = mkdirAll(dir, 0755); !st) return fail(st.error());
  auto file = TempDownload::create(dir, ".download-", ".vra");
  if (!file) return fail(file.error());
  // The transfer runs under a context limited to packageTimeout.
  Context dctx = ctx.withTimeout(opts_.packageTimeout);

  const int64_t want = d.package.size;
  int64_t copied = 0;
  vra::Sha256 digest;
  // The client puts the address in front of a refusal; ours are reported as they are.
  std::optional<Error> refused;
  // A refusal from the header callback is stored as well as returned. After sendStreaming it is
  // then returned as it stands, not in the client's prefixed form.
  auto refuse = [&](Error e) {
    refused = std::move(e);
    return fail(*refused);
  };
  auto res = client_->sendStreaming(
      dctx, request(*url, "application/octet-stream"), [&](http::ClientResponse& head) -> Result<http::BodySink> {
        if (head.status != 200)
          return refuse(
              Error(fmt::format("download VRA package: unexpected HTTP status {}", downloadStatus(head.status))));
        // A negative contentLength counts as unknown and is let through. A declared length that
        // differs from the catalogue's size is refused before any body byte is written.
        if (head.contentLength >= 0 && head.contentLength != want)
          return refuse(PublicError("The package size does not match the Vorna application catalog"));
        return http::BodySink([&](std::string_view chunk) -> Status {
          // One byte past the catalogue's size is enough to know it is wrong.
          size_t take = size_t(std::min<int64_t>(int64_t(chunk.size()), want + 1 - copied));
          // Example: with want = 1000, copied = 990 and a 50-byte chunk, take = min(50, 1000 + 1 -
          // 990) = 11. Eleven bytes are written and hashed, and copied becomes 1001.
          std::string_view part = chunk.substr(0, take);
          if (auto st = writeAll(file->fd(), part); !st) return st;
          digest.update(part.data(), part.size());
          copied += int64_t(part.size());
          // Once copied exceeds want, the transfer stops. The count can then never equal want, so
          // the package is refused.
          if (copied > want) return fail(http::stopReading());
          return {};
        });
      });
  if (refused) return fail(*refused);
  if (!res) return fail(res.error().wrap("download VRA package"));
  // Also catches a body that ended short, which the header check cannot see when no length was
  // sent.
  if (copied != want) return fail(PublicError("The package size does not match the Vorna application catalog"));
  // The catalogue's digest is compared with the one computed over exactly the bytes written to the
  // file.
  if (!constantTimeEqual(digest.hex(), d.package.sha256))
    return fail(PublicError("The package checksum does not match the Vorna application catalog"));
  // finish() comes before keep(), so after a failed flush or close the path still belongs to
  // TempDownload, whose destructor removes the file. After keep(), the caller owns the file and
  // must remove it.
  if (auto st = file->finish(); !st) return fail(st.error());
  return file->keep();
}

// Validates the full detail, package block included, and downloads the package without taking the
// per-ID lock and without an architecture check. The returned path is the caller's to remove.
Result<std::string> Service::FetchPackage(const Context& ctx, const std::string& publicID) {
  if (!client_ || !manager_) return fail(ErrSourceUnavailable());
  auto remote = remoteSourceID(sourceKey_, publicID);
  if (!remote) return fail("invalid Vorna application ID");
  auto d = definition(ctx, *remote);
  if (!d) return fail(d.error());
  if (auto st = validateDefinition(true, *d); !st) return fail(PublicError(st.error().message()));
  return downloadPackage(ctx, *d);
}

Result<InstallResult> Service::Install(const Context& ctx, const std::string& publicID) {
  if (!client_ || !manager_) return fail(ErrSourceUnavailable());
  auto remote = remoteSourceID(sourceKey_, publicID);
  if (!remote) return fail("invalid Vorna application ID");
  // Held until return, so installs of the same remote ID run one at a time and the
  // already-installed check below cannot interleave with another install of that ID.
  auto held = lock(*remote);

  auto d = definition(ctx, *remote);
  if (!d) return fail(d.error());
  if (auto st = validateDefinition(true, *d); !st) return fail(PublicError(st.error().message()));
  // The catalogue's claimed architectures are checked before anything is downloaded; the package's
  // own list is checked again after verification.
  auto [compatible, archMessage] = vra::CheckArchitecture(vra::NormalizeArchitectures(d->architectures), device_);
  if (!compatible) return fail(PublicError(architectureMessage(d->architectures, archMessage)));

  // Any found install is refused. Only kErrNotInstalled lets the install go on; any other lookup
  // error is returned as it is.
  if (auto existing = manager_->Get(d->packageId)) return fail(ErrAppExists());
  else if (!existing.error().is(vra::kErrNotInstalled)) return fail(existing.error());

  auto downloaded = downloadPackage(ctx, *d);
  if (!downloaded) return fail(downloaded.error());
  std::string packagePath = *downloaded;
  // From here on, every return, success included, unlinks the downloaded package.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeDownload{packagePath};

  // Verification uses the manager's own package limits. The verified ID and version must equal the
  // catalogue's, so a detail cannot install a package that names another app or version.
  auto verified = vra::VerifyFile(packagePath, manager_->options().packageLimits);
  if (!verified) return fail(PublicError("VRA package verification failed: " + verified.error().message()));
  if (verified->ID != d->packageId || verified->Version != d->version)
    return fail(PublicError("VRA package metadata does not match the Vorna application catalog"));
  auto [pkgCompatible, pkgMessage] = vra::CheckArchitecture(verified->Architectures, device_);
  if (!pkgCompatible) return fail(PublicError(architectureMessage(verified->Architectures, pkgMessage)));

  // Only packages with the docker runtime get the extra checkCatalogPackage pass, given the
  // package path and its directory.
  if (verified->Runtime == "docker")
    if (auto st = checkCatalogPackage(packagePath, dirName(packagePath)); !st)
      return fail(PublicError(st.error().message()));

  auto installed = manager_->Install(ctx, packagePath, true, {});
  std::string warning;
  vra::State state;
  if (installed) {
    state = *installed;
  } else {
    const Error& e = installed.error();
    // Two manager errors are mapped to their public forms. For any other error, the manager is
    // asked whether an installed state remains.
    if (e.is(vra::kErrAppIDExists)) return fail(ErrAppExists());
    if (e.is(vra::kErrIncompatibleArchitecture)) return fail(PublicError(e.message()));
    // The manager keeps an install whose start failed; anything else it
    // removed again.
    auto left = manager_->Get(d->packageId);
    // If no state, or a state with an empty ID, is left, the install failed outright and the
    // wrapped manager error is returned. Otherwise the kept state is returned as a success that
    // carries kStartFailedWarning.
    if (!left || left->ID.empty()) return fail(e.wrap("install Vorna application"));
    state = *left;
    warning = kStartFailedWarning;
  }
  // Any error text in the state is replaced by kStartFailedWarning before it reaches the result.
  if (!state.LastError.empty()) state.LastError = kStartFailedWarning;
  InstallResult out;
  // Only the App base part of out.App is assigned from the catalogue. The lines after it fill in
  // the manager's state and the public source ID.
  static_cast<App&>(out.App) = appFromDefinition(*d);
  // The manager's name replaces the catalogue name unless it is blank.
  if (!trimSpace(state.Name).empty()) out.App.Name = state.Name;
  out.App.InternalID = state.ID;
  out.App.SourceID = publicSourceID(sourceKey_, d->id);
  out.App.Installed = true;
  out.App.ManagedByStore = true;
  out.App.InstalledState = state;
  out.State = state;
  out.Warning = warning;
  return out;
}

// ---- icons ----

Status Service::downloadIcon(const Context& ctx, const std::string& url, const std::string& target) {
  // The temporary file is made in the target's own directory, so the final rename stays on one
  // file system and replaces an old icon in one step, never leaving a half-written file at target.
  auto file = TempDownload::create(dirName(target), ".icon-", "");
  if (!file) return fail(file.error());
  int64_t copied = 0;
  std::optional<Error> refused;
  auto refuse = [&](std::string message) {
    refused = Error(std::move(message));
    return fail(*refused);
  };
  auto res = client_->sendStreaming(
      ctx.withTimeout(opts_.documentTimeout), request(url, "image/png,image/jpeg,image/webp,image/svg+xml"),
      [&](http::ClientResponse& head) -> Result<http::BodySink> {
        if (head.status != 200)
          return refuse(
              fmt::format("download application icon: unexpected HTTP status {}", downloadStatus(head.status)));
        // A declared length above kMaxIconBytes is refused before the body is read. An unknown or
        // smaller length is checked by counting below.
        if (head.contentLength > kMaxIconBytes) return refuse("application icon is too large");
        return http::BodySink([&](std::string_view chunk) -> Status {
          // This uses the same one-past-the-limit cap as packages. With copied = kMaxIconBytes - 3
          // and a 10-byte chunk, take = 4 and copied ends at kMaxIconBytes + 1.
          size_t take = size_t(std::min<int64_t>(int64_t(chunk.size()), kMaxIconBytes + 1 - copied));
          if (auto st = writeAll(file->fd(), chunk.substr(0, take)); !st) return st;
          copied += int64_t(take);
          if (copied > kMaxIconBytes) return fail(http::stopReading());
          return {};
        });
      });
  if (refused) return fail(*refused);
  if (!res) return fail(res.error().wrap("download application icon"));
  // An empty body is refused here too, so no zero-length file is ever renamed into the icon
  // folder.
  if (copied == 0 || copied > kMaxIconBytes) return fail("invalid application icon size");
  if (auto st = file->finish(); !st) return st;
  std::string tmp = file->keep();
  // keep() already released the path, so the destructor no longer removes the file, and a failed
  // rename must unlink it here.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = sysError(fmt::format("rename {} {}", tmp, target));
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

Result<IconFileResult> Service::IconFile(const Context& ctx, const std::string& publicID) {
  if (!client_ || !manager_) return fail(ErrSourceUnavailable());
  auto remote = remoteSourceID(sourceKey_, publicID);
  // A malformed ID, and below an app without an icon, are reported as not found rather than with a
  // message.
  if (!remote) return fail(notExist());
  auto d = indexDefinition(ctx, *remote);
  if (!d) return fail(d.error());
  if (d->icon.empty()) return fail(notExist());
  auto url = appResourceURL(d->icon);
  if (!url) return fail(PublicError(url.error().message()));

  // The key joins the source key, app ID, version and icon path with NUL bytes. ID "vorna.a" with
  // version "1.0" therefore cannot hash like "vorna.a1" with ".0", and a new version or icon path
  // gives a new file name.
  std::string key;
  if (!sourceKey_.empty()) key = sourceKey_ + '\0';
  key += d->id + '\0' + d->version + '\0' + d->icon;
  std::string ext = iconExtension(d->icon);
  std::string dir = joinPath(joinPath(dataDir_, "vornaapps"), "icons");
  if (auto st = mkdirAll(dir, 0755); !st) return fail(st.error());
  // The file is named by the key's SHA-256 hex plus the lower-cased extension, which
  // validateIconFile then requires to match the bytes.
  std::string path = joinPath(dir, sha256Hex(key) + ext);

  // A cached file is sniffed again on every request; one that no longer passes is removed and
  // fetched anew.
  if (nonEmptyRegularFile(path)) {
    if (auto type = validateIconFile(path, ext)) return IconFileResult{path, *type};
    ::unlink(path.c_str());
  }
  if (auto st = downloadIcon(ctx, *url, path); !st) return fail(st.error());
  // The downloaded file already sits at its final path, so a failed check must unlink it before
  // returning.
  auto type = validateIconFile(path, ext);
  if (!type) {
    ::unlink(path.c_str());
    return fail(type.error());
  }
  // Every new version or icon path is a new file: the folder keeps its newest.
  pruneStoreIcons(dir, path, opts_.iconFolderFiles, opts_.iconFolderBytes);
  return IconFileResult{path, *type};
}

}  // namespace vorna::catalogs::vornaapps
