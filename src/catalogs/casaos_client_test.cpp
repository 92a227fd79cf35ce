/*
 * Runs the CasaOS client against a fake mirror host and a fake raw host. The test fixture supplies
 * these hosts along with ctx, a fake clock, a temporary directory and client(). Each test sets
 * files, statuses, holds or redirects on the fake and then calls loadCatalog, resolveEntryURL,
 * getBytes, Find, Compose or IconFile. It then inspects the result together with the fake's
 * request log, captured log lines and the files written under the temporary directory. Cache tests
 * move the fake clock across the freshness window instead of sleeping. The last few tests call the
 * path, architecture and constructor helpers directly, without the fixture.
 */
#include "catalogs/casaos_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_test_images.h"
#include "catalogs/casaos_test_client.h"
#include "fake_casaos.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::casaos {
namespace {

using test::FakeCasaOS;
using test::kFakeMirrorHost;
using test::kFakeRawHost;
using test::kFakeThirdHost;
using namespace std::chrono_literals;

using CasaOSClientTest = test::CasaOSClientFixture;
using test::entriesJSON;
using test::kRoot;

// Four documents carry the same entries: a bare array, the array under apps, the array under
// items, and an empty apps next to a full items. Every one must list the same IDs in the same
// order, so an empty apps array does not hide items.
TEST_F(CasaOSClientTest, TheThreeIndexShapesListTheSameApps) {
  std::string arr = entriesJSON();
  for (const std::string& doc : {arr, R"({"apps":)" + arr + "}", R"({"items":)" + arr + "}",
                                 R"({"apps":[],"items":)" + arr + "}"}) {
    fake.setFile("index.json", doc);
    // kListRefresh downloads on every pass, so each shape is really decoded rather than read back
    // from the cache the previous pass wrote.
    auto loaded = client()->loadCatalog(ctx, LoadMode::kListRefresh);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->fromCache);
    EXPECT_EQ(ids(loaded->catalog), (std::vector<std::string>{"AdGuard", "Jellyfin", "Plex"})) << doc;
  }
  // The first recorded request is the catalogue download from the mirror, and it fixes the root
  // path, the user agent and the accept list that are sent.
  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/index.json");
  EXPECT_EQ(reqs[0].userAgent, "Vorna CasaOS Catalog/1.0");
  EXPECT_EQ(reqs[0].accept, "application/json,text/yaml,text/plain,image/png,image/jpeg,image/webp");

