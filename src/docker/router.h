// The routes of the Docker API as rows of the admin API table: which handler
// answers a method and a path under "/docker", with the identifiers cut out
// of the path. The Service (service.h) runs the handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/admin_api.h"
#include "http/request.h"
#include "http/response_writer.h"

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

using DockerRouteSink = std::function<void(http::ResponseWriter&, http::Request&, const RouteMatch&)>;

// Adds one admin API row per Docker route to `api` (exact rows, and "{}"
// patterns where the path carries an identifier), each handing its match to
// `sink`, and the "/docker" family that answers every other path below it
// with its 404 message. Matching is exact and case-sensitive; a trailing
// slash makes another path.
void registerDockerRoutes(core::AdminAPI& api, DockerRouteSink sink);

// What the rows above make of a method and an admin API path beginning with
// "/docker" (as the server decoded it): the match, or the 404 message.
std::variant<RouteMatch, std::string_view> matchDockerRoute(std::string_view method, std::string_view path);

}  // namespace vorna::docker
