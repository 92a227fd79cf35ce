/*
 * Round-trip tests of the writer and resolver. They check the plain-tag table of both YAML
 * versions, that new strings read back as strings, that parsed documents keep their types and
 * write the same text twice, that pinned tags survive edits, and that alias and merge expansion
 * works and is refused on bad input and exceeded bounds.
 */
#include "base/yaml_writer.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Returns null when parsing fails or the document is empty; a failure is also recorded by the
// EXPECT.
std::unique_ptr<YAMLNode> parsedRoot(std::string_view text) {
  auto doc = parseYAML(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message()) << "\n" << text;
  if (!doc || (*doc)->children.empty()) return nullptr;
  return std::move((*doc)->children[0]);
}

// Linear scan of the even positions, matching on value text only. The first match wins.
const YAMLNode* valueOf(const YAMLNode& map, std::string_view key) {
  for (size_t i = 0; i + 1 < map.children.size(); i += 2)
    if (map.children[i]->value == key) return map.children[i + 1].get();
  return nullptr;
}

// Returns "" after recording the failure, so callers keep running.
std::string written(const YAMLNode& n) {
  auto out = writeYAML(n);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : "";
}

TEST(YAMLWriter, PlainTagsOfBothYAMLVersions) {
  struct Case {
    const char* text;
    std::string_view tag;
  } cases[] = {
      {"", kYAMLNullTag},        {"~", kYAMLNullTag},         {"null", kYAMLNullTag},     {"NULL", kYAMLNullTag},
      {"yes", kYAMLBoolTag},     {"On", kYAMLBoolTag},        {"n", kYAMLBoolTag},        {"FALSE", kYAMLBoolTag},
      {"8096", kYAMLIntTag},     {"-12", kYAMLIntTag},        {"0x1F", kYAMLIntTag},      {"0o17", kYAMLIntTag},
      {"017", kYAMLIntTag},      {"1_000", kYAMLIntTag},      {"22:22", kYAMLIntTag},     {"0089", kYAMLIntTag},
      {"1.5", kYAMLFloatTag},    {"1e3", kYAMLFloatTag},      {".inf", kYAMLFloatTag},    {"-.Inf", kYAMLFloatTag},
      {".NaN", kYAMLFloatTag},   {"1:20.5", kYAMLFloatTag},   {"1.", kYAMLFloatTag},      {"unless-stopped", kYAMLStrTag},
      {"8096:8096", kYAMLStrTag}, {"${PUID}", kYAMLStrTag},   {"nope", kYAMLStrTag},      {".", kYAMLStrTag},
      {"Yes please", kYAMLStrTag}, {"1.2.3", kYAMLStrTag},    {"0x", kYAMLStrTag},        {"乙", kYAMLStrTag},
  };
  // Notable rows: "0089" is int through the digits-only alternative. "8096:8096" is str because a
  // base-60 group has at most two digits. "1." is float. "Yes please" and "0x" are str, since
  // matching is on the whole text.
  for (const Case& c : cases) EXPECT_EQ(plainYAMLTag(c.text), c.tag) << c.text;
  EXPECT_EQ(plainYAMLTag("2001-12-14"), "tag:yaml.org,2002:timestamp");
  EXPECT_EQ(plainYAMLTag("<<"), "tag:yaml.org,2002:merge");
  EXPECT_EQ(plainYAMLTag("="), "tag:yaml.org,2002:value");
}

