// The application service: everything that runs behind the desktop host —
// the server object, the one HTTP(S) listener, background tasks and serving.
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

class applicationService {
 public:
  virtual ~applicationService() = default;
  // scheme "://" normalizeAddr(listenAddr) + admin base path.
  virtual std::string AdminURL() const = 0;
  // Runs once; later calls return the first result.
  virtual Status Shutdown(const Context& deadline) = 0;
  // Blocks until serving ends by itself with an error (not by Shutdown).
  // Returns that error; returns immediately with no error after Shutdown.
  virtual std::optional<Error> WaitServeError() = 0;
};

// `store` must outlive the service.
Result<std::unique_ptr<applicationService>> startApplicationService(core::Store& store, const std::string& certPath,
                                                                    const std::string& keyPath,
                                                                    const applicationConfig& cfg);
// Shutdown with a 10-second deadline; logs "HTTP server shutdown failed: %v".
void shutdownApplicationService(applicationService& svc);

// The three start-up steps the launcher runs before the service (their errors
// are reported by the launcher).
Result<std::shared_ptr<log::Sink>> configureLogging(const std::string& logPath);
struct Initialized {
  std::unique_ptr<core::Store> store;
  std::string certPath, keyPath;
};
Result<Initialized> initializeApplication(const applicationConfig& cfg);
Result<bool> applyPasswordReset(core::Store& store, const applicationConfig& cfg);

}  // namespace vorna::app
