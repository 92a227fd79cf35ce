/*
 * Tests the reverse proxy end to end: each test starts real backend servers on loopback TCP or
 * unix sockets, points a proxy at them, and drives it either through a front server with a raw
 * client or by calling serve() directly with a response recorder. Tests built on ProxyModes run
 * twice, once with the proxy on the event loop and once on a worker thread, so both the
 * asynchronous and the blocking exchange are covered. Most tests give the proxy its own
 * UpstreamTransport with the environment proxy turned off, so pool counts belong to that test
 * alone and the machine's proxy settings cannot reroute traffic. Backends often hijack the
 * connection to write raw, broken or oversized HTTP that a normal handler could not produce.
 */
#include "http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "http/server.h"
#include "testing/raw_client.h"
#include "testing/tls_files.h"
#include "testing/response_recorder.h"

namespace vorna::http {
namespace {

using vorna::testing::Latch;
using vorna::testing::RawClient;

// A loopback server running a handler until the test ends.
class Running {
 public:
  // Port 0 lets the kernel pick a free port, read back later through boundPort(); a failed listen
  // is only an EXPECT, so the constructor still goes on to start serve() on its own async thread.
  explicit Running(Handler h, bool unixSocket = false, std::string path = {}) {
    srv_ = std::make_unique<Server>(ServerOptions{.handler = std::move(h)});
    if (unixSocket) {
      EXPECT_TRUE(srv_->listenUnix(path));
    } else {
      EXPECT_TRUE(srv_->listen("127.0.0.1:0"));
    }
    done_ = std::async(std::launch::async, [this] { return srv_->serve(); });
  }
  // Shuts down with a 10-second deadline, then waits for serve() to return, so the server lives
  // exactly as long as the object; a front declared after its backend is destroyed first.
  ~Running() {
    (void)srv_->shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
    done_.wait();
  }
  int port() const { return srv_->boundPort(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

 private:
  std::unique_ptr<Server> srv_;
  // Holds serve()'s Status; waiting on it in the destructor joins the serving thread.
  std::future<Status> done_;
};

// The string must parse, since the result is dereferenced as is; the tests only pass well-formed
// URLs.
URL parseURL(const std::string& s) { return *URL::parse(s); }

// Front-server tests run twice: the proxy on the event loop (asynchronous
// exchange) and on a worker thread (blocking exchange).
class ProxyModes : public ::testing::TestWithParam<bool> {
 protected:
  // true wraps the handler in nonBlocking(), so serve() starts the exchange on the event loop and
  // returns at once; false leaves the blocking handler, which runs the whole exchange on a worker
  // thread.
  Handler front(const ReverseProxy& p) const { return GetParam() ? nonBlocking(p.handler()) : p.handler(); }
};
// The parameter becomes the OnLoop or OnWorker suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(ReverseProxy, ProxyModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("OnLoop") : std::string("OnWorker"); });

// Reports what the backend received.
Handler inspector() {
  // The body is read first, up to 1 MiB, so a read failure shows up in the body line instead of
  // being lost; each field is one key=value line that fields() parses back.
  return [](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 20);
    std::string out;
    out += "method=" + r.method + "\n";
    out += "uri=" + r.requestURI + "\n";
    out += "host=" + r.host + "\n";
    out += "xff=" + r.header.get("X-Forwarded-For") + "\n";
    out += "ua=" + std::string(r.header.has("User-Agent") ? "yes" : "no") + "\n";
    // Concatenates three values that the proxy must strip; an empty result means all three were
    // removed.
    out += "hop=" + r.header.get("X-Hop") + r.header.get("Keep-Alive") + r.header.get("Proxy-Authorization") + "\n";
    out += "kept=" + r.header.get("X-Kept") + "\n";
    out += "body=" + (body ? *body : "ERR " + body.error().message()) + "\n";
    out += "peer=" + r.remoteAddr + "\n";
    // Connection names X-Secret, which makes X-Secret hop-by-hop for this answer, so the proxy
    // must drop it along with Keep-Alive while X-Visible and both Set-Cookie fields pass.
    w.header().set("Connection", "X-Secret");
    w.header().set("X-Secret", "1");
    w.header().set("Keep-Alive", "timeout=5");
    w.header().set("X-Visible", "yes");
    w.header().add("Set-Cookie", "a=1");
    w.header().add("Set-Cookie", "b=2");
    // 201 instead of the default 200 proves the backend's status is passed on.
    w.writeHeader(201);
    w.write(out);
  };
}

// Splits at the first '=', so a value that itself holds '=' stays whole; lines without '=' (such
// as the empty one after the last newline) are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> fields(const std::string& body) {
  std::map<std::string, std::string> m;
  for (const auto& line : split(body, "\n")) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

TEST_P(ProxyModes, ForwardsRequestAndResponseWithoutHopHeaders) {
  Running backend(inspector());
  // A transport of its own makes idleCount() at the end count only this test's connection.
  auto transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  // The target path /base is joined in front of each request path, so /x%2Fy/z becomes
  // /base/x%2Fy/z with the escaped slash kept as sent.
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url() + "/base"));
  p.transport = transport;
  Running front(this->front(p));

