/*
 * Answers public share-link requests under /@share/<token>/. handleSharePublicOnLoop first tries
 * serveCachedShareFile, which sends small downloads from the page cache without leaving the event
 * loop, and otherwise hands the request to a worker running handleSharePublic. That method looks
 * the link up, checks its availability and unlock cookie, then dispatches on the segment after the
 * token to unlock, zip, preview, open, download or folder browsing. Links with several roots
 * address a root by its index, and roots_, filled by noteShareRoot on worker downloads and read
 * under rootsMu_ by localRootDevice, is what lets the loop path trust a root's device for a short
 * time.
 */
#include "sharing/share_public.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>

#include <chrono>
#include <map>

#include "base/encoding.h"
#include "base/file_presence.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/password.h"
#include "core/reply.h"
#include "core/request_info.h"
#include "files/contained.h"
#include "files/content.h"
#include "files/entries.h"
#include "files/paths.h"
#include "http/cookie.h"
#include "sharing/open_file.h"
#include "sharing/preview.h"

namespace vorna::sharing {
namespace {

constexpr std::string_view kSharePrefix = "/@share/";
// 12 hours, 43200 seconds, used as the unlock cookie's Max-Age.
constexpr int kUnlockMaxAge = 12 * 3600;
// 64 << 10 is 65536 bytes, the most of an unlock body read.
constexpr size_t kUnlockBodyLimit = 64 << 10;

// Always ends in "/", for example "/@share/<token>/"; the cookie path drops that slash.
std::string baseOf(const Share& s) { return std::string(kSharePrefix) + s.Token + "/"; }

// Uses the host's now() rather than the system clock, so expiry follows whatever clock the host is
// given.
int64_t unixNow(const core::Host& h) {
  return std::chrono::duration_cast<std::chrono::seconds>(h.options().now().time_since_epoch()).count();
}

std::string trimSlashes(std::string_view s) { return trim(s, "/"); }

// The part of a "/"-separated path before its last component ("" for one).
std::string parentPart(std::string_view p) {
  // Example: "a/b/c" gives "a/b", and "c" gives "".
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

Error shareError(std::string text) { return Error(std::move(text)); }

bool takesGzip(const http::Request& r) { return acceptsEncoding(r.header.get("Accept-Encoding"), "gzip"); }

// The root a download request names and the path below it, from the link
// alone (nothing on disk is touched); nullopt where the request names none.
std::optional<std::pair<std::string, std::string>> shareRootOf(std::string_view rel, const Share& s) {
  // Every link here comes from getShare, whose Paths are the roots already
  // cleaned and without repeats.
  const std::vector<std::string>& paths = s.Paths;
  if (paths.empty()) return std::nullopt;
  if (paths.size() == 1) {
    // A link to one file has nothing below it.
    if (!s.IsDir && !trimSlashes(rel).empty()) return std::nullopt;
    return std::pair{paths[0], std::string(rel)};
  }
  // With several roots, rel "1/sub/x" gives paths[1] and "sub/x"; an index at or past the end
  // gives nullopt.
  auto ref = parseShareRootRef(rel);
  if (!ref || ref->index >= paths.size()) return std::nullopt;
  return std::pair{paths[ref->index], ref->rest};
}

// The resolved entry of a download or preview request. A path below a root
// that is a file fails in the open (not a folder).
Result<files::ContainedEntry> shareResolveRequestPath(std::string_view rel, const Share& s) {
  auto root = shareRootOf(rel, s);
  if (!root) return fail(shareError("path is not part of this share"));
  // Errors pass through unchanged, and callers tell not-found apart from every other failure.
  return files::shareOpenExisting(root->first, root->second, O_RDONLY);
}

// Files up to this size may be answered on the event loop; larger ones are
// sent from a worker.
constexpr int64_t kLoopFileLimit = 64 << 10;
// How long the file-system kind of a root is trusted before a worker looks again.
constexpr auto kRootCheckTTL = std::chrono::seconds(10);
// Roots remembered at most (the map starts over beyond).
constexpr size_t kRootChecksMax = 4096;

// One folder entry as read; addresses are made when its row is written.
struct Entry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
};
struct Listing {
  std::vector<Entry> rows;
  // False only when the folder could not be opened for reading.
  bool ok = true;
};

// Reads a folder opened from a checked path. Links are listed only when
// they resolve inside the root; their facts are those of the target.
Listing readFolder(int dirFd, const std::string& root, const std::string& relDir) {
  Listing out;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and dirFd stays open for the fstatat calls below and for its owner.
  int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) {
    out.ok = false;
    return out;
  }
  DIR* d = ::fdopendir(dupFd);
  if (!d) {
    ::close(dupFd);
    out.ok = false;
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (files::isVornaWorkEntry(name)) continue;
    struct stat st {};
    // The entry is examined without following links, and one that vanished or cannot be examined
    // is skipped.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is kept only when it resolves inside root, and st is then refilled from the target,
      // so type and size are the target's.
      auto real = files::shareResolveExistingPath(root, relDir + name);
      if (!real || ::stat(real->c_str(), &st) != 0) continue;
    }
    out.rows.push_back(Entry{std::move(name), S_ISDIR(st.st_mode), int64_t(st.st_size)});
    // The cap applies in readdir order, before sorting, so in a larger folder the shown rows are
    // the first ones read, not the first ones in sorted order.
    if (out.rows.size() >= files::kMaxListEntries) break;
  }
  ::closedir(d);
  // The sort is stable, so entries that dirEntryBefore ranks equal keep their read order.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const Entry& a, const Entry& b) { return dirEntryBefore(a.isDir, a.name, b.isDir, b.name); });
  return out;
}

}  // namespace

