/*
 * Finds image URLs that may serve as a site's icon, both from an HTML page and from a web app
 * manifest. extractIconCandidates matches a limited set of opening tags with regexes and turns
 * each into a name and attribute map with parseIconTag. It applies the first usable base element
 * and sorts every resolved URL into Buckets, whose order is the priority of the result; script
 * JSON-LD and style blocks are scanned separately. extractManifestIconCandidates reads the
 * manifest's icon, shortcut and screenshot lists and ranks them by declared size. Every URL passes
 * through resolveIconCandidateURL, and numbers from the page are clamped by readPageNumber.
 */
#include "icons/candidates.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "icons/icon_json.h"

namespace vorna::icons {
namespace {

namespace urls = boost::urls;

// Latin-1 mode matches each byte as one character, so page bytes that are not valid UTF-8 do not
// prevent matches; pattern errors are not logged.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& tagRE() {
  // Only opening tags of these elements match, from '<' up to the first '>'; closing tags and
  // other elements never do.
  static const RE2 re("(?is)(<(?:link|meta|img|source|base|video|input|object|embed)\\b[^>]*>)", latin1());
  return re;
}
const RE2& elementNameRE() {
  static const RE2 re("(?is)<\\s*([a-z0-9]+)", latin1());
  return re;
}
const RE2& attributeRE() {
  // Groups 2, 3 and 4 hold a double-quoted, single-quoted or unquoted value, only one per match;
  // attributes without '=' are not matched at all.
  static const RE2 re("(?is)([a-zA-Z_:][-a-zA-Z0-9_:.]*)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'=<>\\x60]+))",
                      latin1());
  return re;
}
const RE2& scriptRE() {
  // Group 1 is the attribute text of the script tag, group 2 its body up to the first closing tag.
  static const RE2 re("(?is)<script\\b([^>]*)>(.*?)</script\\s*>", latin1());
  return re;
}
const RE2& styleRE() {
  static const RE2 re("(?is)<style\\b[^>]*>(.*?)</style\\s*>", latin1());
  return re;
}
const RE2& cssURLRE() {
  // A url(...) whose argument is double-quoted, single-quoted or bare, one group each.
  static const RE2 re("(?is)url\\(\\s*(?:\"([^\"]+)\"|'([^']+)'|([^)\\s\"'<>]+))\\s*\\)", latin1());
  return re;
}

// Compared against the lowercased property, name or itemprop of a meta tag, exact matches only.
constexpr const char* kMetaImageNames[] = {"image",        "og:image",          "image_src",
                                           "thumbnail",    "og:image:url",      "thumbnailurl",
                                           "twitter:image", "twitter:image:src", "og:image:secure_url",
                                           "msapplication-tileimage"};
// Srcset-style attributes are read before single URLs, in this order.
constexpr const char* kSrcsetAttrs[] = {"data-srcset", "data-lazy-srcset", "srcset", "imagesrcset"};
// Single-URL attributes in the order their candidates are appended; lazy-loading attributes come
// before src.
constexpr const char* kSingleAttrs[] = {"data-src",   "data-original",  "data-original-src",     "data-lazy-src",
                                        "data-url",   "data-image",     "data-image-src",        "data-thumb",
                                        "data-thumbnail", "data-background-image", "data-bg",    "src",
                                        "href",       "content",        "poster"};
// Brand icons of public code-hosting platforms say nothing about a project's own site.
constexpr const char* kPlatformHosts[] = {"github.com", "gitlab.com",  "bitbucket.org",
                                          "gitee.com",  "codeberg.org", "github.githubassets.com"};
// Path prefixes, compared lowercased, that mark a platform's own icon under one of kPlatformHosts.
constexpr const char* kBrandPrefixes[] = {"/favicons/",   "/apple-touch-icon", "/pinned-octocat",
                                          "/favicon.ico", "/favicon.png",      "/favicon.svg"};

using Attrs = std::map<std::string, std::string>;

struct ParsedTag {
  std::string name;
  Attrs attrs;
  // A missing attribute reads as an empty string, which resolves to no candidate.
  std::string get(const std::string& k) const {
    auto it = attrs.find(k);
    return it == attrs.end() ? std::string() : it->second;
  }
};

// Returns an empty name when no element name is found, and callers skip such tags. Keys are
// lowercased, values trimmed and entity-decoded, and a repeated attribute keeps its last value.
ParsedTag parseIconTag(std::string_view tag) {
  ParsedTag t;
  re2::StringPiece name;
  if (!RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), elementNameRE(), &name)) return t;
  t.name = toLower(std::string(name.data(), name.size()));
  re2::StringPiece in(tag.data(), tag.size());
  re2::StringPiece n, g2, g3, g4;
  while (RE2::FindAndConsume(&in, attributeRE(), &n, &g2, &g3, &g4)) {
    std::string key = toLower(trimSpace(std::string_view(n.data(), n.size())));
    std::string_view v = !g2.empty() ? std::string_view(g2.data(), g2.size())
                         : !g3.empty() ? std::string_view(g3.data(), g3.size())
                                       : std::string_view(g4.data(), g4.size());
    t.attrs[key] = decodeHTMLEntities(trimSpace(v));
  }
  return t;
}