  // The cache file: schema 1, the mirror root, entries with their keys.
  auto doc = parseJSON(tmp.read("casaos/catalog.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["source"], "https://casaos-mirror.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages");
  EXPECT_EQ((*doc)["apps"][1]["id"], "Jellyfin");
  // The cached Jellyfin entry must have no future_key, and the file must end with a newline after
  // its closing brace.
  EXPECT_FALSE((*doc)["apps"][1].contains("future_key"));
  EXPECT_TRUE(tmp.read("casaos/catalog.json").ends_with("}\n"));

  // kList now answers from the cache just written. Host x86_64 appears as amd64 in the error text.
  // Jellyfin lists amd64 and arm64, so it is compatible. AdGuard's list lacks amd64, so it is
  // refused with a localised error. Plex lists no architectures and fits any host.
  auto apps = catalogApps(client()->loadCatalog(ctx, LoadMode::kList)->catalog, "x86_64");
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[1].SourceID, "Jellyfin");
  EXPECT_EQ(apps[1].InternalID, InternalID("Jellyfin"));
  EXPECT_EQ(apps[1].Architectures, (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_TRUE(apps[1].Compatible);
  EXPECT_EQ(apps[0].Author, "AdGuard");
  EXPECT_FALSE(apps[0].Compatible);
  EXPECT_EQ(apps[0].CompatibilityError, "当前应用不支持 amd64 架构");
  EXPECT_TRUE(apps[2].Compatible);  // no architectures: any host
}

// Each body must fail to load and leave no cache file behind. An empty array and two empty lists
// report different messages. Truncated JSON, a numeric id and a string where an architectures list
// belongs are decode errors. A body whose only entries are a traversal ID and a host-relative
// Compose URL has no valid applications. One byte over kIndexLimit is refused by the download
// itself.
TEST_F(CasaOSClientTest, BadIndexes) {
  struct Case {
    std::string body, err;
  } cases[] = {
      {"[]", "CasaOS catalog contains no valid applications"},
      {R"({"apps":[],"items":[]})", "CasaOS catalog contains no applications"},
      {"{", "decode CasaOS catalog: "},
      {R"({"apps":[{"id":5}]})", "decode CasaOS catalog: "},
      {R"([{"id":"a","architectures":"amd64","compose_url":"x.yml"}])", "decode CasaOS catalog: "},
      {R"([{"id":"../x","compose_url":"x.yml"},{"id":"ok","compose_url":"//evil.test/x"}])",
       "CasaOS catalog contains no valid applications"},
      {std::string(kIndexLimit + 1, ' '), "download CasaOS catalog: CasaOS source response is too large"},
  };
  for (const auto& c : cases) {
    fake.setFile("index.json", c.body);
    auto loaded = client()->loadCatalog(ctx, LoadMode::kListRefresh);
    ASSERT_FALSE(loaded) << c.body.substr(0, 80);
    EXPECT_TRUE(loaded.error().message().starts_with(c.err)) << loaded.error().message();
    EXPECT_FALSE(pathExists(tmp.file("casaos/catalog.json")));
  }
  // Exactly at the limit is accepted.
  std::string exact = entriesJSON();
  // The padding is spaces after a valid index, so trailing whitespace up to the limit does not
  // break decoding.
  exact.resize(kIndexLimit, ' ');
  fake.setFile("index.json", exact);
  EXPECT_TRUE(client()->loadCatalog(ctx, LoadMode::kListRefresh));
}

// Of five entries only the first App survives. The second trims to the same ID, so IDs are trimmed
// before the duplicate check and the earlier entry wins, which is why its title is first. The ID
// .hidden, a Compose URL on the third host and an encoded slash in meta_url are each refused, and
// every refusal is logged.
TEST_F(CasaOSClientTest, SkippedEntriesAreLogged) {
  fake.setFile("index.json", R"([
    {"id":"App","title":"first","compose_url":"a.yml"},
    {"id":" App ","title":"second","compose_url":"b.yml"},
    {"id":".hidden","compose_url":"c.yml"},
    {"id":"Evil","compose_url":"https://casaos-third.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml"},
    {"id":"Meta","compose_url":"m.yml","meta_url":"a%2F..%2Fb"}
  ])");
  log::ScopedCapture logs;
  auto loaded = client()->loadCatalog(ctx, LoadMode::kListRefresh);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(ids(loaded->catalog), (std::vector<std::string>{"App"}));
  EXPECT_EQ(loaded->catalog.Apps[0].Title, "first");
  EXPECT_TRUE(logs.contains("skip duplicate CasaOS catalog entry App")) << logs.text();
  EXPECT_TRUE(logs.contains(R"(skip CasaOS catalog entry with invalid application ID ".hidden")"));
  EXPECT_TRUE(logs.contains("skip CasaOS application Evil with an invalid Compose source: URL is outside the official CasaOS source"));
  EXPECT_TRUE(logs.contains("skip CasaOS application Meta with an invalid metadata source: CasaOS source URL contains an unsafe encoded path"));
}

// A host may put one very long title among many short ones; sorting must not
// cost that title's length again for every entry that passes it.
TEST_F(CasaOSClientTest, OneLongTitleAmongManyEntriesSortsOnce) {
  // The index holds 90,000 short entries with numeric titles, plus one 3.6 MB title of Z
  // characters placed before entry a65536. Titles compare as strings. So a0 (title 0) comes first,
  // a9999 (title 9999) is the largest of 0..89999 and ends the short entries, and Long sorts after
  // every digit title because Z is greater than 9.
  constexpr size_t kEntries = 90'000;
  const std::string longTitle(3'600'000, 'Z');
  std::string doc = "[";
  for (size_t i = 0; i < kEntries; i++) {
    if (i == 65'536) doc += R"({"id":"Long","title":")" + longTitle + R"(","compose_url":"l.yml"},)";
    doc += fmt::format(R"({{"id":"a{}","title":"{}","compose_url":"a"}},)", i, i);
  }
  doc.back() = ']';
  // The whole document must stay within kIndexLimit, or the download would refuse it before any
  // sorting.
  ASSERT_LE(int64_t(doc.size()), kIndexLimit);
  fake.setFile("index.json", doc);
  auto loaded = client()->loadCatalog(ctx, LoadMode::kListRefresh);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto& apps = loaded->catalog.Apps;
  ASSERT_EQ(apps.size(), kEntries + 1);
  EXPECT_EQ(apps[0].ID, "a0");
  EXPECT_EQ(apps[kEntries - 1].ID, "a9999");
  EXPECT_EQ(apps[kEntries].ID, "Long");
  // Every short entry before Long must be in title order; Long itself is left out of the range.
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end() - 1,
                             [](const Entry& a, const Entry& b) { return a.Title < b.Title; }));
}

// A 500 from the mirror triggers exactly one request to the raw host, which uses the raw layout
// without the /gh/ prefix. When the raw host also fails, the reported error is the mirror's 500,
// not the raw host's 404.
TEST_F(CasaOSClientTest, MirrorFailureFallsBackToTheRawHostOnce) {
  fake.mirrorStatus(500);
  auto loaded = client()->loadCatalog(ctx, LoadMode::kListRefresh);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(fake.requestsTo(kFakeRawHost), 1);
  EXPECT_EQ(fake.requests().back().path, "/IceWhaleTech/CasaOS-AppStore/gh-pages/index.json");

  fake.rawStatus(404);
  auto failed = client()->loadCatalog(ctx, LoadMode::kListRefresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "download CasaOS catalog: CasaOS source returned HTTP 500");  // the mirror's error
}

// getBytes follows each redirect only after checking it. Three hops succeed with three raw-host
// requests, and four exceed the limit. A single hop is refused when it goes to the third host,
// back to the mirror, or to plain HTTP.
TEST_F(CasaOSClientTest, RedirectsAreCheckedOneByOne) {
  auto c = client();
  auto index = c->resolveEntryURL("index.json").value();

  fake.redirects(3);
  auto three = c->getBytes(ctx, index, kIndexLimit);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(fake.requestsTo(kFakeRawHost), 3);

  struct Case {
    int hops;
    FakeCasaOS::RedirectTo to;
    std::string err;
  } cases[] = {
      {4, FakeCasaOS::RedirectTo::kRaw, "too many CasaOS source redirects"},
      {1, FakeCasaOS::RedirectTo::kThird, "redirect is outside the official CasaOS source"},
      {1, FakeCasaOS::RedirectTo::kMirror, "redirect is outside the official CasaOS source"},
      {1, FakeCasaOS::RedirectTo::kPlainHTTP, "redirect is outside the official CasaOS source"},
  };
  for (const auto& cs : cases) {
    fake.redirects(cs.hops, cs.to);
    auto r = c->getBytes(ctx, index, kIndexLimit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(cs.err)) << r.error().message();
  }
  // Nothing ever reached the third host: a redirect target is refused before it is requested.
  EXPECT_EQ(fake.requestsTo(kFakeThirdHost), 0);
  // A list still succeeds through the one direct raw-host request.
  fake.redirects(1, FakeCasaOS::RedirectTo::kThird);
  EXPECT_TRUE(c->loadCatalog(ctx, LoadMode::kListRefresh));
}

// Each reference either resolves against kRoot or fails with an exact message; a want starting
// with ! holds the error. Relative and root-absolute paths land under the root, a path already
// under the full root resolves to itself, host case is kept as written, and dot segments are
// removed. The refused forms are blank input, host-relative //, an encoded slash or backslash in
// either case, any explicit port (even 443 or an empty one), http, the raw host, other schemes,
// escaping with .., the root without its trailing slash, and any query, fragment or credentials.
TEST_F(CasaOSClientTest, AddressRules) {
  auto c = client();
  struct Case {
    std::string ref, want;  // want: the URL, or "!" + the error
  } cases[] = {
      {"Apps/a/docker-compose.yml", kRoot + "Apps/a/docker-compose.yml"},
      {"/docker-compose.yml", kRoot + "docker-compose.yml"},
      {"/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml", kRoot + "x.yml"},
      {"https://CASAOS-MIRROR.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml",
       "https://CASAOS-MIRROR.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml"},
      {"Apps/./a/../b.yml", kRoot + "Apps/b.yml"},
      {"", "!source path is empty"},
      {"  ", "!source path is empty"},
      {"//evil/x", "!CasaOS source URL cannot use an alternate host"},
      {"Apps/a%2Fb/x.yml", "!CasaOS source URL contains an unsafe encoded path"},
      {"Apps/a%2fb/x.yml", "!CasaOS source URL contains an unsafe encoded path"},
      {"Apps/a%5Cb/x.yml", "!CasaOS source URL contains an unsafe encoded path"},
      {"https://casaos-mirror.test:443/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml",
       "!official CasaOS source must not use an explicit port or alternate host"},
      {"https://casaos-mirror.test:/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml",
       "!official CasaOS source must not use an explicit port or alternate host"},
      {"http://casaos-mirror.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml",
       "!URL is outside the official CasaOS source"},
      {"https://casaos-raw.test/IceWhaleTech/CasaOS-AppStore/gh-pages/x.yml", "!URL is outside the official CasaOS source"},
      {"file:///etc/passwd", "!URL is outside the official CasaOS source"},
      {"../../other/x.yml", "!URL is outside the official CasaOS source path"},
      {"https://casaos-mirror.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages", "!URL is outside the official CasaOS source path"},
      {"x.yml?raw=1", "!CasaOS source URL cannot contain credentials, query, or fragment"},
      {"x.yml#top", "!CasaOS source URL cannot contain credentials, query, or fragment"},
      {"https://u:p@casaos-mirror.test/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/x.yml",
       "!CasaOS source URL cannot contain credentials, query, or fragment"},
  };
  for (const auto& cs : cases) {
    auto u = c->resolveEntryURL(cs.ref);
    if (cs.want.starts_with("!")) {
      ASSERT_FALSE(u) << cs.ref << " -> " << u->string();
      EXPECT_EQ(u.error().message(), cs.want.substr(1)) << cs.ref;
    } else {
      ASSERT_TRUE(u) << cs.ref << ": " << u.error().message();
      EXPECT_EQ(u->string(), cs.want);
    }
  }
  // officialRawURL maps a resolved mirror URL to the same file on the raw host, in the raw host's
  // path layout.
  auto raw = c->officialRawURL(c->resolveEntryURL("Apps/x.yml").value());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->string(), "https://casaos-raw.test/IceWhaleTech/CasaOS-AppStore/gh-pages/Apps/x.yml");
}

