/*
 * Tests core::Store, which keeps a data folder's settings in config.json and the admin password
 * hash in pw.json, and hands out snapshots that later changes leave alone. Each test builds a
 * store over a fresh TempDir, sometimes after writing config.json by hand. It then checks the
 * bytes, file mode and log lines the store leaves behind. StoreOptions lets a test swap in a
 * FakeClock for backup names and a FakeDisk writer that can fail, stall or heal writes. Changes go
 * through mutate(): a change must be both saved and visible in snapshot(), or neither.
 */
#include "core/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "core/password.h"
#include "docker/config_records.h"
#include "files/records.h"
#include "proxy/config_records.h"
#include "sharing/records.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;


// Yields a marker text when the file cannot be read, so a missing file fails an equality check
// with a readable value instead of stopping the test.
std::string readText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

// Keeps only the permission bits (st_mode & 0777), so a file written with mode 0600 compares equal
// to 0600u; 0 means stat failed.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// An ASSERT inside a void helper returns only from the helper, so the calling test carries on
// after a failed write.
void writeText(const std::string& path, const std::string& text) { ASSERT_TRUE(writeFile(path, text, 0644)); }

// A change that writes config.json.
Status touch(Store& s, bool allow = true) {
  // On a fresh store allow_switch_entry is false, so touch(s) with the default argument is a real
  // change that the store must save.
  return s.mutate([&](Config& c) -> Status {
    proxy::kAllowSwitchEntry(c) = allow;
    return {};
  });
}

// Collects files named <base>.corrupt-<stamp>; rfind(prefix, 0) == 0 is a starts-with test.
std::vector<std::string> corruptCopies(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(base + ".corrupt-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The exact bytes a first start writes: two-space indent, this member order, null for lists never
// set, and the update interval stored as the string "168".
const char* kFreshConfig = R"({
  "backends": [],
  "term_favorites": null,
  "term_commands": null,
  "file_favorites": null,
  "file_open_files": null,
  "shares": null,
  "web_sites": null,
  "docker_update_check_interval": "168"
})";

TEST(StoreTest, FirstStartCreatesConfigWithDefaultsInOrder) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(readText(d.file("config.json")), kFreshConfig);
  EXPECT_EQ(fileMode(d.file("config.json")), 0600u);
  // No file ending in .tmp may be left beside config.json after the first save.
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  auto c = s->snapshot();
  EXPECT_TRUE(proxy::kBackends(*c).empty());
  EXPECT_EQ(docker::kDockerUpdateCheckInterval(*c), "168");
  EXPECT_FALSE(proxy::kAllowSwitchEntry(*c));
  EXPECT_EQ(s->GetAdminBasePath(), "/@admin");
  EXPECT_FALSE(s->HasPassword());
}

TEST(StoreTest, EmptyObjectConfigIsNotRewritten) {
  TempDir d;
  // A file that parses, even one with no members, is loaded as it stands; the store does not
  // rewrite it to add defaults.
  writeText(d.file("config.json"), "{}");
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(readText(d.file("config.json")), "{}");
}

