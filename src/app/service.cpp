/*
 * Builds and runs the application service. The helpers create the data directory, the TLS
 * certificate when the scheme is https, the store and a rotating log file, and they apply a
 * requested password reset. startApplicationService builds the host, installs the subsystems,
 * binds the listener and runs serving on its own thread. That thread and Shutdown share serveDone_
 * and serveErr_ under mu_ and signal cv_, so WaitServeError wakes on a serving error or at the end
 * of shutdown. Shutdown runs its steps once against one deadline, and the destructor calls it if
 * needed and then joins the serve thread.
 */
#include "app/service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/subsystems.h"
#include "base/background.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/admin_path.h"
#include "core/host.h"
#include "core/password.h"
#include "core/rotating_log.h"
#include "core/store.h"
#include "core/tls_cert.h"
#include "http/embedded_fs.h"
#include "http/fs.h"
#include "http/server.h"

namespace vorna::app {
namespace {

class Service : public ApplicationService {
 public:
  std::string AdminURL() const override {
    return scheme_ + "://" + normalizeAddr(listenAddr_) + store_->GetAdminBasePath();
  }

  Status Shutdown(const Context& deadline) override {
    // Concurrent callers block until the first run finishes; every caller then returns the error
    // that run recorded in shutdownErr_.
    std::call_once(shutdownOnce_, [&] {
      // Set before anything stops, so a serving error caused by the shutdown itself is hidden from
      // WaitServeError.
      stopping_ = true;
      // Loops end their waits at once; serving then stops gracefully; then
      // the background tasks and the subsystems finish, all by the deadline.
      std::vector<std::string> tasks = background_.running();
      background_.cancel();
      if (http_) {
        auto st = http_->shutdown(deadline);
        // A server-closed error is the normal result of a graceful shutdown, so only other errors
        // are kept.
        if (!st && !st.error().is(http::kServerClosedKind)) shutdownErr_ = st.error();
      }
      // A failure to stop background tasks is only logged and does not change the returned status.
      if (auto st = background_.stop(deadline); !st) log::printf("[stop] {}", st.error().message());
      else log::printf("[stop] background tasks stopped ({}): {}", tasks.size(), join(tasks, ", "));
      // Reverse iteration stops subsystems in the opposite order to the one installSubsystems
      // returned.
      for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) (*it)->stop(deadline);
      {
        std::lock_guard lk(mu_);
        // Set here as well as by the serve thread, so WaitServeError wakes even when the listener
        // was never created.
        serveDone_ = true;
      }
      cv_.notify_all();
    });
    if (shutdownErr_) return fail(*shutdownErr_);
    return {};
  }

  std::optional<Error> WaitServeError() override {
    std::unique_lock lk(mu_);
    // The predicate guards against spurious wakeups and against a notify that came before this
    // wait began.
    cv_.wait(lk, [&] { return serveDone_ || serveErr_.has_value(); });
    // Once shutdown has begun, any recorded serving error is dropped and the result is no error.
    if (stopping_) return std::nullopt;
    return serveErr_;
  }

  ~Service() override {
    // The status is discarded; a destructor can only run the shutdown steps, not report their
    // failure.
    if (!stopping_) (void)Shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
    // The serve thread holds a raw pointer to this object, so it must finish before the members
    // are destroyed.
    if (serveThread_.joinable()) serveThread_.join();
  }

  // Declaration order is teardown order in reverse: the listener goes before
  // the subsystems it serves, they before the host, the host before the
  // background service.
  std::string scheme_, listenAddr_;
  // Not owned; the store passed to startApplicationService must outlive the service.
  core::Store* store_ = nullptr;
  BackgroundService background_;
  std::unique_ptr<core::Host> host_;
  std::vector<std::unique_ptr<core::Subsystem>> subsystems_;
  std::unique_ptr<http::Server> http_;
  std::thread serveThread_;
  std::once_flag shutdownOnce_;
  std::optional<Error> shutdownErr_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serveDone_ = false;
  std::atomic<bool> stopping_{false};
  std::optional<Error> serveErr_;
};

core::HostOptions hostOptions(const ApplicationConfig& cfg) {
  core::HostOptions opts;
  const http::EmbeddedFS& files = http::embeddedFS();
  opts.staticFiles = http::fileServer(files);
  // Returns a copy of the embedded file's bytes, or nullopt when the name is not in the embedded
  // set.
  opts.readStatic = [&files](const std::string& name) -> std::optional<std::string> {
    if (const std::string_view* b = files.find(name)) return std::string(*b);
    return std::nullopt;
  };
  opts.cdnOrigin = cfg.CDNOrigin;
  return opts;
}

// The admin URL as start-up prints it: while no password exists it carries
// the one-time setup code, so that opening it from another machine just works.
std::string printedAdminURL(const ApplicationConfig& cfg, const std::string& base, const std::string& setupCode) {
  std::string url = cfg.Scheme + "://" + normalizeAddr(cfg.ListenAddr) + base;
  if (!setupCode.empty()) url += "/?setup_code=" + setupCode;
  return url;
}

}  // namespace

