/*
 * Routes requests by URL path to handlers registered as exact paths ("/x") or subtrees ("/x/"),
 * the longest matching subtree winning. handle fills exact_ with every pattern and keeps subtrees_
 * as pointers into it, sorted longest first; lookup tries the exact map, then the subtrees in that
 * order. serve first cleans the path, cheaply checked by isCleanRequestPath, and leaves unclean
 * paths or paths missing a registered trailing slash to match, which builds a 301 redirect that
 * keeps the query. A found handler runs in the caller's thread when marked non-blocking and is
 * otherwise handed to runOnWorker.
 */
#include "http/mux.h"

#include <algorithm>
#include <stdexcept>

#include "base/strings.h"

namespace vorna::http {

namespace {

// True when cleanRequestPath would return `p` itself (the common case, which
// then costs no copy).
bool isCleanRequestPath(std::string_view p) {
  // After each '/' the rest must not start a second '/', "./" or "../", nor be "." or ".."; for
  // example "/a//b" and "/a/../b" fail while "/a/.b" and "/a/" pass.
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (hasPrefix(rest, "/") || rest == "." || rest == ".." || hasPrefix(rest, "./") || hasPrefix(rest, "../"))
      return false;
  }
  return true;
}

}  // namespace

// An empty path becomes "/", a missing leading slash is added, and cleanPath does the rest; its
// trailing slash is put back unless the result is "/" alone.
std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string s(p);
  if (s[0] != '/') s = "/" + s;
  std::string np = cleanPath(s);
  if (s.back() == '/' && np != "/") {
    // When the input is exactly the cleaned path plus one slash, the input string is reused:
    // "/a/b/" gives "/a/b" and then "/a/b/" itself; "/a/./b/" gives "/a/b" and gets "/" appended.
    if (s.size() == np.size() + 1 && hasPrefix(s, np)) np = s;
    else np += "/";
  }
  return np;
}

void ServeMux::handle(const std::string& pattern, Handler h) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (pattern[0] != '/') throw std::invalid_argument("http: pattern must start with /: " + pattern);
  if (!h) throw std::invalid_argument("http: nil handler");
  // Both forms of a pattern go into exact_, so "/x" and "/x/" are distinct keys and may both be
  // registered.
  if (exact_.contains(pattern)) throw std::invalid_argument("http: multiple registrations for " + pattern);
  auto it = exact_.emplace(pattern, std::move(h)).first;
  if (pattern.back() == '/') {
    // The pointer stays valid because unordered_map nodes do not move on rehash; the stable sort
    // puts longer patterns first and keeps registration order among equal lengths.
    subtrees_.emplace_back(pattern, &it->second);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

const Handler* ServeMux::lookup(const std::string& path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  // Subtrees are longest first, so "/tree/deeper/y" matches "/tree/deeper/" before "/tree/".
  for (const auto& [p, h] : subtrees_) {
    if (hasPrefix(path, p)) {
      if (pattern) *pattern = p;
      return h;
    }
  }
  return nullptr;
}

bool ServeMux::shouldRedirect(const std::string& path) const {
  if (path.empty() || exact_.contains(path)) return false;
  if (path.back() == '/') return false;
  // The buffer is reused per thread, so serve may run on several threads without sharing it.
  thread_local std::string withSlash;  // no allocation per request
  withSlash.assign(path).push_back('/');
  return exact_.contains(withSlash);
}

Handler ServeMux::match(const Request& r, std::string* pattern) const {
  if (pattern) pattern->clear();
  std::string path = cleanRequestPath(r.url.path);
  // The missing-slash redirect is checked before the cleaning one, so it sends "/tree" straight to
  // "/tree/" with the query.
  if (shouldRedirect(path)) {
    URL u;
    u.path = path + "/";
    u.rawQuery = r.url.rawQuery;
    return redirectHandler(u.string(), 301);
  }
  if (path != r.url.path) {
    URL u;
    u.path = path;
    u.rawQuery = r.url.rawQuery;
    return redirectHandler(u.string(), 301);
  }
  if (const Handler* h = lookup(path, pattern)) return *h;
  return notFoundHandler();
}

void ServeMux::serve(ResponseWriter& w, Request& r) {
  // A request target of "*" gets 400, and on HTTP/1.1 or later the connection is closed too.
  if (r.requestURI == "*") {
    if (r.protoAtLeast(1, 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  std::string cleaned;
  if (!isCleanRequestPath(r.url.path)) cleaned = cleanRequestPath(r.url.path);
  const std::string& path = cleaned.empty() ? r.url.path : cleaned;
  // Redirect cases go through match, which builds the same clean path again; ordinary requests
  // take the lookup below without that copy.
  if (shouldRedirect(path) || path != r.url.path) {
    match(r)(w, r);
    return;
  }
  std::string& pattern = r.pattern;
  if (const Handler* h = lookup(path, &pattern)) {
    if (isNonBlocking(*h)) (*h)(w, r);
    else runOnWorker(w, r, [h](ResponseWriter& w2, Request& r2) { (*h)(w2, r2); });
    return;
  }
  notFound(w, r);
}

Handler ServeMux::handler() {
  // The mux itself only routes; each route decides where it runs.
  return nonBlocking([this](ResponseWriter& w, Request& r) { serve(w, r); });
}

}  // namespace vorna::http