TEST(StoreTest, UnparsableConfigIsCopiedAsideAndRebuilt) {
  // Each text fails in its own way: wrong type for backends, a truncated object, an empty file, an
  // array at top level, a string where a boolean belongs, a numeric id, a share that is not an
  // object, and text after the object.
  const char* bad[] = {R"({"backends": {}})", "{", "", "[1,2]", R"({"allow_switch_entry":"yes"})",
                       R"({"backends":[{"id":5}]})", R"({"shares":[1]})", "{} trailing"};
  for (const char* text : bad) {
    TempDir d;
    writeText(d.file("config.json"), text);
    log::ScopedCapture cap;
    auto s = Store::NewStore(d.path());
    auto copies = corruptCopies(d.path(), "config.json");
    // Exactly one backup per bad file, holding the original bytes with mode 0600.
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(readText(copies[0]), text);
    EXPECT_EQ(fileMode(copies[0]), 0600u);
    // The rebuilt file has the same members as a first start except docker_update_check_interval,
    // which stays absent and reads back as the empty string.
    EXPECT_EQ(readText(d.file("config.json")),
              "{\n  \"backends\": [],\n  \"term_favorites\": null,\n  \"term_commands\": null,\n"
              "  \"file_favorites\": null,\n  \"file_open_files\": null,\n  \"shares\": null,\n  \"web_sites\": null\n}")
        << text;
    std::string logs = cap.text();
    // Both messages must be logged, and the backup line must come earlier in the log than the
    // second one.
    auto first = logs.find("config was corrupt and has been backed up to " + copies[0]);
    auto second = logs.find("配置文件损坏，准备备份后重置: ");
    ASSERT_NE(first, std::string::npos) << logs;
    ASSERT_NE(second, std::string::npos) << logs;
    EXPECT_LT(first, second);
    EXPECT_EQ(docker::kDockerUpdateCheckInterval(*s->snapshot()), "");
    // A backup that succeeded leaves the store writable, unlike the case below where the copy
    // cannot be made.
    EXPECT_TRUE(s->configWritable());
  }
}

TEST(StoreTest, CorruptConfigLogNeverQuotesFileContent) {
  // Each text puts a secret-looking value where a parser error would point: an unterminated
  // string, a bare word, a trailing word. The log may report corruption but must quote none of it.
  const char* texts[] = {R"({"admin_password":"hunter2secret)", R"({"admin_password": hunter2secret})",
                         R"({"shares":[{"password_hash":"hunter2secret"}] x)"};
  for (const char* text : texts) {
    TempDir d;
    writeText(d.file("config.json"), text);
    log::ScopedCapture cap;
    auto s = Store::NewStore(d.path());
    EXPECT_TRUE(cap.contains("配置文件损坏，准备备份后重置: ")) << cap.text();
    EXPECT_FALSE(cap.contains("hunter")) << cap.text();
  }
}

TEST(StoreTest, CorruptStampUsesLocalTimeWithNanoseconds) {
  TempDir d;
  writeText(d.file("config.json"), "{");
  // Stamp example: 1'700'000'000 s plus 1'234'500 ns gives the local date and time as
  // YYYYMMDD-HHMMSS, followed by .001234500, nine digits of nanoseconds.
  FakeClock clock(WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(1'234'500));
  StoreOptions o;
  o.now = clock.fn();
  auto s = Store::NewStore(d.path(), o);
  std::time_t t = 1'700'000'000;
  std::tm tm{};
  // The expected stamp uses the same local-time conversion, so the test holds in any time zone.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  EXPECT_TRUE(pathExists(d.file(std::string("config.json.corrupt-") + buf + ".001234500")));
}

TEST(StoreTest, CorruptConfigThatCannotBeCopiedIsKeptAndSavesAreRefused) {
  TempDir d;
  FakeClock clock;
  StoreOptions o;
  o.now = clock.fn();
  // Find the backup name the store will use and take it with a folder.
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  // The .000000000 suffix relies on the default FakeClock time having no sub-second part.
  std::string backup = d.file(std::string("config.json.corrupt-") + buf + ".000000000");
  fs::create_directory(backup);  // the copy cannot take its name
  writeText(d.file("config.json"), "{not json");
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path(), o);
  EXPECT_TRUE(cap.contains("config backup failed, keeping the original file and using defaults: ")) << cap.text();
  // The original bytes stay, the store runs on defaults (interval empty, as after a reset), and
  // later saves are refused.
  EXPECT_EQ(readText(d.file("config.json")), "{not json");
  EXPECT_FALSE(s->configWritable());
  EXPECT_EQ(docker::kDockerUpdateCheckInterval(*s->snapshot()), "");
  auto st = touch(*s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrConfigReadOnly));
  // The refused change is not kept in memory either: allow_switch_entry stays false.
  EXPECT_FALSE(proxy::kAllowSwitchEntry(*s->snapshot()));
  EXPECT_EQ(readText(d.file("config.json")), "{not json");
}

