/*
 * Maps the records of the config's `shares` list to and from the typed Share, and turns their path
 * entries into a deduplicated list. Entries come from Paths when it is non-empty, otherwise from
 * the lines of Path. Reads decode each raw record leniently and read-normalise it. upsertShare
 * runs the path, description and password checks before Store::mutate, and draws a missing token
 * and the creation time inside it. Each write re-encodes the whole record through shareToJson, so
 * keys it does not emit are not kept.
 */
#include "sharing/shares.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/password.h"
#include "sharing/open_file.h"

namespace vorna::sharing {
namespace {

constexpr size_t kMaxDescriptionRunes = 500;

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each decodeRune call advances i past one rune and n counts the calls, so an empty string gives
// 0.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) (void)decodeRune(s, i);
  return n;
}

// Paths wins when non-empty; if both are empty the list is empty, which the save path rejects.
std::vector<std::string> sourceList(const Share& s) {
  if (!s.Paths.empty()) return s.Paths;
  return splitSharePathLines(s.Path);
}

}  // namespace

Json shareToJson(const Share& s) {
  Json j = Json::object();
  j["description"] = s.Description;
  j["token"] = s.Token;
  j["name"] = s.Name;
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Paths.empty()) j["paths"] = s.Paths;
  j["is_dir"] = s.IsDir;
  j["use_password"] = s.UsePassword;
  j["password_hash"] = s.PasswordHash;
  j["password_salt"] = s.PasswordSalt;
  j["use_expire"] = s.UseExpire;
  j["expire_at"] = s.ExpireAt;
  j["enabled"] = s.Enabled;
  j["created_at"] = s.CreatedAt;
  return j;
}

Share shareFromJson(const Json& j) {
  Share s;
  if (!j.is_object()) return s;
  (void)readString(j, "description", s.Description);
  (void)readString(j, "token", s.Token);
  (void)readString(j, "name", s.Name);
  (void)readString(j, "path", s.Path);
  std::vector<std::string> paths;
  // Paths is replaced only when the member reads as a string list; otherwise it stays empty and
  // sourceList falls back to Path.
  if (readStringList(j, "paths", paths)) s.Paths = std::move(paths);
  (void)readBool(j, "is_dir", s.IsDir);
  (void)readBool(j, "use_password", s.UsePassword);
  (void)readString(j, "password_hash", s.PasswordHash);
  (void)readString(j, "password_salt", s.PasswordSalt);
  (void)readBool(j, "use_expire", s.UseExpire);
  (void)readInt64(j, "expire_at", s.ExpireAt);
  (void)readBool(j, "enabled", s.Enabled);
  (void)readInt64(j, "created_at", s.CreatedAt);
  return s;
}

bool validShareToken(std::string_view token) {
  if (token.size() != 16) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Example: "a\r\n\r\nb\rc" gives "a", "b", "c"; the blank middle line trims to empty and is
// dropped.
std::vector<std::string> splitSharePathLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  auto take = [&](size_t end) {
    std::string line = trimSpace(text.substr(start, end - start));
    if (!line.empty()) out.push_back(std::move(line));
  };
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' || text[i] == '\r') {
      take(i);
      // A CR LF pair is one break: the LF is consumed so it does not start another line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      start = i + 1;
    }
  }
  if (start < text.size()) take(text.size());
  return out;
}

std::string sharePathKey(std::string_view path) { return cleanPath(path); }

