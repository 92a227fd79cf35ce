// Hosted web sites as visitors reach them: /@web/<id>/, listings, bound
// domains and the root site through the proxy's fall-through.
#include <gtest/gtest.h>

#include "proxy/backends.h"
#include "sharing/test_support.h"
#include "sharing/websites.h"

namespace vorna::sharing {
namespace {

class WebPublicTest : public testing::SharingTest {
 protected:
  // Posts the site with its root at the test "site" folder. `extra` keys override the defaults,
  // and posting an existing id again must also answer 200.
  void site(const std::string& id, Json extra = Json::object()) {
    Json body = {{"id", id}, {"root_dir", files.file("site")}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    apiJSON("POST", "/websites", body);
  }
  void SetUp() override {
    SharingTest::SetUp();
    write("site/index.html", "<h1>home</h1>");
    write("site/docs/readme.md", "# doc");
    write("site/docs/a b.bin", "bin");
    // Work folders that listings must hide and requests must not reach.
    write("site/.vorna-upload-tmp/p", "x");
    write("site/.vorna-transfer-123/p", "x");
  }
};

TEST_F(WebPublicTest, ServesDefaultPageAndFiles) {
  site("s");
  // Without the slash, rel is empty and the root's index.html is still served, not redirected.
  for (const char* target : {"/@web/s/", "/@web/s"}) {
    auto w = get(target);
    EXPECT_EQ(w.code, 200) << target;
    EXPECT_EQ(w.body, "<h1>home</h1>");
    EXPECT_EQ(w.result().get("Content-Security-Policy"), "");
  }
  auto dl = get("/@web/s/docs/a%20b.bin?download=1");
  EXPECT_EQ(dl.result().get("Content-Disposition"), "attachment; filename*=UTF-8''a%20b.bin");
  auto text = get("/@web/s/docs/readme.md?text=1");
  EXPECT_NE(text.body.find("\"content\":\"# doc\""), std::string::npos);
  EXPECT_EQ(get("/@web/s/nope.html").body, "404 page not found\n");
  EXPECT_EQ(get("/@web/missing/").code, 404);
  // A path into a work folder is refused by the resolver, hence 403 rather than 404.
  EXPECT_EQ(get("/@web/s/.vorna-upload-tmp/p").code, 403);
}

TEST_F(WebPublicTest, ListingOnlyWhenAllowed) {
  // With no default pages and listing not allowed, a folder is refused.
  site("s", {{"default_pages", Json::array()}});
  auto refused = get("/@web/s/docs/");
  EXPECT_EQ(refused.code, 403);
  EXPECT_NE(refused.body.find("禁止访问目录列表"), std::string::npos);

  // Posting the same id again replaces its settings, now with listing on.
  site("s", {{"default_pages", Json::array()}, {"allow_directory_listing", true}, {"enabled", true}});
  // A folder URL without the slash redirects and keeps the query.
  auto redirect = get("/@web/s/docs?x=1");
  EXPECT_EQ(redirect.code, 301);
  EXPECT_EQ(redirect.result().get("Location"), "/@web/s/docs/?x=1");
  auto list = get("/@web/s/docs/");
  EXPECT_EQ(list.code, 200);
  EXPECT_NE(list.body.find("href=\"/@web/s/docs/readme.md?text=1\""), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/@web/s/docs/a%20b.bin?download=1\""), std::string::npos);
  // The parent link drops the last folder: "/@web/s/docs/" goes up to "/@web/s/".
  EXPECT_NE(list.body.find("class=\"up\" href=\"/@web/s/\""), std::string::npos);
  auto top = get("/@web/s/");
  EXPECT_EQ(top.body.find("vorna-upload-tmp"), std::string::npos);
  EXPECT_EQ(top.body.find("vorna-transfer"), std::string::npos);
  EXPECT_NE(get("/@web/s/.vorna-transfer-123/p").code, 200);
  // At the site's top there is no parent link.
  EXPECT_EQ(top.body.find("class=\"up\""), std::string::npos);
}

TEST_F(WebPublicTest, DisabledSiteIsNotFound) {
  site("s");
  apiJSON("POST", "/websites/s/toggle", {{"enabled", false}});
  EXPECT_EQ(get("/@web/s/").code, 404);
}

TEST_F(WebPublicTest, BoundDomainAndRootSite) {
  f.login();
  site("s", Json{{"domains", Json::array({"Site.Example"})}});
  // The domain was stored as "Site.Example", yet it matches a lower-case host with a port.
  auto onDomain = visit(testkit::request("GET", "/docs/readme.md").host("site.example:8080"));
  EXPECT_EQ(onDomain.body, "# doc");
  // The first site of an empty configuration is the root: every unclaimed path.
  EXPECT_EQ(proxy::kRootWebID(*f.store().snapshot()), "s");
  EXPECT_EQ(get("/").body, "<h1>home</h1>");
  auto sw = get("/@web");
  EXPECT_EQ(sw.code, 302);
  EXPECT_EQ(sw.result().get("Location"), "/");

  // Disabling the root site hands "/" back to the first enabled backend.
  proxy::Backend b;
  b.ID = "b";
  b.Type = "tcp";
  b.Address = "127.0.0.1:9";
  ASSERT_TRUE(proxy::upsertBackend(f.store(), b));
  apiJSON("POST", "/websites/s/toggle", {{"enabled", false}});
  // Once the root site is disabled, the added backend is the default and "/" no longer serves the
  // site.
  EXPECT_TRUE(proxy::kBackends(*f.store().snapshot())[0].IsDefault);
  EXPECT_NE(get("/").body, "<h1>home</h1>");
}

TEST_F(WebPublicTest, SwitchWithoutRootWhenSwitchingIsAllowed) {
  ASSERT_TRUE(proxy::setAllowSwitchEntry(f.store(), true));
  // No site exists here, so handleWebSwitch has no root to switch to.
  EXPECT_EQ(get("/@web").code, 404);
}

}  // namespace
}  // namespace vorna::sharing

namespace vorna::sharing {
namespace {

TEST_F(WebPublicTest, DomainPathsWithDoubleSlashesStayOnThisHost) {
  site("s", Json{{"domains", Json::array({"site.example"})},
                 {"default_pages", Json::array()},
                 {"allow_directory_listing", true}});
  auto r = testkit::request("GET", "/docs").host("site.example").build();
  // Set after build so that the path keeps its double slash.
  r.url.path = "//docs";  // as a raw request line "GET //docs" arrives
  testkit::ResponseRecorder w;
  f.serve(w, r);
  EXPECT_EQ(w.code, 301);
  // ownPath strips the extra slash, so the Location is "/docs/" and not "//docs/", which a browser
  // would read as the host "docs".
  EXPECT_EQ(w.result().get("Location"), "/docs/");
  auto r2 = testkit::request("GET", "/docs/").host("site.example").build();
  r2.url.path = "//docs/";
  testkit::ResponseRecorder w2;
  f.serve(w2, r2);
  EXPECT_EQ(w2.code, 200);
  // No listing link may start with "//", because links are built on the collapsed path.
  EXPECT_EQ(w2.body.find("href=\"//"), std::string::npos);
  EXPECT_NE(w2.body.find("href=\"/docs/readme.md?text=1\""), std::string::npos);
}

}  // namespace
}  // namespace vorna::sharing