// Every new string reads back as the same string, whatever it looks like.
TEST(YAMLWriter, NewStringsReadBackAsStrings) {
  // The texts cover each implicit type of both versions, plus text that plain style cannot carry:
  // indicators, ": ", " #", leading or trailing spaces, line breaks, tabs and a control byte.
  const char* texts[] = {"no", "yes", "on", "off", "y", "N", "true", "False", "null", "~", "", "8096", "1000",
                         "0x1F", "0o17", "017", "1_000", "1:20", "22:22", ".inf", "-.Inf", ".NaN", "1e3", "1.5",
                         "2001-12-14", "2001-12-14 21:59:43.10 -5", "=", "<<", "${VORNA_PORT}", "a: b", "- x", "#c",
                         "x #c", " lead", "trail ", "multi\nline\n", "tab\there", "\"q\"", "'s'", "乙", "@x", "`x",
                         "%x", "!x", "&x", "*x", "|", "> x", "? x", "[a]", "{a}", "a,b", "-", "---", "...", "\\",
                         "a\x01b", "Etc/UTC", "unless-stopped", "/DATA/AppData"};
  for (const char* text : texts) {
    YAMLNode map;
    map.kind = YAMLKind::kMapping;
    map.children.push_back(yamlString("k"));
    map.children.push_back(yamlString(text));
    // The key use exercises the isKey path. For example "" as a str key must come back quoted, not
    // as null.
    map.children.push_back(yamlString(text));  // the same text as a key
    map.children.push_back(yamlString("v"));
    std::string out = written(map);
    auto back = parsedRoot(out);
    ASSERT_TRUE(back) << out;
    ASSERT_EQ(back->kind, YAMLKind::kMapping) << out;
    // Exactly four children shows that no key or value was split, dropped or merged.
    ASSERT_EQ(back->children.size(), 4u) << out;
    const YAMLNode& v = *back->children[1];
    EXPECT_EQ(v.value, text) << out;
    EXPECT_EQ(resolvedYAMLTag(v), kYAMLStrTag) << out;
    EXPECT_EQ(back->children[2]->value, text) << out;
    EXPECT_EQ(resolvedYAMLTag(*back->children[2]), kYAMLStrTag) << out;
  }
}

TEST(YAMLWriter, ParsedDocumentsKeepTheirTypes) {
  // The input mixes quoted non-strings ('3', "no"), plain booleans, an empty value, an explicit
  // !!str, a custom tag, a literal block, flow collections and non-ASCII text.
  const char* input =
      "version: '3'\n"
      "services:\n"
      "  web:\n"
      "    image: nginx:1.25\n"
      "    restart: \"no\"\n"
      "    privileged: false\n"
      "    yes_plain: yes\n"
      "    port: 8096\n"
      "    ratio: 1.5\n"
      "    nothing:\n"
      "    tilde: ~\n"
      "    forced: !!str 123\n"
      "    custom: !reset []\n"
      "    script: |\n"
      "      line one\n"
      "      line two\n"
      "    flow: {a: 1, b: [x, 'y', null]}\n"
      "    empty_map: {}\n"
      "    empty_list: []\n"
      "    title: 乙\n";
  auto root = parsedRoot(input);
  ASSERT_TRUE(root);
  // Written without pinning: quoted or block styles alone keep strings strings, such as "no"
  // staying double-quoted.
  std::string out = written(*root);
  auto back = parsedRoot(out);
  ASSERT_TRUE(back) << out;
  const YAMLNode* web = valueOf(*valueOf(*back, "services"), "web");
  ASSERT_TRUE(web) << out;
  struct Want {
    const char* key;
    const char* value;
    std::string_view tag;
  } wants[] = {
      {"image", "nginx:1.25", kYAMLStrTag}, {"restart", "no", kYAMLStrTag},   {"privileged", "false", kYAMLBoolTag},
      {"yes_plain", "yes", kYAMLBoolTag},   {"port", "8096", kYAMLIntTag},   {"ratio", "1.5", kYAMLFloatTag},
      {"tilde", "~", kYAMLNullTag},         {"forced", "123", kYAMLStrTag},  {"script", "line one\nline two\n", kYAMLStrTag},
      {"title", "乙", kYAMLStrTag},
  };
  for (const Want& w : wants) {
    const YAMLNode* v = valueOf(*web, w.key);
    ASSERT_TRUE(v) << w.key << "\n" << out;
    EXPECT_EQ(v->value, w.value) << w.key;
    EXPECT_EQ(resolvedYAMLTag(*v), w.tag) << w.key << "\n" << out;
  }
  ASSERT_TRUE(valueOf(*web, "nothing"));
  // An empty plain value reads as null.
  EXPECT_EQ(resolvedYAMLTag(*valueOf(*web, "nothing")), kYAMLNullTag) << out;
  EXPECT_EQ(valueOf(*web, "custom")->tag, "!reset") << out;
  EXPECT_EQ(valueOf(*web, "custom")->kind, YAMLKind::kSequence) << out;
  const YAMLNode* flow = valueOf(*web, "flow");
  ASSERT_TRUE(flow && flow->kind == YAMLKind::kMapping) << out;
  const YAMLNode* list = valueOf(*flow, "b");
  ASSERT_TRUE(list && list->children.size() == 3) << out;
  // 'y' keeps its single quotes in flow, so it stays a string.
  EXPECT_EQ(resolvedYAMLTag(*list->children[1]), kYAMLStrTag);
  EXPECT_EQ(resolvedYAMLTag(*list->children[2]), kYAMLNullTag);
  EXPECT_EQ(valueOf(*web, "empty_map")->kind, YAMLKind::kMapping);
  EXPECT_EQ(valueOf(*web, "empty_list")->kind, YAMLKind::kSequence);
  EXPECT_NE(out.find("乙"), std::string::npos) << "UTF-8 is written as is";
  // Writing the re-read tree gives the same text.
  EXPECT_EQ(written(*back), out);
}

