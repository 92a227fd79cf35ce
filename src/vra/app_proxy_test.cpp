/*
 * Exercises the application proxy from its free helpers up to the registered routes. The path,
 * socket and redirect tests call the helpers directly with tables of inputs. The guard tests wrap
 * requireVRAProxyAuth around a handler that answers 204, so a 204 means the guard let the request
 * through. The fixture tests send whole requests through the host and check status, body and the
 * manager's recorded state. Order matters there: a package is installed before its route is
 * queried, and the stop in the on-demand test is what turns later requests into refusals.
 */
#include "vra/app_proxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/store.h"
#include "vra/host_test_kit.h"

namespace vorna::vra {
namespace {

namespace proxykit = ::vorna::testkit;
using ProxyTest = hosttest::VRAHostTest;

TEST(VRAProxyPaths, ApplicationIDFromThePath) {
  // Each row pairs a path with the ID it must yield. The nullopt rows cover a missing ID, a wrong
  // prefix, an uppercase ID, dot segments at any depth, a backslash and an embedded NUL. The NUL
  // row uses the length constructor (15 bytes), since a plain literal would stop at the NUL.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/apps/notes/", "notes"},
      {"/apps/notes", "notes"},
      {"/apps/notes//x", "notes"},
      {"/apps/notes/a/b?c", "notes"},
      {"/apps/", std::nullopt},
      {"/apps", std::nullopt},
      {"/app/notes/", std::nullopt},
      {"/apps/Notes/", std::nullopt},
      {"/apps/notes/../x", std::nullopt},
      {"/apps/notes/./x", std::nullopt},
      {"/apps/notes/x\\y", std::nullopt},
      {std::string("/apps/notes/x\0y", 15), std::nullopt},
      {"/apps/../etc", std::nullopt},
  };
  // Streaming the path into the failure message names the failing row.
  for (const auto& [path, want] : cases) EXPECT_EQ(vraAppIDFromProxyPath(path), want) << path;
}

TEST(VRAProxyPaths, OnlyAnAbsoluteCleanSocketPasses) {
  TempDir t{"vra-sock"};
  std::string sock = t.file("app.sock");
  // Binding alone creates the socket file; nothing listens on it, and the check is still expected
  // to pass.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf truncates rather than overflowing if the temporary path is longer than sun_path.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A link that points at the valid socket must still be rejected.
  ASSERT_EQ(::symlink(sock.c_str(), t.file("link.sock").c_str()), 0);
  ASSERT_TRUE(writeFile(t.file("plain"), "x", 0600));
  EXPECT_TRUE(validVRAUnixSocket(sock));
  // Surrounding whitespace is tolerated: the padded path passes.
  EXPECT_TRUE(validVRAUnixSocket(" " + sock + "\n"));
  // The rejects are empty, a link, a regular file, a missing file, a doubled slash, a dot segment,
  // a relative name and a trailing NUL.
  for (const std::string& bad : {std::string(), t.file("link.sock"), t.file("plain"), t.file("missing.sock"),
                                 t.path() + "//app.sock", t.path() + "/./app.sock", std::string("app.sock"),
                                 sock + std::string(1, '\0')})
    EXPECT_FALSE(validVRAUnixSocket(bad)) << bad;
  ::close(fd);
}

TEST(VRAProxyPaths, RedirectsMoveUnderThePrefix) {
  // All rows use client host vorna.test:8080 and ID notes. "/apps/notesx" only shares the prefix
  // text, so it gains a full prefix. The mixed-case absolute URL matches the client host, comes
  // back lowercased with the prefix inserted and its query and fragment kept, and userinfo is
  // dropped. Scheme-relative, relative and other-host values stay unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/login", "/apps/notes/login"},
      {"/", "/apps/notes/"},
      {"/apps/notes", "/apps/notes"},
      {"/apps/notes/ok", "/apps/notes/ok"},
      {"/apps/notesx", "/apps/notes/apps/notesx"},
      {"login", "login"},
      {"mailto:a@b.test", "mailto:a@b.test"},
      {"http://Vorna.Test:8080/x?y=1#f", "http://vorna.test:8080/apps/notes/x?y=1#f"},
      {"http://user@vorna.test:8080/x", "http://vorna.test:8080/apps/notes/x"},
      {"https://other.test/x", "https://other.test/x"},
      {"//other.test/x", "//other.test/x"},
      {" /login ", "/apps/notes/login"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewriteVRALocationValue(in, "vorna.test:8080", "notes"), want) << in;
  http::Header h;
  h.add("Location", "/a");
  h.add("Location", "https://other.test/b");
  rewriteVRALocation(h, "vorna.test:8080", "notes");
  // Both Location values survive in their order; only the same-host path is rewritten.
  EXPECT_EQ(h.values("Location"), (std::vector<std::string>{"/apps/notes/a", "https://other.test/b"}));
}

// The guard over a next handler that answers 204.
struct GuardAnswer {
  int status;
  std::string body;
};

// Builds a fresh guard on each call and records what it wrote; state lives in the fixture's host,
// so a login between calls is seen by the next call.
GuardAnswer guarded(proxykit::HostFixture& f, http::Request r) {
  auto h = requireVRAProxyAuth(*f.host, [](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); });
  proxykit::ResponseRecorder w;
  h(w, r);
  return {w.code, w.body};
}

