// The process entry: a tunnel guard, or the desktop program.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/launcher.h"
#include "app/service.h"
#include "base/log.h"
#include "platform/desktop_platform.h"

int main(int argc, char** argv) {
  using namespace vorna;
  if (app::isSidecarGuardProcess()) {
    // The guard loop of the tunnel tools plugs in here.
    log::printf("[guard] the tunnel guard is not available in this build");
    return 0;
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
  int status = app::runDesktopApplication(args, deps);
  // Background tasks that are never stopped may still run: end here, without
  // tearing down objects they use.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
