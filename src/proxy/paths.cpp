/*
 * Maps a request path, or a configured add-on path, onto a backend's base path, and tests whether
 * a request path lies at or below a configured one. Both mapping functions trim the base through
 * trimBase first. matchesBackendConfiguredPath builds on the other two, so a configured path
 * matches whether a request carries it bare or under the base.
 */
#include "proxy/paths.h"

#include "base/strings.h"

namespace vorna::proxy {
namespace {

// A base of "/" trims to empty and so acts as no base: ("/", "/x") maps to "/x".
std::string trimBase(std::string_view base) { return trimRight(trimSpace(base), "/"); }

}  // namespace

std::string backendUpstreamPath(std::string_view base, std::string_view p) {
  std::string b = trimBase(base);
  std::string path(p);
  if (path.empty()) path = "/";
  if (path[0] != '/') path = "/" + path;
  // Dot segments go before the base path is put in front, so "/../x" cannot
  // climb out of it (a bound domain's requests reach here uncleaned).
  bool trailing = path.size() > 1 && path.back() == '/';
  path = cleanPath(path);
  // The cleaned path has lost its trailing slash, so it is put back: "/x/../../etc/" cleans to
  // "/etc" and, under "/app", ends as "/app/etc/".
  if (trailing && path != "/") path += '/';
  if (b.empty()) return path;
  // A path counts as already based only at a segment boundary: under "/app", "/apple" becomes
  // "/app/apple".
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
  // A configured "/" trims to empty here and so never matches.
  if (x.empty()) return false;
  return path == x || hasPrefix(path, x + "/");
}

bool matchesBackendConfiguredPath(std::string_view path, std::string_view base, std::string_view configured) {
  if (matchesAuthTokenPath(path, configured)) return true;
  if (trimSpace(base).empty()) return false;
  return matchesAuthTokenPath(path, backendConfiguredPath(base, configured));
}

}  // namespace vorna::proxy
