/*
 * Tests the takeover link end to end. A fixture runs a live peer instance, plain or TLS, with a
 * known password. It drives this instance's handler chain with requests that carry the takeover
 * cookie, then checks replies, cookies, logs and what the peer saw. Further tests script loopback
 * servers per request to cover how loginRemote judges replies, admin-path replacement and refusal,
 * and the proxy's header handling. They also cover the session store's lifetime and per-client
 * bound and the connected-at format.
 */
#include "proxy/link/remote_link.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "testing/loopback_server.h"
#include "testing/response_recorder.h"
#include "proxy/link/test_support.h"
#include "testing/fake_clock.h"

namespace vorna::proxy::link {
namespace {

using vorna::testing::makeRequest;
using vorna::testing::ResponseRecorder;
using testing::Instance;
using testing::LiveInstance;

constexpr const char* kPeerPassword = "PeerPassw0rd";
// Exact body of the disconnected reply; tests compare it byte for byte, and it is 73 bytes long.
constexpr const char* kDisconnected = R"({"code":4001,"msg":"远程连接已断开，请重新连接","data":null})";

// Returns an empty Json when the body does not parse, so lookups on a failed reply compare unequal
// instead of aborting the test.
Json bodyJSON(const ResponseRecorder& w) {
  auto j = parseFirstJSON(w.body);
  return j ? *j : Json();
}

// The takeover token of a Set-Cookie reply.
std::string takeoverCookie(const ResponseRecorder& w) {
  // 21 is the length of "proxy_remote_session="; the value runs to the first ';', or to the end
  // when there is none.
  for (const auto& v : w.result().values("Set-Cookie"))
    if (v.rfind("proxy_remote_session=", 0) == 0) return v.substr(21, v.find(';') - 21);
  return {};
}

class RemoteLinkTest : public ::testing::Test {
 protected:
  // Every test starts with a plain-HTTP peer; the TLS test replaces it.
  void SetUp() override {
    // A client that gives up during a TLS handshake (a pin mismatch does)
    // makes the serving side write to a closed socket; keep the test process
    // alive through that.
    ::signal(SIGPIPE, SIG_IGN);
    startPeer(false);
  }

  // Replaces any running peer with a new instance and sets the password that the link logins use.
  void startPeer(bool tls) {
    peer = std::make_unique<LiveInstance>(tls);
    peer->start();
    ASSERT_GT(peer->port(), 0);
    ASSERT_TRUE(peer->inst().store->SetPassword(kPeerPassword));
  }

  // With a token, the Cookie header also carries a bogus local admin cookie, so tests can show
  // that browser cookies never reach the peer. The remote address is fixed, so every call shares
  // one rate-limit key and one client IP.
  ResponseRecorder call(const std::string& method, const std::string& path, const std::string& body = {},
                        const std::string& token = {}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.push_back({"Cookie", "proxy_remote_session=" + token + "; proxy_admin_session_http=x"});
    if (method == "POST") h.push_back({"Content-Type", "application/json"});
    auto r = makeRequest(method, path, h, body);
    r.remoteAddr = "127.0.0.1:5555";
    ResponseRecorder w;
    local.server->handlerChain()(w, r);
    return w;
  }

  ResponseRecorder connect(const std::string& address, const std::string& password) {
    Json b = Json::object();
    b["address"] = address;
    b["password"] = password;
    return call("POST", "/@admin/api/remote/connect", b.dump());
  }

  // Uses EXPECT rather than ASSERT, so a failed connect returns an empty token; callers assert on
  // it.
  std::string connected() {
    auto w = connect(peer->address(), kPeerPassword);
    EXPECT_EQ(w.code, 200) << w.body;
    return takeoverCookie(w);
  }

