// The whole of config.json, with every subsystem's records linked in as in
// the program: the bytes Vorna writes stay the bytes it has always written.
#include <gtest/gtest.h>

#include "app/config_fixtures.h"
#include "app/service.h"
#include "base/file.h"
#include "core/store.h"
#include "testing/temp_dir.h"

namespace vorna::app {
namespace {

std::string fileText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

// Loads `input` (nothing: a first start) and saves without a change.
std::string savedForm(std::optional<std::string_view> input) {
  TempDir d;
  if (input) {
    EXPECT_TRUE(writeFile(d.file("config.json"), std::string(*input), 0600));
  }
  auto s = core::Store::NewStore(d.path());
  EXPECT_TRUE(s->mutate([](core::Config&) -> Status { return {}; }));
  return fileText(d.file("config.json"));
}

TEST(ConfigFileTest, TheProgramRegistersTheRecordsVornaHasAlwaysWritten) {
  // Linked as the program links them: through the application service.
  static auto* volatile start = &startApplicationService;
  (void)start;
  std::vector<std::string> keys;
  for (const core::ConfigRecordBase* r : core::ConfigRecordBase::all()) keys.emplace_back(r->key());
  const std::vector<std::string> always = {
      "admin_password", "backends",      "compose_projects",     "term_favorites",      "term_commands",
      "file_favorites", "file_open_files", "shares",             "web_sites",           "root_web_id",
      "root_web_selected_id", "allow_switch_entry", "admin_base_path", "docker_update_check_interval"};
  // Records added since come after these.
  ASSERT_GE(keys.size(), always.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + always.size()), always);
}

TEST(ConfigFileTest, FirstStartWritesTheFreshFile) {
  TempDir d;
  auto s = core::Store::NewStore(d.path());
  EXPECT_EQ(fileText(d.file("config.json")), fixtures::kFreshConfig);
  EXPECT_EQ(savedForm(std::nullopt), fixtures::kFreshConfig);
}

TEST(ConfigFileTest, DamagedFileIsReplacedByTheResetFile) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("config.json"), "{", 0600));
  auto s = core::Store::NewStore(d.path());
  EXPECT_EQ(fileText(d.file("config.json")), fixtures::kResetConfig);
}

TEST(ConfigFileTest, SavedFormsAreByteIdentical) {
  struct Case {
    const char* name;
    std::string_view input, saved;
  } cases[] = {
      {"full", fixtures::kFullConfig, fixtures::kFullConfig},
      // A member that is absent reads as its initial value.
      {"reset", fixtures::kResetConfig, fixtures::kFreshConfig},
      {"hand-edited", fixtures::kHandEditedInput, fixtures::kHandEditedSaved},
      {"saved hand-edited", fixtures::kHandEditedSaved, fixtures::kHandEditedSaved},
      {"all null", fixtures::kAllNullInput, fixtures::kAllNullSaved},
  };
  for (const auto& c : cases) EXPECT_EQ(savedForm(c.input), c.saved) << c.name;
}

}  // namespace
}  // namespace vorna::app
