/*
 * Keeps site icons in one directory as files named by the SHA-256 hex of a key text plus an image
 * extension, each with a ".meta" JSON side file holding the protocol and, for resolved icons, the
 * network policy they were found under. Every store goes through store(), which takes one of
 * sixteen mutexes chosen by the key, removes the old side file, writes the icon atomically, writes
 * the new side file and then deletes the key's icons under other extensions. Look-ups take no
 * lock; they try the extensions in order, accept only files at most seven days old and recheck
 * SVGs with expat. The policy form also requires the side file to name the icon and to record a
 * policy the look-up covers. Reads by reference skip the age check, refuse symbolic links and
 * validate the bytes again.
 */
#include "icons/icon_cache.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "icons/icon_data.h"
#include "icons/icon_json.h"

namespace vorna::icons {
namespace {

// Order matters: look-ups return the first fresh file in this order. validIconCacheRef's pattern
// accepts the same six extensions.
constexpr const char* kExtensions[] = {".ico", ".png", ".jpg", ".jpeg", ".webp", ".svg"};
// 604800 seconds is 7 days, compared against the file's modification time in freshIcon.
constexpr auto kFreshFor = std::chrono::seconds(604800);

// Every cache write uses these options: owner-only files (0600), no sync, and parent directories
// created when missing.
AtomicWriteOptions cacheWriteOptions() {
  AtomicWriteOptions o;
  o.mode = 0600;
  o.sync = false;
  o.createParents = true;
  return o;
}

// Keeps the nanoseconds of the modification time so freshIcon can subtract it directly from
// now_().
WallTime modTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A side file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxSideFileBytes = 65536;

// Shared message, so a missing file, a special file and a symbolic link all fail readCachedIcon
// with the same text.
constexpr const char* kUnavailable = "icon cache entry is unavailable";

// Reads a regular file of at most `limit` bytes; a longer one fails with the
// kind "too_large". Never blocks on a pipe. A file that cannot be opened or
// is not a regular file (with `followLinks` off, a symbolic link) fails with
// the kind "unavailable".
Result<std::string> readCacheFile(const std::string& path, size_t limit, bool followLinks) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; O_NOFOLLOW
  // makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(Error(kUnavailable, "unavailable", errno));
  struct stat st{};
  // fstat on the open descriptor checks the file actually opened, not whatever the path names
  // afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error(kUnavailable, "unavailable"));
  }
  std::string out;
  // Reserves no more than limit + 1 bytes even when st_size is larger, and clamps a negative size
  // to zero.
  out.reserve(std::min<size_t>(size_t(std::max<off_t>(st.st_size, 0)), limit + 1));
  char buf[65536];
  // Reads at most limit + 1 bytes, so one extra byte marks an oversized file without reading the
  // rest. With limit 65536 and a 70000-byte file, the first read takes 65536 bytes and the second
  // only 1, after which the loop ends and the size check reports too_large.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  if (out.size() > limit) return fail(Error("file is too large", "too_large"));
  return out;
}

// The dial address is trimmed and the Host name is also lower-cased, the same forms that
// iconPolicyCovers compares.
Json policyJSON(const IconNetworkPolicy& p) {
  Json j = Json::object();
  j["loopback_only"] = p.loopbackOnly;
  j["allow_local"] = p.allowLocal;
  j["allow_public_targets"] = p.allowPublicTargets;
  j["allow_public_candidates"] = p.allowPublicCandidates;
  j["insecure_tls"] = p.insecureTLS;
  j["strict_local_tls"] = p.strictLocalTLS;
  j["dial_address"] = trimSpace(p.dialAddress);
  j["host_header"] = toLower(trimSpace(p.hostHeader));
  return j;
}

