/*
 * Exercises ParseManifest and the helpers around it through table-driven cases. Each case builds a
 * valid base manifest as JSON, mutates one part, serialises it again and compares the outcome with
 * an expected message. Decode cases match a message prefix, while validation cases match the exact
 * first failure, so the base must pass every rule. Without that, the edited rule would not be the
 * one reported. Further tests cover normalisation, architecture checks, package paths, field
 * references, store defaults, the encoder's round trip and reading a manifest from a temporary
 * directory.
 */
#include "vra/manifest.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace vorna::vra {
namespace {

// A valid native socket manifest, as JSON to mutate.
Json baseManifest() {
  // The smallest manifest that passes every rule: schema 1, native runtime and socket listening,
  // so it needs no port, docker, wizard or store block. Every case depends on this text passing
  // unchanged.
  return Json::parse(R"({
    "schema": 1, "id": "demo.app", "version": "1.0.0", "name": "Demo", "description": "d",
    "runtime": "native", "web": {"listen": "socket"},
    "native": {"executable": "bin/demo"}
  })");
}

// Returns "" on success, so a case that expects a pass compares against the empty string.
std::string errorOf(const Json& j) {
  auto m = ParseManifest(j.dump());
  return m ? "" : m.error().message();
}

TEST(Manifest, DecodeAndTrailingData) {
  struct Case {
    std::string text;
    std::string error;  // prefix; empty = passes
  };
  // Two copies of the compact text back to back form two JSON values; the decoder must refuse them
  // rather than read only the first.
  std::string ok = baseManifest().dump();
  // Integer-valued numbers written as 1.0 or 1e3 are still refused for the integer schema field.
  // Empty input is only checked against the bare "decode manifest: " prefix, because the tail of
  // the message comes from the decoder.
  for (const auto& c : std::vector<Case>{
           {ok, ""},
           {ok + " \n", ""},
           {ok + ok, "manifest contains more than one JSON value"},
           {ok + " x", "decode manifest trailing data: invalid character 'x'"},
           {R"({"schema":1.0})", "decode manifest: json: cannot unmarshal number 1.0 into field schema of type int"},
           {R"({"schema":1e3})", "decode manifest: json: cannot unmarshal number"},
           {R"({"schema":"1"})", "decode manifest: json: cannot unmarshal string into field schema"},
           {R"({"bogus":1})", "decode manifest: json: unknown field \"bogus\""},
           {R"({"web":{"listen":"socket","x":1}})", "decode manifest: json: unknown field \"x\""},
           {R"([1])", "decode manifest: json: cannot unmarshal array"},
           {"", "decode manifest: "},
       }) {
    auto m = ParseManifest(c.text);
    if (c.error.empty()) {
      // The streamed message is only evaluated when the expectation fails, so error() is read only
      // on a failed result.
      EXPECT_TRUE(m) << c.text << ": " << m.error().message();
    } else {
      // ASSERT ends the whole test on an unexpected success, before error() could be read from a
      // result that holds a value.
      ASSERT_FALSE(m) << c.text;
      EXPECT_TRUE(hasPrefix(m.error().message(), c.error)) << c.text << ": " << m.error().message();
    }
  }
}

TEST(Manifest, NullOnAPlainFieldIsNoChange) {
  Json j = baseManifest();
  // Description is set back to "x" below, so the encoded text carries null only for store,
  // native.args and icon; each must decode as if the key were absent.
  j["description"] = nullptr;
  j["store"] = nullptr;
  j["native"]["args"] = nullptr;
  j["icon"] = nullptr;
  j["description"] = "x";
  auto m = ParseManifest(j.dump());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->store);
  EXPECT_TRUE(m->native->args.empty());
}

