// ReverseProxy: forwards one request to a backend and streams the answer back,
// with the hooks of Go's httputil.ReverseProxy:
//   director        shapes the outgoing request (target scheme/host/path, headers)
//   modifyResponse  may change status and headers, or replace the body
//   errorHandler    answers when the backend cannot be reached or a hook fails
// Hop-by-hop headers are removed both ways (with those named by Connection),
// X-Forwarded-For gets the socket peer's address appended, the client's Host is
// kept unless the director changes it, no User-Agent is added, bodies stream
// both ways with back-pressure and every piece is passed on at once, a 101
// answer turns the exchange into a byte tunnel (WebSocket), and either side
// going away ends the other.
//
// Where it runs. Called from a handler on the server's event loop (a
// nonBlocking handler), serve() starts the exchange and returns at once; the
// exchange then lives on the loop: the director runs before serve() returns,
// modifyResponse and errorHandler run later on the loop and must not block
// (they may not read the body). The ResponseWriter must be the server's (or
// forward session()), and hooks see the request through ProxyResponse::in or
// their Request& argument, not through a reference captured by the caller.
// Called anywhere else (a worker thread, a test), serve() blocks until the
// exchange is over and the hooks run on the calling thread, where they may
// read the body.
//
// UpstreamTransport keeps keep-alive connections per target and event loop
// (as many idle ones as recent demand needs, closed after idleTimeout), limits
// the dials in progress per target and queues the rest, speaks TCP, TLS
// (verified, unverified, or pinned to a public key) and unix sockets, and
// takes the proxy from the environment (HTTP_PROXY/HTTPS_PROXY/NO_PROXY,
// never for loopback) for TCP targets. Both are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "http/handler.h"

namespace vorna::http {

struct UpstreamOptions {
  // Non-empty: every connection goes to this AF_UNIX socket whatever the URL says.
  std::string unixSocket{};
  // With unixSocket: each new connection first checks that the path names a
  // socket itself, not a link to one (the folder may belong to someone less
  // trusted than Vorna); pooled connections were checked when made.
  bool unixSocketNoLinks = false;
  // https targets: do not verify the backend's certificate.
  bool insecureSkipVerify = false;
  // https targets: base64 of the SHA-256 of the backend's public key (SPKI);
  // a different key fails the connection, whatever the certificate says.
  std::string pinnedPublicKey{};
  // Take HTTP_PROXY/HTTPS_PROXY/NO_PROXY from the environment (TCP targets only).
  bool useEnvironmentProxy = true;
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // TCP keep-alive probes on upstream connections (0: the system's default).
  std::chrono::seconds tcpKeepAlive{0};
  // Dials in progress per target; further requests wait for a connection.
  size_t maxDialsPerTarget = 64;
  // How long an idle connection stays usable.
  std::chrono::seconds idleTimeout{90};
  // Upstream answer heads: at most this many bytes (and 256 fields).
  size_t maxResponseHeaderBytes = 64 * 1024;
  // How long the answer's head may take once the request was written (0: no
  // limit); the exchange then fails with "timeout awaiting response headers".
  std::chrono::milliseconds responseHeaderTimeout{0};
};

// The request the proxy sends upstream; the director edits it.
struct ProxyRequest {
  std::string method{};
  URL url{};           // scheme + host decide the target; path/rawPath/rawQuery go on the request line
  std::string host{};  // the Host header sent (the client's own by default)
  Header header{};
  int64_t contentLength = 0;    // -1: unknown, sent chunked
  const Request* in = nullptr;  // the client's request
};

class UpstreamBody;

// The backend's answer as the response hook sees it.
class ProxyResponse {
 public:
  int status = 0;
  Header header;
  const Request* in = nullptr;  // the client's request
  const ProxyRequest* outRequest = nullptr;

  // Reads the whole body (at most `limit` bytes, else an error of kind
  // kRequestBodyTooLargeKind) and keeps it as the body to send.
  Result<std::string> readBody(size_t limit);
  // Reads the body when it holds at most `limit` bytes and returns it; it is
  // still sent as it came. A longer body, or one whose reading fails: nullopt,
  // and what was read is put back in front of the rest, so the client gets
  // the body exactly as the backend sends it.
  std::optional<std::string> bufferBody(size_t limit);
  // Replaces the body; Content-Length is set to its size.
  void replaceBody(std::string body);
  bool bodyReplaced() const { return replaced_.has_value(); }
  // True while there is a body from the backend that was neither read nor replaced.
  bool hasStream() const;

  ~ProxyResponse();
  ProxyResponse();
  ProxyResponse(const ProxyResponse&) = delete;
  ProxyResponse& operator=(const ProxyResponse&) = delete;

  // Internal: the body from the backend (blocking mode) and bytes put back.
  std::unique_ptr<UpstreamBody> stream;
  std::string pushedBack_;
  std::optional<std::string> replaced_;
  bool streamOnLoop_ = false;  // the body streams on the event loop (not readable by hooks)
};

class UpstreamTransport {
 public:
  explicit UpstreamTransport(UpstreamOptions opts = {});
  ~UpstreamTransport();
  // The process-wide transport: environment proxy, verified TLS, pooled.
  static const std::shared_ptr<UpstreamTransport>& shared();
  // One transport per distinct option set (unix socket path, skip-verify, pin),
  // created on first use and kept, so each keeps its own pool.
  static std::shared_ptr<UpstreamTransport> sharedFor(const UpstreamOptions& opts);

  const UpstreamOptions& options() const;
  // Idle connections currently pooled, over every loop (tests).
  size_t idleCount() const;
  void closeIdle();

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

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
  // Whatever the hooks point into; kept alive until the exchange is over, so
  // that hooks may capture plain pointers to it.
  std::shared_ptr<void> state;

  void serve(ResponseWriter& w, Request& r) const&;
  // Same, moving the hooks into the exchange instead of copying them.
  void serve(ResponseWriter& w, Request& r) &&;
  // A Handler sharing this proxy's settings (copied). It blocks (its hooks may
  // read the body); wrap it in nonBlocking() when the hooks never do.
  Handler handler() const;
};

// Go's NewSingleHostReverseProxy: requests go to target's scheme and host,
// with target's path joined in front of the request path and the queries merged.
ReverseProxy newSingleHostReverseProxy(const URL& target);
// Joins two path parts with exactly one "/" between them (base/strings.h).
using vorna::singleJoiningSlash;

}  // namespace vorna::http
