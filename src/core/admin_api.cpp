/*
 * Builds and consults the admin API dispatch table: exact rows sit in a map keyed by (path,
 * method), patterns are split at their single "{}" into prefix and suffix and kept sorted by fixed
 * length, and families are kept sorted by prefix length. Registration throws on mistakes; match
 * tries exact rows, then patterns, then families.
 */
#include "core/admin_api.h"

#include <algorithm>
#include <stdexcept>

#include "base/strings.h"
#include "core/reply.h"

namespace vorna::core {
namespace {

bool methodMatches(std::string_view rowMethod, std::string_view method) {
  return rowMethod.empty() || rowMethod == method;
}

void requireAPIPath(std::string_view path) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("admin API row must start with '/': " + std::string(path));
}

}  // namespace

void AdminAPI::exact(std::string method, std::string path, APIHandler h) {
  requireAPIPath(path);
  if (!h) throw std::invalid_argument("admin API row without handler: " + path);
  // A row for one method and a row for method "" on the same path are separate keys, so both may
  // be added.
  auto key = std::make_pair(path, method);
  if (exact_.count(key)) throw std::invalid_argument("duplicate admin API row: " + method + " " + path);
  exact_.emplace(std::move(key), std::move(h));
}

void AdminAPI::pattern(std::string method, std::string pattern, APIHandler h) {
  requireAPIPath(pattern);
  if (!h) throw std::invalid_argument("admin API row without handler: " + pattern);
  auto at = pattern.find("{}");
  if (at == std::string::npos || pattern.find("{}", at + 2) != std::string::npos)
    throw std::invalid_argument("admin API pattern needs exactly one {}: " + pattern);
  PatternRow row{std::move(method), pattern.substr(0, at), pattern.substr(at + 2), std::move(h)};
  for (const auto& p : patterns_)
    if (p.method == row.method && p.prefix == row.prefix && p.suffix == row.suffix)
      throw std::invalid_argument("duplicate admin API row: " + row.method + " " + pattern);
  // Insertion goes before the first row with strictly less fixed text, so equal lengths keep their
  // order of addition: "/apps/{}/status" (13 fixed characters) lands ahead of "/apps/{}" (6).
  auto fixed = [](const PatternRow& p) { return p.prefix.size() + p.suffix.size(); };
  auto pos = std::find_if(patterns_.begin(), patterns_.end(), [&](const PatternRow& p) { return fixed(p) < fixed(row); });
  patterns_.insert(pos, std::move(row));
}

void AdminAPI::family(std::string prefix, APIHandler h) {
  requireAPIPath(prefix);
  if (!h) throw std::invalid_argument("admin API row without handler: " + prefix);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  for (const auto& f : families_)
    if (f.prefix == prefix) throw std::invalid_argument("duplicate admin API family: " + prefix);
  auto pos = std::find_if(families_.begin(), families_.end(),
                          [&](const FamilyRow& f) { return f.prefix.size() < prefix.size(); });
  families_.insert(pos, FamilyRow{std::move(prefix), std::move(h)});
}

const APIHandler* AdminAPI::match(std::string_view method, std::string_view path, APICall& call) const {
  call.path = std::string(path);
  call.param.clear();
  // The request's own method is tried before the empty method, so a method-specific exact row
  // beats a catch-all row on the same path.
  for (std::string_view m : {method, std::string_view()}) {
    auto it = exact_.find(std::make_pair(std::string(path), std::string(m)));
    if (it != exact_.end()) return &it->second;
  }
  for (const auto& p : patterns_) {
    if (!methodMatches(p.method, method)) continue;
    // The length check keeps prefix and suffix from overlapping: "/shares//toggle" is exactly the
    // 15 fixed characters of "/shares/{}/toggle" and yields an empty parameter.
    if (path.size() < p.prefix.size() + p.suffix.size()) continue;
    if (!hasPrefix(path, p.prefix) || !hasSuffix(path, p.suffix)) continue;
    call.param = std::string(path.substr(p.prefix.size(), path.size() - p.prefix.size() - p.suffix.size()));
    return &p.h;
  }
  for (const auto& f : families_) {
    // The "/" boundary keeps "/dockerx" out of the "/docker" family.
    if (path == f.prefix || hasPrefix(path, f.prefix + "/")) return &f.h;
  }
  return nullptr;
}

void AdminAPI::serve(http::ResponseWriter& w, http::Request& r, std::string_view root) const {
  std::string_view path = r.url.path;
  // The root is stripped only when present; match then sees the path below it.
  if (hasPrefix(path, root)) path.remove_prefix(root.size());
  APICall call;
  if (const APIHandler* h = match(r.method, path, call)) return (*h)(w, r, call);
  jsonError(w, "接口不存在", 404);
}

}  // namespace vorna::core
