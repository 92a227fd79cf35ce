/*
 * Serves the file manager's admin API. Each handler reads either query parameters or a JSON body,
 * cleans every path with cleanAbsPath, calls the folder, entry or store helpers, and answers with
 * jsonOK or jsonError. Request and operation failures get status 400; failed store writes get 500.
 * The listing route streams its envelope in pieces instead of building one document. FileRoutes
 * holds the options and a mutex-guarded download task list that the download route reads on each
 * request. registerFileRoutes binds each handler to an exact method and path.
 */
#include "files/api.h"

#include <malloc.h>
#include <sys/stat.h>

#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "files/entries.h"
#include "files/ops.h"
#include "files/paths.h"
#include "files/records.h"

namespace vorna::files {
namespace {

// Shared by every route except chmod, both for a body that cannot be decoded and for a field that
// is missing or has the wrong type.
constexpr std::string_view kBadRequest = "请求格式错误";
// Once the listing buffer reaches 65,536 bytes, it is written out and cleared, so memory use
// follows this size rather than the folder size.
constexpr size_t kListWriteSize = 64 * 1024;
// Listings with at least this many entries call malloc_trim after they are answered. Smaller ones
// leave freed memory to the allocator.
constexpr size_t kListTrimEntries = 4096;

// Decodes a JSON object body; answers the error itself and returns nullopt.
std::optional<Json> body(http::ResponseWriter& w, http::Request& r, std::string_view malformed) {
  // Default body rules. On failure the reply is already written, and `malformed` is the message
  // used for unparseable input.
  auto b = core::readJSONBody(r, core::JSONBodyRules{});
  if (!b) {
    core::replyBodyError(w, b.error(), malformed);
    return std::nullopt;
  }
  return std::move(*b);
}

// Unlike the list rows, which leave out false flags, this always carries hidden and platform. The
// symlink keys appear only for links: link_target only when it is known, and link_broken only when
// set.
Json entryFieldsForStat(const FileEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_dir"] = e.isDir;
  j["hidden"] = e.hidden;
  j["size"] = e.size;
  j["mod_time"] = e.modTime;
  j["mode"] = e.mode;
  j["perm"] = e.perm;
  j["owner"] = e.owner;
  j["platform"] = "linux";
  if (e.isSymlink) {
    j["is_symlink"] = true;
    if (!e.linkTarget.empty()) j["link_target"] = e.linkTarget;
    if (e.linkBroken) j["link_broken"] = true;
  }
  return j;
}

// Runs `op` for every path of a bulk request; failed paths are named as sent.
template <class Op>
std::vector<std::string> forEachPath(const std::vector<std::string>& paths, Op op) {
  // Failures are reported by the raw text the client sent. For example, an empty path fails
  // cleaning and adds "" to the list.
  std::vector<std::string> failed;
  for (const auto& raw : paths) {
    auto p = cleanAbsPath(raw);
    if (!p || !op(*p)) failed.push_back(raw);
  }
  return failed;
}

// Shared by move and copy. Each source lands in dest_dir under its own base name, and each path is
// tried independently after the up-front checks.
void bulkTransfer(http::ResponseWriter& w, http::Request& r, bool move) {
  auto b = body(w, r, kBadRequest);
  if (!b) return;
  std::vector<std::string> paths;
  std::string destText;
  if (!readStringList(*b, "paths", paths) || !readString(*b, "dest_dir", destText))
    return core::jsonError(w, kBadRequest, 400);
  auto dest = cleanAbsPath(destText);
  if (!dest) return core::jsonError(w, dest.error().message(), 400);
  // The destination must clean to an absolute path and must be an existing directory before any
  // source is looked at.
  if (!isDir(*dest)) return core::jsonError(w, "目标目录不存在", 400);
  // Refusals that concern the request as a whole come first, before anything changes.
  for (const auto& raw : paths) {
    // Sources that do not clean are skipped here; forEachPath reports them later. Only the
    // into-itself refusal stops the whole request. Other checkTransfer errors are left for the
    // per-path operation to meet.
    auto p = cleanAbsPath(raw);
    if (!p) continue;
    if (auto ok = checkTransfer(*p, *dest); !ok && ok.error().message() == kErrIntoItself)
      return core::jsonError(w, kErrIntoItself, 400);
  }
  // Keeps only the message of the most recent failure, so it is meaningful only when a single path
  // was sent.
  std::string lastError;
  auto failed = forEachPath(paths, [&](const std::string& p) {
    std::string target = joinPath(*dest, baseName(p));
    auto st = move ? moveFile(p, target) : copyPath(p, target);
    if (!st) lastError = st.error().message();
    return bool(st);
  });
  if (failed.empty()) return core::jsonOK(w, nullptr);
  // One path that met a taken name: say so plainly.
  if (paths.size() == 1 && hasPrefix(lastError, kErrTargetExists)) return core::jsonError(w, lastError, 400);
  core::jsonError(w, std::string(move ? "部分移动失败: " : "部分复制失败: ") + join(failed, ", "), 400);
}

}  // namespace

// The mutex lets the task list be swapped while download requests are reading it.
void FileRoutes::setDownloadTasks(std::shared_ptr<DownloadTasks> tasks) {
  std::lock_guard lock(mu_);
  tasks_ = std::move(tasks);
}

std::shared_ptr<DownloadTasks> FileRoutes::downloadTasks() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the shared pointer, so a download keeps its task list alive even if another
  // thread replaces it meanwhile.
  return tasks_;
}

