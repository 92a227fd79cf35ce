// Test helpers of the remote link (tests only): a host with the proxy
// subsystem (and so the link) installed over a temporary data directory, and
// a live instance served on loopback.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/store.h"
#include "core/tls_cert.h"
#include "http/server.h"
#include "proxy/install.h"
#include "testing/host_fixture.h"
#include "testing/temp_dir.h"

namespace vorna::proxy::link::testing {

// A host with the proxy subsystem installed; no listener. The link's clocks
// are the real ones.
struct Instance {
  explicit Instance(const std::string& dir = {})
      : fixture(dir.empty() ? std::make_unique<testkit::HostFixture>()
                            : std::make_unique<testkit::HostFixture>(dir, core::HostOptions{})) {
    subsystem = proxy::install(*fixture->host);
    server = fixture->host.get();
    store = &fixture->store();
    link = server->find<RemoteLink>();
    dataDir = fixture->dataDir();
  }
  std::unique_ptr<testkit::HostFixture> fixture;
  std::unique_ptr<core::Subsystem> subsystem;
  core::Host* server = nullptr;
  core::Store* store = nullptr;
  std::shared_ptr<RemoteLink> link;
  std::string dataDir;
};

// An instance served on 127.0.0.1 (HTTP, or HTTPS with the data directory's
// self-signed certificate). stop() and start() keep the data directory, so a
// restart forgets sessions but keeps the password and instance id.
class LiveInstance {
 public:
  explicit LiveInstance(bool tls = false) : tls_(tls) {}
  ~LiveInstance() { stop(); }

  void start(int port = 0) {
    inst_ = std::make_unique<Instance>(dir_.path());
    http::ServerOptions o;
    http::Handler chain = inst_->server->handlerChain();
    o.handler = [this, chain](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(SeenRequest{r.method, r.url.path, r.header.get("Authorization"), r.header.get("User-Agent"),
                                    r.header.get("Cookie"), r.header.get("X-Forwarded-Host")});
      }
      chain(w, r);
    };
    if (tls_) {
      auto paths = core::ensureTLSCertificate(dir_.path());
      if (paths) {
        o.tlsCertFile = paths->certFile;
        o.tlsKeyFile = paths->keyFile;
      }
    }
    http_ = std::make_unique<http::Server>(o);
    auto st = http_->listen("127.0.0.1:" + std::to_string(port));
    if (!st) return;
    port_ = http_->boundPort();
    thread_ = std::thread([this] { (void)http_->serve(); });
  }
  void stop() {
    if (http_) {
      (void)http_->shutdown(Context::background().withTimeout(std::chrono::seconds(5)));
      if (thread_.joinable()) thread_.join();
      http_.reset();
    }
    inst_.reset();
  }
  void restart() {
    int p = port_;
    stop();
    start(p);
  }

  struct SeenRequest {
    std::string method, path, authorization, userAgent, cookie, forwardedHost;
  };
  std::vector<SeenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clearSeen() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

  Instance& inst() { return *inst_; }
  int port() const { return port_; }
  const std::string& dataDir() const { return dir_.path(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  bool tls_;
  TempDir dir_;
  std::unique_ptr<Instance> inst_;
  std::unique_ptr<http::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vorna::proxy::link::testing
