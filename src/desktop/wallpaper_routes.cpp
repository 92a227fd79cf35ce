/*
 * Connects the wallpaper library to the admin API and keeps the saved layout pointing at a
 * wallpaper that exists. WallpaperService owns a WallpaperLibrary and a DesktopStore. A successful
 * scan or directory switch is followed by reconcileWallpaperState, which moves a missing user
 * selection back to a builtin. WallpaperRoutes turns library state into JSON and rewrites
 * "/@admin" URLs onto the current admin base path. It maps tagged errors to statuses: 400 for an
 * invalid directory, 409 for a scan already running, 500 otherwise. The new directory is saved
 * only through the commit callback that switchDirectory runs after its scan succeeds.
 */
#include "desktop/wallpaper_routes.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "desktop/assets.h"
#include "desktop/normalize.h"

namespace vorna::desktop {
namespace {

// The message is prefixed with kErrInvalidWallpaperDirectory and the error is tagged with the same
// value, so directory() can test `is(kErrInvalidWallpaperDirectory)` and answer 400.
Error invalidDirectory(std::string_view detail) {
  return Error(fmt::format("{}: {}", kErrInvalidWallpaperDirectory, detail), kErrInvalidWallpaperDirectory);
}

// The type comes from the extension alone, compared without case: "a/Sea.JPEG" gives ".jpeg" and
// so image/jpeg. The search for the dot runs over the whole path, so "pics.v2/sea" yields
// ".v2/sea" and falls through to application/octet-stream.
std::string wallpaperContentType(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : toLower(path.substr(dot));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

}  // namespace

// Input that is empty after trimming fails before any filesystem access. The cleaned absolute path
// is what is returned. stat follows symbolic links, so a link to a folder is accepted under the
// link's own path.
Result<std::string> normalizeWallpaperDirectory(std::string_view raw) {
  std::string p = trimSpace(raw);
  if (p.empty()) return fail(invalidDirectory("path is required"));
  auto abs = absPath(p);
  if (!abs) return fail(invalidDirectory(abs.error().message()));
  std::string clean = cleanPath(*abs);
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return fail(invalidDirectory(sysError("stat " + clean).message()));
  if (!S_ISDIR(st.st_mode)) return fail(invalidDirectory("path is not a directory"));
  return clean;
}

// Items are taken by value and returned rewritten. With base "/x/admin",
// "/@admin/api/wallpapers/files/user-1a" becomes "/x/admin/api/wallpapers/files/user-1a".
// "/@administrator" is left alone because the prefix test includes the slash. An empty base or
// "/@admin" returns the list untouched.
std::vector<WallpaperItem> rebaseWallpaperItems(std::string_view base, std::vector<WallpaperItem> items) {
  if (base.empty() || base == "/@admin") return items;
  auto move = [&](std::string& url) {
    if (url == "/@admin") {
      url = std::string(base);
    } else if (hasPrefix(url, "/@admin/")) {
      url = std::string(base) + url.substr(std::string_view("/@admin").size());
    }
  };
  for (auto& it : items) {
    move(it.URL);
    move(it.ThumbnailURL);
  }
  return items;
}

WallpaperService::WallpaperService(std::shared_ptr<DesktopStore> store, std::shared_ptr<WallpaperLibrary> library,
                                   WallpaperServiceOptions opts)
    : store_(std::move(store)), library_(std::move(library)), opts_(std::move(opts)) {
  // Options may carry an explicitly cleared clock; the system clock replaces it so that
  // reconcileWallpaperState can always stamp a time.
  if (!opts_.now) opts_.now = systemNow();
}

// Reconciliation runs only on success. A scan refused because one is running, or a failed scan,
// leaves the saved selection as it is.
WallpaperOutcome WallpaperService::RefreshWallpapers() {
  WallpaperOutcome out = library_->refresh();
  if (!out.error) reconcileWallpaperState(out.state);
  return out;
}

// A state still scanning or carrying an error may list no user items at all, so it is never used
// to judge the selection. The update callback returns true only when it rewrites the config. Only
// a selection whose source is "user" and whose ID is absent from the user items is replaced. The
// replacement is builtin "wallpaper-4", with the rotation time set to now in UTC.
void WallpaperService::reconcileWallpaperState(const WallpaperLibraryState& state) {
  if (state.scanning || !state.error.empty()) return;
  auto saved = store_->update([&](DesktopConfig& c) {
    auto sel = normalizeWallpaperSelection(c.wallpaperId, c.wallpaper);
    if (!sel || sel->source != "user") return false;
    for (const auto& it : state.items) {
      if (it.ID == sel->id && it.Source == "user") return false;
    }
    c.wallpaper = "wallpaper-4";
    c.wallpaperId = "wallpaper-4";
    c.wallpaperSource = "builtin";
    c.wallpaperLastRotatedAt = formatRFC3339(opts_.now(), TimeZoneForm::kUTC, false);
    return true;
  });
  // A save failure is only logged; the caller still receives the scan outcome unchanged.
  if (!saved) log::printf("wallpaper fallback save failed: {}", saved.error().message());
}

// An invalid path returns the library's current state with the error, and no scan starts. The
// commit runs inside switchDirectory after the new folder scans cleanly. If the store update
// fails, the library keeps its old directory, and the stored path stays as it was.
WallpaperOutcome WallpaperService::SetWallpaperDirectory(const std::string& path) {
  auto dir = normalizeWallpaperDirectory(path);
  if (!dir) return {library_->state(), dir.error()};
  WallpaperOutcome out = library_->switchDirectory(*dir, [&]() -> Status {
    auto saved = store_->update([&](DesktopConfig& c) {
      c.wallpaperUserDirectory = *dir;
      return true;
    });
    if (!saved) return fail(saved.error());
    return {};
  });
  if (!out.error) reconcileWallpaperState(out.state);
  return out;
}

// The saved directory is normalized again, because it may have vanished since it was recorded. If
// it is unavailable, the library keeps the directory it already has; if it is usable, it is set
// without starting a scan.
void WallpaperService::applyConfiguredWallpaperDirectory() {
  std::string configured = trimSpace(store_->get().wallpaperUserDirectory);
  if (configured.empty()) return;
  auto dir = normalizeWallpaperDirectory(configured);
  if (!dir) {
    log::printf("configured wallpaper directory is unavailable, using the default directory: {}",
                dir.error().message());
    return;
  }
  library_->configureDirectory(*dir);
}

// The folders are created or checked first, and a failure there is the only error returned. The
// fallback "files" is set when no opener is configured, when the host reports folder opening as
// disabled, or when the opener fails. opened is true only after the opener succeeds.
Result<WallpaperDirectoryOpenResult> WallpaperService::OpenWallpaperDirectory() {
  if (auto st = library_->ensureDirectories(); !st) return fail(st.error());
  WallpaperDirectoryOpenResult r;
  r.path = library_->directory();
  if (!opts_.openHostFolder || (opts_.hostFolderOpenDisabled && opts_.hostFolderOpenDisabled())) {
    r.fallback = "files";
    return r;
  }
  if (auto st = opts_.openHostFolder(r.path); !st) {
    log::printf("wallpaper directory open failed: {}", st.error().message());
    r.fallback = "files";
    return r;
  }
  r.opened = true;
  return r;
}

namespace {

// base_ is called on every reply, so a change of admin base path shows up in URLs without
// re-registering routes.
class WallpaperRoutes {
 public:
  WallpaperRoutes(std::shared_ptr<WallpaperService> s, std::function<std::string()> base)
      : s_(std::move(s)), base_(std::move(base)) {}

