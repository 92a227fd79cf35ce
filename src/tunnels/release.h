// Which release file of a tool to fetch and what its SHA-256 must be.
//
// Release metadata and checksum files come only from the direct API and
// download addresses, never through an accelerator, so no mirror can choose
// the bytes or the digest. The token goes only to the direct address's origin
// and never follows a redirect to another origin.
//
// Thread-safety: free functions; the source-health memory is locked inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header.h"
#include "tunnels/tool_specs.h"

namespace vorna::tunnels {

inline constexpr int64_t kMaxReleaseDocument = 8388608;  // 8 MiB

struct GitHubAsset {
  std::string name, browserDownloadURL, digest;
  int64_t size = 0;
};
struct GitHubRelease {
  std::string tagName;
  std::vector<GitHubAsset> assets;
};

// Platform tokens of this build ("linux"; "amd64", "386", "arm", "arm64", or
// the machine name for another architecture).
std::string hostOSToken();
std::string hostArchToken();

Result<std::string> expectedAssetName(const std::string& os, const std::string& arch, const ManagedToolSpec& spec);
bool matchesToolAsset(const std::string& asset, const ManagedToolSpec& spec, const std::string& os,
                      const std::string& arch);
Result<GitHubAsset> selectReleaseAsset(const GitHubRelease& r, const ManagedToolSpec& spec);
Result<GitHubRelease> parseRelease(const std::string& body);

// One document of at most 8 MiB from the direct address (10 redirects).
Result<std::string> fetchURLBytes(const Context& ctx, const std::string& url, const http::Header& extra,
                                  const DownloadOptions& opts);
// "latest" or the tag; for a tag the fixed asset address when the API fails.
Result<GitHubRelease> resolveRelease(const Context& ctx, const ManagedToolSpec& spec, const DownloadOptions& opts);

std::string normalizeSHA256(std::string_view text);
std::string digestSHA256(std::string_view assetDigest);
std::string builtinReleaseSHA256(const std::string& asset, const ManagedToolSpec& spec, const DownloadOptions& opts);
std::string checksumFromText(std::string_view text, const std::string& asset);
// The user's digest, the asset's, the built-in table, then the checksum file.
Result<std::string> resolveExpectedSHA(const Context& ctx, const GitHubRelease& r, const ManagedToolSpec& spec,
                                       const GitHubAsset& asset, const DownloadOptions& opts);
// Like resolveExpectedSHA, but a failed lookup gives no digest when the
// options allow an unverified download (never with a user digest).
Result<std::string> resolveExpectedSHAForDownload(const Context& ctx, const GitHubRelease& r,
                                                  const ManagedToolSpec& spec, const GitHubAsset& asset,
                                                  const DownloadOptions& opts);

}  // namespace vorna::tunnels
