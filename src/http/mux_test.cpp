/*
 * Tests ServeMux routing through serve with recorded responses: longest-match choice among exact
 * and subtree patterns, 301 redirects for unclean paths and missing trailing slashes with the
 * query kept, the not-found response and the errors handle throws. It also checks that r.pattern
 * is set, that stripPrefix trims both the decoded and the raw path, and how redirect resolves
 * relative targets against the request path. tag makes each handler echo its name and the path it
 * saw, so the body alone shows which route ran.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/response_recorder.h"

namespace vorna::http {
namespace {

// The body is the handler's name, a space and the path it received, so a mismatch shows both the
// wrong route and any path rewrite.
Handler tag(std::string name) {
  return [name](ResponseWriter& w, Request& r) { w.write(name + " " + r.url.path); };
}

class MuxTest : public ::testing::Test {
 protected:
  // The fixture has a root subtree, an exact path, two nested subtrees and a pattern registered in
  // both its exact and subtree forms.
  void SetUp() override {
    mux.handle("/", tag("root"));
    mux.handle("/exact", tag("exact"));
    mux.handle("/tree/", tag("tree"));
    mux.handle("/tree/deeper/", tag("deeper"));
    mux.handle("/both", tag("both-exact"));
    mux.handle("/both/", tag("both-tree"));
  }
  vorna::testing::ResponseRecorder get(std::string_view target) {
    vorna::testing::ResponseRecorder w;
    auto r = vorna::testing::makeRequest("GET", target);
    mux.serve(w, r);
    return w;
  }
  ServeMux mux;
};

TEST_F(MuxTest, LongestMatchWins) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/", "root /"},
      {"/other", "root /other"},
      {"/exact", "exact /exact"},
      {"/exact/more", "root /exact/more"},
      {"/tree/", "tree /tree/"},
      {"/tree/x", "tree /tree/x"},
      {"/tree/deeper/y", "deeper /tree/deeper/y"},
      {"/both", "both-exact /both"},
      {"/both/z", "both-tree /both/z"},
  };
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.code, 200) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

// Each target either lacks a slash that only a subtree pattern has or is not clean; the Location
// must be the fixed path with the original query appended.
TEST_F(MuxTest, RedirectsKeepQuery) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/tree", "/tree/"},
      {"/tree?x=1&y=2", "/tree/?x=1&y=2"},
      {"/a/../exact?q", "/exact?q"},
      {"/tree//x", "/tree/x"},
      {"/tree/./x/", "/tree/x/"},
  };
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.result().get("Location"), c.location) << c.target;
    EXPECT_NE(w.body.find("Moved Permanently"), std::string::npos);
  }
}

TEST(Mux, NotFoundAndRegistrationErrors) {
  ServeMux mux;
  mux.handle("/only", tag("only"));
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/nope");
  mux.serve(w, r);
  EXPECT_EQ(w.code, 404);
  // The not-found reply is a fixed plain-text body with nosniff set, checked byte for byte.
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.result().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.result().get("X-Content-Type-Options"), "nosniff");
  EXPECT_THROW(mux.handle("/only", tag("again")), std::invalid_argument);
  EXPECT_THROW(mux.handle("", tag("x")), std::invalid_argument);
  // A pattern naming a host is refused, since patterns here must start with "/".
  EXPECT_THROW(mux.handle("host/x", tag("x")), std::invalid_argument);
  EXPECT_THROW(mux.handle("/y", nullptr), std::invalid_argument);
}

TEST(Mux, PatternRecordedAndStripPrefix) {
  ServeMux mux;
  std::string seenPattern, seenPath, seenRaw;
  // stripPrefix removes "/static" from both paths: the decoded path becomes "/a/b" while the raw
  // path keeps "%2F", giving "/a%2Fb".
  mux.handle("/static/", stripPrefix("/static", [&](ResponseWriter&, Request& r) {
               seenPath = r.url.path;
               seenRaw = r.url.rawPath;
             }));
  // The mux writes the matched pattern into r.pattern before the handler runs.
  mux.handle("/p", [&](ResponseWriter&, Request& r) { seenPattern = r.pattern; });
  vorna::testing::ResponseRecorder w;
  auto r = vorna::testing::makeRequest("GET", "/static/a%2Fb");
  mux.serve(w, r);
  EXPECT_EQ(seenPath, "/a/b");
  EXPECT_EQ(seenRaw, "/a%2Fb");
  auto r2 = vorna::testing::makeRequest("GET", "/p");
  mux.serve(w, r2);
  EXPECT_EQ(seenPattern, "/p");
}

TEST(Redirect, RelativeTargetsResolveAgainstPath) {
  struct Case {
    const char* path;
    const char* target;
    const char* want;
  } cases[] = {
      {"/a/b", "c", "/a/c"}, {"/a/b/", "../c/", "/a/c/"}, {"/a", "/abs?x=1", "/abs?x=1"},
      {"/a", "http://other/x", "http://other/x"},
  };
  for (const auto& c : cases) {
    vorna::testing::ResponseRecorder w;
    auto r = vorna::testing::makeRequest("GET", c.path);
    redirect(w, r, c.target, 302);
    EXPECT_EQ(w.code, 302);
    EXPECT_EQ(w.result().get("Location"), c.want) << c.path << " " << c.target;
  }
  vorna::testing::ResponseRecorder w;
  auto post = vorna::testing::makeRequest("POST", "/a");
  // A redirect answering a POST writes no body, unlike the GET cases above.
  redirect(w, post, "/b", 303);
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace vorna::http
