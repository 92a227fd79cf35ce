/*
 * Table-driven tests of the address helpers: splitting and joining host:port text, taking the host
 * from an authority or a socket address, and parsing IP literals either strictly or in the looser
 * numeric forms a resolver accepts. Each row pairs an input with its expected parts, and a null
 * expectation marks input that must be refused. The row's input is streamed into every failure
 * message, so the failing case is named.
 */
#include "base/net_address.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// A port must follow a single colon, though it may be empty ("a:" gives ""). A host holding colons
// needs brackets, and any text between "]" and ":" or an unmatched bracket is refused.
TEST(NetAddress, SplitHostPortFollowsGoRules) {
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
    // ASSERT ends the test before r is dereferenced when parsing failed.
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}


TEST(NetAddress, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(joinHostPort("a", "80"), "a:80");
  // The numeric-port overload is used here, and a host containing a colon gets brackets.
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("", "80"), ":80");
}

// Unlike splitHostPort, a bare host is accepted, and an unbracketed host with several colons
// ("fe80::1") is taken whole. A trailing colon gives an empty port, while a non-numeric port is
// refused.
TEST(NetAddress, SplitAuthorityTakesHostAloneOrWithPort) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* port;
  } cases[] = {
      {"nas", "nas", ""},          {"nas:8080", "nas", "8080"}, {"[::1]", "::1", ""},
      {"[::1]:443", "::1", "443"}, {"fe80::1", "fe80::1", ""}, {"nas:", "nas", ""},
      {"nas:80a", nullptr, ""},    {"[::1]x", nullptr, ""},     {"[::1", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = splitAuthority(c.in);
    if (!c.host) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    // hasPort follows whether the port text is non-empty, so "nas:" reports no port.
    EXPECT_EQ(r->hasPort, *c.port != 0) << c.in;
  }
}

TEST(NetAddress, AddressHostOfSocketAddresses) {
  EXPECT_EQ(addressHost("10.0.0.1:5000"), "10.0.0.1");
  EXPECT_EQ(addressHost("[::1]:5000"), "::1");
  EXPECT_EQ(addressHost("::1"), "::1");
  EXPECT_EQ(addressHost("host"), "host");
  EXPECT_EQ(stripBrackets("[::1]"), "::1");
  // Brackets are removed only when both are present.
  EXPECT_EQ(stripBrackets("[::1"), "[::1");
}

// Only dotted-quad IPv4 and standard IPv6 text parse; zone suffixes, brackets and shorthand
// numeric forms are refused.
TEST(IPAddress, OnlyStandardLiteralsParse) {
  for (const char* ok : {"127.0.0.1", "::1", "::ffff:10.0.0.1", "fe80::1", "0.0.0.0"})
    EXPECT_TRUE(IPAddress::parse(ok)) << ok;
  // Shorthand forms a resolver might still accept are not addresses here.
  for (const char* bad : {"0", "2852039166", "0x7f.1", "127.1", "[::1]", "fe80::1%eth0", "", "1.2.3.4.5"})
    EXPECT_FALSE(IPAddress::parse(bad)) << bad;
  EXPECT_EQ(IPAddress::parse("::ffff:10.0.0.1")->toString(), "10.0.0.1");
  EXPECT_TRUE(isIPLiteral("2001:db8::1"));
  EXPECT_FALSE(isIPLiteral("nas.local"));
}

// Each part is decimal, octal with a leading 0, or hex with 0x, and the last part fills all
// remaining bytes: "169.254.43518" puts 43518 = 169*256 + 254 in the last two. "0x" with no digits
// reads as 0. A part wider than its bytes, a bad digit ("08", "0x1g"), an empty part or trailing
// text makes the input a name.
TEST(IPAddress, ResolverFormsParseToTheAddressTheyReach) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not a numeric address (a name)
  } cases[] = {
      {"0", "0.0.0.0"},
      {"2852039166", "169.254.169.254"},
      {"0xA9FEA9FE", "169.254.169.254"},
      {"169.254.43518", "169.254.169.254"},
      {"169.16689662", "169.254.169.254"},
      {"0x7f.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x", "0.0.0.0"},
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:169.254.169.254", "169.254.169.254"},
      {"::1", "::1"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.65536", nullptr},
      {"08", nullptr},
      {"0x1g", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1", nullptr},
      {"1..2", nullptr},
      {"", nullptr},
      {"nas.local", nullptr},
      {"1e3", nullptr},
      {"99999999999999999999999", nullptr},
      {"1.2.3.4 ", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddress::parseResolverForm(c.in);
    if (!c.want) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->toString(), c.want) << c.in;
  }
}

TEST(IPAddress, Classes) {
  struct Case {
    const char* ip;
    bool loopback, priv, linkLocal, unspecified, multicast, local, pub;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, true, false},
      {"127.9.9.9", true, false, false, false, false, true, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, true, false},
      {"::1", true, false, false, false, false, true, false},
      {"10.1.2.3", false, true, false, false, false, true, false},
      {"172.31.0.1", false, true, false, false, false, true, false},
      {"172.32.0.1", false, false, false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, false, true, false},
      {"fd00::1", false, true, false, false, false, true, false},
      {"169.254.169.254", false, false, true, false, false, true, false},
      {"fe80::1", false, false, true, false, false, true, false},
      {"0.0.0.0", false, false, false, true, false, false, false},
      {"::", false, false, false, true, false, false, false},
      {"224.0.0.1", false, false, false, false, true, false, false},
      {"ff02::1", false, false, false, false, true, false, false},
      {"100.64.0.1", false, false, false, false, false, false, false},
      {"2002:a00:1::", false, false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false, true},
      {"2606:4700::1111", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto ip = IPAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip->isLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->isPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip->isLinkLocal(), c.linkLocal) << c.ip;
    EXPECT_EQ(ip->isUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip->isMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip->isLocal(), c.local) << c.ip;
    EXPECT_EQ(ip->isPublic(), c.pub) << c.ip;
  }
}

}  // namespace
}  // namespace vorna
