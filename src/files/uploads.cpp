#include "files/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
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

bool validAction(std::string_view a) {
  return a.empty() || a == "cancel" || a == "skip" || a == "keep" || a == "replace";
}

// Decimal text as Go's ParseInt would take it; anything else counts as 0.
int64_t parseDecimal(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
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

// A new staging file "upload-<random>.part" in `stagingDir`, created exclusively (0600).
Result<std::pair<int, std::string>> createStagingFile(const std::string& stagingDir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t n = 0;
    if (!randomBytes(&n, sizeof n)) n = uint64_t(::getpid()) * 1000003u + uint64_t(attempt);
    std::string p = joinPath(stagingDir, fmt::format("upload-{}.part", n % 10000000000ull));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(fd, p);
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
  *status = 500;
  auto staging = stagingDirFor(*dir, *name);
  if (!staging) return fail("failed to create temporary directory");
  auto file = createStagingFile(*staging);
  if (!file) return fail("创建临时文件失败");
  auto s = std::make_shared<UploadSession>();
  auto id = randomHex(16);
  if (!id) {
    ::close(file->first);
    ::unlink(file->second.c_str());
    removeUploadTempDir(file->second);
    return fail("创建临时文件失败");
  }
  s->id = *id;
  s->targetDir = *dir;
  s->name = *name;
  s->tmpPath = file->second;
  s->fd = file->first;
  s->chunked = true;
  s->total = total;
  s->totalChunks = total > 0 ? (total + kUploadChunkSize - 1) / kUploadChunkSize : 0;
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
                                                      const std::string& tmpPath, int64_t size) {
  auto s = std::make_shared<UploadSession>();
  auto id = randomHex(16);
  s->id = id ? *id : fmt::format("{:032x}", uint64_t(now_().time_since_epoch().count()));
  s->targetDir = targetDir;
  s->name = name;
  s->tmpPath = tmpPath;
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

// Writes part `partNo` of `s` from `read` (which returns 0 at the end) with
// positioned writes. A part counts only when it arrived whole with its exact
// size; any other write to its range (short, too long, broken off) takes it
// out of the count again, so a finish never installs a file with a hole or
// a half-overwritten part.
std::optional<ChunkError> writePart(UploadSession& s, int64_t partNo,
                                    const std::function<Result<size_t>(char*, size_t)>& read, int64_t& received) {
  const int64_t offset = partNo * kUploadChunkSize;
  const int64_t expected = std::max<int64_t>(0, std::min(kUploadChunkSize, s.total - offset));
  auto settle = [&](bool whole) {
    std::lock_guard ck(s.chunksMu);
    bool had = s.receivedChunks.count(partNo) > 0;
    if (whole && !had) {
      s.receivedChunks.insert(partNo);
      s.received += expected;
    } else if (!whole && had) {
      s.receivedChunks.erase(partNo);
      s.received -= expected;
    }
    received = s.received;
  };
  std::vector<char> buf(256 * 1024);
  int64_t len = 0;
  bool wrote = false;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      if (wrote) settle(false);
      return ChunkError{400, "表单解析失败或分片过大"};
    }
    if (*n == 0) break;
    if (offset + len + int64_t(*n) > s.total) {
      if (wrote) settle(false);
      return ChunkError{400, "分片越界"};
    }
    {
      std::shared_lock io(s.ioMu);
      wrote = true;
      if (s.fd < 0 || !pwriteAll(s.fd, std::string_view(buf.data(), *n), offset + len)) {
        io.unlock();
        settle(false);
        return ChunkError{500, "写入分片失败"};
      }
    }
    len += int64_t(*n);
  }
  settle(len == expected);
  return std::nullopt;
}

std::function<Result<size_t>(char*, size_t)> stringReader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

}  // namespace

void Uploads::apiFileUploadChunk(http::ResponseWriter& w, http::Request& r) {
  startSweeper();
  http::MultipartLimits limits;
  limits.maxBodyBytes = kUploadBodyLimit;
  auto reader = http::MultipartReader::forRequest(r, limits);
  if (!reader) return core::jsonError(w, "表单解析失败或分片过大", 400);
  std::map<std::string, std::string> values;
  auto field = [&](const std::string& key) -> std::string {
    std::string q = r.query(key);
    if (!q.empty()) return q;
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  // The session and the checks before any byte of the part is taken.
  std::shared_ptr<UploadSession> s;
  int64_t partNo = 0;
  auto prepare = [&]() -> std::optional<ChunkError> {
    partNo = parseDecimal(field("part_no"));
    std::string id = field("upload_id");
    s = id.empty() ? nullptr : get(id);
    if (!s) {
      int status = 400;
      auto opened = open(field("dir"), field("name"), parseDecimal(field("total_size")), &status);
      if (!opened) return ChunkError{status, opened.error().message()};
      s = *opened;
    }
    {
      std::lock_guard lk(s->mu);
      if (s->fileClosed) return ChunkError{400, "upload session is closed"};
      s->lastActive = nowUnix();
    }
    if (partNo < 0 || (s->totalChunks > 0 && partNo >= s->totalChunks)) return ChunkError{400, "分片序号无效"};
    return std::nullopt;
  };

  bool partSeen = false, partDone = false;
  std::string held;  // a file part that came before the fields naming its session
  bool haveHeld = false;
  int64_t received = 0;
  std::optional<ChunkError> err;
  for (;;) {
    auto next = (*reader)->next();
    if (!next) return core::jsonError(w, "表单解析失败或分片过大", 400);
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
        if (!data) return core::jsonError(w, "表单解析失败或分片过大", 400);
        held = std::move(*data);
        haveHeld = true;
        continue;
      }
      // The common case: stream the part straight into the staging file.
      if ((err = prepare())) continue;
      err = writePart(*s, partNo, [part](char* b, size_t n) { return part->read(b, n); }, received);
      partDone = true;
      continue;
    }
    if (values.count(name)) continue;  // the first value of a field counts
    auto v = part->readAll(kUploadBodyLimit);
    if (!v) return core::jsonError(w, "表单解析失败或分片过大", 400);
    values[name] = std::move(*v);
  }
  if (!partDone && !err) {
    if ((err = prepare())) {
    } else if (field("b64") == "1") {
      auto d = base64Decode(field("data"));
      if (!d) {
        err = ChunkError{400, "分片解码失败"};
      } else {
        err = writePart(*s, partNo, stringReader(*d), received);
      }
    } else if (!haveHeld) {
      err = ChunkError{400, "分片读取失败"};
    } else {
      err = writePart(*s, partNo, stringReader(held), received);
    }
  }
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
      auto [fd, tmp] = *file;
      if (!pwriteAll(fd, *data, 0) || ::fchmod(fd, 0644) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return void(err = "failed to write temporary file");
      }
      if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return void(err = "failed to close temporary file");
      }
      auto s = registerBatch(*dir, *name, tmp, int64_t(data->size()));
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
