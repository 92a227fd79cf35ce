// The application service: everything that runs behind the desktop host —
// the host with every subsystem installed, the one HTTP(S) listener, the
// background service that runs every periodic loop and background task, and
// serving — and its orderly end: the background context is cancelled, the
// listener shuts down gracefully, the background tasks end, and the
// subsystems stop in reverse start order, all within the shutdown deadline.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/store.h"

namespace vorna::app {

class ApplicationService {
 public:
  virtual ~ApplicationService() = default;
  // scheme "://" normalizeAddr(listenAddr) + admin base path.
  virtual std::string AdminURL() const = 0;
  // Runs once; later calls return the first result.
  virtual Status Shutdown(const Context& deadline) = 0;
  // Blocks until serving ends by itself with an error (not by Shutdown).
  // Returns that error; returns immediately with no error after Shutdown.
  virtual std::optional<Error> WaitServeError() = 0;
};

// `store` must outlive the service.
Result<std::unique_ptr<ApplicationService>> startApplicationService(core::Store& store, const std::string& certPath,
                                                                    const std::string& keyPath,
                                                                    const ApplicationConfig& cfg);
// Shutdown with a 10-second deadline; logs "HTTP server shutdown failed: %v".
void shutdownApplicationService(ApplicationService& svc);

// The three start-up steps the launcher runs before the service (their errors
// are reported by the launcher).
//
// The log file: when it cannot be opened (a read-only data folder) the log
// goes to stderr and start-up goes on; the result is then null.
Result<std::shared_ptr<log::Sink>> configureLogging(const std::string& logPath);
struct Initialized {
  std::unique_ptr<core::Store> store;
  std::string certPath, keyPath;
};
Result<Initialized> initializeApplication(const ApplicationConfig& cfg);
Result<bool> applyPasswordReset(core::Store& store, const ApplicationConfig& cfg);

}  // namespace vorna::app
