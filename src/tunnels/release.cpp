/*
 * Finds which release file of a managed tool fits this host and what SHA-256 it must have.
 * resolveRelease fetches the release JSON for a tag or "latest" through fetchURLBytes, which
 * follows redirects itself and attaches the token only on the starting origin; parseRelease turns
 * the body into a GitHubRelease. selectReleaseAsset scans the assets with matchesToolAsset against
 * the host tokens. resolveExpectedSHA then takes the user's digest, the asset's digest, the
 * built-in table or the release's checksum file, in that order, and resolveExpectedSHAForDownload
 * lets a failed lookup pass when the options allow it.
 */
#include "tunnels/release.h"

#include <cctype>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/http_client.h"
#include "http/url.h"

namespace vorna::tunnels {

namespace {

// Hops allowed after the first request: the loop in fetchURLBytes runs hop 0 through 10, so at
// most eleven requests before it gives up.
constexpr int kMaxRedirects = 10;

std::string originOf(const std::string& url) {
  auto u = http::URL::parse(url);
  if (!u) return "";
  return toLower(u->scheme) + "://" + toLower(u->host);
}

// Drops one leading v or V, e.g. "v0.61.0" becomes "0.61.0", because frp archive names carry the
// bare number.
std::string stripV(std::string_view v) {
  std::string s(v);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  return s;
}

// frp archive names use the same four arch tokens, so they pass through unchanged; any other token
// fails, which matchesToolAsset turns into no match.
Result<std::string> frpArchToken(const std::string& arch) {
  if (arch == "386" || arch == "arm" || arch == "amd64" || arch == "arm64") return arch;
  return fail(fmt::format("frp 不支持当前架构: {}", arch));
}

// EasyTier names use other words, e.g. "amd64" becomes "x86_64"; arm64 stays "arm64" only for
// windows and is "aarch64" elsewhere.
Result<std::string> easyTierArchToken(const std::string& os, const std::string& arch) {
  if (arch == "386") return std::string("i686");
  if (arch == "arm") return std::string("armv7");
  if (arch == "amd64") return std::string("x86_64");
  if (arch == "arm64") return std::string(os == "windows" ? "arm64" : "aarch64");
  return fail(fmt::format("EasyTier 不支持当前架构: {}", arch));
}

std::string releaseDownloadURL(const DownloadOptions& opts, const std::string& repo, const std::string& tag,
                               const std::string& name) {
  return fmt::format("{}/{}/releases/download/{}/{}", trimRight(trimSpace(opts.release.downloadBase), "/"), repo,
                     http::pathEscape(tag), http::pathEscape(name));
}

// Requires a parsable object with a non-empty tag_name and logs each failure with its URL before
// returning it, so resolveRelease can fall back without logging the cause again.
Result<GitHubRelease> fetchValidatedReleaseJSON(const Context& ctx, const std::string& path,
                                                const DownloadOptions& opts) {
  std::string url = trimRight(trimSpace(opts.release.apiBase), "/") + path;
  http::Header h;
  h.set("Accept", "application/vnd.github+json");
  auto body = fetchURLBytes(ctx, url, h, opts);
  if (!body) {
    log::printf("[download] release metadata source failed {}: {}", url, body.error().message());
    return fail(body.error());
  }
  auto rel = parseRelease(*body);
  if (!rel) {
    Error e = rel.error().wrap(fmt::format("parse GitHub Release response from {}", url));
    log::printf("[download] release metadata source returned invalid JSON {}: {}", url, rel.error().message());
    return fail(e);
  }
  // An object with no tag_name is rejected here, so every release this returns has tagName set.
  if (rel->tagName.empty()) {
    log::printf("[download] release metadata source returned no version {}", url);
    return fail(fmt::format("GitHub Release response from {} did not contain a version", url));
  }
  return rel;
}

// frpc always uses one fixed checksum file name; for easytier the first asset whose lowercased
// name holds both "sha256" and "checksum" is used, keeping its original case. Any other tool, or
// no such asset, gives "", which resolveExpectedSHA reads as no checksum file.
std::string checksumAssetName(const GitHubRelease& r, const ManagedToolSpec& spec) {
  if (spec.name == "frpc") return "frp_sha256_checksums.txt";
  if (spec.name == "easytier")
    for (const auto& a : r.assets) {
      std::string n = toLower(a.name);
      if (contains(n, "sha256") && contains(n, "checksum")) return a.name;
    }
  return "";
}

}  // namespace

// Fixed to linux whatever the build; the windows branches below apply only when a caller passes
// "windows" itself.
std::string hostOSToken() { return "linux"; }

// Picked at compile time from the compiler's target macros; "unknown" fits no asset pattern, so
// selectReleaseAsset fails and lists what the release offers.
std::string hostArchToken() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// The exact file name for a version, e.g. frpc "v0.61.0" on linux/amd64 gives
// "frp_0.61.0_linux_amd64.tar.gz", while easytier keeps the lowercased version with its v, e.g.
// "easytier-linux-x86_64-v2.1.0.zip". resolveRelease uses it to build a direct URL, and
// matchesToolAsset uses it for cloudflared.
Result<std::string> expectedAssetName(const std::string& os, const std::string& arch, const ManagedToolSpec& spec) {
  std::string name = toLower(spec.name);
  if (name == "frpc") {
    auto a = frpArchToken(arch);
    if (!a) return fail(a.error());
    return fmt::format("frp_{}_{}_{}{}", stripV(toLower(spec.version)), os, *a,
                       os == "windows" ? ".zip" : ".tar.gz");
  }
  if (name == "easytier") {
    auto a = easyTierArchToken(os, arch);
    if (!a) return fail(a.error());
    return fmt::format("easytier-{}-{}-{}.zip", os, *a, toLower(spec.version));
  }
  if (name == "cloudflared") {
    if (os == "windows" && (arch == "amd64" || arch == "386")) return fmt::format("cloudflared-windows-{}.exe", arch);
    if (os == "linux" && (arch == "amd64" || arch == "386" || arch == "arm" || arch == "arm64"))
      return "cloudflared-linux-" + arch;
    return fail(fmt::format("Cloudflare Tunnel 不支持当前平台: {}/{}", os, arch));
  }
  return fail(fmt::format("不支持的下载工具: {}", spec.name));
}

// Case-insensitive and space-trimmed, and looser than expectedAssetName for two tools: frpc
// accepts either archive suffix after the versioned prefix, and easytier needs the os/arch prefix
// and a name ending in version plus ".zip". A cloudflared name must equal the expected name
// exactly.
bool matchesToolAsset(const std::string& assetIn, const ManagedToolSpec& spec, const std::string& os,
                      const std::string& arch) {
  std::string asset = toLower(trimSpace(assetIn));
  std::string name = toLower(spec.name);
  if (name == "frpc") {
    auto a = frpArchToken(arch);
    if (!a) return false;
    std::string prefix = fmt::format("frp_{}_{}_{}", stripV(toLower(spec.version)), os, *a);
    return hasPrefix(asset, prefix) && (hasSuffix(asset, ".tar.gz") || hasSuffix(asset, ".zip"));
  }
  if (name == "easytier") {
    auto a = easyTierArchToken(os, arch);
    if (!a) return false;
    return hasPrefix(asset, fmt::format("easytier-{}-{}-", os, *a)) && hasSuffix(asset, toLower(spec.version) + ".zip");
  }
  if (name == "cloudflared") {
    auto want = expectedAssetName(os, arch, spec);
    return want && asset == toLower(*want);
  }
  return false;
}

// The first match in release order wins; on failure the message lists every asset name, so the log
// shows what the release did offer.
Result<GitHubAsset> selectReleaseAsset(const GitHubRelease& r, const ManagedToolSpec& spec) {
  std::string os = hostOSToken(), arch = hostArchToken();
  std::vector<std::string> names;
  for (const auto& a : r.assets) {
    if (matchesToolAsset(a.name, spec, os, arch)) return a;
    names.push_back(a.name);
  }
  return fail(fmt::format("未找到 {} 的 {}/{} 资源，可用资源: {}", spec.name, os, arch, join(names, ", ")));
}

// Parses with a nesting bound of 64. A missing or null "assets" means no assets, but a non-array
// list, a non-object element or a failed read of name, URL or digest fails the whole document. An
// absent, non-integer or negative size becomes 0.
Result<GitHubRelease> parseRelease(const std::string& body) {
  auto j = parseJSONBounded(body, 64);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("release document is not an object");
  GitHubRelease r;
  if (auto st = readString(*j, "tag_name", r.tagName); !st) return fail(st.error());
  const Json* assets = findMember(*j, "assets");
  if (assets && !assets->is_null()) {
    if (!assets->is_array()) return fail("assets is not a list");
    for (const auto& a : *assets) {
      if (!a.is_object()) return fail("asset is not an object");
      GitHubAsset x;
      for (auto [key, field] : {std::pair{"name", &x.name}, {"browser_download_url", &x.browserDownloadURL},
                                {"digest", &x.digest}})
        if (auto st = readString(a, key, *field); !st) return fail(st.error());
      if (const Json* s = findMember(a, "size"); s && s->is_number_integer()) x.size = s->get<int64_t>();
      if (x.size < 0) x.size = 0;
      r.assets.push_back(std::move(x));
    }
  }
  return r;
}

// Clones the shared client with redirects off and the body capped one byte past the limit with
// truncation, so an oversize body shows up as truncated or too long instead of being read whole.
// Redirects are followed here by hand so each hop can decide whether the token goes along.
Result<std::string> fetchURLBytes(const Context& ctx, const std::string& url, const http::Header& extra,
                                  const DownloadOptions& opts) {
  if (trimSpace(url).empty()) return fail("没有可用的 GitHub API 地址");
  auto base = core::newHTTPClient(std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout));
  http::ClientOptions co = base.options();
  co.followRedirects = false;
  co.maxBodyBytes = kMaxReleaseDocument + 1;
  co.truncateBody = true;
  http::Client client(base.transport(), co);
  // The origin is fixed once from the starting URL; a hop to another host never gets the token,
  // and a hop back to the starting origin gets it again.
  const std::string origin = originOf(url);
  std::string current = trimSpace(url);
  for (int hop = 0; hop <= kMaxRedirects; hop++) {
    http::ClientRequest req;
    req.url = current;
    // Only the first value of each extra header is copied, and User-Agent is set afterwards, so an
    // extra User-Agent is replaced.
    for (const auto& e : extra)
      if (!e.values.empty()) req.headers.set(e.name, e.values.front());
    req.headers.set("User-Agent", "Vorna");
    std::string token = trimSpace(opts.gitHubToken);
    if (!token.empty() && !origin.empty() && originOf(current) == origin)
      req.headers.set("Authorization", "Bearer " + token);
    auto resp = client.send(ctx, req);
    if (!resp) return fail(resp.error());
    // A relative Location resolves against the current URL and the fragment is dropped; a
    // non-http(s) target fails. A 3xx without Location falls through and fails below as "HTTP
    // 3xx".
    if (resp->status >= 300 && resp->status <= 399 && resp->headers.has("Location")) {
      auto from = http::URL::parse(current);
      auto to = http::URL::parse(resp->headers.get("Location"));
      if (!from || !to) return fail("invalid redirect from " + current);
      http::URL next = from->resolveReference(*to);
      next.fragment.clear();
      if (next.scheme != "http" && next.scheme != "https") return fail("invalid redirect from " + current);
      current = next.string();
      continue;
    }
    // Any other final status fails with only its code, e.g. "HTTP 404", which callers handle like
    // any other failure.
    if (resp->status < 200 || resp->status > 299) return fail(fmt::format("HTTP {}", resp->status));
    if (resp->truncated || int64_t(resp->body.size()) > kMaxReleaseDocument) return fail("GitHub Release 响应过大");
    return std::move(resp->body);
  }
  // Reached only when all eleven requests were redirected.
  return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
}

