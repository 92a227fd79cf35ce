/*
 * Writes a log file that stays near a size limit by rotating it into numbered backups. Creating a
 * writer opens the file through open(), which first trims an oversized file left from an earlier
 * run with trimLogTail. Each Write, under mu_, reopens the file if needed and rotates when the
 * data would push a non-empty file past maxBytes. size_ tracks the current file's length between
 * writes.
 */
#include "core/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorna::core {

Result<std::shared_ptr<RotatingLogWriter>> RotatingLogWriter::newRotatingLogWriterWith(std::string path,
                                                                                       int64_t maxBytes, int backups) {
  // A limit of zero or less is refused, and a negative backup count becomes zero.
  if (maxBytes <= 0) return fail("日志单文件上限必须为正数");
  if (backups < 0) backups = 0;
  // The constructor is private, so the shared_ptr is built from new. The file is opened, and
  // trimmed, before the writer is returned.
  std::shared_ptr<RotatingLogWriter> w(new RotatingLogWriter(std::move(path), maxBytes, backups));
  if (auto st = w->open(); !st) return fail(st.error());
  return w;
}

RotatingLogWriter::~RotatingLogWriter() { (void)Close(); }

Result<int64_t> trimLogTail(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: there is nothing to trim, and the size is 0.
    if (errno == ENOENT) return int64_t(0);
    return fail(sysError("open " + path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = sysError("stat " + path);
    ::close(fd);
    return fail(e);
  }
  int64_t size = st.st_size;
  if (size <= limit) {
    ::close(fd);
    return size;
  }
  // start is where the newest limit bytes begin; for example, size 790 and limit 50 give start
  // 740.
  int64_t start = size - limit;
  char probe[4096];
  ssize_t n = ::pread(fd, probe, sizeof probe, start);
  if (n < 0) {
    Error e = sysError("read " + path);
    ::close(fd);
    return fail(e);
  }
  if (n > 0) {
    // If a line feed lies in the first 4 KiB of the kept part, the cut moves just past it so the
    // file starts at a line. A line feed at the very last byte is ignored, so some bytes are
    // always kept.
    if (auto* nl = static_cast<char*>(memchr(probe, '\n', size_t(n)))) {
      int64_t after = start + (nl - probe) + 1;
      if (after < size) start = after;
    }
  }
  std::vector<char> buf(65536);
  int64_t moved = 0;
  for (;;) {
    // Copies forward in place, reading at start+moved and writing at moved. Since start is above
    // 0, reads stay ahead of writes, so no byte is overwritten before it has been read.
    ssize_t r = ::pread(fd, buf.data(), buf.size(), start + moved);
    if (r < 0) {
      Error e = sysError("read " + path);
      ::close(fd);
      return fail(e);
    }
    if (r == 0) break;
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::pwrite(fd, buf.data() + off, size_t(r - off), moved + off);
      if (w < 0) {
        Error e = sysError("write " + path);
        ::close(fd);
        return fail(e);
      }
      off += w;
    }
    moved += r;
  }
  // Truncating at moved drops the stale bytes left past the copied part.
  if (::ftruncate(fd, moved) != 0) {
    Error e = sysError("truncate " + path);
    ::close(fd);
    return fail(e);
  }
  ::fsync(fd);
  ::close(fd);
  return moved;
}

Status RotatingLogWriter::open() {
  // Trimming on each open keeps a file that is already over maxBytes within the limit. After
  // rotate the path is gone, so trimming finds nothing.
  if (auto r = trimLogTail(path_, maxBytes_); !r) return fail(r.error());
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open " + path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = sysError("stat " + path_);
    ::close(fd);
    return fail(e);
  }
  fd_ = fd;
  // size_ starts from the file's real length, because O_APPEND writes add to what is already
  // there.
  size_ = st.st_size;
  return {};
}

Status RotatingLogWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // With zero backups, the current file is simply deleted.
  if (backups_ == 0) {
    ::unlink(path_.c_str());
  } else {
    ::unlink((path_ + "." + std::to_string(backups_)).c_str());
    // Works from the top down so that no rename overwrites a backup that has not moved yet. A
    // missing number is skipped, so a gap moves up one place.
    for (int n = backups_ - 1; n >= 1; n--) {
      std::string from = path_ + "." + std::to_string(n);
      if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), (path_ + "." + std::to_string(n + 1)).c_str());
    }
    ::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  return open();
}

Result<size_t> RotatingLogWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  // A writer closed by Close, or left without a file by a failed rotate, reopens on the next
  // Write.
  if (fd_ < 0) {
    if (auto st = open(); !st) return fail(st.error());
  }
  // Rotates only when the file already holds data and this write would pass maxBytes; for example,
  // maxBytes 10, size_ 6 and 6 more bytes give 12 > 10. An empty file takes any write whole, so a
  // line longer than maxBytes is never split.
  if (size_ > 0 && size_ + int64_t(data.size()) > maxBytes_) {
    if (auto st = rotate(); !st) return fail(st.error());
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes already written still count, so the next rotation decision sees the real size.
      size_ += int64_t(done);
      return fail(sysError("write " + path_));
    }
    done += size_t(n);
  }
  size_ += int64_t(done);
  return done;
}

Status RotatingLogWriter::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // fd_ is reset even when close fails, so the descriptor is not closed twice and a later Write
  // reopens the file.
  fd_ = -1;
  if (rc != 0) return fail(sysError("close " + path_));
  return {};
}

}  // namespace vorna::core
