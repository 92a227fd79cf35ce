/*
 * Tests the cache's free functions and IconCache. Each fixture case works in a fresh random
 * directory under the system temporary directory, which is removed afterwards. The tests cover
 * reference and key syntax, file modes and side-file contents after a store, refusal messages,
 * replacement of other extensions, expiry by back-dated modification times, SVG rechecks, policy
 * covering and special files such as symbolic links, directories and FIFOs.
 */
#include "icons/icon_cache.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "icons/icon_data.h"
#include "icons/test_support.h"

namespace vorna::icons {
namespace {

class IconCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("icon-cache-test-" + *randomHex(6));
    // The cache directory is not created here, so stores exercise the mkdirAll in store; tests
    // that plant files first create it themselves.
    dir_ = (root_ / "icon-cache").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Sets both access and modification time to now minus `by`, in whole seconds. freshIcon reads
  // the modification time.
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
  // Any directory part, or 63 digits instead of 64 as on the next line, fails the pattern.
  EXPECT_FALSE(validIconCacheRef("../" + k + ".png"));
  EXPECT_FALSE(validIconCacheRef(k.substr(1) + ".png"));
  // This directory is never touched, because cachePath only joins paths.
  IconCache c("/data/icon-cache");
  EXPECT_EQ(c.cachePath("a/" + k + ".png"), "");
  // The reference is trimmed before the join.
  EXPECT_EQ(c.cachePath(" " + k + ".png"), "/data/icon-cache/" + k + ".png");
}

TEST(IconCacheRefs, KeysAndProtocols) {
  EXPECT_EQ(iconURLKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The trailing space changes the hash, so callers must normalise the key text themselves.
  EXPECT_NE(iconURLKey("http://a/"), iconURLKey("http://a/ "));
  EXPECT_EQ(normalizeIconProtocol(" HTTPS "), "https");
  EXPECT_EQ(normalizeIconProtocol("ftp"), "");
  EXPECT_EQ(iconURLProtocol("HTTP://x/"), "http");
  // Text that yields no http or https scheme gives "".
  EXPECT_EQ(iconURLProtocol("::"), "");
  // The extension is trimmed and compared without regard to case.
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
  // Files get 0600 from cacheWriteOptions, and the directory gets 0755 from store's mkdirAll.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/" + key + ".meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*readFile(dir_ + "/" + key + ".meta"), "{\"protocol\":\"https\"}");
  // Checks that no file with the ".tmp" suffix is left beside the icon.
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
  // Exactly kMaxIconBytes of arbitrary bytes is accepted, because store does not validate image
  // content.
  EXPECT_TRUE(c.saveIconWithProtocol("k", ".png", std::string(kMaxIconBytes, 'a'), "http"));
  // A .gif is refused before anything is written.
  auto gif = c.saveIconWithProtocol("k", ".gif", "GIF89a", "http");
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().message(), "unsupported icon extension");
}

TEST_F(IconCacheTest, NewExtensionReplacesOldAndProtocolCanBeCleared) {
  IconCache c(dir_);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect></rect></svg>";
  ASSERT_TRUE(c.saveIconWithProtocol("k", ".svg", svg, "https"));
  // "ftp" normalises to "", so the side file is removed; the .svg goes as an icon under another
  // extension.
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
  // Eight days back is past the seven-day limit, so the look-up misses while the read by reference
  // still succeeds.
  age(dir_ + "/" + *ref, std::chrono::hours(24 * 8));
  CachedIconResult hit;
  EXPECT_FALSE(c.findCachedIconResult("old", hit));
  auto data = c.readCachedIcon(*ref);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->mimeType, "image/png");
  // Six days back is fresh again, since freshness depends only on the modification time.
  age(dir_ + "/" + *ref, std::chrono::hours(24 * 6));
  EXPECT_TRUE(c.findCachedIconResult("old", hit));
}

TEST_F(IconCacheTest, UnusableStoredSVGIsDeletedAtLookup) {
  IconCache c(dir_);
  // The "xmlns=" inside the attribute value makes two occurrences before the first '>'. store does
  // not check SVGs, so the file is saved and only deleted at the look-up.
  std::string bad = "<svg xmlns=\"http://www.w3.org/2000/svg\" a=\"xmlns=\"><rect></rect></svg>";
  ASSERT_TRUE(c.saveIconWithProtocol("svg", ".svg", bad, "http"));
  std::string path = dir_ + "/" + iconURLKey("svg") + ".svg";
  CachedIconResult hit;
  EXPECT_FALSE(c.findCachedIconResult("svg", hit));
  EXPECT_FALSE(pathExists(path));
}