  // The layout config is sent with the library state, so a selection just repaired by
  // reconcileWallpaperState reaches the client in the same reply.
  Json stateReply(const WallpaperLibraryState& st) {
    Json items = Json::array();
    for (const auto& it : rebaseWallpaperItems(base_(), st.items)) items.push_back(toJson(it));
    Json j = Json::object();
    j["wallpapers"] = std::move(items);
    j["directory"] = st.directory;
    j["scan"] = toJson(st.scan);
    j["scanning"] = st.scanning;
    j["error"] = st.error;
    j["desktop"] = encodeDesktopConfig(s_->store().get(), ListForm::kReply);
    return j;
  }

  void get(http::ResponseWriter& w) { core::jsonOK(w, stateReply(s_->library().state())); }

  // Asks the library whether its folder signature differs from the last successful scan; a failure
  // to compute it answers 500. When it differs, a full refresh runs. A refresh refused because a
  // scan is running is not an error: the reply then carries that running state, with scanning
  // true, and "changed" set.
  void check(http::ResponseWriter& w) {
    auto changed = s_->library().userWallpaperDirectoryChanged();
    if (!changed) return core::jsonError(w, changed.error().message(), 500);
    WallpaperLibraryState st = s_->library().state();
    if (*changed) {
      WallpaperOutcome out = s_->RefreshWallpapers();
      if (out.error && !out.error->is(kErrWallpaperScanInProgress)) {
        return core::jsonError(w, out.error->message(), 500);
      }
      st = out.state;
    }
    Json j = stateReply(st);
    j["changed"] = *changed;
    core::jsonOK(w, j);
  }

