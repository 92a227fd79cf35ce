/*
 * Tests the terminal preferences reply and the request-body decoders. termPrefsPayload always
 * carries both lists as arrays next to the clear-input character, and the SetTerm… setters make a
 * list be written as an array even when it is empty. The favourites and commands decoders accept
 * loose bodies. They refuse anything that is not the list with status 400 and one fixed message.
 */
#include "terminal/prefs.h"

#include <gtest/gtest.h>

#include "terminal/api.h"

namespace vorna::terminal {
namespace {

using core::Config;

TEST(TermPrefs, PayloadHasArraysAndTheClearInputCharacter) {
  Config cfg;
  Json empty = termPrefsPayload(cfg);
  // A config whose lists were never set still yields [] for both, not null.
  EXPECT_EQ(dumpHTMLSafe(empty), R"({"clearInput":"\u0015","commands":[],"favorites":[]})");

  SetTermFavorites(cfg, {{"home", "/root"}, {"<logs>", "/var/log"}});
  SetTermCommands(cfg, {{"disk", "df -h", true}, {"", "", false}});
  EXPECT_EQ(dumpHTMLSafe(termPrefsPayload(cfg)),
            R"({"clearInput":"\u0015","commands":[{"name":"disk","cmd":"df -h","direct":true},)"
            R"({"name":"","cmd":"","direct":false}],"favorites":[{"name":"home","path":"/root"},)"
            R"({"name":"\u003clogs\u003e","path":"/var/log"}]})");
  auto prefs = GetTermPrefs(cfg);
  EXPECT_EQ(prefs.favorites.size(), 2u);
  EXPECT_EQ(prefs.commands[0].Cmd, "df -h");
}

TEST(TermPrefs, ReplacedListsAreWrittenAsArraysEvenWhenEmpty) {
  Config cfg;
  // A fresh config has no term_favorites value at all.
  EXPECT_TRUE(core::configToJson(cfg)["term_favorites"].is_null());
  // Setting an empty list is enough to make the key appear as [] in the file form.
  SetTermFavorites(cfg, {});
  SetTermCommands(cfg, {{"a", "b", false}});
  Json file = core::configToJson(cfg);
  EXPECT_EQ(dumpCompact(file["term_favorites"]), "[]");
  EXPECT_EQ(dumpCompact(file["term_commands"]), R"([{"name":"a","cmd":"b","direct":false}])");
}

TEST(TermPrefs, DecodesListBodies) {
  struct Case {
    std::string body;
    std::vector<TermFavorite> want;
  };
  // Empty object, null body, null list and empty list all give no favourites. Duplicates are kept,
  // unknown keys are ignored, keys match whatever their case, null or {} entries become empty
  // favourites, and text after the JSON value is ignored.
  const Case cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"favorites":null})", {}},
      {R"({"favorites":[]})", {}},
      {R"({"favorites":[{"name":"a","path":"/a"},{"name":"a","path":"/a"}],"other":1})",
       {{"a", "/a"}, {"a", "/a"}}},
      {R"({"Favorites":[{"NAME":"x"},null,{}]})", {{"x", ""}, {}, {}}},
      {R"({"favorites":[{"name":"a","path":"/a"}]} trailing)", {{"a", "/a"}}},
  };
  for (const auto& c : cases) {
    auto r = decodeTermFavoritesBody(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.want) << c.body;
  }
  // A command without "direct" decodes with Direct false.
  auto cmds = decodeTermCommandsBody(R"({"commands":[{"name":"top","cmd":"top"},{"name":"ls","cmd":"ls","direct":true}]})");
  ASSERT_TRUE(cmds);
  EXPECT_EQ(*cmds, (std::vector<TermCommand>{{"top", "top", false}, {"ls", "ls", true}}));
}

TEST(TermPrefs, RefusesBodiesThatAreNotTheList) {
  // One name of kMaxBodyBytes characters pushes the body past the limit.
  std::string huge = R"({"favorites":[{"name":")" + std::string(kMaxBodyBytes, 'x') + R"("}]})";
  // Blank text, non-JSON, a top-level array, a list that is no array, entries that are no objects
  // and fields of the wrong type are all refused.
  for (std::string_view bad : {std::string_view(""), std::string_view("  "), std::string_view("not json"),
                               std::string_view("[]"), std::string_view(R"({"favorites":"x"})"),
                               std::string_view(R"({"favorites":[5]})"), std::string_view(R"({"favorites":[{"name":1}]})"),
                               std::string_view(huge)}) {
    auto r = decodeTermFavoritesBody(bad);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(httpStatusOf(r.error()), 400);
    EXPECT_EQ(r.error().message(), "请求格式错误");
  }
  // A non-boolean "direct" is refused like a wrong string field.
  auto cmd = decodeTermCommandsBody(R"({"commands":[{"direct":"yes"}]})");
  ASSERT_FALSE(cmd);
  EXPECT_EQ(httpStatusOf(cmd.error()), 400);
}

}  // namespace
}  // namespace vorna::terminal
