/*
 * Scans the fnOS application root into a cached map of App records and decides for each
 * application how it is reached: a Unix socket, a direct port, a CGI script, or not at all.
 * Registry keeps apps_, order_, warnings_ and the root error under mu_; list() and get() rescan
 * through scanLocked() when the cache is stale or a refresh is asked, and scanLocked() calls
 * readApp() for each valid directory. socketTarget(), cgiTarget(), iconPath() and status() start
 * from the cached record but re-resolve paths and re-stat files on every call. The free functions
 * validate CGI URLs and contain script, socket and root paths with realpath and lexical tests.
 */
#include "fnos/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "desktop/normalize.h"
#include "fnos/files.h"
#include "http/url.h"

namespace vorna::fnos {
namespace {

// Age after which list() rescans on its own.
constexpr auto kScanInterval = std::chrono::seconds(30);
// Icon URLs are built under the default admin base path.
constexpr std::string_view kIconPrefix = "/@admin/api/fnos-apps/";

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The errno is kept, so callers can tell not-found from other failures.
Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path));
  return st;
}

// Resolves the root and the entry and requires the entry within the root.
Result<std::string> resolveFnosAppRoot(const std::string& root, const std::string& entry) {
  auto r = resolveFnosPath(root);
  if (!r) return fail(r.error());
  auto e = resolveFnosPath(entry);
  if (!e) return fail(e.error());
  if (!pathWithin(*r, *e)) return fail("application directory resolves outside the application root");
  return *e;
}

// Empty segments fail too, so callers trim leading and trailing slashes first; "a//b" is refused.
bool segmentsClean(std::string_view p) {
  for (const auto& seg : split(p, "/"))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

void setCGIStatusFromTarget(AppStatus& st, const Result<CGITarget>& t) {
  if (!t) {
    // A missing script reads as stopped, any other failure as invalid; the message is sanitised.
    st.Status = t.error().notFound() ? "stopped" : "invalid";
    st.Available = false;
    st.Error = fnosSafeError(t.error());
    return;
  }
  st.Status = "ready";
  st.Available = true;
  st.Error.clear();
}

}  // namespace

// Optional fields are omitted when empty or zero, so a socket application has no "port" key.
Json App::toJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  if (!Version.empty()) j["version"] = Version;
  if (!IconURL.empty()) j["iconUrl"] = IconURL;
  j["accessType"] = AccessType;
  j["openMode"] = OpenMode;
  if (!Scheme.empty()) j["scheme"] = Scheme;
  if (Port != 0) j["port"] = Port;
  if (!URL.empty()) j["url"] = URL;
  j["available"] = Available;
  j["status"] = Status;
  if (!Capabilities.empty()) j["capabilities"] = stringList(Capabilities);
  if (!Error.empty()) j["error"] = Error;
  return j;
}

Json AppList::toJSON() const {
  Json j = Json::object();
  if (Apps.empty()) {
    // An empty list is sent as null, not as an empty array.
    j["apps"] = nullptr;
  } else {
    j["apps"] = Json::array();
    for (const auto& a : Apps) j["apps"].push_back(a.toJSON());
  }
  j["scannedAt"] = ScannedAt;
  j["rootAvailable"] = RootAvailable;
  if (!Error.empty()) j["error"] = Error;
  if (!Warnings.empty()) j["warnings"] = stringList(Warnings);
  return j;
}

Json AppStatus::toJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["status"] = Status;
  j["available"] = Available;
  j["accessType"] = AccessType;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// The argument wins over the environment value, which wins over the default; each is trimmed
// before testing for empty.
std::string fnosAppsRoot(std::string_view arg, std::string_view envValue) {
  std::string r = trimSpace(arg);
  if (r.empty()) r = trimSpace(envValue);
  if (r.empty()) r = std::string(kDefaultRoot);
  return cleanPath(r);
}

