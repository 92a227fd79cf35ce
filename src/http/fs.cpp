/*
 * Serves files and in-memory content over HTTP. serveContentImpl sets Last-Modified, runs the
 * conditional-request checks and picks a content type by extension or by sniffing the first 512
 * bytes. It then parses Range into zero, one or several byte spans and streams the body through a
 * Source. serveFileImpl sits above it: it opens a name through an FS, redirects folders and files
 * to their canonical slash form, and either swaps in index.html or renders a folder listing.
 * DiskFS and DiskFile implement FS and File over an on-disk root with POSIX descriptors, and the
 * public entry points at the end only build a Source or an FS and hand over to these two.
 */
#include "http/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/html.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/http_time.h"

namespace vorna::http {

namespace {

// Three-valued result of a precondition check: None means the header is absent or unusable, so the
// next check in line decides.
enum class Cond { None, True, False };

// The default WallTime, the epoch, marks an unknown modification time, and every date check treats
// it as if the header were absent.
bool isZeroTime(WallTime t) { return t == WallTime{}; }

std::string_view trimHTTP(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Splits one entity tag off the front of s after leading whitespace: ` W/"abc", "d"` gives
// `W/"abc"` and `, "d"`. Each byte between the quotes must be 0x21, 0x23–0x7E or 0x80 and above.
// Any other byte, a missing opening quote or a missing closing quote yields an empty pair, which
// callers take as the end of the list.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
  size_t start = hasPrefix(s, "W/") ? 2 : 0;
  // At least the two quote characters must follow the optional W/ prefix.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A strong match needs identical, non-empty tags that start with a quote, so a W/ tag never
// matches strongly, even against itself.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Weak comparison drops a W/ prefix on either side first, so W/"v1" matches "v1".
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (hasPrefix(a, "W/")) a.remove_prefix(2);
  if (hasPrefix(b, "W/")) b.remove_prefix(2);
  return a == b;
}

// Whole seconds since the epoch, rounded down rather than toward zero: -1 ms gives -1, not 0. HTTP
// dates carry only seconds, so every date comparison goes through this.
int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         ((t.time_since_epoch() % std::chrono::seconds(1)) < std::chrono::nanoseconds(0) ? 1 : 0);
}

// If-Match passes on * or on any listed tag that strongly matches the Etag already set on the
// response. A malformed tag ends the scan, and the result is then False.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string_view im = r.header.get("If-Match");
  if (im.empty()) return Cond::None;
  for (;;) {
    im = trimHTTP(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::True;
    auto [etag, remain] = scanETag(im);
    if (etag.empty()) break;
    if (etagStrongMatch(etag, w.header().get("Etag"))) return Cond::True;
    im = remain;
  }
  return Cond::False;
}

// If-Unmodified-Since passes when the file's second is not after the header's, and an unparsable
// date counts as no header. A file modified at 07:28:00.5 checked against 07:28:00 compares
// 07:28:00 with 07:28:00 and passes.
Cond checkIfUnmodifiedSince(const Request& r, WallTime modtime) {
  const std::string& ius = r.header.get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return Cond::None;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::None;
  return unixSeconds(modtime) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

// The sense is inverted here: False, meaning the client's copy is current, comes back on * or on
// any weak match against the response Etag.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string_view buf = r.header.get("If-None-Match");
  if (buf.empty()) return Cond::None;
  for (;;) {
    buf = trimHTTP(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::False;
    auto [etag, remain] = scanETag(buf);
    if (etag.empty()) break;
    if (etagWeakMatch(etag, w.header().get("Etag"))) return Cond::False;
    buf = remain;
  }
  return Cond::True;
}

// Applies only to GET and HEAD. The result is False (not modified) when the file's second is at or
// before the header's.
Cond checkIfModifiedSince(const Request& r, WallTime modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  const std::string& ims = r.header.get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return Cond::None;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::None;
  return unixSeconds(modtime) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

// If-Range holds either a tag or a date. A tag must match strongly, and a date must equal the
// modification second exactly. An unknown modtime or an unparsable date returns False, which drops
// the range.
Cond checkIfRange(ResponseWriter& w, const Request& r, WallTime modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  const std::string& ir = r.header.get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [etag, rest] = scanETag(ir);
  if (!etag.empty()) return etagStrongMatch(etag, w.header().get("Etag")) ? Cond::True : Cond::False;
  if (isZeroTime(modtime)) return Cond::False;
  auto t = parseHTTPDate(ir);
  if (!t) return Cond::False;
  return unixSeconds(*t) == unixSeconds(modtime) ? Cond::True : Cond::False;
}

// Body headers go because a 304 carries none. Last-Modified is removed only when an Etag remains
// to validate the cached copy.
void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

void setLastModified(ResponseWriter& w, WallTime modtime) {
  if (!isZeroTime(modtime)) w.header().set("Last-Modified", formatHTTPDate(modtime));
}

// Returns true when the answer is complete; otherwise `rangeHeader` is the Range to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, WallTime modtime, std::string& rangeHeader) {
  // If-Unmodified-Since is consulted only when If-Match is absent. Either one failing answers 412
  // before If-None-Match is looked at.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  // A matching If-None-Match answers 304 to GET and HEAD and 412 to other methods.
  // If-Modified-Since is consulted only when If-None-Match is absent.
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.method == "GET" || r.method == "HEAD") writeNotModified(w);
      else w.writeHeader(412);
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, modtime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    default:
      break;
  }
  // Range survives only when If-Range is absent or satisfied; otherwise the whole body is sent
  // with 200.
  rangeHeader = r.header.get("Range");
  if (!rangeHeader.empty() && checkIfRange(w, r, modtime) == Cond::False) rangeHeader.clear();
  return false;
}

