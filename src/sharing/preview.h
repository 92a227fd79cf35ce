// Previews: which files a browser can show (by name), and the two preview
// answers of share links and hosted sites — a text file as a JSON envelope
// (gzipped when the client takes it) and a media file inline with ranges.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/fd.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::sharing {

// Text previews are read into memory up to this size.
inline constexpr int64_t kMaxPreviewText = 4 << 20;
// Shorter JSON texts are never compressed.
inline constexpr size_t kGzipMinLength = 1024;

// The extension of the last path element (from its last "."), "" without one.
std::string fileExtension(std::string_view name);
// "image", "video", "audio", "text" or "".
std::string previewKind(std::string_view name);
// True when an Accept-Encoding value takes `encoding` with a quality above 0.
bool acceptsEncoding(std::string_view header, std::string_view encoding);

// The reply envelope of a text preview: {"code":0,"data":{"content":…,"size":n}}
// with <, > and & escaped and invalid UTF-8 replaced; no line feed.
std::string previewTextEnvelope(std::string_view bytes);

// Answers a text preview of the open file `fd` named `name`.
void servePreviewText(http::ResponseWriter& w, http::Request& r, std::string_view name, files::Fd fd);
// Answers a media file inline (sandboxed) with ranges and conditional requests.
void servePreviewMedia(http::ResponseWriter& w, http::Request& r, std::string_view name, files::Fd fd);

}  // namespace vorna::sharing
