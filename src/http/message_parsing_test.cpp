#include "http/message_parsing.h"

#include <gtest/gtest.h>

namespace vorna::http {
namespace {

TEST(ParseRequestHead, AnswersAsTheServerWould) {
  struct Case {
    std::string bytes;
    bool complete;
    int status;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", true, 0},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", false, 0},
      {"GET /a HTTP/1.1\r\n\r\n", true, 400},
      {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", true, 400},
      {"GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", true, 400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", true, 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", true, 431},
      {"G@T / HTTP/1.1\r\n\r\n", true, 400},
  };
  for (const auto& c : cases) {
    Request r;
    auto res = parseRequestHead(c.bytes, 16384, r);
    EXPECT_EQ(res.complete, c.complete) << c.bytes.substr(0, 60);
    EXPECT_EQ(res.status, c.status) << c.bytes.substr(0, 60);
  }
  Request r;
  auto ok = parseRequestHead("POST /p%20q HTTP/1.1\r\nHost: h:1\r\nContent-Length: 3\r\n\r\nabc", 16384, r);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(r.url.path, "/p q");
  EXPECT_EQ(r.host, "h:1");
  EXPECT_EQ(r.contentLength, 3);
}

TEST(ParseUpstreamResponse, FramingAndLimits) {
  auto ok = parseUpstreamResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 65536,
                                  false);
  EXPECT_TRUE(ok.done);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abc");
  auto cut = parseUpstreamResponse("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 65536, false);
  EXPECT_TRUE(cut.headComplete);
  EXPECT_FALSE(cut.done);
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 20000; i++) many += "X: y\r\n";
  auto big = parseUpstreamResponse(many + "\r\n", 1 << 30, false);
  EXPECT_EQ(big.error, "malformed HTTP response: response head too large");
}

}  // namespace
}  // namespace vorna::http
