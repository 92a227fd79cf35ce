// The public prefix of page assets (/@vorna/public/…): the scripts, styles,
// icons and player libraries of the embedded front-end that public pages
// load, without naming the admin base path. index.html and anything outside
// the listed folders stay under the admin base path only.
#pragma once

#include <string_view>

#include "core/host.h"
#include "http/handler.h"

namespace vorna::sharing {

// True for the names below the prefix that are served.
bool publicAssetAllowed(std::string_view name);
http::Handler publicAssetHandler(core::Host& host);

}  // namespace vorna::sharing
