/*
 * Exercises the desktop routes end to end through a host fixture. SetUp installs a fake web with
 * two resolvable hosts, an icon service using it, the desktop subsystem and an admin login.
 * Requests go through send, which adds the session cookie and keeps status, raw text, headers and
 * the body parsed as JSON when it parses. Tests cover layout saves and refusals, asset uploads and
 * serving, and icon resolve, import and cache serving, plus two free functions checked without the
 * fixture.
 */
#include "desktop/routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "desktop/install.h"
#include "desktop/normalize.h"
#include "icons/install.h"
#include "icons/test_support.h"
#include "testing/host_fixture.h"

namespace vorna::desktop {
namespace {

using icons::testing::FakeClientFactory;
using icons::testing::FakeResponse;
using icons::testing::FakeWeb;
using icons::testing::makePNG;

constexpr const char* kBoundary = "----WebKitFormBoundaryAbC123xyz";

// Builds a one-part multipart body whose part always declares image/png, so upload tests show the
// route ignores the declared type; field and filename vary to reach the skip paths.
std::string form(std::string_view field, std::string_view data, std::string_view filename = "a.png") {
  std::string s = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                  "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: image/png\r\n\r\n";
  s += data;
  s += std::string("\r\n--") + kBoundary + "--\r\n";
  return s;
}

// body stays JSON null when the reply is not JSON, such as the plain-text 404s; text keeps the raw
// bytes for exact comparison.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  http::Header header;
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web = std::make_shared<FakeWeb>();
    web->dns("site.test", {"93.184.216.34"});
    web->dns("bare.test", {"93.184.216.35"});
    icons::IconResolverOptions o;
    o.clients = std::make_shared<FakeClientFactory>(web);
    iconService = std::make_shared<icons::IconService>(f.dataDir(), o);
    // The icon service, backed by the fake web rather than the real network, is provided to the
    // host before install runs.
    f.host->provide(iconService);
    sub = install(*f.host);
    token = f.login();
  }

  Answer send(testkit::RequestBuilder b) {
    b.cookie("proxy_admin_session_http", token);
    auto r = b.build();
    testkit::ResponseRecorder w;
    f.serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }
  Answer api(const std::string& method, const std::string& path, const Json& body) {
    return send(testkit::request(method, "/@admin/api" + path).json(body));
  }
  Answer get(const std::string& path) { return send(testkit::request("GET", "/@admin/api" + path)); }
  Answer upload(const std::string& body) {
    return send(testkit::request("POST", "/@admin/api/desktop/assets")
                    .body(body, std::string("multipart/form-data; boundary=") + kBoundary));
  }

  testkit::HostFixture f;
  std::shared_ptr<FakeWeb> web;
  std::shared_ptr<icons::IconService> iconService;
  std::unique_ptr<core::Subsystem> sub;
  std::string token;
};

TEST_F(RoutesTest, DefaultLayoutIsAnsweredWithNullLists) {
  auto a = get("/desktop");
  ASSERT_EQ(a.status, 200);
  // Replies wrap payloads under "data"; an unsaved layout reports the defaults, and its empty
  // lists encode as null rather than [].
  const Json& d = a.body["data"]["desktop"];
  EXPECT_EQ(d["version"], 11);
  EXPECT_EQ(d["icon_size"], "medium");
  EXPECT_EQ(d["wallpaper"], "wallpaper-4");
  EXPECT_EQ(d["wallpaper_id"], "wallpaper-4");
  EXPECT_EQ(d["wallpaper_rotation_minutes"], 30);
  EXPECT_EQ(d["monitor_enabled"], true);
  EXPECT_TRUE(d["pins"].is_null());
  EXPECT_TRUE(d["order"]["root"].is_null());
}