  RawClient c(front.port());
  // Connection names X-Hop, so X-Hop is removed along with Keep-Alive and Proxy-Authorization; the
  // chunked body of 3 and 2 bytes must reach the backend as abcde.
  c.send("POST /x%2Fy/z?q=1 HTTP/1.1\r\nHost: public.example\r\nConnection: keep-alive, X-Hop\r\nX-Hop: gone\r\n"
         "Keep-Alive: 5\r\nProxy-Authorization: secret\r\nX-Kept: here\r\nX-Forwarded-For: 10.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 201);
  auto f = fields(r.body);
  EXPECT_EQ(f["method"], "POST");
  EXPECT_EQ(f["uri"], "/base/x%2Fy/z?q=1");
  // The director of newSingleHostReverseProxy leaves the Host alone, so the backend sees the
  // client's public.example.
  EXPECT_EQ(f["host"], "public.example");
  // The client's existing value with the front's socket peer appended after a comma.
  EXPECT_EQ(f["xff"], "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(f["ua"], "no");
  EXPECT_EQ(f["hop"], "");
  EXPECT_EQ(f["kept"], "here");
  EXPECT_EQ(f["body"], "abcde");
  EXPECT_FALSE(r.headers.count("x-secret"));
  EXPECT_FALSE(r.headers.count("keep-alive"));
  EXPECT_EQ(r.headers["x-visible"], "yes");

  // The next request reuses the pooled connection to the backend.
  c.send("GET /again HTTP/1.1\r\nHost: public.example\r\n\r\n");
  auto r2 = c.readResponse();
  auto f2 = fields(r2.body);
  EXPECT_EQ(f2["uri"], "/base/again");
  // remoteAddr includes the front's local port toward the backend, so an equal peer means the same
  // upstream connection served both requests.
  EXPECT_EQ(f2["peer"], f["peer"]);
  // After the second answer the one reused connection is back in the pool.
  EXPECT_EQ(transport->idleCount(), 1u);
}

TEST_P(ProxyModes, ConnectionListNamingManyFieldsRemovesOnlyThoseListed) {
  Running backend(inspector());
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));

