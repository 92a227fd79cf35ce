/*
 * Tests of the token-login helpers. They cover JSON path lookup over objects, arrays, prefixes and
 * values of the wrong kind, and logout path derivation from the last "/login". They also check the
 * header, JSON path and logout defaults and the exact Set-Cookie text written for plain and secure
 * requests. The cookie tests read the header text a Recorder captured, so attribute order is part
 * of what they check.
 */
#include "proxy/addons/token_login.h"

#include <gtest/gtest.h>

#include "proxy/test_util.h"

namespace vorna::proxy::addons {
namespace {

using proxy::testing::makeRequest;
using proxy::testing::Recorder;

TEST(JSONStringAtPath, WalksObjectsAndArrays) {
  const Json doc = Json::parse(R"({
    "data": {"token": "  abc  ", "num": 5, "obj": {}, "nul": null, "flag": true},
    "items": [{"id": "first"}, {"id": "second"}],
    "AccessToken": "jf",
    "3": "three"
  })");
  // Each case pairs a path with the expected string. "$data.token" works because a bare "$" is
  // stripped, "items.+0.id" reaches index 0, and "  abc  " comes back trimmed. Every miss gives
  // "", including a number, object, null or bool at the end of the path.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"data.token", "abc"},
      {"$.data.token", "abc"},
      {"$data.token", "abc"},
      {"  data . token  ", "abc"},
      {"AccessToken", "jf"},
      {"items.1.id", "second"},
      {"items.+0.id", "first"},
      {"items.-1.id", ""},
      {"items.2.id", ""},
      {"data..token", ""},  // two dots in a row find nothing
      {"data.", ""},
      {"data.0", ""},       // a numeric segment on an object finds nothing
      {"3", ""},            // ... even when a member of that name exists
      {"data.num", ""},
      {"data.obj", ""},
      {"data.nul", ""},
      {"data.flag", ""},
      {"data", ""},
      {"data.Token", ""},   // member names are exact
      {"", ""},
      {"$", ""},
      {"$.", ""},
      {"missing.token", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonStringAtPath(doc, c.path), c.want) << c.path;
  // The root may itself be an array that an index applies to; a string root has nothing to walk,
  // so "0" finds nothing.
  EXPECT_EQ(jsonStringAtPath(Json::parse(R"(["x"])"), "0"), "x");
  EXPECT_EQ(jsonStringAtPath(Json::parse(R"("x")"), "0"), "");
}

TEST(AuthTokenLogoutPath, DerivedFromLastLogin) {
  // "/api/login/token" shows that everything after the last "/login" is dropped, not just the word
  // replaced.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/api/auth/login", "/api/auth/logout"},
      {"/login", "/logout"},
      {"/api/login/token", "/api/logout"},
      {"/api/auth", ""},
      {"/a/login/b/login/c", "/a/login/b/logout"},
      {"/api//login", "/api/logout"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(authTokenLogoutPath(c.in), c.want) << c.in;
}

TEST(TokenSettings, DefaultsAndNormalisation) {
  Backend b;
  b.ID = "ol";
  // The token path is stored with spaces around it; tokenLogoutPath trims it before deriving
  // "/api/auth/logout".
  b.AuthTokenPath = " /api/auth/login ";
  EXPECT_EQ(tokenHeaderNames(b), (std::vector<std::string>{"Authorization", "X-Auth-Token"}));
  b.AuthTokenHeaders = {" ", ""};  // blank entries behave like the default list
  EXPECT_EQ(tokenHeaderNames(b), (std::vector<std::string>{"Authorization", "X-Auth-Token"}));
  // Two spellings of one header collapse into the single canonical name "X-Emby-Token".
  b.AuthTokenHeaders = {" x-emby-token ", "X-EMBY-TOKEN"};
  EXPECT_EQ(tokenHeaderNames(b), (std::vector<std::string>{"X-Emby-Token"}));

  EXPECT_EQ(tokenJSONPath(b), "data.token");
  b.AuthTokenJSONPath = " AccessToken ";
  EXPECT_EQ(tokenJSONPath(b), "AccessToken");

  EXPECT_EQ(tokenLogoutPath(b), "/api/auth/logout");
  b.AuthLogoutPath = " /Users/Logout ";
  EXPECT_EQ(tokenLogoutPath(b), "/Users/Logout");
}

TEST(ProxyAuthCookie, AttributesFollowTheConnection) {
  Recorder plain;
  setProxyAuthCookie(plain, makeRequest("GET", "/"), "ns__proxy_auth_a", "abc");
  EXPECT_EQ(plain.header().values("Set-Cookie"),
            (std::vector<std::string>{"ns__proxy_auth_a=abc; Path=/; HttpOnly; SameSite=Lax"}));

  Recorder secure;
  // X-Forwarded-Proto https alone makes the request count as secure, adding Secure and
  // SameSite=None.
  setProxyAuthCookie(secure, makeRequest("GET", "/", {{"X-Forwarded-Proto", "https"}}), "t", "abc");
  EXPECT_EQ(secure.header().values("Set-Cookie"),
            (std::vector<std::string>{"t=abc; Path=/; HttpOnly; Secure; SameSite=None"}));

  Recorder expired;
  expireProxyAuthCookie(expired, makeRequest("GET", "/"), "t");
  EXPECT_EQ(expired.header().values("Set-Cookie"),
            (std::vector<std::string>{"t=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
}

TEST(ProxyAuthCookie, ValueInCookieForm) {
  Recorder w;
  setProxyAuthCookie(w, makeRequest("GET", "/"), "t", "Bearer a,b\"c;d\\e");
  // The quote, semicolon and backslash are removed while the space and comma stay, and the
  // remaining value is written in double quotes.
  EXPECT_EQ(w.header().get("Set-Cookie"), "t=\"Bearer a,bcde\"; Path=/; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace vorna::proxy::addons
