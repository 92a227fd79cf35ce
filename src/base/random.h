// Cryptographic randomness (OpenSSL RAND_bytes) and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace vorna {

// 2n lower-case hex digits from n random bytes.
Result<std::string> randomHex(size_t n);
Status randomBytes(void* out, size_t n);

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
// Constant time for equal lengths; false at once when lengths differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorna
