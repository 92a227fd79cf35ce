/*
 * Serves hosted web sites. handleWebPublic splits /@web/<id>/<rel> and looks up an enabled site,
 * and handleWebSwitch clears the route cookie and redirects to "/". serveWebSite resolves rel
 * under the site root with shareOpenExisting and serves from the opened descriptor. A folder tries
 * its default pages in order, then is refused, redirected to the slashed URL, or listed. A file's
 * download, preview and text queries choose the reply.
 */
#include "sharing/web_public.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "core/reply.h"
#include "files/contained.h"
#include "files/content.h"
#include "files/entries.h"
#include "files/paths.h"
#include "http/url.h"
#include "proxy/backend_proxy.h"
#include "proxy/backends.h"
#include "sharing/open_file.h"
#include "sharing/pages.h"
#include "sharing/preview.h"

namespace vorna::sharing {
namespace {

constexpr std::string_view kWebPrefix = "/@web/";

// The request's escaped path with exactly one leading "/": a path that
// reaches a bound domain unrouted may begin with "//", which a browser
// would read as another host in a redirect or a link.
std::string ownPath(const http::Request& r) {
  // "//docs" gives "/docs", and an empty or all-slash path gives "/".
  std::string p = r.url.escapedPath();
  size_t n = p.find_first_not_of('/');
  return "/" + (n == std::string::npos ? std::string() : p.substr(n));
}

void serveSiteFile(http::ResponseWriter& w, http::Request& r, files::Fd fd, const struct stat& st,
                   const std::string& path) {
  serveOpenFile(w, r, std::move(fd), st, lastElement(path));
}

void serveWebSiteDir(http::ResponseWriter& w, http::Request& r, int dirFd, const std::string& root,
                     std::string_view rel, const WebSite& site) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // used: the caller's entry still owns dirFd, which fstatat below also needs.
  int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (!d) {
    if (dupFd >= 0) ::close(dupFd);
    return core::jsonError(w, "无法读取目录列表", 500);
  }
  std::string base = ownPath(r);
  if (!hasSuffix(base, "/")) base += "/";
  std::string relTrim = trim(rel, "/");
  std::string relDir = relTrim.empty() ? "" : relTrim + "/";
  struct Entry {
    std::string name;
    bool isDir;
    int64_t size;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (files::isVornaWorkEntry(name)) continue;
    struct stat st {};
    // Links are not followed here. A link is listed only if shareResolveExistingPath resolves it
    // against the root, and then with its target's type and size.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      auto real = files::shareResolveExistingPath(root, relDir + name);
      if (!real || ::stat(real->c_str(), &st) != 0) continue;
    }
    entries.push_back(Entry{std::move(name), S_ISDIR(st.st_mode), int64_t(st.st_size)});
    // The cap applies in readdir order, before sorting, so the entries kept are not necessarily
    // the first ones alphabetically.
    if (entries.size() >= files::kMaxListEntries) break;
  }
  ::closedir(d);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return dirEntryBefore(a.isDir, a.name, b.isDir, b.name); });
  DirRows rows{entries.size(), [&](size_t i) {
                 const Entry& e = entries[i];
                 ShareDirEntry row;
                 row.Name = e.name;
                 row.IsDir = e.isDir;
                 row.Size = e.size;
                 row.PreviewPath = relDir + e.name;
                 // Links are built on ownPath, so a bound domain's "/docs/" yields
                 // "/docs/readme.md" and never a "//" link.
                 std::string link = base + http::pathEscape(e.name);
                 if (row.IsDir) {
                   row.Href = link + "/";
                   return row;
                 }
                 row.DownloadURL = link + "?download=1";
                 row.PreviewKind = previewKind(e.name);
                 if (!row.PreviewKind.empty()) {
                   // Text previews get ?text=1 and other previewable kinds ?preview=1; files with
                   // no preview kind link straight to the download.
                   row.PreviewURL = link + (row.PreviewKind == "text" ? "?text=1" : "?preview=1");
                   row.Href = row.PreviewURL;
                 } else {
                   row.Href = row.DownloadURL;
                 }
                 return row;
               }};
  std::string parent;
  // For example, base "/@web/s/docs/" becomes b "/@web/s/docs" and parent "/@web/s/"; at the
  // site's top there is no parent link.
  if (!relTrim.empty()) {
    std::string b = base.substr(0, base.size() - 1);
    parent = b.substr(0, b.rfind('/') + 1);
  }
  renderWebDir(w, kPublicAssetBase, rel, rows, site, parent, acceptsEncoding(r.header.get("Accept-Encoding"), "gzip"));
}

}  // namespace