// Only the exact text "latest" uses the latest endpoint, and it has no fallback. For a tag, a
// failed API lookup yields a release holding the tag and one asset whose URL is built from the
// download base, with an empty digest and size 0, so its digest must come from elsewhere. If no
// name can be built for this platform, the API error is returned.
Result<GitHubRelease> resolveRelease(const Context& ctx, const ManagedToolSpec& spec, const DownloadOptions& opts) {
  if (spec.version == "latest")
    return fetchValidatedReleaseJSON(ctx, fmt::format("/repos/{}/releases/latest", spec.repo), opts);
  auto rel = fetchValidatedReleaseJSON(
      ctx, fmt::format("/repos/{}/releases/tags/{}", spec.repo, http::pathEscape(spec.version)), opts);
  if (rel) return rel;
  log::printf("[{}] 读取 GitHub Release 失败，尝试直接下载固定版本: {}", spec.name, rel.error().message());
  auto name = expectedAssetName(hostOSToken(), hostArchToken(), spec);
  if (!name) return fail(rel.error());
  GitHubRelease r;
  r.tagName = spec.version;
  r.assets.push_back({*name, releaseDownloadURL(opts, spec.repo, spec.version, *name), "", 0});
  return r;
}

// Gives 64 lowercase hex characters, or "" for any other trimmed length or any non-hex character;
// "" means no digest throughout this code.
std::string normalizeSHA256(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.size() != 64) return {};
  std::string out(64, '0');
  for (size_t i = 0; i < 64; i++) {
    auto c = static_cast<unsigned char>(t[i]);
    if (!std::isxdigit(c)) return {};
    out[i] = char(std::tolower(c));
  }
  return out;
}

