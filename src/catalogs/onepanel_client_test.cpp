/*
 * Drives Client against a fake official 1Panel host over HTTPS, with a fake clock and a temporary
 * data folder. The tests cover folder creation, Find's six-hour cache and its fallbacks, the
 * download gate's redirect and size rules, Compose fetches, and logo storage. ClientHarness points
 * a Client at the fake's connect address and CA file. Each test sets replies per path, calls the
 * client, and then uses the fake's recorded requests to prove what was, or was not, downloaded.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"
#include "catalogs/onepanel_catalog.h"
#include "fake_onepanel.h"
#include "onepanel_fixtures.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::onepanel {
namespace {

using test::FakeOnePanel;
using test::FakeReply;
using test::kFakeForeignHost;
using test::kFakeOfficialHost;
using test::onePanelFixture;
using namespace std::chrono_literals;

// The catalogue's path on the host, copied into a string for fake.set and requestCount.
const std::string kCatalogZip(kCatalogPath);

// A reply with only its body set; every other field keeps FakeReply's defaults.
FakeReply okReply(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

FakeReply statusReply(int status) {
  FakeReply r;
  r.status = status;
  return r;
}

// A body with a Content-Length of `declared`, then held (stall) or cut.
FakeReply lyingReply(std::string body, int64_t declared, bool stall) {
  FakeReply r = okReply(std::move(body));
  r.declaredLength = declared;
  r.stall = stall;
  // cut is always the opposite of stall, so each lying reply either holds the connection or ends
  // it early, never both.
  r.cut = !stall;
  return r;
}

// An https address on the fake official host, used to compare against catalogURL and the cached
// Source.
std::string officialAddress(std::string_view path) { return fmt::format("https://{}{}", kFakeOfficialHost, path); }

// A client in a fresh data folder, pointed at the fake, on a fake clock.
struct ClientHarness {
  FakeOnePanel fake;
  TempDir data{"vorna-onepanel"};
  FakeClock clock;
  std::unique_ptr<Client> client;

  // The client trusts the fake's CA and connects to it under the official host name. The 10-second
  // timeout bounds a stalled reply, and the fake clock alone decides freshness. If NewClient
  // fails, client stays null and each test's ASSERT_TRUE(h.client) stops it.
  ClientHarness() {
    ClientOptions o;
    o.source.host = kFakeOfficialHost;
    o.source.connectTo = fake.connectTo();
    o.source.caFile = fake.caFile();
    o.source.timeout = 10s;
    o.now = clock.fn();
    auto c = Client::NewClient(data.path(), std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) client = std::move(*c);
  }
  void serveCatalog(const std::string& fixture) { fake.set(kCatalogZip, okReply(onePanelFixture(fixture))); }
  // The cache file under the client's onepanel folder.
  std::string cachePath() const { return joinPath(client->dir(), "catalog.json"); }
};

std::string errorText(const auto& r) { return r ? std::string() : r.error().message(); }

TEST(OnePanelClient, NewClientMakesItsFolder) {
  // A data directory that is blank after trimming is refused.
  EXPECT_EQ(errorText(Client::NewClient("  ", {})), "1Panel data directory is required");
  TempDir data;
  ClientOptions o;
  o.source.host = kFakeOfficialHost;
  // The surrounding spaces are trimmed; the client's folder is <data>/onepanel, created with mode
  // 0700.
  auto c = Client::NewClient(" " + data.path() + " ", o);
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ((*c)->dir(), joinPath(data.path(), "onepanel"));
  struct stat st{};
  ASSERT_EQ(::stat((*c)->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*c)->catalogURL(), officialAddress("/stable/1panel.json.zip"));
  // An empty source host is refused.
  o.source.host = "";
  EXPECT_FALSE(Client::NewClient(data.path(), o));
}

TEST(OnePanelClient, FindUsesTheCacheForSixHours) {
  ClientHarness h;
  ASSERT_TRUE(h.client);
  h.serveCatalog("catalog/good.zip");
  // The spaces around the source ID are trimmed before the look-up.
  auto wp = h.client->Find(Context::background(), " 1panel.wordpress ");
  ASSERT_TRUE(wp) << errorText(wp);
  EXPECT_EQ(wp->Name, "WordPress");
  // The first Find has no cache, so it downloads exactly once.
  ASSERT_EQ(h.fake.requestCount(kCatalogZip), 1u);
  auto req = h.fake.requests().back();
  EXPECT_EQ(req.accept, "application/zip,application/octet-stream");
  EXPECT_EQ(req.userAgent, "Vorna 1Panel Catalog/1.0");

  struct stat st{};
  // The cache is written with mode 0600, and its refresh time is the fake clock's current time.
  ASSERT_EQ(::stat(h.cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cached = h.client->loadCatalog();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Source, officialAddress("/stable/1panel.json.zip"));
  EXPECT_EQ(cached->RefreshedAt, h.clock.now());

  // Exactly six hours old is still fresh: no download.
  h.clock.advance(6h);
  // At exactly kCatalogMaxAge the cache is still fresh.
  EXPECT_TRUE(h.client->Find(Context::background(), "1panel.redis"));
  EXPECT_EQ(h.fake.requestCount(kCatalogZip), 1u);
  // A well-formed ID the catalogue lacks: "file does not exist".
  auto missing = h.client->Find(Context::background(), "1panel.nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_EQ(missing.error().message(), "file does not exist");

  // Stale: downloaded again; a failed download falls back to the stale cache.
  h.clock.advance(1ns);
  // One nanosecond past six hours the cache is stale. The HTTP 500 makes the download fail, and
  // Find still answers from the stale cache.
  h.fake.set(kCatalogZip, statusReply(500));
  EXPECT_TRUE(h.client->Find(Context::background(), "1panel.wordpress"));
  EXPECT_EQ(h.fake.requestCount(kCatalogZip), 2u);
  // A new catalogue replaces the cache.
  h.serveCatalog("catalog/single.zip");
  // A failed download leaves the cache stale, so this Find downloads again; the new catalogue
  // replaces the old one and resets its refresh time.
  EXPECT_TRUE(h.client->Find(Context::background(), "1panel.solo"));
  EXPECT_EQ(h.fake.requestCount(kCatalogZip), 3u);
  // wordpress is gone from the new catalogue, and the fresh cache answers without a fourth
  // download.
  EXPECT_FALSE(h.client->Find(Context::background(), "1panel.wordpress"));
  EXPECT_EQ(h.fake.requestCount(kCatalogZip), 3u);
}

// Each of these texts must make loadCatalog return nullopt: schema 2, schema as a string, an empty
// apps list, no refreshedAt, half the file, and an empty file.
TEST(OnePanelClient, UnusableCachesCountAsNone) {
  ClientHarness h;
  ASSERT_TRUE(h.client);
  h.serveCatalog("catalog/good.zip");
  ASSERT_TRUE(h.client->Find(Context::background(), "1panel.wordpress"));
  std::string good = *readFile(h.cachePath());
  // Replaces only the first occurrence, which is the top-level field in the encoded order.
  auto replaceOnce = [](std::string text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string unusable[] = {
      replaceOnce(good, "\"schema\": 1", "\"schema\": 2"),
      replaceOnce(good, "\"schema\": 1", "\"schema\": \"1\""),
      "{\"schema\": 1, \"refreshedAt\": \"2026-01-01T00:00:00Z\", \"apps\": []}",
      replaceOnce(good, "\"refreshedAt\"", "\"refreshedAtX\""),
      good.substr(0, good.size() / 2),
      "",
  };
  // Without the network, each of them leaves Find with the download error.
  h.fake.set(kCatalogZip, statusReply(404));
  for (const auto& text : unusable) {
    ASSERT_TRUE(writeFile(h.cachePath(), text, 0600));
    EXPECT_FALSE(h.client->loadCatalog()) << text.substr(0, 60);
    EXPECT_EQ(errorText(h.client->Find(Context::background(), "1panel.wordpress")),
              "download 1Panel catalog: 1Panel source returned HTTP 404");
    EXPECT_EQ(*readFile(h.cachePath()), text);  // left alone until a download succeeds
  }
  // With the good text back and the clock unchanged, Find succeeds from the cache; the fake is
  // still answering 404.
  ASSERT_TRUE(writeFile(h.cachePath(), good, 0600));
  EXPECT_TRUE(h.client->Find(Context::background(), "1panel.wordpress"));

  // A bare key is refused before any download.
  size_t before = h.fake.requests().size();
  EXPECT_EQ(errorText(h.client->Find(Context::background(), "wordpress")), "invalid 1Panel application ID");
  EXPECT_EQ(h.fake.requests().size(), before);
}

TEST(OnePanelClient, FindFailsWhenTheCacheCannotBeWritten) {
  ClientHarness h;
  ASSERT_TRUE(h.client);
  h.serveCatalog("catalog/good.zip");
  // A non-empty folder named catalog.json blocks the atomic write, so Find fails even though the
  // download and parse succeeded.
  ASSERT_TRUE(mkdirAll(joinPath(h.cachePath(), "in-the-way"), 0700));
  EXPECT_FALSE(h.client->Find(Context::background(), "1panel.wordpress"));
}

TEST(OnePanelClient, CatalogueDownloadGoesThroughTheGate) {
  ClientHarness h;
  ASSERT_TRUE(h.client);
  const std::string good = onePanelFixture("catalog/good.zip");
  const std::string download = "download 1Panel catalog: ";
  // Chains `hops` redirects from the catalogue path through hop-1 to hop-N, the last of them
  // pointing at lastHost. Each target serves the good archive, so only the redirect rules decide
  // the outcome.
  auto chain = [&](int hops, const std::string& lastHost = kFakeOfficialHost) {
    std::string from = kCatalogZip;
    for (int i = 1; i <= hops; i++) {
      std::string to = fmt::format("/stable/1panel/hop-{}", i);
      h.fake.redirect(from, fmt::format("https://{}{}", i == hops ? lastHost : kFakeOfficialHost, to));
      from = to;
      h.fake.set(to, okReply(good), lastHost);
    }
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // "" : a catalogue
  };
  // Three redirects are allowed and a fourth is refused, and so is any redirect off the official
  // host. A 204 is refused even though it is a 2xx status. The over-limit length is refused from
  // its declaration, before the stalled body. A cut body may fail with any transport message,
  // hence "*". both-empty.zip passes the archive checks, but its empty text is not JSON.
  const Case cases[] = {
      {"three redirects inside the source", [&] { chain(3); }, ""},
      // The HTTP client names the refused redirect target between the two.
      {"a fourth redirect", [&] { chain(4); }, download + "*: too many 1Panel source redirects"},
      {"a redirect to another host", [&] { chain(1, kFakeForeignHost); },
       download + "*: URL is outside the official 1Panel source"},
      {"204", [&] { h.fake.set(kCatalogZip, statusReply(204)); }, download + "1Panel source returned HTTP 204"},
      {"404", [&] { h.fake.set(kCatalogZip, statusReply(404)); }, download + "1Panel source returned HTTP 404"},
      {"a declared length over the limit",
       [&] { h.fake.set(kCatalogZip, lyingReply("PK", kCatalogLimit + 1, /*stall=*/true)); },
       download + "1Panel source response is too large"},
      {"a cut body", [&] { h.fake.set(kCatalogZip, lyingReply(good.substr(0, 100), int64_t(good.size()), /*stall=*/false)); },
       "*"},
      {"an archive that is not one", [&] { h.serveCatalog("catalog/two-entries.zip"); },
       "1Panel catalog archive must contain exactly one file"},
      {"a document without applications", [&] { h.fake.set(kCatalogZip, okReply(onePanelFixture("catalog/both-empty.zip"))); },
       "decode 1Panel catalog: invalid JSON"},
  };
  for (const auto& c : cases) {
    // Each case starts from a 404 so that a reply left over from an earlier case cannot pass.
    h.fake.set(kCatalogZip, statusReply(404));
    c.setup();
    auto got = h.client->fetchCatalog(Context::background());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << errorText(got);
      EXPECT_FALSE(got->Apps.empty());
    } else if (c.want == "*") {
      EXPECT_FALSE(got) << c.name;
    } else {
      // "*" stands for any text in the middle.
      std::string_view want = c.want;
      std::string text = errorText(got);
      // With no "*" the text must start with want; with one, it must start with what comes before
      // the star and end with what comes after it.
      auto star = want.find('*');
      EXPECT_TRUE(star == std::string_view::npos ? text.starts_with(want)
                                                 : text.starts_with(want.substr(0, star)) &&
                                                       text.ends_with(want.substr(star + 1)))
          << c.name << ": " << text;
    }
    h.fake.release();
  }
  // The redirect to another host never reached it.
  EXPECT_EQ(h.fake.requestCount("/stable/1panel/hop-1", kFakeForeignHost), 0u);
}

