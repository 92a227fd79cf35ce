#include "core/http_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/loopback_server.h"

namespace vorna::core {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;
using namespace std::chrono_literals;

constexpr const char* kDeadProxy = "http://127.0.0.1:1";
constexpr const char* kProxyErr = "proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused";

http::ClientRequest request(const std::string& method, const std::string& url) {
  http::ClientRequest r;
  r.method = method;
  r.url = url;
  return r;
}

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

TEST(NewHTTPClient, ProxiedGetAndHeadFailuresAreRepeatedDirectOnce) {
  LoopbackServer srv([](const TestRequest& r) { return rawResponse(200, r.method == "HEAD" ? "" : "direct"); });
  auto client = newHTTPClient(10s, http::fixedProxySelector(kDeadProxy));
  for (const char* method : {"GET", "HEAD"}) {
    log::ScopedCapture cap;
    auto r = client.send(Context::background(), request(method, srv.url("/file")));
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(countLines(cap.text(), "[download] proxied request failed, retrying direct: "), 1) << cap.text();
    EXPECT_TRUE(cap.contains(std::string("retrying direct: ") + kProxyErr + "\n")) << cap.text();
  }
  EXPECT_EQ(srv.requests(), 2);
}

TEST(NewHTTPClient, PostIsNotRepeated) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  auto client = newHTTPClient(10s, http::fixedProxySelector(kDeadProxy));
  log::ScopedCapture cap;
  auto req = request("POST", srv.url("/api"));
  req.body = "{}";
  auto r = client.send(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Post \"{}\": {}", srv.url("/api"), kProxyErr));
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_FALSE(cap.contains("[download]"));
}

TEST(NewHTTPClient, BothAttemptsFailingKeepsBothMessagesProxyFirst) {
  auto client = newHTTPClient(10s, http::fixedProxySelector(kDeadProxy));
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Get \"http://127.0.0.1:1/x\": {}\ndial tcp 127.0.0.1:1: connect: connection refused",
                                             kProxyErr));
  EXPECT_EQ(countLines(cap.text(), "[download]"), 1);
}

TEST(NewHTTPClient, DirectFailureIsNotRepeated) {
  // No proxy applies (the selector says direct): the failure stands alone.
  auto client = newHTTPClient(10s, [](const std::string&) -> Result<std::string> { return std::string(); });
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(cap.contains("[download]"));
}

TEST(NewHTTPClient, ProxiedErrorStatusIsAnAnswer) {
  LoopbackServer proxy([](const TestRequest&) { return rawResponse(502, "bad gateway"); });
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  auto client = newHTTPClient(10s, http::fixedProxySelector(proxy.url("")));
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", srv.url("/")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "bad gateway");
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_FALSE(cap.contains("[download]"));
}

TEST(NewHTTPClient, ExpiredTimeoutIsNotRepeated) {
  LoopbackServer proxy([&](const TestRequest&) {
    proxy.waitReleased();
    return std::string();
  });
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  auto client = newHTTPClient(150ms, http::fixedProxySelector(proxy.url("")));
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", srv.url("/")));
  proxy.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(http::kTimeoutKind)) << r.error().message();
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_FALSE(cap.contains("[download]"));
}

TEST(NewHTTPClient, EveryRedirectHopFallsBackOnItsOwn) {
  LoopbackServer target([](const TestRequest&) { return rawResponse(200, "final"); });
  LoopbackServer origin([&](const TestRequest&) { return rawResponse(302, "", {{"Location", target.url("/f")}}); });
  auto client = newHTTPClient(10s, http::fixedProxySelector(kDeadProxy));
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", origin.url("/")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "final");
  EXPECT_EQ(r->url, target.url("/f"));
  EXPECT_EQ(countLines(cap.text(), "[download]"), 2);
}

TEST(NewHTTPClient, SelectorErrorIsJoined) {
  auto sel = [](const std::string&) -> Result<std::string> { return fail("bad proxy setting"); };
  auto client = newHTTPClient(10s, sel);
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", "http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/\": proxyconnect tcp: bad proxy setting\nbad proxy setting");
  EXPECT_FALSE(cap.contains("[download]"));
}

TEST(NewHTTPClient, EnvironmentProxyIsNeverUsedForLoopback) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  ::setenv("HTTP_PROXY", kDeadProxy, 1);
  auto client = newHTTPClient(10s);
  ::unsetenv("HTTP_PROXY");
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", srv.url("/")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  EXPECT_FALSE(cap.contains("[download]"));
}

TEST(NewHTTPClient, DownloadStreamsToSink) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, std::string(200000, 'd')); });
  auto client = newHTTPClient(10s, http::fixedProxySelector(kDeadProxy));
  log::ScopedCapture cap;
  std::string got;
  auto r = client.sendStreaming(Context::background(), request("GET", srv.url("/tool.tar.gz")),
                                [&](http::ClientResponse&) -> Result<http::BodySink> {
                                  return http::BodySink([&](std::string_view c) -> Status {
                                    got.append(c);
                                    return {};
                                  });
                                });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got.size(), 200000u);
}


TEST(NewHTTPClient, ProxyCredentialsNeverReachTheLog) {
  LoopbackServer srv([](const TestRequest&) { return rawResponse(200, "direct"); });
  auto client = newHTTPClient(10s, http::fixedProxySelector("http://user:s3cret@127.0.0.1:1"));
  log::ScopedCapture cap;
  auto r = client.send(Context::background(), request("GET", srv.url("/")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(cap.contains("[download] proxied request failed")) << cap.text();
  EXPECT_FALSE(cap.contains("s3cret")) << cap.text();
}

}  // namespace
}  // namespace vorna::core
