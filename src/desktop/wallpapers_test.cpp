/*
 * Exercises the wallpaper library and the service built on it against a temporary data folder.
 * Helpers make images in memory (solid fills, PNG and JPEG encodes, and a PNG with only a header)
 * and write them under <data>/wallpapers. Scans then check the counters, labels, preview files and
 * preview pixels. One fixture owns the temp folder, a library built on its path and a log capture
 * that the tests search. A derived fixture adds a desktop store, a WallpaperService over both and
 * the admin routes, and drives them with recorded HTTP requests; it reads the admin base path from
 * a field on each call, so a test can change it after setup.
 */
#include "desktop/wallpapers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <webp/encode.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/wallpaper_image.h"
#include "desktop/wallpaper_routes.h"
#include "testing/request.h"
#include "testing/temp_dir.h"

namespace vorna::desktop {
namespace {

namespace fs = std::filesystem;

// Builds a w×h image filled with one RGBA colour, four bytes per pixel in row order. The buffer
// size is computed in size_t, so large sides do not overflow int.
RGBAImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RGBAImage img;
  img.width = w;
  img.height = h;
  img.px.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.px.size(); i += 4) {
    img.px[i] = r;
    img.px[i + 1] = g;
    img.px[i + 2] = b;
    img.px[i + 3] = a;
  }
  return img;
}

// Both unwrap the encoder's result without checking it, so they rely on encoding the small test
// images succeeding.
std::string pngBytes(const RGBAImage& img) { return *encodePNG(img); }
std::string jpegBytes(const RGBAImage& img) { return *encodeJPEG(img, 90); }

// A PNG whose header claims w×h; its pixel data is not there.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0dIHDR", 8);
  // Width, then height, each written big-endian as four bytes after the chunk's length and type;
  // e.g. 32769 becomes 00 00 80 01.
  for (uint32_t v : {w, h}) {
    s.push_back(char(v >> 24));
    s.push_back(char(v >> 16));
    s.push_back(char(v >> 8));
    s.push_back(char(v));
  }
  s += std::string("\x08\x02\0\0\0", 5);
  s += std::string("\0\0\0\0", 4);  // CRC (wrong on purpose: decoding must fail later, not the header)
  return s;
}

// Decodes a preview bounded to 320×180. A failed decode records a test failure and returns an
// empty image, so the caller still runs.
RGBAImage readPreview(const std::string& path) {
  auto img = decodeWallpaperReduced(path, 320, 180);
  EXPECT_TRUE(img) << (img ? "" : img.error().message());
  return img ? *img : RGBAImage{};
}

// Returns the first byte of pixel (x, y); e.g. (1, 1) in a 320-wide image is byte (1·320+1)·4 =
// 1284.
const uint8_t* pixel(const RGBAImage& img, int x, int y) { return &img.px[(static_cast<size_t>(y) * img.width + x) * 4]; }

class WallpapersTest : public ::testing::Test {
 protected:
  // The folder the library scans when none is configured; the open route below reports this same
  // path.
  std::string user() const { return joinPath(data.path(), "wallpapers"); }
  // Writes bytes at a path relative to that folder and creates any subfolders first. An ASSERT
  // failing inside this void helper ends only the helper, not the calling test.
  void put(const std::string& rel, std::string_view bytes) {
    std::string p = joinPath(user(), rel);
    ASSERT_TRUE(mkdirAll(dirName(p)));
    ASSERT_TRUE(writeFile(p, bytes, 0644));
  }
  // Returns the item whose label matches exactly, or null.
  const WallpaperItem* find(const WallpaperLibraryState& st, std::string_view label) {
    for (const auto& it : st.items)
      if (it.Label == label) return &it;
    return nullptr;
  }
  // Runs one refresh and returns its state. The text after << is evaluated only when the
  // expectation fails, so error-> is used only when an error is present.
  WallpaperLibraryState scan() {
    auto out = lib.refresh();
    EXPECT_FALSE(out.error) << out.error->message();
    return out.state;
  }