// The first kList downloads once. At 5 h 59 min the cache is still fresh: there is no request and
// no warning. Two minutes later it is stale. With both hosts answering 503, kList falls back to
// the stale cache with a localised warning, while both refresh modes fail instead.
TEST_F(CasaOSClientTest, CacheFreshnessAndStaleFallback) {
  auto c = client();
  ASSERT_TRUE(c->loadCatalog(ctx, LoadMode::kList));
  int downloads = fake.requestsTo(kFakeMirrorHost);
  ASSERT_EQ(downloads, 1);

  clock.advance(5h + 59min);
  auto fresh = c->loadCatalog(ctx, LoadMode::kList);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->fromCache);
  EXPECT_EQ(fresh->warning, "");
  EXPECT_EQ(fake.requestsTo(kFakeMirrorHost), 1);

  clock.advance(2min);
  fake.mirrorStatus(503);
  fake.rawStatus(503);
  auto stale = c->loadCatalog(ctx, LoadMode::kList);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_TRUE(stale->fromCache);
  EXPECT_EQ(stale->warning, "应用源刷新失败，已使用本地缓存");
  EXPECT_EQ(ids(stale->catalog).size(), 3u);
  EXPECT_FALSE(c->loadCatalog(ctx, LoadMode::kRefresh));
  EXPECT_FALSE(c->loadCatalog(ctx, LoadMode::kListRefresh));
  // Find searches the stale cache silently.
  EXPECT_TRUE(c->Find(ctx, "Jellyfin"));

  // Back up: a list downloads again and the cache is renewed.
  fake.mirrorStatus(0);
  // With the mirror answering again, the stale cache is replaced by a download, and an hour later
  // the renewed cache serves without a request.
  auto renewed = c->loadCatalog(ctx, LoadMode::kList);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(renewed->fromCache);
  clock.advance(1h);
  EXPECT_TRUE(c->loadCatalog(ctx, LoadMode::kList)->fromCache);
}

