#include "http/client.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/loopback_server.h"

namespace vorna::http {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;
using namespace std::chrono_literals;

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

TEST(RedactURL, HidesPasswordOnly) {
  EXPECT_EQ(redactURL("http://user:secret@proxy:3128/"), "http://user:xxxxx@proxy:3128/");
  EXPECT_EQ(redactURL("http://host/a?b=c"), "http://host/a?b=c");
}

TEST(ProxyEnvironment, Rules) {
  ProxyEnvironment env;
  env.httpProxy = "proxy.example:3128";
  env.httpsProxy = "http://user:pw@secure.example:8443";
  env.noProxy = "internal.example, .sub.example, 10.0.0.0/8, 192.0.2.7, exact.example:8080";
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://a.example/", "http://proxy.example:3128"},
      {"https://a.example/", "http://user:pw@secure.example:8443"},
      {"http://127.0.0.1:8080/", ""},
      {"http://localhost/", ""},
      {"http://[::1]:80/", ""},
      {"http://internal.example/", ""},
      {"http://x.internal.example/", ""},
      {"http://sub.example/", "http://proxy.example:3128"},
      {"http://a.sub.example/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.example:3128"},
      {"http://192.0.2.7/", ""},
      {"http://exact.example:8080/", ""},
      {"http://exact.example:9090/", "http://proxy.example:3128"},
  };
  for (const auto& c : cases) {
    auto got = env.proxyFor(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(ProxyEnvironment, StarAndCGIAndBadValue) {
  ProxyEnvironment env;
  env.httpProxy = "proxy:1";
  env.noProxy = "*";
  EXPECT_EQ(*env.proxyFor("http://a.example/"), "");
  env.noProxy = "";
  env.cgi = true;
  EXPECT_EQ(*env.proxyFor("http://a.example/"), "");
  env.cgi = false;
  env.httpProxy = "ftp://proxy:21";
  EXPECT_FALSE(env.proxyFor("http://a.example/"));
}

TEST(ProxyEnvironment, ReadsUpperThenLowerCase) {
  ::setenv("http_proxy", "lower:1", 1);
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(ProxyEnvironment::fromEnvironment().httpProxy, "lower:1");
  ::setenv("HTTP_PROXY", "upper:1", 1);
  EXPECT_EQ(ProxyEnvironment::fromEnvironment().httpProxy, "upper:1");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
}

TEST(Client, GetSendsOnlyTheCallersHeaders) {
  LoopbackServer srv([](const TestRequest&) {
    return rawResponse(200, "hello", {{"x-thing", "v"}}, "OK");
  });
  Client c(TransportOptions{}, ClientOptions{});
  auto req = get(srv.url("/path?q=1"));
  req.headers.add("x-custom", "yes");
  auto r = c.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers.get("X-Thing"), "v");
  EXPECT_EQ(r->headers.begin()->name, "X-Thing");
  EXPECT_EQ(r->contentLength, 5);
  EXPECT_EQ(r->url, srv.url("/path?q=1"));
  EXPECT_TRUE(r->peerCertSHA256.empty());
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/path?q=1");
  EXPECT_EQ(got[0].header("X-Custom"), "yes");
  EXPECT_FALSE(got[0].hasHeader("User-Agent"));
  EXPECT_FALSE(got[0].hasHeader("Accept"));
  EXPECT_FALSE(got[0].hasHeader("Expect"));
}

TEST(Client, PostSendsBodyWithoutDefaultContentType) {
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(201, "got:" + r.body); });
  Client c(TransportOptions{}, ClientOptions{});
  ClientRequest req = get(srv.url("/p"));
  req.method = "post";
  req.body = std::string(5000, 'b');  // large enough that curl would otherwise send Expect
  auto r = c.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got:" + req.body);
  auto got = srv.received();
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Content-Length"), "5000");
  EXPECT_FALSE(got[0].hasHeader("Content-Type"));
  EXPECT_FALSE(got[0].hasHeader("Expect"));
}