// Each case edits a fresh copy of the base and expects the exact first failure, or "" for a pass.
// Boundary pairs pin each limit from both sides: 64/65-character id, 80/81 characters, 256/257
// args, and ports 65535/65536.
TEST(Manifest, ValidationRules) {
  struct Case {
    std::function<void(Json&)> edit;
    std::string error;  // empty = passes
  };
  // The character is three bytes in UTF-8, so c80 is 240 bytes; the name limit counts code points,
  // and 80 passes while 81 fails.
  std::string c80, c81;
  for (int i = 0; i < 80; i++) c80 += "名";
  c81 = c80 + "名";
  // Erasing schema leaves it 0, which is unsupported. A name of blanks trims to empty and counts
  // as missing. A backslashed icon with an upper-case extension passes after normalisation, and "
  // Native " passes after trimming and lower-casing. Port listening with preferredPort 0 passes,
  // because 0 means no preferred port.
  std::vector<Case> cases = {
      {[](Json& j) { j.erase("schema"); }, "unsupported schema 0"},
      {[](Json& j) { j["id"] = "ab"; }, "id must match ^[a-z0-9][a-z0-9._-]{2,63}$"},
      {[](Json& j) { j["id"] = "Demo"; }, "id must match ^[a-z0-9][a-z0-9._-]{2,63}$"},
      {[](Json& j) { j["id"] = std::string(64, 'a'); }, ""},
      {[](Json& j) { j["id"] = std::string(65, 'a'); }, "id must match ^[a-z0-9][a-z0-9._-]{2,63}$"},
      {[](Json& j) { j["version"] = "1.2.3-rc.1+b.5"; }, ""},
      {[](Json& j) { j["version"] = "v1.2.3"; }, "version must be Semantic Versioning 2.0.0"},
      {[](Json& j) { j["version"] = "1.2"; }, "version must be Semantic Versioning 2.0.0"},
      {[](Json& j) { j["version"] = "01.2.3"; }, "version must be Semantic Versioning 2.0.0"},
      {[&](Json& j) { j["name"] = c80; }, ""},
      {[&](Json& j) { j["name"] = c81; }, "name must contain at most 80 valid Unicode characters"},
      {[](Json& j) { j["name"] = "   "; }, "name is required"},
      {[](Json& j) { j["description"] = std::string(501, 'x'); }, "description must contain at most 500 characters"},
      {[](Json& j) { j["architectures"] = {"x86_64", "Bad Arch"}; }, "invalid architecture \"bad arch\""},
      {[](Json& j) { j["icon"] = "assets\\Icon.PNG"; }, ""},
      {[](Json& j) { j["icon"] = "./icon.png"; }, "icon must be a clean relative path"},
      {[](Json& j) { j["icon"] = "a/../icon.png"; }, "icon cannot contain .."},
      {[](Json& j) { j["icon"] = "C:/icon.png"; }, "icon must be package-relative"},
      {[](Json& j) { j["icon"] = "/icon.png"; }, "icon must be package-relative"},
      {[](Json& j) { j["icon"] = "icon.gif"; }, "icon must use png, jpg, jpeg, webp, or svg"},
      {[](Json& j) { j["icon"] = "icon"; }, "icon must use png, jpg, jpeg, webp, or svg"},
      {[](Json& j) { j["runtime"] = " Native "; }, ""},
      {[](Json& j) { j["docker"] = {{"compose", "c.yml"}}; }, "native runtime cannot contain docker settings"},
      {[](Json& j) { j["runtime"] = "docker"; }, "docker runtime requires docker settings"},
      {[](Json& j) { j["runtime"] = "wasm"; }, "runtime must be native or docker"},
      {[](Json& j) { j["web"] = {{"listen", "port"}, {"preferredPort", 0}}; }, ""},
      {[](Json& j) { j["web"] = {{"listen", "port"}, {"preferredPort", 65535}}; }, ""},
      {[](Json& j) { j["web"] = {{"listen", "port"}, {"preferredPort", 65536}}; }, "preferredPort must be between 1 and 65535"},
      {[](Json& j) { j["web"] = {{"listen", "port"}, {"preferredPort", -1}}; }, "preferredPort must be between 1 and 65535"},
      {[](Json& j) { j["web"]["preferredPort"] = 80; }, "preferredPort is only valid for port listening"},
      {[](Json& j) { j["web"]["listen"] = ""; }, "web.listen must be socket or port"},
      {[](Json& j) { j["web"]["openPath"] = "x"; }, "web.openPath must start with /"},
      {[](Json& j) { j["web"]["openPath"] = "/a/../b"; }, "web.openPath cannot contain .."},
      {[](Json& j) { j["web"]["healthPath"] = "/http://x"; }, "web.healthPath must be an HTTP path"},
      {[](Json& j) { j["web"]["openPath"] = "/${field.x}"; }, "web.openPath cannot contain a wizard field reference"},
      {[](Json& j) { j["web"]["openMode"] = "popup"; }, "web.openMode must be in-app or new-tab"},
      {[](Json& j) { j["native"]["executable"] = " "; }, "native.executable is required"},
      {[](Json& j) { j["native"]["executable"] = "bin//demo"; }, "native.executable must be a clean relative path"},
      {[](Json& j) { j["native"]["workingDir"] = "."; }, ""},
      {[](Json& j) { j["native"]["workingDir"] = "../x"; }, "native.workingDir cannot contain .."},
      {[](Json& j) { j["native"]["args"] = std::vector<std::string>(256, "a"); }, ""},
      {[](Json& j) { j["native"]["args"] = std::vector<std::string>(257, "a"); }, "native.args contains too many entries"},
      {[](Json& j) { j["native"]["args"] = {std::string("a\0b", 3)}; }, "native.args cannot contain NUL"},
      {[](Json& j) { j["native"]["args"] = {"${VORNA_FOO}"}; }, "native argument 1 uses unsupported variable VORNA_FOO"},
      {[](Json& j) { j["native"]["args"] = {"a", "x${"}; }, "native argument 2 contains an unterminated variable"},
      {[](Json& j) { j["native"]["args"] = {"--port=${VORNA_PORT}", "$HOME}", "${VORNA_SOCKET}"}; }, ""},
      {[](Json& j) { j["native"]["args"] = {"${}"}; }, "native argument 1 uses unsupported variable "},
      {[](Json& j) { j["native"]["args"] = {"${HOME}"}; }, "native argument 1 uses unsupported variable HOME"},
      {[](Json& j) { j["native"]["args"] = {"${field.Port}"}; }, "native argument 1 uses an invalid field reference ${field.Port}"},
      {[](Json& j) { j["native"]["args"] = {"${field.id}"}; }, "native argument 1 references a reserved field name \"id\""},
      {[](Json& j) { j["native"]["args"] = {"${field.port}"}; }, "native.args field references require wizard.install or wizard.config"},
      {[](Json& j) {
         // This is the passing counterpart of the previous case: a field reference in native.args
         // is accepted once a wizard declares an install form.
         j["native"]["args"] = {"${field.port}"};
         j["wizard"] = {{"install", "wizard/install.json"}};
       }, ""},
      {[](Json& j) { j["wizard"] = Json::object(); }, "wizard must declare install or config"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"config", "w.json"}}; }, "wizard.install and wizard.config must differ"},
      {[](Json& j) { j["wizard"] = {{"install", "w.JSON"}}; }, "wizard.install must be a .json file"},
      {[](Json& j) { j["wizard"] = {{"config", "/w.json"}}; }, "wizard.config must be package-relative"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"preferredPort", "${field.port}"}}}}; },
       "wizard preferredPort binding requires web.listen=port"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"preferredPort", "port"}}}}; },
       "wizard.bindings.preferredPort must be exactly ${field.<name>}"},
      {[](Json& j) {
         // Empty native and docker objects are enough; the "both" refusal comes before the runtime
         // check that the docker-only case below hits.
         j["wizard"] = {{"install", "w.json"}, {"bindings", {{"native", Json::object()}, {"docker", Json::object()}}}};
       }, "wizard bindings cannot target both native and docker"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"docker", Json::object()}}}}; },
       "docker wizard bindings require runtime=docker"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"native", {{"env", {{"PATH", "${field.a}"}}}}}}}}; },
       "wizard native env key \"PATH\" is reserved"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"native", {{"env", {{"LC_ALL", "${field.a}"}}}}}}}}; },
       "wizard native env key \"LC_ALL\" is reserved"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"native", {{"env", {{"XDG_X", "${field.a}"}}}}}}}}; },
       "wizard native env key \"XDG_X\" is reserved"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"native", {{"env", {{"1A", "${field.a}"}}}}}}}}; },
       "wizard native env key \"1A\" must match ^[A-Za-z_][A-Za-z0-9_]{0,63}$"},
      {[](Json& j) { j["wizard"] = {{"install", "w.json"}, {"bindings", {{"native", {{"env", {{"APP_X", "word"}}}}}}}}; },
       "wizard.bindings.native.env.APP_X must be exactly ${field.<name>}"},
      {[](Json& j) { j["store"] = {{"summary", std::string(4001, 's')}}; }, "store.summary must contain at most 4000 characters"},
      {[](Json& j) { j["store"] = {{"category", std::string(160, 'c')}}; }, ""},
      {[](Json& j) {
         // An empty store object together with a blank description needs an introduction; " "
         // counts as empty because it is trimmed first.
         j["store"] = Json::object();
         j["description"] = " ";
       }, "store.introduction is required when description is empty"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    Json j = baseManifest();
    cases[i].edit(j);
    // The case index in the failure output identifies which entry of the table broke.
    EXPECT_EQ(errorOf(j), cases[i].error) << "case " << i << ": " << j.dump();
  }
}

