/*
 * Validates and normalises backend records and implements the Store operations on the backend
 * list. validateBackend trims fields, checks the route ID against the allowed characters and the
 * reserved list, and for tcp backends splits the address through parseTCPBackendAddress into
 * scheme, host and an optional path that overrides BasePath. The Store methods read cfg_.Backends
 * under a shared lock and change it under a unique lock, refusing while configWritable_ is false
 * and persisting each change with saveLocked. The default site is tracked by both the IsDefault
 * flags and cfg_.RootWebID, which the setters clear together.
 */
#include "core/backend.h"

#include <algorithm>

#include "base/strings.h"
#include "core/domains.h"
#include "core/store.h"

namespace vorna::core {
namespace {

// Every validation error from this file carries the kErrInvalidBackend code alongside its message.
std::unexpected<Error> invalid(std::string msg) {
  return fail(Error(std::move(msg), std::string(kErrInvalidBackend)));
}

Error notFound() { return Error("后端不存在", std::string(kErrBackendNotFound)); }

}  // namespace

// Exact, case-sensitive comparison: "Admin" is not in the list, and isValidRouteID accepts it.
bool isReservedRouteID(std::string_view id) {
  static const char* const kReserved[] = {"admin", "@admin", "@app", "@auth", "@share", "@web", "api", "favicon.ico"};
  for (const char* r : kReserved) {
    if (id == r) return true;
  }
  return false;
}

// ASCII only; any other byte, including each byte of a UTF-8 character, rejects the ID.
bool isValidRouteID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string backendScheme(const Backend& b) { return equalFold(trimSpace(b.Scheme), "https") ? "https" : "http"; }

// Raw segments are checked for "." and ".." before cleanPath, so "/a/../b" is refused instead of
// collapsing; trailing slashes are stripped afterwards, so "/api/" yields "/api".
Result<std::string> normalizeBackendBasePath(std::string_view basePath) {
  std::string p = trimSpace(basePath);
  if (p.empty() || p == "/") return std::string();
  if (p[0] != '/') return invalid("基础路径必须以 / 开头");
  if (p.find_first_of("?#\\") != std::string::npos) return invalid("基础路径不能包含查询参数、片段或反斜杠");
  for (const auto& seg : split(p, "/")) {
    if (seg == "." || seg == "..") return invalid("基础路径不能包含 . 或 .. 路径段");
  }
  std::string c = cleanPath(p);
  // A path that cleans to the root means no base path, matching the "" returned for "/".
  if (c == "/") return std::string();
  while (!c.empty() && c.back() == '/') c.pop_back();
  return c;
}

Result<TCPBackendAddress> parseTCPBackendAddress(std::string_view address) {
  TCPBackendAddress out;
  std::string text = trimSpace(address);
  std::string lower = toLower(text);
  std::string rest;
  if (hasPrefix(lower, "http://")) {
    out.scheme = "http";
    rest = text.substr(7);
  } else if (hasPrefix(lower, "https://")) {
    out.scheme = "https";
    rest = text.substr(8);
  } else {
    rest = text;
  }
  rest = trimSpace(rest);
  if (rest.empty()) return invalid("TCP backend address is required");
  // After a known scheme is stripped, any "://" left means some other scheme.
  if (contains(rest, "://")) return invalid("unsupported TCP backend scheme");
  if (rest.find_first_of("?#\\") != std::string::npos) return invalid("TCP backend address contains unsupported characters");
  size_t slash = rest.find('/');
  // Without a path the host is returned unchecked; only the host-and-path form must pass
  // splitHostPort.
  if (slash == std::string::npos) {
    out.host = rest;
    return out;
  }
  std::string host = trimSpace(std::string_view(rest).substr(0, slash));
  if (host.empty()) return invalid("TCP backend host is required");
  if (!splitHostPort(host)) return invalid("TCP backend address must include a port");
  auto bp = normalizeBackendBasePath(std::string_view(rest).substr(slash));
  if (!bp) return fail(bp.error());
  out.host = host;
  out.basePath = *bp;
  out.hasPath = true;
  return out;
}

// Mutates b even when it fails: trimmed fields and normalised domains stay changed, and domain
// errors are reported before any ID error.
Status validateBackend(Backend& b) {
  b.ID = trimSpace(b.ID);
  b.Name = trimSpace(b.Name);
  b.Address = trimSpace(b.Address);
  auto domains = normalizeDomains(b.Domains);
  if (!domains) return invalid(domains.error().message());
  b.Domains = std::move(*domains);
  if (b.ID.empty()) return invalid("后端标识不能为空");
  if (!isValidRouteID(b.ID)) return invalid("后端标识仅支持字母/数字/下划线/中划线");
  if (isReservedRouteID(b.ID)) return invalid(fmt::format("标识 {} 为保留路径", b.ID));
  if (b.Type != "tcp" && b.Type != "unix") return invalid("后端类型必须为 tcp 或 unix");
  if (b.Address.empty()) return invalid("后端地址不能为空");
  // Scheme precedence is a prefix in Address, then the Scheme field, then http; Address is
  // rewritten to the bare host. A path in the address replaces BasePath, otherwise a non-blank
  // BasePath is normalised and a blank one is left as stored.
  if (b.Type == "tcp") {
    auto addr = parseTCPBackendAddress(b.Address);
    if (!addr) return fail(addr.error());
    std::string scheme = addr->scheme;
    if (scheme.empty()) scheme = toLower(trimSpace(b.Scheme));
    if (scheme.empty()) scheme = "http";
    if (scheme != "http" && scheme != "https") return invalid("TCP backend scheme must be http or https");
    b.Scheme = scheme;
    b.Address = addr->host;
    if (addr->hasPath) {
      b.BasePath = addr->basePath;
    } else if (!trimSpace(b.BasePath).empty()) {
      auto bp = normalizeBackendBasePath(b.BasePath);
      if (!bp) return fail(bp.error());
      b.BasePath = *bp;
    }
  } else {
    // unix backends keep neither a scheme nor a base path.
    b.Scheme.clear();
    b.BasePath.clear();
  }
  // SkipTLSVerify survives only on https tcp backends, so a record switched to http or unix loses
  // it.
  if (!(b.Type == "tcp" && b.Scheme == "https")) b.SkipTLSVerify = false;
  if (b.BasicAuth && !trimSpace(b.AuthTokenPath).empty()) {
    return invalid("Basic 登录适配和 Token 登录适配不能同时启用");
  }
  // Name falls back to the trimmed ID; Address is already known non-empty here, so the unix check
  // below may read its first byte.
  if (b.Name.empty()) b.Name = b.ID;
  // On Linux a local-socket backend is an absolute AF_UNIX socket path.
  if (b.Type == "unix" && b.Address[0] != '/') return invalid("Unix Socket 地址格式不正确");
  return {};
}

// ---- Store operations ----

std::vector<Backend> Store::ListBackends() const {
  // Copies under the shared lock and sorts after releasing it; stable_sort keeps stored order
  // among equal IDs.
  std::vector<Backend> out;
  {
    std::shared_lock lock(mu_);
    out = cfg_.Backends;
  }
  std::stable_sort(out.begin(), out.end(), [](const Backend& a, const Backend& b) { return a.ID < b.ID; });
  return out;
}

std::optional<Backend> Store::GetBackend(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const auto& b : cfg_.Backends) {
    if (b.ID == id) return b;
  }
  return std::nullopt;
}

