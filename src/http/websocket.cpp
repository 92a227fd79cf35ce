/*
 * Implements the server side of WebSocket on a connection taken over from an HTTP handler. accept
 * checks the upgrade request, answers 101 with the hashed key, and builds a WebSocket from the
 * hijacked connection plus any bytes the HTTP layer had already buffered. read pulls bytes into
 * in_ through fill and decodes one masked client frame at a time with parseFrame. Along the way it
 * answers pings and joins fragments in message_ until a final frame completes a message. Writes go
 * through writeFrame under writeMu_, which also stamps writeSince_ so another thread can see a
 * stalled write. close and abort share the closed_ flag, so the connection is closed once and
 * later writes fail.
 */
#include "http/websocket.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"

namespace vorna::http {
namespace {

// Fixed string appended to the client's key before hashing for the handshake answer; it must match
// the client's copy byte for byte.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bytes asked of the connection per fill call: the buffer grows by this much before each read and
// is shrunk back to what arrived.
constexpr size_t kReadChunk = 8192;

// Opcodes 8 and above are control frames; parseFrame tests that with bit 3.
enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes.
constexpr uint16_t kProtocolError = 1002;
// Sent when one frame or a joined message exceeds WebSocketOptions::maxMessageBytes.
constexpr uint16_t kTooBig = 1009;

// True when any value of the named header holds the token in its comma-separated list, compared
// without case, so a value of "keep-alive, Upgrade" matches "upgrade".
bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name))
    for (const auto& part : split(v, ","))
      if (equalFold(trimSpace(part), token)) return true;
  return false;
}

// The second argument is the error kind; accept tells a wrong version from other failures by kind,
// not by message.
Error protocolError(std::string msg) { return Error("websocket: " + std::move(msg), "websocket protocol"); }

// One decoded client frame; payload is already unmasked.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

// One frame from in[pos…]: true with the frame (pos moved past it), false
// when more bytes are needed; an error names the close code to send.
Result<bool> parseFrame(const std::string& in, size_t& pos, size_t maxPayload, Frame& f, uint16_t& closeCode) {
  // Nothing is consumed until a whole frame is present: every early false leaves pos where it was,
  // and the next call parses the header again from the same offset.
  size_t avail = in.size() - pos;
  if (avail < 2) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(in[pos + i]); };
  uint8_t b0 = b(0), b1 = b(1);
  // Set before the checks so every protocol failure below reports 1002; only the size check
  // changes it to 1009.
  closeCode = kProtocolError;
  if (b0 & 0x70) return fail(protocolError("reserved bits set"));
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  bool control = f.opcode & 0x08;
  if (f.opcode != kCont && f.opcode != kText && f.opcode != kBinary && f.opcode != kClose && f.opcode != kPing &&
      f.opcode != kPong)
    return fail(protocolError("unknown opcode"));
  // Client frames must carry the mask bit; server frames built by frameHead never do.
  if (!(b1 & 0x80)) return fail(protocolError("client frame not masked"));
  uint64_t len = b1 & 0x7f;
  size_t head = 2;
  // Example: a second byte of 0xFE is masked with length marker 126, so the real length is the
  // next two bytes big-endian and the mask starts at offset 4.
  if (len == 126) {
    if (avail < 4) return false;
    len = (uint64_t(b(2)) << 8) | b(3);
    head = 4;
  } else if (len == 127) {
    if (avail < 10) return false;
    len = 0;
    for (size_t i = 0; i < 8; i++) len = (len << 8) | b(2 + i);
    head = 10;
  }
  // Control frames may carry 0 to 125 bytes and must not be fragmented; this runs before the size
  // cap, so a long ping gets 1002, not 1009.
  if (control && (len > 125 || !f.fin)) return fail(protocolError("bad control frame"));
  // Checked before waiting for the payload, so an announced length above the cap is refused
  // without buffering any of it.
  if (len > maxPayload) {
    closeCode = kTooBig;
    return fail(protocolError("message too big"));
  }
  if (avail < head + 4 + len) return false;
  // The four mask bytes follow the length field; payload byte i is XORed with mask byte i mod 4.
  const char* mask = in.data() + pos + head;
  f.payload.assign(in, pos + head + 4, len);
  for (size_t i = 0; i < f.payload.size(); i++) f.payload[i] ^= mask[i & 3];
  pos += head + 4 + len;
  return true;
}

