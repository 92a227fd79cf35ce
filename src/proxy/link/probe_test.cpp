/*
 * Tests probing against loopback HTTP servers. It covers the conclusions drawn from other services
 * and unready peers, the fields kept from a good answer, members with the wrong type, refused
 * ports, the https-to-http retry, the redirect rule and the rules of looksLikeVornaSession.
 */
#include "proxy/link/probe.h"

#include <gtest/gtest.h>

#include "testing/loopback_server.h"

namespace vorna::proxy::link {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;

// A parse failure is reported but still yields an empty list, so the probe runs and ends in the
// generic error.
std::vector<RemoteAddress> candidatesOf(const std::string& address) {
  auto c = parseRemoteCandidates(address);
  EXPECT_TRUE(c) << address;
  return c ? *c : std::vector<RemoteAddress>{};
}

// A port on loopback that nothing listens on.
int closedPort() {
  // The port is taken from a server that is stopped at once.
  LoopbackServer s([](const TestRequest&) { return std::string(); });
  int p = s.port();
  s.stop();
  return p;
}

// A fresh client each time, built the same way as for a real link attempt.
std::expected<ProbeSuccess, RemoteFriendlyError> probeAll(const std::string& address) {
  return probeRemoteCandidates(Context::background(), *remoteProbeClient(), candidatesOf(address));
}

TEST(ProbeRemote, AnswersOfOtherServicesGiveTheirConclusion) {
  struct Case {
    std::string status;
    std::string body;
    int code;
    std::string title;
    size_t hints;
  } cases[] = {
      {"404", "404 page not found", 404, "没有在这个地址上找到 Vorna 管理入口", 2},
      {"200", R"({"code":0,"data":{"hello":1}})", 200, "这个地址上不是 Vorna", 1},
      {"200", "<html>", 200, "这个地址上不是 Vorna", 1},
      {"200", R"({"code":0,"data":{"logged_in":false,"need_setup":false}})", 200, "对方版本过低，不支持远程接入", 1},
      {"200", R"({"code":0,"data":{"product":"vorna","need_setup":true}})", 200, "对方还没有设置管理密码", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    LoopbackServer srv([&](const TestRequest& r) {
      paths.push_back(r.target + " " + r.header("User-Agent"));
      return rawResponse(c.code, c.body, {{"Content-Type", "application/json"}});
    });
    auto r = probeAll(fmt::format("127.0.0.1:{}/panel", srv.port()));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Title, c.title) << c.body;
    EXPECT_EQ(r.error().Hints.size(), c.hints);
    EXPECT_EQ(r.error().Status, 502);
    // Conclusions drawn from an answer carry no Detail; only network errors fill it.
    EXPECT_EQ(r.error().Detail, "");
    ASSERT_FALSE(paths.empty());
    // The first request goes to the typed path plus "/api/session" and carries the remote user
    // agent.
    EXPECT_EQ(paths.front(), "/panel/api/session Vorna-Remote/2.7.122");
  }
}

TEST(ProbeRemote, SuccessKeepsInstanceIdAndProtocol) {
  LoopbackServer srv([](const TestRequest&) {
    return rawResponse(200, R"({"code":0,"data":{"product":"vorna","instance_id":"abc","protocol":1,"need_setup":false,"logged_in":false}})");
  });
  auto r = probeAll(fmt::format("127.0.0.1:{}", srv.port()));
  ASSERT_TRUE(r) << r.error().Title;
  // A bare host:port is probed first over http with the default admin path, and a plain-HTTP
  // answer has no certificate digest.
  EXPECT_EQ(r->candidate.BaseURL, fmt::format("http://127.0.0.1:{}", srv.port()));
  EXPECT_EQ(r->candidate.AdminPath, "/@admin");
  EXPECT_EQ(r->probe.InstanceID, "abc");
  EXPECT_EQ(r->probe.Protocol, 1);
  EXPECT_EQ(r->certSHA256, "");
}

TEST(ProbeRemote, WrongMemberTypesStayEmpty) {
  LoopbackServer srv([](const TestRequest&) {
    // A numeric instance_id and a string protocol are ignored rather than rejected; the probe
    // still succeeds because product matches and need_setup is absent.
    return rawResponse(200, R"({"code":0,"data":{"product":"vorna","instance_id":7,"protocol":"x"}})");
  });
  auto r = probeAll(fmt::format("127.0.0.1:{}", srv.port()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->probe.InstanceID, "");
  EXPECT_EQ(r->probe.Protocol, 0);
}

TEST(ProbeRemote, RefusedPortsListEveryTriedAddress) {
  int port = closedPort();
  auto r = probeAll(fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Title, "远端没有响应这个端口");
  EXPECT_EQ(r.error().Hints.size(), 3u);
  // A bare address is tried over http and then https; both appear in the Detail, joined by "、",
  // ahead of the raw error.
  std::string want = fmt::format("已尝试：http://127.0.0.1:{0}/@admin、https://127.0.0.1:{0}/@admin\n", port);
  EXPECT_EQ(r.error().Detail.substr(0, want.size()), want);
  EXPECT_NE(r.error().Detail.find("connection refused"), std::string::npos);
}

TEST(ProbeRemote, PlainPortProbedWithHttpsIsRetriedWithHttp) {
  LoopbackServer srv([](const TestRequest&) {
    return rawResponse(200, R"({"code":0,"data":{"product":"vorna","need_setup":false}})");
  });
  // The TLS handshake against a plain server fails as a protocol mismatch, and the http retry
  // succeeds and is reported as the candidate.
  auto r = probeAll(fmt::format("https://127.0.0.1:{}", srv.port()));
  ASSERT_TRUE(r) << r.error().Title << " " << r.error().Detail;
  EXPECT_EQ(r->candidate.Scheme, "http");
  EXPECT_EQ(r->candidate.BaseURL, fmt::format("http://127.0.0.1:{}", srv.port()));
}

TEST(ProbeRemote, NeedsSetupFoundOnlyThroughTheRetry) {
  LoopbackServer srv([](const TestRequest&) {
    return rawResponse(200, R"({"code":0,"data":{"product":"vorna","need_setup":true}})");
  });
  // The only conclusion comes from the retry, so this shows that the retry's failure is noted.
  auto r = probeAll(fmt::format("https://127.0.0.1:{}", srv.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Title, "对方还没有设置管理密码");
}

TEST(ProbeRemote, RedirectsOnTheSameHostAreFollowedOthersAnswered) {
  LoopbackServer target([](const TestRequest&) {
    return rawResponse(200, R"({"code":0,"data":{"product":"vorna","need_setup":false}})");
  });
  LoopbackServer sameHost([&](const TestRequest&) {
    // Same host name, different port, so the redirect is followed. The "/x" prefix of the Location
    // is dropped, since only scheme and host:port are taken.
    return rawResponse(302, "", {{"Location", target.url("/x/@admin/api/session")}});
  });
  auto r = probeAll(fmt::format("127.0.0.1:{}", sameHost.port()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->candidate.HostPort, fmt::format("127.0.0.1:{}", target.port()));
  EXPECT_EQ(r->candidate.AdminPath, "/@admin");  // the path stays the probed one

  LoopbackServer otherHost([&](const TestRequest&) {
    return rawResponse(302, "", {{"Location", fmt::format("http://localhost:{}/", target.port())}});
  });
  auto o = probeRemoteOnce(Context::background(), *remoteProbeClient(),
                           candidatesOf(fmt::format("http://127.0.0.1:{}", otherHost.port())).front());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind, kProbeRequestFailed);
  EXPECT_EQ(o.error().text(), "HTTP 302");
}

TEST(LooksLikeVornaSession, Rules) {
  EXPECT_FALSE(looksLikeVornaSession(Json()));
  EXPECT_FALSE(looksLikeVornaSession(Json::array()));
  // A "product" key excludes the answer even when logged_in is present.
  EXPECT_FALSE(looksLikeVornaSession(Json::parse(R"({"product":"x","logged_in":true})")));
  EXPECT_TRUE(looksLikeVornaSession(Json::parse(R"({"logged_in":true})")));
  EXPECT_TRUE(looksLikeVornaSession(Json::parse(R"({"need_setup":false})")));
  EXPECT_FALSE(looksLikeVornaSession(Json::parse(R"({"other":1})")));
}

}  // namespace
}  // namespace vorna::proxy::link
