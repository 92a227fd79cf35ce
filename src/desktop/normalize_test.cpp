/*
 * Tests the normalizer on small JSON layouts decoded into DesktopConfig. norm runs it with a fixed
 * clock and the "/@admin" base unless a test passes another base. refusal turns a rejected layout
 * into its error message, so a table of layouts can be checked against exact messages. The tests
 * cover defaults, each refusal, limits, link defaults, fnOS bindings, wallpaper and pins, window
 * geometry, order rebuilding, image address rebasing and the address validators.
 */
#include "desktop/normalize.h"

#include <gtest/gtest.h>

namespace vorna::desktop {
namespace {

// The normalizer cuts off the extra 750 ms, which is why item stamps equal kStamp with no
// fraction.
const WallTime kNow = std::chrono::system_clock::from_time_t(1767225600) + std::chrono::milliseconds(750);  // 2026-01-01
const std::string kStamp = "2026-01-01T00:00:00Z";

// Uses EXPECT rather than ASSERT, so a bad fixture is reported but the test goes on with whatever
// was decoded.
DesktopConfig fromJSON(const char* text) {
  DesktopConfig c;
  auto j = parseJSON(text);
  EXPECT_TRUE(j) << text;
  EXPECT_TRUE(decodeDesktopConfig(*j, c)) << text;
  return c;
}

Result<DesktopConfig> norm(const char* text, std::string_view base = "/@admin") {
  return normalizeDesktopConfigWithBase(base, fromJSON(text), kNow);
}

// Returns "(accepted)" for an accepted layout so the mismatch shows in the caller's EXPECT_EQ. A
// refusal must also be of the invalid-config kind.
std::string refusal(const char* text) {
  auto r = norm(text);
  if (r) return "(accepted)";
  EXPECT_TRUE(r.error().is(kErrInvalidDesktopConfig));
  return r.error().message();
}

// Compared in encoded form, so every default that run fills in must match defaultDesktopConfig
// exactly.
TEST(Normalize, EmptyLayoutGetsTheDefaults) {
  auto c = norm("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(dumpCompact(encodeDesktopConfig(*c)), dumpCompact(encodeDesktopConfig(defaultDesktopConfig())));
}

// An item with no id takes its key, and the folder gets its own order list even though the input
// gave none.
TEST(Normalize, OneFolderWithBlanksAroundItsName) {
  auto c = norm(R"({"items":{"a":{"id":"a","type":"folder","name":"  Docs "}}})");
  ASSERT_TRUE(c) << c.error().message();
  const auto& a = c->items.at("a");
  EXPECT_EQ(a.name, "Docs");
  EXPECT_EQ(a.imageMode, "default");
  EXPECT_EQ(a.createdAt, kStamp);
  EXPECT_EQ(a.updatedAt, kStamp);
  EXPECT_EQ(c->order.at("root"), std::vector<std::string>{"a"});
  EXPECT_TRUE(c->order.at("a").empty());
  EXPECT_EQ(c->wallpaperId, "wallpaper-4");
  // The absent rotation field arrives as zero and becomes 30 minutes.
  EXPECT_EQ(c->wallpaperRotationMinutes, 30);
}

// Each case holds exactly one fault, because normalization stops at the first one and the whole
// message is compared.
TEST(Normalize, RefusalsCarryTheirMessages) {
  struct Case {
    const char* layout;
    const char* message;
  };
  const Case cases[] = {
      {R"({"icon_size":"huge"})", R"(invalid desktop config: unsupported icon size "huge")"},
      {R"({"wallpaper_id":"sunset"})", R"(invalid desktop config: unsupported wallpaper "sunset")"},
      {R"({"wallpaper_id":"user-0123456789abcdeg"})", R"(invalid desktop config: unsupported wallpaper "user-0123456789abcdeg")"},
      {R"({"wallpaper_rotation_minutes":1441})", "invalid desktop config: wallpaper rotation minutes must be between 1 and 1440"},
      {R"({"wallpaper_rotation_minutes":-5})", "invalid desktop config: wallpaper rotation minutes must be between 1 and 1440"},
      {R"({"items":{"x":{"id":"y","type":"folder","name":"n"}}})", "invalid desktop config: desktop item id mismatch"},
      {R"({"items":{" ":{"type":"folder","name":"n"}}})", "invalid desktop config: desktop item id mismatch"},
      {R"({"items":{"x":{"type":"Folder","name":"n"}}})", R"(invalid desktop config: unsupported desktop item type "Folder")"},
      {R"({"items":{"x":{"type":"folder\n","name":"n"}}})", R"(invalid desktop config: unsupported desktop item type "folder\n")"},
      {R"({"items":{"x":{"type":"system-app"}}})", R"(invalid desktop config: desktop item "x" has no system app id)"},
      {R"({"items":{"x":{"type":"fnos-app","appId":"-bad"}}})", R"(invalid desktop config: desktop item "x" has an invalid fnOS app id)"},
      {R"({"items":{"x":{"type":"folder","name":" "}}})", R"(invalid desktop config: desktop item "x" has no name)"},
      {R"({"items":{"x":{"type":"folder","name":"n","imageMode":"url","imageUrl":"ftp://x/y.png"}}})",
       R"(invalid desktop config: desktop item "x" has invalid image URL)"},
      {R"({"items":{"x":{"type":"folder","name":"n","imageMode":"url","imageUrl":"//evil/x.png"}}})",
       R"(invalid desktop config: desktop item "x" has invalid image URL)"},
      {R"({"items":{"x":{"type":"folder","name":"n","imageMode":"upload","imageAsset":"../x.png"}}})",
       R"(invalid desktop config: desktop item "x" has invalid image asset)"},
      {R"({"items":{"x":{"type":"folder","name":"n","imageMode":"upload"}}})",
       R"(invalid desktop config: desktop item "x" has invalid image asset)"},
      {R"({"items":{"x":{"type":"folder","name":"n","imageMode":"auto","autoIconAsset":"x.png"}}})",
       R"(invalid desktop config: desktop item "x" has invalid automatic icon asset)"},
      {R"({"items":{"x":{"type":"folder","name":"n","imageMode":"tiled"}}})",
       R"(invalid desktop config: desktop item "x" has unsupported image mode)"},
      {R"({"items":{"x":{"type":"folder","name":"n","links":[{"url":"http://a"}]}}})",
       R"(invalid desktop config: desktop item "x" cannot contain custom links)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n"}}})", R"(invalid desktop config: desktop item "x" requires a default link)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":"http://a"},{},{},{},{},{}]}}})",
       R"(invalid desktop config: desktop item "x" has too many links)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"id":"a","url":"http://a"},{"id":" a "}]}}})",
       R"(invalid desktop config: desktop item "x" has duplicate link ids)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":" "}]}}})",
       R"(invalid desktop config: desktop item "x" default link URL is required)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":"javascript:void0"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid link URL)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":"/apps/my-app/../x"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid link URL)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":"/apps/my-app%2Fx"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid link URL)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":"/apps/My-App/"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid link URL)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","links":[{"url":"http://a","openMode":"popup"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid link open mode)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","metadata":{"fnos":"photos"},"links":[{"url":"http://a"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid fnOS metadata)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","metadata":{"fnos":{"appId":5}},"links":[{"url":"http://a"}]}}})",
       R"(invalid desktop config: desktop item "x" has an invalid fnOS app id)"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","metadata":{"fnos":{"appId":"p","syncName":"yes"}},"links":[{"url":"http://a"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid fnOS metadata "syncName")"},
      {R"({"items":{"x":{"type":"custom-icon","name":"n","metadata":{"fnos":{"appId":"photos"}},"links":[{"url":"/cgi/ThirdParty/photos/"}]}}})",
       R"(invalid desktop config: desktop item "x" has invalid link URL)"},
      {R"({"items":{"x":{"type":"shortcut","name":"n","metadata":{"url":"file:///etc/passwd"}}}})",
       R"(invalid desktop config: desktop item "x" has invalid URL)"},
      {R"({"items":{"x":{"type":"filesystem-shortcut","name":"n","metadata":{"targetType":"file"}}}})",
       R"(invalid desktop config: desktop item "x" requires a target path)"},
      {R"({"items":{"x":{"type":"filesystem-shortcut","name":"n","metadata":{"targetPath":"/a","targetType":"dir"}}}})",
       R"(invalid desktop config: desktop item "x" requires a valid target type)"},
      {R"({"items":{"x":{"type":"filesystem-shortcut","name":"n","metadata":{"targetPath":"/a","targetType":"file","targetName":1}}}})",
       R"(invalid desktop config: desktop item "x" has an invalid target name)"},
      {R"({"items":{"x":{"type":"folder","name":"n","parentId":"y"},"y":{"type":"app","name":"m"}}})",
       R"(invalid desktop config: desktop item "x" has invalid parent)"},
      {R"({"items":{"x":{"type":"folder","name":"n","parentId":"y"},"y":{"type":"folder","name":"m"}}})",
       "invalid desktop config: nested desktop folders are not supported"},
  };
  // Streams the layout so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.layout), c.message) << c.layout;
}

