// The proxy's routing over hosted web sites, which it reads through its
// seam: these need the sites' records, so they run where both are linked.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "core/store.h"
#include "proxy/backend_proxy.h"
#include "proxy/backends.h"
#include "proxy/test_util.h"
#include "sharing/records.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::sharing {
namespace proxy_sites_test {

using core::Config;
using core::Store;
using proxy::Backend;
using proxy::BackendProxy;
using proxy::HostedSite;
using proxy::kRootWebID;
using proxy::testing::Backends;
using proxy::testing::putBackends;
using proxy::DomainRouteResult;
using proxy::domainRoute;
using proxy::rootWebSite;
using proxy::validateDomainConflicts;
using proxy::kErrBackendNotFound;
using proxy::kErrDomainConflict;
using proxy::testing::FakeForwarder;
using proxy::testing::kNS;
using proxy::testing::makeRequest;
using proxy::testing::Recorder;
using proxy::testing::tcpBackend;

// A TCP backend with only id, type and address set, so IsDefault keeps its default value.
Backend tcp(const std::string& id, const std::string& address) {
  Backend b;
  b.ID = id;
  b.Type = "tcp";
  b.Address = address;
  return b;
}

// Backend addresses in these store tests are only saved and compared, never dialled.
Backend tcpWithDomains(const std::string& id, std::vector<std::string> domains) {
  Backend b;
  b.ID = id;
  b.Type = "tcp";
  b.Address = "10.0.0.1:80";
  b.Domains = std::move(domains);
  return b;
}

// What a Host value routes to, as text.
std::string route(Backends& s, std::string_view host) {
  // Reports the backend if the result names one, else the site, else "none".
  auto cfg = s.GetConfig();
  DomainRouteResult r = domainRoute(cfg, host);
  if (r.backend) return "backend " + r.backend->ID;
  if (r.site) return "site " + r.site->id;
  return "none";
}

// Either a root site id or any web site, even a disabled one, stops the first saved backend from
// becoming the default.
TEST(BackendTest, NoAutomaticDefaultWhenRootSiteOrWebSiteExists) {
  for (const char* cfg : {R"({"root_web_id":"w"})", R"({"web_sites":[{"id":"w","enabled":false}]})"}) {
    TempDir d;
    ASSERT_TRUE(writeFile(d.file("config.json"), cfg, 0600));
    Backends s(d.path());
    ASSERT_TRUE(s->UpsertBackend(tcp("a", "10.0.0.1:80")));
    EXPECT_FALSE(s->GetBackend("a")->IsDefault) << cfg;
  }
}

TEST(BackendTest, DefaultMarkRules) {
  TempDir d;
  // Saving a backend marked default clears root_web_id but keeps root_web_selected_id, as the
  // checks below show.
  ASSERT_TRUE(writeFile(d.file("config.json"), R"({"root_web_id":"site","root_web_selected_id":"site"})", 0600));
  Backends s(d.path());
  ASSERT_TRUE(s->UpsertBackend(tcp("a", "10.0.0.1:80")));
  Backend b = tcp("b", "10.0.0.2:80");
  b.IsDefault = true;
  ASSERT_TRUE(s->UpsertBackend(b));
  auto cfg = s->GetConfig();
  EXPECT_EQ(proxy::kRootWebID(cfg), "");
  EXPECT_EQ(kRootWebSelectedID(cfg), "site");
  EXPECT_TRUE(s->GetBackend("b")->IsDefault);

  ASSERT_TRUE(s->SetDefaultBackend("a"));
  EXPECT_TRUE(s->GetBackend("a")->IsDefault);
  EXPECT_FALSE(s->GetBackend("b")->IsDefault);

  // A failed SetDefaultBackend on an unknown id must leave config.json unchanged byte for byte,
  // with the old mark in place.
  std::string before = *readFile(d.file("config.json"));
  auto st = s->SetDefaultBackend("zzz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "后端不存在");
  EXPECT_TRUE(st.error().is(kErrBackendNotFound));
  EXPECT_EQ(*readFile(d.file("config.json")), before);
  EXPECT_TRUE(s->GetBackend("a")->IsDefault);

  // A disabled default keeps its mark and DefaultBackend passes over it.
  ASSERT_TRUE(s->SetBackendEnabled("a", false));
  EXPECT_TRUE(s->GetBackend("a")->IsDefault);
  // With "a" disabled, DefaultBackend falls back to the enabled "b", even though "b" no longer
  // holds the mark.
  EXPECT_EQ(s->DefaultBackend()->ID, "b");
  ASSERT_TRUE(s->SetBackendEnabled("b", false));
  // With no enabled backend there is no default, and enabling an unknown id fails.
  EXPECT_FALSE(s->DefaultBackend());
  EXPECT_FALSE(s->SetBackendEnabled("zzz", true));

  ASSERT_TRUE(s->SetBackendEnabled("a", true));
  ASSERT_TRUE(s->DeleteBackend("a"));
  EXPECT_FALSE(s->GetBackend("a"));
  EXPECT_FALSE(s->GetBackend("b")->IsDefault);  // deleting the default marks no other
  auto del = s->DeleteBackend("a");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "后端不存在");
}

TEST(BackendDomainsTest, ConflictsAndLookup) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("config.json"),
                        R"({"web_sites":[{"id":"docs","enabled":true,"domains":["docs.example"]},
                                         {"id":"off","enabled":false,"domains":["off.example"]}],
                            "root_web_id":"docs"})",
                        0600));
  Backends s(d.path());
  // The domain is saved as "NAS.Example.", yet the conflicts and routing below use "nas.example",
  // so case and a trailing dot are folded.
  ASSERT_TRUE(s->UpsertBackend(tcpWithDomains("nas", {"NAS.Example."})));
  ASSERT_TRUE(s->SetBackendEnabled("nas", false));

  // A disabled backend still holds its domains against others, and a refused save stores nothing.
  auto st = s->UpsertBackend(tcpWithDomains("other", {"nas.example"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "域名 nas.example 已绑定到服务路由条目 nas");
  EXPECT_TRUE(st.error().is(kErrDomainConflict));
  EXPECT_FALSE(s->GetBackend("other"));

  // Disabled sites hold their domains too, and the error names the domain that conflicts.
  st = s->UpsertBackend(tcpWithDomains("other", {"x.example", "off.example"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "域名 off.example 已绑定到静态站点 off");

  // Saving the same backend again with its own domain succeeds.
  ASSERT_TRUE(s->UpsertBackend(tcpWithDomains("nas", {"nas.example"})));

  // Lookups: a disabled backend never matches; then enabled sites.
  ASSERT_TRUE(s->SetBackendEnabled("nas", false));
  EXPECT_EQ(route(s, "nas.example"), "none");
  ASSERT_TRUE(s->SetBackendEnabled("nas", true));
  // A Host with upper case, a trailing dot and a port still routes to the enabled backend.
  auto r = route(s, "NAS.EXAMPLE.:8080");
  ASSERT_EQ(r, "backend nas");
  r = route(s, "docs.example");
  ASSERT_EQ(r, "site docs");
  // A disabled site never routes, and a malformed host matches nothing.
  EXPECT_EQ(route(s, "off.example"), "none");
  EXPECT_EQ(route(s, "bad host"), "none");

  auto cfg = s.GetConfig();
  // rootWebSite resolves root_web_id from the config file to the enabled "docs" site.
  auto root = rootWebSite(cfg);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->id, "docs");
}

TEST(BackendDomainsTest, SiteSaveSkipsItsOwnId) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("config.json"), R"({"web_sites":[{"id":"docs","enabled":true,"domains":["d.example"]}]})",
                        0600));
  Backends s(d.path());
  auto cfg = s.GetConfig();
  // The last argument is the site being saved. Its own domain is no conflict, while any other site
  // id gets the error naming "docs".
  ASSERT_TRUE(validateDomainConflicts(cfg, {"d.example"}, "", "docs"));
  auto bad = validateDomainConflicts(cfg, {"d.example"}, "", "other");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "域名 d.example 已绑定到静态站点 docs");
}

class BackendProxyTest : public proxy::testing::BackendProxyFixture {};

// With a root web site set, the site hook serves a path before any default backend. The sub path
// drops its leading slash, and the forwarder is never called.
TEST_F(BackendProxyTest, RootWebSiteAnswersBeforeDefault) {
  setPassword();
  putBackends(*store, {tcpBackend("def", "127.0.0.1:9001")});
  ASSERT_TRUE(store->mutate([](core::Config& c) -> Status {
    StoredWebSite site;
    site.raw = Json::parse(R"({"id":"home","enabled":true})");
    kWebSites(c).assign({site});
    kRootWebID(c) = "home";
    return {};
  }));
  std::string got;
  proxy->setServeWebSite([&](http::ResponseWriter& w, http::Request&, const core::Config&, const HostedSite& s,
                             const std::string& sub) {
    got = s.id + ":" + sub;
    w.writeHeader(204);
  });
  Recorder w = serve(makeRequest("GET", "/docs/a.html"));
  EXPECT_EQ(w.code, 204);
  EXPECT_EQ(got, "home:docs/a.html");
  EXPECT_EQ(fwd->calls, 0);
}

}  // namespace proxy_sites_test
}  // namespace vorna::sharing