// Three unusable caches are tried: broken JSON, schema 2, and schema 1 with no apps. Each is
// ignored even though its refreshedAt lies in the future, and kList downloads once more for each.
TEST_F(CasaOSClientTest, UnusableCacheIsDownloadedAgain) {
  auto c = client();
  for (const std::string& cache :
       {std::string("{"), std::string(R"({"schema":2,"source":"x","refreshedAt":"2099-01-01T00:00:00Z","apps":[{"id":"a"}]})"),
        std::string(R"({"schema":1,"source":"x","refreshedAt":"2099-01-01T00:00:00Z","apps":[]})")}) {
    ASSERT_TRUE(writeAtomic(tmp.file("casaos/catalog.json"), cache, 0600));
    int before = fake.requestsTo(kFakeMirrorHost);
    auto loaded = c->loadCatalog(ctx, LoadMode::kList);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->fromCache);
    EXPECT_EQ(fake.requestsTo(kFakeMirrorHost), before + 1);
  }
}

// With the cache path blocked, kListRefresh still returns the downloaded catalogue and only warns,
// while kRefresh fails and Find fails as well.
TEST_F(CasaOSClientTest, FailedCacheWriteIsAWarningForListsAndAnErrorForRefresh) {
  auto c = client();
  // A folder in the cache file's place cannot be replaced.
  ASSERT_TRUE(mkdirAll(tmp.file("casaos/catalog.json/x"), 0700));
  auto listed = c->loadCatalog(ctx, LoadMode::kListRefresh);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->warning, "应用源已刷新，但缓存写入失败");
  EXPECT_FALSE(c->loadCatalog(ctx, LoadMode::kRefresh));
  EXPECT_FALSE(c->Find(ctx, "Jellyfin"));
}

