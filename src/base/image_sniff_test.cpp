#include "base/image_sniff.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(ImageSniff, SignaturesAndTextForms) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"\xff\xd8\xff\xe0 jfif", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      // A WebP container whose first chunk no sniffer table knows.
      {"RIFF\x10\x00\x00\x00WEBPXYZW"s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, ""},
      // XML namespace names below are identifiers only: never fetched or resolved.
      {"\xef\xbb\xbf\n\n  <svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"<?xml version='1.0'?>\n<svg/>", "image/svg+xml"},
      {"<?xml version='1.0'?>\n" + std::string(600, ' ') + "<svg/>", ""},  // beyond the bytes judged
      {"<html><svg/></html>", ""},
      {"BM\x00\x00"s, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageType(c.head), c.want) << c.head;
}

}  // namespace
}  // namespace vorna
