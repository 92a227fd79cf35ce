/*
 * Checks the error classification by kind and by text, the title, hint count and Detail for each
 * class, and the two shapes of the JSON error reply.
 */
#include "proxy/link/remote_errors.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/client.h"
#include "testing/response_recorder.h"

namespace vorna::proxy::link {
namespace {

TEST(ClassifyRemoteDialError, ByTextAndKind) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error(R"(Get "http://127.0.0.1:1/@admin/api/session": dial tcp 127.0.0.1:1: connect: connection refused)"), 1},
      {Error("No connection could be made because the target machine actively refused it"), 1},
      {Error("tls: first record does not look like a TLS handshake"), 5},
      {Error("http: server gave HTTP response to HTTPS client"), 5},
      {Error("malformed HTTP response (x)"), 5},
      {Error("tls: failed to verify certificate: x509: unknown authority"), 6},
      {Error("context deadline exceeded, certificate expired", http::kTimeoutKind), 6},
      {Error("net/http: timeout awaiting response headers", http::kTimeoutKind), 2},
      {Error("something slow", http::kTimeoutKind), 2},
      {Error("read: operation Timed Out"), 2},
      {Error("dial tcp: lookup nas.invalid: no such host"), 3},
      {Error("connect: no route to host"), 4},
      {Error("connect: network is unreachable"), 4},
      {Error("read tcp 1.2.3.4:5: Connection RESET by peer"), 7},
      {Error("unexpected EOF"), 7},
      {Error("something else"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRemoteDialError(c.err), c.want) << c.err.message();
  EXPECT_EQ(classifyRemoteDialError(nullptr), 0);
}

TEST(ClassifyRemoteDialError, TheClientsKindDecidesWhateverTheText) {
  // The text is only the detail: a kind from the outbound client wins.
  const std::pair<const char*, int> cases[] = {
      {http::kConnectionRefusedKind, 1}, {http::kProtocolMismatchKind, 5}, {http::kCertificateKind, 6},
      {http::kNoSuchHostKind, 3},        {http::kUnreachableKind, 4},      {http::kConnectionResetKind, 7},
  };
  // Each kind is tested with unrelated text, and with time-out text wrapped under an outer
  // message, and still decides the class.
  for (const auto& [kind, want] : cases) {
    EXPECT_EQ(classifyRemoteDialError(Error("something else", kind)), want) << kind;
    EXPECT_EQ(classifyRemoteDialError(Error("i/o timeout", kind).wrap("Get \"http://a.invalid/\"")), want) << kind;
  }
}

TEST(FriendlyRemoteError, TitlesHintsAndDetailPerClass) {
  struct Case {
    std::string text;
    std::string title;
    size_t hints;
  } cases[] = {
      {"connection refused", "远端没有响应这个端口", 3},
      {"i/o timeout", "连接超时，远端没有在规定时间内回应", 2},
      {"no such host", "找不到这个域名", 2},
      {"no route to host", "网络不通，无法到达这个地址", 2},
      {"malformed HTTP response", "协议不匹配，这个地址不是当前协议的服务", 2},
      {"x509: bad", "HTTPS 证书校验未通过", 2},
      {"connection reset by peer", "连接被对方中断", 2},
      {"weird", "无法连接到远端设备", 2},
  };
  for (const auto& c : cases) {
    Error e(c.text);
    auto fe = friendlyRemoteError(&e, {"http://a:1/@admin"});
    EXPECT_EQ(fe.Title, c.title);
    EXPECT_EQ(fe.Hints.size(), c.hints) << c.title;
    EXPECT_EQ(fe.Status, 502);
    // Only the generic class leaves out the tried prefix and shows the raw text alone.
    std::string want = c.title == "无法连接到远端设备" ? c.text : "已尝试：http://a:1/@admin\n" + c.text;
    EXPECT_EQ(fe.Detail, want);
  }
}

TEST(FriendlyRemoteError, RefusedAfterTwoAddresses) {
  Error e("dial tcp 10.0.0.1:19188: connect: connection refused");
  auto fe = friendlyRemoteError(&e, {"http://10.0.0.1:19188/@admin", "https://10.0.0.1:19188/@admin"});
  EXPECT_EQ(fe.Title, "远端没有响应这个端口");
  EXPECT_EQ(fe.Hints, (std::vector<std::string>{"请确认远端 Vorna 已启动，且端口号正确（默认 19188）",
                                                 "Vorna 默认使用 HTTP，地址不必写 https:// 前缀",
                                                 "如果远端开了防火墙或做了端口转发，请确认该端口已放行"}));
  // Two tried addresses are joined by "、"; a newline then separates them from the raw message.
  EXPECT_EQ(fe.Detail, "已尝试：http://10.0.0.1:19188/@admin、https://10.0.0.1:19188/@admin\n" + e.message());
}

TEST(FriendlyRemoteError, TimeoutWithoutTriedStartsWithLineFeed) {
  Error e("deadline", http::kTimeoutKind);
  // With tried addresses but no error, the class is kDialOther and Detail stays empty.
  EXPECT_EQ(friendlyRemoteError(&e, {}).Detail, "\ndeadline");
  EXPECT_EQ(friendlyRemoteError(nullptr, {"x"}).Detail, "");
}

TEST(JsonRemoteError, WritesHintsAndDetail) {
  // Fields in declaration order: Title, Hints, Detail, Status; the 401 appears as both the HTTP
  // code and the body's code.
  RemoteFriendlyError fe{"密码错误", {"a<b", "c"}, "", 401};
  ::vorna::testing::ResponseRecorder w;
  jsonRemoteError(w, &fe);
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.result().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"code\":401,\"msg\":\"密码错误\",\"hints\":[\"a\\u003cb\",\"c\"],\"detail\":\"\"}\n");
}

TEST(JsonRemoteError, NoErrorIsPlainEnvelope) {
  vorna::testing::ResponseRecorder w;
  jsonRemoteError(w, nullptr);
  EXPECT_EQ(w.code, 502);
  auto j = parseJSON(w.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["msg"], "远程连接失败");
  EXPECT_EQ((*j)["code"], 502);
  // The plain envelope has no hints or detail members.
  EXPECT_FALSE(j->contains("hints"));
  EXPECT_FALSE(j->contains("detail"));
}

}  // namespace
}  // namespace vorna::proxy::link
