// Tool preparation: the configuration file with its digest, and a runnable
// tool executable — the user's own, the cached one, or a fresh download that
// is verified before anything of it is installed.
//
// Integrity first: without an expected SHA-256 nothing is downloaded unless
// the administrator allowed unverified downloads; a known digest is always
// enforced; release metadata and checksums come only from the direct
// addresses; an executable must be an ELF file for this machine.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnels/release.h"
#include "tunnels/tool_specs.h"

namespace vorna::tunnels {

// D/<tool name made safe>: the tool cache shared by every instance.
std::string toolCacheDir(const std::string& dataDir, const ManagedToolSpec& spec);
// D/<runtime key or tool name>/config.toml.
std::string configCachePath(const std::string& dataDir, const ManagedToolSpec& spec);
bool isGitHubURL(const std::string& url, const DownloadOptions& opts);

// Fetches a configuration from exactly `url` (never an accelerator) into
// `target`; plain http is logged as a warning.
Status downloadConfigURL(const Context& ctx, const std::string& url, const std::string& target,
                         const DownloadOptions& opts);

// The cached executable D/<tool>/<name>, when it is an ELF file for this machine.
Result<std::string> cachedToolExecutable(const std::string& dataDir, const ManagedToolSpec& spec);

Result<std::string> downloadAndInstallTool(const Context& ctx, const std::string& dataDir, const std::string& url,
                                           const std::string& expectedSHA, const ManagedToolSpec& spec,
                                           const GitHubAsset& asset, const DownloadOptions& opts);
Result<std::string> downloadToolFromCandidates(const Context& ctx, const std::string& dataDir,
                                               const std::vector<std::string>& urls, const std::string& expectedSHA,
                                               const ManagedToolSpec& spec, const GitHubAsset& asset,
                                               const DownloadOptions& opts);

Result<ManagedToolSpec> prepareToolConfig(const Context& ctx, const std::string& dataDir,
                                          const ManagedToolSpec& spec, const DownloadOptions& opts);
Result<std::string> prepareToolBinary(const Context& ctx, const std::string& dataDir, const ManagedToolSpec& spec,
                                      const DownloadOptions& opts);
// (prepared spec, executable path).
Result<std::pair<ManagedToolSpec, std::string>> prepareManagedTool(const Context& ctx, const std::string& dataDir,
                                                                   const ManagedToolSpec& spec,
                                                                   const DownloadOptions& opts);

}  // namespace vorna::tunnels
