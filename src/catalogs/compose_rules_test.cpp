/*
 * Tests the Compose rules one at a time, with literal inputs: lexical path cleaning,
 * data-directory, named-volume and short-volume parsing, port bounds, the variable scanner and its
 * runtime pass, scalar rewriting with lazily built paths, and the bounded reader. Each case checks
 * an exact output or an exact error message, so a changed message text or a moved rule edge fails
 * here. The tests share no state.
 */
#include "catalogs/compose_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "base/yaml_writer.h"

namespace vorna::catalogs::compose {
namespace {

TEST(CatalogComposeRules, PathsAndSources) {
  struct Clean {
    const char* in;
    const char* out;
  } cleans[] = {{"", "."},        {".", "."},         {"./a//b/", "a/b"}, {"a/../..", ".."}, {"a/../../b", "../b"},
                {"/../x", "/x"},  {"..x/y", "..x/y"}, {"a/./b/..", "a"}};
  // Empty text cleans to "."; a leading ".." survives in a relative path but is dropped at the
  // root ("/../x" gives "/x"), and "..x" is a plain name, not a climb.
  for (const Clean& c : cleans) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;

  struct Source {
    const char* source;
    // Without cleaning any ".." is refused, so "a/../b" passes only when cleaned. Both modes
    // refuse a path ending above the data directory, a textual "..", a short "$" reference, a
    // missing "/" and a fallback.
    bool strict, cleaned;  // dataDirSource without and with cleaning
  } sources[] = {
      {"${VORNA_DATA_DIR}", true, true},
      {"${VORNA_DATA_DIR}/a/b", true, true},
      {"${VORNA_DATA_DIR}/a/../b", false, true},
      {"${VORNA_DATA_DIR}/..", false, false},
      {"${VORNA_DATA_DIR}/a/../..", false, false},
      {"${VORNA_DATA_DIR}/${VORNA_BASE_PATH}..", false, false},
      {"${VORNA_DATA_DIR}/$VORNA_APP_ID", false, false},
      {"${VORNA_DATA_DIR}x", false, false},
      {"$VORNA_DATA_DIR", false, false},
      {"${VORNA_DATA_DIR:-/}", false, false},
  };
  for (const Source& s : sources) {
    EXPECT_EQ(dataDirSource(s.source, false), s.strict) << s.source;
    EXPECT_EQ(dataDirSource(s.source, true), s.cleaned) << s.source;
  }
  // "0" passes, so a name may start with a digit, but not with ".", "-" or "_".
  for (const char* name : {"data", "a.b-c_d", "0"}) EXPECT_TRUE(namedVolume(name)) << name;
  for (const char* name : {"", ".a", "-a", "_a", "a/b", "a:b", "${X}", "a b", "C:\\x"}) EXPECT_FALSE(namedVolume(name)) << name;

  // The drive letter keeps its colon, so "C:\data:/d:ro" splits into source "C:\data", target "/d"
  // and the mode.
  VolumeParts drive = shortVolumeParts("C:\\data:/d:ro");
  EXPECT_EQ(drive.source, "C:\\data");
  EXPECT_EQ(drive.target, "/d");
  // One piece is an anonymous volume: source and target stay empty.
  EXPECT_EQ(shortVolumeParts("/anonymous").pieces, 1u);
  EXPECT_EQ(shortVolumeParts("ab:/b").source, "ab");
  // One letter reads as a drive, so that C:/x is never taken for a volume.
  EXPECT_EQ(shortVolumeParts("a:/b").source, "a:/b");
}

TEST(CatalogComposeRules, Ports) {
  // "00080" passes but "065535" fails like "123456" even though its value fits, so the text length
  // is bounded as well as the value.
  for (const char* ok : {"1", "80", "65535", "00080"}) EXPECT_TRUE(portNumber(ok)) << ok;
  for (const char* bad : {"", "0", "65536", "065535", "+80", "-1", "8 0", "123456", "8e1"}) EXPECT_FALSE(portNumber(bad)) << bad;
}

// The scanner hands each reference over once, copies everything else, and
// reports its two failures through the caller's texts.
TEST(CatalogComposeRules, VariableScan) {
  std::string seen;
  // Records text|name|fallback for each reference ("-" when there is none) and replaces it with
  // "<name>", so both the output and the call order can be checked.
  auto collect = [&](const VariableReference& ref) -> Result<std::string> {
    seen += std::string(ref.text) + "|" + ref.expr.name + "|" + (ref.expr.hasFallback ? ref.expr.fallback : "-") + ";";
    return std::string("<") + ref.expr.name + ">";
  };
  // Gets null for an unterminated "${" and the expression error otherwise, which gives the "open"
  // and "ctx: ..." messages below.
  auto failure = [](const Error* e) { return e ? e->wrap("ctx") : Error("open"); };
  // "$$" is copied, and "$ ", "$-" and the trailing "5$" are copied as lone dollars. "$1a" still
  // reaches the handler as a short reference, while "${1A}" is refused below.
  auto out = replaceVariables("a $$ ${B} $c1 ${D:-x y} ${E-} $ $- 5$ $1a", failure, collect);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a $$ <B> <c1> <D> <E> $ $- 5$ <1a>");
  EXPECT_EQ(seen, "${B}|B|-;$c1|c1|-;${D:-x y}|D|x y;${E-}|E|;$1a|1a|-;");

  struct Bad {
    const char* text;
    const char* error;
  } bads[] = {{"${A", "open"},
              {"${}", "ctx: Compose variable name is empty"},
              {"${:-x}", "ctx: Compose variable name is empty"},
              {"${-x}", "ctx: Compose variable name is empty"},
              {"${1A}", "ctx: unsupported Compose variable expression 1A"},
              {"${A:?e}", "ctx: unsupported Compose variable expression A:?e"},
              {"${A:+e}", "ctx: unsupported Compose variable expression A:+e"},
              {"${A B}", "ctx: unsupported Compose variable expression A B"}};
  for (const Bad& b : bads) {
    auto got = replaceVariables(b.text, failure, collect);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().message(), b.error) << b.text;
  }
}

TEST(CatalogComposeRules, RuntimeVariables) {
  NodePath path("compose");
  // PUID is fixed, so "$PUID" and "${PUID:-x}" both become 1000, while VORNA_ runtime names stay
  // as written, fallbacks included.
  FixedValues fixed = {{"PUID", "1000"}};
  struct Case {
    const char* text;
    const char* want;  // or the error
    bool ok;
  } cases[] = {
      {"${VORNA_PORT}:$VORNA_APP_ID", "${VORNA_PORT}:$VORNA_APP_ID", true},
      {"${VORNA_BASE_PATH:-/}", "${VORNA_BASE_PATH:-/}", true},
      {"$PUID/${PUID:-x}", "1000/1000", true},
      {"${X:-a}${Y-}", "a", true},
      {"${VORNA_BASE_PATH:-$HOME}", "compose uses a nested fallback for VORNA_BASE_PATH", false},
      {"${X:-${Y}}", "compose uses a nested fallback for X", false},
      {"${X}", "compose uses unknown Compose variable X", false},
      {"$X", "compose uses unknown Compose variable $X", false},
      {"${X", "compose contains an unterminated Compose variable", false},
      {"${X?}", "compose: unsupported Compose variable expression X?", false},
  };
  // An unknown name takes its fallback, even an empty one: "${X:-a}${Y-}" gives "a".
  for (const Case& c : cases) {
    auto got = sanitizeRuntimeVariables(c.text, path, fixed);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
}

// The path of a deep scalar is built only for the error, from its keys and
// list positions; keys are checked after the rewrite.
TEST(CatalogComposeRules, RewriteScalarsPaths) {
  // The mapping holds "k" and "${K}", which differ until the renaming rewrite turns "${K}" into
  // "k".
  auto doc = parseYAML("a:\n  b: [x, {c: \"${BAD}\"}]\n  \"k\": 1\n  ${K}: 2\n");
  ASSERT_TRUE(doc);
  // The first child of the parsed document is its root mapping.
  YAMLNode* top = (*doc)->children[0].get();
  auto failing = [](std::string_view text, const NodePath& path) -> Result<std::string> {
    if (text == "${BAD}") return fail(path.str());
    return std::string(text);
  };
  auto st = rewriteScalars(top, NodePath("compose"), failing, true);
  ASSERT_FALSE(st);
  // Keys are joined with "." and list positions are bracketed: a, then b, then item 1, then c.
  EXPECT_EQ(st.error().message(), "compose.a.b[1].c");

  auto renaming = [](std::string_view text, const NodePath&) -> Result<std::string> {
    return text == "${K}" ? std::string("k") : text == "${BAD}" ? std::string("ok") : std::string(text);
  };
  st = rewriteScalars(top, NodePath("compose"), renaming, true);
  ASSERT_FALSE(st);
  // The repeated key is reported at its mapping's path. With refuseRepeatedKeys false the same
  // rewrite succeeds.
  EXPECT_EQ(st.error().message(), "compose.a repeats the key \"k\"");
  EXPECT_TRUE(rewriteScalars(top, NodePath("compose"), renaming, false));
}

TEST(CatalogComposeRules, ReadingIsBounded) {
  // A 200,000-byte anchored scalar referenced 51 times expands to over 10,200,000 bytes, past
  // kMaxExpandedBytes (8,388,608), though the text itself is small.
  std::string text = "x-s: &s " + std::string(200'000, 'x') + "\nx-l: [";
  for (int i = 0; i < 50; i++) text += "*s, ";
  text += "*s]\nservices: {}\n";
  auto got = readComposeTree(text, "decode", "not a mapping");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode: yaml: document expands to more than 8388608 bytes");
  // A list root fails with the notMapping text alone, without the decode context.
  auto list = readComposeTree("- a\n", "decode", "not a mapping");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "not a mapping");
  // Aliases come out expanded: c gets its own copy of a's mapping, and the quoted "1" keeps its
  // string tag.
  auto ok = readComposeTree("a: &a {b: \"1\"}\nc: *a\n", "decode", "not a mapping");
  ASSERT_TRUE(ok) << ok.error().message();
  auto out = writeYAML(**ok);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a: {b: \"1\"}\nc: {b: \"1\"}\n");
}

}  // namespace
}  // namespace vorna::catalogs::compose