// Each vector holds one kind of candidate; list concatenates them in this fixed order, which is
// the priority order of the result.
struct Buckets {
  std::vector<IconCandidate> linkIcons, manifests, metaImages, markedImages, jsonLDImages, otherImages, cssBackgrounds;
  std::vector<IconCandidate> list() const {
    std::vector<IconCandidate> out;
    for (auto* b : {&linkIcons, &manifests, &metaImages, &markedImages, &jsonLDImages, &otherImages, &cssBackgrounds})
      out.insert(out.end(), b->begin(), b->end());
    return out;
  }
};

// Returns whether the reference resolved, so the caller can set fields on the candidate it just
// appended.
bool appendTypedIconCandidate(std::vector<IconCandidate>& bucket, const urls::url_view& base, std::string_view ref,
                              const std::string& source, bool manifest) {
  std::string u = resolveIconCandidateURL(base, ref);
  if (u.empty()) return false;
  bucket.push_back(IconCandidate{u, source, manifest, false, 0});
  return true;
}
void appendIconCandidate(std::vector<IconCandidate>& b, const urls::url_view& base, std::string_view ref,
                         const std::string& source) {
  appendTypedIconCandidate(b, base, ref, source, false);
}

// Empty or unresolvable attributes add nothing; the same URL found in two attributes is appended
// twice.
void appendImageAttributeCandidates(std::vector<IconCandidate>& b, const urls::url_view& base, const ParsedTag& t,
                                    const std::string& source) {
  for (const char* a : kSrcsetAttrs)
    for (const auto& u : srcsetURLs(t.get(a))) appendIconCandidate(b, base, u, source);
  for (const char* a : kSingleAttrs) appendIconCandidate(b, base, t.get(a), source);
}

void appendCSSBackgroundCandidates(std::vector<IconCandidate>& b, const urls::url_view& base, std::string_view cssIn,
                                   const std::string& source) {
  std::string css = trimSpace(cssIn);
  // Text that never mentions background is skipped before any regex runs; at most 64 url()
  // references are taken from one text.
  if (css.empty() || !contains(toLower(css), "background")) return;
  re2::StringPiece in(css.data(), css.size());
  re2::StringPiece g1, g2, g3;
  for (int n = 0; n < 64 && RE2::FindAndConsume(&in, cssURLRE(), &g1, &g2, &g3); n++) {
    appendIconCandidate(b, base,
                        firstNonEmpty({std::string_view(g1.data(), g1.size()), std::string_view(g2.data(), g2.size()),
                                       std::string_view(g3.data(), g3.size())}),
                        source);
  }
}

bool isJSONLDImageProperty(const std::string& k) {
  return k == "logo" || k == "image" || k == "thumbnail" || k == "thumbnailurl" || k == "primaryimageofpage";
}
bool isJSONLDImageURLProperty(const std::string& k) {
  return k == "@id" || k == "url" || k == "contenturl" || k == "embedurl";
}

