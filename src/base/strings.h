// Text helpers with the semantics of the Go standard library that Vorna's
// formats rely on (white space, quoting, path cleaning).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Trims Unicode white space (as Go's unicode.IsSpace) from both ends of UTF-8 text.
std::string trimSpace(std::string_view s);
std::string trimLeft(std::string_view s, std::string_view cutset);
std::string trimRight(std::string_view s, std::string_view cutset);
std::string trim(std::string_view s, std::string_view cutset);
// ASCII-only case mapping (never touches UTF-8 bytes above 0x7f).
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
bool contains(std::string_view s, std::string_view sub);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Go's %q: a double-quoted literal with backslash escapes; valid printable
// UTF-8 is kept as is, invalid bytes become \x.., control characters \n \t \u00XX.
std::string quote(std::string_view s);

// Go's path.Clean for slash-separated paths.
std::string cleanPath(std::string_view p);
// Joins two URL path parts with exactly one "/" between them ("a" + "" gives
// "a/"). File-system paths use joinPath (base/file.h).
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// True when every byte sequence is valid UTF-8.
bool validUTF8(std::string_view s);
// Decodes one code point at s[i]; returns it and advances i (U+FFFD, 1 byte, on error).
char32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t r);

}  // namespace vorna