  Instance local;
  std::unique_ptr<LiveInstance> peer;
};

TEST_F(RemoteLinkTest, ConnectWithoutLocalSessionForwardsTheAdminAPI) {
  auto w = connect(peer->address(), kPeerPassword);
  ASSERT_EQ(w.code, 200) << w.body;
  // Set by the method gate before the handler ran.
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
  std::string cookie;
  for (const auto& v : w.result().values("Set-Cookie"))
    if (v.rfind("proxy_remote_session=", 0) == 0) cookie = v;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // The test request is plain HTTP, so the cookie must not be marked Secure.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  std::string token = takeoverCookie(w);
  ASSERT_EQ(token.size(), 64u);
  Json d = bodyJSON(w)["data"];
  EXPECT_EQ(d["address"], "http://" + peer->address());
  EXPECT_EQ(d["admin_path"], "/@admin");
  EXPECT_EQ(d["version"], "2.7.122");
  EXPECT_EQ(d["protocol"], 1);
  EXPECT_EQ(d["instance_id"], peer->inst().server->identity().ID());
  EXPECT_FALSE(d["connected_at"].get<std::string>().empty());

  // The local session endpoint reports the target; status too.
  auto s = call("GET", "/@admin/api/session", {}, token);
  EXPECT_EQ(bodyJSON(s)["data"]["remote"]["address"], d["address"]);
  // Only the takeover cookie is valid here; the bogus local admin cookie gives no local login.
  EXPECT_EQ(bodyJSON(s)["data"]["logged_in"], false);
  auto st = call("GET", "/@admin/api/remote/status", {}, token);
  EXPECT_EQ(bodyJSON(st)["data"]["remote"], d);

  // An admin API call is answered by the peer with its bearer token, its user
  // agent and none of the browser's cookies.
  peer->clearSeen();
  auto api = call("GET", "/@admin/api/admin-path?x=1", {}, token);
  EXPECT_EQ(api.code, 200) << api.body;
  EXPECT_EQ(bodyJSON(api)["data"]["admin_base_path"], "/@admin");
  auto seen = peer->seen();
  ASSERT_EQ(seen.size(), 1u);
  // The peer sees the path under its own admin base.
  EXPECT_EQ(seen[0].path, "/@admin/api/admin-path");
  EXPECT_EQ(seen[0].authorization.rfind("Bearer ", 0), 0u);
  // "Bearer " (7 characters) plus the 64-character link token from the peer.
  EXPECT_EQ(seen[0].authorization.size(), 7u + 64u);
  EXPECT_EQ(seen[0].userAgent, "Vorna-Remote/2.7.122");
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[0].forwardedHost, peer->address());

