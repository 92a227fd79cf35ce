/*
 * Table tests pin Base64 and hex round trips, the inputs the strict decoder refuses, and SHA-256
 * digests up to a million-byte input.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace vorna {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardAlphabet) {
  // The rows cover empty input, one and two padding characters, bytes that encode to '+' and '/',
  // and NUL bytes.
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
  // Each input breaks a rule: padding missing or cut short, a length not divisible by four, '='
  // inside a group, a blank, the URL alphabet, a trailing newline, or a leading '='.
  for (const char* bad : {"Zg", "Zg=", "Zm9v=", "Z=g=", "Zm 9", "-__-", "Zm9v\n", "=Zm9"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.data), c.hex) << c.data.size();
    auto raw = sha256(c.data);
    // The raw digest, once hex-encoded, must match sha256Hex.
    EXPECT_EQ(hexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.hex);
  }
}

}  // namespace
}  // namespace vorna
