/*
 * Exercises the identity tier end to end. The tests cover alias normalization and splitting, the
 * stage order of matching, resolve against a temporary folder of icon files and a recording fake
 * cache, and the size and type limits of the icon file reader.
 */
#include "system/port_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "icons/test_support.h"
#include "testing/temp_dir.h"

namespace vorna::system {
namespace {

using IdentityAliases = std::set<std::string>;

// One expectation per alias rule, covering trimming, case folding, non-ASCII letters, image
// segments, container-name stems and generic process names.
TEST(PortIdentityAliases, Table) {
  EXPECT_EQ(normalizeSystemPortIconIdentityAlias(" My_App-2 "), "myapp2");
  // Non-ASCII letters survive in lowercase, while the space between the two words is dropped.
  EXPECT_EQ(normalizeSystemPortIconIdentityAlias("Jéllyfin 影音"), "jéllyfin影音");
  // The repository alias keeps the "library" namespace ("librarynginx"), but "library" itself is
  // not added as a segment.
  EXPECT_EQ(systemPortIconImageIdentityAliases("nginx:latest"), (IdentityAliases{"nginx", "librarynginx"}));
  EXPECT_EQ(systemPortIconImageIdentityAliases("team/app:1"), (IdentityAliases{"teamapp", "team", "app"}));
  EXPECT_TRUE(systemPortIconImageIdentityAliases("").empty());
  // The reference does not parse, so no aliases come out at all.
  EXPECT_TRUE(systemPortIconImageIdentityAliases("UPPER CASE!").empty());
  EXPECT_EQ(systemPortIconContainerNameIdentityAliases("/jellyfin-2"), (IdentityAliases{"jellyfin2", "jellyfin"}));
  // An underscore before a numeric suffix also splits off the stem, and the leading zero stays in
  // the full alias.
  EXPECT_EQ(systemPortIconContainerNameIdentityAliases("app_01"), (IdentityAliases{"app01", "app"}));
  EXPECT_EQ(systemPortIconContainerNameIdentityAliases("web3"), (IdentityAliases{"web3"}));
  // After trimming and stripping slashes nothing is left, so the set is empty rather than holding
  // an empty alias.
  EXPECT_TRUE(systemPortIconContainerNameIdentityAliases(" / ").empty());
  EXPECT_EQ(systemPortIconProcessIdentityAlias("/opt/Jellyfin/jellyfin.exe"), "jellyfin");
  EXPECT_FALSE(systemPortIconProcessIdentityAlias("/usr/bin/python3"));
  // "docker-proxy" is in the generic list, so even a container proxy process never identifies an
  // application.
  EXPECT_FALSE(systemPortIconProcessIdentityAlias("docker-proxy"));
  EXPECT_FALSE(systemPortIconProcessIdentityAlias("  "));
}

// Builds a candidate from provider "vra", with the fields in aggregate order (Provider, ID, Name,
// Runtime, PID, Ports). The runtime defaults to "native", so Source resolves to "process".
PortIconIdentityCandidate identityCandidate(std::string id, std::string name, int32_t pid, std::vector<int> ports,
                               std::string runtime = "native") {
  return {"vra", std::move(id), std::move(name), std::move(runtime), pid, std::move(ports)};
}

TEST(PortIdentityMatch, Stages) {
  // The two Gitea entries share port 3000 to force an ambiguous stage. The "nginx" entry has no
  // PID or ports, so only alias stages can reach it.
  std::vector<PortIconIdentityCandidate> list = {identityCandidate("jellyfin", "Jellyfin", 100, {8096}),
                                                 identityCandidate("gitea", "Gitea", 0, {3000}), identityCandidate("gitea-2", "Gitea 2", 0, {3000}),
                                                 identityCandidate("nginx", "Web", 0, {})};
  struct Case {
    docker::PortIconTarget t;
    std::string id;  // "" = none
  };
  auto target = [](int port, int32_t pid, std::string proc, std::string cname, std::string image) {
    docker::PortIconTarget t;
    t.Port = port;
    t.PID = pid;
    t.ProcessName = std::move(proc);
    t.ContainerName = std::move(cname);
    t.ContainerImage = std::move(image);
    return t;
  };
  // Port 1 fits nobody, but PID 100 is tried first and decides. The ambiguous port 3000 case shows
  // that a later process match is never consulted.
  const Case cases[] = {
      {target(1, 100, "", "", ""), "jellyfin"},             // PID decides
      {target(8096, 0, "", "", ""), "jellyfin"},            // port decides
      {target(3000, 0, "nginx", "", ""), ""},               // two fit the port: the match ends
      {target(9, 0, "", "", "nginx:1"), "nginx"},           // image
      {target(9, 0, "", "jellyfin-3", ""), "jellyfin"},     // container name
      {target(9, 0, "/usr/sbin/nginx", "", ""), "nginx"},   // process
      {target(9, 0, "python3", "", ""), ""},                // generic process
      {target(9, 7, "", "", ""), ""},                       // no PID fits, nothing else
  };
  for (const auto& c : cases) {
    auto m = matchSystemPortIconIdentity(list, c.t);
    // The port and process name are printed so a failing case can be found in the table.
    EXPECT_EQ(m ? m->ID : "", c.id) << c.t.Port << " " << c.t.ProcessName;
  }
}

// One provider over a folder of icon files.
struct FolderProvider : PortIconIdentityProvider {
  std::vector<PortIconIdentityCandidate> list;
  std::string dir;
  std::vector<PortIconIdentityCandidate> candidates() override { return list; }
  Result<std::string> iconPath(const std::string& id) override {
    if (id == "unnamed") return fail("no icon");
    return dir + "/" + id + ".png";
  }
};

// A valid 16×16 PNG, used for the entries that should reach the cache.
const std::string kIdentityPNG = icons::testing::makePNG(16, 16);

// Each candidate owns its own port, so the target port alone selects which outcome is tested. The
// outcomes are: a valid icon, an invalid image, an empty file, a symlink, a missing icon path, a
// docker-runtime entry and a port nobody uses.
TEST(PortIdentityResolve, Outcomes) {
  TempDir dir;
  ASSERT_TRUE(dir.write("app.png", kIdentityPNG));
  ASSERT_TRUE(dir.write("bad.png", "not an image"));
  ASSERT_TRUE(dir.write("empty.png", ""));
  ASSERT_EQ(::symlink(dir.file("app.png").c_str(), dir.file("link.png").c_str()), 0);
  std::vector<std::tuple<std::string, std::string, std::string>> saved;
  std::vector<std::string> classes;
  PortIconIdentityCache cache;
  cache.save = [&](const std::string& key, const std::string& ext, const std::string&, const std::string& protocol)
      -> Result<std::string> {
    saved.emplace_back(key, ext, protocol);
    // The fake reference is 64 'a' characters followed by the extension. The outcome checks only
    // need Asset to be non-empty.
    return std::string(64, 'a') + ext;
  };
  cache.record = [&](const std::string&, const docker::DockerIconResult&, const std::string& cls, std::chrono::nanoseconds) {
    classes.push_back(cls);
  };
  PortIconIdentity identity(cache);
  auto provider = std::make_shared<FolderProvider>();
  provider->dir = dir.path();
  provider->list = {identityCandidate("app", "App", 0, {8080}), identityCandidate("bad", "", 0, {8081}), identityCandidate("empty", "", 0, {8082}),
                    identityCandidate("link", "", 0, {8083}), identityCandidate("unnamed", "", 0, {8084}), identityCandidate("dock", "", 0, {8085}, "docker")};
  identity.addProvider("vra", provider);
  // Written after registration. This still works because icon paths are only read during resolve.
  ASSERT_TRUE(dir.write("dock.png", kIdentityPNG));
  struct Case {
    int port;
    std::string error, cls, source;
  };
  const Case cases[] = {
      {8080, "", "", "process"},
      {8085, "", "", "container"},
      {8081, "application icon is invalid", "identity_icon_unavailable", "process"},
      {8082, "application icon is unavailable", "identity_icon_unavailable", "process"},
      {8083, "application icon is unavailable", "identity_icon_unavailable", "process"},
      {8084, "application icon is unavailable", "identity_icon_unavailable", "process"},
      {9999, "no matching local application icon", "identity_no_match", ""},
  };
  for (const auto& c : cases) {
    docker::PortIconTarget t;
    t.Port = c.port;
    classes.clear();
    // The same padded key and uppercase protocol go into every case, so the save record below
    // shows the trimmed key and the lowercased protocol.
    auto r = identity.resolve(Context::background(), t, " https://127.0.0.1:8080/ ", "HTTPS");
    EXPECT_EQ(r.Error, c.error) << c.port;
    EXPECT_EQ(r.Asset.empty(), !c.error.empty()) << c.port;
    EXPECT_EQ(r.Source, c.source) << c.port;
    // The check enforces that record runs exactly once per resolve, for successes as well as
    // failures.
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0], c.cls) << c.port;
  }
  // Only the two successful cases reach save, in case order.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], std::make_tuple(std::string("https://127.0.0.1:8080/"), std::string(".png"), std::string("https")));