// The walk is bounded twice: the value comes from parseIconJSON, and the
// depth is counted here as well, so no value can make it recurse further.
void collectJSONLDImageURLs(const Json& v, bool inside, std::vector<std::string>& out, size_t depth = 0) {
  // At most 64 URLs: the limit is checked on entry, so a call that finds 63 may add one more and
  // no later call adds any.
  if (out.size() >= 64 || depth > kIconJSONMaxDepth) return;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string k = toLower(trimSpace(it.key()));
      // Outside an image property every member is searched, and image keys switch to inside;
      // inside, only URL-like keys are followed. Example: {"logo":{"url":"a.png","name":"x"}}
      // collects a.png but not x, and {"logo":"b.png"} collects b.png.
      if (!inside) {
        collectJSONLDImageURLs(it.value(), isJSONLDImageProperty(k), out, depth + 1);
      } else if (isJSONLDImageURLProperty(k)) {
        collectJSONLDImageURLs(it.value(), true, out, depth + 1);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectJSONLDImageURLs(e, inside, out, depth + 1);
  } else if (v.is_string() && inside) {
    // Strings count only inside an image property.
    out.push_back(v.get<std::string>());
  }
}

void appendJSONLDImageCandidates(std::vector<IconCandidate>& b, const urls::url_view& base, std::string_view body) {
  auto j = parseIconJSON(body);
  if (!j) return;
  std::vector<std::string> urlsFound;
  collectJSONLDImageURLs(*j, false, urlsFound);
  // Bare words and data: URLs are dropped before resolving.
  for (const auto& u : urlsFound)
    if (likelyImageReference(u)) appendIconCandidate(b, base, u, "jsonld");
}

// Sizes and descriptors come from the page: a number is read as a 64-bit
// integer and then held within +-kMaxPageNumber, so the scores built from it
// (times 100, plus 2) cannot overflow. No real icon comes near the limit.
constexpr int64_t kMaxPageNumber = 1'000'000'000;

// Accepts an optional sign and digits only; anything else, an empty string or a value outside
// int64 fails, while values in range are clamped. Example: "5000000000" gives 1000000000.
bool readPageNumber(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return false;
  out = std::clamp<int64_t>(v, -kMaxPageNumber, kMaxPageNumber);
  return true;
}

// Splits on ASCII whitespace and drops empty pieces.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Starts at 1, takes the largest width or height among WxH tokens, and adds 2 when purpose
// contains "any". Example: sizes "48x48 192x192" with purpose "any maskable" scores 194; sizes
// "any" alone leaves 1.
int64_t manifestImageScore(const std::string& sizes, const std::string& purpose) {
  int64_t score = 1;
  for (const auto& tok : fields(toLower(sizes))) {
    size_t x = tok.find('x');
    if (x == std::string::npos) continue;
    int64_t w = 0, h = 0;
    if (readPageNumber(std::string_view(tok).substr(0, x), w) && readPageNumber(std::string_view(tok).substr(x + 1), h)) {
      score = std::max({score, w, h});
    }
  }
  if (contains(toLower(purpose), "any")) score += 2;
  return score;
}

struct ManifestImage {
  std::string Src, Srcset, Sizes, Purpose, Type;
};

// Reads a list of manifest images; a member of the wrong type fails the whole manifest.
bool readManifestImages(const Json& obj, std::string_view member, std::vector<ManifestImage>& out) {
  // A missing or null member is an empty list, not an error.
  const Json* arr = findMember(obj, member);
  if (!arr || arr->is_null()) return true;
  if (!arr->is_array()) return false;
  for (const auto& e : *arr) {
    // Null entries become empty images, which the ranking walk skips because they have neither src
    // nor srcset.
    if (e.is_null()) {
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return false;
    ManifestImage m;
    if (!readString(e, "src", m.Src) || !readString(e, "srcset", m.Srcset) || !readString(e, "sizes", m.Sizes) ||
        !readString(e, "purpose", m.Purpose) || !readString(e, "type", m.Type))
      return false;
    out.push_back(std::move(m));
  }
  return true;
}

}  // namespace

// The first text that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    std::string s = trimSpace(t);
    if (!s.empty()) return s;
  }
  return {};
}

