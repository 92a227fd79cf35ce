/*
 * Checks the domain normal form with tables of input and expected output: Punycode labels,
 * administrator-typed entries with the exact error text for each fault, list deduplication, and
 * Host header values that normalise or give nullopt.
 */
#include "core/domains.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;


// Each label is encoded without "xn--". An all-ASCII label keeps its trailing hyphen.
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
  // The empty label is rejected with its own message.
  auto empty = punycodeEncode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "域名标签不能为空");
}

// A row either has `want` with a null `err`, or an `err` whose message must match exactly.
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
  // Rows are checked in order, and the input is printed on failure to identify the row.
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
  // The blank entry is dropped, and "a.EXAMPLE" collapses onto the first entry after lower-casing.
  auto r = normalizeDomains({"A.example", " ", "a.EXAMPLE", "b.example"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"a.example", "b.example"}));
  // The failing entry is the second, so the message names 2 and then the inner reason.
  auto bad = normalizeDomains({"ok.example", "http://x.example"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "第 2 个绑定域名无效: 只能填写域名，不能包含协议、路径、查询参数或账号信息");
}

// Host header values: any port is stripped, brackets are removed, and IPv6 and IPv4 literals are
// lower-cased.
TEST(DomainsTest, RequestHost) {
  struct Case {
    const char* in;
    // Unusable hosts include empty, whitespace, '@', an underscore label and a bare port.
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

}  // namespace
}  // namespace vorna::core
