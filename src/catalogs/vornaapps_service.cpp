/*
 * Lists and shows applications from one remote catalogue source, building every request address
 * from a validated base URL and catalogue root and checking it before it is sent. List and Get
 * both go through catalog(), which returns the in-memory snapshot while it is fresh; otherwise it
 * fetches index.json through getJSON, publishes the result, and writes it to a per-source disk
 * cache. When a fetch fails, catalog() falls back to that disk cache and attaches a warning. Get
 * also downloads the entry's detail document and checks that it matches the index entry. Results
 * become app views through appFromDefinition, which judges architecture compatibility, and enrich,
 * which adds the manager's install state. snapshot_ is guarded by mu_, and fetchMu_ lets only one
 * refresh run at a time.
 */
#include "catalogs/vornaapps_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/net_address.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "http/handler.h"
#include "vra/manager.h"
#include "vra/manifest.h"
#include "vra/runtime.h"

namespace vorna::catalogs::vornaapps {

// Each of these errors carries a kind string, so callers can recognise it with Error::is even
// after it has been wrapped.
Error ErrSourceUnavailable() { return Error("Vorna application source is unavailable", kErrSourceUnavailable); }
Error ErrAppExists() {
  return Error("application ID already exists; remove the existing application before installing again",
               kErrAppExists);
}
Error PublicError(std::string message) { return Error(std::move(message), kPublicErrorKind); }
// Any error without the public kind yields "", so only failures built by PublicError have text
// that reaches the user.
std::string PublicMessage(const Error& e) { return e.is(kPublicErrorKind) ? e.message() : std::string(); }
// Carries the ENOENT code, so callers can treat an unknown application like a missing file.
Error notExist() { return Error("file does not exist", "", ENOENT); }

namespace {

// Sent on every request built by request().
constexpr const char* kUserAgent = "Vorna-VRA/1";

// The match is exact and case-sensitive; ValidSourceKey already rejects upper-case keys before
// this is asked.
bool reservedKey(std::string_view k) {
  for (const char* r : {"vorna", "1panel", "casaos", "official", "installed", "thirdparty", "online"})
    if (k == r) return true;
  return false;
}

// The media type of a Content-Type value, lower-cased; "" when the value is
// missing or not of the form type/subtype.
std::string mediaTypeOf(std::string_view value) {
  // Parameters after the first ';' are dropped, so "Application/JSON; charset=utf-8" becomes
  // "application/json".
  std::string t = toLower(trimSpace(value.substr(0, value.find(';'))));
  size_t slash = t.find('/');
  // A slash at either end does not count: "/json" and "application/" both give "".
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return "";
  // A blank, quote, comma, colon or backslash means the value is not a single media type.
  for (char c : t)
    if (c <= ' ' || c == '"' || c == ',' || c == ':' || c == '\\') return "";
  return t;
}

// Where the first JSON value of a text ends (the text is known to begin
// with one complete value after white space).
size_t firstValueEnd(std::string_view s) {
  // getJSON uses this to find any text left after the first value.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  if (i >= s.size()) return i;
  // Inside a string, a backslash skips the next character, so an escaped quote does not close the
  // string; an unterminated string runs to the end.
  if (s[i] == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') i++;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  // A scalar such as a number or literal ends at white space or where another value starts; for "1
  // 2" this returns 1.
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != '{' &&
           s[i] != '[' && s[i] != '"')
      i++;
    return i;
  }
  // Brackets are counted only outside strings; for `{"a":[1]} x` the depth returns to 0 at index
  // 8, so this returns 9.
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

// The numeric code followed by the phrase from http::statusText, used in error messages.
std::string statusLine(int code) { return fmt::format("{} {}", code, http::statusText(code)); }

std::string rfc3339Seconds(WallTime t) {
  // Cut to whole seconds before formatting in UTC, so the text has no fractional part.
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), TimeZoneForm::kUTC);
}

}  // namespace

bool ValidSourceKey(std::string_view key) {
  // The length and character rules apply to the trimmed key: "ab" passes, "1ab" fails on its first
  // character, and "vorna" fails as a reserved word.
  std::string k = trimSpace(key);
  if (k.size() < 2 || k.size() > 24 || !(k[0] >= 'a' && k[0] <= 'z')) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return !reservedKey(k);
}

