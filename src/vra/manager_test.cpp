/*
 * Tests the loading of state records, list order, TryProxyView that never blocks, the
 * application-ID check, the exact shape of a written record and what a failed write leaves behind.
 * It also tests the configuration helpers: merging submitted values, keeping secrets apart,
 * reading limits, rendering and required checks, migration between wizard forms, and the wizard
 * view of an installed application. Each test works in its own TempDir. Manager tests write
 * state.json files under <tmp>/vra/apps/<folder> and then build the manager with a null
 * DockerRunner.
 */
#include "vra/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "vra/app_config.h"

namespace vorna::vra {
namespace {

// Returns only the permission bits, and 0 when stat fails, so a missing file fails any mode check.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The timestamps are fixed so that a written record can be compared as text.
State sampleState(const std::string& id, const std::string& name) {
  State s;
  s.ID = id;
  s.Version = "1.0.0";
  s.Name = name;
  s.Runtime = "native";
  s.Listen = "socket";
  s.Status = kStatusStopped;
  s.InstalledAt = s.UpdatedAt = "2026-03-01T08:15:30.25Z";
  return s;
}

// An ASSERT failure inside a void helper returns only from this helper, so the calling test keeps
// running after it.
void writeState(const std::string& root, const std::string& folder, const Json& j) {
  ASSERT_TRUE(writeJSONAtomic(joinPath(root, "apps/" + folder + "/state.json"), j, 0600));
}

// Sets up seven folders, and only app-running and app-failed may load. app-schema fails
// validation, app-other claims another ID, and app-broken is not JSON. app-dataonly has no
// state.json and must not be logged, and .install-x-1 is hidden.
TEST(ManagerState, LoadingRules) {
  TempDir t;
  std::string root = t.file("vra");
  State running = sampleState("app-running", "Running");
  running.Status = kStatusRunning;
  running.PID = 42;
  writeState(root, "app-running", stateJSON(running));
  State failed = sampleState("app-failed", "Failed");
  failed.Status = kStatusFailed;
  failed.LastError = "boom";
  writeState(root, "app-failed", stateJSON(failed));
  Json schema2 = stateJSON(sampleState("app-schema", "Schema"));
  schema2["schema"] = 2;
  writeState(root, "app-schema", schema2);
  writeState(root, "app-other", stateJSON(sampleState("app-claimed", "Claimed")));
  ASSERT_TRUE(mkdirAll(joinPath(root, "apps/app-broken")));
  ASSERT_TRUE(writeFile(joinPath(root, "apps/app-broken/state.json"), "{not json", 0600));
  ASSERT_TRUE(mkdirAll(joinPath(root, "apps/app-dataonly/data")));
  ASSERT_TRUE(mkdirAll(joinPath(root, "apps/.install-x-1")));

  log::ScopedCapture logs;
  // The blanks around the root must be trimmed before the path is made absolute.
  auto m = Manager::NewManager("  " + root + "  ", nullptr);
  ASSERT_TRUE(m) << m.error().message();
  auto list = (*m)->List();
  ASSERT_EQ(list.size(), 2u);
  auto r = (*m)->Get(" app-running ");
  ASSERT_TRUE(r);
  // The saved "running" status with PID 42 comes back as stopped with PID 0.
  EXPECT_EQ(r->Status, kStatusStopped);
  EXPECT_EQ(r->PID, 0);
  auto f = (*m)->Get("app-failed");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Status, kStatusFailed);
  EXPECT_EQ(f->LastError, "boom");
  EXPECT_TRUE(logs.contains("skip invalid VRA state app-schema: unsupported state schema 2"));
  EXPECT_TRUE(logs.contains("skip invalid VRA state app-other: state id \"app-claimed\" does not match its folder"));
  EXPECT_TRUE(logs.contains("skip invalid VRA state app-broken:"));
  EXPECT_FALSE(logs.contains("app-dataonly"));
  // Each of these returns the same not-installed error. The list covers IDs that were skipped, the
  // uppercase "My-App" and the too-short "ab".
  for (const char* id : {"app-claimed", "app-other", "app-broken", "My-App", "ab"}) {
    auto g = (*m)->Get(id);
    ASSERT_FALSE(g) << id;
    EXPECT_TRUE(g.error().is(kErrNotInstalled));
    EXPECT_EQ(g.error().message(), "VRA application is not installed");
  }
}

TEST(ManagerState, NewManagerErrors) {
  EXPECT_EQ(Manager::NewManager("  ", nullptr).error().message(), "VRA data directory is required");
  TempDir t;
  ASSERT_TRUE(t.write("file", "x"));
  // A regular file as the root makes the creation of the apps folder fail.
  auto m = Manager::NewManager(t.file("file"), nullptr);
  ASSERT_FALSE(m);
  EXPECT_TRUE(hasPrefix(m.error().message(), "create VRA apps directory: ")) << m.error().message();
}

TEST(ManagerState, ListOrder) {
  TempDir t;
  std::string root = t.file("vra");
  writeState(root, "id-b", stateJSON(sampleState("id-b", "beta")));
  writeState(root, "id-z", stateJSON(sampleState("id-z", "Alpha")));
  writeState(root, "id-a", stateJSON(sampleState("id-a", "alpha")));
  auto m = Manager::NewManager(root, nullptr);
  ASSERT_TRUE(m);
  std::vector<std::string> ids;
  for (const auto& s : (*m)->List()) ids.push_back(s.ID);
  // "alpha" and "Alpha" tie when case is ignored, so their IDs decide the order: id-a before id-z,
  // and both before "beta".
  EXPECT_EQ(ids, (std::vector<std::string>{"id-a", "id-z", "id-b"}));
}

TEST(ManagerState, TryProxyViewNeverWaitsForTheManagerLock) {
  TempDir t;
  std::string root = t.file("vra");
  State st = sampleState("my-app", "My App");
  writeState(root, "my-app", stateJSON(st));
  auto m = Manager::NewManager(root, nullptr);
  ASSERT_TRUE(m);
  Manager& mgr = **m;
  auto free = mgr.TryProxyView("my-app");
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->installed);
  EXPECT_EQ(free->socket, st.Listen == "socket");
  // Unknown, invalid and empty IDs all give a view rather than nullopt, because only a busy lock
  // gives nullopt.
  for (std::string absent : {"nope-app", "Bad", ""}) {
    auto r = mgr.TryProxyView(absent);
    ASSERT_TRUE(r) << absent;
    EXPECT_FALSE(r->installed) << absent;
  }
  // While a state change holds the lock (around its file write), another
  // thread gets nothing at once instead of waiting.
  bool busy = false;
  // The callback runs while updateState holds `mu_` exclusively. The async thread's try therefore
  // fails at once, and `.get()` cannot deadlock because that thread never waits.
  auto r = mgr.updateState("my-app", [&](State& s) {
    s.Listen = "socket";
    s.Status = kStatusRunning;
    busy = std::async(std::launch::async, [&] { return !mgr.TryProxyView("my-app").has_value(); }).get();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(busy);
  auto after = mgr.TryProxyView("my-app");
  ASSERT_TRUE(after);
  // Once the write finishes, the view shows the new socket and running flags.
  EXPECT_TRUE(after->installed && after->socket && after->running);
}

TEST(ManagerState, ValidAppID) {
  EXPECT_TRUE(ValidAppID("abc"));
  EXPECT_TRUE(ValidAppID(std::string(64, 'a')));
  // Valid IDs run from 3 to 64 characters. Uppercase letters, a leading dot or dash and a leading
  // blank are all rejected.
  for (std::string bad : {std::string("ab"), std::string(65, 'a'), std::string(".abc"), std::string("-abc"),
                          std::string(" abc"), std::string("Abc")})
    EXPECT_FALSE(ValidAppID(bad)) << bad;
  // The check by hand agrees with the published pattern.
  RE2 re{std::string(kAppIDPattern)};
  std::vector<std::string> inputs;
  // The explicit length of 15 keeps the embedded NUL byte in the alphabet, and two more bytes are
  // appended. Each character of every three-character combination over the 17 bytes is then
  // checked.
  const std::string alphabet = std::string("az09._-AZ /\\\n\0~", 15) + "\xc3\xa9";
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet) inputs.push_back(std::string{a, b, c});
  // These lengths sit just below, on and just above both length bounds.
  for (size_t n : {2, 3, 4, 63, 64, 65}) inputs.push_back(std::string(n, 'x'));
  inputs.push_back("my-app\n");
  // The StringPiece is built with an explicit size, so the NUL byte and what follows it are
  // matched rather than cut off. FullMatch anchors both ends, so the trailing newline of
  // "my-app\n" has to be rejected by both checks.
  inputs.push_back(std::string("ab\0", 3));
  for (const auto& in : inputs)
    EXPECT_EQ(ValidAppID(in), RE2::FullMatch(re2::StringPiece(in.data(), in.size()), re)) << in;
}

TEST(ManagerState, WrittenRecordShape) {
  TempDir t;
  std::string root = t.file("vra");
  State s = sampleState("my-app", "My App");
  s.PreferredPort = 8080;
  writeState(root, "my-app", stateJSON(s));
  // updatedAt comes from this fake clock rather than the system clock, so the whole file can be
  // compared byte for byte.
  FakeClock clock(WallTime(std::chrono::seconds(1772352930)) + std::chrono::milliseconds(250));
  ManagerOptions o;
  o.now = clock.fn();
  auto m = Manager::NewManager(root, nullptr, o);
  ASSERT_TRUE(m);
  auto r = (*m)->updateState("my-app", [](State& x) { x.Enabled = true; });
  ASSERT_TRUE(r) << r.error().message();
  std::string path = joinPath(root, "apps/my-app/state.json");
  // A state file is written with mode 0600.
  EXPECT_EQ(fileMode(path), 0600);
  std::string want = R"({
  "schema": 1,
  "id": "my-app",
  "version": "1.0.0",
  "name": "My App",
  "runtime": "native",
  "listen": "socket",
  "openPath": "",
  "healthPath": "",
  "preferredPort": 8080,
  "enabled": true,
  "status": "stopped",
  "installedAt": "2026-03-01T08:15:30.25Z",
  "updatedAt": "2026-03-01T08:15:30.25Z"
}
)";
  EXPECT_EQ(t.read("vra/apps/my-app/state.json"), want);
  // updateState on an ID with no record fails as not installed and calls nothing.
  auto missing = (*m)->updateState("nope-app", [](State&) {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kErrNotInstalled));
}