TEST(StoreTest, UnreadableConfigIsNeverOverwritten) {
  TempDir d;
  fs::create_directory(d.file("config.json"));  // reading fails with EISDIR
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  // A read error is not treated as corruption: no backup is made, the defaults match a first start
  // (interval "168"), and the store turns read-only so the folder at config.json is never
  // replaced.
  EXPECT_TRUE(cap.contains("config load failed")) << cap.text();
  EXPECT_TRUE(isDir(d.file("config.json")));
  EXPECT_TRUE(corruptCopies(d.path(), "config.json").empty());
  EXPECT_EQ(docker::kDockerUpdateCheckInterval(*s->snapshot()), "168");
  auto st = s->mutate([](Config& c) -> Status {
    proxy::kBackends(c).push_back(proxy::Backend{});
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrConfigReadOnly));
  EXPECT_TRUE(proxy::kBackends(*s->snapshot()).empty());  // refused whole, not kept in memory
  // SetAdminBasePath is refused as well, and the default path still reads back.
  EXPECT_FALSE(s->SetAdminBasePath("/manage"));
  EXPECT_EQ(s->GetAdminBasePath(), "/@admin");
  EXPECT_TRUE(isDir(d.file("config.json")));
}

TEST(StoreTest, LegacyPasswordMigratesToPwJson) {
  TempDir d;
  // Plain text admin_password in config.json, as older files kept it.
  writeText(d.file("config.json"), R"({"admin_password":"old-secret1","backends":[]})");
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  EXPECT_TRUE(cap.contains("已将旧版明文密码迁移为 pw.json 哈希存储")) << cap.text();
  EXPECT_FALSE(cap.contains("old-secret1"));
  EXPECT_TRUE(s->HasPassword());
  // The hash lives in pw.json with mode 0600; config.json is rewritten without admin_password, and
  // the snapshot's AdminPassword is empty.
  EXPECT_EQ(fileMode(d.file("pw.json")), 0600u);
  EXPECT_TRUE(s->VerifyPassword("old-secret1"));
  EXPECT_EQ(readText(d.file("config.json")).find("admin_password"), std::string::npos);
  EXPECT_EQ(s->snapshot()->AdminPassword, "");
}

TEST(StoreTest, LegacyPasswordWithExistingPwJsonIsErasedOnly) {
  TempDir d;
  // pw.json holds a salt and hashPassword(salt, password); since it already exists, the plaintext
  // field is only erased and the stored password keeps working.
  writeText(d.file("pw.json"), "{\n  \"salt\": \"s\",\n  \"hash\": \"" + hashPassword("s", "kept1234") + "\"\n}");
  std::string before = readText(d.file("pw.json"));
  writeText(d.file("config.json"), R"({"admin_password":"old-secret1"})");
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  EXPECT_TRUE(cap.contains("检测到旧版明文密码字段，已从 config.json 抹除（pw.json 已存在，未覆盖）")) << cap.text();
  EXPECT_EQ(readText(d.file("pw.json")), before);
  EXPECT_EQ(readText(d.file("config.json")).find("admin_password"), std::string::npos);
  EXPECT_TRUE(s->VerifyPassword("kept1234"));
  EXPECT_FALSE(s->VerifyPassword("old-secret1"));
}