TEST(OnePanelClient, ComposeFiles) {
  ClientHarness h;
  ASSERT_TRUE(h.client);
  h.serveCatalog("catalog/good.zip");
  auto wp = h.client->Find(Context::background(), "1panel.wordpress");
  ASSERT_TRUE(wp);
  // The Compose address is /stable/1panel/<key>/<version name>/docker-compose.yml on the official
  // host.
  const std::string composePath = "/stable/1panel/wordpress/6.4/docker-compose.yml";
  h.fake.set(composePath, okReply(onePanelFixture("compose/wordpress-6.4.yml")));
  auto compose = h.client->Compose(Context::background(), *wp, wp->Versions[0]);
  ASSERT_TRUE(compose) << errorText(compose);
  EXPECT_EQ(*compose, onePanelFixture("compose/wordpress-6.4.yml"));
  EXPECT_EQ(h.fake.requests().back().accept, "application/yaml,text/yaml,text/plain");

  // Exactly the limit passes, one byte more does not.
  h.fake.set(composePath, okReply(std::string(size_t(kComposeLimit), '#')));
  EXPECT_TRUE(h.client->Compose(Context::background(), *wp, wp->Versions[0]));
  h.fake.set(composePath, okReply(std::string(size_t(kComposeLimit) + 1, '#')));
  EXPECT_EQ(errorText(h.client->Compose(Context::background(), *wp, wp->Versions[0])),
            "1Panel source response is too large");

  // The next refusals are decided before any request, which the unchanged request count at the end
  // confirms.
  size_t before = h.fake.requests().size();
  Entry badKey = *wp;
  badKey.ID = "../x";
  EXPECT_EQ(errorText(h.client->Compose(Context::background(), badKey, wp->Versions[0])),
            "invalid 1Panel application ID");
  Version v = wp->Versions[0];
  // "..", a name with a space, an empty name and a name with a slash are each refused as a version
  // path segment.
  for (const char* name : {"..", "v 1", "", "a/b"}) {
    v.Name = name;
    EXPECT_EQ(errorText(h.client->Compose(Context::background(), *wp, v)), "invalid 1Panel application version")
        << name;
  }
  v.Name = "6.4";
  // The version must list docker-compose.yml itself; compose.yml does not count.
  v.Files = {{"compose.yml"}};
  EXPECT_EQ(errorText(h.client->Compose(Context::background(), *wp, v)),
            "1Panel version does not publish docker-compose.yml");
  EXPECT_EQ(h.fake.requests().size(), before);
}