std::string publicSourceID(std::string_view key, std::string_view remoteID) {
  std::string k = trimSpace(key), r = trimSpace(remoteID);
  if (k.empty()) return r;
  if (hasPrefix(r, "vorna.")) r = r.substr(6);
  return k + "." + r;
}

std::optional<std::string> remoteSourceID(std::string_view key, std::string_view publicID) {
  std::string k = trimSpace(key), p = trimSpace(publicID);
  if (p.empty()) return std::nullopt;
  std::string remote;
  if (k.empty()) {
    remote = p;
  } else {
    if (!hasPrefix(p, k + ".") || p.size() <= k.size() + 1) return std::nullopt;
    remote = "vorna." + p.substr(k.size() + 1);
  }
  if (!ValidSourceID(remote)) return std::nullopt;
  return remote;
}

Result<std::string> normalizeRootPath(std::string_view root) {
  std::string r = trimSpace(root);
  // "" and "/" give "/", and "/VRA" gives "/VRA/". cleanPath's output is compared with the path
  // minus its trailing slash, so a path such as "/a/../b/" is refused.
  if (r.empty() || r == "/") return std::string("/");
  if (r[0] != '/') return fail("catalog root path must start with a slash");
  if (r.find_first_of("\\?#") != std::string::npos) return fail("catalog root path contains invalid characters");
  if (r.back() != '/') r += '/';
  std::string bare = r.substr(0, r.size() - 1);
  std::string clean = cleanPath(r);
  if (clean != bare && clean != "/") return fail("catalog root path is not clean");
  return r;
}

bool isLoopbackHost(std::string_view hostname) {
  // Brackets are removed first, so "[::1]" parses as an IPv6 loopback address.
  std::string h = stripBrackets(hostname);
  if (equalFold(h, "localhost")) return true;
  auto ip = IPAddress::parse(h);
  return ip && ip->isLoopback();
}

Status validateBaseURL(const http::URL& u) {
  std::string scheme = toLower(u.scheme);
  if (scheme != "https" && scheme != "http") return fail("Vorna application source must use HTTP or HTTPS");
  // Credentials, a query, a bare '?' (forceQuery) or a fragment make the base URL invalid, because
  // request addresses copy only its scheme, host and path.
  if (u.host.empty() || !u.user.empty() || !u.rawQuery.empty() || u.forceQuery || !u.fragment.empty())
    return fail("invalid Vorna application source URL");
  if (scheme == "http" && !isLoopbackHost(u.hostname()))
    return fail("non-loopback Vorna application sources must use HTTPS");
  return {};
}

Json appViewJSON(const AppView& v) {
  Json j = Json::object();
  j["sourceId"] = v.SourceID;
  j["internalId"] = v.InternalID;
  j["name"] = v.Name;
  auto put = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  put("summary", v.Summary);
  put("introduction", v.Introduction);
  put("category", v.Category);
  put("version", v.Version);
  put("author", v.Author);
  put("developer", v.Developer);
  if (!v.Architectures.empty()) j["architectures"] = v.Architectures;
  j["compatible"] = v.Compatible;
  put("compatibilityError", v.CompatibilityError);
  j["installed"] = v.Installed;
  j["managedByStore"] = v.ManagedByStore;
  if (v.InstalledState) j["installedState"] = vra::stateJSON(*v.InstalledState);
  return j;
}

// ---- construction ----

Result<std::shared_ptr<Service>> Service::NewService(const std::string& dataDir,
                                                     std::shared_ptr<vra::Manager> manager,
                                                     const std::string& baseURL, ServiceOptions opts) {
  return newService(dataDir, std::move(manager), baseURL, "/VRA/", "", std::move(opts));
}