void apiFileList(http::ResponseWriter& w, http::Request& r, const std::string& startDir) {
  std::string raw = r.query("path");
  // A missing or all-whitespace path falls back to the configured start folder.
  if (trimSpace(raw).empty()) raw = startDir;
  auto path = cleanAbsPath(raw);
  if (!path) return core::jsonError(w, path.error().message(), 400);
  // dirs=1 asks listFolder for folders only; any other value lists everything.
  auto listing = listFolder(*path, r.query("dirs") == "1");
  if (!listing) return core::jsonError(w, "读取目录失败: " + listing.error().message(), 400);
  auto canonical = comparablePath(*path, false);
  if (!canonical) return core::jsonError(w, "无法解析目录路径: " + canonical.error().message(), 400);
  // The envelope is written entry by entry, the bytes jsonOK would send: a
  // large folder never exists as one document in memory.
  w.header().set("Content-Type", std::string(core::kJSONContentType));
  // The keys and their order (code, data, path, canonical, parent, entries) must match what
  // dumpHTMLSafe gives for the same envelope built as one Json. The streaming test compares the
  // two byte for byte.
  std::string out = R"({"code":0,"data":{"path":)";
  out += dumpHTMLSafe(Json(*path));
  out += R"(,"canonical":)";
  out += dumpHTMLSafe(Json(*canonical));
  out += R"(,"parent":)";
  out += dumpHTMLSafe(Json(parentOf(*path)));
  out += R"(,"entries":[)";
  bool ok = true;
  size_t n = listing->entries.size();
  // The loop stops at the first failed write. After that, neither the closing brackets nor the
  // newline are sent.
  for (size_t i = 0; i < n && ok; ++i) {
    if (i) out.push_back(',');
    out += dumpHTMLSafe(listing->entries[i].toJson());
    // The check comes after appending a whole row, so a chunk can pass 64 KiB by up to one row.
    // Rows are never split across writes.
    if (out.size() >= kListWriteSize) {
      ok = w.write(out);
      out.clear();
    }
  }
  if (ok) {
    // The truncated key is added only when listFolder cut the listing short; otherwise the array
    // just closes.
    out += listing->truncated ? R"(],"truncated":true}})" : "]}}";
    out.push_back('\n');
    w.write(out);
  }
  // What a large listing used goes back to the system now, not at the next
  // burst of connections.
  *listing = Listing{};
  std::string().swap(out);
  if (n >= kListTrimEntries) malloc_trim(0);
}

void apiFileStat(http::ResponseWriter& w, http::Request& r) {
  auto path = cleanAbsPath(r.query("path"));
  if (!path) return core::jsonError(w, path.error().message(), 400);
  auto e = readEntry(*path, baseName(*path));
  if (!e) return core::jsonError(w, "无法读取: " + e.error().message(), 400);
  Json j = entryFieldsForStat(*e);
  // Unless shallow=1, a folder's size is replaced by the byte total counted over its tree, and its
  // file and folder counts are added.
  if (e->isDir && r.query("shallow") != "1") {
    TreeCount c = countTree(*path, r.ctx);
    j["file_count"] = c.files;
    j["dir_count"] = c.dirs;
    j["size"] = c.bytes;
  }
  core::jsonOK(w, j);
}

void apiFileUsers(http::ResponseWriter& w, http::Request&) {
  Json users = Json::array();
  for (auto& u : hostUsers()) users.push_back(std::move(u));
  Json data = Json::object();
  data["users"] = std::move(users);
  data["platform"] = "linux";
  core::jsonOK(w, data);
}

