// The process entry: a tunnel guard, or the desktop program.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher.h"
#include "app/service.h"
#include "base/log.h"
#include "platform/desktop_platform.h"
#include "tunnels/guard.h"

int main(int argc, char** argv) {
  using namespace vorna;
  if (app::isSidecarGuardProcess()) {
    return tunnels::runSidecarGuardProcess([](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    });
  }

  auto platform = platform::newLinuxDesktopPlatform();
  auto probe = app::newDesktopProbeClient();
  app::LauncherDeps deps;
  deps.platform = platform.get();
  deps.probe = probe.get();
  deps.configureLogging = app::configureLogging;
  deps.initializeApplication = app::initializeApplication;
  deps.applyPasswordReset = app::applyPasswordReset;
  deps.startApplicationService = app::startApplicationService;
  deps.shutdownApplicationService = app::shutdownApplicationService;
  deps.err = &std::cerr;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every background task has stopped and every object is gone by the time
  // the launch returns.
  return app::runDesktopApplication(args, deps);
}