  // Declared before lib, so the temporary folder exists when the library is built from its path.
  TempDir data;
  WallpaperLibrary lib{data.path()};
  // Collects log lines so tests can look for the skip messages.
  log::ScopedCapture quiet;
};

// Built-in IDs are accepted with surrounding spaces and a capital letter, and wallpaper-7 is
// rejected. User IDs need exactly 16 hex digits after the prefix, in either case. Preview names
// need exactly 64 lower-case hex digits and a lower-case extension.
TEST(WallpaperIDs, Rules) {
  EXPECT_TRUE(isBuiltinWallpaperID(" Wallpaper-4 "));
  EXPECT_FALSE(isBuiltinWallpaperID("wallpaper-7"));
  EXPECT_TRUE(isUserWallpaperID("USER-0123456789ABCDEF"));
  EXPECT_FALSE(isUserWallpaperID("user-0123456789abcdeg"));
  EXPECT_FALSE(isUserWallpaperID("user-0123456789abcde"));
  EXPECT_EQ(userWallpaperID("sub/Sunset Beach.JPG"), "user-" + sha256Hex("sub/Sunset Beach.JPG").substr(0, 16));
  std::string key(64, 'a');
  EXPECT_TRUE(isGeneratedWallpaperThumbnail("vorna-wallpaper-v1-" + key + ".jpg"));
  EXPECT_TRUE(isGeneratedWallpaperThumbnail("vorna-wallpaper-v1-" + key + ".png"));
  EXPECT_FALSE(isGeneratedWallpaperThumbnail("vorna-wallpaper-v1-" + std::string(64, 'A') + ".jpg"));
  EXPECT_FALSE(isGeneratedWallpaperThumbnail("vorna-wallpaper-v1-" + key + ".JPG"));
  EXPECT_FALSE(isGeneratedWallpaperThumbnail("vorna-wallpaper-v1-" + key.substr(1) + ".jpg"));
  // The key also depends on the folder, so the same relative file in two folders gets two separate
  // previews.
  EXPECT_NE(wallpaperThumbnailKey("/a", "x.png", 1, 2), wallpaperThumbnailKey("/b", "x.png", 1, 2));
  // Only the text after the last dot counts, in any case, and a name with no dot is rejected.
  for (auto [name, ok] : std::vector<std::pair<const char*, bool>>{
           {"a.JPG", true}, {"a.jpeg", true}, {"a.png", true}, {"b.gif", true}, {"c.WebP", true},
           {"a.png.txt", false}, {"png", false}, {"a.bmp", false}}) {
    EXPECT_EQ(supportedWallpaperName(name), ok) << name;
  }
}

TEST(WallpaperFit, Geometry) {
  struct Case {
    int64_t w, h;
    FitRect want;
  };
  // The picture is scaled to fit 320×180 and centred. 1000×1000 scales by 0.18 to 180×180 at x
  // (320−180)/2 = 70. 10000×1 keeps one row at y 89. 1080×1920 scales by 180/1920 to 101 wide at x
  // 109.
  for (const Case& c : std::vector<Case>{{1920, 1080, {0, 0, 320, 180}},
                                         {1000, 1000, {70, 0, 180, 180}},
                                         {10000, 1, {0, 89, 320, 1}},
                                         {1080, 1920, {109, 0, 101, 180}}}) {
    FitRect r = fitWallpaper(c.w, c.h);
    EXPECT_EQ(std::tuple(r.x, r.y, r.w, r.h), std::tuple(c.want.x, c.want.y, c.want.w, c.want.h)) << c.w << "x" << c.h;
  }
}

