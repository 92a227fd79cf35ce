// The cloudflared settings of an instance (its config.json) and the writer
// of every tunnel file. The token lives only in owner-readable files.
#pragma once

#include <string>

#include "base/error.h"

namespace vorna::tunnels {

struct CloudflareTunnelConfig {
  std::string mode;
  std::string authMode;
  std::string token;
  std::string tunnelID;
  std::string credentialsPath;
  std::string url;
};

// Validates and keeps only what the mode needs. Failures are typed as
// validation errors (kErrInvalid), except the stat of a credentials file.
Result<CloudflareTunnelConfig> normalizeCloudflareConfigValue(std::string mode, std::string authMode,
                                                              std::string token, std::string tunnelID,
                                                              std::string credentialsPath, std::string url);

// Temporary file beside the target (0600), synced, renamed into place.
Status writeTunnelConfigFile(const std::string& path, std::string_view data);
// Writes config.json and gives its SHA-256.
Result<std::string> writeCloudflareConfig(const std::string& path, const CloudflareTunnelConfig& c);
Result<CloudflareTunnelConfig> readCloudflareConfigFile(const std::string& path);

}  // namespace vorna::tunnels