TEST(Manifest, Normalisation) {
  Json j = baseManifest();
  // "x86_64" and "AMD64" both fold to amd64, so only the first is kept; "aarch64" becomes arm64,
  // and the blank entry is dropped, giving {"amd64","arm64"}.
  j["architectures"] = {"x86_64", "AMD64", "aarch64", " "};
  // The icon is trimmed and its backslash becomes a slash, but the case of the file name is kept.
  j["icon"] = " assets\\icon.PNG ";
  j["runtime"] = "Native";
  j["web"]["openMode"] = " IN-APP ";
  // Arguments are trimmed one by one but never removed, so "   " becomes "" and the positions stay
  // as written.
  j["native"]["args"] = {"  a  ", "   "};
  auto m = ParseManifest(j.dump());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->architectures, (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_EQ(m->icon, "assets/icon.PNG");
  EXPECT_EQ(m->runtime, "native");
  EXPECT_EQ(m->web.openMode, "in-app");
  // Neither path was given, so both default to "/".
  EXPECT_EQ(m->web.openPath, "/");
  EXPECT_EQ(m->web.healthPath, "/");
  EXPECT_EQ(m->native->args, (std::vector<std::string>{"a", ""}));
}

TEST(Manifest, Architectures) {
  // The same folding as inside the manifest: aliases merge and first-seen order is kept.
  EXPECT_EQ(NormalizeArchitectures({"x86_64", "AMD64", "aarch64"}), (std::vector<std::string>{"amd64", "arm64"}));
  struct Case {
    std::vector<std::string> declared;
    std::string device;
    bool ok;
    std::string message;
  };
  // An empty declared list accepts any device. A list without the device is refused with a message
  // naming the device and the declared families. A list of only blank names is refused as invalid.
  // The device name is normalised too, so "AMD64" matches "x86_64" and "armv7l" matches
  // "linux/arm/v7".
  for (const auto& c : std::vector<Case>{
           {{}, "riscv64", true, ""},
           {{"arm64", "armhf"}, "amd64", false, "当前设备架构为 amd64，应用仅支持 arm / arm64"},
           {{" "}, "amd64", false, "应用声明了无效的架构范围"},
           {{"x86_64"}, "AMD64", true, ""},
           {{"linux/arm/v7"}, "armv7l", true, ""},
       }) {
    auto [ok, msg] = CheckArchitecture(c.declared, c.device);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(msg, c.message);
  }
}

// The input is returned unchanged on success (checked below), so any path that cleaning would
// alter is refused instead of rewritten: "./a", a trailing slash, a doubled slash and "./"
// segments. "." gets its own message.
TEST(Manifest, PackagePaths) {
  struct Case {
    std::string path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"a/b.txt", ""},
           {"manifest.json", ""},
           {"./a", "package path must be a clean relative path"},
           {"a/", "package path must be a clean relative path"},
           {"a//b", "package path must be a clean relative path"},
           {"a/./b", "package path must be a clean relative path"},
           {".", "package path must stay inside the package"},
           {"", "package path is required"},
           {"../a", "package path cannot contain .."},
           {"/a", "package path must be package-relative"},
           {"c:a", "package path must be package-relative"},
           {"a\\b", "package path must use forward slashes"},
           {std::string("a\0b", 3), "package path contains NUL"},
       }) {
    auto r = CleanPackagePath(c.path);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.path;
    if (r) {
      // On success the value is the exact input text.
      EXPECT_EQ(*r, c.path);
    }
  }
}