std::string decodeHTMLEntities(std::string_view s) {
  // Without '&' nothing can change, so the text is copied as is.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const std::map<std::string, std::string> named = {
      {"amp", "&"},      {"lt", "<"},       {"gt", ">"},     {"quot", "\""},   {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"sol", "/"},   {"colon", ":"},  {"period", "."},  {"comma", ","},
      {"quest", "?"},    {"num", "#"},      {"equals", "="}, {"percnt", "%"},  {"lpar", "("},
      {"rpar", ")"},     {"semi", ";"},     {"excl", "!"},   {"commat", "@"},  {"Tab", "\t"},
      {"NewLine", "\n"}, {"copy", "\xC2\xA9"}};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A reference must end in ';' within 32 characters of the '&'; otherwise the '&' is kept
    // literally and scanning resumes after it.
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    std::string_view body = s.substr(i + 1, semi - i - 1);
    if (!body.empty() && body[0] == '#') {
      uint32_t cp = 0;
      bool ok;
      // Both &#x41; and &#65; need at least one digit and nothing after the number, so &#x; and
      // &#12a; stay literal.
      if (body.size() > 1 && (body[1] == 'x' || body[1] == 'X')) {
        auto r = std::from_chars(body.data() + 2, body.data() + body.size(), cp, 16);
        ok = r.ec == std::errc() && r.ptr == body.data() + body.size() && body.size() > 2;
      } else {
        auto r = std::from_chars(body.data() + 1, body.data() + body.size(), cp, 10);
        ok = r.ec == std::errc() && r.ptr == body.data() + body.size() && body.size() > 1;
      }
      if (ok) {
        // Zero, values past U+10FFFF and surrogates become U+FFFD.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        appendRune(out, char32_t(cp));
        i = semi + 1;
        continue;
      }
    } else if (auto it = named.find(std::string(body)); it != named.end()) {
      out += it->second;
      i = semi + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Control bytes reject the reference. Bytes 0x80 and above, space and the listed punctuation are
// percent-encoded so the URI parser accepts them. Example: "my logo.png" becomes "my%20logo.png".
bool parseIconReference(std::string_view text, urls::url& out) {
  std::string enc;
  enc.reserve(text.size());
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    } else {
      enc += char(c);
    }
  }
  auto r = urls::parse_uri_reference(enc);
  if (!r) return false;
  out = urls::url(*r);
  return true;
}

// Returns an empty string for any rejected reference; otherwise an absolute URL without fragment.
std::string resolveIconCandidateURL(const urls::url_view& base, std::string_view refIn) {
  std::string ref = trimSpace(refIn);
  if (ref.empty()) return {};
  urls::url r;
  if (!parseIconReference(ref, r)) return {};
  urls::url dest;
  // A reference that is already absolute keeps its own scheme and host.
  if (!urls::resolve(base, r, dest)) return {};
  std::string scheme = toLower(std::string(dest.scheme()));
  // Only http and https pass, which also drops data: and other schemes; URLs with userinfo or an
  // empty host are refused next.
  if (scheme != "http" && scheme != "https") return {};
  if (dest.has_userinfo()) return {};
  std::string host = dest.host_type() == urls::host_type::name ? std::string(dest.encoded_host())
                                                              : std::string(dest.host_address());
  if (trimSpace(host).empty()) return {};
  dest.remove_fragment();
  return std::string(dest.buffer());
}

bool containsImageMarker(std::string_view s) {
  std::string l = toLower(s);
  for (const char* m : {"logo", "icon", "favicon", "brand", "avatar"})
    if (contains(l, m)) return true;
  return false;
}

bool likelyImageReference(std::string_view s) {
  std::string t = trimSpace(s);
  // Rejects data: URLs and bare words: a reference needs at least one of / . ? #, so "logo" fails
  // while "logo.png" passes.
  if (t.empty() || hasPrefix(toLower(t), "data:")) return false;
  return t.find_first_of("/.?#") != std::string::npos;
}

// Largest width among the tokens, reading the part before 'x'; "any" and unreadable or
// non-positive tokens are skipped. Example: "16x16 32x32" gives 32, "any" alone 0.
int64_t iconDeclaredSize(std::string_view sizes) {
  int64_t best = 0;
  for (auto tok : fields(toLower(trimSpace(sizes)))) {
    if (tok.empty() || tok == "any") continue;
    size_t x = tok.find('x');
    if (x != std::string::npos && x > 0) tok = tok.substr(0, x);
    int64_t v = 0;
    if (readPageNumber(trimSpace(tok), v) && v >= 1) best = std::max(best, v);
  }
  return best;
}