std::vector<std::string> shareRootLabels(const std::vector<std::string>& paths) {
  std::vector<std::string> labels;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < paths.size(); i++) {
    std::string clean = cleanPath(paths[i]);
    std::string label = lastElement(clean);
    // Example: "/data/a", "/other/A" and "/" give "a", "A (2)" and "root-3"; repeats are compared
    // in lower case and numbered from 2.
    if (label.empty() || label == "." || label == "\\" || label == "/") label = fmt::format("root-{}", i + 1);
    int k = ++seen[toLower(label)];
    labels.push_back(k == 1 ? label : fmt::format("{} ({})", label, k));
  }
  return labels;
}

Result<ShareRootRef> parseShareRootRef(std::string_view text) {
  std::string t = replaceAll(text, "\\", "/");
  // Backslashes become slashes and a single leading slash is dropped, so "/2/docs/a.txt" gives
  // index 2 and rest "docs/a.txt".
  if (!t.empty() && t[0] == '/') t.erase(0, 1);
  if (t.empty()) return fail("missing share root");
  auto slash = t.find('/');
  std::string first = t.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : t.substr(slash + 1);
  std::string digits = first;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  // At most nine digits, which keeps stol within range on any platform.
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return fail("invalid share root");
  long v = std::stol(digits);
  // first still holds the sign, so "-0" is read as 0 while "-1" fails.
  if (first[0] == '-' && v != 0) return fail("invalid share root");
  return ShareRootRef{size_t(v), rest};
}

std::string shareEscapeRel(std::string_view path) {
  std::string p = trim(replaceAll(path, "\\", "/"), "/");
  if (p.empty()) return "";
  std::vector<std::string> parts;
  // Each component is escaped on its own so the slashes between them survive; empty input gives
  // "".
  for (const auto& c : split(p, "/")) parts.push_back(files::urlQueryEscape(c));
  return join(parts, "/");
}

SharePublic::SharePublic(core::Host& host, std::string key) : host_(host), key_(std::move(key)) {}

