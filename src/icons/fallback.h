// Well-known icon and manifest locations, the discovery page list, and the
// HTML test. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "icons/candidates.h"

namespace vorna::icons {

// Directory names (when the page's directory is not the root) then the 14 root paths.
std::vector<IconCandidate> fallbackIconCandidates(const boost::urls::url_view* page);
boost::urls::url fallbackIconDirectory(const boost::urls::url_view& page);
std::vector<std::string> fallbackIconPageURLs(const boost::urls::url_view* page);
// At most 16 distinct normal-priority candidates of one discovery page.
std::vector<IconCandidate> pageIconCandidates(const std::vector<IconCandidate>& in);
bool looksLikeHTML(std::string_view contentType, std::string_view body);

}  // namespace vorna::icons
