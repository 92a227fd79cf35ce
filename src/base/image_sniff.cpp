/*
 * Checks fixed binary signatures first, then looks for SVG as text after stripping a byte-order
 * mark and white space.
 */
#include "base/image_sniff.h"

#include "base/strings.h"

namespace vorna {

std::string sniffImageType(std::string_view head) {
  if (head.size() > kImageSniffBytes) head = head.substr(0, kImageSniffBytes);
  if (hasPrefix(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (hasPrefix(head, "\xff\xd8\xff")) return "image/jpeg";
  if (hasPrefix(head, "GIF87a") || hasPrefix(head, "GIF89a")) return "image/gif";
  // Twelve bytes are needed: "RIFF", a four-byte size, then the kind at offset 8.
  if (head.size() >= 12 && hasPrefix(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  std::string_view text = head;
  if (hasPrefix(text, "\xef\xbb\xbf")) text.remove_prefix(3);
  std::string trimmed = trimSpace(text);
  if (hasPrefix(trimmed, "<svg")) return "image/svg+xml";
  // Searches head, not the trimmed text; both are already cut to 512 bytes.
  if (hasPrefix(trimmed, "<?xml") && contains(head, "<svg")) return "image/svg+xml";
  return "";
}

}  // namespace vorna
