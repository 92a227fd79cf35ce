/*
 * Tests the Compose project records and the update interval against a real store in a temporary
 * directory. The first test uses a fake clock for new records' times and a fake disk that can be
 * made to fail. An upsert that succeeds while the disk is failing therefore shows that no write
 * was attempted, and comparing config.json's text before and after shows whether a call wrote. The
 * other tests check that intervals are normalised on write and on read, that an unknown stored
 * value is not rewritten, and that record normalisation follows POSIX path rules.
 */
#include "docker/config_records.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::docker {
namespace {

using core::Store;

TEST(DockerRecords, ComposeProjectsMergeByName) {
  TempDir d;
  FakeClock clock;
  testkit::FakeDisk disk;
  core::StoreOptions o;
  o.write = disk.writer();
  auto s = Store::NewStore(d.path(), o);
  ComposeProjectRecord r;
  r.Name = " web ";
  r.ProjectDir = "/srv/web/";
  // A blank entry and a spelling that cleans to the first file, both of which normalisation drops.
  r.ConfigFiles = {"/srv/web/compose.yml", " ", "/srv/web//compose.yml/", "/srv/web/extra.yml"};
  ASSERT_TRUE(upsertComposeProject(*s, r, clock.now()));
  auto got = findComposeProject(*s->snapshot(), "  web");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "web");
  EXPECT_EQ(got->ProjectDir, "/srv/web");
  EXPECT_EQ(got->ConfigFiles, (std::vector<std::string>{"/srv/web/compose.yml", "/srv/web/extra.yml"}));
  // The new record takes the fake clock's time in seconds.
  EXPECT_EQ(got->CreatedUnix, 1'700'000'000);

  // Only the name: everything kept, nothing written.
  std::string before = d.read("config.json");
  clock.advance(std::chrono::hours(1));
  disk.failWith(ENOSPC);  // a write would fail
  // Only the name is given, so merging changes nothing. The call succeeds because the failing disk
  // is never used.
  EXPECT_TRUE(upsertComposeProject(*s, ComposeProjectRecord{"web", "", {}, "", 0}, clock.now()));
  disk.heal();
  EXPECT_EQ(d.read("config.json"), before);

  // A new working dir: updated in place, created_unix kept.
  ASSERT_TRUE(upsertComposeProject(*s, ComposeProjectRecord{"web", "", {}, "/srv", 0}, clock.now()));
  got = findComposeProject(*s->snapshot(), "web");
  EXPECT_EQ(got->WorkingDir, "/srv");
  // The time stays the stored one rather than the advanced clock.
  EXPECT_EQ(got->CreatedUnix, 1'700'000'000);
  EXPECT_NE(d.read("config.json"), before);

  // A new record with a given time keeps it; the list is sorted by name.
  ASSERT_TRUE(upsertComposeProject(*s, ComposeProjectRecord{"Api", "", {}, "", 42}, clock.now()));
  auto list = composeProjects(*s->snapshot());
  ASSERT_EQ(list.size(), 2u);
  // Api sorts before web, and its given time 42 is kept instead of the clock's.
  EXPECT_EQ(list[0].Name, "Api");
  EXPECT_EQ(list[0].CreatedUnix, 42);

  // A name that trims to nothing is rejected before the store is touched.
  auto empty = upsertComposeProject(*s, ComposeProjectRecord{"  ", "", {}, "", 0}, clock.now());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Compose project name is required");

  before = d.read("config.json");
  auto [removedUnknown, st1] = deleteComposeProject(*s, "nope");
  EXPECT_FALSE(removedUnknown);
  EXPECT_TRUE(st1);
  EXPECT_EQ(d.read("config.json"), before);
  // The name is trimmed before matching.
  auto [removed, st2] = deleteComposeProject(*s, " web ");
  EXPECT_TRUE(removed);
  EXPECT_TRUE(st2);
  EXPECT_FALSE(findComposeProject(*s->snapshot(), "web"));
}


TEST(DockerRecords, UpdateIntervalIsNormalisedWhenStored) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" Never ", "never"}, {"6", "168"}, {"OFF", "never"}, {"24", "24"}, {"", "168"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(setDockerUpdateCheckInterval(*s, c.in));
    EXPECT_EQ(dockerUpdateCheckInterval(*s->snapshot()), c.want) << c.in;
    // The stored value itself is normalised, not only its reading.
    EXPECT_EQ(kDockerUpdateCheckInterval(*s->snapshot()), c.want) << c.in;
  }
}


TEST(DockerRecords, UnknownIntervalReadsAsDefaultWithoutRewrite) {
  TempDir d;
  std::string text = R"({"docker_update_check_interval":"weekly"})";
  ASSERT_TRUE(d.write("config.json", text));
  auto s = Store::NewStore(d.path());
  EXPECT_EQ(dockerUpdateCheckInterval(*s->snapshot()), "168");
  // Loading and reading leave the file byte for byte as written.
  EXPECT_EQ(d.read("config.json"), text);
}

TEST(DockerRecords, UpdateIntervalNormalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"12", "12"},     {"24", "24"},       {"48", "48"},       {"72", "72"},    {"120", "120"},
               {" 168 ", "168"}, {"0", "never"},     {"Off", "never"},   {"NONE", "never"}, {"never", "never"},
               {"", "168"},      {"weekly", "168"},  {"6", "168"},       {"12h", "168"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeDockerUpdateInterval(c.in), c.want) << c.in;
}

TEST(DockerRecords, NormalizeComposeProjectRecordUsesPosixRules) {
  ComposeProjectRecord r;
  r.Name = "  Web App ";
  r.ProjectDir = " /srv/Web/./x/../ ";
  r.WorkingDir = "  ";
  r.ConfigFiles = {"/srv/Web/compose.yml", "/srv/web/compose.yml", "", "/srv/Web//compose.yml/", " rel/a.yml "};
  r.CreatedUnix = 9;
  auto n = normalizeComposeProjectRecord(r);
  EXPECT_EQ(n.Name, "Web App");
  // The . and .. segments and the trailing slash are cleaned away.
  EXPECT_EQ(n.ProjectDir, "/srv/Web");
  EXPECT_EQ(n.WorkingDir, "");
  // Case matters on Linux: the two spellings are different files.
  EXPECT_EQ(n.ConfigFiles, (std::vector<std::string>{"/srv/Web/compose.yml", "/srv/web/compose.yml", "rel/a.yml"}));
  EXPECT_EQ(n.CreatedUnix, 9);
}

}  // namespace
}  // namespace vorna::docker
