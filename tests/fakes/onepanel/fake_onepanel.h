// Tests only: the official 1Panel catalogue host (and a second, foreign
// host) as one TLS server on 127.0.0.1 with a certificate made at test time.
// Requests are told apart by their Host; the code under test reaches the
// server through its connect-to setting, so its https and host rules run
// unchanged.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "http/server.h"
#include "testing/tls_files.h"

namespace vorna::catalogs::onepanel::test {

inline constexpr const char* kFakeOfficialHost = "onepanel-official.test";
inline constexpr const char* kFakeForeignHost = "onepanel-foreign.test";

// One answer of the fake.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string location;                  // sent as Location when not empty
  // A Content-Length other than the body's; -1: none (the body is chunked).
  std::optional<int64_t> declaredLength;
  // Send the head and `body` at once, then hold the rest of the exchange
  // until release(): a body that never ends, or one that is never sent.
  bool stall = false;
  // Send the head and `body`, then cut the connection at once.
  bool cut = false;
  // Wait this long before answering (a slow host for benchmarks; tests
  // use stall).
  std::chrono::milliseconds delay{0};
};

struct FakeOnePanelRequest {
  std::string host, path, userAgent, accept;
};

class FakeOnePanel {
 public:
  FakeOnePanel()
      : cert_(testing::makeSelfSigned({kFakeOfficialHost, kFakeForeignHost})),
        server_(http::ServerOptions{.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
                                    .tlsCertFile = cert_.cert,
                                    .tlsKeyFile = cert_.key}) {
    if (server_.listen("127.0.0.1:0")) serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  ~FakeOnePanel() {
    release();
    (void)server_.shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
    if (serving_.valid()) serving_.wait();
    std::error_code ec;
    std::filesystem::remove_all(cert_.dir, ec);
  }

  std::string connectTo() const { return fmt::format("127.0.0.1:{}", server_.boundPort()); }
  const std::string& caFile() const { return cert_.cert; }

  // The answer to a path on the official host (or on `host`); unknown paths
  // answer 404.
  void set(const std::string& path, FakeReply reply, const std::string& host = kFakeOfficialHost) {
    std::lock_guard lk(mu_);
    replies_[host + path] = std::move(reply);
  }
  // A 302 answer pointing at `location` (a redirect chain is several).
  void redirect(const std::string& path, const std::string& location, const std::string& host = kFakeOfficialHost) {
    FakeReply r;
    r.status = 302;
    r.location = location;
    set(path, std::move(r), host);
  }
  // How many requests reached `path` on `host`.
  size_t requestCount(const std::string& path, const std::string& host = kFakeOfficialHost) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.host == host && r.path == path;
    return n;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<FakeOnePanelRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string host = toLower(r.host);
    if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
    FakeReply reply;
    reply.status = 404;
    reply.body = "not found";
    {
      std::lock_guard lk(mu_);
      requests_.push_back({host, r.url.path, r.header.get("User-Agent"), r.header.get("Accept")});
      if (auto it = replies_.find(host + r.url.path); it != replies_.end()) reply = it->second;
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (!reply.location.empty()) w.header().set("Location", reply.location);
    int64_t length = reply.declaredLength.value_or(int64_t(reply.body.size()));
    if (length >= 0) w.header().set("Content-Length", std::to_string(length));
    w.writeHeader(reply.status);
    if (length < 0) w.flush();
    if (!reply.body.empty()) w.write(reply.body);
    if (reply.cut) {
      w.flush();
      return w.abort();
    }
    if (!reply.stall) return;
    w.flush();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
    lk.unlock();
    w.abort();
  }

  testing::TlsFiles cert_;
  http::Server server_;
  std::future<Status> serving_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, FakeReply> replies_;
  std::vector<FakeOnePanelRequest> requests_;
  bool released_ = false;
};

}  // namespace vorna::catalogs::onepanel::test