TEST(Client, StreamingBodyReaderIsSent) {
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(200, r.body); });
  Client c(TransportOptions{}, ClientOptions{});
  ClientRequest req = get(srv.url("/up"));
  req.method = "PUT";
  req.contentLength = 6;
  req.getBody = []() -> Result<BodyReader> {
    auto left = std::make_shared<std::string>("abcdef");
    return BodyReader([left](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min<size_t>({n, left->size(), 4});
      std::memcpy(buf, left->data(), k);
      left->erase(0, k);
      return k;
    });
  };
  auto r = c.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "abcdef");
  EXPECT_EQ(srv.received()[0].method, "PUT");
}

TEST(Client, GzipIsDecodedTransparently) {
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd,
                              0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x28, 0xcf, 0x2f, 0xca,
                              0x49, 0x01, 0x00, 0xeb, 0x83, 0x46, 0x82, 0x11, 0x00, 0x00, 0x00};
  std::string body(reinterpret_cast<const char*>(gz), sizeof gz);
  LoopbackServer srv([&](const TestRequest&) { return rawResponse(200, body, {{"Content-Encoding", "gzip"}}); });
  Client c(TransportOptions{}, ClientOptions{});
  auto r = c.send(Context::background(), get(srv.url()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello, gzip world");
  EXPECT_TRUE(r->uncompressed);
  EXPECT_FALSE(r->headers.has("Content-Encoding"));
  EXPECT_EQ(srv.received()[0].header("Accept-Encoding"), "gzip");
}

// A server whose /r/N redirects N times before answering 200 at /done.
std::string redirectChain(const TestRequest& r, int status = 302) {
  if (r.target.rfind("/r/", 0) == 0) {
    int n = std::atoi(r.target.c_str() + 3);
    std::string next = n > 1 ? "/r/" + std::to_string(n - 1) : "/done";
    return rawResponse(status, "moved", {{"Location", next}});
  }
  return rawResponse(200, r.method + " " + r.target + " " + r.body);
}

TEST(Client, FollowsRedirectsAndReportsFinalURL) {
  LoopbackServer srv([](const TestRequest& r) { return redirectChain(r); });
  Client c(TransportOptions{}, ClientOptions{});
  auto r = c.send(Context::background(), get(srv.url("/r/3")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /done ");
  EXPECT_EQ(r->url, srv.url("/done"));
}

TEST(Client, RedirectKeepsEncodedSlashesOutOfDotSegments) {
  // "%2F.." is one segment named "x/..", not a step up: the next request
  // must name the same resource the Location did.
  LoopbackServer srv([](const TestRequest& r) {
    if (r.target == "/a/b/start") return rawResponse(302, "", {{"Location", "/a/b/x%2F..%2F..%2Fetc"}});
    return rawResponse(200, r.target);
  });
  Client c(TransportOptions{}, ClientOptions{});
  auto r = c.send(Context::background(), get(srv.url("/a/b/start")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "/a/b/x%2F..%2F..%2Fetc");
}

TEST(Client, RedirectMethodRules) {
  struct Case {
    int status;
    const char* wantBody;
  } cases[] = {{302, "GET /done "}, {303, "GET /done "}, {307, "POST /done data"}, {308, "POST /done data"}};
  for (const auto& cs : cases) {
    LoopbackServer srv([&](const TestRequest& r) { return redirectChain(r, cs.status); });
    Client c(TransportOptions{}, ClientOptions{});
    ClientRequest req = get(srv.url("/r/1"));
    req.method = "POST";
    req.body = "data";
    auto r = c.send(Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, cs.wantBody) << cs.status;
  }
}

TEST(Client, RedirectLimitAndNoFollow) {
  LoopbackServer srv([](const TestRequest& r) { return redirectChain(r); });
  ClientOptions limited;
  limited.maxRedirects = 2;
  auto r = Client(TransportOptions{}, limited).send(Context::background(), get(srv.url("/r/3")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": stopped after 2 redirects", srv.url("/r/1")));
  EXPECT_EQ(srv.requests(), 2);
  ClientOptions enough;
  enough.maxRedirects = 4;
  ASSERT_TRUE(Client(TransportOptions{}, enough).send(Context::background(), get(srv.url("/r/3"))));

  ClientOptions none;
  none.followRedirects = false;
  auto n = Client(TransportOptions{}, none).send(Context::background(), get(srv.url("/r/3")));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->status, 302);
  EXPECT_EQ(n->headers.get("Location"), "/r/2");
  EXPECT_EQ(n->body, "moved");
}

TEST(Client, RedirectCheckSeesEveryHop) {
  LoopbackServer srv([](const TestRequest& r) { return redirectChain(r); });
  std::vector<std::string> seen;
  ClientOptions opts;
  opts.checkRedirect = [&](const RedirectInfo& info) -> Status {
    seen.push_back(info.url);
    if (info.via.size() >= 2) return fail("too many redirects");
    return {};
  };
  auto r = Client(TransportOptions{}, opts).send(Context::background(), get(srv.url("/r/3")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": too many redirects", srv.url("/r/1")));
  EXPECT_EQ(seen, (std::vector<std::string>{srv.url("/r/2"), srv.url("/r/1")}));

  ClientOptions last;
  last.checkRedirect = [](const RedirectInfo&) -> Status { return std::unexpected(useLastResponse()); };
  auto l = Client(TransportOptions{}, last).send(Context::background(), get(srv.url("/r/3")));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->status, 302);
  EXPECT_EQ(l->body, "moved");
}

TEST(Client, CrossHostRedirectDropsCredentials) {
  LoopbackServer target([](const TestRequest&) { return rawResponse(200, "t"); });
  LoopbackServer origin([&](const TestRequest&) {
    return rawResponse(302, "", {{"Location", fmt::format("http://localhost:{}/x", target.port())}});
  });
  Client c(TransportOptions{}, ClientOptions{});
  auto req = get(origin.url("/"));
  req.headers.add("Authorization", "Bearer secret");
  req.headers.add("X-Keep", "1");
  auto r = c.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  auto got = target.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasHeader("Authorization"));
  EXPECT_EQ(got[0].header("X-Keep"), "1");
  EXPECT_EQ(origin.received()[0].header("Authorization"), "Bearer secret");
}

TEST(Client, ResponseHeaderTimeout) {
  LoopbackServer srv([&](const TestRequest&) {
    srv.waitReleased();
    return std::string();
  });
  TransportOptions t;
  t.responseHeaderTimeout = 150ms;
  auto r = Client(t, ClientOptions{}).send(Context::background(), get(srv.url()));
  srv.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeoutKind));
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": net/http: timeout awaiting response headers", srv.url()));
}

