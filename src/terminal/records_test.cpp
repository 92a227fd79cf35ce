/*
 * Tests the built-in command against a real Store in a temporary folder, whose config.json is read
 * back to check what was saved. The command must exist only when the URL and digest pin are set
 * and valid, check the digest before it runs, and run the script under bash only on a match. It
 * must be merged once, yield to a user command of the same name, and come back after being
 * deleted. Setters must write arrays.
 */
#include "terminal/records.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/random.h"
#include "testing/temp_dir.h"

namespace vorna::terminal {
namespace {

using core::Config;
using core::Store;

// A usable pin: 64 lowercase hex digits.
const BuiltinCommandOptions kScript{"https://example.invalid/s?url=info", std::string(64, 'a')};

TEST(TerminalRecords, NoBuiltinCommandWithoutPinnedScript) {
  struct Case {
    // No URL, no digest, a short digest, or a digest with a non-hex 'g' each give no command.
    std::string url, sum;
  } cases[] = {
      {"", ""},
      {"https://example.invalid/s", ""},
      {"https://example.invalid/s", "abc"},
      {"", std::string(64, 'a')},
      {"https://example.invalid/s", std::string(63, 'a') + "g"},
  };
  for (const auto& c : cases) {
    BuiltinCommandOptions o{c.url, c.sum};
    EXPECT_TRUE(builtinTermCommands(o).empty()) << c.url << " " << c.sum;
  }
}


TEST(TerminalRecords, BuiltinCommandChecksPinnedDigestBeforeRunning) {
  // The quote in the URL tests the escaping, and the uppercase digest tests lowercasing.
  BuiltinCommandOptions o{"https://example.invalid/it's?url=info", std::string(64, 'A')};
  auto cmds = builtinTermCommands(o);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Name, "配置信息");
  EXPECT_TRUE(cmds[0].Direct);
  const std::string& cmd = cmds[0].Cmd;
  EXPECT_NE(cmd.find("curl -fSL# -o \"$f\" 'https://example.invalid/it'\\''s?url=info'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("'" + std::string(64, 'a') + "'"), std::string::npos) << cmd;
  // The digest check must come before bash runs the file.
  auto check = cmd.find("sha256sum -c");
  auto run = cmd.find("bash \"$f\"");
  ASSERT_NE(check, std::string::npos);
  ASSERT_NE(run, std::string::npos);
  EXPECT_LT(check, run);
  // No process substitution is used, so the text stays plain POSIX shell around curl and bash.
  EXPECT_EQ(cmd.find("<("), std::string::npos);
}


TEST(TerminalRecords, BuiltinCommandRunsOnlyMatchingScript) {
  // The check needs the real tools, so the test is skipped when any is absent.
  if (::system("command -v sha256sum >/dev/null && command -v bash >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "sha256sum, bash or curl missing";
  }
  TempDir d;
  std::string script = "echo ran > " + d.file("marker") + "\n";
  ASSERT_TRUE(d.write("script.sh", script));
  for (bool match : {false, true}) {
    BuiltinCommandOptions o{"file://" + d.file("script.sh"), match ? sha256Hex(script) : sha256Hex("other")};
    auto cmds = builtinTermCommands(o);
    ASSERT_EQ(cmds.size(), 1u);
    // The command is quoted for bash -c with the same '\'' escaping the code uses.
    std::string line = "bash -c " + std::string("'") + [&] {
      std::string q;
      for (char c : cmds[0].Cmd) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q;
    }() + "' >/dev/null 2>&1";
    // The exit code is ignored; only the marker file tells whether the script ran.
    int rc = ::system(line.c_str());
    (void)rc;
    EXPECT_EQ(pathExists(d.file("marker")), match);
  }
}


TEST(TerminalRecords, MergeAddsTheBuiltinCommandOnce) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(mergeBuiltinTermCommands(*s, kScript));
  auto prefs = termPrefs(*s->snapshot());
  ASSERT_EQ(prefs.commands.size(), 1u);
  EXPECT_EQ(prefs.commands[0].Name, "配置信息");
  auto j = parseJSON(d.read("config.json"));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["term_commands"].size(), 1u);
  EXPECT_EQ((*j)["term_commands"][0]["direct"], true);
  std::string before = d.read("config.json");
  // A second merge finds nothing missing and writes nothing.
  ASSERT_TRUE(mergeBuiltinTermCommands(*s, kScript));
  EXPECT_EQ(d.read("config.json"), before);
  // Without a pinned script there is nothing to merge.
  ASSERT_TRUE(mergeBuiltinTermCommands(*s, {}));
}

TEST(TerminalRecords, AUserCommandOfTheSameNameBlocksTheMerge) {
  TempDir d;
  // A stored command with the built-in's name, even with other text, blocks the merge.
  ASSERT_TRUE(d.write("config.json", R"({"term_commands":[{"name":"配置信息","cmd":"x","direct":false}]})"));
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(mergeBuiltinTermCommands(*s, kScript));
  auto prefs = termPrefs(*s->snapshot());
  ASSERT_EQ(prefs.commands.size(), 1u);
  EXPECT_EQ(prefs.commands[0].Cmd, "x");
}

TEST(TerminalRecords, ADeletedBuiltinComesBackAtTheNextMerge) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(mergeBuiltinTermCommands(*s, kScript));
  // Replacing the list removes the built-in; the next merge appends it after the user's commands.
  ASSERT_TRUE(setTermCommands(*s, {TermCommand{"mine", "ls", false}}));
  ASSERT_TRUE(mergeBuiltinTermCommands(*s, kScript));
  auto prefs = termPrefs(*s->snapshot());
  ASSERT_EQ(prefs.commands.size(), 2u);
  EXPECT_EQ(prefs.commands[0].Name, "mine");
  EXPECT_EQ(prefs.commands[1].Name, "配置信息");
}

TEST(TerminalRecords, SettersWriteArraysNotNull) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  // An empty list is saved as [] and an all-empty favourite keeps both keys with empty strings.
  ASSERT_TRUE(setTermCommands(*s, {}));
  ASSERT_TRUE(setTermFavorites(*s, {TermFavorite{"", ""}}));
  auto j = parseJSON(d.read("config.json"));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["term_commands"], Json::array());
  EXPECT_EQ((*j)["term_favorites"][0].dump(), R"({"name":"","path":""})");
}

}  // namespace
}  // namespace vorna::terminal