std::string SharePublic::unlockProof(const Share& s) const {
  // The proof covers the password hash, so saving a new password, and with it a new salt and hash,
  // makes every earlier unlock cookie stop matching.
  std::string msg = s.Token + "\n" + s.PasswordHash;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       out, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool SharePublic::shareAuthed(const http::Request& r, const Share& s) const {
  if (!s.UsePassword) return true;
  // A link that asks for a password but has no hash stays locked.
  if (s.PasswordHash.empty()) return false;
  auto c = r.cookie(host_.cookies().shareUnlock(s.Token));
  if (!c) return false;
  auto got = hexDecode(c->value);
  auto want = hexDecode(unlockProof(s));
  // Both sides are decoded from hex and their lengths checked before the constant-time compare,
  // and a malformed cookie fails here.
  if (!got || !want || got->size() != want->size()) return false;
  return constantTimeEqual(*got, *want);
}

void SharePublic::message(http::ResponseWriter& w, std::string_view title, std::string_view text) const {
  renderSharePage(w, kPublicAssetBase, title, text);
}

void SharePublic::handleSharePublicOnLoop(http::ResponseWriter& w, http::Request& r) {
  // serveCachedShareFile writes nothing when it returns false, so the worker can still answer the
  // request from the start.
  if (serveCachedShareFile(w, r)) return;
  http::runOnWorker(w, r, [this](http::ResponseWriter& w2, http::Request& r2) { handleSharePublic(w2, r2); });
}

namespace {

// A link's record as the loop path reads it, remembered per thread for as
// long as the configuration stays the same snapshot (an unknown token too, so
// a client sending made-up ones costs no more; at most 256 are kept).
std::shared_ptr<const Share> loopShare(const std::shared_ptr<const core::Config>& cfg, std::string_view token) {
  struct Remembered {
    std::shared_ptr<const core::Config> cfg;
    std::map<std::string, std::shared_ptr<const Share>, std::less<>> byToken;
  };
  // Kept per thread, so the loop thread needs no lock; the whole map resets when the store hands
  // out a different snapshot.
  thread_local Remembered seen;
  if (seen.cfg != cfg) {
    seen.byToken.clear();
    seen.cfg = cfg;
  }
  if (auto it = seen.byToken.find(token); it != seen.byToken.end()) return it->second;
  // Past 256 tokens everything is dropped, not just the oldest entry.
  if (seen.byToken.size() >= 256) seen.byToken.clear();
  auto found = getShare(*cfg, token);
  auto kept = found ? std::make_shared<const Share>(std::move(*found)) : nullptr;
  // A null result is stored as well, so a repeated unknown token does not reach getShare again.
  seen.byToken.emplace(std::string(token), kept);
  return kept;
}

}  // namespace

// The download of a small file answered without leaving the event loop. Only
// the plain case qualifies: an available link needing no unlock, a GET or
// HEAD, a file of a root on a local disk found and read from the kernel's
// caches alone. Anything else returns false having written nothing, and the
// worker answers it (and words every refusal) as before.
bool SharePublic::serveCachedShareFile(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  const std::string& path = r.url.path;
  if (!hasPrefix(path, kSharePrefix)) return false;
  std::string_view rest = std::string_view(path).substr(kSharePrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view sub = rest.substr(slash + 1);
  if (!hasPrefix(sub, "_/dl/")) return false;
  // The token is the text between the prefix and the next slash.
  auto found = loopShare(host_.store().snapshot(), rest.substr(0, slash));
  if (!found) return false;
  const Share& s = *found;
  // An unavailable or locked link goes to the worker, which writes the matching page.
  if (!shareUnavailable(s, unixNow(host_)).empty() || !shareAuthed(r, s)) return false;
  // 5 is the length of "_/dl/".
  std::string_view rel = sub.substr(5);
  auto root = shareRootOf(rel, s);
  if (!root) return false;
  // Known only for a root that a worker saw recently on a local file system.
  auto dev = localRootDevice(root->first);
  if (!dev) return false;
  struct stat st {};
  auto entry = files::shareOpenCachedRegular(root->first, root->second, *dev, st);
  // Files larger than 65536 bytes go to a worker.
  if (!entry || st.st_size > kLoopFileLimit) return false;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  // An empty file needs no read.
  if (!data.empty()) {
    // Only what the page cache holds: a read that would wait goes to a worker.
    struct iovec iov {data.data(), data.size()};
    // RWF_NOWAIT makes the read fail instead of waiting when the data is not in the page cache,
    // and a short read is treated the same way.
    ssize_t n = ::preadv2(entry->fd.get(), &iov, 1, 0, RWF_NOWAIT);
    if (n != static_cast<ssize_t>(data.size())) return false;
  }
  std::string name = lastElement(entry->path);
  // The filename* form carries a UTF-8 name escaped for use in a header.
  w.header().set("Content-Disposition", "attachment; filename*=UTF-8''" + files::urlQueryEscape(name));
  setInlineSafety(w);
  http::serveContent(w, r, name, fileModTime(st), data);
  return true;
}

std::optional<dev_t> SharePublic::localRootDevice(const std::string& root) const {
  std::lock_guard lk(rootsMu_);
  auto it = roots_.find(root);
  // Missing, not local, or checked more than kRootCheckTTL ago all give nullopt.
  if (it == roots_.end() || !it->second.local || std::chrono::steady_clock::now() - it->second.checked > kRootCheckTTL)
    return std::nullopt;
  return it->second.dev;
}

void SharePublic::noteShareRoot(const std::string& root) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(rootsMu_);
    auto it = roots_.find(root);
    // A fresh record is left alone, so most downloads take only the lock.
    if (it != roots_.end() && now - it->second.checked <= kRootCheckTTL) return;
  }
  RootCheck check;
  check.checked = now;
  struct statfs fs {};
  struct stat st {};
  // statfs and stat run without rootsMu_ held, so other threads are not made to wait on the disk.
  if (::statfs(root.c_str(), &fs) == 0 && ::stat(root.c_str(), &st) == 0) {
    check.local = localFileSystemType(static_cast<unsigned long>(fs.f_type));
    check.dev = st.st_dev;
  }
  std::lock_guard lk(rootsMu_);
  // When the map is full it starts over rather than dropping single entries.
  if (roots_.size() >= kRootChecksMax) roots_.clear();
  // If the calls above failed, the record keeps RootCheck's defaults and still counts as checked.
  roots_[root] = check;
}

