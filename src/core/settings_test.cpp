/*
 * Tests the settings rules on their own, then through Store::NewStore on temporary directories,
 * checking both the held settings and the exact bytes left in settings.json. The loading cases
 * cover a missing file, valid but unnormalised content, content that breaks a rule, unparsable or
 * wrongly typed content, and an unreadable path. Captured log output shows which recovery path
 * ran. The setter writes through a fake disk so a write can be made to fail on demand.
 */
#include "core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "core/store.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;


std::string readText(const std::string& path) {
  auto r = readFile(path);
  // A file that cannot be read compares as "<missing>", which no expected content equals.
  return r ? *r : std::string("<missing>");
}

// The exact bytes the store writes for the defaults: two-space indent, keys in declaration order,
// 1 without a decimal point, and no trailing newline.
const char* kDefaultsFile = R"({
  "version": 1,
  "desktop_icon_open_mode": "double",
  "app_icon_set": "v2",
  "guide_management_page": true,
  "window_opacity_active": 1,
  "window_opacity_inactive": 0.85
})";

TEST(SettingsTest, OpacityNormalisation) {
  // Each case pairs an input and a default with the expected result. 0 takes the default; 0.125
  // and 1.004 are refused by the range check before any rounding; 0.995 rounds up to 1; NaN and
  // infinity are refused.
  struct Case {
    double in, def;
    double want;  // NAN: refused
  } cases[] = {
      {0, 1, 1},         {0, 0.85, 0.85},  {0.625, 1, 0.63}, {0.125, 1, NAN}, {0.333, 1, 0.33}, {0.2, 1, 0.2},
      {1, 0.85, 1},      {1.004, 1, NAN},  {0.199, 1, NAN},  {-0.5, 1, NAN},   {INFINITY, 1, NAN},
      {NAN, 1, NAN},     {0.995, 1, 1},    {0.5, 1, 0.5},
  };
  for (const auto& c : cases) {
    auto r = normalizeSettingsOpacity(c.in, c.def);
    if (std::isnan(c.want)) {
      ASSERT_FALSE(r) << c.in;
      // The bounds are printed with two decimals, so the message names 0.20 and 1.00.
      EXPECT_EQ(r.error().message(), "must be between 0.20 and 1.00");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_DOUBLE_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(SettingsTest, NormaliseRefusesBadValuesWithSentinel) {
  SettingsConfig good = defaultSettingsConfig();
  struct Case {
    std::function<void(SettingsConfig&)> mutate;
    std::string want;
  } cases[] = {
      {[](SettingsConfig& c) { c.DesktopIconOpenMode = "Double"; },
       R"(invalid settings config: desktop_icon_open_mode "Double" must be "double" or "single")"},
      {[](SettingsConfig& c) { c.AppIconSet = "v7"; },
       R"(invalid settings config: app_icon_set "v7" must be "v1", "v2", "v3", "v4", "v5", or "v6")"},
      {[](SettingsConfig& c) { c.AppIconSet = "v\n"; },
       R"(invalid settings config: app_icon_set "v\n" must be "v1", "v2", "v3", "v4", "v5", or "v6")"},
      {[](SettingsConfig& c) { c.WindowOpacityActive = 1.004; },
       "invalid settings config: window_opacity_active must be between 0.20 and 1.00"},
      {[](SettingsConfig& c) { c.WindowOpacityInactive = 0.1; },
       "invalid settings config: window_opacity_inactive must be between 0.20 and 1.00"},
  };
  // Each case breaks one field of otherwise valid defaults, so the message must name that field; a
  // control character in the value appears quoted and escaped.
  for (const auto& c : cases) {
    SettingsConfig s = good;
    c.mutate(s);
    auto r = normalizeSettingsConfig(s);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // A rule violation must carry the sentinel kind as well as its text, so callers can map it to
    // status 400.
    EXPECT_TRUE(r.error().is(kErrInvalidSettingsConfig));
  }
}

TEST(SettingsTest, NormaliseFillsZeroValues) {
  auto r = normalizeSettingsConfig(SettingsConfig{});
  ASSERT_TRUE(r);
  SettingsConfig want = defaultSettingsConfig();
  // Normalisation fills only the string and opacity fields. A false guide flag stays false, which
  // is the one difference from the defaults.
  want.GuideManagementPage = false;
  EXPECT_EQ(*r, want);
  SettingsConfig v;
  v.Version = 7;
  v.WindowOpacityActive = 0.333;
  v.DesktopIconOpenMode = "single";
  r = normalizeSettingsConfig(v);
  ASSERT_TRUE(r);
  // A version of 7 is overwritten with 1.
  EXPECT_EQ(r->Version, 1);
  EXPECT_DOUBLE_EQ(r->WindowOpacityActive, 0.33);
  EXPECT_EQ(r->DesktopIconOpenMode, "single");
}

TEST(SettingsTest, MissingFileIsCreatedWithDefaults) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(readText(d.file("settings.json")), kDefaultsFile);
  struct stat st {};
  ASSERT_EQ(::stat(d.file("settings.json").c_str(), &st), 0);
  // The created file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->GetSettingsConfig(), defaultSettingsConfig());
}

TEST(SettingsTest, LoadCases) {
  struct Case {
    std::string file;
    bool rewritten;  // file replaced by the defaults
    SettingsConfig want;
  };
  SettingsConfig def = defaultSettingsConfig();
  SettingsConfig rounded = def;
  rounded.WindowOpacityActive = 0.63;
  SettingsConfig single = def;
  single.DesktopIconOpenMode = "single";
  // Only files that break a rule are rewritten. The others stay byte for byte on disk even when
  // the held value was normalised (0.625 held as 0.63). Key matching ignores case, and unknown
  // keys are skipped.
  Case cases[] = {
      {"{}", false, def},
      {R"({"window_opacity_active":0,"window_opacity_inactive":0})", false, def},
      {R"({"version":2,"window_opacity_active":0.625})", false, rounded},
      {R"({"DESKTOP_ICON_OPEN_MODE":"single","unknown":[1]})", false, single},
      {R"({"window_opacity_inactive":0.1})", true, def},
      {R"({"app_icon_set":"v9"})", true, def},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_TRUE(writeFile(d.file("settings.json"), c.file, 0600));
    log::ScopedCapture cap;
    auto s = Store::NewStore(d.path());
    EXPECT_EQ(s->GetSettingsConfig(), c.want) << c.file;
    EXPECT_EQ(readText(d.file("settings.json")), c.rewritten ? std::string(kDefaultsFile) : c.file) << c.file;
    // The invalid-content log line appears in exactly the rewritten cases.
    EXPECT_EQ(cap.contains("settings config is invalid, using defaults: invalid settings config: "), c.rewritten)
        << cap.text();
  }
}

TEST(SettingsTest, InvalidOpacityLogNamesKeyAndBounds) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("settings.json"), R"({"window_opacity_inactive":0.1})", 0600));
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  EXPECT_TRUE(cap.contains("settings config is invalid, using defaults: invalid settings config: "
                           "window_opacity_inactive must be between 0.20 and 1.00"))
      << cap.text();
}