  Context done = Context::background().withCancel();
  done.cancel();
  docker::PortIconTarget t;
  t.Port = 8080;
  // The cancelled context is reported before any matching, with the context's own error text.
  EXPECT_EQ(identity.resolve(done, t, "k", "").Error, "context canceled");
  // Without providers nothing is recognised.
  PortIconIdentity empty(cache);
  EXPECT_EQ(empty.resolve(Context::background(), t, "k", "").Error, "no matching local application icon");
}

TEST(PortIdentityFile, Limits) {
  TempDir dir;
  // One byte over kIdentityIconMax must fail. The file exactly at the limit must be read in full.
  ASSERT_TRUE(dir.write("big", std::string(2097153, 'x')));
  ASSERT_TRUE(dir.write("ok", std::string(2097152, 'x')));
  EXPECT_EQ(readSystemPortIconIdentityFile(dir.file("big")).error().message(), "icon is empty or too large");
  EXPECT_EQ(readSystemPortIconIdentityFile(dir.file("ok"))->size(), 2097152u);
  EXPECT_EQ(readSystemPortIconIdentityFile(dir.path()).error().message(), "icon is not a regular file");
  EXPECT_EQ(readSystemPortIconIdentityFile(" ").error().message(), "icon path is empty");
  // A missing file fails at lstat, so only the failure itself is checked, not its message.
  EXPECT_FALSE(readSystemPortIconIdentityFile(dir.file("missing")));
}

}  // namespace
}  // namespace vorna::system
