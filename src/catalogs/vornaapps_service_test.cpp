/*
 * Tests the catalogue service against an in-process fake host that the tests fill with replies.
 * Each test builds a Catalogue fixture and creates a Service over it. The fixture holds a
 * temporary data folder, an application manager, a host serving an index, one detail document per
 * entry and one icon, and a clock the test moves. List fetches the index and writes a disk cache
 * that later calls and later Service instances read. Get fetches a detail document each time,
 * Install downloads and verifies a package before handing it to the manager, and IconFile keeps
 * checked icons in a bounded folder. Each failure path is checked for its exact message, for
 * whether the user is shown it, and for leaving no files behind.
 */
#include "catalogs/vornaapps_service.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalogs/vornaapps_test_host.h"
#include "testing/temp_dir.h"
#include "vra/manager.h"
#include "vra/test_kit.h"

namespace vorna::catalogs::vornaapps {
namespace {

using namespace std::chrono_literals;
using testhost::bytesReply;
using testhost::jsonReply;
using testhost::Reply;
namespace fs = std::filesystem;

const Context& bg() {
  // Built once on first use (function-local static), so every test and every worker thread passes
  // the same background context.
  static const Context c = Context::background();
  return c;
}

template <class T>
std::string errorOf(const Result<T>& r) {
  // A success maps to the empty string, so EXPECT_EQ against an expected error message also covers
  // the success case, where the expected text is "".
  return r ? "" : r.error().message();
}

// Both 8-byte pieces are built with explicit lengths so their embedded NUL bytes are kept; a plain
// literal would end at the first NUL. The icon checks accept the result as image/png, and tests
// compare stored icon files against these exact bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "pixels";

Definition app(const std::string& name, const std::string& display, std::vector<std::string> archs = {}) {
  // Example: app("beta", "beta") gives id vorna.beta, package id cat-beta and detail
  // apps/beta.json, which the fixture serves at /VRA/apps/beta.json. Entries built with no
  // architectures are listed as compatible on the amd64 device.
  Definition d;
  d.schema = 1;
  d.id = "vorna." + name;
  d.packageId = "cat-" + name;
  d.name = display;
  d.summary = "The " + display + " application";
  d.version = "1.0.0";
  d.architectures = std::move(archs);
  d.detail = "apps/" + name + ".json";
  return d;
}

// The files under <data>/<dir>, names only ("" when the folder is missing).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // The error_code overload makes a missing folder yield an empty list instead of throwing, and
  // sorting makes comparisons with expected vectors independent of directory order.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A catalogue of three applications (one for arm64 only) on a fake host,
// an application manager over a temporary data folder, and a clock the
// tests move.
struct Catalogue {
  // Every path the fixture creates, including the data folder, package sources and built packages,
  // lies under this directory.
  TempDir t{"vornaapps"};
  std::string data = t.file("data");
  testhost::FakeCatalogue host;
  // Atomic because the service may read the clock on its own threads while a test calls advance().
  // The listing test derives its expected timestamps from this starting second.
  std::atomic<int64_t> nowSeconds{1'800'000'000};
  // Each Service created by service() gets these options as they stand at that moment, so tests
  // change fields such as documentTimeout or icon limits before calling service().
  ServiceOptions opts;
  // Shared by every Service the fixture creates, so an application installed through one Service
  // shows as installed in a listing made by another.
  std::shared_ptr<vra::Manager> manager;

  Catalogue() {
    vra::ManagerOptions mo;
    // Short readiness polling with a 10 s ceiling bounds how long an install waits for the started
    // test application.
    mo.readyTick = 20ms;
    mo.readyTimeout = 10s;
    mo.stopGrace = 2s;
    mo.baseEnvironment = {"PATH=/usr/bin:/bin"};
    // The manager keeps its files under data/vra; installedApps() reads the apps folder below it.
    auto m = vra::Manager::NewManager(joinPath(data, "vra"), nullptr, mo);
    EXPECT_TRUE(m) << errorOf(m);
    // On failure the manager stays null and the EXPECT records why; NewService would then refuse
    // with "VRA application manager is required".
    if (m) manager = *m;
    opts.deviceArchitecture = "amd64";
    // The lambda reads the atomic on every call, so advance() moves the service's time without
    // recreating the service.
    opts.now = [this] { return WallTime(std::chrono::seconds(nowSeconds.load())); };
    host.put("/VRA/index.json", jsonReply(indexJSON(index())));
    // Every detail document carries the placeholder package from withPackage; tests that install
    // replace the beta detail and serve a real package through publish().
    for (const auto& d : index().apps) host.put("/VRA/" + d.detail, jsonReply(definitionJSON(withPackage(d))));
    host.put("/VRA/icons/App.PNG", bytesReply(kPNG, "image/png"));
  }
  ~Catalogue() {
    // Bounded close so applications started by install tests are stopped before the temporary
    // folder goes away.
    if (manager) manager->Close(bg().withTimeout(10s));
  }

  Index index() const {
    Index x;
    x.schema = 1;
    x.name = "Test catalogue";
    // Declared as beta, Alpha and alpha2, where alpha2 displays as "alpha" and is arm64 only; the
    // listing reorders them by name. Only beta gets an icon, so IconFile on alpha reports not
    // found.
    x.apps = {app("beta", "beta"), app("alpha", "Alpha"), app("alpha2", "alpha", {"arm64"})};
    x.apps[0].icon = "icons/App.PNG";
    return x;
  }
  static Definition withPackage(Definition d) {
    // Placeholder package: path packages/<packageId>-<version>.vra, a digest of 64 '0' characters
    // and size 1. For beta that is packages/cat-beta-1.0.0.vra. Nothing is served there, so it
    // only satisfies detail validation.
    d.package = {"packages/" + d.packageId + "-" + d.version + ".vra", std::string(64, '0'), 1};
    return d;
  }

  std::shared_ptr<Service> service() {
    // A new Service on each call, sharing the data folder, manager and host; returns null after
    // recording the failure so callers can ASSERT on the pointer.
    auto s = Service::NewService(data, manager, host.base(), opts);
    EXPECT_TRUE(s) << errorOf(s);
    return s ? *s : nullptr;
  }
  void advance(std::chrono::seconds d) { nowSeconds += d.count(); }
  WallTime now() const { return WallTime(std::chrono::seconds(nowSeconds.load())); }

  // A package of the test application (or of a program that exits at once).
  std::string package(const std::string& id, const std::string& version, bool exitAtOnce = false) {
    // The folder name carries id, version and "-x" for the exiting variant, so two packages of one
    // fixture never share a source folder; the built .vra takes the folder's name.
    std::string src = t.file("src-" + id + "-" + version + (exitAtOnce ? "-x" : ""));
    EXPECT_TRUE(mkdirAll(joinPath(src, "bin")));
    if (exitAtOnce) {
      // A script that exits with status 3 at once, so the manager's start fails;
      // FailedStartIsASuccessWithAWarning relies on this.
      EXPECT_TRUE(writeFile(joinPath(src, "bin/app"), "#!/bin/sh\nexit 3\n", 0755));
    } else {
      auto exe = executableDir();
      // The test application is expected next to the test binary under ../vra; if executableDir
      // fails the path is empty and the pathExists check reports it.
      std::string testApp = exe ? joinPath(*exe, "../vra/vra-testapp") : "";
      EXPECT_TRUE(pathExists(testApp)) << "the test application is built with the VRA tests";
      std::error_code ec;
      fs::copy_file(testApp, joinPath(src, "bin/app"), fs::copy_options::overwrite_existing, ec);
    }
    // id and version must match the catalogue's package id and version or Install refuses the
    // package. The name "<id> from package" lets the install test see that the installed view
    // takes its name from the manifest, not the index.
    Json m = {{"schema", 1},
              {"id", id},
              {"version", version},
              {"name", id + " from package"},
              {"runtime", "native"},
              {"web", {{"listen", "socket"}, {"healthPath", "/health"}}},
              {"native", {{"executable", "bin/app"}}}};
    EXPECT_TRUE(writeFile(joinPath(src, "manifest.json"), m.dump(), 0644));
    auto p = vra::testkit::buildPackage(src, t.path(), fs::path(src).filename().string() + ".vra");
    EXPECT_TRUE(p) << errorOf(p);
    return p ? *p : "";
  }

  // A docker package whose one service has `extra` settings.
  std::string dockerPackage(const std::string& id, const std::string& version, const std::string& extra) {
    // `extra` is appended under the service web, so it must be indented four spaces to become a
    // key of that service.
    std::string src = t.file("dsrc-" + id + "-" + version);
    EXPECT_TRUE(mkdirAll(src));
    Json m = {{"schema", 1},
              {"id", id},
              {"version", version},
              {"name", id},
              {"runtime", "docker"},
              {"web", {{"listen", "port"}, {"preferredPort", 18090}}},
              {"docker", {{"compose", "compose.yml"}}}};
    EXPECT_TRUE(writeFile(joinPath(src, "manifest.json"), m.dump(), 0644));
    EXPECT_TRUE(writeFile(joinPath(src, "compose.yml"), "services:\n  web:\n    image: busybox:latest\n" + extra, 0644));
    auto p = vra::testkit::buildPackage(src, t.path(), fs::path(src).filename().string() + ".vra");
    EXPECT_TRUE(p) << errorOf(p);
    return p ? *p : "";
  }

  // Publishes `file` as the package of the entry `name`, the detail
  // document carrying the given size and digest (the file's own by default).
  std::string publish(const std::string& name, const std::string& file, std::optional<int64_t> size = {},
                      std::optional<std::string> sha = {}) {
    // The returned bytes are the package file's contents; callers mostly ignore them.
    auto bytes = readFile(file);
    EXPECT_TRUE(bytes);
    Definition d;
    // Starting from the index entry keeps id, package id and version in step with the index, which
    // the detail check requires. A name not in the index leaves d default-constructed.
    for (const auto& e : index().apps)
      if (e.id == "vorna." + name) d = e;
    // Example: publish("beta", f) serves f at /VRA/packages/beta.vra, with its real SHA-256 and
    // byte count unless a test overrides them.
    d.package = {"packages/" + name + ".vra", sha.value_or(sha256Hex(*bytes)), size.value_or(int64_t(bytes->size()))};
    host.put("/VRA/apps/" + name + ".json", jsonReply(definitionJSON(d)));
    host.put("/VRA/packages/" + name + ".vra", bytesReply(*bytes));
    return *bytes;
  }

  // Failure tests expect both folders empty: nothing installed and no partial download left.
  std::vector<std::string> installedApps() const { return entries(joinPath(data, "vra/apps")); }
  std::vector<std::string> downloads() const { return entries(joinPath(data, "vornaapps/downloads")); }
};

std::vector<std::string> names(const AppList& l) {
  std::vector<std::string> out;
  for (const auto& a : l.Apps) out.push_back(a.Name);
  return out;
}

// ---- addresses and construction ----

TEST(VornaAppsService, BaseAddressesAndConstruction) {
  Catalogue c;
  // The addresses are only parsed and checked, never dialled.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:8080/", ""},
      {"http://LOCALHOST/", ""},
      {"http://[::1]:8080/", ""},
      {"https://catalog.invalid/", ""},
      {"http://catalog.invalid:8080/", "non-loopback Vorna application sources must use HTTPS"},
      {"http://192.168.1.5:8080/", "non-loopback Vorna application sources must use HTTPS"},
      {"http://127.1/", "non-loopback Vorna application sources must use HTTPS"},
      {"ftp://127.0.0.1/", "Vorna application source must use HTTP or HTTPS"},
      {"http://user:pw@127.0.0.1/", "invalid Vorna application source URL"},
      {"http://127.0.0.1/?q=1", "invalid Vorna application source URL"},
      {"http://127.0.0.1/#top", "invalid Vorna application source URL"},
      {"http:///VRA/", "invalid Vorna application source URL"},
  };
  for (const auto& k : cases) {
    auto s = Service::NewService(c.data, c.manager, k.url, c.opts);
    EXPECT_EQ(errorOf(s), k.want) << k.url;
  }
  // These calls use default options; a null manager and a whitespace-only data directory are
  // refused before the address matters.
  EXPECT_EQ(errorOf(Service::NewService(c.data, nullptr, c.host.base())), "VRA application manager is required");
  EXPECT_EQ(errorOf(Service::NewService(" ", c.manager, c.host.base())), "data directory is required");
  // newService also takes a root path and a source key. The key "vorna" is refused like the
  // reserved words below, and the root must begin with a slash, hold no '?' and contain no ".."
  // segment.
  EXPECT_EQ(errorOf(Service::newService(c.data, c.manager, c.host.base(), "/", "vorna")),
            "invalid application source key");
  EXPECT_EQ(errorOf(Service::newService(c.data, c.manager, c.host.base(), "store", "")),
            "catalog root path must start with a slash");
  EXPECT_EQ(errorOf(Service::newService(c.data, c.manager, c.host.base(), "/a?b", "")),
            "catalog root path contains invalid characters");
  EXPECT_EQ(errorOf(Service::newService(c.data, c.manager, c.host.base(), "/a/../b", "")),
            "catalog root path is not clean");
  EXPECT_TRUE(c.host.received().empty()) << "construction contacts nobody";
}

TEST(VornaAppsService, SourceKeysAndIDs) {
  // Accepted keys are lower-case, start with a letter and may hold digits and hyphens, two
  // characters being enough. A single letter, a leading digit, upper case, reserved words, an
  // underscore and the 25-letter string are refused.
  for (const char* ok : {"acme", "my-store2", "ab"}) EXPECT_TRUE(ValidSourceKey(ok)) << ok;
  for (const char* bad : {"a", "1acme", "Acme", "vorna", "casaos", "official", "acme_x", "abcdefghijklmnopqrstuvwxy"})
    EXPECT_FALSE(ValidSourceKey(bad)) << bad;
  // publicSourceID swaps the remote "vorna." prefix for "<key>.", and remoteSourceID reverses it.
  // An empty suffix or a foreign prefix gives nullopt, and with no key only ids already in remote
  // form pass.
  EXPECT_EQ(publicSourceID("acme", "vorna.notes"), "acme.notes");
  EXPECT_EQ(publicSourceID("", "vorna.notes"), "vorna.notes");
  EXPECT_EQ(remoteSourceID("acme", "acme.notes"), "vorna.notes");
  EXPECT_EQ(remoteSourceID("acme", "acme."), std::nullopt);
  EXPECT_EQ(remoteSourceID("acme", "other.notes"), std::nullopt);
  EXPECT_EQ(remoteSourceID("", "vorna.notes"), "vorna.notes");
  EXPECT_EQ(remoteSourceID("", "acme.notes"), std::nullopt);
}

// ---- listing ----

TEST(VornaAppsService, ListSortsCachesAndStaysFreshForTenMinutes) {
  Catalogue c;
  auto s = c.service();
  auto l = s->List(bg(), false, "amd64");
  ASSERT_TRUE(l) << errorOf(l);
  // Sorted by display name although the index lists beta, Alpha, alpha2; the arm64-only entry
  // named "alpha" lands second.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_FALSE(l->FromCache);
  EXPECT_EQ(l->Source, "Vorna Applications");
  // RefreshedAt is the fixture clock's starting second formatted in UTC, because this list came
  // straight from the host.
  EXPECT_EQ(l->RefreshedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(l->RefreshWarning, "");
  // Apps[1] is the arm64-only entry, listed but marked incompatible with a reason, since the
  // device is amd64.
  const AppView& armOnly = l->Apps[1];
  EXPECT_EQ(armOnly.SourceID, "vorna.alpha2");
  EXPECT_FALSE(armOnly.Compatible);
  EXPECT_FALSE(armOnly.CompatibilityError.empty());
  EXPECT_TRUE(l->Apps[0].Compatible);
  EXPECT_FALSE(l->Apps[0].Installed);

  // The first recorded request is the index fetch.
  auto req = c.host.received().at(0);
  EXPECT_EQ(req.header("User-Agent"), "Vorna-VRA/1");
  EXPECT_EQ(req.header("Accept"), "application/json");

  struct stat sb{};
  ASSERT_EQ(::stat(s->cachePath().c_str(), &sb), 0);
  // The cache file is written readable and writable by its owner only.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(s->cachePath(), joinPath(c.data, "vornaapps/catalog-cache.json"));
  auto cached = decodeCacheFile(*readFile(s->cachePath()));
  ASSERT_TRUE(cached) << errorOf(cached);
  EXPECT_EQ(cached->fetchedAt, c.now());
  EXPECT_EQ(cached->catalog.apps.size(), 3u);

  // 599 s after the fetch the copy is still fresh: FromCache is set and the host sees no new index
  // request. One more second reaches 600 s, ten minutes, and List fetches again. force=true
  // fetches regardless.
  c.advance(599s);
  auto again = s->List(bg(), false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->FromCache);
  EXPECT_EQ(names(*again), names(*l));
  EXPECT_EQ(c.host.hits("/VRA/index.json"), 1);

  c.advance(1s);
  ASSERT_TRUE(s->List(bg(), false));
  EXPECT_EQ(c.host.hits("/VRA/index.json"), 2);
  auto forced = s->List(bg(), true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->FromCache);
  EXPECT_EQ(c.host.hits("/VRA/index.json"), 3);

  auto st = s->CachedStatus();
  EXPECT_TRUE(st.found);
  EXPECT_EQ(st.count, 3u);
  // The last fetch happened 600 s after the start, and CachedStatus reports that time.
  EXPECT_EQ(st.refreshedAt, "2027-01-15T08:10:00Z");
  // A later run finds the disk copy without asking the host.
  auto later = c.service()->CachedStatus();
  EXPECT_TRUE(later.found);
  EXPECT_EQ(later.count, 3u);
  EXPECT_EQ(c.host.hits("/VRA/index.json"), 3);
  // A fixture with no disk copy reports nothing found.
  Catalogue empty;
  EXPECT_FALSE(empty.service()->CachedStatus().found);
}

TEST(VornaAppsService, ConcurrentListsShareOneFetch) {
  Catalogue c;
  auto s = c.service();
  // Pre-filled with failures so a thread that never ran would fail the assertions below.
  std::vector<Result<AppList>> results(4, fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); i++) threads.emplace_back([&, i] { results[i] = s->List(bg(), false); });
  for (auto& th : threads) th.join();
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(r->Apps.size(), 3u);
    fresh += r->FromCache ? 0 : 1;
  }
  // Four simultaneous List calls make one index request; one result is fresh and the other three
  // are reported as from cache.
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(c.host.hits("/VRA/index.json"), 1);
}

TEST(VornaAppsService, HostileIndexFailsOrFallsBackToTheCache) {
  Index good;
  {
    Catalogue c;
    // The throwaway fixture ends with this block, closing its manager and temporary folder before
    // the cases run.
    good = c.index();
  }
  std::string goodText = indexJSON(good).dump();
  Index escaping = good;
  escaping.apps[0].detail = "../../etc/passwd";
  struct Case {
    const char* what;
    Reply reply;
    // The last Reply field is the declared length: a value unlike the body's size, or -1 as the
    // cases sending no length use it.
    std::string want;  // "" for accepted; "~text" for a text the error contains
  } cases[] = {
      {"html", Reply{200, goodText, "text/html; charset=utf-8", {}, std::nullopt},
       "unexpected JSON content type \"text/html\""},
      {"no content type", Reply{200, goodText, "", {}, std::nullopt}, ""},
      {"json with charset", Reply{200, goodText, "Application/JSON; charset=utf-8", {}, std::nullopt}, ""},
      {"trailing space", Reply{200, goodText + " \n\t", "application/json", {}, std::nullopt}, ""},
      {"redirect off-host", testhost::redirectReply("http://catalog.invalid/VRA/index.json"),
       "GET /VRA/index.json: unexpected HTTP status 301 Moved Permanently"},
      {"missing", Reply{404, "", "text/plain", {}, std::nullopt},
       "GET /VRA/index.json: unexpected HTTP status 404 Not Found"},
      {"two values", Reply{200, goodText + goodText, "application/json", {}, std::nullopt},
       "JSON response contains more than one value"},
      {"trailing text", Reply{200, goodText + " x", "application/json", {}, std::nullopt}, "~parse error"},
      {"declared too large", Reply{200, goodText, "application/json", {}, int64_t(3) << 20},
       "JSON response is too large"},
      {"sent too large", Reply{200, goodText + std::string(size_t(2) << 20, ' '), "application/json", {}, -1},
       "JSON response is too large"},
      {"cut short", Reply{200, goodText.substr(0, 40), "application/json", {}, int64_t(goodText.size())}, "~"},
      {"unknown key", jsonReply(Json::parse(R"({"schema":1,"apps":[],"mirror":"x"})")),
       "json: unknown field \"mirror\""},
      {"wrong type", jsonReply(Json::parse(R"({"schema":"1","apps":[]})")), "~cannot unmarshal string"},
      {"path escape", jsonReply(indexJSON(escaping)),
       "invalid Vorna application index: application 1: detail: resource path must be clean and cannot contain "
       "traversal"},
      {"not an object", jsonReply(Json::array()), "~cannot unmarshal array"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh fixture per case, so hit counts and the cache file start empty.
    Catalogue c;
    c.host.put("/VRA/index.json", k.reply);
    auto l = c.service()->List(bg(), false);
    if (k.want.empty()) {
      ASSERT_TRUE(l) << errorOf(l);
      EXPECT_EQ(l->Apps.size(), 3u);
      continue;
    }
    ASSERT_FALSE(l);
    if (k.want[0] == '~')
      EXPECT_TRUE(contains(l.error().message(), k.want.substr(1))) << l.error().message();
    else
      EXPECT_EQ(l.error().message(), k.want);
    // A refused index never writes the cache.
    EXPECT_FALSE(pathExists(c.service()->cachePath()));

    // With a disk copy from an hour ago, the copy is listed with a warning.
    CacheFile cache{c.now() - 1h, good};
    // Dropping one entry leaves two, so a listing of 2 apps proves it came from the disk copy, not
    // the host's 3.
    cache.catalog.apps.pop_back();
    ASSERT_TRUE(writeFileAtomic(c.service()->cachePath(), encodeCacheFile(cache), {.mode = 0600}));
    auto s = c.service();
    auto fallback = s->List(bg(), false);
    ASSERT_TRUE(fallback) << errorOf(fallback);
    EXPECT_TRUE(fallback->FromCache);
    EXPECT_EQ(fallback->RefreshWarning, kRefreshWarning);
    // RefreshedAt reports when the disk copy was fetched, one hour before now, not the time of the
    // failed attempt.
    EXPECT_EQ(fallback->RefreshedAt, "2027-01-15T07:00:00Z");
    EXPECT_EQ(fallback->Apps.size(), 2u);
    // The copy is old, so the next call tries the host again.
    int before = c.host.hits("/VRA/index.json");
    ASSERT_TRUE(s->List(bg(), false));
    EXPECT_EQ(c.host.hits("/VRA/index.json"), before + 1);
  }
}

TEST(VornaAppsService, HostDownUsesTheCacheAndKeepsTheLastSnapshot) {
  Catalogue c;
  auto s = c.service();
  ASSERT_TRUE(s->List(bg(), false));
  // A source on a port where nobody listens any more.
  std::string deadBase;
  {
    // The server is created and destroyed inside the block, so deadBase names a loopback port with
    // nobody listening.
    testing::LoopbackServer gone([](const testing::TestRequest&) { return std::string(); });
    deadBase = gone.url("/");
  }
  // Same data folder and default key, so this Service reads the cache the first one wrote.
  auto dead = Service::NewService(c.data, c.manager, deadBase, c.opts);
  ASSERT_TRUE(dead);
  // Even a forced refresh falls back to the disk copy when the host cannot be reached, and adds
  // the warning.
  auto l = (*dead)->List(bg(), true);
  ASSERT_TRUE(l) << errorOf(l);
  EXPECT_TRUE(l->FromCache);
  EXPECT_EQ(l->RefreshWarning, kRefreshWarning);
  EXPECT_EQ(l->Apps.size(), 3u);

  // With the disk copy removed the same call fails, yet CachedStatus stays found because the
  // Service keeps the snapshot it last served.
  ASSERT_EQ(::unlink(s->cachePath().c_str()), 0);
  auto none = (*dead)->List(bg(), true);
  ASSERT_FALSE(none);
  // The published snapshot stays what it was.
  EXPECT_TRUE((*dead)->CachedStatus().found);
}

TEST(VornaAppsService, ASilentHostEndsAtTheResponseHeadLimit) {
  Catalogue c;
  // A host that accepts the request and answers nothing until released.
  testing::LoopbackServer* sp = nullptr;
  // The handler blocks until release(); sp is set before List sends anything, so the handler never
  // sees it null.
  testing::LoopbackServer holding([&](const testing::TestRequest&) -> std::string {
    sp->waitReleased();
    return "";
  });
  sp = &holding;
  // With a 200 ms limit on the response head, List fails with the timeout kind while the handler
  // is still blocked.
  c.opts.responseHeaderTimeout = 200ms;
  auto s = Service::NewService(c.data, c.manager, holding.url("/"), c.opts);
  ASSERT_TRUE(s);
  auto l = (*s)->List(bg(), false);
  // Released only after List returns, so the handler's thread can finish before the server is
  // destroyed.
  holding.release();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(http::kTimeoutKind)) << l.error().message();
}

// A host that sends its head and part of a body, then nothing: each download
// ends at the document limit, not when the host lets go.
TEST(VornaAppsService, AStalledBodyEndsAtTheDocumentLimit) {
  struct Case {
    const char* path;
    std::function<std::string(Catalogue&)> body;
    std::function<Status(Service&)> call;
  } cases[] = {
      {"/VRA/index.json", [](Catalogue& c) { return indexJSON(c.index()).dump(); },
       [](Service& s) -> Status {
         auto r = s.List(bg(), false);
         return r ? Status{} : fail(r.error());
       }},
      {"/VRA/apps/beta.json",
       [](Catalogue& c) { return definitionJSON(Catalogue::withPackage(c.index().apps[0])).dump(); },
       [](Service& s) -> Status {
         auto r = s.Get(bg(), "vorna.beta");
         return r ? Status{} : fail(r.error());
       }},
      {"/VRA/icons/App.PNG", [](Catalogue&) { return kPNG; },
       [](Service& s) -> Status {
         auto r = s.IconFile(bg(), "vorna.beta");
         return r ? Status{} : fail(r.error());
       }},
  };
  // Each path is served half its body with the full length declared, then the connection is held;
  // documentTimeout (300 ms) bounds the whole download, head and body.
  for (const auto& k : cases) {
    Catalogue c;
    c.opts.documentTimeout = 300ms;
    std::string body = k.body(c);
    c.host.put(k.path, Reply{200, body.substr(0, body.size() / 2), "", {}, int64_t(body.size())});
    c.host.holdAfterReply(k.path);
    auto s = c.service();
    ASSERT_TRUE(s);
    // Run on another thread so the wait below can be bounded.
    auto done = std::async(std::launch::async, [&] { return k.call(*s); });
    // Bounded here too, so a fault shows as a failure instead of a hung test.
    bool ended = done.wait_for(60s) == std::future_status::ready;
    // Releasing before get() lets even a hung call return, so the test fails instead of blocking.
    c.host.release();
    auto r = done.get();
    EXPECT_TRUE(ended) << k.path;
    ASSERT_FALSE(r) << k.path;
    EXPECT_TRUE(r.error().is(http::kTimeoutKind)) << k.path << ": " << r.error().message();
  }
}

// ---- one application ----

TEST(VornaAppsService, GetFetchesTheDetailEveryTime) {
  Catalogue c;
  auto s = c.service();
  // Get needs the index, fetched once and then cached, and fetches the detail on every call: two
  // Gets give 2 detail hits and 1 index hit. InternalID is the entry's package id.
  auto v = s->Get(bg(), "vorna.beta");
  ASSERT_TRUE(v) << errorOf(v);
  EXPECT_EQ(v->SourceID, "vorna.beta");
  EXPECT_EQ(v->InternalID, "cat-beta");
  EXPECT_EQ(v->Summary, "The beta application");
  ASSERT_TRUE(s->Get(bg(), "vorna.beta"));
  EXPECT_EQ(c.host.hits("/VRA/apps/beta.json"), 2);
  EXPECT_EQ(c.host.hits("/VRA/index.json"), 1);

  // Unknown ids, an empty suffix, another source's prefix, the empty string and a traversal all
  // report not found.
  for (const char* missing : {"vorna.nosuch", "vorna.", "acme.beta", "", "../x"}) {
    auto r = s->Get(bg(), missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(r.error().notFound()) << missing << ": " << r.error().message();
  }

  // The detail must agree with the index on version and package id, and must name a clean package
  // path; each of these messages is also the one shown to the user.
  struct Case {
    const char* what;
    std::function<void(Definition&)> change;
    std::string want;
  } cases[] = {
      {"version", [](Definition& d) { d.version = "1.0.1"; }, "application detail does not match the catalog index"},
      {"package id", [](Definition& d) { d.packageId = "cat-other"; },
       "application detail does not match the catalog index"},
      {"no package", [](Definition& d) { d.package = {}; },
       "invalid application detail: package path: resource path is required"},
      {"package escape", [](Definition& d) { d.package.path = "../../secret.vra"; },
       "invalid application detail: package path: resource path must be clean and cannot contain traversal"},
  };
  for (const auto& k : cases) {
    Definition d = Catalogue::withPackage(c.index().apps[0]);
    k.change(d);
    c.host.put("/VRA/apps/beta.json", jsonReply(definitionJSON(d)));
    auto r = s->Get(bg(), "vorna.beta");
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message(), k.want) << k.what;
    EXPECT_EQ(PublicMessage(r.error()), k.want) << k.what;
  }
  // A number where the id string belongs fails decoding, and that failure carries no message for
  // the user.
  c.host.put("/VRA/apps/beta.json", Reply{200, R"({"schema":1,"id":7})", "application/json", {}, std::nullopt});
  auto typed = s->Get(bg(), "vorna.beta");
  ASSERT_FALSE(typed);
  EXPECT_EQ(PublicMessage(typed.error()), "") << "a decoding failure is no message for the user";
}

TEST(VornaAppsService, UserSourceUnderItsOwnPath) {
  Catalogue c;
  Index x = c.index();
  c.host.put("/store/index.json", jsonReply(indexJSON(x)));
  c.host.put("/store/apps/beta.json", jsonReply(definitionJSON(Catalogue::withPackage(x.apps[0]))));
  // The base URL's path "store" becomes the catalogue root, so requests go to /store/index.json
  // with root "/" and key acme.
  auto s = Service::newService(c.data, c.manager, c.host.base() + "store", "/", "acme", c.opts);
  ASSERT_TRUE(s) << errorOf(s);
  // Each keyed source caches under sources/<key>, apart from the default source's cache.
  EXPECT_EQ((*s)->cachePath(), joinPath(c.data, "vornaapps/sources/acme/catalog-cache.json"));
  auto l = (*s)->List(bg(), false);
  ASSERT_TRUE(l) << errorOf(l);
  EXPECT_EQ(l->Apps.at(0).SourceID, "acme.alpha");
  auto v = (*s)->Get(bg(), "acme.beta");
  ASSERT_TRUE(v) << errorOf(v);
  EXPECT_EQ(v->SourceID, "acme.beta");
  EXPECT_EQ(c.host.hits("/store/apps/beta.json"), 1);
  // Remote-form ids are not found through a keyed source; only acme.* ids resolve there.
  EXPECT_TRUE((*s)->Get(bg(), "vorna.beta").error().notFound());
}

// ---- installs ----

TEST(VornaAppsService, InstallRunsTheApplicationOnce) {
  Catalogue c;
  // Serves a real package with its true digest and size as beta's package.
  c.publish("beta", c.package("cat-beta", "1.0.0"));
  auto s = c.service();
  auto r = s->Install(bg(), "vorna.beta");
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(r->Warning, "");
  // Install downloads, verifies, installs and starts the application; it is running on return.
  EXPECT_EQ(r->State.Status, vra::kStatusRunning);
  EXPECT_EQ(r->App.SourceID, "vorna.beta");
  EXPECT_EQ(r->App.InternalID, "cat-beta");
  EXPECT_EQ(r->App.Name, "cat-beta from package");
  EXPECT_TRUE(r->App.Installed);
  EXPECT_TRUE(r->App.ManagedByStore);
  EXPECT_EQ(r->App.InstalledState, r->State);
  // The download folder is empty after a successful install.
  EXPECT_EQ(c.downloads(), std::vector<std::string>{});
  auto pkgReq = c.host.received().back();
  // The package request is the last one made and asks for octet-stream.
  EXPECT_EQ(pkgReq.target, "/VRA/packages/beta.vra");
  EXPECT_EQ(pkgReq.header("Accept"), "application/octet-stream");

  auto l = s->List(bg(), false);
  ASSERT_TRUE(l);
  // Apps[2] is beta in the sorted listing, now carrying its installed state.
  EXPECT_TRUE(l->Apps[2].Installed);
  ASSERT_TRUE(l->Apps[2].InstalledState);
  Json view = appViewJSON(l->Apps[2]);
  EXPECT_EQ(view["installed"], true);
  EXPECT_EQ(view["installedState"]["id"], "cat-beta");

  // A second install fails with kErrAppExists and makes no second download.
  auto again = s->Install(bg(), "vorna.beta");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrAppExists));
  EXPECT_EQ(c.host.hits("/VRA/packages/beta.vra"), 1) << "no second download";

  // An id with an empty suffix is refused as invalid.
  EXPECT_EQ(errorOf(s->Install(bg(), "vorna.")), "invalid Vorna application ID");
}