// With an empty user folder only the six built-ins are listed, and the scan still creates the
// thumbnails folder inside the user folder.
TEST_F(WallpapersTest, EmptyFolderListsTheBuiltins) {
  auto st = scan();
  ASSERT_EQ(st.items.size(), 6u);
  EXPECT_EQ(st.items[3].ID, "wallpaper-4");
  EXPECT_EQ(st.items[3].URL, "/@admin/wallpapers/wallpaper-4_1.webp");
  EXPECT_EQ(st.items[3].ThumbnailURL, "/@admin/wallpapers/.thumb/wallpaper-4_1256.webp");
  EXPECT_EQ(st.scan.User, 0);
  EXPECT_EQ(st.scan.Total, 6);
  EXPECT_EQ(st.scan.Builtin, 6);
  EXPECT_FALSE(st.scan.ScannedAt.empty());
  EXPECT_TRUE(isDir(joinPath(user(), "thumbnails")));
}

TEST_F(WallpapersTest, ItemsPreviewsAndFormats) {
  put("sub/Sunset Beach.JPG", jpegBytes(solid(1920, 1080, 200, 80, 40)));
  put("square.png", pngBytes(solid(1000, 1000, 10, 120, 200)));
  RGBAImage semi = solid(640, 480, 50, 50, 50);
  // A single pixel at alpha 128 makes the image count as transparent, so its preview is written as
  // a PNG.
  semi.px[3] = 128;
  put("semi.png", pngBytes(semi));
  // The content is PNG although the name ends in .jpg; the file is still listed.
  put("really-png.jpg", pngBytes(solid(64, 32, 1, 2, 3)));
  // The stem is empty; this is the item expected under the fallback label checked below.
  put(".png", pngBytes(solid(8, 8, 1, 1, 1)));
  put("notes.png", "this is text");
  put("empty.gif", "");
  // 32769 is one over kMaxWallpaperSide, so the file is counted invalid and skipped.
  put("wide.png", pngHeaderOnly(32769, 10));
  // 32768 on each side passes the side limit but is 1,073,741,824 pixels, so the file is listed
  // with a preview error instead.
  put("huge.png", pngHeaderOnly(32768, 32768));
  // 400 megapixels: the file is listed, but it gets no preview.
  put("giant.png", pngHeaderOnly(20000, 20000));
  put("dot.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                             "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                             43));
  {
    RGBAImage w = solid(300, 200, 0, 200, 0);
    uint8_t* out = nullptr;
    // Encodes at quality 80 with libwebp, whose output buffer must be released with WebPFree.
    size_t n = WebPEncodeRGBA(w.px.data(), w.width, w.height, w.width * 4, 80, &out);
    put("leaf.webp", std::string(reinterpret_cast<char*>(out), n));
    WebPFree(out);
  }
  // Over the size limit (a sparse file).
  std::string big = joinPath(user(), "big.jpg");
  ASSERT_TRUE(writeFile(big, "", 0644));
  // (64 << 20) + 1 is 67,108,865 bytes, one more than kMaxWallpaperBytes.
  ASSERT_EQ(::truncate(big.c_str(), (64 << 20) + 1), 0);

  auto st = scan();
  // Thirteen files are scanned. Four are invalid (the text file, the empty file, the file over the
  // size limit and the file that is too wide), which leaves nine user items.
  EXPECT_EQ(st.scan.Scanned, 13);
  EXPECT_EQ(st.scan.Invalid, 4);  // text, empty, oversized file, too wide
  EXPECT_EQ(st.scan.User, 9);
  EXPECT_TRUE(quiet.contains("wallpaper skipped wide.png: image dimensions are outside the supported range"));
  EXPECT_TRUE(quiet.contains("wallpaper skipped big.jpg: file size is outside the supported range"));
  EXPECT_TRUE(quiet.contains("wallpaper skipped empty.gif: file size is outside the supported range"));

  const WallpaperItem* sunset = find(st, "Sunset Beach");
  ASSERT_NE(sunset, nullptr);
  EXPECT_EQ(sunset->ID, userWallpaperID("sub/Sunset Beach.JPG"));
  EXPECT_EQ(sunset->FileName, "sub/Sunset Beach.JPG");
  EXPECT_EQ(sunset->Source, "user");
  EXPECT_EQ(sunset->Width, 1920);
  EXPECT_EQ(sunset->Height, 1080);
  EXPECT_EQ(sunset->URL, "/@admin/api/wallpapers/files/" + sunset->ID);
  EXPECT_EQ(sunset->ThumbnailURL, "/@admin/api/wallpapers/thumbnails/" + sunset->ID);
  EXPECT_TRUE(sunset->ThumbnailFromRaw);
  EXPECT_TRUE(hasSuffix(sunset->ThumbnailFile, ".jpg"));
  // A 16:9 source fills the whole 320×180 frame, and an opaque source gives a JPEG with no alpha.
  RGBAImage p = readPreview(lib.thumbnailPathForID(sunset->ID));
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(320, 180));
  EXPECT_FALSE(p.hasAlpha());
  EXPECT_NEAR(pixel(p, 1, 1)[0], 200, 12);  // drawn edge to edge

  const WallpaperItem* square = find(st, "square");
  ASSERT_NE(square, nullptr);
  EXPECT_TRUE(hasSuffix(square->ThumbnailFile, ".jpg"));
  // The square sits at x 70 to 250, as in the fit test, so x 30 and x 290 fall in the white bars
  // and x 160 falls in the picture.
  p = readPreview(lib.thumbnailPathForID(square->ID));
  EXPECT_GE(pixel(p, 30, 90)[0], 245);   // white bar on the left
  EXPECT_GE(pixel(p, 290, 90)[1], 245);  // and on the right
  EXPECT_NEAR(pixel(p, 160, 90)[2], 200, 12);
  EXPECT_NEAR(pixel(p, 72, 90)[2], 200, 16);  // the picture starts at x 70

  const WallpaperItem* semiItem = find(st, "semi");
  ASSERT_NE(semiItem, nullptr);
  EXPECT_TRUE(hasSuffix(semiItem->ThumbnailFile, ".png"));
  // When the source has alpha, the bars are transparent instead of white.
  p = readPreview(lib.thumbnailPathForID(semiItem->ID));
  EXPECT_EQ(pixel(p, 5, 90)[3], 0);  // transparent bars
  EXPECT_EQ(pixel(p, 160, 90)[3], 255);

  EXPECT_NE(find(st, "really-png"), nullptr);
  // The only file not otherwise matched is .png, so this fallback label belongs to the item with
  // the empty stem.
  EXPECT_NE(find(st, "用户壁纸"), nullptr);
  EXPECT_NE(find(st, "leaf"), nullptr);
  EXPECT_TRUE(hasSuffix(find(st, "leaf")->ThumbnailFile, ".jpg"));
  EXPECT_TRUE(hasSuffix(find(st, "dot")->ThumbnailFile, ".png"));  // its one pixel is transparent

  const WallpaperItem* huge = find(st, "huge");
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->Width, 32768);
  // The dimensions still come from the header, and the preview error names the 100-megapixel
  // limit.
  EXPECT_TRUE(contains(huge->ThumbnailError, "100 megapixels")) << huge->ThumbnailError;
  EXPECT_TRUE(huge->ThumbnailURL.empty());
  const WallpaperItem* giant = find(st, "giant");
  ASSERT_NE(giant, nullptr);
  EXPECT_TRUE(contains(giant->ThumbnailError, "100 megapixels"));
  // With no preview, the thumbnail path is empty as well as the thumbnail URL.
  EXPECT_EQ(lib.thumbnailPathForID(giant->ID), "");
  // Nine listed user files minus huge and giant, which have no preview, gives 7.
  EXPECT_EQ(st.scan.Generated, 7);

  // Sorted by label without regard to case.
  std::vector<std::string> labels;
  // Index 6 skips the built-ins, which come first.
  for (size_t i = 6; i < st.items.size(); ++i) labels.push_back(toLower(st.items[i].Label));
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
}

