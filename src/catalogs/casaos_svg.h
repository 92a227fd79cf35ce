// The sanitiser of untrusted SVG icons. It never patches the input: it reads
// it token by token with a namespace-aware XML tokenizer and writes a new
// document holding only what its allow-lists name. Content that could run
// script, load outside resources or hide active content fails the whole
// icon. A document type stops the tokenizer before any entity is read.
//
// Pure functions over read-only tables; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::catalogs::casaos {

// The new document, or the reason the icon is refused.
Result<std::string> sanitizeSVG(std::string_view input);

// The inner steps, exposed for their tests.
struct SVGAttributeResult {
  std::string value;
  bool keep = false;
};
Result<SVGAttributeResult> sanitizeSVGAttribute(std::string_view element, std::string_view name,
                                                std::string_view value);
Result<std::string> sanitizeSVGInlineStyle(std::string_view text);
Result<std::string> sanitizeSVGEmbeddedImage(std::string_view value);
Status validateEmbeddedRaster(std::string_view bytes, std::string_view kind);
bool safeSVGValue(std::string_view text);
bool validSVGLocalReference(std::string_view text);
bool validSVGIdentifier(std::string_view text);

// Standard base64 with padding whose unused bits must be zero.
Result<std::string> strictBase64Decode(std::string_view text);

}  // namespace vorna::catalogs::casaos
