/*
 * Checks the credential filters on concrete headers and URLs: Vorna cookies are dropped across
 * several Cookie headers, the session token is removed from the query and from a bearer header,
 * and Set-Cookie lines are rescoped on plain and forwarded-HTTPS requests.
 */
#include "vra/app_credentials.h"

#include <gtest/gtest.h>

namespace vorna::vra {
namespace {

TEST(AppCredentials, VornaCookiesLeaveTheCookieHeader) {
  http::Header h;
  h.add("Cookie", "proxy_admin_session_http=s; app=1; po_x__y=2");
  h.add("Cookie", "vorna_i_p80__proxy_admin_session=3; proxy_auth_b=4; share_auth_x=5; keep=\"q\"");
  stripFnosAppRequestCookies(h);
  // The two Cookie headers come back as one, with the quoted value kept as written.
  EXPECT_EQ(h.values("Cookie"), (std::vector<std::string>{"app=1; keep=\"q\""}));
  http::Header only;
  only.add("Cookie", "proxy_backend=b; proxy_remote_session=r");
  stripFnosAppRequestCookies(only);
  // Only Vorna cookies were present, so no Cookie header remains.
  EXPECT_FALSE(only.has("Cookie"));
}

TEST(AppCredentials, SessionTokenLeavesQueryAndBearer) {
  auto u = *http::URL::parseRequestURI("/app/p/index.html?token=abc&z=1&a=1&token=other");
  stripFnosAppSessionQueryToken(u, " abc ");
  // The trimmed token matches the first parameter, so both token parameters go, and the rest is
  // re-encoded as "a=1&z=1".
  EXPECT_EQ(u.rawQuery, "a=1&z=1");
  auto kept = *http::URL::parseRequestURI("/x?token=other&a=1");
  stripFnosAppSessionQueryToken(kept, "abc");
  // The first token differs from the caller's, so the query stays byte for byte.
  EXPECT_EQ(kept.rawQuery, "token=other&a=1");
  stripFnosAppSessionQueryToken(kept, "");
  EXPECT_EQ(kept.rawQuery, "token=other&a=1");

  auto accepts = [](const std::string& t) { return t == "live"; };
  http::Header h{{"Authorization", "Bearer live"}};
  stripFnosAppSessionBearer(h, accepts);
  EXPECT_FALSE(h.has("Authorization"));
  http::Header other{{"Authorization", "Bearer app-own"}};
  stripFnosAppSessionBearer(other, accepts);
  EXPECT_EQ(other.get("Authorization"), "Bearer app-own");
  http::Header basic{{"Authorization", "Basic bGl2ZQ=="}};
  stripFnosAppSessionBearer(basic, accepts);
  // Only bearer tokens are checked, so a Basic header stays whatever it encodes.
  EXPECT_TRUE(basic.has("Authorization"));
}

TEST(AppCredentials, SetCookieScopedToThePrefix) {
  http::Request plain;
  http::Header h;
  h.add("Set-Cookie", "sid=1; Domain=app.test; Path=/; SameSite=None; Secure; HttpOnly");
  h.add("Set-Cookie", "=broken");
  h.add("Set-Cookie", "b=2");
  rewriteFnosScopedCookies(h, plain, "/app/photos/");
  // Domain and Secure are dropped on plain HTTP and SameSite=None becomes Lax. The unparsable
  // "=broken" stays as written.
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"sid=1; Path=/app/photos/; HttpOnly; SameSite=Lax",
                                                               "=broken", "b=2; Path=/app/photos/"}));
  http::Request forwarded;
  forwarded.header.set("X-Forwarded-Proto", "https, http");
  http::Header s{{"Set-Cookie", "sid=1; SameSite=None"}};
  rewriteFnosScopedCookies(s, forwarded, "/cgi/mine/");
  // The first forwarded protocol is https, so Secure is added and SameSite=None is kept.
  EXPECT_EQ(s.get("Set-Cookie"), "sid=1; Path=/cgi/mine/; Secure; SameSite=None");
  http::Header untouched{{"Set-Cookie", "a=1; Domain=x.test"}};
  rewriteFnosScopedCookies(untouched, plain, " ");
  // A blank path leaves the response untouched, Domain included.
  EXPECT_EQ(untouched.get("Set-Cookie"), "a=1; Domain=x.test");
}

}  // namespace
}  // namespace vorna::vra