TEST(SettingsTest, UnparsableFileIsCopiedAsideAndReplaced) {
  // Plain garbage, a top-level array, a string where a number belongs and a fraction for the
  // integer version all count as corrupt rather than invalid.
  const char* bad[] = {"not json", R"({"version":"1"})", R"({"window_opacity_active":"0.5"})", "[]",
                       R"({"version":1.5})"};
  for (const char* text : bad) {
    TempDir d;
    ASSERT_TRUE(writeFile(d.file("settings.json"), text, 0600));
    log::ScopedCapture cap;
    auto s = Store::NewStore(d.path());
    EXPECT_EQ(readText(d.file("settings.json")), kDefaultsFile) << text;
    int copies = 0;
    for (const auto& e : fs::directory_iterator(d.path())) {
      std::string n = e.path().filename().string();
      // The copy aside carries the settings.json.corrupt- prefix. Its content must be the original
      // text, and the log must name its full path.
      if (n.rfind("settings.json.corrupt-", 0) == 0) {
        copies++;
        EXPECT_EQ(readText(e.path().string()), text);
        EXPECT_TRUE(cap.contains("settings config was corrupt and has been backed up to " + e.path().string()));
      }
    }
    // Each load makes exactly one copy.
    EXPECT_EQ(copies, 1) << text;
  }
}

