/*
 * Checks parseIconJSON's limits. Nesting down to kIconJSONMaxDepth parses, while one level more
 * fails with a fixed message, and objects count toward depth like arrays. The input must be
 * exactly one complete value, and an optional leading byte order mark and surrounding whitespace
 * are allowed.
 */
#include "icons/icon_json.h"

#include <gtest/gtest.h>

namespace vorna::icons {
namespace {

// Builds depth opening brackets followed by depth closing ones; for example, depth 3 gives [[[]]].
std::string nestedArrays(size_t depth) {
  std::string s(depth, '[');
  s.append(depth, ']');
  return s;
}

TEST(ParseIconJSON, NestingLimit) {
  EXPECT_TRUE(parseIconJSON(nestedArrays(kIconJSONMaxDepth)));
  auto deeper = parseIconJSON(nestedArrays(kIconJSONMaxDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "invalid JSON: nested deeper than " + std::to_string(kIconJSONMaxDepth) + " levels");
  EXPECT_FALSE(parseIconJSON(nestedArrays(1'000'000)));
  // Objects count like arrays.
  std::string objects;
  for (size_t i = 0; i <= kIconJSONMaxDepth; i++) objects += "{\"a\":";
  objects += "1";
  objects.append(kIconJSONMaxDepth + 1, '}');
  EXPECT_FALSE(parseIconJSON(objects));
}

TEST(ParseIconJSON, OneValueWithOptionalByteOrderMark) {
  auto j = parseIconJSON("\xEF\xBB\xBF {\"a\":[1,2]} ");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"][1], 2);
  EXPECT_FALSE(parseIconJSON("{} {}"));
  EXPECT_FALSE(parseIconJSON("{\"a\":"));
  EXPECT_FALSE(parseIconJSON(""));
}

}  // namespace
}  // namespace vorna::icons
