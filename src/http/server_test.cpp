/*
 * Drives the HTTP server end to end over loopback sockets. Each test gives a Server a handler,
 * binds an ephemeral port, runs the blocking serve() on a std::async thread, writes raw HTTP/1.x
 * bytes through RawClient, and checks status lines, headers, bodies and when the peer hangs up.
 * The ServerTest fixture owns the server and the serve() future, and its TearDown requires
 * shutdown() to succeed and serve() to return the "server closed" error, so every fixture test
 * also checks a clean stop. Tests that need their own lifecycle (graceful shutdown, expired
 * contexts, listen errors, TLS) build a Server directly and repeat listen, serve and shutdown by
 * hand. Short timeouts in ServerOptions make the idle, head and stall limits fire within a test.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/event_loops.h"
#include "http/fs.h"
#include "http/net_internal.h"
#include "testing/raw_client.h"
#include "testing/socket_queues.h"
#include "testing/temp_dir.h"
#include "testing/tls_files.h"

namespace vorna::http {
namespace {

using vorna::testing::Latch;
using vorna::testing::RawClient;
using vorna::testing::RawResponse;

class ServerTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the kernel choose a free port, which is read back with boundPort().
  // serve() blocks, so it runs on its own async thread, and its Status is kept in serving_ for
  // TearDown to check.
  void start(Handler h, ServerOptions opts = {}) {
    opts.handler = std::move(h);
    server_ = std::make_unique<Server>(std::move(opts));
    auto st = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
    port_ = server_->boundPort();
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  // Tests that never called start() leave server_ null and skip this. The ten-second deadline
  // bounds how long a handler still running at the end of a test can delay the stop.
  void TearDown() override {
    if (server_) {
      auto st = server_->shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
      EXPECT_TRUE(st) << st.error().message();
      // serve() only returns once shutdown() has begun, so the future is collected after
      // shutdown(). Calling get() first would block the test for good.
      auto res = serving_.get();
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().is(kServerClosedKind));
      EXPECT_EQ(res.error().message(), "http: Server closed");
    }
  }
  // Declared before serving_, so it is destroyed after it. A std::async future blocks in its
  // destructor until serve() returns, and serve() still uses the server until then.
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  int port_ = 0;
};

// The reply is "METHOD PATH PEER". Tests compare the fixed prefix, e.g. "GET /one " (9
// characters), and use the rest, the remote address with its port, to tell connections apart.
Handler echoPath() {
  return [](ResponseWriter& w, Request& r) { w.write(r.method + " " + r.url.path + " " + r.remoteAddr); };
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(echoPath());
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.readResponse();
  c.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  auto b = c.readResponse();
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  // substr(0, 9) covers "GET /one " with its trailing space, so everything from index 9 on is the
  // peer address.
  EXPECT_EQ(a.body.substr(0, 9), "GET /one ");
  EXPECT_EQ(b.body.substr(0, 9), "GET /two ");
  // Same peer address: the same connection served both.
  EXPECT_EQ(a.body.substr(9), b.body.substr(9));
  // The handler set neither header: Date and the text/plain content type are filled in by the
  // server.
  EXPECT_TRUE(a.headers.count("date"));
  EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");

  // Pipelined requests are answered in order.
  c.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n");
  // "GET /p1 " is 8 characters. The two answers must come back in the order the requests were sent
  // on the wire.
  EXPECT_EQ(c.readResponse().body.substr(0, 8), "GET /p1 ");
  EXPECT_EQ(c.readResponse().body.substr(0, 8), "GET /p2 ");

  // Connection: close is honoured.
  c.send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = c.readResponse();
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.atEOF());
}

TEST_F(ServerTest, RequestHeadsOverTheLimitGet431) {
  start(echoPath());
  {
    RawClient c(port_);
    // About 15039 bytes of head (18 for the request line, 9 for Host, 8 for the field name, 15000
    // of filler, 4 for the line ends) stays under the default maxHeaderBytes of 16384, so this
    // request is served.
    c.send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(15000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.readResponse().status, 200);
  }
  RawClient c(port_);
  // 17 * 1024 = 17408 bytes of filler alone pass 16384, so the server answers 431 without running
  // the handler. The first client was closed by its scope ending.
  c.send("GET /big HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_EQ(r.headers["connection"], "close");
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  start(echoPath());
  struct Case {
    const char* raw;
    int status;
  } cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n", 400},                            // no Host
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},      // two Hosts
      {"GET /bad%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},            // bad escape
      {"BROKEN\r\n\r\n", 400},                                     // no request line
      {"GET /x HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
      // Framing that two parties could read differently is refused (request smuggling).
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      // Codings we cannot frame: the body would be read as the next request.
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 400},
  };
  // Every refused request ends its connection, so each case gets a fresh client, and each is
  // checked for the close header and end of stream.
  for (const auto& cs : cases) {
    RawClient c(port_);
    c.send(cs.raw);
    auto r = c.readResponse();
    EXPECT_EQ(r.status, cs.status) << cs.raw;
    EXPECT_EQ(r.headers["connection"], "close") << cs.raw;
    EXPECT_TRUE(c.atEOF()) << cs.raw;
  }
  // Too many fields, however small, are refused like too large a head.
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  // The head is only about 1.8 KB (300 fields of 6 bytes each), far under maxHeaderBytes, so this
  // 431 comes from a limit on the number of fields, not on bytes.
  for (int i = 0; i < 300; ++i) many += "A: b\r\n";
  RawClient m(port_);
  m.send(many + "\r\n");
  EXPECT_EQ(m.readResponse().status, 431);
}

TEST_F(ServerTest, ExpectContinueIsSentWhenTheBodyIsRead) {
  start([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/ignore") {
      w.write("ignored");
      return;
    }
    // The interim 100 Continue is sent only once the handler starts reading. readAll caps the body
    // at 1 MiB (1 << 20 bytes).
    auto body = r.readAll(1 << 20);
    w.write(body ? "got " + *body : "error");
  });
  RawClient c(port_);
  c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The client holds the body back until the interim answer arrives. If reading did not trigger
  // the 100, this call would wait instead of matching.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got hello");

  // A handler that never reads: no 100, and the connection ends after the answer.
  RawClient d(port_);
  // The body is announced but never sent, and the handler never reads it. The test expects no 100
  // and a closed connection, because the unread body's bytes would otherwise sit where the next
  // request should start.
  d.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r2 = d.readResponse();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "ignored");
  EXPECT_EQ(r2.headers["connection"], "close");
  EXPECT_TRUE(d.atEOF());
}

// A script fed its input on one thread while its output streams back on
// another: an interim 100 may only precede the final head, never follow it.
TEST_F(ServerTest, BodyReadOnAnotherThreadWhileTheAnswerStreams) {
  // The body is read on a second thread while this one already streams the answer, so the 100 and
  // the final head race each other.
  start([](ResponseWriter& w, Request& r) {
    std::string got;
    std::jthread reader([&] {
      auto b = r.readAll(1 << 20);
      if (b) got = *b;
    });
    w.header().set("Content-Type", "text/plain");
    w.write("first;");
    // The flush puts the 200 head on the wire, likely before the reader thread has asked for the
    // body, so any 100 must be sent before this or not at all.
    w.flush();
    // join() before the second write makes `got` complete and keeps the lambda's references alive
    // while the reader runs.
    reader.join();
    w.write("got " + got);
  });
  // Twenty rounds give the two threads a chance to interleave differently.
  for (int i = 0; i < 20; ++i) {
    RawClient c(port_);
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    c.send("hello");
    // The flush forced chunked framing, so the final zero-length chunk marks the end of the
    // answer.
    std::string all = c.readUntil("0\r\n\r\n");
    auto final = all.find("HTTP/1.1 200");
    ASSERT_NE(final, std::string::npos) << all;
    auto interim = all.find("HTTP/1.1 100");
    // The interim 100 is optional: when the final head went first, it must not appear at all, and
    // the next check enforces this.
    if (interim != std::string::npos) EXPECT_LT(interim, final) << all;
    EXPECT_EQ(all.find("HTTP/1.1 100", final), std::string::npos) << all;
    EXPECT_NE(all.find("got hello"), std::string::npos) << all;
  }
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBody) {
  start([](ResponseWriter& w, Request&) { w.write("twelve bytes"); });
  RawClient c(port_);
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse(true);
  EXPECT_EQ(r.status, 200);
  // "twelve bytes" is 12 characters: the length a GET would send is announced, but no body
  // follows.
  EXPECT_EQ(r.headers["content-length"], "12");
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto g = c.readResponse();
  // Had the HEAD answer carried its 12 bytes, they would have been taken for the start of this
  // response.
  EXPECT_EQ(g.body, "twelve bytes");  // nothing of the HEAD body leaked in between
}

TEST_F(ServerTest, ChunkedRequestBodyIsDecoded) {
  start([](ResponseWriter& w, Request& r) {
    std::string got;
    // A 3-byte buffer makes reads end inside chunks and cross chunk borders, e.g. "hel", "lo", ",
    // w".
    char buf[3];  // small reads cross chunk borders
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // For a chunked body contentLength stays -1, because the length is not known from the head.
    w.write(std::to_string(r.contentLength) + ":" + got);
  });
  RawClient c(port_);
  // Chunk sizes are hex: 5 is "hello" and 7 is ", world". The ";ext=1" extension is skipped, and
  // the trailer after the final 0 chunk is consumed with it.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: t\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.body, "-1:hello, world");
  // The same connection is used, so the trailer and final CRLF must have been consumed fully, or
  // this request would be misread.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.readResponse().body, "3:abc");
}

TEST_F(ServerTest, ReadAllEnforcesItsLimit) {
  start([](ResponseWriter& w, Request& r) {
    auto b = r.readAll(4);
    // A body over the limit fails with kRequestBodyTooLargeKind, which is mapped to 413; any other
    // read error gives 500.
    if (!b) error(w, b.error().message(), b.error().is(kRequestBodyTooLargeKind) ? 413 : 500);
    else w.write(*b);
  });
  RawClient c(port_);
  // A single 8-byte chunk is over readAll's limit of 4. The expected body ends in "\n", which
  // error() appends to the message.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n0\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "http: request body too large\n");
}

TEST_F(ServerTest, SmallBodiesGetLengthLargeOnesAreChunked) {
  const std::string big(100 * 1024, 'z');
  start([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/small") {
      // Two small writes are held back and sent together with Content-Length 2 instead of chunks.
      w.write("a");
      w.write("b");
    } else if (r.url.path == "/declared") {
      // A Content-Length set by the handler is kept even for a large body, so no chunking happens.
      w.header().set("Content-Length", std::to_string(big.size()));
      w.write(big);
    } else if (r.url.path == "/empty") {
      // A 204 carries no body, so it gets neither Content-Length nor Transfer-Encoding.
      w.writeHeader(204);
    } else {
      // 100 KiB written in two parts is more than the server holds back, so the response switches
      // to chunked framing.
      w.write(big.substr(0, 50000));
      w.write(big.substr(50000));
    }
  });
  RawClient c(port_);
  c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  auto s = c.readResponse();
  EXPECT_EQ(s.headers["content-length"], "2");
  EXPECT_EQ(s.body, "ab");
  c.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  auto l = c.readResponse();
  EXPECT_EQ(l.headers["transfer-encoding"], "chunked");
  EXPECT_FALSE(l.headers.count("content-length"));
  EXPECT_EQ(l.body, big);
  c.send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\n");
  auto d = c.readResponse();
  EXPECT_EQ(d.headers["content-length"], std::to_string(big.size()));
  EXPECT_EQ(d.body, big);
  c.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto e = c.readResponse();
  EXPECT_EQ(e.status, 204);
  EXPECT_FALSE(e.headers.count("content-length"));
  EXPECT_FALSE(e.headers.count("transfer-encoding"));

  // HTTP/1.0 clients get a close-delimited body instead of chunks.
  RawClient old(port_);
  // HTTP/1.0 has no chunked coding and no Host requirement, so the body simply runs until the
  // server closes.
  old.send("GET /large HTTP/1.0\r\n\r\n");
  auto o = old.readResponse();
  EXPECT_EQ(o.body, big);
  EXPECT_FALSE(o.headers.count("transfer-encoding"));
}

TEST_F(ServerTest, HeaderChangesAfterWriteHeaderAreNotSent) {
  start([](ResponseWriter& w, Request&) {
    w.header().set("X-Before", "1");
    w.writeHeader(202);
    w.header().set("X-After", "1");
    // The handler still sees its own header map after writeHeader(202); only what went out on the
    // wire was fixed at that point.
    EXPECT_EQ(w.header().get("X-Before"), "1");
    w.write("ok");
  });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.headers["x-before"], "1");
  EXPECT_FALSE(r.headers.count("x-after"));
}

TEST_F(ServerTest, LineBreaksInHeaderValuesCannotStartNewFields) {
  // A value taken from a request or a backend must never split the head.
  start([](ResponseWriter& w, Request&) {
    w.header().set("X-Plain", "as it is");
    // Each CR and LF is turned into a space: "\r\n" gives the two spaces after "a", and "\n" the
    // one before "b". So "X-Injected" stays inside the value.
    w.header().set("X-Split", "a\r\nX-Injected: 1\nb\r");
    // A value made only of line breaks must still leave a head that parses, which the ASSERT on
    // r.ok checks.
    w.header().set("X-Edge", "\n\r\n");
    w.write("ok");
  });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.headers["x-plain"], "as it is");
  EXPECT_EQ(r.headers["x-split"], "a  X-Injected: 1 b");
  EXPECT_FALSE(r.headers.count("x-injected"));
  EXPECT_EQ(r.body, "ok");
}

TEST_F(ServerTest, FlushDeliversDataBeforeTheHandlerEnds) {
  Latch release;
  start([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: first\n\n");
    w.flush();
    // The handler parks here after the flush, so the first event can only reach the client through
    // that flush.
    release.wait();
    w.write("data: second\n\n");
  });
  RawClient c(port_);
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  // Each flushed piece arrives as one chunk followed by its CRLF, so the match on the data plus
  // "\r\n" shows the chunk came while the handler still waited.
  EXPECT_NE(c.readUntil("data: first\n\n\r\n"), "");  // arrived while the handler still waits
  release.open();
  EXPECT_NE(c.readUntil("data: second\n\n\r\n"), "");
  // Once the handler returns, the server ends the body with the zero-length last chunk.
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "0\r\n\r\n");
}

TEST_F(ServerTest, ContextIsCancelledWhenTheClientGoesAway) {
  Latch entered, sawCancel;
  start([&](ResponseWriter&, Request& r) {
    entered.open();
    // waitFor returning true within 20 seconds counts as seeing the request context end.
    if (r.ctx.waitFor(std::chrono::seconds(20))) sawCancel.open();
  });
  {
    RawClient c(port_);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(entered.wait());
  }
  EXPECT_TRUE(sawCancel.wait());
}

TEST_F(ServerTest, HijackHandsOverTheConnectionWithBufferedBytes) {
  start([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    ASSERT_TRUE(h);
    // "abc" came in with the head and was already buffered by the server. hijack() hands those
    // bytes over so none are lost.
    std::string got = h->buffered;
    // "def" may arrive in a later packet, so reading goes on from the raw connection until all 6
    // bytes are in.
    while (got.size() < 6) {
      char buf[16];
      auto n = h->conn->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (void)h->conn->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + got);
    h->conn->close();
  });
  RawClient c(port_);
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nabc");
  c.send("def");
  auto r = c.readResponse(true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(c.readN(6), "abcdef");
}

TEST_F(ServerTest, PanickingHandlerClosesTheConnection) {
  // The capture keeps the panic log line, so the lines below can check it.
  log::ScopedCapture cap;
  start([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // An exception thrown by the handler produces no response; the client only sees the connection
  // close.
  EXPECT_TRUE(c.atEOF());
  EXPECT_TRUE(cap.contains("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(cap.contains("boom"));
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosedAfterTheIdleTimeOut) {
  ServerOptions opts;
  // 50 ms between requests is enough for the server to close an idle keep-alive connection during
  // the test.
  opts.idleTimeout = std::chrono::milliseconds(50);
  start(echoPath(), opts);
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().status, 200);
  EXPECT_TRUE(c.atEOF());  // the server hangs up on its own
}

TEST_F(ServerTest, IncompleteHeadsAreDroppedAfterTheHeadTimeOut) {
  ServerOptions opts;
  opts.headTimeout = std::chrono::milliseconds(50);
  start(echoPath(), opts);
  RawClient c(port_);
  // The head lacks its final blank line, so it never completes, and headTimeout (50 ms) drops it.
  c.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_TRUE(c.atEOF());
}

TEST_F(ServerTest, StalledBodiesEndTheirConnection) {
  ServerOptions opts;
  opts.stallTimeout = std::chrono::milliseconds(300);
  std::atomic<int> calls{0};
  Latch failed;
  start(
      [&](ResponseWriter& w, Request& r) {
        calls++;
        auto b = r.readAll(1 << 20);
        if (!b) failed.open();
        else w.write("read " + std::to_string(b->size()));
      },
      opts);
  // A body announced and never sent ends the connection; no worker ever
  // waited for it.
  RawClient c(port_);
  // Only 3 of 200000 announced bytes arrive. calls staying 0 shows the handler never started for
  // this request before the stall limit closed the connection.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nabc");
  EXPECT_TRUE(c.atEOF());
  EXPECT_EQ(calls.load(), 0);
  // One that stops half-way: the handler's read fails, then the connection ends.
  RawClient half(port_);
  // Half of the body arrives, the handler has started, and its readAll fails once no byte has come
  // for 300 ms.
  half.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'h'));
  EXPECT_TRUE(failed.wait());
  EXPECT_TRUE(half.atEOF());
  // A slow body that keeps making progress is not cut.
  RawClient slow(port_);
  slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  // One byte every 150 ms stays under the 300 ms stall limit, though the whole body takes about
  // 900 ms. The limit resets on progress and is not a total.
  for (char ch : std::string("abcdef")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    slow.send(std::string(1, ch));
  }
  EXPECT_EQ(slow.readResponse().body, "read 6");
}

TEST_F(ServerTest, AClientThatNeverReadsReleasesTheWorker) {
  ServerOptions opts;
  opts.stallTimeout = std::chrono::milliseconds(300);
  Latch done;
  start(
      [&](ResponseWriter& w, Request&) {
        // 400 writes of 256 KiB would be 100 MiB. The loop also ends at the first write that
        // returns false.
        std::string chunk(256 * 1024, 'x');
        for (int i = 0; i < 400 && w.write(chunk); ++i) {
        }
        done.open();
      },
      opts);
  RawClient c(port_);
  int small = 4096;
  // A 4096-byte receive buffer makes the kernel's buffers fill quickly, so the answer stalls soon
  // after the client stops reading.
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Never read: the answer stops making progress and the handler is let go.
  EXPECT_TRUE(done.wait(std::chrono::seconds(20)));
}

// Threads of this process, from /proc.
int processThreads() {
  // Returns -1 when /proc cannot be read or has no "Threads:" line.
  auto status = readFile("/proc/self/status");
  if (!status) return -1;
  size_t p = status->find("Threads:");
  // The offset of 8 skips the "Threads:" label; atoi then skips the whitespace before the count.
  return p == std::string::npos ? -1 : std::atoi(status->c_str() + p + 8);
}

TEST_F(ServerTest, WaitingConnectionsHoldNoThread) {
  std::atomic<int> handled{0};
  // A nonBlocking handler runs on the event loop, so no worker thread is added to the count being
  // measured.
  start(nonBlocking([&](ResponseWriter& w, Request&) {
    handled++;
    w.write("ok");
  }));
  // Baseline taken once the server runs, so only threads added by waiting connections count
  // against the limit below.
  int before = processThreads();
  std::vector<std::unique_ptr<RawClient>> idle, slow;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c->readResponse().status, 200);
    idle.push_back(std::move(c));  // keep-alive, waiting for the next request
  }
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    // The head is cut off inside "Host", so these connections wait for the rest of their head.
    c->send("GET / HTTP/1.1\r\nHo");  // a head that arrives byte by byte, slowly
    slow.push_back(std::move(c));
  }
  ASSERT_TRUE(vorna::testing::waitUntilServerReadAll(port_, idle.size() + slow.size()));
  // 400 waiting connections may add fewer than 10 threads, so a thread per connection would fail
  // here.
  EXPECT_LT(processThreads() - before, 10);
  RawClient fresh(port_);
  fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fresh.readResponse().status, 200);
  // 300 idle clients plus the fresh one make 301. The 100 incomplete heads never reached the
  // handler.
  EXPECT_EQ(handled.load(), 301);
}

TEST_F(ServerTest, NewConnectionsGoToTheLoopWithFewest) {
  // Every loop accepts from the one listener; whichever wins, the loops end
  // up with nearly the same number of connections.
  start(nonBlocking([](ResponseWriter& w, Request&) { w.write(std::to_string(detail::EventLoops::current()->index())); }));
  const size_t loops = detail::EventLoops::get().size();
  std::vector<std::unique_ptr<RawClient>> open;
  std::map<std::string, int> perLoop;
  // Twelve connections per loop. Keeping all of them open makes each one count toward its loop's
  // load.
  for (size_t i = 0; i < loops * 12; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c->readResponse();
    ASSERT_EQ(r.status, 200);
    perLoop[r.body]++;
    open.push_back(std::move(c));  // kept open: each still counts
  }
  // Every loop must have served at least one connection.
  ASSERT_EQ(perLoop.size(), loops);
  int lo = INT32_MAX, hi = 0;
  for (const auto& [loop, n] : perLoop) {
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  // The busiest and the idlest loop may differ by at most 3 connections, e.g. counts of 11, 12 and
  // 13 pass.
  EXPECT_LE(hi - lo, 3);
  // The connections still work after being handed between loops.
  for (auto& c : open) {
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c->readResponse().status, 200);
  }
}

TEST_F(ServerTest, ARequestThatFillsTheReadBufferToItsEndKeepsTheConnection) {
  // The next request must be read even when the last one ended exactly where
  // the connection's read buffer ends.
  start([](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 20);
    w.write(std::to_string(body ? body->size() : 0));
  });
  // Requests are sized to end exactly at the small buffer's end and one byte before it, so both
  // edge positions are covered.
  for (size_t total : {detail::EventLoop::kSmallBuffer, detail::EventLoop::kSmallBuffer - 1}) {
    RawClient c(port_);
    // "0000" reserves 4 digits. The head is 51 bytes before and after the zero-padded length goes
    // in, so head plus body comes to exactly `total` whenever bodyLen is at most 9999.
    std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0000\r\n\r\n";
    size_t bodyLen = total - head.size();
    head.replace(head.find("0000"), 4, fmt::format("{:04}", bodyLen));
    c.send(head + std::string(bodyLen, 'b'));
    auto first = c.readResponse();
    ASSERT_EQ(first.status, 200) << total;
    EXPECT_EQ(first.body, std::to_string(bodyLen));
    for (int i = 0; i < 3; ++i) {
      c.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
      auto next = c.readResponse();
      EXPECT_TRUE(next.ok) << total << " request " << i;
      EXPECT_EQ(next.status, 200) << total << " request " << i;
    }
  }
}

TEST_F(ServerTest, SmallBodiesArriveBeforeAWorkerIsTaken) {
  std::atomic<int> handled{0};
  start([&](ResponseWriter& w, Request& r) {
    handled++;
    auto b = r.readAll(1 << 20);
    w.write(b ? *b : "error");
  });
  int before = processThreads();
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    // Only 6 of the 1000 announced body bytes (`{"pass`) are sent, so each request waits for the
    // rest of its body.
    c->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"pass");
    stalled.push_back(std::move(c));
  }
  ASSERT_TRUE(vorna::testing::waitUntilServerReadAll(port_, stalled.size()));
  // With 200 bodies incomplete the handler has not run once, and the thread check below shows no
  // worker is parked on them.
  EXPECT_EQ(handled.load(), 0);  // no worker waits for the rest
  EXPECT_LT(processThreads() - before, 10);
  // The missing 994 bytes complete exactly the first request's 1000, which is then handled alone.
  stalled[0]->send(std::string(994, 'x'));
  auto r = stalled[0]->readResponse();
  EXPECT_EQ(r.body.size(), 1000u);
  EXPECT_EQ(handled.load(), 1);
}

TEST(Server, GracefulShutdownWaitsForActiveRequests) {
  Latch entered, release;
  std::atomic<bool> handlerDone{false};
  Server srv(ServerOptions{.handler = [&](ResponseWriter& w, Request&) {
    entered.open();
    release.wait();
    w.write("finished");
    handlerDone = true;
  }});
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int port = srv.boundPort();
  auto serving = std::async(std::launch::async, [&] { return srv.serve(); });
  // This connection never sends a request; shutdown must close it at once and not wait for it.
  RawClient idle(port);  // an idle keep-alive connection is closed at once
  RawClient busy(port);
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.wait());

  std::atomic<bool> doneAtReturn{false};
  // shutdown() runs on its own thread because it waits for the parked handler, which the test
  // releases later.
  auto stopping = std::async(std::launch::async, [&] {
    auto st = srv.shutdown(Context::background().withTimeout(std::chrono::seconds(20)));
    // Records whether the handler had finished when shutdown() returned; the test checks at the
    // end that it had.
    doneAtReturn = handlerDone.load();
    return st;
  });
  // serve() returns as soon as shutdown closes the listener, while the busy request is still
  // parked.
  auto res = serving.get();  // the listener closed: shutdown has begun
  EXPECT_TRUE(res.error().is(kServerClosedKind));
  EXPECT_TRUE(idle.atEOF());
  // The listener is gone, so a new connection is refused.
  EXPECT_FALSE(RawClient(port).connected());
  release.open();
  auto r = busy.readResponse();
  EXPECT_EQ(r.body, "finished");
  // The answer to a request that finishes during shutdown tells the client the connection will
  // close.
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(stopping.get());
  EXPECT_TRUE(doneAtReturn.load());
}

// A shutdown from another thread while serve() is still starting: serve returns,
// nothing keeps listening, and no loop is left holding the server.
TEST(Server, ShutdownRacingTheStartOfServeStopsEverything) {
  // Fifty rounds, yielding on odd ones, vary how far serve() gets before shutdown() arrives.
  for (int i = 0; i < 50; ++i) {
    auto srv = std::make_unique<Server>(ServerOptions{.handler = [](ResponseWriter& w, Request&) { w.write("x"); }});
    ASSERT_TRUE(srv->listen("127.0.0.1:0"));
    int port = srv->boundPort();
    auto serving = std::async(std::launch::async, [&] { return srv->serve(); });
    if (i % 2) std::this_thread::yield();
    EXPECT_TRUE(srv->shutdown(Context::background().withTimeout(std::chrono::seconds(5))));
    auto res = serving.get();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(kServerClosedKind));
    // The server is destroyed before the port is probed, so no part of it may still be accepting
    // once it is gone.
    srv.reset();
    EXPECT_FALSE(RawClient(port).connected());
  }
}

// A file served from its descriptor. Reads are counted, so a test can tell
// that a body went out by sendFd instead; `shrinkAt`
// cuts the file when the body is first sent from the descriptor.
class DescriptorFile : public File {
 public:
  // Opened read-write so that ftruncate in sendFd can shrink the file.
  DescriptorFile(const std::string& path, std::atomic<int>& reads, int64_t shrinkAt = -1)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)), reads_(reads), shrinkAt_(shrinkAt) {}
  ~DescriptorFile() override { ::close(fd_); }
  // Returns an empty FileInfo; the test passes the size to serveContent itself.
  Result<FileInfo> stat() override { return FileInfo{}; }
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    // Counts every read into memory, which the test uses to tell written bodies from ones sent
    // from the descriptor.
    ++reads_;
    ssize_t k = ::pread(fd_, buf, n, off);
    if (k < 0) return fail(sysError("read"));
    return size_t(k);
  }
  Result<int> sendFd(int64_t, size_t) override {
    // The offset and length are not used. The file is cut only on the first call when shrinkAt is
    // set, then shrinkAt_ is reset to -1 so later sends leave it alone.
    if (shrinkAt_ >= 0 && ::ftruncate(fd_, shrinkAt_) != 0) return fail(sysError("truncate"));
    shrinkAt_ = -1;
    return fd_;
  }
  Result<std::vector<FileInfo>> readDir() override { return fail("not a folder"); }

 private:
  int fd_;
  std::atomic<int>& reads_;
  int64_t shrinkAt_;
};

// Bodies sent from a file's descriptor keep the framing of written ones: the
// whole file or one range, keep-alive afterwards, and a file that shrinks
// under the transfer ends the connection short of its Content-Length.
TEST_F(ServerTest, FileBodiesGoOutFromTheDescriptor) {
  TempDir dir;
  std::string data(4 * 1024 * 1024 + 123, '\0');  // two pieces
  // A pattern that changes with position, and shifts every 4096 bytes, makes a body taken from the
  // wrong offset fail to compare.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + i / 4096) % 26);
  ASSERT_TRUE(writeFile(dir.file("f.bin"), data, 0600));
  std::atomic<int> reads{0};
  std::atomic<int64_t> shrinkTo{-1};
  start([&](ResponseWriter& w, Request& r) {
    // A new file per request picks up shrinkTo as it is at that moment, so the last request can
    // shrink the file.
    DescriptorFile f(dir.file("f.bin"), reads, shrinkTo.load());
    w.header().set("Content-Type", "application/octet-stream");
    serveContent(w, r, "f.bin", WallTime{}, f, int64_t(data.size()));
  });
  RawClient c(port_);
  struct Row {
    std::string range;
    int status;
    size_t from, len;
  } rows[] = {
      {"", 200, 0, data.size()},
      {"bytes=100000-3999999", 206, 100000, 3900000},
      {"bytes=-70000", 206, data.size() - 70000, 70000},
      {"bytes=0-99", 206, 0, 100},  // small: written
  };
  for (const auto& row : rows) {
    // An empty range sends no Range header and gets the whole file with 200.
    // "bytes=100000-3999999" covers 3999999 - 100000 + 1 = 3900000 bytes, and "bytes=-70000" is
    // the last 70000.
    c.send("GET /f HTTP/1.1\r\nHost: x\r\n" + (row.range.empty() ? "" : "Range: " + row.range + "\r\n") + "\r\n");
    auto resp = c.readResponse();
    ASSERT_TRUE(resp.ok) << row.range;
    EXPECT_EQ(resp.status, row.status) << row.range;
    EXPECT_EQ(resp.headers["content-length"], std::to_string(row.len)) << row.range;
    EXPECT_TRUE(resp.body == data.substr(row.from, row.len)) << row.range;
  }
  // Exactly one readAt call is expected: the 100-byte range was written from memory, and the three
  // large bodies went out from the descriptor.
  EXPECT_EQ(reads.load(), 1) << "only the small range was read into memory";

  // 1 << 20 = 1048576 bytes, so the next request's file is cut to 1 MiB when its body is first
  // sent from the descriptor.
  shrinkTo = 1 << 20;
  RawClient cut(port_);
  cut.send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = cut.readUntil("\r\n\r\n");
  // The head still announces the full size, because it was fixed before the file shrank.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size())), std::string::npos) << head;
  std::string body = cut.readToEOF();
  // The connection ends after the 1 MiB that was left, short of the announced length, which tells
  // the client the body is incomplete.
  EXPECT_EQ(body.size(), size_t(1 << 20)) << "the connection ends where the file did";
}

TEST(Server, ShutdownPastItsDeadlineCancelsRunningRequests) {
  Latch entered, cancelled;
  Server srv(ServerOptions{.handler = [&](ResponseWriter&, Request& r) {
    entered.open();
    if (r.ctx.waitFor(std::chrono::seconds(20))) cancelled.open();
  }});
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return srv.serve(); });
  RawClient c(srv.boundPort());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.wait());
  // The context is cancelled before it is passed in, so shutdown's wait is over at once and the
  // running request must be cancelled.
  Context expired = Context::background().withCancel();
  expired.cancel();
  auto st = srv.shutdown(expired);
  ASSERT_FALSE(st);
  // shutdown returns the context's own error, whose text is "context canceled".
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(cancelled.wait());
  // serve() still ends with an error: the server-closed one.
  EXPECT_FALSE(serving.get());
}

TEST(Server, ListenErrorsReadLikeGo) {
  Server a(ServerOptions{.handler = echoPath()});
  ASSERT_TRUE(a.listen("127.0.0.1:0"));
  std::string addr = a.boundAddress();
  Server b(ServerOptions{.handler = echoPath()});
  auto st = b.listen(addr);
  ASSERT_FALSE(st);
  // A second bind to an address that is already taken fails with the system error, worded as the
  // header describes.
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  Server c(ServerOptions{.handler = echoPath()});
  auto st2 = c.listen("nope");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "listen tcp: address nope: missing port in address");
  // Ports beyond 16 bits are refused, never wrapped onto another port.
  for (const char* bad : {"127.0.0.1:70001", ":70000", ":-5", ":99999999999999999999"}) {
    Server x(ServerOptions{.handler = echoPath()});
    auto st3 = x.listen(bad);
    ASSERT_FALSE(st3) << bad << " bound " << x.boundAddress();
    EXPECT_NE(st3.error().message().find("invalid port"), std::string::npos) << st3.error().message();
  }
  Server d(ServerOptions{.handler = echoPath()});
  ASSERT_TRUE(d.listen(":0"));
  // ":0" binds every address, and the bound address is reported as IPv6 "[::]". rfind(prefix, 0)
  // == 0 checks for that prefix.
  EXPECT_EQ(d.boundAddress().rfind("[::]:", 0), 0u) << d.boundAddress();
  Server e(ServerOptions{.handler = echoPath()});
  ASSERT_TRUE(e.listen("[::1]:0")) << "IPv6 loopback";
  EXPECT_EQ(e.boundAddress().rfind("[::1]:", 0), 0u);
}

// ---- TLS ----

// Connects with TLS capped at `maxVersion`; returns the body of GET / or an error text.
std::string tlsGet(int port, int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Security level 0 lets the client offer old protocol versions at all, so the server alone
  // decides to refuse them.
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions at all
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  auto fd = net::dialTCP(fmt::format("127.0.0.1:{}", port), std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr);
  if (!fd) return "dial: " + fd.error().message();
  net::TlsConn conn(*fd, SSL_new(ctx));
  // The SSL object holds its own reference to the context, so the local reference can be dropped
  // here.
  SSL_CTX_free(ctx);
  auto hs = conn.handshake(false, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!hs) return "handshake failed";
  if (!conn.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return "write failed";
  std::string all;
  char buf[4096];
  // Connection: close makes the server end the stream, so reading until the end collects the whole
  // response.
  for (;;) {
    auto n = conn.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  size_t p = all.find("\r\n\r\n");
  // Only the body after the blank line is returned; a response without a head maps to "no
  // response".
  return p == std::string::npos ? "no response" : all.substr(p + 4);
}

TEST(ServerTLS, RefusesTLS11AndServesTLS12) {
  log::ScopedCapture cap;
  vorna::testing::TlsFiles files = vorna::testing::makeSelfSigned();
  Server srv(ServerOptions{.handler = [](ResponseWriter& w, Request& r) { w.write(r.tls ? "secure" : "plain"); },
                           .tlsCertFile = files.cert,
                           .tlsKeyFile = files.key});
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  EXPECT_TRUE(srv.isTLS());
  auto serving = std::async(std::launch::async, [&] { return srv.serve(); });
  // A client capped at TLS 1.1 cannot complete a handshake with a server that requires TLS 1.2 or
  // newer.
  EXPECT_EQ(tlsGet(srv.boundPort(), TLS1_1_VERSION), "handshake failed");
  EXPECT_EQ(tlsGet(srv.boundPort(), TLS1_2_VERSION), "secure");
  EXPECT_EQ(tlsGet(srv.boundPort(), TLS1_3_VERSION), "secure");
  EXPECT_TRUE(srv.shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  EXPECT_FALSE(serving.get());
  // The self-signed certificate and key sit in their own directory, which is removed after the
  // test.
  std::string rm = "rm -rf " + files.dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(ServerTLS, ClientHangingUpDuringALargeAnswerLeavesTheProcessRunning) {
  vorna::testing::TlsFiles files = vorna::testing::makeSelfSigned();
  Latch writeFailed;
  Server srv(ServerOptions{.handler =
                               [&](ResponseWriter& w, Request&) {
                                 // 1000 writes of 64 KiB, about 62.5 MiB, is more than the client
                                 // takes before it hangs up.
                                 std::string chunk(64 * 1024, 'x');
                                 for (int i = 0; i < 1000; ++i)
                                   if (!w.write(chunk)) {
                                     writeFailed.open();
                                     return;
                                   }
                               },
                           .tlsCertFile = files.cert,
                           .tlsKeyFile = files.key});
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return srv.serve(); });
  {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    auto fd = net::dialTCP(fmt::format("127.0.0.1:{}", srv.boundPort()), std::nullopt, nullptr);
    ASSERT_TRUE(fd);
    net::TlsConn conn(*fd, SSL_new(ctx));
    SSL_CTX_free(ctx);
    ASSERT_TRUE(conn.handshake(false, std::nullopt));
    ASSERT_TRUE(conn.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[1024];
    // One read shows the answer has started. Leaving the block closes the connection mid-answer.
    ASSERT_TRUE(conn.read(buf, sizeof buf));
  }  // hang up mid-answer
  // The handler sees a failed write instead of the process ending; reaching the shutdown below
  // shows the process kept running.
  EXPECT_TRUE(writeFailed.wait());
  EXPECT_TRUE(srv.shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  serving.wait();
  std::string rm = "rm -rf " + files.dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(ServerTLS, MissingCertificateIsAnError) {
  Server srv(ServerOptions{.handler = echoPath(), .tlsCertFile = "/nonexistent/cert.pem", .tlsKeyFile = "/nonexistent/key.pem"});
  auto st = srv.listen("127.0.0.1:0");
  ASSERT_FALSE(st);
  // The error must name the certificate path it could not load.
  EXPECT_NE(st.error().message().find("/nonexistent/cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace vorna::http
