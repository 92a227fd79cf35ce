/*
 * Checks how parseFirstJSONValue classifies what follows the first value and which first values it
 * refuses. It also checks that scanJSONValue stays bounded on deep input and stops at the right
 * offset.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(JSONValue, TrailingClasses) {
  struct Case {
    std::string text;
    JSONTrailing trailing;
    std::string error;  // part of trailingError
  };
  for (const auto& c : std::vector<Case>{
           {"{}", JSONTrailing::kNone, ""},
           {"  {\"a\":[1,\"]}\"]} \n\t ", JSONTrailing::kNone, ""},
           {"{}{}", JSONTrailing::kValue, ""},
           {"[1] \"s\"", JSONTrailing::kValue, ""},
           {"{} 12", JSONTrailing::kValue, ""},
           {"{} x", JSONTrailing::kData, "invalid character 'x' looking for beginning of value"},
           {"{} {", JSONTrailing::kData, "unexpected end of JSON input"},
           {"{} [1,]", JSONTrailing::kData, "invalid JSON"},
           {"\"a\" ]", JSONTrailing::kData, "invalid character ']'"},
       }) {
    auto r = parseFirstJSONValue(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->trailing, c.trailing) << c.text;
    EXPECT_NE(r->trailingError.find(c.error), std::string::npos) << c.text << ": " << r->trailingError;
  }
}

TEST(JSONValue, BadFirstValuesFail) {
  // "1.2.3" passes the scanner as one scalar run and is then refused by the parser.
  for (std::string text : {"", "  ", "{", "{\"a\":}", "[1,2", "x", "{]", "\"unterminated", "1.2.3"}) {
    EXPECT_FALSE(parseFirstJSONValue(text)) << text;
  }
}

TEST(JSONValue, ScannerIsBoundedAndIterative) {
  std::string deep(100000, '[');
  auto r = scanJSONValue(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nested deeper"), std::string::npos);
  EXPECT_FALSE(parseFirstJSONValue(deep + std::string(100000, ']')));
  std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(parseFirstJSONValue(ok));
}

TEST(JSONValue, ScanEndsAtTheValue) {
  // The escaped quote and the brace inside the key end nothing. The value runs from offset 1 to
  // the closing brace at 10, so the scan returns 11.
  EXPECT_EQ(*scanJSONValue(" {\"a\\\"}\":1} rest"), 11u);
  EXPECT_EQ(*scanJSONValue("true,"), 4u);
  EXPECT_EQ(*scanJSONValue("-1.5e3 x"), 6u);
}

}  // namespace
}  // namespace vorna
