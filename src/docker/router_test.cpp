/*
 * Checks matchDockerRoute against the route table. It covers every Docker route with the id and
 * action cut out of the path, and the paths, methods and spellings that end in a 404 with the
 * general, container or Compose message. The edge cases fix how patterns treat slashes and empty
 * text, that method and path match exactly, and which POST misses get the narrower messages.
 */
#include "docker/router.h"

#include <gtest/gtest.h>

namespace vorna::docker {
namespace {

// One expected match; id and action are "" where the route carries none, as RouteMatch leaves
// them.
struct Case {
  const char* method;
  const char* path;
  Route route;
  const char* id;
  const char* action;
};

// "{}" takes any text, slashes and empty text included: "a/b" and "" are ids, and a trailing slash
// after "scans" or "pull" gives an empty id. A row of the other method does not take a path, so a
// GET of "scans/s1/cancel" is the scan "s1/cancel" and a POST of "abc/stats" is the action
// "stats".
TEST(DockerRouter, RoutesAndIdentifiers) {
  const Case cases[] = {
      {"GET", "/docker/status", Route::kStatus, "", ""},
      {"GET", "/docker/overview", Route::kOverview, "", ""},
      {"GET", "/docker/containers", Route::kContainers, "", ""},
      {"POST", "/docker/containers/create", Route::kContainerCreate, "", ""},
      {"GET", "/docker/containers/abc/stats", Route::kContainerStats, "abc", ""},
      {"GET", "/docker/containers/a/b/logs", Route::kContainerLogs, "a/b", ""},
      {"GET", "/docker/containers//logs", Route::kContainerLogs, "", ""},
      {"POST", "/docker/containers/abc/stop", Route::kContainerAction, "abc", "stop"},
      {"POST", "/docker/containers/abc/stats", Route::kContainerAction, "abc", "stats"},
      {"POST", "/docker/containers/abc//STOP/", Route::kContainerAction, "abc", "/STOP/"},
      {"GET", "/docker/compose", Route::kCompose, "", ""},
      {"POST", "/docker/compose/create", Route::kComposeCreate, "", ""},
      {"GET", "/docker/compose/demo/config", Route::kComposeConfig, "demo", ""},
      {"POST", "/docker/compose/demo/config", Route::kComposeConfig, "demo", ""},
      {"POST", "/docker/compose/demo/up", Route::kComposeAction, "demo", "up"},
      {"GET", "/docker/images", Route::kImages, "", ""},
      {"POST", "/docker/icons", Route::kIcons, "", ""},
      {"POST", "/docker/updates/check", Route::kUpdateCheck, "", ""},
      {"POST", "/docker/updates/apply", Route::kUpdateApply, "", ""},
      {"POST", "/docker/updates/scan", Route::kUpdateScanStart, "", ""},
      {"GET", "/docker/updates/scan-latest", Route::kUpdateScanLatest, "", ""},
      {"GET", "/docker/updates/scans", Route::kUpdateScanCurrent, "", ""},
      {"GET", "/docker/updates/scans/", Route::kUpdateScanGet, "", ""},
      {"POST", "/docker/updates/scans/s1/cancel", Route::kUpdateScanCancel, "s1", ""},
      {"GET", "/docker/updates/scans/s1/cancel", Route::kUpdateScanGet, "s1/cancel", ""},
      {"POST", "/docker/updates/plans", Route::kUpdatePlanCreate, "", ""},
      {"POST", "/docker/updates/plans/p1/apply", Route::kUpdatePlanApply, "p1", ""},
      {"POST", "/docker/updates/plans/p1/cancel", Route::kUpdatePlanCancel, "p1", ""},
      {"GET", "/docker/updates/plans/p1", Route::kUpdatePlanGet, "p1", ""},
      {"GET", "/docker/updates/settings", Route::kUpdateSettingsGet, "", ""},
      {"POST", "/docker/updates/settings", Route::kUpdateSettingsSave, "", ""},
      {"POST", "/docker/images/pull", Route::kPullStart, "", ""},
      {"POST", "/docker/images/pull/pull-1-2/cancel", Route::kPullCancel, "pull-1-2", ""},
      {"GET", "/docker/images/pull/pull-1-2", Route::kPullGet, "pull-1-2", ""},
      {"GET", "/docker/images/pull/", Route::kPullGet, "", ""},
      {"POST", "/docker/images/delete", Route::kImageDelete, "", ""},
      {"GET", "/docker/registry/search", Route::kRegistrySearch, "", ""},
      {"GET", "/docker/daemon/config", Route::kDaemonConfigGet, "", ""},
      {"POST", "/docker/daemon/config", Route::kDaemonConfigSave, "", ""},
      {"POST", "/docker/daemon/restart", Route::kDaemonRestart, "", ""},
      {"GET", "/docker/networks", Route::kNetworks, "", ""},
      {"POST", "/docker/networks", Route::kNetworkCreate, "", ""},
      {"POST", "/docker/networks/delete", Route::kNetworkDelete, "", ""},
  };
  // An action keeps everything after the first "/", so "abc//STOP/" gives "abc" and "/STOP/". The
  // ASSERT ends the test at the first path that does not match, before the checks below read
  // through a null pointer.
  for (const auto& c : cases) {
    auto m = matchDockerRoute(c.method, c.path);
    auto* hit = std::get_if<RouteMatch>(&m);
    ASSERT_NE(hit, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(hit->route, c.route) << c.path;
    EXPECT_EQ(hit->id, c.id) << c.path;
    EXPECT_EQ(hit->action, c.action) << c.path;
  }
}

// A trailing slash, another letter case in the method or path, and methods such as HEAD, PUT and
// DELETE all miss. Only POSTs below the container and Compose prefixes get their own message; a
// PUT of a container action or a GET below those prefixes gets the general one.
TEST(DockerRouter, MissesAnswerTheirOwn404) {
  const std::pair<const char*, const char*> noRoute[] = {
      {"GET", "/docker"},           {"GET", "/docker/"},         {"GET", "/docker/status/"},
      {"HEAD", "/docker/status"},   {"get", "/docker/status"},   {"GET", "/docker/Status"},
      {"GET", "/docker/containers/abc"}, {"GET", "/docker/compose/demo/up"}, {"DELETE", "/docker/networks"},
      {"POST", "/docker/status"},   {"GET", "/docker/images/delete"}, {"PUT", "/docker/containers/abc/stop"},
      {"GET", "/docker/compose/config"},
  };
  for (const auto& [method, path] : noRoute) {
    auto m = matchDockerRoute(method, path);
    ASSERT_TRUE(std::holds_alternative<std::string_view>(m)) << method << " " << path;
    EXPECT_EQ(std::get<std::string_view>(m), "Docker 接口不存在") << path;
  }
  // A POST with an id and no action, or with nothing after the prefix, gets the container message.
  // The Compose cases match: "/docker/compose/config" gets the Compose message on POST but the
  // general one on GET.
  EXPECT_EQ(std::get<std::string_view>(matchDockerRoute("POST", "/docker/containers/abc")), "Docker 容器接口不存在");
  EXPECT_EQ(std::get<std::string_view>(matchDockerRoute("POST", "/docker/containers/")), "Docker 容器接口不存在");
  EXPECT_EQ(std::get<std::string_view>(matchDockerRoute("POST", "/docker/compose/demo")), "Docker Compose 接口不存在");
  EXPECT_EQ(std::get<std::string_view>(matchDockerRoute("POST", "/docker/compose/config")), "Docker Compose 接口不存在");
}

}  // namespace
}  // namespace vorna::docker