  // A POST body streams through; the peer's cookies never come back.
  auto logout = call("POST", "/@admin/api/logout", "{}", token);
  EXPECT_EQ(logout.code, 200);
  EXPECT_TRUE(logout.result().values("Set-Cookie").empty());
  // That logout ended the link session on the peer.
  auto after = call("GET", "/@admin/api/settings", {}, token);
  EXPECT_EQ(after.code, 401);
  auto ping = call("GET", "/@admin/api/remote/ping", {}, token);
  EXPECT_EQ(bodyJSON(ping)["data"]["reason"], "token_invalid");
}

TEST_F(RemoteLinkTest, StartingATakeoverEndsTheLocalAdminSession) {
  ASSERT_TRUE(local.store->SetPassword("LocalPassw0rd"));
  auto localToken = local.server->sessions().CreateKind(core::kSessionKindWeb);
  ASSERT_TRUE(localToken);
  Json b = Json::object();
  b["address"] = peer->address();
  b["password"] = kPeerPassword;
  auto r = makeRequest("POST", "/@admin/api/remote/connect",
                       {{"Content-Type", "application/json"}, {"Cookie", "proxy_admin_session_http=" + *localToken}},
                       b.dump());
  r.remoteAddr = "127.0.0.1:5555";
  ResponseRecorder w;
  local.server->handlerChain()(w, r);
  ASSERT_EQ(w.code, 200) << w.body;
  // A connect that carries a valid local admin cookie must invalidate that session and send a
  // clearing cookie with Max-Age=0.
  EXPECT_FALSE(local.server->sessions().Valid(*localToken));
  bool cleared = false;
  for (const auto& v : w.result().values("Set-Cookie"))
    if (v.rfind("proxy_admin_session_http=;", 0) == 0 && v.find("Max-Age=0") != std::string::npos) cleared = true;
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(takeoverCookie(w).empty());
}

TEST_F(RemoteLinkTest, WithoutTakeoverCookieRoutesStayLocal) {
  auto api = call("GET", "/@admin/api/settings");
  // Without a takeover cookie the request stays local; this instance has no password set, so it
  // answers 403.
  EXPECT_EQ(api.code, 403);  // this instance has no password yet
  EXPECT_TRUE(peer->seen().empty());
  auto ping = call("GET", "/@admin/api/remote/ping");
  EXPECT_EQ(bodyJSON(ping)["data"], Json::parse(R"({"ok":false,"reason":"no_session","message":"接管会话已失效"})"));
  // Any takeover cookie naming no session, here 64 'a' characters, yields the 502 disconnected
  // body.
  auto stale = call("GET", "/@admin/api/settings", {}, std::string(64, 'a'));
  EXPECT_EQ(stale.code, 502);
  EXPECT_EQ(stale.body, kDisconnected);
  EXPECT_EQ(stale.body.size(), 73u);
  auto root = call("GET", "/", {}, std::string(64, 'a'));
  EXPECT_EQ(root.body, kDisconnected);
  // The session endpoint still answers locally.
  auto s = call("GET", "/@admin/api/session", {}, std::string(64, 'a'));
  EXPECT_EQ(s.code, 200);
  EXPECT_TRUE(bodyJSON(s)["data"]["remote"].is_null());
}

// Covers a wrong password, a blank password, an extra body key, an address refused at parse time,
// and the wrong method.
TEST_F(RemoteLinkTest, ConnectFailures) {
  auto wrong = connect(peer->address(), "nope-nope");
  EXPECT_EQ(wrong.code, 401);
  // The friendly error's whole JSON shape is checked, including an empty detail.
  EXPECT_EQ(bodyJSON(wrong), Json::parse(R"({"code":401,"msg":"密码错误","hints":["请确认输入的是对方设备的管理密码","注意区分大小写"],"detail":""})"));
  EXPECT_TRUE(takeoverCookie(wrong).empty());

  auto blank = connect(peer->address(), "   ");
  EXPECT_EQ(blank.code, 400);
  EXPECT_EQ(bodyJSON(blank)["msg"], "请输入对方的管理密码");

  auto extra = call("POST", "/@admin/api/remote/connect", R"({"address":"x","password":"y","z":1})");
  EXPECT_EQ(extra.code, 400);
  EXPECT_EQ(bodyJSON(extra)["msg"], "请求格式错误");

  auto bad = connect("169.254.1.1", "pw");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bodyJSON(bad)["msg"], "地址格式不对");
  EXPECT_EQ(bodyJSON(bad)["detail"], "不允许连接该地址");

  auto get = call("GET", "/@admin/api/remote/connect");
  EXPECT_EQ(get.code, 405);
  EXPECT_EQ(get.result().get("Allow"), "POST");
}

TEST_F(RemoteLinkTest, ClosedPortAndForeignService) {
  // The server is destroyed at the end of the block, leaving a port on which nothing is expected
  // to listen.
  int port;
  {
    vorna::testing::LoopbackServer s([](const vorna::testing::TestRequest&) { return std::string(); });
    port = s.port();
  }
  auto closed = connect(fmt::format("127.0.0.1:{}", port), "pw");
  EXPECT_EQ(closed.code, 502);
  EXPECT_EQ(bodyJSON(closed)["msg"], "远端没有响应这个端口");
  EXPECT_EQ(bodyJSON(closed)["hints"].size(), 3u);

  // An HTTP service that answers 404 to everything is not taken for a peer.
  vorna::testing::LoopbackServer web([](const vorna::testing::TestRequest&) {
    return vorna::testing::rawResponse(404, "404 page not found");
  });
  auto foreign = connect(fmt::format("127.0.0.1:{}", web.port()), "pw");
  EXPECT_EQ(foreign.code, 502);
  EXPECT_EQ(bodyJSON(foreign)["msg"], "没有在这个地址上找到 Vorna 管理入口");
}

