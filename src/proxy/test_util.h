// Test helpers of the proxy library (tests only): a forwarder fake that
// answers from a canned upstream reply, backend records, and the shared kit's
// recorder, request builder and host fixture under the names these tests use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/store.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/config_records.h"
#include "proxy/forwarder.h"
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

}  // namespace vorna::proxy::testing
