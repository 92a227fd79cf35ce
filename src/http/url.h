// URL of a request, with the semantics of Go's net/url where handlers rely on
// them: `path` is decoded, `rawPath` holds the original encoding only when it
// differs from the default encoding of `path`, `rawQuery` is kept as sent.
// Boost.URL does the parsing; the fields keep Go's shapes so that handlers
// read like their design.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorna::http {

// An ordered multi-map of query or form values.
class Values {
 public:
  const std::string& get(std::string_view key) const;  // "" when absent
  std::vector<std::string> all(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value);
  void set(std::string key, std::string value);
  void del(std::string_view key);
  // "a=1&b=x+y", keys sorted as Go's Values.Encode does.
  std::string encode() const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Go's url.ParseQuery: pairs split on "&", "+" means space; a malformed pair
// is skipped and reported by the error (the good pairs are still returned).
Values parseQuery(std::string_view raw, Error* firstError = nullptr);

std::string queryEscape(std::string_view s);     // space → "+"
std::string pathEscape(std::string_view s);      // one path segment, space → "%20"
Result<std::string> queryUnescape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);
// Escapes a whole path ("/" kept) as Go's URL.EscapedPath does for a path without RawPath.
std::string escapePath(std::string_view path);

struct URL {
  std::string scheme{};   // "" for origin-form request targets
  std::string opaque{};   // "x@y" of "mailto:x@y": a scheme without "//" and a path without "/"
  std::string user{};     // userinfo as sent (rare)
  std::string host{};     // host[:port] of absolute URLs
  std::string path{};     // decoded
  std::string rawPath{};  // original encoding, only when it differs from escapePath(path)
  std::string rawQuery{};
  std::string fragment{};
  bool forceQuery = false;

  // Go's ParseRequestURI: an absolute URI or an absolute path ("*" allowed); no fragment split.
  static Result<URL> parseRequestURI(std::string_view raw);
  // Go's url.Parse: any URL reference (fragment split off).
  static Result<URL> parse(std::string_view raw);

  // RawPath when it is a valid encoding of Path, else escapePath(path).
  std::string escapedPath() const;
  // Sets path and rawPath from an encoded path.
  Status setEscapedPath(std::string_view p);
  // EscapedPath plus "?" + rawQuery: what goes on the request line.
  std::string requestURI() const;
  void appendRequestURI(std::string& out) const;
  std::string string() const;
  Values query() const { return parseQuery(rawQuery); }
  bool isAbs() const { return !scheme.empty(); }
  // Go's URL.ResolveReference.
  URL resolveReference(const URL& ref) const;
  std::string hostname() const;  // host without port and brackets
  std::string port() const;
};

namespace detail {
// parseRequestURI without its one-pass reading of plain paths: the fuzzer
// checks that both readings agree.
Result<URL> parseRequestURIGeneral(std::string_view raw);
}  // namespace detail

}  // namespace vorna::http
