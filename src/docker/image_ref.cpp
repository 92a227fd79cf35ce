/*
 * Parses and checks image references against the engine's reference grammar with hand-written
 * character tests. parseDockerImageReference peels off a digest after the last "@", then a leading
 * part that looks like a registry, then a tag after a ":" with no "/" behind it, and validates the
 * remaining path and lengths. dockerImageNameValid and dockerImageTagValid reuse the same
 * component and domain checks. Registry aliases fold into kDockerDefaultRegistry, so that Display
 * and key() stay stable when reparsed.
 */
#include "docker/image_ref.h"

#include <algorithm>

#include "base/strings.h"

namespace vorna::docker {

std::string ImageReference::key() const {
  // For example, "nginx" keys as "nginx:latest". With a digest the tag is left out, giving
  // "nginx@sha256:…".
  if (!Digest.empty()) return Display + "@" + Digest;
  return Display + ":" + Tag;
}

bool ImageReference::checkable() const { return Registry == kDockerDefaultRegistry && !Tag.empty() && Digest.empty(); }

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTagLength = 128;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWord(char c) { return isAlnum(c) || c == '_'; }

// One path component: alphanumerics joined by one ".", one or two "_", or
// any number of "-". Capitals pass (the engine itself refuses them with its
// own message).
bool validPathComponent(std::string_view c) {
  // Components start and end alphanumeric. "a--b" and "a__b" pass, while "a..b", "a___b" and "x_"
  // fail.
  if (c.empty() || !isAlnum(c.front()) || !isAlnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (isAlnum(c[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < c.size() && !isAlnum(c[j])) j++;
    std::string_view sep = c.substr(i, j - i);
    bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (sep != "." && sep != "_" && sep != "__" && !dashes) return false;
    i = j;
  }
  return true;
}

bool validPath(std::string_view path) {
  if (path.empty()) return false;
  for (const auto& c : split(path, "/"))
    if (!validPathComponent(c)) return false;
  return true;
}

// host[:port], the host a name of dot-separated labels or a bracketed IPv6
// address.
bool validDomain(std::string_view d) {
  std::string_view host = d;
  if (!d.empty() && d[0] == '[') {
    size_t close = d.find(']');
    // At least two characters must sit between the brackets: "[::]" passes, "[:]" fails.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : d.substr(1, close - 1))
      if (!isHex(c) && c != ':' && c != '.') return false;
    host = d.substr(0, close + 1);
    d.remove_prefix(close + 1);
    if (d.empty()) return true;
    if (d[0] != ':') return false;
  } else {
    size_t colon = d.find(':');
    host = d.substr(0, colon);
    // Each label is alphanumerics and "-" only, so "reg_istry.test" is refused.
    for (const auto& label : split(host, ".")) {
      if (label.empty() || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
      for (char c : label)
        if (!isAlnum(c) && c != '-') return false;
    }
    if (colon == std::string_view::npos) return true;
    d.remove_prefix(colon);
  }
  // A ":" must be followed by digits only, so "host:" fails.
  std::string_view port = d.substr(1);
  return !port.empty() && std::all_of(port.begin(), port.end(), isDigit);
}

// algorithm ":" at least 32 hexadecimal digits; the algorithm is letters
// and digits in parts joined by "+", ".", "-" or "_".
bool validDigest(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = d.substr(0, colon), hex = d.substr(colon + 1);
  // The hex part needs at least 32 digits, so "sha256:0123" fails.
  if (hex.size() < 32 || !std::all_of(hex.begin(), hex.end(), isHex)) return false;
  bool start = true;
  for (char c : alg) {
    if (start) {
      // Each part of the algorithm begins with a letter. The check after the loop refuses an empty
      // algorithm and one ending in a separator, such as "sha256+".
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
      start = false;
    } else if (c == '+' || c == '.' || c == '-' || c == '_') {
      start = true;
    } else if (!isAlnum(c)) {
      return false;
    }
  }
  return !alg.empty() && !start;
}

// "team/app" keeps "team" as path, while "localhost/app", "host:5000/app" and "my.org/app" treat
// the first part as a registry.
bool looksLikeRegistry(std::string_view first) {
  return first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
         first == "localhost";
}

}  // namespace

bool dockerImageTagValid(std::string_view tag) {
  // The first character must be a word character, so ".x" and "-x" fail; at most 128 characters.
  if (tag.empty() || tag.size() > kMaxTagLength || !isWord(tag[0])) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) { return isWord(c) || c == '.' || c == '-'; });
}

bool dockerImageNameValid(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  size_t slash = name.find('/');
  // The domain is only checked when the first part reads as a registry; otherwise the whole name
  // is a path.
  if (slash != std::string_view::npos && looksLikeRegistry(name.substr(0, slash)))
    return validDomain(name.substr(0, slash)) && validPath(name.substr(slash + 1));
  return validPath(name);
}

Result<ImageReference> parseDockerImageReference(std::string_view raw) {
  std::string text = trimSpace(raw);
  if (text.empty()) return fail("镜像名称为空");
  if (text == "<none>:<none>") return fail("无效的镜像引用");
  // Nothing but visible ASCII: no control bytes, line ends, NUL or blanks
  // reach an engine, a registry request or a Compose file.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; })) return fail("无效的镜像引用");
  ImageReference ref;
  ref.Raw = text;
  ref.Registry = std::string(kDockerDefaultRegistry);

  // The last "@" is used, so an earlier "@" stays in the name and fails the path check.
  if (auto at = text.rfind('@'); at != std::string::npos) {
    ref.Digest = text.substr(at + 1);
    if (!validDigest(ref.Digest)) return fail("无效的镜像引用");
    text.resize(at);
  }
  std::string domain;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string first = text.substr(0, slash);
    if (looksLikeRegistry(first)) {
      if (!validDomain(first)) return fail("无效的镜像引用");
      domain = first;
      ref.Registry = toLower(first);
      text = text.substr(slash + 1);
    }
  }
  // A ":" counts as the tag only when no "/" follows it.
  if (auto colon = text.rfind(':'); colon != std::string::npos && text.find('/', colon) == std::string::npos) {
    ref.Tag = text.substr(colon + 1);
    text.resize(colon);
  }
  // Slashes around the name are dropped, so "/nginx/" parses as "nginx".
  std::string name = trim(text, "/");
  if (name.empty()) return fail("镜像名称为空");
  // The 255 limit counts the registry plus its "/", e.g. "myhost:5000/app" is 11+1+3 = 15.
  size_t nameLength = (domain.empty() ? 0 : domain.size() + 1) + name.size();
  if (!validPath(name) || nameLength > kMaxNameLength) return fail("无效的镜像引用");
  // An empty tag, as in "nginx:", becomes "latest".
  if (ref.Tag.empty()) ref.Tag = "latest";
  if (ref.Tag == "<none>" || !dockerImageTagValid(ref.Tag)) return fail("无效的镜像标签");

  bool defaultRegistry = ref.Registry == kDockerDefaultRegistry;
  // "index.docker.io/nginx" and "registry-1.docker.io/nginx" end up the same as "nginx".
  for (auto alias : kDockerDefaultRegistryAliases) defaultRegistry |= ref.Registry == alias;
  if (defaultRegistry) {
    ref.Registry = std::string(kDockerDefaultRegistry);
    // A name whose first part would read as a registry keeps the registry
    // in front, so the key parses back to this same reference.
    size_t slash = name.find('/');
    bool spelled = slash != std::string::npos && looksLikeRegistry(std::string_view(name).substr(0, slash));
    // For example, "docker.io/my.org/app" keeps "docker.io/" in Display; without it the key would
    // reparse "my.org" as the registry.
    ref.Display = spelled ? std::string(kDockerDefaultRegistry) + "/" + name : name;
    // Single-component names on the public registry live under "library/": "nginx" gives
    // "library/nginx".
    ref.Repository = name.find('/') == std::string::npos ? "library/" + name : name;
  } else {
    ref.Display = ref.Registry + "/" + name;
    ref.Repository = name;
  }
  return ref;
}

}  // namespace vorna::docker
