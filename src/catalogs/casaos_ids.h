// Identifiers of the CasaOS app store and the atomic writer of its folder.
// Pure functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::catalogs::casaos {

// A catalogue application's ID: after trimming, 1 to 160 characters of
// [A-Za-z0-9._-], the first a letter or digit.
bool ValidSourceID(std::string_view id);

// The VRA application ID a catalogue application installs under:
// "casaos." + slug (at most 38 bytes) + "." + the first eight hex digits of
// the SHA-256 of the trimmed ID. Always passes vra::ValidAppID.
std::string InternalID(std::string_view sourceID);

// Writes `data` over `path` in one step: the folder is created (0700), the
// bytes go to a fresh temporary file beside the target with `mode`, are
// flushed to disk, and the file is renamed over the target. On failure the
// target is untouched and no temporary file remains.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vorna::catalogs::casaos
