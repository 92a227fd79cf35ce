// Test helpers of the proxy library (tests only): a forwarder fake that
// answers from a canned upstream reply, backend records, the store's backend
// operations and a proxy over a host fixture, and the shared kit's recorder,
// request builder and host fixture under the names these tests use. Sharing's
// tests of the proxy's routing over hosted sites use them too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/host.h"
#include "core/store.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/backend_proxy.h"
#include "proxy/backends.h"
#include "proxy/config_records.h"
#include "proxy/forwarder.h"
#include "testing/fake_clock.h"
#include "testing/host_fixture.h"
#include "testing/request.h"
#include "testing/temp_dir.h"

namespace vorna::proxy::testing {

// The cookie namespace of an instance on port 8080.
inline constexpr const char* kNS = "vorna_i_p8080__";

using Recorder = testkit::ResponseRecorder;
using testkit::makeRequest;
using vorna::TempDir;

// Answers from `reply` (or fails with `error`) and records what went upstream.
class FakeForwarder : public Forwarder {
 public:
  struct Reply {
    int status = 200;
    http::Header header;
    std::string body;
  };

  void serve(http::ResponseWriter& w, http::Request& r, ForwardOptions opts) override {
    ++calls;
    target = opts.target;
    http::ProxyRequest out;
    out.method = r.method;
    out.url = r.url;
    out.host = r.host;
    out.header = r.header;
    out.contentLength = r.contentLength;
    out.in = &r;
    if (opts.director) opts.director(out);
    sent = out;
    if (error) {
      opts.errorHandler(w, r, *error);
      return;
    }
    http::ProxyResponse resp;
    resp.status = reply.status;
    resp.header = reply.header;
    resp.in = &r;
    resp.outRequest = &*sent;
    resp.replaceBody(reply.body);
    if (opts.modifyResponse) {
      if (auto st = opts.modifyResponse(resp); !st) {
        opts.errorHandler(w, r, st.error());
        return;
      }
    }
    for (const auto& e : resp.header)
      for (const auto& v : e.values) w.header().add(e.name, v);
    w.writeHeader(resp.status);
    if (auto body = resp.readBody(64 << 20); body && !body->empty()) w.write(*body);
  }

  int calls = 0;
  UpstreamTarget target;
  std::optional<http::ProxyRequest> sent;
  Reply reply;
  std::optional<Error> error;
};

inline Backend tcpBackend(std::string id, std::string address, std::string base = "") {
  Backend b;
  b.ID = id;
  b.Name = id;
  b.Type = "tcp";
  b.Scheme = "http";
  b.Address = std::move(address);
  b.BasePath = std::move(base);
  b.Enabled = true;
  return b;
}

// Puts `backends` into the configuration as they are (no validation).
inline void putBackends(core::Store& store, std::vector<Backend> backends) {
  (void)store.mutate([&](core::Config& c) -> Status {
    kBackends(c).assign(std::move(backends));
    return {};
  });
}

// A store with the backend operations under the names the tests read best.
struct Backends {
  explicit Backends(const std::string& dir, core::StoreOptions o = {})
      : s(core::Store::NewStore(dir, std::move(o))) {}
  Status UpsertBackend(const Backend& b) { return upsertBackend(*s, b); }
  Status DeleteBackend(const std::string& id) { return deleteBackend(*s, id); }
  Status SetDefaultBackend(const std::string& id) { return setDefaultBackend(*s, id); }
  Status SetBackendEnabled(const std::string& id, bool on) { return setBackendEnabled(*s, id, on); }
  Status SetAllowSwitchEntry(bool on) { return setAllowSwitchEntry(*s, on); }
  std::optional<Backend> GetBackend(const std::string& id) {
    auto cfg = s->snapshot();
    const Backend* b = findBackend(*cfg, id);
    return b ? std::optional<Backend>(*b) : std::nullopt;
  }
  std::optional<Backend> DefaultBackend() {
    auto cfg = s->snapshot();
    const Backend* b = defaultBackend(*cfg);
    return b ? std::optional<Backend>(*b) : std::nullopt;
  }
  std::vector<Backend> ListBackends() { return listBackends(*s->snapshot()); }
  core::Config GetConfig() { return *s->snapshot(); }
  Backends* operator->() { return this; }
  std::unique_ptr<core::Store> s;
};

// The backend proxy of a host fixture (cookie namespace kNS) over a
// forwarder fake and a fake clock.
class BackendProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = std::make_unique<testkit::HostFixture>();
    store = &fixture->store();
    server = fixture->host.get();
    server->setCookieNamespace(kNS);
    fwd = std::make_shared<FakeForwarder>();
    proxy = std::make_unique<BackendProxy>(*server, fwd, clock.fn());
  }

  void setPassword() { ASSERT_TRUE(store->SetPassword("Passw0rd!")); }

  Recorder serve(http::Request r) {
    Recorder w;
    proxy->handleProxy(w, r);
    return w;
  }

  FakeClock clock;
  core::Store* store = nullptr;
  std::unique_ptr<testkit::HostFixture> fixture;
  core::Host* server = nullptr;
  std::shared_ptr<FakeForwarder> fwd;
  std::unique_ptr<BackendProxy> proxy;
};

}  // namespace vorna::proxy::testing
