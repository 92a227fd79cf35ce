// UTF-8 decoding as the terminal needs it: strict (no overlong forms, no
// surrogates, nothing above U+10FFFF) and aware of characters that the data
// cuts off, which arrive whole with the next read.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorna::terminal {

enum class Utf8Status { kOk, kInvalid, kIncomplete };

// Decodes the character at s[i] into `out` and its length into `len`.
// kIncomplete: the data ends inside a correct beginning of a character.
Utf8Status decodeUtf8(std::string_view s, size_t i, char32_t& out, size_t& len);

// The length of `s` without a correct beginning of a character that the data
// cuts off at its end (0 to 3 bytes shorter than `s`).
size_t utf8WholePrefix(std::string_view s);

}  // namespace vorna::terminal