// A rescan reuses every preview whose key is unchanged. Changing a file's time changes its key, so
// a new preview is written and the stale one is removed. Files that do not match the strict
// preview-name pattern are left in place.
TEST_F(WallpapersTest, RescanReusesAndCleansUp) {
  put("a.png", pngBytes(solid(400, 300, 9, 9, 9)));
  put("b.png", pngBytes(solid(400, 300, 90, 9, 9)));
  auto first = scan();
  EXPECT_EQ(first.scan.Added, 2);
  EXPECT_EQ(first.scan.Generated, 2);
  // A file named like a preview but in upper case is never deleted.
  std::string foreign = joinPath(lib.thumbnailDir(), "vorna-wallpaper-v1-" + std::string(64, 'A') + ".jpg");
  ASSERT_TRUE(writeFile(foreign, "x", 0644));

  auto second = scan();
  EXPECT_EQ(second.scan.Reused, 2);
  EXPECT_EQ(second.scan.Generated, 0);
  EXPECT_EQ(second.scan.Added, 0);
  EXPECT_EQ(second.scan.Removed, 0);
  // After a rescan that changed nothing, the stored folder signature still matches.
  EXPECT_FALSE(lib.userWallpaperDirectoryChanged().value());

  // Touching a file makes a new preview and deletes the old one.
  std::string old = lib.thumbnailPathForID(userWallpaperID("a.png"));
  // Setting both times to 1000 seconds changes the modification time, which feeds the preview key;
  // the folder check also reports the change.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, joinPath(user(), "a.png").c_str(), times, 0), 0);
  EXPECT_TRUE(lib.userWallpaperDirectoryChanged().value());
  auto third = scan();
  EXPECT_EQ(third.scan.Generated, 1);
  EXPECT_EQ(third.scan.Removed, 1);
  EXPECT_FALSE(pathExists(old));
  EXPECT_TRUE(pathExists(foreign));
  EXPECT_TRUE(pathExists(lib.thumbnailPathForID(userWallpaperID("a.png"))));
}

