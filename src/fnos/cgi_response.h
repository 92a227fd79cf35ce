// The answer of a CGI script: its header block read with fixed limits (a
// line at most 64 KiB, the block at most 128 KiB), the status taken from
// "Status", and the headers fitted to the public address before they go out.
// Pure functions over a byte source; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/header.h"
#include "http/request.h"

namespace vorna::fnos {

inline constexpr size_t kCGIHeaderLineLimit = 65536;
inline constexpr size_t kCGIHeaderBlockLimit = 131072;

// Reads up to `n` bytes into `buf`: the count, 0 at the end of the output,
// or an error (a time-out included).
using CGISource = std::function<Result<size_t>(char* buf, size_t n)>;

// A buffered reader over a CGISource (8 KiB reads).
class CGIReader {
 public:
  explicit CGIReader(CGISource src) : src_(std::move(src)) {}
  // One line with its "\n" (at most `limit` bytes collected, else an error).
  Result<std::string> readLine(size_t limit);
  // Bytes already buffered, then the source.
  Result<size_t> read(char* buf, size_t n);

 private:
  CGISource src_;
  std::string buf_;
  size_t pos_ = 0;
};

struct CGIHead {
  int status = 200;
  http::Header header;
};

Result<CGIHead> readFnosCGIHeaders(CGIReader& r);
bool validFnosCGIHeaderName(std::string_view name);
bool fnosCGIHopHeader(std::string_view name);
// Copies the script's headers over the response's (hop-by-hop and Status left out).
void copyFnosCGIHeaders(http::Header& to, const http::Header& from);
std::string rewriteFnosCGILocationValue(std::string_view value, const http::Request& r, std::string_view locationBase,
                                        std::string_view internalBase);
void rewriteFnosCGILocation(http::Header& h, const http::Request& r, std::string_view locationBase,
                            std::string_view internalBase);

}  // namespace vorna::fnos
