// Staging a tool update: the download from ranked sources with up to three
// attempts per source for transient faults, a minimum transfer rate, the
// release's exact size and the expected digest, unpacked and checked in a
// ".update-" folder of its own before anything installed is touched.
//
// Thread-safety: free functions; each attempt runs one rate watch that ends
// before the attempt is judged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnels/release.h"
#include "tunnels/tool_specs.h"

namespace vorna::tunnels {

struct StagedToolUpdate {
  std::string path;     // the verified executable inside tempDir
  std::string tempDir;  // the staging folder
  std::string source;   // the address it came from
  void cleanup() const;
};

using ProgressFn = std::function<void(int64_t downloaded, int64_t total)>;

// "download source is too slow: %d B/s is below %d B/s after %s (%d bytes downloaded)".
Error downloadSlowError(int64_t rate, int64_t minimum, std::chrono::nanoseconds elapsed, int64_t downloaded);
bool retryableDownloadError(const Error& e);

Result<StagedToolUpdate> stageToolUpdate(const Context& ctx, const std::string& dataDir, const std::string& url,
                                         const std::string& expectedSHA, const ProgressFn& progress,
                                         const ManagedToolSpec& spec, const GitHubAsset& asset,
                                         const DownloadOptions& opts);
Result<StagedToolUpdate> stageToolFromCandidates(const Context& ctx, const std::string& dataDir,
                                                 const std::vector<std::string>& urls, const std::string& expectedSHA,
                                                 const ManagedToolSpec& spec, const GitHubAsset& asset,
                                                 const DownloadOptions& opts, const ProgressFn& progress);

}  // namespace vorna::tunnels