TEST_F(IconCacheTest, ReadByReferenceRefusals) {
  IconCache c(dir_);
  // "nope.png" fails the reference pattern before any file is opened.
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
  // A symbolic link to a valid PNG is refused through O_NOFOLLOW, with the same message as a
  // missing file.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + key + ".png").c_str()), 0);
  auto link = c.readCachedIcon(key + ".png");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "icon cache entry is unavailable");
  // A directory named like an icon opens, but fstat shows it is not a regular file.
  ASSERT_TRUE(mkdirAll(dir_ + "/" + key + ".ico"));
  auto dir = c.readCachedIcon(key + ".ico");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "icon cache entry is unavailable");
  // A regular file that fails validateIconData reports that validation's own message.
  ASSERT_TRUE(writeFile(dir_ + "/" + key + ".jpg", "not a jpeg", 0600));
  auto invalid = c.readCachedIcon(key + ".jpg");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "unsupported image format");
}

TEST_F(IconCacheTest, SvgRecheck) {
  ASSERT_TRUE(mkdirAll(dir_));
  std::string good = dir_ + "/good.svg", twice = dir_ + "/twice.svg", broken = dir_ + "/broken.svg";
  ASSERT_TRUE(writeFile(good, "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", 0600));
  // Two "xmlns=" occur before the first '>', so the recheck refuses the file; "<svg>" fails
  // because it is parsed as final and never closed.
  ASSERT_TRUE(writeFile(twice, "<svg xmlns=\"a\" b=\"xmlns=\"></svg>", 0600));
  ASSERT_TRUE(writeFile(broken, "<svg>", 0600));
  EXPECT_TRUE(svgCacheRefIsUsable(good));
  EXPECT_FALSE(svgCacheRefIsUsable(twice));
  EXPECT_FALSE(svgCacheRefIsUsable(broken));
  EXPECT_FALSE(svgCacheRefIsUsable(dir_ + "/missing.svg"));
}

// Sets each listed flag to true on a default-constructed policy.
IconNetworkPolicy withFlags(std::initializer_list<bool IconNetworkPolicy::*> flags) {
  IconNetworkPolicy p;
  for (auto f : flags) p.*f = true;
  return p;
}

TEST(IconPolicyCovers, LooserEntriesAreNotTakenByStricterLookups) {
  using P = IconNetworkPolicy;
  P pub = withFlags({});
  P loop = withFlags({&P::loopbackOnly});
  P local = withFlags({&P::allowLocal, &P::insecureTLS});
  P localCandidates = withFlags({&P::allowLocal, &P::allowPublicCandidates, &P::insecureTLS});
  P services = withFlags({&P::allowLocal, &P::allowPublicTargets, &P::allowPublicCandidates, &P::insecureTLS});
  P strictLocal = withFlags({&P::allowLocal, &P::strictLocalTLS});
  P endpoint = localCandidates;
  endpoint.dialAddress = "127.0.0.1:8080";
  endpoint.hostHeader = "app.example";
  P otherEndpoint = endpoint;
  otherEndpoint.dialAddress = "127.0.0.1:9090";
  // Target reach decides most cases. A services entry (7) under a local look-up (3) gives 7 & ~3 =
  // 4 and is refused, while a loopback entry (1) under a local look-up fits. The endpoint cases
  // differ only in dial address or Host name.
  struct Case {
    const char* name;
    P lookup, made;
    bool covers;
  } cases[] = {
      {"same policy", services, services, true},
      {"local entry, local-and-public look-up", services, local, true},
      {"local-and-public entry, local look-up", local, services, false},
      {"public-candidates entry, local look-up", local, localCandidates, false},
      {"public entry, local look-up", local, pub, false},
      {"local entry, public look-up", pub, local, false},
      {"loopback entry, local look-up", local, loop, true},
      {"local entry, loopback look-up", loop, local, false},
      {"unverified entry, verifying look-up", strictLocal, local, false},
      {"verified entry, unverifying look-up", local, strictLocal, true},
      {"endpoint entry, plain look-up", localCandidates, endpoint, false},
      {"plain entry, endpoint look-up", endpoint, localCandidates, false},
      {"other endpoint", otherEndpoint, endpoint, false},
      {"same endpoint", endpoint, endpoint, true},
  };
  for (const auto& c : cases) EXPECT_EQ(iconPolicyCovers(c.lookup, c.made), c.covers) << c.name;
}