// One byte span. contentRange prints the inclusive end, so start 17 and length 3 of 20 bytes give
// "bytes 17-19/20".
struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// from_chars must consume the whole string, so trailing text or a value beyond int64 fails. A
// single leading plus is allowed.
bool parseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

const char* kInvalidRange = "invalid range";
const char* kNoOverlap = "invalid range: failed to overlap";

// With size 20, "bytes=-3" is a suffix giving start 17 and length 3. "bytes=18-100" clamps the end
// to 19, giving length 2, and "bytes=15-" runs to the end. A span starting at or past size is
// skipped rather than rejected, and only when every span was skipped does the no_overlap error
// come back. An empty header yields no ranges.
Result<std::vector<HttpRange>> parseRange(std::string_view s, int64_t size) {
  std::vector<HttpRange> ranges;
  if (s.empty()) return ranges;
  if (!hasPrefix(s, "bytes=")) return fail(kInvalidRange);
  bool noOverlap = false;
  for (const auto& part : split(s.substr(6), ",")) {
    std::string_view ra = trimHTTP(part);
    // Empty list elements, as in "0-1,,2-3", are tolerated.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return fail(kInvalidRange);
    std::string_view start = trimHTTP(ra.substr(0, dash)), end = trimHTTP(ra.substr(dash + 1));
    HttpRange r;
    if (start.empty()) {
      int64_t i;
      if (end.empty() || end[0] == '-' || !parseInt64(end, i) || i < 0) return fail(kInvalidRange);
      // A suffix longer than the content is clamped to the whole content.
      if (i > size) i = size;
      r.start = size - i;
      r.length = size - r.start;
    } else {
      int64_t i;
      if (!parseInt64(start, i) || i < 0) return fail(kInvalidRange);
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e;
        // A start past the end is a syntax error, not an unsatisfiable range, so "bytes=5-2" gets
        // "invalid range".
        if (!parseInt64(end, e) || r.start > e) return fail(kInvalidRange);
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (noOverlap && ranges.empty()) return fail(Error(kNoOverlap, "no_overlap"));
  return ranges;
}

// Where the bytes come from: memory or an open file.
struct Source {
  // When mem is set it holds the whole content and is used instead of file. Otherwise file must
  // point to an open File.
  std::optional<std::string_view> mem;
  File* file = nullptr;

  // Writes n bytes starting at off and returns false on the first failure. Bodies of 64 KiB or
  // more go out in pieces of at most 4 MiB through sendFile from the descriptor sendFd gives. A -1
  // descriptor, a sendFile error or a short send hands the rest to the buffered readAt/write loop,
  // starting at the current off.
  bool copy(ResponseWriter& w, int64_t off, int64_t n) const {
    if (mem) {
      return w.write(mem->substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    }
    // Pieces bound how late a cancelled transfer notices (sendFd is asked
    // before each) without a round trip per socket buffer.
    constexpr int64_t kSendPiece = 4 << 20;
    // Small bodies cost less as one read and one write.
    constexpr int64_t kSendMin = 64 * 1024;
    for (bool direct = n >= kSendMin; direct && n > 0;) {
      int64_t piece = std::min(n, kSendPiece);
      auto fd = file->sendFd(off, static_cast<size_t>(piece));
      if (!fd) return false;
      // -1 means this File offers no descriptor, so the rest is read and written.
      if (*fd < 0) break;
      int64_t sent = w.sendFile(*fd, off, piece);
      if (sent < 0) break;
      off += sent;
      n -= sent;
      if (sent < piece) break;  // the write path below tells why
    }
    if (n == 0) return true;
    // The buffer is min(n, 64 KiB), so small copies allocate no more than they need.
    std::string buf(std::min<int64_t>(n, 64 * 1024), '\0');
    while (n > 0) {
      auto got = file->readAt(buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size())), off);
      // A zero read before n bytes are copied means the file ended early, and the body is cut
      // short with false.
      if (!got || *got == 0) return false;
      if (!w.write(std::string_view(buf.data(), *got))) return false;
      off += static_cast<int64_t>(*got);
      n -= static_cast<int64_t>(*got);
    }
    return true;
  }

  // Returns up to the first 512 bytes for content sniffing, gathered across short reads. A read
  // error or end of file returns whatever was read so far.
  std::string head(int64_t size) const {
    size_t n = static_cast<size_t>(std::min<int64_t>(size, 512));
    if (mem) return std::string(mem->substr(0, n));
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto k = file->readAt(buf.data() + got, n - got, static_cast<int64_t>(got));
      if (!k || *k == 0) break;
      got += *k;
    }
    buf.resize(got);
    return buf;
  }
};