void SharePublic::handleSharePublic(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  std::string rest = hasPrefix(path, kSharePrefix) ? path.substr(kSharePrefix.size()) : std::string();
  if (rest.empty()) return message(w, "无效分享", "缺少分享标识");
  auto slash = rest.find('/');
  std::string token = rest.substr(0, slash);
  std::string sub = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // Each worker request reads the link afresh from the current snapshot, unlike the loop path.
  auto found = getShare(*host_.store().snapshot(), token);
  if (!found) return message(w, "分享不存在", "链接无效或已被删除");
  const Share& s = *found;
  if (auto why = shareUnavailable(s, unixNow(host_)); !why.empty()) return message(w, "分享不可用", why);
  // Unlock is matched before the redirect and the auth check, because a locked link must still be
  // able to reach it.
  if (hasPrefix(sub, "_/unlock")) return handleShareUnlock(w, r, s);
  // A page path without a trailing slash is sent with 301 to its slash form, for example
  // "/@share/tok" to "/@share/tok/", so relative links on the page resolve; "_/" routes are left
  // alone.
  if (!hasPrefix(sub, "_/") && !hasSuffix(path, "/")) {
    // The escaped form of the request's own path: a decoded "?" or "#" in
    // a name must stay part of the path.
    std::string target = r.url.escapedPath() + "/";
    // The raw query is carried over to the new address.
    if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
    return http::redirect(w, r, target, 301);
  }
  if (!shareAuthed(r, s)) return renderShareUnlock(w, kPublicAssetBase, s);
  if (hasPrefix(sub, "_/zip")) {
    auto paths = sharePathList(s);
    if (paths.empty()) return core::jsonError(w, "分享路径为空", 404);
    // A link to a single file zips nothing and downloads that file, with rel "" naming it.
    if (paths.size() == 1 && !s.IsDir) return serveShareFile(w, r, "", s);
    return streamShareZip(w, s);
  }
  // 7 is the length of "_/view/", "_/text/" and "_/open/".
  if (hasPrefix(sub, "_/view/")) return serveSharePreview(w, r, sub.substr(7), false, s);
  if (hasPrefix(sub, "_/text/")) return serveSharePreview(w, r, sub.substr(7), true, s);
  if (hasPrefix(sub, "_/open/")) return handleShareOpen(w, r, sub.substr(7), s);
  if (hasPrefix(sub, "_/dl/")) return serveShareFile(w, r, sub.substr(5), s);
  serveShareBrowse(w, r, sub, s);
}

