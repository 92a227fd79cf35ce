/*
 * Checks the URL and address rules against the four policy shapes built by the helpers:
 * public-only with all flags off, local, local-and-public, and loopback-only. Refusals are
 * compared by exact message text through normErr, so changing any message in url_policy.cpp means
 * updating the tables here. Dial tests feed a fake web's DNS table in as the resolver, and the
 * last tests pin keyTag separation and certificate verification.
 */
#include "icons/url_policy.h"

#include <gtest/gtest.h>

#include "icons/test_support.h"

namespace vorna::icons {
namespace {

// All flags off gives the public-only policy.
IconNetworkPolicy publicPolicy() { return {}; }
IconNetworkPolicy localPolicy() {
  IconNetworkPolicy p;
  p.allowLocal = true;
  return p;
}
// allowLocal with allowPublicTargets is the local-and-public policy.
IconNetworkPolicy universalPolicy() {
  IconNetworkPolicy p;
  p.allowLocal = true;
  p.allowPublicTargets = true;
  return p;
}
IconNetworkPolicy loopbackPolicy() {
  IconNetworkPolicy p;
  p.loopbackOnly = true;
  return p;
}

// An empty string means accepted and otherwise holds the refusal text, so comparing with ""
// asserts success.
std::string normErr(const std::string& url, const IconNetworkPolicy& p) {
  auto r = normalizeIconURL(url, p);
  return r ? std::string() : r.error().message();
}

TEST(NormalizeIconURL, RefusesWithTheRuleMessages) {
  struct Case {
    std::string url;
    IconNetworkPolicy policy;
    std::string message;
  } cases[] = {
      {"   ", publicPolicy(), "empty URL"},
      {"http://example.com/" + std::string(4097 - 19, 'a'), publicPolicy(), "URL is too long"},
      {"http://exa mple.com/", publicPolicy(), "invalid URL"},
      {"ftp://example.com/x", publicPolicy(), "URL must use http or https"},
      {"example.com/x", publicPolicy(), "URL must use http or https"},
      {"http:///path", publicPolicy(), "URL has no host"},
      {"http://user@example.com/", publicPolicy(), "URL userinfo is not allowed"},
      {"http://user:pw@example.com/", publicPolicy(), "URL userinfo is not allowed"},
      {"http://example.com:0/", publicPolicy(), "invalid URL port"},
      {"http://example.com:70000/", publicPolicy(), "invalid URL port"},
      {"http://localhost/", publicPolicy(), "local host names are not allowed"},
      {"http://app.localhost/", publicPolicy(), "local host names are not allowed"},
      {"http://nas.local/", publicPolicy(), "local host names are not allowed"},
      {"http://10.0.0.5/", publicPolicy(), "private or reserved IP addresses are not allowed"},
      {"http://[::1]:8080/", publicPolicy(), "private or reserved IP addresses are not allowed"},
      {"http://8.8.8.8/", localPolicy(), "only local service addresses are allowed"},
      {"http://0.0.0.0/", universalPolicy(), "only local or public service addresses are allowed"},
      {"http://localhost/", loopbackPolicy(), "only loopback hosts are allowed"},
      {"http://127.0.0.2/", loopbackPolicy(), "only loopback hosts are allowed"},
  };
  // The URL is streamed into the failure message to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(normErr(c.url, c.policy), c.message) << c.url;
}

TEST(NormalizeIconURL, ExactlyTheLengthLimitPasses) {
  std::string base = "http://example.com/";
  // 19 characters of prefix plus 4077 letters make exactly 4096, so the limit is inclusive.
  EXPECT_EQ(normErr(base + std::string(4096 - base.size(), 'a'), publicPolicy()), "");
}

TEST(NormalizeIconURL, LowerCasesSchemeAndHostAndDropsFragment) {
  // Surrounding spaces are trimmed and scheme and host lower-cased, while port, path and query
  // keep their case and the fragment is dropped.
  auto r = normalizeIconURL("  HTTP://Example.COM:8080/A/b?Q=1#frag ", publicPolicy());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "http://example.com:8080/A/b?Q=1");
}

TEST(NormalizeIconURL, KeepsIPv6Brackets) {
  // ::1 passes the local policy; the text keeps brackets while iconURLHostName gives the bare
  // address.
  auto r = normalizeIconURL("http://[::1]:8080/x", localPolicy());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "http://[::1]:8080/x");
  EXPECT_EQ(iconURLHostName(r->url), "::1");
}