TEST(StoreTest, SetAdminBasePathRestoresPreviousValueWhenSaveFails) {
  TempDir d;
  testkit::FakeDisk disk;
  StoreOptions o;
  o.write = disk.writer();
  auto s = Store::NewStore(d.path(), o);
  // Input is normalised: surrounding spaces and the trailing slash go, so " /manage/ " becomes
  // "/manage".
  ASSERT_TRUE(s->SetAdminBasePath(" /manage/ "));
  EXPECT_EQ(s->GetAdminBasePath(), "/manage");
  // With the disk full the save fails and the previous value is put back rather than left changed
  // in memory.
  disk.failWith(ENOSPC);
  EXPECT_FALSE(s->SetAdminBasePath("/console"));
  EXPECT_EQ(s->GetAdminBasePath(), "/manage");
  disk.heal();
  // After healing, "/abc" (four characters) is refused by validation rather than by the disk, and
  // "/manage" still stands.
  auto bad = s->SetAdminBasePath("/abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "后台访问路径至少需要 6 个字符");
  EXPECT_EQ(s->GetAdminBasePath(), "/manage");
}

TEST(StoreTest, HandEditedInvalidAdminBasePathReadsAsDefault) {
  TempDir d;
  // A path under /@share is not taken as the admin path; the store reports the default instead.
  writeText(d.file("config.json"), R"({"admin_base_path":"/@share/x1"})");
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(s->GetAdminBasePath(), "/@admin");
}

TEST(StoreTest, ConfigRoundTripsThroughRestart) {
  TempDir d;
  // Built to catch any drift on save: escaped <, > and &, unknown share keys out of alphabetical
  // order (zeta before alpha), a float, an empty list next to null lists, and compose_projects.
  std::string text = R"({
  "backends": [
    {
      "id": "a",
      "name": "A \u003cb\u003e \u0026 c",
      "type": "tcp",
      "address": "10.0.0.2:80",
      "strip_prefix": false,
      "auth_cookies": null,
      "is_default": true,
      "enabled": true
    }
  ],
  "compose_projects": [
    {
      "name": "p",
      "created_unix": 7
    }
  ],
  "term_favorites": [],
  "term_commands": null,
  "file_favorites": null,
  "file_open_files": [
    "/a"
  ],
  "shares": [
    {
      "token": "t1",
      "zeta": 1,
      "alpha": {
        "x": [
          1,
          2.5
        ]
      },
      "use_expire": false
    }
  ],
  "web_sites": null,
  "root_web_selected_id": "w",
  "allow_switch_entry": true,
  "admin_base_path": "/manage",
  "docker_update_check_interval": "never"
})";
  writeText(d.file("config.json"), text);
  {
    auto s = Store::NewStore(d.path());
    // allow_switch_entry is already true in the text, so the save must reproduce the file byte for
    // byte; the block ends the store before the file is read.
    ASSERT_TRUE(touch(*s));  // forces a save of what was read
  }
  EXPECT_EQ(readText(d.file("config.json")), text);
}

TEST(StoreTest, MutateSavesOnlyOnSuccess) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  std::string before = readText(d.file("config.json"));
  // The callback edits its Config and then fails: the edit must be thrown away, with no write and
  // no change to snapshot().
  auto st = s->mutate([](Config& c) -> Status {
    sharing::kRootWebSelectedID(c) = "x";
    return fail("refused");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(readText(d.file("config.json")), before);
  EXPECT_EQ(sharing::kRootWebSelectedID(*s->snapshot()), "");
  ASSERT_TRUE(s->mutate([](Config& c) -> Status {
    sharing::kRootWebSelectedID(c) = "y";
    return {};
  }));
  EXPECT_NE(readText(d.file("config.json")).find("\"root_web_selected_id\": \"y\""), std::string::npos);
}

TEST(StoreTest, ConcurrentWritersNeverInterleave) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  std::vector<std::thread> threads;
  // 4 threads × 25 changes = 100 paths; a lost update would leave fewer in the file.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        (void)s->mutate([&](Config& c) -> Status {
          // Each change reads what the one before it wrote.
          files::kFileOpenFiles(c).push_back("/t" + std::to_string(t) + "/" + std::to_string(i));
          // Clears the member's null flag so it is written as a list, not as the null a fresh
          // config holds.
          files::kFileOpenFiles(c).null = false;
          return {};
        });
        (void)s->snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto j = parseJSON(readText(d.file("config.json")));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["file_open_files"].size(), 100u);
  // The file and the final snapshot must hold the same list in the same order.
  EXPECT_EQ((*j)["file_open_files"], Json(std::vector<std::string>(files::kFileOpenFiles(*s->snapshot()))));
}

