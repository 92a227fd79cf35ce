// How a tunnel tool is obtained and run: what each tool is (its name, folder,
// program and arguments) and the download options, built from the start-up
// settings. Pure values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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

// Where releases come from. Every address is a setting; tests point them at a
// loopback fake.
struct ReleaseSettings {
  std::string apiBase = "https://api.github.com";
  std::string downloadBase = "https://github.com";
  // The code-hosting service's web, archive, raw-file and release-object hosts.
  std::vector<std::string> hosts = {"github.com", "codeload.github.com", "raw.githubusercontent.com",
                                    "objects.githubusercontent.com"};
  // Asset name (lower case) -> SHA-256 of the pinned cloudflared release; empty.
  std::map<std::string, std::string> builtinDigests;
  // The frp project's repository ("owner/name"); "" keeps toolRepo's.
  std::string frpRepo;
};

// The waits of downloads and updates; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds probeTimeout{8000};
  std::chrono::milliseconds failureWindow{120000};
  std::chrono::milliseconds successWindow{600000};
  std::chrono::milliseconds probeWindow{120000};
  std::chrono::milliseconds retryWait{250};
  std::chrono::milliseconds rateGrace{15000};
  std::chrono::milliseconds rateInterval{2000};
  std::chrono::milliseconds healthCheck{20000};
  std::chrono::milliseconds staleUpdateAge{24 * 3600 * 1000};
  // Every wait multiplied by `scale` (0 < scale <= 1; anything else keeps them).
  static DownloadTimings scaled(double scale);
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
  ReleaseSettings release;
  DownloadTimings timings;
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