TEST(VornaAppsService, OneApplicationInstallsOneAtATime) {
  Catalogue c;
  c.publish("beta", c.package("cat-beta", "1.0.0"));
  auto s = c.service();
  std::vector<Result<InstallResult>> results(2, fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); i++)
    threads.emplace_back([&, i] { results[i] = s->Install(bg(), "vorna.beta"); });
  for (auto& th : threads) th.join();
  int ok = 0, exists = 0;
  for (const auto& r : results) {
    if (r) ok++;
    else if (r.error().is(kErrAppExists)) exists++;
  }
  // Of two simultaneous installs one succeeds, the other reports the application exists, and the
  // package is downloaded once.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(c.host.hits("/VRA/packages/beta.vra"), 1);
}

TEST(VornaAppsService, HostilePackagesLeaveNothingBehind) {
  Catalogue base;
  // Built once in a fixture that outlives the loop, so every case's fixture can publish these
  // files from base's temporary folder.
  std::string good = base.package("cat-beta", "1.0.0");
  std::string other = base.package("cat-beta", "1.0.1");
  std::string bytes = *readFile(good);
  std::string flipped = bytes;
  // Flipping one bit of the middle byte keeps the size but changes the digest.
  flipped[flipped.size() / 2] ^= 0x20;
  const std::string sizeText = "The package size does not match the Vorna application catalog";
  struct Case {
    const char* what;
    std::function<void(Catalogue&)> setup;
    std::string want;  // "~text" for a text the error contains
    bool shown;        // a message for the user
  } cases[] = {
      {"declared length differs",
       [&](Catalogue& c) {
         c.publish("beta", good);
         c.host.put("/VRA/packages/beta.vra", Reply{200, bytes, "", {}, int64_t(bytes.size()) + 7});
       },
       sizeText, true},
      {"one byte more without a length",
       [&](Catalogue& c) {
         c.publish("beta", good);
         c.host.put("/VRA/packages/beta.vra", Reply{200, bytes + "x", "", {}, -1});
       },
       sizeText, true},
      {"short without a length",
       [&](Catalogue& c) {
         c.publish("beta", good);
         c.host.put("/VRA/packages/beta.vra", Reply{200, bytes.substr(1), "", {}, -1});
       },
       sizeText, true},
      {"wrong digest",
       [&](Catalogue& c) {
         c.publish("beta", good);
         c.host.put("/VRA/packages/beta.vra", bytesReply(flipped));
       },
       "The package checksum does not match the Vorna application catalog", true},
      {"redirect",
       [&](Catalogue& c) {
         c.publish("beta", good);
         c.host.put("/VRA/packages/beta.vra", testhost::redirectReply("http://catalog.invalid/beta.vra"));
       },
       "download VRA package: unexpected HTTP status 301 Moved Permanently", false},
      {"cut body",
       [&](Catalogue& c) {
         c.publish("beta", good);
         c.host.put("/VRA/packages/beta.vra", Reply{200, bytes.substr(0, 100), "", {}, int64_t(bytes.size())});
       },
       "~download VRA package: ", false},
      {"version differs from the catalogue", [&](Catalogue& c) { c.publish("beta", other); },
       "VRA package metadata does not match the Vorna application catalog", true},
      {"docker package asking for capabilities",
       [&](Catalogue& c) { c.publish("beta", c.dockerPackage("cat-beta", "1.0.0", "    cap_add: [SYS_ADMIN]\n")); },
       "Docker Compose service web sets cap_add, which catalog applications may not use", true},
      {"not a package",
       [&](Catalogue& c) {
         ASSERT_TRUE(writeFile(c.t.file("junk.vra"), "not a package at all", 0644));
         c.publish("beta", c.t.file("junk.vra"));
       },
       "~VRA package verification failed: ", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Catalogue c;
    k.setup(c);
    auto r = c.service()->Install(bg(), "vorna.beta");
    ASSERT_FALSE(r);
    if (k.want[0] == '~')
      EXPECT_TRUE(hasPrefix(r.error().message(), k.want.substr(1))) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), k.want);
    // The shown flag must match whether PublicMessage yields text for the user.
    EXPECT_EQ(PublicMessage(r.error()).empty(), !k.shown) << r.error().message();
    EXPECT_EQ(c.downloads(), std::vector<std::string>{});
    EXPECT_EQ(c.installedApps(), std::vector<std::string>{});
    // After any failure: no download left, nothing in the manager's folder, and the manager does
    // not know the application.
    EXPECT_TRUE(c.manager->Get("cat-beta").error().is(vra::kErrNotInstalled));
  }
}