// An enabled backend flagged default wins; otherwise the first enabled one in stored order, so a
// disabled default is passed over.
std::optional<Backend> Store::DefaultBackend() const {
  std::shared_lock lock(mu_);
  for (const auto& b : cfg_.Backends) {
    if (b.IsDefault && b.Enabled) return b;
  }
  for (const auto& b : cfg_.Backends) {
    if (b.Enabled) return b;
  }
  return std::nullopt;
}

// Caller holds mu_. RootWebID or any backend flagged IsDefault, enabled or not, counts as a
// default site.
bool Store::hasDefaultSiteLocked() const {
  if (!trimSpace(cfg_.RootWebID).empty()) return true;
  return std::any_of(cfg_.Backends.begin(), cfg_.Backends.end(), [](const Backend& b) { return b.IsDefault; });
}

// Validation works on a copy before the lock is taken, so a rejected record leaves cfg_ untouched;
// making rec the default clears every other flag and RootWebID first.
Status Store::UpsertBackend(const Backend& record) {
  Backend rec = record;
  if (auto st = validateBackend(rec); !st) return st;
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  if (auto st = validateDomainConflictsLocked(rec.Domains, rec.ID, ""); !st) return st;
  auto& list = cfg_.Backends;
  if (rec.IsDefault) {
    for (auto& b : list) b.IsDefault = false;
    cfg_.RootWebID.clear();
  }
  for (auto& b : list) {
    if (b.ID == rec.ID) {
      // An existing ID is replaced whole, keeping Enabled and IsDefault exactly as given in
      // record.
      b = std::move(rec);
      return saveLocked();
    }
  }
  // The first backend of an otherwise empty configuration becomes the default; every newly added
  // backend starts enabled whatever the record says.
  if (!rec.IsDefault && !hasDefaultSiteLocked() && list.empty() && cfg_.WebSites.empty()) rec.IsDefault = true;
  rec.Enabled = true;
  list.push_back(std::move(rec));
  // Clears the never-set flag so the list is written as an array even when empty.
  list.null = false;
  return saveLocked();
}

// Deleting the default backend promotes no other backend.
Status Store::DeleteBackend(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  auto& list = cfg_.Backends;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ID == id) {
      list.erase(it);
      list.null = false;
      return saveLocked();
    }
  }
  return fail(notFound());
}

Status Store::SetDefaultBackend(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  auto& list = cfg_.Backends;
  // An unknown ID fails before any flag changes, so it cannot clear the current default.
  if (std::none_of(list.begin(), list.end(), [&](const Backend& b) { return b.ID == id; })) return fail(notFound());
  for (auto& b : list) b.IsDefault = b.ID == id;
  cfg_.RootWebID.clear();
  return saveLocked();
}

Status Store::SetBackendEnabled(const std::string& id, bool enabled) {
  std::unique_lock lock(mu_);
  if (!configWritable_) return fail(readOnlyError(path_));
  for (auto& b : cfg_.Backends) {
    if (b.ID == id) {
      b.Enabled = enabled;
      return saveLocked();
    }
  }
  return fail(notFound());
}

// Trimmed, non-blank cookie names of every backend except id; the set drops duplicates and sorts
// them.
std::set<std::string> Store::AllAuthCookieNames(const std::string& id) const {
  std::set<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& b : cfg_.Backends) {
    if (b.ID == id) continue;
    for (const auto& c : b.AuthCookies) {
      std::string t = trimSpace(c);
      if (!t.empty()) out.insert(std::move(t));
    }
  }
  return out;
}

// One prefix per backend with CookieNamespace set; ID "git" gives "po_git__".
std::vector<std::string> Store::CookieNamespacePrefixes() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& b : cfg_.Backends) {
    if (b.CookieNamespace) out.push_back("po_" + b.ID + "__");
  }
  return out;
}

}  // namespace vorna::core