TEST(NormalizeIconURL, PolicyTable) {
  EXPECT_EQ(normErr("http://127.0.0.1:9/", loopbackPolicy()), "");
  EXPECT_EQ(normErr("http://[::1]/", loopbackPolicy()), "");
  // Any name passes the local policy here, since only its resolved addresses are checked at dial
  // time.
  EXPECT_EQ(normErr("http://anything.lan/", localPolicy()), "");
  EXPECT_EQ(normErr("http://192.168.1.2/", localPolicy()), "");
  EXPECT_EQ(normErr("http://5.6.7.8/", universalPolicy()), "");
  EXPECT_EQ(normErr("https://example.com/", publicPolicy()), "");
  // The public policy accepts a public IP literal as well as a name.
  EXPECT_EQ(normErr("http://5.6.7.8/", publicPolicy()), "");
}

TEST(FormatURLHost, Forms) {
  EXPECT_EQ(formatURLHost("example.com", ""), "example.com");
  EXPECT_EQ(formatURLHost("example.com", "80"), "example.com:80");
  // Bare and bracketed IPv6 hosts both come out bracketed.
  EXPECT_EQ(formatURLHost("::1", ""), "[::1]");
  EXPECT_EQ(formatURLHost("[::1]", "8080"), "[::1]:8080");
}

TEST(IconIP, Classes) {
  // Every address here must parse and be non-public; the list mixes IPv4, IPv6, IPv4-mapped and
  // other forms that embed an IPv4 address.
  const char* notPublic[] = {"127.0.0.1",   "10.1.2.3",     "172.16.0.1",  "192.168.1.1",   "169.254.1.1",
                             "0.0.0.0",     "0.1.2.3",      "224.0.0.1",   "100.64.0.1",    "192.0.0.8",
                             "192.0.2.1",   "198.51.100.1", "203.0.113.9", "198.18.0.1",    "240.0.0.1",
                             "255.255.255.255", "::1",       "::",          "fc00::1",       "fd12::1",
                             "fe80::1",     "ff02::1",      "2001:db8::1", "::ffff:10.1.2.3", "64:ff9b::a01:203",
                             "2002:a01:203::1", "100::1",   "fec0::1",     "::10.1.2.3",    "::8.8.8.8"};
  for (const char* a : notPublic) {
    auto ip = IconIP::parse(a);
    ASSERT_TRUE(ip) << a;
    EXPECT_FALSE(isPublicIconIP(*ip)) << a;
  }
  for (const char* a : {"5.6.7.8", "2a00::1", "8.8.8.8", "::ffff:8.8.8.8", "172.32.0.1"}) {
    auto ip = IconIP::parse(a);
    ASSERT_TRUE(ip) << a;
    EXPECT_TRUE(isPublicIconIP(*ip)) << a;
  }
  for (const char* a : {"127.0.0.5", "10.0.0.1", "fd00::2", "fe80::3", "169.254.9.9", "::ffff:192.168.0.1"})
    EXPECT_TRUE(isLocalIconIP(*IconIP::parse(a))) << a;
  // These are neither local nor public, so iconPolicyAllowsIP refuses them whatever the flags.
  for (const char* a : {"8.8.8.8", "100.64.0.1", "0.0.0.0", "::"}) EXPECT_FALSE(isLocalIconIP(*IconIP::parse(a))) << a;
  // A host name does not parse as an address.
  EXPECT_FALSE(IconIP::parse("example.com"));
}