TEST(VornaAppsService, ArchitectureRefusedBeforeAnyDownload) {
  Catalogue c;
  // The arm64-only entry is refused on amd64 with a user-facing message, and its placeholder
  // package path is never requested.
  auto r = c.service()->Install(bg(), "vorna.alpha2");
  ASSERT_FALSE(r);
  EXPECT_FALSE(PublicMessage(r.error()).empty()) << r.error().message();
  EXPECT_EQ(c.host.hits("/VRA/packages/cat-alpha2-1.0.0.vra"), 0);
}

TEST(VornaAppsService, FailedStartIsASuccessWithAWarning) {
  Catalogue c;
  // The package's program exits at once, so the start fails after the install itself succeeds.
  c.publish("beta", c.package("cat-beta", "1.0.0", true));
  auto r = c.service()->Install(bg(), "vorna.beta");
  ASSERT_TRUE(r) << errorOf(r);
  // The install succeeds, carrying kStartFailedWarning as both the warning and the state's last
  // error, and the application stays installed.
  EXPECT_EQ(r->Warning, kStartFailedWarning);
  EXPECT_EQ(r->State.LastError, kStartFailedWarning);
  EXPECT_EQ(r->App.InstalledState, r->State);
  EXPECT_EQ(c.installedApps(), std::vector<std::string>{"cat-beta"});
  auto l = c.service()->List(bg(), false);
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->Apps[2].InstalledState);
  // A listing from a new Service shows the failed start as kListedStartFailure instead.
  EXPECT_EQ(l->Apps[2].InstalledState->LastError, kListedStartFailure);
}

