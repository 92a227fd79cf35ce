/*
 * Connects the VRA application runtime to the host. install builds a Docker runner and a Manager
 * over the data folder's vra directory, then offers the Manager and a shared UninstallHooks to
 * other parts of the host. It registers the admin API and proxy routes, adds a port-icon provider
 * when the host has a port identity service, and queues a background start of enabled
 * applications. The returned subsystem closes the Manager on stop.
 */
#include "vra/install.h"

#include "base/file.h"
#include "desktop/store.h"
#include "vra/admin_api.h"
#include "vra/app_proxy.h"
#include "system/port_identity.h"
#include "vra/runtime.h"

namespace vorna::vra {

namespace {

class VRASubsystem : public core::Subsystem {
 public:
  explicit VRASubsystem(std::shared_ptr<Manager> m) : manager_(std::move(m)) {}
  // Close receives the caller's deadline context.
  void stop(const Context& deadline) override { manager_->Close(deadline); }

 private:
  std::shared_ptr<Manager> manager_;
};

// Lets the port page recognise an application's listener and show its icon.
class PortIcons : public system::PortIconIdentityProvider {
 public:
  // A weak reference, so the port page never keeps a closed Manager alive; once it is gone,
  // candidates is empty.
  explicit PortIcons(std::weak_ptr<Manager> m) : manager_(std::move(m)) {}
  std::vector<system::PortIconIdentityCandidate> candidates() override {
    std::vector<system::PortIconIdentityCandidate> out;
    auto m = manager_.lock();
    if (!m) return out;
    for (const State& s : m->List()) {
      system::PortIconIdentityCandidate c;
      c.Provider = "vra";
      c.ID = s.ID;
      c.Name = s.Name;
      c.Runtime = s.Runtime;
      // A PID outside 1..INT32_MAX is reported as 0.
      c.PID = s.PID > 0 && s.PID <= INT32_MAX ? int32_t(s.PID) : 0;
      // Only applications listening on a port in 1..65535 report it.
      if (s.Listen == "port" && s.Port > 0 && s.Port <= 65535) c.Ports.push_back(int(s.Port));
      out.push_back(std::move(c));
    }
    return out;
  }
  Result<std::string> iconPath(const std::string& id) override {
    auto m = manager_.lock();
    if (!m) return fail("application manager is closed");
    return m->IconPath(id);
  }

 private:
  std::weak_ptr<Manager> manager_;
};

}  // namespace

Result<std::unique_ptr<core::Subsystem>> install(core::Host& host, InstallOptions opts) {
  auto runner = std::make_shared<ExecDockerRunner>();
  runner->Binary = opts.dockerBinary.empty() ? "docker" : opts.dockerBinary;
  auto m = Manager::NewManager(joinPath(host.data().root(), "vra"), runner, std::move(opts.manager));
  if (!m) return fail(m.error().wrap("initialize VRA manager"));
  host.provide<Manager>(*m);
  auto hooks = std::make_shared<UninstallHooks>();
  host.provide(hooks);
  addVRAAdminAPI(host, {.manager = *m, .desktop = host.find<desktop::DesktopStore>(), .hooks = hooks});
  addVRAProxyRoutes(host, *m);
  if (auto icons = host.find<system::PortIconIdentity>()) icons->addProvider("vra", std::make_shared<PortIcons>(*m));
  // Applications start one after another while the program serves; a start
  // not yet made when shutdown begins fails at its readiness wait.
  std::weak_ptr<Manager> weak = *m;
  // Captured weakly, so the task does nothing once the Manager is gone.
  host.background().run("vra start enabled", [weak](const Context& ctx) {
    if (auto mgr = weak.lock()) mgr->StartEnabled(ctx);
  });
  return std::unique_ptr<core::Subsystem>(new VRASubsystem(*m));
}

}  // namespace vorna::vra
