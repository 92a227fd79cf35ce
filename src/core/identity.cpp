/*
 * Gives each instance a stable identifier, kept as a one-member JSON object in a data file, and
 * extracts the token from a Bearer Authorization header. InstanceIdentity::ID runs compute once
 * per object. compute loads the file through JsonFile with the decode and encode helpers here and
 * reuses a stored identifier. Otherwise it draws a new random hex identifier and saves it, unless
 * loading left the file read-only.
 */
#include "core/identity.h"

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace vorna::core {
namespace {

// The stored identifier ("" when the file holds none); a file that is not a
// JSON object counts as damaged.
Status decodeInstanceID(const Json& j, std::string& id) {
  if (!j.is_object()) return fail("instance file is not an object");
  auto it = j.find("instance_id");
  // A missing or non-string member leaves id empty, so the file is reported as damaged and set
  // aside; "  abc \n" yields "abc" and "   " yields a failure.
  if (it != j.end() && it->is_string()) id = trimSpace(it->get<std::string>());
  if (id.empty()) return fail("instance file holds no identifier");
  return {};
}

Json encodeInstanceID(const std::string& id) {
  Json doc = Json::object();
  doc["instance_id"] = id;
  return doc;
}

}  // namespace

InstanceIdentity::InstanceIdentity(std::string path, NowFn now, FileWriter write)
    : path_(std::move(path)), now_(std::move(now)), write_(std::move(write)) {}

std::string InstanceIdentity::ID() {
  std::call_once(once_, [this] { id_ = compute(); });
  return id_;
}

std::string InstanceIdentity::compute() {
  // A blank path gives an empty identifier without touching the disk.
  if (trimSpace(path_).empty()) return {};
  JsonFile<std::string> file(path_, encodeInstanceID, decodeInstanceID, JsonFileOptions{0600, now_, write_});
  // The defaults are the empty string, which every state other than kLoaded leaves in place, so
  // each of them falls through to a new identifier.
  auto loaded = file.load({});
  switch (loaded.state) {
    case JsonFileState::kLoaded:
      return loaded.value;
    case JsonFileState::kRepaired:
      log::printf("[link] 实例标识文件损坏，已备份到 {}", loaded.backup);
      break;
    case JsonFileState::kKept:
      log::printf("[link] 备份损坏的实例标识失败: {}", loaded.error.message());
      break;
    case JsonFileState::kUnreadable:
      // Unreadable but present: never replace what we could not read.
      log::printf("[link] 读取实例标识失败: {}", loaded.error.message());
      break;
    case JsonFileState::kMissing:
      break;
  }
  auto id = randomHex(16);
  if (!id) return {};
  // kUnreadable and kKept leave the file read-only, so the new identifier is returned unsaved and
  // a later start reads the file again.
  if (!file.writable()) return *id;
  if (auto st = file.save(*id); !st) log::printf("[link] 写入实例标识失败: {}", st.error().message());
  return *id;
}

std::string bearerToken(std::string_view authorizationHeader) {
  std::string h = trimSpace(authorizationHeader);
  // trimSpace removes the trailing blank, so "Bearer " shrinks to six characters and yields empty;
  // only a space after the scheme word matches, so "Bearer\tabc" is refused.
  if (h.size() > 6 && equalFold(std::string_view(h).substr(0, 7), "bearer ")) return trimSpace(std::string_view(h).substr(7));
  return {};
}

}  // namespace vorna::core
