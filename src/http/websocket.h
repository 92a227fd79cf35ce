// WebSocket (RFC 6455) on a hijacked connection, for handlers that answer
// an upgrade themselves and then talk messages on their own threads.
//
//   auto ws = http::WebSocket::accept(w, r);     // 101, or a 400/426 answer
//   while (auto m = ws.value()->read(deadline)) …  // one thread reads
//   ws.value()->writeText(json);                  // any thread writes
//
// Bounded: a message (all its fragments) longer than maxMessageBytes ends
// the socket with close code 1009; frames must be masked; control frames
// are at most 125 bytes. Pings are answered, pongs reported. Nothing is
// queued for writing: a write blocks its caller until the bytes are out, so a
// client that does not read holds up only its own writer, and
// writeStalledSince() tells the reader how long it has been waiting.
//
// Thread-safety: read() from one thread at a time; writes (writeText, ping,
// close) serialised by a lock, from any thread; abort() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/conn.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::http {

// Error kind of read() once the peer sent a close frame or hung up.
inline constexpr const char* kWebSocketClosedKind = "websocket closed";

struct WebSocketOptions {
  size_t maxMessageBytes = 1 << 20;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// The Sec-WebSocket-Accept value for a client's key.
std::string webSocketAccept(std::string_view key);

// Whether `r` is a WebSocket opening handshake this server accepts (GET,
// Upgrade: websocket, Connection: upgrade, version 13, a 16-byte key).
// The error's message is the answer's text.
Status checkWebSocketHandshake(const Request& r);

class WebSocket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Answers the handshake with 101 on the hijacked connection (no
  // sub-protocol, no extension). A handshake that is not acceptable is
  // answered 400 (426 for another version) and fails.
  static Result<std::unique_ptr<WebSocket>> accept(ResponseWriter& w, Request& r, WebSocketOptions opts = {});

  // Over a connection whose handshake is done; `buffered` are bytes already
  // read from it.
  WebSocket(std::unique_ptr<Conn> conn, std::string buffered, WebSocketOptions opts = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next text or binary message. Pings are answered on the way; pongs
  // run the pong callback. Fails with kIOTimeoutKind at the deadline (the
  // socket stays usable: call again), kWebSocketClosedKind when the peer
  // closed, or a protocol error (the socket is then closed with its code).
  Result<WebSocketMessage> read(std::optional<TimePoint> deadline);
  void onPong(std::function<void()> fn) { onPong_ = std::move(fn); }

  Status writeText(std::string_view data);
  Status ping();
  // Sends a close frame (best effort) and closes the connection.
  void close(uint16_t code = 1000);
  // Closes the connection at once; a blocked read or write returns.
  void abort();
  // When the write in progress began; nullopt when none is.
  std::optional<TimePoint> writeStalledSince() const;

 private:
  Status writeFrame(uint8_t opcode, std::string_view payload);
  Status fill(std::optional<TimePoint> deadline);
  void fatal(uint16_t code);

  std::unique_ptr<Conn> conn_;
  WebSocketOptions opts_;
  std::string in_;
  size_t inPos_ = 0;
  std::string message_;
  int messageOpcode_ = -1;  // of the fragmented message in progress
  std::function<void()> onPong_;
  std::mutex writeMu_;
  std::atomic<int64_t> writeSince_{0};  // steady ticks; 0: no write in progress
  std::atomic<bool> closed_{false};
};

}  // namespace vorna::http