void serveWebSite(http::ResponseWriter& w, http::Request& r, std::string_view rel, const WebSite& site) {
  auto entry = files::shareOpenExisting(site.RootDir, rel, O_RDONLY);
  if (!entry) {
    // Only a not-found error is a 404; any other refusal by the resolver is a 403.
    if (entry.error().notFound()) return core::plainNotFound(w);
    return core::jsonError(w, "路径越界", 403);
  }
  struct stat st {};
  if (::fstat(entry->fd.get(), &st) != 0) return core::plainNotFound(w);
  if (S_ISDIR(st.st_mode)) {
    // The first configured page that opens as a regular file is served; blank names and anything
    // else are skipped.
    for (const auto& raw : effectiveDefaultPages(site)) {
      std::string page = trimSpace(raw);
      if (page.empty()) continue;
      auto p = files::shareOpenExisting(entry->path, page, O_RDONLY);
      struct stat pst {};
      if (!p || ::fstat(p->fd.get(), &pst) != 0 || S_ISDIR(pst.st_mode) || !S_ISREG(pst.st_mode)) continue;
      return serveSiteFile(w, r, std::move(p->fd), pst, p->path);
    }
    if (!site.AllowDirectoryListing) return core::jsonError(w, "禁止访问目录列表", 403);
    // The check is on the request path, not `rel`. The redirect keeps the query and is built on
    // ownPath, so it cannot point at another host.
    if (!hasSuffix(r.url.path, "/")) {
      std::string target = ownPath(r) + "/";
      if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
      return http::redirect(w, r, target, 301);
    }
    return serveWebSiteDir(w, r, entry->fd.get(), site.RootDir, rel, site);
  }
  if (!S_ISREG(st.st_mode)) return core::plainNotFound(w);
  if (r.query("download") == "1") {
    w.header().set("Content-Disposition",
                   "attachment; filename*=UTF-8''" + files::urlQueryEscape(lastElement(entry->path)));
    return serveSiteFile(w, r, std::move(entry->fd), st, entry->path);
  }
  if (r.query("preview") == "1") return servePreviewMedia(w, r, entry->path, std::move(entry->fd));
  if (r.query("text") == "1") return servePreviewText(w, r, entry->path, std::move(entry->fd));
  serveSiteFile(w, r, std::move(entry->fd), st, entry->path);
}

void handleWebSwitch(core::Host& host, http::ResponseWriter& w, http::Request& r) {
  auto snap = host.store().snapshot();
  // With switching allowed but no root site, there is nowhere to switch to.
  if (proxy::kAllowSwitchEntry(*snap) && !proxy::rootWebSite(*snap)) return core::plainNotFound(w);
  proxy::clearRouteCookie(host, w, r);
  http::redirect(w, r, "/", 302);
}

void handleWebPublic(core::Host& host, http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  // "/@web/", or any path outside the prefix, gives an empty rest and a 404. "/@web/s" gives id
  // "s" with an empty rel, which is the site's top.
  std::string rest = hasPrefix(path, kWebPrefix) ? path.substr(kWebPrefix.size()) : std::string();
  if (rest.empty()) return core::plainNotFound(w);
  auto slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  std::string rel = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto site = getWebSite(*host.store().snapshot(), id);
  // A disabled site answers exactly like an unknown id.
  if (!site || !site->Enabled) return core::plainNotFound(w);
  serveWebSite(w, r, rel, *site);
}

}  // namespace vorna::sharing