std::vector<std::string> sharePathList(const Share& s) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : sourceList(s)) {
    std::string p = trimSpace(raw);
    if (p.empty()) continue;
    // Of entries whose cleaned keys match, the first spelling is kept as written and later ones
    // are dropped.
    if (!seen.insert(sharePathKey(p)).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

Share normalizeSharePathsForRead(Share s) {
  s.Paths = sharePathList(s);
  if (!s.Paths.empty()) s.Path = s.Paths.front();
  return s;
}

Status normalizeAndValidateSharePaths(Share& s) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  int n = 0;
  for (const auto& raw : sourceList(s)) {
    // n counts every source entry, blank ones included, so the number in an error matches the
    // position in the admin's input.
    n++;
    std::string entry = trimSpace(raw);
    if (entry.empty()) continue;
    auto abs = absPath(entry);
    if (!abs) return fail(fmt::format("第 {} 行分享路径无效: {}", n, abs.error().message()));
    struct stat st {};
    // stat follows links; one missing or unreadable entry fails the whole save rather than being
    // skipped.
    if (::stat(abs->c_str(), &st) != 0) return fail(fmt::format("第 {} 行分享路径不存在或不可访问: {}", n, entry));
    // Duplicates are judged on the absolute path, so a relative and an absolute spelling of one
    // place collapse into one entry.
    if (!seen.insert(sharePathKey(*abs)).second) continue;
    out.push_back(*abs);
  }
  if (out.empty()) return fail("分享路径不能为空");
  s.Paths = out;
  s.Path = out.front();
  // IsDir is true only for a single directory; a list of several paths is never a directory share.
  s.IsDir = false;
  if (out.size() == 1) {
    struct stat st {};
    if (::stat(out[0].c_str(), &st) != 0) return fail(fmt::format("分享路径不存在或不可访问: {}", out[0]));
    s.IsDir = S_ISDIR(st.st_mode);
  }
  return {};
}

std::string shareUnavailable(const Share& s, int64_t nowUnix) {
  if (!s.Enabled) return "该分享已被停用";
  // Disabled wins over expired. Expiry needs a positive ExpireAt strictly before now, so a share
  // whose ExpireAt equals now is still open.
  if (s.UseExpire && s.ExpireAt > 0 && s.ExpireAt < nowUnix) return "该分享已到期";
  return "";
}

std::optional<Share> getShare(const core::Config& c, std::string_view token) {
  for (const auto& raw : kShares(c)) {
    if (raw.token() == token) return normalizeSharePathsForRead(shareFromJson(raw.raw));
  }
  return std::nullopt;
}

std::vector<Share> listShares(const core::Config& c) {
  std::vector<Share> out;
  out.reserve(kShares(c).size());
  for (const auto& raw : kShares(c)) {
    Share s = normalizeSharePathsForRead(shareFromJson(raw.raw));
    s.PasswordHash.clear();
    s.PasswordSalt.clear();
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const Share& a, const Share& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

Result<Share> upsertShare(core::Store& store, std::string_view password, Share s, WallTime now) {
  s.Name = trimSpace(s.Name);
  s.Description = trimSpace(s.Description);
  if (runeCount(s.Description) > kMaxDescriptionRunes) return fail("分享描述不能超过 500 个字符");
  if (auto st = normalizeAndValidateSharePaths(s); !st) return fail(st.error());
  // A blank name is filled from the first path's last element, and becomes "/" when that element
  // is empty.
  if (s.Name.empty()) {
    s.Name = lastElement(s.Paths.front());
    if (s.Name.empty()) s.Name.assign(1, '/');
  }
  if (s.UseExpire && s.ExpireAt <= 0) return fail("启用到期时间时，必须设置有效的到期时间");
  // A non-empty password with the flag on always gets a fresh salt and hash; its length is checked
  // in bytes.
  if (s.UsePassword && !password.empty()) {
    if (password.size() < 4) return fail("访问密码至少 4 位");
    auto salt = randomHex(16);
    if (!salt) return fail(salt.error());
    s.PasswordSalt = *salt;
    s.PasswordHash = core::hashPassword(s.PasswordSalt, password);
  }
  // With an empty password, the hash and salt already in `s` are kept, so a password-protected
  // save without them fails.
  if (!s.UsePassword) {
    s.PasswordHash.clear();
    s.PasswordSalt.clear();
  } else if (s.PasswordHash.empty()) {
    return fail("启用访问密码时，必须设置密码");
  }
  const int64_t nowUnix = unixSeconds(now);
  Share stored;
  auto st = store.mutate([&](core::Config& c) -> Status {
    Share rec = s;
    // A new token is drawn inside mutate. A caller-supplied token that matches a record updates
    // that record; any other token adds a record under it.
    if (rec.Token.empty()) {
      auto tok = randomHex(8);
      if (!tok) return fail(tok.error());
      rec.Token = *tok;
    }
    auto& list = kShares(c);
    for (auto& existing : list) {
      if (existing.token() != rec.Token) continue;
      // An update keeps the stored creation time whatever `s` carried.
      rec.CreatedAt = shareFromJson(existing.raw).CreatedAt;
      existing.raw = shareToJson(rec);
      stored = rec;
      return {};
    }
    if (rec.CreatedAt == 0) rec.CreatedAt = nowUnix;
    list.push_back(StoredShare{shareToJson(rec)});
    list.null = false;
    stored = rec;
    return {};
  });
  if (!st) return fail(st.error());
  return stored;
}

Status deleteShare(core::Store& store, const std::string& token) {
  return store.mutate([&](core::Config& c) -> Status {
    auto& list = kShares(c);
    auto it = std::find_if(list.begin(), list.end(), [&](const StoredShare& s) { return s.token() == token; });
    if (it == list.end()) return fail(Error("分享不存在", std::string(kErrShareNotFound)));
    list.erase(it);
    list.null = false;
    return {};
  });
}

Status setShareEnabled(core::Store& store, const std::string& token, bool enabled) {
  return store.mutate([&](core::Config& c) -> Status {
    for (auto& existing : kShares(c)) {
      if (existing.token() != token) continue;
      // Decoding and re-encoding also resets members of the wrong type to their zero values.
      Share rec = shareFromJson(existing.raw);
      rec.Enabled = enabled;
      existing.raw = shareToJson(rec);
      return {};
    }
    return fail(Error("分享不存在", std::string(kErrShareNotFound)));
  });
}

}  // namespace vorna::sharing
