// The image type of a file judged from its first bytes, for icons that come
// from outside hosts: a file name or a declared content type says nothing
// about what a browser would make of the bytes. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna {

// How many leading bytes the judgement reads; callers read this many.
inline constexpr size_t kImageSniffBytes = 512;

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/svg+xml",
// or "" for anything else. Only the first kImageSniffBytes of `head` count.
// Binary formats go by their signatures (a RIFF container of kind WEBP
// counts as WebP whatever its first chunk); SVG by text: after an optional
// UTF-8 byte-order mark and white space the text begins with "<svg", or
// begins with "<?xml" and holds "<svg" within the bytes read.
std::string sniffImageType(std::string_view head);

}  // namespace vorna
