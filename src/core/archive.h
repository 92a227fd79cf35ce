// Unpacking ZIP and gzip-compressed tar archives into a folder without letting
// any entry escape it. Links are skipped; names that are empty, absolute, carry
// a drive prefix or climb out with ".." (with "/" or "\" as separator) are
// refused; the unpacked total is capped before the file that would cross the
// cap is created; a ZIP entry whose CRC-32 does not match fails the extraction.
// Files are streamed; nothing is held whole in memory. A failed extraction
// leaves what it already wrote (the caller cleans up).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorna::core {

inline constexpr int64_t kMaxExtractBytes = int64_t(1) << 30;  // 1 GiB

struct ExtractOptions {
  // Sum of the declared sizes of the regular files; exactly the cap is allowed.
  int64_t maxTotalBytes = kMaxExtractBytes;
};

// The path to write for an archive entry `name` under `root`, or an error:
// "压缩包包含空文件名", "压缩包包含绝对路径: %s", "压缩包包含越界路径: %s"
// (the name shown with "\" separators, as the archive tools of the origin
// platform print it).
Result<std::string> safeArchivePath(const std::string& root, const std::string& name);

Status extractTarGz(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts = {});
Status extractZip(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts = {});

}  // namespace vorna::core
