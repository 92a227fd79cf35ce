/*
 * Builds the description of each managed tool and the download options from raw start-up settings.
 * buildManagedToolSpecs looks at the three settings in a fixed order. Each non-blank config for
 * one of the two config-driven tools goes through buildToolSpec, which takes the repository and
 * executable names from toolRepo and toolExecutableNames and checks the config as either a URL or
 * an existing local path. The token-driven tool needs no config, so its spec is filled in
 * directly. parseDownloadOptions trims the accelerator list and the token, and every other option
 * keeps its struct default.
 */
#include "tunnels/tool_specs.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/strings.h"
#include "http/url.h"

namespace vorna::tunnels {

namespace {

// The frp project's repository on the code-hosting service.
constexpr const char* kFRPRepo = "fatedier/frp";

// The pinned version is chosen by comparing to "frpc" alone, so every other name gets the second
// version string. Callers pass only the two config-driven tools. The config is trimmed first. It
// is then taken either as an HTTP(S) URL, leaving configPath empty, or as a filesystem path,
// leaving configURL empty.
Result<ManagedToolSpec> buildToolSpec(const std::string& name, const std::string& config) {
  ManagedToolSpec s;
  s.name = name;
  s.repo = toolRepo(name);
  s.version = name == "frpc" ? "v0.71.0" : "v2.6.4";
  s.downloadMode = "auto";
  s.executableNames = toolExecutableNames(name);
  std::string value = trimSpace(config);
  if (isHTTPConfigURL(value)) {
    auto u = parseHTTPConfigURL(value);
    if (!u) return fail(u.error().wrap(fmt::format("invalid {} config URL", name)));
    s.configURL = *u;
    return s;
  }
  // A relative path is made absolute here, so the stored configPath is the same whatever the later
  // working directory is.
  auto abs = absPath(value);
  if (!abs) return fail(abs.error().wrap(fmt::format("resolve {} config path", name)));
  struct stat st{};
  // stat follows symbolic links, so a link to an existing file is accepted. A dangling link fails
  // here, wrapped as "<name> config file unavailable".
  if (::stat(abs->c_str(), &st) != 0)
    return fail(sysError(fmt::format("stat {}", *abs)).wrap(fmt::format("{} config file unavailable", name)));
  // Only folders are rejected. Any other existing file type is stored as the config path.
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("{} config path is a directory: {}", name, *abs));
  s.configPath = *abs;
  return s;
}

}  // namespace

// Matches only exact, already-trimmed service names. "FRPC" or " frpc" give "", and the update
// code treats that as an unknown service.
std::string toolRepo(std::string_view service) {
  if (service == "frpc") return kFRPRepo;
  if (service == "easytier") return "EasyTier/EasyTier";
  if (service == "cloudflared") return "cloudflare/cloudflared";
  return "";
}

// Each wait is multiplied and truncated, with a floor of 1 ms so none becomes zero. For scale
// 0.001: retryWait 250 ms gives 0.25, which is raised to 1 ms; failureWindow 120000 ms gives 120
// ms; healthCheck 20000 ms gives 20 ms, which is then raised to 2000 ms. A NaN scale fails the
// negated range test, so it returns the defaults unchanged.
DownloadTimings DownloadTimings::scaled(double scale) {
  DownloadTimings t;
  if (!(scale > 0 && scale <= 1)) return t;
  for (auto* d : {&t.probeTimeout, &t.failureWindow, &t.successWindow, &t.probeWindow, &t.retryWait, &t.rateGrace,
                  &t.rateInterval, &t.healthCheck, &t.staleUpdateAge})
    *d = std::chrono::milliseconds(std::max<int64_t>(1, int64_t(double(d->count()) * scale)));
  // A restarted tool needs real time to come up, whatever the scale.
  t.healthCheck = std::max(t.healthCheck, std::chrono::milliseconds(2000));
  return t;
}

// Each tool lists both its plain name and its ".exe" name, so an archive built for either naming
// can be searched with one list.
std::vector<std::string> toolExecutableNames(std::string_view service) {
  if (service == "frpc") return {"frpc", "frpc.exe"};
  if (service == "easytier") return {"easytier-core", "easytier-core.exe"};
  if (service == "cloudflared") return {"cloudflared", "cloudflared.exe"};
  return {};
}

bool isHTTPConfigURL(std::string_view text) {
  std::string t = toLower(trimSpace(text));
  return hasPrefix(t, "http://") || hasPrefix(t, "https://");
}

Result<std::string> parseHTTPConfigURL(std::string_view text) {
  auto u = http::URL::parse(trimSpace(text));
  if (!u) return fail(u.error());
  if (u->host.empty()) return fail("URL host is empty");
  return u->string();
}

// Tools are built in the order frpc, easytier, cloudflared, and blank settings are skipped. The
// first invalid config returns its error, and the specs already built are discarded.
Result<std::vector<ManagedToolSpec>> buildManagedToolSpecs(const std::string& frpcConfig,
                                                           const std::string& easytierConfig,
                                                           const std::string& cloudflareToken) {
  std::vector<ManagedToolSpec> out;
  if (!trimSpace(frpcConfig).empty()) {
    auto s = buildToolSpec("frpc", frpcConfig);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  if (!trimSpace(easytierConfig).empty()) {
    auto s = buildToolSpec("easytier", easytierConfig);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  // Only the trimmed token is stored. The version is pinned, and no config path or URL is set for
  // this tool.
  if (std::string token = trimSpace(cloudflareToken); !token.empty()) {
    ManagedToolSpec s;
    s.name = "cloudflared";
    s.repo = toolRepo("cloudflared");
    s.version = "2026.10.0";
    s.downloadMode = "auto";
    s.cloudflareToken = token;
    s.executableNames = toolExecutableNames("cloudflared");
    out.push_back(std::move(s));
  }
  return out;
}

// Blank pieces are dropped after trimming, so " , ," gives no accelerators and "a, ,b" gives
// ["a","b"]. A token made only of spaces becomes "".
DownloadOptions parseDownloadOptions(const std::string& accelerators, const std::string& token,
                                     std::chrono::seconds timeout, bool allowUnverified) {
  DownloadOptions o;
  if (!trimSpace(accelerators).empty()) {
    for (const auto& piece : split(accelerators, ",")) {
      std::string p = trimSpace(piece);
      if (!p.empty()) o.accelerators.push_back(p);
    }
  }
  o.timeout = timeout;
  o.gitHubToken = trimSpace(token);
  o.allowUnverified = allowUnverified;
  return o;
}

}  // namespace vorna::tunnels
