/*
 * Tests the fnOS file readers one concern at a time: the bounded read, scalar and manifest
 * parsing, lenient JSON decoding, the typed value readers, UI entry selection, the wizard port,
 * translations and name resolution, icon containment and error sanitising. Tests that need files
 * build them in their own TempDir through put(), so no test sees another's files.
 */
#include "fnos/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::fnos {
namespace {

// Creates the parent directories first, so nested paths such as "wizard/install" need no setup; a
// failed ASSERT here returns from put() only.
void put(const std::string& path, std::string_view text) {
  ASSERT_TRUE(mkdirAll(dirName(path)));
  ASSERT_TRUE(writeFile(path, text, 0644));
}

TEST(FnosFiles, BoundedReaderRefusesDirectoriesAndOversizedFiles) {
  TempDir d;
  // A file of exactly kFileLimit bytes is read whole while one byte more is refused, so the limit
  // is inclusive.
  put(d.file("exact"), std::string(kFileLimit, 'a'));
  put(d.file("over"), std::string(kFileLimit + 1, 'a'));
  EXPECT_EQ(readFnosFile(d.file("exact"))->size(), kFileLimit);
  EXPECT_EQ(readFnosFile(d.file("over")).error().message(), "configuration file is too large");
  // The temporary directory itself is passed, which gets the directory error rather than a size or
  // open error.
  EXPECT_EQ(readFnosFile(d.path()).error().message(), "configuration path is a directory");
  // A missing file keeps its errno, so notFound() holds on the error.
  EXPECT_TRUE(readFnosFile(d.file("missing")).error().notFound());
}

TEST(FnosFiles, ScalarsAndManifests) {
  const std::pair<const char*, const char*> cases[] = {
      {R"( "caf\u00e9 \x41\101" )", "café AA"}, {"'single'", "single"}, {R"("bad\q")", "bad\\q"},
      {"  plain  ", "plain"},                   {R"("")", ""},          {"\"a\"b\"", "a\"b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFnosScalar(in), want) << in;
  // The comment line, the line without "=" and the line with an empty key are dropped, leaving
  // three keys; the repeated key keeps its later value, v=2.
  auto m = parseFnosManifest("# c\nno equals\n=x\nname = \"a\\u4e2d\"\nname2='q'\nv=1\nv=2\n");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["name"], "a中");
  EXPECT_EQ(m["name2"], "q");
  EXPECT_EQ(m["v"], "2");
}

TEST(FnosFiles, UIConfigDecoding) {
  // Trailing commas inside the array, the nested object and the root are all removed, so the
  // re-dump is strict JSON.
  EXPECT_EQ(decodeFnosJSONObject(R"({"a":[1,2,],"b":{"c":1,},})")->dump(), R"({"a":[1,2],"b":{"c":1}})");
  // A ",}" inside a string value is left alone.
  EXPECT_EQ((*decodeFnosJSONObject(R"({"s":",}","t":1,})"))["s"], ",}");
  EXPECT_EQ(stripFnosJSONTrailingCommas("[1,\n  ]"), "[1\n  ]");
  // A comma not followed by a closing bracket stays.
  EXPECT_EQ(stripFnosJSONTrailingCommas("[1,  "), "[1,  ");
  // Comments are not tolerated, unlike trailing commas.
  EXPECT_FALSE(decodeFnosJSONObject("{/* c */ \"a\":1}"));
  // A null root gets its own message; an array root also fails, and text after the first value is
  // ignored.
  EXPECT_EQ(decodeFnosJSONObject("null").error().message(), "configuration root is not an object");
  EXPECT_FALSE(decodeFnosJSONObject("[1]"));
  EXPECT_TRUE(decodeFnosJSONObject(R"({"a":1} trailing garbage)"));
}

TEST(FnosFiles, ValueReaders) {
  Json o = Json::parse(R"({"s":" x ","n":8080.0,"f":1.5,"ns":" -12 ","bad":"1e3","b":"TRUE","z":0,"p":1})");
  EXPECT_EQ(jsonString(o, "s"), "x");
  // jsonString does not stringify numbers; jsonInt accepts the integral 8080.0, rejects 1.5, trims
  // " -12 " and rejects the exponent form "1e3".
  EXPECT_EQ(jsonString(o, "n"), "");
  EXPECT_EQ(jsonInt(o, "n"), 8080);
  EXPECT_EQ(jsonInt(o, "f"), 0);
  EXPECT_EQ(jsonInt(o, "ns"), -12);
  EXPECT_EQ(jsonInt(o, "bad"), 0);
  // firstJSONInt skips the zero at "z" and the missing key, returning p's 1.
  EXPECT_EQ(firstJSONInt(o, {"z", "missing", "p"}), 1);
  // A string "TRUE" reads as true regardless of case; " x " reads as false.
  EXPECT_TRUE(jsonBool(o, "b"));
  EXPECT_FALSE(jsonBool(o, "s"));
}

TEST(FnosFiles, EntriesSelectionAndTemplates) {
  // "c" is not an object and yields no entry; "${a} x" is not exactly a placeholder, so its
  // PortTemplate stays empty.
  Json c = Json::parse(R"({".url":{"b":{"title":"B","port":"${web_port}"},"a":{"noDisplay":true,"port":"${a} x"},"c":5}})");
  auto e = fnosConfigEntries(c);
  ASSERT_EQ(e.size(), 2u);
  // Entries come back ordered by key: "a" before "b".
  EXPECT_EQ(e[0].Key, "a");
  EXPECT_EQ(e[0].PortTemplate, "");
  EXPECT_EQ(e[1].PortTemplate, "web_port");
  // With no launch name, "a" is skipped as not displayable, so "b" is chosen; an unknown name
  // falls back the same way.
  EXPECT_EQ(selectFnosConfigEntry(e, "")->Key, "b");
  EXPECT_EQ(selectFnosConfigEntry(e, "a")->Key, "a");
  EXPECT_EQ(selectFnosConfigEntry(e, "nope")->Key, "b");
  e[1].NoDisplay = true;
  // With every entry hidden the first entry, "a", is returned.
  EXPECT_EQ(selectFnosConfigEntry(e, "")->Key, "a");
}

TEST(FnosFiles, WizardPort) {
  TempDir d;
  // Fields are found both inside a group's "items" list and at the top level, and the field name "
  // web_port " is trimmed before matching.
  put(d.file("wizard/install"),
      R"([{"items":[{"field":"other","initValue":1},{"field":" web_port ","initValue":"8096"}]},
          {"field":"zero","initValue":0},{"field":"big","initValue":70000}])");
  // The string initValue "8096" parses; zero, the out-of-range 70000 and a path-like name all give
  // 0.
  EXPECT_EQ(resolveFnosWizardPort(d.path(), "web_port"), 8096);
  EXPECT_EQ(resolveFnosWizardPort(d.path(), "zero"), 0);
  EXPECT_EQ(resolveFnosWizardPort(d.path(), "big"), 0);
  EXPECT_EQ(resolveFnosWizardPort(d.path(), "../x"), 0);
}

