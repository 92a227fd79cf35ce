/*
 * Validates cloudflared settings, stores them as an owner-only JSON file and reads them back.
 * normalizeCloudflareConfigValue is the one gate: the reader sends every field it loads back
 * through it, so a file edited by hand is checked again on each read. writeCloudflareConfig writes
 * only the non-empty fields through writeTunnelConfigFile and returns the SHA-256 of the file it
 * wrote.
 */
#include "tunnels/cloudflare_config.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/url.h"
#include "tunnels/records.h"
#include "tunnels/sidecar.h"

namespace vorna::tunnels {

// Starts from an empty config and fills only the fields the chosen mode needs. For example, mode "
// Named ", authMode "" and token " abc " give mode "named", authMode "token" and token "abc", with
// tunnelID, credentialsPath and url left empty.
Result<CloudflareTunnelConfig> normalizeCloudflareConfigValue(std::string mode, std::string authMode,
                                                              std::string token, std::string tunnelID,
                                                              std::string credentialsPath, std::string url) {
  CloudflareTunnelConfig c;
  c.mode = toLower(trimSpace(mode));
  if (c.mode.empty()) c.mode = "named";
  if (c.mode != "named" && c.mode != "quick") return fail(invalidInput("Cloudflare tunnel mode must be named or quick"));
  if (c.mode == "named") {
    c.authMode = toLower(trimSpace(authMode));
    if (c.authMode.empty()) c.authMode = "token";
    if (c.authMode != "token" && c.authMode != "credentials")
      return fail(invalidInput("Cloudflare authentication mode must be token or credentials"));
    if (c.authMode == "token") {
      c.token = trimSpace(token);
      if (c.token.empty()) return fail(invalidInput("Cloudflare tunnel token is required"));
      // Returns before the tunnel ID, credentials path or URL are read, so values given for other
      // modes are dropped, not rejected.
      return c;
    }
    c.tunnelID = trimSpace(tunnelID);
    if (c.tunnelID.empty()) return fail(invalidInput("Cloudflare tunnel ID is required"));
    std::string p = trimSpace(credentialsPath);
    if (p.empty()) return fail(invalidInput("Cloudflare credentials file is required"));
    // The stored path is made absolute because the guard starts the tool from the binary's
    // directory, where a relative path would point somewhere else.
    auto abs = absPath(p);
    if (!abs) return fail(abs.error());
    struct stat st{};
    if (::stat(abs->c_str(), &st) != 0) {
      Error e = sysError("stat " + *abs);
      // The error keeps the errno from stat, such as a missing file, but is still typed as a
      // validation failure.
      return fail(Error("Cloudflare credentials file is unavailable: " + e.message(), kErrInvalid, e.sysErrno()));
    }
    // The path must exist (checked by stat above) and must not be a directory. Other file types
    // pass.
    if (S_ISDIR(st.st_mode)) return fail(invalidInput("Cloudflare credentials path is a directory"));
    c.credentialsPath = *abs;
    return c;
  }
  std::string u = trimSpace(url);
  if (u.empty()) return fail(invalidInput("Cloudflare quick tunnel URL is required"));
  auto parsed = http::URL::parse(u);
  // Input that does not parse, or parses with an empty host, is rejected before the scheme check.
  if (!parsed || parsed->host.empty()) return fail(invalidInput("Cloudflare quick tunnel URL is invalid"));
  std::string scheme = toLower(parsed->scheme);
  if (scheme != "http" && scheme != "https")
    return fail(invalidInput("Cloudflare quick tunnel URL must use http or https"));
  // Stores the parsed URL in re-serialized form, not the trimmed input.
  c.url = parsed->string();
  return c;
}

Status writeTunnelConfigFile(const std::string& path, std::string_view data) {
  AtomicWriteOptions o;
  o.mode = 0600;
  return writeFileAtomic(path, data, o);
}

Result<std::string> writeCloudflareConfig(const std::string& path, const CloudflareTunnelConfig& c) {
  Json j = Json::object();
  j["mode"] = c.mode;
  if (!c.authMode.empty()) j["auth_mode"] = c.authMode;
  if (!c.token.empty()) j["token"] = c.token;
  if (!c.tunnelID.empty()) j["tunnel_id"] = c.tunnelID;
  if (!c.credentialsPath.empty()) j["credentials_path"] = c.credentialsPath;
  if (!c.url.empty()) j["url"] = c.url;
  // Written atomically with mode 0600 because the token may be in it. A trailing newline follows
  // the indented JSON.
  if (auto st = writeTunnelConfigFile(path, dumpIndent(j) + "\n"); !st) return fail(st.error());
  // The hash is taken from the file on disk, so it covers exactly the bytes written above.
  return sidecarFileSHA256(path);
}

Result<CloudflareTunnelConfig> readCloudflareConfigFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto j = parseFirstJSON(*text);
  // Valid JSON that is not an object, such as an array, fails with its own message.
  if (!j || !j->is_object())
    return fail("parse Cloudflare configuration: " + (j ? std::string("json: not an object") : j.error().message()));
  CloudflareTunnelConfig c;
  for (auto [key, field] : {std::pair{"mode", &c.mode}, {"auth_mode", &c.authMode}, {"token", &c.token},
                            {"tunnel_id", &c.tunnelID}, {"credentials_path", &c.credentialsPath}, {"url", &c.url}})
    if (auto st = readString(*j, key, *field); !st) return fail(st.error().wrap("parse Cloudflare configuration"));
  // Runs the same rules as the writer's input, so a file with mode "quick" and no url fails here.
  return normalizeCloudflareConfigValue(c.mode, c.authMode, c.token, c.tunnelID, c.credentialsPath, c.url);
}

}  // namespace vorna::tunnels
