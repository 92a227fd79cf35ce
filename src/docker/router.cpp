#include "docker/router.h"

#include "base/strings.h"
#include "core/reply.h"

namespace vorna::docker {

namespace {

// How a row turns the text "{}" stood for into the match.
enum class Param {
  kNone,      // exact row
  kID,        // the text is the identifier
  kIDAction,  // "<id>/<action>": split at the first "/"; no "/" is a miss
};

struct Row {
  const char* method;
  const char* path;  // below the admin API root
  Route route;
  Param param = Param::kNone;
  // The 404 message of a kIDAction row whose text has no "/".
  std::string_view miss = kMsgNoRoute;
};

// Exact rows win over patterns, and among patterns the longest fixed text
// wins, so "/compose/{}/config" is tried before "/compose/{}".
const Row kRows[] = {
    {"GET", "/docker/status", Route::kStatus},
    {"GET", "/docker/overview", Route::kOverview},
    {"GET", "/docker/containers", Route::kContainers},
    {"POST", "/docker/containers/create", Route::kContainerCreate},
    {"GET", "/docker/containers/{}/stats", Route::kContainerStats, Param::kID},
    {"GET", "/docker/containers/{}/logs", Route::kContainerLogs, Param::kID},
    {"POST", "/docker/containers/{}", Route::kContainerAction, Param::kIDAction, kMsgNoContainerRoute},
    {"GET", "/docker/compose", Route::kCompose},
    {"POST", "/docker/compose/create", Route::kComposeCreate},
    {"GET", "/docker/compose/{}/config", Route::kComposeConfig, Param::kID},
    {"POST", "/docker/compose/{}/config", Route::kComposeConfig, Param::kID},
    {"POST", "/docker/compose/{}", Route::kComposeAction, Param::kIDAction, kMsgNoComposeRoute},
    {"GET", "/docker/images", Route::kImages},
    {"POST", "/docker/icons", Route::kIcons},
    {"POST", "/docker/updates/check", Route::kUpdateCheck},
    {"POST", "/docker/updates/apply", Route::kUpdateApply},
    {"POST", "/docker/updates/scan", Route::kUpdateScanStart},
    {"GET", "/docker/updates/scan-latest", Route::kUpdateScanLatest},
    {"GET", "/docker/updates/scans", Route::kUpdateScanCurrent},
    {"POST", "/docker/updates/scans/{}/cancel", Route::kUpdateScanCancel, Param::kID},
    {"GET", "/docker/updates/scans/{}", Route::kUpdateScanGet, Param::kID},
    {"POST", "/docker/updates/plans", Route::kUpdatePlanCreate},
    {"POST", "/docker/updates/plans/{}/apply", Route::kUpdatePlanApply, Param::kID},
    {"POST", "/docker/updates/plans/{}/cancel", Route::kUpdatePlanCancel, Param::kID},
    {"GET", "/docker/updates/plans/{}", Route::kUpdatePlanGet, Param::kID},
    {"GET", "/docker/updates/settings", Route::kUpdateSettingsGet},
    {"POST", "/docker/updates/settings", Route::kUpdateSettingsSave},
    {"POST", "/docker/images/pull", Route::kPullStart},
    {"POST", "/docker/images/pull/{}/cancel", Route::kPullCancel, Param::kID},
    {"GET", "/docker/images/pull/{}", Route::kPullGet, Param::kID},
    {"POST", "/docker/images/delete", Route::kImageDelete},
    {"GET", "/docker/registry/search", Route::kRegistrySearch},
    {"GET", "/docker/daemon/config", Route::kDaemonConfigGet},
    {"POST", "/docker/daemon/config", Route::kDaemonConfigSave},
    {"POST", "/docker/daemon/restart", Route::kDaemonRestart},
    {"GET", "/docker/networks", Route::kNetworks},
    {"POST", "/docker/networks", Route::kNetworkCreate},
    {"POST", "/docker/networks/delete", Route::kNetworkDelete},
};

// The container id of the statistics and log routes when the path's prefix
// and suffix overlap ("/containers/stats"): the prefix removed, then the
// suffix when it is still there. Such a path is the container "stats".
struct OverlapRow {
  const char* path;
  Route route;
  const char* id;
};
const OverlapRow kOverlapRows[] = {
    {"/docker/containers/stats", Route::kContainerStats, "stats"},
    {"/docker/containers/logs", Route::kContainerLogs, "logs"},
};

std::variant<RouteMatch, std::string_view> decode(const Row& row, const core::APICall& call) {
  switch (row.param) {
    case Param::kNone:
      return RouteMatch{row.route, {}, {}};
    case Param::kID:
      return RouteMatch{row.route, call.param, {}};
    case Param::kIDAction: {
      auto slash = call.param.find('/');
      if (slash == std::string::npos) return row.miss;
      return RouteMatch{row.route, call.param.substr(0, slash), call.param.substr(slash + 1)};
    }
  }
  return kMsgNoRoute;
}

// A path below "/docker" that no row takes: POSTs below the container and
// Compose prefixes have their own message.
std::string_view missMessage(std::string_view method, std::string_view path) {
  if (method == "POST" && hasPrefix(path, "/docker/containers/")) return kMsgNoContainerRoute;
  if (method == "POST" && hasPrefix(path, "/docker/compose/")) return kMsgNoComposeRoute;
  return kMsgNoRoute;
}

// Registers every row with `make(row-or-overlap)` as its handler.
template <class Make>
void addRows(core::AdminAPI& api, Make make) {
  for (const Row& row : kRows) {
    std::string_view path = row.path;
    auto handler = make([&row](const core::APICall& call) { return decode(row, call); });
    if (path.find("{}") == std::string_view::npos) api.exact(row.method, row.path, std::move(handler));
    else api.pattern(row.method, row.path, std::move(handler));
  }
  for (const OverlapRow& row : kOverlapRows)
    api.exact("GET", row.path, make([&row](const core::APICall&) -> std::variant<RouteMatch, std::string_view> {
                return RouteMatch{row.route, row.id, {}};
              }));
}

// A row's handler: the decoding of its path, kept inspectable so that
// matchDockerRoute can ask the same table without serving.
struct RowHandler {
  std::function<std::variant<RouteMatch, std::string_view>(const core::APICall&)> decode;
  DockerRouteSink sink;

  void operator()(http::ResponseWriter& w, http::Request& r, const core::APICall& call) const {
    auto m = decode(call);
    if (auto* msg = std::get_if<std::string_view>(&m)) return core::jsonError(w, *msg, 404);
    sink(w, r, std::get<RouteMatch>(m));
  }
};

}  // namespace

void registerDockerRoutes(core::AdminAPI& api, DockerRouteSink sink) {
  addRows(api, [&sink](auto decode) { return RowHandler{std::move(decode), sink}; });
  api.family("/docker", [](http::ResponseWriter& w, http::Request& r, const core::APICall& call) {
    core::jsonError(w, missMessage(r.method, call.path), 404);
  });
}

std::variant<RouteMatch, std::string_view> matchDockerRoute(std::string_view method, std::string_view path) {
  static const core::AdminAPI table = [] {
    core::AdminAPI api;
    registerDockerRoutes(api, [](http::ResponseWriter&, http::Request&, const RouteMatch&) {});
    return api;
  }();
  core::APICall call;
  const core::APIHandler* h = table.match(method, path, call);
  if (!h) return kMsgNoRoute;
  if (const RowHandler* row = h->target<RowHandler>()) return row->decode(call);
  return missMessage(method, path);
}

}  // namespace vorna::docker
