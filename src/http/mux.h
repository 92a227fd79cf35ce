// ServeMux: the pattern multiplexer of Go (1.21 rules, paths only).
//   "/x"   matches exactly /x
//   "/x/"  matches /x/ and everything below it (a subtree)
// The longest matching pattern wins. A path that is not clean is redirected
// (301) to its clean form; a request for "/x" is redirected to "/x/" when only
// the subtree is registered. The query is kept on both redirects.
// Register everything before serving; serve() is then safe from any thread.
// On an event loop, a route runs there only when its handler is marked
// nonBlocking; every other route moves to a worker thread.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "http/handler.h"

namespace vorna::http {

class ServeMux {
 public:
  // Throws std::invalid_argument on an empty pattern, one not starting with
  // "/", a missing handler or a duplicate registration (programming errors).
  void handle(const std::string& pattern, Handler h);
  void serve(ResponseWriter& w, Request& r);
  // A Handler that serves through this mux (which must outlive it).
  Handler handler();

  // The handler for r and the pattern it was registered with ("" for the
  // not-found or redirect handlers). Does not run it.
  Handler match(const Request& r, std::string* pattern = nullptr) const;

 private:
  const Handler* lookup(const std::string& path, std::string* pattern) const;
  bool shouldRedirect(const std::string& path) const;

  // Looked up up to three times per request; nodes stay put, so subtrees_
  // may point into it.
  std::unordered_map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, const Handler*>> subtrees_;  // longest first
};

// Go's http cleanPath: a leading "/", path.Clean, the trailing slash kept.
std::string cleanRequestPath(std::string_view p);

}  // namespace vorna::http