// 200 characters pass and 201 fail, for one-byte and three-byte UTF-8 characters alike.
TEST(Normalize, NamesOfTwoHundredCharactersPassAndOneMoreIsRefused) {
  std::string ok(200, 'x');
  std::string cjk;
  for (int i = 0; i < 200; i++) cjk += "桌";  // counted in characters, not bytes
  for (const std::string& name : {ok, cjk}) {
    std::string t = R"({"items":{"x":{"type":"folder","name":")" + name + R"("}}})";
    EXPECT_TRUE(norm(t.c_str()));
    std::string longer = R"({"items":{"x":{"type":"folder","name":")" + name + R"(y"}}})";
    EXPECT_EQ(refusal(longer.c_str()), R"(invalid desktop config: desktop item "x" name is too long)");
  }
}

TEST(Normalize, TooManyItems) {
  DesktopConfig in;
  // The <= loop builds kMaxDesktopItems + 1 items; erasing one leaves exactly the limit, which is
  // accepted.
  for (size_t i = 0; i <= kMaxDesktopItems; i++) {
    DesktopItem it;
    it.type = "app";
    it.name = "a";
    in.items[std::to_string(i)] = it;
  }
  auto r = normalizeDesktopConfigWithBase("/@admin", in, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid desktop config: too many desktop items");
  in.items.erase("0");
  EXPECT_TRUE(normalizeDesktopConfigWithBase("/@admin", in, kNow));
}

TEST(Normalize, IdsAreTrimmedAgainstTheirKeys) {
  // The key " x " trims to "x", which matches the id, so the item is stored under "x".
  auto c = norm(R"({"items":{" x ":{"id":"x","type":"app","name":"n"}}})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->items.contains("x"));
}

TEST(Normalize, SystemIconsKeepOnlyTheirOwnMembers) {
  // Gives every member a system app does not keep, including links and an image mode, to show that
  // they are dropped rather than refused.
  auto c = norm(R"({"items":{"s":{"type":"system-app","appId":" files ","name":"F","icon":"i","links":[{"url":"http://a"}],
                 "metadata":{"a":1},"imageMode":"url","imageUrl":"http://x/y.png","hidden":true,"position":{"x":1.5,"y":2}}}})");
  ASSERT_TRUE(c) << c.error().message();
  Json j = encodeDesktopItem(c->items.at("s"));
  // Only id, type, the trimmed appId, position, parent and hidden survive encoding.
  EXPECT_EQ(dumpCompact(j), R"({"id":"s","type":"system-app","appId":"files","position":{"x":1.5,"y":2},"parentId":null,"hidden":true})");
}

