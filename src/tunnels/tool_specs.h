// How a tunnel tool is obtained and run: what each tool is (its name, folder,
// program and arguments) and the download options, built from the start-up
// settings. Pure values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorna::tunnels {

struct ManagedToolSpec {
  std::string name;
  std::string runtimeKey;
  std::string repo;
  std::string version;
  std::string configPath;
  std::string configURL;
  std::string configSHA256;
  std::string binaryPath;
  std::string downloadMode;
  std::string sha256;
  std::string cloudflareToken;
  std::vector<std::string> executableNames;
};

struct DownloadOptions {
  std::vector<std::string> accelerators;
  std::chrono::seconds timeout{600};
  std::string gitHubToken;
  bool allowUnverified = false;
  bool allowChecksumFallbackAfterExtract = false;
  int64_t minDownloadRate = 0;
  std::chrono::milliseconds downloadRateGrace{0};
  std::chrono::milliseconds downloadRateCheckInterval{0};
};

// The repository of a service's tool ("" for another name).
std::string toolRepo(std::string_view service);
// The executable names of a service's tool (none for another name).
std::vector<std::string> toolExecutableNames(std::string_view service);

bool isHTTPConfigURL(std::string_view text);
// The URL as the parser writes it out; "URL host is empty" without a host.
Result<std::string> parseHTTPConfigURL(std::string_view text);

// The tools the command line names, as start-up settings describe them.
Result<std::vector<ManagedToolSpec>> buildManagedToolSpecs(const std::string& frpcConfig,
                                                           const std::string& easytierConfig,
                                                           const std::string& cloudflareToken);

// Accelerators from a comma-separated list (blank pieces dropped); a blank
// list gives the built-in accelerators, of which this build has none.
DownloadOptions parseDownloadOptions(const std::string& accelerators, const std::string& token,
                                     std::chrono::seconds timeout, bool allowUnverified);

}  // namespace vorna::tunnels
