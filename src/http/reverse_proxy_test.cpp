#include "http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <optional>

#include "base/log.h"
#include "http/server.h"
#include "http/test_raw_client.h"
#include "http/testing.h"

namespace vorna::http {
namespace {

using test::Latch;
using test::RawClient;

// A loopback server running a handler until the test ends.
class Running {
 public:
  explicit Running(Handler h, bool unixSocket = false, std::string path = {}) {
    srv_ = std::make_unique<Server>(ServerOptions{.handler = std::move(h)});
    if (unixSocket) {
      EXPECT_TRUE(srv_->listenUnix(path));
    } else {
      EXPECT_TRUE(srv_->listen("127.0.0.1:0"));
    }
    done_ = std::async(std::launch::async, [this] { return srv_->serve(); });
  }
  ~Running() {
    (void)srv_->shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
    done_.wait();
  }
  int port() const { return srv_->boundPort(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

 private:
  std::unique_ptr<Server> srv_;
  std::future<Status> done_;
};

URL parseURL(const std::string& s) { return *URL::parse(s); }

// Reports what the backend received.
Handler inspector() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 20);
    std::string out;
    out += "method=" + r.method + "\n";
    out += "uri=" + r.requestURI + "\n";
    out += "host=" + r.host + "\n";
    out += "xff=" + r.header.get("X-Forwarded-For") + "\n";
    out += "ua=" + std::string(r.header.has("User-Agent") ? "yes" : "no") + "\n";
    out += "hop=" + r.header.get("X-Hop") + r.header.get("Keep-Alive") + r.header.get("Proxy-Authorization") + "\n";
    out += "kept=" + r.header.get("X-Kept") + "\n";
    out += "body=" + (body ? *body : "ERR " + body.error().message()) + "\n";
    out += "peer=" + r.remoteAddr + "\n";
    w.header().set("Connection", "X-Secret");
    w.header().set("X-Secret", "1");
    w.header().set("Keep-Alive", "timeout=5");
    w.header().set("X-Visible", "yes");
    w.header().add("Set-Cookie", "a=1");
    w.header().add("Set-Cookie", "b=2");
    w.writeHeader(201);
    w.write(out);
  };
}

std::map<std::string, std::string> fields(const std::string& body) {
  std::map<std::string, std::string> m;
  for (const auto& line : split(body, "\n")) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

TEST(ReverseProxy, ForwardsRequestAndResponseWithoutHopHeaders) {
  Running backend(inspector());
  auto transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url() + "/base"));
  p.transport = transport;
  Running front(p.handler());

