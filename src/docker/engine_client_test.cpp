#include "docker/engine_client.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "docker/errors.h"
#include "docker/records.h"
#include "docker/test_support.h"

namespace vorna::docker {
namespace {

class EngineClientTest : public test::FakeEngineFixture {
 protected:
  EngineClient shortClient() { return EngineClient(engine->socketPath(), EngineClient::Kind::kShort); }
};

TEST_F(EngineClientTest, ErrorRepliesCarryTheEnginesMessage) {
  engine->reply("GET", "/a", 404, R"({"message":" No such container: x "})");
  engine->reply("GET", "/b", 404, "");
  engine->reply("GET", "/c", 500, "  plain failure \n");
  engine->reply("GET", "/d", 409, R"({"message":"   "})");
  auto c = shortClient();
  auto a = c.request(Context::background(), "GET", "/a");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().isAPI());
  EXPECT_EQ(a.error().status(), 404);
  EXPECT_EQ(a.error().message(), " No such container: x ");
  EXPECT_EQ(a.error().text(), "Docker API 404:  No such container: x ");
  EXPECT_EQ(c.request(Context::background(), "GET", "/b").error().message(), "Not Found");
  EXPECT_EQ(c.request(Context::background(), "GET", "/c").error().message(), "plain failure");
  EXPECT_EQ(c.request(Context::background(), "GET", "/d").error().message(), R"({"message":"   "})");
}

TEST_F(EngineClientTest, EmptyRepliesLeaveTheTargetAlone) {
  engine->reply("POST", "/containers/x/start", 204, "");
  engine->reply("GET", "/containers/json", 200, "  ");
  auto c = shortClient();
  auto r = c.getJSON(Context::background(), "POST", "/containers/x/start");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  auto list = listContainers(Context::background(), c);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(EngineClientTest, SendsJSONBodies) {
  engine->reply("POST", "/x", 200, "{}");
  Json body{{"Image", "busybox"}};
  ASSERT_TRUE(shortClient().request(Context::background(), "POST", "/x?name=a", &body));
  auto req = engine->requests().back();
  EXPECT_EQ(req.target, "/x?name=a");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"Image":"busybox"})");
}

TEST_F(EngineClientTest, RepliesAreCutAt16MiB) {
  engine->handle("GET", "/big", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 17; i++)
      if (!w.chunk(chunk)) return;
    w.end();
  });
  auto r = shortClient().request(Context::background(), "GET", "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), size_t(16) << 20);
  // A JSON reply so cut fails to decode.
  engine->handle("GET", "/bigjson", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.head(200);
    w.chunk("[\"");
    std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 17; i++)
      if (!w.chunk(chunk)) return;
    w.chunk("\"]");
    w.end();
  });
  auto j = shortClient().getJSON(Context::background(), "GET", "/bigjson");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().cause().is(kDecodeKind));
}

TEST_F(EngineClientTest, DeepRepliesFailToDecode) {
  std::string deep(100000, '[');
  engine->reply("GET", "/containers/json", 200, deep + std::string(100000, ']'));
  auto list = listContainers(Context::background(), shortClient());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().cause().is(kDecodeKind));
}

TEST_F(EngineClientTest, OddRecordsAreReportedNotHalfRead) {
  engine->reply("GET", "/containers/json", 200, R"([{"Id":"a","Created":"yesterday"}])");
  auto r = call("GET", "/docker/containers");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.msg(), "读取 Docker 容器列表失败：请求未能完成，请检查 Docker 服务状态和后台日志后重试。");
  engine->reply("GET", "/containers/json", 200, R"([{"Id":"a","Ports":[{"PrivatePort":70000,"Type":"tcp"}]}])");
  EXPECT_EQ(call("GET", "/docker/containers").status, 502);
  engine->reply("GET", "/containers/json", 200, R"({"Id":"a"})");
  EXPECT_EQ(call("GET", "/docker/containers").status, 502);
}

TEST_F(EngineClientTest, CancelAndDeadlineEndASlowAnswer) {
  engine->handle("GET", "/slow", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.sleepFor(std::chrono::seconds(20));
    w.reply(200, "{}");
  });
  auto c = EngineClient(engine->socketPath(), EngineClient::Kind::kAction);
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.request(ctx, "GET", "/slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().canceled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  log::ScopedCapture cap;
  EXPECT_EQ(dockerOperationError(r.error(), "读取容器日志", "web"), "读取容器日志「web」已取消。");

  auto timed = c.request(Context::background().withTimeout(std::chrono::milliseconds(100)), "GET", "/slow");
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().deadlineExceeded());
  EXPECT_FALSE(timed.error().canceled());
}

TEST_F(EngineClientTest, ACutReplyIsAnEndOfInput) {
  engine->handle("GET", "/cut", [](const fakes::EngineRequest&, fakes::EngineResponse& w) {
    w.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    w.cut();
  });
  auto r = shortClient().request(Context::background(), "GET", "/cut");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().endOfInput()) << r.error().text();
  log::ScopedCapture cap;
  EXPECT_EQ(dockerOperationError(r.error(), "读取", ""), "读取失败：与 Docker Engine 的连接中断，请稍后重试。");
}

}  // namespace
}  // namespace vorna::docker
