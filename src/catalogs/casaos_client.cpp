/*
 * Downloads the CasaOS store index, Compose files and icons, checks every address against the
 * mirror and raw-file roots, and keeps the last good index on disk as catalog.json.
 * resolveEntryURL turns an index reference into a mirror URL. getOfficialBytes fetches it and,
 * when that download fails, tries once more at the raw-file URL that officialRawURL derives; the
 * HTTP client's checkRedirect hook sends every redirect through validateOfficialRedirect.
 * fetchCatalog parses, filters and sorts the index, and loadCatalog and Find choose between the
 * cached copy and a new download while holding mu_, saving and pruning records after a successful
 * download. The free functions decode and encode the index and cache documents, map architecture
 * names onto one spelling, and sniff and check icon bytes.
 */
#include "catalogs/casaos_client.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/store_files.h"
#include "catalogs/casaos_raster.h"
#include "catalogs/casaos_svg.h"
#include "http/client.h"
#include "http/handler.h"

namespace vorna::catalogs::casaos {

namespace {

// fresh() compares a catalogue's age with this; an older cache makes loadCatalog (kList) and Find
// download again.
constexpr auto kCatalogMaxAge = std::chrono::hours(6);
// validateOfficialRedirect fails when the count of redirects followed, the current one included,
// exceeds this, so the fourth redirect of a request is refused.
constexpr size_t kMaxRedirects = 3;
// Raster icons must be between 1 and this many pixels on each side.
constexpr int64_t kMaxIconSide = 4096;
constexpr const char* kCatalogAccept = "application/json,text/yaml,text/plain,image/png,image/jpeg,image/webp";
constexpr const char* kCatalogUserAgent = "Vorna CasaOS Catalog/1.0";

// Carries ENOENT so callers can tell a missing entry or icon apart from a download or decode
// failure.
Error fileDoesNotExist() { return Error("file does not exist", {}, ENOENT); }

// The host is compared without regard to case. Requiring u.host to equal u.hostname() rejects an
// explicit port or any host text beyond the bare name with portMessage; a scheme other than https
// or another host fails with outside.
Status checkCatalogHost(const http::URL& u, std::string_view host, std::string_view outside,
                        std::string_view portMessage) {
  if (u.scheme != "https" || !equalFold(u.hostname(), host)) return fail(std::string(outside));
  if (!u.port().empty() || u.host != u.hostname()) return fail(std::string(portMessage));
  return {};
}

// ---- index and cache documents ----

Status decodeEntry(const Json& j, Entry& e) {
  // A null item leaves e default, so a null in the index array becomes an Entry with every field
  // empty.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into a CasaOS catalog entry");
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &e.ID},         {"title", &e.Title},         {"tagline", &e.Tagline},        {"category", &e.Category},
      {"version", &e.Version}, {"author", &e.Author},     {"developer", &e.Developer},    {"icon", &e.Icon},
      {"thumbnail", &e.Thumbnail}, {"compose_url", &e.ComposeURL}, {"meta_url", &e.MetaURL},
      {"content_hash", &e.ContentHash}};
  // The first field that readString rejects stops decoding and its error is returned; the fields
  // after it stay unset.
  for (auto [key, field] : texts) {
    if (auto st = readString(j, key, *field); !st) return st;
  }
  return readStringList(j, "architectures", e.Architectures);
}

// Null leaves out untouched; otherwise out is cleared first, so a failing item leaves only the
// items decoded before it.
Status decodeEntries(const Json& arr, std::vector<Entry>& out) {
  if (arr.is_null()) return {};
  if (!arr.is_array()) return fail("json: cannot unmarshal " + jsonTypeName(arr) + " into a list of CasaOS entries");
  out.clear();
  out.reserve(arr.size());
  for (const Json& item : arr) {
    Entry e;
    if (auto st = decodeEntry(item, e); !st) return st;
    out.push_back(std::move(e));
  }
  return {};
}

