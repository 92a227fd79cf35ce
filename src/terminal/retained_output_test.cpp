#include "terminal/retained_output.h"

#include <gtest/gtest.h>

namespace vorna::terminal {
namespace {

TEST(RetainedOutput, OffsetsStayAbsoluteWhenTheBufferIsTrimmed) {
  RetainedOutput out(16, 8);
  EXPECT_EQ(out.append("0123456789"), 0u);
  EXPECT_EQ(out.end(), 10);
  // Past the limit: cut to the last 8 bytes, offsets unchanged.
  EXPECT_EQ(out.append("abcdefg"), 9u);
  EXPECT_EQ(out.start(), 9);
  EXPECT_EQ(out.end(), 17);
  auto s = out.read(12);
  EXPECT_EQ(s.data, "cdefg");
  EXPECT_EQ(s.from, 12);
  EXPECT_EQ(s.next, 17);
  EXPECT_FALSE(s.gap);
  EXPECT_EQ(out.from(15), "fg");
}

TEST(RetainedOutput, StaleNegativeAndFutureOffsets) {
  RetainedOutput out(16, 8);
  out.append("0123456789abcdefg");  // start 9
  struct Case {
    int64_t offset;
    std::string data;
    int64_t next;
    bool gap;
  };
  const Case cases[] = {
      {0, "9abcdefg", 17, true},
      {-5, "9abcdefg", 17, true},
      {INT64_MIN, "9abcdefg", 17, true},
      {8, "9abcdefg", 17, true},
      {9, "9abcdefg", 17, false},
      {17, "", 17, false},
      {1000, "", 17, false},
      {INT64_MAX, "", 17, false},
  };
  for (const auto& c : cases) {
    auto s = out.read(c.offset);
    EXPECT_EQ(s.data, c.data) << c.offset;
    EXPECT_EQ(s.next, c.next) << c.offset;
    EXPECT_EQ(s.gap, c.gap) << c.offset;
  }
  EXPECT_EQ(out.from(-3), "9abcdefg");
  EXPECT_EQ(out.from(99), "");
}

TEST(RetainedOutput, SlicesNeverEndInsideACharacter) {
  RetainedOutput out;
  out.append("ab\xe4\xb8");
  auto held = out.read(0);
  EXPECT_EQ(held.data, "ab");
  EXPECT_EQ(held.next, 2);
  EXPECT_EQ(out.read(2).data, "");
  EXPECT_EQ(out.read(2).next, 2);
  // Once the shell has ended everything is handed out.
  EXPECT_EQ(out.read(0, SIZE_MAX, true).data, "ab\xe4\xb8");
  out.append("\xad!");
  EXPECT_EQ(out.read(2).data, "中!");

  // A cap cuts before a character, never inside it, and never below one.
  RetainedOutput capped;
  capped.append("ab中cd");
  EXPECT_EQ(capped.read(0, 4).data, "ab");
  EXPECT_EQ(capped.read(2, 1).data, "中c");  // room for four bytes at least
  EXPECT_EQ(capped.read(0, 1).data, "ab");
  // Bytes that are no text still move the reader on.
  RetainedOutput junk;
  junk.append("\xf0\xf0\xf0\xf0\xf0\xf0");
  EXPECT_GE(junk.read(0, 4).data.size(), 1u);
}

TEST(RetainedOutput, AGapSkipsTheTailOfACutCharacter) {
  RetainedOutput out(8, 3);
  out.append("aaaaa\xe4\xb8\xad" "b");  // keeps B8 AD 'b'
  ASSERT_EQ(out.start(), 6);
  auto s = out.read(0);
  EXPECT_TRUE(s.gap);
  EXPECT_EQ(s.data, "b");
  EXPECT_EQ(s.from, 8);
  EXPECT_EQ(s.next, 9);
}

}  // namespace
}  // namespace vorna::terminal