TEST(Normalize, LinksGetIdsNamesAndModes) {
  // The second link repeats "Docs" and may leave its URL empty because it is not the first. The
  // third gets a default id and name, and its open mode is lowercased.
  auto c = norm(R"({"items":{"c":{"type":"custom-icon","name":"n","links":[
      {"name":"Docs","url":" https://a.example/ "},{"name":"Docs","url":""},{"url":"/apps/my-app/","openMode":"NEW-TAB"}]}}})");
  ASSERT_TRUE(c) << c.error().message();
  const auto& l = c->items.at("c").links;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].id, "link-1");
  EXPECT_EQ(l[0].name, "Docs");
  EXPECT_EQ(l[0].url, "https://a.example/");
  EXPECT_EQ(l[0].openMode, "in-app");
  EXPECT_EQ(l[1].name, "Docs 2");
  EXPECT_EQ(l[2].id, "link-3");
  EXPECT_EQ(l[2].name, "Link 3");
  EXPECT_EQ(l[2].openMode, "new-tab");
}

// "A 2" is already taken by the second link, so the third "A" moves on to 3.
TEST(Normalize, RepeatedNamesTakeTheFirstFreeNumber) {
  auto c = norm(R"({"items":{"c":{"type":"custom-icon","name":"n","links":[
      {"name":"A","url":"http://a"},{"name":"A 2"},{"name":"A"}]}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->items.at("c").links[2].name, "A 3");
}

