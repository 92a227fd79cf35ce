// Host facts that only outside programs give: a bounded command runner
// (deadline, the child's process group killed, standard output kept apart
// from standard error, no file left behind), the decoding of a JSON answer
// into rows, and the two tools the status readers ask: nvidia-smi for GPU
// figures and lsblk where sysfs lacks a disk's model or serial.
//
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "system/records.h"

namespace vorna::system {

inline constexpr const char* kErrQueryTimeout = "system query timeout";

struct QuerySpec {
  std::string program;            // a name looked up on `searchPath`
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{4000};  // 0 or less: 4 s
  std::string searchPath;         // empty: this process's PATH
};

// Runs the program and returns its standard output. Deadline passed:
// "系统命令查询超时" (kind kErrQueryTimeout), whatever the program reported; a
// failure with text on standard error: "系统命令执行失败: <text>: <error>".
Result<std::string> runQuery(const QuerySpec& spec);

// A leading UTF-8 byte-order mark dropped, white space trimmed; empty:
// "系统命令未返回数据"; not UTF-8: "系统命令返回了无效的 UTF-8 数据".
Result<std::string> decodeQueryOutput(std::string_view raw);

// One JSON value as rows: null → none, an object → one row, an array → its
// elements; anything else fails with the decoder's message.
Result<std::vector<Json>> decodeJSONRows(std::string_view text);

// nvidia-smi's CSV figures: empty, "N/A", "[Not Supported]" (any case) or not
// a number → none.
std::optional<double> parseOptionalFloat(std::string_view text);
// parseOptionalFloat in mebibytes, as bytes (fraction dropped).
std::optional<uint64_t> parseOptionalBytesMB(std::string_view text);
// The devices of nvidia-smi's CSV answer (lines of at least eight fields).
std::vector<GPUDevice> parseNvidiaSMI(std::string_view csv);

struct GPUQueryOptions {
  std::chrono::milliseconds timeout{1500};
  std::string searchPath;  // empty: this process's PATH
};
// Asks nvidia-smi; the reason says why there are no devices.
GPUStatus detectNvidiaSMI(const GPUQueryOptions& opts = {});

// Model and serial of whole disks from `lsblk -J -b -d`, keyed by name
// ("sda"). Fails when lsblk is missing or answers nothing usable.
struct LsblkDisk {
  std::string model;
  std::string serial;
};
Result<std::vector<std::pair<std::string, LsblkDisk>>> queryLsblk(const QuerySpec& base = {});
// The rows of lsblk's JSON answer (the "blockdevices" member).
Result<std::vector<std::pair<std::string, LsblkDisk>>> parseLsblk(std::string_view text);

}  // namespace vorna::system