TEST(OnePanelClient, LogosAreCheckedAndStored) {
  ClientHarness h;
  ASSERT_TRUE(h.client);
  Entry e;
  // The key is trimmed, so this entry's logo is fetched from /stable/1panel/wordpress/logo.png.
  e.ID = " wordpress ";
  const std::string logoPath = "/stable/1panel/wordpress/logo.png";
  const std::string icons = joinPath(h.client->dir(), "icons");

  // A WebP served at a .png address is stored as .webp, because the type comes from the bytes.
  const std::string webp = onePanelFixture("logos/logo-4096.webp");
  h.fake.set(logoPath, okReply(webp));
  auto icon = h.client->IconFile(Context::background(), e);
  ASSERT_TRUE(icon) << errorText(icon);
  EXPECT_EQ(icon->contentType, "image/webp");
  // The file is named by the SHA-256 of its bytes, so the same logo always maps to the same file.
  EXPECT_EQ(icon->path, joinPath(icons, sha256Hex(webp) + ".webp"));
  EXPECT_EQ(*readFile(icon->path), webp);
  struct stat st{};
  ASSERT_EQ(::stat(icon->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.fake.requests().back().accept, "image/png,image/jpeg,image/webp");

  struct Case {
    const char* fixture;
    const char* want;
  };
  const Case refused[] = {
      {"logos/logo.svg", "unsupported 1Panel icon type text/xml; charset=utf-8"},
      {"logos/logo-5000x10.png", "1Panel icon dimensions are invalid"},
  };
  // Each refused logo gives prepareIcon's message unchanged.
  for (const auto& c : refused) {
    h.fake.set(logoPath, okReply(onePanelFixture(c.fixture)));
    EXPECT_EQ(errorText(h.client->IconFile(Context::background(), e)), c.want) << c.fixture;
  }
  // A 404 gives the source's status error without any prefix.
  h.fake.set(logoPath, statusReply(404));
  EXPECT_EQ(errorText(h.client->IconFile(Context::background(), e)), "1Panel source returned HTTP 404");
  e.ID = "a/b";
  EXPECT_EQ(errorText(h.client->IconFile(Context::background(), e)), "invalid 1Panel application ID");

  // A write that fails (the target is a folder) leaves no temporary file.
  e.ID = "wordpress";
  const std::string png = onePanelFixture("logos/logo-64.png");
  h.fake.set(logoPath, okReply(png));
  // A non-empty folder at the exact target name makes the atomic write fail.
  ASSERT_TRUE(mkdirAll(joinPath(joinPath(icons, sha256Hex(png) + ".png"), "x"), 0700));
  EXPECT_FALSE(h.client->IconFile(Context::background(), e));
  // After the failed write, no file ending in .tmp may be left in the icons folder.
  for (const auto& entry : std::filesystem::directory_iterator(icons)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