TEST(VRAProxyGuard, SetupSessionAndAdminPath) {
  proxykit::HostFixture f;
  // Before login the store has no administrator password, so the answer is 503 whatever the Accept
  // header; the JSON form carries an English msg.
  auto setup = guarded(f, proxykit::request("GET", "/apps/x/").header("Accept", "text/html"));
  EXPECT_EQ(setup.status, 503);
  EXPECT_TRUE(contains(setup.body, "尚未初始化"));
  auto setupJSON = guarded(f, proxykit::request("GET", "/apps/x/").header("Accept", "application/json"));
  EXPECT_EQ(parseJSON(setupJSON.body)->at("msg"), "manager is not initialized");

  // After login the store is set up, so a request with no credentials gets 401: a page linking to
  // the default admin path for HTML, a code/msg envelope for JSON.
  std::string token = f.login();
  auto page = guarded(f, proxykit::request("GET", "/apps/x/").header("Accept", "text/html"));
  EXPECT_EQ(page.status, 401);
  EXPECT_TRUE(contains(page.body, "请重新登录 Vorna"));
  EXPECT_TRUE(contains(page.body, "登录后重新打开该应用即可。"));
  EXPECT_TRUE(contains(page.body, "href=\"/@admin/\""));
  auto api = guarded(f, proxykit::request("GET", "/apps/x/").header("Accept", "application/json"));
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(*parseJSON(api.body), (Json{{"code", 401}, {"msg", "未授权"}}));
  // The token is accepted from the session cookie or from an Authorization bearer header.
  for (auto r : {proxykit::request("GET", "/apps/x/").cookie("proxy_admin_session_http", token),
                 proxykit::request("GET", "/apps/x/").header("Authorization", "Bearer " + token)})
    EXPECT_EQ(guarded(f, r).status, 204);
  // A session token is never taken from the query.
  EXPECT_EQ(guarded(f, proxykit::request("GET", "/apps/x/?token=" + token)).status, 401);

  // A visitor without a session never learns a custom admin path.
  ASSERT_TRUE(f.store().SetAdminBasePath("/console"));
  auto custom = guarded(f, proxykit::request("GET", "/apps/x/"));
  EXPECT_EQ(custom.status, 401);
  EXPECT_FALSE(contains(custom.body, "/console"));
}

TEST_F(ProxyTest, RoutesAnswerNotFoundForWhatIsNoSocketApplication) {
  // Sends an authenticated GET with a chosen Accept header, JSON by default.
  auto session = [&](const std::string& target, const std::string& accept = "application/json") {
    return send(proxykit::request("GET", target).cookie("proxy_admin_session_http", token).header("Accept", accept));
  };
  // A missing ID, an invalid ID and an unknown application all get the same plain-text 404.
  for (std::string path : {"/apps", "/apps/", "/apps/Bad/", "/apps/nobody/"}) {
    auto a = session(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.text, "404 page not found\n") << path;
  }
  // Without a session the guard answers 401 before any application lookup.
  EXPECT_EQ(send(proxykit::request("GET", "/apps/x/").header("Accept", "application/json")).status, 401);

  // An application installed to listen on a port exists but is refused with 404, an explanatory
  // msg for JSON and a page for HTML.
  ASSERT_EQ(uploadPackage("/install", package("port-app", "1.0.0", hosttest::PackageSpec().onPort())).status, 200);
  auto port = session("/apps/port-app/");
  EXPECT_EQ(port.status, 404);
  EXPECT_EQ(port.body["msg"], "application does not use the VRA Socket proxy");
  EXPECT_TRUE(contains(session("/apps/port-app/", "text/html").text, "该应用使用独立端口"));
}

TEST_F(ProxyTest, StartsOnDemandButNotAfterAUserStop) {
  // The freshly installed package starts stopped; the first proxied request starts it and is
  // forwarded, returning the application's "ok".
  ASSERT_EQ(uploadPackage("/install", package("lazy-app", "1.0.0")).status, 200);
  EXPECT_EQ(manager->Get("lazy-app")->Status, kStatusStopped);
  auto req = [&](const std::string& accept) {
    return proxykit::request("GET", "/apps/lazy-app/page?a=1").cookie("proxy_admin_session_http", token).header("Accept", accept);
  };
  auto first = send(req("text/html"));
  EXPECT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.text, "ok");
  EXPECT_EQ(manager->Get("lazy-app")->Status, kStatusRunning);

  // An explicit stop through the admin API makes later proxy requests answer 409 instead of
  // restarting; the status stays stopped after both.
  ASSERT_EQ(send(admin("POST", "/lazy-app/stop")).status, 200);
  auto refused = send(req("application/json"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["msg"], "该应用已被停止，请在应用中心启动后再使用");
  auto page = send(req("text/html"));
  EXPECT_EQ(page.status, 409);
  EXPECT_TRUE(contains(page.text, "应用标识：lazy-app"));
  EXPECT_TRUE(contains(page.text, "href=\"/@admin/\""));
  EXPECT_EQ(manager->Get("lazy-app")->Status, kStatusStopped);

  // One that failed is started again.
  ASSERT_EQ(send(admin("POST", "/lazy-app/start")).status, 200);
  // This package's process exits, so after installation a proxied request ends in 502 with an
  // English msg.
  auto broken = uploadPackage("/install", package("dead-app", "1.0.0", hosttest::PackageSpec().exits()));
  ASSERT_EQ(broken.status, 200);
  auto dead = send(proxykit::request("GET", "/apps/dead-app/").cookie("proxy_admin_session_http", token).header("Accept", "application/json"));
  EXPECT_EQ(dead.status, 502);
  EXPECT_EQ(dead.body["msg"], "VRA application service is unavailable");
}

}  // namespace
}  // namespace vorna::vra
