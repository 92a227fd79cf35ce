#include "base/encoding.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardAlphabet) {
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.std);
    EXPECT_EQ(base64RawURLEncode(c.plain), c.url);
    auto back = base64Decode(c.std);
    ASSERT_TRUE(back) << c.std;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, DecodingRefusesWhatIsNotPaddedStandardBase64) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v=", "Z=g=", "Zm 9", "-__-", "Zm9v\n", "=Zm9"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace vorna
