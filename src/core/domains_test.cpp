#include "core/domains.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"
#include "core/store.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;


TEST(DomainsTest, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: error
  } cases[] = {
      {"a:80", "a", "80"},   {"[::1]:80", "::1", "80"}, {":80", "", "80"},   {"a:", "a", ""},
      {"a", nullptr, nullptr}, {"a:b:c", nullptr, nullptr}, {"[::1]", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr}, {"[a:80", nullptr, nullptr}, {"a]:80", nullptr, nullptr},
      {"[a]]:80", nullptr, nullptr}, {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (!c.port) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(DomainsTest, Punycode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"bücher", "bcher-kva"},
      {"münchen", "mnchen-3ya"},
      {"中国", "fiqs8s"},
      {"例子", "fsqu00a"},
      {"abc", "abc-"},
      {"ü", "tda"},
  };
  for (const auto& c : cases) {
    auto r = punycodeEncode(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto empty = punycodeEncode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "域名标签不能为空");
}

TEST(DomainsTest, ConfiguredDomain) {
  struct Case {
    std::string in;
    const char* want;
    const char* err;
  } cases[] = {
      {" NAS.Example.COM. ", "nas.example.com", nullptr},
      {"", "", nullptr},
      {"   ", "", nullptr},
      {"example.com:8080", "example.com", nullptr},
      {"192.168.1.2:80", "192.168.1.2", nullptr},
      {"[FE80::1]:443", "fe80::1", nullptr},
      {"[::1]", "::1", nullptr},
      {"FE80::AB", "fe80::ab", nullptr},
      {"例子.测试", "xn--fsqu00a.xn--0zwm56d", nullptr},
      {"例子。测试", "xn--fsqu00a.xn--0zwm56d", nullptr},
      {"例子．测试", "xn--fsqu00a.xn--0zwm56d", nullptr},
      {"BÜCHER.de", "xn--bcher-kva.de", nullptr},
      {"xn--abc.de", "xn--abc.de", nullptr},
      {"https://a.com", nullptr, "只能填写域名，不能包含协议、路径、查询参数或账号信息"},
      {"user@a.com", nullptr, "只能填写域名，不能包含协议、路径、查询参数或账号信息"},
      {"a.com/x", nullptr, "只能填写域名，不能包含协议、路径、查询参数或账号信息"},
      {"a b.com", nullptr, "不能包含空白字符"},
      {"a.com:8o", nullptr, "端口格式不正确"},
      {"a.com:", nullptr, "端口格式不正确"},
      {"[::1", nullptr, "IPv6 地址格式不正确"},
      {":80", nullptr, "域名不能为空"},
      {".", nullptr, "域名不能为空"},
      {std::string(64, 'a') + ".com", nullptr, "域名标签长度必须为 1-63 个字符"},
      {"a_b.com", nullptr, "域名只能包含字母、数字、连字符和中文等国际化字符"},
      {"-a.com", nullptr, "域名标签不能以连字符开头或结尾"},
      {"a..com", nullptr, "域名不能包含连续的点"},
      {".a.com", nullptr, "域名不能包含连续的点"},
      {"a.\xff", nullptr, "包含无效字符"},
      {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(60, 'd') +
           ".eeeeeeeeee.com",
       nullptr, "域名长度不能超过 253 个字符"},
  };
  for (const auto& c : cases) {
    auto r = normalizeConfiguredDomain(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(DomainsTest, NormalizeDomainsList) {
  auto r = normalizeDomains({"A.example", " ", "a.EXAMPLE", "b.example"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"a.example", "b.example"}));
  auto bad = normalizeDomains({"ok.example", "http://x.example"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "第 2 个绑定域名无效: 只能填写域名，不能包含协议、路径、查询参数或账号信息");
}

TEST(DomainsTest, RequestHost) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not usable
  } cases[] = {
      {"NAS.Example:8443", "nas.example"}, {"nas.example.", "nas.example"}, {"[::1]:80", "::1"},
      {"[FE80::1]", "fe80::1"},            {"10.0.0.1", "10.0.0.1"},        {"", nullptr},
      {"a b", nullptr},                    {"a@b", nullptr},                {"a_b", nullptr},
      {":80", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalizeRequestHost(c.in);
    if (!c.want) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

Backend tcp(const std::string& id, std::vector<std::string> domains) {
  Backend b;
  b.ID = id;
  b.Type = "tcp";
  b.Address = "10.0.0.1:80";
  b.Domains = std::move(domains);
  return b;
}

TEST(DomainsTest, ConflictsAndLookup) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("config.json"),
                        R"({"web_sites":[{"id":"docs","enabled":true,"domains":["docs.example"]},
                                         {"id":"off","enabled":false,"domains":["off.example"]}],
                            "root_web_id":"docs"})",
                        0600));
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(s->UpsertBackend(tcp("nas", {"NAS.Example."})));
  ASSERT_TRUE(s->SetBackendEnabled("nas", false));

  auto st = s->UpsertBackend(tcp("other", {"nas.example"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "域名 nas.example 已绑定到服务路由条目 nas");
  EXPECT_TRUE(st.error().is(kErrDomainConflict));
  EXPECT_FALSE(s->GetBackend("other"));

  st = s->UpsertBackend(tcp("other", {"x.example", "off.example"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "域名 off.example 已绑定到静态站点 off");

  // Saving the same backend again with its own domain succeeds.
  ASSERT_TRUE(s->UpsertBackend(tcp("nas", {"nas.example"})));

  // Lookups: a disabled backend never matches; then enabled sites.
  ASSERT_TRUE(s->SetBackendEnabled("nas", false));
  EXPECT_EQ(s->DomainRoute("nas.example").kind, DomainRouteResult::Kind::kNone);
  ASSERT_TRUE(s->SetBackendEnabled("nas", true));
  auto r = s->DomainRoute("NAS.EXAMPLE.:8080");
  ASSERT_EQ(r.kind, DomainRouteResult::Kind::kBackend);
  EXPECT_EQ(r.backend.ID, "nas");
  r = s->DomainRoute("docs.example");
  ASSERT_EQ(r.kind, DomainRouteResult::Kind::kWebSite);
  EXPECT_EQ(r.site.id(), "docs");
  EXPECT_EQ(s->DomainRoute("off.example").kind, DomainRouteResult::Kind::kNone);
  EXPECT_EQ(s->DomainRoute("bad host").kind, DomainRouteResult::Kind::kNone);

  auto root = s->RootWebSite();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->id(), "docs");
}

TEST(DomainsTest, SiteSaveSkipsItsOwnId) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("config.json"), R"({"web_sites":[{"id":"docs","enabled":true,"domains":["d.example"]}]})",
                        0600));
  auto s = Store::NewStore(d.path());
  Status st;
  s->readConfig([&](const Config&) {});
  ASSERT_TRUE(s->mutateConfig([&](Config&) { return s->validateDomainConflictsLocked({"d.example"}, "", "docs"); }));
  auto bad = s->mutateConfig([&](Config&) { return s->validateDomainConflictsLocked({"d.example"}, "", "other"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "域名 d.example 已绑定到静态站点 docs");
}

}  // namespace
}  // namespace vorna::core