TEST(FnosFiles, TranslationsAndNames) {
  TempDir d;
  // The section "[App]" and key "APP_Name" are in mixed case; "nested" refers to another key
  // through a placeholder.
  put(d.file("app/i18n/zh-CN.ini"), "[App]\nAPP_Name = 中文名\nnested = ${app.appname}!\n");
  put(d.file("app/i18n/en-US.ini"), "[app]\napp_name = English\n");
  // The hidden file is skipped, which leaves two dictionaries.
  put(d.file("app/i18n/.hidden"), "[app]\napp_name = Hidden\n");
  auto dicts = loadFnosI18n(d.file("app"));
  ASSERT_EQ(dicts.size(), 2u);
  // Dictionaries are ordered by file name, and language holds the file name with its extension.
  EXPECT_EQ(dicts[0].language, "en-US.ini");
  std::vector<std::string> none = {"", "", ""};
  // With no locale set the zh-CN value is returned; "app-name" still matches "app_name".
  EXPECT_EQ(resolveFnosLocalizedText("${app.app-name}", dicts, none), "中文名");
  // LANG=en_US.UTF-8 selects the en-US dictionary, and the upper-case key still matches.
  EXPECT_EQ(resolveFnosLocalizedText("${App.App_Name}", dicts, {"", "", "en_US.UTF-8"}), "English");
  // A value's own placeholder is resolved in turn, giving "中文名!".
  EXPECT_EQ(resolveFnosLocalizedText("${app.nested}", dicts, none), "中文名!");
  // An unresolvable placeholder becomes empty, not the raw text.
  EXPECT_EQ(resolveFnosLocalizedText("${missing}", dicts, none), "");
  Manifest m{{"display_name", "${missing}"}};
  // The manifest name resolves empty and the config has no entries, so the directory name is used.
  EXPECT_EQ(resolveFnosAppName(m, Json::object(), dicts, "dir", std::nullopt, none), "dir");
  Json c = Json::parse(R"({".url":{"x":{"title":"${app.app_name}"}}})");
  // With no selected entry, the title of an entry in the config still supplies the name.
  EXPECT_EQ(resolveFnosAppName(m, c, dicts, "dir", std::nullopt, none), "中文名");
  EXPECT_EQ(normalizeFnosLanguage("zh_CN.UTF-8"), "zh-cn");
  auto only = std::vector<I18nDictionary>{{"fr.ini", {{"a.b", "fr"}}}};
  // A single dictionary in a language outside the candidates still answers.
  EXPECT_EQ(lookupFnosI18n(only, "a.b", none), "fr");
}