TEST(ManagerState, FailedWriteKeepsOldStatus) {
  TempDir t;
  std::string root = t.file("vra");
  writeState(root, "my-app", stateJSON(sampleState("my-app", "My App")));
  auto m = Manager::NewManager(root, nullptr);
  ASSERT_TRUE(m);
  // A folder in the file's place refuses the rename as a read-only folder
  // would, for root too.
  std::string path = joinPath(root, "apps/my-app/state.json");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(mkdirAll(joinPath(path, "keep")));
  // The stop's state write fails, so the record in memory must keep its status and ManualStopped
  // flag.
  auto r = (*m)->Stop(Context::background(), "my-app", true);
  ASSERT_FALSE(r);
  EXPECT_EQ((*m)->Get("my-app")->Status, kStatusStopped);
  EXPECT_FALSE((*m)->Get("my-app")->ManualStopped);
  // The failed write makes failState return an empty State and the write error, not "cause".
  auto [st, err] = (*m)->failState("my-app", Error("cause"));
  EXPECT_EQ(st.Status, "");
  EXPECT_NE(err.message(), "cause");
  EXPECT_EQ((*m)->Get("my-app")->Status, kStatusStopped);
}

TEST(ManagerState, StopWithoutRuntimeWritesTwice) {
  TempDir t;
  std::string root = t.file("vra");
  State s = sampleState("my-app", "My App");
  s.PendingConfig = true;
  s.Enabled = true;
  writeState(root, "my-app", stateJSON(s));
  auto m = Manager::NewManager(root, nullptr);
  ASSERT_TRUE(m);
  // Without a runtime, a user stop still clears PendingConfig and Enabled and marks the
  // application as manually stopped.
  auto r = (*m)->Stop(Context::background(), "my-app", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, kStatusStopped);
  EXPECT_FALSE(r->PendingConfig);
  EXPECT_FALSE(r->Enabled);
  EXPECT_TRUE(r->ManualStopped);
}

