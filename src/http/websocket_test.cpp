/*
 * Exercises WebSocket without sockets. MemoryConn plays the client's byte stream and records what
 * the server writes, and clientFrame builds masked client frames. Fixture wires the two together
 * with a small message cap and optional pre-buffered bytes. The tests cover the handshake hash,
 * fragment joining with interleaved control frames, and protocol violations that must end in a
 * close frame with the right code. They also cover a close from the peer and the length encoding
 * of server frames.
 */
#include "http/websocket.h"

#include <gtest/gtest.h>


namespace vorna::http {
namespace {

// A connection over two in-memory byte queues.
class MemoryConn : public Conn {
 public:
  std::string input;  // what the client sent
  std::string output;  // what the server wrote
  bool closed = false;
  // Empty input reads as a timeout while open, which read treats as retryable, and as end of
  // stream (0 bytes) once closed.
  Result<size_t> read(char* buf, size_t n) override {
    if (input.empty()) {
      if (closed) return size_t{0};
      return fail(Error("timeout", kIOTimeoutKind));
    }
    size_t k = std::min(n, input.size());
    input.copy(buf, k);
    input.erase(0, k);
    return k;
  }
  Status write(std::string_view data) override {
    // Writes after close fail, so tests can see that nothing is sent once the socket is closed.
    if (closed) return fail("closed");
    output.append(data);
    return {};
  }
  void close() override { closed = true; }
  void closeWrite() override {}
  void setReadDeadline(std::optional<TimePoint>) override {}
  std::string remoteAddr() const override { return ""; }
  std::string localAddr() const override { return ""; }
  bool isTLS() const override { return false; }
};

// first is the whole first byte, with FIN, reserved bits and opcode: 0x89 is a final ping, 0x01 a
// non-final text frame. masked=false leaves out the mask bit and key to provoke the unmasked-frame
// error.
std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  size_t n = payload.size();
  uint8_t m = masked ? 0x80 : 0;
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  // A fixed mask keeps frames deterministic; the server must undo it to see the payload.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(mask, 4);
  for (size_t i = 0; i < n; i++) f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return f;
}

struct Fixture {
  MemoryConn* conn;
  std::unique_ptr<WebSocket> ws;
  // max becomes maxMessageBytes (1024 by default); buffered plays the bytes the HTTP reader
  // already consumed.
  explicit Fixture(std::string input, size_t max = 1024, std::string buffered = {}) {
    auto c = std::make_unique<MemoryConn>();
    c->input = std::move(input);
    conn = c.get();
    ws = std::make_unique<WebSocket>(std::move(c), std::move(buffered), WebSocketOptions{.maxMessageBytes = max});
  }
};

TEST(WebSocketTest, AcceptKeyOfTheStandardExample) {
  // Checks the hash against a known key and answer pair.
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketTest, MessagesFragmentsPingsAndBufferedBytes) {
  std::string in = clientFrame(0x01, "he") + clientFrame(0x89, "p") + clientFrame(0x80, "llo") +
                   clientFrame(0x82, std::string(300, 'b')) + clientFrame(0x8a, "");
  int pongs = 0;
  // The first frame is 8 bytes (2 header, 4 mask, 2 payload), so 5 buffered bytes stop inside the
  // mask and read must fill from the connection to finish it.
  Fixture f(in.substr(5), 1024, in.substr(0, 5));
  f.ws->onPong([&] { pongs++; });
  auto m = f.ws->read(std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello");
  EXPECT_FALSE(m->binary);
  // 0x8A is a final pong, then length 1 with no mask bit, then the echoed payload.
  EXPECT_EQ(f.conn->output, std::string("\x8a\x01p", 3));  // the ping was answered
  m = f.ws->read(std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data.size(), 300u);
  auto end = f.ws->read(std::nullopt);
  EXPECT_TRUE(!end && end.error().is(kIOTimeoutKind));  // no more input yet: usable again later
  // The trailing pong is consumed by the third read before its fill times out.
  EXPECT_EQ(pongs, 1);
}

TEST(WebSocketTest, ProtocolViolationsCloseTheSocket) {
  struct Case {
    const char* name;
    std::string input;
    uint16_t code;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "x", false), 1002},
      {"reserved bit", clientFrame(0xc1, "x"), 1002},
      {"unknown opcode", clientFrame(0x83, "x"), 1002},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), 1002},
      {"fragmented ping", clientFrame(0x09, "p"), 1002},
      {"stray continuation", clientFrame(0x80, "x"), 1002},
      {"message inside a message", clientFrame(0x01, "a") + clientFrame(0x81, "b"), 1002},
      {"frame over the cap", clientFrame(0x81, std::string(1025, 'x')), 1009},
      {"fragments over the cap", clientFrame(0x01, std::string(1000, 'x')) + clientFrame(0x80, std::string(100, 'x')),
       1009},
      // A length announced far beyond the cap is refused before anything is buffered.
      {"huge announced length", std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10), 1009},
  };
  // Each case gets a fresh socket, and the server's close frame must be the first thing in its
  // output.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.input);
    auto m = f.ws->read(std::nullopt);
    ASSERT_FALSE(m);
    EXPECT_TRUE(f.conn->closed);
    // A close frame is 0x88, length 2, then the code big-endian in bytes 2 and 3.
    ASSERT_GE(f.conn->output.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(f.conn->output[0]), 0x88);
    EXPECT_EQ((static_cast<uint8_t>(f.conn->output[2]) << 8) | static_cast<uint8_t>(f.conn->output[3]), c.code);
  }
}

TEST(WebSocketTest, CloseFromThePeerAndWritesAfterwards) {
  // The payload bytes 0x03 0xE8 are code 1000.
  Fixture f(clientFrame(0x88, std::string("\x03\xe8", 2)));
  auto m = f.ws->read(std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kWebSocketClosedKind));
  EXPECT_TRUE(f.conn->closed);
  // Writes after the peer's close fail because closed_ is set.
  EXPECT_FALSE(f.ws->writeText("late"));
}

TEST(WebSocketTest, ServerFramesAreUnmaskedWithTheRightLength) {
  Fixture f("");
  ASSERT_TRUE(f.ws->writeText("hi"));
  ASSERT_TRUE(f.ws->writeText(std::string(70000, 'x')));
  EXPECT_EQ(f.conn->output.substr(0, 4), std::string("\x81\x02hi", 4));
  // 70000 is 0x11170: marker 127, then eight big-endian length bytes. The second frame starts at
  // offset 4, after the 4-byte first one.
  EXPECT_EQ(f.conn->output.substr(4, 10), std::string("\x81\x7f\0\0\0\0\0\x01\x11\x70", 10));
  // No write is in flight once writeText has returned.
  EXPECT_EQ(f.ws->writeStalledSince(), std::nullopt);
}

}  // namespace
}  // namespace vorna::http