// Each comma-separated part is a URL and an optional descriptor. A density counts 100 per unit, a
// width or height its number, and a missing or unreadable one 1. Example: "a.png 1x, b.png 2x,
// c.png 150w" orders b (200), c (150), a (100).
std::vector<SrcsetCandidate> parseSrcsetCandidates(std::string_view srcsetIn) {
  std::vector<SrcsetCandidate> out;
  std::string srcset = trimSpace(srcsetIn);
  if (srcset.empty()) return out;
  for (const auto& part : split(srcset, ",")) {
    auto f = fields(part);
    if (f.empty()) continue;
    std::string url = trim(f[0], "\"'");
    if (url.empty() || hasPrefix(toLower(url), "data:")) continue;
    int64_t score = 1;
    if (f.size() > 1) {
      std::string d = toLower(trimSpace(f[1]));
      bool isX = !d.empty() && d.back() == 'x';
      // Unit letters are stripped from the end; "1.5x" leaves "1.5", which readPageNumber rejects,
      // so it scores 1.
      std::string num = trimRight(d, "wxh");
      int64_t n = 0;
      if (!readPageNumber(num, n) || n <= 0) {
        score = 1;
      } else {
        score = isX ? n * 100 : n;
      }
    }
    // The offset is the part's position, which keeps page order among equal scores.
    out.push_back(SrcsetCandidate{url, score, int64_t(out.size())});
  }
  std::stable_sort(out.begin(), out.end(), [](const SrcsetCandidate& a, const SrcsetCandidate& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Offset < b.Offset;
  });
  return out;
}

// Keeps each URL once, at its best-ranked position.
std::vector<std::string> srcsetURLs(std::string_view srcset) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : parseSrcsetCandidates(srcset))
    if (seen.insert(c.URL).second) out.push_back(c.URL);
  return out;
}

// The host must equal a listed platform or be a subdomain of it, and then the path must start with
// a brand prefix; relative references have no host and never match.
bool iconCandidateIsPlatformBrand(std::string_view urlText) {
  urls::url u;
  if (!parseIconReference(trimSpace(urlText), u)) return false;
  std::string host = toLower(u.host_type() == urls::host_type::name ? std::string(u.encoded_host())
                                                                    : std::string(u.host_address()));
  if (host.empty()) return false;
  for (const char* h : kPlatformHosts) {
    // The first matching host decides: /favicon.ico under github.com is a brand icon, a project
    // path there is not.
    if (host == h || hasSuffix(host, std::string(".") + h)) {
      std::string path = toLower(std::string(u.path()));
      for (const char* p : kBrandPrefixes)
        if (hasPrefix(path, p)) return true;
      return false;
    }
  }
  return false;
}

std::vector<IconCandidate> dropPlatformBrandIconCandidates(const std::vector<IconCandidate>& in) {
  std::vector<IconCandidate> out;
  for (const auto& c : in)
    if (!iconCandidateIsPlatformBrand(c.URL)) out.push_back(c);
  return out;
}

// Extras go before the first low-priority entry, or at the end when there is none;
// extractIconCandidates marks its trailing plain images and CSS backgrounds that way.
std::vector<IconCandidate> insertIconCandidatesBeforeLowPriority(const std::vector<IconCandidate>& list,
                                                                 const std::vector<IconCandidate>& extra) {
  if (extra.empty()) return list;
  size_t at = list.size();
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].LowPriority) {
      at = i;
      break;
    }
  return insertIconCandidates(list, at, extra);
}

std::vector<IconCandidate> insertIconCandidates(const std::vector<IconCandidate>& list, size_t index,
                                                const std::vector<IconCandidate>& extra) {
  // An index past the end appends.
  if (index > list.size()) index = list.size();
  std::vector<IconCandidate> out(list.begin(), list.begin() + index);
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), list.begin() + index, list.end());
  return out;
}