// Find checks the ID's form before any lookup, reports an absent ID as not found, and compares IDs
// byte for byte. Compose returns the file's bytes and refuses a body over kComposeLimit. For a
// ComposeURL on another host, it puts its own label in front of the address error.
TEST_F(CasaOSClientTest, FindAndCompose) {
  auto c = client();
  EXPECT_EQ(c->Find(ctx, "../x").error().message(), "invalid CasaOS application ID");
  auto missing = c->Find(ctx, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_FALSE(c->Find(ctx, "jellyfin"));  // byte for byte

  auto e = c->Find(ctx, "Jellyfin");
  ASSERT_TRUE(e);
  EXPECT_EQ(c->Compose(ctx, *e).value(), "services: {}\n");

  fake.setFile("Apps/Jellyfin/docker-compose.yml", std::string(kComposeLimit + 1, '#'));
  EXPECT_EQ(c->Compose(ctx, *e).error().message(), "CasaOS source response is too large");

  Entry bad = *e;
  bad.ComposeURL = "//evil.test/x.yml";
  EXPECT_EQ(c->Compose(ctx, bad).error().message(),
            "invalid CasaOS Compose URL: CasaOS source URL cannot use an alternate host");
}

// client(300ms) sets the request time-out. hold keeps the fake from answering, so the load fails
// within the time-out with the download prefix. release lets the held request finish before the
// test ends.
TEST_F(CasaOSClientTest, SlowHostsAreBoundedByTheTimeOut) {
  auto c = client(300ms);
  fake.hold();
  auto r = c->loadCatalog(ctx, LoadMode::kListRefresh);
  fake.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("download CasaOS catalog: ")) << r.error().message();
}

