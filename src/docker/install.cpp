#include "docker/install.h"

#include "base/background.h"
#include "docker/compose_projects.h"
#include "docker/host_settings.h"
#include "docker/icon_env.h"
#include "docker/registry_search.h"
#include "docker/router.h"
#include "docker/service.h"
#include "docker/updates.h"

namespace vorna::docker {
namespace {

// The program's background service as the Service's runner: its tasks are
// awaited at shutdown like every other background task.
class BackgroundRunner final : public TaskRunner {
 public:
  explicit BackgroundRunner(BackgroundService& bg) : bg_(bg) {}
  bool spawn(std::function<void()> fn) override {
    return bg_.run("docker", [fn = std::move(fn)](const Context&) { fn(); });
  }

 private:
  BackgroundService& bg_;
};

class DockerSubsystem final : public core::Subsystem {
 public:
  DockerSubsystem(std::shared_ptr<Service> svc, std::shared_ptr<DockerUpdates> updates, BackgroundService& bg)
      : svc_(std::move(svc)), updates_(std::move(updates)), bg_(bg) {
    // Shutdown cancels the background service first and waits for its
    // tasks before any subsystem stops: pulls and rebuilds must end with
    // that cancel, not only with stop().
    std::weak_ptr<Service> weak = svc_;
    cancelHook_ = bg_.context().onCancel([weak] {
      if (auto s = weak.lock()) s->stop(std::chrono::steady_clock::now());
    });
  }
  ~DockerSubsystem() override { bg_.context().removeOnCancel(cancelHook_); }

  void stop(const Context& deadline) override {
    auto until = deadline.deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    svc_->stop(until);
  }

 private:
  std::shared_ptr<Service> svc_;
  std::shared_ptr<DockerUpdates> updates_;
  BackgroundService& bg_;
  uint64_t cancelHook_ = 0;
};

}  // namespace

std::unique_ptr<core::Subsystem> install(core::Host& host, Settings settings) {
  ServiceOptions opts;
  opts.settings = std::move(settings);
  opts.composeRecords = composeRecordsInStore(host.store());
  opts.runner = std::make_shared<BackgroundRunner>(host.background());
  auto svc = std::make_shared<Service>(std::move(opts));

  HostSettingsOptions hostSettings;
  hostSettings.daemonConfig = svc->settings().daemonConfig;
  attachHostSettings(*svc, std::move(hostSettings));
  attachComposeProjects(*svc, host.store());
  attachRegistrySearch(*svc, RegistrySearchOptions{svc->settings().daemonConfig});
  auto updates = attachDockerUpdates(*svc, host.store());
  core::Host* h = &host;
  attachDockerIcons(*svc, dockerIconEnv(host.find<icons::IconService>(), host.store(),
                                        [h] { return h->find<PortIconIdentityResolver>(); }));

  Service* s = svc.get();
  registerDockerRoutes(host.api(), [s](http::ResponseWriter& w, http::Request& r, const RouteMatch& m) {
    s->serveRoute(w, r, m);
  });
  host.provide(svc);

  auto sub = std::make_unique<DockerSubsystem>(svc, updates, host.background());
  // The image-update scheduler looks at the interval setting every minute
  // until shutdown.
  std::weak_ptr<DockerUpdates> weakUpdates = updates;
  host.background().run("docker-update-scheduler", [weakUpdates](const Context& ctx) {
    IntervalTicker ticker(std::chrono::minutes(1), systemNow());
    if (auto u = weakUpdates.lock()) u->runScheduler(ctx, ticker);
  });
  // The overview is ready before the first visit; the rebuild runs beside
  // the start-up and never delays the listener.
  std::weak_ptr<Service> weak = svc;
  host.background().run("docker-overview", [weak](const Context& ctx) {
    if (ctx.done()) return;
    if (auto s = weak.lock()) s->refreshDockerOverviewCache();
  });
  return sub;
}

}  // namespace vorna::docker