Result<std::shared_ptr<Service>> Service::newService(const std::string& dataDir,
                                                     std::shared_ptr<vra::Manager> manager,
                                                     const std::string& baseURL, const std::string& rootPath,
                                                     const std::string& sourceKey, ServiceOptions opts) {
  // Every check runs before the Service is allocated; any failure returns an error and no service.
  if (!manager) return fail("VRA application manager is required");
  std::string key = trimSpace(sourceKey);
  if (!key.empty() && !ValidSourceKey(key)) return fail("invalid application source key");
  auto root = normalizeRootPath(rootPath);
  if (!root) return fail(root.error());
  auto u = http::URL::parse(trimSpace(baseURL));
  if (!u) return fail(u.error().wrap("parse Vorna application source URL"));
  if (auto st = validateBaseURL(*u); !st) return fail(st.error());
  std::shared_ptr<Service> s(new Service());
  s->baseURL_ = *u;
  s->baseURL_.scheme = toLower(u->scheme);
  s->rootPath_ = *root;
  std::string basePath = u->path;
  // The trailing slash is removed so the root's leading slash joins cleanly: base path "/store/"
  // with root "/VRA/" gives prefix "/store/VRA/".
  if (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  s->prefix_ = basePath + *root;
  s->sourceKey_ = key;
  s->opts_ = std::move(opts);
  // Normalised once here; appFromDefinition and architectureMessage compare entries against this
  // value.
  s->device_ = vra::NormalizeArchitecture(s->opts_.deviceArchitecture.empty() ? vra::hostArchitecture()
                                                                              : s->opts_.deviceArchitecture);
  http::TransportOptions t;
  t.connectTimeout = s->opts_.connectTimeout;
  t.responseHeaderTimeout = s->opts_.responseHeaderTimeout;
  t.keepAlive = s->opts_.keepAlive;
  t.idleConnTimeout = s->opts_.idleConnTimeout;
  t.proxy = s->opts_.proxy ? s->opts_.proxy : http::environmentProxySelector();
  t.caFile = s->opts_.caFile;
  http::ClientOptions c;
  // Redirects are not followed, so each response comes from an address that validateURL accepted.
  c.followRedirects = false;
  s->client_ = std::make_unique<http::Client>(std::move(t), std::move(c));
  s->dataDir_ = trimSpace(dataDir);
  // Checked after the client is built, but a missing data directory still fails the whole
  // construction.
  if (s->dataDir_.empty()) return fail("data directory is required");
  s->manager_ = std::move(manager);
  return s;
}

std::string Service::cachePath() const {
  std::string dir = joinPath(dataDir_, "vornaapps");
  // Each keyed source gets its own file: <dataDir>/vornaapps/sources/<key>/catalog-cache.json. The
  // official source uses <dataDir>/vornaapps/catalog-cache.json.
  if (!sourceKey_.empty()) dir = joinPath(joinPath(dir, "sources"), sourceKey_);
  return joinPath(dir, "catalog-cache.json");
}

// ---- addresses ----

std::string Service::urlFor(const std::string& path) const {
  // Only the scheme and host are taken from the base URL, so no credentials, query or fragment can
  // reach a request address.
  http::URL u;
  u.scheme = baseURL_.scheme;
  u.host = baseURL_.host;
  u.path = path;
  return u.string();
}

Status Service::validateURL(const http::URL& u) const {
  if (u.scheme.empty() && u.host.empty() && u.path.empty()) return fail("URL is required");
  // The scheme is compared exactly, since the base scheme was lower-cased at construction; the
  // host is compared case-insensitively.
  if (u.scheme != baseURL_.scheme || !equalFold(u.host, baseURL_.host))
    return fail("URL is outside the configured Vorna application source");
  if (!u.user.empty() || !u.rawQuery.empty() || u.forceQuery || !u.fragment.empty())
    return fail("URL cannot contain credentials, a query, or a fragment");
  // The prefix check alone would pass "/VRA/../x", so the path must also be unchanged by cleanPath
  // and contain no backslash.
  if (!hasPrefix(u.path, prefix_)) return fail("URL must stay inside the configured catalog directory");
  if (cleanPath(u.path) != u.path || u.path.find('\\') != std::string::npos) return fail("URL path is not clean");
  return {};
}

Result<std::string> Service::appResourceURL(std::string_view resourcePath) const {
  std::string p = trimSpace(resourcePath);
  // The resource path from the document is checked on its own before it is joined under the
  // prefix.
  if (auto st = validateResourcePath(p); !st) return fail(st.error());
  std::string url = urlFor(prefix_ + p);
  // Checked again in the form that goes on the wire.
  auto u = http::URL::parse(url);
  if (!u) return fail(u.error());
  if (auto st = validateURL(*u); !st) return fail(st.error());
  return url;
}

http::ClientRequest Service::request(const std::string& url, const char* accept) const {
  http::ClientRequest r;
  r.url = url;
  r.headers.set("Accept", accept);
  r.headers.set("User-Agent", kUserAgent);
  // Lengths are compared with the catalogue's as sent: no transparent decoding.
  r.headers.set("Accept-Encoding", "identity");
  return r;
}

// ---- documents ----

Result<Json> Service::getJSON(const Context& ctx, const std::string& url, int64_t limit) const {
  auto u = http::URL::parse(url);
  // Only used in error messages; if the address does not parse, the whole string stands in.
  std::string path = u ? u->path : url;
  std::string body;
  bool tooLarge = false;
  // The client puts the address in front of a refusal; ours are reported as they are.
  std::optional<Error> refused;
  // Records the refusal so that, once sendStreaming returns, it is reported before the client's
  // own error.
  auto refuse = [&](std::string message) {
    refused = Error(std::move(message));
    return fail(*refused);
  };
  auto res = client_->sendStreaming(
      ctx.withTimeout(opts_.documentTimeout), request(url, "application/json"), [&](http::ClientResponse& head) -> Result<http::BodySink> {
        if (head.status != 200)
          return refuse(fmt::format("GET {}: unexpected HTTP status {}", path, statusLine(head.status)));
        // A declared length above the limit is refused before any of the body is read.
        if (head.contentLength > limit) return refuse("JSON response is too large");
        std::string type = mediaTypeOf(head.headers.get("Content-Type"));
        // A missing or malformed Content-Type is accepted; only a different, well-formed media
        // type is refused.
        if (!type.empty() && type != "application/json" && type != "text/json")
          return refuse(fmt::format("unexpected JSON content type {}", quote(type)));
        return http::BodySink([&](std::string_view chunk) -> Status {
          // The body is kept to at most limit+1 bytes; the one extra byte proves it is oversized.
          // For example, with limit 10, a body of 8 and a chunk of 5, room is 3, the body reaches
          // 11 and reading stops.
          size_t room = size_t(limit + 1) - body.size();
          body.append(chunk.substr(0, std::min(room, chunk.size())));
          if (int64_t(body.size()) > limit) {
            tooLarge = true;
            return fail(http::stopReading());
          }
          return {};
        });
      });
  // The order of checks decides the message: a recorded refusal, then a transport error, then the
  // size flag.
  if (refused) return fail(*refused);
  if (!res) return fail(res.error());
  if (tooLarge) return fail("JSON response is too large");
  auto first = parseFirstJSON(body);
  if (!first) return fail(first.error());
  std::string rest = trimSpace(std::string_view(body).substr(firstValueEnd(body)));
  if (!rest.empty()) {
    // Parsing the leftover text picks the message: a valid value there means two values; otherwise
    // its parse error is returned.
    auto second = parseFirstJSON(rest);
    if (second) return fail("JSON response contains more than one value");
    return fail(second.error());
  }
  return first;
}

Result<Index> Service::fetchIndex(const Context& ctx) {
  // The index address goes through the same validateURL check as detail addresses.
  std::string url = urlFor(prefix_ + "index.json");
  auto u = http::URL::parse(url);
  if (!u) return fail(u.error());
  if (auto st = validateURL(*u); !st) return fail(st.error());
  auto j = getJSON(ctx, url, kMaxDocumentBytes);
  if (!j) return fail(j.error());
  auto x = decodeIndex(*j);
  if (!x) return fail(x.error());
  if (auto st = validateIndex(*x); !st) return fail(st.error().wrap("invalid Vorna application index"));
  return x;
}

Result<Service::Snapshot> Service::readCache() const {
  // The disk copy is read with the same byte limit as a downloaded document.
  auto text = vra::readAtMost(cachePath(), size_t(kMaxDocumentBytes));
  if (!text) return fail(text.error());
  auto c = decodeCacheFile(*text);
  if (!c) return fail(c.error());
  // A cache read counts as fromCache and carries no warning; catalog() adds the warning when it
  // falls back.
  return Snapshot{std::move(c->catalog), c->fetchedAt, true, {}};
}

Status Service::writeCache(const Snapshot& s) const {
  std::string path = cachePath();
  if (auto st = mkdirAll(dirName(path), 0755); !st) return st;
  // The file is written atomically with mode 0600 inside a 0755 directory, so a failed write
  // leaves the old cache in place.
  return writeFileAtomic(path, encodeCacheFile(CacheFile{s.fetchedAt, s.catalog}), {.mode = 0600});
}

std::optional<Service::Snapshot> Service::freshSnapshot() const {
  std::shared_ptr<const Snapshot> s;
  {
    // The shared lock covers only copying the pointer; the snapshot itself is copied outside the
    // lock.
    std::shared_lock lk(mu_);
    s = snapshot_;
  }
  if (!s) return std::nullopt;
  // A time ahead of the clock lies in no past: it is not fresh either.
  auto age = opts_.now() - s->fetchedAt;
  if (age < WallTime::duration::zero() || age >= opts_.freshFor) return std::nullopt;
  Snapshot copy = *s;
  copy.fromCache = true;
  return copy;
}

Result<Service::Snapshot> Service::catalog(const Context& ctx, bool force) {
  // This first check avoids the fetch lock. The second check, made after taking the lock, lets
  // callers that waited behind a refresh reuse its result.
  if (!force)
    if (auto s = freshSnapshot()) return *s;
  std::lock_guard fetch(fetchMu_);
  if (!force)
    if (auto s = freshSnapshot()) return *s;
  auto index = fetchIndex(ctx);
  if (index) {
    auto fresh = std::make_shared<const Snapshot>(Snapshot{std::move(*index), opts_.now(), false, {}});
    {
      std::unique_lock lk(mu_);
      snapshot_ = fresh;
    }
    // A failed cache write is only logged; the fetched catalogue is still returned.
    if (auto st = writeCache(*fresh); !st) log::printf("[vornaapps] cache catalog: {}", st.error().message());
    return *fresh;
  }
  auto cached = readCache();
  // Without a usable cache, the fetch error is returned, not the cache error.
  if (!cached) return fail(index.error());
  log::printf("[vornaapps] refresh failed, using cached catalog: {}", index.error().message());
  cached->fromCache = true;
  cached->warning = kRefreshWarning;
  // The disk copy keeps its old fetchedAt, so freshness runs from the original fetch; an old copy
  // is already stale, and the next call tries the host again.
  auto published = std::make_shared<const Snapshot>(*cached);
  {
    std::unique_lock lk(mu_);
    snapshot_ = published;
  }
  return *cached;
}

Result<Definition> Service::indexDefinition(const Context& ctx, const std::string& remoteID) {
  std::string id = trimSpace(remoteID);
  // The ID is checked before any catalogue fetch, so a malformed ID causes no network traffic.
  if (!ValidSourceID(id)) return fail("invalid Vorna application ID");
  auto snap = catalog(ctx, false);
  if (!snap) return fail(snap.error());
  for (const auto& d : snap->catalog.apps)
    if (d.id == id) return d;
  return fail(notExist());
}

Result<Definition> Service::definition(const Context& ctx, const std::string& remoteID) {
  auto entry = indexDefinition(ctx, remoteID);
  if (!entry) return fail(entry.error());
  // The detail path comes from the index entry and must resolve inside the catalogue directory.
  auto url = appResourceURL(entry->detail);
  if (!url) return fail(PublicError("invalid application detail URL: " + url.error().message()));
  auto j = getJSON(ctx, *url, kMaxDocumentBytes);
  if (!j) return fail(j.error());
  auto d = decodeDefinition(*j);
  if (!d) return fail(d.error());
  if (auto st = validateDefinition(true, *d); !st)
    return fail(PublicError("invalid application detail: " + st.error().message()));
  // The detail document must agree with its index entry on id, packageId and version; otherwise it
  // is refused.
  if (d->id != entry->id || d->packageId != entry->packageId || d->version != entry->version)
    return fail(PublicError("application detail does not match the catalog index"));
  // A blank icon or introduction in the detail falls back to the index entry's value.
  if (d->icon.empty()) d->icon = entry->icon;
  if (d->introduction.empty()) d->introduction = entry->introduction;
  return d;
}

// ---- views ----

std::string Service::architectureMessage(const std::vector<std::string>& declared, const std::string& message) const {
  // A non-blank message from CheckArchitecture is used as it is.
  if (!trimSpace(message).empty()) return message;
  auto archs = vra::NormalizeArchitectures(declared);
  if (archs.empty()) return "The application does not declare a supported device architecture.";
  // For example, device "arm64" with declared ["amd64"] gives "This device (arm64) cannot install
  // the application; supported architectures: amd64."
  return fmt::format("This device ({}) cannot install the application; supported architectures: {}.", device_,
                     join(archs, " / "));
}

App Service::appFromDefinition(const Definition& d) const {
  App a;
  // This holds the remote ID; List and Get replace it with the public ID.
  a.SourceID = d.id;
  a.InternalID = d.packageId;
  a.Name = trimSpace(d.name);
  a.Summary = trimSpace(d.summary);
  a.Introduction = trimSpace(d.introduction);
  a.Category = trimSpace(d.category);
  a.Version = trimSpace(d.version);
  a.Author = trimSpace(d.author);
  a.Developer = trimSpace(d.developer);
  a.Architectures = vra::NormalizeArchitectures(d.architectures);
  auto [ok, message] = vra::CheckArchitecture(a.Architectures, device_);
  a.Compatible = ok;
  if (!ok) a.CompatibilityError = architectureMessage(d.architectures, message);
  return a;
}

AppView Service::enrich(App app) const {
  AppView v;
  static_cast<App&>(v) = std::move(app);
  // The manager is looked up by package ID. When no state is found, the view is returned with
  // Installed and ManagedByStore still false.
  auto s = manager_->Get(v.InternalID);
  if (!s) return v;
  v.Installed = true;
  v.ManagedByStore = true;
  v.InstalledState = *s;
  // Any recorded error is replaced by fixed text, so listings never show the manager's own
  // message.
  if (!v.InstalledState->LastError.empty()) v.InstalledState->LastError = kListedStartFailure;
  return v;
}

Result<AppList> Service::List(const Context& ctx, bool refresh, std::string_view) {
  // Both members are set by a successful newService; this check guards a service in any other
  // state.
  if (!client_ || !manager_) return fail(ErrSourceUnavailable());
  auto snap = catalog(ctx, refresh);
  if (!snap) return fail(snap.error());
  AppList out;
  for (const auto& d : snap->catalog.apps) {
    App a = appFromDefinition(d);
    a.SourceID = publicSourceID(sourceKey_, d.id);
    out.Apps.push_back(enrich(std::move(a)));
  }
  // Names are compared lower-cased; stable_sort keeps index order among equal names.
  std::stable_sort(out.Apps.begin(), out.Apps.end(),
                   [](const AppView& a, const AppView& b) { return toLower(a.Name) < toLower(b.Name); });
  out.RefreshedAt = rfc3339Seconds(snap->fetchedAt);
  out.FromCache = snap->fromCache;
  out.RefreshWarning = snap->warning;
  return out;
}

CachedStatusResult Service::CachedStatus() const {
  std::shared_ptr<const Snapshot> s;
  {
    std::shared_lock lk(mu_);
    s = snapshot_;
  }
  // The memory snapshot is preferred; otherwise the disk cache is read. If both are missing or
  // unreadable, the result is the default with found false.
  if (s) return {s->catalog.apps.size(), rfc3339Seconds(s->fetchedAt), true};
  auto c = readCache();
  if (!c) return {};
  return {c->catalog.apps.size(), rfc3339Seconds(c->fetchedAt), true};
}

Result<AppView> Service::Get(const Context& ctx, const std::string& publicID) {
  if (!client_ || !manager_) return fail(ErrSourceUnavailable());
  auto remote = remoteSourceID(sourceKey_, publicID);
  // A public ID that does not map to a valid remote ID is reported as not existing, the same as an
  // unknown application.
  if (!remote) return fail(notExist());
  auto d = definition(ctx, *remote);
  if (!d) return fail(d.error());
  App a = appFromDefinition(*d);
  a.SourceID = publicSourceID(sourceKey_, d->id);
  return enrich(std::move(a));
}

}  // namespace vorna::catalogs::vornaapps