TEST(FnosFiles, IconsStayInsideTheApplication) {
  TempDir d;
  std::string app = d.file("app"), outside = d.file("outside");
  put(outside + "/icon.png", "x");
  put(outside + "/ui/images/icon_256.png", "x");
  ASSERT_TRUE(mkdirAll(app));
  // target links to a folder elsewhere: its own icons count, a link out of both does not.
  ASSERT_EQ(::symlink(outside.c_str(), (app + "/target").c_str()), 0);
  // The target is a link to "outside", and its icon counts; the result is the resolved path, not
  // one through the link.
  auto icon = findFnosIcon(app, app + "/target", Json::object(), "");
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, outside + "/icon.png");
  TempDir e;
  put(e.file("app/target/ui/images/icon_128.png"), "x");
  // Here target/icon.png is a link to a directory and app/ICON.PNG links to a file outside both
  // roots; neither may be chosen.
  ASSERT_EQ(::symlink(outside.c_str(), e.file("app/target/icon.png").c_str()), 0);  // a directory elsewhere
  put(e.file("elsewhere.png"), "x");
  ASSERT_EQ(::symlink(e.file("elsewhere.png").c_str(), e.file("app/ICON.PNG").c_str()), 0);
  // The entry icon template with {0} finds the 128 size under target/ui.
  EXPECT_EQ(findFnosIcon(e.file("app"), e.file("app/target"), Json::object(), "images/icon_{0}.png"),
            e.file("app/target/ui/images/icon_128.png"));
  // Without the template only the two rejected candidates remain, so no icon is found.
  EXPECT_FALSE(findFnosIcon(e.file("app"), e.file("app/target"), Json::object(), ""));
}

TEST(FnosFiles, Containment) {
  // Both paths are cleaned first, so "c/../d" stays inside while "../c" leaves; "/a/bc" is outside
  // despite sharing the prefix.
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/b", "/a/b/c/../d"));
  EXPECT_FALSE(pathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(pathWithin("/a/b", "/a/b/../c"));
  // ENOENT and EACCES map to fixed phrases; any other error hides its message, host path included.
  EXPECT_EQ(fnosSafeError(Error("x", {}, ENOENT)), "not found");
  EXPECT_EQ(fnosSafeError(Error("x", {}, EACCES)), "permission denied");
  EXPECT_EQ(fnosSafeError(Error("/secret/path broke")), "application configuration error");
}

}  // namespace
}  // namespace vorna::fnos
