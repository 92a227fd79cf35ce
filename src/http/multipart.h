// multipart/form-data bodies (RFC 7578 over RFC 2046), read as a stream.
//
// MultipartReader walks the parts of a request body one at a time; a part's
// content is read through the part itself and never held whole, so a caller
// that wants only the first few megabytes of one field pays for nothing
// else. readMultipartForm builds on it for callers that want every field:
// values in memory, files in memory up to a budget and in temporary files
// (removed with the form) beyond it.
//
// Every input is bounded: the whole body, the number of parts, the size of
// one part's header block and of the text values. A body past a size limit
// fails with kMultipartTooLarge ("… too large" in the text), anything
// malformed with kMultipartMalformed. Not thread-safe; one reader per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/header.h"
#include "http/request.h"

namespace vorna::http {

inline constexpr std::string_view kMultipartTooLarge = "multipart too large";
inline constexpr std::string_view kMultipartMalformed = "multipart malformed";

struct MultipartLimits {
  size_t maxBodyBytes = 32 << 20;  // everything read from the body, delimiters included
  size_t maxParts = 1000;
  size_t maxHeaderBytes = 16 << 10;  // one part's header block
};

// The boundary of a "multipart/form-data" Content-Type, checked against the
// RFC 2046 alphabet (1..70 characters, no trailing blank).
Result<std::string> multipartBoundary(std::string_view contentType);

// The parameters of a header value such as `form-data; name="a"; filename="b"`
// (names lower-cased; quoted strings unescaped). Nothing for a malformed value.
std::optional<std::map<std::string, std::string>> headerParams(std::string_view value, std::string* first = nullptr);

class MultipartReader;

// One part; valid until the next call of MultipartReader::next().
class MultipartPart {
 public:
  const Header& header() const { return header_; }
  // Of the Content-Disposition form-data header ("" when absent).
  const std::string& formName() const { return name_; }
  const std::string& fileName() const { return fileName_; }
  bool hasFileName() const { return hasFileName_; }
  // Up to n bytes of the content; 0 at its end.
  Result<size_t> read(char* buf, size_t n);
  // Up to n bytes of the content where the reader holds them, without a
  // copy; valid until the next call on this part or its reader. Empty at the
  // end.
  Result<std::string_view> readView(size_t n);
  // The content up to `limit` bytes; `truncated` tells whether more followed
  // (the rest is skipped). Null `truncated`: more than `limit` is an error
  // of kind kMultipartTooLarge.
  Result<std::string> readAll(size_t limit, bool* truncated = nullptr);

 private:
  friend class MultipartReader;
  MultipartReader* owner_ = nullptr;
  Header header_;
  std::string name_, fileName_;
  bool hasFileName_ = false;
};

class MultipartReader {
 public:
  // Reads `body` with the given boundary (see multipartBoundary).
  MultipartReader(std::shared_ptr<RequestBody> body, std::string boundary, MultipartLimits limits = {});
  // The reader of a request's body; fails (kMultipartMalformed) when the
  // request is not multipart/form-data with a usable boundary.
  static Result<std::unique_ptr<MultipartReader>> forRequest(Request& r, MultipartLimits limits = {});

  // The next part (the unread rest of the current one is skipped), or
  // nothing after the closing delimiter.
  Result<MultipartPart*> next();

  size_t bytesRead() const { return total_; }

 private:
  friend class MultipartPart;
  enum class State { kStart, kInPart, kBetween, kDone };
  Result<size_t> readPart(char* buf, size_t n);
  Result<std::string_view> readPartView(size_t n);
  // Reads more of the body into buf_; false at its end.
  Result<bool> fill();
  Status afterDelimiter();
  Result<std::string> readHeaderBlock();

  std::shared_ptr<RequestBody> body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // "\r\n--" + boundary
  MultipartLimits limits_;
  std::string buf_;
  size_t pos_ = 0;  // first unconsumed byte of buf_
  size_t fillSize_ = 32 << 10;
  size_t total_ = 0;
  size_t parts_ = 0;
  bool eof_ = false;
  State state_ = State::kStart;
  MultipartPart part_;
};

struct MultipartFile {
  std::string field;
  std::string fileName;
  std::string contentType;
  int64_t size = 0;
  std::string data;      // when held in memory
  std::string tempPath;  // when spilled (removed with the form)
  // The content: the memory copy, or the temporary file's bytes up to `limit`.
  Result<std::string> read(size_t limit) const;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<MultipartFile> files;
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  MultipartForm(MultipartForm&&) = default;
  MultipartForm& operator=(MultipartForm&&) = default;
  ~MultipartForm();
  // The first file of a field, or null.
  const MultipartFile* file(std::string_view field) const;
};

struct MultipartFormOptions {
  MultipartLimits limits;
  size_t maxMemory = 10 << 20;      // file bytes kept in memory across the form
  size_t maxValueBytes = 1 << 20;   // text values across the form
  size_t maxFileBytes = SIZE_MAX;   // one file
  std::string spillDir;             // where larger files go ("" : the system's temporary folder)
};

Result<MultipartForm> readMultipartForm(Request& r, const MultipartFormOptions& opts = {});

}  // namespace vorna::http
