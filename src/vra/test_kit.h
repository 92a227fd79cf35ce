// Test helpers for packages, shared by the tests of this folder and of the
// code built on it: fixture sources built through Build itself, a raw tar
// writer for archives that Build never makes, and readers of a package's
// entries. Linked only into tests (header only).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "vra/archive.h"
#include "vra/builder.h"

namespace vorna::vra::testkit {

#ifdef VORNA_VRA_FIXTURES
// The committed fixture source folder `name` (socket-app, port-app, docker-app).
inline std::string fixtureSource(const std::string& name) { return joinPath(VORNA_VRA_FIXTURES, name); }
#endif

// Copies a source folder so a test may change it.
inline std::string copySource(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  return to;
}

// Builds `source` into `dir`/`name`; the package path, or the build's error.
inline Result<std::string> buildPackage(const std::string& source, const std::string& dir,
                                        const std::string& name = "package.vra") {
  auto r = Build(source, joinPath(dir, name), false);
  if (!r) return fail(r.error());
  return r->Output;
}

// A gzip-compressed tar written block by block, mistakes included.
class RawTar {
 public:
  explicit RawTar(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    gz_ = std::make_unique<GzipWriter>(fd_, 1);
  }
  ~RawTar() { finish(); }
  // A header block followed by the content and its padding.
  RawTar& entry(const TarHeaderFields& f, std::string_view content = {}) {
    raw(tarHeaderBlock(f));
    raw(content);
    raw(std::string((512 - content.size() % 512) % 512, '\0'));
    return *this;
  }
  RawTar& file(const std::string& name, std::string_view content, uint32_t mode = 0644) {
    TarHeaderFields f;
    f.name = name;
    f.mode = mode;
    f.size = int64_t(content.size());
    return entry(f, content);
  }
  RawTar& dir(const std::string& name) {
    TarHeaderFields f;
    f.name = name;
    f.type = kTarDirectory;
    f.mode = 0755;
    return entry(f);
  }
  RawTar& raw(std::string_view bytes) {
    if (!bytes.empty()) (void)gz_->write(bytes.data(), bytes.size());
    return *this;
  }
  // End-of-archive blocks, the gzip trailer, the file closed.
  void finish(bool endBlocks = true) {
    if (fd_ < 0) return;
    if (endBlocks) raw(std::string(1024, '\0'));
    (void)gz_->finish();
    gz_.reset();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<GzipWriter> gz_;
};

struct ListedEntry {
  std::string name;
  char type;
  uint32_t mode;
  int64_t size;
  std::string content;  // regular files up to 1 MiB
};

// The entries of a package in archive order; the whole uncompressed stream
// too when `stream` is given.
inline Result<std::vector<ListedEntry>> listPackage(const std::string& path, std::string* stream = nullptr) {
  if (stream) {
    auto gz = GzipReader::open(path);
    if (!gz) return fail(gz.error());
    char buf[65536];
    stream->clear();
    for (;;) {
      auto n = (*gz)->read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      stream->append(buf, *n);
    }
  }
  auto gz = GzipReader::open(path);
  if (!gz) return fail(gz.error());
  TarReader tar(**gz);
  std::vector<ListedEntry> out;
  for (;;) {
    auto e = tar.next();
    if (!e) return fail(e.error());
    if (!*e) break;
    ListedEntry l{(*e)->name, (*e)->type, (*e)->mode, (*e)->size, {}};
    if ((*e)->size <= (1 << 20)) {
      l.content.resize(size_t((*e)->size));
      size_t got = 0;
      while (got < l.content.size()) {
        auto n = tar.read(l.content.data() + got, l.content.size() - got);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace vorna::vra::testkit