void SharePublic::handleShareUnlock(http::ResponseWriter& w, http::Request& r, const Share& s) {
  if (r.method != "POST") return core::jsonError(w, "方法不允许", 405);
  // The limit is kept per link and per client address, so guessing against one link does not hold
  // back others.
  if (!host_.loginRate().Allow("share:" + s.Token + ":" + core::clientIP(r)))
    return core::jsonError(w, "尝试过于频繁，请稍后再试", 429);
  auto body = r.readAll(kUnlockBodyLimit);
  if (!body) return core::jsonError(w, "请求格式错误", 400);
  // Only the first JSON value of the body is used.
  auto j = parseFirstJSON(*body);
  std::string password;
  if (!j || !j->is_object() || !readString(*j, "password", password)) return core::jsonError(w, "请求格式错误", 400);
  // The typed password is hashed with the stored salt, and both forms are hex-decoded so they are
  // compared as bytes.
  auto computed = hexDecode(core::hashPassword(s.PasswordSalt, password));
  if (!computed) return core::jsonError(w, "校验失败", 500);
  auto stored = hexDecode(s.PasswordHash);
  bool match = !s.PasswordHash.empty() && stored && stored->size() == computed->size() &&
               constantTimeEqual(*stored, *computed);
  if (!match) return core::jsonError(w, "访问密码错误", 401);
  http::Cookie c;
  c.name = host_.cookies().shareUnlock(s.Token);
  c.value = unlockProof(s);
  c.path = baseOf(s);
  // The path becomes "/@share/<token>", which covers the link's page and everything below it.
  c.path.pop_back();
  c.maxAge = kUnlockMaxAge;
  c.httpOnly = true;
  // The cookie is marked Secure only when the request itself was secure.
  c.secure = core::isSecureRequest(r);
  c.sameSite = http::SameSite::Lax;
  http::setCookie(w, c);
  core::jsonOK(w, nullptr);
}