Result<std::shared_ptr<log::Sink>> configureLogging(const std::string& logPath) {
  // An empty path means no file logging; the result is a null sink, not an error.
  if (logPath.empty()) return std::shared_ptr<log::Sink>();
  auto opened = [&]() -> Result<std::shared_ptr<core::RotatingLogWriter>> {
    if (auto st = mkdirAll(dirName(logPath), 0755); !st) return fail(st.error().wrap("create log directory"));
    // Rotates at 5 * 1024 * 1024 = 5,242,880 bytes and keeps 3 backups.
    auto w = core::RotatingLogWriter::newRotatingLogWriterWith(logPath, 5 * 1024 * 1024, 3);
    if (!w) return fail(w.error().wrap("initialize log file"));
    return w;
  }();
  if (!opened) {
    // The program still serves; its log stays on stderr, where a service
    // manager looks.
    log::printf("[start] log file unavailable, logging to stderr: {}", opened.error().message());
    // A log file that cannot be opened is reported as success with a null sink.
    return std::shared_ptr<log::Sink>();
  }
  // The sink is installed before the next message, so that message goes to the file.
  log::setSink(*opened);
  log::printf("[start] log file {} (5MB, 3 backups)", logPath);
  return std::shared_ptr<log::Sink>(*opened);
}

Result<Initialized> initializeApplication(const ApplicationConfig& cfg) {
  if (auto st = mkdirAll(cfg.DataDir, 0755); !st) return fail(st.error().wrap("create data directory"));
  Initialized out;
  // Only https needs a certificate; for any other scheme both paths stay empty.
  if (cfg.Scheme == "https") {
    auto paths = core::ensureTLSCertificate(cfg.DataDir);
    if (!paths) return fail(paths.error().wrap("initialize HTTPS certificate"));
    out.certPath = paths->certFile;
    out.keyPath = paths->keyFile;
  }
  out.store = core::Store::NewStore(cfg.DataDir);
  return out;
}

Result<bool> applyPasswordReset(core::Store& store, const ApplicationConfig& cfg) {
  // false means no reset was requested; true means the new password was validated and stored.
  if (cfg.ResetPassword.empty()) return false;
  if (auto st = core::ValidatePasswordStrength(cfg.ResetPassword); !st)
    return fail(st.error().wrap("password does not meet strength requirements"));
  if (auto st = store.SetPassword(cfg.ResetPassword); !st) return fail(st.error().wrap("reset password"));
  log::printf("admin password reset complete");
  return true;
}

Result<std::unique_ptr<ApplicationService>> startApplicationService(core::Store& store, const std::string& certPath,
                                                                    const std::string& keyPath,
                                                                    const ApplicationConfig& cfg) {
  auto svc = std::make_unique<Service>();
  svc->scheme_ = cfg.Scheme;
  svc->listenAddr_ = cfg.ListenAddr;
  svc->store_ = &store;

  // The host and the service share one background service, and the subsystems install into this
  // host.
  svc->host_ = core::Host::create(store, svc->background_, hostOptions(cfg));
  auto subsystems = installSubsystems(*svc->host_, cfg);
  if (!subsystems) return fail(subsystems.error());
  svc->subsystems_ = std::move(*subsystems);
  if (!store.HasPassword()) {
    // If randomHex fails, no setup code is set and the printed URL carries no setup_code query.
    if (auto code = randomHex(16)) svc->host_->setSetupCode(*code);
  }

  http::ServerOptions hopts;
  // The chain only routes; the route table sends each request where it may run.
  hopts.handler = http::nonBlocking(svc->host_->handlerChain());
  // Request headers are limited to 16384 bytes (16 KiB).
  hopts.maxHeaderBytes = 16384;
  if (cfg.Scheme == "https") {
    hopts.tlsCertFile = certPath;
    hopts.tlsKeyFile = keyPath;
  }
  svc->http_ = std::make_unique<http::Server>(hopts);
  if (auto st = svc->http_->listen(cfg.ListenAddr); !st) return fail(st.error().wrap("listen"));
  // Uses the address that listen actually bound, so it is called only after listen succeeds.
  svc->host_->setCookieNamespace(core::instanceCookieNamespace(svc->http_->boundAddress()));

  // The raw pointer stays valid because the destructor joins the serve thread before the members
  // go.
  Service* raw = svc.get();
  svc->serveThread_ = std::thread([raw] {
    auto st = raw->http_->serve();
    std::lock_guard lk(raw->mu_);
    // Written under mu_ so WaitServeError sees serveErr_ and serveDone_ together.
    if (!st && !st.error().is(http::kServerClosedKind)) raw->serveErr_ = st.error();
    raw->serveDone_ = true;
    raw->cv_.notify_all();
  });

  std::string base = store.GetAdminBasePath();
  log::printf("==> Vorna service is starting");
  log::printf("==> listen address: {}", cfg.ListenAddr);
  log::printf("==> data directory: {}", cfg.DataDir);
  log::printf("==> admin URL: {}", printedAdminURL(cfg, base, svc->host_->setupCode()));
  if (!store.HasPassword()) log::printf("==> first run: open {} to initialize the admin password", base);
  return std::unique_ptr<ApplicationService>(std::move(svc));
}

void shutdownApplicationService(ApplicationService& svc) {
  // Uses the same 10-second deadline as the destructor's fallback shutdown.
  auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
  if (auto st = svc.Shutdown(ctx); !st) log::printf("HTTP server shutdown failed: {}", st.error().message());
}

}  // namespace vorna::app
