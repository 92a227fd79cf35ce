/*
 * Implements the default Forwarder by building one http::ReverseProxy per exchange from the
 * ForwardOptions hooks and picking its transport from the target. It also renders a target as its
 * base URL. A single instance serves the whole process.
 */
#include "proxy/forwarder.h"

namespace vorna::proxy {
namespace {

class ReverseProxyForwarder : public Forwarder {
 public:
  void serve(http::ResponseWriter& w, http::Request& r, ForwardOptions opts) override {
    http::ReverseProxy rp;
    rp.director = std::move(opts.director);
    rp.modifyResponse = std::move(opts.modifyResponse);
    rp.errorHandler = std::move(opts.errorHandler);
    rp.state = std::move(opts.state);
    const UpstreamTarget& t = opts.target;
    // Socket transports ignore environment proxy settings, so a proxy variable cannot send socket
    // traffic over the network.
    if (t.kind == UpstreamTarget::Kind::kUnix) {
      http::UpstreamOptions o;
      o.unixSocket = t.socketPath;
      o.useEnvironmentProxy = false;
      rp.transport = http::UpstreamTransport::sharedFor(o);
    } else if (t.skipTLSVerify) {
      http::UpstreamOptions o;
      o.insecureSkipVerify = true;
      rp.transport = http::UpstreamTransport::sharedFor(o);
    } else {
      rp.transport = http::UpstreamTransport::shared();
    }
    // Called on an rvalue: rp and the hooks moved into it are handed over to the exchange.
    std::move(rp).serve(w, r);
  }
};

}  // namespace

http::URL UpstreamTarget::url() const {
  http::URL u;
  // A socket has no real host, so the URL uses "http" and the placeholder host "unix".
  u.scheme = kind == Kind::kUnix ? "http" : scheme;
  u.host = kind == Kind::kUnix ? "unix" : host;
  return u;
}

std::shared_ptr<Forwarder> defaultForwarder() {
  // A function-local static, created once even under concurrent first calls.
  static const std::shared_ptr<Forwarder> f = std::make_shared<ReverseProxyForwarder>();
  return f;
}

}  // namespace vorna::proxy