// After the peer stops, ping reports unreachable, and a forwarded request gets the disconnected
// body.
TEST_F(RemoteLinkTest, PeerStoppedThenRestarted) {
  std::string token = connected();
  ASSERT_FALSE(token.empty());
  peer->stop();
  auto ping = call("GET", "/@admin/api/remote/ping", {}, token);
  EXPECT_EQ(bodyJSON(ping)["data"]["ok"], false);
  EXPECT_EQ(bodyJSON(ping)["data"]["reason"], "unreachable");
  EXPECT_EQ(bodyJSON(ping)["data"]["message"], "远端没有响应这个端口");
  {
    log::ScopedCapture cap;
    auto api = call("GET", "/@admin/api/settings", {}, token);
    EXPECT_EQ(api.code, 502);
    EXPECT_EQ(api.body, kDisconnected);
    // The proxy failure is logged with the peer's address, and the token must not appear in the
    // log.
    EXPECT_TRUE(cap.contains("[remote] 代理失败 http://" + peer->address())) << cap.text();
    EXPECT_FALSE(cap.contains(token));
  }
}

// After a restart the peer refuses the old token: reuse answers 401, while a password padded with
// spaces is trimmed and makes a new session that replaces the old one.
TEST_F(RemoteLinkTest, RestartedPeerRefusesTheTokenAndReconnectRenewsIt) {
  std::string token = connected();
  peer->restart();
  ASSERT_GT(peer->port(), 0);
  ASSERT_TRUE(peer->inst().store->HasPassword());
  auto ping = call("GET", "/@admin/api/remote/ping", {}, token);
  Json d = bodyJSON(ping)["data"];
  EXPECT_EQ(d["reason"], "token_invalid");
  EXPECT_EQ(d["message"], "远端会话已失效（远端可能已重启），请重新输入管理密码");
  EXPECT_EQ(d["address"], "http://" + peer->address());

  auto reuse = call("POST", "/@admin/api/remote/reconnect", "{}", token);
  EXPECT_EQ(reuse.code, 401);
  EXPECT_EQ(bodyJSON(reuse)["msg"], "远端会话已失效（远端可能已重启），请重新输入管理密码");

  auto fresh = call("POST", "/@admin/api/remote/reconnect", fmt::format(R"({{"password":" {} "}})", kPeerPassword), token);
  ASSERT_EQ(fresh.code, 200) << fresh.body;
  EXPECT_EQ(bodyJSON(fresh)["data"]["reused"], false);
  std::string next = takeoverCookie(fresh);
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, token);
  // The old token's session was deleted by the reconnect, so its status reports remote as null.
  EXPECT_EQ(call("GET", "/@admin/api/remote/status", {}, token).body.find("\"remote\":null") != std::string::npos, true);

  auto healthy = call("POST", "/@admin/api/remote/reconnect", "", next);
  EXPECT_EQ(healthy.code, 400);  // an empty body is not a JSON object
  // With a healthy session, reuse answers 200 and sets no cookie.
  healthy = call("POST", "/@admin/api/remote/reconnect", "{}", next);
  ASSERT_EQ(healthy.code, 200) << healthy.body;
  EXPECT_EQ(bodyJSON(healthy)["data"]["reused"], true);
  EXPECT_TRUE(healthy.result().values("Set-Cookie").empty());
}

// Disconnect sends exactly one clearing cookie, the token stops working, and a disconnect without
// a cookie still clears.
TEST_F(RemoteLinkTest, DisconnectClearsTheCookie) {
  std::string token = connected();
  auto w = call("POST", "/@admin/api/remote/disconnect", {}, token);
  EXPECT_EQ(w.code, 200);
  auto cookies = w.result().values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("proxy_remote_session=;", 0), 0u) << cookies[0];
  EXPECT_NE(cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(call("GET", "/@admin/api/settings", {}, token).body, kDisconnected);
  auto none = call("POST", "/@admin/api/remote/disconnect");
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(none.result().values("Set-Cookie").size(), 1u);
}

