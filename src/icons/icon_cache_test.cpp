#include "icons/icon_cache.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"
#include "icons/icon_data.h"
#include "icons/test_support.h"

namespace vorna::icons {
namespace {

class IconCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("icon-cache-test-" + *randomHex(6));
    dir_ = (root_ / "icon-cache").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void age(const std::string& path, std::chrono::seconds by) {
    auto t = std::chrono::system_clock::now() - by;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  std::filesystem::path root_;
  std::string dir_;
};

TEST(IconCacheRefs, ValidReferences) {
  std::string k = sha256Hex("x");
  EXPECT_TRUE(validIconCacheRef(k + ".png"));
  EXPECT_TRUE(validIconCacheRef("  " + k + ".svg "));
  EXPECT_FALSE(validIconCacheRef(toUpper(k) + ".png"));
  EXPECT_FALSE(validIconCacheRef(k + ".gif"));
  EXPECT_FALSE(validIconCacheRef(k + ".PNG"));
  EXPECT_FALSE(validIconCacheRef("../" + k + ".png"));
  EXPECT_FALSE(validIconCacheRef(k.substr(1) + ".png"));
  IconCache c("/data/icon-cache");
  EXPECT_EQ(c.cachePath("a/" + k + ".png"), "");
  EXPECT_EQ(c.cachePath(" " + k + ".png"), "/data/icon-cache/" + k + ".png");
}

TEST(IconCacheRefs, KeysAndProtocols) {
  EXPECT_EQ(iconURLKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(iconURLKey("http://a/"), iconURLKey("http://a/ "));
  EXPECT_EQ(normalizeIconProtocol(" HTTPS "), "https");
  EXPECT_EQ(normalizeIconProtocol("ftp"), "");
  EXPECT_EQ(iconURLProtocol("HTTP://x/"), "http");
  EXPECT_EQ(iconURLProtocol("::"), "");
  EXPECT_TRUE(validIconExtension(" .JPEG"));
  EXPECT_FALSE(validIconExtension(".gif"));
}

TEST_F(IconCacheTest, StoreWritesFileAndSideFileWithModes) {
  IconCache c(dir_);
  std::string png = testing::makePNG(16, 16);
  auto ref = c.saveIconWithProtocol("http://site/", ".png", png, "HTTPS ");
  ASSERT_TRUE(ref) << ref.error().message();
  std::string key = iconURLKey("http://site/");
  EXPECT_EQ(*ref, key + ".png");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/" + *ref).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/" + key + ".meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*readFile(dir_ + "/" + key + ".meta"), "{\"protocol\":\"https\"}");
  EXPECT_FALSE(pathExists(dir_ + "/" + *ref + ".tmp"));
  CachedIconResult hit;
  ASSERT_TRUE(c.findCachedIconResult("http://site/", hit));
  EXPECT_EQ(hit.Asset, *ref);
  EXPECT_EQ(hit.Protocol, "https");
}

TEST_F(IconCacheTest, StoreRefusals) {
  IconCache c(dir_);
  auto empty = c.saveIconWithProtocol("k", ".png", "", "http");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "icon is empty or too large");
  auto big = c.saveIconWithProtocol("k", ".png", std::string(kMaxIconBytes + 1, 'a'), "http");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "icon is empty or too large");
  EXPECT_TRUE(c.saveIconWithProtocol("k", ".png", std::string(kMaxIconBytes, 'a'), "http"));
  auto gif = c.saveIconWithProtocol("k", ".gif", "GIF89a", "http");
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().message(), "unsupported icon extension");
}

TEST_F(IconCacheTest, NewExtensionReplacesOldAndProtocolCanBeCleared) {
  IconCache c(dir_);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect></rect></svg>";
  ASSERT_TRUE(c.saveIconWithProtocol("k", ".svg", svg, "https"));
  ASSERT_TRUE(c.saveIconWithProtocol("k", ".png", testing::makePNG(8, 8), "ftp"));
  std::string key = iconURLKey("k");
  EXPECT_FALSE(pathExists(dir_ + "/" + key + ".svg"));
  EXPECT_FALSE(pathExists(dir_ + "/" + key + ".meta"));
  CachedIconResult hit;
  ASSERT_TRUE(c.findCachedIconResult("k", hit));
  EXPECT_EQ(hit.Asset, key + ".png");
  EXPECT_EQ(hit.Protocol, "");
}

TEST_F(IconCacheTest, LookupAgesButReadByReferenceDoesNot) {
  IconCache c(dir_);
  auto ref = c.saveIconWithProtocol("old", ".png", testing::makePNG(8, 8), "http");
  ASSERT_TRUE(ref);
  age(dir_ + "/" + *ref, std::chrono::hours(24 * 8));
  CachedIconResult hit;
  EXPECT_FALSE(c.findCachedIconResult("old", hit));
  auto data = c.readCachedIcon(*ref);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->mimeType, "image/png");
  age(dir_ + "/" + *ref, std::chrono::hours(24 * 6));
  EXPECT_TRUE(c.findCachedIconResult("old", hit));
}

TEST_F(IconCacheTest, UnusableStoredSVGIsDeletedAtLookup) {
  IconCache c(dir_);
  std::string bad = "<svg xmlns=\"http://www.w3.org/2000/svg\" a=\"xmlns=\"><rect></rect></svg>";
  ASSERT_TRUE(c.saveIconWithProtocol("svg", ".svg", bad, "http"));
  std::string path = dir_ + "/" + iconURLKey("svg") + ".svg";
  CachedIconResult hit;
  EXPECT_FALSE(c.findCachedIconResult("svg", hit));
  EXPECT_FALSE(pathExists(path));
}

TEST_F(IconCacheTest, ReadByReferenceRefusals) {
  IconCache c(dir_);
  auto bad = c.readCachedIcon("nope.png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid icon cache reference");
  std::string key = iconURLKey("x");
  auto missing = c.readCachedIcon(key + ".png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "icon cache entry is unavailable");
  ASSERT_TRUE(mkdirAll(dir_));
  std::string target = (root_ / "outside.png").string();
  ASSERT_TRUE(writeFile(target, testing::makePNG(4, 4), 0600));
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + key + ".png").c_str()), 0);
  auto link = c.readCachedIcon(key + ".png");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "icon cache entry is unavailable");
  ASSERT_TRUE(mkdirAll(dir_ + "/" + key + ".ico"));
  auto dir = c.readCachedIcon(key + ".ico");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "icon cache entry is unavailable");
  ASSERT_TRUE(writeFile(dir_ + "/" + key + ".jpg", "not a jpeg", 0600));
  auto invalid = c.readCachedIcon(key + ".jpg");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "unsupported image format");
}

TEST_F(IconCacheTest, SvgRecheck) {
  ASSERT_TRUE(mkdirAll(dir_));
  std::string good = dir_ + "/good.svg", twice = dir_ + "/twice.svg", broken = dir_ + "/broken.svg";
  ASSERT_TRUE(writeFile(good, "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", 0600));
  ASSERT_TRUE(writeFile(twice, "<svg xmlns=\"a\" b=\"xmlns=\"></svg>", 0600));
  ASSERT_TRUE(writeFile(broken, "<svg>", 0600));
  EXPECT_TRUE(svgCacheRefIsUsable(good));
  EXPECT_FALSE(svgCacheRefIsUsable(twice));
  EXPECT_FALSE(svgCacheRefIsUsable(broken));
  EXPECT_FALSE(svgCacheRefIsUsable(dir_ + "/missing.svg"));
}

}  // namespace
}  // namespace vorna::icons
