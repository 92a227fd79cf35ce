// Turning a downloaded release file into an installed tool executable: the
// streamed download with its SHA-256 and size checks, unpacking, the search
// for the executable, the header check (ELF of this machine only) and the
// atomic installation (0755) under the tool's one name on this platform,
// with the installed version recorded beside it. Also the replacement with a
// backup that the update task restores or discards.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::tunnels {

// Error kinds of the download path; the update's retry rule reads them.
inline constexpr const char* kErrChecksumMismatch = "checksum mismatch";
inline constexpr const char* kErrSizeMismatch = "download size mismatch";
inline constexpr const char* kErrHTTPStatus = "download http status";
inline constexpr const char* kErrArtifact = "downloaded artifact invalid";
inline constexpr const char* kErrDownloadSlow = "download too slow";

// The cap of a first download whose release gives no size.
inline constexpr int64_t kDefaultToolDownloadCap = int64_t(512) << 20;

// "frpc", "easytier-core", "cloudflared" ("" for another service): the one
// name a tool has in its cache, in an install and in an update.
std::string tunnelExecutableName(std::string_view service);

// SHA-256 mismatch: "SHA-256 校验失败: 期望 %s，实际 %s".
Error checksumMismatchError(const std::string& expected, const std::string& actual);

struct FileDownload {
  std::string expectedSHA256;  // "" none
  int64_t expectedSize = 0;    // > 0: the body must have exactly this length
  int64_t maxBytes = 0;        // > 0 and no expected size: longer bodies fail
  std::chrono::milliseconds timeout{0};
  bool englishStatus = false;  // "download failed: HTTP %d" instead of "下载失败: HTTP %d"
  // Called with (downloaded, total) once before the first byte and after each chunk.
  std::function<void(int64_t, int64_t)> progress;
};

// GET `url` (User-Agent "Vorna", no token) into `target`, created exclusively
// with mode 0600. On any failure the target is removed.
Status downloadToFile(const Context& ctx, const std::string& url, const std::string& target, const FileDownload& d);

// By name: ".tar.gz"/".tgz" or ".zip"; "不支持的压缩格式: %s" otherwise.
Status extractArchive(const std::string& archive, const std::string& destDir);
// Depth-first, entries of a folder in byte order, names compared without case.
Result<std::string> findExecutableInDir(const std::string& dir, const std::vector<std::string>& names);
// Exists and is not a folder ("%s 是目录，不是可执行文件").
Status ensureExecutable(const std::string& path);
// An ELF file for this machine: "读取文件头失败: %w" when shorter than its
// header, "文件头不是受支持的可执行格式" otherwise.
Status validateExecutableFile(const std::string& path);

// Copies `src` into `destDir` as `name` (0755) through a temporary file and
// an atomic replacement.
Result<std::string> installToolExecutableAs(const std::string& src, const std::string& destDir,
                                            const std::string& name);
Result<std::string> installToolExecutable(const std::string& src, const std::string& destDir);

// The version recorded beside an installed executable ("" when none).
std::string installedToolVersion(const std::string& executable);
Status recordInstalledToolVersion(const std::string& executable, const std::string& version);

// Replacement of an installed executable with a backup.
struct ToolFileBackup {
  std::string path;  // where the previous executable went ("" none)
  bool existed = false;
};
Result<ToolFileBackup> installToolExecutableWithBackup(const std::string& staged, const std::string& installed);
Status restoreToolExecutableBackup(const ToolFileBackup& b, const std::string& installed);
void cleanupToolExecutableBackup(const ToolFileBackup& b);

// A fresh work folder "<prefix><random>" in D/app (0755).
Result<std::string> makeWorkDir(const std::string& dataDir, const std::string& prefix);

}  // namespace vorna::tunnels
