/*
 * Provides stream connections over plain sockets and over OpenSSL, and the TCP listen, TCP dial
 * and Unix dial calls that create their descriptors, reporting failures as Error values that carry
 * errno where one exists. FdConn reads with blocking recv bounded by SO_RCVTIMEO, derived from its
 * read deadline; TlsConn keeps the socket non-blocking, runs its handshake, read, write and
 * shutdown SSL calls under mu_, and waits for readiness with poll outside that lock until the
 * deadline. close() on either sets closed_ and shuts the socket in both directions, so a waiting
 * call wakes and later calls fail with the closed error; only the destructor closes the
 * descriptor. listenTCP and dialTCP resolve names and may block, which assertMayBlock checks.
 */
#include "http/net_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/blocking.h"
#include "base/net_address.h"
#include "base/strings.h"

namespace vorna::http::net {

namespace {

using Clock = std::chrono::steady_clock;

// Timeouts carry kIOTimeoutKind and EAGAIN, so callers can tell them from other failures by kind
// or by errno.
Error timeoutError(std::string_view op) { return Error(fmt::format("{}: i/o timeout", op), kIOTimeoutKind, EAGAIN); }
Error closedError() { return Error("use of closed network connection", "closed", EBADF); }

// The remaining time is truncated to whole milliseconds; under 1 ms counts as expired (0),
// otherwise one is added so a wait lasts until the deadline. With 1.5 ms left it returns 2; the
// result is capped at the largest int for far deadlines.
int msUntil(Conn::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d <= 0) return 0;
  return d > 0x7fffffff ? 0x7fffffff : static_cast<int>(d) + 1;
}

// A failed F_GETFL leaves the flags as they were instead of writing a wrong value.
void setNonBlocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return;
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

}  // namespace

// IPv4 gives "host:port", IPv6 gives "[host]:port", and an IPv4-mapped IPv6 address is shown as
// plain IPv4; a Unix socket gives its path, or "@" when the path starts with a NUL byte or is
// empty; other families give "".
std::string formatAddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr a4;
      std::memcpy(&a4, in6->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &a4, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    return un->sun_path[0] ? std::string(un->sun_path) : "@";
  }
  return "";
}

// ---- FdConn ----

FdConn::FdConn(int fd, bool unixSocket) : fd_(fd), unix_(unixSocket) {}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
}

void FdConn::setReadDeadline(std::optional<TimePoint> deadline) { deadline_ = deadline; }

// Each pass checks closed_ and the deadline first; a timeout, once past, is reported without
// calling recv.
Result<size_t> FdConn::read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return fail(closedError());
    int want = 0;
    if (deadline_) {
      want = msUntil(*deadline_);
      if (want == 0) return fail(timeoutError("read"));
    }
    // setsockopt is called only when switching to or from no timeout or when the remaining time
    // drifts more than a second from the applied one, so successive reads usually avoid the system
    // call; the deadline checks here and after EAGAIN decide the actual timeout. Zero in
    // SO_RCVTIMEO means no timeout.
    if (want != appliedTimeoutMs_ &&
        (want == 0 || appliedTimeoutMs_ == 0 || appliedTimeoutMs_ > want + 1000 || appliedTimeoutMs_ < want - 1000)) {
      timeval tv{want / 1000, (want % 1000) * 1000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      appliedTimeoutMs_ = want;
    }
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    // recv returns EAGAIN when SO_RCVTIMEO expires; before the deadline the loop retries with a
    // smaller timeout, after it the read fails as timed out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!deadline_ || Clock::now() >= *deadline_) {
        if (deadline_) return fail(timeoutError("read"));
      }
      continue;
    }
    // An error after close() reports the connection as closed rather than the raw errno from the
    // shut-down socket.
    if (closed_.load(std::memory_order_relaxed)) return fail(closedError());
    return fail(sysError("read"));
  }
}

Status FdConn::write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a vanished peer return EPIPE instead of raising SIGPIPE;
    // partial sends loop on the rest.
    ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write"));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

// Both pieces go out in one sendmsg call where the kernel takes them; a short send is charged to a
// first, then b. For example with a of 10 bytes, b of 20 and 15 sent, a is done and b loses its
// first 5.
Status FdConn::write2(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    iovec iov[2];
    int cnt = 0;
    if (!a.empty()) iov[cnt++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[cnt++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t k = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write"));
    }
    size_t done = static_cast<size_t>(k);
    size_t fromA = std::min(done, a.size());
    a.remove_prefix(fromA);
    done -= fromA;
    b.remove_prefix(std::min(done, b.size()));
  }
  return {};
}