// Twelve 1600×1200 PNGs give the first scan enough work for it to be caught while still running.
TEST_F(WallpapersTest, SecondRefreshWhileOneRunsIsRefused) {
  for (int i = 0; i < 12; ++i) put(fmt::format("p{}.png", i), pngBytes(solid(1600, 1200, uint8_t(i * 20), 40, 90)));
  WallpaperOutcome first;
  std::thread t([&] { first = lib.refresh(); });
  // Polls up to 20000 × 100 µs = 2 s for the background scan to report scanning before the second
  // refresh is sent.
  for (int i = 0; i < 20000 && !lib.state().scanning; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  auto second = lib.refresh();
  t.join();
  ASSERT_TRUE(second.error.has_value());
  EXPECT_TRUE(second.error->is(kErrWallpaperScanInProgress));
  EXPECT_EQ(second.error->message(), "wallpaper scan already in progress");
  EXPECT_TRUE(second.state.scanning);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.state.scan.User, 12);
}

// Scanning a folder that does not exist fails and counts one failure. The message is stored as the
// state's error, and the seven items of the last good scan (six built-ins plus a.png) are kept.
TEST_F(WallpapersTest, MissingFolderFailsTheScanAndKeepsItems) {
  put("a.png", pngBytes(solid(40, 30, 9, 9, 9)));
  scan();
  TempDir other;
  // A path inside an existing temp folder that was never created.
  lib.configureDirectory(joinPath(other.path(), "gone"));
  auto out = lib.refresh();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(hasPrefix(out.error->message(), "wallpaper directory unavailable: ")) << out.error->message();
  EXPECT_EQ(out.state.scan.Failed, 1);
  EXPECT_EQ(out.state.items.size(), 7u);
  EXPECT_EQ(out.state.error, out.error->message());
}

// ---- the service: folder switch, repair of the selection, routes ----

