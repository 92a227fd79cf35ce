// Forwarder: the seam between the backend proxy's own rules (target, request
// director, response hook, error answer) and the transport that carries one
// exchange to a backend and streams the answer back. The running program uses
// http::ReverseProxy (defaultForwarder); unit tests use a fake.
//
// A Forwarder lets the director rewrite the outgoing request, drops hop-by-hop
// headers, appends the client address to X-Forwarded-For, sends the request
// over TCP, TLS or a unix socket, runs the response hook on the upstream
// answer and streams it to the client with a flush after every write. A 101
// answer is passed through as a protocol upgrade. Failures before the
// answer's head was sent go to the error handler.
//
// Thread-safety: serve() is called from many request threads at once. On the
// event loop serve() may return before the exchange is over: the hooks then
// run later, and must reach the request through their arguments
// (ProxyResponse::in) and anything else through `state`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/reverse_proxy.h"
#include "http/url.h"

namespace vorna::proxy {

// Where one exchange goes.
struct UpstreamTarget {
  enum class Kind { kTCP, kUnix };
  Kind kind = Kind::kTCP;
  std::string scheme = "http";  // "http" or "https" (TCP only)
  std::string host;             // host[:port] (TCP); "unix" for a socket
  std::string socketPath;       // unix only
  bool skipTLSVerify = false;   // https only

  // scheme://host ("http://unix" for a socket).
  http::URL url() const;
};

struct ForwardOptions {
  UpstreamTarget target;
  // Rewrites the outgoing request (URL, Host, headers, cookies).
  std::function<void(http::ProxyRequest& out)> director;
  // Runs on the upstream answer before anything reaches the client; an error
  // goes to the error handler.
  std::function<Status(http::ProxyResponse& resp)> modifyResponse;
  // Answers a failed exchange (nothing was sent to the client yet).
  std::function<void(http::ResponseWriter& w, http::Request& r, const Error& err)> errorHandler;
  // What the hooks point into, kept until the exchange is over (it may
  // outlive serve() when the exchange runs on the event loop).
  std::shared_ptr<void> state;
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual void serve(http::ResponseWriter& w, http::Request& r, ForwardOptions opts) = 0;
};

// The forwarder over http::ReverseProxy: TCP backends share the process-wide
// pooled transport; unix-socket and skip-verify backends get a pooled
// transport of their own per socket path / option set.
std::shared_ptr<Forwarder> defaultForwarder();

}  // namespace vorna::proxy