namespace {

// The single-path routes: {"path": …} → op.
template <class Op>
void singlePath(http::ResponseWriter& w, http::Request& r, Op op) {
  // A missing or mistyped path field, a path that does not clean, and an op failure all answer
  // 400. Success answers with null data.
  auto b = body(w, r, kBadRequest);
  if (!b) return;
  std::string text;
  if (!readString(*b, "path", text)) return core::jsonError(w, kBadRequest, 400);
  auto path = cleanAbsPath(text);
  if (!path) return core::jsonError(w, path.error().message(), 400);
  if (auto st = op(*path); !st) return core::jsonError(w, st.error().message(), 400);
  core::jsonOK(w, nullptr);
}

}  // namespace

void apiFileMkdir(http::ResponseWriter& w, http::Request& r) { singlePath(w, r, makeFolder); }
void apiFileTouch(http::ResponseWriter& w, http::Request& r) { singlePath(w, r, touchFile); }

void apiFileRename(http::ResponseWriter& w, http::Request& r) {
  auto b = body(w, r, kBadRequest);
  if (!b) return;
  std::string text, newName;
  // new_name is passed to renameEntry as sent; only the source path is cleaned here.
  if (!readString(*b, "path", text) || !readString(*b, "new_name", newName)) return core::jsonError(w, kBadRequest, 400);
  auto path = cleanAbsPath(text);
  if (!path) return core::jsonError(w, path.error().message(), 400);
  if (auto st = renameEntry(*path, newName); !st) return core::jsonError(w, st.error().message(), 400);
  core::jsonOK(w, nullptr);
}

void apiFileDelete(http::ResponseWriter& w, http::Request& r) {
  auto b = body(w, r, kBadRequest);
  if (!b) return;
  std::vector<std::string> paths;
  if (!readStringList(*b, "paths", paths)) return core::jsonError(w, kBadRequest, 400);
  // An empty list is refused outright. Otherwise each path is removed on its own, and the failures
  // are named together.
  if (paths.empty()) return core::jsonError(w, "未指定要删除的路径", 400);
  auto failed = forEachPath(paths, [](const std::string& p) { return bool(removeTree(p)); });
  if (!failed.empty()) return core::jsonError(w, "部分删除失败: " + join(failed, ", "), 400);
  core::jsonOK(w, nullptr);
}

void apiFileMove(http::ResponseWriter& w, http::Request& r) { bulkTransfer(w, r, true); }
void apiFileCopy(http::ResponseWriter& w, http::Request& r) { bulkTransfer(w, r, false); }

void apiFileChmod(http::ResponseWriter& w, http::Request& r) {
  // chmod uses its own message for malformed bodies, which sets it apart from the other routes.
  constexpr std::string_view kBadData = "数据格式错误";
  auto b = body(w, r, kBadData);
  if (!b) return;
  std::string text, modeText;
  ChmodRequest req;
  // owner and recursive are read into the request as optional fields; the tests call chmod with
  // only path and mode and succeed.
  if (!readString(*b, "path", text) || !readString(*b, "mode", modeText) || !readString(*b, "owner", req.owner) ||
      !readBool(*b, "recursive", req.recursive))
    return core::jsonError(w, kBadData, 400);
  auto path = cleanAbsPath(text);
  if (!path) return core::jsonError(w, path.error().message(), 400);
  // The tests show "755" and "0755" accepted, and "8", "rwx", "1777" and an empty string refused.
  auto mode = parseMode(modeText);
  if (!mode) return core::jsonError(w, "权限格式无效，应为 3 位八进制，如 755", 400);
  req.path = *path;
  req.mode = *mode;
  if (auto st = changeMode(req); !st) return core::jsonError(w, st.error().message(), 400);
  core::jsonOK(w, nullptr);
}

namespace {

Json favoritesJson(const std::vector<FileFavorite>& list) {
  Json arr = Json::array();
  for (const auto& f : list) arr.push_back(Json{{"name", f.Name}, {"path", f.Path}});
  return Json{{"favorites", std::move(arr)}};
}

Json pathsJson(const std::vector<std::string>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(p);
  return Json{{"paths", std::move(arr)}};
}

}  // namespace

void apiGetFileFavorites(http::ResponseWriter& w, core::Store& store) {
  core::jsonOK(w, favoritesJson(fileFavorites(*store.snapshot())));
}

