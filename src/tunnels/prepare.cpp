/*
 * Readies a managed tunnel tool for running. prepareManagedTool first settles the configuration,
 * either downloaded into the data directory's cache or taken from a local path, then made absolute
 * and hashed. It then hands the updated spec to prepareToolBinary to find an executable.
 * prepareToolBinary prefers a user-given binary, then a cached one whose recorded version matches,
 * and otherwise resolves a release, picks an asset, obtains the expected SHA-256 and tries ranked
 * addresses in turn. Each download goes into its own work folder, is unpacked unless the tool is
 * cloudflared, is checked, and is then installed into the per-tool cache.
 */
#include "tunnels/prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/file_replace.h"
#include "http/client.h"
#include "http/url.h"
#include "tunnels/records.h"
#include "tunnels/sidecar.h"
#include "tunnels/sources.h"
#include "tunnels/tool_install.h"

namespace vorna::tunnels {

namespace {

// A configuration file is text; nothing legitimate comes near this.
constexpr int64_t kMaxConfigDownload = int64_t(8) << 20;

// Removes a work folder on every way out.
struct WorkDirGuard {
  std::string path;
  ~WorkDirGuard() {
    // An empty path means no folder was made, so there is nothing to remove.
    if (path.empty()) return;
    std::error_code ec;
    // The error_code overload is used so that a failed removal is ignored and never thrown out of
    // a destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// The asset's file name as a plain name inside the work folder.
std::string assetFileName(const GitHubAsset& asset) {
  // Only the last component of the trimmed asset name is kept, so the downloaded file lands
  // directly inside the work folder.
  std::string name = baseName(trimSpace(asset.name));
  // These results would name the folder itself, its parent or the root, so a fixed name is used
  // instead.
  if (name.empty() || name == "." || name == ".." || name == "/") return "download";
  return name;
}

// Compares versions with surrounding space and one leading 'v' ignored, so "v0.71.0" and "0.71.0"
// both give the key "0.71.0".
std::string versionKey(std::string_view v) {
  std::string s = trimSpace(v);
  if (hasPrefix(s, "v")) s.erase(0, 1);
  return s;
}

}  // namespace

// Keyed by tool name only, so every instance of a tool shares one executable cache.
std::string toolCacheDir(const std::string& dataDir, const ManagedToolSpec& spec) {
  return joinPath(dataDir, safePathComponent(spec.name));
}

// Unlike the tool cache, the config is kept per runtime key, falling back to the tool name when
// the key is blank; runtime key "frpc-b" gives D/frpc-b/config.toml.
std::string configCachePath(const std::string& dataDir, const ManagedToolSpec& spec) {
  std::string key = trimSpace(spec.runtimeKey);
  return joinPath(joinPath(dataDir, safePathComponent(key.empty() ? spec.name : key)), "config.toml");
}

// True when the URL's hostname equals one of opts.release.hosts, ignoring case and the entry's
// surrounding space; unparsable URLs and blank entries never match, and ports and paths are not
// compared.
bool isGitHubURL(const std::string& url, const DownloadOptions& opts) {
  auto u = http::URL::parse(trimSpace(url));
  if (!u) return false;
  std::string host = toLower(u->hostname());
  for (const auto& h : opts.release.hosts)
    if (!h.empty() && host == toLower(trimSpace(h))) return true;
  return false;
}

Status downloadConfigURL(const Context& ctx, const std::string& url, const std::string& target,
                         const DownloadOptions& opts) {
  // The folder is created first because the temporary file is written beside the target before it
  // replaces it.
  std::string dir = dirName(target);
  if (auto st = mkdirAll(dir, 0755); !st) return st;
  if (hasPrefix(toLower(trimSpace(url)), "http://"))
    log::printf("[download] configuration {} is fetched over plain http; anyone on the path can change it",
                http::redactURL(url));
  // A random suffix keeps concurrent fetches into the same folder from sharing one temporary file.
  auto rnd = randomHex(6);
  if (!rnd) return fail(rnd.error());
  std::string tmp = joinPath(dir, ".config-" + *rnd);
  FileDownload d;
  d.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  // Caps the body at 8 << 20 = 8388608 bytes.
  d.maxBytes = kMaxConfigDownload;
  if (auto st = downloadToFile(ctx, trimSpace(url), tmp, d); !st) return st;
  // The target changes only after a complete download, so a failed fetch leaves any earlier config
  // in place, which prepareToolConfig falls back on.
  if (auto st = core::replaceFile(tmp, target); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return {};
}

// Builds D/<tool>/<executable name> and requires it to pass ensureExecutable and
// validateExecutableFile; prepareToolBinary treats any error here as no cache. An unknown tool
// gives an empty executable name and fails at once.
Result<std::string> cachedToolExecutable(const std::string& dataDir, const ManagedToolSpec& spec) {
  std::string name = tunnelExecutableName(spec.name);
  if (name.empty()) return fail(fmt::format("不支持的下载工具: {}", spec.name));
  std::string path = joinPath(toolCacheDir(dataDir, spec), name);
  if (auto st = ensureExecutable(path); !st) return fail(st.error());
  if (auto st = validateExecutableFile(path); !st)
    return fail(st.error().wrap(fmt::format("{} cached binary is not executable", spec.name)));
  return path;
}

Result<std::string> downloadAndInstallTool(const Context& ctx, const std::string& dataDir, const std::string& url,
                                           const std::string& expectedSHA, const ManagedToolSpec& spec,
                                           const GitHubAsset& asset, const DownloadOptions& opts) {
  // Each attempt gets its own work folder under dataDir, and the guard removes it with everything
  // downloaded or extracted, on success and on failure alike.
  auto work = makeWorkDir(dataDir, ".download-");
  if (!work) return fail(work.error());
  WorkDirGuard guard{*work};
  std::string file = joinPath(*work, assetFileName(asset));
  FileDownload d;
  // The asset's digest and size are handed to downloadToFile to check; an empty digest is only
  // possible when the caller allowed unverified downloads.
  d.expectedSHA256 = expectedSHA;
  d.expectedSize = asset.size;
  d.maxBytes = kDefaultToolDownloadCap;
  d.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  if (auto st = downloadToFile(ctx, url, file, d); !st) return fail(st.error());
  std::string exe = file;
  // The cloudflared download is used as the executable itself; every other tool comes as an
  // archive that is unpacked into work/extract and searched for one of spec.executableNames.
  if (spec.name != "cloudflared") {
    std::string extract = joinPath(*work, "extract");
    if (auto st = extractArchive(file, extract); !st) return fail(st.error().wrap("解压失败"));
    auto found = findExecutableInDir(extract, spec.executableNames);
    if (!found) return fail(found.error());
    if (auto st = ensureExecutable(*found); !st) return fail(st.error());
    exe = *found;
  }
  if (auto st = validateExecutableFile(exe); !st)
    return fail(st.error().wrap(fmt::format("{} 下载内容不是可执行文件", spec.name)));
  // Installs under the name from tunnelExecutableName so that cachedToolExecutable finds it later;
  // this runs before the guard deletes the work folder.
  return installToolExecutableAs(exe, toolCacheDir(dataDir, spec), tunnelExecutableName(spec.name));
}

Result<std::string> downloadToolFromCandidates(const Context& ctx, const std::string& dataDir,
                                               const std::vector<std::string>& urls, const std::string& expectedSHA,
                                               const ManagedToolSpec& spec, const GitHubAsset& asset,
                                               const DownloadOptions& opts) {
  // Keeps the latest failure so that the caller sees why the last address that was tried failed.
  std::optional<Error> last;
  for (const auto& url : urls) {
    if (trimSpace(url).empty()) continue;
    // Each attempt is timed and, unless the context is done, recorded in the process-wide source
    // health tracker, so a cancelled attempt does not count against the address.
    auto start = SourceClock::now();
    auto got = downloadAndInstallTool(ctx, dataDir, url, expectedSHA, spec, asset, opts);
    if (!ctx.done())
      SourceHealthTracker::process().recordDownload(
          url, SourceClock::now() - start, got ? std::nullopt : std::optional<Error>(got.error()), SourceClock::now());
    if (got) return got;
    log::printf("[{}] 下载源失败 {}: {}", spec.name, http::redactURL(url), got.error().message());
    last = got.error();
    // After cancellation no further addresses are tried.
    if (ctx.done()) break;
  }
  if (last) return fail(*last);
  // Reached only when the list is empty or every entry is blank.
  return fail("没有可用的下载地址");
}

Result<ManagedToolSpec> prepareToolConfig(const Context& ctx, const std::string& dataDir,
                                          const ManagedToolSpec& specIn, const DownloadOptions& opts) {
  // Works on a copy and returns it with configPath made absolute and configSHA256 set.
  ManagedToolSpec spec = specIn;
  if (!spec.configURL.empty()) {
    std::string target = configCachePath(dataDir, spec);
    // When the download fails, an existing regular file at the cache path is used instead, so a
    // tunnel can still start with its last fetched config; without one the error is returned.
    if (auto st = downloadConfigURL(ctx, spec.configURL, target, opts); !st) {
      struct stat sb{};
      if (::stat(target.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
        log::printf("[{}] config URL download failed, using cached file {}: {}", spec.name, target,
                    st.error().message());
      else
        return fail(st.error().wrap(fmt::format("download {} config", spec.name)));
    }
    auto abs = absPath(target);
    if (!abs) return fail(abs.error().wrap(fmt::format("resolve cached {} config path", spec.name)));
    auto sha = sidecarFileSHA256(*abs);
    if (!sha) return fail(sha.error().wrap(fmt::format("hash cached {} config", spec.name)));
    spec.configPath = *abs;
    spec.configSHA256 = *sha;
    return spec;
  }
  // With no configURL, a local path is required; it must exist and must not be a directory.
  std::string cfg = trimSpace(spec.configPath);
  if (cfg.empty()) return fail(fmt::format("{} config path is empty", spec.name));
  auto abs = absPath(cfg);
  if (!abs) return fail(abs.error().wrap(fmt::format("resolve {} config path", spec.name)));
  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0)
    return fail(sysError("stat " + *abs).wrap(fmt::format("{} config file unavailable", spec.name)));
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("{} config path is a directory: {}", spec.name, *abs));
  auto sha = sidecarFileSHA256(*abs);
  if (!sha) return fail(sha.error().wrap(fmt::format("hash {} config", spec.name)));
  spec.configPath = *abs;
  spec.configSHA256 = *sha;
  return spec;
}

Result<std::string> prepareToolBinary(const Context& ctx, const std::string& dataDir, const ManagedToolSpec& specIn,
                                      const DownloadOptions& opts) {
  ManagedToolSpec spec = specIn;
  // A user-given binary path wins: it is only made absolute and checked as executable, with no
  // version, digest or download step.
  if (!spec.binaryPath.empty()) {
    auto bin = absPath(spec.binaryPath);
    if (!bin) return fail(bin.error().wrap(fmt::format("解析 {} 二进制路径失败", spec.name)));
    if (auto e = ensureExecutable(*bin); !e) return fail(e.error());
    return *bin;
  }
  // An empty configPath means prepareToolConfig has not run, so the tool is refused here.
  if (spec.configPath.empty()) return fail(fmt::format("{} 未配置配置文件", spec.name));
  std::optional<GitHubRelease> release;
  // "latest" is resolved before the cache check so that the cached version is compared with a
  // concrete tag; the release is kept so that it is not resolved twice below.
  if (spec.version == "latest") {
    auto r = resolveRelease(ctx, spec, opts);
    if (!r) return fail(r.error());
    release = std::move(*r);
    spec.version = release->tagName;
  }
  // "always" skips the cache entirely, and "never" accepts any cached executable whatever its
  // version.
  if (spec.downloadMode != "always") {
    auto cached = cachedToolExecutable(dataDir, spec);
    if (cached) {
      // A recorded "v2.6.4" matches a wanted "2.6.4" through versionKey, so the cache is used;
      // "2.6.3" against "2.6.4" logs and downloads.
      std::string have = installedToolVersion(*cached);
      // An executable without a version record was put there by hand or by
      // an older layout: it is used as it is.
      if (spec.downloadMode == "never" || have.empty() || versionKey(have) == versionKey(spec.version))
        return *cached;
      log::printf("[{}] cached kernel is {}, {} is wanted; downloading", spec.name, have, spec.version);
    }
  }
  // Reaching this point in never mode means no usable cached executable was found.
  if (spec.downloadMode == "never") return fail(fmt::format("{} 未找到本地缓存，且下载模式为 never", spec.name));
  if (!release) {
    auto r = resolveRelease(ctx, spec, opts);
    if (!r) return fail(r.error());
    release = std::move(*r);
    spec.version = release->tagName;
  }
  auto asset = selectReleaseAsset(*release, spec);
  if (!asset) return fail(asset.error());
  auto sha = resolveExpectedSHAForDownload(ctx, *release, spec, *asset, opts);
  if (!sha) return fail(sha.error());
  // An empty digest means none could be obtained; the download then goes ahead only with
  // opts.allowUnverified.
  if (sha->empty() && !opts.allowUnverified)
    return fail(fmt::format(
        "{} 未获取到 SHA-256 校验值，已拒绝执行；如确认来源可信可显式使用 -allow-unverified-download", spec.name));
  // Produces the candidate order tried below, starting from the asset's browser download URL.
  auto urls = rankDownloadURLs(ctx, asset->browserDownloadURL, opts);
  if (!urls) return fail(urls.error().wrap(fmt::format("探测 {} 下载地址失败", spec.name)));
  auto installed = downloadToolFromCandidates(ctx, dataDir, *urls, *sha, spec, *asset, opts);
  if (!installed) return fail(installed.error());
  // A failed record only logs: the executable is installed and usable, but with no recorded
  // version it will later be accepted as it is.
  if (auto st = recordInstalledToolVersion(*installed, release->tagName); !st)
    log::printf("[{}] recording the installed version failed: {}", spec.name, st.error().message());
  return installed;
}

Result<std::pair<ManagedToolSpec, std::string>> prepareManagedTool(const Context& ctx, const std::string& dataDir,
                                                                   const ManagedToolSpec& spec,
                                                                   const DownloadOptions& opts) {
  // The config comes first because prepareToolBinary needs the configPath that prepareToolConfig
  // fills in.
  auto prepared = prepareToolConfig(ctx, dataDir, spec, opts);
  if (!prepared) return fail(prepared.error());
  auto exe = prepareToolBinary(ctx, dataDir, *prepared, opts);
  if (!exe) return fail(exe.error());
  return std::pair{std::move(*prepared), std::move(*exe)};
}

}  // namespace vorna::tunnels