// Server frames have FIN set and no mask bit. Example: 300 bytes give 0x80|opcode, 126, 0x01,
// 0x2C; 70000 bytes use marker 127 and an eight-byte big-endian length.
std::string frameHead(uint8_t opcode, size_t len) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 0xffff) {
    h.push_back(126);
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xff));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>((uint64_t(len) >> (8 * i)) & 0xff));
  }
  return h;
}

// Raw steady_clock tick count; writeStalledSince turns it back into a TimePoint with the same
// duration type.
int64_t ticks(WebSocket::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

// SHA-1 of the key text plus the fixed string, Base64-encoded; the key is hashed as sent, not
// decoded.
std::string webSocketAccept(std::string_view key) {
  std::string text = std::string(key) + std::string(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Checks run in this order and stop at the first failure; only the version check uses the
// "websocket version" kind, which accept answers with 426.
Status checkWebSocketHandshake(const Request& r) {
  if (r.method != "GET") return fail(protocolError("handshake must be GET"));
  if (!hasToken(r.header, "Connection", "upgrade")) return fail(protocolError("'upgrade' token not found in 'Connection' header"));
  if (!hasToken(r.header, "Upgrade", "websocket")) return fail(protocolError("'websocket' token not found in 'Upgrade' header"));
  if (trimSpace(r.header.get("Sec-Websocket-Version")) != "13")
    return fail(Error("websocket: unsupported version", "websocket version"));
  // The key must decode to exactly 16 bytes; the decoded bytes are only checked, while the answer
  // hashes the text.
  auto key = base64Decode(trimSpace(r.header.get("Sec-Websocket-Key")));
  if (!key || key->size() != 16) return fail(protocolError("'Sec-WebSocket-Key' header is missing or invalid"));
  return {};
}

// A rejected handshake is answered on the normal response path before any hijack; once it passes,
// the connection is taken over and the 101 is written by hand, since the writer no longer owns it.
Result<std::unique_ptr<WebSocket>> WebSocket::accept(ResponseWriter& w, Request& r, WebSocketOptions opts) {
  if (auto st = checkWebSocketHandshake(r); !st) {
    bool version = st.error().is("websocket version");
    if (version) w.header().set("Sec-WebSocket-Version", "13");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(version ? 426 : 400);
    w.write(st.error().message() + "\n");
    return fail(st.error());
  }
  std::string accept = webSocketAccept(trimSpace(r.header.get("Sec-Websocket-Key")));
  auto h = w.hijack();
  if (!h) return fail(h.error());
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  if (auto st = h->conn->write(head); !st) return fail(st.error());
  // Bytes the HTTP reader had already pulled past the request become the start of in_, so a frame
  // sent right after the handshake is not lost.
  return std::make_unique<WebSocket>(std::move(h->conn), std::move(h->buffered), opts);
}

WebSocket::WebSocket(std::unique_ptr<Conn> conn, std::string buffered, WebSocketOptions opts)
    : conn_(std::move(conn)), opts_(opts), in_(std::move(buffered)) {}

// abort returns at once if closed_ is already set, so destroying a socket after close or abort
// does nothing more.
WebSocket::~WebSocket() { abort(); }

// Compacts before reading: a fully consumed buffer is reset, and more than 64 KiB of consumed
// prefix is erased so in_ does not grow without bound over a long session.
Status WebSocket::fill(std::optional<TimePoint> deadline) {
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  } else if (inPos_ > 65536) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  conn_->setReadDeadline(deadline);
  size_t old = in_.size();
  in_.resize(old + kReadChunk);
  auto n = conn_->read(in_.data() + old, kReadChunk);
  // Shrinks the 8 KiB grow back to what was read; on failure nothing is kept.
  in_.resize(old + (n ? *n : 0));
  if (!n) {
    // A timeout keeps its kind and leaves the socket open so read can be called again; every other
    // read error, and end of stream, is reported as closed.
    if (n.error().is(kIOTimeoutKind)) return fail(n.error());
    return fail(Error("websocket: " + n.error().message(), kWebSocketClosedKind));
  }
  if (*n == 0) return fail(Error("websocket: connection closed", kWebSocketClosedKind));
  return {};
}

void WebSocket::fatal(uint16_t code) { close(code); }

Result<WebSocketMessage> WebSocket::read(std::optional<TimePoint> deadline) {
  if (closed_) return fail(Error("websocket: closed", kWebSocketClosedKind));
  for (;;) {
    Frame f;
    uint16_t code = 0;
    // What one frame may still carry: the message's room left.
    size_t room = opts_.maxMessageBytes - std::min(message_.size(), opts_.maxMessageBytes);
    // At least 125 is allowed so control frames still parse after a fragmented message has used
    // its room; data frames over the room are caught below. Example: cap 1024 with 1000 bytes held
    // gives room 24, passed as 125, so a 100-byte continuation parses here and then fails as too
    // big.
    auto got = parseFrame(in_, inPos_, std::max<size_t>(room, 125), f, code);
    if (!got) {
      fatal(code);
      return fail(got.error());
    }
    if (!*got) {
      // Incomplete frame: read more and reparse; a timeout returns with the partial bytes and any
      // joined fragments kept.
      if (auto st = fill(deadline); !st) return fail(st.error());
      continue;
    }
    switch (f.opcode) {
      case kPing:
        // The pong echoes the ping's payload; a failed write ends reading as a closed socket.
        if (auto st = writeFrame(kPong, f.payload); !st) return fail(Error(st.error().message(), kWebSocketClosedKind));
        continue;
      case kPong:
        if (onPong_) onPong_();
        continue;
      case kClose:
        // Answers the peer's close with 1000 and shuts the connection; later reads fail at the
        // closed_ check.
        close(1000);
        return fail(Error("websocket: closed by the peer", kWebSocketClosedKind));
      case kCont:
        if (messageOpcode_ < 0) {
          fatal(kProtocolError);
          return fail(protocolError("continuation without a message"));
        }
        break;
      default:
        if (messageOpcode_ >= 0) {
          fatal(kProtocolError);
          return fail(protocolError("new message inside a fragmented one"));
        }
        // Remembers text or binary from the first frame, since continuations carry opcode 0.
        messageOpcode_ = f.opcode;
        break;
    }
    if (f.opcode != kCont && f.payload.size() > opts_.maxMessageBytes) {
      fatal(kTooBig);
      return fail(protocolError("message too big"));
    }
    // Fragments together may not exceed the cap: against 1024, a 1000-byte frame followed by a
    // 100-byte continuation ends with 1009.
    if (message_.size() + f.payload.size() > opts_.maxMessageBytes) {
      fatal(kTooBig);
      return fail(protocolError("message too big"));
    }
    message_ += f.payload;
    // A partial message stays in message_ across calls, including across a timeout, until its
    // final fragment arrives.
    if (!f.fin) continue;
    WebSocketMessage m{messageOpcode_ == kBinary, std::move(message_)};
    message_.clear();
    messageOpcode_ = -1;
    return m;
  }
}

// The frame is built before taking the lock, so only the socket write is serialised.
Status WebSocket::writeFrame(uint8_t opcode, std::string_view payload) {
  std::string frame = frameHead(opcode, payload.size());
  frame.append(payload);
  std::lock_guard lk(writeMu_);
  if (closed_) return fail(Error("websocket: closed", kWebSocketClosedKind));
  // Stamped inside the lock so writeSince_ describes the write holding it; reset to 0 whether the
  // write succeeds or fails.
  writeSince_ = ticks(std::chrono::steady_clock::now());
  auto st = conn_->write(frame);
  writeSince_ = 0;
  return st;
}

Status WebSocket::writeText(std::string_view data) { return writeFrame(kText, data); }
Status WebSocket::ping() { return writeFrame(kPing, {}); }

void WebSocket::close(uint16_t code) {
  if (closed_) return;
  // A write stuck on a client that does not read would hold the lock: then
  // the connection just closes.
  std::unique_lock lk(writeMu_, std::try_to_lock);
  // closed_ is checked again now that the lock is held, since it may have changed after the first
  // check.
  if (lk.owns_lock() && !closed_) {
    // The close payload is the code big-endian: 1002 becomes 0x03, 0xEA.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    std::string frame = frameHead(kClose, payload.size()) + payload;
    (void)conn_->write(frame);
  }
  abort();
}

void WebSocket::abort() {
  // exchange lets only the first caller close the connection, however many threads get here.
  if (closed_.exchange(true)) return;
  conn_->close();
}

// Reads the stamp set by writeFrame; nullopt while no write is in progress.
std::optional<WebSocket::TimePoint> WebSocket::writeStalledSince() const {
  int64_t t = writeSince_.load();
  if (t == 0) return std::nullopt;
  return TimePoint(TimePoint::duration(t));
}

}  // namespace vorna::http
