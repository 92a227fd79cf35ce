/*
 * Table tests for the admin base path rules, the cookie-name token and the per-port cookie
 * namespace, each case giving the expected result or the exact refusal message.
 */
#include "core/admin_path.h"

#include <gtest/gtest.h>

namespace vorna::core {
namespace {

TEST(AdminPathTest, Normalize) {
  struct Case {
    std::string in;
    const char* want;  // normalised path, or nullptr when refused
    // err is the exact refusal message; with both want and err null the case only checks
    // acceptance, as for 128 characters followed by a slash.
    const char* err;
  } cases[] = {
      {"  /manage/ ", "/manage", nullptr},
      {"manage", "/manage", nullptr},
      {"///desk-console//", "/desk-console", nullptr},
      {"/@admin", "/@admin", nullptr},
      {"/appsxy", "/appsxy", nullptr},
      {"/@Admin/x1", "/@Admin/x1", nullptr},
      {"/a.b_c~d-e@f", "/a.b_c~d-e@f", nullptr},
      {"/" + std::string(129, 'a'), nullptr, "后台访问路径不能超过 128 个字符"},
      {"/" + std::string(128, 'a') + "/", nullptr, nullptr},
      {"", nullptr, "后台访问路径不能为空"},
      {" // ", nullptr, "后台访问路径不能为空"},
      {"panel", nullptr, "后台访问路径至少需要 6 个字符"},
      {"/cgi", nullptr, "后台访问路径至少需要 6 个字符"},
      {"/man agex", nullptr, "后台访问路径只能使用英文字母、数字和 @ . _ ~ -"},
      {"/管理后台", nullptr, "后台访问路径只能使用英文字母、数字和 @ . _ ~ -"},
      {"/a//bcdef", nullptr, "后台访问路径不能包含连续斜杠"},
      {"/abc/./def", nullptr, "后台访问路径不能包含 . 或 .. 路径段"},
      {"/abc/../def", nullptr, "后台访问路径不能包含 . 或 .. 路径段"},
      {"/abc/d%ef", nullptr, "后台访问路径只能使用英文字母、数字和 @ . _ ~ -"},
      {"/@admin/x1", nullptr, "后台访问路径不能位于系统保留入口 /@admin 之下"},
      {"/apps/panel", nullptr, "后台访问路径与系统入口 /apps 冲突"},
      {"/@share", nullptr, "后台访问路径与系统入口 /@share 冲突"},
      {"/@share/abc", nullptr, "后台访问路径与系统入口 /@share 冲突"},
      {"/app/panel", nullptr, "后台访问路径与系统入口 /app 冲突"},
      {"/@auth/xyz", nullptr, "后台访问路径与系统入口 /@auth 冲突"},
      {"/cgi/bin1", nullptr, "后台访问路径与系统入口 /cgi 冲突"},
  };
  // "/cgi" fails on length before reserved entries are checked, "/appsxy" passes because an entry
  // conflicts only when equal or followed by "/", and "/@Admin/x1" passes because the reserved
  // check is case-sensitive.
  for (const auto& c : cases) {
    auto r = NormalizeAdminBasePath(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      // Every refusal must carry the invalid-admin-base-path kind, not only its message.
      EXPECT_TRUE(r.error().is(kErrInvalidAdminBasePath));
    } else if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(r) << c.in;
    }
  }
}

TEST(AdminPathTest, InstanceCookieNamespace) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1:19188", "vorna_i_p19188__"},
      {" [::1]:8080 ", "vorna_i_p8080__"},
      {":80", "vorna_i_p80__"},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"host:HTTP", "vorna_i_phttp__"},
      {"host:-_-", ""},
      {"a:b:c", ""},
      {"", ""},
  };
  // A missing or empty port gives "", as does a port whose characters are all dropped, like "-_-";
  // "HTTP" lower-cases to the token "http".
  for (const auto& c : cases) EXPECT_EQ(instanceCookieNamespace(c.addr), c.want) << c.addr;
}

TEST(AdminPathTest, CookieNameToken) {
  EXPECT_EQ(cookieNameToken("AbC-12_z"), "abc12z");
  EXPECT_EQ(cookieNameToken("Ä9"), "9");
  EXPECT_EQ(cookieNameToken("\xE2\x84\xAA"), "k");  // KELVIN SIGN lower-cases to k
}

}  // namespace
}  // namespace vorna::core