// The page URL must be absolute; one that does not parse yields no candidates.
std::vector<IconCandidate> extractIconCandidates(std::string_view pageURL, std::string_view page) {
  urls::url base;
  {
    std::string text = trimSpace(pageURL);
    auto p = urls::parse_uri(text);
    if (!p) return {};
    base = urls::url(*p);
  }
  std::vector<std::string> tags;
  {
    // At most 512 matched tags are read.
    re2::StringPiece in(page.data(), page.size());
    re2::StringPiece m;
    while (tags.size() < 512 && RE2::FindAndConsume(&in, tagRE(), &m)) tags.emplace_back(m.data(), m.size());
  }
  std::vector<ParsedTag> parsed;
  parsed.reserve(tags.size());
  for (const auto& t : tags) parsed.push_back(parseIconTag(t));

  // The first usable base element moves every relative reference.
  for (const auto& t : parsed) {
    if (t.name != "base") continue;
    std::string r = resolveIconCandidateURL(base, t.get("href"));
    if (r.empty()) continue;
    // r came from resolveIconCandidateURL, so it is an absolute URL and parses again.
    base = urls::url(*urls::parse_uri(r));
    break;
  }

  Buckets b;
  for (const auto& t : parsed) {
    if (t.name.empty()) continue;
    // A style attribute on any matched tag can add background images.
    appendCSSBackgroundCandidates(b.cssBackgrounds, base, t.get("style"), "style");
    if (t.name == "img") {
      // An img is marked when its id, class, alt or source attributes mention logo, icon, favicon,
      // brand or avatar; marked images outrank other images.
      std::string marks = toLower(t.get("id") + " " + t.get("class") + " " + t.get("alt"));
      std::string srcs =
          toLower(t.get("src") + " " + t.get("data-src") + " " + t.get("data-original") + " " + t.get("data-lazy-src"));
      if (containsImageMarker(marks) || containsImageMarker(srcs)) {
        appendImageAttributeCandidates(b.markedImages, base, t, "image");
      } else {
        appendImageAttributeCandidates(b.otherImages, base, t, "image");
      }
    } else if (t.name == "link") {
      // rel is lowercased with whitespace collapsed. The icon test is a substring, so "shortcut
      // icon" and "apple-touch-icon" both count.
      std::string rel = toLower(join(fields(t.get("rel")), " "));
      if (rel == "manifest" || contains(rel, "web-app-manifest")) {
        appendTypedIconCandidate(b.manifests, base, t.get("href"), "manifest", true);
      } else if (contains(rel, "icon")) {
        // The declared size is kept for the sort at the end.
        if (appendTypedIconCandidate(b.linkIcons, base, t.get("href"), "link", false))
          b.linkIcons.back().DeclaredSize = iconDeclaredSize(t.get("sizes"));
      } else if (contains(rel, "image_src")) {
        appendIconCandidate(b.metaImages, base, t.get("href"), "meta");
      } else if (contains(rel, "preload") && equalFold(trimSpace(t.get("as")), "image")) {
        appendImageAttributeCandidates(b.metaImages, base, t, "link");
      }
    } else if (t.name == "meta") {
      // property wins over name, then itemprop.
      std::string name = toLower(firstNonEmpty({t.get("property"), t.get("name"), t.get("itemprop")}));
      for (const char* m : kMetaImageNames)
        if (name == m) {
          appendIconCandidate(b.metaImages, base, t.get("content"), "meta");
          break;
        }
    } else if (t.name == "input") {
      if (equalFold(trimSpace(t.get("type")), "image")) appendImageAttributeCandidates(b.otherImages, base, t, "image");
    } else if (t.name == "video") {
      appendIconCandidate(b.otherImages, base, t.get("poster"), "image");
    } else if (t.name == "source") {
      appendImageAttributeCandidates(b.otherImages, base, t, "image");
    } else if (t.name == "embed" || t.name == "object") {
      // data is preferred over src.
      appendIconCandidate(b.otherImages, base, firstNonEmpty({t.get("data"), t.get("src")}), "image");
    }
  }

  {
    re2::StringPiece in(page.data(), page.size());
    re2::StringPiece attrs, body;
    // Scripts are searched in the raw page, apart from the 512-tag limit, at most 32 of them.
    for (int n = 0; n < 32 && RE2::FindAndConsume(&in, scriptRE(), &attrs, &body); n++) {
      // The tag is rebuilt from the captured attributes so parseIconTag can read its type.
      ParsedTag t = parseIconTag("<script" + std::string(attrs.data(), attrs.size()) + ">");
      if (contains(toLower(t.get("type")), "ld+json"))
        appendJSONLDImageCandidates(b.jsonLDImages, base, std::string_view(body.data(), body.size()));
    }
  }
  {
    re2::StringPiece in(page.data(), page.size());
    re2::StringPiece body;
    for (int n = 0; n < 32 && RE2::FindAndConsume(&in, styleRE(), &body); n++)
      appendCSSBackgroundCandidates(b.cssBackgrounds, base, std::string_view(body.data(), body.size()), "style");
  }
  // Plain images and CSS backgrounds are marked low priority so
  // insertIconCandidatesBeforeLowPriority can place extra candidates ahead of them.
  for (auto& c : b.otherImages) c.LowPriority = true;
  for (auto& c : b.cssBackgrounds) c.LowPriority = true;
  // Largest declared size first; undeclared sizes (0) go last, and equal sizes keep page order.
  std::stable_sort(b.linkIcons.begin(), b.linkIcons.end(),
                   [](const IconCandidate& x, const IconCandidate& y) { return x.DeclaredSize > y.DeclaredSize; });
  // Platform brand icons are filtered after all buckets are joined; duplicates across buckets are
  // kept.
  return dropPlatformBrandIconCandidates(b.list());
}

