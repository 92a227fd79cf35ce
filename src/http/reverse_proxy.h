// ReverseProxy: forwards one request to a backend and streams the answer back,
// with the hooks of Go's httputil.ReverseProxy:
//   director        shapes the outgoing request (target scheme/host/path, headers)
//   modifyResponse  may change status and headers, or replace the body
//   errorHandler    answers when the backend cannot be reached or a hook fails
// Hop-by-hop headers are removed both ways (with those named by Connection),
// X-Forwarded-For gets the socket peer's address appended, the client's Host is
// kept unless the director changes it, no User-Agent is added, bodies stream
// both ways and every write is flushed at once, a 101 answer turns the exchange
// into a byte tunnel (WebSocket), and the client going away cancels the
// upstream exchange.
//
// UpstreamTransport keeps a keep-alive pool per target for TCP, TLS (verified
// or not) and unix sockets, and takes the proxy from the environment
// (HTTP_PROXY/HTTPS_PROXY/NO_PROXY, never for loopback) for TCP targets.
// Both are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"

namespace vorna::http {

struct UpstreamOptions {
  // Non-empty: every connection goes to this AF_UNIX socket whatever the URL says.
  std::string unixSocket{};
  // https targets: do not verify the backend's certificate.
  bool insecureSkipVerify = false;
  // Take HTTP_PROXY/HTTPS_PROXY/NO_PROXY from the environment (TCP targets only).
  bool useEnvironmentProxy = true;
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // Idle connections kept per target, and how long they stay usable.
  size_t maxIdlePerTarget = 128;
  std::chrono::seconds idleTimeout{90};
};

// The request the proxy sends upstream; the director edits it.
struct ProxyRequest {
  std::string method{};
  URL url{};         // scheme + host decide the target; path/rawPath/rawQuery go on the request line
  std::string host{};  // the Host header sent (the client's own by default)
  Header header{};
  int64_t contentLength = 0;  // -1: unknown, sent chunked
  const Request* in = nullptr;  // the client's request
};

class UpstreamBody;

// The backend's answer as the response hook sees it.
class ProxyResponse {
 public:
  int status = 0;
  Header header;
  const Request* in = nullptr;            // the client's request
  const ProxyRequest* outRequest = nullptr;

  // Reads the whole body (at most `limit` bytes, else an error of kind
  // kRequestBodyTooLargeKind) and keeps it as the body to send.
  Result<std::string> readBody(size_t limit);
  // Replaces the body; Content-Length is set to its size.
  void replaceBody(std::string body);
  bool bodyReplaced() const { return replaced_.has_value(); }

  ~ProxyResponse();
  ProxyResponse();
  ProxyResponse(const ProxyResponse&) = delete;
  ProxyResponse& operator=(const ProxyResponse&) = delete;

  // Internal: the streaming body from the backend.
  std::unique_ptr<UpstreamBody> stream;
  std::optional<std::string> replaced_;
};

class UpstreamTransport {
 public:
  explicit UpstreamTransport(UpstreamOptions opts = {});
  ~UpstreamTransport();
  // The process-wide transport: environment proxy, verified TLS, pooled.
  static std::shared_ptr<UpstreamTransport> shared();
  // One transport per distinct option set (unix socket path, skip-verify),
  // created on first use and kept, so each keeps its own pool.
  static std::shared_ptr<UpstreamTransport> sharedFor(const UpstreamOptions& opts);

  // Sends the request (streaming the client's body) and reads the answer's head.
  Result<std::unique_ptr<ProxyResponse>> roundTrip(const ProxyRequest& req, const Context& ctx);
  // Idle connections currently pooled (tests).
  size_t idleCount() const;
  void closeIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class ReverseProxy {
 public:
  std::function<void(ProxyRequest&)> director;
  // An error answers through errorHandler instead of the response.
  std::function<Status(ProxyResponse&)> modifyResponse;
  // Default: logs "http: proxy error: <err>" and answers 502.
  std::function<void(ResponseWriter&, Request&, const Error&)> errorHandler;
  // Default: UpstreamTransport::shared().
  std::shared_ptr<UpstreamTransport> transport;

  void serve(ResponseWriter& w, Request& r) const;
  // A Handler sharing this proxy's settings (copied).
  Handler handler() const;
};

// Go's NewSingleHostReverseProxy: requests go to target's scheme and host,
// with target's path joined in front of the request path and the queries merged.
ReverseProxy newSingleHostReverseProxy(const URL& target);
// Joins two path parts with exactly one "/" between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

}  // namespace vorna::http
