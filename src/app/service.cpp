#include "app/service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/extensions.h"
#include "base/file.h"
#include "base/log.h"
#include "core/admin_path.h"
#include "core/password.h"
#include "core/rotating_log.h"
#include "core/server.h"
#include "core/store.h"
#include "core/tls_cert.h"
#include "http/embedded_fs.h"
#include "http/fs.h"
#include "http/server.h"

namespace vorna::app {
namespace {

// Removes expired shares once an hour for the life of the process.
void startSharePurgeLoop(core::Store& store) {
  std::thread([&store] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      int n = store.PurgeExpiredShares();
      if (n > 0) log::printf("[share] purged {} expired shares", n);
    }
  }).detach();
}

class Service : public applicationService {
 public:
  std::string AdminURL() const override {
    std::string base = store_ ? store_->GetAdminBasePath() : std::string(core::kAdminPrefix);
    return scheme_ + "://" + normalizeAddr(listenAddr_) + base;
  }

  Status Shutdown(const Context& deadline) override {
    std::call_once(shutdownOnce_, [&] {
      stopping_ = true;
      background_.cancel();
      auto st = http_->shutdown(deadline);
      if (!st && !st.error().is(http::kServerClosedKind)) shutdownErr_ = st.error();
      {
        std::lock_guard lk(mu_);
        serveDone_ = true;
      }
      cv_.notify_all();
    });
    if (shutdownErr_) return fail(*shutdownErr_);
    return {};
  }

  std::optional<Error> WaitServeError() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return serveDone_ || serveErr_.has_value(); });
    if (stopping_) return std::nullopt;
    return serveErr_;
  }

  ~Service() override {
    if (serveThread_.joinable()) {
      if (!stopping_) (void)Shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
      serveThread_.join();
    }
  }

  std::string scheme_, listenAddr_, dataDir_;
  core::Store* store_ = nullptr;
  std::unique_ptr<core::Server> server_;
  InstalledExtensions extensions_;
  std::unique_ptr<http::Server> http_;
  Context background_ = Context::background().withCancel();
  std::thread serveThread_;
  std::once_flag shutdownOnce_;
  std::optional<Error> shutdownErr_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serveDone_ = false;
  std::atomic<bool> stopping_{false};
  std::optional<Error> serveErr_;
};

}  // namespace

Result<std::shared_ptr<log::Sink>> configureLogging(const std::string& logPath) {
  if (logPath.empty()) return std::shared_ptr<log::Sink>();
  if (auto st = mkdirAll(dirName(logPath), 0755); !st) return fail(st.error().wrap("create log directory"));
  auto w = core::rotatingLogWriter::newRotatingLogWriterWith(logPath, 5 * 1024 * 1024, 3);
  if (!w) return fail(w.error().wrap("initialize log file"));
  log::setSink(*w);
  log::printf("[start] log file {} (5MB, 3 backups)", logPath);
  return std::shared_ptr<log::Sink>(*w);
}

Result<Initialized> initializeApplication(const applicationConfig& cfg) {
  if (auto st = mkdirAll(cfg.DataDir, 0755); !st) return fail(st.error().wrap("create data directory"));
  Initialized out;
  if (cfg.Scheme == "https") {
    auto paths = core::ensureTLSCertificate(cfg.DataDir);
    if (!paths) return fail(paths.error().wrap("initialize HTTPS certificate"));
    out.certPath = paths->certFile;
    out.keyPath = paths->keyFile;
  }
  out.store = core::Store::NewStore(cfg.DataDir);
  return out;
}

Result<bool> applyPasswordReset(core::Store& store, const applicationConfig& cfg) {
  if (cfg.ResetPassword.empty()) return false;
  if (auto st = core::ValidatePasswordStrength(cfg.ResetPassword); !st)
    return fail(st.error().wrap("password does not meet strength requirements"));
  if (auto st = store.SetPassword(cfg.ResetPassword); !st) return fail(st.error().wrap("reset password"));
  log::printf("admin password reset complete");
  return true;
}

Result<std::unique_ptr<applicationService>> startApplicationService(core::Store& store, const std::string& certPath,
                                                                    const std::string& keyPath,
                                                                    const applicationConfig& cfg) {
  auto svc = std::make_unique<Service>();
  svc->scheme_ = cfg.Scheme;
  svc->listenAddr_ = cfg.ListenAddr;
  svc->dataDir_ = cfg.DataDir;
  svc->store_ = &store;

  core::ServerOptions opts;
  const http::EmbeddedFS& files = http::embeddedFS();
  opts.staticFiles = http::fileServer(files);
  opts.readStatic = [&files](const std::string& name) -> std::optional<std::string> {
    if (const std::string_view* b = files.find(name)) return std::string(*b);
    return std::nullopt;
  };
  if (const char* cdn = std::getenv("VORNA_CDN_ORIGIN"); cdn && *cdn) opts.cdnOrigin = cdn;
  svc->server_ = core::Server::NewServer(&store, std::move(opts));
  svc->extensions_ = installExtensions(*svc->server_, cfg);

  startSharePurgeLoop(store);

  http::ServerOptions hopts;
  hopts.handler = svc->server_->handlerChain();
  hopts.maxHeaderBytes = 16384;
  if (cfg.Scheme == "https") {
    hopts.tlsCertFile = certPath;
    hopts.tlsKeyFile = keyPath;
  }
  svc->http_ = std::make_unique<http::Server>(hopts);
  if (auto st = svc->http_->listen(cfg.ListenAddr); !st) return fail(st.error().wrap("listen"));
  svc->server_->setCookieNamespace(core::instanceCookieNamespace(svc->http_->boundAddress()));

  Service* raw = svc.get();
  svc->serveThread_ = std::thread([raw] {
    auto st = raw->http_->serve();
    std::lock_guard lk(raw->mu_);
    if (!st && !st.error().is(http::kServerClosedKind)) raw->serveErr_ = st.error();
    raw->serveDone_ = true;
    raw->cv_.notify_all();
  });

  std::string base = store.GetAdminBasePath();
  log::printf("==> Vorna service is starting");
  log::printf("==> listen address: {}", cfg.ListenAddr);
  log::printf("==> data directory: {}", cfg.DataDir);
  log::printf("==> admin URL: {}://{}{}", cfg.Scheme, normalizeAddr(cfg.ListenAddr), base);
  if (!pathExists(joinPath(cfg.DataDir, "pw.json")))
    log::printf("==> first run: open {} to initialize the admin password", base);
  return std::unique_ptr<applicationService>(std::move(svc));
}

void shutdownApplicationService(applicationService& svc) {
  auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
  if (auto st = svc.Shutdown(ctx); !st) log::printf("HTTP server shutdown failed: {}", st.error().message());
}

}  // namespace vorna::app