// Only white space may surround the reference. Any other text, an upper-case name, an empty name
// or an extra brace fails, and on failure the name is "".
TEST(Manifest, FieldReferences) {
  struct Case {
    std::string text;
    std::string name;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"${field.port}", "port", true},
                                          {"  ${field.a_1}\n", "a_1", true},
                                          {"x${field.port}", "", false},
                                          {"${field.Port}", "", false},
                                          {"${field.}", "", false},
                                          {"${field.port}}", "", false}}) {
    auto [name, ok] = wizardFieldName(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(name, c.name) << c.text;
  }
}

TEST(Manifest, StoreDefaultsAndSummary) {
  auto m = ParseManifest(baseManifest().dump());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->WizardSummary(), "none");
  // ApplyStoreDefaults takes the manifest by value, so *m is left untouched and can be edited and
  // reused below.
  auto [filled, names] = ApplyStoreDefaults(*m);
  // The base has no store block, so "store" itself is reported first, followed by each field
  // filled in order; developer takes the name "Demo".
  EXPECT_EQ(names, (std::vector<std::string>{"store", "category", "author", "developer"}));
  EXPECT_EQ(filled.store->category, "未分类");
  EXPECT_EQ(filled.store->author, "Vorna");
  EXPECT_EQ(filled.store->developer, "Demo");
  m->description.clear();
  m->name.clear();
  // With name and description cleared, introduction is also filled and is reported last; its value
  // is the id.
  auto [filled2, names2] = ApplyStoreDefaults(*m);
  EXPECT_EQ(names2.back(), "introduction");
  EXPECT_EQ(filled2.store->introduction, "demo.app");
  // A manifest that is already filled reports nothing, so applying the defaults twice changes
  // nothing.
  auto [same, none] = ApplyStoreDefaults(filled);
  EXPECT_TRUE(none.empty());

  Json j = baseManifest();
  j["native"]["args"] = {"${field.a}"};
  for (auto [w, summary] : {std::pair<Json, std::string>{{{"install", "i.json"}, {"config", "c.json"}}, "install+config"},
                            {{{"install", "i.json"}}, "install"},
                            {{{"config", "c.json"}}, "config"}}) {
    // j is reused across iterations; each one replaces the whole wizard key.
    j["wizard"] = w;
    auto mm = ParseManifest(j.dump());
    ASSERT_TRUE(mm) << mm.error().message();
    EXPECT_EQ(mm->WizardSummary(), summary);
  }
}