// syncIcon false is kept, the two absent flags become true, and the unknown key x is kept. The
// proxy paths pass only because the binding names photos, and ".CGI" matches in any case.
TEST(Normalize, FnosBindingGetsItsFlagsAndAcceptsItsPaths) {
  auto c = norm(R"({"items":{"c":{"type":"custom-icon","name":"n","metadata":{"fnos":{"appId":" photos ","syncIcon":false,"x":1}},
      "links":[{"url":"/cgi/ThirdParty/photos/index.CGI/x"},{"url":"/app/photos"},{"url":"/cgi/photos/a"}]}}})");
  ASSERT_TRUE(c) << c.error().message();
  const Json& b = c->items.at("c").metadata.at("fnos");
  EXPECT_EQ(b.at("appId"), "photos");
  EXPECT_EQ(b.at("followApp"), true);
  EXPECT_EQ(b.at("syncName"), true);
  EXPECT_EQ(b.at("syncIcon"), false);
  EXPECT_EQ(b.at("x"), 1);
  // Without a binding the same paths are no links.
  EXPECT_EQ(refusal(R"({"items":{"c":{"type":"custom-icon","name":"n","links":[{"url":"/app/photos"}]}}})"),
            R"(invalid desktop config: desktop item "c" has invalid link URL)");
}

TEST(Normalize, WallpaperRotationAndPins) {
  // wallpaper is used because wallpaper_id is absent, and its case is kept. The given source
  // "user" is replaced by "builtin", 0 minutes becomes 30, and pins are trimmed, deduplicated and
  // stripped of blanks and of item:gone.
  auto c = norm(R"({"wallpaper":" WALLPAPER-2 ","wallpaper_source":"user","wallpaper_rotation_minutes":0,
      "wallpaper_last_rotated_at":"2026-03-01T10:00:00.5+02:00","pins":[" app:files ","app:files","item:gone",""],"monitor_enabled":false})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wallpaper, "WALLPAPER-2");
  EXPECT_EQ(c->wallpaperId, "WALLPAPER-2");
  EXPECT_EQ(c->wallpaperSource, "builtin");
  EXPECT_EQ(c->wallpaperRotationMinutes, 30);
  EXPECT_EQ(c->wallpaperLastRotatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(c->pins, std::vector<std::string>{"app:files"});
  EXPECT_EQ(c->monitorEnabled, false);
  // Upper-case hex in a user wallpaper id is accepted, and an unparsable timestamp leaves the
  // field empty.
  auto u = norm(R"({"wallpaper_id":"user-0123456789ABCDEF","wallpaper_last_rotated_at":"yesterday"})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->wallpaperSource, "user");
  EXPECT_EQ(u->wallpaperLastRotatedAt, "");
}

TEST(Normalize, WindowsAndSnaps) {
  // a (zero width) and the blank key are dropped, leaving b and the trimmed c. The unknown snap
  // becomes empty while maximized is copied through.
  auto c = norm(R"({"windows":{"a":{"width":0,"height":10},"b":{"width":5,"height":5,"snap":"LEFT"},
      " c ":{"width":5,"height":5,"snap":"middle","maximized":true}," ":{"width":1,"height":1}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->windows.size(), 2u);
  EXPECT_EQ(c->windows.at("b").snap, "left");
  EXPECT_EQ(c->windows.at("c").snap, "");
  EXPECT_TRUE(c->windows.at("c").maximized);
}

TEST(Normalize, OrderListsAreRebuilt) {
  // b's parent " f " trims to f, and c's blank parent becomes no parent.
  auto c = norm(R"({"items":{"f":{"type":"folder","name":"F"},"a":{"type":"app","name":"a","parentId":"f"},
      "b":{"type":"app","name":"b","parentId":" f "},"c":{"type":"app","name":"c","parentId":" "}},
      "order":{"root":["a","gone","f","a"],"f":["b","c","a"],"stale":["c"]},"pins":["item:f","item:gone"]})");
  ASSERT_TRUE(c) << c.error().message();
  // a stays in root although it lives in f; c (no parent) lands in root.
  EXPECT_EQ(c->order.at("root"), (std::vector<std::string>{"a", "f", "c"}));
  // Only b remains from f's given list: c has no parent, and a was already placed in root.
  EXPECT_EQ(c->order.at("f"), std::vector<std::string>{"b"});
  // Lists under keys that are neither root nor a top-level folder are not carried over.
  EXPECT_FALSE(c->order.contains("stale"));
  // item:gone names no item, so only item:f remains.
  EXPECT_EQ(c->pins, std::vector<std::string>{"item:f"});
}