// ---- icons ----

TEST(VornaAppsService, IconsAreCheckedAndCached) {
  Catalogue c;
  auto s = c.service();
  // The icon is stored under vornaapps/icons as a 64-character name plus ".png" (68 characters),
  // lower-case although the catalogue path ends in .PNG.
  auto icon = s->IconFile(bg(), "vorna.beta");
  ASSERT_TRUE(icon) << errorOf(icon);
  EXPECT_EQ(icon->contentType, "image/png");
  std::string dir = joinPath(c.data, "vornaapps/icons");
  EXPECT_EQ(dirName(icon->path), dir);
  std::string name = baseName(icon->path);
  EXPECT_EQ(name.size(), 64u + 4u);
  EXPECT_TRUE(hasSuffix(name, ".png"));
  EXPECT_EQ(*readFile(icon->path), kPNG);
  // The second call is served from the local copy without a new request.
  ASSERT_TRUE(s->IconFile(bg(), "vorna.beta"));
  EXPECT_EQ(c.host.hits("/VRA/icons/App.PNG"), 1) << "served from the local copy";

  // A local copy that no longer passes is fetched again.
  ASSERT_TRUE(writeFile(icon->path, "<html>", 0644));
  ASSERT_TRUE(s->IconFile(bg(), "vorna.beta"));
  EXPECT_EQ(c.host.hits("/VRA/icons/App.PNG"), 2);
  EXPECT_EQ(*readFile(icon->path), kPNG);

  EXPECT_TRUE(s->IconFile(bg(), "vorna.alpha").error().notFound()) << "an entry without icon";
  EXPECT_TRUE(s->IconFile(bg(), "vorna.nosuch").error().notFound());
}

