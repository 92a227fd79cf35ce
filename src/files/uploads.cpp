#include "files/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/file_replace.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "files/paths.h"
#include "http/multipart.h"

namespace vorna::files {

namespace {

constexpr std::string_view kErrIncomplete = "upload incomplete";
constexpr std::string_view kErrSizeMismatch = "upload size mismatch";
constexpr std::string_view kErrInspect = "failed to inspect target";
constexpr std::string_view kErrSave = "failed to save upload";
constexpr std::string_view kErrBadForm = "表单解析失败或分片过大";

bool validAction(std::string_view a) {
  return a.empty() || a == "cancel" || a == "skip" || a == "keep" || a == "replace";
}

// Decimal text with an optional sign; nullopt for anything else and for a
// number outside 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// The part number of a request: text that is not a number counts as 0, a
// number too large for 64 bits as out of range (-1).
int64_t parsePartNo(std::string_view s) {
  if (auto v = parseDecimal(s)) return *v;
  std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return allDigits ? -1 : 0;
}

Status pwriteAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write"));
    }
    data.remove_prefix(size_t(n));
    offset += n;
  }
  return {};
}

struct StagingFile {
  int fd = -1;
  std::string path;
  WorkEntry work;
};

// A new staging file "upload-<random>.part" in `stagingDir`, created
// exclusively (0600) and recorded in the work journal.
Result<StagingFile> createStagingFile(const std::string& stagingDir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t n = 0;
    if (!randomBytes(&n, sizeof n)) n = uint64_t(::getpid()) * 1000003u + uint64_t(attempt);
    std::string p = joinPath(stagingDir, fmt::format("upload-{}.part", n % 10000000000ull));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return StagingFile{fd, p, WorkEntry(p)};
    if (errno != EEXIST) return fail(sysError("create staging file"));
  }
  return fail("create staging file: no free name");
}

Result<std::string> stagingDirFor(const std::string& targetDir, const std::string& name) {
  // The staging folder sits in the target folder itself, so the install is
  // one rename on the same volume.
  (void)name;
  std::string d = joinPath(targetDir, kStagingDirName);
  if (auto st = mkdirAll(d, 0700); !st) return fail(st.error());
  return d;
}

}  // namespace

// ---- names ----

bool reservedWindowsName(std::string_view segment) {
  std::string s = trimSpace(segment);
  if (s.empty()) return true;
  if (s.find_first_of("<>:\"|?*") != std::string::npos) return true;
  if (s.back() == '.') return true;
  size_t dot = s.rfind('.');
  std::string stem = toUpper(dot == std::string::npos ? s : s.substr(0, dot));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return true;
  return false;
}

