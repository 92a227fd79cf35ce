// Share link records: the typed form of config.json's `shares`, the path
// list rules, validation, and the store operations. Reads work on one
// snapshot; changes go through Store::mutate (written to disk before they
// take effect). The file-system checks and the salt run before the store's
// lock; the token is drawn and the list changed under it.
// Pure functions over the store; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "proxy/config_records.h"
#include "sharing/records.h"
#include "core/store.h"

namespace vorna::sharing {

// Error kind of a store operation on a token that no record has.
inline constexpr std::string_view kErrShareNotFound = "share not found";

struct Share {
  std::string Description;
  std::string Token;
  std::string Name;
  std::string Path;
  std::vector<std::string> Paths;
  bool IsDir = false;
  bool UsePassword = false;
  std::string PasswordHash;
  std::string PasswordSalt;
  bool UseExpire = false;
  int64_t ExpireAt = 0;
  bool Enabled = false;
  int64_t CreatedAt = 0;

  bool operator==(const Share&) const = default;
};

// JSON in the file's and the replies' key order (`path`, `paths` left out
// when empty).
Json shareToJson(const Share& s);
// Lenient: members of the wrong type keep their zero value.
Share shareFromJson(const Json& j);

// 16 lower-case hexadecimal digits: the only tokens a client may choose.
bool validShareToken(std::string_view token);

// `path` split into trimmed, non-blank lines (LF, CR LF, lone CR).
std::vector<std::string> splitSharePathLines(std::string_view text);
// The key under which two path entries are the same path: the lexically
// cleaned path. Linux paths are case-sensitive, so no case folding.
std::string sharePathKey(std::string_view path);
// The entries for reading: trimmed, blanks and repeated keys dropped.
std::vector<std::string> sharePathList(const Share& s);
Share normalizeSharePathsForRead(Share s);
// Checks and normalises the paths for saving (texts of the admin API).
Status normalizeAndValidateSharePaths(Share& s);

// "该分享已被停用", "该分享已到期" or "" (open).
std::string shareUnavailable(const Share& s, int64_t nowUnix);

// Reads (read-normalised copies).
std::optional<Share> getShare(const core::Config& c, std::string_view token);
// Newest first; hash and salt emptied.
std::vector<Share> listShares(const core::Config& c);

// Validates and stores; returns the stored record. `password` empty keeps
// the record's hash and salt.
Result<Share> upsertShare(core::Store& store, std::string_view password, Share s, WallTime now);
// kErrShareNotFound ("分享不存在") when no record has the token.
Status deleteShare(core::Store& store, const std::string& token);
// Flips `enabled` only; the paths are not validated again.
Status setShareEnabled(core::Store& store, const std::string& token, bool enabled);

}  // namespace vorna::sharing
