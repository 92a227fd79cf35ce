#include "docker/router.h"

#include <optional>

#include "base/strings.h"

namespace vorna::docker {

namespace {

// The part between `prefix` and `suffix` when the path has both without
// their overlapping.
std::optional<std::string> between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (path.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!hasPrefix(path, prefix) || !hasSuffix(path, suffix)) return std::nullopt;
  return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// The container id of the statistics and log routes: the prefix and then the
// suffix removed, each at most once.
std::string trimmedID(std::string_view path, std::string_view prefix, std::string_view suffix) {
  std::string_view rest = path.substr(prefix.size());
  if (hasSuffix(rest, suffix)) rest.remove_suffix(suffix.size());
  return std::string(rest);
}

}  // namespace

std::variant<RouteMatch, std::string_view> matchDockerRoute(std::string_view method, std::string_view fullPath) {
  std::string_view path = fullPath;
  if (hasPrefix(path, "/docker")) path.remove_prefix(7);
  std::string p = path.empty() ? "/" : std::string(path);
  bool get = method == "GET";
  bool post = method == "POST";
  auto hit = [](Route r, std::string id = {}, std::string action = {}) -> std::variant<RouteMatch, std::string_view> {
    return RouteMatch{r, std::move(id), std::move(action)};
  };

  if (get && p == "/status") return hit(Route::kStatus);
  if (get && p == "/overview") return hit(Route::kOverview);
  if (get && p == "/containers") return hit(Route::kContainers);
  if (post && p == "/containers/create") return hit(Route::kContainerCreate);
  if (get && hasPrefix(p, "/containers/") && hasSuffix(p, "/stats"))
    return hit(Route::kContainerStats, trimmedID(p, "/containers/", "/stats"));
  if (get && hasPrefix(p, "/containers/") && hasSuffix(p, "/logs"))
    return hit(Route::kContainerLogs, trimmedID(p, "/containers/", "/logs"));
  if (post && hasPrefix(p, "/containers/")) {
    std::string rest = p.substr(12);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return kMsgNoContainerRoute;
    return hit(Route::kContainerAction, rest.substr(0, slash), rest.substr(slash + 1));
  }
  if (get && p == "/compose") return hit(Route::kCompose);
  if (post && p == "/compose/create") return hit(Route::kComposeCreate);
  if (get || post) {
    if (auto project = between(p, "/compose/", "/config")) return hit(Route::kComposeConfig, *project);
  }
  if (post && hasPrefix(p, "/compose/")) {
    std::string rest = p.substr(9);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return kMsgNoComposeRoute;
    return hit(Route::kComposeAction, rest.substr(0, slash), rest.substr(slash + 1));
  }
  if (get && p == "/images") return hit(Route::kImages);
  if (post && p == "/icons") return hit(Route::kIcons);
  if (post && p == "/updates/check") return hit(Route::kUpdateCheck);
  if (post && p == "/updates/apply") return hit(Route::kUpdateApply);
  if (post && p == "/updates/scan") return hit(Route::kUpdateScanStart);
  if (get && p == "/updates/scan-latest") return hit(Route::kUpdateScanLatest);
  if (get && p == "/updates/scans") return hit(Route::kUpdateScanCurrent);
  if (post) {
    if (auto id = between(p, "/updates/scans/", "/cancel")) return hit(Route::kUpdateScanCancel, *id);
  }
  if (get && hasPrefix(p, "/updates/scans/")) return hit(Route::kUpdateScanGet, p.substr(15));
  if (post && p == "/updates/plans") return hit(Route::kUpdatePlanCreate);
  if (post) {
    if (auto id = between(p, "/updates/plans/", "/apply")) return hit(Route::kUpdatePlanApply, *id);
    if (auto id = between(p, "/updates/plans/", "/cancel")) return hit(Route::kUpdatePlanCancel, *id);
  }
  if (get && hasPrefix(p, "/updates/plans/")) return hit(Route::kUpdatePlanGet, p.substr(15));
  if (get && p == "/updates/settings") return hit(Route::kUpdateSettingsGet);
  if (post && p == "/updates/settings") return hit(Route::kUpdateSettingsSave);
  if (post && p == "/images/pull") return hit(Route::kPullStart);
  if (post) {
    if (auto id = between(p, "/images/pull/", "/cancel")) return hit(Route::kPullCancel, *id);
  }
  if (get && hasPrefix(p, "/images/pull/")) return hit(Route::kPullGet, p.substr(13));
  if (post && p == "/images/delete") return hit(Route::kImageDelete);
  if (get && p == "/registry/search") return hit(Route::kRegistrySearch);
  if (get && p == "/daemon/config") return hit(Route::kDaemonConfigGet);
  if (post && p == "/daemon/config") return hit(Route::kDaemonConfigSave);
  if (post && p == "/daemon/restart") return hit(Route::kDaemonRestart);
  if (get && p == "/networks") return hit(Route::kNetworks);
  if (post && p == "/networks") return hit(Route::kNetworkCreate);
  if (post && p == "/networks/delete") return hit(Route::kNetworkDelete);
  return kMsgNoRoute;
}

}  // namespace vorna::docker