TEST_F(IconCacheTest, SideFileRecordsThePolicyAndLookupsFollowIt) {
  IconCache c(dir_);
  IconNetworkPolicy services = withFlags({&IconNetworkPolicy::allowLocal, &IconNetworkPolicy::allowPublicTargets});
  IconNetworkPolicy local = withFlags({&IconNetworkPolicy::allowLocal});
  local.dialAddress = " 127.0.0.1:8080 ";
  local.hostHeader = "App.Example";
  std::string key = iconURLKey("http://app.example/");
  auto ref = c.saveResolvedIcon("http://app.example/", ".png", testing::makePNG(8, 8), "http", local);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, key + ".png");
  auto meta = parseJSON(*readFile(dir_ + "/" + key + ".meta"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["protocol"], "http");
  EXPECT_EQ((*meta)["asset"], *ref);
  EXPECT_EQ((*meta)["policy"]["allow_local"], true);
  EXPECT_EQ((*meta)["policy"]["allow_public_targets"], false);
  EXPECT_EQ((*meta)["policy"]["dial_address"], "127.0.0.1:8080");
  EXPECT_EQ((*meta)["policy"]["host_header"], "app.example");

  CachedIconResult hit;
  EXPECT_TRUE(c.findCachedIconResult("http://app.example/", local, hit));
  EXPECT_EQ(hit.Asset, *ref);
  EXPECT_EQ(hit.Protocol, "http");
  // services has an empty dial address, so the endpoints differ and the icon is refused.
  EXPECT_FALSE(c.findCachedIconResult("http://app.example/", services, hit)) << "another endpoint";
  // The look-up by URL alone ignores the recorded policy.
  EXPECT_TRUE(c.findCachedIconResult("http://app.example/", hit)) << "by URL alone";

  // Stored without a policy (another view's icon): a resolution does not take it.
  ASSERT_TRUE(c.saveIconWithProtocol("http://app.example/", ".png", testing::makePNG(8, 8), "http"));
  // The plain store rewrote the side file with the protocol only, so it has no asset and no
  // policy.
  EXPECT_FALSE(c.findCachedIconResult("http://app.example/", local, hit));
  // A side file that names another icon does not describe this one.
  ASSERT_TRUE(c.saveResolvedIcon("http://app.example/", ".png", testing::makePNG(8, 8), "http", local));
  // The planted .ico is fresh and comes first in the extension order, but the side file still
  // names the .png.
  ASSERT_TRUE(writeFile(dir_ + "/" + key + ".ico", testing::makeICO(), 0600));
  ASSERT_EQ(::unlink((dir_ + "/" + key + ".png").c_str()), 0);
  EXPECT_FALSE(c.findCachedIconResult("http://app.example/", local, hit));
  // Damaged side files are no record.
  ASSERT_TRUE(c.saveResolvedIcon("http://app.example/", ".ico", testing::makeICO(), "http", local));
  ASSERT_TRUE(c.findCachedIconResult("http://app.example/", local, hit));
  std::string good = *readFile(dir_ + "/" + key + ".meta");
  std::string wrongType = good;
  // The 18 characters are "\"allow_local\":true", replaced by a string value that policyFromJSON
  // refuses.
  wrongType.replace(wrongType.find("\"allow_local\":true"), 18, "\"allow_local\":\"1\"");
  // The four cases are truncated JSON, an array, a mistyped flag, and valid JSON pushed past the
  // 65536-byte side-file limit by leading spaces.
  for (const std::string& bad : std::vector<std::string>{"{", "[]", wrongType, std::string(70000, ' ') + good}) {
    ASSERT_TRUE(writeFile(dir_ + "/" + key + ".meta", bad, 0600));
    EXPECT_FALSE(c.findCachedIconResult("http://app.example/", local, hit)) << bad.substr(0, 40);
  }
}

TEST_F(IconCacheTest, SpecialFilesNeverBlockALookup) {
  IconCache c(dir_);
  ASSERT_TRUE(mkdirAll(dir_));
  std::string key = iconURLKey("http://fifo/");
  // Without O_NONBLOCK, opening these FIFOs would wait for a writer. The .svg FIFO passes stat,
  // fails the recheck and is unlinked.
  ASSERT_EQ(::mkfifo((dir_ + "/" + key + ".svg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/" + key + ".meta").c_str(), 0600), 0);
  CachedIconResult hit;
  EXPECT_FALSE(c.findCachedIconResult("http://fifo/", hit));
  // The side-file FIFO is not a regular file, so no protocol is read.
  EXPECT_EQ(c.readIconCacheProtocol(key), "");
  // The look-up above has already removed the .svg FIFO, so this read fails.
  auto read = c.readCachedIcon(key + ".svg");
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace vorna::icons
