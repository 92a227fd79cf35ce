// The route table of the Docker API: which handler answers a method and a
// path under "/docker", with the identifiers cut out of the path. Pure; the
// Service (service.h) runs the handlers.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vorna::docker {

enum class Route {
  kStatus,
  kOverview,
  kContainers,
  kContainerCreate,
  kContainerStats,
  kContainerLogs,
  kContainerAction,
  kCompose,
  kComposeCreate,
  kComposeConfig,
  kComposeAction,
  kImages,
  kIcons,
  kUpdateCheck,
  kUpdateApply,
  kUpdateScanStart,
  kUpdateScanLatest,
  kUpdateScanCurrent,
  kUpdateScanCancel,
  kUpdateScanGet,
  kUpdatePlanCreate,
  kUpdatePlanApply,
  kUpdatePlanCancel,
  kUpdatePlanGet,
  kUpdateSettingsGet,
  kUpdateSettingsSave,
  kPullStart,
  kPullCancel,
  kPullGet,
  kImageDelete,
  kRegistrySearch,
  kDaemonConfigGet,
  kDaemonConfigSave,
  kDaemonRestart,
  kNetworks,
  kNetworkCreate,
  kNetworkDelete,
};

struct RouteMatch {
  Route route;
  std::string id;      // container, project, scan, plan or pull id ("" when none)
  std::string action;  // container or Compose action
};

inline constexpr std::string_view kMsgNoRoute = "Docker 接口不存在";
inline constexpr std::string_view kMsgNoContainerRoute = "Docker 容器接口不存在";
inline constexpr std::string_view kMsgNoComposeRoute = "Docker Compose 接口不存在";

// `path` is the admin API path beginning with "/docker" (as the server
// decoded it). Matching is exact and case-sensitive; a trailing slash makes
// another path. A miss gives the 404 message to answer.
std::variant<RouteMatch, std::string_view> matchDockerRoute(std::string_view method, std::string_view path);

}  // namespace vorna::docker
