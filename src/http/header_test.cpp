/*
 * Unit tests for the header map and its helpers. They cover a table of canonicalisation cases,
 * including non-token names that must come back unchanged, and removeIf's order and slot reuse.
 * They also cover first-insertion order under set, add and del, and token lookup in
 * comma-separated lists.
 */
#include "http/header.h"

#include <gtest/gtest.h>

namespace vorna::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},     {"CONTENT-LENGTH", "Content-Length"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"Accept", "Accept"},                 {"www-authenticate", "Www-Authenticate"},
      {"a b", "a b"},  // not a token: unchanged
      {"", ""},
      {"-x--y-", "-X--Y-"},                 {"eTAG", "Etag"},
      {"x-\xc3\xa9", "x-\xc3\xa9"},  // a byte outside the token set: unchanged
      {"Content-Type:", "Content-Type:"},
  };
  // Each case streams its input on failure, so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Header, RemoveIfKeepsTheOrderOfTheRest) {
  Header h;
  for (const char* n : {"A", "Drop-1", "B", "Drop-2", "Drop-3", "C"}) h.add(n, n);
  // Drops three of six fields, two of them adjacent, so the swap-based compaction must still keep
  // A, B and C in order.
  h.removeIf([](std::string_view name) { return name.starts_with("Drop"); });
  std::vector<std::string> names;
  for (const auto& e : h) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  // The freed slots are reused without their old values showing through.
  h.add("D", "d");
  // D lands in a slot that held a dropped field; resize(1) in add() ensures that only "d" remains
  // there.
  EXPECT_EQ(h.values("D"), std::vector<std::string>{"d"});
  EXPECT_FALSE(h.has("Drop-1"));
  // A predicate that drops everything leaves the count at zero.
  h.removeIf([](std::string_view) { return true; });
  EXPECT_TRUE(h.empty());
}

TEST(Header, SetAddGetDelKeepOrder) {
  Header h;
  h.add("x-b", "1");
  h.set("Content-Type", "text/plain");
  h.add("X-B", "2");
  EXPECT_EQ(h.get("x-b"), "1");
  ASSERT_EQ(h.values("X-b").size(), 2u);
  EXPECT_EQ(h.values("X-B")[1], "2");
  EXPECT_TRUE(h.has("content-type"));
  // set on a name added twice collapses it to one value while keeping its first position, as the
  // order check below confirms.
  h.set("x-b", "3");
  EXPECT_EQ(h.values("X-B").size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : h) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-B", "Content-Type"}));
  h.del("X-B");
  EXPECT_FALSE(h.has("x-b"));
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_TRUE(h.values("missing").empty());
}

TEST(Header, TokenListLookup) {
  EXPECT_TRUE(headerValuesContainToken({"keep-alive, Upgrade"}, "upgrade"));
  EXPECT_FALSE(headerValuesContainToken({"keep-alive"}, "upgrade"));
  // Whitespace-only and empty elements are skipped, and the surviving element is trimmed of its
  // tabs.
  EXPECT_TRUE(headerValuesContainToken({"close", " ,\tUpgrade\t, "}, "upgrade"));
  // Partial matches, empty elements and an empty value never count as the token.
  EXPECT_FALSE(headerValuesContainToken({"upgrades, x-upgrade", ",,", ""}, "upgrade"));

  std::vector<std::string> seen;
  // Empty and whitespace-only elements between commas produce no call.
  forEachListElement(" a ,, b\t,\t,c", [&](std::string_view e) { seen.emplace_back(e); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vorna::http