TEST(Client, OverallTimeout) {
  LoopbackServer srv([&](const TestRequest&) {
    srv.waitReleased();
    return std::string();
  });
  ClientOptions o;
  o.timeout = 150ms;
  auto r = Client(TransportOptions{}, o).send(Context::background(), get(srv.url()));
  srv.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeoutKind));
  EXPECT_NE(r.error().message().find("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"),
            std::string::npos)
      << r.error().message();
}

TEST(Client, CancelledContextEndsTheExchange) {
  Context ctx = Context::background().withCancel();
  LoopbackServer srv([&](const TestRequest&) {
    ctx.cancel();
    srv.waitReleased();
    return std::string();
  });
  auto r = Client(TransportOptions{}, ClientOptions{}).send(ctx, get(srv.url()));
  srv.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceledKind));
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": context canceled", srv.url()));
  // Already cancelled: nothing is sent.
  auto again = Client(TransportOptions{}, ClientOptions{}).send(ctx, get(srv.url()));
  ASSERT_FALSE(again);
  EXPECT_EQ(srv.requests(), 1);
}

TEST(Client, BodyCapFailsOrTruncates) {
  LoopbackServer srv([](const TestRequest& r) {
    std::string body(100, 'x');
    if (r.target == "/chunked")
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n") + body + "\r\n0\r\n\r\n";
    return rawResponse(200, body);
  });
  for (const char* path : {"/", "/chunked"}) {
    ClientOptions failing;
    failing.maxBodyBytes = 10;
    auto f = Client(TransportOptions{}, failing).send(Context::background(), get(srv.url(path)));
    ASSERT_FALSE(f) << path;
    EXPECT_TRUE(f.error().is(kBodyTooLargeKind)) << path;

    ClientOptions cut;
    cut.maxBodyBytes = 10;
    cut.truncateBody = true;
    auto t = Client(TransportOptions{}, cut).send(Context::background(), get(srv.url(path)));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->body, std::string(10, 'x'));
    EXPECT_TRUE(t->truncated);

    ClientOptions exact;
    exact.maxBodyBytes = 100;
    auto e = Client(TransportOptions{}, exact).send(Context::background(), get(srv.url(path)));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->body.size(), 100u);
    EXPECT_FALSE(e->truncated);
  }
}