TEST(Manifest, EncodedFormRoundTrips) {
  Json j = baseManifest();
  // The env keys are written B before A; they come out as A then B because env is a std::map.
  j["wizard"] = {{"install", "i.json"}, {"bindings", {{"native", {{"env", {{"B", "${field.b}"}, {"A", "${field.a}"}}}}}}}};
  auto m = ParseManifest(j.dump());
  ASSERT_TRUE(m) << m.error().message();
  Json out = manifestJSON(*m);
  // Defaulted openPath and healthPath appear in the output, while empty optional keys
  // (architectures, icon, store, args, openMode) are left out.
  EXPECT_EQ(out.dump(),
            R"({"schema":1,"id":"demo.app","version":"1.0.0","name":"Demo","description":"d","runtime":"native",)"
            R"("web":{"listen":"socket","openPath":"/","healthPath":"/"},"native":{"executable":"bin/demo"},)"
            R"("wizard":{"install":"i.json","bindings":{"native":{"env":{"A":"${field.a}","B":"${field.b}"}}}}})");
  auto again = ParseManifest(out.dump());
  ASSERT_TRUE(again);
  // Encoding the reparsed result gives the same JSON, so the encoded form is stable after one
  // parse.
  EXPECT_EQ(manifestJSON(*again), out);
}

TEST(Manifest, LoadManifestReadsTheFile) {
  TempDir dir;
  ASSERT_TRUE(dir.write("manifest.json", baseManifest().dump()));
  auto m = LoadManifest(dir.file("manifest.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "demo.app");
  auto missing = LoadManifest(dir.file("none.json"));
  ASSERT_FALSE(missing);
  // A missing file is reported as not-found, which lets a caller tell absence apart from a bad
  // manifest.
  EXPECT_TRUE(missing.error().notFound());
}

}  // namespace
}  // namespace vorna::vra