  RawClient c(front.port());
  c.send("POST /x%2Fy/z?q=1 HTTP/1.1\r\nHost: public.example\r\nConnection: keep-alive, X-Hop\r\nX-Hop: gone\r\n"
         "Keep-Alive: 5\r\nProxy-Authorization: secret\r\nX-Kept: here\r\nX-Forwarded-For: 10.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 201);
  auto f = fields(r.body);
  EXPECT_EQ(f["method"], "POST");
  EXPECT_EQ(f["uri"], "/base/x%2Fy/z?q=1");
  EXPECT_EQ(f["host"], "public.example");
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
  EXPECT_EQ(f2["peer"], f["peer"]);
  EXPECT_EQ(transport->idleCount(), 1u);
}

TEST(ReverseProxy, KeepsEveryValueOfRepeatedHeaders) {
  Running backend(inspector());
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  test::ResponseRecorder w;
  auto r = test::makeRequest("GET", "/", {{"Host", "h"}});
  r.remoteAddr = "127.0.0.1:5555";
  p.serve(w, r);
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.result().values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(ReverseProxy, StreamsEventsAsTheyAreWritten) {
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
  Running front(p.handler());
  RawClient c(front.port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("data: one\n\n"), "");  // before the backend finishes
  release.open();
  EXPECT_NE(c.readUntil("data: two\n\n"), "");
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "\r\n0\r\n\r\n");
}

TEST(ReverseProxy, ResponseHookCanReplaceTheBody) {
  Running backend([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html");
    w.write("<html><head></head><body>app</body></html>");
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  p.modifyResponse = [](ProxyResponse& res) -> Status {
    auto body = res.readBody(8 << 20);
    if (!body) return fail(body.error());
    res.replaceBody(replaceAll(*body, "<head>", "<head><script>x()</script>"));
    res.header.set("X-Rewritten", "1");
    return {};
  };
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
  test::ResponseRecorder w;
  auto r = test::makeRequest("GET", "/");
  p.serve(w, r);
  EXPECT_EQ(w.code, 502);
  EXPECT_NE(seen.find("connection refused"), std::string::npos) << seen;

  Running backend([](ResponseWriter& w2, Request&) { w2.write("fine"); });
  ReverseProxy q = newSingleHostReverseProxy(parseURL(backend.url()));
  q.transport = p.transport;
  q.modifyResponse = [](ProxyResponse&) -> Status { return fail("hook refused"); };
  log::ScopedCapture cap;
  test::ResponseRecorder w3;
  auto r3 = test::makeRequest("GET", "/");
  q.serve(w3, r3);
  EXPECT_EQ(w3.code, 502);
  EXPECT_TRUE(cap.contains("http: proxy error: hook refused"));
}

TEST(ReverseProxy, BackendFailingMidBodyAbortsTheClientAnswer) {
  Running backend([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    ASSERT_TRUE(h);
    (void)h->conn->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    h->conn->close();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  log::ScopedCapture cap;
  test::ResponseRecorder w;
  auto r = test::makeRequest("GET", "/");
  p.serve(w, r);
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body, "only part");
  EXPECT_TRUE(cap.contains("ReverseProxy read error during body copy"));
}

TEST(ReverseProxy, UpgradesBecomeATunnel) {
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
  Running front(p.handler());
  RawClient c(front.port());
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nping");
  auto r = c.readResponse(true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.headers["upgrade"], "websocket");
  EXPECT_EQ(c.readN(6), "hello:");
  c.send("!");
  EXPECT_EQ(c.readToEOF(), "echo ping!");
}

TEST(ReverseProxy, ClientGoingAwayCancelsTheUpstreamExchange) {
  log::ScopedCapture quiet;
  Latch entered, backendSawCancel;
  Running backend([&](ResponseWriter&, Request& r) {
    entered.open();
    if (r.ctx.waitFor(std::chrono::seconds(20))) backendSawCancel.open();
  });
  ReverseProxy p = newSingleHostReverseProxy(parseURL(backend.url()));
  p.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  Running front(p.handler());
  {
    RawClient c(front.port());
    c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(entered.wait());
  }
  EXPECT_TRUE(backendSawCancel.wait());
}

TEST(ReverseProxy, UnixSocketBackend) {
  char tmpl[] = "/tmp/vorna-uds-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/backend.sock";
  {
    Running backend([](ResponseWriter& w, Request& r) { w.write("unix " + r.url.path + " " + r.host); }, true, path);
    ReverseProxy p;
    p.transport = UpstreamTransport::sharedFor(UpstreamOptions{.unixSocket = path});
    p.director = [](ProxyRequest& out) {
      out.url.scheme = "http";
      out.url.host = "unix";
    };
    for (int i = 0; i < 2; ++i) {
      test::ResponseRecorder w;
      auto r = test::makeRequest("GET", "/docker/info", {{"Host", "admin.local"}});
      p.serve(w, r);
      EXPECT_EQ(w.body, "unix /docker/info admin.local");
    }
    EXPECT_EQ(p.transport->idleCount(), 1u);
    p.transport->closeIdle();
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
  for (const char* k : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(k);
    saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(k);
  }
  setenv("HTTP_PROXY", fmt::format("http://user:pw@127.0.0.1:{}", viaProxy.port()).c_str(), 1);
  auto transport = std::make_shared<UpstreamTransport>();
  for (const auto& [k, v] : saved) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }

  ReverseProxy remote = newSingleHostReverseProxy(parseURL("http://backend.invalid:8080"));
  remote.transport = transport;
  test::ResponseRecorder w;
  auto r = test::makeRequest("GET", "/p?q=1", {{"Host", "public.example"}});
  remote.serve(w, r);
  EXPECT_EQ(w.body, "proxy saw http://backend.invalid:8080/p?q=1 host=backend.invalid:8080 auth=Basic dXNlcjpwdw==");

  ReverseProxy local = newSingleHostReverseProxy(parseURL(direct.url()));
  local.transport = transport;
  test::ResponseRecorder w2;
  auto r2 = test::makeRequest("GET", "/");
  local.serve(w2, r2);
  EXPECT_EQ(w2.body, "direct");
}

TEST(ReverseProxy, TLSBackendsAreVerifiedUnlessTold) {
  test::TlsFiles files = test::makeSelfSigned();
  Server backend(ServerOptions{.handler = [](ResponseWriter& w, Request& r) { w.write(r.tls ? "tls" : "plain"); },
                               .tlsCertFile = files.cert,
                               .tlsKeyFile = files.key});
  ASSERT_TRUE(backend.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return backend.serve(); });
  URL target = parseURL(fmt::format("https://127.0.0.1:{}", backend.boundPort()));

  ReverseProxy verified = newSingleHostReverseProxy(target);
  verified.transport = std::make_shared<UpstreamTransport>(UpstreamOptions{.useEnvironmentProxy = false});
  std::string seen;
  verified.errorHandler = [&](ResponseWriter& w, Request&, const Error& e) {
    seen = e.message();
    w.writeHeader(502);
  };
  log::ScopedCapture quiet;
  test::ResponseRecorder w;
  auto r = test::makeRequest("GET", "/");
  verified.serve(w, r);
  EXPECT_EQ(w.code, 502);
  EXPECT_NE(seen.find("certificate"), std::string::npos) << seen;

  ReverseProxy skip = newSingleHostReverseProxy(target);
  skip.transport = std::make_shared<UpstreamTransport>(
      UpstreamOptions{.insecureSkipVerify = true, .useEnvironmentProxy = false});
  for (int i = 0; i < 2; ++i) {
    test::ResponseRecorder w2;
    auto r2 = test::makeRequest("GET", "/");
    skip.serve(w2, r2);
    EXPECT_EQ(w2.body, "tls");
  }
  EXPECT_EQ(skip.transport->idleCount(), 1u);
  skip.transport->closeIdle();
  EXPECT_TRUE(backend.shutdown(Context::background().withTimeout(std::chrono::seconds(10))));
  serving.wait();
  std::string rm = "rm -rf " + files.dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(ReverseProxy, SingleJoiningSlash) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {{"/a/", "/b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"", "", "/"}};
  for (const auto& c : cases) EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
}

}  // namespace
}  // namespace vorna::http
