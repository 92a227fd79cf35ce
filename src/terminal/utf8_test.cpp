#include "terminal/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::terminal {
namespace {

TEST(Utf8, DecodesStrictlyAndRecognisesCutOffCharacters) {
  struct Case {
    std::string s;
    Utf8Status status;
    char32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"a", Utf8Status::kOk, U'a', 1},
      {"\x7f", Utf8Status::kOk, 0x7f, 1},
      {"\xc3\xa9", Utf8Status::kOk, U'é', 2},
      {"\xe4\xb8\xad", Utf8Status::kOk, U'中', 3},
      {"\xf0\x9f\x98\x80", Utf8Status::kOk, 0x1F600, 4},
      {"\xc3", Utf8Status::kIncomplete, 0, 0},
      {"\xe4\xb8", Utf8Status::kIncomplete, 0, 0},
      {"\xf0\x9f\x98", Utf8Status::kIncomplete, 0, 0},
      {"\xe0\x80", Utf8Status::kInvalid, 0, 0},      // overlong
      {"\xed\xa0\x80", Utf8Status::kInvalid, 0, 0},  // surrogate
      {"\xf4\x90", Utf8Status::kInvalid, 0, 0},      // above U+10FFFF
      {"\x80", Utf8Status::kInvalid, 0, 0},
      {"\xc1\x81", Utf8Status::kInvalid, 0, 0},
      {"\xf5", Utf8Status::kInvalid, 0, 0},
      {"\xe4" "a", Utf8Status::kInvalid, 0, 0},
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    size_t len = 0;
    EXPECT_EQ(decodeUtf8(c.s, 0, r, len), c.status) << testing::PrintToString(c.s);
    if (c.status == Utf8Status::kOk) {
      EXPECT_EQ(r, c.rune) << testing::PrintToString(c.s);
      EXPECT_EQ(len, c.len) << testing::PrintToString(c.s);
    }
  }
}

TEST(Utf8, WholePrefixDropsOnlyACutOffCharacter) {
  struct Case {
    std::string s;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xe4", 1},
      {"a\xe4\xb8", 1},
      {"a\xe4\xb8\xad", 4},
      {"\xf0\x9f\x98", 0},
      {"\xf0\x9f\x98\x80", 4},
      {"\x80\x80\x80\x80", 4},
      {"a\xff", 2},
      {"a\xc3", 1},
      {"a\xe4" "b", 3},
      {"\xe0\x80", 2},  // not a correct beginning: nothing to wait for
  };
  for (const auto& c : cases) EXPECT_EQ(utf8WholePrefix(c.s), c.want) << testing::PrintToString(c.s);
}

}  // namespace
}  // namespace vorna::terminal
