/*
 * Checks the cookie functions against fixed inputs: the Set-Cookie text that toString builds, how
 * request Cookie lines are split, filtered and rejoined, a Set-Cookie round trip through a
 * recorded response, parsing of Set-Cookie attributes, clamping of out-of-range Expires dates, and
 * the request's cookie helpers. Each case builds its Cookie with ck, so only the fields under test
 * differ from the defaults.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "http/http_time.h"
#include "testing/response_recorder.h"

namespace vorna::http {
namespace {

// Builds a default Cookie and lets `f` set the fields one case needs, so each table row stays a
// single expression.
template <class F>
Cookie ck(F f) {
  Cookie c;
  f(c);
  return c;
}

TEST(Cookie, ToStringTable) {
  // Captures log output, so the warning for the dropped value bytes can be checked after the table
  // has run.
  log::ScopedCapture cap;
  auto at = *parseHTTPDate("Wed, 21 Oct 2015 07:28:00 GMT");
  struct Case {
    Cookie c;
    const char* want;
  } cases[] = {
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; }), "a=b"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b c"; }), "a=\"b c\""},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "x,y"; }), "a=\"x,y\""},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "q\"u;o\\te"; }), "a=quote"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.path = "/p"; c.domain = ".example.com"; }), "a=b; Path=/p; Domain=example.com"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.domain = "bad domain"; }), "a=b"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.expires = at; c.hasExpires = true; }), "a=b; Expires=Wed, 21 Oct 2015 07:28:00 GMT"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.maxAge = 60; }), "a=b; Max-Age=60"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.maxAge = -1; }), "a=b; Max-Age=0"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.secure = true; c.httpOnly = true; c.sameSite = SameSite::Lax; }),
       "a=b; HttpOnly; Secure; SameSite=Lax"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.sameSite = SameSite::Default; }), "a=b"},
      {ck([&](Cookie& c) { c.name = "a"; c.value = "b"; c.sameSite = SameSite::None; c.partitioned = true; }),
       "a=b; SameSite=None; Partitioned"},
      {ck([&](Cookie& c) { c.name = "bad name"; c.value = "b"; }), ""},
  };
  // The rows cover quoting on a space or comma, and dropping quote, semicolon and backslash bytes
  // ("q\"u;o\\te" keeps only "quote"). They also cover the leading dot removed from Domain, an
  // invalid Domain left out, Max-Age -1 written as 0, SameSite Default written as nothing, and an
  // invalid name giving "".
  for (const auto& c : cases) EXPECT_EQ(c.c.toString(), c.want) << c.want;
  EXPECT_TRUE(cap.contains("dropping"));
}

TEST(Cookie, ReadCookiesSkipsInvalidAndUnquotes) {
  Header h;
  // "bad name" fails the name check, c's backslash fails the value check, and the empty segment is
  // skipped. That leaves a, b and d from this line, plus e from the second line: four cookies.
  h.add("Cookie", " a=1; b=\"two\"; bad name=3; c=x\\y; ; d=");
  h.add("Cookie", "e=5");
  auto cs = readCookies(h);
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].name, "a");
  EXPECT_EQ(cs[1].value, "two");
  EXPECT_TRUE(cs[1].quoted);
  EXPECT_EQ(cs[2].name, "d");
  EXPECT_EQ(cs[2].value, "");
  EXPECT_EQ(cs[3].name, "e");
  auto only = readCookies(h, "e");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].value, "5");
  // By a list of names: the same pairs, in the header's order.
  std::vector<std::string> names = {"e", "b", "c", "bad name"};
  // Results follow the header's order, not the list's, so b comes before e. c is listed but its
  // invalid value still keeps it out, and "bad name" never matches.
  auto named = readCookiesNamed(h, names);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, "b");
  EXPECT_EQ(named[0].value, "two");
  EXPECT_EQ(named[1].name, "e");
  // Written back: what readCookies gives, less the names left out.
  EXPECT_EQ(joinCookies(h, [](std::string_view n) { return n != "a"; }), "b=\"two\"; d=; e=5");
  EXPECT_EQ(joinCookies(h, [](std::string_view) { return false; }), "");
}

TEST(Cookie, SetCookieRoundTrip) {
  vorna::testing::ResponseRecorder w;
  Cookie c = ck([](Cookie& k) {
    k.name = "sid";
    k.value = "abc";
    k.path = "/";
    k.maxAge = 3600;
    k.secure = true;
    k.httpOnly = true;
    k.sameSite = SameSite::Strict;
  });
  setCookie(w, c);
  // An empty name makes setCookie add nothing, so only one Set-Cookie line exists.
  setCookie(w, ck([&](Cookie& c) { c.name = ""; c.value = "dropped"; }));
  ASSERT_EQ(w.header().values("Set-Cookie").size(), 1u);
  auto back = readSetCookies(w.header());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "sid");
  EXPECT_EQ(back[0].value, "abc");
  EXPECT_EQ(back[0].path, "/");
  EXPECT_EQ(back[0].maxAge, 3600);
  EXPECT_TRUE(back[0].secure);
  EXPECT_TRUE(back[0].httpOnly);
  EXPECT_EQ(back[0].sameSite, SameSite::Strict);
  // Parsing the line back and formatting it again must give the very line that was written.
  EXPECT_EQ(back[0].toString(), c.toString());
}

TEST(Cookie, ReadSetCookiesAttributes) {
  Header h;
  h.add("Set-Cookie", "a=b; Domain=Example.com; Max-Age=0; Expires=Wed, 21 Oct 2015 07:28:00 GMT; SameSite=weird; Foo=bar; Partitioned");
  h.add("Set-Cookie", "noequals");
  h.add("Set-Cookie", "x=\"q\"; max-age=-5; expires=Wed, 21-Oct-2015 07:28:00 GMT");
  // "noequals" has no name=value pair and is dropped. Attribute names match regardless of case,
  // and both Max-Age=0 and a negative max-age read as -1. An unknown SameSite reads as Default,
  // Foo=bar goes to unparsed, and the dashed Expires form is accepted.
  auto cs = readSetCookies(h);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].domain, "Example.com");
  EXPECT_EQ(cs[0].maxAge, -1);  // Max-Age=0 means "delete now"
  EXPECT_TRUE(cs[0].hasExpires);
  EXPECT_EQ(formatHTTPDate(cs[0].expires), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(cs[0].sameSite, SameSite::Default);
  EXPECT_TRUE(cs[0].partitioned);
  ASSERT_EQ(cs[0].unparsed.size(), 1u);
  EXPECT_EQ(cs[0].unparsed[0], "Foo=bar");
  EXPECT_EQ(cs[1].value, "q");
  EXPECT_TRUE(cs[1].quoted);
  EXPECT_EQ(cs[1].maxAge, -1);
  EXPECT_TRUE(cs[1].hasExpires);
}

TEST(Cookie, DatesOutsideTheClockRangeSaturate) {
  // A far-future expiry stays in the far future (it used to wrap to 1816 and
  // delete the cookie); a date before 1678 stays in the past.
  Header h;
  // A year-9999 expiry clamps to the top of the clock's range, which formats as 11 Apr 2262. A
  // year-1001 expiry clamps below the epoch-zero WallTime{}, so that cookie still reads as already
  // expired.
  h.add("Set-Cookie", "keep=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT");
  h.add("Set-Cookie", "old=1; Expires=Mon, 01 Jan 1001 00:00:00 GMT");
  auto cs = readSetCookies(h);
  ASSERT_EQ(cs.size(), 2u);
  ASSERT_TRUE(cs[0].hasExpires);
  EXPECT_GE(utcYear(cs[0].expires), 2261);
  EXPECT_NE(cs[0].toString().find("Expires=Fri, 11 Apr 2262"), std::string::npos) << cs[0].toString();
  ASSERT_TRUE(cs[1].hasExpires);
  EXPECT_LE(utcYear(cs[1].expires), 1678);
  EXPECT_LT(cs[1].expires, WallTime{});
  // parseHTTPDate clamps on its own, both far beyond the range and just past its top.
  for (const char* s : {"Fri, 31 Dec 9999 23:59:59 GMT", "Thu, 01 Jan 2262 00:00:00 GMT"}) {
    auto t = parseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_GE(utcYear(*t), 2261) << s;
  }
}

TEST(Cookie, RequestHelpers) {
  auto r = vorna::testing::makeRequest("GET", "/", {{"Cookie", "a=1; b=2"}});
  // cookie gives an empty result for a missing name. addCookie appends "c=3" to the existing
  // Cookie line with a "; " separator.
  ASSERT_TRUE(r.cookie("b"));
  EXPECT_EQ(r.cookie("b")->value, "2");
  EXPECT_FALSE(r.cookie("zz"));
  r.addCookie(ck([&](Cookie& c) { c.name = "c"; c.value = "3"; }));
  EXPECT_EQ(r.header.get("Cookie"), "a=1; b=2; c=3");
}

}  // namespace
}  // namespace vorna::http