  // Empty elements, odd case, repeats, hop-by-hop names and hundreds of names
  // of fields that are not there: only X-Hop goes.
  std::string list = " , x-hop,X-HOP ,\tkeep-alive,, close";
  // 500 names of fields the request does not carry; removing them must neither fail the request
  // nor touch X-Kept.
  for (int i = 0; i < 500; ++i) list += ", X-Absent-" + std::to_string(i);
  RawClient c(front.port());
  c.send("GET /x HTTP/1.1\r\nHost: a.example\r\nConnection: " + list +
         "\r\nX-Hop: gone\r\nX-Kept: here\r\nContent-Length: 0\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 201);
  auto f = fields(r.body);
  EXPECT_EQ(f["hop"], "");
  EXPECT_EQ(f["kept"], "here");
}

// Calls serve() directly on the test thread with a recorder, which runs the blocking exchange.
TEST(ReverseProxy, KeepsEveryValueOfRepeatedHeaders) {
  Running backend(inspector());
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/", {{"Host", "h"}});
  // Gives the request a socket peer, the address X-Forwarded-For is built from.
  r.remoteAddr = "127.0.0.1:5555";
  p.serve(w, r);
  EXPECT_EQ(w.code, 201);
  // Both Set-Cookie values must arrive as separate fields in their order, not folded into one.
  EXPECT_EQ(w.result().values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_P(ProxyModes, StreamsEventsAsTheyAreWritten) {
  // The latch holds the backend after the first event; if the proxy waited for the whole body,
  // "data: one" could not reach the client before release.open() and the first readUntil would not
  // return.
  Latch release;
  Running backend([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: one\n\n");
    w.flush();
    release.wait();
    w.write("data: two\n\n");
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  RawClient c(front.port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("data: one\n\n"), "");  // before the backend finishes
  release.open();
  EXPECT_NE(c.readUntil("data: two\n\n"), "");
  // readUntil returns what is read up to and including the marker: the CRLF closing the chunk with
  // the second event, then the zero-length last chunk, so the answer ends cleanly with nothing
  // extra.
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "\r\n0\r\n\r\n");
}

TEST(ReverseProxy, ResponseHookCanReplaceTheBody) {
  Running backend([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html");
    w.write("<html><head></head><body>app</body></html>");
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  // readBody keeps the body as the one to send unless replaced; replaceBody then sets
  // Content-Length to the new size, which the test checks against the body the client got.
  p.modifyResponse = [](ProxyResponse& res) -> Status {
    auto body = res.readBody(8 << 20);
    if (!body) return fail(body.error());
    res.replaceBody(replaceAll(*body, "<head>", "<head><script>x()</script>"));
    res.header.set("X-Rewritten", "1");
    return {};
  };
  // Blocking handler on purpose: the hook reads the body, which is allowed only when the exchange
  // runs off the event loop.
  Running front(p.handler());
  RawClient c(front.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.body, "<html><head><script>x()</script></head><body>app</body></html>");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(r.headers["x-rewritten"], "1");
}

TEST(ReverseProxy, HookErrorsAndUnreachableBackendsGoToTheErrorHandler) {
  int closedPort;
  {
    Running gone([](ResponseWriter&, Request&) {});
    closedPort = gone.port();
  }
  ReverseProxy p = newSingleHostReverseProxy(parseURL(fmt::format("http://127.0.0.1:{}", closedPort)));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  std::string seen;
  p.errorHandler = [&](ResponseWriter& w, Request&, const Error& e) {
    seen = e.message();
    error(w, "bad gateway", 502);
  };
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/");
  p.serve(w, r);
  EXPECT_EQ(w.code, 502);
  // The dial error's message reaches the errorHandler unchanged.
  EXPECT_NE(seen.find("connection refused"), std::string::npos) << seen;

  Running backend([](ResponseWriter& w2, Request&) { w2.write("fine"); });
  ReverseProxy q = newSingleHostReverseProxy(parseURL(backend.url()));
  // q has no errorHandler, so the default one logs the hook's error and answers 502.
  q.transport = p.transport;
  q.modifyResponse = [](ProxyResponse&) -> Status { return fail("hook refused"); };
  // Captures the log so the default errorHandler's line can be checked.
  log::ScopedCapture cap;
  vorna::testing::ResponseRecorder w3;
  auto r3 = vorna::testing::makeRequest("GET", "/");
  q.serve(w3, r3);
  EXPECT_EQ(w3.code, 502);
  EXPECT_TRUE(cap.contains("http: proxy error: hook refused"));
}

TEST(ReverseProxy, BackendFailingMidBodyAbortsTheClientAnswer) {
  Running backend([](ResponseWriter& w, Request&) {
    // The raw head announces 100 bytes but only the 9 bytes of "only part" follow before the
    // backend closes.
    auto h = w.hijack();
    ASSERT_TRUE(h);
    (void)h->conn->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  log::ScopedCapture cap;
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/");
  p.serve(w, r);
  // The proxy aborts the recorder's answer instead of finishing it, so the client can tell the
  // body is incomplete; the 9 bytes that came still got through.
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body, "only part");
  EXPECT_TRUE(cap.contains("ReverseProxy read error during body copy"));
}

TEST_P(ProxyModes, UpgradesBecomeATunnel) {
  // The backend answers 101 only if Upgrade and Connection reach it, so the proxy must keep these
  // two hop-by-hop fields when the client asks for an upgrade.
  Running backend([](ResponseWriter& w, Request& r) {
    if (!equalFold(r.header.get("Upgrade"), "websocket") || !equalFold(r.header.get("Connection"), "Upgrade")) {
      error(w, "no upgrade", 400);
      return;
    }
    auto h = w.hijack();
    ASSERT_TRUE(h);
    (void)h->conn->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhello:");
    std::string got = h->buffered;
    char buf[64];
    while (got.find('!') == std::string::npos) {
      auto n = h->conn->read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
    (void)h->conn->write("echo " + got);
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  RawClient c(front.port());
  // ping follows the head at once, before any 101; the proxy must carry it to the backend as
  // tunnel data.
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nping");
  auto r = c.readResponse(true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.headers["upgrade"], "websocket");
  EXPECT_EQ(c.readN(6), "hello:");
  c.send("!");
  // The backend closes after its echo, and that close must reach the client as end of stream
  // through the tunnel.
  EXPECT_EQ(c.readToEOF(), "echo ping!");
}

TEST_P(ProxyModes, ClientGoingAwayCancelsTheUpstreamExchange) {
  log::ScopedCapture quiet;
  Latch entered, backendSawCancel;
  // entered tells the test the request reached the backend; backendSawCancel opens when waitFor
  // returns true within 20 seconds, which the test expects once the proxy gives up the upstream
  // exchange.
  Running backend([&](ResponseWriter&, Request& r) {
    entered.open();
    if (r.ctx.waitFor(std::chrono::seconds(20))) backendSawCancel.open();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  {
    RawClient c(front.port());
    c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(entered.wait());
  }
  EXPECT_TRUE(backendSawCancel.wait());
}

TEST_P(ProxyModes, BackendSilentAfterTheRequestTimesOutAwaitingTheHead) {
  log::ScopedCapture quiet;
  Latch backendSawCancel;
  Running backend([&](ResponseWriter&, Request& r) {
    if (r.ctx.waitFor(std::chrono::seconds(20))) backendSawCancel.open();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(
      UpstreamOptions{.useEnvironmentProxy = false, .responseHeaderTimeout = std::chrono::milliseconds(150)});
  std::string seen;
  // The errorHandler may run on the loop or a worker thread while the test thread reads seen,
  // hence the lock.
  std::mutex mu;
  p.errorHandler = [&](ResponseWriter& w, Request&, const Error& e) {
    {
      std::lock_guard lk(mu);
      seen = e.message();
    }
    error(w, "bad gateway", 502);
  };
  Running front(this->front(p));
  RawClient c(front.port());
  c.send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_NE(r.statusLine.find("502"), std::string::npos) << r.statusLine;
  {
    std::lock_guard lk(mu);
    EXPECT_NE(seen.find("timeout awaiting response headers"), std::string::npos) << seen;
  }
  // The backend's connection is closed, not kept for another request.
  EXPECT_TRUE(backendSawCancel.wait());
  // A connection whose answer timed out is not returned to the pool.
  EXPECT_EQ(p.transport->idleCount(), 0u);
}

// Callers of one socket with different limits each keep their own: the
// first one's options never stand in for a later one's head time limit.
TEST(ReverseProxy, SharedTransportsDifferByEveryOption) {
  // The socket is never created; sharedFor() only makes or finds a transport and dials nothing.
  const std::string sock = "/tmp/vorna-shared-for.invalid.sock";
  UpstreamOptions plain{.unixSocket = sock, .useEnvironmentProxy = false};
  UpstreamOptions bounded = plain;
  bounded.responseHeaderTimeout = std::chrono::milliseconds(30'000);
  auto a = UpstreamTransport::sharedFor(plain);
  auto b = UpstreamTransport::sharedFor(bounded);
  // Option sets differing only in responseHeaderTimeout get distinct transports, and asking again
  // with equal options returns the same instance.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, UpstreamTransport::sharedFor(plain));
  EXPECT_EQ(b, UpstreamTransport::sharedFor(bounded));
  EXPECT_EQ(a->options().responseHeaderTimeout.count(), 0);
  EXPECT_EQ(b->options().responseHeaderTimeout, std::chrono::milliseconds(30'000));
}

TEST(ReverseProxy, UnixSocketBackend) {
  char tmpl[] = "/tmp/vorna-uds-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place and returns it, giving a fresh folder for the
  // socket.
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/backend.sock";
  {
    // The backend writes back the path and Host it got; the URL host unix only satisfies the
    // director, since the transport sends every connection to the socket.
    Running backend([](ResponseWriter& w, Request& r) { w.write("unix " + r.url.path + " " + r.host); }, true, path);
    // A bare ReverseProxy has no director of its own, so this one sets scheme and host; the path
    // stays the client's.
    ReverseProxy p;
    p.transport = UpstreamTransport::sharedFor(UpstreamOptions{.unixSocket = path});
    p.director = [](ProxyRequest& out) {
      out.url.scheme = "http";
      out.url.host = "unix";
    };
    for (int i = 0; i < 2; ++i) {
      vorna::testing::ResponseRecorder w;
      auto r = vorna::testing::makeRequest("GET", "/docker/info", {{"Host", "admin.local"}});
      p.serve(w, r);
      EXPECT_EQ(w.body, "unix /docker/info admin.local");
    }
    // Two requests one after the other share one pooled connection.
    EXPECT_EQ(p.transport->idleCount(), 1u);
    // Closed before the backend and its folder are removed at the end of the block.
    p.transport->closeIdle();
  }
  std::string rm = "rm -rf " + dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

// A socket path in a folder someone else controls: a link in the socket's
// place is refused at each new connection, whatever it points at.
TEST(ReverseProxy, UnixSocketWithoutLinksIsCheckedAtEachDial) {
  char tmpl[] = "/tmp/vorna-uds-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string real = dir + "/real.sock", path = dir + "/app.sock";
  {
    Running backend([](ResponseWriter& w, Request&) { w.write("reached"); }, true, real);
    ReverseProxy p;
    // Connections go to app.sock; the backend really listens on real.sock.
    p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.unixSocket = path, .unixSocketNoLinks = true});
    p.director = [](ProxyRequest& out) {
      out.url.scheme = "http";
      out.url.host = "unix";
    };
    auto get = [&] {
      vorna::testing::ResponseRecorder w;
      auto r = vorna::testing::makeRequest("GET", "/", {});
      p.serve(w, r);
      return std::pair(w.status(), w.body);
    };
    // A link to a working socket is still refused.
    ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
    EXPECT_EQ(get().first, 502) << "a link";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(get().first, 502) << "nothing there";
    // A folder in the socket's place fails the dial as well.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(get().first, 502) << "a folder";
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // Moving the real socket to the path makes it the socket itself, which is accepted.
    ASSERT_EQ(::rename(real.c_str(), path.c_str()), 0);
    EXPECT_EQ(get(), std::pair(200, std::string("reached"))) << "the socket itself";
    // Once pooled connections are gone, the next dial checks again.
    ASSERT_EQ(::rename(path.c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
    p.transport->closeIdle();
    EXPECT_EQ(get().first, 502) << "swapped for a link";
  }
  std::string rm = "rm -rf " + dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(ReverseProxy, EnvironmentProxyForRemoteTargetsButNeverLoopback) {
  Running viaProxy([](ResponseWriter& w, Request& r) {
    w.write("proxy saw " + r.requestURI + " host=" + r.host + " auth=" + r.header.get("Proxy-Authorization"));
  });
  Running direct([](ResponseWriter& w, Request&) { w.write("direct"); });
  // The transport reads the environment once, when it is made.
  std::map<std::string, std::optional<std::string>> saved;
  // Both spellings are saved and unset, so only the HTTP_PROXY set below is seen when the
  // transport is made; they are restored right after, since the transport reads them only then.
  for (const char* k : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(k);
    saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(k);
  }
  // The proxy URL carries a user and password, from which the Proxy-Authorization the proxy server
  // receives is built.
  setenv("HTTP_PROXY", fmt::format("http://user:pw@127.0.0.1:{}", viaProxy.port()).c_str(), 1);
  auto transport = std::make_shared<UpstreamTransport>();
  for (const auto& [k, v] : saved) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }

  // A .invalid host cannot resolve, so the answer can only come from the proxy server.
  ReverseProxy remote = newSingleHostReverseProxy(parseURL("http://backend.invalid:8080"));
  remote.transport = transport;
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/p?q=1", {{"Host", "public.example"}});
  remote.serve(w, r);
  // Through an HTTP proxy the request target is the absolute URL, and the proxy server sees the
  // target's host and port as its host.
  EXPECT_EQ(w.body, "proxy saw http://backend.invalid:8080/p?q=1 host=backend.invalid:8080 auth=Basic dXNlcjpwdw==");

  // A loopback target on the same transport goes direct although HTTP_PROXY was set when it was
  // made.
  ReverseProxy local = newSingleHostReverseProxy(parseURL(direct.url()));
  local.transport = transport;
  vorna::testing::ResponseRecorder w2;
  auto r2 = vorna::testing::makeRequest("GET", "/");
  local.serve(w2, r2);
  EXPECT_EQ(w2.body, "direct");
}

TEST(ReverseProxy, TLSBackendsAreVerifiedUnlessTold) {
  // A self-signed certificate and key written to a temporary folder, removed at the end.
  vorna::testing::TlsFiles files = vorna::testing::makeSelfSigned();
  Server backend(ServerOptions{.handler = [](ResponseWriter& w, Request& r) { w.write(r.tls ? "tls" : "plain"); },
                               .tlsCertFile = files.cert,
                               .tlsKeyFile = files.key});
  ASSERT_TRUE(backend.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return backend.serve(); });
  URL target = parseURL(fmt::format("https://127.0.0.1:{}", backend.boundPort()));

  // Verification is on by default, so the self-signed certificate fails the handshake and the
  // error mentions the certificate.
  ReverseProxy verified = newSingleHostReverseProxy(target);
  verified.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  std::string seen;
  verified.errorHandler = [&](ResponseWriter& w, Request&, const Error& e) {
    seen = e.message();
    w.writeHeader(502);
  };
  log::ScopedCapture quiet;
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/");
  verified.serve(w, r);
  EXPECT_EQ(w.code, 502);
  EXPECT_NE(seen.find("certificate"), std::string::npos) << seen;

  ReverseProxy skip = newSingleHostReverseProxy(target);
  // With verification skipped the handshake succeeds; two requests leave one pooled TLS
  // connection.
  skip.transport = std::make_shared<UpstreamTransport>(
      UpstreamOptions{.insecureSkipVerify = true, .useEnvironmentProxy = false});
  for (int i = 0; i < 2; ++i) {
    vorna::testing::ResponseRecorder w2;
    auto r2 = vorna::testing::makeRequest("GET", "/");
    skip.serve(w2, r2);
    EXPECT_EQ(w2.body, "tls");
  }
  EXPECT_EQ(skip.transport->idleCount(), 1u);
  skip.transport->closeIdle();
  // The backend is a plain Server rather than Running, so the test shuts it down and waits for
  // serve() itself.
  EXPECT_TRUE(backend.shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  serving.wait();
  std::string rm = "rm -rf " + files.dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST_P(ProxyModes, BackendFailingMidBodyCutsTheClientConnection) {
  Running backend([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    ASSERT_TRUE(h);
    (void)h->conn->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  log::ScopedCapture quiet;
  Running front(this->front(p));
  RawClient c(front.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.readUntil("\r\n\r\n");
  // The head with the backend's Content-Length was already passed on before the body failed, so
  // the proxy can only show the failure by ending the connection.
  EXPECT_NE(head.find("Content-Length: 100000"), std::string::npos) << head;
  std::string rest = c.readToEOF();
  // Exactly the 5000 bytes that came, then end of stream.
  EXPECT_EQ(rest.size(), 5000u);  // the connection ends short of the announced length
}

// Backends that cut their answers, many at once: the process stays up and
// every client sees its answer cut (run under the sanitizers in CI).
TEST_P(ProxyModes, ManyCutAnswersAtOnce) {
  Running backend([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    if (!h) return;
    (void)h->conn->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    // A reset rather than a clean close.
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  log::ScopedCapture quiet;
  Running front(this->front(p));
  std::atomic<int> cut{0};
  std::vector<std::thread> clients;
  // 16 threads each make 200 / 16 + 1 = 13 requests, 208 in all.
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 200 / 16 + 1; ++i) {
        RawClient c(front.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string all = c.readToEOF();
        size_t p2 = all.find("\r\n\r\n");
        // Counts an answer only when it has a head and fewer than 100000 body bytes after it, so
        // every one of the 208 must arrive with its head and then be cut.
        if (p2 != std::string::npos && all.size() - p2 - 4 < 100000) cut++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(cut.load(), 16 * (200 / 16 + 1));
  // The front still answers after the burst.
  RawClient after(front.port());
  after.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(after.readUntil("\r\n\r\n"), "");  // still serving
}

TEST_P(ProxyModes, HugeAnswerHeadsAreRefusedQuickly) {
  Running backend([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    if (!h) return;
    std::string head = "HTTP/1.1 200 OK\r\n";
    // 20000 fields of 9 to 12 bytes each go far beyond the 64 KiB default head limit and the
    // 256-field limit.
    for (int i = 0; i < 20000; ++i) head += fmt::format("X-{}: v\r\n", i);
    (void)h->conn->write(head + "Content-Length: 0\r\n\r\n");
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  log::ScopedCapture cap;
  Running front(this->front(p));
  auto start = std::chrono::steady_clock::now();
  RawClient c(front.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(cap.contains("response head too large"));
  // Under 2 seconds: the head is refused when a limit is crossed, not after reading it all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Many small fields are refused by count before the size limit.
  Running fields([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    if (!h) return;
    std::string head = "HTTP/1.1 200 OK\r\n";
    // 300 fields of 6 bytes make about 1800 bytes, well under the byte limit but over 256 fields.
    for (int i = 0; i < 300; ++i) head += "A: b\r\n";
    (void)h->conn->write(head + "Content-Length: 0\r\n\r\n");
    h->conn->close();
  });
  ReverseProxy q = newSingleHostReverseProxy(parseURL(fields.url()));
  q.transport = p.transport;
  Running front2(this->front(q));
  RawClient d(front2.port());
  d.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(d.readResponse().status, 502);
}

TEST_P(ProxyModes, ExpectContinueAndBodiesFlowThrough) {
  Running backend(inspector());
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  RawClient c(front.port());
  // With Expect: 100-continue the client waits for 100 Continue before it sends the body; the
  // interim answer must reach it, then the body must reach the backend.
  c.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.readResponse();
  EXPECT_EQ(fields(r.body)["body"], "hello");

  // Large bodies stream both ways, with back-pressure on each side.
  Running counter([](ResponseWriter& w, Request& r) {
    size_t n = 0;
    char buf[65536];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k || *k == 0) break;
      n += *k;
    }
    std::string out(n, 'r');
    w.write(out);
  });
  ReverseProxy q = newSingleHostReverseProxy(parseURL(counter.url()));
  q.transport = p.transport;
  Running front2(this->front(q));
  RawClient d(front2.port());
  std::string big(3 << 20, 'b');
  d.send(fmt::format("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", big.size()));
  d.send(big);
  auto r2 = d.readResponse();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body.size(), big.size());
  // A chunked 4-byte body on the same connection after the large exchange must come back as four
  // r.
  d.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  EXPECT_EQ(d.readResponse().body, "rrrr");
}

// Bytes that differ from their neighbours, so a lost, doubled or moved
// piece shows.
std::string patterned(size_t n, unsigned seed) {
  // Deterministic for a seed: the seed is scrambled into the start state, then each byte takes the
  // top eight bits of a multiply-and-add step.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

// Large bodies go both ways over one keep-alive connection and arrive whole;
// the requests after them are read from the right place.
TEST_P(ProxyModes, LargeBodiesBothWaysArriveWhole) {
  Running echo([](ResponseWriter& w, Request& r) {
    auto body = r.readAll(64 << 20);
    if (!body) return w.writeHeader(500);
    w.header().set("Content-Length", std::to_string(body->size()));
    w.write(*body);
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(echo.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  RawClient c(front.port());
  struct Case {
    size_t size;
    bool expectContinue;
  } cases[] = {{(9 << 20) + 123, false}, {3, false}, {(2 << 20) + 1, true}, {140000, false}, {65535, false}};
  for (const auto& k : cases) {
    std::string big = patterned(k.size, unsigned(k.size));
    std::string head = fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n", big.size(),
                                   k.expectContinue ? "Expect: 100-continue\r\n" : "");
    c.send(head);
    if (k.expectContinue) {
      ASSERT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Sending on its own thread lets the test read the answer while the body still goes out, so
    // neither side waits on the other once socket buffers fill.
    std::thread sender([&] { c.send(big); });
    auto r = c.readResponse();
    sender.join();
    EXPECT_EQ(r.status, 200) << k.size;
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big) << k.size;
  }
}

// A backend that reads slowly gets every byte; a client that reads slowly
// gets the whole answer.
TEST_P(ProxyModes, SlowReadersOnEitherSideGetEveryByte) {
  // 4 MiB go up and 3 MiB come down, each a distinct pattern.
  const std::string up = patterned(4 << 20, 7), down = patterned(3 << 20, 8);
  Running backend([&](ResponseWriter& w, Request& r) {
    std::string got;
    char buf[16384];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k || *k == 0) break;
      got.append(buf, *k);
      // A 200 µs pause per 16 KiB piece makes the backend read slower than the client sends, so
      // the proxy must hold the client back instead of dropping or piling up bytes.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    w.header().set("Content-Length", std::to_string(down.size()));
    // Reports in the head whether every uploaded byte arrived in order, or how many arrived.
    w.header().set("X-Up-Intact", got == up ? "yes" : fmt::format("no ({} bytes)", got.size()));
    w.write(down);
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  RawClient c(front.port());
  c.send(fmt::format("PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", up.size()));
  std::thread sender([&] { c.send(up); });
  std::string head = c.readUntil("\r\n\r\n");
  sender.join();
  EXPECT_NE(head.find("X-Up-Intact: yes"), std::string::npos) << head;
  std::string body;
  while (body.size() < down.size()) {
    // At most 32 KiB per read with pauses makes the client the slow reader of the 3 MiB answer.
    std::string piece = c.readN(std::min<size_t>(32768, down.size() - body.size()));
    if (piece.empty()) break;
    body += piece;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(body == down) << body.size();
}

// A client that hangs up in the middle of its body ends the backend's
// exchange with a failed read, and the proxy goes on serving.
TEST_P(ProxyModes, ClientHangingUpMidBodyFailsTheBackendRead) {
  log::ScopedCapture quiet;
  // Stays -1 until the backend's read loop ends.
  std::atomic<int64_t> got{-1};
  std::atomic<bool> failed{false};
  Latch ended;
  Running backend([&](ResponseWriter& w, Request& r) {
    if (r.method == "GET") return (void)w.write("alive");
    int64_t n = 0;
    char buf[65536];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k) {
        failed = true;
        break;
      }
      if (*k == 0) break;
      n += int64_t(*k);
    }
    got = n;
    ended.open();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  {
    RawClient c(front.port());
    // Announces 8 MiB, sends 1 MiB, and the client is destroyed at the end of the block, closing
    // the connection mid-body.
    c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n");
    c.send(patterned(1 << 20, 3));
  }
  ASSERT_TRUE(ended.wait());
  EXPECT_TRUE(failed.load());
  // The backend got fewer bytes than announced before its read failed.
  EXPECT_LT(got.load(), 8388608);
  RawClient after(front.port());
  after.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.readResponse().body, "alive");
}

// A backend that hangs up in the middle of the request body: the client
// gets an answer (the backend's early one, or 502) instead of waiting, and
// the proxy goes on serving.
TEST_P(ProxyModes, BackendHangingUpMidBodyAnswersTheClient) {
  log::ScopedCapture quiet;
  Running backend([](ResponseWriter& w, Request& r) {
    if (r.method == "GET") return (void)w.write("alive");
    auto h = w.hijack();
    if (!h) return;
    // Counts bytes already buffered past the head plus those read, stops after 300000 of the 16
    // MiB, then answers 413 and closes while the client still sends.
    size_t seen = h->buffered.size();
    char buf[65536];
    while (seen < 300000) {
      auto k = h->conn->read(buf, sizeof buf);
      if (!k || *k == 0) break;
      seen += *k;
    }
    (void)h->conn->write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(this->front(p));
  for (int i = 0; i < 3; ++i) {
    RawClient c(front.port());
    std::string big = patterned(16 << 20, unsigned(i));
    c.send(fmt::format("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", big.size()));
    std::thread sender([&] { c.send(big); });
    auto start = std::chrono::steady_clock::now();
    auto r = c.readResponse();
    // A reset may take the answer with it; a hang would show as the read's
    // own 20-second time-out.
    EXPECT_TRUE(r.status == 413 || r.status == 502 || r.status == 0) << r.status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ::shutdown(c.fd(), SHUT_RDWR);  // the sender stops if the proxy still reads
    sender.join();
  }
  RawClient after(front.port());
  after.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.readResponse().body, "alive");
}

TEST(ReverseProxy, LargeHTMLPagesPassUntouchedWhenAHookBuffersAtMostALimit) {
  // 300013 bytes, far over the 65536 the hook is willing to buffer.
  std::string page = "<html>" + std::string(300000, 'p') + "</html>";
  Running backend([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html");
    w.write(page.substr(0, 100000));
    w.flush();  // chunked, length unknown in advance
    w.write(page.substr(100000));
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  bool sawPage = true;
  p.modifyResponse = [&](ProxyResponse& res) -> Status {
    // Over the limit bufferBody returns nullopt and puts back what it read, so sawPage ends false.
    sawPage = res.bufferBody(65536).has_value();
    return {};
  };
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/");
  p.serve(w, r);
  EXPECT_FALSE(sawPage);
  EXPECT_EQ(w.code, 200);
  // The client still gets the page byte for byte and the answer is not aborted.
  EXPECT_EQ(w.body, page);
  EXPECT_FALSE(w.aborted);

  // A small page is handed to the hook and still sent whole.
  std::string small = "<html>tiny</html>";
  Running backend2([&](ResponseWriter& w2, Request&) { w2.write(small); });
  ReverseProxy q = newSingleHostReverseProxy(parseURL(backend2.url()));
  q.transport = p.transport;
  std::string got;
  q.modifyResponse = [&](ProxyResponse& res) -> Status {
    // A page within the limit is handed to the hook and also sent unchanged.
    got = res.bufferBody(65536).value_or("none");
    return {};
  };
  vorna::testing::ResponseRecorder w2;
  auto r2 = vorna::testing::makeRequest("GET", "/");
  q.serve(w2, r2);
  EXPECT_EQ(got, small);
  EXPECT_EQ(w2.body, small);
}

TEST(ReverseProxy, SingleJoiningSlash) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {{"/a/", "/b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"", "", "/"}};
  for (const auto& c : cases) EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
}

}  // namespace
}  // namespace vorna::http
