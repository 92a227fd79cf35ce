/*
 * Turns a CGI script's raw output into an HTTP response head and fits its redirects to the public
 * address. CGIReader buffers a byte source so that readFnosCGIHeaders can pull lines under the
 * size limits. Whatever was read past the blank line stays in that buffer, and read() hands it out
 * first as body. The parsed headers are then copied over the outgoing response by
 * copyFnosCGIHeaders, and rewriteFnosCGILocation maps each Location onto the public base.
 */
#include "fnos/cgi_response.h"

#include "base/strings.h"
#include "fnos/socket_proxy.h"
#include "http/url.h"
#include "proxy/rewrite.h"

namespace vorna::fnos {
namespace {

// One refill asks the source for at most this many bytes.
constexpr size_t kReadChunk = 8192;

}  // namespace

// Buffered bytes and fresh chunks are appended until a "\n" is seen. The limit is checked after
// each append, so a line of exactly `limit` bytes including its "\n" passes. A partly collected
// line is dropped when the source fails or ends.
Result<std::string> CGIReader::readLine(size_t limit) {
  std::string line;
  for (;;) {
    if (pos_ < buf_.size()) {
      size_t nl = buf_.find('\n', pos_);
      size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
      line.append(buf_, pos_, end - pos_);
      pos_ = end;
      if (line.size() > limit) return fail("CGI response header line is too long");
      if (nl != std::string::npos) return line;
    }
    // The buffer is refilled only once it is fully consumed, so its old contents are discarded
    // here.
    buf_.resize(kReadChunk);
    pos_ = 0;
    auto n = src_(buf_.data(), buf_.size());
    if (!n) {
      buf_.clear();
      return fail(n.error());
    }
    buf_.resize(*n);
    // The source signals its end with 0; ending before a newline means the header block is
    // incomplete.
    if (*n == 0) return fail("unexpected EOF");
  }
}

// Body bytes that header parsing already pulled into the buffer must come out before new source
// reads, or they would be lost.
Result<size_t> CGIReader::read(char* out, size_t n) {
  if (pos_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, k, out);
    pos_ += k;
    return k;
  }
  return src_(out, n);
}

// Accepts only RFC 7230 token characters, so "Bad Name" with its space fails.
bool validFnosCGIHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool fnosCGIHopHeader(std::string_view name) {
  // The name is trimmed and compared without regard to case, so " connection" matches.
  std::string n = trimSpace(name);
  for (auto h : {"TE", "Trailer", "Upgrade", "Connection", "Keep-Alive", "Transfer-Encoding", "Proxy-Authenticate",
                 "Proxy-Authorization"})
    if (equalFold(n, h)) return true;
  return false;
}

// Reads until an empty line. LF and CRLF endings both work because "\r\n" is stripped from each
// line. The running total counts raw bytes, line endings included, against the block limit, and
// the status stays 200 unless a Status line sets it.
Result<CGIHead> readFnosCGIHeaders(CGIReader& r) {
  CGIHead head;
  std::string prev;
  size_t total = 0;
  for (;;) {
    auto line = r.readLine(kCGIHeaderLineLimit);
    if (!line) return fail(line.error());
    total += line->size();
    if (total > kCGIHeaderBlockLimit) return fail("CGI response headers are too large");
    std::string l = trimRight(*line, "\r\n");
    if (l.empty()) return head;
    // A line starting with a space or tab continues the previous header. Its trimmed text is
    // joined with one space to that header's first value, and the result replaces all of that
    // header's values.
    if ((l[0] == ' ' || l[0] == '\t') && !prev.empty()) {
      std::string first = head.header.get(prev);
      head.header.set(prev, first + " " + trimSpace(l));
      continue;
    }
    auto colon = l.find(':');
    if (colon == std::string::npos) return fail("CGI response header is malformed");
    std::string name = trimSpace(std::string_view(l).substr(0, colon));
    std::string value = trimSpace(std::string_view(l).substr(colon + 1));
    if (!validFnosCGIHeaderName(name)) return fail("CGI response header is malformed");
    prev = http::canonicalHeaderKey(name);
    if (equalFold(name, "Status")) {
      // Only the first word counts, so "404 Not Found" gives 404. Allowing at most four digits
      // keeps stoi from overflowing, and the range check then rejects 99 or 1000.
      std::string word = value.substr(0, value.find_first_of(" \t"));
      bool digits = !word.empty() && word.size() <= 4 &&
                    std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
      int code = digits ? std::stoi(word) : 0;
      if (code < 100 || code > 999) return fail("CGI response status is invalid");
      head.status = code;
      continue;
    }
    head.header.add(prev, value);
  }
}

void copyFnosCGIHeaders(http::Header& to, const http::Header& from) {
  for (const auto& e : from) {
    // Each kept name replaces the response's existing values rather than adding to them.
    if (fnosCGIHopHeader(e.name) || equalFold(e.name, "Status") || e.values.empty()) continue;
    to.del(e.name);
    for (const auto& v : e.values) to.add(e.name, v);
  }
}

std::string rewriteFnosCGILocationValue(std::string_view value, const http::Request& r, std::string_view locationBase,
                                        std::string_view internalBase) {
  // Unparsable values and relative paths without a leading slash pass through unchanged.
  auto u = http::URL::parse(trimSpace(value));
  if (!u) return std::string(value);
  if (u->host.empty() && (u->path.empty() || u->path[0] != '/')) return std::string(value);
  if (!u->host.empty()) {
    // Absolute URLs are rewritten only when they point at an app upstream host. In that case the
    // scheme and host become the client's, and any userinfo is dropped.
    if (!isFnosAppUpstreamHost(u->hostname())) return std::string(value);
    u->scheme = proxy::publicRequestScheme(r);
    u->host = r.host;
    u->user.clear();
  }
  std::string base = trimRight(locationBase, "/");
  std::string internal = trimRight(internalBase, "/");
  std::string path = u->path;
  // Take internal "/cgi/ThirdParty/photos/index.cgi" and base "/cgi/photos". Then
  // ".../index.cgi/login" becomes "/cgi/photos/login" and the bare internal path becomes
  // "/cgi/photos/". A path already under the base stays, and "/login" is joined to give
  // "/cgi/photos/login".
  if (!internal.empty() && (path == internal || hasPrefix(path, internal + "/"))) {
    std::string rest = path.substr(internal.size());
    path = base + (rest.empty() ? "/" : rest);
  } else if (path == base || hasPrefix(path, base + "/")) {
    // already public
  } else {
    path = singleJoiningSlash(base, path);
  }
  if (path != u->path) {
    u->path = path;
    // Clearing the raw form makes string() encode the new path instead of the old escaped one.
    u->rawPath.clear();
  }
  return u->string();
}

void rewriteFnosCGILocation(http::Header& h, const http::Request& r, std::string_view locationBase,
                            std::string_view internalBase) {
  // Every Location value is rewritten and re-added in its original order.
  if (!h.has("Location")) return;
  std::vector<std::string> values = h.values("Location");
  for (auto& v : values) v = rewriteFnosCGILocationValue(v, r, locationBase, internalBase);
  h.del("Location");
  for (auto& v : values) h.add("Location", std::move(v));
}

}  // namespace vorna::fnos