std::vector<IconCandidate> extractManifestIconCandidates(std::string_view manifestURL, std::string_view body) {
  urls::url base;
  {
    std::string text = trimSpace(manifestURL);
    auto p = urls::parse_uri(text);
    if (!p) return {};
    base = urls::url(*p);
  }
  auto j = parseIconJSON(body);
  // A manifest that is not an object, or has a list of the wrong type below, yields no candidates
  // at all.
  if (!j || !j->is_object()) return {};
  std::vector<ManifestImage> icons, screenshots;
  std::vector<std::vector<ManifestImage>> shortcutIcons;
  if (!readManifestImages(*j, "icons", icons) || !readManifestImages(*j, "screenshots", screenshots)) return {};
  if (const Json* sc = findMember(*j, "shortcuts"); sc && !sc->is_null()) {
    if (!sc->is_array()) return {};
    for (const auto& e : *sc) {
      // Null shortcuts are skipped; any other non-object rejects the manifest.
      if (e.is_null()) continue;
      if (!e.is_object()) return {};
      std::vector<ManifestImage> list;
      if (!readManifestImages(e, "icons", list)) return {};
      shortcutIcons.push_back(std::move(list));
    }
  }
  struct Ranked {
    IconCandidate c;
    int64_t score, offset;
  };
  std::vector<Ranked> ranked;
  int64_t counter = 0;
  // Each image adds its srcset entries, each scored by the larger of the image's score and its
  // own, then its src at the image's score; counter records the order across all lists.
  auto walk = [&](const std::vector<ManifestImage>& list, bool screenshot) {
    for (const auto& m : list) {
      auto entries = parseSrcsetCandidates(m.Srcset);
      if (entries.empty() && trimSpace(m.Src).empty()) continue;
      // Screenshots lose one point so an icon of the same size ranks first; a 1280x720 screenshot
      // still scores 1279 and outranks a 192x192 icon at 194.
      int64_t baseScore = manifestImageScore(m.Sizes, m.Purpose) - (screenshot ? 1 : 0);
      std::string source = screenshot ? "manifest-image" : "manifest";
      for (const auto& e : entries) {
        std::string u = resolveIconCandidateURL(base, e.URL);
        if (u.empty()) continue;
        ranked.push_back(Ranked{IconCandidate{u, source, false, false, 0}, std::max(baseScore, e.Score), counter++});
      }
      if (!trimSpace(m.Src).empty()) {
        std::string u = resolveIconCandidateURL(base, m.Src);
        if (!u.empty()) ranked.push_back(Ranked{IconCandidate{u, source, false, false, 0}, baseScore, counter++});
      }
    }
  };
  // The walk order sets the tie-break: icons, then shortcut icons, then screenshots.
  walk(icons, false);
  for (const auto& s : shortcutIcons) walk(s, false);
  walk(screenshots, true);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.offset < b.offset;
  });
  std::vector<IconCandidate> out;
  std::set<std::string> seen;
  // After sorting, only the first and so best-ranked occurrence of each URL is kept.
  for (const auto& r : ranked)
    if (seen.insert(r.c.URL).second) out.push_back(r.c);
  return out;
}

}  // namespace vorna::icons