// Takes "sha256:<hex>" in any case or bare hex; a prefix such as "sha512:" leaves a string that
// fails the length check and gives "".
std::string digestSHA256(std::string_view assetDigest) {
  std::string s = toLower(trimSpace(assetDigest));
  if (!hasPrefix(s, "sha256:")) return normalizeSHA256(s);
  return normalizeSHA256(s.substr(7));
}

// Only cloudflared at one pinned version (a leading lowercase v ignored) is looked up, by
// lowercased asset name, in the options' table; any other tool or version gives "".
std::string builtinReleaseSHA256(const std::string& asset, const ManagedToolSpec& spec, const DownloadOptions& opts) {
  if (!equalFold(trimSpace(spec.name), "cloudflared")) return "";
  std::string v = trimSpace(spec.version);
  if (hasPrefix(v, "v")) v.erase(0, 1);
  if (v != "2026.10.0") return "";
  auto it = opts.release.builtinDigests.find(toLower(trimSpace(asset)));
  return it == opts.release.builtinDigests.end() ? "" : normalizeSHA256(it->second);
}

// Reads sha256sum-style lines, taking the first two whitespace-separated fields as digest and
// name. A leading "*" and "./" are dropped and base names are compared case-insensitively, so "<64
// hex>  *./frp_0.61.0_linux_amd64.tar.gz" fits asset "frp_0.61.0_linux_amd64.tar.gz". A trailing
// \r counts as whitespace, so CRLF files work. Lines with a bad digest or one field are skipped,
// and the first fitting line wins.
std::string checksumFromText(std::string_view text, const std::string& asset) {
  std::string want = baseName(asset);
  for (const auto& line : split(text, "\n")) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    std::string digest = normalizeSHA256(fields[0]);
    if (digest.empty()) continue;
    std::string name = fields[1];
    if (hasPrefix(name, "*")) name.erase(0, 1);
    if (hasPrefix(name, "./")) name.erase(0, 2);
    if (equalFold(baseName(name), want)) return digest;
  }
  return "";
}

