#include "vra/install.h"

#include "base/file.h"
#include "vra/runtime.h"

namespace vorna::vra {

namespace {

class VRASubsystem : public core::Subsystem {
 public:
  explicit VRASubsystem(std::shared_ptr<Manager> m) : manager_(std::move(m)) {}
  void stop(const Context& deadline) override { manager_->Close(deadline); }

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace

Result<std::unique_ptr<core::Subsystem>> install(core::Host& host, InstallOptions opts) {
  auto runner = std::make_shared<ExecDockerRunner>();
  runner->Binary = opts.dockerBinary.empty() ? "docker" : opts.dockerBinary;
  auto m = Manager::NewManager(joinPath(host.data().root(), "vra"), runner, std::move(opts.manager));
  if (!m) return fail(m.error().wrap("initialize VRA manager"));
  host.provide<Manager>(*m);
  // Applications start one after another while the program serves; a start
  // not yet made when shutdown begins fails at its readiness wait.
  std::weak_ptr<Manager> weak = *m;
  host.background().run("vra start enabled", [weak](const Context& ctx) {
    if (auto mgr = weak.lock()) mgr->StartEnabled(ctx);
  });
  return std::unique_ptr<core::Subsystem>(new VRASubsystem(*m));
}

}  // namespace vorna::vra
