// The public address of a cloudflared tunnel, read from the guard log since
// the current start (whose log offset is kept beside the log), and the
// bounded reader of a log's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "tunnels/records.h"

namespace vorna::tunnels {

// The domain of quick tunnels (a setting).
inline constexpr const char* kQuickTunnelDomain = "trycloudflare.com";
inline constexpr int64_t kPublicURLSearchBytes = 262144;

std::string cloudflareLogOffsetPath(const std::string& dataDir, std::string_view runtimeKey);
std::optional<int64_t> readCloudflareLogOffset(const std::string& dataDir, std::string_view runtimeKey);
Status writeCloudflareLogOffset(const std::string& dataDir, int64_t offset, std::string_view runtimeKey);
Status markCloudflareLogStart(const std::string& dataDir, std::string_view runtimeKey);
Status restoreCloudflareLogOffset(const std::string& dataDir, std::optional<int64_t> offset,
                                  std::string_view runtimeKey);
std::string cloudflareActivePublicURL(const std::string& dataDir, const TunnelRecord& r,
                                      std::string_view quickDomain = kQuickTunnelDomain);
Result<std::string> normalizeCloudflarePublicURL(std::string_view text);

// The text from `offset` to the end, at most the last `maxLen` bytes
// (0: no limit). A missing file is empty text; an offset outside the file
// reads from the beginning.
Result<std::string> tailFileFromOffset(const std::string& path, int64_t offset, int64_t maxLen);

}  // namespace vorna::tunnels