void FdConn::close() {
  // exchange makes only the first close() shut the socket; the descriptor stays open until the
  // destructor, so other threads never use a reused number.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void FdConn::shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

void FdConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

std::string FdConn::remoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string FdConn::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

// ---- TlsConn ----

std::string sslErrorText() {
  // Takes the oldest queued OpenSSL error and clears the rest of the thread's queue, so it does
  // not leak into the next SSL call's result.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// OpenSSL writes to sockets with write(2), and sendfile and splice write to
// them without a way to say MSG_NOSIGNAL: each raises SIGPIPE when the peer
// is gone. A dropped client must not end the process, so the default action
// is turned off once (a handler installed by the program is left alone).
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign{};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// The socket is switched to non-blocking so SSL calls return WANT_READ or WANT_WRITE and waitFd
// can apply deadlines and notice close().
TlsConn::TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
  ignoreSigpipeOnce();
  setNonBlocking(fd_, true);
  SSL_set_fd(ssl_, fd_);
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void TlsConn::setReadDeadline(std::optional<TimePoint> deadline) { deadline_ = deadline; }

Status TlsConn::waitFd(bool forWrite, std::optional<TimePoint> deadline) {
  for (;;) {
    if (closed_.load()) return fail(closedError());
    // The wait is for writability when OpenSSL asked to write and for readability otherwise, even
    // during a read, since TLS may need either.
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int timeout = -1;
    if (deadline) {
      timeout = msUntil(*deadline);
      if (timeout == 0) return fail(timeoutError(forWrite ? "write" : "read"));
    }
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll"));
    }
    // A poll that times out loops back, where msUntil now returns 0 and the timeout error is
    // reported.
    if (r == 0) continue;  // re-check the deadline
    // closed_ is checked again after waking, because close() shutting the socket also makes it
    // ready.
    if (closed_.load()) return fail(closedError());
    return {};
  }
}

Status TlsConn::handshake(bool server, std::optional<TimePoint> deadline) {
  for (;;) {
    int r, err;
    {
      std::lock_guard lk(mu_);
      // The lock covers only the SSL call and its error code; the wait below runs without it so
      // other calls on this connection are not held up.
      r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return {};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = waitFd(err == SSL_ERROR_WANT_WRITE, deadline); !st) return st;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      ERR_clear_error();
      // SSL_ERROR_SYSCALL with errno 0 means the peer closed mid-handshake, reported as "EOF".
      return fail(e ? sysError("tls handshake", e) : Error("EOF"));
    }
    return fail(Error(sslErrorText()));
  }
}

Result<size_t> TlsConn::read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return fail(closedError());
    size_t got = 0;
    int r, err;
    {
      std::lock_guard lk(mu_);
      r = SSL_read_ex(ssl_, buf, n, &got);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return got;
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        // A close_notify from the peer ends the stream as a 0-byte read.
        return size_t{0};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (auto st = waitFd(err == SSL_ERROR_WANT_WRITE, deadline_); !st) return fail(st.error());
        continue;
      case SSL_ERROR_SYSCALL: {
        int e = errno;
        ERR_clear_error();
        // A syscall error with errno 0 is an end of stream without close_notify and is also read
        // as 0.
        if (e == 0) return size_t{0};
        return fail(sysError("read", e));
      }
      default: {
        // A peer that closes without close_notify is treated as the end of the stream.
        unsigned long code = ERR_peek_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return size_t{0};
        }
        return fail(Error("read: " + sslErrorText()));
      }
    }
  }
}

Status TlsConn::write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return fail(closedError());
    size_t done = 0;
    int r, err;
    {
      std::lock_guard lk(mu_);
      r = SSL_write_ex(ssl_, data.data(), data.size(), &done);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) {
      data.remove_prefix(done);
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Writes have no deadline; they wait until the socket is ready or close() is called.
      if (auto st = waitFd(err == SSL_ERROR_WANT_WRITE, std::nullopt); !st) return st;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      ERR_clear_error();
      // A syscall failure without errno is reported as EPIPE, the usual case of a peer gone
      // mid-write.
      return fail(sysError("write", e ? e : EPIPE));
    }
    return fail(Error("write: " + sslErrorText()));
  }
  return {};
}

void TlsConn::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void TlsConn::shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

