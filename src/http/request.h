// Request: one HTTP request as the handler sees it (Go's http.Request).
// The body is a stream read through read()/readAll(); the Context is cancelled
// when the client goes away, when the handler returns, and when the server's
// shutdown deadline passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/cookie.h"
#include "http/header.h"
#include "http/url.h"

namespace vorna::http {

// Error kind of readAll() when the body is larger than its limit.
inline constexpr const char* kRequestBodyTooLargeKind = "body_too_large";

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Up to n bytes of the body; 0 at its end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A body over bytes in memory.
class StringRequestBody : public RequestBody {
 public:
  explicit StringRequestBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class Request {
 public:
  std::string method = "GET";
  URL url;
  std::string requestURI;  // the request target exactly as received
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;  // without Host (see `host`)
  std::string host;
  std::string remoteAddr;  // "ip:port" of the socket peer
  bool tls = false;
  int64_t contentLength = 0;  // -1: unknown (chunked)
  std::vector<std::string> transferEncoding;
  bool close = false;   // the client asked to close after this exchange
  std::string pattern;  // the ServeMux pattern that matched
  Context ctx = Context::background();

  bool protoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }

  // Body access (no body: end of stream at once).
  Result<size_t> read(char* buf, size_t n);
  // The whole body; fails with kind kRequestBodyTooLargeKind ("http: request body too
  // large") when it is longer than `limit`.
  Result<std::string> readAll(size_t limit);
  void setBody(std::shared_ptr<RequestBody> body) { body_ = std::move(body); }
  const std::shared_ptr<RequestBody>& body() const { return body_; }

  // First value of a query parameter ("" when absent) and all of them.
  std::string query(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;
  // url.requestURI(): the escaped path and the query.
  std::string requestURIString() const { return url.requestURI(); }

  std::vector<Cookie> cookies() const { return readCookies(header); }
  std::optional<Cookie> cookie(std::string_view name) const;
  // Adds a cookie to the Cookie header (appended to the existing line).
  void addCookie(const Cookie& c);

  const std::string& userAgent() const { return header.get("User-Agent"); }
  const std::string& referer() const { return header.get("Referer"); }

  // An "application/x-www-form-urlencoded" body (at most `limit` bytes) as values.
  Result<Values> readForm(size_t limit = 10 << 20);

 private:
  std::shared_ptr<RequestBody> body_;
};

}  // namespace vorna::http
