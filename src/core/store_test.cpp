/*
 * Tests for Store over a temporary data directory. They cover first-start file creation, corrupt
 * or unreadable config.json, legacy password migration, the admin base path, typed setters, the
 * builtin terminal command, share purging and concurrent writers. Helpers read text and permission
 * bits, make the next save fail by occupying the ".tmp" name with a folder, and list the copies
 * made of a corrupt file.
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
#include "base/temp_dir.h"
#include "base/log.h"
#include "base/random.h"
#include "core/password.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;


// A missing or unreadable file yields "<missing>", so comparisons fail with a visible value rather
// than an empty string.
std::string readText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

// Returns only the permission bits, or 0 when stat fails, so a missing file never matches 0600.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The ASSERT inside this void helper only stops the helper, not the calling test.
void writeText(const std::string& path, const std::string& text) { ASSERT_TRUE(writeFile(path, text, 0644)); }

// Makes the next write of `target` fail: the temporary name is taken by a folder.
void blockWrites(const std::string& target) { fs::create_directory(target + ".tmp"); }
// fs::remove deletes the folder only while it is empty, which it always is here.
void unblockWrites(const std::string& target) { fs::remove(target + ".tmp"); }

// rfind with position 0 is a starts-with test: it collects every file named base plus ".corrupt-".
std::vector<std::string> corruptCopies(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(base + ".corrupt-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The exact first-start text: keys in this order, two-space indentation, empty lists as null, and
// the interval "168".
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

// Gives both a script address and a 64-character hex digest, which the builtin command needs.
StoreOptions withScript() {
  StoreOptions o;
  o.setupInfoScriptURL = "https://example.invalid/s?url=info";
  o.setupInfoScriptSHA256 = std::string(64, 'a');
  return o;
}

// The first start writes the file with mode 0600 and leaves no temporary file behind.
TEST(StoreTest, FirstStartCreatesConfigWithDefaultsInOrder) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(readText(d.file("config.json")), kFreshConfig);
  EXPECT_EQ(fileMode(d.file("config.json")), 0600u);
  EXPECT_FALSE(pathExists(d.file("config.json.tmp")));
  Config c = s->GetConfig();
  EXPECT_TRUE(c.Backends.empty());
  EXPECT_EQ(c.DockerUpdateCheckInterval, "168");
  EXPECT_FALSE(s->AllowSwitchEntry());
  EXPECT_EQ(s->GetAdminBasePath(), "/@admin");
  EXPECT_FALSE(s->HasPassword());
}

// Both a URL and a 64-character hex digest are required. The last row has 64 characters, but 'g'
// is not hex, so it is rejected.
TEST(StoreTest, NoBuiltinCommandWithoutPinnedScript) {
  struct Case {
    std::string url, sum;
  } cases[] = {
      {"", ""},
      {"https://example.invalid/s", ""},
      {"https://example.invalid/s", "abc"},
      {"", std::string(64, 'a')},
      {"https://example.invalid/s", std::string(63, 'a') + "g"},
  };
  for (const auto& c : cases) {
    StoreOptions o;
    o.setupInfoScriptURL = c.url;
    o.setupInfoScriptSHA256 = c.sum;
    EXPECT_TRUE(builtinTermCommands(o).empty()) << c.url << " " << c.sum;
  }
}

// The URL's single quote is written as '\'' inside single quotes. The digest appears in lowercase
// although 'A' was given. The checksum check comes before bash runs the script, and no process
// substitution is used.
TEST(StoreTest, BuiltinCommandChecksPinnedDigestBeforeRunning) {
  StoreOptions o;
  o.setupInfoScriptURL = "https://example.invalid/it's?url=info";
  o.setupInfoScriptSHA256 = std::string(64, 'A');
  auto cmds = builtinTermCommands(o);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Name, "配置信息");
  EXPECT_TRUE(cmds[0].Direct);
  const std::string& cmd = cmds[0].Cmd;
  EXPECT_NE(cmd.find("curl -fSL# -o \"$f\" 'https://example.invalid/it'\\''s?url=info'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("'" + std::string(64, 'a') + "'"), std::string::npos) << cmd;
  auto check = cmd.find("sha256sum -c");
  auto run = cmd.find("bash \"$f\"");
  ASSERT_NE(check, std::string::npos);
  ASSERT_NE(run, std::string::npos);
  EXPECT_LT(check, run);
  EXPECT_EQ(cmd.find("<("), std::string::npos);
}

TEST(StoreTest, BuiltinCommandRunsOnlyMatchingScript) {
  if (::system("command -v sha256sum >/dev/null && command -v bash >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "sha256sum, bash or curl missing";
  }
  TempDir d;
  std::string script = "echo ran > " + d.file("marker") + "\n";
  writeText(d.file("script.sh"), script);
  for (bool match : {false, true}) {
    StoreOptions o;
    o.setupInfoScriptURL = "file://" + d.file("script.sh");
    o.setupInfoScriptSHA256 = match ? sha256Hex(script) : sha256Hex("other");
    auto cmds = builtinTermCommands(o);
    ASSERT_EQ(cmds.size(), 1u);
    // The command is wrapped for bash -c, with each single quote written as '\''.
    std::string line = "bash -c " + std::string("'") + [&] {
      std::string q;
      for (char c : cmds[0].Cmd) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q;
    }() + "' >/dev/null 2>&1";
    int rc = ::system(line.c_str());
    (void)rc;
    EXPECT_EQ(pathExists(d.file("marker")), match);
  }
}

// A first start with a pinned script writes the builtin as the only terminal command, with
// "direct" true.
TEST(StoreTest, FirstStartWithPinnedScriptAddsBuiltinCommand) {
  TempDir d;
  auto s = Store::NewStore(d.path(), withScript());
  auto prefs = s->GetTermPrefs();
  ASSERT_EQ(prefs.commands.size(), 1u);
  EXPECT_EQ(prefs.commands[0].Name, "配置信息");
  auto j = parseJSON(readText(d.file("config.json")));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["term_commands"].size(), 1u);
  EXPECT_EQ((*j)["term_commands"][0]["direct"], true);
}

// "{}" loads cleanly. Merging the builtin forces a save, which also writes backends as an array.
TEST(StoreTest, EmptyObjectConfigLoadsAndMergesBuiltin) {
  TempDir d;
  writeText(d.file("config.json"), "{}");
  auto s = Store::NewStore(d.path(), withScript());
  EXPECT_TRUE(s->GetConfig().Backends.empty());
  EXPECT_EQ(s->DockerUpdateCheckInterval(), "168");
  auto j = parseJSON(readText(d.file("config.json")));
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["backends"].is_array());
  EXPECT_EQ((*j)["term_commands"].size(), 1u);
}

// With nothing to merge, a valid file is left byte for byte as it was.
TEST(StoreTest, EmptyObjectConfigWithoutBuiltinIsNotRewritten) {
  TempDir d;
  writeText(d.file("config.json"), "{}");
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(readText(d.file("config.json")), "{}");
}

// An unknown interval reads as "168" in memory, while the file stays as written. A user command
// with the builtin's name keeps its own Cmd and prevents the builtin from being added.
TEST(StoreTest, UnknownIntervalReadsAsDefaultWithoutRewrite) {
  TempDir d;
  std::string text = R"({"docker_update_check_interval":"weekly","term_commands":[{"name":"配置信息","cmd":"x","direct":false}]})";
  writeText(d.file("config.json"), text);
  auto s = Store::NewStore(d.path(), withScript());
  EXPECT_EQ(s->GetConfig().DockerUpdateCheckInterval, "168");
  EXPECT_EQ(readText(d.file("config.json")), text);
  // A user command of the same name keeps its text and blocks the merge.
  auto prefs = s->GetTermPrefs();
  ASSERT_EQ(prefs.commands.size(), 1u);
  EXPECT_EQ(prefs.commands[0].Cmd, "x");
}

// The builtin is appended after the user's commands each time the store starts.
TEST(StoreTest, DeletedBuiltinComesBackAtNextStart) {
  TempDir d;
  {
    auto s = Store::NewStore(d.path(), withScript());
    ASSERT_TRUE(s->SetTermCommands({TermCommand{"mine", "ls", false}}));
  }
  auto s = Store::NewStore(d.path(), withScript());
  auto prefs = s->GetTermPrefs();
  ASSERT_EQ(prefs.commands.size(), 2u);
  EXPECT_EQ(prefs.commands[0].Name, "mine");
  EXPECT_EQ(prefs.commands[1].Name, "配置信息");
}

// Each text is bad in a different way: wrong types, truncation, empty, a non-object, or trailing
// text. In every case there is exactly one 0600 copy holding the original bytes, config.json is
// rebuilt without the interval key, both log lines appear in order, and the file stays writable.
TEST(StoreTest, UnparsableConfigIsCopiedAsideAndRebuilt) {
  const char* bad[] = {R"({"backends": {}})", "{", "", "[1,2]", R"({"allow_switch_entry":"yes"})",
                       R"({"backends":[{"id":5}]})", R"({"shares":[1]})", "{} trailing"};
  for (const char* text : bad) {
    TempDir d;
    writeText(d.file("config.json"), text);
    log::ScopedCapture cap;
    auto s = Store::NewStore(d.path(), withScript());
    auto copies = corruptCopies(d.path(), "config.json");
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(readText(copies[0]), text);
    EXPECT_EQ(fileMode(copies[0]), 0600u);
    EXPECT_EQ(readText(d.file("config.json")),
              "{\n  \"backends\": [],\n  \"term_favorites\": null,\n  \"term_commands\": null,\n"
              "  \"file_favorites\": null,\n  \"file_open_files\": null,\n  \"shares\": null,\n  \"web_sites\": null\n}")
        << text;
    std::string logs = cap.text();
    auto first = logs.find("config was corrupt and has been backed up to " + copies[0]);
    auto second = logs.find("配置文件损坏，准备备份后重置: ");
    ASSERT_NE(first, std::string::npos) << logs;
    ASSERT_NE(second, std::string::npos) << logs;
    EXPECT_LT(first, second);
    // In memory the interval reads as its default again.
    EXPECT_EQ(s->DockerUpdateCheckInterval(), "168");
    EXPECT_TRUE(s->configWritable());
  }
}

// The log names the corruption but never repeats file content, including a password value.
TEST(StoreTest, CorruptConfigLogNeverQuotesFileContent) {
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

// The copy is named ".corrupt-" followed by local time as %Y%m%d-%H%M%S and nine digits of
// nanoseconds, so 1'234'500 ns gives ".001234500".
TEST(StoreTest, CorruptStampUsesLocalTimeWithNanoseconds) {
  TempDir d;
  writeText(d.file("config.json"), "{");
  FakeClock clock(WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(1'234'500));
  StoreOptions o;
  o.now = clock.fn();
  auto s = Store::NewStore(d.path(), o);
  std::time_t t = 1'700'000'000;
  std::tm tm{};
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
  std::string backup = d.file(std::string("config.json.corrupt-") + buf + ".000000000");
  blockWrites(backup);
  writeText(d.file("config.json"), "{not json");
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path(), o);
  EXPECT_TRUE(cap.contains("config backup failed, keeping the original file and using defaults: ")) << cap.text();
  EXPECT_EQ(readText(d.file("config.json")), "{not json");
  EXPECT_FALSE(s->configWritable());
  EXPECT_EQ(s->GetConfig().DockerUpdateCheckInterval, "");
  auto st = s->SetAllowSwitchEntry(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrConfigReadOnly));
  EXPECT_FALSE(s->AllowSwitchEntry());
  EXPECT_EQ(readText(d.file("config.json")), "{not json");
}

// A directory named config.json makes reading fail. Every write path is then refused and reports
// kErrConfigReadOnly or failure, and the directory stays.
TEST(StoreTest, UnreadableConfigIsNeverOverwritten) {
  TempDir d;
  fs::create_directory(d.file("config.json"));  // reading fails with EISDIR
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  EXPECT_TRUE(cap.contains("config load failed")) << cap.text();
  EXPECT_TRUE(isDir(d.file("config.json")));
  EXPECT_TRUE(corruptCopies(d.path(), "config.json").empty());
  EXPECT_EQ(s->GetConfig().DockerUpdateCheckInterval, "168");
  Backend b;
  b.ID = "nas";
  b.Type = "tcp";
  b.Address = "10.0.0.2:5000";
  auto st = s->UpsertBackend(b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrConfigReadOnly));
  EXPECT_FALSE(s->GetBackend("nas"));  // refused whole, not kept in memory
  EXPECT_FALSE(s->SetAdminBasePath("/manage"));
  EXPECT_FALSE(s->mutateConfig([](Config&) -> Status { return {}; }));
  EXPECT_FALSE(s->DeleteComposeProject("x").second);
  EXPECT_EQ(s->GetAdminBasePath(), "/@admin");
  EXPECT_TRUE(isDir(d.file("config.json")));
}

// The legacy password ends up hashed in pw.json with mode 0600, the field is removed from
// config.json, and the password never appears in the log.
TEST(StoreTest, LegacyPasswordMigratesToPwJson) {
  TempDir d;
  writeText(d.file("config.json"), R"({"admin_password":"old-secret1","backends":[]})");
  log::ScopedCapture cap;
  auto s = Store::NewStore(d.path());
  EXPECT_TRUE(cap.contains("已将旧版明文密码迁移为 pw.json 哈希存储")) << cap.text();
  EXPECT_FALSE(cap.contains("old-secret1"));
  EXPECT_TRUE(s->HasPassword());
  EXPECT_EQ(fileMode(d.file("pw.json")), 0600u);
  EXPECT_TRUE(s->VerifyPassword("old-secret1"));
  EXPECT_EQ(readText(d.file("config.json")).find("admin_password"), std::string::npos);
  EXPECT_EQ(s->GetConfig().AdminPassword, "");
}

// An existing pw.json is kept byte for byte. Only its password verifies afterwards, and the legacy
// field is still erased.
TEST(StoreTest, LegacyPasswordWithExistingPwJsonIsErasedOnly) {
  TempDir d;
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

// A failed save keeps the previous path, and a path that is too short is rejected with its own
// message before any write.
TEST(StoreTest, SetAdminBasePathRestoresPreviousValueWhenSaveFails) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(s->SetAdminBasePath(" /manage/ "));
  EXPECT_EQ(s->GetAdminBasePath(), "/manage");
  blockWrites(d.file("config.json"));
  EXPECT_FALSE(s->SetAdminBasePath("/console"));
  EXPECT_EQ(s->GetAdminBasePath(), "/manage");
  unblockWrites(d.file("config.json"));
  auto bad = s->SetAdminBasePath("/abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "后台访问路径至少需要 6 个字符");
  EXPECT_EQ(s->GetAdminBasePath(), "/manage");
}

// A stored path that fails normalisation reads as the default.
TEST(StoreTest, HandEditedInvalidAdminBasePathReadsAsDefault) {
  TempDir d;
  writeText(d.file("config.json"), R"({"admin_base_path":"/@share/x1"})");
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(s->GetAdminBasePath(), "/@admin");
}

TEST(StoreTest, ConfigRoundTripsThroughRestart) {
  TempDir d;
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
    ASSERT_TRUE(s->SetAllowSwitchEntry(true));  // forces a save of what was read
  }
  EXPECT_EQ(readText(d.file("config.json")), text);
}

// Upserting a compose project trims the name and strips the directory's trailing slash. Config
// file paths are cleaned, blanks are dropped and duplicates after cleaning are removed, so
// "/srv/web//compose.yml/" equals the first entry. CreatedUnix comes from the clock.
TEST(StoreTest, ComposeProjectsMergeByName) {
  TempDir d;
  FakeClock clock;
  StoreOptions o;
  o.now = clock.fn();
  auto s = Store::NewStore(d.path(), o);
  ComposeProjectRecord r;
  r.Name = " web ";
  r.ProjectDir = "/srv/web/";
  r.ConfigFiles = {"/srv/web/compose.yml", " ", "/srv/web//compose.yml/", "/srv/web/extra.yml"};
  ASSERT_TRUE(s->UpsertComposeProject(r));
  auto got = s->GetComposeProject("  web");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "web");
  EXPECT_EQ(got->ProjectDir, "/srv/web");
  EXPECT_EQ(got->ConfigFiles, (std::vector<std::string>{"/srv/web/compose.yml", "/srv/web/extra.yml"}));
  EXPECT_EQ(got->CreatedUnix, 1'700'000'000);

  // Only the name: everything kept, nothing written.
  std::string before = readText(d.file("config.json"));
  clock.advance(std::chrono::hours(1));
  // The blocked write proves that an upsert which changes nothing writes nothing.
  blockWrites(d.file("config.json"));  // a write would fail
  EXPECT_TRUE(s->UpsertComposeProject(ComposeProjectRecord{"web", "", {}, "", 0}));
  unblockWrites(d.file("config.json"));
  EXPECT_EQ(readText(d.file("config.json")), before);

  // A new working dir: updated in place, created_unix kept.
  ASSERT_TRUE(s->UpsertComposeProject(ComposeProjectRecord{"web", "", {}, "/srv", 0}));
  got = s->GetComposeProject("web");
  EXPECT_EQ(got->WorkingDir, "/srv");
  EXPECT_EQ(got->CreatedUnix, 1'700'000'000);
  EXPECT_NE(readText(d.file("config.json")), before);

  // A new record with a given time keeps it; the list is sorted by name.
  ASSERT_TRUE(s->UpsertComposeProject(ComposeProjectRecord{"Api", "", {}, "", 42}));
  auto list = s->ListComposeProjects();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Api");
  EXPECT_EQ(list[0].CreatedUnix, 42);

  // A name that is blank after trimming is rejected.
  auto empty = s->UpsertComposeProject(ComposeProjectRecord{"  ", "", {}, "", 0});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Compose project name is required");

  before = readText(d.file("config.json"));
  // Deleting an unknown name returns false with success and writes nothing.
  auto [removedUnknown, st1] = s->DeleteComposeProject("nope");
  EXPECT_FALSE(removedUnknown);
  EXPECT_TRUE(st1);
  EXPECT_EQ(readText(d.file("config.json")), before);
  auto [removed, st2] = s->DeleteComposeProject(" web ");
  EXPECT_TRUE(removed);
  EXPECT_TRUE(st2);
  EXPECT_FALSE(s->GetComposeProject("web"));
}

// Setters write empty lists as [] rather than null, and an empty favourite keeps both keys.
TEST(StoreTest, ListSettersWriteArraysNotNull) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(s->SetFileOpenFiles({}));
  ASSERT_TRUE(s->SetTermCommands({}));
  ASSERT_TRUE(s->SetFileFavorites({FileFavorite{"home", "/root"}}));
  ASSERT_TRUE(s->SetTermFavorites({TermFavorite{"", ""}}));
  auto j = parseJSON(readText(d.file("config.json")));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["file_open_files"], Json::array());
  EXPECT_EQ((*j)["term_commands"], Json::array());
  EXPECT_EQ((*j)["file_favorites"][0]["path"], "/root");
  EXPECT_EQ((*j)["term_favorites"][0].dump(), R"({"name":"","path":""})");
  EXPECT_EQ(s->GetFileFavorites().size(), 1u);
  EXPECT_TRUE(s->GetFileOpenFiles().empty());
}

TEST(StoreTest, SetterKeepsChangeInMemoryWhenSaveFails) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  blockWrites(d.file("config.json"));
  EXPECT_FALSE(s->SetFileOpenFiles({"/a"}));
  EXPECT_EQ(s->GetFileOpenFiles(), std::vector<std::string>{"/a"});
  unblockWrites(d.file("config.json"));
  ASSERT_TRUE(s->SetAllowSwitchEntry(false));
  EXPECT_NE(readText(d.file("config.json")).find("\"/a\""), std::string::npos);
}

// The interval is trimmed and lowercased. "off" maps to "never", the unaccepted "6" and the empty
// string map to "168", and "24" is kept.
TEST(StoreTest, DockerUpdateInterval) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" Never ", "never"}, {"6", "168"}, {"OFF", "never"}, {"24", "24"}, {"", "168"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(s->SetDockerUpdateCheckInterval(c.in));
    EXPECT_EQ(s->DockerUpdateCheckInterval(), c.want) << c.in;
    EXPECT_EQ(s->GetConfig().DockerUpdateCheckInterval, c.want) << c.in;
  }
}

// allow_switch_entry is absent from the file until it is set.
TEST(StoreTest, AllowSwitchEntryIsOmittedUntilSet) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  EXPECT_FALSE(s->AllowSwitchEntry());
  EXPECT_EQ(readText(d.file("config.json")).find("allow_switch_entry"), std::string::npos);
  ASSERT_TRUE(s->SetAllowSwitchEntry(true));
  EXPECT_NE(readText(d.file("config.json")).find("\"allow_switch_entry\": true"), std::string::npos);
}

// Only shares with use_expire and a nonzero expire_at earlier than now are purged. Expiring
// exactly at now is kept, and the count removed is returned.
TEST(StoreTest, PurgeExpiredShares) {
  TempDir d;
  FakeClock clock;  // now = 1'700'000'000
  writeText(d.file("config.json"), R"({"shares":[
    {"token":"old","use_expire":true,"expire_at":1699999999},
    {"token":"nodate","use_expire":true,"expire_at":0},
    {"token":"off","use_expire":false,"expire_at":5},
    {"token":"future","use_expire":true,"expire_at":1700000001},
    {"token":"now","use_expire":true,"expire_at":1700000000}]})");
  StoreOptions o;
  o.now = clock.fn();
  auto s = Store::NewStore(d.path(), o);
  EXPECT_EQ(s->PurgeExpiredShares(), 1);
  std::vector<std::string> left;
  for (const auto& sh : s->GetConfig().Shares) left.push_back(sh.token());
  EXPECT_EQ(left, (std::vector<std::string>{"nodate", "off", "future", "now"}));
  EXPECT_EQ(readText(d.file("config.json")).find("\"old\""), std::string::npos);
  EXPECT_EQ(s->PurgeExpiredShares(), 0);

  // Ten seconds later, "future" and "now" have both expired, so the count is 2. The failed save is
  // logged.
  clock.advance(std::chrono::seconds(10));
  blockWrites(d.file("config.json"));
  log::ScopedCapture cap;
  EXPECT_EQ(s->PurgeExpiredShares(), 2);
  EXPECT_TRUE(cap.contains("[share] failed to persist expired share cleanup: ")) << cap.text();
  EXPECT_EQ(s->GetConfig().Shares.size(), 2u);
}

// An error from the callback means nothing is saved, even though the callback edited its copy.
TEST(StoreTest, MutateConfigSavesOnlyOnSuccess) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  std::string before = readText(d.file("config.json"));
  auto st = s->mutateConfig([](Config& c) -> Status {
    c.RootWebSelectedID = "x";
    return fail("refused");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(readText(d.file("config.json")), before);
  ASSERT_TRUE(s->mutateConfig([](Config& c) -> Status {
    c.RootWebSelectedID = "y";
    return {};
  }));
  EXPECT_NE(readText(d.file("config.json")).find("\"root_web_selected_id\": \"y\""), std::string::npos);
}

// Four threads make 25 writes each. The file afterwards must parse and match memory exactly.
TEST(StoreTest, ConcurrentWritersNeverInterleave) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        (void)s->SetFileOpenFiles({"/t" + std::to_string(t) + "/" + std::to_string(i)});
        (void)s->GetConfig();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto j = parseJSON(readText(d.file("config.json")));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["file_open_files"], Json(s->GetFileOpenFiles()));
}

}  // namespace
}  // namespace vorna::core