TEST(IconDialAddresses, FollowsThePolicy) {
  auto web = std::make_shared<testing::FakeWeb>();
  web->dns("mixed.example", {"8.8.8.8", "192.168.1.10"});
  web->dns("private.example", {"10.0.0.1", "127.0.0.1"});
  web->dns("loopname.example", {"127.0.0.1"});
  web->dns("public.example", {"5.6.7.8"});
  auto ctx = Context::background();
  auto dial = [&](const IconNetworkPolicy& p, const std::string& host) -> std::string {
    auto r = iconDialAddresses(ctx, p, host, web->resolver());
    if (!r) return "error: " + r.error().message();
    return join(*r, ",");
  };
  EXPECT_EQ(dial(localPolicy(), "mixed.example"), "192.168.1.10");
  EXPECT_EQ(dial(universalPolicy(), "mixed.example"), "8.8.8.8,192.168.1.10");
  EXPECT_EQ(dial(publicPolicy(), "mixed.example"), "8.8.8.8");
  // When every address is refused the message names the policy, not the addresses.
  EXPECT_EQ(dial(publicPolicy(), "private.example"), "error: host has no public address");
  EXPECT_EQ(dial(publicPolicy(), "loopname.example"), "error: host has no public address");
  EXPECT_EQ(dial(localPolicy(), "public.example"), "error: host has no local address");
  // An unknown name fails in the lookup with the resolver's own message.
  EXPECT_EQ(dial(universalPolicy(), "nowhere.example"), "error: lookup nowhere.example: no such host");
  // Literals skip DNS and get the dial-time refusal text instead.
  EXPECT_EQ(dial(publicPolicy(), "10.0.0.1"), "error: public network policy rejected address");
  EXPECT_EQ(dial(localPolicy(), "8.8.8.8"), "error: local network policy rejected address");
  EXPECT_EQ(dial(loopbackPolicy(), "[::1]"), "::1");
  // loopbackOnly refuses names before any lookup, even one resolving to 127.0.0.1.
  EXPECT_EQ(dial(loopbackPolicy(), "loopname.example"), "error: loopback policy rejected address");
}

TEST(CheckIconRedirect, LimitAndRules) {
  // With 4 earlier requests the redirect is allowed, with 5 it is refused, and within the limit
  // the URL rules still apply.
  EXPECT_TRUE(checkIconRedirect(publicPolicy(), 4, "https://example.com/"));
  auto five = checkIconRedirect(publicPolicy(), 5, "https://example.com/");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), "too many redirects");
  auto priv = checkIconRedirect(publicPolicy(), 1, "http://192.168.1.1/");
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().message(), "private or reserved IP addresses are not allowed");
}

TEST(IconNetworkPolicy, KeyTagSeparatesPoliciesAndEndpoints) {
  IconNetworkPolicy a = localPolicy(), b = localPolicy();
  // Equal policies give equal tags; a dial address or a flag difference changes the tag.
  EXPECT_EQ(a.keyTag(), b.keyTag());
  b.dialAddress = "127.0.0.1:8080";
  EXPECT_NE(a.keyTag(), b.keyTag());
  EXPECT_NE(publicPolicy().keyTag(), localPolicy().keyTag());
}

TEST(IconNetworkPolicy, CertificateVerification) {
  EXPECT_TRUE(publicPolicy().verifyTLS());
  EXPECT_FALSE(loopbackPolicy().verifyTLS());
  // Local policies skip verification unless strictLocalTLS is set, and insecureTLS overrides
  // strict.
  EXPECT_FALSE(localPolicy().verifyTLS());
  IconNetworkPolicy strict = localPolicy();
  strict.strictLocalTLS = true;
  EXPECT_TRUE(strict.verifyTLS());
  strict.insecureTLS = true;
  EXPECT_FALSE(strict.verifyTLS());
}

}  // namespace
}  // namespace vorna::icons
