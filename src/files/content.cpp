/*
 * Serves the admin file endpoints: reading a file for the editor, writing it back by replacing it
 * atomically, serving it inline as media, and sending it as a tracked download. Reads go through
 * FdFile, which adapts an open descriptor and its stat to http::File for http::serveContent.
 * FdFile also records a failed read so the handler can abort a reply whose status already went
 * out. Downloads wrap the writer in DownloadTaskWriter to count bytes and report progress.
 * serveTrackedFileDownload registers a cancel hook, derives the final state from the counts, and
 * removes the hook at the end.
 */
#include "files/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "files/fd.h"
#include "files/media_type.h"
#include "files/paths.h"
#include "http/fs.h"

namespace vorna::files {
namespace {

// An open regular file as the content server reads it.
class FdFile final : public http::File {
 public:
  // The stat is kept by value from the open, so size and time describe the opened file even if it
  // changes later.
  FdFile(Fd fd, const struct stat& st, std::string name, Context ctx = Context::background())
      : fd_(std::move(fd)), st_(st), name_(std::move(name)), ctx_(std::move(ctx)) {}
  Result<http::FileInfo> stat() override {
    http::FileInfo fi;
    fi.name = name_;
    fi.size = st_.st_size;
    fi.modTime = modTime();
    return fi;
  }
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    // Checked without waiting: a cancelled download stops at its next read.
    if (ctx_.done()) {
      failed_ = true;
      return fail(ctx_.err().value_or(Error(Context::kCanceled)));
    }
    // Reads at an explicit offset, so ranges are served without moving a shared file position.
    auto got = preadFull(fd_.get(), buf, n, off);
    // An error, or a file that shrank under the reader, cuts the body short.
    if (!got || (*got == 0 && n > 0)) failed_ = true;
    return got;
  }
  // Hands out the descriptor for a direct transfer; offset and length are ignored here, and the
  // descriptor remains owned by fd_.
  Result<int> sendFd(int64_t, size_t) override {
    if (ctx_.done()) {
      failed_ = true;
      return fail(ctx_.err().value_or(Error(Context::kCanceled)));
    }
    return fd_.get();
  }
  // A read failed after the status was sent: the reply must not look complete.
  bool failed() const { return failed_; }
  // This object wraps regular files only, so a listing always fails with ENOTDIR.
  Result<std::vector<http::FileInfo>> readDir() override { return fail(sysError("readdir", ENOTDIR)); }
  // Seconds and nanoseconds of st_mtim are added before conversion, keeping sub-second precision.
  WallTime modTime() const {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st_.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st_.st_mtim.tv_nsec)));
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  struct stat st_;
  std::string name_;
  Context ctx_;
  bool failed_ = false;
};

// User files shown inline on the admin origin must never run script there.
void setInlineSafety(http::ResponseWriter& w) {
  w.header().set("Content-Security-Policy", "sandbox");
  w.header().set("X-Content-Type-Options", "nosniff");
}

// Copies valid sequences unchanged and replaces invalid bytes with U+FFFD. A genuine U+FFFD also
// decodes as 0xFFFD, so the three-byte EF BF BD check tells it apart and copies it unchanged.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (r == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Reports a download's progress at most every 250 ms.
class DownloadTaskWriter final : public http::ResponseWriter {
 public:
  DownloadTaskWriter(http::ResponseWriter& inner, DownloadTasks* tasks, std::string id)
      : inner_(inner), tasks_(tasks), id_(std::move(id)), lastUpdate_(std::chrono::steady_clock::now()) {}
  http::Header& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  // A failed inner write records the reason that serveTrackedFileDownload turns into a failed
  // state. Bytes count only after a successful write.
  bool write(std::string_view data) override {
    bool ok = inner_.write(data);
    if (!ok) {
      lastErr = "write: client gone";
      return false;
    }
    if (!data.empty()) counted(int64_t(data.size()));
    return true;
  }
  int64_t sendFile(int fd, int64_t off, int64_t n) override {
    int64_t sent = inner_.sendFile(fd, off, n);
    // Only positive results count, so an error or zero return never changes the total.
    if (sent > 0) counted(sent);
    return sent;
  }
  bool flush() override { return inner_.flush(); }
  Result<http::Hijacked> hijack() override { return inner_.hijack(); }
  void abort() override { inner_.abort(); }
  int status() const override { return inner_.status(); }
  int64_t written() const override { return inner_.written(); }

  int64_t bytesSent = 0;
  std::string lastErr;

 private:
  // The total always grows, but the task list hears of it only when 250 ms have passed since the
  // last report. The final stretch is reported by serveTrackedFileDownload.
  void counted(int64_t n) {
    bytesSent += n;
    auto now = std::chrono::steady_clock::now();
    if (tasks_ && !id_.empty() && now - lastUpdate_ >= std::chrono::milliseconds(250)) {
      lastUpdate_ = now;
      tasks_->update(id_, "running", bytesSent, "");
    }
  }

  http::ResponseWriter& inner_;
  DownloadTasks* tasks_;
  std::string id_;
  std::chrono::steady_clock::time_point lastUpdate_;
};

}  // namespace

