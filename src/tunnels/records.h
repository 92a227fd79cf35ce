// Tunnel services, instance identity and the stored record of one instance.
// Pure values and functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorna::tunnels {

// Error kinds that the admin API maps to statuses. Validation failures are
// typed; an I/O failure carries no kind and answers 500.
inline constexpr const char* kErrInstanceNotFound = "tunnel instance not found";
inline constexpr const char* kErrInstanceRequired = "at least one tunnel instance is required";
inline constexpr const char* kErrNotConfigured = "tunnel is not configured";
inline constexpr const char* kErrUnsupported = "unsupported tunnel";
inline constexpr const char* kErrInvalid = "tunnel input invalid";
inline constexpr const char* kErrAlreadyRunning = "sidecar already running";

Error instanceNotFound();
Error instanceRequired();
Error notConfigured();
// "unsupported tunnel %q" of the (trimmed) service.
Error unsupportedTunnel(std::string_view service);
// A validation failure: the text as given, kind kErrInvalid.
Error invalidInput(std::string message);

inline constexpr std::array<std::string_view, 3> kServices = {"frpc", "easytier", "cloudflared"};
bool isService(std::string_view trimmed);
// The default version of a service's tool ("" for another name).
std::string defaultVersion(std::string_view service);

// "\", "/" and ":" become "_"; empty, "." and ".." become "unknown".
std::string safePathComponent(std::string_view s);
std::string tunnelRuntimeKey(std::string_view service, std::string_view instanceID);

// A time stamp of the file: nanoseconds since 1970, or the zero time.
struct Stamp {
  bool zero = true;
  int64_t ns = 0;
  static Stamp now();
  static Stamp at(int64_t ns) { return {false, ns}; }
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
// RFC 3339 in UTC with up to nine fraction digits; the zero time as
// "0001-01-01T00:00:00Z".
std::string formatStamp(const Stamp& s);
Result<Stamp> parseStamp(std::string_view text);

struct TunnelRecord {
  std::string name;
  std::string instanceID;
  std::string instanceName;
  std::optional<bool> enable;
  std::string logPath;
  Stamp createdAt;
  bool configured = false;
  std::string desiredState;
  std::optional<bool> autoStart;
  std::string source;
  std::string sourceInput;
  std::string configText;
  std::string configPath;
  std::string configSHA256;
  std::string cloudflareMode;
  std::string cloudflareAuthMode;
  std::string cloudflareToken;
  std::string cloudflareTunnelID;
  std::string cloudflareCredentials;
  std::string cloudflareURL;
  std::string version;
  std::string binaryPath;
  std::string downloadMode;
  std::string sha256;
  std::string lastError;
  Stamp updatedAt;

  bool isDefaultInstance() const;
  // enable and auto_start both true (absent counts as true).
  bool effectiveAutoStart() const;
  friend bool operator==(const TunnelRecord&, const TunnelRecord&) = default;
};

TunnelRecord normalizeTunnelRecord(TunnelRecord r);
// True when a goes before b among the instances of one service.
bool tunnelRecordLess(const TunnelRecord& a, const TunnelRecord& b);

Json encodeTunnelRecord(const TunnelRecord& r);
// Lenient: member names matched case-insensitively, unknown members ignored,
// a member of the wrong type fails.
Result<TunnelRecord> decodeTunnelRecord(const Json& j);

}  // namespace vorna::tunnels
