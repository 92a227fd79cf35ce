#include "icons/icon_cache.h"

#include <expat.h>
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

namespace vorna::icons {
namespace {

constexpr const char* kExtensions[] = {".ico", ".png", ".jpg", ".jpeg", ".webp", ".svg"};
constexpr auto kFreshFor = std::chrono::seconds(604800);

AtomicWriteOptions cacheWriteOptions() {
  AtomicWriteOptions o;
  o.mode = 0600;
  o.tmpSuffix = ".tmp";
  o.sync = false;
  o.createParents = true;
  return o;
}

WallTime modTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool validIconCacheRef(std::string_view ref) {
  static const RE2 re("^[a-f0-9]{64}\\.(ico|png|jpg|jpeg|webp|svg)$");
  return RE2::FullMatch(trimSpace(ref), re);
}

std::string iconURLKey(std::string_view keyText) { return sha256Hex(keyText); }

std::string normalizeIconProtocol(std::string_view p) {
  std::string t = toLower(trimSpace(p));
  if (t == "http" || t == "https") return t;
  return {};
}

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

bool svgCacheRefIsUsable(const std::string& path) {
  auto data = readFile(path);
  if (!data || data->empty() || data->size() > kMaxIconBytes) return false;
  const std::string& t = *data;
  size_t gt = t.find('>', 1);
  if (gt != std::string::npos) {
    std::string_view head(t.data(), gt + 1);
    size_t n = 0;
    for (size_t at = head.find("xmlns="); at != std::string_view::npos; at = head.find("xmlns=", at + 1)) n++;
    if (n > 1) return false;
  }
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x1F');
  if (!p) return false;
  XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<XML_Parser>(u), XML_FALSE);
  });
  XML_SetUserData(p, p);
  bool ok = t.size() <= size_t(INT_MAX) && XML_Parse(p, t.data(), int(t.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

IconCache::IconCache(std::string dir, NowFn now) : dir_(std::move(dir)), now_(std::move(now)) {}

std::string IconCache::cachePath(std::string_view ref) const {
  if (!validIconCacheRef(ref)) return {};
  return joinPath(dir_, trimSpace(ref));
}

bool IconCache::findCachedIconResult(std::string_view keyText, CachedIconResult& out) const {
  std::string key = iconURLKey(keyText);
  WallTime now = now_();
  for (const char* ext : kExtensions) {
    std::string name = key + ext;
    std::string path = joinPath(dir_, name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (now - modTime(st) > kFreshFor) continue;
    if (std::string_view(ext) == ".svg" && !svgCacheRefIsUsable(path)) {
      ::unlink(path.c_str());
      continue;
    }
    out = CachedIconResult{name, readIconCacheProtocol(key)};
    return true;
  }
  out = {};
  return false;
}

Result<std::string> IconCache::saveIconWithProtocol(std::string_view keyText, std::string_view ext,
                                                    std::string_view data, std::string_view protocol) const {
  if (data.empty() || data.size() > kMaxIconBytes) return fail("icon is empty or too large");
  if (!validIconExtension(ext)) return fail("unsupported icon extension");
  std::string key = iconURLKey(keyText);
  std::string name = key + std::string(ext);
  std::string path = joinPath(dir_, name);
  if (auto st = mkdirAll(dir_, 0755); !st) return fail(st.error());
  if (auto st = writeFileAtomic(path, data, cacheWriteOptions()); !st) return fail(st.error());
  if (auto st = writeIconCacheProtocol(key, normalizeIconProtocol(protocol)); !st) {
    ::unlink(path.c_str());
    return fail(st.error());
  }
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
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("icon cache entry is unavailable");
  auto data = readFile(path);
  if (!data) return fail(data.error());
  auto v = validateIconData(*data);
  if (!v) return fail(v.error());
  return CachedIconData{std::move(v->data), v->mimeType};
}

std::string IconCache::readIconCacheProtocol(std::string_view key) const {
  auto data = readFile(joinPath(dir_, std::string(key) + ".meta"));
  if (!data) return {};
  auto j = parseJSON(*data);
  if (!j || !j->is_object()) return {};
  const Json* p = findMember(*j, "protocol");
  if (!p || !p->is_string()) return {};
  return normalizeIconProtocol(p->get<std::string>());
}

Status IconCache::writeIconCacheProtocol(std::string_view key, std::string_view protocol) const {
  std::string path = joinPath(dir_, std::string(key) + ".meta");
  if (protocol.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + path));
    return {};
  }
  Json j = Json::object();
  j["protocol"] = std::string(protocol);
  return writeFileAtomic(path, dumpCompact(j), cacheWriteOptions());
}

}  // namespace vorna::icons