// Icons are fetched from the fake host and stored under casaos/icons. A 64 px PNG is accepted, and
// a 5000 by 10 PNG fails the dimension check. A GIF is an unsupported type. A plain SVG is
// rewritten, while the SVG with an event attribute and the one with a DOCTYPE entity are both
// refused as text types. A blank icon and thumbnail mean not found, and a missing file gives the
// HTTP 404 message.
TEST_F(CasaOSClientTest, Icons) {
  auto c = client();
  const std::string cleanSVG = R"(<?xml version="1.0"?><!-- editor --><svg viewBox="0 0 1 1"><path d="M0"/></svg>)";
  fake.setFile("icons/64.png", test::pngHeaderBytes(64, 64));
  fake.setFile("icons/wide.png", test::pngHeaderBytes(5000, 10));
  fake.setFile("icons/anim.gif", test::gifHeaderBytes(8, 8));
  fake.setFile("icons/clean.svg", cleanSVG);
  fake.setFile("icons/hostile.svg", R"~(<svg onload="alert(document.cookie)"><path d="M0"/></svg>)~");
  fake.setFile("icons/xxe.svg", R"(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]><svg><title>&x;</title></svg>)");

  auto icon = [&](std::string i, std::string t = "") {
    Entry e;
    e.ID = "X";
    e.Icon = std::move(i);
    e.Thumbnail = std::move(t);
    return c->IconFile(ctx, e);
  };

  auto png = icon("icons/64.png");
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->contentType, "image/png");
  // The stored name is the SHA-256 hex of the bytes plus the extension, so identical images share
  // one file.
  EXPECT_EQ(png->path, joinPath(tmp.file("casaos/icons"), sha256Hex(test::pngHeaderBytes(64, 64)) + ".png"));
  EXPECT_EQ(readFile(png->path).value(), test::pngHeaderBytes(64, 64));

  // With the usable 64 px thumbnail beside the wide icon, the result is the 64 px file itself,
  // while the wide icon alone is refused.
  auto thumb = icon("icons/wide.png", "icons/64.png");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->path, png->path);
  EXPECT_EQ(icon("icons/wide.png").error().message(), "CasaOS icon dimensions are invalid");

  auto gif = icon("icons/anim.gif");
  ASSERT_FALSE(gif);
  EXPECT_TRUE(gif.error().message().starts_with("unsupported CasaOS icon type image/gif: ")) << gif.error().message();

  // The clean SVG is rewritten: the XML declaration and the comment are dropped, the SVG namespace
  // is added, and the self-closing path gets a closing tag.
  auto svg = icon("icons/clean.svg");
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_EQ(svg->contentType, "image/svg+xml");
  EXPECT_TRUE(svg->path.ends_with(".svg"));
  // XML namespace names below are identifiers only: never fetched or resolved.
  EXPECT_EQ(readFile(svg->path).value(),
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><path d="M0"></path></svg>)");

  // Both are refused with a text/ type rather than stored as image/svg+xml.
  for (const char* hostile : {"icons/hostile.svg", "icons/xxe.svg"}) {
    auto h = icon(hostile);
    ASSERT_FALSE(h) << hostile;
    EXPECT_TRUE(h.error().message().starts_with("unsupported CasaOS icon type text/")) << h.error().message();
  }
  EXPECT_TRUE(icon("", " ").error().notFound());
  EXPECT_EQ(icon("icons/missing.png").error().message(), "CasaOS source returned HTTP 404");
}

// validateOfficialSourcePath is called on a URL built by hand, with /root/ as the root. A .. that
// steps out and into the sibling rootX is reported as an unsafe segment. One that climbs above the
// root is reported as outside the path, and /root/a passes.
TEST(CasaOSSourcePath, DotSegmentsThatLeaveTheRootAreRefused) {
  // Resolution removes dot segments first; the rule holds for URLs built by hand too.
  http::URL u;
  u.scheme = "https";
  u.host = "m.test";
  u.path = "/root/../rootX/a";
  EXPECT_EQ(validateOfficialSourcePath(u, "/root/").error().message(),
            "CasaOS source URL contains an unsafe path segment");
  u.path = "/root/a/../../x";
  EXPECT_EQ(validateOfficialSourcePath(u, "/root/").error().message(), "URL is outside the official CasaOS source path");
  u.path = "/root/a";
  EXPECT_TRUE(validateOfficialSourcePath(u, "/root/"));
}

// normalizeArch ignores surrounding spaces and case, then maps aliases: AARCH64 and arm64v8 become
// arm64, x86-64 becomes amd64, armv7l becomes arm, and i686 becomes 386. riscv64 passes through
// and empty stays empty. normalizeArchitectures drops blanks, merges duplicates after mapping and
// sorts. An empty list is compatible with any host. firstNonEmpty returns the first value that is
// not blank, trimmed.
TEST(CasaOSArchitectures, Normalise) {
  struct Case {
    std::string in, out;
  } cases[] = {{" AARCH64 ", "arm64"}, {"x86-64", "amd64"}, {"armv7l", "arm"}, {"i686", "386"},
               {"arm64v8", "arm64"},   {"riscv64", "riscv64"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalizeArch(c.in), c.out) << c.in;
  EXPECT_EQ(normalizeArchitectures({"arm64", "AARCH64", " ", "amd64"}), (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_TRUE(architectureCompatible({}, "arm").compatible);
  EXPECT_EQ(firstNonEmpty({" ", "\t a \n", "b"}), "a");
}

// New refuses a blank data directory with a fixed message, and it also refuses default options.
TEST(CasaOSClientNew, Errors) {
  ClientOptions o;
  o.mirrorHost = "m.test";
  o.rawHost = "r.test";
  EXPECT_EQ(Client::New(" ", o).error().message(),
            "CasaOS data directory is required");
  TempDir tmp;
  EXPECT_FALSE(Client::New(tmp.path(), {}));
}

}  // namespace
}  // namespace vorna::catalogs::casaos