TEST(SettingsTest, UnreadableFileIsKeptAndSetterRefuses) {
  TempDir d;
  // A directory in place of the file makes reading fail without counting as corrupt content, so
  // the store must keep it and run on defaults.
  fs::create_directory(d.file("settings.json"));
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  EXPECT_TRUE(cap.contains("settings config load failed")) << cap.text();
  EXPECT_EQ(s->GetSettingsConfig(), defaultSettingsConfig());
  SettingsConfig c = defaultSettingsConfig();
  c.AppIconSet = "v3";
  auto st = s->SetSettingsConfig(c);
  ASSERT_FALSE(st);
  // The setter reports the read-only error, not the rule sentinel, and neither the held settings
  // nor the directory change.
  EXPECT_TRUE(st.error().is(kErrConfigReadOnly));
  EXPECT_FALSE(st.error().is(kErrInvalidSettingsConfig));
  EXPECT_EQ(s->GetSettingsConfig().AppIconSet, "v2");
  EXPECT_TRUE(fs::is_directory(d.file("settings.json")));
}

TEST(SettingsTest, SetSettingsConfig) {
  TempDir d;
  testkit::FakeDisk disk;
  StoreOptions o;
  // Writes go through the fake disk so a later write can be made to fail.
  o.write = disk.writer();
  auto s = Store::NewStore(d.path(), o);
  SettingsConfig c;  // empty mode and set: stored as defaults
  c.WindowOpacityActive = 0.333;
  ASSERT_TRUE(s->SetSettingsConfig(c));
  SettingsConfig got = s->GetSettingsConfig();
  EXPECT_EQ(got.DesktopIconOpenMode, "double");
  EXPECT_EQ(got.AppIconSet, "v2");
  EXPECT_FALSE(got.GuideManagementPage);
  EXPECT_DOUBLE_EQ(got.WindowOpacityActive, 0.33);
  EXPECT_DOUBLE_EQ(got.WindowOpacityInactive, 0.85);
  // The file holds the normalised value: 0.333 is saved as 0.33.
  EXPECT_NE(readText(d.file("settings.json")).find("\"window_opacity_active\": 0.33,"), std::string::npos);

  SettingsConfig bad = got;
  bad.DesktopIconOpenMode = "Double";
  auto st = s->SetSettingsConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrInvalidSettingsConfig));
  EXPECT_NE(st.error().message().find("\"Double\""), std::string::npos);
  // A rejected record leaves the held settings unchanged.
  EXPECT_EQ(s->GetSettingsConfig(), got);

  // A failed write keeps the previous settings.
  disk.failWith(ENOSPC);
  // The disk now fails every write with ENOSPC. The resulting error is not the sentinel, so a
  // caller would answer 500.
  SettingsConfig next = got;
  next.AppIconSet = "v5";
  st = s->SetSettingsConfig(next);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(kErrInvalidSettingsConfig));
  EXPECT_EQ(s->GetSettingsConfig(), got);
}

TEST(SettingsTest, JsonFormRoundTrips) {
  SettingsConfig c = defaultSettingsConfig();
  c.WindowOpacityInactive = 0.5;
  Json j = settingsToJson(c);
  // The compact dump keeps the six keys in declaration order and writes 1 as an integer.
  EXPECT_EQ(j.dump(),
            R"({"version":1,"desktop_icon_open_mode":"double","app_icon_set":"v2","guide_management_page":true,)"
            R"("window_opacity_active":1,"window_opacity_inactive":0.5})");
  SettingsConfig back;
  ASSERT_TRUE(settingsFromJson(j, back));
  // Decoding over a zero record gives back the original because all six keys are present.
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace vorna::core
