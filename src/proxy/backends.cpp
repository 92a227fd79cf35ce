/*
 * Validates and normalises backend records and provides the lookups and changes on the config's
 * backend list. Reads take a core::Config snapshot and return pointers into it. Changes go through
 * Store::mutate with a callback that edits the config and returns a Status. upsertBackend
 * validates a copy of the record and returns before touching the store when that fails. Domain
 * binding is checked in two steps: validateBackend normalises the domains, then
 * validateDomainConflicts, inside the mutation, compares them with every other backend and hosted
 * site.
 */
#include "proxy/backends.h"

#include <algorithm>
#include <unordered_set>

#include "base/net_address.h"
#include "base/strings.h"
#include "core/cookie_names.h"
#include "core/domains.h"
#include "proxy/rewrite.h"

namespace vorna::proxy {
namespace {

// Tags the message with kErrInvalidBackend, so callers can map validation refusals to one status.
std::unexpected<Error> invalid(std::string msg) { return fail(Error(std::move(msg), std::string(kErrInvalidBackend))); }

Error notFound() { return Error("后端不存在", std::string(kErrBackendNotFound)); }

// Same search as findBackend, but over a config being mutated; returns the first record with that
// id, or nullptr.
Backend* findMutable(core::Config& c, std::string_view id) {
  for (auto& b : kBackends(c))
    if (b.ID == id) return &b;
  return nullptr;
}

}  // namespace

// Exact, case-sensitive match against the fixed list, so "Admin" is not reserved here.
bool isReservedRouteID(std::string_view id) {
  static const char* const kReserved[] = {"admin", "@admin", "@app", "@auth", "@share", "@web", "api", "favicon.ico"};
  for (const char* r : kReserved) {
    if (id == r) return true;
  }
  return false;
}

// ASCII letters, digits, _ and - only; an empty id fails, and so do "a.b" and "a b".
bool isValidRouteID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Anything but https maps to http: "" or "ftp" give http, while " HTTPS " gives https.
std::string backendScheme(const Backend& b) { return equalFold(trimSpace(b.Scheme), "https") ? "https" : "http"; }

namespace {

// One normalising pass. It trims the text, treats empty and / as no base path, and refuses
// relative paths, ?, #, backslashes and dot segments. It then runs the path through cleanPath and
// drops trailing slashes, so "/app/" gives "/app".
Result<std::string> normalizeBasePathOnce(std::string_view basePath) {
  std::string p = trimSpace(basePath);
  if (p.empty() || p == "/") return std::string();
  if (p[0] != '/') return invalid("基础路径必须以 / 开头");
  if (p.find_first_of("?#\\") != std::string::npos) return invalid("基础路径不能包含查询参数、片段或反斜杠");
  // Dot segments are refused outright rather than left to cleanPath.
  for (const auto& seg : split(p, "/")) {
    if (seg == "." || seg == "..") return invalid("基础路径不能包含 . 或 .. 路径段");
  }
  std::string c = cleanPath(p);
  // A path that cleans down to / again means no base path.
  if (c == "/") return std::string();
  while (!c.empty() && c.back() == '/') c.pop_back();
  return c;
}

}  // namespace

Result<std::string> normalizeBackendBasePath(std::string_view basePath) {
  // Taking off trailing slashes can uncover blanks ("/app /") that the next
  // save would trim: repeat until the text no longer changes, so a stored
  // base path stays as it is. Every changing round shortens it.
  auto r = normalizeBasePathOnce(basePath);
  // Stops at the first error, or when a pass returns its own input; an error from a later pass is
  // returned as is.
  while (r) {
    auto next = normalizeBasePathOnce(*r);
    if (!next || *next == *r) return next;
    r = std::move(next);
  }
  return r;
}

Result<TCPBackendAddress> parseTCPBackendAddress(std::string_view address) {
  TCPBackendAddress out;
  std::string text = trimSpace(address);
  std::string lower = toLower(text);
  std::string rest;
  // The prefix is matched on the lowered text but cut from the original, so the host keeps its
  // case.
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
  if (contains(rest, "://")) return invalid("unsupported TCP backend scheme");
  if (rest.find_first_of("?#\\") != std::string::npos) return invalid("TCP backend address contains unsupported characters");
  size_t slash = rest.find('/');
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

// Trims and normalises fields in place, then checks the rules in a fixed order and returns the
// first failure, so b may be partly normalised when an error comes back. For tcp, a scheme in the
// address wins over Scheme, which defaults to http, and a path in the address replaces BasePath.
// unix records lose Scheme and BasePath.
Status validateBackend(Backend& b) {
  b.ID = trimSpace(b.ID);
  b.Name = trimSpace(b.Name);
  b.Address = trimSpace(b.Address);
  // Domains are normalised before the id checks, so a bad domain is reported ahead of a bad id.
  auto domains = core::normalizeDomains(b.Domains);
  if (!domains) return invalid(domains.error().message());
  b.Domains = std::move(*domains);
  if (b.ID.empty()) return invalid("后端标识不能为空");
  if (!isValidRouteID(b.ID)) return invalid("后端标识仅支持字母/数字/下划线/中划线");
  if (isReservedRouteID(b.ID)) return invalid(fmt::format("标识 {} 为保留路径", b.ID));
  if (b.Type != "tcp" && b.Type != "unix") return invalid("后端类型必须为 tcp 或 unix");
  if (b.Address.empty()) return invalid("后端地址不能为空");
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
    b.Scheme.clear();
    b.BasePath.clear();
  }
  // SkipTLSVerify only applies to https over tcp and is cleared in every other case.
  if (!(b.Type == "tcp" && b.Scheme == "https")) b.SkipTLSVerify = false;
  if (b.BasicAuth && !trimSpace(b.AuthTokenPath).empty()) {
    return invalid("Basic 登录适配和 Token 登录适配不能同时启用");
  }
  // The token cookie is set in this program's namespace: it may not take
  // the name of a session or another login cookie there.
  if (std::string tc = trimSpace(b.AuthTokenCookie);
      !tc.empty() && tc != std::string(core::kTokenLoginCookiePrefix) + b.ID && isProgramCookieName(tc))
    return invalid("Token 桥接 Cookie 不能使用 Vorna 自己的 Cookie 名称");
  if (b.Name.empty()) b.Name = b.ID;
  // On Linux a local-socket backend is an absolute AF_UNIX socket path.
  if (b.Type == "unix" && b.Address[0] != '/') return invalid("Unix Socket 地址格式不正确");
  return {};
}

// ---- reads ----

std::vector<Backend> listBackends(const core::Config& c) {
  std::vector<Backend> out = kBackends(c);
  // stable_sort keeps the stored order among records that share an id.
  std::stable_sort(out.begin(), out.end(), [](const Backend& a, const Backend& b) { return a.ID < b.ID; });
  return out;
}

const Backend* findBackend(const core::Config& c, std::string_view id) {
  for (const auto& b : kBackends(c))
    if (b.ID == id) return &b;
  return nullptr;
}

// An enabled record marked default wins. Otherwise the first enabled record in stored order is
// used, so a disabled default falls back instead of yielding nothing.
const Backend* defaultBackend(const core::Config& c) {
  for (const auto& b : kBackends(c))
    if (b.IsDefault && b.Enabled) return &b;
  for (const auto& b : kBackends(c))
    if (b.Enabled) return &b;
  return nullptr;
}

// Counts a default flag even on a disabled backend, unlike defaultBackend.
bool hasDefaultSite(const core::Config& c) {
  if (!trimSpace(kRootWebID(c)).empty()) return true;
  const auto& list = kBackends(c);
  return std::any_of(list.begin(), list.end(), [](const Backend& b) { return b.IsDefault; });
}

// Duplicate names across backends collapse into one entry, and blank names are skipped: {"sid", "
// "} contributes only sid.
std::set<std::string> allAuthCookieNames(const core::Config& c, std::string_view id) {
  std::set<std::string> out;
  for (const auto& b : kBackends(c)) {
    if (b.ID == id) continue;
    for (const auto& n : b.AuthCookies) {
      std::string t = trimSpace(n);
      if (!t.empty()) out.insert(std::move(t));
    }
  }
  return out;
}

// One prefix per namespaced backend, in stored order.
std::vector<std::string> cookieNamespacePrefixes(const core::Config& c) {
  std::vector<std::string> out;
  for (const auto& b : kBackends(c))
    if (b.CookieNamespace) out.push_back(core::CookieNames::backendPrefix(b.ID));
  return out;
}

// An empty root id gives nullopt, and so does a root id naming a missing or disabled site.
std::optional<HostedSite> rootWebSite(const core::Config& c) {
  const std::string& root = kRootWebID(c);
  if (root.empty()) return std::nullopt;
  for (auto& w : hostedSites(c)) {
    if (w.id == root) return w.enabled ? std::optional<HostedSite>(std::move(w)) : std::nullopt;
  }
  return std::nullopt;
}

// Backends are searched before hosted sites, each in stored order, and the first exact match on
// the normalised host wins. Disabled entries are skipped, and a Host that fails to normalise
// matches nothing.
DomainRouteResult domainRoute(const core::Config& c, std::string_view host) {
  DomainRouteResult out;
  // Most setups bind no domain at all: then the Host needs no reading.
  bool anyDomain = false;
  for (const auto& b : kBackends(c)) anyDomain = anyDomain || (b.Enabled && !b.Domains.empty());
  std::vector<HostedSite> sites = hostedSites(c);
  // Any hosted site, enabled or not, is enough to make the Host worth reading.
  anyDomain = anyDomain || !sites.empty();
  if (!anyDomain) return out;
  auto name = core::normalizeRequestHost(host);
  if (!name) return out;
  for (const auto& b : kBackends(c)) {
    if (!b.Enabled) continue;
    for (const auto& d : b.Domains) {
      if (d == *name) {
        out.backend = &b;
        return out;
      }
    }
  }
  for (auto& w : sites) {
    if (!w.enabled) continue;
    for (const auto& d : w.domains) {
      if (d == *name) {
        out.site = std::move(w);
        return out;
      }
    }
  }
  return out;
}

// Domains are compared exactly as given, so callers must pass names that are already normalised.
// The record being saved is skipped by its id, and an empty id skips nothing. Backends are checked
// before sites, and the first clash found is the one reported.
Status validateDomainConflicts(const core::Config& c, const std::vector<std::string>& domains,
                               std::string_view backendID, std::string_view siteID) {
  if (domains.empty()) return {};
  std::unordered_set<std::string> wanted(domains.begin(), domains.end());
  for (const auto& b : kBackends(c)) {
    if (!backendID.empty() && b.ID == backendID) continue;
    for (const auto& d : b.Domains) {
      if (wanted.count(d)) {
        return fail(Error(fmt::format("域名 {} 已绑定到服务路由条目 {}", d, b.ID), std::string(kErrDomainConflict)));
      }
    }
  }
  for (const auto& w : hostedSites(c)) {
    const std::string& id = w.id;
    if (!siteID.empty() && id == siteID) continue;
    for (const auto& d : w.domains) {
      if (wanted.count(d)) {
        return fail(Error(fmt::format("域名 {} 已绑定到静态站点 {}", d, id), std::string(kErrDomainConflict)));
      }
    }
  }
  return {};
}

// ---- changes ----

Status upsertBackend(core::Store& store, const Backend& record) {
  // Validates a copy, so the caller's record is left untouched, and returns before the store is
  // touched when validation fails.
  Backend rec = record;
  if (auto st = validateBackend(rec); !st) return st;
  return store.mutate([&](core::Config& c) -> Status {
    if (auto st = validateDomainConflicts(c, rec.Domains, rec.ID, ""); !st) return st;
    auto& list = kBackends(c);
    // Making this record the default clears the flag on every other backend and unsets the root
    // web site id.
    if (rec.IsDefault) {
      for (auto& b : list) b.IsDefault = false;
      kRootWebID(c).clear();
    }
    // An existing id is replaced wholesale, including its Enabled value.
    if (Backend* b = findMutable(c, rec.ID)) {
      *b = rec;
      return {};
    }
    Backend added = rec;
    // The first backend added to an empty setup, with no backends, no sites and no default,
    // becomes the default.
    if (!added.IsDefault && !hasDefaultSite(c) && list.empty() && hostedSites(c).empty()) added.IsDefault = true;
    // New records always start enabled, whatever Enabled held.
    added.Enabled = true;
    list.push_back(std::move(added));
    list.null = false;
    return {};
  });
}

// Removes the first record with that id; a missing id fails with notFound and changes nothing.
Status deleteBackend(core::Store& store, const std::string& id) {
  return store.mutate([&](core::Config& c) -> Status {
    auto& list = kBackends(c);
    auto it = std::find_if(list.begin(), list.end(), [&](const Backend& b) { return b.ID == id; });
    if (it == list.end()) return fail(notFound());
    list.erase(it);
    list.null = false;
    return {};
  });
}

// Fails with notFound for an unknown id. Otherwise it sets IsDefault only on records with this id
// and clears the root web site id.
Status setDefaultBackend(core::Store& store, const std::string& id) {
  return store.mutate([&](core::Config& c) -> Status {
    if (!findMutable(c, id)) return fail(notFound());
    for (auto& b : kBackends(c)) b.IsDefault = b.ID == id;
    kRootWebID(c).clear();
    return {};
  });
}

// Changes only Enabled, so a disabled default stays marked default while defaultBackend picks the
// first enabled record instead.
Status setBackendEnabled(core::Store& store, const std::string& id, bool enabled) {
  return store.mutate([&](core::Config& c) -> Status {
    Backend* b = findMutable(c, id);
    if (!b) return fail(notFound());
    b->Enabled = enabled;
    return {};
  });
}

// Always succeeds; the flag lives in the config itself, not on any backend.
Status setAllowSwitchEntry(core::Store& store, bool allow) {
  return store.mutate([&](core::Config& c) -> Status {
    kAllowSwitchEntry(c) = allow;
    return {};
  });
}

}  // namespace vorna::proxy