Result<std::string> safeRelName(std::string_view text) {
  std::string n = trimSpace(replaceAll(text, "\\", "/"));
  // Absolute names and names with a drive or share prefix.
  if (n.starts_with("/") ||
      (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'))))
    return fail("invalid file path");
  if (n.empty()) return fail("文件名无效");
  std::vector<std::string> segs = split(n, "/");
  for (const auto& s : segs) {
    if (s.empty() || s == "." || s == "..") return fail("文件名包含非法路径");
    if (equalFold(s, kStagingDirName)) return fail("文件名为系统保留名称");
  }
  for (const auto& s : segs)
    if (reservedWindowsName(s)) return fail("invalid file name");
  if (n.find('\0') != std::string::npos) return fail("文件名包含非法字符");
  return n;
}

Result<std::string> uniqueUploadTarget(const std::string& path) {
  std::string dir = dirName(path);
  std::string base = baseName(path);
  std::string stem = base, ext;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  for (int n = 1; n <= 9999; ++n) {
    std::string cand = joinPath(dir, fmt::format("{}_{}{}", stem, n, ext));
    struct stat st {};
    if (::lstat(cand.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return cand;
    return fail(sysError("lstat " + cand));
  }
  return fail("无法生成可用的同名文件");
}

void removeUploadTempDir(const std::string& stagingPath) {
  std::string d = dirName(stagingPath);
  if (!equalFold(baseName(d), kStagingDirName)) return;
  ::rmdir(d.c_str());  // fails harmlessly while anything is staged there
}

Json UploadFinishResult::toJson() const {
  Json j = Json::object();
  if (conflict) j["conflict"] = true;
  if (canceled) j["canceled"] = true;
  if (skipped) j["skipped"] = true;
  if (!path.empty()) j["path"] = path;
  if (!name.empty()) j["name"] = name;
  if (!target.empty()) j["target"] = target;
  if (isDir) j["is_dir"] = true;
  j["size"] = size;
  return j;
}

UploadSession::~UploadSession() {
  if (fd >= 0) ::close(fd);
}

// ---- the registry ----

Uploads::Uploads(NowFn now, BackgroundService* background) : now_(std::move(now)), background_(background) {}

int64_t Uploads::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

std::shared_ptr<UploadSession> Uploads::get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t Uploads::sessionCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Uploads::forget(const std::string& id, const std::shared_ptr<UploadSession>& s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

void Uploads::discard(const std::string& id, const std::shared_ptr<UploadSession>& s) {
  forget(id, s);
  {
    std::lock_guard lk(s->mu);
    if (!s->fileClosed) {
      std::unique_lock io(s->ioMu);
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      s->fileClosed = true;
    }
  }
  ::unlink(s->tmpPath.c_str());
  removeUploadTempDir(s->tmpPath);
}

void Uploads::sweepStaleUploads() {
  int64_t cutoff = nowUnix() - kUploadIdleSeconds;
  std::vector<std::pair<std::string, std::shared_ptr<UploadSession>>> stale;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_)
      if (s->lastActive.load() < cutoff) stale.emplace_back(id, s);
  }
  for (auto& [id, s] : stale) discard(id, s);
}

void Uploads::startSweeper() {
  if (!background_) return;
  std::call_once(sweeperOnce_, [this] {
    background_->every("upload-sweep", std::chrono::minutes(10), [this](const Context&) { sweepStaleUploads(); });
  });
}

std::mutex& Uploads::installLock(const std::string& dir) {
  uint32_t h = 0;
  for (unsigned char b : dir) h = h * 31 + b;
  return installLocks_[h % 64];
}

Result<std::shared_ptr<UploadSession>> Uploads::open(const std::string& dirText, const std::string& rawName,
                                                     int64_t total, int* status) {
  *status = 400;
  auto name = safeRelName(rawName);
  if (!name) return fail(name.error());
  auto dir = cleanAbsPath(dirText);
  if (!dir) return fail(dir.error());
  if (!isDir(*dir)) return fail("目标目录不存在");
  // Every part is checked against the slot the declared size gives it, so a
  // session cannot start without one.
  if (total < 0) return fail(std::string(kErrUploadSize));
  *status = 500;
  auto staging = stagingDirFor(*dir, *name);
  if (!staging) return fail("failed to create temporary directory");
  auto file = createStagingFile(*staging);
  if (!file) return fail("创建临时文件失败");
  auto s = std::make_shared<UploadSession>();
  auto id = randomHex(16);
  if (!id) {
    ::close(file->fd);
    ::unlink(file->path.c_str());
    removeUploadTempDir(file->path);
    return fail("创建临时文件失败");
  }
  s->id = *id;
  s->targetDir = *dir;
  s->name = *name;
  s->tmpPath = file->path;
  s->fd = file->fd;
  s->staged = std::move(file->work);
  s->chunked = true;
  s->total = total;
  s->totalChunks = total / kUploadChunkSize + (total % kUploadChunkSize != 0 ? 1 : 0);
  s->lastActive = nowUnix();
  if (total > 0 && ::ftruncate(s->fd, total) != 0) {
    ::close(s->fd);
    s->fd = -1;
    ::unlink(s->tmpPath.c_str());
    removeUploadTempDir(s->tmpPath);
    return fail("无法分配临时上传文件");
  }
  std::lock_guard lk(mu_);
  sessions_[s->id] = s;
  return s;
}

std::shared_ptr<UploadSession> Uploads::registerBatch(const std::string& targetDir, const std::string& name,
                                                      const std::string& tmpPath, WorkEntry staged,
                                                      int64_t size) {
  auto s = std::make_shared<UploadSession>();
  auto id = randomHex(16);
  s->id = id ? *id : fmt::format("{:032x}", uint64_t(now_().time_since_epoch().count()));
  s->targetDir = targetDir;
  s->name = name;
  s->tmpPath = tmpPath;
  s->staged = std::move(staged);
  s->chunked = false;
  s->fileClosed = true;
  s->received = s->total = size;
  s->lastActive = nowUnix();
  std::lock_guard lk(mu_);
  sessions_[s->id] = s;
  return s;
}

Result<std::string> Uploads::install(UploadSession& s, const std::string& target, const std::string& action,
                                     bool* isDir) {
  std::lock_guard lk(installLock(s.targetDir));
  std::string dest = target;
  struct stat st {};
  bool exists = ::lstat(dest.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(sysError("lstat"));
  if (exists) {
    *isDir = S_ISDIR(st.st_mode);
    // Skip and cancel were decided on a free name; one that appeared since is
    // reported as a conflict rather than replaced.
    if (action.empty() || action == "skip" || action == "cancel") return std::string();
    if (*isDir && action == "replace") return fail(std::string(kErrReplaceFolder));
    if (action == "keep") {
      auto u = uniqueUploadTarget(dest);
      if (!u) return fail(u.error());
      dest = *u;
      exists = false;
    }
  }
  if (exists) {
    // "replace" over a file: the old one is kept aside until the new one is in.
    if (auto rs = core::replaceFile(s.tmpPath, dest); !rs) return fail(rs.error());
    return dest;
  }
  if (auto ms = mkdirAll(dirName(dest), 0755); !ms) return fail(ms.error());
  // Never over a name that appeared meanwhile (another program may write here).
  if (::renameat2(AT_FDCWD, s.tmpPath.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST && action != "keep") {
      struct stat st2 {};
      *isDir = ::lstat(dest.c_str(), &st2) == 0 && S_ISDIR(st2.st_mode);
      return std::string();
    }
    return fail(sysError("rename"));
  }
  return dest;
}

FinishOutcome Uploads::finish(const std::string& id, const std::shared_ptr<UploadSession>& s,
                              const std::string& action) {
  FinishOutcome out;
  enum { kKeep, kDiscard, kInstalled } after = kKeep;
  {
    std::lock_guard lk(s->mu);
    if (!s->fileClosed) {
      std::unique_lock io(s->ioMu);  // waits for positioned writes under way
      if (s->fd >= 0) {
        ::fchmod(s->fd, 0644);
        ::close(s->fd);
        s->fd = -1;
      }
      s->fileClosed = true;
    }
    s->lastActive = nowUnix();
    int64_t received;
    size_t parts;
    {
      std::lock_guard ck(s->chunksMu);
      received = s->received;
      parts = s->receivedChunks.size();
    }
    std::string target = joinPath(s->targetDir, s->name);
    out.result.name = s->name;
    out.result.target = target;
    out.result.size = received;
    if (s->chunked && (s->totalChunks < 1 || int64_t(parts) != s->totalChunks || received != s->total)) {
      out.status = 400;
      out.error = kErrIncomplete;
      after = kDiscard;
    } else if (!s->chunked && s->total > 0 && received != s->total) {
      out.status = 400;
      out.error = kErrSizeMismatch;
      after = kDiscard;
    } else {
      struct stat st {};
      bool exists = ::lstat(target.c_str(), &st) == 0;
      if (!exists && errno != ENOENT) {
        out.status = 500;
        out.error = kErrInspect;
        after = kDiscard;
      } else if (exists && action.empty()) {
        out.result.conflict = true;
        out.result.isDir = S_ISDIR(st.st_mode);
      } else if (exists && (action == "cancel" || action == "skip")) {
        (action == "cancel" ? out.result.canceled : out.result.skipped) = true;
        after = kDiscard;
      } else {
        bool isDir = false;
        auto installed = install(*s, target, action, &isDir);
        if (!installed) {
          bool folder = installed.error().message() == kErrReplaceFolder;
          out.status = folder ? 409 : 500;
          out.error = folder ? std::string(kErrReplaceFolder) : std::string(kErrSave);
          if (!folder) log::printf("[files] upload install {} failed: {}", target, installed.error().message());
          after = kDiscard;
        } else if (installed->empty()) {
          out.result.conflict = true;
          out.result.isDir = isDir;
        } else {
          out.result.path = out.result.target = *installed;
          after = kInstalled;
        }
      }
    }
  }
  if (after == kDiscard) {
    discard(id, s);
  } else if (after == kInstalled) {
    forget(id, s);
    removeUploadTempDir(s->tmpPath);
  }
  return out;
}

// ---- routes ----

namespace {

struct ChunkError {
  int status;
  std::string msg;
};

// The exact size of part `partNo` of an upload of `total` bytes: 5 MiB, the
// last part the remainder (an upload of 0 bytes has one empty part 0).
int64_t partSize(int64_t total, int64_t partNo) {
  return std::clamp<int64_t>(total - partNo * kUploadChunkSize, 0, kUploadChunkSize);
}

// Hands a part that was written whole to the disk now, without waiting for
// it: the disk works while the next parts arrive, and the upload's file is
// mostly on disk when it is finished instead of all of it waiting to be
// written then.
void startWriteback(UploadSession& s, int64_t offset, int64_t len) {
  std::shared_lock io(s.ioMu);
  if (s.fd >= 0 && len > 0) (void)::sync_file_range(s.fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

// Checks a whole part against its slot, then puts it there with one
// positioned write. A part longer or shorter than its slot is refused before
// anything is written, so no byte of a refused part reaches the staging file
// and a neighbouring part that already counts stays whole. `more`: the part
// went on past `data`. `partNo` lies within the parts of the declared size.
std::optional<ChunkError> writePart(UploadSession& s, int64_t partNo, std::string_view data, bool more,
                                    int64_t& received) {
  const int64_t offset = partNo * kUploadChunkSize;
  const int64_t expected = partSize(s.total, partNo);
  const int64_t len = int64_t(data.size()) + (more ? 1 : 0);  // at least
  if (len > s.total - offset) return ChunkError{400, "分片越界"};
  if (len != expected) {
    return ChunkError{400, fmt::format("分片大小不符：第 {} 片应为 {} 字节，收到{} {} 字节", partNo, expected,
                                       more ? "超过" : "", data.size())};
  }
  Status wrote;
  {
    std::shared_lock io(s.ioMu);
    wrote = s.fd < 0 ? fail("staging file closed") : pwriteAll(s.fd, data, offset);
  }
  {
    std::lock_guard ck(s.chunksMu);
    bool had = s.receivedChunks.count(partNo) > 0;
    if (wrote && !had) {
      s.receivedChunks.insert(partNo);
      s.received += expected;
    } else if (!wrote && had) {
      // A write that failed half-way leaves the slot neither old nor new.
      s.receivedChunks.erase(partNo);
      s.received -= expected;
    }
    received = s.received;
  }
  if (!wrote) return ChunkError{500, "写入分片失败"};
  startWriteback(s, offset, expected);
  return std::nullopt;
}

// Reads a file part for a slot of `expected` bytes: at most one byte more,
// which tells that the part is too long.
Result<std::string> readPartFor(http::MultipartPart& part, int64_t expected, bool& more) {
  std::string data(size_t(expected) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = part.read(data.data() + got, data.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  more = got > size_t(expected);
  data.resize(std::min(got, size_t(expected)));
  return data;
}

bool partCounted(UploadSession& s, int64_t partNo) {
  std::lock_guard ck(s.chunksMu);
  return s.receivedChunks.count(partNo) > 0;
}

// Streams a file part into its slot: each piece goes to its place with one
// positioned write straight from the form reader's buffer, so the part is
// never copied whole. Nothing is written past the slot, so a neighbouring
// part stays whole whatever comes. The size is known only at the end; a part
// of the wrong size is refused then with the same answers as a held part.
// Used for a slot that does not count yet; should another copy of the part
// count meanwhile, a refused part that wrote into the slot takes that back,
// so a mixed slot never makes an upload complete. `readFailed`: the form could not be read.
std::optional<ChunkError> streamPart(UploadSession& s, int64_t partNo, http::MultipartPart& part, int64_t& received,
                                     bool& readFailed) {
  const int64_t offset = partNo * kUploadChunkSize;
  const int64_t expected = partSize(s.total, partNo);
  int64_t got = 0;
  bool more = false, wroteAny = false;
  Status wrote;
  for (;;) {
    // One byte past the slot tells that the part is too long.
    auto v = part.readView(size_t(expected - got) + 1);
    if (!v) {
      readFailed = true;
      break;
    }
    if (v->empty()) break;
    std::string_view piece = *v;
    if (got + int64_t(piece.size()) > expected) {
      piece = piece.substr(0, size_t(expected - got));
      more = true;
    }
    if (wrote && !piece.empty()) {
      std::shared_lock io(s.ioMu);
      wrote = s.fd < 0 ? fail("staging file closed") : pwriteAll(s.fd, piece, offset + got);
      wroteAny = true;
    }
    got += int64_t(piece.size());
    if (more) break;
  }
  std::optional<ChunkError> err;
  const int64_t len = got + (more ? 1 : 0);  // at least
  if (readFailed) {
    err = ChunkError{400, std::string(kErrBadForm)};
  } else if (len > s.total - offset) {
    err = ChunkError{400, "分片越界"};
  } else if (len != expected) {
    err = ChunkError{400, fmt::format("分片大小不符：第 {} 片应为 {} 字节，收到{} {} 字节", partNo, expected,
                                      more ? "超过" : "", got)};
  } else if (!wrote) {
    err = ChunkError{500, "写入分片失败"};
  }
  {
    std::lock_guard ck(s.chunksMu);
    bool had = s.receivedChunks.count(partNo) > 0;
    if (!err && !had) {
      s.receivedChunks.insert(partNo);
      s.received += expected;
    } else if (err && had && wroteAny) {
      s.receivedChunks.erase(partNo);
      s.received -= expected;
    }
    received = s.received;
  }
  if (!err) startWriteback(s, offset, expected);
  return err;
}

}  // namespace

void Uploads::apiFileUploadChunk(http::ResponseWriter& w, http::Request& r) {
  startSweeper();
  http::MultipartLimits limits;
  limits.maxBodyBytes = kUploadBodyLimit;
  auto reader = http::MultipartReader::forRequest(r, limits);
  if (!reader) return core::jsonError(w, kErrBadForm, 400);
  std::map<std::string, std::string> values;
  auto field = [&](const std::string& key) -> std::string {
    std::string q = r.query(key);
    if (!q.empty()) return q;
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  // The session and the checks before any byte of the part is taken.
  std::shared_ptr<UploadSession> s;
  bool opened = false;  // by this request: nobody else knows its id yet
  int64_t partNo = 0;
  auto prepare = [&]() -> std::optional<ChunkError> {
    partNo = parsePartNo(field("part_no"));
    std::string id = field("upload_id");
    s = id.empty() ? nullptr : get(id);
    if (!s) {
      int status = 400;
      auto total = parseDecimal(field("total_size"));
      auto made = open(field("dir"), field("name"), total.value_or(-1), &status);
      if (!made) return ChunkError{status, made.error().message()};
      s = *made;
      opened = true;
    }
    {
      std::lock_guard lk(s->mu);
      if (s->fileClosed) return ChunkError{400, "upload session is closed"};
      s->lastActive = nowUnix();
    }
    // An upload of 0 bytes still has its one (empty) part 0.
    if (partNo < 0 || partNo >= std::max<int64_t>(s->totalChunks, 1)) return ChunkError{400, "分片序号无效"};
    return std::nullopt;
  };
  const ChunkError badForm{400, std::string(kErrBadForm)};

  bool partSeen = false, partDone = false;
  std::string held;  // a file part that came before the fields naming its session
  bool haveHeld = false;
  int64_t received = 0;
  std::optional<ChunkError> err;
  for (;;) {
    auto next = (*reader)->next();
    if (!next) {
      err = badForm;
      break;
    }
    http::MultipartPart* part = *next;
    if (!part) break;
    const std::string& name = part->formName();
    if (part->hasFileName()) {
      if (name != "part" || partSeen) continue;
      partSeen = true;
      bool known = !field("upload_id").empty() ? get(field("upload_id")) != nullptr
                                                : !field("dir").empty() && !field("name").empty();
      if (err || field("b64") == "1" || !known) {
        // Too early to tell where it goes: keep it (the form's memory budget).
        auto data = part->readAll(kUploadFormMemory);
        if (!data) {
          err = badForm;
          break;
        }
        held = std::move(*data);
        haveHeld = true;
        continue;
      }
      // The common case: the session is known, so the part is read for its
      // slot (never more than one byte past it) and written at once.
      if ((err = prepare())) continue;
      partDone = true;
      if (!partCounted(*s, partNo)) {
        bool readFailed = false;
        err = streamPart(*s, partNo, *part, received, readFailed);
        if (readFailed) break;
        continue;
      }
      // A part sent again over one that counts is checked whole before it
      // touches the file, so a bad resend leaves the good copy in place.
      bool more = false;
      auto data = readPartFor(*part, partSize(s->total, partNo), more);
      if (!data) {
        err = badForm;
        break;
      }
      err = writePart(*s, partNo, *data, more, received);
      continue;
    }
    if (values.count(name)) continue;  // the first value of a field counts
    auto v = part->readAll(kUploadBodyLimit);
    if (!v) {
      err = badForm;
      break;
    }
    values[name] = std::move(*v);
  }
  if (!partDone && !err) {
    if ((err = prepare())) {
    } else if (field("b64") == "1") {
      auto d = base64Decode(field("data"));
      if (!d) {
        err = ChunkError{400, "分片解码失败"};
      } else {
        err = writePart(*s, partNo, *d, false, received);
      }
    } else if (!haveHeld) {
      err = ChunkError{400, "分片读取失败"};
    } else {
      err = writePart(*s, partNo, held, false, received);
    }
  }
  // A session this very request opened is of no use once its first part
  // failed: the client never learnt its id. Its staging file (sized to the
  // whole upload) goes now rather than at the next sweep.
  if (err && opened) discard(s->id, s);
  if (err) return core::jsonError(w, err->msg, err->status);
  Json data = Json::object();
  data["upload_id"] = s->id;
  data["index"] = partNo;
  data["received"] = received;
  data["total"] = s->total;
  core::jsonOK(w, data);
}

void Uploads::apiFileUploadFinish(http::ResponseWriter& w, http::Request& r) {
  core::JSONBodyRules rules;
  rules.limit = 64 << 10;
  auto b = core::readJSONBody(r, rules);
  if (!b) return core::replyBodyError(w, b.error(), "请求格式错误");
  std::string id, action;
  if (!readString(*b, "upload_id", id) || !readString(*b, "action", action))
    return core::jsonError(w, "请求格式错误", 400);
  if (!validAction(action)) return core::jsonError(w, "未知的同名处理方式", 400);
  auto s = get(id);
  if (!s) return core::jsonError(w, "上传会话不存在或已过期", 400);
  auto out = finish(id, s, action);
  if (!out.error.empty()) return core::jsonError(w, out.error, out.status);
  core::jsonOK(w, out.result.toJson());
}

void Uploads::apiFileUploadBatch(http::ResponseWriter& w, http::Request& r) {
  startSweeper();
  if (!core::hasJSONContentType(r)) return core::jsonError(w, "请求内容必须是 JSON", 415);
  auto body = r.readAll(kUploadBodyLimit);
  if (!body) {
    if (body.error().is(http::kRequestBodyTooLargeKind)) return core::jsonError(w, "upload batch is too large", 413);
    return core::jsonError(w, "invalid upload batch", 400);
  }
  auto j = parseFirstJSON(*body);
  body->clear();
  body->shrink_to_fit();
  if (!j || !j->is_object()) return core::jsonError(w, "invalid upload batch", 400);
  std::string dirText, action;
  if (!readString(*j, "dir", dirText) || !readString(*j, "action", action))
    return core::jsonError(w, "invalid upload batch", 400);
  const Json* files = findMember(*j, "files");
  if (files && !files->is_null() && !files->is_array()) return core::jsonError(w, "invalid upload batch", 400);
  struct Item {
    std::string name, data;
    int64_t size = 0;
  };
  std::vector<Item> items;
  if (files && files->is_array()) {
    for (const auto& f : *files) {
      if (!f.is_object()) return core::jsonError(w, "invalid upload batch", 400);
      Item it;
      if (!readString(f, "name", it.name) || !readInt64(f, "size", it.size) || !readString(f, "data", it.data))
        return core::jsonError(w, "invalid upload batch", 400);
      items.push_back(std::move(it));
    }
  }
  if (!validAction(action)) return core::jsonError(w, "unknown upload action", 400);
  if (items.empty()) return core::jsonError(w, "upload batch is empty", 400);
  if (items.size() > size_t(kBatchMaxFiles)) return core::jsonError(w, "too many files in upload batch", 400);
  int64_t sum = 0;
  for (const auto& it : items)
    if (it.size > 0) {
      sum += std::min(it.size, kBatchMaxTotal + 1);
      if (sum > kBatchMaxTotal) return core::jsonError(w, "upload batch is too large", 400);
    }
  auto dir = cleanAbsPath(dirText);
  if (!dir) return core::jsonError(w, dir.error().message(), 400);
  if (!isDir(*dir)) return core::jsonError(w, "target directory does not exist", 400);

  Json results = Json::array();
  int success = 0, conflict = 0, skipped = 0, canceled = 0, failed = 0;
  std::string stagingDir = joinPath(*dir, kStagingDirName);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    Json res = Json::object();
    res["index"] = i;
    res["name"] = it.name;
    std::string status = "failed", err, uploadId;
    UploadFinishResult fin;
    [&] {
      if (it.size < 0 || it.size > kBatchMaxFile) return void(err = "file is too large for upload batch");
      auto name = safeRelName(it.name);
      if (!name) return void(err = name.error().message());
      auto data = base64Decode(it.data);
      if (!data) return void(err = "invalid file data");
      if (int64_t(data->size()) != it.size) return void(err = "upload size mismatch");
      if (!mkdirAll(stagingDir, 0700)) return void(err = "failed to create temporary directory");
      auto file = createStagingFile(stagingDir);
      if (!file) return void(err = "failed to create temporary file");
      int fd = file->fd;
      const std::string tmp = file->path;
      if (!pwriteAll(fd, *data, 0) || ::fchmod(fd, 0644) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return void(err = "failed to write temporary file");
      }
      if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return void(err = "failed to close temporary file");
      }
      auto s = registerBatch(*dir, *name, tmp, std::move(file->work), int64_t(data->size()));
      auto out = finish(s->id, s, action);
      if (!out.error.empty()) return void(err = out.error);
      fin = out.result;
      if (fin.conflict) {
        status = "conflict";
        uploadId = s->id;
      } else if (fin.skipped) {
        status = "skipped";
      } else if (fin.canceled) {
        status = "canceled";
      } else {
        status = "success";
      }
    }();
    res["status"] = status;
    if (!uploadId.empty()) res["upload_id"] = uploadId;
    res["result"] = fin.toJson();
    if (!err.empty()) res["error"] = err;
    if (status == "success") ++success;
    else if (status == "conflict") ++conflict;
    else if (status == "skipped") ++skipped;
    else if (status == "canceled") ++canceled;
    else ++failed;
    results.push_back(std::move(res));
  }
  ::rmdir(stagingDir.c_str());  // only when empty
  Json data = Json::object();
  data["files"] = std::move(results);
  data["success"] = success;
  data["conflict"] = conflict;
  data["skipped"] = skipped;
  data["canceled"] = canceled;
  data["failed"] = failed;
  core::jsonOK(w, data);
}

}  // namespace vorna::files
