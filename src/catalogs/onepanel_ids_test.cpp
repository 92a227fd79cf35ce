/*
 * Tests source ID parsing and its length and prefix limits, the internal ID's slug and suffix on
 * normal and odd input, version segments, architecture folding and compatibility, and the
 * first-non-empty helpers. Expected internal IDs are fixed strings. Odd inputs are checked only
 * against the VRA ID rule, the 56-byte bound and the absence of double hyphens.
 */
#include "catalogs/onepanel_ids.h"

#include <gtest/gtest.h>

#include "vra/state.h"

namespace vorna::catalogs::onepanel {
namespace {

// 128 key bytes pass and 129 fail. "-x" and "..x" fail on their first character. "+" is refused in
// keys, and non-ASCII bytes are refused.
TEST(OnePanelIDs, ParseSourceID) {
  struct Case {
    std::string id;
    bool ok;
    std::string key;
  };
  const Case cases[] = {
      {" \t1panel.wordpress\n", true, "wordpress"},
      {"1panel.nginx-proxy.manager_2", true, "nginx-proxy.manager_2"},
      {"1panel." + std::string(128, 'a'), true, std::string(128, 'a')},
      {"1panel." + std::string(129, 'a'), false, ""},
      {"1Panel.wordpress", false, ""},
      {"1panel.", false, ""},
      {"1panel", false, ""},
      {"1panel.-x", false, ""},
      {"1panel..x", false, ""},
      {"1panel.a b", false, ""},
      {"1panel.a/b", false, ""},
      {"1panel.a+b", false, ""},
      {"1panel.caf\xc3\xa9", false, ""},
      {"wordpress", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseSourceID(c.id);
    EXPECT_EQ(p.ok, c.ok) << c.id;
    EXPECT_EQ(p.key, c.key) << c.id;
    EXPECT_EQ(ValidSourceID(c.id), c.ok) << c.id;
  }
  EXPECT_EQ(PublicSourceID(" wordpress "), "1panel.wordpress");
  // PublicSourceID only trims and prefixes, so an invalid key still yields a string.
  EXPECT_EQ(PublicSourceID("a b"), "1panel.a b");  // unchecked by design
}

// "WordPress" and "wordpress" share a slug but differ in suffix, because case is hashed. Fifty
// "a"s are cut to 38.
TEST(OnePanelIDs, InternalID) {
  const std::pair<std::string, std::string> cases[] = {
      {"1panel.wordpress", "onepanel.wordpress.ece39fe9"},
      {"1panel.WordPress", "onepanel.wordpress.897e43e1"},
      {"1panel.nginx-proxy.manager", "onepanel.nginx-proxy-manager.3313f03e"},
      {"1panel.Uptime_Kuma", "onepanel.uptime-kuma.ee42dfcd"},
      {"1panel.abc", "onepanel.abc.9a993cbe"},
      {" 1panel.abc ", "onepanel.abc.9a993cbe"},
      // Not a valid ID: the prefix is still removed and the rest is the key.
      {"1panel.", "onepanel.app.665ba4aa"},
      {"1panel." + std::string(50, 'a'), "onepanel." + std::string(38, 'a') + ".15fa2b70"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(InternalID(id), want) << id;
}

// Empty, hyphen-only, non-ASCII, invalid-UTF-8 and very long inputs must still give an application
// ID the VRA accepts.
TEST(OnePanelIDs, InternalIDAlwaysValidForTheManager) {
  const std::string odd[] = {
      "",
      "1panel.",
      "---",
      "1panel.-x-",
      "日本語",
      "\xff\xfe",
      "1panel." + std::string(37, 'a') + ".bbbb",  // the cut lands right after a hyphen
      std::string(300, 'Z'),
      "1panel.\xe2\x84\xaa" "elvin",  // the Kelvin sign lower-cases to "k"
  };
  for (const auto& id : odd) {
    std::string got = InternalID(id);
    EXPECT_TRUE(vra::ValidAppID(got)) << id << " -> " << got;
    // The bound from the slug limit: 9 + 38 + 1 + 8 bytes.
    EXPECT_LE(got.size(), 56u) << id;
    EXPECT_EQ(got.find("--"), std::string::npos) << got;
  }
  EXPECT_EQ(InternalID("日本語").substr(0, 13), "onepanel.app.");
  EXPECT_EQ(InternalID("1panel.\xe2\x84\xaa" "elvin").substr(0, 16), "onepanel.kelvin.");
  // The dot becomes a hyphen at byte 38 and is trimmed, leaving the 37 "a"s.
  EXPECT_EQ(InternalID("1panel." + std::string(37, 'a') + ".bbbb").substr(0, 47), "onepanel." + std::string(37, 'a') + ".");
  // Case-only differences share the slug but not the ID.
  EXPECT_NE(InternalID("1panel.Gitea"), InternalID("1panel.gitea"));
}

// Trimming comes before matching, so " 1.0 " and "1\n" pass, while ".hidden" fails on its first
// character.
TEST(OnePanelIDs, VersionSegments) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3+build", true}, {"latest", true},  {" 1.0 ", true},  {std::string(128, '1'), true},
      {std::string(129, '1'), false},           {".", false},      {"..", false},
      {"", false},           {"v 1", false},     {"-1", false},     {"a/b", false},
      {".hidden", false},    {"1\n", true},  // trimmed first
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(validVersionSegment(name), ok) << name;
}

// Case is folded before the alias lookup ("I686", "ARM64v8"), and whitespace-only input gives "".
TEST(OnePanelIDs, Architectures) {
  const std::pair<std::string, std::string> cases[] = {
      {"386", "386"},         {"i386", "386"},         {"I686", "386"},       {"x86_64", "amd64"},
      {" AMD64 ", "amd64"},   {"x86-64", "amd64"},     {"aarch64", "arm64"},  {"ARM64v8", "arm64"},
      {"armhf", "arm"},       {"armv6", "arm"},        {"arm/v7", "arm"},     {"armv7l", "arm"},
      {"ppc64le", "ppc64le"}, {"linux/amd64", "linux/amd64"},                {"  ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeArchitecture(in), want) << in;

  std::vector<std::string> list{"arm64", "aarch64", "", "AMD64"};
  // The blank name is dropped and both arm64 spellings fold into one, sorted after "amd64".
  EXPECT_EQ(normalizeArchitectures(list), (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_TRUE(normalizeArchitectures(std::vector<std::string>{" ", ""}).empty());
}

TEST(OnePanelIDs, ArchitectureCompatibility) {
  EXPECT_TRUE(architectureCompatible({}).compatible);
  auto onlyArm = std::vector<std::string>{"arm64"};
  auto c = architectureCompatibleWith(onlyArm, "x86_64");
  EXPECT_FALSE(c.compatible);
  EXPECT_EQ(c.message, "The application does not support amd64.");
  // Both sides are normalised, so "AArch64" in the list matches "arm64".
  EXPECT_TRUE(architectureCompatibleWith(std::vector<std::string>{"riscv64", "AArch64"}, "arm64").compatible);
#if defined(__x86_64__)
  EXPECT_EQ(CurrentArchitecture(), "amd64");
  EXPECT_EQ(architectureCompatible(onlyArm).message, "The application does not support amd64.");
  EXPECT_TRUE(architectureCompatible(std::vector<std::string>{"x86_64"}).compatible);
#endif
}

TEST(OnePanelIDs, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
  std::vector<std::string> blank{" ", "\t"}, names{"", " Mail "}, more{"x"};
  EXPECT_EQ(firstString({blank, names, more}), "Mail");
  EXPECT_EQ(firstString({blank}), "");
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