// First HTTPS contact records the pin in a file readable only by its owner (0600); the same key is
// accepted again.
TEST_F(RemoteLinkTest, ChangedCertificateIsRefusedBeforeThePasswordIsSent) {
  startPeer(true);
  auto first = connect("https://" + peer->address(), kPeerPassword);
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(bodyJSON(first)["data"]["address"], "https://" + peer->address());
  std::string pins = joinPath(local.dataDir, kPeerPinsFileName);
  struct stat st {};
  ASSERT_EQ(::stat(pins.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Forwarding works over the pinned connection.
  auto api = call("GET", "/@admin/api/admin-path", {}, takeoverCookie(first));
  EXPECT_EQ(api.code, 200) << api.body;

  // Same key again: accepted.
  EXPECT_EQ(connect("https://" + peer->address(), kPeerPassword).code, 200);

  int port = peer->port();
  peer->stop();
  // Deleting the peer's tls directory and restarting it on the same port gives it a new
  // certificate.
  std::filesystem::remove_all(joinPath(peer->dataDir(), "tls"));
  peer->start(port);
  ASSERT_TRUE(peer->inst().store->HasPassword());
  peer->clearSeen();
  auto again = connect("https://" + peer->address(), kPeerPassword);
  EXPECT_EQ(again.code, 502);
  EXPECT_EQ(bodyJSON(again)["msg"], "对方的证书已变更，已拒绝连接");
  EXPECT_NE(bodyJSON(again)["detail"].get<std::string>().find("https://" + peer->address()), std::string::npos);
  // The refusal must come before login: the peer never sees a login request.
  for (const auto& s : peer->seen()) EXPECT_NE(s.path, "/@admin/api/link/login");
  // The old session's proxy is pinned to the old key: it refuses the new peer.
  auto old = call("GET", "/@admin/api/admin-path", {}, takeoverCookie(first));
  EXPECT_EQ(old.body, kDisconnected);
}

// Each Get renews the session: two 6-day steps leave it valid, while a gap longer than kLifetime
// expires it, and the expired lookup removes it.
TEST(RemoteSessionStore, LifetimeRenewalAndBoundPerClient) {
  FakeMonoClock clock;
  RemoteSessionStore store(clock.fn());
  auto t = std::make_shared<RemoteTarget>();
  auto a = store.Create(t, "ip1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 64u);
  clock.advance(std::chrono::hours(24 * 6));
  EXPECT_TRUE(store.Get(*a));  // renews
  clock.advance(std::chrono::hours(24 * 6));
  EXPECT_TRUE(store.Get(*a));
  clock.advance(RemoteSessionStore::kLifetime + std::chrono::seconds(1));
  EXPECT_FALSE(store.Get(*a));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.Get(""));

  std::vector<std::string> tokens;
  // Making kMaxPerClient+3 sessions from one IP, one second apart, keeps only kMaxPerClient of
  // them. Together with the other IP's one session, the size is kMaxPerClient+1.
  for (size_t i = 0; i < RemoteSessionStore::kMaxPerClient + 3; i++) {
    tokens.push_back(*store.Create(t, "ip2"));
    clock.advance(std::chrono::seconds(1));
  }
  auto other = store.Create(t, "ip3");
  EXPECT_EQ(store.size(), RemoteSessionStore::kMaxPerClient + 1);
  EXPECT_FALSE(store.Get(tokens.front()));  // the least recently used went first
  EXPECT_TRUE(store.Get(tokens.back()));
  EXPECT_TRUE(store.Get(*other));

  // Once every session is past its lifetime, sweep removes them all and returns how many it
  // removed.
  clock.advance(RemoteSessionStore::kLifetime + std::chrono::seconds(1));
  EXPECT_EQ(store.sweep(), RemoteSessionStore::kMaxPerClient + 1);
  EXPECT_EQ(store.size(), 0u);
}

TEST(FormatConnectedAt, RFC3339WithFraction) {
  // 250 ms past a whole second must show as a ".25" fraction. The string ends either in Z or in a
  // numeric offset, whose colon is third from the end.
  WallTime t = WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  std::string s = formatConnectedAt(t);
  EXPECT_NE(s.find(".25"), std::string::npos) << s;
  EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 3] == ':') << s;
}

}  // namespace
}  // namespace vorna::proxy::link

