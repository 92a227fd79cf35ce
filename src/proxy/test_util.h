// Test helpers of the proxy library (tests only): a response recorder, a
// forwarder fake that answers from a canned upstream reply, and a server with
// a store in a temporary directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server.h"
#include "core/store.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/forwarder.h"

namespace vorna::proxy::testing {

class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (code_) return;
    code_ = status;
    sent_ = header_;
  }
  bool write(std::string_view data) override {
    if (!code_) writeHeader(200);
    body += data;
    return true;
  }
  bool flush() override {
    ++flushes;
    return true;
  }
  Result<http::Hijacked> hijack() override { return fail("not supported"); }
  int status() const override { return code_; }
  int64_t written() const override { return static_cast<int64_t>(body.size()); }

  int code() const { return code_; }
  // The header as it was when the status was sent.
  const http::Header& sent() const { return sent_; }

  std::string body;
  int flushes = 0;

 private:
  http::Header header_;
  http::Header sent_;
  int code_ = 0;
};

inline http::Request makeRequest(const std::string& method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 const std::string& host = "vorna.test:8080") {
  http::Request r;
  r.method = method;
  r.requestURI = target;
  auto u = http::URL::parseRequestURI(target);
  if (u) r.url = *u;
  r.host = host;
  r.remoteAddr = "127.0.0.1:50000";
  for (auto& [k, v] : headers) r.header.add(k, v);
  return r;
}

// Answers from `reply` (or fails with `error`) and records what went upstream.
class FakeForwarder : public Forwarder {
 public:
  struct Reply {
    int status = 200;
    http::Header header;
    std::string body;
  };

  void serve(http::ResponseWriter& w, http::Request& r, const ForwardOptions& opts) override {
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
    if (auto body = resp.readBody(1 << 20); body && !body->empty()) w.write(*body);
  }

  int calls = 0;
  UpstreamTarget target;
  std::optional<http::ProxyRequest> sent;
  Reply reply;
  std::optional<Error> error;
};

// A temporary data directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorna-proxy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline core::Backend tcpBackend(std::string id, std::string address, std::string base = "") {
  core::Backend b;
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
inline void putBackends(core::Store& store, std::vector<core::Backend> backends) {
  (void)store.mutateConfig([&](core::Config& c) -> Status {
    c.Backends.assign(std::move(backends));
    return {};
  });
}

}  // namespace vorna::proxy::testing
