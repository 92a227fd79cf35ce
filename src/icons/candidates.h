// Candidate extraction: turns a fetched page (HTML text up to its head end)
// or a web-app manifest into an ordered list of addresses that may hold the
// page's icon. Nothing here touches the network or fails: bad input only
// shortens the list. Pure functions; the patterns are compiled once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace vorna::icons {

struct IconCandidate {
  std::string URL;
  std::string Source;
  bool Manifest = false;
  bool LowPriority = false;
  int64_t DeclaredSize = 0;
  bool operator==(const IconCandidate&) const = default;
};

struct SrcsetCandidate {
  std::string URL;
  int64_t Score = 0;
  int64_t Offset = 0;
};

std::vector<IconCandidate> extractIconCandidates(std::string_view pageURL, std::string_view page);
std::vector<IconCandidate> extractManifestIconCandidates(std::string_view manifestURL, std::string_view body);
std::vector<IconCandidate> dropPlatformBrandIconCandidates(const std::vector<IconCandidate>& in);
std::vector<IconCandidate> insertIconCandidatesBeforeLowPriority(const std::vector<IconCandidate>& list,
                                                                 const std::vector<IconCandidate>& extra);
// `extra` inserted at `index` (beyond the end: appended).
std::vector<IconCandidate> insertIconCandidates(const std::vector<IconCandidate>& list, size_t index,
                                                const std::vector<IconCandidate>& extra);
// The absolute http(s) address of `ref` against `base`, without fragment; "" when unusable.
std::string resolveIconCandidateURL(const boost::urls::url_view& base, std::string_view ref);
bool iconCandidateIsPlatformBrand(std::string_view url);

std::vector<SrcsetCandidate> parseSrcsetCandidates(std::string_view srcset);
std::vector<std::string> srcsetURLs(std::string_view srcset);
int64_t iconDeclaredSize(std::string_view sizes);
bool containsImageMarker(std::string_view s);
bool likelyImageReference(std::string_view s);

// A URL or reference parsed leniently: characters a browser would escape
// (spaces, non-ASCII bytes, a few punctuation marks) are percent-encoded
// first; control characters make it fail.
bool parseIconReference(std::string_view text, boost::urls::url& out);
// Decodes HTML character references (numeric and the common named ones).
std::string decodeHTMLEntities(std::string_view s);
// The first text that is not blank, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace vorna::icons
