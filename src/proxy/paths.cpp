#include "proxy/paths.h"

#include "base/strings.h"

namespace vorna::proxy {
namespace {

std::string trimBase(std::string_view base) { return trimRight(trimSpace(base), "/"); }

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = hasSuffix(a, "/");
  bool bslash = hasPrefix(b, "/");
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string backendUpstreamPath(std::string_view base, std::string_view p) {
  std::string b = trimBase(base);
  std::string path(p);
  if (path.empty()) path = "/";
  if (path[0] != '/') path = "/" + path;
  if (b.empty()) return path;
  if (path == b || hasPrefix(path, b + "/")) return path;
  if (path == "/") return b + "/";
  return b + path;
}

std::string backendConfiguredPath(std::string_view base, std::string_view configured) {
  std::string b = trimBase(base);
  std::string c = trimSpace(configured);
  if (b.empty()) return c;
  if (c.empty() || c == "/") return b + "/";
  if (c == b || hasPrefix(c, b + "/")) return c;
  return b + "/" + trimLeft(c, "/");
}

bool matchesAuthTokenPath(std::string_view path, std::string_view configured) {
  std::string x = trimRight(trimSpace(configured), "/");
  if (x.empty()) return false;
  return path == x || hasPrefix(path, x + "/");
}

bool matchesBackendConfiguredPath(std::string_view path, std::string_view base, std::string_view configured) {
  if (matchesAuthTokenPath(path, configured)) return true;
  if (trimSpace(base).empty()) return false;
  return matchesAuthTokenPath(path, backendConfiguredPath(base, configured));
}

}  // namespace vorna::proxy
