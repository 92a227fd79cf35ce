/*
 * Exercises DesktopStore against a real temporary data directory. Each test opens a store through
 * open(), which always runs load, then inspects the file on disk, any corrupt copies beside it,
 * and the layout served by get. The cases cover first run, damaged, mis-shaped, refused and
 * unreadable files, version migration, refused and failed saves, user wallpaper checks, item
 * removal, asset cleanup and concurrent saves.
 */
#include "desktop/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "desktop/normalize.h"
#include "testing/temp_dir.h"

namespace vorna::desktop {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // Supplies a fixed admin base path when the test gives none, and loads before returning, so each
  // store has already dealt with the file.
  std::unique_ptr<DesktopStore> open(DesktopStoreOptions o = {}) {
    if (!o.adminBasePath) o.adminBasePath = [] { return std::string("/@admin"); };
    auto s = std::make_unique<DesktopStore>(dir.path(), std::move(o));
    s->load();
    return s;
  }
  std::string file() const { return joinPath(dir.path(), "desktop.json"); }
  std::string read() const { return *readFile(file()); }
  void write(std::string_view text) const { ASSERT_TRUE(writeFile(file(), text, 0600)); }
  // Lists the backups load leaves beside the file when it finds desktop.json unparsable or
  // mis-shaped.
  std::vector<std::string> corruptCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("desktop.json.corrupt-")) out.push_back(e.path().string());
    }
    return out;
  }
  // Decodes without normalising, so each test's literal stays partial until set normalises it.
  // EXPECT rather than ASSERT lets a bad literal fail the test while still returning.
  static DesktopConfig layout(const char* text) {
    DesktopConfig c;
    EXPECT_TRUE(decodeDesktopConfig(*parseJSON(text), c));
    return c;
  }

  TempDir dir;
};

