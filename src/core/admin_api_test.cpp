/*
 * Tests the admin API table through serve with handlers that echo their name and parameter,
 * covering the precedence of exact, pattern and family rows, method handling, longest-first
 * ordering and the registration mistakes that throw.
 */
#include "core/admin_api.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/request.h"

namespace vorna::core {
namespace {

// A table whose handlers answer with their own name and the text "{}" stood for.
class AdminAPITest : public ::testing::Test {
 protected:
  APIHandler named(std::string name) {
    return [name](http::ResponseWriter& w, http::Request&, const APICall& c) {
      w.write(c.param.empty() ? name : name + ":" + c.param);
    };
  }

  std::string serve(const std::string& method, const std::string& apiPath) {
    auto r = testkit::request(method, "/@admin/api" + apiPath).build();
    testkit::ResponseRecorder w;
    api.serve(w, r, "/@admin/api");
    // Errors come back as a JSON body whose "msg" field is joined to the status code, giving for
    // example "404 接口不存在".
    if (w.code != 200) return std::to_string(w.code) + " " + parseJSON(w.body).value()["msg"].get<std::string>();
    return w.body;
  }

  AdminAPI api;
};

TEST_F(AdminAPITest, RowsMatchByKindThenByLength) {
  api.exact("GET", "/shares", named("list"));
  api.exact("POST", "/shares", named("upsert"));
  api.pattern("POST", "/shares/{}/toggle", named("toggle"));
  api.pattern("DELETE", "/shares/{}", named("delete"));
  api.family("/docker", named("docker"));
  api.family("/docker/images", named("images"));
  api.exact("", "/any", named("any"));

  // "DELETE /shares/x/toggle" skips the POST toggle pattern and falls to "/shares/{}", whose
  // parameter is then "x/toggle"; "GET /shares/x/toggle" finds no GET pattern and no family, hence
  // 404.
  struct Case {
    const char *method, *path, *want;
  } cases[] = {
      {"GET", "/shares", "list"},
      {"POST", "/shares", "upsert"},
      {"POST", "/shares/ab12/toggle", "toggle:ab12"},
      {"POST", "/shares//toggle", "toggle"},               // the text may be empty
      {"DELETE", "/shares/a/b", "delete:a/b"},             // and hold slashes, unchecked
      {"DELETE", "/shares/x/toggle", "delete:x/toggle"},   // another method: the next pattern
      {"GET", "/docker", "docker"},
      {"PATCH", "/docker/containers/1", "docker"},         // families take every method
      {"GET", "/docker/images/x", "images"},               // the longest family wins
      {"PUT", "/any", "any"},
      {"PUT", "/shares", "404 接口不存在"},                 // a known path with another method
      {"GET", "/shares/x/toggle", "404 接口不存在"},
      {"GET", "/dockerx", "404 接口不存在"},
      {"GET", "/nothing", "404 接口不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.method, c.path), c.want) << c.method << " " << c.path;
}

// The shorter pattern is added first, yet the one with 13 fixed characters is sorted ahead, so it
// takes "/apps/a1/status", while "/apps/a1" is too short for it and goes to "/apps/{}".
TEST_F(AdminAPITest, PatternsWithMoreFixedTextWinWhateverTheOrderAdded) {
  api.pattern("GET", "/apps/{}", named("app"));
  api.pattern("GET", "/apps/{}/status", named("status"));
  EXPECT_EQ(serve("GET", "/apps/a1/status"), "status:a1");
  EXPECT_EQ(serve("GET", "/apps/a1"), "app:a1");
}

// Duplicates, paths without a leading slash, patterns with zero or two "{}", a family differing
// only by a trailing slash and a null handler all throw std::invalid_argument.
TEST_F(AdminAPITest, RegistrationMistakesThrow) {
  api.exact("GET", "/x", named("x"));
  EXPECT_THROW(api.exact("GET", "/x", named("again")), std::invalid_argument);
  EXPECT_THROW(api.exact("GET", "nope", named("x")), std::invalid_argument);
  EXPECT_THROW(api.pattern("GET", "/a/b", named("x")), std::invalid_argument);
  EXPECT_THROW(api.pattern("GET", "/a/{}/{}", named("x")), std::invalid_argument);
  api.family("/f", named("f"));
  EXPECT_THROW(api.family("/f/", named("f")), std::invalid_argument);
  EXPECT_THROW(api.exact("GET", "/y", nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vorna::core