Result<std::string> resolveExpectedSHA(const Context& ctx, const GitHubRelease& r, const ManagedToolSpec& spec,
                                       const GitHubAsset& asset, const DownloadOptions& opts) {
  // A user digest is checked strictly: a malformed one fails instead of falling through to the
  // other sources.
  if (!trimSpace(spec.sha256).empty()) {
    std::string s = normalizeSHA256(spec.sha256);
    if (s.empty()) return fail("invalid SHA-256");
    return s;
  }
  if (auto d = digestSHA256(asset.digest); !d.empty()) return d;
  if (auto d = builtinReleaseSHA256(asset.name, spec, opts); !d.empty()) return d;
  std::string file = checksumAssetName(r, spec);
  // No known checksum file succeeds with "", so callers must treat an empty digest as an
  // unverified download.
  if (file.empty()) return std::string();
  std::string url;
  // No break: if several assets fit the name, the last one's URL is used; with none, the direct
  // URL is built from the release tag.
  for (const auto& a : r.assets)
    if (equalFold(a.name, file)) url = a.browserDownloadURL;
  if (trimSpace(url).empty()) url = releaseDownloadURL(opts, spec.repo, r.tagName, file);
  auto body = fetchURLBytes(ctx, url, {}, opts);
  if (!body) return fail(body.error().wrap(fmt::format("下载 {} 校验文件失败", spec.name)));
  std::string d = checksumFromText(*body, asset.name);
  if (d.empty()) return fail(fmt::format("{} 校验文件中未找到 {}", spec.name, asset.name));
  return d;
}

// A success from resolveExpectedSHA, even an empty one, passes straight through. A failure is kept
// when the user gave a digest or when neither allowUnverified nor
// allowChecksumFallbackAfterExtract is set; otherwise it is logged and the download goes on with
// "".
Result<std::string> resolveExpectedSHAForDownload(const Context& ctx, const GitHubRelease& r,
                                                  const ManagedToolSpec& spec, const GitHubAsset& asset,
                                                  const DownloadOptions& opts) {
  auto d = resolveExpectedSHA(ctx, r, spec, asset, opts);
  if (d) return d;
  if (!trimSpace(spec.sha256).empty() || (!opts.allowUnverified && !opts.allowChecksumFallbackAfterExtract))
    return fail(d.error());
  log::printf("[{}] checksum resolution unavailable, continuing without verification: {}", spec.name,
              d.error().message());
  return std::string();
}

}  // namespace vorna::tunnels