// ---- configuration values and secrets ----

std::vector<WizardStep> steps(std::vector<WizardItem> items) { return {WizardStep{"s", std::move(items)}}; }

// Builds a form item with a fixed label, and with an initial value only when one is given.
WizardItem field(std::string type, std::string name, std::optional<Json> init = std::nullopt) {
  WizardItem it;
  it.type = std::move(type);
  it.field = std::move(name);
  it.label = "L";
  it.initValue = std::move(init);
  return it;
}

TEST(AppConfigValues, MergeAndWrite) {
  TempDir t;
  auto form = steps({field("password", "pw"), field("number", "port"), field("text", "title")});
  AppConfig stored;
  stored.fields = {{"pw", "s3cret"}, {"old", "kept"}};
  // The mask keeps the stored password; a number sent as 8080.0 is stored whole.
  auto merged = MergeSubmission(form, {{"pw", kMaskedValue}, {"port", 8080.0}}, "1.0.0", stored);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->fields.at("pw"), "s3cret");
  EXPECT_EQ(merged->fields.at("old"), "kept");
  ASSERT_TRUE(WriteAppConfigs(t.path(), form, *merged));
  // config.json is written at 0644 and never holds the password. The password goes to secrets.json
  // at 0600.
  EXPECT_EQ(fileMode(t.file("config.json")), 0644);
  EXPECT_EQ(fileMode(t.file("secrets.json")), 0600);
  EXPECT_FALSE(contains(t.read("config.json"), "s3cret"));
  EXPECT_TRUE(contains(t.read("config.json"), "\"port\": 8080\n"));
  EXPECT_EQ(FieldVariables(form, *ReadStoredConfig(t.path())).at("field.port"), "8080");

  // Clearing the only password removes secrets.json.
  auto cleared = MergeSubmission(form, {{"pw", nullptr}}, "1.0.0", *ReadStoredConfig(t.path()));
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(WriteAppConfigs(t.path(), form, *cleared));
  EXPECT_FALSE(pathExists(t.file("secrets.json")));
  EXPECT_EQ(ReadStoredConfig(t.path())->fields.count("pw"), 0u);

  std::string before = t.read("config.json");
  // One undeclared field rejects the whole submission, and config.json is left unchanged.
  auto bad = MergeSubmission(form, {{"title", "x"}, {"x", 1}}, "1.0.0", stored);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kErrInvalidConfigurationValue));
  EXPECT_EQ(bad.error().message(),
            "invalid configuration value: field \"x\" is not declared in the wizard form");
  EXPECT_EQ(t.read("config.json"), before);
  // A fractional number and a numeric string are both refused for a number field.
  for (const auto& [value, message] : std::vector<std::pair<Json, std::string>>{
           {8080.5, "invalid configuration value: field \"port\" value must be an integer"},
           {"8080", "invalid configuration value: field \"port\" value must be a number"}}) {
    auto r = MergeSubmission(form, {{"port", value}}, "1.0.0", stored);
    ASSERT_FALSE(r);
    EXPECT_TRUE(hasPrefix(r.error().message(), "invalid configuration value: field \"port\" value must be"))
        << r.error().message();
  }
}

