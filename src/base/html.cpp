/*
 * Escapes text byte by byte for HTML: the five markup characters become entities, NUL becomes
 * U+FFFD, and every other byte, UTF-8 sequences included, passes through.
 */
#include "base/html.h"

namespace vorna {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // NUL never reaches the page
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorna
