// File serving with the semantics of Go's http.ServeContent / http.FileServer:
// content type by name (else sniffed), Last-Modified, conditional requests
// (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range),
// single and multiple byte ranges (416 when none overlaps), HEAD, folder
// listings. FS is an abstract read-only tree with io/fs names ("." is the
// root, "a/b" below it); the compiled static tree and real folders implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/handler.h"

namespace vorna::http {

struct FileInfo {
  std::string name;  // base name ("." for the root)
  int64_t size = 0;
  bool isDir = false;
  WallTime modTime{};  // epoch: unknown (no Last-Modified)
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> stat() = 0;
  // Up to n bytes at offset `off`; 0 at the end.
  virtual Result<size_t> readAt(char* buf, size_t n, int64_t off) = 0;
  // Entries of a folder, sorted by name.
  virtual Result<std::vector<FileInfo>> readDir() = 0;
  // The whole content when it already sits in memory (compiled-in files).
  virtual std::optional<std::string_view> bytes() const { return std::nullopt; }
  // The descriptor the bytes at [off, off + n) may be sent from directly,
  // asked before every piece; -1 when there is none. A failure ends the body
  // as a failed read does.
  virtual Result<int> sendFd(int64_t off, size_t n) {
    (void)off, (void)n;
    return -1;
  }
};

class FS {
 public:
  virtual ~FS() = default;
  // A missing name fails with an Error whose notFound() is true (ENOENT);
  // a refused one with EACCES.
  virtual Result<std::unique_ptr<File>> open(std::string_view name) const = 0;
};

// True for io/fs names: "." or slash-separated elements, none empty, "." or "..".
bool validFSPath(std::string_view name);

// A real folder on disk (symbolic links are followed, as Go's http.Dir does).
std::unique_ptr<FS> dirFS(std::string root);

// Answers with `data` as the file `name` (used for the content type).
void serveContent(ResponseWriter& w, Request& r, std::string_view name, WallTime modTime, std::string_view data);
// Same for an open file of the given size.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, WallTime modTime, File& content, int64_t size);

// Serves the tree of `fs` under the request path (the FS must outlive the handler).
Handler fileServer(const FS& fs);
Handler fileServer(std::shared_ptr<const FS> fs);
// Serves one entry of `fs` by its io/fs name, as FileServer would (index.html,
// folder listing, redirects to the canonical slash form).
void serveFileFS(ResponseWriter& w, Request& r, const FS& fs, std::string_view name);
// Serves a file or folder on disk by path; a request path containing ".." is refused (400).
void serveFile(ResponseWriter& w, Request& r, const std::string& path);

// The MIME type for a file extension such as ".css" ("" when unknown).
std::string mimeTypeByExtension(std::string_view ext);

}  // namespace vorna::http
