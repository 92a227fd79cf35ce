/*
 * Helpers for tunnel records: error values, path-safe names and runtime keys, timestamps,
 * normalization, ordering, and JSON encoding and decoding. normalizeTunnelRecord trims fields and
 * fills in defaults, tunnelRecordLess gives the listing order, and the encoder and decoder use the
 * same snake_case keys. Stamp carries a zero flag beside its nanoseconds, so the zero time
 * survives formatting and parsing.
 */
#include "tunnels/records.h"

#include <chrono>

#include "base/strings.h"
#include "base/time_format.h"

namespace vorna::tunnels {

// The same constant serves as both the message and the error code.
Error instanceNotFound() { return Error(kErrInstanceNotFound, kErrInstanceNotFound); }
Error instanceRequired() { return Error(kErrInstanceRequired, kErrInstanceRequired); }
Error notConfigured() { return Error(kErrNotConfigured, kErrNotConfigured); }
Error unsupportedTunnel(std::string_view service) {
  return Error(fmt::format("unsupported tunnel {}", quote(service)), kErrUnsupported);
}
Error invalidInput(std::string message) { return Error(std::move(message), kErrInvalid); }

bool isService(std::string_view s) {
  for (auto v : kServices)
    if (v == s) return true;
  return false;
}

std::string defaultVersion(std::string_view service) {
  // Pinned versions for known services; any other name gives an empty version.
  if (service == "frpc") return "v0.71.0";
  if (service == "easytier") return "v2.6.4";
  if (service == "cloudflared") return "2026.10.0";
  return "";
}

std::string safePathComponent(std::string_view s) {
  std::string out = trimSpace(s);
  // Replaces separators and ':' with '_', so "a/b:c" becomes "a_b_c"; empty, "." and ".." become
  // "unknown", so the result always names a child folder.
  for (char& c : out)
    if (c == '\\' || c == '/' || c == ':') c = '_';
  if (out.empty() || out == "." || out == "..") return "unknown";
  return out;
}

std::string tunnelRuntimeKey(std::string_view service, std::string_view instanceID) {
  std::string svc = trimSpace(service);
  std::string id = trimSpace(instanceID);
  // ("frpc", "default") gives "frpc" and ("frpc", "b2") gives "frpc-b2"; the default instance's
  // folder is therefore the same one toolCacheDir uses for the executable.
  if (id.empty() || id == "default") return safePathComponent(svc);
  return safePathComponent(svc) + "-" + safePathComponent(id);
}

Stamp Stamp::now() {
  auto t = std::chrono::system_clock::now();
  return at(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string formatStamp(const Stamp& s) {
  // The zero stamp formats as the year-1 zero time, which parseStamp turns back into a zero Stamp.
  if (s.zero) return "0001-01-01T00:00:00Z";
  WallTime t{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(s.ns))};
  return formatRFC3339(t, TimeZoneForm::kUTC, true);
}

Result<Stamp> parseStamp(std::string_view text) {
  auto ns = parseRFC3339Nanos(text);
  if (!ns) return fail(ns.error());
  // Only text starting with "0001-" that parses to 0 becomes the zero Stamp; the Unix epoch also
  // parses to 0 but stays a real stamp.
  if (*ns == 0 && hasPrefix(text, "0001-")) return Stamp{};
  return Stamp::at(*ns);
}

bool TunnelRecord::isDefaultInstance() const {
  std::string id = trimSpace(instanceID);
  return id.empty() || id == "default";
}

// Unset flags count as true.
bool TunnelRecord::effectiveAutoStart() const { return enable.value_or(true) && autoStart.value_or(true); }

TunnelRecord normalizeTunnelRecord(TunnelRecord r) {
  r.name = trimSpace(r.name);
  r.instanceID = trimSpace(r.instanceID);
  if (r.instanceID.empty()) r.instanceID = "default";
  r.instanceName = trimSpace(r.instanceName);
  if (r.instanceName.empty()) r.instanceName = "实例1";
  // Unset enable and autoStart become true, the same defaults that effectiveAutoStart assumes.
  if (!r.enable) r.enable = true;
  if (!r.autoStart) r.autoStart = true;
  // configText is not in this list, so its whitespace is kept.
  for (std::string* s : {&r.logPath, &r.source, &r.sourceInput, &r.configPath, &r.configSHA256, &r.cloudflareToken,
                         &r.cloudflareTunnelID, &r.cloudflareCredentials, &r.cloudflareURL, &r.version, &r.binaryPath,
                         &r.sha256, &r.lastError})
    *s = trimSpace(*s);
  r.cloudflareMode = toLower(trimSpace(r.cloudflareMode));
  r.cloudflareAuthMode = toLower(trimSpace(r.cloudflareAuthMode));
  r.downloadMode = toLower(trimSpace(r.downloadMode));
  if (r.version.empty()) r.version = defaultVersion(r.name);
  if (r.name == "cloudflared") {
    if (r.cloudflareMode.empty()) r.cloudflareMode = "named";
    if (r.cloudflareAuthMode.empty()) r.cloudflareAuthMode = "token";
  }
  // Unknown download modes, including the empty one, become auto, and any desiredState other than
  // running becomes stopped.
  if (r.downloadMode != "auto" && r.downloadMode != "always" && r.downloadMode != "never") r.downloadMode = "auto";
  if (r.desiredState != "running") r.desiredState = "stopped";
  return r;
}

// Orders default instances first, then records with a zero createdAt, then older before newer,
// then by instance name and finally by ID.
bool tunnelRecordLess(const TunnelRecord& a, const TunnelRecord& b) {
  bool da = a.isDefaultInstance(), db = b.isDefaultInstance();
  if (da != db) return da;
  if (a.createdAt != b.createdAt) {
    if (a.createdAt.zero != b.createdAt.zero) return a.createdAt.zero;
    return a.createdAt.ns < b.createdAt.ns;
  }
  if (a.instanceName != b.instanceName) return a.instanceName < b.instanceName;
  return a.instanceID < b.instanceID;
}

Json encodeTunnelRecord(const TunnelRecord& r) {
  Json j = Json::object();
  // Empty strings and unset flags are left out of the object; name, created_at, configured,
  // desired_state and updated_at are always written.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) j[key] = *v;
  };
  j["name"] = r.name;
  text("instance_id", r.instanceID);
  text("instance_name", r.instanceName);
  flag("enable", r.enable);
  text("log_path", r.logPath);
  j["created_at"] = formatStamp(r.createdAt);
  j["configured"] = r.configured;
  j["desired_state"] = r.desiredState;
  flag("auto_start", r.autoStart);
  text("source", r.source);
  text("source_input", r.sourceInput);
  text("config_text", r.configText);
  text("config_path", r.configPath);
  text("config_sha256", r.configSHA256);
  text("cloudflare_mode", r.cloudflareMode);
  text("cloudflare_auth_mode", r.cloudflareAuthMode);
  text("cloudflare_token", r.cloudflareToken);
  text("cloudflare_tunnel_id", r.cloudflareTunnelID);
  text("cloudflare_credentials_path", r.cloudflareCredentials);
  text("cloudflare_url", r.cloudflareURL);
  text("version", r.version);
  text("binary_path", r.binaryPath);
  text("download_mode", r.downloadMode);
  text("sha256", r.sha256);
  text("last_error", r.lastError);
  j["updated_at"] = formatStamp(r.updatedAt);
  return j;
}

namespace {

// A missing or null key leaves out unset; a value of another type is an error from readBool.
Status readOptionalBool(const Json& j, std::string_view key, std::optional<bool>& out) {
  const Json* m = findMember(j, key);
  if (!m || m->is_null()) return {};
  bool v = false;
  if (auto st = readBool(j, key, v); !st) return st;
  out = v;
  return {};
}

// An empty string leaves out unchanged, which for a fresh record is the zero Stamp.
Status readStamp(const Json& j, std::string_view key, Stamp& out) {
  std::string text;
  if (auto st = readString(j, key, text); !st) return st;
  if (text.empty()) return {};
  auto s = parseStamp(text);
  if (!s) return fail(s.error().wrap(fmt::format("parse {}", key)));
  out = *s;
  return {};
}

}  // namespace

Result<TunnelRecord> decodeTunnelRecord(const Json& j) {
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into a tunnel record", jsonTypeName(j)));
  TunnelRecord r;
  struct TextField {
    const char* key;
    std::string TunnelRecord::*field;
  };
  // Maps JSON keys to string members; the first field that fails stops decoding.
  static const TextField texts[] = {
      {"name", &TunnelRecord::name},
      {"instance_id", &TunnelRecord::instanceID},
      {"instance_name", &TunnelRecord::instanceName},
      {"log_path", &TunnelRecord::logPath},
      {"desired_state", &TunnelRecord::desiredState},
      {"source", &TunnelRecord::source},
      {"source_input", &TunnelRecord::sourceInput},
      {"config_text", &TunnelRecord::configText},
      {"config_path", &TunnelRecord::configPath},
      {"config_sha256", &TunnelRecord::configSHA256},
      {"cloudflare_mode", &TunnelRecord::cloudflareMode},
      {"cloudflare_auth_mode", &TunnelRecord::cloudflareAuthMode},
      {"cloudflare_token", &TunnelRecord::cloudflareToken},
      {"cloudflare_tunnel_id", &TunnelRecord::cloudflareTunnelID},
      {"cloudflare_credentials_path", &TunnelRecord::cloudflareCredentials},
      {"cloudflare_url", &TunnelRecord::cloudflareURL},
      {"version", &TunnelRecord::version},
      {"binary_path", &TunnelRecord::binaryPath},
      {"download_mode", &TunnelRecord::downloadMode},
      {"sha256", &TunnelRecord::sha256},
      {"last_error", &TunnelRecord::lastError},
  };
  for (const auto& f : texts)
    if (auto st = readString(j, f.key, r.*f.field); !st) return fail(st.error());
  if (auto st = readBool(j, "configured", r.configured); !st) return fail(st.error());
  if (auto st = readOptionalBool(j, "enable", r.enable); !st) return fail(st.error());
  if (auto st = readOptionalBool(j, "auto_start", r.autoStart); !st) return fail(st.error());
  if (auto st = readStamp(j, "created_at", r.createdAt); !st) return fail(st.error());
  if (auto st = readStamp(j, "updated_at", r.updatedAt); !st) return fail(st.error());
  // The decoded record is returned as read, without normalizing.
  return r;
}

}  // namespace vorna::tunnels
