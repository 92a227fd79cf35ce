// Stream: one byte stream of the HTTP layer (internal to src/http) — a TCP
// socket, a unix socket, or TLS over TCP — with the few asynchronous
// operations the server and the upstream pool need. Used on its event loop
// only.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace vorna::http::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using TcpSocket = asio::ip::tcp::socket;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

class Stream {
 public:
  explicit Stream(TcpSocket s) : v_(std::move(s)) {}
  explicit Stream(UnixSocket s) : v_(std::move(s)) {}
  explicit Stream(std::unique_ptr<TlsStream> s) : v_(std::move(s)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  bool isTLS() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(v_); }
  bool isUnix() const { return std::holds_alternative<UnixSocket>(v_); }
  TlsStream* tls() {
    auto* p = std::get_if<std::unique_ptr<TlsStream>>(&v_);
    return p ? p->get() : nullptr;
  }

  template <class Buffers, class Handler>
  void asyncReadSome(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { deref(s).async_read_some(b, std::forward<Handler>(h)); }, v_);
  }
  // Writes all of `b`, then calls h(ec, n).
  template <class Buffers, class Handler>
  void asyncWrite(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { asio::async_write(deref(s), b, std::forward<Handler>(h)); }, v_);
  }
  template <class Buffers, class Handler>
  void asyncWriteSome(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { deref(s).async_write_some(b, std::forward<Handler>(h)); }, v_);
  }
  // Waits until the socket has bytes to read (or an error), reading nothing.
  // Plain sockets only: TLS may hold decrypted bytes the socket never shows.
  template <class Handler>
  void asyncWaitReadable(Handler&& h) {
    std::visit([&](auto& s) { lowest(s).async_wait(asio::socket_base::wait_read, std::forward<Handler>(h)); }, v_);
  }
  // Waits until the socket takes more bytes (plain sockets).
  template <class Handler>
  void asyncWaitWritable(Handler&& h) {
    std::visit([&](auto& s) { lowest(s).async_wait(asio::socket_base::wait_write, std::forward<Handler>(h)); }, v_);
  }
  // Reads what is there without waiting (plain sockets); would_block when nothing is.
  size_t readNow(char* buf, size_t n, ErrorCode& ec) {
    return std::visit(
        [&](auto& s) -> size_t {
          return lowest(s).read_some(asio::buffer(buf, n), ec);
        },
        v_);
  }

  // Plain sockets read by readNow must not block.
  void setNonBlocking() {
    ErrorCode ec;
    std::visit([&](auto& s) { lowest(s).non_blocking(true, ec); }, v_);
  }
  // Stops both directions at once; pending operations end with an error.
  void close() {
    ErrorCode ec;
    std::visit(
        [&](auto& s) {
          auto& sock = lowest(s);
          sock.shutdown(asio::socket_base::shutdown_both, ec);
          sock.close(ec);
        },
        v_);
  }
  // Sends end of stream to the peer; reading goes on.
  void shutdownSend() {
    ErrorCode ec;
    std::visit([&](auto& s) { lowest(s).shutdown(asio::socket_base::shutdown_send, ec); }, v_);
  }
  void cancel() {
    ErrorCode ec;
    std::visit([&](auto& s) { lowest(s).cancel(ec); }, v_);
  }
  bool isOpen() {
    return std::visit([&](auto& s) { return lowest(s).is_open(); }, v_);
  }
  int nativeHandle() {
    return std::visit([&](auto& s) { return static_cast<int>(lowest(s).native_handle()); }, v_);
  }

 private:
  static TcpSocket& deref(TcpSocket& s) { return s; }
  static UnixSocket& deref(UnixSocket& s) { return s; }
  static TlsStream& deref(std::unique_ptr<TlsStream>& s) { return *s; }
  static TcpSocket& lowest(TcpSocket& s) { return s; }
  static UnixSocket& lowest(UnixSocket& s) { return s; }
  static TcpSocket& lowest(std::unique_ptr<TlsStream>& s) { return s->next_layer(); }

  std::variant<TcpSocket, UnixSocket, std::unique_ptr<TlsStream>> v_;
};

}  // namespace vorna::http::detail
