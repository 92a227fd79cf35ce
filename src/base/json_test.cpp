#include "base/json.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JSONDepth, ValuesUpToTheLimitParse) {
  auto j = parseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(j) << j.error().message();
  auto first = parseFirstJSON(nested(kMaxJSONDepth) + " trailing");
  ASSERT_TRUE(first);
}

TEST(JSONDepth, DeeperValuesAreRefusedWithoutRecursing) {
  // 100,000 levels once overflowed the stack while the value was copied.
  for (std::string text : {nested(kMaxJSONDepth + 1), nested(100000), "{\"password\":" + nested(100000) + "}",
                           std::string(100000, '[')}) {
    for (auto parse : {parseJSON, parseFirstJSON, parseStrictObject}) {
      auto j = parse(text);
      EXPECT_FALSE(j);
    }
  }
  auto j = parseJSON(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().message().find("nested deeper than 64 levels"), std::string::npos) << j.error().message();
}

TEST(JSONDepth, ObjectsCountLikeArrays) {
  std::string deep;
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
  EXPECT_TRUE(parseFirstJSON("{} x"));
}

}  // namespace
}  // namespace vorna