void SharePublic::serveShareFile(http::ResponseWriter& w, http::Request& r, std::string_view rel, const Share& s) {
  auto entry = shareResolveRequestPath(rel, s);
  if (!entry) {
    if (entry.error().notFound()) return core::jsonError(w, "文件不存在", 404);
    return core::jsonError(w, "路径越界", 403);
  }
  struct stat st {};
  // Folders and other non-regular entries answer 404 here.
  if (::fstat(entry->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::jsonError(w, "文件不存在", 404);
  // Noting the root after a worker download lets later small downloads from it be served on the
  // loop.
  if (auto root = shareRootOf(rel, s)) noteShareRoot(root->first);
  std::string name = lastElement(entry->path);
  w.header().set("Content-Disposition", "attachment; filename*=UTF-8''" + files::urlQueryEscape(name));
  setInlineSafety(w);
  serveOpenFile(w, r, std::move(entry->fd), st, name);
}

void SharePublic::serveSharePreview(http::ResponseWriter& w, http::Request& r, std::string_view rel, bool text,
                                    const Share& s) {
  auto entry = shareResolveRequestPath(rel, s);
  if (!entry) {
    if (entry.error().notFound()) return core::jsonError(w, "file not found", 404);
    return core::jsonError(w, "path forbidden", 403);
  }
  struct stat st {};
  if (::fstat(entry->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::jsonError(w, "file not found", 404);
  // text selects the text preview; otherwise the file is previewed as media.
  if (text) return servePreviewText(w, r, entry->path, std::move(entry->fd));
  servePreviewMedia(w, r, entry->path, std::move(entry->fd));
}

// Turns a path into a browse address: a folder redirects to its own listing, and a file to its
// folder's listing with ?open=<name>.
void SharePublic::handleShareOpen(http::ResponseWriter& w, http::Request& r, std::string_view relIn, const Share& s) {
  auto paths = sharePathList(s);
  if (paths.empty()) return message(w, "分享不可用", "分享路径为空");
  std::string base = baseOf(s);
  std::string rel = trimSlashes(replaceAll(relIn, "\\", "/"));
  // An empty path goes to the link's top listing.
  if (rel.empty()) return http::redirect(w, r, base, 302);
  std::string root = paths[0];
  if (paths.size() > 1) {
    auto ref = parseShareRootRef(rel);
    if (!ref || ref->index >= paths.size()) return message(w, "路径无效", "请求的分享路径不合法");
    root = paths[ref->index];
    rel = trimSlashes(ref->rest);
    // With several roots, every address built below starts at that root's "_/r/<i>/" listing.
    base += fmt::format("_/r/{}/", ref->index);
  }
  auto real = files::shareResolveExistingPath(root, rel);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0) return message(w, "不存在", "文件或目录不存在");
  // Example: one root and "docs" give base plus "docs/"; an index with an empty rest gives that
  // root's listing.
  if (S_ISDIR(st.st_mode)) return http::redirect(w, r, rel.empty() ? base : base + shareEscapeRel(rel) + "/", 302);
  std::string folder = parentPart(rel);
  std::string name = rel.substr(folder.empty() ? 0 : folder.size() + 1);
  std::string target = base;
  if (!folder.empty()) target += shareEscapeRel(folder) + "/";
  // Example: "docs/a.txt" gives base plus "docs/?open=" followed by the escaped "a.txt".
  target += "?open=" + files::urlQueryEscape(name);
  http::redirect(w, r, target, 302);
}

void SharePublic::renderShareVirtualRoot(http::ResponseWriter& w, const http::Request& r,
                                         const std::vector<std::string>& paths, const Share& s) {
  std::string base = baseOf(s);
  // Labels are built for every path, so labels[j] matches paths[j] even when a root is skipped
  // below.
  auto labels = shareRootLabels(paths);
  std::vector<ShareDirEntry> rows;
  for (size_t j = 0; j < paths.size(); j++) {
    auto real = files::shareResolveExistingPath(paths[j], "");
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0) continue;
    ShareDirEntry row;
    row.Name = labels[j];
    row.PreviewPath = labels[j];
    if (S_ISDIR(st.st_mode)) {
      row.IsDir = true;
      row.Href = fmt::format("{}_/r/{}/", base, j);
    } else {
      // A root that is neither a folder nor a regular file is left out.
      if (!S_ISREG(st.st_mode)) continue;
      row.Size = st.st_size;
      // The trailing slash leaves an empty rest, which shareRootOf resolves to the root file
      // itself.
      row.DownloadURL = fmt::format("{}_/dl/{}/", base, j);
      row.PreviewKind = previewKind(lastElement(*real));
      if (!row.PreviewKind.empty()) {
        row.PreviewURL = fmt::format("{}{}{}/", base, row.PreviewKind == "text" ? "_/text/" : "_/view/", j);
        row.Href = row.PreviewURL;
      } else {
        row.Href = row.DownloadURL;
      }
    }
    rows.push_back(std::move(row));
  }
  sortDirEntries(rows);
  renderShareDir(w, kPublicAssetBase, "", rowsOf(rows), s, "", takesGzip(r));
}

void SharePublic::serveShareBrowse(http::ResponseWriter& w, http::Request& r, std::string_view sub, const Share& s) {
  auto paths = sharePathList(s);
  if (paths.empty()) return message(w, "分享不可用", "分享路径为空");
  // A one-file link shows its file page, built from a plain stat of that path.
  if (paths.size() == 1 && !s.IsDir) {
    struct stat st {};
    if (::stat(paths[0].c_str(), &st) != 0) return message(w, "文件不存在", "分享的文件已被移动或删除");
    FileFacts facts{lastElement(paths[0]), st.st_size, st.st_mtim.tv_sec};
    return renderShareFilePage(w, kPublicAssetBase, facts, s);
  }
  // With several roots, an empty path shows one row per root.
  if (paths.size() > 1 && trimSlashes(sub).empty()) return renderShareVirtualRoot(w, r, paths, s);

  std::string base = baseOf(s);
  size_t index = 0;
  std::string rel(sub);
  bool multi = paths.size() > 1;
  if (multi) {
    std::string_view v = sub;
    // The "_/r/" prefix is optional, so a bare "<i>/..." also picks a root.
    if (hasPrefix(v, "_/r/")) v.remove_prefix(4);
    auto ref = parseShareRootRef(v);
    if (!ref || ref->index >= paths.size()) return message(w, "路径无效", "请求的分享路径不合法");
    index = ref->index;
    rel = ref->rest;
  }
  const std::string& root = paths[index];
  auto entry = files::shareOpenExisting(root, rel, O_RDONLY);
  if (!entry) {
    if (entry.error().notFound()) return message(w, "不存在", "文件或目录不存在");
    return message(w, "路径无效", "请求的路径不合法");
  }
  struct stat st {};
  if (::fstat(entry->fd.get(), &st) != 0) return message(w, "不存在", "文件或目录不存在");
  if (!S_ISDIR(st.st_mode)) {
    // serveShareFile parses its rel again, so with several roots the index is put back in front.
    std::string fileRel = multi ? fmt::format("{}/{}", index, rel) : rel;
    return serveShareFile(w, r, fileRel, s);
  }
  std::string relTrim = rel;
  if (!relTrim.empty() && relTrim.back() == '/') relTrim.pop_back();
  // relDir is "" or ends in "/", ready to have a name appended.
  std::string relDir = relTrim.empty() ? "" : relTrim + "/";
  Listing listing = readFolder(entry->fd.get(), root, relDir);
  if (!listing.ok) return message(w, "读取失败", "无法读取目录内容");
  std::string prefix = multi ? fmt::format("_/r/{}/", index) : "";
  std::string idx = multi ? fmt::format("{}/", index) : "";
  // Rows are built on demand by index from the sorted listing.
  DirRows rows{listing.rows.size(), [&](size_t i) {
                 const Entry& e = listing.rows[i];
                 ShareDirEntry row;
                 row.Name = e.name;
                 row.IsDir = e.isDir;
                 row.Size = e.size;
                 row.PreviewPath = relDir + e.name;
                 std::string esc = shareEscapeRel(row.PreviewPath);
                 if (row.IsDir) {
                   row.Href = base + prefix + esc + "/";
                   return row;
                 }
                 // Downloads and previews put the root index straight after the route, with no
                 // "_/r/".
                 row.DownloadURL = base + "_/dl/" + idx + esc;
                 row.PreviewKind = previewKind(row.Name);
                 if (!row.PreviewKind.empty()) {
                   row.PreviewURL = base + (row.PreviewKind == "text" ? "_/text/" : "_/view/") + idx + esc;
                   row.Href = row.PreviewURL;
                 } else {
                   row.Href = row.DownloadURL;
                 }
                 return row;
               }};

  std::string top = trimSlashes(relTrim);
  std::string parent;
  if (!multi) {
    // One root: the top level has no parent link, the first level points to base, and deeper
    // levels point to their parent folder.
    if (!top.empty()) parent = top.find('/') == std::string::npos ? base : base + shareEscapeRel(parentPart(top)) + "/";
  } else if (top.empty()) {
    parent = base;
  } else if (top.find('/') == std::string::npos) {
    parent = base + prefix;
  } else {
    // Example: index 1 and top "a/b" give base plus "_/r/1/a/".
    parent = base + prefix + shareEscapeRel(parentPart(top)) + "/";
  }
  std::string shown;
  if (!multi) {
    shown = rel;
  } else {
    // The heading starts with the root's label and then its path, for example "docs/sub".
    shown = shareRootLabels(paths)[index];
    if (!rel.empty()) shown += "/" + rel;
  }
  renderShareDir(w, kPublicAssetBase, shown, rows, s, parent, takesGzip(r));
}

}  // namespace vorna::sharing
