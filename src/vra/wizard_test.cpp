/*
 * Tests the wizard-form functions through their public API. Small helpers build form JSON, and
 * formError turns a ParseWizardForm result into an empty string on success or the error message,
 * so each case is a pair of input and expected message. ValidateWizardManifest is checked against
 * manifests built from one fixed template and an in-memory file reader. The combined view, the
 * field lists and the JSON round trip are checked on one parsed install form and one config form.
 * ReadWizardForm is checked against real files in a temporary directory.
 */
#include "vra/wizard.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_dir.h"
#include "vra/manifest.h"

namespace vorna::vra {
namespace {

// Builds one item object. A nonempty field also gets label "L", so the label rule passes unless a
// case overrides it. Entries of extra are copied last and replace any key set before them; for
// example, a 61-character "label" in extra replaces "L".
Json item(std::string type, std::string field, Json extra = Json::object()) {
  Json j = {{"type", type}};
  // An empty field leaves out both field and label, giving an item with only a type plus whatever
  // extra adds.
  if (!field.empty()) {
    j["field"] = field;
    j["label"] = "L";
  }
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = *it;
  return j;
}

// A vector, not a Json: a braced list of one element must stay a list.
Json form(const std::vector<Json>& items) {
  Json list = Json::array();
  for (const auto& i : items) list.push_back(i);
  // Every form built here has exactly one step with no stepTitle, so its errors start with "wizard
  // step 1 item N: ".
  return Json{{"steps", Json::array({Json{{"items", list}}})}};
}

std::string formError(const std::string& text) {
  auto r = ParseWizardForm(text);
  // Success maps to "", so expected messages in the tables use "" for a passing case.
  return r ? "" : r.error().message();
}

TEST(WizardForm, FileShape) {
  std::string one = form({item("text", "a")}).dump();
  // A bare top-level array of steps is accepted as well as the object with a "steps" key.
  std::string array = Json::array({Json{{"items", {item("text", "a")}}}}).dump();
  struct Case {
    std::string text;
    std::string error;  // prefix
  };
  // Expected errors are prefixes. For " ]" after a valid form, only the fixed start is checked,
  // because the rest is decoder text. A non-integer "min" such as 1.5 is rejected while decoding,
  // before any item rule runs.
  for (const auto& c : std::vector<Case>{
           {one, ""},
           {" \n\t\r" + array, ""},
           {one + " \n", ""},
           {"", "wizard form is empty"},
           {" \n ", "wizard form is empty"},
           {"null", "wizard form must be a JSON object or array"},
           {"{}", "wizard form must contain at least one step"},
           {R"({"steps":null})", "wizard form must contain at least one step"},
           {R"({"steps":[],"x":1})", "decode wizard form: json: unknown field \"x\""},
           {one + one, "wizard form contains trailing data"},
           {one + " ]", "decode wizard form trailing data: "},
           {R"({"steps":[{"items":[{"type":"text","field":"a","label":"A","bogus":1}]}]})",
            "decode wizard form: json: unknown field \"bogus\""},
           {R"({"steps":[{"items":[{"type":"number","field":"a","label":"A","min":1.5}]}]})",
            "decode wizard form: json: cannot unmarshal number 1.5 into field steps[0].items[0].min of type int"},
       }) {
    // hasPrefix with an empty prefix holds for any message, so this line alone cannot tell a
    // passing case from a failing one.
    EXPECT_TRUE(hasPrefix(formError(c.text), c.error)) << c.text << ": " << formError(c.text);
    // This exact check makes the passing cases really require success.
    if (c.error.empty()) {
      EXPECT_EQ(formError(c.text), "");
    }
  }
}

TEST(WizardForm, SizeLimitIsInBytesBeforeDecoding) {
  std::string body = form({item("text", "a")}).dump();
  // Pads a valid form with spaces to exactly kMaxWizardFormBytes. A body of, say, 60 bytes gets
  // 1048516 spaces.
  std::string exact = body + std::string(kMaxWizardFormBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(formError(exact), "");
  // One more space, which is only whitespace, is rejected. This shows the limit counts raw bytes
  // before decoding.
  EXPECT_EQ(formError(exact + " "), "wizard form is larger than 1048576 bytes");
}

TEST(WizardForm, StepAndItemCounts) {
  Json steps = Json::array();
  // Seventeen steps with one uniquely named item each exceed the 16-step limit.
  for (int i = 0; i < 17; i++) steps.push_back(Json{{"items", {item("text", "f" + std::to_string(i))}}});
  EXPECT_EQ(formError(Json{{"steps", steps}}.dump()), "wizard form contains more than 16 steps");
  // Field names run from f<from> to f<from+n-1>, so names stay unique across steps and the
  // duplicate-field rule never fires. Switch items need no options.
  auto stepOf = [](int from, int n) {
    Json items = Json::array();
    for (int i = 0; i < n; i++) items.push_back(item("switch", "f" + std::to_string(from + i)));
    return Json{{"items", items}};
  };
  // 32 + 32 = 64 items in total is the largest form that passes.
  EXPECT_EQ(formError(Json{{"steps", {stepOf(0, 32), stepOf(32, 32)}}}.dump()), "");
  // One more item in a third step breaks the 64-item total even though no step has more than 32.
  EXPECT_EQ(formError(Json{{"steps", {stepOf(0, 32), stepOf(32, 32), stepOf(64, 1)}}}.dump()),
            "wizard form contains more than 64 items");
  // 33 items in a single step break the per-step limit of 32. Step numbers in messages count from
  // 1.
  EXPECT_EQ(formError(Json{{"steps", {stepOf(0, 33)}}}.dump()), "wizard step 1 contains more than 32 items");
  EXPECT_EQ(formError(Json{{"steps", {Json{{"items", Json::array()}}}}}.dump()),
            "wizard step 1 must contain at least one item");
  // A 61-character title fails, so step titles may have at most 60 characters.
  EXPECT_EQ(formError(Json{{"steps", {Json{{"stepTitle", std::string(61, 't')}, {"items", {item("text", "a")}}}}}}.dump()),
            "wizard step 1 title is too long");
}

TEST(WizardForm, ItemRules) {
  std::vector<WizardOption> none;
  Json opts = Json::array({Json{{"label", "A"}, {"value", "a"}}, Json{{"label", "B"}, {"value", "b"}}});
  // v129 is 43 copies of a character that is 3 bytes in UTF-8: 129 bytes but only 43 characters.
  // Its rejection shows option values are limited to 128 bytes, while the "名字" case with len 2
  // shows len counts characters, not bytes.
  std::string v128(128, 'v'), v129;
  for (int i = 0; i < 43; i++) v129 += "值";
  struct Case {
    Json item;
    std::string error;  // after "wizard step 1 item 1: "; empty = passes
  };
  // A field of "a" plus 63 more characters (64 in all) passes and 65 fails, matching the pattern
  // in the message. An integral float such as 8080.0 counts as an integer, but 1e300 fails the
  // integer check rather than a range check. Checkbox initValues may repeat an option, and element
  // positions in messages count from 1. Each case is an item that is valid apart from the one
  // property under test.
  std::vector<Case> cases = {
      {item("Text", "a"), "unknown type \"Text\""},
      {Json{{"type", "tips"}, {"text", "hello"}, {"initValue", nullptr}}, ""},
      {Json{{"type", "tips"}, {"text", "hello"}, {"initValue", ""}}, "tips item cannot declare an initValue"},
      {Json{{"type", "tips"}, {"text", "hello"}, {"field", "a"}}, "tips item cannot declare a field"},
      {Json{{"type", "tips"}}, "tips item requires a text value"},
      {Json{{"type", "tips"}, {"text", std::string(501, 't')}}, "tips text is too long"},
      {Json{{"type", "tips"}, {"text", "t"}, {"help", std::string(301, 'h')}}, "help is too long"},
      {Json{{"type", "text"}}, "type \"text\" requires a field name"},
      {item("text", "id"), "field \"id\" is reserved"},
      {item("text", "_a"), "field \"_a\" must match ^[a-z][a-z0-9_]{0,63}$"},
      {item("text", "Ab"), "field \"Ab\" must match ^[a-z][a-z0-9_]{0,63}$"},
      {item("text", "a" + std::string(63, 'b')), ""},
      {item("text", "a" + std::string(64, 'b')), "field \"a" + std::string(64, 'b') + "\" must match ^[a-z][a-z0-9_]{0,63}$"},
      {Json{{"type", "text"}, {"field", "a"}}, "field \"a\" requires a label"},
      {item("text", "a", {{"label", std::string(61, 'l')}}), "field \"a\" label is too long"},
      {item("text", "a", {{"message", std::string("a\0", 2)}}), "message contains an invalid character"},
      {item("text", "a", {{"placeholder", std::string(121, 'p')}}), "placeholder is too long"},
      {item("text", "a", {{"pattern", "^[0-9]+$"}}), ""},
      {item("text", "a", {{"pattern", "(a"}}), "field \"a\" pattern is invalid: missing ): (a"},
      {item("text", "a", {{"pattern", "(a)\\1"}}), "field \"a\" pattern is invalid: invalid escape sequence: \\1"},
      {item("number", "a", {{"pattern", "x"}}), "field \"a\" pattern is only valid for text and password"},
      {item("radio", "a"), "field \"a\" requires options"},
      {item("text", "a", {{"options", opts}}), "field \"a\" cannot declare options"},
      {item("select", "a", {{"options", {Json{{"value", ""}}}}}), "field \"a\" option 1 requires a value"},
      {item("select", "a", {{"options", {Json{{"value", v128}}}}}), ""},
      {item("select", "a", {{"options", {Json{{"value", v129}}}}}), "field \"a\" option 1 value is too long"},
      {item("select", "a", {{"options", {Json{{"value", "x"}}, Json{{"value", "x"}}}}}), "field \"a\" option value \"x\" is duplicated"},
      {item("select", "a", {{"options", {Json{{"value", "x"}, {"label", std::string(61, 'l')}}}}}), "field \"a\" option 1 label is too long"},
      {item("number", "a", {{"initValue", 8080.0}}), ""},
      {item("number", "a", {{"initValue", 8080.5}}), "field \"a\" initValue must be an integer"},
      {item("number", "a", {{"initValue", "8080"}}), "field \"a\" initValue must be a number"},
      {item("number", "a", {{"initValue", 1}, {"min", -1}}), "field \"a\" min is out of range"},
      {item("number", "a", {{"min", -1}}), ""},
      {item("number", "a", {{"initValue", 1}, {"max", 1000000001}}), "field \"a\" max is out of range"},
      {item("number", "a", {{"initValue", 5}, {"min", 6}, {"max", 5}}), "field \"a\" max is lower than min"},
      {item("number", "a", {{"initValue", 5}, {"min", 6}}), "field \"a\" initValue is out of range"},
      {item("number", "a", {{"initValue", 1e300}}), "field \"a\" initValue must be an integer"},
      {item("text", "a", {{"initValue", "x"}, {"len", 0}}), "field \"a\" len must be at least 1"},
      {item("text", "a", {{"len", 0}}), ""},
      {item("text", "a", {{"initValue", "名字"}, {"len", 2}}), ""},
      {item("text", "a", {{"initValue", "abc"}, {"len", 2}}), "field \"a\" initValue length does not match len"},
      {item("text", "a", {{"initValue", "ab"}, {"min", 3}}), "field \"a\" initValue is shorter than min"},
      {item("text", "a", {{"initValue", "abcd"}, {"max", 3}}), "field \"a\" initValue is longer than max"},
      {item("text", "a", {{"initValue", 1}}), "field \"a\" initValue must be a string"},
      {item("text", "a", {{"initValue", std::string("a\0", 2)}}), "field \"a\" initValue contains an invalid character"},
      {item("text", "a", {{"initValue", std::string(4097, 'x')}}), "field \"a\" initValue is too long"},
      {item("password", "a", {{"initValue", std::string(129, 'x')}}), "field \"a\" initValue is too long"},
      {item("password", "a", {{"initValue", std::string(128, 'x')}}), ""},
      {item("radio", "a", {{"options", opts}, {"initValue", "c"}}), "field \"a\" initValue \"c\" is not an option"},
      {item("checkbox", "a", {{"options", opts}, {"initValue", Json::array()}}), ""},
      {item("checkbox", "a", {{"options", opts}, {"initValue", {"a", "a"}}}), ""},
      {item("checkbox", "a", {{"options", opts}, {"initValue", {"a", 1}}}), "field \"a\" initValue element 2 must be a string"},
      {item("checkbox", "a", {{"options", opts}, {"initValue", {"z"}}}), "field \"a\" initValue element 1 is not an option"},
      {item("checkbox", "a", {{"options", opts}, {"initValue", "a"}}), "field \"a\" initValue must be an array"},
      {item("switch", "a", {{"initValue", "true"}}), "field \"a\" initValue must be a boolean"},
      {item("switch", "a", {{"initValue", false}}), ""},
  };
  // Each case is parsed alone in a one-step form, and the case index is printed on failure.
  for (size_t i = 0; i < cases.size(); i++) {
    std::string err = formError(form({cases[i].item}).dump());
    std::string want = cases[i].error.empty() ? "" : "wizard step 1 item 1: " + cases[i].error;
    EXPECT_EQ(err, want) << "case " << i << ": " << cases[i].item.dump();
  }
  // A duplicate field is reported at its second declaration, item 2, not at the first.
  EXPECT_EQ(formError(form({item("text", "a"), item("text", "a")}).dump()),
            "wizard step 1 item 2: field \"a\" is declared more than once");
}

// Builds a native-runtime manifest with the given wizard section. native.args is set only when
// args is nonempty. A manifest that fails to parse records a test failure and returns an empty
// Manifest, so the remaining cases still run.
Manifest manifestWith(Json wizard, std::vector<std::string> args = {}, std::string listen = "port") {
  Json j = {{"schema", 1}, {"id", "demo.app"}, {"version", "1.0.0"}, {"name", "Demo"}, {"description", "d"},
            {"runtime", "native"}, {"web", {{"listen", listen}}}, {"native", {{"executable", "bin/demo"}}},
            {"wizard", wizard}};
  if (!args.empty()) j["native"]["args"] = args;
  auto m = ParseManifest(j.dump());
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Manifest{};
}

TEST(WizardForm, ManifestBindings) {
  // install.json declares port as a number with a default, user as text and tags as a checkbox.
  // config.json declares extra and a text field also named port. big.json is one byte over the
  // size limit. bad.json is an empty steps array.
  std::map<std::string, std::string> files = {
      {"install.json", form({item("number", "port", {{"initValue", 8080}}), item("text", "user"),
                             item("checkbox", "tags", {{"options", {Json{{"value", "x"}}}}})})
                           .dump()},
      {"config.json", form({item("text", "extra"), item("text", "port")}).dump()},
      {"big.json", std::string(kMaxWizardFormBytes + 1, ' ')},
      {"bad.json", "[]"},
  };
  // Stands in for reading package files. A missing path returns a failure whose message reaches
  // the caller unchanged, as the missing.json case expects.
  WizardFileReader read = [&](const std::string& p) -> Result<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return fail("wizard file is missing: " + p);
    return it->second;
  };
  struct Case {
    Json wizard;
    std::vector<std::string> args;
    std::string error;
  };
  Json port = {{"preferredPort", "${field.port}"}};
  // Argument indices in messages count from 1. When an install form exists, args may reference
  // only its fields, so "extra" from config fails; with only a config form, "extra" is accepted.
  // Checkbox fields cannot be bound either in args or in env. preferredPort needs a number field,
  // and config's port is text. The too-large message differs from ParseWizardForm's own size
  // message. Parse errors are prefixed with the file name.
  for (const auto& c : std::vector<Case>{
           {{{"install", "install.json"}, {"bindings", port}}, {"--user=${field.user}"}, ""},
           {{{"install", "install.json"}, {"config", "config.json"}}, {"${field.extra}"},
            "native.args[1] references wizard field \"extra\", which is not declared in install.json"},
           {{{"config", "config.json"}}, {"${field.extra}"}, ""},
           {{{"install", "install.json"}}, {"a", "${field.tags}"},
            "native.args[2] binds wizard field \"tags\" of type \"checkbox\", which cannot be bound"},
           {{{"install", "install.json"}, {"bindings", {{"native", {{"env", {{"APP_TAGS", "${field.tags}"}}}}}}}}, {},
            "wizard.bindings.native.env binds wizard field \"tags\" of type \"checkbox\", which cannot be bound"},
           {{{"config", "config.json"}, {"bindings", port}}, {},
            "wizard.bindings.preferredPort must reference a number field, got \"text\""},
           {{{"install", "missing.json"}}, {}, "wizard file is missing: missing.json"},
           {{{"install", "big.json"}}, {}, "wizard file is too large: big.json"},
           {{{"install", "bad.json"}}, {}, "wizard file bad.json: wizard form must contain at least one step"},
       }) {
    Manifest m = manifestWith(c.wizard, c.args);
    auto st = ValidateWizardManifest(read, m);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.wizard.dump();
  }
}

TEST(WizardForm, FieldNamesInArguments) {
  // ${field.Bad} yields nothing, because uppercase does not fit the field-name rule. "port"
  // appears twice because repeats are kept.
  EXPECT_EQ(fieldNamesInArgument("--p=${field.port}:${field.Bad}${field.port}"),
            (std::vector<std::string>{"port", "port"}));
  EXPECT_TRUE(fieldNamesInArgument("x${field.port").empty());
  // A complete reference is returned even when an unterminated one follows it. An unterminated
  // reference alone, as the line above shows, yields nothing.
  EXPECT_EQ(fieldNamesInArgument("${field.a}${field.b"), (std::vector<std::string>{"a"}));
}

TEST(WizardForm, CombinedViewAndFieldLists) {
  auto config = ParseWizardForm(form({item("text", "a")}).dump());
  Json install = {{"steps",
                   {Json{{"stepTitle", "First"},
                         {"items", {Json{{"type", "tips"}, {"text", "hi"}}, item("text", "a"),
                                    item("text", "b", {{"required", true}})}}},
                    Json{{"stepTitle", "Second"}, {"items", {item("text", "c", {{"required", true}, {"initValue", "x"}})}}}}}};
  auto inst = ParseWizardForm(install.dump());
  ASSERT_TRUE(config && inst);
  // The config steps come first. Install steps follow with their titles, keeping only items whose
  // field is not already in config, so the tips item and "a" disappear from "First".
  auto view = WizardFormForView(WizardForm{*inst}, WizardForm{*config});
  ASSERT_TRUE(view);
  ASSERT_EQ(view->Steps.size(), 3u);
  EXPECT_EQ(view->Steps[0].items[0].field, "a");
  EXPECT_EQ(view->Steps[0].items.size(), 1u);
  EXPECT_EQ(view->Steps[1].stepTitle, "First");
  ASSERT_EQ(view->Steps[1].items.size(), 1u);
  EXPECT_EQ(view->Steps[1].items[0].field, "b");
  EXPECT_EQ(view->Steps[2].stepTitle, "Second");
  EXPECT_EQ(view->Steps[2].items[0].field, "c");
  EXPECT_FALSE(WizardFormForView(std::nullopt, std::nullopt));
  // With only a config form, the view is just the config's steps.
  EXPECT_EQ(WizardFormForView(std::nullopt, WizardForm{*config})->Steps.size(), 1u);

  std::vector<std::string> names;
  for (const auto& it : FieldsFromForm(view->Steps)) names.push_back(it.field);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // "b" is required and has no initValue. "c" is required but has the default "x", and "a" is not
  // required.
  EXPECT_EQ(RequiredWithoutDefault(view->Steps), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(RequiredWithoutDefault(*config).empty());
  EXPECT_EQ(itemByField(*inst).count("b"), 1u);
  // Serializing the view and parsing it back must give identical JSON, so wizardFormJSON emits
  // keys that ParseWizardForm accepts.
  auto round = ParseWizardForm(wizardFormJSON(*view).dump());
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(wizardFormJSON(WizardForm{*round}), wizardFormJSON(*view));
}

TEST(WizardForm, ReadInstalledForm) {
  TempDir dir;
  ASSERT_TRUE(dir.write("w.json", form({item("text", "a")}).dump()));
  ASSERT_TRUE(dir.write("bad.json", "{"));
  // An empty form path succeeds with no form.
  auto none = ReadWizardForm(dir.path(), "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto ok = ReadWizardForm(dir.path(), "w.json");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->Steps.size(), 1u);
  auto missing = ReadWizardForm(dir.path(), "x.json");
  ASSERT_FALSE(missing);
  // A missing file is reported with "read wizard form" and the path. Invalid JSON is reported with
  // "parse wizard form" and the path, followed by the parser's own message.
  EXPECT_TRUE(hasPrefix(missing.error().message(), "read wizard form x.json: "));
  auto bad = ReadWizardForm(dir.path(), "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(hasPrefix(bad.error().message(), "parse wizard form bad.json: decode wizard form: "));
}

}  // namespace
}  // namespace vorna::vra
