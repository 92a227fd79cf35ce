/*
 * Implements the small response helpers that handlers share: status reason phrases, plain-text
 * errors and 404s, redirects, path-prefix stripping, the non-blocking marker and content-type
 * sniffing. error() is the base of notFound(), which stripPrefix() also uses when a path does not
 * match. redirect() resolves a relative target against the request path, writes Location, and for
 * GET adds a short HTML body built with statusText(). The *Handler() factories wrap these
 * functions as Handler values that capture their arguments. detectContentType() stands apart from
 * the rest: it runs a fixed-order series of signature tests over at most the first 512 bytes.
 */
#include "http/handler.h"

#include <fmt/format.h>

#include "base/html.h"
#include "base/strings.h"

namespace vorna::http {

// Maps a status code to its reason phrase through a flat switch. Any code without a case, such as
// 299 or a negative value, falls to the default and yields an empty view. The views point at
// string literals, so they stay valid for the whole program.
std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Header edits come first, then writeHeader(code), then the body. The body is msg with one newline
// appended, so error(w, "bad", 400) sends "bad\n". Any Content-Length already set is dropped
// because it would describe a different body.
void error(ResponseWriter& w, std::string_view msg, int code) {
  Header& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(msg);
  body.push_back('\n');
  w.write(body);
}

// The Request is ignored; it is there only so the signature matches Handler, which lets
// notFoundHandler wrap this in a lambda.
void notFound(ResponseWriter& w, Request&) { error(w, "404 page not found", 404); }

Handler notFoundHandler() {
  return [](ResponseWriter& w, Request& r) { notFound(w, r); };
}

// Only a target that parses with neither scheme nor host is resolved here; an absolute URL, or one
// URL::parse rejects, is sent as given. Example: request path "/a/b" and target "c/?x=1" give
// olddir "/a/" and url "/a/c/?x=1". The query "?x=1" is set aside, cleanPath runs on "/a/c/", its
// trailing slash is restored if cleaning dropped it, and "?x=1" is appended again.
void redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  auto u = URL::parse(url);
  if (u) {
    // A relative target is made absolute against the request path, with the
    // trailing slash of either kept, so the browser lands where Go would send it.
    if (u->scheme.empty() && u->host.empty()) {
      // An empty request path counts as "/", so the directory taken below is "/".
      std::string oldpath = r.url.path.empty() ? std::string(1, '/') : r.url.path;
      if (url.empty() || url[0] != '/') {
        std::string_view od = oldpath;
        // If the path holds no slash, rfind gives npos and npos + 1 wraps to 0, so olddir is empty
        // and the target stays relative.
        size_t slash = od.rfind('/');
        std::string olddir(od.substr(0, slash + 1));
        url = olddir + url;
      }
      // The query is split off before cleaning so that path cleanup never alters it; it is
      // re-added unchanged at the end.
      std::string query;
      if (size_t q = url.find('?'); q != std::string::npos) {
        query = url.substr(q);
        url.resize(q);
      }
      bool trailing = hasSuffix(url, "/");
      url = cleanPath(url);
      if (trailing && !hasSuffix(url, "/")) url += "/";
      url += query;
    }
  }
  Header& h = w.header();
  // This is read before Location is set, so only a Content-Type the caller chose beforehand
  // suppresses the default type and the HTML body.
  bool hadCT = h.has("Content-Type");
  h.set("Location", url);
  // HEAD gets the same Content-Type as GET but no body; other methods, such as POST, get neither.
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  if (!hadCT && r.method == "GET") {
    // The link text is the reason phrase. For 302 and "/a/c/" the body is <a
    // href="/a/c/">Found</a>. followed by a blank line. The URL is HTML-escaped before it goes
    // into the attribute.
    w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(code)));
  }
}

Handler redirectHandler(std::string url, int code) {
  // The target is moved into the lambda once, and every call resolves it afresh against that
  // call's request path.
  return [url = std::move(url), code](ResponseWriter& w, Request& r) { redirect(w, r, url, code); };
}

namespace {

// A distinct callable type whose only job is to be recognisable: isNonBlocking asks the
// std::function whether it holds exactly this type. The call operator just forwards to inner.
struct NonBlockingHandler {
  Handler inner;
  void operator()(ResponseWriter& w, Request& r) const { inner(w, r); }
};

}  // namespace

Handler nonBlocking(Handler h) {
  // An already-marked handler is returned as is, so marking twice does not nest wrappers.
  if (isNonBlocking(h)) return h;
  return NonBlockingHandler{std::move(h)};
}

// std::function::target returns null unless the stored callable is exactly NonBlockingHandler. A
// marked handler that is wrapped again in some other lambda therefore no longer reads as marked.
bool isNonBlocking(const Handler& h) { return h.target<NonBlockingHandler>() != nullptr; }

Handler stripPrefix(std::string prefix, Handler h) {
  // An empty prefix returns h itself, with no wrapper and no copy of the request.
  if (prefix.empty()) return h;
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    // When rawPath is set it must carry the prefix too; otherwise the request gets notFound and h
    // is never called. Example: with prefix "/static", path "/static/app.js" passes and "/other"
    // gets the 404.
    if (!hasPrefix(r.url.path, prefix) || (!r.url.rawPath.empty() && !hasPrefix(r.url.rawPath, prefix))) {
      notFound(w, r);
      return;
    }
    // The copy leaves the caller's r unchanged. h sees r2, whose path, and rawPath if set, loses
    // prefix.size() bytes, so "/static/app.js" becomes "/app.js" and a path equal to the prefix
    // becomes empty.
    Request r2 = r;
    r2.url.path = r.url.path.substr(prefix.size());
    if (!r.url.rawPath.empty()) r2.url.rawPath = r.url.rawPath.substr(prefix.size());
    h(w, r2);
  };
}

