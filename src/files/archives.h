// Archives of the file manager: packing files and folders into a ZIP or a
// gzip-compressed tar (files/compress) and unpacking ZIP, tar, tar.gz and
// single gzip files (files/extract).
//
// Both go through a temporary entry beside the result (".vorna-archive-*",
// ".vorna-extract-*") that is renamed into place at the end, so a half-written
// archive or a half-unpacked tree never shows under the final name; the
// result then gets ordinary modes (0644 / 0755 less the umask). Unpacking goes
// only into a missing or empty folder, refuses every entry name that is
// absolute or climbs out, skips links, and stops at 1 GiB of file data.
// Pure functions over the file system; thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::files {

inline constexpr int64_t kMaxExtractTotal = int64_t(1) << 30;

struct ArchiveResult {
  std::string path;
  int64_t size = 0;
};

// "zip" or "tar.gz", or "不支持的压缩格式: <format>".
Result<std::string> normalizeArchiveFormat(std::string_view format);
Result<std::string> normalizeArchiveFileName(std::string_view name, std::string_view format);
std::string archiveRootName(const std::string& cleanPath);
// "tar.gz", "zip", "tar", "gz" or "" by the name's ending (any letter case).
std::string archiveFormatForPath(const std::string& path);
// The name without a final ".gz" (any case); "archive.out" when nothing is left.
std::string gzipOutputName(const std::string& name);
// The path under `root` for an archive entry name, or "压缩包包含空文件名",
// "压缩包包含绝对路径: <name>", "压缩包包含越界路径: <name>" (the name as the
// archive holds it, "\" counting as a separator too).
Result<std::string> safeEntryPath(const std::string& root, const std::string& name);

Result<ArchiveResult> createFileArchive(const std::vector<std::string>& paths, const std::string& destDir,
                                        const std::string& name, const std::string& format);
Result<std::string> extractFileArchive(const std::string& archive, const std::string& destDir);

// Writers over an open descriptor; `skip` holds paths left out (the target
// and the temporary file).
Status writeZipArchive(int fd, const std::vector<std::string>& roots, const std::set<std::string>& skip);
Status writeTarGzArchive(int fd, const std::vector<std::string>& roots, const std::set<std::string>& skip);
// Readers into an existing folder.
Status extractArchiveInto(const std::string& archive, const std::string& format, const std::string& folder,
                          int64_t maxTotal = kMaxExtractTotal);
Status extractGz(const std::string& archive, const std::string& folder, int64_t maxTotal = kMaxExtractTotal);

void apiFileCompress(http::ResponseWriter& w, http::Request& r);
void apiFileExtract(http::ResponseWriter& w, http::Request& r);

}  // namespace vorna::files