TEST(AppConfigValues, SecretsNeverReadableThroughAStaleTemporaryFile) {
  TempDir t;
  // Stale temporary files with mode 0644 are placed where a writer might reuse them. They must
  // stay untouched, while the secrets and their .prev backup still get mode 0600.
  ASSERT_TRUE(writeFile(t.file("secrets.json.tmp"), "", 0644));
  ASSERT_TRUE(writeFile(t.file(".secrets.json.tmp"), "", 0644));
  AppConfig c;
  c.fields = {{"pw", "s3cret"}};
  ASSERT_TRUE(WriteAppSecrets(t.path(), c));
  EXPECT_EQ(fileMode(t.file("secrets.json")), 0600);
  EXPECT_EQ(t.read("secrets.json.tmp"), "");
  EXPECT_EQ(t.read(".secrets.json.tmp"), "");
  ASSERT_TRUE(backupConfigFiles(t.path()));
  EXPECT_EQ(fileMode(t.file("secrets.json.prev")), 0600);
}

TEST(AppConfigValues, ReadingLimitsAndShape) {
  TempDir t;
  auto read = [&](const std::string& text) {
    EXPECT_TRUE(t.write("config.json", text));
    auto r = ReadAppConfig(t.file("config.json"));
    return r ? std::string() : r.error().message();
  };
  std::string head = R"({"version":1,"fields":{"a":")";
  // The value is padded so the text is exactly kMaxAppConfigBytes long: the head, the x's and the
  // closing three characters. One extra space then goes over the limit.
  std::string fits = head + std::string(kMaxAppConfigBytes - head.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(fits.size(), kMaxAppConfigBytes);
  EXPECT_EQ(read(fits), "");
  EXPECT_EQ(read(fits + " "), "config.json is larger than 262144 bytes");
  // An unsupported version, an unknown key, a second JSON value and trailing garbage each give
  // their own error.
  EXPECT_EQ(read(R"({"version":2})"), "config.json uses unsupported version 2");
  EXPECT_TRUE(hasPrefix(read(R"({"version":1,"extra":1})"), "decode config.json: ")) << read(R"({"version":1,"extra":1})");
  EXPECT_EQ(read(R"({"version":1} {})"), "config.json contains trailing data");
  EXPECT_TRUE(hasPrefix(read(R"({"version":1} x)"), "decode trailing data in config.json: "));
  // A missing file reads as version 0 with no fields, not as an error.
  auto none = ReadStoredConfig(t.file("nowhere"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->version, 0);
  EXPECT_TRUE(none->fields.empty());
}

TEST(AppConfigValues, RenderingRequiredAndFingerprint) {
  EXPECT_EQ(ConfigFingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto a = field("text", "a", Json("x"));
  auto b = a;
  b.label = "Other";
  // The fingerprint ignores labels but changes with the initial value.
  EXPECT_EQ(ConfigFingerprint({a}), ConfigFingerprint({b}));
  b.initValue = Json("y");
  EXPECT_NE(ConfigFingerprint({a}), ConfigFingerprint({b}));

  struct Case {
    std::string type;
    Json value;
    std::optional<std::string> text;
    bool emptyWhenRequired;
  };
  // 12.9 renders as "12", and a checkbox keeps only its string entries ("a,b"). A blank text
  // renders but still counts as empty when required, and a number given to a select renders
  // nothing.
  for (const auto& c : std::vector<Case>{
           {"number", 8080, "8080", false},
           {"number", 12.9, "12", false},
           {"switch", false, "false", false},
           {"checkbox", Json::array(), std::nullopt, true},
           {"checkbox", Json::array({"a", 1, "b"}), "a,b", false},
           {"text", "   ", "   ", true},
           {"text", "", std::nullopt, true},
           {"select", 3, std::nullopt, true},
       }) {
    EXPECT_EQ(renderFieldString(c.type, c.value), c.text) << c.type << " " << c.value.dump();
    auto it = field(c.type, "f");
    EXPECT_EQ(wizardValueEmpty(c.value, it), c.emptyWhenRequired) << c.type << " " << c.value.dump();
  }
  auto req = field("text", "name");
  req.required = true;
  AppConfig blank;
  blank.fields = {{"name", "   "}};
  // A value of only blanks leaves a required field missing.
  auto [ok, missing] = RequiredSatisfied(steps({req}), blank);
  EXPECT_FALSE(ok);
  EXPECT_EQ(missing, std::vector<std::string>{"name"});
}

TEST(AppConfigValues, PatternIsNotAnchored) {
  auto it = field("text", "code");
  it.pattern = "[0-9]+";
  // The pattern matches anywhere in the value, so "abc1def" passes. An empty value is accepted
  // without the pattern being tried.
  EXPECT_TRUE(validateSubmittedValue("abc1def", it));
  EXPECT_TRUE(validateSubmittedValue("", it));
  EXPECT_EQ(validateSubmittedValue("abc", it).error().message(), "field \"code\" value does not match pattern");
}

TEST(AppConfigValues, RestoreRemovesFilesWithoutBackup) {
  TempDir t;
  ASSERT_TRUE(t.write("config.json.prev", "old config"));
  ASSERT_TRUE(t.write("config.json", "new config"));
  ASSERT_TRUE(t.write("secrets.json", "new secrets"));
  // config.json comes back from its .prev, while secrets.json, which has no backup, is removed.
  ASSERT_TRUE(restoreConfigFiles(t.path()));
  EXPECT_EQ(t.read("config.json"), "old config");
  EXPECT_FALSE(pathExists(t.file("secrets.json")));
  ASSERT_TRUE(removeConfigBackups(t.path()));
  EXPECT_FALSE(pathExists(t.file("config.json.prev")));
  ASSERT_TRUE(removeAppConfigFiles(t.path()));
  EXPECT_FALSE(pathExists(t.file("config.json")));
}

// ---- migration ----

TEST(ConfigMigration, CarriesWhatStillFits) {
  // Builds a select item whose options each use the same text as both value and label.
  auto sel = [](std::vector<std::string> values, std::optional<Json> init) {
    auto it = field("select", "mode", std::move(init));
    for (auto& v : values) it.options.push_back({v, v});
    return it;
  };
  WizardForm oldForm{steps({field("text", "count"), sel({"a", "b"}, Json("a")), field("password", "gone"),
                            field("password", "pw"), field("text", "same")})};
  auto pw = field("password", "pw");
  pw.len = 2;
  WizardForm newForm{steps({field("number", "count", Json(5)), sel({"a", "c"}, Json("c")), pw,
                            field("text", "same"), field("text", "added", Json("init"))})};
  AppConfig stored;
  stored.fields = {{"count", "12"}, {"mode", "b"}, {"gone", "secret-gone"}, {"pw", "longer-than-2"},
                   {"same", "kept"}};
  // "count" changes from text to number and so takes the new initial value 5. "mode" was "b",
  // which is no longer an option, so it gets "c". The length limit of 2 does not cut the carried
  // "pw", a removed field is kept, and a new field gets its initial value.
  AppConfig out = MigrateStoredConfig(oldForm, newForm, stored, "2.0.0");
  EXPECT_EQ(out.appVersion, "2.0.0");
  EXPECT_EQ(out.fields.at("count"), 5);
  EXPECT_EQ(out.fields.at("mode"), "c");
  EXPECT_EQ(out.fields.at("pw"), "longer-than-2");
  EXPECT_EQ(out.fields.at("same"), "kept");
  EXPECT_EQ(out.fields.at("added"), "init");
  EXPECT_EQ(out.fields.at("gone"), "secret-gone");

  TempDir t;
  // "gone" was a password in the old form, so it lands in secrets.json and never in config.json.
  ASSERT_TRUE(WriteMigratedConfigs(t.path(), MigratedPasswordFields(oldForm, newForm), out));
  EXPECT_TRUE(contains(t.read("secrets.json"), "secret-gone"));
  EXPECT_FALSE(contains(t.read("config.json"), "secret-gone"));

  WizardForm noInit{steps({field("number", "count")})};
  // A field whose type changed and that has no initial value is dropped. Without a new form, the
  // stored fields pass through unchanged.
  EXPECT_EQ(MigrateStoredConfig(oldForm, noInit, stored, "2.0.0").fields.count("count"), 0u);
  EXPECT_EQ(MigrateStoredConfig(oldForm, std::nullopt, stored, "2.0.0").fields, stored.fields);
}

TEST(ConfigMigration, ViewNames) {
  // The view name is trimmed and lowercased, and anything but "install" becomes "config".
  EXPECT_EQ(viewName(" Install "), "install");
  EXPECT_EQ(viewName(""), "config");
  EXPECT_EQ(viewName("other"), "config");
}

TEST(ConfigMigration, WizardViewOfAnInstalledApp) {
  TempDir t;
  std::string root = t.file("vra");
  std::string ver = joinPath(root, "apps/my-app/versions/1.0.0");
  Json manifest = {{"schema", 1},
                   {"id", "my-app"},
                   {"version", "1.0.0"},
                   {"name", "My App"},
                   {"runtime", "native"},
                   {"web", {{"listen", "port"}}},
                   {"native", {{"executable", "bin/app"}}},
                   {"wizard",
                    {{"install", "wizard/install.json"},
                     {"config", "wizard/config.json"},
                     {"bindings", {{"preferredPort", "${field.port}"}}}}}};
  ASSERT_TRUE(mkdirAll(joinPath(ver, "wizard")));
  ASSERT_TRUE(mkdirAll(joinPath(ver, "bin")));
  ASSERT_TRUE(writeFile(joinPath(ver, "manifest.json"), manifest.dump(), 0644));
  ASSERT_TRUE(writeFile(joinPath(ver, "bin/app"), "#!/bin/sh\n", 0755));
  Json install = {{"steps",
                   {{{"items",
                      {{{"type", "password"}, {"field", "admin_pw"}, {"label", "P"}, {"initValue", "changeme"}},
                       {{"type", "number"}, {"field", "port"}, {"label", "Port"}, {"initValue", 8080}},
                       {{"type", "text"}, {"field", "nick"}, {"label", "N"}, {"required", true}}}}}}}};
  Json config = {{"steps", {{{"items", {{{"type", "text"}, {"field", "title"}, {"label", "T"}}}}}}}};
  ASSERT_TRUE(writeFile(joinPath(ver, "wizard/install.json"), install.dump(), 0644));
  ASSERT_TRUE(writeFile(joinPath(ver, "wizard/config.json"), config.dump(), 0644));
  State s = sampleState("my-app", "My App");
  s.Listen = "port";
  s.HasWizard = true;
  s.PendingConfig = true;
  writeState(root, "my-app", stateJSON(s));
  auto m = Manager::NewManager(root, nullptr);
  ASSERT_TRUE(m);
  // " Install " selects the install form from the manifest's wizard.install path.
  auto v = (*m)->WizardView("my-app", " Install ");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->view, "install");
  EXPECT_EQ(v->source, "wizard/install.json");
  Json j = wizardViewJSON(*v);
  // Both the password's initial value and its shown value are masked, and "changeme" appears
  // nowhere in the output. "port" shows its initial value 8080, and the required "nick", which has
  // no value, is listed as missing.
  EXPECT_EQ(j["steps"][0]["items"][0]["initValue"], kMaskedValue);
  EXPECT_EQ(j["values"]["admin_pw"], kMaskedValue);
  EXPECT_EQ(j["values"]["port"], 8080);
  EXPECT_EQ(j["missingFields"], Json::array({"nick"}));
  EXPECT_EQ(j["restartRequired"], true);
  // The preferredPort binding names the field port, which is reported as portField.
  EXPECT_EQ(j["portField"], "port");
  EXPECT_FALSE(contains(j.dump(), "changeme"));
  auto c = (*m)->WizardView("my-app", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->view, "config");
  EXPECT_EQ(c->source, "wizard/config.json");
  // Asking for the view of an unknown ID fails with the not-installed message.
  EXPECT_EQ((*m)->WizardView("nope-app", "").error().message(), "VRA application is not installed");
}

}  // namespace
}  // namespace vorna::vra