namespace {

// The whitespace skipped before a signature: tab, LF, FF, CR and space.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A byte that may end an HTML tag name: space or '>'.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// Matches sig after leading whitespace, case-insensitively for letters. Where the signature byte
// is an uppercase letter, clearing bit 0x20 (db &= 0xDF) turns a lowercase data byte into
// uppercase; any other signature byte must match exactly. So "<b>" and "  <HTML " match, while
// "<bold" does not.
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data = data.substr(i);
  // One byte beyond sig is needed for the terminator check, so data that equals the signature
  // alone, such as a bare "<b", is rejected.
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char db = static_cast<unsigned char>(data[k]);
    unsigned char sb = static_cast<unsigned char>(sig[k]);
    if (sb >= 'A' && sb <= 'Z') db &= 0xDF;
    if (sb != db) return false;
  }
  return isTT(static_cast<unsigned char>(data[sig.size()]));
}

// The bounds check returns false when data is shorter than off plus the length of p, so the
// compare never reads past the end.
bool prefixAt(std::string_view data, std::string_view p, size_t off = 0) {
  return data.size() >= off + p.size() && data.substr(off, p.size()) == p;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  // Only the first 512 bytes matter. The tests run in order and the first match wins, so HTML and
  // XML, checked first, take precedence over any byte signature.
  if (data.size() > 512) data = data.substr(0, 512);
  static const char* kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* s : kHTML)
    if (htmlSig(data, s)) return "text/html; charset=utf-8";
  {
    // XML may follow leading whitespace like HTML, but "<?xml" is compared exactly, case included.
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    if (prefixAt(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  if (prefixAt(data, "%PDF-")) return "application/pdf";
  if (prefixAt(data, "%!PS-Adobe-")) return "application/postscript";
  if (prefixAt(data, "\xFE\xFF") || prefixAt(data, "\xFF\xFE")) return "text/plain; charset=utf-16";
  if (prefixAt(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // These literals contain NUL bytes, so they are wrapped in length-4 string_views; passed as
  // plain C strings they would stop at the first NUL.
  if (prefixAt(data, std::string_view("\x00\x00\x01\x00", 4)) || prefixAt(data, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (prefixAt(data, "BM")) return "image/bmp";
  if (prefixAt(data, "GIF87a") || prefixAt(data, "GIF89a")) return "image/gif";
  // RIFF containers are told apart by the four bytes at offset 8, which are checked for WebP, AVI
  // and WAVE.
  if (prefixAt(data, "RIFF") && prefixAt(data, "WEBPVP", 8)) return "image/webp";
  if (prefixAt(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (prefixAt(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (prefixAt(data, "FORM") && prefixAt(data, "AIFF", 8)) return "audio/aiff";
  if (prefixAt(data, "ID3")) return "audio/mpeg";
  // As a C string this literal ends at its NUL, so prefixAt compares only "OggS"; the explicit
  // data[4] == 0 test supplies the fifth byte.
  if (prefixAt(data, "OggS\x00", 0) && data.size() >= 5 && data[4] == 0) return "application/ogg";
  if (prefixAt(data, "MThd\x00\x00\x00\x06") || (prefixAt(data, "MThd") && data.size() >= 8 && data[4] == 0 && data[5] == 0 && data[6] == 0 && data[7] == 6))
    return "audio/midi";
  if (prefixAt(data, "RIFF") && prefixAt(data, "AVI ", 8)) return "video/avi";
  if (prefixAt(data, "RIFF") && prefixAt(data, "WAVE", 8)) return "audio/wave";
  // The first four bytes are read as a big-endian box size, which must be a multiple of 4 and lie
  // within the bytes held (at most 512). Four-byte slots from offset 8 are searched for "mp4",
  // skipping offset 12; a box size of 24 checks offsets 8, 16 and 20.
  if (data.size() >= 12 && prefixAt(data, "ftyp", 4)) {
    uint32_t boxSize = (uint8_t(data[0]) << 24) | (uint8_t(data[1]) << 16) | (uint8_t(data[2]) << 8) | uint8_t(data[3]);
    if (boxSize % 4 == 0 && data.size() >= boxSize) {
      for (size_t st = 8; st + 3 <= boxSize; st += 4) {
        if (st == 12) continue;
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  if (prefixAt(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (prefixAt(data, "wOFF")) return "font/woff";
  if (prefixAt(data, "wOF2")) return "font/woff2";
  if (prefixAt(data, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (prefixAt(data, "OTTO")) return "font/otf";
  if (prefixAt(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (prefixAt(data, "PK\x03\x04")) return "application/zip";
  if (prefixAt(data, "Rar!\x1A\x07\x00", 0) && data.size() >= 7) return "application/x-rar-compressed";
  if (prefixAt(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // No signature matched. Any control byte other than tab, LF, FF, CR and ESC (0x1B) marks the
  // data as binary. Bytes 0x7F and above count as text, and empty input reaches the text/plain
  // result.
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vorna::http
