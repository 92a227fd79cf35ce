// Docker management as one object: the route handlers of the Docker API,
// the overview cache, the pull task manager, and the engine clients they
// use. The install registers the Docker routes as rows of the admin API
// table (router.h), each handing its match to serveRoute; its background
// work (pulls, overview rebuilds) runs on the TaskRunner it is given.
//
// Thread-safety: every public member may be called from any thread. The
// overview cache and the pull manager each have one mutex, held only around
// memory. Lifetime: stop() (or the destructor) cancels running pulls and
// rebuilds and waits for them; the Service must outlive its TaskRunner's
// use of it, which stop() guarantees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "docker/compose_records.h"
#include "docker/engine_client.h"
#include "docker/environment.h"
#include "docker/router.h"
#include "docker/settings.h"
#include "docker/task_runner.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::docker {

class PullTaskManager;

struct ServiceOptions {
  Settings settings;
  // Where Compose project records are kept (required for the overview and
  // the container delete).
  std::shared_ptr<ComposeRecordStore> composeRecords;
  // Background work; null: a ThreadTaskRunner owned by the Service.
  std::shared_ptr<TaskRunner> runner;
  NowFn now = systemNow();           // records, task ids and times
  MonoNowFn monoNow = steadyNow();   // the overview cache's age
  // Gap between the two statistics samples of the overview.
  std::chrono::milliseconds statsSampleGap{1000};
};

// A handler of a route built elsewhere (Compose, updates, icons, registry
// search, daemon settings): given the identifiers cut out of the path.
using RouteHandler = std::function<void(http::ResponseWriter&, http::Request&, const RouteMatch&)>;

class Service {
 public:
  explicit Service(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Answers a request that a row of the Docker routes matched.
  void serveRoute(http::ResponseWriter& w, http::Request& r, const RouteMatch& m);
  // Answers an admin API path (after the API prefix) through a table of the
  // Docker rows alone, as the admin API dispatcher would (tests).
  void handleDockerAPI(http::ResponseWriter& w, http::Request& r, std::string_view apiPath);

  // Attaches the handler of a route of the table that this folder does not
  // serve itself. Until then such a route answers 404 "Docker 接口不存在".
  void setRouteHandler(Route route, RouteHandler handler);

  // Runs `fn` at the start of stop() (once); parts attached from other files
  // end their own background work there.
  void onStop(std::function<void()> fn);

  // Rebuilds the overview cache unless a rebuild runs; its failure leaves the
  // old overview in place. Start-up runs it once in the background.
  void refreshDockerOverviewCache();

  // Cancels running pulls and overview rebuilds and waits (until `deadline`)
  // for the background work of this Service. Idempotent.
  void stop(std::chrono::steady_clock::time_point deadline);

  // ---- shared with the other parts of Docker management ----
  EnvStatus environmentStatus(const Context& ctx) const { return dockerEnvironmentStatus(ctx, opts_.settings); }
  std::string socketPath() const { return dockerSocketPath(opts_.settings); }
  EngineClient newDockerClient() const { return EngineClient(socketPath(), EngineClient::Kind::kShort); }
  EngineClient newDockerActionClient() const { return EngineClient(socketPath(), EngineClient::Kind::kAction); }
  // A client when the engine is ready; otherwise the request has been
  // answered 503 with the environment's message.
  std::optional<EngineClient> dockerClientForRequest(http::ResponseWriter& w, http::Request& r) const;
  std::optional<EngineClient> dockerActionClientForRequest(http::ResponseWriter& w, http::Request& r) const;

  Status persistComposeProjectRecord(const ComposeProjectRecord& record);
  Result<std::vector<ComposeProject>> dockerComposeProjects(const std::vector<ContainerRaw>& containers);

  // Builds an overview, stores it in the cache and returns it; the error's
  // text is the reply message.
  Result<Json> buildDockerOverview(const Context& ctx);
  PullTaskManager& dockerPullTasks();
  const Settings& settings() const { return opts_.settings; }

 private:
  // Runs `fn` on the runner, counted so stop() can wait for it.
  bool runInBackground(std::function<void()> fn);

  // Handlers of the routes served here.
  void apiDockerStatus(http::ResponseWriter& w, http::Request& r);
  void apiDockerOverview(http::ResponseWriter& w, http::Request& r);
  void apiDockerContainers(http::ResponseWriter& w, http::Request& r);
  void apiDockerCreateContainer(http::ResponseWriter& w, http::Request& r);
  void apiDockerContainerAction(http::ResponseWriter& w, http::Request& r, std::string_view id,
                                std::string_view action);
  void apiDockerContainerStats(http::ResponseWriter& w, http::Request& r, std::string_view id);
  void apiDockerContainerLogs(http::ResponseWriter& w, http::Request& r, std::string_view id);
  void apiDockerPullImage(http::ResponseWriter& w, http::Request& r);
  void apiDockerPullTask(http::ResponseWriter& w, http::Request& r, std::string_view id);
  void apiDockerPullTaskCancel(http::ResponseWriter& w, http::Request& r, std::string_view id);
  void apiDockerImages(http::ResponseWriter& w, http::Request& r);
  void apiDockerDeleteImage(http::ResponseWriter& w, http::Request& r);
  void apiDockerNetworks(http::ResponseWriter& w, http::Request& r);
  void apiDockerCreateNetwork(http::ResponseWriter& w, http::Request& r);
  void apiDockerDeleteNetwork(http::ResponseWriter& w, http::Request& r);

  ServiceOptions opts_;
  std::shared_ptr<ThreadTaskRunner> ownRunner_;
  // Parent of every background context; cancelled by stop().
  Context background_;

  std::mutex routesMu_;
  std::map<Route, RouteHandler> extraRoutes_;

  // The overview cache.
  std::mutex overviewMu_;
  std::optional<Json> overviewCache_;
  MonoTime overviewCached_{};
  bool overviewRefreshing_ = false;

  std::once_flag pullsOnce_;
  std::unique_ptr<PullTaskManager> pulls_;

  std::mutex stopHooksMu_;
  std::vector<std::function<void()>> stopHooks_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;
  bool stopping_ = false;
};

}  // namespace vorna::docker
