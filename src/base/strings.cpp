/*
 * UTF-8 and ASCII text helpers: code point decoding and encoding, validation, trimming, case
 * mapping, splitting, joining, replacing, quoting and slash-path cleaning. decodeRune is the
 * shared step. validUTF8, trimSpace and quote walk text with it and use the consumed length to
 * tell an invalid byte from a real U+FFFD. None of the functions keep state.
 */
#include "base/strings.h"

#include <fmt/format.h>

namespace vorna {
namespace {

// True for ASCII white space, the listed code points and the range U+2000 to U+200A.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Anything rejected here is escaped by quote instead of being copied.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Rejects every code point whose low 16 bits are FFFE or FFFF, in any plane, e.g. 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return r <= 0x10FFFF;
}

}  // namespace

// Requires i < s.size(). On any error exactly one byte is consumed, so the caller resumes at the
// next byte.
char32_t decodeRune(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    i++;
    return c;
  }
  int n = 0;
  char32_t r = 0, min = 0;
  // The lead byte sets the count of continuation bytes and the smallest value that length may
  // encode, so overlong forms fail: C0 80 decodes to 0, below min 0x80.
  if ((c & 0xE0) == 0xC0) { n = 1; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 2; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 3; r = c & 0x07; min = 0x10000; }
  else { i++; return 0xFFFD; }
  if (i + n >= s.size()) { i++; return 0xFFFD; }
  for (int k = 1; k <= n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) { i++; return 0xFFFD; }
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) { i++; return 0xFFFD; }
  i += n + 1;
  return r;
}

// Chooses 1 to 4 bytes by range: U+00E9 is below 0x800, so it becomes 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) out.push_back(char(r));
  else if (r < 0x800) { out.push_back(char(0xC0 | (r >> 6))); out.push_back(char(0x80 | (r & 0x3F))); }
  else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12))); out.push_back(char(0x80 | ((r >> 6) & 0x3F))); out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18))); out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F))); out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t r = decodeRune(s, i);
    // U+FFFD is an error unless three bytes were consumed and they are EF BF BD, the real encoding
    // of U+FFFD.
    if (r == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    char32_t r = decodeRune(s, j);
    if (!isUnicodeSpace(r)) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    // step back to the start of the previous rune
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    size_t j = k;
    char32_t r = decodeRune(s, j);
    // If the rune does not end exactly at end, the last bytes are no complete sequence and
    // trimming stops.
    if (j != end || !isUnicodeSpace(r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// cutset is a set of bytes; every leading byte found in it is removed.
std::string trimLeft(std::string_view s, std::string_view cutset) {
  size_t i = 0;
  while (i < s.size() && cutset.find(s[i]) != std::string_view::npos) i++;
  return std::string(s.substr(i));
}
std::string trimRight(std::string_view s, std::string_view cutset) {
  size_t n = s.size();
  while (n > 0 && cutset.find(s[n - 1]) != std::string_view::npos) n--;
  return std::string(s.substr(0, n));
}
std::string trim(std::string_view s, std::string_view cutset) { return trimRight(trimLeft(s, cutset), cutset); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}
std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Header names and schemes are compared this way on every request: no copies.
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded, so '[' and '{', which differ only in bit 0x20, stay different.
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool hasPrefix(std::string_view s, std::string_view p) {
  // Most calls fail at the first byte: test it before comparing the rest.
  if (s.size() < p.size()) return false;
  if (p.empty()) return true;
  return s[0] == p[0] && s.compare(0, p.size(), p) == 0;
}
bool hasSuffix(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not runes.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // The tail after the last separator is always pushed: "" gives {""} and "a," gives {"a", ""}.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Search resumes after the match, so matches never overlap and inserted text is not rescanned.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t r = decodeRune(s, i);
    // A one-byte U+FFFD is an invalid byte, written as \x and its value. A real U+FFFD consumes
    // three bytes and goes on to the printable test.
    if (r == 0xFFFD && i - at == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(r)) {
      out.append(s.substr(at, i - at));
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", unsigned(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", unsigned(r));
    } else {
      out += fmt::format("\\U{:08x}", unsigned(r));
    }
  }
  out += "\"";
  return out;
}

namespace {

// True when cleanPath would return `p` unchanged: rooted, and no empty, "."
// or ".." segment, no trailing slash. Most request paths are.
bool isCleanRootedPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  size_t i = 1;
  // The loop runs once with i == p.size(), so a trailing slash gives a final empty segment and is
  // refused.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// A relative ".." that cannot pop is kept, so "a/../../b" gives "../b". A rooted one is dropped at
// the root, so "/../x" gives "/x".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  if (isCleanRootedPath(p)) return std::string(p);
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = hasSuffix(a, "/");
  bool bslash = hasPrefix(b, "/");
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

}  // namespace vorna