namespace vorna::proxy::link {
namespace {

using vorna::testing::LoopbackServer;
using vorna::testing::rawResponse;
using vorna::testing::TestRequest;

// Each case starts a fresh loopback server; the request is checked the same way every time:
// method, target, content type, user agent and the compact body with escaped quotes.
TEST(LoginRemote, PeerRepliesAndTheirFailures) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // failure text; empty: success
    bool friendlyWant;
    int friendlyStatus;
  } cases[] = {
      {200, R"({"code":0,"data":{"token":"tok","admin_path":"/x","version":"9","protocol":1}})", {}, "", false, 0},
      {401, R"({"code":401,"msg":"密码错误"})", {}, "密码错误", true, 401},
      {429, R"({"code":429,"msg":" 请求过于频繁，请稍后再试 "})", {}, "请求过于频繁，请稍后再试", false, 0},
      {403, R"({"code":403,"msg":""})", {}, "登录失败（HTTP 403）", false, 0},
      {200, R"({"code":0,"data":{}})", {}, "对方没有返回访问令牌", false, 0},
      {200, R"({"code":0,"data":{"token":5}})", {}, "对方的响应无法识别", true, 502},
      {200, "<html>", {}, "对方的响应无法识别", true, 502},
      {302, "", {{"Location", "/elsewhere"}}, "对方的响应无法识别", true, 502},
      {302, R"({"code":0})", {{"Location", "/elsewhere"}}, "登录失败（HTTP 302）", false, 0},
  };
  for (const auto& c : cases) {
    std::string got;
    // got is written on the server's thread and read after the call returns.
    LoopbackServer srv([&](const TestRequest& r) {
      got = r.method + " " + r.target + " " + r.header("Content-Type") + " " + r.header("User-Agent") + " " + r.body;
      return rawResponse(c.status, c.body, c.headers);
    });
    RemoteAddress cand{"http", fmt::format("127.0.0.1:{}", srv.port()), "/p", fmt::format("http://127.0.0.1:{}", srv.port())};
    auto r = loginRemote(Context::background(), *remoteHTTPClient(), "pw \"x\"", cand);
    EXPECT_EQ(got, "POST /p/api/link/login application/json Vorna-Remote/2.7.122 "
                   "{\"client_name\":\"Vorna Desktop\",\"client_version\":\"2.7.122\",\"password\":\"pw \\\"x\\\"\"}");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->token, "tok");
      EXPECT_EQ(r->admin_path, "/x");
      EXPECT_EQ(r->version, "9");
      EXPECT_EQ(r->protocol, 1);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
    EXPECT_EQ(r.error().friendly.has_value(), c.friendlyWant) << c.body;
    if (c.friendlyWant) {
      EXPECT_EQ(r.error().friendly->Status, c.friendlyStatus);
    }
  }
}

// The probe finds the peer under /@admin, but the login reports /custom. Forwarded requests must
// then go to /custom with the bearer token, and the peer's Set-Cookie is stripped while its other
// headers pass.
TEST(EstablishRemote, LoginAdminPathReplacesTheProbedOneForForwarding) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> seen;
  std::mutex mu;
  LoopbackServer srv([&](const TestRequest& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.method + " " + r.target + " " + r.header("Authorization"));
    }
    if (r.target == "/@admin/api/session")
      return rawResponse(200, R"({"code":0,"data":{"product":"vorna","need_setup":false,"instance_id":"peer"}})");
    if (r.target == "/@admin/api/link/login")
      return rawResponse(200, R"({"code":0,"data":{"token":"T","admin_path":"/custom","version":"2.7.122","protocol":1}})");
    return rawResponse(200, "streamed", {{"Set-Cookie", "a=b"}, {"X-Peer", "1"}});
  });
  Instance local;
  auto target = local.link->establishRemote(Context::background(), fmt::format("127.0.0.1:{}", srv.port()), "pw");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ((*target)->AdminPath, "/custom");
  EXPECT_EQ((*target)->InstanceID, "peer");
  EXPECT_EQ((*target)->Address, fmt::format("http://127.0.0.1:{}", srv.port()));
  auto r = makeRequest("GET", "/@admin/api/files/list?p=%2F", {{"Cookie", "x=y"}});
  ResponseRecorder w;
  (*target)->proxy->serve(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "streamed");
  EXPECT_EQ(w.result().get("X-Peer"), "1");
  EXPECT_FALSE(w.result().has("Set-Cookie"));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.back(), "GET /custom/api/files/list?p=%2F Bearer T");
}