// Keeps letters, digits and - . _ ~ and percent-encodes every other byte in uppercase hex, so a
// UTF-8 name passes byte by byte: a space becomes %20, and é (C3 A9) becomes %C3%A9.
std::string urlQueryEscape(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes the data into a new hidden file in the target's folder, copies the old mode and, where
// allowed, the owner, syncs, then renames it over the target. Readers therefore see either the old
// contents or the new ones in full.
Status writeFileReplacing(const std::string& path, std::string_view data) {
  // Write through a link to the file it names, so the link stays a link.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char buf[PATH_MAX];
    // realpath follows the whole chain, so a link to a link writes to the final file.
    if (::realpath(path.c_str(), buf)) {
      target = buf;
    } else if (errno != ENOENT) {
      return fail(sysError("open " + path));
    } else {
      return fail(sysError("open " + path, ENOENT));  // a broken link: nothing to write through to
    }
  }
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  // Only a regular file is replaced: a folder reports EISDIR and any other kind reports EINVAL,
  // both under the caller's path.
  if (existed && !S_ISREG(st.st_mode))
    return fail(sysError("open " + path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string dir = dirName(target);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return fail(sysError("open " + path));
  std::string tmp;
  Fd fd;
  // Tries up to four random names. O_EXCL turns an existing name into EEXIST and another try; any
  // other error stops at once.
  for (int attempt = 0; attempt < 4 && !fd; attempt++) {
    auto r = randomHex(8);
    if (!r) return fail(r.error());
    tmp = ".vorna-write-" + *r + ".tmp";
    fd = Fd(::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(sysError("open " + path));
  }
  if (!fd) return fail(sysError("open " + path));
  // Every failure from here on removes the temporary file and leaves the target untouched.
  auto cleanup = [&](Error e) {
    ::unlinkat(dfd.get(), tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (existed) {
    // Keeping the owner needs privileges we may not have; the mode we always keep.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return cleanup(sysError("chown " + path));
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return cleanup(sysError("chmod " + path));
  } else if (::fchmod(fd.get(), 0644) != 0) {
    return cleanup(sysError("chmod " + path));
  }
  // write may write less than asked; the loop resumes from the offset reached and retries after
  // EINTR.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(sysError("write " + path));
    }
    off += size_t(n);
  }
  // The data is synced before the rename, so after a crash the name cannot point at a partial
  // file.
  if (::fsync(fd.get()) != 0) return cleanup(sysError("sync " + path));
  // release hands the descriptor to close so Fd does not close it again; a close error still
  // aborts and cleans up.
  if (::close(fd.release()) != 0) return cleanup(sysError("close " + path));
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), baseName(target).c_str()) != 0)
    return cleanup(sysError("rename " + path));
  ::fsync(dfd.get());
  return {};
}

// The path is stat'ed for kind and size, then opened with openRegularForRead. The size reported is
// that of the opened file, not the first stat.
Result<ReadResult> readForEditor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("文件不存在: " + sysError("stat " + path).message());
  if (S_ISDIR(st.st_mode)) return fail("该路径是目录");
  if (st.st_size > kMaxEditableSize) return fail("文件过大（超过 4MB），不支持在线编辑");
  struct stat ost {};
  auto fd = openRegularForRead(path, ost);
  if (!fd) return fail("读取失败: " + fd.error().message());
  // The file may grow after the check: read one byte past the cap at most.
  std::string bytes(size_t(kMaxEditableSize) + 1, '\0');
  auto n = preadFull(fd->get(), bytes.data(), bytes.size(), 0);
  if (!n) return fail("读取失败: " + n.error().message());
  if (int64_t(*n) > kMaxEditableSize) return fail("文件过大（超过 4MB），不支持在线编辑");
  bytes.resize(*n);
  ReadResult out;
  out.size = ost.st_size;
  bool valid = validUTF8(bytes);
  // Binary means invalid UTF-8 or any NUL byte. Invalid input is still returned, repaired, so the
  // editor always receives valid UTF-8.
  out.binary = !valid || bytes.find('\0') != std::string::npos;
  out.content = valid ? std::move(bytes) : toValidUTF8(bytes);
  return out;
}

void apiFileRead(http::ResponseWriter& w, http::Request& r) {
  auto path = cleanAbsPath(r.query("path"));
  if (!path) return core::jsonError(w, path.error().message(), 400);
  auto res = readForEditor(*path);
  if (!res) return core::jsonError(w, res.error().message(), 400);
  // no-store keeps file contents out of every cache.
  w.header().set("Cache-Control", "no-store");
  Json data = Json::object();
  data["path"] = *path;
  data["content"] = std::move(res->content);
  data["size"] = res->size;
  data["binary"] = res->binary;
  core::jsonOK(w, data);
}