// A pinned string keeps its type when its text changes to one that would
// read as a number, a boolean or null.
TEST(YAMLWriter, PinnedTagsSurviveEdits) {
  auto root = parsedRoot("environment:\n  - PUID\n  - ${PUID}\n  - ${FLAG}\n  - ${NOTHING}\nport: 8096\n");
  ASSERT_TRUE(root);
  pinYAMLTags(*root);
  auto& env = valueOf(*root, "environment")->children;
  // After pinning, each edit keeps the str tag. "1000" and "on" no longer read plain as str and
  // get double quotes, and "" is written quoted rather than as null.
  env[0]->value = "1000";
  env[1]->value = "1000";
  env[2]->value = "on";
  env[3]->value = "";
  std::string out = written(*root);
  EXPECT_NE(out.find("\"1000\""), std::string::npos) << out;
  auto back = parsedRoot(out);
  ASSERT_TRUE(back);
  for (const auto& e : valueOf(*back, "environment")->children) EXPECT_EQ(resolvedYAMLTag(*e), kYAMLStrTag) << out;
  // The unedited port keeps its int tag, so pinning changes no type.
  EXPECT_EQ(resolvedYAMLTag(*valueOf(*back, "port")), kYAMLIntTag) << out;
}

TEST(YAMLWriter, ExpandsAliasesAndMergeKeys) {
  auto doc = parseYAML(
      "base: &base {image: busybox, restart: always, privileged: true}\n"
      "list: &l [a, b]\n"
      "svc:\n"
      "  <<: [*base, {user: root, image: other}]\n"
      "  restart: 'no'\n"
      "  items: *l\n");
  ASSERT_TRUE(doc);
  // 1000 nodes is far more than this document expands to.
  auto x = expandYAML(*(*doc)->children[0], 1000);
  ASSERT_TRUE(x) << x.error().message();
  const YAMLNode* svc = valueOf(**x, "svc");
  ASSERT_TRUE(svc);
  EXPECT_EQ(valueOf(*svc, "restart")->value, "no");       // own key wins
  EXPECT_EQ(valueOf(*svc, "image")->value, "busybox");    // first merged map wins
  EXPECT_EQ(valueOf(*svc, "privileged")->value, "true");  // merged keys are visible
  EXPECT_EQ(valueOf(*svc, "user")->value, "root");
  EXPECT_EQ(valueOf(*svc, "<<"), nullptr);
  EXPECT_EQ(valueOf(*svc, "items")->children.size(), 2u);
  std::string out = written(**x);
  // No & or * in the output shows that anchors and aliases are gone.
  EXPECT_EQ(out.find('&'), std::string::npos) << out;
  EXPECT_EQ(out.find('*'), std::string::npos) << out;
}