// A policy member of another type, or one missing, makes the record unusable.
std::optional<IconNetworkPolicy> policyFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  IconNetworkPolicy p;
  // Each entry points into p, so one loop both checks the type and fills every flag.
  struct Flag {
    const char* name;
    bool* field;
  } flags[] = {{"loopback_only", &p.loopbackOnly},
               {"allow_local", &p.allowLocal},
               {"allow_public_targets", &p.allowPublicTargets},
               {"allow_public_candidates", &p.allowPublicCandidates},
               {"insecure_tls", &p.insecureTLS},
               {"strict_local_tls", &p.strictLocalTLS}};
  for (const auto& f : flags) {
    auto it = j.find(f.name);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    *f.field = it->get<bool>();
  }
  for (auto [name, field] : {std::pair{"dial_address", &p.dialAddress}, std::pair{"host_header", &p.hostHeader}}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return p;
}

// What a policy can reach, as address classes.
enum Reach : unsigned { kLoopbackPair = 1, kLocal = 2, kPublic = 4 };
// loopbackOnly overrides every other flag. allowLocal gives loopback and local, plus public only
// with allowPublicTargets; a policy with neither flag reaches public addresses alone. For example,
// allowLocal with allowPublicTargets gives 1|2|4 = 7.
unsigned targetReach(const IconNetworkPolicy& p) {
  if (p.loopbackOnly) return kLoopbackPair;
  if (p.allowLocal) return kLoopbackPair | kLocal | (p.allowPublicTargets ? kPublic : 0u);
  return kPublic;
}
// allowPublicCandidates adds public reach to candidates only. A local policy gives 3 for targets;
// with that flag its candidate reach becomes 7.
unsigned candidateReach(const IconNetworkPolicy& p) { return targetReach(p) | (p.allowPublicCandidates ? kPublic : 0u); }

}  // namespace

bool validIconCacheRef(std::string_view ref) {
  // Compiled once. The pattern accepts only 64 lowercase hex digits and a lowercase extension. The
  // reference is trimmed first, so surrounding spaces are accepted.
  static const RE2 re("^[a-f0-9]{64}\\.(ico|png|jpg|jpeg|webp|svg)$");
  return RE2::FullMatch(trimSpace(ref), re);
}

std::string iconURLKey(std::string_view keyText) { return sha256Hex(keyText); }

std::string normalizeIconProtocol(std::string_view p) {
  std::string t = toLower(trimSpace(p));
  if (t == "http" || t == "https") return t;
  return {};
}

// A string that does not parse, or has no http or https scheme, yields "".
std::string iconURLProtocol(std::string_view url) {
  std::string text = trimSpace(url);
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return {};
  return normalizeIconProtocol(u->scheme());
}

bool validIconExtension(std::string_view ext) {
  std::string e = toLower(trimSpace(ext));
  for (const char* x : kExtensions)
    if (e == x) return true;
  return false;
}

bool iconPolicyCovers(const IconNetworkPolicy& lookup, const IconNetworkPolicy& made) {
  // part lies within whole when it sets no bit outside it. A local entry (3) under a services
  // look-up (7) gives 3 & ~7 = 0 and is accepted; the reverse gives 7 & ~3 = 4 and is refused.
  auto within = [](unsigned part, unsigned whole) { return (part & ~whole) == 0; };
  if (!within(targetReach(made), targetReach(lookup))) return false;
  if (!within(candidateReach(made), candidateReach(lookup))) return false;
  // When verifyTLS() holds for the look-up, the entry must have been made with it too.
  if (lookup.verifyTLS() && !made.verifyTLS()) return false;
  // The endpoints must match: the dial address after trimming, and the Host name also without
  // regard to case.
  return trimSpace(made.dialAddress) == trimSpace(lookup.dialAddress) &&
         toLower(trimSpace(made.hostHeader)) == toLower(trimSpace(lookup.hostHeader));
}