// The extension, dot included, is taken from the last path element only: "a/site.css" gives
// ".css", while "a.b/c" and "noext" give "".
std::string extOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return "";
}

// Sends one response for content of the given size. Last-Modified is set before the preconditions
// so a 304 may carry it. The content type is settled before ranges so that each multipart part
// header can repeat it. A Content-Type the caller already set is kept.
void serveContentImpl(ResponseWriter& w, Request& r, std::string_view name, WallTime modtime, const Source& src,
                      int64_t size) {
  setLastModified(w, modtime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, modtime, rangeHeader)) return;
  int code = 200;
  std::string ctype;
  if (!w.header().has("Content-Type")) {
    ctype = mimeTypeByExtension(extOf(name));
    if (ctype.empty()) ctype = detectContentType(src.head(size));
    w.header().set("Content-Type", ctype);
  } else {
    ctype = w.header().get("Content-Type");
  }
  // A negative size, possible from a caller-supplied File, is rejected before any range
  // arithmetic.
  if (size < 0) {
    error(w, "negative content size computed", 500);
    return;
  }
  int64_t sendSize = size;
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    // For empty content every range fails to overlap. That case is served as a plain 200 with an
    // empty body instead of 416.
    if (ranges.error().is("no_overlap") && size == 0) {
      ranges = std::vector<HttpRange>{};
    } else {
      if (ranges.error().is("no_overlap")) w.header().set("Content-Range", fmt::format("bytes */{}", size));
      error(w, ranges.error().message(), 416);
      return;
    }
  }
  int64_t sum = 0;
  // Overlapping spans can add up to more than the content, as "0-15,0-15" does for 20 bytes (32).
  // The header is then ignored and the whole body is sent with 200.
  for (const auto& ra : *ranges) sum += ra.length;
  if (sum > size) ranges->clear();

  std::string boundary;
  std::vector<std::string> partHeads;
  if (ranges->size() == 1) {
    sendSize = (*ranges)[0].length;
    code = 206;
    w.header().set("Content-Range", (*ranges)[0].contentRange(size));
  } else if (ranges->size() > 1) {
    // The boundary comes from randomHex(30). If that fails, a fixed boundary is used so the
    // response can still be built.
    auto b = randomHex(30);
    boundary = b ? *b : std::string(60, '0');
    code = 206;
    sendSize = 0;
    // The multipart Content-Length is computed up front. It adds each part head (which starts with
    // CRLF from the second part on) and its span length, then the closing boundary line, matching
    // exactly what the write loop below sends.
    for (size_t i = 0; i < ranges->size(); ++i) {
      std::string ph = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n", boundary,
                                   (*ranges)[i].contentRange(size), ctype);
      sendSize += static_cast<int64_t>(ph.size()) + (*ranges)[i].length;
      partHeads.push_back(std::move(ph));
    }
    sendSize += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  // Content-Length is left out when a Content-Encoding is set, since the sizes here describe
  // unencoded bytes.
  if (w.header().get("Content-Encoding").empty()) w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  // HEAD gets the same headers, including the full Content-Length, but no body.
  if (r.method == "HEAD") return;
  if (ranges->empty()) {
    src.copy(w, 0, size);
  } else if (ranges->size() == 1) {
    src.copy(w, (*ranges)[0].start, (*ranges)[0].length);
  } else {
    for (size_t i = 0; i < ranges->size(); ++i) {
      // A failed write ends the body. Nothing more can be reported, because the headers are
      // already sent.
      if (!w.write(partHeads[i])) return;
      if (!src.copy(w, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    w.write(fmt::format("\r\n--{}--\r\n", boundary));
  }
}

// Maps open and stat failures to fixed texts: not found or ENOTDIR gives 404, EACCES or EPERM
// gives 403, and anything else gives 500.
std::pair<std::string, int> toHTTPError(const Error& e) {
  if (e.notFound() || e.sysErrno() == ENOTDIR) return {"404 page not found", 404};
  if (e.sysErrno() == EACCES || e.sysErrno() == EPERM) return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

// Location is relative and keeps the raw query, so "/js?v=1" redirects to "js/?v=1".
void localRedirect(ResponseWriter& w, Request& r, std::string newPath) {
  if (!r.url.rawQuery.empty()) newPath += "?" + r.url.rawQuery;
  w.header().set("Location", newPath);
  w.writeHeader(301);
}

// Returns the last element after trailing slashes are stripped: "/js/" gives "js", "/" stays "/",
// and "" gives ".".
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

// Writes an HTML listing of f's entries sorted by name, with a slash after folder names. The href
// is built from a URL holding just that name, and the visible text is HTML-escaped. A readDir
// failure is logged and answered with 500.
void dirList(ResponseWriter& w, Request& r, File& f) {
  auto entries = f.readDir();
  if (!entries) {
    log::printf("http: error reading directory: {}", entries.error().message());
    error(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string name = e.name;
    if (e.isDir) name += "/";
    URL u;
    u.path = name;
    out += fmt::format("<a href=\"{}\">{}</a>\n", u.string(), htmlEscape(name));
  }
  out += "</pre>\n";
  (void)r;
  w.write(out);
}

// io/fs name for a cleaned URL path ("/" → ".", "/a/b" → "a/b").
std::string fsName(std::string_view cleaned) {
  // An empty path also names the root.
  if (cleaned == "/" || cleaned.empty()) return ".";
  while (!cleaned.empty() && cleaned[0] == '/') cleaned.remove_prefix(1);
  return std::string(cleaned);
}

// name is a cleaned path starting with "/", while redirects are judged on r.url.path. A request
// ending in /index.html is always sent to "./". With redirect set, a folder URL without a trailing
// slash and a file URL with one are first redirected to their canonical form.
void serveFileImpl(ResponseWriter& w, Request& r, const FS& fs, const std::string& name, bool redirect) {
  if (hasSuffix(r.url.path, "/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  auto opened = fs.open(fsName(name));
  if (!opened) {
    auto [msg, code] = toHTTPError(opened.error());
    error(w, msg, code);
    return;
  }
  std::unique_ptr<File> f = std::move(*opened);
  auto st = f->stat();
  if (!st) {
    auto [msg, code] = toHTTPError(st.error());
    error(w, msg, code);
    return;
  }
  FileInfo d = *st;
  const std::string& url = r.url.path;
  if (redirect) {
    if (d.isDir) {
      if (url.empty() || url.back() != '/') {
        localRedirect(w, r, pathBase(url) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      std::string base = pathBase(url);
      if (base == "/" || base == ".") base.clear();
      // For "/js/app.js/" the base is "app.js", giving "../app.js". A base of "/" or "." collapses
      // to "../".
      localRedirect(w, r, "../" + base);
      return;
    }
  }
  // Folders need a trailing slash even when redirect is false. A regular index.html in the folder
  // replaces it, and its name then drives the content type.
  if (d.isDir) {
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, pathBase(url) + "/");
      return;
    }
    // trimRight keeps the root from doubling its slash: "/" becomes "/index.html", and fsName
    // turns that into "index.html".
    std::string index = trimRight(name, "/") + "/index.html";
    auto ff = fs.open(fsName(index));
    if (ff) {
      auto dd = (*ff)->stat();
      if (dd && !dd->isDir) {
        d = *dd;
        f = std::move(*ff);
      }
    }
  }
  // A listing carries no Etag, so only If-Modified-Since is honoured before rendering it.
  if (d.isDir) {
    if (checkIfModifiedSince(r, d.modTime) == Cond::False) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, d.modTime);
    dirList(w, r, *f);
    return;
  }
  // bytes() lets in-memory files skip reads. The unique_ptr f keeps the file open until
  // serveContentImpl returns.
  Source src;
  src.mem = f->bytes();
  src.file = f.get();
  serveContentImpl(w, r, d.name, d.modTime, src, d.size);
}

// ---- disk folders ----

class DiskFile : public File {
 public:
  // Owns fd and closes it on destruction. name_ is the base name used in FileInfo and in error
  // texts.
  DiskFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DiskFile() override { ::close(fd_); }
  Result<FileInfo> stat() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return fail(sysError("stat " + name_));
    FileInfo fi;
    fi.name = name_;
    fi.size = st.st_size;
    fi.isDir = S_ISDIR(st.st_mode);
    // The modification time keeps the nanoseconds from st_mtim.
    fi.modTime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return fi;
  }
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    for (;;) {
      // pread leaves the descriptor's offset untouched and is retried when a signal interrupts it.
      ssize_t k = pread(fd_, buf, n, off);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return fail(sysError("read " + name_));
    }
  }
  // The file's own descriptor is offered for direct sending of any piece.
  Result<int> sendFd(int64_t, size_t) override { return fd_; }
  Result<std::vector<FileInfo>> readDir() override {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
    // passed to keep fd_ open.
    int dfd = dup(fd_);
    if (dfd < 0) return fail(sysError("readdir " + name_));
    DIR* d = fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      return fail(sysError("readdir " + name_));
    }
    // The duplicate shares its file offset with fd_, so rewinding restarts a listing that an
    // earlier readDir left at the end.
    rewinddir(d);
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      // Each entry is stat'ed relative to the folder, following symbolic links, and one that
      // cannot be stat'ed is left out.
      if (fstatat(fd_, e->d_name, &st, 0) != 0) continue;
      FileInfo fi;
      fi.name = n;
      fi.size = st.st_size;
      fi.isDir = S_ISDIR(st.st_mode);
      fi.modTime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
      out.push_back(std::move(fi));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

 private:
  int fd_;
  std::string name_;
};

class DiskFS : public FS {
 public:
  explicit DiskFS(std::string root) : root_(std::move(root)) {}
  Result<std::unique_ptr<File>> open(std::string_view name) const override {
    // Names failing validFSPath, such as ones with ".." or empty elements, fail with ENOENT, so
    // toHTTPError turns them into 404. "." opens the root itself, and folders open as well as
    // files.
    if (!validFSPath(name)) return fail(Error(fmt::format("open {}: invalid argument", name), "", ENOENT));
    std::string full = name == "." ? root_ : joinPath(root_, name);
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open " + std::string(name)));
    // For a name without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name
    // becomes the base.
    std::string base = name == "." ? "." : std::string(name.substr(name.rfind('/') + 1));
    return std::unique_ptr<File>(new DiskFile(fd, base));
  }

 private:
  // Puts exactly one slash between root and name unless root already ends with one.
  static std::string joinPath(const std::string& a, std::string_view b) {
    std::string out = a;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
  }
  std::string root_;
};

}  // namespace

// "a/b" is accepted, while "/a", "a/", "a//b" and "a/../b" each fail on an empty or dot element.
bool validFSPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    size_t i = name.find('/');
    std::string_view elem = name.substr(0, i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (i == std::string_view::npos) return true;
    name = name.substr(i + 1);
  }
}

std::unique_ptr<FS> dirFS(std::string root) { return std::make_unique<DiskFS>(std::move(root)); }

// The whole string is the content, and its length is the size.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, WallTime modTime, std::string_view data) {
  Source src;
  src.mem = data;
  serveContentImpl(w, r, name, modTime, src, static_cast<int64_t>(data.size()));
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name, WallTime modTime, File& content, int64_t size) {
  Source src;
  // A File whose content sits in memory is served from memory, with the File as the fallback
  // source.
  src.mem = content.bytes();
  src.file = &content;
  serveContentImpl(w, r, name, modTime, src, size);
}

