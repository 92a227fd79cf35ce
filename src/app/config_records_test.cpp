// The records of every subsystem in config.json, decoded and encoded
// together as the program does.
#include <gtest/gtest.h>

#include "core/config.h"
#include "docker/config_records.h"
#include "files/records.h"
#include "proxy/config_records.h"
#include "sharing/records.h"
#include "terminal/records.h"

namespace vorna::core {
namespace config_records_test {

// A default Config writes backends as an empty array and a never-set list as null. Any assignment,
// even of an empty list, switches that list to []. Config::empty() keeps the same list forms but
// leaves out the check interval and compose_projects.
TEST(ConfigTest, NullableListWritesNullOnlyWhenNeverSet) {
  Config c;
  Json j = configToJson(c);
  EXPECT_TRUE(j["backends"].is_array());
  EXPECT_TRUE(j["term_favorites"].is_null());
  terminal::kTermFavorites(c).push_back(terminal::TermFavorite{"a", "/a"});
  EXPECT_TRUE(configToJson(c)["term_favorites"].is_array());
  terminal::kTermFavorites(c).assign({});
  EXPECT_EQ(configToJson(c)["term_favorites"], Json::array());

  Config e = Config::empty();
  Json je = configToJson(e);
  EXPECT_TRUE(je["backends"].is_array());
  EXPECT_FALSE(je.contains("docker_update_check_interval"));
  EXPECT_FALSE(je.contains("compose_projects"));
}

// An explicit null marks the list to be written as null, while an absent key keeps its default:
// backends stays an array and the interval stays "168". Key case is ignored at every level, and a
// null entry decodes as a default TermCommand. A JSON null document decodes to a default Config.
TEST(ConfigTest, DecodeNullResetsListAndAbsentKeepsDefault) {
  Config c;
  ASSERT_TRUE(configFromJson(Json::parse(R"({"backends":null})"), c));
  EXPECT_TRUE(proxy::kBackends(c).writesNull());
  Config d;
  ASSERT_TRUE(configFromJson(Json::parse(R"({"Term_Commands":[null,{"NAME":"x","direct":true}]})"), d));
  EXPECT_FALSE(proxy::kBackends(d).writesNull());
  EXPECT_EQ(docker::kDockerUpdateCheckInterval(d), "168");
  ASSERT_EQ(terminal::kTermCommands(d).size(), 2u);
  EXPECT_EQ(terminal::kTermCommands(d)[0], terminal::TermCommand{});
  EXPECT_EQ(terminal::kTermCommands(d)[1], (terminal::TermCommand{"x", "", true}));
  Config n;
  ASSERT_TRUE(configFromJson(Json(nullptr), n));
  EXPECT_EQ(n, Config());
}

TEST(ConfigTest, DecodeRefusesWrongTypes) {
  // Each case changes one member of a good file to a value of the wrong type.
  const Json good = Json::parse(R"({
    "admin_password": "", "backends": [{"id":"a","auth_cookies":["x"]}],
    "compose_projects": [{"name":"p","config_files":["a"],"created_unix":1}],
    "term_favorites": [], "term_commands": [], "file_favorites": [], "file_open_files": ["/a"],
    "shares": [{}], "web_sites": [{}], "root_web_id": "", "root_web_selected_id": "",
    "allow_switch_entry": false, "admin_base_path": "", "docker_update_check_interval": "24"})");
  // The good file must decode first, so that each failing case is known to fail only through its
  // one change.
  Config ok;
  ASSERT_TRUE(configFromJson(good, ok));
  EXPECT_EQ(docker::kDockerUpdateCheckInterval(ok), "24");
  struct Case {
    const char* pointer;
    Json value;
  } cases[] = {
      {"/admin_password", 1},
      {"/backends", Json::object()},
      {"/backends/0", "x"},
      {"/backends/0/auth_cookies", "x"},
      {"/backends/0/auth_cookies/0", 3},
      {"/compose_projects", "p"},
      {"/compose_projects/0/created_unix", "1"},
      {"/compose_projects/0/config_files", Json::object()},
      {"/term_favorites", 1},
      {"/term_commands", Json::array({1})},
      {"/file_favorites", true},
      {"/file_open_files/0", false},
      {"/shares/0", "s"},
      {"/web_sites", "w"},
      {"/root_web_id", Json::array()},
      {"/allow_switch_entry", "true"},
      {"/docker_update_check_interval", 24},
  };
  for (const auto& c : cases) {
    Json bad = good;
    // The pointer reaches nested members: "/backends/0/auth_cookies/0" with 3 turns the first
    // cookie name into a number.
    bad[Json::json_pointer(c.pointer)] = c.value;
    Config out;
    EXPECT_FALSE(configFromJson(bad, out)) << c.pointer;
  }
  Config out;
  // A top level that is neither an object nor null is refused.
  EXPECT_FALSE(configFromJson(Json::array(), out));
  EXPECT_FALSE(configFromJson(Json("x"), out));
}

// Compose projects leave out empty strings, empty lists and a zero created_unix but always keep
// name. Term commands and file favorites write every member even when it is empty.
TEST(ConfigTest, ComposeAndListJsonForms) {
  docker::ComposeProjectRecord r{"p", "", {}, "", 0};
  EXPECT_EQ(docker::composeProjectToJson(r).dump(), R"({"name":"p"})");
  r = {"p", "/d", {"a"}, "/w", 5};
  EXPECT_EQ(docker::composeProjectToJson(r).dump(),
            R"({"name":"p","project_dir":"/d","config_files":["a"],"working_dir":"/w","created_unix":5})");
  EXPECT_EQ(terminal::termCommandToJson(terminal::TermCommand{}).dump(), R"({"name":"","cmd":"","direct":false})");
  EXPECT_EQ(files::fileFavoriteToJson(files::FileFavorite{}).dump(), R"({"name":"","path":""})");
}

// Shares and web sites are held as raw JSON and read through accessors. The key lookup ignores
// case, and a wrong-typed value reads as false or 0 instead of failing.
TEST(ConfigTest, ShareAndWebSiteAccessors) {
  sharing::StoredShare s;
  s.raw = Json::parse(R"({"Token":"t","use_expire":true,"expire_at":12})");
  EXPECT_EQ(s.token(), "t");
  EXPECT_TRUE(s.useExpire());
  EXPECT_EQ(s.expireAt(), 12);
  sharing::StoredShare odd;
  odd.raw = Json::parse(R"({"use_expire":"yes","expire_at":"x"})");
  EXPECT_FALSE(odd.useExpire());
  EXPECT_EQ(odd.expireAt(), 0);
  sharing::StoredWebSite w;
  w.raw = Json::parse(R"({"id":"docs","enabled":true,"domains":["a.example"]})");
  EXPECT_EQ(w.id(), "docs");
  EXPECT_TRUE(w.enabled());
  EXPECT_EQ(w.domains(), std::vector<std::string>{"a.example"});
}

}  // namespace config_records_test
}  // namespace vorna::core