TEST(Client, StreamingSinkAndErrors) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, std::string(300000, 'y')); });
  Client c(TransportOptions{}, ClientOptions{});
  size_t total = 0;
  int heads = 0;
  auto r = c.sendStreaming(Context::background(), get(srv.url()), [&](ClientResponse& head) -> Result<BodySink> {
    heads++;
    EXPECT_EQ(head.status, 200);
    return BodySink([&](std::string_view chunk) -> Status {
      total += chunk.size();
      return {};
    });
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(total, 300000u);
  EXPECT_TRUE(r->body.empty());

  auto bad = c.sendStreaming(Context::background(), get(srv.url()), [&](ClientResponse&) -> Result<BodySink> {
    return BodySink([](std::string_view) -> Status { return fail("disk full"); });
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), fmt::format("Get \"{}\": disk full", srv.url()));
}

TEST(Client, UnixSocketTarget) {
  std::string path = fmt::format("/tmp/vorna-client-test-{}.sock", ::getpid());
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(200, "unix " + r.target + " " + r.header("Host")); },
                     path);
  TransportOptions t;
  t.unixSocket = path;
  auto r = Client(t, ClientOptions{}).send(Context::background(), get("http://docker/v1.41/version"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "unix /v1.41/version docker");

  t.unixSocket = path + ".missing";
  auto m = Client(t, ClientOptions{}).send(Context::background(), get("http://docker/x"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("dial unix " + path + ".missing: connect: no such file or directory"),
            std::string::npos)
      << m.error().message();
}

TEST(Client, RefusedConnectionHasGoLikeText) {
  auto r = Client(TransportOptions{}, ClientOptions{}).send(Context::background(), get("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Client, AddressHookRefusesBeforeConnecting) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "no"); });
  std::vector<DialInfo> seen;
  TransportOptions t;
  t.addressHook = [&](const DialInfo& d) -> Status {
    seen.push_back(d);
    if (d.ip == "127.0.0.1") return fail("public network policy rejected address");
    return {};
  };
  auto r = Client(t, ClientOptions{}).send(Context::background(), get(srv.url("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": public network policy rejected address", srv.url("/")));
  EXPECT_TRUE(r.error().is(kAddressRefusedKind));
  EXPECT_EQ(srv.connections(), 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_TRUE(seen[0].hostIsIP);
  EXPECT_EQ(seen[0].port, srv.port());
}

TEST(Client, AddressHookAppliesToRedirectTargets) {
  LoopbackServer guarded([](const TestRequest&) { return rawResponse(200, "secret"); });
  LoopbackServer open([&](const TestRequest&) { return rawResponse(302, "", {{"Location", guarded.url("/")}}); });
  TransportOptions t;
  t.addressHook = [&](const DialInfo& d) -> Status {
    if (d.port == guarded.port()) return fail("local network policy rejected address");
    return {};
  };
  auto r = Client(t, ClientOptions{}).send(Context::background(), get(open.url("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": local network policy rejected address", guarded.url("/")));
  EXPECT_EQ(open.connections(), 1);
  EXPECT_EQ(guarded.connections(), 0);
}

TEST(Client, ConnectToSendsHostElsewhereAndSkipsHook) {
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(200, r.header("Host")); });
  TransportOptions t;
  t.connectTo.push_back({"icons.example", 0, "127.0.0.1", srv.port()});
  t.addressHook = [](const DialInfo&) -> Status { return fail("refused"); };
  auto r = Client(t, ClientOptions{}).send(Context::background(), get("http://icons.example:8080/favicon.ico"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "icons.example:8080");
}

TEST(Client, PinnedNamesDialTheirListedAddressesThroughTheHook) {
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(200, r.header("Host")); });
  std::vector<DialInfo> seen;
  TransportOptions t;
  t.resolve.push_back({"pinned.invalid", srv.port(), {"127.0.0.1"}});
  t.addressHook = [&](const DialInfo& d) -> Status {
    seen.push_back(d);
    return {};
  };
  std::string url = fmt::format("http://pinned.invalid:{}/", srv.port());
  auto r = Client(t, ClientOptions{}).send(Context::background(), get(url));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, fmt::format("pinned.invalid:{}", srv.port()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "pinned.invalid");
  EXPECT_EQ(seen[0].ip, "127.0.0.1");
  EXPECT_FALSE(seen[0].hostIsIP);
  // The hook still refuses a pinned address.
  t.addressHook = [](const DialInfo&) -> Status { return fail("refused"); };
  auto refused = Client(t, ClientOptions{}).send(Context::background(), get(url));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kAddressRefusedKind));
}

TEST(Client, DeadProxyFailsWithProxyError) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  TransportOptions t;
  t.proxy = fixedProxySelector("http://127.0.0.1:1");
  auto r = Client(t, ClientOptions{}).send(Context::background(), get(srv.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("Get \"{}\": proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused", srv.url()));
  EXPECT_EQ(srv.connections(), 0);
}

TEST(Client, RequestsGoThroughTheChosenProxy) {
  LoopbackServer proxy([](const TestRequest& r) { return rawResponse(200, "via proxy " + r.target); });
  TransportOptions t;
  t.proxy = fixedProxySelector(proxy.url(""));
  auto r = Client(t, ClientOptions{}).send(Context::background(), get("http://upstream.example/page"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy http://upstream.example/page");
}

TEST(Client, EnvironmentProxyNeverForLoopback) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  TransportOptions t;
  t.proxy = environmentProxySelector();
  ::unsetenv("HTTP_PROXY");
  auto r = Client(t, ClientOptions{}).send(Context::background(), get(srv.url()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST(Client, ClientsNeverShareConnections) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "ok"); });
  Client a(TransportOptions{}, ClientOptions{});
  Client b(TransportOptions{}, ClientOptions{});
  ASSERT_TRUE(a.send(Context::background(), get(srv.url())));
  ASSERT_TRUE(a.send(Context::background(), get(srv.url())));
  EXPECT_EQ(srv.connections(), 1);  // kept alive and reused within one client
  ASSERT_TRUE(b.send(Context::background(), get(srv.url())));
  EXPECT_EQ(srv.connections(), 2);  // the other client dials its own
}

TEST(Client, ServerHangingUpIsEOF) {
  LoopbackServer srv([](const TestRequest&) { return std::string(); });
  auto r = Client(TransportOptions{}, ClientOptions{}).send(Context::background(), get(srv.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": EOF", srv.url()));
}

TEST(Client, BadURLs) {
  Client c(TransportOptions{}, ClientOptions{});
  for (const char* u : {"ftp://x/", "http:///nohost", "not a url"}) {
    auto r = c.send(Context::background(), get(u));
    EXPECT_FALSE(r) << u;
  }
}


TEST(Client, TLSSpokenToPlainServerIsAProtocolMismatch) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "plain"); });
  auto r = Client(TransportOptions{}, ClientOptions{})
               .send(Context::background(), get(fmt::format("https://127.0.0.1:{}/", srv.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"https://127.0.0.1:{}/\": tls: first record does not look like a TLS handshake",
                                             srv.port()));
}

TEST(Client, NetworkFailuresCarryTheirKind) {
  // Callers that explain a failure to a person go by these kinds, never by
  // the text.
  auto refused = Client(TransportOptions{}, ClientOptions{}).send(Context::background(), get("http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kConnectionRefusedKind)) << refused.error().kind();
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "plain"); });
  auto mismatch = Client(TransportOptions{}, ClientOptions{})
                      .send(Context::background(), get(fmt::format("https://127.0.0.1:{}/", srv.port())));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is(kProtocolMismatchKind)) << mismatch.error().kind();
  LoopbackServer junk([](const TestRequest&) { return std::string("SSH-2.0-not-http\r\n\r\n"); });
  auto notHTTP = Client(TransportOptions{}, ClientOptions{}).send(Context::background(), get(junk.url()));
  ASSERT_FALSE(notHTTP);
  EXPECT_TRUE(notHTTP.error().is(kProtocolMismatchKind)) << notHTTP.error().message();
}