// id, title and compose_url are always written, even when empty; the other texts and the
// architecture list appear only when non-empty.
Json entryToJson(const Entry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["title"] = e.Title;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("tagline", e.Tagline);
  opt("category", e.Category);
  opt("version", e.Version);
  opt("author", e.Author);
  opt("developer", e.Developer);
  if (!e.Architectures.empty()) j["architectures"] = e.Architectures;
  opt("icon", e.Icon);
  opt("thumbnail", e.Thumbnail);
  j["compose_url"] = e.ComposeURL;
  opt("meta_url", e.MetaURL);
  opt("content_hash", e.ContentHash);
  return j;
}

}  // namespace

Result<std::vector<Entry>> parseCatalog(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error().wrap("decode CasaOS catalog"));
  std::vector<Entry> entries;
  // An array that decodes is returned as is, even with zero entries, and fetchCatalog then reports
  // no valid applications. An array with a bad item falls through and is reported by the check
  // below as an array that cannot be a catalog, not with the item's own error.
  if (doc->is_array()) {
    if (auto st = decodeEntries(*doc, entries); st) return entries;
  }
  if (!doc->is_object() && !doc->is_null()) {
    return fail(Error("json: cannot unmarshal " + jsonTypeName(*doc) + " into a CasaOS catalog").wrap("decode CasaOS catalog"));
  }
  // For an object, apps wins whenever it holds entries and items is used only when apps is missing
  // or empty, e.g. {"apps":[],"items":[{...}]} yields the items list. A null document, or an
  // object with neither list, ends in "contains no applications".
  std::vector<Entry> apps, items;
  if (doc->is_object()) {
    const Json* a = findMember(*doc, "apps");
    const Json* i = findMember(*doc, "items");
    if (a) {
      if (auto st = decodeEntries(*a, apps); !st) return fail(st.error().wrap("decode CasaOS catalog"));
    }
    if (i) {
      if (auto st = decodeEntries(*i, items); !st) return fail(st.error().wrap("decode CasaOS catalog"));
    }
  }
  if (!apps.empty()) return apps;
  if (!items.empty()) return items;
  return fail("CasaOS catalog contains no applications");
}

std::string encodeCatalog(const Catalog& c) {
  Json j = Json::object();
  j["schema"] = c.Schema;
  j["source"] = c.Source;
  // RefreshedAt is written in UTC; decodeCatalog parses it back to nanoseconds.
  j["refreshedAt"] = formatRFC3339(c.RefreshedAt, TimeZoneForm::kUTC, true);
  Json apps = Json::array();
  for (const auto& e : c.Apps) apps.push_back(entryToJson(e));
  j["apps"] = std::move(apps);
  return dumpIndent(j) + "\n";
}

// Reads the document encodeCatalog writes. An empty refreshedAt leaves RefreshedAt at the epoch,
// which readCache then treats as unusable.
Result<Catalog> decodeCatalog(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("CasaOS catalog cache is not an object");
  Catalog c;
  int64_t schema = 0;
  std::string refreshed;
  if (auto st = readInt64(*doc, "schema", schema); !st) return fail(st.error());
  if (auto st = readString(*doc, "source", c.Source); !st) return fail(st.error());
  if (auto st = readString(*doc, "refreshedAt", refreshed); !st) return fail(st.error());
  if (const Json* apps = findMember(*doc, "apps")) {
    if (auto st = decodeEntries(*apps, c.Apps); !st) return fail(st.error());
  }
  c.Schema = int(schema);
  if (!refreshed.empty()) {
    auto ns = parseRFC3339Nanos(refreshed);
    if (!ns) return fail(ns.error());
    // The nanosecond count is cast to WallTime's own duration; duration_cast truncates any finer
    // part.
    c.RefreshedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*ns)));
  }
  return c;
}

// ---- architectures and apps ----

