// AdminAPI: the admin API dispatcher as a table. Every subsystem adds its
// rows in its install; the dispatcher matches a request's path below the
// admin API root (".../api") and its method against the rows:
//
//   exact("GET", "/settings", h)              the path itself
//   pattern("POST", "/things/{}/toggle", h)   "{}" stands for any text
//                                             (possibly empty, "/" included),
//                                             handed to the handler unchecked
//   family("/things", h)                      the path and everything below
//                                             it, any method
//
// Exact rows win over patterns, patterns over families; among patterns the
// one with the longest fixed text wins, among families the longest. A row
// with the method "" takes every method. A path no row takes, or a known path
// with another method, is answered 404 "接口不存在".
//
// Rows are added before serving starts (a duplicate row is a programming
// error and throws); serve() is then safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::core {

// What the dispatcher hands a row's handler.
struct APICall {
  std::string path;   // below the admin API root, e.g. "/things/ab12/toggle"
  std::string param;  // the text "{}" stood for ("" for exact and family rows)
};

using APIHandler = std::function<void(http::ResponseWriter&, http::Request&, const APICall&)>;

class AdminAPI {
 public:
  void exact(std::string method, std::string path, APIHandler h);
  void pattern(std::string method, std::string pattern, APIHandler h);
  void family(std::string prefix, APIHandler h);

  // Answers a request whose path starts with `root` (the admin API root).
  void serve(http::ResponseWriter& w, http::Request& r, std::string_view root) const;
  // The row for a method and an API path, or nullptr.
  const APIHandler* match(std::string_view method, std::string_view path, APICall& call) const;

 private:
  struct PatternRow {
    std::string method, prefix, suffix;
    APIHandler h;
  };
  struct FamilyRow {
    std::string prefix;
    APIHandler h;
  };
  std::map<std::pair<std::string, std::string>, APIHandler, std::less<>> exact_;  // (path, method)
  std::vector<PatternRow> patterns_;  // longest fixed text first
  std::vector<FamilyRow> families_;   // longest first
};

}  // namespace vorna::core