// A fresh directory must get the exact indented default text at version 11, with permission bits
// 0600.
TEST_F(StoreTest, FreshDirectoryGetsTheDefaultFile) {
  auto s = open();
  EXPECT_EQ(read(),
            "{\n  \"version\": 11,\n  \"icon_size\": \"medium\",\n  \"auto_arrange\": false,\n  \"wallpaper\": \"wallpaper-4\",\n"
            "  \"wallpaper_source\": \"builtin\",\n  \"wallpaper_id\": \"wallpaper-4\",\n  \"wallpaper_rotation_enabled\": false,\n"
            "  \"wallpaper_rotation_minutes\": 30,\n  \"monitor_enabled\": true,\n  \"pins\": [],\n  \"items\": {},\n"
            "  \"order\": {\n    \"root\": []\n  },\n  \"windows\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Unparsable text "{" must be copied unchanged into exactly one backup, and the file rewritten
// with defaults.
TEST_F(StoreTest, DamagedFileIsCopiedAsideAndReplaced) {
  write("{");
  auto s = open();
  auto copies = corruptCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(*readFile(copies[0]), "{");
  EXPECT_EQ(dumpCompact(encodeDesktopConfig(s->get())), dumpCompact(encodeDesktopConfig(defaultDesktopConfig())));
  EXPECT_TRUE(hasPrefix(read(), "{\n  \"version\": 11"));
}

// Valid JSON whose "items" is a number takes the same backup path as unparsable text.
TEST_F(StoreTest, WrongShapeCountsAsDamaged) {
  write(R"({"items": 5})");
  auto s = open();
  EXPECT_EQ(corruptCopies().size(), 1u);
  EXPECT_TRUE(s->get().items.empty());
}

// The file decodes but fails normalisation ("huge" icon size), so load rebuilds defaults without
// making a backup copy.
TEST_F(StoreTest, RefusedFileIsReplacedWithoutCopy) {
  write(R"({"version":11,"icon_size":"huge"})");
  auto s = open();
  EXPECT_TRUE(corruptCopies().empty());
  EXPECT_EQ(s->get().iconSize, "medium");
  EXPECT_TRUE(contains(read(), "\"medium\""));
}

// With a directory in place of the file, defaults are served. A later set then fails with a
// storage error, not a refusal, and the directory and served layout stay as they were.
TEST_F(StoreTest, UnreadableFileIsKeptAndNeverOverwritten) {
  // A folder where the file should be cannot be read as a file.
  fs::create_directory(file());
  auto s = open();
  EXPECT_EQ(s->get().iconSize, "medium");
  auto r = s->set(layout(R"({"icon_size":"large"})"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kErrInvalidDesktopConfig));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(s->get().iconSize, "medium");
}

// Covers both a padded upper-case name and a mixed-case one. Because stored version 4 differs, the
// file is rewritten at version 11.
TEST_F(StoreTest, VersionFourWallpaperIsMigrated) {
  for (const char* text : {R"({"version":4,"wallpaper":" WALLPAPER-2 ","wallpaper_id":""})", R"({"version":4,"wallpaper":"Wallpaper-2"})"}) {
    write(text);
    auto s = open();
    EXPECT_EQ(s->get().wallpaper, "wallpaper-4") << text;
    EXPECT_EQ(s->get().wallpaperId, "wallpaper-4") << text;
    EXPECT_TRUE(contains(read(), "\"version\": 11")) << text;
  }
}

// The second store's clock runs five hours ahead. Normalisation restamps updatedAt in memory, yet
// the file is not rewritten because its version is current.
TEST_F(StoreTest, CleanCurrentFileIsNotRewritten) {
  auto first = open();
  ASSERT_TRUE(first->set(layout(R"({"items":{"a":{"type":"folder","name":"A"}}})")));
  std::string before = read();
  WallTime later = systemNow()() + std::chrono::hours(5);
  DesktopStoreOptions o;
  o.now = [later] { return later; };
  auto s = open(o);
  EXPECT_EQ(read(), before);
  EXPECT_NE(s->get().items.at("a").updatedAt, first->get().items.at("a").updatedAt);
}

TEST_F(StoreTest, RefusedSaveChangesNothing) {
  auto s = open();
  ASSERT_TRUE(s->set(layout(R"({"icon_size":"large"})")));
  std::string before = read();
  // 1441 is one above the allowed 1..1440 range, so the save is refused. Both the file and the
  // served layout keep "large".
  auto r = s->set(layout(R"({"wallpaper_rotation_minutes":1441})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid desktop config: wallpaper rotation minutes must be between 1 and 1440");
  EXPECT_EQ(read(), before);
  EXPECT_EQ(s->get().iconSize, "large");
}

TEST_F(StoreTest, FailedWriteKeepsTheOldLayout) {
  DesktopStoreOptions o;
  std::atomic<bool> broken{false};
  // The writer fails with ENOSPC only after open, so the initial default file is written normally.
  // The failed set must then leave "medium" both in memory and on disk.
  o.write = [&](const std::string& path, std::string_view data, const AtomicWriteOptions& w) -> Status {
    if (broken) return fail(Error("disk full", "", ENOSPC));
    return writeFileAtomic(path, data, w);
  };
  auto s = open(o);
  broken = true;
  auto r = s->set(layout(R"({"icon_size":"large"})"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kErrInvalidDesktopConfig));
  EXPECT_EQ(s->get().iconSize, "medium");
  EXPECT_TRUE(contains(read(), "\"medium\""));
}

TEST_F(StoreTest, UnknownUserWallpaperIsRefused) {
  DesktopStoreOptions o;
  // Only the first id is known to the library, so only it is accepted. The other is refused, and
  // the message quotes the id.
  o.userWallpaperKnown = [](const std::string& id) { return id == "user-00000000000000aa"; };
  auto s = open(o);
  EXPECT_TRUE(s->set(layout(R"({"wallpaper_id":"user-00000000000000aa"})")));
  auto r = s->set(layout(R"({"wallpaper_id":"user-00000000000000bb"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid desktop config: wallpaper "user-00000000000000bb" is not available)");
}

// Blank " " and unknown "gone" answer false, while padded " f " removes "f". Afterwards child "a"
// has no parent, the root order is empty and the pin remains. Reopening normalises the layout: "a"
// joins root and the pin is dropped.
TEST_F(StoreTest, RemoveItem) {
  auto s = open();
  ASSERT_TRUE(s->set(layout(R"({"items":{"f":{"type":"folder","name":"F"},"a":{"type":"app","name":"a","parentId":"f"}},
      "pins":["item:f"]})")));
  EXPECT_EQ(*s->removeItem(" "), false);
  EXPECT_EQ(*s->removeItem("gone"), false);
  EXPECT_EQ(*s->removeItem(" f "), true);
  auto c = s->get();
  EXPECT_FALSE(c.items.contains("f"));
  EXPECT_FALSE(c.items.at("a").parentId.has_value());
  // Left for the next normalisation: the freed child is in no list, the pin stays.
  EXPECT_TRUE(c.order.at("root").empty());
  EXPECT_EQ(c.pins, std::vector<std::string>{"item:f"});
  auto again = open();
  EXPECT_EQ(again->get().order.at("root"), std::vector<std::string>{"a"});
  EXPECT_TRUE(again->get().pins.empty());
}

// Saves the same small image three times. Two copies are aged an hour, and a layout referencing
// only one of them is set. Cleanup then removes the old unreferenced copy and spares the
// referenced one, the freshly written one and the .tmp file.
TEST_F(StoreTest, CleanupSparesReferencedAndYoungAssets) {
  auto s = open();
  auto png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');
  auto kept = *s->assets().save(png, "image/png");
  auto old = *s->assets().save(png, "image/png");
  auto young = *s->assets().save(png, "image/png");
  std::string tmp = joinPath(s->assets().dir(), "0123456789abcdef0123456789abcdef.png.tmp");
  ASSERT_TRUE(writeFile(tmp, "x", 0600));
  // Sets both access and modification time one hour back.
  auto age = [&](const std::string& name) {
    struct utimbuf t {};
    t.actime = t.modtime = ::time(nullptr) - 3600;
    ASSERT_EQ(::utime(joinPath(s->assets().dir(), name).c_str(), &t), 0);
  };
  age(kept);
  age(old);
  std::string text = R"({"items":{"x":{"type":"app","name":"n","imageMode":"upload","imageAsset":")" + kept + R"("}}})";
  ASSERT_TRUE(s->set(layout(text.c_str())));
  EXPECT_TRUE(pathExists(s->assets().path(kept)));
  EXPECT_FALSE(pathExists(s->assets().path(old)));
  EXPECT_TRUE(pathExists(s->assets().path(young)));
  EXPECT_TRUE(pathExists(tmp));
}

// Eight threads save 40 distinct layouts, thread t taking i = t, t+8, …, up to 39. Rotation
// minutes i+1 stays within 1..40, so every save is accepted. The final file must equal one of the
// returned layouts exactly and match get.
TEST_F(StoreTest, ConcurrentSavesLeaveOneWholeLayout) {
  auto s = open();
  std::vector<std::jthread> threads;
  std::vector<std::string> saved(40);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 40; i += 8) {
        std::string text = fmt::format(R"({{"items":{{"i{}":{{"type":"folder","name":"N{}"}}}},"wallpaper_rotation_minutes":{}}})", i, i, i + 1);
        auto r = s->set(layout(text.c_str()));
        ASSERT_TRUE(r);
        saved[size_t(i)] = dumpIndent(encodeDesktopConfig(*r));
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it before the file is read.
  threads.clear();
  std::string onDisk = read();
  EXPECT_NE(std::find(saved.begin(), saved.end(), onDisk), saved.end());
  EXPECT_EQ(dumpIndent(encodeDesktopConfig(s->get())), onDisk);
}

}  // namespace
}  // namespace vorna::desktop