void TlsConn::closeWrite() {
  // Only the first call sends the TLS close_notify and half-closes the socket; later calls return
  // at once.
  if (writeClosed_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

std::string TlsConn::remoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string TlsConn::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

// The protocol name comes from OpenSSL for the negotiated session.
std::string TlsConn::version() const { return SSL_get_version(ssl_); }

// ---- listen and dial ----

Result<int> listenTCP(std::string_view addr) {
  assertMayBlock("listenTCP (name resolution)");
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error().wrap("listen tcp"));
  // An empty host means every local address; an empty port becomes "0" below, letting the kernel
  // pick one.
  auto [host, port] = *hp;
  std::string where = std::string(addr);
  // A numeric port must fit in 16 bits: the resolver would silently wrap
  // 70001 to 4465 and listen somewhere nobody asked for.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return fail(fmt::format("listen tcp: address {}: invalid port", port));
  // A leading '-' fails the all-digits test above, so a negative port is refused here instead of
  // being passed to the resolver.
  if (!port.empty() && port[0] == '-') return fail(fmt::format("listen tcp: address {}: invalid port", port));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // Without a host the first try is IPv6 with IPV6_V6ONLY cleared below, one socket serving both
  // families; if that lookup fails it is retried as IPv4.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    // EAI_SERVICE means the port name is unknown; every other lookup failure is reported as an
    // unknown host.
    if (rc == EAI_SERVICE) return fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    return fail(fmt::format("listen tcp: lookup {}: no such host", host));
  }
  // Prefer IPv4 for names that resolve to both, as Go does for listeners.
  addrinfo* pick = res;
  if (!host.empty()) {
    for (addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
  }
  // SOCK_CLOEXEC keeps the listening socket out of any child process started with exec.
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A kernel without IPv6 support fails socket() with EAFNOSUPPORT; the wildcard listen then
  // retries with an IPv4 lookup and socket.
  if (fd < 0 && host.empty() && pick->ai_family == AF_INET6 && errno == EAFNOSUPPORT) {
    // A host without IPv6: every address means every IPv4 address.
    freeaddrinfo(res);
    res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res) != 0)
      return fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    pick = res;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return fail(Error(fmt::format("listen tcp {}: socket: {}", where, errnoText(e)), "", e));
  }
  int one = 1, zero = 0;
  // SO_REUSEADDR lets a restarted server bind the port while old connections are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    freeaddrinfo(res);
    ::close(fd);
    return fail(Error(fmt::format("listen tcp {}: bind: {}", where, errnoText(e)), "", e));
  }
  freeaddrinfo(res);
  // The backlog of 4096 is requested; the kernel may cap it lower.
  if (::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error(fmt::format("listen tcp {}: listen: {}", where, errnoText(e)), "", e));
  }
  return fd;
}

Result<int> dialTCP(std::string_view hostport, std::optional<Conn::TimePoint> deadline, const Context* ctx) {
  assertMayBlock("dialTCP (name resolution)");
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error().wrap("dial tcp"));
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // An empty host dials the IPv4 loopback address.
  int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("dial tcp: lookup {}: no such host", host));
  // Only the last failure is kept, so after trying every address the error names the final one
  // tried.
  Error last(fmt::format("dial tcp {}: no address", hostport));
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The socket starts non-blocking so connect can be bounded by the deadline and cancellation
    // instead of the kernel's own timeout.
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = sysError(fmt::format("dial tcp {}: socket", formatAddr(a->ai_addr)));
      continue;
    }
    std::string target = formatAddr(a->ai_addr);
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Error(fmt::format("dial tcp {}: connect: {}", target, errnoText(errno)), "", errno);
      ::close(fd);
      continue;
    }
    bool ok = r == 0;
    while (!ok) {
      if (ctx && ctx->done()) {
        last = Error(fmt::format("dial tcp {}: operation was canceled", target), "canceled", ECANCELED);
        break;
      }
      // Polls last at most 100 ms, so a cancelled context is noticed within about that much time
      // even with no deadline.
      int slice = 100;
      if (deadline) {
        int left = msUntil(*deadline);
        if (left == 0) {
          last = Error(fmt::format("dial tcp {}: i/o timeout", target), kIOTimeoutKind, ETIMEDOUT);
          break;
        }
        slice = std::min(slice, left);
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, slice);
      if (pr < 0 && errno != EINTR) {
        last = sysError(fmt::format("dial tcp {}: poll", target));
        break;
      }
      if (pr > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writability alone does not mean success; SO_ERROR holds the result of the asynchronous
        // connect.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = Error(fmt::format("dial tcp {}: connect: {}", target, errnoText(soerr)), "", soerr);
          break;
        }
        ok = true;
      }
    }
    if (!ok) {
      ::close(fd);
      // Cancellation stops the whole dial; timeouts and refusals move on to the next address,
      // which then fails at once if the shared deadline has passed.
      if (last.is("canceled")) break;
      continue;
    }
    // The returned descriptor is blocking again and has Nagle's delay turned off so small writes
    // go out at once.
    setNonBlocking(fd, false);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return fail(last);
}

Result<int> dialUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the zeroed address already provides.
  if (path.size() >= sizeof sa.sun_path) return fail(fmt::format("dial unix {}: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("dial unix " + path + ": socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error(fmt::format("dial unix {}: connect: {}", path, errnoText(e)), "", e));
  }
  return fd;
}

}  // namespace vorna::http::net