  // The body is always the state. Only the status distinguishes the outcome: 409 while another
  // scan runs, 500 for other failures.
  void refresh(http::ResponseWriter& w) {
    WallpaperOutcome out = s_->RefreshWallpapers();
    int status = 200;
    if (out.error) status = out.error->is(kErrWallpaperScanInProgress) ? 409 : 500;
    core::jsonOKStatus(w, status, stateReply(out.state));
  }

  void open(http::ResponseWriter& w) {
    auto r = s_->OpenWallpaperDirectory();
    if (!r) return core::jsonError(w, r.error().message(), 500);
    Json j = Json::object();
    j["opened"] = r->opened;
    j["path"] = r->path;
    if (!r->fallback.empty()) j["fallback"] = r->fallback;
    core::jsonOK(w, j);
  }

  // The body is capped at 64 KiB. A missing or null "path" leaves the string empty, which
  // normalizeWallpaperDirectory rejects as "path is required", giving 400. Any other non-string
  // type is refused here with 400.
  void directory(http::ResponseWriter& w, http::Request& r) {
    core::JSONBodyRules rules;
    rules.limit = 64 << 10;
    auto body = core::readJSONBody(r, rules);
    if (!body) return core::replyBodyError(w, body.error(), "invalid request body");
    std::string path;
    if (const Json* p = findMember(*body, "path")) {
      if (!p->is_string() && !p->is_null()) return core::jsonError(w, "invalid request body", 400);
      if (p->is_string()) path = p->get<std::string>();
    }
    WallpaperOutcome out = s_->SetWallpaperDirectory(path);
    if (out.error) {
      int status = 500;
      if (out.error->is(kErrInvalidWallpaperDirectory)) status = 400;
      if (out.error->is(kErrWallpaperScanInProgress)) status = 409;
      return core::jsonError(w, out.error->message(), status);
    }
    core::jsonOK(w, stateReply(out.state));
  }

  // Only user items are served here, so a builtin ID answers 404. An item without a generated
  // preview also yields an empty path and 404.
  void file(http::ResponseWriter& w, http::Request& r, const std::string& id, bool thumbnail) {
    auto it = s_->library().item(id);
    if (!it || it->Source != "user") return core::plainNotFound(w);
    std::string path = thumbnail ? s_->library().thumbnailPathForID(id) : s_->library().pathForID(id);
    if (path.empty()) return core::plainNotFound(w);
    // The user's own files on the admin origin: never a document that runs script.
    w.header().set("Content-Security-Policy", "sandbox");
    serveImageFile(w, r, path, wallpaperContentType(path), "private, no-cache");
  }

 private:
  std::shared_ptr<WallpaperService> s_;
  std::function<std::string()> base_;
};

}  // namespace

// Without a base function, "/@admin" is used, which makes rebaseWallpaperItems a no-op. Every
// handler shares the one WallpaperRoutes through the captured shared pointer.
void addWallpaperRoutes(core::AdminAPI& api, std::shared_ptr<WallpaperService> service,
                        std::function<std::string()> adminBasePath) {
  if (!adminBasePath) adminBasePath = [] { return std::string("/@admin"); };
  auto rt = std::make_shared<WallpaperRoutes>(std::move(service), std::move(adminBasePath));
  using http::Request;
  using http::ResponseWriter;
  api.exact("GET", "/wallpapers", [rt](ResponseWriter& w, Request&, const core::APICall&) { rt->get(w); });
  api.exact("POST", "/wallpapers/check", [rt](ResponseWriter& w, Request&, const core::APICall&) { rt->check(w); });
  api.exact("POST", "/wallpapers/refresh",
            [rt](ResponseWriter& w, Request&, const core::APICall&) { rt->refresh(w); });
  api.exact("POST", "/wallpapers/open", [rt](ResponseWriter& w, Request&, const core::APICall&) { rt->open(w); });
  api.exact("POST", "/wallpapers/directory",
            [rt](ResponseWriter& w, Request& r, const core::APICall&) { rt->directory(w, r); });
  // The {} segment is handed to the handler as c.param. That value is the wallpaper ID, which the
  // library trims and lowercases before lookup.
  api.pattern("GET", "/wallpapers/files/{}",
              [rt](ResponseWriter& w, Request& r, const core::APICall& c) { rt->file(w, r, c.param, false); });
  api.pattern("GET", "/wallpapers/thumbnails/{}",
              [rt](ResponseWriter& w, Request& r, const core::APICall& c) { rt->file(w, r, c.param, true); });
}

}  // namespace vorna::desktop
