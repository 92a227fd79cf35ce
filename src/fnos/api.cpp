/*
 * Registers the fnOS rows on the host's admin API and builds their answers. Every JSON answer that
 * carries an application passes through rebased, which rewrites the App's IconURL from the admin
 * prefix onto the host's current admin base path. The icon row looks up the registry's icon path,
 * opens it through a file system rooted at the icon's directory, and streams it with a
 * Content-Type chosen by extension and a short private cache. The route lambdas keep a raw pointer
 * to the host and a shared registry, so the host has to outlive the registered routes.
 */
#include "fnos/api.h"

#include "base/file.h"
#include "base/strings.h"
#include "core/reply.h"
#include "http/fs.h"

namespace vorna::fnos {
namespace {

// Works on a copy, so the App held by the caller keeps its unrebased URL.
Json rebased(const App& a, const std::string& base) {
  App copy = a;
  copy.IconURL = rebaseFnosIconURL(a.IconURL, base);
  return copy.toJSON();
}

// Each failure (unknown id, file that won't open, failed stat, a directory) answers a plain 404
// instead of a JSON error.
void serveIcon(Registry& reg, http::ResponseWriter& w, http::Request& r, const std::string& id) {
  auto path = reg.iconPath(id);
  if (!path) return core::plainNotFound(w);
  // Only the base name is opened, inside a file system rooted at the icon's own directory.
  auto fs = http::dirFS(dirName(*path));
  auto f = fs->open(baseName(*path));
  if (!f) return core::plainNotFound(w);
  auto info = (*f)->stat();
  if (!info || info->isDir) return core::plainNotFound(w);
  // An unknown extension sets no Content-Type here, which leaves the choice to serveContent.
  if (auto type = fnosIconContentType(*path); !type.empty()) w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "private, max-age=60");
  http::serveContent(w, r, baseName(*path), info->modTime, **f, info->size);
}

}  // namespace

// With the admin prefix P and base "/panel", "P/fnos-apps/a/icon" becomes
// "/panel/fnos-apps/a/icon" and P alone becomes "/panel". The check requires the slash after P, so
// a URL like "P2/x" is returned unchanged.
std::string rebaseFnosIconURL(std::string_view url, std::string_view base) {
  if (base.empty() || base == core::kAdminPrefix) return std::string(url);
  if (url == core::kAdminPrefix) return std::string(base);
  if (hasPrefix(url, std::string(core::kAdminPrefix) + "/"))
    return std::string(base) + std::string(url.substr(std::string_view(core::kAdminPrefix).size()));
  return std::string(url);
}

std::string fnosIconContentType(std::string_view path) {
  std::string p = toLower(path);
  auto dot = p.rfind('.');
  // A dot followed later by a slash is part of a directory name: "/a.d/icon" has no extension and
  // gets "".
  if (dot == std::string::npos || p.find('/', dot) != std::string::npos) return {};
  std::string ext = p.substr(dot);
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return {};
}

void addAPIRows(core::Host& host, std::shared_ptr<Registry> registry) {
  auto& api = host.api();
  core::Host* h = &host;
  // Shared by the GET and POST list rows. Entries are rebased by index, which relies on the "apps"
  // array having the same order as l.Apps.
  auto listAnswer = [h, registry](http::ResponseWriter& w, bool refresh) {
    AppList l = registry->list(refresh);
    std::string base = h->adminBasePath();
    Json j = l.toJSON();
    if (j["apps"].is_array())
      for (size_t i = 0; i < l.Apps.size(); ++i) j["apps"][i] = rebased(l.Apps[i], base);
    core::jsonOK(w, j);
  };
  api.exact("GET", "/fnos-apps", [listAnswer](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    auto values = r.url.query().all("refresh");
    // Only a first "refresh" value of exactly "1" forces a rescan, so "refresh=true" or
    // "refresh=0&refresh=1" do not.
    listAnswer(w, !values.empty() && values.front() == "1");
  });
  api.exact("POST", "/fnos-apps/refresh",
            [listAnswer](http::ResponseWriter& w, http::Request&, const core::APICall&) { listAnswer(w, true); });
  api.pattern("GET", "/fnos-apps/{}/status",
              [registry](http::ResponseWriter& w, http::Request&, const core::APICall& c) {
                auto st = registry->status(c.param);
                if (!st) return core::jsonError(w, "fnOS application not found", 404);
                core::jsonOK(w, st->toJSON());
              });
  api.pattern("GET", "/fnos-apps/{}/icon",
              [registry](http::ResponseWriter& w, http::Request& r, const core::APICall& c) {
                serveIcon(*registry, w, r, c.param);
              });
  api.pattern("GET", "/fnos-apps/{}", [h, registry](http::ResponseWriter& w, http::Request&, const core::APICall& c) {
    auto app = registry->get(c.param, true);
    if (!app) return core::jsonError(w, "fnOS application not found", 404);
    core::jsonOK(w, rebased(*app, h->adminBasePath()));
  });
}

}  // namespace vorna::fnos
