/*
 * Streams a multipart/form-data request body part by part. headerParams splits a header value into
 * its lowercased first token and parameters, and multipartBoundary uses it to take and check the
 * boundary. MultipartReader reads the body into buf_ with a read position pos_, moving through
 * kStart, kInPart, kBetween and kDone. next() skips the preamble or the rest of the current part,
 * parses the part's header block, and returns the single reused MultipartPart; that part's reads
 * pull bytes until the next delimiter. readMultipartForm drives the reader: parts without a
 * filename become values under a shared byte budget, and files stay in memory until maxMemory runs
 * out, then spill into temporary files that the form's destructor unlinks.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"

namespace vorna::http {
namespace {

// This size is used both for the stack buffers of readAll, next and readMultipartForm and as
// fill's compaction threshold.
constexpr size_t kReadChunk = 32 << 10;
// The ceiling that fillSize_ doubles toward.
constexpr size_t kMaxFillChunk = 256 << 10;
// Blanks a sender may put after a boundary before its line break.
constexpr size_t kMaxTransportPadding = 256;

// The two error kinds let callers tell a malformed body from one that exceeds a limit.
std::unexpected<Error> malformed(std::string_view what) {
  return fail(Error(fmt::format("multipart: {}", what), std::string(kMultipartMalformed)));
}

std::unexpected<Error> tooLarge(std::string_view what) {
  return fail(Error(fmt::format("multipart: {}", what), std::string(kMultipartTooLarge)));
}

// Space is allowed here, but multipartBoundary refuses it as a boundary's last character.
bool isBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns nullopt on an empty first token, a key without '=', an empty unquoted value, an unclosed
// quote, stray text after a value, or a repeated key. For example, "form-data; name=\"a\";
// filename=b.txt" gives first "form-data" and {filename: "b.txt", name: "a"}. Keys are lowercased;
// values keep their case.
std::optional<std::map<std::string, std::string>> headerParams(std::string_view value, std::string* first) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skipOWS = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
  };
  skipOWS();
  size_t start = i;
  while (i < value.size() && value[i] != ';') i++;
  std::string_view head = trimOWS(value.substr(start, i - start));
  if (head.empty()) return std::nullopt;
  if (first) *first = toLower(head);
  while (i < value.size()) {
    i++;  // the ';'
    skipOWS();
    if (i >= value.size()) break;  // a trailing ';' is tolerated
    size_t k = i;
    while (i < value.size() && isTokenChar(value[i])) i++;
    if (i == k) return std::nullopt;
    std::string key = toLower(value.substr(k, i - k));
    skipOWS();
    if (i >= value.size() || value[i] != '=') return std::nullopt;
    i++;
    skipOWS();
    std::string v;
    if (i < value.size() && value[i] == '"') {
      i++;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally. A backslash at the very end leaves the
        // quote unclosed.
        if (c == '\\' && i < value.size()) c = value[i++];
        v += c;
      }
      if (!closed) return std::nullopt;
    } else {
      size_t s = i;
      while (i < value.size() && isTokenChar(value[i])) i++;
      if (i == s) return std::nullopt;
      v.assign(value.substr(s, i - s));
    }
    skipOWS();
    if (i < value.size() && value[i] != ';') return std::nullopt;
    if (!out.emplace(std::move(key), std::move(v)).second) return std::nullopt;  // a repeated parameter
  }
  return out;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  std::string type;
  auto params = headerParams(contentType, &type);
  // `type` is already lowercased, so "Multipart/Form-Data" is accepted.
  if (!params || type != "multipart/form-data") return malformed("request Content-Type isn't multipart/form-data");
  auto it = params->find("boundary");
  if (it == params->end()) return malformed("no boundary in Content-Type");
  const std::string& b = it->second;
  // A boundary must be 1 to 70 characters.
  if (b.empty() || b.size() > 70 || b.back() == ' ' || !std::all_of(b.begin(), b.end(), isBoundaryChar)) {
    return malformed("invalid boundary");
  }
  return b;
}

// ---- MultipartPart ----

Result<size_t> MultipartPart::read(char* buf, size_t n) { return owner_ ? owner_->readPart(buf, n) : 0; }

Result<std::string_view> MultipartPart::readView(size_t n) {
  return owner_ ? owner_->readPartView(n) : std::string_view();
}

// Without `truncated`, a part over `limit` is an error. With it, the first `limit` bytes are kept
// and the rest is skipped. For example, with limit 5 and an 8-byte part: room is 5, so 6 bytes are
// requested, 6 > 5, and 5 bytes are kept with the flag set.
Result<std::string> MultipartPart::readAll(size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  char buf[kReadChunk];
  for (;;) {
    // One byte past the limit tells whether more follows.
    size_t room = limit - out.size();
    // With limit 0 and nothing read yet, room is 0 and one byte is requested, which is enough to
    // detect whether any content exists.
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    auto n = read(buf, want);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      if (!truncated) return tooLarge("part too large");
      *truncated = true;
      out.append(buf, limit - out.size());
      // Skip the rest so the reader stands at the next part.
      for (;;) {
        auto m = read(buf, sizeof buf);
        if (!m) return fail(m.error());
        if (*m == 0) return out;
      }
    }
    out.append(buf, *n);
  }
}

// ---- MultipartReader ----

MultipartReader::MultipartReader(std::shared_ptr<RequestBody> body, std::string boundary, MultipartLimits limits)
    : body_(std::move(body)), dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), limits_(limits) {
  // The reader owns part_, and the part reads back through this pointer.
  part_.owner_ = this;
}

Result<std::unique_ptr<MultipartReader>> MultipartReader::forRequest(Request& r, MultipartLimits limits) {
  auto b = multipartBoundary(r.header.get("Content-Type"));
  if (!b) return fail(b.error());
  // Only a declared length is checked here. A chunked body (length -1) is limited later by fill's
  // running total.
  if (r.contentLength > 0 && size_t(r.contentLength) > limits.maxBodyBytes) return tooLarge("request body too large");
  std::shared_ptr<RequestBody> body = r.body();
  // A request without a body reads as empty, which ends in "no boundary in the body".
  if (!body) body = std::make_shared<StringRequestBody>("");
  return std::make_unique<MultipartReader>(std::move(body), std::move(*b), limits);
}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  // Consumed bytes are dropped once pos_ reaches kReadChunk or half the buffer. A view from
  // readView points into buf_, so it lasts only until the next fill.
  if (pos_ > 0 && (pos_ >= kReadChunk || pos_ * 2 >= buf_.size())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  // Reads grow with the body, so a large part takes few trips through the
  // request body while a small form stays small.
  const size_t want = fillSize_;
  // Each call doubles the read size, up to kMaxFillChunk.
  fillSize_ = std::min(fillSize_ * 2, kMaxFillChunk);
  Result<size_t> n = size_t{0};
  // The lambda's return value sets the final size, so after a short or failed read only old + n
  // bytes remain.
  buf_.resize_and_overwrite(old + want, [&](char* p, size_t) {
    n = body_->read(p + old, want);
    return n ? old + *n : old;
  });
  if (!n) {
    // A size error from the body itself is reported as too large, like the reader's own limits.
    if (n.error().is(kRequestBodyTooLargeKind)) return tooLarge("request body too large");
    return fail(n.error());
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  total_ += *n;
  // total_ counts every byte read, including the preamble, boundaries and headers.
  if (total_ > limits_.maxBodyBytes) return tooLarge("request body too large");
  return true;
}

// After a boundary: "--" closes the body, otherwise optional padding and a
// line break start the next part.
Status MultipartReader::afterDelimiter() {
  // Two bytes are enough to tell the closing "--" from padding or a line break.
  while (buf_.size() - pos_ < 2) {
    auto f = fill();
    if (!f) return fail(f.error());
    if (!*f) return malformed("unexpected end of body after a boundary");
  }
  // After the close delimiter nothing more is read, so any epilogue is ignored.
  if (buf_.compare(pos_, 2, "--") == 0) {
    pos_ += 2;
    state_ = State::kDone;
    return {};
  }
  size_t pad = 0;
  for (;;) {
    // The loop keeps the padding seen so far plus the two bytes after it in the buffer.
    while (buf_.size() - pos_ < pad + 2) {
      auto f = fill();
      if (!f) return fail(f.error());
      if (!*f) return malformed("unexpected end of body after a boundary");
    }
    char c = buf_[pos_ + pad];
    if (c == ' ' || c == '\t') {
      if (++pad > kMaxTransportPadding) return malformed("boundary line too long");
      continue;
    }
    if (buf_.compare(pos_ + pad, 2, "\r\n") != 0) return malformed("garbage after a boundary");
    pos_ += pad + 2;
    state_ = State::kBetween;
    return {};
  }
}

// Returns the block without its blank terminating line. `scanned` lets each search restart three
// bytes before the previous end, so a "\r\n\r\n" split across two fills is still found.
Result<std::string> MultipartReader::readHeaderBlock() {
  size_t scanned = 0;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    // A line break right after the delimiter's own line break means the part has no header lines.
    if (hasPrefix(avail, "\r\n")) {  // a part without header lines
      pos_ += 2;
      return std::string();
    }
    size_t end = avail.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end != std::string_view::npos) {
      // The limit covers the block together with its four-byte terminator.
      if (end + 4 > limits_.maxHeaderBytes) return tooLarge("part header too large");
      std::string block(avail.substr(0, end));
      pos_ += end + 4;
      return block;
    }
    scanned = avail.size();
    if (scanned > limits_.maxHeaderBytes) return tooLarge("part header too large");
    auto f = fill();
    if (!f) return fail(f.error());
    if (!*f) return malformed("unexpected end of body in a part header");
  }
}

Result<MultipartPart*> MultipartReader::next() {
  if (state_ == State::kStart) {
    // Skip the preamble up to the first boundary, which may open the body
    // or follow a line break.
    for (;;) {
      std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
      // The first boundary may open the body directly, with no line break before it.
      if (avail.size() >= dashBoundary_.size() && hasPrefix(avail, dashBoundary_)) {
        pos_ += dashBoundary_.size();
        break;
      }
      size_t at = avail.find(delimiter_);
      if (at != std::string_view::npos) {
        pos_ += at + delimiter_.size();
        break;
      }
      // Keeps the last delimiter_.size() - 1 bytes, which could be the start of a delimiter split
      // across fills. For example, with boundary "b" the delimiter is 5 bytes, so from 100
      // unmatched bytes pos_ moves by 96.
      if (avail.size() >= delimiter_.size()) pos_ += avail.size() - (delimiter_.size() - 1);
      auto f = fill();
      if (!f) return fail(f.error());
      if (!*f) return malformed("no boundary in the body");
    }
    if (auto st = afterDelimiter(); !st) return fail(st.error());
  }
  // Drains whatever the caller left unread of the previous part, so the reader stands at its
  // delimiter.
  if (state_ == State::kInPart) {
    char skip[kReadChunk];
    for (;;) {
      auto n = readPart(skip, sizeof skip);
      if (!n) return fail(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::kDone) return nullptr;

  // Counting happens before the header is read, so part number maxParts + 1 fails.
  if (++parts_ > limits_.maxParts) return tooLarge("too many parts");
  auto block = readHeaderBlock();
  if (!block) return fail(block.error());
  // The same part_ is reused, so the previous part's header and names are cleared.
  part_.header_ = Header();
  part_.name_.clear();
  part_.fileName_.clear();
  part_.hasFileName_ = false;
  std::string lastName;
  for (const auto& line : split(*block, "\r\n")) {
    if (line.empty()) continue;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // An obsolete folded line continues the previous header.
      if (lastName.empty()) return malformed("malformed part header");
      // Only the header's last value is replaced. The earlier values are added back in their order
      // before the joined one.
      auto values = part_.header_.values(lastName);
      std::string joined = (values.empty() ? std::string() : values.back()) + " " + std::string(trimOWS(line));
      part_.header_.del(lastName);
      for (size_t i = 0; i + 1 < values.size(); i++) part_.header_.add(lastName, values[i]);
      part_.header_.add(lastName, joined);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return malformed("malformed part header");
    std::string_view name = std::string_view(line).substr(0, colon);
    // Whitespace before the colon or any other non-token character rejects the part.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return malformed("malformed part header");
    lastName = std::string(name);
    part_.header_.add(lastName, std::string(trimOWS(std::string_view(line).substr(colon + 1))));
  }
  const std::string& disp = part_.header_.get("Content-Disposition");
  if (!disp.empty()) {
    std::string kind;
    auto params = headerParams(disp, &kind);
    if (!params) return malformed("malformed Content-Disposition");
    // Only a form-data disposition sets the name and filename. hasFileName_ separates filename=""
    // from no filename at all.
    if (kind == "form-data") {
      if (auto it = params->find("name"); it != params->end()) part_.name_ = it->second;
      if (auto it = params->find("filename"); it != params->end()) {
        part_.hasFileName_ = true;
        part_.fileName_ = it->second;
      }
    }
  }
  state_ = State::kInPart;
  return &part_;
}

Result<size_t> MultipartReader::readPart(char* buf, size_t n) {
  auto v = readPartView(n);
  if (!v) return fail(v.error());
  if (!v->empty()) std::memcpy(buf, v->data(), v->size());
  return v->size();
}

Result<std::string_view> MultipartReader::readPartView(size_t n) {
  // Outside a part, or with n == 0, the result is an empty view, which callers read as the end of
  // the part.
  if (state_ != State::kInPart || n == 0) return std::string_view();
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    // A delimiter that starts within the first n bytes lies wholly inside
    // this window, so looking no further keeps small reads cheap.
    std::string_view window = avail.substr(0, std::min(avail.size(), n + delimiter_.size()));
    size_t at = window.find(delimiter_);
    // The part ends here. afterDelimiter consumes what follows the delimiter and sets the state to
    // kBetween or kDone; the empty view marks the end.
    if (at == 0) {
      pos_ += delimiter_.size();
      if (auto st = afterDelimiter(); !st) return fail(st.error());
      return std::string_view();
    }
    // Safe bytes are those before a found delimiter, or else all but the last delimiter_.size() -
    // 1, which might begin one.
    size_t safe = at != std::string_view::npos ? at
                  : avail.size() >= delimiter_.size() ? avail.size() - (delimiter_.size() - 1)
                                                      : 0;
    if (safe > 0) {
      size_t k = std::min(n, safe);
      pos_ += k;
      return avail.substr(0, k);
    }
    auto f = fill();
    if (!f) return fail(f.error());
    if (!*f) return malformed("unexpected end of body in a part");
  }
}

// ---- readMultipartForm ----

Result<std::string> MultipartFile::read(size_t limit) const {
  if (tempPath.empty()) {
    if (data.size() > limit) return tooLarge("file too large");
    return data;
  }
  if (size > 0 && size_t(size) > limit) return tooLarge("file too large");
  return readFile(tempPath);
}

MultipartForm::~MultipartForm() {
  for (const auto& f : files) {
    if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
  }
}

// Returns the first file sent under that field name, or null.
const MultipartFile* MultipartForm::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

namespace {

// Loops over short writes and retries a write interrupted by EINTR.
Status writeAllFD(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("multipart: write temporary file"));
    }
    data.remove_prefix(size_t(w));
  }
  return {};
}

}  // namespace

Result<MultipartForm> readMultipartForm(Request& r, const MultipartFormOptions& opts) {
  auto reader = MultipartReader::forRequest(r, opts.limits);
  if (!reader) return fail(reader.error());
  MultipartForm form;
  size_t memoryLeft = opts.maxMemory;
  // One byte budget covers all value parts. readAll is called without a truncation flag, so going
  // past the budget fails the whole form as too large.
  size_t valuesLeft = opts.maxValueBytes;
  for (;;) {
    auto p = (*reader)->next();
    if (!p) return fail(p.error());
    MultipartPart* part = *p;
    if (!part) return form;
    // A part with filename="" still counts as a file.
    if (!part->hasFileName()) {
      auto v = part->readAll(valuesLeft);
      if (!v) return fail(v.error());
      valuesLeft -= v->size();
      form.values[part->formName()].push_back(std::move(*v));
      continue;
    }
    MultipartFile f;
    f.field = part->formName();
    f.fileName = part->fileName();
    f.contentType = part->header().get("Content-Type");
    int fd = -1;
    char buf[kReadChunk];
    for (;;) {
      auto n = part->read(buf, sizeof buf);
      if (!n) {
        if (fd >= 0) ::close(fd);
        if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
        return fail(n.error());
      }
      if (*n == 0) break;
      // Caps each file's total size, whether it is in memory or on disk.
      if (size_t(f.size) + *n > opts.maxFileBytes) {
        if (fd >= 0) ::close(fd);
        if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
        return tooLarge("file too large");
      }
      f.size += int64_t(*n);
      // memoryLeft is shared by all files and is charged only when a file finishes in memory. For
      // example, with maxMemory 10, a finished 8-byte file leaves 2 bytes for the files after it.
      if (fd < 0 && f.data.size() + *n <= memoryLeft) {
        f.data.append(buf, *n);
        continue;
      }
      if (fd < 0) {
        // Past the memory budget: the file continues in a temporary file.
        std::string dir = opts.spillDir.empty() ? std::string("/tmp") : opts.spillDir;
        std::string tmpl = joinPath(dir, ".multipart-XXXXXX");
        // mkostemp replaces the XXXXXX in place, so tmpl becomes the file's path.
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return fail(sysError("multipart: create temporary file"));
        f.tempPath = tmpl;
        // The bytes already buffered are written first, so the file keeps its order.
        if (auto st = writeAllFD(fd, f.data); !st) {
          ::close(fd);
          ::unlink(f.tempPath.c_str());
          return fail(st.error());
        }
        // Swapping with an empty string releases the buffer's memory.
        std::string().swap(f.data);
      }
      if (auto st = writeAllFD(fd, std::string_view(buf, *n)); !st) {
        ::close(fd);
        ::unlink(f.tempPath.c_str());
        return fail(st.error());
      }
    }
    if (fd >= 0) ::close(fd);
    // Spilled files do not reduce the memory budget.
    if (f.tempPath.empty()) memoryLeft -= f.data.size();
    form.files.push_back(std::move(f));
  }
}

}  // namespace vorna::http