TEST(YAMLWriter, ExpansionRefusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"undefined alias", "a: *nope\n", "yaml: alias *nope is undefined"},
      {"alias inside its own anchor", "a: &x [1, *x]\n", "yaml: alias *x is undefined"},
      {"scalar merge", "a: &s x\nb:\n  <<: *s\n", "yaml: merge key value must be a mapping or a list of mappings"},
      {"list of scalars merge", "b:\n  <<: [x]\n", "yaml: merge key value must be a mapping or a list of mappings"},
      {"repeated key", "a: 1\nb: 2\na: 3\n", "yaml: mapping repeats the key \"a\""},
      {"alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n",
       "yaml: document expands to more than 5000 nodes"},
  };
  for (const Case& c : cases) {
    auto doc = parseYAML(c.text);
    ASSERT_TRUE(doc) << c.name;
    // The alias bomb fails at 5000 nodes. a is 11 nodes, b about 111 and c about 1111, counting
    // anchor copies as well, so d's ten copies of c pass the bound partway.
    auto x = expandYAML(*(*doc)->children[0], 5000);
    ASSERT_FALSE(x) << c.name;
    EXPECT_EQ(x.error().message(), c.error) << c.name;
  }
  // b's value nests a copy of a five levels deep. That puts the scalar x at depth 11, which passes
  // at 16 and fails at 10.
  auto deep = parseYAML("a: &a [[[[[x]]]]]\nb: [[[[[*a]]]]]\n");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(expandYAML(*(*deep)->children[0], 1000, 16));
  auto tooDeep = expandYAML(*(*deep)->children[0], 1000, 10);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "yaml: document nested too deeply");
}

// A value the emitter cannot write plain where it stands keeps its type
// through an explicit tag, and writing it again changes nothing.
TEST(YAMLWriter, QuotedNonStringsKeepTheirTag) {
  // Inside [ ], "60:01" and the others contain ':' and must be quoted, so they take explicit tags.
  // The block value b: 60:01 stays plain because it has no ": ".
  auto root = parsedRoot("a: [60:01, 2001-12-14 21:59:43, 1:20.5, x]\nb: 60:01\n");
  ASSERT_TRUE(root);
  pinYAMLTags(*root);
  std::string out = written(*root);
  EXPECT_EQ(out, "a: [!!int '60:01', !!timestamp '2001-12-14 21:59:43', !!float '1:20.5', x]\nb: 60:01\n");
  auto back = parsedRoot(out);
  ASSERT_TRUE(back);
  const YAMLNode* a = valueOf(*back, "a");
  ASSERT_TRUE(a && a->children.size() == 4);
  EXPECT_EQ(resolvedYAMLTag(*a->children[0]), kYAMLIntTag);
  EXPECT_EQ(a->children[0]->value, "60:01");
  EXPECT_EQ(resolvedYAMLTag(*a->children[2]), kYAMLFloatTag);
  EXPECT_EQ(written(*back), out);
}

// One long scalar aliased many times stays under the node bound but not
// under the byte bound.
TEST(YAMLWriter, ExpansionBytesAreBounded) {
  // A 10,000-byte scalar aliased 101 times copies about 1,030,000 bytes over about 105 nodes. That
  // passes the node bound of 1000 and the 2,000,000 byte bound, but not 500,000.
  std::string text = "a: &s " + std::string(10'000, 'x') + "\nb: [";
  for (int i = 0; i < 100; i++) text += "*s, ";
  text += "*s]\n";
  auto doc = parseYAML(text);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(expandYAML(*(*doc)->children[0], 1000, 16, 2'000'000));
  auto big = expandYAML(*(*doc)->children[0], 1000, 16, 500'000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "yaml: document expands to more than 500000 bytes");
}

}  // namespace
}  // namespace vorna
