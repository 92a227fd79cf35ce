/*
 * Tests the fnOS registry against a temporary apps root that each test fills with configs,
 * manifests, scripts and bound Unix sockets before the first lookup. The fixture builds one
 * Registry lazily on a clock held in a test field, so tests can write files first and later move
 * time forward. The tests cover which directories a scan keeps, where ports come from, socket and
 * CGI access with live status against cached scans, the scan window and root failures, and the
 * free functions for root choice and CGI URL parsing.
 */
#include "fnos/registry.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::fnos {
namespace {

// Each test gets its own TempDir; the apps root is "apps" inside it and is created before any file
// is written.
class FnosRegistryTest : public ::testing::Test {
 protected:
  FnosRegistryTest() : root(dir.file("apps")) { EXPECT_TRUE(mkdirAll(root)); }
  // Closes every descriptor that listenAt bound.
  ~FnosRegistryTest() override {
    for (int fd : sockets) ::close(fd);
  }

  // Writes a file at a path relative to the root and creates its parent directories; the chmod
  // afterwards sets the exact mode, since chmod is not reduced by the umask the way a create mode
  // is.
  void put(const std::string& rel, std::string_view text, mode_t mode = 0644) {
    std::string p = joinPath(root, rel);
    ASSERT_TRUE(mkdirAll(dirName(p)));
    ASSERT_TRUE(writeFile(p, text, mode));
    ::chmod(p.c_str(), mode);
  }
  // Places the JSON where a scan reads an application's UI config: <app>/target/ui/config.
  void config(const std::string& app, std::string_view json) { put(app + "/target/ui/config", json); }
  // Binding alone creates the socket file that stat() reports as a socket; no listen() call is
  // needed for the status checks.
  void listenAt(const std::string& rel) {
    std::string p = joinPath(root, rel);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is zeroed by a{}, so a path shorter than the buffer keeps its terminating NUL.
    ASSERT_LT(p.size(), sizeof(a.sun_path));
    std::copy(p.begin(), p.end(), a.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    sockets.push_back(fd);
  }
  Registry& reg() {
    // Built on first use with empty locale values and a clock that returns the fixture's `now`
    // through `this`, so a later change to `now` reaches the registry.
    if (!registry) registry = std::make_unique<Registry>(Registry::Options{root, {"", "", ""}, [this] { return now; }});
    return *registry;
  }
  // Refreshes on every lookup so files written just before are seen; a missing app fails the test
  // and yields a default App.
  App app(const std::string& id) {
    auto a = reg().get(id, true);
    EXPECT_TRUE(a) << id;
    return a.value_or(App{});
  }

  TempDir dir;
  std::string root;
  std::vector<int> sockets;
  // The fixed start time whose formatted ScannedAt string FreshnessAndRootFailures checks.
  WallTime now = WallTime(std::chrono::seconds(1'700'000'000));
  std::unique_ptr<Registry> registry;
};

// "-x" and a 129-byte name are rejected with warnings, ".cache" is dropped without one, and
// directories with no UI config or plain files are not listed. noDisplay at the top level or in a
// .url entry hides the app from both list and get. "A-first" sorts before "b-port" because 'A'
// (65) is below 'b' (98) in byte order.
TEST_F(FnosRegistryTest, ScanListsValidDirectoriesInByteOrderWithWarnings) {
  config("b-port", R"({".url":{"main":{"title":"Port","port":8080,"url":"/web"}}})");
  config("A-first", R"({".url":{"m":{"port":"9000"}},})");
  config("-x", "{}");
  config(std::string(129, 'a'), "{}");
  config(".cache", "{}");
  put("noconfig/target/manifest", "display_name=x\n");
  put("plainfile", "x");
  config("nothing", "{}");
  config("hidden", R"({"noDisplay":true,"port":1})");
  config("hidden2", R"({".url":{"a":{"noDisplay":true,"port":1}}})");
  auto l = reg().list(false);
  ASSERT_TRUE(l.RootAvailable);
  std::vector<std::string> ids;
  for (const auto& a : l.Apps) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A-first", "b-port", "nothing"}));
  EXPECT_EQ(l.Warnings, (std::vector<std::string>{
                            "ignored invalid application directory \"-x\"",
                            "ignored invalid application directory \"" + std::string(129, 'a') + "\"",
                            "nothing: 获取不到应用可访问的 端口 或 网关接口",
                        }));
  // Index 1 is b-port under the byte order checked above.
  const App& port = l.Apps[1];
  EXPECT_EQ(port.Name, "Port");
  EXPECT_EQ(port.AccessType, "port");
  EXPECT_EQ(port.OpenMode, "new-tab");
  EXPECT_EQ(port.Port, 8080);
  EXPECT_EQ(port.URL, "/web");
  EXPECT_EQ(port.Status, "configured");
  EXPECT_TRUE(port.Available);
  EXPECT_EQ(l.Apps[2].Status, "unsupported");
  EXPECT_EQ(l.Apps[2].OpenMode, "");
  EXPECT_EQ(l.Apps[2].Error, kUnsupportedError);
  EXPECT_FALSE(reg().get("hidden", true));
  EXPECT_FALSE(reg().get("hidden2", true));
  // The JSON of an unsupported app keeps openMode even when empty but leaves out the empty
  // version, icon, scheme, port, URL and capabilities.
  EXPECT_EQ(l.toJSON()["apps"][2].dump(),
            R"({"id":"nothing","name":"nothing","accessType":"unsupported","openMode":"","available":false,"status":"unsupported","error":"获取不到应用可访问的 端口 或 网关接口"})");
}

// "${web_port}" is filled from the wizard install field's initValue; 70000 is out of range; a
// negative port loses to a CGI URL; an empty config falls back to the manifest's service_port; the
// protocol " HTTPS " is trimmed and lowercased.
TEST_F(FnosRegistryTest, PortSources) {
  config("wiz", R"({".url":{"m":{"port":"${web_port}"}}})");
  put("wiz/wizard/install", R"([{"items":[{"field":"web_port","initValue":"8096"}]}])");
  config("big", R"({".url":{"m":{"port":70000}}})");
  config("neg", R"({"port":8080,".url":{"m":{"port":-1,"url":"/cgi/ThirdParty/neg/index.cgi"}}})");
  config("manifest", R"({})");
  put("manifest/manifest", "service_port=7000\n");
  config("tls", R"({"protocol":" HTTPS ","service_port":443,".url":{"m":{"url":"/app/x"}}})");
  EXPECT_EQ(app("wiz").Port, 8096);
  EXPECT_EQ(app("big").Status, "invalid");
  EXPECT_EQ(app("big").Error, "configured port is out of range");
  EXPECT_EQ(app("neg").AccessType, "cgi");
  EXPECT_EQ(app("manifest").Port, 7000);
  EXPECT_EQ(app("tls").Scheme, "https");
  EXPECT_EQ(app("tls").URL, "/");
}

// gatewaySocket names a file under target/, so "../x" is rejected, and a regular file in its place
// is invalid. trim.music uses the fixed socket and is published as "music". socketTarget takes the
// registered id: "music" is refused and an invalid id is not registered.
TEST_F(FnosRegistryTest, SocketApplications) {
  config("photos", R"({".url":{"m":{"gatewaySocket":"photos.sock","title":"Photos"}}})");
  config("bad", R"({"gatewaySocket":"../x"})");
  config("file", R"({"gatewaySocket":"f.sock"})");
  put("file/target/f.sock", "not a socket");
  config("trim.music", R"({})");
  put("photos/ICON.PNG", "png");
  auto photos = app("photos");
  EXPECT_EQ(photos.AccessType, "socket");
  EXPECT_EQ(photos.Status, "stopped");
  EXPECT_EQ(photos.Error, "not found");
  EXPECT_EQ(photos.URL, "/app/photos/");
  EXPECT_EQ(photos.IconURL, "/@admin/api/fnos-apps/photos/icon");
  EXPECT_EQ(app("bad").Error, "gateway socket name must be a file name");
  EXPECT_EQ(app("bad").AccessType, "unsupported");
  EXPECT_EQ(app("file").Error, "configured target is not a Unix socket");
  auto music = app("trim.music");
  EXPECT_EQ(music.URL, "/app/music/");
  EXPECT_EQ(music.socketPath, kTrimMusicSocket);
  EXPECT_EQ(reg().socketTarget("music").error().message(), "fnOS application is not a socket application");
  EXPECT_EQ(reg().socketTarget("-x").error().message(), "fnOS application is not registered");
  EXPECT_EQ(*reg().socketTarget("trim.music"), kTrimMusicSocket);

  // The socket appears: live status sees it at once, the list at the next scan.
  listenAt("photos/target/photos.sock");
  // status() stats the socket at call time, while list(false) returns the cached scan inside the
  // refresh window and list(true) rescans; index 2 is photos after bad and file.
  EXPECT_EQ(reg().status("photos")->Status, "ready");
  EXPECT_EQ(reg().list(false).Apps.at(2).Status, "stopped");
  EXPECT_EQ(reg().list(true).Apps.at(2).Status, "ready");
  EXPECT_EQ(*reg().socketTarget("photos"), joinPath(root, "photos/target/photos.sock"));
  EXPECT_EQ(reg().status("file")->Status, "invalid");
}

TEST_F(FnosRegistryTest, CGIApplications) {
  auto cgi = [&](const std::string& id, const std::string& url) {
    config(id, R"({".url":{"m":{"url":")" + url + R"("}}})");
  };
  cgi("mine", "/cgi/ThirdParty/mine/index.cgi/extra?a=b");
  put("mine/target/ui/index.cgi", "#!/bin/sh\n", 0755);
  cgi("noexec", "/cgi/ThirdParty/noexec/index.cgi");
  put("noexec/target/ui/index.cgi", "#!/bin/sh\n", 0644);
  cgi("other", "/cgi/ThirdParty/x/index.cgi");
  cgi("php", "/cgi/ThirdParty/php/index.php");
  cgi("enc", "/cgi/ThirdParty/enc/a%2fb.cgi");
  cgi("link", "/cgi/ThirdParty/link/index.cgi");
  put("outside.cgi", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(mkdirAll(joinPath(root, "link/target/ui")));
  ASSERT_EQ(::symlink(joinPath(root, "outside.cgi").c_str(), joinPath(root, "link/target/ui/index.cgi").c_str()), 0);
  auto mine = app("mine");
  EXPECT_EQ(mine.Status, "ready");
  EXPECT_EQ(mine.cgiInternalBase, "/cgi/ThirdParty/mine/index.cgi");
  EXPECT_EQ(mine.cgiQuery, "a=b");
  EXPECT_EQ(mine.Capabilities, (std::vector<std::string>{"cgi", "http", "same-origin"}));
  EXPECT_EQ(app("noexec").Status, "invalid");
  EXPECT_EQ(app("noexec").Error, "CGI script is not executable");
  EXPECT_EQ(reg().cgiTarget("noexec").error().message(), "CGI script is not executable");
  EXPECT_EQ(app("other").Error, "CGI application URL does not belong to this application");
  EXPECT_EQ(app("php").Error, "CGI script path is invalid");
  EXPECT_EQ(app("enc").Error, "CGI application URL contains an invalid path");
  EXPECT_EQ(app("link").Status, "stopped");
  EXPECT_EQ(app("link").Error, "application configuration error");
  EXPECT_EQ(reg().status("link")->Status, "invalid");
  auto t = reg().cgiTarget("mine");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AppRoot, joinPath(root, "mine"));
  EXPECT_EQ(t->ScriptPath, joinPath(root, "mine/target/ui/index.cgi"));
  EXPECT_EQ(t->DocumentRoot, joinPath(root, "mine/target/ui"));
  EXPECT_EQ(reg().cgiTarget("php").error().message(), "fnOS application is not a CGI application");
  // Removing the script after the scan shows up at once in live status as stopped.
  ASSERT_EQ(::unlink(joinPath(root, "mine/target/ui/index.cgi").c_str()), 0);
  EXPECT_EQ(reg().status("mine")->Status, "stopped");
  EXPECT_EQ(reg().status("mine")->Error, "not found");
}

// Ten seconds is inside the scan window, so ScannedAt stays the same until a refresh is forced.
TEST_F(FnosRegistryTest, FreshnessAndRootFailures) {
  config("a", R"({"port":1})");
  auto first = reg().list(false).ScannedAt;
  now += std::chrono::seconds(10);
  EXPECT_EQ(reg().list(false).ScannedAt, first);
  EXPECT_NE(reg().list(true).ScannedAt, first);
  EXPECT_EQ(first, "2023-11-14T22:13:20Z");
  // With the root gone the list is empty and its JSON apps field is null rather than an empty
  // array.
  std::filesystem::remove_all(root);
  auto l = reg().list(true);
  EXPECT_FALSE(l.RootAvailable);
  EXPECT_EQ(l.Error, "not found");
  EXPECT_TRUE(l.Apps.empty());
  EXPECT_TRUE(l.toJSON()["apps"].is_null());
  ASSERT_TRUE(writeFile(root, "file", 0644));
  EXPECT_EQ(reg().list(true).Error, "application root is not a directory");
}

// A blank argument falls back to the environment value, then the default; cleaning trims spaces,
// collapses "//", resolves ".." and drops the trailing slash, so " /x//y/../z/ " gives "/x/z". A
// non-empty argument wins over the environment.
TEST(FnosRoot, ChoiceAndCGIEntries) {
  EXPECT_EQ(fnosAppsRoot(" ", ""), "/var/apps");
  EXPECT_EQ(fnosAppsRoot("", " /x//y/../z/ "), "/x/z");
  EXPECT_EQ(fnosAppsRoot("/a", "/b"), "/a");
  EXPECT_FALSE(fnosAppsRootAvailableAt("/nonexistent"));
  const std::pair<const char*, const char*> bad[] = {
      {"", "CGI application URL is empty"},
      {"http://h/cgi/ThirdParty/mine/index.cgi", "CGI application URL is invalid"},
      {"/cgi/ThirdParty/mine/index.cgi#f", "CGI application URL is invalid"},
      {"/cgi/ThirdParty/mine/a%5Cb.cgi", "CGI application URL contains an invalid path"},
      {"/cgi/ThirdParty/mine//index.cgi", "CGI application URL path is invalid"},
      {"/cgi/ThirdParty/mine/./index.cgi", "CGI application URL path is invalid"},
      {"/cgi/ThirdParty/mine", "CGI application URL does not belong to this application"},
      {"/cgi/ThirdParty/mine/cgi", "CGI script path is invalid"},
      {"/cgi/ThirdParty/mine/index.cgi.bak", "CGI script path is invalid"},
  };
  for (const auto& [url, msg] : bad) EXPECT_EQ(parseFnosCGIEntry(url, "mine").error().message(), msg) << url;
  // The extension check ignores case, the trailing "/x/y" stays out of internalBase, and the query
  // is split off without its "?".
  auto ok = parseFnosCGIEntry("/cgi/ThirdParty/mine/Index.CGI/x/y?q=1", "mine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->internalBase, "/cgi/ThirdParty/mine/Index.CGI");
  EXPECT_EQ(ok->scriptName, "Index.CGI");
  EXPECT_EQ(ok->query, "q=1");
}

}  // namespace
}  // namespace vorna::fnos