class WallpaperServiceTest : public WallpapersTest {
 protected:
  // The store reads the admin base path through a lambda that captures this, so a later change to
  // base affects the URLs built afterwards. Opening host folders is disabled, so the open route
  // takes its fallback.
  void SetUp() override {
    DesktopStoreOptions o;
    o.adminBasePath = [this] { return base; };
    store = std::make_shared<DesktopStore>(data.path(), std::move(o));
    store->load();
    library = std::make_shared<WallpaperLibrary>(data.path());
    WallpaperServiceOptions so;
    so.hostFolderOpenDisabled = [] { return true; };
    service = std::make_shared<WallpaperService>(store, library, so);
    addWallpaperRoutes(api, service, [this] { return base; });
  }
  // Sends the request under /@admin/api through the routes and returns the recorded response; a
  // JSON body is attached only when one is given.
  testkit::ResponseRecorder call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto b = testkit::request(method, "/@admin/api" + path);
    if (!body.empty()) b.body(body, "application/json");
    auto r = b.build();
    testkit::ResponseRecorder w;
    api.serve(w, r, "/@admin/api");
    return w;
  }
  // Selects a user wallpaper with rotation every 15 minutes; the refresh tests then check whether
  // that selection is repaired or kept.
  void selectUser(const std::string& id) {
    ASSERT_TRUE(store->update([&](DesktopConfig& c) {
      c.wallpaper = c.wallpaperId = id;
      c.wallpaperSource = "user";
      c.wallpaperRotationEnabled = true;
      c.wallpaperRotationMinutes = 15;
      return true;
    }));
  }

  std::string base = "/@admin";
  std::shared_ptr<DesktopStore> store;
  std::shared_ptr<WallpaperLibrary> library;
  std::shared_ptr<WallpaperService> service;
  core::AdminAPI api;
};

// While the selected file exists, a refresh leaves the selection alone. Once the file is deleted,
// a refresh resets it to the built-in wallpaper-4, stamps the rotation time, keeps the rotation
// settings and writes the change to the store's file.
TEST_F(WallpaperServiceTest, DeletedSelectionFallsBackToTheDefault) {
  put("keep.png", pngBytes(solid(40, 30, 9, 9, 9)));
  put("gone.png", pngBytes(solid(40, 30, 90, 9, 9)));
  ASSERT_FALSE(service->RefreshWallpapers().error);
  std::string id = userWallpaperID("gone.png");
  selectUser(id);
  ASSERT_FALSE(service->RefreshWallpapers().error);
  EXPECT_EQ(store->get().wallpaperId, id);  // still listed: untouched

  ASSERT_EQ(::unlink(joinPath(user(), "gone.png").c_str()), 0);
  ASSERT_FALSE(service->RefreshWallpapers().error);
  DesktopConfig c = store->get();
  EXPECT_EQ(c.wallpaper, "wallpaper-4");
  EXPECT_EQ(c.wallpaperId, "wallpaper-4");
  EXPECT_EQ(c.wallpaperSource, "builtin");
  EXPECT_FALSE(c.wallpaperLastRotatedAt.empty());
  EXPECT_TRUE(c.wallpaperRotationEnabled);
  EXPECT_EQ(c.wallpaperRotationMinutes, 15);
  // The file on disk uses the snake_case key wallpaper_id.
  EXPECT_TRUE(contains(readFile(store->path()).value(), "\"wallpaper_id\": \"wallpaper-4\""));
}

TEST_F(WallpaperServiceTest, FailedRefreshLeavesTheSelection) {
  put("a.png", pngBytes(solid(40, 30, 9, 9, 9)));
  TempDir other;
  ASSERT_TRUE(writeFile(other.file("b.png"), pngBytes(solid(40, 30, 9, 9, 9)), 0644));
  auto w = call("POST", "/wallpapers/directory", fmt::format(R"({{"path":"{}/./"}})", other.path()));
  ASSERT_EQ(w.code, 200) << w.body;
  // The trailing /./ is dropped, so the stored folder is the cleaned path.
  EXPECT_EQ(store->get().wallpaperUserDirectory, other.path());
  std::string id = userWallpaperID("b.png");
  selectUser(id);
  fs::remove_all(other.path());
  auto r = call("POST", "/wallpapers/refresh", "{}");
  // After the folder vanishes, refresh answers 500 with the message under data.error, and the
  // selection stays as it was.
  EXPECT_EQ(r.code, 500);
  auto j = parseJSON(r.body).value();
  EXPECT_EQ(j["code"], 0);
  EXPECT_TRUE(hasPrefix(j["data"]["error"].get<std::string>(), "wallpaper directory unavailable"));
  EXPECT_EQ(store->get().wallpaperId, id);
  // The check reports the vanished folder.
  EXPECT_EQ(call("POST", "/wallpapers/check", "{}").code, 500);
}

