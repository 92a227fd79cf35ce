// Tests only: the CasaOS app store's mirror and raw-file hosts as one TLS
// server on 127.0.0.1 with a certificate made at test time. Requests are
// told apart by their Host; the client under test reaches the server through
// its connect-to setting, so its https and host rules run unchanged.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "http/server.h"
#include "testing/tls_files.h"

namespace vorna::catalogs::casaos::test {

inline constexpr const char* kFakeMirrorHost = "casaos-mirror.test";
inline constexpr const char* kFakeRawHost = "casaos-raw.test";
inline constexpr const char* kFakeThirdHost = "casaos-third.test";
inline constexpr const char* kFakeMirrorRoot = "/gh/IceWhaleTech/CasaOS-AppStore@gh-pages/";
inline constexpr const char* kFakeRawRoot = "/IceWhaleTech/CasaOS-AppStore/gh-pages/";

struct FakeCasaOSRequest {
  std::string host, path, userAgent, accept;
};

class FakeCasaOS {
 public:
  // Where a redirect chain of the mirror leads.
  enum class RedirectTo { kRaw, kThird, kMirror, kPlainHTTP };

  FakeCasaOS()
      : cert_(testing::makeSelfSigned({kFakeMirrorHost, kFakeRawHost, kFakeThirdHost})),
        server_(http::ServerOptions{.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
                                    .tlsCertFile = cert_.cert,
                                    .tlsKeyFile = cert_.key}) {
    if (server_.listen("127.0.0.1:0")) serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  ~FakeCasaOS() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    release();
    (void)server_.shutdown(Context::background().withTimeout(std::chrono::seconds(10)));
    if (serving_.valid()) serving_.wait();
    std::error_code ec;
    std::filesystem::remove_all(cert_.dir, ec);
  }

  std::string connectTo() const { return fmt::format("127.0.0.1:{}", server_.boundPort()); }
  const std::string& caFile() const { return cert_.cert; }

  // A file below the store's root, served by both hosts.
  void setFile(const std::string& rel, std::string body) {
    std::lock_guard lk(mu_);
    files_[rel] = std::move(body);
  }
  // Every mirror (or raw) request answers this status (0: normal).
  void mirrorStatus(int s) { mirrorStatus_ = s; }
  void rawStatus(int s) { rawStatus_ = s; }
  // The mirror answers each file with a chain of `hops` redirects.
  void redirects(int hops, RedirectTo to = RedirectTo::kRaw) {
    std::lock_guard lk(mu_);
    hops_ = hops;
    redirectTo_ = to;
  }
  // Answers wait until release() (or the end of the fake).
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Answers of this file (from either host) come after `d`.
  void delay(const std::string& rel, std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delays_[rel] = d;
  }
  // The most delayed answers that were pending at one time.
  int maxConcurrentDelayed() const {
    std::lock_guard lk(mu_);
    return maxDelayed_;
  }
  std::vector<FakeCasaOSRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int requestsTo(const std::string& host) const {
    int n = 0;
    for (const auto& r : requests()) n += r.host == host;
    return n;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string host = toLower(r.host);
    if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
    std::unique_lock lk(mu_);
    requests_.push_back({host, r.url.path, r.header.get("User-Agent"), r.header.get("Accept")});
    cv_.wait(lk, [&] { return !held_; });
    std::string rel;
    int hopsLeft = 0;
    if (host == kFakeMirrorHost && r.url.path.starts_with(kFakeMirrorRoot)) {
      if (int s = mirrorStatus_.load()) return answer(w, s, "mirror failure");
      rel = r.url.path.substr(std::string_view(kFakeMirrorRoot).size());
      if (hops_ > 0) return redirect(w, hops_, rel);
    } else if (host == kFakeRawHost && r.url.path.starts_with(kFakeRawRoot)) {
      if (int s = rawStatus_.load()) return answer(w, s, "raw failure");
      rel = r.url.path.substr(std::string_view(kFakeRawRoot).size());
      if (rel.starts_with("hop-")) {
        auto slash = rel.find('/');
        hopsLeft = std::atoi(rel.c_str() + 4);
        rel = rel.substr(slash + 1);
        if (hopsLeft > 0) return redirect(w, hopsLeft, rel);
      }
    } else {
      return answer(w, 404, "unknown host or root");
    }
    if (auto d = delays_.find(rel); d != delays_.end()) {
      maxDelayed_ = std::max(maxDelayed_, ++delayed_);
      cv_.wait_for(lk, d->second, [&] { return stopping_; });
      delayed_--;
    }
    auto it = files_.find(rel);
    if (it == files_.end()) return answer(w, 404, "not found");
    answer(w, 200, it->second);
  }

  // One hop of a chain: `left` redirects still to come, this one included.
  void redirect(http::ResponseWriter& w, int left, const std::string& rel) {
    std::string next = left > 1 ? fmt::format("hop-{}/{}", left - 1, rel) : rel;
    std::string target;
    switch (redirectTo_) {
      case RedirectTo::kRaw: target = fmt::format("https://{}{}{}", kFakeRawHost, kFakeRawRoot, next); break;
      case RedirectTo::kThird: target = fmt::format("https://{}{}{}", kFakeThirdHost, kFakeRawRoot, next); break;
      case RedirectTo::kMirror: target = fmt::format("https://{}/gh/other/{}", kFakeMirrorHost, next); break;
      case RedirectTo::kPlainHTTP: target = fmt::format("http://{}{}{}", kFakeRawHost, kFakeRawRoot, next); break;
    }
    w.header().set("Location", target);
    w.header().set("Content-Length", "0");
    w.writeHeader(302);
  }

  static void answer(http::ResponseWriter& w, int status, const std::string& body) {
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    w.write(body);
  }

  testing::TlsFiles cert_;
  http::Server server_;
  std::future<Status> serving_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::vector<FakeCasaOSRequest> requests_;
  std::atomic<int> mirrorStatus_{0}, rawStatus_{0};
  int hops_ = 0;
  RedirectTo redirectTo_ = RedirectTo::kRaw;
  bool held_ = false;
  bool stopping_ = false;
  std::map<std::string, std::chrono::milliseconds> delays_;
  int delayed_ = 0, maxDelayed_ = 0;
};

}  // namespace vorna::catalogs::casaos::test