// Follows symbolic links and reads at most kMaxIconBytes. An empty or unreadable file is refused.
bool svgCacheRefIsUsable(const std::string& path) {
  auto data = readCacheFile(path, kMaxIconBytes, true);
  if (!data || data->empty()) return false;
  const std::string& t = *data;
  // The search starts at index 1. Only the text up to the first '>' is scanned; with no '>' at
  // all, the parser alone decides.
  size_t gt = t.find('>', 1);
  if (gt != std::string::npos) {
    std::string_view head(t.data(), gt + 1);
    size_t n = 0;
    // More than one "xmlns=" in that head refuses the file, even when the second is inside an
    // attribute value.
    for (size_t at = head.find("xmlns="); at != std::string_view::npos; at = head.find("xmlns=", at + 1)) n++;
    if (n > 1) return false;
  }
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x1F');
  if (!p) return false;
  // A DOCTYPE stops the parser without resuming, so XML_Parse returns an error and the file is
  // refused.
  XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<XML_Parser>(u), XML_FALSE);
  });
  // The parser is its own user data, so the lambda, which captures nothing, can stop it.
  XML_SetUserData(p, p);
  // XML_Parse takes an int length, so data longer than INT_MAX is refused before the cast. The
  // whole file is parsed as final, so an unclosed "<svg>" fails.
  bool ok = t.size() <= size_t(INT_MAX) && XML_Parse(p, t.data(), int(t.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

IconCache::IconCache(std::string dir, NowFn now) : dir_(std::move(dir)), now_(std::move(now)) {}

// Returns "" for anything validIconCacheRef refuses, including references that contain a directory
// part.
std::string IconCache::cachePath(std::string_view ref) const {
  if (!validIconCacheRef(ref)) return {};
  return joinPath(dir_, trimSpace(ref));
}

std::optional<std::string> IconCache::freshIcon(const std::string& key, const char* ext) const {
  std::string name = key + ext;
  std::string path = joinPath(dir_, name);
  struct stat st{};
  // stat follows links. Only directories are refused here; FIFOs and other special files go on to
  // the later checks.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // Uses a strict greater-than, so an icon exactly seven days old still counts as fresh.
  if (now_() - modTime(st) > kFreshFor) return std::nullopt;
  if (std::string_view(ext) == ".svg" && !svgCacheRefIsUsable(path)) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return name;
}

bool IconCache::findCachedIconResult(std::string_view keyText, CachedIconResult& out) const {
  std::string key = iconURLKey(keyText);
  for (const char* ext : kExtensions) {
    if (auto name = freshIcon(key, ext)) {
      // Takes the protocol from the side file whatever policy it records, or "" when there is no
      // side file.
      out = CachedIconResult{*name, readIconCacheProtocol(key)};
      return true;
    }
  }
  out = {};
  return false;
}

bool IconCache::findCachedIconResult(std::string_view keyText, const IconNetworkPolicy& lookup,
                                     CachedIconResult& out) const {
  std::string key = iconURLKey(keyText);
  for (const char* ext : kExtensions) {
    auto name = freshIcon(key, ext);
    if (!name) continue;
    // The side file is read after the icon was found: a store removes the
    // old side file before it renames a new icon into place, so a side file
    // that names this icon describes it.
    SideFile side = readSideFile(key);
    // An icon the side file does not describe is skipped, and the next extension is tried.
    if (side.asset != *name || !side.policy || !iconPolicyCovers(lookup, *side.policy)) continue;
    out = CachedIconResult{*name, side.protocol};
    return true;
  }
  out = {};
  return false;
}

Result<std::string> IconCache::saveIconWithProtocol(std::string_view keyText, std::string_view ext,
                                                    std::string_view data, std::string_view protocol) const {
  return store(keyText, ext, data, protocol, nullptr);
}

Result<std::string> IconCache::saveResolvedIcon(std::string_view keyText, std::string_view ext, std::string_view data,
                                                std::string_view protocol, const IconNetworkPolicy& madeUnder) const {
  return store(keyText, ext, data, protocol, &madeUnder);
}

Result<std::string> IconCache::store(std::string_view keyText, std::string_view ext, std::string_view data,
                                     std::string_view protocol, const IconNetworkPolicy* madeUnder) const {
  // The bounds are inclusive: exactly kMaxIconBytes is accepted. The content is not checked as an
  // image here.
  if (data.empty() || data.size() > kMaxIconBytes) return fail("icon is empty or too large");
  if (!validIconExtension(ext)) return fail("unsupported icon extension");
  std::string key = iconURLKey(keyText);
  std::string name = key + std::string(ext);
  std::string path = joinPath(dir_, name);
  std::string metaPath = joinPath(dir_, key + ".meta");
  // Protocols other than http and https become "", which a plain store turns into no side file.
  std::string proto = normalizeIconProtocol(protocol);
  // Different keys may share one of the sixteen mutexes, which only serialises them further. The
  // lock is held before any file changes.
  std::lock_guard lk(storeLocks_[std::hash<std::string>{}(key) % storeLocks_.size()]);
  if (auto st = mkdirAll(dir_, 0755); !st) return fail(st.error());
  // The old side file goes first: a look-up never sees the new icon with
  // the side file of the old one.
  if (::unlink(metaPath.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + metaPath));
  if (auto st = writeFileAtomic(path, data, cacheWriteOptions()); !st) return fail(st.error());
  Status side;
  if (madeUnder) {
    Json j = Json::object();
    // The protocol member is left out when it is empty, but asset and policy are still written.
    if (!proto.empty()) j["protocol"] = proto;
    j["asset"] = name;
    j["policy"] = policyJSON(*madeUnder);
    side = writeFileAtomic(metaPath, dumpCompact(j), cacheWriteOptions());
  } else {
    // A plain store writes only the protocol, or removes the side file when it is empty. A policy
    // look-up therefore never takes such an icon.
    side = writeIconCacheProtocol(key, proto);
  }
  // Removes the icon just written and reports the side-file error. The old side file is already
  // gone at this point.
  if (!side) {
    ::unlink(path.c_str());
    return fail(side.error());
  }
  // Runs only after both files are in place; removal failures are ignored.
  for (const char* other : kExtensions) {
    if (std::string_view(other) == ext) continue;
    ::unlink(joinPath(dir_, key + other).c_str());
  }
  return name;
}

Result<CachedIconData> IconCache::readCachedIcon(std::string_view refIn) const {
  std::string ref = trimSpace(refIn);
  if (!validIconCacheRef(ref)) return fail("invalid icon cache reference");
  std::string path = joinPath(dir_, ref);
  // Symbolic links are not followed, and no freshness check applies.
  auto data = readCacheFile(path, kMaxIconBytes, false);
  if (!data) {
    if (data.error().is("too_large")) return fail("image is too large");  // as the validation says it
    // An "unavailable" failure gets the bare shared message; other read errors pass through
    // unchanged.
    return fail(data.error().is("unavailable") ? Error(kUnavailable) : data.error());
  }
  auto v = validateIconData(*data);
  if (!v) return fail(v.error());
  return CachedIconData{std::move(v->data), v->mimeType};
}

IconCache::SideFile IconCache::readSideFile(std::string_view key) const {
  SideFile side;
  // Follows links, with a 64 KiB limit. Any failure yields an empty SideFile, whose empty asset a
  // policy look-up refuses.
  auto data = readCacheFile(joinPath(dir_, std::string(key) + ".meta"), kMaxSideFileBytes, true);
  if (!data) return side;
  auto j = parseIconJSON(*data);
  if (!j || !j->is_object()) return side;
  if (const Json* p = findMember(*j, "protocol"); p && p->is_string()) side.protocol = normalizeIconProtocol(p->get<std::string>());
  if (auto it = j->find("asset"); it != j->end() && it->is_string()) side.asset = it->get<std::string>();
  // A policy member that is present but malformed leaves policy empty, just as a missing one does.
  if (auto it = j->find("policy"); it != j->end()) side.policy = policyFromJSON(*it);
  return side;
}

std::string IconCache::readIconCacheProtocol(std::string_view key) const { return readSideFile(key).protocol; }

Status IconCache::writeIconCacheProtocol(std::string_view key, std::string_view protocol) const {
  std::string path = joinPath(dir_, std::string(key) + ".meta");
  // Removing the file also drops any asset and policy recorded by saveResolvedIcon.
  if (protocol.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + path));
    return {};
  }
  Json j = Json::object();
  j["protocol"] = std::string(protocol);
  return writeFileAtomic(path, dumpCompact(j), cacheWriteOptions());
}

}  // namespace vorna::icons
