/*
 * Converts hosted web site records between the typed WebSite and the JSON kept in the config,
 * validates them, and edits them inside store mutations. Reads go through webSiteFromStored, which
 * falls back to reading member by member when a record does not parse, and every write goes
 * through webSiteToJson. Each operation that removes or disables the root site, or clears the root
 * selection, also clears proxy::kRootWebID and calls repairDefaultBackend. setRootWebSite clears
 * IsDefault on every backend, which keeps the root site and a default backend apart.
 */
#include "sharing/websites.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "core/domains.h"
#include "proxy/backends.h"

namespace vorna::sharing {
namespace {

// Evaluates expr once and, on an error, returns fail(error) from the enclosing function; used
// inside a store.mutate lambda, it returns from that lambda only.
#define SHARING_TRY(expr)            \
  do {                               \
    if (auto _st = (expr); !_st)     \
      return fail(_st.error());      \
  } while (0)

// Compared exactly and case-sensitively after trimming, so "admin" is refused but "Admin" passes.
constexpr std::string_view kReservedIDs[] = {"admin", "@admin", "@app", "@auth", "@share", "@web", "api", "favicon.ico"};

// Accepts only non-empty ASCII letters, digits, '_' and '-': "my-site_2" passes, while "my site"
// and "a.b" fail.
bool validSiteID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Returns the first record with that id as a pointer into kWebSites(c); it stays valid only until
// that list is changed.
StoredWebSite* findStored(core::Config& c, std::string_view id) {
  for (auto& w : kWebSites(c))
    if (w.id() == id) return &w;
  return nullptr;
}

}  // namespace

// Domains are left out when empty, while default_pages is written as null for nullopt and as an
// array otherwise, so an empty list survives a round trip as "no default page".
Json webSiteToJson(const WebSite& s) {
  Json j = Json::object();
  if (!s.Domains.empty()) j["domains"] = s.Domains;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["root_dir"] = s.RootDir;
  if (s.DefaultPages) {
    j["default_pages"] = Json::array();
    for (const auto& p : *s.DefaultPages) j["default_pages"].push_back(p);
  } else {
    j["default_pages"] = nullptr;
  }
  j["allow_directory_listing"] = s.AllowDirectoryListing;
  j["enabled"] = s.Enabled;
  return j;
}

// Members are read in order and the first one that fails aborts with its error; default_pages
// becomes a value only when the reader reports it was not null.
Result<WebSite> webSiteFromJson(const Json& j) {
  WebSite s;
  if (!j.is_object()) return fail("not an object");
  SHARING_TRY(readStringList(j, "domains", s.Domains));
  SHARING_TRY(readString(j, "id", s.ID));
  SHARING_TRY(readString(j, "name", s.Name));
  SHARING_TRY(readString(j, "root_dir", s.RootDir));
  std::vector<std::string> pages;
  bool wasNull = true;
  SHARING_TRY(readStringList(j, "default_pages", pages, &wasNull));
  if (!wasNull) s.DefaultPages = std::move(pages);
  SHARING_TRY(readBool(j, "allow_directory_listing", s.AllowDirectoryListing));
  SHARING_TRY(readBool(j, "enabled", s.Enabled));
  return s;
}

// When the strict read fails, each member is read on its own and read errors are ignored, so one
// damaged member does not hide the rest of the record.
WebSite webSiteFromStored(const StoredWebSite& raw) {
  auto s = webSiteFromJson(raw.raw);
  if (s) return *s;
  // A damaged member keeps the rest readable.
  WebSite out;
  const Json& j = raw.raw;
  (void)readStringList(j, "domains", out.Domains);
  (void)readString(j, "id", out.ID);
  (void)readString(j, "name", out.Name);
  (void)readString(j, "root_dir", out.RootDir);
  std::vector<std::string> pages;
  bool wasNull = true;
  if (readStringList(j, "default_pages", pages, &wasNull) && !wasNull) out.DefaultPages = std::move(pages);
  (void)readBool(j, "allow_directory_listing", out.AllowDirectoryListing);
  (void)readBool(j, "enabled", out.Enabled);
  return out;
}

// Only nullopt yields the two built-in names; an empty list stays empty.
std::vector<std::string> effectiveDefaultPages(const WebSite& s) {
  if (!s.DefaultPages) return {"index.html", "index.htm"};
  return *s.DefaultPages;
}

// Backslashes become '/', blanks are trimmed and blank entries dropped, and a repeated cleaned
// path is kept once: [" a\\b.html ", "", "a/b.html"] gives ["a/b.html"]. The ".." test runs before
// cleanPath, so "x/../y" is refused even though it would clean to "y", and "./" cleans to "." and
// is refused. nullopt comes back as the explicit default pair, so a validated record never keeps
// nullopt.
Result<std::optional<std::vector<std::string>>> normalizeWebDefaultPages(
    const std::optional<std::vector<std::string>>& pages) {
  if (!pages) return std::optional<std::vector<std::string>>(std::vector<std::string>{"index.html", "index.htm"});
  std::vector<std::string> out;
  for (const auto& raw : *pages) {
    std::string p = trimSpace(replaceAll(raw, "\\", "/"));
    if (p.empty()) continue;
    if (p[0] == '/') return fail("默认主页必须使用站点内的相对路径");
    for (const auto& comp : split(p, "/"))
      if (comp == "..") return fail("默认主页不能超出站点根目录");
    std::string clean = cleanPath(p);
    if (clean == ".") return fail("默认主页不能是站点根目录");
    if (std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(std::move(clean));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Fields are trimmed and written back into s before any check, so a failing call still leaves s
// changed. Domain errors are reported before ID errors.
Status validateWebSite(WebSite& s) {
  s.ID = trimSpace(s.ID);
  s.Name = trimSpace(s.Name);
  s.RootDir = trimSpace(s.RootDir);
  auto domains = core::normalizeDomains(s.Domains);
  if (!domains) return fail(domains.error().message());
  s.Domains = std::move(*domains);
  if (s.ID.empty()) return fail("站点标识不能为空");
  if (!validSiteID(s.ID)) return fail("站点标识只支持字母/数字/下划线/中划线");
  for (auto r : kReservedIDs)
    if (s.ID == r) return fail(fmt::format("标识 {} 为保留路径", s.ID));
  // RootDir is replaced by the absolute path only after stat confirms it names a directory.
  if (s.RootDir.empty()) return fail("站点根目录不能为空");
  auto abs = absPath(s.RootDir);
  if (!abs) return fail(fmt::format("站点根目录无效: {}", abs.error().message()));
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("站点根目录不存在或不是目录");
  s.RootDir = *abs;
  // An empty name falls back to the ID.
  if (s.Name.empty()) s.Name = s.ID;
  auto pages = normalizeWebDefaultPages(s.DefaultPages);
  if (!pages) return fail(pages.error());
  s.DefaultPages = std::move(*pages);
  return {};
}

// Converts only the first record with a matching id.
std::optional<WebSite> getWebSite(const core::Config& c, std::string_view id) {
  for (const auto& w : kWebSites(c))
    if (w.id() == id) return webSiteFromStored(w);
  return std::nullopt;
}

std::vector<WebSite> listWebSites(const core::Config& c) {
  std::vector<WebSite> out;
  for (const auto& w : kWebSites(c)) out.push_back(webSiteFromStored(w));
  // stable_sort keeps stored order among records with equal IDs.
  std::stable_sort(out.begin(), out.end(), [](const WebSite& a, const WebSite& b) { return a.ID < b.ID; });
  return out;
}

std::string rootWebSelectedID(const core::Config& c) {
  // The selected ID wins, and proxy::kRootWebID is used only when the selection is empty.
  return kRootWebSelectedID(c).empty() ? proxy::kRootWebID(c) : kRootWebSelectedID(c);
}

// The first loop returns when some backend is already both default and enabled; otherwise the
// first enabled backend is marked default, and nothing changes when none is enabled.
void repairDefaultBackend(core::Config& c) {
  for (const auto& b : proxy::kBackends(c))
    if (b.IsDefault && b.Enabled) return;
  for (auto& b : proxy::kBackends(c)) {
    if (b.Enabled) {
      b.IsDefault = true;
      return;
    }
  }
}

Status upsertWebSite(core::Store& store, WebSite site) {
  // Validation runs before the mutation, so the lambda stores the trimmed, absolute and normalised
  // record.
  SHARING_TRY(validateWebSite(site));
  return store.mutate([&](core::Config& c) -> Status {
    SHARING_TRY(proxy::validateDomainConflicts(c, site.Domains, "", site.ID));
    // Updating replaces the whole stored JSON with the caller's record, including its Enabled
    // value; disabling the current root site hands the default role back to a backend.
    if (StoredWebSite* existing = findStored(c, site.ID)) {
      existing->raw = webSiteToJson(site);
      if (!site.Enabled && proxy::kRootWebID(c) == site.ID) {
        proxy::kRootWebID(c).clear();
        repairDefaultBackend(c);
      }
      return {};
    }
    // A new site is always stored enabled, whatever the caller passed.
    site.Enabled = true;
    const auto& backends = proxy::kBackends(c);
    // hasDefault is taken before the push: it is true when a root ID is set, even a blank-padded
    // one, or when any backend is default.
    bool hasDefault = !trimSpace(proxy::kRootWebID(c)).empty() ||
                      std::any_of(backends.begin(), backends.end(), [](const proxy::Backend& b) { return b.IsDefault; });
    kWebSites(c).push_back(StoredWebSite{webSiteToJson(site)});
    kWebSites(c).null = false;
    // Only the very first entry becomes the root site: with no backends and no earlier sites, the
    // sum after the push is 1.
    if (!hasDefault && proxy::kBackends(c).size() + kWebSites(c).size() == 1) {
      proxy::kRootWebID(c) = site.ID;
      kRootWebSelectedID(c) = site.ID;
    }
    return {};
  });
}

Status deleteWebSite(core::Store& store, const std::string& id) {
  return store.mutate([&](core::Config& c) -> Status {
    auto& list = kWebSites(c);
    auto it = std::find_if(list.begin(), list.end(), [&](const StoredWebSite& w) { return w.id() == id; });
    if (it == list.end()) return fail("站点不存在");
    list.erase(it);
    list.null = false;
    // Deleting the root site clears it and repairs the backend default; the selection is cleared
    // independently because it may name this site even when the root ID does not.
    if (proxy::kRootWebID(c) == id) {
      proxy::kRootWebID(c).clear();
      repairDefaultBackend(c);
    }
    if (kRootWebSelectedID(c) == id) kRootWebSelectedID(c).clear();
    return {};
  });
}

Status setWebSiteEnabled(core::Store& store, const std::string& id, bool enabled) {
  return store.mutate([&](core::Config& c) -> Status {
    StoredWebSite* stored = findStored(c, id);
    if (!stored) return fail("站点不存在");
    // Round-trips the record through WebSite so only Enabled changes; no validation runs here.
    WebSite site = webSiteFromStored(*stored);
    site.Enabled = enabled;
    stored->raw = webSiteToJson(site);
    if (!enabled && proxy::kRootWebID(c) == id) {
      proxy::kRootWebID(c).clear();
      repairDefaultBackend(c);
    }
    return {};
  });
}

Status setRootWebSite(core::Store& store, std::string_view rawID) {
  std::string id = trimSpace(rawID);
  // An empty ID with nothing to clear returns without a mutation.
  if (id.empty()) {
    const auto snap = store.snapshot();
    if (proxy::kRootWebID(*snap).empty() && kRootWebSelectedID(*snap).empty()) return {};
  }
  return store.mutate([&](core::Config& c) -> Status {
    if (id.empty()) {
      proxy::kRootWebID(c).clear();
      kRootWebSelectedID(c).clear();
      repairDefaultBackend(c);
      return {};
    }
    StoredWebSite* stored = findStored(c, id);
    if (!stored) return fail("站点不存在");
    // Only an existing, enabled site can become root, and setting it clears IsDefault on every
    // backend.
    if (!stored->enabled()) return fail("站点已停用");
    proxy::kRootWebID(c) = id;
    kRootWebSelectedID(c) = id;
    for (auto& b : proxy::kBackends(c)) b.IsDefault = false;
    return {};
  });
}

}  // namespace vorna::sharing