TEST(VornaAppsService, HostileIcons) {
  // XML namespace names below are identifiers only: never fetched or resolved.
  const std::string svg = "\xef\xbb\xbf\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  struct Case {
    const char* what;
    std::string path;
    Reply reply;
    std::string want;  // content type, or "!" + error
  } cases[] = {
      {"svg with a byte-order mark", "icons/logo.svg", bytesReply(svg, "image/svg+xml"), "image/svg+xml"},
      {"png named jpg", "icons/logo.jpg", bytesReply(kPNG, "image/jpeg"),
       "!application icon extension does not match its content"},
      {"html", "icons/logo.png", bytesReply("<html><script>x</script></html>", "image/png"),
       "!application icon must be PNG, JPEG, GIF, WebP, or SVG"},
      {"9 MiB declared", "icons/logo.png", Reply{200, kPNG, "image/png", {}, int64_t(9) << 20},
       "!application icon is too large"},
      {"9 MiB sent", "icons/logo.png", Reply{200, kPNG + std::string(size_t(9) << 20, '\0'), "image/png", {}, -1},
       "!invalid application icon size"},
      {"empty", "icons/logo.png", bytesReply("", "image/png"), "!invalid application icon size"},
      {"redirect", "icons/logo.png", testhost::redirectReply("http://catalog.invalid/logo.png"),
       "!download application icon: unexpected HTTP status 301 Moved Permanently"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Catalogue c;
    Index x = c.index();
    x.apps[0].icon = k.path;
    c.host.put("/VRA/index.json", jsonReply(indexJSON(x)));
    c.host.put("/VRA/" + k.path, k.reply);
    auto r = c.service()->IconFile(bg(), "vorna.beta");
    // Success and failure are compared in one expectation: the content type, or "!" followed by
    // the message.
    EXPECT_EQ(r ? r->contentType : "!" + r.error().message(), k.want);
    if (!r) {
      // A refused icon leaves no file in the icon folder.
      EXPECT_EQ(entries(joinPath(c.data, "vornaapps/icons")), std::vector<std::string>{});
    }
  }
}

