// Server: HTTP/1.1 (and HTTPS with TLS 1.2 or newer) on a few event loops:
// keep-alive, request heads capped (431 beyond), Expect: 100-continue,
// chunked request bodies, and a graceful shutdown.
//
// Connections cost no thread while they wait. A handler marked nonBlocking
// (handler.h) runs on the event loop; any other handler runs on a bounded
// pool of worker threads for the duration of its request.
//
// Lifecycle: listen() once, then serve() on one thread (it blocks); shutdown()
// from another thread makes serve() return the "server closed" error.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"

namespace vorna::http {

// Kind of the error serve() returns after shutdown(): "http: Server closed".
inline constexpr const char* kServerClosedKind = "server_closed";

struct ServerOptions {
  Handler handler{};
  size_t maxHeaderBytes = 16384;
  // Both set: HTTPS (TLS 1.2 or newer) with this certificate chain and key (PEM files).
  std::string tlsCertFile{};
  std::string tlsKeyFile{};
  // Time allowed for the TLS handshake and for a request head once its first byte arrived.
  std::chrono::milliseconds headTimeout{60'000};
  // Time a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120'000};
  // A request body, or an answer the client does not take, that makes no
  // progress for this long ends its connection (there is no overall limit).
  std::chrono::milliseconds stallTimeout{120'000};
};

// Raises the soft limit on open files to the hard limit (listen() does it
// once for the process).
void raiseOpenFileLimit();

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();  // shuts down at once when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener: "host:port", ":port" (every address), "[::1]:port".
  // Errors read like Go's net.Listen ("listen tcp 127.0.0.1:80: bind: permission denied").
  Status listen(const std::string& addr);
  // Listens on a unix socket at `path` (a stale socket file is replaced).
  Status listenUnix(const std::string& path);
  // The address actually bound, e.g. "127.0.0.1:19188" or "[::]:8080".
  std::string boundAddress() const;
  int boundPort() const;
  bool isTLS() const;
  // Accepts until shutdown; returns an error of kind kServerClosedKind after it.
  Status serve();
  // Stops accepting, closes idle connections and waits for active requests
  // until `ctx` is done; then cancels the requests still running, closes their
  // connections and returns ctx's error. Hijacked connections are not waited for.
  Status shutdown(const Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorna::http
