// Image updates as one object: the single check, scans and their scheduler,
// plans, and the application of plans with a rollback for every action, and
// the routes under "/docker/updates" that reach them.
//
// Nothing here may leave a user's service down or lose its data: a container
// is replaced only once its successor runs (the old one is stopped and
// renamed, not deleted, until then; its volumes are carried by name), a
// Compose file is restored byte for byte when its service cannot be
// recreated, and previous images are removed only after a plan without
// failures, and only when nothing uses them.
//
// Thread-safety: every public member may be called from any thread. Scans
// and plans run on threads this object owns; stop() cancels them and waits.
// Restores run on contexts of their own (5 minutes) that neither a plan's
// cancel nor its deadline ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "core/store.h"
#include "docker/errors.h"
#include "docker/registry_client.h"
#include "docker/service.h"
#include "docker/task_runner.h"
#include "docker/update_check.h"
#include "docker/update_plans.h"
#include "docker/update_scans.h"

namespace vorna::docker {

struct UpdatesOptions {
  // Registry sources; the daemon configuration path comes from the Service
  // settings when left empty.
  UpdateSourceSettings sources = defaultUpdateSourceSettings();
  NowFn now = systemNow();
  std::chrono::milliseconds checkBudget{90'000};
  // How long a recreated container must keep running before the old one is
  // removed.
  std::chrono::milliseconds startSettle{3000};
  // Limit of each restore step.
  std::chrono::minutes restoreLimit{5};
};

// The container payload for POST /containers/create, built from the old
// container's inspect reply. `imageDefaults` is the old image's Config: the
// environment, command, entry point and labels that merely repeat it are not
// carried, so the new image's defaults apply. Volumes the old container has
// without a Binds or Mounts entry (anonymous ones) are carried by name.
Result<Json> dockerContainerCreatePayloadFromInspect(const std::string& image, const Json& inspect,
                                                     const Json* imageDefaults);
// The carried host settings (null when nothing is carried).
Result<Json> dockerContainerHostConfigFromInspect(const Json& inspect);
Json dockerContainerNetworkingFromInspect(const Json& inspect);
// Every byte except A-Z a-z 0-9 - . _ ~ as %XX.
std::string urlQueryEscapeAll(std::string_view text);

class DockerUpdates : public std::enable_shared_from_this<DockerUpdates> {
 public:
  DockerUpdates(Service& svc, core::Store& store, UpdatesOptions opts);
  ~DockerUpdates();
  DockerUpdates(const DockerUpdates&) = delete;
  DockerUpdates& operator=(const DockerUpdates&) = delete;

  // Cancels scans and plans and waits for them (their restores included).
  void stop();

  void attachRoutes();
  // Runs the scheduler until `ctx` ends.
  void runScheduler(const Context& ctx, SchedulerTicker& ticker);

  ScanManager& scans() { return scans_; }
  PlanManager& plans() { return plans_; }
  // Starts a scan (or returns the running one).
  std::pair<UpdateScan, bool> startScan(const std::string& trigger);

 private:
  using Handler = void (DockerUpdates::*)(http::ResponseWriter&, http::Request&, const std::string&);
  void route(Route r, Handler h);

  // Routes.
  void apiCheck(http::ResponseWriter& w, http::Request& r, const std::string&);
  void apiScanStart(http::ResponseWriter& w, http::Request& r, const std::string&);
  void apiScanLatest(http::ResponseWriter& w, http::Request& r, const std::string&);
  void apiScanGet(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiScanCancel(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiSettingsGet(http::ResponseWriter& w, http::Request& r, const std::string&);
  void apiSettingsSave(http::ResponseWriter& w, http::Request& r, const std::string&);
  void apiPlanCreate(http::ResponseWriter& w, http::Request& r, const std::string&);
  void apiPlanGet(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiPlanCancel(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiPlanApply(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void apiApply(http::ResponseWriter& w, http::Request& r, const std::string&);

  std::vector<ComposeProjectRecord> projects() const;
  std::optional<ComposeProjectRecord> project(const std::string& name) const;
  CheckOptions checkOptions() const;
  std::unique_ptr<RegistryClient> newRegistryClient() const;
  bool spawn(std::function<void()> fn);

  // Application.
  void runPlan(const std::string& id, const Context& ctx);
  struct Outcome {
    std::string text;
    std::optional<std::string> error;  // set on failure
  };
  Outcome applyAction(const Context& ctx, const EngineClient& engine, const UpdatePlanAction& a);
  Outcome applyImage(const Context& ctx, const UpdatePlanAction& a);
  Outcome applyContainer(const Context& ctx, const EngineClient& engine, const UpdatePlanAction& a);
  Outcome applyComposeImage(const Context& ctx, const UpdatePlanAction& a);
  Outcome applyComposeBuild(const Context& ctx, const UpdatePlanAction& a);
  // The failure text of a pull, or nullopt when it worked.
  std::optional<std::string> pull(const Context& ctx, const UpdatePlanAction& a);
  Outcome recreateContainer(const Context& ctx, const EngineClient& engine, const std::string& image,
                            const Json& inspect);
  std::string restoreComposeFile(const std::string& path, const std::string& saved,
                                 const ComposeProjectRecord& record);
  void pruneOldImages(const std::string& planID, const EngineClient& engine);
  struct ComposeOutcome {
    std::string output;
    std::optional<CommandFailure> failure;
  };
  ComposeOutcome runCompose(const Context& ctx, const ComposeProjectRecord& record,
                            const std::vector<std::string>& args);
  Context restoreContext() const { return Context::background().withTimeout(opts_.restoreLimit); }

  Service& svc_;
  core::Store& store_;
  UpdatesOptions opts_;
  Context background_;
  ThreadTaskRunner runner_;
  ScanManager scans_;
  PlanManager plans_;
};

// Makes the object, attaches its routes and its stop to the Service.
std::shared_ptr<DockerUpdates> attachDockerUpdates(Service& svc, core::Store& store, UpdatesOptions opts = {});

}  // namespace vorna::docker
