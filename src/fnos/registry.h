// The fnOS application registry: the applications found under one root (by
// default /var/apps), how each is reached (a unix socket proxied under
// /app/<id>/, a CGI script under /cgi/…, a TCP port opened in a new tab), and
// the lookups the API, the socket proxy and the CGI gateway make.
//
// The registry never starts or contacts an application; its statuses come
// from the files (files.h) and from stat() of the socket or script. Scans are
// lazy: inside list()/get(), at most one per 30 s unless asked to refresh.
//
// Thread-safety: one mutex guards all state and is held for a whole scan;
// callers get copies. The target lookups do their file checks outside it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::fnos {

inline constexpr std::string_view kDefaultRoot = "/var/apps";
inline constexpr std::string_view kTrimMusicID = "trim.music";
inline constexpr std::string_view kTrimMusicSocket = "/run/trim_music.socket";
inline constexpr std::string_view kUnsupportedError = "获取不到应用可访问的 端口 或 网关接口";

struct App {
  std::string ID, Name, Version, IconURL, AccessType, OpenMode, Scheme;
  int Port = 0;
  std::string URL;
  bool Available = false;
  std::string Status;
  std::vector<std::string> Capabilities;
  std::string Error;

  // Never sent.
  std::string root, entryRoot, socketPath, socketName, cgiScriptPath, cgiScriptRel, cgiInternalBase, cgiQuery,
      cgiDocumentRoot, iconPath;
  bool hasUIConfig = false;
  bool hidden = false;

  Json toJSON() const;
};

struct AppList {
  std::vector<App> Apps;
  std::string ScannedAt;
  bool RootAvailable = false;
  std::string Error;
  std::vector<std::string> Warnings;
  Json toJSON() const;
};

struct AppStatus {
  std::string ID, Status;
  bool Available = false;
  std::string AccessType, Error;
  Json toJSON() const;
};

struct CGITarget {
  std::string ID, AppRoot, Version, ScriptPath, DocumentRoot, InternalBase, Query;
};

struct CGIEntry {
  std::string internalBase, scriptName, query;
};

struct SocketTarget {
  std::string name, path;
};

// The root for an argument: the argument, else `envValue`, else /var/apps; cleaned.
std::string fnosAppsRoot(std::string_view arg, std::string_view envValue);
bool fnosAppsRootAvailableAt(const std::string& path);
bool validFnosAppID(std::string_view id);
// "music" for trim.music, the id otherwise.
std::string fnosAppPublicID(std::string_view id);

Result<CGIEntry> parseFnosCGIEntry(std::string_view url, std::string_view id);
// (resolved script, resolved document root); the errors keep their errno.
struct CGIScript {
  std::string script, documentRoot;
};
Result<CGIScript> resolveFnosCGIScript(const std::string& dir, std::string_view name);
// stat() succeeds, a regular file with an execute bit.
bool fnosCGIScriptExecutable(const std::string& path);
Result<SocketTarget> resolveFnosSocketTarget(const std::string& dir, std::string_view id, std::string_view name);

class Registry {
 public:
  struct Options {
    std::string root;                 // already chosen by fnosAppsRoot
    std::vector<std::string> locale;  // LC_ALL, LC_MESSAGES, LANG
    NowFn now = systemNow();
  };
  explicit Registry(Options opts);

  const std::string& root() const { return opts_.root; }
  AppList list(bool refresh);
  std::optional<App> get(std::string_view id, bool refresh);
  std::optional<AppStatus> status(std::string_view id);
  Result<std::string> socketTarget(std::string_view id);
  Result<CGITarget> cgiTarget(std::string_view id);
  std::optional<std::string> iconPath(std::string_view id);

  // One application directory (resolved `dir`, name `id`), as a scan reads it.
  App readApp(const std::string& dir, const std::string& id) const;

 private:
  void scanLocked();
  bool staleLocked() const;

  Options opts_;
  std::mutex mu_;
  std::map<std::string, App> apps_;
  std::vector<std::string> order_;
  WallTime scannedAt_{};
  bool scanned_ = false;
  std::string rootErr_;
  std::vector<std::string> warnings_;
};

}  // namespace vorna::fnos
