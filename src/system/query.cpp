/*
 * Runs outside programs under a deadline and turns their printed answers into records. runQuery
 * optionally resolves the program on a given search path. It runs it with a timeout context, a
 * separate error stream and an output cap, and maps a passed deadline or a failure to errors. For
 * GPUs, detectNvidiaSMI calls runQuery, then parseNvidiaSMI, which reads each figure through
 * parseOptionalFloat or parseOptionalBytesMB. For disks, queryLsblk calls runQuery, then
 * parseLsblk, which uses decodeQueryOutput and decodeJSONRows. No state is kept between calls.
 */
#include "system/query.h"

#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "base/strings.h"
#include "platform/command.h"

namespace vorna::system {

Result<std::string> runQuery(const QuerySpec& spec) {
  auto timeout = spec.timeout.count() > 0 ? spec.timeout : std::chrono::milliseconds(4000);
  platform::CommandSpec cmd;
  // With no search path the name goes to runCommand unresolved. Otherwise a failed lookup returns
  // the lookup's own error.
  if (spec.searchPath.empty()) {
    cmd.program = spec.program;
  } else {
    auto found = platform::findProgram(spec.program, spec.searchPath);
    if (!found) return fail(found.error());
    cmd.program = *found;
  }
  cmd.args = spec.args;
  cmd.separateErrors = true;
  // 4 << 20 caps captured output at 4 MiB.
  cmd.maxOutput = size_t(4) << 20;
  Context ctx = Context::background().withTimeout(timeout);
  platform::CommandOutput out;
  auto st = platform::runCommand(ctx, cmd, out);
  // The deadline is checked before the command status, so a timeout wins over whatever failure the
  // program reported.
  if (ctx.err() && ctx.err()->message() == Context::kDeadlineExceeded)
    return fail(Error("系统命令查询超时", kErrQueryTimeout));
  if (!st) {
    std::string text = trimSpace(out.errors);
    // Standard-error text is put into the message while the original error kind is kept.
    if (!text.empty()) return fail(Error("系统命令执行失败: " + text + ": " + st.error().message(), st.error().kind()));
    return fail(st.error());
  }
  return std::move(out.output);
}

Result<std::string> decodeQueryOutput(std::string_view raw) {
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  std::string text = trimSpace(raw);
  if (text.empty()) return fail("系统命令未返回数据");
  if (!validUTF8(text)) return fail("系统命令返回了无效的 UTF-8 数据");
  return text;
}

Result<std::vector<Json>> decodeJSONRows(std::string_view text) {
  auto value = parseJSONBounded(text, 16);
  if (!value) return fail(value.error());
  std::vector<Json> rows;
  // A JSON null gives zero rows rather than an error.
  if (value->is_null()) return rows;
  if (value->is_object()) {
    rows.push_back(std::move(*value));
    return rows;
  }
  if (!value->is_array()) return fail("json: cannot unmarshal " + jsonTypeName(*value) + " into rows");
  for (auto& row : *value) rows.push_back(std::move(row));
  return rows;
}

std::optional<double> parseOptionalFloat(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty() || equalFold(t, "N/A") || equalFold(t, "[Not Supported]")) return std::nullopt;
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  // The whole trimmed text must be consumed. Out-of-range values and NaN (v != v) give none.
  if (end != begin + t.size() || errno == ERANGE || v != v) return std::nullopt;
  // strtod also takes hexadecimal and "inf"; nvidia-smi prints neither.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  return v;
}

std::optional<uint64_t> parseOptionalBytesMB(std::string_view text) {
  auto v = parseOptionalFloat(text);
  if (!v || *v < 0) return std::nullopt;
  // For example "1.5" MiB becomes 1572864 bytes. Values at or beyond the uint64 limit give none
  // instead of overflowing the conversion.
  double bytes = *v * 1024 * 1024;
  if (bytes >= 18446744073709551615.0) return std::nullopt;
  return uint64_t(bytes);
}