void apiFileWrite(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kBad = "请求格式错误或内容过大";
  core::JSONBodyRules rules;
  rules.limit = kMaxWriteBody;
  // The body is capped at kMaxWriteBody before parsing. A failure reading any of the three fields
  // gives the same 400 reply.
  auto body = core::readJSONBody(r, rules);
  if (!body) return core::replyBodyError(w, body.error(), kBad);
  std::string pathText, content;
  bool b64 = false;
  if (!readString(*body, "path", pathText) || !readString(*body, "content", content) || !readBool(*body, "b64", b64))
    return core::jsonError(w, kBad, 400);
  auto path = cleanAbsPath(pathText);
  if (!path) return core::jsonError(w, path.error().message(), 400);
  std::string bytes;
  // With b64 the content is base64 and may carry any bytes; otherwise the JSON string is written
  // as it stands.
  if (b64) {
    auto dec = base64Decode(content);
    if (!dec) return core::jsonError(w, "内容解码失败", 400);
    bytes = std::move(*dec);
  } else {
    bytes = std::move(content);
  }
  if (auto st = writeFileReplacing(*path, bytes); !st) return core::jsonError(w, "写入失败: " + st.error().message(), 400);
  core::jsonOK(w, nullptr);
}

void apiFileMedia(http::ResponseWriter& w, http::Request& r) {
  auto path = cleanAbsPath(r.query("path"));
  if (!path) return core::jsonError(w, path.error().message(), 400);
  // The type guessed from the path decides whether preview is possible at all (415 otherwise).
  // detectPreviewMediaType then refines it from the opened file.
  std::string type = previewMediaMimeType(*path);
  if (type.empty()) return core::jsonError(w, "不支持的媒体格式", 415);
  struct stat st {};
  auto fd = openRegularForRead(*path, st);
  if (!fd) {
    // Only EISDIR gets its own message; every other open failure reads as 404.
    if (fd.error().sysErrno() == EISDIR) return core::jsonError(w, "该路径是目录", 400);
    return core::jsonError(w, "文件不存在或无法读取", 404);
  }
  type = detectPreviewMediaType(fd->get(), type);
  w.header().set("Content-Type", type);
  w.header().set("Content-Disposition", "inline");
  w.header().set("Cache-Control", "private, max-age=0, must-revalidate");
  setInlineSafety(w);
  FdFile file(std::move(*fd), st, baseName(*path));
  http::serveContent(w, r, baseName(*path), file.modTime(), file, st.st_size);
  // Without a context this file is never cancelled, so only a failed or short read leads to the
  // abort.
  if (file.failed()) w.abort();
}

void apiFileDownload(http::ResponseWriter& w, http::Request& r, DownloadTasks* tasks) {
  auto path = cleanAbsPath(r.query("path"));
  if (!path) return core::jsonError(w, path.error().message(), 400);
  struct stat st {};
  // stat follows links, so a link to a file downloads that file and a link to a folder is refused
  // as a folder.
  if (::stat(path->c_str(), &st) != 0) return core::jsonError(w, "文件不存在", 404);
  if (S_ISDIR(st.st_mode)) return core::jsonError(w, "暂不支持下载目录", 400);
  serveTrackedFileDownload(w, r, *path, tasks);
}

// Without tasks, or with an empty id, nothing is reported and no hook is registered. The request
// still gets a cancellable context, which FdFile checks before every read.
void serveTrackedFileDownload(http::ResponseWriter& w, http::Request& r, const std::string& path, DownloadTasks* tasks) {
  struct stat st {};
  auto fd = openRegularForRead(path, st);
  if (!fd) return core::jsonError(w, "open failed", 500);
  std::string name = baseName(path);
  std::string id;
  if (tasks) id = tasks->create("download", name, path, st.st_size, "bytes");
  // Cancelling this context through the task list stops the transfer at FdFile's next read or
  // sendFd.
  Context ctx = r.ctx.withCancel();
  if (!id.empty()) tasks->registerCancel(id, [ctx] { ctx.cancel(); });
  DownloadTaskWriter tw(w, id.empty() ? nullptr : tasks, id);
  // The filename* form with UTF-8'' and percent-encoding carries any byte of the name.
  w.header().set("Content-Disposition", "attachment; filename*=UTF-8''" + urlQueryEscape(name));
  setInlineSafety(w);
  FdFile file(std::move(*fd), st, name, ctx);
  http::serveContent(tw, r, name, file.modTime(), file, st.st_size);
  if (file.failed()) w.abort();
  if (!id.empty()) {
    std::string state = "success", err;
    // A client that hangs up right after the last byte cancels the request;
    // a download whose every byte went out still succeeded.
    bool whole = tw.lastErr.empty() && tw.bytesSent == static_cast<int64_t>(st.st_size);
    // Cancellation counts only for an incomplete transfer. Otherwise a recorded write error marks
    // failure. A transfer with neither ends as success, whatever the byte count.
    if (ctx.done() && !whole) {
      state = "canceled";
    } else if (!tw.lastErr.empty()) {
      state = "failed";
      err = tw.lastErr;
    }
    tasks->update(id, state, tw.bytesSent, err);
    // The context is cancelled once the reply is over, and the hook is removed afterwards.
    ctx.cancel();
    tasks->clearCancel(id);
  } else {
    ctx.cancel();
  }
}

}  // namespace vorna::files
