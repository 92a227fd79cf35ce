// Sockets for the HTTP layer (internal to src/http): plain and TLS
// connections over blocking file descriptors, address parsing in Go's forms,
// listening and dialing. No Beast or Asio here.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/conn.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vorna::http::net {

// Turns off SIGPIPE's default action once (see net.cpp).
void ignoreSigpipeOnce();

// "ip:port" / "[v6]:port" of a socket address.
std::string formatAddr(const sockaddr* sa);

// A plain stream socket (TCP or unix). The descriptor is blocking; read
// deadlines use SO_RCVTIMEO, set only when they change.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd, bool unixSocket = false);
  ~FdConn() override;
  Result<size_t> read(char* buf, size_t n) override;
  Status write(std::string_view data) override;
  // Gathers two pieces into one system call.
  Status write2(std::string_view a, std::string_view b);
  void close() override;
  void closeWrite() override;
  void setReadDeadline(std::optional<TimePoint> deadline) override;
  std::string remoteAddr() const override;
  std::string localAddr() const override;
  bool isTLS() const override { return false; }
  int fd() const { return fd_; }
  // Unblocks pending reads and writes from another thread.
  void shutdownBoth();

 protected:
  int fd_;
  bool unix_;
  std::atomic<bool> closed_{false};
  std::optional<TimePoint> deadline_;
  int appliedTimeoutMs_ = 0;  // 0: none
};

// TLS over a socket. The descriptor is non-blocking; SSL calls are made under
// a mutex and waits happen outside it, so one thread can read while another writes.
class TlsConn : public Conn {
 public:
  // Takes ownership of fd and ssl.
  TlsConn(int fd, SSL* ssl);
  ~TlsConn() override;
  // Server or client handshake, bounded by `deadline` (nullopt: none) and ctx.
  Status handshake(bool server, std::optional<TimePoint> deadline);
  Result<size_t> read(char* buf, size_t n) override;
  Status write(std::string_view data) override;
  void close() override;
  void closeWrite() override;
  void setReadDeadline(std::optional<TimePoint> deadline) override;
  std::string remoteAddr() const override;
  std::string localAddr() const override;
  bool isTLS() const override { return true; }
  int fd() const { return fd_; }
  void shutdownBoth();
  // Protocol version text such as "TLSv1.3".
  std::string version() const;

 private:
  // Waits for readability/writability; false on timeout or error (errno-like text in err).
  Status waitFd(bool forWrite, std::optional<TimePoint> deadline);
  int fd_;
  SSL* ssl_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writeClosed_{false};
  std::optional<TimePoint> deadline_;
};

// The last OpenSSL error as text (and clears the queue).
std::string sslErrorText();

// Opens a listening TCP socket; errors read like Go's ("listen tcp 127.0.0.1:80: bind: permission denied").
Result<int> listenTCP(std::string_view addr);

// Connects to host:port (TCP) within the deadline; honours ctx cancellation.
Result<int> dialTCP(std::string_view hostport, std::optional<Conn::TimePoint> deadline, const Context* ctx);
// Connects to a unix socket path.
Result<int> dialUnix(const std::string& path);

}  // namespace vorna::http::net