TEST_F(WallpaperServiceTest, Routes) {
  put("sub/Sunset Beach.JPG", jpegBytes(solid(320, 180, 1, 2, 3)));
  // base is changed after SetUp. Built-in URLs then start with /console, and user files are served
  // through the API route under it.
  base = "/console";
  auto check = call("POST", "/wallpapers/check", "{}");
  ASSERT_EQ(check.code, 200) << check.body;
  auto j = parseJSON(check.body).value()["data"];
  // The first check sees the new file and scans it; a second check straight afterwards reports no
  // change.
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["wallpapers"][0]["url"], "/console/wallpapers/wallpaper-1.webp");
  EXPECT_EQ(j["wallpapers"][0]["thumbnail_url"], "/console/wallpapers/.thumb/wallpaper-1256.webp");
  std::string id = userWallpaperID("sub/Sunset Beach.JPG");
  EXPECT_EQ(j["wallpapers"][6]["url"], "/console/api/wallpapers/files/" + id);
  EXPECT_EQ(j["wallpapers"][6]["label"], "Sunset Beach");
  EXPECT_TRUE(j["desktop"].is_object());
  EXPECT_EQ(j["scan"]["user"], 1);
  EXPECT_EQ(parseJSON(call("POST", "/wallpapers/check", "{}").body).value()["data"]["changed"], false);

  // IDs are matched regardless of case, so the upper-cased ID still finds the file.
  auto file = call("GET", "/wallpapers/files/" + toUpper(id));
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.result().get("Content-Type"), "image/jpeg");
  EXPECT_EQ(file.result().get("Cache-Control"), "private, no-cache");
  auto thumb = call("GET", "/wallpapers/thumbnails/" + id);
  EXPECT_EQ(thumb.code, 200);
  EXPECT_EQ(thumb.result().get("Content-Type"), "image/jpeg");
  // Built-in IDs, unknown user IDs and paths that climb out of the folder all get the same plain
  // 404 text.
  for (const char* p : {"/wallpapers/files/wallpaper-1", "/wallpapers/files/user-0000000000000000",
                        "/wallpapers/thumbnails/wallpaper-2", "/wallpapers/files/../desktop.json"}) {
    auto nf = call("GET", p);
    EXPECT_EQ(nf.code, 404) << p;
    EXPECT_EQ(nf.body, "404 page not found\n") << p;
  }

  // With host folder opening disabled, the route returns fallback files and the folder path
  // instead of opening the folder.
  auto open = call("POST", "/wallpapers/open", "{}");
  ASSERT_EQ(open.code, 200);
  auto o = parseJSON(open.body).value()["data"];
  EXPECT_EQ(o["opened"], false);
  EXPECT_EQ(o["fallback"], "files");
  EXPECT_EQ(o["path"], user());

  struct Bad {
    std::string body;
    int code;
    std::string msg;
  };
  TempDir other;
  ASSERT_TRUE(writeFile(other.file("f.txt"), "x", 0644));
  // An empty path, a path to a regular file and malformed JSON are each rejected with 400 and
  // their own message.
  for (const Bad& b : std::vector<Bad>{
           {R"({"path":""})", 400, "invalid wallpaper directory: path is required"},
           {fmt::format(R"({{"path":"{}"}})", other.file("f.txt")), 400,
            "invalid wallpaper directory: path is not a directory"},
           {"[1", 400, "invalid request body"}}) {
    auto w = call("POST", "/wallpapers/directory", b.body);
    EXPECT_EQ(w.code, b.code) << b.body;
    EXPECT_EQ(parseJSON(w.body).value()["msg"], b.msg) << w.body;
  }
}

}  // namespace
}  // namespace vorna::desktop