TEST(Client, ShortBodyIsUnexpectedEOF) {
  LoopbackServer srv([](const TestRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nonly a little");
  });
  // The test server keeps the connection open after answering; close it by stopping.
  std::thread stopper;
  Client c(TransportOptions{}, ClientOptions{});
  ClientOptions o;
  o.timeout = 5s;
  auto r = Client(c.transport(), o).sendStreaming(Context::background(), get(srv.url()), [&](ClientResponse&) -> Result<BodySink> {
    stopper = std::thread([&] { srv.stop(); });
    return BodySink([](std::string_view) -> Status { return {}; });
  });
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unexpected EOF"), std::string::npos) << r.error().message();
}

TEST(Client, HeadHasNoBody) {
  LoopbackServer srv([](const TestRequest& r) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n") + (r.method == "HEAD" ? "" : std::string(1234, 'z'));
  });
  auto r = Client(TransportOptions{}, ClientOptions{}).send(Context::background(), [&] {
    auto q = get(srv.url());
    q.method = "HEAD";
    return q;
  }());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->contentLength, 1234);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(srv.received()[0].method, "HEAD");
}

TEST(Client, AddressHookSeesTheProxyConnection) {
  LoopbackServer proxy([](const TestRequest&) { return rawResponse(200, "via proxy"); });
  std::vector<DialInfo> seen;
  TransportOptions t;
  t.proxy = fixedProxySelector(proxy.url(""));
  t.addressHook = [&](const DialInfo& d) -> Status {
    seen.push_back(d);
    return {};
  };
  auto r = Client(t, ClientOptions{}).send(Context::background(), get("http://upstream.example/"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].viaProxy);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, proxy.port());
}

TEST(Client, ConcurrentUseOfOneClient) {
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(200, r.target); });
  Client c(TransportOptions{}, ClientOptions{});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = fmt::format("/{}/{}", t, i);
        auto r = c.send(Context::background(), get(srv.url(path)));
        if (r && r->body == path) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_LE(srv.connections(), 14);  // pooled connections are reused
}


TEST(Client, ResponseHeaderTimeoutAfterPostBody) {
  LoopbackServer srv([&](const TestRequest&) {
    srv.waitReleased();
    return std::string();
  });
  TransportOptions t;
  t.responseHeaderTimeout = 150ms;
  auto req = get(srv.url());
  req.method = "POST";
  req.body = "payload";
  auto r = Client(t, ClientOptions{}).send(Context::background(), req);
  srv.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Post \"{}\": net/http: timeout awaiting response headers", srv.url()));
}

TEST(Client, BodyCapIgnoresHeadContentLength) {
  LoopbackServer srv([](const TestRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"); });
  ClientOptions o;
  o.maxBodyBytes = 10;
  auto req = get(srv.url());
  req.method = "HEAD";
  auto r = Client(TransportOptions{}, o).send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->contentLength, 5000);
}

}  // namespace
}  // namespace vorna::http
