/*
 * Checks the URL reader and writer against expected fields and round trips: request targets with
 * and without rawPath, refused inputs, agreement between the one-pass and general readings of
 * plain targets, query parsing and encoding, per-component escaping, opaque and "//" paths,
 * lenient bytes and host escapes, and reference resolution.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace vorna::http {
namespace {

TEST(URL, ParseRequestURIKeepsRawPathOnlyWhenNeeded) {
  // "%2F" decodes to a '/' that escapePath leaves bare, so rawPath must keep the original; the
  // query is stored raw, so its "%zz" is no error here.
  auto u = URL::parseRequestURI("/a%2Fb/c%20d?x=1&y=%zz");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->path, "/a/b/c d");
  EXPECT_EQ(u->rawPath, "/a%2Fb/c%20d");
  EXPECT_EQ(u->rawQuery, "x=1&y=%zz");
  EXPECT_EQ(u->escapedPath(), "/a%2Fb/c%20d");
  EXPECT_EQ(u->requestURI(), "/a%2Fb/c%20d?x=1&y=%zz");

  auto plain = URL::parseRequestURI("/plain/path");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rawPath, "");
  EXPECT_EQ(plain->escapedPath(), "/plain/path");
}

TEST(URL, ParseRequestURIErrors) {
  // Each fails a different check: an empty target, no leading '/', a bad escape, a control byte.
  for (const char* bad : {"", "relative", "/bad%zz", "/ctl\x01"}) {
    EXPECT_FALSE(URL::parseRequestURI(bad)) << bad;
  }
  auto abs = URL::parseRequestURI("http://example.com:8080/p?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->scheme, "http");
  EXPECT_EQ(abs->host, "example.com:8080");
  EXPECT_EQ(abs->hostname(), "example.com");
  EXPECT_EQ(abs->port(), "8080");
  EXPECT_EQ(abs->path, "/p");
  auto star = URL::parseRequestURI("*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->path, "*");
}

TEST(URL, PlainRequestPathsReadAsTheFullGrammarReadsThem) {
  // The one-pass reading of plain targets must give what the general parser gives.
  struct Case {
    const char* target;
    const char* path;
    const char* rawQuery;
    bool forceQuery;
  };
  // Cases cover forceQuery on "/?", a second '?' kept in the query, marks that force rawPath,
  // "/.//x" dropping to "//x", and dot segments kept as written, since parsing does not resolve
  // them.
  for (const Case& c : std::initializer_list<Case>{{"/", "/", "", false},
                                                   {"/a/b.txt", "/a/b.txt", "", false},
                                                   {"/?", "/", "", true},
                                                   {"/p?q=1&r=/x?y", "/p", "q=1&r=/x?y", false},
                                                   {"/a:b@c/!$&'()*+,;=", "/a:b@c/!$&'()*+,;=", "", false},
                                                   {"/.//x", "//x", "", false},
                                                   {"/a/../b/./c", "/a/../b/./c", "", false},
                                                   {"/~user/-_.", "/~user/-_.", "", false}}) {
    auto quick = URL::parseRequestURI(c.target);
    auto general = detail::parseRequestURIGeneral(c.target);
    ASSERT_TRUE(quick && general) << c.target;
    EXPECT_EQ(quick->path, c.path) << c.target;
    EXPECT_EQ(quick->rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(quick->forceQuery, c.forceQuery) << c.target;
    EXPECT_EQ(quick->path, general->path) << c.target;
    EXPECT_EQ(quick->rawPath, general->rawPath) << c.target;
    EXPECT_EQ(quick->rawQuery, general->rawQuery) << c.target;
    EXPECT_EQ(quick->forceQuery, general->forceQuery) << c.target;
    EXPECT_EQ(quick->requestURI(), general->requestURI()) << c.target;
  }
}

TEST(URL, QueryParsing) {
  Error err;
  // "bad=%zz" and "semi=1;x" are dropped while the good pairs stay, "a" keeps both values in
  // order, and err holds the first failure.
  Values v = parseQuery("a=1&b=x+y&a=2&c=%41&bad=%zz&semi=1;x", &err);
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_EQ(v.all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.get("b"), "x y");
  EXPECT_EQ(v.get("c"), "A");
  EXPECT_FALSE(v.has("bad"));
  EXPECT_FALSE(v.has("semi"));
  EXPECT_FALSE(err.message().empty());
  Values e;
  e.add("z", "1 2");
  e.add("a", "&");
  // Keys come out sorted, '&' escaped and the space written as '+'.
  EXPECT_EQ(e.encode(), "a=%26&z=1+2");
}

TEST(URL, EscapingAndString) {
  // Only escapePath keeps '/' bare, and it escapes '?' where a query component would too.
  EXPECT_EQ(queryEscape("a b/c"), "a+b%2Fc");
  EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(escapePath("/a b/c?"), "/a%20b/c%3F");
  URL u;
  u.path = "/x y/";
  u.rawQuery = "q=1";
  EXPECT_EQ(u.string(), "/x%20y/?q=1");
  URL colon;
  colon.path = "a:b";
  EXPECT_EQ(colon.string(), "./a:b");
}

TEST(URL, OpaqueAndDoubleSlashPathsRoundTrip) {
  // "mailto:x@y" keeps its form: no "//" appears that would turn x into a user.
  auto m = URL::parse("mailto:x@y");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->scheme, "mailto");
  EXPECT_EQ(m->opaque, "x@y");
  EXPECT_EQ(m->host, "");
  EXPECT_EQ(m->string(), "mailto:x@y");

  // A path starting with "//" never becomes an authority when written out.
  URL p;
  p.path = "//evil.example/x";
  // "/." is put in front so the written text never reads "evil.example" as a host.
  EXPECT_EQ(p.string(), "/.//evil.example/x");
  auto back = URL::parse(p.string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "");
  EXPECT_EQ(back->path, "//evil.example/x");
  EXPECT_EQ(back->string(), p.string());

  for (const char* s : {"http://h//a/b?q=1", "http:////x", "/.//x", "https://u@h:8/p%2Fq#f", "a/b?c#d"}) {
    auto u = URL::parse(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(u->string(), s);
  }
  // A request for "//x" is a path, and goes upstream as one.
  auto r = URL::parseRequestURI("//evil.example/x?y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "");
  EXPECT_EQ(r->path, "//evil.example/x");
  EXPECT_EQ(r->requestURI(), "//evil.example/x?y");
}

TEST(URL, LenientBytesAndHosts) {
  // Bytes browsers send unescaped are taken as Go takes them.
  auto u = URL::parseRequestURI("/a b/{x}|[y]?q={\"v\"}&p=%zz");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->path, "/a b/{x}|[y]");
  EXPECT_EQ(u->rawQuery, "q={\"v\"}&p=%zz");
  auto hash = URL::parseRequestURI("/a#b");
  ASSERT_TRUE(hash);
  // A request target has no fragment, so '#' stays in the path.
  EXPECT_EQ(hash->path, "/a#b");
  auto v6 = URL::parse("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "8080");
  EXPECT_FALSE(URL::parse("http://[::1/x"));
  // Each is refused, whether by the grammar or by the host checks in unescape.
  for (const char* bad : {"http://127.0.0.1:port", "http://[::1]x:80", "http://host:8o", "http://h:abc/x",
                          "//a;%5D", "http://a%2Fb/", "http://%41/", "http://u\xa1l`/[", "http://a{b}/"})
    EXPECT_FALSE(URL::parse(bad)) << bad;
  // Escaped bytes a host may hold come back written the same way.
  for (const char* good : {"//a;%FF%E6", "http://%C3%A9t%C3%A9.example/"}) {
    auto h = URL::parse(good);
    ASSERT_TRUE(h) << good;
    auto again = URL::parse(h->string());
    ASSERT_TRUE(again) << h->string();
    EXPECT_EQ(again->string(), h->string());
  }
  EXPECT_FALSE(URL::parse(":nope"));
  EXPECT_FALSE(URL::parse("1a:b"));
}

TEST(URL, ResolveReference) {
  auto base = URL::parse("http://h/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d", "http://h/a/b/d"}, {"../d", "http://h/a/d"}, {"/x/./y/../z", "http://h/x/z"},
      {"", "http://h/a/b/c?q=1"}, {"?z=2", "http://h/a/b/c?z=2"}, {"https://o/p", "https://o/p"},
      // An encoded slash is not a separator: dot segments around it stay put.
      {"/a/x%2F..%2F..%2Fetc", "http://h/a/x%2F..%2F..%2Fetc"},
      {"x%2F..%2F..%2Fetc", "http://h/a/b/x%2F..%2F..%2Fetc"},
      {"https://o/p%2F..%2Fq", "https://o/p%2F..%2Fq"},
  };
  for (const auto& c : cases) {
    auto ref = URL::parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->resolveReference(*ref).string(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace vorna::http
