/*
 * Tests that group Docker container listings into Compose projects by their compose labels, build
 * project records from containers or from an inspect result, and merge stored records with live
 * projects. The member helper makes a container whose name is its ID with a leading slash. It sets
 * each label only for a non-empty argument, except that the project label is also written,
 * possibly empty, when config files are given. The last test runs the listing against a real
 * store. It shows that a repeat listing leaves config.json alone and that a project with no
 * containers stays listed from its record.
 */
#include "docker/compose_records.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "core/store.h"

namespace vorna::docker {
namespace {

ContainerRaw member(std::string id, std::string project, std::string state, int64_t created = 0,
                    std::string files = "", std::string dir = "") {
  ContainerRaw c;
  c.ID = std::move(id);
  c.Names = {"/" + c.ID};
  c.State = std::move(state);
  c.Created = created;
  // An empty project with files still gets the label, so the files label never appears without a
  // project label.
  if (!project.empty() || !files.empty()) c.Labels[kLabelComposeProject] = std::move(project);
  if (!files.empty()) c.Labels[kLabelComposeConfigFiles] = std::move(files);
  if (!dir.empty()) c.Labels[kLabelComposeWorkingDir] = std::move(dir);
  return c;
}

TEST(ComposeProjects, StatesFromLabels) {
  std::vector<ContainerRaw> cs = {
      member("a1", "mixed", "running", 10), member("a2", "mixed", "exited", 5),
      member("b1", "broken", "running"),    member("b2", "broken", "dead"),
      member("c1", "idle", "created"),      member("c2", "idle", "paused"),
      member("d1", "up", "Running"),        member("x", "   ", "running"),
      member("y", "", "running"),           member("z", "", "removing"),
  };
  cs.push_back(ContainerRaw{});  // no labels at all
  auto projects = composeProjectsFromContainers(cs);
  // Only mixed, broken, idle and up count. The project of x trims to nothing, y and z carry no
  // project label, and the last container has no labels.
  ASSERT_EQ(projects.size(), 4u);
  std::map<std::string, ComposeProject> byName;
  for (auto& p : projects) byName[p.Name] = p;
  // One running and one exited container give partial. The test expects the project time 10 from
  // containers created at 10 and 5.
  EXPECT_EQ(byName["mixed"].State, "partial");
  EXPECT_EQ(byName["mixed"].CreatedUnix, 10);
  // A dead container makes the project abnormal even beside a running one, and the test expects it
  // to count as stopped as well.
  EXPECT_EQ(byName["broken"].State, "abnormal");
  EXPECT_EQ(byName["broken"].Abnormal, 1);
  EXPECT_EQ(byName["broken"].Stopped, 1);
  // Created and paused both count as stopped.
  EXPECT_EQ(byName["idle"].State, "stopped");
  EXPECT_EQ(byName["idle"].Stopped, 2);
  // State matching ignores case, so Running counts as running. The container view still keeps the
  // raw text and drops the name's leading slash.
  EXPECT_EQ(byName["up"].State, "running");
  ASSERT_TRUE(byName["up"].Containers);
  EXPECT_EQ((*byName["up"].Containers)[0].State, "Running");
  EXPECT_EQ((*byName["up"].Containers)[0].Name, "d1");
}

TEST(ComposeProjects, ConfigFilesLabel) {
  // The label is split on commas, each part is trimmed, and blank parts are dropped.
  EXPECT_EQ(composeProjectConfigFiles(" /a/compose.yml, ,/a/override.yml,"),
            (std::vector<std::string>{"/a/compose.yml", "/a/override.yml"}));
  EXPECT_TRUE(composeProjectConfigFiles("").empty());
}

TEST(ComposeProjects, RecordFromContainers) {
  std::vector<ContainerRaw> cs = {member("a", "p", "running", 0), member("b", " p ", "running", 30, "", " /w "),
                                  member("c", "p", "exited", 20, "/srv/p/compose.yml,/srv/p/x.yml"),
                                  member("d", "other", "running", 1)};
  // Container b's project " p " matches after trimming and supplies the trimmed working dir. d
  // belongs to another project and is ignored, and ProjectDir is the directory the config files
  // sit in.
  auto rec = composeProjectRecordFromContainers("p", cs);
  EXPECT_EQ(rec.Name, "p");
  EXPECT_EQ(rec.CreatedUnix, 20);
  EXPECT_EQ(rec.WorkingDir, "/w");
  EXPECT_EQ(rec.ProjectDir, "/srv/p");
  EXPECT_EQ(rec.ConfigFiles, (std::vector<std::string>{"/srv/p/compose.yml", "/srv/p/x.yml"}));
  // Without a working-dir label, the working dir falls back to the config file's directory.
  auto noDir = composeProjectRecordFromContainers("q", {member("a", "q", "running", 5, "/srv/q/c.yml")});
  EXPECT_EQ(noDir.WorkingDir, "/srv/q");
}

TEST(ComposeProjects, RecordFromInspect) {
  ContainerInspect in;
  // No project label, or a blank one, gives no record.
  EXPECT_FALSE(composeProjectRecordFromInspect(in));
  in.Config.Labels[kLabelComposeProject] = "  ";
  EXPECT_FALSE(composeProjectRecordFromInspect(in));
  in.Config.Labels[kLabelComposeProject] = " p ";
  in.Config.Labels[kLabelComposeConfigFiles] = "/srv/p/compose.yml";
  auto rec = composeProjectRecordFromInspect(in);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "p");
  EXPECT_EQ(rec->ProjectDir, "/srv/p");
  // The inspect result carries no creation time here, so the record's time stays 0.
  EXPECT_EQ(rec->CreatedUnix, 0);
}

TEST(ComposeProjects, MergeWithRecords) {
  std::vector<ComposeProjectRecord> stored = {
      {"zeta", "/z", {"/z/a.yml", "/z/b.yml"}, "/z", 100},
      {"Alpha", "", {}, "", 0},
      {"live", "/l", {"/l/stored.yml"}, "/l", 50},
      {"  ", "", {}, "", 0},
  };
  auto liveProjects = composeProjectsFromContainers({member("l1", "live", "running", 70, "/l/c.yml,/l/d.yml"),
                                                     member("n1", "new", "exited", 0)});
  // The blank stored name is dropped. The rest are ordered by byte value, so Alpha sorts before
  // the lower-case names.
  auto merged = mergeComposeProjects(stored, liveProjects);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].Name, "Alpha");
  EXPECT_EQ(merged[1].Name, "live");
  EXPECT_EQ(merged[2].Name, "new");
  EXPECT_EQ(merged[3].Name, "zeta");
  auto alpha = merged[0].toJSON();
  // A record with no live containers reads as not_created, with an empty creation text and null
  // containers.
  EXPECT_EQ(alpha["state"], "not_created");
  EXPECT_EQ(alpha["created"], "");
  EXPECT_TRUE(alpha["containers"].is_null());
  // A stored-only project joins its files with a comma and a space. Its time of 100 seconds after
  // the epoch renders as 00:01:40 UTC.
  EXPECT_EQ(merged[3].ConfigFiles, "/z/a.yml, /z/b.yml");
  EXPECT_EQ(merged[3].Created, "1970-01-01T00:01:40Z");
  EXPECT_EQ(merged[1].State, "running");
  // For a project that is both stored and live, the live container's time and raw config-files
  // label replace the stored ones.
  EXPECT_EQ(merged[1].CreatedUnix, 70);
  EXPECT_EQ(merged[1].ConfigFiles, "/l/c.yml,/l/d.yml");
  EXPECT_EQ(merged[1].WorkingDir, "/l");
  EXPECT_EQ(merged[2].toJSON()["containers"].size(), 1u);
}