std::vector<GPUDevice> parseNvidiaSMI(std::string_view csv) {
  std::vector<GPUDevice> out;
  // Lines with fewer than eight fields are skipped and any extra fields are ignored. The field
  // order follows the --query-gpu list at 652, and an empty name becomes "NVIDIA GPU".
  for (const auto& line : split(trimSpace(csv), "\n")) {
    auto f = split(line, ",");
    if (f.size() < 8) continue;
    for (auto& x : f) x = trimSpace(x);
    GPUDevice d;
    d.name = f[0].empty() ? "NVIDIA GPU" : f[0];
    d.vendor = "NVIDIA";
    d.status = "available";
    d.usagePercent = parseOptionalFloat(f[1]);
    d.temperatureC = parseOptionalFloat(f[2]);
    d.memoryTotal = parseOptionalBytesMB(f[3]);
    d.memoryUsed = parseOptionalBytesMB(f[4]);
    d.memoryFree = parseOptionalBytesMB(f[5]);
    d.frequencyMHz = parseOptionalFloat(f[6]);
    d.powerWatts = parseOptionalFloat(f[7]);
    out.push_back(std::move(d));
  }
  return out;
}

GPUStatus detectNvidiaSMI(const GPUQueryOptions& opts) {
  GPUStatus st;
  auto found = opts.searchPath.empty() ? platform::findProgram("nvidia-smi")
                                       : platform::findProgram("nvidia-smi", opts.searchPath);
  if (!found) {
    st.reason = "未检测到 nvidia-smi，无法读取 NVIDIA GPU 指标";
    return st;
  }
  QuerySpec q;
  q.program = *found;
  q.args = {"--query-gpu=name,utilization.gpu,temperature.gpu,memory.total,memory.used,memory.free,"
            "clocks.current.graphics,power.draw",
            "--format=csv,noheader,nounits"};
  q.timeout = opts.timeout;
  auto out = runQuery(q);
  if (!out) {
    // The error kind separates a timeout from any other failure. In both cases no devices are
    // returned, only a reason.
    st.reason = out.error().is(kErrQueryTimeout) ? "nvidia-smi 读取超时" : "nvidia-smi 未返回可用 GPU 指标";
    return st;
  }
  st.devices = parseNvidiaSMI(*out);
  if (st.devices.empty()) st.reason = "nvidia-smi 未检测到 GPU 设备";
  return st;
}

Result<std::vector<std::pair<std::string, LsblkDisk>>> parseLsblk(std::string_view raw) {
  auto text = decodeQueryOutput(raw);
  if (!text) return fail(text.error());
  auto doc = parseJSONBounded(*text, 16);
  if (!doc) return fail(doc.error());
  if (!doc->is_object() || !doc->contains("blockdevices")) return fail("lsblk: no blockdevices");
  // "blockdevices" is serialized again and passed through decodeJSONRows, so a single object or
  // null is accepted as well as an array. Non-object rows and blank names are skipped, and model
  // and serial are trimmed.
  auto rows = decodeJSONRows(dumpCompact((*doc)["blockdevices"]));
  if (!rows) return fail(rows.error());
  std::vector<std::pair<std::string, LsblkDisk>> out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    std::string name;
    LsblkDisk d;
    readString(row, "name", name);
    readString(row, "model", d.model);
    readString(row, "serial", d.serial);
    name = trimSpace(name);
    if (name.empty()) continue;
    out.emplace_back(name, LsblkDisk{trimSpace(d.model), trimSpace(d.serial)});
  }
  return out;
}

Result<std::vector<std::pair<std::string, LsblkDisk>>> queryLsblk(const QuerySpec& base) {
  // The caller's timeout and search path are kept, but program and arguments are always replaced.
  QuerySpec q = base;
  q.program = "lsblk";
  q.args = {"-J", "-b", "-d", "-o", "NAME,MODEL,SERIAL"};
  auto out = runQuery(q);
  if (!out) return fail(out.error());
  return parseLsblk(*out);
}

}  // namespace vorna::system