void apiSetFileFavorites(http::ResponseWriter& w, http::Request& r, core::Store& store) {
  auto b = body(w, r, kBadRequest);
  if (!b) return;
  std::vector<FileFavorite> list;
  const Json* fav = findMember(*b, "favorites");
  // A missing or null favorites member yields an empty list, which clears the stored favourites.
  if (fav && !fav->is_null()) {
    if (!fav->is_array()) return core::jsonError(w, kBadRequest, 400);
    for (const auto& item : *fav) {
      FileFavorite f;
      // A null item stays empty, so it is then refused by the empty-path check below.
      if (!item.is_null()) {
        if (!item.is_object() || !readString(item, "name", f.Name) || !readString(item, "path", f.Path))
          return core::jsonError(w, kBadRequest, 400);
      }
      f.Name = trimSpace(f.Name);
      f.Path = trimSpace(f.Path);
      if (f.Path.empty()) return core::jsonError(w, "收藏路径不能为空", 400);
      // A name that is blank after trimming falls back to the path. For example, {" ", " /srv "}
      // becomes {"/srv", "/srv"}. Duplicates are kept.
      if (f.Name.empty()) f.Name = f.Path;
      list.push_back(std::move(f));
    }
  }
  if (auto st = setFileFavorites(store, std::move(list)); !st) return core::jsonError(w, st.error().message(), 500);
  // The reply rereads the store, so the client sees what was actually saved.
  apiGetFileFavorites(w, store);
}

void apiGetFileOpenFiles(http::ResponseWriter& w, core::Store& store) {
  core::jsonOK(w, pathsJson(fileOpenFiles(*store.snapshot())));
}

void apiSetFileOpenFiles(http::ResponseWriter& w, http::Request& r, core::Store& store) {
  auto b = body(w, r, kBadRequest);
  if (!b) return;
  std::vector<std::string> raw;
  if (!readStringList(*b, "paths", raw)) return core::jsonError(w, kBadRequest, 400);
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& p : raw) {
    std::string t = trimSpace(p);
    // Trimmed paths are deduplicated with exact matching, and the first occurrence keeps its
    // place. For example, " x ", "x", "", "X" becomes ["x", "X"].
    if (t.empty() || !seen.insert(t).second) continue;
    list.push_back(std::move(t));
  }
  if (auto st = setFileOpenFiles(store, std::move(list)); !st) return core::jsonError(w, st.error().message(), 500);
  apiGetFileOpenFiles(w, store);
}

void registerFileRoutes(core::Host& host, const std::shared_ptr<FileRoutes>& routes) {
  using core::APICall;
  auto& api = host.api();
  core::Store* store = &host.store();
  // The captured function pointer is copied into each handler. `api` is captured by reference only
  // for use during this registration.
  auto plain = [&](const char* method, const char* path, void (*fn)(http::ResponseWriter&, http::Request&)) {
    api.exact(method, path, [fn](http::ResponseWriter& w, http::Request& r, const APICall&) { fn(w, r); });
  };
  // Copying the shared pointer into the handlers keeps FileRoutes alive for as long as the routes
  // exist.
  std::shared_ptr<FileRoutes> rt = routes;
  api.exact("GET", "/files/list", [rt](http::ResponseWriter& w, http::Request& r, const APICall&) {
    apiFileList(w, r, rt->options().startDir);
  });
  plain("GET", "/files/stat", apiFileStat);
  plain("GET", "/files/users", apiFileUsers);
  plain("POST", "/files/mkdir", apiFileMkdir);
  plain("POST", "/files/touch", apiFileTouch);
  plain("POST", "/files/rename", apiFileRename);
  plain("POST", "/files/delete", apiFileDelete);
  plain("POST", "/files/move", apiFileMove);
  plain("POST", "/files/copy", apiFileCopy);
  plain("POST", "/files/chmod", apiFileChmod);
  plain("GET", "/files/read", apiFileRead);
  plain("POST", "/files/write", apiFileWrite);
  plain("GET", "/files/media", apiFileMedia);
  plain("HEAD", "/files/media", apiFileMedia);
  // The task list is fetched on every request, so a setDownloadTasks call made after registration
  // still takes effect.
  api.exact("GET", "/files/download", [rt](http::ResponseWriter& w, http::Request& r, const APICall&) {
    auto tasks = rt->downloadTasks();
    apiFileDownload(w, r, tasks.get());
  });
  api.exact("GET", "/files/favorites",
            [store](http::ResponseWriter& w, http::Request&, const APICall&) { apiGetFileFavorites(w, *store); });
  api.exact("POST", "/files/favorites",
            [store](http::ResponseWriter& w, http::Request& r, const APICall&) { apiSetFileFavorites(w, r, *store); });
  api.exact("GET", "/files/open",
            [store](http::ResponseWriter& w, http::Request&, const APICall&) { apiGetFileOpenFiles(w, *store); });
  api.exact("POST", "/files/open",
            [store](http::ResponseWriter& w, http::Request& r, const APICall&) { apiSetFileOpenFiles(w, r, *store); });
}

}  // namespace vorna::files