TEST(ComposeProjects, ListingAnUnchangedHostWritesAtMostOnce) {
  TempDir dir("vorna-compose");
  auto store = core::Store::NewStore(dir.path());
  auto records = composeRecordsInStore(*store);
  std::vector<ContainerRaw> cs = {member("a", "demo", "running", 1700000000, "/srv/demo/compose.yml"),
                                  member("b", "demo", "exited", 1700000100)};
  // Reads config.json's inode, or 0 when the file is missing.
  auto inode = [&] {
    struct stat st {};
    return ::stat(joinPath(dir.path(), "config.json").c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  auto first = dockerComposeProjects(*records, cs);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].State, "partial");
  // A non-zero inode shows that the first listing wrote the project record.
  ino_t afterFirst = inode();
  ASSERT_NE(afterFirst, ino_t(0));
  auto second = dockerComposeProjects(*records, cs);
  ASSERT_TRUE(second);
  // The atomic writer replaces the file: an unchanged inode means no write.
  EXPECT_EQ(inode(), afterFirst);
  // Containers gone: the project stays listed from its record.
  auto gone = dockerComposeProjects(*records, {});
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->size(), 1u);
  // With no containers the record still lists the project, keeping the files and time saved by the
  // first listing.
  EXPECT_EQ((*gone)[0].State, "not_created");
  EXPECT_EQ((*gone)[0].ConfigFiles, "/srv/demo/compose.yml");
  EXPECT_EQ((*gone)[0].CreatedUnix, 1700000000);
}

}  // namespace
}  // namespace vorna::docker