std::string normalizeArch(std::string_view name) {
  // Names are trimmed and lowered, then folded into one spelling per family, e.g. " AArch64 "
  // becomes "arm64" and "x86_64" becomes "amd64". Unknown names pass through lowered, so "RISCV64"
  // becomes "riscv64".
  std::string n = toLower(trimSpace(name));
  if (n == "386" || n == "i386" || n == "i686") return "386";
  if (n == "arm" || n == "armhf" || n == "armv7" || n == "armv7l") return "arm";
  if (n == "amd64" || n == "x86-64" || n == "x86_64") return "amd64";
  if (n == "arm64" || n == "aarch64" || n == "arm64v8") return "arm64";
  return n;
}

std::vector<std::string> normalizeArchitectures(const std::vector<std::string>& names) {
  // The set drops empties and duplicates and yields sorted names, so ["aarch64","arm64","amd64"]
  // gives ["amd64","arm64"].
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string a = normalizeArch(n);
    if (!a.empty()) seen.insert(a);
  }
  return {seen.begin(), seen.end()};
}

Compatibility architectureCompatible(const std::vector<std::string>& names, std::string_view hostArch) {
  // An entry with no architectures runs anywhere. Otherwise each name is normalised before
  // comparison, so "aarch64" matches host "arm64", and the reason quotes the host's normalised
  // form.
  if (names.empty()) return {true, {}};
  std::string host = normalizeArch(hostArch);
  for (const auto& n : names) {
    if (normalizeArch(n) == host) return {true, {}};
  }
  return {false, fmt::format("当前应用不支持 {} 架构", host)};
}

// Returns the first text that is non-empty after trimming, already trimmed; if every text is blank
// the result is empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    std::string s = trimSpace(t);
    if (!s.empty()) return s;
  }
  return {};
}

std::vector<App> catalogApps(const Catalog& c, std::string_view hostArch) {
  std::string host = normalizeArch(hostArch);
  std::vector<App> out;
  std::set<std::string> seen;
  for (const auto& e : c.Apps) {
    // Only the first entry with a given ID is kept, in catalogue order.
    if (!seen.insert(e.ID).second) continue;
    App a;
    a.SourceID = e.ID;
    a.InternalID = InternalID(e.ID);
    // Name falls back to the ID when the title is blank, and Author falls back to Developer.
    a.Name = firstNonEmpty({e.Title, e.ID});
    a.Summary = trimSpace(e.Tagline);
    a.Category = trimSpace(e.Category);
    a.Version = trimSpace(e.Version);
    a.Author = firstNonEmpty({e.Author, e.Developer});
    a.Developer = trimSpace(e.Developer);
    a.Architectures = normalizeArchitectures(e.Architectures);
    // Compatibility is judged on the raw architecture list, while Architectures shows the
    // normalised, sorted set.
    auto compat = architectureCompatible(e.Architectures, host);
    a.Compatible = compat.compatible;
    a.CompatibilityError = compat.reason;
    out.push_back(std::move(a));
  }
  return out;
}

// ---- address rules ----