TEST(Normalize, ImageAddressesAreRebasedOntoTheAdminPath) {
  const char* layout = R"({"items":{"x":{"type":"app","name":"n","imageMode":"URL","imageUrl":" https://any.host:8080/@admin/api/icons/x.png?v=2#f "}}})";
  // The host and fragment are dropped and the query is kept.
  EXPECT_EQ(norm(layout)->items.at("x").imageUrl, "/@admin/api/icons/x.png?v=2");
  // With another base, the same address moves onto "/desk/api/".
  EXPECT_EQ(norm(layout, "/desk")->items.at("x").imageUrl, "/desk/api/icons/x.png?v=2");
  // A root-relative address already on the base is left as it is.
  EXPECT_EQ(norm(R"({"items":{"x":{"type":"app","name":"n","imageMode":"url","imageUrl":"/desk/api/icons/y.png"}}})", "/desk")
                ->items.at("x")
                .imageUrl,
            "/desk/api/icons/y.png");
  // An absolute address outside the API keeps its host.
  EXPECT_EQ(norm(R"({"items":{"x":{"type":"app","name":"n","imageMode":"url","imageUrl":"https://cdn.example/a.png"}}})", "/desk")
                ->items.at("x")
                .imageUrl,
            "https://cdn.example/a.png");
}

TEST(Normalize, ImageMembersOfOtherModesAreCleared) {
  // The item is in auto mode, so the url and upload members given with it are not copied and stay
  // empty.
  auto c = norm(R"({"items":{"x":{"type":"app","name":"n","imageMode":"auto","imageUrl":"http://a/b.png",
      "imageAsset":"0123456789abcdef0123456789abcdef.png","autoIconSource":" link "}}})");
  ASSERT_TRUE(c);
  const auto& x = c->items.at("x");
  EXPECT_EQ(x.imageUrl, "");
  EXPECT_EQ(x.imageAsset, "");
  EXPECT_EQ(x.autoIconSource, "link");
}

TEST(Normalize, ExistingCreationStampsAreKept) {
  // The given createdAt is kept, while updatedAt is replaced by the run's stamp.
  auto c = norm(R"({"items":{"x":{"type":"app","name":"n","createdAt":"2020-01-01T00:00:00Z","updatedAt":"2020-01-01T00:00:00Z"}}})");
  EXPECT_EQ(c->items.at("x").createdAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(c->items.at("x").updatedAt, kStamp);
}

TEST(Addresses, ApplicationPaths) {
  EXPECT_TRUE(validVRAAppPath("/apps/my-app/"));
  EXPECT_TRUE(validVRAAppPath("/apps/my-app/x?y=1"));
  // Covers plain and encoded dot segments, encoded slash, backslash and NUL, a double leading
  // slash, a missing or too-short app id, a wrong first segment, a relative path and an absolute
  // URL.
  for (const char* bad : {"/apps/my-app/../x", "/apps/my-app%2Fx", "/apps/my-app/%2e%2e/x", "/apps/my-app/a%5cb",
                          "/apps/my-app/%00", "//apps/my-app/", "/apps", "/apps/ab/", "/x/my-app/", "apps/my-app/",
                          "http://h/apps/my-app/"}) {
    EXPECT_FALSE(validVRAAppPath(bad)) << bad;
  }
  EXPECT_TRUE(validFnosAppProxyURL("/cgi/ThirdParty/photos/index.CGI/x", "photos"));
  // ".php" does not end in ".cgi", "photosX" is not the app's root followed by a slash, and the
  // dot segment is refused before any root is compared.
  EXPECT_FALSE(validFnosAppProxyURL("/cgi/ThirdParty/photos/index.php", "photos"));
  EXPECT_FALSE(validFnosAppProxyURL("/app/photosX", "photos"));
  EXPECT_FALSE(validFnosAppProxyURL("/app/photos/../other", "photos"));
  // The desktop links "trim.music" under its public id, as the proxy serves it.
  EXPECT_TRUE(validFnosAppProxyURL("/app/music/", "trim.music"));
  EXPECT_TRUE(validFnosAppProxyURL("/app/trim.music/", "trim.music"));
  // The public name applies only to trim.music.
  EXPECT_FALSE(validFnosAppProxyURL("/app/music/", "photos"));
}

TEST(Addresses, AssetNames) {
  EXPECT_TRUE(validDesktopAssetName("0123456789abcdef0123456789abcdef.png"));
  EXPECT_TRUE(validDesktopAssetName(" 0123456789abcdef0123456789abcdef.jpeg "));
  // Upper-case hex, an unknown extension, 31 hex digits, a leading dot, a suffix after the
  // extension and a missing extension are each refused; surrounding blanks are trimmed first.
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef.png", "0123456789abcdef0123456789abcdef.bmp",
                          "0123456789abcdef0123456789abcde.png", "../23456789abcdef0123456789abcdef.png",
                          "0123456789abcdef0123456789abcdef.png.tmp", "0123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(validDesktopAssetName(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorna::desktop
