/*
 * Base64 goes through OpenSSL's EVP block calls, with a strict validity scan before decoding; hex
 * is hand-written in both directions.
 */
#include "base/encoding.h"

#include <openssl/evp.h>

namespace vorna {

std::string base64Encode(std::string_view data) {
  // Four characters per three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes give 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

std::string base64RawURLEncode(std::string_view data) {
  // The URL form strips the padding and swaps the two symbols, so "+//+" becomes "-__-".
  std::string out = base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // An '=' may sit only in the last two places, and in the second-to-last only when the last is
    // '=' too: "Zg==" passes, and "Z=g=" fails at byte 1.
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
    if (!alpha && !pad) return fail("illegal base64 data at input byte " + std::to_string(i));
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  // "Zg==" decodes to n = 3 with pad = 2, which leaves one byte.
  out.resize(size_t(n) - pad);
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte");
    // The high digit comes first: "AB" gives 10 << 4 | 11 = 0xab.
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

}  // namespace vorna