Handler fileServer(const FS& fs) {
  // Adds a missing leading slash and writes it back into r.url.path, so the redirect and
  // index.html checks see it. It then serves the cleaned path with redirects on. fs is captured by
  // reference.
  return [&fs](ResponseWriter& w, Request& r) {
    std::string upath = r.url.path;
    if (!hasPrefix(upath, "/")) {
      upath = "/" + upath;
      r.url.path = upath;
    }
    serveFileImpl(w, r, fs, cleanPath(upath), true);
  };
}

Handler fileServer(std::shared_ptr<const FS> fs) {
  // The handler owns fs and builds the by-reference handler on each request, so fs lives as long
  // as this handler does.
  return [fs = std::move(fs)](ResponseWriter& w, Request& r) { fileServer(*fs)(w, r); };
}

void serveFileFS(ResponseWriter& w, Request& r, const FS& fs, std::string_view name) {
  // "." maps to "/" so the root is served, and redirects stay off.
  serveFileImpl(w, r, fs, "/" + std::string(name == "." ? "" : name), false);
}

void serveFile(ResponseWriter& w, Request& r, const std::string& path) {
  // A request path with ".." elements is refused outright, as Go does, so a
  // caller that builds `path` from the URL cannot be walked out of its folder.
  for (const auto& elem : split(r.url.path, "/")) {
    if (elem == "..") {
      error(w, "invalid URL path", 400);
      return;
    }
  }
  // "/srv/a.txt" splits into folder "/srv" and "a.txt"; "a.txt" gives "." and "a.txt"; "/a.txt"
  // gives "/" and "a.txt". A trailing slash leaves an empty file part, which is served as the
  // folder itself.
  std::string dir = ".", file = path;
  if (size_t i = path.rfind('/'); i != std::string::npos) {
    dir = i == 0 ? "/" : path.substr(0, i);
    file = path.substr(i + 1);
  }
  // This DiskFS lives only for the call, which is enough because serveFileImpl finishes the
  // response before returning.
  DiskFS fs(dir);
  if (file.empty()) file = ".";
  serveFileImpl(w, r, fs, "/" + (file == "." ? std::string() : file), false);
}

std::string mimeTypeByExtension(std::string_view ext) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".map", "application/json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".ogv", "video/ogg"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".7z", "application/x-7z-compressed"},
      {".wasm", "application/wasm"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".webmanifest", "application/manifest+json"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".srt", "application/x-subrip"},
  };
  // The extension is looked up as given and then lowercased, so ".CSS" still finds text/css.
  if (ext.empty()) return "";
  std::string e(ext);
  if (auto it = kTypes.find(e); it != kTypes.end()) return it->second;
  e = toLower(e);
  if (auto it = kTypes.find(e); it != kTypes.end()) return it->second;
  return "";
}

}  // namespace vorna::http
