/*
 * Derives fallback icon locations from a page URL: well-known file names in the page's directory
 * and at the site root, pages likely to carry icon links, a per-page cap on candidates, and a
 * check of whether a response is HTML. Every URL is rebuilt from the page's scheme and authority,
 * so the page's query and fragment never carry over. References that fail to parse or resolve are
 * dropped silently. Both the candidate list and the page list keep table order, and the page step
 * in fetch.cpp hedges with the first candidate.
 */
#include "icons/fallback.h"

#include <set>

#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace vorna::icons {
namespace {

namespace urls = boost::urls;

// One entry of the root table: the path, the Source label it gets, and whether the file is a web
// manifest.
struct RootPath {
  const char* path;
  const char* source;
  bool manifest;
};

// Relative names, resolved against the page's directory and used only when that directory is not
// the root.
constexpr const char* kDirNames[] = {"favicon.ico", "icon.png", "logo.png", "favicon.svg", "logo.svg"};
// Output keeps this order: favicon.ico comes first, and the three manifests sit at positions 2 to
// 4 of the root part.
constexpr RootPath kRootPaths[] = {
    {"/favicon.ico", "favicon", false},          {"/icon.png", "favicon", false},
    {"/manifest.webmanifest", "manifest", true}, {"/site.webmanifest", "manifest", true},
    {"/manifest.json", "manifest", true},        {"/logo.png", "favicon", false},
    {"/favicon.png", "favicon", false},          {"/favicon.svg", "favicon", false},
    {"/icon.svg", "favicon", false},             {"/logo.svg", "favicon", false},
    {"/apple-touch-icon.png", "favicon", false}, {"/apple-touch-icon-precomposed.png", "favicon", false},
    {"/images/logo.png", "favicon", false},      {"/images/icon.png", "favicon", false},
};
// Relative paths resolved against the directory; the kRootPages entries below are absolute paths
// from the root.
constexpr const char* kDirPages[] = {"@admin/", "admin/", "login"};
constexpr const char* kRootPages[] = {"/@admin/", "/admin/", "/login",  "/dashboard",
                                      "/console/", "/manage/", "/ui/", "/web/"};

// The page's scheme and authority with another path, no query or fragment.
urls::url withPath(const urls::url_view& page, const std::string& path) {
  // The authority is copied in encoded form, so userinfo and port stay; a page with no authority
  // gets only the scheme and path.
  std::string text = std::string(page.scheme()) + ":";
  if (page.has_authority()) text += "//" + std::string(page.encoded_authority());
  text += path;
  auto p = urls::parse_uri(text);
  // If the rebuilt text does not parse, the page itself is returned unchanged, query included.
  return p ? urls::url(*p) : urls::url(page);
}

urls::url rootOf(const urls::url_view& page) { return withPath(page, "/"); }

std::string resolveText(const urls::url_view& base, std::string_view ref) {
  // An empty string means the reference did not parse or did not resolve; every caller skips empty
  // results.
  auto r = urls::parse_relative_ref(ref);
  if (!r) return {};
  urls::url dest;
  if (!urls::resolve(base, *r, dest)) return {};
  return std::string(dest.buffer());
}

}  // namespace

urls::url fallbackIconDirectory(const urls::url_view& page) {
  // Cuts after the last slash: /app/index.html gives /app/, /app gives /, /app/ stays as it is,
  // and an empty path becomes /.
  std::string path(page.encoded_path());
  if (path.empty()) {
    path = "/";
  } else if (path.back() != '/') {
    size_t slash = path.rfind('/');
    // A path with no slash at all also becomes the root.
    path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  }
  return withPath(page, path);
}

std::vector<IconCandidate> fallbackIconCandidates(const urls::url_view* page) {
  std::vector<IconCandidate> out;
  if (!page) return out;
  urls::url root = rootOf(*page);
  urls::url dir = fallbackIconDirectory(*page);
  // At the root the directory names would repeat root paths, so only the 14 root entries are
  // produced; otherwise there are 5 + 14 = 19.
  if (dir.encoded_path() != "/") {
    for (const char* n : kDirNames) {
      std::string u = resolveText(dir, n);
      if (!u.empty()) out.push_back(IconCandidate{u, "favicon", false, false, 0});
    }
  }
  for (const auto& rp : kRootPaths) {
    std::string u = resolveText(root, rp.path);
    if (!u.empty()) out.push_back(IconCandidate{u, rp.source, rp.manifest, false, 0});
  }
  return out;
}

std::vector<std::string> fallbackIconPageURLs(const urls::url_view* page) {
  std::vector<std::string> out;
  if (!page) return out;
  // Name hosts use the encoded host and IP hosts use the address text; a blank host leaves nowhere
  // to send discovery requests.
  std::string host = page->host_type() == urls::host_type::name ? std::string(page->encoded_host())
                                                                 : std::string(page->host_address());
  if (trimSpace(host).empty()) return out;
  urls::url root = rootOf(*page);
  urls::url dir = fallbackIconDirectory(*page);
  std::set<std::string> seen;
  // Drops empty and duplicate URLs while keeping first-seen order.
  auto add = [&](std::string u) {
    if (!u.empty() && seen.insert(u).second) out.push_back(std::move(u));
  };
  if (dir.encoded_path() != "/")
    for (const char* p : kDirPages) add(resolveText(dir, p));
  for (const char* p : kRootPages) add(resolveText(root, p));
  return out;
}

std::vector<IconCandidate> pageIconCandidates(const std::vector<IconCandidate>& in) {
  std::vector<IconCandidate> out;
  std::set<std::string> taken;
  for (const auto& c : in) {
    // Checked before each candidate, so the output never exceeds 16; low-priority and repeated
    // URLs do not count toward the cap.
    if (out.size() >= 16) break;
    if (c.LowPriority) continue;
    // Deduplicates by the trimmed URL, but copies the candidate untouched.
    std::string u = trimSpace(c.URL);
    if (u.empty() || !taken.insert(u).second) continue;
    out.push_back(c);
  }
  return out;
}

bool looksLikeHTML(std::string_view contentType, std::string_view body) {
  std::string ct = toLower(trimSpace(contentType));
  // A matching header decides first; otherwise the trimmed, lowercased body is sniffed.
  if (contains(ct, "text/html") || contains(ct, "application/xhtml")) return true;
  std::string b = toLower(trimSpace(body));
  if (hasPrefix(b, "<!doctype html") || hasPrefix(b, "<html")) return true;
  // An XML prolog counts only when an html tag appears somewhere after it, so an SVG document does
  // not match.
  return hasPrefix(b, "<?xml") && contains(b, "<html");
}

}  // namespace vorna::icons
