/*
 * Wraps an already open file descriptor as an http::File, so http::serveContent can answer ranges
 * and conditional requests from it. It also holds small helpers for public pages. OpenFile takes
 * size and time from the stat the caller already made, reads with positional reads, and records
 * whether any read failed or came up short. serveOpenFile checks that flag after serving and
 * aborts the response if it is set.
 */
#include "sharing/open_file.h"

#include <chrono>

#include "http/fs.h"

namespace vorna::sharing {
namespace {

class OpenFile final : public http::File {
 public:
  OpenFile(files::Fd fd, const struct stat& st, std::string name) : fd_(std::move(fd)), st_(st), name_(std::move(name)) {}
  Result<http::FileInfo> stat() override {
    http::FileInfo fi;
    fi.name = name_;
    fi.size = st_.st_size;
    fi.modTime = modTime();
    return fi;
  }
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    auto got = files::preadFull(fd_.get(), buf, n, off);
    // A zero-byte read for a non-empty request means the file ended before the size reported by
    // stat, and it is treated like a read error.
    if (!got || (*got == 0 && n > 0)) failed_ = true;
    return got;
  }
  Result<int> sendFd(int64_t, size_t) override { return fd_.get(); }
  Result<std::vector<http::FileInfo>> readDir() override { return fail(sysError("readdir", ENOTDIR)); }
  WallTime modTime() const { return fileModTime(st_); }
  bool failed() const { return failed_; }

 private:
  files::Fd fd_;
  struct stat st_;
  std::string name_;
  bool failed_ = false;
};

}  // namespace

WallTime fileModTime(const struct stat& st) {
  // The seconds and nanoseconds of st_mtim are added together: 10 s plus 500,000,000 ns gives 10.5
  // s after the epoch.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void serveOpenFile(http::ResponseWriter& w, http::Request& r, files::Fd fd, const struct stat& st,
                   std::string_view name) {
  OpenFile file(std::move(fd), st, std::string(name));
  http::serveContent(w, r, name, file.modTime(), file, st.st_size);
  // The status and headers may already be sent, so aborting is the only way to keep the client
  // from taking a short body as complete.
  if (file.failed()) w.abort();
}

void setInlineSafety(http::ResponseWriter& w) {
  w.header().set("Content-Security-Policy", "sandbox");
  w.header().set("X-Content-Type-Options", "nosniff");
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vorna::sharing