TEST_F(RoutesTest, SaveAnswersTheStoredLayoutAndRefusalsChangeNothing) {
  auto ok = api("POST", "/desktop",
                {{"desktop", {{"items", {{"c", {{"type", "custom-icon"}, {"name", "C"}, {"links", {{{"url", "/apps/my-app/"}}}}}}}}}}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  // The saved link had no id and comes back as link-1, and the new item is added to the root
  // order, showing the reply is the normalized layout.
  EXPECT_EQ(ok.body["data"]["desktop"]["items"]["c"]["links"][0]["id"], "link-1");
  EXPECT_EQ(ok.body["data"]["desktop"]["order"]["root"], Json::array({"c"}));

  // The raw text is kept so the final check can prove that none of the refused saves below changed
  // the stored layout.
  auto before = get("/desktop").text;
  // An item keyed "x" but carrying id "y" is refused by the store (400, invalid desktop config),
  // and type matching is case-sensitive.
  auto bad = api("POST", "/desktop", {{"desktop", {{"items", {{"x", {{"id", "y"}, {"type", "folder"}, {"name", "n"}}}}}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["msg"], "invalid desktop config: desktop item id mismatch");
  auto type = api("POST", "/desktop", {{"desktop", {{"items", {{"x", {{"type", "Folder"}, {"name", "n"}}}}}}}});
  EXPECT_EQ(type.body["msg"], R"(invalid desktop config: unsupported desktop item type "Folder")");
  // Wrong JSON shapes fail decoding before the store, so they get the generic body message instead
  // of a config message.
  for (const Json& shape : {Json{{"desktop", 5}}, Json{{"desktop", {{"items", 5}}}}, Json{{"desktop", {{"pins", {1}}}}}}) {
    auto a = api("POST", "/desktop", shape);
    EXPECT_EQ(a.status, 400) << shape.dump();
    EXPECT_EQ(a.body["msg"], "invalid request body") << shape.dump();
  }
  EXPECT_EQ(get("/desktop").text, before);

  // An empty desktop object is accepted and stored as a layout with no items.
  auto empty = api("POST", "/desktop", Json::object({{"desktop", Json::object()}}));
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body["data"]["desktop"]["items"].empty());
}

TEST_F(RoutesTest, UploadLimitsAndTypes) {
  // The PNG is padded to exactly kMaxAssetBytes, the largest accepted size.
  std::string png = makePNG(16, 16, kMaxAssetBytes);
  ASSERT_EQ(png.size(), kMaxAssetBytes);
  auto ok = upload(form("file", png));
  ASSERT_EQ(ok.status, 200) << ok.text;
  std::string name = ok.body["data"]["asset"];
  EXPECT_TRUE(validDesktopAssetName(name));
  EXPECT_TRUE(hasSuffix(name, ".png"));
  EXPECT_EQ(ok.body["data"]["url"], "/@admin/api/desktop/assets/" + name);

  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* msg;
  };
  // "other field" is skipped by name and so ends as the no-file 400; "cut body" breaks the
  // multipart framing; the SVG is refused even though its filename says .png.
  const Case cases[] = {
      {"one byte over", form("file", png + "x"), 413, "invalid desktop config: image is too large"},
      {"empty file", form("file", ""), 413, "invalid desktop config: image is too large"},
      {"svg", form("file", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", "a.png"), 400,
       "invalid desktop config: unsupported image type"},
      {"bmp", form("file", "BM" + std::string(100, '\0')), 400, "invalid desktop config: unsupported image type"},
      {"other field", form("image", png.substr(0, 100)), 400, nullptr},
      {"cut body", form("file", png.substr(0, 100)).substr(0, 150), 400, nullptr},
  };
  for (const auto& c : cases) {
    auto a = upload(c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.msg) {
      EXPECT_EQ(a.body["msg"], c.msg) << c.what;
    }
  }
  // A body that is not multipart fails before any part is read.
  auto notMultipart = send(testkit::request("POST", "/@admin/api/desktop/assets").body("x", "image/png"));
  EXPECT_EQ(notMultipart.status, 400);
  // Padding the file to kMaxAssetBodyBytes pushes the whole body past that limit, so the reader's
  // size error gives 413.
  auto huge = send(testkit::request("POST", "/@admin/api/desktop/assets")
                       .body(form("file", std::string(kMaxAssetBodyBytes, 'a')),
                             std::string("multipart/form-data; boundary=") + kBoundary));
  EXPECT_EQ(huge.status, 413);

  // Each upload's extension follows the type detected from the leading bytes alone; both RIFF/WEBP
  // variants are accepted as .webp.
  auto cur = upload(form("file", std::string("\0\0\2\0\1\0", 6) + std::string(40, '\0')));
  ASSERT_EQ(cur.status, 200);
  EXPECT_TRUE(hasSuffix(cur.body["data"]["asset"].get<std::string>(), ".ico"));
  for (const auto& [bytes, ext] : std::vector<std::pair<std::string, std::string>>{
           {"GIF89a" + std::string(20, '\0'), ".gif"},
           {std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, '\0'), ".jpg"},
           {"RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(20, '\0'), ".webp"},
           {"RIFF" + std::string(4, '\0') + "WEBPXXXX" + std::string(20, '\0'), ".webp"}}) {
    auto a = upload(form("file", bytes));
    ASSERT_EQ(a.status, 200) << ext;
    EXPECT_TRUE(hasSuffix(a.body["data"]["asset"].get<std::string>(), ext)) << ext;
  }
}

TEST_F(RoutesTest, AssetsAreServedWithTheirTypeAndRanges) {
  std::string png = makePNG(4, 4, 200);
  auto up = upload(form("file", png));
  std::string name = up.body["data"]["asset"];
  auto a = get("/desktop/assets/" + name);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, png);
  EXPECT_EQ(a.header.get("Content-Type"), "image/png");
  EXPECT_EQ(a.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(a.header.get("Last-Modified").empty());
  // A Range request is honored with 206 and just the requested eight bytes.
  auto part = send(testkit::request("GET", "/@admin/api/desktop/assets/" + name).header("Range", "bytes=0-7"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.text, png.substr(0, 8));

  // An SVG that reached the folder by the icon import is sandboxed.
  std::string svg = "0123456789abcdef0123456789abcdef.svg";
  // The file is written straight into the asset folder, bypassing upload, which would refuse SVG.
  ASSERT_TRUE(writeFile(joinPath(joinPath(f.dataDir(), "desktop-assets"), svg), "<svg/>", 0600));
  EXPECT_EQ(get("/desktop/assets/" + svg).header.get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");

  std::string upper = toUpper(name.substr(0, 32)) + ".png";
  // An upper-cased name, a name behind a directory and a well-formed name with no file all give
  // the plain-text 404, not a JSON error.
  for (const std::string& bad : {upper, std::string("a/") + name,
                                 std::string("fedcba9876543210fedcba9876543210.png")}) {
    auto n = get("/desktop/assets/" + bad);
    EXPECT_EQ(n.status, 404) << bad;
    EXPECT_EQ(n.text, "404 page not found\n") << bad;
  }
  // The route table cleans dot segments before any asset name is looked at.
  EXPECT_NE(get("/desktop/assets/../../desktop").status, 200);
  // A link planted in the folder is never followed.
  std::string link = "abcdefabcdefabcdefabcdefabcdefab.png";
  std::filesystem::create_symlink(joinPath(f.dataDir(), "desktop.json"), joinPath(joinPath(f.dataDir(), "desktop-assets"), link));
  EXPECT_EQ(get("/desktop/assets/" + link).status, 404);
}

TEST_F(RoutesTest, ResolveAnswersOneEntryPerAddress) {
  // site.test's page links /i.png, so resolving it fetches a real PNG into the icon cache.
  web->serve("http://site.test/", {200, "text/html", "<html><head><link rel=icon href=/i.png></head></html>", ""});
  web->serve("http://site.test/i.png", {200, "image/png", makePNG(32, 32), ""});
  // Six addresses exceed kMaxIconURLs, which is five.
  auto six = api("POST", "/desktop/icon/resolve", {{"urls", {"a", "b", "c", "d", "e", "f"}}});
  EXPECT_EQ(six.status, 400);
  EXPECT_EQ(six.body["msg"], "too many icon URLs");
  auto none = api("POST", "/desktop/icon/resolve", {{"urls", Json::array()}});
  EXPECT_EQ(none.body["data"]["icons"], Json::array());
  EXPECT_EQ(api("POST", "/desktop/icon/resolve", {{"urls", "x"}}).body["msg"], "invalid request body");

  // A blank address, a plain one and the same one padded with spaces give three entries: the blank
  // one with url "" and the padded one identical to the plain one.
  auto a = api("POST", "/desktop/icon/resolve", {{"urls", {" ", "http://site.test/", " http://site.test/ "}}});
  ASSERT_EQ(a.status, 200) << a.text;
  const Json& icons = a.body["data"]["icons"];
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_EQ(icons[0], Json({{"url", ""}, {"web", false}, {"error", "empty URL"}}));
  EXPECT_EQ(icons[1]["url"], "http://site.test/");
  EXPECT_TRUE(icons::validIconCacheRef(icons[1]["asset"].get<std::string>()));
  EXPECT_EQ(icons[1]["web"], true);
  EXPECT_EQ(icons[1], icons[2]);

  // The asset field is a cache reference servable at /icons/<ref> with the one-week immutable
  // header; references are case-sensitive.
  std::string ref = icons[1]["asset"];
  auto served = get("/icons/" + ref);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header.get("Cache-Control"), "public, max-age=604800, immutable");
  EXPECT_EQ(served.header.get("Content-Type"), "image/png");
  EXPECT_EQ(get("/icons/" + toUpper(ref)).status, 404);
}

TEST_F(RoutesTest, ImportCopiesTheFirstUsableIcon) {
  web->serve("http://bare.test/", {200, "text/plain", "nothing here", ""});
  web->serve("http://site.test/", {200, "text/html", "<html><head><link rel=icon href=/i.png></head></html>", ""});
  std::string png = makePNG(32, 32);
  web->serve("http://site.test/i.png", {200, "image/png", png, ""});
  EXPECT_EQ(api("POST", "/desktop/icon/import", {{"urls", Json::array()}}).body["msg"], "invalid icon URL count");
  // The empty address is skipped and bare.test's page has no icon, so site.test's icon is the one
  // copied into the asset folder.
  auto a = api("POST", "/desktop/icon/import", {{"urls", {"", "http://bare.test/", "http://site.test/"}}});
  ASSERT_EQ(a.status, 200) << a.text;
  std::string name = a.body["data"]["asset"];
  EXPECT_TRUE(validDesktopAssetName(name));
  EXPECT_EQ(a.body["data"]["url"], "/@admin/api/desktop/assets/" + name);
  EXPECT_EQ(a.body["data"]["protocol"], "http");
  EXPECT_FALSE(a.body["data"]["source"].get<std::string>().empty());
  // The imported asset is byte-identical to the fetched PNG.
  EXPECT_EQ(get("/desktop/assets/" + name).text, png);
  // With only an iconless site, every address fails and the answer is 404.
  auto none = api("POST", "/desktop/icon/import", {{"urls", {"http://bare.test/"}}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["msg"], "no usable website icon found");
}

TEST_F(RoutesTest, CachedIconsAreServedOnlyAsRegularFiles) {
  const auto& cache = iconService->resolver().cache();
  // References here are 64 characters plus an extension and are written straight into the cache
  // folder, so serving is checked without resolving anything.
  std::string svgRef = std::string(64, 'a') + ".svg";
  std::filesystem::create_directories(cache.dir());
  ASSERT_TRUE(writeFile(cache.cachePath(svgRef), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 0600));
  auto svg = get("/icons/" + svgRef);
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header.get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.header.get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(svg.header.get("X-Content-Type-Options"), "nosniff");

  std::string linkRef = std::string(64, 'b') + ".png";
  // A symlink, a directory and a missing file under valid references each give 404, so only
  // regular files are served.
  std::filesystem::create_symlink(joinPath(f.dataDir(), "desktop.json"), cache.cachePath(linkRef));
  auto link = get("/icons/" + linkRef);
  EXPECT_EQ(link.status, 404);
  EXPECT_EQ(link.text, "404 page not found\n");
  std::string dirRef = std::string(64, 'c') + ".png";
  std::filesystem::create_directory(cache.cachePath(dirRef));
  EXPECT_EQ(get("/icons/" + dirRef).status, 404);
  EXPECT_EQ(get("/icons/" + std::string(64, 'd') + ".gif").status, 404);
}

TEST(DesktopAssetURL, MovesOntoTheAdminBasePath) {
  EXPECT_EQ(desktopAssetURL("/@admin", "x.png"), "/@admin/api/desktop/assets/x.png");
  // A non-default base replaces the "/@admin" prefix while the rest of the path stays.
  EXPECT_EQ(desktopAssetURL("/desk", "x.png"), "/desk/api/desktop/assets/x.png");
}

TEST(DesktopImageDimensions, FromHeadersAlone) {
  struct Case {
    std::string data;
    int64_t w, h;
  };
  // Each image's width and height come from its header bytes only, with no full decode.
  const Case cases[] = {
      {"GIF89a" + std::string("\x20\x01\x10\x00", 4) + std::string(10, '\0'), 288, 16},
      {std::string("\0\0\1\0\1\0\0\x30", 8) + std::string(20, '\0'), 256, 48},
      {makePNG(640, 480), 640, 480},
  };
  for (const auto& c : cases) {
    auto d = desktopImageDimensions(c.data);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
  }
  // A bare signature, a header cut short or a format without a binary header (SVG) gives no
  // dimensions.
  EXPECT_FALSE(desktopImageDimensions("GIF89a"));
  EXPECT_FALSE(desktopImageDimensions(std::string("\0\0\1\0\0\0", 6)));
  EXPECT_FALSE(desktopImageDimensions("<svg/>"));
}

}  // namespace
}  // namespace vorna::desktop
