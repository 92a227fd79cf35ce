/*
 * Checks that parseRequestHead reports the same completeness and status the server would, using a
 * table of request heads, and that a good head fills in the URL, host and length. It also checks
 * that parseUpstreamResponse decodes chunked bodies, reports a cut-off body as not done, and turns
 * a flood of fields into the head-too-large error. The last test checks every Beast field name
 * against the table's canonical form, and checks how mixed-case names merge in a parsed response.
 */
#include "http/message_parsing.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "base/strings.h"
#include "http/message_parser.h"

namespace vorna::http {
namespace {

// HTTP/2.0 is expected to answer 400, not finishRequestHead's 505, so that version is refused
// while the head is still being parsed.
TEST(ParseRequestHead, AnswersAsTheServerWould) {
  struct Case {
    std::string bytes;
    bool complete;
    int status;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", true, 0},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", false, 0},
      {"GET /a HTTP/1.1\r\n\r\n", true, 400},
      {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", true, 400},
      {"GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", true, 400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", true, 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", true, 431},
      {"G@T / HTTP/1.1\r\n\r\n", true, 400},
  };
  for (const auto& c : cases) {
    Request r;
    // The 16384-byte head limit is what makes the case with a 20000-byte field value answer 431.
    auto res = parseRequestHead(c.bytes, 16384, r);
    EXPECT_EQ(res.complete, c.complete) << c.bytes.substr(0, 60);
    EXPECT_EQ(res.status, c.status) << c.bytes.substr(0, 60);
  }
  Request r;
  // The percent-encoded target shows that the path is decoded. The three body bytes after the head
  // do not disturb the head's result.
  auto ok = parseRequestHead("POST /p%20q HTTP/1.1\r\nHost: h:1\r\nContent-Length: 3\r\n\r\nabc", 16384, r);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(r.url.path, "/p q");
  EXPECT_EQ(r.host, "h:1");
  EXPECT_EQ(r.contentLength, 3);
}

TEST(ParseUpstreamResponse, FramingAndLimits) {
  auto ok = parseUpstreamResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 65536,
                                  false);
  EXPECT_TRUE(ok.done);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abc");
  auto cut = parseUpstreamResponse("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 65536, false);
  EXPECT_TRUE(cut.headComplete);
  EXPECT_FALSE(cut.done);
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 20000; i++) many += "X: y\r\n";
  // The byte limit is set to 1 << 30 so that only the 256-field cap can trigger, through
  // tooManyFields.
  auto big = parseUpstreamResponse(many + "\r\n", 1 << 30, false);
  EXPECT_EQ(big.error, "malformed HTTP response: response head too large");
}

TEST(ParseUpstreamResponse, KnownAndUnknownFieldNamesComeOutCanonical) {
  // Known names take their canonical form from a table; it must be what the
  // general rule gives for any casing the parser lets match.
  size_t checked = 0;
  // Walks every field enum value from 1 through xref.
  for (size_t i = 1; i <= static_cast<size_t>(boost::beast::http::field::xref); ++i) {
    auto f = static_cast<boost::beast::http::field>(i);
    auto name = boost::beast::http::to_string(f);
    std::string n(name.data(), name.size());
    // Both spellings must map back to the same field. Whenever the table has a name for it, that
    // name must equal canonicalHeaderKey of the spelling.
    for (const std::string& spelled : {toLower(n), toUpper(n)}) {
      auto known = detail::knownFieldName(boost::beast::http::string_to_field(spelled));
      if (!known.empty()) {
        EXPECT_EQ(known, canonicalHeaderKey(spelled)) << spelled;
        ++checked;
      }
    }
  }
  // Passing requires more than 600 checked spellings, which guards against a table left mostly
  // empty.
  EXPECT_GT(checked, 600u);
  // The same name in two casings merges into one entry in first-seen order. Unknown names are
  // canonicalized by the general rule, for example "x-made-UP" becomes "X-Made-Up" and "ETAG"
  // becomes "Etag".
  auto r = parseUpstreamResponse(
      "HTTP/1.1 200 OK\r\ncontent-TYPE: a\r\nETAG: b\r\nwww-authenticate: c\r\nx-made-UP: d\r\ncontent-md5: e\r\n"
      "Content-Type: f\r\nX-MADE-up: g\r\ncontent-length: 0\r\n\r\n",
      65536, false);
  ASSERT_TRUE(r.done) << r.error;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& e : r.header) got.emplace_back(e.name, e.values);
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Content-Type", {"a", "f"}}, {"Etag", {"b"}},        {"Www-Authenticate", {"c"}},
      {"X-Made-Up", {"d", "g"}},    {"Content-Md5", {"e"}}, {"Content-Length", {"0"}},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorna::http
