#include "core/identity.h"

#include <ctime>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace vorna::core {
namespace {

// Local time as YYYYMMDD-hhmmss.nnnnnnnnn, the stamp of damaged-file copies.
std::string corruptStamp(WallTime t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, nanos);
}

// The stored identifier, or empty when the text does not hold one.
std::string parseInstanceID(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("instance_id");
  if (it == j->end() || !it->is_string()) return {};
  return trimSpace(it->get<std::string>());
}

}  // namespace

instanceIdentity::instanceIdentity(std::string dir, NowFn now) : dir_(std::move(dir)), now_(std::move(now)) {}

std::string instanceIdentity::ID() {
  std::call_once(once_, [this] { id_ = compute(); });
  return id_;
}

std::string instanceIdentity::compute() {
  if (trimSpace(dir_).empty()) return {};
  const std::string path = joinPath(dir_, kInstanceFileName);

  bool mayWrite = true;
  auto raw = readFile(path);
  if (raw) {
    std::string id = parseInstanceID(*raw);
    if (!id.empty()) return id;
    // Damaged: keep the bytes beside it before a new identifier replaces it.
    std::string backup = path + ".corrupt-" + corruptStamp(now_());
    if (auto st = writeFileAtomic(backup, *raw, {.mode = 0600}); !st) {
      log::printf("[link] 备份损坏的实例标识失败: {}", st.error().message());
      mayWrite = false;
    } else {
      log::printf("[link] 实例标识文件损坏，已备份到 {}", backup);
    }
  } else if (!raw.error().notFound()) {
    // Unreadable but present: never replace what we could not read.
    log::printf("[link] 读取实例标识失败: {}", raw.error().message());
    mayWrite = false;
  }

  auto id = randomHex(16);
  if (!id) return {};
  if (!mayWrite) return *id;
  if (auto st = mkdirAll(dir_, 0755); !st) return *id;
  Json doc = Json::object();
  doc["instance_id"] = *id;
  if (auto st = writeFileAtomic(path, dumpIndent(doc), {.mode = 0600}); !st) {
    log::printf("[link] 写入实例标识失败: {}", st.error().message());
  }
  return *id;
}

std::string bearerToken(std::string_view authorizationHeader) {
  std::string h = trimSpace(authorizationHeader);
  if (h.size() > 6 && equalFold(std::string_view(h).substr(0, 7), "bearer ")) return trimSpace(std::string_view(h).substr(7));
  return {};
}

}  // namespace vorna::core