TEST(StoreTest, FailedWriteChangesNothingInMemory) {
  // A full or read-only disk: the change is refused with the write-failure
  // kind, and neither the snapshot nor the file shows it.
  for (int err : {ENOSPC, EROFS}) {
    TempDir d;
    testkit::FakeDisk disk;
    StoreOptions o;
    o.write = disk.writer();
    auto s = Store::NewStore(d.path(), o);
    std::string before = readText(d.file("config.json"));
    auto old = s->snapshot();
    // ENOSPC and EROFS both surface as kErrStoreWrite, and snapshot() must still compare equal to
    // the one taken before.
    disk.failWith(err);
    auto st = touch(*s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrStoreWrite)) << st.error().message();
    EXPECT_FALSE(proxy::kAllowSwitchEntry(*s->snapshot()));
    EXPECT_EQ(s->snapshot(), old);
    EXPECT_EQ(readText(d.file("config.json")), before);
    disk.heal();
    // After heal() the same change goes through, so a failed write leaves the store usable.
    ASSERT_TRUE(touch(*s));
    EXPECT_TRUE(proxy::kAllowSwitchEntry(*s->snapshot()));
  }
}

TEST(StoreTest, SnapshotsNeverChangeAndReadersNeverWaitForTheDisk) {
  TempDir d;
  testkit::FakeDisk disk;
  StoreOptions o;
  o.write = disk.writer();
  auto s = Store::NewStore(d.path(), o);
  auto before = s->snapshot();
  // stall() holds the next write until release(); waitForStalledWrite confirms the writer is
  // inside it before readers are checked.
  disk.stall();
  std::thread writer([&] { ASSERT_TRUE(touch(*s)); });
  ASSERT_TRUE(disk.waitForStalledWrite());
  // The write is stuck on the disk: readers still get the old snapshot at once.
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(proxy::kAllowSwitchEntry(*s->snapshot()));
  disk.release();
  writer.join();
  EXPECT_TRUE(proxy::kAllowSwitchEntry(*s->snapshot()));
  EXPECT_FALSE(proxy::kAllowSwitchEntry(*before));  // a snapshot taken earlier is unchanged
}

TEST(StoreTest, MembersOfOtherSubsystemsAreKeptAndTyped) {
  TempDir d;
  // tunnels and zz are members the Store has no typed field for.
  writeText(d.file("config.json"), R"({"backends":[],"tunnels":[{"id":"t1"}],"zz":{"a":1}})");
  auto s = Store::NewStore(d.path());
  // A typed view of one member: the first lambda encodes a list of ids as JSON objects, the second
  // decodes them back and rejects anything that is not an array.
  ConfigMember<std::vector<std::string>> ids{
      "tunnels",
      [](const std::vector<std::string>& v) {
        Json a = Json::array();
        for (const auto& id : v) a.push_back(Json{{"id", id}});
        return a;
      },
      [](const Json& j, std::vector<std::string>& out) -> Status {
        if (!j.is_array()) return fail("not a list");
        out.clear();
        // An element without an id decodes to an empty string rather than failing.
        for (const auto& e : j) out.push_back(e.value("id", ""));
        return {};
      }};
  EXPECT_EQ(ids.get(*s->snapshot()), std::vector<std::string>{"t1"});
  ASSERT_TRUE(s->mutate([&](Config& c) -> Status {
    ids.set(c, {"t1", "t2"});
    return {};
  }));
  auto j = parseJSON(readText(d.file("config.json")));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["tunnels"].size(), 2u);
  EXPECT_EQ((*j)["zz"]["a"], 1);  // members this build does not know are kept
  // A second store over the same folder reads the saved ids back.
  auto s2 = Store::NewStore(d.path());
  EXPECT_EQ(ids.get(*s2->snapshot()), (std::vector<std::string>{"t1", "t2"}));
  ConfigMember<std::vector<std::string>> missing{"nothing", ids.encode, ids.decode};
  // get() with a fallback returns the fallback when the member is absent.
  EXPECT_EQ(missing.get(*s2->snapshot(), {"fallback"}), std::vector<std::string>{"fallback"});
}

}  // namespace
}  // namespace vorna::core