bool fnosAppsRootAvailableAt(const std::string& path) {
  struct stat st {};
  // stat() follows links, so a link to a directory counts as available.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool validFnosAppID(std::string_view id) { return desktop::validFnosAppID(id); }

std::string fnosAppPublicID(std::string_view id) {
  // Only the kTrimMusicID application is published under another name.
  return id == kTrimMusicID ? std::string("music") : std::string(id);
}

Result<CGIEntry> parseFnosCGIEntry(std::string_view url, std::string_view id) {
  if (!validFnosAppID(id)) return fail("CGI application identifier is invalid");
  std::string u = trimSpace(url);
  if (u.empty()) return fail("CGI application URL is empty");
  // Only a relative, path-only URL is accepted: no scheme, host, user, fragment or opaque part.
  auto parsed = http::URL::parse(u);
  if (!parsed || !parsed->scheme.empty() || !parsed->host.empty() || !parsed->user.empty() ||
      !parsed->fragment.empty() || !parsed->opaque.empty() || contains(u, "#"))
    return fail("CGI application URL is invalid");
  // Encoded slashes, backslashes and NULs are refused in the escaped form, so the decoded path
  // cannot hold separators the checks below miss; the escapes are compared in lower case.
  std::string escaped = parsed->escapedPath();
  std::string lower = toLower(escaped);
  if (contains(lower, "%2f") || contains(lower, "%5c") || contains(lower, "%00") || contains(escaped, "\\") ||
      escaped.find('\0') != std::string::npos)
    return fail("CGI application URL contains an invalid path");
  const std::string& path = parsed->path;
  if (path.empty() || path[0] != '/' || contains(path, "\\") || path.find('\0') != std::string::npos)
    return fail("CGI application URL path is invalid");
  // Trimming slashes first means segmentsClean fails only on inner empty, "." or ".." segments.
  std::string inner = trim(path, "/");
  if (inner.empty()) return fail("CGI application URL path is empty");
  if (!segmentsClean(inner)) return fail("CGI application URL path is invalid");
  auto segs = split(inner, "/");
  // The path must be /cgi/ThirdParty/<id>/<script>; further segments are allowed but dropped from
  // the base.
  if (segs.size() < 4 || segs[0] != "cgi" || segs[1] != "ThirdParty" || segs[2] != id)
    return fail("CGI application URL does not belong to this application");
  std::string script = toLower(segs[3]);
  if (script.size() < 4 || !hasSuffix(script, ".cgi")) return fail("CGI script path is invalid");
  // For "/cgi/ThirdParty/photos/Index.CGI/api?x=1" the base is "/cgi/ThirdParty/photos/Index.CGI",
  // the script "Index.CGI" and the query "x=1"; the suffix test is case-insensitive.
  return CGIEntry{"/" + segs[0] + "/" + segs[1] + "/" + segs[2] + "/" + segs[3], segs[3], parsed->rawQuery};
}

Result<CGIScript> resolveFnosCGIScript(const std::string& dir, std::string_view name) {
  // The name must be relative with clean segments; backslashes count as separators.
  std::string n = trimSpace(replaceAll(name, "\\", "/"));
  if (n.empty() || n[0] == '/' || contains(n, "\\") || n.find('\0') != std::string::npos || !segmentsClean(n))
    return fail("CGI script path is invalid");
  auto d = resolveFnosPath(dir);
  if (!d) return fail(d.error());
  std::string target = joinPath(*d, "target");
  // Lexical test of the joined target before any realpath.
  if (!pathWithin(*d, target)) return fail("CGI target path escapes the application directory");
  auto docRoot = resolveFnosPath(joinPath(target, "ui"));
  if (!docRoot) return fail(docRoot.error());
  auto t = resolveFnosPath(target);
  if (!t) return fail(t.error());
  // The resolved ui directory must lie inside the resolved target, so a ui link out of target is
  // refused.
  if (!pathWithin(*t, *docRoot)) return fail("CGI document root escapes the application target directory");
  std::string script = cleanPath(joinPath(*docRoot, n));
  // The lexical check runs before touching the script; the realpath check below then catches links
  // out of ui.
  if (!pathWithin(*docRoot, script)) return fail("CGI script path escapes the application UI directory");
  auto resolved = resolveFnosPath(script);
  if (!resolved) return fail(resolved.error());
  if (!pathWithin(*docRoot, *resolved)) return fail("CGI script resolves outside the application UI directory");
  auto st = statPath(*resolved);
  if (!st) return fail(st.error());
  if (!S_ISREG(st->st_mode)) return fail("CGI script is not a regular file");
  // Both the script and the document root are returned in resolved form.
  return CGIScript{*resolved, *docRoot};
}

bool fnosCGIScriptExecutable(const std::string& path) {
  struct stat st {};
  // Any execute bit, whether owner, group or other, counts; links are followed.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<SocketTarget> resolveFnosSocketTarget(const std::string& dir, std::string_view id, std::string_view name) {
  std::string n = trimSpace(name);
  if (n.empty()) {
    // The kTrimMusicID application alone may omit the name and gets its fixed socket path with an
    // empty name.
    if (id == kTrimMusicID) return SocketTarget{"", std::string(kTrimMusicSocket)};
    return fail("gateway socket name is empty");
  }
  if (n.find('\0') != std::string::npos) return fail("gateway socket name is invalid");
  // The name must be a single file name, so "a/b", "..", or a backslash are refused.
  if (n == "." || n == ".." || contains(n, "/") || contains(n, "\\") || baseName(n) != n)
    return fail("gateway socket name must be a file name");
  std::string target = joinPath(dir, "target");
  std::string path = joinPath(target, n);
  // The equality test refuses names that would clean to the target directory itself.
  if (!pathWithin(target, path) || cleanPath(path) == cleanPath(target))
    return fail("gateway socket path escapes the application target directory");
  auto t = resolveFnosPath(target);
  if (!t) return fail(t.error());
  auto r = resolveFnosPath(path);
  if (!r) {
    // The application may not have created its socket yet.
    if (r.error().notFound()) return SocketTarget{n, path};
    return fail(r.error());
  }
  // An existing socket must resolve within the resolved target; the unresolved path is returned.
  if (!pathWithin(*t, *r)) return fail("gateway socket resolves outside the application target directory");
  return SocketTarget{n, path};
}

Registry::Registry(Options opts) : opts_(std::move(opts)) {
  // Without an injected clock the system clock is used.
  if (!opts_.now) opts_.now = systemNow();
}

// Before the first scan it is always stale; after a scan at t it stays fresh until t+30s.
bool Registry::staleLocked() const { return !scanned_ || opts_.now() - scannedAt_ >= kScanInterval; }

AppList Registry::list(bool refresh) {
  // The lock is held through the scan, so concurrent calls scan at most once and get copies.
  std::lock_guard lk(mu_);
  if (refresh || staleLocked()) scanLocked();
  AppList out;
  // at() cannot throw since order_ and apps_ are filled together in scanLocked().
  for (const auto& id : order_) out.Apps.push_back(apps_.at(id));
  out.ScannedAt = formatRFC3339(scannedAt_, TimeZoneForm::kUTC);
  out.RootAvailable = rootErr_.empty();
  out.Error = rootErr_;
  out.Warnings = warnings_;
  return out;
}

// Unlike list(), a refresh here rescans only when the cache is also stale; the ID is trimmed
// first.
std::optional<App> Registry::get(std::string_view rawID, bool refresh) {
  std::string id = trimSpace(rawID);
  if (id.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  if (refresh && staleLocked()) scanLocked();
  auto it = apps_.find(id);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

void Registry::scanLocked() {
  // Everything is cleared first, so a failed root scan leaves an empty list with rootErr_ set.
  apps_.clear();
  order_.clear();
  warnings_.clear();
  rootErr_.clear();
  // The time is set and scanned_ marked even when the root fails, so a missing root is not
  // re-examined until the interval passes.
  scannedAt_ = std::chrono::time_point_cast<std::chrono::seconds>(opts_.now());
  scanned_ = true;
  auto st = statPath(opts_.root);
  if (!st) {
    rootErr_ = fnosSafeError(st.error());
    return;
  }
  if (!S_ISDIR(st->st_mode)) {
    rootErr_ = "application root is not a directory";
    return;
  }
  DIR* d = ::opendir(opts_.root.c_str());
  if (!d) {
    rootErr_ = fnosSafeError(sysError("open " + opts_.root));
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorted so warnings appear in name order.
  std::sort(names.begin(), names.end());
  for (const auto& raw : names) {
    std::string name = trimSpace(raw);
    // Hidden and whitespace-only names are skipped without a warning.
    if (name.empty() || name[0] == '.') continue;
    if (!validFnosAppID(name)) {
      warnings_.push_back("ignored invalid application directory " + quote(name));
      continue;
    }
    std::string entry = joinPath(opts_.root, name);
    auto dir = resolveFnosAppRoot(opts_.root, entry);
    if (!dir) {
      warnings_.push_back(name + ": " + fnosSafeError(dir.error()));
      continue;
    }
    App app = readApp(*dir, name);
    // entryRoot keeps the path under the root as listed, before resolution; cgiTarget() builds its
    // paths from it.
    app.entryRoot = entry;
    // Hidden applications and directories without a ui/config file are dropped silently.
    if (app.hidden || !app.hasUIConfig) continue;
    // Only invalid or unsupported applications with an error become warnings; a stopped one does
    // not.
    if ((app.Status == "invalid" || app.AccessType == "unsupported") && !app.Error.empty())
      warnings_.push_back(name + ": " + app.Error);
    order_.push_back(name);
    apps_[name] = std::move(app);
  }
  // Names were sorted before trimming, so order_ is sorted again by the trimmed IDs.
  std::sort(order_.begin(), order_.end());
}

// Tries the ways of reaching the application in a fixed order: hidden, socket, port, config error,
// CGI, and finally unsupported.
App Registry::readApp(const std::string& dir, const std::string& id) const {
  const std::string target = joinPath(dir, "target");
  const std::string configPath = joinPath(target, "ui/config");
  auto config = readFnosUIConfig(configPath);
  struct stat cst {};
  // Presence is tested apart from parsing, so a config that exists but fails to parse still
  // registers the application.
  bool hasUIConfig = ::stat(configPath.c_str(), &cst) == 0 && !S_ISDIR(cst.st_mode);
  Json cfg = config ? *config : Json::object();

  Manifest manifest;
  for (const auto& p : {joinPath(dir, "manifest"), joinPath(target, "manifest")}) {
    auto m = readFnosManifest(p);
    if (!m) continue;
    // The directory's own manifest is read before target/manifest.
    for (auto& [k, v] : *m) manifest.emplace(k, v);  // the first file that has a key wins
  }
  auto manifestValue = [&](const char* k) {
    auto it = manifest.find(k);
    return it == manifest.end() ? std::string() : it->second;
  };
  auto entries = fnosConfigEntries(cfg);
  // desktop_applaunchname picks which UI entry stands for the application.
  auto entry = selectFnosConfigEntry(entries, manifestValue("desktop_applaunchname"));

  App app;
  app.ID = app.Name = id;
  app.root = dir;
  app.hasUIConfig = hasUIConfig;
  // Either the top-level noDisplay or the selected entry's hides the application.
  if (jsonBool(cfg, "noDisplay") || (entry && entry->NoDisplay)) {
    app.AccessType = "unsupported";
    app.Status = "hidden";
    app.hidden = true;
    return app;
  }
  // The default until a reachable form is found below.
  app.AccessType = app.Status = "unsupported";
  auto dicts = loadFnosI18n(dir);
  app.Name = resolveFnosAppName(manifest, cfg, dicts, id, entry, opts_.locale);
  app.Version = trimSpace(manifestValue("version"));
  // Falls back to the config's version paths when the manifest has none.
  if (app.Version.empty()) app.Version = jsonStringAtAnyPath(cfg, {"version", "app.version", "meta.version"});
  if (auto icon = findFnosIcon(dir, target, cfg, entry ? entry->Icon : "")) {
    app.iconPath = *icon;
    app.IconURL = std::string(kIconPrefix) + id + "/icon";
  }

  // The entry's socket name is preferred over the top-level gatewaySocket.
  std::string socketName = entry && !entry->GatewaySocket.empty() ? entry->GatewaySocket : jsonString(cfg, "gatewaySocket");
  // The kTrimMusicID application always goes the socket route, even with no name.
  if (!socketName.empty() || id == kTrimMusicID) {
    auto sock = resolveFnosSocketTarget(dir, id, socketName);
    if (!sock) {
      app.Status = "invalid";
      app.Error = sock.error().message();
      return app;
    }
    app.AccessType = "socket";
    app.OpenMode = "in-app";
    // The URL uses the public ID, so kTrimMusicID appears as /app/music/.
    app.URL = "/app/" + fnosAppPublicID(id) + "/";
    app.socketName = sock->name;
    app.socketPath = sock->path;
    app.Capabilities = {"http", "websocket", "same-origin"};
    // The socket may not exist yet; that reads as stopped, not invalid.
    auto st = statPath(sock->path);
    if (!st) {
      app.Status = "stopped";
      app.Error = fnosSafeError(st.error());
    } else if (S_ISSOCK(st->st_mode)) {
      app.Status = "ready";
      app.Available = true;
    } else {
      app.Status = "invalid";
      app.Error = "configured target is not a Unix socket";
    }
    return app;
  }

  // Port precedence: the entry's numeric port, its wizard template, the top-level service_port or
  // port, then the manifest's service_port. For jelly the entry's port is "${web_port}", so the
  // wizard's 8096 is used.
  long long port = entry ? entry->Port : 0;
  if (port == 0 && entry && !entry->PortTemplate.empty()) port = resolveFnosWizardPort(dir, entry->PortTemplate);
  if (port == 0) port = firstJSONInt(cfg, {"service_port", "port"});
  // The manifest string is wrapped in Json so it is parsed as a config string would be.
  if (port == 0) port = jsonIntValue(Json(manifestValue("service_port")));
  if (port >= 1 && port <= 65535) {
    app.AccessType = "port";
    app.OpenMode = "new-tab";
    std::string proto = toLower(trimSpace(entry && !entry->Protocol.empty() ? entry->Protocol : jsonString(cfg, "protocol")));
    app.Scheme = proto == "https" ? "https" : "http";
    app.Port = static_cast<int>(port);
    std::string url = entry ? trimSpace(entry->URL) : "";
    // Only an absolute path outside /app/ and /cgi/ is kept: "/web" stays, "/app/x" becomes "/".
    app.URL = hasPrefix(url, "/") && !hasPrefix(url, "/app/") && !hasPrefix(url, "/cgi/") ? url : "/";
    app.Status = "configured";
    app.Available = true;
    app.Capabilities = {"direct-port"};
    return app;
  }
  // Only ports above 65535 are reported; other values outside the range fall through to the next
  // checks.
  if (port > 65535) {
    app.Status = "invalid";
    app.Error = "configured port is out of range";
    return app;
  }
  // A config that exists but cannot be read or decoded is invalid once no socket or port was
  // found.
  if (!config && !config.error().notFound()) {
    app.Status = "invalid";
    app.Error = fnosSafeError(config.error());
    return app;
  }
  // An entry URL under /cgi/ makes this a CGI application.
  if (entry && hasPrefix(trimSpace(entry->URL), "/cgi/")) {
    auto cgi = parseFnosCGIEntry(entry->URL, id);
    if (!cgi) {
      app.Status = "invalid";
      app.Error = cgi.error().message();
      return app;
    }
    app.AccessType = "cgi";
    app.OpenMode = "in-app";
    app.URL = trimSpace(entry->URL);
    app.cgiScriptRel = cgi->scriptName;
    app.cgiInternalBase = cgi->internalBase;
    app.cgiQuery = cgi->query;
    app.Capabilities = {"cgi", "http", "same-origin"};
    auto script = resolveFnosCGIScript(dir, app.cgiScriptRel);
    if (!script) {
      // A script that cannot be resolved at scan time reads as stopped, not invalid.
      app.Status = "stopped";
      app.Error = fnosSafeError(script.error());
    } else {
      app.cgiScriptPath = script->script;
      app.cgiDocumentRoot = script->documentRoot;
      if (fnosCGIScriptExecutable(script->script)) {
        app.Status = "ready";
        app.Available = true;
      } else {
        app.Status = "invalid";
        app.Error = "CGI script is not executable";
      }
    }
    return app;
  }
  // No socket, port or CGI form was found.
  app.Error = std::string(kUnsupportedError);
  return app;
}

Result<std::string> Registry::socketTarget(std::string_view rawID) {
  std::string id = trimSpace(rawID);
  // The ID is validated before the lookup, and the socket is resolved again rather than taken from
  // the scan.
  if (!validFnosAppID(id)) return fail("fnOS application is not registered");
  auto app = get(id, true);
  if (!app || app->AccessType != "socket") return fail("fnOS application is not a socket application");
  auto t = resolveFnosSocketTarget(app->root, app->ID, app->socketName);
  if (!t) return fail(t.error());
  return t->path;
}

Result<CGITarget> Registry::cgiTarget(std::string_view rawID) {
  std::string id = trimSpace(rawID);
  if (!validFnosAppID(id)) return fail("fnOS application is not registered");
  auto app = get(id, true);
  // The application must have been recorded as CGI with a script name and base.
  if (!app || app->AccessType != "cgi" || trimSpace(app->cgiScriptRel).empty() ||
      trimSpace(app->cgiInternalBase).empty())
    return fail("fnOS application is not a CGI application");
  auto script = resolveFnosCGIScript(app->root, app->cgiScriptRel);
  if (!script) return fail(script.error());
  // The executable bit is checked again, since it may have changed since the scan.
  if (!fnosCGIScriptExecutable(script->script)) return fail("CGI script is not executable");
  CGITarget t;
  t.ID = app->ID;
  // The target's paths are built lexically from the unresolved entry root, not from the resolved
  // paths checked above.
  t.AppRoot = trimSpace(app->entryRoot).empty() ? app->root : trimSpace(app->entryRoot);
  t.Version = app->Version;
  t.DocumentRoot = joinPath(joinPath(t.AppRoot, "target"), "ui");
  t.ScriptPath = joinPath(t.DocumentRoot, app->cgiScriptRel);
  t.InternalBase = app->cgiInternalBase;
  t.Query = app->cgiQuery;
  return t;
}

std::optional<std::string> Registry::iconPath(std::string_view id) {
  auto app = get(id, true);
  if (!app || app->iconPath.empty()) return std::nullopt;
  // The icon is resolved again and must lie within the resolved root or its resolved target; when
  // target does not resolve only the root counts.
  auto icon = resolveFnosPath(app->iconPath);
  auto root = resolveFnosPath(app->root);
  if (!icon || !root) return std::nullopt;
  auto target = resolveFnosPath(joinPath(*root, "target"));
  if (!pathWithin(*root, *icon) && !(target && pathWithin(*target, *icon))) return std::nullopt;
  struct stat st {};
  // A vanished icon or one that is now a directory is refused.
  if (::stat(icon->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return *icon;
}

// Starts from the cached record and recomputes availability for its access type.
std::optional<AppStatus> Registry::status(std::string_view id) {
  auto app = get(id, true);
  if (!app) return std::nullopt;
  AppStatus st{app->ID, app->Status, app->Available, app->AccessType, app->Error};
  if (app->AccessType == "cgi") {
    setCGIStatusFromTarget(st, cgiTarget(app->ID));
  } else if (app->AccessType == "port") {
    // Port applications are reported configured without probing the port.
    st.Status = "configured";
    st.Available = true;
    st.Error.clear();
  } else if (app->AccessType == "socket") {
    auto path = socketTarget(app->ID);
    if (!path) {
      // When the socket no longer resolves, the whole status is replaced with unavailable.
      st = {app->ID, "unavailable", false, app->AccessType, fnosSafeError(path.error())};
      return st;
    }
    auto s = statPath(*path);
    if (!s) {
      st.Status = "stopped";
      st.Available = false;
      st.Error = fnosSafeError(s.error());
    } else if (S_ISSOCK(s->st_mode)) {
      st.Status = "ready";
      st.Available = true;
      st.Error.clear();
    } else {
      st.Status = "invalid";
      st.Available = false;
      st.Error = "configured target is not a Unix socket";
    }
  } else {
    // Applications with no access type left are reported unsupported and unavailable.
    st.Status = "unsupported";
    st.Available = false;
  }
  return st;
}

}  // namespace vorna::fnos