// Each admin path in the list must make establishRemote fail as an unrecognised reply. The
// internal server must never be contacted.
TEST(EstablishRemote, PeerAdminPathThatIsNotABasePathIsRefused) {
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<int> internalHits{0};
  LoopbackServer internal([&](const TestRequest&) {
    internalHits++;
    return rawResponse(200, R"({"code":0,"data":{"secret":true}})");
  });
  std::string reported;
  LoopbackServer srv([&](const TestRequest& r) {
    if (r.target == "/@admin/api/session")
      return rawResponse(200, R"({"code":0,"data":{"product":"vorna","need_setup":false,"instance_id":"peer"}})");
    Json d = Json::object();
    d["token"] = "T";
    d["admin_path"] = reported;
    d["version"] = "2.7.122";
    Json env = Json::object();
    env["code"] = 0;
    env["data"] = d;
    return rawResponse(200, env.dump());
  });
  Instance local;
  for (std::string path : {fmt::format("@127.0.0.1:{}/internal", internal.port()),
                           fmt::format("/@127.0.0.1:{}/internal", internal.port()), std::string("/ok/../../x"),
                           std::string("//127.0.0.1/xxxxxx"), std::string("/manage/"), std::string("/a%2fbcdef"),
                           std::string("/@admin/x")}) {
    reported = path;
    auto target = local.link->establishRemote(Context::background(), fmt::format("127.0.0.1:{}", srv.port()), "pw");
    ASSERT_FALSE(target) << path;
    EXPECT_EQ(target.error().text(), "对方的响应无法识别") << path;
  }
  EXPECT_EQ(internalHits.load(), 0);
}

}  // namespace
}  // namespace vorna::proxy::link

namespace vorna::proxy::link {
namespace {

// A HEAD reply passes with no body. Headers named in Connection are dropped in both directions,
// and X-Forwarded-For gains a second address after the client's.
TEST(RemoteProxy, HeadAndBodiesPassWithoutHopByHopHeaders) {
  std::vector<std::string> seen;
  std::mutex mu;
  vorna::testing::LoopbackServer srv([&](const vorna::testing::TestRequest& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.method + " " + r.target + " " + r.body + " " + r.header("Connection") + "|" +
                     r.header("X-Drop") + "|" + r.header("X-Forwarded-For"));
    }
    if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    return vorna::testing::rawResponse(201, "echo:" + r.body, {{"Connection", "X-Hop"}, {"X-Hop", "1"}});
  });
  RemoteAddress cand{"http", fmt::format("127.0.0.1:{}", srv.port()), "/p", fmt::format("http://127.0.0.1:{}", srv.port())};
  // Passed this way, the proxy rewrites targets under /@admin to /p and leaves other paths such as
  // /other unchanged.
  RemoteProxy proxy(cand, "/p", "T", "");

  auto head = vorna::testing::makeRequest("HEAD", "/@admin/x");
  vorna::testing::ResponseRecorder hw;
  proxy.serve(hw, head);
  EXPECT_EQ(hw.code, 200);
  EXPECT_EQ(hw.body, "");

  auto post = vorna::testing::makeRequest("POST", "/other?q=1",
                                      {{"Connection", "X-Drop"}, {"X-Drop", "1"}, {"X-Forwarded-For", "10.0.0.1"}},
                                      "payload");
  vorna::testing::ResponseRecorder pw;
  proxy.serve(pw, post);
  EXPECT_EQ(pw.code, 201);
  EXPECT_EQ(pw.body, "echo:payload");
  EXPECT_FALSE(pw.result().has("X-Hop"));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  // Method, rewritten target, empty body and empty Connection header, up to the first separator.
  EXPECT_EQ(seen[0].substr(0, 12), "HEAD /p/x  |");
  EXPECT_EQ(seen[1], "POST /other?q=1 payload ||10.0.0.1, 192.0.2.1");
}

}  // namespace
}  // namespace vorna::proxy::link