Status validateOfficialSourcePath(const http::URL& u, std::string_view prefix) {
  std::string escaped = toLower(u.escapedPath());
  // Encoded slashes and backslashes are refused in any case, since cleaning the decoded path could
  // not tell them from real separators.
  if (escaped.find("%2f") != std::string::npos || escaped.find("%5c") != std::string::npos ||
      u.path.find('\\') != std::string::npos || u.rawPath.find('\\') != std::string::npos)
    return fail("CasaOS source URL contains an unsafe encoded path");
  // prefix ends in "/"; bare is the prefix without it.
  std::string_view bare = prefix.substr(0, prefix.size() - 1);
  std::string cleaned = cleanPath(u.path);
  // The raw path must start with the full prefix and the cleaned path must stay under it, so
  // "<prefix>../x" fails. The root itself, with nothing after it, fails too.
  if (!u.path.starts_with(prefix) || !cleaned.starts_with(bare) || cleaned == bare)
    return fail("URL is outside the official CasaOS source path");
  std::string_view rest = cleaned;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  // Any empty, "." or ".." segment left after the prefix fails.
  for (const auto& seg : split(rest, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return fail("CasaOS source URL contains an unsafe path segment");
  }
  // Credentials, a query or a fragment fail even when the path passes.
  if (!u.rawQuery.empty() || !u.fragment.empty() || !u.user.empty())
    return fail("CasaOS source URL cannot contain credentials, query, or fragment");
  return {};
}

Client::~Client() = default;

// Trims and absolutises the data directory, creates <data>/casaos with mode 0700, and builds the
// mirror root from mirrorHost and kMirrorRootPath. The parsed root's path, with the slash appended
// at parse, becomes rootPrefix_, which every mirror URL must start with.
Result<std::unique_ptr<Client>> Client::New(const std::string& dataDir, ClientOptions opts) {
  std::string d = trimSpace(dataDir);
  if (d.empty()) return fail("CasaOS data directory is required");
  if (trimSpace(opts.mirrorHost).empty() || trimSpace(opts.rawHost).empty())
    return fail("CasaOS mirror and raw-file hosts are required");
  auto abs = absPath(d);
  if (!abs) return fail(abs.error());
  std::unique_ptr<Client> c(new Client());
  c->dir_ = joinPath(*abs, "casaos");
  c->baseURL_ = fmt::format("https://{}{}", opts.mirrorHost, kMirrorRootPath);
  auto root = http::URL::parse(c->baseURL_ + "/");
  if (!root) return fail(root.error());
  c->root_ = std::move(*root);
  c->rootPrefix_ = c->root_.path;
  if (auto st = mkdirAll(c->dir_, 0700); !st) return fail(st.error());
  // fresh() and fetchCatalog call opts_.now() without a check, so a missing clock is replaced by
  // the system clock.
  if (!opts.now) opts.now = systemNow();

  http::TransportOptions t;
  if (!opts.connectTo.empty()) {
    auto colon = opts.connectTo.rfind(':');
    if (colon == std::string::npos) return fail("CasaOS connect-to address must be host:port");
    int port = std::atoi(opts.connectTo.c_str() + colon + 1);
    std::string target = opts.connectTo.substr(0, colon);
    for (const auto& h : {opts.mirrorHost, opts.rawHost}) t.connectTo.push_back({h, 0, target, port});
  } else {
    t.proxy = http::environmentProxySelector();
  }
  t.caFile = opts.caFile;
  http::ClientOptions co;
  co.timeout = opts.timeout;
  // The hook keeps a raw pointer; http_, which holds the hook, is owned by the same Client and is
  // destroyed with it.
  Client* self = c.get();
  co.checkRedirect = [self](const http::RedirectInfo& info) -> Status {
    auto u = http::URL::parse(info.url);
    if (!u) return fail(u.error());
    return self->validateOfficialRedirect(*u, info.via.size());
  };
  c->opts_ = std::move(opts);
  c->http_ = std::make_unique<http::Client>(std::move(t), std::move(co));
  return c;
}

Status Client::validateOfficialURL(const http::URL& u) const {
  if (auto st = checkCatalogHost(u, opts_.mirrorHost, "URL is outside the official CasaOS source",
                                 "official CasaOS source must not use an explicit port or alternate host");
      !st)
    return st;
  return validateOfficialSourcePath(u, rootPrefix_);
}

// A redirect must land on rawHost under kRawRootPrefix, so a redirect back to the mirror is
// refused.
Status Client::validateOfficialRedirect(const http::URL& u, size_t redirects) const {
  if (redirects > kMaxRedirects) return fail("too many CasaOS source redirects");
  if (auto st = checkCatalogHost(u, opts_.rawHost, "redirect is outside the official CasaOS source",
                                 "official CasaOS redirect must not use an explicit port or alternate host");
      !st)
    return st;
  return validateOfficialSourcePath(u, kRawRootPrefix);
}

// Resolves an index reference against root_. A "//host/..." reference is refused. A rooted path
// not already under rootPrefix_ loses its leading slash and resolves inside the root, so
// "/Apps/x/docker-compose.yml" becomes "<root>/Apps/x/docker-compose.yml". An absolute URL stays
// itself and must pass validateOfficialURL.
Result<http::URL> Client::resolveEntryURL(std::string_view text) const {
  std::string t = trimSpace(text);
  if (t.empty()) return fail("source path is empty");
  auto ref = http::URL::parse(t);
  if (!ref) return fail(ref.error());
  if (t.starts_with("//")) return fail("CasaOS source URL cannot use an alternate host");
  if (ref->path.starts_with("/") && !ref->path.starts_with(rootPrefix_) && t.starts_with("/")) {
    // An absolute path outside the repository is taken relative to its root.
    ref = http::URL::parse(std::string_view(t).substr(1));
    if (!ref) return fail(ref.error());
  }
  http::URL u = root_.resolveReference(*ref);
  if (auto st = validateOfficialURL(u); !st) return fail(st.error());
  return u;
}

// Swaps rootPrefix_ for kRawRootPrefix and keeps the rest of the path, e.g.
// "<rootPrefix_>index.json" becomes "<kRawRootPrefix>index.json" on rawHost. The result must pass
// the redirect rules with zero redirects counted.
Result<http::URL> Client::officialRawURL(const http::URL& mirror) const {
  if (auto st = validateOfficialURL(mirror); !st) return fail(st.error());
  std::string_view rest = mirror.path;
  // The removal is in range because validateOfficialURL has just required the path to start with
  // rootPrefix_.
  rest.remove_prefix(rootPrefix_.size());
  if (rest.empty()) return fail("CasaOS source path is empty");
  http::URL raw;
  raw.scheme = "https";
  raw.host = opts_.rawHost;
  raw.path = std::string(kRawRootPrefix) + std::string(rest);
  if (auto st = validateOfficialRedirect(raw, 0); !st) return fail(st.error());
  return raw;
}

// ---- downloads ----

Result<std::string> Client::getBytes(const Context& ctx, const http::URL& u, int64_t limit) const {
  http::ClientRequest req;
  req.method = "GET";
  req.url = u.string();
  req.headers.set("Accept", kCatalogAccept);
  req.headers.set("User-Agent", kCatalogUserAgent);
  return fetchStoreBody(*http_, ctx, req, limit, "CasaOS source");
}

Result<std::string> Client::getOfficialBytes(const Context& ctx, const http::URL& u, int64_t limit) const {
  // The raw-file copy is tried only when the mirror failed and the context is still live. If no
  // raw URL can be built, or that download fails too, the mirror's error is returned.
  auto first = getBytes(ctx, u, limit);
  if (first || ctx.done()) return first;
  auto raw = officialRawURL(u);
  if (!raw) return first;
  auto second = getBytes(ctx, *raw, limit);
  if (!second) return first;
  return second;
}

Result<Catalog> Client::fetchCatalog(const Context& ctx) const {
  auto indexURL = resolveEntryURL("index.json");
  if (!indexURL) return fail(indexURL.error().wrap("download CasaOS catalog"));
  auto body = getOfficialBytes(ctx, *indexURL, kIndexLimit);
  if (!body) return fail(body.error().wrap("download CasaOS catalog"));
  auto entries = parseCatalog(*body);
  if (!entries) return fail(entries.error());
  Catalog c;
  std::set<std::string> ids;
  // Entries are checked in index order: trimmed IDs that are invalid, repeat an ID already kept,
  // or have a Compose or non-blank metadata reference that fails resolveEntryURL are skipped with
  // a log line. A repeat is compared only with kept IDs, so a later copy survives when the first
  // was skipped.
  for (auto& e : *entries) {
    e.ID = trimSpace(e.ID);
    if (!ValidSourceID(e.ID)) {
      log::printf("skip CasaOS catalog entry with invalid application ID {}", quote(e.ID));
      continue;
    }
    if (ids.contains(e.ID)) {
      log::printf("skip duplicate CasaOS catalog entry {}", e.ID);
      continue;
    }
    if (auto cu = resolveEntryURL(e.ComposeURL); !cu) {
      log::printf("skip CasaOS application {} with an invalid Compose source: {}", e.ID, cu.error().message());
      continue;
    }
    if (!trimSpace(e.MetaURL).empty()) {
      if (auto mu = resolveEntryURL(e.MetaURL); !mu) {
        log::printf("skip CasaOS application {} with an invalid metadata source: {}", e.ID, mu.error().message());
        continue;
      }
    }
    ids.insert(e.ID);
    c.Apps.push_back(std::move(e));
  }
  if (c.Apps.empty()) return fail("CasaOS catalog contains no valid applications");
  // Each title is lowered once: lowering both sides in every comparison made
  // one long title cost its whole length each time another entry passed it.
  std::vector<std::string> keys;
  keys.reserve(c.Apps.size());
  for (const auto& e : c.Apps) keys.push_back(toLower(e.Title));
  std::vector<size_t> order(c.Apps.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // Sorting indices by the lowered titles and then moving the entries keeps equal titles in index
  // order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<Entry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(c.Apps[i]));
  c.Apps = std::move(sorted);
  // Schema 1 and a non-epoch RefreshedAt are what readCache requires of the saved file.
  c.Schema = 1;
  c.Source = baseURL_;
  c.RefreshedAt = opts_.now();
  return c;
}

// ---- the cache ----

Result<Catalog> Client::readCache() const {
  // A read or decode error, a schema other than 1, an empty app list or an epoch timestamp all
  // make the cache unusable, and callers then treat it as absent.
  auto text = readFile(joinPath(dir_, "catalog.json"));
  if (!text) return fail(text.error());
  auto c = decodeCatalog(*text);
  if (!c) return c;
  if (c->Schema != 1 || c->Apps.empty() || c->RefreshedAt.time_since_epoch().count() == 0)
    return fail("CasaOS catalog cache is not usable");
  return c;
}

Status Client::saveCatalog(const Catalog& c) const {
  return writeAtomic(joinPath(dir_, "catalog.json"), encodeCatalog(c), 0600);
}

bool Client::fresh(const Catalog& c) const {
  // With the 6-hour limit, a catalogue refreshed at 09:00 stays fresh through 15:00 and is stale
  // after it.
  auto age = opts_.now() - c.RefreshedAt;
  return age <= kCatalogMaxAge;  // a time in the future counts as fresh
}

Result<LoadedCatalog> Client::loadCatalog(const Context& ctx, LoadMode mode) {
  // The whole load runs under mu_, so concurrent callers wait for a single download. Only kList
  // reads the cache: a fresh cache is returned as is, and a stale one is kept in case the download
  // fails. After a download, a failed save is an error only for kRefresh. Records are pruned only
  // after the save succeeds.
  std::lock_guard lk(mu_);
  std::optional<Catalog> cached;
  if (mode == LoadMode::kList) {
    if (auto c = readCache(); c) cached = std::move(*c);
    if (cached && fresh(*cached)) return LoadedCatalog{std::move(*cached), true, {}};
  }
  auto fetched = fetchCatalog(ctx);
  if (!fetched) {
    if (cached) return LoadedCatalog{std::move(*cached), true, std::string(kWarnRefreshFailed)};
    return fail(fetched.error());
  }
  LoadedCatalog out{std::move(*fetched), false, {}};
  if (auto st = saveCatalog(out.catalog); !st) {
    if (mode == LoadMode::kRefresh) return fail(st.error());
    out.warning = std::string(kWarnCacheWriteFailed);
  } else {
    pruneRecords(out.catalog);
  }
  return out;
}

// Unlike loadCatalog, Find always reads the cache, falls back to a stale one without a warning,
// and fails when the save after a download fails. The search by exact ID runs after the lock is
// released.
Result<Entry> Client::Find(const Context& ctx, std::string_view sourceID) {
  if (!ValidSourceID(sourceID)) return fail("invalid CasaOS application ID");
  Catalog catalog;
  {
    std::lock_guard lk(mu_);
    auto cached = readCache();
    if (cached && fresh(*cached)) {
      catalog = std::move(*cached);
    } else {
      auto fetched = fetchCatalog(ctx);
      if (fetched) {
        if (auto st = saveCatalog(*fetched); !st) return fail(st.error());
        pruneRecords(*fetched);
        catalog = std::move(*fetched);
      } else if (cached) {
        catalog = std::move(*cached);
      } else {
        return fail(fetched.error());
      }
    }
  }
  for (auto& e : catalog.Apps) {
    if (e.ID == sourceID) return std::move(e);
  }
  return fail(fileDoesNotExist());
}

Result<std::string> Client::Compose(const Context& ctx, const Entry& entry) {
  // The Compose reference passes the same address rules as any index reference, then downloads
  // with the Compose cap and the raw-file fallback.
  auto u = resolveEntryURL(entry.ComposeURL);
  if (!u) return fail(u.error().wrap("invalid CasaOS Compose URL"));
  return getOfficialBytes(ctx, *u, kComposeLimit);
}

// ---- icons ----

Result<PreparedIcon> prepareIconData(std::string_view data) {
  // The sniffed type picks a raster kind whose header format must agree, so bytes sniffed as
  // image/png whose header reads as jpeg are rejected. Raster bytes are stored unchanged; anything
  // else must pass sanitizeSVG, whose output is stored instead.
  std::string sniffed = http::detectContentType(data);
  struct RasterKind {
    std::string_view type, format, extension;
  };
  static constexpr RasterKind kinds[] = {
      {"image/png", "png", ".png"}, {"image/jpeg", "jpeg", ".jpg"}, {"image/webp", "webp", ".webp"}};
  for (const auto& k : kinds) {
    if (sniffed != k.type) continue;
    auto h = readRasterHeader(data);
    if (!h) return fail(h.error().wrap("decode CasaOS icon"));
    if (h->format != k.format) return fail(Error("image: unknown format").wrap("decode CasaOS icon"));
    // A 4096x1 icon passes; 4097x10 or 0x5 fails.
    if (h->width < 1 || h->width > kMaxIconSide || h->height < 1 || h->height > kMaxIconSide)
      return fail("CasaOS icon dimensions are invalid");
    return PreparedIcon{std::string(data), std::string(k.extension), std::string(k.type)};
  }
  auto svg = sanitizeSVG(data);
  if (!svg) return fail(svg.error().wrap(fmt::format("unsupported CasaOS icon type {}", sniffed)));
  return PreparedIcon{std::move(*svg), ".svg", "image/svg+xml"};
}

Result<IconResult> Client::IconFile(const Context& ctx, const Entry& entry) {
  std::optional<Error> last;
  // Icon is tried before Thumbnail, and blank references are skipped. A resolve, download or
  // decode failure moves on to the next candidate, but a failure to save a good icon ends the
  // call. The last candidate's error is returned, and ENOENT when both are blank.
  for (const std::string* candidate : {&entry.Icon, &entry.Thumbnail}) {
    if (trimSpace(*candidate).empty()) continue;
    auto u = resolveEntryURL(*candidate);
    if (!u) {
      last = u.error();
      continue;
    }
    auto bytes = getOfficialBytes(ctx, *u, kIconLimit);
    if (!bytes) {
      last = bytes.error();
      continue;
    }
    auto icon = prepareIconData(*bytes);
    if (!icon) {
      last = icon.error();
      continue;
    }
    auto path = saveStoreIcon(joinPath(dir_, "icons"), icon->bytes, icon->extension);
    if (!path) return fail(path.error());
    return IconResult{std::move(*path), icon->contentType};
  }
  if (last) return fail(*last);
  return fail(fileDoesNotExist());
}

}  // namespace vorna::catalogs::casaos
