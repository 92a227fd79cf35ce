/*
 * Tests the depth bound, the parser's error text, number-literal keeping and the int64 reader.
 * Each test builds its own input, and nested() supplies the deep arrays the depth tests need.
 */
#include "base/json.h"
#include "base/json_literals.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Gives depth openers followed by as many closers, so nested(3) is "[[[]]]", a value exactly depth
// levels deep.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JSONDepth, ValuesUpToTheLimitParse) {
  auto j = parseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(j) << j.error().message();
  // parseFirstJSON ignores the text after the value, so only the bound decides whether this
  // parses.
  auto first = parseFirstJSON(nested(kMaxJSONDepth) + " trailing");
  ASSERT_TRUE(first);
}

TEST(JSONDepth, DeeperValuesAreRefusedWithoutRecursing) {
  // 100,000 levels once overflowed the stack while the value was copied.
  for (std::string text : {nested(kMaxJSONDepth + 1), nested(100000), "{\"password\":" + nested(100000) + "}",
                           std::string(100000, '[')}) {
    // Every text must fail in all three parsers, including the 100,000 openers with no closers.
    for (auto parse : {parseJSON, parseFirstJSON, parseStrictObject}) {
      auto j = parse(text);
      EXPECT_FALSE(j);
    }
  }
  auto j = parseJSON(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(j);
  // The message carries the bound itself, which is 64 here because kMaxJSONDepth is 64.
  EXPECT_NE(j.error().message().find("nested deeper than 64 levels"), std::string::npos) << j.error().message();
}

TEST(JSONDepth, ObjectsCountLikeArrays) {
  std::string deep;
  // The loop runs kMaxJSONDepth + 1 times, so the object chain is 65 levels deep, one past the
  // bound.
  for (size_t i = 0; i <= kMaxJSONDepth; i++) deep += "{\"a\":";
  deep += "1";
  for (size_t i = 0; i <= kMaxJSONDepth; i++) deep += "}";
  EXPECT_FALSE(parseJSON(deep));
  EXPECT_TRUE(parseJSON(R"({"a":[{"b":[1,2,{"c":null}]}]})"));
}

TEST(JSONParse, SyntaxErrorsKeepTheParserMessage) {
  auto j = parseJSON("{\"a\":");
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().message().find("invalid JSON: [json.exception.parse_error"), std::string::npos)
      << j.error().message();
  EXPECT_FALSE(parseJSON("{} x"));
  // The exact parse refuses this text and the first-value parse accepts it.
  EXPECT_TRUE(parseFirstJSON("{} x"));
}


TEST(JSONLiterals, NonIntegersKeepTheirText) {
  auto j = parseJSONKeepingNumberLiterals(R"({"a": 1e3, "b": [1.50, -0.0, 2E-2], "c": 7, "d": "1e3"})");
  ASSERT_TRUE(j) << j.error().message();
  auto literal = [](const Json& v) {
    // A kept literal is read back as the bytes of its binary node, and any other node type shows
    // as "<not kept>".
    return v.is_binary() ? std::string(v.get_binary().begin(), v.get_binary().end()) : std::string("<not kept>");
  };
  EXPECT_EQ(literal((*j)["a"]), "1e3");
  EXPECT_EQ(literal((*j)["b"][0]), "1.50");
  EXPECT_EQ(literal((*j)["b"][1]), "-0.0");
  EXPECT_EQ(literal((*j)["b"][2]), "2E-2");
  EXPECT_TRUE((*j)["c"].is_number_integer());
  EXPECT_TRUE((*j)["d"].is_string());
  // The ordinary parse is unchanged, and the depth bound holds for both.
  EXPECT_TRUE((*parseJSON("1e3")).is_number_float());
  EXPECT_FALSE(parseJSONKeepingNumberLiterals(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(parseJSONKeepingNumberLiterals("1e3 x"));
  // A kept literal is not an integer for the member readers.
  int64_t n = 0;
  EXPECT_FALSE(readInt64(*j, "a", n));
}

TEST(JSONReaders, Int64RefusesUnsignedValuesBeyondItsRange) {
  int64_t n = 0;
  EXPECT_TRUE(readInt64(Json::parse(R"({"n": 9223372036854775807})"), "n", n));
  EXPECT_EQ(n, INT64_MAX);
  // 9223372036854775808 is one past INT64_MAX, so the parser holds it as an unsigned number, which
  // the reader refuses.
  auto st = readInt64(Json::parse(R"({"n": 9223372036854775808})"), "n", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into Go struct field .n of type int64");
  // The failed read leaves n at the value the first read stored.
  EXPECT_EQ(n, INT64_MAX);
}

}  // namespace
}  // namespace vorna
