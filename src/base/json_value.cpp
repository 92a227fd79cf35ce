/*
 * Finds where one JSON value ends with a flat scan that keeps a stack of expected closers, then
 * hands exactly that span to parseJSONBounded for the real grammar check. parseFirstJSONValue runs
 * the scanner on the first value and again on what follows it. It sorts the trailer into nothing,
 * a second value or stray data.
 */
#include "base/json_value.h"

#include <fmt/format.h>

namespace vorna {
namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Quotes a byte as the messages show it: 'x' for printable ASCII, the two quote characters
// escaped, and any other byte in hex, such as '\x01'.
std::string charText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// Offset past the string whose opening quote is at `pos`.
Result<size_t> scanString(std::string_view t, size_t pos) {
  // A backslash skips the next byte, so an escaped quote never ends the string. A string cut off
  // by the end of the text fails.
  for (size_t i = pos + 1; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
      continue;
    }
    if (t[i] == '"') return i + 1;
  }
  return fail(unexpectedEnd());
}

bool scalarChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

Result<size_t> scanJSONValue(std::string_view t, size_t pos, size_t maxDepth) {
  size_t i = pos;
  while (i < t.size() && jsonSpace(t[i])) i++;
  if (i >= t.size()) return fail(unexpectedEnd());
  char c = t[i];
  if (c == '"') return scanString(t, i);
  // Numbers and the literals true, false and null are taken as their run of scalarChar bytes, so
  // "-1.5e3 x" ends at 6. The parser judges whether the run is valid.
  if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
    while (i < t.size() && scalarChar(t[i])) i++;
    return i;
  }
  if (c != '[' && c != '{') return fail(fmt::format("invalid character {} looking for beginning of value", charText(c)));
  // The expected closers of the open containers, innermost last.
  std::string open;
  for (; i < t.size(); i++) {
    char d = t[i];
    if (d == '"') {
      auto end = scanString(t, i);
      if (!end) return end;
      // Minus one, because the loop's increment then moves past the closing quote.
      i = *end - 1;
    } else if (d == '[' || d == '{') {
      // The check comes before the push, so maxDepth openers are accepted and the next one fails.
      if (open.size() >= maxDepth) return fail(fmt::format("invalid JSON: nested deeper than {} levels", maxDepth));
      open.push_back(d == '[' ? ']' : '}');
    } else if (d == ']' || d == '}') {
      // open is not empty here: the loop started on an opener and returns as soon as the stack
      // empties. Commas, colons and scalars are not checked; the parser does that.
      if (open.back() != d) return fail(fmt::format("invalid character {} in JSON value", charText(d)));
      open.pop_back();
      if (open.empty()) return i + 1;
    }
  }
  return fail(unexpectedEnd());
}

Result<FirstJSONValue> parseFirstJSONValue(std::string_view text, size_t maxDepth) {
  auto end = scanJSONValue(text, 0, maxDepth);
  // An unbalanced or cut value: the parser's own message says more.
  if (!end) {
    // The lenient reparse only lets the parser's message win. If the parser accepts the text, the
    // scanner's error is returned.
    auto parsed = parseJSONBounded(text, maxDepth, true);
    if (!parsed) return fail(parsed.error());
    return fail(end.error());
  }
  auto value = parseJSONBounded(text.substr(0, *end), maxDepth);
  if (!value) return fail(value.error());
  FirstJSONValue out;
  out.value = std::move(*value);
  size_t i = *end;
  while (i < text.size() && jsonSpace(text[i])) i++;
  if (i == text.size()) return out;
  auto next = scanJSONValue(text, i, maxDepth);
  if (next) {
    // The second value is parsed only to classify it and is then dropped. "{} [1,]" scans as
    // balanced but fails here, giving kData with the parser's message.
    auto second = parseJSONBounded(text.substr(i, *next - i), maxDepth);
    if (second) {
      out.trailing = JSONTrailing::kValue;
      return out;
    }
    out.trailing = JSONTrailing::kData;
    out.trailingError = second.error().message();
    return out;
  }
  out.trailing = JSONTrailing::kData;
  out.trailingError = next.error().message();
  return out;
}

}  // namespace vorna
