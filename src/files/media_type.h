// Media types of files shown inline: by name (a fixed table, then the
// system's table for image, audio and video types) and HEIC photographs
// recognised by their brand whatever their name says. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vorna::files {

// The media type of a path or name, "" when it is no image, audio or video.
std::string previewMediaMimeType(std::string_view pathOrName);
// True when the first bytes of a file are an ISO media file with a HEIC brand.
bool isHEICMedia(std::string_view head);
// "image/heic" when the file's first bytes are HEIC, else `type`.
std::string detectPreviewMediaType(int fd, std::string type);

}  // namespace vorna::files