// A catalogue that names a new icon on every refresh (a new version, a new
// path) cannot fill the disk: the folder keeps its newest files within the
// limits, and an icon that was dropped is fetched again when asked for.
TEST(VornaAppsService, IconFolderStaysWithinItsLimits) {
  Catalogue c;
  // Limits of 3 files and 3 icons' worth of bytes.
  c.opts.iconFolderFiles = 3;
  c.opts.iconFolderBytes = int64_t(kPNG.size()) * 3;
  auto s = c.service();
  std::string dir = joinPath(c.data, "vornaapps/icons");
  std::vector<std::string> paths;
  // Each round changes beta's version and icon path, moves the clock an hour and forces a refresh,
  // so the new index names a new icon.
  for (int v = 1; v <= 6; v++) {
    Index x = c.index();
    x.apps[0].version = fmt::format("1.0.{}", v);
    x.apps[0].icon = fmt::format("icons/v{}.png", v);
    c.host.put("/VRA/index.json", jsonReply(indexJSON(x)));
    c.host.put("/VRA/" + x.apps[0].icon, bytesReply(kPNG, "image/png"));
    c.advance(std::chrono::hours(1));
    ASSERT_TRUE(s->List(bg(), true));
    auto icon = s->IconFile(bg(), "vorna.beta");
    ASSERT_TRUE(icon) << errorOf(icon);
    paths.push_back(icon->path);
    // The folder never holds more than 3 files, and the icon just fetched is always among them.
    EXPECT_LE(entries(dir).size(), 3u) << "after icon " << v;
    EXPECT_TRUE(pathExists(icon->path)) << "the icon just fetched stays";
  }
  // After six icons the first was dropped and the last is kept.
  EXPECT_FALSE(pathExists(paths[0]));
  EXPECT_TRUE(pathExists(paths[5]));
}

TEST(VornaAppsService, SourcesKeepSeparateIconFiles) {
  Catalogue c;
  Index x = c.index();
  c.host.put("/store/index.json", jsonReply(indexJSON(x)));
  c.host.put("/store/icons/App.PNG", bytesReply(kPNG, "image/png"));
  // A trailing slash after "store" works as well as none.
  auto user = Service::newService(c.data, c.manager, c.host.base() + "store/", "/", "acme", c.opts);
  ASSERT_TRUE(user);
  auto a = c.service()->IconFile(bg(), "vorna.beta");
  auto b = (*user)->IconFile(bg(), "acme.beta");
  ASSERT_TRUE(a && b);
  // The same icon bytes from two sources land in different files.
  EXPECT_NE(a->path, b->path);
}

}  // namespace
}  // namespace vorna::catalogs::vornaapps
