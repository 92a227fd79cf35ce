/*
 * Serves the Docker API for one Service. Requests are matched against a freshly built table of the
 * Docker rows and handed to serveRoute, which answers its own routes and looks the rest up among
 * handlers attached with setRouteHandler. Background work goes through runInBackground, which
 * counts each task under tasksMu_ so stop() and the destructor can wait for zero. stop() keeps a
 * fixed order: the hooks, then refusing new tasks, then cancelling background_, then a bounded
 * wait, and last stopping a runner the Service made itself.
 */
#include "docker/service.h"

#include "core/reply.h"
#include "docker/pulls.h"

namespace vorna::docker {

// With no runner in the options the Service makes one and keeps it in ownRunner_, so stop() stops
// only a runner it owns.
Service::Service(ServiceOptions opts) : opts_(std::move(opts)), background_(Context::background().withCancel()) {
  if (!opts_.runner) {
    ownRunner_ = std::make_shared<ThreadTaskRunner>();
    opts_.runner = ownRunner_;
  }
}

// stop() gives up at its ten-second deadline; the wait below has no limit.
Service::~Service() {
  stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // Cancelled work ends promptly; a task still running would outlive the
  // object it uses, so the destructor waits for it.
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [&] { return tasksRunning_ == 0; });
}

void Service::onStop(std::function<void()> fn) {
  std::lock_guard lk(stopHooksMu_);
  stopHooks_.push_back(std::move(fn));
}

void Service::stop(std::chrono::steady_clock::time_point deadline) {
  // The hooks are swapped out under the lock and run without it, so each runs once even when
  // stop() is called again.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(stopHooksMu_);
    hooks.swap(stopHooks_);
  }
  for (auto& h : hooks) h();
  {
    // From here runInBackground refuses new work, so the count waited on below can only fall.
    std::lock_guard lk(tasksMu_);
    stopping_ = true;
  }
  // Pulls and rebuilds run on children of this context.
  background_.cancel();
  {
    std::unique_lock lk(tasksMu_);
    // Returns at the deadline even with tasks left; the destructor then waits for them.
    tasksCv_.wait_until(lk, deadline, [&] { return tasksRunning_ == 0; });
  }
  // A runner passed in through the options is left running for its owner.
  if (ownRunner_) ownRunner_->stop();
}

bool Service::runInBackground(std::function<void()> fn) {
  {
    // The check and the increment share the lock with stop()'s flag, so a task is either refused
    // or counted before stop() starts waiting.
    std::lock_guard lk(tasksMu_);
    if (stopping_) return false;
    tasksRunning_++;
  }
  auto done = [this] {
    std::lock_guard lk(tasksMu_);
    tasksRunning_--;
    tasksCv_.notify_all();
  };
  bool started = opts_.runner->spawn([fn = std::move(fn), done] {
    fn();
    done();
  });
  // When the runner refuses the task the count is undone; otherwise stop() and the destructor
  // would wait forever.
  if (!started) done();
  return started;
}

// A second handler for the same route replaces the first.
void Service::setRouteHandler(Route route, RouteHandler handler) {
  std::lock_guard lk(routesMu_);
  extraRoutes_[route] = std::move(handler);
}

std::optional<EngineClient> Service::dockerClientForRequest(http::ResponseWriter& w, http::Request& r) const {
  EnvStatus st = environmentStatus(r.ctx);
  if (!st.ready()) {
    core::jsonError(w, st.Message, 503);
    return std::nullopt;
  }
  return newDockerClient();
}

std::optional<EngineClient> Service::dockerActionClientForRequest(http::ResponseWriter& w, http::Request& r) const {
  EnvStatus st = environmentStatus(r.ctx);
  if (!st.ready()) {
    core::jsonError(w, st.Message, 503);
    return std::nullopt;
  }
  return newDockerActionClient();
}

Status Service::persistComposeProjectRecord(const ComposeProjectRecord& record) {
  // Without a record store both Compose helpers fail without touching records.
  if (!opts_.composeRecords) return fail("Compose project records are not available");
  return docker::persistComposeProjectRecord(*opts_.composeRecords, record);
}

Result<std::vector<ComposeProject>> Service::dockerComposeProjects(const std::vector<ContainerRaw>& containers) {
  if (!opts_.composeRecords) return fail("Compose project records are not available");
  return docker::dockerComposeProjects(*opts_.composeRecords, containers);
}

PullTaskManager& Service::dockerPullTasks() {
  // Built on first use. Its tasks are children of background_ and are spawned through
  // runInBackground, so stop() both cancels pulls and waits for them.
  std::call_once(pullsOnce_, [this] {
    PullTaskManagerOptions o;
    o.now = opts_.now;
    o.parent = background_;
    o.spawn = [this](std::function<void()> fn) { return runInBackground(std::move(fn)); };
    pulls_ = std::make_unique<PullTaskManager>(std::move(o));
  });
  return *pulls_;
}

void Service::apiDockerStatus(http::ResponseWriter& w, http::Request& r) {
  core::jsonOK(w, environmentStatus(r.ctx).toJSON());
}

void Service::handleDockerAPI(http::ResponseWriter& w, http::Request& r, std::string_view apiPath) {
  // The table is rebuilt on each call; a path that no Docker row or family takes gets the general
  // 404.
  core::AdminAPI table;
  registerDockerRoutes(table, [this](http::ResponseWriter& w2, http::Request& r2, const RouteMatch& m) {
    serveRoute(w2, r2, m);
  });
  core::APICall call;
  if (const core::APIHandler* h = table.match(r.method, apiPath, call)) return (*h)(w, r, call);
  core::jsonError(w, kMsgNoRoute, 404);
}

void Service::serveRoute(http::ResponseWriter& w, http::Request& r, const RouteMatch& m) {
  switch (m.route) {
    case Route::kStatus: return apiDockerStatus(w, r);
    case Route::kOverview: return apiDockerOverview(w, r);
    case Route::kContainers: return apiDockerContainers(w, r);
    case Route::kContainerCreate: return apiDockerCreateContainer(w, r);
    case Route::kContainerStats: return apiDockerContainerStats(w, r, m.id);
    case Route::kContainerLogs: return apiDockerContainerLogs(w, r, m.id);
    case Route::kContainerAction: return apiDockerContainerAction(w, r, m.id, m.action);
    case Route::kImages: return apiDockerImages(w, r);
    case Route::kPullStart: return apiDockerPullImage(w, r);
    case Route::kPullGet: return apiDockerPullTask(w, r, m.id);
    case Route::kPullCancel: return apiDockerPullTaskCancel(w, r, m.id);
    case Route::kImageDelete: return apiDockerDeleteImage(w, r);
    case Route::kNetworks: return apiDockerNetworks(w, r);
    case Route::kNetworkCreate: return apiDockerCreateNetwork(w, r);
    case Route::kNetworkDelete: return apiDockerDeleteNetwork(w, r);
    default: break;
  }
  // Other routes go to an attached handler, copied out under the lock so it runs without routesMu_
  // held; with none attached the answer is 404.
  RouteHandler handler;
  {
    std::lock_guard lk(routesMu_);
    if (auto it = extraRoutes_.find(m.route); it != extraRoutes_.end()) handler = it->second;
  }
  if (!handler) return core::jsonError(w, kMsgNoRoute, 404);
  handler(w, r, m);
}

}  // namespace vorna::docker
